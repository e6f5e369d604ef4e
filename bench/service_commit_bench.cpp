// The service's per-frame commit over the real pipe (layer sync of a
// two-view projection: the slot copy, the layer walk and the commit with its
// weave and present) against a bare 4-byte round trip on the same
// connection (a command whose request and reply are 4 bytes each), side by
// side in one run. Measured twice: with new pixels in both views each frame
// (the host-memory upload included) and with none (the views are stale).
// Ratios are printed only when every timed call answered as expected and,
// after every round, the service's window on the screen shows the weave of
// the round's last committed frame: the rounds alternate warm-left/cool-right
// views (woven: the anaglyph) with the views swapped (woven: dark), so a
// window still showing an earlier frame fails.
#include "bench_screen.h"
#include "comp_d3d11_service_app_client.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace hvn_test;

namespace {

constexpr int kRounds = 9;
constexpr int kCalls = 40;

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

struct window_of_pid
{
	DWORD pid;
	HWND found;
};

// The service's visible output window (its first HalvornD3D11 window).
HWND
service_window(DWORD pid)
{
	window_of_pid w = {pid, nullptr};
	const double start = bench::now_ms();
	while (w.found == nullptr && bench::now_ms() - start < 5000.0) {
		EnumWindows(
		    [](HWND h, LPARAM lp) -> BOOL {
			    auto *wp = reinterpret_cast<window_of_pid *>(lp);
			    wchar_t cls[64] = {};
			    DWORD owner = 0;
			    GetWindowThreadProcessId(h, &owner);
			    if (owner == wp->pid && IsWindowVisible(h) && GetClassNameW(h, cls, 64) > 0 &&
			        wcscmp(cls, L"HalvornD3D11") == 0) {
				    wp->found = h;
				    return FALSE;
			    }
			    return TRUE;
		    },
		    reinterpret_cast<LPARAM>(&w));
		if (w.found == nullptr) {
			Sleep(20);
		}
	}
	return w.found;
}

// The weave of cool-left/warm-right views: red from the left, green and blue
// from the right, all low.
bool
swapped_pixel(uint8_t r, uint8_t g, uint8_t b)
{
	return r < 64 && g < 64 && b < 64;
}

} // namespace

int
main()
{
	service_process service;
	std::string why;
	if (!service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                    {"HVN_LEGACY_STANDALONE", "1"},
	                    {"HVN_HEALTH_MS", "0"},
	                    {"KVB_LOG", "warn"}},
	                   30000, &why)) {
		std::fprintf(stderr, "FAILED: the service did not start: %s\n", why.c_str());
		return 1;
	}
	app_client app;
	if (app.connect_session() != KVB_SUCCESS || app.create_views() != KVB_SUCCESS) {
		std::fprintf(stderr, "FAILED: no session\n%s\n", service.log_tail().c_str());
		return 1;
	}
	bench::checks checks;
	checks.frame(app.frame_once(true) == KVB_SUCCESS, "first layer sync");
	const HWND window = service_window(service.pid());
	for (bool produce : {true, false}) {
		std::vector<double> commit_us, trip_us;
		for (int r = 0; r < kRounds; r++) {
			// Odd rounds with new pixels swap the views; kRounds is odd, so
			// the stale rounds show the warm-left frame.
			const bool swapped = produce && r % 2 == 1;
			const double t0 = bench::now_ms();
			for (int i = 0; i < kCalls; i++) {
				if (swapped) {
					ring_produce_filled(&app.rings[0], app.frame + 1, kAppBlue);
					ring_produce_filled(&app.rings[1], app.frame + 1, kAppRed);
				}
				const uint32_t named = app.slot;
				const kvb_result res = app.frame_once(produce && !swapped);
				checks.frame(res == KVB_SUCCESS && app.slot != named && app.slot < IPC_SHARED_LAYER_SLOTS, "layer sync");
			}
			const double t1 = bench::now_ms();
			for (int i = 0; i < kCalls; i++) {
				// No passthrough in the service: the expected answer.
				checks.frame(ipc_call_compositor_destroy_passthrough(&app.conn) == KVB_ERROR_NOT_IMPLEMENTED,
				             "round trip");
			}
			const double t2 = bench::now_ms();
			commit_us.push_back((t1 - t0) * 1000.0 / kCalls);
			trip_us.push_back((t2 - t1) * 1000.0 / kCalls);
			const std::string what = "the service's window after round " + std::to_string(r);
			if (swapped) {
				bench::sample_window(checks, window, swapped_pixel, what);
			} else {
				bench::sample_window_anaglyph(checks, window, what);
			}
		}
		if (!checks.ok()) {
			std::fprintf(stderr, "NO RATIO: %d of %d calls failed, %d of %d window samples wrong (%s)\n",
			             checks.failed, checks.frames, checks.samples_wrong, checks.samples,
			             checks.first_failure.c_str());
			return 1;
		}
		const double c = median(commit_us), t = median(trip_us);
		std::printf("%-34s commit %9.1f us  4-byte round trip %7.1f us  ratio %.1fx  (median of %d rounds of %d)\n",
		            produce ? "two views, new pixels each frame" : "two views, no new pixels", c, t, c / t,
		            kRounds, kCalls);
	}
	// Presents the window system did not take within 50 ms are dropped and
	// logged at most once a second: how often that happened.
	const std::string log = service.log();
	size_t drops = 0;
	for (size_t at = log.find("frame dropped after 50 ms"); at != std::string::npos;
	     at = log.find("frame dropped after 50 ms", at + 1)) {
		drops++;
	}
	std::printf("seconds with a dropped present: %zu\n", drops);
	return 0;
}
