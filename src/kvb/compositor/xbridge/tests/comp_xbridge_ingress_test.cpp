// Adaptive ingress: the stability of the named source on a fake clock, and
// enabling it and naming sources on a bridge record of stand-ins.
#include "comp_xbridge.h"
#include "comp_xbridge_books.h"
#include "log_capture.h"
#include "xb_fixture.h"
#include "xb_ingress_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kMs = 1000000;
int g_a, g_b;

} // namespace

// Which frames open the source in place: only a source seen unchanged for
// more than 249,999,999 ns.
TEST(XbridgeAdaptiveIngress, SourceOpensOnlyOnceStableForAQuarterSecond)
{
	struct frame
	{
		const void *id;
		int64_t t_ns;
		xb_source_step step;
	};
	struct row
	{
		const char *name;
		std::vector<frame> frames;
		uint64_t changes;
	};
	const row rows[] = {
	    {"the same source for 300 ms",
	     {{&g_a, 0, XB_SOURCE_STAGE},
	      {&g_a, 100 * kMs, XB_SOURCE_STAGE},
	      {&g_a, 249999999, XB_SOURCE_STAGE},
	      {&g_a, 250 * kMs, XB_SOURCE_OPEN},
	      {&g_a, 300 * kMs, XB_SOURCE_OPEN}},
	     0},
	    {"two sources alternating every frame",
	     {{&g_a, 0, XB_SOURCE_STAGE},
	      {&g_b, 100 * kMs, XB_SOURCE_STAGE},
	      {&g_a, 400 * kMs, XB_SOURCE_STAGE},
	      {&g_b, 700 * kMs, XB_SOURCE_STAGE},
	      {&g_a, 1000 * kMs, XB_SOURCE_STAGE}},
	     4},
	    {"a change restarts the quarter second",
	     {{&g_a, 0, XB_SOURCE_STAGE},
	      {&g_a, 300 * kMs, XB_SOURCE_OPEN},
	      {&g_b, 310 * kMs, XB_SOURCE_STAGE},
	      {&g_b, 500 * kMs, XB_SOURCE_STAGE},
	      {&g_b, 561 * kMs, XB_SOURCE_OPEN}},
	     1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		xb_source_watch w = {};
		for (size_t i = 0; i < r.frames.size(); i++) {
			EXPECT_EQ(xb_source_watch_step(&w, r.frames[i].id, r.frames[i].t_ns), r.frames[i].step) << "frame " << i;
		}
		EXPECT_EQ(w.changes, r.changes);
	}
}

TEST(XbridgeAdaptiveIngress, EnablingByEndsAndBackFence)
{
	EXPECT_FALSE(comp_xbridge_enable_adaptive_ingress(nullptr));
	EXPECT_FALSE(comp_xbridge_set_source(nullptr, &g_a, &g_a));
	struct row
	{
		const char *name;
		int d3d12_ends;
		int back_fence;
		bool result;
		uint32_t mode;
		const char *line;
	};
	const row rows[] = {
	    {"D3D12 ends", 1, 1, false, COMP_XBRIDGE_INGRESS_DIRECT, "adaptive ingress is not available with D3D12 ends"},
	    {"D3D11 ends with a back-fence", 0, 1, true, COMP_XBRIDGE_INGRESS_ADAPTIVE, "ADAPTIVE ingress"},
	    {"D3D11 ends without one", 0, 0, true, COMP_XBRIDGE_INGRESS_STAGED, "adaptive ingress refused"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		comp_xbridge *xb = xb_fixture_bridge(r.d3d12_ends);
		void *fence = xb_fake_fence_new(0, 0);
		xb_fixture_set_fences(xb, fence, nullptr, 0, 0);
		void *o0 = xb_fake_object_new();
		void *o1 = xb_fake_object_new();
		xb_fixture_ingress_ring(xb, o0, o1, r.back_fence);
		EXPECT_EQ(comp_xbridge_enable_adaptive_ingress(xb), r.result);
		EXPECT_EQ(xb_fixture_ingress_mode(xb), r.mode);
		EXPECT_EQ(logs.count_containing(r.line), 1u);
		if (r.mode == COMP_XBRIDGE_INGRESS_ADAPTIVE) {
			EXPECT_TRUE(comp_xbridge_enable_adaptive_ingress(xb)) << "already adaptive";
			EXPECT_EQ(logs.count_containing(r.line), 1u) << "said once";
		}
		// Naming a source by mode: read in place on direct ingress; staged
		// ingress always stages; an adaptive source stages until it has been
		// stable, and so does a frame without a handle.
		const bool direct = r.mode == COMP_XBRIDGE_INGRESS_DIRECT;
		EXPECT_EQ(comp_xbridge_set_source(xb, &g_a, &g_a), direct);
		EXPECT_EQ(comp_xbridge_set_source(xb, nullptr, &g_a), direct);
		xb_fixture_set_ingress_mode(xb, COMP_XBRIDGE_INGRESS_DIRECT);
		EXPECT_TRUE(comp_xbridge_set_source(xb, &g_a, &g_a));
		comp_xbridge_destroy(&xb);
		xb_fake_free(o0);
		xb_fake_free(o1);
		xb_fake_free(fence);
	}
}
