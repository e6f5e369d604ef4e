// Finding the maker's SDK libraries for the class interface: by absolute
// path only, from the folder of the maker's registered runtime (or of
// PQ_RUNTIME_PATH when that is set), else from System32; and the guarded
// calls into them.

#include "kelvra_pq_sdk.h"

#include "kelvra_os.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace {

// Filled by load_once. g_v1_ok becomes true only after every required entry point resolves.
kelvra_pq_v1 g_v1;
bool g_v1_ok;
INIT_ONCE g_v1_once = INIT_ONCE_STATIC_INIT;

HMODULE
load_sdk_library(const wchar_t *name)
{
	// Slot 0 holds the PQ_RUNTIME_PATH folder and slot 1 the registered runtime's folder, so the
	// override is tried first. Slots left empty are skipped.
	wchar_t folders[2][KELVRA_PATH_MAX] = {};
	wchar_t source[KELVRA_PATH_MAX];
	if (kelvra_getenv_w("PQ_RUNTIME_PATH", source, KELVRA_PATH_MAX)) {
		kelvra_path_folder(source, folders[0], KELVRA_PATH_MAX);
	}
	if (kelvra_reg_read_string(KELVRA_PQ_RUNTIME_KEY, KELVRA_PQ_RUNTIME_VALUE, source, KELVRA_PATH_MAX, 512)) {
		kelvra_path_folder(source, folders[1], KELVRA_PATH_MAX);
	}
	for (const auto &folder : folders) {
		// Skips empty, relative and overlong folders, so no search-path lookup ever happens here.
		if (folder[0] == L'\0' || !kelvra_path_is_absolute(folder) ||
		    wcslen(folder) + wcslen(name) >= KELVRA_PATH_MAX) {
			continue;
		}
		wchar_t path[KELVRA_PATH_MAX];
		wcscpy(path, folder);
		wcscat(path, name);
		// A missing file simply moves on to the next folder. A file that exists but fails to load
		// is logged before moving on.
		if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
			continue;
		}
		HMODULE lib = (HMODULE)kelvra_load_library_absolute(path, "PQ SDK");
		if (lib != nullptr) {
			return lib;
		}
		U_LOG_W("PQ SDK: LoadLibraryExW('%ls') failed (err=%lu)", path, GetLastError());
	}
	// Reached only when neither folder yielded a loaded library.
	return (HMODULE)kelvra_load_library_system32(name);
}

template <typename T>
bool
resolve(HMODULE lib, const char *name, T *out)
{
	*out = lib != nullptr ? reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name))) : nullptr;
	// A null library yields a null pointer and false, so callers can chain calls without checking
	// the load first.
	return *out != nullptr;
}

BOOL CALLBACK
load_once(PINIT_ONCE, void *, void **)
{
	HMODULE core = load_sdk_library(L"ParallumeCore.dll");
	HMODULE displays = load_sdk_library(L"ParallumeDisplays.dll");
	if (core == nullptr || displays == nullptr) {
		U_LOG_E("PQ SDK: %ls not found (legacy interface unavailable)",
		        core == nullptr ? L"ParallumeCore.dll" : L"ParallumeDisplays.dll");
		// Returns TRUE even on failure, which completes the one-time init; g_v1_ok stays false and
		// kelvra_pq_v1_get returns null for the rest of the process, with no retry.
		return TRUE;
	}
	// The && chain stops at the first missing symbol, so later members may stay null. This is
	// harmless, because g_v1_ok is not set in that case.
	const bool ok = resolve(core, PQ_SDK_CONTEXT_CREATE, &g_v1.context_create) &&
	                resolve(core, PQ_SDK_CONTEXT_DELETE, &g_v1.context_delete) &&
	                resolve(core, PQ_SDK_CONTEXT_INITIALIZE, &g_v1.context_initialize) &&
	                resolve(displays, PQ_SDK_DISPLAY_MANAGER, &g_v1.display_manager);
	if (!ok) {
		U_LOG_E("PQ SDK: the SDK libraries lack a legacy entry point (legacy interface unavailable)");
		return TRUE;
	}
	// An SDK without the switchable lens still weaves, in 3D only.
	resolve(displays, PQ_SDK_LENS_HINT_CREATE, &g_v1.lens_hint_create);
	// The libraries stay loaded for the life of the process.
	g_v1_ok = true;
	return TRUE;
}

// The weaver creators, by library: each library is loaded once, at the
// first use of one of its creators.
struct creator_entry
{
	pq_sdk_creator which;
	const char *name; // as the logs show it; null for the unused entry
	const char *api;
	// Filled by load_creators_once; it stays null when the library or the symbol is missing.
	void *fn;
};
struct creator_library
{
	const wchar_t *file;
	INIT_ONCE once;
	creator_entry creators[2];
};

creator_library g_directx = {L"ParallumeDirectX.dll",
                             INIT_ONCE_STATIC_INIT,
                             {{PQ_SDK_CREATOR_DX11, "PQ::CreateDX11Weaver", "D3D11", nullptr},
                              {PQ_SDK_CREATOR_DX12, "PQ::CreateDX12Weaver", "D3D12", nullptr}}};
// The second creators slot is zero-initialised, so its null name makes load_creators_once skip it.
creator_library g_opengl = {
    L"ParallumeOpenGL.dll", INIT_ONCE_STATIC_INIT, {{PQ_SDK_CREATOR_GL, "PQ::CreateGLWeaver", "OpenGL", nullptr}}};

BOOL CALLBACK
load_creators_once(PINIT_ONCE, void *param, void **)
{
	auto *lib = static_cast<creator_library *>(param);
	HMODULE module = load_sdk_library(lib->file);
	// Each named creator is resolved and logged on its own, so one missing creator does not
	// disable the others in the same library.
	for (creator_entry &c : lib->creators) {
		if (c.name == nullptr) {
			continue;
		}
		const char *spelling = nullptr;
		if (module == nullptr) {
			U_LOG_E("PQ SDK: %ls not found (the %s weaver is unavailable)", lib->file, c.api);
		} else if ((c.fn = pq_sdk_find_creator(module, c.which, &spelling)) == nullptr) {
			U_LOG_E("PQ SDK: %ls lacks %s (the %s weaver is unavailable)", lib->file, c.name, c.api);
		} else {
			U_LOG_I("PQ SDK: %ls: %s bound returning %s", lib->file, c.name, spelling);
		}
	}
	return TRUE;
}

template <typename Fn>
Fn
creator(creator_library *lib, int index)
{
	// Runs once per library, not once per creator. A failed load is not retried, and every later
	// call returns the same null.
	InitOnceExecuteOnce(&lib->once, load_creators_once, lib, nullptr);
	return reinterpret_cast<Fn>(lib->creators[index].fn);
}

} // namespace

const kelvra_pq_v1 *
kelvra_pq_v1_get()
{
	InitOnceExecuteOnce(&g_v1_once, load_once, nullptr, nullptr);
	return g_v1_ok ? &g_v1 : nullptr;
}

pq_sdk_create_dx11_weaver_fn
kelvra_pq_v1_dx11_creator()
{
	return creator<pq_sdk_create_dx11_weaver_fn>(&g_directx, 0);
}

pq_sdk_create_dx12_weaver_fn
kelvra_pq_v1_dx12_creator()
{
	return creator<pq_sdk_create_dx12_weaver_fn>(&g_directx, 1);
}

pq_sdk_create_gl_weaver_fn
kelvra_pq_v1_gl_creator()
{
	return creator<pq_sdk_create_gl_weaver_fn>(&g_opengl, 0);
}

void
kelvra_pq_sdk_run(void (*fn)(void *arg), void *arg)
{
	kelvra_pq_sdk_thrown thrown = {};
	// pq_sdk_call returns true when fn completed; otherwise it filled thrown.fault.
	if (pq_sdk_call(fn, arg, &thrown.fault)) {
		return;
	}
	if (pq_sdk_is_server_not_available(thrown.fault.type)) {
		// Thrown as the derived type so that callers can catch an unreachable service separately;
		// a handler for the base type still catches it.
		throw kelvra_pq_server_not_available{thrown};
	}
	throw thrown;
}

pq_context *
kelvra_pq_sdk_context_create(const kelvra_pq_v1 *v1)
{
	pq_context *context = nullptr;
	// The lambda assigns through a reference. If the SDK throws, the exception propagates and
	// context is never returned.
	kelvra_pq_sdk_guard([&] { context = v1->context_create(PQ_SDK_NETWORK_MODE); });
	return context;
}

void
kelvra_pq_sdk_context_delete(const kelvra_pq_v1 *v1, pq_context *context)
{
	kelvra_pq_sdk_guard([&] { v1->context_delete(context); });
}

void
kelvra_pq_sdk_context_initialize(const kelvra_pq_v1 *v1, pq_context *context)
{
	kelvra_pq_sdk_guard([&] { v1->context_initialize(context); });
}

pq_sdk_display *
kelvra_pq_sdk_primary_display(const kelvra_pq_v1 *v1, pq_context *context, bool *out_no_manager)
{
	pq_display_manager *manager = nullptr;
	pq_sdk_display *display = nullptr;
	kelvra_pq_sdk_guard([&] {
		manager = v1->display_manager(context);
		if (manager != nullptr) {
			display = manager->vtbl->get_primary_active_display(manager);
		}
	});
	// Set only when no exception escaped the guard; on a throw, *out_no_manager keeps its previous
	// value.
	if (out_no_manager != nullptr) {
		*out_no_manager = manager == nullptr;
	}
	return display;
}

kelvra_pq_sdk_display_facts
kelvra_pq_sdk_display_read(pq_sdk_display *display, bool sizes)
{
	kelvra_pq_sdk_display_facts f = {};
	if (display == nullptr) {
		return f;
	}
	kelvra_pq_sdk_guard([&] {
		f.valid = display->vtbl->is_valid(display);
		// An invalid display leaves the rectangle and sizes zeroed from the initialiser.
		if (!f.valid) {
			return;
		}
		display->vtbl->get_screen_rect(display, &f.left, &f.top, &f.right, &f.bottom);
		if (sizes) {
			f.width_cm = display->vtbl->get_physical_width_cm(display);
			f.height_cm = display->vtbl->get_physical_height_cm(display);
			f.view_width = display->vtbl->get_recommended_view_width(display);
			f.view_height = display->vtbl->get_recommended_view_height(display);
		}
	});
	return f;
}

pq_vec3f
kelvra_pq_sdk_default_viewing_position(pq_sdk_display *display)
{
	pq_vec3f position = {};
	kelvra_pq_sdk_guard([&] { display->vtbl->get_default_viewing_position(display, &position); });
	return position;
}

pq_lens_hint *
kelvra_pq_sdk_lens_hint_create(const kelvra_pq_v1 *v1, pq_context *context)
{
	pq_lens_hint *lens = nullptr;
	// Without the optional entry point, no SDK call is made and null is returned.
	if (v1->lens_hint_create != nullptr) {
		kelvra_pq_sdk_guard([&] { lens = v1->lens_hint_create(context); });
	}
	return lens;
}

void
kelvra_pq_sdk_lens_set(pq_lens_hint *lens, bool on_3d)
{
	kelvra_pq_sdk_guard([&] { on_3d ? lens->vtbl->enable(lens) : lens->vtbl->disable(lens); });
}

int32_t
kelvra_pq_sdk_lens_state(pq_lens_hint *lens, uint64_t a, uint64_t b)
{
	int32_t state = 0;
	kelvra_pq_sdk_guard([&] { state = lens->vtbl->get_state(lens, a, b); });
	return state;
}

void
kelvra_pq_sdk_weaver_destroy(void *weaver)
{
	// The destroyable interface is found outside the guard; only the virtual call itself runs
	// under it.
	pq_destroyable *d = pq_sdk_weaver_destroyable(weaver);
	kelvra_pq_sdk_guard([&] { d->vtbl->destroy(d); });
}

void
kelvra_pq_sdk_weaver_set_option(void *weaver, bool on)
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	kelvra_pq_sdk_guard([&] { b->vtbl->set_option(b, on); });
}

void
kelvra_pq_sdk_weaver_set_latency(void *weaver, uint64_t latency_us)
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	kelvra_pq_sdk_guard([&] { b->vtbl->set_latency(b, latency_us); });
}

void
kelvra_pq_sdk_weaver_set_window(void *weaver, void *window)
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	kelvra_pq_sdk_guard([&] { b->vtbl->set_window_handle(b, static_cast<HWND__ *>(window)); });
}

void
kelvra_pq_sdk_weaver_set_gamma(void *weaver, bool decode_input, bool encode_output)
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	kelvra_pq_sdk_guard([&] { b->vtbl->set_gamma_conversion(b, decode_input, encode_output); });
}

void
kelvra_pq_sdk_weaver_weave(void *weaver)
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	kelvra_pq_sdk_guard([&] { b->vtbl->weave(b); });
}

void
kelvra_pq_sdk_weaver_eyes(void *weaver, float left_mm[3], float right_mm[3])
{
	pq_weaver_base *b = pq_sdk_weaver_base(weaver);
	pq_vec3f l = {}, r = {};
	kelvra_pq_sdk_guard([&] { b->vtbl->get_predicted_eye_positions(b, &l, &r); });
	// Copied only after the guard returns normally; on a throw, the caller's arrays are left
	// untouched.
	const float out[2][3] = {{l.x, l.y, l.z}, {r.x, r.y, r.z}};
	for (int i = 0; i < 3; i++) {
		left_mm[i] = out[0][i];
		right_mm[i] = out[1][i];
	}
}
