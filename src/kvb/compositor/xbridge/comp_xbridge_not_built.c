// Stands in for the device side of the cross-adapter bridge until it is
// built: creation fails (the caller stays on its single-device path) and every
// other operation answers nothing.
#include "comp_xbridge.h"

#include "u_not_built.h"

#include <stddef.h>

// Stands in for every public operation of the cross-adapter bridge when the device side is not
// built. comp_xbridge_create clears its out-pointers and gives the reason "not built". Every stub
// reports its own name through u_not_built. Each stub that answers something gives a neutral
// value: false, NULL, -1 or 0. Out-parameters other than those of creation are never written.
kvb_result
comp_xbridge_create(const struct comp_xbridge_info *info, struct comp_xbridge **out_bridge, const char **out_reason)
{
	// The bridge pointer is cleared, so a caller that checks it sees no bridge even if it ignores
	// the result.
	if (out_bridge != NULL) {
		*out_bridge = NULL;
	}
	// The reason points to a string literal, which the caller only reads.
	if (out_reason != NULL) {
		*out_reason = "not built";
	}
	// Creation's result is whatever u_not_built gives for this function's name.
	return u_not_built(__func__);
}

void
comp_xbridge_quiesce(struct comp_xbridge *xb)
{
	// Nothing is touched. No bridge can exist here, because creation never hands one out.
	u_not_built(__func__);
}

void
comp_xbridge_destroy(struct comp_xbridge **xb_ptr)
{
	// *xb_ptr is neither read nor cleared.
	u_not_built(__func__);
}

bool
comp_xbridge_is_quiesced(struct comp_xbridge *xb)
{
	u_not_built(__func__);
	// Never quiesced.
	return false;
}

bool
comp_xbridge_latch_staged_ingress(struct comp_xbridge *xb)
{
	u_not_built(__func__);
	// Answers false, the same as ends without a staged ring.
	return false;
}

bool
comp_xbridge_bind_atlas(struct comp_xbridge *xb, void *nt_handle, uint64_t generation)
{
	u_not_built(__func__);
	// Binding is always refused, so no atlas is ever bound.
	return false;
}

bool
comp_xbridge_bind_atlas_resource(struct comp_xbridge *xb, struct ID3D12Resource *resource, uint64_t generation)
{
	u_not_built(__func__);
	// The resource is neither referenced nor released.
	return false;
}

void
comp_xbridge_wait_atlas_copy_done(struct comp_xbridge *xb)
{
	u_not_built(__func__);
}

bool
comp_xbridge_set_content_size(struct comp_xbridge *xb, uint32_t width, uint32_t height, uint64_t layout_generation)
{
	u_not_built(__func__);
	return false;
}

bool
comp_xbridge_alloc_egress(struct comp_xbridge *xb)
{
	u_not_built(__func__);
	return false;
}

void
comp_xbridge_get_egress_size(struct comp_xbridge *xb, uint32_t *out_width, uint32_t *out_height)
{
	// out_width and out_height are left unwritten, so the caller's values stand.
	u_not_built(__func__);
}

void
comp_xbridge_set_frame_meta(struct comp_xbridge *xb, const uint8_t meta[COMP_XBRIDGE_FRAME_META_SIZE])
{
	u_not_built(__func__);
}

void
comp_xbridge_submit_atlas(struct comp_xbridge *xb,
                          uint64_t value,
                          uint64_t layout_generation,
                          struct ID3D11Texture2D *staged_source,
                          uint32_t content_width,
                          uint32_t content_height)
{
	u_not_built(__func__);
}

int
comp_xbridge_pick_slot(struct comp_xbridge *xb, uint64_t layout_generation)
{
	u_not_built(__func__);
	// -1: no slot to use.
	return -1;
}

int
comp_xbridge_find_slot_for_seq(struct comp_xbridge *xb, uint64_t layout_generation)
{
	u_not_built(__func__);
	// -1: no slot holds that sequence.
	return -1;
}

bool
comp_xbridge_slot_ready(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
	// No slot is ever ready.
	return false;
}

void
comp_xbridge_gpu_wait_slot(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
}

bool
comp_xbridge_get_egress_slot(
    struct comp_xbridge *xb, int slot, uint64_t *out_layout_generation, uint32_t *out_width, uint32_t *out_height)
{
	u_not_built(__func__);
	return false;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_egress_texture(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
	// No view is ever handed out.
	return NULL;
}

struct ID3D12Resource *
comp_xbridge_get_egress_resource(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
	// No resource is ever handed out.
	return NULL;
}

bool
comp_xbridge_get_slot_meta(struct comp_xbridge *xb, int slot, uint8_t out_meta[COMP_XBRIDGE_FRAME_META_SIZE])
{
	u_not_built(__func__);
	// out_meta is left unwritten.
	return false;
}

void
comp_xbridge_set_current_slot(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
}

int
comp_xbridge_get_current_slot(struct comp_xbridge *xb)
{
	u_not_built(__func__);
	// -1, as when no slot is current.
	return -1;
}

void
comp_xbridge_content_probe(struct comp_xbridge *xb, int slot)
{
	u_not_built(__func__);
}

uint64_t
comp_xbridge_take_copied_bytes(struct comp_xbridge *xb)
{
	u_not_built(__func__);
	// Nothing was ever copied.
	return 0;
}

void
comp_xbridge_take_ingress_stats(struct comp_xbridge *xb, struct comp_xbridge_ingress_stats *out_stats)
{
	// out_stats is left unwritten.
	u_not_built(__func__);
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
	u_not_built(__func__);
	// The plane is refused, and the handle is neither opened nor closed.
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
	u_not_built(__func__);
	return false;
}

void
comp_xbridge_set_plane_rect(
    struct comp_xbridge *xb, int kind, uint64_t rect_generation, int32_t x, int32_t y, int32_t width, int32_t height)
{
	u_not_built(__func__);
}

void
comp_xbridge_reset_plane_rect(struct comp_xbridge *xb, int kind)
{
	u_not_built(__func__);
}

bool
comp_xbridge_get_plane_size(struct comp_xbridge *xb, int kind, uint32_t *out_width, uint32_t *out_height)
{
	u_not_built(__func__);
	// Both outputs are left unwritten.
	return false;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_plane_texture(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	u_not_built(__func__);
	// Answers NULL whatever the slot, kind or generation.
	return NULL;
}

struct ID3D12Resource *
comp_xbridge_get_plane_resource(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	u_not_built(__func__);
	return NULL;
}

void
comp_xbridge_wait_plane_copy_done(struct comp_xbridge *xb, int kind)
{
	u_not_built(__func__);
}

void
comp_xbridge_take_plane_report(struct comp_xbridge *xb,
                               int kind,
                               uint64_t *out_bytes,
                               uint64_t *out_copies,
                               uint64_t *out_change_skips,
                               uint8_t *out_half_rate)
{
	// None of the four outputs is written.
	u_not_built(__func__);
}
