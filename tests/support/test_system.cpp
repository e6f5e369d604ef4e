// The test system: stands in for system assembly, display processors and
// compositors in tests. See test_system.h.

#include "test_system.h"

#include "kvb_input_names.h"
#include "os_time.h"
#include "u_device.h"
#include "u_space_overseer.h"
#include "u_system.h"
#include "u_system_devices.h"
#include "u_visibility_mask.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace test_system {

/*
 *
 * Head device.
 *
 */

namespace {

// Mutable state of a test head, kept outside the device block that u_device_allocate makes; the
// mutex guards every field.
struct head_impl
{
	std::mutex mutex;
	head_config config;
	kvb_space_relation pose{};
	// When not KVB_SUCCESS, every get_tracked_pose returns this result before the input name is
	// even looked at.
	kvb_result pose_result = KVB_SUCCESS;
	// Calls to ref_space_usage, begin_feature, end_feature and set_property, in the order they
	// came.
	std::vector<head_call> calls;
	// Counts every get_tracked_pose call, including ones that fail.
	uint32_t pose_calls = 0;
};

// Allocated by u_device_allocate: plain data only, the rest behind impl.
struct test_head
{
	// base must stay the first member: impl_of casts a kvb_device pointer straight to test_head,
	// and head_device_create allocates sizeof(test_head) so impl has room after it.
	kvb_device base;
	head_impl *impl;
};

head_impl *
impl_of(kvb_device *xdev)
{
	return reinterpret_cast<test_head *>(xdev)->impl;
}

kvb_result
head_update_inputs(kvb_device *xdev)
{
	// Every input gets the same timestamp, taken once per call.
	const int64_t now = os_monotonic_get_ns();
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		xdev->inputs[i].timestamp = now;
	}
	return KVB_SUCCESS;
}

kvb_result
head_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out_relation)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->pose_calls++;
	if (impl->pose_result != KVB_SUCCESS) {
		return impl->pose_result;
	}
	// The head pose is returned as stored; at_timestamp_ns plays no part.
	if (name == KVB_INPUT_GENERIC_HEAD_POSE) {
		*out_relation = impl->pose;
		return KVB_SUCCESS;
	}
	// A stage pose exists only when the config asks for a stage: identity orientation, zero
	// position, all relation bits set.
	if (name == KVB_INPUT_GENERIC_STAGE_SPACE_POSE && impl->config.stage) {
		kvb_space_relation stage{};
		stage.relation_flags = KVB_SPACE_RELATION_BITS_MASK;
		stage.pose.orientation.w = 1.0f;
		*out_relation = stage;
		return KVB_SUCCESS;
	}
	return KVB_ERROR_INPUT_UNSUPPORTED;
}

kvb_result
head_get_visibility_mask(kvb_device *xdev, uint32_t mask_type, uint32_t view_index, kvb_visibility_mask **out_mask)
{
	// Indexes past KVB_MAX_VIEWS are refused before the fov array is read.
	if (view_index >= KVB_MAX_VIEWS) {
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}
	u_visibility_mask_get_default(mask_type, &xdev->hmd->distortion.fov[view_index], out_mask);
	return KVB_SUCCESS;
}

kvb_result
head_ref_space_usage(kvb_device *xdev, uint32_t type, uint32_t name, bool used)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// The call is logged as type, name and used (as 1 or 0).
	impl->calls.push_back({"ref_space_usage", type, name, used ? 1 : 0});
	return KVB_SUCCESS;
}

kvb_result
head_begin_feature(kvb_device *xdev, uint32_t type)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->calls.push_back({"begin_feature", type, 0, 0});
	return KVB_SUCCESS;
}

kvb_result
head_end_feature(kvb_device *xdev, uint32_t type)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->calls.push_back({"end_feature", type, 0, 0});
	return KVB_SUCCESS;
}

kvb_result
head_set_property(kvb_device *xdev, uint32_t prop, int32_t value)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// The call is logged before the check below, so a rejected rendering mode still appears in the
	// calls list.
	impl->calls.push_back({"set_property", prop, value, 0});
	// Only the rendering mode is applied; it must lie in 0 to rendering_mode_count - 1, so with
	// three modes the value 3 fails and the current mode stays as it was.
	if (prop == KVB_DEVICE_PROPERTY_RENDERING_MODE) {
		if (value < 0 || (uint32_t)value >= xdev->rendering_mode_count) {
			return KVB_ERROR_OUTPUT_REQUEST_FAILURE;
		}
		xdev->hmd->current_rendering_mode = (uint32_t)value;
	}
	return KVB_SUCCESS;
}

kvb_result
head_get_property(kvb_device *xdev, uint32_t prop, int32_t *out_value)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	switch (prop) {
	case KVB_DEVICE_PROPERTY_RENDERING_MODE: *out_value = (int32_t)xdev->hmd->current_rendering_mode; return KVB_SUCCESS;
	// Reports the config's pins_rendering_mode as 1 or 0; any other property is NOT_IMPLEMENTED.
	case KVB_DEVICE_PROPERTY_PINNED_RENDERING_MODE: *out_value = impl->config.pins_rendering_mode ? 1 : 0; return KVB_SUCCESS;
	default: return KVB_ERROR_NOT_IMPLEMENTED;
	}
}

void
head_destroy(kvb_device *xdev)
{
	// impl is deleted first because its pointer lives inside the device block that u_device_free
	// releases.
	delete impl_of(xdev);
	u_device_free(xdev);
}

// Fills one rendering mode from its kind and the panel size. For a 1920x1080 panel, stereo_3d
// gives 960x540 views in a 2x1 atlas of 1920x540, and quad_3d gives 960x540 views in a 2x2 atlas
// of 1920x1080.
void
fill_mode(kvb_rendering_mode *mode, uint32_t index, mode_kind kind, const head_config &config)
{
	mode->mode_index = index;
	switch (kind) {
	case mode_kind::flat_2d:
		snprintf(mode->mode_name, sizeof(mode->mode_name), "2D");
		mode->view_count = 1;
		mode->view_scale_x = 1.0f;
		mode->view_scale_y = 1.0f;
		mode->hardware_display_3d = false;
		mode->tile_columns = 1;
		mode->tile_rows = 1;
		mode->flags = 0;
		break;
	case mode_kind::stereo_3d:
		snprintf(mode->mode_name, sizeof(mode->mode_name), "3D");
		mode->view_count = 2;
		mode->view_scale_x = 0.5f;
		mode->view_scale_y = 0.5f;
		mode->hardware_display_3d = true;
		mode->tile_columns = 2;
		mode->tile_rows = 1;
		mode->flags = KVB_RENDERING_MODE_FLAG_HAS_TRACKING;
		break;
	case mode_kind::quad_3d:
		snprintf(mode->mode_name, sizeof(mode->mode_name), "Quad 3D");
		mode->view_count = 4;
		mode->view_scale_x = 0.5f;
		mode->view_scale_y = 0.5f;
		mode->hardware_display_3d = true;
		mode->tile_columns = 2;
		mode->tile_rows = 2;
		mode->flags = KVB_RENDERING_MODE_FLAG_HAS_TRACKING;
		break;
	}

	uint32_t w = (uint32_t)((float)config.panel_width_pixels * mode->view_scale_x);
	uint32_t h = (uint32_t)((float)config.panel_height_pixels * mode->view_scale_y);
	// A scaled size that truncates to 0 (a 1-pixel panel at scale 0.5) falls back to the full
	// panel size.
	mode->view_width_pixels = w != 0 ? w : config.panel_width_pixels;
	mode->view_height_pixels = h != 0 ? h : config.panel_height_pixels;
	mode->atlas_width_pixels = mode->view_width_pixels * mode->tile_columns;
	mode->atlas_height_pixels = mode->view_height_pixels * mode->tile_rows;
}

} // namespace

kvb_device *
head_device_create(const head_config &config)
{
	// The stage pose needs a second input, so it only has a slot when config.stage is set.
	const size_t input_count = config.stage ? 2 : 1;
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE, sizeof(test_head),
	                                     input_count, 0);
	if (xdev == nullptr) {
		return nullptr;
	}

	head_impl *impl = new head_impl();
	impl->config = config;
	// Default pose: identity orientation, 1.6 m up, all relation bits set.
	impl->pose.relation_flags = KVB_SPACE_RELATION_BITS_MASK;
	impl->pose.pose.orientation.w = 1.0f;
	impl->pose.pose.position.y = 1.6f;
	reinterpret_cast<test_head *>(xdev)->impl = impl;

	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "%s", config.name.c_str());
	snprintf(xdev->serial, sizeof(xdev->serial), "%s", config.name.c_str());

	snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "Test Head Origin");
	xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;

	xdev->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;
	if (config.stage) {
		xdev->inputs[1].name = KVB_INPUT_GENERIC_STAGE_SPACE_POSE;
	}

	xdev->supported.orientation_tracking = true;
	xdev->supported.position_tracking = true;
	xdev->supported.stage = config.stage;
	xdev->supported.ref_space_usage = config.ref_space_usage;

	// Modes beyond KVB_MAX_RENDERING_MODES are dropped, and the rest keep their order as indexes.
	const size_t mode_count = config.modes.size() < KVB_MAX_RENDERING_MODES ? config.modes.size()
	                                                                        : KVB_MAX_RENDERING_MODES;
	xdev->rendering_mode_count = (uint32_t)mode_count;
	for (size_t i = 0; i < mode_count; i++) {
		fill_mode(&xdev->rendering_modes[i], (uint32_t)i, config.modes[i], config);
	}

	kvb_hmd_parts *hmd = xdev->hmd;
	hmd->screens[0].nominal_frame_interval_ns = 16666666;
	hmd->current_rendering_mode = config.current_mode;

	u_device_simple_info info{};
	info.display.w_pixels = config.panel_width_pixels;
	info.display.h_pixels = config.panel_height_pixels;
	info.display.w_meters = config.panel_width_m;
	info.display.h_meters = config.panel_height_m;
	// Every view gets the same fov from the config.
	for (float &fov : info.fov) {
		fov = config.fov_radians;
	}
	u_device_setup_side_by_side_views(xdev, &info);
	u_distortion_set_none(xdev);

	xdev->update_inputs = head_update_inputs;
	xdev->get_tracked_pose = head_get_tracked_pose;
	xdev->get_view_poses = u_device_get_view_poses;
	xdev->get_visibility_mask = head_get_visibility_mask;
	xdev->get_battery_status = u_device_ni_get_battery_status;
	xdev->ref_space_usage = head_ref_space_usage;
	xdev->set_property = head_set_property;
	xdev->get_property = head_get_property;
	// The feature callbacks are set only when the config asks for them; otherwise those slots keep
	// whatever u_device_allocate left in them.
	if (config.features) {
		xdev->begin_feature = head_begin_feature;
		xdev->end_feature = head_end_feature;
	}
	xdev->destroy = head_destroy;

	return xdev;
}

void
head_device_set_pose(kvb_device *xdev, const kvb_space_relation &relation)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// Read by later get_tracked_pose calls under the same mutex, so this may be called while
	// another thread polls the pose.
	impl->pose = relation;
}

void
head_device_set_pose_result(kvb_device *xdev, kvb_result ret)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->pose_result = ret;
}

std::vector<head_call>
head_device_calls(kvb_device *xdev)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// Returns a copy, so the caller can keep reading it while the device goes on logging.
	return impl->calls;
}

uint32_t
head_device_pose_calls(kvb_device *xdev)
{
	head_impl *impl = impl_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	return impl->pose_calls;
}

/*
 *
 * Other devices.
 *
 */

namespace {

// State of a non-head test device; config.pose is the pose reported for each pose input.
struct other_impl
{
	std::mutex mutex;
	device_config config;
	std::vector<head_call> calls;
};

struct test_other
{
	kvb_device base;
	other_impl *impl;
};

other_impl *
other_of(kvb_device *xdev)
{
	return reinterpret_cast<test_other *>(xdev)->impl;
}

kvb_result
other_update_inputs(kvb_device *xdev)
{
	const int64_t now = os_monotonic_get_ns();
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		xdev->inputs[i].timestamp = now;
	}
	return KVB_SUCCESS;
}

kvb_result
other_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out_relation)
{
	other_impl *impl = other_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		// A pose is given only for a name this device has whose low byte marks a pose input; every
		// such input reports the same config.pose.
		if (xdev->inputs[i].name == name && (name & 0xFFu) == KVB_INPUT_TYPE_POSE) {
			*out_relation = impl->config.pose;
			return KVB_SUCCESS;
		}
	}
	return KVB_ERROR_INPUT_UNSUPPORTED;
}

kvb_result
other_begin_feature(kvb_device *xdev, uint32_t type)
{
	other_impl *impl = other_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->calls.push_back({"begin_feature", type, 0, 0});
	return KVB_SUCCESS;
}

kvb_result
other_end_feature(kvb_device *xdev, uint32_t type)
{
	other_impl *impl = other_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->calls.push_back({"end_feature", type, 0, 0});
	return KVB_SUCCESS;
}

void
other_destroy(kvb_device *xdev)
{
	delete other_of(xdev);
	u_device_free(xdev);
}

kvb_device *
other_device_create(const device_config &config)
{
	// Without the HMD flag there are no hmd parts, and the input count comes from config.inputs.
	kvb_device *xdev =
	    u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(test_other), config.inputs.size(), 0);
	if (xdev == nullptr) {
		return nullptr;
	}
	other_impl *impl = new other_impl();
	impl->config = config;
	reinterpret_cast<test_other *>(xdev)->impl = impl;

	xdev->name = config.device_name;
	xdev->device_type = config.device_type;
	snprintf(xdev->str, sizeof(xdev->str), "%s", config.name.c_str());
	snprintf(xdev->serial, sizeof(xdev->serial), "%s", config.serial.c_str());
	snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "%s Origin", config.name.c_str());
	xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;
	for (size_t i = 0; i < config.inputs.size(); i++) {
		xdev->inputs[i].name = config.inputs[i];
		// Every configured input starts active.
		xdev->inputs[i].active = true;
	}
	xdev->supported.orientation_tracking = true;
	xdev->supported.position_tracking = true;
	xdev->supported.eye_gaze = config.eye_gaze;

	xdev->update_inputs = other_update_inputs;
	xdev->get_tracked_pose = other_get_tracked_pose;
	// Non-head devices have no view poses or visibility mask, so the stock not-implemented
	// functions fill those slots.
	xdev->get_view_poses = u_device_ni_get_view_poses;
	xdev->get_visibility_mask = u_device_ni_get_visibility_mask;
	xdev->get_battery_status = u_device_ni_get_battery_status;
	if (config.features) {
		xdev->begin_feature = other_begin_feature;
		xdev->end_feature = other_end_feature;
	}
	xdev->destroy = other_destroy;
	return xdev;
}

} // namespace

void
device_set_pose(kvb_device *xdev, const kvb_space_relation &relation)
{
	// Only valid on devices made by other_device_create, since other_of casts without checking.
	other_impl *impl = other_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->config.pose = relation;
}

std::vector<head_call>
device_calls(kvb_device *xdev)
{
	other_impl *impl = other_of(xdev);
	std::lock_guard<std::mutex> lock(impl->mutex);
	return impl->calls;
}

/*
 *
 * Swapchains.
 *
 */

namespace {

// Ring of released image indexes. head == tail means empty, and one slot always stays unused, so
// at most 15 indexes are queued.
constexpr uint32_t FIFO_SIZE = 16;

// Plain data: made with calloc, freed by its destroy.
struct test_swapchain
{
	// First member, so tsc can cast a kvb_swapchain pointer straight to test_swapchain.
	kvb_swapchain_native base;
	kvb_swapchain_create_info info;
	uint32_t fifo[FIFO_SIZE];
	uint32_t head;
	uint32_t tail;
	// Per-image use counters changed atomically by inc/dec_image_use.
	int32_t use[KVB_MAX_SWAPCHAIN_IMAGES];
};

test_swapchain *
tsc(kvb_swapchain *xsc)
{
	return reinterpret_cast<test_swapchain *>(xsc);
}

void
sc_destroy(kvb_swapchain *xsc)
{
	// free matches the calloc in swapchain_create.
	free(xsc);
}

kvb_result
sc_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	test_swapchain *sc = tsc(xsc);
	// Acquire pops the oldest queued index. After creation with 3 images, acquires return 0, 1, 2,
	// then NO_IMAGE_AVAILABLE until an image is released.
	if (sc->head == sc->tail) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	*out_index = sc->fifo[sc->head];
	sc->head = (sc->head + 1) % FIFO_SIZE;
	return KVB_SUCCESS;
}

kvb_result
sc_inc_image_use(kvb_swapchain *xsc, uint32_t index)
{
	if (index >= xsc->image_count) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	__atomic_add_fetch(&tsc(xsc)->use[index], 1, __ATOMIC_SEQ_CST);
	return KVB_SUCCESS;
}

kvb_result
sc_dec_image_use(kvb_swapchain *xsc, uint32_t index)
{
	if (index >= xsc->image_count) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	__atomic_sub_fetch(&tsc(xsc)->use[index], 1, __ATOMIC_SEQ_CST);
	return KVB_SUCCESS;
}

kvb_result
sc_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	// Never blocks: timeout_ns is ignored, and any in-range index counts as ready.
	return index < xsc->image_count ? KVB_SUCCESS : KVB_ERROR_NO_IMAGE_AVAILABLE;
}

kvb_result
sc_release_image(kvb_swapchain *xsc, uint32_t index)
{
	test_swapchain *sc = tsc(xsc);
	// Any in-range index is queued, whether or not it was acquired; a full ring refuses with
	// NO_IMAGE_AVAILABLE.
	if (index >= xsc->image_count || (sc->tail + 1) % FIFO_SIZE == sc->head) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	sc->fifo[sc->tail] = index;
	sc->tail = (sc->tail + 1) % FIFO_SIZE;
	return KVB_SUCCESS;
}

// Process-wide counter, changed with atomic builtins; ids start at 1.
uint64_t g_next_swapchain_id = 1;

} // namespace

kvb_result
swapchain_create(uint32_t image_count, const kvb_swapchain_create_info &info, kvb_swapchain **out_xsc)
{
	// Zero images or more than KVB_MAX_SWAPCHAIN_IMAGES is refused before allocating.
	if (image_count == 0 || image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		return KVB_ERROR_ALLOCATION;
	}
	test_swapchain *sc = static_cast<test_swapchain *>(calloc(1, sizeof(test_swapchain)));
	if (sc == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}

	kvb_swapchain *xsc = &sc->base.base;
	xsc->image_count = image_count;
	xsc->destroy = sc_destroy;
	xsc->acquire_image = sc_acquire_image;
	xsc->inc_image_use = sc_inc_image_use;
	xsc->dec_image_use = sc_dec_image_use;
	xsc->wait_image = sc_wait_image;
	xsc->release_image = sc_release_image;
	sc->base.unique_id = __atomic_fetch_add(&g_next_swapchain_id, 1, __ATOMIC_SEQ_CST);
	sc->info = info;

	for (uint32_t i = 0; i < image_count; i++) {
		// Fake handles: distinct, never opened.
		sc->base.images[i].handle = reinterpret_cast<kvb_native_handle>((uintptr_t)(0x1000 + i));
		// Four bytes per pixel, computed in 64 bits: 1920x1080 gives 8,294,400.
		sc->base.images[i].size = (uint64_t)info.width * info.height * 4;
		// Every image starts released, in index order.
		sc->fifo[sc->tail] = i;
		sc->tail = (sc->tail + 1) % FIFO_SIZE;
	}

	kvb_swapchain_reference(out_xsc, xsc);
	return KVB_SUCCESS;
}

kvb_swapchain_create_info
swapchain_info(kvb_swapchain *xsc)
{
	// Only valid on swapchains made by swapchain_create, since tsc casts without checking.
	return tsc(xsc)->info;
}

/*
 *
 * State.
 *
 */

struct state
{
	// Shared by the instance, prober, system compositor and its compositors; this one mutex guards
	// all fields.
	std::mutex mutex;
	system_config config;
	kvb_eye_positions eyes{};
	// Set by p_create_system after success; stays nullptr with no_head.
	kvb_device *head = nullptr;
	// Added by s_create_native_compositor and removed by c_destroy.
	std::vector<kvb_compositor *> compositors;
	std::vector<journal_entry> syscomp_journal;
};

namespace {

void
state_record(state *st, journal_entry entry)
{
	// Standalone compositors from compositor_create have no state, so their system-level events
	// are dropped here.
	if (st == nullptr) {
		return;
	}
	std::lock_guard<std::mutex> lock(st->mutex);
	st->syscomp_journal.push_back(std::move(entry));
}

/*
 *
 * Journaling compositor.
 *
 */

struct comp_impl
{
	std::mutex mutex;
	compositor_config config;
	kvb_session_event_sink *sink = nullptr;
	state *st = nullptr;
	std::vector<journal_entry> journal;
	// Per-operation result overrides from compositor_set_result, keyed by the op name.
	std::map<std::string, kvb_result> results;
	// Starts at -1 so the first frame handed out is 0; predict_frame and wait_frame share this
	// counter.
	int64_t frame_id = -1;
	// visible and focused start false whatever the config's initial values, so set_state compares
	// against these.
	bool visible = false;
	bool focused = false;
};

struct test_comp
{
	kvb_compositor_native base;
	comp_impl *impl;
};

comp_impl *
cimpl(kvb_compositor *xc)
{
	return reinterpret_cast<test_comp *>(xc)->impl;
}

template <typename T>
std::vector<uint8_t>
bytes_of(const T *record)
{
	// A null record gives empty bytes rather than a read.
	if (record == nullptr) {
		return {};
	}
	const uint8_t *p = reinterpret_cast<const uint8_t *>(record);
	return std::vector<uint8_t>(p, p + sizeof(T));
}

// Records the call and answers the result set for it.
kvb_result
record(kvb_compositor *xc, journal_entry entry, kvb_result default_result = KVB_SUCCESS)
{
	comp_impl *impl = cimpl(xc);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// An override wins over default_result in both directions; c_import_fence reports
	// NOT_IMPLEMENTED unless an override is set for "import_fence". The call is journaled whatever
	// the result.
	auto it = impl->results.find(entry.op);
	kvb_result ret = it != impl->results.end() ? it->second : default_result;
	impl->journal.push_back(std::move(entry));
	return ret;
}

journal_entry
entry(const char *op, int64_t a0 = 0, int64_t a1 = 0, int64_t a2 = 0, int64_t a3 = 0)
{
	journal_entry e;
	e.op = op;
	e.args[0] = a0;
	e.args[1] = a1;
	e.args[2] = a2;
	e.args[3] = a3;
	return e;
}

journal_entry
layer_entry(const char *op, kvb_device *xdev, const kvb_layer_data *data, kvb_swapchain *const *xsc, size_t count)
{
	journal_entry e = entry(op);
	e.bytes = bytes_of(data);
	e.xdev = xdev;
	// A null swapchain array adds no swapchains, whatever count says.
	for (size_t i = 0; i < count && xsc != nullptr; i++) {
		e.swapchains.push_back(xsc[i]);
	}
	return e;
}

size_t
view_swapchain_count(const kvb_layer_data *data)
{
	// Caps the number of per-view swapchains read from the caller's array at KVB_MAX_VIEWS.
	return data->view_count < KVB_MAX_VIEWS ? data->view_count : KVB_MAX_VIEWS;
}

kvb_result
c_get_swapchain_create_properties(kvb_compositor *xc,
                                  const kvb_swapchain_create_info *info,
                                  kvb_swapchain_create_properties *out_props)
{
	journal_entry e = entry("get_swapchain_create_properties");
	e.bytes = bytes_of(info);
	kvb_result ret = record(xc, std::move(e));
	if (ret == KVB_SUCCESS) {
		// out_props is written only on success.
		out_props->image_count = cimpl(xc)->config.swapchain_image_count;
		out_props->extra_bits = 0;
	}
	return ret;
}

kvb_result
c_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	journal_entry e = entry("create_swapchain");
	e.bytes = bytes_of(info);
	kvb_result ret = record(xc, std::move(e));
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The image count comes from the config, not from info.
	return swapchain_create(cimpl(xc)->config.swapchain_image_count, *info, out_xsc);
}

kvb_result
c_import_swapchain(kvb_compositor *xc,
                   const kvb_swapchain_create_info *info,
                   kvb_image_native *native_images,
                   uint32_t image_count,
                   kvb_swapchain **out_xsc)
{
	journal_entry e = entry("import_swapchain", image_count);
	e.bytes = bytes_of(info);
	kvb_result ret = record(xc, std::move(e));
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The caller's image_count is used and native_images is not read; the made swapchain has fake
	// handles.
	return swapchain_create(image_count, *info, out_xsc);
}

kvb_result
c_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	// Fence, semaphore and passthrough calls are journaled and report NOT_IMPLEMENTED unless an
	// override is set.
	return record(xc, entry("import_fence", (int64_t)(uintptr_t)handle), KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, struct kvb_compositor_semaphore **out_xcsem)
{
	return record(xc, entry("create_semaphore"), KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_create_passthrough(kvb_compositor *xc, const struct kvb_passthrough_create_info *info)
{
	return record(xc, entry("create_passthrough"), KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_create_passthrough_layer(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info)
{
	return record(xc, entry("create_passthrough_layer"), KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_destroy_passthrough(kvb_compositor *xc)
{
	return record(xc, entry("destroy_passthrough"), KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	journal_entry e = entry("begin_session", info->view_type);
	e.bytes = bytes_of(info);
	return record(xc, std::move(e));
}

kvb_result
c_end_session(kvb_compositor *xc)
{
	return record(xc, entry("end_session"));
}

kvb_result
c_predict_frame(kvb_compositor *xc,
                int64_t *out_frame_id,
                int64_t *out_wake_up_time_ns,
                int64_t *out_predicted_gpu_time_ns,
                int64_t *out_predicted_display_time_ns,
                int64_t *out_predicted_display_period_ns)
{
	comp_impl *impl = cimpl(xc);
	int64_t frame_id;
	int64_t period;
	{
		std::lock_guard<std::mutex> lock(impl->mutex);
		// The id is taken before record, so a failing call still uses up a frame id.
		frame_id = ++impl->frame_id;
		period = impl->config.frame_period_ns;
	}
	const int64_t now = os_monotonic_get_ns();
	kvb_result ret = record(xc, entry("predict_frame", frame_id));
	if (ret == KVB_SUCCESS) {
		*out_frame_id = frame_id;
		*out_wake_up_time_ns = now;
		*out_predicted_gpu_time_ns = now + period;
		*out_predicted_display_time_ns = now + 2 * period;
		*out_predicted_display_period_ns = period;
	}
	return ret;
}

kvb_result
c_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	return record(xc, entry("mark_frame", frame_id, point, when_ns));
}

kvb_result
c_wait_frame(kvb_compositor *xc,
             int64_t *out_frame_id,
             int64_t *out_predicted_display_time_ns,
             int64_t *out_predicted_display_period_ns)
{
	comp_impl *impl = cimpl(xc);
	int64_t frame_id;
	int64_t period;
	{
		std::lock_guard<std::mutex> lock(impl->mutex);
		frame_id = ++impl->frame_id;
		period = impl->config.frame_period_ns;
	}
	// Shares the counter with predict_frame, so predict then wait yields frames 0 and 1.
	kvb_result ret = record(xc, entry("wait_frame", frame_id));
	if (ret == KVB_SUCCESS) {
		*out_frame_id = frame_id;
		*out_predicted_display_time_ns = os_monotonic_get_ns() + 2 * period;
		*out_predicted_display_period_ns = period;
	}
	return ret;
}

kvb_result
c_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	return record(xc, entry("begin_frame", frame_id));
}

kvb_result
c_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	return record(xc, entry("discard_frame", frame_id));
}

kvb_result
c_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	// Frame id and display time go into the args, and the whole frame data into bytes.
	journal_entry e = entry("layer_begin", data->frame_id, data->display_time_ns);
	e.bytes = bytes_of(data);
	return record(xc, std::move(e));
}

kvb_result
c_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return record(xc, layer_entry("layer_projection", xdev, data, xsc, view_swapchain_count(data)));
}

kvb_result
c_layer_projection_depth(kvb_compositor *xc,
                         kvb_device *xdev,
                         kvb_swapchain *const xsc[],
                         kvb_swapchain *const d_xsc[],
                         const kvb_layer_data *data)
{
	// Color swapchains come first, then depth: view_count 2 records four swapchains.
	journal_entry e = layer_entry("layer_projection_depth", xdev, data, xsc, view_swapchain_count(data));
	for (size_t i = 0; i < view_swapchain_count(data); i++) {
		e.swapchains.push_back(d_xsc[i]);
	}
	return record(xc, std::move(e));
}

// Each single-layer operation journals under its own name with exactly one swapchain.
#define TEST_SINGLE_LAYER(NAME)                                                                                        \
	kvb_result c_##NAME(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)     \
	{                                                                                                              \
		return record(xc, layer_entry(#NAME, xdev, data, &xsc, 1));                                            \
	}

TEST_SINGLE_LAYER(layer_quad)
TEST_SINGLE_LAYER(layer_cube)
TEST_SINGLE_LAYER(layer_cylinder)
TEST_SINGLE_LAYER(layer_equirect1)
TEST_SINGLE_LAYER(layer_equirect2)
TEST_SINGLE_LAYER(layer_window_space)
TEST_SINGLE_LAYER(layer_local_2d)

kvb_result
c_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	return record(xc, layer_entry("layer_passthrough", xdev, data, nullptr, 0));
}

kvb_result
c_layer_zone_3d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return record(xc, layer_entry("layer_zone_3d", xdev, data, xsc, view_swapchain_count(data)));
}

kvb_result
c_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	return record(xc, entry("layer_commit", (int64_t)(uintptr_t)sync_handle));
}

kvb_result
c_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *sem, uint64_t value)
{
	return record(xc, entry("layer_commit_with_semaphore", (int64_t)(uintptr_t)sem, (int64_t)value),
	              KVB_ERROR_NOT_IMPLEMENTED);
}

kvb_result
c_get_display_refresh_rate(kvb_compositor *xc, float *out_display_refresh_rate_hz)
{
	kvb_result ret = record(xc, entry("get_display_refresh_rate"));
	if (ret == KVB_SUCCESS) {
		// record has released the lock by now, so it is taken again to read the rate.
		std::lock_guard<std::mutex> lock(cimpl(xc)->mutex);
		*out_display_refresh_rate_hz = cimpl(xc)->config.refresh_rate_hz;
	}
	return ret;
}

kvb_result
c_request_display_refresh_rate(kvb_compositor *xc, float display_refresh_rate_hz)
{
	journal_entry e = entry("request_display_refresh_rate");
	// The requested rate is kept only as the float's raw bytes.
	e.bytes = bytes_of(&display_refresh_rate_hz);
	return record(xc, std::move(e));
}

kvb_result
c_request_display_mode(kvb_compositor *xc, bool enable_3d)
{
	return record(xc, entry("request_display_mode", enable_3d ? 1 : 0));
}

kvb_result
c_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index, uint32_t second_value, uint32_t third_value)
{
	return record(xc, entry("request_rendering_mode", mode_index, second_value, third_value));
}

kvb_result
c_set_performance_level(kvb_compositor *xc, int32_t domain, int32_t level)
{
	return record(xc, entry("set_performance_level", domain, level));
}

kvb_result
c_get_reference_bounds_rect(kvb_compositor *xc, int32_t reference_space_type, float out_bounds[2])
{
	// Bounds are reported unavailable unless an override is set; out_bounds is not written.
	kvb_result ret = record(xc, entry("get_reference_bounds_rect", reference_space_type),
	                        KVB_SPACE_BOUNDS_UNAVAILABLE);
	return ret;
}

kvb_result
c_set_thread_hint(kvb_compositor *xc, int32_t hint, int32_t thread_id)
{
	return record(xc, entry("set_thread_hint", hint, thread_id));
}

void
c_destroy(kvb_compositor *xc)
{
	// The compositor is removed from the shared list and its destruction logged in the system
	// journal under one lock, before its memory goes.
	comp_impl *impl = cimpl(xc);
	state *st = impl->st;
	if (st != nullptr) {
		std::lock_guard<std::mutex> lock(st->mutex);
		auto &list = st->compositors;
		for (auto it = list.begin(); it != list.end(); ++it) {
			if (*it == xc) {
				list.erase(it);
				break;
			}
		}
		st->syscomp_journal.push_back(entry("compositor_destroy", (int64_t)(uintptr_t)xc));
	}
	delete impl;
	free(xc);
}

kvb_result
create_compositor(const compositor_config &config,
                  kvb_session_event_sink *sink,
                  state *st,
                  kvb_compositor_native **out_xcn)
{
	// calloc zeroes the whole block, so slots left unset below stay null.
	test_comp *tc = static_cast<test_comp *>(calloc(1, sizeof(test_comp)));
	if (tc == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	comp_impl *impl = new comp_impl();
	impl->config = config;
	impl->sink = sink;
	impl->st = st;
	tc->impl = impl;

	kvb_compositor *xc = &tc->base.base;
	// Formats beyond KVB_MAX_SWAPCHAIN_FORMATS_INFO are dropped.
	const size_t format_count =
	    config.formats.size() < KVB_MAX_SWAPCHAIN_FORMATS_INFO ? config.formats.size() : KVB_MAX_SWAPCHAIN_FORMATS_INFO;
	xc->info.format_count = (uint32_t)format_count;
	for (size_t i = 0; i < format_count; i++) {
		xc->info.formats[i] = config.formats[i];
	}
	xc->info.max_texture_size = config.max_texture_size;
	xc->info.initial_visible = config.initial_visible ? 1 : 0;
	xc->info.initial_focused = config.initial_focused ? 1 : 0;

	xc->get_swapchain_create_properties = c_get_swapchain_create_properties;
	xc->create_swapchain = c_create_swapchain;
	xc->import_swapchain = c_import_swapchain;
	xc->import_fence = c_import_fence;
	xc->create_semaphore = c_create_semaphore;
	xc->create_passthrough = c_create_passthrough;
	xc->create_passthrough_layer = c_create_passthrough_layer;
	xc->destroy_passthrough = c_destroy_passthrough;
	xc->begin_session = c_begin_session;
	xc->end_session = c_end_session;
	xc->predict_frame = c_predict_frame;
	xc->mark_frame = c_mark_frame;
	xc->wait_frame = c_wait_frame;
	xc->begin_frame = c_begin_frame;
	xc->discard_frame = c_discard_frame;
	xc->layer_begin = c_layer_begin;
	xc->layer_projection = c_layer_projection;
	xc->layer_projection_depth = c_layer_projection_depth;
	xc->layer_quad = c_layer_quad;
	// Optional layer kinds get a null slot when the config turns them off, so callers see the kind
	// as unsupported.
	xc->layer_cube = config.layer_cube ? c_layer_cube : nullptr;
	xc->layer_cylinder = config.layer_cylinder ? c_layer_cylinder : nullptr;
	xc->layer_equirect1 = config.layer_equirect1 ? c_layer_equirect1 : nullptr;
	xc->layer_equirect2 = config.layer_equirect2 ? c_layer_equirect2 : nullptr;
	xc->layer_passthrough = config.layer_passthrough ? c_layer_passthrough : nullptr;
	xc->layer_window_space = c_layer_window_space;
	xc->layer_local_2d = c_layer_local_2d;
	xc->layer_zone_3d = config.layer_zone_3d ? c_layer_zone_3d : nullptr;
	xc->layer_commit = c_layer_commit;
	xc->layer_commit_with_semaphore = c_layer_commit_with_semaphore;
	// Both refresh-rate slots appear or vanish together.
	xc->get_display_refresh_rate = config.refresh_rate_slots ? c_get_display_refresh_rate : nullptr;
	xc->request_display_refresh_rate = config.refresh_rate_slots ? c_request_display_refresh_rate : nullptr;
	xc->request_display_mode = c_request_display_mode;
	xc->request_rendering_mode = c_request_rendering_mode;
	xc->set_performance_level = c_set_performance_level;
	xc->get_reference_bounds_rect = config.reference_bounds_slot ? c_get_reference_bounds_rect : nullptr;
	xc->destroy = c_destroy;
	xc->set_thread_hint = c_set_thread_hint;

	*out_xcn = &tc->base;
	return KVB_SUCCESS;
}

} // namespace

kvb_result
compositor_create(const compositor_config &config, kvb_session_event_sink *sink, kvb_compositor_native **out_xcn)
{
	// No shared state: c_destroy will not touch any list or system journal.
	return create_compositor(config, sink, nullptr, out_xcn);
}

std::vector<journal_entry>
compositor_journal(kvb_compositor *xc)
{
	comp_impl *impl = cimpl(xc);
	std::lock_guard<std::mutex> lock(impl->mutex);
	return impl->journal;
}

void
compositor_clear_journal(kvb_compositor *xc)
{
	comp_impl *impl = cimpl(xc);
	std::lock_guard<std::mutex> lock(impl->mutex);
	impl->journal.clear();
}

void
compositor_set_result(kvb_compositor *xc, const std::string &op, kvb_result ret)
{
	comp_impl *impl = cimpl(xc);
	std::lock_guard<std::mutex> lock(impl->mutex);
	// The override lasts for every later call of op until it is replaced.
	impl->results[op] = ret;
}

kvb_result
compositor_push_event(kvb_compositor *xc, const kvb_session_event &xse)
{
	kvb_session_event_sink *sink = compositor_sink(xc);
	if (sink == nullptr) {
		// A compositor made without a sink cannot take events, which is reported as no session.
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	return kvb_session_event_sink_push(sink, &xse);
}

kvb_session_event_sink *
compositor_sink(kvb_compositor *xc)
{
	comp_impl *impl = cimpl(xc);
	std::lock_guard<std::mutex> lock(impl->mutex);
	return impl->sink;
}

/*
 *
 * System compositor.
 *
 */

namespace {

struct test_syscomp
{
	// First member, so sstate can cast the system compositor pointer back.
	kvb_system_compositor base;
	state *st;
};

state *
sstate(kvb_system_compositor *xsysc)
{
	return reinterpret_cast<test_syscomp *>(xsysc)->st;
}

kvb_result
m_set_state(kvb_system_compositor *xsysc, kvb_compositor *xc, bool visible, bool focused)
{
	// Every call is logged, but an event is pushed only on change; since impl starts hidden and
	// unfocused, a first call of (false, false) pushes nothing.
	state_record(sstate(xsysc), entry("set_state", (int64_t)(uintptr_t)xc, visible, focused));

	comp_impl *impl = cimpl(xc);
	kvb_session_event_sink *sink;
	{
		std::lock_guard<std::mutex> lock(impl->mutex);
		if (impl->visible == visible && impl->focused == focused) {
			return KVB_SUCCESS;
		}
		impl->visible = visible;
		impl->focused = focused;
		sink = impl->sink;
	}
	if (sink == nullptr) {
		return KVB_SUCCESS;
	}
	kvb_session_event xse{};
	xse.state.type = KVB_SESSION_EVENT_STATE_CHANGE;
	xse.state.visible = visible;
	xse.state.focused = focused;
	return kvb_session_event_sink_push(sink, &xse);
}

kvb_result
m_set_z_order(kvb_system_compositor *xsysc, kvb_compositor *xc, int64_t z_order)
{
	state_record(sstate(xsysc), entry("set_z_order", (int64_t)(uintptr_t)xc, z_order));
	return KVB_SUCCESS;
}

// Unlike compositor_push_event, a missing sink is success here.
kvb_result
push_to(kvb_compositor *xc, const kvb_session_event &xse)
{
	kvb_session_event_sink *sink = compositor_sink(xc);
	return sink != nullptr ? kvb_session_event_sink_push(sink, &xse) : KVB_SUCCESS;
}

kvb_result
m_set_main_app_visibility(kvb_system_compositor *xsysc, kvb_compositor *xc, bool visible)
{
	state_record(sstate(xsysc), entry("set_main_app_visibility", (int64_t)(uintptr_t)xc, visible));
	kvb_session_event xse{};
	xse.overlay.type = KVB_SESSION_EVENT_OVERLAY_CHANGE;
	xse.overlay.visible = visible;
	return push_to(xc, xse);
}

kvb_result
m_notify_loss_pending(kvb_system_compositor *xsysc, kvb_compositor *xc, int64_t loss_time_ns)
{
	state_record(sstate(xsysc), entry("notify_loss_pending", (int64_t)(uintptr_t)xc, loss_time_ns));
	kvb_session_event xse{};
	xse.loss_pending.type = KVB_SESSION_EVENT_LOSS_PENDING;
	xse.loss_pending.loss_time_ns = loss_time_ns;
	return push_to(xc, xse);
}

kvb_result
m_notify_lost(kvb_system_compositor *xsysc, kvb_compositor *xc)
{
	state_record(sstate(xsysc), entry("notify_lost", (int64_t)(uintptr_t)xc));
	kvb_session_event xse{};
	xse.lost.type = KVB_SESSION_EVENT_LOST;
	return push_to(xc, xse);
}

kvb_result
m_notify_display_refresh_changed(kvb_system_compositor *xsysc, kvb_compositor *xc, float from_hz, float to_hz)
{
	// The from and to rates go only into the pushed event, not into the journal entry.
	journal_entry e = entry("notify_display_refresh_changed", (int64_t)(uintptr_t)xc);
	state_record(sstate(xsysc), std::move(e));
	kvb_session_event xse{};
	xse.display.type = KVB_SESSION_EVENT_DISPLAY_REFRESH_RATE_CHANGE;
	xse.display.from_display_refresh_rate_hz = from_hz;
	xse.display.to_display_refresh_rate_hz = to_hz;
	return push_to(xc, xse);
}

// Positional initialiser: the order must match the fields of kvb_multi_compositor_control.
const kvb_multi_compositor_control test_xmcc = {
    m_set_state,           m_set_z_order, m_set_main_app_visibility, m_notify_loss_pending, m_notify_lost,
    m_notify_display_refresh_changed,
};

kvb_result
s_create_native_compositor(kvb_system_compositor *xsysc,
                           const kvb_session_info *xsi,
                           kvb_session_event_sink *xses,
                           kvb_compositor_native **out_xcn)
{
	state *st = sstate(xsysc);
	// The request is logged before the configured result is checked, so refused creations appear
	// in the journal too.
	journal_entry e = entry("create_native_compositor");
	e.bytes = bytes_of(xsi);
	state_record(st, std::move(e));

	compositor_config config;
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		if (st->config.create_native_compositor_result != KVB_SUCCESS) {
			return st->config.create_native_compositor_result;
		}
		// The config is copied under the lock and the compositor built outside it, since
		// create_compositor does not lock st.
		config = st->config.compositor;
	}

	kvb_compositor_native *xcn = nullptr;
	kvb_result ret = create_compositor(config, xses, st, &xcn);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		st->compositors.push_back(&xcn->base);
	}
	*out_xcn = xcn;
	return KVB_SUCCESS;
}

void
s_destroy(kvb_system_compositor *xsysc)
{
	// Frees only this block; the state belongs to the instance.
	free(xsysc);
}

bool
s_request_mode_flip(kvb_system_compositor *xsysc, int32_t target_display_mode)
{
	state_record(sstate(xsysc), entry("request_mode_flip", target_display_mode));
	return true;
}

bool
s_set_workspace_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig)
{
	// A null rig records kind 0 and empty bytes.
	journal_entry e = entry("set_workspace_view_rig", rig != nullptr ? rig->kind : 0);
	e.bytes = bytes_of(rig);
	state_record(sstate(xsysc), std::move(e));
	return true;
}

void
fill_info(kvb_system_compositor_info *info, const system_config &config, kvb_device *head)
{
	const head_config &hc = config.head;

	// Views split the panel width evenly: two views on 1920 pixels recommend 960 each. Without a
	// head, two views are assumed, and max equals recommended.
	const uint32_t view_count = head != nullptr ? (uint32_t)head->hmd->view_count : 2;
	for (uint32_t i = 0; i < view_count && i < KVB_MAX_VIEWS; i++) {
		info->views[i].recommended.width_pixels = hc.panel_width_pixels / view_count;
		info->views[i].recommended.height_pixels = hc.panel_height_pixels;
		info->views[i].recommended.sample_count = 1;
		info->views[i].max = info->views[i].recommended;
	}
	info->max_layers = KVB_MAX_LAYERS;
	info->supported_blend_modes[0] = KVB_BLEND_MODE_OPAQUE;
	info->supported_blend_mode_count = 1;
	info->refresh_rate_count = 1;
	info->refresh_rates_hz[0] = config.compositor.refresh_rate_hz;

	info->display_width_m = hc.panel_width_m;
	info->display_height_m = hc.panel_height_m;
	info->recommended_view_scale_x = 1.0f;
	info->recommended_view_scale_y = 1.0f;
	info->nominal_viewer_x_m = 0.0f;
	info->nominal_viewer_y_m = 0.0f;
	info->nominal_viewer_z_m = 0.65f;
	info->display_pixel_width = hc.panel_width_pixels;
	info->display_pixel_height = hc.panel_height_pixels;
	info->panel_desktop_width = hc.panel_width_pixels;
	info->panel_desktop_height = hc.panel_height_pixels;
	info->panel_is_primary = true;
	info->panel_confirmed = true;
	snprintf(info->monitor_device_name, sizeof(info->monitor_device_name), "\\\\.\\DISPLAY1");
	snprintf(info->active_plugin_identifier, sizeof(info->active_plugin_identifier), "test");

	// Across all modes, the recommended scale becomes the smallest positive scale (at most 1) and
	// the max atlas the largest atlas. 2D plus 3D gives a scale of 0.5. Without a head, the atlas
	// maximums stay at the zero from calloc.
	bool tracking = false;
	if (head != nullptr) {
		for (uint32_t i = 0; i < head->rendering_mode_count; i++) {
			const kvb_rendering_mode &mode = head->rendering_modes[i];
			tracking |= (mode.flags & KVB_RENDERING_MODE_FLAG_HAS_TRACKING) != 0;
			if (mode.view_scale_x > 0.0f && mode.view_scale_x < info->recommended_view_scale_x) {
				info->recommended_view_scale_x = mode.view_scale_x;
			}
			if (mode.view_scale_y > 0.0f && mode.view_scale_y < info->recommended_view_scale_y) {
				info->recommended_view_scale_y = mode.view_scale_y;
			}
			if (mode.atlas_width_pixels > info->max_atlas_width) {
				info->max_atlas_width = mode.atlas_width_pixels;
			}
			if (mode.atlas_height_pixels > info->max_atlas_height) {
				info->max_atlas_height = mode.atlas_height_pixels;
			}
		}
	}
	// Both eye-tracking fields depend only on whether any mode has the tracking flag.
	info->supported_eye_tracking_modes = tracking ? 0x3 : 0x0;
	info->default_eye_tracking_mode = tracking ? 1 : 0;
	info->is_service = config.service_mode;
}

kvb_system_compositor *
syscomp_create(state *st)
{
	test_syscomp *ts = static_cast<test_syscomp *>(calloc(1, sizeof(test_syscomp)));
	if (ts == nullptr) {
		return nullptr;
	}
	ts->st = st;
	kvb_system_compositor *xsysc = &ts->base;
	system_config config;
	kvb_device *head;
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		config = st->config;
		head = st->head;
	}
	fill_info(&xsysc->info, config, head);
	// Service mode exposes no multi-compositor control; set_service_mode can change this later.
	xsysc->xmcc = config.service_mode ? nullptr : const_cast<kvb_multi_compositor_control *>(&test_xmcc);
	xsysc->create_native_compositor = s_create_native_compositor;
	xsysc->destroy = s_destroy;
	xsysc->request_mode_flip = s_request_mode_flip;
	xsysc->set_workspace_view_rig = s_set_workspace_view_rig;
	return xsysc;
}

/*
 *
 * Prober and instance.
 *
 */

struct test_prober
{
	kvb_prober base;
	state *st;
};

kvb_result
p_probe(kvb_prober *xp)
{
	state *st = reinterpret_cast<test_prober *>(xp)->st;
	std::lock_guard<std::mutex> lock(st->mutex);
	return st->config.probe_result;
}

kvb_result
p_create_system(kvb_prober *xp,
                kvb_session_event_sink *broadcast,
                kvb_system_devices **out_xsysd,
                kvb_space_overseer **out_xso)
{
	state *st = reinterpret_cast<test_prober *>(xp)->st;
	system_config config;
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		// The config is copied once under the lock, and the devices are built from the copy.
		config = st->config;
	}

	struct u_system_devices_static *usysds = u_system_devices_static_allocate();
	if (usysds == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}

	kvb_device *head = nullptr;
	// The head, when there is one, always takes slot 0.
	if (!config.no_head) {
		head = head_device_create(config.head);
		if (head == nullptr) {
			kvb_system_devices *xsysd = &usysds->base;
			kvb_system_devices_destroy(&xsysd);
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		usysds->base.xdevs[0] = head;
		usysds->base.xdev_count = 1;
		usysds->base.static_roles.head = head;
	}
	kvb_device *roles[3] = {nullptr, nullptr, nullptr}; // left, right, gamepad
	for (const device_config &dc : config.devices) {
		// Devices past KVB_SYSTEM_MAX_DEVICES are skipped without error.
		if (usysds->base.xdev_count >= KVB_SYSTEM_MAX_DEVICES) {
			break;
		}
		kvb_device *xdev = other_device_create(dc);
		if (xdev == nullptr) {
			// The partly filled device set is handed to kvb_system_devices_destroy before failing.
			kvb_system_devices *xsysd = &usysds->base;
			kvb_system_devices_destroy(&xsysd);
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		usysds->base.xdevs[usysds->base.xdev_count++] = xdev;
		switch (dc.role) {
		case device_role::left: roles[0] = xdev; break;
		case device_role::right: roles[1] = xdev; break;
		case device_role::gamepad: roles[2] = xdev; break;
		// Eyes are set as a static role directly; left, right and gamepad go through finalize.
		case device_role::eyes: usysds->base.static_roles.eyes = xdev; break;
		case device_role::none: break;
		}
	}
	u_system_devices_static_finalize(usysds, roles[0], roles[1], roles[2]);

	u_space_overseer *uso = u_space_overseer_create(broadcast);
	if (uso == nullptr) {
		kvb_system_devices *xsysd = &usysds->base;
		kvb_system_devices_destroy(&xsysd);
		return KVB_ERROR_ALLOCATION;
	}
	// Local space sits 1.6 m up with identity orientation, the same height as the head's default
	// pose.
	const kvb_pose local_offset = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.6f, 0.0f}};
	u_space_overseer_legacy_setup(uso, usysds->base.xdevs, (uint32_t)usysds->base.xdev_count, head, &local_offset,
	                              false, config.per_session_local_spaces);

	{
		std::lock_guard<std::mutex> lock(st->mutex);
		// st->head is set only after everything succeeded, so fill_info never sees a head from a
		// failed creation.
		st->head = head;
	}
	*out_xsysd = &usysds->base;
	*out_xso = u_space_overseer_base(uso);
	return KVB_SUCCESS;
}

void
p_destroy(kvb_prober **xp_ptr)
{
	free(*xp_ptr);
	*xp_ptr = nullptr;
}

struct test_instance
{
	kvb_instance base;
	state *st;
	kvb_prober *xp;
};

kvb_result
i_create_system(kvb_instance *xinst,
                kvb_system **out_xsys,
                kvb_system_devices **out_xsysd,
                kvb_space_overseer **out_xso,
                kvb_system_compositor **out_xsysc)
{
	test_instance *ti = reinterpret_cast<test_instance *>(xinst);

	struct u_system *usys = u_system_init();
	if (usys == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}

	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	// Devices come through u_system_devices_probe_and_create, which is given this instance.
	kvb_result ret = u_system_devices_probe_and_create(xinst, &usys->broadcast, &xsysd, &xso);
	if (ret != KVB_SUCCESS) {
		u_system_fini(&usys->base);
		return ret;
	}

	// System properties are filled from the head's name, and only when a head exists.
	if (xsysd->static_roles.head != nullptr) {
		u_system_fill_properties(usys, xsysd->static_roles.head->str);
	}

	kvb_system_compositor *xsysc = nullptr;
	bool no_system_compositor;
	{
		std::lock_guard<std::mutex> lock(ti->st->mutex);
		no_system_compositor = ti->st->config.no_system_compositor;
	}
	// A system compositor is made only when the caller asks for one and the config allows it;
	// otherwise a caller who asked gets nullptr.
	if (out_xsysc != nullptr && !no_system_compositor) {
		xsysc = syscomp_create(ti->st);
		if (xsysc == nullptr) {
			kvb_space_overseer_destroy(&xso);
			kvb_system_devices_destroy(&xsysd);
			u_system_fini(&usys->base);
			return KVB_ERROR_ALLOCATION;
		}
		u_system_set_system_compositor(usys, xsysc);
	}

	*out_xsys = &usys->base;
	*out_xsysd = xsysd;
	*out_xso = xso;
	if (out_xsysc != nullptr) {
		*out_xsysc = xsysc;
	}
	return KVB_SUCCESS;
}

kvb_result
i_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	*out_xp = reinterpret_cast<test_instance *>(xinst)->xp;
	return KVB_SUCCESS;
}

void
i_destroy(kvb_instance *xinst)
{
	test_instance *ti = reinterpret_cast<test_instance *>(xinst);
	// The prober goes first, then the shared state, then the instance; a system compositor from
	// this instance must not be used after this, as it reads the same state.
	kvb_prober_destroy(&ti->xp);
	delete ti->st;
	free(ti);
}

} // namespace

kvb_result
instance_create(const system_config &config, kvb_instance **out_xinst)
{
	// A configured failure is returned before anything is allocated.
	if (config.instance_create_result != KVB_SUCCESS) {
		return config.instance_create_result;
	}

	test_instance *ti = static_cast<test_instance *>(calloc(1, sizeof(test_instance)));
	test_prober *tp = static_cast<test_prober *>(calloc(1, sizeof(test_prober)));
	if (ti == nullptr || tp == nullptr) {
		// free of nullptr does nothing, so whichever allocation succeeded is released.
		free(ti);
		free(tp);
		return KVB_ERROR_ALLOCATION;
	}

	state *st = new state();
	st->config = config;

	// Only what system creation uses; the discovery operations stay empty.
	tp->base.probe = p_probe;
	tp->base.create_system = p_create_system;
	tp->base.destroy = p_destroy;
	tp->st = st;

	ti->base.create_system = i_create_system;
	ti->base.get_prober = i_get_prober;
	ti->base.destroy = i_destroy;
	// The creation time is taken from the monotonic clock.
	ti->base.startup_timestamp = os_monotonic_get_ns();
	ti->st = st;
	ti->xp = &tp->base;

	*out_xinst = &ti->base;
	return KVB_SUCCESS;
}

state *
instance_state(kvb_instance *xinst)
{
	return reinterpret_cast<test_instance *>(xinst)->st;
}

void
set_eye_positions(state *st, const kvb_eye_positions &eyes)
{
	std::lock_guard<std::mutex> lock(st->mutex);
	st->eyes = eyes;
}

bool
get_eye_positions(state *st, kvb_eye_positions *out_eyes)
{
	std::lock_guard<std::mutex> lock(st->mutex);
	*out_eyes = st->eyes;
	// The stored eyes are copied out even when invalid; the return value tells whether they are
	// valid.
	return st->eyes.valid != 0;
}

void
set_service_mode(kvb_system_compositor *xsysc, bool service_mode)
{
	state *st = sstate(xsysc);
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		st->config.service_mode = service_mode;
	}
	// Updates the config for system compositors made later, and the info and control of this one
	// now.
	xsysc->info.is_service = service_mode;
	xsysc->xmcc = service_mode ? nullptr : const_cast<kvb_multi_compositor_control *>(&test_xmcc);
}

kvb_device *
state_head(state *st)
{
	std::lock_guard<std::mutex> lock(st->mutex);
	return st->head;
}

std::vector<kvb_compositor *>
state_compositors(state *st)
{
	std::lock_guard<std::mutex> lock(st->mutex);
	// Returns a copy, so compositors can be made or destroyed while the caller walks the list.
	return st->compositors;
}

std::vector<journal_entry>
system_compositor_journal(kvb_system_compositor *xsysc)
{
	state *st = sstate(xsysc);
	std::lock_guard<std::mutex> lock(st->mutex);
	return st->syscomp_journal;
}

} // namespace test_system
