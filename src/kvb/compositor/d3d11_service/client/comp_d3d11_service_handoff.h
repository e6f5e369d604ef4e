// What a client's commit hands to its workspace slot: the layout it now
// renders (the view size of its first projection or zone-3D layer and that
// layer's flags), its window-space layers copied whole with a reference on
// each of their swapchains (so the render round can draw them after the
// client moved on or dropped the swapchain), and the acknowledgement of a
// pending display-mode flip, which is the first frame committed at another
// view size than the one the slot had when the flip was armed. The slot's
// mutex guards all of it: the committing IPC thread writes, the render round
// and the flip read.
#pragma once

#include "comp_layer_accum.h"
#include "kvb_compositor.h"

#include <stdint.h>

#include <mutex>
#include <vector>

// Content flags stored for a slot whose layout comes from a zone-3D layer.
#define SVC_HANDOFF_ZONE_CONTENT_FLAGS 2u

// One slot's hand-off record. Copying it takes references of its own on the
// copied layers' swapchains (a slot reset to a fresh record drops them);
// destroying it drops them.
struct svc_slot_handoff
{
	mutable std::mutex lock;
	std::vector<comp_layer> layers; // window-space layers, at most KVB_MAX_LAYERS
	uint64_t content_flags = 0;
	bool content_flags_valid = false;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	// The display-mode flip: acknowledged, and the view size when armed.
	bool flip_ack = false;
	uint32_t saved_view_width = 0;
	uint32_t saved_view_height = 0;

	svc_slot_handoff() = default;
	svc_slot_handoff(const svc_slot_handoff &other);
	svc_slot_handoff &
	operator=(const svc_slot_handoff &other);
	~svc_slot_handoff();
};

// What a hand-off changed, for the caller's log and the tests.
struct svc_handoff_result
{
	uint32_t dropped; // copies released
	uint32_t copied;  // window-space layers copied
	bool layout;      // a projection or zone-3D layer set the layout
	bool acked;       // this commit acknowledged the pending flip
};

// Hands the committed layers to the slot under its mutex: drops the previous
// copies, stores the layout of the first projection layer (or, without one,
// of the first zone-3D layer), acknowledges a pending flip when
// flip_waiting and the view size differs from the one saved at the flip, and
// copies every window-space layer with references on its swapchains.
svc_handoff_result
svc_slot_handoff_commit(svc_slot_handoff &slot, const comp_layer_accum &layers, bool flip_waiting);

// Releases every copied layer's swapchain references and forgets the layout
// (the slot's client leaves).
void
svc_slot_handoff_clear(svc_slot_handoff &slot);

// Arms a flip for the slot: acknowledged at once when it holds no
// application (free or a captured window), else the current view size is
// saved for the comparison.
void
svc_slot_handoff_arm_flip(svc_slot_handoff &slot, bool acknowledged);

// Whether the slot acknowledged the flip.
bool
svc_slot_handoff_acked(const svc_slot_handoff &slot);

// The slot's layout: its content flags (false when none was committed) and
// its committed view size (0 x 0 when none).
bool
svc_slot_handoff_layout(const svc_slot_handoff &slot, uint64_t *out_flags, uint32_t *out_width, uint32_t *out_height);

// A copy of the slot's first window-space layer with a reference on its
// first swapchain, which the caller drops with kvb_swapchain_reference(&sc,
// NULL); false when the slot holds none.
bool
svc_slot_handoff_first_window_space(const svc_slot_handoff &slot, kvb_layer_data *out_data, kvb_swapchain **out_sc);
