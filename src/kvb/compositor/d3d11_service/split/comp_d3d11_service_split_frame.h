// The output-device split frame by frame: the focused client's atlas handed
// to the cross-adapter bridge, the egress slot taken back on the output
// device (cropped when the ring is larger than the content), and the split's
// counters of the 10-second report.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_d3d11_service_pipeline_rules.h"
#include "d3d_helpers.hpp"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <atomic>
#include <cstdint>

struct d3d11_service_system;

// The split's per-frame state, a member of the system compositor; touched
// only on the render thread under the render mutex (the counters also by the
// report).
struct svc_split_frame
{
	svc_split_layout layout = {};
	uint64_t submit_seq = 0;

	// Exact-size copy of an egress slot, on the device it was made on.
	hvn::d3d::com_ref<ID3D11Texture2D> crop;
	hvn::d3d::com_ref<ID3D11ShaderResourceView> crop_srv;
	ID3D11Device *crop_device = nullptr;
	uint32_t crop_width = 0, crop_height = 0;

	std::atomic<uint32_t> no_slot{0};
	std::atomic<uint32_t> out_crop{0};
	std::atomic<uint32_t> flat_skip{0};
};

// The focused client's atlas across the bridge: the content box (columns x
// *io_tile_w by rows x *io_tile_h) of source goes into the next ring slot,
// tagged with the layout generation of (slot, columns, rows); the result is
// the view on the output device to weave, with the slot's tile size in
// *io_tile_* and the stored grid in *out_columns, *out_rows; null when there
// is nothing weavable (the panel keeps its last frame). bridge_source and
// bridge_identity name a source the bridge may read in place (null: stage).
ID3D11ShaderResourceView *
pipeline_split_bridge_atlas(d3d11_service_system *sys,
                            int32_t slot,
                            ID3D11Texture2D *source,
                            void *bridge_source,
                            const void *bridge_identity,
                            uint32_t columns,
                            uint32_t rows,
                            uint32_t *io_tile_w,
                            uint32_t *io_tile_h,
                            uint32_t *out_columns,
                            uint32_t *out_rows);

// The top-left width x height of egress in the crop staging texture (on the
// output device, the service device without the split); null for a null
// view, a zero size or a failed staging texture.
ID3D11ShaderResourceView *
pipeline_split_crop_on_out_device(d3d11_service_system *sys,
                                  ID3D11ShaderResourceView *egress,
                                  uint32_t width,
                                  uint32_t height);

// The device and immediate context that weave and present: the output
// device's while the split is active, else the service's.
ID3D11Device *
service_split_present_device(d3d11_service_system *sys);

ID3D11DeviceContext *
service_split_present_context(d3d11_service_system *sys);

// The split's line of the 10-second report (its counters and the bridge's
// are reset by it); the refusal reason without an active split.
void
service_split_render_report(d3d11_service_system *sys, uint32_t pipe_dev_rebind);

// Drops the crop staging texture (before the devices go).
void
service_split_frame_release(d3d11_service_system *sys);

// The DXGI factory that swap chains on the output device are made through:
// the scanout adapter's while the split is active, else the service's.
IDXGIFactory2 *
svc_out_factory(d3d11_service_system *sys);

// A fresh render-target view of chain's back buffer 0 on device into *rtv
// (the previous view released first). A failure is handed to the device-loss
// check with site and logged when it was no loss; false then, *rtv empty.
bool
svc_out_chain_refresh_rtv(d3d11_service_system *sys,
                          IDXGISwapChain *chain,
                          ID3D11Device *device,
                          ID3D11RenderTargetView **rtv,
                          const char *site);

// The device a swap chain lives on (no reference kept; null for none).
ID3D11Device *
svc_chain_device(IDXGISwapChain *chain);

// Every presenter swap chain (the service window's and each application
// window's in a slot) moved onto the device that presents when it lives on
// another: made on the output device while the split is active, back on the
// service device once it ends. Runs on the render thread (or with the render
// lock); true when a chain moved.
bool
service_split_follow_chains(d3d11_service_system *sys);

// The cover diagnostic of one present-frame weave: five probes of the back
// buffer before it (a magenta clear first at level 2) and after it, the
// verdict, the panel DP's eye record and, once per process with
// HVN_SPLIT_COVER_DUMP, the black frame and its atlas dumped to the captures
// folder.
struct svc_split_cover
{
	int32_t level = 0; // 0: not probed this frame
	bool pre_ok = false;
	bool post_ok = false;
	uint32_t pre[5] = {};
	uint32_t post[5] = {};
	int32_t verdict = 0; // 1 covered, 2 partly, 3 uncovered
	bool pre_black = false;
	bool post_black = false;
	bool eyes_valid = false;
	bool dumped = false;
	// The workspace round's note: the atlas probed for black, the viewer's
	// tracking and the eyes kept with the panel DP; no dump.
	bool workspace = false;
	bool atlas_black = false;
};

// Before the weave: nothing (level 0) unless the split is active, the level
// is set and rtv is a surface of the output device of at least 8 x 8.
void
pipeline_split_cover_before(d3d11_service_system *sys,
                            ID3D11RenderTargetView *rtv,
                            uint32_t width,
                            uint32_t height,
                            svc_split_cover *cover);

// After the weave (or the unwoven copy): the second probes, the verdict and
// the note; atlas is the view woven from (its texture is dumped beside a
// black frame).
void
pipeline_split_cover_after(d3d11_service_system *sys,
                           ID3D11RenderTargetView *rtv,
                           ID3D11ShaderResourceView *atlas,
                           svc_split_cover *cover);
