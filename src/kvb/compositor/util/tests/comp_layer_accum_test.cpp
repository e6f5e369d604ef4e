// The per-frame layer store: what each accumulator operation leaves in its
// slot, including pointers left over from an earlier frame.
#include "comp_layer_accum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

kvb_swapchain *
sc(uintptr_t n)
{
	return reinterpret_cast<kvb_swapchain *>(0x1000 + n * 0x10);
}

kvb_layer_data
layer(uint32_t type, uint32_t view_count)
{
	kvb_layer_data d;
	std::memset(&d, 0, sizeof(d));
	d.type = type;
	d.view_count = view_count;
	d.timestamp = 1234;
	return d;
}

// Eight colour and eight depth swapchain pointers, numbered from base.
struct swapchain_set
{
	kvb_swapchain *colour[8];
	kvb_swapchain *depth[8];

	explicit swapchain_set(uintptr_t base)
	{
		for (uintptr_t i = 0; i < 8; i++) {
			colour[i] = sc(base + i);
			depth[i] = sc(base + 100 + i);
		}
	}
};

// The accumulator operation a case row names.
enum layer_op
{
	OP_SINGLE,
	OP_PROJECTION,
	OP_PROJECTION_DEPTH,
};

kvb_result
submit(comp_layer_accum *la, layer_op op, const swapchain_set &set, kvb_swapchain *single, const kvb_layer_data *d)
{
	switch (op) {
	case OP_SINGLE: return comp_layer_accum_single(la, single, d);
	case OP_PROJECTION: return comp_layer_accum_projection(la, set.colour, d);
	default: return comp_layer_accum_projection_depth(la, set.colour, set.depth, d);
	}
}

} // namespace

TEST(CompLayerAccum, BeginCopiesTheFrameAndEmptiesTheStore)
{
	auto la = std::make_unique<comp_layer_accum>();
	la->layer_count = 7;
	kvb_layer_frame_data frame;
	std::memset(&frame, 0, sizeof(frame));
	frame.frame_id = 42;
	frame.display_time_ns = 99;
	frame.view_count = 2;
	EXPECT_EQ(comp_layer_accum_begin(la.get(), &frame), KVB_SUCCESS);
	EXPECT_EQ(la->layer_count, 0u);
	EXPECT_EQ(std::memcmp(&la->data, &frame, sizeof(frame)), 0);
}

// Each row fills slot 0 of a store whose slot 0 held a full projection with
// depth in the previous frame.
TEST(CompLayerAccum, SlotsHoldExactlyTheLayersSwapchains)
{
	const swapchain_set set(0);
	kvb_swapchain *const *colour = set.colour;
	kvb_swapchain *const *depth = set.depth;
	struct
	{
		const char *label;
		layer_op op;
		uint32_t type;
		uint32_t views;
		uint32_t filled; // pointer slots expected non-null
	} cases[] = {
	    {"quad", OP_SINGLE, KVB_LAYER_QUAD, 0, 1},
	    {"window space", OP_SINGLE, KVB_LAYER_WINDOW_SPACE, 0, 1},
	    {"local 2d", OP_SINGLE, KVB_LAYER_LOCAL_2D, 0, 1},
	    {"projection, 2 views", OP_PROJECTION, KVB_LAYER_PROJECTION, 2, 2},
	    {"zone 3d, 1 view", OP_PROJECTION, KVB_LAYER_ZONE_3D, 1, 1},
	    {"projection with depth, 2 views", OP_PROJECTION_DEPTH, KVB_LAYER_PROJECTION_DEPTH, 2, 4},
	    {"projection with depth, 8 views", OP_PROJECTION_DEPTH, KVB_LAYER_PROJECTION_DEPTH, 8, 16},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto la = std::make_unique<comp_layer_accum>();
		kvb_layer_frame_data frame{};
		kvb_layer_data full = layer(KVB_LAYER_PROJECTION_DEPTH, 8);
		comp_layer_accum_begin(la.get(), &frame);
		comp_layer_accum_projection_depth(la.get(), colour, depth, &full);
		comp_layer_accum_begin(la.get(), &frame);

		kvb_layer_data d = layer(c.type, c.views);
		EXPECT_EQ(submit(la.get(), c.op, set, sc(7), &d), KVB_SUCCESS);
		ASSERT_EQ(la->layer_count, 1u);
		const comp_layer &slot = la->layers[0];
		EXPECT_EQ(std::memcmp(&slot.data, &d, sizeof(d)), 0);
		for (uint32_t i = 0; i < COMP_LAYER_MAX_SWAPCHAINS; i++) {
			SCOPED_TRACE("pointer " + std::to_string(i));
			if (i >= c.filled) {
				EXPECT_EQ(slot.sc_array[i], nullptr);
				continue;
			}
			kvb_swapchain *want = nullptr;
			if (c.op == OP_SINGLE) {
				want = sc(7);
			} else if (i < c.views) {
				want = colour[i];
			} else {
				want = depth[i - c.views];
			}
			EXPECT_EQ(slot.sc_array[i], want);
		}
	}
}

TEST(CompLayerAccum, LayersKeepSubmissionOrderUpToTheLimit)
{
	auto la = std::make_unique<comp_layer_accum>();
	kvb_layer_frame_data frame{};
	comp_layer_accum_begin(la.get(), &frame);
	for (uint32_t i = 0; i < KVB_MAX_LAYERS; i++) {
		kvb_layer_data d = layer(KVB_LAYER_QUAD, 0);
		d.timestamp = i;
		comp_layer_accum_single(la.get(), sc(i), &d);
	}
	ASSERT_EQ(la->layer_count, uint32_t{KVB_MAX_LAYERS});
	for (uint32_t i = 0; i < KVB_MAX_LAYERS; i++) {
		EXPECT_EQ(la->layers[i].data.timestamp, int64_t{i});
		EXPECT_EQ(la->layers[i].sc_array[0], sc(i));
	}
}

// A frame gathered from several clients can carry more layers than the
// store: every kind of layer call refuses the extra one with an error and
// leaves the full store (and what lies behind it) untouched.
TEST(CompLayerAccum, TheLayerPastTheLimitIsRefused)
{
	const swapchain_set set(200);
	struct
	{
		const char *label;
		layer_op op;
		uint32_t type;
		uint32_t views;
	} cases[] = {
	    {"quad", OP_SINGLE, KVB_LAYER_QUAD, 0},
	    {"projection", OP_PROJECTION, KVB_LAYER_PROJECTION, 2},
	    {"projection with depth", OP_PROJECTION_DEPTH, KVB_LAYER_PROJECTION_DEPTH, 8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The store sits at the front of a larger block so that a write past
		// its end lands in the guard bytes rather than in foreign memory.
		const size_t guard = 4 * sizeof(comp_layer);
		std::unique_ptr<unsigned char[]> block(new unsigned char[sizeof(comp_layer_accum) + guard]);
		std::memset(block.get(), 0, sizeof(comp_layer_accum));
		std::memset(block.get() + sizeof(comp_layer_accum), 0xa5, guard);
		comp_layer_accum *la = new (block.get()) comp_layer_accum;
		kvb_layer_frame_data frame{};
		frame.frame_id = 77;
		comp_layer_accum_begin(la, &frame);
		for (uint32_t i = 0; i < KVB_MAX_LAYERS; i++) {
			kvb_layer_data d = layer(KVB_LAYER_QUAD, 0);
			d.timestamp = i;
			ASSERT_EQ(comp_layer_accum_single(la, sc(i), &d), KVB_SUCCESS);
		}
		const comp_layer last = la->layers[KVB_MAX_LAYERS - 1];

		kvb_layer_data d = layer(c.type, c.views);
		EXPECT_EQ(submit(la, c.op, set, sc(500), &d), KVB_ERROR_ALLOCATION);
		EXPECT_EQ(la->layer_count, uint32_t{KVB_MAX_LAYERS});
		EXPECT_EQ(std::memcmp(&la->layers[KVB_MAX_LAYERS - 1], &last, sizeof(last)), 0);
		bool guard_intact = true;
		for (size_t i = 0; i < guard; i++) {
			guard_intact = guard_intact && block[sizeof(comp_layer_accum) + i] == 0xa5;
		}
		EXPECT_TRUE(guard_intact) << "a refused layer was written past the store";
	}
}

// More views than a slot has swapchain pointers for is refused too, in a
// store with room.
TEST(CompLayerAccum, TooManyViewsAreRefused)
{
	kvb_swapchain *many[KVB_MAX_VIEWS + 1];
	for (uintptr_t i = 0; i <= KVB_MAX_VIEWS; i++) {
		many[i] = sc(i);
	}
	auto la = std::make_unique<comp_layer_accum>();
	kvb_layer_frame_data frame{};
	comp_layer_accum_begin(la.get(), &frame);
	kvb_layer_data d = layer(KVB_LAYER_PROJECTION, KVB_MAX_VIEWS + 1);
	EXPECT_EQ(comp_layer_accum_projection(la.get(), many, &d), KVB_ERROR_ALLOCATION);
	d.type = KVB_LAYER_PROJECTION_DEPTH;
	EXPECT_EQ(comp_layer_accum_projection_depth(la.get(), many, many, &d), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(la->layer_count, 0u);
}
