// The workspace controller's event stream and the file-picker broker of the
// service compositor (comp_d3d11_service_workspace.h). The controller polls
// the stream: focus changes, moves of windows that carry its chrome, modal
// dialogs, new windows, frame ticks and pending file-picker requests, at
// most 16 events a poll. Applications post file-picker requests; the
// controller fetches them and answers, and the answer reaches the requesting
// application's session only. Every call holds the render lock throughout:
// the render thread writes the same slot state.
#include "comp_d3d11_service_internal.h"

#include "comp_d3d11_service_window_extras.h"
#include "os_time.h"
#include "u_guard.h"
#include "util/u_logging.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Each event is a fixed record of kEventSize bytes in the caller's buffer, with event i starting
// at i * kEventSize. kEventsMax bounds the events of one poll, and every step below stops once
// that many are written.
constexpr uint32_t kEventSize = COMP_D3D11_SERVICE_INPUT_EVENT_SIZE;
constexpr uint32_t kEventsMax = COMP_D3D11_SERVICE_INPUT_EVENTS_MAX;

// The kind sits in the first four bytes of a record. Input records carry the window's own kind
// values (input_step passes r.kind through), so only the workspace's own events take their kind
// from this list.
enum ws_event_kind : uint32_t
{
	WS_EVENT_FRAME_TICK = 5,
	WS_EVENT_FOCUS = 6,
	WS_EVENT_WINDOW_MOVED = 7,
	WS_EVENT_MODAL_OPENED = 8,
	WS_EVENT_MODAL_CLOSED = 9,
	WS_EVENT_FILE_PICKER = 10,
	WS_EVENT_CLIENT_ADDED = 12,
};

// Turns a slot into the id the controller sees: 1000 + slot, as registration stores in slot_id, so
// slot 3 gives 1003. Any slot outside 0..SVC_MAX_SLOTS-1, such as -1 for no focus, gives 0.
uint32_t
client_id_of(int32_t slot)
{
	return slot >= 0 && slot < SVC_MAX_SLOTS ? 1000u + static_cast<uint32_t>(slot) : 0u;
}

// Fills the reply's events one by one.
struct event_writer
{
	// The caller's buffer of kEventsMax * kEventSize bytes; count becomes the reply's out_count.
	uint8_t *out;
	uint32_t count = 0;

	// next() checks no bounds itself, so every caller tests room() first.
	bool room() const { return count < kEventsMax; }

	uint8_t *
	next(uint32_t kind)
	{
		// Zeroing the whole record leaves at 0 every field a kind does not write. The tick at
		// offset 4 is the poll time in milliseconds, which input_step overwrites with the record's
		// own tick.
		uint8_t *e = out + static_cast<size_t>(count++) * kEventSize;
		std::memset(e, 0, kEventSize);
		const uint32_t tick = GetTickCount();
		std::memcpy(e, &kind, 4);
		std::memcpy(e + 4, &tick, 4);
		return e;
	}
};

// memcpy writes the value at any offset without alignment, in the host's byte order.
template <typename T>
void
put(uint8_t *e, size_t offset, T value)
{
	std::memcpy(e + offset, &value, sizeof(value));
}

// The bounds are checked before indexing, so a stale or negative slot number reads as empty.
bool
occupied(const d3d11_multi_compositor *mc, int32_t slot)
{
	return slot >= 0 && slot < SVC_MAX_SLOTS && mc->slots[slot].active;
}

// The client's ws_serial, or 0 for a slot without a client (a capture). Stored with a picker
// request, it tells a later client in the same slot apart from the requester.
uint64_t
slot_owner(const d3d11_multi_client_slot &s)
{
	return s.client != nullptr ? s.client->ws_serial : 0;
}

// These are the nine floats that moves_step compares and sends: four orientation components, three
// position components, then width and height in metres.
void
slot_pose(const d3d11_multi_client_slot &s, float out[9])
{
	std::memcpy(out, s.orientation, 4 * sizeof(float));
	std::memcpy(out + 4, s.position, 3 * sizeof(float));
	out[7] = s.window_width_m;
	out[8] = s.window_height_m;
}

// Writes at most one focus event per poll, with the last reported and the current client id at
// offsets 8 and 12, so several focus changes between polls collapse into one. reported_focus moves
// only when the event is written, so a full reply delays the event to the next poll.
void
focus_step(d3d11_multi_compositor *mc, svc_ws_control &ctl, event_writer &w)
{
	const int32_t focused = mc->focus.focused;
	if (focused == ctl.reported_focus || !w.room()) {
		return;
	}
	uint8_t *e = w.next(WS_EVENT_FOCUS);
	put(e, 8, client_id_of(ctl.reported_focus));
	put(e, 12, client_id_of(focused));
	ctl.reported_focus = focused;
}

void
moves_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, event_writer &w)
{
	// Only slots that carry chrome are watched, and captures never are. A slot's event is written
	// only when any of its nine floats differs from what was last sent by more than 0.00001.
	// reported_pose moves with the event, so a slot skipped for lack of room is sent at a later
	// poll.
	for (int32_t i = 0; i < SVC_MAX_SLOTS && w.room(); i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active || s.is_capture) {
			continue;
		}
		svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, i);
		if (x.chrome == nullptr) {
			continue;
		}
		float now[9];
		slot_pose(s, now);
		bool moved = false;
		for (int k = 0; k < 9; k++) {
			moved = moved || std::fabs(now[k] - x.reported_pose[k]) > 0.00001f;
		}
		if (!moved) {
			continue;
		}
		uint8_t *e = w.next(WS_EVENT_WINDOW_MOVED);
		put(e, 8, client_id_of(i));
		// The client id goes at 8 and the 36-byte pose at bytes 12 through 47.
		std::memcpy(e + 12, now, sizeof(now));
		std::memcpy(x.reported_pose, now, sizeof(now));
	}
}

// Reports each change of the modal flag set through comp_d3d11_service_set_client_modal_state, for
// chromed non-capture slots, as opened or closed with the client id at 8. A close also hands focus
// and the input target back to the slot's application window and lets its process take the
// foreground.
void
modal_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, event_writer &w)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS && w.room(); i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active || s.is_capture) {
			continue;
		}
		svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, i);
		if (x.chrome == nullptr || x.modal == x.reported_modal) {
			continue;
		}
		uint8_t *e = w.next(x.modal ? WS_EVENT_MODAL_OPENED : WS_EVENT_MODAL_CLOSED);
		put(e, 8, client_id_of(i));
		x.reported_modal = x.modal;
		HWND hwnd = static_cast<HWND>(s.app_hwnd);
		if (!x.modal && hwnd != nullptr) {
			mc->focus.focused = i;
			mc->input_target_hwnd = hwnd;
			DWORD pid = 0;
			// GetWindowThreadProcessId returns 0 on failure, and a zero process id is not passed
			// on.
			if (GetWindowThreadProcessId(hwnd, &pid) != 0 && pid != 0) {
				AllowSetForegroundWindow(pid);
			}
		}
	}
}

// The workspace window's input records, oldest first, as events: buttons,
// keys, the wheel and (while the pointer is captured) moves. Records of
// other kinds are dropped. The time is the window's tick at the message.
void
input_step(d3d11_multi_compositor *mc, uint32_t limit, event_writer &w)
{
	// Input is drained first in a poll, at most min(limit, kEventsMax) records, so the buffer is
	// still empty when these are written.
	comp_d3d11_window_event records[kEventsMax];
	const uint32_t n =
	    comp_d3d11_window_drain_workspace_events(mc->window, records, std::min<uint32_t>(limit, kEventsMax));
	for (uint32_t i = 0; i < n && w.room(); i++) {
		const comp_d3d11_window_event &r = records[i];
		uint8_t *e = nullptr;
		switch (r.kind) {
		case COMP_D3D11_WINDOW_EVENT_BUTTON:
			e = w.next(r.kind);
			put(e, 24, static_cast<int64_t>(r.x));
			put(e, 32, static_cast<int64_t>(r.y));
			// Button codes 1 to 3 pass and any other code is sent as 0; pressed is normalised to 0
			// or 1.
			put(e, 40, static_cast<uint32_t>(r.code >= 1 && r.code <= 3 ? r.code : 0));
			put(e, 44, static_cast<uint32_t>(r.pressed != 0 ? 1 : 0));
			put(e, 48, static_cast<uint32_t>(r.modifiers));
			break;
		case COMP_D3D11_WINDOW_EVENT_KEY:
			e = w.next(r.kind);
			put(e, 8, static_cast<uint32_t>(r.code));
			put(e, 12, static_cast<uint32_t>(r.pressed != 0 ? 1 : 0));
			put(e, 16, static_cast<uint32_t>(r.modifiers));
			break;
		case COMP_D3D11_WINDOW_EVENT_WHEEL:
			e = w.next(r.kind);
			put(e, 8, r.value);
			put(e, 16, static_cast<int64_t>(r.x));
			put(e, 24, static_cast<int64_t>(r.y));
			put(e, 32, static_cast<uint32_t>(r.modifiers));
			break;
		case COMP_D3D11_WINDOW_EVENT_MOVE:
			e = w.next(r.kind);
			put(e, 24, static_cast<int64_t>(r.x));
			put(e, 32, static_cast<int64_t>(r.y));
			put(e, 40, static_cast<uint32_t>(r.code));
			put(e, 44, static_cast<uint32_t>(r.modifiers));
			break;
		// Other kinds are skipped before the tick line, so e is never null there.
		default: continue;
		}
		// The record's own tick replaces the poll time that next() wrote.
		put(e, 4, r.tick_ms);
	}
}

// Sends one CLIENT_ADDED per occupied slot whose added flag is up, captures included, and lowers
// the flag with the event. A slot left out for lack of room is sent at the next poll.
void
added_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, event_writer &w)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS && w.room(); i++) {
		if (!mc->slots[i].active) {
			continue;
		}
		svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, i);
		if (x.added) {
			put(w.next(WS_EVENT_CLIENT_ADDED), 8, client_id_of(i));
			x.added = false;
		}
	}
}

// The viewer (the midpoint of the predicted eyes) and the cursor in the
// workspace window, as they are now.
void
frame_step(d3d11_service_system *sys, d3d11_multi_compositor *mc, event_writer &w)
{
	// Each render round raises frame_counter, and fresh is the number of rounds since the last
	// poll. For example, 100 reported and 103 now give three FRAME_TICK events carrying the same
	// snapshot; a counter below the reported value gives one.
	svc_ws_control &ctl = sys->ws_control;
	const uint64_t frames = mc->frame_counter.load();
	if (frames == ctl.frames_reported) {
		return;
	}
	const uint64_t fresh = frames > ctl.frames_reported ? frames - ctl.frames_reported : 1;
	const int64_t now = os_monotonic_get_ns();
	kvb_eye_positions eyes = {};
	// Tracking needs a panel DP that yields a valid record of at least two eyes. Otherwise the
	// viewer stays at 0,0,0 and the flag at offset 28 is 0.
	const bool tracked = mc->panel_dp != nullptr && svc_dp_eye_positions(mc->panel_dp, &eyes) && eyes.valid != 0 &&
	                     eyes.count >= 2;
	float viewer[3] = {};
	if (tracked) {
		viewer[0] = 0.5f * (eyes.eyes[0].x + eyes.eyes[1].x);
		viewer[1] = 0.5f * (eyes.eyes[0].y + eyes.eyes[1].y);
		viewer[2] = 0.5f * (eyes.eyes[0].z + eyes.eyes[1].z);
	}
	POINT cursor = {};
	// Screen coordinates are turned into the workspace window's client coordinates; a failed
	// GetCursorPos leaves 0,0.
	if (GetCursorPos(&cursor) && mc->hwnd != nullptr) {
		ScreenToClient(mc->hwnd, &cursor);
	}
	for (uint64_t i = 0; i < fresh && w.room(); i++) {
		uint8_t *e = w.next(WS_EVENT_FRAME_TICK);
		put(e, 8, static_cast<uint64_t>(now));
		std::memcpy(e + 16, viewer, sizeof(viewer));
		put(e, 28, static_cast<uint32_t>(tracked ? 1 : 0));
		put(e, 32, static_cast<int32_t>(cursor.x));
		put(e, 36, static_cast<int32_t>(cursor.y));
	}
	// This is set to the counter even when room cut the ticks short, so ticks that found no room
	// are never sent later.
	ctl.frames_reported = frames;
	ctl.frames_reported_ns = now;
}

// Announces each pending request once, with the client id at 8 and the request id at 16. A request
// whose slot is now empty or held by another client is cleared without an answer.
void
picker_step(d3d11_multi_compositor *mc, svc_ws_control &ctl, event_writer &w)
{
	for (svc_ws_picker &p : ctl.pickers) {
		if (!w.room()) {
			return;
		}
		if (!p.used || !p.announce) {
			continue;
		}
		if (!occupied(mc, p.slot) || slot_owner(mc->slots[p.slot]) != p.owner) {
			p = svc_ws_picker(); // the requester left
			continue;
		}
		uint8_t *e = w.next(WS_EVENT_FILE_PICKER);
		put(e, 8, client_id_of(p.slot));
		put(e, 16, p.id);
		p.announce = false;
	}
}

} // namespace

extern "C" void
comp_d3d11_service_set_client_modal_state(kvb_system_compositor *xsysc, int32_t slot, bool modal)
try {
	U_GUARD_TEST_POINT();
	// The cast turns a negative slot into a large value, so one compare rejects both ends.
	if (xsysc == nullptr || static_cast<uint32_t>(slot) >= SVC_MAX_SLOTS) {
		return;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	// Only an active slot records the flag, and modal_step reports the change at the next poll.
	if (sys->multi != nullptr && sys->multi->slots[slot].active) {
		svc_ws_slot_extras_for(sys, slot).modal = modal;
	}
}
U_GUARD_CATCH_VOID

extern "C" bool
comp_d3d11_service_workspace_enumerate_input_events(kvb_system_compositor *xsysc,
                                                    uint32_t limit,
                                                    uint32_t *out_count,
                                                    uint8_t out_events[kEventsMax * kEventSize])
try {
	U_GUARD_TEST_POINT();
	if (xsysc == nullptr || out_count == nullptr || out_events == nullptr) {
		return false;
	}
	*out_count = 0;
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	// An inactive workspace, a missing window or a zero limit is not an error: the poll succeeds
	// with zero events.
	if (!sys->workspace_active || mc == nullptr || mc->window == nullptr || limit == 0) {
		return true;
	}
	// The step order decides which events get room: input first, picker requests last. A step
	// denied room keeps its state and reports at a later poll, except frame ticks.
	event_writer w{out_events};
	input_step(mc, limit, w);
	focus_step(mc, sys->ws_control, w);
	moves_step(sys, mc, w);
	modal_step(sys, mc, w);
	added_step(sys, mc, w);
	frame_step(sys, mc, w);
	picker_step(mc, sys->ws_control, w);
	*out_count = w.count;
	return true;
}
U_GUARD_CATCH(false)

/*
 * The file-picker broker.
 */

extern "C" kvb_result
comp_d3d11_service_workspace_post_file_picker_request(kvb_system_compositor *xsysc,
                                                      int32_t slot,
                                                      const uint8_t request[SVC_WS_PICKER_REQUEST_SIZE],
                                                      uint64_t *out_request_id)
try {
	U_GUARD_TEST_POINT();
	if (xsysc == nullptr || request == nullptr || out_request_id == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr || !occupied(mc, slot)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	svc_ws_control &ctl = sys->ws_control;
	// The first free entry of the fixed table takes the request; no pending entry is ever
	// replaced.
	for (svc_ws_picker &p : ctl.pickers) {
		if (p.used) {
			continue;
		}
		ctl.picker_counter++;
		// The counter skips 0 when it wraps, because the get and result calls treat id 0 as no
		// request.
		if (ctl.picker_counter == 0) {
			ctl.picker_counter = 1;
		}
		p.used = true;
		p.announce = true;
		p.slot = slot;
		// The owner serial lets the broker tell the requester apart from a later client of the
		// same slot.
		p.owner = slot_owner(mc->slots[slot]);
		p.id = ctl.picker_counter;
		std::memcpy(p.request, request, sizeof(p.request));
		*out_request_id = p.id;
		uint32_t mode, filters;
		// The first two 32-bit words of the request are read only for the log.
		std::memcpy(&mode, request, 4);
		std::memcpy(&filters, request + 4, 4);
		U_LOG_I("file_picker: queued request_id=%llu (slot=%d, mode=%u, filters=%u)",
		        static_cast<unsigned long long>(p.id), slot, mode, filters);
		// Signals the controller's wakeup event when one is set; picker_step announces the request
		// at the next poll.
		if (ctl.wakeup_event != nullptr) {
			SetEvent(static_cast<HANDLE>(ctl.wakeup_event));
		}
		return KVB_SUCCESS;
	}
	// With all SVC_WS_PICKERS entries in use, the request is refused and the id written out is 0.
	U_LOG_W("file_picker: pending table full (%zu entries); rejecting request", static_cast<size_t>(SVC_WS_PICKERS));
	*out_request_id = 0;
	return KVB_ERROR_IPC_FAILURE;
}
U_GUARD_CATCH(KVB_ERROR_IPC_FAILURE)

extern "C" kvb_result
comp_d3d11_service_workspace_get_file_picker_request(kvb_system_compositor *xsysc,
                                                     uint64_t request_id,
                                                     uint32_t *out_found,
                                                     uint32_t *out_client_id,
                                                     uint8_t out_request[SVC_WS_PICKER_REQUEST_SIZE])
try {
	U_GUARD_TEST_POINT();
	// The outputs are cleared first, so every return path reports not found unless a match is
	// copied.
	if (out_found != nullptr) {
		*out_found = 0;
	}
	if (out_client_id != nullptr) {
		*out_client_id = 0;
	}
	if (out_request != nullptr) {
		std::memset(out_request, 0, SVC_WS_PICKER_REQUEST_SIZE);
	}
	// Bad arguments or id 0 still return success, with found left at 0.
	if (xsysc == nullptr || request_id == 0 || out_found == nullptr || out_client_id == nullptr ||
	    out_request == nullptr) {
		return KVB_SUCCESS;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	if (sys->multi == nullptr) {
		return KVB_SUCCESS;
	}
	for (const svc_ws_picker &p : sys->ws_control.pickers) {
		// A matching entry is found until it is answered or released, whether or not it has been
		// announced yet.
		if (p.used && p.id == request_id && static_cast<uint32_t>(p.slot) < SVC_MAX_SLOTS) {
			*out_found = 1;
			*out_client_id = client_id_of(p.slot);
			std::memcpy(out_request, p.request, SVC_WS_PICKER_REQUEST_SIZE);
			break;
		}
	}
	return KVB_SUCCESS;
}
U_GUARD_CATCH(KVB_ERROR_IPC_FAILURE)

namespace {

// The requester's slot when it still holds it, else null.
const d3d11_multi_client_slot *
requester_of(d3d11_multi_compositor *mc, const svc_ws_picker &p)
{
	const d3d11_multi_client_slot *s = occupied(mc, p.slot) ? &mc->slots[p.slot] : nullptr;
	// The requester counts only while its slot is occupied, still has a client, and that client's
	// serial equals the stored owner.
	return s != nullptr && s->client != nullptr && slot_owner(*s) == p.owner ? s : nullptr;
}

void
push_picker_result(const d3d11_multi_client_slot &s, uint64_t request_id, uint32_t result_code, const uint8_t *path)
{
	// The event is zeroed, so a null path sends an empty string, and copying at most size - 1
	// bytes keeps the last byte 0.
	kvb_session_event e;
	std::memset(&e, 0, sizeof(e));
	e.file_picker.type = KVB_SESSION_EVENT_FILE_PICKER_COMPLETE;
	e.file_picker.result = result_code;
	e.file_picker.request_id = request_id;
	if (path != nullptr) {
		std::memcpy(e.file_picker.path, path, sizeof(e.file_picker.path) - 1);
	}
	kvb_session_event_sink_push(s.client->sink, &e);
}

} // namespace

// Frees pending requests: owner 0 frees every one, and any other owner frees only its own. Each
// entry is copied and cleared before the answer, and a requester still in its slot with a sink
// gets SVC_WS_PICKER_NO_ANSWER.
void
svc_ws_release_pickers(d3d11_service_system *sys, uint64_t owner)
{
	for (svc_ws_picker &p : sys->ws_control.pickers) {
		if (!p.used || (owner != 0 && p.owner != owner)) {
			continue;
		}
		const svc_ws_picker gone = p;
		p = svc_ws_picker();
		const d3d11_multi_client_slot *s = sys->multi != nullptr ? requester_of(sys->multi, gone) : nullptr;
		if (s != nullptr && s->client->sink != nullptr) {
			push_picker_result(*s, gone.id, SVC_WS_PICKER_NO_ANSWER, nullptr);
		}
		U_LOG_I("file_picker: released request_id=%llu of slot %d (%s)", static_cast<unsigned long long>(gone.id),
		        gone.slot, owner != 0 ? "its application left" : "the controller left");
	}
}

extern "C" kvb_result
comp_d3d11_service_workspace_file_picker_result(kvb_system_compositor *xsysc,
                                                uint64_t request_id,
                                                uint32_t result_code,
                                                const uint8_t result[256])
try {
	U_GUARD_TEST_POINT();
	// The post call never issues id 0, so id 0 names no request.
	if (xsysc == nullptr || request_id == 0) {
		return KVB_ERROR_IPC_FAILURE;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	svc_ws_picker *found = nullptr;
	// Entries match by id alone; the requester is checked after the entry is taken.
	for (svc_ws_picker &p : sys->ws_control.pickers) {
		if (p.used && p.id == request_id) {
			found = &p;
			break;
		}
	}
	if (found == nullptr) {
		U_LOG_W("file_picker: result for unknown request_id=%llu (already delivered or stale)",
		        static_cast<unsigned long long>(request_id));
		// An unknown or already answered id succeeds with a warning, so a repeated answer is not
		// an error.
		return KVB_SUCCESS;
	}
	// Freed first: a result is delivered at most once.
	const svc_ws_picker p = *found;
	*found = svc_ws_picker();
	// The entry is already free here, so a result whose requester left, or whose client has no
	// sink, is dropped for good.
	const d3d11_multi_client_slot *s = requester_of(mc, p);
	if (s == nullptr) {
		U_LOG_W("file_picker: dropping result for request_id=%llu (requesting slot %d is gone)",
		        static_cast<unsigned long long>(request_id), p.slot);
		return KVB_SUCCESS;
	}
	if (s->client->sink == nullptr) {
		U_LOG_W("file_picker: slot %d has no event sink — dropping result for %llu", p.slot,
		        static_cast<unsigned long long>(request_id));
		return KVB_SUCCESS;
	}
	push_picker_result(*s, request_id, result_code, result);
	U_LOG_I("file_picker: delivered result_code=%u to slot %d (request_id=%llu)", result_code, p.slot,
	        static_cast<unsigned long long>(request_id));
	return KVB_SUCCESS;
}
U_GUARD_CATCH(KVB_ERROR_IPC_FAILURE)
