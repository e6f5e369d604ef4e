// The minimal built-in system of the runtime library: one head device that
// offers the display's rendering modes (2D and stereo 3D), no plug-ins, no
// compositor behind the system compositor. It sits behind the same
// kvb_instance interface as the full system assembly, which replaces it: it
// is the in-process instance that kvb_instance_create chooses.
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_system.h"
#include "os_time.h"
#include "target_instance.h"
#include "u_logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BUILTIN_PANEL_WIDTH 3840
#define BUILTIN_PANEL_HEIGHT 2160

// The instance adds nothing to the generic one. The pointer handed out is &base, so a kvb_instance
// pointer from this file casts back to this type.
struct builtin_instance
{
	kvb_instance base;
};

// A head device with its head parts in the same allocation: base.hmd points at hmd, so one free of
// the device pointer releases both.
struct builtin_head
{
	kvb_device base;
	kvb_hmd_parts hmd;
};

// Logs which device function was called and returns not-implemented; the head has nothing to poll.
static kvb_result
builtin_device_not_implemented(const char *what)
{
	U_LOG_E("Function %s is not implemented for 'Halvorn built-in head'", what);
	return KVB_ERROR_NOT_IMPLEMENTED;
}

static kvb_result
builtin_head_update_inputs(kvb_device *xdev)
{
	return builtin_device_not_implemented("update_inputs");
}

// The head was made by one calloc in builtin_head_create with base as its first member, so freeing
// the device pointer frees the whole head.
static void
builtin_head_destroy(kvb_device *xdev)
{
	free(xdev);
}

// Example for the 3D mode (views 2): view scale 0.5 x 1, two tiles in one row, each view 1920 x
// 2160, atlas 3840 x 2160. For 2D (views 1) the single view is the whole 3840 x 2160 panel. views
// must not be 0, since it divides both the scale and the width.
static void
fill_rendering_mode(kvb_rendering_mode *mode, uint32_t index, const char *name, uint32_t views, bool hardware_3d)
{
	mode->mode_index = index;
	// snprintf with "%s" cuts a long name to the field's size and always terminates it.
	snprintf(mode->mode_name, sizeof(mode->mode_name), "%s", name);
	mode->view_count = views;
	mode->view_scale_x = 1.0f / (float)views;
	mode->view_scale_y = 1.0f;
	mode->hardware_display_3d = hardware_3d;
	mode->tile_columns = views;
	mode->tile_rows = 1;
	mode->view_width_pixels = BUILTIN_PANEL_WIDTH / views;
	mode->view_height_pixels = BUILTIN_PANEL_HEIGHT;
	mode->atlas_width_pixels = mode->view_width_pixels * views;
	mode->atlas_height_pixels = BUILTIN_PANEL_HEIGHT;
}

static kvb_device *
builtin_head_create(void)
{
	// calloc zeroes every field not set below, among them the mode flags and all screens after the
	// first.
	struct builtin_head *head = (struct builtin_head *)calloc(1, sizeof(*head));
	if (head == NULL) {
		return NULL;
	}
	kvb_device *xdev = &head->base;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "Halvorn built-in head");
	snprintf(xdev->serial, sizeof(xdev->serial), "builtin");
	xdev->hmd = &head->hmd;
	head->hmd.screens[0].width_pixels = BUILTIN_PANEL_WIDTH;
	head->hmd.screens[0].height_pixels = BUILTIN_PANEL_HEIGHT;
	head->hmd.view_count = 2;
	// The head starts in mode 1, the stereo 3D mode, which matches its view count of 2.
	head->hmd.current_rendering_mode = 1;
	// The count must agree with the two modes filled just below.
	xdev->rendering_mode_count = 2;
	fill_rendering_mode(&xdev->rendering_modes[0], 0, "2D", 1, false);
	fill_rendering_mode(&xdev->rendering_modes[1], 1, "3D", 2, true);
	xdev->update_inputs = builtin_head_update_inputs;
	xdev->destroy = builtin_head_destroy;
	return xdev;
}

// Only the head has a role. Every controller, gamepad, hand-tracking and rig slot is set to -1,
// and the generation id stays 1 on every call because the device set never changes.
static kvb_result
builtin_get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles)
{
	// Zeroing first leaves every field not named below at 0.
	memset(out_roles, 0, sizeof(*out_roles));
	out_roles->generation_id = 1;
	out_roles->left = out_roles->right = out_roles->gamepad = -1;
	out_roles->hand_tracking.unobstructed.left = out_roles->hand_tracking.unobstructed.right = -1;
	out_roles->hand_tracking.conforming.left = out_roles->hand_tracking.conforming.right = -1;
	out_roles->rig = -1;
	return KVB_SUCCESS;
}

// Serves as both feature_inc and feature_dec and refuses every feature type.
static kvb_result
builtin_feature_change(kvb_system_devices *xsysd, uint32_t type)
{
	U_LOG_E("Device features are not implemented by the built-in system");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

// Destroys each listed device through its own destroy hook, skipping null slots and null hooks,
// then frees the device set itself.
static void
builtin_system_devices_destroy(kvb_system_devices *xsysd)
{
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		kvb_device *xdev = xsysd->xdevs[i];
		if (xdev != NULL && xdev->destroy != NULL) {
			xdev->destroy(xdev);
		}
	}
	free(xsysd);
}

// Session creation always fails, so this system can be created but cannot run a session.
static kvb_result
builtin_create_session(kvb_system *xsys,
                       const kvb_session_info *xsi,
                       kvb_session **out_xs,
                       struct kvb_compositor_native **out_xcn)
{
	U_LOG_E("Sessions are not implemented by the built-in system");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

static void
builtin_system_destroy(kvb_system *xsys)
{
	free(xsys);
}

// Native compositor creation always fails as well: the system compositor exists only as an object
// with these two hooks.
static kvb_result
builtin_create_native_compositor(kvb_system_compositor *xsysc,
                                 const kvb_session_info *xsi,
                                 kvb_session_event_sink *xses,
                                 kvb_compositor_native **out_xcn)
{
	U_LOG_E("Compositors are not implemented by the built-in system");
	return KVB_ERROR_NOT_IMPLEMENTED;
}

static void
builtin_syscomp_destroy(kvb_system_compositor *xsysc)
{
	free(xsysc);
}

// Allocates the system, the device set, the head, and the system compositor only when the caller
// asks for one. If any allocation fails, all four are freed (free of NULL does nothing) and no
// output is written. free(head) is enough here because the head's destroy hook is a plain free.
static kvb_result
builtin_instance_create_system(kvb_instance *xinst,
                               struct kvb_system **out_xsys,
                               struct kvb_system_devices **out_xsysd,
                               struct kvb_space_overseer **out_xso,
                               struct kvb_system_compositor **out_xsysc)
{
	kvb_system *xsys = (kvb_system *)calloc(1, sizeof(*xsys));
	kvb_system_devices *xsysd = (kvb_system_devices *)calloc(1, sizeof(*xsysd));
	// A null out_xsysc means no system compositor is wanted, and none is allocated.
	kvb_system_compositor *xsysc = out_xsysc != NULL ? (kvb_system_compositor *)calloc(1, sizeof(*xsysc)) : NULL;
	kvb_device *head = builtin_head_create();
	if (xsys == NULL || xsysd == NULL || (out_xsysc != NULL && xsysc == NULL) || head == NULL) {
		free(xsys);
		free(xsysd);
		free(xsysc);
		free(head);
		return KVB_ERROR_ALLOCATION;
	}

	xsys->create_session = builtin_create_session;
	xsys->destroy = builtin_system_destroy;
	// The system is named after its head device, as the full assembly does.
	xsys->properties.vendor_id = 42;
	// The precision 247 caps how many characters of the device string go into the name.
	snprintf(xsys->properties.name, sizeof(xsys->properties.name), "Halvorn: %.*s", 247, head->str);
	xsys->properties.form_factor = KVB_FORM_FACTOR_HMD;

	// The head is the only device, at index 0, and it is also the static head role.
	xsysd->xdevs[0] = head;
	xsysd->xdev_count = 1;
	xsysd->static_roles.head = head;
	xsysd->get_roles = builtin_get_roles;
	xsysd->feature_inc = builtin_feature_change;
	xsysd->feature_dec = builtin_feature_change;
	xsysd->destroy = builtin_system_devices_destroy;

	if (xsysc != NULL) {
		xsysc->create_native_compositor = builtin_create_native_compositor;
		xsysc->destroy = builtin_syscomp_destroy;
		*out_xsysc = xsysc;
	}
	*out_xsys = xsys;
	*out_xsysd = xsysd;
	// No space overseer: spaces are not built yet.
	*out_xso = NULL;
	return KVB_SUCCESS;
}

static kvb_result
builtin_instance_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	return KVB_ERROR_PROBER_NOT_SUPPORTED;
}

static void
builtin_instance_destroy(kvb_instance *xinst)
{
	free(xinst);
}

// A null ii leaves instance_info zeroed by calloc. The startup timestamp is read from the
// monotonic clock when the instance is created.
kvb_result
t_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	u_trace_marker_init();
	struct builtin_instance *inst = (struct builtin_instance *)calloc(1, sizeof(*inst));
	if (inst == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	inst->base.create_system = builtin_instance_create_system;
	inst->base.get_prober = builtin_instance_get_prober;
	inst->base.destroy = builtin_instance_destroy;
	if (ii != NULL) {
		inst->base.instance_info = *ii;
	}
	inst->base.startup_timestamp = os_monotonic_get_ns();
	*out_xinst = &inst->base;
	return KVB_SUCCESS;
}
