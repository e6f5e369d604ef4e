// A stand-in for the cross-adapter bridge (comp_xbridge.h) in the D3D11
// compositor's split tests: the test platform has neither D3D11.4 fences nor
// cross-adapter heaps, so the real bridge always refuses. This one keeps a
// three-slot egress ring of plain textures on the output device; a
// submission fills the next slot with the caller's layout generation and
// frame description (no copy is made: the slots keep their clear colour).
// Linking it in place of the real bridge library makes stage A engage on
// the single adapter.
#pragma once

#include "comp_xbridge.h"

#include <cstdint>
#include <string>

namespace fake_xbridge {

struct control
{
	// Creation: refuse (with reason, may be null) / the egress ring fails.
	bool refuse = false;
	const char *refuse_reason = nullptr;
	bool egress_fails = false;
	// While held, submissions fill no slot (the copy never lands).
	bool hold = false;
	// Degraded, as the real bridge after a stalled link or a failed drain:
	// it reports itself quiesced and takes no further submissions.
	bool degraded = false;

	// What the compositor did.
	uint32_t creates = 0;
	uint32_t live = 0;
	uint32_t quiesced = 0;
	uint32_t submits = 0;
	uint32_t atlas_binds = 0;
	uint64_t last_atlas_generation = 0;
	uint32_t content_width = 0, content_height = 0;
	uint64_t last_layout_generation = 0;
	uint32_t frame_metas = 0;
	comp_xbridge_frame_meta last_meta = {};
	uint32_t plane_binds[3] = {};
	uint32_t egress_width = 0, egress_height = 0; // the ring's size

	// What the scanout side reads back: when meta_override is set every
	// filled slot carries meta; plane_views[kind] is the view every slot's
	// plane of that kind hands out (none by default).
	bool meta_override = false;
	comp_xbridge_frame_meta meta = {};
	ID3D11ShaderResourceView *plane_views[3] = {};
	// Planes bind (the test platform shares none: they fail by default).
	bool plane_binds_ok = false;
	// The egress size reported is the ring's (worst-case) size, as the real
	// bridge parks it, rather than the last content size.
	bool egress_reports_ring = false;
	// Adaptive ingress asked for; sources named, and the last one.
	uint32_t adaptive_enables = 0;
	uint32_t sources_named = 0;
	const void *last_source_identity = nullptr;
};

// The one control record of the process; reset() restores the defaults.
control &
get();

void
reset();

} // namespace fake_xbridge
