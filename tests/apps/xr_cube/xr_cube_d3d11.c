// hvn_xr_cube's D3D11 part (XR_KHR_D3D11_enable): a D3D11 device on the
// adapter that the runtime's graphics requirements name, a render-target
// view per swapchain image, and the lit cube drawn with HLSL compiled at run
// time (D3DCompile, vs_5_0 and ps_5_0), the same picture as the Vulkan part
// draws. Faces turned away from the eye are dropped in the pixel shader, so
// the rasterizer culls nothing (D3D11's default would cull by winding).
#include "xr_cube.h"

#include <d3dcompiler.h>
#include <dxgi.h>

#include <stdio.h>
#include <string.h>

// Everything the D3D11 part creates lives in the single g_part. d3d11_load points a->d3d11 at it,
// and every later function reaches it through that pointer.
struct d3d11_part
{
	// Resolved at run time by d3d11_load through xrGetInstanceProcAddr and called once by
	// d3d11_create_device.
	PFN_xrGetD3D11GraphicsRequirementsKHR get_requirements;
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	// Kept here rather than on the stack, so the pointer that d3d11_session_binding returns stays
	// valid after it returns.
	XrGraphicsBindingD3D11KHR binding;
	ID3D11VertexShader *vs;
	ID3D11PixelShader *ps;
	// A constant buffer the size of struct push_params, bound at register b0. d3d11_render
	// rewrites it before each view's draw.
	ID3D11Buffer *params;
	ID3D11RasterizerState *rasterizer;
	// Indexed [view][swapchain image index]. Slots never filled stay null, and release skips null
	// slots.
	ID3D11RenderTargetView *rtvs[MAX_VIEWS][MAX_IMAGES];
};

// Static storage starts zeroed, so every interface pointer is null until created. The destroy
// functions depend on that.
static struct d3d11_part g_part;

// The cube of 36 vertices made from the vertex index (six faces of two
// triangles, object space [-1, 1]^3), Lambert-lit in the view's colour.
const char k_cube_hlsl[] =
    "cbuffer Params : register(b0)\n"
    "{\n"
    "	float4x4 mvp;\n"
    "	float4 eye;    // the eye in object space\n"
    "	float4 light;  // direction towards the light, object space\n"
    "	float4 colour; // this view's colour\n"
    "};\n"
    "struct VSOut\n"
    "{\n"
    "	float4 pos : SV_Position;\n"
    "	float3 normal : NORMAL;\n"
    "	float facing : FACING;\n"
    "};\n"
    "VSOut vs_main(uint id : SV_VertexID)\n"
    "{\n"
    "	uint face = id / 6;\n"
    "	uint k = id - face * 6;\n"
    "	uint axis = face >> 1;\n"
    "	float sign = (face & 1) != 0 ? -1.0 : 1.0;\n"
    "	float3 n = float3(axis == 0 ? sign : 0.0, axis == 1 ? sign : 0.0, axis == 2 ? sign : 0.0);\n"
    "	float cx = (k == 1 || k == 2 || k == 4) ? 1.0 : -1.0;\n"
    "	float cy = (k == 2 || k == 4 || k == 5) ? 1.0 : -1.0;\n"
    "	float3 u = abs(n.x) > 0.5 ? float3(0.0, 1.0, 0.0) : float3(1.0, 0.0, 0.0);\n"
    "	float3 v = cross(n, u);\n"
    "	float3 p = n + cx * u + cy * v;\n"
    "	VSOut o;\n"
    "	o.normal = n;\n"
    "	// Positive on the faces the eye sees: the cube is convex.\n"
    "	o.facing = dot(n, eye.xyz - p);\n"
    "	o.pos = mul(mvp, float4(p, 1.0));\n"
    "	return o;\n"
    "}\n"
    "float4 ps_main(VSOut i) : SV_Target\n"
    "{\n"
    "	if (i.facing <= 0.0) {\n"
    "		discard;\n"
    "	}\n"
    "	float lambert = max(dot(normalize(i.normal), normalize(light.xyz)), 0.0);\n"
    "	return float4(colour.rgb * (0.25 + 0.75 * lambert), 1.0);\n"
    "}\n";

// Drops one COM reference and nulls the caller's variable, so a second call on the same field does
// nothing.
static void
release(IUnknown **p)
{
	if (*p != NULL) {
		IUnknown_Release(*p);
		*p = NULL;
	}
}

// Takes the address of any interface pointer variable. The cast works because every COM interface
// begins with IUnknown's methods.
#define RELEASE(p) release((IUnknown **)&(p))

// Logs the HRESULT as eight hex digits through fail_msg and returns fail_msg's value, so callers
// can return it directly.
static int
fail_hr(const char *what, HRESULT hr)
{
	return fail_msg("%s: HRESULT 0x%08lx", what, (unsigned long)hr);
}

static int
d3d11_load(struct app *a)
{
	// Set before anything can fail, so the destroy functions, which return early on a null
	// a->d3d11, still find the part after a failed load.
	a->d3d11 = &g_part;
	XrResult r = xrGetInstanceProcAddr(a->instance, "xrGetD3D11GraphicsRequirementsKHR",
	                                   (PFN_xrVoidFunction *)&g_part.get_requirements);
	// Fails when the call fails or when it succeeds but leaves the pointer null.
	if (XR_FAILED(r) || g_part.get_requirements == NULL) {
		return fail_xr(a, "xrGetD3D11GraphicsRequirementsKHR", r, "not resolved by the runtime");
	}
	return 0;
}

static int
d3d11_create_device(struct app *a)
{
	struct d3d11_part *d = a->d3d11;
	// Only the type is set; the remaining fields, including next, start zeroed.
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	XrResult r = d->get_requirements(a->instance, a->system, &req);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetD3D11GraphicsRequirementsKHR", r, NULL);
	}
	printf("D3D11 graphics requirements: adapter LUID %08lx:%08lx, feature level 0x%x\n",
	       (unsigned long)req.adapterLuid.HighPart, (unsigned long)req.adapterLuid.LowPart,
	       (unsigned)req.minFeatureLevel);

	IDXGIFactory1 *factory = NULL;
	HRESULT hr = CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory);
	if (FAILED(hr)) {
		return fail_hr("CreateDXGIFactory1", hr);
	}
	IDXGIAdapter1 *adapter = NULL;
	// EnumAdapters1 stops returning S_OK past the last index. A match breaks out still holding its
	// reference, and every other adapter is released and nulled. After the loop, adapter is null
	// exactly when no LUID matched.
	for (UINT i = 0; IDXGIFactory1_EnumAdapters1(factory, i, &adapter) == S_OK; i++) {
		DXGI_ADAPTER_DESC1 desc;
		if (SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc)) &&
		    desc.AdapterLuid.LowPart == req.adapterLuid.LowPart &&
		    desc.AdapterLuid.HighPart == req.adapterLuid.HighPart) {
			printf("D3D11 adapter: %ls\n", desc.Description);
			break;
		}
		RELEASE(adapter);
	}
	RELEASE(factory);
	if (adapter == NULL) {
		return fail_msg("no DXGI adapter has the LUID the runtime asks for");
	}
	// D3D11CreateDevice takes the first level in this list that the adapter supports.
	D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// D3D_DRIVER_TYPE_UNKNOWN is the required driver type when an explicit adapter is passed. BGRA
	// support permits the B8G8R8A8 swapchain formats.
	hr = D3D11CreateDevice((IDXGIAdapter *)adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
	                       levels, 2, D3D11_SDK_VERSION, &d->device, NULL, &d->context);
	// Released right away because only the device is kept.
	RELEASE(adapter);
	if (FAILED(hr)) {
		return fail_hr("D3D11CreateDevice", hr);
	}
	// The created level is at most 11_1, so a higher runtime minimum fails here. For example, a
	// device at 0xb000 (11_0) fails against a minimum of 0xb100 (11_1).
	if (ID3D11Device_GetFeatureLevel(d->device) < req.minFeatureLevel) {
		return fail_msg("the device's feature level is below the runtime's minimum");
	}
	printf("D3D11 device: created on the runtime's adapter\n");
	return 0;
}

static const void *
d3d11_session_binding(struct app *a)
{
	struct d3d11_part *d = a->d3d11;
	// The compound literal zeroes every field, next included, before the device is filled in.
	d->binding = (XrGraphicsBindingD3D11KHR){XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	d->binding.device = d->device;
	return &d->binding;
}

// An sRGB format when there is one, else the runtime's first choice.
static int64_t
d3d11_pick_format(const int64_t *formats, uint32_t count)
{
	// Scans in the runtime's order. For {B8G8R8A8_UNORM, R8G8B8A8_UNORM_SRGB, B8G8R8A8_UNORM_SRGB}
	// it returns R8G8B8A8_UNORM_SRGB.
	for (uint32_t i = 0; i < count; i++) {
		if (formats[i] == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || formats[i] == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
			return formats[i];
		}
	}
	return formats[0];
}

// Compiles one entry point of k_cube_hlsl and returns a blob the caller must release, or NULL on
// failure.
static ID3DBlob *
compile(const char *entry, const char *profile)
{
	ID3DBlob *code = NULL;
	ID3DBlob *errors = NULL;
	HRESULT hr = D3DCompile(k_cube_hlsl, strlen(k_cube_hlsl), "cube.hlsl", NULL, NULL, entry, profile, 0, 0,
	                        &code, &errors);
	// Compiler messages are printed even when compilation succeeds, so warnings show too.
	if (errors != NULL) {
		fprintf(stderr, "hvn_xr_cube: HLSL %s (%s): %s\n", entry, profile,
		        (const char *)ID3D10Blob_GetBufferPointer(errors));
		RELEASE(errors);
	}
	if (FAILED(hr)) {
		// Logged only; returning NULL is what tells the caller it failed.
		fail_hr(entry, hr);
		RELEASE(code);
		return NULL;
	}
	return code;
}

static int
d3d11_create_pipeline(struct app *a)
{
	struct d3d11_part *d = a->d3d11;
	ID3DBlob *vs = compile("vs_main", "vs_5_0");
	if (vs == NULL) {
		return 1;
	}
	ID3DBlob *ps = compile("ps_main", "ps_5_0");
	if (ps == NULL) {
		RELEASE(vs);
		return 1;
	}
	HRESULT hr = ID3D11Device_CreateVertexShader(d->device, ID3D10Blob_GetBufferPointer(vs),
	                                             ID3D10Blob_GetBufferSize(vs), NULL, &d->vs);
	// The pixel shader is created only if the vertex shader was, so hr reports the first failure.
	if (SUCCEEDED(hr)) {
		hr = ID3D11Device_CreatePixelShader(d->device, ID3D10Blob_GetBufferPointer(ps), ID3D10Blob_GetBufferSize(ps),
		                                    NULL, &d->ps);
	}
	// The bytecode blobs are needed only for shader creation.
	RELEASE(vs);
	RELEASE(ps);
	if (FAILED(hr)) {
		return fail_hr("creating the cube shaders", hr);
	}
	D3D11_BUFFER_DESC bd = {0};
	// The size must match cbuffer Params in k_cube_hlsl, a float4x4 and three float4s, and D3D11
	// requires constant buffer sizes to be multiples of 16 bytes.
	bd.ByteWidth = sizeof(struct push_params);
	// Default usage with no CPU access, so d3d11_render fills it with UpdateSubresource rather
	// than Map.
	bd.Usage = D3D11_USAGE_DEFAULT;
	bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	hr = ID3D11Device_CreateBuffer(d->device, &bd, NULL, &d->params);
	if (FAILED(hr)) {
		return fail_hr("ID3D11Device::CreateBuffer", hr);
	}
	D3D11_RASTERIZER_DESC rd = {0};
	rd.FillMode = D3D11_FILL_SOLID;
	rd.CullMode = D3D11_CULL_NONE;
	// The zeroed description would leave depth clipping off, so it is turned on explicitly.
	rd.DepthClipEnable = TRUE;
	hr = ID3D11Device_CreateRasterizerState(d->device, &rd, &d->rasterizer);
	if (FAILED(hr)) {
		return fail_hr("ID3D11Device::CreateRasterizerState", hr);
	}
	return 0;
}

static int
d3d11_setup_images(struct app *a, uint32_t v)
{
	struct d3d11_part *d = a->d3d11;
	struct view_target *t = &a->targets[v];
	XrSwapchainImageD3D11KHR images[MAX_IMAGES];
	// Each element needs its type set before enumeration. t->image_count is passed in as the
	// capacity and gets the runtime's count written back.
	for (uint32_t i = 0; i < t->image_count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR;
	}
	XrResult r = xrEnumerateSwapchainImages(t->swapchain, t->image_count, &t->image_count,
	                                        (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < t->image_count; i++) {
		if (images[i].texture == NULL) {
			return fail_msg("swapchain %u image %u has no texture", v, i);
		}
		// The texture may be typeless: the view names the swapchain's format.
		D3D11_RENDER_TARGET_VIEW_DESC rd = {0};
		// a->format holds the chosen swapchain format as an int64_t.
		rd.Format = (DXGI_FORMAT)a->format;
		rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
		HRESULT hr = ID3D11Device_CreateRenderTargetView(d->device, (ID3D11Resource *)images[i].texture, &rd,
		                                                 &d->rtvs[v][i]);
		if (FAILED(hr)) {
			return fail_hr("ID3D11Device::CreateRenderTargetView", hr);
		}
	}
	return 0;
}

static int
d3d11_render(struct app *a, const XrView *views, double t, const uint32_t *image_index)
{
	struct d3d11_part *d = a->d3d11;
	ID3D11DeviceContext *ctx = d->context;
	for (uint32_t v = 0; v < a->view_count; v++) {
		const struct view_target *tg = &a->targets[v];
		// image_index[v] is the image acquired from view v's swapchain for this frame.
		ID3D11RenderTargetView *rtv = d->rtvs[v][image_index[v]];
		// The clear colour alternates with view parity, so views 0 and 1 get different
		// backgrounds.
		ID3D11DeviceContext_ClearRenderTargetView(ctx, rtv, k_clear_colour[v % 2]);
		// No depth view is bound, so there is no depth test; the discard in ps_main alone hides
		// far faces.
		ID3D11DeviceContext_OMSetRenderTargets(ctx, 1, &rtv, NULL);
		D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)tg->width, (float)tg->height, 0.0f, 1.0f};
		ID3D11DeviceContext_RSSetViewports(ctx, 1, &vp);
		ID3D11DeviceContext_RSSetState(ctx, d->rasterizer);
		ID3D11DeviceContext_IASetPrimitiveTopology(ctx, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
		// With no input layout or vertex buffer, each vertex comes only from SV_VertexID.
		ID3D11DeviceContext_IASetInputLayout(ctx, NULL);
		ID3D11DeviceContext_VSSetShader(ctx, d->vs, NULL, 0);
		ID3D11DeviceContext_PSSetShader(ctx, d->ps, NULL, 0);
		struct push_params pc;
		// CLIP_Y_UP because D3D's clip-space y points up.
		cube_params(a, views, t, &views[v].pose, v, CLIP_Y_UP, &pc);
		// The data is copied at call time, so reusing pc for the next view does not change what
		// this view's draw sees.
		ID3D11DeviceContext_UpdateSubresource(ctx, (ID3D11Resource *)d->params, 0, NULL, &pc, 0, 0);
		ID3D11DeviceContext_VSSetConstantBuffers(ctx, 0, 1, &d->params);
		ID3D11DeviceContext_PSSetConstantBuffers(ctx, 0, 1, &d->params);
		// 6 faces × 2 triangles × 3 vertices. For example, id 7 gives face 1 and k 1, so n =
		// (-1,0,0), u = (0,1,0), v = (0,0,-1), cx = 1, cy = -1, and p = (-1,1,1).
		ID3D11DeviceContext_Draw(ctx, 36, 0);
	}
	// Unbinds the targets so no swapchain image stays bound to the context once the frame is
	// handed back.
	ID3D11DeviceContext_OMSetRenderTargets(ctx, 0, NULL, NULL);
	// Submits the queued commands to the GPU without waiting for them to finish.
	ID3D11DeviceContext_Flush(ctx);
	return 0;
}

static void
d3d11_destroy_images(struct app *a)
{
	struct d3d11_part *d = a->d3d11;
	if (d == NULL) {
		return;
	}
	// Walks the whole array, not just image_count, so every view's views are released; empty slots
	// are null.
	for (uint32_t v = 0; v < MAX_VIEWS; v++) {
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			RELEASE(d->rtvs[v][i]);
		}
	}
}

static void
d3d11_destroy_device(struct app *a)
{
	struct d3d11_part *d = a->d3d11;
	if (d == NULL) {
		return;
	}
	// The objects made from the device are released before the context and the device.
	RELEASE(d->rasterizer);
	RELEASE(d->params);
	RELEASE(d->ps);
	RELEASE(d->vs);
	RELEASE(d->context);
	RELEASE(d->device);
}

// Deepest format first, ended by 0 (DXGI_FORMAT_UNKNOWN). The D3D12 part shares this list.
const int64_t k_dxgi_depth_formats[] = {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_D32_FLOAT,
                                        DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_D16_UNORM, 0};

// Writes the DXGI format each swapchain texture actually has into out, which can differ from the
// requested format.
static int
d3d11_image_formats(struct app *a, XrSwapchain sc, uint32_t count, int64_t *out)
{
	XrSwapchainImageD3D11KHR images[MAX_IMAGES];
	for (uint32_t i = 0; i < count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR;
	}
	// count goes in as the capacity of images and comes back as the runtime's count.
	XrResult r = xrEnumerateSwapchainImages(sc, count, &count, (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < count; i++) {
		if (images[i].texture == NULL) {
			return fail_msg("image %u has no texture", i);
		}
		D3D11_TEXTURE2D_DESC desc;
		ID3D11Texture2D_GetDesc(images[i].texture, &desc);
		out[i] = desc.Format;
	}
	return 0;
}

// Binds the D3D11 functions to the gfx_api slots. The depth list and conform_dxgi_typeless are
// shared with gfx_d3d12.
const struct gfx_api gfx_d3d11 = {
    .name = "d3d11",
    .extension = XR_KHR_D3D11_ENABLE_EXTENSION_NAME,
    .load = d3d11_load,
    .create_device = d3d11_create_device,
    .session_binding = d3d11_session_binding,
    .pick_format = d3d11_pick_format,
    .create_pipeline = d3d11_create_pipeline,
    .setup_images = d3d11_setup_images,
    .render = d3d11_render,
    .destroy_images = d3d11_destroy_images,
    .destroy_device = d3d11_destroy_device,
    .image_formats = d3d11_image_formats,
    .depth_formats = k_dxgi_depth_formats,
    .image_format_of = conform_dxgi_typeless,
};
