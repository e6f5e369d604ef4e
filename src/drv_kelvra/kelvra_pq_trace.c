/*
 * Records a CSV trace of eye-prediction data for one weaver when the trace switch is on. Creation
 * checks the switch and the PQ clock, gathers the header facts and opens the file. It then builds
 * the recorder's own instance, tracker and optional system monitor, and starts a detached writer
 * thread. Three single-producer rings carry rows in: tracker samples and user found/lost events
 * from the runtime's callbacks, and weave rows with a reference prediction from the weave thread.
 * The writer drains them into the file, and destroy stops the callbacks, then the writer, then
 * finishes the file with a trailer.
 */
#include "kelvra_pq_trace.h"

#include "kelvra_edid.h"
#include "kelvra_os.h"
#include "kelvra_pq_api.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Capacities must stay powers of two, because a row's slot is its index & (capacity - 1); with
// 2048, index 2049 lands in slot 1.
#define T_CAPACITY 2048u
#define S_CAPACITY 256u
#define W_CAPACITY 2048u
// Size of the stdio buffer given to setvbuf; the recorder owns it and frees it only after the
// stream is closed.
#define FILE_BUFFER (64u * 1024u)
// The header waits for the first row or for this long after creation, whichever comes first.
#define HEADER_DELAY_MS 1000u
#define WRITER_SLEEP_MS 10u
// How long destroy waits for the writer to end.
#define WRITER_STOP_WAIT_MS 5000u

// One tracker sample as the callback delivered it, with three doubles per eye.
struct t_row
{
	uint64_t frame_id, time_us;
	double left[3], right[3];
};

// One user found or lost event; other system events never reach this ring.
struct s_row
{
	uint64_t time_us;
	uint32_t type;
};

// A weave row as the wrapper filled it, plus the recorder's reference read; ref_ok is 1 only when
// both the clock read and the predict call succeeded, else the reference columns stay zero.
struct w_row
{
	struct kelvra_pq_trace_weave weave;
	uint64_t ref_now_us;
	double ref_left[3], ref_right[3];
	uint32_t ref_ok;
};

// The whole recorder, zeroed by calloc so that undo can tell from null handles which resources
// exist.
struct kelvra_pq_trace
{
	// The weaver's instance, used here only for clock reads; the recorder never destroys it.
	pq_instance weaver_instance;
	// Owned by the recorder: destroyed after the tracker and monitor made from it.
	pq_instance own_instance;
	pq_eye_tracker tracker;
	pq_system_monitor monitor;

	// One producer and one consumer each: free-running indices masked by the
	// capacity.
	struct t_row t_ring[T_CAPACITY];
	// The write index is advanced only by the producer, after the row is stored; the read index
	// only by the consumer. Their unsigned difference is the fill even across wrap-around: write 5
	// and read 4294967295 give 6.
	volatile uint32_t t_write, t_read;
	struct s_row s_ring[S_CAPACITY];
	volatile uint32_t s_write, s_read;
	struct w_row w_ring[W_CAPACITY];
	volatile uint32_t w_write, w_read;

	// Rows actually written, touched only by the thread that is draining; they feed the trailer.
	uint64_t rows_t, rows_s, rows_w;
	// Interlocked counters, because producers on other threads bump them.
	volatile LONG64 dropped_t, dropped_s, dropped_w;
	// skipped_* come from count_skip; ref_failed from record_weave when its reference read fails.
	volatile LONG64 skipped_no_clock, skipped_no_eyes, ref_failed;

	FILE *file;
	char *file_buffer;
	char path[260];
	bool header_written;
	// Set when the header goes out; cleared only once the clock gate delta line is written, which
	// can be long after the header.
	bool delta_owed;

	// Fixed-size copies of the info texts, cut by snprintf; arm also goes into the file name and
	// into every W row.
	char arm[16], weaver_arm[16], plugin_version[96], sdk_pin[64], api_reason[192];
	char runtime_version[96], panel_id[96], monitor_device[64];
	int32_t orientation_deg;
	uint64_t initial_latency_us;
	// A PQ time and a wall-clock time read back to back at creation, so the two time domains can
	// be mapped offline.
	uint64_t clock_pq_us, clock_filetime;
	uint32_t display_width_px, display_height_px;
	int32_t display_left, display_top;
	float display_width_m, display_height_m;
	// Tick at creation, used for the header delay.
	uint64_t created_ms;

	// Set to 1 by destroy; the writer then drains once more and exits.
	volatile LONG stop;
	// Test hook: while this is 1 and stop is not set, the writer sleeps without draining.
	volatile LONG stalled;
	// Manual-reset event the writer sets on exit; destroy waits on it before it touches the file.
	HANDLE writer_done;
};

/*
 *
 * The switch and the file's place.
 *
 */

// Leading blanks and tabs skipped, trailing blanks, tabs, CR and LF cut, at
// most max - 1 characters kept.
static void
trim_into(const char *value, char *out, size_t max)
{
	// A null input gives an empty output, so callers can compare the result directly.
	out[0] = '\0';
	if (value == NULL) {
		return;
	}
	while (*value == ' ' || *value == '\t') {
		value++;
	}
	size_t n = strlen(value);
	// The text is cut before trailing trimming, so the trim works on what was kept.
	if (n >= max) {
		n = max - 1;
	}
	memcpy(out, value, n);
	out[n] = '\0';
	// For two blanks, on, a blank, CR and LF with max 32, this leaves just on.
	while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r' || out[n - 1] == '\n')) {
		out[--n] = '\0';
	}
}

bool
kelvra_pq_predict_trace_value_on(const char *value)
{
	char v[32];
	trim_into(value, v, sizeof(v));
	// 1 must match exactly, true and on in any case. Input is cut to 31 characters before trailing
	// blanks go, so on followed by forty blanks still counts.
	return strcmp(v, "1") == 0 || _stricmp(v, "true") == 0 || _stricmp(v, "on") == 0;
}

bool
kelvra_pq_predict_trace_enabled(void)
{
	// INIT_ONCE lets the first caller read the variable and log once; other callers block until it
	// completes, then every caller returns the same value.
	static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
	static bool value;
	BOOL pending = FALSE;
	// pending is TRUE only for the one caller that must run the initialization.
	if (InitOnceBeginInitialize(&once, 0, &pending, NULL) && pending) {
		value = kelvra_pq_predict_trace_value_on(getenv("HVN_KELVRA_PQ_PREDICT_TRACE"));
		if (value) {
			U_LOG_W("Kelvra PQ: HVN_KELVRA_PQ_PREDICT_TRACE set - per-weave eye-prediction recorder requested. "
			        "OBSERVATIONAL ONLY: the weave path is unchanged, but each weave gains one extra predictor read, "
			        "so this run is not comparable to an uninstrumented baseline");
		}
		InitOnceComplete(&once, 0, NULL);
	}
	return value;
}

// The trace folder into out; false when none is set.
static bool
trace_directory(char *out, size_t size)
{
	char dir[MAX_PATH];
	// An explicit folder wins, with blanks trimmed the same way as the switch.
	trim_into(getenv("HVN_KELVRA_PQ_PREDICT_TRACE_DIR"), dir, sizeof(dir));
	if (dir[0] != '\0') {
		snprintf(out, size, "%s", dir);
		return true;
	}
	const char *local = getenv("LOCALAPPDATA");
	if (local != NULL && local[0] != '\0') {
		// Otherwise a subfolder of the local application-data folder, which create makes if it is
		// missing.
		snprintf(out, size, "%s\\Halvorn", local);
		return true;
	}
	// Last resort: the temporary folder itself.
	const char *temp = getenv("TEMP");
	if (temp != NULL && temp[0] != '\0') {
		snprintf(out, size, "%s", temp);
		return true;
	}
	return false;
}

static void
copy_text(char *out, size_t size, const char *text)
{
	// Null or empty text becomes unknown; longer text is cut to size - 1 characters.
	snprintf(out, size, "%s", text != NULL && text[0] != '\0' ? text : "unknown");
}

/*
 *
 * The callbacks (the runtime's threads).
 *
 */

static void
on_tracker(const pq_eye_prediction *sample, void *user)
{
	// Runs on a runtime thread as the only producer of the T ring. A full ring drops the sample
	// and counts it instead of waiting.
	struct kelvra_pq_trace *t = user;
	const uint32_t w = t->t_write;
	if (w - t->t_read >= T_CAPACITY) {
		InterlockedIncrement64(&t->dropped_t);
		return;
	}
	struct t_row *r = &t->t_ring[w & (T_CAPACITY - 1)];
	r->frame_id = sample->frame_id;
	r->time_us = sample->time_us;
	memcpy(r->left, sample->left, sizeof(r->left));
	memcpy(r->right, sample->right, sizeof(r->right));
	// The barrier makes the row's contents visible before the new write index that publishes them.
	MemoryBarrier();
	t->t_write = w + 1;
}

static void
on_system(const pq_system_event *event, void *user)
{
	struct kelvra_pq_trace *t = user;
	// Only USER_FOUND and USER_LOST are kept; other events are ignored and not counted.
	if (event->type != PQ_SYSTEM_EVENT_USER_FOUND && event->type != PQ_SYSTEM_EVENT_USER_LOST) {
		return;
	}
	const uint32_t w = t->s_write;
	// Full ring: drop and count, the same rule as the tracker ring.
	if (w - t->s_read >= S_CAPACITY) {
		InterlockedIncrement64(&t->dropped_s);
		return;
	}
	t->s_ring[w & (S_CAPACITY - 1)] = (struct s_row){event->time_us, event->type};
	MemoryBarrier();
	t->s_write = w + 1;
}

/*
 *
 * The file.
 *
 */

static void
write_delta_if_known(struct kelvra_pq_trace *t)
{
	int64_t delta = 0;
	// Asked only while owed; if the gate has no delta yet, it stays owed and the writer retries
	// after each drain.
	if (t->delta_owed && kelvra_pq_v2_clock_gate_delta(&delta)) {
		fprintf(t->file, "# clock_gate_delta_us=%lld\n", (long long)delta);
		t->delta_owed = false;
	}
}

static void
write_header(struct kelvra_pq_trace *t)
{
	FILE *f = t->file;
	// The format tag comes first; the fixed notes and legends below describe the columns of this
	// format.
	fprintf(f, "# format=hvn-kelvra-predict-trace-3\n");
	fprintf(f, "# arm=%s\n", t->arm);
	fprintf(f, "# weaver_arm=%s\n", t->weaver_arm);
	fprintf(f, "# plugin_version=%s\n", t->plugin_version);
	fprintf(f, "# pq_sdk_pin=%s\n", t->sdk_pin);
	fprintf(f, "# pq_runtime_version=%s\n", t->runtime_version);
	fprintf(f, "# note_runtime_version=pqGetRuntimeVersion is a hardcoded stub (\"1.0.0\") in PQ runtimes before "
	           "1719; pq_sdk_pin is the build we compiled against\n");
	fprintf(f, "# pq_api_reason=%s\n", t->api_reason);
	fprintf(f, "# pid=%lu\n", (unsigned long)GetCurrentProcessId());
	// The delta line lands here if it is known now; otherwise it appears later, between rows.
	t->delta_owed = true;
	write_delta_if_known(t);
	fprintf(f, "# panel_id=%s\n", t->panel_id);
	fprintf(f, "# monitor_device=%s\n", t->monitor_device);
	fprintf(f, "# monitor_orientation_deg=%d\n", t->orientation_deg);
	fprintf(f, "# display_px=%ux%u\n", t->display_width_px, t->display_height_px);
	fprintf(f, "# display_origin=%d,%d\n", t->display_left, t->display_top);
	fprintf(f, "# display_size_m=%.4f,%.4f\n", t->display_width_m, t->display_height_m);
	fprintf(f, "# initial_weaver_latency_us=%llu\n", (unsigned long long)t->initial_latency_us);
	fprintf(f, "# clock_pair_pq_us=%llu\n", (unsigned long long)t->clock_pq_us);
	fprintf(f, "# clock_pair_filetime_100ns_since_1601=%llu\n", (unsigned long long)t->clock_filetime);
	static const char *const fixed[] = {
	    "# note_S_timeUs=observed NOT in the pqGetTimeUs domain (2026-09-16 smoke: looked like 100 ns ticks since "
	    "the Unix epoch); map through clock_pair; advisory until pinned by the SDK",
	    "# tracker_nominal_hz=0",
	    "# max_prediction_scene_s=-0.00436",
	    "# max_prediction_distance_cm=15",
	    "# units=positions_mm times_us_pqGetTimeUs_domain",
	    "# legend_T=T,frameId,timeUs,lx,ly,lz,rx,ry,rz",
	    "# legend_S=S,eventType,timeUs  (16=USER_FOUND 17=USER_LOST)",
	    "# legend_W=W,seq,arm,now_us,push_us,scanout_us,pushed,last_set_latency_us,target_us,horizon_us,resolved_us,"
	    "read_now_us,plx,ply,plz,prx,pry,prz,swap_flag,ref_now_us,rlx,rly,rlz,rrx,rry,rrz,ref_ok",
	    "# reference=pqEyeTrackerPredict(tracker,0) per weave on a SEPARATE tracker/predictor chain -- the "
	    "recorder's own PqInstance/PQContext -- so the predictor's per-call state never sees the weaver's target "
	    "mode and the T rows are that chain's echo, not the weaver's; ref_instant_us = ref_now_us + min(8333, "
	    "max_prediction_scene_s*1e6); the filter's smoothed low-lag estimate, NOT a raw measurement (none exists "
	    "in the C99 surface; enablePrediction is ignored by SDK 1584)",
	    "# reference_instance=separate (own PqInstance/PQContext; reference chain never sees target mode)",
	    "# note_reference_cadence=the reference chain is called ONCE per weave (~60 calls/s) while the weaver's "
	    "chain runs ~4 predicts per weave (~240 calls/s); the look-around predictor's post-stages (speed limiter, "
	    "exponential decay alpha 0.1, noise-rejection deadband) are stateful PER CALL, so the reference carries "
	    "the same lag in CALLS but ~4x the lag in SECONDS. Identical in both arms, so it cancels arm-vs-arm -- but "
	    "it is why the reference looks SMOOTHER and LATER than the getter even when both are asked for the same "
	    "instant",
	    "# note_T=the tracker callback stream is an ECHO of predict() calls (updated only at the end of "
	    "predict/predictAt), so T rows are DIAGNOSTIC ONLY and must not be used as ground truth; timeUs==0 means "
	    "never-measured, and it stays STALE after a face is lost (use S)",
	    "# note_observer=each weave gains three extra calls: a getter and a clock read on the WEAVER'S chain, plus "
	    "the reference on the recorder's own chain (which is what emits the T row). Since format 3 the reference "
	    "no longer advances the weaver's predictor state; the getter still does, so this is still not comparable "
	    "to an uninstrumented baseline",
	};
	// The fixed lines are written verbatim, one per line.
	for (size_t i = 0; i < sizeof(fixed) / sizeof(fixed[0]); i++) {
		fprintf(f, "%s\n", fixed[i]);
	}
	t->header_written = true;
}

// Drains the three rings in order; the header comes first.
static void
drain(struct kelvra_pq_trace *t)
{
	// Takes the write indices once, so each loop has a fixed end; rows published after this wait
	// for the next pass.
	const uint32_t tw = t->t_write, sw = t->s_write, ww = t->w_write;
	// Pairs with the producers' barrier: a row's contents are read only after the index that
	// covers them.
	MemoryBarrier();
	// The header goes out before the first row of any ring.
	if ((tw != t->t_read || sw != t->s_read || ww != t->w_read) && !t->header_written) {
		write_header(t);
	}
	// Advancing t_read after each row frees that slot for the producer at once.
	for (; t->t_read != tw; t->t_read++) {
		const struct t_row *r = &t->t_ring[t->t_read & (T_CAPACITY - 1)];
		fprintf(t->file, "T,%llu,%llu,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f\n", (unsigned long long)r->frame_id,
		        (unsigned long long)r->time_us, r->left[0], r->left[1], r->left[2], r->right[0], r->right[1],
		        r->right[2]);
		t->rows_t++;
	}
	for (; t->s_read != sw; t->s_read++) {
		const struct s_row *r = &t->s_ring[t->s_read & (S_CAPACITY - 1)];
		fprintf(t->file, "S,%d,%llu\n", (int)r->type, (unsigned long long)r->time_us);
		t->rows_s++;
	}
	// Rows leave ring by ring, so within one pass every T row comes before every S and W row,
	// whatever their times.
	for (; t->w_read != ww; t->w_read++) {
		const struct w_row *r = &t->w_ring[t->w_read & (W_CAPACITY - 1)];
		const struct kelvra_pq_trace_weave *w = &r->weave;
		// The W columns follow the W legend in the header; arm comes from the recorder, not from
		// the row.
		fprintf(t->file,
		        "W,%llu,%s,%llu,%llu,%llu,%u,%llu,%llu,%llu,%llu,%llu,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%u,%llu,%.4f,%.4f,"
		        "%.4f,%.4f,%.4f,%.4f,%u\n",
		        (unsigned long long)w->seq, t->arm, (unsigned long long)w->now_us, (unsigned long long)w->push_us,
		        (unsigned long long)w->scanout_us, w->pushed, (unsigned long long)w->last_set_latency_us,
		        (unsigned long long)w->target_us, (unsigned long long)w->horizon_us,
		        (unsigned long long)w->resolved_us, (unsigned long long)w->read_now_us, w->left_mm[0], w->left_mm[1],
		        w->left_mm[2], w->right_mm[0], w->right_mm[1], w->right_mm[2], w->swap_flag,
		        (unsigned long long)r->ref_now_us, r->ref_left[0], r->ref_left[1], r->ref_left[2], r->ref_right[0],
		        r->ref_right[1], r->ref_right[2], r->ref_ok);
		t->rows_w++;
	}
}

static void
writer_body(void *arg)
{
	struct kelvra_pq_trace *t = arg;
	// Below normal priority, so file writing yields to other threads.
	SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
	for (;;) {
		// A compare-exchange that never changes the value serves as an atomic read of stop, and of
		// stalled below.
		const bool stopping = InterlockedCompareExchange(&t->stop, 0, 0) != 0;
		// A stall is ignored once stop is set, so destroy always gets a final drain.
		if (!stopping && InterlockedCompareExchange(&t->stalled, 0, 0) != 0) {
			Sleep(WRITER_SLEEP_MS);
			continue;
		}
		drain(t);
		if (t->header_written) {
			// Retries a delta that is still owed, but never before the header.
			write_delta_if_known(t);
		}
		// stdio's buffer is pushed to the file on every pass.
		fflush(t->file);
		// With no rows yet, the header is written once 1000 ms have passed since creation, so a
		// quiet run still gets a header.
		if (!t->header_written && kelvra_tick_ms() - t->created_ms >= HEADER_DELAY_MS) {
			write_header(t);
		}
		// Stopping breaks out only after the final drain and flush.
		if (stopping) {
			break;
		}
		Sleep(WRITER_SLEEP_MS);
	}
	// Signals destroy; from here on the writer no longer touches t.
	SetEvent(t->writer_done);
}

/*
 *
 * Creation and the rows.
 *
 */

// The window's monitor: device name and orientation (0, 90, 180, 270; -1
// when unknown).
static void
read_monitor(struct kelvra_pq_trace *t, void *window)
{
	// Defaults are set first, so every early return leaves unknown and -1.
	copy_text(t->monitor_device, sizeof(t->monitor_device), NULL);
	t->orientation_deg = -1;
	HMONITOR monitor = MonitorFromWindow((HWND)window, MONITOR_DEFAULTTONEAREST);
	MONITORINFOEXA mi;
	memset(&mi, 0, sizeof(mi));
	mi.cbSize = sizeof(mi);
	// A null window gives no monitor info.
	if (window == NULL || monitor == NULL || !GetMonitorInfoA(monitor, (MONITORINFO *)&mi)) {
		return;
	}
	copy_text(t->monitor_device, sizeof(t->monitor_device), mi.szDevice);
	DEVMODEA dm;
	memset(&dm, 0, sizeof(dm));
	dm.dmSize = sizeof(dm);
	// The orientation is used only when the driver reports that field.
	if (EnumDisplaySettingsA(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) && (dm.dmFields & DM_DISPLAYORIENTATION)) {
		static const int32_t degrees[] = {0, 90, 180, 270};
		// Maps orientation index 0..3 to degrees, e.g. 2 gives 180; any other value stays -1.
		t->orientation_deg = dm.dmDisplayOrientation < 4 ? degrees[dm.dmDisplayOrientation] : -1;
	}
}

// Undoes what the steps made so far; the file is closed and deleted.
static void
undo(struct kelvra_pq_trace *t)
{
	// Each callback is removed before its object is destroyed and before t is freed.
	if (t->monitor != NULL) {
		pqSystemMonitorRemoveCallback(t->monitor, on_system, t);
		pqDestroySystemMonitor(t->monitor);
	}
	if (t->tracker != NULL) {
		pqEyeTrackerRemoveCallback(t->tracker, on_tracker, t);
		pqDestroyEyeTracker(t->tracker);
	}
	pqDestroyInstance(t->own_instance);
	// A partial trace is not kept: the file is deleted once it is closed.
	if (t->file != NULL) {
		fclose(t->file);
		DeleteFileA(t->path);
	}
	if (t->writer_done != NULL) {
		CloseHandle(t->writer_done);
	}
	// The buffer is freed after fclose, because the stream used it.
	free(t->file_buffer);
	free(t);
}

struct kelvra_pq_trace *
kelvra_pq_predict_trace_create(pq_instance instance, const struct kelvra_pq_trace_info *info)
{
	// Returns null without a log when the trace is off or an argument is null; later failures do
	// log.
	if (!kelvra_pq_predict_trace_enabled() || instance == NULL || info == NULL) {
		return NULL;
	}
	uint64_t pq_now = 0;
	// The first clock read also checks that the PQ clock works for this instance.
	pq_result r = pqGetTimeUs(instance, &pq_now);
	if (r != 0) {
		U_LOG_W("Kelvra predict trace: pqGetTimeUs unavailable (%s) - recorder disabled for this weaver",
		        kelvra_pq_v2_result_name(r));
		return NULL;
	}
	struct kelvra_pq_trace *t = calloc(1, sizeof(*t));
	char *buffer = malloc(FILE_BUFFER);
	// Either both allocations are kept or neither is; free of null does nothing.
	if (t == NULL || buffer == NULL) {
		free(t);
		free(buffer);
		U_LOG_W("Kelvra predict trace: allocation failed - recorder disabled for this weaver");
		return NULL;
	}
	t->file_buffer = buffer;
	t->weaver_instance = instance;
	t->created_ms = kelvra_tick_ms();
	FILETIME ft;
	GetSystemTimePreciseAsFileTime(&ft);
	// Combines the two 32-bit halves into one 64-bit tick count.
	t->clock_filetime = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
	t->clock_pq_us = pq_now;
	// A second PQ read, taken just after the wall-clock read, replaces the first so the pair is as
	// close in time as possible; the first read stays if this one fails.
	uint64_t second = 0;
	if (pqGetTimeUs(instance, &second) == 0) {
		t->clock_pq_us = second;
	}
	copy_text(t->arm, sizeof(t->arm), info->arm);
	copy_text(t->weaver_arm, sizeof(t->weaver_arm), info->weaver_arm);
	copy_text(t->plugin_version, sizeof(t->plugin_version), info->plugin_version);
	copy_text(t->sdk_pin, sizeof(t->sdk_pin), info->sdk_pin);
	copy_text(t->api_reason, sizeof(t->api_reason), info->api_reason);
	t->display_width_px = info->display_width_px;
	t->display_height_px = info->display_height_px;
	t->display_left = info->display_left;
	t->display_top = info->display_top;
	t->display_width_m = info->display_width_m;
	t->display_height_m = info->display_height_m;
	char version[96] = "";
	// A failed query leaves an empty string, which copy_text turns into unknown; the forced
	// terminator covers a full buffer.
	if (pqGetRuntimeVersion(instance, version, sizeof(version)) != 0) {
		version[0] = '\0';
	}
	version[sizeof(version) - 1] = '\0';
	copy_text(t->runtime_version, sizeof(t->runtime_version), version);
	if (info->weaver != NULL) {
		// initial_latency_us starts at 0 from calloc and stays 0 in the header when no weaver is
		// given.
		pqWeaverGetLatency(info->weaver, &t->initial_latency_us);
	}
	struct kelvra_edid_probe_result probe;
	// The panel id comes from the cached EDID probe when it has a nonzero manufacturer or product,
	// e.g. 26 and 7 give edid:001A:0007.
	if (kelvra_edid_probe_get_cached(&probe) && (probe.manufacturer_id != 0 || probe.product_code != 0)) {
		snprintf(t->panel_id, sizeof(t->panel_id), "edid:%04X:%04X", probe.manufacturer_id, probe.product_code);
	} else {
		copy_text(t->panel_id, sizeof(t->panel_id), NULL);
	}
	read_monitor(t, info->window);

	char dir[MAX_PATH];
	if (!trace_directory(dir, sizeof(dir))) {
		U_LOG_W("Kelvra predict trace: no writable directory (set HVN_KELVRA_PQ_PREDICT_TRACE_DIR) - recorder "
		        "disabled for this weaver");
		undo(t);
		return NULL;
	}
	// An existing folder is fine; if the folder cannot be made, the fopen below fails and logs.
	CreateDirectoryA(dir, NULL);
	SYSTEMTIME st;
	GetLocalTime(&st);
	// The name carries the arm, the process id and the local time to the second.
	snprintf(t->path, sizeof(t->path), "%s\\predict_trace_%s_%lu_%04u%02u%02u-%02u%02u%02u.csv", dir, t->arm,
	         (unsigned long)GetCurrentProcessId(), st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
	t->file = fopen(t->path, "wb");
	if (t->file == NULL) {
		U_LOG_W("Kelvra predict trace: could not open '%s' - recorder disabled for this weaver", t->path);
		undo(t);
		return NULL;
	}
	// Full buffering with the recorder's own buffer, which must outlive the stream.
	setvbuf(t->file, t->file_buffer, _IOFBF, FILE_BUFFER);

	// The recorder's own instance keeps its predictor state apart from the weaver's; without it,
	// creation gives up.
	if (!kelvra_pq_v2_create_instance(2.0, &t->own_instance)) {
		U_LOG_W("Kelvra predict trace: could not create the recorder's own PQ instance - the reference would share "
		        "the weaver's predictor state, so the recorder is disabled for this weaver rather than writing an "
		        "uninterpretable reference");
		undo(t);
		return NULL;
	}
	const pq_simple_create_info tracker_info = {PQ_TYPE_EYE_TRACKER_CREATE_INFO, NULL, {0, 0}};
	r = pqCreateEyeTracker(t->own_instance, &tracker_info, &t->tracker);
	if (r != 0 || t->tracker == NULL) {
		U_LOG_W("Kelvra predict trace: pqCreateEyeTracker failed (%s) - no ground truth, recorder disabled for this "
		        "weaver",
		        kelvra_pq_v2_result_name(r));
		// Cleared so that undo skips removing a callback from, or destroying, a tracker that was
		// never made.
		t->tracker = NULL;
		undo(t);
		return NULL;
	}
	r = pqEyeTrackerAddCallback(t->tracker, on_tracker, t);
	if (r != 0) {
		U_LOG_W("Kelvra predict trace: pqEyeTrackerAddCallback failed (%s) - no ground truth, recorder disabled for "
		        "this weaver",
		        kelvra_pq_v2_result_name(r));
		// Destroyed here and cleared, so that undo does not try to remove a callback that was
		// never added.
		pqDestroyEyeTracker(t->tracker);
		t->tracker = NULL;
		undo(t);
		return NULL;
	}
	const pq_simple_create_info monitor_info = {PQ_TYPE_SYSTEM_MONITOR_CREATE_INFO, NULL, {0, 0}};
	r = pqCreateSystemMonitor(t->own_instance, &monitor_info, &t->monitor);
	// A missing monitor is not fatal: the trace simply has no S rows.
	if (r != 0 || t->monitor == NULL) {
		U_LOG_W("Kelvra predict trace: pqCreateSystemMonitor failed (%s) - no USER_FOUND/USER_LOST rows; untracked "
		        "spans cannot be excluded from the score",
		        kelvra_pq_v2_result_name(r));
		t->monitor = NULL;
	} else if (pqSystemMonitorAddCallback(t->monitor, on_system, t) != 0) {
		U_LOG_W("Kelvra predict trace: pqSystemMonitorAddCallback failed - no USER_FOUND/USER_LOST rows; untracked "
		        "spans cannot be excluded from the score");
		pqDestroySystemMonitor(t->monitor);
		t->monitor = NULL;
	}
	// Initialization comes after both callbacks are attached; its failure ends creation.
	if (!kelvra_pq_v2_initialize(t->own_instance)) {
		U_LOG_W("Kelvra predict trace: pqInitialize on the recorder's own instance failed - no reference and no "
		        "ground truth, recorder disabled for this weaver");
		undo(t);
		return NULL;
	}
	// Manual reset and initially clear; the writer sets it on exit.
	t->writer_done = CreateEventW(NULL, TRUE, FALSE, NULL);
	// The writer runs detached, so destroy learns of its end only through writer_done.
	if (t->writer_done == NULL || !kelvra_thread_start_detached(writer_body, t)) {
		U_LOG_W("Kelvra predict trace: could not start the writer thread - recorder disabled for this weaver");
		undo(t);
		return NULL;
	}
	U_LOG_W("Kelvra predict trace: recording %s arm (%s weaver) to %s", t->arm, t->weaver_arm, t->path);
	return t;
}

void
kelvra_pq_predict_trace_record_weave(struct kelvra_pq_trace *t, const struct kelvra_pq_trace_weave *row)
{
	if (t == NULL || row == NULL) {
		return;
	}
	struct w_row w;
	memset(&w, 0, sizeof(w));
	// The wrapper's row is copied whole; the reference fields start at zero.
	w.weave = *row;
	if (t->tracker != NULL) {
		uint64_t now = 0;
		pq_eye_prediction p;
		memset(&p, 0, sizeof(p));
		// The reference uses the weaver's clock but the recorder's own tracker, with 0 as the
		// predict argument.
		if (pqGetTimeUs(t->weaver_instance, &now) == 0 && pqEyeTrackerPredict(t->tracker, 0, &p) == 0) {
			w.ref_now_us = now;
			memcpy(w.ref_left, p.left, sizeof(w.ref_left));
			memcpy(w.ref_right, p.right, sizeof(w.ref_right));
			w.ref_ok = 1;
		} else {
			// On a failed reference, the row is still queued, with ref_ok 0.
			InterlockedIncrement64(&t->ref_failed);
		}
	}
	// Only the weave thread writes w_write, so a plain read is enough.
	const uint32_t at = t->w_write;
	// The reference read above happens even when the row is then dropped.
	if (at - t->w_read >= W_CAPACITY) {
		InterlockedIncrement64(&t->dropped_w);
		return;
	}
	t->w_ring[at & (W_CAPACITY - 1)] = w;
	MemoryBarrier();
	t->w_write = at + 1;
}

void
kelvra_pq_predict_trace_count_skip(struct kelvra_pq_trace *t, int reason)
{
	if (t == NULL) {
		return;
	}
	// Reason 0 counts a missing clock; any other value counts missing eyes.
	InterlockedIncrement64(reason == 0 ? &t->skipped_no_clock : &t->skipped_no_eyes);
}

void
kelvra_pq_predict_trace_destroy(struct kelvra_pq_trace **t_ptr)
{
	if (t_ptr == NULL || *t_ptr == NULL) {
		return;
	}
	struct kelvra_pq_trace *t = *t_ptr;
	*t_ptr = NULL;
	// Callbacks are detached before the writer is stopped, so the T and S rings get no rows after
	// its final drain.
	if (t->tracker != NULL) {
		pqEyeTrackerRemoveCallback(t->tracker, on_tracker, t);
		pqDestroyEyeTracker(t->tracker);
		t->tracker = NULL;
	}
	if (t->monitor != NULL) {
		pqSystemMonitorRemoveCallback(t->monitor, on_system, t);
		pqDestroySystemMonitor(t->monitor);
		t->monitor = NULL;
	}
	pqDestroyInstance(t->own_instance);
	t->own_instance = NULL;
	InterlockedExchange(&t->stop, 1);
	// Waits at most 5000 ms for the writer's exit event.
	if (WaitForSingleObject(t->writer_done, WRITER_STOP_WAIT_MS) != WAIT_OBJECT_0) {
		// The writer still holds the recorder: it is left to it, unfreed.
		U_LOG_E("Kelvra predict trace: the writer did not stop within %u ms - %s is left open", WRITER_STOP_WAIT_MS,
		        t->path);
		return;
	}
	CloseHandle(t->writer_done);
	// Picks up weave rows queued after the writer's last pass; the writer has exited, so this
	// thread alone reads the rings now.
	drain(t);
	if (!t->header_written) {
		// A run with no rows that ended within the header delay still gets its header.
		write_header(t);
	}
	// One last try for the delta; if it is still unknown, n/a marks it.
	if (t->delta_owed) {
		write_delta_if_known(t);
		if (t->delta_owed) {
			fprintf(t->file, "# clock_gate_delta_us=n/a\n");
		}
	}
	// The trailer sums up rows written, rows dropped by full rings, skipped weaves and failed
	// reference reads.
	fprintf(t->file,
	        "# trailer rows_T=%llu rows_S=%llu rows_W=%llu dropped_T=%llu dropped_S=%llu dropped_W=%llu "
	        "skipped_W_no_clock=%llu skipped_W_no_eyes=%llu ref_failed=%llu\n",
	        (unsigned long long)t->rows_t, (unsigned long long)t->rows_s, (unsigned long long)t->rows_w,
	        (unsigned long long)t->dropped_t, (unsigned long long)t->dropped_s, (unsigned long long)t->dropped_w,
	        (unsigned long long)t->skipped_no_clock, (unsigned long long)t->skipped_no_eyes,
	        (unsigned long long)t->ref_failed);
	fflush(t->file);
	fclose(t->file);
	U_LOG_W("Kelvra predict trace: closed %s (%llu weave rows, %llu tracker rows)", t->path,
	        (unsigned long long)t->rows_w, (unsigned long long)t->rows_t);
	// The buffer is freed after fclose, because the stream used it.
	free(t->file_buffer);
	free(t);
}

const char *
kelvra_pq_predict_trace_path(const struct kelvra_pq_trace *t)
{
	// A null recorder gives an empty string, never null.
	return t != NULL ? t->path : "";
}

void
kelvra_pq_predict_trace_stall_writer_for_tests(struct kelvra_pq_trace *t, bool stalled)
{
	if (t != NULL) {
		// Set with an interlocked exchange, which the writer's compare-exchange read will see.
		InterlockedExchange(&t->stalled, stalled ? 1 : 0);
	}
}
