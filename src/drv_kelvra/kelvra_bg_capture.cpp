#include "kelvra_bg_capture.h"

#include "kelvra_pq_policy.h"

#include "u_logging.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

/*
 *
 * Which source.
 *
 */

namespace {

std::atomic<kelvra_bg_source_factory> g_test_factory{nullptr};

} // namespace

extern "C" struct kelvra_bg_source *
kelvra_bg_source_create(void *hwnd, uint64_t adapter_luid, ID3D11Device *device)
{
	kelvra_bg_source_factory factory = g_test_factory.load();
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
	if (canvas_width == 0 || canvas_height == 0 || target_width == 0 || target_height == 0) {
		return;
	}
	origin[0] += (float)canvas_x / (float)target_width * extent[0];
	origin[1] += (float)canvas_y / (float)target_height * extent[1];
	extent[0] *= (float)canvas_width / (float)target_width;
	extent[1] *= (float)canvas_height / (float)target_height;
}

extern "C" int32_t
kelvra_bg_newest_finished_slot(const uint64_t slot_values[2], uint64_t completed_value)
{
	int32_t best = -1;
	for (int32_t i = 0; i < 2; i++) {
		const uint64_t v = slot_values[i];
		if (v == 0 || v > completed_value) {
			continue;
		}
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
	if (win_width < 1 || win_height < 1 || monitor_width < 1 || monitor_height < 1) {
		return false;
	}
	const int64_t l = win_left < 0 ? 0 : win_left;
	const int64_t t = win_top < 0 ? 0 : win_top;
	int64_t r = (int64_t)win_left + win_width;
	int64_t b = (int64_t)win_top + win_height;
	if (r > (int64_t)monitor_width) {
		r = monitor_width;
	}
	if (b > (int64_t)monitor_height) {
		b = monitor_height;
	}
	if (r - l < 8 || b - t < 8) {
		return false;
	}
	out->left = (int32_t)l;
	out->top = (int32_t)t;
	out->width = (int32_t)(r - l);
	out->height = (int32_t)(b - t);
	out->u0 = (float)(l - win_left) / (float)win_width;
	out->u1 = out->u0 + (float)out->width / (float)win_width;
	out->v0 = (float)(t - win_top) / (float)win_height;
	out->v1 = out->v0 + (float)out->height / (float)win_height;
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
	char buf[8] = {};
	DWORD n = GetEnvironmentVariableA(name, buf, sizeof(buf));
	if (n == 0 || n >= sizeof(buf)) {
		return false;
	}
	return kelvra_switch_present_opaque(buf);
}

DWORD
os_build_number()
{
	using rtl_get_version_fn = LONG(WINAPI *)(OSVERSIONINFOW *);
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
#define WDA_EXCLUDEFROMCAPTURE 0x00000011
#endif

// Everything made so far, released on any failure.
struct capture_setup
{
	HWND hwnd = nullptr;
	bool affinity_armed = false;
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	IUnknown *winrt_device = nullptr;

	~capture_setup()
	{
		if (winrt_device != nullptr) {
			winrt_device->Release();
		}
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
		if (affinity_armed) {
			SetWindowDisplayAffinity(hwnd, WDA_NONE);
		}
	}
};

HRESULT
create_internal_d3d11(uint64_t luid, capture_setup *s)
{
	IDXGIAdapter1 *chosen = nullptr;
	if (luid != 0) {
		IDXGIFactory1 *factory = nullptr;
		HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)&factory);
		if (FAILED(hr)) {
			U_LOG_W("kelvra_bg_capture: D3D11CreateDevice failed: 0x%08x", (unsigned)hr);
			return hr;
		}
		for (UINT i = 0; chosen == nullptr; i++) {
			IDXGIAdapter1 *a = nullptr;
			if (factory->EnumAdapters1(i, &a) != S_OK) {
				break;
			}
			DXGI_ADAPTER_DESC1 desc = {};
			a->GetDesc1(&desc);
			uint64_t l = ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart;
			if (l == luid) {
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
	}
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	HRESULT hr = D3D11CreateDevice(chosen, chosen != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
	                               nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
	                               &s->device, nullptr, &s->context);
	if (chosen != nullptr) {
		chosen->Release();
	}
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: D3D11CreateDevice failed: 0x%08x", (unsigned)hr);
	}
	return hr;
}

// The Windows Runtime wrap of the internal device (an IInspectable, kept as
// the IUnknown it starts with).
HRESULT
wrap_for_winrt(capture_setup *s)
{
	using create_fn = HRESULT(WINAPI *)(IDXGIDevice *, IUnknown **);
	HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");
	auto create = d3d11 == nullptr ? nullptr
	                               : reinterpret_cast<create_fn>(reinterpret_cast<void *>(
	                                     GetProcAddress(d3d11, "CreateDirect3D11DeviceFromDXGIDevice")));
	IDXGIDevice *dxgi = nullptr;
	HRESULT hr = s->device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi);
	if (SUCCEEDED(hr)) {
		if (create == nullptr) {
			hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
		} else {
			IUnknown *inspectable = nullptr;
			hr = create(dxgi, &inspectable);
			s->winrt_device = inspectable;
		}
		dxgi->Release();
	}
	if (FAILED(hr)) {
		U_LOG_W("kelvra_bg_capture: WinRT D3D11 device wrap failed: 0x%08x", (unsigned)hr);
	}
	return hr;
}

// The activation factory of a runtime class by name.
HRESULT
activation_factory(const wchar_t *class_name, IUnknown **out)
{
	*out = nullptr;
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
	HRESULT hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
	if (create_string != nullptr && delete_string != nullptr && get_factory != nullptr) {
		void *name = nullptr;
		hr = create_string(class_name, (UINT32)wcslen(class_name), &name);
		if (SUCCEEDED(hr)) {
			hr = get_factory(name, __uuidof(IUnknown), (void **)out);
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
	HRESULT hr = ro_init == nullptr ? HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) : ro_init(1 /* multithreaded */);
	// combase stays loaded once initialised.
	return hr;
}

} // namespace

extern "C" struct kelvra_bg_source *
kelvra_bg_capture_create(void *hwnd_arg, uint64_t adapter_luid)
{
	HWND hwnd = static_cast<HWND>(hwnd_arg);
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
	capture_setup s;
	s.hwnd = hwnd;
	if (SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE)) {
		s.affinity_armed = true;
	} else {
		DWORD err = GetLastError();
		DWORD aff = 0;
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
	HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
	if (monitor == nullptr || !GetMonitorInfoW(monitor, &mi)) {
		U_LOG_W("kelvra_bg_capture: monitor info lookup failed");
		return nullptr;
	}
	HRESULT hr = ro_initialize_mta();
	if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
		U_LOG_W("kelvra_bg_capture: RoInitialize failed: 0x%08x", (unsigned)hr);
		return nullptr;
	}
	if (FAILED(create_internal_d3d11(adapter_luid, &s))) {
		return nullptr;
	}
	if (FAILED(wrap_for_winrt(&s))) {
		return nullptr;
	}
	IUnknown *item_factory = nullptr;
	hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem", &item_factory);
	if (FAILED(hr) || item_factory == nullptr) {
		U_LOG_W("kelvra_bg_capture: WGC item activation factory unavailable: 0x%08x — falling back to chroma-key",
		        (unsigned)hr);
		return nullptr;
	}
	item_factory->Release();
	// The frame pool, session and shared hand-over need the Windows Runtime
	// projection of the capture classes, which this build does not carry.
	U_LOG_W("kelvra_bg_capture: FramePool statics unavailable: 0x%08x — this build has no Windows.Graphics.Capture "
	        "projection; falling back to chroma-key",
	        (unsigned)E_NOTIMPL);
	return nullptr;
}
