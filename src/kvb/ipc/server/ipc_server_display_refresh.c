// The panel's display information, re-pulled through the system
// compositor's refresh hook (which looks for the active plug-in again): at
// an admission, and from the main loop while the panel's size is still
// unknown (a plug-in may not know its panel yet when the service starts);
// either way at most once a second, so that a burst of connects costs one
// query. Both run on the main loop's thread, outside client_lock.
#include "ipc_server.h"

#define DISPLAY_REFRESH_PERIOD_NS 1000000000LL

static bool
has_refresh_hook(const struct ipc_server *s)
{
	return s->xsysc != NULL && s->xsysc->info.create_native_compositor_hook != NULL;
}

static void
call_refresh_hook(struct ipc_server *s, int64_t now_ns)
{
	kvb_system_compositor_info *info = &s->xsysc->info;
	info->create_native_compositor_hook(info, NULL, NULL, NULL);
	s->last_refresh_ns = now_ns;
}

static bool
refresh_due(const struct ipc_server *s, int64_t now_ns)
{
	return s->last_refresh_ns == 0 || now_ns - s->last_refresh_ns >= DISPLAY_REFRESH_PERIOD_NS;
}

bool
ipc_server_display_info_unknown(const kvb_system_compositor_info *info)
{
	return !(info->display_width_m > 0.0f) || info->display_pixel_width == 0;
}

void
ipc_server_refresh_display_info_if_due(struct ipc_server *s, int64_t now_ns)
{
	if (!has_refresh_hook(s) || !ipc_server_display_info_unknown(&s->xsysc->info)) {
		return;
	}
	if (refresh_due(s, now_ns)) {
		call_refresh_hook(s, now_ns);
	}
}

void
ipc_server_refresh_display_info_at_admission(struct ipc_server *s, int64_t now_ns)
{
	if (has_refresh_hook(s) && refresh_due(s, now_ns)) {
		call_refresh_hook(s, now_ns);
	}
}
