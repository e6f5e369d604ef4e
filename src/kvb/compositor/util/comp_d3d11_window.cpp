// The compositor-owned output window.
#include "comp_d3d11_window.h"

#include "u_not_built.h"

extern "C" kvb_result
comp_d3d11_window_create(uint32_t width, uint32_t height, int32_t x, int32_t y, struct comp_d3d11_window **out_window)
{
	return comp_d3d11_window_create_ex(width, height, x, y, false, out_window);
}

extern "C" kvb_result
comp_d3d11_window_create_ex(uint32_t width,
                            uint32_t height,
                            int32_t x,
                            int32_t y,
                            bool start_hidden,
                            struct comp_d3d11_window **out_window)
{
	(void)width;
	(void)height;
	(void)x;
	(void)y;
	(void)start_hidden;
	*out_window = nullptr;
	u_not_built(__func__);
	return KVB_ERROR_DEVICE_CREATION_FAILED;
}

extern "C" void
comp_d3d11_window_destroy(struct comp_d3d11_window **window_ptr)
{
	if (window_ptr != nullptr) {
		*window_ptr = nullptr;
	}
}

extern "C" HWND
comp_d3d11_window_get_hwnd(struct comp_d3d11_window *w)
{
	(void)w;
	return nullptr;
}

extern "C" bool
comp_d3d11_window_is_in_size_move(struct comp_d3d11_window *w)
{
	(void)w;
	return false;
}

extern "C" bool
comp_d3d11_window_is_valid(struct comp_d3d11_window *w)
{
	(void)w;
	return false;
}

extern "C" void
comp_d3d11_window_set_snap_callback(struct comp_d3d11_window *w, comp_d3d11_window_snap_fn fn, void *user)
{
	(void)w;
	(void)fn;
	(void)user;
}

extern "C" void
comp_d3d11_window_set_system_devices(struct comp_d3d11_window *w, struct kvb_system_devices *xsysd)
{
	(void)w;
	(void)xsysd;
}

extern "C" void
comp_d3d11_window_signal_frame_presented(struct comp_d3d11_window *w)
{
	(void)w;
}

extern "C" bool
comp_d3d11_window_wait_for_paint(struct comp_d3d11_window *w)
{
	(void)w;
	return false;
}
