// Local2D composition of the Vulkan native compositor: after the display
// processor has woven the atlas into the presentation image, the frame's
// Local2D layers (flat 2D content at pixel rectangles of the window) are
// flattened into a scratch image, a mask says where the woven image shows (1)
// and where the 2D content does (0), the woven image is copied aside, and the
// Local2D composite pipeline draws woven image, 2D content and mask back into
// the presentation image. With zone-3D layers the zones are the 3D part of
// the window and the rest stays 2D. A clip keeps the draw off the part
// of the window that is pure 3D, so those pixels stay exactly as woven.
#include "comp_vk_native_internal.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

// The clip is on unless HVN_L2D_CLIP turns it off; plan_composition reads it on every full
// composition, and when it is off the composite draws over the whole region.
DEBUG_GET_ONCE_BOOL_OPTION(l2d_clip, "HVN_L2D_CLIP", true)

static atomic_bool g_logged_clip;
// Each flag lets its log line fire once per process: atomic_exchange sets it and returns the old
// value, so only the first caller sees false and logs.
static atomic_bool g_logged_composite;
static atomic_bool g_logged_format;
static atomic_bool g_logged_backdrop;

// HVN_WEAVE_REPAINT_NO2D: repaints skip the composition.
DEBUG_GET_ONCE_SWITCH(repaint_no2d, "HVN_WEAVE_REPAINT_NO2D", U_SWITCH_ON_IF_1, false)

static bool
repaint_no2d(void)
{
	// When this switch is on, vk_composite_local_2d refuses every call with reuse_mask set, so
	// repaints keep the woven image without any 2D content over it.
	return debug_get_switch_repaint_no2d();
}

/*
 *
 * Render targets.
 *
 */

void
vk_destroy_rt(struct vk_bundle *vk, struct vkn_rt *rt)
{
	// Each handle is released only when set, so a target that was never built or was left half
	// built by a failed vk_ensure_rt can be passed. The framebuffer goes before the view it uses,
	// and the view before its image.
	if (rt->fb != VK_NULL_HANDLE) {
		vk->vkDestroyFramebuffer(vk->device, rt->fb, NULL);
	}
	if (rt->view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, rt->view, NULL);
	}
	if (rt->image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, rt->image, NULL);
	}
	if (rt->memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, rt->memory, NULL);
	}
	// Zeroing also resets width and height to 0, so the next vk_ensure_rt finds no image and
	// rebuilds instead of reusing.
	memset(rt, 0, sizeof(*rt));
}

// Reuses the target only when it has an image of the requested size; format, usage and pass are
// not compared, so each target must always be asked for with the same ones. Otherwise image, view
// and, when a pass is given, a framebuffer are built anew; on any failure the target is destroyed
// completely and false is returned.
bool
vk_ensure_rt(struct comp_vk_native_compositor *c,
             struct vkn_rt *rt,
             uint32_t width,
             uint32_t height,
             VkFormat format,
             VkImageUsageFlags usage,
             VkRenderPass pass,
             const char *name)
{
	struct vk_bundle *vk = &c->vk;
	if (rt->image != VK_NULL_HANDLE && rt->width == width && rt->height == height) {
		return true;
	}
	vk_destroy_rt(vk, rt);
	// Every target of the compositor's own can be copied out: the composite
	// tap reads them back.
	usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
	if (vk_create_image_simple(vk, (VkExtent2D){width, height}, format, usage, &rt->memory, &rt->image) !=
	    VK_SUCCESS) {
		U_LOG_E("[local2d] %s: image alloc %ux%u failed", name, width, height);
		vk_destroy_rt(vk, rt);
		return false;
	}
	VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	if (vk_create_view(vk, rt->image, VK_IMAGE_VIEW_TYPE_2D, format, range, &rt->view) != VK_SUCCESS) {
		U_LOG_E("[local2d] %s: view failed", name);
		vk_destroy_rt(vk, rt);
		return false;
	}
	// Targets that are only copied into and sampled, such as the weave copy, pass no render pass
	// and get no framebuffer.
	if (pass != VK_NULL_HANDLE) {
		VkFramebufferCreateInfo fci = {
		    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
		    .renderPass = pass,
		    .attachmentCount = 1,
		    .pAttachments = &rt->view,
		    .width = width,
		    .height = height,
		    .layers = 1,
		};
		if (vk->vkCreateFramebuffer(vk->device, &fci, NULL, &rt->fb) != VK_SUCCESS) {
			// Cleared before vk_destroy_rt so it is never handed whatever the failed create left
			// in the field.
			rt->fb = VK_NULL_HANDLE;
			U_LOG_E("[local2d] %s: framebuffer failed", name);
			vk_destroy_rt(vk, rt);
			return false;
		}
	}
	// Size is recorded only after every step has succeeded, so a target whose build failed never
	// passes the reuse check.
	rt->width = width;
	rt->height = height;
	return true;
}

void
vk_local2d_init(struct comp_vk_native_compositor *c)
{
	// Both composite formats are B8G8R8A8_UNORM; vk_composite_local_2d refuses a presentation
	// target of any other format. init_ok gates vk_composite_local_2d and vk_flatten_backdrop_2d,
	// so a failure here only turns 2D composition off.
	c->local2d.init_ok =
	    vk_local2d_composite_init(&c->local2d.pipes, &c->vk, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM);
	if (!c->local2d.init_ok) {
		U_LOG_E("VK Local2D composite init failed \xe2\x80\x94 2D-over-3D masking disabled this session");
	}
}

void
vk_local2d_fini(struct comp_vk_native_compositor *c)
{
	// Every render target and the cached presentation framebuffer are freed before the pipelines.
	// backdrop_view is only cleared, not destroyed, and init_ok false makes later compositions
	// return at once.
	struct vk_bundle *vk = &c->vk;
	struct vkn_local2d *l = &c->local2d;
	vk_destroy_rt(vk, &l->scratch);
	vk_destroy_rt(vk, &l->weave);
	vk_destroy_rt(vk, &l->zone_mask);
	vk_destroy_rt(vk, &l->feather_mask);
	vk_destroy_rt(vk, &l->implicit_mask);
	vk_destroy_rt(vk, &l->backdrop);
	l->backdrop_view = VK_NULL_HANDLE;
	if (l->target_fb != VK_NULL_HANDLE) {
		vk->vkDestroyFramebuffer(vk->device, l->target_fb, NULL);
		l->target_fb = VK_NULL_HANDLE;
	}
	vk_local2d_composite_fini(&l->pipes, vk);
	l->init_ok = false;
}

/*
 *
 * The clip.
 *
 */

struct box
{
	// Coordinates are 64-bit so x + w of 32-bit rectangles and feather insets cannot overflow.
	int64_t x0, y0, x1, y1; // x1, y1 exclusive
};

static bool
box_empty(struct box b)
{
	// A box is empty when either extent is zero or negative, which also covers boxes turned inside
	// out by a large inset.
	return b.x1 <= b.x0 || b.y1 <= b.y0;
}

static struct box
box_cut(struct box a, struct box b)
{
	// Intersection: the larger start and the smaller end per axis. {0,0,100,50} cut with
	// {80,40,200,200} gives {80,40,100,50}; disjoint boxes give an inverted result that box_empty
	// reports as empty.
	struct box r = {a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1,
	                a.y1 < b.y1 ? a.y1 : b.y1};
	return r;
}

static void
clip_add(struct vkn_l2d_clip *out, struct box b)
{
	// Empty boxes are dropped, and so are boxes past VKN_LOCAL2D_MAX_CLIPS. Boxes reaching here
	// lie inside the region, so the casts to 32 bits keep their values.
	if (box_empty(b) || out->count >= VKN_LOCAL2D_MAX_CLIPS) {
		return;
	}
	out->rects[out->count++] =
	    (struct vk_local2d_rect){(int32_t)b.x0, (int32_t)b.y0, (uint32_t)(b.x1 - b.x0), (uint32_t)(b.y1 - b.y0)};
}

void
vkn_local2d_clip(uint32_t region_width,
                 uint32_t region_height,
                 const struct vk_local2d_fill_rect *l2d,
                 uint32_t l2d_count,
                 const struct vkn_l2d_zone *zones,
                 uint32_t zone_count,
                 bool with_zones,
                 struct vkn_l2d_clip *out)
{
	// Chooses the rectangles the composite is limited to, leaving out the area whose woven pixels
	// are final. With on set and no rectangles the caller draws nothing; with on clear it draws
	// the whole region.
	memset(out, 0, sizeof(*out));
	// Rectangles are taken against the region at the origin; parts outside it never reach the
	// clip.
	const struct box region = {0, 0, region_width, region_height};

	// The union of the Local2D rectangles within the region.
	struct box bounds = {0, 0, 0, 0};
	bool have_bounds = false;
	// This is the bounding box, not the exact union: rectangles {0,0,10,10} and {90,90,100,100}
	// give {0,0,100,100}, so the space between them is drawn too.
	for (uint32_t i = 0; i < l2d_count; i++) {
		struct box b = box_cut((struct box){l2d[i].x, l2d[i].y, (int64_t)l2d[i].x + l2d[i].w,
		                                    (int64_t)l2d[i].y + l2d[i].h},
		                       region);
		if (box_empty(b)) {
			continue;
		}
		if (!have_bounds) {
			bounds = b;
			have_bounds = true;
		} else {
			bounds = (struct box){b.x0 < bounds.x0 ? b.x0 : bounds.x0, b.y0 < bounds.y0 ? b.y0 : bounds.y0,
			                      b.x1 > bounds.x1 ? b.x1 : bounds.x1, b.y1 > bounds.y1 ? b.y1 : bounds.y1};
		}
	}

	if (!with_zones) {
		// Without zones the clip is just the bounds; with no Local2D rectangle in the region it
		// stays on with no rectangles, which makes the composite a no-op.
		out->on = true;
		if (have_bounds) {
			clip_add(out, bounds);
		}
	} else {
		// The identity area: the largest zone inset by its feather.
		struct box id = {0, 0, 0, 0};
		int64_t best = 0;
		for (uint32_t i = 0; i < zone_count; i++) {
			const struct vk_local2d_fill_rect *z = &zones[i].rect;
			const float fr = zones[i].feather;
			// The feather is truncated to whole pixels and kept within 0..65536; NaN fails both
			// comparisons and gives 0.
			const int64_t f = fr > 0.0f ? (fr < 65536.0f ? (int64_t)fr : 65536) : 0;
			// Each side moves in by the feather: zone {100,100,400,300} with feather 10 gives
			// {110,110,490,390}, the part where the zone is fully 3D.
			struct box in = box_cut((struct box){(int64_t)z->x + f, (int64_t)z->y + f, (int64_t)z->x + z->w - f,
			                                     (int64_t)z->y + z->h - f},
			                        region);
			if (box_empty(in)) {
				continue;
			}
			const int64_t area = (in.x1 - in.x0) * (in.y1 - in.y0);
			// Only a strictly larger area replaces the choice, so among equal zones the first one
			// wins.
			if (area > best) {
				best = area;
				id = in;
			}
		}
		// best stays 0 when there are no zones or every zone vanishes once inset; the clip stays
		// off and the whole region is drawn.
		if (best == 0) {
			out->reason = "no worthwhile identity area";
			return;
		}
		out->on = true;
		// Four bands cover the region minus the identity area: full-width strips above and below
		// it, then the strips left and right at its height. Region 1920x1080 with identity
		// {480,270,1440,810} gives 1920x270 twice and 480x540 twice.
		clip_add(out, (struct box){0, 0, region.x1, id.y0});
		clip_add(out, (struct box){0, id.y1, region.x1, region.y1});
		clip_add(out, (struct box){0, id.y0, id.x0, id.y1});
		clip_add(out, (struct box){id.x1, id.y0, region.x1, id.y1});
		if (have_bounds) {
			// Local2D content placed over the identity area must still be drawn, so the part of
			// the bounds inside it is added; it does not overlap the bands.
			clip_add(out, box_cut(bounds, id));
		}
	}

	// Not worth it above 80 % of the region.
	uint64_t area = 0;
	for (uint32_t i = 0; i < out->count; i++) {
		area += (uint64_t)out->rects[i].w * out->rects[i].h;
	}
	// The test is area > 80 % of the region without division. In the example above the bands total
	// 1555200 of 2073600 pixels, 75 %, so the clip stays on.
	if ((uint64_t)region_width * region_height * 8 < area * 10) {
		out->on = false;
		out->count = 0;
		out->reason = "no worthwhile identity area";
	}
}

/*
 *
 * Composition.
 *
 */

// One Local2D layer into a target of width x height, at its window rectangle.
static void
vk_draw_local2d_layer(struct comp_vk_native_compositor *c,
                      VkCommandBuffer cmd,
                      const struct comp_layer *layer,
                      VkFramebuffer fb,
                      uint32_t width,
                      uint32_t height)
{
	const kvb_layer_local_2d_data *d = &layer->data.local_2d;
	const kvb_rect *r = &d->rect;
	// Empty rectangles and layers without a swapchain draw nothing.
	if (r->w <= 0 || r->h <= 0 || layer->sc_array[0] == NULL) {
		return;
	}
	// The rectangle is cut to the target: {-50,20,200,100} in 1920x1080 becomes x 0..150, y
	// 20..120.
	const int64_t x0 = r->x > 0 ? r->x : 0;
	const int64_t y0 = r->y > 0 ? r->y : 0;
	const int64_t x1 = (int64_t)r->x + r->w < (int64_t)width ? (int64_t)r->x + r->w : (int64_t)width;
	const int64_t y1 = (int64_t)r->y + r->h < (int64_t)height ? (int64_t)r->y + r->h : (int64_t)height;
	if (x1 <= x0 || y1 <= y0) {
		return;
	}
	struct comp_vk_native_swapchain *sc = vkn_swapchain(layer->sc_array[0]);
	VkImageView view = vkn_swapchain_compose_view(sc, d->sub.image_index);
	// A sub-image with no view to sample is skipped.
	if (view == VK_NULL_HANDLE) {
		return;
	}
	kvb_normalized_rect n = d->sub.norm_rect;
	// A sub-rectangle with zero or negative size means the whole image.
	if (n.w <= 0.0f || n.h <= 0.0f) {
		n = (kvb_normalized_rect){0.0f, 0.0f, 1.0f, 1.0f};
	}
	// A flipped layer is sampled from the bottom of its rectangle up.
	if (layer->data.flip_y) {
		// v moves to the bottom edge and the height turns negative, so sampling runs upward: y
		// 0.25, h 0.5 becomes y 0.75, h -0.5.
		n.y += n.h;
		n.h = -n.h;
	}
	// The sampled window shrinks with the cut, so the visible part is not stretched: in the
	// example above x0 - r.x = 50 of r.w = 200, so with the full image u = 0.25 and uw = 150/200 =
	// 0.75.
	const float u = n.x + (float)(x0 - r->x) / (float)r->w * n.w;
	const float v = n.y + (float)(y0 - r->y) / (float)r->h * n.h;
	const float uw = (float)(x1 - x0) / (float)r->w * n.w;
	const float vh = (float)(y1 - y0) / (float)r->h * n.h;
	// The layer's unpremultiplied-alpha flag is handed to the flatten draw.
	const bool straight = (layer->data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0;
	vk_local2d_flatten_draw(&c->local2d.pipes, &c->vk, cmd, fb, width, height, view, (int32_t)x0, (int32_t)y0,
	                        (uint32_t)(x1 - x0), (uint32_t)(y1 - y0), u, v, uw, vh, straight);
}

// The images of the taking-part layers between COLOR_ATTACHMENT_OPTIMAL (where
// the compositor keeps swapchain images) and SHADER_READ_ONLY_OPTIMAL.
static void
layer_images_barrier(struct comp_vk_native_compositor *c,
                     VkCommandBuffer cmd,
                     const uint32_t *layers,
                     uint32_t count,
                     bool to_read)
{
	// Several layers can show the same swapchain image; seen keeps each image to one transition,
	// since a second would start from a layout the image no longer has. Callers pass at most
	// VKN_LOCAL2D_MAX_RECTS layers, the size of this array, and must call with to_read false after
	// the draws, on the same list, to put the images back.
	VkImage seen[VKN_LOCAL2D_MAX_RECTS];
	uint32_t seen_count = 0;
	for (uint32_t i = 0; i < count; i++) {
		const struct comp_layer *layer = &c->layers.layers[layers[i]];
		if (layer->sc_array[0] == NULL) {
			continue;
		}
		VkImage img = vkn_swapchain_image(vkn_swapchain(layer->sc_array[0]), layer->data.local_2d.sub.image_index);
		bool dup = img == VK_NULL_HANDLE;
		for (uint32_t k = 0; k < seen_count && !dup; k++) {
			dup = seen[k] == img;
		}
		if (dup) {
			continue;
		}
		seen[seen_count++] = img;
		if (to_read) {
			vk_native_cmd_image_barrier(&c->vk, cmd, img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
		} else {
			vk_native_cmd_image_barrier(&c->vk, cmd, img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
			                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
		}
	}
}

// A mask render target cleared to the background with the rectangles at 1
// (feathered when radii are given), left SHADER_READ_ONLY.
static bool
build_mask(struct comp_vk_native_compositor *c,
           VkCommandBuffer cmd,
           struct vkn_rt *rt,
           const char *name,
           uint32_t width,
           uint32_t height,
           float background,
           const struct vk_local2d_fill_rect *rects,
           const float *radii,
           uint32_t count,
           float value)
{
	// Masks are single-channel R8 targets drawn with the mask pass.
	if (!vk_ensure_rt(c, rt, width, height, VK_FORMAT_R8_UNORM,
	                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, c->local2d.pipes.mask_pass,
	                  name)) {
		return false;
	}
	struct vk_bundle *vk = &c->vk;
	// The transition starts from UNDEFINED, so the previous contents are not kept.
	vk_native_cmd_image_barrier(vk, cmd, rt->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	                            0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
	                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	if (radii != NULL) {
		// The feathered fill takes neither background nor value; those only reach the plain fill.
		vk_local2d_fill_feathered_rects(&c->local2d.pipes, vk, cmd, rt->fb, width, height, rects, radii, count);
	} else {
		// With no rectangles the plain fill gets NULL and only the background is written.
		vk_local2d_fill_rects(&c->local2d.pipes, vk, cmd, rt->fb, width, height, background,
		                      count > 0 ? rects : NULL, count, value);
	}
	vk_native_cmd_image_barrier(vk, cmd, rt->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	return true;
}

// The zone mask published to the display processor for a zone-3D frame: the
// application's own mask of this frame (copied into its staged image), else
// the zones rasterised at the region size.
static void
publish_frame_zones(struct comp_vk_native_compositor *c,
                    VkCommandBuffer cmd,
                    const struct vk_local2d_fill_rect *zones,
                    uint32_t zone_count,
                    uint32_t rw,
                    uint32_t rh)
{
	struct vkn_local2d *l = &c->local2d;
	// With an application mask whose staged image exists, that image is staged and published;
	// otherwise the hard zone mask built this frame is.
	struct comp_vk_native_zone_mask *app = vk_active_zone_mask(c);
	bool bump;
	if (app != NULL && app->staged.image != VK_NULL_HANDLE) {
		vk_zone_mask_record_stage(c, cmd, app);
		// The generations advance only when what is published changes: a different application
		// mask, or for the built mask a different source, count, size or rectangle set. The count
		// test comes before memcmp, so the rectangles are compared only at equal counts.
		bump = l->published.source != app;
		l->published.source = app;
		l->published.view = app->staged.view;
		l->published.width = app->width;
		l->published.height = app->height;
	} else {
		bump = l->published.source != NULL || l->published.count != zone_count || l->published.width != rw ||
		       l->published.height != rh ||
		       memcmp(l->published.rects, zones, sizeof(zones[0]) * zone_count) != 0;
		l->published.source = NULL;
		l->published.view = l->zone_mask.view;
		l->published.width = rw;
		l->published.height = rh;
		memcpy(l->published.rects, zones, sizeof(zones[0]) * zone_count);
		l->published.count = zone_count;
	}
	if (bump) {
		l->published.generation++;
		c->zone_mask_generation++;
	}
	// The publication is valid only when it has a view to hand over.
	l->published.valid = l->published.view != VK_NULL_HANDLE;
}

// The sets of the last composition are free once its command buffer has
// completed: every weave, application or repaint, waits for its fence before
// it gives up the compositor mutex, so the last one has. Once per weave: its
// command buffer may use sets made already (the backdrop's).
static void
reset_sets(struct comp_vk_native_compositor *c)
{
	// The flag makes every later call in the same weave a no-op, so descriptor sets made earlier
	// in this command buffer, such as the backdrop's, are not freed while still in use.
	if (c->local2d.sets_reset) {
		return;
	}
	c->local2d.sets_reset = true;
	vk_local2d_composite_reset_sets(&c->local2d.pipes, &c->vk);
}

// The planning half of a full composition: the taking-part Local2D layers
// flattened into the scratch, the zone masks, the publication, the mask
// choice and the clip. False when there is nothing to compose or a resource
// failed; the target is not touched.
static bool
plan_composition(struct comp_vk_native_compositor *c,
                 VkCommandBuffer cmd,
                 uint32_t rw,
                 uint32_t rh,
                 struct vkn_l2d_plan *out)
{
	struct vk_bundle *vk = &c->vk;
	struct vkn_local2d *l = &c->local2d;
	const bool zones = c->has_zone_3d;

	// The Local2D layers that take part.
	uint32_t first_projection = UINT32_MAX;
	// Index of the first projection layer, or UINT32_MAX when the frame has none.
	for (uint32_t i = 0; i < c->layers.layer_count && first_projection == UINT32_MAX; i++) {
		const uint32_t type = c->layers.layers[i].data.type;
		if (type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH) {
			first_projection = i;
		}
	}
	uint32_t l2d_layers[VKN_LOCAL2D_MAX_RECTS];
	struct vk_local2d_fill_rect l2d[VKN_LOCAL2D_MAX_RECTS];
	uint32_t l2d_count = 0;
	// Local2D layers past VKN_LOCAL2D_MAX_RECTS are left out.
	for (uint32_t i = 0; i < c->layers.layer_count && l2d_count < VKN_LOCAL2D_MAX_RECTS; i++) {
		const kvb_layer_data *d = &c->layers.layers[i].data;
		if (d->type != KVB_LAYER_LOCAL_2D) {
			continue;
		}
		// Without zones, Local2D layers below the first projection belong under the 3D content and
		// go to vk_flatten_backdrop_2d; with zones, or with no projection layer, every Local2D
		// layer takes part.
		if (!zones && first_projection != UINT32_MAX && i < first_projection) {
			continue; // under the 3D content: the backdrop's
		}
		l2d_layers[l2d_count] = i;
		l2d[l2d_count++] = (struct vk_local2d_fill_rect){d->local_2d.rect.x, d->local_2d.rect.y, d->local_2d.rect.w,
		                                                 d->local_2d.rect.h};
	}

	// Zones.
	struct vk_local2d_fill_rect zone_rects[VKN_LOCAL2D_MAX_RECTS];
	float radii[VKN_LOCAL2D_MAX_RECTS];
	struct vkn_l2d_zone clip_zones[VKN_LOCAL2D_MAX_RECTS];
	uint32_t zone_count = 0;
	bool any_feather = false;
	if (zones) {
		bool whole = false;
		// whole records whether any zone covers the whole region; zones past the array limit still
		// count for whole and any_feather but are not drawn.
		for (uint32_t i = 0; i < c->layers.layer_count; i++) {
			const kvb_layer_data *d = &c->layers.layers[i].data;
			if (d->type != KVB_LAYER_ZONE_3D) {
				continue;
			}
			const kvb_rect *z = &d->zone_3d.zone_rect;
			any_feather = any_feather || d->zone_3d.feather > 0.0f;
			whole = whole || (z->x <= 0 && z->y <= 0 && (int64_t)z->x + z->w >= (int64_t)rw &&
			                  (int64_t)z->y + z->h >= (int64_t)rh);
			if (zone_count < VKN_LOCAL2D_MAX_RECTS) {
				zone_rects[zone_count] = (struct vk_local2d_fill_rect){z->x, z->y, z->w, z->h};
				const float f = d->zone_3d.feather;
				// The radius is kept within 0..65536; NaN fails the comparison and gives 0.
				radii[zone_count] = f > 0.0f ? (f < 65536.0f ? f : 65536.0f) : 0.0f; // NaN: none
				clip_zones[zone_count] = (struct vkn_l2d_zone){zone_rects[zone_count], radii[zone_count]};
				zone_count++;
			}
		}
		// A zone covering the whole window without feather leaves no 2D area, so nothing is
		// composed; with a feather the soft edge still needs the composite.
		if (whole && !any_feather) {
			return false; // the window is entirely 3D
		}
	} else if (l2d_count == 0) {
		return false;
	}

	// Scratch images.
	if (!vk_ensure_rt(c, &l->scratch, rw, rh, VK_FORMAT_B8G8R8A8_UNORM,
	                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	                  l->pipes.flatten_pass, "local2d scratch") ||
	    !vk_ensure_rt(c, &l->weave, rw, rh, VK_FORMAT_B8G8R8A8_UNORM,
	                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_NULL_HANDLE,
	                  "local2d weave")) {
		return false;
	}
	// Sets are reset before the draws below allocate any.
	reset_sets(c);

	// The 2D content and the zone mask.
	VkImageView mask = VK_NULL_HANDLE;
	{
		// Order: layer images to read, scratch cleared to transparent black so pixels without 2D
		// content have alpha 0, layers drawn, scratch to read, layer images back to attachment
		// layout.
		layer_images_barrier(c, cmd, l2d_layers, l2d_count, true);
		vk_native_cmd_image_barrier(vk, cmd, l->scratch.image, VK_IMAGE_LAYOUT_UNDEFINED,
		                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
		                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
		VkClearColorValue clear = {.float32 = {0.0f, 0.0f, 0.0f, 0.0f}};
		VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk->vkCmdClearColorImage(cmd, l->scratch.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
		vk_native_cmd_image_barrier(vk, cmd, l->scratch.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
		                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
		                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
		for (uint32_t i = 0; i < l2d_count; i++) {
			vk_draw_local2d_layer(c, cmd, &c->layers.layers[l2d_layers[i]], l->scratch.fb, rw, rh);
		}
		vk_native_cmd_image_barrier(vk, cmd, l->scratch.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
		                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
		layer_images_barrier(c, cmd, l2d_layers, l2d_count, false);
		if (zones) {
			// The display processor may hold a view of the zone mask: drop
			// it before that image can be rebuilt at another size.
			if (c->zone_mask_published && l->published.source == NULL &&
			    (l->zone_mask.width != rw || l->zone_mask.height != rh)) {
				kvb_dp_vk_clear_local_zone_mask(c->dp);
				c->zone_mask_published = false;
				c->dp_mask = NULL;
			}
			// Hard zone mask: 0 everywhere, 1 inside each zone. It is also what
			// publish_frame_zones hands out, so it is built even when a feathered mask replaces it
			// for the composite.
			if (!build_mask(c, cmd, &l->zone_mask, "zone mask", rw, rh, 0.0f, zone_rects, NULL, zone_count,
			                1.0f)) {
				return false;
			}
			mask = l->zone_mask.view;
			// With any feather the composite uses the soft-edged mask instead.
			if (any_feather) {
				if (!build_mask(c, cmd, &l->feather_mask, "zone feather mask", rw, rh, 0.0f, zone_rects, radii,
				                zone_count, 1.0f)) {
					return false;
				}
				mask = l->feather_mask.view;
			}
		}
	}

	// Publication and the mask.
	bool authored = false;
	if (zones) {
		// The zone mask is published only for zone-3D frames.
		publish_frame_zones(c, cmd, zone_rects, zone_count, rw, rh);
	} else {
		struct comp_vk_native_zone_mask *app = vk_active_zone_mask(c);
		// An authored application mask takes the place of the implicit mask.
		if (app != NULL && app->staged.view != VK_NULL_HANDLE) {
			mask = app->staged.view;
			authored = true;
		} else {
			// Implicit mask: 1 (woven image) everywhere, 0 under each Local2D rectangle.
			if (!build_mask(c, cmd, &l->implicit_mask, "implicit mask", rw, rh, 1.0f, l2d, NULL, l2d_count, 0.0f)) {
				return false;
			}
			mask = l->implicit_mask.view;
		}
	}

	// Clip.
	struct vkn_l2d_clip clip = {0};
	// The clip is computed from rectangles, so it is not used with an authored mask, whose 2D
	// parts need not follow them.
	if (authored || !debug_get_bool_option_l2d_clip()) {
		clip.reason = authored ? "explicit authored mask" : "switched off (HVN_L2D_CLIP)";
	} else {
		vkn_local2d_clip(rw, rh, l2d, l2d_count, clip_zones, zone_count, zones, &clip);
	}
	// The first planned composition logs the clip and its inputs once.
	if (!atomic_exchange(&g_logged_clip, true)) {
		if (clip.on) {
			uint64_t area = 0;
			for (uint32_t i = 0; i < clip.count; i++) {
				area += (uint64_t)clip.rects[i].w * clip.rects[i].h;
			}
			U_LOG_W("VK Local2D clip (#862): %u rect(s), %u%% of the %ux%u region", clip.count,
			        (unsigned)(area * 100 / ((uint64_t)rw * rh)), rw, rh);
			for (uint32_t i = 0; i < clip.count; i++) {
				U_LOG_W("  clip[%u]: %d,%d %ux%u", i, clip.rects[i].x, clip.rects[i].y, clip.rects[i].w,
				        clip.rects[i].h);
			}
		} else {
			U_LOG_W("VK Local2D clip (#862): none, full %ux%u \xe2\x80\x94 reason: %s", rw, rh,
			        clip.reason != NULL ? clip.reason : "none");
		}
		for (uint32_t i = 0; i < l2d_count; i++) {
			U_LOG_W("  Local2D rect[%u]: %d,%d %dx%d", i, l2d[i].x, l2d[i].y, l2d[i].w, l2d[i].h);
		}
		for (uint32_t i = 0; i < zone_count; i++) {
			U_LOG_W("  zone rect[%u]: %d,%d %dx%d feather=%.1f", i, zone_rects[i].x, zone_rects[i].y,
			        zone_rects[i].w, zone_rects[i].h, (double)radii[i]);
		}
	}
	// The plan is kept by the caller so repaints can replay it without planning again.
	out->mask = mask;
	out->authored = authored;
	out->clip = clip;
	out->layers = l2d_count;
	out->width = rw;
	out->height = rh;
	return true;

}

uint32_t
vk_local2d_flatten_layers(struct comp_vk_native_compositor *c,
                          VkCommandBuffer cmd,
                          VkImage image,
                          VkFramebuffer fb,
                          uint32_t width,
                          uint32_t height,
                          const uint32_t *layers,
                          uint32_t count)
{
	struct vk_bundle *vk = &c->vk;
	// Same sequence as the flatten in plan_composition, into the caller's image, which must have a
	// framebuffer of the flatten pass at width x height. init_ok is not checked here. The returned
	// count is the number of layers given, including any that drew nothing.
	reset_sets(c);
	layer_images_barrier(c, cmd, layers, count, true);
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkClearColorValue clear = {.float32 = {0.0f, 0.0f, 0.0f, 0.0f}};
	VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vk->vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	for (uint32_t i = 0; i < count; i++) {
		vk_draw_local2d_layer(c, cmd, &c->layers.layers[layers[i]], fb, width, height);
	}
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	layer_images_barrier(c, cmd, layers, count, false);
	return count;
}

VkImageView
vk_flatten_backdrop_2d(struct comp_vk_native_compositor *c,
                       VkCommandBuffer cmd,
                       uint32_t width,
                       uint32_t height,
                       uint32_t *out_width,
                       uint32_t *out_height)
{
	struct vkn_local2d *l = &c->local2d;
	*out_width = 0;
	*out_height = 0;
	// Size outputs start at 0 so every early return reports no backdrop.
	if (!l->init_ok || !c->has_local_2d || cmd == VK_NULL_HANDLE) {
		return VK_NULL_HANDLE;
	}
	// With no projection layer first_projection stays UINT32_MAX and the loop below takes every
	// Local2D layer.
	uint32_t first_projection = UINT32_MAX;
	for (uint32_t i = 0; i < c->layers.layer_count && first_projection == UINT32_MAX; i++) {
		const uint32_t type = c->layers.layers[i].data.type;
		if (type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH) {
			first_projection = i;
		}
	}
	uint32_t layers[VKN_LOCAL2D_MAX_RECTS];
	uint32_t count = 0;
	for (uint32_t i = 0; i < first_projection && i < c->layers.layer_count && count < VKN_LOCAL2D_MAX_RECTS; i++) {
		if (c->layers.layers[i].data.type == KVB_LAYER_LOCAL_2D) {
			layers[count++] = i;
		}
	}
	RECT rc;
	// The backdrop is cut to the window's client area: target 1920x1080 with a 1280x720 client
	// gives 1280x720.
	if (c->hwnd != NULL && GetClientRect((HWND)c->hwnd, &rc) && rc.right - rc.left > 0 && rc.bottom - rc.top > 0) {
		width = width < (uint32_t)(rc.right - rc.left) ? width : (uint32_t)(rc.right - rc.left);
		height = height < (uint32_t)(rc.bottom - rc.top) ? height : (uint32_t)(rc.bottom - rc.top);
	}
	if (count == 0 || width == 0 || height == 0 ||
	    !vk_ensure_rt(c, &l->backdrop, width, height, VK_FORMAT_B8G8R8A8_UNORM,
	                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	                  l->pipes.flatten_pass, "backdrop scratch")) {
		return VK_NULL_HANDLE;
	}
	// The backdrop keeps its own target and is drawn at the clamped size reported through the
	// outputs.
	vk_local2d_flatten_layers(c, cmd, l->backdrop.image, l->backdrop.fb, width, height, layers, count);
	if (!atomic_exchange(&g_logged_backdrop, true)) {
		U_LOG_W("VK #491 part3: flattened 2D-under backdrop %ux%u (handed to DP set_background_2d)", width, height);
	}
	*out_width = width;
	*out_height = height;
	return l->backdrop.view;
}

void
vk_local2d_forget_backdrop(struct comp_vk_native_compositor *c)
{
	// Only the recorded view and size are cleared; the backdrop image itself is kept.
	c->local2d.backdrop_view = VK_NULL_HANDLE;
	c->local2d.backdrop_width = 0;
	c->local2d.backdrop_height = 0;
}

bool
vk_composite_local_2d(struct comp_vk_native_compositor *c,
                      VkCommandBuffer cmd,
                      VkImage target,
                      VkImageView target_view,
                      uint32_t target_width,
                      uint32_t target_height,
                      VkImageLayout current_layout,
                      VkImageLayout final_layout,
                      bool reuse_mask)
{
	struct vk_bundle *vk = &c->vk;
	struct vkn_local2d *l = &c->local2d;
	const bool zones = c->has_zone_3d;
	// Without zones nothing is published, so no zone mask from an earlier frame stays marked
	// valid.
	if (!zones) {
		l->published.valid = false;
	}

	// Preconditions.
	if (!l->init_ok || !(c->has_local_2d || zones) || target == VK_NULL_HANDLE || target_view == VK_NULL_HANDLE ||
	    cmd == VK_NULL_HANDLE || (reuse_mask && repaint_no2d())) {
		return false;
	}
	// The pipelines were built for one format; another presentation format is left without 2D
	// content.
	if (c->target != NULL && c->target->format != l->pipes.composite_format) {
		if (!atomic_exchange(&g_logged_format, true)) {
			U_LOG_W("VK Local2D composite: presentation format %d is not the composite format %d \xe2\x80\x94 2D "
			        "content is not composed",
			        (int)c->target->format, (int)l->pipes.composite_format);
		}
		return false;
	}

	// Region.
	uint32_t rw = target_width;
	uint32_t rh = target_height;
	uint32_t cw = 0, ch = 0;
	RECT rc;
	if (c->hwnd != NULL && GetClientRect((HWND)c->hwnd, &rc) && rc.right - rc.left > 0 && rc.bottom - rc.top > 0) {
		cw = (uint32_t)(rc.right - rc.left);
		ch = (uint32_t)(rc.bottom - rc.top);
		rw = rw < cw ? rw : cw;
		rh = rh < ch ? rh : ch;
	}
	if (rw == 0 || rh == 0) {
		return false;
	}

	// What to compose, or (repaints) what the last composition did.
	struct vkn_l2d_plan plan;
	if (reuse_mask) {
		// A repaint replays the last plan only when it was stored, the region is unchanged and,
		// with zones, it has a mask; scratch, mask and weave images are reused as the last
		// composition left them.
		if (!l->cached_valid || l->plan.width != rw || l->plan.height != rh ||
		    (zones && l->plan.mask == VK_NULL_HANDLE)) {
			return false;
		}
		plan = l->plan;
		reset_sets(c);
	} else {
		// The stored plan is invalidated first, so a failed plan leaves nothing for repaints to
		// replay.
		l->cached_valid = false;
		if (!plan_composition(c, cmd, rw, rh, &plan)) {
			return false;
		}
		l->plan = plan;
		l->cached_valid = true;
		l->cached_mask = zones ? plan.mask : VK_NULL_HANDLE;
	}
	// A clip that is on but has no rectangles means there is nothing to draw.
	if (plan.clip.on && plan.clip.count == 0) {
		return false;
	}
	const struct vkn_l2d_clip clip = plan.clip;
	const VkImageView mask = plan.mask;
	const bool authored = plan.authored;
	const uint32_t l2d_count = plan.layers;

	// The woven image copied aside.
	vk_native_cmd_image_barrier(vk, cmd, target, current_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, l->weave.image, VK_IMAGE_LAYOUT_UNDEFINED,
	                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageCopy copies[VKN_LOCAL2D_MAX_CLIPS];
	uint32_t copy_count = 0;
	const VkImageSubresourceLayers sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	// With a clip only its rectangles are copied, since the draw stays inside them; otherwise the
	// whole region.
	if (clip.on) {
		for (uint32_t i = 0; i < clip.count; i++) {
			const VkOffset3D at = {clip.rects[i].x, clip.rects[i].y, 0};
			copies[copy_count++] = (VkImageCopy){sub, at, sub, at, {clip.rects[i].w, clip.rects[i].h, 1}};
		}
	} else {
		copies[copy_count++] = (VkImageCopy){sub, {0, 0, 0}, sub, {0, 0, 0}, {rw, rh, 1}};
	}
	vk->vkCmdCopyImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, l->weave.image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, copy_count, copies);
	// The weave copy becomes readable by the composite, and the target goes back to attachment
	// layout for the draw into it.
	vk_native_cmd_image_barrier(vk, cmd, l->weave.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);

	// The framebuffer on the presentation view.
	if (l->target_fb == VK_NULL_HANDLE || l->target_fb_view != target_view || l->target_fb_width != target_width ||
	    l->target_fb_height != target_height) {
		if (l->target_fb != VK_NULL_HANDLE) {
			vk->vkDestroyFramebuffer(vk->device, l->target_fb, NULL);
			l->target_fb = VK_NULL_HANDLE;
		}
		VkFramebufferCreateInfo fci = {
		    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
		    .renderPass = l->pipes.composite_pass,
		    .attachmentCount = 1,
		    .pAttachments = &target_view,
		    .width = target_width,
		    .height = target_height,
		    .layers = 1,
		};
		if (vk->vkCreateFramebuffer(vk->device, &fci, NULL, &l->target_fb) != VK_SUCCESS) {
			l->target_fb = VK_NULL_HANDLE;
			U_LOG_E("[local2d] target framebuffer failed");
			// The caller presents from the final layout: put the target there.
			vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, final_layout,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
			return false;
		}
		l->target_fb_view = target_view;
		l->target_fb_width = target_width;
		l->target_fb_height = target_height;
	}

	// The composite.
	const bool cached = zones && l->cached_mask != VK_NULL_HANDLE;
	uint32_t canvas_w = rw, canvas_h = rh;
	if ((zones || authored || cached) && cw > 0 && ch > 0) {
		canvas_w = cw;
		canvas_h = ch;
	}
	// Zones select masked-over, an authored mask selects mask, and anything else alpha-over.
	const uint32_t mode = zones      ? VK_LOCAL2D_MODE_MASKED_OVER
	                      : authored ? VK_LOCAL2D_MODE_MASK
	                                 : VK_LOCAL2D_MODE_ALPHA_OVER;
	// Opaque presentation is asked for only when the window is transparent.
	const bool opaque = c->transparent ? comp_vk_native_target_present_opaque() : false;
	vk_local2d_composite_draw(&l->pipes, vk, cmd, l->target_fb, target_width, target_height, l->scratch.view, mask,
	                          l->weave.view, rw, rh, 0, 0, canvas_w, canvas_h, mode, opaque,
	                          clip.on ? clip.rects : NULL, clip.on ? clip.count : 0);
	if (!atomic_exchange(&g_logged_composite, true)) {
		U_LOG_W("VK Local2D composite: %ux%u region, %u layer(s), %s mask (mode=%u)", rw, rh, l2d_count,
		        authored ? "explicit" : "implicit", mode);
	}

	// To the final layout.
	vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, final_layout,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
	// The target and region of this composition are recorded in last.
	l->last.target_width = target_width;
	l->last.target_height = target_height;
	l->last.target = target;
	l->last.final_layout = final_layout;
	l->last.region_width = rw;
	l->last.region_height = rh;
	return true;
}
