// The prober and its builders registry.
#include "p_prober.h"

#include "u_debug.h"
#include "u_pretty_print.h"
#include "u_var.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each macro defines a getter named after its first argument, such as
// debug_get_bool_option_qwerty_enable(), that reads the environment variable given second and
// falls back to the third value. The Qwerty pair drives the conflict rules below, and the three
// path or index options pick the one video source that p_list_video_devices reports.
DEBUG_GET_ONCE_LOG_OPTION(prober_log, "PROBER_LOG", U_LOGGING_INFO)
DEBUG_GET_ONCE_BOOL_OPTION(qwerty_enable, "QWERTY_ENABLE", false)
DEBUG_GET_ONCE_BOOL_OPTION(qwerty_combine, "QWERTY_COMBINE", false)
DEBUG_GET_ONCE_OPTION(vf_path, "VF_PATH", NULL)
DEBUG_GET_ONCE_OPTION(euroc_path, "EUROC_PATH", NULL)
DEBUG_GET_ONCE_NUM_OPTION(rs_source_index, "RS_SOURCE_INDEX", -1)

// Prober messages against the prober's own level, with the function name
// of the step they come from.
#define P_LOG(p, level, fn, ...)                                                                                       \
	do {                                                                                                           \
		if ((int)(p)->log_level <= (int)(level)) {                                                             \
			u_log(__FILE__, __LINE__, fn, (level), __VA_ARGS__);                                           \
		}                                                                                                      \
	} while (false)

/*
 *
 * Tracking factory.
 *
 */

struct kvb_tracking_factory
{
	// All three creation hooks are set to no_tracker by tracking_factory_create, so every request
	// for a tracked device fails with -1.
	int (*create_tracked_psmv)(struct kvb_tracking_factory *xfact, void **out);
	int (*create_tracked_psvr)(struct kvb_tracking_factory *xfact, void **out);
	int (*create_tracked_slam)(struct kvb_tracking_factory *xfact, void **out);
	// Back pointer to the prober that owns this factory; the factory is stored in the prober's
	// base.tracking and destroyed by its teardown.
	kvb_prober *xp;
	kvb_tracking_origin origin;
	// Trackers created by the factory: none are offered here.
	size_t tracker_count;
	// Set true on creation and cleared just before the factory is freed; nothing else in this file
	// reads it.
	bool running;
};

// Fails every request and leaves *out as it was, so callers must not read *out after a -1.
static int
no_tracker(struct kvb_tracking_factory *xfact, void **out)
{
	return -1;
}

// Returns null only when the zeroed allocation fails. Otherwise the origin's offset is registered
// with u_var so it can be edited live, which is why destroy must remove the root before freeing.
static struct kvb_tracking_factory *
tracking_factory_create(kvb_prober *xp)
{
	struct kvb_tracking_factory *f = (struct kvb_tracking_factory *)calloc(1, sizeof(*f));
	if (f == NULL) {
		return NULL;
	}
	f->create_tracked_psmv = no_tracker;
	f->create_tracked_psvr = no_tracker;
	f->create_tracked_slam = no_tracker;
	f->xp = xp;
	snprintf(f->origin.name, sizeof(f->origin.name), "PSVR & PSMV tracking");
	f->origin.type = 1;
	f->origin.initial_offset = (kvb_pose){{0, 1, 0, 0}, {0, 1, -2}};
	f->running = true;
	u_var_add_root(f, "Tracking Factory", false);
	u_var_add_pose(f, &f->origin.initial_offset, "offset");
	return f;
}

// Accepts null. The u_var root is removed first so the variable tracker keeps no pointer into the
// freed block.
static void
tracking_factory_destroy(struct kvb_tracking_factory *f)
{
	if (f == NULL) {
		return;
	}
	u_var_remove_root(f);
	f->running = false;
	// The tracker list is always empty: nothing to stop.
	free(f);
}

/*
 *
 * The record.
 *
 */

struct prober
{
	// Must stay the first member: prober() and every callback cast a kvb_prober pointer straight
	// back to this struct.
	kvb_prober base;
	// Borrowed registry chain. Teardown never frees it, and entries below point into its arrays,
	// so it must outlive the prober.
	struct kvb_prober_entry_lists *lists;
	// Opened in p_prober_create and closed in teardown; its root is passed to every builder's
	// estimate and open calls.
	struct u_config_json json;

	// Owned array of builders. Each builder is destroyed in teardown, and p_get_builders hands out
	// this same array.
	kvb_builder **builders;
	size_t builder_count;

	// Set by p_lock_list and cleared by p_unlock_list; while it is set, p_probe and a second lock
	// both refuse.
	bool list_locked;
	// Filled from the front; every loop stops at the first null slot, so the live probers are
	// always a prefix.
	struct kvb_auto_prober *auto_probers[KVB_PROBER_MAX_AUTO_PROBERS];

	// Owned copies of discovered devices, including their heap strings, which free_devices
	// releases.
	size_t device_count;
	struct kvb_prober_device *devices;

	// Only the pointer array is owned; each pointer aims into a caller's static entry array.
	size_t entry_count;
	struct kvb_prober_entry **entries;

	// Driver names that are stored, not copied. They point into entries, auto probers, string
	// literals or the config tree, so only the array itself is freed.
	size_t disabled_count;
	const char **disabled;

	enum u_logging_level log_level;
};

// Valid only for a kvb_prober made by p_prober_create, because it relies on base being the first
// field.
static inline struct prober *
prober(kvb_prober *xp)
{
	return (struct prober *)xp;
}

// Grows the array by exactly one slot per call. Example: with count 2 it reallocates to 3 slots,
// writes item at index 2 and sets count to 3. On failure *array and *count are left unchanged, so
// the old array stays valid and owned.
static bool
append_ptr(void ***array, size_t *count, void *item)
{
	void **grown = (void **)realloc(*array, sizeof(void *) * (*count + 1));
	if (grown == NULL) {
		return false;
	}
	grown[*count] = item;
	*array = grown;
	(*count)++;
	return true;
}

// A linear, case-sensitive exact match. A null driver never matches, even when an empty name was
// stored for it.
static bool
is_disabled(struct prober *p, const char *driver)
{
	for (size_t i = 0; i < p->disabled_count; i++) {
		if (driver != NULL && strcmp(p->disabled[i], driver) == 0) {
			return true;
		}
	}
	return false;
}

// Frees all five string fields, so each must be heap-allocated or null before the device reaches
// the list.
static void
free_device_strings(struct kvb_prober_device *d)
{
	free(d->usb.product);
	free(d->usb.manufacturer);
	free(d->usb.serial);
	free(d->usb.path);
	free(d->bluetooth.product);
}

// Leaves an empty list with a null array, so it can run again, as p_probe and teardown both do.
static void
free_devices(struct prober *p)
{
	for (size_t i = 0; i < p->device_count; i++) {
		free_device_strings(&p->devices[i]);
	}
	free(p->devices);
	p->devices = NULL;
	p->device_count = 0;
}

// The struct is copied shallowly, so the list takes over its string pointers and free_devices will
// free them later. If the reallocation fails the device is dropped and the strings stay with the
// caller.
void
p_prober_add_device_for_tests(kvb_prober *xp, const struct kvb_prober_device *pdev)
{
	struct prober *p = prober(xp);
	struct kvb_prober_device *grown =
	    (struct kvb_prober_device *)realloc(p->devices, sizeof(*grown) * (p->device_count + 1));
	if (grown == NULL) {
		return;
	}
	grown[p->device_count++] = *pdev;
	p->devices = grown;
}

/*
 *
 * Registry and conflicts.
 *
 */

static bool
add_builder(struct prober *p, kvb_builder *xb)
{
	P_LOG(p, U_LOGGING_TRACE, "add_builder", "%s: %s", xb->identifier, xb->name);
	// The builder pointer array is viewed as a generic pointer array so append_ptr can grow it.
	return append_ptr((void ***)&p->builders, &p->builder_count, xb);
}

// Walks every list in the chain. It calls each builder constructor, skipping null results, and
// appends a pointer for each entry up to the one whose name is null. Example: an entry array {A,
// B, {name null}} adds two pointers. On failure it returns false with partial state that teardown
// can release.
static bool
collect_registry(struct prober *p)
{
	for (struct kvb_prober_entry_lists *l = p->lists; l != NULL; l = l->next) {
		for (size_t i = 0; l->builders != NULL && l->builders[i] != NULL; i++) {
			kvb_builder *xb = l->builders[i]();
			if (xb != NULL && !add_builder(p, xb)) {
				// A builder that could not be stored would never be reached by teardown, so it is
				// destroyed here.
				xb->destroy(xb);
				return false;
			}
		}
		for (size_t i = 0; l->entries != NULL && l->entries[i] != NULL; i++) {
			for (struct kvb_prober_entry *e = l->entries[i]; e->name != NULL; e++) {
				if (!append_ptr((void ***)&p->entries, &p->entry_count, e)) {
					return false;
				}
			}
		}
	}
	return true;
}

// Stores the pointer, not a copy; duplicates are allowed and only cost extra comparisons in
// is_disabled.
static bool
disable(struct prober *p, const char *driver)
{
	return append_ptr((void ***)&p->disabled, &p->disabled_count, (void *)driver);
}

static void
disable_drivers_from_conflicts(struct prober *p)
{
	// With Qwerty enabled but not combined, every other entry driver and auto prober is disabled.
	// Several entries that share one driver add that name once each.
	if (debug_get_bool_option_qwerty_enable() && !debug_get_bool_option_qwerty_combine()) {
		for (size_t i = 0; i < p->entry_count; i++) {
			const char *driver = p->entries[i]->driver_name;
			if (driver == NULL || strcmp(driver, "Qwerty") != 0) {
				P_LOG(p, U_LOGGING_INFO, "disable_drivers_from_conflicts", "Disabling %s because we have %s",
				      driver != NULL ? driver : "(null)", "Qwerty");
				// A null driver name is stored as an empty string, which is_disabled never matches
				// against a null driver.
				disable(p, driver != NULL ? driver : "");
			}
		}
		for (size_t i = 0; i < KVB_PROBER_MAX_AUTO_PROBERS && p->auto_probers[i] != NULL; i++) {
			const char *name = p->auto_probers[i]->name;
			if (name == NULL || strcmp(name, "Qwerty") != 0) {
				P_LOG(p, U_LOGGING_INFO, "disable_drivers_from_conflicts", "Disabling %s because we have %s",
				      name != NULL ? name : "(null)", "Qwerty");
				disable(p, name != NULL ? name : "");
			}
		}
		// Returning here means the survive/vive rule below never applies while Qwerty runs alone.
		return;
	}

	// Both names are searched for in entries and in auto probers, since either kind can provide
	// them.
	bool have_survive = false, have_vive = false;
	for (size_t i = 0; i < p->entry_count; i++) {
		const char *d = p->entries[i]->driver_name;
		have_survive = have_survive || (d != NULL && strcmp(d, "survive") == 0);
		have_vive = have_vive || (d != NULL && strcmp(d, "vive") == 0);
	}
	for (size_t i = 0; i < KVB_PROBER_MAX_AUTO_PROBERS && p->auto_probers[i] != NULL; i++) {
		const char *d = p->auto_probers[i]->name;
		have_survive = have_survive || (d != NULL && strcmp(d, "survive") == 0);
		have_vive = have_vive || (d != NULL && strcmp(d, "vive") == 0);
	}
	// When both drivers are present, vive is disabled in favour of survive. If the config already
	// disabled survive, vive is kept so that one of the two can still run. This check relies on
	// p_prober_create loading the config list first.
	if (have_survive && have_vive) {
		if (is_disabled(p, "survive")) {
			P_LOG(p, U_LOGGING_INFO, "disable_drivers_from_conflicts", "Not disabling %s because %s is disabled",
			      "vive", "survive");
		} else {
			P_LOG(p, U_LOGGING_INFO, "disable_drivers_from_conflicts", "Disabling %s because we have %s", "vive",
			      "survive");
			disable(p, "vive");
		}
	}
}

// Returns the first builder whose identifier matches exactly; identifier must not be null because
// strcmp reads it. On a miss it logs one warning that lists every registered builder.
kvb_builder *
p_prober_find_builder(kvb_prober *xp, const char *identifier)
{
	struct prober *p = prober(xp);
	for (size_t i = 0; i < p->builder_count; i++) {
		if (strcmp(p->builders[i]->identifier, identifier) == 0) {
			return p->builders[i];
		}
	}
	struct u_pretty_print_sink_fixed sink;
	u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);
	u_pretty_print_format(dg, "Could not find builder with identifier '%s' among %u supported builders:",
	                      identifier, (unsigned)p->builder_count);
	for (size_t i = 0; i < p->builder_count; i++) {
		u_pretty_print_format(dg, "\n\t%s: %s", p->builders[i]->identifier, p->builders[i]->name);
	}
	P_LOG(p, U_LOGGING_WARN, "find_builder_by_identifier", "%s", sink.buffer);
	return NULL;
}

/*
 *
 * Operations.
 *
 */

static kvb_result
p_probe(kvb_prober *xp)
{
	// Emptying the list while it is locked would leave the pointers handed out by p_lock_list
	// dangling, hence the refusal.
	struct prober *p = prober(xp);
	if (p->list_locked) {
		return KVB_ERROR_PROBER_LIST_LOCKED;
	}
	// No discovery back-end: the list only empties.
	free_devices(p);
	return KVB_SUCCESS;
}

// Hands out an array of pointers into the device list, and the caller must return it to
// p_unlock_list, which frees it. At least one slot is allocated so that an empty list still yields
// a non-null array instead of one that looks like an allocation failure.
static kvb_result
p_lock_list(kvb_prober *xp, struct kvb_prober_device ***out_devices, size_t *out_count)
{
	struct prober *p = prober(xp);
	if (p->list_locked) {
		return KVB_ERROR_PROBER_LIST_LOCKED;
	}
	struct kvb_prober_device **array =
	    (struct kvb_prober_device **)calloc(p->device_count > 0 ? p->device_count : 1, sizeof(*array));
	if (array == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	for (size_t i = 0; i < p->device_count; i++) {
		array[i] = &p->devices[i];
	}
	p->list_locked = true;
	*out_devices = array;
	*out_count = p->device_count;
	return KVB_SUCCESS;
}

// Frees the array made by p_lock_list and nulls the caller's pointer, so the same array cannot be
// freed twice through it.
static kvb_result
p_unlock_list(kvb_prober *xp, struct kvb_prober_device ***devices)
{
	struct prober *p = prober(xp);
	if (!p->list_locked) {
		return KVB_ERROR_PROBER_LIST_NOT_LOCKED;
	}
	p->list_locked = false;
	free(*devices);
	*devices = NULL;
	return KVB_SUCCESS;
}

static void
p_dump_device(struct prober *p, struct kvb_prober_device *d, int index, bool use_stdout)
{
	// Devices with a non-zero bus, a zero USB address, a vendor id but no product id are left out
	// of the dump.
	if (d->bus != 0 && d->usb.addr == 0 && d->vendor_id != 0 && d->product_id == 0) {
		return;
	}
	struct u_pretty_print_sink_fixed sink;
	u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);
	// The space flag and width 3 right-align the index, so " 3i" with index 5 prints "  5".
	u_pretty_print_format(dg, "\t% 3i: 0x%04x:0x%04x\n", index, d->vendor_id, d->product_id);
	u_pretty_print_format(dg, "\t\tptr:              %p\n", (void *)d);
	u_pretty_print_format(dg, "\t\tusb_dev_class:    %02x\n", d->usb_dev_class);
	if (d->usb.product != NULL || d->usb.manufacturer != NULL || d->usb.serial != NULL) {
		u_pretty_print_format(dg, "\t\tusb.product:      %s\n", d->usb.product != NULL ? d->usb.product : "");
		u_pretty_print_format(dg, "\t\tusb.manufacturer: %s\n",
		                      d->usb.manufacturer != NULL ? d->usb.manufacturer : "");
		u_pretty_print_format(dg, "\t\tusb.serial:       %s\n", d->usb.serial != NULL ? d->usb.serial : "");
	}
	// Prints the address pair unless both are zero. Example: bus 0 and addr 5 prints; bus 0 and
	// addr 0 does not.
	if (d->usb.bus != 0 || d->usb.bus != d->usb.addr) {
		u_pretty_print_format(dg, "\t\tusb.bus:          %i\n", d->usb.bus);
		u_pretty_print_format(dg, "\t\tusb.addr:         %i\n", d->usb.addr);
	}
	if (d->bluetooth.id != 0) {
		u_pretty_print_format(dg, "\t\tbluetooth.id:     %012llx\n", (unsigned long long)d->bluetooth.id);
	}
	// The range matches the seven-slot ports array, so the loop never reads past it.
	if (d->usb.num_ports >= 1 && d->usb.num_ports <= 7) {
		char ports[32];
		size_t used = 0;
		for (int i = 0; i < d->usb.num_ports; i++) {
			// At most seven values of up to three digits plus six dots make 27 characters plus the
			// terminator, so the 32-byte buffer is never outgrown and used stays inside it.
			used += (size_t)snprintf(ports + used, sizeof(ports) - used, i == 0 ? "%i" : ".%i", d->usb.ports[i]);
		}
		// The label "port: " or "ports:" keeps the value in the same column as the other fields.
		u_pretty_print_format(dg, "\t\tport%s            %s\n", d->usb.num_ports == 1 ? ": " : "s:", ports);
	}
	if (use_stdout) {
		fputs(sink.buffer, stdout);
	} else {
		// RAW level writes the block as is, without the usual log prefix.
		u_log(__FILE__, __LINE__, "p_dump_device", U_LOGGING_RAW, "%s", sink.buffer);
	}
}

static kvb_result
p_dump(kvb_prober *xp, bool use_stdout)
{
	struct prober *p = prober(xp);
	// Reads the device list directly without locking it.
	for (size_t i = 0; i < p->device_count; i++) {
		p_dump_device(p, &p->devices[i], (int)i, use_stdout);
	}
	return KVB_SUCCESS;
}

static const char *
origin_name(kvb_device *xdev)
{
	return xdev->tracking_origin != NULL ? xdev->tracking_origin->name : "";
}

static void
print_role(u_pretty_print_delegate dg, const char *role, kvb_device *xdev)
{
	if (xdev == NULL) {
		u_pretty_print_format(dg, "\n\t\t%s: %s (%s)", role, "<none>", "<none>");
		return;
	}
	u_pretty_print_format(dg, "\n\t\t%s: %s (%s)", role, xdev->str, origin_name(xdev));
}

static kvb_device *
role_device(kvb_system_devices *xsysd, int32_t index)
{
	if (index < 0 || (uint64_t)index >= xsysd->xdev_count) {
		return NULL;
	}
	return xsysd->xdevs[index];
}

static void
print_devices(u_pretty_print_delegate dg, kvb_system_devices *xsysd)
{
	u_pretty_print_format(dg, "\n\tGot devices:");
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		kvb_device *xdev = xsysd->xdevs[i];
		u_pretty_print_format(dg, "\n\t\t%u: %s", (unsigned)i, xdev != NULL ? xdev->str : "<null>");
	}
	u_pretty_print_format(dg, "\n\tIn roles:");
	// The head comes from the static roles, while the other roles come from the dynamic get_roles
	// query below.
	kvb_device *head = xsysd->static_roles.head;
	if (head != NULL) {
		u_pretty_print_format(dg, "\n\t\t%s: %s (%s), view count: %zu", "head", head->str, origin_name(head),
		                      head->hmd != NULL ? (size_t)head->hmd->view_count : (size_t)0);
	} else {
		print_role(dg, "head", NULL);
	}
	// Dynamic roles are prefilled with -1 because a zeroed value would otherwise point at xdevs[0]
	// whenever get_roles is absent or leaves a field unset.
	kvb_system_roles roles;
	memset(&roles, 0, sizeof(roles));
	roles.left = roles.right = roles.gamepad = -1;
	roles.hand_tracking.unobstructed.left = roles.hand_tracking.unobstructed.right = -1;
	roles.hand_tracking.conforming.left = roles.hand_tracking.conforming.right = -1;
	roles.rig = -1;
	if (xsysd->get_roles != NULL) {
		kvb_system_devices_get_roles(xsysd, &roles);
	}
	print_role(dg, "eyes", xsysd->static_roles.eyes);
	print_role(dg, "face", xsysd->static_roles.face);
	print_role(dg, "left", role_device(xsysd, roles.left));
	print_role(dg, "right", role_device(xsysd, roles.right));
	print_role(dg, "gamepad", role_device(xsysd, roles.gamepad));
	print_role(dg, "hand_tracking.unobstructed.left", xsysd->static_roles.hand_tracking.unobstructed.left);
	print_role(dg, "hand_tracking.unobstructed.right", xsysd->static_roles.hand_tracking.unobstructed.right);
	print_role(dg, "hand_tracking.conforming.left", xsysd->static_roles.hand_tracking.conforming.left);
	print_role(dg, "hand_tracking.conforming.right", xsysd->static_roles.hand_tracking.conforming.right);
}

// The registered builder with the greatest priority among those whose
// estimate says (certain or maybe) head; ties keep the earlier one.
static kvb_builder *
pick_builder(struct prober *p, bool certain, int32_t *out_priority)
{
	// The search starts at INT32_MIN so any priority can win, and *out_priority stays INT32_MIN
	// when no builder qualifies.
	kvb_builder *best = NULL;
	int32_t best_priority = INT32_MIN;
	for (size_t i = 0; i < p->builder_count; i++) {
		kvb_builder *xb = p->builders[i];
		if (xb->exclude_from_automatic_discovery) {
			continue;
		}
		kvb_builder_estimate estimate;
		// Each estimate is zeroed first, so a builder that sets nothing counts as unable to make a
		// head. The result code of estimate_system is not checked.
		memset(&estimate, 0, sizeof(estimate));
		xb->estimate_system(xb, p->json.root, &p->base, &estimate);
		const bool head = certain ? estimate.certain.head : estimate.maybe.head;
		// Example: A (certain, priority 0), B (certain, priority 10) and C (excluded) gives B with
		// priority 10.
		if (head && (best == NULL || estimate.priority > best_priority)) {
			best = xb;
			best_priority = estimate.priority;
		}
	}
	*out_priority = best_priority;
	return best;
}

static kvb_result
p_create_system(kvb_prober *xp,
                kvb_session_event_sink *broadcast,
                kvb_system_devices **out_xsysd,
                kvb_space_overseer **out_xso)
{
	struct prober *p = prober(xp);
	struct u_pretty_print_sink_fixed sink;
	u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);

	u_pretty_print_format(dg, "Creating system:");
	u_pretty_print_format(dg, "\n\tBuilders:");
	for (size_t i = 0; i < p->builder_count; i++) {
		u_pretty_print_format(dg, "\n\t\t%s: %s", p->builders[i]->identifier, p->builders[i]->name);
	}

	kvb_builder *chosen = NULL;
	// An active tracking or remote config forces a named builder. If that builder is missing,
	// find_builder warns and selection falls through to the estimates: first a builder certain of
	// a head, then one that maybe has one.
	enum u_config_json_active_config active = U_ACTIVE_CONFIG_NONE;
	u_config_json_get_active(&p->json, &active);
	if (active == U_ACTIVE_CONFIG_TRACKING) {
		chosen = p_prober_find_builder(xp, "rgb_tracking");
	} else if (active == U_ACTIVE_CONFIG_REMOTE) {
		chosen = p_prober_find_builder(xp, "remote");
	}

	// Becomes the failure code only when no builder qualifies; otherwise open_system's result
	// replaces it.
	kvb_result ret = KVB_SUCCESS;
	if (chosen != NULL) {
		u_pretty_print_format(dg, "\n\tConfig selected %s", chosen->identifier);
	} else {
		u_pretty_print_format(dg, "\n\tNo builder selected in config (or wasn't compiled in)");
		int32_t priority = 0;
		chosen = pick_builder(p, true, &priority);
		if (chosen != NULL) {
			u_pretty_print_format(dg, "\n\tSelected %s (priority %d) because it was certain it could create a head",
			                      chosen->identifier, (int)priority);
		} else {
			u_pretty_print_format(dg, "\n\tNo builder was certain that it could create a head device");
			chosen = pick_builder(p, false, &priority);
			if (chosen != NULL) {
				u_pretty_print_format(dg,
				                      "\n\tSelected %s (priority %d) because it maybe could create a head",
				                      chosen->identifier, (int)priority);
			} else {
				u_pretty_print_format(dg, "\n\tNo builder could maybe create a head device");
				u_pretty_print_format(dg, "\n\tNo builder can be used to create a head device");
				ret = KVB_ERROR_DEVICE_CREATION_FAILED;
			}
		}
	}

	if (chosen != NULL) {
		u_pretty_print_format(dg, "\n\tUsing builder %s: %s", chosen->identifier, chosen->name);
		kvb_system_devices *xsysd = NULL;
		kvb_space_overseer *xso = NULL;
		// The outputs are written only on success, so after a failure the caller's pointers are
		// untouched.
		ret = chosen->open_system(chosen, p->json.root, xp, broadcast, &xsysd, &xso);
		if (ret == KVB_SUCCESS) {
			print_devices(dg, xsysd);
			*out_xsysd = xsysd;
			*out_xso = xso;
		}
	}

	u_pretty_print_format(dg, "\n\tResult: ");
	u_pretty_print_kvb_result(dg, ret);
	// The whole selection trace goes out as one INFO message, whatever the result.
	P_LOG(p, U_LOGGING_INFO, "p_create_system", "%s", sink.buffer);
	return ret;
}

// Places a found device into the caller's array.
static void
handle_found_device(struct prober *p, kvb_device **xdevs, size_t capacity, bool *have_hmd, kvb_device *xdev)
{
	// The device ends up either stored in the first free slot or destroyed here, so the caller
	// never has to clean up a rejected device.
	P_LOG(p, U_LOGGING_DEBUG, "handle_found_device", "Found '%s' %p", xdev->str, (void *)xdev);
	size_t slot = capacity;
	for (size_t i = 0; i < capacity; i++) {
		if (xdevs[i] == NULL) {
			slot = i;
			break;
		}
	}
	// The free slot is found before the HMD check, but a second HMD is still destroyed rather than
	// stored.
	if (slot == capacity) {
		P_LOG(p, U_LOGGING_ERROR, "handle_found_device", "Too many devices, closing '%s'", xdev->str);
		xdev->destroy(xdev);
		return;
	}
	if (xdev->device_type == KVB_DEVICE_TYPE_HMD) {
		if (*have_hmd) {
			P_LOG(p, U_LOGGING_ERROR, "handle_found_device", "Too many HMDs, closing '%s'", xdev->str);
			xdev->destroy(xdev);
			return;
		}
		*have_hmd = true;
	}
	xdevs[slot] = xdev;
}

static void
add_from_devices(struct prober *p, kvb_device **xdevs, size_t capacity, bool *have_hmd)
{
	// The list is locked for the whole loop, so p_probe cannot free devices while found callbacks
	// hold pointers to them.
	struct kvb_prober_device **devices = NULL;
	size_t count = 0;
	if (p_lock_list(&p->base, &devices, &count) != KVB_SUCCESS) {
		P_LOG(p, U_LOGGING_ERROR, "add_from_devices", "Failed to lock list!");
		return;
	}
	for (size_t d = 0; d < count; d++) {
		// Every entry with matching vendor and product ids is tried, so one physical device can
		// yield devices from several drivers.
		for (size_t e = 0; e < p->entry_count; e++) {
			struct kvb_prober_entry *entry = p->entries[e];
			if (entry->vendor_id != devices[d]->vendor_id || entry->product_id != devices[d]->product_id) {
				continue;
			}
			if (is_disabled(p, entry->driver_name)) {
				P_LOG(p, U_LOGGING_INFO, "add_from_devices", "Skipping disabled driver %s", entry->driver_name);
				continue;
			}
			// Zeroing the array lets the loop below notice a callback that reports more devices
			// than it filled in.
			kvb_device *found[KVB_PROBER_MAX_DEVICES_PER_PROBE] = {0};
			int created = entry->found(&p->base, devices, count, d, NULL, found);
			// The count is clamped to the 16 slots of found, whatever the callback returns.
			for (int i = 0; i < created && i < KVB_PROBER_MAX_DEVICES_PER_PROBE; i++) {
				if (found[i] == NULL) {
					P_LOG(p, U_LOGGING_DEBUG, "add_from_devices",
					      "Leaving device creation loop early: found function reported %i created, but only "
					      "%i non-null",
					      created, i);
					break;
				}
				handle_found_device(p, xdevs, capacity, have_hmd, found[i]);
			}
		}
	}
	if (p_unlock_list(&p->base, &devices) != KVB_SUCCESS) {
		P_LOG(p, U_LOGGING_ERROR, "add_from_devices", "Failed to unlock list!");
	}
}

static void
add_from_auto_probers(struct prober *p, kvb_device **xdevs, size_t capacity, bool *have_hmd)
{
	for (size_t i = 0; i < KVB_PROBER_MAX_AUTO_PROBERS && p->auto_probers[i] != NULL; i++) {
		struct kvb_auto_prober *ap = p->auto_probers[i];
		if (is_disabled(p, ap->name)) {
			P_LOG(p, U_LOGGING_INFO, "add_from_auto_probers", "Skipping disabled driver %s", ap->name);
			continue;
		}
		kvb_device *found[KVB_PROBER_MAX_DEVICES_PER_PROBE] = {0};
		// The current HMD flag is passed as no_hmds, so once an HMD is held, later probers are
		// told not to create another one.
		int created = ap->lelo_dallas_autoprobe(ap, NULL, *have_hmd, &p->base, found);
		for (int d = 0; d < created && d < KVB_PROBER_MAX_DEVICES_PER_PROBE; d++) {
			if (found[d] == NULL) {
				P_LOG(p, U_LOGGING_DEBUG, "add_from_auto_probers",
				      "Leaving device creation loop early: %s autoprobe function reported %i created, but "
				      "only %i non-null",
				      ap->name, created, d);
				break;
			}
			handle_found_device(p, xdevs, capacity, have_hmd, found[d]);
		}
	}
}

static int
p_select(kvb_prober *xp, kvb_device **xdevs, size_t capacity)
{
	struct prober *p = prober(xp);
	enum u_config_json_active_config active = U_ACTIVE_CONFIG_NONE;
	u_config_json_get_active(&p->json, &active);
	// Remote or other configs skip discovery entirely and return 0 with xdevs untouched.
	if (active != U_ACTIVE_CONFIG_NONE && active != U_ACTIVE_CONFIG_TRACKING) {
		return 0;
	}
	bool have_hmd = false;
	// Entry matches run before auto probers, so an HMD found through the device list wins the
	// single HMD slot.
	add_from_devices(p, xdevs, capacity, &have_hmd);
	add_from_auto_probers(p, xdevs, capacity, &have_hmd);

	// The head device goes first.
	for (size_t i = 1; i < capacity; i++) {
		if (xdevs[i] != NULL && xdevs[i]->hmd != NULL) {
			kvb_device *head = xdevs[i];
			memmove(&xdevs[1], &xdevs[0], sizeof(xdevs[0]) * i);
			xdevs[0] = head;
			break;
		}
	}

	// Overrides from the config are only counted: one warning is logged for each and none is
	// applied.
	struct u_config_json_tracking_override overrides[U_CONFIG_JSON_MAX_TRACKING_OVERRIDES];
	memset(overrides, 0, sizeof(overrides));
	size_t override_count = 0;
	if (u_config_json_get_tracking_overrides(&p->json, overrides, &override_count)) {
		for (size_t i = 0; i < override_count; i++) {
			P_LOG(p, U_LOGGING_WARN, "apply_tracking_override", "Tracking overrides not supported in this build");
		}
	}

	if (!have_hmd) {
		P_LOG(p, U_LOGGING_DEBUG, "p_select_device", "Didn't find any HMD devices");
		for (size_t i = 1; i < capacity; i++) {
			if (xdevs[i] != NULL) {
				P_LOG(p, U_LOGGING_DEBUG, "p_select_device", "Destroying '%s'", xdevs[i]->str);
				xdevs[i]->destroy(xdevs[i]);
				xdevs[i] = NULL;
			}
		}
	} else {
		P_LOG(p, U_LOGGING_DEBUG, "p_select_device", "Found HMD! '%s'", xdevs[0]->str);
	}
	return 0;
}

static int
p_open_hid_interface(kvb_prober *xp, struct kvb_prober_device *xpdev, int iface, void **out_hid_dev)
{
	// The interface number is only logged; the function always fails and leaves *out_hid_dev as it
	// was.
	U_LOG_IFL_E(u_log_get_global_level(), "HID devices not yet supported on Windows, cannot open interface (%i)",
	            iface);
	return -1;
}

static int
p_open_video_device(kvb_prober *xp, struct kvb_prober_device *xpdev, struct kvb_frame_context *xfctx,
                    struct kvb_fs **out_xfs)
{
	// Always fails and writes nothing to *out_xfs.
	return -1;
}

static int
p_list_video_devices(kvb_prober *xp, kvb_prober_list_video_func cb, void *ptr)
{
	const char *vf = debug_get_option_vf_path();
	const char *euroc = debug_get_option_euroc_path();
	const long rs = debug_get_num_option_rs_source_index();
	// Reports at most one source, in this order: video file, then EuRoC path, then RealSense
	// index. Empty paths count as unset and an index of -1 means off. The function returns 0
	// whether or not cb was called.
	if (vf != NULL && vf[0] != '\0') {
		cb(xp, NULL, "Video File", "Brellum", vf, ptr);
	} else if (euroc != NULL && euroc[0] != '\0') {
		cb(xp, NULL, "Euroc Dataset", "Brellum", euroc, ptr);
	} else if (rs != -1) {
		cb(xp, NULL, "RealSense Source", "Brellum", "", ptr);
	}
	return 0;
}

// Returns the prober's own arrays, not copies. They stay valid until destroy, and the caller must
// not free them.
static kvb_result
p_get_builders(kvb_prober *xp,
               size_t *out_builder_count,
               struct kvb_builder ***out_builders,
               size_t *out_entry_count,
               struct kvb_prober_entry ***out_entries,
               struct kvb_auto_prober ***out_auto_probers)
{
	struct prober *p = prober(xp);
	*out_builder_count = p->builder_count;
	*out_builders = p->builders;
	*out_entry_count = p->entry_count;
	*out_entries = p->entries;
	*out_auto_probers = p->auto_probers;
	return KVB_SUCCESS;
}

static int
p_get_string_descriptor(kvb_prober *xp, struct kvb_prober_device *d, uint32_t which, unsigned char *buffer,
                        size_t length)
{
	struct prober *p = prober(xp);
	// USB descriptors cannot be read here, so the function writes nothing and returns 0.
	if (d->bus == KVB_BUS_TYPE_USB) {
		P_LOG(p, U_LOGGING_WARN, "p_get_string_descriptor", "Cannot get usb descriptors (libusb-dev not installed)!");
		return 0;
	}
	if (d->bus == KVB_BUS_TYPE_BLUETOOTH && length > 0) {
		if (which == KVB_PROBER_STRING_PRODUCT && d->bluetooth.product != NULL) {
			// Returns snprintf's count, the full length needed even when length truncated the
			// copy.
			return snprintf((char *)buffer, length, "%s", d->bluetooth.product);
		}
		if (which == KVB_PROBER_STRING_SERIAL_NUMBER) {
			const uint64_t id = d->bluetooth.id;
			// Writes the 48-bit id as six hex bytes, most significant first. Example:
			// 0x0123456789AB gives "01:23:45:67:89:AB", 17 characters.
			return snprintf((char *)buffer, length, "%02X:%02X:%02X:%02X:%02X:%02X", (unsigned)((id >> 40) & 0xff),
			                (unsigned)((id >> 32) & 0xff), (unsigned)((id >> 24) & 0xff),
			                (unsigned)((id >> 16) & 0xff), (unsigned)((id >> 8) & 0xff), (unsigned)(id & 0xff));
		}
	}
	// Manufacturer requests, a zero length and other buses all end here with nothing written.
	return 0;
}

static bool
p_can_open(kvb_prober *xp, struct kvb_prober_device *d)
{
	struct prober *p = prober(xp);
	P_LOG(p, U_LOGGING_WARN, "p_can_open", "Cannot tell if '%s' can be opened, assuming yes!",
	      d->usb.product != NULL ? d->usb.product : "");
	return true;
}

// Also used to clean up a half-built prober from p_prober_create. The disabled array is freed last
// and only the array, because its names may point into the config tree and entries that are
// released or borrowed elsewhere.
static void
teardown(struct prober *p)
{
	u_var_remove_root(p);
	for (size_t i = 0; i < p->builder_count; i++) {
		p->builders[i]->destroy(p->builders[i]);
	}
	free(p->builders);
	p->builders = NULL;
	p->builder_count = 0;
	for (size_t i = 0; i < KVB_PROBER_MAX_AUTO_PROBERS && p->auto_probers[i] != NULL; i++) {
		p->auto_probers[i]->destroy(p->auto_probers[i]);
		p->auto_probers[i] = NULL;
	}
	// tracking_factory_destroy accepts null, which covers a failure before the factory was
	// created.
	tracking_factory_destroy(p->base.tracking);
	p->base.tracking = NULL;
	free(p->entries);
	p->entries = NULL;
	p->entry_count = 0;
	free_devices(p);
	u_config_json_close(&p->json);
	free(p->disabled);
	p->disabled = NULL;
	p->disabled_count = 0;
}

// Accepts a null pointer or a pointer to null, and clears the caller's pointer so it cannot be
// used after the free.
static void
p_destroy(kvb_prober **xp_ptr)
{
	if (xp_ptr == NULL || *xp_ptr == NULL) {
		return;
	}
	struct prober *p = prober(*xp_ptr);
	teardown(p);
	free(p);
	*xp_ptr = NULL;
}

int
p_prober_create(kvb_prober **out_xp, struct kvb_prober_entry_lists *lists)
{
	struct prober *p = (struct prober *)calloc(1, sizeof(*p));
	if (p == NULL) {
		return -1;
	}
	p->base.probe = p_probe;
	p->base.lock_list = p_lock_list;
	p->base.unlock_list = p_unlock_list;
	p->base.dump = p_dump;
	p->base.create_system = p_create_system;
	p->base.select = p_select;
	p->base.open_hid_interface = p_open_hid_interface;
	p->base.open_video_device = p_open_video_device;
	p->base.list_video_devices = p_list_video_devices;
	p->base.get_builders = p_get_builders;
	p->base.get_string_descriptor = p_get_string_descriptor;
	p->base.can_open = p_can_open;
	p->base.destroy = p_destroy;
	p->lists = lists;
	p->log_level = debug_get_log_option_prober_log();

	memset(&p->json, 0, sizeof(p->json));
	u_var_add_root(p, "Prober", false);
	u_var_add_log_level(p, &p->log_level, "Log level");
	u_config_json_open_or_create_main_file(&p->json);

	// The factory is created only after the registry has loaded; on either failure teardown
	// releases whatever was built so far.
	if (!collect_registry(p) || (p->base.tracking = tracking_factory_create(&p->base)) == NULL) {
		teardown(p);
		free(p);
		return -1;
	}
	// Only the first list's auto probers are created; later lists in the chain contribute builders
	// and entries only.
	if (lists != NULL && lists->auto_probers != NULL) {
		for (size_t i = 0; lists->auto_probers[i] != NULL && i < KVB_PROBER_MAX_AUTO_PROBERS; i++) {
			p->auto_probers[i] = lists->auto_probers[i]();
		}
	}
	// Names in the config's "disabled" array are stored as pointers into the JSON tree. They stay
	// valid because teardown closes the config only after everything that reads them, and
	// non-string items are skipped.
	const cJSON *disabled = p->json.root != NULL ? cJSON_GetObjectItemCaseSensitive(p->json.root, "disabled") : NULL;
	if (cJSON_IsArray(disabled)) {
		const cJSON *item = NULL;
		cJSON_ArrayForEach(item, disabled)
		{
			if (cJSON_IsString(item) && !disable(p, item->valuestring)) {
				teardown(p);
				free(p);
				return -1;
			}
		}
	}
	// Runs last because it scans the entries and auto probers and checks the config's disabled
	// list, all of which must already be loaded.
	disable_drivers_from_conflicts(p);
	*out_xp = &p->base;
	return KVB_SUCCESS;
}
