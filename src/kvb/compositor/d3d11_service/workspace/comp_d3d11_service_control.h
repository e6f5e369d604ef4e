// What the workspace controller sets for the render thread to draw: each
// slot's style and chrome, the cursor, the overlays, the cursor depth, the
// reserved key chords, the pointer-capture request and the wake-up event.
// One per service system compositor; written under the render lock by the
// control interface (comp_d3d11_service_control.cpp), read by the compose.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_d3d11_service_workspace.h"

#include "kvb_swapchain.h"
#include "d3d_com.hpp"

#include <windows.h>
#include <d3d11.h>

#include <atomic>
#include <cstdint>
#include <map>

// A private copy of a swapchain image that the compose samples in place of
// the shared image (HVN_COMPOSE_FROM_COPY): remade when the image's size or
// format changes; valid once something was copied into it.
struct svc_image_copy
{
	hvn::d3d::com_ref<ID3D11Texture2D> texture;
	hvn::d3d::com_ref<ID3D11ShaderResourceView> srv;
	uint32_t w = 0, h = 0;
	DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
	bool valid = false;
};

struct svc_ws_chrome_layout
{
	float pose[7] = {0, 0, 0, 1, 0, 0, 0}; // orientation x, y, z, w, then position
	float width = 0.0f;
	float height = 0.0f;
	bool follow_orientation = false;
	float depth_offset = 0.0f;
	uint32_t hit_region_count = 0;
	uint8_t hit_regions[COMP_D3D11_SERVICE_CHROME_HIT_REGIONS][20] = {};
	bool top_anchor = false;
	float width_fraction = 0.0f;
	bool valid = false;
};

struct svc_ws_slot_extras
{
	// Whose these are: the occupant's compositor serial, or its window for a
	// captured one. A slot taken by someone else starts afresh.
	uint64_t owner = 0;
	float style[8] = {};
	bool style_set = false;
	bool style_changed = false;
	// The chrome swapchain (one reference held) and its id.
	kvb_swapchain *chrome = nullptr;
	uint32_t chrome_id = 0;
	svc_ws_chrome_layout layout;
	svc_image_copy chrome_copy;

	// The event stream's view of the slot: the pose last reported, the modal
	// state set by the client and the one last reported, and a new occupant
	// not yet reported.
	float reported_pose[9] = {}; // orientation, position, width, height
	bool modal = false;
	bool reported_modal = false;
	bool added = false;

	// A captured window's placement and extended style before the capture,
	// given back when the workspace lets go of it.
	bool placement_saved = false;
	WINDOWPLACEMENT placement = {};
	uint64_t ex_style = 0;
};

// A file-picker request of an application waiting for the controller.
#define SVC_WS_PICKERS 8
#define SVC_WS_PICKER_REQUEST_SIZE 912

struct svc_ws_picker
{
	bool used = false;
	bool announce = false;
	int32_t slot = -1;
	// The requester's compositor serial: an answer reaches only it, never a
	// later occupant of the same slot.
	uint64_t owner = 0;
	uint64_t id = 0;
	uint8_t request[SVC_WS_PICKER_REQUEST_SIZE] = {};
};

// The result code an application gets for a request that no controller will
// answer (the controller left): the dialog was not shown.
#define SVC_WS_PICKER_NO_ANSWER 0xFFFFFFFFu

struct svc_ws_overlay_entry
{
	kvb_swapchain *swapchain = nullptr; // one reference held
	bool side_by_side = false;
	float anchor_x = 0.0f, anchor_y = 0.0f;
	float pivot_x = 0.0f, pivot_y = 0.0f;
	float width = 0.0f, height = 0.0f;
	svc_image_copy copy;
};

struct svc_ws_cursor
{
	kvb_swapchain *swapchain = nullptr; // one reference held
	float hotspot_x = 0.0f;
	float hotspot_y = 0.0f;
	float size = 0.012f;
	bool visible = false;
	svc_image_copy copy;
};

enum svc_ws_flip_state
{
	SVC_WS_FLIP_IDLE = 0,
	SVC_WS_FLIP_WAITING_ACK = 1,
	SVC_WS_FLIP_FLIPPING = 2,
};

// Rounds a flip waits for every client's frame of the new layout, and for the
// hardware to report the new state.
#define SVC_WS_FLIP_ACK_ROUNDS 30u
#define SVC_WS_FLIP_HARDWARE_ROUNDS 16u

// A display-mode flip in progress (comp_d3d11_service_flip.cpp).
struct svc_ws_flip
{
	uint32_t state = SVC_WS_FLIP_IDLE;
	uint32_t target = 0;
	uint32_t source = 0;
	uint32_t wait_frames = 0;
	uint32_t flip_frames = 0;
	bool target_is_3d = false;
	int32_t origin_slot = -1;
	// While set, the compose covers the output with one view.
	bool curtain = false;
	// Each slot's acknowledgement lives in its hand-off record.
};

struct svc_ws_control
{
	svc_ws_flip flip;
	svc_ws_picker pickers[SVC_WS_PICKERS];
	uint64_t picker_counter = 0;
	// The event stream's reported focus and presented-frame count.
	int32_t reported_focus = -1;
	uint64_t frames_reported = 0;
	int64_t frames_reported_ns = 0;

	svc_ws_slot_extras slots[24];
	svc_ws_cursor cursor;
	std::map<uint32_t, svc_ws_overlay_entry> overlays; // ordered by id
	float cursor_depth = 0.0f;
	bool cursor_depth_enabled = false;
	float cursor_depth_fraction = 0.0f;
	// The controller's reserved chords; none custom: the window's own.
	uint32_t reserved_count = 0;
	uint32_t reserved_keys[COMP_D3D11_SERVICE_RESERVED_KEYS_MAX] = {};
	uint32_t reserved_modifiers[COMP_D3D11_SERVICE_RESERVED_KEYS_MAX] = {};
	bool reserved_custom = false;
	// The empty-workspace screen floats in depth (a queued command sets it;
	// the render thread reads it).
	bool depth_effect = false;
	bool pointer_capture = false;
	uint32_t pointer_capture_button = 0;
	void *wakeup_event = nullptr;
	// The controller asked for the workspace (activation may still follow).
	std::atomic<bool> workspace_requested{false};

	svc_ws_control() = default;
	~svc_ws_control();
	svc_ws_control(const svc_ws_control &) = delete;
	svc_ws_control &operator=(const svc_ws_control &) = delete;

	// Drops the slot's chrome reference and clears its chrome.
	void
	clear_chrome(int slot);
};

struct d3d11_service_system;

// Frees the pending file-picker requests of one requester (its compositor
// serial), or every request for owner 0. A requester still in its slot gets
// SVC_WS_PICKER_NO_ANSWER, so that it never waits for an answer that cannot
// come. Callers hold the render lock.
void
svc_ws_release_pickers(d3d11_service_system *sys, uint64_t owner);

// The slot's extras for its current occupant, cleared first when the slot
// changed hands. Callers hold the render lock.
svc_ws_slot_extras &
svc_ws_slot_extras_for(d3d11_service_system *sys, int32_t slot);

// Queues the window's restore for the window-operation worker
// (comp_d3d11_service_window_ops.cpp); never waits on the window. A window
// has at most one restore queued, the newest.
void
window_op_post_restore_2d(HWND hwnd, const WINDOWPLACEMENT *placement, uint64_t ex_style);

// Restores performed so far (windows gone meanwhile included).
uint64_t
window_op_performed(void);
