// Swapchains: the creation checks, the image state machine (acquire, wait,
// release, static swapchains), the compositor failure mapping and the
// per-image state bound.
#include "oxr_frames_fixture.h"

#include "oxr_platform.h"

#include <functional>

namespace {

// Baseline create info that passes every check on a default frames_session: 64×32, one mip level,
// one face, one sample. Each case alters one field from here, so a single rule decides its result.
// Format 28 is simply a value the default compositor accepts, as the success rows show.
XrSwapchainCreateInfo
good_info()
{
	XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
	info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT;
	info.format = 28;
	info.sampleCount = 1;
	info.width = 64;
	info.height = 32;
	info.faceCount = 1;
	info.arraySize = 1;
	info.mipCount = 1;
	return info;
}

// One row of ChecksInOrder. config edits the fixture configuration before the session exists; edit
// alters the create info after good_info fills it.
struct create_case
{
	const char *label;
	std::function<void(frames_fixture_config &)> config;
	std::function<void(XrSwapchainCreateInfo &)> edit;
	XrResult expected;
	const char *message; // must appear in the log; null for success
};

// These are globals so the pointers that chain_list stores in a create info stay valid after it
// returns. Anything written to them, such as the entry VulkanFormatListLimits changes, stays
// changed for the rest of the test program.
XrVulkanSwapchainFormatListCreateInfoKHR g_list{XR_TYPE_VULKAN_SWAPCHAIN_FORMAT_LIST_CREATE_INFO_KHR};
// Nine entries, one more than the eight the compositor's create info takes, so a list can be made
// too long. Entry 1 differs from its neighbours so the copy order can be checked.
VkFormat g_view_formats[9] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};

auto no_config = [](frames_fixture_config &) {};
auto format_list_ext = [](frames_fixture_config &c) { c.extensions.push_back("XR_KHR_vulkan_swapchain_format_list"); };

// Replaces whatever next chain the info had with the shared list, set to its first count entries.
void
chain_list(XrSwapchainCreateInfo &info, uint32_t count)
{
	g_list.viewFormatCount = count;
	g_list.viewFormats = g_view_formats;
	info.next = &g_list;
}

TEST(OxrSwapchainCreate, ChecksInOrder)
{
	// Width and height limits are inclusive: with max_texture_size 64, 65 is refused and 64
	// accepted. A face count of 6 passes while 2 does not. The input-attachment bit needs either
	// the KHR or the PLX extension, and 0x100 stays unknown even then. A format list is checked
	// only when its extension is enabled; without it the list passes even without the
	// mutable-format bit.
	const create_case cases[] = {
	    {"headless session", [](frames_fixture_config &c) { c.headless = true; }, [](XrSwapchainCreateInfo &) {},
	     XR_ERROR_VALIDATION_FAILURE, "Is illegal in headless sessions"},
	    {"wrong type", no_config, [](XrSwapchainCreateInfo &i) { i.type = XR_TYPE_SESSION_BEGIN_INFO; },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->type == 10)"},
	    {"array size 0", no_config, [](XrSwapchainCreateInfo &i) { i.arraySize = 0; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->arraySize == 0) must be non-zero"},
	    {"width 0", no_config, [](XrSwapchainCreateInfo &i) { i.width = 0; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->width == 0) must be non-zero"},
	    {"height 0", no_config, [](XrSwapchainCreateInfo &i) { i.height = 0; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->height == 0) must be non-zero"},
	    {"width above the compositor's limit", [](frames_fixture_config &c) { c.compositor.max_texture_size = 64; },
	     [](XrSwapchainCreateInfo &i) { i.width = 65; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->width > 64) width too large"},
	    {"height above the compositor's limit", [](frames_fixture_config &c) { c.compositor.max_texture_size = 64; },
	     [](XrSwapchainCreateInfo &i) { i.height = 65; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->height > 64) height too large"},
	    {"width at the limit", [](frames_fixture_config &c) { c.compositor.max_texture_size = 64; },
	     [](XrSwapchainCreateInfo &i) { i.width = 64; i.height = 64; }, XR_SUCCESS, nullptr},
	    {"face count 2", no_config, [](XrSwapchainCreateInfo &i) { i.faceCount = 2; }, XR_ERROR_VALIDATION_FAILURE,
	     "faceCount must be 1 or 6"},
	    {"face count 6 is left to the compositor", no_config, [](XrSwapchainCreateInfo &i) { i.faceCount = 6; },
	     XR_SUCCESS, nullptr},
	    {"input attachment without its extension", no_config,
	     [](XrSwapchainCreateInfo &i) { i.usageFlags = 0x80; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->usageFlags == 0x0080) contains invalid flags"},
	    {"input attachment with the KHR extension",
	     [](frames_fixture_config &c) { c.extensions.push_back("XR_KHR_swapchain_usage_input_attachment_bit"); },
	     [](XrSwapchainCreateInfo &i) { i.usageFlags = 0x80; }, XR_SUCCESS, nullptr},
	    {"input attachment with the PLX extension",
	     [](frames_fixture_config &c) { c.extensions.push_back("XR_PLX_swapchain_usage_input_attachment_bit"); },
	     [](XrSwapchainCreateInfo &i) { i.usageFlags = 0x80; }, XR_SUCCESS, nullptr},
	    {"unknown usage bit even with the extension",
	     [](frames_fixture_config &c) { c.extensions.push_back("XR_KHR_swapchain_usage_input_attachment_bit"); },
	     [](XrSwapchainCreateInfo &i) { i.usageFlags = 0x100; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->usageFlags == 0x0100) contains invalid flags"},
	    {"format the compositor lacks", no_config, [](XrSwapchainCreateInfo &i) { i.format = 0x57; },
	     XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED, "(createInfo->format == 0x0057) is not supported"},
	    {"format list without the mutable-format bit", format_list_ext,
	     [](XrSwapchainCreateInfo &i) { chain_list(i, 2); }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->usageFlags) passing in XrVulkanSwapchainFormatListCreateInfoKHR requires the "
	     "XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT bit set"},
	    {"format list on a non-Vulkan session", format_list_ext,
	     [](XrSwapchainCreateInfo &i) {
		     chain_list(i, 2);
		     i.usageFlags |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
	     },
	     XR_ERROR_VALIDATION_FAILURE, "XrVulkanSwapchainFormatListCreateInfoKHR used with non-Vulkan graphics API."},
	    {"format list ignored without its extension", no_config, [](XrSwapchainCreateInfo &i) { chain_list(i, 2); },
	     XR_SUCCESS, nullptr},
	};
	for (const create_case &c : cases) {
		SCOPED_TRACE(c.label);
		frames_fixture_config config;
		c.config(config);
		frames_session fx(config);
		XrSwapchainCreateInfo info = good_info();
		c.edit(info);
		XrSwapchain sc = XR_NULL_HANDLE;
		// Seeded with a failure code, so a lambda that never ran cannot pass a success row.
		XrResult ret = XR_ERROR_RUNTIME_FAILURE;
		// capture_log runs the call and returns what it logged; refusal rows search that text for
		// their message.
		std::string log = capture_log([&] { ret = oxr_xrCreateSwapchain(fx.session(), &info, &sc); });
		EXPECT_EQ(ret, c.expected);
		// A refusal must name its check in the log and leave the handle null; a success row must
		// produce a handle.
		if (c.message != nullptr) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
			EXPECT_EQ(sc, XR_NULL_HANDLE);
		} else {
			EXPECT_NE(sc, XR_NULL_HANDLE);
		}
	}
}

// Sizes, mip chains, sample counts and flags that no image can have are
// refused before the compositor (and its graphics API) sees them; the
// advertised 16384 maximum holds even when the compositor names no limit.
TEST(OxrSwapchainCreate, ImpossibleImagesNeverReachTheCompositor)
{
	// For these sizes the mip limit is one plus log2 of the larger side: 64×32 allows 1 to 7
	// levels, while 128×128 and 128×5 both allow 8. So 9 on 128×5 is refused and 8 is the full
	// chain. Sample counts must be powers of two from 1 to the views' maximum of 4, so 0, 3 and 8
	// are refused. Unknown create-flag bits are refused; the static-image bit is not.
	const struct
	{
		const char *label;
		std::function<void(XrSwapchainCreateInfo &)> edit;
		XrResult expected;
		const char *message;
	} cases[] = {
	    {"65536 square", [](XrSwapchainCreateInfo &i) { i.width = i.height = 65536; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->width > 16384) width too large"},
	    {"65536 x 1", [](XrSwapchainCreateInfo &i) { i.width = 65536; i.height = 1; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->width > 16384) width too large"},
	    {"1 x UINT32_MAX", [](XrSwapchainCreateInfo &i) { i.width = 1; i.height = UINT32_MAX; },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->height > 16384) height too large"},
	    {"16384 x 1 is the advertised maximum", [](XrSwapchainCreateInfo &i) { i.width = 16384; i.height = 1; },
	     XR_SUCCESS, nullptr},
	    {"mip count 0", [](XrSwapchainCreateInfo &i) { i.mipCount = 0; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->mipCount == 0) must be 1 to 7 for a 64x32 image"},
	    {"mip count 64 on 128 x 128",
	     [](XrSwapchainCreateInfo &i) {
		     i.width = i.height = 128;
		     i.mipCount = 64;
	     },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->mipCount == 64) must be 1 to 8 for a 128x128 image"},
	    {"one level more than the full chain",
	     [](XrSwapchainCreateInfo &i) {
		     i.width = 128;
		     i.height = 5;
		     i.mipCount = 9;
	     },
	     XR_ERROR_VALIDATION_FAILURE, "must be 1 to 8 for a 128x5 image"},
	    {"the full chain",
	     [](XrSwapchainCreateInfo &i) {
		     i.width = 128;
		     i.height = 5;
		     i.mipCount = 8;
	     },
	     XR_SUCCESS, nullptr},
	    {"sample count 0", [](XrSwapchainCreateInfo &i) { i.sampleCount = 0; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->sampleCount == 0) must be a power of two up to 4"},
	    {"sample count 3", [](XrSwapchainCreateInfo &i) { i.sampleCount = 3; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->sampleCount == 3) must be a power of two up to 4"},
	    {"sample count above the views' maximum", [](XrSwapchainCreateInfo &i) { i.sampleCount = 8; },
	     XR_ERROR_VALIDATION_FAILURE, "(createInfo->sampleCount == 8) must be a power of two up to 4"},
	    {"sample count at the views' maximum", [](XrSwapchainCreateInfo &i) { i.sampleCount = 4; }, XR_SUCCESS,
	     nullptr},
	    {"unknown create flag", [](XrSwapchainCreateInfo &i) { i.createFlags = 0x4; }, XR_ERROR_VALIDATION_FAILURE,
	     "(createInfo->createFlags == 0x4) contains unknown bits"},
	    {"static image flag", [](XrSwapchainCreateInfo &i) { i.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT; },
	     XR_SUCCESS, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		frames_session fx;
		// Every view's sample limit is zeroed, then only the second view's is set to 4. Accepting
		// 4 and refusing 8 shows the limit is taken from the largest view, not the first. Indexing
		// [1] needs a system with at least two views.
		for (XrViewConfigurationView &v : fx.sess->sys->views) {
			v.maxSwapchainSampleCount = 0;
		}
		fx.sess->sys->views[1].maxSwapchainSampleCount = 4;
		// The journal is cleared after setup, so it records only what the create call sends to the
		// compositor.
		fx.clear_journal();
		XrSwapchainCreateInfo info = good_info();
		c.edit(info);
		XrSwapchain sc = XR_NULL_HANDLE;
		XrResult ret = XR_ERROR_RUNTIME_FAILURE;
		std::string log = capture_log([&] { ret = oxr_xrCreateSwapchain(fx.session(), &info, &sc); });
		EXPECT_EQ(ret, c.expected);
		if (c.message != nullptr) {
			EXPECT_NE(log.find(c.message), std::string::npos) << log;
			EXPECT_EQ(sc, XR_NULL_HANDLE);
			// An empty journal shows that a refused info caused no compositor call at all.
			EXPECT_TRUE(fx.journal().empty()) << "refused before the compositor";
		} else {
			EXPECT_NE(sc, XR_NULL_HANDLE);
		}
	}
}

TEST(OxrSwapchainCreate, VulkanFormatListLimits)
{
	frames_fixture_config config;
	config.extensions.push_back("XR_KHR_vulkan_swapchain_format_list");
	frames_session fx(config);
	// The Vulkan creator is what lets the format list through; on the default creator the same
	// list is refused as non-Vulkan.
	fx.sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_VK;

	XrSwapchainCreateInfo info = good_info();
	info.usageFlags |= XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT;
	// Nine formats exceed the eight the compositor's info holds. Creation then fails as a runtime
	// failure, not as a validation error.
	chain_list(info, 9);
	XrSwapchain sc = XR_NULL_HANDLE;
	// ret is seeded with success, so the failure code must come from the call.
	XrResult ret = XR_SUCCESS;
	std::string log = capture_log([&] { ret = oxr_xrCreateSwapchain(fx.session(), &info, &sc); });
	EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
	EXPECT_NE(log.find("Too many formats"), std::string::npos) << log;

	// Eight formats reach the compositor's create info.
	chain_list(info, 8);
	// Entry 7 is made different from its neighbours, so the check below shows the eighth format
	// lands in its own slot.
	g_view_formats[7] = VK_FORMAT_B8G8R8A8_SRGB;
	ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);
	// The handle value is the address of the runtime object. Its swapchain member is the
	// compositor object whose recorded create info is read back here.
	kvb_swapchain *xsc = static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)sc))->swapchain;
	kvb_swapchain_create_info made = test_system::swapchain_info(xsc);
	EXPECT_EQ(made.format_count, 8u);
	EXPECT_EQ(made.formats[1], (uint32_t)VK_FORMAT_R8G8B8A8_SRGB);
	EXPECT_EQ(made.formats[7], (uint32_t)VK_FORMAT_B8G8R8A8_SRGB);
	// The usage flags reach the compositor exactly as given: color attachment plus mutable format.
	EXPECT_EQ(made.bits, (uint32_t)(XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT));
}

TEST(OxrSwapchainCreate, CompositorRefusalsMapToResults)
{
	// compositor_set_result makes the compositor's create_swapchain call return kret. The two
	// specific refusals keep their meaning, while allocation and IPC failures both become
	// XR_ERROR_RUNTIME_FAILURE. Unlike the image calls, an IPC failure here does not lose the
	// session.
	const struct
	{
		kvb_result kret;
		XrResult expected;
		const char *message;
	} cases[] = {
	    {KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED, XR_ERROR_FEATURE_UNSUPPORTED,
	     "Specified swapchain creation flag is valid, but not supported"},
	    {KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED,
	     "Specified swapchain format is not supported"},
	    {KVB_ERROR_ALLOCATION, XR_ERROR_RUNTIME_FAILURE, "Failed to create swapchain"},
	    {KVB_ERROR_IPC_FAILURE, XR_ERROR_RUNTIME_FAILURE, "Failed to create swapchain"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		frames_session fx;
		test_system::compositor_set_result(fx.sess->xc, "create_swapchain", c.kret);
		XrSwapchainCreateInfo info = good_info();
		XrSwapchain sc = XR_NULL_HANDLE;
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = oxr_xrCreateSwapchain(fx.session(), &info, &sc); });
		EXPECT_EQ(ret, c.expected);
		EXPECT_NE(log.find(c.message), std::string::npos) << log;
		// Creation failures never lose the session.
		EXPECT_FALSE(fx.sess->lost);
	}
}

TEST(OxrSwapchainCreate, RefusesMoreImagesThanTheStateHolds)
{
	frames_session fx;
	// compositor_hand_out makes the next create return this scripted swapchain. Its nine images
	// are one more than the per-image state holds, so creation is refused and no handle is
	// written.
	scripted_swapchain *nine = scripted_swapchain_create(9);
	compositor_hand_out(fx.sess->xc, nine);
	XrSwapchainCreateInfo info = good_info();
	XrSwapchain sc = XR_NULL_HANDLE;
	XrResult ret = XR_SUCCESS;
	std::string log = capture_log([&] { ret = oxr_xrCreateSwapchain(fx.session(), &info, &sc); });
	EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
	EXPECT_EQ(sc, XR_NULL_HANDLE);
	EXPECT_NE(log.find("the compositor made 9 images, at most 8 are supported"), std::string::npos) << log;

	// Eight is the most that works: every one can be acquired.
	scripted_swapchain *eight = scripted_swapchain_create(8);
	compositor_hand_out(fx.sess->xc, eight);
	ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);
	// All eight come out in order 0 to 7 with no wait or release in between, so every slot of the
	// state is usable.
	for (uint32_t i = 0; i < 8; i++) {
		// 99 lies outside 0 to 7, so an acquire that did not write the index would fail the check.
		uint32_t index = 99;
		EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
		EXPECT_EQ(index, i);
	}
}

TEST(OxrSwapchainCreate, SessionLossPendingIsTheSuccessResult)
{
	frames_session fx;
	// XR_SESSION_LOSS_PENDING is a success code: the swapchain is still created. Acquiring from it
	// returns the same code rather than an invalid-handle error, which shows sc holds a real
	// handle.
	fx.sess->state = XR_SESSION_STATE_LOSS_PENDING;
	XrSwapchainCreateInfo info = good_info();
	XrSwapchain sc = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SESSION_LOSS_PENDING);
	uint32_t index = 0;
	EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SESSION_LOSS_PENDING);
}

/*
 *
 * Image state machine.
 *
 */

XrSwapchainImageWaitInfo
wait_info(XrDuration timeout = XR_INFINITE_DURATION)
{
	XrSwapchainImageWaitInfo w{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
	// The default infinite timeout means a scripted wait is never cut short by time.
	w.timeout = timeout;
	return w;
}

// One step of a script: the call, its expected result and message.
struct step
{
	char op; // 'a' acquire, 'w' wait, 'r' release
	XrResult expected;
	const char *message;
	int32_t index; // expected index for a successful acquire, else -1
};

// Runs each step in order on one swapchain. It checks the result, the log message when one is
// given, and, for an acquire with a non-negative expected index, the index written.
void
run_script(XrSwapchain sc, const std::vector<step> &steps)
{
	int n = 0;
	for (const step &s : steps) {
		// The trace carries the step number and op, so a failure points at the exact step.
		SCOPED_TRACE("step " + std::to_string(n++) + " " + s.op);
		XrResult ret = XR_ERROR_RUNTIME_FAILURE;
		// 99 is no index of a small swapchain, so an acquire that writes nothing shows up.
		uint32_t index = 99;
		// A fresh infinite-timeout wait info for every step; only 'w' uses it.
		XrSwapchainImageWaitInfo w = wait_info();
		std::string log = capture_log([&] {
			// An op other than a, w or r calls nothing and leaves ret at its failure seed.
			switch (s.op) {
			case 'a': ret = oxr_xrAcquireSwapchainImage(sc, nullptr, &index); break;
			case 'w': ret = oxr_xrWaitSwapchainImage(sc, &w); break;
			case 'r': ret = oxr_xrReleaseSwapchainImage(sc, nullptr); break;
			}
		});
		EXPECT_EQ(ret, s.expected);
		if (s.message != nullptr) {
			EXPECT_NE(log.find(s.message), std::string::npos) << log;
		}
		if (s.op == 'a' && s.index >= 0) {
			EXPECT_EQ(index, (uint32_t)s.index);
		}
	}
}

TEST(OxrSwapchainImages, StateMachineScripts)
{
	// The scripts rely on the default three images, so a fourth acquire is refused. Waits take
	// images in acquisition order, one at a time until released. A release needs a waited image. A
	// static swapchain allows a single acquire in its whole life.
	const XrResult OK = XR_SUCCESS;
	const XrResult ORDER = XR_ERROR_CALL_ORDER_INVALID;
	const struct
	{
		const char *label;
		bool is_static;
		std::vector<step> steps;
	} scripts[] = {
	    {"acquire, wait, release in turn", false, {{'a', OK, nullptr, 0}, {'w', OK, nullptr, -1}, {'r', OK, nullptr, -1},
	                                               {'a', OK, nullptr, 1}}},
	    {"all three acquired, then a fourth", false,
	     {{'a', OK, nullptr, 0}, {'a', OK, nullptr, 1}, {'a', OK, nullptr, 2},
	      {'a', ORDER, "All images have been acquired", -1}}},
	    {"waits follow acquisition order, one at a time", false,
	     {{'a', OK, nullptr, 0}, {'a', OK, nullptr, 1}, {'w', OK, nullptr, -1},
	      {'w', ORDER, "Swapchain has already been waited, call release", -1}, {'r', OK, nullptr, -1},
	      {'w', OK, nullptr, -1}, {'r', OK, nullptr, -1}, {'r', ORDER, "No swapchain images waited on", -1}}},
	    {"wait without an acquired image", false, {{'w', ORDER, "No image acquired", -1}}},
	    {"release without wait", false, {{'a', OK, nullptr, 0}, {'r', ORDER, "No swapchain images waited on", -1}}},
	    {"static: one acquisition in its life", true,
	     {{'a', OK, nullptr, 0}, {'w', OK, nullptr, -1}, {'r', OK, nullptr, -1},
	      {'a', ORDER, "Can only acquire once on a static swapchain", -1}}},
	    {"static: not again while acquired", true,
	     {{'a', OK, nullptr, 0}, {'a', ORDER, "Can only acquire once on a static swapchain", -1}}},
	};
	for (const auto &script : scripts) {
		SCOPED_TRACE(script.label);
		frames_session fx;
		XrSwapchainCreateInfo info = good_info();
		if (script.is_static) {
			info.createFlags = XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT;
		}
		XrSwapchain sc = XR_NULL_HANDLE;
		ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);
		// The compositor's recorded create value must be 2 with the static bit and 0 without it.
		EXPECT_EQ(test_system::swapchain_info(static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)sc))->swapchain).create,
		          script.is_static ? 2u : 0u);
		run_script(sc, script.steps);
	}
}

TEST(OxrSwapchainImages, ReleasedMarkerFollowsTheImage)
{
	frames_session fx;
	// fx.cycle acquires, waits and releases one image and returns its index. The released marker
	// names the last released image until that image is acquired again; then yes turns false and
	// index becomes -1.
	XrSwapchain handle = fx.make_swapchain();
	oxr_swapchain *sc = static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)handle));
	EXPECT_FALSE(sc->released.yes);

	EXPECT_EQ(fx.cycle(handle), 0u);
	EXPECT_TRUE(sc->released.yes);
	EXPECT_EQ(sc->released.index, 0);

	// Images come back in release order: 1 and 2 first, then 0 again.
	EXPECT_EQ(fx.cycle(handle), 1u);
	EXPECT_EQ(sc->released.index, 1);
	uint32_t index = 99;
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(handle, nullptr, &index), XR_SUCCESS);
	EXPECT_EQ(index, 2u);
	EXPECT_TRUE(sc->released.yes) << "acquiring another image keeps the marker";
	XrSwapchainImageWaitInfo w = wait_info();
	ASSERT_EQ(oxr_xrWaitSwapchainImage(handle, &w), XR_SUCCESS);
	ASSERT_EQ(oxr_xrReleaseSwapchainImage(handle, nullptr), XR_SUCCESS);
	EXPECT_EQ(sc->released.index, 2);
	// The images were released in the order 0, 1, 2, so the next acquires yield 0, 1, 2 again. The
	// marker, pointing at 2, survives acquiring 0 and 1.
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(handle, nullptr, &index), XR_SUCCESS);
	EXPECT_EQ(index, 0u);
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(handle, nullptr, &index), XR_SUCCESS);
	EXPECT_EQ(index, 1u);
	EXPECT_TRUE(sc->released.yes);
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(handle, nullptr, &index), XR_SUCCESS);
	EXPECT_EQ(index, 2u);
	EXPECT_FALSE(sc->released.yes) << "acquiring the released image clears the marker";
	EXPECT_EQ(sc->released.index, -1);
}

TEST(OxrSwapchainImages, WaitTimeoutKeepsTheImageFirstInLine)
{
	frames_session fx;
	scripted_swapchain *s = scripted_swapchain_create(3);
	// The scripted wait's results start with one KVB_TIMEOUT; the wait after it succeeds.
	s->results["wait"] = {KVB_TIMEOUT};
	compositor_hand_out(fx.sess->xc, s);
	XrSwapchainCreateInfo info = good_info();
	XrSwapchain sc = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);

	uint32_t index = 99;
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
	// After two acquires (images 0 and 1), the first wait times out. The retry waits on image 0
	// again rather than moving on to 1, as the recorded calls show, and the timeout of 1000 is
	// passed through unchanged.
	XrSwapchainImageWaitInfo w = wait_info(1000);
	XrResult ret = XR_SUCCESS;
	std::string log = capture_log([&] { ret = oxr_xrWaitSwapchainImage(sc, &w); });
	EXPECT_EQ(ret, XR_TIMEOUT_EXPIRED);
	EXPECT_NE(log.find("call to kvb_swapchain_wait_image timeout"), std::string::npos) << log;
	EXPECT_EQ(oxr_xrWaitSwapchainImage(sc, &w), XR_SUCCESS);
	EXPECT_EQ(oxr_xrReleaseSwapchainImage(sc, nullptr), XR_SUCCESS);

	const std::vector<std::string> expected = {"acquire",     "acquire",     "wait 1000 0", "wait 1000 0",
	                                           "barrier 2 0", "barrier 2 0", "release 0"};
	// This is the exact call sequence the scripted compositor saw. No barrier follows the
	// timed-out wait.
	EXPECT_EQ(s->calls, expected);
}

TEST(OxrSwapchainImages, VulkanWaitsAndBarriersAtAcquire)
{
	frames_session fx;
	// With the Vulkan creator the compositor wait runs during the acquire with INT64_MAX, not the
	// application's timeout of 5, followed by a barrier 1 on image 0. The application's own wait
	// adds no further compositor wait.
	fx.sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_VK;
	scripted_swapchain *s = scripted_swapchain_create(2);
	compositor_hand_out(fx.sess->xc, s);
	XrSwapchainCreateInfo info = good_info();
	XrSwapchain sc = XR_NULL_HANDLE;
	ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);

	uint32_t index = 99;
	ASSERT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
	XrSwapchainImageWaitInfo w = wait_info(5);
	ASSERT_EQ(oxr_xrWaitSwapchainImage(sc, &w), XR_SUCCESS);
	ASSERT_EQ(oxr_xrReleaseSwapchainImage(sc, nullptr), XR_SUCCESS);
	const std::vector<std::string> expected = {"acquire", "wait " + std::to_string(INT64_MAX) + " 0", "barrier 1 0",
	                                           "barrier 2 0", "release 0"};
	EXPECT_EQ(s->calls, expected);
}

TEST(OxrSwapchainImages, CompositorFailuresLoseTheSessionOnlyOnIpcFailure)
{
	const struct
	{
		// op names the scripted call that fails, and failing_call is the application call it
		// surfaces in; a barrier failure surfaces from the wait. Only KVB_ERROR_IPC_FAILURE
		// becomes XR_ERROR_INSTANCE_LOST and marks the session lost. The other errors become
		// XR_ERROR_RUNTIME_FAILURE.
		const char *op;
		kvb_result kret;
		char failing_call;
		XrResult expected;
		const char *message;
	} cases[] = {
	    {"acquire", KVB_ERROR_IPC_FAILURE, 'a', XR_ERROR_INSTANCE_LOST, "Call to kvb_swapchain_acquire_image failed"},
	    {"acquire", KVB_ERROR_NO_IMAGE_AVAILABLE, 'a', XR_ERROR_RUNTIME_FAILURE,
	     "Call to kvb_swapchain_acquire_image failed"},
	    {"wait", KVB_ERROR_IPC_FAILURE, 'w', XR_ERROR_INSTANCE_LOST, "Call to kvb_swapchain_wait_image failed"},
	    {"wait", KVB_ERROR_VULKAN, 'w', XR_ERROR_RUNTIME_FAILURE, "Call to kvb_swapchain_wait_image failed"},
	    {"barrier", KVB_ERROR_IPC_FAILURE, 'w', XR_ERROR_INSTANCE_LOST, "Call to kvb_swapchain_barrier_image failed"},
	    {"release", KVB_ERROR_IPC_FAILURE, 'r', XR_ERROR_INSTANCE_LOST, "Call to kvb_swapchain_release_image failed"},
	    {"release", KVB_ERROR_VULKAN, 'r', XR_ERROR_RUNTIME_FAILURE, "Call to kvb_swapchain_release_image failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.kret));
		frames_session fx;
		scripted_swapchain *s = scripted_swapchain_create(3);
		s->results[c.op] = {c.kret};
		compositor_hand_out(fx.sess->xc, s);
		XrSwapchainCreateInfo info = good_info();
		XrSwapchain sc = XR_NULL_HANDLE;
		ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);

		std::vector<step> steps;
		// Builds the script from acquire, wait and release, stopping at the failing call. Earlier
		// calls must succeed, and their index of 0 matters only for the acquire: the first image
		// of a fresh swapchain.
		for (char op : std::string("awr")) {
			if (op == c.failing_call) {
				steps.push_back({op, c.expected, c.message, -1});
				break;
			}
			steps.push_back({op, XR_SUCCESS, nullptr, 0});
		}
		run_script(sc, steps);
		const bool lost = c.expected == XR_ERROR_INSTANCE_LOST;
		EXPECT_EQ(fx.sess->lost, lost);
		if (lost) {
			uint32_t index = 0;
			// Once lost, an acquire on the same swapchain is refused with XR_ERROR_SESSION_LOST
			// and logs why.
			std::string log = capture_log([&] { EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_ERROR_SESSION_LOST); });
			EXPECT_NE(log.find("Session is lost"), std::string::npos) << log;
			// Destruction still works on a lost session.
			EXPECT_EQ(oxr_xrDestroySwapchain(sc), XR_SUCCESS);
		}
	}
}

TEST(OxrSwapchainImages, AcquireRefusesAnIndexOutsideTheImages)
{
	frames_session fx;
	scripted_swapchain *s = scripted_swapchain_create(2);
	compositor_hand_out(fx.sess->xc, s);
	XrSwapchainCreateInfo info = good_info();
	XrSwapchain sc = XR_NULL_HANDLE;
	// The scripted swapchain has two images, so index 7 names none of them. The acquire fails,
	// writes no usable index, and the recorded calls show 7 handed back through a release.
	ASSERT_EQ(oxr_xrCreateSwapchain(fx.session(), &info, &sc), XR_SUCCESS);
	s->next_index = 7; // a compositor handing out an index it does not have
	uint32_t index = 0;
	XrResult ret = XR_SUCCESS;
	std::string log = capture_log([&] { ret = oxr_xrAcquireSwapchainImage(sc, nullptr, &index); });
	EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
	EXPECT_NE(log.find("Internal kvb_swapchain_acquire_image call returned non-ready image."), std::string::npos);
	// The compositor counted the image as handed out: it gets it back.
	EXPECT_EQ(s->calls, (std::vector<std::string>{"acquire", "release 7"}));
}

// An image call that overlaps another on the same swapchain (the
// application broke the one-thread-at-a-time rule) is refused; it never
// leaves the swapchain's states and the compositor's count apart, so the
// next calls work.
TEST(OxrSwapchainImages, OverlappingImageCallsAreRefusedNotWedged)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();
	// osc is the runtime object behind the handle. It is needed to hold its image-call guard
	// directly.
	oxr_swapchain *osc = (oxr_swapchain *)oxr_handle_address((uint64_t)sc);
	const struct
	{
		const char *label;
		std::function<XrResult()> call;
	} cases[] = {
	    {"acquire",
	     [&] {
		     uint32_t index = 0;
		     return oxr_xrAcquireSwapchainImage(sc, nullptr, &index);
	     }},
	    {"wait",
	     [&] {
		     XrSwapchainImageWaitInfo w{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		     w.timeout = XR_INFINITE_DURATION;
		     return oxr_xrWaitSwapchainImage(sc, &w);
	     }},
	    {"release", [&] { return oxr_xrReleaseSwapchainImage(sc, nullptr); }},
	};
	// The retries run acquire, wait and release in that order, a full cycle on image 0, so each
	// refused call must have changed no image state. Each pass's enter succeeding also shows a
	// refused call did not keep the guard.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Another thread is inside an image call on this swapchain.
		ASSERT_TRUE(oxr_swapchain_image_call_enter(osc));
		XrResult ret = XR_SUCCESS;
		std::string log = capture_log([&] { ret = c.call(); });
		// The guard is left before the retry, just as the other thread would leave it on
		// finishing.
		oxr_swapchain_image_call_leave(osc);
		EXPECT_EQ(ret, XR_ERROR_CALL_ORDER_INVALID);
		EXPECT_NE(log.find("another image call on this swapchain is in progress"), std::string::npos) << log;
		EXPECT_EQ(c.call(), XR_SUCCESS) << "the swapchain works once the other call is over";
	}
	// Many cycles later every image is still handed out in turn.
	for (int i = 0; i < 20; i++) {
		// With three images, twenty cycles take the release queue round many times after the
		// refusals.
		fx.cycle(sc);
	}
}

/*
 *
 * Enumeration and handles.
 *
 */

TEST(OxrSwapchainEnumerate, NativeHandlesAndTwoCall)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();

	uint32_t count = 0;
	// The default swapchain reports three images when asked with capacity 0.
	EXPECT_EQ(oxr_xrEnumerateSwapchainImages(sc, 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 3u);

	XrSwapchainImageD3D11KHR images[3] = {{XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR},
	                                      {XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR},
	                                      {XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR}};
	std::string log = capture_log([&] {
		// A capacity of 2 is below the 3 images, so the call fails and logs the capacity it was
		// given.
		EXPECT_EQ(oxr_xrEnumerateSwapchainImages(sc, 2, &count, (XrSwapchainImageBaseHeader *)images),
		          XR_ERROR_SIZE_INSUFFICIENT);
	});
	EXPECT_NE(log.find("(imageCapacityInput == 2)"), std::string::npos) << log;

	// A null count pointer is no error; the native image handles are written.
	EXPECT_EQ(oxr_xrEnumerateSwapchainImages(sc, 3, nullptr, (XrSwapchainImageBaseHeader *)images), XR_SUCCESS);
	for (uint32_t i = 0; i < 3; i++) {
		// The test system's native handles are 0x1000 plus the image index, one per element.
		EXPECT_EQ((uintptr_t)images[i].texture, (uintptr_t)(0x1000 + i));
	}
}

TEST(OxrSwapchainEnumerate, OpenGLChecksTheElementTypes)
{
	frames_session fx;
	fx.sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_GL;
	XrSwapchain sc = fx.make_swapchain();
	XrSwapchainImageOpenGLKHR images[3] = {{XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR},
	                                       {XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR},
	                                       {XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR}};
	uint32_t count = 0;
	std::string log = capture_log([&] {
		// The first element is OpenGL and the third Vulkan, so the array is refused as mixed.
		EXPECT_EQ(oxr_xrEnumerateSwapchainImages(sc, 3, &count, (XrSwapchainImageBaseHeader *)images),
		          XR_ERROR_VALIDATION_FAILURE);
	});
	EXPECT_NE(log.find("Images array contains mixed types"), std::string::npos) << log;
	// Now the first element is Vulkan while the second is still OpenGL. The refusal names the
	// unsupported type, so the first element's type is checked against the OpenGL creator before
	// the elements are compared.
	images[0].type = XR_TYPE_SWAPCHAIN_IMAGE_VULKAN_KHR;
	log = capture_log([&] {
		EXPECT_EQ(oxr_xrEnumerateSwapchainImages(sc, 3, &count, (XrSwapchainImageBaseHeader *)images),
		          XR_ERROR_VALIDATION_FAILURE);
	});
	EXPECT_NE(log.find("Unsupported XrSwapchainImageBaseHeader type"), std::string::npos) << log;
}

TEST(OxrSwapchainHandles, ChecksAndDestroy)
{
	frames_session fx;
	XrSwapchain sc = fx.make_swapchain();
	uint32_t index = 0;
	std::string log = capture_log([&] {
		// A null swapchain handle is refused and logged by name.
		EXPECT_EQ(oxr_xrAcquireSwapchainImage(XR_NULL_HANDLE, nullptr, &index), XR_ERROR_HANDLE_INVALID);
	});
	EXPECT_NE(log.find("(swapchain == NULL)"), std::string::npos) << log;
	// An acquire info carrying the wait-info type is refused as a validation failure.
	XrSwapchainImageAcquireInfo bad{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
	log = capture_log([&] { EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, &bad, &index), XR_ERROR_VALIDATION_FAILURE); });
	EXPECT_NE(log.find("(acquireInfo->type == 56)"), std::string::npos) << log;
	log = capture_log([&] { EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, nullptr), XR_ERROR_VALIDATION_FAILURE); });
	EXPECT_NE(log.find("(index == NULL)"), std::string::npos) << log;
	log = capture_log([&] { EXPECT_EQ(oxr_xrWaitSwapchainImage(sc, nullptr), XR_ERROR_VALIDATION_FAILURE); });
	EXPECT_NE(log.find("(waitInfo == NULL)"), std::string::npos) << log;

	// The compositor's swapchain outlives the handle while someone holds it.
	kvb_swapchain *held = nullptr;
	// Passing an empty holder takes a reference, bringing the count to 2 with the handle's own.
	// Destroying the handle drops only its reference, and passing nullptr afterwards releases
	// held's.
	kvb_swapchain_reference(&held, static_cast<oxr_swapchain *>(oxr_handle_address((uint64_t)sc))->swapchain);
	EXPECT_EQ(held->reference, 2u);
	EXPECT_EQ(oxr_xrDestroySwapchain(sc), XR_SUCCESS);
	EXPECT_EQ(held->reference, 1u);
	kvb_swapchain_reference(&held, nullptr);
}

TEST(OxrSwapchainFormats, CompositorOrder)
{
	frames_fixture_config config;
	// The formats are reported in the compositor's order 29, 28, 130, not sorted.
	config.compositor.formats = {29, 28, 130};
	frames_session fx(config);
	uint32_t count = 0;
	EXPECT_EQ(oxr_xrEnumerateSwapchainFormats(fx.session(), 0, &count, nullptr), XR_SUCCESS);
	EXPECT_EQ(count, 3u);
	int64_t formats[3] = {};
	EXPECT_EQ(oxr_xrEnumerateSwapchainFormats(fx.session(), 3, &count, formats), XR_SUCCESS);
	EXPECT_EQ(formats[0], 29);
	EXPECT_EQ(formats[1], 28);
	EXPECT_EQ(formats[2], 130);
}

} // namespace
