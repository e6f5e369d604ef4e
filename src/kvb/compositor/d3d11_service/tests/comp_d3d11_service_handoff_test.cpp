// The commit's hand-off to a workspace slot over swapchains that only count
// their references: the layout a frame leaves, the window-space copies and
// the references they hold, and the acknowledgement of a display-mode flip.
#include "comp_d3d11_service_handoff.h"

#include "kvb_swapchain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A swapchain that only counts: its references and whether it was destroyed.
struct counted_swapchain
{
	kvb_swapchain base = {};
	int destroyed = 0;

	counted_swapchain()
	{
		base.reference = 1; // the client's own
		base.image_count = 3;
		base.destroy = [](kvb_swapchain *xsc) { reinterpret_cast<counted_swapchain *>(xsc)->destroyed++; };
	}
	uint32_t refs() const { return base.reference; }
};

// One layer to commit: a type, its flags, view 0's size and the swapchains it
// names (indexes into the fixture's swapchains).
struct layer_spec
{
	uint32_t type;
	uint32_t flags;
	int32_t w, h;
	std::vector<int> swapchains;
};

struct frame
{
	std::unique_ptr<comp_layer_accum> accum = std::make_unique<comp_layer_accum>();

	frame(const std::vector<layer_spec> &specs, std::vector<counted_swapchain> &scs)
	{
		memset(accum.get(), 0, sizeof(*accum));
		for (const layer_spec &l : specs) {
			comp_layer &out = accum->layers[accum->layer_count++];
			out.data.type = l.type;
			out.data.flags = l.flags;
			if (l.type == KVB_LAYER_ZONE_3D) {
				out.data.zone_3d.v[0].sub.rect = {0, 0, l.w, l.h};
			} else if (l.type == KVB_LAYER_WINDOW_SPACE) {
				out.data.window_space.sub.rect = {0, 0, l.w, l.h};
			} else {
				out.data.proj.v[0].sub.rect = {0, 0, l.w, l.h};
			}
			for (size_t i = 0; i < l.swapchains.size(); i++) {
				out.sc_array[i] = &scs[l.swapchains[i]].base;
			}
		}
	}
};

constexpr uint32_t P = KVB_LAYER_PROJECTION;
constexpr uint32_t PD = KVB_LAYER_PROJECTION_DEPTH;
constexpr uint32_t Z = KVB_LAYER_ZONE_3D;
constexpr uint32_t W = KVB_LAYER_WINDOW_SPACE;
constexpr uint32_t Q = KVB_LAYER_QUAD;

struct layout_case
{
	const char *name;
	std::vector<layer_spec> layers;
	// Expected:
	bool valid;
	uint64_t flags;
	uint32_t w, h;
	uint32_t copied;
	std::vector<uint32_t> refs; // per swapchain 0..3 after the hand-off
};

} // namespace

// Which layer sets the slot's layout, and which layers are copied with a
// reference on each of their swapchains.
TEST(ServiceSlotHandoff, LayoutAndCopies)
{
	const layout_case cases[] = {
	    {"the first projection layer sets the layout", {{P, 0x4, 640, 360, {0, 1}}, {P, 0x1, 320, 240, {2}}},
	     true, 0x4, 640, 360, 0, {1, 1, 1, 1}},
	    {"a projection with depth counts as projection", {{PD, 0x2, 100, 50, {0}}}, true, 0x2, 100, 50, 0, {1, 1, 1, 1}},
	    {"a zone-3D layer without a projection layer", {{Z, 0x1, 800, 600, {0}}}, true, 2, 800, 600, 0, {1, 1, 1, 1}},
	    {"a projection after a zone-3D layer still wins", {{Z, 0x1, 800, 600, {0}}, {P, 0x8, 64, 32, {1}}},
	     true, 0x8, 64, 32, 0, {1, 1, 1, 1}},
	    {"no projection and no zone: no layout", {{Q, 0x1, 10, 10, {0}}}, false, 0, 0, 0, 0, {1, 1, 1, 1}},
	    {"window-space layers are copied, each swapchain referenced",
	     {{W, 0, 200, 100, {2}}, {P, 0, 640, 360, {0, 1}}, {W, 0, 50, 50, {3, 2}}}, true, 0, 640, 360, 2, {1, 1, 3, 2}},
	    {"a negative rectangle is a zero size", {{P, 0, -5, 20, {0}}}, true, 0, 0, 20, 0, {1, 1, 1, 1}},
	};
	for (const layout_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<counted_swapchain> scs(4);
		{
			svc_slot_handoff slot;
			frame f(c.layers, scs);
			const svc_handoff_result r = svc_slot_handoff_commit(slot, *f.accum, false);
			EXPECT_EQ(r.copied, c.copied);
			EXPECT_EQ(r.layout, c.valid);
			EXPECT_FALSE(r.acked);
			uint64_t flags = 99;
			uint32_t w = 99, h = 99;
			EXPECT_EQ(svc_slot_handoff_layout(slot, &flags, &w, &h), c.valid);
			EXPECT_EQ(flags, c.flags);
			EXPECT_EQ(w, c.w);
			EXPECT_EQ(h, c.h);
			for (size_t i = 0; i < scs.size(); i++) {
				EXPECT_EQ(scs[i].refs(), c.refs[i]) << "swapchain " << i;
			}
		}
		// The slot's end releases its references and destroys nothing the
		// client still holds.
		for (const counted_swapchain &sc : scs) {
			EXPECT_EQ(sc.refs(), 1u);
			EXPECT_EQ(sc.destroyed, 0);
		}
	}
}

// The copies of a frame live until the slot's next hand-off, its reset or
// its clear; a swapchain the client let go of meanwhile is destroyed with
// the last copy.
TEST(ServiceSlotHandoff, CopiesOutliveTheClientsReference)
{
	enum class end_by
	{
		next_commit,
		clear,
		reset,
	};
	const struct
	{
		const char *name;
		end_by how;
		uint32_t dropped; // reported by the next commit
	} cases[] = {
	    {"the next commit drops them", end_by::next_commit, 1},
	    {"a clear drops them", end_by::clear, 0},
	    {"a slot reset to a fresh record drops them", end_by::reset, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<counted_swapchain> scs(2);
		svc_slot_handoff slot;
		{
			frame f({{P, 0, 64, 64, {0}}, {W, 0, 32, 32, {1}}}, scs);
			EXPECT_EQ(svc_slot_handoff_commit(slot, *f.accum, false).copied, 1u);
		}
		EXPECT_EQ(scs[1].refs(), 2u);
		// The client destroys its swapchain: the copy keeps it.
		kvb_swapchain *own = &scs[1].base;
		kvb_swapchain_reference(&own, nullptr);
		EXPECT_EQ(scs[1].destroyed, 0);
		kvb_layer_data data = {};
		kvb_swapchain *sc = nullptr;
		ASSERT_TRUE(svc_slot_handoff_first_window_space(slot, &data, &sc));
		EXPECT_EQ(sc, &scs[1].base);
		EXPECT_EQ(data.window_space.sub.rect.w, 32);
		kvb_swapchain_reference(&sc, nullptr);
		EXPECT_EQ(scs[1].destroyed, 0);

		switch (c.how) {
		case end_by::next_commit: {
			frame f({{P, 0, 64, 64, {0}}}, scs);
			EXPECT_EQ(svc_slot_handoff_commit(slot, *f.accum, false).dropped, c.dropped);
			break;
		}
		case end_by::clear: svc_slot_handoff_clear(slot); break;
		case end_by::reset: slot = svc_slot_handoff(); break;
		}
		EXPECT_EQ(scs[1].destroyed, 1) << "destroyed with the last copy";
		EXPECT_FALSE(svc_slot_handoff_first_window_space(slot, &data, &sc));
		EXPECT_EQ(scs[0].refs(), 1u);
		EXPECT_EQ(scs[0].destroyed, 0);
	}
}

// A copy of a slot's record takes references of its own.
TEST(ServiceSlotHandoff, CopiedRecordHoldsItsOwnReferences)
{
	std::vector<counted_swapchain> scs(1);
	auto first = std::make_unique<svc_slot_handoff>();
	{
		frame f({{W, 0, 16, 16, {0}}}, scs);
		svc_slot_handoff_commit(*first, *f.accum, false);
	}
	svc_slot_handoff second(*first);
	EXPECT_EQ(scs[0].refs(), 3u);
	first.reset();
	EXPECT_EQ(scs[0].refs(), 2u);
	svc_slot_handoff_clear(second);
	EXPECT_EQ(scs[0].refs(), 1u);
	EXPECT_EQ(scs[0].destroyed, 0);
}

// More layers than the store can hold (a count past the end from a broken
// record) copy at most the store's worth.
TEST(ServiceSlotHandoff, AtMostAStoreOfCopies)
{
	std::vector<counted_swapchain> scs(1);
	auto accum = std::make_unique<comp_layer_accum>();
	memset(accum.get(), 0, sizeof(*accum));
	for (uint32_t i = 0; i < KVB_MAX_LAYERS; i++) {
		accum->layers[i].data.type = KVB_LAYER_WINDOW_SPACE;
		accum->layers[i].sc_array[0] = &scs[0].base;
	}
	accum->layer_count = KVB_MAX_LAYERS + 5;
	svc_slot_handoff slot;
	EXPECT_EQ(svc_slot_handoff_commit(slot, *accum, false).copied, static_cast<uint32_t>(KVB_MAX_LAYERS));
	EXPECT_EQ(scs[0].refs(), 1u + KVB_MAX_LAYERS);
	svc_slot_handoff_clear(slot);
	EXPECT_EQ(scs[0].refs(), 1u);
}

namespace {

struct ack_case
{
	const char *name;
	bool armed_acknowledged; // the slot holds no application
	bool waiting;            // the flip still waits when the frame comes
	std::vector<layer_spec> next;
	bool acked_by_commit;
	bool acked_after;
};

} // namespace

// A pending flip is acknowledged by the first frame whose view size differs
// from the one the slot had when the flip was armed.
TEST(ServiceSlotHandoff, FlipAcknowledgement)
{
	const ack_case cases[] = {
	    {"a new view size acknowledges", false, true, {{P, 0, 320, 240, {}}}, true, true},
	    {"only the width changed", false, true, {{P, 0, 320, 360, {}}}, true, true},
	    {"the same view size does not", false, true, {{P, 0, 640, 360, {}}}, false, false},
	    {"the same size with other flags does not", false, true, {{P, 0x4, 640, 360, {}}}, false, false},
	    {"a zone-3D layer of a new size acknowledges", false, true, {{Z, 0, 100, 100, {}}}, true, true},
	    {"a frame without a layout does not", false, true, {{Q, 0, 1, 1, {}}, {W, 0, 2, 2, {}}}, false, false},
	    {"nothing acknowledges once the flip stopped waiting", false, false, {{P, 0, 320, 240, {}}}, false, false},
	    {"a slot without an application was acknowledged at the arming", true, true, {{P, 0, 640, 360, {}}}, false,
	     true},
	};
	for (const ack_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<counted_swapchain> scs(1);
		svc_slot_handoff slot;
		{
			frame f({{P, 0, 640, 360, {}}}, scs);
			svc_slot_handoff_commit(slot, *f.accum, false);
		}
		svc_slot_handoff_arm_flip(slot, c.armed_acknowledged);
		EXPECT_EQ(svc_slot_handoff_acked(slot), c.armed_acknowledged);
		frame f(c.next, scs);
		EXPECT_EQ(svc_slot_handoff_commit(slot, *f.accum, c.waiting).acked, c.acked_by_commit);
		EXPECT_EQ(svc_slot_handoff_acked(slot), c.acked_after);
	}

	// Acknowledged stays acknowledged, even when the client goes back to the
	// old size before the flip ends; a new flip compares against the new
	// size.
	std::vector<counted_swapchain> scs(1);
	svc_slot_handoff slot;
	frame old_size({{P, 0, 640, 360, {}}}, scs), new_size({{P, 0, 320, 240, {}}}, scs);
	svc_slot_handoff_commit(slot, *old_size.accum, false);
	svc_slot_handoff_arm_flip(slot, false);
	EXPECT_TRUE(svc_slot_handoff_commit(slot, *new_size.accum, true).acked);
	EXPECT_FALSE(svc_slot_handoff_commit(slot, *old_size.accum, true).acked);
	EXPECT_TRUE(svc_slot_handoff_acked(slot));
	svc_slot_handoff_arm_flip(slot, false);
	EXPECT_FALSE(svc_slot_handoff_acked(slot));
	EXPECT_FALSE(svc_slot_handoff_commit(slot, *old_size.accum, true).acked) << "640x360 is the size at this arming";
	EXPECT_TRUE(svc_slot_handoff_commit(slot, *new_size.accum, true).acked);
}
