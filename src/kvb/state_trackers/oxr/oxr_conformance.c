// Conformance-automation overrides.
#include "oxr_conformance.h"
#include "oxr_objects.h"
#include "os_time.h"

#include <windows.h>

#include <string.h>

// Relation flags of a location override: orientation and position valid
// and tracked.
#define LOCATION_FLAGS 0x33u

XrResult
oxr_conformance_init(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_conformance *c = &sess->actions.conformance;
	if (c->initialized) {
		return XR_SUCCESS;
	}
	// The mutex is created before the flag is set. A failure therefore leaves initialized false,
	// and the next setter tries again.
	int ret = os_mutex_init(&c->mutex);
	if (ret != 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to init conformance-automation mutex (%i)", ret);
	}
	c->active_device_count = 0;
	memset(c->active_devices, 0, sizeof(c->active_devices));
	memset(c->overrides, 0, sizeof(c->overrides));
	c->initialized = true;
	return XR_SUCCESS;
}

XrResult
oxr_conformance_set_device_active(struct oxr_logger *log, struct oxr_session *sess, XrPath topLevelPath, bool active)
{
	XrResult ret = oxr_conformance_init(log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_conformance *c = &sess->actions.conformance;
	os_mutex_lock(&c->mutex);
	// Starting at the count means "not found"; a match replaces it.
	uint32_t index = c->active_device_count;
	for (uint32_t i = 0; i < c->active_device_count; i++) {
		if (c->active_devices[i] == topLevelPath) {
			index = i;
			break;
		}
	}
	// Adding a path already active, or removing one that is not, changes nothing and still
	// succeeds.
	bool present = index < c->active_device_count;
	if (active && !present) {
		// The table is refused only when a new path would exceed
		// OXR_CONFORMANCE_MAX_ACTIVE_DEVICES; the mutex is released before returning.
		if (c->active_device_count == OXR_CONFORMANCE_MAX_ACTIVE_DEVICES) {
			os_mutex_unlock(&c->mutex);
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "conformance-automation active-device table full");
		}
		c->active_devices[c->active_device_count++] = topLevelPath;
	} else if (!active && present) {
		// Removal moves the last entry into the freed place, so order is not kept: removing A from
		// [A, B, C] gives [C, B]. The vacated tail slot is cleared.
		c->active_devices[index] = c->active_devices[c->active_device_count - 1];
		c->active_devices[--c->active_device_count] = XR_NULL_PATH;
	}
	os_mutex_unlock(&c->mutex);
	return XR_SUCCESS;
}

// The entry of the input source, else the first free one; NULL when full.
static struct oxr_conformance_override *
find_slot(struct oxr_conformance *c, XrPath inputSourcePath)
{
	// One pass finds both. A matching entry anywhere wins over an earlier free slot, so each input
	// source path has at most one entry, whatever its top-level path.
	struct oxr_conformance_override *free_slot = NULL;
	for (uint32_t i = 0; i < OXR_CONFORMANCE_MAX_OVERRIDES; i++) {
		struct oxr_conformance_override *o = &c->overrides[i];
		if (o->in_use && o->input_source_path == inputSourcePath) {
			return o;
		}
		if (!o->in_use && free_slot == NULL) {
			free_slot = o;
		}
	}
	return free_slot;
}

XrResult
oxr_conformance_set_input_state(struct oxr_logger *log,
                                struct oxr_session *sess,
                                XrPath topLevelPath,
                                XrPath inputSourcePath,
                                uint32_t value_type,
                                union oxr_input_value value)
{
	XrResult ret = oxr_conformance_init(log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_conformance *c = &sess->actions.conformance;
	os_mutex_lock(&c->mutex);
	struct oxr_conformance_override *o = find_slot(c, inputSourcePath);
	if (o == NULL) {
		os_mutex_unlock(&c->mutex);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "conformance-automation override table full");
	}
	// Overwrites the whole entry, so setting a state on a path that held a location turns it into
	// a state override, and the reverse.
	o->in_use = true;
	o->top_level_path = topLevelPath;
	o->input_source_path = inputSourcePath;
	o->value_type = value_type;
	o->value = value;
	o->is_location = false;
	o->timestamp = os_monotonic_get_ns();
	os_mutex_unlock(&c->mutex);
	return XR_SUCCESS;
}

XrResult
oxr_conformance_set_device_location(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrPath topLevelPath,
                                    XrPath inputSourcePath,
                                    const XrPosef *pose)
{
	XrResult ret = oxr_conformance_init(log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_conformance *c = &sess->actions.conformance;
	os_mutex_lock(&c->mutex);
	struct oxr_conformance_override *o = find_slot(c, inputSourcePath);
	if (o == NULL) {
		os_mutex_unlock(&c->mutex);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "conformance-automation override table full");
	}
	o->in_use = true;
	o->top_level_path = topLevelPath;
	o->input_source_path = inputSourcePath;
	o->is_location = true;
	// The relation is zeroed before the flags and pose are set, so every other field of the forced
	// location reads as zero.
	memset(&o->location, 0, sizeof(o->location));
	o->location.relation_flags = LOCATION_FLAGS;
	memcpy(&o->location.pose, pose, sizeof(o->location.pose));
	o->timestamp = os_monotonic_get_ns();
	os_mutex_unlock(&c->mutex);
	return XR_SUCCESS;
}

static bool
usable(struct oxr_session *sess, XrPath inputSourcePath)
{
	// Reads answer nothing unless the instance enabled the extension and a setter has run init. A
	// null input source path never reaches the table.
	return sess->sys->inst->extensions.EXT_conformance_automation && sess->actions.conformance.initialized &&
	       inputSourcePath != XR_NULL_PATH;
}

// The first entry of that kind for the path, when its top-level path is
// active; called with the mutex held.
static const struct oxr_conformance_override *
find_active(struct oxr_conformance *c, XrPath inputSourcePath, bool location)
{
	for (uint32_t i = 0; i < OXR_CONFORMANCE_MAX_OVERRIDES; i++) {
		const struct oxr_conformance_override *o = &c->overrides[i];
		// Only entries of the asked kind and path are considered; since find_slot keeps one entry
		// per path, at most one can match.
		if (!o->in_use || o->is_location != location || o->input_source_path != inputSourcePath) {
			continue;
		}
		for (uint32_t k = 0; k < c->active_device_count; k++) {
			if (c->active_devices[k] == o->top_level_path) {
				return o;
			}
		}
		// Stops at the matching entry: if its top-level path is not active the answer is none,
		// with no further search.
		return NULL;
	}
	return NULL;
}

bool
oxr_conformance_get_input_state(struct oxr_session *sess,
                                XrPath inputSourcePath,
                                union oxr_input_value *out_value,
                                int64_t *out_timestamp)
{
	if (!usable(sess, inputSourcePath)) {
		return false;
	}
	struct oxr_conformance *c = &sess->actions.conformance;
	os_mutex_lock(&c->mutex);
	const struct oxr_conformance_override *o = find_active(c, inputSourcePath, false);
	// Copied while the mutex is held, so a concurrent setter cannot leave a half-written value.
	if (o != NULL) {
		*out_value = o->value;
		*out_timestamp = o->timestamp;
	}
	os_mutex_unlock(&c->mutex);
	return o != NULL;
}

bool
oxr_conformance_get_device_location(struct oxr_session *sess, XrPath inputSourcePath, kvb_space_relation *out_relation)
{
	if (!usable(sess, inputSourcePath)) {
		return false;
	}
	struct oxr_conformance *c = &sess->actions.conformance;
	os_mutex_lock(&c->mutex);
	const struct oxr_conformance_override *o = find_active(c, inputSourcePath, true);
	if (o != NULL) {
		*out_relation = o->location;
	}
	os_mutex_unlock(&c->mutex);
	return o != NULL;
}

void
oxr_conformance_fini(struct oxr_session *sess)
{
	struct oxr_conformance *c = &sess->actions.conformance;
	if (!c->initialized) {
		return;
	}
	// The mutex is destroyed and the flag cleared, so a later setter initializes afresh with empty
	// tables.
	os_mutex_destroy(&c->mutex);
	c->initialized = false;
	c->active_device_count = 0;
	memset(c->active_devices, 0, sizeof(c->active_devices));
	memset(c->overrides, 0, sizeof(c->overrides));
}
