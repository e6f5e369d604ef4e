// Stand-in forms of the local-3D-zone masks and the native compositors'
// direct functions that display zones, content hints and view-size tracking
// call (oxr_frame_deps.h), for as long as their owners' modules are not in
// this build. Each is replaced by the real one when it lands. None of them
// reports success for work it did not do: each logs that it is not built.
#include "oxr_frame_deps.h"

#include "u_logging.h"

/*
 *
 * Local-3D-zone masks.
 *
 */

void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask)
{
	(void)mask;
	// The mask handle is ignored and NULL is returned for any input, including a null handle; one
	// error line is logged per call.
	U_LOG_E("Local 3D zone masks are not built yet");
	return NULL;
}

/*
 *
 * Native compositors.
 *
 */

static void
native_not_built(const char *func)
{
	// Shared by every native-compositor entry here; each passes __func__, so the message names the
	// function that was called without the name being typed twice.
	U_LOG_E("%s: the native compositor is not built yet", func);
}

// Zone-frame setters accept any compositor and mask, including NULL, because neither is read; no
// state changes and nothing is returned to signal the failure, leaving the log line as the only
// trace.
void
comp_d3d11_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

// Same behaviour for the D3D12 path; the four zone-frame setters differ only in the name they log.
void
comp_d3d12_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

void
comp_vk_native_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

void
comp_gl_compositor_set_zone_frame(struct kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	native_not_built(__func__);
}

// Generates one content-bounds setter per name; inside the expansion __func__ belongs to the
// generated function, so BOUNDS_NOT_BUILT(comp_d3d11_compositor_set_content_bounds) logs that
// exact name. The corner coordinates and time are cast to void only to keep unused-parameter
// warnings quiet.
#define BOUNDS_NOT_BUILT(NAME)                                                                                         \
	void NAME(struct kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)          \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)x0;                                                                                              \
		(void)y0;                                                                                              \
		(void)x1;                                                                                              \
		(void)y1;                                                                                              \
		(void)time_ns;                                                                                         \
		native_not_built(__func__);                                                                            \
	}

// Each invocation emits one external definition, so listing a name twice is a redefinition error.
// The mask and view-size macros below follow the same pattern; the view-size ones return false and
// leave *out_width and *out_height unwritten, so a caller must check the result before reading
// them.
BOUNDS_NOT_BUILT(comp_d3d11_compositor_set_content_bounds)
BOUNDS_NOT_BUILT(comp_vk_native_compositor_set_content_bounds)
BOUNDS_NOT_BUILT(comp_d3d12_compositor_set_content_bounds)

#define MASK_NOT_BUILT(NAME)                                                                                           \
	void NAME(struct kvb_compositor_native *xcn, const uint8_t *cells, uint32_t width, uint32_t height,              \
	          uint32_t stride, float margin, uint64_t time_ns)                                                     \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)cells;                                                                                           \
		(void)width;                                                                                           \
		(void)height;                                                                                          \
		(void)stride;                                                                                          \
		(void)margin;                                                                                          \
		(void)time_ns;                                                                                         \
		native_not_built(__func__);                                                                            \
	}

MASK_NOT_BUILT(comp_d3d11_compositor_set_content_mask)
MASK_NOT_BUILT(comp_vk_native_compositor_set_content_mask)
MASK_NOT_BUILT(comp_d3d12_compositor_set_content_mask)

#define VIEW_SIZE_NOT_BUILT(NAME)                                                                                      \
	bool NAME(struct kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)                         \
	{                                                                                                              \
		(void)xcn;                                                                                             \
		(void)out_width;                                                                                       \
		(void)out_height;                                                                                      \
		native_not_built(__func__);                                                                            \
		return false;                                                                                          \
	}

VIEW_SIZE_NOT_BUILT(comp_d3d11_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_d3d12_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_vk_native_compositor_get_view_size)
VIEW_SIZE_NOT_BUILT(comp_gl_compositor_get_view_size)
