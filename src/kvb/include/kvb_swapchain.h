// The swapchain interface: the reference-counted image ring that every
// compositor hands to the OpenXR layer, and its creation record.
//
// Implementations place their image array right after the operation slots
// (a Vulkan swapchain its VkImage values, a D3D11/D3D12 client swapchain its
// texture or resource pointers, an OpenGL swapchain its texture names), or,
// for kvb_swapchain_native, a unique id and the native images.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

#define KVB_MAX_SWAPCHAIN_IMAGES 8
#define KVB_MAX_SWAPCHAIN_FORMATS 8

// A Windows HANDLE carried through the interfaces.
typedef void *kvb_native_handle;

// Bits of kvb_swapchain_create_info::create.
enum kvb_swapchain_create_flags
{
	KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT = 1u << 0,
	KVB_SWAPCHAIN_CREATE_STATIC_IMAGE = 1u << 1,
};

// Bits of kvb_swapchain_create_info::bits.
enum kvb_swapchain_usage_bits
{
	KVB_SWAPCHAIN_USAGE_COLOR = 0x1,
	KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL = 0x2,
	KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS = 0x4,
	KVB_SWAPCHAIN_USAGE_TRANSFER_SRC = 0x8,
	KVB_SWAPCHAIN_USAGE_TRANSFER_DST = 0x10,
	KVB_SWAPCHAIN_USAGE_SAMPLED = 0x20,
	KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT = 0x40,
	KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT = 0x80,
};

// Direction of barrier_image.
enum kvb_barrier_direction
{
	KVB_BARRIER_TO_APP = 1,  // hands the image to the application
	KVB_BARRIER_TO_COMP = 2, // hands the image to the compositor
};

// What a swapchain is made with (72 bytes; crosses the pipe whole). The format
// is a 32-bit field: every graphics API's format value fits in it, and the
// OpenXR layer narrows the application's 64-bit format into it.
typedef struct kvb_swapchain_create_info
{
	uint32_t create;       // enum kvb_swapchain_create_flags
	uint32_t bits;         // enum kvb_swapchain_usage_bits
	uint32_t format;       // the graphics API's value, as the compositor's formats list uses
	uint32_t sample_count;
	uint32_t width;
	uint32_t height;
	uint32_t face_count; // 1 or 6
	uint32_t array_size;
	uint32_t mip_count;
	uint32_t format_count; // entries of formats, the mutable-format view list
	uint32_t formats[KVB_MAX_SWAPCHAIN_FORMATS];
} kvb_swapchain_create_info;

// What a compositor will make for a creation record.
typedef struct kvb_swapchain_create_properties
{
	uint32_t image_count;
	uint32_t extra_bits; // usage bits the compositor adds
} kvb_swapchain_create_properties;

// One image that can cross a process.
typedef struct kvb_image_native
{
	kvb_native_handle handle; // the image memory
	uint64_t size;            // bytes
	bool use_dedicated_allocation;
	// A legacy global D3D11 share handle: imported with the KMT handle type,
	// never duplicated or closed by the importer. Otherwise an NT handle.
	bool is_kmt_handle;
} kvb_image_native;

typedef struct kvb_swapchain kvb_swapchain;

// The swapchain: a reference count, the image count, then its operations.
// Each operation takes the swapchain first; -1 (KVB_ERROR_IPC_FAILURE) from
// any of them means the service is gone.
struct kvb_swapchain
{
	uint32_t reference; // atomic; see kvb_swapchain_reference
	uint32_t image_count;

	// Called once, when the count drops to 0.
	void (*destroy)(kvb_swapchain *xsc);
	// Hands out the next image index, in release order. Application thread.
	kvb_result (*acquire_image)(kvb_swapchain *xsc, uint32_t *out_index);
	// The compositor starts using an image.
	kvb_result (*inc_image_use)(kvb_swapchain *xsc, uint32_t index);
	// The compositor stops using an image; wakes waiters when unused.
	kvb_result (*dec_image_use)(kvb_swapchain *xsc, uint32_t index);
	// Waits up to timeout_ns until the compositor no longer uses the image;
	// KVB_TIMEOUT when the time runs out.
	kvb_result (*wait_image)(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index);
	// Moves the image between application and compositor (enum
	// kvb_barrier_direction). May be null.
	kvb_result (*barrier_image)(kvb_swapchain *xsc, uint32_t direction, uint32_t index);
	// The application is done with the image.
	kvb_result (*release_image)(kvb_swapchain *xsc, uint32_t index);
};

// A swapchain whose images carry exportable Windows handles.
typedef struct kvb_swapchain_native
{
	kvb_swapchain base;
	uint64_t unique_id;
	kvb_image_native images[KVB_MAX_SWAPCHAIN_IMAGES];
} kvb_swapchain_native;

// Points *dst at src: takes the reference on src first, then releases the old
// swapchain and destroys it when that was its last reference. Nothing when
// *dst already is src. Any thread.
static inline void
kvb_swapchain_reference(kvb_swapchain **dst, kvb_swapchain *src)
{
	kvb_swapchain *old = *dst;
	if (old == src) {
		return;
	}
	if (src != NULL) {
		__atomic_add_fetch(&src->reference, 1, __ATOMIC_SEQ_CST);
	}
	*dst = src;
	if (old != NULL && __atomic_sub_fetch(&old->reference, 1, __ATOMIC_SEQ_CST) == 0) {
		old->destroy(old);
	}
}

static inline kvb_result
kvb_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	return xsc->acquire_image(xsc, out_index);
}

static inline kvb_result
kvb_swapchain_inc_image_use(kvb_swapchain *xsc, uint32_t index)
{
	return xsc->inc_image_use(xsc, index);
}

static inline kvb_result
kvb_swapchain_dec_image_use(kvb_swapchain *xsc, uint32_t index)
{
	return xsc->dec_image_use(xsc, index);
}

static inline kvb_result
kvb_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	return xsc->wait_image(xsc, timeout_ns, index);
}

// Success without a call when the swapchain has no barrier operation.
static inline kvb_result
kvb_swapchain_barrier_image(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	if (xsc->barrier_image == NULL) {
		return KVB_SUCCESS;
	}
	return xsc->barrier_image(xsc, direction, index);
}

static inline kvb_result
kvb_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	return xsc->release_image(xsc, index);
}

KVB_EXTERN_C_END

KVB_CHECK_SIZE(kvb_swapchain_create_info, 72);
KVB_CHECK_OFFSET(kvb_swapchain_create_info, format, 8);
KVB_CHECK_OFFSET(kvb_swapchain_create_info, face_count, 24);
KVB_CHECK_OFFSET(kvb_swapchain_create_info, format_count, 36);
KVB_CHECK_OFFSET(kvb_swapchain_create_info, formats, 40);
KVB_CHECK_SIZE(kvb_swapchain_create_properties, 8);

KVB_CHECK_OFFSET(kvb_swapchain, reference, 0);
KVB_CHECK_OFFSET(kvb_swapchain, image_count, 4);
KVB_CHECK_OFFSET(kvb_swapchain, destroy, 8);
KVB_CHECK_OFFSET(kvb_swapchain, release_image, 8 + 8 * 6);
KVB_CHECK_SIZE(kvb_swapchain, 64);

KVB_CHECK_SIZE(kvb_image_native, 24);
KVB_CHECK_OFFSET(kvb_image_native, size, 8);
KVB_CHECK_OFFSET(kvb_swapchain_native, unique_id, 64);
KVB_CHECK_OFFSET(kvb_swapchain_native, images, 72);
