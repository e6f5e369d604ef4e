// Adaptive ingress of the bridge (comp_xbridge.h): enabling it and naming
// each frame's source.
#include "comp_xbridge_internal.h"

#include "u_logging.h"

// Adaptive ingress reads a stable source in place and sends the frame on which the source changes
// through the staged ring. comp_xbridge_enable_adaptive_ingress chooses the mode. It needs the
// staged ring first, and it falls back to that ring when the app device has no back-fence.
// comp_xbridge_set_source is then called with each frame's source. It answers true only when the
// frame may be read in place. A new identity is retired, watched and opened, and the frame that
// opens it still stages.
bool
comp_xbridge_enable_adaptive_ingress(struct comp_xbridge *xb)
{
	if (xb == NULL) {
		return false;
	}
	// With D3D12 ends this refuses before anything is allocated, and the mode stays as it was.
	if (xb->ends->d3d12) {
		U_LOG_W("%s: adaptive ingress is not available with D3D12 ends — Option I already handles a changing source "
		        "through the deferred-retire ring (#918 D12-3a)",
		        xb->name);
		return false;
	}
	// The staged ring must stand before the mode changes, because both adaptive change frames and
	// the no-back-fence fallback stage through it.
	if (!xb_alloc_ingress_ring(xb)) {
		return false;
	}
	if (xb->ingress_mode == COMP_XBRIDGE_INGRESS_ADAPTIVE) {
		return true;
	}
	// Without a back-fence the mode is latched to STAGED, yet the call still answers true because
	// the staged ring stands.
	if (xb->back_fence) {
		xb->ingress_mode = COMP_XBRIDGE_INGRESS_ADAPTIVE;
		xb->adaptive_source_ready = 0;
		U_LOG_W("%s: ADAPTIVE ingress — a stable source is read in place (Option I); the frame a source change lands "
		        "on stages (Option II) and re-binds (#918 Phase 2b)",
		        xb->name);
	} else {
		xb->ingress_mode = COMP_XBRIDGE_INGRESS_STAGED;
		U_LOG_W("%s: adaptive ingress refused — the app device has no producer back-fence, so reading a source in "
		        "place is unsafe; staying on the staged ingress ring (#918 F6)",
		        xb->name);
	}
	return true;
}

bool
comp_xbridge_set_source(struct comp_xbridge *xb, void *source_handle, const void *source_identity)
{
	if (xb == NULL) {
		return false;
	}
	// DIRECT answers true without looking at the source. Any mode other than DIRECT or ADAPTIVE
	// answers false, so the frame stages.
	if (xb->ingress_mode == COMP_XBRIDGE_INGRESS_DIRECT) {
		return true;
	}
	if (xb->ingress_mode != COMP_XBRIDGE_INGRESS_ADAPTIVE) {
		return false;
	}
	// Retired sources are reaped on every adaptive call, before this call may retire another one.
	comp_xbridge_reap_retired(xb);
	// A missing handle or identity clears readiness and stages the frame, and the bound source is
	// kept.
	if (source_handle == NULL || source_identity == NULL) {
		xb->adaptive_source_ready = 0;
		return false;
	}
	if (xb->ingress_source != NULL) {
		// Identity is compared by pointer only. An equal pointer means the bound source is still
		// valid and can be read in place.
		if (xb->ingress_identity == source_identity) {
			xb->adaptive_source_ready = 1;
			return true;
		}
		xb->adaptive_source_ready = 0;
		// A superseded source goes to the retire ring rather than being released here.
		xb_retire_source(xb, xb->ingress_source);
		xb->ingress_source = NULL;
		xb->ingress_identity = NULL;
	}
	const enum xb_source_step step = xb_source_watch_step(&xb->source_watch, source_identity, (int64_t)xb_now_ns());
	// Until the watch answers OPEN for this identity, nothing is opened and the frame stages.
	if (step != XB_SOURCE_OPEN) {
		return false;
	}
	ID3D12Resource *opened = NULL;
	const HRESULT hr = xb_open_on_producer(xb, (HANDLE)source_handle, &opened);
	if (SUCCEEDED(hr) && opened != NULL) {
		xb->source_opens++;
		xb->ingress_source = opened;
		xb->ingress_identity = source_identity;
		// Even a successful open answers false, so the frame that opens the source stages. The
		// next call with the same identity takes the match above and answers true.
		return false;
	}
	// The open failure is logged once per bridge. Each failing frame still stages.
	if (!xb->source_open_fail_logged) {
		xb->source_open_fail_logged = 1;
		char b[16];
		U_LOG_W("%s: the producer could not open an ingress source %s — that source stages (#918 PR 6, once)",
		        xb->name, xb_hr(hr, b, sizeof(b)));
	}
	return false;
}
