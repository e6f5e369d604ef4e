// The bundle first: it sets up the Win32 parts of the Vulkan headers.
#include "vk_helpers.h"

#include "kelvra_bg_capture.h"
#include "kelvra_bg_capture_vk.h"
#include "kelvra_bg_handover.hpp"
#include "kelvra_bg_preview.h"
#include "kelvra_pq_policy.h"
#include "kelvra_wgc.h"

#include "u_logging.h"
#include "d3d_dxgi_factory.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11_4.h>
#include <d3d12.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

/*
 *
 * Which source.
 *
 */

namespace {

// Set only through kelvra_bg_source_set_factory_for_tests; while it is non-null,
// kelvra_bg_source_create hands every creation to it instead of the screen capture. It is atomic
// because the store and the load happen in different calls with no lock between them.
std::atomic<kelvra_bg_source_factory> g_test_factory{nullptr};

// Packs a LUID into one integer so that adapters can be compared with ==. Casting HighPart to
// uint32_t first stops a negative HighPart from sign-extending. For example, HighPart 1 and
// LowPart 0x2A give 0x10000002A.
uint64_t
luid_of(const LUID &l)
{
	return ((uint64_t)(uint32_t)l.HighPart << 32) | l.LowPart;
}

} // namespace

// Goes from the device to its DXGI adapter and returns that adapter's LUID. It returns 0 when any
// step fails, and 0 is also the value that create_internal_d3d11 reads as "take the first
// adapter".
extern "C" uint64_t
kelvra_bg_adapter_luid_of(ID3D11Device *device)
{
	IDXGIDevice *dxgi = nullptr;
	IDXGIAdapter *adapter = nullptr;
	DXGI_ADAPTER_DESC desc = {};
	// The && chain stops at the first failed call, so later interfaces may stay null. That is why
	// each release below checks for null first.
	const bool ok = SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi)) &&
	                SUCCEEDED(dxgi->GetAdapter(&adapter)) && SUCCEEDED(adapter->GetDesc(&desc));
	if (adapter != nullptr) {
		adapter->Release();
	}
	if (dxgi != nullptr) {
		dxgi->Release();
	}
	return ok ? luid_of(desc.AdapterLuid) : 0;
}

// A test factory also receives the caller's device, but the screen capture path ignores it. A null
// result from either path means no background source, and the caller uses chroma-key instead.
extern "C" struct kelvra_bg_source *
kelvra_bg_source_create(void *hwnd, uint64_t adapter_luid, ID3D11Device *device)
{
	kelvra_bg_source_factory factory = g_test_factory.load();
	// No exception may cross this extern "C" boundary. Anything thrown by the factory or by the
	// capture set-up becomes a logged null.
	try {
		if (factory != nullptr) {
			return factory(hwnd, adapter_luid, device);
		}
		return kelvra_bg_capture_create(hwnd, adapter_luid);
	} catch (...) {
		U_LOG_E("kelvra_bg_source_create: background source threw — falling back to chroma-key");
		return nullptr;
	}
}

extern "C" void
kelvra_bg_source_set_factory_for_tests(kelvra_bg_source_factory factory)
{
	// Storing nullptr puts the real screen capture back for later creations.
	g_test_factory.store(factory);
}

/*
 *
 * Decisions without a device.
 *
 */

extern "C" int32_t
kelvra_bg_min_interval_ms_parse(const char *value)
{
	// An unset or empty value gives 66. Text that does not start with a number gives 0, which the
	// caller reads as "no cap". A value outside 0..1000 falls back to 66. Because strtol stops at
	// the first non-digit, "30ms" gives 30, "abc" gives 0, "2000" gives 66 and "-5" gives 66.
	if (value == nullptr || value[0] == '\0') {
		return 66;
	}
	char *end = nullptr;
	long ms = strtol(value, &end, 10);
	if (end == value) {
		return 0;
	}
	if (ms < 0 || ms > 1000) {
		return 66;
	}
	return (int32_t)ms;
}

extern "C" uint32_t
kelvra_bg_preview_mip_level(uint32_t width, uint32_t height)
{
	// Starts at level 2 and halves further until both sides are at most 512, stopping at level 12.
	// For 3840x2160, level 2 is still 960x540, so the result is 3 (480x270). For 1920x1080 the
	// result is 2 (480x270).
	uint32_t level = 2;
	while (level < 12 && ((width >> level) > 512 || (height >> level) > 512)) {
		level++;
	}
	return level;
}

extern "C" void
kelvra_bg_narrow_to_canvas(float origin[2],
                           float extent[2],
                           int32_t canvas_x,
                           int32_t canvas_y,
                           uint32_t canvas_width,
                           uint32_t canvas_height,
                           uint32_t target_width,
                           uint32_t target_height)
{
	// If any size is zero, origin and extent stay as they were, so the division below never
	// divides by zero.
	if (canvas_width == 0 || canvas_height == 0 || target_width == 0 || target_height == 0) {
		return;
	}
	// The origin lines must run before the extent lines, because they use the extent before it is
	// scaled. Example: origin 0, extent 1, target width 1000, canvas_x 250, canvas_width 500. The
	// result is origin 0.25 and extent 0.5.
	origin[0] += (float)canvas_x / (float)target_width * extent[0];
	origin[1] += (float)canvas_y / (float)target_height * extent[1];
	extent[0] *= (float)canvas_width / (float)target_width;
	extent[1] *= (float)canvas_height / (float)target_height;
}

extern "C" int32_t
kelvra_bg_newest_finished_slot(const uint64_t slot_values[2], uint64_t completed_value)
{
	// Returns the slot whose fence value is the highest among those already reached, or -1 when
	// there is none.
	int32_t best = -1;
	for (int32_t i = 0; i < 2; i++) {
		const uint64_t v = slot_values[i];
		// A value of 0 marks a slot that was never filled. A value above completed_value is still
		// in flight. With slots {5, 6}: completed 5 picks slot 0, completed 7 picks slot 1. With
		// slots {0, 3} and completed 2 the result is -1.
		if (v == 0 || v > completed_value) {
			continue;
		}
		// The comparison is strict, so for equal values the lower index wins.
		if (best < 0 || v > slot_values[best]) {
			best = i;
		}
	}
	return best;
}

extern "C" bool
kelvra_bg_clamp_to_monitor(int32_t win_left,
                           int32_t win_top,
                           int32_t win_width,
                           int32_t win_height,
                           uint32_t monitor_width,
                           uint32_t monitor_height,
                           struct kelvra_bg_clamp *out)
{
	*out = {};
	// *out is zeroed first, so every false return leaves an all-zero result. Non-positive window
	// sizes and zero monitor sizes are rejected before any division.
	if (win_width < 1 || win_height < 1 || monitor_width < 1 || monitor_height < 1) {
		return false;
	}
	// Only the left and top edges are clamped to 0, and only the right and bottom edges are
	// clamped to the monitor size. The coordinates are therefore relative to the monitor's origin.
	const int64_t l = win_left < 0 ? 0 : win_left;
	const int64_t t = win_top < 0 ? 0 : win_top;
	// 64-bit sums keep left+width from overflowing int32 near the limits.
	int64_t r = (int64_t)win_left + win_width;
	int64_t b = (int64_t)win_top + win_height;
	if (r > (int64_t)monitor_width) {
		r = monitor_width;
	}
	if (b > (int64_t)monitor_height) {
		b = monitor_height;
	}
	// A visible part under 8 pixels in either direction counts as nothing to show.
	if (r - l < 8 || b - t < 8) {
		return false;
	}
	out->left = (int32_t)l;
	out->top = (int32_t)t;
	out->width = (int32_t)(r - l);
	out->height = (int32_t)(b - t);
	// u0..u1 and v0..v1 give the fraction of the window that stays visible. Example: left -100,
	// width 400, monitor width 1920. Then l=0 and r=300, so width is 300, u0=100/400=0.25 and
	// u1=0.25+0.75=1.0.
	out->u0 = (float)(l - win_left) / (float)win_width;
	out->u1 = out->u0 + (float)out->width / (float)win_width;
	out->v0 = (float)(t - win_top) / (float)win_height;
	out->v1 = out->v0 + (float)out->height / (float)win_height;
	// True whenever clamping moved any edge, so the caller knows it must use the narrowed
	// rectangle and UVs.
	out->changed = out->left != win_left || out->top != win_top || out->width != win_width || out->height != win_height;
	return true;
}

/*
 *
 * The screen capture's set-up. The Windows Runtime is reached through
 * combase by name, so a system without it fails at that step with its line
 * instead of failing to load the plug-in.
 *
 */

namespace {

bool
env_truthy(const char *name)
{
	// The buffer holds at most 7 characters.
	char buf[8] = {};
	DWORD n = GetEnvironmentVariableA(name, buf, sizeof(buf));
	// n is 0 when the variable is missing. n is the needed size (8 or more) when the value does
	// not fit. Both cases count as off.
	if (n == 0 || n >= sizeof(buf)) {
		return false;
	}
	return kelvra_switch_present_opaque(buf);
}

DWORD
os_build_number()
{
	using rtl_get_version_fn = LONG(WINAPI *)(OSVERSIONINFOW *);
	// RtlGetVersion is looked up in ntdll at run time. The result is 0 when the export is missing
	// or the call returns a non-zero status. kelvra_bg_capture_create then sees a build below
	// 19041 and refuses.
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	auto fn = ntdll == nullptr ? nullptr
	                           : reinterpret_cast<rtl_get_version_fn>(
	                                 reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")));
	if (fn == nullptr) {
		return 0;
	}
	OSVERSIONINFOW info = {};
	info.dwOSVersionInfoSize = sizeof(info);
	return fn(&info) == 0 ? info.dwBuildNumber : 0;
}

#ifndef WDA_EXCLUDEFROMCAPTURE
// Supplies the display-affinity value that headers without it lack. It is used both to set the
// affinity and to recognise one that is already set.
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

// The screen capture: everything it made, released by its destructor (on a
// failed set-up as on destroy).
struct wgc_capture
{
	// Must stay the first member. capture_of reinterprets a kelvra_bg_source pointer as this
	// struct, and create returns &base.
	kelvra_bg_source base;
	HWND hwnd = nullptr;
	// True only when this code set the affinity itself. Only then does the destructor reset it to
	// WDA_NONE.
	bool affinity_armed = false;
	// Fixed at creation. capture_poll compares the window's current nearest monitor against it.
	HMONITOR monitor = nullptr;
	// The capture item's size, or the monitor rectangle's size when the item reports none. Every
	// picture and Vulkan image is made at this size.
	uint32_t monitor_width = 0, monitor_height = 0;
	RECT monitor_rect = {};
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	// The context used to signal the fence from the handover's callback.
	ID3D11DeviceContext4 *context4 = nullptr;
	kelvra_wgc::IDirect3DDevice *winrt_device = nullptr;
	kelvra_wgc::IGraphicsCaptureItem *item = nullptr;
	kelvra_wgc::IDirect3D11CaptureFramePool *pool = nullptr;
	kelvra_wgc::IGraphicsCaptureSession *session = nullptr;
	// The pictures handed over: the first always, the second once a reader
	// that cannot wait on the fence imported them.
	ID3D11Texture2D *pictures[2] = {};
	// NT handles from create_shared_picture. Index i belongs to pictures[i] and, once imported, to
	// vk_images[i].
	HANDLE picture_handles[2] = {};
	ID3D11Fence *fence = nullptr;
	// Shared handle of fence. Readers open it to wait for a frame number.
	HANDLE fence_handle = nullptr;
	// The LUID of the internal device's adapter. It stays 0 if the lookup at the end of set-up
	// fails.
	uint64_t adapter_luid = 0;
	// Takes frames from the pool, copies them into the pictures and signals the fence. Its
	// callbacks hold a raw pointer to this struct.
	std::unique_ptr<kelvra_bg_handover> handover;
	// Null when the preview is disabled by the environment or could not be made.
	// capture_get_preview then reports nothing.
	kelvra_bg_preview *preview = nullptr;
	// Set by each capture_poll that reaches the captured monitor. It gates capture_get_preview.
	bool window_on_monitor = false;
	// The frame counter last sent to the preview, so the same frame is never produced twice.
	uint64_t preview_last_generation = 0;
	// The pictures on a Vulkan reader's device.
	vk_bundle *vk = nullptr;
	VkImage vk_images[2] = {};
	VkDeviceMemory vk_memory[2] = {};
	VkImageView vk_views[2] = {};

	~wgc_capture();
};

template <typename T>
void
release(T *&p)
{
	// Nulling after Release makes a second call harmless. The destructor relies on this for
	// members that a failed set-up never filled.
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

void
close_handle(HANDLE &h)
{
	if (h != nullptr) {
		CloseHandle(h);
		h = nullptr;
	}
}

// Closes a Windows Runtime object through IClosable before its last Release. It does nothing for
// null or for objects without IClosable.
void
close_winrt(IUnknown *object)
{
	kelvra_wgc::IClosable *closable = nullptr;
	if (object != nullptr && SUCCEEDED(object->QueryInterface(kelvra_wgc::IID_IClosable, (void **)&closable))) {
		closable->Close();
		closable->Release();
	}
}

wgc_capture::~wgc_capture()
{
	// The Vulkan objects go first, each view before its image and each image before its memory.
	// Null entries from a partial import are skipped.
	if (vk != nullptr) {
		for (int i = 0; i < 2; i++) {
			if (vk_views[i] != VK_NULL_HANDLE) {
				vk->vkDestroyImageView(vk->device, vk_views[i], nullptr);
			}
			if (vk_images[i] != VK_NULL_HANDLE) {
				vk->vkDestroyImage(vk->device, vk_images[i], nullptr);
			}
			if (vk_memory[i] != VK_NULL_HANDLE) {
				vk->vkFreeMemory(vk->device, vk_memory[i], nullptr);
			}
		}
	}
	kelvra_bg_preview_destroy(&preview);
	// The handover is destroyed before the pictures, fence and context4 that its callbacks use.
	handover.reset();
	// The session is closed before the pool that created it. Only then are the references dropped.
	close_winrt(session);
	close_winrt(pool);
	release(session);
	release(pool);
	release(item);
	for (int i = 0; i < 2; i++) {
		close_handle(picture_handles[i]);
		release(pictures[i]);
	}
	close_handle(fence_handle);
	release(fence);
	release(winrt_device);
	release(context4);
	release(context);
	release(device);
	// An affinity that was already set when this capture arrived is left as it was.
	if (affinity_armed) {
		SetWindowDisplayAffinity(hwnd, WDA_NONE);
	}
}

wgc_capture *
capture_of(kelvra_bg_source *s)
{
	// Only k_capture_ops calls this, and that table is installed only on wgc_capture objects, so
	// the cast always meets a wgc_capture.
	return reinterpret_cast<wgc_capture *>(s);
}

// The process's DXGI factory, which the plug-in DLL imports from the runtime
// library: the capture makes none of its own. Null (logged) when it cannot
// be had.
IDXGIFactory1 *
process_factory()
{
	IDXGIFactory1 *factory = nullptr;
	const long hr = d3d_dxgi_factory(&__uuidof(IDXGIFactory1), reinterpret_cast<void **>(&factory));
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: d3d_dxgi_factory failed: 0x%08x", (unsigned)hr);
	}
	return factory;
}

// The device on the adapter of the LUID, or on the first adapter when it is
// 0 (what a hardware device without an adapter would take). The adapter
// comes from the process's factory, so that the device creation makes no
// factory either.
HRESULT
create_internal_d3d11(uint64_t luid, wgc_capture *s)
{
	// Takes the adapter from the shared process factory. The factory is released right after
	// enumeration, because chosen holds its own reference.
	IDXGIFactory1 *factory = process_factory();
	if (factory == nullptr) {
		return E_FAIL;
	}
	IDXGIAdapter1 *chosen = nullptr;
	// Stops at the first match. EnumAdapters1 fails past the last adapter, and that failure ends
	// the loop with chosen still null.
	for (UINT i = 0; chosen == nullptr; i++) {
		IDXGIAdapter1 *a = nullptr;
		if (factory->EnumAdapters1(i, &a) != S_OK) {
			break;
		}
		DXGI_ADAPTER_DESC1 desc = {};
		// With luid 0 the first enumerated adapter is taken without reading its description.
		if (luid == 0 || (SUCCEEDED(a->GetDesc1(&desc)) && luid_of(desc.AdapterLuid) == luid)) {
			chosen = a;
		} else {
			a->Release();
		}
	}
	factory->Release();
	if (chosen == nullptr) {
		U_LOG_W("kelvra_bg_capture: no DXGI adapter with LUID 0x%016llx — falling back to chroma-key",
		        (unsigned long long)luid);
		return E_FAIL;
	}
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// D3D_DRIVER_TYPE_UNKNOWN is required whenever an explicit adapter is passed. Feature level
	// 11_1 is tried before 11_0.
	HRESULT hr = D3D11CreateDevice(chosen, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
	                               D3D11_SDK_VERSION, &s->device, nullptr, &s->context);
	chosen->Release();
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: D3D11CreateDevice failed: 0x%08x", (unsigned)hr);
	}
	return hr;
}

// The Windows Runtime wrap of the internal device (an IInspectable, kept as
// the IUnknown it starts with).
HRESULT
wrap_for_winrt(wgc_capture *s)
{
	using create_fn = HRESULT(WINAPI *)(IDXGIDevice *, IUnknown **);
	// GetModuleHandleW adds no reference. It works here because creating the device has already
	// loaded d3d11.dll.
	HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
	auto create = d3d11 == nullptr ? nullptr
	                               : reinterpret_cast<create_fn>(reinterpret_cast<void *>(
	                                     GetProcAddress(d3d11, "CreateDirect3D11DeviceFromDXGIDevice")));
	IDXGIDevice *dxgi = nullptr;
	HRESULT hr = s->device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi);
	if (SUCCEEDED(hr)) {
		// A missing export becomes ERROR_PROC_NOT_FOUND rather than a load failure of the plug-in.
		if (create == nullptr) {
			hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
		} else {
			IUnknown *inspectable = nullptr;
			hr = create(dxgi, &inspectable);
			if (SUCCEEDED(hr)) {
				// Only the IDirect3DDevice interface is kept in winrt_device. The intermediate
				// object is released either way.
				hr = inspectable->QueryInterface(kelvra_wgc::IID_IDirect3DDevice, (void **)&s->winrt_device);
				inspectable->Release();
			}
		}
		dxgi->Release();
	}
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: WinRT D3D11 device wrap failed: 0x%08x", (unsigned)hr);
	}
	return hr;
}

// The activation factory of a runtime class by name, as the interface iid.
HRESULT
activation_factory(const wchar_t *class_name, REFIID iid, void **out)
{
	*out = nullptr;
	// kelvra_bg_capture_create calls ro_initialize_mta first, and that call keeps a library
	// reference. So combase stays loaded after the FreeLibrary below, and the returned factory
	// stays usable.
	HMODULE combase = LoadLibraryW(L"combase.dll");
	if (combase == nullptr) {
		return HRESULT_FROM_WIN32(GetLastError());
	}
	using create_string_fn = HRESULT(WINAPI *)(const wchar_t *, UINT32, void **);
	using delete_string_fn = HRESULT(WINAPI *)(void *);
	using get_factory_fn = HRESULT(WINAPI *)(void *, REFIID, void **);
	auto create_string = reinterpret_cast<create_string_fn>(
	    reinterpret_cast<void *>(GetProcAddress(combase, "WindowsCreateString")));
	auto delete_string = reinterpret_cast<delete_string_fn>(
	    reinterpret_cast<void *>(GetProcAddress(combase, "WindowsDeleteString")));
	auto get_factory = reinterpret_cast<get_factory_fn>(
	    reinterpret_cast<void *>(GetProcAddress(combase, "RoGetActivationFactory")));
	// Stays ERROR_PROC_NOT_FOUND when any of the three exports is missing.
	HRESULT hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
	if (create_string != nullptr && delete_string != nullptr && get_factory != nullptr) {
		void *name = nullptr;
		// The class name becomes a runtime string for the lookup and is deleted right after it,
		// whatever the result.
		hr = create_string(class_name, (UINT32)wcslen(class_name), &name);
		if (SUCCEEDED(hr)) {
			hr = get_factory(name, iid, out);
			delete_string(name);
		}
	}
	FreeLibrary(combase);
	return hr;
}

HRESULT
ro_initialize_mta()
{
	HMODULE combase = LoadLibraryW(L"combase.dll");
	if (combase == nullptr) {
		return HRESULT_FROM_WIN32(GetLastError());
	}
	using ro_init_fn = HRESULT(WINAPI *)(int);
	auto ro_init =
	    reinterpret_cast<ro_init_fn>(reinterpret_cast<void *>(GetProcAddress(combase, "RoInitialize")));
	// A return of RPC_E_CHANGED_MODE means the thread was already initialised in another mode. The
	// caller accepts that.
	HRESULT hr = ro_init == nullptr ? HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) : ro_init(1 /* multithreaded */);
	// combase stays loaded once initialised.
	return hr;
}


// A monitor-sized picture on the capture's device, shared through an NT
// handle that grants read access.
HRESULT
create_shared_picture(wgc_capture *c, ID3D11Texture2D **out_texture, HANDLE *out_handle)
{
	// A monitor-sized, single-purpose shader-resource texture in B8G8R8A8.
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(c->monitor_width, c->monitor_height, DXGI_FORMAT_B8G8R8A8_UNORM,
	                                             D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
	// SHARED_NTHANDLE is what allows the CreateSharedHandle call below.
	td.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
	// On a later failure the texture stays in *out_texture. Both callers pass members of the
	// capture, so the destructor releases it.
	HRESULT hr = c->device->CreateTexture2D(&td, nullptr, out_texture);
	if (FAILED(hr)) {
		return hr;
	}
	IDXGIResource1 *resource = nullptr;
	hr = (*out_texture)->QueryInterface(__uuidof(IDXGIResource1), (void **)&resource);
	if (SUCCEEDED(hr)) {
		hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, out_handle);
		resource->Release();
	}
	return hr;
}

// The window's client rectangle on the monitor, in pixels relative to the
// monitor; false when it cannot be read.
bool
client_on_monitor(wgc_capture *c, RECT *out)
{
	// Converts both client corners to screen space, then offsets them by the monitor's origin.
	// Example: a monitor at (1920, 0) and a client area at screen (2020, 100)-(2820, 700) give
	// (100, 100, 900, 700).
	RECT client = {};
	if (!GetClientRect(c->hwnd, &client)) {
		return false;
	}
	POINT tl = {client.left, client.top};
	POINT br = {client.right, client.bottom};
	if (!ClientToScreen(c->hwnd, &tl) || !ClientToScreen(c->hwnd, &br)) {
		return false;
	}
	*out = {tl.x - c->monitor_rect.left, tl.y - c->monitor_rect.top, br.x - c->monitor_rect.left,
	        br.y - c->monitor_rect.top};
	return true;
}

bool
capture_poll(kelvra_bg_source *s, float origin[2], float extent[2], uint64_t *out_fence_value)
{
	wgc_capture *c = capture_of(s);
	// The handover is polled on every call, even when the window is elsewhere, so frames keep
	// being taken from the pool.
	c->handover->poll(c->pool);
	*out_fence_value = c->handover->frame_counter();
	// The window moved to another monitor. The result is a zero rectangle and no preview.
	if (MonitorFromWindow(c->hwnd, MONITOR_DEFAULTTONEAREST) != c->monitor) {
		origin[0] = origin[1] = extent[0] = extent[1] = 0.0f;
		c->window_on_monitor = false;
		return false;
	}
	RECT r = {};
	if (!client_on_monitor(c, &r)) {
		// When the rectangle cannot be read, origin and extent are left untouched and
		// window_on_monitor keeps its last value.
		return false;
	}
	const float mw = (float)c->monitor_width, mh = (float)c->monitor_height;
	// Normalised to the monitor size. On a 1920x1080 monitor, client (100, 100, 900, 700) gives
	// origin (0.052, 0.093) and extent (0.417, 0.556).
	origin[0] = (float)r.left / mw;
	origin[1] = (float)r.top / mh;
	extent[0] = (float)(r.right - r.left) / mw;
	extent[1] = (float)(r.bottom - r.top) / mh;
	const bool has_frame = c->handover->has_frame();
	c->window_on_monitor = has_frame;
	const uint64_t generation = c->handover->frame_counter();
	// A preview is produced only for a frame counter it has not seen yet.
	if (has_frame && c->preview != nullptr && generation != c->preview_last_generation) {
		c->preview_last_generation = generation;
		kelvra_bg_preview_produce(c->preview, c->handover->newest_picture(), r.left, r.top, r.right - r.left,
		                          r.bottom - r.top, c->monitor_width, c->monitor_height, generation);
	}
	return has_frame;
}

int32_t
capture_import_d3d11(kelvra_bg_source *s, ID3D11Device *device, ID3D11Texture2D **out_texture,
                     ID3D11ShaderResourceView **out_view)
{
	wgc_capture *c = capture_of(s);
	if (device == nullptr || out_texture == nullptr || out_view == nullptr) {
		return E_INVALIDARG;
	}
	ID3D11Device1 *device1 = nullptr;
	// ID3D11Device1 is needed because OpenSharedResource1 is the call that opens NT handles.
	HRESULT hr = device->QueryInterface(__uuidof(ID3D11Device1), (void **)&device1);
	if (FAILED(hr)) {
		return hr;
	}
	ID3D11Texture2D *texture = nullptr;
	// Only the first picture is opened here. The second exists only after a Vulkan import.
	hr = device1->OpenSharedResource1(c->picture_handles[0], __uuidof(ID3D11Texture2D), (void **)&texture);
	device1->Release();
	if (FAILED(hr)) {
		return hr;
	}
	D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
	vd.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	vd.Texture2D.MipLevels = 1;
	hr = device->CreateShaderResourceView(texture, &vd, out_view);
	// If the view fails, the texture is released and the caller gets neither. On success the
	// caller owns both.
	if (FAILED(hr)) {
		texture->Release();
		return hr;
	}
	*out_texture = texture;
	return S_OK;
}

int32_t
capture_open_fence_d3d11(kelvra_bg_source *s, ID3D11Device *device, ID3D11Fence **out)
{
	wgc_capture *c = capture_of(s);
	*out = nullptr;
	if (device == nullptr) {
		return E_INVALIDARG;
	}
	ID3D11Device5 *device5 = nullptr;
	HRESULT hr = device->QueryInterface(__uuidof(ID3D11Device5), (void **)&device5);
	if (FAILED(hr)) {
		return hr;
	}
	hr = device5->OpenSharedFence(c->fence_handle, __uuidof(ID3D11Fence), (void **)out);
	device5->Release();
	return hr;
}

int32_t
capture_import_d3d12(kelvra_bg_source *s, ID3D12Device *device, ID3D12CommandQueue *, ID3D12Resource **out_resource,
                     ID3D12Fence **out_fence)
{
	wgc_capture *c = capture_of(s);
	if (device == nullptr) {
		return E_INVALIDARG;
	}
	HRESULT hr = device->OpenSharedHandle(c->picture_handles[0], __uuidof(ID3D12Resource), (void **)out_resource);
	if (SUCCEEDED(hr)) {
		// The fence is opened only after the picture. If it fails, the picture already opened is
		// released so the caller gets neither.
		hr = device->OpenSharedHandle(c->fence_handle, __uuidof(ID3D12Fence), (void **)out_fence);
	}
	if (FAILED(hr)) {
		if (*out_resource != nullptr) {
			(*out_resource)->Release();
			*out_resource = nullptr;
		}
	}
	return hr;
}

// One shared picture opened as a Vulkan image: the D3D11-texture handle
// imported into dedicated memory, with a B8G8R8A8 view.
bool
import_vk_picture(wgc_capture *c, int i)
{
	vk_bundle *vk = c->vk;
	VkExternalMemoryImageCreateInfo external = {};
	external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
	// Chaining this struct marks the image as one that will be bound to imported D3D11 texture
	// memory.
	external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT;
	VkImageCreateInfo ici = {};
	ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	ici.pNext = &external;
	ici.imageType = VK_IMAGE_TYPE_2D;
	ici.format = VK_FORMAT_B8G8R8A8_UNORM;
	ici.extent = {c->monitor_width, c->monitor_height, 1};
	ici.mipLevels = 1;
	ici.arrayLayers = 1;
	ici.samples = VK_SAMPLE_COUNT_1_BIT;
	ici.tiling = VK_IMAGE_TILING_OPTIMAL;
	ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
	ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	VkResult r = vk->vkCreateImage(vk->device, &ici, nullptr, &c->vk_images[i]);
	if (r != VK_SUCCESS) {
		U_LOG_W("Kelvra VK DP: bg vkCreateImage failed: %d", (int)r);
		return false;
	}
	VkMemoryRequirements req = {};
	vk->vkGetImageMemoryRequirements(vk->device, c->vk_images[i], &req);
	auto props_proc = reinterpret_cast<PFN_vkGetMemoryWin32HandlePropertiesKHR>(
	    vk->vkGetDeviceProcAddr(vk->device, "vkGetMemoryWin32HandlePropertiesKHR"));
	// Stays 0 when the driver does not expose the handle-properties query or the query fails.
	uint32_t legal_bits = 0;
	if (props_proc != nullptr) {
		VkMemoryWin32HandlePropertiesKHR props = {};
		props.sType = VK_STRUCTURE_TYPE_MEMORY_WIN32_HANDLE_PROPERTIES_KHR;
		if (props_proc(vk->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT, c->picture_handles[i],
		               &props) == VK_SUCCESS) {
			legal_bits = props.memoryTypeBits;
		}
	}
	// Prefers memory types allowed both by the image and by the handle. If none are shared it uses
	// the handle's types, and if the handle reported none it uses the image's. Example: image
	// 0b0110 and handle 0b0011 give 0b0010.
	uint32_t bits = req.memoryTypeBits & legal_bits;
	if (bits == 0) {
		bits = legal_bits != 0 ? legal_bits : req.memoryTypeBits;
	}
	VkPhysicalDeviceMemoryProperties mp = {};
	vk->vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &mp);
	uint32_t type = UINT32_MAX;
	// Picks the lowest set bit below memoryTypeCount. The example above gives type 1.
	for (uint32_t t = 0; t < mp.memoryTypeCount && type == UINT32_MAX; t++) {
		if ((bits & (1u << t)) != 0) {
			type = t;
		}
	}
	U_LOG_W("Kelvra VK DP #879: bg import — props_proc=%p legal_bits=0x%x (img 0x%x) -> mti=%u",
	        reinterpret_cast<void *>(props_proc), legal_bits, req.memoryTypeBits, type);
	if (type == UINT32_MAX) {
		U_LOG_W("Kelvra VK DP: no memory type for bg import");
		return false;
	}
	// The dedicated-allocation info names this image and sits under the import info in the
	// allocation chain.
	VkMemoryDedicatedAllocateInfo dedicated = {};
	dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
	dedicated.image = c->vk_images[i];
	VkImportMemoryWin32HandleInfoKHR import = {};
	import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR;
	import.pNext = &dedicated;
	import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT;
	import.handle = c->picture_handles[i];
	VkMemoryAllocateInfo alloc = {};
	alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	alloc.pNext = &import;
	alloc.allocationSize = req.size;
	alloc.memoryTypeIndex = type;
	r = vk->vkAllocateMemory(vk->device, &alloc, nullptr, &c->vk_memory[i]);
	if (r != VK_SUCCESS) {
		U_LOG_W("Kelvra VK DP: bg vkAllocateMemory failed: %d", (int)r);
		// On every failure the objects already created stay in c->vk_*, and the destructor frees
		// them.
		return false;
	}
	r = vk->vkBindImageMemory(vk->device, c->vk_images[i], c->vk_memory[i], 0);
	if (r != VK_SUCCESS) {
		U_LOG_W("Kelvra VK DP: bg vkBindImageMemory failed: %d", (int)r);
		return false;
	}
	VkImageViewCreateInfo vci = {};
	vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	vci.image = c->vk_images[i];
	vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
	vci.format = VK_FORMAT_B8G8R8A8_UNORM;
	vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	r = vk->vkCreateImageView(vk->device, &vci, nullptr, &c->vk_views[i]);
	if (r != VK_SUCCESS) {
		U_LOG_W("Kelvra VK DP: bg vkCreateImageView failed: %d", (int)r);
		return false;
	}
	return true;
}

// Both pictures on the Vulkan reader's device; from then on the copies
// alternate between them. What was imported goes with the capture.
int32_t
capture_import_vk(kelvra_bg_source *s, vk_bundle *vk, kelvra_bg_vk_frames *out)
{
	wgc_capture *c = capture_of(s);
	// Only one Vulkan import per capture is allowed. The function returns -1 or 0, not an HRESULT.
	if (vk == nullptr || out == nullptr || c->vk != nullptr) {
		return -1;
	}
	// The second picture is created here on demand if it does not exist yet.
	if (c->pictures[1] == nullptr) {
		const HRESULT hr = create_shared_picture(c, &c->pictures[1], &c->picture_handles[1]);
		if (FAILED(hr)) {
			U_LOG_W("kelvra_bg_capture: staging tex create failed: 0x%08x", (unsigned)hr);
			return -1;
		}
	}
	// c->vk is set before the imports so the destructor can free a partial import. It also stays
	// set after a failure, so later calls return -1.
	c->vk = vk;
	if (!import_vk_picture(c, 0) || !import_vk_picture(c, 1)) {
		return -1;
	}
	// The handover starts alternating its copies between the two pictures only once both are
	// importable.
	c->handover->alternate_with(c->pictures[1]);
	U_LOG_W("Kelvra VK DP: bg D3D11 texture imported (%ux%u)", c->monitor_width, c->monitor_height);
	out->width = c->monitor_width;
	out->height = c->monitor_height;
	for (int i = 0; i < 2; i++) {
		out->images[i] = c->vk_images[i];
		out->views[i] = c->vk_views[i];
	}
	// The images come straight from import with no transition done, so the reader must treat them
	// as undefined.
	out->layout = VK_IMAGE_LAYOUT_UNDEFINED;
	return 0;
}

bool
capture_frame_slots(kelvra_bg_source *s, uint64_t slot_values[2], uint64_t *completed)
{
	// Always reports success. The slot values and the completed value come straight from the
	// handover.
	capture_of(s)->handover->slots(slot_values, completed);
	return true;
}

bool
capture_get_preview(kelvra_bg_source *s, kvb_dp_background_preview *out)
{
	wgc_capture *c = capture_of(s);
	// Reports a preview only if the last poll saw a frame on the captured monitor.
	return c->window_on_monitor && c->preview != nullptr && kelvra_bg_preview_get(c->preview, out);
}

void
capture_destroy(kelvra_bg_source *s)
{
	delete capture_of(s);
}

uint64_t
capture_adapter_luid(kelvra_bg_source *s)
{
	return capture_of(s)->adapter_luid;
}

// Positional initialiser. The order of these nine functions must follow the field order of
// kelvra_bg_source_ops.
const kelvra_bg_source_ops k_capture_ops = {capture_poll,        capture_import_d3d11, capture_open_fence_d3d11,
                                            capture_get_preview, capture_destroy,      capture_import_d3d12,
                                            capture_import_vk,   capture_frame_slots,  capture_adapter_luid};

// The description of the DXGI adapter with the LUID; false when none has it.
bool
adapter_description(IDXGIFactory1 *factory, uint64_t luid, wchar_t description[128])
{
	bool found = false;
	// Stops at the first adapter whose LUID matches. The description is copied, truncated to 127
	// characters and always terminated.
	for (UINT a = 0; !found; a++) {
		IDXGIAdapter1 *adapter = nullptr;
		if (factory->EnumAdapters1(a, &adapter) != S_OK) {
			break;
		}
		DXGI_ADAPTER_DESC1 ad = {};
		if (SUCCEEDED(adapter->GetDesc1(&ad)) && luid_of(ad.AdapterLuid) == luid) {
			wcsncpy(description, ad.Description, 127);
			description[127] = L'\0';
			found = true;
		}
		adapter->Release();
	}
	return found;
}

// Which adapter scans the monitor out (0 when none is found) and its
// description: first the display configuration's active path whose source
// is the monitor's GDI device, else the DXGI output whose monitor is it.
uint64_t
scanout_adapter(HMONITOR monitor, wchar_t description[128])
{
	description[0] = L'\0';
	IDXGIFactory1 *factory = process_factory();
	if (factory == nullptr) {
		return 0;
	}
	uint64_t found = 0;
	MONITORINFOEXW mi = {};
	mi.cbSize = sizeof(mi);
	UINT32 path_count = 0, mode_count = 0;
	// The first pass walks the active display paths and matches a path's source GDI name against
	// the monitor's device name.
	if (GetMonitorInfoW(monitor, &mi) &&
	    GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) == ERROR_SUCCESS &&
	    path_count > 0) {
		std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
		std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
		if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(),
		                       nullptr) == ERROR_SUCCESS) {
			for (UINT32 i = 0; i < path_count && found == 0; i++) {
				DISPLAYCONFIG_SOURCE_DEVICE_NAME source = {};
				source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
				source.header.size = sizeof(source);
				source.header.adapterId = paths[i].sourceInfo.adapterId;
				source.header.id = paths[i].sourceInfo.id;
				if (DisplayConfigGetDeviceInfo(&source.header) == ERROR_SUCCESS &&
				    wcscmp(source.viewGdiDeviceName, mi.szDevice) == 0) {
					const uint64_t luid = luid_of(paths[i].sourceInfo.adapterId);
					// A path's adapter is accepted only if the DXGI factory also lists an adapter
					// with that LUID.
					if (adapter_description(factory, luid, description)) {
						found = luid;
					}
				}
			}
		}
	}
	// The second pass runs only if the first found nothing. It takes the first DXGI output whose
	// monitor handle is this monitor. Each loop ends when enumeration stops returning S_OK.
	for (UINT a = 0; found == 0; a++) {
		IDXGIAdapter1 *adapter = nullptr;
		if (factory->EnumAdapters1(a, &adapter) != S_OK) {
			break;
		}
		for (UINT o = 0; found == 0; o++) {
			IDXGIOutput *output = nullptr;
			if (adapter->EnumOutputs(o, &output) != S_OK) {
				break;
			}
			DXGI_OUTPUT_DESC od = {};
			if (SUCCEEDED(output->GetDesc(&od)) && od.Monitor == monitor) {
				DXGI_ADAPTER_DESC1 ad = {};
				adapter->GetDesc1(&ad);
				found = luid_of(ad.AdapterLuid);
				wcsncpy(description, ad.Description, 127);
				description[127] = L'\0';
			}
			output->Release();
		}
		adapter->Release();
	}
	factory->Release();
	return found;
}

} // namespace

extern "C" struct kelvra_bg_source *
kelvra_bg_capture_create(void *hwnd_arg, uint64_t adapter_luid)
{
	HWND hwnd = static_cast<HWND>(hwnd_arg);
	// Gate checks come first: the environment switch, a window handle, and a build of 19041 or
	// later.
	if (env_truthy("KELVRA_DP_DISABLE_BG_CAPTURE")) {
		U_LOG_W("kelvra_bg_capture: disabled via KELVRA_DP_DISABLE_BG_CAPTURE — falling back to chroma-key");
		return nullptr;
	}
	if (hwnd == nullptr) {
		U_LOG_W("kelvra_bg_capture: NULL hwnd — falling back to chroma-key");
		return nullptr;
	}
	if (os_build_number() < 19041) {
		U_LOG_W("kelvra_bg_capture: OS < Win10 2004 lacks WDA_EXCLUDEFROMCAPTURE — falling back to chroma-key");
		return nullptr;
	}
	// Owned by unique_ptr until the final release(), so every early return destroys whatever was
	// made so far.
	std::unique_ptr<wgc_capture> c(new wgc_capture());
	c->base.ops = &k_capture_ops;
	c->hwnd = hwnd;
	if (SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE)) {
		c->affinity_armed = true;
	} else {
		DWORD err = GetLastError();
		DWORD aff = 0;
		// Access is denied on a window of another process. If that window already excludes itself
		// from capture, set-up goes on without arming, so the destructor never resets it.
		if (err == ERROR_ACCESS_DENIED && GetWindowDisplayAffinity(hwnd, &aff) && aff == WDA_EXCLUDEFROMCAPTURE) {
			U_LOG_W("kelvra_bg_capture: cross-process window — capture-exclusion affinity pre-set by the runtime; "
			        "proceeding with WGC compose-under");
		} else {
			U_LOG_W("kelvra_bg_capture: SetWindowDisplayAffinity failed (err=%lu, aff=0x%lx) — falling back to "
			        "chroma-key",
			        (unsigned long)err, (unsigned long)aff);
			return nullptr;
		}
	}
	MONITORINFO mi = {};
	mi.cbSize = sizeof(mi);
	c->monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
	if (c->monitor == nullptr || !GetMonitorInfoW(c->monitor, &mi)) {
		U_LOG_W("kelvra_bg_capture: monitor info lookup failed");
		return nullptr;
	}
	c->monitor_rect = mi.rcMonitor;
	HRESULT hr = ro_initialize_mta();
	// RPC_E_CHANGED_MODE is accepted: the thread is already initialised, just not in this mode.
	if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
		U_LOG_W("kelvra_bg_capture: RoInitialize failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	if (FAILED(create_internal_d3d11(adapter_luid, c.get()))) {
		return nullptr;
	}
	if (FAILED(wrap_for_winrt(c.get()))) {
		return nullptr;
	}

	// The capture item for the monitor.
	kelvra_wgc::IGraphicsCaptureItemInterop *interop = nullptr;
	IUnknown *item_factory = nullptr;
	hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem", __uuidof(IUnknown),
	                        (void **)&item_factory);
	if (FAILED(hr) || item_factory == nullptr) {
		U_LOG_W("kelvra_bg_capture: WGC item activation factory unavailable: 0x%08x — falling back to chroma-key",
		        (unsigned)hr);
		return nullptr;
	}
	hr = item_factory->QueryInterface(kelvra_wgc::IID_IGraphicsCaptureItemInterop, (void **)&interop);
	item_factory->Release();
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: IGraphicsCaptureItemInterop QI failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	hr = interop->CreateForMonitor(c->monitor, kelvra_wgc::IID_IGraphicsCaptureItem, (void **)&c->item);
	interop->Release();
	if (FAILED(hr) || c->item == nullptr) {
		U_LOG_W("kelvra_bg_capture: CreateForMonitor failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	kelvra_wgc::SizeInt32 size = {};
	c->item->get_Size(&size);
	// The capture item's size wins, and the monitor rectangle is the fallback. The pool and the
	// pictures are made at this size.
	c->monitor_width = size.Width > 0 ? (uint32_t)size.Width : (uint32_t)(mi.rcMonitor.right - mi.rcMonitor.left);
	c->monitor_height = size.Height > 0 ? (uint32_t)size.Height : (uint32_t)(mi.rcMonitor.bottom - mi.rcMonitor.top);

	// The frame pool and the session.
	kelvra_wgc::IDirect3D11CaptureFramePoolStatics2 *statics = nullptr;
	hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
	                        kelvra_wgc::IID_IDirect3D11CaptureFramePoolStatics2, (void **)&statics);
	if (FAILED(hr) || statics == nullptr) {
		U_LOG_W("kelvra_bg_capture: FramePool statics unavailable: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	// A free-threaded pool with two buffers, made at the item's size on the wrapped internal
	// device.
	hr = statics->CreateFreeThreaded(c->winrt_device, kelvra_wgc::kPixelFormatB8G8R8A8UIntNormalized, 2, size,
	                                 &c->pool);
	statics->Release();
	if (FAILED(hr) || c->pool == nullptr) {
		U_LOG_W("kelvra_bg_capture: FramePool::CreateFreeThreaded failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	hr = c->pool->CreateCaptureSession(c->item, &c->session);
	if (FAILED(hr) || c->session == nullptr) {
		U_LOG_W("kelvra_bg_capture: CreateCaptureSession failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}

	// Session options, each where the system offers it.
	kelvra_wgc::IGraphicsCaptureSession2 *s2 = nullptr;
	if (SUCCEEDED(c->session->QueryInterface(kelvra_wgc::IID_IGraphicsCaptureSession2, (void **)&s2))) {
		s2->put_IsCursorCaptureEnabled(0);
		s2->Release();
	}
	kelvra_wgc::IGraphicsCaptureSession3 *s3 = nullptr;
	if (SUCCEEDED(c->session->QueryInterface(kelvra_wgc::IID_IGraphicsCaptureSession3, (void **)&s3))) {
		s3->put_IsBorderRequired(0);
		s3->Release();
	}
	// Either 0 (cap off) or a value in 0..1000, from kelvra_bg_min_interval_ms_parse.
	const long interval_ms = kelvra_bg_min_interval_ms_parse(getenv("KELVRA_DP_CAPTURE_MIN_INTERVAL_MS"));
	kelvra_wgc::IGraphicsCaptureSession5 *s5 = nullptr;
	if (interval_ms > 0 &&
	    SUCCEEDED(c->session->QueryInterface(kelvra_wgc::IID_IGraphicsCaptureSession5, (void **)&s5))) {
		// TimeSpan counts 100-nanosecond ticks, so 66 ms becomes 660000.
		if (SUCCEEDED(s5->put_MinUpdateInterval(kelvra_wgc::TimeSpan{(INT64)interval_ms * 10000}))) {
			U_LOG_W("kelvra_bg_capture: delivery capped at %ld ms (KELVRA_DP_CAPTURE_MIN_INTERVAL_MS)", interval_ms);
		}
		s5->Release();
	}

	// The picture, the fence and the context that signals it.
	hr = create_shared_picture(c.get(), &c->pictures[0], &c->picture_handles[0]);
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: staging tex create failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	ID3D11Device5 *device5 = nullptr;
	hr = c->device->QueryInterface(__uuidof(ID3D11Device5), (void **)&device5);
	if (SUCCEEDED(hr)) {
		// The shared fence starts at 0, which kelvra_bg_newest_finished_slot treats as "never
		// filled".
		hr = device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence), (void **)&c->fence);
		device5->Release();
	}
	if (SUCCEEDED(hr)) {
		hr = c->fence->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &c->fence_handle);
	}
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: shared fence create failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	hr = c->context->QueryInterface(__uuidof(ID3D11DeviceContext4), (void **)&c->context4);
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: ID3D11DeviceContext4 QI failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	wgc_capture *raw = c.get();
	// The lambdas capture a raw pointer. That holds because the destructor resets the handover
	// before it releases context4 and the fence.
	c->handover.reset(new kelvra_bg_handover(
	    c->context, c->pictures[0],
	    {[raw](uint64_t value) { raw->context4->Signal(raw->fence, value); },
	     [raw]() { return raw->fence->GetCompletedValue(); }}));
	// Capture starts only once the handover exists to receive frames.
	hr = c->session->StartCapture();
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: StartCapture failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}

	// The LUID is read back from the device actually created. It stays 0 if any step fails.
	IDXGIDevice *dxgi = nullptr;
	if (SUCCEEDED(c->device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi))) {
		IDXGIAdapter *adapter = nullptr;
		if (SUCCEEDED(dxgi->GetAdapter(&adapter))) {
			DXGI_ADAPTER_DESC ad = {};
			if (SUCCEEDED(adapter->GetDesc(&ad))) {
				c->adapter_luid = luid_of(ad.AdapterLuid);
			}
			adapter->Release();
		}
		dxgi->Release();
	}
	if (env_truthy("KELVRA_DP_DISABLE_BG_PREVIEW")) {
		U_LOG_W("kelvra_bg_capture: KELVRA_DP_DISABLE_BG_PREVIEW=1 ARMED — background preview producer off; "
		        "get_background_preview reports no source and the rear depth budget stays at "
		        "clip-at-the-display-plane");
	} else {
		c->preview = kelvra_bg_preview_create(c->device, c->context);
	}
	U_LOG_W("kelvra_bg_capture: ready (monitor=%ux%u, hwnd=0x%p, adapter_luid=0x%016llx)", c->monitor_width,
	        c->monitor_height, (void *)hwnd, (unsigned long long)c->adapter_luid);

	wchar_t description[128];
	const uint64_t scanout = scanout_adapter(c->monitor, description);
	// A scanout result of 0 (no adapter found) also takes the warning branch whenever the capture
	// adapter is known.
	if (scanout != c->adapter_luid) {
		U_LOG_W("kelvra_bg_capture: CROSS-ADAPTER CAPTURE — session/capture adapter 0x%016llx but the monitor is "
		        "scanned out by 0x%016llx (%ls). WGC will deliver black/no frames; transparent content will break. "
		        "Place the session on the scanout adapter (HVN_VK_FORCE_GPU / HVN_D3D_FORCE_GPU).",
		        (unsigned long long)c->adapter_luid, (unsigned long long)scanout,
		        description[0] != L'\0' ? description : L"<unknown>");
	} else {
		U_LOG_I("kelvra_bg_capture: capture adapter matches the panel's scanout adapter 0x%016llx (%ls).",
		        (unsigned long long)scanout, description);
	}
	// Ownership passes to the caller, who frees the capture through the ops' destroy entry.
	return &c.release()->base;
}
