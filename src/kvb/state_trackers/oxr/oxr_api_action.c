// The action entry points: each checks its handles and structures in a fixed
// order, answers the first failure with one result and one message, and only
// then calls the input layer.
#include "oxr_api_action.h"
#include "oxr_binding.h"
#include "oxr_input.h"
#include "oxr_interaction_profiles.h"
#include "oxr_objects.h"
#include "oxr_path.h"
#include "oxr_session.h"
#include "oxr_verify.h"

#include "u_hashset.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// Structure types matched against the type field of entries found by walking a next chain. A match
// is then read through the extension structure cast that sits beside each use below.
#define TYPE_ACTIVE_ACTION_SET_PRIORITIES ((XrStructureType)1000373000)
#define TYPE_BINDING_MODIFICATIONS ((XrStructureType)1000120000)
#define TYPE_DPAD_BINDING ((XrStructureType)1000078000)

// Gives the stored string of a path for use in a message, or an empty string when the lookup does
// not return XR_SUCCESS. A caller can therefore pass the result straight to a %s format without
// checking for NULL.
static const char *
path_text(struct oxr_instance *inst, XrPath path)
{
	const char *str = NULL;
	size_t length = 0;
	if (oxr_path_get_string(NULL, inst, path, &str, &length) != XR_SUCCESS) {
		return "";
	}
	return str;
}

/*
 *
 * Action sets and actions.
 *
 */

XrResult XRAPI_CALL
oxr_xrCreateActionSet(XrInstance instance, const XrActionSetCreateInfo *createInfo, XrActionSet *actionSet)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateActionSet");
	struct oxr_instance *inst = NULL;
	// Checks the instance handle and the create record's structure type in one call, and yields
	// the instance that the name checks and the name stores below need.
	XrResult ret = oxr_verify_instance_and_record(&log, instance, createInfo, XR_TYPE_ACTION_SET_CREATE_INFO,
	                                              "createInfo", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The output pointer is checked before any name work, so a NULL destination fails before the
	// instance's name stores are touched.
	if (actionSet == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(actionSet == NULL)");
	}
	// Both name strings are checked against their size limits before the mutex is taken, so a
	// malformed name is refused without any locking.
	ret = oxr_verify_name_string(&log, createInfo->actionSetName, XR_MAX_ACTION_SET_NAME_SIZE,
	                             "createInfo->actionSetName");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_localized_name_string(&log, createInfo->localizedActionSetName,
	                                       XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE,
	                                       "createInfo->localizedActionSetName");
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// The mutex spans both duplicate lookups and the creation, so no other creation under the same
	// mutex can run between finding a name free and creating the set with it.
	pthread_mutex_lock(&inst->action_set_name_mutex);
	struct u_hashset_item *item = NULL;
	// u_hashset_find_cstr returning 0 is taken as "already present". The plain name is looked up
	// first, so a request that clashes on both names reports XR_ERROR_NAME_DUPLICATED, not the
	// localized error.
	if (u_hashset_find_cstr(inst->action_set_name_store, createInfo->actionSetName, &item) == 0) {
		// Every early return unlocks first. A return that kept the lock would block every later
		// set or action creation on this instance, because xrCreateAction takes the same mutex.
		pthread_mutex_unlock(&inst->action_set_name_mutex);
		return oxr_log_error(&log, XR_ERROR_NAME_DUPLICATED, "(createInfo->actionSetName == '%s') is duplicated",
		                     createInfo->actionSetName);
	}
	if (u_hashset_find_cstr(inst->action_set_loc_store, createInfo->localizedActionSetName, &item) == 0) {
		pthread_mutex_unlock(&inst->action_set_name_mutex);
		return oxr_log_error(&log, XR_ERROR_LOCALIZED_NAME_DUPLICATED,
		                     "(createInfo->localizedActionSetName == '%s') is duplicated",
		                     createInfo->localizedActionSetName);
	}
	struct oxr_action_set *act_set = NULL;
	ret = oxr_action_set_create(&log, inst, createInfo, &act_set);
	// Unlocked whether creation succeeded or not, and before its result is examined.
	pthread_mutex_unlock(&inst->action_set_name_mutex);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*actionSet = (XrActionSet)oxr_handle_value(&act_set->handle);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrDestroyActionSet(XrActionSet actionSet)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyActionSet");
	// The address is computed before the handle is verified, but it is only dereferenced after
	// verification succeeds.
	struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)actionSet);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)actionSet, OXR_XR_DEBUG_ACTIONSET, "actionSet");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Messages logged while the handle is destroyed are tied to the set's owning instance.
	oxr_logger_set_instance(&log, act_set->inst);
	return oxr_handle_destroy(&log, &act_set->handle);
}

XrResult XRAPI_CALL
oxr_xrCreateAction(XrActionSet actionSet, const XrActionCreateInfo *createInfo, XrAction *action)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateAction");
	// The set handle is resolved and verified before anything in createInfo is read, because the
	// instance used for the later checks comes from the set.
	struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)actionSet);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)actionSet, OXR_XR_DEBUG_ACTIONSET, "actionSet");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_instance *inst = act_set->inst;
	oxr_logger_set_instance(&log, inst);
	// Unlike xrCreateActionSet, the handle is verified before the record. A call with both a bad
	// handle and a bad record reports the handle error.
	ret = oxr_verify_record(&log, createInfo, XR_TYPE_ACTION_CREATE_INFO, "createInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_name_string(&log, createInfo->actionName, XR_MAX_ACTION_NAME_SIZE, "createInfo->actionName");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_localized_name_string(&log, createInfo->localizedActionName, XR_MAX_LOCALIZED_ACTION_NAME_SIZE,
	                                       "createInfo->localizedActionName");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Here the output pointer is checked after the name strings, the reverse of xrCreateActionSet.
	// A call with a bad name and a NULL action reports the name error.
	if (action == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(action == NULL)");
	}
	// Once its data is attached, a set takes no new actions. This check runs before the subaction
	// path check, so an attached set reports XR_ERROR_ACTIONSETS_ALREADY_ATTACHED even when the
	// paths are also bad.
	if (act_set->data->attached) {
		return oxr_log_error(&log, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
		                     "(actionSet) has been attached and is now immutable");
	}
	// The count and the list of subaction paths are checked together against the instance before
	// any name store is consulted.
	ret = oxr_verify_subaction_path_list(&log, inst, createInfo->countSubactionPaths, createInfo->subactionPaths,
	                                     "createInfo->subactionPaths");
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// The instance-wide mutex also guards each set's own name stores. Creations in different sets
	// therefore run one at a time, even though their names never collide.
	pthread_mutex_lock(&inst->action_set_name_mutex);
	struct u_hashset_item *item = NULL;
	// Duplicates are looked up in this set's stores only. Two different sets may each hold an
	// action with the same name.
	if (u_hashset_find_cstr(act_set->data->name_store, createInfo->actionName, &item) == 0) {
		pthread_mutex_unlock(&inst->action_set_name_mutex);
		return oxr_log_error(&log, XR_ERROR_NAME_DUPLICATED, "(createInfo->actionName == '%s') is duplicated",
		                     createInfo->actionName);
	}
	if (u_hashset_find_cstr(act_set->data->loc_store, createInfo->localizedActionName, &item) == 0) {
		pthread_mutex_unlock(&inst->action_set_name_mutex);
		return oxr_log_error(&log, XR_ERROR_LOCALIZED_NAME_DUPLICATED,
		                     "(createInfo->localizedActionName == '%s') is duplicated",
		                     createInfo->localizedActionName);
	}
	struct oxr_action *act = NULL;
	ret = oxr_action_create(&log, act_set, createInfo, &act);
	// As in xrCreateActionSet, the mutex is released before the creation result is checked, and on
	// both outcomes.
	pthread_mutex_unlock(&inst->action_set_name_mutex);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*action = (XrAction)oxr_handle_value(&act->handle);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrDestroyAction(XrAction action)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyAction");
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)action);
	XrResult ret = oxr_handle_verify(&log, (uint64_t)action, OXR_XR_DEBUG_ACTION, "action");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	oxr_logger_set_instance(&log, act->act_set->inst);
	return oxr_handle_destroy(&log, &act->handle);
}

/*
 *
 * Suggested bindings.
 *
 */

static XrResult
oxr_process_dpad_binding(struct oxr_logger *log,
                         struct oxr_instance *inst,
                         struct u_hashmap_u64 *dpad_map,
                         const XrInteractionProfileDpadBindingEXT *dpad,
                         const struct oxr_interaction_profile_template *templ,
                         const char *prefix,
                         const char *profile_str)
{
	// Validates one dpad binding and records its settings in its action set's slot table inside
	// dpad_map. prefix names the structure's place in the next chain for every message.
	const char *binding_str = NULL;
	size_t binding_length = 0;
	if (oxr_path_get_string(log, inst, dpad->binding, &binding_str, &binding_length) != XR_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(%s->binding == %llu) is not a valid path", prefix,
		                     (unsigned long long)dpad->binding);
	}
	// The profile template decides whether this binding string is one of its dpad paths. A path
	// that resolves but is not a dpad path of this profile gives XR_ERROR_PATH_UNSUPPORTED rather
	// than XR_ERROR_PATH_INVALID.
	if (!templ->dpad_emulator_fn(&inst->extensions, inst->openxr_version, binding_str, binding_length)) {
		return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(%s->binding == \"%s\") is not a valid dpad binding path for profile \"%s\"", prefix,
		                     binding_str, profile_str);
	}
	// Checks on the dpad structure's own values run only after the path is known to suit the
	// profile.
	XrResult ret = oxr_verify_dpad_binding(log, dpad, prefix);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A null handle yields a NULL address and is reported first. The liveness check then catches
	// handles that are not a live action set.
	struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)dpad->actionSet);
	if (act_set == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s->actionSet == XR_NULL_HANDLE)", prefix);
	}
	if (!oxr_handle_is_live_value((uint64_t)dpad->actionSet, OXR_XR_DEBUG_ACTIONSET)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(%s->actionSet == %p)", prefix, (void *)act_set);
	}

	// The entry is keyed by the set's act_set_key, so every dpad binding of one action set shares
	// one entry, whichever bindingModifications element it came from.
	struct oxr_dpad_entry *entry = oxr_binding_map_get_or_create(dpad_map, act_set->act_set_key);
	if (entry == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to add dpad binding!");
	}
	// Slots are filled only at the first free one, so used slots form a prefix and a repeat
	// binding is met before the free slot. Example: with slots [A, B, free], binding B stops at
	// index 1 with a validation error, while binding C lands at index 2 and dpad_count becomes 3.
	for (size_t i = 0; i < OXR_MAX_DPAD_SETTINGS_PER_SET; i++) {
		struct oxr_dpad_settings *s = &entry->dpads[i];
		if (s->binding == XR_NULL_PATH) {
			s->binding = dpad->binding;
			s->forceThreshold = dpad->forceThreshold;
			s->forceThresholdReleased = dpad->forceThresholdReleased;
			s->centerRegion = dpad->centerRegion;
			s->wedgeAngle = dpad->wedgeAngle;
			// Stored as a C bool that is true only for exactly XR_TRUE.
			s->isSticky = dpad->isSticky == XR_TRUE;
			entry->dpad_count++;
			return XR_SUCCESS;
		}
		if (s->binding == dpad->binding) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "(%s->[actionSet == \"%s\", binding == \"%s\"]) pair is already added to profile "
			                     "\"%s\"",
			                     prefix, act_set->data->name, binding_str, profile_str);
		}
	}
	// Reached only when all OXR_MAX_DPAD_SETTINGS_PER_SET slots hold other bindings. It reports
	// the same runtime failure as a failed map insert.
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to add dpad binding!");
}

XrResult XRAPI_CALL
oxr_xrSuggestInteractionProfileBindings(XrInstance instance,
                                        const XrInteractionProfileSuggestedBinding *suggestedBindings)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSuggestInteractionProfileBindings");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_verify_instance_and_record(&log, instance, suggestedBindings,
	                                              XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING,
	                                              "suggestedBindings", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// An empty list is refused before the profile path is even resolved.
	if (suggestedBindings->countSuggestedBindings == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(suggestedBindings->countSuggestedBindings == 0) cannot suggest 0 bindings");
	}
	const char *profile_str = NULL;
	size_t profile_length = 0;
	// The profile string is used only in messages. The template is matched below by comparing path
	// values, not strings.
	ret = oxr_path_get_string(&log, inst, suggestedBindings->interactionProfile, &profile_str, &profile_length);
	if (ret != XR_SUCCESS) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID, "(suggestedBindings->interactionProfile == %llu) is not a "
		                     "valid path", (unsigned long long)suggestedBindings->interactionProfile);
	}
	oxr_log_warn(&log, " [DIAG] xrSuggestInteractionProfileBindings: profile='%s' bindings=%u", profile_str,
	             suggestedBindings->countSuggestedBindings);

	const struct oxr_interaction_profile_template *templ = NULL;
	// Linear search of the template table by path identity, where the first match wins. A profile
	// with no template is refused outright.
	for (size_t i = 0; i < OXR_INTERACTION_PROFILE_TEMPLATE_COUNT; i++) {
		if (oxr_interaction_profile_templates[i].path == suggestedBindings->interactionProfile) {
			templ = &oxr_interaction_profile_templates[i];
			break;
		}
	}
	if (templ == NULL) {
		oxr_log_warn(&log, " [DIAG] xrSuggestInteractionProfileBindings: REJECTED profile='%s' (not in "
		             "profile_templates)", profile_str);
		return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(suggestedBindings->interactionProfile == \"%s\") is not a supported interaction profile",
		                     profile_str);
	}
	oxr_log_warn(&log, " [DIAG] xrSuggestInteractionProfileBindings: ACCEPTED profile='%s'", profile_str);
	bool supported = false;
	bool enabled = false;
	// The template's check reports two facts: whether the runtime supports the profile's extension
	// at all, and whether the application enabled it. Each has its own message, and a template
	// with a NULL extension name prints an empty suffix after "XR_".
	templ->ext_check_fn(&inst->extensions, inst->openxr_version, &supported, &enabled);
	if (!supported) {
		return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(suggestedBindings->interactionProfile == \"%s\") used but XR_%s not supported by runtime",
		                     profile_str, templ->extension_name != NULL ? templ->extension_name : "");
	}
	if (!enabled) {
		return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(suggestedBindings->interactionProfile == \"%s\") used but XR_%s not enabled", profile_str,
		                     templ->extension_name != NULL ? templ->extension_name : "");
	}

	// This first pass only validates and records nothing, so a failure at any index leaves no
	// partial state behind. Each entry needs a live action, a set not yet attached, and a path
	// this profile accepts.
	for (size_t j = 0; j < suggestedBindings->countSuggestedBindings; j++) {
		const XrActionSuggestedBinding *s = &suggestedBindings->suggestedBindings[j];
		struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)s->action);
		if (act == NULL) {
			return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(s->action == NULL)");
		}
		if (!oxr_handle_is_live_value((uint64_t)s->action, OXR_XR_DEBUG_ACTION)) {
			return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(s->action == %p)", (void *)act);
		}
		// An action whose set is already attached cannot take new suggestions. The whole call
		// fails at the first such index j.
		if (act->act_set->data->attached) {
			return oxr_log_error(&log, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
			                     "(suggestedBindings->suggestedBindings[%zu]->action) action '%s/%s' has already been "
			                     "attached",
			                     j, act->act_set->data->name, act->data->name);
		}
		const char *binding_str = NULL;
		size_t binding_length = 0;
		if (oxr_path_get_string(&log, inst, s->binding, &binding_str, &binding_length) != XR_SUCCESS) {
			return oxr_log_error(&log, XR_ERROR_PATH_INVALID,
			                     "(suggestedBindings->suggestedBindings[%zu]->binding == %llu) is not a valid path", j,
			                     (unsigned long long)s->binding);
		}
		// A plain binding path of the profile is accepted at once, without looking at dpad rules.
		if (templ->subpath_fn(&inst->extensions, inst->openxr_version, binding_str, binding_length)) {
			continue;
		}
		// A dpad path is acceptable only with XR_EXT_dpad_binding enabled. Without the extension,
		// the message names the missing extension rather than calling the path invalid.
		if (templ->dpad_path_fn(&inst->extensions, inst->openxr_version, binding_str, binding_length)) {
			if (inst->extensions.EXT_dpad_binding) {
				continue;
			}
			return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED,
			                     "(suggestedBindings->suggestedBindings[%zu]->binding == \"%s\") is is a dpad path, but "
			                     "XR_EXT_dpad_binding is not enabled, for profile \"%s\"",
			                     j, binding_str, profile_str);
		}
		// A path that is neither an ordinary binding nor a dpad path of the profile fails the
		// whole call at index j.
		return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(suggestedBindings->suggestedBindings[%zu]->binding == \"%s\") is not a valid binding path "
		                     "for profile \"%s\"",
		                     j, binding_str, profile_str);
	}

	// dpad_map stays NULL when the extension is off, and that NULL is what reaches the final call.
	struct u_hashmap_u64 *dpad_map = NULL;
	if (inst->extensions.EXT_dpad_binding) {
		if (!oxr_binding_map_create(&dpad_map)) {
			return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, " Failed to init dpad state!");
		}
		// Only the first XrBindingModificationsKHR in the next chain is used. Any later one is
		// never looked at.
		const XrBaseInStructure *s = (const XrBaseInStructure *)suggestedBindings->next;
		while (s != NULL && s->type != TYPE_BINDING_MODIFICATIONS) {
			s = s->next;
		}
		if (s != NULL) {
			const XrBindingModificationsKHR *mods = (const XrBindingModificationsKHR *)s;
			// Each modification's own next chain is searched for a dpad structure. Modifications
			// without one are skipped, not refused.
			for (uint32_t j = 0; j < mods->bindingModificationCount; j++) {
				const XrBaseInStructure *m = (const XrBaseInStructure *)mods->bindingModifications[j];
				while (m != NULL && m->type != TYPE_DPAD_BINDING) {
					m = m->next;
				}
				if (m == NULL) {
					continue;
				}
				// The prefix locates the structure in messages. For example, j = 2 gives
				// "...bindingModifications[2]->next<XrInteractionProfileDpadBindingEXT>". snprintf
				// bounds it to the buffer.
				char prefix[512];
				snprintf(prefix, sizeof(prefix),
				         "suggestedBindings->next<XrBindingModificationsKHR>->bindingModifications[%u]->next<"
				         "XrInteractionProfileDpadBindingEXT>",
				         j);
				ret = oxr_process_dpad_binding(&log, inst, dpad_map, (const XrInteractionProfileDpadBindingEXT *)m,
				                               templ, prefix, profile_str);
				// The partly filled map is destroyed here, because on this path the final call
				// that receives it is never reached.
				if (ret != XR_SUCCESS) {
					oxr_binding_map_destroy(&dpad_map);
					return ret;
				}
			}
		}
	}

	// The validated bindings and the collected dpad settings go to the input layer together in one
	// call.
	return oxr_action_suggest_interaction_profile_bindings(&log, inst, suggestedBindings, dpad_map);
}

/*
 *
 * Attachment, profiles and sync.
 *
 */

XrResult XRAPI_CALL
oxr_xrAttachSessionActionSets(XrSession session, const XrSessionActionSetsAttachInfo *bindInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrAttachSessionActionSets");
	// bindInfo is not yet verified at this point, so the count is read only when the pointer is
	// non-NULL.
	U_LOG_D("[Halvorn] xrAttachSessionActionSets: API ENTRY count=%u", bindInfo != NULL ? bindInfo->countActionSets : 0);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_verify_session_and_record(&log, session, bindInfo, XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO,
	                                             "bindInfo", &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// An empty list is refused first, and only then a NULL array that comes with a nonzero count.
	if (bindInfo->countActionSets == 0) {
		U_LOG_D("[Halvorn] xrAttachSessionActionSets: FAILED - zero action sets");
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(bindInfo->countActionSets == 0) must attach at least one action set.");
	}
	if (bindInfo->actionSets == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(bindInfo->actionSets == NULL)");
	}
	// Every handle is checked before anything is attached. A bad handle at index 2 therefore
	// leaves sets 0 and 1 unattached as well.
	for (uint32_t i = 0; i < bindInfo->countActionSets; i++) {
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)bindInfo->actionSets[i]);
		if (act_set == NULL) {
			return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(bindInfo->actionSets[i] == NULL)");
		}
		if (!oxr_handle_is_live_value((uint64_t)bindInfo->actionSets[i], OXR_XR_DEBUG_ACTIONSET)) {
			return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(bindInfo->actionSets[i] == %p)", (void *)act_set);
		}
	}
	// Only valid arguments can meet the once-only rule: a bad handle is
	// reported as such even on a session that has its sets.
	if (sess->actions.act_set_attachments != NULL) {
		U_LOG_D("[Halvorn] xrAttachSessionActionSets: FAILED - already attached");
		return oxr_log_error(&log, XR_ERROR_ACTIONSETS_ALREADY_ATTACHED,
		                     "(session) has already had action sets attached, can only attach action sets once.");
	}
	// The other entry points in this file take a non-NULL act_set_attachments as proof that
	// attachment already happened.
	ret = oxr_session_attach_action_sets(&log, sess, bindInfo);
	U_LOG_D("[Halvorn] xrAttachSessionActionSets: ret=%d", (int)ret);
	return ret;
}

XrResult XRAPI_CALL
oxr_xrGetCurrentInteractionProfile(XrSession session,
                                   XrPath topLevelUserPath,
                                   XrInteractionProfileState *interactionProfile)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetCurrentInteractionProfile");
	struct oxr_session *sess = NULL;
	// Only the session's liveness is checked here. The output record is verified separately, so a
	// dead session is reported before a bad record.
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_instance *inst = sess->sys->inst;
	ret = oxr_verify_record(&log, interactionProfile, XR_TYPE_INTERACTION_PROFILE_STATE, "interactionProfile");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The null path gets its own message before the general validity check.
	if (topLevelUserPath == XR_NULL_PATH) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID,
		                     "(topLevelUserPath == XR_NULL_PATH) The null path is not a valid argument");
	}
	if (!oxr_path_is_valid(inst, topLevelUserPath)) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID, "(topLevelUserPath == %lld) Is not a valid path",
		                     (long long)topLevelUserPath);
	}
	const XrPath *cache = &inst->path_cache.left;
	// A valid path must also equal one of the instance's six cached top-level user paths. Any
	// other valid path, such as a subpath under a hand, gives XR_ERROR_PATH_UNSUPPORTED rather
	// than XR_ERROR_PATH_INVALID.
	bool known = topLevelUserPath == inst->path_cache.left || topLevelUserPath == inst->path_cache.right ||
	             topLevelUserPath == inst->path_cache.head || topLevelUserPath == inst->path_cache.gamepad ||
	             topLevelUserPath == inst->path_cache.eyes || topLevelUserPath == inst->path_cache.user;
	(void)cache;
	if (!known) {
		// path_text keeps the message printable even if the path string cannot be fetched.
		return oxr_log_error(&log, XR_ERROR_PATH_UNSUPPORTED, "(topLevelUserPath == %s) Is not a valid top level user path",
		                     path_text(inst, topLevelUserPath));
	}
	return oxr_session_get_current_interaction_profile(&log, sess, topLevelUserPath, interactionProfile);
}

static XrResult
sync_actions(struct oxr_logger *log, struct oxr_session *sess, const XrActionsSyncInfo *syncInfo)
{
	// Verifies the request, refreshes device roles, checks each active set, then hands the list to
	// the session. The role refresh runs even when a later check fails.
	struct oxr_instance *inst = sess->sys->inst;
	XrResult ret = oxr_verify_record(log, syncInfo, XR_TYPE_ACTIONS_SYNC_INFO, "syncInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Only the first priorities structure in the chain is taken. Its presence, not its content, is
	// what gets checked against the extension here.
	const XrActiveActionSetPrioritiesEXT *priorities = NULL;
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)syncInfo->next; s != NULL; s = s->next) {
		if (s->type == TYPE_ACTIVE_ACTION_SET_PRIORITIES) {
			priorities = (const XrActiveActionSetPrioritiesEXT *)s;
			break;
		}
	}
	if (priorities != NULL && !inst->extensions.EXT_active_action_set_priority) {
		return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "Requires XR_EXT_active_action_set_priority extension enabled");
	}

	// Roles are refreshed only when system devices exist, provide a roles callback, and the role
	// mutex has been set up.
	if (inst->xsysd != NULL && inst->xsysd->get_roles != NULL && inst->system.dynamic_roles.mutex_ready) {
		kvb_system_roles roles;
		// The record is zeroed and the three role indices start at -1. A role the query leaves
		// unset therefore stays -1 rather than reading as device 0.
		memset(&roles, 0, sizeof(roles));
		roles.left = roles.right = roles.gamepad = -1;
		// The query runs outside the mutex. Only the comparison, the store and the profile update
		// are locked.
		kvb_system_devices_get_roles(inst->xsysd, &roles);
		os_mutex_lock(&inst->system.dynamic_roles.mutex);
		// Only a strictly newer generation replaces the cache. Example: with the cache at 4, a
		// query returning 5 stores the roles and may update profiles, while a later query that
		// returns 5 again changes nothing.
		if (roles.generation_id > inst->system.dynamic_roles.cache.generation_id) {
			inst->system.dynamic_roles.cache = roles;
			// Profiles are recomputed only once sets are attached. Before that, new roles just
			// wait in the cache.
			if (sess->actions.act_set_attachments != NULL) {
				oxr_session_update_interaction_profiles(log, sess);
			}
		}
		os_mutex_unlock(&inst->system.dynamic_roles.mutex);
	}

	// With no active sets the call succeeds right after the role refresh, and the session sync is
	// never called.
	if (syncInfo->countActiveActionSets == 0) {
		return XR_SUCCESS;
	}
	for (uint32_t i = 0; i < syncInfo->countActiveActionSets; i++) {
		const XrActiveActionSet *active = &syncInfo->activeActionSets[i];
		// Each active set must be a live action set handle. A null handle and a stale one get
		// different messages, and both carry the index i.
		struct oxr_action_set *act_set = (struct oxr_action_set *)oxr_handle_address((uint64_t)active->actionSet);
		if (act_set == NULL) {
			return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(syncInfo->activeActionSets[%u].actionSet == NULL)",
			                     i);
		}
		if (!oxr_handle_is_live_value((uint64_t)active->actionSet, OXR_XR_DEBUG_ACTIONSET)) {
			return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(syncInfo->activeActionSets[%u].actionSet == %p)",
			                     i, (void *)act_set);
		}
		// Each set's subaction path must be one its actions permit. The set name and the index i
		// go into the message.
		ret = oxr_verify_sync_subaction_path(log, inst, act_set->data->name,
		                                     &act_set->data->permitted_subaction_paths, active->subactionPath, i);
		if (ret != XR_SUCCESS) {
			return ret;
		}
	}
	return oxr_session_sync_actions(log, sess, syncInfo->countActiveActionSets, syncInfo->activeActionSets,
	                                priorities);
}

XrResult XRAPI_CALL
oxr_xrSyncActions(XrSession session, const XrActionsSyncInfo *syncInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSyncActions");
	// syncInfo is not yet verified, so the count is read only when the pointer is non-NULL.
	U_LOG_D("[Halvorn] xrSyncActions: API ENTRY count=%u", syncInfo != NULL ? syncInfo->countActiveActionSets : 0);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// sync_actions checks the record itself, so a NULL syncInfo is reported only after session
	// liveness.
	ret = sync_actions(&log, sess, syncInfo);
	// A profile change (at attachment, or a device that came or went) is
	// seen by the application only through a sync that went through.
	if (XR_SUCCEEDED(ret)) {
		oxr_session_queue_profile_change(&log, sess);
	}
	return ret;
}

XrResult XRAPI_CALL
oxr_xrEnumerateBoundSourcesForAction(XrSession session,
                                     const XrBoundSourcesForActionEnumerateInfo *enumerateInfo,
                                     uint32_t sourceCapacityInput,
                                     uint32_t *sourceCountOutput,
                                     XrPath *sources)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateBoundSourcesForAction");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_verify_session_and_record(&log, session, enumerateInfo,
	                                             XR_TYPE_BOUND_SOURCES_FOR_ACTION_ENUMERATE_INFO, "enumerateInfo",
	                                             &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The action handle is checked before the attachment state. A bad handle on an unattached
	// session therefore reports XR_ERROR_HANDLE_INVALID.
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)enumerateInfo->action);
	if (act == NULL) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(enumerateInfo->action == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)enumerateInfo->action, OXR_XR_DEBUG_ACTION)) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(enumerateInfo->action == %p)", (void *)act);
	}
	if (sess->actions.act_set_attachments == NULL) {
		return oxr_log_error(&log, XR_ERROR_ACTIONSET_NOT_ATTACHED,
		                     "(session) xrAttachSessionActionSets has not been called on this session.");
	}
	// The action reaches the input layer by its act_key, not its handle.
	return oxr_action_enumerate_bound_sources(&log, sess, act->act_key, sourceCapacityInput, sourceCountOutput,
	                                          sources);
}

XrResult XRAPI_CALL
oxr_xrGetInputSourceLocalizedName(XrSession session,
                                  const XrInputSourceLocalizedNameGetInfo *getInfo,
                                  uint32_t bufferCapacityInput,
                                  uint32_t *bufferCountOutput,
                                  char *buffer)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetInputSourceLocalizedName");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_instance *inst = sess->sys->inst;
	ret = oxr_verify_record(&log, getInfo, XR_TYPE_INPUT_SOURCE_LOCALIZED_NAME_GET_INFO, "getInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Attachment is checked before the path. On an unattached session, even a null source path
	// reports XR_ERROR_ACTIONSET_NOT_ATTACHED.
	if (sess->actions.act_set_attachments == NULL) {
		return oxr_log_error(&log, XR_ERROR_ACTIONSET_NOT_ATTACHED, "ActionSet(s) have not been attached to this session");
	}
	if (getInfo->sourcePath == XR_NULL_PATH) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID,
		                     "(getInfo->sourcePath == XR_NULL_PATH) The null path is not a valid argument");
	}
	if (!oxr_path_is_valid(inst, getInfo->sourcePath)) {
		return oxr_log_error(&log, XR_ERROR_PATH_INVALID, "(getInfo->sourcePath == %lld) Is not a valid path",
		                     (long long)getInfo->sourcePath);
	}
	// whichComponents may use only the low three bits, and at least one of them. Example: 0x8
	// fails as invalid bits, 0x0 fails as zero, and 0x5 passes.
	if (getInfo->whichComponents > 0x7) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(getInfo->whichComponents == %08llx) contains invalid bits",
		                     (unsigned long long)getInfo->whichComponents);
	}
	if (getInfo->whichComponents == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(getInfo->whichComponents == 0) cannot be zero");
	}
	return oxr_action_get_input_source_localized_name(&log, sess, getInfo, bufferCapacityInput, bufferCountOutput,
	                                                  buffer);
}

/*
 *
 * State queries and haptics.
 *
 */

// The common checks of the four state queries, up to the sub-action path.
static XrResult
verify_state_query(struct oxr_logger *log,
                   XrSession session,
                   const XrActionStateGetInfo *getInfo,
                   const void *data,
                   XrStructureType data_type,
                   XrActionType action_type,
                   const char *mismatch,
                   struct oxr_session **out_sess,
                   struct oxr_action **out_act,
                   struct oxr_subaction_paths *out_paths)
{
	// The output record is verified together with the session, so a wrong data type is reported
	// before anything in getInfo.
	XrResult ret = oxr_verify_session_and_record(log, session, data, data_type, "data", out_sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(log, getInfo, XR_TYPE_ACTION_STATE_GET_INFO, "getInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)getInfo->action);
	if (act == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(getInfo->action == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)getInfo->action, OXR_XR_DEBUG_ACTION)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(getInfo->action == %p)", (void *)act);
	}
	// The type match comes before the subaction path check. A wrongly typed action with a bad path
	// therefore reports XR_ERROR_ACTION_TYPE_MISMATCH.
	if (act->data->action_type != action_type) {
		return oxr_log_error(log, XR_ERROR_ACTION_TYPE_MISMATCH, "%s", mismatch);
	}
	// On success out_paths holds the subaction selection the query will read. *out_act is written
	// only at the very end, so callers use act only after success.
	ret = oxr_verify_subaction_path_query(log, (*out_sess)->sys->inst, getInfo->subactionPath,
	                                      &act->data->subaction_paths, out_paths, "getInfo->subactionPath");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*out_act = act;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetActionStateBoolean(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateBoolean *data)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetActionStateBoolean");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	XrResult ret = verify_state_query(&log, session, getInfo, data, XR_TYPE_ACTION_STATE_BOOLEAN,
	                                  XR_ACTION_TYPE_BOOLEAN_INPUT, "Not created with boolean type", &sess, &act, &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The action is identified to the input layer by act_key, and the path selection is passed by
	// value.
	return oxr_action_get_boolean(&log, sess, act->act_key, paths, data);
}

XrResult XRAPI_CALL
oxr_xrGetActionStateFloat(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateFloat *data)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetActionStateFloat");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	XrResult ret = verify_state_query(&log, session, getInfo, data, XR_TYPE_ACTION_STATE_FLOAT,
	                                  XR_ACTION_TYPE_FLOAT_INPUT, "Not created with float type", &sess, &act, &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_action_get_float(&log, sess, act->act_key, paths, data);
}

XrResult XRAPI_CALL
oxr_xrGetActionStateVector2f(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStateVector2f *data)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetActionStateVector2f");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	XrResult ret = verify_state_query(&log, session, getInfo, data, XR_TYPE_ACTION_STATE_VECTOR2F,
	                                  XR_ACTION_TYPE_VECTOR2F_INPUT, "Not created with float[2] type", &sess, &act,
	                                  &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_action_get_vector2f(&log, sess, act->act_key, paths, data);
}

XrResult XRAPI_CALL
oxr_xrGetActionStatePose(XrSession session, const XrActionStateGetInfo *getInfo, XrActionStatePose *data)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetActionStatePose");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	XrResult ret = verify_state_query(&log, session, getInfo, data, XR_TYPE_ACTION_STATE_POSE,
	                                  XR_ACTION_TYPE_POSE_INPUT, "Not created with pose type", &sess, &act, &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_action_get_pose(&log, sess, act->act_key, paths, data);
}

// The checks of the two haptic entry points; feedback is NULL for stop.
static XrResult
verify_haptic(struct oxr_logger *log,
              XrSession session,
              const XrHapticActionInfo *hapticActionInfo,
              const XrHapticBaseHeader *hapticFeedback,
              bool apply,
              struct oxr_session **out_sess,
              struct oxr_action **out_act,
              struct oxr_subaction_paths *out_paths)
{
	XrResult ret = oxr_verify_session_and_record(log, session, hapticActionInfo, XR_TYPE_HAPTIC_ACTION_INFO,
	                                             "hapticActionInfo", out_sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// For apply, NULL feedback is refused before the action handle is examined. For stop, apply is
	// false, so neither feedback check ever reads the pointer.
	if (apply && hapticFeedback == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(hapticEvent == NULL)");
	}
	struct oxr_action *act = (struct oxr_action *)oxr_handle_address((uint64_t)hapticActionInfo->action);
	if (act == NULL) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(hapticActionInfo->action == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)hapticActionInfo->action, OXR_XR_DEBUG_ACTION)) {
		return oxr_log_error(log, XR_ERROR_HANDLE_INVALID, "(hapticActionInfo->action == %p)", (void *)act);
	}
	// Only the vibration feedback type is accepted.
	if (apply && hapticFeedback->type != XR_TYPE_HAPTIC_VIBRATION) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(hapticEvent->type == %u)",
		                     (unsigned)hapticFeedback->type);
	}
	// Here the subaction path is checked before the action type, the reverse of
	// verify_state_query. A non-vibration action with a bad path reports the path error.
	ret = oxr_verify_subaction_path_query(log, (*out_sess)->sys->inst, hapticActionInfo->subactionPath,
	                                      &act->data->subaction_paths, out_paths, "getInfo->subactionPath");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (act->data->action_type != XR_ACTION_TYPE_VIBRATION_OUTPUT) {
		return oxr_log_error(log, XR_ERROR_ACTION_TYPE_MISMATCH, "Not created with output vibration type");
	}
	*out_act = act;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrApplyHapticFeedback(XrSession session,
                          const XrHapticActionInfo *hapticActionInfo,
                          const XrHapticBaseHeader *hapticFeedback)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrApplyHapticFeedback");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	XrResult ret = verify_haptic(&log, session, hapticActionInfo, hapticFeedback, true, &sess, &act, &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_action_apply_haptic_feedback(&log, sess, act->act_key, paths, hapticFeedback);
}

XrResult XRAPI_CALL
oxr_xrStopHapticFeedback(XrSession session, const XrHapticActionInfo *hapticActionInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrStopHapticFeedback");
	struct oxr_session *sess = NULL;
	struct oxr_action *act = NULL;
	struct oxr_subaction_paths paths;
	// NULL feedback with apply false means verify_haptic checks only the handle, the subaction
	// path and the action type.
	XrResult ret = verify_haptic(&log, session, hapticActionInfo, NULL, false, &sess, &act, &paths);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_action_stop_haptic_feedback(&log, sess, act->act_key, paths);
}
