// xrEndFrame: malformed frames are refused with their exact result and
// message before anything reaches the compositor; the view-count rule; the
// records a well-formed frame hands to the compositor, byte for byte; and
// how compositor failures end the call.
#include "oxr_frames_fixture.h"

#include "oxr_extension_structs.h"
#include "oxr_session.h"
#include "oxr_platform.h"
#include "oxr_view.h"

#include "m_api.h"
#include "os_time.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Five seconds in XrTime nanoseconds. It is positive, so the time check passes; the malformed
// cases overwrite it with 0 and -3.
const XrTime DISPLAY_TIME = 5000000000LL;

// The layers of one frame, kept alive for the call.
struct frame
{
	XrCompositionLayerQuad quad{XR_TYPE_COMPOSITION_LAYER_QUAD};
	XrCompositionLayerCylinderKHR cylinder{XR_TYPE_COMPOSITION_LAYER_CYLINDER_KHR};
	XrCompositionLayerEquirect2KHR equirect2{XR_TYPE_COMPOSITION_LAYER_EQUIRECT2_KHR};
	XrCompositionLayerWindowSpaceHVN window{XR_TYPE_COMPOSITION_LAYER_WINDOW_SPACE_HVN};
	XrCompositionLayerLocal2DHVN local2d{XR_TYPE_COMPOSITION_LAYER_LOCAL_2D_HVN};
	// Four entries so that the multiview and four-view cases can raise viewCount to 4 without
	// reading past the array; the constructor leaves projection at 2.
	XrCompositionLayerProjectionView views[4];
	XrCompositionLayerProjection projection{XR_TYPE_COMPOSITION_LAYER_PROJECTION};
	// A bare header with no layer body. The cases rewrite its type (cube, equirect version 1,
	// passthrough, 12345), so it only appears where the type alone gets the layer refused.
	XrCompositionLayerBaseHeader other{XR_TYPE_COMPOSITION_LAYER_CUBE_KHR};
	// Owns the pointer array that info.layers points into. Each with() replaces it, so an info
	// returned earlier must not be reused once the list has been swapped.
	std::vector<const XrCompositionLayerBaseHeader *> layers;
	XrFrameEndInfo info{XR_TYPE_FRAME_END_INFO};

	// Every layer kind set up valid on the swapchain (256 x 128), the posed
	// ones in space.
	frame(XrSwapchain sc, XrSpace space)
	{
		// Covers the whole 256 x 128 image at array index 0, so each bounds case can step exactly
		// one pixel or one index outside it.
		XrSwapchainSubImage sub{sc, {{0, 0}, {256, 128}}, 0};
		// Identity orientation in x, y, z, w order, 1 m along -z; it is a unit quaternion, so the
		// pose checks pass until a case replaces it.
		XrPosef pose{{0, 0, 0, 1}, {0, 0, -1}};
		quad.space = space;
		quad.pose = pose;
		quad.subImage = sub;
		quad.eyeVisibility = XR_EYE_VISIBILITY_BOTH;
		quad.size = {1, 0.5f};
		cylinder.space = space;
		cylinder.pose = pose;
		cylinder.subImage = sub;
		// Radius 2, central angle 1 radian and aspect ratio 2 all lie inside the accepted bounds;
		// individual cases push one of them out.
		cylinder.radius = 2;
		cylinder.centralAngle = 1;
		cylinder.aspectRatio = 2;
		equirect2.space = space;
		equirect2.pose = pose;
		equirect2.subImage = sub;
		equirect2.centralHorizontalAngle = 1;
		window.subImage = sub;
		window.x = 0.25f;
		window.y = 0.5f;
		window.width = 0.5f;
		window.height = 0.25f;
		window.disparity = 0.01f;
		// The extra 0x10 bit has no counterpart in the record the compositor receives; the
		// happy-frame test expects only the alpha bit to arrive.
		window.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT | 0x10;
		// Offset (16, 8), extent 128 x 64, inside the 256 x 128 image; sub_image later turns this
		// into the normalized rectangle (0.0625, 0.0625, 0.5, 0.5).
		local2d.subImage = {sc, {{16, 8}, {128, 64}}, 0};
		local2d.rect = {{100, 200}, {300, 150}};
		for (auto &v : views) {
			// Assigning a braced value resets every member, next included, before the pose, fov
			// and sub-image are filled in, so all four views start out identical.
			v = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
			v.pose = pose;
			// Left, right, up and down angles in that order; the expected kvb_fov records copy
			// them in the same order.
			v.fov = {-0.5f, 0.5f, 0.4f, -0.4f};
			v.subImage = sub;
		}
		projection.space = space;
		// Two views, matching the stereo configuration the fixture begins by default; the
		// view-count test overrides it.
		projection.viewCount = 2;
		projection.views = views;
		info.displayTime = DISPLAY_TIME;
		info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
	}

	// Swaps in the new layer list and points info at it, returning the member info so the pointer
	// lives as long as the frame. The "layers null" cases skip this helper to set a count with a
	// null array.
	const XrFrameEndInfo *with(std::vector<const XrCompositionLayerBaseHeader *> list)
	{
		layers = std::move(list);
		info.layerCount = (uint32_t)layers.size();
		info.layers = layers.data();
		return &info;
	}
};

// Every OpenXR composition layer struct starts with the type/next header, so xrEndFrame can read
// the type through this pointer before looking at the rest.
template <typename T>
const XrCompositionLayerBaseHeader *
L(const T &layer)
{
	return reinterpret_cast<const XrCompositionLayerBaseHeader *>(&layer);
}

bool
journal_has_no_frame_ops(const frames_session &fx)
{
	// True when layer_journal() holds no entries since the last clear_journal, meaning xrEndFrame
	// neither sent a layer nor discarded the frame.
	return fx.layer_journal().empty();
}

/*
 *
 * Malformed frames.
 *
 */

struct malformed_case
{
	const char *label;
	// Applied to the fixture configuration before the session is created, for cases that need an
	// extension or no external window.
	std::function<void(frames_fixture_config &)> config;
	// Mutates the frame and returns the info to submit; it gets the fixture too, for cases that
	// must clear frame_started or create and destroy a handle.
	std::function<const XrFrameEndInfo *(frame &f, frames_session &fx)> build;
	XrResult expected;
	// A substring searched for in the captured log, not the full message.
	const char *message;
};

auto no_config = [](frames_fixture_config &) {};

TEST(OxrFrameEnd, MalformedFramesReachNothing)
{
	// Each case changes one thing in an otherwise valid frame. The expected result, together with
	// the message naming the offending field, pins down which check fires first.
	const malformed_case cases[] = {
	    {"frame not begun", no_config,
	     [](frame &f, frames_session &fx) {
		     // Cleared directly on the session rather than through the API, so the frame looks as
		     // if xrBeginFrame was never called.
		     fx.sess->frame_started = false;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_CALL_ORDER_INVALID, "Frame not begun with xrBeginFrame"},
	    {"display time 0", no_config,
	     [](frame &f, frames_session &) {
		     f.info.displayTime = 0;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_TIME_INVALID, "(frameEndInfo->displayTime == 0) zero or a negative value is not a valid XrTime"},
	    {"negative display time", no_config,
	     [](frame &f, frames_session &) {
		     f.info.displayTime = -3;
		     // No layers at all, so the time check has to fire on the info alone.
		     return f.with({});
	     },
	     XR_ERROR_TIME_INVALID, "(frameEndInfo->displayTime == -3) zero or a negative value"},
	    {"unknown blend mode, even without layers", no_config,
	     [](frame &f, frames_session &) {
		     // 7 is outside the blend-mode enum; this message prints the value in hex, while the
		     // unsupported-mode message below prints it in decimal.
		     f.info.environmentBlendMode = (XrEnvironmentBlendMode)7;
		     return f.with({});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->environmentBlendMode == 0x00000007) unknown environment blend mode"},
	    {"blend mode the system does not list", no_config,
	     [](frame &f, frames_session &) {
		     // A valid enumerant, but not one the fake system lists, so it gets the unsupported
		     // result rather than a validation failure.
		     f.info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_ADDITIVE;
		     return f.with({});
	     },
	     XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED, "(frameEndInfo->environmentBlendMode == 2) is not supported"},
	    {"layers null", no_config,
	     [](frame &f, frames_session &) {
		     // Set by hand instead of through with(): a nonzero count with a null array.
		     f.info.layerCount = 2;
		     f.info.layers = nullptr;
		     return &f.info;
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers == NULL)"},
	    {"null layer entry", no_config, [](frame &f, frames_session &) { return f.with({L(f.quad), nullptr}); },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[1] == NULL) layer cannot be null"},
	    {"cube", no_config, [](frame &f, frames_session &) { return f.with({L(f.other)}); }, XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0]->type) layer type XrCompositionLayerCubeKHR not supported"},
	    {"equirect version 1", no_config,
	     [](frame &f, frames_session &) {
		     f.other.type = XR_TYPE_COMPOSITION_LAYER_EQUIRECT_KHR;
		     return f.with({L(f.other)});
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[0]->type) layer type XrCompositionLayerEquirectKHR not supported"},
	    {"passthrough", no_config,
	     [](frame &f, frames_session &) {
		     f.other.type = XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB;
		     return f.with({L(f.other)});
	     },
	     XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0]->type) layer type XrCompositionLayerPassthroughFB not supported"},
	    {"unknown type", no_config,
	     [](frame &f, frames_session &) {
		     f.other.type = (XrStructureType)12345;
		     return f.with({L(f.other)});
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[0]->type) layer type not supported (12345)"},
	    {"quad without swapchain", no_config,
	     [](frame &f, frames_session &) {
		     // A null swapchain on a quad is a layer error here, whereas a projection view's null
		     // swapchain below is reported as an invalid handle.
		     f.quad.subImage.swapchain = XR_NULL_HANDLE;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[0]->subImage.swapchain) swapchain is NULL!"},
	    {"quad without space, before its pose is looked at", no_config,
	     [](frame &f, frames_session &) {
		     f.quad.space = XR_NULL_HANDLE;
		     // The zero quaternion would fail the pose check, so expecting the space message shows
		     // that the space is checked before the pose.
		     f.quad.pose.orientation = {0, 0, 0, 0};
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]->space == XR_NULL_HANDLE) XrSpace must not be XR_NULL_HANDLE"},
	    {"quad with an invalid quaternion", no_config,
	     [](frame &f, frames_session &) {
		     // Length 2 rather than 1, so the orientation is refused as not a unit quaternion; the
		     // message prints all four components with six decimals.
		     f.quad.pose.orientation = {0, 0, 0, 2};
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_POSE_INVALID,
	     "(frameEndInfo->layers[0]->pose.orientation == {0.000000 0.000000 0.000000 2.000000}) is not a valid quat"},
	    {"second layer wrong, first fine", no_config,
	     [](frame &f, frames_session &) {
		     f.cylinder.aspectRatio = 0;
		     // The window layer passes and the cylinder's zero aspect ratio is reported at index
		     // 1, so validation goes on past valid layers.
		     return f.with({L(f.window), L(f.cylinder)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[1]->aspectRatio == 0.000000) aspectRatio out of bounds"},
	    {"quad array index beyond the swapchain", no_config,
	     [](frame &f, frames_session &) {
		     f.quad.subImage.imageArrayIndex = 1;
		     // The swapchain's array size appears in parentheses: it stays 1 here and in the
		     // equirect and projection cases, whatever index is passed.
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]->subImage.imageArrayIndex == 1) Invalid swapchain array index for quad layer (1)."},
	    {"quad rect one pixel too far", no_config,
	     [](frame &f, frames_session &) {
		     // Offset 1 plus extent 256 reaches 257, one column past the 256-wide image.
		     f.quad.subImage.imageRect.offset.x = 1;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_SWAPCHAIN_RECT_INVALID,
	     "(frameEndInfo->layers[0]->subImage.imageRect == {{1, 0}, {256, 128}}) imageRect out of image bounds (256, "
	     "128)"},
	    {"quad rect with a negative offset", no_config,
	     [](frame &f, frames_session &) {
		     // A negative offset is refused even though offset plus extent, -1 + 128, would still
		     // fit.
		     f.quad.subImage.imageRect.offset.y = -1;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_SWAPCHAIN_RECT_INVALID,
	     "(frameEndInfo->layers[0]->subImage.imageRect == {{0, -1}, {256, 128}}) imageRect out of image bounds"},
	    // Offset and extent are signed: summed as unsigned 32-bit values the
	    // negative extent wraps and the rectangle would seem to fit.
	    {"quad rect with a negative extent that wraps back into the image", no_config,
	     [](frame &f, frames_session &) {
		     // As unsigned values, 128 + (2^32 - 128) wraps to 0, which is why the signed
		     // comparison matters.
		     f.quad.subImage.imageRect = {{128, 64}, {-128, -64}};
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_SWAPCHAIN_RECT_INVALID,
	     "(frameEndInfo->layers[0]->subImage.imageRect == {{128, 64}, {-128, -64}}) imageRect out of image bounds"},
	    {"projection view rect with a negative extent", no_config,
	     [](frame &f, frames_session &) {
		     // Only view 1 is broken, and the message names views[1], so each view's rectangle is
		     // checked on its own.
		     f.views[1].subImage.imageRect = {{128, 64}, {-1, 64}};
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_SWAPCHAIN_RECT_INVALID,
	     "(frameEndInfo->layers[0]->views[1]->subImage.imageRect == {{128, 64}, {-1, 64}}) imageRect out of image"},
	    {"projection without its views", no_config,
	     [](frame &f, frames_session &) {
		     // viewCount stays 2 while the array is null; the message quotes both.
		     f.projection.views = nullptr;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->views == NULL) with viewCount 2"},
	    {"projection view of another structure type", no_config,
	     [](frame &f, frames_session &) {
		     // The message prints the view's type as its numeric value.
		     f.views[1].type = XR_TYPE_COMPOSITION_LAYER_QUAD;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->views[1].type == 36)"},
	    {"quad seen by no eye the enum knows", no_config,
	     [](frame &f, frames_session &) {
		     // 3 lies one past XR_EYE_VISIBILITY_RIGHT; the next two cases probe below the range
		     // (-1) and at the largest 32-bit value.
		     f.quad.eyeVisibility = (XrEyeVisibility)3;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->eyeVisibility == 3) is not valid"},
	    {"cylinder with a negative eye visibility", no_config,
	     [](frame &f, frames_session &) {
		     f.cylinder.eyeVisibility = (XrEyeVisibility)-1;
		     return f.with({L(f.cylinder)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->eyeVisibility == -1) is not valid"},
	    {"equirect2 with an unknown eye visibility", no_config,
	     [](frame &f, frames_session &) {
		     f.equirect2.eyeVisibility = (XrEyeVisibility)0x7fffffff;
		     return f.with({L(f.equirect2)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "->eyeVisibility == 2147483647) is not valid"},
	    {"cylinder angle the float nearest 2 pi", no_config,
	     [](frame &f, frames_session &) {
		     // That float lies a little above the real 2π, and %f rounds it to 6.283185 in the
		     // message, so this checks the upper bound at its tightest.
		     f.cylinder.centralAngle = 6.2831855f;
		     return f.with({L(f.cylinder)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "->centralAngle == 6.283185) centralAngle out of bounds"},
	    {"cylinder with a negative radius", no_config,
	     [](frame &f, frames_session &) {
		     f.cylinder.radius = -1;
		     return f.with({L(f.cylinder)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->radius == -1.000000) radius cannot be negative"},
	    {"equirect2 with a negative angle", no_config,
	     [](frame &f, frames_session &) {
		     f.equirect2.centralHorizontalAngle = -0.5f;
		     return f.with({L(f.equirect2)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]->centralHorizontalAngle == -0.500000) centralHorizontalAngle out of bounds"},
	    {"equirect2 array index", no_config,
	     [](frame &f, frames_session &) {
		     // Index 3 on the single-layer swapchain; the check names the layer kind as equirect.
		     f.equirect2.subImage.imageArrayIndex = 3;
		     return f.with({L(f.equirect2)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "Invalid swapchain array index for equirect layer (1)."},
	    {"window space in a hosted session without window",
	     [](frames_fixture_config &c) { c.external_window = false; },
	     [](frame &f, frames_session &) { return f.with({L(f.window)}); }, XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0]) window-space layer requires a native-compositor session, an IPC service session, "
	     "or a window binding extension"},
	    {"window space coordinates above 1", no_config,
	     [](frame &f, frames_session &) {
		     // Only the width leaves [0, 1]; the message prints all four coordinates.
		     f.window.width = 1.5f;
		     return f.with({L(f.window)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]) window-space coords out of [0,1] range: x=0.250000 y=0.500000 w=1.500000 "
	     "h=0.250000"},
	    {"window space without swapchain", no_config,
	     [](frame &f, frames_session &) {
		     f.window.subImage.swapchain = XR_NULL_HANDLE;
		     return f.with({L(f.window)});
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers[0]->subImage.swapchain) swapchain is NULL!"},
	    {"local 2D without its extension", no_config, [](frame &f, frames_session &) { return f.with({L(f.local2d)}); },
	     XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0]) local-2D layer requires XR_HVN_local_3d_zone to be enabled"},
	    {"local 2D in a hosted session without window",
	     [](frames_fixture_config &c) {
		     c.external_window = false;
		     // With the extension enabled and the window removed, the local-2D layer fails on the
		     // session kind instead.
		     c.extensions.push_back("XR_HVN_local_3d_zone");
	     },
	     [](frame &f, frames_session &) { return f.with({L(f.local2d)}); }, XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0]) local-2D layer requires a session created with a window binding extension"},
	    {"local 2D with an empty rect", [](frames_fixture_config &c) { c.extensions.push_back("XR_HVN_local_3d_zone"); },
	     [](frame &f, frames_session &) {
		     // A zero height counts as not positive; by contrast, a zero-height window-space layer
		     // is accepted further down.
		     f.local2d.rect.extent.height = 0;
		     return f.with({L(f.local2d)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(frameEndInfo->layers[0]->rect.extent == {300, 0}) must be positive"},
	    {"projection without space", no_config,
	     [](frame &f, frames_session &) {
		     f.projection.space = XR_NULL_HANDLE;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]->space == XR_NULL_HANDLE) XrSpace must not be XR_NULL_HANDLE"},
	    {"projection view without swapchain", no_config,
	     [](frame &f, frames_session &) {
		     // Unlike a quad's null swapchain, a projection view's is reported as
		     // XR_ERROR_HANDLE_INVALID.
		     f.views[1].subImage.swapchain = XR_NULL_HANDLE;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->views[1]->subImage.swapchain is XR_NULL_HANDLE"},
	    {"projection view rect out of bounds", no_config,
	     [](frame &f, frames_session &) {
		     // 129 exceeds the image height of 128 by one row; the message gives both the
		     // rectangle and the image size.
		     f.views[0].subImage.imageRect.extent.height = 129;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_SWAPCHAIN_RECT_INVALID,
	     "(frameEndInfo->layers[0]->views[0]->subImage.imageRect == {{0, 0}, {256, 129}}) imageRect out of image "
	     "bounds (256, 128)"},
	    {"projection view array index", no_config,
	     [](frame &f, frames_session &) {
		     f.views[1].subImage.imageArrayIndex = 2;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_VALIDATION_FAILURE,
	     "(frameEndInfo->layers[0]->views[1]->subImage.imageArrayIndex == 2) Invalid swapchain array index for "
	     "projection layer (1)."},
	    // Handles inside layers are checked like handle parameters: a made-up
	    // or destroyed value is refused without being read.
	    {"quad with a made-up swapchain", no_config,
	     [](frame &f, frames_session &) {
		     // The expected text stops at "== ", so the printed handle value is not compared.
		     f.quad.subImage.swapchain = (XrSwapchain)(uintptr_t)0xbaaaaaaaaaaaaaadULL;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->subImage.swapchain == "},
	    {"cylinder with a destroyed swapchain", no_config,
	     [](frame &f, frames_session &fx) {
		     // Created and destroyed inside build, after begin_frame, so the value is stale by the
		     // time xrEndFrame sees it.
		     XrSwapchain gone = fx.make_swapchain();
		     EXPECT_EQ(oxr_xrDestroySwapchain(gone), XR_SUCCESS);
		     f.cylinder.subImage.swapchain = gone;
		     return f.with({L(f.cylinder)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->subImage.swapchain == "},
	    {"quad in a made-up space", no_config,
	     [](frame &f, frames_session &) {
		     f.quad.space = (XrSpace)(uintptr_t)0xbaaaaaaaaaaaaaadULL;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->space == "},
	    {"projection in a destroyed space", no_config,
	     [](frame &f, frames_session &fx) {
		     // A VIEW space made for this case only and destroyed at once; fx.local stays alive
		     // for the frame's other layers.
		     XrSpace gone = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
		     EXPECT_EQ(oxr_xrDestroySpace(gone), XR_SUCCESS);
		     f.projection.space = gone;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->space == "},
	    {"projection view with a made-up swapchain", no_config,
	     [](frame &f, frames_session &) {
		     f.views[1].subImage.swapchain = (XrSwapchain)(uintptr_t)0xbaaaaaaaaaaaaaadULL;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->views[1]->subImage.swapchain == "},
	};
	for (const malformed_case &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		c.config(config);
		frames_session fx(config);
		// A fresh session per case keeps one case's refused frame from affecting the next.
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		fx.begin_frame();
		// Cleared after begin_frame, so anything left in the journal afterwards came from
		// xrEndFrame.
		fx.clear_journal();
		frame f(sc, fx.local);
		const XrFrameEndInfo *info = c.build(f, fx);
		// Read after build, because the "frame not begun" case clears the flag and expects it to
		// stay cleared.
		const bool was_started = fx.sess->frame_started;
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), info); });
		EXPECT_EQ(ret, c.expected);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		EXPECT_TRUE(journal_has_no_frame_ops(fx));
		// A refused frame stays as it was.
		EXPECT_EQ(fx.sess->frame_started, was_started);
		// The count begin_frame left must still read 1, since the refused call does not close the
		// frame.
		EXPECT_EQ(fx.sess->active_wait_frames, 1);
	}
}

/*
 *
 * Invalid handles.
 *
 */

// Every handle-taking entry point of the session, space and swapchain
// families, and the instance's, refuses a destroyed handle and a made-up
// value (the kind the conformance suite passes) with XR_ERROR_HANDLE_INVALID,
// never reading through it.
TEST(OxrInvalidHandles, DestroyedAndMadeUpHandlesPerFamily)
{
	frames_session fx;
	oxr_logger log;
	oxr_logger_init(&log, "test");
	// One fixed made-up value, tried against every entry point next to the destroyed handle of the
	// matching kind.
	const uint64_t made_up = 0xbaaaaaaaaaaaaaadULL;

	// Live handles first, so that none of them reuses a destroyed one's memory.
	XrSwapchain sc = fx.make_swapchain();
	XrSpace view = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	// One destroyed handle of each kind.
	XrSwapchain gone_swapchain = fx.make_swapchain();
	// ASSERT, because every swapchain case below depends on this handle having really been
	// destroyed.
	ASSERT_EQ(oxr_xrDestroySwapchain(gone_swapchain), XR_SUCCESS);
	XrSpace gone_space = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	ASSERT_EQ(oxr_xrDestroySpace(gone_space), XR_SUCCESS);
	oxr_session *other = nullptr;
	// A second session, allocated directly without graphics, is destroyed so its value goes stale
	// while the fixture's own session stays live.
	ASSERT_EQ(oxr_session_allocate(&log, &fx.inst->system, OXR_SESSION_GFX_NONE, &other), XR_SUCCESS);
	XrSession gone_session = oxr_session_to_openxr(other);
	ASSERT_EQ(oxr_xrDestroySession(gone_session), XR_SUCCESS);
	// Only the handle part of this instance record is set up; its destroy callback does nothing,
	// so the test frees the memory itself once the handle is gone.
	oxr_instance *other_inst = static_cast<oxr_instance *>(calloc(1, sizeof(oxr_instance)));
	ASSERT_EQ(oxr_handle_init(&log, &other_inst->handle, OXR_XR_DEBUG_INSTANCE,
	                          [](oxr_logger *, oxr_handle_base *) { return XR_SUCCESS; }, nullptr),
	          XR_SUCCESS);
	ASSERT_EQ(oxr_handle_destroy(&log, &other_inst->handle), XR_SUCCESS);
	// Kept as a number: the record is freed, only its address is used.
	const uint64_t gone_instance = (uint64_t)(uintptr_t)other_inst;
	free(other_inst);
	struct family_case
	{
		// Names the case in the trace, with " made-up" or " destroyed" appended.
		const char *label;
		// The stale value of this case's family, stored as a number so one field can hold any
		// handle type.
		uint64_t destroyed;
		std::function<XrResult(uint64_t)> call;
	};
	const family_case cases[] = {
	    {"xrStringToPath", gone_instance,
	     [](uint64_t h) {
		     XrPath p;
		     return oxr_xrStringToPath((XrInstance)(uintptr_t)h, "/a", &p);
	     }},
	    // A success code here would hide the application's fault.
	    {"xrPollEvent", gone_instance,
	     [](uint64_t h) {
		     XrEventDataBuffer ev{XR_TYPE_EVENT_DATA_BUFFER};
		     return oxr_xrPollEvent((XrInstance)(uintptr_t)h, &ev);
	     }},
	    {"xrGetInstanceProperties", gone_instance,
	     [](uint64_t h) {
		     XrInstanceProperties p{XR_TYPE_INSTANCE_PROPERTIES};
		     return oxr_xrGetInstanceProperties((XrInstance)(uintptr_t)h, &p);
	     }},
	    {"xrWaitFrame", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) {
		     XrFrameState st{XR_TYPE_FRAME_STATE};
		     // The info is null, so returning XR_ERROR_HANDLE_INVALID also shows that the session
		     // is checked before the arguments.
		     return oxr_xrWaitFrame((XrSession)(uintptr_t)h, nullptr, &st);
	     }},
	    {"xrBeginFrame", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) { return oxr_xrBeginFrame((XrSession)(uintptr_t)h, nullptr); }},
	    {"xrEndFrame", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) {
		     XrFrameEndInfo e{XR_TYPE_FRAME_END_INFO};
		     return oxr_xrEndFrame((XrSession)(uintptr_t)h, &e);
	     }},
	    {"xrEndSession", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) { return oxr_xrEndSession((XrSession)(uintptr_t)h); }},
	    {"xrDestroySession", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) { return oxr_xrDestroySession((XrSession)(uintptr_t)h); }},
	    {"xrLocateSpaces session", (uint64_t)(uintptr_t)gone_session,
	     [&](uint64_t h) {
		     XrSpacesLocateInfo info{XR_TYPE_SPACES_LOCATE_INFO};
		     info.baseSpace = fx.local;
		     info.time = DISPLAY_TIME;
		     info.spaceCount = 1;
		     info.spaces = &view;
		     XrSpaceLocationData data{};
		     XrSpaceLocations out{XR_TYPE_SPACE_LOCATIONS};
		     out.locationCount = 1;
		     out.locations = &data;
		     return oxr_xrLocateSpaces((XrSession)(uintptr_t)h, &info, &out);
	     }},
	    {"xrCreateSwapchain", (uint64_t)(uintptr_t)gone_session,
	     [](uint64_t h) {
		     XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
		     XrSwapchain out;
		     // The create info is left empty apart from its type, so only the stale session can
		     // explain the expected result.
		     return oxr_xrCreateSwapchain((XrSession)(uintptr_t)h, &info, &out);
	     }},
	    {"xrLocateSpace space", (uint64_t)(uintptr_t)gone_space,
	     [&](uint64_t h) {
		     XrSpaceLocation loc{XR_TYPE_SPACE_LOCATION};
		     // The stale value as the located space; the next case passes it as the base space
		     // instead.
		     return oxr_xrLocateSpace((XrSpace)(uintptr_t)h, fx.local, DISPLAY_TIME, &loc);
	     }},
	    {"xrLocateSpace base space", (uint64_t)(uintptr_t)gone_space,
	     [&](uint64_t h) {
		     XrSpaceLocation loc{XR_TYPE_SPACE_LOCATION};
		     return oxr_xrLocateSpace(fx.local, (XrSpace)(uintptr_t)h, DISPLAY_TIME, &loc);
	     }},
	    {"xrLocateSpaces spaces", (uint64_t)(uintptr_t)gone_space,
	     [&](uint64_t h) {
		     // Here the session and base space are live, and only an entry of the spaces array is
		     // stale.
		     XrSpace bad = (XrSpace)(uintptr_t)h;
		     XrSpacesLocateInfo info{XR_TYPE_SPACES_LOCATE_INFO};
		     info.baseSpace = fx.local;
		     info.time = DISPLAY_TIME;
		     info.spaceCount = 1;
		     info.spaces = &bad;
		     XrSpaceLocationData data{};
		     XrSpaceLocations out{XR_TYPE_SPACE_LOCATIONS};
		     out.locationCount = 1;
		     out.locations = &data;
		     return oxr_xrLocateSpaces(fx.session(), &info, &out);
	     }},
	    {"xrDestroySpace", (uint64_t)(uintptr_t)gone_space,
	     [](uint64_t h) { return oxr_xrDestroySpace((XrSpace)(uintptr_t)h); }},
	    {"xrAcquireSwapchainImage", (uint64_t)(uintptr_t)gone_swapchain,
	     [](uint64_t h) {
		     uint32_t index;
		     return oxr_xrAcquireSwapchainImage((XrSwapchain)(uintptr_t)h, nullptr, &index);
	     }},
	    {"xrWaitSwapchainImage", (uint64_t)(uintptr_t)gone_swapchain,
	     [](uint64_t h) {
		     XrSwapchainImageWaitInfo w{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		     // A zero timeout keeps the call from waiting even if it went further.
		     w.timeout = 0;
		     return oxr_xrWaitSwapchainImage((XrSwapchain)(uintptr_t)h, &w);
	     }},
	    {"xrReleaseSwapchainImage", (uint64_t)(uintptr_t)gone_swapchain,
	     [](uint64_t h) { return oxr_xrReleaseSwapchainImage((XrSwapchain)(uintptr_t)h, nullptr); }},
	    {"xrEnumerateSwapchainImages", (uint64_t)(uintptr_t)gone_swapchain,
	     [](uint64_t h) {
		     uint32_t count;
		     // Capacity 0 with a null array: the count query form, so only the handle is under
		     // test.
		     return oxr_xrEnumerateSwapchainImages((XrSwapchain)(uintptr_t)h, 0, &count, nullptr);
	     }},
	    {"xrDestroySwapchain", (uint64_t)(uintptr_t)gone_swapchain,
	     [](uint64_t h) { return oxr_xrDestroySwapchain((XrSwapchain)(uintptr_t)h); }},
	};
	for (const family_case &c : cases) {
		// Every case runs twice: once with its family's destroyed value, once with the made-up
		// one.
		for (uint64_t value : {c.destroyed, made_up}) {
			SCOPED_TRACE(testing::Message() << c.label << (value == made_up ? " made-up" : " destroyed"));
			XrResult ret = XR_SUCCESS;
			std::string out = capture_log([&] { ret = c.call(value); });
			EXPECT_EQ(ret, XR_ERROR_HANDLE_INVALID) << out;
		}
	}
	// The live handles still work.
	EXPECT_EQ(oxr_xrDestroySwapchain(sc), XR_SUCCESS);
	EXPECT_EQ(oxr_xrDestroySpace(view), XR_SUCCESS);
}

TEST(OxrFrameEnd, UnreleasedSwapchainIsRefused)
{
	frames_session fx;
	// Created but never cycled, so none of its images has been released when the frame ends.
	XrSwapchain sc = fx.make_swapchain();
	fx.begin_frame();
	frame f(sc, fx.local);
	// No image has been released yet, so even a valid quad is refused as a layer error.
	std::string log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.quad)})), XR_ERROR_LAYER_INVALID); });
	EXPECT_NE(log.find("(frameEndInfo->layers[0]->subImage.swapchain) swapchain has not been released!"),
	          std::string::npos);

	// Released once, then acquired again: the marker is gone until the next release.
	fx.cycle(sc);
	uint32_t index = 0;
	// The indices run 1, 2, 0: the cycle had used image 0, so the third acquire wraps round. No
	// release follows any of them, so the swapchain is unreleased again.
	for (uint32_t expected : {1u, 2u, 0u}) {
		ASSERT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
		ASSERT_EQ(index, expected);
	}
	// The same release check applies to window-space layers.
	log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.window)})), XR_ERROR_LAYER_INVALID); });
	EXPECT_NE(log.find("swapchain has not been released!"), std::string::npos);
	log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.projection)})), XR_ERROR_LAYER_INVALID); });
	// For a projection the message names views[0], the first view whose swapchain is checked.
	EXPECT_NE(log.find("(frameEndInfo->layers[0]->views[0].subImage.swapchain) swapchain has not been released"),
	          std::string::npos);
	// None of the three refusals reached the compositor.
	EXPECT_TRUE(journal_has_no_frame_ops(fx));
}

/*
 *
 * View count.
 *
 */

struct view_count_case
{
	const char *label;
	// The configuration the session is begun with; 77 is used to reach the unsupported branch.
	XrViewConfigurationType type;
	uint32_t session_views; // R as begun (0: not recorded)
	uint32_t current_mode;  // index into the head's modes
	uint32_t begun_views;   // B
	bool display_info;      // D
	bool legacy;            // HVN_VIEW_CONFIG_LEGACY
	uint32_t view_count;    // submitted
	XrResult expected;
	const char *message; // in the log; null for none checked
};

TEST(OxrFrameEnd, ViewCountRule)
{
	const XrViewConfigurationType STEREO = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
	const XrViewConfigurationType MULTI = XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN;
	// OK and BAD keep the table below readable; the unknown-configuration case spells out its own
	// result.
	const XrResult OK = XR_SUCCESS;
	const XrResult BAD = XR_ERROR_VALIDATION_FAILURE;
	// Head modes: 0 flat (1 view), 1 stereo (2 views), 2 quad (4 views).
	const view_count_case cases[] = {
	    {"stereo, all views", STEREO, 2, 1, 2, false, false, 2, OK, nullptr},
	    {"stereo, R not recorded falls back to 2", STEREO, 0, 1, 2, false, false, 2, OK, nullptr},
	    {"stereo under-submit in a 1-view mode with display info", STEREO, 2, 0, 2, true, false, 1, OK,
	     "DEPRECATED projection submission: this session began XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, which "
	     "reports 2 view(s) per frame, but submitted a projection layer with viewCount == 1."},
	    {"stereo under-submit when the begun mode had 1 view", STEREO, 2, 1, 1, true, false, 1, OK, "DEPRECATED"},
	    {"stereo under-submit without display info", STEREO, 2, 0, 2, false, false, 1, BAD,
	     "(frameEndInfo->layers[0]->viewCount == 1) XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO reports 2 view(s) per "
	     "frame and xrEndFrame needs all of them: submit xrLocateViews' count and alias inactive views "
	     "(XR_HVN_display_info v21). The active rendering mode has 1 view(s); this instance did NOT enable "
	     "XR_HVN_display_info."},
	    {"stereo under-submit in a 2-view mode", STEREO, 2, 1, 2, true, false, 1, BAD,
	     "The active rendering mode has 2 view(s); this instance enabled XR_HVN_display_info."},
	    {"stereo over-submit", STEREO, 2, 1, 2, true, false, 3, BAD, "(frameEndInfo->layers[0]->viewCount == 3)"},
	    {"multiview, all four", MULTI, 4, 2, 4, true, false, 4, OK, nullptr},
	    {"multiview, two of four", MULTI, 4, 2, 4, true, false, 2, BAD,
	     "XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MULTIVIEW_HVN reports 4 view(s) per frame"},
	    {"mono needs 1", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, 1, 0, 1, false, false, 2, BAD,
	     "(frameEndInfo->layers[0]->viewCount == 2) must be 1 for XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO"},
	    {"mono with 1", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO, 1, 0, 1, false, false, 1, OK, nullptr},
	    {"quad varjo needs 4", XR_VIEW_CONFIGURATION_TYPE_PRIMARY_QUAD_VARJO, 4, 2, 4, false, false, 2, BAD,
	     "(frameEndInfo->layers[0]->viewCount == 2) must be 4 for XR_VIEW_CONFIGURATION_TYPE_PRIMARY_QUAD_VARJO"},
	    {"first person observer needs 1", XR_VIEW_CONFIGURATION_TYPE_SECONDARY_MONO_FIRST_PERSON_OBSERVER_MSFT, 1, 0, 1,
	     false, false, 2, BAD, "must be 1 for XR_VIEW_CONFIGURATION_TYPE_SECONDARY_MONO_FIRST_PERSON_OBSERVER_MSFT"},
	    {"legacy mapping: a mode's count", STEREO, 4, 2, 4, false, true, 4, OK, nullptr},
	    {"legacy mapping: 1 always", STEREO, 4, 2, 4, false, true, 1, OK, nullptr},
	    {"legacy mapping: no mode has 3", STEREO, 4, 2, 4, false, true, 3, BAD,
	     "(frameEndInfo->layers[0]->viewCount == 3) does not match any rendering mode (HVN_VIEW_CONFIG_LEGACY=1)"},
	    {"unknown configuration", (XrViewConfigurationType)77, 2, 1, 2, false, false, 2, XR_ERROR_RUNTIME_FAILURE,
	     "view type 77 not supported"},
	};
	// Read from the table: a stereo session must submit every view it reports, and may drop to one
	// only with XR_HVN_display_info when the active or begun mode has one view, with a warning.
	// Mono and observer configurations need exactly 1, the four-view ones need 4, and the legacy
	// mapping accepts 1 or any mode's count.
	for (const view_count_case &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		// Modes 0, 1 and 2 have 1, 2 and 4 views, so current_mode selects the view count of the
		// active rendering mode.
		config.head.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
		                     test_system::mode_kind::quad_3d};
		config.head.current_mode = c.current_mode;
		config.view_config = c.type;
		config.session_view_count = c.session_views;
		config.begun_mode_views = c.begun_views;
		if (c.display_info) {
			config.extensions.push_back("XR_HVN_display_info");
		}
		frames_session fx(config);
		// Set on the system after the session exists; the legacy cases depend on it while the
		// others leave it off.
		fx.sess->sys->legacy_mapping = c.legacy;
		// One swapchain serves every view; views beyond the second reuse the same sub-image the
		// constructor gave them.
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		frame f(sc, fx.local);
		// Overrides the constructor's 2; the four-entry views array covers every count used, 4
		// included.
		f.projection.viewCount = c.view_count;

		for (int round = 0; round < 2; round++) {
			// Two rounds with frame ids 10 and 11 show whether the message repeats within one
			// session.
			fx.begin_frame(10 + round);
			XrResult ret = XR_SUCCESS;
			std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), f.with({L(f.projection)})); });
			EXPECT_EQ(ret, c.expected);
			if (c.message != nullptr) {
				// The deprecation warning comes once per session.
				const bool once = c.expected == OK;
				// A success message (the deprecation warning) must appear in round 0 only; a
				// refusal message must appear in both rounds.
				EXPECT_EQ(log.find(c.message) != std::string::npos, !once || round == 0) << log;
			}
			if (ret != OK) {
				// A refused frame stays open, so the test closes it by hand and gives back the
				// wait-frame count under its lock before the next begin_frame.
				fx.sess->frame_started = false; // as a new xrBeginFrame would reopen it
				os_mutex_lock(&fx.sess->active_wait_frames_lock);
				fx.sess->active_wait_frames--;
				os_mutex_unlock(&fx.sess->active_wait_frames_lock);
			}
		}
	}
}

/*
 *
 * What reaches the compositor.
 *
 */

kvb_sub_image
sub_image(uint32_t index, int32_t x, int32_t y, int32_t w, int32_t h, float width, float height)
{
	kvb_sub_image s{};
	s.image_index = index;
	s.array_index = 0;
	s.rect = {x, y, w, h};
	// The pixel rectangle divided by the image size; for (16, 8, 128, 64) on 256 x 128 this gives
	// (0.0625, 0.0625, 0.5, 0.5).
	s.norm_rect = {x / width, y / height, w / width, h / height};
	return s;
}

std::vector<uint8_t>
bytes(const void *p, size_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	// Copies n raw bytes, padding included, so that records compare byte for byte.
	return std::vector<uint8_t>(b, b + n);
}

// A pose the compositor received, checked against the expected one within
// rounding; the expected record then takes the received pose (the chains that
// relate spaces leave signed zeros and last bits of their own) so that the
// rest of the record compares byte for byte.
void
adopt_pose(kvb_pose &expected, const kvb_pose &got)
{
	// Orientation x, y, z, w, then position x, y, z, the order the failure message names.
	const float e[7] = {expected.orientation.x, expected.orientation.y, expected.orientation.z,
	                    expected.orientation.w, expected.position.x,    expected.position.y,
	                    expected.position.z};
	const float g[7] = {got.orientation.x, got.orientation.y, got.orientation.z, got.orientation.w,
	                    got.position.x,    got.position.y,    got.position.z};
	for (int i = 0; i < 7; i++) {
		// Each of the seven components may differ from the expected value by up to 1e-5.
		EXPECT_NEAR(g[i], e[i], 1e-5f) << "component " << i << " (x, y, z, w, px, py, pz)";
	}
	// Replaces the whole expected pose, so the byte comparison afterwards only tests the other
	// fields.
	expected = got;
}

template <typename T>
T
record_of(const test_system::journal_entry &e)
{
	T out;
	// Zeroed first, so a short entry leaves the rest of the record at zero instead of
	// indeterminate.
	memset(&out, 0, sizeof(out));
	// A size mismatch is reported with the operation name, and the copy below still takes only
	// min(entry size, sizeof(T)) bytes.
	EXPECT_EQ(e.bytes.size(), sizeof(out)) << e.op;
	memcpy(&out, e.bytes.data(), std::min(e.bytes.size(), sizeof(out)));
	return out;
}

// The session's views in a VIEW space at the display time, as xrLocateViews
// reports them.
std::vector<XrView>
views_in_view_space(frames_session &fx, XrTime time)
{
	XrViewLocateInfo info{XR_TYPE_VIEW_LOCATE_INFO};
	info.viewConfigurationType = fx.sess->view_config_type;
	info.displayTime = time;
	// A new VIEW reference space for each call; the views come out relative to it.
	info.space = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	XrViewState state{XR_TYPE_VIEW_STATE};
	// Room for KVB_MAX_VIEWS; the vector is cut down to the count the locate reports.
	std::vector<XrView> views(KVB_MAX_VIEWS, XrView{XR_TYPE_VIEW});
	uint32_t count = 0;
	oxr_logger log;
	oxr_logger_init(&log, "test");
	EXPECT_EQ(oxr_session_locate_views(&log, fx.sess, &info, &state, KVB_MAX_VIEWS, &count, views.data()),
	          XR_SUCCESS);
	// Both orientation and position must be valid, otherwise the expected record would rest on
	// unusable poses.
	EXPECT_EQ(state.viewStateFlags & (XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT),
	          (XrViewStateFlags)(XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT));
	views.resize(count);
	return views;
}

// The frame record of frame_id, its views those located in a VIEW space
// carried by the head's pose into the head device's space, checked against
// what layer_begin received.
kvb_layer_frame_data
expected_frame_record(frames_session &fx, const test_system::journal_entry &begin, int64_t frame_id, XrTime time)
{
	kvb_space_relation head{};
	// The head pose at the display time, converted to the monotonic clock the compositor records
	// use.
	EXPECT_EQ(kvb_device_get_tracked_pose(fx.head, KVB_INPUT_GENERIC_HEAD_POSE,
	                                      time_state_ts_to_monotonic_ns(fx.inst->timekeeping, time), &head),
	          KVB_SUCCESS);
	// What layer_begin actually received, used only to adopt each view's pose within rounding.
	kvb_layer_frame_data got = record_of<kvb_layer_frame_data>(begin);
	kvb_layer_frame_data fd;
	// Zeroed so that padding and the head-pose fields match byte for byte; callers set head_pose
	// themselves when the frame has posed non-projection layers.
	memset(&fd, 0, sizeof(fd));
	fd.frame_id = frame_id;
	fd.display_time_ns = time_state_ts_to_monotonic_ns(fx.inst->timekeeping, time);
	fd.env_blend_mode = KVB_BLEND_MODE_OPAQUE;
	std::vector<XrView> views = views_in_view_space(fx, time);
	EXPECT_EQ(views.size(), 2u);
	for (size_t i = 0; i < views.size() && i < KVB_MAX_VIEWS; i++) {
		const XrPosef &p = views[i].pose;
		const kvb_pose in_view = {{p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w},
		                          {p.position.x, p.position.y, p.position.z}};
		// Composing the head pose with each view's VIEW-space pose carries it into the head
		// device's space, where the compositor works.
		math_pose_transform(&head.pose, &in_view, &fd.views[i].pose);
		fd.views[i].fov = {views[i].fov.angleLeft, views[i].fov.angleRight, views[i].fov.angleUp,
		                   views[i].fov.angleDown};
		adopt_pose(fd.views[i].pose, got.views[i].pose);
	}
	// Two views are expected for the default stereo session, as checked above.
	fd.view_count = (uint32_t)views.size();
	fd.views_valid = 1;
	return fd;
}

TEST(OxrFrameEnd, HappyFrameJournalIsByteExact)
{
	frames_fixture_config config;
	// Needed for the local-2D layer submitted below.
	config.extensions.push_back("XR_HVN_local_3d_zone");
	frames_session fx(config);
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	// The second cycle returns the index it released, 1, which is the image index expected in
	// every sub-image below.
	const uint32_t released = fx.cycle(sc);
	ASSERT_EQ(released, 1u);
	// Frame id 42 must come back in the frame record.
	fx.begin_frame(42);
	fx.clear_journal();

	frame f(sc, fx.local);
	ASSERT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.window), L(f.local2d)})), XR_SUCCESS);

	const int64_t display_ns = time_state_ts_to_monotonic_ns(fx.inst->timekeeping, DISPLAY_TIME);
	// The whole journal, so the count of 4 also shows that nothing but these layer operations was
	// recorded.
	auto j = fx.journal();
	ASSERT_EQ(j.size(), 4u);
	// Without a posed layer the head pose is not asked for.
	kvb_layer_frame_data fd = expected_frame_record(fx, j[0], 42, DISPLAY_TIME);

	kvb_layer_data ws;
	memset(&ws, 0, sizeof(ws));
	ws.type = KVB_LAYER_WINDOW_SPACE;
	// Window-space and local-2D layers are not posed, yet they still carry the head-pose input
	// name.
	ws.name = KVB_INPUT_GENERIC_HEAD_POSE;
	ws.timestamp = display_ns;
	ws.flags = KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT; // bit 4 of layerFlags is not passed
	// The whole image, index 1, so its normalized rectangle is (0, 0, 1, 1).
	ws.window_space.sub = sub_image(1, 0, 0, 256, 128, 256, 128);
	ws.window_space.x = 0.25f;
	ws.window_space.y = 0.5f;
	ws.window_space.width = 0.5f;
	ws.window_space.height = 0.25f;
	ws.window_space.disparity = 0.01f;

	kvb_layer_data l2d;
	memset(&l2d, 0, sizeof(l2d));
	l2d.type = KVB_LAYER_LOCAL_2D;
	l2d.name = KVB_INPUT_GENERIC_HEAD_POSE;
	l2d.timestamp = display_ns;
	l2d.local_2d.sub = sub_image(1, 16, 8, 128, 64, 256, 128);
	// Passed through unchanged from the layer's rect.
	l2d.local_2d.rect = {100, 200, 300, 150};

	EXPECT_EQ(j[0].op, "layer_begin");
	EXPECT_EQ(j[0].bytes, bytes(&fd, sizeof(fd)));
	EXPECT_EQ(j[1].op, "layer_window_space");
	EXPECT_EQ(j[1].bytes, bytes(&ws, sizeof(ws)));
	// The layer is tied to the head device.
	EXPECT_EQ(j[1].xdev, fx.head);
	ASSERT_EQ(j[1].swapchains.size(), 1u);
	// The kvb swapchain behind the OpenXR handle, looked up through the handle's address.
	EXPECT_EQ(j[1].swapchains[0], static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)sc))->swapchain);
	EXPECT_EQ(j[2].op, "layer_local_2d");
	EXPECT_EQ(j[2].bytes, bytes(&l2d, sizeof(l2d)));
	EXPECT_EQ(j[3].op, "layer_commit");
	EXPECT_EQ(j[3].args[0], 0);

	// A committed frame closes: started cleared, frames_begun reset to -1, no waiting frame left.
	EXPECT_FALSE(fx.sess->frame_started);
	EXPECT_EQ(fx.sess->frames_begun, -1);
	EXPECT_EQ(fx.sess->active_wait_frames, 0);
	// Submitting the same info again fails, because no frame is open any more.
	std::string log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), &f.info), XR_ERROR_CALL_ORDER_INVALID); });
	EXPECT_NE(log.find("Frame not begun with xrBeginFrame"), std::string::npos);
}

// The compositor works in the head device's space, here the root of the
// space overseer, where the head stands at (0.25, 2, 0.5), turned half round
// about +y. LOCAL lies 1.5 above the root: a LOCAL pose reaches the
// compositor 1.5 higher; a VIEW pose reaches it carried by the head.
kvb_space_relation
turned_head()
{
	kvb_space_relation rel{};
	// Orientation (0, 1, 0, 0) is a half turn about +y, so the head faces +z and its left lies
	// toward +x.
	rel.pose = {{0, 1, 0, 0}, {0.25f, 2.0f, 0.5f}};
	// All four valid and tracked bits, so the pose counts as fully located.
	rel.relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT |
	                     KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT | KVB_SPACE_RELATION_POSITION_TRACKED_BIT;
	return rel;
}

// The projection views of frame f at (0.375, 0.5, 0.5) and (0.125, 0.5, 0.5)
// in LOCAL, turned like the head: 0.125 to the head's left and right, at the
// head's height.
void
place_eyes(frame &f)
{
	// 0.375 = 0.25 + 0.125 on the head's left (+x after the turn) and 0.125 on its right; LOCAL y
	// 0.5 plus the 1.5 offset gives the head's height of 2.
	f.views[0].pose = {{0, 1, 0, 0}, {0.375f, 0.5f, 0.5f}};
	f.views[1].pose = {{0, 1, 0, 0}, {0.125f, 0.5f, 0.5f}};
}

kvb_layer_projection_view_data
expected_view(uint32_t image, const kvb_pose &pose, const kvb_fov &fov)
{
	kvb_layer_projection_view_data v{};
	// Both eyes use image 1 across the whole 256 x 128 image, as the cycled swapchain provides.
	v.sub = sub_image(image, 0, 0, 256, 128, 256, 128);
	v.fov = fov;
	v.pose = pose;
	return v;
}

const kvb_quat HALF_TURN = {0, 1, 0, 0};
// The eye poses from place_eyes, raised by 1.5 into the root space: y 0.5 becomes 2.0.
const kvb_pose LEFT_EYE = {HALF_TURN, {0.375f, 2.0f, 0.5f}};
const kvb_pose RIGHT_EYE = {HALF_TURN, {0.125f, 2.0f, 0.5f}};

TEST(OxrFrameEnd, PosedLayersReachTheCompositorInTheHeadDeviceSpace)
{
	frames_session fx;
	// Placed on the fake head before any frame, so both located views and layer poses carry this
	// pose.
	test_system::head_device_set_pose(fx.head, turned_head());
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	// The second cycle must release image 1, the index expected in every layer below.
	ASSERT_EQ(fx.cycle(sc), 1u);
	fx.begin_frame(43);
	fx.clear_journal();

	frame f(sc, fx.local);
	place_eyes(f);
	// Both bits must reach the compositor as their KVB counterparts.
	f.projection.layerFlags = XR_COMPOSITION_LAYER_CORRECT_CHROMATIC_ABERRATION_BIT |
	                          XR_COMPOSITION_LAYER_UNPREMULTIPLIED_ALPHA_BIT;
	// LOCAL (0.25, 0.5, 2.5) becomes (0.25, 2.0, 2.5) in the root; the head stands at z 0.5 facing
	// +z, so the quad is 2 m ahead.
	f.quad.pose = {{0, 0, 0, 1}, {0.25f, 0.5f, 2.5f}}; // 2 m in front of the turned head
	// Becomes (0.5, 2.5, 1.5) once the 1.5 offset is added.
	f.cylinder.pose = {{0, 0, 0, 1}, {0.5f, 1.0f, 1.5f}};
	f.cylinder.eyeVisibility = XR_EYE_VISIBILITY_LEFT;
	f.cylinder.layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
	// A quad in VIEW space stays where it is relative to the head.
	XrCompositionLayerQuad head_locked = f.quad;
	head_locked.space = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	// Turning (0, -0.25, -1) a half turn about y gives (0, -0.25, 1); adding the head's (0.25, 2,
	// 0.5) gives the (0.25, 1.75, 1.5) expected below.
	head_locked.pose = {{0, 0, 0, 1}, {0, -0.25f, -1}};
	// Right eye only, so the VIEW quad can be told apart from the LOCAL one in the records.
	head_locked.eyeVisibility = XR_EYE_VISIBILITY_RIGHT;
	ASSERT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.projection), L(f.quad), L(f.cylinder), L(head_locked)})),
	          XR_SUCCESS);

	auto j = fx.journal();
	// Begin, four layers and commit.
	ASSERT_EQ(j.size(), 6u);
	const int64_t display_ns = time_state_ts_to_monotonic_ns(fx.inst->timekeeping, DISPLAY_TIME);
	const kvb_swapchain *xsc = static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)sc))->swapchain;

	// Frame record: the located views, and the head pose since posed layers
	// other than projections are in the frame.
	EXPECT_EQ(j[0].op, "layer_begin");
	kvb_layer_frame_data fd = expected_frame_record(fx, j[0], 43, DISPLAY_TIME);
	// Set here because expected_frame_record leaves the head pose zeroed.
	fd.head_pose = turned_head().pose;
	fd.head_pose_valid = 1;
	EXPECT_EQ(j[0].bytes, bytes(&fd, sizeof(fd)));

	// Projection: each view in the head device's space.
	EXPECT_EQ(j[1].op, "layer_projection");
	kvb_layer_data got = record_of<kvb_layer_data>(j[1]);
	kvb_layer_data proj;
	memset(&proj, 0, sizeof(proj));
	proj.type = KVB_LAYER_PROJECTION;
	proj.name = KVB_INPUT_GENERIC_HEAD_POSE;
	proj.timestamp = display_ns;
	proj.flags = KVB_LAYER_COMPOSITION_CORRECT_CHROMATIC_ABERRATION_BIT | KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT;
	const kvb_fov fov = {-0.5f, 0.5f, 0.4f, -0.4f};
	proj.proj.v[0] = expected_view(1, LEFT_EYE, fov);
	proj.proj.v[1] = expected_view(1, RIGHT_EYE, fov);
	proj.view_count = 2;
	for (int v = 0; v < 2; v++) {
		adopt_pose(proj.proj.v[v].pose, got.proj.v[v].pose);
	}
	EXPECT_EQ(j[1].bytes, bytes(&proj, sizeof(proj)));
	EXPECT_EQ(j[1].xdev, fx.head);
	// One swapchain entry per view, both the same kvb swapchain.
	EXPECT_EQ(j[1].swapchains, (std::vector<kvb_swapchain *>{const_cast<kvb_swapchain *>(xsc),
	                                                         const_cast<kvb_swapchain *>(xsc)}));

	// Quad in LOCAL.
	EXPECT_EQ(j[2].op, "layer_quad");
	got = record_of<kvb_layer_data>(j[2]);
	kvb_layer_data quad;
	memset(&quad, 0, sizeof(quad));
	quad.type = KVB_LAYER_QUAD;
	quad.name = KVB_INPUT_GENERIC_HEAD_POSE;
	quad.timestamp = display_ns;
	quad.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
	quad.quad.sub = sub_image(1, 0, 0, 256, 128, 256, 128);
	// The LOCAL pose raised by 1.5 into the root space.
	quad.quad.pose = {{0, 0, 0, 1}, {0.25f, 2.0f, 2.5f}};
	quad.quad.size.x = 1;
	quad.quad.size.y = 0.5f;
	adopt_pose(quad.quad.pose, got.quad.pose);
	EXPECT_EQ(j[2].bytes, bytes(&quad, sizeof(quad)));
	EXPECT_EQ(j[2].xdev, fx.head);

	// Cylinder in LOCAL.
	EXPECT_EQ(j[3].op, "layer_cylinder");
	got = record_of<kvb_layer_data>(j[3]);
	kvb_layer_data cyl;
	memset(&cyl, 0, sizeof(cyl));
	cyl.type = KVB_LAYER_CYLINDER;
	cyl.name = KVB_INPUT_GENERIC_HEAD_POSE;
	cyl.timestamp = display_ns;
	cyl.flags = KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
	cyl.cylinder.visibility = KVB_LAYER_EYE_VISIBILITY_LEFT_BIT;
	cyl.cylinder.sub = sub_image(1, 0, 0, 256, 128, 256, 128);
	cyl.cylinder.pose = {{0, 0, 0, 1}, {0.5f, 2.5f, 1.5f}};
	cyl.cylinder.radius = 2;
	cyl.cylinder.central_angle = 1;
	cyl.cylinder.aspect_ratio = 2;
	adopt_pose(cyl.cylinder.pose, got.cylinder.pose);
	EXPECT_EQ(j[3].bytes, bytes(&cyl, sizeof(cyl)));

	// Quad in VIEW: marked as such, carried by the head (a quarter below its
	// eyes, 1 m in front of its turned face).
	EXPECT_EQ(j[4].op, "layer_quad");
	got = record_of<kvb_layer_data>(j[4]);
	kvb_layer_data locked = quad;
	// Replaces the flags copied from the LOCAL quad (none); the VIEW-space bit is all that marks
	// the layer head-locked.
	locked.flags = KVB_LAYER_COMPOSITION_VIEW_SPACE_BIT;
	locked.quad.visibility = KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT;
	locked.quad.pose = {HALF_TURN, {0.25f, 1.75f, 1.5f}};
	adopt_pose(locked.quad.pose, got.quad.pose);
	EXPECT_EQ(j[4].bytes, bytes(&locked, sizeof(locked)));

	EXPECT_EQ(j[5].op, "layer_commit");
	EXPECT_FALSE(fx.sess->frame_started);
	EXPECT_EQ(fx.sess->active_wait_frames, 0);
}

TEST(OxrFrameEnd, ZoneFrameReachesTheCompositorAsZone3D)
{
	frames_fixture_config config;
	config.extensions.push_back("XR_HVN_display_zones");
	frames_session fx(config);
	test_system::head_device_set_pose(fx.head, turned_head());
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	ASSERT_EQ(fx.cycle(sc), 1u);
	fx.begin_frame(44);
	fx.clear_journal();

	frame f(sc, fx.local);
	place_eyes(f);
	// Feather 50, chained after the zone record.
	XrDisplayZoneFeatherHVN feather{XR_TYPE_DISPLAY_ZONE_FEATHER_HVN, nullptr, 50};
	XrDisplayZoneHVN zone{XR_TYPE_DISPLAY_ZONE_HVN, &feather, 7, {{10, 20}, {300, 200}}};
	// The zone chained on the projection makes the compositor receive a zone-3D layer instead of a
	// projection layer.
	f.projection.next = &zone;
	ASSERT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.projection)})), XR_SUCCESS);

	auto j = fx.journal();
	// Begin, the zone layer and commit; the frame record gets no head pose, since only a
	// projection-like layer is present.
	ASSERT_EQ(j.size(), 3u);
	EXPECT_EQ(j[0].op, "layer_begin");
	kvb_layer_frame_data fd = expected_frame_record(fx, j[0], 44, DISPLAY_TIME);
	EXPECT_EQ(j[0].bytes, bytes(&fd, sizeof(fd)));

	EXPECT_EQ(j[1].op, "layer_zone_3d");
	kvb_layer_data got = record_of<kvb_layer_data>(j[1]);
	kvb_layer_data z3;
	memset(&z3, 0, sizeof(z3));
	z3.type = KVB_LAYER_ZONE_3D;
	z3.name = KVB_INPUT_GENERIC_HEAD_POSE;
	z3.timestamp = time_state_ts_to_monotonic_ns(fx.inst->timekeeping, DISPLAY_TIME);
	const kvb_fov fov = {-0.5f, 0.5f, 0.4f, -0.4f};
	z3.zone_3d.v[0] = expected_view(1, LEFT_EYE, fov);
	z3.zone_3d.v[1] = expected_view(1, RIGHT_EYE, fov);
	z3.view_count = 2;
	// The zone rectangle, id and feather come straight from the chained records.
	z3.zone_3d.zone_rect = {10, 20, 300, 200};
	z3.zone_3d.zone_id = 7;
	z3.zone_3d.feather = 50;
	for (int v = 0; v < 2; v++) {
		adopt_pose(z3.zone_3d.v[v].pose, got.zone_3d.v[v].pose);
	}
	EXPECT_EQ(j[1].bytes, bytes(&z3, sizeof(z3)));
	// One swapchain entry per view, as for a projection.
	EXPECT_EQ(j[1].swapchains.size(), 2u);
	EXPECT_EQ(j[2].op, "layer_commit");
}

// A compositor that lacks an optional layer kind: the layer is dropped, the
// frame goes on and succeeds; the warning comes once per process, the error
// on every frame.
TEST(OxrFrameEnd, CompositorWithoutOptionalLayerDropsIt)
{
	const struct
	{
		const char *label;
		std::function<void(test_system::compositor_config &)> strip;
		// True tests the cylinder, false equirect2.
		bool cylinder; // else equirect2
		const char *warning;
		const char *error;
	} cases[] = {
	    {"no cylinder slot", [](test_system::compositor_config &c) { c.layer_cylinder = false; }, true,
	     "xrEndFrame: the active compositor has no cylinder layer implementation — failing the layer, not the "
	     "process (#1544)",
	     "Call to kvb_comp_layer_cylinder failed"},
	    {"no equirect2 slot", [](test_system::compositor_config &c) { c.layer_equirect2 = false; }, false,
	     "xrEndFrame: the active compositor has no equirect2 layer implementation — failing the layer, not the "
	     "process (#1544)",
	     "Call to kvb_comp_layer_equirect2 failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		// Removes one layer slot from the fake compositor before the session is created.
		c.strip(config.compositor);
		frames_session fx(config);
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		frame f(sc, fx.local);
		// The layer kind the stripped compositor lacks.
		const XrCompositionLayerBaseHeader *optional = c.cylinder ? L(f.cylinder) : L(f.equirect2);
		const std::vector<std::vector<const XrCompositionLayerBaseHeader *>> frames = {
		    {L(f.quad), optional}, // beside another layer
		    {optional},            // alone
		};
		for (size_t n = 0; n < frames.size(); n++) {
			// A new frame id each round; clearing the journal keeps the rounds' operations apart.
			fx.begin_frame(50 + (int64_t)n);
			fx.clear_journal();
			// Preset to a failure, so a call that never assigns cannot pass the check.
			XrResult ret = XR_ERROR_RUNTIME_FAILURE;
			std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), f.with(frames[n])); });
			EXPECT_EQ(ret, XR_SUCCESS);
			// The warning belongs to the first frame only, while the call-failed error appears on
			// both.
			EXPECT_EQ(log.find(c.warning) != std::string::npos, n == 0) << log;
			EXPECT_NE(log.find(c.error), std::string::npos) << log;
			std::vector<std::string> ops;
			for (auto &e : fx.layer_journal()) {
				ops.push_back(e.op);
			}
			const std::vector<std::string> expected =
			    n == 0 ? std::vector<std::string>{"layer_begin", "layer_quad", "layer_commit"}
			           : std::vector<std::string>{"layer_begin", "layer_commit"};
			// The dropped layer leaves no entry; in the second frame the commit goes ahead with no
			// layer at all.
			EXPECT_EQ(ops, expected);
			EXPECT_FALSE(fx.sess->frame_started);
			EXPECT_EQ(fx.sess->active_wait_frames, 0);
			// Dropping a layer does not mark the session lost.
			EXPECT_FALSE(fx.sess->lost);
		}
	}
}

// The head device has no place among the spaces: a layer in LOCAL cannot be
// related to the compositor and is left out without failing the frame; a
// layer in VIEW is composed head-relative, with one warning per process.
TEST(OxrFrameEnd, UnlocatableHeadLeavesOutLocalLayers)
{
	frames_fixture_config config;
	// The head device is left out of the space tree, so LOCAL cannot be related to it.
	config.head_in_space_tree = false;
	frames_session fx(config);
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	frame f(sc, fx.local);
	XrCompositionLayerQuad head_locked = f.quad;
	head_locked.space = fx.reference_space(XR_REFERENCE_SPACE_TYPE_VIEW);
	// A pose in VIEW space, expected to reach the compositor unchanged because it is composed
	// relative to the head.
	head_locked.pose = {{0, 0, 0, 1}, {0, -0.25f, -1}};
	const char *warning = "#1594: head device unlocatable in VIEW — composing VIEW-space layers head-relative (they "
	                      "will not register with projection content)";

	const struct
	{
		const char *label;
		std::vector<const XrCompositionLayerBaseHeader *> layers;
		std::vector<std::string> ops;
		bool warns;
	} cases[] = {
	    {"LOCAL projection and quad out, VIEW quad and window layer in",
	     {L(f.projection), L(f.quad), L(head_locked), L(f.window)},
	     {"layer_begin", "layer_quad", "layer_window_space", "layer_commit"},
	     true},
	    {"a LOCAL quad alone: the frame is committed without it", {L(f.quad)}, {"layer_begin", "layer_commit"}, false},
	    {"the VIEW quad again: no second warning", {L(head_locked)}, {"layer_begin", "layer_quad", "layer_commit"}, false},
	};
	// Each case gets its own frame id, starting at 60, within one session.
	int64_t id = 60;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fx.begin_frame(id++);
		fx.clear_journal();
		XrResult ret = XR_ERROR_RUNTIME_FAILURE;
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), f.with(c.layers)); });
		EXPECT_EQ(ret, XR_SUCCESS);
		// The warning shows up in the first case only, although the third case submits a VIEW quad
		// again.
		EXPECT_EQ(log.find(warning) != std::string::npos, c.warns) << log;
		std::vector<std::string> ops;
		for (auto &e : fx.layer_journal()) {
			ops.push_back(e.op);
			// Every quad that gets through is the VIEW one: its pose passes through unchanged and
			// its flags carry only the VIEW-space bit.
			if (e.op == "layer_quad") {
				kvb_layer_data got = record_of<kvb_layer_data>(e);
				kvb_pose expected = {{0, 0, 0, 1}, {0, -0.25f, -1}};
				adopt_pose(expected, got.quad.pose);
				EXPECT_EQ(got.flags, (uint32_t)KVB_LAYER_COMPOSITION_VIEW_SPACE_BIT);
			}
		}
		// LOCAL projections and quads drop out of the operation list, while the unposed window
		// layer stays.
		EXPECT_EQ(ops, c.ops);
		EXPECT_FALSE(fx.sess->frame_started);
	}
}

// Frame end locates the views for its frame record without moving the
// located-view centre that the application's last xrLocateViews left (VIEW
// spaces follow it).
TEST(OxrFrameEnd, FrameEndLeavesTheLocatedViewCentre)
{
	frames_fixture_config config;
	config.external_window = false; // views located this way move the centre
	frames_session fx(config);
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	// Set straight on the session so that any change made by the frame end shows.
	const XrPosef recorded = {{0, 0, 0, 1}, {0.5f, 0.25f, 0}};
	fx.sess->located_view_centre.pose = recorded;

	fx.begin_frame();
	fx.clear_journal();
	frame f(sc, fx.local);
	ASSERT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.projection)})), XR_SUCCESS);
	// The frame record still has both views located, even though the centre is left alone.
	kvb_layer_frame_data fd = record_of<kvb_layer_frame_data>(fx.journal()[0]);
	EXPECT_EQ(fd.views_valid, 1);
	EXPECT_EQ(fd.view_count, 2u);
	// Compared bytewise, so even a signed zero or a last-bit change would count as a move.
	EXPECT_EQ(memcmp(&fx.sess->located_view_centre.pose, &recorded, sizeof(recorded)), 0);

	// The same locate done for the application does move it.
	views_in_view_space(fx, DISPLAY_TIME);
	// The locate done for the application moves the centre away from the recorded pose.
	EXPECT_NE(memcmp(&fx.sess->located_view_centre.pose, &recorded, sizeof(recorded)), 0);
}

TEST(OxrFrameEnd, WindowCoordinatesAtTheEdgesPass)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	fx.begin_frame();
	frame f(sc, fx.local);
	// Every coordinate on a bound of [0, 1]: the bounds are inclusive, and a zero height is
	// accepted here.
	f.window.x = 0;
	f.window.y = 1;
	f.window.width = 1;
	f.window.height = 0;
	EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.window)})), XR_SUCCESS);
}

TEST(OxrFrameEnd, EmptyFrameIsDiscarded)
{
	frames_session fx;
	fx.begin_frame(9);
	fx.clear_journal();
	// No layers are submitted, so the null swapchain is never looked at.
	frame f(XR_NULL_HANDLE, fx.local);
	std::string log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({})), XR_SUCCESS); });
	// The log names frame 9, the id begin_frame gave the frame.
	EXPECT_NE(log.find("[frame_end] layerCount==0, discarding frame 9"), std::string::npos) << log;
	auto j = fx.layer_journal();
	ASSERT_EQ(j.size(), 1u);
	EXPECT_EQ(j[0].op, "discard_frame");
	// The discard carries that same frame id.
	EXPECT_EQ(j[0].args[0], 9);
	EXPECT_FALSE(fx.sess->frame_started);
	EXPECT_EQ(fx.sess->frames_begun, -1);
	EXPECT_EQ(fx.sess->active_wait_frames, 0);
}

TEST(OxrFrameEnd, FailedDiscardKeepsTheFrameAndItsCount)
{
	const struct
	{
		kvb_result kret;
		XrResult expected;
		bool lost;
	} cases[] = {{KVB_ERROR_VULKAN, XR_ERROR_RUNTIME_FAILURE, false}, {KVB_ERROR_IPC_FAILURE, XR_ERROR_INSTANCE_LOST, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.kret);
		frames_session fx;
		// Scripts the fake compositor's discard to fail with the case's result.
		test_system::compositor_set_result(fx.sess->xc, "discard_frame", c.kret);
		fx.begin_frame(9);
		frame f(XR_NULL_HANDLE, fx.local);
		std::string log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({})), c.expected); });
		EXPECT_NE(log.find("Call to kvb_comp_discard_frame failed"), std::string::npos) << log;
		// A failed discard leaves the frame open with its id and wait count, so the frame can
		// still be ended.
		EXPECT_TRUE(fx.sess->frame_started);
		EXPECT_EQ(fx.sess->frames_begun, 9);
		EXPECT_EQ(fx.sess->active_wait_frames, 1) << "the open frame still counts";
		EXPECT_EQ(fx.sess->lost, c.lost);
	}
}

TEST(OxrFrameEnd, HeadlessSessionEndsWithoutCompositor)
{
	frames_fixture_config config;
	// No compositor is attached to the session.
	config.headless = true;
	frames_session fx(config);
	fx.begin_frame();
	frame f(XR_NULL_HANDLE, fx.local);
	// The session has no compositor, and the frame still ends with success.
	std::string log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({})), XR_SUCCESS); });
	EXPECT_NE(log.find("[frame_end] xc is NULL, headless early-out"), std::string::npos) << log;
	// The frame is closed even without a compositor.
	EXPECT_FALSE(fx.sess->frame_started);
	EXPECT_EQ(fx.sess->active_wait_frames, 0);
}

// A session without graphics shows nothing, but its frames are checked as
// any other session's are: an application's faults show without a display.
TEST(OxrFrameEnd, HeadlessFramesAreCheckedLikeOthers)
{
	const struct
	{
		const char *label;
		std::function<const XrFrameEndInfo *(frame &f)> build;
		XrResult expected;
		const char *message;
	} cases[] = {
	    {"blend mode the system does not list",
	     [](frame &f) {
		     f.info.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_ADDITIVE;
		     return f.with({});
	     },
	     XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED, "is not supported"},
	    {"unknown blend mode",
	     [](frame &f) {
		     // 0 is not among the blend-mode enumerants, so it counts as unknown rather than
		     // unsupported.
		     f.info.environmentBlendMode = (XrEnvironmentBlendMode)0;
		     return f.with({});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "unknown environment blend mode"},
	    {"null layer pointer", [](frame &f) { return f.with({nullptr}); }, XR_ERROR_LAYER_INVALID,
	     "(frameEndInfo->layers[0] == NULL) layer cannot be null"},
	    {"layers null",
	     [](frame &f) {
		     f.info.layerCount = 1;
		     f.info.layers = nullptr;
		     return &f.info;
	     },
	     XR_ERROR_LAYER_INVALID, "(frameEndInfo->layers == NULL)"},
	    {"a layer on a made-up swapchain",
	     [](frame &f) {
		     // A made-up handle is refused in a headless session too.
		     f.window.subImage.swapchain = (XrSwapchain)(uintptr_t)0xbaaaaaaaaaaaaaadULL;
		     return f.with({L(f.window)});
	     },
	     XR_ERROR_HANDLE_INVALID, "(frameEndInfo->layers[0]->subImage.swapchain == "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		config.headless = true;
		frames_session fx(config);
		fx.begin_frame();
		// The null swapchain is never used, because every case fails before reaching its layers,
		// or has none.
		frame f(XR_NULL_HANDLE, fx.local);
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), c.build(f)); });
		EXPECT_EQ(ret, c.expected);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		// Refused frames stay open with their wait count, just as in a session with graphics.
		EXPECT_TRUE(fx.sess->frame_started) << "a refused frame stays open";
		EXPECT_EQ(fx.sess->active_wait_frames, 1);
	}
}

// Layers may name only their own session's swapchains and spaces: a live
// handle of another session is refused like a stale one.
TEST(OxrFrameEnd, LayersNamingAnotherSessionsObjectsAreRefused)
{
	// A second, independent session whose swapchain and LOCAL space are live but foreign to each
	// case's own session.
	frames_session other;
	XrSwapchain foreign_sc = other.make_swapchain();
	other.cycle(foreign_sc);
	XrSpace foreign_space = other.local;

	const struct
	{
		const char *label;
		std::function<const XrFrameEndInfo *(frame &f)> build;
		XrResult expected;
		const char *message;
	} cases[] = {
	    {"projection view on another session's swapchain",
	     [&](frame &f) {
		     f.views[1].subImage.swapchain = foreign_sc;
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "belongs to another session"},
	    {"quad on another session's swapchain",
	     [&](frame &f) {
		     f.quad.subImage.swapchain = foreign_sc;
		     return f.with({L(f.quad)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "belongs to another session"},
	    {"window-space layer on another session's swapchain",
	     [&](frame &f) {
		     f.window.subImage.swapchain = foreign_sc;
		     return f.with({L(f.window)});
	     },
	     XR_ERROR_VALIDATION_FAILURE, "belongs to another session"},
	    {"projection in another session's space",
	     [&](frame &f) {
		     f.projection.space = foreign_space;
		     // A foreign swapchain gives a validation failure, whereas a foreign space gives
		     // XR_ERROR_HANDLE_INVALID.
		     return f.with({L(f.projection)});
	     },
	     XR_ERROR_HANDLE_INVALID, "belongs to another session"},
	    {"cylinder in another session's space",
	     [&](frame &f) {
		     f.cylinder.space = foreign_space;
		     return f.with({L(f.cylinder)});
	     },
	     XR_ERROR_HANDLE_INVALID, "belongs to another session"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		frames_session fx;
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		fx.begin_frame();
		fx.clear_journal();
		frame f(sc, fx.local);
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), c.build(f)); });
		EXPECT_EQ(ret, c.expected);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		// The refusal happens before anything reaches the compositor.
		EXPECT_TRUE(journal_has_no_frame_ops(fx));
	}
	// The same layers on the session's own objects pass.
	frame own(foreign_sc, other.local);
	other.begin_frame();
	// The same kinds of layer, on the objects of the session that owns them, succeed.
	EXPECT_EQ(oxr_xrEndFrame(other.session(), own.with({L(own.projection), L(own.quad)})), XR_SUCCESS);
}

TEST(OxrFrameEnd, LossPendingIsTheSuccessResult)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();
	fx.cycle(sc);
	// Set straight on the session before the frame begins.
	fx.sess->state = XR_SESSION_STATE_LOSS_PENDING;
	fx.begin_frame();
	frame f(sc, fx.local);
	// The frame still ends, and the success code XR_SESSION_LOSS_PENDING takes the place of
	// XR_SUCCESS.
	EXPECT_EQ(oxr_xrEndFrame(fx.session(), f.with({L(f.window)})), XR_SESSION_LOSS_PENDING);
}

/*
 *
 * Compositor failures.
 *
 */

struct failure_case
{
	const char *label;
	// Operation names paired with the result the fake compositor returns for them.
	std::vector<std::pair<std::string, kvb_result>> results;
	int layers; // 1: window; 2: window and local 2D
	XrResult expected;
	const char *message;
	std::vector<std::string> ops; // the journal's layer ops, in order
	// Whether the frame was committed, and therefore closed.
	bool committed;
};

TEST(OxrFrameEnd, CompositorFailures)
{
	// From the cases: an IPC failure anywhere ends the call with instance loss and stops at that
	// operation. A Vulkan failure on layer_begin fails the frame. A refused layer fails the frame
	// only when no other layer got through.
	const failure_case cases[] = {
	    {"layer_begin loses the service",
	     {{"layer_begin", KVB_ERROR_IPC_FAILURE}},
	     1,
	     XR_ERROR_INSTANCE_LOST,
	     "Call to kvb_comp_layer_begin failed",
	     {"layer_begin"},
	     false},
	    {"layer_begin fails",
	     {{"layer_begin", KVB_ERROR_VULKAN}},
	     1,
	     XR_ERROR_RUNTIME_FAILURE,
	     "Call to kvb_comp_layer_begin failed",
	     {"layer_begin"},
	     false},
	    {"a layer operation loses the service: the loss is the result",
	     {{"layer_window_space", KVB_ERROR_IPC_FAILURE}},
	     2,
	     XR_ERROR_INSTANCE_LOST,
	     "Call to kvb_comp_layer_window_space failed",
	     {"layer_begin", "layer_window_space"},
	     false},
	    {"the only layer refused: not reported as submitted",
	     {{"layer_window_space", KVB_ERROR_VULKAN}},
	     1,
	     XR_ERROR_RUNTIME_FAILURE,
	     "No layer of this frame reached the compositor",
	     {"layer_begin", "layer_window_space"},
	     false},
	    {"one of two layers refused: the frame goes on",
	     {{"layer_window_space", KVB_ERROR_VULKAN}},
	     2,
	     XR_SUCCESS,
	     "Call to kvb_comp_layer_window_space failed",
	     {"layer_begin", "layer_window_space", "layer_local_2d", "layer_commit"},
	     true},
	    {"commit loses the service",
	     {{"layer_commit", KVB_ERROR_IPC_FAILURE}},
	     1,
	     XR_ERROR_INSTANCE_LOST,
	     "Call to kvb_comp_layer_commit failed",
	     {"layer_begin", "layer_window_space", "layer_commit"},
	     false},
	};
	for (const failure_case &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		config.extensions.push_back("XR_HVN_local_3d_zone");
		frames_session fx(config);
		for (auto &r : c.results) {
			// Results are scripted by operation name on the session's compositor before the
			// swapchain is made.
			test_system::compositor_set_result(fx.sess->xc, r.first, r.second);
		}
		XrSwapchain sc = fx.make_swapchain();
		fx.cycle(sc);
		fx.begin_frame();
		fx.clear_journal();
		frame f(sc, fx.local);
		// One layer means the window layer alone; two add the local-2D layer after it.
		const XrFrameEndInfo *info = c.layers == 1 ? f.with({L(f.window)}) : f.with({L(f.window), L(f.local2d)});
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = oxr_xrEndFrame(fx.session(), info); });
		EXPECT_EQ(ret, c.expected);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		std::vector<std::string> ops;
		for (auto &e : fx.layer_journal()) {
			ops.push_back(e.op);
		}
		EXPECT_EQ(ops, c.ops);
		// Only a committed frame closes; otherwise it stays open with its wait count at 1.
		EXPECT_EQ(fx.sess->frame_started, !c.committed);
		EXPECT_EQ(fx.sess->active_wait_frames, c.committed ? 0 : 1);

		if (c.expected == XR_ERROR_INSTANCE_LOST) {
			EXPECT_TRUE(fx.sess->lost);
			// Once the service is lost, the same info ends the next call with
			// XR_ERROR_SESSION_LOST before any layer check.
			log = capture_log([&] { EXPECT_EQ(oxr_xrEndFrame(fx.session(), info), XR_ERROR_SESSION_LOST); });
			EXPECT_NE(log.find("Session is lost"), std::string::npos);
		}
	}
}

} // namespace
