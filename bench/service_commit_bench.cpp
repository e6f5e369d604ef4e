// The service's per-frame commit over the real pipe (layer sync of a
// two-view projection: the slot copy, the layer walk and the commit with its
// weave and present) against a bare 4-byte round trip on the same
// connection (a command whose request and reply are 4 bytes each), side by
// side in one run. Measured twice: with new pixels in both views each frame
// (the host-memory upload included) and with none (the views are stale).
// Ratios are printed only when every timed call answered as expected.
#include "bench_report.h"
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
	for (bool produce : {true, false}) {
		std::vector<double> commit_us, trip_us;
		for (int r = 0; r < kRounds; r++) {
			const double t0 = bench::now_ms();
			for (int i = 0; i < kCalls; i++) {
				checks.frame(app.frame_once(produce) == KVB_SUCCESS, "layer sync");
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
		}
		checks.sample(true, "");
		if (checks.failed != 0) {
			std::fprintf(stderr, "FAILED: %d of %d calls (%s)\n", checks.failed, checks.frames,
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
