// The split tests' stand-in for the cross-adapter bridge (fake_xbridge.h).
#include "fake_xbridge.h"

#include "comp_xbridge.h"

#include <d3d11.h>

#include <cstring>
#include <new>

namespace {

// The one control record for the process: tests set its switches before a run and read its
// counters afterwards, and every bridge reads and bumps the same record, so two live bridges share
// one set of tallies.
fake_xbridge::control g_control;

} // namespace

namespace fake_xbridge {

control &
get()
{
	// Returns a reference, so a test's writes reach the very record the bridge functions read on
	// their next call.
	return g_control;
}

void
reset()
{
	// Assigning a default-built record returns every switch and counter to its initial value, live
	// included, so a bridge still open at reset no longer counts as live.
	g_control = control{};
}

} // namespace fake_xbridge

// Per-bridge state: a three-slot egress ring of textures and views on the output device, plus each
// slot's layout generation, size and metadata; newest is the slot written last, current the one
// picked by set_current_slot, and -1 means none yet.
struct comp_xbridge
{
	ID3D11Device *out_device = nullptr;
	ID3D11Texture2D *tex[3] = {};
	ID3D11ShaderResourceView *srv[3] = {};
	bool filled[3] = {};
	uint64_t generation[3] = {};
	uint32_t width[3] = {}, height[3] = {};
	comp_xbridge_frame_meta meta[3] = {};
	// Metadata from set_frame_meta, held until the next accepted submission copies it into the
	// slot it fills.
	comp_xbridge_frame_meta pending = {};
	int newest = -1;
	int current = -1;
	uint32_t ring_w = 0, ring_h = 0;
	// The content size stays zero until set_content_size succeeds; get_egress_size reports the
	// ring size while it is zero.
	uint32_t content_w = 0, content_h = 0;
	bool quiesced = false;
};

static bool
slot_ok(int slot)
{
	// Valid ring indices are 0 to 2; every slot accessor checks this before indexing the
	// three-element arrays.
	return slot >= 0 && slot < 3;
}

extern "C" {

kvb_result
comp_xbridge_create(const struct comp_xbridge_info *info, struct comp_xbridge **out_bridge, const char **out_reason)
{
	*out_bridge = nullptr;
	*out_reason = nullptr;
	// A test can make creation fail with its own reason (possibly null) for the caller to log;
	// out_bridge stays null.
	if (g_control.refuse) {
		*out_reason = g_control.refuse_reason;
		return KVB_ERROR_D3D;
	}
	comp_xbridge *xb = new (std::nothrow) comp_xbridge();
	if (xb == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	// The bridge keeps its own reference on the output device, released again in
	// comp_xbridge_destroy.
	xb->out_device = (ID3D11Device *)info->out_device;
	xb->out_device->AddRef();
	xb->ring_w = info->ring_width;
	xb->ring_h = info->ring_height;
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = xb->ring_w;
	td.Height = xb->ring_h;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	// Each slot gets a ring-sized texture with no initial data and a view over it; when a texture
	// is not created its view stays null, and get_egress_texture hands that null out.
	for (int i = 0; i < 3; i++) {
		xb->out_device->CreateTexture2D(&td, nullptr, &xb->tex[i]);
		if (xb->tex[i] != nullptr) {
			xb->out_device->CreateShaderResourceView(xb->tex[i], nullptr, &xb->srv[i]);
		}
	}
	g_control.creates++;
	g_control.live++;
	// The ring size as created, kept so a test can compare it with what the compositor asked for.
	g_control.egress_width = xb->ring_w;
	g_control.egress_height = xb->ring_h;
	*out_bridge = xb;
	return KVB_SUCCESS;
}

void
comp_xbridge_quiesce(struct comp_xbridge *xb)
{
	if (xb != nullptr) {
		g_control.quiesced++;
		// Nothing clears this flag, so from now on submit_atlas drops every submission on this
		// bridge.
		xb->quiesced = true;
	}
}

void
comp_xbridge_destroy(struct comp_xbridge **xb_ptr)
{
	// A null pointer or an already cleared bridge is a no-op, so destroying twice does nothing
	// more.
	if (xb_ptr == nullptr || *xb_ptr == nullptr) {
		return;
	}
	comp_xbridge *xb = *xb_ptr;
	for (int i = 0; i < 3; i++) {
		if (xb->srv[i] != nullptr) {
			xb->srv[i]->Release();
		}
		if (xb->tex[i] != nullptr) {
			xb->tex[i]->Release();
		}
	}
	xb->out_device->Release();
	delete xb;
	*xb_ptr = nullptr;
	// live counts bridges created and not yet destroyed, letting a test see that the compositor
	// released its bridge.
	g_control.live--;
}

bool
comp_xbridge_is_quiesced(struct comp_xbridge *xb)
{
	// degraded sits in the shared record, so it marks every bridge quiesced at once, even one
	// never quiesced itself.
	return xb != nullptr && (xb->quiesced || g_control.degraded);
}

bool
comp_xbridge_latch_staged_ingress(struct comp_xbridge *)
{
	return false;
}

bool
comp_xbridge_bind_atlas(struct comp_xbridge *xb, void *, uint64_t generation)
{
	if (xb == nullptr) {
		return false;
	}
	// Only the count and the generation are recorded; the atlas pointer is not looked at.
	g_control.atlas_binds++;
	g_control.last_atlas_generation = generation;
	return true;
}

bool
comp_xbridge_bind_atlas_resource(struct comp_xbridge *, struct ID3D12Resource *, uint64_t)
{
	return false;
}

void
comp_xbridge_wait_atlas_copy_done(struct comp_xbridge *)
{
}

bool
comp_xbridge_set_content_size(struct comp_xbridge *xb, uint32_t width, uint32_t height, uint64_t)
{
	// Zero sizes are refused, as is any call while egress_fails is set; the previous content size
	// then stays in force.
	if (xb == nullptr || g_control.egress_fails || width == 0 || height == 0) {
		return false;
	}
	xb->content_w = width;
	xb->content_h = height;
	g_control.content_width = width;
	g_control.content_height = height;
	return true;
}

bool
comp_xbridge_alloc_egress(struct comp_xbridge *xb)
{
	return xb != nullptr && !g_control.egress_fails;
}

void
comp_xbridge_get_egress_size(struct comp_xbridge *xb, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = 0;
	*out_height = 0;
	// Example: ring 1920x1080 with content 1280x720 reports 1280x720; with egress_reports_ring
	// set, or before any content size, it reports 1920x1080; with egress_fails it reports 0x0.
	if (xb != nullptr && !g_control.egress_fails) {
		const bool ring = g_control.egress_reports_ring;
		*out_width = xb->content_w != 0 && !ring ? xb->content_w : xb->ring_w;
		*out_height = xb->content_h != 0 && !ring ? xb->content_h : xb->ring_h;
	}
}

void
comp_xbridge_set_frame_meta(struct comp_xbridge *xb, const struct comp_xbridge_frame_meta *meta)
{
	if (xb == nullptr) {
		return;
	}
	// The metadata is copied by value, so the caller's struct may change right after the call.
	xb->pending = *meta;
	g_control.last_meta = *meta;
	g_control.frame_metas++;
}

void
comp_xbridge_submit_atlas(struct comp_xbridge *xb,
                          uint64_t,
                          uint64_t layout_generation,
                          struct ID3D11Texture2D *,
                          uint32_t content_width,
                          uint32_t content_height)
{
	// A quiesced or degraded bridge drops the submission before counting it, so submits counts
	// only accepted calls.
	if (xb == nullptr || comp_xbridge_is_quiesced(xb)) {
		return;
	}
	g_control.submits++;
	g_control.last_layout_generation = layout_generation;
	// A held submission is counted but fills no slot, so pick_slot keeps answering from the
	// previous newest slot, or -1.
	if (g_control.hold) {
		return;
	}
	// Round robin from newest = -1: submissions fill slots 0, 1, 2, 0 and so on, each overwriting
	// the oldest; a slot once filled stays filled.
	const int slot = (xb->newest + 1) % 3;
	xb->filled[slot] = true;
	xb->generation[slot] = layout_generation;
	xb->width[slot] = content_width;
	xb->height[slot] = content_height;
	xb->meta[slot] = xb->pending;
	xb->newest = slot;
}

int
comp_xbridge_pick_slot(struct comp_xbridge *xb, uint64_t layout_generation)
{
	// Only the newest slot is offered, and only when its generation matches; an older slot holding
	// the same generation is never searched.
	if (xb == nullptr || xb->newest < 0 || xb->generation[xb->newest] != layout_generation) {
		return -1;
	}
	return xb->newest;
}

int
comp_xbridge_find_slot_for_seq(struct comp_xbridge *, uint64_t)
{
	return -1;
}

bool
comp_xbridge_slot_ready(struct comp_xbridge *xb, int slot)
{
	return xb != nullptr && slot_ok(slot) && xb->filled[slot];
}

void
comp_xbridge_gpu_wait_slot(struct comp_xbridge *, int)
{
}

bool
comp_xbridge_get_egress_slot(
    struct comp_xbridge *xb, int slot, uint64_t *out_layout_generation, uint32_t *out_width, uint32_t *out_height)
{
	*out_layout_generation = 0;
	*out_width = 0;
	*out_height = 0;
	// Outputs are zeroed first, so a refused call leaves zeros rather than stale values.
	if (xb == nullptr || !slot_ok(slot) || !xb->filled[slot]) {
		return false;
	}
	*out_layout_generation = xb->generation[slot];
	*out_width = xb->width[slot];
	*out_height = xb->height[slot];
	return true;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_egress_texture(struct comp_xbridge *xb, int slot)
{
	// Only the index is checked, so an unfilled slot still hands out its view; no reference is
	// added to the returned pointer.
	return xb != nullptr && slot_ok(slot) ? xb->srv[slot] : nullptr;
}

struct ID3D12Resource *
comp_xbridge_get_egress_resource(struct comp_xbridge *, int)
{
	return nullptr;
}

bool
comp_xbridge_get_slot_meta(struct comp_xbridge *xb, int slot, struct comp_xbridge_frame_meta *out_meta)
{
	if (xb == nullptr || !slot_ok(slot) || !xb->filled[slot]) {
		return false;
	}
	*out_meta = g_control.meta_override ? g_control.meta : xb->meta[slot];
	return true;
}

void
comp_xbridge_set_current_slot(struct comp_xbridge *xb, int slot)
{
	if (xb != nullptr && slot_ok(slot)) {
		// An out-of-range index or null bridge leaves the previous current slot unchanged.
		xb->current = slot;
	}
}

int
comp_xbridge_get_current_slot(struct comp_xbridge *xb)
{
	return xb != nullptr ? xb->current : -1;
}

void
comp_xbridge_content_probe(struct comp_xbridge *, int)
{
}

uint64_t
comp_xbridge_take_copied_bytes(struct comp_xbridge *)
{
	return 0;
}

void
comp_xbridge_take_ingress_stats(struct comp_xbridge *, struct comp_xbridge_ingress_stats *out_stats)
{
	memset(out_stats, 0, sizeof(*out_stats));
}

bool
comp_xbridge_bind_plane(struct comp_xbridge *xb, int kind, void *, uint64_t, uint32_t, uint32_t, uint32_t)
{
	// The kinds 0 to 2 are those comp_xbridge_plane_string names; the count goes up even when the
	// bind is then reported as failed.
	if (xb == nullptr || kind < 0 || kind > 2) {
		return false;
	}
	g_control.plane_binds[kind]++;
	return g_control.plane_binds_ok;
}

bool
comp_xbridge_bind_plane_resource(struct comp_xbridge *, int, struct ID3D12Resource *, uint64_t, uint32_t, uint32_t, uint32_t)
{
	return false;
}

void
comp_xbridge_set_plane_rect(struct comp_xbridge *, int, uint64_t, int32_t, int32_t, int32_t, int32_t)
{
}

void
comp_xbridge_reset_plane_rect(struct comp_xbridge *, int)
{
}

bool
comp_xbridge_get_plane_size(struct comp_xbridge *, int, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = 0;
	*out_height = 0;
	return false;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_plane_texture(struct comp_xbridge *xb, int slot, int kind, uint64_t)
{
	if (xb == nullptr || !slot_ok(slot) || !xb->filled[slot] || kind < 0 || kind > 2) {
		return nullptr;
	}
	// The same test-supplied view is returned for every filled slot of a kind; no reference is
	// added.
	return g_control.plane_views[kind];
}

struct ID3D12Resource *
comp_xbridge_get_plane_resource(struct comp_xbridge *, int, int, uint64_t)
{
	return nullptr;
}

const char *
comp_xbridge_plane_string(int kind)
{
	return kind == 0 ? "local2d" : kind == 1 ? "backdrop" : kind == 2 ? "mask" : "plane?";
}

void
comp_xbridge_wait_plane_copy_done(struct comp_xbridge *, int)
{
}

void
comp_xbridge_take_plane_report(struct comp_xbridge *,
                               int,
                               uint64_t *out_bytes,
                               uint64_t *out_copies,
                               uint64_t *out_change_skips,
                               uint8_t *out_half_rate)
{
	*out_bytes = 0;
	*out_copies = 0;
	*out_change_skips = 0;
	*out_half_rate = 0;
}

} // extern "C"

// Adaptive ingress and the naming of each frame's source: the stand-in
// always stages (nothing is read in place).
extern "C" bool
comp_xbridge_enable_adaptive_ingress(struct comp_xbridge *xb)
{
	if (xb == nullptr) {
		return false;
	}
	// Enabling is counted and always succeeds on a live bridge.
	g_control.adaptive_enables++;
	return true;
}

extern "C" bool
comp_xbridge_set_source(struct comp_xbridge *xb, void *, const void *source_identity)
{
	if (xb == nullptr) {
		return false;
	}
	g_control.sources_named++;
	g_control.last_source_identity = source_identity;
	// The source is counted and remembered, yet the call reports false for every bridge.
	return false;
}
