// The input-provider loader.
#include "target_input_plugin.h"

#include "os_threading.h"
#include "target_plugin.h"
#include "target_plugin_guard.h"
#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Registry.
 *
 */

static void
utf8_of(const wchar_t *w, char *out, size_t size)
{
	// Starts empty so that a failed conversion leaves an empty string, never leftover bytes; the
	// input is null-terminated (length -1), so a result that fits carries its own terminator.
	out[0] = '\0';
	// When the UTF-8 form does not fit in size bytes the call fails and returns 0, so an overlong
	// name becomes an empty string rather than a cut-off one.
	if (WideCharToMultiByte(CP_UTF8, 0, w, -1, out, (int)size, NULL, NULL) == 0) {
		out[0] = '\0';
	}
	// Forces termination at the last byte whatever the conversion wrote.
	out[size - 1] = '\0';
}

static void
read_text(HKEY key, const wchar_t *name, char *out, size_t size)
{
	wchar_t buf[512];
	// One wchar_t is held back from the byte count so that the terminator written below always has
	// room, even when the value fills the buffer (1022 bytes read, terminator at index 511).
	DWORD type = 0, bytes = sizeof(buf) - sizeof(wchar_t);
	out[0] = '\0';
	// A value too long for the buffer, a missing value or a non-string type all leave out empty.
	if (RegQueryValueExW(key, name, NULL, &type, (BYTE *)buf, &bytes) != ERROR_SUCCESS || type != REG_SZ) {
		return;
	}
	// Registry strings need not be stored with a terminator, so one is placed right after the
	// bytes actually read.
	buf[bytes / sizeof(wchar_t)] = L'\0';
	utf8_of(buf, out, size);
}

static bool
read_dword(HKEY key, const wchar_t *name, DWORD *out)
{
	// The type check means a value of another type reports false and the caller falls back to its
	// default, even if out was written.
	DWORD type = 0, bytes = sizeof(*out);
	return RegQueryValueExW(key, name, NULL, &type, (BYTE *)out, &bytes) == ERROR_SUCCESS && type == REG_DWORD;
}

int
input_enumerate_registry(struct input_provider_record *records, int capacity)
{
	HKEY root;
	// A missing root key is the normal case of no installed providers, so it is logged at info
	// level and yields zero records.
	LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, INPUT_PROVIDERS_REGISTRY_ROOT, 0, KEY_READ | KEY_WOW64_64KEY, &root);
	if (rc != ERROR_SUCCESS) {
		U_LOG_I("input plugin loader: registry root HKLM\\Software\\Halvorn\\InputProviders absent (rc=%ld) — no "
		        "providers to try.",
		        (long)rc);
		return 0;
	}
	int count = 0;
	for (DWORD index = 0;; index++) {
		wchar_t name[257];
		// The length is in/out and is redeclared on every pass, so each call again offers the full
		// 257-character buffer.
		DWORD name_len = 257;
		rc = RegEnumKeyExW(root, index, name, &name_len, NULL, NULL, NULL, NULL);
		if (rc == ERROR_NO_MORE_ITEMS) {
			break;
		}
		if (rc != ERROR_SUCCESS) {
			U_LOG_W("input plugin loader: RegEnumKeyEx failed (rc=%ld) at index %lu — stopping.", (long)rc,
			        (unsigned long)(index + 1));
			break;
		}
		// Checked before opening the next subkey, so when more subkeys exist than there is
		// capacity, enumeration stops with exactly capacity records.
		if (count >= capacity) {
			U_LOG_W("input plugin loader: more than %d registered providers — truncating.", capacity);
			break;
		}
		HKEY sub;
		if (RegOpenKeyExW(root, name, 0, KEY_READ | KEY_WOW64_64KEY, &sub) != ERROR_SUCCESS) {
			// A subkey that cannot be opened uses no slot; count is unchanged and the next key may
			// fill it.
			continue;
		}
		struct input_provider_record *r = &records[count];
		memset(r, 0, sizeof(*r));
		// As in read_text, one wchar_t stays free for the terminator.
		DWORD type = 0, bytes = sizeof(r->binary) - sizeof(wchar_t);
		if (RegQueryValueExW(sub, L"Binary", NULL, &type, (BYTE *)r->binary, &bytes) != ERROR_SUCCESS ||
		    type != REG_SZ || bytes == 0) {
			U_LOG_W("input plugin loader: subkey '%ls' missing required 'Binary' value — skipping.", name);
			// The slot is cleared again so the next accepted subkey fills it from zero.
			memset(r, 0, sizeof(*r));
			RegCloseKey(sub);
			continue;
		}
		r->binary[bytes / sizeof(wchar_t)] = L'\0';
		utf8_of(name, r->id, sizeof(r->id));
		read_text(sub, L"DisplayName", r->display_name, sizeof(r->display_name));
		read_text(sub, L"Vendor", r->vendor, sizeof(r->vendor));
		read_text(sub, L"Version", r->version, sizeof(r->version));
		DWORD v = 0;
		// Defaults: ProbeOrder 100 when absent or not a DWORD; Enabled counts as on unless present
		// and zero.
		r->probe_order = read_dword(sub, L"ProbeOrder", &v) ? v : 100;
		r->enabled = read_dword(sub, L"Enabled", &v) ? (v != 0) : 1;
		RegCloseKey(sub);
		count++;
	}
	RegCloseKey(root);
	return count;
}

static int
compare_records(const void *pa, const void *pb)
{
	const struct input_provider_record *a = (const struct input_provider_record *)pa;
	const struct input_provider_record *b = (const struct input_provider_record *)pb;
	// Compares instead of subtracting, because the difference of two uint32_t values would wrap (1
	// minus 2 becomes a large positive number).
	if (a->probe_order != b->probe_order) {
		return a->probe_order < b->probe_order ? -1 : 1;
	}
	return strcmp(a->id, b->id);
}

void
input_sort_records(struct input_provider_record *records, int count)
{
	qsort(records, (size_t)count, sizeof(*records), compare_records);
}

bool
target_read_force_qwerty(void)
{
	DWORD value = 0, type = 0, bytes = sizeof(value);
	// RRF_RT_REG_DWORD makes any other value type fail, so a string "1" reads as false, as does a
	// missing key.
	LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Input", L"ForceQwerty",
	                       RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, &type, &value, &bytes);
	return rc == ERROR_SUCCESS && value != 0;
}

/*
 *
 * Geometry and the host query.
 *
 */

static struct
{
	// A fourth state, 2, marks that one thread is creating the mutex; others spin until it becomes
	// 1 or -1.
	int32_t mutex_state; // 0 not made, 1 made, -1 failed
	struct os_mutex mutex;
	// Separates "never published" from a published geometry whose fields are all zero.
	bool published;
	kvb_input_display_geometry geometry;
} g_geo;

static bool
geometry_lock(void)
{
	int32_t state = __atomic_load_n(&g_geo.mutex_state, __ATOMIC_ACQUIRE);
	if (state == 0) {
		int32_t expected = 0;
		// Only the thread that moves 0 to 2 runs os_mutex_init; the rest fall into the wait loop
		// below.
		if (__atomic_compare_exchange_n(&g_geo.mutex_state, &expected, 2, false, __ATOMIC_ACQ_REL,
		                                __ATOMIC_ACQUIRE)) {
			__atomic_store_n(&g_geo.mutex_state, os_mutex_init(&g_geo.mutex) == 0 ? 1 : -1, __ATOMIC_RELEASE);
		}
		while ((state = __atomic_load_n(&g_geo.mutex_state, __ATOMIC_ACQUIRE)) == 2) {
			// Yields the time slice while the creating thread finishes.
			Sleep(0);
		}
	}
	if (state == 1) {
		os_mutex_lock(&g_geo.mutex);
		return true;
	}
	// On -1 no lock is held, and geometry_unlock(false) then does nothing.
	return false;
}

static void
geometry_unlock(bool locked)
{
	if (locked) {
		os_mutex_unlock(&g_geo.mutex);
	}
}

void
target_input_plugin_set_display_geometry(const kvb_input_display_geometry *geometry)
{
	if (geometry == NULL) {
		return;
	}
	const bool locked = geometry_lock();
	g_geo.geometry = *geometry;
	g_geo.geometry.size = sizeof(kvb_input_display_geometry);
	g_geo.published = true;
	// A local copy is taken under the lock so that logging runs after the unlock, and the lock is
	// held only for the copy.
	const kvb_input_display_geometry g = g_geo.geometry;
	geometry_unlock(locked);
	U_LOG_W("input plugin loader: display geometry published to providers: %.4f x %.4f m, nominal viewer (%.4f, "
	        "%.4f, %.4f) m.",
	        g.display_width_m, g.display_height_m, g.nominal_viewer_x, g.nominal_viewer_y, g.nominal_viewer_z);
}

int32_t
target_input_plugin_host_query(void *buffer)
{
	if (buffer == NULL) {
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}
	uint32_t size;
	memcpy(&size, buffer, sizeof(size));
	// The buffer must hold at least its own u32 size field.
	if (size < 4) {
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}
	const bool locked = geometry_lock();
	const bool published = g_geo.published;
	const kvb_input_display_geometry g = g_geo.geometry;
	geometry_unlock(locked);
	if (!published) {
		return KVB_ERROR_INPUT_HOST_GEOMETRY_NOT_READY;
	}
	// Copies no more than the caller declared and no more than the geometry has. With a declared
	// size of 12 only the first 12 bytes are written; with 40, 24 bytes are written and the
	// remaining 16 stay untouched.
	memcpy(buffer, &g, size < sizeof(g) ? size : sizeof(g));
	// Writes the caller's declared size back over the copied size field, so the buffer keeps
	// saying how large it is.
	memcpy(buffer, &size, sizeof(size));
	return KVB_SUCCESS;
}

/*
 *
 * Discovery.
 *
 */

struct loaded_provider
{
	const kvb_input_plugin_iface *iface;
	void *context;
	// Kept from the registry record so that it can be reported per provider after discovery.
	uint32_t probe_order;
};

static struct
{
	// Set before any work is done, so later calls return at once even when discovery was switched
	// off or found nothing.
	bool discovered;
	struct loaded_provider providers[INPUT_PROVIDERS_MAX];
	int count;
	int declined;
	int failed;
	kvb_input_plugin_host_info host_info;
} g_loader;

// Whether a provider binary may be loaded: the plug-in host's path guard
// (build trees refused unless HVN_ALLOW_DEV_PLUGIN_PATHS allows them, other
// paths outside the install locations warned about), then the pre-load
// sanitiser stages the binary's tracer-unsafe dependencies.
static bool
input_plugin_vet_binary(const wchar_t *path, const char *id)
{
	if (target_plugin_path_check(path, id, "input plugin") == TARGET_PLUGIN_PATH_REFUSED) {
		return false;
	}
	target_plugin_preload_sanitize(path);
	return true;
}

static const char *
or_registry(const char *table_text, const char *registry_text)
{
	// Prefers the provider's self-reported text and falls back to the registry value when the
	// provider gives none.
	return table_text != NULL ? table_text : registry_text;
}

enum try_result
{
	TRY_ACCEPTED,
	TRY_DECLINED,
	TRY_FAILED,
};

static enum try_result
input_try_load_one(const struct input_provider_record *r, const kvb_input_plugin_iface **out_iface, void **out_context)
{
	*out_iface = NULL;
	*out_context = NULL;
	if (!input_plugin_vet_binary(r->binary, r->id)) {
		return TRY_FAILED;
	}
	U_LOG_W("input plugin loader:   %s: loading provider binary %ls", r->id, r->binary);
	// With an absolute path, this flag makes the loader resolve the provider's own dependencies
	// from the provider's directory.
	HMODULE module = LoadLibraryExW(r->binary, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
	if (module == NULL) {
		U_LOG_W("input plugin loader:   %s: LoadLibrary(%ls) failed (err=%lu).", r->id, r->binary,
		        (unsigned long)GetLastError());
		return TRY_FAILED;
	}
	kvb_input_plugin_negotiate_fn negotiate =
	    (kvb_input_plugin_negotiate_fn)(void *)GetProcAddress(module, KVB_INPUT_PLUGIN_NEGOTIATE_NAME);
	if (negotiate == NULL) {
		U_LOG_W("input plugin loader:   %s: missing entry point '%s' — skipping.", r->id,
		        KVB_INPUT_PLUGIN_NEGOTIATE_NAME);
		// Every rejecting path unloads the module; only an accepted provider stays loaded, and no
		// module handle is kept for it.
		FreeLibrary(module);
		return TRY_FAILED;
	}
	kvb_input_plugin_iface *iface = NULL;
	uint32_t api = 0;
	int32_t ret = negotiate(KVB_INPUT_PLUGIN_RUNTIME_API_VERSION, &g_loader.host_info, &iface, &api);
	// A zero result with a null iface still counts as a failure; only an explicit
	// KVB_INPUT_PLUGIN_DECLINE counts as declined.
	if (ret != 0 || iface == NULL) {
		U_LOG_W("input plugin loader:   %s: negotiate returned %d (iface=%p) — skipping.", r->id, (int)ret,
		        (void *)iface);
		FreeLibrary(module);
		return ret == KVB_INPUT_PLUGIN_DECLINE ? TRY_DECLINED : TRY_FAILED;
	}
	// Any difference from the runtime's version rejects the provider, newer or older.
	if (api != KVB_INPUT_PLUGIN_API_VERSION) {
		U_LOG_E("input plugin loader:   %s: ABI major mismatch — plugin_api=%u, runtime expects %u; the provider "
		        "must be rebuilt against this runtime's headers — skipping (ADR-020 rule 3).",
		        r->id, (unsigned)api, (unsigned)KVB_INPUT_PLUGIN_API_VERSION);
		FreeLibrary(module);
		return TRY_FAILED;
	}
	void *context = NULL;
	// Without a probe function the provider is accepted outright, and its context stays null.
	if (iface->probe != NULL) {
		ret = iface->probe(&context);
		if (ret == KVB_INPUT_PLUGIN_DECLINE) {
			U_LOG_I("input plugin loader:   %s: probe declined (no matching hardware).", r->id);
			FreeLibrary(module);
			return TRY_DECLINED;
		}
		if (ret != 0) {
			U_LOG_W("input plugin loader:   %s: probe returned %d — skipping.", r->id, (int)ret);
			FreeLibrary(module);
			return TRY_FAILED;
		}
	}
	U_LOG_W("input plugin loader: active input provider: id=%s name='%s' vendor='%s' version='%s' plugin_api=%u "
	        "probe_order=%u path=%ls",
	        or_registry(iface->id, r->id), or_registry(iface->name, r->display_name),
	        or_registry(iface->vendor, r->vendor), r->version, (unsigned)KVB_INPUT_PLUGIN_API_VERSION,
	        (unsigned)r->probe_order, r->binary);
	*out_iface = iface;
	*out_context = context;
	return TRY_ACCEPTED;
}

static void
input_discover_all(void)
{
	if (g_loader.discovered) {
		return;
	}
	g_loader.discovered = true;
	g_loader.host_info.size = sizeof(g_loader.host_info);
	g_loader.host_info.version = 1;
	g_loader.host_info.query = target_input_plugin_host_query;

	const char *env = getenv("HVN_INPUT_PROVIDERS");
	// Only the exact string "0" disables discovery; any other value, including an empty string,
	// lets it run.
	if (env != NULL && strcmp(env, "0") == 0) {
		U_LOG_W("input plugin loader: HVN_INPUT_PROVIDERS=0 — skipping input-provider discovery entirely; no "
		        "provider is loaded and the hand roles stay on qwerty.");
		return;
	}
	// Providers import the runtime's exports: pin the running copy, once per
	// process and shared with the display-processor loader.
	target_plugin_preload_runtime_core();

	struct input_provider_record records[INPUT_PROVIDERS_MAX];
	const int count = input_enumerate_registry(records, INPUT_PROVIDERS_MAX);
	if (count == 0) {
		return;
	}
	input_sort_records(records, count);
	// Sorting puts equal ProbeOrder values next to each other, so comparing neighbours finds every
	// shared value.
	for (int i = 1; i < count; i++) {
		if (records[i - 1].probe_order == records[i].probe_order) {
			U_LOG_W("input plugin loader: '%s' and '%s' share ProbeOrder %u — tie broken by id; give coexisting "
			        "providers distinct values.",
			        records[i - 1].id, records[i].id, (unsigned)records[i].probe_order);
		}
	}
	U_LOG_I("input plugin loader: %d registered provider(s); attempting in ProbeOrder ascending.", count);

	int declined = 0, failed = 0;
	for (int i = 0; i < count; i++) {
		const struct input_provider_record *r = &records[i];
		// Disabled records count neither as declined nor as failed.
		if (!r->enabled) {
			U_LOG_I("input plugin loader:   [%d/%d] %s disabled (Enabled=0) — skipping.", i + 1, count, r->id);
			continue;
		}
		U_LOG_I("input plugin loader:   [%d/%d] %s (ProbeOrder=%u, %ls)", i + 1, count, r->id,
		        (unsigned)r->probe_order, r->binary);
		const kvb_input_plugin_iface *iface = NULL;
		void *context = NULL;
		switch (input_try_load_one(r, &iface, &context)) {
		case TRY_ACCEPTED:
			// Registry records number at most INPUT_PROVIDERS_MAX, so this bound matches the table
			// size.
			if (g_loader.count < INPUT_PROVIDERS_MAX) {
				g_loader.providers[g_loader.count++] = (struct loaded_provider){iface, context, r->probe_order};
			}
			break;
		case TRY_DECLINED: declined++; break;
		case TRY_FAILED: failed++; break;
		}
	}
	g_loader.declined = declined;
	g_loader.failed = failed;
	if (g_loader.count == 0) {
		U_LOG_I("input plugin loader: no registered provider claimed the system (%d declined, %d failed to load) — "
		        "qwerty keeps the hand roles.",
		        declined, failed);
	}
}

const kvb_input_plugin_iface *
target_input_plugin_get_iface(int index)
{
	input_discover_all();
	return index >= 0 && index < g_loader.count ? g_loader.providers[index].iface : NULL;
}

int
target_input_plugin_count(void)
{
	input_discover_all();
	return g_loader.count;
}

void
target_input_plugin_get_load_counts(int *out_declined, int *out_failed)
{
	input_discover_all();
	if (out_declined != NULL) {
		*out_declined = g_loader.declined;
	}
	if (out_failed != NULL) {
		*out_failed = g_loader.failed;
	}
}

void *
target_input_plugin_get_context(int index)
{
	input_discover_all();
	return index >= 0 && index < g_loader.count ? g_loader.providers[index].context : NULL;
}

int64_t
target_input_plugin_get_probe_order(int index)
{
	input_discover_all();
	// The 64-bit return lets every uint32_t order coexist with the -1 sentinel: an order of
	// 0xFFFFFFFF comes back as 4294967295, not -1.
	return index >= 0 && index < g_loader.count ? (int64_t)g_loader.providers[index].probe_order : -1;
}
