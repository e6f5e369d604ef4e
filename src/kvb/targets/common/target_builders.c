// The keyboard-and-mouse and legacy builders, the input-provider step and
// the open step all builders share.
#include "target_builders.h"

#include "m_api.h"
#include "os_time.h"
#include "qwerty_device.h"
#include "target_input_arbiter.h"
#include "target_input_plugin.h"
#include "target_plugin.h"
#include "target_rig_composer.h"
#include "u_debug.h"
#include "u_device.h"
#include "u_logging.h"
#include "u_space_overseer.h"
#include "u_system_devices.h"

#include <stdlib.h>
#include <string.h>

// Builds the device set of a system through three builders: keyboard-and-mouse, legacy probing and
// simulated display. Each builder fills a static device set and a roles helper in its
// open_system_impl. All three use u_builder_open_system_static_roles, which allocates the set,
// calls the impl, copies the roles, places tracking origins, anchors rig-local origins to the head
// and creates the space overseer. The simulated-display impl also runs the input-provider step: it
// appends each loaded provider's devices, fills hand and hand-tracking roles, and notes every
// provider with the input arbiter, which is installed on the set once the keyboard-and-mouse
// devices are noted too.
DEBUG_GET_ONCE_LOG_OPTION(qwerty_log, "QWERTY_LOG", U_LOGGING_INFO)
DEBUG_GET_ONCE_FLOAT_OPTION(origin_offset_x, "KVB_TRACKING_ORIGIN_OFFSET_X", 0.0f)
DEBUG_GET_ONCE_FLOAT_OPTION(origin_offset_y, "KVB_TRACKING_ORIGIN_OFFSET_Y", 0.0f)
DEBUG_GET_ONCE_FLOAT_OPTION(origin_offset_z, "KVB_TRACKING_ORIGIN_OFFSET_Z", 0.0f)

#define MAX_PROVIDER_DEVICES 8

static bool
append_device(kvb_system_devices *xsysd, kvb_device *xdev)
{
	// Refuses once the set holds KVB_SYSTEM_MAX_DEVICES; the count only grows on success, so a
	// false return leaves the set as it was.
	if (xsysd->xdev_count >= KVB_SYSTEM_MAX_DEVICES) {
		return false;
	}
	xsysd->xdevs[xsysd->xdev_count++] = xdev;
	return true;
}

/*
 *
 * Tracking origins.
 *
 */

void
u_builder_setup_tracking_origins(
    kvb_device *head, kvb_device *left, kvb_device *right, kvb_device *gamepad, const kvb_vec3 *offset)
{
	// Any of the four devices may be null; its origin is then null and is skipped by every step
	// below.
	kvb_tracking_origin *h = head != NULL ? head->tracking_origin : NULL;
	kvb_tracking_origin *l = left != NULL ? left->tracking_origin : NULL;
	kvb_tracking_origin *r = right != NULL ? right->tracking_origin : NULL;
	kvb_tracking_origin *g = gamepad != NULL ? gamepad->tracking_origin : NULL;

	// Only origins with no tracking type get default positions: the hands 0.2 m either side of
	// centre at 1.3 m height and -0.5 m in z, the gamepad centred at the same height. Origins of
	// any tracked type keep the offset they already have.
	if (l != NULL && l->type == KVB_TRACKING_TYPE_NONE) {
		l->initial_offset.position = (kvb_vec3){-0.2f, 1.3f, -0.5f};
	}
	if (r != NULL && r->type == KVB_TRACKING_TYPE_NONE) {
		r->initial_offset.position = (kvb_vec3){0.2f, 1.3f, -0.5f};
	}
	if (g != NULL && g->type == KVB_TRACKING_TYPE_NONE) {
		g->initial_offset.position = (kvb_vec3){0.0f, 1.3f, -0.5f};
	}
	// The head is set last, so an origin shared between the head and a hand ends at the head's
	// default (0, 1.6, 0).
	if (h != NULL && h->type == KVB_TRACKING_TYPE_NONE) {
		h->initial_offset.position = (kvb_vec3){0.0f, 1.6f, 0.0f};
	}

	// A shared origin moves once.
	kvb_tracking_origin *distinct[4] = {h, l, r, g};
	// Each entry is compared with the earlier ones, so the offset is added once per distinct
	// origin. Example: head and left share one untracked origin and the offset is (0, 0.1, 0); the
	// origin ends at (0, 1.7, 0), not (0, 1.8, 0).
	for (int i = 0; i < 4; i++) {
		if (distinct[i] == NULL) {
			continue;
		}
		bool seen = false;
		for (int j = 0; j < i; j++) {
			seen = seen || distinct[j] == distinct[i];
		}
		if (!seen) {
			math_vec3_add(offset, &distinct[i]->initial_offset.position);
		}
	}
}

void
u_builder_anchor_rig_local_origins(kvb_device *head, kvb_device **xdevs, size_t count)
{
	// Without a head origin there is nothing to anchor against, and rig-local origins keep their
	// offsets.
	if (head == NULL || head->tracking_origin == NULL) {
		return;
	}
	// The scan lets the head-pose query below be skipped when no device has a rig-local origin.
	bool any = false;
	for (size_t i = 0; i < count; i++) {
		any = any || (xdevs[i] != NULL && xdevs[i]->tracking_origin != NULL &&
		              xdevs[i]->tracking_origin->type == KVB_TRACKING_TYPE_RIG_LOCAL);
	}
	if (!any) {
		return;
	}
	// Identity is the fallback: if the head pose can't be read, or lacks either valid bit,
	// rig-local origins are anchored at zero.
	kvb_pose anchor = {{0, 0, 0, 1}, {0, 0, 0}};
	kvb_space_relation rel;
	memset(&rel, 0, sizeof(rel));
	const uint32_t valid = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT;
	// The pose is sampled at the current monotonic time; both orientation and position must be
	// valid for it to be used.
	if (head->get_tracked_pose != NULL &&
	    kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, os_monotonic_get_ns(), &rel) ==
	        KVB_SUCCESS &&
	    (rel.relation_flags & valid) == valid) {
		// Combines the head origin's initial offset with the head's pose to get the anchor, which
		// is where the head currently sits relative to that origin's parent.
		math_pose_transform(&head->tracking_origin->initial_offset, &rel.pose, &anchor);
	}
	for (size_t i = 0; i < count; i++) {
		kvb_tracking_origin *o = xdevs[i] != NULL ? xdevs[i]->tracking_origin : NULL;
		if (o == NULL || o->type != KVB_TRACKING_TYPE_RIG_LOCAL) {
			continue;
		}
		// Rig-local origins shared by several devices are anchored and logged only once.
		bool seen = false;
		for (size_t j = 0; j < i; j++) {
			seen = seen || (xdevs[j] != NULL && xdevs[j]->tracking_origin == o);
		}
		if (seen) {
			continue;
		}
		// Replaces the whole offset, so the environment offset added to this origin by
		// u_builder_setup_tracking_origins is overwritten for rig-local origins.
		o->initial_offset = anchor;
		U_LOG_W("Rig-local origin '%s' anchored at the initial rig (%.3f, %.3f, %.3f).", o->name,
		        anchor.position.x, anchor.position.y, anchor.position.z);
	}
}

/*
 *
 * The shared open step.
 *
 */

kvb_result
u_builder_open_system_static_roles(kvb_builder *xb,
                                   struct cJSON *config,
                                   kvb_prober *xp,
                                   kvb_session_event_sink *broadcast,
                                   kvb_system_devices **out_xsysd,
                                   kvb_space_overseer **out_xso)
{
	// Both allocations are checked together; whichever one succeeded is released before returning
	// the allocation error.
	struct u_system_devices_static *usysds = u_system_devices_static_allocate();
	struct u_builder_roles_helper *ubrh = (struct u_builder_roles_helper *)calloc(1, sizeof(*ubrh));
	if (usysds == NULL || ubrh == NULL) {
		if (usysds != NULL) {
			// The destroy call takes the address of a pointer, so a local copy is passed.
			kvb_system_devices *x = &usysds->base;
			kvb_system_devices_destroy(&x);
		}
		free(ubrh);
		return KVB_ERROR_ALLOCATION;
	}
	kvb_system_devices *xsysd = &usysds->base;
	// The builder's impl appends devices to the set and records roles in the helper; it gets the
	// set's origin and frame context to create devices with.
	kvb_result ret = xb->open_system_impl(xb, config, xp, &usysds->origin, xsysd, &usysds->xfctx, ubrh);
	if (ret != KVB_SUCCESS) {
		// On failure the set is destroyed along with whatever the impl had appended, and the
		// helper is freed.
		kvb_system_devices_destroy(&xsysd);
		free(ubrh);
		return ret;
	}

	// Head and hand-tracking roles are copied directly; left, right and gamepad go to
	// u_system_devices_static_finalize instead.
	xsysd->static_roles.head = ubrh->head;
	xsysd->static_roles.hand_tracking.unobstructed.left = ubrh->hand_tracking.unobstructed.left;
	xsysd->static_roles.hand_tracking.unobstructed.right = ubrh->hand_tracking.unobstructed.right;
	xsysd->static_roles.hand_tracking.conforming.left = ubrh->hand_tracking.conforming.left;
	xsysd->static_roles.hand_tracking.conforming.right = ubrh->hand_tracking.conforming.right;
	u_system_devices_static_finalize(usysds, ubrh->left, ubrh->right, ubrh->gamepad);
	*out_xsysd = xsysd;

	// Each component comes from its own environment variable and defaults to 0, which leaves the
	// origins unshifted.
	const kvb_vec3 offset = {debug_get_float_option_origin_offset_x(), debug_get_float_option_origin_offset_y(),
	                         debug_get_float_option_origin_offset_z()};
	u_builder_setup_tracking_origins(ubrh->head, ubrh->left, ubrh->right, ubrh->gamepad, &offset);
	// Runs after the origin setup, so the head origin already carries its default and offset when
	// the anchor is computed from it.
	u_builder_anchor_rig_local_origins(ubrh->head, xsysd->xdevs, (size_t)xsysd->xdev_count);

	// If the overseer can't be created its setup is skipped, and the open still reports success.
	struct u_space_overseer *uso = u_space_overseer_create(broadcast);
	if (uso != NULL) {
		// The local space sits 1.6 m above the origin, the same height as the keyboard-and-mouse
		// head's starting pose.
		const kvb_pose local_offset = {{0, 0, 0, 1}, {0, 1.6f, 0}};
		u_space_overseer_legacy_setup(uso, xsysd->xdevs, (uint32_t)xsysd->xdev_count, ubrh->head, &local_offset,
		                              false, true);
		// A rig source is set only with a head and at least one rig-relative device, which the
		// provider step records for every non-navigation provider device.
		if (ubrh->rig_relative_count > 0 && ubrh->head != NULL) {
			u_space_overseer_set_rig_source(uso, ubrh->head, KVB_INPUT_GENERIC_HEAD_POSE);
			for (uint32_t i = 0; i < ubrh->rig_relative_count; i++) {
				u_space_overseer_set_device_rig_relative(uso, ubrh->rig_relative[i]);
			}
		}
	}
	*out_xso = u_space_overseer_base(uso);
	// The helper is used only during the open; the roles now live in the device set and the
	// overseer.
	free(ubrh);
	return KVB_SUCCESS;
}

/*
 *
 * Input providers.
 *
 */

static const char *
provider_name(const kvb_input_plugin_iface *iface)
{
	// Only used in log lines, so a table without an id gets a generic label.
	return iface->id != NULL ? iface->id : "provider";
}

// Bridges the plug-in loader to the simulated-display builder; with no active plug-in it returns
// false and that builder's open fails for want of a head.
bool
t_builder_active_dp_from_loader(const kvb_plugin_iface **out_table, void **out_context)
{
	const kvb_plugin_iface *iface = target_plugin_get_active();
	if (iface == NULL) {
		return false;
	}
	*out_table = iface;
	*out_context = target_plugin_get_active_context();
	return true;
}

// Written only by t_builder_add_input_provider_devices and read by the two getters below, with no
// lock.
static struct
{
	bool left_supplied, right_supplied;
	bool ht_left, ht_right;
} g_provider_supply;

void
t_builder_input_provider_get_hand_supply(bool *out_left, bool *out_right)
{
	// Null output pointers are skipped, so a caller may ask for one side only.
	if (out_left != NULL) {
		*out_left = g_provider_supply.left_supplied;
	}
	if (out_right != NULL) {
		*out_right = g_provider_supply.right_supplied;
	}
}

void
t_builder_input_provider_get_ht_claims(bool *out_left, bool *out_right)
{
	if (out_left != NULL) {
		*out_left = g_provider_supply.ht_left;
	}
	if (out_right != NULL) {
		*out_right = g_provider_supply.ht_right;
	}
}

kvb_result
t_builder_add_input_provider_devices(kvb_system_devices *xsysd, struct u_builder_roles_helper *ubrh)
{
	// The summary and the arbiter are cleared before anything else, so a repeated build starts
	// from nothing, even when the ForceQwerty early return below is taken and the getters then
	// report false.
	bool left_supplied = false, right_supplied = false;
	memset(&g_provider_supply, 0, sizeof(g_provider_supply));
	t_input_arbiter_reset();

	// With ForceQwerty set, no provider is noted; later only the keyboard-and-mouse candidate can
	// exist, and the arbiter is then not installed.
	if (target_read_force_qwerty()) {
		U_LOG_W("input provider builder: ForceQwerty override set — skipping input providers.");
		return KVB_SUCCESS;
	}

	kvb_device *first_left = NULL, *first_right = NULL;
	// Providers are visited in loader index order; the probe order becomes the candidate priority
	// the arbiter sorts by.
	const int count = target_input_plugin_count();
	for (int p = 0; p < count; p++) {
		const kvb_input_plugin_iface *iface = target_input_plugin_get_iface(p);
		void *context = target_input_plugin_get_context(p);
		const uint32_t priority = (uint32_t)target_input_plugin_get_probe_order(p);
		if (iface == NULL) {
			continue;
		}
		const char *name = provider_name(iface);
		if (iface->create_devices == NULL) {
			U_LOG_W("input provider builder: provider '%s' has no create_devices — ignoring.", name);
			continue;
		}
		// At most eight slots are offered per provider: with 3 free slots the provider gets max 3,
		// and with 20 free it gets 8.
		uint32_t free_slots = KVB_SYSTEM_MAX_DEVICES - (uint32_t)xsysd->xdev_count;
		if (free_slots > MAX_PROVIDER_DEVICES) {
			free_slots = MAX_PROVIDER_DEVICES;
		}
		// A full set cannot take devices from any later provider either, so the loop stops instead
		// of continuing.
		if (free_slots == 0) {
			U_LOG_W("input provider builder: no free device slots — skipping remaining providers.");
			break;
		}
		// Sized for the per-provider cap, which free_slots never exceeds.
		kvb_device *created[MAX_PROVIDER_DEVICES] = {0};
		uint32_t created_count = 0;
		int32_t ret = iface->create_devices(context, created, free_slots, &created_count);
		// A failed or empty provider is never noted with the arbiter, so it never becomes a
		// candidate.
		if (ret != 0 || created_count == 0) {
			U_LOG_W("input provider builder: '%s' create_devices returned %d (count=%u) — skipping.", name, (int)ret,
			        (unsigned)created_count);
			continue;
		}
		// If a provider reports more devices than it was allowed, only the first free_slots
		// entries are used.
		if (created_count > free_slots) {
			U_LOG_E("input provider builder: '%s' reported %u devices for a max of %u — clamping.", name,
			        (unsigned)created_count, (unsigned)free_slots);
			created_count = free_slots;
		}

		kvb_device *left = NULL, *right = NULL;
		kvb_device *ht[4] = {NULL, NULL, NULL, NULL};
		static const uint32_t ht_inputs[4] = {KVB_INPUT_HT_UNOBSTRUCTED_LEFT, KVB_INPUT_HT_UNOBSTRUCTED_RIGHT,
		                                      KVB_INPUT_HT_CONFORMING_LEFT, KVB_INPUT_HT_CONFORMING_RIGHT};
		kvb_device **ht_roles[4] = {&ubrh->hand_tracking.unobstructed.left, &ubrh->hand_tracking.unobstructed.right,
		                            &ubrh->hand_tracking.conforming.left, &ubrh->hand_tracking.conforming.right};
		for (uint32_t i = 0; i < created_count; i++) {
			kvb_device *d = created[i];
			// Null entries and devices the set can't hold are skipped here, but they stay in
			// created[] for the navigation note.
			if (d == NULL || !append_device(xsysd, d)) {
				continue;
			}
			// Every appended non-navigation device becomes rig-relative, so the overseer moves it
			// with the head; the list is capped at its array size.
			if (d->device_type != KVB_DEVICE_TYPE_NAVIGATION && ubrh->rig_relative_count < KVB_SYSTEM_MAX_DEVICES) {
				ubrh->rig_relative[ubrh->rig_relative_count++] = d;
			}
			const char *side = "";
			// The first right- or left-typed device takes its side, and any-hand devices fill left
			// and then right. Example: any, any, right gives left = first, right = second, and the
			// third device gets no side.
			if (d->device_type == KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER && right == NULL) {
				right = d;
				side = " [right]";
			} else if (d->device_type == KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER && left == NULL) {
				left = d;
				side = " [left]";
			} else if (d->device_type == KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER) {
				if (left == NULL) {
					left = d;
					side = " [left]";
				} else if (right == NULL) {
					right = d;
					side = " [right]";
				}
			}
			// Each of the four hand-tracking input names is matched; the shared helper role is
			// filled only while empty, so the first provider across all providers keeps it, while
			// ht[] collects this provider's own devices for the arbiter.
			if (d->supported.hand_tracking) {
				for (uint64_t in = 0; in < d->input_count; in++) {
					for (int k = 0; k < 4; k++) {
						if (d->inputs[in].name != ht_inputs[k]) {
							continue;
						}
						if (*ht_roles[k] == NULL) {
							*ht_roles[k] = d;
						}
						if (ht[k] == NULL) {
							ht[k] = d;
						}
					}
				}
			}
			U_LOG_I("input provider builder: '%s' added device '%s' (type=%d)%s", name, d->str, (int)d->device_type,
			        side);
		}
		// Order matters: note_provider creates the candidate and makes it the last noted one, and
		// the next two calls attach their devices to that candidate.
		t_input_arbiter_note_provider(iface, context, priority, left, right);
		t_input_arbiter_note_hand_tracking(ht[0], ht[1], ht[2], ht[3]);
		t_input_arbiter_note_provider_navigation(created, created_count);
		// The first provider in loader order to supply a side is kept as that side's fallback
		// hand.
		if (left != NULL && first_left == NULL) {
			first_left = left;
		}
		if (right != NULL && first_right == NULL) {
			first_right = right;
		}
		left_supplied = left_supplied || left != NULL;
		right_supplied = right_supplied || right != NULL;
		U_LOG_W("input provider builder: provider '%s' (priority %u) supplied %u device(s)%s%s.", name,
		        (unsigned)priority, (unsigned)created_count, left != NULL ? " — left supplied" : "",
		        right != NULL ? ", right supplied" : "");
	}

	// Provider hands become static roles only when the arbiter reports a provider candidate with a
	// known present verdict, and only for sides still empty.
	const bool present = t_input_arbiter_any_candidate_present();
	if (present) {
		if (ubrh->left == NULL) {
			ubrh->left = first_left;
		}
		if (ubrh->right == NULL) {
			ubrh->right = first_right;
		}
	}
	// The claims come from the helper, so they also count hand-tracking roles that were set before
	// this step.
	const bool ht_left = ubrh->hand_tracking.unobstructed.left != NULL || ubrh->hand_tracking.conforming.left != NULL;
	const bool ht_right =
	    ubrh->hand_tracking.unobstructed.right != NULL || ubrh->hand_tracking.conforming.right != NULL;
	g_provider_supply.left_supplied = left_supplied;
	g_provider_supply.right_supplied = right_supplied;
	g_provider_supply.ht_left = ht_left;
	g_provider_supply.ht_right = ht_right;
	// The summary is logged only when at least one provider is loaded.
	if (count > 0) {
		U_LOG_W("input provider builder: %d provider(s) resident%s%s%s%s; hardware %s — %s holds the hand roles.",
		        count, left_supplied ? " — left supplied" : "", right_supplied ? ", right supplied" : "",
		        ht_left ? ", ht-left claimed" : "", ht_right ? ", ht-right claimed" : "",
		        present ? "present" : "absent", present ? "a provider" : "qwerty");
	}
	return KVB_SUCCESS;
}

/*
 *
 * Builders.
 *
 */

static void
builder_destroy(kvb_builder *xb)
{
	free(xb);
}

// Each builder reports exactly one driver identifier, so driver_identifier_count is 1 for each.
static const char *const qwerty_drivers[] = {"qwerty"};
static const char *const legacy_drivers[] = {"legacy"};

static kvb_result
qwerty_estimate(kvb_builder *xb, struct cJSON *config, kvb_prober *xp, kvb_builder_estimate *out)
{
	// Both hands are certain and the head is possible; priority -19 is one above the -20 used by
	// legacy and by the default simulated display.
	out->certain.left = true;
	out->certain.right = true;
	out->maybe.head = true;
	out->priority = -19;
	return KVB_SUCCESS;
}

static kvb_result
qwerty_open_system_impl(kvb_builder *xb,
                        struct cJSON *config,
                        kvb_prober *xp,
                        kvb_tracking_origin *origin,
                        kvb_system_devices *xsysd,
                        struct kvb_frame_context *xfctx,
                        struct u_builder_roles_helper *ubrh)
{
	kvb_device *head = NULL, *left = NULL, *right = NULL;
	// The log level comes from QWERTY_LOG, INFO by default.
	kvb_result ret = qwerty_create_devices(debug_get_log_option_qwerty_log(), &head, &left, &right);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// Null devices are not appended, but the helper still records all three roles as returned.
	kvb_device *devices[3] = {head, left, right};
	for (int i = 0; i < 3; i++) {
		if (devices[i] != NULL) {
			append_device(xsysd, devices[i]);
		}
	}
	ubrh->head = head;
	ubrh->left = left;
	ubrh->right = right;
	return KVB_SUCCESS;
}

kvb_builder *
t_builder_qwerty_create(void)
{
	kvb_builder *xb = (kvb_builder *)calloc(1, sizeof(*xb));
	if (xb == NULL) {
		return NULL;
	}
	xb->identifier = "qwerty";
	xb->name = "Qwerty devices builder";
	xb->driver_identifiers = qwerty_drivers;
	xb->driver_identifier_count = 1;
	xb->estimate_system = qwerty_estimate;
	xb->open_system = u_builder_open_system_static_roles;
	xb->destroy = builder_destroy;
	xb->open_system_impl = qwerty_open_system_impl;
	return xb;
}

static kvb_result
legacy_estimate(kvb_builder *xb, struct cJSON *config, kvb_prober *xp, kvb_builder_estimate *out)
{
	// The builder has a driver identifier: it may find all three.
	const bool maybe = xb->driver_identifier_count > 0;
	out->maybe.head = maybe;
	out->maybe.left = maybe;
	out->maybe.right = maybe;
	// Same priority as the simulated display without FORCE_SIM_DISPLAY.
	out->priority = -20;
	return KVB_SUCCESS;
}

static kvb_result
legacy_open_system_impl(kvb_builder *xb,
                        struct cJSON *config,
                        kvb_prober *xp,
                        kvb_tracking_origin *origin,
                        kvb_system_devices *xsysd,
                        struct kvb_frame_context *xfctx,
                        struct u_builder_roles_helper *ubrh)
{
	// Probing must succeed before select, which writes device pointers straight into the set's
	// array up to its capacity; a negative result fails the open.
	kvb_result ret = kvb_prober_probe(xp);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (xp->select(xp, xsysd->xdevs, KVB_SYSTEM_MAX_DEVICES) < 0) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// The count is the last non-null index plus one, so gaps stay inside the range: slots 0 and 2
	// filled give a count of 3.
	uint64_t count = 0;
	for (int i = 0; i < KVB_SYSTEM_MAX_DEVICES; i++) {
		if (xsysd->xdevs[i] != NULL) {
			count = (uint64_t)i + 1;
		}
	}
	xsysd->xdev_count = count;
	int32_t head = -1, left = -1, right = -1, gamepad = -1;
	// Role indices stay -1 when no device fits a role, and that role is then null.
	u_device_assign_roles(xsysd->xdevs, (size_t)count, &head, &left, &right, &gamepad);
	ubrh->head = head >= 0 ? xsysd->xdevs[head] : NULL;
	ubrh->left = left >= 0 ? xsysd->xdevs[left] : NULL;
	ubrh->right = right >= 0 ? xsysd->xdevs[right] : NULL;
	ubrh->gamepad = gamepad >= 0 ? xsysd->xdevs[gamepad] : NULL;
	return KVB_SUCCESS;
}

kvb_builder *
t_builder_legacy_create(void)
{
	kvb_builder *xb = (kvb_builder *)calloc(1, sizeof(*xb));
	if (xb == NULL) {
		return NULL;
	}
	xb->identifier = "legacy";
	xb->name = "Legacy probing system";
	xb->driver_identifiers = legacy_drivers;
	xb->driver_identifier_count = 1;
	xb->estimate_system = legacy_estimate;
	xb->open_system = u_builder_open_system_static_roles;
	xb->destroy = builder_destroy;
	xb->open_system_impl = legacy_open_system_impl;
	return xb;
}

/*
 *
 * Simulated-display builder.
 *
 */

DEBUG_GET_ONCE_BOOL_OPTION(force_sim_display, "FORCE_SIM_DISPLAY", false)

// The display-information record of the plug-in ABI (64 bytes).
static t_builder_active_dp_func g_active_dp;

// The release store pairs with the acquire load in sim_display_open_system_impl, so a source
// installed on another thread is seen in full.
void
t_builder_set_active_dp_source(t_builder_active_dp_func func)
{
	__atomic_store_n(&g_active_dp, func, __ATOMIC_RELEASE);
}

// The base comes first so the kvb_builder pointer handed to callbacks can be cast back; the rig
// composer belongs to the builder and is destroyed when it is replaced or the builder is
// destroyed.
struct sim_display_builder
{
	kvb_builder base;
	kvb_device *rig_composer;
};

static const char *const sim_display_drivers[] = {"sim_display"};

static kvb_result
sim_display_estimate(kvb_builder *xb, struct cJSON *config, kvb_prober *xp, kvb_builder_estimate *out)
{
	// With FORCE_SIM_DISPLAY the priority is -10, above keyboard-and-mouse's -19; otherwise it is
	// -20, equal to legacy.
	out->certain.head = true;
	out->priority = debug_get_bool_option_force_sim_display() ? -10 : -20;
	return KVB_SUCCESS;
}

static kvb_result
sim_display_open_system_impl(kvb_builder *xb,
                             struct cJSON *config,
                             kvb_prober *xp,
                             kvb_tracking_origin *origin,
                             kvb_system_devices *xsysd,
                             struct kvb_frame_context *xfctx,
                             struct u_builder_roles_helper *ubrh)
{
	struct sim_display_builder *sb = (struct sim_display_builder *)xb;
	const kvb_plugin_iface *table = NULL;
	void *context = NULL;
	// The head comes from the active plug-in's table; a non-zero result from creating the device
	// clears head, so both failure paths end in the check below.
	t_builder_active_dp_func active = __atomic_load_n(&g_active_dp, __ATOMIC_ACQUIRE);
	kvb_device *head = NULL;
	if (active != NULL && active(&table, &context) && table != NULL && kvb_plugin_create_device(table, &head) != 0) {
		head = NULL;
	}
	// Without a display head the whole open fails, and the shared open step then destroys the set.
	if (head == NULL) {
		U_LOG_E("sim_display builder: no display-processor plug-in created a device. Verify a DisplayProcessor "
		        "plug-in DLL is registered (HKLM\\Software\\Halvorn\\DisplayProcessors\\* on Windows).");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	append_device(xsysd, head);
	ubrh->head = head;

	// Zero means unknown; the keyboard-and-mouse display setup later runs only when both values
	// are above zero.
	float display_height = 0.0f, viewer_z = 0.0f;
	kvb_plugin_display_info info;
	memset(&info, 0, sizeof(info));
	// The record carries its own size so the plug-in knows how much of it may be filled.
	info.size = sizeof(info);
	// The geometry is handed to the input-plugin layer before the provider step below runs.
	if (kvb_plugin_get_display_info(table, context, head, &info)) {
		const kvb_input_display_geometry geometry = {sizeof(kvb_input_display_geometry), info.display_width_m,
		                                             info.display_height_m, info.nominal_viewer_x_m,
		                                             info.nominal_viewer_y_m, info.nominal_viewer_z_m};
		target_input_plugin_set_display_geometry(&geometry);
		display_height = info.display_height_m;
		viewer_z = info.nominal_viewer_z_m;
	}

	// Its result is ignored. Provider devices are appended after the display head and before the
	// keyboard-and-mouse devices, so provider hands get the hand roles first and the
	// keyboard-and-mouse hands only fill roles still empty.
	t_builder_add_input_provider_devices(xsysd, ubrh);

	kvb_device *qhead = NULL, *qleft = NULL, *qright = NULL;
	// The keyboard-and-mouse hands are always added as a candidate, so the arbiter can hand them
	// the roles when provider hardware is absent.
	if (qwerty_create_devices(U_LOGGING_INFO, &qhead, &qleft, &qright) == KVB_SUCCESS) {
		if (qhead != NULL) {
			append_device(xsysd, qhead);
		}
		append_device(xsysd, qleft);
		if (ubrh->left == NULL) {
			ubrh->left = qleft;
		}
		append_device(xsysd, qright);
		if (ubrh->right == NULL) {
			ubrh->right = qright;
		}
		t_input_arbiter_note_qwerty(qleft, qright);
	} else {
		// On failure qhead is cleared, so the rig composer and pose-source steps below are
		// skipped.
		qhead = NULL;
	}

	// Installed only after every candidate is noted; the arbiter's poll counts on no candidates
	// being added afterwards.
	t_input_arbiter_install(xsysd);

	// Without a keyboard-and-mouse head there is no pose source for the display, and the open
	// still succeeds.
	if (qhead == NULL) {
		return KVB_SUCCESS;
	}
	// Starts at 1.6 m height, matching the local-space offset set up in the shared open step.
	const kvb_pose start = {{0, 0, 0, 1}, {0, 1.6f, 0}};
	qwerty_set_hmd_pose(qhead, &start);
	struct qwerty_device *qd = qwerty_device_cast(qhead);
	// The display geometry is passed on only when both values were reported above zero and the
	// device casts to a keyboard-and-mouse device with a system.
	if (display_height > 0.0f && viewer_z > 0.0f && qd != NULL && qd->sys != NULL) {
		qwerty_system_set_display(qd->sys, display_height, viewer_z);
	}

	// Only when the plug-in table has the slot. The previous composer is destroyed first so a
	// rebuild doesn't keep the old one, and the keyboard-and-mouse head is used if the composer
	// can't be created.
	if (KVB_PLUGIN_HAS(table, set_pose_source_device)) {
		kvb_device_destroy(&sb->rig_composer);
		sb->rig_composer = t_rig_composer_create(qhead, xsysd, head);
		kvb_plugin_set_pose_source_device(table, context, head,
		                                  sb->rig_composer != NULL ? sb->rig_composer : qhead);
	}
	return KVB_SUCCESS;
}

static void
sim_display_destroy(kvb_builder *xb)
{
	struct sim_display_builder *sb = (struct sim_display_builder *)xb;
	// The composer is destroyed before the builder memory that holds its pointer is freed.
	kvb_device_destroy(&sb->rig_composer);
	free(sb);
}

kvb_builder *
t_builder_sim_display_create(void)
{
	struct sim_display_builder *sb = (struct sim_display_builder *)calloc(1, sizeof(*sb));
	if (sb == NULL) {
		return NULL;
	}
	kvb_builder *xb = &sb->base;
	xb->identifier = "sim_display";
	xb->name = "Simulated 3D Display";
	xb->driver_identifiers = sim_display_drivers;
	xb->driver_identifier_count = 1;
	xb->estimate_system = sim_display_estimate;
	xb->open_system = u_builder_open_system_static_roles;
	xb->destroy = sim_display_destroy;
	xb->open_system_impl = sim_display_open_system_impl;
	return xb;
}
