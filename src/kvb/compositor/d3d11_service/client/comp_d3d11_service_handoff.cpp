// The commit's hand-off to the client's workspace slot
// (comp_d3d11_service_handoff.h).
#include "comp_d3d11_service_handoff.h"

#include "kvb_swapchain.h"

#include <algorithm>

namespace {

// Gives a freshly copied layer its own reference on each of its swapchains. The pointer is read
// into src and the slot is nulled, so kvb_swapchain_reference has nothing to release and only
// takes a new reference on src. The copy then holds references independent of the layer it was
// copied from.
void
take_references(comp_layer &layer)
{
	for (kvb_swapchain *&sc : layer.sc_array) {
		kvb_swapchain *src = sc;
		sc = nullptr;
		kvb_swapchain_reference(&sc, src);
	}
}

// Releases the swapchain references of every stored layer and empties the vector. It returns how
// many layers were held before, so a slot that held three window-space copies reports 3 as
// dropped. Callers hold slot.lock; the destructor calls it without the lock.
uint32_t
drop_locked(svc_slot_handoff &slot)
{
	const uint32_t n = static_cast<uint32_t>(slot.layers.size());
	for (comp_layer &layer : slot.layers) {
		for (kvb_swapchain *&sc : layer.sc_array) {
			kvb_swapchain_reference(&sc, nullptr);
		}
	}
	slot.layers.clear();
	return n;
}

// A layer's committed view size: view 0's sub-image rectangle.
void
view_size(const kvb_rect &rc, uint32_t *w, uint32_t *h)
{
	*w = static_cast<uint32_t>(std::max(rc.w, 0));
	*h = static_cast<uint32_t>(std::max(rc.h, 0));
}

} // namespace

// Delegates to operator= so the locking and reference-taking are written once. The new object
// starts with an empty vector, so drop_locked there releases nothing.
svc_slot_handoff::svc_slot_handoff(const svc_slot_handoff &other)
{
	*this = other;
}

// Reads other under other's lock into locals and takes the references with no lock held. Only then
// does it lock this. The two mutexes are never held together, so assignments in opposite
// directions on two threads cannot deadlock.
svc_slot_handoff &
svc_slot_handoff::operator=(const svc_slot_handoff &other)
{
	if (this == &other) {
		return *this;
	}
	std::vector<comp_layer> copies;
	uint64_t flags;
	bool flags_valid, ack;
	uint32_t w, h, sw, sh;
	{
		std::lock_guard<std::mutex> guard(other.lock);
		copies = other.layers;
		flags = other.content_flags;
		flags_valid = other.content_flags_valid;
		w = other.view_width;
		h = other.view_height;
		ack = other.flip_ack;
		sw = other.saved_view_width;
		sh = other.saved_view_height;
	}
	// The references are taken on the local copies, outside both locks.
	for (comp_layer &layer : copies) {
		take_references(layer);
	}
	std::lock_guard<std::mutex> guard(lock);
	// The old copies' references are released before the new vector replaces them, so this slot's
	// previous copies never leak.
	drop_locked(*this);
	layers = std::move(copies);
	content_flags = flags;
	content_flags_valid = flags_valid;
	view_width = w;
	view_height = h;
	flip_ack = ack;
	saved_view_width = sw;
	saved_view_height = sh;
	return *this;
}

// Runs without the lock: no other thread can still be using an object that is being destroyed.
svc_slot_handoff::~svc_slot_handoff()
{
	drop_locked(*this);
}

svc_handoff_result
svc_slot_handoff_commit(svc_slot_handoff &slot, const comp_layer_accum &accum, bool flip_waiting)
{
	// out starts zeroed, so copied counts up from 0 and layout and acked stay false unless set
	// below.
	svc_handoff_result out = {};
	std::lock_guard<std::mutex> guard(slot.lock);
	out.dropped = drop_locked(slot);
	// A layer_count above KVB_MAX_LAYERS reads only the first KVB_MAX_LAYERS entries of
	// accum.layers.
	const uint32_t count = std::min<uint32_t>(accum.layer_count, KVB_MAX_LAYERS);
	const comp_layer *projection = nullptr;
	const comp_layer *zone = nullptr;
	for (uint32_t i = 0; i < count; i++) {
		const comp_layer &layer = accum.layers[i];
		const uint32_t type = layer.data.type;
		// Only the first projection (plain or depth) and the first zone-3D layer are kept. Later
		// ones match none of the branches and are skipped. Every window-space layer is copied in
		// commit order.
		if ((type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH) && projection == nullptr) {
			projection = &layer;
		} else if (type == KVB_LAYER_ZONE_3D && zone == nullptr) {
			zone = &layer;
		} else if (type == KVB_LAYER_WINDOW_SPACE) {
			slot.layers.push_back(layer);
			// The reference is taken on the element already in the vector, so a later reallocation
			// moves a pointer that is already owned.
			take_references(slot.layers.back());
			out.copied++;
		}
	}
	uint32_t w = 0, h = 0;
	// A projection sets the layout even when a zone-3D layer came earlier in the commit.
	if (projection != nullptr) {
		slot.content_flags = projection->data.flags;
		view_size(projection->data.proj.v[0].sub.rect, &w, &h);
	} else if (zone != nullptr) {
		slot.content_flags = SVC_HANDOFF_ZONE_CONTENT_FLAGS;
		view_size(zone->data.zone_3d.v[0].sub.rect, &w, &h);
	}
	// With neither kind of layer, the previous layout, flags and view size stay as they were and
	// out.layout stays false.
	if (projection != nullptr || zone != nullptr) {
		out.layout = true;
		slot.content_flags_valid = true;
		slot.view_width = w;
		slot.view_height = h;
		// Acknowledges at most once per arming. With a saved size of 1920x1080, a commit at
		// 960x1080 sets flip_ack. A later commit at 1920x1080 changes nothing, because flip_ack
		// stays set until svc_slot_handoff_arm_flip resets it.
		if (flip_waiting && !slot.flip_ack && (w != slot.saved_view_width || h != slot.saved_view_height)) {
			slot.flip_ack = true;
			out.acked = true;
		}
	}
	return out;
}

void
svc_slot_handoff_clear(svc_slot_handoff &slot)
{
	// Leaves flip_ack and the saved size untouched; only the copies and the layout are reset.
	std::lock_guard<std::mutex> guard(slot.lock);
	drop_locked(slot);
	slot.content_flags = 0;
	slot.content_flags_valid = false;
	slot.view_width = 0;
	slot.view_height = 0;
}

void
svc_slot_handoff_arm_flip(svc_slot_handoff &slot, bool acknowledged)
{
	// The current view size becomes the reference the next commits are compared against. Passing
	// true needs no commit to acknowledge.
	std::lock_guard<std::mutex> guard(slot.lock);
	slot.flip_ack = acknowledged;
	slot.saved_view_width = slot.view_width;
	slot.saved_view_height = slot.view_height;
}

bool
svc_slot_handoff_acked(const svc_slot_handoff &slot)
{
	std::lock_guard<std::mutex> guard(slot.lock);
	return slot.flip_ack;
}

bool
svc_slot_handoff_layout(const svc_slot_handoff &slot, uint64_t *out_flags, uint32_t *out_width, uint32_t *out_height)
{
	// The outputs are written even when the flag is false: 0, 0 x 0 after a clear or before any
	// commit.
	std::lock_guard<std::mutex> guard(slot.lock);
	*out_flags = slot.content_flags;
	*out_width = slot.view_width;
	*out_height = slot.view_height;
	return slot.content_flags_valid;
}

bool
svc_slot_handoff_first_window_space(const svc_slot_handoff &slot, kvb_layer_data *out_data, kvb_swapchain **out_sc)
{
	// *out_sc is nulled before the reference call, so nothing is released through the caller's
	// pointer. The caller gets its own reference on sc_array[0], which stays valid after the slot
	// drops its copies.
	std::lock_guard<std::mutex> guard(slot.lock);
	if (slot.layers.empty()) {
		return false;
	}
	*out_data = slot.layers.front().data;
	*out_sc = nullptr;
	kvb_swapchain_reference(out_sc, slot.layers.front().sc_array[0]);
	return true;
}
