// The workspace screenshot trigger: a file named "workspace_screenshot_trigger"
// that the user drops into the service user's own temporary folder makes the
// service delete it and capture the active client's atlas to
// "workspace_screenshot..." files in the captures folder
// (comp_d3d11_service_atlas_capture.h).
//
// Only the per-user temporary folder of the user the service runs as is
// used (the local application-data folder's "Temp"). A folder that every
// process on the machine may write (C:\Temp, or whatever TEMP points at)
// would let any of them order captures and read them back, so there is no
// fallback: without a per-user folder the trigger is off. A folder or a
// trigger that is a reparse point (link, junction) is refused.
//
// Anything else that wants a file in that folder (another capture trigger)
// takes its path from svc_screenshot_folder.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

#define SVC_SCREENSHOT_TRIGGER_NAME L"workspace_screenshot_trigger"
#define SVC_SCREENSHOT_PREFIX_NAME L"workspace_screenshot"
// The trigger is looked for at most this often.
#define SVC_SCREENSHOT_POLL_NS 250000000LL
// The capture's prefix travels as a 256-character field.
#define SVC_SCREENSHOT_PREFIX_MAX 256
// The flags of the capture: the active client's projection atlas (the
// default pipeline composes no workspace).
#define SVC_SCREENSHOT_CAPTURE_FLAGS 2u

#define SVC_FILE_ABSENT 0xFFFFFFFFu
#define SVC_FILE_DIRECTORY 0x10u
#define SVC_FILE_REPARSE_POINT 0x400u

// What the trigger asks of the platform; the service's table is
// svc_screenshot_default_ops, tests give their own. Every operation is
// called from the thread that polls.
struct svc_screenshot_ops
{
	// The per-user temporary folder of this process's user without a
	// trailing separator, into out (out_chars wide characters); false when
	// there is none.
	bool (*user_temp_folder)(void *ctx, wchar_t *out, size_t out_chars);
	// The attributes of path without following a final reparse point
	// (SVC_FILE_*); SVC_FILE_ABSENT when there is no such file.
	uint32_t (*attributes)(void *ctx, const wchar_t *path);
	// Deletes the file (a link itself, never its target).
	bool (*remove)(void *ctx, const wchar_t *path);
	// Captures the workspace to files named from prefix (the ANSI code
	// page's characters, shorter than SVC_SCREENSHOT_PREFIX_MAX); true on
	// success.
	bool (*capture)(void *ctx, const char *prefix);
	// Monotonic nanoseconds.
	int64_t (*now_ns)(void *ctx);
};

enum svc_folder_result
{
	SVC_FOLDER_OK = 0,
	SVC_FOLDER_NONE,          // the user has no temporary folder
	SVC_FOLDER_NOT_DIRECTORY, // it is missing or not a folder
	SVC_FOLDER_REPARSE,       // it is a link or a junction
	SVC_FOLDER_TOO_LONG,      // its path does not fit a capture prefix
};

// The per-user temporary folder, checked: SVC_FOLDER_OK with its path in out.
enum svc_folder_result
svc_screenshot_folder_with(const struct svc_screenshot_ops *ops, void *ctx, wchar_t *out, size_t out_chars);

// The same with the service's table.
enum svc_folder_result
svc_screenshot_folder(wchar_t *out, size_t out_chars);

// Why the folder was refused, for a log line.
const char *
svc_folder_result_string(enum svc_folder_result r);

enum svc_trigger_result
{
	SVC_TRIGGER_NOT_DUE = 0,    // checked less than 250 ms ago
	SVC_TRIGGER_OFF,            // no usable per-user folder
	SVC_TRIGGER_ABSENT,         // no trigger file
	SVC_TRIGGER_REFUSED,        // the trigger is a link or a folder: no capture
	SVC_TRIGGER_CAPTURED,       // deleted and captured
	SVC_TRIGGER_CAPTURE_FAILED, // deleted, the capture failed
};

// One poller's state (process-wide in the service); zero-initialised.
struct svc_screenshot_trigger
{
	int64_t last_check_ns;
	bool checked;
	// The trigger-off line, once per poller.
	struct u_log_once off_line;
};

// Looks for the trigger when the last look is 250 ms old or more; a
// trigger found is deleted before the capture is ordered, so one file gives
// one capture.
enum svc_trigger_result
svc_screenshot_trigger_poll(struct svc_screenshot_trigger *t, const struct svc_screenshot_ops *ops, void *ctx);

// The service's table; its ctx is the system compositor
// (kvb_system_compositor *) that captures.
const struct svc_screenshot_ops *
svc_screenshot_default_ops(void);

KVB_EXTERN_C_END
