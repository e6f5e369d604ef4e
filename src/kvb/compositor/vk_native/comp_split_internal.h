// The output-device split's record, shared by the split's own files
// (comp_split.c: stages, per-frame weave and lifecycle; comp_split_2d.c: the
// 2D planes, mask raster, zone masks and HUD image on the scanout device).
// One zero-filled allocation; no lock of its own: the compositor calls the
// split under its lock from the frame path and its repaint thread.
#pragma once

#include "comp_split.h"
#include "comp_split_views.h"

#include "kvb_device.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11DeviceContext4;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct ID3D11RenderTargetView;
struct IDXGIFactory4;
struct IDXGIAdapter;
struct comp_d3d11_target;
struct comp_d3d11_outcomp;
struct comp_xbridge;

//! Most mask rectangles the scanout-side raster draws.
#define COMP_VK_SPLIT_MAX_MASK_RECTS 128

struct comp_vk_split
{
	// What stage A was given.
	kvb_device *xdev;
	void *hwnd;
	kvb_dp_factory dp_factory_d3d11;
	uint8_t transparent;
	uint8_t display_3d; // the DP's display mode, starts 1

	// The scanout side.
	struct ID3D11Device *scanout_device;
	struct ID3D11DeviceContext *scanout_context;
	struct IDXGIFactory4 *scanout_factory;
	struct comp_d3d11_target *target;
	kvb_display_processor_d3d11 *dp;

	uint32_t scanout_luid_low;
	int32_t scanout_luid_high;
	wchar_t scanout_name[128];

	// The deposit side: device, context and adapter are borrowed from the
	// deposit; the context's ID3D11DeviceContext4 is owned.
	struct ID3D11Device *deposit_device;
	struct ID3D11DeviceContext *deposit_context;
	struct ID3D11DeviceContext4 *deposit_context4;
	struct IDXGIAdapter *deposit_adapter;

	uint64_t render_luid;
	struct comp_xbridge *bridge;
	uint32_t panel_width, panel_height;

	// Frames and layout.
	uint64_t frames_bridged; // also the bridge's submission value
	uint64_t layout_generation;
	uint64_t layout_key; // tile columns << 20 | tile rows
	uint32_t tile_columns, tile_rows;
	uint32_t tile_width, tile_height;

	// The output-device crop.
	struct comp_split_crop crop;

	uint32_t plane_format; // 0 = B8G8R8A8_UNORM (87)

	// The 2D backdrop handed to the DP.
	struct comp_split_view_cache backdrop_view;
	uint8_t backdrop_bound;
	uint32_t backdrop_width, backdrop_height;

	// Sideband counters of the current report window.
	uint64_t sideband_copies;
	uint64_t sideband_skips;
	uint64_t sideband_bytes;

	// The mask raster (R8_UNORM).
	struct ID3D11Texture2D *mask_rt_texture;
	struct ID3D11Texture2D *mask_srv_texture;
	struct ID3D11RenderTargetView *mask_rtv;
	struct ID3D11ShaderResourceView *mask_srv;
	uint32_t mask_width, mask_height;
	uint32_t mask_kind;
	uint32_t mask_rect_count;
	struct comp_vk_split_rect mask_rects[COMP_VK_SPLIT_MAX_MASK_RECTS];
	float mask_radii[COMP_VK_SPLIT_MAX_MASK_RECTS];
	uint8_t mask_warned_alloc;
	uint8_t mask_warned_context1;

	// The mask raster view in force for the Local2D composite (NULL: none).
	struct ID3D11ShaderResourceView *current_mask_view;

	// The Local2D composite.
	struct comp_d3d11_outcomp *outcomp;
	uint8_t outcomp_failed;
	uint8_t local2d_present;
	uint32_t local2d_region_width, local2d_region_height;
	uint32_t local2d_dst_x, local2d_dst_y, local2d_dst_width, local2d_dst_height;
	uint32_t local2d_mode;
	uint32_t local2d_mask_selector_plus1;
	uint8_t local2d_opaque_present;

	// The HUD image (R8G8B8A8_UNORM).
	struct ID3D11Texture2D *hud_texture;
	uint32_t hud_width, hud_height;
	uint8_t hud_valid;

	uint8_t authored_mask;
	uint64_t authored_mask_generation;

	// The zone mask handed to the DP.
	struct comp_split_view_cache zone_view;
	uint8_t zone_support; // 0 unknown, 1 supported, 2 not
	// The scanout processor's backend state when it last declined: asked
	// again when it turns healthy.
	int32_t zone_declined_backend;
	uint8_t zone_mask_published;

	// Totals.
	uint64_t composites;
	uint64_t composite_bails;
	uint64_t no_slot_weaves;
	uint64_t crops;
	uint64_t stale_slot_refusals;
	uint64_t inflight_weaves;

	uint64_t last_report_ns;
	uint64_t resize_mismatch_since_ns;
	uint64_t last_mismatch_warning_ns;
	uint32_t refused_width, refused_height; // the last size the chain refused, logged once
	uint64_t mismatch_frames;
};

/*
 * Internal operations of the scanout weave (comp_split.c).
 */

// A view of exactly w x h of an egress slot larger than its content: a copy
// of the box (0, 0)-(w, h) into the split's own crop texture, kept between
// weaves and made again when size or format change. The view passed in when
// no copy can be made.
struct ID3D11ShaderResourceView *
split_crop_to_content(struct comp_vk_split *s, struct ID3D11ShaderResourceView *view, uint32_t w, uint32_t h);

/*
 * Internal operations of the 2D content (comp_split_2d.c), used by the
 * scanout weave and the release.
 */

// A view of exactly w x h of a plane view for the DP (the plane's own view
// when its texture has that size, else a cached copy); NULL when none can be
// made. requested_format is what the DP asked for; label names the sideband.
struct ID3D11ShaderResourceView *
split_plane_dp_view(struct comp_vk_split *s,
                    struct comp_split_view_cache *cache,
                    struct ID3D11ShaderResourceView *plane_view,
                    uint64_t source_key,
                    uint32_t w,
                    uint32_t h,
                    uint32_t requested_format,
                    const char *label);

// The Local2D composite of the slot's frame onto the back buffer.
void
split_composite(struct comp_vk_split *s, int slot, bool repaint, struct ID3D11Texture2D *back_buffer);

// Releases the output composite unit, the mask raster with its shaders and
// the HUD image.
void
split_2d_release(struct comp_vk_split *s);

#ifdef __cplusplus
}
#endif
