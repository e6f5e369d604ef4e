/*
 * Gates geometry queries on the panel being identified, publishes the resulting geometry once, and
 * checks whether the backend service or its libraries changed under the process. Callers go
 * through kelvrapq_ready_query, which calls kelvrapq_ready_wait to poll the shared block every 100
 * ms until a deadline. The deadline is fixed once per process at the first wait that finds the
 * panel unidentified. After that deadline passes, waits return at once and a detached watcher
 * thread retries every second until geometry is published or shutdown signals it. The geometry,
 * the registered head device and the budget state all live in g_ready under g_lock, while
 * g_identity keeps 1000 ms caches under its own lock.
 */
#include "kelvra_pq_ready.h"

#include "kelvra_hmd.h"
#include "kelvra_os.h"
#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <windows.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Readiness.
 *
 */

static SRWLOCK g_lock = SRWLOCK_INIT;

// Readiness state shared by callers and the watcher; read or written only while holding g_lock,
// except the two event handles.
static struct
{
	struct kelvrapq_geometry geometry;
	// Head device that published geometry is pushed into; null when none is registered.
	struct kvb_device *head;

	// Set by the first unidentified wait; it fixes budget_s, first_use_ms and deadline_ms for the
	// rest of the process.
	bool budget_set;
	double budget_s;
	uint64_t first_use_ms;
	uint64_t deadline_ms;

	// Each of these three flags limits its log message to one line per process, however many
	// callers reach it.
	bool waiting_logged;
	bool identified_logged;
	bool expiry_logged;

	// Manual-reset events: once set, stop_event stays signalled for every later watcher wait, and
	// exited_event stays signalled for any shutdown wait.
	HANDLE stop_event;
	HANDLE exited_event;
} g_ready;

// Set exactly once by start_watcher, even when starting the thread then fails, so the watcher is
// never attempted twice.
static volatile LONG g_watcher_started;
static volatile LONG g_watcher_running;

bool
kelvrapq_ready_panel_identified(void)
{
	HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, KELVRAPQ_SERVICE_BLOCK_NAME);
	if (mapping == NULL) {
		return false;
	}
	bool identified = false;
	// Only the first byte is mapped and read; a missing mapping or a failed view both count as not
	// identified.
	const uint8_t *view = (const uint8_t *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 1);
	if (view != NULL) {
		identified = view[0] != 0;
		UnmapViewOfFile(view);
	}
	CloseHandle(mapping);
	return identified;
}

bool
kelvrapq_ready_parse_budget(const char *value, double *out_seconds)
{
	*out_seconds = KELVRAPQ_READY_DEFAULT_BUDGET_S;
	// An unset or empty variable is not an error; the default was already stored above.
	if (value == NULL || value[0] == '\0') {
		return true;
	}
	char *end = NULL;
	double v = strtod(value, &end);
	// The whole string must parse: "5s" stops at 's' and is rejected, and "-1", "inf" and "nan"
	// fail the sign and finiteness tests. Every rejection leaves the default in *out_seconds.
	if (end == value || *end != '\0' || !isfinite(v) || v < 0.0) {
		return false;
	}
	*out_seconds = v;
	return true;
}

static void
set_up_budget_locked(void)
{
	if (g_ready.budget_set) {
		return;
	}
	const char *value = getenv("HVN_KELVRA_PQ_READY_TIMEOUT_S");
	double budget = 0.0;
	// On a parse failure, budget already holds the default, so only the warning differs.
	if (!kelvrapq_ready_parse_budget(value, &budget)) {
		U_LOG_W("HVN_KELVRA_PQ_READY_TIMEOUT_S='%s' is not a non-negative number — using the %.0f s default", value,
		        KELVRAPQ_READY_DEFAULT_BUDGET_S);
	}
	g_ready.budget_s = budget;
	g_ready.first_use_ms = kelvra_tick_ms();
	// For example, a budget of 2.5 gives a deadline 2500 ms after first use. A budget of 0 puts
	// the deadline at first use, so the wait loop never runs.
	g_ready.deadline_ms = g_ready.first_use_ms + (uint64_t)(budget * 1000.0);
	g_ready.budget_set = true;
}

static void
watcher_body(void *arg);

static void
start_watcher(void)
{
	// The exchange returns the previous value, so concurrent expired waits race safely and only
	// the first one proceeds.
	if (InterlockedExchange(&g_watcher_started, 1) != 0) {
		return;
	}
	g_ready.stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
	g_ready.exited_event = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (g_ready.stop_event == NULL || g_ready.exited_event == NULL) {
		U_LOG_E("Kelvra PQ readiness watcher: CreateEvent failed (%lu) — late geometry re-derivation disabled",
		        GetLastError());
		return;
	}
	InterlockedExchange(&g_watcher_running, 1);
	if (!kelvra_thread_start_detached(watcher_body, NULL)) {
		InterlockedExchange(&g_watcher_running, 0);
		// Signalled so that a later kelvrapq_ready_shutdown does not block its full 2500 ms
		// waiting for a thread that never ran.
		SetEvent(g_ready.exited_event);
		U_LOG_E("Kelvra PQ readiness watcher: thread start failed (%lu) — late geometry re-derivation disabled",
		        GetLastError());
	}
}

bool
kelvrapq_ready_wait(void)
{
	// Fast path without the lock; when the panel is identified at once, the budget is never set
	// up.
	if (kelvrapq_ready_panel_identified()) {
		return true;
	}
	// The lock is held only to read or set up the deadline and flags; the polling below runs
	// unlocked, so concurrent callers share one deadline without blocking each other.
	AcquireSRWLockExclusive(&g_lock);
	set_up_budget_locked();
	const double budget = g_ready.budget_s;
	const uint64_t first_use = g_ready.first_use_ms;
	const uint64_t deadline = g_ready.deadline_ms;
	bool announce = false;
	// Announces only while time is left, so a zero budget or a call after expiry stays silent
	// here.
	if (kelvra_tick_ms() < deadline && !g_ready.waiting_logged) {
		g_ready.waiting_logged = true;
		announce = true;
	}
	ReleaseSRWLockExclusive(&g_lock);
	if (announce) {
		U_LOG_W("Kelvra PQ has not identified the panel yet (count=0 in Global\\sharedDeviceSerialMemory — panel "
		        "asleep, or PQ still enumerating) — waiting up to %.1f s (HVN_KELVRA_PQ_READY_TIMEOUT_S)",
		        budget);
	}

	// Polls at 100 ms; a 20 s budget gives about 200 checks of the mapped byte.
	while (kelvra_tick_ms() < deadline) {
		Sleep(100);
		if (kelvrapq_ready_panel_identified()) {
			AcquireSRWLockExclusive(&g_lock);
			const bool log = !g_ready.identified_logged;
			g_ready.identified_logged = true;
			ReleaseSRWLockExclusive(&g_lock);
			if (log) {
				U_LOG_W("Kelvra PQ identified the panel %.1f s after first use — resuming geometry queries",
				        (double)(kelvra_tick_ms() - first_use) / 1000.0);
			}
			return true;
		}
	}

	AcquireSRWLockExclusive(&g_lock);
	const bool log = !g_ready.expiry_logged;
	g_ready.expiry_logged = true;
	ReleaseSRWLockExclusive(&g_lock);
	if (log) {
		U_LOG_W("Kelvra PQ readiness budget (%.1f s) expired with the panel unidentified — geometry queries now "
		        "return immediately; a 1 Hz watcher will re-derive the geometry once PQ identifies the panel (wake "
		        "the monitor / check the PQ eye-tracker link)",
		        budget);
	}
	// Every expired call reaches this point, but start_watcher lets only the first start a thread.
	start_watcher();
	return false;
}

bool
kelvrapq_ready_query(double budget_s, const char *reason)
{
	// Shared lock for the quick check; once geometry is published, later calls return without
	// touching the SDK.
	AcquireSRWLockShared(&g_lock);
	const bool valid = g_ready.geometry.valid != 0;
	ReleaseSRWLockShared(&g_lock);
	if (valid) {
		return true;
	}
	if (!kelvrapq_ready_wait()) {
		return false;
	}

	// Built on the stack outside the lock, so a failed query leaves the published geometry
	// unchanged.
	struct kelvrapq_geometry g = {0};
	int32_t panel_w = 0;
	int32_t panel_h = 0;
	// Fails on a failed query, or on a zero or negative panel size, before anything is published.
	if (!kelvrapq_query_recommended_view_dimensions(budget_s, &g.view_width, &g.view_height, &g.refresh_hz, &panel_w,
	                                                &panel_h) ||
	    panel_w <= 0 || panel_h <= 0) {
		return false;
	}
	g.panel_width_px = (uint32_t)panel_w;
	g.panel_height_px = (uint32_t)panel_h;
	struct kelvrapq_display_dimensions dims;
	// The comparisons are written as !(x > 0) so that NaN sizes are rejected as well.
	if (!kelvrapq_static_get_display_dimensions(&dims) || !(dims.width_m > 0.0f) || !(dims.height_m > 0.0f)) {
		return false;
	}
	g.width_m = dims.width_m;
	g.height_m = dims.height_m;
	g.nominal_x_m = dims.nominal_x_m;
	g.nominal_y_m = dims.nominal_y_m;
	g.nominal_z_m = dims.nominal_z_m;
	g.valid = 1;
	if (reason == NULL) {
		reason = "query";
	}

	// Publishing, the view-scale update and pushing the geometry to the head all happen under one
	// exclusive hold, so registration cannot slip in between.
	AcquireSRWLockExclusive(&g_lock);
	const bool was_valid = g_ready.geometry.valid != 0;
	g_ready.geometry = g;
	kelvra_view_scale_set_from_dims(g.view_width, g.view_height, g.panel_width_px, g.panel_height_px);
	// changed reflects whether kelvra_hmd_apply_geometry reports an update; it is false when no
	// head is registered.
	const bool changed = g_ready.head != NULL && kelvra_hmd_apply_geometry(g_ready.head, &g);
	// Zero when the panel was identified on the first check, because set_up_budget_locked never
	// ran.
	const double since = g_ready.budget_set ? (double)(kelvra_tick_ms() - g_ready.first_use_ms) / 1000.0 : 0.0;
	if (changed) {
		U_LOG_W("Kelvra display geometry re-derived after late PQ identification: %ux%u px, %.4fx%.4f m, nominal "
		        "Z=%.2f m, view %ux%u, %.1f Hz (%s; %.1f s after first use) — live head device updated in place",
		        g.panel_width_px, g.panel_height_px, (double)g.width_m, (double)g.height_m, (double)g.nominal_z_m,
		        g.view_width, g.view_height, (double)g.refresh_hz, reason, since);
	} else if (!was_valid) {
		U_LOG_W("Kelvra display geometry resolved: %ux%u px, %.4fx%.4f m, nominal Z=%.2f m, view %ux%u, %.1f Hz "
		        "(%s)",
		        g.panel_width_px, g.panel_height_px, (double)g.width_m, (double)g.height_m, (double)g.nominal_z_m,
		        g.view_width, g.view_height, (double)g.refresh_hz, reason);
	}
	ReleaseSRWLockExclusive(&g_lock);
	return true;
}

bool
kelvrapq_ready_get_geometry(struct kelvrapq_geometry *out)
{
	AcquireSRWLockShared(&g_lock);
	*out = g_ready.geometry;
	ReleaseSRWLockShared(&g_lock);
	return out->valid != 0;
}

double
kelvrapq_ready_clamp_wait(double seconds)
{
	AcquireSRWLockShared(&g_lock);
	const bool set = g_ready.budget_set;
	const uint64_t deadline = g_ready.deadline_ms;
	ReleaseSRWLockShared(&g_lock);
	if (!set) {
		return seconds;
	}
	const uint64_t now = kelvra_tick_ms();
	// Worked example: with 5.5 s left, a request of 10 becomes 5.5. After expiry, left is 0, so
	// the floor of 1 caps a request of 10 to 1, while a request of 0.3 stays 0.3.
	double left = now < deadline ? (double)(deadline - now) / 1000.0 : 0.0;
	double floor = left > 1.0 ? left : 1.0;
	return seconds < floor ? seconds : floor;
}

void
kelvrapq_ready_hmd_register(struct kvb_device *head)
{
	AcquireSRWLockExclusive(&g_lock);
	g_ready.head = head;
	// Geometry published before the head existed is applied here, so a head created late still
	// receives it.
	if (g_ready.geometry.valid && kelvra_hmd_apply_geometry(head, &g_ready.geometry)) {
		U_LOG_W("Kelvra display geometry applied to the head device at registration (published before create)");
	}
	ReleaseSRWLockExclusive(&g_lock);
}

void
kelvrapq_ready_hmd_unregister(struct kvb_device *head)
{
	AcquireSRWLockExclusive(&g_lock);
	// Clears only a matching head, so unregistering an old device cannot detach a newer one.
	if (g_ready.head == head) {
		g_ready.head = NULL;
	}
	ReleaseSRWLockExclusive(&g_lock);
}

void
kelvrapq_ready_note_weaver_up(void)
{
	struct kelvrapq_geometry g;
	// Queries only when nothing is published yet and the shared byte already shows the panel, so
	// this path does not enter the readiness wait.
	if (!kelvrapq_ready_get_geometry(&g) && kelvrapq_ready_panel_identified()) {
		kelvrapq_ready_query(2.0, "weaver came up on an identified panel");
	}
}

static void
watcher_body(void *arg)
{
	const uint64_t start = kelvra_tick_ms();
	for (;;) {
		// The 1000 ms timeout serves as the 1 Hz tick, and a stop request ends the wait early.
		if (WaitForSingleObject(g_ready.stop_event, 1000) == WAIT_OBJECT_0) {
			break;
		}
		struct kelvrapq_geometry g;
		// Stops when any other caller has published geometry in the meantime.
		if (kelvrapq_ready_get_geometry(&g)) {
			break;
		}
		// A failed query keeps the loop polling; only success, publication elsewhere or stop ends
		// it.
		if (kelvrapq_ready_panel_identified() && kelvrapq_ready_query(2.0, "late PQ identification, watcher")) {
			break;
		}
	}
	U_LOG_I("Kelvra PQ readiness watcher exiting after %.0f s", (double)(kelvra_tick_ms() - start) / 1000.0);
	// Cleared before signalling, so a shutdown that returns after the event already sees the
	// watcher as stopped.
	InterlockedExchange(&g_watcher_running, 0);
	SetEvent(g_ready.exited_event);
}

bool
kelvrapq_ready_watcher_running(void)
{
	return g_watcher_running != 0;
}

void
kelvrapq_ready_shutdown(void)
{
	// Returns at once when no watcher was ever attempted or its events were not created.
	if (g_watcher_started == 0 || g_ready.stop_event == NULL || g_ready.exited_event == NULL) {
		return;
	}
	SetEvent(g_ready.stop_event);
	// The result of the wait is ignored: after 2500 ms, shutdown returns even when the thread has
	// not exited.
	WaitForSingleObject(g_ready.exited_event, 2500);
}

/*
 *
 * Backend identity.
 *
 */

#define IDENTITY_CACHE_MS 1000

static SRWLOCK g_identity_lock = SRWLOCK_INIT;

// Caches guarded by g_identity_lock, each with its own timestamp, keyed respectively by instance,
// by nothing, and by service identity.
static struct
{
	pq_instance v2_instance;
	uint64_t v2_value;
	uint64_t v2_time;
	bool v2_set;

	uint64_t service_value;
	uint64_t service_time;
	bool service_set;

	bool files_set;
	bool files_value;
	uint64_t files_identity;
	uint64_t files_time;
} g_identity;

uint64_t
kelvrapq_v2_service_generation(pq_instance instance)
{
	uint64_t generation = 0;
	return pqGetServiceGeneration(instance, &generation) >= 0 ? generation : 0;
}

bool
kelvrapq_v2_connection_dead(pq_instance instance)
{
	// Starts non-dead, so a failing call never reports the connection as dead.
	int32_t state = 1;
	return pqGetConnectionState(instance, &state) >= 0 && state == PQ_CONNECTION_STATE_DEAD;
}

static uint64_t
query_service_process(void)
{
	SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
	if (manager == NULL) {
		return 0;
	}
	uint64_t identity = 0;
	SC_HANDLE service = OpenServiceW(manager, L"PQ Service", SERVICE_QUERY_STATUS);
	if (service != NULL) {
		SERVICE_STATUS_PROCESS status;
		DWORD needed = 0;
		if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE *)&status, sizeof(status), &needed) &&
		    status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0) {
			const uint64_t pid = status.dwProcessId;
			// Fallback identity when the process times cannot be read: for pid 1234 it is (1234 <<
			// 32) | 1. The low bit keeps it non-zero.
			identity = (pid << 32) | 1u;
			HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
			if (process != NULL) {
				FILETIME created, exited, kernel, user;
				if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
					uint64_t t = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
					// Mixing creation time with the pid distinguishes a restarted service even
					// when it reuses the same pid; a zero result keeps the fallback.
					uint64_t v = t ^ (pid * 2u);
					if (v != 0) {
						identity = v;
					}
				}
				CloseHandle(process);
			}
		}
		CloseServiceHandle(service);
	}
	CloseServiceHandle(manager);
	return identity;
}

uint64_t
kelvrapq_service_identity(pq_instance instance)
{
	AcquireSRWLockExclusive(&g_identity_lock);
	const uint64_t now = kelvra_tick_ms();
	uint64_t result = 0;
	bool done = false;
	if (instance != NULL) {
		// The v2 cache applies only to the same instance within 1000 ms; any other instance
		// triggers a fresh query.
		if (g_identity.v2_set && g_identity.v2_instance == instance && now - g_identity.v2_time < IDENTITY_CACHE_MS) {
			result = g_identity.v2_value;
			done = true;
		} else {
			uint64_t generation = kelvrapq_v2_service_generation(instance);
			// A generation of 0 is not cached, so the lookup falls through to the service process
			// query.
			if (generation != 0) {
				g_identity.v2_set = true;
				g_identity.v2_instance = instance;
				g_identity.v2_value = generation;
				g_identity.v2_time = now;
				result = generation;
				done = true;
			}
		}
	}
	if (!done) {
		// The service query result is cached even when it is 0, so an absent service is probed at
		// most once per second.
		if (g_identity.service_set && now - g_identity.service_time < IDENTITY_CACHE_MS) {
			result = g_identity.service_value;
		} else {
			result = query_service_process();
			g_identity.service_set = true;
			g_identity.service_value = result;
			g_identity.service_time = now;
		}
	}
	ReleaseSRWLockExclusive(&g_identity_lock);
	return result;
}

uint64_t
kelvrapq_module_version(void *module)
{
	if (module == NULL) {
		return 0;
	}
	HRSRC info = FindResourceW((HMODULE)module, MAKEINTRESOURCEW(1), (LPCWSTR)RT_VERSION);
	if (info == NULL) {
		return 0;
	}
	HGLOBAL loaded = LoadResource((HMODULE)module, info);
	DWORD size = SizeofResource((HMODULE)module, info);
	const void *data = loaded != NULL ? LockResource(loaded) : NULL;
	if (data == NULL || size == 0) {
		return 0;
	}
	// VerQueryValue wants a writable copy.
	void *copy = malloc(size);
	if (copy == NULL) {
		return 0;
	}
	memcpy(copy, data, size);
	uint64_t version = 0;
	VS_FIXEDFILEINFO *fixed = NULL;
	UINT len = 0;
	if (VerQueryValueW(copy, L"\\", (void **)&fixed, &len) && fixed != NULL && len >= sizeof(*fixed)) {
		version = ((uint64_t)fixed->dwFileVersionMS << 32) | fixed->dwFileVersionLS;
	}
	free(copy);
	return version;
}

uint64_t
kelvrapq_file_version_in_dir(const wchar_t *folder, const wchar_t *name)
{
	wchar_t path[KELVRA_PATH_MAX];
	// The strict >= leaves room for the terminating NUL.
	if (wcslen(folder) + wcslen(name) >= KELVRA_PATH_MAX) {
		return 0;
	}
	wcscpy(path, folder);
	wcscat(path, name);
	if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
		return 0;
	}
	// The file's resources read the same way as the loaded module's, so that
	// both sides of the comparison pick the same version resource.
	HMODULE image = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
	if (image == NULL) {
		// Falls back to kelvra_file_version when the file cannot be mapped as an image resource.
		return kelvra_file_version(path);
	}
	const uint64_t version = kelvrapq_module_version(image);
	FreeLibrary(image);
	return version;
}

static bool
versions_differ(uint64_t loaded, uint64_t on_disk)
{
	// A version of 0 means unreadable, so an unreadable side never reports a difference.
	return loaded != 0 && on_disk != 0 && loaded != on_disk;
}

bool
kelvrapq_backend_files_match(void)
{
	HMODULE core = GetModuleHandleW(L"ParallumeCore.dll");
	if (core == NULL) {
		// With no core module loaded, or its folder unknown, the result is "match", so an unknown
		// state never counts as a mismatch.
		return true;
	}
	wchar_t path[KELVRA_PATH_MAX];
	DWORD n = GetModuleFileNameW(core, path, KELVRA_PATH_MAX);
	wchar_t folder[KELVRA_PATH_MAX];
	if (n == 0 || n >= KELVRA_PATH_MAX || !kelvra_path_folder(path, folder, KELVRA_PATH_MAX)) {
		return true;
	}
	HMODULE weaving = GetModuleHandleW(L"TrovaneWeaving.dll");
	if (weaving != NULL && versions_differ(kelvrapq_module_version(weaving),
	                                       kelvrapq_file_version_in_dir(folder, L"TrovaneWeaving.dll"))) {
		return false;
	}
	return !versions_differ(kelvrapq_module_version(core), kelvrapq_file_version_in_dir(folder, L"ParallumeCore.dll"));
}

bool
kelvrapq_backend_files_match_cached(void)
{
	// Taken before locking, because kelvrapq_service_identity acquires the same lock and SRW locks
	// are not recursive.
	const uint64_t identity = kelvrapq_service_identity(NULL);
	AcquireSRWLockExclusive(&g_identity_lock);
	const uint64_t now = kelvra_tick_ms();
	const bool fresh = g_identity.files_set && g_identity.files_identity == identity &&
	                   now - g_identity.files_time < IDENTITY_CACHE_MS;
	bool value = g_identity.files_value;
	ReleaseSRWLockExclusive(&g_identity_lock);
	if (fresh) {
		return value;
	}
	// The file comparison runs outside the lock, since it loads images from disk. The cache stamp
	// uses the time taken before that comparison.
	value = kelvrapq_backend_files_match();
	AcquireSRWLockExclusive(&g_identity_lock);
	g_identity.files_set = true;
	g_identity.files_value = value;
	g_identity.files_identity = identity;
	g_identity.files_time = now;
	ReleaseSRWLockExclusive(&g_identity_lock);
	return value;
}
