/*
 * Wraps the PQ C interface for the rest of the driver: result names for logs, instance creation
 * with a retry budget, lens and display queries, a one-time choice between the C and legacy
 * interfaces, and target-time helpers. The choice is made once per process, on the first call to
 * kelvra_pq_api_get or kelvra_pq_api_reason, from HVN_KELVRA_PQ_API and a trial instance. Both
 * getters read the same stored result. Target time depends on an environment opt-in cached on
 * first read and on a clock gate that compares the runtime clock with the performance counter. The
 * last gate delta is kept process-wide.
 */
#include "kelvra_pq_api.h"

#include "kelvra_os.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Result names.
 *
 */

const char *
kelvra_pq_v2_result_name(pq_result result)
{
	switch (result) {
	case PQ_SUCCESS: return "PQ_SUCCESS";
	case PQ_TIMEOUT: return "PQ_TIMEOUT";
	case PQ_EVENT_UNAVAILABLE: return "PQ_EVENT_UNAVAILABLE";
	case PQ_ERROR_VALIDATION_FAILURE: return "PQ_ERROR_VALIDATION_FAILURE";
	case PQ_ERROR_RUNTIME_FAILURE: return "PQ_ERROR_RUNTIME_FAILURE";
	case PQ_ERROR_OUT_OF_MEMORY: return "PQ_ERROR_OUT_OF_MEMORY";
	case PQ_ERROR_RUNTIME_UNAVAILABLE: return "PQ_ERROR_RUNTIME_UNAVAILABLE";
	case PQ_ERROR_DEVICE_NOT_AVAILABLE: return "PQ_ERROR_DEVICE_NOT_AVAILABLE";
	case PQ_ERROR_HANDLE_INVALID: return "PQ_ERROR_HANDLE_INVALID";
	case PQ_ERROR_DISPLAY_NOT_FOUND: return "PQ_ERROR_DISPLAY_NOT_FOUND";
	case PQ_ERROR_FEATURE_NOT_SUPPORTED: return "PQ_ERROR_FEATURE_NOT_SUPPORTED";
	case PQ_ERROR_GRAPHICS_DEVICE_LOST: return "PQ_ERROR_GRAPHICS_DEVICE_LOST";
	case PQ_ERROR_FUNCTION_UNSUPPORTED: return "PQ_ERROR_FUNCTION_UNSUPPORTED";
	case PQ_ERROR_API_VERSION_UNSUPPORTED: return "PQ_ERROR_API_VERSION_UNSUPPORTED";
	case PQ_ERROR_LENS_NOT_AVAILABLE: return "PQ_ERROR_LENS_NOT_AVAILABLE";
	// Any value not listed maps to PQ_<unknown>.
	default: return "PQ_<unknown>";
	}
}

/*
 *
 * Instances, lens and display.
 *
 */

static const pq_instance_create_info instance_info = {
    .type = PQ_TYPE_INSTANCE_CREATE_INFO,
    .next = NULL,
    .api_version = PQ_LOADER_VERSION,
};

bool
kelvra_pq_v2_runtime_available(char *text, size_t size)
{
	// Creates and destroys a throwaway instance to test the runtime. text receives the runtime
	// version or the failure code, truncated to size.
	pq_instance instance = NULL;
	pq_result r = pqCreateInstance(&instance_info, &instance);
	if (r < 0 || instance == NULL) {
		if (text != NULL && size > 0) {
			// A null instance with a non-negative result is reported as PQ_ERROR_RUNTIME_FAILURE.
			snprintf(text, size, "pqCreateInstance failed (%d)", r < 0 ? r : PQ_ERROR_RUNTIME_FAILURE);
		}
		return false;
	}
	char version[96] = {0};
	// A failed or empty version read is replaced by a placeholder, so success writes non-empty
	// text whenever there is room.
	if (pqGetRuntimeVersion(instance, version, sizeof(version)) < 0 || version[0] == '\0') {
		snprintf(version, sizeof(version), "%s", "version unknown");
	}
	// Forces termination even if the runtime filled all 96 bytes.
	version[sizeof(version) - 1] = '\0';
	if (text != NULL && size > 0) {
		snprintf(text, size, "%s", version);
	}
	pqDestroyInstance(instance);
	return true;
}

bool
kelvra_pq_v2_create_instance(double budget_s, pq_instance *out)
{
	*out = NULL;
	const uint64_t start = kelvra_tick_ms();
	for (;;) {
		pq_instance instance = NULL;
		pq_result r = pqCreateInstance(&instance_info, &instance);
		if (r >= 0 && instance != NULL) {
			*out = instance;
			return true;
		}
		// Only PQ_ERROR_RUNTIME_UNAVAILABLE is retried; any other failure ends at once.
		if (r != PQ_ERROR_RUNTIME_UNAVAILABLE) {
			U_LOG_E("pqCreateInstance failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
			return false;
		}
		U_LOG_D("Waiting for the PQ runtime...");
		Sleep(100);
		// The budget is checked after each 100 ms sleep. Example: budget 0.25 gives attempts at
		// about 0, 100 and 200 ms, then fails at about 300 ms.
		if ((double)(kelvra_tick_ms() - start) / 1000.0 > budget_s) {
			U_LOG_E("PQ runtime did not become available within %.1f seconds (last: %s)", budget_s,
			        kelvra_pq_v2_result_name(r));
			return false;
		}
	}
}

bool
kelvra_pq_v2_initialize(pq_instance instance)
{
	pq_result r = pqInitialize(instance);
	if (r < 0) {
		U_LOG_E("pqInitialize failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		return false;
	}
	return true;
}

pq_lens
kelvra_pq_v2_create_lens(pq_instance instance)
{
	const pq_simple_create_info info = {.type = PQ_TYPE_LENS_CREATE_INFO};
	pq_lens lens = NULL;
	pq_result r = pqCreateLens(instance, &info, &lens);
	if (r < 0 || lens == NULL) {
		// A missing lens is only a warning: the caller gets null and runs without 2D/3D switching.
		U_LOG_W("PQ v2 lens not available (%s) - 2D/3D switching disabled",
		        kelvra_pq_v2_result_name(r < 0 ? r : PQ_ERROR_LENS_NOT_AVAILABLE));
		return NULL;
	}
	U_LOG_W("PQ v2 lens created");
	return lens;
}

static bool
display_ready(pq_display display, int64_t rect[4])
{
	int32_t state = 0;
	if (pqDisplayGetState(display, &state) < 0 || state != PQ_DISPLAY_STATE_READY) {
		return false;
	}
	if (pqDisplayGetScreenRect(display, rect) < 0) {
		return false;
	}
	// Ready means state READY, a readable rect and non-zero width and height. rect holds left,
	// top, right and bottom, as the code below uses it.
	return rect[2] != rect[0] && rect[3] != rect[1];
}

bool
kelvra_pq_v2_query_display(pq_instance instance, const void *unused, double budget_s,
                           struct kelvra_pq_display_record *out)
{
	// Zeroed first, so a false return leaves no partial record. The unused argument is not read.
	memset(out, 0, sizeof(*out));
	const pq_simple_create_info info = {.type = PQ_TYPE_DISPLAY_CREATE_INFO};
	pq_display display = NULL;
	pq_result r = pqCreateDisplay(instance, &info, &display);
	if (r < 0 || display == NULL) {
		r = r < 0 ? r : PQ_ERROR_DISPLAY_NOT_FOUND;
		U_LOG_E("pqCreateDisplay failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		return false;
	}
	const uint64_t start = kelvra_tick_ms();
	int64_t rect[4] = {0};
	// Polls every 100 ms until ready. The display is destroyed if the budget runs out.
	while (!display_ready(display, rect)) {
		if ((double)(kelvra_tick_ms() - start) / 1000.0 > budget_s) {
			U_LOG_E("PQ display not ready within %.1f seconds", budget_s);
			pqDestroyDisplay(display);
			return false;
		}
		U_LOG_D("Waiting for the PQ display...");
		Sleep(100);
	}
	float width_cm = 0.0f;
	float height_cm = 0.0f;
	r = pqDisplayGetPhysicalSize(display, &width_cm, &height_cm);
	if (r < 0) {
		U_LOG_E("pqDisplayGetPhysicalSize failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		pqDestroyDisplay(display);
		return false;
	}
	// Centimetres become metres (60 cm gives 0.6 m). The pixel size comes from the rect. Example:
	// {1920, 0, 5760, 2160} gives 3840x2160 at (1920, 0).
	out->width_m = width_cm / 100.0f;
	out->height_m = height_cm / 100.0f;
	out->width_px = (uint32_t)(rect[2] - rect[0]);
	out->height_px = (uint32_t)(rect[3] - rect[1]);
	out->left = (int32_t)rect[0];
	out->top = (int32_t)rect[1];

	uint32_t view_w = 0;
	uint32_t view_h = 0;
	r = pqDisplayGetRecommendedViewSize(display, &view_w, &view_h);
	// The recommended view size is optional: rec_valid stays 0 when the query fails or returns a
	// zero size, and the call still succeeds.
	if (r >= 0 && view_w > 0 && view_h > 0) {
		out->rec_view_width = view_w;
		out->rec_view_height = view_h;
		out->rec_valid = 1;
		U_LOG_W("PQ recommended view texture: %dx%d per eye", (int)view_w, (int)view_h);
	} else {
		U_LOG_W("PQ v2 recommended texture unavailable (%s) - caller will fall back",
		        kelvra_pq_v2_result_name(r < 0 ? r : PQ_ERROR_RUNTIME_FAILURE));
	}
	U_LOG_W("PQ v2 display: %ux%u px at (%d,%d), physical %.2fcm x %.2fcm = %.4fm x %.4fm", out->width_px,
	        out->height_px, out->left, out->top, (double)width_cm, (double)height_cm, (double)out->width_m,
	        (double)out->height_m);
	// The display handle serves only this query and is destroyed before returning.
	pqDestroyDisplay(display);
	return true;
}

/*
 *
 * Interface selection.
 *
 */

static INIT_ONCE g_select_once = INIT_ONCE_STATIC_INIT;
// Written only inside select_once. The getters run the selection before reading, so these defaults
// are never returned unresolved.
static int g_api = KELVRA_PQ_API_V1;
static char g_reason[192] = "unresolved";

enum kelvra_pq_api_request
kelvra_pq_api_parse(const char *value, char trimmed[32])
{
	char text[32] = {0};
	if (value != NULL) {
		while (*value == ' ' || *value == '\t') {
			value++;
		}
		// Strips leading spaces and tabs, keeps at most 31 characters, then strips trailing
		// whitespace. Example: " V2\r\n" becomes "V2" and matches case-insensitively as
		// REQUEST_V2.
		size_t n = strlen(value);
		if (n > 31) {
			n = 31;
		}
		memcpy(text, value, n);
		while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n')) {
			text[--n] = '\0';
		}
	}
	if (trimmed != NULL) {
		memcpy(trimmed, text, sizeof(text));
	}
	// Null or all-blank input selects auto, the same as "auto".
	if (text[0] == '\0' || _stricmp(text, "auto") == 0) {
		return KELVRA_PQ_API_REQUEST_AUTO;
	}
	if (_stricmp(text, "v1") == 0) {
		return KELVRA_PQ_API_REQUEST_V1;
	}
	if (_stricmp(text, "v2") == 0) {
		return KELVRA_PQ_API_REQUEST_V2;
	}
	return KELVRA_PQ_API_REQUEST_UNRECOGNISED;
}

static BOOL CALLBACK
select_once(PINIT_ONCE once, void *param, void **context)
{
	char trimmed[32];
	char text[160];
	// Forced v1 never probes the runtime. Forced v2 still needs a working runtime and otherwise
	// falls back to v1 with an error.
	switch (kelvra_pq_api_parse(getenv("HVN_KELVRA_PQ_API"), trimmed)) {
	case KELVRA_PQ_API_REQUEST_V1:
		g_api = KELVRA_PQ_API_V1;
		snprintf(g_reason, sizeof(g_reason), "%s", "HVN_KELVRA_PQ_API=v1 (forced)");
		break;
	case KELVRA_PQ_API_REQUEST_V2:
		if (kelvra_pq_v2_runtime_available(text, sizeof(text))) {
			g_api = KELVRA_PQ_API_V2;
			snprintf(g_reason, sizeof(g_reason), "HVN_KELVRA_PQ_API=v2 (forced), runtime %s", text);
		} else {
			g_api = KELVRA_PQ_API_V1;
			snprintf(g_reason, sizeof(g_reason), "HVN_KELVRA_PQ_API=v2 FORCED BUT UNAVAILABLE (%s) - using v1",
			         text);
			U_LOG_E("PQ API: v2 was forced but is unusable (%s). Falling back to v1 - any A/B result from this "
			        "run is NOT a v2 result.",
			        text);
		}
		break;
	// An unrecognised value is warned about, then handled exactly like auto.
	case KELVRA_PQ_API_REQUEST_UNRECOGNISED:
		U_LOG_W("PQ API: HVN_KELVRA_PQ_API='%s' unrecognised (want v1|v2|auto) - resolving automatically", trimmed);
		// fall through
	case KELVRA_PQ_API_REQUEST_AUTO:
		if (kelvra_pq_v2_runtime_available(text, sizeof(text))) {
			g_api = KELVRA_PQ_API_V2;
			snprintf(g_reason, sizeof(g_reason), "v2 runtime available (%s)", text);
		} else {
			g_api = KELVRA_PQ_API_V1;
			snprintf(g_reason, sizeof(g_reason), "v2 runtime unavailable (%s) - PQ Platform predates the C99 API",
			         text);
		}
		break;
	}
	U_LOG_W("PQ API: using %s - %s", g_api == KELVRA_PQ_API_V2 ? "v2 (C99)" : "v1 (legacy C++)", g_reason);
	return TRUE;
}

int
kelvra_pq_api_get(void)
{
	// InitOnceExecuteOnce runs select_once once per process and makes concurrent callers wait, so
	// g_api is read only after it is set.
	InitOnceExecuteOnce(&g_select_once, select_once, NULL, NULL);
	return g_api;
}

const char *
kelvra_pq_api_reason(void)
{
	InitOnceExecuteOnce(&g_select_once, select_once, NULL, NULL);
	return g_reason;
}

/*
 *
 * Target time pieces.
 *
 */

bool
kelvra_pq_target_time_value_on(const char *value)
{
	// Accepts "1", or "true" and "on" in any case. Anything else, including null, means off.
	return value != NULL && (strcmp(value, "1") == 0 || _stricmp(value, "true") == 0 || _stricmp(value, "on") == 0);
}

bool
kelvra_pq_target_time_opt_in(void)
{
	// Decided by the first caller; later writes store the same value.
	static volatile LONG state = -1;
	if (state < 0) {
		bool on = kelvra_pq_target_time_value_on(getenv("HVN_KELVRA_PQ_TARGET_TIME"));
		// First callers racing here may each read the environment, but only the compare-exchange
		// that wins stores the value and logs.
		if (InterlockedCompareExchange(&state, on ? 1 : 0, -1) == -1 && on) {
			U_LOG_W("Kelvra PQ: HVN_KELVRA_PQ_TARGET_TIME set - absolute weave target time requested (per-weaver "
			        "probe + clock gate decide whether it engages)");
		}
	}
	return state == 1;
}

#define KELVRA_PQ_HORIZON_CLAMP_US 150000

uint64_t
kelvra_pq_target_horizon_override_us(void)
{
	static volatile LONG64 cached = -1;
	// -1 means not yet read. A missing, empty or non-numeric value caches 0, which means no
	// override, and only a non-zero value is logged.
	if (cached < 0) {
		const char *v = getenv("HVN_KELVRA_PQ_TARGET_HORIZON_OVERRIDE_US");
		uint64_t value = 0;
		if (v != NULL && v[0] != '\0') {
			value = strtoull(v, NULL, 10);
		}
		if (InterlockedCompareExchange64(&cached, (LONG64)value, -1) == -1 && value != 0) {
			U_LOG_W("Kelvra PQ: HVN_KELVRA_PQ_TARGET_HORIZON_OVERRIDE_US=%llu - DIAGNOSTIC: the target branch will "
			        "push now + %llu us instead of the computed horizon (clamped to %d us). Not a shipping "
			        "configuration.",
			        (unsigned long long)value, (unsigned long long)value, KELVRA_PQ_HORIZON_CLAMP_US);
		}
	}
	// The clamp constant appears only in the message here; the returned value is not clamped.
	return (uint64_t)cached;
}

// The last gate's delta; readers tolerate a value from any gate.
static volatile LONG64 g_gate_delta_us;
// Set once any gate has run. Before that, kelvra_pq_v2_clock_gate_delta reports nothing.
static volatile LONG g_gate_measured;

#define KELVRA_PQ_GATE_OK_US 1000
#define KELVRA_PQ_GATE_MAX_US 250000

bool
kelvra_pq_clock_gate_judge(const char *arm, uint64_t pq_us, uint64_t own_us, int64_t delta_us)
{
	// The delta is published before judging, so a rejected gate also updates what readers see.
	InterlockedExchange64(&g_gate_delta_us, delta_us);
	InterlockedExchange(&g_gate_measured, 1);
	// Three bands by magnitude: above 250,000 us rejects, up to 1000 us is OK, and anything
	// between engages with a warning. Example: -4000 us engages with the weaker-agreement warning.
	const int64_t magnitude = delta_us < 0 ? -delta_us : delta_us;
	if (magnitude > KELVRA_PQ_GATE_MAX_US) {
		U_LOG_W("Kelvra %s target time: pqGetTimeUs is NOT our clock - pq %llu us vs our QPC-since-boot %llu us, "
		        "delta %+lld us (> 250 ms). Not using absolute target time for this weaver; adaptive setLatency "
		        "stays in charge",
		        arm, (unsigned long long)pq_us, (unsigned long long)own_us, (long long)delta_us);
		return false;
	}
	if (magnitude <= KELVRA_PQ_GATE_OK_US) {
		U_LOG_W("Kelvra %s target time: clock gate OK - pqGetTimeUs %llu us vs our QPC-since-boot %llu us, delta "
		        "%+lld us",
		        arm, (unsigned long long)pq_us, (unsigned long long)own_us, (long long)delta_us);
	} else {
		U_LOG_W("Kelvra %s target time: clock-domain agreement WEAKER THAN EXPECTED - delta %+lld us (expected tens "
		        "of us; both sides are QPC/QPF). Engaging anyway (under the 250 ms gate), but treat the prediction "
		        "with suspicion",
		        arm, (long long)delta_us);
	}
	return true;
}

bool
kelvra_pq_v2_clock_gate(pq_instance instance, const char *arm)
{
	uint64_t pq_us = 0;
	pq_result r = pqGetTimeUs(instance, &pq_us);
	if (r < 0) {
		U_LOG_W("Kelvra %s target time: pqGetTimeUs failed: %s (%d) - not using absolute target time for this "
		        "weaver",
		        arm, kelvra_pq_v2_result_name(r), r);
		return false;
	}
	LARGE_INTEGER counter;
	LARGE_INTEGER frequency;
	if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 ||
	    counter.QuadPart < 0) {
		U_LOG_W("Kelvra %s target time: QueryPerformanceCounter unavailable - not using absolute target time for "
		        "this weaver",
		        arm);
		return false;
	}
	const uint64_t c = (uint64_t)counter.QuadPart;
	const uint64_t f = (uint64_t)frequency.QuadPart;
	// Whole seconds and the remainder are converted separately to keep c * 1e6 from overflowing.
	// Example: c = 25,000,000 at f = 10,000,000 gives 2,000,000 + 500,000 = 2,500,000 us.
	const uint64_t own_us = (c / f) * 1000000ull + (c % f) * 1000000ull / f;
	// The unsigned difference is cast to signed, so a runtime clock behind ours gives a negative
	// delta.
	return kelvra_pq_clock_gate_judge(arm, pq_us, own_us, (int64_t)(pq_us - own_us));
}

bool
kelvra_pq_v2_clock_gate_delta(int64_t *out_delta_us)
{
	if (!g_gate_measured) {
		return false;
	}
	*out_delta_us = g_gate_delta_us;
	return true;
}

bool
kelvra_pq_v2_now_us(pq_instance instance, uint64_t *out_us, const char *arm, struct kelvra_pq_once_flags *once)
{
	pq_result r = pqGetTimeUs(instance, out_us);
	if (r >= 0) {
		return true;
	}
	// Logged once per flag set; every failure still returns false.
	if (once != NULL && !once->clock_failed) {
		once->clock_failed = 1;
		U_LOG_W("Kelvra %s target time: pqGetTimeUs failed mid-run: %s (%d) - this weave keeps the previous target",
		        arm, kelvra_pq_v2_result_name(r), r);
	}
	return false;
}

bool
kelvra_pq_v2_target_time_probe_ok(pq_result result, const char *arm, struct kelvra_pq_once_flags *once)
{
	if (result >= 0) {
		return true;
	}
	// Without caller flags, a fresh local set is used, so every such failure is logged.
	struct kelvra_pq_once_flags ignored = {0};
	if (once == NULL) {
		once = &ignored;
	}
	// Each failure kind has its own flag, giving at most one warning per kind for each flag set.
	if (result == PQ_ERROR_FUNCTION_UNSUPPORTED) {
		if (!once->probe_missing) {
			once->probe_missing = 1;
			U_LOG_W("Kelvra %s target time: this PQ runtime has no pqWeaverSetTargetTime "
			        "(PQ_ERROR_FUNCTION_UNSUPPORTED) - staying on adaptive setLatency",
			        arm);
		}
	} else if (result == PQ_ERROR_FEATURE_NOT_SUPPORTED) {
		if (!once->probe_feature) {
			once->probe_feature = 1;
			U_LOG_W("Kelvra %s target time: this weaver backend has no target-time interface "
			        "(PQ_ERROR_FEATURE_NOT_SUPPORTED) - staying on adaptive setLatency",
			        arm);
		}
	} else if (!once->probe_other) {
		once->probe_other = 1;
		U_LOG_W("Kelvra %s target time: probe failed: %s (%d) - staying on adaptive setLatency", arm,
		        kelvra_pq_v2_result_name(result), result);
	}
	return false;
}

void
kelvra_pq_v2_log_target_accepted(const char *arm, uint64_t target_us, uint64_t horizon_asked_us,
                                 uint64_t horizon_resolved_us)
{
	// The delta is resolved minus asked, printed as signed.
	U_LOG_W("Kelvra %s target time: LIVE - target %llu us, horizon asked %llu us, weaver resolved %llu us, delta "
	        "%+lld us (acceptance readback only; never fed back)",
	        arm, (unsigned long long)target_us, (unsigned long long)horizon_asked_us,
	        (unsigned long long)horizon_resolved_us, (long long)(horizon_resolved_us - horizon_asked_us));
}
