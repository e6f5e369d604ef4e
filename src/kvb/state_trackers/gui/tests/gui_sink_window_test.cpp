// The first stage of a sink window: it watches the frames' properties and
// hands every frame on.
#include "gui_widgets.h"

#include "log_capture.h"
#include "u_frame.h"

#include <gtest/gtest.h>

namespace {

// base is the first member, so the kvb_frame_sink pointer passed to counting_push can be cast back
// to the whole struct.
struct counting_sink
{
	kvb_frame_sink base;
	int frames = 0;
	uint32_t last_width = 0;
};

void
counting_push(kvb_frame_sink *xfs, kvb_frame *xf)
{
	counting_sink *s = (counting_sink *)xfs;
	s->frames++;
	s->last_width = xf->width;
}

// push drops its own reference after pushing, so the frame survives only where the sink chain kept
// a reference.
void
push(gui_window_record *rw, uint32_t format, uint32_t w, uint32_t h)
{
	kvb_frame *xf = nullptr;
	u_frame_allocate(format, w, h, &xf);
	ASSERT_NE(xf, nullptr);
	kvb_sink_push_frame(&rw->sink, xf);
	kvb_frame_reference(&xf, nullptr);
}

} // namespace

// Only a change in width or format from the last frame logs, once per change, and the first frame
// only sets the baseline. The message names each format and its number.
TEST(GuiSinkWindow, PropertyChangesAreLoggedOnceEach)
{
	counting_sink next;
	next.base.push_frame = counting_push;
	gui_window_record rw = {};
	gui_window_record_init(&rw, &next.base);
	EXPECT_FLOAT_EQ(rw.scale, 50.0f);

	log_capture logs;
	push(&rw, KVB_FORMAT_R8G8B8X8, 64, 32);
	EXPECT_EQ(logs.count_containing("Changing properties!"), 0u) << "the first frame logs nothing";
	push(&rw, KVB_FORMAT_R8G8B8X8, 64, 32);
	EXPECT_EQ(logs.count_containing("Changing properties!"), 0u) << "an equal frame logs nothing";

	push(&rw, KVB_FORMAT_R8G8B8X8, 128, 32);
	EXPECT_EQ(logs.count("Changing properties! Old: 64x32:KVB_FORMAT_R8G8B8X8(0), new 128x32:KVB_FORMAT_R8G8B8X8(0)"),
	          1u);
	push(&rw, KVB_FORMAT_R8G8B8X8, 128, 32);
	EXPECT_EQ(logs.count_containing("Changing properties!"), 1u) << "the new size is remembered";

	push(&rw, KVB_FORMAT_L8, 128, 32);
	EXPECT_EQ(logs.count("Changing properties! Old: 128x32:KVB_FORMAT_R8G8B8X8(0), new 128x32:KVB_FORMAT_L8(6)"), 1u);

	EXPECT_EQ(next.frames, 5) << "every frame goes on, changed or not";
	EXPECT_EQ(next.last_width, 128u);
}
