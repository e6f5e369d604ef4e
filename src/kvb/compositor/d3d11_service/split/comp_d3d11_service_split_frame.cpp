// The output-device split frame by frame (comp_d3d11_service_split_frame.h).
#include "comp_d3d11_service_split_frame.h"

#include "comp_d3d11_service_internal.h"

#include "comp_xbridge.h"
#include "d3d_texture_desc.h"
#include "u_logging.h"

namespace {

// Clearing the size and device key makes the next crop rebuild its texture.
void
release_crop(svc_split_frame &f)
{
	f.crop_srv.reset();
	f.crop.reset();
	f.crop_device = nullptr;
	f.crop_width = 0;
	f.crop_height = 0;
}

const char *
ingress_name(uint32_t mode)
{
	switch (mode) {
	case COMP_XBRIDGE_INGRESS_DIRECT: return "direct";
	case COMP_XBRIDGE_INGRESS_STAGED: return "staged";
	case COMP_XBRIDGE_INGRESS_ADAPTIVE: return "adaptive";
	default: return "none";
	}
}

// The split counts as on only when the flag and both scanout objects are present. Otherwise the
// present device and context are the service's own.
bool
split_on(d3d11_service_system *sys)
{
	return sys->split_active && sys->scanout_device && sys->scanout_context;
}

} // namespace

ID3D11Device *
service_split_present_device(d3d11_service_system *sys)
{
	return split_on(sys) ? sys->scanout_device.get() : sys->device.get();
}

ID3D11DeviceContext *
service_split_present_context(d3d11_service_system *sys)
{
	return split_on(sys) ? sys->scanout_context.get() : sys->context.get();
}

// Copies the top-left width x height region of an egress texture into a crop texture on the
// present device, for example 1920x1080 out of a 3840x2160 ring slot. A null return on failure
// leaves the caller holding its last good frame.
ID3D11ShaderResourceView *
pipeline_split_crop_on_out_device(d3d11_service_system *sys,
                                  ID3D11ShaderResourceView *egress,
                                  uint32_t width,
                                  uint32_t height)
{
	if (sys == nullptr || egress == nullptr || width == 0 || height == 0) {
		return nullptr;
	}
	svc_split_frame &f = sys->split_frame;
	ID3D11Device *device = service_split_present_device(sys);
	// The texture is remade when the size or present device changes, or when an earlier failure
	// left crop_srv empty.
	if (width != f.crop_width || height != f.crop_height || f.crop_device != device || !f.crop_srv) {
		release_crop(f);
		const D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM,
		                                                   D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		HRESULT hr = device->CreateTexture2D(&td, nullptr, f.crop.put());
		if (SUCCEEDED(hr)) {
			hr = device->CreateShaderResourceView(f.crop.get(), nullptr, f.crop_srv.put());
		}
		if (FAILED(hr)) {
			service_note_device_lost(sys, hr, "split_out_crop_staging");
			release_crop(f);
			U_LOG_W("#918: output-device crop texture %ux%u failed (0x%08lx) — holding the last good frame", width,
			        height, static_cast<unsigned long>(hr));
			return nullptr;
		}
		f.crop_device = device;
		f.crop_width = width;
		f.crop_height = height;
		U_LOG_I("#918: output-device crop staging at %ux%u (the egress ring is parked at worst-case)", width, height);
	}
	hvn::d3d::com_ref<ID3D11Resource> res;
	egress->GetResource(res.put());
	if (!res) {
		return nullptr;
	}
	// Box fields are left, top, front, right, bottom, back, so this is the region from the origin
	// to width x height on slice 0.
	const D3D11_BOX box = {0, 0, 0, width, height, 1};
	service_split_present_context(sys)->CopySubresourceRegion(f.crop.get(), 0, 0, 0, 0, res.get(), 0, &box);
	f.out_crop++;
	return f.crop_srv.get();
}

// Submits the source atlas to the bridge, tagged with the layout generation and a rising sequence.
// It then tries three egress slots in turn: pick_slot, find_slot_for_seq, and the current slot. A
// slot is used only when its tag equals the current generation, so content from an older layout is
// never woven.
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
                            uint32_t *out_rows)
{
	if (sys == nullptr || io_tile_w == nullptr || io_tile_h == nullptr) {
		return nullptr;
	}
	comp_xbridge *xb = sys->split_bridge;
	// For example, 2 columns by 1 row of 1920x1080 tiles gives 3840x1080. A zero in any input
	// returns null.
	const uint32_t content_w = columns * *io_tile_w;
	const uint32_t content_h = rows * *io_tile_h;
	if (xb == nullptr || source == nullptr || columns == 0 || rows == 0 || content_w == 0 || content_h == 0) {
		return nullptr;
	}
	svc_split_frame &f = sys->split_frame;
	uint64_t previous = 0;
	// True when the slot or tile grid changed; the generation then advances and previous holds the
	// old one.
	if (svc_rule_split_layout_take(&f.layout, slot, columns, rows, &previous)) {
		U_LOG_I("#918: layout generation %llu — slot %d, %ux%u tiles of %ux%u; slots from generation %llu are no "
		        "longer weavable",
		        static_cast<unsigned long long>(f.layout.generation), slot, columns, rows, *io_tile_w, *io_tile_h,
		        static_cast<unsigned long long>(previous));
	}
	const uint64_t generation = f.layout.generation;
	comp_xbridge_set_content_size(xb, content_w, content_h, generation);
	comp_xbridge_set_source(xb, bridge_source, bridge_identity);
	f.submit_seq++;
	comp_xbridge_submit_atlas(xb, f.submit_seq, generation, source, content_w, content_h);

	int egress = comp_xbridge_pick_slot(xb, generation);
	if (egress < 0) {
		egress = comp_xbridge_find_slot_for_seq(xb, generation);
	}
	if (egress < 0) {
		egress = comp_xbridge_get_current_slot(xb);
	}
	uint64_t tag = 0;
	uint32_t slot_w = 0, slot_h = 0;
	ID3D11ShaderResourceView *view = nullptr;
	// The GPU waits on the slot before its texture is read.
	if (egress >= 0 && comp_xbridge_get_egress_slot(xb, egress, &tag, &slot_w, &slot_h) && tag == generation) {
		comp_xbridge_gpu_wait_slot(xb, egress);
		view = comp_xbridge_get_egress_texture(xb, egress);
		uint32_t ring_w = 0, ring_h = 0;
		comp_xbridge_get_egress_size(xb, &ring_w, &ring_h);
		if (view != nullptr && svc_rule_split_needs_crop(slot_w, slot_h, ring_w, ring_h)) {
			view = pipeline_split_crop_on_out_device(sys, view, slot_w, slot_h);
		}
	}
	// A frame without a usable slot is counted in no_slot, which the render report takes and
	// resets.
	if (view == nullptr) {
		f.no_slot++;
		return nullptr;
	}
	// The tile size is rewritten from the slot's actual size; for example, a 3840x1080 slot in a
	// 2x1 layout gives 1920x1080 tiles.
	comp_xbridge_set_current_slot(xb, egress);
	*io_tile_w = slot_w / f.layout.columns;
	*io_tile_h = slot_h / f.layout.rows;
	if (out_columns != nullptr) {
		*out_columns = f.layout.columns;
	}
	if (out_rows != nullptr) {
		*out_rows = f.layout.rows;
	}
	return view;
}

// Without a bridge only the reason is logged. Otherwise each counter is taken with exchange(0), so
// every report covers just the span since the previous one.
void
service_split_render_report(d3d11_service_system *sys, uint32_t pipe_dev_rebind)
{
	if (sys == nullptr) {
		return;
	}
	if (sys->split_bridge == nullptr) {
		U_LOG_W("[RENDER] split=0 reason=%s", sys->split_reason);
		return;
	}
	svc_split_frame &f = sys->split_frame;
	comp_xbridge_ingress_stats ing = {};
	comp_xbridge_take_ingress_stats(sys->split_bridge, &ing);
	const uint64_t bytes = comp_xbridge_take_copied_bytes(sys->split_bridge);
	U_LOG_W("[RENDER] split=%d xb_kb=%llu xb_degraded=%d pipe_dev_rebind=%u flat_skip=%u maskpub_skip=%u no_slot=%u "
	        "out_crop=%u ingress=%s ing_direct=%llu ing_staged=%llu ing_rebind=%llu ing_churn=%llu ing_leak=%llu "
	        "window_s=10",
	        sys->split_active ? 1 : 0, static_cast<unsigned long long>(bytes / 1024),
	        comp_xbridge_is_quiesced(sys->split_bridge) ? 1 : 0, pipe_dev_rebind, f.flat_skip.exchange(0),
	        sys->wish_publish_skips.exchange(0), f.no_slot.exchange(0), f.out_crop.exchange(0),
	        ingress_name(ing.ingress_mode), static_cast<unsigned long long>(ing.frames_direct),
	        static_cast<unsigned long long>(ing.frames_staged), static_cast<unsigned long long>(ing.source_rebinds),
	        static_cast<unsigned long long>(ing.churn_without_reopen), static_cast<unsigned long long>(ing.leaked_opens));
}

// Null-tolerant; only the crop texture and its key are released here.
void
service_split_frame_release(d3d11_service_system *sys)
{
	if (sys != nullptr) {
		release_crop(sys->split_frame);
	}
}
