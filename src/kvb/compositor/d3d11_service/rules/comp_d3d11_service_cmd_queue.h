// The workspace command queue of the service compositor: requests from IPC
// threads (window pose, visibility, frame-rate cap, focus, exit, mode flips,
// input grab, mode transitions) are packed into fixed records and queued for
// the render thread, which drains them at the start of each pass. The queue
// itself needs no device; applying a command is the render side's
// (comp_d3d11_service_cmd_queue.cpp).
#pragma once

#include "kvb_compiler.h"
#include "os/os_threading.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define SERVICE_WS_CMD_QUEUE_SIZE 256
#define SERVICE_WS_CMD_SLOTS 24

enum service_ws_cmd_type
{
	SERVICE_WS_CMD_POSE_FOR_COMPOSITOR = 0,
	SERVICE_WS_CMD_POSE_FOR_SLOT = 1,
	SERVICE_WS_CMD_VISIBILITY_FOR_COMPOSITOR = 2,
	SERVICE_WS_CMD_VISIBILITY_FOR_SLOT = 3,
	SERVICE_WS_CMD_FRAME_RATE_CAP = 4,
	SERVICE_WS_CMD_FOCUS = 5,
	SERVICE_WS_CMD_REQUEST_EXIT = 6,
	SERVICE_WS_CMD_MODE_FLIP = 7,
	SERVICE_WS_CMD_INPUT_GRAB = 8,
	SERVICE_WS_CMD_MODE_TRANSITION = 9,
	// The empty-workspace screen's depth effect on or off (flag).
	SERVICE_WS_CMD_DEPTH_EFFECT = 10,
};

// One command, copied by value. Fields a command does not use are zero.
struct service_ws_cmd
{
	int32_t type;
	// The client compositor addressed (pose, visibility, frame-rate cap, an
	// application's exit) and
	// the serial it had when the command was made: a compositor freed and
	// another made at the same address has a different serial, so a stale
	// command never reaches the newcomer.
	void *compositor;
	uint64_t compositor_serial;
	int32_t slot;
	float pose[7]; // orientation x, y, z, w, then position x, y, z (metres)
	float width;
	float height;
	bool flag; // visible, input grab on, or depth effect on
	float frame_rate_cap;
	uint32_t target_mode;
	int32_t content_mode; // -1 keeps the content mode
	bool hardware_3d;
	bool skip_dp;
	const char *name; // a static string naming the requester
};

// The ring under its own mutex, distinct from the render mutex.
struct service_ws_cmd_queue
{
	struct os_mutex mutex;
	struct service_ws_cmd ring[SERVICE_WS_CMD_QUEUE_SIZE];
	uint8_t head;
	uint32_t count;
};

// 0 on success, else the thread library's error.
int
service_ws_cmd_queue_init(struct service_ws_cmd_queue *q);

void
service_ws_cmd_queue_fini(struct service_ws_cmd_queue *q);

// Whether the queue is in use for this value of HVN_CMD_QUEUE: yes unless
// the value begins with '0'.
bool
service_ws_cmd_queue_enabled_for(const char *env_value);

// HVN_CMD_QUEUE read once per process.
bool
service_ws_cmd_queue_enabled(void);

// True when the command is queued or coalesced, false when the queue is full
// of commands that may not be dropped and the caller must apply it inline.
// A full queue gives up its oldest pose command. A mode transition equal to
// the newest queued mode transition is coalesced.
bool
service_ws_cmd_push(struct service_ws_cmd_queue *q, const struct service_ws_cmd *cmd);

// Moves every queued command, oldest first, into out and empties the queue.
// Returns how many.
uint32_t
service_ws_cmd_queue_take(struct service_ws_cmd_queue *q, struct service_ws_cmd out[SERVICE_WS_CMD_QUEUE_SIZE]);

// What the apply step sees of one slot.
struct service_ws_slot_ref
{
	bool occupied;
	const void *compositor;
	uint64_t compositor_serial;
};

// The slot a command addresses, -1 when it addresses nothing: a compositor
// in no occupied slot or occupying it under another serial, or a slot index
// outside 0..23 or free. Commands addressed to neither give -1.
int32_t
service_ws_cmd_target_slot(const struct service_ws_cmd *cmd, const struct service_ws_slot_ref slots[SERVICE_WS_CMD_SLOTS]);

// A new client compositor's serial: never 0, never repeated.
uint64_t
service_ws_next_compositor_serial(void);

/*
 * The render side (comp_d3d11_service_cmd_queue.cpp).
 */

struct d3d11_service_system;

// The one entry for submitters on any thread: queued for the render thread,
// or, with the queue off or full of discrete commands, applied at once under
// the render mutex.
void
service_ws_cmd_submit(struct d3d11_service_system *sys, const struct service_ws_cmd *cmd);

// Applies one command; the caller holds the render mutex.
void
service_ws_cmd_apply(struct d3d11_service_system *sys, const struct service_ws_cmd *cmd);

struct d3d11_multi_compositor;

// Hands the left click that focused a slot on to the slot's window, as a
// move, the press and its release at the same point; only while the left
// button is down, the cursor lies in the slot's rectangle and the press did
// not already reach that window through forwarding.
void
svc_ws_replay_focus_click(struct d3d11_multi_compositor *mc, int32_t slot);

KVB_EXTERN_C_END
