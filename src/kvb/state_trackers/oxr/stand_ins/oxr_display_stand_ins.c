// The display controls' neighbours as far as this library has them: none of
// the native compositors, the multi compositor or the service's client
// compositor is part of it yet, so each entry logs that its path is missing
// and reports that nothing was switched.
#include "oxr_neighbours_display.h"

#include "u_logging.h"

// Logs one error naming the function passed in and returns false, so every bool entry below
// reports that no display mode was switched.
static bool
missing(const char *function)
{
	U_LOG_E("%s: this compositor path is not built into this runtime", function);
	return false;
}

// Each request_display_mode entry ignores its compositor and the wanted 3D state; the answer is
// false whether enable_3d is true or false.
bool
comp_d3d11_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	return missing("comp_d3d11_compositor_request_display_mode");
}

bool
comp_d3d12_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	return missing("comp_d3d12_compositor_request_display_mode");
}

bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	return missing("comp_gl_compositor_request_display_mode");
}

bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	return missing("vk_dp_request_display_mode");
}

// The any-variant takes the system compositor rather than a native one, yet answers the same
// false.
bool
multi_system_request_display_mode_any(kvb_system_compositor *xsysc, bool enable_3d)
{
	return missing("multi_system_request_display_mode_any");
}

bool
comp_multi_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	return missing("comp_multi_compositor_request_display_mode");
}

// The void entries call the same logger and discard its false result, so their callers get only
// the log line.
void
comp_ipc_client_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	missing("comp_ipc_client_compositor_request_display_mode");
}

// The display-processor getters log and return NULL, so a caller gets no processor object from any
// of the graphics paths here.
void *
comp_d3d11_compositor_get_display_processor(kvb_compositor_native *xcn)
{
	missing("comp_d3d11_compositor_get_display_processor");
	return NULL;
}

void *
comp_d3d12_compositor_get_display_processor(kvb_compositor_native *xcn)
{
	missing("comp_d3d12_compositor_get_display_processor");
	return NULL;
}

void *
comp_d3d12_compositor_get_split_scanout_display_processor(kvb_compositor_native *xcn)
{
	missing("comp_d3d12_compositor_get_split_scanout_display_processor");
	return NULL;
}

void *
comp_gl_compositor_get_display_processor(kvb_compositor_native *xcn)
{
	missing("comp_gl_compositor_get_display_processor");
	return NULL;
}

// Eye-tracking mode requests drop the mode value after logging; nothing is stored for a later call
// to read.
void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	missing("comp_vk_native_compositor_request_eye_tracking_mode");
}

void
multi_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	missing("multi_compositor_set_eye_tracking_mode");
}

void
comp_ipc_client_compositor_set_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	missing("comp_ipc_client_compositor_set_eye_tracking_mode");
}
