// The records that cross DLLs, the pipe and shared memory have the layouts
// their headers check at compile time (every stated size and offset is a
// static_assert there). Here: a plug-in or tool compiled as C sees the same
// layout as the C++ code of the runtime.

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_frame.h"
#include "kvb_instance.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_swapchain.h"
#include "kvb_system.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>

extern "C" const size_t *
model_layout_c(size_t *out_count);

namespace {

struct layout_row
{
	const char *what;
	size_t as_cpp;
};

#define MODEL_LAYOUT(expr) {#expr, (size_t)(expr)},
const layout_row layout_as_cpp[] = {
#include "model_layout_list.h"
};
#undef MODEL_LAYOUT

TEST(ModelLayout, CAndCppAgreeOnEveryCheckedSizeAndOffset)
{
	size_t count = 0;
	const size_t *as_c = model_layout_c(&count);
	ASSERT_EQ(count, std::size(layout_as_cpp));
	for (size_t i = 0; i < count; i++) {
		EXPECT_EQ(as_c[i], layout_as_cpp[i].as_cpp) << layout_as_cpp[i].what;
	}
}

// A value written through the record lands at the byte the format promises,
// read back from raw bytes as a peer in another process would.
TEST(ModelLayout, FieldsLandAtTheirBytes)
{
	kvb_layer_data data{};
	data.type = KVB_LAYER_ZONE_3D;
	data.zone_3d.zone_id = 0xA1B2C3D4u;
	data.zone_3d.feather = 2.5f;
	data.view_count = 2;
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(&data);

	uint32_t u32 = 0;
	memcpy(&u32, raw + 768, 4);
	EXPECT_EQ(u32, 0xA1B2C3D4u);
	float f = 0;
	memcpy(&f, raw + 772, 4);
	EXPECT_EQ(f, 2.5f);
	memcpy(&u32, raw + 1200, 4);
	EXPECT_EQ(u32, 2u);

	kvb_session_event xse{};
	xse.ref_change.type = KVB_SESSION_EVENT_REFERENCE_SPACE_CHANGE;
	xse.ref_change.ref_type = KVB_SPACE_REFERENCE_TYPE_STAGE;
	xse.ref_change.pose_in_previous_space.orientation.w = 1.0f;
	xse.ref_change.pose_valid = true;
	const uint8_t *ev = reinterpret_cast<const uint8_t *>(&xse);
	memcpy(&u32, ev, 4);
	EXPECT_EQ(u32, 6u);
	memcpy(&u32, ev + 4, 4);
	EXPECT_EQ(u32, 3u);
	memcpy(&f, ev + 16 + 12, 4); // orientation w
	EXPECT_EQ(f, 1.0f);
	EXPECT_EQ(ev[44], 1);
}

} // namespace
