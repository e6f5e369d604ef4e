// The D3D11 atlas producer's split on the scanout side, without a bridge:
// what a refused Local2D recipe and a skipped present count and log.
#include "comp_split_d3d11.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each step feeds one egress slot's recipe and the frame's recipe into the same split, so the
// refusal count runs across steps. Step 2 refuses with mask 7 and logs total 1. Step 3 refuses
// again with mask 7 and logs nothing, which makes 2. Step 4 refuses with the new mask 8 and logs
// total 3.
TEST(SplitD3D11Scanout, RefusedRecipesAreCountedAndLoggedOncePerMask)
{
	struct step
	{
		const char *label;
		int slot;
		uint32_t slot_mode;
		bool slot_opaque;
		uint32_t mode;
		bool opaque;
		uint64_t mask;
		bool admitted;
		const char *line; // the refusal line expected, or nullptr for none
	};
	const step steps[] = {
	    {"the slot's recipe is the frame's", 0, 2, false, 2, false, 7, true, nullptr},
	    {"another mode", 1, 0, false, 2, false, 7, false,
	     "refused the composite on egress slot 1 \xe2\x80\x94 its recipe (mode=0 opaque=0) is not the one this frame "
	     "runs (mode=2 opaque=0). The weave still went out; only the 2D band is held for this frame. (total 1)"},
	    {"the same mask again", 0, 0, false, 2, false, 7, false, nullptr},
	    {"another opaque flag with a new mask", 0, 2, true, 2, false, 8, false,
	     "refused the composite on egress slot 0 \xe2\x80\x94 its recipe (mode=2 opaque=1) is not the one this frame "
	     "runs (mode=2 opaque=0). The weave still went out; only the 2D band is held for this frame. (total 3)"},
	};
	comp_d3d11_split split = {};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// A capture is made inside each step, so each step's counts are checked against its own
		// capture.
		log_capture log;
		comp_xbridge_frame_meta meta = {};
		meta.composite_mode = s.slot_mode;
		meta.opaque_present = s.slot_opaque ? 1 : 0;
		// Only the slot's recipe travels in the frame meta; the frame's mode, opaque flag and mask
		// are passed beside it.
		EXPECT_EQ(comp_d3d11_split_recipe_admits(&split, s.slot, &meta, s.mode, s.opaque, s.mask), s.admitted);
		if (s.line == nullptr) {
			EXPECT_EQ(log.count_containing("refused the composite"), 0u);
		} else {
			EXPECT_EQ(log.count_containing(s.line), 1u);
		}
	}
	EXPECT_EQ(split.recipe.refusals, 3u);
}

TEST(SplitD3D11Scanout, SkippedPresentsAreCountedWithTheSupersededOnes)
{
	comp_d3d11_split split = {};
	log_capture log;
	// The flag is read at each skip: true for the first and false for the second, which yields 1
	// superseded out of 2 skipped.
	split.last_refusal_superseded = true;
	comp_d3d11_split_note_skipped_present(&split, "the app frame");
	split.last_refusal_superseded = false;
	comp_d3d11_split_note_skipped_present(&split, "the repaint tick");

	EXPECT_EQ(split.skips.skipped, 2u);
	EXPECT_EQ(split.skips.superseded, 1u);
	// The first skip logs at once, the second falls within the same second.
	EXPECT_EQ(log.count_containing("the app frame had nothing woven \xe2\x80\x94 present SKIPPED, the panel holds the "
	                               "last woven frame (1 skips so far, 1 of them refusing a superseded layout)"),
	          1u);
	EXPECT_EQ(log.count_containing("the repaint tick had nothing woven"), 0u);
}

TEST(SplitD3D11Scanout, WeavesKeepTheLargestGapWithoutADiagnosticLine)
{
	comp_d3d11_split split = {};
	comp_native_layout lay = {};
	lay.view_width = 64;
	lay.view_height = 32;
	lay.tile_columns = 2;
	lay.tile_rows = 1;
	log_capture log;
	comp_d3d11_split_note_weave(&split, &lay);
	EXPECT_EQ(split.gap_max_ns, 0u) << "the first weave has no gap before it";
	const uint64_t first = split.last_weave_ns;
	EXPECT_NE(first, 0u);
	// With the previous weave at 1 ns, the next gap is about the whole clock reading, so it must
	// be at least first - 1 and becomes the largest so far.
	split.last_weave_ns = 1; // as if the previous weave were long ago
	comp_d3d11_split_note_weave(&split, &lay);
	EXPECT_GE(split.gap_max_ns, first - 1);
	const uint64_t widest = split.gap_max_ns;
	// This weave follows the previous one at once, so its gap is shorter and gap_max_ns must not
	// move.
	comp_d3d11_split_note_weave(&split, &lay);
	EXPECT_EQ(split.gap_max_ns, widest) << "a shorter gap keeps the largest";
	EXPECT_EQ(log.count_containing("DIAG"), 0u) << "the diagnostic switch is off";
}

} // namespace
