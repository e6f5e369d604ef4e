// The Vulkan-backed base of the in-process system compositor: fills the
// swapchain, fence, semaphore, frame-wait and layer-accumulation slots of a
// kvb_compositor_native, so that a concrete compositor only adds session,
// pacing, commit and display operations. It owns the compositor's Vulkan
// bundle, a waitable timer for frame waits, the shared swapchain record and
// the layer accumulator.
#pragma once

#include "comp_layer_accum.h"
#include "comp_swapchain.h"
#include "kvb_compositor.h"
#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

struct comp_base
{
	kvb_compositor_native base;
	struct vk_bundle vk; // owned; may stay empty when there is no Vulkan
	HANDLE timer;        // waitable timer of wait_frame, or null
	struct comp_swapchain_shared cscs;
	struct comp_layer_accum layer_accum;
};

KVB_CHECK_OFFSET(struct comp_base, base, 0);

static inline struct comp_base *
comp_base(kvb_compositor *xc)
{
	return (struct comp_base *)xc;
}

// Fills the base's slots, initialises the garbage mutex and creates the
// timer. Runs inside the concrete compositor's creation, before its Vulkan
// set-up. KVB_ERROR_THREADING_INIT_FAILURE when the mutex cannot be made.
kvb_result
comp_base_init(struct comp_base *cb);

// Closes the timer, destroys the garbage mutex and frees the garbage array.
// Runs after the concrete compositor collected its garbage and destroyed the
// command pool, the device and the instance.
void
comp_base_fini(struct comp_base *cb);

// How long wait_frame sleeps to wake at wake_up_time_ns when it is now_ns:
// nothing for a wake-up that is past or under a millisecond away, else the
// whole distance (ns; any distance the clock can hold).
int64_t
comp_base_wake_delay_ns(int64_t wake_up_time_ns, int64_t now_ns);

// The fence import_fence returns. Not reference-counted: the holder calls
// destroy once.
struct kvb_compositor_fence
{
	// KVB_TIMEOUT when timeout_ns passes first.
	kvb_result (*wait)(struct kvb_compositor_fence *xcf, uint64_t timeout_ns);
	void (*destroy)(struct kvb_compositor_fence *xcf);
};

struct comp_fence
{
	struct kvb_compositor_fence base;
	struct vk_bundle *vk;
	VkFence fence;
};

// The timeline semaphore create_semaphore returns; reference-counted.
struct kvb_compositor_semaphore
{
	uint32_t reference; // starts at 1
	kvb_result (*wait)(struct kvb_compositor_semaphore *xcsem, uint64_t value, uint64_t timeout_ns);
	void (*destroy)(struct kvb_compositor_semaphore *xcsem);
};

struct comp_semaphore
{
	struct kvb_compositor_semaphore base;
	struct vk_bundle *vk;
	VkSemaphore semaphore;
	HANDLE handle; // exported from semaphore; closed on destroy
};

static inline kvb_result
kvb_compositor_fence_wait(struct kvb_compositor_fence *xcf, uint64_t timeout_ns)
{
	return xcf->wait(xcf, timeout_ns);
}

static inline void
kvb_compositor_fence_destroy(struct kvb_compositor_fence **xcf_ptr)
{
	struct kvb_compositor_fence *xcf = *xcf_ptr;
	if (xcf == NULL) {
		return;
	}
	xcf->destroy(xcf);
	*xcf_ptr = NULL;
}

static inline kvb_result
kvb_compositor_semaphore_wait(struct kvb_compositor_semaphore *xcsem, uint64_t value, uint64_t timeout_ns)
{
	return xcsem->wait(xcsem, value, timeout_ns);
}

// Points *dst at src, taking src's reference first and destroying the old
// semaphore when that was its last reference.
static inline void
kvb_compositor_semaphore_reference(struct kvb_compositor_semaphore **dst, struct kvb_compositor_semaphore *src)
{
	struct kvb_compositor_semaphore *old = *dst;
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

// The fence and semaphore of the base, on any bundle (for tests and for
// compositors that share them).
kvb_result
comp_fence_import(struct vk_bundle *vk, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf);
// The fence record over a VkFence it takes over (may be null: waits succeed).
kvb_result
comp_fence_create(struct vk_bundle *vk, VkFence fence, struct kvb_compositor_fence **out_xcf);
kvb_result
comp_semaphore_create(struct vk_bundle *vk,
                      kvb_native_handle *out_handle,
                      struct kvb_compositor_semaphore **out_xcsem);

KVB_EXTERN_C_END
