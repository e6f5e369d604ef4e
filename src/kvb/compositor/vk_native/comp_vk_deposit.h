// The Vulkan compositor's deposit: the atlas lives in NT-shared D3D11
// textures on the adapter of the application's VkDevice, imported into that
// device as Vulkan images, so Direct3D 11 (the split's bridge) reads it with
// no copy. A ring of two slots carries the atlas; three plane slots carry the
// 2D content (Local2D, backdrop, zone mask). Completion is published through
// a shared D3D11 fence imported as a Vulkan timeline semaphore or, where the
// driver cannot import that fence, through each slot's keyed mutex.
//
// Every operation runs on the compositor's committing thread: nothing here
// takes a lock. Every operation on a NULL deposit does nothing and returns
// false, 0 or NULL.
#pragma once

#include "comp_split_deposit.h"
#include "kvb_results.h"

#include <windows.h>
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_win32.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vk_bundle;
struct vk_bundle_queue;
// The D3D11 and DXGI types come declared with the deposit's description.

//! Slots of the atlas ring.
#define COMP_VK_DEPOSIT_RING_SLOTS 2u
//! Plane slots: 0 and 1 take B8G8R8A8 2D content, 2 the R8 zone mask.
#define COMP_VK_DEPOSIT_PLANES 3u
#define COMP_VK_DEPOSIT_PLANE_MASK 2u
//! Keyed-mutex mode: the key and the acquire time-out of every bracket.
#define COMP_VK_DEPOSIT_KEYED_MUTEX_KEY 0u
#define COMP_VK_DEPOSIT_KEYED_MUTEX_TIMEOUT_MS 512u

struct comp_vk_deposit;

// What the split reads of the current slot: struct comp_vk_deposit_desc,
// declared by the split (comp_split_deposit.h).

// A plane slot as the compositor core and the split read it.
struct comp_vk_deposit_plane
{
	struct ID3D11Texture2D *texture;
	void *handle; // NT handle
	VkImage image;
	VkImageView view;
	uint32_t width, height;
	uint64_t generation;
};

/*
 * Lifecycle.
 */

// KVB_SUCCESS with *out_deposit set; KVB_ERROR_ALLOCATION; KVB_ERROR_VULKAN
// for every refusal (each logged once with its reason): the caller keeps its
// own atlas.
kvb_result
comp_vk_deposit_create(struct vk_bundle *vk,
                       bool app_timeline_semaphores,
                       bool app_win32_keyed_mutex,
                       uint32_t width,
                       uint32_t height,
                       VkFormat format,
                       struct comp_vk_deposit **out_deposit);

// Waits for the device to idle, releases everything, frees and clears
// *deposit_ptr. NULL or a cleared pointer: nothing.
void
comp_vk_deposit_destroy(struct comp_vk_deposit **deposit_ptr);

// Same size: KVB_SUCCESS untouched. Zero size: KVB_ERROR_VULKAN. Otherwise
// the ring is rebuilt at the new size starting at slot 0; on failure the ring
// is gone, KVB_ERROR_VULKAN, and the caller must destroy the deposit.
kvb_result
comp_vk_deposit_resize(struct comp_vk_deposit *dep, uint32_t width, uint32_t height);

/*
 * Frames.
 */

// Flips to the other slot and returns its image and view.
bool
comp_vk_deposit_advance(struct comp_vk_deposit *dep, VkImage *out_image, VkImageView *out_view);

// The current slot's image and view, without flipping.
bool
comp_vk_deposit_current(struct comp_vk_deposit *dep, VkImage *out_image, VkImageView *out_view);

// Timeline mode: counter += 1, returns the semaphore and the new value to
// signal. Otherwise NULL and 0.
void
comp_vk_deposit_next_signal(struct comp_vk_deposit *dep, VkSemaphore *out_semaphore, uint64_t *out_value);

// After a failed submit: gives the last handed-out value back (counter -= 1
// while above 0).
void
comp_vk_deposit_return_signal(struct comp_vk_deposit *dep);

// Timeline mode: the value a Vulkan submit waits for before it writes the
// current slot: the highest value handed to the D3D side, which covers the
// slot's own release (0: nothing to wait for). Otherwise 0.
uint64_t
comp_vk_deposit_slot_wait_value(struct comp_vk_deposit *dep);

// Timeline mode: what any Vulkan submit that signals the fence waits for
// first, the highest value handed to the D3D side (0: none). Otherwise 0.
uint64_t
comp_vk_deposit_fence_wait_value(struct comp_vk_deposit *dep);

// Keyed-mutex mode: chains one acquire and one release of the current slot's
// memory (key 0, 512 ms) into the submit. Otherwise nothing.
void
comp_vk_deposit_keyed_mutex_chain(struct comp_vk_deposit *dep, VkSubmitInfo *submit);

// The imported timeline semaphore, or VK_NULL_HANDLE.
VkSemaphore
comp_vk_deposit_timeline_semaphore(struct comp_vk_deposit *dep);

// True when keyed-mutex mode is in use.
bool
comp_vk_deposit_keyed_mutex_mode(const struct comp_vk_deposit *dep);

// Fills the description of the current slot; false without a device or when
// the current slot has no texture.
bool
comp_vk_deposit_describe(struct comp_vk_deposit *dep, struct comp_vk_deposit_desc *out_desc);

// The D3D side is done with slot (< 2): queues a fence signal and records it
// as that slot's consumed value.
void
comp_vk_deposit_note_consumed(struct comp_vk_deposit *dep, uint32_t slot);

// The D3D side is done with the planes: same signal, kept as the value the
// next plane upload waits for (like the slot wait, the highest D3D value).
void
comp_vk_deposit_note_planes_consumed(struct comp_vk_deposit *dep);

uint64_t
comp_vk_deposit_planes_wait_value(struct comp_vk_deposit *dep);

/*
 * Planes.
 */

// Makes plane index (< 3) exist at width x height in format; an unchanged
// plane is reused as is. False when the plane cannot be allocated (only the
// feature that asked for it goes off).
bool
comp_vk_deposit_plane_ensure(struct comp_vk_deposit *dep, uint32_t index, uint32_t width, uint32_t height, VkFormat format);

bool
comp_vk_deposit_plane_get(struct comp_vk_deposit *dep, uint32_t index, struct comp_vk_deposit_plane *out_plane);

// After a weave: with HVN_VK_DEPOSIT_PROBE set, once per deposit, checks on the
// D3D side that the Vulkan pixels reached the current slot and logs it.
void
comp_vk_deposit_probe_once(struct comp_vk_deposit *dep, struct vk_bundle_queue *queue);

/*
 * Options (boolean, default off, read once).
 */

bool
comp_vk_deposit_wanted(void);

bool
comp_vk_deposit_probe_wanted(void);

/*
 * Pure rules.
 */

// DXGI format of a deposit format; 0 when the format has no deposit.
uint32_t
comp_vk_deposit_dxgi_format(VkFormat format);

enum comp_vk_deposit_sync
{
	COMP_VK_DEPOSIT_SYNC_REFUSED = 0,
	COMP_VK_DEPOSIT_SYNC_TIMELINE = 1,
	COMP_VK_DEPOSIT_SYNC_KEYED_MUTEX = 2,
};

// Inputs of the synchronisation-mode choice.
struct comp_vk_deposit_sync_inputs
{
	bool has_import_semaphore;   // vkImportSemaphoreWin32HandleKHR present
	bool has_semaphore_query;    // vkGetPhysicalDeviceExternalSemaphoreProperties present
	uint32_t import_features;    // externalSemaphoreFeatures of the D3D12_FENCE query
	bool app_timeline_semaphores;
	bool app_win32_keyed_mutex;
};

// The mode, plus the lines to log: a diagnostic on the way (may be NULL;
// followed by " (features=0x%x)" of import_features when note_features) and
// the refusal reason when the mode is REFUSED (never NULL then).
struct comp_vk_deposit_sync_choice
{
	enum comp_vk_deposit_sync mode;
	bool importable;
	bool note_features;
	const char *note;
	const char *refusal;
};

struct comp_vk_deposit_sync_choice
comp_vk_deposit_choose_sync(const struct comp_vk_deposit_sync_inputs *in);

// The slot after current (0, 1, 0, ...).
static inline uint32_t
comp_vk_deposit_ring_next(uint32_t current)
{
	return (current + 1u) % COMP_VK_DEPOSIT_RING_SLOTS;
}

// Signal counter: the value handed out next, and the counter after a failed
// submit gives its value back.
static inline uint64_t
comp_vk_deposit_counter_next(uint64_t counter)
{
	return counter + 1u;
}

static inline uint64_t
comp_vk_deposit_counter_return(uint64_t counter)
{
	return counter > 0u ? counter - 1u : 0u;
}

// The book of the one shared fence. Both sides signal it from one counter:
// Vulkan's submits and the D3D side's "done reading" marks. A D3D signal is
// queued behind the bridge's reads, so without an edge a later Vulkan signal
// could land first, the fence would step back when the D3D one lands, and a
// wait for the D3D mark would be met by Vulkan's own signal. So every Vulkan
// submit waits for the highest value handed to the D3D side: in any order
// the GPUs may run the two queues the fence only climbs.
struct comp_vk_deposit_fence_book
{
	uint64_t counter;  // the last value handed out, either side
	uint64_t vk_high;  // the highest value a Vulkan submit signals
	uint64_t d3d_high; // the highest value queued on the D3D side
};

// A Vulkan submit: its signal value, and in out_wait the value it must wait
// for first (0: none).
uint64_t
comp_vk_deposit_fence_claim_vk(struct comp_vk_deposit_fence_book *book, uint64_t *out_wait);

// A D3D signal about to be queued: its value.
uint64_t
comp_vk_deposit_fence_claim_d3d(struct comp_vk_deposit_fence_book *book);

// The claimed value was signalled (queued and flushed on the D3D side).
void
comp_vk_deposit_fence_signalled(struct comp_vk_deposit_fence_book *book, uint64_t value, bool d3d);

// The claim failed: the value is given back when it is still the last one
// handed out (a later claim keeps its number, and the gap is harmless).
void
comp_vk_deposit_fence_unclaim(struct comp_vk_deposit_fence_book *book, uint64_t value);

// What plane_ensure does with an existing plane.
enum comp_vk_deposit_plane_action
{
	COMP_VK_DEPOSIT_PLANE_REFUSE = 0,  // bad index, zero size or no DXGI format
	COMP_VK_DEPOSIT_PLANE_REUSE = 1,   // same size and format: no wait, no allocation
	COMP_VK_DEPOSIT_PLANE_CREATE = 2,  // none yet: allocate, generation + 1
	COMP_VK_DEPOSIT_PLANE_REPLACE = 3, // exists but differs: idle wait, destroy, allocate, generation + 1
};

// The keyed-mutex record of one submit: one acquire and one release of
// memory with key 0, the acquire bounded by 512 ms.
struct comp_vk_deposit_keyed_mutex_record
{
	VkWin32KeyedMutexAcquireReleaseInfoKHR info;
	VkDeviceMemory memory;
	uint64_t key;
	uint32_t timeout_ms;
};

// Fills rec for memory and puts it at the head of submit's chain.
void
comp_vk_deposit_keyed_mutex_fill(struct comp_vk_deposit_keyed_mutex_record *rec,
                                 VkDeviceMemory memory,
                                 VkSubmitInfo *submit);

// The timeline part of one render submit: signal semaphore to signal_value
// and, when wait_value is not 0, first wait on it for wait_value at TRANSFER
// and COLOR_ATTACHMENT_OUTPUT. A null semaphore leaves submit untouched.
struct comp_vk_deposit_timeline_record
{
	VkTimelineSemaphoreSubmitInfo info;
	VkSemaphore semaphore;
	uint64_t signal_value;
	uint64_t wait_value;
	VkPipelineStageFlags wait_stage;
};

void
comp_vk_deposit_timeline_fill(struct comp_vk_deposit_timeline_record *rec,
                              VkSemaphore semaphore,
                              uint64_t signal_value,
                              uint64_t wait_value,
                              VkSubmitInfo *submit);

enum comp_vk_deposit_plane_action
comp_vk_deposit_plane_decide(bool exists,
                             uint32_t have_width,
                             uint32_t have_height,
                             VkFormat have_format,
                             uint32_t index,
                             uint32_t width,
                             uint32_t height,
                             VkFormat format);

#ifdef __cplusplus
}
#endif
