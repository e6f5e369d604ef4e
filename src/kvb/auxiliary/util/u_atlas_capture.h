// Atlas captures ordered from outside the application: the capture mailbox
// through which the agent-tool server asks the active compositor for a
// capture and waits for the answer, and the per-frame poll that turns a
// mailbox request or a trigger file in the temporary folder into a capture
// order for the frame.
//
// Threads: the mailbox is shared between a requester thread (post_and_wait)
// and the compositor's frame thread (take, complete); all its fields are
// accessed under its mutex. The active-mailbox pointer and the hooks are
// process-wide values set at attach, detach and instance creation.
#pragma once

#include "kvb_compiler.h"
#include "kvb_layout.h"

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define U_ATLAS_CAPTURE_PATH_SIZE 256

// What a capture writes.
enum u_atlas_capture_mode
{
	U_ATLAS_CAPTURE_ATLAS = 0,      // the finished atlas
	U_ATLAS_CAPTURE_PROJECTION = 1, // the atlas right after the projection layers
};

// A compositor's capture request box (embedded in each native compositor).
struct mcp_capture_mailbox
{
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	char path[U_ATLAS_CAPTURE_PATH_SIZE];
	int32_t mode; // enum u_atlas_capture_mode
	uint8_t pending;
	uint8_t done;
	uint8_t result;
	// Number of the request posted last (1..255, wrapping; 0 before the
	// first): a completion names the request it answers, so that one that
	// arrives after its requester gave up cannot answer the next request.
	// One byte keeps the record at its 280 bytes.
	uint8_t sequence;
};

typedef void (*mcp_capture_hook_fn)(struct mcp_capture_mailbox *mailbox);

// Zero the mailbox and create its mutex and condition variable; non-zero on
// failure.
int
mcp_capture_mailbox_init(struct mcp_capture_mailbox *mb);

void
mcp_capture_mailbox_fini(struct mcp_capture_mailbox *mb);

// Installed once at instance creation; either may be null.
void
mcp_capture_set_hooks(mcp_capture_hook_fn attach, mcp_capture_hook_fn detach);

// Makes mb the active mailbox and calls the attach hook with it.
void
mcp_capture_attach(struct mcp_capture_mailbox *mb);

// Calls the detach hook with null and clears the active mailbox.
void
mcp_capture_detach(void);

struct mcp_capture_mailbox *
mcp_capture_get_active(void);

// The in-process compositor's description of its current atlas: view width
// and height, tile columns and rows; false when it has nothing to report.
typedef bool (*u_atlas_capture_layout_fn)(void *compositor,
                                          uint32_t *out_view_width,
                                          uint32_t *out_view_height,
                                          uint32_t *out_tile_columns,
                                          uint32_t *out_tile_rows);

// The process's atlas-capture handler slot. With a handler, installs it with
// its compositor (replacing any other); with null, clears the slot only when
// compositor is the one installed, so that a compositor destroyed after a
// newer one was created leaves the newer one's handler in place. A removal
// returns once no call of u_atlas_capture_invoke is running (at most 2 s,
// then with an error line), so that the caller may free its compositor.
void
u_atlas_capture_set_handler(u_atlas_capture_layout_fn handler, void *compositor);

// Asks the installed handler for the atlas layout (called without the slot's
// lock held; a removal waits for it). False when none is installed or it
// has nothing to report.
bool
u_atlas_capture_invoke(uint32_t *out_view_width,
                       uint32_t *out_view_height,
                       uint32_t *out_tile_columns,
                       uint32_t *out_tile_rows);

// Requester side: posts a capture of path (see u_atlas_capture_check_path)
// and waits at most 3 s for the compositor. Returns the compositor's result
// (1 written), 0 on time-out and for a refused path, which is logged with
// its reason.
uint8_t
mcp_capture_mailbox_post_and_wait(const char *path, int32_t mode, struct mcp_capture_mailbox *mb);

// Compositor side: true when a pending request not yet done was taken; its
// path (256 bytes), mode and number are copied out (out_mode and
// out_sequence may be null).
bool
mcp_capture_mailbox_take(struct mcp_capture_mailbox *mb,
                         char out_path[U_ATLAS_CAPTURE_PATH_SIZE],
                         int32_t *out_mode,
                         uint8_t *out_sequence);

// Compositor side, after writing the capture of the request numbered
// sequence (as take gave it): stores the result, marks the request done and
// wakes the requester. A completion of a request that is no longer the
// pending one (its requester timed out) is dropped with a log line.
void
mcp_capture_mailbox_complete(struct mcp_capture_mailbox *mb, uint8_t sequence, uint8_t result);

// Checks a capture path handed in by a client: a plain local path (drive or
// relative; no device, UNC, "\\?\" or alternate-stream form), shorter than
// 256 characters, ending in ".png", that does not name an existing file
// other than a PNG. Null when it may be written, else the reason.
const char *
u_atlas_capture_check_path(const char *path);

// The capture order of one frame.
struct u_atlas_capture_order
{
	uint8_t requested;
	int32_t projection; // enum u_atlas_capture_mode
	char path[U_ATLAS_CAPTURE_PATH_SIZE];
	uint8_t from_request; // the order came from the mailbox
	uint8_t request_sequence; // the mailbox request's number, when from_request
};

// Fills the order for this frame: a request taken from mb (may be null)
// first, else the first trigger file present in the temporary folder (which
// is deleted). A mailbox request whose path is refused is completed at once
// with 0 and gives no order.
void
u_atlas_capture_poll(struct u_atlas_capture_order *out_order, struct mcp_capture_mailbox *mb);

// The trigger file names in the order they are checked, and the output file
// of each. Built once per process from TEMP ("C:\Temp" when unset or empty)
// and the executable's name; the two per-executable names come first and
// exist only when that name is known.
#define U_ATLAS_CAPTURE_MAX_TRIGGERS 4

struct u_atlas_capture_trigger
{
	char trigger[U_ATLAS_CAPTURE_PATH_SIZE * 2];
	char output[U_ATLAS_CAPTURE_PATH_SIZE];
	int32_t projection;
};

// Fills up to 4 triggers for the temporary folder and executable name given
// (exe_name without directory and without ".exe", may be null or empty);
// returns how many.
uint32_t
u_atlas_capture_build_triggers(const char *temp_dir,
                               const char *exe_name,
                               struct u_atlas_capture_trigger out[U_ATLAS_CAPTURE_MAX_TRIGGERS]);

KVB_EXTERN_C_END

KVB_CHECK_SIZE(struct mcp_capture_mailbox, 280);
