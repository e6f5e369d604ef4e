// The process-wide limiter of layer pose errors: 20 printed freely, then at
// most one a second carrying the count of those held back; every call still
// fails.
#include "oxr_frames_fixture.h"

#include <windows.h>

namespace {

int
count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
		n++;
	}
	return n;
}

TEST(OxrLayerErrorLimiter, TwentyThenOnePerSecond)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
	quad.space = fx.local;
	quad.pose = {{0, 0, 0, 2}, {0, 0, 0}};
	quad.subImage = {sc, {{0, 0}, {256, 128}}, 0};
	const XrCompositionLayerBaseHeader *layers[] = {reinterpret_cast<XrCompositionLayerBaseHeader *>(&quad)};
	XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};
	info.displayTime = 1000;
	info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
	info.layerCount = 1;
	info.layers = layers;
	fx.begin_frame();

	const std::string message = "is not a valid quat";
	auto end_frames = [&](int n) {
		return capture_log([&] {
			for (int i = 0; i < n; i++) {
				EXPECT_EQ(oxr_xrEndFrame(fx.session(), &info), XR_ERROR_POSE_INVALID);
			}
		});
	};

	std::string first = end_frames(20);
	EXPECT_EQ(count_of(first, message), 20);
	// Printed like every other check of the call: the message follows the
	// function name directly.
	EXPECT_NE(first.find("XR_ERROR_POSE_INVALID: xrEndFrame(frameEndInfo->layers[0]->pose.orientation == "),
	          std::string::npos)
	    << first;
	EXPECT_EQ(first.find(" in xrEndFrame"), std::string::npos) << first;
	// 25 more within a second: none printed.
	EXPECT_EQ(count_of(end_frames(25), message), 0);
	Sleep(1100);
	std::string text = end_frames(1);
	EXPECT_EQ(count_of(text, message), 1);
	EXPECT_NE(text.find("is not a valid quat (+25 identical layer-verification errors suppressed)"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("XR_ERROR_POSE_INVALID: xrEndFrame(frameEndInfo->layers[0]"), std::string::npos) << text;
	// The count restarts: the next held-back error is the first of a new run.
	EXPECT_EQ(count_of(end_frames(3), message), 0);
	Sleep(1100);
	text = end_frames(1);
	EXPECT_NE(text.find("(+3 identical layer-verification errors suppressed)"), std::string::npos) << text;
}

} // namespace
