// Finding the maker's SDK libraries for the legacy interface: by absolute
// path only, from the folder of the maker's registered runtime (or of
// PQ_RUNTIME_PATH when that is set), else from System32.

#include "kelvra_pq_v1.h"

#include "kelvra_os.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <windows.h>

#include <cwchar>

namespace {

// Entry points of the legacy interface, filled once by load_once; g_v1_ok is set only when every
// required one resolved.
kelvra_pq_v1 g_v1;
bool g_v1_ok;
INIT_ONCE g_v1_once = INIT_ONCE_STATIC_INIT;

HMODULE
load_sdk_library(const wchar_t *name)
{
	// Slot 0 comes from PQ_RUNTIME_PATH and slot 1 from the registered runtime, tried in that
	// order; a slot stays empty when its source is unset.
	wchar_t folders[2][KELVRA_PATH_MAX] = {};
	wchar_t source[KELVRA_PATH_MAX];
	if (kelvra_getenv_w("PQ_RUNTIME_PATH", source, KELVRA_PATH_MAX)) {
		kelvra_path_folder(source, folders[0], KELVRA_PATH_MAX);
	}
	if (kelvra_reg_read_string(KELVRA_PQ_RUNTIME_KEY, KELVRA_PQ_RUNTIME_VALUE, source, KELVRA_PATH_MAX, 512)) {
		kelvra_path_folder(source, folders[1], KELVRA_PATH_MAX);
	}
	for (const auto &folder : folders) {
		// Empty or relative folders are skipped, as is any folder whose joined path would not fit.
		if (folder[0] == L'\0' || !kelvra_path_is_absolute(folder) ||
		    wcslen(folder) + wcslen(name) >= KELVRA_PATH_MAX) {
			continue;
		}
		wchar_t path[KELVRA_PATH_MAX];
		wcscpy(path, folder);
		wcscat(path, name);
		// An absent file is skipped without a log; only a file that exists but fails to load logs
		// a warning.
		if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
			continue;
		}
		HMODULE lib = (HMODULE)kelvra_load_library_absolute(path, "PQ SDK");
		if (lib != nullptr) {
			return lib;
		}
		U_LOG_W("PQ SDK: LoadLibraryExW('%ls') failed (err=%lu)", path, GetLastError());
	}
	// Last resort: the same name from System32.
	return (HMODULE)kelvra_load_library_system32(name);
}

// A null library or a missing export both give a null pointer and false.
template <typename T>
bool
resolve(HMODULE lib, const char *name, T *out)
{
	*out = lib != nullptr ? reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name))) : nullptr;
	return *out != nullptr;
}

BOOL CALLBACK
load_once(PINIT_ONCE, void *, void **)
{
	HMODULE core = load_sdk_library(L"ParallumeCore.dll");
	HMODULE displays = load_sdk_library(L"ParallumeDisplays.dll");
	// Both libraries are required; the log names core when it is missing, else the displays
	// library.
	if (core == nullptr || displays == nullptr) {
		U_LOG_E("PQ SDK: %ls not found (legacy interface unavailable)",
		        core == nullptr ? L"ParallumeCore.dll" : L"ParallumeDisplays.dll");
		// Returns TRUE even on failure, so the once-block is marked done: loading is never retried
		// and g_v1_ok stays false for the process.
		return TRUE;
	}
	// The && chain stops at the first missing entry point.
	const bool ok = resolve(core, KELVRA_PQ_V1_CONTEXT_CREATE, &g_v1.context_create) &&
	                resolve(core, KELVRA_PQ_V1_CONTEXT_DELETE, &g_v1.context_delete) &&
	                resolve(core, KELVRA_PQ_V1_CONTEXT_INITIALIZE, &g_v1.context_initialize) &&
	                resolve(displays, KELVRA_PQ_V1_DISPLAY_MANAGER, &g_v1.display_manager);
	if (!ok) {
		U_LOG_E("PQ SDK: the SDK libraries lack a legacy entry point (legacy interface unavailable)");
		return TRUE;
	}
	// An SDK without the switchable lens still weaves, in 3D only.
	resolve(displays, KELVRA_PQ_V1_LENS_HINT_CREATE, &g_v1.lens_hint_create);
	// The libraries stay loaded for the life of the process.
	g_v1_ok = true;
	return TRUE;
}

// Both D3D creators come from one library and one once-block; either can be null on its own.
kelvra_pq_v1_create_dx11_weaver_fn g_dx11_creator;
kelvra_pq_v1_create_dx12_weaver_fn g_dx12_creator;
INIT_ONCE g_dx11_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK
load_directx_once(PINIT_ONCE, void *, void **)
{
	HMODULE directx = load_sdk_library(L"ParallumeDirectX.dll");
	if (directx == nullptr) {
		U_LOG_E("PQ SDK: ParallumeDirectX.dll not found (the legacy D3D11 weaver is unavailable)");
		return TRUE;
	}
	if (!resolve(directx, KELVRA_PQ_V1_CREATE_DX11_WEAVER, &g_dx11_creator)) {
		U_LOG_E("PQ SDK: ParallumeDirectX.dll lacks PQ::CreateDX11Weaver (the legacy D3D11 weaver is unavailable)");
	}
	if (!resolve(directx, KELVRA_PQ_V1_CREATE_DX12_WEAVER, &g_dx12_creator)) {
		U_LOG_E("PQ SDK: ParallumeDirectX.dll lacks PQ::CreateDX12Weaver (the legacy D3D12 weaver is unavailable)");
	}
	return TRUE;
}

kelvra_pq_v1_create_gl_weaver_fn g_gl_creator;
INIT_ONCE g_gl_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK
load_opengl_once(PINIT_ONCE, void *, void **)
{
	HMODULE opengl = load_sdk_library(L"ParallumeOpenGL.dll");
	if (opengl == nullptr) {
		U_LOG_E("PQ SDK: ParallumeOpenGL.dll not found (the legacy OpenGL weaver is unavailable)");
		return TRUE;
	}
	if (!resolve(opengl, KELVRA_PQ_V1_CREATE_GL_WEAVER, &g_gl_creator)) {
		U_LOG_E("PQ SDK: ParallumeOpenGL.dll lacks PQ::CreateGLWeaver (the legacy OpenGL weaver is unavailable)");
	}
	return TRUE;
}

} // namespace

const kelvra_pq_v1 *
kelvra_pq_v1_get()
{
	// Null when any required entry point was missing.
	InitOnceExecuteOnce(&g_v1_once, load_once, nullptr, nullptr);
	return g_v1_ok ? &g_v1 : nullptr;
}

kelvra_pq_v1_create_dx11_weaver_fn
kelvra_pq_v1_dx11_creator()
{
	InitOnceExecuteOnce(&g_dx11_once, load_directx_once, nullptr, nullptr);
	return g_dx11_creator;
}

kelvra_pq_v1_create_dx12_weaver_fn
kelvra_pq_v1_dx12_creator()
{
	// Shares the D3D11 once-block because load_directx_once resolves both creators.
	InitOnceExecuteOnce(&g_dx11_once, load_directx_once, nullptr, nullptr);
	return g_dx12_creator;
}

kelvra_pq_v1_create_gl_weaver_fn
kelvra_pq_v1_gl_creator()
{
	InitOnceExecuteOnce(&g_gl_once, load_opengl_once, nullptr, nullptr);
	return g_gl_creator;
}
