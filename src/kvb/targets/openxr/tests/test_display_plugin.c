// A display-processor plug-in for the tests of the in-process system: a head
// device of its own ("Test 3D Display": a 2D and a tracked 3D mode on a
// 3840 x 2160 panel), fixed display information, a claim on every monitor
// and no display processors. The runtime loads it from the registry as it
// loads any plug-in.
//
// HVN_TEST_DP_DECLINE_INFO=1 makes get_display_info decline, as a plug-in
// does while its panel is not known. A query with a head the plug-in did not
// make (or already destroyed) is reported on standard error and declined.
// HVN_TEST_DP_PANEL="WxH" reports another pixel size.
// HVN_TEST_DP_ZONE_CAPS="supported,columns,rows,wish,granularity" adds a D3D11
// factory whose display processor answers those zone capabilities (and weaves
// nothing).
#include "kvb_device.h"
#include "kvb_display_processor.h"
#include "kvb_plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Panel size used for the head's screen and as the default size get_display_info reports.
#define PANEL_W 3840u
#define PANEL_H 2160u

// Allocated as one zeroed block; base comes first, so the kvb_device pointer handed out is the
// block's address, which head_destroy frees.
struct test_head
{
	kvb_device base;
	kvb_hmd_parts hmd;
	kvb_input inputs[1];
	kvb_tracking_origin origin;
};

static kvb_result
head_update_inputs(kvb_device *xdev)
{
	return KVB_SUCCESS;
}

// Ignores name and time: always the identity orientation 1.6 m up, with orientation and position
// both valid and tracked.
static kvb_result
head_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_ns, kvb_space_relation *out)
{
	memset(out, 0, sizeof(*out));
	out->pose.orientation.w = 1.0f;
	out->pose.position.y = 1.6f;
	out->relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT |
	                      KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT | KVB_SPACE_RELATION_POSITION_TRACKED_BIT;
	return KVB_SUCCESS;
}

// Each view takes the head's stored field of view and sits on x at half the eye distance: view 0
// to the left, every later view to the right. E.g. eye_relation x 0.064 gives -0.032 and +0.032.
// At most KVB_MAX_VIEWS views are written.
static kvb_result
head_get_view_poses(kvb_device *xdev,
                    const kvb_vec3 *eye_relation,
                    int64_t at_ns,
                    uint32_t view_count,
                    kvb_space_relation *out_head,
                    kvb_fov *out_fovs,
                    kvb_pose *out_poses)
{
	head_get_tracked_pose(xdev, 0, at_ns, out_head);
	for (uint32_t i = 0; i < view_count && i < KVB_MAX_VIEWS; i++) {
		out_fovs[i] = xdev->hmd->distortion.fov[i];
		memset(&out_poses[i], 0, sizeof(out_poses[i]));
		out_poses[i].orientation.w = 1.0f;
		out_poses[i].position.x = (i == 0 ? -0.5f : 0.5f) * eye_relation->x;
	}
	return KVB_SUCCESS;
}

// Ignores prop and reports the current rendering mode index.
static kvb_result
head_get_property(kvb_device *xdev, uint32_t prop, int32_t *out_value)
{
	*out_value = (int32_t)xdev->hmd->current_rendering_mode;
	return KVB_SUCCESS;
}

// Accepts only indices of existing modes: with the 2 modes made here, 0 and 1 succeed. 2 or -1
// return KVB_ERROR_INPUT_UNSUPPORTED and leave the mode unchanged.
static kvb_result
head_set_property(kvb_device *xdev, uint32_t prop, int32_t value)
{
	if (value < 0 || (uint32_t)value >= xdev->rendering_mode_count) {
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}
	xdev->hmd->current_rendering_mode = (uint32_t)value;
	return KVB_SUCCESS;
}

// The heads this plug-in made and has not destroyed: a query with any other
// head is a use of a freed head, reported on standard error.
#define MAX_LIVE_HEADS 8
// Slots are filled by test_create_device and cleared by head_destroy; an empty slot is NULL.
static kvb_device *live_heads[MAX_LIVE_HEADS];

// NULL is never live, even though empty slots hold NULL.
static bool
head_is_live(const kvb_device *xdev)
{
	for (int i = 0; i < MAX_LIVE_HEADS; i++) {
		if (xdev != NULL && live_heads[i] == xdev) {
			return true;
		}
	}
	return false;
}

// The slot is cleared before the free, so a later query with the freed pointer is refused rather
// than read.
static void
head_destroy(kvb_device *xdev)
{
	for (int i = 0; i < MAX_LIVE_HEADS; i++) {
		if (live_heads[i] == xdev) {
			live_heads[i] = NULL;
		}
	}
	free(xdev);
}

// Both modes share a 0.5 x 0.5 scale and lay their views in one row, one column per view; only
// multi-view modes drive the hardware 3D display.
static void
fill_mode(kvb_rendering_mode *mode, uint32_t index, const char *name, uint32_t views, bool tracked)
{
	mode->mode_index = index;
	strcpy(mode->mode_name, name);
	mode->view_count = views;
	mode->view_scale_x = 0.5f;
	mode->view_scale_y = 0.5f;
	mode->hardware_display_3d = views > 1;
	mode->tile_columns = views;
	mode->tile_rows = 1;
	mode->flags = tracked ? KVB_RENDERING_MODE_FLAG_HAS_TRACKING : 0;
}

// Hands back a fixed non-null context value that none of this plug-in's functions read.
static int32_t
test_probe(void **out_context)
{
	*out_context = (void *)(uintptr_t)0x7e57;
	return 0;
}

// Builds one head per call, with a 2D mode and a tracked 3D mode, starting in the 3D mode, and
// registers it in live_heads. When all eight slots are taken the head is still returned, but
// head_is_live never reports it.
static int32_t
test_create_device(void *reserved, kvb_device **out_head)
{
	struct test_head *h = (struct test_head *)calloc(1, sizeof(*h));
	if (h == NULL) {
		return KVB_PLUGIN_FAILED;
	}
	kvb_device *xdev = &h->base;
	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	strcpy(xdev->str, "Test 3D Display");
	strcpy(xdev->serial, "test_display_0");
	xdev->hmd = &h->hmd;
	xdev->tracking_origin = &h->origin;
	strcpy(h->origin.name, "Test Display Origin");
	h->origin.type = KVB_TRACKING_TYPE_OTHER;
	h->origin.initial_offset.orientation.w = 1.0f;
	xdev->inputs = h->inputs;
	xdev->input_count = 1;
	h->inputs[0].active = true;
	h->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;
	xdev->supported.orientation_tracking = true;
	xdev->supported.position_tracking = true;

	h->hmd.screens[0].width_pixels = PANEL_W;
	h->hmd.screens[0].height_pixels = PANEL_H;
	h->hmd.view_count = 2;
	h->hmd.current_rendering_mode = 1;
	h->hmd.blend_modes[0] = 1; // opaque
	h->hmd.blend_mode_count = 1;
	for (int i = 0; i < 2; i++) {
		h->hmd.distortion.fov[i].angle_left = -0.6f;
		h->hmd.distortion.fov[i].angle_right = 0.6f;
		h->hmd.distortion.fov[i].angle_up = 0.4f;
		h->hmd.distortion.fov[i].angle_down = -0.4f;
	}
	xdev->rendering_mode_count = 2;
	fill_mode(&xdev->rendering_modes[0], 0, "2D", 1, false);
	fill_mode(&xdev->rendering_modes[1], 1, "3D", 2, true);

	xdev->update_inputs = head_update_inputs;
	xdev->get_tracked_pose = head_get_tracked_pose;
	xdev->get_view_poses = head_get_view_poses;
	xdev->get_property = head_get_property;
	xdev->set_property = head_set_property;
	xdev->destroy = head_destroy;
	for (int i = 0; i < MAX_LIVE_HEADS; i++) {
		if (live_heads[i] == NULL) {
			live_heads[i] = xdev;
			break;
		}
	}
	*out_head = xdev;
	return 0;
}

// Refuses a head not in live_heads first, then honours the decline variable, then fills the
// record; out's size field is left untouched.
static bool
test_get_display_info(void *context, kvb_device *head, kvb_plugin_display_info *out)
{
	if (!head_is_live(head)) {
		fprintf(stderr, "test_display: get_display_info asked with a head it did not make or already destroyed\n");
		fflush(stderr);
		return false;
	}
	const char *decline = getenv("HVN_TEST_DP_DECLINE_INFO");
	// Only a value starting with '1' declines; any other value answers.
	if (decline != NULL && decline[0] == '1') {
		return false;
	}
	out->display_width_m = 0.6975f;
	out->display_height_m = 0.3923f;
	out->nominal_viewer_x_m = 0.0f;
	out->nominal_viewer_y_m = 0.1f;
	out->nominal_viewer_z_m = 0.65f;
	unsigned w = PANEL_W, h = PANEL_H;
	const char *panel = getenv("HVN_TEST_DP_PANEL");
	// Anything but two numbers joined by x falls back to the full panel size, even if sscanf
	// already stored the first number: "2560" alone gives 3840 x 2160, "2560x1440" gives 2560 x
	// 1440.
	if (panel != NULL && sscanf(panel, "%ux%u", &w, &h) != 2) {
		w = PANEL_W;
		h = PANEL_H;
	}
	out->panel_width_pixels = w;
	out->panel_height_pixels = h;
	out->panel_origin_x = 0;
	out->panel_origin_y = 0;
	// One eye-tracking mode is advertised, matching the tracked 3D mode, so the advertisement is
	// consistent.
	out->supported_eye_tracking_modes = 1;
	out->default_eye_tracking_mode = 0;
	// In millihertz: 50000 is the 50 Hz the system tests expect.
	out->refresh_rate_mhz = 50000;
	return true;
}

static void
test_set_pose_source_device(void *context, kvb_device *head, kvb_device *pose_source)
{
}

// Claims displays in order, one claim each until capacity runs out, and returns how many it wrote:
// 3 displays with capacity 2 give 2 claims.
static uint32_t
test_probe_displays(void *context,
                    const kvb_plugin_display_desc *displays,
                    uint32_t count,
                    kvb_plugin_monitor_claim *claims,
                    uint32_t capacity)
{
	uint32_t n = 0;
	for (uint32_t i = 0; i < count && n < capacity; i++, n++) {
		memset(&claims[n], 0, sizeof(claims[n]));
		claims[n].monitor_id = displays[i].monitor_id;
		claims[n].confidence = KVB_PLUGIN_CONFIDENCE_SIMULATED;
		claims[n].api_mask = KVB_PLUGIN_API_ALL;
		strcpy(claims[n].label, "test display");
	}
	return n;
}

// Leaves the target untouched.
static void
test_dp_process_atlas(kvb_display_processor_d3d11 *dp,
                      struct ID3D11DeviceContext *context,
                      struct ID3D11ShaderResourceView *atlas,
                      uint32_t tile_width,
                      uint32_t tile_height,
                      uint32_t tile_columns,
                      uint32_t tile_rows,
                      uint32_t atlas_format,
                      uint32_t target_width,
                      uint32_t target_height,
                      int32_t canvas_x,
                      int32_t canvas_y,
                      uint32_t canvas_width,
                      uint32_t canvas_height)
{
}

// Answers only when the variable holds all five numbers and the caller's struct is at least this
// build's size; the mask limit is always 1920 x 1080.
static bool
test_dp_get_zone_caps(kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *out)
{
	const char *caps = getenv("HVN_TEST_DP_ZONE_CAPS");
	unsigned v[5] = {0};
	if (caps == NULL || sscanf(caps, "%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5 ||
	    out->size < sizeof(*out)) {
		return false;
	}
	out->supported = v[0];
	out->grid_columns = v[1];
	out->grid_rows = v[2];
	out->max_mask_width = 1920;
	out->max_mask_height = 1080;
	out->wish_fractional = v[3];
	out->granularity = v[4];
	return true;
}

static void
test_dp_destroy(kvb_display_processor_d3d11 *dp)
{
	free(dp);
}

static int32_t
test_create_dp_d3d11(struct ID3D11Device *device, struct ID3D11DeviceContext *context, void *hwnd,
                     kvb_display_processor_d3d11 **out_dp)
{
	// Zeroed, so any member not set here stays null.
	kvb_display_processor_d3d11 *dp = (kvb_display_processor_d3d11 *)calloc(1, sizeof(*dp));
	if (dp == NULL) {
		return KVB_PLUGIN_FAILED;
	}
	dp->struct_size = sizeof(*dp);
	dp->process_atlas = test_dp_process_atlas;
	dp->get_zone_caps = test_dp_get_zone_caps;
	dp->destroy = test_dp_destroy;
	*out_dp = dp;
	return 0;
}

// Has no Vulkan factory; the D3D11 factory is added only by kvbPluginNegotiate.
static kvb_plugin_iface test_iface = {
    .struct_size = sizeof(kvb_plugin_iface),
    .id = "test_display",
    .name = "Test 3D Display",
    .vendor = "Halvorn tests",
    .version = "1.0.0",
    .probe = test_probe,
    .create_device = test_create_device,
    .get_display_info = test_get_display_info,
    .set_pose_source_device = test_set_pose_source_device,
    .probe_displays = test_probe_displays,
    .vk_bundle_abi_size = KVB_PLUGIN_VK_BUNDLE_ABI_SIZE,
    .vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET,
};

// Always reports its own interface version; a runtime with another version is declined with a null
// table. The zone-caps variable is read on each negotiation and writes the D3D11 factory into the
// shared static table.
__declspec(dllexport) int32_t
kvbPluginNegotiate(uint32_t runtime_version,
                   const kvb_plugin_host_info *host,
                   const kvb_plugin_iface **out_iface,
                   uint32_t *out_plugin_version)
{
	*out_plugin_version = KVB_PLUGIN_INTERFACE_VERSION;
	if (runtime_version != KVB_PLUGIN_INTERFACE_VERSION) {
		*out_iface = NULL;
		return KVB_PLUGIN_DECLINED;
	}
	if (getenv("HVN_TEST_DP_ZONE_CAPS") != NULL) {
		test_iface.create_dp_d3d11 = test_create_dp_d3d11;
	}
	*out_iface = &test_iface;
	return 0;
}
