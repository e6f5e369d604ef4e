// The service against a hostile local program: the real service program
// with its D3D11 compositor, one application of this test sending frames all
// along, and a raw client of the test's own (service_fuzz.h) sending random
// and mutated messages from a fixed seed. After each batch the service must
// still admit a new client, the application's frames must still be taken,
// and the service's handle count must be back where it started.
// Among the steps are handle messages carrying values the client never
// duplicated into the service: the service takes handles only out of the
// client's own process, so they name nothing of the service's.
#include "comp_d3d11_service_app_client.h"
#include "service_fuzz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace hvn_test;

namespace {

constexpr uint32_t kBatches = 8;
constexpr uint32_t kPerBatch = 250;
// Handles the service may hold for a moment beyond where it started (a
// connection being torn down, a thread being joined).
constexpr DWORD kHandleSlack = 8;


// The application's frames are still taken: a few in a row succeed.
bool
frames_still_taken(app_client &app)
{
	for (int i = 0; i < 5; i++) {
		if (app.frame_once() != KVB_SUCCESS) {
			return false;
		}
	}
	return true;
}

// The service's handle count, once it settled (teardown of dropped
// connections runs on its own threads): the lowest of a few readings.
DWORD
settled_handles(HANDLE service, DWORD target)
{
	DWORD lowest = ~0u;
	for (int i = 0; i < 40; i++) {
		lowest = std::min(lowest, figures_of(service).handles);
		if (lowest <= target) {
			break;
		}
		Sleep(50);
	}
	return lowest;
}

} // namespace

TEST(ServiceFuzz, RandomAndMutatedMessagesLeaveTheServiceWhole)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", std::nullopt},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"IPC_LOG", "warn"},
	                           {"KVB_LOG", "warn"}},
	                          30000, &why))
	    << why;
	app_client app;
	ASSERT_EQ(app.connect_session("fuzz-victim"), KVB_SUCCESS) << service.log_tail();
	ASSERT_EQ(app.create_views(), KVB_SUCCESS) << service.log_tail();
	ASSERT_TRUE(frames_still_taken(app)) << service.log_tail();
	ASSERT_TRUE(admits_a_new_client());
	Sleep(300);
	const DWORD start_handles = settled_handles(service.process(), 0);
	// Wine answers no handle count for another process: the check then
	// cannot be made here and says so instead of passing on zeros.
	const bool counted = start_handles != 0;
	if (!counted) {
		std::printf("NOTE: this platform reports no handle count for the service; the handle check is not made\n");
	}

	fuzz_options options;
	options.foreign_handles = true;
	service_fuzzer fuzzer(options, service.pid(), GetCurrentProcessId());
	for (uint32_t batch = 0; batch < kBatches; batch++) {
		SCOPED_TRACE("batch " + std::to_string(batch));
		for (uint32_t i = 0; i < kPerBatch; i++) {
			fuzzer.step();
			if (i % 25 == 0) {
				app.frame_once();
			}
		}
		ASSERT_TRUE(service.running()) << service.log_tail();
		EXPECT_TRUE(admits_a_new_client()) << service.log_tail();
		EXPECT_TRUE(frames_still_taken(app)) << service.log_tail();
		if (counted) {
			const DWORD handles = settled_handles(service.process(), start_handles + kHandleSlack);
			EXPECT_LE(handles, start_handles + kHandleSlack) << "the service started with " << start_handles;
			EXPECT_GE(handles + kHandleSlack, start_handles) << "the service lost handles to the messages";
		}
	}
	// Where the run's time went, by kind of step.
	for (int kind = 0; kind < FUZZ_STEP_KIND_COUNT; kind++) {
		std::printf("%-18s %5llu steps, %4llu dropped, %7.2f s\n", fuzz_step_kind_name(kind),
		            (unsigned long long)fuzzer.timing.count[kind], (unsigned long long)fuzzer.timing.dropped[kind],
		            fuzzer.timing.seconds[kind]);
	}
	EXPECT_EQ(fuzzer.counts.unreachable, 0u);
	EXPECT_EQ(fuzzer.counts.sent, static_cast<uint64_t>(kBatches) * kPerBatch);
	EXPECT_GT(fuzzer.counts.dropped, 0u) << "no message was bad enough to drop its connection";
	EXPECT_GT(fuzzer.counts.answered, 0u);
}
