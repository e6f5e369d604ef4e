// The swapchain entry points: handle and argument checks, then the
// swapchain's own operations.
#include "oxr_platform.h"

#include "oxr_api_swapchain.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_swapchain.h"
#include "oxr_system.h"
#include "oxr_verify.h"

#include "kvb_compositor.h"
#include "kvb_swapchain.h"
#include "u_logging.h"

#include <stdint.h>

// Maps the handle to its oxr_swapchain. The pointer is computed before oxr_handle_verify, but it
// is read only after that check succeeds. out_sc is written only on success. With check_lost set,
// a lost session fails with XR_ERROR_SESSION_LOST.
static XrResult
verify_swapchain(struct oxr_logger *log, XrSwapchain swapchain, bool check_lost, struct oxr_swapchain **out_sc)
{
	struct oxr_swapchain *sc = (struct oxr_swapchain *)oxr_handle_address((uint64_t)swapchain);
	XrResult ret = oxr_handle_verify(log, (uint64_t)swapchain, OXR_XR_DEBUG_SWAPCHAIN, "swapchain");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// The instance is set before the lost check so that error is logged with the owning instance
	// attached.
	oxr_logger_set_instance(log, sc->sess->sys->inst);
	if (check_lost && sc->sess->lost) {
		return oxr_log_error(log, XR_ERROR_SESSION_LOST, "Session is lost");
	}
	*out_sc = sc;
	return XR_SUCCESS;
}

// Only the session is verified here; the two-call enumeration itself is done by
// oxr_session_enumerate_formats. The exit log reads the count only when the caller passed a
// pointer, and prints 0 otherwise.
XrResult XRAPI_CALL
oxr_xrEnumerateSwapchainFormats(XrSession session,
                                uint32_t formatCapacityInput,
                                uint32_t *formatCountOutput,
                                int64_t *formats)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateSwapchainFormats");
	U_LOG_D("[Halvorn] xrEnumerateSwapchainFormats: API ENTRY cap=%u", formatCapacityInput);

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret == XR_SUCCESS) {
		ret = oxr_session_enumerate_formats(&log, sess, formatCapacityInput, formatCountOutput, formats);
	}
	U_LOG_D("[Halvorn] xrEnumerateSwapchainFormats: ret=%d count=%u", (int)ret,
	        formatCountOutput != NULL ? *formatCountOutput : 0u);
	return ret;
}

// The checks run in order: nonzero sizes, size limit, faceCount, createFlags, mipCount,
// sampleCount, usageFlags, format, then the Vulkan format-list chain. The first failure returns,
// so a request with several problems reports only the first.
static XrResult
verify_create_info(struct oxr_logger *log, struct oxr_session *sess, const XrSwapchainCreateInfo *createInfo)
{
	const struct oxr_instance *inst = sess->sys->inst;
	const kvb_compositor_info *info = &sess->xc->info;

	if (createInfo->arraySize == 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->arraySize == 0) must be non-zero");
	}
	if (createInfo->width == 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->width == 0) must be non-zero");
	}
	if (createInfo->height == 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->height == 0) must be non-zero");
	}
	// The advertised maximum holds for every graphics API; a compositor
	// may only lower it.
	uint32_t max_side = OXR_MAX_SWAPCHAIN_IMAGE_SIDE;
	// A max_texture_size of 0 keeps the advertised maximum, and a compositor value above it is
	// ignored.
	if (info->max_texture_size != 0 && info->max_texture_size < max_side) {
		max_side = info->max_texture_size;
	}
	if (createInfo->width > max_side) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->width > %u) width too large", max_side);
	}
	if (createInfo->height > max_side) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->height > %u) height too large", max_side);
	}
	if (createInfo->faceCount != 1 && createInfo->faceCount != 6) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "faceCount must be 1 or 6");
	}
	// Only the protected-content and static-image bits may be set; any other bit fails.
	if ((createInfo->createFlags &
	     ~(XrSwapchainCreateFlags)(XR_SWAPCHAIN_CREATE_PROTECTED_CONTENT_BIT | XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT)) != 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->createFlags == 0x%llx) contains unknown bits",
		                     (unsigned long long)createInfo->createFlags);
	}
	// A full chain of a w x h image has floor(log2(max(w, h))) + 1 levels.
	uint32_t side = createInfo->width > createInfo->height ? createInfo->width : createInfo->height;
	// Counts how many halvings bring side to zero. For a 1920x1080 image, side is 1920, which
	// gives 11 levels (1920, 960, ..., 1). Width and height were checked nonzero above, so
	// max_mips is at least 1.
	uint32_t max_mips = 0;
	for (uint32_t v = side; v != 0; v >>= 1) {
		max_mips++;
	}
	if (createInfo->mipCount == 0 || createInfo->mipCount > max_mips) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->mipCount == %u) must be 1 to %u for a %ux%u image", createInfo->mipCount,
		                     max_mips, createInfo->width, createInfo->height);
	}
	const uint32_t samples = createInfo->sampleCount;
	const uint32_t max_samples = oxr_system_max_sample_count(sess->sys);
	// samples & (samples - 1) clears the lowest set bit, so it is zero only for powers of two. For
	// example, 4 & 3 = 0 passes, while 6 & 5 = 4 fails. A max_samples of 0 means no upper bound,
	// and the message then prints the requested count as the bound.
	if (samples == 0 || (samples & (samples - 1)) != 0 || (max_samples != 0 && samples > max_samples)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->sampleCount == %u) must be a power of two up to %u", samples,
		                     max_samples != 0 ? max_samples : samples);
	}

	// 0x7F admits the seven low usage bits. Bit 0x80 is added only when one of the two
	// input-attachment extensions is enabled.
	uint64_t allowed = 0x7F;
	if (inst->extensions.KHR_swapchain_usage_input_attachment_bit ||
	    inst->extensions.PLX_swapchain_usage_input_attachment_bit) {
		allowed = 0xFF;
	}
	if ((createInfo->usageFlags & ~allowed) != 0) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->usageFlags == 0x%04llx) contains invalid flags",
		                     (unsigned long long)createInfo->usageFlags);
	}

	bool found = false;
	// The search is bounded by both format_count and the array's capacity, so a count larger than
	// the array never reads past it.
	for (uint32_t i = 0; i < info->format_count && i < KVB_MAX_SWAPCHAIN_FORMATS_INFO; i++) {
		if (info->formats[i] == createInfo->format) {
			found = true;
			break;
		}
	}
	if (!found) {
		return oxr_log_error(log, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED, "(createInfo->format == 0x%04llx) is not supported",
		                     (unsigned long long)createInfo->format);
	}

	// The next chain is walked only when the extension is enabled. Other entries are skipped, and
	// only the first format list is checked, because the loop breaks after it.
	if (inst->extensions.KHR_vulkan_swapchain_format_list) {
		const XrBaseInStructure *it = (const XrBaseInStructure *)createInfo->next;
		for (; it != NULL; it = it->next) {
			if (it->type != XR_TYPE_VULKAN_SWAPCHAIN_FORMAT_LIST_CREATE_INFO_KHR) {
				continue;
			}
			if ((createInfo->usageFlags & XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT) == 0) {
				return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
				                     "(createInfo->usageFlags) passing in XrVulkanSwapchainFormatListCreateInfoKHR "
				                     "requires the XR_SWAPCHAIN_USAGE_MUTABLE_FORMAT_BIT bit set");
			}
			if (sess->swapchain_creator != OXR_SWAPCHAIN_CREATOR_VK) {
				return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
				                     "XrVulkanSwapchainFormatListCreateInfoKHR used with non-Vulkan graphics API.");
			}
			break;
		}
	}
	return XR_SUCCESS;
}

// Dispatches on the graphics binding recorded in the session; NONE or any unknown value ends in
// XR_ERROR_RUNTIME_FAILURE.
XrResult
oxr_swapchain_create_by_binding(struct oxr_logger *log,
                                struct oxr_session *sess,
                                const XrSwapchainCreateInfo *createInfo,
                                struct oxr_swapchain **out_sc)
{
	switch (sess->swapchain_creator) {
	case OXR_SWAPCHAIN_CREATOR_GL: return oxr_swapchain_gl_create(log, sess, createInfo, out_sc);
	case OXR_SWAPCHAIN_CREATOR_VK: return oxr_swapchain_vk_create(log, sess, createInfo, out_sc);
	case OXR_SWAPCHAIN_CREATOR_D3D_NATIVE: return oxr_swapchain_d3d_native_create(log, sess, createInfo, out_sc);
	case OXR_SWAPCHAIN_CREATOR_D3D11_CLIENT: return oxr_swapchain_d3d11_create(log, sess, createInfo, out_sc);
	case OXR_SWAPCHAIN_CREATOR_D3D12_CLIENT: return oxr_swapchain_d3d12_create(log, sess, createInfo, out_sc);
	case OXR_SWAPCHAIN_CREATOR_NONE:
	default: break;
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "No swapchain creator for this session's graphics binding");
}

// The checks run in this order: live session, headless, record type, output pointer, then the
// create-info rules. A swapchain is created only after all of them pass, and *out_swapchain is
// written only on success. The entry log reads createInfo only when it is non-NULL, because
// createInfo is not validated until after it.
XrResult XRAPI_CALL
oxr_xrCreateSwapchain(XrSession session, const XrSwapchainCreateInfo *createInfo, XrSwapchain *out_swapchain)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateSwapchain");
	if (createInfo != NULL) {
		U_LOG_D("[Halvorn] xrCreateSwapchain: API ENTRY %ux%u format=0x%llx usage=0x%llx", createInfo->width,
		        createInfo->height, (unsigned long long)createInfo->format,
		        (unsigned long long)createInfo->usageFlags);
	}

	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify_live(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A session without a compositor is rejected before createInfo is inspected.
	if (sess->xc == NULL) {
		U_LOG_D("[Halvorn] xrCreateSwapchain: FAILED - headless session");
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "Is illegal in headless sessions");
	}
	ret = oxr_verify_record(&log, createInfo, XR_TYPE_SWAPCHAIN_CREATE_INFO, "createInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (out_swapchain == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(out_swapchain == NULL)");
	}

	ret = verify_create_info(&log, sess, createInfo);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	struct oxr_swapchain *sc = NULL;
	ret = oxr_swapchain_create_by_binding(&log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		U_LOG_D("[Halvorn] xrCreateSwapchain: FAILED ret=%d", (int)ret);
		return ret;
	}
	U_LOG_D("[Halvorn] xrCreateSwapchain: SUCCESS");
	*out_swapchain = oxr_swapchain_to_openxr(sc);
	// Success is returned through oxr_session_success_result, as in each image call below, rather
	// than as a bare XR_SUCCESS.
	return oxr_session_success_result(sess);
}

XrResult XRAPI_CALL
oxr_xrDestroySwapchain(XrSwapchain swapchain)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroySwapchain");
	struct oxr_swapchain *sc = NULL;
	// Passes false for check_lost, so a swapchain can still be destroyed after its session is
	// lost.
	XrResult ret = verify_swapchain(&log, swapchain, false, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_handle_destroy(&log, &sc->handle);
}

// Uses the two-call idiom. The count is written whenever imageCountOutput is non-NULL, and a
// capacity of 0 stops there with XR_SUCCESS. Otherwise, exactly count images are filled, even when
// the capacity is larger. For example, three images with a capacity of 2 reports 3, then fails
// with XR_ERROR_SIZE_INSUFFICIENT.
XrResult XRAPI_CALL
oxr_xrEnumerateSwapchainImages(XrSwapchain swapchain,
                               uint32_t imageCapacityInput,
                               uint32_t *imageCountOutput,
                               XrSwapchainImageBaseHeader *images)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateSwapchainImages");
	struct oxr_swapchain *sc = NULL;
	XrResult ret = verify_swapchain(&log, swapchain, true, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	uint32_t count = sc->swapchain->image_count;
	if (imageCountOutput != NULL) {
		*imageCountOutput = count;
	}
	if (imageCapacityInput == 0) {
		return XR_SUCCESS;
	}
	if (imageCapacityInput < count) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "(imageCapacityInput == %u)", imageCapacityInput);
	}
	ret = sc->enumerate_images(&log, sc, count, images);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_session_success_result(sc->sess);
}

XrResult XRAPI_CALL
oxr_xrAcquireSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo *acquireInfo, uint32_t *index)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrAcquireSwapchainImage");
	struct oxr_swapchain *sc = NULL;
	XrResult ret = verify_swapchain(&log, swapchain, true, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// acquireInfo may be NULL; only a non-NULL record has its type checked.
	if (acquireInfo != NULL && acquireInfo->type != XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(acquireInfo->type == %u)", (unsigned)acquireInfo->type);
	}
	if (index == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(index == NULL)");
	}
	// If another image call on this swapchain is in progress, this call fails with
	// XR_ERROR_CALL_ORDER_INVALID rather than running at the same time. Leave runs before the
	// result is checked, so a failed backend call does not leave the swapchain marked busy.
	if (!oxr_swapchain_image_call_enter(sc)) {
		return oxr_log_error(&log, XR_ERROR_CALL_ORDER_INVALID,
		                     "another image call on this swapchain is in progress on another thread");
	}
	ret = sc->acquire_image(&log, sc, acquireInfo, index);
	oxr_swapchain_image_call_leave(sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_session_success_result(sc->sess);
}

XrResult XRAPI_CALL
oxr_xrWaitSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageWaitInfo *waitInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrWaitSwapchainImage");
	struct oxr_swapchain *sc = NULL;
	XrResult ret = verify_swapchain(&log, swapchain, true, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Unlike the acquire and release infos, waitInfo is required and checked as a full record.
	ret = oxr_verify_record(&log, waitInfo, XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO, "waitInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!oxr_swapchain_image_call_enter(sc)) {
		return oxr_log_error(&log, XR_ERROR_CALL_ORDER_INVALID,
		                     "another image call on this swapchain is in progress on another thread");
	}
	ret = sc->wait_image(&log, sc, waitInfo);
	oxr_swapchain_image_call_leave(sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_session_success_result(sc->sess);
}

XrResult XRAPI_CALL
oxr_xrReleaseSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageReleaseInfo *releaseInfo)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrReleaseSwapchainImage");
	struct oxr_swapchain *sc = NULL;
	XrResult ret = verify_swapchain(&log, swapchain, true, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// releaseInfo may be NULL, as with acquire; the same enter/leave guard then wraps the backend
	// release.
	if (releaseInfo != NULL && releaseInfo->type != XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(releaseInfo->type == %u)", (unsigned)releaseInfo->type);
	}
	if (!oxr_swapchain_image_call_enter(sc)) {
		return oxr_log_error(&log, XR_ERROR_CALL_ORDER_INVALID,
		                     "another image call on this swapchain is in progress on another thread");
	}
	ret = sc->release_image(&log, sc, releaseInfo);
	oxr_swapchain_image_call_leave(sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_session_success_result(sc->sess);
}
