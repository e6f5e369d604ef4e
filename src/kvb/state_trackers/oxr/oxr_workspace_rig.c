// The view rig of the whole workspace, set by its controller.
#include "oxr_workspace_rig.h"
#include "oxr_extension_structs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_view_rig.h"

#include "kvb_compositor.h"
#include "u_logging.h"

#include <string.h>

XrResult
oxr_session_set_workspace_view_rig(struct oxr_logger *log, struct oxr_session *sess, const XrBaseInStructure *rig)
{
	struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	// Checked before the rig is read: a compositor without this entry point fails every call,
	// including a NULL rig.
	if (xsysc == NULL || xsysc->set_workspace_view_rig == NULL) {
		return oxr_log_error(log, XR_ERROR_FUNCTION_UNSUPPORTED,
		                     "xrSetWorkspaceViewRigHVN: not supported by this compositor");
	}

	kvb_view_rig xrig;
	// Zeroed so fields the converters do not set stay zero. A NULL rig sends KVB_VIEW_RIG_NONE,
	// which clears the rig.
	memset(&xrig, 0, sizeof(xrig));
	if (rig == NULL) {
		xrig.kind = KVB_VIEW_RIG_NONE;
	} else if (rig->type == (XrStructureType)XR_TYPE_CAMERA_RIG_HVN) {
		// The converters return true when they had to clamp. The rig is still applied, with the
		// clamped values, and only a warning is logged.
		if (oxr_view_rig_from_camera((const XrCameraRigHVN *)(const void *)rig, &xrig)) {
			U_LOG_W("xrSetWorkspaceViewRigHVN: camera rig value(s) out of range — clamped");
		}
	} else if (rig->type == (XrStructureType)XR_TYPE_DISPLAY_RIG_HVN) {
		if (oxr_view_rig_from_display((const XrDisplayRigHVN *)(const void *)rig, &xrig)) {
			U_LOG_W("xrSetWorkspaceViewRigHVN: display rig value(s) out of range — clamped");
		}
	} else {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "xrSetWorkspaceViewRigHVN: rig must be XrDisplayRigHVN, XrCameraRigHVN, or NULL");
	}

	// The converted rig goes to the system compositor; a false return becomes
	// XR_ERROR_RUNTIME_FAILURE.
	if (!kvb_syscomp_set_workspace_view_rig(xsysc, &xrig)) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "xrSetWorkspaceViewRigHVN: compositor rejected the rig");
	}
	return XR_SUCCESS;
}
