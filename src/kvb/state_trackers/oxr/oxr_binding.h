// Suggested bindings kept as binding profiles (one per interaction profile
// the application suggested for), their copies in a session, the choice of
// each top-level user path's current interaction profile and the profile
// and localized-name queries.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "oxr_input.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;
struct u_hashmap_u64;

struct oxr_binding
{
	XrPath *paths;
	size_t path_count;
	//! The template's text, not copied.
	const char *localized_name;
	enum oxr_subaction_path_type subaction_type;
	//! Parallel: each suggested action and the index of its suggested path.
	uint32_t *act_keys;
	uint32_t *preferred_binding_path_index;
	size_t key_count;
	uint32_t input;
	uint32_t dpad_activate;
	uint32_t output;
};

struct oxr_dpad_emulation
{
	enum oxr_subaction_path_type subaction_type;
	XrPath *paths;
	size_t path_count;
	uint32_t input;
	uint32_t activate;
};

// Settings of one dpad binding (XrInteractionProfileDpadBindingEXT).
struct oxr_dpad_settings
{
	//! The thumbstick or trackpad path; 0 marks a free slot.
	XrPath binding;
	float forceThreshold;
	float forceThresholdReleased;
	float centerRegion;
	float wedgeAngle;
	bool isSticky;
};

#define OXR_MAX_DPAD_SETTINGS_PER_SET 4

// Entry of the dpad binding map, per action set.
struct oxr_dpad_entry
{
	struct oxr_dpad_settings dpads[OXR_MAX_DPAD_SETTINGS_PER_SET];
	size_t dpad_count;
	uint64_t key;
};

struct oxr_binding_profile
{
	XrPath path;
	//! kvb_device_name of the template.
	uint32_t name;
	const char *localized_name;
	struct oxr_binding *bindings;
	size_t binding_count;
	struct oxr_dpad_emulation *dpads;
	size_t dpad_count;
	//! act_set_key -> oxr_dpad_entry; may be NULL.
	struct u_hashmap_u64 *dpad_map;
};

/*
 *
 * Dpad binding map.
 *
 */

bool
oxr_binding_map_create(struct u_hashmap_u64 **out_map);

// The entry of a key; a zeroed one is created (recording the key) on a miss.
// NULL only when memory is short.
struct oxr_dpad_entry *
oxr_binding_map_get_or_create(struct u_hashmap_u64 *map, uint64_t key);

struct oxr_dpad_entry *
oxr_binding_map_find(struct u_hashmap_u64 *map, uint64_t key);

// Destroys *dst_ptr (if any) and makes it a copy of src (NULL stays NULL).
bool
oxr_binding_map_clone(struct u_hashmap_u64 **dst_ptr, struct u_hashmap_u64 *src);

void
oxr_binding_map_destroy(struct u_hashmap_u64 **map_ptr);

/*
 *
 * Binding profiles.
 *
 */

bool
oxr_binding_profile_get_or_create(struct oxr_logger *log,
                                  struct oxr_instance *inst,
                                  XrPath profile_path,
                                  struct oxr_binding_profile **out_profile);

// Stores a verified suggestion; takes ownership of dpad_map (may be NULL).
XrResult
oxr_action_suggest_interaction_profile_bindings(struct oxr_logger *log,
                                                struct oxr_instance *inst,
                                                const XrInteractionProfileSuggestedBinding *suggestedBindings,
                                                struct u_hashmap_u64 *dpad_map);

// Bindings (in profile order) that carry the action; at most max.
void
oxr_binding_profile_find_bindings_for_action(struct oxr_logger *log,
                                             struct oxr_binding_profile *profile,
                                             uint32_t act_key,
                                             size_t max,
                                             struct oxr_binding **out_bindings,
                                             size_t *out_count);

// Deep copy into *dst; false when memory is short (dst is then zero).
bool
oxr_binding_profile_clone(const struct oxr_binding_profile *src, struct oxr_binding_profile *dst);

void
oxr_binding_profiles_free(struct oxr_binding_profile *profiles, size_t count);

void
oxr_session_binding_profiles_free(struct oxr_logger *log, struct oxr_session *sess);

bool
oxr_find_suggested_profile_for_name(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    uint32_t name,
                                    struct oxr_binding_profile **out_profile);

void
oxr_find_profile_for_device(struct oxr_logger *log,
                            struct oxr_session *sess,
                            kvb_device *xdev,
                            struct oxr_binding_profile **out_profile);

// The session's binding profile with that path, or NULL.
struct oxr_binding_profile *
oxr_session_find_binding_profile(struct oxr_session *sess, XrPath path);

XrResult
oxr_session_update_interaction_profiles(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_session_get_current_interaction_profile(struct oxr_logger *log,
                                            struct oxr_session *sess,
                                            XrPath topLevelUserPath,
                                            XrInteractionProfileState *interactionProfile);

XrResult
oxr_action_get_input_source_localized_name(struct oxr_logger *log,
                                           struct oxr_session *sess,
                                           const XrInputSourceLocalizedNameGetInfo *getInfo,
                                           uint32_t bufferCapacityInput,
                                           uint32_t *bufferCountOutput,
                                           char *buffer);

KVB_EXTERN_C_END
