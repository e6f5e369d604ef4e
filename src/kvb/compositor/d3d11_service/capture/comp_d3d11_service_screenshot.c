// The workspace screenshot trigger (comp_d3d11_service_screenshot.h).
#include "comp_d3d11_service_screenshot.h"

#include "comp_d3d11_service.h"

#include "os_time.h"
#include "u_logging.h"

#include <windows.h>
#include <shlobj.h>

#include <string.h>

#define FOLDER_CHARS 1024

enum svc_folder_result
svc_screenshot_folder_with(const struct svc_screenshot_ops *ops, void *ctx, wchar_t *out, size_t out_chars)
{
	// A refusal leaves out empty whenever it has room.
	if (out_chars > 0) {
		out[0] = L'\0';
	}
	wchar_t folder[FOLDER_CHARS];
	if (!ops->user_temp_folder(ctx, folder, FOLDER_CHARS) || folder[0] == L'\0') {
		return SVC_FOLDER_NONE;
	}
	// Termination is forced in case user_temp_folder filled the buffer without one.
	folder[FOLDER_CHARS - 1] = L'\0';
	const uint32_t attr = ops->attributes(ctx, folder);
	// SVC_FILE_ABSENT has every bit set, the directory bit included, so it is tested by equality
	// first.
	if (attr == SVC_FILE_ABSENT || (attr & SVC_FILE_DIRECTORY) == 0) {
		return SVC_FOLDER_NOT_DIRECTORY;
	}
	// The folder itself must not be a reparse point.
	if ((attr & SVC_FILE_REPARSE_POINT) != 0) {
		return SVC_FOLDER_REPARSE;
	}
	// The longest name put in it is the trigger's; the capture adds its own
	// suffixes to the prefix, which must leave room for them.
	const size_t len = wcslen(folder);
	const size_t longest = wcslen(SVC_SCREENSHOT_TRIGGER_NAME);
	// Reserves room for two paths: the trigger's full path must fit out, and the prefix plus 32
	// characters for the capture's suffixes must fit the 256-character field. For example, a
	// 40-character folder needs 40+1+28 < out_chars and 40+1+20+32 = 93 < 256; past 202 characters
	// the folder is too long.
	if (len + 1 + longest >= out_chars || len + 1 + wcslen(SVC_SCREENSHOT_PREFIX_NAME) + 32 >= SVC_SCREENSHOT_PREFIX_MAX) {
		return SVC_FOLDER_TOO_LONG;
	}
	memcpy(out, folder, (len + 1) * sizeof(wchar_t));
	return SVC_FOLDER_OK;
}

enum svc_folder_result
svc_screenshot_folder(wchar_t *out, size_t out_chars)
{
	return svc_screenshot_folder_with(svc_screenshot_default_ops(), NULL, out, out_chars);
}

const char *
svc_folder_result_string(enum svc_folder_result r)
{
	switch (r) {
	case SVC_FOLDER_OK: return "ok";
	case SVC_FOLDER_NONE: return "the service's user has no temporary folder";
	case SVC_FOLDER_NOT_DIRECTORY: return "the per-user temporary folder is missing";
	case SVC_FOLDER_REPARSE: return "the per-user temporary folder is a link or junction";
	case SVC_FOLDER_TOO_LONG: return "the per-user temporary folder's path is too long";
	}
	return "?";
}

// The prefix in the ANSI code page, refused when a character has no exact
// counterpart (a best-fit replacement could name another folder).
static bool
narrow_prefix(const wchar_t *wide, char *out, size_t out_size)
{
	BOOL lossy = FALSE;
	// A length of -1 converts the terminator too, so an out too small for the whole prefix gives 0
	// and a refusal.
	const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out, (int)out_size, NULL, &lossy);
	return n > 0 && !lossy;
}

enum svc_trigger_result
svc_screenshot_trigger_poll(struct svc_screenshot_trigger *t, const struct svc_screenshot_ops *ops, void *ctx)
{
	const int64_t now = ops->now_ns(ctx);
	// A zero-initialised poller has checked false, so its first call always looks.
	if (t->checked && now - t->last_check_ns < SVC_SCREENSHOT_POLL_NS) {
		return SVC_TRIGGER_NOT_DUE;
	}
	t->checked = true;
	// The time is taken before the folder checks, so an unusable folder is also looked at only
	// every 250 ms.
	t->last_check_ns = now;

	wchar_t folder[FOLDER_CHARS];
	const enum svc_folder_result fr = svc_screenshot_folder_with(ops, ctx, folder, FOLDER_CHARS);
	wchar_t prefix_w[FOLDER_CHARS];
	char prefix[SVC_SCREENSHOT_PREFIX_MAX];
	bool usable = fr == SVC_FOLDER_OK;
	if (usable) {
		_snwprintf(prefix_w, FOLDER_CHARS, L"%ls\\%ls", folder, SVC_SCREENSHOT_PREFIX_NAME);
		prefix_w[FOLDER_CHARS - 1] = L'\0';
		usable = narrow_prefix(prefix_w, prefix, sizeof(prefix));
	}
	if (!usable) {
		// Logged once per poller through off_line; later refusals return quietly. With the folder
		// accepted, the only other cause is the failed narrowing.
		U_LOG_ONCE_IN(&t->off_line, U_LOGGING_WARN, "Screenshot trigger off: %s",
		              fr != SVC_FOLDER_OK ? svc_folder_result_string(fr)
		                                  : "the per-user temporary folder's path has no ANSI form");
		return SVC_TRIGGER_OFF;
	}

	wchar_t trigger[FOLDER_CHARS];
	_snwprintf(trigger, FOLDER_CHARS, L"%ls\\%ls", folder, SVC_SCREENSHOT_TRIGGER_NAME);
	trigger[FOLDER_CHARS - 1] = L'\0';
	const uint32_t attr = ops->attributes(ctx, trigger);
	// The usual case: no file, no log line.
	if (attr == SVC_FILE_ABSENT) {
		return SVC_TRIGGER_ABSENT;
	}
	if ((attr & SVC_FILE_DIRECTORY) != 0) {
		U_LOG_W("Screenshot trigger refused: it is a folder");
		return SVC_TRIGGER_REFUSED;
	}
	// A link is removed (the link, not what it names) and not obeyed.
	const bool removed = ops->remove(ctx, trigger);
	// The reparse test comes after the delete, so a link is gone even though it is not obeyed.
	if ((attr & SVC_FILE_REPARSE_POINT) != 0) {
		U_LOG_W("Screenshot trigger refused: it is a link (%s)", removed ? "removed" : "could not be removed");
		return SVC_TRIGGER_REFUSED;
	}
	if (!removed) {
		// Without the delete the same file would capture every 250 ms.
		U_LOG_W("Screenshot trigger: could not delete it, no capture");
		return SVC_TRIGGER_REFUSED;
	}
	U_LOG_I("Screenshot trigger: capturing to %s", prefix);
	// The trigger is already deleted, so one file yields at most one attempt, successful or not.
	if (!ops->capture(ctx, prefix)) {
		U_LOG_W("Screenshot trigger: capture to %s failed", prefix);
		return SVC_TRIGGER_CAPTURE_FAILED;
	}
	return SVC_TRIGGER_CAPTURED;
}

/*
 * The service's table.
 */

static bool
default_user_temp_folder(void *ctx, wchar_t *out, size_t out_chars)
{
	(void)ctx;
	wchar_t base[MAX_PATH];
	// SHGetFolderPathW writes into a MAX_PATH buffer.
	if (FAILED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, base)) || base[0] == L'\0') {
		return false;
	}
	const int n = _snwprintf(out, out_chars, L"%ls\\Temp", base);
	// A negative n or one equal to out_chars means the path did not fit or lacks a terminator.
	return n > 0 && (size_t)n < out_chars;
}

static uint32_t
default_attributes(void *ctx, const wchar_t *path)
{
	(void)ctx;
	const DWORD a = GetFileAttributesW(path);
	// The SVC_FILE_* values match the Win32 attribute bits, so everything else passes through
	// unchanged.
	return a == INVALID_FILE_ATTRIBUTES ? SVC_FILE_ABSENT : (uint32_t)a;
}

static bool
default_remove(void *ctx, const wchar_t *path)
{
	(void)ctx;
	return DeleteFileW(path) != 0;
}

static bool
default_capture(void *ctx, const char *prefix)
{
	uint8_t result[88];
	memset(result, 0, sizeof(result));
	// The files go to the captures folder under the prefix's own name.
	const char *name = strrchr(prefix, '\\');
	name = name != NULL ? name + 1 : prefix;
	// A null ctx fails without capturing; the 88-byte result is never read here.
	return ctx != NULL &&
	       comp_d3d11_service_capture_frame((kvb_system_compositor *)ctx, name, SVC_SCREENSHOT_CAPTURE_FLAGS, result);
}

static int64_t
default_now_ns(void *ctx)
{
	(void)ctx;
	return os_monotonic_get_ns();
}

// Initialised by position, so the order must match the fields of struct svc_screenshot_ops.
static const struct svc_screenshot_ops g_default_ops = {
    default_user_temp_folder, default_attributes, default_remove, default_capture, default_now_ns,
};

const struct svc_screenshot_ops *
svc_screenshot_default_ops(void)
{
	return &g_default_ops;
}
