// hvn_xr_cube --conform: what an outside conformance suite asks of every
// session, checked on the session the cube is about to draw with.
//  - XR_KHR_visibility_mask: every view's hidden and visible triangle meshes
//    wind counter-clockwise as the user sees them (x right, y up: each
//    triangle's signed area is positive), and the line loop runs
//    counter-clockwise around its inside.
//  - Every format xrEnumerateSwapchainFormats lists makes a swapchain whose
//    images have that very format (an OpenGL texture's internal format), or
//    for Direct3D the TYPELESS member of its DXGI family where the family
//    has one (depth formats included): the application views them in the
//    format it asked for.
#include "xr_cube.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_MASK_ELEMENTS 4096

static const char *const k_mask_names[] = {"", "hidden triangle mesh", "visible triangle mesh", "line loop"};

// Twice the signed area of the triangle abc; positive when counter-clockwise.
static double
signed_area2(XrVector2f a, XrVector2f b, XrVector2f c)
{
	return ((double)b.x - a.x) * ((double)c.y - a.y) - ((double)b.y - a.y) * ((double)c.x - a.x);
}

// Failures of one mask, printed; 0 when it winds counter-clockwise.
static int
check_mask_winding(uint32_t view,
                   XrVisibilityMaskTypeKHR type,
                   const XrVector2f *v,
                   uint32_t vertex_count,
                   const uint32_t *idx,
                   uint32_t index_count)
{
	for (uint32_t i = 0; i < index_count; i++) {
		if (idx[i] >= vertex_count) {
			return fail_msg("visibility mask view %u %s: index %u is %u, only %u vertices", view,
			                k_mask_names[type], i, idx[i], vertex_count);
		}
	}
	if (type == XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR) {
		// The shoelace sum of the closed loop.
		double area2 = 0.0;
		for (uint32_t i = 0; i < index_count; i++) {
			const XrVector2f p = v[idx[i]];
			const XrVector2f q = v[idx[(i + 1) % index_count]];
			area2 += (double)p.x * q.y - (double)q.x * p.y;
		}
		if (index_count >= 3 && !(area2 > 0.0)) {
			return fail_msg("visibility mask view %u line loop: runs %s (twice its area %g)", view,
			                area2 < 0.0 ? "clockwise" : "around no area", area2);
		}
		return 0;
	}
	if (index_count % 3 != 0) {
		return fail_msg("visibility mask view %u %s: %u indices, not whole triangles", view, k_mask_names[type],
		                index_count);
	}
	int bad = 0;
	for (uint32_t t = 0; t < index_count; t += 3) {
		const double area2 = signed_area2(v[idx[t]], v[idx[t + 1]], v[idx[t + 2]]);
		if (!(area2 > 0.0)) {
			bad |= fail_msg("visibility mask view %u %s: triangle %u (%u %u %u) is %s (twice its area %g)", view,
			                k_mask_names[type], t / 3, idx[t], idx[t + 1], idx[t + 2],
			                area2 < 0.0 ? "clockwise" : "degenerate", area2);
		}
	}
	return bad;
}

static int
check_visibility_masks(struct app *a)
{
	PFN_xrGetVisibilityMaskKHR get_mask = NULL;
	XrResult r = xrGetInstanceProcAddr(a->instance, "xrGetVisibilityMaskKHR", (PFN_xrVoidFunction *)&get_mask);
	if (XR_FAILED(r) || get_mask == NULL) {
		return fail_xr(a, "xrGetInstanceProcAddr(xrGetVisibilityMaskKHR)", r, NULL);
	}
	static XrVector2f vertices[MAX_MASK_ELEMENTS];
	static uint32_t indices[MAX_MASK_ELEMENTS];
	int bad = 0;
	uint32_t shapes = 0;
	for (uint32_t view = 0; view < a->view_count; view++) {
		for (int type = XR_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH_KHR; type <= XR_VISIBILITY_MASK_TYPE_LINE_LOOP_KHR;
		     type++) {
			XrVisibilityMaskKHR m = {XR_TYPE_VISIBILITY_MASK_KHR};
			r = get_mask(a->session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, view, (XrVisibilityMaskTypeKHR)type,
			             &m);
			if (XR_FAILED(r)) {
				bad |= fail_xr(a, "xrGetVisibilityMaskKHR (counts)", r, NULL);
				continue;
			}
			if (m.vertexCountOutput > MAX_MASK_ELEMENTS || m.indexCountOutput > MAX_MASK_ELEMENTS) {
				bad |= fail_msg("visibility mask view %u %s: %u vertices, %u indices", view, k_mask_names[type],
				                m.vertexCountOutput, m.indexCountOutput);
				continue;
			}
			m.vertexCapacityInput = m.vertexCountOutput;
			m.indexCapacityInput = m.indexCountOutput;
			m.vertices = vertices;
			m.indices = indices;
			r = get_mask(a->session, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, view, (XrVisibilityMaskTypeKHR)type,
			             &m);
			if (XR_FAILED(r)) {
				bad |= fail_xr(a, "xrGetVisibilityMaskKHR", r, NULL);
				continue;
			}
			bad |= check_mask_winding(view, (XrVisibilityMaskTypeKHR)type, vertices, m.vertexCountOutput, indices,
			                          m.indexCountOutput);
			shapes += m.indexCountOutput > 0 ? 1 : 0;
		}
	}
	printf("conform: visibility masks of %u views checked (%u non-empty)\n", a->view_count, shapes);
	return bad;
}

int64_t
conform_dxgi_typeless(int64_t format)
{
	// {first, last, typeless}: the typed members of each family.
	static const int64_t families[][3] = {
	    {2, 4, 1},    // R32G32B32A32
	    {6, 8, 5},    // R32G32B32
	    {10, 14, 9},  // R16G16B16A16
	    {16, 18, 15}, // R32G32
	    {20, 20, 19}, // D32_FLOAT_S8X24_UINT
	    {24, 25, 23}, // R10G10B10A2
	    {28, 32, 27}, // R8G8B8A8
	    {34, 38, 33}, // R16G16
	    {40, 43, 39}, // D32_FLOAT, R32
	    {45, 45, 44}, // D24_UNORM_S8_UINT
	    {49, 52, 48}, // R8G8
	    {54, 59, 53}, // R16, D16_UNORM
	    {61, 64, 60}, // R8
	    {87, 87, 90}, // B8G8R8A8_UNORM
	    {91, 91, 90}, // B8G8R8A8_UNORM_SRGB
	    {88, 88, 92}, // B8G8R8X8_UNORM
	    {93, 93, 92}, // B8G8R8X8_UNORM_SRGB
	};
	for (size_t i = 0; i < sizeof(families) / sizeof(families[0]); i++) {
		if (format >= families[i][0] && format <= families[i][1]) {
			return families[i][2];
		}
	}
	return format;
}

static bool
is_depth(const struct gfx_api *gfx, int64_t format)
{
	for (const int64_t *d = gfx->depth_formats; d != NULL && *d != 0; d++) {
		if (*d == format) {
			return true;
		}
	}
	return false;
}

// One swapchain of format, its images' own formats compared with it.
static int
check_format(struct app *a, int64_t format)
{
	const bool depth = is_depth(a->gfx, format);
	XrSwapchainCreateInfo ci = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
	ci.usageFlags = XR_SWAPCHAIN_USAGE_SAMPLED_BIT |
	                (depth ? XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT);
	ci.format = format;
	ci.sampleCount = 1;
	ci.width = 64;
	ci.height = 64;
	ci.faceCount = 1;
	ci.arraySize = 1;
	ci.mipCount = 1;
	XrSwapchain sc = XR_NULL_HANDLE;
	XrResult r = xrCreateSwapchain(a->session, &ci, &sc);
	if (XR_FAILED(r)) {
		char what[96];
		snprintf(what, sizeof(what), "xrCreateSwapchain of listed format %lld", (long long)format);
		return fail_xr(a, what, r, NULL);
	}
	uint32_t count = 0;
	r = xrEnumerateSwapchainImages(sc, 0, &count, NULL);
	int bad = 0;
	if (XR_FAILED(r) || count == 0 || count > MAX_IMAGES) {
		bad = fail_xr(a, "xrEnumerateSwapchainImages (count)", r, NULL);
	} else if (a->gfx->image_formats != NULL) {
		int64_t got[MAX_IMAGES];
		bad = a->gfx->image_formats(a, sc, count, got);
		const int64_t want = a->gfx->image_format_of != NULL ? a->gfx->image_format_of(format) : format;
		for (uint32_t i = 0; bad == 0 && i < count; i++) {
			if (got[i] != want) {
				bad = fail_msg("swapchain of format %lld: image %u has format %lld, not %lld", (long long)format,
				               i, (long long)got[i], (long long)want);
			}
		}
	}
	xrDestroySwapchain(sc);
	return bad;
}

static int
check_swapchain_formats(struct app *a)
{
	uint32_t count = 0;
	XrResult r = xrEnumerateSwapchainFormats(a->session, 0, &count, NULL);
	int64_t formats[64];
	if (XR_SUCCEEDED(r)) {
		count = count > 64 ? 64 : count;
		r = xrEnumerateSwapchainFormats(a->session, count, &count, formats);
	}
	if (XR_FAILED(r) || count == 0) {
		return fail_xr(a, "xrEnumerateSwapchainFormats", r, NULL);
	}
	int bad = 0;
	for (uint32_t i = 0; i < count; i++) {
		bad |= check_format(a, formats[i]);
	}
	printf("conform: %u swapchain formats checked%s\n", count,
	       a->gfx->image_formats != NULL ? "" : " (the API cannot name an image's format: created only)");
	return bad;
}

int
conform_checks(struct app *a)
{
	const int masks = check_visibility_masks(a);
	const int formats = check_swapchain_formats(a);
	return masks | formats;
}
