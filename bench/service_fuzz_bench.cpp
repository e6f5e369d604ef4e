// The service's fuzz test at length (tests/support/service_fuzz.h): the real
// service program with its D3D11 compositor, one application of this
// program sending frames all along, and a raw client sending random and
// mutated messages from a fixed seed. Every 1,000 messages the service must
// admit a new client and take the application's frames; the service's
// handles and committed bytes are read then too. Prints messages/s, drops,
// every failure, and the figures at the start, the highest and the end.
//
// With --kill-rounds N it measures instead what killed clients leave
// behind: N times a client process of this program connects, takes a
// session with two views, sends frames and is killed; the service's
// committed bytes and handles are printed after each round.
//
// Usage: service_fuzz_bench [messages (default 1000000)] [max seconds
// (default 1800)] [--foreign-handles] | --kill-rounds N
#include "comp_d3d11_service_app_client.h"
#include "service_fuzz.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace hvn_test;

namespace {

constexpr uint32_t kBatch = 1000;


// A client process of this program: a session, two views and frames until
// it is killed (at most a minute).
int
client_process_main()
{
	app_client app;
	if (app.connect_session("killed-client") != KVB_SUCCESS || app.create_views() != KVB_SUCCESS) {
		return 2;
	}
	for (int i = 0; i < 3000; i++) {
		app.frame_once();
		Sleep(20);
	}
	return 0;
}

int
kill_rounds(service_process &service, int rounds)
{
	char self[MAX_PATH];
	GetModuleFileNameA(nullptr, self, MAX_PATH);
	process_figures first = {};
	const process_figures probe = figures_of(service.process());
	if (probe.handles == 0 && probe.private_bytes == 0) {
		std::printf("NOTE: this platform reports no handle count or committed bytes for the service (Wine): "
		            "the rounds below cannot measure; run on Windows\n");
	}
	for (int round = 0; round <= rounds; round++) {
		std::string cmd = std::string("\"") + self + "\" --client";
		STARTUPINFOA si = {};
		si.cb = sizeof(si);
		PROCESS_INFORMATION pi = {};
		if (!CreateProcessA(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
			std::printf("FAIL: no client process\n");
			return 1;
		}
		Sleep(1500); // connected, session, frames
		TerminateProcess(pi.hProcess, 9);
		WaitForSingleObject(pi.hProcess, 10000);
		CloseHandle(pi.hThread);
		CloseHandle(pi.hProcess);
		Sleep(1000); // the service's teardown of that client
		if (!service.running()) {
			std::printf("FAIL: the service ended\n%s\n", service.log_tail().c_str());
			return 1;
		}
		const process_figures f = figures_of(service.process());
		if (round == 0) {
			first = f; // the first round settles the service's own allocations
		}
		std::printf("  round %2d: committed %.3f MB (%+.3f MB since round 0), handles %lu (%+ld)\n", round,
		            f.private_bytes / 1048576.0,
		            (static_cast<double>(f.private_bytes) - static_cast<double>(first.private_bytes)) / 1048576.0,
		            f.handles, static_cast<long>(f.handles) - static_cast<long>(first.handles));
	}
	return 0;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
		return client_process_main();
	}
	int rounds = 0;
	uint64_t total = 1000000;
	double max_s = 1800.0;
	fuzz_options options;
	int positional = 0;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--foreign-handles") == 0) {
			options.foreign_handles = true;
		} else if (std::strcmp(argv[i], "--kill-rounds") == 0 && i + 1 < argc) {
			rounds = std::atoi(argv[++i]);
		} else if (positional++ == 0) {
			total = std::strtoull(argv[i], nullptr, 10);
		} else {
			max_s = std::atof(argv[i]);
		}
	}

	service_process service;
	std::string why;
	if (!service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                    {"HVN_LEGACY_STANDALONE", std::nullopt},
	                    {"HVN_HEALTH_MS", "0"},
	                    {"IPC_LOG", "warn"},
	                    {"KVB_LOG", "warn"}},
	                   30000, &why)) {
		std::printf("FAIL: the service did not start: %s\n", why.c_str());
		return 1;
	}
	if (rounds > 0) {
		return kill_rounds(service, rounds);
	}
	app_client app;
	if (app.connect_session("fuzz-victim") != KVB_SUCCESS || app.create_views() != KVB_SUCCESS) {
		std::printf("FAIL: the application got no session\n%s\n", service.log_tail().c_str());
		return 1;
	}
	for (int i = 0; i < 10; i++) {
		app.frame_once();
	}
	Sleep(300);
	const process_figures start = figures_of(service.process());
	process_figures high = start;
	if (start.handles == 0 && start.private_bytes == 0) {
		std::printf("NOTE: this platform reports no handle count or committed bytes for the service (Wine): the "
		            "figures below read 0\n");
	}

	service_fuzzer fuzzer(options, service.pid(), GetCurrentProcessId());
	uint64_t admission_failures = 0, frame_failures = 0, frames = 0;
	double frame_s = 0.0, probe_s = 0.0;
	std::string first_failure;
	const auto t0 = std::chrono::steady_clock::now();
	double elapsed = 0.0;
	bool died = false;
	while (fuzzer.counts.sent < total && elapsed < max_s) {
		for (uint32_t i = 0; i < kBatch && fuzzer.counts.sent < total; i++) {
			fuzzer.step();
			if (i % 25 == 0) {
				frames++;
				const auto f0 = std::chrono::steady_clock::now();
				if (app.frame_once() != KVB_SUCCESS) {
					frame_failures++;
				}
				frame_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
			}
		}
		if (!service.running()) {
			died = true;
			first_failure = "the service ended";
			break;
		}
		const auto p0 = std::chrono::steady_clock::now();
		const bool admitted = admits_a_new_client();
		probe_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
		if (!admitted) {
			admission_failures++;
			if (first_failure.empty()) {
				first_failure = "no admission after " + std::to_string(fuzzer.counts.sent) + " messages";
			}
		}
		const process_figures now = figures_of(service.process());
		high.handles = std::max(high.handles, now.handles);
		high.private_bytes = std::max(high.private_bytes, now.private_bytes);
		elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	}
	Sleep(500);
	const process_figures end = died ? process_figures{} : figures_of(service.process());

	const fuzz_counts &c = fuzzer.counts;
	std::printf("service_fuzz_bench: %llu messages in %.1f s = %.0f messages/s (seed %u, foreign handles %s)\n",
	            static_cast<unsigned long long>(c.sent), elapsed, elapsed > 0 ? c.sent / elapsed : 0.0,
	            options.seed, options.foreign_handles ? "on" : "off");
	std::printf("  answered %llu, dropped %llu (%.1f%%), unreachable %llu\n",
	            static_cast<unsigned long long>(c.answered), static_cast<unsigned long long>(c.dropped),
	            c.sent > 0 ? 100.0 * c.dropped / c.sent : 0.0, static_cast<unsigned long long>(c.unreachable));
	std::printf("  application frames %llu, refused %llu; admission failures %llu\n",
	            static_cast<unsigned long long>(frames), static_cast<unsigned long long>(frame_failures),
	            static_cast<unsigned long long>(admission_failures));
	std::printf("  where the time went (%.1f s):\n", elapsed);
	const fuzz_timing &t = fuzzer.timing;
	for (int k = 0; k < FUZZ_STEP_KIND_COUNT; k++) {
		std::printf("    %-18s %8llu x %7.2f ms = %6.1f s (%4.1f%%), %llu dropped\n", fuzz_step_kind_name(k),
		            static_cast<unsigned long long>(t.count[k]), t.count[k] > 0 ? 1000.0 * t.seconds[k] / t.count[k] : 0.0,
		            t.seconds[k], elapsed > 0 ? 100.0 * t.seconds[k] / elapsed : 0.0,
		            static_cast<unsigned long long>(t.dropped[k]));
	}
	std::printf("    %-18s %8llu x %7.2f ms = %6.1f s (%4.1f%%)\n", "application frame",
	            static_cast<unsigned long long>(frames), frames > 0 ? 1000.0 * frame_s / frames : 0.0, frame_s,
	            elapsed > 0 ? 100.0 * frame_s / elapsed : 0.0);
	const double batches = std::max(1.0, std::ceil(static_cast<double>(c.sent) / kBatch));
	std::printf("    %-18s %8.0f x %7.2f ms = %6.1f s (%4.1f%%)\n", "admission probe", batches, 1000.0 * probe_s / batches,
	            probe_s, elapsed > 0 ? 100.0 * probe_s / elapsed : 0.0);
	std::printf("  service handles: start %lu, highest %lu, end %lu\n", start.handles, high.handles, end.handles);
	std::printf("  service committed bytes: start %.1f MB, highest %.1f MB, end %.1f MB\n",
	            start.private_bytes / 1048576.0, high.private_bytes / 1048576.0, end.private_bytes / 1048576.0);
	const bool ok = !died && admission_failures == 0 && frame_failures == 0 && c.unreachable == 0;
	if (!ok) {
		std::printf("FAIL: %s\n%s\n", first_failure.empty() ? "frames refused" : first_failure.c_str(),
		            service.log_tail().c_str());
	}
	return ok ? 0 : 1;
}
