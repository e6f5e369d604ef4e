// Vulkan entry points: argument checks, then the system's Vulkan interop (the
// extension answers, the suggested physical device, and the creation of the
// application's VkInstance and VkDevice).
#include "oxr_api_vulkan.h"
#include "vk_loader.h"
#include "oxr_instance.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_verify.h"
#include "oxr_system.h"
#include "oxr_vulkan.h"

#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// Verifies the instance and then the system id, and returns both, because the physical device
// lookup needs the instance as well as the system.
static XrResult
verify_graphics_system(struct oxr_logger *log,
                       XrInstance instance,
                       XrSystemId systemId,
                       struct oxr_instance **out_inst,
                       struct oxr_system **out_sys)
{
	XrResult ret = oxr_instance_verify(log, instance, out_inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_system_get_by_id(log, *out_inst, systemId, out_sys);
}

// Every entry point below returns this when sys->xsysc is NULL, after the instance and system
// checks that come before it.
static XrResult
no_graphics(struct oxr_logger *log)
{
	return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
	                     " Function can not be called when specifically not asking for graphics");
}

static XrResult
two_call_string(struct oxr_logger *log,
                const char *text,
                uint32_t namesCapacityInput,
                uint32_t *namesCountOutput,
                char *namesString)
{
	// The reported length counts the terminating NUL, so a 17-character extension list reports 18.
	// The helper macro handles the capacity and count arguments and supplies this function's
	// return value.
	uint32_t length = (uint32_t)strlen(text) + 1;
	OXR_TWO_CALL_HELPER(log, namesCapacityInput, namesCountOutput, namesString, length, text, XR_SUCCESS);
}

XrResult XRAPI_CALL
oxr_xrGetVulkanInstanceExtensionsKHR(
    XrInstance instance, XrSystemId systemId, uint32_t namesCapacityInput, uint32_t *namesCountOutput, char *namesString)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVulkanInstanceExtensionsKHR");
	struct oxr_instance *inst = NULL;
	struct oxr_system *sys = NULL;
	XrResult ret = verify_graphics_system(&log, instance, systemId, &inst, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The xsysc check comes after the instance and system checks, so a bad handle or id is
	// reported first.
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	// oxr_vk_instance_extensions takes no system, so every system with xsysc gets the same
	// instance list; only the device list below is filtered per system.
	return two_call_string(&log, oxr_vk_instance_extensions(), namesCapacityInput, namesCountOutput, namesString);
}

XrResult XRAPI_CALL
oxr_xrGetVulkanDeviceExtensionsKHR(
    XrInstance instance, XrSystemId systemId, uint32_t namesCapacityInput, uint32_t *namesCountOutput, char *namesString)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVulkanDeviceExtensionsKHR");
	struct oxr_instance *inst = NULL;
	struct oxr_system *sys = NULL;
	XrResult ret = verify_graphics_system(&log, instance, systemId, &inst, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	// The device extension list is built for this system into a fixed stack buffer of
	// OXR_VK_DEVICE_ANSWER_SIZE bytes before it is measured and handed out.
	char answer[OXR_VK_DEVICE_ANSWER_SIZE];
	oxr_vk_filter_device_extensions(sys, answer, sizeof(answer));
	return two_call_string(&log, answer, namesCapacityInput, namesCountOutput, namesString);
}

XrResult XRAPI_CALL
oxr_xrGetVulkanGraphicsDeviceKHR(XrInstance instance,
                                 XrSystemId systemId,
                                 VkInstance vkInstance,
                                 VkPhysicalDevice *vkPhysicalDevice)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVulkanGraphicsDeviceKHR");
	struct oxr_instance *inst = NULL;
	struct oxr_system *sys = NULL;
	XrResult ret = verify_graphics_system(&log, instance, systemId, &inst, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The output pointer is checked before xsysc, so a null output is reported even for a system
	// without xsysc.
	if (vkPhysicalDevice == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(vkPhysicalDevice == NULL)");
	}
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	// The lookup uses the loader's instance proc-address function to query the application's
	// VkInstance, not a function supplied by the application.
	return oxr_vk_get_physical_device(&log, inst, sys, vkInstance, vk_loader_get_instance_proc_addr(),
	                                  vkPhysicalDevice);
}

// vulkan_enable2 form of the device query: the system id and the VkInstance travel inside an
// XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR record.
XrResult XRAPI_CALL
oxr_xrGetVulkanGraphicsDevice2KHR(XrInstance instance,
                                  const XrVulkanGraphicsDeviceGetInfoKHR *getInfo,
                                  VkPhysicalDevice *vkPhysicalDevice)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetVulkanGraphicsDevice2KHR");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_verify_instance_and_record(&log, instance, getInfo,
	                                              XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR, "getInfo", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = NULL;
	// The system id comes from getInfo here instead of from a parameter, so the record must be
	// verified before it is read.
	ret = oxr_system_get_by_id(&log, inst, getInfo->systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (vkPhysicalDevice == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(vkPhysicalDevice == NULL)");
	}
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	// Same lookup as oxr_xrGetVulkanGraphicsDeviceKHR, with the VkInstance taken from getInfo.
	return oxr_vk_get_physical_device(&log, inst, sys, getInfo->vulkanInstance,
	                                  vk_loader_get_instance_proc_addr(), vkPhysicalDevice);
}

XrResult XRAPI_CALL
oxr_xrCreateVulkanInstanceKHR(XrInstance instance,
                              const XrVulkanInstanceCreateInfoKHR *createInfo,
                              VkInstance *vulkanInstance,
                              VkResult *vulkanResult)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateVulkanInstanceKHR");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_verify_instance_and_record(&log, instance, createInfo,
	                                              XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR, "createInfo", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = NULL;
	ret = oxr_system_get_by_id(&log, inst, createInfo->systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Checks run from the XR record to the embedded Vulkan create info; sType is read only after
	// vulkanCreateInfo is known to be non-null and the system is known to have xsysc.
	if (createInfo->pfnGetInstanceProcAddr == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->pfnGetInstanceProcAddr == NULL)");
	}
	if (createInfo->createFlags != 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->createFlags == 0) must be zero");
	}
	if (createInfo->vulkanCreateInfo == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->vulkanCreateInfo == NULL)");
	}
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	if (createInfo->vulkanCreateInfo->sType != VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "createInfo->vulkanCreateInfo->sType must be VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO");
	}
	// Both outputs are required because the Vulkan result is reported separately from the XrResult
	// returned here.
	if (vulkanInstance == NULL || vulkanResult == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(vulkanInstance == NULL || vulkanResult == NULL)");
	}
	return oxr_vk_create_vulkan_instance(&log, sys, createInfo, vulkanInstance, vulkanResult);
}

XrResult XRAPI_CALL
oxr_xrCreateVulkanDeviceKHR(XrInstance instance,
                            const XrVulkanDeviceCreateInfoKHR *createInfo,
                            VkDevice *vulkanDevice,
                            VkResult *vulkanResult)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateVulkanDeviceKHR");
	struct oxr_instance *inst = NULL;
	XrResult ret = oxr_verify_instance_and_record(&log, instance, createInfo,
	                                              XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR, "createInfo", &inst);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_system *sys = NULL;
	ret = oxr_system_get_by_id(&log, inst, createInfo->systemId, &sys);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Unlike instance creation, flags are checked here before the loader function pointer; the
	// result is XR_ERROR_VALIDATION_FAILURE either way.
	if (createInfo->createFlags != 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->createFlags == 0) must be zero");
	}
	if (createInfo->pfnGetInstanceProcAddr == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->pfnGetInstanceProcAddr == NULL)");
	}
	if (createInfo->vulkanCreateInfo == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->vulkanCreateInfo == NULL)");
	}
	if (createInfo->vulkanPhysicalDevice == VK_NULL_HANDLE) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->vulkanPhysicalDevice == NULL)");
	}
	// Both system fields must already be set. If either is VK_NULL_HANDLE, the call fails
	// validation before the device comparison below.
	if (sys->suggested_vulkan_physical_device == VK_NULL_HANDLE) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(sys->suggested_vulkan_physical_device == NULL)");
	}
	if (sys->vulkan_enable2_instance == VK_NULL_HANDLE) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(sys->vulkan_enable2_instance == NULL)");
	}
	if (sys->xsysc == NULL) {
		return no_graphics(&log);
	}
	// A device may only be created on the exact physical device this system suggested. Any other
	// handle, even a valid one, gives XR_ERROR_HANDLE_INVALID.
	if (createInfo->vulkanPhysicalDevice != sys->suggested_vulkan_physical_device) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID,
		                     "createInfo->vulkanPhysicalDevice must be the device returned by "
		                     "xrGetVulkanGraphicsDeviceKHR");
	}
	if (vulkanDevice == NULL || vulkanResult == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(vulkanDevice == NULL || vulkanResult == NULL)");
	}
	// Creation happens only after every check has passed, so no Vulkan object is made for a
	// rejected call.
	return oxr_vk_create_vulkan_device(&log, sys, createInfo, vulkanDevice, vulkanResult);
}
