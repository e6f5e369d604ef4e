// What the OpenXR layer asks of the multi-client compositor beyond the
// compositor interface: the table of its per-session compositors, and the
// 2D/3D switch of every client. None of its sessions has a display processor
// of its own, so the per-client queries answer nothing.
#include "comp_multi_private.h"

#include "u_logging.h"

#include <stddef.h>

static bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	(void)xcn;
	out_eyes->valid = 0;
	return false;
}

static bool
multi_compositor_get_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	(void)xcn;
	(void)out_metrics;
	return false;
}

static bool
comp_multi_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	(void)xcn;
	(void)enable_3d;
	return false;
}

// Kept for the session's own window, which forwards keyboard and mouse to
// the simulated devices among them.
static void
multi_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	struct multi_compositor *mc = multi_compositor(&xcn->base);
	mc->xsysd = xsysd;
	if (mc->own_window != NULL && xsysd != NULL) {
		mc->msc->env.window->set_system_devices(mc->own_window, xsysd);
	}
}

static void
multi_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	(void)xcn;
	(void)mode;
}

const struct kvb_compositor_direct comp_multi_direct = {
    .name = "multi",
    .native = false,
    .set_system_devices = multi_compositor_set_system_devices,
    .get_eye_positions = multi_compositor_get_predicted_eye_positions,
    .get_panel_info = multi_compositor_get_window_metrics,
    .request_display_mode = comp_multi_compositor_request_display_mode,
    .request_eye_tracking_mode = multi_compositor_set_eye_tracking_mode,
};

bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d)
{
	if (xsysc == NULL) {
		return false;
	}
	struct multi_system_compositor *msc = multi_system_compositor(xsysc);
	bool taken = false;

	os_mutex_lock(&msc->list_and_timing_lock);
	for (size_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		struct multi_compositor *mc = msc->clients[i];
		if (mc == NULL) {
			continue;
		}
		U_LOG_W("HW3D_DBG multi_system client[%zu] session_render init=%d dp=%p", i,
		        (int)mc->session_render_initialized, (void *)NULL);
		if (mc->external_window != NULL || mc->readback_callback != NULL || mc->shared_texture != NULL) {
			mc->is_3d = enable_3d;
			taken = true;
		}
	}
	os_mutex_unlock(&msc->list_and_timing_lock);
	return taken;
}
