// The weave service for present-owner clients: a client that presents its
// own window binds it, hands the service a side-by-side or tiled view image
// and gets its window's woven image back in an output it reads after the
// returned fence value. Also the client's screen regions that stay flat and
// the snapping of a window position to the panel's lens phase.
//
// Where the platform cannot share textures between processes (Wine), the
// input may be a file mapping laid out as a host-memory ring (its newest
// ready frame is uploaded), and the output is such a ring made by the
// service: the output getter hands out its mapping, the fence getter its
// frame event, and a frame's id is the fence value of its weave.
//
// Every operation answers false for a compositor that is not a D3D11 service
// compositor.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define COMP_D3D11_SERVICE_WEAVE_MAX_RECTS 32u
#define COMP_D3D11_SERVICE_WEAVE_MAX_FLAT 16u
#define COMP_D3D11_SERVICE_WEAVE_MAX_SCREEN_FLAT 8u
#define COMP_D3D11_SERVICE_WEAVE_MAX_VIEWS 8u

struct comp_d3d11_service_weave_rect
{
	int32_t x, y, w, h;
};

// A tiled input: view_count = tile_columns x tile_rows views of
// view_width x view_height packed from the top-left corner.
struct comp_d3d11_service_weave_layout
{
	uint32_t view_count;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width;
	uint32_t view_height;
};

struct comp_d3d11_service_weave_request
{
	// The input texture (or host-memory ring) handle in this process; legacy
	// handles are global DXGI ones.
	uint64_t input_handle;
	bool input_legacy;
	// The element rectangle, used when there is no rectangle list.
	int32_t x, y;
	uint32_t width, height;
	uint32_t rect_count; // 0..32, window client pixels
	const struct comp_d3d11_service_weave_rect *rects;
	// 0 or all ones: no overlay. Its rectangle count is not used.
	uint64_t overlay_handle;
	bool overlay_legacy;
	uint32_t overlay_rect_count;
	bool first; // this submit starts a frame of the client
	const struct comp_d3d11_service_weave_layout *layout; // may be null
	uint32_t flat_count; // clamped to 16
	const struct comp_d3d11_service_weave_rect *flat;
};

struct comp_d3d11_service_weave_result
{
	uint32_t width;
	uint32_t height;
	uint64_t fence_value;
	kvb_eye_positions eyes;
	// A section the client handed faulted while it was read: the client
	// cannot be served any more.
	bool section_fault;
};

// Binds the client's window (null unbinds); a non-null window that is not
// alive is refused.
bool
comp_d3d11_service_weave_bind_window(kvb_compositor *xc, void *hwnd);

// The weave fence's handle (host memory: the output ring's frame event);
// false while there is none. The handle stays the compositor's.
bool
comp_d3d11_service_weave_get_fence(kvb_compositor *xc, void **out_handle);

// The woven output's handle (host memory: the output ring's mapping) and
// size; false while there is none. The handle stays the compositor's.
bool
comp_d3d11_service_weave_get_output(kvb_compositor *xc, void **out_handle, uint32_t *out_width, uint32_t *out_height);

// Latches up to 8 screen rectangles that stay flat; republishes the wish at
// once when the client has one.
bool
comp_d3d11_service_weave_set_screen_flat_regions(kvb_compositor *xc,
                                                 uint32_t count,
                                                 const struct comp_d3d11_service_weave_rect *rects);

// The outputs get (x, y) first and the snapped position on success.
bool
comp_d3d11_service_weave_snap_window_rect(
    kvb_compositor *xc, int32_t x0, int32_t y0, int32_t x, int32_t y, int32_t *out_x, int32_t *out_y);

// Weaves one submit into the client's output; false leaves the output and
// its fence as they were.
bool
comp_d3d11_service_weave_submit(kvb_compositor *xc,
                                const struct comp_d3d11_service_weave_request *request,
                                struct comp_d3d11_service_weave_result *out_result);

KVB_EXTERN_C_END
