// The display-processor plug-in loader: registry enumeration, ordering,
// negotiation and probing, the active plug-in, and per-monitor claims.
#include "target_plugin.h"
#include "target_plugin_guard.h"

#include "os_threading.h"
#include "u_display_desktop.h"
#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Used when a registry entry has no valid ProbeOrder DWORD.
#define DEFAULT_PROBE_ORDER 100u
// Used whenever no test override is set in g.root.
#define DEFAULT_ROOT L"Software\\Halvorn\\DisplayProcessors"

/*
 *
 * Process-wide state. Nothing is unloaded before the process ends.
 *
 */

static struct
{
	// Set at the start of the first discovery, so that discovery runs once.
	bool discovered;
	const kvb_plugin_iface *active;
	void *active_context;
	// UINT32_MAX while nothing is active, so refresh then tries every plug-in.
	uint32_t active_probe_order;

	struct os_mutex mutex;
	// False when os_mutex_init failed; lock and unlock then do nothing.
	bool mutex_initialised;

	bool exclusive_read;
	// HVN_PLUGIN_EXCLUSIVE, read once and cut to 63 bytes; empty means no restriction.
	char exclusive_id[64];

	kvb_plugin_display_source sources[TARGET_PLUGIN_MAX_SOURCES];
	// Reset to -1 when refresh adopts another plug-in, so the next resolve reloads the sources.
	int32_t source_count; // -1: not collected yet
	// Claims per source from the last resolve, at most TARGET_PLUGIN_MAX_CLAIMS each, counted in
	// claim_counts.
	kvb_plugin_monitor_claim claims[TARGET_PLUGIN_MAX_SOURCES][TARGET_PLUGIN_MAX_CLAIMS];
	uint32_t claim_counts[TARGET_PLUGIN_MAX_SOURCES];

	bool core_pinned;
	// Both flags make their work run once per process.
	bool exclusive_miss_warned;

	target_plugin_diagnostics diag;
	// Left behind by each load attempt.
	bool last_declined;
	// Set by load_and_probe_one on a decline or ABI mismatch, and cleared by discovery before each
	// attempt.
	char last_reason[128];

	// Test override of the registry subkey; empty means DEFAULT_ROOT.
	wchar_t root[256];
} g = {
    .active_probe_order = UINT32_MAX,
    .source_count = -1,
    .diag = {.lowest_failed_probe_order = UINT32_MAX},
};

static const wchar_t *
registry_root(void)
{
	return g.root[0] != L'\0' ? g.root : DEFAULT_ROOT;
}

void
target_plugin_set_registry_root_for_tests(const wchar_t *subkey)
{
	// Null restores the default root.
	if (subkey == NULL) {
		g.root[0] = L'\0';
		return;
	}
	// Keeps at most 255 characters and always terminates.
	wcsncpy(g.root, subkey, 255);
	g.root[255] = L'\0';
}

static const char *
plugin_exclusive_id(void)
{
	// The environment is read only once; later changes to it have no effect.
	if (!g.exclusive_read) {
		g.exclusive_read = true;
		const char *value = getenv("HVN_PLUGIN_EXCLUSIVE");
		if (value != NULL) {
			snprintf(g.exclusive_id, sizeof(g.exclusive_id), "%s", value);
		}
	}
	return g.exclusive_id;
}

static bool
excluded(const char *id)
{
	const char *exclusive = plugin_exclusive_id();
	// With an exclusive id set, every other id is excluded; without one, nothing is.
	return exclusive[0] != '\0' && strcmp(exclusive, id) != 0;
}

static const char *
text_or(const char *s, const char *fallback)
{
	return s != NULL ? s : fallback;
}

/*
 *
 * Registry.
 *
 */

// UTF-16 to UTF-8 into out (size bytes); "" when it does not fit or fails.
static void
utf8_field(const wchar_t *in, char *out, int size)
{
	out[0] = '\0';
	// WC_ERR_INVALID_CHARS makes malformed UTF-16 fail instead of being replaced. A result longer
	// than size bytes also fails, so the field ends up "".
	int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in, -1, out, size, NULL, NULL);
	if (n <= 0) {
		out[0] = '\0';
	}
}

// A REG_SZ value into a buffer of bytes bytes (terminated); false when it is
// missing, of another type or too long for the buffer.
static bool
read_sz(HKEY key, const wchar_t *name, wchar_t *buf, DWORD bytes)
{
	DWORD type = 0;
	DWORD size = bytes;
	// Zeroing first terminates any value that fills less than the buffer.
	memset(buf, 0, bytes);
	// A value too large for the buffer fails here, as does a type other than REG_SZ.
	if (RegQueryValueExW(key, name, NULL, &type, (BYTE *)buf, &size) != ERROR_SUCCESS || type != REG_SZ) {
		buf[0] = L'\0';
		return false;
	}
	size_t chars = size / sizeof(wchar_t);
	size_t capacity = bytes / sizeof(wchar_t);
	// Registry strings need not be terminated. Example with bytes 128 (64 characters): a
	// terminated value is taken as read; 63 characters without a terminator get one at index 63;
	// 64 characters without one are refused.
	if (chars > 0 && buf[chars - 1] == L'\0') {
		return true;
	}
	if (chars >= capacity) {
		buf[0] = L'\0';
		return false;
	}
	buf[chars] = L'\0';
	return true;
}

static void
read_string_field(HKEY key, const wchar_t *name, char *out, int size)
{
	// Fields are limited to 255 characters before conversion; a failed read leaves "".
	wchar_t buf[256];
	out[0] = '\0';
	if (read_sz(key, name, buf, sizeof(buf))) {
		utf8_field(buf, out, size);
	}
}

static int
enumerate_registry(kvb_plugin_record *records, int capacity)
{
	HKEY root;
	// The 64-bit view is read whatever the bitness of the process.
	LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry_root(), 0, KEY_READ | KEY_WOW64_64KEY, &root);
	if (rc != ERROR_SUCCESS) {
		// The message names the default root even when a test root is in use.
		U_LOG_I("plugin loader: registry root HKLM\\Software\\Halvorn\\DisplayProcessors absent (rc=%ld) \xe2\x80\x94 "
		        "no plug-ins to try.",
		        rc);
		return 0;
	}
	int count = 0;
	for (DWORD index = 0;; index++) {
		wchar_t name[256];
		DWORD name_len = 256;
		rc = RegEnumKeyExW(root, index, name, &name_len, NULL, NULL, NULL, NULL);
		if (rc == ERROR_NO_MORE_ITEMS) {
			break;
		}
		if (rc != ERROR_SUCCESS) {
			U_LOG_W("plugin loader: RegEnumKeyEx failed (rc=%ld) at index %lu \xe2\x80\x94 stopping enumeration.", rc,
			        index);
			break;
		}
		// The capacity check comes only after a subkey is found, so exactly capacity entries still
		// fit.
		if (count >= capacity) {
			U_LOG_W("plugin loader: more than %d registered plug-ins \xe2\x80\x94 truncating.", capacity);
			break;
		}
		HKEY sub;
		// Subkeys that cannot be opened are skipped and do not take a slot.
		if (RegOpenKeyExW(root, name, 0, KEY_READ | KEY_WOW64_64KEY, &sub) != ERROR_SUCCESS) {
			continue;
		}
		kvb_plugin_record *r = &records[count];
		memset(r, 0, sizeof(*r));
		// Binary is required; entries without it do not take a slot either.
		if (!read_sz(sub, L"Binary", r->binary, sizeof(r->binary)) || r->binary[0] == L'\0') {
			U_LOG_W("plugin loader: subkey '%ls' missing required 'Binary' value \xe2\x80\x94 skipping.", name);
			RegCloseKey(sub);
			continue;
		}
		// A subkey name whose UTF-8 form exceeds 63 bytes leaves id empty.
		utf8_field(name, r->id, sizeof(r->id));
		read_string_field(sub, L"DisplayName", r->display_name, sizeof(r->display_name));
		read_string_field(sub, L"Vendor", r->vendor, sizeof(r->vendor));
		read_string_field(sub, L"Version", r->version, sizeof(r->version));
		DWORD type = 0;
		DWORD order = 0;
		DWORD size = sizeof(order);
		r->probe_order = DEFAULT_PROBE_ORDER;
		// ProbeOrder counts only when it is a REG_DWORD of exactly 4 bytes; anything else keeps
		// 100.
		if (RegQueryValueExW(sub, L"ProbeOrder", NULL, &type, (BYTE *)&order, &size) == ERROR_SUCCESS &&
		    type == REG_DWORD && size == sizeof(order)) {
			r->probe_order = order;
		}
		RegCloseKey(sub);
		count++;
	}
	RegCloseKey(root);
	return count;
}

static int
compare_records(const void *a, const void *b)
{
	const kvb_plugin_record *ra = a;
	const kvb_plugin_record *rb = b;
	// Compares rather than subtracts, since unsigned differences would wrap. Example: {B,50},
	// {A,100}, {C,100} sort as B, A, C.
	if (ra->probe_order != rb->probe_order) {
		return ra->probe_order < rb->probe_order ? -1 : 1;
	}
	return strcmp(ra->id, rb->id);
}

static int
enumerate_sorted(kvb_plugin_record *records)
{
	int count = enumerate_registry(records, TARGET_PLUGIN_MAX_RECORDS);
	// The registry enumeration order is not used; the sort fixes the order every caller relies on.
	qsort(records, (size_t)count, sizeof(records[0]), compare_records);
	return count;
}

bool
target_plugin_read_preferred(char out[64])
{
	// out is "" on every failure path.
	out[0] = '\0';
	HKEY root;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry_root(), 0, KEY_READ | KEY_WOW64_64KEY, &root) != ERROR_SUCCESS) {
		return false;
	}
	// At most 63 characters fit with a terminator; a longer value makes read_sz fail.
	wchar_t buf[64]; // 128 bytes
	bool ok = read_sz(root, L"PreferredPlugin", buf, sizeof(buf));
	RegCloseKey(root);
	if (!ok || buf[0] == L'\0') {
		return false;
	}
	// Non-ASCII ids can take more than 64 bytes in UTF-8; utf8_field then leaves "" and false is
	// returned.
	utf8_field(buf, out, 64);
	return out[0] != '\0';
}

/*
 *
 * Loading one plug-in.
 *
 */

static void
preload_runtime_core_dll(void)
{
	if (g.core_pinned) {
		return;
	}
	// The flag is set before trying, so a failed pin is not retried.
	g.core_pinned = true;
	HMODULE self = NULL;
	// Finds the module holding this code: in the runtime library that is the library itself,
	// elsewhere the program, whose folder is searched.
	if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCWSTR)(void *)preload_runtime_core_dll, &self)) {
		U_LOG_W("plugin loader: GetModuleHandleEx(self) failed (err=%lu) \xe2\x80\x94 cannot locate runtime dir to "
		        "pre-load HalvornClient.dll.",
		        GetLastError());
		return;
	}
	wchar_t path[MAX_PATH];
	DWORD len = GetModuleFileNameW(self, path, MAX_PATH);
	// A path that fills the buffer is taken as truncated.
	if (len == 0 || len >= MAX_PATH - 1) {
		U_LOG_W("plugin loader: GetModuleFileName(self) failed/truncated \xe2\x80\x94 skipping HalvornClient.dll "
		        "pre-load.");
		return;
	}
	wchar_t *slash = wcsrchr(path, L'\\');
	if (slash != NULL) {
		*slash = L'\0';
	}
	wchar_t core[MAX_PATH + 32];
	swprintf(core, MAX_PATH + 32, L"%ls\\HalvornClient.dll", path);
	// The module handle is never freed, so the DLL stays pinned until the process ends.
	if (LoadLibraryExW(core, NULL, LOAD_WITH_ALTERED_SEARCH_PATH) != NULL) {
		U_LOG_I("plugin loader: pinned runtime core DLL for plug-in import resolution: %ls", core);
	} else {
		U_LOG_W("plugin loader: pre-load of %ls failed (err=%lu); plug-in loads may fail when cwd is not the runtime "
		        "dir.",
		        core, GetLastError());
	}
}

void
target_plugin_preload_runtime_core(void)
{
	preload_runtime_core_dll();
}

// Warns when the registry's Version and the DLL's file version disagree.
static void
check_registry_dll_version_skew(const kvb_plugin_record *r)
{
	const char *v = r->version;
	// An optional leading 'v' is accepted.
	if (v[0] == 'v') {
		v++;
	}
	unsigned major, minor, patch;
	char tail;
	// Exactly three numbers are required: "1.2.3" is compared, while "1.2.3-rc" (%c matches,
	// giving 4) and "1.2" are skipped.
	if (sscanf(v, "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3) {
		return;
	}
	DWORD handle = 0;
	DWORD size = GetFileVersionInfoSizeW(r->binary, &handle);
	if (size == 0) {
		return;
	}
	void *data = malloc(size);
	if (data == NULL) {
		return;
	}
	VS_FIXEDFILEINFO *fixed = NULL;
	UINT fixed_len = 0;
	if (GetFileVersionInfoW(r->binary, 0, size, data) && VerQueryValueW(data, L"\\", (void **)&fixed, &fixed_len) &&
	    fixed != NULL && fixed_len >= 52) {
		unsigned fmajor = HIWORD(fixed->dwFileVersionMS);
		unsigned fminor = LOWORD(fixed->dwFileVersionMS);
		unsigned fpatch = HIWORD(fixed->dwFileVersionLS);
		if (fmajor != major || fminor != minor || fpatch != patch) {
			U_LOG_W("plugin loader:   %s: registry Version '%s' != DLL file version %u.%u.%u (%ls) \xe2\x80\x94 an "
			        "installer likely failed to replace a locked DLL; reinstall the plug-in with halvorn-service "
			        "stopped (#461).",
			        r->id, r->version, fmajor, fminor, fpatch, r->binary);
		}
	}
	free(data);
}

static const kvb_plugin_iface *
load_and_probe_one(const kvb_plugin_record *r, void **out_context, uint32_t *out_version)
{
	*out_context = NULL;
	*out_version = 0;
	// Order matters: the path guard refuses before anything is mapped, and the sanitiser pre-loads
	// dependencies before the plug-in itself loads.
	if (target_plugin_path_check(r->binary, r->id, "plugin") == TARGET_PLUGIN_PATH_REFUSED) {
		return NULL;
	}
	target_plugin_preload_sanitize(r->binary);
	U_LOG_W("plugin loader:   %s: loading plug-in binary %ls", r->id, r->binary);
	check_registry_dll_version_skew(r);

	// Altered search path resolves the plug-in's imports from its own folder first.
	HMODULE module = LoadLibraryExW(r->binary, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
	if (module == NULL) {
		U_LOG_W("plugin loader:   %s: LoadLibrary(%ls) failed (err=%lu).", r->id, r->binary, GetLastError());
		return NULL;
	}
	kvb_plugin_negotiate_fn negotiate =
	    (kvb_plugin_negotiate_fn)(void *)GetProcAddress(module, KVB_PLUGIN_NEGOTIATE_NAME);
	if (negotiate == NULL) {
		U_LOG_W("plugin loader:   %s: missing entry point '%s' \xe2\x80\x94 skipping.", r->id,
		        KVB_PLUGIN_NEGOTIATE_NAME);
		FreeLibrary(module);
		return NULL;
	}
	kvb_plugin_host_info host;
	// The host info is zeroed and carries its own size and version for the plug-in to check.
	memset(&host, 0, sizeof(host));
	host.struct_size = sizeof(host);
	host.interface_version = KVB_PLUGIN_INTERFACE_VERSION;
	const kvb_plugin_iface *iface = NULL;
	uint32_t plugin_version = 0;
	int32_t ret = negotiate(KVB_PLUGIN_INTERFACE_VERSION, &host, &iface, &plugin_version);
	if (ret != 0 || iface == NULL) {
		U_LOG_W("plugin loader:   %s: negotiate returned %d (iface=%p) \xe2\x80\x94 skipping.", r->id, ret,
		        (const void *)iface);
		FreeLibrary(module);
		return NULL;
	}
	// A plug-in that negotiated but reports another interface version is refused, and the reason
	// goes to the diagnostics.
	if (plugin_version != KVB_PLUGIN_INTERFACE_VERSION) {
		U_LOG_E("plugin loader:   %s: ABI major mismatch \xe2\x80\x94 plugin_api=%u, runtime expects %u; the plug-in "
		        "must be rebuilt against this runtime's headers \xe2\x80\x94 skipping (ADR-020 rule 3).",
		        r->id, plugin_version, KVB_PLUGIN_INTERFACE_VERSION);
		snprintf(g.last_reason, sizeof(g.last_reason),
		         "ABI mismatch: plug-in reports v%u, runtime expects v%u (rebuild it)", plugin_version,
		         KVB_PLUGIN_INTERFACE_VERSION);
		FreeLibrary(module);
		return NULL;
	}
	void *context = NULL;
	ret = kvb_plugin_probe(iface, &context);
	// A decline is counted apart from failures; each failing path frees the module again.
	if (ret == KVB_PLUGIN_DECLINED) {
		U_LOG_I("plugin loader:   %s: probe declined (no matching device).", r->id);
		g.last_declined = true;
		FreeLibrary(module);
		return NULL;
	}
	if (ret != 0) {
		U_LOG_W("plugin loader:   %s: probe returned %d \xe2\x80\x94 skipping.", r->id, ret);
		FreeLibrary(module);
		return NULL;
	}
	*out_context = context;
	*out_version = plugin_version;
	// On success the module handle is dropped without FreeLibrary, so the plug-in stays loaded for
	// the life of the process.
	return iface;
}

static const kvb_plugin_iface *
try_load_one(const kvb_plugin_record *r, void **out_context)
{
	uint32_t version = 0;
	const kvb_plugin_iface *iface = load_and_probe_one(r, out_context, &version);
	if (iface == NULL) {
		return NULL;
	}
	// The plug-in's own strings are logged when present, else the registry values.
	const char *id = KVB_PLUGIN_MEMBER(iface, id);
	const char *name = KVB_PLUGIN_MEMBER(iface, name);
	const char *vendor = KVB_PLUGIN_MEMBER(iface, vendor);
	U_LOG_W("plugin loader: active plug-in: id=%s name='%s' vendor='%s' version='%s' plugin_api=%u probe_order=%u "
	        "path=%ls",
	        text_or(id, r->id), text_or(name, r->display_name), text_or(vendor, r->vendor), r->version, version,
	        r->probe_order, r->binary);
	return iface;
}

/*
 *
 * Discovery.
 *
 */

static void
plugin_warn_exclusive_miss(const char *exclusive, const kvb_plugin_record *records, int count)
{
	if (g.exclusive_miss_warned) {
		return;
	}
	g.exclusive_miss_warned = true;
	char ids[512] = "";
	size_t used = 0;
	for (int i = 0; i < count; i++) {
		int n = snprintf(ids + used, sizeof(ids) - used, "%s%s", i > 0 ? ", " : "", records[i].id);
		// On overflow the list keeps what fit; snprintf has already terminated it at the last
		// byte.
		if (n < 0 || (size_t)n >= sizeof(ids) - used) {
			used = sizeof(ids) - 1;
			break;
		}
		used += (size_t)n;
	}
	U_LOG_W("plugin loader: HVN_PLUGIN_EXCLUSIVE='%s' matches none of the %d registered plug-in(s) [%s] \xe2\x80\x94 "
	        "NOTHING will be loaded (no fallback, by design). Check the id: it is the registry subkey name on Windows "
	        "and the manifest 'id' on POSIX.",
	        exclusive, count, ids);
}

static const kvb_plugin_iface *
discover_active_plugin(void **out_context, uint32_t *out_probe_order, uint32_t limit)
{
	*out_context = NULL;
	// The core DLL is pinned before any plug-in loads, so plug-in imports of it resolve to the
	// running copy.
	preload_runtime_core_dll();

	// One static buffer serves every discovery and refresh call.
	static kvb_plugin_record records[TARGET_PLUGIN_MAX_RECORDS];
	int count = enumerate_sorted(records);
	if (count == 0) {
		return NULL;
	}

	const char *exclusive = plugin_exclusive_id();
	// The miss is only warned about; excluded() still excludes every id, so nothing loads.
	if (exclusive[0] != '\0') {
		bool found = false;
		for (int i = 0; i < count; i++) {
			found = found || strcmp(records[i].id, exclusive) == 0;
		}
		if (!found) {
			plugin_warn_exclusive_miss(exclusive, records, count);
		}
	}

	char preferred[64];
	// PreferredPlugin, when registered, allowed and below limit, is tried ahead of the order; on
	// failure the ordered loop below runs.
	if (target_plugin_read_preferred(preferred)) {
		for (int i = 0; i < count; i++) {
			const kvb_plugin_record *r = &records[i];
			if (strcmp(r->id, preferred) != 0) {
				continue;
			}
			if (!excluded(r->id) && r->probe_order < limit) {
				U_LOG_W("plugin loader: PreferredPlugin override \xe2\x80\x94 attempting id='%s' first.", preferred);
				const kvb_plugin_iface *iface = try_load_one(r, out_context);
				if (iface != NULL) {
					*out_probe_order = r->probe_order;
					return iface;
				}
				U_LOG_W("plugin loader: preferred plug-in '%s' failed \xe2\x80\x94 falling back to ProbeOrder.",
				        preferred);
			}
			// Only the first record with that id is considered.
			break;
		}
	}

	U_LOG_I("plugin loader: %d registered plug-in(s); attempting in ProbeOrder ascending.", count);
	for (int i = 0; i < count; i++) {
		const kvb_plugin_record *r = &records[i];
		// Only plug-ins ordered strictly below limit are tried. On refresh that is anything before
		// the active one.
		if (!(r->probe_order < limit)) {
			continue;
		}
		if (excluded(r->id)) {
			U_LOG_I("plugin loader:   [%d/%d] %s skipped (HVN_PLUGIN_EXCLUSIVE).", i + 1, count, r->id);
			continue;
		}
		U_LOG_I("plugin loader:   [%d/%d] %s (ProbeOrder=%u, %ls)", i + 1, count, r->id, r->probe_order, r->binary);
		// Cleared before each attempt so the outcome belongs to this plug-in alone.
		g.last_declined = false;
		g.last_reason[0] = '\0';
		const kvb_plugin_iface *iface = try_load_one(r, out_context);
		if (iface != NULL) {
			*out_probe_order = r->probe_order;
			return iface;
		}
		if (g.last_declined) {
			g.diag.declined_count++;
		} else {
			g.diag.failed_count++;
			// Only the lowest-ordered failure is kept. Ties keep the first, which is the smaller
			// id after sorting.
			if (r->probe_order < g.diag.lowest_failed_probe_order) {
				g.diag.lowest_failed_probe_order = r->probe_order;
				snprintf(g.diag.lowest_failed_id, sizeof(g.diag.lowest_failed_id), "%s", r->id);
				snprintf(g.diag.lowest_failed_reason, sizeof(g.diag.lowest_failed_reason), "%s",
				         g.last_reason[0] != '\0' ? g.last_reason : "load or probe failed");
			}
		}
		g.last_declined = false;
		g.last_reason[0] = '\0';
	}
	// Only the first full discovery warns; a refresh that finds nothing better stays quiet.
	if (limit == UINT32_MAX) {
		U_LOG_W("plugin loader: no registered plug-in claimed the system \xe2\x80\x94 falling back to static drivers.");
	}
	return NULL;
}

static void
ensure_discovered(void)
{
	if (g.discovered) {
		return;
	}
	// The flag is set before discovering, so later calls return at once; get_active then keeps
	// this result, even null.
	g.discovered = true;
	if (os_mutex_init(&g.mutex) == 0) {
		g.mutex_initialised = true;
	} else {
		U_LOG_W("plugin loader: os_mutex_init failed \xe2\x80\x94 refresh path will skip locking.");
	}
	uint32_t order = UINT32_MAX;
	// UINT32_MAX admits every ProbeOrder below it.
	g.active = discover_active_plugin(&g.active_context, &order, UINT32_MAX);
	g.active_probe_order = g.active != NULL ? order : UINT32_MAX;
}

static void
lock(void)
{
	if (g.mutex_initialised) {
		os_mutex_lock(&g.mutex);
	}
}

static void
unlock(void)
{
	if (g.mutex_initialised) {
		os_mutex_unlock(&g.mutex);
	}
}

const kvb_plugin_iface *
target_plugin_get_active(void)
{
	ensure_discovered();
	return g.active;
}

void *
target_plugin_get_active_context(void)
{
	ensure_discovered();
	return g.active_context;
}

const kvb_plugin_iface *
target_plugin_refresh_active(void)
{
	ensure_discovered();
	char preferred[64];
	// A PreferredPlugin setting pins the choice, so no rescan happens.
	if (target_plugin_read_preferred(preferred)) {
		return g.active;
	}
	lock();
	void *context = NULL;
	uint32_t order = UINT32_MAX;
	// The current order is the limit, so only a strictly better plug-in can replace the active
	// one; the replaced one stays loaded.
	const kvb_plugin_iface *better = discover_active_plugin(&context, &order, g.active_probe_order);
	if (better != NULL) {
		U_LOG_W("plugin loader: refresh adopted better plug-in id=%s (ProbeOrder %u \xe2\x86\x92 %u) \xe2\x80\x94 "
		        "re-scan after mid-install (#342).",
		        text_or(KVB_PLUGIN_MEMBER(better, id), ""), g.active_probe_order, order);
		g.active = better;
		g.active_context = context;
		g.active_probe_order = order;
		// Forces target_plugin_resolve_displays to collect its sources again, with the new active
		// plug-in.
		g.source_count = -1;
	}
	const kvb_plugin_iface *active = g.active;
	unlock();
	return active;
}

void
target_plugin_get_diagnostics(target_plugin_diagnostics *out)
{
	*out = g.diag;
	// Without an active plug-in the order reads UINT32_MAX, whatever was stored.
	out->active_probe_order = g.active != NULL ? g.active_probe_order : UINT32_MAX;
}

int
target_plugin_list_registered(kvb_plugin_record *records, int capacity)
{
	// Fills a static buffer, then copies the first capacity records in discovery order.
	static kvb_plugin_record all[TARGET_PLUGIN_MAX_RECORDS];
	int count = enumerate_sorted(all);
	if (count > capacity) {
		count = capacity;
	}
	if (count > 0) {
		memcpy(records, all, sizeof(all[0]) * (size_t)count);
	}
	return count;
}

static int
write_result(LONG rc)
{
	if (rc == ERROR_SUCCESS) {
		return TARGET_PLUGIN_WRITE_OK;
	}
	// Access denied gets its own code so callers can ask for elevation; other errors map to the
	// generic failure.
	return rc == ERROR_ACCESS_DENIED ? TARGET_PLUGIN_WRITE_DENIED : TARGET_PLUGIN_WRITE_FAILED;
}

int
target_plugin_clear_preferred(void)
{
	HKEY root;
	LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, registry_root(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &root);
	// With no key there is nothing to clear, which counts as success.
	if (rc == ERROR_FILE_NOT_FOUND) {
		return TARGET_PLUGIN_WRITE_OK;
	}
	if (rc != ERROR_SUCCESS) {
		return write_result(rc);
	}
	rc = RegDeleteValueW(root, L"PreferredPlugin");
	RegCloseKey(root);
	// A missing value is also success.
	return rc == ERROR_FILE_NOT_FOUND ? TARGET_PLUGIN_WRITE_OK : write_result(rc);
}

int
target_plugin_set_preferred(const char *id)
{
	// Null or empty clears instead of writing an empty value.
	if (id == NULL || id[0] == '\0') {
		return target_plugin_clear_preferred();
	}
	wchar_t wide[64];
	// Ids that are not valid UTF-8 or need more than 63 UTF-16 characters are refused.
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, id, -1, wide, 64) == 0) {
		return TARGET_PLUGIN_WRITE_FAILED;
	}
	HKEY root;
	// The key is created when missing, in the 64-bit view that the readers use.
	LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, registry_root(), 0, NULL, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, NULL,
	                          &root, NULL);
	if (rc != ERROR_SUCCESS) {
		return write_result(rc);
	}
	// The byte count includes the terminator: "abc" is 8 bytes.
	DWORD bytes = (DWORD)((wcslen(wide) + 1) * sizeof(wchar_t));
	rc = RegSetValueExW(root, L"PreferredPlugin", 0, REG_SZ, (const BYTE *)wide, bytes);
	RegCloseKey(root);
	return write_result(rc);
}

/*
 *
 * Vulkan bundle layout.
 *
 */

bool
kvb_plugin_vk_abi_compatible(const kvb_plugin_iface *iface, const char *label)
{
	const char *l = text_or(label, "(unknown)");
	uint32_t size = 0;
	uint32_t offset = 0;
	// size stays 0 when the plug-in reports no layout.
	kvb_plugin_vk_bundle_layout(iface, &size, &offset);
	// Both the reported size and the function-table offset must match this runtime's.
	if (size == KVB_PLUGIN_VK_BUNDLE_ABI_SIZE && offset == KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET) {
		return true;
	}
	// Any other reported layout refuses the Vulkan factory.
	if (size != 0) {
		U_LOG_E("plugin loader:   %s: vk_bundle ABI mismatch \xe2\x80\x94 plug-in compiled sizeof=%u "
		        "fn_table_offset=%u, runtime sizeof=%u fn_table_offset=%u (build-config skew: NDEBUG/os_mutex or "
		        "Vulkan-header gates, #1243). Refusing the VK DP factory; the session will run UNWOVEN. Rebuild the "
		        "plug-in with the same build config (NDEBUG) and Vulkan headers as this runtime.",
		        l, size, offset, KVB_PLUGIN_VK_BUNDLE_ABI_SIZE, KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET);
		return false;
	}
	// Size 0 means the plug-in reports no layout; it is accepted, with a warning.
	U_LOG_W("plugin loader:   %s: plug-in has no vk_bundle_abi_size (predates the #1243 ABI guard) \xe2\x80\x94 layout "
	        "compatibility UNVERIFIED; proceeding for desktop back-compat (shipped Linux .debs are Release-built on "
	        "both sides). IF THIS PROCESS LATER CRASHES INSIDE A VULKAN DRIVER CALL (e.g. vkCreateFramebuffer), THIS IS "
	        "WHY: rebuild the plug-in with the same build config (NDEBUG) as this runtime.",
	        l);
	return true;
}

/*
 *
 * Monitors and claims.
 *
 */

uint64_t
target_plugin_monitor_id(uint16_t manufacturer_id, uint16_t product_code, int32_t left, int32_t top)
{
	uint8_t bytes[12];
	uint32_t l = (uint32_t)left;
	uint32_t t = (uint32_t)top;
	// Bytes are laid out little-endian whatever the host: manufacturer 0x1234 gives 0x34 0x12, and
	// left -1 gives four 0xff bytes.
	bytes[0] = (uint8_t)manufacturer_id;
	bytes[1] = (uint8_t)(manufacturer_id >> 8);
	bytes[2] = (uint8_t)product_code;
	bytes[3] = (uint8_t)(product_code >> 8);
	for (int i = 0; i < 4; i++) {
		bytes[4 + i] = (uint8_t)(l >> (8 * i));
		bytes[8 + i] = (uint8_t)(t >> (8 * i));
	}
	// FNV-1a: each byte is XORed in, then the state is multiplied by the 64-bit FNV prime. The
	// desktop position is part of the identity, so moving a monitor changes its id.
	uint64_t state = 0x14650fb0739d0383ull;
	for (size_t i = 0; i < sizeof(bytes); i++) {
		state ^= bytes[i];
		state *= 0x100000001b3ull;
	}
	return state;
}

uint32_t
target_plugin_build_display_descs(const struct u_display_desktop_monitors *monitors,
                                  kvb_plugin_display_desc *out,
                                  uint32_t capacity)
{
	uint32_t n = 0;
	// Monitors past capacity are dropped; the return value is the number written.
	for (uint32_t i = 0; i < monitors->count && n < capacity; i++) {
		const struct u_display_desktop_monitor *m = &monitors->entries[i];
		kvb_plugin_display_desc *d = &out[n++];
		memset(d, 0, sizeof(*d));
		d->size = sizeof(*d);
		d->monitor_id = target_plugin_monitor_id(m->manufacturer_code, m->product_code, m->left, m->top);
		d->edid_manufacturer_id = m->manufacturer_code;
		d->edid_product_code = m->product_code;
		// Negative sizes become 0.
		d->width_pixels = m->width > 0 ? (uint32_t)m->width : 0;
		d->height_pixels = m->height > 0 ? (uint32_t)m->height : 0;
		// Hertz to millihertz: 60 gives 60000.
		d->refresh_rate_mhz = m->refresh_rate_hz * 1000u;
		d->desktop_left = m->left;
		d->desktop_top = m->top;
		d->is_primary = m->primary ? 1 : 0;
	}
	return n;
}

static int
collect_display_sources_platform(kvb_plugin_display_source *sources, int capacity)
{
	// Records are in discovery order, so source order, and with it tie-breaking in resolve,
	// follows ProbeOrder and id.
	static kvb_plugin_record records[TARGET_PLUGIN_MAX_RECORDS];
	int count = enumerate_sorted(records);
	const char *active_id = g.active != NULL ? KVB_PLUGIN_MEMBER(g.active, id) : NULL;
	int n = 0;
	for (int i = 0; i < count && n < capacity; i++) {
		const kvb_plugin_record *r = &records[i];
		if (excluded(r->id)) {
			continue;
		}
		// The active plug-in is reused, not loaded and probed again.
		if (active_id != NULL && strcmp(active_id, r->id) == 0) {
			sources[n++] = (kvb_plugin_display_source){g.active, g.active_context, g.active_probe_order};
			continue;
		}
		void *context = NULL;
		uint32_t version = 0;
		// Every other allowed plug-in is loaded and probed again. One that declines or fails is
		// not a source; one that succeeds stays loaded.
		const kvb_plugin_iface *iface = load_and_probe_one(r, &context, &version);
		if (iface != NULL) {
			U_LOG_I("plugin loader: display-claim source id=%s (ProbeOrder=%u)", r->id, r->probe_order);
			sources[n++] = (kvb_plugin_display_source){iface, context, r->probe_order};
		}
	}
	return n;
}

// The first claim of source s for monitor m, or -1.
static int
find_claim(int s, uint64_t m)
{
	for (uint32_t c = 0; c < g.claim_counts[s]; c++) {
		if (g.claims[s][c].monitor_id == m) {
			return (int)c;
		}
	}
	return -1;
}

static const char *
source_id(int s)
{
	const kvb_plugin_iface *iface = g.sources[s].iface;
	return iface != NULL ? text_or(KVB_PLUGIN_MEMBER(iface, id), "") : "";
}

void
target_plugin_resolve_displays(const kvb_plugin_display_desc *descs, uint32_t count, kvb_resolved_display_list *out)
{
	// A null out does nothing; otherwise out is zeroed before any early return.
	if (out == NULL) {
		return;
	}
	memset(out, 0, sizeof(*out));
	if (descs == NULL || count == 0) {
		return;
	}
	ensure_discovered();
	lock();
	// Sources are collected on the first resolve, and again after refresh resets the count; the
	// lock covers the collection.
	if (g.source_count < 0) {
		g.source_count = 0;
		g.source_count = collect_display_sources_platform(g.sources, TARGET_PLUGIN_MAX_SOURCES);
	}
	// At most TARGET_PLUGIN_MAX_SOURCES monitors are offered to the plug-ins or resolved.
	uint32_t n = count < TARGET_PLUGIN_MAX_SOURCES ? count : TARGET_PLUGIN_MAX_SOURCES;
	for (int s = 0; s < g.source_count; s++) {
		const kvb_plugin_display_source *src = &g.sources[s];
		// Claims are rebuilt on every call; earlier claims are discarded.
		g.claim_counts[s] = 0;
		if (src->iface == NULL) {
			continue;
		}
		// Plug-ins that implement display probing report their own claims, up to
		// TARGET_PLUGIN_MAX_CLAIMS.
		if (kvb_plugin_has_probe_displays(src->iface)) {
			memset(g.claims[s], 0, sizeof(g.claims[s]));
			g.claim_counts[s] = kvb_plugin_probe_displays(src->iface, src->context, descs, n, g.claims[s],
			                                              TARGET_PLUGIN_MAX_CLAIMS);
			continue;
		}
		// One implicit claim: the primary monitor, else the first.
		const kvb_plugin_display_desc *pick = &descs[0];
		for (uint32_t i = 0; i < n; i++) {
			if (descs[i].is_primary) {
				pick = &descs[i];
				break;
			}
		}
		kvb_plugin_monitor_claim *c = &g.claims[s][0];
		memset(c, 0, sizeof(*c));
		c->monitor_id = pick->monitor_id;
		// The implicit claim carries EDID confidence and every API.
		c->confidence = KVB_PLUGIN_CONFIDENCE_EDID;
		c->api_mask = KVB_PLUGIN_API_ALL;
		g.claim_counts[s] = 1;
	}

	char preferred[64];
	bool have_preferred = target_plugin_read_preferred(preferred);

	for (uint32_t d = 0; d < n; d++) {
		const kvb_plugin_display_desc *desc = &descs[d];
		uint64_t m = desc->monitor_id;
		int win_s = -1;
		int win_c = -1;

		// PreferredPlugin wins any monitor it claims, whatever the confidence; the first claim of
		// the first matching source is used.
		if (have_preferred) {
			for (int s = 0; s < g.source_count && win_s < 0; s++) {
				int c = find_claim(s, m);
				if (c >= 0 && strcmp(source_id(s), preferred) == 0) {
					win_s = s;
					win_c = c;
				}
			}
			if (win_s >= 0) {
				U_LOG_W("plugin loader: monitor 0x%016llx \xe2\x86\x92 PreferredPlugin override '%s' (forced over EDID "
				        "confidence)",
				        (unsigned long long)m, preferred);
			}
		}
		if (win_s < 0) {
			int best_s = -1;
			int best_c = -1;
			for (int s = 0; s < g.source_count; s++) {
				for (uint32_t c = 0; c < g.claim_counts[s]; c++) {
					const kvb_plugin_monitor_claim *claim = &g.claims[s][c];
					if (claim->monitor_id != m) {
						continue;
					}
					// Otherwise the highest confidence wins. Strict > keeps the earlier source on
					// a tie, and within a source its first claim.
					if (best_s < 0 || claim->confidence > g.claims[best_s][best_c].confidence) {
						best_s = s;
						best_c = (int)c;
					}
				}
			}
			int active_s = -1;
			int active_c = -1;
			if (g.active != NULL) {
				for (int s = 0; s < g.source_count && active_s < 0; s++) {
					if (g.sources[s].iface != g.active) {
						continue;
					}
					int c = find_claim(s, m);
					if (c >= 0) {
						active_s = s;
						active_c = c;
					}
				}
			}
			// If the active plug-in claims the monitor it wins even over a higher confidence.
			// Example: active A with confidence 1 and B with 3 on the same monitor gives A, with a
			// warning.
			if (active_s >= 0) {
				if (best_s >= 0 && (best_s != active_s || best_c != active_c)) {
					U_LOG_W("plugin loader: monitor 0x%016llx \xe2\x86\x92 ACTIVE plug-in '%s' (confidence=%u, "
					        "ProbeOrder=%u) forced over '%s' (confidence=%u) \xe2\x80\x94 the weaving DP follows the "
					        "active plug-in so registry-routed APIs (GL, service D3D11) match the scalar-routed ones "
					        "(#1521)",
					        (unsigned long long)m, source_id(active_s), g.claims[active_s][active_c].confidence,
					        g.sources[active_s].probe_order, source_id(best_s), g.claims[best_s][best_c].confidence);
				}
				win_s = active_s;
				win_c = active_c;
			} else {
				win_s = best_s;
				win_c = best_c;
			}
		}
		// A monitor nobody claims gets no entry, so out->count can be less than n.
		if (win_s < 0) {
			continue;
		}

		const kvb_plugin_display_source *src = &g.sources[win_s];
		const kvb_plugin_monitor_claim *claim = &g.claims[win_s][win_c];
		kvb_resolved_display *e = &out->displays[out->count++];
		e->monitor_id = m;
		e->confidence = claim->confidence;
		e->desktop_left = desc->desktop_left;
		e->desktop_top = desc->desktop_top;
		e->width_pixels = desc->width_pixels;
		e->height_pixels = desc->height_pixels;
		snprintf(e->plugin_identifier, sizeof(e->plugin_identifier), "%s", source_id(win_s));
		// The label copy stops at the claim's label size, even if that label lacks a terminator.
		snprintf(e->label, sizeof(e->label), "%.*s", (int)sizeof(claim->label) - 1, claim->label);
		// The Vulkan factory is set only when the claim includes Vulkan and the plug-in's reported
		// bundle layout is accepted; other factories need only the API bit.
		if ((claim->api_mask & KVB_PLUGIN_API_VULKAN) != 0 && kvb_plugin_dp_factory_vk(src->iface) != NULL &&
		    kvb_plugin_vk_abi_compatible(src->iface, e->plugin_identifier)) {
			e->factory_vk = (kvb_dp_factory)kvb_plugin_dp_factory_vk(src->iface);
		}
		if ((claim->api_mask & KVB_PLUGIN_API_D3D11) != 0) {
			e->factory_d3d11 = (kvb_dp_factory)kvb_plugin_dp_factory_d3d11(src->iface);
		}
		if ((claim->api_mask & KVB_PLUGIN_API_D3D12) != 0) {
			e->factory_d3d12 = (kvb_dp_factory)kvb_plugin_dp_factory_d3d12(src->iface);
		}
		if ((claim->api_mask & KVB_PLUGIN_API_OPENGL) != 0) {
			e->factory_gl = (kvb_dp_factory)kvb_plugin_dp_factory_gl(src->iface);
		}
		e->plugin_iface = src->iface;
		e->plugin_context = src->context;
		U_LOG_I("plugin loader: monitor 0x%016llx \xe2\x86\x92 plug-in '%s' (confidence=%u)", (unsigned long long)m,
		        e->plugin_identifier, e->confidence);
	}
	// The lock is held through resolution because it reads the shared claims and sources.
	unlock();
}
