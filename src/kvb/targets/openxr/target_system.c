// The in-process instance and its system: the prober with the system's
// builders, the device set, the space overseer, the system object and the
// system compositor, which carries the display description of the active
// display-processor plug-in.
#include "target_system.h"

#include "comp_null.h"
#include "d3d_adapter_choice.h"
#include "kvb_system.h"
#include "os_threading.h"
#include "os_time.h"
#include "p_prober.h"
#include "target_builders.h"
#include "target_instance.h"
#include "target_plugin.h"
#include "u_debug.h"
#include "u_display_desktop.h"
#include "u_logging.h"
#include "u_system.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Read once, defaulting to true. When it is false, t_instance_create_system fails because no other
// compositor is available.
DEBUG_GET_ONCE_BOOL_OPTION(compositor_null, "KVB_COMPOSITOR_NULL", true)

#define DISPLAY_QUERY_BACKOFF_NS 1000000000ll

/*
 *
 * The instance.
 *
 */

// What the system of one instance knows about its display: the head that
// queries go to, the last record applied and the back-off after a declined
// query. Kept per instance so that a second instance in the process can
// neither hand its head to the first one's queries nor outlive it with a
// freed one. Every field is read and written under the process-wide display
// mutex; `info` is the system compositor's information, by which the
// create-native-compositor hook finds its state (null while no system is
// registered).
struct t_display_state
{
	// Address of the system compositor's info. display_find_locked matches a state by this key.
	kvb_system_compositor_info *info;
	// Set once a record has been applied; later refreshes compare new answers against last.
	bool known;
	kvb_device *head;
	void *context; // of the plug-in queried, when set by a test
	// When true, plugin_context_for returns context instead of the active plug-in's context.
	bool context_set;
	kvb_plugin_display_info last;
	// Monotonic time of the last declined or impossible query. refresh_locked makes no query for
	// DISPLAY_QUERY_BACKOFF_NS after it.
	int64_t last_failed_ns; // 0: none
	// Link in g_display.states.
	struct t_display_state *next;
};

// The in-process instance. base comes first, so a kvb_instance pointer casts back. display is
// embedded, so t_instance_destroy must unlink it before the instance memory is freed.
struct t_instance
{
	kvb_instance base;
	kvb_prober *xp;
	struct t_display_state display;
};

static void
display_unregister(struct t_display_state *state);

// Null-terminated builder list. The entry list and the auto-prober list below hold only their
// terminators.
static const kvb_builder_create_func target_builders[] = {
    t_builder_qwerty_create,
    t_builder_sim_display_create,
    t_builder_legacy_create,
    NULL,
};
static struct kvb_prober_entry target_no_entries[] = {{0, 0, NULL, NULL, NULL}};
static struct kvb_prober_entry *const target_entry_arrays[] = {target_no_entries, NULL};
static const kvb_auto_prober_create_func target_no_auto_probers[] = {NULL};
static struct kvb_prober_entry_lists target_lists = {
    target_builders,
    target_entry_arrays,
    target_no_auto_probers,
    NULL,
};

// Hands out the prober made in t_instance_create; returns not-supported only when it is null.
static kvb_result
t_instance_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	struct t_instance *inst = (struct t_instance *)xinst;
	if (inst->xp == NULL) {
		return KVB_ERROR_PROBER_NOT_SUPPORTED;
	}
	*out_xp = inst->xp;
	return KVB_SUCCESS;
}

// The display state is unregistered first, under the display mutex, so no refresh can reach this
// instance's head after its memory is freed. Then the prober is destroyed and the instance freed.
static void
t_instance_destroy(kvb_instance *xinst)
{
	struct t_instance *inst = (struct t_instance *)xinst;
	display_unregister(&inst->display);
	kvb_prober_destroy(&inst->xp);
	free(inst);
}

// The instance info is not stored. The display-processor source for the builders is set before the
// prober is created. If the prober fails nothing is allocated; if the allocation fails the prober
// is destroyed. The display state stays zeroed and unregistered until t_instance_create_system.
kvb_result
t_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	u_trace_marker_init();
	t_builder_set_active_dp_source(t_builder_active_dp_from_loader);

	kvb_prober *xp = NULL;
	if (p_prober_create(&xp, &target_lists) < 0) {
		return KVB_ERROR_PROBER_CREATION_FAILED;
	}
	struct t_instance *inst = (struct t_instance *)calloc(1, sizeof(*inst));
	if (inst == NULL) {
		kvb_prober_destroy(&xp);
		return KVB_ERROR_ALLOCATION;
	}
	inst->base.create_system = t_instance_create_system;
	inst->base.get_prober = t_instance_get_prober;
	inst->base.destroy = t_instance_destroy;
	inst->base.startup_timestamp = os_monotonic_get_ns();
	inst->xp = xp;
	*out_xinst = &inst->base;
	return KVB_SUCCESS;
}

/*
 *
 * Display information: one state per instance, one lock per process.
 *
 */

static struct
{
	pthread_once_t once;
	struct os_mutex mutex;
	// False when os_mutex_init failed. The failed set-up is never retried, and every locked path
	// then returns early or works without remembering state.
	bool mutex_initialised;
	struct t_display_state *states; // registered states, newest first
	// The state registered by target_display_info_reset_for_tests instead of an instance's.
	struct t_display_state test_state;
	// Clock override for tests; null means the monotonic clock.
	int64_t (*clock)(void);
} g_display = {.once = PTHREAD_ONCE_INIT};

// Runs once per process through pthread_once and records whether the mutex was made.
static void
display_mutex_init(void)
{
	g_display.mutex_initialised = os_mutex_init(&g_display.mutex) == 0;
}

// Whether the display mutex exists (made once per process, on first use).
static bool
display_lock_ready(void)
{
	pthread_once(&g_display.once, display_mutex_init);
	return g_display.mutex_initialised;
}

static int64_t
display_now(void)
{
	return g_display.clock != NULL ? g_display.clock() : os_monotonic_get_ns();
}

// The state registered for info; caller holds the mutex.
static struct t_display_state *
display_find_locked(const kvb_system_compositor_info *info)
{
	// A null info matches nothing, not even a state whose info was cleared to null.
	for (struct t_display_state *s = g_display.states; s != NULL; s = s->next) {
		if (info != NULL && s->info == info) {
			return s;
		}
	}
	return NULL;
}

static void
display_unlink_locked(struct t_display_state *state)
{
	// Walks the links by address, so the list head and interior nodes unlink the same way. A state
	// that is not listed is left as it is.
	for (struct t_display_state **p = &g_display.states; *p != NULL; p = &(*p)->next) {
		if (*p == state) {
			*p = state->next;
			state->next = NULL;
			return;
		}
	}
}

// Registers state for info with head, nothing known yet. An information
// record belongs to one live system: a state left behind for the same
// address (its system gone, its instance not yet) is detached from it.
static void
display_register_locked(struct t_display_state *state, kvb_system_compositor_info *info, kvb_device *head)
{
	// Unlinking first lets the same state be registered again without appearing twice in the list.
	display_unlink_locked(state);
	// Clearing info and head makes finds and queries skip the old state, but it stays linked until
	// its own instance unregisters it.
	for (struct t_display_state *s = g_display.states; s != NULL; s = s->next) {
		if (s->info == info) {
			s->info = NULL;
			s->head = NULL;
		}
	}
	// The memset also clears known, last, the back-off and the test context, so a re-registered
	// state starts unknown.
	memset(state, 0, sizeof(*state));
	state->info = info;
	state->head = head;
	// Newest first. Older states for the same info were cleared above, so at most one state
	// matches a given info.
	state->next = g_display.states;
	g_display.states = state;
}

// Also works for a state that was never registered: the unlink finds nothing and the fields are
// simply cleared.
static void
display_unregister(struct t_display_state *state)
{
	if (!display_lock_ready()) {
		return;
	}
	os_mutex_lock(&g_display.mutex);
	display_unlink_locked(state);
	state->info = NULL;
	state->head = NULL;
	os_mutex_unlock(&g_display.mutex);
}

// A context set by a test wins. Otherwise the active plug-in's context is returned, but only when
// iface is the active plug-in; any other interface gets null.
static void *
plugin_context_for(const struct t_display_state *state, const kvb_plugin_iface *iface)
{
	if (state->context_set) {
		return state->context;
	}
	return iface == target_plugin_get_active() ? target_plugin_get_active_context() : NULL;
}

// Registers the test state for info and head as a system would, then sets its context and the
// clock. A null clock restores the monotonic clock.
void
target_display_info_reset_for_tests(kvb_system_compositor_info *info,
                                    kvb_device *head,
                                    void *plugin_context,
                                    int64_t (*clock)(void))
{
	if (!display_lock_ready()) {
		return;
	}
	os_mutex_lock(&g_display.mutex);
	display_register_locked(&g_display.test_state, info, head);
	g_display.test_state.context = plugin_context;
	g_display.test_state.context_set = true;
	g_display.clock = clock;
	os_mutex_unlock(&g_display.mutex);
}

// False when no state is registered for info, when no record has been applied yet, or when the
// mutex is unavailable.
bool
target_display_info_known(const kvb_system_compositor_info *info)
{
	if (!display_lock_ready()) {
		return false;
	}
	os_mutex_lock(&g_display.mutex);
	const struct t_display_state *state = display_find_locked(info);
	const bool known = state != NULL && state->known;
	os_mutex_unlock(&g_display.mutex);
	return known;
}

static const char *
plugin_id(const kvb_plugin_iface *iface)
{
	// Falls back to "?" for a null interface or a null id, so logs always get a string.
	const char *id = iface != NULL ? KVB_PLUGIN_MEMBER(iface, id) : NULL;
	return id != NULL ? id : "?";
}

// The plug-in's identifier and factories; a null factory leaves the old one.
static void
copy_plugin_identity(kvb_system_compositor_info *info, const kvb_plugin_iface *iface)
{
	const char *id = KVB_PLUGIN_MEMBER(iface, id);
	if (id != NULL) {
		snprintf(info->active_plugin_identifier, sizeof(info->active_plugin_identifier), "%s", id);
	}
	kvb_dp_factory_vk vk = kvb_plugin_dp_factory_vk(iface);
	// The Vulkan factory is taken only when kvb_plugin_vk_abi_compatible accepts the plug-in for
	// its id. The other factories are taken whenever they are non-null.
	if (vk != NULL && kvb_plugin_vk_abi_compatible(iface, id)) {
		info->dp_factory_vk = (kvb_dp_factory)vk;
	}
	if (kvb_plugin_dp_factory_d3d11(iface) != NULL) {
		info->dp_factory_d3d11 = (kvb_dp_factory)kvb_plugin_dp_factory_d3d11(iface);
	}
	if (kvb_plugin_dp_factory_d3d12(iface) != NULL) {
		info->dp_factory_d3d12 = (kvb_dp_factory)kvb_plugin_dp_factory_d3d12(iface);
	}
	if (kvb_plugin_dp_factory_gl(iface) != NULL) {
		info->dp_factory_gl = (kvb_dp_factory)kvb_plugin_dp_factory_gl(iface);
	}
}

// One view of a mode on a panel of w x h pixels: the scaled size, or the
// panel's own where the scale gives 0. A scale that is not positive counts
// as 0 (converting a negative product to an unsigned size is undefined).
static void
mode_view_size(const kvb_rendering_mode *mode, uint32_t w, uint32_t h, uint32_t *out_w, uint32_t *out_h)
{
	// The float product is truncated. Example: w 3840 at scale 0.5 gives 1920. A scale of 0 or
	// below gives 0, and the panel's 3840 is used instead.
	uint32_t vw = mode->view_scale_x > 0.0f ? (uint32_t)((float)w * mode->view_scale_x) : 0;
	uint32_t vh = mode->view_scale_y > 0.0f ? (uint32_t)((float)h * mode->view_scale_y) : 0;
	*out_w = vw != 0 ? vw : w;
	*out_h = vh != 0 ? vh : h;
}

// Caller holds the display mutex; state may be null (nothing to remember).
static void
apply_locked(struct t_display_state *state,
             kvb_system_compositor_info *info,
             kvb_device *head,
             const kvb_plugin_iface *iface,
             const kvb_plugin_display_info *record)
{
	// Geometry, viewer position, panel origin and eye-tracking modes are copied exactly as given,
	// zeros included.
	info->display_width_m = record->display_width_m;
	info->display_height_m = record->display_height_m;
	info->nominal_viewer_x_m = record->nominal_viewer_x_m;
	info->nominal_viewer_y_m = record->nominal_viewer_y_m;
	info->nominal_viewer_z_m = record->nominal_viewer_z_m;
	info->display_pixel_width = record->panel_width_pixels;
	info->display_pixel_height = record->panel_height_pixels;
	info->panel_desktop_x = record->panel_origin_x;
	info->panel_desktop_y = record->panel_origin_y;
	info->supported_eye_tracking_modes = record->supported_eye_tracking_modes;
	info->default_eye_tracking_mode = record->default_eye_tracking_mode;

	// The mode count is clamped to KVB_MAX_RENDERING_MODES. A null head gives 0 modes, so the
	// atlas maximum becomes 0 and the fallback scale stays 1.
	const uint32_t mode_count =
	    head != NULL ? (head->rendering_mode_count < KVB_MAX_RENDERING_MODES ? head->rendering_mode_count
	                                                                          : KVB_MAX_RENDERING_MODES)
	                 : 0;

	// Compares whether any mode has the tracking flag with whether the record lists any
	// eye-tracking mode. A mismatch is logged and nothing else changes.
	bool tracking_mode = false;
	for (uint32_t i = 0; i < mode_count; i++) {
		tracking_mode = tracking_mode || (head->rendering_modes[i].flags & KVB_RENDERING_MODE_FLAG_HAS_TRACKING) != 0;
	}
	if (tracking_mode != (record->supported_eye_tracking_modes != 0)) {
		U_LOG_W("Plug-in '%s' tracking advertisement inconsistent: supported_eye_tracking_modes=0x%x but %s "
		        "rendering mode sets KVB_RENDERING_MODE_FLAG_HAS_TRACKING (see #441 consistency rule)",
		        plugin_id(iface), record->supported_eye_tracking_modes, tracking_mode ? "at least one" : "no");
	}

	const uint32_t w = record->panel_width_pixels;
	const uint32_t h = record->panel_height_pixels;
	// A record with zero width or height leaves every mode's view and atlas sizes, and the maximum
	// atlas, untouched.
	if (w != 0 && h != 0) {
		uint32_t max_w = 0, max_h = 0;
		for (uint32_t i = 0; i < mode_count; i++) {
			kvb_rendering_mode *mode = &head->rendering_modes[i];
			uint32_t vw, vh;
			mode_view_size(mode, w, h, &vw, &vh);
			// Each mode is resized for the reported panel. Example: panel 3840x2160 with scale 0.5
			// x 1, 2 columns and 1 row gives view 1920x2160 and atlas 3840x2160.
			mode->view_width_pixels = vw;
			mode->view_height_pixels = vh;
			mode->atlas_width_pixels = vw * mode->tile_columns;
			mode->atlas_height_pixels = vh * mode->tile_rows;

			// A mode with swapped orientation is sized a second time with width and height
			// exchanged, so the maximum covers the turned panel too. Continuing the example:
			// 2160x3840 gives view 1080x3840 and atlas 2160x3840, so the maximum atlas becomes
			// 3840 x 3840.
			const bool swapped = (mode->flags & KVB_RENDERING_MODE_FLAG_SWAPPED_ORIENTATION) != 0;
			for (int o = 0; o < (swapped ? 2 : 1); o++) {
				mode_view_size(mode, o == 0 ? w : h, o == 0 ? h : w, &vw, &vh);
				if (mode->tile_columns * vw > max_w) {
					max_w = mode->tile_columns * vw;
				}
				if (mode->tile_rows * vh > max_h) {
					max_h = mode->tile_rows * vh;
				}
			}
		}
		info->max_atlas_width = max_w;
		info->max_atlas_height = max_h;
	}

	// The record's scale is used only when both axes are positive. Otherwise each axis takes the
	// smallest positive mode scale, capped at 1. Example: modes with 1 x 1 and 0.5 x 1 give 0.5 x
	// 1.
	if (record->view_scale_x > 0.0f && record->view_scale_y > 0.0f) {
		info->recommended_view_scale_x = record->view_scale_x;
		info->recommended_view_scale_y = record->view_scale_y;
	} else {
		float sx = 1.0f, sy = 1.0f;
		for (uint32_t i = 0; i < mode_count; i++) {
			const kvb_rendering_mode *mode = &head->rendering_modes[i];
			if (mode->view_scale_x > 0.0f && mode->view_scale_x < sx) {
				sx = mode->view_scale_x;
			}
			if (mode->view_scale_y > 0.0f && mode->view_scale_y < sy) {
				sy = mode->view_scale_y;
			}
		}
		info->recommended_view_scale_x = sx;
		info->recommended_view_scale_y = sy;
	}

	// With a null interface, the identifier and factories in info keep their earlier values.
	if (iface != NULL) {
		copy_plugin_identity(info, iface);
	}

	U_LOG_W("XR_HVN_display_info (iface=%s): display=%.4f x %.4f m, nominal=(%.4f, %.4f, %.4f) m, scale=%.4f x "
	        "%.4f, pixels=%ux%u, atlas=%ux%u",
	        plugin_id(iface), (double)info->display_width_m, (double)info->display_height_m,
	        (double)info->nominal_viewer_x_m, (double)info->nominal_viewer_y_m, (double)info->nominal_viewer_z_m,
	        (double)info->recommended_view_scale_x, (double)info->recommended_view_scale_y,
	        info->display_pixel_width, info->display_pixel_height, info->max_atlas_width, info->max_atlas_height);

	// The whole record is remembered only when a state exists. same_geometry compares later
	// answers against it.
	if (state != NULL) {
		state->known = true;
		state->last = *record;
	}
}

// Uses the state registered for info, if any. Without the mutex it writes info unlocked and
// remembers nothing.
void
apply_plugin_display_info(kvb_system_compositor_info *info,
                          kvb_device *head,
                          const kvb_plugin_iface *iface,
                          const kvb_plugin_display_info *record)
{
	if (!display_lock_ready()) {
		apply_locked(NULL, info, head, iface, record);
		return;
	}
	os_mutex_lock(&g_display.mutex);
	apply_locked(display_find_locked(info), info, head, iface, record);
	os_mutex_unlock(&g_display.mutex);
}

// Uses exact equality. The refresh rate, view scales and eye-tracking fields are not compared, so
// a change in only those counts as unchanged.
static bool
same_geometry(const kvb_plugin_display_info *a, const kvb_plugin_display_info *b)
{
	return a->display_width_m == b->display_width_m && a->display_height_m == b->display_height_m &&
	       a->panel_width_pixels == b->panel_width_pixels && a->panel_height_pixels == b->panel_height_pixels &&
	       a->nominal_viewer_x_m == b->nominal_viewer_x_m && a->nominal_viewer_y_m == b->nominal_viewer_y_m &&
	       a->nominal_viewer_z_m == b->nominal_viewer_z_m && a->panel_origin_x == b->panel_origin_x &&
	       a->panel_origin_y == b->panel_origin_y;
}

static int
known_or_unknown(const struct t_display_state *state)
{
	return state != NULL && state->known ? T_DISPLAY_REFRESH_UNCHANGED : T_DISPLAY_REFRESH_UNKNOWN;
}

// Caller holds the display mutex.
static int
refresh_locked(struct t_display_state *state, kvb_system_compositor_info *info, const kvb_plugin_iface *iface)
{
	// Returns UNKNOWN while nothing has been applied and no answer came. Returns UNCHANGED when a
	// record exists and the query was skipped, declined or gave the same geometry. Returns APPLIED
	// when new or changed geometry was written.
	if (state == NULL || info == NULL || iface == NULL) {
		return known_or_unknown(state);
	}
	bool answered = false;
	kvb_plugin_display_info record;
	memset(&record, 0, sizeof(record));
	const int64_t now = display_now();
	// The back-off lasts one second on display_now. Example: a failure at 5.0 s skips a call at
	// 5.4 s, and a call at 6.0 s queries again, since the difference is no longer below the limit.
	const bool backing_off = state->last_failed_ns != 0 && now - state->last_failed_ns < DISPLAY_QUERY_BACKOFF_NS;
	// A state whose head was cleared by a later registration never queries.
	if (state->head != NULL && !backing_off) {
		if (KVB_PLUGIN_HAS(iface, get_display_info)) {
			record.size = sizeof(record);
			answered = iface->get_display_info(plugin_context_for(state, iface), state->head, &record);
			// A successful answer clears the back-off; a decline starts it again.
			state->last_failed_ns = answered ? 0 : now;
		} else {
			state->last_failed_ns = now;
		}
	}
	if (!answered) {
		return known_or_unknown(state);
	}
	if (state->known && same_geometry(&record, &state->last)) {
		return T_DISPLAY_REFRESH_UNCHANGED;
	}

	// Copied before apply_locked overwrites state->last, so the log can show the previous
	// geometry.
	const bool was_known = state->known;
	const kvb_plugin_display_info previous = state->last;
	apply_locked(state, info, state->head, iface, &record);
	U_LOG_W("display info refreshed from plug-in after startup: %s -> %ux%u px, %.4f x %.4f m, nominal=(%.4f, %.4f, "
	        "%.4f) m, origin=(%d, %d) (iface=%s)",
	        was_known ? "geometry changed" : "startup query had failed, first real answer", record.panel_width_pixels,
	        record.panel_height_pixels, (double)record.display_width_m, (double)record.display_height_m,
	        (double)record.nominal_viewer_x_m, (double)record.nominal_viewer_y_m, (double)record.nominal_viewer_z_m,
	        record.panel_origin_x, record.panel_origin_y, plugin_id(iface));
	if (was_known) {
		U_LOG_W("  previous: %ux%u px, %.4f x %.4f m, nominal=(%.4f, %.4f, %.4f) m, origin=(%d, %d)",
		        previous.panel_width_pixels, previous.panel_height_pixels, (double)previous.display_width_m,
		        (double)previous.display_height_m, (double)previous.nominal_viewer_x_m,
		        (double)previous.nominal_viewer_y_m, (double)previous.nominal_viewer_z_m, previous.panel_origin_x,
		        previous.panel_origin_y);
	}
	return T_DISPLAY_REFRESH_APPLIED;
}

// Without the mutex no state can be found, so the result is UNKNOWN.
int
refresh_display_info_from_plugin(kvb_system_compositor_info *info, const kvb_plugin_iface *iface)
{
	if (!display_lock_ready()) {
		return T_DISPLAY_REFRESH_UNKNOWN;
	}
	os_mutex_lock(&g_display.mutex);
	int r = refresh_locked(display_find_locked(info), info, iface);
	os_mutex_unlock(&g_display.mutex);
	return r;
}

void
target_instance_resolve_displays(kvb_system_compositor_info *info)
{
	// The monitor list is allocated on the heap. If that allocation fails, resolved_displays is
	// left unchanged.
	struct u_display_desktop_monitors *monitors =
	    (struct u_display_desktop_monitors *)calloc(1, sizeof(struct u_display_desktop_monitors));
	if (monitors == NULL) {
		return;
	}
	u_display_desktop_enumerate_monitors(monitors);
	kvb_plugin_display_desc descs[KVB_MAX_RESOLVED_DISPLAYS];
	// The descriptor count is bounded by the KVB_MAX_RESOLVED_DISPLAYS entries of the local array.
	uint32_t count = target_plugin_build_display_descs(monitors, descs, KVB_MAX_RESOLVED_DISPLAYS);
	free(monitors);
	target_plugin_resolve_displays(descs, count, &info->resolved_displays);
}

// Installed as create_native_compositor_hook; the session arguments are unused. The previous
// active plug-in is read before the refresh so the two can be compared.
void
target_instance_on_plugin_changed(kvb_system_compositor_info *info,
                                  const kvb_session_info *xsi,
                                  kvb_session_event_sink *xses,
                                  struct kvb_compositor_native **out)
{
	const kvb_plugin_iface *previous = target_plugin_get_active();
	const kvb_plugin_iface *current = target_plugin_refresh_active();
	target_instance_apply_plugin_change(info, previous, current);
}

// Identity is copied from the current plug-in before the refresh. Displays are re-resolved unless
// the plug-in is unchanged and the state is unknown. The desktop rect is refilled only when new
// geometry was applied. Example: same plug-in with unchanged geometry re-resolves the displays but
// keeps the desktop rect.
void
target_instance_apply_plugin_change(kvb_system_compositor_info *info,
                                    const kvb_plugin_iface *previous,
                                    const kvb_plugin_iface *current)
{
	// Two sessions may create their native compositors at once: everything
	// the hook writes into the shared information is written under the
	// display mutex.
	const bool locked = display_lock_ready();
	if (locked) {
		os_mutex_lock(&g_display.mutex);
	}
	// Without the mutex, state is null, so refresh_locked reports UNKNOWN without querying.
	struct t_display_state *state = locked ? display_find_locked(info) : NULL;
	if (info != NULL && current != NULL) {
		copy_plugin_identity(info, current);
	}
	int r = refresh_locked(state, info, current);
	if (info != NULL && !(current == previous && r == T_DISPLAY_REFRESH_UNKNOWN)) {
		target_instance_resolve_displays(info);
		if (r == T_DISPLAY_REFRESH_APPLIED) {
			fill_display_desktop_info(info);
		}
	}
	if (locked) {
		os_mutex_unlock(&g_display.mutex);
	}
}

void
fill_display_desktop_info(kvb_system_compositor_info *info)
{
	// The hint is built from info as the last apply_locked left it.
	const struct u_display_desktop_hint hint = {
	    .origin_x = info->panel_desktop_x,
	    .origin_y = info->panel_desktop_y,
	    .width_px = info->display_pixel_width,
	    .height_px = info->display_pixel_height,
	    .width_m = info->display_width_m,
	    .height_m = info->display_height_m,
	};
	struct u_display_desktop_info found;
	struct u_display_desktop_resolution res;
	memset(&found, 0, sizeof(found));
	memset(&res, 0, sizeof(res));
	// On failure, the desktop fields of info keep their earlier values.
	if (!u_display_desktop_resolve_panel(&hint, &found, &res)) {
		U_LOG_I("Panel desktop rect unavailable for origin (%d, %d); apps get 'unknown'.", hint.origin_x,
		        hint.origin_y);
		return;
	}
	// A zero or negative monitor size is stored as 0.
	info->panel_desktop_width = found.width > 0 ? (uint32_t)found.width : 0;
	info->panel_desktop_height = found.height > 0 ? (uint32_t)found.height : 0;
	info->panel_is_primary = found.primary != 0;
	snprintf(info->monitor_device_name, sizeof(info->monitor_device_name), "%s", found.name);
	// Confirmed only when both panel sizes are non-zero and exactly equal the found monitor's
	// width and height.
	info->panel_confirmed = hint.width_px != 0 && hint.height_px != 0 && (int32_t)hint.width_px == found.width &&
	                        (int32_t)hint.height_px == found.height;

	// The resolver's position replaces the origin for a confirmed size match or for an origin-rule
	// match. Under any other rule the plug-in's origin stays.
	if (res.rule == U_DISPLAY_DESKTOP_RULE_SIZE_MATCH && info->panel_confirmed) {
		if (hint.origin_x != found.left || hint.origin_y != found.top) {
			U_LOG_W("Plug-in reported panel origin (%d, %d); the desktop resolver found the panel at (%d, %d) on "
			        "'%s' by size \xe2\x80\x94 using that. Window placement and the weave present origin both follow "
			        "the resolver.",
			        hint.origin_x, hint.origin_y, found.left, found.top, found.name);
		}
		info->panel_desktop_x = found.left;
		info->panel_desktop_y = found.top;
	} else if (res.rule == U_DISPLAY_DESKTOP_RULE_ORIGIN) {
		info->panel_desktop_x = found.left;
		info->panel_desktop_y = found.top;
	}
	U_LOG_W("XR_HVN_display_info panel rect: %ux%u at (%d, %d) on '%s'%s [rule: %s]%s", info->panel_desktop_width,
	        info->panel_desktop_height, info->panel_desktop_x, info->panel_desktop_y, info->monitor_device_name,
	        info->panel_is_primary ? ", primary" : "", u_display_desktop_rule_name(res.rule),
	        info->panel_confirmed ? "" : " (size != panel native \xe2\x80\x94 not panel-confirmed)");
	// A size match with several candidates means more than one monitor had the panel's size; the
	// first pick is kept and only logged.
	if (res.rule == U_DISPLAY_DESKTOP_RULE_SIZE_MATCH && res.candidates > 1) {
		U_LOG_W("Panel selection was AMBIGUOUS: %u of %u monitors are %ux%u \xe2\x80\x94 picked '%s'. A plug-in that "
		        "reports its panel origin would settle this.",
		        res.candidates, res.monitors, hint.width_px, hint.height_px, found.name);
	}
}

/*
 *
 * Adapters.
 *
 */

static bool
force_gpu_is_scanout(void)
{
	// Only the exact value "scanout" turns the override on.
	const char *value = getenv("HVN_VK_FORCE_GPU");
	return value != NULL && strcmp(value, "scanout") == 0;
}

static uint64_t
luid_of(uint32_t low, int32_t high)
{
	// high goes through uint32_t first so a negative value does not sign-extend. Example: low 5
	// and high 1 give 4294967301.
	return ((uint64_t)(uint32_t)high << 32) | (uint64_t)low;
}

// 0 means no override. It is returned unless scanout is forced, the record has a panel size, and
// the adapter resolves to a non-zero LUID.
uint64_t
resolve_scanout_adapter_luid(const kvb_plugin_display_info *record)
{
	if (!force_gpu_is_scanout()) {
		return 0;
	}
	if (record == NULL || record->panel_width_pixels == 0 || record->panel_height_pixels == 0) {
		U_LOG_W("HVN_VK_FORCE_GPU=scanout: no panel dimensions from the display processor \xe2\x80\x94 ignoring");
		return 0;
	}
	uint32_t low = 0;
	int32_t high = 0;
	if (!d3d_get_scanout_adapter_luid(record->panel_origin_x, record->panel_origin_y, record->panel_width_pixels,
	                                  record->panel_height_pixels, &low, &high) ||
	    luid_of(low, high) == 0) {
		U_LOG_W("HVN_VK_FORCE_GPU=scanout: could not resolve the panel's scanout adapter (panel %ux%u at %d,%d) "
		        "\xe2\x80\x94 ignoring",
		        record->panel_width_pixels, record->panel_height_pixels, record->panel_origin_x,
		        record->panel_origin_y);
		return 0;
	}
	U_LOG_W("HVN_VK_FORCE_GPU=scanout: panel scans out on adapter LUID=%08lx:%08lx", (unsigned long)(uint32_t)high,
	        (unsigned long)low);
	return luid_of(low, high);
}

uint64_t
resolve_render_adapter_luid(const kvb_plugin_display_info *record)
{
	uint32_t low = 0;
	int32_t high = 0;
	const char *reason = NULL;
	// Always attempted. A null record passes a zero origin and size.
	bool ok = d3d_get_render_adapter_luid(record != NULL ? record->panel_origin_x : 0,
	                                      record != NULL ? record->panel_origin_y : 0,
	                                      record != NULL ? record->panel_width_pixels : 0,
	                                      record != NULL ? record->panel_height_pixels : 0, &low, &high, &reason);
	if (!ok || luid_of(low, high) == 0) {
		U_LOG_W("ADR-037: could not resolve a render adapter \xe2\x80\x94 Vulkan keeps its device-type priority");
		return 0;
	}
	U_LOG_W("ADR-037 render adapter for Vulkan selection: LUID=%08lx:%08lx (%s)", (unsigned long)(uint32_t)high,
	        (unsigned long)low, reason != NULL ? reason : "unknown");
	return luid_of(low, high);
}

/*
 *
 * The system.
 *
 */

// The active plug-in's display record into out; false when it gives none.
static bool
query_display_info(const kvb_plugin_iface *iface, void *context, kvb_device *head, kvb_plugin_display_info *out)
{
	// Zeroed first, so a declined or impossible query leaves out all zero.
	memset(out, 0, sizeof(*out));
	if (iface == NULL || head == NULL || !KVB_PLUGIN_HAS(iface, get_display_info)) {
		return false;
	}
	out->size = sizeof(*out);
	return iface->get_display_info(context, head, out);
}

// Order of work: the system, then the devices and space overseer from the probe, then the null
// compositor when one is requested. Each failure destroys everything made so far. Registration,
// the display query and desktop resolution follow, all under the display mutex.
kvb_result
t_instance_create_system(kvb_instance *xinst,
                         struct kvb_system **out_xsys,
                         struct kvb_system_devices **out_xsysd,
                         struct kvb_space_overseer **out_xso,
                         struct kvb_system_compositor **out_xsysc)
{
	struct u_system *usys = u_system_init();
	if (usys == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_system *xsys = &usys->base;
	kvb_system_devices *xsysd = NULL;
	kvb_space_overseer *xso = NULL;
	// On failure only the system exists, and it is destroyed.
	kvb_result ret = u_system_devices_probe_and_create(xinst, &usys->broadcast, &xsysd, &xso);
	if (ret != KVB_SUCCESS) {
		kvb_system_destroy(&xsys);
		return ret;
	}

	kvb_system_compositor *xsysc = NULL;
	kvb_device *head = xsysd->static_roles.head;
	if (out_xsysc != NULL) {
		if (head != NULL) {
			U_LOG_W("System head device: '%s'", head->str);
			// The system is named after the head only when a system compositor is requested.
			u_system_fill_properties(usys, head->str);
		}
		const bool use_null = debug_get_bool_option_compositor_null();

		const kvb_plugin_iface *iface = target_plugin_get_active();
		void *context = iface != NULL ? target_plugin_get_active_context() : NULL;
		kvb_plugin_display_info record;
		const bool have_record = query_display_info(iface, context, head, &record);
		// Pacing defaults to 60 Hz. A record rate of 59940 mHz gives 59.94 Hz.
		float rate_hz = 60.0f;
		uint64_t scanout_luid = 0;
		if (have_record) {
			if (record.refresh_rate_mhz != 0) {
				rate_hz = (float)record.refresh_rate_mhz / 1000.0f;
			}
			scanout_luid = resolve_scanout_adapter_luid(&record);
		} else if (force_gpu_is_scanout()) {
			U_LOG_W("HVN_VK_FORCE_GPU=scanout: no panel dimensions from the display processor \xe2\x80\x94 ignoring");
		}
		const uint64_t render_luid = resolve_render_adapter_luid(have_record ? &record : NULL);
		U_LOG_W("Null-compositor frame pacing: %.2f Hz", (double)rate_hz);

		if (use_null) {
			ret = null_compositor_create_system_with_dims(head, rate_hz, scanout_luid, render_luid, &xsysc);
		} else {
			U_LOG_E("Explicitly didn't request the null compositor, but no compositor is available!");
			ret = KVB_ERROR_VULKAN;
		}
		// Success with no compositor returned counts as an allocation failure.
		if (ret != KVB_SUCCESS || xsysc == NULL) {
			kvb_space_overseer_destroy(&xso);
			kvb_system_devices_destroy(&xsysd);
			kvb_system_destroy(&xsys);
			return ret != KVB_SUCCESS ? ret : KVB_ERROR_ALLOCATION;
		}
	}

	*out_xsys = xsys;
	*out_xsysd = xsysd;
	*out_xso = xso;
	// Without a system compositor, no display state is registered and no hook is installed.
	if (out_xsysc == NULL) {
		return KVB_SUCCESS;
	}

	u_system_set_system_compositor(usys, xsysc);

	// Without the mutex (its creation failed) nothing is remembered for
	// later refreshes, which then report the information unknown.
	kvb_system_compositor_info *info = &xsysc->info;
	// The cast is valid only for instances made by t_instance_create in this file.
	struct t_display_state *state = &((struct t_instance *)xinst)->display;
	const bool locked = display_lock_ready();
	if (locked) {
		os_mutex_lock(&g_display.mutex);
		// Registration replaces any earlier registration of this state and detaches states left
		// behind for the same info address.
		display_register_locked(state, info, head);
	}
	info->create_native_compositor_hook = target_instance_on_plugin_changed;

	const kvb_plugin_iface *iface = target_plugin_get_active();
	if (iface != NULL) {
		kvb_plugin_display_info record;
		// The second query happens after registration, so a successful answer is remembered in the
		// state. The first query only set the pacing and the adapters.
		if (query_display_info(iface, target_plugin_get_active_context(), head, &record)) {
			apply_locked(locked ? state : NULL, info, head, iface, &record);
		} else {
			U_LOG_W("Plug-in '%s' get_display_info declined at instance create \xe2\x80\x94 display info stays "
			        "unknown until the service re-pulls it (~1 Hz while unknown, and at every client connect; panel "
			        "not identified yet?)",
			        plugin_id(iface));
		}
	}
	// Runs even when no record came, using whatever the info holds.
	target_instance_resolve_displays(info);
	fill_display_desktop_info(info);
	if (locked) {
		os_mutex_unlock(&g_display.mutex);
	}
	*out_xsysc = xsysc;
	return KVB_SUCCESS;
}
