// The service's IPC server: the record of one connected client that the
// request loop and the command handlers share, and the request loop itself.
#pragma once

#include "ipc_message_channel.h"
#include "ipc_protocol.h"

#include "ipc_server_shm.h"
#include "ipc_shared_memory.h"

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "os_threading.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_server;

// Hand tracking left and right, eye tracking.
#define IPC_DEVICE_FEATURE_COUNT 3

// Space ids a client may hold at once.
#define IPC_CLIENT_MAX_SPACES 128
// View, local, local floor, stage, unbounded.
#define IPC_REFERENCE_SPACE_TYPE_COUNT 5

// Swapchain and semaphore ids a client may hold at once.
#define IPC_MAX_CLIENT_SWAPCHAINS 256
#define IPC_MAX_CLIENT_SEMAPHORES 8

// What the service recorded of a client's swapchain at its creation.
struct ipc_swapchain_data
{
	uint32_t width;
	uint32_t height;
	uint64_t format;
	uint32_t image_count;
	bool active; // the id is taken
};

struct kvb_compositor_semaphore;

// One connected client. The request loop owns it outside the server's
// client lock; handlers reach the rest of the service through `server`.
struct ipc_client_state
{
	struct ipc_server *server;

	// The connected pipe: requests, replies and handle transfers. Its
	// peer_pid is the declared peer once the service accepted one.
	ipc_message_channel imc;

	uint32_t client_id;
	// The server's slot of this client; -1 when the slot is free.
	int32_t slot_index;
	bool io_active;

	// The client's compositor; NULL until it creates a session.
	kvb_compositor *xc;
	bool session_active;
	bool session_visible;
	bool session_focused;
	bool is_overlay;
	uint32_t z_order;

	int32_t caller_pid;
	ipc_client_description client_description;
	uint32_t client_class;
	bool class_settled;
	// When admission took the connection (monotonic ns; 0 for a record that
	// was never admitted): the deadline for an accepted description counts
	// from the connect.
	int64_t connected_ns;
	// The refusal of a command before the class was settled: logged once.
	struct u_log_once refusal_line;
	// A well-formed request was read: a connection that ends before is one
	// that gave up before its handshake.
	bool request_seen;
	// When the request being handled was read (monotonic ns).
	int64_t request_read_ns;
	// A handler read a section of the client's that faulted: the
	// connection ends after this reply.
	bool section_faulted;

	// The client's shared memory block, made at its first request (a
	// connection that never asks holds none) and mapped for the
	// connection's life; set and cleared under client_lock.
	HANDLE ism_handle;
	struct ipc_shared_memory *ism;
	// The layer slot the service last named to this client. The block is
	// client-writable, so the service keeps its own copy of what it wrote.
	uint32_t layer_slot;

	int32_t peer_pid;
	int32_t opener_pid;
	// The declared peer's process (a child of the opener), held for the
	// connection's life so that its pid names no other process; NULL when
	// no other process was declared.
	HANDLE peer_process;
	bool peer_settled;
	bool handle_duplicated;

	// The device features (enum kvb_device_feature) this client began: each
	// counts once in the system devices, and is ended when the client goes.
	bool device_feature_used[IPC_DEVICE_FEATURE_COUNT];

	uint32_t swapchain_count;
	uint32_t space_count;

	/*
	 * Session, spaces and devices (ipc_server_handlers_session.c and
	 * ipc_server_handlers_device.c).
	 */

	// The client's session; NULL until session_create. A headless session
	// has no compositor (xc stays NULL).
	kvb_session *xs;

	// Space ids are indices; each entry holds one reference.
	kvb_space *spaces[IPC_CLIENT_MAX_SPACES];
	// Set by space_create_semantic_ids: only then do the two ids and the two
	// overseer indices name this client's local spaces.
	bool has_local_spaces;
	uint32_t local_space_id;
	uint32_t local_floor_space_id;
	uint32_t local_space_overseer_index;
	uint32_t local_floor_space_overseer_index;
	// This client's share of the overseer's reference-space use counts.
	bool ref_space_used[IPC_REFERENCE_SPACE_TYPE_COUNT];

	// Plane detections this client began, with their devices: ended at
	// disconnect.
	struct
	{
		uint64_t *ids;
		kvb_device **xdevs;
		uint32_t count;
		uint32_t capacity;
	} plane_detections;

	// Where each device record's inputs sit in the block, as the service
	// wrote them: the block is client-writable, so input updates never trust
	// its first_input.
	struct ipc_shm_input_range input_ranges[IPC_SHARED_MAX_DEVICES];

	// The compositor objects of this client (compositor, swapchain and
	// semaphore handlers). An id is the index; each stored pointer holds a
	// reference, dropped when its entry is cleared.
	kvb_swapchain *swapchains[IPC_MAX_CLIENT_SWAPCHAINS];
	struct ipc_swapchain_data swapchain_data[IPC_MAX_CLIENT_SWAPCHAINS];
	struct kvb_compositor_semaphore *compositor_semaphores[IPC_MAX_CLIENT_SEMAPHORES];
};

// A slot's thread: 0 never used, 1 running (from admission), 3 finished and
// waiting to be joined.
enum ipc_thread_state
{
	IPC_THREAD_READY = 0,
	IPC_THREAD_RUNNING = 1,
	IPC_THREAD_STOPPED = 3,
};

struct ipc_client_slot
{
	pthread_t thread;
	// Signalled when the thread's body has ended, so joins can be bounded.
	HANDLE done;
	enum ipc_thread_state state;
	struct ipc_client_state ics;
};

// The pipe listener, polled by the main loop.
// How many pipe instances wait for clients at once: a burst of connects finds
// one each, and every pass of the main loop admits all that connected.
#define IPC_LISTEN_INSTANCES 8

struct ipc_server_listener
{
	// The instances waiting for the next clients; INVALID_HANDLE_VALUE where
	// none could be made because every instance is in use.
	HANDLE pipes[IPC_LISTEN_INSTANCES];
	char *pipe_name;
	// No instance is waiting: the capacity line was written for the current
	// episode.
	bool deferred;
	// Connections that ended before their first request, not yet logged;
	// one line names them when their burst ends or has gone on for a while.
	uint32_t aborts_unlogged;
	int64_t abort_burst_start_ns;
	int64_t last_abort_ns;
};

// A burst of connections ending before their first request ends after this
// long without one; a longer burst is logged this often.
#define IPC_ABORT_BURST_QUIET_MS 1000
#define IPC_ABORT_BURST_LINE_MS 10000

struct ipc_server
{
	kvb_instance *xinst;
	kvb_system *xsys;
	kvb_system_devices *xsysd;
	kvb_space_overseer *xso;
	kvb_system_compositor *xsysc;

	struct
	{
		kvb_device *xdev;
		bool io_active;
	} idevs[IPC_SHARED_MAX_DEVICES];
	// Without gaps, each origin once.
	kvb_tracking_origin *xtracks[IPC_SHARED_MAX_ORIGINS];

	struct ipc_server_listener listener;
	// Admitted connections whose thread ended before their first request,
	// counted by those threads (atomically) for the listener's burst line.
	volatile LONG handshake_aborts;

	volatile bool running;
	// Signalled together with running turning false: ends the client
	// threads' waits and the delayed exit's sleep.
	HANDLE stop_event;
	bool exit_on_disconnect;
	bool exit_when_idle;
	// The last disconnect's time while an idle exit is pending, else 0; the
	// main loop stops the service once the delay has passed.
	int64_t last_disconnect_time_ns;
	int64_t exit_when_idle_delay_ns;
	enum u_logging_level log_level;

	bool workspace_active;
	// The workspace controller's connection, its slot and client id
	// (controller_client_id 0: none), recorded when it activates the
	// workspace or, in --workspace mode, when it is admitted. The
	// controller's rights and its departure key on the connection; the pid
	// (its opener's) only names it in the log.
	int32_t controller_slot;
	uint32_t controller_client_id;
	uint32_t workspace_controller_pid;

	struct ipc_client_slot slots[IPC_MAX_CLIENTS];
	uint32_t max_clients;
	// Connections one client process may hold at once
	// (IPC_MAX_CONNECTIONS_PER_PROCESS in the service).
	uint32_t max_per_process;
	// Advanced atomically by the layer syncs, outside client_lock.
	uint32_t next_layer_slot;
	uint32_t client_id_counter;
	int32_t active_client_index;
	int32_t last_active_client_index;
	uint32_t connected_client_count;

	int64_t last_health_ns;
	// The last call of the display-information refresh hook, 0 before the
	// first.
	int64_t last_refresh_ns;

	// The eye-tracked view poses' lines written once per server: the first
	// call, the head device's first answer, and the pose's first change
	// (which also ends the "still identity" line).
	struct u_log_once pq_first_call;
	struct u_log_once pq_head_noted;
	struct u_log_once pq_pose_changed;

	// Guards the slots, the active index pair, the client count, the layer
	// slot counter and the mirror of the active rendering mode.
	struct os_mutex client_lock;
};

// The display information: unknown while the panel's width in metres or
// in pixels is not known yet.
bool
ipc_server_display_info_unknown(const kvb_system_compositor_info *info);

// The main loop's re-pull: the system compositor's refresh hook while the
// display information is unknown, at most once a second. Main loop's
// thread, without client_lock.
void
ipc_server_refresh_display_info_if_due(struct ipc_server *s, int64_t now_ns);

// An admission re-pulls the display information, known or not, unless the
// last query is less than a second old. Main loop's thread, without
// client_lock.
void
ipc_server_refresh_display_info_at_admission(struct ipc_server *s, int64_t now_ns);

// The start-up record of the service program.
struct ipc_server_main_info
{
	char window_title[256];
	int open_mode;
	bool workspace;
};

// Builds the instance, system, devices and system compositor, serves clients
// on the service pipe until a stop, and tears everything down. 0 after an
// orderly stop, -1 when start-up failed.
int
ipc_server_main(int argc, char *argv[], const struct ipc_server_main_info *info);

// Stops the server: the main loop ends after its current pass, client
// threads' waits for requests end at once.
void
ipc_server_stop(struct ipc_server *s);

// The client cap: HVN_MAX_CLIENTS when at least 1 (at most 32), else the
// machine's memory in whole GiB (rounded to the nearest) clamped to 8..32;
// 32 when the memory is unknown (total_bytes 0).
uint32_t
ipc_server_client_cap(long override, uint64_t total_bytes);

// Slot i holds a connected client.
bool
ipc_server_slot_in_use(struct ipc_server *s, int32_t i);

// Re-derives the active client and pushes every client's state to the
// compositor. Caller holds client_lock.
void
ipc_server_update_active_client(struct ipc_server *s);

// The main loop's step after asking the system compositor for its focused
// client compositor (NULL: none): under the workspace lease the client of
// that compositor becomes the active one. Caller holds client_lock.
void
ipc_server_follow_focus_locked(struct ipc_server *s, kvb_compositor *focused);

// One pass of the main loop over the system compositor's focus: asks it for
// its focused client compositor, then follows it under client_lock.
void
ipc_server_follow_compositor_focus(struct ipc_server *s);

// The client's session became active (its first predicted frame).
void
ipc_server_client_mark_session_active(struct ipc_client_state *ics);

// The client's session ended or its thread is ending.
void
ipc_server_client_mark_session_inactive(struct ipc_client_state *ics);

// The lease over which client is active, held away from the order in which
// sessions begin: by the system compositor while it runs its multi-compositor
// pipeline (its focus decides), else by the workspace controller while the
// workspace is on and the controller's connection is connected. Caller holds
// client_lock.
bool
ipc_server_has_workspace_lease(struct ipc_server *s);

// Whether the connection recorded as the workspace controller's is still
// connected and verified. Caller holds client_lock.
bool
ipc_server_controller_connected_locked(struct ipc_server *s);

// Opens the listener on pipe_name (the first instance of that name). 0 or -1.
kvb_result
ipc_server_mainloop_init(struct ipc_server_listener *ml, const char *pipe_name);

// One non-blocking pass over the waiting instances; admits every client
// that has connected to one.
void
ipc_server_mainloop_poll(struct ipc_server *s, struct ipc_server_listener *ml);

// The tray's exit item: the next poll stops the server. Safe on any thread.
void
ipc_server_request_tray_exit(void);

void
ipc_server_mainloop_destroy(struct ipc_server_listener *ml);

// Admits a connected pipe into the first free slot (up to max_clients) and
// starts its thread; the server owns the handle from here.
void
ipc_server_handle_client_connected(struct ipc_server *s, HANDLE pipe);

/*
 * Client-table accessors for the handlers. Each takes client_lock; an id
 * that no connected client has answers -1, logged by find_client_locked.
 */

// The client with that id, or NULL (logged). Caller holds client_lock.
struct ipc_client_state *
find_client_locked(struct ipc_server *s, uint32_t client_id);

// The client's description as the service reports it, primary set when it
// is the active client.
kvb_result
ipc_server_get_client_info(struct ipc_server *s, uint32_t client_id, ipc_client_info *out_info);

// Takes client_lock and gives the compositor of the connected client with
// that id: NULL when there is none or it has no compositor. The lock stays
// held until ipc_server_release_client_compositor, and a departing client
// clears and destroys its compositor only under that lock, so the caller may
// use the compositor until it releases. Keep the use short: it holds up
// every client's admission and departure.
kvb_compositor *
ipc_server_hold_client_compositor(struct ipc_server *s, uint32_t client_id);
void
ipc_server_release_client_compositor(struct ipc_server *s);

// Makes that client the active one, without pushing state.
kvb_result
ipc_server_set_active_client(struct ipc_server *s, uint32_t client_id);

kvb_result
ipc_server_toggle_io_client(struct ipc_server *s, uint32_t client_id);

// The system's properties; zero when the service has no system.
void
ipc_server_get_system_properties(struct ipc_server *s, kvb_system_properties *out_properties);

// Ends every device feature the client began (its thread is ending).
void
ipc_server_client_end_features(struct ipc_client_state *ics);

// Applies the client's state and main-app visibility under client_lock and
// gives the session's visible and focused flags.
void
ipc_server_client_get_state(struct ipc_client_state *ics, bool *out_visible, bool *out_focused);

// The device with that index in the service's table: an index of 32 or more
// or an empty entry is logged and answers -1.
kvb_result
ipc_server_validate_device_id(struct ipc_client_state *ics, uint32_t device_id, kvb_device **out_xdev);

// Destroys the client's compositor, then its session (session_destroy).
void
ipc_server_client_destroy_session_and_compositor(struct ipc_client_state *ics);

// Releases what the session and space handlers hold for a client whose
// thread is ending: its space ids, its local-space entries in the overseer,
// its reference-space marks and its plane detections. pid names the client
// in the log line.
void
ipc_server_client_release_spaces_and_detections(struct ipc_client_state *ics, int32_t pid);

// Drops every swapchain and semaphore the client's tables hold and empties
// them (the client is going or its session ended).
void
ipc_server_client_release_compositor_objects(struct ipc_client_state *ics);

// Makes the client's shared memory block and fills it from the service's
// devices, outside client_lock, then sets it under the lock. The client's
// thread, at its first request. 0 or -1 (nothing made).
kvb_result
ipc_server_client_open_shm(struct ipc_client_state *ics);

// Joins the threads of finished clients, outside client_lock.
void
ipc_server_reap_client_threads(struct ipc_server *s);

// Stops every client (their pipes' I/O is cancelled) and joins their
// threads, each wait bounded and logged.
void
ipc_server_join_client_threads(struct ipc_server *s);

// Why a client's request loop ended.
enum ipc_client_loop_end
{
	IPC_CLIENT_LOOP_READ_FAILED,     // the pipe broke or a read failed
	IPC_CLIENT_LOOP_STOPPED,         // the server stopped
	IPC_CLIENT_LOOP_TOO_SHORT,       // fewer than 4 bytes
	IPC_CLIENT_LOOP_UNKNOWN_COMMAND, // id outside the command table
	IPC_CLIENT_LOOP_WRONG_SIZE,      // length differs from the command's size
	IPC_CLIENT_LOOP_DISPATCH_FAILED, // the reply could not be sent, or a step broke off
	IPC_CLIENT_LOOP_NO_DESCRIPTION,  // no description within IPC_DESCRIBE_DEADLINE_MS of the connect
	IPC_CLIENT_LOOP_SECTION_FAULT,   // a section the client handed faulted while it was read
	IPC_CLIENT_LOOP_NO_SHARED_MEMORY, // the block for its first request could not be made
};

// How long after its connect an admitted connection has to send its
// description before it is dropped.
#define IPC_DESCRIBE_DEADLINE_MS 5000

// The most connections one client process holds at once.
#define IPC_MAX_CONNECTIONS_PER_PROCESS 4

// Whether the client may have command id served: every command once its
// class is settled, only the start-up commands (shared memory, description,
// peer declaration) before.
bool
ipc_server_command_admitted(const struct ipc_client_state *ics, uint32_t id);

// Reads one request at a time (at most IPC_MAX_REQUEST_SIZE bytes), checks
// its length against the command table and dispatches it, or refuses it
// with the class-refused result while the class is not settled, until the
// pipe breaks, a request is malformed, a dispatch fails, an admitted
// connection (connected_ns set) sends no description in time or stop_event
// (may be NULL) is signalled. Never replies to a malformed request: the
// caller closes the connection.
enum ipc_client_loop_end
ipc_server_client_serve(struct ipc_client_state *ics, HANDLE stop_event);

// The service's half of the handle step of a command that carries handles:
// refuses more than IPC_MAX_HANDLES without an answer, acknowledges, then
// reads the client's id message and its handle values. With take, the
// values are pulled out of the client's process (a value that is not one of
// its handles fails the step); without, none is taken. A handle message
// that names another command fails (what was taken is closed). On success
// the caller owns *out_count handles in handles.
kvb_result
ipc_server_receive_handle_step(
    struct ipc_client_state *ics, uint32_t id, uint32_t announced, bool take, HANDLE *handles, uint32_t *out_count);

/*
 * Admission and peer credentials (ipc_server_admission.c).
 */

// The pid of the workspace controller the orchestrator started and that
// still runs, else 0.
typedef uint32_t (*ipc_server_spawned_controller_fn)(void);
// Whether the process pid with image exe_path (UTF-8, "" when unknown) may
// hold client_class.
typedef bool (*ipc_server_class_verifier_fn)(int32_t pid, const char *exe_path, uint32_t client_class);
// Whether the detected controller supports the file dialog.
typedef bool (*ipc_server_file_dialog_fn)(void);
// Reads a process's integrity level (the last sub-authority of its label).
typedef bool (*ipc_server_integrity_reader_fn)(int32_t pid, uint32_t *out_rid);

// Installed by the service program at start-up; NULL restores the default
// (no spawned controller; DIAG verified by the service's own folder, no
// other class; no file dialog).
void
ipc_server_set_controller_pid_source(ipc_server_spawned_controller_fn fn);
void
ipc_server_set_class_verifier(ipc_server_class_verifier_fn fn);
void
ipc_server_set_file_dialog_support_source(ipc_server_file_dialog_fn fn);
// Replaces the token read behind ipc_server_peer_integrity_level; NULL
// restores it.
void
ipc_server_set_integrity_reader(ipc_server_integrity_reader_fn fn);

// Called by ipc_server_hold_client_compositor with the compositor it hands
// out; tests install one to widen the window in which that client may
// depart. NULL (the default) calls nothing.
typedef void (*ipc_server_compositor_use_fn)(kvb_compositor *xc);
void
ipc_server_set_compositor_use_hook(ipc_server_compositor_use_fn fn);

// Called by the controller's exit and fullscreen requests for a client id
// between finding the client's workspace slot and using it; tests install
// one to let the client depart and another take the slot right then. NULL
// (the default) calls nothing.
typedef void (*ipc_server_slot_use_fn)(int32_t slot);
void
ipc_server_set_workspace_slot_use_hook(ipc_server_slot_use_fn fn);

// Asks the installed class verifier.
bool
ipc_server_verify_class(int32_t pid, const char *exe_path, uint32_t client_class);
uint32_t
ipc_server_get_spawned_controller_pid(void);
bool
ipc_server_file_dialog_supported(void);

// "APP", "CONTROLLER", ..., "?" for unknown values.
const char *
ipc_client_class_name(uint32_t client_class);
// How many clients of a class may be connected at once.
uint32_t
ipc_client_class_quota(uint32_t client_class, uint32_t max_clients);

// The pipe's client process id, 0 (logged) when it cannot be read.
int32_t
ipc_server_derive_peer_pid(HANDLE pipe);
// The process's image path as UTF-8; false (and "") when it cannot be read.
bool
ipc_server_peer_exe_path(int32_t pid, char *buf, size_t size);
bool
ipc_server_peer_integrity_level(int32_t pid, uint32_t *out_rid);
// Whether the process that opened a connection may hand it to declared_pid:
// never to a non-process, never upward in integrity. *out_reason on refusal.
bool
ipc_server_peer_may_delegate(int32_t opener_pid, int64_t declared_pid, const char **out_reason);

enum ipc_peer_user
{
	IPC_PEER_USER_SAME,
	IPC_PEER_USER_OTHER,
	IPC_PEER_USER_UNKNOWN, // the token could not be read
};
// Whether pid runs as the service's own user.
enum ipc_peer_user
ipc_server_peer_user(int32_t pid);

// True when exe_path lies in the service program's own folder (case
// insensitive for A to Z, slashes equal to backslashes).
bool
ipc_server_path_in_own_folder(const char *exe_path);

// Opens pid when it is a live process that opener_pid started: its parent
// is the opener and it was created no earlier than the opener (a parent id
// naming an earlier holder of the opener's pid does not pass). The caller
// holds the handle for as long as it relies on the pid. NULL, with
// *out_reason, otherwise.
HANDLE
ipc_server_open_child_of(int32_t opener_pid, int64_t pid, const char **out_reason);

// Whether pid is the client's own: the process that opened the connection,
// or the peer it proved by a declaration.
bool
ipc_server_pid_is_callers(const struct ipc_client_state *ics, int32_t pid);

// Whether the window belongs to the client's own process (as above).
bool
ipc_server_window_of_caller(const struct ipc_client_state *ics, HWND window);

// Whether a connected client other than except was opened by pid or
// declared it as its peer. Takes client_lock.
bool
ipc_server_pid_connected(struct ipc_server *s, const struct ipc_client_state *except, int64_t pid);

// How many connected clients pid holds (as opener, or as the peer a
// connection was handed to). Caller holds client_lock.
uint32_t
ipc_server_connections_of_locked(struct ipc_server *s, int32_t pid);

// Whether ics is the connection recorded as the workspace controller.
// Caller holds client_lock.
bool
ipc_server_is_controller_connection_locked(const struct ipc_server *s, const struct ipc_client_state *ics);
// The same, taking client_lock.
bool
ipc_server_is_controller_connection(struct ipc_client_state *ics);
// Records ics (a verified CONTROLLER) as the workspace controller's
// connection. Caller holds client_lock.
void
ipc_server_record_controller_locked(struct ipc_server *s, struct ipc_client_state *ics);
// Whether ics may act as the workspace controller: the recorded controller
// connection; while none is recorded, a verified CONTROLLER that the spawned
// controller opened (any verified CONTROLLER when none was spawned). Takes
// client_lock.
bool
ipc_server_caller_is_controller(struct ipc_client_state *ics);

// 0, or -39 (logged) for a caller that is not the verified workspace
// controller / not a PRESENT_OWNER.
kvb_result
require_workspace_controller(struct ipc_client_state *ics, const char *name);
kvb_result
require_present_owner(struct ipc_client_state *ics, const char *name);

KVB_EXTERN_C_END
