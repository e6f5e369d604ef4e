// Atlas capture of the service to PNG files, and the workspace screenshot
// the agent tools ask for through the capture mailbox.
//
// Files are written only inside the per-user captures folder
// (%LOCALAPPDATA%\Halvorn\captures): the path prefix comes from another
// process and the service writes with its own rights. A relative prefix
// goes inside the folder; an absolute one must resolve inside it (canonical
// form, at a separator); no folder on the way may be a link or junction,
// and no file written may be one.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;

#define SVC_CAPTURE_RESULT_SIZE 88
#define SVC_CAPTURE_PREFIX_MAX 256

// Capture flags: the composed workspace atlas, the active client's
// projection atlas (which decides when both are set).
#define SVC_CAPTURE_POST_COMPOSE 1u
#define SVC_CAPTURE_PROJECTION 2u

enum svc_capture_path
{
	SVC_CAPTURE_PATH_OK = 0,
	SVC_CAPTURE_PATH_EMPTY,       // no prefix, or one too long
	SVC_CAPTURE_PATH_NO_FOLDER,   // the captures folder is missing or unusable
	SVC_CAPTURE_PATH_OUTSIDE,     // it does not resolve inside the folder
	SVC_CAPTURE_PATH_BAD_FORM,    // a stream, device or unconvertible name
	SVC_CAPTURE_PATH_REPARSE,     // a folder on the way is a link or junction
};

const char *
svc_capture_path_string(enum svc_capture_path r);

// Resolves prefix against folder (canonical, no trailing separator) into
// out, in the ANSI code page.
enum svc_capture_path
svc_capture_resolve_prefix_in(const wchar_t *folder, const char *prefix, char *out, size_t out_size);

// The captures folder, made when missing; false when it cannot be used (no
// per-user folder, or a link on the way).
bool
svc_capture_folder(wchar_t *out, size_t out_chars);

// Test hook: the captures folder to use instead (null restores the real one).
void
svc_capture_set_folder(const wchar_t *folder);

// Resolves prefix against the captures folder; a refusal logs one warning.
enum svc_capture_path
svc_capture_resolve_prefix(const char *prefix, char *out, size_t out_size);

// Writes the name as a JSON string body: '"', '\' and control characters
// escaped. Returns the characters written (out always terminated).
size_t
svc_json_escape(const char *in, char *out, size_t out_size);

// The render thread's once-per-frame look at the capture mailbox: while
// the workspace is active, a pending request is captured (composed atlas),
// described in "<prefix>_windows.json", marked by "<prefix>_DONE.txt" and
// completed.
void
comp_d3d11_service_poll_capture_request(struct d3d11_service_system *sys);

KVB_EXTERN_C_END
