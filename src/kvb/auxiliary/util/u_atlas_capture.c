// Atlas captures ordered through the capture mailbox or trigger files in the
// temporary folder.
#include "u_atlas_capture.h"

#include "u_logging.h"

#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define REQUEST_TIMEOUT_S 3
// How long the removal of a handler waits for the calls already running.
#define HANDLER_DRAIN_TIMEOUT_MS 2000

/*
 *
 * Mailbox.
 *
 */

static struct mcp_capture_mailbox *g_active;

// The atlas-capture handler slot, under its own lock. The handler runs
// without the lock; g_handler_calls counts the calls running, and a removal
// waits on g_handler_idle until none is left, so that a compositor is not
// freed under a call that read it from the slot.
static pthread_mutex_t g_handler_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_handler_idle = PTHREAD_COND_INITIALIZER;
static u_atlas_capture_layout_fn g_handler;
static void *g_handler_compositor;
static uint32_t g_handler_calls;
static mcp_capture_hook_fn g_attach_hook;
static mcp_capture_hook_fn g_detach_hook;

int
mcp_capture_mailbox_init(struct mcp_capture_mailbox *mb)
{
	memset(mb, 0, sizeof(*mb));
	int ret = pthread_mutex_init(&mb->mutex, NULL);
	if (ret != 0) {
		return ret;
	}
	ret = pthread_cond_init(&mb->cond, NULL);
	if (ret != 0) {
		pthread_mutex_destroy(&mb->mutex);
	}
	return ret;
}

void
mcp_capture_mailbox_fini(struct mcp_capture_mailbox *mb)
{
	pthread_cond_destroy(&mb->cond);
	pthread_mutex_destroy(&mb->mutex);
	memset(mb, 0, sizeof(*mb));
}

void
mcp_capture_set_hooks(mcp_capture_hook_fn attach, mcp_capture_hook_fn detach)
{
	__atomic_store_n(&g_attach_hook, attach, __ATOMIC_RELEASE);
	__atomic_store_n(&g_detach_hook, detach, __ATOMIC_RELEASE);
}

void
mcp_capture_attach(struct mcp_capture_mailbox *mb)
{
	__atomic_store_n(&g_active, mb, __ATOMIC_RELEASE);
	mcp_capture_hook_fn hook = __atomic_load_n(&g_attach_hook, __ATOMIC_ACQUIRE);
	if (hook != NULL) {
		hook(mb);
	}
}

void
mcp_capture_detach(void)
{
	mcp_capture_hook_fn hook = __atomic_load_n(&g_detach_hook, __ATOMIC_ACQUIRE);
	if (hook != NULL) {
		hook(NULL);
	}
	__atomic_store_n(&g_active, NULL, __ATOMIC_RELEASE);
}

struct mcp_capture_mailbox *
mcp_capture_get_active(void)
{
	return __atomic_load_n(&g_active, __ATOMIC_ACQUIRE);
}

void
u_atlas_capture_set_handler(u_atlas_capture_layout_fn handler, void *compositor)
{
	pthread_mutex_lock(&g_handler_mutex);
	if (handler != NULL) {
		g_handler = handler;
		g_handler_compositor = compositor;
		pthread_mutex_unlock(&g_handler_mutex);
		return;
	}
	if (g_handler_compositor == compositor) {
		g_handler = NULL;
		g_handler_compositor = NULL;
	}
	// A call may have taken this compositor from the slot before it was
	// cleared or replaced: the compositor goes once no call is running.
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += HANDLER_DRAIN_TIMEOUT_MS / 1000;
	deadline.tv_nsec += (long)(HANDLER_DRAIN_TIMEOUT_MS % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000L;
	}
	while (g_handler_calls > 0) {
		if (pthread_cond_timedwait(&g_handler_idle, &g_handler_mutex, &deadline) == ETIMEDOUT &&
		    g_handler_calls > 0) {
			U_LOG_E("An atlas layout query still runs after %d ms; its compositor is released regardless",
			        HANDLER_DRAIN_TIMEOUT_MS);
			break;
		}
	}
	pthread_mutex_unlock(&g_handler_mutex);
}

bool
u_atlas_capture_invoke(uint32_t *out_view_width,
                       uint32_t *out_view_height,
                       uint32_t *out_tile_columns,
                       uint32_t *out_tile_rows)
{
	pthread_mutex_lock(&g_handler_mutex);
	const u_atlas_capture_layout_fn handler = g_handler;
	void *compositor = g_handler_compositor;
	if (handler == NULL) {
		pthread_mutex_unlock(&g_handler_mutex);
		return false;
	}
	g_handler_calls++;
	pthread_mutex_unlock(&g_handler_mutex);

	const bool answered = handler(compositor, out_view_width, out_view_height, out_tile_columns, out_tile_rows);

	pthread_mutex_lock(&g_handler_mutex);
	if (--g_handler_calls == 0) {
		pthread_cond_broadcast(&g_handler_idle);
	}
	pthread_mutex_unlock(&g_handler_mutex);
	return answered;
}

uint8_t
mcp_capture_mailbox_post_and_wait(const char *path, int32_t mode, struct mcp_capture_mailbox *mb)
{
	if (mb == NULL) {
		U_LOG_E("Atlas capture refused: no compositor takes captures");
		return 0;
	}
	const char *reason = u_atlas_capture_check_path(path);
	if (reason == NULL && mode != U_ATLAS_CAPTURE_ATLAS && mode != U_ATLAS_CAPTURE_PROJECTION) {
		reason = "the mode is neither 0 (atlas) nor 1 (projection)";
	}
	if (reason != NULL) {
		U_LOG_E("Atlas capture refused (%s): %s", path != NULL ? path : "(null)", reason);
		return 0;
	}

	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += REQUEST_TIMEOUT_S;

	pthread_mutex_lock(&mb->mutex);
	snprintf(mb->path, sizeof(mb->path), "%s", path);
	mb->mode = mode;
	mb->sequence = (uint8_t)(mb->sequence == UINT8_MAX ? 1 : mb->sequence + 1);
	mb->pending = 1;
	mb->done = 0;
	mb->result = 0;
	uint8_t result = 0;
	for (;;) {
		if (mb->done != 0) {
			result = mb->result;
			break;
		}
		const int ret = pthread_cond_timedwait(&mb->cond, &mb->mutex, &deadline);
		if (ret != 0 && mb->done == 0) {
			if (ret == ETIMEDOUT) {
				U_LOG_W("Atlas capture of %s: no compositor answered within %d s", mb->path, REQUEST_TIMEOUT_S);
			}
			break;
		}
	}
	mb->pending = 0;
	pthread_mutex_unlock(&mb->mutex);
	return result;
}

bool
mcp_capture_mailbox_take(struct mcp_capture_mailbox *mb,
                         char out_path[U_ATLAS_CAPTURE_PATH_SIZE],
                         int32_t *out_mode,
                         uint8_t *out_sequence)
{
	bool taken = false;
	pthread_mutex_lock(&mb->mutex);
	if (mb->pending != 0 && mb->done == 0) {
		memcpy(out_path, mb->path, U_ATLAS_CAPTURE_PATH_SIZE);
		out_path[U_ATLAS_CAPTURE_PATH_SIZE - 1] = '\0';
		if (out_mode != NULL) {
			*out_mode = mb->mode;
		}
		if (out_sequence != NULL) {
			*out_sequence = mb->sequence;
		}
		taken = true;
	}
	pthread_mutex_unlock(&mb->mutex);
	return taken;
}

void
mcp_capture_mailbox_complete(struct mcp_capture_mailbox *mb, uint8_t sequence, uint8_t result)
{
	pthread_mutex_lock(&mb->mutex);
	if (mb->pending == 0 || mb->done != 0 || mb->sequence != sequence) {
		// Its requester gave up; the request now pending (if any) is
		// another one and still waits to be taken.
		pthread_mutex_unlock(&mb->mutex);
		U_LOG_W("Atlas capture: a late answer (request %u) arrived after its requester stopped waiting; dropped",
		        (unsigned)sequence);
		return;
	}
	mb->result = result;
	mb->done = 1;
	pthread_cond_broadcast(&mb->cond);
	pthread_mutex_unlock(&mb->mutex);
}

/*
 *
 * Path check.
 *
 */

static bool
is_sep(char c)
{
	return c == '\\' || c == '/';
}

static char
lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

static bool
ieq(const char *a, size_t a_len, const char *b)
{
	const size_t b_len = strlen(b);
	if (a_len != b_len) {
		return false;
	}
	for (size_t i = 0; i < a_len; i++) {
		if (lower(a[i]) != lower(b[i])) {
			return false;
		}
	}
	return true;
}

// Whether a path component names a DOS device (CON, NUL.png, com1 ...):
// Windows opens the device for these in any folder and with any extension.
static bool
is_device_component(const char *s, size_t len)
{
	size_t stem = 0;
	while (stem < len && s[stem] != '.') {
		stem++;
	}
	while (stem > 0 && s[stem - 1] == ' ') {
		stem--;
	}
	static const char *const names[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		if (ieq(s, stem, names[i])) {
			return true;
		}
	}
	if (stem == 4 && (ieq(s, 3, "com") || ieq(s, 3, "lpt")) && s[3] >= '0' && s[3] <= '9') {
		return true;
	}
	return false;
}

// An existing file is replaced only when it already is a PNG.
static const char *
check_existing(const char *path)
{
	const DWORD attrs = GetFileAttributesA(path);
	if (attrs == INVALID_FILE_ATTRIBUTES) {
		const DWORD err = GetLastError();
		if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
			return NULL;
		}
		return "the path cannot be examined";
	}
	if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		return "the path names a folder";
	}
	// A link (left in a shared folder by another process, say) would have
	// the capture written over whatever file it leads to.
	if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
		return "the path is a link; a capture is never written through one";
	}
	HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
	                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (h == INVALID_HANDLE_VALUE) {
		return "an existing file that cannot be read is never replaced";
	}
	BY_HANDLE_FILE_INFORMATION info;
	if ((GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1)) {
		CloseHandle(h);
		return "the path is a link; a capture is never written through one";
	}
	static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
	unsigned char head[8] = {0};
	DWORD got = 0;
	const BOOL ok = ReadFile(h, head, sizeof(head), &got, NULL);
	CloseHandle(h);
	if (!ok || got != sizeof(head) || memcmp(head, signature, sizeof(head)) != 0) {
		return "an existing file that is not a PNG is never replaced";
	}
	return NULL;
}

const char *
u_atlas_capture_check_path(const char *path)
{
	if (path == NULL || path[0] == '\0') {
		return "no path given";
	}
	const size_t len = strnlen(path, U_ATLAS_CAPTURE_PATH_SIZE);
	if (len >= U_ATLAS_CAPTURE_PATH_SIZE) {
		return "the path is longer than 255 characters";
	}
	if (is_sep(path[0]) && is_sep(path[1])) {
		return "network (UNC), device and \\\\?\\ paths are not accepted";
	}
	for (size_t i = 0; i < len; i++) {
		const unsigned char c = (unsigned char)path[i];
		if (c < 0x20 || strchr("<>\"|?*", c) != NULL) {
			return "the path holds characters that are not allowed in a file name";
		}
		if (c == ':') {
			const bool drive = i == 1 && lower(path[0]) >= 'a' && lower(path[0]) <= 'z';
			if (!drive) {
				return "a ':' other than after a drive letter names a device or a file stream";
			}
			if (!is_sep(path[2])) {
				return "a drive-relative path (\"C:name\") is not accepted";
			}
		}
	}
	if (len < 5 || !ieq(path + len - 4, 4, ".png")) {
		return "the file name must end in \".png\"";
	}
	size_t start = 0;
	for (size_t i = 0; i <= len; i++) {
		if (i == len || is_sep(path[i])) {
			if (i > start && is_device_component(path + start, i - start)) {
				return "the path names a device";
			}
			start = i + 1;
		}
	}
	return check_existing(path);
}

/*
 *
 * Trigger files.
 *
 */

// Keeps a trigger only when both names fit: a cut name would point elsewhere.
static void
keep_trigger(struct u_atlas_capture_trigger *t, uint32_t *count, int32_t projection, int trigger_len, int output_len)
{
	struct u_atlas_capture_trigger *e = &t[*count];
	if (trigger_len < 0 || output_len < 0 || (size_t)trigger_len >= sizeof(e->trigger) ||
	    (size_t)output_len >= sizeof(e->output)) {
		U_LOG_W("Atlas capture: trigger %.64s... left out, its names do not fit", e->trigger);
		return;
	}
	e->projection = projection;
	(*count)++;
}

uint32_t
u_atlas_capture_build_triggers(const char *temp_dir,
                               const char *exe_name,
                               struct u_atlas_capture_trigger out[U_ATLAS_CAPTURE_MAX_TRIGGERS])
{
	uint32_t count = 0;
	struct u_atlas_capture_trigger *e;
	int a, b;
	if (exe_name != NULL && exe_name[0] != '\0') {
		e = &out[count];
		a = snprintf(e->trigger, sizeof(e->trigger), "%s\\halvorn_atlas_trigger.%s.projection", temp_dir, exe_name);
		b = snprintf(e->output, sizeof(e->output), "%s\\halvorn_atlas.%s.projection.png", temp_dir, exe_name);
		keep_trigger(out, &count, U_ATLAS_CAPTURE_PROJECTION, a, b);
		e = &out[count];
		a = snprintf(e->trigger, sizeof(e->trigger), "%s\\halvorn_atlas_trigger.%s", temp_dir, exe_name);
		b = snprintf(e->output, sizeof(e->output), "%s\\halvorn_atlas.%s.png", temp_dir, exe_name);
		keep_trigger(out, &count, U_ATLAS_CAPTURE_ATLAS, a, b);
	}
	e = &out[count];
	a = snprintf(e->trigger, sizeof(e->trigger), "%s\\halvorn_atlas_trigger.projection", temp_dir);
	b = snprintf(e->output, sizeof(e->output), "%s\\halvorn_atlas.projection.png", temp_dir);
	keep_trigger(out, &count, U_ATLAS_CAPTURE_PROJECTION, a, b);
	e = &out[count];
	a = snprintf(e->trigger, sizeof(e->trigger), "%s\\halvorn_atlas_trigger", temp_dir);
	b = snprintf(e->output, sizeof(e->output), "%s\\halvorn_atlas.png", temp_dir);
	keep_trigger(out, &count, U_ATLAS_CAPTURE_ATLAS, a, b);
	return count;
}

static struct
{
	INIT_ONCE once;
	struct u_atlas_capture_trigger triggers[U_ATLAS_CAPTURE_MAX_TRIGGERS];
	uint32_t count;
	// Per trigger: its "cannot be deleted" line was printed; cleared once
	// the trigger is gone, so that the next stuck one is reported again.
	// Only the frame thread of the one active compositor polls.
	bool stuck_reported[U_ATLAS_CAPTURE_MAX_TRIGGERS];
} g_triggers = {INIT_ONCE_STATIC_INIT, {{{0}, {0}, 0}}, 0, {false}};

static BOOL CALLBACK
build_process_triggers(PINIT_ONCE once, PVOID param, PVOID *context)
{
	(void)once;
	(void)param;
	(void)context;
	char temp[MAX_PATH + 1] = {0};
	const DWORD n = GetEnvironmentVariableA("TEMP", temp, sizeof(temp));
	if (n == 0 || n >= sizeof(temp)) {
		snprintf(temp, sizeof(temp), "%s", "C:\\Temp");
	}

	char exe[128] = {0};
	char module[MAX_PATH + 1] = {0};
	const DWORD m = GetModuleFileNameA(NULL, module, MAX_PATH);
	if (m > 0 && m < MAX_PATH) {
		const char *base = module;
		for (const char *p = module; *p != '\0'; p++) {
			if (is_sep(*p)) {
				base = p + 1;
			}
		}
		size_t len = strlen(base);
		if (len >= 4 && ieq(base + len - 4, 4, ".exe")) {
			len -= 4;
		}
		if (len > sizeof(exe) - 1) {
			len = sizeof(exe) - 1;
		}
		memcpy(exe, base, len);
		exe[len] = '\0';
	}
	g_triggers.count = u_atlas_capture_build_triggers(temp, exe, g_triggers.triggers);
	return TRUE;
}

void
u_atlas_capture_poll(struct u_atlas_capture_order *out_order, struct mcp_capture_mailbox *mb)
{
	memset(out_order, 0, sizeof(*out_order));

	if (mb != NULL) {
		char path[U_ATLAS_CAPTURE_PATH_SIZE];
		int32_t mode = 0;
		uint8_t sequence = 0;
		if (mcp_capture_mailbox_take(mb, path, &mode, &sequence)) {
			// Checked again where the file is about to be written: the request
			// may come from a poster that did not check it.
			const char *reason = u_atlas_capture_check_path(path);
			if (reason == NULL && mode != U_ATLAS_CAPTURE_ATLAS && mode != U_ATLAS_CAPTURE_PROJECTION) {
				reason = "the mode is neither 0 (atlas) nor 1 (projection)";
			}
			if (reason != NULL) {
				U_LOG_E("Atlas capture refused (%s): %s", path, reason);
				mcp_capture_mailbox_complete(mb, sequence, 0);
				return;
			}
			out_order->requested = 1;
			out_order->from_request = 1;
			out_order->request_sequence = sequence;
			out_order->projection = mode;
			memcpy(out_order->path, path, sizeof(out_order->path));
			return;
		}
	}

	InitOnceExecuteOnce(&g_triggers.once, build_process_triggers, NULL, NULL);
	for (uint32_t i = 0; i < g_triggers.count; i++) {
		const struct u_atlas_capture_trigger *t = &g_triggers.triggers[i];
		if (GetFileAttributesA(t->trigger) == INVALID_FILE_ATTRIBUTES) {
			g_triggers.stuck_reported[i] = false;
			continue;
		}
		if (!DeleteFileA(t->trigger)) {
			// A trigger that stays would order a capture every frame; it is
			// reported once, not on every frame it stays.
			if (!g_triggers.stuck_reported[i]) {
				g_triggers.stuck_reported[i] = true;
				U_LOG_E("Atlas capture: trigger %s cannot be deleted (error %lu); no capture ordered while it "
				        "stays",
				        t->trigger, (unsigned long)GetLastError());
			}
			continue;
		}
		g_triggers.stuck_reported[i] = false;
		// The output name is fixed, but the folder is shared: what stands
		// there is checked as a client's path is.
		const char *reason = u_atlas_capture_check_path(t->output);
		if (reason != NULL) {
			U_LOG_E("Atlas capture refused (%s): %s", t->output, reason);
			continue;
		}
		out_order->requested = 1;
		out_order->projection = t->projection;
		memcpy(out_order->path, t->output, sizeof(out_order->path));
		return;
	}
}
