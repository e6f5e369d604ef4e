// The workspace controller's control interface of the service compositor
// (comp_d3d11_service_workspace.h): queries of the slots, window geometry,
// visibility, focus and requests handed to the workspace command queue, and
// the presentation parameters stored for the compose (style, chrome, cursor,
// overlays, cursor depth), with the controller's input plumbing. Nothing here
// renders, and nothing waits on another process.
#include "comp_d3d11_service_internal.h"

#include "u_guard.h"
#include "util/u_logging.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Yields the service system only when the system compositor is this D3D11 service, so every entry
// point below can treat null as "not ours" and bail out.
d3d11_service_system *
sys_of(kvb_system_compositor *xsysc)
{
	return comp_d3d11_service_is_d3d11_service(xsysc) ? svc_system(xsysc) : nullptr;
}

// The cast to unsigned folds negatives into the same test: slot -1 becomes 0xFFFFFFFF, which is
// never below SVC_MAX_SLOTS, so one comparison rejects both ends.
bool
slot_in_range(int32_t slot)
{
	return static_cast<uint32_t>(slot) < SVC_MAX_SLOTS;
}

// Workspace mode on and the multi-compositor made.
bool
workspace_ready(const d3d11_service_system *sys)
{
	return sys != nullptr && sys->workspace_active && sys->multi != nullptr;
}

// The occupied slot holding the compositor, -1 when none. Callers hold the
// render lock.
int32_t
slot_of_locked(const d3d11_multi_compositor *mc, const kvb_compositor *xc)
{
	if (mc == nullptr || xc == nullptr) {
		return -1;
	}
	// Matches by the address of the client's embedded base compositor, so a capture slot (no
	// client) or an inactive slot never matches. The first match wins.
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (s.active && s.client != nullptr && &s.client->base.base == xc) {
			return i;
		}
	}
	return -1;
}

void
read_pose(const d3d11_multi_client_slot &s, kvb_pose *out_pose, float *out_width, float *out_height)
{
	// Slots keep the quaternion as x, y, z, w followed by the position; sizes are in metres as
	// stored.
	out_pose->orientation = {s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]};
	out_pose->position = {s.position[0], s.position[1], s.position[2]};
	*out_width = s.window_width_m;
	*out_height = s.window_height_m;
}

// Sides below the smallest window are raised to it; a NaN passes unchanged.
float
window_side(float metres)
{
	// The comparison is false for NaN, so a NaN side is passed on as is rather than clamped.
	return metres < COMP_D3D11_SERVICE_MIN_WINDOW_M ? COMP_D3D11_SERVICE_MIN_WINDOW_M : metres;
}

void
fill_pose(service_ws_cmd &cmd, const kvb_pose *pose, float width, float height)
{
	// Packs seven words: quaternion x, y, z, w in 0..3 and position x, y, z in 4..6. The same
	// order is used by pose_words for chrome layouts.
	cmd.pose[0] = pose->orientation.x;
	cmd.pose[1] = pose->orientation.y;
	cmd.pose[2] = pose->orientation.z;
	cmd.pose[3] = pose->orientation.w;
	cmd.pose[4] = pose->position.x;
	cmd.pose[5] = pose->position.y;
	cmd.pose[6] = pose->position.z;
	// Each side goes through window_side, so a request for a 0.0 m wide window is queued with the
	// minimum width instead.
	cmd.width = window_side(width);
	cmd.height = window_side(height);
}

void
address_compositor(service_ws_cmd &cmd, kvb_compositor *xc)
{
	d3d11_service_compositor *c = svc_compositor(xc);
	// The ws_serial is taken at submission time and travels with the pointer in the command.
	cmd.compositor = c;
	cmd.compositor_serial = c->ws_serial;
}

float
f32_at(const uint8_t *record, size_t offset)
{
	float v;
	// memcpy reads the little record byte by byte, so offsets need not be aligned and no
	// type-punned pointer is formed.
	std::memcpy(&v, record + offset, sizeof(v));
	return v;
}

uint32_t
u32_at(const uint8_t *record, size_t offset)
{
	uint32_t v;
	std::memcpy(&v, record + offset, sizeof(v));
	return v;
}

void
pose_words(const kvb_pose *pose, float out[7])
{
	out[0] = pose->orientation.x;
	out[1] = pose->orientation.y;
	out[2] = pose->orientation.z;
	out[3] = pose->orientation.w;
	out[4] = pose->position.x;
	out[5] = pose->position.y;
	out[6] = pose->position.z;
}

} // namespace

svc_ws_control::~svc_ws_control()
{
	// Releases every per-slot chrome swapchain reference and resets its copy, then the overlay and
	// cursor references, and closes the lazily created wakeup event if one was made.
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		clear_chrome(i);
	}
	for (auto &entry : overlays) {
		kvb_swapchain_reference(&entry.second.swapchain, nullptr);
	}
	overlays.clear();
	kvb_swapchain_reference(&cursor.swapchain, nullptr);
	if (wakeup_event != nullptr) {
		CloseHandle(static_cast<HANDLE>(wakeup_event));
		wakeup_event = nullptr;
	}
}

void
svc_ws_control::clear_chrome(int slot)
{
	svc_ws_slot_extras &x = slots[slot];
	// Dropping the reference, the id, the layout and the cached copy together means no later
	// compose can draw a stale chrome image or layout for this slot.
	kvb_swapchain_reference(&x.chrome, nullptr);
	x.chrome_id = 0;
	x.layout = svc_ws_chrome_layout();
	x.chrome_copy = svc_image_copy();
}

svc_ws_slot_extras &
svc_ws_slot_extras_for(d3d11_service_system *sys, int32_t slot)
{
	svc_ws_control &ctl = sys->ws_control;
	// Owner 0 stands for an empty slot. A client slot is keyed by the client's ws_serial; a slot
	// without a client is keyed by its window handle with the top bit set. The caller must pass an
	// in-range slot and hold the render lock.
	uint64_t owner = 0;
	if (sys->multi != nullptr && sys->multi->slots[slot].active) {
		const d3d11_multi_client_slot &s = sys->multi->slots[slot];
		owner = s.client != nullptr ? s.client->ws_serial
		                            : (uint64_t{1} << 63) | static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s.app_hwnd));
	}
	svc_ws_slot_extras &x = ctl.slots[slot];
	// When the key changed (a new client took the slot, or it emptied), the old extras are
	// released and reset before use. For example, slot 3 owned by serial 7 and then by serial 9
	// loses its style, chrome and layout, and added becomes true; if it empties, added becomes
	// false.
	if (x.owner != owner) {
		ctl.clear_chrome(slot);
		x = svc_ws_slot_extras();
		x.owner = owner;
		x.added = owner != 0;
	}
	return x;
}

/*
 * Queries.
 */

extern "C" int32_t
comp_d3d11_service_workspace_find_slot(kvb_system_compositor *xsysc, kvb_compositor *xc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// Each entry point runs its body as a try block; U_GUARD_CATCH supplies the value returned
	// when an exception escapes, here -1 as for "no slot".
	if (sys == nullptr || xc == nullptr || sys->multi == nullptr) {
		return -1;
	}
	svc_render_lock lock(sys);
	return slot_of_locked(sys->multi, xc);
}
U_GUARD_CATCH(-1)

extern "C" bool
comp_d3d11_service_workspace_get_slot_info(kvb_system_compositor *xsysc,
                                           int32_t slot,
                                           char *name,
                                           size_t name_size,
                                           uint64_t *out_pid,
                                           bool *out_visible,
                                           bool *out_focused)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// The pre-checks read workspace state without the lock; sys->multi is tested again once the
	// render lock is held.
	if (!workspace_ready(sys) || !slot_in_range(slot) || out_pid == nullptr || out_visible == nullptr ||
	    out_focused == nullptr) {
		return false;
	}
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr) {
		return false;
	}
	const d3d11_multi_client_slot &s = mc->slots[slot];
	// Only capture slots report info here; client slots return false even when active.
	if (!s.active || !s.is_capture) {
		return false;
	}
	if (name != nullptr && name_size > 0) {
		// snprintf truncates a long name to name_size - 1 characters and always terminates it.
		snprintf(name, name_size, "%s", s.name);
	}
	DWORD pid = 0;
	HWND hwnd = static_cast<HWND>(s.app_hwnd);
	// The process id is 0 when the captured window is gone or never had a handle.
	if (hwnd != nullptr && IsWindow(hwnd)) {
		GetWindowThreadProcessId(hwnd, &pid);
	}
	*out_pid = pid;
	*out_visible = !s.hidden_by_workspace();
	*out_focused = mc->focus.focused == slot;
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_workspace_get_slot_pose(
    kvb_system_compositor *xsysc, int32_t slot, kvb_pose *out_pose, float *out_width, float *out_height)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || !slot_in_range(slot) || out_pose == nullptr || out_width == nullptr ||
	    out_height == nullptr) {
		return false;
	}
	svc_render_lock lock(sys);
	// The slot must still be active under the lock; an emptied slot yields false and leaves the
	// outputs untouched.
	if (sys->multi == nullptr || !sys->multi->slots[slot].active) {
		return false;
	}
	read_pose(sys->multi->slots[slot], out_pose, out_width, out_height);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_window_pose_for_compositor(
    kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_pose *out_pose, float *out_width, float *out_height)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || xc == nullptr || out_pose == nullptr || out_width == nullptr ||
	    out_height == nullptr) {
		return false;
	}
	svc_render_lock lock(sys);
	const int32_t slot = slot_of_locked(sys->multi, xc);
	if (slot < 0) {
		return false;
	}
	read_pose(sys->multi->slots[slot], out_pose, out_width, out_height);
	return true;
}
U_GUARD_CATCH(false)

extern "C" int32_t
comp_d3d11_service_workspace_get_focused_slot(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// Focus queries answer -1 in legacy standalone mode unless workspace mode is on; otherwise
	// they work even with workspace mode off.
	if (sys == nullptr || sys->multi == nullptr || (!sys->workspace_active && sys->legacy_standalone)) {
		return -1;
	}
	svc_render_lock lock(sys);
	if (sys->multi == nullptr) {
		return -1;
	}
	const int32_t focused = sys->multi->focus.focused;
	// A stored focus outside 0..SVC_MAX_SLOTS-1 is reported as -1.
	return slot_in_range(focused) ? focused : -1;
}
U_GUARD_CATCH(-1)

extern "C" kvb_compositor *
comp_d3d11_service_get_focused_compositor(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || sys->multi == nullptr ||
	    (!sys->workspace_active && sys->legacy_standalone)) {
		return nullptr;
	}
	svc_render_lock lock(sys);
	d3d11_multi_compositor *mc = sys->multi;
	if (mc == nullptr || !slot_in_range(mc->focus.focused)) {
		return nullptr;
	}
	const d3d11_multi_client_slot &s = mc->slots[mc->focus.focused];
	// Capture slots have no compositor to return, so a focused captured window yields null here
	// even though get_focused_slot reports its slot.
	if (!s.active || s.is_capture || s.client == nullptr) {
		return nullptr;
	}
	return &s.client->base.base;
}
U_GUARD_CATCH(nullptr)

extern "C" bool
comp_d3d11_service_workspace_get_client_state(kvb_system_compositor *xsysc,
                                              kvb_compositor *xc,
                                              bool *out_visible,
                                              bool *out_focused)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || xc == nullptr || out_visible == nullptr || out_focused == nullptr ||
	    sys->multi == nullptr) {
		return false;
	}
	svc_render_lock lock(sys);
	const int32_t slot = slot_of_locked(sys->multi, xc);
	if (slot < 0) {
		return false;
	}
	*out_visible = !sys->multi->slots[slot].hidden_by_workspace();
	*out_focused = sys->multi->focus.focused == slot;
	return true;
}
U_GUARD_CATCH(false)

/*
 * Commands for the render thread.
 */

extern "C" bool
comp_d3d11_service_workspace_set_pose_for_compositor(
    kvb_system_compositor *xsysc, kvb_compositor *xc, const kvb_pose *pose, float width, float height)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// The command functions below only build a service_ws_cmd and submit it. True means it was
	// queued, not that the render thread found the compositor or slot when it ran.
	if (!workspace_ready(sys) || xc == nullptr || pose == nullptr) {
		return false;
	}
	// Zero-initialising the command leaves every field the type does not use at 0.
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_POSE_FOR_COMPOSITOR;
	address_compositor(cmd, xc);
	fill_pose(cmd, pose, width, height);
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_workspace_set_window_pose(
    kvb_system_compositor *xsysc, int32_t slot, const kvb_pose *pose, float width, float height)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// The slot is range-checked here but not checked for occupancy; that is left to whoever runs
	// the command.
	if (!workspace_ready(sys) || !slot_in_range(slot) || pose == nullptr) {
		return false;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_POSE_FOR_SLOT;
	cmd.slot = slot;
	fill_pose(cmd, pose, width, height);
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_workspace_set_visibility_for_compositor(kvb_system_compositor *xsysc,
                                                           kvb_compositor *xc,
                                                           bool visible)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || xc == nullptr) {
		return false;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR;
	address_compositor(cmd, xc);
	// The visibility is sent as the command's generic flag; the same field carries the input-grab
	// and depth-effect switches.
	cmd.flag = visible;
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_workspace_set_window_visibility(kvb_system_compositor *xsysc, int32_t slot, bool visible)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || !slot_in_range(slot)) {
		return false;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_VISIBILITY_FOR_SLOT;
	cmd.slot = slot;
	cmd.flag = visible;
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_workspace_set_client_frame_rate_cap(kvb_system_compositor *xsysc, kvb_compositor *xc, float hz)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// !(hz >= 0) rejects negative caps and NaN in one test; 0.0 is accepted.
	if (sys == nullptr || xc == nullptr || !(hz >= 0.0f) || !workspace_ready(sys)) {
		return false;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_FRAME_RATE_CAP;
	address_compositor(cmd, xc);
	cmd.frame_rate_cap = hz;
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" void
comp_d3d11_service_workspace_set_focused_client(kvb_system_compositor *xsysc, int32_t slot)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// Unlike the other commands, focus is neither gated on workspace mode nor range-checked: any
	// slot value, including negatives, is queued as given.
	if (sys == nullptr || sys->multi == nullptr) {
		return;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_FOCUS;
	cmd.slot = slot;
	service_ws_cmd_submit(sys, &cmd);
}
U_GUARD_CATCH_VOID

extern "C" int
comp_d3d11_service_workspace_request_client_exit(kvb_system_compositor *xsysc, int32_t slot)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || !slot_in_range(slot)) {
		return -1;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_REQUEST_EXIT;
	cmd.slot = slot;
	service_ws_cmd_submit(sys, &cmd);
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" int
comp_d3d11_service_workspace_request_compositor_exit(kvb_system_compositor *xsysc, kvb_compositor *xc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || xc == nullptr) {
		return -1;
	}
	{
		// The lock is held only for the membership check, so the command is submitted with the
		// render lock released.
		svc_render_lock lock(sys);
		if (slot_of_locked(sys->multi, xc) < 0) {
			return -1;
		}
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_REQUEST_EXIT;
	// Slot -1 together with the compositor fields marks this exit request as addressed by
	// compositor rather than by slot, as the slot variant sets only cmd.slot.
	cmd.slot = -1;
	address_compositor(cmd, xc);
	service_ws_cmd_submit(sys, &cmd);
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" int
comp_d3d11_service_workspace_request_client_fullscreen(kvb_system_compositor *xsysc, int32_t slot, bool fullscreen)
try {
	U_GUARD_TEST_POINT();
	(void)fullscreen;
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys) || !slot_in_range(slot)) {
		return -1;
	}
	svc_render_lock lock(sys);
	// Only reports whether the slot is active under the lock; nothing is queued.
	return sys->multi != nullptr && sys->multi->slots[slot].active ? 0 : -1;
}
U_GUARD_CATCH(-1)

extern "C" void
comp_d3d11_service_set_input_grab(kvb_system_compositor *xsysc, bool grab)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr) {
		return;
	}
	d3d11_multi_compositor *mc = sys->multi;
	// A suspended or absent multi-compositor drops the request with a warning instead of queuing
	// it.
	if (mc == nullptr || mc->suspended) {
		U_LOG_W("Workspace: set_input_grab %s ignored — multi-comp not active", grab ? "true" : "false");
		return;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_INPUT_GRAB;
	cmd.flag = grab;
	service_ws_cmd_submit(sys, &cmd);
	HWND window = mc->hwnd;
	// Foreground and keyboard focus are taken immediately from the calling thread, while the grab
	// itself takes effect when the queued command runs.
	if (grab && window != nullptr) {
		SetForegroundWindow(window);
		SetFocus(window);
	}
	U_LOG_I("Workspace: input grab %s (queued)", grab ? "on" : "off");
}
U_GUARD_CATCH_VOID

extern "C" bool
comp_d3d11_service_workspace_set_depth_effect(kvb_system_compositor *xsysc, bool on)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys)) {
		return false;
	}
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_DEPTH_EFFECT;
	cmd.flag = on;
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

/*
 * Stored presentation parameters.
 */

extern "C" bool
comp_d3d11_service_workspace_set_client_style(kvb_system_compositor *xsysc, int32_t slot, const float style[8])
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// Stored parameters are written directly into the per-slot extras under the render lock rather
	// than queued, so the next compose sees them.
	if (sys == nullptr || style == nullptr || sys->multi == nullptr || !slot_in_range(slot)) {
		return false;
	}
	svc_render_lock lock(sys);
	// Going through svc_ws_slot_extras_for means a style set for a slot whose owner changed first
	// resets that slot's extras, so the new owner never inherits the old style.
	svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, slot);
	std::memcpy(x.style, style, sizeof(x.style));
	x.style_set = true;
	// style_changed is raised on every call, even when the eight values equal the stored ones.
	x.style_changed = true;
	return true;
}
U_GUARD_CATCH(false)

extern "C" int
comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(
    kvb_system_compositor *xsysc, int32_t slot, uint32_t client_id, uint32_t swapchain_id, kvb_swapchain *xsc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || xsc == nullptr || sys->multi == nullptr || !slot_in_range(slot)) {
		return -1;
	}
	svc_render_lock lock(sys);
	// Unlike style, chrome is accepted only for an active slot.
	if (sys->multi == nullptr || !sys->multi->slots[slot].active) {
		return -1;
	}
	svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, slot);
	if (x.chrome != xsc) {
		// A copy of the previous swapchain's image is not this one's.
		x.chrome_copy = svc_image_copy();
	}
	// Swaps the held reference to the new swapchain, releasing the previous one; client_id is used
	// only in the log line.
	kvb_swapchain_reference(&x.chrome, xsc);
	x.chrome_id = swapchain_id;
	U_LOG_I("workspace: chrome swapchain registered for slot %d (client_id=%u, sc_id=%u)", slot, client_id,
	        swapchain_id);
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" int
comp_d3d11_service_workspace_unregister_chrome_swapchain(kvb_system_compositor *xsysc, uint32_t swapchain_id)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || sys->multi == nullptr) {
		return 0;
	}
	svc_render_lock lock(sys);
	// Only the first slot holding this id is cleared. The call returns 0 whether or not a match
	// was found, and a cleared slot (null chrome) can never match.
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		svc_ws_slot_extras &x = sys->ws_control.slots[i];
		if (x.chrome != nullptr && x.chrome_id == swapchain_id) {
			sys->ws_control.clear_chrome(i);
			U_LOG_I("workspace: chrome swapchain unregistered (slot=%d, id=%u)", i, swapchain_id);
			break;
		}
	}
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" int
comp_d3d11_service_workspace_set_chrome_layout(kvb_system_compositor *xsysc,
                                               int32_t slot,
                                               const uint8_t layout[COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE])
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || layout == nullptr || sys->multi == nullptr || !slot_in_range(slot)) {
		return -1;
	}
	// The record is parsed before the lock is taken. Byte layout: seven pose floats at 0..27,
	// width at 28, height at 32, follow flag at 36, depth offset at 40, region count at 44,
	// 20-byte hit regions from 48, top-anchor flag at 208, width fraction at 212.
	svc_ws_chrome_layout l;
	for (int i = 0; i < 7; i++) {
		l.pose[i] = f32_at(layout, 4 * i);
	}
	l.width = f32_at(layout, 28);
	l.height = f32_at(layout, 32);
	l.follow_orientation = u32_at(layout, 36) != 0;
	l.depth_offset = f32_at(layout, 40);
	// Clamping the count to the array's capacity keeps the memcpy of 20 bytes per region inside
	// l.hit_regions; regions past the count keep their default contents.
	l.hit_region_count = std::min<uint32_t>(u32_at(layout, 44), COMP_D3D11_SERVICE_CHROME_HIT_REGIONS);
	std::memcpy(l.hit_regions, layout + 48, 20u * l.hit_region_count);
	l.top_anchor = u32_at(layout, 208) != 0;
	l.width_fraction = f32_at(layout, 212);
	// valid marks the layout as received; the zero layout left by clear_chrome or a reset stays
	// invalid.
	l.valid = true;
	svc_render_lock lock(sys);
	svc_ws_slot_extras_for(sys, slot).layout = l;
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" int
comp_d3d11_service_workspace_update_chrome_layer_pose(kvb_system_compositor *xsysc, int32_t slot, const kvb_pose *pose)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || pose == nullptr || sys->multi == nullptr || !slot_in_range(slot)) {
		return -1;
	}
	svc_render_lock lock(sys);
	// Only the seven pose words are replaced; size, hit regions and valid are untouched, so this
	// call does not by itself make a layout valid.
	pose_words(pose, svc_ws_slot_extras_for(sys, slot).layout.pose);
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" kvb_result
comp_d3d11_service_workspace_set_cursor(
    kvb_system_compositor *xsysc, kvb_swapchain *xsc, float hotspot_x, float hotspot_y, float size, bool visible)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	// The cursor is kept even when workspace mode is off; a null swapchain drops the held
	// reference.
	if (sys == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	svc_render_lock lock(sys);
	svc_ws_cursor &c = sys->ws_control.cursor;
	// A different swapchain invalidates the cached copy so the previous cursor image is not drawn
	// with the new one.
	if (c.swapchain != xsc) {
		c.copy = svc_image_copy();
	}
	kvb_swapchain_reference(&c.swapchain, xsc);
	c.hotspot_x = hotspot_x;
	c.hotspot_y = hotspot_y;
	// Any size that is not positive, NaN included because the comparison fails, falls back to
	// 0.012.
	c.size = size > 0.0f ? size : 0.012f;
	c.visible = visible;
	return KVB_SUCCESS;
}
U_GUARD_CATCH(KVB_ERROR_IPC_FAILURE)

extern "C" void
comp_d3d11_service_workspace_controller_departed(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr) {
		return;
	}
	// Order matters: the workspace request is withdrawn first, the controller's resources are
	// released under the render lock, and mode and activation are turned off only after the lock
	// is dropped.
	comp_d3d11_service_set_workspace_requested(xsysc, false);
	{
		svc_render_lock lock(sys);
		svc_ws_control &ctl = sys->ws_control;
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			ctl.clear_chrome(i);
		}
		for (auto &entry : ctl.overlays) {
			kvb_swapchain_reference(&entry.second.swapchain, nullptr);
		}
		ctl.overlays.clear();
		kvb_swapchain_reference(&ctl.cursor.swapchain, nullptr);
		// The cursor is reset field by field after its reference is released, so hotspot, size and
		// visibility return to their defaults too.
		ctl.cursor = svc_ws_cursor();
		ctl.pointer_capture = false;
		ctl.pointer_capture_button = 0;
		svc_ws_release_pickers(sys, 0);
	}
	comp_d3d11_service_set_workspace_mode(xsysc, false);
	comp_d3d11_service_deactivate_workspace(xsysc);
	U_LOG_W("workspace: the controller left \xe2\x80\x94 workspace off, its cursor, overlays, chrome and pending "
	        "file-picker requests released");
}
U_GUARD_CATCH_VOID

extern "C" void
comp_d3d11_service_workspace_set_cursor_depth(kvb_system_compositor *xsysc, float value, bool enable, float fraction)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (!workspace_ready(sys)) {
		return;
	}
	svc_render_lock lock(sys);
	// The three values are stored exactly as given, with no clamping of value or fraction.
	sys->ws_control.cursor_depth = value;
	sys->ws_control.cursor_depth_enabled = enable;
	sys->ws_control.cursor_depth_fraction = fraction;
}
U_GUARD_CATCH_VOID

extern "C" kvb_result
comp_d3d11_service_workspace_set_overlay(kvb_system_compositor *xsysc, const comp_d3d11_service_overlay *o)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || o == nullptr) {
		return KVB_ERROR_IPC_FAILURE;
	}
	svc_render_lock lock(sys);
	std::map<uint32_t, svc_ws_overlay_entry> &map = sys->ws_control.overlays;
	auto found = map.find(o->id);
	// Hiding an overlay or passing a null swapchain removes its entry and releases the reference;
	// an unknown id in that case is a no-op that still reports success.
	if (!o->visible || o->swapchain == nullptr) {
		if (found != map.end()) {
			kvb_swapchain_reference(&found->second.swapchain, nullptr);
			map.erase(found);
		}
		return KVB_SUCCESS;
	}
	// The cap applies only to new ids: when the map is full an existing id still updates, and a
	// new one is dropped with a warning while success is still returned.
	if (found == map.end() && map.size() >= COMP_D3D11_SERVICE_OVERLAYS_MAX) {
		U_LOG_W("workspace overlay map full (%u); ignoring new overlay id %u", COMP_D3D11_SERVICE_OVERLAYS_MAX,
		        o->id);
		return KVB_SUCCESS;
	}
	// operator[] creates a default entry for a new id, whose null swapchain differs from the new
	// one, so its copy is reset as well.
	svc_ws_overlay_entry &e = map[o->id];
	if (e.swapchain != o->swapchain) {
		e.copy = svc_image_copy();
	}
	kvb_swapchain_reference(&e.swapchain, o->swapchain);
	e.side_by_side = o->side_by_side;
	e.anchor_x = o->anchor_x;
	e.anchor_y = o->anchor_y;
	e.pivot_x = o->pivot_x;
	e.pivot_y = o->pivot_y;
	// Non-positive (or NaN) sizes fall back to 0.1 wide and 0.02 high.
	e.width = o->width > 0.0f ? o->width : 0.1f;
	e.height = o->height > 0.0f ? o->height : 0.02f;
	return KVB_SUCCESS;
}
U_GUARD_CATCH(KVB_ERROR_IPC_FAILURE)

extern "C" bool
comp_d3d11_service_get_workspace_view_rig(kvb_system_compositor *xsysc, kvb_view_rig *out_rig)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || out_rig == nullptr) {
		return false;
	}
	// The rig is guarded by rig_mutex, not the render lock, so this read never waits on a compose
	// holding the render lock.
	std::lock_guard<std::mutex> guard(sys->rig_mutex);
	out_rig->kind = sys->rig_type;
	// The kind goes into the first field and sys->rig is copied into the bytes starting at offset
	// 4 of out_rig, so out_rig must be at least 4 + sizeof(sys->rig) bytes.
	std::memcpy(reinterpret_cast<uint8_t *>(out_rig) + 4, sys->rig, sizeof(sys->rig));
	return true;
}
U_GUARD_CATCH(false)

/*
 * Input plumbing.
 */

extern "C" int
comp_d3d11_service_workspace_set_reserved_keys(kvb_system_compositor *xsysc, uint32_t count, const uint32_t *pairs)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr || (count > 0 && pairs == nullptr)) {
		return -1;
	}
	svc_render_lock lock(sys);
	// Reserved keys need the multi-compositor's window; without one nothing is stored and -1 is
	// returned.
	if (sys->multi == nullptr || sys->multi->window == nullptr) {
		return -1;
	}
	svc_ws_control &ctl = sys->ws_control;
	// pairs interleaves key and modifier, two words per entry. For count 3, keys come from
	// pairs[0], pairs[2], pairs[4] and modifiers from pairs[1], pairs[3], pairs[5]; the rest of
	// the table is zeroed.
	const uint32_t n = std::min<uint32_t>(count, COMP_D3D11_SERVICE_RESERVED_KEYS_MAX);
	ctl.reserved_count = n;
	// A count of 0 clears the custom table and the flag.
	ctl.reserved_custom = n > 0;
	for (uint32_t i = 0; i < COMP_D3D11_SERVICE_RESERVED_KEYS_MAX; i++) {
		ctl.reserved_keys[i] = i < n ? pairs[2 * i] : 0;
		ctl.reserved_modifiers[i] = i < n ? pairs[2 * i + 1] : 0;
	}
	return 0;
}
U_GUARD_CATCH(-1)

extern "C" bool
comp_d3d11_service_workspace_pointer_capture_set(kvb_system_compositor *xsysc, bool capture, uint32_t button)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr) {
		return false;
	}
	svc_render_lock lock(sys);
	// True is returned even when there is no window, in which case the capture state is left
	// unchanged.
	if (sys->multi != nullptr && sys->multi->window != nullptr) {
		sys->ws_control.pointer_capture = capture;
		sys->ws_control.pointer_capture_button = button;
	}
	return true;
}
U_GUARD_CATCH(false)

extern "C" void *
comp_d3d11_service_workspace_get_wakeup_event(kvb_system_compositor *xsysc)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = sys_of(xsysc);
	if (sys == nullptr) {
		return nullptr;
	}
	svc_render_lock lock(sys);
	// The event is made once on first request and the same handle is returned to every later
	// caller; it is closed only by the destructor.
	if (sys->ws_control.wakeup_event == nullptr) {
		// Auto-reset (second argument FALSE) and created unsignalled (third FALSE), so each signal
		// releases a single wait.
		HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
		if (e == nullptr) {
			U_LOG_E("workspace: CreateEventA(wakeup) failed: 0x%08lx", static_cast<unsigned long>(GetLastError()));
			return nullptr;
		}
		sys->ws_control.wakeup_event = e;
	}
	return sys->ws_control.wakeup_event;
}
U_GUARD_CATCH(nullptr)
