// Swapchain entry points (oxr_api_swapchain.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// Each enumerate entry point below follows the OpenXR two-call idiom. A capacity of 0 asks only
// for the count, and a second call with a large enough array fills it.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrEnumerateSwapchainFormats(XrSession session,
                                uint32_t formatCapacityInput,
                                uint32_t *formatCountOutput,
                                int64_t *formats);

XrResult XRAPI_CALL
oxr_xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo *createInfo, XrSwapchain *swapchain);

XrResult XRAPI_CALL
oxr_xrDestroySwapchain(XrSwapchain swapchain);

// The images array holds graphics-API-specific structures, each of which begins with an
// XrSwapchainImageBaseHeader.
XrResult XRAPI_CALL
oxr_xrEnumerateSwapchainImages(XrSwapchain swapchain,
                               uint32_t imageCapacityInput,
                               uint32_t *imageCountOutput,
                               XrSwapchainImageBaseHeader *images);

// Acquire, wait and release pair up per image as OpenXR requires: the index returned here is the
// one that is later waited on and then released.
XrResult XRAPI_CALL
oxr_xrAcquireSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo *acquireInfo, uint32_t *index);

XrResult XRAPI_CALL
oxr_xrWaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo *waitInfo);

XrResult XRAPI_CALL
oxr_xrReleaseSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageReleaseInfo *releaseInfo);

KVB_EXTERN_C_END
