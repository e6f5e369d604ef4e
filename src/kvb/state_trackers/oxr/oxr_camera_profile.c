// Reading and checking per-application camera profiles.
#include "oxr_camera_profile.h"

#include "oxr_canvas.h"
#include "oxr_comp_path.h"
#include "oxr_objects.h"
#include "qwerty.h"
#include "kvb_compositor.h"
#include "kvb_system.h"
#include "os_threading.h"
#include "u_logging.h"

#include <windows.h>

#include <cjson/cJSON.h>

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Size of the wide buffer for an environment value, in UTF-16 units. A value that needs this many
// units or more is refused rather than cut short.
#define ENV_MAX_UNITS 32768
// One byte more than the profile limit, so an inline profile of exactly the limit still fits with
// its terminator. A longer value makes the UTF-8 conversion run out of room and fail.
#define ENV_MAX_BYTES (OXR_CAMERA_PROFILE_MAX_BYTES + 1)
// Multiplying by pi/180 turns degrees into radians.
#define DEG_TO_RAD 0.017453292519943295

// Messages are optional: a NULL buffer or a zero size makes every call a no-op. vsnprintf
// truncates and always terminates the text within message_size.
static void
set_message(char *message, size_t message_size, const char *format, ...)
{
	if (message == NULL || message_size == 0) {
		return;
	}
	va_list args;
	va_start(args, format);
	vsnprintf(message, message_size, format, args);
	va_end(args);
}

/*
 *
 * Lexical pre-check.
 *
 */

static bool
is_hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Checks one number starting at *p and moves past it.
static bool
scan_number(const char **pp)
{
	// Holds numbers to a strict JSON grammar before cJSON sees them. Text such as "+1", ".5",
	// "1.", "1e", "01" or "12abc" is refused, and on refusal *pp is left unchanged.
	const char *p = *pp;
	if (*p == '-') {
		p++;
	}
	// A leading zero is taken alone, so in "012" the '1' is left over and fails the terminator
	// check below.
	if (*p == '0') {
		p++;
	} else if (*p >= '1' && *p <= '9') {
		while (is_digit(*p)) {
			p++;
		}
	} else {
		return false; // '+', '.', or a lone minus
	}
	// A fraction needs at least one digit after the dot.
	if (*p == '.') {
		p++;
		if (!is_digit(*p)) {
			return false;
		}
		while (is_digit(*p)) {
			p++;
		}
	}
	// An exponent may carry a sign but needs at least one digit.
	if (*p == 'e' || *p == 'E') {
		p++;
		if (*p == '+' || *p == '-') {
			p++;
		}
		if (!is_digit(*p)) {
			return false;
		}
		while (is_digit(*p)) {
			p++;
		}
	}
	// A number must end at whitespace, a comma, a closing bracket or the end of the text; "1x"
	// fails here.
	switch (*p) {
	case '\0':
	case '\t':
	case '\n':
	case '\r':
	case ' ':
	case ',':
	case ']':
	case '}': break;
	default: return false;
	}
	*pp = p;
	return true;
}

// Checks one string whose opening quote is at *p and moves past its end.
static bool
scan_string(const char **pp)
{
	// Scanning starts just past the opening quote.
	const char *p = *pp + 1;
	for (;;) {
		unsigned char c = (unsigned char)*p;
		if (c == '\0') {
			return false; // never closed
		}
		// Raw control bytes are refused inside strings, as JSON requires.
		if (c < 0x20) {
			return false;
		}
		if (c == '"') {
			*pp = p + 1;
			return true;
		}
		// After a backslash the escaped character is stepped over by the p++ at the loop's end. An
		// escaped quote therefore never closes the string.
		if (c == '\\') {
			p++;
			if (*p == '\0') {
				return false;
			}
			if (*p == 'u') {
				for (int i = 1; i <= 4; i++) {
					if (!is_hex(p[i])) {
						return false;
					}
				}
				if (p[1] == '0' && p[2] == '0' && p[3] == '0' && p[4] == '0') {
					return false;
				}
				// Moves past the 'u' and its four digits.
				p += 5;
				continue;
			}
		}
		p++;
	}
}

bool
legacy_camera_profile_json_ok(const char *text)
{
	if (text == NULL) {
		return false;
	}
	// Strings are scanned as whole units, so digits and signs inside them are never taken as
	// numbers. Outside strings, any '-', '+', '.' or digit starts a number scan. Everything else
	// is only screened for control bytes, and the structure is left to cJSON.
	const char *p = text;
	while (*p != '\0') {
		unsigned char c = (unsigned char)*p;
		if (c == '"') {
			if (!scan_string(&p)) {
				return false;
			}
			continue;
		}
		if (c == '-' || c == '+' || c == '.' || is_digit((char)c)) {
			if (!scan_number(&p)) {
				return false;
			}
			continue;
		}
		// Outside strings only tab, newline and CR may appear among the control bytes, and DEL is
		// refused.
		if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
			return false;
		}
		p++;
	}
	return true;
}

/*
 *
 * Parser.
 *
 */

enum profile_slot
{
	// Each slot is one output field. Keys that share a slot, such as convergenceDiopters and
	// convergenceMeters, cannot both appear.
	SLOT_IPD,
	SLOT_PARALLAX,
	SLOT_CONVERGENCE,
	SLOT_FOV,
	SLOT_SCALE,
	SLOT_COUNT,
};

enum profile_key
{
	KEY_IPD_FACTOR,
	KEY_PARALLAX_FACTOR,
	KEY_CONVERGENCE_DIOPTERS,
	KEY_CONVERGENCE_METERS,
	KEY_VERTICAL_FOV,
	KEY_HORIZONTAL_FOV_DEG,
	KEY_METERS_TO_VIRTUAL,
	KEY_RENDERED_BASELINE_METERS,
};

// Looked up linearly by exact, case-sensitive member name.
static const struct
{
	const char *name;
	enum profile_key key;
	enum profile_slot slot;
} profile_keys[] = {
    {"ipdFactor", KEY_IPD_FACTOR, SLOT_IPD},
    {"parallaxFactor", KEY_PARALLAX_FACTOR, SLOT_PARALLAX},
    {"convergenceDiopters", KEY_CONVERGENCE_DIOPTERS, SLOT_CONVERGENCE},
    {"convergenceMeters", KEY_CONVERGENCE_METERS, SLOT_CONVERGENCE},
    {"verticalFov", KEY_VERTICAL_FOV, SLOT_FOV},
    {"horizontalFovDeg", KEY_HORIZONTAL_FOV_DEG, SLOT_FOV},
    {"metersToVirtual", KEY_METERS_TO_VIRTUAL, SLOT_SCALE},
    {"renderedBaselineMeters", KEY_RENDERED_BASELINE_METERS, SLOT_SCALE},
};

// Callers only pass values already checked to be finite.
static float
clampf(double v, double lo, double hi)
{
	if (v < lo) {
		return (float)lo;
	}
	if (v > hi) {
		return (float)hi;
	}
	return (float)v;
}

// The angle is clamped to [0.01, 3.13] radians, below pi, so the half-angle tangent stays finite
// and positive. For example, pi/2 gives tan(pi/4) = 1.
static float
half_fov_tangent(double vertical_radians)
{
	double angle = vertical_radians < 0.01 ? 0.01 : (vertical_radians > 3.13 ? 3.13 : vertical_radians);
	return (float)tan(angle * 0.5);
}

static float
scale_value(double v)
{
	// A value of zero or below falls back to 1. Otherwise the value is clamped, so 1e6 becomes
	// 100000.
	return v > 0.0 ? clampf(v, 0.0001, 100000.0) : 1.0f;
}

// Applies one member's rule; NULL on success, else the refusal.
static const char *
apply_key(enum profile_key key, double v, float canvas_aspect, oxr_camera_profile *p)
{
	switch (key) {
	case KEY_IPD_FACTOR: p->ipd_factor = clampf(v, 0.0, 10000.0); return NULL;
	case KEY_PARALLAX_FACTOR: p->parallax_factor = clampf(v, 0.0, 10000.0); return NULL;
	case KEY_CONVERGENCE_DIOPTERS: p->convergence_diopters = clampf(v, 0.0, 20.0); return NULL;
	// Metres become diopters as a reciprocal: 2 m gives 0.5, and 0.01 m gives 100, which is
	// clamped to 20.
	case KEY_CONVERGENCE_METERS:
		if (!(v > 0.0)) {
			return "convergenceMeters must be positive";
		}
		p->convergence_diopters = clampf(1.0 / v, 0.0, 20.0);
		return NULL;
	case KEY_VERTICAL_FOV: p->half_tan_vfov = half_fov_tangent(v); return NULL;
	// A horizontal FOV becomes a vertical one through tan(h/2)/aspect. For 90 degrees at aspect
	// 16/9: 1/1.778 = 0.5625, so the vertical FOV is about 1.025 rad and the stored half tangent
	// is 0.5625.
	case KEY_HORIZONTAL_FOV_DEG: {
		if (!(canvas_aspect > 0.0f) || !isfinite(canvas_aspect)) {
			return "horizontalFovDeg needs valid canvas dimensions";
		}
		if (!(v > 0.0 && v < 180.0)) {
			return "horizontalFovDeg must be between 0 and 180 degrees";
		}
		double vertical = 2.0 * atan(tan(v * DEG_TO_RAD / 2.0) / (double)canvas_aspect);
		p->half_tan_vfov = half_fov_tangent(vertical);
		return NULL;
	}
	case KEY_METERS_TO_VIRTUAL: p->meters_to_virtual = scale_value(v); return NULL;
	// The baseline is divided by the fixed constant, then passed through scale_value; 0.126 gives
	// 2.0.
	case KEY_RENDERED_BASELINE_METERS:
		if (!(v > 0.0)) {
			return "renderedBaselineMeters must be positive";
		}
		p->meters_to_virtual = scale_value(v / 0.063);
		return NULL;
	}
	// Only reached for a key value outside the switch.
	return "unknown, duplicate or conflicting camera profile key";
}

bool
legacy_camera_profile_parse(const char *text,
                            float canvas_aspect,
                            oxr_camera_profile *out_profile,
                            char *message,
                            size_t message_size)
{
	// strnlen stops one byte past the limit, so an oversized text is never scanned to its end.
	if (text == NULL || strnlen(text, OXR_CAMERA_PROFILE_MAX_BYTES + 1) > OXR_CAMERA_PROFILE_MAX_BYTES) {
		set_message(message, message_size, "missing or oversized camera profile");
		return false;
	}
	if (!legacy_camera_profile_json_ok(text)) {
		set_message(message, message_size, "invalid JSON number, control character or NUL escape");
		return false;
	}

	const char *end = NULL;
	// With require_null_terminated set, anything but whitespace after the object makes parsing
	// fail.
	cJSON *root = cJSON_ParseWithOpts(text, &end, 1);
	if (root == NULL || !cJSON_IsObject(root)) {
		cJSON_Delete(root);
		set_message(message, message_size, "camera profile must be one JSON object");
		return false;
	}

	// Defaults for every member the profile omits.
	oxr_camera_profile p = {
	    .ipd_factor = 1.0f,
	    .parallax_factor = 1.0f,
	    .convergence_diopters = 0.5f,
	    .half_tan_vfov = 0.3249f,
	    .meters_to_virtual = 1.0f,
	};
	// Marks which slots are taken, catching both duplicate keys and conflicting ones.
	bool filled[SLOT_COUNT] = {false};

	const char *refusal = NULL;
	// Members are applied in document order, and the first refusal ends the loop. In that case
	// *out_profile is left untouched.
	for (const cJSON *item = root->child; item != NULL && refusal == NULL; item = item->next) {
		size_t k = 0;
		while (k < KVB_ARRAY_SIZE(profile_keys) &&
		       (item->string == NULL || strcmp(item->string, profile_keys[k].name) != 0)) {
			k++;
		}
		// A missing name or an unlisted name runs k to the end of the table.
		if (k == KVB_ARRAY_SIZE(profile_keys) || filled[profile_keys[k].slot]) {
			refusal = "unknown, duplicate or conflicting camera profile key";
			break;
		}
		filled[profile_keys[k].slot] = true;
		if (!cJSON_IsNumber(item) || !isfinite(item->valuedouble)) {
			refusal = "camera profile values must be finite numbers";
			break;
		}
		refusal = apply_key(profile_keys[k].key, item->valuedouble, canvas_aspect, &p);
	}
	// The tree is freed before reporting. The refusal texts are string literals, so they stay
	// valid afterwards.
	cJSON_Delete(root);

	if (refusal != NULL) {
		set_message(message, message_size, "%s", refusal);
		return false;
	}
	*out_profile = p;
	// On success any previous message is cleared.
	if (message != NULL && message_size > 0) {
		message[0] = '\0';
	}
	return true;
}

/*
 *
 * Environment and files.
 *
 */

bool
legacy_camera_profile_getenv(const char *name, char *out, size_t size)
{
	// Returns true with the UTF-8 value in out, or with an empty out when the variable is unset or
	// empty. Returns false on bad arguments, failed conversions or an oversized value.
	if (name == NULL || out == NULL || size == 0) {
		return false;
	}
	out[0] = '\0';

	// Names longer than 255 UTF-16 units fail to convert and are refused.
	wchar_t wname[256];
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wname, (int)KVB_ARRAY_SIZE(wname)) == 0) {
		return false;
	}

	// The buffer is on the heap because 32768 wide characters take 64 KiB.
	wchar_t *wvalue = (wchar_t *)malloc(ENV_MAX_UNITS * sizeof(wchar_t));
	if (wvalue == NULL) {
		return false;
	}
	// Cleared first, so a zero return that sets no error code is read as an empty value rather
	// than a failure.
	SetLastError(ERROR_SUCCESS);
	DWORD units = GetEnvironmentVariableW(wname, wvalue, ENV_MAX_UNITS);
	if (units == 0) {
		DWORD err = GetLastError();
		free(wvalue);
		// Unset reads as empty; an empty value too.
		return err == ERROR_ENVVAR_NOT_FOUND || err == ERROR_SUCCESS;
	}
	// When the buffer is too small, the call returns the required size including the terminator,
	// which is at least ENV_MAX_UNITS.
	if (units >= ENV_MAX_UNITS) {
		free(wvalue);
		return false;
	}
	// units + 1 includes the terminator, so out is terminated. If the result does not fit in size
	// bytes, the call returns 0.
	int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wvalue, (int)units + 1, out,
	                                size > INT32_MAX ? INT32_MAX : (int)size, NULL, NULL);
	free(wvalue);
	if (bytes == 0) {
		out[0] = '\0';
		return false;
	}
	return true;
}

FILE *
legacy_camera_profile_fopen(const char *path)
{
	// The UTF-8 path is widened for _wfopen so that non-ASCII paths open. errno lets callers tell
	// a missing file (ENOENT) from other failures.
	if (path == NULL) {
		errno = EINVAL;
		return NULL;
	}
	wchar_t *wpath = (wchar_t *)malloc(OXR_CAMERA_PROFILE_PATH_MAX * sizeof(wchar_t));
	if (wpath == NULL) {
		errno = ENOMEM;
		return NULL;
	}
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wpath, OXR_CAMERA_PROFILE_PATH_MAX) == 0) {
		free(wpath);
		errno = EINVAL;
		return NULL;
	}
	// Cleared first, so after a failed open errno holds that open's error.
	errno = 0;
	FILE *f = _wfopen(wpath, L"rb");
	free(wpath);
	return f;
}

static bool
is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int
legacy_camera_profile_read(const char *exe_name,
                           const char *folder,
                           const char *inline_or_path,
                           float canvas_aspect,
                           oxr_camera_profile *out_profile,
                           char *message,
                           size_t message_size)
{
	// Returns 1 when a profile was parsed, 0 when no profile applies, and -1 on refusal with a
	// message.
	char path[OXR_CAMERA_PROFILE_PATH_MAX];
	bool from_folder = false;

	// Leading whitespace is skipped only to detect inline JSON. A value that does not start with
	// '{' is used unchanged as a path.
	if (inline_or_path != NULL && inline_or_path[0] != '\0') {
		const char *p = inline_or_path;
		while (is_space(*p)) {
			p++;
		}
		if (*p == '{') {
			return legacy_camera_profile_parse(p, canvas_aspect, out_profile, message, message_size) ? 1 : -1;
		}
		// This length check guarantees that the strcpy below fits, terminator included.
		if (strnlen(inline_or_path, sizeof(path)) >= sizeof(path)) {
			set_message(message, message_size, "camera profile path is too long");
			return -1;
		}
		strcpy(path, inline_or_path);
	} else {
		if (folder == NULL || folder[0] == '\0' || exe_name == NULL || exe_name[0] == '\0') {
			return 0;
		}
		// The name must be a bare file name so that the built path stays inside folder.
		if (strchr(exe_name, '/') != NULL || strchr(exe_name, '\\') != NULL || strcmp(exe_name, ".") == 0 ||
		    strcmp(exe_name, "..") == 0) {
			set_message(message, message_size, "camera profile needs an executable basename");
			return -1;
		}
		// Folder "C:/p" and name "game.exe" give "C:/p/game.exe.json".
		int n = snprintf(path, sizeof(path), "%s/%s.json", folder, exe_name);
		if (n < 0 || (size_t)n >= sizeof(path)) {
			set_message(message, message_size, "camera profile path is too long");
			return -1;
		}
		from_folder = true;
	}

	FILE *f = legacy_camera_profile_fopen(path);
	if (f == NULL) {
		// A missing per-executable file just means no profile. A missing explicit path is an
		// error.
		if (from_folder && errno == ENOENT) {
			return 0;
		}
		set_message(message, message_size, "cannot read camera profile file");
		return -1;
	}

	// Room for one byte past the limit, to detect oversize, plus the terminator.
	char *buffer = (char *)malloc(OXR_CAMERA_PROFILE_MAX_BYTES + 2);
	if (buffer == NULL) {
		fclose(f);
		set_message(message, message_size, "camera profile allocation failed");
		return -1;
	}
	size_t got = fread(buffer, 1, OXR_CAMERA_PROFILE_MAX_BYTES + 1, f);
	bool read_error = ferror(f) != 0;
	fclose(f);
	// An embedded NUL would cut the text short, so it is refused together with read errors and
	// oversize.
	if (read_error || got > OXR_CAMERA_PROFILE_MAX_BYTES || memchr(buffer, '\0', got) != NULL) {
		free(buffer);
		set_message(message, message_size, "camera profile file is oversized or contains invalid bytes");
		return -1;
	}
	buffer[got] = '\0';
	bool ok = legacy_camera_profile_parse(buffer, canvas_aspect, out_profile, message, message_size);
	free(buffer);
	return ok ? 1 : -1;
}

int
legacy_camera_profile_load(float canvas_aspect, oxr_camera_profile *out_profile, char *message, size_t message_size)
{
	char *value = (char *)malloc(ENV_MAX_BYTES);
	if (value == NULL) {
		set_message(message, message_size, "camera profile allocation failed");
		return -1;
	}
	// An unreadable variable is refused outright rather than falling back to the folder lookup.
	if (!legacy_camera_profile_getenv("HVN_LEGACY_CAMERA_RIG", value, ENV_MAX_BYTES)) {
		free(value);
		set_message(message, message_size,
		            "HVN_LEGACY_CAMERA_RIG could not be read within the supported size/encoding");
		return -1;
	}
	// A non-empty variable takes precedence, and the folder is then never consulted.
	if (value[0] != '\0') {
		int ret = legacy_camera_profile_read(NULL, NULL, value, canvas_aspect, out_profile, message, message_size);
		free(value);
		return ret;
	}
	free(value);

	// The executable's file name, extension included.
	wchar_t wmodule[OXR_CAMERA_PROFILE_PATH_MAX];
	// GetModuleFileNameW(NULL) gives the full path of the process executable. A result equal to
	// the buffer size means the path was truncated.
	DWORD units = GetModuleFileNameW(NULL, wmodule, OXR_CAMERA_PROFILE_PATH_MAX);
	// Each UTF-16 unit needs at most three UTF-8 bytes.
	char module[OXR_CAMERA_PROFILE_PATH_MAX * 3];
	if (units == 0 || units >= OXR_CAMERA_PROFILE_PATH_MAX ||
	    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wmodule, (int)units + 1, module, (int)sizeof(module),
	                        NULL, NULL) == 0) {
		set_message(message, message_size, "cannot determine executable basename");
		return -1;
	}
	// The basename is what follows the last slash or backslash.
	const char *name = module;
	for (const char *p = module; *p != '\0'; p++) {
		if (*p == '/' || *p == '\\') {
			name = p + 1;
		}
	}

	// Without a usable ProgramData there is simply no profile: 0 is returned with no message.
	char program_data[OXR_CAMERA_PROFILE_PATH_MAX];
	if (!legacy_camera_profile_getenv("ProgramData", program_data, sizeof(program_data)) ||
	    program_data[0] == '\0') {
		return 0;
	}
	char folder[OXR_CAMERA_PROFILE_PATH_MAX];
	int n = snprintf(folder, sizeof(folder), "%s/Halvorn/app-profiles", program_data);
	// A folder path that is too long also yields 0 silently.
	if (n < 0 || (size_t)n >= sizeof(folder)) {
		return 0;
	}
	return legacy_camera_profile_read(name, folder, NULL, canvas_aspect, out_profile, message, message_size);
}

/*
 *
 * Seeding the simulated camera.
 *
 */

static bool
session_is_eligible(struct oxr_session *sess, bool has_external_window)
{
	// Seeding applies only to the native compositor path with an xcn. It is skipped with an
	// external window, a bridge, an active workspace, or the display-info extension enabled.
	const bool native = oxr_comp_path_is_native(sess);
	struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	return native && sess->xcn != NULL && !has_external_window && !sess->bridge &&
	       !(xsysc != NULL && xsysc->info.workspace_active) && !sess->sys->inst->extensions.HVN_display_info;
}

// Width and height (metres) of what the application renders for: its
// window when known, else the display.
static void
canvas_size(struct oxr_session *sess, float *out_width, float *out_height)
{
	// Sources are tried in order: the window metrics, then the display size on the compositor
	// path, then the system compositor info. If none is usable the size is 0 by 0, which makes
	// horizontalFovDeg refuse.
	kvb_dp_window_metrics metrics;
	memset(&metrics, 0, sizeof(metrics));
	if (oxr_session_get_window_metrics(sess, &metrics) && metrics.valid && metrics.window_width_m > 0.0f &&
	    metrics.window_height_m > 0.0f) {
		*out_width = metrics.window_width_m;
		*out_height = metrics.window_height_m;
		return;
	}

	float w = 0.0f;
	float h = 0.0f;
	bool got = oxr_comp_path_display_size(sess, &w, &h);
	if (got && w > 0.0f && h > 0.0f) {
		*out_width = w;
		*out_height = h;
		return;
	}

	struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	if (xsysc != NULL && xsysc->info.display_width_m > 0.0f && xsysc->info.display_height_m > 0.0f) {
		*out_width = xsysc->info.display_width_m;
		*out_height = xsysc->info.display_height_m;
		return;
	}
	*out_width = 0.0f;
	*out_height = 0.0f;
}

void
seed_legacy_camera_profile(struct oxr_session *sess, bool has_external_window)
{
	if (!session_is_eligible(sess, has_external_window)) {
		return;
	}

	kvb_system_devices *xsysd = sess->sys->xsysd;
	struct qwerty_view_state view_state;
	memset(&view_state, 0, sizeof(view_state));
	// Seeding happens only when the devices report a view state in camera mode.
	if (xsysd == NULL || !qwerty_get_view_state(xsysd->xdevs, (size_t)xsysd->xdev_count, &view_state) ||
	    !view_state.camera_mode) {
		return;
	}

	struct oxr_instance *inst = sess->sys->inst;
	// A check-and-set under the instance mutex lets only the first eligible session seed. The flag
	// is set before loading, so a failed or refused profile is never retried.
	os_mutex_lock(&inst->session_list_mutex);
	bool already = inst->camera_profile_seeded;
	inst->camera_profile_seeded = true;
	os_mutex_unlock(&inst->session_list_mutex);
	if (already) {
		return;
	}

	float width = 0.0f;
	float height = 0.0f;
	canvas_size(sess, &width, &height);
	// A 0.6 m by 0.3375 m canvas gives an aspect of about 1.778. A zero height gives 0.
	float aspect = height > 0.0f ? width / height : 0.0f;

	oxr_camera_profile profile;
	memset(&profile, 0, sizeof(profile));
	char message[160];
	message[0] = '\0';
	int ret = legacy_camera_profile_load(aspect, &profile, message, sizeof(message));
	// A refused profile is logged, and the devices keep their current camera values.
	if (ret < 0) {
		U_LOG_W("Legacy camera profile ignored: %s", message);
		return;
	}
	if (ret == 0) {
		return;
	}

	float distance = view_state.nominal_viewer_z;
	if (!(distance > 0.0f) || !isfinite(distance)) {
		U_LOG_W("Legacy camera profile ignored: nominal viewer distance is unavailable");
		return;
	}

	// The rig is built from the parsed profile and the canvas geometry. Only the convergence that
	// hvn_display3d_clamp_convergence leaves in the rig is copied back.
	hvn_display3d_camera_rig rig;
	memset(&rig, 0, sizeof(rig));
	rig.tunables = profile;
	hvn_display3d_geometry geometry = {height, aspect, distance};
	hvn_display3d_clamp_convergence(&rig, &geometry, 0.0f);
	profile.convergence_diopters = rig.tunables.convergence_diopters;

	// A log line is written only when a device accepted the profile. The vertical FOV is logged in
	// radians as 2*atan of the half tangent, so 0.5625 logs as about 1.025.
	if (qwerty_seed_camera_profile(xsysd->xdevs, (size_t)xsysd->xdev_count, &profile)) {
		U_LOG_W("Legacy camera profile: ipd=%.6g parallax=%.6g convergenceDiopters=%.6g verticalFov=%.6g "
		        "metersToVirtual=%.6g",
		        (double)profile.ipd_factor, (double)profile.parallax_factor, (double)profile.convergence_diopters,
		        2.0 * atan((double)profile.half_tan_vfov), (double)profile.meters_to_virtual);
	}
}
