// Display zones, zone feathers, content hints and the views-changed limiter.
#include "oxr_frames_fixture.h"

#include "oxr_extension_structs.h"
#include "oxr_handle.h"

#include <cmath>
#include <functional>
#include <cstring>

namespace {

// n projection layers in space, each with its own zone, over one released
// swapchain.
struct zones_frame
{
	// One zone per layer, linked from that layer's next pointer. The vectors are sized once in the
	// constructor and never grow, so the addresses stored in layers and list stay valid.
	std::vector<XrDisplayZoneHVN> zones;
	std::vector<XrCompositionLayerProjectionView> views;
	std::vector<XrCompositionLayerProjection> layers;
	std::vector<const XrCompositionLayerBaseHeader *> list;
	XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};

	// Layer i gets zone id 100 + i and a 60 x 40 rect at x = 10 * i. For example, layer 2 gets
	// zone 102 at {20, 0}. It also gets two views, views[2i] and views[2i + 1], both sampling a
	// 256 x 128 region of the swapchain.
	zones_frame(XrSwapchain sc, XrSpace space, uint32_t n) : zones(n), views(2 * n), layers(n)
	{
		for (uint32_t i = 0; i < n; i++) {
			// The ids start out distinct. The duplicate-id case copies zone 0's id into zone 2 to
			// trigger the duplicate check.
			zones[i] = {XR_TYPE_DISPLAY_ZONE_HVN, nullptr, 100 + i, {{(int32_t)i * 10, 0}, {60, 40}}};
			for (uint32_t v = 0; v < 2; v++) {
				XrCompositionLayerProjectionView &pv = views[2 * i + v];
				pv = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
				pv.pose = {{0, 0, 0, 1}, {0, 0, 0}};
				pv.subImage = {sc, {{0, 0}, {256, 128}}, 0};
			}
			// Setting next to the zone is what makes a projection layer zone-chained. Clearing it
			// (the all-or-none case) leaves a zoneless layer in a zones frame.
			layers[i] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION, &zones[i], 0, space, 2, &views[2 * i]};
		}
		for (auto &l : layers) {
			// info.layers is taken only after this loop, so any reallocation of list while pushing
			// cannot leave it dangling.
			list.push_back(reinterpret_cast<const XrCompositionLayerBaseHeader *>(&l));
		}
		info.displayTime = 1000;
		info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
		info.layerCount = n;
		info.layers = list.data();
	}
};

// edit runs after the frame is built and before xrEndFrame. It may change the frame or the
// session. A null message means only the result code is checked.
struct zones_case
{
	const char *label;
	uint32_t layers;
	std::function<void(zones_frame &, frames_session &)> edit;
	XrResult expected;
	const char *message;
};

// Each case builds a fresh session with the display-zones extension, submits one frame of
// zone-chained layers, then applies the case's edit. The 33-layer case names layers[32], the first
// layer past the 32-zone limit.
TEST(OxrDisplayZones, FrameChecks)
{
	const zones_case cases[] = {
	    {"32 zones pass", 32, [](zones_frame &, frames_session &) {}, XR_SUCCESS, nullptr},
	    {"the 33rd zone fails", 33, [](zones_frame &, frames_session &) {}, XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[32]) more than 32 zone-chained projection layers in this frame (maxZones3D)"},
	    {"duplicate zone id names the second layer", 3,
	     [](zones_frame &z, frames_session &) { z.zones[2].zoneId = z.zones[0].zoneId; }, XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[2]) duplicate zoneId 100 among this frame's 3D zones"},
	    {"all or none names the first zoneless layer", 2,
	     [](zones_frame &z, frames_session &) { z.layers[0].next = nullptr; }, XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]) zones frame (1 zone-chained projection layers) but this projection layer carries "
	     "no XrDisplayZoneHVN chain (all-or-none)"},
	    {"empty zone extent", 1, [](zones_frame &z, frames_session &) { z.zones[0].rect.extent = {0, 100}; },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]) zone 100 rect extent {0, 100} must be positive"},
	    {"hosted session without window binding", 1,
	     [](zones_frame &, frames_session &fx) { fx.sess->has_external_window = false; }, XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers) zone-chained projection layers require a session created with a window binding "
	     "extension"},
	    {"service session without window binding", 1,
	     [](zones_frame &, frames_session &fx) {
		     fx.sess->has_external_window = false;
		     fx.syscomp.info.is_service = true;
	     },
	     XR_SUCCESS, nullptr},
	};
	for (const zones_case &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		config.extensions.push_back("XR_HVN_display_zones");
		frames_session fx(config);
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		fx.begin_frame();
		// Clearing the journal means any layers it holds afterwards came from this xrEndFrame
		// alone.
		fx.clear_journal();
		zones_frame z(sc, fx.local, c.layers);
		c.edit(z, fx);
		XrResult ret = XR_SUCCESS;
		// ret is captured by reference so the lambda can return the call's result while
		// capture_log collects the log text.
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), &z.info); });
		EXPECT_EQ(ret, c.expected);
		if (c.message != nullptr) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
			// A rejected frame must not forward any layer, so the journal has to stay empty
			// whenever a failure message is expected.
			EXPECT_TRUE(fx.layer_journal().empty());
		}
	}
}

// The mask handle is parented to the other session's handle, so this session must refuse it as a
// wishMask with XR_ERROR_HANDLE_INVALID.
TEST(OxrDisplayZones, WishMaskOfAnotherSessionIsRefused)
{
	frames_fixture_config config;
	config.extensions.push_back("XR_HVN_display_zones");
	frames_session fx(config);
	frames_session other(config);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	oxr_handle_base *mask = nullptr;
	// The allocation reserves 16 bytes beyond oxr_handle_base. Its destroy callback frees the
	// block. The parent is other.sess->handle.
	ASSERT_EQ(oxr_handle_allocate_init(&log, sizeof(oxr_handle_base) + 16, OXR_XR_DEBUG_L3DZONE,
	                                   [](oxr_logger *, oxr_handle_base *hb) {
		                                   free(hb);
		                                   return XR_SUCCESS;
	                                   },
	                                   &other.sess->handle, (void **)&mask),
	          XR_SUCCESS);

	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	fx.begin_frame();
	zones_frame z(sc, fx.local, 1);
	XrDisplayZonesFrameEndInfoHVN zinfo{XR_TYPE_DISPLAY_ZONES_FRAME_END_INFO_HVN, nullptr, 0,
	                                    (XrLocal3DZoneMaskHVN)mask};
	z.info.next = &zinfo;
	std::string text = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), &z.info), XR_ERROR_HANDLE_INVALID); });
	EXPECT_NE(text.find("(frameEndInfo->next...wishMask) mask does not belong to this session"), std::string::npos);
}

// The validate bit is set, but the zone is never located. The warning must appear on the first
// frame and not on the second frame of the same session.
TEST(OxrDisplayZones, ValidationOfNeverLocatedZoneWarnsOncePerSession)
{
	frames_fixture_config config;
	config.extensions.push_back("XR_HVN_display_zones");
	frames_session fx(config);
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	zones_frame z(sc, fx.local, 1);
	// A null wishMask leaves only the validate flag in play.
	XrDisplayZonesFrameEndInfoHVN zinfo{XR_TYPE_DISPLAY_ZONES_FRAME_END_INFO_HVN, nullptr,
	                                    XR_DISPLAY_ZONES_VALIDATE_BIT_HVN, XR_NULL_HANDLE};
	z.info.next = &zinfo;
	// The same frame structure is submitted twice, with begin_frame called before each submission.
	for (int round = 0; round < 2; round++) {
		fx.begin_frame();
		std::string text = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), &z.info), XR_SUCCESS); });
		EXPECT_EQ(text.find("Display-zones validate: zone 100 submitted but never located") != std::string::npos,
		          round == 0)
		    << text;
	}
}

// With a 60 x 40 rect, the results cap at half the smaller side, 40 / 2 = 20. Negative, zero and
// NaN feathers and a null feather struct all give 0.
TEST(OxrDisplayZones, Feather)
{
	const XrRect2Di rect{{0, 0}, {60, 40}};
	const struct
	{
		float feather;
		float expected;
	} cases[] = {{50, 20}, {5, 5}, {-1, 0}, {0, 0}, {NAN, 0}, {20, 20}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.feather);
		XrDisplayZoneFeatherHVN f{XR_TYPE_DISPLAY_ZONE_FEATHER_HVN, nullptr, c.feather};
		EXPECT_EQ(oxr_zone_feather(&f, &rect), c.expected);
	}
	EXPECT_EQ(oxr_zone_feather(nullptr, &rect), 0.f);
}

TEST(OxrContentHints, Bounds)
{
	const struct
	{
		const char *label;
		XrContentBoundsHVN in;
		bool usable;
		float out[4];
	} cases[] = {
	    {"clamped to the window", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 0.9f, 0.9f, 0.5f, 0.5f, 0}, true, {0.9f, 0.9f, 1, 1}},
	    {"margin widens", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 0.4f, 0.4f, 0.2f, 0.2f, 0.1f}, true, {0.3f, 0.3f, 0.7f, 0.7f}},
	    {"margin above 0.5 used as 0.5", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 0.4f, 0.4f, 0.2f, 0.2f, 2}, true, {0, 0, 1, 1}},
	    {"negative margin used as 0", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 0.1f, 0.2f, 0.3f, 0.4f, -1}, true, {0.1f, 0.2f, 0.4f, 0.6f}},
	    {"zero width clears", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 0.1f, 0.1f, 0, 0.5f, 0}, false, {0, 0, 0, 0}},
	    {"NaN clears", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, NAN, 0.1f, 0.5f, 0.5f, 0}, false, {0, 0, 0, 0}},
	    {"outside the window clears", {XR_TYPE_CONTENT_BOUNDS_HVN, nullptr, 2, 2, 0.5f, 0.5f, 0}, true, {0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Filling out with 9 makes the test catch any case that leaves it unwritten; the clearing
		// cases expect zeros.
		float out[4] = {9, 9, 9, 9};
		EXPECT_EQ(oxr_content_bounds_compute(&c.in, out), c.usable);
		for (int i = 0; i < 4; i++) {
			EXPECT_NEAR(out[i], c.out[i], 1e-6f) << i;
		}
	}
}

TEST(OxrContentHints, MaskPacking)
{
	frames_session fx;
	// The 600 x 600 buffer is large enough for every case's stride times height.
	std::vector<uint8_t> cells(600 * 600, 0);
	const struct
	{
		const char *label;
		uint32_t w, h, stride;
		bool with_cells;
		bool usable;
		bool content;
	} cases[] = {
	    {"512 x 512", 512, 512, 512, true, true, true},
	    {"513 wide", 513, 4, 513, true, false, false},
	    {"stride below width", 8, 4, 7, true, false, false},
	    {"no cells", 8, 4, 8, false, false, false},
	    {"all zero clears", 8, 4, 8, true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::fill(cells.begin(), cells.end(), 0);
		if (c.content) {
			cells[3 * c.stride + 2] = 1;
		}
		XrContentMaskHVN m{XR_TYPE_CONTENT_MASK_HVN, nullptr, c.w, c.h, c.stride, c.with_cells ? cells.data() : nullptr,
		                   0.25f};
		bool usable = false;
		float margin = -1;
		// The result is non-null only when some cell is nonzero; an all-zero mask is usable yet
		// returns null. margin is copied from the mask's 0.25.
		const uint8_t *out = oxr_content_mask_pack(fx.sess, &m, &usable, &margin);
		EXPECT_EQ(usable, c.usable);
		EXPECT_EQ(out != nullptr, c.content);
		if (out != nullptr) {
			EXPECT_EQ(out[3 * c.w + 2], 1);
			EXPECT_EQ(margin, 0.25f);
		}
	}

	// Rows are packed from a wider stride, and the two buffers alternate.
	std::vector<uint8_t> strided(4 * 10, 0);
	// Row 1, column 3 at stride 10 lands at packed index 1 * 4 + 3 = 7. The padding bytes between
	// rows are dropped.
	strided[1 * 10 + 3] = 7;
	XrContentMaskHVN m{XR_TYPE_CONTENT_MASK_HVN, nullptr, 4, 4, 10, strided.data(), 0};
	bool usable = false;
	float margin = 0;
	const uint8_t *a = oxr_content_mask_pack(fx.sess, &m, &usable, &margin);
	// A second pack returns the other buffer, so the first call's pointer is not overwritten by
	// this call.
	const uint8_t *b = oxr_content_mask_pack(fx.sess, &m, &usable, &margin);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(a[1 * 4 + 3], 7);
	EXPECT_EQ(a[0], 0);
}

TEST(OxrViewsChange, AtMostOneEventPerSecond)
{
	frames_session fx;
	oxr_system *sys = fx.sess->sys;
	oxr_views_change_counters stats{};
	auto update = [&](uint32_t w, uint32_t h, int64_t now) {
		return oxr_system_views_change_update(&sys->live, sys->views, 2, w, h, now, true, &stats);
	};
	// One second in the time units passed as now.
	const int64_t S = 1000000000LL;

	// Priming records the size without marking live data valid. A change only 1 unit later then
	// emits at once.
	EXPECT_FALSE(update(1000, 500, 10 * S)) << "the first size only primes";
	EXPECT_FALSE(sys->live.valid);
	EXPECT_TRUE(update(1100, 500, 10 * S + 1));
	EXPECT_EQ(stats.edges, 1u);
	EXPECT_EQ(stats.emitted, 1u);
	EXPECT_TRUE(sys->live.valid);
	EXPECT_EQ(sys->live.views[1].recommendedImageRectWidth, 1100u);

	// A change every frame for a second: counted, not emitted.
	int64_t t = 10 * S + 1;
	// Ten changes 50 ms apart all fall within a second of the emission at 10 S + 1, so edges grows
	// but emitted does not.
	for (int i = 0; i < 10; i++) {
		t += S / 20;
		EXPECT_FALSE(update(1200 + i, 500, t));
	}
	EXPECT_EQ(stats.edges, 11u);
	EXPECT_EQ(stats.emitted, 1u);
	// The next one after a second reports what was held back.
	EXPECT_TRUE(update(1300, 500, 11 * S + 2));
	EXPECT_EQ(stats.edges, 12u);
	EXPECT_EQ(stats.emitted, 2u);
	EXPECT_EQ(stats.suppressed, 10u);

	// Sizes are clamped to the view's maximum; the same clamped size is no edge.
	EXPECT_TRUE(update(9000, 9000, 20 * S));
	// 9000 x 9000 is clamped to the view maximum of 3840 x 2160.
	EXPECT_EQ(stats.last_width, 3840u);
	EXPECT_EQ(stats.last_height, 2160u);
	EXPECT_EQ(stats.edges, 13u);
	// 8000 also clamps to 3840, giving the same size as before, so edges stays at 13.
	EXPECT_FALSE(update(8000, 9000, 30 * S)) << "clamps to the same size";
	EXPECT_EQ(stats.edges, 13u);

	// Not live, or a zero size: nothing.
	EXPECT_FALSE(oxr_system_views_change_update(&sys->live, sys->views, 2, 10, 10, 40 * S, false, &stats));
	// A zero width gives no event even when live.
	EXPECT_FALSE(update(0, 10, 50 * S));
}

} // namespace
