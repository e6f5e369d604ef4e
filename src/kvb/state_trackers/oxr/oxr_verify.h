// Argument checks shared by several entry points. Each takes the call's
// logger, changes no state and reports its failure once.
#pragma once

#include <openxr/openxr.h>

#include <float.h>
#include <math.h>
#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_instance_extensions;

// The first structure of the given type in a next chain, or NULL.
static inline const void *
oxr_find_in_chain(const void *next, XrStructureType type)
{
	for (const XrBaseInStructure *s = (const XrBaseInStructure *)next; s != NULL; s = s->next) {
		if (s->type == type) {
			return s;
		}
	}
	return NULL;
}

// A pose's orientation must be a unit quaternion (to float precision).
static inline bool
oxr_quat_is_unit(const XrQuaternionf *q)
{
	float len2 = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	return isfinite(len2) && fabsf(len2 - 1.0f) <= FLT_EPSILON;
}

static inline bool
oxr_vec3_is_finite(const XrVector3f *v)
{
	return isfinite(v->x) && isfinite(v->y) && isfinite(v->z);
}

// Which subaction paths a query or an action covers.
struct oxr_subaction_paths
{
	bool any;
	bool left;
	bool right;
	bool head;
	bool gamepad;
	bool eyes;
	bool user;
};

struct oxr_session;

// A record the caller must pass: present and of the expected type.
XrResult
oxr_verify_record(struct oxr_logger *log, const void *record, XrStructureType type, const char *name);

// The usual start of an entry point taking an instance: a valid instance,
// then its record present and of the expected type.
XrResult
oxr_verify_instance_and_record(struct oxr_logger *log,
                               XrInstance instance,
                               const void *record,
                               XrStructureType type,
                               const char *name,
                               struct oxr_instance **out_inst);

// The same for a session that must be valid and not lost.
XrResult
oxr_verify_session_and_record(struct oxr_logger *log,
                              XrSession session,
                              const void *record,
                              XrStructureType type,
                              const char *name,
                              struct oxr_session **out_sess);

XrResult
oxr_verify_name_string(struct oxr_logger *log, const char *string, uint32_t array_size, const char *name);

XrResult
oxr_verify_localized_name_string(struct oxr_logger *log, const char *string, uint32_t array_size, const char *name);

XrResult
oxr_verify_path_string(struct oxr_logger *log, struct oxr_instance *inst, const char *path, const char *name);

XrResult
oxr_verify_subaction_path_list(struct oxr_logger *log,
                               struct oxr_instance *inst,
                               uint32_t count,
                               const XrPath *paths,
                               const char *name);

XrResult
oxr_verify_subaction_path_query(struct oxr_logger *log,
                                struct oxr_instance *inst,
                                XrPath path,
                                const struct oxr_subaction_paths *act_subaction_paths,
                                struct oxr_subaction_paths *out_subaction_paths,
                                const char *name);

// The subaction path of one active action set of xrSyncActions: null, or a
// top-level user path that an action of the set declares.
XrResult
oxr_verify_sync_subaction_path(struct oxr_logger *log,
                               struct oxr_instance *inst,
                               const char *set_name,
                               const struct oxr_subaction_paths *set_paths,
                               XrPath path,
                               uint32_t index);

XrResult
oxr_verify_dpad_binding(struct oxr_logger *log, const XrInteractionProfileDpadBindingEXT *dpad, const char *name);

XrResult
oxr_verify_hand_tracking_data_source_info(struct oxr_logger *log, const XrHandTrackingDataSourceInfoEXT *info);

XrResult
oxr_verify_session_create_info(struct oxr_logger *log,
                               const struct oxr_instance *inst,
                               const XrSessionCreateInfo *createInfo);

XrResult
oxr_verify_extension_dependencies(struct oxr_logger *log, const struct oxr_instance_extensions *extensions);

XrResult
oxr_verify_view_config_type_value(struct oxr_logger *log,
                                  const struct oxr_instance *inst,
                                  XrViewConfigurationType view_conf,
                                  const char *name);

// The two-call idiom: count written first, then the capacity checked.
#define OXR_TWO_CALL_HELPER(LOG, CNT_INPUT, CNT_OUTPUT, OUTPUT, COUNT, DATA, RESULT)                                  \
	do {                                                                                                           \
		if ((CNT_OUTPUT) == NULL) {                                                                            \
			return oxr_log_error((LOG), XR_ERROR_VALIDATION_FAILURE, #CNT_OUTPUT);                        \
		}                                                                                                      \
		*(CNT_OUTPUT) = (uint32_t)(COUNT);                                                                     \
		if ((CNT_INPUT) == 0) {                                                                                \
			return (RESULT);                                                                               \
		}                                                                                                      \
		if ((CNT_INPUT) < (uint32_t)(COUNT)) {                                                                 \
			return oxr_log_error((LOG), XR_ERROR_SIZE_INSUFFICIENT, #CNT_INPUT);                          \
		}                                                                                                      \
		for (uint32_t oxr_i = 0; oxr_i < (COUNT); oxr_i++) {                                                   \
			(OUTPUT)[oxr_i] = (DATA)[oxr_i];                                                               \
		}                                                                                                      \
		return (RESULT);                                                                                       \
	} while (false)

KVB_EXTERN_C_END
