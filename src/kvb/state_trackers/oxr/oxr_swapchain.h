// OpenXR swapchains: the handle over a compositor's kvb_swapchain, the state
// of each image between acquire, wait and release, and the per-graphics-API
// variants that the session picks.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_handle.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct kvb_swapchain;
struct oxr_session;

//! Images whose state the swapchain keeps; compositors that report more are
//! refused at creation.
#define OXR_SWAPCHAIN_MAX_IMAGES 8
//! Slots of the acquired-image FIFO (one is always left free).
#define OXR_SWAPCHAIN_FIFO_SIZE 16

enum oxr_image_state
{
	OXR_IMAGE_STATE_READY = 0,
	OXR_IMAGE_STATE_ACQUIRED = 1,
	OXR_IMAGE_STATE_WAITED = 2,
};

struct oxr_swapchain;

typedef XrResult (*oxr_swapchain_enumerate_fn)(struct oxr_logger *log,
                                               struct oxr_swapchain *sc,
                                               uint32_t count,
                                               XrSwapchainImageBaseHeader *images);
typedef XrResult (*oxr_swapchain_acquire_fn)(struct oxr_logger *log,
                                             struct oxr_swapchain *sc,
                                             const XrSwapchainImageAcquireInfo *info,
                                             uint32_t *out_index);
typedef XrResult (*oxr_swapchain_wait_fn)(struct oxr_logger *log,
                                          struct oxr_swapchain *sc,
                                          const XrSwapchainImageWaitInfo *info);
typedef XrResult (*oxr_swapchain_release_fn)(struct oxr_logger *log,
                                             struct oxr_swapchain *sc,
                                             const XrSwapchainImageReleaseInfo *info);

struct oxr_swapchain
{
	struct oxr_handle_base handle;

	struct oxr_session *sess;
	//! Owned reference.
	struct kvb_swapchain *swapchain;

	uint32_t width;
	uint32_t height;
	uint32_t array_layer_count;
	uint32_t face_count;

	struct
	{
		uint32_t state; //!< enum oxr_image_state
	} images[OXR_SWAPCHAIN_MAX_IMAGES];

	//! Images acquired or waited and not yet released.
	uint64_t acquired_count;

	//! Acquired image indices in acquisition order.
	struct
	{
		uint32_t slots[OXR_SWAPCHAIN_FIFO_SIZE];
		uint64_t read;
		uint64_t write;
	} acquired_fifo;

	//! The image that has been waited on and not yet released.
	struct
	{
		bool yes;
		int32_t index;
	} inflight;

	//! The image last released: what layers on this swapchain show.
	struct
	{
		bool yes;
		int32_t index;
	} released;

	//! Created with XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT: one acquisition.
	bool is_static;

	//! Set while an acquire, wait or release runs (atomic): the image
	//! states and the compositor's own count change together, so a call
	//! that overlaps another on the same swapchain is refused rather than
	//! let the two disagree.
	uint32_t image_call_busy;

	oxr_swapchain_enumerate_fn enumerate_images;
	oxr_swapchain_acquire_fn acquire_image;
	oxr_swapchain_wait_fn wait_image;
	oxr_swapchain_release_fn release_image;
};

// Claims the swapchain for one image call; false when another runs.
static inline bool
oxr_swapchain_image_call_enter(struct oxr_swapchain *sc)
{
	return __atomic_exchange_n(&sc->image_call_busy, 1u, __ATOMIC_ACQUIRE) == 0u;
}

static inline void
oxr_swapchain_image_call_leave(struct oxr_swapchain *sc)
{
	__atomic_store_n(&sc->image_call_busy, 0u, __ATOMIC_RELEASE);
}

static inline XrSwapchain
oxr_swapchain_to_openxr(struct oxr_swapchain *sc)
{
	return (XrSwapchain)oxr_handle_value(sc != NULL ? &sc->handle : NULL);
}

/*
 *
 * Creation.
 *
 */

// Builds the compositor's create info from createInfo, has the session's
// compositor make the kvb_swapchain and wraps it in a handle under the
// session with the common operations installed.
XrResult
oxr_create_swapchain(struct oxr_logger *log,
                     struct oxr_session *sess,
                     const XrSwapchainCreateInfo *createInfo,
                     struct oxr_swapchain **out_swapchain);

// A swapchain through the session's own graphics-specific creator (the
// one its binding chose); XR_ERROR_RUNTIME_FAILURE when it has none.
XrResult
oxr_swapchain_create_by_binding(struct oxr_logger *log,
                                struct oxr_session *sess,
                                const XrSwapchainCreateInfo *createInfo,
                                struct oxr_swapchain **out_sc);

// The per-graphics-API creators; each calls oxr_create_swapchain and sets its
// enumeration (and, for Vulkan, its acquire and wait).
XrResult
oxr_swapchain_gl_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrSwapchainCreateInfo *createInfo,
                        struct oxr_swapchain **out_swapchain);
XrResult
oxr_swapchain_vk_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrSwapchainCreateInfo *createInfo,
                        struct oxr_swapchain **out_swapchain);
XrResult
oxr_swapchain_d3d11_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrSwapchainCreateInfo *createInfo,
                           struct oxr_swapchain **out_swapchain);
XrResult
oxr_swapchain_d3d_native_create(struct oxr_logger *log,
                                struct oxr_session *sess,
                                const XrSwapchainCreateInfo *createInfo,
                                struct oxr_swapchain **out_swapchain);
XrResult
oxr_swapchain_d3d12_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrSwapchainCreateInfo *createInfo,
                           struct oxr_swapchain **out_swapchain);

/*
 *
 * Common operations.
 *
 */

XrResult
oxr_swapchain_common_acquire(struct oxr_logger *log,
                             struct oxr_swapchain *sc,
                             const XrSwapchainImageAcquireInfo *info,
                             uint32_t *out_index);

XrResult
oxr_swapchain_common_wait(struct oxr_logger *log, struct oxr_swapchain *sc, const XrSwapchainImageWaitInfo *info);

XrResult
oxr_swapchain_common_release(struct oxr_logger *log,
                             struct oxr_swapchain *sc,
                             const XrSwapchainImageReleaseInfo *info);

// The handle's destroy: drops the kvb_swapchain reference and frees the record.
XrResult
oxr_swapchain_release_reference(struct oxr_logger *log, struct oxr_handle_base *hb);

KVB_EXTERN_C_END
