// The late-weave back-off of the service's own swap chain: scripted mark
// intervals against a 60 Hz display, the latencies the governor writes to
// the chain (recorded; Wine's DXGI keeps no frame latency for a D3D11 chain)
// and the once-per-direction notes.
#include "comp_d3d11_service_late_weave.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kFreq = 10000000; // ticks per second, as Windows reports
constexpr double kPeriodNs = 1e9 / 60.0;

// The chain's maximum frame latency as the governor writes it.
struct latency_recorder
{
	std::vector<int32_t> writes;
	int32_t current = 1;

	static void
	set(void *ctx, int32_t latency)
	{
		auto *r = static_cast<latency_recorder *>(ctx);
		r->writes.push_back(latency);
		r->current = latency;
	}
	svc_latency_sink sink() { return {this, set}; }
};

// A stretch of marks, one every interval_ms.
struct phase
{
	double interval_ms;
	int marks;
};

struct late_weave_case
{
	const char *name;
	const char *autobackoff; // HVN_LATE_WEAVE_AUTOBACKOFF, null for unset
	std::vector<phase> phases;
	int32_t latency_after_first; // the chain's latency after the first phase
	std::vector<int32_t> writes; // every latency written, in order
	size_t engaged_notes;
	size_t cleared_notes;
};

class late_weave_test : public ::testing::TestWithParam<late_weave_case>
{};

TEST_P(late_weave_test, ChainLatencyFollowsTheMarks)
{
	const late_weave_case &c = GetParam();
	SetEnvironmentVariableA("HVN_LATE_WEAVE_AUTOBACKOFF", c.autobackoff);
	SetEnvironmentVariableA("HVN_LATE_WEAVE_MAX_LATENCY", nullptr);
	log_capture logs;
	svc_late_weave lw;
	latency_recorder chain;
	EXPECT_EQ(svc_late_weave_chain_latency(&lw), 1) << "a new chain starts at the configured latency";

	uint64_t now = kFreq; // one second in
	for (size_t p = 0; p < c.phases.size(); p++) {
		const uint64_t step = static_cast<uint64_t>(c.phases[p].interval_ms * 1e-3 * kFreq);
		for (int i = 0; i < c.phases[p].marks; i++) {
			now += step;
			svc_late_weave_mark(&lw, chain.sink(), now, kFreq, kPeriodNs);
		}
		if (p == 0) {
			EXPECT_EQ(chain.current, c.latency_after_first) << "after the first phase";
		}
	}
	EXPECT_EQ(chain.writes, c.writes);
	EXPECT_EQ(svc_late_weave_chain_latency(&lw), chain.current) << "a chain made now takes the governor's depth";
	EXPECT_EQ(logs.count_containing("Late-weave: saturation backoff engaged -> max latency 2"), c.engaged_notes);
	EXPECT_EQ(logs.count_containing("Late-weave: saturation cleared, probing return -> max latency 1"),
	          c.cleared_notes);
	SetEnvironmentVariableA("HVN_LATE_WEAVE_AUTOBACKOFF", nullptr);
}

// 40 ms between marks is 2.4 display periods: saturated. 10 ms is calm.
// The return probe waits 30 s of calm marks after the last change.
INSTANTIATE_TEST_SUITE_P(
    Marks,
    late_weave_test,
    ::testing::Values(
        late_weave_case{"saturated_backs_off_to_2", nullptr, {{40.0, 60}}, 2, {2}, 1, 0},
        late_weave_case{"display_rate_stays_at_1", nullptr, {{16.7, 400}}, 1, {}, 0, 0},
        late_weave_case{"calm_again_probes_back_to_1", nullptr, {{40.0, 60}, {10.0, 3600}}, 2, {2, 1}, 1, 1},
        late_weave_case{"saturated_twice_notes_once", nullptr, {{40.0, 60}, {10.0, 3600}, {40.0, 60}}, 2, {2, 1, 2}, 1, 1},
        late_weave_case{"back_off_switched_off", "0", {{40.0, 60}}, 1, {}, 0, 0},
        // A gap over a quarter second forgets the average: a slow start is
        // not a saturated stream.
        late_weave_case{"gaps_are_not_saturation", nullptr, {{300.0, 60}}, 1, {}, 0, 0}),
    [](const ::testing::TestParamInfo<late_weave_case> &info) { return std::string(info.param.name); });

// The service's chain: a null chain or one without the interface takes no
// write and does not fail.
TEST(LateWeaveChainSink, NullChainTakesNothing)
{
	svc_late_weave lw;
	const svc_latency_sink sink = svc_late_weave_chain_sink(nullptr);
	uint64_t now = kFreq;
	int changes = 0;
	for (int i = 0; i < 60; i++) {
		now += kFreq / 25;
		changes += svc_late_weave_mark(&lw, sink, now, kFreq, kPeriodNs) != 0 ? 1 : 0;
	}
	EXPECT_EQ(changes, 1) << "the governor still moves";
	EXPECT_EQ(svc_late_weave_chain_latency(&lw), 2);
}

} // namespace
