// The D3D11 weaver wrapper against the PQ runtime stand-in, one fresh child
// process per case: creation in the background with its retries, wishes
// and window re-binds recorded while creating, destroy during creation, the
// in-place reconnect after a service restart, and teardown waiting for a
// lens switch in flight.

#include "kelvra_pq_api.h"
#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_loader.h"
#include "kelvra_pq_trace.h"

#include "child_process.h"
#include "kelvra_child_check.h"
#include "kelvra_test_journal.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "pq_standin_control.h"
#include "pq_standin_runtime.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using hvn_test::child_result;
using hvn_test::pq_standin_folder;
using hvn_test::pq_standin_service;
using hvn_test::run_child;

namespace {

// A D3D11 device and a hidden window, as a display processor has them.
struct d3d11_host
{
	// Filled by D3D11CreateDevice in the constructor and left null if it fails, which is why the
	// destructor releases each one only when set.
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	HWND window = nullptr;
	// A second hidden window, used by child_async_retries as the target of a window re-bind
	// recorded while the weaver is still being created.
	HWND other_window = nullptr;

	d3d11_host()
	{
		// No adapter, no flags and no feature-level list, so the runtime's default levels apply.
		// The HRESULT is not kept; the check below judges success by the out pointers instead.
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
		                  nullptr, &context);
		// The system STATIC class needs no registration, and WS_POPUP without WS_VISIBLE keeps the
		// 64×64 window hidden.
		window = CreateWindowExA(0, "STATIC", "kelvra weaver test", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr,
		                         nullptr, nullptr);
		other_window = CreateWindowExA(0, "STATIC", "kelvra weaver test 2", WS_POPUP, 0, 0, 64, 64, nullptr,
		                               nullptr, nullptr, nullptr);
		CHILD_CHECK(device != nullptr && context != nullptr && window != nullptr, "D3D11 device and window");
	}
	~d3d11_host()
	{
		DestroyWindow(other_window);
		DestroyWindow(window);
		// Guarded because a failed D3D11CreateDevice leaves these pointers null.
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
};

// The service with an identified panel, a D3D11 host and a weaver on it.
struct ready_weaver
{
	// Members are built in declaration order and destroyed in reverse, so the service starts
	// before the host and the log capture and outlives both. The count of 1 means the panel is
	// already identified, so a synchronous create can succeed.
	pq_standin_service service{{"--count", "1"}};
	d3d11_host host;
	log_capture log;
	// Stays null until create() succeeds. No destructor frees it; each scenario calls
	// kelvrapq_d3d11_destroy itself.
	kelvrapq_d3d11 *w = nullptr;

	// False (with the failure counted) when the weaver could not be made.
	bool
	create()
	{
		CHILD_CHECK(service.ok(), "service");
		// Zero is the success code this check expects from the synchronous create.
		CHILD_CHECK(kelvrapq_d3d11_create(2.0, host.device, host.context, host.window, 512, 512, &w) == 0, "create");
		// The result rests on the pointer, so a caller returns early only when no weaver exists
		// and there is nothing to destroy.
		return w != nullptr;
	}
};

/*
 * Child scenarios.
 */

// The panel is identified only after two failed attempts; wishes made
// meanwhile are applied when the weaver comes up.
int
child_async_retries()
{
	// Starts with no identified panel, so every create attempt fails until the "count 1" command
	// further down.
	pq_standin_service service({"--count", "0"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	// The async create hands back a record straight away, before any attempt has succeeded;
	// creation continues on a worker.
	CHILD_CHECK(kelvrapq_d3d11_create_async(0.2, host.device, host.context, host.window, 512, 512, &w) == 0 &&
	                w != nullptr,
	            "async create hands out a record");
	CHILD_CHECK(!kelvrapq_d3d11_is_ready(w), "not ready while creating");
	// A weave before the weaver is ready draws nothing; its single log line is checked after the
	// weaver is up.
	kelvrapq_d3d11_weave(w); // a flat frame: logged, nothing drawn
	// True here means the wish was stored for later, since no lens exists yet; it is applied when
	// the weaver comes up.
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D wish recorded");
	CHILD_CHECK(kelvrapq_d3d11_set_window(w, host.other_window), "window recorded");
	// The log text gives a 5 s pause between attempts, so attempt 2 fails about 5 s after attempt
	// 1; 9 s leaves margin. Waiting for that line places the "count 1" command inside the pause
	// before attempt 3.
	CHILD_CHECK(wait_for([&] { return log.count_containing("create attempt 2 failed — retrying in 5 s") == 1; }, 9000),
	            "two failed attempts");
	CHILD_CHECK(service.command("count 1"), "panel identified");
	// Covers the remaining pause of up to 5 s before attempt 3 and that attempt itself.
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 9000), "ready once the panel is identified");
	// Exact counts: each failure is logged once, and a second line for the same attempt would fail
	// here.
	CHILD_CHECK(log.count("Kelvra D3D11 async weaver: create attempt 1 failed — retrying in 5 s") == 1, "attempt 1");
	CHILD_CHECK(log.count("Kelvra D3D11 weaver READY (async create, attempt 3)") == 1, "ready at attempt 3");
	CHILD_CHECK(log.count_containing("applied recorded window re-bind") == 1, "window applied");
	CHILD_CHECK(log.count("Kelvra D3D11 async weaver: applied recorded lens wish (3D)") == 1, "3D wish applied");
	uint8_t is_3d = 0;
	// Confirms that the recorded 3D wish reached the lens rather than only being logged.
	CHILD_CHECK(kelvrapq_d3d11_get_lens_state(w, &is_3d, 0, 0) && is_3d == 1, "lens in 3D");
	CHILD_CHECK(log.count("kelvrapq_d3d11_weave called with null instance or weaver") == 1, "flat weave line");
	// Takes the pointer's address so it can clear the caller's copy; the next check relies on
	// that.
	kelvrapq_d3d11_destroy(&w);
	CHILD_CHECK(w == nullptr, "pointer cleared");
	return g_failures;
}

// Destroy while the first attempt still fails: the worker frees the record.
int
child_destroy_while_creating()
{
	pq_standin_service service({"--count", "0"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create_async(0.1, host.device, host.context, host.window, 512, 512, &w) == 0,
	            "async create");
	// Waiting for the first failure puts the destroy inside the worker's pause between attempts.
	CHILD_CHECK(wait_for([&] { return log.count_containing("create attempt 1 failed") == 1; }, 3000), "attempt 1");
	// The record is still owned by the worker, so destroy only clears the caller's pointer and
	// leaves the freeing to the worker.
	kelvrapq_d3d11_destroy(&w);
	CHILD_CHECK(w == nullptr, "pointer cleared");
	CHILD_CHECK(log.count("Kelvra D3D11 weaver destroy while async create pending — worker will clean up") == 1,
	            "handed to the worker");
	// The worker looks every 100 ms; it must not try again after the destroy.
	Sleep(600);
	// After 600 ms, about six of the worker's 100 ms checks have passed, and no second attempt may
	// have been logged.
	CHILD_CHECK(log.count_containing("create attempt 2") == 0, "no attempt after destroy");
	CHILD_CHECK(log.count_containing("READY") == 0, "never ready");
	return g_failures;
}

// A service restart while ready: one reconnect, the last mode again.
int
child_reconnect()
{
	ready_weaver run;
	// On a failed create w is null, so returning without destroy leaves nothing behind.
	if (!run.create()) {
		return g_failures;
	}
	pq_standin_service &service = run.service;
	log_capture &log = run.log;
	// A reference to the member, so destroy(&w) clears run.w itself.
	kelvrapq_d3d11 *&w = run.w;
	// Lens switching is turned off here; the case with a switch still running during a reconnect
	// is covered separately below.
	kelvrapq_d3d11_set_async_lens(w, false);
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D");
	// Poll result 0 means healthy and 1 means a restart has been seen or a reconnect is under way,
	// as the checks below read it.
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 0, "healthy");
	CHILD_CHECK(service.command("generation"), "bump");
	// The backend's identity is cached for a moment: poll as the display
	// processor does until the restart is seen.
	CHILD_CHECK(wait_for([&] { return kelvrapq_d3d11_poll_backend_state(w) == 1; }, 3000), "restart seen");
	// A poll while the reconnect runs still reports 1; the "attempt 2" check below shows that it
	// did not arm a second reconnect.
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 1, "second poll while reconnecting");
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 8000), "reconnected");
	CHILD_CHECK(log.count_containing("reconnecting weaver in place, attempt 1") == 1, "armed once");
	CHILD_CHECK(log.count_containing("reconnecting weaver in place, attempt 2") == 0, "not armed twice");
	CHILD_CHECK(kelvrapq_d3d11_reconnects(w) == 1, "one reconnect");
	CHILD_CHECK(log.count_containing("PQ weaver reconnected (generation") == 1, "reconnected line");
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 0, "healthy again");
	uint8_t is_3d = 0;
	// The 3D mode requested before the restart is applied again on the lens created by the
	// reconnect.
	CHILD_CHECK(kelvrapq_d3d11_get_lens_state(w, &is_3d, 0, 0) && is_3d == 1, "3D again on the new lens");
	kelvrapq_d3d11_destroy(&w);
	return g_failures;
}

// A reconnect while the lens worker is inside a slow switch: the lens is
// destroyed only after the switch returned.
int
child_reconnect_during_lens_switch()
{
	ready_weaver run;
	if (!run.create()) {
		return g_failures;
	}
	pq_standin_service &service = run.service;
	kelvrapq_d3d11 *&w = run.w;
	// Here the switch runs on the lens worker. The parent's script holds pqLensEnable for 1500 ms,
	// so the switch is still running when the restart is seen.
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D queued");
	CHILD_CHECK(wait_for([] { return journal().find("pqLensEnable") != std::string::npos; }, 2000),
	            "the switch started");
	CHILD_CHECK(service.command("generation"), "bump");
	CHILD_CHECK(wait_for([&] { return kelvrapq_d3d11_poll_backend_state(w) == 1; }, 3000), "reconnect armed");
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 8000), "reconnected");
	CHILD_CHECK(journal().find("pqDestroyLens") != std::string::npos, "old lens destroyed");
	CHILD_CHECK(journal().find("LENS_DESTROYED_WHILE_SWITCHING") == std::string::npos,
	            "lens destroyed under a running switch");
	kelvrapq_d3d11_destroy(&w);
	return g_failures;
}

// A destroy while the render thread is inside a weave longer than one
// teardown wait round: the weaver is released only after the weave returned.
int
child_destroy_during_weave()
{
	ready_weaver run;
	if (!run.create()) {
		return g_failures;
	}
	log_capture &log = run.log;
	kelvrapq_d3d11 *&w = run.w;
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 8000), "ready");
	// Captures w by value, so the thread keeps the weaver's address even after destroy below
	// clears run.w through the reference.
	std::thread render([w] { kelvrapq_d3d11_weave(w); });
	// The parent's script holds pqWeaverWeave for 3000 ms, so the destroy below begins while the
	// weave is inside the runtime.
	CHILD_CHECK(wait_for([] { return journal().find("pqWeaverWeave") != std::string::npos; }, 2000),
	            "the weave started");
	kelvrapq_d3d11_destroy(&w);
	render.join();
	CHILD_CHECK(journal().find("pqDestroyWeaver") != std::string::npos, "weaver destroyed");
	CHILD_CHECK(journal().find("WEAVER_DESTROYED_WHILE_WEAVING") == std::string::npos,
	            "weaver destroyed under a running weave");
	// A 3000 ms weave against a 2000 ms wait round gives exactly one logged round before the weave
	// returns.
	CHILD_CHECK(log.count_containing("render-thread calls still in flight after 2000 ms") == 1,
	            "one wait round logged");
	// Teardown must end by destroying the weaver, not by giving up on it.
	CHILD_CHECK(log.count_containing("leaving the weaver") == 0, "not leaked");
	return g_failures;
}

/*
 * The eye-prediction trace recorder.
 */

// The lines of the one trace file in folder; empty when there is not
// exactly one.
std::vector<std::string>
trace_lines(const std::string &folder)
{
	std::vector<std::string> lines;
	WIN32_FIND_DATAA fd;
	// The same pattern the recorder's file name is checked against in child_trace_folders.
	HANDLE find = FindFirstFileA((folder + "\\predict_trace_*.csv").c_str(), &fd);
	if (find == INVALID_HANDLE_VALUE) {
		return lines;
	}
	const std::string name = fd.cFileName;
	// A second match means more than one trace file, which also yields no lines.
	const bool more = FindNextFileA(find, &fd) != 0;
	FindClose(find);
	if (more) {
		return lines;
	}
	const std::string text = hvn_test::read_file(folder + "\\" + name);
	size_t at = 0;
	// Splits on '\n' and keeps any '\r'. A final newline adds no empty line: for "a\nb\n" the loop
	// yields "a" and "b", then stops when at equals the size, 4.
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			end = text.size();
		}
		lines.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return lines;
}

size_t
count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
	size_t n = 0;
	for (const std::string &l : lines) {
		// compare against at most prefix.size() leading characters is zero only when the line
		// begins with prefix; a shorter line never matches.
		n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
	}
	return n;
}

// The D3D11 weaver with the trace on: one W row per weave, the header and
// the trailer as they are specified, no clock-gate delta without the target
// time.
int
child_trace_weaves()
{
	hvn_test::temp_folder dir("kelvra_trace");
	// Set before the weaver is created so the recorder writes into this folder; the parent has
	// already turned the trace on through HVN_KELVRA_PQ_PREDICT_TRACE.
	_putenv_s("HVN_KELVRA_PQ_PREDICT_TRACE_DIR", dir.path().c_str());
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create(2.0, host.device, host.context, host.window, 512, 512, &w) == 0 && w != nullptr,
	            "create");
	CHILD_CHECK(log.count_containing("Kelvra predict trace: recording legacy arm (d3d11 weaver) to ") == 1,
	            "recording line");
	const int weaves = 25;
	for (int i = 0; i < weaves; i++) {
		kelvrapq_d3d11_weave(w);
	}
	// Destroying the weaver closes the recorder, which writes the trailer and logs the "closed"
	// line.
	kelvrapq_d3d11_destroy(&w);
	CHILD_CHECK(log.count_containing("Kelvra predict trace: closed ") == 1, "closed line");
	const std::vector<std::string> lines = trace_lines(dir.path());
	CHILD_CHECK(!lines.empty(), "one trace file");
	if (lines.empty()) {
		return g_failures;
	}
	CHILD_CHECK(lines[0] == "# format=hvn-kelvra-predict-trace-3", "first line: %s", lines[0].c_str());
	// Each line must appear exactly once, anywhere in the file.
	const char *const exact[] = {
	    "# arm=legacy", "# weaver_arm=d3d11", "# plugin_version=v2.7.6", "# pq_sdk_pin=1.38.0+1758",
	    "# legend_W=W,seq,arm,now_us,push_us,scanout_us,pushed,last_set_latency_us,target_us,horizon_us,resolved_us,"
	    "read_now_us,plx,ply,plz,prx,pry,prz,swap_flag,ref_now_us,rlx,rly,rlz,rrx,rry,rrz,ref_ok",
	    "# reference_instance=separate (own PqInstance/PQContext; reference chain never sees target mode)",
	    "# clock_gate_delta_us=n/a"};
	for (const char *line : exact) {
		CHILD_CHECK(count_prefix(lines, line) == 1, "header line %s", line);
	}
	const size_t w_rows = count_prefix(lines, "W,");
	CHILD_CHECK(w_rows == (size_t)weaves, "one W row per weave: %zu", w_rows);
	CHILD_CHECK(count_prefix(lines, "W,1,legacy,") == 1, "the first row's sequence and arm");
	// The T and S counts are taken from the file itself, so only the W count and the zero drop and
	// skip counters are pinned.
	char trailer[256];
	snprintf(trailer, sizeof(trailer),
	         "# trailer rows_T=%zu rows_S=%zu rows_W=%zu dropped_T=0 dropped_S=0 dropped_W=0 skipped_W_no_clock=0 "
	         "skipped_W_no_eyes=0 ref_failed=0",
	         count_prefix(lines, "T,"), count_prefix(lines, "S,"), w_rows);
	CHILD_CHECK(lines.back() == trailer, "trailer: %s", lines.back().c_str());
	// Together with the count of 1 above, the delta line appears exactly once, and that is as the
	// next-to-last line.
	CHILD_CHECK(lines[lines.size() - 2] == "# clock_gate_delta_us=n/a", "the owed delta before the trailer");
	return g_failures;
}

// A stalled writer lets the weave ring fill: the rows beyond it are dropped
// and counted, the weave never waits.
int
child_trace_stalled_writer()
{
	hvn_test::temp_folder dir("kelvra_trace");
	_putenv_s("HVN_KELVRA_PQ_PREDICT_TRACE_DIR", dir.path().c_str());
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	pq_instance instance = nullptr;
	// This case drives the recorder directly on an instance, with no weaver.
	CHILD_CHECK(kelvra_pq_v2_create_instance(2.0, &instance), "instance");
	kelvra_pq_trace_info info = {};
	info.arm = "target";
	info.weaver_arm = "d3d11";
	kelvra_pq_trace *t = kelvra_pq_predict_trace_create(instance, &info);
	CHILD_CHECK(t != nullptr, "recorder");
	if (t == nullptr) {
		return g_failures;
	}
	// With the writer stalled nothing drains the weave ring, so it fills.
	kelvra_pq_predict_trace_stall_writer_for_tests(t, true);
	// Ring size plus 40: rows 1–2048 fill the ring and rows 2049–2088 are dropped, giving
	// dropped_W=40.
	const uint64_t rows = 2048 + 40;
	for (uint64_t i = 1; i <= rows; i++) {
		kelvra_pq_trace_weave row = {};
		row.seq = i;
		kelvra_pq_predict_trace_record_weave(t, &row);
	}
	// A skip of kind 0 once and kind 1 twice shows up in the trailer as skipped_W_no_clock=1 and
	// skipped_W_no_eyes=2.
	kelvra_pq_predict_trace_count_skip(t, 0);
	kelvra_pq_predict_trace_count_skip(t, 1);
	kelvra_pq_predict_trace_count_skip(t, 1);
	kelvra_pq_predict_trace_destroy(&t);
	// Destroyed only after the recorder that was created on it.
	pqDestroyInstance(instance);
	const std::vector<std::string> lines = trace_lines(dir.path());
	CHILD_CHECK(!lines.empty(), "one trace file");
	if (lines.empty()) {
		return g_failures;
	}
	CHILD_CHECK(count_prefix(lines, "W,") == 2048, "the ring's worth of rows: %zu", count_prefix(lines, "W,"));
	// Drops fall on the newest rows: seq 2048 is kept and no row from 2049 on is written.
	CHILD_CHECK(count_prefix(lines, "W,2048,target,") == 1 && count_prefix(lines, "W,2049,") == 0,
	            "the first rows are kept");
	CHILD_CHECK(lines.back().find(" rows_W=2048 ") != std::string::npos &&
	                lines.back().find(" dropped_W=40 ") != std::string::npos &&
	                lines.back().find(" skipped_W_no_clock=1 skipped_W_no_eyes=2 ") != std::string::npos,
	            "trailer: %s", lines.back().c_str());
	return g_failures;
}

// Where the file goes, and no recorder without a folder.
int
child_trace_folders()
{
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	pq_instance instance = nullptr;
	CHILD_CHECK(kelvra_pq_v2_create_instance(2.0, &instance), "instance");
	hvn_test::temp_folder base("kelvra_trace");
	struct row
	{
		const char *name;
		// Values for HVN_KELVRA_PQ_PREDICT_TRACE_DIR, LOCALAPPDATA and TEMP.
		std::string dir, local, temp; // the three variables ("" = empty)
		std::string want;             // the folder of the file; "" = no recorder
	};
	// Checked in order of precedence: the trace folder, then LOCALAPPDATA with Halvorn appended,
	// then TEMP, and with all three empty no recorder is made.
	const std::vector<row> rows = {
	    {"the trace folder wins, its blanks trimmed", " \t" + base.path() + "\\a \r\n", base.path() + "\\l",
	     base.path() + "\\t", base.path() + "\\a"},
	    {"else Halvorn under the local application data", "", base.path() + "\\l", base.path() + "\\t",
	     base.path() + "\\l\\Halvorn"},
	    {"else the temporary folder", "", "", base.path() + "\\t", base.path() + "\\t"},
	    {"no folder, no recorder", "", "", "", ""},
	};
	for (const row &r : rows) {
		// Remade on every pass; CreateDirectoryA fails without effect when the folder already
		// exists.
		CreateDirectoryA((base.path() + "\\l").c_str(), nullptr);
		CreateDirectoryA((base.path() + "\\t").c_str(), nullptr);
		// _putenv_s with an empty value removes the variable from the C runtime's environment.
		_putenv_s("HVN_KELVRA_PQ_PREDICT_TRACE_DIR", r.dir.c_str());
		_putenv_s("LOCALAPPDATA", r.local.c_str());
		_putenv_s("TEMP", r.temp.c_str());
		// A fresh capture per row, so the log count below covers only this row.
		log_capture log;
		// No arm is given, and the path check below expects "unknown" in the file name.
		kelvra_pq_trace_info info = {};
		kelvra_pq_trace *t = kelvra_pq_predict_trace_create(instance, &info);
		if (r.want.empty()) {
			CHILD_CHECK(t == nullptr, "%s: no recorder", r.name);
			CHILD_CHECK(log.count("Kelvra predict trace: no writable directory (set HVN_KELVRA_PQ_PREDICT_TRACE_DIR) "
			                      "- recorder disabled for this weaver") == 1,
			            "%s: its line", r.name);
			continue;
		}
		CHILD_CHECK(t != nullptr, "%s: recorder", r.name);
		const std::string path = kelvra_pq_predict_trace_path(t);
		// rfind(x, 0) == 0 is a starts-with test on the full path.
		CHILD_CHECK(path.rfind(r.want + "\\predict_trace_unknown_", 0) == 0, "%s: %s", r.name,
		            path.c_str());
		kelvra_pq_predict_trace_destroy(&t);
		// Closed early without rows: the header is still written.
		const std::vector<std::string> lines = trace_lines(r.want);
		CHILD_CHECK(!lines.empty() && lines[0] == "# format=hvn-kelvra-predict-trace-3", "%s: header", r.name);
		// Deleting the file keeps trace_lines' one-file rule true if a later row uses the same
		// folder.
		DeleteFileA(path.c_str());
	}
	pqDestroyInstance(instance);
	return g_failures;
}

// The scenario names are the strings the tests below pass to run_child.
const std::vector<hvn_test::child_scenario> scenarios = {
    {"trace_weaves", child_trace_weaves},
    {"trace_stalled_writer", child_trace_stalled_writer},
    {"trace_folders", child_trace_folders},
    {"async_retries", child_async_retries},
    {"destroy_while_creating", child_destroy_while_creating},
    {"reconnect", child_reconnect},
    {"reconnect_during_lens_switch", child_reconnect_during_lens_switch},
    {"destroy_during_weave", child_destroy_during_weave},
};

// The file name carries the process id, so concurrent test processes do not share a script. It is
// removed when the object goes out of scope, after the child run that reads it.
struct script_file
{
	std::string path;
	explicit script_file(const std::string &json)
	{
		char dir[MAX_PATH];
		// GetTempPathA returns the folder with a trailing backslash, so none is added.
		GetTempPathA(MAX_PATH, dir);
		path = std::string(dir) + "kelvra_weaver_script_" + std::to_string(GetCurrentProcessId()) + ".json";
		hvn_test::write_file(path, json);
	}
	~script_file() { DeleteFileA(path.c_str()); }
};

void
expect_child_ok(const child_result &r)
{
	// On failure the child's stdout and stderr are printed with the exit code.
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
}

std::string
runtime()
{
	return pq_standin_folder() + "\\KelvraPQ_runtime.dll";
}

} // namespace

TEST(KelvraD3D11Weaver, AsyncCreationRetriesAndAppliesRecordedWishes)
{
	expect_child_ok(run_child("async_retries", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraD3D11Weaver, DestroyDuringCreationLeavesTheRecordToTheWorker)
{
	expect_child_ok(run_child("destroy_while_creating", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraD3D11Weaver, ServiceRestartReconnectsOnceInPlace)
{
	expect_child_ok(run_child("reconnect", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraPredictTrace, OneRowPerWeaveWithHeaderAndTrailer)
{
	// The value has blanks and mixed case on purpose; SwitchValues shows that such values count as
	// on.
	expect_child_ok(run_child("trace_weaves", {{"PQ_RUNTIME_PATH", runtime()},
	                                           {"HVN_KELVRA_PQ_API", "v2"},
	                                           {"HVN_KELVRA_PQ_PREDICT_TRACE", " On\t"}}));
}

TEST(KelvraPredictTrace, AStalledWriterDropsAndCountsRows)
{
	expect_child_ok(run_child("trace_stalled_writer", {{"PQ_RUNTIME_PATH", runtime()},
	                                                   {"HVN_KELVRA_PQ_API", "v2"},
	                                                   {"HVN_KELVRA_PQ_PREDICT_TRACE", "1"}}));
}

TEST(KelvraPredictTrace, WhereTheFileGoes)
{
	expect_child_ok(run_child("trace_folders", {{"PQ_RUNTIME_PATH", runtime()},
	                                            {"HVN_KELVRA_PQ_API", "v2"},
	                                            {"HVN_KELVRA_PQ_PREDICT_TRACE", "true"}}));
}

TEST(KelvraPredictTrace, SwitchValues)
{
	// Trimmed, case-insensitive "1", "true" and "on" are on. "yes", an empty string, an unset
	// variable (nullptr) and "1 2" are not.
	struct
	{
		const char *value;
		bool on;
	} rows[] = {{"1", true}, {"TRUE", true}, {" on\r\n", true}, {"0", false}, {"yes", false}, {"", false},
	            {nullptr, false}, {"1 2", false}};
	for (const auto &r : rows) {
		// A null value is printed as "(unset)" so that row can be told apart in a failure message.
		EXPECT_EQ(kelvra_pq_predict_trace_value_on(r.value), r.on) << (r.value != nullptr ? r.value : "(unset)");
	}
}

TEST(KelvraD3D11Weaver, ReconnectWaitsForALensSwitchInFlight)
{
	// Longer than the backend identity's cache, so the reconnect is armed
	// while the switch still runs.
	script_file slow_lens(R"({"lens_hold_ms": 1500})");
	expect_child_ok(run_child("reconnect_during_lens_switch", {{"PQ_RUNTIME_PATH", runtime()},
	                                                          {"HVN_KELVRA_PQ_API", "v2"},
	                                                          {"HVN_PQ_STANDIN_SCRIPT", slow_lens.path}}));
}

TEST(KelvraD3D11Weaver, DestroyWaitsForAWeaveInFlight)
{
	// Longer than one teardown wait round (2 s).
	script_file slow_weave(R"({"weave_hold_ms": 3000})");
	expect_child_ok(run_child("destroy_during_weave", {{"PQ_RUNTIME_PATH", runtime()},
	                                                  {"HVN_KELVRA_PQ_API", "v2"},
	                                                  {"HVN_PQ_STANDIN_SCRIPT", slow_weave.path}}));
}

int
main(int argc, char **argv)
{
	// The scenario table goes to the shared harness, where each child run finds its case by name.
	return hvn_test::test_main(argc, argv, scenarios);
}
