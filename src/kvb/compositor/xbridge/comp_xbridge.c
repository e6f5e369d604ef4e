// The cross-adapter bridge's device side.
#include "comp_xbridge.h"
#include "comp_xbridge_rules.h"

#include "u_logging.h"

#include <stddef.h>

kvb_result
comp_xbridge_create(const struct comp_xbridge_info *info, struct comp_xbridge **out_bridge, const char **out_reason)
{
	if (out_bridge != NULL) {
		*out_bridge = NULL;
	}
	if (out_reason != NULL) {
		*out_reason = NULL;
	}
	if (info == NULL || out_bridge == NULL) {
		return KVB_ERROR_D3D;
	}
	const char *name = info->d3d12_ends ? "d3d12 xbridge" : "d3d11 xbridge";
	struct xb_create_check c = {
	    .d3d12_ends = info->d3d12_ends,
	    .atlas_format = info->atlas_format,
	    .has_app_device = info->app_device != NULL,
	    .has_app_queue = info->app_queue != NULL,
	    .has_out_device = info->out_device != NULL,
	    .has_out_queue = info->out_queue != NULL,
	    .app_has_d3d11_fences = 0,
	    .app_fence_hr = (int32_t)0x80004002,
	};
	uint32_t fmt = 0;
	const char *reason = xb_create_precheck(&c, name, &fmt);
	if (reason == NULL) {
		reason = "D3D12CreateDevice failed";
	}
	if (out_reason != NULL) {
		*out_reason = reason;
	}
	return KVB_ERROR_D3D;
}

void
comp_xbridge_quiesce(struct comp_xbridge *xb)
{
}

void
comp_xbridge_destroy(struct comp_xbridge **xb_ptr)
{
}

bool
comp_xbridge_is_quiesced(struct comp_xbridge *xb)
{
	return false;
}

bool
comp_xbridge_latch_staged_ingress(struct comp_xbridge *xb)
{
	return false;
}

bool
comp_xbridge_bind_atlas(struct comp_xbridge *xb, void *nt_handle, uint64_t generation)
{
	return false;
}

bool
comp_xbridge_bind_atlas_resource(struct comp_xbridge *xb, struct ID3D12Resource *resource, uint64_t generation)
{
	return false;
}

void
comp_xbridge_wait_atlas_copy_done(struct comp_xbridge *xb)
{
}

bool
comp_xbridge_set_content_size(struct comp_xbridge *xb, uint32_t width, uint32_t height, uint64_t layout_generation)
{
	return false;
}

bool
comp_xbridge_alloc_egress(struct comp_xbridge *xb)
{
	return false;
}

void
comp_xbridge_get_egress_size(struct comp_xbridge *xb, uint32_t *out_width, uint32_t *out_height)
{
}

void
comp_xbridge_set_frame_meta(struct comp_xbridge *xb, const uint8_t meta[COMP_XBRIDGE_FRAME_META_SIZE])
{
}

void
comp_xbridge_submit_atlas(struct comp_xbridge *xb,
                          uint64_t value,
                          uint64_t layout_generation,
                          struct ID3D11Texture2D *staged_source,
                          uint32_t content_width,
                          uint32_t content_height)
{
}

int
comp_xbridge_pick_slot(struct comp_xbridge *xb, uint64_t layout_generation)
{
	return -1;
}

int
comp_xbridge_find_slot_for_seq(struct comp_xbridge *xb, uint64_t layout_generation)
{
	return -1;
}

bool
comp_xbridge_slot_ready(struct comp_xbridge *xb, int slot)
{
	return false;
}

void
comp_xbridge_gpu_wait_slot(struct comp_xbridge *xb, int slot)
{
}

bool
comp_xbridge_get_egress_slot(
    struct comp_xbridge *xb, int slot, uint64_t *out_layout_generation, uint32_t *out_width, uint32_t *out_height)
{
	return false;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_egress_texture(struct comp_xbridge *xb, int slot)
{
	return NULL;
}

struct ID3D12Resource *
comp_xbridge_get_egress_resource(struct comp_xbridge *xb, int slot)
{
	return NULL;
}

bool
comp_xbridge_get_slot_meta(struct comp_xbridge *xb, int slot, uint8_t out_meta[COMP_XBRIDGE_FRAME_META_SIZE])
{
	return false;
}

void
comp_xbridge_set_current_slot(struct comp_xbridge *xb, int slot)
{
}

int
comp_xbridge_get_current_slot(struct comp_xbridge *xb)
{
	return -1;
}

void
comp_xbridge_content_probe(struct comp_xbridge *xb, int slot)
{
}

uint64_t
comp_xbridge_take_copied_bytes(struct comp_xbridge *xb)
{
	return 0;
}

void
comp_xbridge_take_ingress_stats(struct comp_xbridge *xb, struct comp_xbridge_ingress_stats *out_stats)
{
}

bool
comp_xbridge_bind_plane(struct comp_xbridge *xb,
                        int kind,
                        void *nt_handle,
                        uint64_t generation,
                        uint32_t dxgi_format,
                        uint32_t width,
                        uint32_t height)
{
	return false;
}

bool
comp_xbridge_bind_plane_resource(struct comp_xbridge *xb,
                                 int kind,
                                 struct ID3D12Resource *resource,
                                 uint64_t generation,
                                 uint32_t dxgi_format,
                                 uint32_t width,
                                 uint32_t height)
{
	return false;
}

void
comp_xbridge_set_plane_rect(
    struct comp_xbridge *xb, int kind, uint64_t rect_generation, int32_t x, int32_t y, int32_t width, int32_t height)
{
}

void
comp_xbridge_reset_plane_rect(struct comp_xbridge *xb, int kind)
{
}

bool
comp_xbridge_get_plane_size(struct comp_xbridge *xb, int kind, uint32_t *out_width, uint32_t *out_height)
{
	return false;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_plane_texture(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	return NULL;
}

struct ID3D12Resource *
comp_xbridge_get_plane_resource(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	return NULL;
}

void
comp_xbridge_wait_plane_copy_done(struct comp_xbridge *xb, int kind)
{
}

void
comp_xbridge_take_plane_report(struct comp_xbridge *xb,
                               int kind,
                               uint64_t *out_bytes,
                               uint64_t *out_copies,
                               uint64_t *out_change_skips,
                               uint8_t *out_half_rate)
{
}
