// Semaphores and fences exported to and imported from Windows handles.
#include "vk_helpers.h"

VkResult
create_semaphore_and_native(struct vk_bundle *vk,
                            VkExternalSemaphoreHandleTypeFlagBits handle_type,
                            const void *next,
                            VkSemaphore *out_sem,
                            HANDLE *out_handle)
{
	// Export needs the win32 handle function of VK_KHR_external_semaphore_win32, so a missing
	// function pointer stops the call before anything is created.
	if (vk->vkGetSemaphoreWin32HandleKHR == NULL) {
		VK_ERROR(vk, "create_semaphore_and_native: VK_KHR_external_semaphore_win32 is not enabled on this device "
		             "- cannot export a semaphore handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// The caller's next chain, for example a timeline type struct, is placed after the export
	// info. This lets one helper make both binary and timeline exportable semaphores.
	VkExportSemaphoreCreateInfo export_info = {
	    .sType = VK_STRUCTURE_TYPE_EXPORT_SEMAPHORE_CREATE_INFO,
	    .pNext = next,
	    .handleTypes = (VkExternalSemaphoreHandleTypeFlags)handle_type,
	};
	VkSemaphoreCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
	    .pNext = &export_info,
	};
	VkSemaphore sem = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateSemaphore(vk->device, &info, NULL, &sem);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateSemaphore: %s", vk_result_string(ret));
		return ret;
	}
	VkSemaphoreGetWin32HandleInfoKHR get_info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_GET_WIN32_HANDLE_INFO_KHR,
	    .semaphore = sem,
	    .handleType = handle_type,
	};
	HANDLE handle = NULL;
	// The handle must be of the same single type the semaphore was made exportable with. If export
	// fails, the semaphore is destroyed so nothing is left behind, and neither output is written.
	ret = vk->vkGetSemaphoreWin32HandleKHR(vk->device, &get_info, &handle);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkGetSemaphoreWin32HandleKHR: %s", vk_result_string(ret));
		vk->vkDestroySemaphore(vk->device, sem, NULL);
		return ret;
	}
	*out_sem = sem;
	*out_handle = handle;
	return VK_SUCCESS;
}

VkResult
create_semaphore_from_native(struct vk_bundle *vk,
                             VkExternalSemaphoreHandleTypeFlagBits handle_type,
                             const void *next,
                             HANDLE handle,
                             VkSemaphore *out_sem)
{
	if (!vk_has_external_semaphore_win32(vk)) {
		VK_ERROR(vk, "create_semaphore_from_native: VK_KHR_external_semaphore_win32 is not enabled on this device "
		             "- cannot import a semaphore handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// The caller's next chain must give the semaphore type of the payload being imported, for
	// example timeline for a shared timeline.
	VkSemaphoreCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO,
	    .pNext = next,
	};
	VkSemaphore sem = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateSemaphore(vk->device, &info, NULL, &sem);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateSemaphore: %s", vk_result_string(ret));
		return ret;
	}
	// With flags 0 the import is permanent: the semaphore keeps the shared payload for its
	// lifetime. This function does not close handle.
	VkImportSemaphoreWin32HandleInfoKHR import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_WIN32_HANDLE_INFO_KHR,
	    .semaphore = sem,
	    .flags = 0,
	    .handleType = handle_type,
	    .handle = handle,
	};
	// If the import fails, the new semaphore is destroyed and *out_sem is not written.
	ret = vk->vkImportSemaphoreWin32HandleKHR(vk->device, &import);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkImportSemaphoreWin32HandleKHR: %s", vk_result_string(ret));
		vk->vkDestroySemaphore(vk->device, sem, NULL);
		return ret;
	}
	*out_sem = sem;
	return VK_SUCCESS;
}

// The handle type timeline semaphores are shared with; false when none.
static bool
timeline_handle_type(struct vk_bundle *vk, VkExternalSemaphoreHandleTypeFlagBits *out_type)
{
	if (!vk_has_external_semaphore_win32(vk)) {
		return false;
	}
	// When both handle types are supported, the D3D12 fence type is preferred over the opaque one.
	if (vk->external.timeline_semaphore_d3d12_fence) {
		*out_type = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT;
		return true;
	}
	if (vk->external.timeline_semaphore_opaque_win32) {
		*out_type = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT;
		return true;
	}
	return false;
}

VkResult
vk_create_timeline_semaphore_and_native(struct vk_bundle *vk, VkSemaphore *out_sem, HANDLE *out_handle)
{
	VkExternalSemaphoreHandleTypeFlagBits type;
	if (!timeline_handle_type(vk, &type)) {
		VK_ERROR(vk, "No timeline semaphore type supported for export/import.");
		return VK_ERROR_FEATURE_NOT_PRESENT;
	}
	// Export and import both declare a timeline with initial value 0. The struct lives on this
	// stack frame, so it is used only during the call below.
	VkSemaphoreTypeCreateInfo type_info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
	    .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
	    .initialValue = 0,
	};
	return create_semaphore_and_native(vk, type, &type_info, out_sem, out_handle);
}

VkResult
vk_create_timeline_semaphore_from_native(struct vk_bundle *vk, HANDLE handle, VkSemaphore *out_sem)
{
	VkExternalSemaphoreHandleTypeFlagBits type;
	if (!timeline_handle_type(vk, &type)) {
		VK_ERROR(vk, "No timeline semaphore type supported for export/import.");
		return VK_ERROR_FEATURE_NOT_PRESENT;
	}
	VkSemaphoreTypeCreateInfo type_info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
	    .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
	    .initialValue = 0,
	};
	return create_semaphore_from_native(vk, type, &type_info, handle, out_sem);
}

VkResult
vk_create_and_submit_fence_native(struct vk_bundle *vk, HANDLE *out_handle)
{
	if (!vk_has_external_fence_win32(vk)) {
		VK_ERROR(vk, "vk_create_and_submit_fence_native: VK_KHR_external_fence_win32 is not enabled on this device "
		             "- cannot export a fence handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// The fence is made exportable as an opaque win32 handle, the only type this file uses for
	// fences.
	VkExportFenceCreateInfo export_info = {
	    .sType = VK_STRUCTURE_TYPE_EXPORT_FENCE_CREATE_INFO,
	    .handleTypes = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	};
	VkFenceCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO,
	    .pNext = &export_info,
	};
	VkFence fence = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateFence(vk->device, &info, NULL, &fence);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateFence: %s", vk_result_string(ret));
		return ret;
	}
	VK_NAME_OBJ(vk, FENCE, fence, "VK Create Submit Sync");

	// An empty submit with a fence on the main queue signals the fence once all work submitted to
	// that queue before it has completed. The exported handle then stands for that point in the
	// queue.
	ret = vk_queue_submit_locked(vk, vk->main_queue, 0, NULL, fence);
	if (ret == VK_SUCCESS) {
		VkFenceGetWin32HandleInfoKHR get_info = {
		    .sType = VK_STRUCTURE_TYPE_FENCE_GET_WIN32_HANDLE_INFO_KHR,
		    .fence = fence,
		    .handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT,
		};
		HANDLE handle = NULL;
		// The handle is written only after both the submit and the export succeed. On a failed
		// submit the error is returned with no handle and no export attempt.
		ret = vk->vkGetFenceWin32HandleKHR(vk->device, &get_info, &handle);
		if (ret != VK_SUCCESS) {
			VK_ERROR(vk, "vkGetFenceWin32HandleKHR: %s", vk_result_string(ret));
		} else {
			*out_handle = handle;
		}
	}
	// The exported handle keeps the payload alive on its own.
	vk->vkDestroyFence(vk->device, fence, NULL);
	return ret;
}

VkResult
vk_create_fence_sync_from_native(struct vk_bundle *vk, HANDLE handle, VkFence *out_fence)
{
	if (!vk_has_external_fence_win32(vk)) {
		VK_ERROR(vk, "vk_create_fence_sync_from_native: VK_KHR_external_fence_win32 is not enabled on this device "
		             "- cannot import a fence handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// Created unsignalled: the fence must only ever report the imported
	// payload's state. A fence created signalled would make every wait on it
	// return at once should the payload not replace its state.
	VkFenceCreateInfo info = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, .flags = 0};
	VkFence fence = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateFence(vk->device, &info, NULL, &fence);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateFence: %s", vk_result_string(ret));
		return ret;
	}
	VK_NAME_OBJ(vk, FENCE, fence, "VK Import");

	// No flags: a permanent import, the fence shares the exporter's payload.
	VkImportFenceWin32HandleInfoKHR import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_FENCE_WIN32_HANDLE_INFO_KHR,
	    .fence = fence,
	    .flags = 0,
	    .handleType = VK_EXTERNAL_FENCE_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	    .handle = handle,
	};
	// This function does not close handle. If the import fails, the fence is destroyed and
	// *out_fence is not written.
	ret = vk->vkImportFenceWin32HandleKHR(vk->device, &import);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "%s", vk_result_string(ret));
		vk->vkDestroyFence(vk->device, fence, NULL);
		return ret;
	}
	*out_fence = fence;
	return VK_SUCCESS;
}
