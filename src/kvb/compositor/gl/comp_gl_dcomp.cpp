// The OpenGL compositor's Direct3D side (see comp_gl_dcomp.h). What the
// driver lacks (DirectComposition, composition swap chains, the interop
// extension) is found when the path is set up; the compositor then stays
// opaque after one warning and never tries again.
#include "comp_gl_dcomp.h"

#include "comp_gl_internal.h"

#include "d3d_com.hpp"
#include "d3d_dxgi_adapters.h"
#include "d3d_dxgi_factory.h"
#include "d3d_hlsl.h"
#include "d3d_swap_chain_desc.h"
#include "util/u_logging.h"
#include "util/u_switch.h"
#include "d3d_texture_desc.h"

#include <d3d11.h>
#include <dcomp.h>
#include <dxgi1_3.h>

#include <cctype>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

using hvn::d3d::com_ref;
using hvn::d3d::com_release;

#ifndef WGL_ACCESS_READ_WRITE_NV
// Used only as the access argument when the transit is registered, so GL may both render into and
// read the shared texture.
#define WGL_ACCESS_READ_WRITE_NV 0x0001
#endif

// Signatures of the interop extension's entry points. lookup_interop fetches them at run time
// through ogl_get_proc_address, so a driver without the extension just leaves these pointers null.
typedef HANDLE(WINAPI *gl_dx_open_device_fn)(void *dx_device);
typedef BOOL(WINAPI *gl_dx_close_device_fn)(HANDLE device);
typedef HANDLE(WINAPI *gl_dx_register_object_fn)(HANDLE device, void *dx_object, GLuint name, GLenum type,
                                                  GLenum access);
typedef BOOL(WINAPI *gl_dx_unregister_object_fn)(HANDLE device, HANDLE object);
typedef BOOL(WINAPI *gl_dx_lock_objects_fn)(HANDLE device, GLint count, HANDLE *objects);
typedef BOOL(WINAPI *gl_dx_unlock_objects_fn)(HANDLE device, GLint count, HANDLE *objects);
// Signature of DCompositionCreateDevice2. setup_common takes it from dcomp.dll with GetProcAddress
// instead of linking it.
typedef HRESULT(WINAPI *dcomp_create_device2_fn)(IUnknown *rendering_device, REFIID iid, void **out);

// Per-compositor Direct3D present state. state() creates it lazily and gl_dcomp_free deletes it;
// teardown releases its objects but keeps the struct and the looked-up interop entry points.
struct gl_dcomp_state
{
	// Begin and end frame check the interop flag first, then the readback flag. Each is set only
	// after its setup finished, and both false means no transparent path.
	bool interop_active;
	bool readback_active;
	// Set on the first lookup and never cleared, so a failed lookup is not retried, even after
	// teardown.
	bool interop_looked_up;
	// Limits the per-frame readback cost message to one line per state object.
	bool readback_logged;

	ID3D11Device *device;
	ID3D11DeviceContext *context;
	IDXGISwapChain1 *swap_chain;
	// Current size of the swap chain and of the active path's targets. begin_frame compares the
	// client size against it to decide on a resize.
	uint32_t width;
	uint32_t height;
	HMODULE dcomp_module;
	IDCompositionDesktopDevice *dcomp_device;
	IDCompositionTarget *dcomp_target;
	IDCompositionVisual2 *dcomp_visual;

	// Handle from open_device for device. It must stay open while transit_handle is registered, so
	// teardown unregisters before closing it.
	HANDLE interop_device;
	// D3D11 texture that GL renders into through the interop registration, where transit_tex names
	// the same image in GL. transit_view is what the blit samples.
	ID3D11Texture2D *transit;
	ID3D11ShaderResourceView *transit_view;
	GLuint transit_tex;
	GLuint transit_fbo;
	HANDLE transit_handle;

	// Full-screen blit shaders and sampler, built once in setup_common and used by both paths.
	ID3D11VertexShader *vs;
	ID3D11PixelShader *ps;
	ID3D11SamplerState *sampler;

	// Readback path: GL renders into readback_fbo, and glReadPixels copies it into cpu
	// (width*height*4 bytes). The rows are then written into the dynamic upload texture that the
	// blit samples.
	GLuint readback_tex;
	GLuint readback_fbo;
	ID3D11Texture2D *upload;
	ID3D11ShaderResourceView *upload_view;
	uint8_t *cpu;

	gl_dx_open_device_fn open_device;
	gl_dx_close_device_fn close_device;
	gl_dx_register_object_fn register_object;
	gl_dx_unregister_object_fn unregister_object;
	gl_dx_lock_objects_fn lock_objects;
	gl_dx_unlock_objects_fn unlock_objects;
};

struct gl_shared_output
{
	// Holds its own references on device, context and texture; gl_shared_texture_release drops
	// them.
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	ID3D11Texture2D *texture;
	uint8_t *cpu;
	// Byte size of the cpu buffer, which only grows.
	size_t capacity;
	// GL render target of the shared texture's size, handed out by gl_shared_texture_fbo.
	GLuint tex;
	GLuint fbo;
	uint32_t width;
	uint32_t height;
};

namespace {

// One triangle covers the viewport without a vertex buffer. For vertex ids 0, 1, 2, p is (0,0),
// (2,0), (0,2), giving clip positions (-1,1), (3,1), (-1,-3) and uv (0,1), (2,1), (0,-1), so the
// visible square gets uv 0..1. The screen's top row samples v=1, the texture's last row, which is
// where GL's bottom-up rows put the top of the image. Neither path flips rows on the CPU.
const char kBlitHlsl[] = "Texture2D gTex : register(t0);\n"
                         "SamplerState gSamp : register(s0);\n"
                         "struct vs_out { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
                         "vs_out vs_main(uint vid : SV_VertexID)\n"
                         "{\n"
                         "    vs_out o;\n"
                         "    float2 p = float2((float)((vid << 1) & 2), (float)(vid & 2));\n"
                         "    o.pos = float4(p * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);\n"
                         "    o.uv = float2(p.x, 1.0 - p.y);\n"
                         "    return o;\n"
                         "}\n"
                         "float4 ps_main(vs_out i) : SV_Target\n"
                         "{\n"
                         "    return gTex.Sample(gSamp, i.uv);\n"
                         "}\n";

// Returns the compositor's state, allocating a zeroed one on first use when make is true. Null
// means either make was false with no state yet or the allocation failed; callers treat both as no
// transparency.
gl_dcomp_state *
state(comp_gl_compositor *c, bool make)
{
	if (c->dcomp == nullptr && make) {
		c->dcomp = new (std::nothrow) gl_dcomp_state();
	}
	return c->dcomp;
}

// The GL context's strings, empty without them.
const char *
gl_string(GLenum name)
{
	// glGetString returns null without a current context or for an unknown name. Returning the
	// empty string keeps the strstr callers from dereferencing null.
	const GLubyte *s = glGetString(name);
	return s != nullptr ? reinterpret_cast<const char *>(s) : "";
}

HRESULT
make_d3d11_device(IDXGIAdapter1 *adapter, ID3D11Device **out_device, ID3D11DeviceContext **out_context)
{
	// D3D11CreateDevice needs the UNKNOWN driver type when an explicit adapter is given. With a
	// null adapter it takes the hardware driver on the default adapter.
	return D3D11CreateDevice(adapter, adapter != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
	                         nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, out_device, nullptr, out_context);
}

// Resolves the six interop entry points once and reports true only when every one exists. The
// transit needs open, register, lock, unlock, unregister and close.
bool
lookup_interop(gl_dcomp_state *s)
{
	if (!s->interop_looked_up) {
		s->interop_looked_up = true;
		s->open_device = (gl_dx_open_device_fn)ogl_get_proc_address("wglDXOpenDeviceNV", nullptr);
		s->close_device = (gl_dx_close_device_fn)ogl_get_proc_address("wglDXCloseDeviceNV", nullptr);
		s->register_object = (gl_dx_register_object_fn)ogl_get_proc_address("wglDXRegisterObjectNV", nullptr);
		s->unregister_object =
		    (gl_dx_unregister_object_fn)ogl_get_proc_address("wglDXUnregisterObjectNV", nullptr);
		s->lock_objects = (gl_dx_lock_objects_fn)ogl_get_proc_address("wglDXLockObjectsNV", nullptr);
		s->unlock_objects = (gl_dx_unlock_objects_fn)ogl_get_proc_address("wglDXUnlockObjectsNV", nullptr);
	}
	return s->open_device != nullptr && s->close_device != nullptr && s->register_object != nullptr &&
	       s->unregister_object != nullptr && s->lock_objects != nullptr && s->unlock_objects != nullptr;
}

// A GL RGBA8 texture (linear, clamped) with a framebuffer around it; false
// when the framebuffer is incomplete (its status in *out_status).
bool
make_gl_target(uint32_t w, uint32_t h, GLuint *tex, GLuint *fbo, GLenum *out_status)
{
	// Storage is allocated with no initial data, and the texture is unbound again before the
	// framebuffer is built.
	glGenTextures(1, tex);
	glBindTexture(GL_TEXTURE_2D, *tex);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);
	ogl.GenFramebuffers(1, fbo);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
	ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
	*out_status = ogl.CheckFramebufferStatus(GL_FRAMEBUFFER);
	// The framebuffer binding is returned to 0 either way. On failure tex and fbo stay allocated,
	// and the callers free them through delete_gl_target.
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	return *out_status == GL_FRAMEBUFFER_COMPLETE;
}

// Deletes the framebuffer before its attached texture and zeroes each id. A second call, or a call
// on targets never built, does nothing.
void
delete_gl_target(GLuint *tex, GLuint *fbo)
{
	if (*fbo != 0) {
		ogl.DeleteFramebuffers(1, fbo);
		*fbo = 0;
	}
	if (*tex != 0) {
		glDeleteTextures(1, tex);
		*tex = 0;
	}
}

// Leaves the readback path with no GL target, no upload texture or view and no CPU buffer. Every
// failure branch of gl_dcomp_make_readback_targets calls it, so no half-built set survives.
void
release_readback_targets(gl_dcomp_state *s)
{
	delete_gl_target(&s->readback_tex, &s->readback_fbo);
	com_release(s->upload_view);
	com_release(s->upload);
	std::free(s->cpu);
	s->cpu = nullptr;
}

void
release_transit(gl_dcomp_state *s)
{
	// The registration can be undone only while the function and the interop device exist. A
	// transit left half built by make_transit may also have no handle.
	if (s->transit_handle != nullptr && s->unregister_object != nullptr && s->interop_device != nullptr) {
		s->unregister_object(s->interop_device, s->transit_handle);
	}
	s->transit_handle = nullptr;
	// GL and D3D objects are dropped only after the unregister, so the interop registration never
	// refers to a deleted texture.
	delete_gl_target(&s->transit_tex, &s->transit_fbo);
	com_release(s->transit_view);
	com_release(s->transit);
}

// The interop transit at w x h, registered with the interop device.
bool
make_transit(gl_dcomp_state *s, uint32_t w, uint32_t h)
{
	// Uses the same RGBA8 format as the swap chain and the GL targets. It is bound as a shader
	// resource so the blit can sample it, and as a render target as well.
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	HRESULT hr = s->device->CreateTexture2D(&td, nullptr, &s->transit);
	// Each failure returns with whatever was created so far; the caller's teardown, or
	// follow_window's next release_transit, frees it.
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: transit CreateTexture2D failed: 0x%08x", (unsigned)hr);
		return false;
	}
	hr = s->device->CreateShaderResourceView(s->transit, nullptr, &s->transit_view);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: transit SRV failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// The GL name gets no storage of its own: registration makes it refer to the D3D texture.
	glGenTextures(1, &s->transit_tex);
	s->transit_handle =
	    s->register_object(s->interop_device, s->transit, s->transit_tex, GL_TEXTURE_2D, WGL_ACCESS_READ_WRITE_NV);
	if (s->transit_handle == nullptr) {
		U_LOG_W("Transparent GL: wglDXRegisterObjectNV(transit) failed: %lu", GetLastError());
		return false;
	}
	ogl.GenFramebuffers(1, &s->transit_fbo);
	// GL may touch a registered object only while it is locked. The framebuffer is attached and
	// checked under the lock, then unlocked, leaving the texture to D3D until begin_frame locks it
	// again.
	s->lock_objects(s->interop_device, 1, &s->transit_handle);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, s->transit_fbo);
	ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->transit_tex, 0);
	const GLenum status = ogl.CheckFramebufferStatus(GL_FRAMEBUFFER);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	s->unlock_objects(s->interop_device, 1, &s->transit_handle);
	if (status != GL_FRAMEBUFFER_COMPLETE) {
		U_LOG_W("Transparent GL: transit FBO incomplete: 0x%x", (unsigned)status);
		return false;
	}
	return true;
}

// Builds everything both paths share: the D3D11 device on the adapter resolved for the GL context,
// a composition swap chain, the DirectComposition tree binding it to the window, and the blit
// shaders and sampler. It frees nothing on failure; each caller runs gl_dcomp_teardown.
bool
setup_common(comp_gl_compositor *c, HWND window, uint32_t w, uint32_t h)
{
	gl_dcomp_state *s = state(c, true);
	if (s == nullptr) {
		return false;
	}
	gl_interop_adapter a = gl_resolve_interop_adapter(c, "transparency present bridge");
	gl_log_interop_placement(c, "transparency present bridge", &a);
	const bool device_ok = gl_dcomp_make_device(c, a.adapter);
	// The device keeps its own hold on the adapter, so the resolved reference is dropped whether
	// or not creation worked.
	com_release(a.adapter);
	if (!device_ok) {
		return false;
	}
	com_ref<IDXGIFactory2> factory;
	HRESULT hr = d3d_dxgi_factory(&__uuidof(IDXGIFactory2), reinterpret_cast<void **>(factory.put()));
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: no DXGI factory: 0x%08x", (unsigned)hr);
		return false;
	}
	// Two premultiplied-alpha buffers at the window size, so composition blends their alpha with
	// what lies beneath the window.
	const DXGI_SWAP_CHAIN_DESC1 sd =
	    d3d_swap_chain_desc1(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_PREMULTIPLIED, 0);
	hr = factory->CreateSwapChainForComposition(s->device, &sd, nullptr, &s->swap_chain);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: CreateSwapChainForComposition failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// DirectComposition is loaded at run time: a system without it only
	// loses the transparent present.
	s->dcomp_module = LoadLibraryA("dcomp.dll");
	dcomp_create_device2_fn create = s->dcomp_module != nullptr
	                                     ? reinterpret_cast<dcomp_create_device2_fn>(reinterpret_cast<void *>(
	                                           GetProcAddress(s->dcomp_module, "DCompositionCreateDevice2")))
	                                     : nullptr;
	// DirectComposition gets no rendering device here. Each later step runs only if every earlier
	// one succeeded, so the single check after the chain logs the first failure's result.
	hr = create != nullptr ? create(nullptr, __uuidof(IDCompositionDesktopDevice),
	                                reinterpret_cast<void **>(&s->dcomp_device))
	                       : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
	if (SUCCEEDED(hr)) {
		// TRUE places the visual tree as the topmost layer of the window.
		hr = s->dcomp_device->CreateTargetForHwnd(window, TRUE, &s->dcomp_target);
	}
	if (SUCCEEDED(hr)) {
		hr = s->dcomp_device->CreateVisual(&s->dcomp_visual);
	}
	if (SUCCEEDED(hr)) {
		hr = s->dcomp_visual->SetContent(s->swap_chain);
	}
	if (SUCCEEDED(hr)) {
		hr = s->dcomp_target->SetRoot(s->dcomp_visual);
	}
	if (SUCCEEDED(hr)) {
		hr = s->dcomp_device->Commit();
	}
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: DirectComposition bind failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// The one source is compiled twice, the second time with its entry point and target switched
	// to the pixel shader.
	d3d_hlsl_source src = {kBlitHlsl, 0, "dcomp_blit", nullptr, "vs_main", "vs_5_0"};
	com_ref<ID3DBlob> vs_code, ps_code;
	hr = d3d_hlsl_compile(&src, "Transparent GL: blit VS", D3D_HLSL_LOG_ON_FAILURE, vs_code.put());
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: blit VS compile failed: 0x%08x %s", (unsigned)hr, "(message above)");
		return false;
	}
	src.entry = "ps_main";
	src.target = "ps_5_0";
	hr = d3d_hlsl_compile(&src, "Transparent GL: blit PS", D3D_HLSL_LOG_ON_FAILURE, ps_code.put());
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: blit PS compile failed: 0x%08x %s", (unsigned)hr, "(message above)");
		return false;
	}
	hr = s->device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr, &s->vs);
	if (SUCCEEDED(hr)) {
		hr = s->device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr, &s->ps);
	}
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: blit shader create failed: 0x%08x", (unsigned)hr);
		return false;
	}
	D3D11_SAMPLER_DESC smp = {};
	smp.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	smp.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
	smp.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
	smp.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	smp.MaxLOD = FLT_MAX;
	hr = s->device->CreateSamplerState(&smp, &s->sampler);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: blit sampler failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// Recorded only after the whole setup succeeded.
	s->width = w;
	s->height = h;
	return true;
}

// Sets up the no-interop path. A zero size is refused before anything is built, and any failure
// tears down the shared part too, so a failed attempt leaves no objects behind.
bool
setup_readback(comp_gl_compositor *c, HWND window, uint32_t w, uint32_t h)
{
	if (w == 0 || h == 0 || !setup_common(c, window, w, h) || !gl_dcomp_make_readback_targets(c, w, h)) {
		gl_dcomp_teardown(c);
		return false;
	}
	// c->dcomp is non-null here because setup_common created it, and the flag is set only once
	// both the common objects and the readback targets exist.
	c->dcomp->readback_active = true;
	U_LOG_W("Transparent GL: NO-INTEROP readback present path active (%ux%u) \xe2\x80\x94 glReadPixels \xe2\x86\x92 "
	        "D3D11 dynamic upload \xe2\x86\x92 DComp blit (slow fallback for hardware without WGL_NV_DX_interop2)",
	        w, h);
	return true;
}

// Draws view into back buffer 0 of the swap chain and presents it.
void
blit_and_present(gl_dcomp_state *s, ID3D11ShaderResourceView *view)
{
	// Buffer 0 is the back buffer the next Present shows, so it and a render target view on it are
	// fetched fresh each frame.
	com_ref<ID3D11Texture2D> back;
	HRESULT hr = s->swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(back.put()));
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: GetBuffer failed: 0x%08x", (unsigned)hr);
		return;
	}
	com_ref<ID3D11RenderTargetView> rtv;
	hr = s->device->CreateRenderTargetView(back.get(), nullptr, rtv.put());
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: back-buffer RTV failed: 0x%08x", (unsigned)hr);
		return;
	}
	// The draw needs no input layout or vertex buffer because the vertex shader builds its
	// positions from the vertex id.
	ID3D11RenderTargetView *targets[] = {rtv.get()};
	s->context->OMSetRenderTargets(1, targets, nullptr);
	const D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)s->width, (float)s->height, 0.0f, 1.0f};
	s->context->RSSetViewports(1, &vp);
	s->context->IASetInputLayout(nullptr);
	s->context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	s->context->VSSetShader(s->vs, nullptr, 0);
	s->context->PSSetShader(s->ps, nullptr, 0);
	s->context->PSSetShaderResources(0, 1, &view);
	s->context->PSSetSamplers(0, 1, &s->sampler);
	s->context->Draw(3, 0);
	// The source view is unbound from the pixel stage and the target from output, so neither stays
	// bound when the next frame writes the texture or resizes the swap chain.
	ID3D11ShaderResourceView *no_view = nullptr;
	s->context->PSSetShaderResources(0, 1, &no_view);
	s->context->OMSetRenderTargets(0, nullptr, nullptr);
	// Flush submits the queued blit. The back-buffer references are dropped before Present so none
	// outlive the frame.
	s->context->Flush();
	rtv.reset();
	back.reset();
	// Sync interval 1 waits for one vertical blank. A failed Present is only logged, and the
	// composition commit still runs.
	hr = s->swap_chain->Present(1, 0);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: swapchain Present failed: 0x%08x", (unsigned)hr);
	}
	s->dcomp_device->Commit();
}

// The swap chain and the path's targets follow a resized window.
bool
follow_window(comp_gl_compositor *c, uint32_t w, uint32_t h)
{
	// Precondition: a state with an active path. That path's targets go first, then the swap chain
	// is resized; 0 and DXGI_FORMAT_UNKNOWN keep its buffer count and format.
	gl_dcomp_state *s = c->dcomp;
	if (s->interop_active) {
		release_transit(s);
	} else {
		release_readback_targets(s);
	}
	HRESULT hr = s->swap_chain->ResizeBuffers(0, w, h, DXGI_FORMAT_UNKNOWN, 0);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: swap chain resize to %ux%u failed: 0x%08x \xe2\x80\x94 staying opaque", w, h,
		        (unsigned)hr);
		// Returning false leaves the targets released, and begin_frame then tears the whole path
		// down.
		return false;
	}
	s->width = w;
	s->height = h;
	// Rebuilds only the active path's targets at the new size. A failure here also ends in
	// teardown by begin_frame.
	return s->interop_active ? make_transit(s, w, h) : gl_dcomp_make_readback_targets(c, w, h);
}

// Normalised name comparison: does the adapter's description occur in the
// renderer string?
bool
description_in_renderer(const wchar_t *description, const char *renderer)
{
	// At most 127 characters are copied as ASCII. Any character above 127 makes the comparison
	// fail outright.
	char ascii[128] = {0};
	size_t n = 0;
	for (; description[n] != 0 && n < sizeof(ascii) - 1; n++) {
		if (description[n] > 127) {
			return false;
		}
		ascii[n] = (char)description[n];
	}
	char a[128], r[512];
	gl_normalise_adapter_name(ascii, a, sizeof(a));
	gl_normalise_adapter_name(renderer, r, sizeof(r));
	// An empty normalised description would be found in every renderer string, so it counts as no
	// match.
	return a[0] != 0 && std::strstr(r, a) != nullptr;
}

// Takes over the caller's reference: out->adapter is not AddRef'd here, so the caller must pass a
// reference it gives up. The description is cut to 127 characters and always terminated.
void
fill_from_adapter(gl_interop_adapter *out, IDXGIAdapter1 *adapter)
{
	DXGI_ADAPTER_DESC1 d = {};
	adapter->GetDesc1(&d);
	out->adapter = adapter;
	out->luid_low = d.AdapterLuid.LowPart;
	out->luid_high = d.AdapterLuid.HighPart;
	std::wcsncpy(out->description, d.Description, 127);
	out->description[127] = 0;
}

} // namespace

extern "C" {

// Lower-cases the name, drops parentheses and an R or r directly after an opening one, and keeps
// everything else. Example: "GPU(R) Pro (TM)" gives "gpu pro tm", because "(R)" vanishes whole
// while "(TM)" loses only its parentheses. Output stops at out_size - 1 characters and is
// terminated unless out_size is 0. A null input gives an empty string.
void
gl_normalise_adapter_name(const char *in, char *out, size_t out_size)
{
	size_t o = 0;
	bool after_paren = false;
	for (size_t i = 0; in != nullptr && in[i] != 0 && o + 1 < out_size; i++) {
		const char ch = in[i];
		if (ch == '(') {
			after_paren = true;
			continue;
		}
		if (ch == ')') {
			after_paren = false;
			continue;
		}
		if (after_paren && (ch == 'R' || ch == 'r')) {
			after_paren = false;
			continue;
		}
		after_paren = false;
		out[o++] = (char)std::tolower((unsigned char)ch);
	}
	if (out_size > 0) {
		out[o] = 0;
	}
}

// Maps vendor names found in a GL_VENDOR string to the PCI vendor ids DXGI reports in VendorId.
// The checks run in order and the first hit wins. No hit, or a null string, gives 0, which skips
// the vendor search in gl_resolve_interop_adapter.
uint32_t
gl_vendor_pci_id(const char *v)
{
	if (v == nullptr) {
		return 0;
	}
	if (std::strstr(v, "NVIDIA") != nullptr || std::strstr(v, "nvidia") != nullptr) {
		return 0x10DE;
	}
	if (std::strstr(v, "Intel") != nullptr || std::strstr(v, "INTEL") != nullptr) {
		return 0x8086;
	}
	if (std::strstr(v, "AMD") != nullptr || std::strstr(v, "ATI") != nullptr ||
	    std::strstr(v, "Advanced Micro") != nullptr) {
		return 0x1002;
	}
	return 0;
}

// Picks the DXGI adapter the GL context most likely runs on, trying the steps in falling order of
// certainty. First the exact context LUID when known; then, within the GL vendor, a single
// renderer-name match or the vendor's only hardware adapter; then the runtime's render-adapter
// choice for the window. The result holds one reference on adapter that the caller must release.
// adapter stays null, with method "unresolved", if every step fails.
struct gl_interop_adapter
gl_resolve_interop_adapter(struct comp_gl_compositor *c, const char *purpose)
{
	gl_interop_adapter out = {};
	out.method = "unresolved";
	try {
		com_ref<IDXGIFactory1> factory;
		if (FAILED(d3d_dxgi_factory(&__uuidof(IDXGIFactory1), reinterpret_cast<void **>(factory.put())))) {
			U_LOG_W("ADR-037 \xc2\xa7"
			        "5 GL interop device (%s): no DXGI factory \xe2\x80\x94 falling back to the DXGI default adapter "
			        "(#1159)",
			        purpose);
			return out;
		}
		// context_luid_known is set by gl_log_placement_advisory_once, so this exact step works
		// only after that ran on a driver reporting the LUID.
		if (c->context_luid_known) {
			IDXGIAdapter1 *a = nullptr;
			for (UINT i = 0; factory->EnumAdapters1(i, &a) != DXGI_ERROR_NOT_FOUND; i++) {
				DXGI_ADAPTER_DESC1 d = {};
				a->GetDesc1(&d);
				if (d.AdapterLuid.LowPart == c->context_luid_low && d.AdapterLuid.HighPart == c->context_luid_high) {
					// The enumerated reference moves into out, so this adapter is not released.
					fill_from_adapter(&out, a);
					out.method = "GL context LUID (GL_EXT_memory_object_win32)";
					out.exact = true;
					return out;
				}
				// Non-matching adapters are released at once; only the matched one leaves the loop
				// held.
				a->Release();
			}
		}
		const uint32_t vendor = gl_vendor_pci_id(gl_string(GL_VENDOR));
		if (vendor != 0) {
			const char *renderer = gl_string(GL_RENDERER);
			IDXGIAdapter1 *first_vendor = nullptr, *first_match = nullptr;
			uint32_t vendor_count = 0, matches = 0;
			IDXGIAdapter1 *a = nullptr;
			for (UINT i = 0; factory->EnumAdapters1(i, &a) != DXGI_ERROR_NOT_FOUND; i++) {
				DXGI_ADAPTER_DESC1 d = {};
				a->GetDesc1(&d);
				// Software adapters and other vendors are released and skipped. Each kept adapter
				// loses its loop reference at the end of the iteration, while first_vendor and
				// first_match take references of their own.
				if ((d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || d.VendorId != vendor) {
					a->Release();
					continue;
				}
				vendor_count++;
				if (first_vendor == nullptr) {
					first_vendor = a;
					a->AddRef();
				}
				if (description_in_renderer(d.Description, renderer)) {
					matches++;
					if (first_match == nullptr) {
						first_match = a;
						a->AddRef();
					}
				}
				a->Release();
			}
			IDXGIAdapter1 *chosen = nullptr;
			// A renderer match counts only when it is unique; otherwise the vendor's sole adapter
			// is used. Example: two adapters of the vendor, both found in the renderer string,
			// give matches 2 and vendor_count 2, so this step picks nothing.
			if (matches == 1) {
				chosen = first_match;
				out.method = "GL_RENDERER description match (heuristic)";
			} else if (vendor_count == 1) {
				chosen = first_vendor;
				out.method = "GL_VENDOR PCI vendor-id match (heuristic)";
			}
			if (chosen != nullptr) {
				// The extra reference becomes out's, because first_vendor and first_match are
				// released just below.
				chosen->AddRef();
				fill_from_adapter(&out, chosen);
			}
			com_release(first_vendor);
			com_release(first_match);
			if (out.adapter != nullptr) {
				return out;
			}
		}
		// Last resort: the runtime's adapter choice for the window's position and panel size. Its
		// reference passes into out.
		render_adapter_choice r =
		    getRenderAdapter(c->window_x, c->window_y, c->panel_width, c->panel_height, 0xB000, U_LOGGING_INFO);
		if (r.adapter != nullptr) {
			fill_from_adapter(&out, r.adapter);
			out.method = r.forced ? "ADR-037 \xc2\xa7"
			                        "2 fallback, env-forced (GL adapter unknown)"
			                      : "ADR-037 \xc2\xa7"
			                        "2 fallback (GL adapter unknown)";
		}
	} catch (...) {
		// An exception leaves out as filled so far, at worst unresolved.
		U_LOG_E("GL interop adapter search: unexpected exception");
	}
	return out;
}

// Logs where an interop device lands and how that adapter was found. When the context LUID is
// known but the adapter came from a heuristic or fallback, it also warns of a cross-adapter
// placement.
void
gl_log_interop_placement(struct comp_gl_compositor *c, const char *purpose, const struct gl_interop_adapter *a)
{
	if (a->adapter == nullptr) {
		U_LOG_W("ADR-037 \xc2\xa7"
		        "5 GL interop device (%s): adapter UNRESOLVED \xe2\x80\x94 created on the DXGI default (#1159)",
		        purpose);
		return;
	}
	U_LOG_W("ADR-037 \xc2\xa7"
	        "5 GL interop device (%s): '%ls' LUID=%08lx:%08lx (%s) (#1159)",
	        purpose, a->description, (unsigned long)a->luid_high, (unsigned long)a->luid_low, a->method);
	if (c->context_luid_known && !a->exact) {
		U_LOG_W("ADR-037 \xc2\xa7"
		        "5: GL interop device (%s) is on LUID=%08lx:%08lx but the GL context runs on LUID=%08lx:%08lx "
		        "\xe2\x80\x94 CROSS-ADAPTER interop; every share/copy crosses the bus, every frame (#1159)",
		        purpose, (unsigned long)a->luid_high, (unsigned long)a->luid_low,
		        (unsigned long)c->context_luid_high, (unsigned long)c->context_luid_low);
	}
}

// Records the window position for later adapter resolution, reads the GL context's LUID when the
// driver offers GL_EXT_memory_object_win32, and logs how the context's adapter compares with the
// runtime's own choice. It must run with the GL context current, and before
// gl_resolve_interop_adapter, for the exact LUID step to work.
void
gl_log_placement_advisory_once(struct comp_gl_compositor *c, int32_t x, int32_t y)
{
	c->window_x = x;
	c->window_y = y;
	if (ogl_has_extension("GL_EXT_memory_object_win32") && ogl.GetUnsignedBytevEXT != nullptr) {
		// Drains up to 16 stale GL errors so the check after the query reflects only the query
		// itself.
		for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; i++) {
		}
		uint8_t luid[8] = {0};
		ogl.GetUnsignedBytevEXT(GL_DEVICE_LUID_EXT, luid);
		if (glGetError() == GL_NO_ERROR) {
			// The eight LUID bytes split into the low four and the high four, copied in host byte
			// order to line up with the LowPart and HighPart fields compared against DXGI.
			std::memcpy(&c->context_luid_low, luid, 4);
			std::memcpy(&c->context_luid_high, luid + 4, 4);
			c->context_luid_known = true;
		}
	}
	const char *renderer = glGetString(GL_RENDERER) != nullptr ? gl_string(GL_RENDERER) : "unknown renderer";
	render_adapter_choice r = getRenderAdapter(x, y, c->panel_width, c->panel_height, 0xB000, U_LOGGING_INFO);
	DXGI_ADAPTER_DESC1 d = {};
	if (r.adapter != nullptr) {
		r.adapter->GetDesc1(&d);
	}
	const wchar_t *policy_name = r.adapter != nullptr ? d.Description : L"<unavailable>";
	const char *reason = r.reason != nullptr ? r.reason : "unresolved";
	if (c->context_luid_known) {
		const bool same = r.adapter != nullptr && r.luid.LowPart == c->context_luid_low &&
		                  r.luid.HighPart == c->context_luid_high;
		// MATCH or DIVERGES is given only when the runtime's choice exists; without it the
		// comparison cannot be made.
		const char *verdict = r.adapter == nullptr ? "unverified" : same ? "MATCH" : "DIVERGES";
		U_LOG_W("ADR-037 \xc2\xa7"
		        "5 GL placement is OS-ADVISORY: OpenGL exposes no adapter-selection API, so the driver (+ the "
		        "per-exe UserGpuPreferences pin) decides. GL context is on LUID=%08lx:%08lx (%s); ADR-037 \xc2\xa7"
		        "2 would pick '%ls' LUID=%08lx:%08lx (%s) \xe2\x80\x94 %s. The runtime follows the GL context with its "
		        "interop devices; it cannot move the context. (#1159)",
		        (unsigned long)c->context_luid_high, (unsigned long)c->context_luid_low, renderer, policy_name,
		        (unsigned long)(r.adapter != nullptr ? r.luid.HighPart : 0),
		        (unsigned long)(r.adapter != nullptr ? r.luid.LowPart : 0), reason, verdict);
	} else {
		U_LOG_W("ADR-037 \xc2\xa7"
		        "5 GL placement is OS-ADVISORY: OpenGL exposes no adapter-selection API, so the driver (+ the "
		        "per-exe UserGpuPreferences pin) decides. This driver does not report GL_DEVICE_LUID_EXT (no "
		        "GL_EXT_memory_object_win32), so the GL context's adapter is NOT reliably knowable here \xe2\x80\x94 "
		        "interop devices fall back to the GL_VENDOR/GL_RENDERER match, then to ADR-037 \xc2\xa7"
		        "2 ('%ls', %s). Renderer: %s. (#1159)",
		        policy_name, reason, renderer);
	}
	// getRenderAdapter's reference is released here because nothing keeps the adapter.
	if (r.adapter != nullptr) {
		r.adapter->Release();
	}
}

// Replaces any previous device and context in the state with a new pair on adapter, or on the
// default hardware adapter when adapter is null. Returns false when no state could be allocated or
// creation failed.
bool
gl_dcomp_make_device(struct comp_gl_compositor *c, struct IDXGIAdapter1 *adapter)
{
	gl_dcomp_state *s = state(c, true);
	if (s == nullptr) {
		return false;
	}
	com_release(s->context);
	com_release(s->device);
	const HRESULT hr = make_d3d11_device(adapter, &s->device, &s->context);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: D3D11CreateDevice failed: 0x%08x \xe2\x80\x94 staying opaque", (unsigned)hr);
		return false;
	}
	return true;
}

// Drops any old readback targets, then builds the readback path's four pieces at w x h, releasing
// all of them on the first failure. It needs a device from gl_dcomp_make_device and refuses zero
// sizes.
bool
gl_dcomp_make_readback_targets(struct comp_gl_compositor *c, uint32_t w, uint32_t h)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr || s->device == nullptr || w == 0 || h == 0) {
		return false;
	}
	release_readback_targets(s);
	D3D11_TEXTURE2D_DESC td =
	    d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE);
	// Dynamic usage with CPU write access is what Map with WRITE_DISCARD in
	// gl_dcomp_readback_upload requires.
	td.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	HRESULT hr = s->device->CreateTexture2D(&td, nullptr, &s->upload);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: readback CreateTexture2D failed: 0x%08x", (unsigned)hr);
		release_readback_targets(s);
		return false;
	}
	hr = s->device->CreateShaderResourceView(s->upload, nullptr, &s->upload_view);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: readback SRV failed: 0x%08x", (unsigned)hr);
		release_readback_targets(s);
		return false;
	}
	// Tightly packed RGBA8 rows: 1920x1080 needs 1920 * 1080 * 4 = 8,294,400 bytes. The size_t
	// cast makes the product be computed in size_t.
	s->cpu = static_cast<uint8_t *>(std::malloc((size_t)w * h * 4));
	if (s->cpu == nullptr) {
		U_LOG_W("Transparent GL: readback CPU buffer alloc failed (%ux%u)", w, h);
		release_readback_targets(s);
		return false;
	}
	GLenum status = 0;
	if (!make_gl_target(w, h, &s->readback_tex, &s->readback_fbo, &status)) {
		U_LOG_W("Transparent GL: readback FBO incomplete: 0x%x", (unsigned)status);
		release_readback_targets(s);
		return false;
	}
	// Also set here, so a direct call leaves the state's size matching the new targets.
	s->width = w;
	s->height = h;
	return true;
}

// Chooses the present path. The no-interop readback runs when the force-readback switch is set or
// the interop entry points are missing; otherwise the interop transit is used. Once the entry
// points exist, a later failure does not fall back to readback: everything is torn down and the
// compositor stays opaque.
bool
gl_setup_dcomp_present(struct comp_gl_compositor *c, HWND window, uint32_t w, uint32_t h)
{
	if (w == 0 || h == 0) {
		return false;
	}
	try {
		// Off when unset, empty or "0".
		if (u_switch_get("HALVORN_GL_FORCE_READBACK", U_SWITCH_OFF_IF_EMPTY_OR_0, false)) {
			U_LOG_W("Transparent GL: HALVORN_GL_FORCE_READBACK set \xe2\x80\x94 using no-interop readback path");
			return setup_readback(c, window, w, h);
		}
		gl_dcomp_state *s = state(c, true);
		if (s == nullptr) {
			return false;
		}
		if (!lookup_interop(s)) {
			U_LOG_W("Transparent GL: WGL_NV_DX_interop2 unavailable on this GPU/driver \xe2\x80\x94 using no-interop "
			        "readback present path");
			return setup_readback(c, window, w, h);
		}
		if (!setup_common(c, window, w, h)) {
			gl_dcomp_teardown(c);
			return false;
		}
		// The interop device is opened on the D3D11 device that setup_common created, so that
		// device must exist first.
		s->interop_device = s->open_device(s->device);
		if (s->interop_device == nullptr) {
			U_LOG_W("Transparent GL: wglDXOpenDeviceNV failed: %lu \xe2\x80\x94 staying opaque", GetLastError());
			gl_dcomp_teardown(c);
			return false;
		}
		if (!make_transit(s, w, h)) {
			gl_dcomp_teardown(c);
			return false;
		}
		// Set last, so begin_frame never sees the interop path before its transit is registered.
		s->interop_active = true;
		U_LOG_W("Transparent GL: DComp present path active (%ux%u, FLIP_DISCARD + PREMULTIPLIED + off-screen interop "
		        "transit + D3D11 blit)",
		        w, h);
		return true;
	} catch (...) {
		U_LOG_E("Transparent GL: unexpected exception \xe2\x80\x94 staying opaque");
		gl_dcomp_teardown(c);
		return false;
	}
}

// Starts a frame on the active path: follows a changed client size, locks the transit for GL on
// the interop path, and binds the target framebuffer, passing its id and size to the caller.
// Returns false with no path active, or when following a resize failed, after which the path is
// gone. Each true return must be followed by gl_dcomp_end_frame, which releases the lock.
bool
gl_dcomp_begin_frame(struct comp_gl_compositor *c, uint32_t client_w, uint32_t client_h, uint32_t *out_fbo,
                     uint32_t *out_w, uint32_t *out_h)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr || (!s->interop_active && !s->readback_active)) {
		return false;
	}
	// A zero width or height, as when minimised, keeps the current size instead of resizing to
	// nothing.
	if (client_w != 0 && client_h != 0 && (client_w != s->width || client_h != s->height) &&
	    !follow_window(c, client_w, client_h)) {
		gl_dcomp_teardown(c);
		return false;
	}
	if (s->interop_active) {
		s->lock_objects(s->interop_device, 1, &s->transit_handle);
		*out_fbo = s->transit_fbo;
	} else {
		*out_fbo = s->readback_fbo;
	}
	*out_w = s->width;
	*out_h = s->height;
	// Bound for both drawing and reading, so the caller's GL rendering goes straight into the
	// path's target.
	ogl.BindFramebuffer(GL_FRAMEBUFFER, *out_fbo);
	return true;
}

// Copies the readback framebuffer's full image into the dynamic upload texture through the CPU
// buffer. It needs the targets from gl_dcomp_make_readback_targets and returns false when they are
// missing or Map fails.
bool
gl_dcomp_readback_upload(struct comp_gl_compositor *c)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr || s->cpu == nullptr || s->upload == nullptr) {
		return false;
	}
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, s->readback_fbo);
	glReadBuffer(GL_COLOR_ATTACHMENT0);
	// Pack alignment 1 makes glReadPixels write rows of exactly width*4 bytes, matching the buffer
	// size and the row stride used below.
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glReadPixels(0, 0, (GLsizei)s->width, (GLsizei)s->height, GL_RGBA, GL_UNSIGNED_BYTE, s->cpu);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
	D3D11_MAPPED_SUBRESOURCE m = {};
	const HRESULT hr = s->context->Map(s->upload, 0, D3D11_MAP_WRITE_DISCARD, 0, &m);
	if (FAILED(hr)) {
		U_LOG_W("Transparent GL: readback Map failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// Copied row by row because the mapped RowPitch may exceed width*4: a 1000-pixel-wide image
	// has 4000-byte source rows whatever the mapped pitch is. Rows keep glReadPixels order, bottom
	// first, which the blit shader's uv expects.
	const size_t row = (size_t)s->width * 4;
	for (uint32_t y = 0; y < s->height; y++) {
		std::memcpy(static_cast<uint8_t *>(m.pData) + (size_t)y * m.RowPitch, s->cpu + (size_t)y * row, row);
	}
	s->context->Unmap(s->upload, 0);
	return true;
}

// The readback framebuffer id, or 0 when no state exists or the readback targets are not built.
uint32_t
gl_dcomp_readback_fbo(struct comp_gl_compositor *c)
{
	return c->dcomp != nullptr ? c->dcomp->readback_fbo : 0;
}

// The upload texture while readback targets exist, else the transit, which is null when neither
// path is built.
struct ID3D11Texture2D *
gl_dcomp_source_texture(struct comp_gl_compositor *c)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr) {
		return nullptr;
	}
	return s->upload != nullptr ? s->upload : s->transit;
}

// Finishes a frame begun by gl_dcomp_begin_frame and presents it. Exceptions are caught and
// logged, so presenting never throws to the caller.
void
gl_dcomp_end_frame(struct comp_gl_compositor *c)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr) {
		return;
	}
	try {
		// Submits the GL rendering before the texture is handed to D3D or read back.
		glFlush();
		if (s->interop_active) {
			// Unlocking returns the transit to D3D; the blit may sample it only after this.
			s->unlock_objects(s->interop_device, 1, &s->transit_handle);
			blit_and_present(s, s->transit_view);
			ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
			return;
		}
		// A failed upload skips presenting this frame, but the path stays active for the next one.
		if (s->readback_active && gl_dcomp_readback_upload(c)) {
			blit_and_present(s, s->upload_view);
			if (!s->readback_logged) {
				s->readback_logged = true;
				U_LOG_W("Transparent GL: readback present active \xe2\x80\x94 full %ux%u glReadPixels + CPU upload "
				        "per frame (no-interop fallback cost)",
				        s->width, s->height);
			}
		}
	} catch (...) {
		U_LOG_E("Transparent GL: unexpected exception in present");
	}
}

// Releases the objects of both paths in dependency order: the transit is unregistered before the
// interop device closes, D3D objects go before the device and context, and dcomp.dll is unloaded
// after its objects. The state struct, its looked-up entry points and interop_looked_up survive.
// Both path flags are cleared, so later frames return to opaque.
void
gl_dcomp_teardown(struct comp_gl_compositor *c)
{
	gl_dcomp_state *s = c->dcomp;
	if (s == nullptr) {
		return;
	}
	release_transit(s);
	if (s->interop_device != nullptr && s->close_device != nullptr) {
		s->close_device(s->interop_device);
	}
	s->interop_device = nullptr;
	release_readback_targets(s);
	com_release(s->sampler);
	com_release(s->ps);
	com_release(s->vs);
	com_release(s->dcomp_visual);
	com_release(s->dcomp_target);
	com_release(s->dcomp_device);
	com_release(s->swap_chain);
	com_release(s->context);
	com_release(s->device);
	if (s->dcomp_module != nullptr) {
		FreeLibrary(s->dcomp_module);
		s->dcomp_module = nullptr;
	}
	s->interop_active = false;
	s->readback_active = false;
	s->width = 0;
	s->height = 0;
}

// Final cleanup. c->dcomp is null afterwards, so a later state(c, true) starts from scratch,
// including a fresh interop lookup.
void
gl_dcomp_free(struct comp_gl_compositor *c)
{
	gl_dcomp_teardown(c);
	delete c->dcomp;
	c->dcomp = nullptr;
}

/*
 *
 * Shared-texture output.
 *
 */

bool
gl_adopt_shared_texture(struct comp_gl_compositor *c, struct ID3D11Device *device, struct ID3D11Texture2D *texture)
{
	// Any previous output is dropped first, so calling with a null device or texture just clears
	// it.
	gl_shared_texture_release(c);
	if (device == nullptr || texture == nullptr) {
		return false;
	}
	gl_shared_output *o = new (std::nothrow) gl_shared_output();
	if (o == nullptr) {
		return false;
	}
	// The output is attached to c before the GL target is made, so gl_shared_texture_release on
	// failure frees its references too.
	c->shared_out = o;
	o->device = device;
	// The output holds its own references while the caller keeps its own. GetImmediateContext also
	// adds a reference, which release drops.
	device->AddRef();
	device->GetImmediateContext(&o->context);
	o->texture = texture;
	texture->AddRef();
	D3D11_TEXTURE2D_DESC td = {};
	texture->GetDesc(&td);
	// The GL target takes the shared texture's full size, and readback later clamps to it.
	o->width = td.Width;
	o->height = td.Height;
	GLenum status = 0;
	if (!make_gl_target(o->width, o->height, &o->tex, &o->fbo, &status)) {
		U_LOG_E("GL shared texture: readback target incomplete: 0x%x", (unsigned)status);
		gl_shared_texture_release(c);
		return false;
	}
	c->shared_output = true;
	U_LOG_W("GL shared-texture present: %ux%u (glReadPixels readback bridge)", o->width, o->height);
	return true;
}

namespace {

// The shared texture opened on adapter (null: the default one).
bool
open_on_adapter(comp_gl_compositor *c, IDXGIAdapter1 *adapter, HANDLE handle)
{
	// A new device is made per attempt. On success gl_adopt_shared_texture takes its own
	// references and these locals release theirs on return; on failure everything created here
	// goes away.
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	if (FAILED(make_d3d11_device(adapter, device.put(), context.put()))) {
		return false;
	}
	com_ref<ID3D11Texture2D> texture;
	if (FAILED(device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
	                                      reinterpret_cast<void **>(texture.put())))) {
		return false;
	}
	return gl_adopt_shared_texture(c, device.get(), texture.get());
}

} // namespace

// Opens the app's shared texture handle on the first adapter that accepts it. It tries the adapter
// resolved for the GL context, then every enumerated hardware adapter except one that already
// failed, then the DXGI default adapter. A success away from the resolved adapter is logged as a
// cross-adapter handoff. Returns false if every attempt failed or an exception was caught.
bool
gl_create_shared_texture_device(struct comp_gl_compositor *c, HANDLE handle)
{
	try {
		gl_interop_adapter a = gl_resolve_interop_adapter(c, "shared-texture upload");
		gl_log_interop_placement(c, "shared-texture upload", &a);
		bool have_failed = false;
		uint32_t failed_low = 0;
		int32_t failed_high = 0;
		if (a.adapter != nullptr) {
			const bool ok = open_on_adapter(c, a.adapter, handle);
			if (!ok) {
				U_LOG_W("GL shared texture: could not be opened on the resolved adapter '%ls' LUID=%08lx:%08lx "
				        "\xe2\x80\x94 the app created it on a DIFFERENT adapter; searching (#1159)",
				        a.description, (unsigned long)a.luid_high, (unsigned long)a.luid_low);
				// The failed adapter's LUID is kept so the enumeration below does not retry it.
				have_failed = true;
				failed_low = a.luid_low;
				failed_high = a.luid_high;
			}
			// The resolved reference is released on both outcomes, before returning or moving on.
			com_release(a.adapter);
			if (ok) {
				return true;
			}
		}
		com_ref<IDXGIFactory1> factory;
		if (SUCCEEDED(d3d_dxgi_factory(&__uuidof(IDXGIFactory1), reinterpret_cast<void **>(factory.put())))) {
			IDXGIAdapter1 *ad = nullptr;
			for (UINT i = 0; factory->EnumAdapters1(i, &ad) != DXGI_ERROR_NOT_FOUND; i++) {
				// held takes over the enumerated reference and releases it on every exit from the
				// iteration, including continue and return.
				com_ref<IDXGIAdapter1> held(ad);
				DXGI_ADAPTER_DESC1 d = {};
				ad->GetDesc1(&d);
				if ((d.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 ||
				    (have_failed && d.AdapterLuid.LowPart == failed_low && d.AdapterLuid.HighPart == failed_high)) {
					continue;
				}
				if (open_on_adapter(c, ad, handle)) {
					U_LOG_W("ADR-037 \xc2\xa7"
					        "5: GL shared-texture device landed on '%ls' LUID=%08lx:%08lx, which is NOT the GL "
					        "context's adapter \xe2\x80\x94 CROSS-ADAPTER handoff; the app created its present "
					        "surface on another GPU (#1159)",
					        d.Description, (unsigned long)d.AdapterLuid.HighPart,
					        (unsigned long)d.AdapterLuid.LowPart);
					return true;
				}
			}
		}
		if (open_on_adapter(c, nullptr, handle)) {
			U_LOG_W("GL shared texture: opened on the DXGI default adapter after the resolved and enumerated "
			        "adapters all failed (#1159)");
			return true;
		}
	} catch (...) {
		U_LOG_E("GL shared texture: unexpected exception");
	}
	return false;
}

// Hands out the shared output's framebuffer and size. With no output it returns 0 and leaves out_w
// and out_h untouched.
uint32_t
gl_shared_texture_fbo(struct comp_gl_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	gl_shared_output *o = c->shared_out;
	if (o == nullptr) {
		return 0;
	}
	*out_w = o->width;
	*out_h = o->height;
	return o->fbo;
}

// Copies the w x h region at the origin of the framebuffer currently bound for reading into the
// shared D3D texture through a CPU buffer, then flushes the context so the copy is submitted.
// Sizes are clamped to the texture: w 2000 on a 1920-wide texture copies 1920 columns. Nothing
// happens without an output or with a zero size.
void
gl_shared_texture_readback(struct comp_gl_compositor *c, uint32_t w, uint32_t h)
{
	gl_shared_output *o = c->shared_out;
	if (o == nullptr || o->texture == nullptr || o->context == nullptr || w == 0 || h == 0) {
		return;
	}
	w = w < o->width ? w : o->width;
	h = h < o->height ? h : o->height;
	const size_t need = (size_t)w * h * 4;
	// The buffer only grows. If the allocation fails, capacity drops to 0 and the frame is
	// skipped, so the next call tries again.
	if (o->capacity < need) {
		std::free(o->cpu);
		o->cpu = static_cast<uint8_t *>(std::malloc(need));
		o->capacity = o->cpu != nullptr ? need : 0;
		if (o->cpu == nullptr) {
			return;
		}
	}
	glReadBuffer(GL_COLOR_ATTACHMENT0);
	// Tight rows of w*4 bytes, the source pitch that UpdateSubresource is given below.
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_UNSIGNED_BYTE, o->cpu);
	const D3D11_BOX box = {0, 0, 0, w, h, 1};
	// Rows land in the order glReadPixels returns them, bottom row first, with no flip.
	o->context->UpdateSubresource(o->texture, 0, &box, o->cpu, w * 4, 0);
	o->context->Flush();
}

// Frees the shared output's GL objects, buffer and references, and clears shared_output. With no
// output it does nothing.
void
gl_shared_texture_release(struct comp_gl_compositor *c)
{
	gl_shared_output *o = c->shared_out;
	if (o == nullptr) {
		return;
	}
	delete_gl_target(&o->tex, &o->fbo);
	std::free(o->cpu);
	com_release(o->texture);
	com_release(o->context);
	com_release(o->device);
	delete o;
	c->shared_out = nullptr;
	c->shared_output = false;
}

} // extern "C"
