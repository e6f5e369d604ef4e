// Action sets, actions, attachment and binding of attached actions to the
// devices that fill the top-level user paths.
#include "oxr_input.h"
#include "oxr_space.h"
#include "oxr_binding.h"
#include "oxr_conformance.h"
#include "oxr_event.h"
#include "oxr_input_transform.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_path.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_hashmap.h"
#include "u_hashset.h"
#include "u_logging.h"
#include "u_pretty_print.h"

#include "kvb_output.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Process-wide key counters; atomic so that two threads creating sets or
// actions never share a key.
static uint32_t g_act_set_key_gen;
// Each set or action takes the next value of its counter at creation. `__atomic_add_fetch` returns
// the incremented value, so the first key handed out is 1.
static uint32_t g_act_key_gen;

/*
 *
 * Small helpers.
 *
 */

static struct oxr_instance *
sess_inst(struct oxr_session *sess)
{
	// Every use in this code reaches the instance, with its path cache, time keeping and system
	// devices, through the session's system.
	return sess->sys->inst;
}

// The state is read through the session's lock: the application's event
// thread may be moving it on.
static XrResult
input_session_success(struct oxr_session *sess)
{
	// The entry points here that report success return through this helper instead of returning
	// XR_SUCCESS directly.
	return oxr_session_success_result(sess);
}

static const char *
input_path_text(struct oxr_instance *inst, XrPath path)
{
	// Returns NULL both for XR_NULL_PATH and for any path the instance cannot turn into text.
	// Callers therefore substitute "" or "XR_NULL_PATH" before printing.
	const char *str = NULL;
	size_t length = 0;
	if (path == XR_NULL_PATH || oxr_path_get_string(NULL, inst, path, &str, &length) != XR_SUCCESS) {
		return NULL;
	}
	return str;
}

// Fixed-size text sink for the pretty printer. `text` holds `size` bytes, `used` counts the
// characters written so far, and one byte is always left for the terminating NUL.
struct name_buffer
{
	char *text;
	size_t size;
	size_t used;
};

static void
name_buffer_append(void *ptr, const char *bytes, size_t length)
{
	struct name_buffer *nb = ptr;
	// Copies only as many bytes as fit and drops the rest. For example, with size 8 and 10 bytes
	// arriving on an empty buffer, 7 characters are copied and text[7] becomes the NUL. A later
	// chunk continues at `used`.
	while (length > 0 && nb->used + 1 < nb->size) {
		nb->text[nb->used++] = *bytes++;
		length--;
	}
	// The buffer is re-terminated after every chunk, so it is a valid C string between calls from
	// the printer.
	nb->text[nb->used] = '\0';
}

// The printed name of an input name, such as "KVB_INPUT_SIMPLE_SELECT_CLICK".
static void
input_name_text(char *text, size_t size, uint32_t name)
{
	struct name_buffer nb = {text, size, 0};
	// Cleared first so that the caller gets an empty string if the printer emits nothing.
	text[0] = '\0';
	u_pretty_print_delegate dg = {&nb, name_buffer_append};
	u_pretty_print_kvb_input_name(dg, (enum kvb_input_name)name);
}

// Linear search by name that returns the first match, so if a device lists a name twice only the
// first entry is ever bound. A NULL device gives false, with *out_input already NULL.
bool
oxr_xdev_find_input(kvb_device *xdev, uint32_t name, kvb_input **out_input)
{
	*out_input = NULL;
	if (xdev == NULL) {
		return false;
	}
	for (uint64_t i = 0; i < xdev->input_count; i++) {
		if (xdev->inputs[i].name == name) {
			*out_input = &xdev->inputs[i];
			return true;
		}
	}
	return false;
}

// Same search as oxr_xdev_find_input, over the device's outputs. The first output with the name
// wins, and a NULL device yields false.
bool
oxr_xdev_find_output(kvb_device *xdev, uint32_t name, kvb_output **out_output)
{
	*out_output = NULL;
	if (xdev == NULL) {
		return false;
	}
	for (uint64_t i = 0; i < xdev->output_count; i++) {
		if (xdev->outputs[i].name == name) {
			*out_output = &xdev->outputs[i];
			return true;
		}
	}
	return false;
}

// Turns the application's subaction path list into flags. An empty list, or any XR_NULL_PATH
// entry, sets `any`, and a duplicate path just sets its flag again. An unrecognized path is logged
// and makes the result false. The loop still goes on, so every path is classified and every bad
// one is warned about.
bool
oxr_classify_subaction_paths(struct oxr_logger *log,
                             const struct oxr_instance *inst,
                             uint32_t count,
                             const XrPath *paths,
                             struct oxr_subaction_paths *out)
{
	// Cleared up front so that flags from an earlier use of the struct never remain, including
	// when false is returned.
	memset(out, 0, sizeof(*out));
	if (count == 0) {
		out->any = true;
		return true;
	}
	bool ok = true;
	for (uint32_t i = 0; i < count; i++) {
		XrPath path = paths[i];
		if (path == XR_NULL_PATH) {
			out->any = true;
		} else if (path == inst->path_cache.left) {
			out->left = true;
		} else if (path == inst->path_cache.right) {
			out->right = true;
		} else if (path == inst->path_cache.head) {
			out->head = true;
		} else if (path == inst->path_cache.gamepad) {
			out->gamepad = true;
		} else if (path == inst->path_cache.eyes) {
			out->eyes = true;
		} else {
			// The const is cast away only because input_path_text takes a non-const instance.
			const char *str = input_path_text((struct oxr_instance *)inst, path);
			oxr_log_warn(log, " unrecognized sub action path '%s'", str != NULL ? str : "");
			ok = false;
		}
	}
	return ok;
}

// Unlike oxr_classify_subaction_paths, this works on the path text by prefix. A binding path such
// as /user/hand/left/input/select/click therefore maps to LEFT. The first matching prefix wins,
// and a NULL or unreadable path yields false with NONE.
bool
oxr_subaction_type_from_path(struct oxr_logger *log,
                             struct oxr_instance *inst,
                             XrPath path,
                             enum oxr_subaction_path_type *out_type)
{
	*out_type = OXR_SUB_ACTION_PATH_NONE;
	const char *str = input_path_text(inst, path);
	if (str == NULL) {
		return false;
	}
	static const struct
	{
		const char *prefix;
		enum oxr_subaction_path_type type;
	} prefixes[] = {
	    {"/user/head", OXR_SUB_ACTION_PATH_HEAD},       {"/user/hand/left", OXR_SUB_ACTION_PATH_LEFT},
	    {"/user/hand/right", OXR_SUB_ACTION_PATH_RIGHT}, {"/user/gamepad", OXR_SUB_ACTION_PATH_GAMEPAD},
	    {"/user/eyes_ext", OXR_SUB_ACTION_PATH_EYES},
	};
	for (size_t i = 0; i < sizeof(prefixes) / sizeof(prefixes[0]); i++) {
		// Only the prefix length is compared, so whatever follows the prefix is ignored.
		if (strncmp(str, prefixes[i].prefix, strlen(prefixes[i].prefix)) == 0) {
			*out_type = prefixes[i].type;
			return true;
		}
	}
	return false;
}

// Reads the flag for one type only and does not look at `any`. Callers that honour `any` test it
// themselves before calling this.
static bool
subaction_flag(const struct oxr_subaction_paths *paths, enum oxr_subaction_path_type type)
{
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: return paths->head;
	case OXR_SUB_ACTION_PATH_LEFT: return paths->left;
	case OXR_SUB_ACTION_PATH_RIGHT: return paths->right;
	case OXR_SUB_ACTION_PATH_GAMEPAD: return paths->gamepad;
	case OXR_SUB_ACTION_PATH_EYES: return paths->eyes;
	default: return false;
	}
}

// Sets the one flag for the type. NONE and unknown types leave the struct unchanged.
static void
set_subaction_flag(struct oxr_subaction_paths *paths, enum oxr_subaction_path_type type)
{
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: paths->head = true; break;
	case OXR_SUB_ACTION_PATH_LEFT: paths->left = true; break;
	case OXR_SUB_ACTION_PATH_RIGHT: paths->right = true; break;
	case OXR_SUB_ACTION_PATH_GAMEPAD: paths->gamepad = true; break;
	case OXR_SUB_ACTION_PATH_EYES: paths->eyes = true; break;
	default: break;
	}
}

// The caches in binding order: left, right, head, gamepad, eyes.
static const enum oxr_subaction_path_type k_cache_order[5] = {
    OXR_SUB_ACTION_PATH_LEFT, OXR_SUB_ACTION_PATH_RIGHT, OXR_SUB_ACTION_PATH_HEAD, OXR_SUB_ACTION_PATH_GAMEPAD,
    OXR_SUB_ACTION_PATH_EYES,
};

// Maps a type to the attachment's cache for it. Every loop here iterates k_cache_order, whose five
// entries each have a cache, so those loops never get the NULL case.
static struct oxr_action_cache *
cache_of(struct oxr_action_attachment *act_attached, enum oxr_subaction_path_type type)
{
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: return &act_attached->head;
	case OXR_SUB_ACTION_PATH_LEFT: return &act_attached->left;
	case OXR_SUB_ACTION_PATH_RIGHT: return &act_attached->right;
	case OXR_SUB_ACTION_PATH_GAMEPAD: return &act_attached->gamepad;
	case OXR_SUB_ACTION_PATH_EYES: return &act_attached->eyes;
	default: return NULL;
	}
}

// Used for the binding trace only. The empty string for NONE keeps the format calls valid.
static const char *
type_path_string(enum oxr_subaction_path_type type)
{
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: return "/user/head";
	case OXR_SUB_ACTION_PATH_LEFT: return "/user/hand/left";
	case OXR_SUB_ACTION_PATH_RIGHT: return "/user/hand/right";
	case OXR_SUB_ACTION_PATH_GAMEPAD: return "/user/gamepad";
	case OXR_SUB_ACTION_PATH_EYES: return "/user/eyes_ext";
	default: return "";
	}
}

// Short name that appears in the any-pose line of the binding trace.
static const char *
type_report_name(enum oxr_subaction_path_type type)
{
	switch (type) {
	case OXR_SUB_ACTION_PATH_HEAD: return "head";
	case OXR_SUB_ACTION_PATH_LEFT: return "left";
	case OXR_SUB_ACTION_PATH_RIGHT: return "right";
	case OXR_SUB_ACTION_PATH_GAMEPAD: return "gamepad";
	case OXR_SUB_ACTION_PATH_EYES: return "eyes";
	default: return "";
	}
}

/*
 *
 * Roles.
 *
 */

// The dynamic roles: the system's cached copy when its lock can be taken at
// once and the copy has been filled, else straight from the system devices.
static void
read_dynamic_roles(struct oxr_instance *inst, kvb_system_roles *out_roles)
{
	memset(out_roles, 0, sizeof(*out_roles));
	// Defaults to no device for the three dynamic roles. role_index_device rejects negative
	// indices, so if nothing below fills the roles, left, right and gamepad resolve to NULL.
	out_roles->left = out_roles->right = out_roles->gamepad = -1;
	struct oxr_system *sys = &inst->system;
	// Uses a trylock rather than a blocking lock. If another thread holds the cache lock, this
	// goes straight to asking the system devices instead of waiting. The mutex is only touched
	// when mutex_ready is set.
	if (sys->dynamic_roles.mutex_ready && os_mutex_trylock(&sys->dynamic_roles.mutex) == 0) {
		// A generation_id of 0 marks a cache that has not been filled yet. In that case the
		// fallback below runs, even though the lock was taken.
		bool valid = sys->dynamic_roles.cache.generation_id != 0;
		if (valid) {
			*out_roles = sys->dynamic_roles.cache;
		}
		// The lock is released before either outcome, so the system devices are never queried
		// while it is held.
		os_mutex_unlock(&sys->dynamic_roles.mutex);
		if (valid) {
			return;
		}
	}
	// Without a get_roles hook the -1 defaults stay in place.
	if (inst->xsysd != NULL && inst->xsysd->get_roles != NULL) {
		kvb_system_devices_get_roles(inst->xsysd, out_roles);
	}
}

static kvb_device *
role_index_device(kvb_system_devices *xsysd, int32_t index)
{
	// Checks the index against both the fixed array size and the live device count. For example,
	// index 3 with xdev_count 2 gives NULL. An in-range slot may itself still be NULL.
	if (index < 0 || index >= KVB_SYSTEM_MAX_DEVICES || (uint64_t)index >= xsysd->xdev_count) {
		return NULL;
	}
	return xsysd->xdevs[index];
}

// Head and eyes come from the static roles. Left, right and gamepad are looked up through the
// dynamic roles on every call, so the device returned can change from one call to the next as
// roles are reassigned.
kvb_device *
oxr_session_role_device(struct oxr_session *sess, enum oxr_subaction_path_type type)
{
	struct oxr_instance *inst = sess_inst(sess);
	kvb_system_devices *xsysd = inst->xsysd;
	if (xsysd == NULL) {
		return NULL;
	}
	if (type == OXR_SUB_ACTION_PATH_HEAD) {
		return xsysd->static_roles.head;
	}
	if (type == OXR_SUB_ACTION_PATH_EYES) {
		return xsysd->static_roles.eyes;
	}
	kvb_system_roles roles;
	read_dynamic_roles(inst, &roles);
	switch (type) {
	case OXR_SUB_ACTION_PATH_LEFT: return role_index_device(xsysd, roles.left);
	case OXR_SUB_ACTION_PATH_RIGHT: return role_index_device(xsysd, roles.right);
	case OXR_SUB_ACTION_PATH_GAMEPAD: return role_index_device(xsysd, roles.gamepad);
	default: return NULL;
	}
}

/*
 *
 * References.
 *
 */

void
oxr_action_set_ref_reference(struct oxr_action_set_ref *ref)
{
	// The counts are changed with atomic operations. The set handle holds one reference from
	// creation, and each session attachment of the set holds another.
	__atomic_add_fetch(&ref->refcount, 1, __ATOMIC_ACQ_REL);
}

// Frees the per-set action name stores together with the ref. This runs only when the last holder
// releases.
static void
action_set_ref_destroy(struct oxr_action_set_ref *ref)
{
	u_hashset_destroy(&ref->name_store);
	u_hashset_destroy(&ref->loc_store);
	free(ref);
}

void
oxr_action_set_ref_release(struct oxr_action_set_ref **ref_ptr)
{
	// Takes the holder's field and sets it to NULL before dropping the count, so the same field
	// can never release twice. A field that is already NULL is a no-op.
	struct oxr_action_set_ref *ref = *ref_ptr;
	if (ref == NULL) {
		return;
	}
	*ref_ptr = NULL;
	if (__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
		action_set_ref_destroy(ref);
	}
}

void
oxr_action_ref_reference(struct oxr_action_ref *ref)
{
	// The action handle holds one reference from creation, and each session attachment of the
	// action holds another.
	__atomic_add_fetch(&ref->refcount, 1, __ATOMIC_ACQ_REL);
}

void
oxr_action_ref_release(struct oxr_action_ref **ref_ptr)
{
	struct oxr_action_ref *ref = *ref_ptr;
	if (ref == NULL) {
		return;
	}
	*ref_ptr = NULL;
	if (__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_ACQ_REL) == 0) {
		// An action ref owns no stores, so the struct alone is freed.
		free(ref);
	}
}

/*
 *
 * Creation and destruction of sets and actions.
 *
 */

static void
remove_name_item(struct u_hashset *store, struct u_hashset_item **item_ptr)
{
	// Tolerates an item that was never added. With a NULL store, for example when the set's data
	// was already released, the item is still freed. The field is cleared in every case.
	if (*item_ptr == NULL) {
		return;
	}
	if (store != NULL) {
		u_hashset_remove_item(store, *item_ptr);
	}
	free(*item_ptr);
	*item_ptr = NULL;
}

static XrResult
oxr_action_set_handle_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	struct oxr_action_set *act_set = (struct oxr_action_set *)hb;
	struct oxr_instance *inst = act_set->inst;
	// Drops the handle's share of the ref; attachments in sessions keep it alive. This also sets
	// act_set->data to NULL, which the action destroy callback checks for.
	oxr_action_set_ref_release(&act_set->data);
	// The instance-wide name entries are removed under action_set_name_mutex.
	pthread_mutex_lock(&inst->action_set_name_mutex);
	remove_name_item(inst->action_set_name_store, &act_set->name_item);
	remove_name_item(inst->action_set_loc_store, &act_set->loc_item);
	pthread_mutex_unlock(&inst->action_set_name_mutex);
	free(act_set);
	return XR_SUCCESS;
}

XrResult
oxr_action_set_create(struct oxr_logger *log,
                      struct oxr_instance *inst,
                      const XrActionSetCreateInfo *createInfo,
                      struct oxr_action_set **out_act_set)
{
	struct oxr_action_set *act_set = NULL;
	// The set is allocated as a child handle of the instance, with oxr_action_set_handle_destroy
	// as its destroy callback. Every later failure path goes through oxr_handle_destroy to undo
	// what was built so far.
	XrResult ret = OXR_ALLOCATE_HANDLE(log, act_set, OXR_XR_DEBUG_ACTIONSET, oxr_action_set_handle_destroy,
	                                   &inst->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	act_set->inst = inst;

	struct oxr_action_set_ref *ref = calloc(1, sizeof(*ref));
	if (ref == NULL) {
		oxr_handle_destroy(log, &act_set->handle);
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate the action set");
	}
	ref->refcount = 1;
	// This key, rather than the pointer, identifies the set in the session's hash maps and in the
	// binding profiles' dpad maps.
	ref->act_set_key = __atomic_add_fetch(&g_act_set_key_gen, 1, __ATOMIC_ACQ_REL);
	act_set->act_set_key = ref->act_set_key;
	// snprintf truncates a name longer than ref->name and always NUL-terminates it.
	snprintf(ref->name, sizeof(ref->name), "%s", createInfo->actionSetName);
	ref->priority = createInfo->priority;
	act_set->data = ref;

	// Both the return code and the resulting pointer are checked before the store is used.
	if (u_hashset_create(&ref->name_store) != 0 || ref->name_store == NULL) {
		oxr_handle_destroy(log, &act_set->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create name_store hashset");
	}
	if (u_hashset_create(&ref->loc_store) != 0 || ref->loc_store == NULL) {
		oxr_handle_destroy(log, &act_set->handle);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create loc_store hashset");
	}

	// The returned items are kept on the handle so that the destroy callback can remove exactly
	// these entries.
	u_hashset_add_cstr(inst->action_set_name_store, createInfo->actionSetName, &act_set->name_item);
	u_hashset_add_cstr(inst->action_set_loc_store, createInfo->localizedActionSetName, &act_set->loc_item);

	*out_act_set = act_set;
	return XR_SUCCESS;
}

static XrResult
oxr_action_handle_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	struct oxr_action *act = (struct oxr_action *)hb;
	// The set is reached through the action's parent pointer, which is set at creation.
	struct oxr_instance *inst = act->act_set->inst;
	oxr_action_ref_release(&act->data);
	pthread_mutex_lock(&inst->action_set_name_mutex);
	// The set's ref is read while holding the instance name mutex. If it is already gone, the
	// items are freed without touching any store.
	struct oxr_action_set_ref *set_ref = act->act_set->data;
	remove_name_item(set_ref != NULL ? set_ref->name_store : NULL, &act->name_item);
	remove_name_item(set_ref != NULL ? set_ref->loc_store : NULL, &act->loc_item);
	pthread_mutex_unlock(&inst->action_set_name_mutex);
	free(act);
	return XR_SUCCESS;
}

XrResult
oxr_action_create(struct oxr_logger *log,
                  struct oxr_action_set *act_set,
                  const XrActionCreateInfo *createInfo,
                  struct oxr_action **out_act)
{
	struct oxr_instance *inst = act_set->inst;
	struct oxr_subaction_paths subaction_paths;
	// Subaction paths are checked before anything is allocated. A bad path therefore fails with
	// XR_ERROR_PATH_UNSUPPORTED and leaves nothing to undo.
	if (!oxr_classify_subaction_paths(log, inst, createInfo->countSubactionPaths, createInfo->subactionPaths,
	                                  &subaction_paths)) {
		return XR_ERROR_PATH_UNSUPPORTED;
	}

	struct oxr_action *act = NULL;
	// The action becomes a child handle of its set. Attachment later finds the set's actions by
	// walking those children.
	XrResult ret = OXR_ALLOCATE_HANDLE(log, act, OXR_XR_DEBUG_ACTION, oxr_action_handle_destroy, &act_set->handle);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	act->act_set = act_set;

	struct oxr_action_ref *ref = calloc(1, sizeof(*ref));
	if (ref == NULL) {
		oxr_handle_destroy(log, &act->handle);
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate the action");
	}
	ref->refcount = 1;
	ref->act_key = __atomic_add_fetch(&g_act_key_gen, 1, __ATOMIC_ACQ_REL);
	act->act_key = ref->act_key;
	snprintf(ref->name, sizeof(ref->name), "%s", createInfo->actionName);
	ref->action_type = createInfo->actionType;
	ref->subaction_paths = subaction_paths;
	act->data = ref;

	// Each action's declared paths are ORed into its set's permitted paths. Sync uses these to
	// reject an active set whose subaction path no action declared. The `any` flag is not carried
	// over, and flags are only ever added here.
	struct oxr_subaction_paths *permitted = &act_set->data->permitted_subaction_paths;
	permitted->left |= subaction_paths.left;
	permitted->right |= subaction_paths.right;
	permitted->head |= subaction_paths.head;
	permitted->gamepad |= subaction_paths.gamepad;
	permitted->eyes |= subaction_paths.eyes;

	// Action names go into the set ref's own stores, not into the instance-wide ones.
	u_hashset_add_cstr(act_set->data->name_store, createInfo->actionName, &act->name_item);
	u_hashset_add_cstr(act_set->data->loc_store, createInfo->localizedActionName, &act->loc_item);

	*out_act = act;
	return XR_SUCCESS;
}

/*
 *
 * Binding.
 *
 */

void
oxr_action_cache_teardown(struct oxr_action_cache *cache)
{
	// Destroys each input's transform chain before freeing the arrays. The final memset zeroes the
	// counts, pointers, current state and stop_output_time, so a torn-down cache can be rebound or
	// torn down again.
	for (size_t i = 0; i < cache->input_count; i++) {
		oxr_input_transform_destroy(&cache->inputs[i].transforms);
	}
	free(cache->inputs);
	free(cache->outputs);
	memset(cache, 0, sizeof(*cache));
}

// Looks a profile name up through the device's alternate binding profile.
static bool
translate_name(const kvb_binding_profile *alternate, bool output, uint32_t from, uint32_t *out_name)
{
	// Without an alternate profile, the profile's name is used as the device name unchanged. With
	// one, the first entry whose `from` matches supplies the device name. An entry mapping to 0,
	// or no matching entry at all, means this device cannot serve the binding.
	if (alternate == NULL) {
		*out_name = from;
		return true;
	}
	if (output) {
		for (uint64_t i = 0; i < alternate->output_count; i++) {
			if (alternate->outputs[i].from == from) {
				*out_name = alternate->outputs[i].device;
				return *out_name != 0;
			}
		}
		return false;
	}
	for (uint64_t i = 0; i < alternate->input_count; i++) {
		if (alternate->inputs[i].from == from) {
			*out_name = alternate->inputs[i].device;
			return *out_name != 0;
		}
	}
	return false;
}

static bool
oxr_binding_resolve_on_device(struct oxr_action_attachment *act_attached,
                              kvb_device *xdev,
                              const kvb_binding_profile *alternate,
                              const struct oxr_binding *binding,
                              XrPath bound_path,
                              struct oxr_action_input *inputs,
                              uint32_t *input_count,
                              struct oxr_action_output *outputs,
                              uint32_t *output_count)
{
	// Vibration actions only ever bind outputs, and every other action type binds inputs. Each
	// call appends at most one entry, and a counter is advanced only on success.
	if (act_attached->act_ref->action_type == XR_ACTION_TYPE_VIBRATION_OUTPUT) {
		uint32_t name = 0;
		kvb_output *output = NULL;
		// The output name is first translated through the alternate profile and must then exist on
		// the device.
		if (!translate_name(alternate, true, binding->output, &name) || !oxr_xdev_find_output(xdev, name, &output)) {
			return false;
		}
		struct oxr_action_output *out = &outputs[(*output_count)++];
		out->xdev = xdev;
		out->name = name;
		out->bound_path = bound_path;
		return true;
	}

	uint32_t name = 0;
	kvb_input *input = NULL;
	if (!translate_name(alternate, false, binding->input, &name) || !oxr_xdev_find_input(xdev, name, &input)) {
		return false;
	}
	struct oxr_action_input *in = &inputs[(*input_count)++];
	// Zeroed so that the transform and dpad fields start empty.
	memset(in, 0, sizeof(*in));
	in->xdev = xdev;
	in->input = input;
	in->bound_path = bound_path;
	// The activate input is looked up on the device by its own name, without translation through
	// the alternate profile. It must exist for the binding to be accepted.
	if (binding->dpad_activate != 0) {
		kvb_input *activate = NULL;
		if (!oxr_xdev_find_input(xdev, binding->dpad_activate, &activate)) {
			// The binding is refused as a whole: an emulated dpad without the
			// input that arms it would report directions that the user
			// never pressed.
			(*input_count)--;
			return false;
		}
		in->dpad_activate_name = binding->dpad_activate;
		in->dpad_activate = activate;
	}
	return true;
}

static void
oxr_action_collect_bound_inputs(struct oxr_logger *log,
                                struct oxr_sink_logger *slog,
                                struct oxr_action_attachment *act_attached,
                                enum oxr_subaction_path_type type,
                                struct oxr_binding_profile *profile,
                                struct oxr_action_input *inputs,
                                uint32_t *input_count,
                                struct oxr_action_output *outputs,
                                uint32_t *output_count)
{
	// Fills the caller's arrays with every binding of this action that applies to one top-level
	// user path, tracing each candidate to slog. Nothing is collected when the role has no device
	// or no profile was found for it. The same holds when the profile neither names the device nor
	// appears among the device's alternate binding profiles.
	struct oxr_session *sess = act_attached->sess;
	struct oxr_instance *inst = sess_inst(sess);
	*input_count = 0;
	*output_count = 0;

	kvb_device *xdev = oxr_session_role_device(sess, type);
	oxr_sink_log_append(slog, "\tFor: %s\n", type_path_string(type));
	if (xdev == NULL) {
		oxr_sink_log_append(slog, "\t\tNo xdev!\n");
		return;
	}
	if (profile == NULL) {
		oxr_sink_log_append(slog, "\t\tNo profile!\n");
		return;
	}
	const char *profile_str = input_path_text(inst, profile->path);
	oxr_sink_log_append(slog, "\t\tProfile: %s\n", profile_str != NULL ? profile_str : "");

	const kvb_binding_profile *alternate = NULL;
	// The first alternate profile with the same name wins. It is used even when the device's own
	// name also matches the profile.
	for (uint64_t i = 0; i < xdev->binding_profile_count; i++) {
		if (xdev->binding_profiles[i].name == profile->name) {
			alternate = &xdev->binding_profiles[i];
			break;
		}
	}
	if (xdev->name != profile->name && alternate == NULL) {
		oxr_sink_log_append(slog, "\t\t\tProfile not for device and no xbp fallback!\n");
		return;
	}

	struct oxr_binding *bindings[OXR_MAX_BINDINGS_PER_ACTION];
	size_t binding_count = 0;
	// At most OXR_MAX_BINDINGS_PER_ACTION bindings are fetched. Each adds at most one input or
	// output, so this also bounds how many entries the caller's arrays receive.
	oxr_binding_profile_find_bindings_for_action(log, profile, act_attached->act_key, OXR_MAX_BINDINGS_PER_ACTION,
	                                             bindings, &binding_count);
	if (binding_count == 0) {
		oxr_sink_log_append(slog, "\t\t\tNo bindings!\n");
		return;
	}

	for (size_t i = 0; i < binding_count; i++) {
		struct oxr_binding *binding = bindings[i];
		XrPath bound_path = XR_NULL_PATH;
		// A binding can serve several actions, so the path recorded is the one preferred for this
		// action's key. If the key is absent, bound_path stays XR_NULL_PATH.
		for (size_t k = 0; k < binding->key_count; k++) {
			if (binding->act_keys[k] == act_attached->act_key) {
				bound_path = binding->paths[binding->preferred_binding_path_index[k]];
				break;
			}
		}
		const char *bound_str = input_path_text(inst, bound_path);
		oxr_sink_log_append(slog, "\t\t\tBinding: %s\n", bound_str != NULL ? bound_str : "");
		// Bindings meant for a different user path are traced and skipped.
		if (binding->subaction_type != type) {
			oxr_sink_log_append(slog, "\t\t\t\tRejected! (SUB PATH)\n");
			continue;
		}
		// Remembered so that the trace names an input only when this call actually added one. For
		// an output the name stays empty.
		uint32_t before = *input_count;
		bool ok = oxr_binding_resolve_on_device(act_attached, xdev, alternate, binding, bound_path, inputs,
		                                        input_count, outputs, output_count);
		if (!ok) {
			oxr_sink_log_append(slog, alternate != NULL ? "\t\t\t\tRejected! (NO XBINDING)\n"
			                                            : "\t\t\t\tRejected! (NO XDEV NAME)\n");
		} else if (alternate != NULL) {
			oxr_sink_log_append(slog, "\t\t\t\tBound (xbp)!\n");
		} else {
			char name[128] = "";
			if (*input_count > before) {
				input_name_text(name, sizeof(name), inputs[*input_count - 1].input->name);
			}
			oxr_sink_log_append(slog, "\t\t\t\tBound (xdev '%s'): %s!\n", xdev->str, name);
		}
	}
}

// The dpad direction a bound path names, if it names one under a
// thumbstick or trackpad.
static bool
oxr_path_has_dpad_parent(const char *start, const char *suffix)
{
	// Walks back from the start of the suffix to the nearest slash and tests only the segment
	// there. For example, with suffix "/dpad_up" in ".../thumbstick/dpad_up", the scan stops at
	// "/thumbstick/dpad_up", which matches. Any other segment, or no slash at all, gives false.
	const char *p = suffix;
	while (p > start) {
		p--;
		if (*p == '/') {
			static const char *parents[] = {"/thumbstick_", "/thumbstick/", "/trackpad_", "/trackpad/"};
			for (size_t i = 0; i < 4; i++) {
				if (strncmp(p, parents[i], strlen(parents[i])) == 0) {
					return true;
				}
			}
			return false;
		}
	}
	return false;
}

static bool
dpad_region_of(const char *path, uint32_t *out_region)
{
	static const struct
	{
		const char *suffix;
		uint32_t region;
	} suffixes[] = {
	    {"/dpad_left", OXR_DPAD_REGION_LEFT}, {"/dpad_right", OXR_DPAD_REGION_RIGHT},
	    {"/dpad_up", OXR_DPAD_REGION_UP},     {"/dpad_down", OXR_DPAD_REGION_DOWN},
	    {"/dpad_center", OXR_DPAD_REGION_CENTER},
	};
	// The path must end exactly in one of the five suffixes, and the segment before that suffix
	// must be a thumbstick or trackpad. For example, ".../thumbstick/dpad_left" gives LEFT, while
	// ".../input/dpad_left" gives false.
	size_t length = strlen(path);
	for (size_t i = 0; i < sizeof(suffixes) / sizeof(suffixes[0]); i++) {
		size_t n = strlen(suffixes[i].suffix);
		// The `length >= n` test keeps the comparison from reading before the start of the string.
		if (length >= n && strcmp(path + length - n, suffixes[i].suffix) == 0 &&
		    oxr_path_has_dpad_parent(path, path + length - n)) {
			*out_region = suffixes[i].region;
			return true;
		}
	}
	return false;
}

static const struct oxr_dpad_settings *
find_dpad_settings(struct oxr_binding_profile *profile, uint32_t act_set_key, struct oxr_instance *inst, const char *bound)
{
	// Settings are found first by action set key in the profile's dpad map, then by path prefix.
	// The first non-empty slot whose binding path is a prefix of the bound path wins; for example,
	// a slot for ".../thumbstick" matches ".../thumbstick/dpad_up". A NULL result is passed on to
	// the chain builder unchanged.
	if (profile->dpad_map == NULL) {
		return NULL;
	}
	struct oxr_dpad_entry *entry = oxr_binding_map_find(profile->dpad_map, act_set_key);
	if (entry == NULL) {
		return NULL;
	}
	for (size_t i = 0; i < OXR_MAX_DPAD_SETTINGS_PER_SET; i++) {
		if (entry->dpads[i].binding == XR_NULL_PATH) {
			continue;
		}
		const char *settings_path = input_path_text(inst, entry->dpads[i].binding);
		if (settings_path != NULL && strncmp(settings_path, bound, strlen(settings_path)) == 0) {
			return &entry->dpads[i];
		}
	}
	return NULL;
}

static void
oxr_action_cache_bind(struct oxr_logger *log,
                      struct oxr_sink_logger *slog,
                      struct oxr_action_attachment *act_attached,
                      struct oxr_action_cache *cache,
                      enum oxr_subaction_path_type type,
                      struct oxr_binding_profile *profile)
{
	struct oxr_instance *inst = sess_inst(act_attached->sess);
	struct oxr_action_ref *act_ref = act_attached->act_ref;
	// Rebuilds the cache from scratch. The old contents are torn down, candidates are collected on
	// the stack, and each input gets a transform chain from its device value to the action type.
	// Only inputs that get a chain are copied into a heap array sized to what was kept.
	oxr_action_cache_teardown(cache);

	struct oxr_action_input inputs[OXR_MAX_BINDINGS_PER_ACTION];
	struct oxr_action_output outputs[OXR_MAX_BINDINGS_PER_ACTION];
	uint32_t input_count = 0;
	uint32_t output_count = 0;
	oxr_action_collect_bound_inputs(log, slog, act_attached, type, profile, inputs, &input_count, outputs,
	                                &output_count);

	if (input_count > 0) {
		// The cache is marked active as soon as any input was collected, even if none survive the
		// transform step below.
		cache->current.active = true;
		uint32_t kept = 0;
		for (uint32_t i = 0; i < input_count; i++) {
			struct oxr_action_input *in = &inputs[i];
			char input_name[128] = "";
			input_name_text(input_name, sizeof(input_name), in->input->name);
			oxr_sink_log_append(slog, "\t\tFinding transforms for '%s' to action '%s' of type '%s'\n",
			                    input_name, act_ref->name, xr_action_type_to_str(act_ref->action_type));
			const char *bound = input_path_text(inst, in->bound_path);
			if (bound == NULL) {
				bound = "";
			}
			// The low byte of an input name is taken as its input type. The same rule is applied
			// to the activate input and when combining values at sync.
			uint32_t input_type = in->input->name & 0xff;
			uint32_t region = 0;
			bool ok;
			// A bound path ending in a dpad direction under a thumbstick or trackpad gets a dpad
			// chain. That chain also needs the region, the settings and the optional activate
			// input.
			if (dpad_region_of(bound, &region)) {
				const struct oxr_dpad_settings *settings =
				    find_dpad_settings(profile, act_attached->act_set_attached->act_set_key, inst, bound);
				// 0 when the binding has no activate input.
				uint32_t activation_type = in->dpad_activate != NULL ? (in->dpad_activate->name & 0xff) : 0;
				ok = oxr_input_transform_create_chain_dpad(log, slog, input_type, act_ref->action_type, bound,
				                                           settings, region, activation_type,
				                                           in->dpad_activate, &in->transforms,
				                                           &in->transform_count);
			} else {
				ok = oxr_input_transform_create_chain(log, slog, input_type, act_ref->action_type,
				                                      act_ref->name, bound, &in->transforms,
				                                      &in->transform_count);
			}
			if (!ok) {
				oxr_sink_log_append(slog, "\t\t\t\tRejected! (NO TRANSFORM)\n");
				continue;
			}
			// Moves the inputs that got a chain to the front. Since `kept` never exceeds `i`, no
			// entry is overwritten before it has been read.
			inputs[kept++] = *in;
		}
		if (kept > 0) {
			oxr_sink_log_append(slog, "\t\tBound to:\n");
			cache->inputs = calloc(kept, sizeof(*cache->inputs));
			// If the array cannot be allocated, the chains already built are destroyed. The cache
			// is then left with no inputs, although it stays marked active.
			if (cache->inputs == NULL) {
				for (uint32_t i = 0; i < kept; i++) {
					oxr_input_transform_destroy(&inputs[i].transforms);
				}
				oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate bound inputs");
			} else {
				for (uint32_t i = 0; i < kept; i++) {
					char input_name[128] = "";
					input_name_text(input_name, sizeof(input_name), inputs[i].input->name);
					oxr_sink_log_append(slog, "\t\t\t'%s' ('%s') on '%s' (%s)\n", input_name,
					                    kvb_input_type_to_str(inputs[i].input->name & 0xff),
					                    inputs[i].xdev->str, inputs[i].input->active ? "active" : "inactive");
					cache->inputs[i] = inputs[i];
				}
				cache->input_count = kept;
			}
		}
	}

	// Outputs need no transform, so every collected output is kept and copied as is.
	if (output_count > 0) {
		cache->current.active = true;
		cache->outputs = calloc(output_count, sizeof(*cache->outputs));
		if (cache->outputs == NULL) {
			oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate bound outputs");
		} else {
			memcpy(cache->outputs, outputs, output_count * sizeof(*outputs));
			cache->output_count = output_count;
		}
	}
}

void
oxr_action_attachment_bind(struct oxr_logger *log,
                           struct oxr_action_attachment *act_attached,
                           struct oxr_binding_profile *profiles[5])
{
	// Binds each cache the action may use, in k_cache_order, with `profiles` indexed the same way.
	// An action created with no subaction path or a null one uses all five caches.
	struct oxr_action_ref *act_ref = act_attached->act_ref;
	struct oxr_instance *inst = sess_inst(act_attached->sess);
	// The trace is always built but only written out when debug_bindings is set. It is freed
	// either way.
	struct oxr_sink_logger slog = {0};
	oxr_sink_log_append(&slog, ": Binding %s/%s\n", act_attached->act_set_attached->act_set_ref->name,
	                    act_ref->name);

	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		if (act_ref->subaction_paths.any || subaction_flag(&act_ref->subaction_paths, type)) {
			oxr_action_cache_bind(log, &slog, act_attached, cache_of(act_attached, type), type, profiles[i]);
		}
	}

	if (act_ref->action_type == XR_ACTION_TYPE_POSE_INPUT) {
		// Cleared so that a rebind never keeps an earlier choice. If no cache gets inputs, queries
		// on the any path find no flag set and read inactive.
		memset(&act_attached->any_pose_subaction_path, 0, sizeof(act_attached->any_pose_subaction_path));
		bool found = false;
		// The first allowed cache in k_cache_order that has inputs becomes the any pose. Left
		// therefore wins over right when both are bound.
		for (int i = 0; i < 5 && !found; i++) {
			enum oxr_subaction_path_type type = k_cache_order[i];
			bool allowed = act_ref->subaction_paths.any || subaction_flag(&act_ref->subaction_paths, type);
			if (allowed && cache_of(act_attached, type)->input_count > 0) {
				set_subaction_flag(&act_attached->any_pose_subaction_path, type);
				oxr_sink_log_append(&slog, "\tFor: <any>\n\t\tBinding any pose to %s.\n", type_report_name(type));
				found = true;
			}
		}
		if (!found) {
			oxr_sink_log_append(&slog, "\tFor: <any>\n\t\tNo active sub paths for the any pose!\n");
		}
	}

	oxr_sink_log_append(&slog, "\tDone");
	if (inst->debug_bindings) {
		oxr_log_sink(log, &slog);
	}
	oxr_sink_log_free(&slog);
}

/*
 *
 * Attachment.
 *
 */

static bool
ensure_maps(struct oxr_session *sess)
{
	struct oxr_session_actions *a = &sess->actions;
	// Each map is created only if it is absent, so a repeated attach reuses the existing maps.
	if (a->act_sets_attachments_by_key == NULL && u_hashmap_u64_create(&a->act_sets_attachments_by_key) != 0) {
		return false;
	}
	if (a->act_attachments_by_key == NULL && u_hashmap_u64_create(&a->act_attachments_by_key) != 0) {
		return false;
	}
	return a->act_sets_attachments_by_key != NULL && a->act_attachments_by_key != NULL;
}

XrResult
oxr_session_attach_action_sets(struct oxr_logger *log,
                               struct oxr_session *sess,
                               const XrSessionActionSetsAttachInfo *bindInfo)
{
	// Snapshots the instance's suggested binding profiles into the session and picks one profile
	// per top-level user path from the device currently in that role. It then builds an attachment
	// for every listed set and each of the set's child actions, binding every action right away.
	// Finally it publishes the chosen profile paths as the session's current profiles.
	struct oxr_instance *inst = sess_inst(sess);
	struct oxr_session_actions *a = &sess->actions;

	oxr_log(log, " [DIAG] xrAttachSessionActionSets: %u action sets, %zu profiles suggested to instance",
	        bindInfo->countActionSets, inst->binding_profile_count);

	if (!ensure_maps(sess)) {
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to create the attachment maps");
	}

	// Any earlier copy is freed first, so the session only holds the profiles cloned by this
	// attach.
	oxr_session_binding_profiles_free(log, sess);
	if (inst->binding_profile_count > 0) {
		a->binding_profiles = calloc(inst->binding_profile_count, sizeof(*a->binding_profiles));
		if (a->binding_profiles == NULL) {
			return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to copy the binding profiles");
		}
		for (size_t i = 0; i < inst->binding_profile_count; i++) {
			if (!oxr_binding_profile_clone(&inst->binding_profiles[i], &a->binding_profiles[i])) {
				// The count is set to the number already cloned so that the free call releases
				// exactly those.
				a->binding_profile_count = i;
				oxr_session_binding_profiles_free(log, sess);
				return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to copy the binding profiles");
			}
		}
		a->binding_profile_count = inst->binding_profile_count;
	}
	oxr_log(log, " [DIAG] xrAttachSessionActionSets: %zu profiles cloned to session", a->binding_profile_count);

	// Indexed like k_cache_order: 0 is left, 1 right, 2 head, 3 gamepad and 4 eyes. A slot stays
	// NULL unless a profile is found for it.
	struct oxr_binding_profile *profiles[5] = {NULL, NULL, NULL, NULL, NULL};
	for (int i = 0; i < 5; i++) {
		oxr_find_profile_for_device(log, sess, oxr_session_role_device(sess, k_cache_order[i]), &profiles[i]);
	}

	struct oxr_action_set_attachment *sets = calloc(bindInfo->countActionSets, sizeof(*sets));
	if (sets == NULL) {
		return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate the set attachments");
	}
	a->act_set_attachments = sets;
	a->action_set_attachment_count = bindInfo->countActionSets;

	for (uint32_t i = 0; i < bindInfo->countActionSets; i++) {
		// Each handle is turned back into its object by address. The attachment keeps the set's
		// shared ref, not the handle.
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)bindInfo->actionSets[i]);
		struct oxr_action_set_attachment *set_attached = &sets[i];
		act_set->data->attached = true;
		oxr_action_set_ref_reference(act_set->data);
		set_attached->act_set_ref = act_set->data;
		set_attached->sess = sess;
		set_attached->act_set_key = act_set->act_set_key;
		// Keyed by act_set_key, so sync and the occlusion check can reach this attachment from any
		// handle of the set.
		u_hashmap_u64_insert(a->act_sets_attachments_by_key, set_attached->act_set_key, set_attached);

		size_t child_count = 0;
		// Actions are the set's non-NULL handle children. They are counted first so that the array
		// is sized exactly.
		for (size_t c = 0; c < XRT_MAX_HANDLE_CHILDREN; c++) {
			if (act_set->handle.children[c] != NULL) {
				child_count++;
			}
		}
		if (child_count == 0) {
			continue;
		}
		set_attached->act_attachments = calloc(child_count, sizeof(*set_attached->act_attachments));
		if (set_attached->act_attachments == NULL) {
			return oxr_log_error(log, XR_ERROR_OUT_OF_MEMORY, "Failed to allocate the action attachments");
		}
		set_attached->action_attachment_count = child_count;
		size_t n = 0;
		for (size_t c = 0; c < XRT_MAX_HANDLE_CHILDREN; c++) {
			struct oxr_action *act = (struct oxr_action *)act_set->handle.children[c];
			if (act == NULL) {
				continue;
			}
			struct oxr_action_attachment *act_attached = &set_attached->act_attachments[n++];
			act_attached->act_set_attached = set_attached;
			oxr_action_ref_reference(act->data);
			act_attached->act_ref = act->data;
			act_attached->sess = sess;
			act_attached->act_key = act->act_key;
			// Keyed by act_key, which is how the state queries and haptics find this attachment.
			u_hashmap_u64_insert(a->act_attachments_by_key, act_attached->act_key, act_attached);
			// Each action is bound as soon as its attachment is filled in, using the profiles
			// chosen once for all sets.
			oxr_action_attachment_bind(log, act_attached, profiles);
		}
	}

	// Same order as `profiles`, so each current profile path lines up with its user path.
	XrPath *current[5] = {&a->left, &a->right, &a->head, &a->gamepad, &a->eyes};
	bool any_found = false;
	for (int i = 0; i < 5; i++) {
		*current[i] = profiles[i] != NULL ? profiles[i]->path : XR_NULL_PATH;
		any_found |= profiles[i] != NULL;
	}
	if (any_found) {
		// This release store pairs with the exchange in oxr_session_queue_profile_change, which
		// turns the flag into a single event.
		__atomic_store_n(&a->profile_change_pending, true, __ATOMIC_RELEASE);
	}

	const char *left = input_path_text(inst, a->left);
	const char *right = input_path_text(inst, a->right);
	oxr_log(log, " [DIAG] xrAttachSessionActionSets RESULT: left='%s' right='%s'",
	        left != NULL ? left : "XR_NULL_PATH", right != NULL ? right : "XR_NULL_PATH");

	return input_session_success(sess);
}

void
oxr_action_set_attachment_destroy(struct oxr_action_set_attachment *set_attached)
{
	// Undoes one set attachment. For each action it removes the map entry, tears down the five
	// caches and drops the action ref; then it removes the set's entry and drops the set ref. The
	// map removals are skipped when the session or the maps are absent.
	struct oxr_session *sess = set_attached->sess;
	for (size_t i = 0; i < set_attached->action_attachment_count; i++) {
		struct oxr_action_attachment *act_attached = &set_attached->act_attachments[i];
		if (sess != NULL && sess->actions.act_attachments_by_key != NULL) {
			u_hashmap_u64_remove(sess->actions.act_attachments_by_key, act_attached->act_key);
		}
		oxr_action_cache_teardown(&act_attached->left);
		oxr_action_cache_teardown(&act_attached->right);
		oxr_action_cache_teardown(&act_attached->head);
		oxr_action_cache_teardown(&act_attached->gamepad);
		oxr_action_cache_teardown(&act_attached->eyes);
		oxr_action_ref_release(&act_attached->act_ref);
	}
	free(set_attached->act_attachments);
	set_attached->act_attachments = NULL;
	set_attached->action_attachment_count = 0;
	if (sess != NULL && sess->actions.act_sets_attachments_by_key != NULL) {
		u_hashmap_u64_remove(sess->actions.act_sets_attachments_by_key, set_attached->act_set_key);
	}
	oxr_action_set_ref_release(&set_attached->act_set_ref);
}

void
oxr_session_actions_destroy(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_session_actions *a = &sess->actions;
	// Set attachments are destroyed before the maps they were entered in. The binding profile
	// copies and conformance state go last.
	for (size_t i = 0; i < a->action_set_attachment_count; i++) {
		oxr_action_set_attachment_destroy(&a->act_set_attachments[i]);
	}
	free(a->act_set_attachments);
	a->act_set_attachments = NULL;
	a->action_set_attachment_count = 0;
	u_hashmap_u64_destroy(&a->act_sets_attachments_by_key);
	u_hashmap_u64_destroy(&a->act_attachments_by_key);
	oxr_session_binding_profiles_free(log, sess);
	oxr_conformance_fini(sess);
}

static struct oxr_action_attachment *
find_action_attachment(struct oxr_session *sess, uint32_t act_key)
{
	// Gives NULL when the map was never created or the key is not in it.
	void *item = NULL;
	if (sess->actions.act_attachments_by_key == NULL ||
	    u_hashmap_u64_find(sess->actions.act_attachments_by_key, act_key, &item) != 0) {
		return NULL;
	}
	return (struct oxr_action_attachment *)item;
}

static struct oxr_action_set_attachment *
find_set_attachment(struct oxr_session *sess, uint32_t act_set_key)
{
	void *item = NULL;
	if (sess->actions.act_sets_attachments_by_key == NULL ||
	    u_hashmap_u64_find(sess->actions.act_sets_attachments_by_key, act_set_key, &item) != 0) {
		return NULL;
	}
	return (struct oxr_action_set_attachment *)item;
}

XrResult
oxr_action_enumerate_bound_sources(struct oxr_logger *log,
                                   struct oxr_session *sess,
                                   uint32_t act_key,
                                   uint32_t sourceCapacityInput,
                                   uint32_t *sourceCountOutput,
                                   XrPath *sources)
{
	// Gathers distinct bound paths across the five caches, in k_cache_order with inputs before
	// outputs. It then follows the two-call idiom: a capacity of 0 only reports the count, and a
	// smaller nonzero capacity fails with XR_ERROR_SIZE_INSUFFICIENT after the count is set.
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "act_key did not find any action");
	}

	// Each cache holds at most 32 inputs and 32 outputs, so five caches can
	// never name more than this many distinct paths.
	XrPath paths[5 * 2 * OXR_MAX_BINDINGS_PER_ACTION];
	uint32_t count = 0;
	for (int i = 0; i < 5; i++) {
		struct oxr_action_cache *cache = cache_of(act_attached, k_cache_order[i]);
		for (size_t k = 0; k < cache->input_count + cache->output_count; k++) {
			XrPath path = k < cache->input_count ? cache->inputs[k].bound_path
			                                     : cache->outputs[k - cache->input_count].bound_path;
			bool seen = false;
			// Linear duplicate scan. A path bound in two caches, say left and right, is counted
			// once.
			for (uint32_t j = 0; j < count; j++) {
				seen |= paths[j] == path;
			}
			if (!seen) {
				paths[count++] = path;
			}
		}
	}

	// Checked only after collection; nothing above writes through this pointer.
	if (sourceCountOutput == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "sourceCountOutput");
	}
	*sourceCountOutput = count;
	if (sourceCapacityInput == 0) {
		return input_session_success(sess);
	}
	if (sourceCapacityInput < count) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "sourceCapacityInput");
	}
	for (uint32_t i = 0; i < count; i++) {
		sources[i] = paths[i];
	}
	return input_session_success(sess);
}

XrResult
oxr_action_get_pose_input(struct oxr_session *sess,
                          uint32_t act_key,
                          const struct oxr_subaction_paths *subaction_paths,
                          struct oxr_action_input **out_input)
{
	// Gives the first input of the first active cache among the requested paths, in k_cache_order.
	// The `any` path is replaced by the one picked at bind time. *out_input is left untouched when
	// nothing matches, including for an unknown key, and XR_SUCCESS is returned every time.
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return XR_SUCCESS;
	}
	struct oxr_subaction_paths paths = *subaction_paths;
	if (paths.any) {
		paths = act_attached->any_pose_subaction_path;
	}
	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		struct oxr_action_cache *cache = cache_of(act_attached, type);
		if (subaction_flag(&paths, type) && cache->current.active && cache->input_count > 0) {
			*out_input = &cache->inputs[0];
			return XR_SUCCESS;
		}
	}
	return XR_SUCCESS;
}

/*
 *
 * Sync.
 *
 */

static uint32_t
set_priority(const struct oxr_action_set_ref *ref, const XrActiveActionSetPrioritiesEXT *priorities)
{
	// An override in the EXT priorities struct takes precedence over the priority given at
	// creation. The first entry naming this set is used.
	if (priorities != NULL) {
		for (uint32_t i = 0; i < priorities->actionSetPriorityCount; i++) {
			struct oxr_action_set *act_set =
			    (struct oxr_action_set *)oxr_handle_address((uint64_t)priorities->actionSetPriorities[i].actionSet);
			if (act_set != NULL && act_set->act_set_key == ref->act_set_key) {
				return priorities->actionSetPriorities[i].priorityOverride;
			}
		}
	}
	return ref->priority;
}

static bool
oxr_action_set_attachment_binds_path(struct oxr_action_set_attachment *set_attached, XrPath path)
{
	// True if any input of any action in the set is bound to exactly this path. Outputs are not
	// considered.
	for (size_t i = 0; i < set_attached->action_attachment_count; i++) {
		struct oxr_action_attachment *act_attached = &set_attached->act_attachments[i];
		for (int c = 0; c < 5; c++) {
			struct oxr_action_cache *cache = cache_of(act_attached, k_cache_order[c]);
			for (size_t k = 0; k < cache->input_count; k++) {
				if (cache->inputs[k].bound_path == path) {
					return true;
				}
			}
		}
	}
	return false;
}

static bool
oxr_input_is_occluded(struct oxr_session *sess,
                      uint32_t count,
                      const XrActiveActionSet *active,
                      const struct oxr_subaction_paths *cache_paths,
                      struct oxr_action_attachment *act_attached,
                      struct oxr_action_input *input,
                      const XrActiveActionSetPrioritiesEXT *priorities)
{
	// An input is hidden when another active set with strictly higher priority requested an
	// overlapping subaction path, or `any`, and binds the same path. For example, if sets A
	// (priority 1) and B (priority 2) both bind a left-hand trigger path and B requested left, A's
	// input is skipped. Equal priorities never occlude.
	struct oxr_action_set_attachment *own = act_attached->act_set_attached;
	uint32_t own_priority = set_priority(own->act_set_ref, priorities);
	for (uint32_t i = 0; i < count; i++) {
		// Sync has already checked that every handle in `active` resolves to an attached set.
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)active[i].actionSet);
		if (act_set->act_set_key == own->act_set_key) {
			continue;
		}
		struct oxr_action_set_attachment *other = find_set_attachment(sess, act_set->act_set_key);
		if (other == NULL) {
			continue;
		}
		if (set_priority(other->act_set_ref, priorities) <= own_priority) {
			continue;
		}
		const struct oxr_subaction_paths *req = &other->requested_subaction_paths;
		bool overlaps = req->any || (cache_paths->left && req->left) || (cache_paths->right && req->right) ||
		                (cache_paths->head && req->head) || (cache_paths->gamepad && req->gamepad) ||
		                (cache_paths->eyes && req->eyes);
		if (overlaps && oxr_action_set_attachment_binds_path(other, input->bound_path)) {
			return true;
		}
	}
	return false;
}

static bool
oxr_input_combine_input(struct oxr_session *sess,
                        uint32_t count,
                        const XrActiveActionSet *active,
                        struct oxr_action_attachment *act_attached,
                        const struct oxr_subaction_paths *cache_paths,
                        struct oxr_action_cache *cache,
                        struct oxr_input_value_tagged *out_value,
                        int64_t *out_timestamp,
                        bool *out_any_active,
                        const XrActiveActionSetPrioritiesEXT *priorities)
{
	*out_any_active = false;
	// Merges all inputs of one cache into one value. Occluded or inactive inputs are skipped, and
	// the conformance layer may override an input's value and time by bound path. After
	// transforms, floats keep the largest magnitude, vectors the greatest length, and booleans are
	// ORed. A transform failure aborts the whole merge.
	memset(out_value, 0, sizeof(*out_value));
	if (cache->input_count == 0) {
		return true;
	}

	struct oxr_input_value_tagged result = {0};
	// The starting time is the first input's, even if that input is skipped below.
	int64_t timestamp = cache->inputs[0].input->timestamp;
	bool any_active = false;
	for (size_t i = 0; i < cache->input_count; i++) {
		struct oxr_action_input *in = &cache->inputs[i];
		if (oxr_input_is_occluded(sess, count, active, cache_paths, act_attached, in, priorities) ||
		    !in->input->active) {
			continue;
		}
		any_active = true;

		struct oxr_input_value_tagged raw = {0};
		raw.type = in->input->name & 0xff;
		int64_t input_timestamp = in->input->timestamp;
		union oxr_input_value override_value;
		int64_t override_timestamp = 0;
		if (oxr_conformance_get_input_state(sess, in->bound_path, &override_value, &override_timestamp)) {
			raw.value = override_value;
			input_timestamp = override_timestamp;
		} else {
			memcpy(&raw.value, &in->input->value, sizeof(raw.value));
		}

		struct oxr_input_value_tagged value;
		if (!oxr_input_transform_process(in->transforms, in->transform_count, &raw, &value)) {
			return false;
		}

		switch (value.type) {
		case KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE:
		case KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE:
			// Strictly greater, so on a tie the earlier input keeps both its value and its time.
			// For example, -0.8 replaces 0.5, because 0.8 > 0.5.
			if (fabsf(value.value.vec1) > fabsf(result.value.vec1)) {
				result.value.vec1 = value.value.vec1;
				timestamp = input_timestamp;
			}
			break;
		case KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE: {
			// Squared lengths are enough to compare, so no square root is taken.
			float length = value.value.vec2.x * value.value.vec2.x + value.value.vec2.y * value.value.vec2.y;
			float kept = result.value.vec2.x * result.value.vec2.x + result.value.vec2.y * result.value.vec2.y;
			if (length > kept) {
				result.value.vec2 = value.value.vec2;
				timestamp = input_timestamp;
			}
			break;
		}
		case KVB_INPUT_TYPE_BOOLEAN:
			if (value.value.boolean) {
				// The earliest press counts.
				if (input_timestamp < timestamp) {
					timestamp = input_timestamp;
				}
				result.value.boolean = true;
			} else if (!result.value.boolean && input_timestamp > timestamp) {
				// While nothing is pressed, the latest release counts.
				timestamp = input_timestamp;
			}
			break;
		default: break;
		}
		// The type ends up as that of the last input processed.
		result.type = value.type;
	}
	*out_value = result;
	*out_timestamp = timestamp;
	*out_any_active = any_active;
	return true;
}

static bool
values_differ(uint32_t type, const union oxr_input_value *a, const union oxr_input_value *b)
{
	switch (type) {
	case KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE:
	// Uses !(a == b), so a NaN value always counts as changed. Unknown types never count as
	// changed.
	case KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE: return !(a->vec1 == b->vec1);
	case KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE: return !(a->vec2.x == b->vec2.x) || !(a->vec2.y == b->vec2.y);
	case KVB_INPUT_TYPE_BOOLEAN: return a->boolean != b->boolean;
	default: return false;
	}
}

static void
oxr_action_cache_update(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t count,
                        const XrActiveActionSet *active,
                        struct oxr_action_attachment *act_attached,
                        struct oxr_action_cache *cache,
                        int64_t now,
                        const struct oxr_subaction_paths *cache_paths,
                        bool selected,
                        const XrActiveActionSetPrioritiesEXT *priorities)
{
	// An unselected cache stops any pending vibration and reads inactive.
	if (!selected) {
		if (cache->stop_output_time > 0) {
			oxr_action_cache_stop_output(log, sess, cache);
		}
		memset(&cache->current, 0, sizeof(cache->current));
		return;
	}
	// An output cache stays active while selected. It stops its vibration once a pending stop time
	// has passed, where 0 means nothing is pending.
	if (cache->output_count > 0) {
		cache->current.active = true;
		if (cache->stop_output_time > 0 && cache->stop_output_time < now) {
			oxr_action_cache_stop_output(log, sess, cache);
		}
		return;
	}
	if (cache->input_count == 0) {
		return;
	}

	struct oxr_input_value_tagged combined;
	int64_t timestamp = 0;
	bool any_active = false;
	if (!oxr_input_combine_input(sess, count, active, act_attached, cache_paths, cache, &combined, &timestamp,
	                             &any_active, priorities)) {
		oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to get/combine input values '%s'",
		              act_attached->act_ref->name);
		return;
	}
	// Outside FOCUSED, or when every input was inactive or occluded, the state is cleared instead
	// of updated.
	if (oxr_session_get_state(sess) != XR_SESSION_STATE_FOCUSED || !any_active) {
		memset(&cache->current, 0, sizeof(cache->current));
		return;
	}

	struct oxr_action_state previous = cache->current;
	bool changed = false;
	switch (combined.type) {
	case KVB_INPUT_TYPE_VEC1_ZERO_TO_ONE:
	case KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE:
		// `changed` requires a previous active state. The first sync after activation therefore
		// reports changed as false, while still taking the new timestamp.
		changed = previous.active && values_differ(combined.type, &previous.value, &combined.value);
		cache->current.value.vec1 = combined.value.vec1;
		break;
	case KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE:
		changed = previous.active && values_differ(combined.type, &previous.value, &combined.value);
		cache->current.value.vec2 = combined.value.vec2;
		break;
	case KVB_INPUT_TYPE_BOOLEAN:
		changed = previous.active && values_differ(combined.type, &previous.value, &combined.value);
		cache->current.value.boolean = combined.value.boolean;
		break;
	case KVB_INPUT_TYPE_POSE:
		// Poses are located, not combined: only the activity is kept.
		cache->current.active = true;
		return;
	default: break;
	}
	cache->current.active = true;
	cache->current.changed = changed;
	// Otherwise the time of the last change is kept, so lastChangeTime only moves on a change or
	// on activation. For example, a boolean going from false to true takes the press time.
	if (changed || !previous.active) {
		cache->current.timestamp = timestamp;
	}
}

static void
oxr_action_attachment_update(struct oxr_logger *log,
                             struct oxr_session *sess,
                             uint32_t count,
                             const XrActiveActionSet *active,
                             struct oxr_action_attachment *act_attached,
                             int64_t now,
                             const struct oxr_subaction_paths *requested,
                             const XrActiveActionSetPrioritiesEXT *priorities)
{
	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		// Each cache sees only its own path flag for occlusion, while selection comes from the
		// set's requested paths.
		struct oxr_subaction_paths own = {0};
		set_subaction_flag(&own, type);
		bool selected = requested->any || subaction_flag(requested, type);
		oxr_action_cache_update(log, sess, count, active, act_attached, cache_of(act_attached, type), now, &own,
		                        selected, priorities);
	}

	// After the caches, any_state is built from the active caches: booleans are ORed, floats take
	// the largest signed value, and vectors take the longest. Pose and vibration actions keep
	// any_state cleared.
	struct oxr_action_state previous = act_attached->any_state;
	memset(&act_attached->any_state, 0, sizeof(act_attached->any_state));
	XrActionType type = act_attached->act_ref->action_type;
	if (type == XR_ACTION_TYPE_POSE_INPUT || type == XR_ACTION_TYPE_VIBRATION_OUTPUT) {
		return;
	}

	struct oxr_action_state next = {0};
	int64_t candidate = 0;
	// These start below every float in range and every squared length, so the first active cache
	// always wins the first comparison.
	float best_float = -2.0f;
	float best_length = -1.0f;
	uint32_t value_type = KVB_INPUT_TYPE_BOOLEAN;
	for (int i = 0; i < 5; i++) {
		struct oxr_action_cache *cache = cache_of(act_attached, k_cache_order[i]);
		if (!cache->current.active) {
			continue;
		}
		next.active = true;
		if (type == XR_ACTION_TYPE_BOOLEAN_INPUT) {
			next.value.boolean |= cache->current.value.boolean;
			// For booleans, the candidate time is that of the last active cache in order, whether
			// or not it is the one that is true.
			candidate = cache->current.timestamp;
		} else if (type == XR_ACTION_TYPE_FLOAT_INPUT) {
			value_type = KVB_INPUT_TYPE_VEC1_MINUS_ONE_TO_ONE;
			if (cache->current.value.vec1 > best_float) {
				best_float = cache->current.value.vec1;
				next.value.vec1 = best_float;
				candidate = cache->current.timestamp;
			}
		} else if (type == XR_ACTION_TYPE_VECTOR2F_INPUT) {
			value_type = KVB_INPUT_TYPE_VEC2_MINUS_ONE_TO_ONE;
			float x = cache->current.value.vec2.x;
			float y = cache->current.value.vec2.y;
			if (x * x + y * y > best_length) {
				best_length = x * x + y * y;
				next.value.vec2 = cache->current.value.vec2;
				candidate = cache->current.timestamp;
			}
		}
	}
	if (!next.active) {
		return;
	}
	next.changed = previous.active && values_differ(value_type, &previous.value, &next.value);
	next.timestamp = (next.changed || !previous.active) ? candidate : previous.timestamp;
	act_attached->any_state = next;

	// Diagnostic trace of boolean edges only; it does not affect any state.
	if (type == XR_ACTION_TYPE_BOOLEAN_INPUT && previous.active &&
	    previous.value.boolean != next.value.boolean && oxr_qtrace_enabled() &&
	    u_log_get_global_level() <= U_LOGGING_WARN) {
		U_LOG_W("[QTRACE] ACTION BOOL EDGE '%s' -> %s (sess=%p)", act_attached->act_ref->name,
		        next.value.boolean ? "TRUE" : "FALSE", (void *)sess);
	}
}

static XrResult
state_result(struct oxr_session *sess)
{
	// Used for sync and haptics: FOCUSED gives success, LOSS_PENDING gives
	// XR_SESSION_LOSS_PENDING, and every other state gives XR_SESSION_NOT_FOCUSED.
	const XrSessionState state = oxr_session_get_state(sess);
	if (state == XR_SESSION_STATE_FOCUSED) {
		return XR_SUCCESS;
	}
	if (state == XR_SESSION_STATE_LOSS_PENDING) {
		return XR_SESSION_LOSS_PENDING;
	}
	return XR_SESSION_NOT_FOCUSED;
}

void
oxr_session_queue_profile_change(struct oxr_logger *log, struct oxr_session *sess)
{
	// The exchange reads and clears the flag in one step, so each flagged attach yields exactly
	// one event, even with concurrent callers.
	if (__atomic_exchange_n(&sess->actions.profile_change_pending, false, __ATOMIC_ACQ_REL)) {
		oxr_event_push_XrEventDataInteractionProfileChanged(log, sess);
	}
}

XrResult
oxr_session_sync_actions(struct oxr_logger *log,
                         struct oxr_session *sess,
                         uint32_t countActiveActionSets,
                         const XrActiveActionSet *activeActionSets,
                         const XrActiveActionSetPrioritiesEXT *priorities)
{
	struct oxr_instance *inst = sess_inst(sess);
	// Every active set is validated first, so an unattached set fails before any device is polled
	// or any state changes.
	for (uint32_t i = 0; i < countActiveActionSets; i++) {
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)activeActionSets[i].actionSet);
		if (act_set == NULL || find_set_attachment(sess, act_set->act_set_key) == NULL) {
			return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED,
			                     "(actionSets[%i].actionSet) action set '%s' has not been attached to this session",
			                     (int)i, act_set != NULL ? act_set->data->name : "NULL");
		}
	}

	int64_t now = time_state_get_now(inst->timekeeping);

	kvb_system_devices *xsysd = inst->xsysd;
	if (xsysd != NULL) {
		// The loop is bounded by both the live device count and the fixed maximum.
		for (uint64_t i = 0; i < xsysd->xdev_count && i < KVB_SYSTEM_MAX_DEVICES; i++) {
			kvb_device *xdev = xsysd->xdevs[i];
			if (xdev == NULL || xdev->update_inputs == NULL) {
				continue;
			}
			kvb_result xret = kvb_device_update_inputs(xdev);
			// An IPC failure marks the session lost and returns XR_ERROR_INSTANCE_LOST; other
			// errors become runtime failures. Either aborts before any action state is updated.
			if (xret == KVB_ERROR_IPC_FAILURE) {
				sess->lost = true;
				return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to oxr_action_sync_data failed");
			}
			if (xret != KVB_SUCCESS) {
				return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to oxr_action_sync_data failed");
			}
		}
	}

	struct oxr_session_actions *a = &sess->actions;
	for (size_t i = 0; i < a->action_set_attachment_count; i++) {
		// Cleared on every sync, so a set not listed this time has no requested paths and all of
		// its actions read inactive.
		memset(&a->act_set_attachments[i].requested_subaction_paths, 0,
		       sizeof(a->act_set_attachments[i].requested_subaction_paths));
	}

	for (uint32_t i = 0; i < countActiveActionSets; i++) {
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)activeActionSets[i].actionSet);
		struct oxr_action_set_attachment *set_attached = find_set_attachment(sess, act_set->act_set_key);
		struct oxr_subaction_paths paths;
		// One path per entry, where XR_NULL_PATH means `any`. A set listed several times
		// accumulates the flags of all its entries.
		if (!oxr_classify_subaction_paths(log, inst, 1, &activeActionSets[i].subactionPath, &paths)) {
			return XR_ERROR_PATH_UNSUPPORTED;
		}
		struct oxr_subaction_paths *req = &set_attached->requested_subaction_paths;
		req->any |= paths.any;
		req->left |= paths.left;
		req->right |= paths.right;
		req->head |= paths.head;
		req->gamepad |= paths.gamepad;
		req->eyes |= paths.eyes;
		// A specific path must have been declared by at least one action of the set when it was
		// created.
		if (!paths.any) {
			const struct oxr_subaction_paths *permitted = &set_attached->act_set_ref->permitted_subaction_paths;
			bool declared = (paths.left && permitted->left) || (paths.right && permitted->right) ||
			                (paths.head && permitted->head) || (paths.gamepad && permitted->gamepad) ||
			                (paths.eyes && permitted->eyes);
			if (!declared) {
				return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED,
				                     "No action with specified subactionpath in actionset");
			}
		}
	}

	// Updates every attached action, including those of sets absent from this call, which clear
	// their states.
	for (size_t i = 0; i < a->action_set_attachment_count; i++) {
		struct oxr_action_set_attachment *set_attached = &a->act_set_attachments[i];
		for (size_t k = 0; k < set_attached->action_attachment_count; k++) {
			oxr_action_attachment_update(log, sess, countActiveActionSets, activeActionSets,
			                             &set_attached->act_attachments[k], now,
			                             &set_attached->requested_subaction_paths, priorities);
		}
	}

	return state_result(sess);
}

/*
 *
 * State queries.
 *
 */

static const struct oxr_action_state *
selected_state(struct oxr_action_attachment *act_attached, struct oxr_subaction_paths paths)
{
	// Checked in the order any, head, left, right, gamepad. Eyes is never chosen here, so a query
	// for eyes alone gets NULL and reads inactive.
	if (paths.any) {
		return &act_attached->any_state;
	}
	if (paths.head) {
		return &act_attached->head.current;
	}
	if (paths.left) {
		return &act_attached->left.current;
	}
	if (paths.right) {
		return &act_attached->right.current;
	}
	if (paths.gamepad) {
		return &act_attached->gamepad.current;
	}
	return NULL;
}

XrResult
oxr_action_get_boolean(struct oxr_logger *log,
                       struct oxr_session *sess,
                       uint32_t act_key,
                       struct oxr_subaction_paths subaction_paths,
                       XrActionStateBoolean *data)
{
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	// Output is reset to inactive defaults first, so an unmatched or inactive state returns zeros
	// with isActive false.
	data->currentState = XR_FALSE;
	data->changedSinceLastSync = XR_FALSE;
	data->lastChangeTime = 0;
	data->isActive = XR_FALSE;
	const struct oxr_action_state *state = selected_state(act_attached, subaction_paths);
	if (state != NULL && state->active) {
		data->currentState = state->value.boolean ? XR_TRUE : XR_FALSE;
		data->changedSinceLastSync = state->changed ? XR_TRUE : XR_FALSE;
		// The stored timestamp is on the monotonic clock and is converted for the application.
		data->lastChangeTime = time_state_monotonic_to_ts_ns(sess_inst(sess)->timekeeping, state->timestamp);
		data->isActive = XR_TRUE;
	}
	return input_session_success(sess);
}

XrResult
oxr_action_get_float(struct oxr_logger *log,
                     struct oxr_session *sess,
                     uint32_t act_key,
                     struct oxr_subaction_paths subaction_paths,
                     XrActionStateFloat *data)
{
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	// Same rules as oxr_action_get_boolean, reading the float value.
	data->currentState = 0.0f;
	data->changedSinceLastSync = XR_FALSE;
	data->lastChangeTime = 0;
	data->isActive = XR_FALSE;
	const struct oxr_action_state *state = selected_state(act_attached, subaction_paths);
	if (state != NULL && state->active) {
		data->currentState = state->value.vec1;
		data->changedSinceLastSync = state->changed ? XR_TRUE : XR_FALSE;
		data->lastChangeTime = time_state_monotonic_to_ts_ns(sess_inst(sess)->timekeeping, state->timestamp);
		data->isActive = XR_TRUE;
	}
	return input_session_success(sess);
}

XrResult
oxr_action_get_vector2f(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t act_key,
                        struct oxr_subaction_paths subaction_paths,
                        XrActionStateVector2f *data)
{
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	// Same rules as oxr_action_get_boolean, reading both vector components.
	data->currentState.x = 0.0f;
	data->currentState.y = 0.0f;
	data->changedSinceLastSync = XR_FALSE;
	data->lastChangeTime = 0;
	data->isActive = XR_FALSE;
	const struct oxr_action_state *state = selected_state(act_attached, subaction_paths);
	if (state != NULL && state->active) {
		data->currentState.x = state->value.vec2.x;
		data->currentState.y = state->value.vec2.y;
		data->changedSinceLastSync = state->changed ? XR_TRUE : XR_FALSE;
		data->lastChangeTime = time_state_monotonic_to_ts_ns(sess_inst(sess)->timekeeping, state->timestamp);
		data->isActive = XR_TRUE;
	}
	return input_session_success(sess);
}

XrResult
oxr_action_get_pose(struct oxr_logger *log,
                    struct oxr_session *sess,
                    uint32_t act_key,
                    struct oxr_subaction_paths subaction_paths,
                    XrActionStatePose *data)
{
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	// The pose is active if any requested path's cache is active, with `any` standing for the path
	// chosen at bind time. Only isActive is written.
	struct oxr_subaction_paths paths = subaction_paths.any ? act_attached->any_pose_subaction_path : subaction_paths;
	bool active = false;
	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		if (subaction_flag(&paths, type)) {
			active |= cache_of(act_attached, type)->current.active;
		}
	}
	data->isActive = active ? XR_TRUE : XR_FALSE;
	return input_session_success(sess);
}

/*
 *
 * Haptics.
 *
 */

void
oxr_action_cache_stop_output(struct oxr_logger *log, struct oxr_session *sess, struct oxr_action_cache *cache)
{
	union kvb_output_value stop;
	// Sends an all-zero value to each output whose device has a set_output hook, then clears the
	// pending stop time.
	memset(&stop, 0, sizeof(stop));
	for (size_t i = 0; i < cache->output_count; i++) {
		struct oxr_action_output *out = &cache->outputs[i];
		if (out->xdev->set_output != NULL) {
			kvb_device_set_output(out->xdev, out->name, &stop);
		}
	}
	cache->stop_output_time = 0;
}


XrResult
oxr_action_apply_haptic_feedback(struct oxr_logger *log,
                                 struct oxr_session *sess,
                                 uint32_t act_key,
                                 struct oxr_subaction_paths subaction_paths,
                                 const XrHapticBaseHeader *hapticFeedback)
{
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	// Outside FOCUSED nothing is sent, and the state result is returned.
	if (oxr_session_get_state(sess) != XR_SESSION_STATE_FOCUSED) {
		return state_result(sess);
	}
	if (hapticFeedback->type != XR_TYPE_HAPTIC_VIBRATION) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "Received haptic feedback of invalid type");
	}
	const XrHapticVibration *vibration = (const XrHapticVibration *)hapticFeedback;

	// A non-positive duration uses a fixed 100000000 for the stop time, while the device still
	// receives the original duration_ns value.
	int64_t duration = vibration->duration > 0 ? vibration->duration : 100000000;
	int64_t stop = time_state_get_now(sess_inst(sess)->timekeeping) + duration;

	union kvb_output_value value;
	memset(&value, 0, sizeof(value));
	value.vibration.type = KVB_OUTPUT_VALUE_TYPE_VIBRATION;
	value.vibration.frequency = vibration->frequency;
	value.vibration.amplitude = vibration->amplitude;
	value.vibration.duration_ns = vibration->duration;

	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		struct oxr_action_cache *cache = cache_of(act_attached, type);
		// Only caches that are active after the last sync and are selected by the requested paths
		// receive the vibration and a new stop time.
		if (!cache->current.active || !(subaction_paths.any || subaction_flag(&subaction_paths, type))) {
			continue;
		}
		cache->stop_output_time = stop;
		for (size_t k = 0; k < cache->output_count; k++) {
			struct oxr_action_output *out = &cache->outputs[k];
			if (out->xdev->set_output != NULL) {
				kvb_device_set_output(out->xdev, out->name, &value);
			}
		}
	}
	return state_result(sess);
}

XrResult
oxr_action_stop_haptic_feedback(struct oxr_logger *log,
                                struct oxr_session *sess,
                                uint32_t act_key,
                                struct oxr_subaction_paths subaction_paths)
{
	// Stops output on the selected active caches. When focused, this returns plain XR_SUCCESS
	// rather than going through state_result.
	struct oxr_action_attachment *act_attached = find_action_attachment(sess, act_key);
	if (act_attached == NULL) {
		return oxr_log_error(log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "Action has not been attached to this session");
	}
	if (oxr_session_get_state(sess) != XR_SESSION_STATE_FOCUSED) {
		return state_result(sess);
	}
	for (int i = 0; i < 5; i++) {
		enum oxr_subaction_path_type type = k_cache_order[i];
		struct oxr_action_cache *cache = cache_of(act_attached, type);
		if (cache->current.active && (subaction_paths.any || subaction_flag(&subaction_paths, type))) {
			oxr_action_cache_stop_output(log, sess, cache);
		}
	}
	return XR_SUCCESS;
}
