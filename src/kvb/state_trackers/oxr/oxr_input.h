// The input layer: action sets and actions, their attachment to a session,
// the binding of attached actions to device inputs and outputs, input sync,
// action state queries and haptics. The entry points (oxr_api_action.c)
// check every argument and handle before they call in here.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_verify.h"
#include "os_threading.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;
struct oxr_sink_logger;
struct oxr_binding_profile;
struct oxr_input_transform;
struct u_hashset;
struct u_hashset_item;
struct u_hashmap_u64;

//! At most this many bindings of one profile are bound per action and
//! top-level user path.
#define OXR_MAX_BINDINGS_PER_ACTION 32

// Top-level user paths by type number; 0 is none.
enum oxr_subaction_path_type
{
	OXR_SUB_ACTION_PATH_NONE = 0,
	OXR_SUB_ACTION_PATH_HEAD = 1,
	OXR_SUB_ACTION_PATH_LEFT = 2,
	OXR_SUB_ACTION_PATH_RIGHT = 3,
	OXR_SUB_ACTION_PATH_GAMEPAD = 4,
	OXR_SUB_ACTION_PATH_EYES = 5,
};

// What one input value holds, laid out like the value of kvb_input.
union oxr_input_value
{
	float vec1;
	struct
	{
		float x;
		float y;
	} vec2;
	bool boolean;
};

// Shared by the set handle and every attachment; freed at count zero.
struct oxr_action_set_ref
{
	int32_t refcount;
	char name[XR_MAX_ACTION_SET_NAME_SIZE];
	//! From a process-wide counter starting at 1.
	uint32_t act_set_key;
	uint32_t priority;
	//! Names and localized names of the set's actions.
	struct u_hashset *name_store;
	struct u_hashset *loc_store;
	//! Every top-level user path an action of the set declares.
	struct oxr_subaction_paths permitted_subaction_paths;
	//! Set by the first attachment; the set is immutable from then on.
	bool attached;
};

struct oxr_action_set
{
	struct oxr_handle_base handle;
	struct oxr_instance *inst;
	struct oxr_action_set_ref *data;
	uint32_t act_set_key;
	//! The set's entries in the instance's name stores.
	struct u_hashset_item *name_item;
	struct u_hashset_item *loc_item;
};

struct oxr_action_ref
{
	int32_t refcount;
	char name[XR_MAX_ACTION_NAME_SIZE];
	//! From a second process-wide counter starting at 1.
	uint32_t act_key;
	XrActionType action_type;
	struct oxr_subaction_paths subaction_paths;
};

struct oxr_action
{
	struct oxr_handle_base handle;
	struct oxr_action_set *act_set;
	struct oxr_action_ref *data;
	uint32_t act_key;
	//! The action's entries in its set's name stores.
	struct u_hashset_item *name_item;
	struct u_hashset_item *loc_item;
};

// One device input bound to an action on one top-level user path.
struct oxr_action_input
{
	kvb_device *xdev;
	kvb_input *input;
	uint32_t dpad_activate_name;
	kvb_input *dpad_activate;
	struct oxr_input_transform *transforms;
	size_t transform_count;
	//! The path the application suggested.
	XrPath bound_path;
};

struct oxr_action_output
{
	kvb_device *xdev;
	uint32_t name;
	XrPath bound_path;
};

// Current state of an action, on one top-level user path or combined.
struct oxr_action_state
{
	union oxr_input_value value;
	bool active;
	bool changed;
	//! Monotonic ns.
	int64_t timestamp;
};

struct oxr_action_cache
{
	struct oxr_action_state current;
	size_t input_count;
	struct oxr_action_input *inputs;
	//! Runtime timestamp (ns) when the running vibration ends; 0 for none.
	int64_t stop_output_time;
	size_t output_count;
	struct oxr_action_output *outputs;
};

struct oxr_action_set_attachment;

struct oxr_action_attachment
{
	struct oxr_action_set_attachment *act_set_attached;
	struct oxr_action_ref *act_ref;
	struct oxr_session *sess;
	uint32_t act_key;
	//! At most one path: the one a pose action with "any" follows.
	struct oxr_subaction_paths any_pose_subaction_path;
	struct oxr_action_state any_state;
	struct oxr_action_cache left;
	struct oxr_action_cache right;
	struct oxr_action_cache head;
	struct oxr_action_cache gamepad;
	struct oxr_action_cache eyes;
};

struct oxr_action_set_attachment
{
	struct oxr_session *sess;
	struct oxr_action_set_ref *act_set_ref;
	uint32_t act_set_key;
	//! Filled by every sync.
	struct oxr_subaction_paths requested_subaction_paths;
	struct oxr_action_attachment *act_attachments;
	size_t action_attachment_count;
};

// Override tables of XR_EXT_conformance_automation, per session.
#define OXR_CONFORMANCE_MAX_ACTIVE_DEVICES 8
#define OXR_CONFORMANCE_MAX_OVERRIDES 64

struct oxr_conformance_override
{
	bool in_use;
	XrPath top_level_path;
	XrPath input_source_path;
	//! kvb_input_type: 4 boolean, 0 float, 2 vector.
	uint32_t value_type;
	union oxr_input_value value;
	//! Monotonic ns of the last set.
	int64_t timestamp;
	bool is_location;
	kvb_space_relation location;
};

struct oxr_conformance
{
	bool initialized;
	struct os_mutex mutex;
	XrPath active_devices[OXR_CONFORMANCE_MAX_ACTIVE_DEVICES];
	uint32_t active_device_count;
	struct oxr_conformance_override overrides[OXR_CONFORMANCE_MAX_OVERRIDES];
};

// The input layer's part of a session.
struct oxr_session_actions
{
	struct oxr_action_set_attachment *act_set_attachments;
	size_t action_set_attachment_count;
	//! act_set_key -> oxr_action_set_attachment
	struct u_hashmap_u64 *act_sets_attachments_by_key;
	//! act_key -> oxr_action_attachment
	struct u_hashmap_u64 *act_attachments_by_key;

	//! Copies of the instance's binding profiles, made at attachment.
	struct oxr_binding_profile *binding_profiles;
	size_t binding_profile_count;

	//! Current interaction profile of each top-level user path.
	XrPath left;
	XrPath right;
	XrPath head;
	XrPath gamepad;
	XrPath eyes;

	//! A profile changed (at attachment or from the device roles): the
	//! event is queued by the next xrSyncActions, the only call that may
	//! queue it. Read and written atomically.
	bool profile_change_pending;

	struct oxr_conformance conformance;
};

/*
 *
 * Action sets and actions.
 *
 */

// Queues the interaction-profile event when a change is pending; only
// xrSyncActions calls it.
void
oxr_session_queue_profile_change(struct oxr_logger *log, struct oxr_session *sess);

// Decides which of the five top-level user paths (or any) a list names.
bool
oxr_classify_subaction_paths(struct oxr_logger *log,
                             const struct oxr_instance *inst,
                             uint32_t count,
                             const XrPath *paths,
                             struct oxr_subaction_paths *out);

// The type number of a path that begins with a top-level user path.
bool
oxr_subaction_type_from_path(struct oxr_logger *log,
                             struct oxr_instance *inst,
                             XrPath path,
                             enum oxr_subaction_path_type *out_type);

XrResult
oxr_action_set_create(struct oxr_logger *log,
                      struct oxr_instance *inst,
                      const XrActionSetCreateInfo *createInfo,
                      struct oxr_action_set **out_act_set);

XrResult
oxr_action_create(struct oxr_logger *log,
                  struct oxr_action_set *act_set,
                  const XrActionCreateInfo *createInfo,
                  struct oxr_action **out_act);

void
oxr_action_set_ref_reference(struct oxr_action_set_ref *ref);
void
oxr_action_set_ref_release(struct oxr_action_set_ref **ref_ptr);
void
oxr_action_ref_reference(struct oxr_action_ref *ref);
void
oxr_action_ref_release(struct oxr_action_ref **ref_ptr);

/*
 *
 * Attachment and binding.
 *
 */

XrResult
oxr_session_attach_action_sets(struct oxr_logger *log,
                               struct oxr_session *sess,
                               const XrSessionActionSetsAttachInfo *bindInfo);

// Removes the attachment from the session's maps and frees what it holds.
void
oxr_action_set_attachment_destroy(struct oxr_action_set_attachment *act_set_attached);

// Rebuilds the five caches of one action from the given profiles (left,
// right, head, gamepad, eyes; each may be NULL).
void
oxr_action_attachment_bind(struct oxr_logger *log,
                           struct oxr_action_attachment *act_attached,
                           struct oxr_binding_profile *profiles[5]);

// Frees the cache's inputs, transform chains and outputs and zeroes it.
void
oxr_action_cache_teardown(struct oxr_action_cache *cache);

// The device filling a top-level user path, or NULL.
kvb_device *
oxr_session_role_device(struct oxr_session *sess, enum oxr_subaction_path_type type);

XrResult
oxr_action_enumerate_bound_sources(struct oxr_logger *log,
                                   struct oxr_session *sess,
                                   uint32_t act_key,
                                   uint32_t sourceCapacityInput,
                                   uint32_t *sourceCountOutput,
                                   XrPath *sources);

// The bound input an action space locates: the first requested, active
// cache's first input. Leaves *out_input as it was when none qualifies.
XrResult
oxr_action_get_pose_input(struct oxr_session *sess,
                          uint32_t act_key,
                          const struct oxr_subaction_paths *subaction_paths,
                          struct oxr_action_input **out_input);

/*
 *
 * Sync and state.
 *
 */

XrResult
oxr_session_sync_actions(struct oxr_logger *log,
                         struct oxr_session *sess,
                         uint32_t countActiveActionSets,
                         const XrActiveActionSet *activeActionSets,
                         const XrActiveActionSetPrioritiesEXT *priorities);

XrResult
oxr_action_get_boolean(struct oxr_logger *log,
                       struct oxr_session *sess,
                       uint32_t act_key,
                       struct oxr_subaction_paths subaction_paths,
                       XrActionStateBoolean *data);

XrResult
oxr_action_get_float(struct oxr_logger *log,
                     struct oxr_session *sess,
                     uint32_t act_key,
                     struct oxr_subaction_paths subaction_paths,
                     XrActionStateFloat *data);

XrResult
oxr_action_get_vector2f(struct oxr_logger *log,
                        struct oxr_session *sess,
                        uint32_t act_key,
                        struct oxr_subaction_paths subaction_paths,
                        XrActionStateVector2f *data);

XrResult
oxr_action_get_pose(struct oxr_logger *log,
                    struct oxr_session *sess,
                    uint32_t act_key,
                    struct oxr_subaction_paths subaction_paths,
                    XrActionStatePose *data);

/*
 *
 * Haptics.
 *
 */

XrResult
oxr_action_apply_haptic_feedback(struct oxr_logger *log,
                                 struct oxr_session *sess,
                                 uint32_t act_key,
                                 struct oxr_subaction_paths subaction_paths,
                                 const XrHapticBaseHeader *hapticFeedback);

XrResult
oxr_action_stop_haptic_feedback(struct oxr_logger *log,
                                struct oxr_session *sess,
                                uint32_t act_key,
                                struct oxr_subaction_paths subaction_paths);

// Sends a zero value to every output of the cache and clears its stop time.
void
oxr_action_cache_stop_output(struct oxr_logger *log, struct oxr_session *sess, struct oxr_action_cache *cache);

/*
 *
 * Session teardown.
 *
 */

// Frees everything the input layer attached to the session: attachments,
// binding profile copies, conformance overrides. Called by session destroy.
void
oxr_session_actions_destroy(struct oxr_logger *log, struct oxr_session *sess);

/*
 *
 * Device lookups.
 *
 */

bool
oxr_xdev_find_input(kvb_device *xdev, uint32_t name, kvb_input **out_input);

bool
oxr_xdev_find_output(kvb_device *xdev, uint32_t name, kvb_output **out_output);

const char *
xr_action_type_to_str(XrActionType type);

const char *
kvb_input_type_to_str(uint32_t type);

KVB_EXTERN_C_END
