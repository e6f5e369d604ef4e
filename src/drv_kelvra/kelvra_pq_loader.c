/*
 * Loads the PQ runtime DLL once per process, on the first pqCreateInstance, agrees the interface
 * version and copies the runtime's dispatch table into g_loader; the pq entry points here are
 * stubs that call through one slot of that table. Only pqCreateInstance triggers the load, so the
 * other stubs answer with their empty results until an instance has been asked for. A failed load
 * is final: the one-time callback reports success either way, leaving the table zeroed and the
 * stubs returning error codes.
 */
#include "kelvra_pq_loader.h"

#include "kelvra_os.h"

#include "u_logging.h"

#include <windows.h>

#include <string.h>

// The loader's state: cleared in full before the one load attempt, written
// only during it, read without a lock afterwards.
static struct
{
	// Indexed by the PQ_SLOT_ constants; a null slot means the runtime lacks that function or
	// nothing is loaded.
	void *table[PQ_DISPATCH_SLOT_COUNT];
	HMODULE library;
	bool attempted;
	// Full path of the loaded library; copies stop one character short of the buffer, which was
	// zeroed first, so it stays terminated.
	wchar_t path[KELVRA_PATH_MAX];
} g_loader;

// InitOnceExecuteOnce runs load_once once even under concurrent callers, blocking the others until
// it returns.
static INIT_ONCE g_load_once = INIT_ONCE_STATIC_INIT;

static HMODULE
try_path(const wchar_t *path, const char *what)
{
	HMODULE lib = (HMODULE)kelvra_load_library_absolute(path, what);
	if (lib != NULL) {
		wcsncpy(g_loader.path, path, KELVRA_PATH_MAX - 1);
	}
	return lib;
}

static HMODULE
find_runtime(void)
{
	wchar_t path[KELVRA_PATH_MAX];

	// An explicit path is the only place looked at.
	if (kelvra_getenv_w("PQ_RUNTIME_PATH", path, KELVRA_PATH_MAX)) {
		HMODULE lib = try_path(path, "PQ_RUNTIME_PATH");
		if (lib == NULL && kelvra_path_is_absolute(path)) {
			U_LOG_W("PQ runtime: PQ_RUNTIME_PATH='%ls' could not be loaded (err=%lu) - no other location is tried",
			        path, GetLastError());
		}
		return lib;
	}

	wchar_t registered[KELVRA_PATH_MAX];
	bool have_registered = kelvra_reg_read_string(KELVRA_PQ_RUNTIME_KEY, KELVRA_PQ_RUNTIME_VALUE, registered,
	                                              KELVRA_PATH_MAX, 512);
	if (have_registered) {
		HMODULE lib = try_path(registered, "PQ runtime RuntimePath");
		if (lib != NULL) {
			return lib;
		}
	}

	// Beside the host program.
	DWORD n = GetModuleFileNameW(NULL, path, KELVRA_PATH_MAX);
	wchar_t folder[KELVRA_PATH_MAX];
	if (n > 0 && n < KELVRA_PATH_MAX && kelvra_path_folder(path, folder, KELVRA_PATH_MAX)) {
		size_t len = wcslen(folder) + wcslen(KELVRA_PQ_RUNTIME_DLL);
		if ((len + 1) * sizeof(wchar_t) <= 512) {
			wcscpy(path, folder);
			wcscat(path, KELVRA_PQ_RUNTIME_DLL);
			// Only a file that exists is passed on to be loaded.
			if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
				HMODULE lib = try_path(path, "PQ runtime beside the program");
				if (lib != NULL) {
					return lib;
				}
			}
		}
	}

	// The bare name: System32, then the registered runtime's folder; never
	// the default search order (current folder, PATH).
	HMODULE lib = (HMODULE)kelvra_load_library_system32(KELVRA_PQ_RUNTIME_DLL);
	if (lib != NULL) {
		// The bare-name load gives no path, so it is read back from the module.
		GetModuleFileNameW(lib, g_loader.path, KELVRA_PATH_MAX);
		return lib;
	}
	// Reached only when the registered full path did not load; the same file name is tried in that
	// path's folder.
	if (have_registered && kelvra_path_folder(registered, folder, KELVRA_PATH_MAX) &&
	    wcslen(folder) + wcslen(KELVRA_PQ_RUNTIME_DLL) < KELVRA_PATH_MAX) {
		wcscpy(path, folder);
		wcscat(path, KELVRA_PQ_RUNTIME_DLL);
		if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
			return try_path(path, "PQ runtime in the registered folder");
		}
	}
	return NULL;
}

// Returns to the not-loaded state: the library is released and every slot cleared, while attempted
// stays true.
static void
unload(void)
{
	if (g_loader.library != NULL) {
		FreeLibrary(g_loader.library);
	}
	g_loader.library = NULL;
	g_loader.path[0] = L'\0';
	memset(g_loader.table, 0, sizeof(g_loader.table));
}

static BOOL CALLBACK
load_once(PINIT_ONCE once, void *param, void **context)
{
	memset(&g_loader, 0, sizeof(g_loader));
	g_loader.attempted = true;

	g_loader.library = find_runtime();
	if (g_loader.library == NULL) {
		return TRUE;
	}
	PFN_pqNegotiateVersion negotiate =
	    (PFN_pqNegotiateVersion)(void *)GetProcAddress(g_loader.library, PQ_NEGOTIATE_EXPORT);
	PFN_pqGetDispatchTable get_table =
	    (PFN_pqGetDispatchTable)(void *)GetProcAddress(g_loader.library, PQ_DISPATCH_EXPORT);
	if (negotiate == NULL || get_table == NULL) {
		U_LOG_W("PQ runtime '%ls' lacks %s - not used", g_loader.path,
		        negotiate == NULL ? PQ_NEGOTIATE_EXPORT : PQ_DISPATCH_EXPORT);
		unload();
		return TRUE;
	}
	// The version is agreed before the table is requested; a negative result from either call
	// unloads the runtime.
	pq_result r = negotiate(PQ_LOADER_VERSION);
	if (r < 0) {
		U_LOG_W("PQ runtime '%ls' refused interface version 1.0.0 (%d) - not used", g_loader.path, r);
		unload();
		return TRUE;
	}
	r = get_table(g_loader.table, PQ_DISPATCH_TABLE_SIZE);
	if (r < 0) {
		U_LOG_W("PQ runtime '%ls' refused its dispatch table (%d) - not used", g_loader.path, r);
		unload();
		return TRUE;
	}
	U_LOG_I("PQ runtime loaded from '%ls'", g_loader.path);
	return TRUE;
}

static void
ensure_loaded(void)
{
	InitOnceExecuteOnce(&g_load_once, load_once, NULL, NULL);
}

// Read without a lock; g_loader.library only changes inside load_once.
bool
kelvra_pq_loader_loaded(void)
{
	return g_loader.library != NULL;
}

bool
kelvra_pq_loader_runtime_path(wchar_t *out, size_t out_chars)
{
	// With no room nothing is written; otherwise the path is cut to out_chars - 1 characters and
	// terminated.
	if (out_chars == 0) {
		return false;
	}
	out[0] = L'\0';
	if (g_loader.library == NULL) {
		return false;
	}
	wcsncpy(out, g_loader.path, out_chars - 1);
	out[out_chars - 1] = L'\0';
	return true;
}

/*
 *
 * The stubs.
 *
 */

#define KELVRA_PQ_FIRST_(a, ...) a
// Picks the first argument of a parenthesised list: KELVRA_PQ_FIRST((w, x, y)) gives w, the handle
// each generated stub checks.
#define KELVRA_PQ_FIRST(args) KELVRA_PQ_FIRST_ args

// Stub for a call on a handle: a null first argument returns PQ_ERROR_HANDLE_INVALID without
// touching the table, and an empty slot returns the entry's empty value.
#define KELVRA_PQ_STUB_HANDLE(slot, name, empty, params, args)                                                         \
	pq_result name params                                                                                          \
	{                                                                                                              \
		if (KELVRA_PQ_FIRST(args) == NULL) {                                                                   \
			return PQ_ERROR_HANDLE_INVALID;                                                                \
		}                                                                                                      \
		PFN_##name fn = (PFN_##name)g_loader.table[slot];                                                      \
		return fn != NULL ? fn args : (empty);                                                                 \
	}
// Stub for destroying: a null handle means there is nothing to destroy, so it succeeds.
#define KELVRA_PQ_STUB_DESTROY(slot, name, empty, params, args)                                                        \
	pq_result name params                                                                                          \
	{                                                                                                              \
		if (KELVRA_PQ_FIRST(args) == NULL) {                                                                   \
			return PQ_SUCCESS;                                                                             \
		}                                                                                                      \
		PFN_##name fn = (PFN_##name)g_loader.table[slot];                                                      \
		return fn != NULL ? fn args : (empty);                                                                 \
	}
// Entries of this kind generate no stub here.
#define KELVRA_PQ_STUB_SPECIAL(slot, name, empty, params, args)
#define KELVRA_PQ_STUB(slot, name, kind, empty, params, args) KELVRA_PQ_STUB_##kind(slot, name, empty, params, args)
KELVRA_PQ_ENTRIES(KELVRA_PQ_STUB)

pq_result
pqCreateInstance(const pq_instance_create_info *info, pq_instance *out)
{
	// The one place the runtime is loaded; with no runtime or no slot the result is
	// PQ_ERROR_RUNTIME_UNAVAILABLE.
	ensure_loaded();
	PFN_pqCreateInstance fn = (PFN_pqCreateInstance)g_loader.table[PQ_SLOT_pqCreateInstance];
	return fn != NULL ? fn(info, out) : PQ_ERROR_RUNTIME_UNAVAILABLE;
}

pq_result
pqGetTimeUs(pq_instance instance, uint64_t *out_us)
{
	// The handle is checked before the output pointer, so a null handle with a null pointer
	// reports the handle.
	if (instance == NULL) {
		return PQ_ERROR_HANDLE_INVALID;
	}
	if (out_us == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	PFN_pqGetTimeUs fn = (PFN_pqGetTimeUs)g_loader.table[PQ_SLOT_pqGetTimeUs];
	return fn != NULL ? fn(instance, out_us) : PQ_ERROR_FUNCTION_UNSUPPORTED;
}

pq_result
pqWeaverSnapToPhase(pq_weaver weaver, int32_t origin_x, int32_t origin_y, int32_t x, int32_t y, int32_t *out_x,
                    int32_t *out_y)
{
	// Checked first because the outputs are written before the handle check.
	if (out_x == NULL || out_y == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	// The unsnapped position, so that a failed snap leaves a usable answer.
	*out_x = x;
	*out_y = y;
	if (weaver == NULL) {
		return PQ_ERROR_HANDLE_INVALID;
	}
	PFN_pqWeaverSnapToPhase fn = (PFN_pqWeaverSnapToPhase)g_loader.table[PQ_SLOT_pqWeaverSnapToPhase];
	return fn != NULL ? fn(weaver, origin_x, origin_y, x, y, out_x, out_y) : PQ_ERROR_FUNCTION_UNSUPPORTED;
}
