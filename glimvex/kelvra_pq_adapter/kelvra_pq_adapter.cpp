// glimvex_kelvra_pq.dll: weaves a game host's own D3D12 stereo frames for the
// tracked panel through the maker's SDK (Parallume).
//
// The SDK libraries are found by absolute path in the folder of the maker's
// registered PQ runtime (PQ_RUNTIME_PATH when set, else HKLM
// SOFTWARE\Kelvra\KelvraPQ\1 RuntimePath), never by bare name: a library
// planted in the program's folder or the current folder is never loaded.
// Their functions are bound once, on first use, by their Microsoft-decorated
// names, so the module loads where the SDK is absent; a missing function
// surfaces as the vendor/delay-load failure of create or weave. The SDK's
// objects are reached through the C tables of pq_sdk.h and its exceptions
// are stopped at the boundary (pq_sdk_guard.h).
//
// The status text and the parked instance are shared by every thread and
// guarded by one lock; a create retires a parked instance before it starts.

#include "glimvex_kelvra_pq.h"
#include "pq_sdk.h"
#include "pq_sdk_guard.h"

#include <windows.h>
#include <d3d12.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

// Status and parked instance.

SRWLOCK g_lock = SRWLOCK_INIT;
char g_status[GLIMVEX_KELVRA_PQ_STATUS_BYTES] = "PQ adapter not requested";

void
set_status(const char *format, ...)
{
	char text[GLIMVEX_KELVRA_PQ_STATUS_BYTES];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	AcquireSRWLockExclusive(&g_lock);
	memcpy(g_status, text, sizeof(g_status));
	ReleaseSRWLockExclusive(&g_lock);
}

struct instance
{
	pq_context *context;
	pq_dx12_weaver *weaver;
	HWND window;
	HMONITOR monitor;
	pq_lens_hint *lens;
	bool lens_attempted;
	bool lens_on;
};

instance *g_parked; // under g_lock

// Keeps the system's error dialogs away for this thread while alive.
class quiet_errors
{
public:
	quiet_errors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
	~quiet_errors() { SetThreadErrorMode(old_, nullptr); }
	quiet_errors(const quiet_errors &) = delete;
	quiet_errors &operator=(const quiet_errors &) = delete;

private:
	DWORD old_ = 0;
};

// Finding the SDK.

constexpr DWORD kSafeLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool
is_absolute(const wchar_t *path)
{
	return (path[0] != L'\0' && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
	       (path[0] == L'\\' && path[1] == L'\\');
}

// The registered runtime's folder with a trailing separator; false when no
// absolute location is registered.
bool
runtime_folder(wchar_t *out, size_t out_chars)
{
	wchar_t path[MAX_PATH * 4] = {};
	DWORD n = GetEnvironmentVariableW(L"PQ_RUNTIME_PATH", path, (DWORD)(sizeof(path) / sizeof(path[0])));
	if (n == 0 || n >= sizeof(path) / sizeof(path[0])) {
		DWORD bytes = sizeof(path) - sizeof(wchar_t);
		path[0] = L'\0';
		if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kelvra\\KelvraPQ\\1", L"RuntimePath", RRF_RT_REG_SZ,
		                 nullptr, path, &bytes) != ERROR_SUCCESS) {
			return false;
		}
	}
	if (!is_absolute(path)) {
		return false;
	}
	wchar_t *cut = wcsrchr(path, L'\\');
	wchar_t *cut2 = wcsrchr(path, L'/');
	if (cut2 > cut) {
		cut = cut2;
	}
	if (cut == nullptr || (size_t)(cut - path) + 2 > out_chars) {
		return false;
	}
	cut[1] = L'\0';
	wcscpy(out, path);
	return true;
}

// Loads an SDK library by absolute path from the runtime's folder; on
// failure returns null with the Windows error in *error.
HMODULE
load_sdk(const wchar_t *name, DWORD *error)
{
	wchar_t path[MAX_PATH * 4];
	if (!runtime_folder(path, sizeof(path) / sizeof(path[0])) ||
	    wcslen(path) + wcslen(name) >= sizeof(path) / sizeof(path[0])) {
		*error = ERROR_MOD_NOT_FOUND;
		return nullptr;
	}
	wcscat(path, name);
	HMODULE lib = LoadLibraryExW(path, nullptr, kSafeLoadFlags);
	*error = lib != nullptr ? 0 : GetLastError();
	return lib;
}

// The SDK functions the adapter calls, bound once per process on first use:
// each library is loaded once (and stays loaded, as a delay-loaded one
// would), each function resolved once by its decorated name. A function that
// cannot be bound is the delay-load failure; it is tried again on the next
// call.
enum sdk_function
{
	SDK_CONTEXT_CREATE,
	SDK_CONTEXT_DELETE,
	SDK_CONTEXT_INITIALIZE,
	SDK_CREATE_DX12_WEAVER,
	SDK_LENS_HINT_CREATE,
	SDK_FUNCTION_COUNT,
};

enum sdk_library
{
	SDK_CORE,
	SDK_DIRECTX,
	SDK_DISPLAYS,
	SDK_LIBRARY_COUNT,
};

const wchar_t *const kSdkLibraries[SDK_LIBRARY_COUNT] = {L"ParallumeCore.dll", L"ParallumeDirectX.dll",
                                                         L"ParallumeDisplays.dll"};

const struct
{
	sdk_library library;
	const char *name; // null: the D3D12 creator, under either spelling
} kSdkFunctions[SDK_FUNCTION_COUNT] = {
    {SDK_CORE, PQ_SDK_CONTEXT_CREATE},
    {SDK_CORE, PQ_SDK_CONTEXT_DELETE},
    {SDK_CORE, PQ_SDK_CONTEXT_INITIALIZE},
    {SDK_DIRECTX, nullptr},
    {SDK_DISPLAYS, PQ_SDK_LENS_HINT_CREATE},
};

SRWLOCK g_bind_lock = SRWLOCK_INIT;
HMODULE g_libraries[SDK_LIBRARY_COUNT]; // under g_bind_lock
void *g_functions[SDK_FUNCTION_COUNT];  // under g_bind_lock

template <typename T>
T
sdk(sdk_function f)
{
	AcquireSRWLockExclusive(&g_bind_lock);
	if (g_functions[f] == nullptr) {
		HMODULE &lib = g_libraries[kSdkFunctions[f].library];
		if (lib == nullptr) {
			DWORD error = 0;
			lib = load_sdk(kSdkLibraries[kSdkFunctions[f].library], &error);
		}
		const char *name = kSdkFunctions[f].name;
		if (lib != nullptr) {
			g_functions[f] = name != nullptr ? reinterpret_cast<void *>(GetProcAddress(lib, name))
			                                 : pq_sdk_find_creator(lib, PQ_SDK_CREATOR_DX12, nullptr);
		}
	}
	void *bound = g_functions[f];
	ReleaseSRWLockExclusive(&g_bind_lock);
	return reinterpret_cast<T>(bound);
}

// The status texts of a failing SDK call, by phase.
struct failure_texts
{
	const char *standard; // a std::exception, with its message
	const char *vendor;   // anything else thrown, or a function that cannot be bound
};

constexpr failure_texts kCreateFailure = {"PQ initialization exception: %s",
                                          "PQ initialization threw a vendor/delay-load exception"};
constexpr failure_texts kWeaveFailure = {"PQ weave exception: %s", "PQ weave threw a vendor/delay-load exception"};

// Runs SDK calls with their exceptions stopped at the boundary; false with
// the status set when something was thrown.
template <typename F>
bool
sdk_run(const failure_texts &texts, F &&calls)
{
	pq_sdk_fault fault;
	if (pq_sdk_guarded(calls, &fault)) {
		return true;
	}
	if (fault.std_exception) {
		set_status(texts.standard, fault.what);
	} else {
		set_status("%s", texts.vendor);
	}
	return false;
}

// Binds function f into *out; false with the status set when it cannot be.
template <typename T>
bool
sdk_bind(sdk_function f, T *out, const failure_texts &texts)
{
	*out = sdk<T>(f);
	if (*out == nullptr) {
		set_status("%s", texts.vendor);
		return false;
	}
	return true;
}

// "GetDisplayManagerInstance" in an already loaded display library, looked
// up once per process. The library is pinned when found: the host loaded
// it and may let it go, and the function is kept for the process.
INIT_ONCE g_manager_once = INIT_ONCE_STATIC_INIT;
pq_sdk_display_manager_fn g_manager_fn;

BOOL CALLBACK
find_manager(PINIT_ONCE, void *, void **)
{
	static const wchar_t *const names[] = {L"ParallumeDisplays", L"ParallumeDisplaysd", L"ParallumeDisplays32",
	                                       L"ParallumeDisplays32d"};
	for (const wchar_t *name : names) {
		HMODULE lib = nullptr;
		if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &lib) && lib != nullptr) {
			g_manager_fn = reinterpret_cast<pq_sdk_display_manager_fn>(
			    reinterpret_cast<void *>(GetProcAddress(lib, PQ_SDK_DISPLAY_MANAGER)));
			break;
		}
	}
	return TRUE;
}

// Panels.

// The monitor of the window when it is the only output showing it; null
// with the status set otherwise.
HMONITOR
panel_monitor(HWND window)
{
	HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONULL);
	if (monitor == nullptr) {
		set_status("Game window is not on an active monitor");
		return nullptr;
	}
	MONITORINFOEXW info = {};
	info.cbSize = sizeof(info);
	if (!GetMonitorInfoW(monitor, &info)) {
		return monitor;
	}
	UINT32 path_count = 0;
	UINT32 mode_count = 0;
	if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS ||
	    path_count == 0) {
		return monitor;
	}
	DISPLAYCONFIG_PATH_INFO *paths = new (std::nothrow) DISPLAYCONFIG_PATH_INFO[path_count];
	DISPLAYCONFIG_MODE_INFO *modes = new (std::nothrow) DISPLAYCONFIG_MODE_INFO[mode_count > 0 ? mode_count : 1];
	unsigned showing = 0;
	bool read = paths != nullptr && modes != nullptr &&
	            QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths, &mode_count, modes, nullptr) ==
	                ERROR_SUCCESS;
	for (UINT32 i = 0; read && i < path_count; i++) {
		DISPLAYCONFIG_SOURCE_DEVICE_NAME source = {};
		source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
		source.header.size = sizeof(source);
		source.header.adapterId = paths[i].sourceInfo.adapterId;
		source.header.id = paths[i].sourceInfo.id;
		if (DisplayConfigGetDeviceInfo(&source.header) == ERROR_SUCCESS &&
		    wcscmp(source.viewGdiDeviceName, info.szDevice) == 0) {
			showing++;
		}
	}
	delete[] paths;
	delete[] modes;
	if (showing > 1) {
		set_status("PQ panel is in Windows duplicate/clone mode");
		return nullptr;
	}
	return monitor;
}

// Whether the maker's service puts its panel on the instance's monitor.
bool
panel_matches(instance *inst)
{
	InitOnceExecuteOnce(&g_manager_once, find_manager, nullptr, nullptr);
	if (g_manager_fn == nullptr) {
		return true;
	}
	pq_sdk_display *display = nullptr;
	bool managed = false;
	bool valid = false;
	int64_t left = 0, top = 0, right = 0, bottom = 0;
	bool answered = sdk_run(kCreateFailure, [&] {
		pq_display_manager *manager = g_manager_fn(inst->context);
		managed = manager != nullptr;
		if (!managed) {
			return;
		}
		display = manager->vtbl->get_primary_active_display(manager);
		valid = display != nullptr && display->vtbl->is_valid(display);
		if (valid) {
			display->vtbl->get_screen_rect(display, &left, &top, &right, &bottom);
		}
	});
	if (!answered) {
		return false;
	}
	if (!managed) {
		return true; // no manager: nothing to check against
	}
	if (display == nullptr || !valid) {
		set_status("PQ service reports no active compatible display");
		return false;
	}
	auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
	if (!fits(left) || !fits(top) || !fits(right) || !fits(bottom) || left >= right || top >= bottom) {
		set_status("PQ service returned invalid display coordinates");
		return false;
	}
	RECT rect = {(LONG)left, (LONG)top, (LONG)right, (LONG)bottom};
	if (MonitorFromRect(&rect, MONITOR_DEFAULTTONULL) != inst->monitor) {
		set_status("Game window is not on the runtime's active PQ panel");
		return false;
	}
	return true;
}

// Teardown: 1 when complete (the instance is freed), 0 when the weaver or
// the context could not be released (the instance is kept).
int32_t
teardown(instance *inst)
{
	if (inst->lens != nullptr && inst->lens_on) {
		pq_lens_hint *lens = inst->lens;
		pq_sdk_guarded([lens] { lens->vtbl->disable(lens); }); // a failing switch is swallowed
		inst->lens_on = false;
	}
	if (inst->weaver != nullptr) {
		pq_destroyable *destroy = pq_sdk_weaver_destroyable(inst->weaver);
		if (!pq_sdk_guarded([destroy] { destroy->vtbl->destroy(destroy); })) {
			return 0;
		}
		inst->weaver = nullptr;
	}
	if (inst->context != nullptr) {
		auto remove = sdk<pq_sdk_context_delete_fn>(SDK_CONTEXT_DELETE);
		pq_context *context = inst->context;
		if (remove == nullptr || !pq_sdk_guarded([remove, context] { remove(context); })) {
			return 0;
		}
		inst->context = nullptr;
	}
	delete inst;
	return 1;
}

// Destroys an instance that create made; parks it when that stops. Call
// with g_lock held.
void
discard_locked(instance *inst)
{
	if (teardown(inst) == 0) {
		g_parked = inst;
	}
}

void
discard(instance *inst)
{
	AcquireSRWLockExclusive(&g_lock);
	discard_locked(inst);
	ReleaseSRWLockExclusive(&g_lock);
}

// The presence check: both libraries load from the runtime's folder.
bool
sdk_present()
{
	static const wchar_t *const libraries[] = {L"ParallumeDirectX.dll", L"ParallumeCore.dll"};
	static const char *const texts[] = {"Cannot load ParallumeDirectX.dll or its runtime dependencies",
	                                    "Cannot load ParallumeCore.dll or its runtime dependencies"};
	HMODULE loaded[2] = {};
	bool ok = true;
	for (int i = 0; i < 2 && ok; i++) {
		DWORD error = 0;
		loaded[i] = load_sdk(libraries[i], &error);
		if (loaded[i] == nullptr) {
			if (error != 0) {
				set_status("%s (Windows error %lu)", texts[i], (unsigned long)error);
			} else {
				set_status("%s", texts[i]);
			}
			ok = false;
		}
	}
	for (HMODULE lib : loaded) {
		if (lib != nullptr) {
			FreeLibrary(lib);
		}
	}
	return ok;
}

// The context and the configured D3D12 weaver; false with the status set.
bool
create_sdk_objects(instance *inst, ID3D12Device *device, HWND window)
{
	pq_sdk_context_create_fn create_context;
	pq_sdk_create_dx12_weaver_fn create_weaver;
	pq_sdk_context_initialize_fn initialize;
	if (!sdk_bind(SDK_CONTEXT_CREATE, &create_context, kCreateFailure)) {
		return false;
	}
	if (!sdk_run(kCreateFailure, [&] { inst->context = create_context(PQ_SDK_NETWORK_MODE); })) {
		return false;
	}
	if (inst->context == nullptr) {
		set_status("PQ runtime/service returned no context");
		return false;
	}
	if (!sdk_bind(SDK_CREATE_DX12_WEAVER, &create_weaver, kCreateFailure)) {
		return false;
	}
	pq_weaver_error_code result = -1;
	if (!sdk_run(kCreateFailure, [&] { result = create_weaver(inst->context, device, window, &inst->weaver); })) {
		return false;
	}
	if (result != PQ_WEAVER_SUCCESS || inst->weaver == nullptr) {
		set_status("PQ D3D12 weaver creation failed (SDK result %d)", (int)result);
		return false;
	}
	if (!sdk_bind(SDK_CONTEXT_INITIALIZE, &initialize, kCreateFailure)) {
		return false;
	}
	pq_weaver_base *base = pq_sdk_weaver_base(inst->weaver);
	return sdk_run(kCreateFailure, [&] {
		base->vtbl->set_latency_in_frames(base, 1);
		base->vtbl->set_option(base, true);
		base->vtbl->set_gamma_conversion(base, false, false);
		initialize(inst->context);
	});
}

void *
create_instance(ID3D12Device *device, HWND window)
{
	if (!sdk_present()) {
		return nullptr;
	}
	HMONITOR monitor = panel_monitor(window);
	if (monitor == nullptr) {
		return nullptr;
	}
	auto *inst = new instance{};
	inst->window = window;
	inst->monitor = monitor;
	if (!create_sdk_objects(inst, device, window) || !panel_matches(inst)) {
		discard(inst);
		return nullptr;
	}
	set_status("PQ weaver/context initialized; presentation not yet confirmed");
	return inst;
}

void *
pq_create(ID3D12Device *device, HWND__ *window)
{
	// A parked instance refuses every create until the host retires it with
	// destroy(NULL): the SDK that could not let go of it is not asked for
	// another context meanwhile.
	AcquireSRWLockExclusive(&g_lock);
	bool pending = g_parked != nullptr;
	ReleaseSRWLockExclusive(&g_lock);
	if (pending) {
		set_status("Prior PQ factory teardown is still pending");
		return nullptr;
	}
	if (device == nullptr || window == nullptr) {
		set_status("PQ factory needs an actual D3D12 device and window");
		return nullptr;
	}
	quiet_errors quiet;
	return create_instance(device, window);
}

constexpr uint32_t kBgra8 = 87; // DXGI_FORMAT_B8G8R8A8_UNORM

int32_t
pq_weave(void *handle, ID3D12GraphicsCommandList *list, ID3D12Resource *input, uint32_t width, uint32_t height,
         uint32_t format)
{
	auto *inst = static_cast<instance *>(handle);
	if (inst == nullptr || list == nullptr || input == nullptr || width == 0 || height == 0 || width % 2 != 0 ||
	    height % 2 != 0 || format != kBgra8) {
		set_status("PQ weave received incompatible host/list/texture extent or format");
		return 0;
	}
	if (MonitorFromWindow(inst->window, MONITOR_DEFAULTTONULL) != inst->monitor) {
		set_status("Game window moved away from the initialized PQ panel");
		return 0;
	}
	D3D12_RESOURCE_DESC desc = input->GetDesc();
	if (desc.Format != (DXGI_FORMAT)kBgra8 || desc.Width != 2ull * width || desc.Height != height) {
		set_status("PQ input must be the app-owned BGRA8 full stereo pair");
		return 0;
	}
	if (!inst->lens_attempted) {
		inst->lens_attempted = true;
		pq_sdk_lens_hint_create_fn create_lens;
		if (!sdk_bind(SDK_LENS_HINT_CREATE, &create_lens, kWeaveFailure) ||
		    !sdk_run(kWeaveFailure, [&] { inst->lens = create_lens(inst->context); })) {
			return 0;
		}
	}
	if (inst->lens != nullptr && !inst->lens_on) {
		if (!sdk_run(kWeaveFailure, [&] { inst->lens->vtbl->enable(inst->lens); })) {
			return 0;
		}
		inst->lens_on = true;
	}
	pq_dx12_weaver *weaver = inst->weaver;
	pq_weaver_base *base = pq_sdk_weaver_base(weaver);
	const D3D12_VIEWPORT viewport = {0.0f, 0.0f, (float)width, (float)height, 0.0f, 1.0f};
	const RECT scissor = {0, 0, (LONG)width, (LONG)height};
	bool woven = sdk_run(kWeaveFailure, [&] {
		weaver->vtbl->set_input_view_texture(weaver, input, 2 * width, height, kBgra8);
		weaver->vtbl->set_output_format(weaver, kBgra8);
		weaver->vtbl->set_command_list(weaver, list);
		weaver->vtbl->set_viewport(weaver, &viewport);
		weaver->vtbl->set_scissor_rect(weaver, &scissor);
		base->vtbl->weave(base);
	});
	if (!woven) {
		return 0;
	}
	set_status("PQ weave recorded; SDL presentation not yet confirmed");
	return 1;
}

int32_t
pq_destroy(void *handle)
{
	AcquireSRWLockExclusive(&g_lock);
	auto *inst = handle != nullptr ? static_cast<instance *>(handle) : g_parked;
	int32_t result = 1;
	if (inst != nullptr) {
		result = teardown(inst);
		if (result == 1 && inst == g_parked) {
			g_parked = nullptr;
		}
	}
	ReleaseSRWLockExclusive(&g_lock);
	return result;
}

const glimvex_kelvra_pq_api g_api = {1, sizeof(glimvex_kelvra_pq_api), pq_create, pq_weave, pq_destroy};

} // namespace

extern "C" const glimvex_kelvra_pq_api *
glimvex_kelvra_pq_get_api(int32_t version)
{
	return version == 1 ? &g_api : nullptr;
}

extern "C" const char *
glimvex_kelvra_pq_status(void)
{
	return g_status;
}
