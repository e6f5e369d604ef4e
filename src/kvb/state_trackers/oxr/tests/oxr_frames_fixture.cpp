/*
 * Builds one OpenXR-layer instance, system and focused session by hand from zeroed records, the
 * test system's head device and its journaling compositor, so tests can drive swapchain and
 * frame-end functions without instance or session creation. The constructor fills the instance
 * first, then the device list and space overseer, then the system's two views, and only then
 * allocates the session handle as a child of the instance and opens its frame sync. The destructor
 * tears these down in roughly reverse order, destroying the session handle before the compositor
 * and overseer it refers to. The second half supplies a scripted swapchain, whose per-operation
 * results are queued in its results map and whose calls are recorded as strings, and a hook that
 * makes the compositor's next create_swapchain return it.
 */
#include "oxr_frames_fixture.h"

#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_session.h"
#include "oxr_space.h"

#include "u_space_overseer.h"

#include "os_time.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every log line of the OpenXR layer also goes to the error stream, so tests
// can read the messages.
struct print_to_stderr
{
	// Runs from the constructor of a namespace-scope object, so the variable is set during static
	// initialization, before main and before any test logs.
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

// Destroy callback for the instance handle; it releases nothing because the fixture destructor
// destroys the instance's mutexes and time state itself and frees the record after
// oxr_handle_destroy returns.
XrResult
instance_destroy(oxr_logger *, oxr_handle_base *)
{
	return XR_SUCCESS; // the fixture frees the record
}

// Destroy callback for the session handle, run when the fixture destructor destroys that handle;
// it casts the handle base back to its session and undoes what the constructor set up on it
// (frame-end state, frame sync and both mutexes) before freeing the record.
XrResult
session_destroy(oxr_logger *, oxr_handle_base *hb)
{
	oxr_session *sess = reinterpret_cast<oxr_session *>(hb);
	oxr_session_frame_end_fini(sess);
	oxr_frame_sync_fini(&sess->frame_sync);
	os_mutex_destroy(&sess->active_wait_frames_lock);
	os_mutex_destroy(&sess->located_view_centre.mutex);
	free(sess);
	return XR_SUCCESS;
}

void
enable_extension(oxr_instance *inst, const char *name)
{
	// Flags are indexed by the same position as oxr_extension_table, and names must match exactly;
	// the first match wins.
	for (uint32_t i = 0; i < OXR_EXTENSION_COUNT; i++) {
		if (strcmp(oxr_extension_table[i].name, name) == 0) {
			inst->extensions.flags[i] = true;
			return;
		}
	}
	// A misspelt name fails the test without stopping it and enables nothing.
	ADD_FAILURE() << "unknown extension " << name;
}

} // namespace

// The first group is an identity orientation quaternion (w last), the second a position 1.5 along
// y; the space overseer is given it as the LOCAL offset.
const kvb_pose FRAMES_LOCAL_OFFSET = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.5f, 0.0f}};

frames_session::frames_session(const frames_fixture_config &config)
{
	oxr_logger log;
	oxr_logger_init(&log, "fixture");

	// calloc zeroes the record, so every field not set below starts as false, zero or null.
	inst = static_cast<oxr_instance *>(calloc(1, sizeof(oxr_instance)));
	EXPECT_EQ(oxr_handle_init(&log, &inst->handle, OXR_XR_DEBUG_INSTANCE, instance_destroy, nullptr), XR_SUCCESS);
	for (const char *name : config.extensions) {
		enable_extension(inst, name);
	}
	inst->timekeeping = time_state_create(0);
	os_mutex_init(&inst->event_mutex);
	inst->event_mutex_ready = true;
	os_mutex_init(&inst->session_list_mutex);
	inst->session_list_mutex_ready = true;

	head = test_system::head_device_create(config.head);
	// A head config that lists no blend modes gets a single opaque one, so the device never
	// reports zero modes.
	if (head->hmd->blend_mode_count == 0) {
		head->hmd->blend_modes[0] = KVB_BLEND_MODE_OPAQUE;
		head->hmd->blend_mode_count = 1;
	}
	devices.xdevs[0] = head;
	devices.xdev_count = 1;
	devices.static_roles.head = head;
	syscomp.info.is_service = config.service_mode;
	syscomp.info.max_layers = 128;
	inst->xsysd = &devices;
	inst->xsysc = &syscomp;
	u_space_overseer *uso = u_space_overseer_create(nullptr);
	EXPECT_NE(uso, nullptr);
	// A device count of 0 instead of 1 leaves the head out of the overseer's tree, which is how
	// head_in_space_tree = false is realised.
	u_space_overseer_legacy_setup(uso, devices.xdevs, config.head_in_space_tree ? 1 : 0, head,
	                              &FRAMES_LOCAL_OFFSET, false, false);
	xso = u_space_overseer_base(uso);
	inst->xso = xso;

	oxr_system *sys = &inst->system;
	sys->inst = inst;
	sys->xsysd = &devices;
	sys->xsysc = &syscomp;
	sys->xso = xso;
	sys->systemId = 1;
	sys->view_count = 2;
	for (uint32_t v = 0; v < 2; v++) {
		sys->views[v].type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
		sys->views[v].recommendedImageRectWidth = 1920;
		sys->views[v].recommendedImageRectHeight = 1080;
		sys->views[v].maxImageRectWidth = 3840;
		sys->views[v].maxImageRectHeight = 2160;
	}
	os_mutex_init(&sys->live.mutex);
	sys->live.mutex_ready = true;
	sys->blend_mode_count = 1;
	sys->blend_modes[0] = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;

	// The session handle is a child of the instance handle; the destructor still destroys it
	// explicitly before the instance.
	EXPECT_EQ(OXR_ALLOCATE_HANDLE(&log, sess, OXR_XR_DEBUG_SESSION, session_destroy, &inst->handle), XR_SUCCESS);
	sess->sys = sys;
	sess->view_config_type = config.view_config;
	sess->view_count = config.session_view_count;
	sess->begun_mode_views = config.begun_mode_views;
	sess->has_external_window = config.external_window;
	sess->state = XR_SESSION_STATE_FOCUSED;
	sess->has_ended_once = true;
	// Stays -1 until begin_frame stores a frame id.
	sess->frames_begun = -1;
	os_mutex_init(&sess->active_wait_frames_lock);
	sess->active_wait_frames_lock_ready = true;
	os_mutex_init(&sess->located_view_centre.mutex);
	sess->located_view_centre.mutex_ready = true;
	sess->located_view_centre.pose.orientation.w = 1.0f;
	sess->swapchain_creator = OXR_SWAPCHAIN_CREATOR_D3D_NATIVE;
	// Frame sync must be initialised before the session is begun on it; both must return 0.
	EXPECT_EQ(oxr_frame_sync_init(&sess->frame_sync), 0);
	EXPECT_EQ(oxr_frame_sync_begin_session(&sess->frame_sync), 0);
	// A headless session leaves xcn and xc null, so journal, layer_journal and clear_journal are
	// only for sessions with a compositor.
	if (!config.headless) {
		EXPECT_EQ(test_system::compositor_create(config.compositor, nullptr, &xcn), KVB_SUCCESS);
		sess->xcn = xcn;
		sess->xc = &xcn->base;
	}
	// Made last because creating a reference space needs the finished session.
	local = reference_space(XR_REFERENCE_SPACE_TYPE_LOCAL);
}

XrSpace
frames_session::reference_space(XrReferenceSpaceType type, XrPosef pose)
{
	oxr_logger log;
	oxr_logger_init(&log, "fixture");
	XrReferenceSpaceCreateInfo info{XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	info.referenceSpaceType = type;
	info.poseInReferenceSpace = pose;
	oxr_space *spc = nullptr;
	EXPECT_EQ(oxr_space_reference_create(&log, sess, &info, &spc), XR_SUCCESS);
	return oxr_space_to_openxr(spc);
}

// The session goes first so session_destroy runs while the compositor, overseer and head it used
// still exist; the instance record is freed only after its handle is destroyed.
frames_session::~frames_session()
{
	oxr_logger log;
	oxr_logger_init(&log, "fixture");
	oxr_handle_destroy(&log, &sess->handle);
	// xcn is null for headless sessions, which made no compositor.
	if (xcn != nullptr) {
		kvb_compositor *xc = &xcn->base;
		kvb_comp_destroy(&xc);
	}
	kvb_space_overseer_destroy(&xso);
	head->destroy(head);
	os_mutex_destroy(&inst->system.live.mutex);
	os_mutex_destroy(&inst->event_mutex);
	os_mutex_destroy(&inst->session_list_mutex);
	time_state_destroy(&inst->timekeeping);
	oxr_handle_destroy(&log, &inst->handle);
	free(inst);
}

XrSwapchain
frames_session::make_swapchain(uint32_t width, uint32_t height, uint32_t array_size)
{
	XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
	// A colour-attachment, sampled swapchain with one sample, one face and one mip level; only
	// size and array layers vary.
	info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
	info.format = 28;
	info.sampleCount = 1;
	info.width = width;
	info.height = height;
	info.faceCount = 1;
	info.arraySize = array_size;
	info.mipCount = 1;
	XrSwapchain sc = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateSwapchain(session(), &info, &sc), XR_SUCCESS);
	return sc;
}

uint32_t
frames_session::cycle(XrSwapchain sc)
{
	// 99 survives when acquire writes no index, so a failed acquire shows as an implausible index
	// rather than 0.
	uint32_t index = 99;
	EXPECT_EQ(oxr_xrAcquireSwapchainImage(sc, nullptr, &index), XR_SUCCESS);
	XrSwapchainImageWaitInfo wait{XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
	wait.timeout = XR_INFINITE_DURATION;
	EXPECT_EQ(oxr_xrWaitSwapchainImage(sc, &wait), XR_SUCCESS);
	EXPECT_EQ(oxr_xrReleaseSwapchainImage(sc, nullptr), XR_SUCCESS);
	return index;
}

void
frames_session::begin_frame(int64_t frame_id)
{
	// The wait counter is bumped under its lock, as xrWaitFrame would, before the frame id is
	// stored and the frame marked started as xrBeginFrame would.
	os_mutex_lock(&sess->active_wait_frames_lock);
	sess->active_wait_frames++;
	os_mutex_unlock(&sess->active_wait_frames_lock);
	sess->frames_begun = frame_id;
	sess->frame_started = true;
}

std::vector<test_system::journal_entry>
frames_session::journal() const
{
	return test_system::compositor_journal(&xcn->base);
}

std::vector<test_system::journal_entry>
frames_session::layer_journal() const
{
	std::vector<test_system::journal_entry> out;
	for (auto &e : journal()) {
		// rfind with position 0 is a starts-with test: "layer_projection" and "discard_frame" are
		// kept, any other operation is dropped.
		if (e.op.rfind("layer_", 0) == 0 || e.op == "discard_frame") {
			out.push_back(e);
		}
	}
	return out;
}

void
frames_session::clear_journal()
{
	test_system::compositor_clear_journal(&xcn->base);
}

/*
 *
 * Scripted swapchain.
 *
 */

namespace {

scripted_swapchain *
ss(kvb_swapchain *xsc)
{
	return reinterpret_cast<scripted_swapchain *>(xsc);
}

kvb_result
next_result(scripted_swapchain *s, const std::string &op)
{
	// operator[] creates an empty list for an operation never scripted, which then always
	// succeeds; e.g. with two results queued for "wait", the first two waits return them in order
	// and later ones succeed.
	auto &list = s->results[op];
	if (list.empty()) {
		return KVB_SUCCESS;
	}
	kvb_result r = list.front();
	list.erase(list.begin());
	return r;
}

void
s_destroy(kvb_swapchain *xsc)
{
	delete ss(xsc);
}

kvb_result
s_acquire(kvb_swapchain *xsc, uint32_t *out_index)
{
	scripted_swapchain *s = ss(xsc);
	// The call is recorded even when the scripted result is a failure.
	s->calls.push_back("acquire");
	kvb_result r = next_result(s, "acquire");
	if (r == KVB_SUCCESS) {
		*out_index = s->next_index;
		// The index advances only on success and wraps: with 3 images, successive acquires yield
		// 0, 1, 2, 0.
		s->next_index = (s->next_index + 1) % xsc->image_count;
	}
	return r;
}

// Image-use increments and decrements are neither recorded nor scripted.
kvb_result
s_use(kvb_swapchain *, uint32_t)
{
	return KVB_SUCCESS;
}

kvb_result
s_wait(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	scripted_swapchain *s = ss(xsc);
	// Recorded as "wait <timeout_ns> <index>", matching the strings tests compare against.
	s->calls.push_back("wait " + std::to_string(timeout_ns) + " " + std::to_string(index));
	return next_result(s, "wait");
}

kvb_result
s_barrier(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	scripted_swapchain *s = ss(xsc);
	s->calls.push_back("barrier " + std::to_string(direction) + " " + std::to_string(index));
	return next_result(s, "barrier");
}

kvb_result
s_release(kvb_swapchain *xsc, uint32_t index)
{
	scripted_swapchain *s = ss(xsc);
	s->calls.push_back("release " + std::to_string(index));
	return next_result(s, "release");
}

// The one pending swapchain for hand_out_create; null once it has been handed out.
scripted_swapchain *g_hand_out;

// Ignores the create info and hands out the pending swapchain, whose reference count of 1 from
// creation becomes the caller's; clearing the pointer limits this to one create.
kvb_result
hand_out_create(kvb_compositor *, const kvb_swapchain_create_info *, kvb_swapchain **out_xsc)
{
	*out_xsc = &g_hand_out->base.base;
	g_hand_out = nullptr;
	return KVB_SUCCESS;
}

} // namespace

scripted_swapchain *
scripted_swapchain_create(uint32_t image_count)
{
	// Allocated with new, so only s_destroy (which deletes it) may free it.
	scripted_swapchain *s = new scripted_swapchain();
	kvb_swapchain *xsc = &s->base.base;
	// The single reference is the one the compositor hands to its caller.
	xsc->reference = 1;
	xsc->image_count = image_count;
	xsc->destroy = s_destroy;
	xsc->acquire_image = s_acquire;
	xsc->inc_image_use = s_use;
	xsc->dec_image_use = s_use;
	xsc->wait_image = s_wait;
	xsc->barrier_image = s_barrier;
	xsc->release_image = s_release;
	return s;
}

void
compositor_hand_out(kvb_compositor *xc, scripted_swapchain *ssc)
{
	g_hand_out = ssc;
	// Replaces the compositor's create_swapchain for the rest of its life; only the most recently
	// given swapchain is pending.
	xc->create_swapchain = hand_out_create;
}
