// The input arbiter.
#include "target_input_arbiter.h"

#include "os_threading.h"
#include "os_time.h"
#include "u_logging.h"

#include <windows.h>

#include <string.h>

// Decides at run time which candidate owns each hand, hand-tracking and rig role. Candidates are
// input providers, ranked by probe order, and the keyboard-and-mouse hands, at their own priority;
// they are kept sorted by ascending priority, and hand-tracking and navigation devices attach to
// the last one noted. Install maps each device to its index in the set, takes a first presence
// verdict and replaces the set's get_roles and destroy. A poll thread then refreshes presence, and
// each get_roles gives every role to the first present candidate, raising the generation only when
// the choice changes. All state sits in one mutex-guarded record; the order is reset, notes,
// install.
enum arbiter_role
{
	ROLE_LEFT,
	ROLE_RIGHT,
	ROLE_HT_UNOBSTRUCTED_LEFT,
	ROLE_HT_UNOBSTRUCTED_RIGHT,
	ROLE_HT_CONFORMING_LEFT,
	ROLE_HT_CONFORMING_RIGHT,
	ROLE_RIG,
	ROLE_COUNT,
};

// One source of role devices: the devices are kept per role, and their indices in the installed
// set are filled in at install.
struct input_arbiter_candidate
{
	const kvb_input_plugin_iface *iface; // null: the keyboard-and-mouse candidate
	void *context;
	uint32_t priority;
	// Devices per role and their list indices (-1 none).
	kvb_device *devices[ROLE_COUNT];
	// Stays -1 until install maps the device, and is -1 for a device not in the set.
	int32_t indices[ROLE_COUNT];
	bool present;
	// False until a presence verdict is stored; a candidate without one never wins a role.
	bool verdict_known;
	int64_t verdict_ns;
};

struct input_arbiter
{
	// True once the mutex is initialised; while false every entry point does nothing or returns
	// defaults.
	bool ready;
	struct os_mutex mutex;

	// The set whose hooks were replaced, with its original get_roles and destroy for forwarding.
	kvb_system_devices *installed;
	kvb_result (*prev_get_roles)(kvb_system_devices *, kvb_system_roles *);
	void (*prev_destroy)(kvb_system_devices *);

	struct input_arbiter_candidate candidates[T_INPUT_ARBITER_MAX_CANDIDATES];
	// Kept sorted by ascending priority, so index order is rank order.
	int32_t count;
	// Index of the candidate most recently inserted; the hand-tracking and navigation notes attach
	// to it, and it is -1 after a reset.
	int32_t last_noted;

	kvb_system_roles roles;
	// The indices chosen at the last refresh, compared to decide whether the generation must
	// change.
	int32_t resolved[ROLE_COUNT];

	// True once the poll thread helper is initialised; without it no thread is started and
	// presence is never refreshed.
	bool thread_ready;
	struct os_thread_helper poll;
};

static struct input_arbiter g_arb;

/*
 *
 * Helpers.
 *
 */

static void
default_roles(kvb_system_roles *roles)
{
	memset(roles, 0, sizeof(*roles));
	// -1 marks every role as having no device; the generation stays 0.
	roles->left = roles->right = roles->gamepad = -1;
	roles->hand_tracking.unobstructed.left = roles->hand_tracking.unobstructed.right = -1;
	roles->hand_tracking.conforming.left = roles->hand_tracking.conforming.right = -1;
	roles->rig = -1;
}

static const char *
candidate_name(const struct input_arbiter_candidate *c)
{
	if (c == NULL) {
		return "none";
	}
	if (c->iface == NULL) {
		return "qwerty";
	}
	return c->iface->id != NULL ? c->iface->id : "provider";
}

static bool
has_presence_slot(const kvb_input_plugin_iface *iface)
{
	// A table shorter than 72 bytes ends before the presence slot at offset 64, so the slot is
	// read only when the size covers it.
	return iface->size >= 72 && iface->get_presence != NULL;
}

static bool
candidate_has_devices(const struct input_arbiter_candidate *c)
{
	for (int r = 0; r < ROLE_COUNT; r++) {
		if (c->devices[r] != NULL) {
			return true;
		}
	}
	return false;
}

// Calls the provider: never with the arbiter mutex held from the poll.
static bool
compute_presence(const struct input_arbiter_candidate *c)
{
	// A candidate with no devices is never present; the keyboard-and-mouse candidate, and any
	// provider without the slot, are present whenever they have devices.
	if (!candidate_has_devices(c)) {
		return false;
	}
	if (c->iface == NULL || !has_presence_slot(c->iface)) {
		return true;
	}
	return c->iface->get_presence(c->context) == KVB_INPUT_PLUGIN_PRESENCE_PRESENT;
}

static void
candidate_store_verdict_locked(struct input_arbiter_candidate *c, bool present)
{
	// Only changes after the first verdict are logged, so the initial verdict at install is
	// silent.
	if (c->verdict_known && c->present != present) {
		U_LOG_W("input arbiter: '%s' hardware %s.", candidate_name(c), present ? "present again" : "gone");
	}
	c->present = present;
	c->verdict_known = true;
	c->verdict_ns = os_monotonic_get_ns();
}

/*
 *
 * Reset and notes.
 *
 */

static void
stop_poll(void)
{
	if (g_arb.thread_ready) {
		os_thread_helper_stop_and_wait(&g_arb.poll);
	}
}

void
t_input_arbiter_reset(void)
{
	// The mutex is created once; if that fails, ready stays false, every call becomes a no-op and
	// the static roles stand.
	if (!g_arb.ready) {
		if (os_mutex_init(&g_arb.mutex) != 0) {
			U_LOG_E("input arbiter: mutex init failed — hand roles stay static.");
			return;
		}
		g_arb.ready = true;
	}
	if (!g_arb.thread_ready) {
		// The thread helper is initialised once, so later resets reuse it.
		g_arb.thread_ready = os_thread_helper_init(&g_arb.poll) == 0;
	}
	// The poll is stopped before the candidates are cleared, so the thread never reads a table
	// that is half cleared.
	stop_poll();

	os_mutex_lock(&g_arb.mutex);
	// The links to an earlier set are dropped without restoring its hooks.
	g_arb.installed = NULL;
	g_arb.prev_get_roles = NULL;
	g_arb.prev_destroy = NULL;
	memset(g_arb.candidates, 0, sizeof(g_arb.candidates));
	g_arb.count = 0;
	g_arb.last_noted = -1;
	default_roles(&g_arb.roles);
	for (int r = 0; r < ROLE_COUNT; r++) {
		g_arb.resolved[r] = -1;
	}
	os_mutex_unlock(&g_arb.mutex);
}

static void
note_candidate(const kvb_input_plugin_iface *iface, void *context, uint32_t priority, kvb_device *left,
               kvb_device *right)
{
	if (!g_arb.ready) {
		return;
	}
	os_mutex_lock(&g_arb.mutex);
	// A full table drops the new candidate and leaves last_noted on the previous one.
	if (g_arb.count >= T_INPUT_ARBITER_MAX_CANDIDATES) {
		const char *id = iface != NULL && iface->id != NULL ? iface->id : "?";
		U_LOG_W("input arbiter: candidate table full — dropping '%s'.", id);
		os_mutex_unlock(&g_arb.mutex);
		return;
	}
	// After every candidate of lower or equal priority.
	int32_t at = 0;
	// Equal priorities go after existing ones, so the earlier-noted candidate wins ties. Example:
	// priorities 1, 3 and a new 3 give at = 2.
	while (at < g_arb.count && g_arb.candidates[at].priority <= priority) {
		at++;
	}
	// Room for the shifted tail is guaranteed by the full-table check above.
	memmove(&g_arb.candidates[at + 1], &g_arb.candidates[at], sizeof(g_arb.candidates[0]) * (size_t)(g_arb.count - at));
	struct input_arbiter_candidate *c = &g_arb.candidates[at];
	memset(c, 0, sizeof(*c));
	c->iface = iface;
	c->context = context;
	c->priority = priority;
	c->devices[ROLE_LEFT] = left;
	c->devices[ROLE_RIGHT] = right;
	for (int r = 0; r < ROLE_COUNT; r++) {
		c->indices[r] = -1;
	}
	g_arb.count++;
	g_arb.last_noted = at;
	os_mutex_unlock(&g_arb.mutex);
}

void
t_input_arbiter_note_provider(
    const kvb_input_plugin_iface *iface, void *context, uint32_t priority, kvb_device *left, kvb_device *right)
{
	note_candidate(iface, context, priority, left, right);
}

void
t_input_arbiter_note_qwerty(kvb_device *left, kvb_device *right)
{
	// The keyboard-and-mouse candidate is noted only when at least one hand exists.
	if (left != NULL || right != NULL) {
		note_candidate(NULL, NULL, T_INPUT_ARBITER_QWERTY_PRIORITY, left, right);
	}
}

void
t_input_arbiter_note_hand_tracking(kvb_device *unobstructed_left,
                                   kvb_device *unobstructed_right,
                                   kvb_device *conforming_left,
                                   kvb_device *conforming_right)
{
	if (!g_arb.ready) {
		return;
	}
	os_mutex_lock(&g_arb.mutex);
	// With nothing noted since the reset, the devices are ignored.
	if (g_arb.last_noted >= 0) {
		struct input_arbiter_candidate *c = &g_arb.candidates[g_arb.last_noted];
		c->devices[ROLE_HT_UNOBSTRUCTED_LEFT] = unobstructed_left;
		c->devices[ROLE_HT_UNOBSTRUCTED_RIGHT] = unobstructed_right;
		c->devices[ROLE_HT_CONFORMING_LEFT] = conforming_left;
		c->devices[ROLE_HT_CONFORMING_RIGHT] = conforming_right;
	}
	os_mutex_unlock(&g_arb.mutex);
}

void
t_input_arbiter_note_provider_navigation(kvb_device **devices, size_t count)
{
	if (!g_arb.ready) {
		return;
	}
	os_mutex_lock(&g_arb.mutex);
	if (g_arb.last_noted >= 0) {
		struct input_arbiter_candidate *c = &g_arb.candidates[g_arb.last_noted];
		for (size_t i = 0; i < count; i++) {
			kvb_device *d = devices[i];
			if (d == NULL || d->device_type != KVB_DEVICE_TYPE_NAVIGATION) {
				continue;
			}
			// Only the first navigation device of a candidate takes the rig role; the rest are
			// logged and left out.
			if (c->devices[ROLE_RIG] != NULL) {
				U_LOG_W("input arbiter: '%s' supplied more than one navigation device — keeping '%s'.",
				        candidate_name(c), c->devices[ROLE_RIG]->str);
				break;
			}
			c->devices[ROLE_RIG] = d;
		}
	}
	os_mutex_unlock(&g_arb.mutex);
}

bool
t_input_arbiter_any_candidate_present(void)
{
	if (!g_arb.ready) {
		return false;
	}
	bool any = false;
	os_mutex_lock(&g_arb.mutex);
	for (int32_t i = 0; i < g_arb.count && !any; i++) {
		const struct input_arbiter_candidate *c = &g_arb.candidates[i];
		// The keyboard-and-mouse candidate is ignored, and a provider counts only with a known
		// present verdict; the rig role is not checked, since the loop stops at the last
		// hand-tracking role.
		if (c->iface == NULL || !c->verdict_known || !c->present) {
			continue;
		}
		for (int r = ROLE_LEFT; r <= ROLE_HT_CONFORMING_RIGHT; r++) {
			any = any || c->devices[r] != NULL;
		}
	}
	os_mutex_unlock(&g_arb.mutex);
	return any;
}

bool
t_input_arbiter_device_present(int32_t index)
{
	if (!g_arb.ready || index < 0) {
		return false;
	}
	bool present = false;
	os_mutex_lock(&g_arb.mutex);
	for (int32_t i = 0; i < g_arb.count; i++) {
		const struct input_arbiter_candidate *c = &g_arb.candidates[i];
		for (int r = 0; r < ROLE_COUNT; r++) {
			// An index counts as present if any candidate mapping it, in any role, has a present
			// verdict.
			if (c->indices[r] == index) {
				present = present || (c->verdict_known && c->present);
			}
		}
	}
	os_mutex_unlock(&g_arb.mutex);
	return present;
}

/*
 *
 * Roles.
 *
 */

static const struct input_arbiter_candidate *
owner_of_index_locked(int role, int32_t index)
{
	for (int32_t i = 0; i < g_arb.count; i++) {
		// Returns the highest-ranked candidate holding the index in that role, or null.
		if (index >= 0 && g_arb.candidates[i].indices[role] == index) {
			return &g_arb.candidates[i];
		}
	}
	return NULL;
}

// The interaction-profile device name the application should keep for a
// hand role.
static uint32_t
hand_profile_locked(int role, int32_t index)
{
	// 0 stands for no profile when the role has no device.
	if (index < 0) {
		return 0;
	}
	const struct input_arbiter_candidate *owner = owner_of_index_locked(role, index);
	kvb_device *dev = owner != NULL ? owner->devices[role] : NULL;
	if (owner == NULL || dev == NULL) {
		return 0;
	}
	// A provider's device reports its own name.
	if (owner->iface != NULL) {
		return dev->name;
	}
	// The keyboard-and-mouse controller stands in for the first provider
	// that supplied a hand controller.
	for (int32_t i = 0; i < g_arb.count; i++) {
		// Only the first provider with a hand is examined, since the loop breaks after it; its
		// same-side device is used, or else its other side.
		const struct input_arbiter_candidate *c = &g_arb.candidates[i];
		if (c->iface == NULL || (c->devices[ROLE_LEFT] == NULL && c->devices[ROLE_RIGHT] == NULL)) {
			continue;
		}
		const int other = role == ROLE_LEFT ? ROLE_RIGHT : ROLE_LEFT;
		kvb_device *theirs = c->devices[role] != NULL ? c->devices[role] : c->devices[other];
		// If the keyboard-and-mouse device lists the provider device's name among its binding
		// profiles, that name is reported so the application keeps the provider's profile;
		// otherwise the device's own name is.
		for (uint64_t p = 0; p < dev->binding_profile_count; p++) {
			if (dev->binding_profiles[p].name == theirs->name) {
				return theirs->name;
			}
		}
		break;
	}
	return dev->name;
}

static const char *
device_name_or(kvb_system_devices *xsysd, int32_t index, const char *none)
{
	// The bounds check lets the log line name roles whose index is -1 or past the set.
	if (index < 0 || (uint64_t)index >= xsysd->xdev_count || xsysd->xdevs[index] == NULL) {
		return none;
	}
	return xsysd->xdevs[index]->str;
}

static void
refresh_roles_locked(void)
{
	int32_t chosen[ROLE_COUNT];
	// Each role goes to the first candidate in priority order that has a mapped index and a
	// present verdict, or to -1.
	for (int r = 0; r < ROLE_COUNT; r++) {
		chosen[r] = -1;
		for (int32_t i = 0; i < g_arb.count; i++) {
			const struct input_arbiter_candidate *c = &g_arb.candidates[i];
			if (c->indices[r] >= 0 && c->verdict_known && c->present) {
				chosen[r] = c->indices[r];
				break;
			}
		}
	}
	// Generation 0 means nothing has been resolved yet, so the first call always fills the roles;
	// after that an unchanged choice returns without a new generation.
	if (g_arb.roles.generation_id != 0 && memcmp(chosen, g_arb.resolved, sizeof(chosen)) == 0) {
		return;
	}
	memcpy(g_arb.resolved, chosen, sizeof(chosen));

	kvb_system_roles *roles = &g_arb.roles;
	// The generation rises once per change, so callers can tell when the roles moved.
	roles->generation_id++;
	roles->left = chosen[ROLE_LEFT];
	roles->right = chosen[ROLE_RIGHT];
	// The gamepad role is never arbitrated.
	roles->gamepad = -1;
	// reserved[0] and reserved[1] carry the profile names from hand_profile_locked for the chosen
	// left and right devices.
	roles->reserved[0] = hand_profile_locked(ROLE_LEFT, chosen[ROLE_LEFT]);
	roles->reserved[1] = hand_profile_locked(ROLE_RIGHT, chosen[ROLE_RIGHT]);
	roles->hand_tracking.unobstructed.left = chosen[ROLE_HT_UNOBSTRUCTED_LEFT];
	roles->hand_tracking.unobstructed.right = chosen[ROLE_HT_UNOBSTRUCTED_RIGHT];
	roles->hand_tracking.conforming.left = chosen[ROLE_HT_CONFORMING_LEFT];
	roles->hand_tracking.conforming.right = chosen[ROLE_HT_CONFORMING_RIGHT];
	roles->rig = chosen[ROLE_RIG];

	kvb_system_devices *xsysd = g_arb.installed;
	U_LOG_W("input arbiter: hand roles -> left='%s' (%s) right='%s' (%s), rig -> '%s', generation %u.",
	        device_name_or(xsysd, roles->left, "<none>"),
	        candidate_name(owner_of_index_locked(ROLE_LEFT, roles->left)),
	        device_name_or(xsysd, roles->right, "<none>"),
	        candidate_name(owner_of_index_locked(ROLE_RIGHT, roles->right)),
	        device_name_or(xsysd, roles->rig, "<runtime fly camera>"), (unsigned)roles->generation_id);
}

kvb_result
t_input_arbiter_get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles)
{
	if (g_arb.ready) {
		os_mutex_lock(&g_arb.mutex);
		// Roles are resolved afresh on every query for the installed set; any other set is
		// forwarded to the hook saved at install.
		if (xsysd != NULL && xsysd == g_arb.installed) {
			refresh_roles_locked();
			*out_roles = g_arb.roles;
			os_mutex_unlock(&g_arb.mutex);
			return KVB_SUCCESS;
		}
		kvb_result (*prev)(kvb_system_devices *, kvb_system_roles *) = g_arb.prev_get_roles;
		os_mutex_unlock(&g_arb.mutex);
		// The mutex is released before forwarding, and the arbiter never forwards to itself.
		if (prev != NULL && prev != t_input_arbiter_get_roles) {
			return prev(xsysd, out_roles);
		}
	}
	// Not ready, or nothing to forward to: every role is reported as empty and the call still
	// succeeds.
	default_roles(out_roles);
	return KVB_SUCCESS;
}

/*
 *
 * Poll thread.
 *
 */

void
t_input_arbiter_poll_once(void)
{
	if (!g_arb.ready) {
		return;
	}
	// Candidates are only added before install: the count is stable here.
	const int32_t count = g_arb.count;
	for (int32_t i = 0; i < count; i++) {
		os_mutex_lock(&g_arb.mutex);
		// The candidate is copied under the lock and the provider is called with the lock
		// released, and the verdict is written back by index afterwards.
		struct input_arbiter_candidate snapshot = g_arb.candidates[i];
		os_mutex_unlock(&g_arb.mutex);
		const bool present = compute_presence(&snapshot);
		os_mutex_lock(&g_arb.mutex);
		candidate_store_verdict_locked(&g_arb.candidates[i], present);
		os_mutex_unlock(&g_arb.mutex);
	}
}

static void *
poll_thread(void *ptr)
{
	struct os_thread_helper *oth = &g_arb.poll;
	os_thread_helper_lock(oth);
	while (os_thread_helper_is_running_locked(oth)) {
		os_thread_helper_unlock(oth);
		t_input_arbiter_poll_once();
		// The period is slept in five slices so a stop waits at most one slice: with a 250 ms
		// period, 50 ms.
		for (int i = 0; i < 5; i++) {
			Sleep(T_INPUT_ARBITER_POLL_MS / 5);
			if (!os_thread_helper_is_running(oth)) {
				break;
			}
		}
		os_thread_helper_lock(oth);
	}
	os_thread_helper_unlock(oth);
	return NULL;
}

/*
 *
 * Install and destroy.
 *
 */

static int32_t
index_of(kvb_system_devices *xsysd, kvb_device *dev)
{
	// -1 for a null device or one not found in the set.
	if (dev == NULL) {
		return -1;
	}
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		if (xsysd->xdevs[i] == dev) {
			return (int32_t)i;
		}
	}
	return -1;
}

void
t_input_arbiter_destroy_hook(kvb_system_devices *xsysd)
{
	// The poll is stopped first, so no provider is called while the set is torn down.
	stop_poll();
	void (*prev)(kvb_system_devices *) = NULL;
	if (g_arb.ready) {
		os_mutex_lock(&g_arb.mutex);
		prev = g_arb.prev_destroy;
		// The links are cleared only when this is the installed set.
		if (g_arb.installed == xsysd) {
			// The record is gone: nothing is forwarded to it any more.
			g_arb.installed = NULL;
			g_arb.prev_get_roles = NULL;
			g_arb.prev_destroy = NULL;
		}
		os_mutex_unlock(&g_arb.mutex);
	}
	// The set's original destroy runs last, and never the arbiter's own hook.
	if (prev != NULL && prev != t_input_arbiter_destroy_hook) {
		prev(xsysd);
	}
}

void
t_input_arbiter_install(kvb_system_devices *xsysd)
{
	if (xsysd == NULL || !g_arb.ready) {
		return;
	}
	os_mutex_lock(&g_arb.mutex);
	// Arbitration is installed only with two or more candidates or a navigation device for the rig
	// role; a single candidate keeps the static roles.
	bool any_nav = false;
	for (int32_t i = 0; i < g_arb.count; i++) {
		any_nav = any_nav || g_arb.candidates[i].devices[ROLE_RIG] != NULL;
	}
	const int32_t count = g_arb.count;
	os_mutex_unlock(&g_arb.mutex);
	if (count < 2 && !any_nav) {
		U_LOG_I("input arbiter: not installed — %s.",
		        count == 0 ? "no hand-role candidates at all" : "single candidate owns the hand roles");
		return;
	}

	os_mutex_lock(&g_arb.mutex);
	g_arb.installed = xsysd;
	// The originals are saved so queries for other sets, and the final destroy, can be forwarded.
	g_arb.prev_get_roles = xsysd->get_roles;
	g_arb.prev_destroy = xsysd->destroy;
	for (int32_t i = 0; i < g_arb.count; i++) {
		struct input_arbiter_candidate *c = &g_arb.candidates[i];
		for (int r = 0; r < ROLE_COUNT; r++) {
			// Devices that aren't in the set map to -1 and can never win a role.
			c->indices[r] = index_of(xsysd, c->devices[r]);
		}
		// Clearing the flag keeps the first verdict from being logged as a change; here the
		// provider is called with the mutex held, unlike in the poll.
		c->verdict_known = false;
		candidate_store_verdict_locked(c, compute_presence(c));
	}
	// The roles are resolved once before the hooks are replaced, so the first query already has a
	// generation.
	refresh_roles_locked();
	xsysd->get_roles = t_input_arbiter_get_roles;
	xsysd->destroy = t_input_arbiter_destroy_hook;
	os_mutex_unlock(&g_arb.mutex);

	// The thread is started once and survives later installs; if it fails, the verdicts from
	// install are final.
	if (g_arb.thread_ready && !os_thread_helper_is_running(&g_arb.poll)) {
		if (os_thread_helper_start(&g_arb.poll, poll_thread, NULL) != 0) {
			U_LOG_W("input arbiter: presence poll thread failed to start — presence will not refresh.");
		}
	}

	os_mutex_lock(&g_arb.mutex);
	for (int32_t i = 0; i < g_arb.count; i++) {
		const struct input_arbiter_candidate *c = &g_arb.candidates[i];
		U_LOG_W("input arbiter: candidate [%d] '%s' priority=%u pair (%d,%d) nav (%d).", (int)i, candidate_name(c),
		        (unsigned)c->priority, (int)c->indices[ROLE_LEFT], (int)c->indices[ROLE_RIGHT],
		        (int)c->indices[ROLE_RIG]);
	}
	for (int32_t i = 0; i < g_arb.count; i++) {
		const struct input_arbiter_candidate *c = &g_arb.candidates[i];
		// Providers without the presence slot are flagged, because they count as present whenever
		// they have devices.
		if (c->iface != NULL && !has_presence_slot(c->iface)) {
			U_LOG_W("input arbiter: candidate '%s' predates the presence slot (no get_presence) — ASSUMED "
			        "PRESENT while loaded, so it holds the hand roles even with no hardware; rebuild or "
			        "re-register the provider so qwerty can take over when it is absent.",
			        candidate_name(c));
		}
	}
	const int32_t n = g_arb.count;
	os_mutex_unlock(&g_arb.mutex);
	U_LOG_W("input arbiter: installed — %d candidates; roles re-resolve on every xrSyncActions.", (int)n);
}
