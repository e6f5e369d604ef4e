// Argument checks shared by several entry points.
#include "oxr_platform.h"

#include "oxr_verify.h"
#include "oxr_generated.h"
#include "oxr_instance.h"
#include "oxr_input.h"
#include "oxr_objects.h"
#include "oxr_path.h"
#include "oxr_session.h"

#include <string.h>

#define VIEW_CONFIGURATION_TYPE_STEREO_WITH_FOVEATED_INSET ((XrViewConfigurationType)1000037000)
#define TYPE_HAND_TRACKING_DATA_SOURCE_INFO ((XrStructureType)1000428000)
// Paths are measured with strnlen up to this bound, and a length that reaches it is refused, so an
// accepted path has at most 255 characters.
#define MAX_PATH_STRING 256

// Reads the type through XrBaseInStructure, so record must start with the standard type field. A
// null record is reported before anything is read, and a wrong type is logged as its raw number.
XrResult
oxr_verify_record(struct oxr_logger *log, const void *record, XrStructureType type, const char *name)
{
	if (record == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(%s == NULL)", name);
	}
	const XrStructureType got = ((const XrBaseInStructure *)record)->type;
	if (got != type) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(%s->type == %u)", name, (unsigned)got);
	}
	return XR_SUCCESS;
}

// The instance comes first: when oxr_instance_verify fails, its result is returned and the record
// is never examined, so a bad handle's error wins over a bad record.
XrResult
oxr_verify_instance_and_record(struct oxr_logger *log,
                               XrInstance instance,
                               const void *record,
                               XrStructureType type,
                               const char *name,
                               struct oxr_instance **out_inst)
{
	XrResult ret = oxr_instance_verify(log, instance, out_inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_verify_record(log, record, type, name);
}

// Same order as the instance variant: a session that oxr_session_verify_live rejects returns that
// result, and the record is not looked at.
XrResult
oxr_verify_session_and_record(struct oxr_logger *log,
                              XrSession session,
                              const void *record,
                              XrStructureType type,
                              const char *name,
                              struct oxr_session **out_sess)
{
	XrResult ret = oxr_session_verify_live(log, session, out_sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_verify_record(log, record, type, name);
}

// Accepts only lowercase ASCII letters, digits, '-', '.' and '_'. Uppercase, spaces, '/' and any
// byte above 0x7f fail. Name strings and every path component use this set.
static bool
valid_path_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Scans all array_size bytes for a terminator, so the check stays inside the caller's fixed array
// even when the caller filled it to the end without one.
static bool
contains_zero(const char *string, uint32_t array_size)
{
	for (uint32_t i = 0; i < array_size; i++) {
		if (string[i] == '\0') {
			return true;
		}
	}
	return false;
}

// Order of checks: a zero array_size is the runtime's own error (RUNTIME_FAILURE), an empty name
// is NAME_INVALID, and a missing terminator inside the array is PATH_FORMAT_INVALID. After that,
// every character must pass valid_path_char. Example: "my_app" passes, while "My_app" fails at
// position 0 with 0x4d.
XrResult
oxr_verify_name_string(struct oxr_logger *log, const char *string, uint32_t array_size, const char *name)
{
	if (array_size == 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "(%s) internal runtime error", name);
	}
	if (string[0] == '\0') {
		return oxr_log_error(log, XR_ERROR_NAME_INVALID, "(%s) cannot be empty", name);
	}
	if (!contains_zero(string, array_size)) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(%s) must include zero termination '\\0'.",
		                     name);
	}
	// The loop may stop at the terminator because contains_zero has just shown that one lies
	// inside the array.
	for (uint32_t i = 0; string[i] != '\0'; i++) {
		if (!valid_path_char(string[i])) {
			return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
			                     "(%s) 0x%02x is not a valid character at position %u", name,
			                     (unsigned)(uint8_t)string[i], i);
		}
	}
	return XR_SUCCESS;
}

// Runs the same first three steps as the name check, but every failure after the size check is
// LOCALIZED_NAME_INVALID. No character set is enforced, so uppercase letters and spaces are
// allowed.
XrResult
oxr_verify_localized_name_string(struct oxr_logger *log, const char *string, uint32_t array_size, const char *name)
{
	if (array_size == 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "(%s) internal runtime error", name);
	}
	if (string[0] == '\0') {
		return oxr_log_error(log, XR_ERROR_LOCALIZED_NAME_INVALID, "(%s) cannot be empty", name);
	}
	if (!contains_zero(string, array_size)) {
		return oxr_log_error(log, XR_ERROR_LOCALIZED_NAME_INVALID, "(%s) must include zero termination '\\0'.",
		                     name);
	}
	return XR_SUCCESS;
}

// PATH_START is before the first character and PATH_AFTER_SLASH is right after a '/'. PATH_IN_DOTS
// means the current component has held only dots so far. PATH_IN_COMPONENT means it has a non-dot
// character.
enum path_scan_state
{
	PATH_START,
	PATH_AFTER_SLASH,
	PATH_IN_DOTS,
	PATH_IN_COMPONENT,
};

// Checks a path's form in one pass. It must start with '/', contain no empty component, have no
// trailing '/', have no component made only of dots, and use only valid_path_char characters in
// its components.
XrResult
oxr_verify_path_string(struct oxr_logger *log, struct oxr_instance *inst, const char *path, const char *name)
{
	// strnlen stops reading at 256 bytes, so an unterminated or very long string is never read
	// past the bound. Reaching the bound means the path has 256 or more characters.
	size_t length = strnlen(path, MAX_PATH_STRING);
	if (length >= MAX_PATH_STRING) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
		                     "(%s) is too long for a path, must be shorter than %u characters", name,
		                     (unsigned)MAX_PATH_STRING);
	}
	if (length == 0) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(%s) a empty string is not a valid path", name);
	}

	// Example "/user/hand/left": the first '/' moves START to AFTER_SLASH, 'u' moves to
	// IN_COMPONENT, and each later '/' returns to AFTER_SLASH. The scan ends in IN_COMPONENT,
	// which is accepted.
	enum path_scan_state state = PATH_START;
	for (uint32_t i = 0; i < length; i++) {
		char c = path[i];
		switch (state) {
		case PATH_START:
			if (c != '/') {
				return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
				                     "(%s) does not start with a fowrward slash", name);
			}
			state = PATH_AFTER_SLASH;
			break;
		case PATH_AFTER_SLASH:
			if (c == '/') {
				return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(%s) '//' is not a valid in a path",
				                     name);
			}
			// A component starting with '.' enters the dots-only state and becomes ordinary only
			// when a non-dot valid character follows. So "/.hidden" is accepted, while "/./x" and
			// "/../x" fail at their second slash.
			if (c == '.') {
				state = PATH_IN_DOTS;
			} else if (valid_path_char(c)) {
				state = PATH_IN_COMPONENT;
			} else {
				goto invalid_char;
			}
			break;
		case PATH_IN_DOTS:
			if (c == '/') {
				return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
				                     "(%s) '/.[.]*/' is not a valid in a path", name);
			}
			if (c != '.') {
				if (!valid_path_char(c)) {
					goto invalid_char;
				}
				state = PATH_IN_COMPONENT;
			}
			break;
		case PATH_IN_COMPONENT:
			if (c == '/') {
				state = PATH_AFTER_SLASH;
			} else if (!valid_path_char(c)) {
				goto invalid_char;
			}
			break;
		}

		// A trailing slash is refused as soon as the leading one is accepted.
		if (i == 0 && path[length - 1] == '/') {
			// Reports the slash byte 0x2f at index length - 1 before the scan reaches it. Example:
			// "/a/" is refused at position 2, and "/" alone is refused at position 0.
			return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
			                     "(%s) 0x%02x is not a valid character at position %u", name, 0x2fu,
			                     (unsigned)(length - 1));
		}
		// continue bypasses the shared invalid_char exit. That exit is reached only by a goto from
		// the states above, with c and i still holding the failing character and its position.
		continue;

	invalid_char:
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
		                     "(%s) 0x%02x is not a valid character at position %u", name, (unsigned)(uint8_t)c, i);
	}

	// A path that ends inside a dots-only component, such as "/a/..", is refused here. A path
	// ending right after a slash never gets this far, because the trailing-slash test already
	// fired at i == 0.
	if (state == PATH_IN_DOTS) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(%s) strings ending with '/.[.]*' is not a valid",
		                     name);
	}
	return XR_SUCCESS;
}

// Gives the text of a path for error messages only. When the lookup fails it returns a literal
// empty string so the message can still be formatted.
static const char *
verify_path_text(struct oxr_logger *log, struct oxr_instance *inst, XrPath path)
{
	const char *str = NULL;
	size_t length = 0;
	if (oxr_path_get_string(log, inst, path, &str, &length) != XR_SUCCESS) {
		return "";
	}
	return str;
}

// Checks the subaction list given at action creation. Each entry must equal one of five cached
// paths (left, right, head, gamepad, eyes) and must appear at most once. XR_NULL_PATH and the
// cached user path are rejected here, although the query check accepts them.
XrResult
oxr_verify_subaction_path_list(struct oxr_logger *log,
                               struct oxr_instance *inst,
                               uint32_t count,
                               const XrPath *paths,
                               const char *name)
{
	// seen records which paths have appeared so far. flag points at the matching member, so a
	// single test catches duplicates of any of them. Example: {left, right, left} fails at index 2
	// as a duplicate.
	struct oxr_subaction_paths seen = {0};
	for (uint32_t i = 0; i < count; i++) {
		XrPath path = paths[i];
		bool *flag = NULL;
		if (path == XR_NULL_PATH) {
			return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(%s[%u] == XR_NULL_PATH) not a valid subaction path.",
			                     name, i);
		} else if (path == inst->path_cache.left) {
			flag = &seen.left;
		} else if (path == inst->path_cache.right) {
			flag = &seen.right;
		} else if (path == inst->path_cache.head) {
			flag = &seen.head;
		} else if (path == inst->path_cache.gamepad) {
			flag = &seen.gamepad;
		} else if (path == inst->path_cache.eyes) {
			flag = &seen.eyes;
		} else {
			return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED,
			                     "(%s[%u] == '%s') path is not a valid subaction path.", name, i,
			                     verify_path_text(log, inst, path));
		}
		if (*flag) {
			return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED, "(%s[%u] == '%s') duplicate paths", name, i,
			                     verify_path_text(log, inst, path));
		}
		*flag = true;
	}
	return XR_SUCCESS;
}

// Turns one query path into a selection with a single member set. A known path that the action did
// not declare gives PATH_UNSUPPORTED, and an unknown path gives PATH_INVALID. out_subaction_paths
// is written only on success.
XrResult
oxr_verify_subaction_path_query(struct oxr_logger *log,
                                struct oxr_instance *inst,
                                XrPath path,
                                const struct oxr_subaction_paths *act_subaction_paths,
                                struct oxr_subaction_paths *out_subaction_paths,
                                const char *name)
{
	struct oxr_subaction_paths selected = {0};
	// declared starts true because XR_NULL_PATH selects any and has no member in
	// act_subaction_paths, so it must pass the declared test below.
	bool declared = true;
	if (path == XR_NULL_PATH) {
		selected.any = true;
	} else if (path == inst->path_cache.left) {
		selected.left = true;
		declared = act_subaction_paths->left;
	} else if (path == inst->path_cache.right) {
		selected.right = true;
		declared = act_subaction_paths->right;
	} else if (path == inst->path_cache.head) {
		selected.head = true;
		declared = act_subaction_paths->head;
	} else if (path == inst->path_cache.gamepad) {
		selected.gamepad = true;
		declared = act_subaction_paths->gamepad;
	} else if (path == inst->path_cache.eyes) {
		selected.eyes = true;
		declared = act_subaction_paths->eyes;
	} else if (path == inst->path_cache.user) {
		selected.user = true;
		declared = act_subaction_paths->user;
	} else {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID, "(%s == '%s') path is not a valid subaction path.", name,
		                     verify_path_text(log, inst, path));
	}
	if (!declared) {
		return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(%s == '%s') the subaction path was not specified at action creation", name,
		                     verify_path_text(log, inst, path));
	}
	*out_subaction_paths = selected;
	return XR_SUCCESS;
}

// Both thresholds must lie in (0, 1], the press threshold must not be below the release threshold,
// centerRegion must lie strictly inside (0, 1), and wedgeAngle must lie in [0, pi). Range tests
// are written as !(in range), so a NaN fails them too. Example: forceThreshold 0.5 with
// forceThresholdReleased 0.6 fails the third test.
XrResult
oxr_verify_dpad_binding(struct oxr_logger *log, const XrInteractionProfileDpadBindingEXT *dpad, const char *name)
{
	if (!(dpad->forceThreshold > 0.0f && dpad->forceThreshold <= 1.0f)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s->forceThreshold == %f) is not within range of (0.0 .. 1.0].", name,
		                     (double)dpad->forceThreshold);
	}
	if (!(dpad->forceThresholdReleased > 0.0f && dpad->forceThresholdReleased <= 1.0f)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s->forceThresholdReleased == %f) is not within range of (0.0 .. 1.0].", name,
		                     (double)dpad->forceThresholdReleased);
	}
	if (dpad->forceThreshold < dpad->forceThresholdReleased) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s->[forceThreshold '%f' < forceThresholdReleased '%f']) forceThreshold is not "
		                     "equal or greater than forceThresholdReleased.",
		                     name, (double)dpad->forceThreshold, (double)dpad->forceThresholdReleased);
	}
	if (!(dpad->centerRegion > 0.0f && dpad->centerRegion < 1.0f)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s->centerRegion == %f) is outside the exclusive range (0.0 .. 1.0).", name,
		                     (double)dpad->centerRegion);
	}
	if (!((double)dpad->wedgeAngle >= 0.0 && (double)dpad->wedgeAngle < 3.141592653589793)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(%s->wedgeAngle == %f) is outside the half-open range [0.0 .. \xcf\x80).", name,
		                     (double)dpad->wedgeAngle);
	}
	return XR_SUCCESS;
}

// Requires the record to be present, of the expected type, with a non-zero count and a non-null
// array. Every pair is then compared once, with j starting at i + 1. Example: sources [a, b, a]
// fail and report indices 0 and 2.
XrResult
oxr_verify_hand_tracking_data_source_info(struct oxr_logger *log, const XrHandTrackingDataSourceInfoEXT *info)
{
	if (info == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(data_source_info == NULL)");
	}
	if (info->type != TYPE_HAND_TRACKING_DATA_SOURCE_INFO) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(data_source_info->type == %u)",
		                     (unsigned)info->type);
	}
	if (info->requestedDataSourceCount == 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(data_source_info->requestedDataSourceCount == 0) must be non-zero");
	}
	if (info->requestedDataSources == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(data_source_info->requestedDataSources == NULL)");
	}
	for (uint32_t i = 0; i < info->requestedDataSourceCount; i++) {
		for (uint32_t j = i + 1; j < info->requestedDataSourceCount; j++) {
			if (info->requestedDataSources[i] == info->requestedDataSources[j]) {
				return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
				                     "Duplicate value in requestedDataSources at indices: %u, %u\n", i, j);
			}
		}
	}
	return XR_SUCCESS;
}

// The fixed fields are checked first: a wrong type, any create flag, or a systemId other than 1
// fails before the chain is read. The next chain is then searched in a fixed order (OpenGL on
// Win32, Vulkan, D3D11, D3D12), and the first binding found decides the result. If none is found,
// the call passes only with the headless or spatial-workspace extension enabled.
XrResult
oxr_verify_session_create_info(struct oxr_logger *log,
                               const struct oxr_instance *inst,
                               const XrSessionCreateInfo *createInfo)
{
	if (createInfo->type != XR_TYPE_SESSION_CREATE_INFO) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->type)");
	}
	if (createInfo->createFlags != 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "Non-zero session create flags");
	}
	// Matches oxr_system_get_by_id, where id 1 is the instance's only system.
	if (createInfo->systemId != 1) {
		return oxr_log_error(log, XR_ERROR_SYSTEM_INVALID, "Invalid system %llu",
		                     (unsigned long long)createInfo->systemId);
	}

	const struct oxr_instance_extensions *ext = &inst->extensions;

	const XrGraphicsBindingOpenGLWin32KHR *gl =
	    (const XrGraphicsBindingOpenGLWin32KHR *)oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR);
	if (gl != NULL) {
		if (!ext->KHR_opengl_enable) {
			return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
			                     "Requires XR_KHR_opengl_enable extension enabled");
		}
		if (gl->hDC == NULL) {
			return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID, "hDC is NULL");
		}
		if (gl->hGLRC == NULL) {
			return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID, "hGLRC is NULL");
		}
		return XR_SUCCESS;
	}

	// Only the enabling extension is checked for a Vulkan binding; none of the binding's handles
	// are examined here.
	if (oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR) != NULL) {
		if (!ext->KHR_vulkan_enable && !ext->KHR_vulkan_enable2) {
			return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
			                     "Requires XR_KHR_vulkan_enableor XR_KHR_vulkan_enable2 extension enabled");
		}
		return XR_SUCCESS;
	}

	const XrGraphicsBindingD3D11KHR *d3d11 =
	    (const XrGraphicsBindingD3D11KHR *)oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_D3D11_KHR);
	if (d3d11 != NULL) {
		if (!ext->KHR_D3D11_enable) {
			return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
			                     "Requires XR_KHR_D3D11_enable extension enabled");
		}
		if (d3d11->device == NULL) {
			return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID,
			                     "XrGraphicsBindingD3D11KHR::device cannot be NULL");
		}
		return XR_SUCCESS;
	}

	const XrGraphicsBindingD3D12KHR *d3d12 =
	    (const XrGraphicsBindingD3D12KHR *)oxr_find_in_chain(createInfo->next, XR_TYPE_GRAPHICS_BINDING_D3D12_KHR);
	if (d3d12 != NULL) {
		if (!ext->KHR_D3D12_enable) {
			return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
			                     "Requires XR_KHR_D3D12_enable extension enabled");
		}
		if (d3d12->device == NULL) {
			return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID,
			                     "XrGraphicsBindingD3D12KHR::device cannot be NULL");
		}
		if (d3d12->queue == NULL) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
			                     "XrGraphicsBindingD3D12KHR::queue cannot be NULL");
		}
		return XR_SUCCESS;
	}

	if (ext->PLX_headless || ext->HVN_spatial_workspace) {
		return XR_SUCCESS;
	}
	return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID,
	                     "(createInfo->next) Argument chain does not contain any known graphics bindings");
}

// Each rule pairs an enabled extension with the extensions it needs, and the first unmet rule is
// reported. Example: enabling XR_EXT_dpad_binding alone fails the second rule, and adding
// XR_KHR_binding_modification satisfies it.
XrResult
oxr_verify_extension_dependencies(struct oxr_logger *log, const struct oxr_instance_extensions *ext)
{
	if ((ext->KHR_swapchain_usage_input_attachment_bit || ext->PLX_swapchain_usage_input_attachment_bit) &&
	    !ext->KHR_vulkan_enable && !ext->KHR_vulkan_enable2) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "Using [KHR|PLX]_swapchain_usage_input_attachment_bit doesn't make sense without "
		                     "KHR_vulkan_enable[2].");
	}
	if (ext->EXT_dpad_binding && !ext->KHR_binding_modification) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "XR_EXT_dpad_binding requires XR_KHR_binding_modification");
	}
	if (ext->HVN_display_zones && !(ext->HVN_local_3d_zone && ext->HVN_view_rig)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "XR_HVN_display_zones requires XR_HVN_local_3d_zone and XR_HVN_view_rig");
	}
	return XR_SUCCESS;
}

// Mono and stereo are always valid, and the multiview type is valid only when HVN_display_info is
// enabled. The foveated-inset value on an instance at version 1.1 or later returns the
// unsupported-configuration result rather than a validation failure. Every other value, including
// that one on older instances, is VALIDATION_FAILURE.
XrResult
oxr_verify_view_config_type_value(struct oxr_logger *log,
                                  const struct oxr_instance *inst,
                                  XrViewConfigurationType view_conf,
                                  const char *name)
{
	if (view_conf == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_MONO ||
	    view_conf == XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
		return XR_SUCCESS;
	}
	if (view_conf == XR_VIEW_CONFIGURATION_TYPE_MULTIVIEW_HVN && inst->extensions.HVN_display_info) {
		return XR_SUCCESS;
	}
	if (view_conf == VIEW_CONFIGURATION_TYPE_STEREO_WITH_FOVEATED_INSET &&
	    inst->openxr_version >= XR_MAKE_VERSION(1, 1, 0)) {
		return XR_ERROR_VIEW_CONFIGURATION_TYPE_UNSUPPORTED;
	}
	return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(%s == 0x%08x) invalid view configuration type", name,
	                     (unsigned)view_conf);
}

// XR_NULL_PATH passes without further checks. Any other path must be accepted by
// oxr_classify_subaction_paths, and each of left, right, head, gamepad or eyes that it selects
// must be declared by some action of the set, as recorded in set_paths. index is used only in the
// messages.
XrResult
oxr_verify_sync_subaction_path(struct oxr_logger *log,
                               struct oxr_instance *inst,
                               const char *set_name,
                               const struct oxr_subaction_paths *set_paths,
                               XrPath path,
                               uint32_t index)
{
	if (path == XR_NULL_PATH) {
		return XR_SUCCESS;
	}
	struct oxr_subaction_paths paths;
	if (!oxr_classify_subaction_paths(log, inst, 1, &path, &paths)) {
		return oxr_log_error(log, XR_ERROR_PATH_INVALID,
		                     "(actionSets[%i].subactionPath == '%s') path is not a valid subaction path.", (int)index,
		                     verify_path_text(log, inst, path));
	}
	if ((paths.left && !set_paths->left) || (paths.right && !set_paths->right) || (paths.head && !set_paths->head) ||
	    (paths.gamepad && !set_paths->gamepad) || (paths.eyes && !set_paths->eyes)) {
		return oxr_log_error(log, XR_ERROR_PATH_UNSUPPORTED,
		                     "(actionSets[%i].subactionPath) action set '%s' has no actions defined with the specified "
		                     "subaction path",
		                     (int)index, set_name);
	}
	return XR_SUCCESS;
}
