// Graphics-requirement entry points of OpenGL, Vulkan, Direct3D 11 and 12:
// argument checks, then what the system asks of the application's device.
#include "oxr_api_graphics.h"
#include "oxr_d3d.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session_gfx.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include <stddef.h>

// The checks the OpenGL and Direct3D requirement queries share: the instance,
// the output record and its type, the system, and a system with graphics.
static XrResult
verify_requirements(struct oxr_logger *log,
                    XrInstance instance,
                    XrSystemId systemId,
                    const XrBaseOutStructure *graphicsRequirements,
                    XrStructureType type,
                    struct oxr_system **out_sys)
{
	// The instance and the output record's type are checked in one step. The system lookup needs
	// inst, so it must come second.
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_verify_instance_and_record(log, instance, graphicsRequirements, type,
	                                              "graphicsRequirements", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = NULL;
	ret = oxr_system_get_by_id(log, inst, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A system without a compositor cannot answer graphics queries. This test follows the lookup,
	// so an unknown systemId reports its own error first.
	if (sys->xsysc == NULL) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     " Function can not be called when specifically not asking for graphics");
	}
	*out_sys = sys;
	return XR_SUCCESS;
}

// The D3D11 and D3D12 requirement records share their layout after the
// header: the adapter's LUID, then the minimum feature level.
static XrResult
d3d_requirements(const char *name,
                 XrStructureType type,
                 XrInstance instance,
                 XrSystemId systemId,
                 XrBaseOutStructure *graphicsRequirements,
                 LUID *adapter_luid,
                 D3D_FEATURE_LEVEL *min_feature_level)
{
	struct oxr_logger log;
	oxr_logger_init(&log, name);
	struct oxr_system *sys = NULL;
	XrResult ret = verify_requirements(&log, instance, systemId, graphicsRequirements, type, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The flag is set once validation passes and before oxr_d3d_get_requirements runs, so it stays
	// set even if that call fails.
	sys->gotten_requirements = true;
	return oxr_d3d_get_requirements(&log, sys, adapter_luid, min_feature_level);
}

XrResult XRAPI_CALL
oxr_xrGetD3D11GraphicsRequirementsKHR(XrInstance instance,
                                      XrSystemId systemId,
                                      XrGraphicsRequirementsD3D11KHR *graphicsRequirements)
{
	// The conditionals keep a NULL graphicsRequirements from being dereferenced while the field
	// addresses are taken; the record itself goes through verify_requirements before any field is
	// written.
	return d3d_requirements("xrGetD3D11GraphicsRequirementsKHR", XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR, instance,
	                        systemId, (XrBaseOutStructure *)graphicsRequirements,
	                        graphicsRequirements != NULL ? &graphicsRequirements->adapterLuid : NULL,
	                        graphicsRequirements != NULL ? &graphicsRequirements->minFeatureLevel : NULL);
}

XrResult XRAPI_CALL
oxr_xrGetD3D12GraphicsRequirementsKHR(XrInstance instance,
                                      XrSystemId systemId,
                                      XrGraphicsRequirementsD3D12KHR *graphicsRequirements)
{
	return d3d_requirements("xrGetD3D12GraphicsRequirementsKHR", XR_TYPE_GRAPHICS_REQUIREMENTS_D3D12_KHR, instance,
	                        systemId, (XrBaseOutStructure *)graphicsRequirements,
	                        graphicsRequirements != NULL ? &graphicsRequirements->adapterLuid : NULL,
	                        graphicsRequirements != NULL ? &graphicsRequirements->minFeatureLevel : NULL);
}

XrResult XRAPI_CALL
oxr_xrGetOpenGLGraphicsRequirementsKHR(XrInstance instance,
                                       XrSystemId systemId,
                                       XrGraphicsRequirementsOpenGLKHR *graphicsRequirements)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetOpenGLGraphicsRequirementsKHR");
	struct oxr_system *sys = NULL;
	XrResult ret = verify_requirements(&log, instance, systemId, (const XrBaseOutStructure *)graphicsRequirements,
	                                   XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Fixed bounds, not asked of the system: any OpenGL from 3.0.0 through 4.6.1023 is reported as
	// acceptable.
	graphicsRequirements->minApiVersionSupported = XR_MAKE_VERSION(3, 0, 0);
	graphicsRequirements->maxApiVersionSupported = XR_MAKE_VERSION(4, 6, 1023);
	sys->gotten_requirements = true;
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetVulkanGraphicsRequirementsKHR(XrInstance instance,
                                       XrSystemId systemId,
                                       XrGraphicsRequirementsVulkanKHR *graphicsRequirements)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVulkanGraphicsRequirementsKHR");
	struct oxr_instance *inst = NULL;
	// Vulkan checks in its own order: instance, then system, then record, then compositor. For a
	// bad systemId together with a bad record, the system error is reported, where
	// verify_requirements would report the record first.
	XrResult ret = oxr_instance_verify(&log, instance, &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = NULL;
	ret = oxr_system_get_by_id(&log, inst, systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(&log, graphicsRequirements, XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN_KHR,
	                        "graphicsRequirements");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (sys->xsysc == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     " Function can not be called when specifically not asking for graphics");
	}
	// Both bounds come from oxr_gfx_vk_api_versions, which takes no system argument, so every
	// system reports the same Vulkan range.
	oxr_gfx_vk_api_versions(&graphicsRequirements->minApiVersionSupported,
	                        &graphicsRequirements->maxApiVersionSupported);
	sys->gotten_requirements = true;
	return XR_SUCCESS;
}
