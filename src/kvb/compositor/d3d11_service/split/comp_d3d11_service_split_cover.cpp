// The cover diagnostic of the present frame on the split path
// (comp_d3d11_service_split_frame.h): did the weave cover the back buffer?
#include "comp_d3d11_service_multi.h"

#include "u_debug.h"
#include "u_logging.h"

#include <atomic>

namespace {

// Set by the first dump, so the black-frame textures are written at most once per process.
std::atomic<bool> g_cover_dumped{false};

// The environment variable is read once and cached in slot; any non-empty value enables the dump.
bool
cover_dump_wanted()
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_SPLIT_COVER_DUMP", nullptr);
	return v != nullptr && v[0] != '\0';
}

// Returns the view's device without keeping a reference, or null when it has none.
ID3D11Device *
device_of(ID3D11View *view)
{
	ID3D11Device *d = nullptr;
	view->GetDevice(&d);
	if (d != nullptr) {
		d->Release(); // the view keeps its device alive
	}
	return d;
}

// Null when the view has no resource or the resource is not a 2D texture.
com_ref<ID3D11Texture2D>
texture_of(ID3D11View *view)
{
	com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	com_ref<ID3D11Texture2D> tex;
	if (res) {
		res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(tex.put()));
	}
	return tex;
}

// True only when every probe sample counts as black.
bool
all_black(const uint32_t px[SVC_COVER_PROBES])
{
	for (int i = 0; i < SVC_COVER_PROBES; i++) {
		if (!svc_rule_pixel_black(px[i])) {
			return false;
		}
	}
	return true;
}

} // namespace

// The record stays at its defaults (level 0, so the after step does nothing) unless the split is
// active, the target is at least 8x8, and it lives on the present device. Level 1 reads the probes
// before the weave; level 2 also clears to magenta.
void
pipeline_split_cover_before(d3d11_service_system *sys,
                            ID3D11RenderTargetView *rtv,
                            uint32_t width,
                            uint32_t height,
                            svc_split_cover *cover)
{
	*cover = svc_split_cover();
	if (sys == nullptr || rtv == nullptr || !sys->split_active || width < 8 || height < 8 ||
	    device_of(rtv) != service_split_present_device(sys)) {
		return;
	}
	cover->level = hvn_split_cover_diag_level();
	if (cover->level <= 0) {
		cover->level = 0;
		return;
	}
	cover->pre_ok = d3d11_sample_probe_pixels(sys, rtv, width, height, cover->pre);
	if (cover->level >= 2) {
		// Pixels the weave leaves untouched stay magenta.
		const float magenta[4] = {1.0f, 0.0f, 1.0f, 1.0f};
		// The present context is shared, so the clear is made under the context lock.
		svc_context_lock guard(sys);
		service_split_present_context(sys)->ClearRenderTargetView(rtv, magenta);
	}
}

void
pipeline_split_cover_after(d3d11_service_system *sys,
                           ID3D11RenderTargetView *rtv,
                           ID3D11ShaderResourceView *atlas,
                           svc_split_cover *cover)
{
	if (cover->level <= 0 || rtv == nullptr) {
		return;
	}
	cover->post_ok = d3d11_sample_probe_pixels(sys, rtv, 0, 0, cover->post);
	if (!cover->post_ok) {
		return;
	}
	// Level 1 compares with the first read (nothing counts as uncovered
	// without one); level 2 looks for the magenta left standing.
	cover->verdict = cover->level < 2 && !cover->pre_ok
	                     ? SVC_COVER_FULL
	                     : static_cast<int32_t>(svc_rule_cover_kind(cover->level, cover->pre, cover->post));
	// pre_black needs a valid first read; post_black is always from the read just taken.
	cover->pre_black = cover->pre_ok && all_black(cover->pre);
	cover->post_black = all_black(cover->post);

	d3d11_multi_compositor *mc = sys->multi;
	kvb_eye_positions eyes = {};
	bool tracking = false;
	// Workspace frames copy the compositor's eyes and tracking under eyes_lock and check whether
	// the input atlas was black. Other frames ask the panel DP, and tracking means it gave an eye
	// record.
	if (cover->workspace) {
		uint32_t in[SVC_COVER_PROBES] = {};
		cover->atlas_black = atlas != nullptr && d3d11_sample_probe_pixels(sys, atlas, 0, 0, in) && all_black(in);
		if (mc != nullptr) {
			std::lock_guard<std::mutex> guard(mc->eyes_lock);
			eyes = mc->panel_eyes;
			tracking = mc->viewer.tracked;
		}
		cover->eyes_valid = eyes.valid != 0;
	} else {
		// The panel DP's eye record of this frame, when it offers one.
		if (mc != nullptr && mc->panel_dp != nullptr) {
			cover->eyes_valid = svc_dp_eye_positions(mc->panel_dp, &eyes);
			if (!cover->eyes_valid) {
				eyes = kvb_eye_positions();
			}
		}
		tracking = cover->eyes_valid;
		// Only non-workspace black outputs are dumped, once, and only when the dump setting is on.
		if (cover->post_black && cover_dump_wanted() && !g_cover_dumped.exchange(true)) {
			hvn_diag_dump_tex(sys, texture_of(rtv).get(), "cover_black_out", true);
			hvn_diag_dump_tex(sys, atlas != nullptr ? texture_of(atlas).get() : nullptr, "cover_black_in", true);
			cover->dumped = true;
		}
	}
	hvn_split_cover_note(sys, cover->verdict, cover->pre_black, cover->post_black, cover->atlas_black, tracking, &eyes,
	                     mc != nullptr ? mc->last_frame_time_ns : 0);
}
