// The Vulkan compositor's deposit (comp_vk_deposit.h).
#define COBJMACROS
#include "vk_helpers.h"

#include "comp_vk_deposit.h"
#include "d3d_dxgi_factory.h"

#include "util/u_debug.h"
#include "util/u_logging.h"

#include <stdatomic.h>

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>

#include <stdlib.h>
#include <string.h>

// Both switches are read from the environment once and default to false. comp_vk_deposit_wanted
// and comp_vk_deposit_probe_wanted report them.
DEBUG_GET_ONCE_BOOL_OPTION(vk_deposit, "HVN_VK_DEPOSIT", false)
DEBUG_GET_ONCE_BOOL_OPTION(vk_deposit_probe, "HVN_VK_DEPOSIT_PROBE", false)

#define DXGI_R8_UNORM 61u
#define DXGI_R8G8B8A8_UNORM 28u
#define DXGI_B8G8R8A8_UNORM 87u

struct deposit_image
{
	// texture is the owning D3D11 object and handle its shared NT handle. image, view and memory
	// are the Vulkan objects bound to that handle, and image_destroy frees them before the handle
	// and texture.
	ID3D11Texture2D *texture;
	HANDLE handle;
	VkImage image;
	VkImageView view;
	VkDeviceMemory memory;
};

// A ring slot. keyed_mutex is set only in keyed-mutex mode. consumed is the D3D fence value last
// queued for this slot by comp_vk_deposit_note_consumed, and stays 0 until then.
struct deposit_slot
{
	struct deposit_image img;
	IDXGIKeyedMutex *keyed_mutex;
	uint64_t consumed;
};

// generation rises by one on each successful make of this plane, so holders can tell a rebuilt
// plane from the one they had.
struct deposit_plane
{
	struct deposit_image img;
	uint32_t width, height;
	VkFormat format;
	uint64_t generation;
};

// Owns every D3D and Vulkan object it holds except vk. current indexes slots and moves only
// through comp_vk_deposit_ring_next or a resize.
struct comp_vk_deposit
{
	struct vk_bundle *vk; // not owned
	ID3D11Device *device;
	ID3D11Device5 *device5;
	ID3D11DeviceContext *context;
	IDXGIAdapter1 *adapter;
	uint64_t adapter_luid;

	struct deposit_slot slots[COMP_VK_DEPOSIT_RING_SLOTS];
	uint32_t current;
	struct deposit_plane planes[COMP_VK_DEPOSIT_PLANES];
	uint64_t planes_consumed;

	// fence is also imported into semaphore, so D3D and Vulkan signal one shared timeline. Both
	// sides draw their values from book's single counter.
	ID3D11Fence *fence;
	HANDLE fence_handle;
	VkSemaphore semaphore;
	// In keyed-mutex mode fence and semaphore stay null. km lives here because the submit info
	// points into it until the submit is made.
	bool keyed_mutex_mode;
	struct comp_vk_deposit_keyed_mutex_record km;

	struct comp_vk_deposit_fence_book book;
	uint64_t pending_vk;   // claimed by next_signal, not yet known submitted
	uint64_t vk_high_prev; // vk_high before that claim, restored when it fails
	uint32_t width, height;
	VkFormat format;
	bool probe_done;
};

// Process-wide, so each warning appears at most once across every deposit.
static atomic_bool g_logged_no_context4;
static atomic_bool g_logged_planes_timing_only;

/*
 *
 * Pure rules.
 *
 */

uint32_t
comp_vk_deposit_dxgi_format(VkFormat format)
{
	// Only these three formats map to a shared texture. 0 means none, and ring and plane
	// allocation refuse it.
	switch (format) {
	case VK_FORMAT_R8_UNORM: return DXGI_R8_UNORM;
	case VK_FORMAT_R8G8B8A8_UNORM: return DXGI_R8G8B8A8_UNORM;
	case VK_FORMAT_B8G8R8A8_UNORM: return DXGI_B8G8R8A8_UNORM;
	default: return 0;
	}
}

struct comp_vk_deposit_sync_choice
comp_vk_deposit_choose_sync(const struct comp_vk_deposit_sync_inputs *in)
{
	// Starts refused. The first step decides whether a D3D fence can be imported; the second picks
	// timeline, keyed mutex or refusal.
	struct comp_vk_deposit_sync_choice ch = {.mode = COMP_VK_DEPOSIT_SYNC_REFUSED};
	if (!in->has_import_semaphore) {
		ch.note = "vk deposit: no vkImportSemaphoreWin32HandleKHR (VK_KHR_external_semaphore_win32 missing) "
		          "\xe2\x80\x94 no D3D fence import";
	} else if (!in->has_semaphore_query ||
	           (in->import_features & VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT) != 0) {
		// Reached when there is no properties query, in which case import is assumed to work, or
		// when the query reports the IMPORTABLE bit.
		ch.importable = true;
	} else {
		ch.note = "vk deposit: device cannot import a D3D12_FENCE timeline semaphore";
		ch.note_features = true;
	}
	// An importable fence without app timeline semaphores is refused outright. Keyed mutex is
	// tried only when the fence cannot be imported at all.
	if (ch.importable && in->app_timeline_semaphores) {
		ch.mode = COMP_VK_DEPOSIT_SYNC_TIMELINE;
	} else if (ch.importable) {
		ch.refusal = "vk deposit: the app's VkDevice has no VK_KHR_timeline_semaphore \xe2\x80\x94 the deposit's only "
		             "GPU-side sync is a D3D fence imported as a timeline semaphore, and a CPU wait is not an "
		             "acceptable substitute (#1178). Deposit DISABLED.";
	} else if (in->app_win32_keyed_mutex) {
		ch.mode = COMP_VK_DEPOSIT_SYNC_KEYED_MUTEX;
	} else {
		ch.refusal = "vk deposit: device can import neither a D3D12_FENCE timeline semaphore nor bracket a keyed "
		             "mutex (VK_KHR_win32_keyed_mutex not enabled on the app's VkDevice) \xe2\x80\x94 no GPU-side "
		             "sync. Deposit DISABLED.";
	}
	return ch;
}

enum comp_vk_deposit_plane_action
comp_vk_deposit_plane_decide(bool exists,
                             uint32_t have_width,
                             uint32_t have_height,
                             VkFormat have_format,
                             uint32_t index,
                             uint32_t width,
                             uint32_t height,
                             VkFormat format)
{
	// Index and size are checked before reuse, so a zero size is refused even for an existing
	// plane.
	if (index >= COMP_VK_DEPOSIT_PLANES || width == 0 || height == 0) {
		return COMP_VK_DEPOSIT_PLANE_REFUSE;
	}
	// Reuse is decided before the format check, so only a new or changed plane needs a DXGI
	// mapping. For example, an existing 512x512 R8 plane asked for 512x256 R8 gives REPLACE.
	if (exists && have_width == width && have_height == height && have_format == format) {
		return COMP_VK_DEPOSIT_PLANE_REUSE;
	}
	if (comp_vk_deposit_dxgi_format(format) == 0) {
		return COMP_VK_DEPOSIT_PLANE_REFUSE;
	}
	return exists ? COMP_VK_DEPOSIT_PLANE_REPLACE : COMP_VK_DEPOSIT_PLANE_CREATE;
}

void
comp_vk_deposit_keyed_mutex_fill(struct comp_vk_deposit_keyed_mutex_record *rec,
                                 VkDeviceMemory memory,
                                 VkSubmitInfo *submit)
{
	// The arrays inside info point at rec's own fields, so rec must outlive the submit. Acquire
	// and release use the same memory and key, so the submit takes the mutex and hands it back
	// with that key.
	rec->memory = memory;
	rec->key = COMP_VK_DEPOSIT_KEYED_MUTEX_KEY;
	rec->timeout_ms = COMP_VK_DEPOSIT_KEYED_MUTEX_TIMEOUT_MS;
	rec->info = (VkWin32KeyedMutexAcquireReleaseInfoKHR){
	    .sType = VK_STRUCTURE_TYPE_WIN32_KEYED_MUTEX_ACQUIRE_RELEASE_INFO_KHR,
	    .pNext = submit->pNext,
	    .acquireCount = 1,
	    .pAcquireSyncs = &rec->memory,
	    .pAcquireKeys = &rec->key,
	    .pAcquireTimeouts = &rec->timeout_ms,
	    .releaseCount = 1,
	    .pReleaseSyncs = &rec->memory,
	    .pReleaseKeys = &rec->key,
	};
	// Prepending keeps the submit's existing pNext chain behind info.
	submit->pNext = &rec->info;
}

void
comp_vk_deposit_timeline_fill(struct comp_vk_deposit_timeline_record *rec,
                              VkSemaphore semaphore,
                              uint64_t signal_value,
                              uint64_t wait_value,
                              VkSubmitInfo *submit)
{
	// A null semaphore leaves submit untouched, so callers can call this unconditionally.
	if (semaphore == VK_NULL_HANDLE) {
		return;
	}
	rec->semaphore = semaphore;
	rec->signal_value = signal_value;
	rec->wait_value = wait_value;
	// Both transfer and colour-output stages wait, so copies and rendering in the submit are both
	// held back.
	rec->wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
	rec->info = (VkTimelineSemaphoreSubmitInfo){
	    .sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
	    .pNext = submit->pNext,
	    .signalSemaphoreValueCount = 1,
	    .pSignalSemaphoreValues = &rec->signal_value,
	};
	// The record's semaphore becomes the only one the submit signals.
	submit->signalSemaphoreCount = 1;
	submit->pSignalSemaphores = &rec->semaphore;
	// A wait_value of 0 means there is nothing to wait for, so only the signal is added.
	if (wait_value != 0) {
		rec->info.waitSemaphoreValueCount = 1;
		rec->info.pWaitSemaphoreValues = &rec->wait_value;
		submit->waitSemaphoreCount = 1;
		submit->pWaitSemaphores = &rec->semaphore;
		submit->pWaitDstStageMask = &rec->wait_stage;
	}
	submit->pNext = &rec->info;
}

bool
comp_vk_deposit_wanted(void)
{
	return debug_get_bool_option_vk_deposit();
}

bool
comp_vk_deposit_probe_wanted(void)
{
	return debug_get_bool_option_vk_deposit_probe();
}

/*
 *
 * Shared images.
 *
 */

static void
image_destroy(struct vk_bundle *vk, struct deposit_image *img)
{
	// Each field is optional, so a partly built image tears down too. The Vulkan objects go before
	// the handle and texture they were imported from, and the final memset leaves the image ready
	// to be filled again.
	if (img->view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, img->view, NULL);
	}
	if (img->image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, img->image, NULL);
	}
	if (img->memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, img->memory, NULL);
	}
	if (img->handle != NULL) {
		CloseHandle(img->handle);
	}
	if (img->texture != NULL) {
		ID3D11Texture2D_Release(img->texture);
	}
	memset(img, 0, sizeof(*img));
}

static bool
deposit_make_shared_texture(struct comp_vk_deposit *d,
                            uint32_t width,
                            uint32_t height,
                            uint32_t dxgi_format,
                            bool keyed,
                            const char *name,
                            struct deposit_image *out)
{
	// Keyed mode shares through a keyed mutex, otherwise through plain NT-handle sharing.
	// Render-target and shader-resource binding let D3D use the same texture.
	D3D11_TEXTURE2D_DESC desc = {
	    .Width = width,
	    .Height = height,
	    .MipLevels = 1,
	    .ArraySize = 1,
	    .Format = (DXGI_FORMAT)dxgi_format,
	    .SampleDesc = {1, 0},
	    .Usage = D3D11_USAGE_DEFAULT,
	    .BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
	    .CPUAccessFlags = 0,
	    .MiscFlags = keyed ? (D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX)
	                       : (D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED),
	};
	HRESULT hr = ID3D11Device_CreateTexture2D(d->device, &desc, NULL, &out->texture);
	// On failure whatever was made stays in out. The callers tear it down with image_destroy,
	// directly or through deposit_free.
	if (FAILED(hr) || out->texture == NULL) {
		U_LOG_W("vk deposit: CreateTexture2D(%s) failed: 0x%08lx", name, (unsigned long)hr);
		return false;
	}
	IDXGIResource1 *res = NULL;
	hr = ID3D11Texture2D_QueryInterface(out->texture, &IID_IDXGIResource1, (void **)&res);
	if (FAILED(hr) || res == NULL) {
		U_LOG_W("vk deposit: QueryInterface(IDXGIResource1)(%s) failed: 0x%08lx", name, (unsigned long)hr);
		return false;
	}
	// Read and write access are requested on the NT handle that deposit_import_shared passes to
	// Vulkan.
	hr = IDXGIResource1_CreateSharedHandle(res, NULL, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, NULL,
	                                       &out->handle);
	IDXGIResource1_Release(res);
	if (FAILED(hr) || out->handle == NULL) {
		out->handle = NULL;
		U_LOG_W("vk deposit: CreateSharedHandle(%s) failed: 0x%08lx", name, (unsigned long)hr);
		return false;
	}
	return true;
}

static bool
deposit_import_shared(struct comp_vk_deposit *d,
                      uint32_t width,
                      uint32_t height,
                      VkFormat format,
                      const char *name,
                      struct deposit_image *img)
{
	// Creates an image of the same size and format as the shared texture, backed by dedicated
	// memory imported from img->handle. The usage flags allow rendering into it as well as copying
	// and sampling.
	struct vk_bundle *vk = d->vk;
	VkExternalMemoryImageCreateInfo ext = {
	    .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
	    .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT,
	};
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = &ext,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = format,
	    .extent = {width, height, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &img->image);
	if (ret != VK_SUCCESS) {
		U_LOG_W("vk deposit: vkCreateImage(%s) failed: %d", name, ret);
		img->image = VK_NULL_HANDLE;
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, img->image, &req);
	// Takes the first memory type the image allows, without looking at property flags; UINT32_MAX
	// marks none. For example, memoryTypeBits 0b0110 picks type 1.
	uint32_t type = UINT32_MAX;
	for (uint32_t i = 0; i < vk->device_memory_props.memoryTypeCount; i++) {
		if ((req.memoryTypeBits & (1u << i)) != 0) {
			type = i;
			break;
		}
	}
	if (type == UINT32_MAX) {
		U_LOG_W("vk deposit: no compatible memory type for %s", name);
		return false;
	}
	VkImportMemoryWin32HandleInfoKHR import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR,
	    .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT,
	    .handle = img->handle,
	    .name = NULL,
	};
	// Dedicated allocation ties the imported memory to this single image.
	VkMemoryDedicatedAllocateInfo dedicated = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
	    .pNext = &import,
	    .image = img->image,
	};
	VkMemoryAllocateInfo mai = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
	    .pNext = &dedicated,
	    .allocationSize = req.size,
	    .memoryTypeIndex = type,
	};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &img->memory);
	if (ret != VK_SUCCESS) {
		U_LOG_W("vk deposit: vkAllocateMemory(%s) failed: %d", name, ret);
		img->memory = VK_NULL_HANDLE;
		return false;
	}
	ret = vk->vkBindImageMemory(vk->device, img->image, img->memory, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_W("vk deposit: vkBindImageMemory(%s) failed: %d", name, ret);
		return false;
	}
	VkImageViewCreateInfo vci = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = img->image,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = format,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &img->view);
	if (ret != VK_SUCCESS) {
		U_LOG_W("vk deposit: vkCreateImageView(%s) failed: %d", name, ret);
		img->view = VK_NULL_HANDLE;
		return false;
	}
	return true;
}

static void
deposit_destroy_ring(struct comp_vk_deposit *d)
{
	// Every slot is zeroed, so deposit_alloc_ring can refill it and current or describe see an
	// empty slot.
	for (uint32_t i = 0; i < COMP_VK_DEPOSIT_RING_SLOTS; i++) {
		struct deposit_slot *s = &d->slots[i];
		if (s->keyed_mutex != NULL) {
			IDXGIKeyedMutex_Release(s->keyed_mutex);
		}
		image_destroy(d->vk, &s->img);
		memset(s, 0, sizeof(*s));
	}
}

static bool
deposit_alloc_ring(struct comp_vk_deposit *d)
{
	// Checked before any slot is made, so an unmappable format fails with nothing allocated.
	const uint32_t dxgi = comp_vk_deposit_dxgi_format(d->format);
	if (dxgi == 0) {
		U_LOG_W("vk deposit: no DXGI equivalent for VkFormat %d", (int)d->format);
		return false;
	}
	// A failure partway returns at once. Earlier slots and the partial one are left for
	// deposit_destroy_ring or deposit_free.
	for (uint32_t i = 0; i < COMP_VK_DEPOSIT_RING_SLOTS; i++) {
		struct deposit_slot *s = &d->slots[i];
		char name[32];
		snprintf(name, sizeof(name), "atlas slot %u", i);
		if (!deposit_make_shared_texture(d, d->width, d->height, dxgi, d->keyed_mutex_mode, name, &s->img)) {
			return false;
		}
		// Each keyed slot keeps its own keyed mutex, queried from its texture, and describe hands
		// it to the D3D side.
		if (d->keyed_mutex_mode) {
			HRESULT hr =
			    ID3D11Texture2D_QueryInterface(s->img.texture, &IID_IDXGIKeyedMutex, (void **)&s->keyed_mutex);
			if (FAILED(hr) || s->keyed_mutex == NULL) {
				s->keyed_mutex = NULL;
				U_LOG_W("vk deposit: QueryInterface(IDXGIKeyedMutex)(%s) failed: 0x%08lx", name,
				        (unsigned long)hr);
				return false;
			}
		}
		if (!deposit_import_shared(d, d->width, d->height, d->format, name, &s->img)) {
			return false;
		}
	}
	return true;
}

static bool
deposit_setup_sync(struct comp_vk_deposit *d)
{
	struct vk_bundle *vk = d->vk;
	// The order is fixed: Device5 to make a shared fence at 0, then its NT handle, then a timeline
	// semaphore that the handle is imported into as a D3D12 fence.
	HRESULT hr = ID3D11Device_QueryInterface(d->device, &IID_ID3D11Device5, (void **)&d->device5);
	if (FAILED(hr) || d->device5 == NULL) {
		d->device5 = NULL;
		U_LOG_W("vk deposit: QueryInterface(ID3D11Device5) failed: 0x%08lx \xe2\x80\x94 no shared fence",
		        (unsigned long)hr);
		return false;
	}
	hr = ID3D11Device5_CreateFence(d->device5, 0, D3D11_FENCE_FLAG_SHARED, &IID_ID3D11Fence, (void **)&d->fence);
	if (FAILED(hr) || d->fence == NULL) {
		d->fence = NULL;
		U_LOG_W("vk deposit: CreateFence failed: 0x%08lx", (unsigned long)hr);
		return false;
	}
	hr = ID3D11Fence_CreateSharedHandle(d->fence, NULL, GENERIC_ALL, NULL, &d->fence_handle);
	if (FAILED(hr) || d->fence_handle == NULL) {
		d->fence_handle = NULL;
		U_LOG_W("vk deposit: fence CreateSharedHandle failed: 0x%08lx", (unsigned long)hr);
		return false;
	}
	VkSemaphoreTypeCreateInfo type = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
	    .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
	    .initialValue = 0,
	};
	VkSemaphoreCreateInfo sci = {.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &type};
	VkResult ret = vk->vkCreateSemaphore(vk->device, &sci, NULL, &d->semaphore);
	if (ret != VK_SUCCESS) {
		d->semaphore = VK_NULL_HANDLE;
		U_LOG_W("vk deposit: vkCreateSemaphore(TIMELINE) failed: %d", ret);
		return false;
	}
	VkImportSemaphoreWin32HandleInfoKHR import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_SEMAPHORE_WIN32_HANDLE_INFO_KHR,
	    .semaphore = d->semaphore,
	    .flags = 0,
	    .handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT,
	    .handle = d->fence_handle,
	};
	ret = vk->vkImportSemaphoreWin32HandleKHR(vk->device, &import);
	if (ret != VK_SUCCESS) {
		U_LOG_W("vk deposit: vkImportSemaphoreWin32HandleKHR failed: %d", ret);
		// Only a failed import destroys the semaphore here. Earlier failures leave their partial
		// objects to deposit_free.
		vk->vkDestroySemaphore(vk->device, d->semaphore, NULL);
		d->semaphore = VK_NULL_HANDLE;
		return false;
	}
	return true;
}

/*
 *
 * Lifecycle.
 *
 */

static uint64_t
device_luid(struct vk_bundle *vk)
{
	// 0 stands for no LUID, either because the properties2 entry point is missing or because the
	// driver marks the LUID invalid.
	if (vk->vkGetPhysicalDeviceProperties2KHR == NULL) {
		return 0;
	}
	VkPhysicalDeviceIDProperties id = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
	VkPhysicalDeviceProperties2 p = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &id};
	vk->vkGetPhysicalDeviceProperties2KHR(vk->physical_device, &p);
	if (!id.deviceLUIDValid) {
		return 0;
	}
	uint32_t low = 0;
	uint32_t high = 0;
	// The 8 bytes are read as a low then a high 32-bit word, the same way DXGI's LowPart and
	// HighPart are combined when adapters are matched.
	memcpy(&low, &id.deviceLUID[0], sizeof(low));
	memcpy(&high, &id.deviceLUID[4], sizeof(high));
	return ((uint64_t)high << 32) | low;
}

// The DXGI adapter whose LUID is luid (its description in name), or NULL.
static IDXGIAdapter1 *
adapter_for_luid(uint64_t luid, wchar_t *name, size_t name_count)
{
	// name is set to UNKNOWN first so the caller's log always has text, even on the NULL paths.
	// name_count must be at least 1.
	wcsncpy(name, L"UNKNOWN", name_count - 1);
	name[name_count - 1] = 0;
	if (luid == 0) {
		return NULL;
	}
	IDXGIFactory1 *factory = NULL;
	if (FAILED(d3d_dxgi_factory(&IID_IDXGIFactory1, (void **)&factory)) || factory == NULL) {
		return NULL;
	}
	IDXGIAdapter1 *found = NULL;
	IDXGIAdapter1 *a = NULL;
	// The loop stops at the first match or when EnumAdapters1 stops returning S_OK. Adapters that
	// do not match are released, while the match keeps its reference for the caller.
	for (UINT i = 0; found == NULL && IDXGIFactory1_EnumAdapters1(factory, i, &a) == S_OK; i++) {
		DXGI_ADAPTER_DESC1 desc;
		// The cast to uint32_t before widening stops a negative HighPart from sign-extending into
		// the high word.
		if (SUCCEEDED(IDXGIAdapter1_GetDesc1(a, &desc)) &&
		    (((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart) == luid) {
			found = a;
			wcsncpy(name, desc.Description, name_count - 1);
			name[name_count - 1] = 0;
		} else {
			IDXGIAdapter1_Release(a);
		}
	}
	IDXGIFactory1_Release(factory);
	return found;
}

static void
deposit_free(struct comp_vk_deposit *d)
{
	// Ring and planes go first, then the semaphore before the fence handle it was imported from,
	// then the D3D objects. Every step skips empty fields, so creation failures reuse this.
	struct vk_bundle *vk = d->vk;
	deposit_destroy_ring(d);
	for (uint32_t i = 0; i < COMP_VK_DEPOSIT_PLANES; i++) {
		image_destroy(vk, &d->planes[i].img);
	}
	if (d->semaphore != VK_NULL_HANDLE) {
		vk->vkDestroySemaphore(vk->device, d->semaphore, NULL);
	}
	if (d->fence_handle != NULL) {
		CloseHandle(d->fence_handle);
	}
	if (d->fence != NULL) {
		ID3D11Fence_Release(d->fence);
	}
	if (d->device5 != NULL) {
		ID3D11Device5_Release(d->device5);
	}
	if (d->context != NULL) {
		ID3D11DeviceContext_Release(d->context);
	}
	if (d->device != NULL) {
		ID3D11Device_Release(d->device);
	}
	if (d->adapter != NULL) {
		IDXGIAdapter1_Release(d->adapter);
	}
	free(d);
}

kvb_result
comp_vk_deposit_create(struct vk_bundle *vk,
                       bool app_timeline_semaphores,
                       bool app_win32_keyed_mutex,
                       uint32_t width,
                       uint32_t height,
                       VkFormat format,
                       struct comp_vk_deposit **out_deposit)
{
	*out_deposit = NULL;
	// What the deposit cannot do without.
	if (vk == NULL || vk->device == VK_NULL_HANDLE || width == 0 || height == 0) {
		// Zero sizes are refused here, since the ring would otherwise be asked for empty textures.
		U_LOG_W("vk deposit: no VkDevice or a zero size (%ux%u) \xe2\x80\x94 deposit unavailable", width, height);
		return KVB_ERROR_VULKAN;
	}
	// The Win32 memory entry point is required before anything is made.
	if (vk->vkGetMemoryWin32HandleKHR == NULL) {
		U_LOG_W("vk deposit: VK_KHR_external_memory_win32 not enabled on this VkDevice - deposit unavailable");
		return KVB_ERROR_VULKAN;
	}

	// The same adapter on the D3D side.
	const uint64_t luid = device_luid(vk);
	wchar_t name[128];
	// A zero LUID, or a LUID that no DXGI adapter has, gives NULL and disables the deposit.
	IDXGIAdapter1 *adapter = adapter_for_luid(luid, name, sizeof(name) / sizeof(name[0]));
	if (adapter == NULL) {
		U_LOG_W("vk deposit: deposit adapter=NONE, VkDevice LUID=0x%016llx, match=NO \xe2\x80\x94 no same-adapter "
		        "D3D11 device, deposit DISABLED (the compositor keeps its own atlas)",
		        (unsigned long long)luid);
		return KVB_ERROR_VULKAN;
	}
	// The same luid is printed twice because the adapter was found by matching it.
	U_LOG_I("vk deposit: deposit adapter LUID=0x%016llx ('%ls'), VkDevice LUID=0x%016llx, match=YES \xe2\x80\x94 "
	        "same-adapter D3D11 deposit, %ux%u x%u ring",
	        (unsigned long long)luid, name, (unsigned long long)luid, width, height, COMP_VK_DEPOSIT_RING_SLOTS);

	// How completion is published.
	struct comp_vk_deposit_sync_inputs in = {
	    .has_import_semaphore = vk->vkImportSemaphoreWin32HandleKHR != NULL,
	    .has_semaphore_query = vk->vkGetPhysicalDeviceExternalSemaphorePropertiesKHR != NULL,
	    .app_timeline_semaphores = app_timeline_semaphores,
	    .app_win32_keyed_mutex = app_win32_keyed_mutex,
	};
	// Importability is queried only when both entry points exist. Otherwise import_features stays
	// 0 and choose_sync decides from the entry points alone.
	if (in.has_import_semaphore && in.has_semaphore_query) {
		VkSemaphoreTypeCreateInfo type = {
		    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
		    .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE,
		};
		VkPhysicalDeviceExternalSemaphoreInfo qi = {
		    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_SEMAPHORE_INFO,
		    .pNext = &type,
		    .handleType = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_D3D12_FENCE_BIT,
		};
		VkExternalSemaphoreProperties props = {.sType = VK_STRUCTURE_TYPE_EXTERNAL_SEMAPHORE_PROPERTIES};
		vk->vkGetPhysicalDeviceExternalSemaphorePropertiesKHR(vk->physical_device, &qi, &props);
		in.import_features = props.externalSemaphoreFeatures;
	}
	const struct comp_vk_deposit_sync_choice ch = comp_vk_deposit_choose_sync(&in);
	// The note is logged even when a mode is chosen. Its feature bits are added only for the
	// query-based refusal.
	if (ch.note != NULL && ch.note_features) {
		U_LOG_W("%s (features=0x%x)", ch.note, in.import_features);
	} else if (ch.note != NULL) {
		U_LOG_W("%s", ch.note);
	}
	if (ch.mode == COMP_VK_DEPOSIT_SYNC_REFUSED) {
		U_LOG_W("%s", ch.refusal);
		IDXGIAdapter1_Release(adapter);
		return KVB_ERROR_VULKAN;
	}

	// The D3D11 device on that adapter.
	struct comp_vk_deposit *d = calloc(1, sizeof(*d));
	// From here on, every failure goes through deposit_free, which also releases adapter.
	if (d == NULL) {
		IDXGIAdapter1_Release(adapter);
		return KVB_ERROR_ALLOCATION;
	}
	d->vk = vk;
	d->adapter = adapter;
	d->adapter_luid = luid;
	d->width = width;
	d->height = height;
	d->format = format;
	// The mode is fixed at creation. Every later path branches on this flag rather than on which
	// sync objects exist.
	d->keyed_mutex_mode = ch.mode == COMP_VK_DEPOSIT_SYNC_KEYED_MUTEX;
	// The driver type is UNKNOWN because an explicit adapter is passed. A NULL level list asks for
	// the default feature levels.
	HRESULT hr = D3D11CreateDevice((IDXGIAdapter *)adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL,
	                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, NULL, 0, D3D11_SDK_VERSION, &d->device, NULL,
	                               &d->context);
	if (FAILED(hr) || d->device == NULL) {
		U_LOG_W("vk deposit: D3D11CreateDevice failed: 0x%08lx \xe2\x80\x94 deposit DISABLED", (unsigned long)hr);
		deposit_free(d);
		return KVB_ERROR_VULKAN;
	}

	// The ring, then the shared fence.
	if (!deposit_alloc_ring(d) || (!d->keyed_mutex_mode && !deposit_setup_sync(d))) {
		// The ring is made first since it does not need the fence. Keyed mode skips
		// deposit_setup_sync entirely, leaving fence and semaphore null.
		deposit_free(d);
		return KVB_ERROR_VULKAN;
	}
	if (d->keyed_mutex_mode) {
		U_LOG_W("vk deposit: ACTIVE (KEYED-MUTEX mode, ADR-039 Phase A) \xe2\x80\x94 atlas renders straight into the "
		        "D3D11 texture (COLOR_ATTACHMENT, zero copies); no D3D12_FENCE import on this driver, so each side "
		        "brackets its access with the slot's keyed mutex (key 0, bounded, skip-on-timeout) instead of a "
		        "timeline signal. Plane deposits run timing-only (#1274).");
	} else {
		U_LOG_W("vk deposit: ACTIVE \xe2\x80\x94 atlas renders straight into the D3D11 texture (COLOR_ATTACHMENT, "
		        "zero copies), completion published on a shared ID3D11Fence imported as a VK timeline semaphore. "
		        "No CPU wait added.");
	}
	*out_deposit = d;
	return KVB_SUCCESS;
}

void
comp_vk_deposit_destroy(struct comp_vk_deposit **deposit_ptr)
{
	if (deposit_ptr == NULL || *deposit_ptr == NULL) {
		return;
	}
	struct comp_vk_deposit *d = *deposit_ptr;
	// The device is idled so no submit still uses the images or semaphore about to be freed.
	vk_device_wait_idle_locked(d->vk);
	deposit_free(d);
	*deposit_ptr = NULL;
}

kvb_result
comp_vk_deposit_resize(struct comp_vk_deposit *d, uint32_t width, uint32_t height)
{
	if (d == NULL || width == 0 || height == 0) {
		return KVB_ERROR_VULKAN;
	}
	// A matching size returns early only while slot 0 exists. After a failed resize the ring is
	// empty, so the same size is tried again.
	if (width == d->width && height == d->height && d->slots[0].img.texture != NULL) {
		return KVB_SUCCESS;
	}
	// Waiting for the device is required before the ring's images can be destroyed.
	vk_device_wait_idle_locked(d->vk);
	deposit_destroy_ring(d);
	d->width = width;
	d->height = height;
	// The new ring starts again at slot 0; the consumed values were zeroed with the old slots.
	d->current = 0;
	if (!deposit_alloc_ring(d)) {
		U_LOG_W("vk deposit: resize to %ux%u failed \xe2\x80\x94 deposit is now INACTIVE", width, height);
		// Partial slots are torn down, but d keeps the new size. current and describe then report
		// false until a resize succeeds.
		deposit_destroy_ring(d);
		return KVB_ERROR_VULKAN;
	}
	U_LOG_I("vk deposit: resized to %ux%u", width, height);
	return KVB_SUCCESS;
}

/*
 *
 * Frames.
 *
 */

bool
comp_vk_deposit_current(struct comp_vk_deposit *d, VkImage *out_image, VkImageView *out_view)
{
	// False when the current slot has no image, as after a failed resize.
	if (d == NULL || d->slots[d->current].img.image == VK_NULL_HANDLE) {
		return false;
	}
	*out_image = d->slots[d->current].img.image;
	*out_view = d->slots[d->current].img.view;
	return true;
}

uint64_t
comp_vk_deposit_fence_claim_vk(struct comp_vk_deposit_fence_book *book, uint64_t *out_wait)
{
	// Each Vulkan signal takes the next shared counter value and is handed the highest D3D value
	// so far to wait on.
	book->counter = comp_vk_deposit_counter_next(book->counter);
	*out_wait = book->d3d_high;
	return book->counter;
}

uint64_t
comp_vk_deposit_fence_claim_d3d(struct comp_vk_deposit_fence_book *book)
{
	book->counter = comp_vk_deposit_counter_next(book->counter);
	return book->counter;
}

void
comp_vk_deposit_fence_signalled(struct comp_vk_deposit_fence_book *book, uint64_t value, bool d3d)
{
	// The high marks only rise, so a value that arrives late is ignored.
	uint64_t *high = d3d ? &book->d3d_high : &book->vk_high;
	if (value > *high) {
		*high = value;
	}
}

void
comp_vk_deposit_fence_unclaim(struct comp_vk_deposit_fence_book *book, uint64_t value)
{
	// A value is given back only while it is still the newest claim. Once anything has claimed
	// after it, the value stays spent.
	if (value != 0 && book->counter == value) {
		book->counter = comp_vk_deposit_counter_return(book->counter);
	}
}

bool
comp_vk_deposit_advance(struct comp_vk_deposit *d, VkImage *out_image, VkImageView *out_view)
{
	if (d == NULL) {
		return false;
	}
	// Moves on even when the next slot is empty, in which case this returns false.
	d->current = comp_vk_deposit_ring_next(d->current);
	return comp_vk_deposit_current(d, out_image, out_view);
}

void
comp_vk_deposit_next_signal(struct comp_vk_deposit *d, VkSemaphore *out_semaphore, uint64_t *out_value)
{
	*out_semaphore = VK_NULL_HANDLE;
	*out_value = 0;
	// Keyed mode or a missing semaphore yields a null semaphore and value 0, which callers take as
	// no signal to add.
	if (d == NULL || d->keyed_mutex_mode || d->semaphore == VK_NULL_HANDLE) {
		return;
	}
	uint64_t wait = 0;
	d->pending_vk = comp_vk_deposit_fence_claim_vk(&d->book, &wait);
	// For example, with vk_high 5 a claim of 8 saves 5 here and raises vk_high to 8.
	// comp_vk_deposit_return_signal would put it back to 5.
	d->vk_high_prev = d->book.vk_high;
	// Callers submit right after claiming; a failed submit gives the value
	// back before anything else claims.
	comp_vk_deposit_fence_signalled(&d->book, d->pending_vk, false);
	*out_semaphore = d->semaphore;
	*out_value = d->pending_vk;
}

void
comp_vk_deposit_return_signal(struct comp_vk_deposit *d)
{
	// pending_vk 0 means nothing is held, so a second call after a return does nothing.
	if (d != NULL && d->pending_vk != 0) {
		comp_vk_deposit_fence_unclaim(&d->book, d->pending_vk);
		d->book.vk_high = d->vk_high_prev;
		d->pending_vk = 0;
	}
}

uint64_t
comp_vk_deposit_fence_wait_value(struct comp_vk_deposit *d)
{
	// 0 means no wait, which keyed mode always gets because it has no fence.
	return d != NULL && !d->keyed_mutex_mode ? d->book.d3d_high : 0;
}

uint64_t
comp_vk_deposit_slot_wait_value(struct comp_vk_deposit *d)
{
	if (d == NULL || d->keyed_mutex_mode) {
		return 0;
	}
	// The slot's own release is at most d3d_high; waiting for the highest
	// D3D value also keeps this submit's signal behind every D3D signal.
	const uint64_t slot = d->slots[d->current].consumed;
	// For example, a slot consumed at 12 while d3d_high is 15 waits for 15.
	return slot > d->book.d3d_high ? slot : d->book.d3d_high;
}

void
comp_vk_deposit_keyed_mutex_chain(struct comp_vk_deposit *d, VkSubmitInfo *submit)
{
	// Without memory on the current slot the submit is left unchained. The record's pointers into
	// d->km hold until the next chain call overwrites it.
	if (d == NULL || !d->keyed_mutex_mode || d->slots[d->current].img.memory == VK_NULL_HANDLE) {
		return;
	}
	comp_vk_deposit_keyed_mutex_fill(&d->km, d->slots[d->current].img.memory, submit);
}

VkSemaphore
comp_vk_deposit_timeline_semaphore(struct comp_vk_deposit *d)
{
	return d != NULL ? d->semaphore : VK_NULL_HANDLE;
}

bool
comp_vk_deposit_keyed_mutex_mode(const struct comp_vk_deposit *d)
{
	return d != NULL && d->keyed_mutex_mode;
}

bool
comp_vk_deposit_describe(struct comp_vk_deposit *d, struct comp_vk_deposit_desc *out)
{
	memset(out, 0, sizeof(*out));
	// Describes the current slot only, and reports false while that slot has no texture.
	if (d == NULL || d->device == NULL || d->slots[d->current].img.texture == NULL) {
		return false;
	}
	const struct deposit_slot *s = &d->slots[d->current];
	out->device = d->device;
	out->context = d->context;
	out->adapter = d->adapter;
	out->texture = s->img.texture;
	out->texture_handle = s->img.handle;
	out->keyed_mutex = s->keyed_mutex;
	out->fence = d->fence;
	out->fence_handle = d->fence_handle;
	// counter is vk_high, the highest value claimed for a Vulkan signal. It includes a claim from
	// next_signal whose submit has not happened yet.
	out->counter = d->book.vk_high;
	out->adapter_luid = d->adapter_luid;
	out->width = d->width;
	out->height = d->height;
	out->slot = d->current;
	out->dxgi_format = comp_vk_deposit_dxgi_format(d->format);
	return true;
}

// Queues a fence signal on the deposit's context with the next counter
// value; 0 when it cannot.
static uint64_t
deposit_signal_d3d(struct comp_vk_deposit *d)
{
	// Keyed mode has no fence. Without ID3D11DeviceContext4 no signal can be queued, and that is
	// warned about once per process.
	if (d->keyed_mutex_mode || d->fence == NULL || d->context == NULL) {
		return 0;
	}
	ID3D11DeviceContext4 *ctx4 = NULL;
	HRESULT hr = ID3D11DeviceContext_QueryInterface(d->context, &IID_ID3D11DeviceContext4, (void **)&ctx4);
	if (FAILED(hr) || ctx4 == NULL) {
		if (!atomic_exchange(&g_logged_no_context4, true)) {
			U_LOG_W("vk deposit: no ID3D11DeviceContext4 \xe2\x80\x94 the ring keeps VK-0's timing-only separation "
			        "instead of a queued release (#1178)");
		}
		return 0;
	}
	// A failed Signal gives the value back. A success is recorded in d3d_high only after the
	// flush.
	const uint64_t value = comp_vk_deposit_fence_claim_d3d(&d->book);
	hr = ID3D11DeviceContext4_Signal(ctx4, d->fence, value);
	ID3D11DeviceContext4_Release(ctx4);
	if (FAILED(hr)) {
		comp_vk_deposit_fence_unclaim(&d->book, value);
		return 0;
	}
	// The next Vulkan submit waits for this value: it must reach the GPU now,
	// not with the next frame's work.
	ID3D11DeviceContext_Flush(d->context);
	comp_vk_deposit_fence_signalled(&d->book, value, true);
	return value;
}

void
comp_vk_deposit_note_consumed(struct comp_vk_deposit *d, uint32_t slot)
{
	if (d == NULL || slot >= COMP_VK_DEPOSIT_RING_SLOTS) {
		return;
	}
	// This becomes the slot's release point only when a signal was queued; otherwise consumed
	// keeps its earlier value.
	const uint64_t v = deposit_signal_d3d(d);
	if (v != 0) {
		d->slots[slot].consumed = v;
	}
}

void
comp_vk_deposit_note_planes_consumed(struct comp_vk_deposit *d)
{
	if (d == NULL) {
		return;
	}
	// Plane reads share one release point for all planes, updated the same way as a slot's.
	const uint64_t v = deposit_signal_d3d(d);
	if (v != 0) {
		d->planes_consumed = v;
	}
}

uint64_t
comp_vk_deposit_planes_wait_value(struct comp_vk_deposit *d)
{
	if (d == NULL || d->keyed_mutex_mode) {
		return 0;
	}
	// The larger of planes_consumed and d3d_high. For example, planes at 9 and d3d_high at 14 give
	// 14.
	return d->planes_consumed > d->book.d3d_high ? d->planes_consumed : d->book.d3d_high;
}

/*
 *
 * Planes.
 *
 */

bool
comp_vk_deposit_plane_ensure(struct comp_vk_deposit *d, uint32_t index, uint32_t width, uint32_t height, VkFormat format)
{
	if (d == NULL || d->device == NULL) {
		return false;
	}
	// Planes are still made in keyed mode, but no fence orders their use. The warning fires once
	// per process.
	if (d->keyed_mutex_mode && !atomic_exchange(&g_logged_planes_timing_only, true)) {
		U_LOG_W("vk deposit: plane deposits run TIMING-ONLY in KEYED-MUTEX mode (#1274) \xe2\x80\x94 "
		        "Local2D/backdrop/mask transport with no fence edges; ordering rides the per-frame CPU wait (#837)");
	}
	// p is NULL for an out-of-range index. plane_decide refuses that case before p is used.
	struct deposit_plane *p = index < COMP_VK_DEPOSIT_PLANES ? &d->planes[index] : NULL;
	const bool exists = p != NULL && p->img.texture != NULL;
	// A plane that does not exist passes zeros and VK_FORMAT_UNDEFINED, so it can never match and
	// is created instead.
	const enum comp_vk_deposit_plane_action act =
	    comp_vk_deposit_plane_decide(exists, exists ? p->width : 0, exists ? p->height : 0,
	                                 exists ? p->format : VK_FORMAT_UNDEFINED, index, width, height, format);
	switch (act) {
	case COMP_VK_DEPOSIT_PLANE_REUSE: return true;
	case COMP_VK_DEPOSIT_PLANE_REFUSE:
		// Only an unmapped format is warned about. An out-of-range index or a zero size is refused
		// silently.
		if (p != NULL && width != 0 && height != 0) {
			U_LOG_W("vk deposit: plane %u \xe2\x80\x94 no DXGI equivalent for VkFormat %d", index, (int)format);
		}
		return false;
	// Replacing waits for the device first, because the old images are destroyed next.
	case COMP_VK_DEPOSIT_PLANE_REPLACE: vk_device_wait_idle_locked(d->vk); break;
	case COMP_VK_DEPOSIT_PLANE_CREATE: break;
	}
	// Reached only for CREATE or REPLACE. Clearing an empty plane is harmless.
	image_destroy(d->vk, &p->img);
	char name[16];
	snprintf(name, sizeof(name), "plane %u", index);
	// Planes are always made without a keyed mutex, even in keyed-mutex mode.
	if (!deposit_make_shared_texture(d, width, height, comp_vk_deposit_dxgi_format(format), false, name, &p->img) ||
	    !deposit_import_shared(d, width, height, format, name, &p->img)) {
		U_LOG_W("vk deposit: plane %u could not be allocated at %ux%u \xe2\x80\x94 THAT FEATURE is off for this "
		        "session; the weave is unaffected (#1178 VK-1b)",
		        index, width, height);
		// Format and generation survive a failure. With the texture gone, the next ensure treats
		// the plane as new.
		image_destroy(d->vk, &p->img);
		p->width = 0;
		p->height = 0;
		return false;
	}
	p->width = width;
	p->height = height;
	p->format = format;
	// Raised on every successful create or replace, so the first plane reports generation 1.
	p->generation++;
	U_LOG_I("vk deposit: plane %u up \xe2\x80\x94 %ux%u, generation %llu (#1178 VK-1b)", index, width, height,
	        (unsigned long long)p->generation);
	return true;
}

bool
comp_vk_deposit_plane_get(struct comp_vk_deposit *d, uint32_t index, struct comp_vk_deposit_plane *out)
{
	memset(out, 0, sizeof(*out));
	// out is zeroed first, so a false return leaves no stale handles in it.
	if (d == NULL || index >= COMP_VK_DEPOSIT_PLANES || d->planes[index].img.texture == NULL) {
		return false;
	}
	const struct deposit_plane *p = &d->planes[index];
	out->texture = p->img.texture;
	out->handle = p->img.handle;
	out->image = p->img.image;
	out->view = p->img.view;
	out->width = p->width;
	out->height = p->height;
	out->generation = p->generation;
	return true;
}

/*
 *
 * Probe.
 *
 */

static void
probe_d3d_side(struct comp_vk_deposit *d, uint64_t value)
{
	// Queues a GPU wait on the D3D context for value, then copies the current slot to a staging
	// texture. Map blocks until that copy, and so the wait, has finished.
	ID3D11DeviceContext4 *ctx4 = NULL;
	HRESULT hr = ID3D11DeviceContext_QueryInterface(d->context, &IID_ID3D11DeviceContext4, (void **)&ctx4);
	if (FAILED(hr) || ctx4 == NULL) {
		U_LOG_W("vk deposit probe: QueryInterface(ID3D11DeviceContext4) failed: 0x%08lx", (unsigned long)hr);
		return;
	}
	ID3D11DeviceContext4_Wait(ctx4, d->fence, value);
	ID3D11DeviceContext4_Release(ctx4);

	ID3D11Texture2D *src = d->slots[d->current].img.texture;
	D3D11_TEXTURE2D_DESC desc;
	ID3D11Texture2D_GetDesc(src, &desc);
	// A CPU-readable copy of the slot keeps the same size and format but drops binding and sharing
	// flags.
	desc.Usage = D3D11_USAGE_STAGING;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	desc.BindFlags = 0;
	desc.MiscFlags = 0;
	ID3D11Texture2D *staging = NULL;
	hr = ID3D11Device_CreateTexture2D(d->device, &desc, NULL, &staging);
	if (FAILED(hr) || staging == NULL) {
		U_LOG_W("vk deposit probe: staging CreateTexture2D failed: 0x%08lx", (unsigned long)hr);
		return;
	}
	ID3D11DeviceContext_CopyResource(d->context, (ID3D11Resource *)staging, (ID3D11Resource *)src);
	D3D11_MAPPED_SUBRESOURCE map;
	hr = ID3D11DeviceContext_Map(d->context, (ID3D11Resource *)staging, 0, D3D11_MAP_READ, 0, &map);
	if (FAILED(hr)) {
		U_LOG_W("vk deposit probe: Map failed: 0x%08lx", (unsigned long)hr);
		ID3D11Texture2D_Release(staging);
		return;
	}
	uint64_t lit = 0;
	uint64_t sum = 0;
	const uint64_t total = (uint64_t)d->width * d->height;
	// Each pixel is read as 4 bytes. It counts as lit when any of the first three is nonzero, and
	// their 24-bit value is added to sum. For example, bytes 10, 20, 30 add 0x1E140A.
	for (uint32_t y = 0; y < d->height; y++) {
		const uint8_t *row = (const uint8_t *)map.pData + (size_t)y * map.RowPitch;
		for (uint32_t x = 0; x < d->width; x++) {
			const uint8_t *px = row + (size_t)x * 4u;
			if ((px[0] | px[1] | px[2]) != 0) {
				lit++;
				sum += (uint64_t)px[0] | ((uint64_t)px[1] << 8) | ((uint64_t)px[2] << 16);
			}
		}
	}
	ID3D11DeviceContext_Unmap(d->context, (ID3D11Resource *)staging, 0);
	ID3D11Texture2D_Release(staging);
	// The percentage is guarded for a zero-sized total.
	U_LOG_W("vk deposit probe: fence wait resolved at value %llu; deposit %ux%u has %llu/%llu non-black pixels "
	        "(%.1f%%), checksum 0x%016llx \xe2\x80\x94 %s",
	        (unsigned long long)value, d->width, d->height, (unsigned long long)lit, (unsigned long long)total,
	        total != 0 ? 100.0 * (double)lit / (double)total : 0.0, (unsigned long long)sum,
	        lit != 0 ? "VULKAN PIXELS ARE IN THE D3D11 TEXTURE" : "EMPTY (deposit not written)");
}

void
comp_vk_deposit_probe_once(struct comp_vk_deposit *d, struct vk_bundle_queue *queue)
{
	// Runs only when asked for and not yet done, in fence mode with a semaphore, after at least
	// one counter value has been claimed.
	if (d == NULL || queue == NULL || d->probe_done || !comp_vk_deposit_probe_wanted() || d->keyed_mutex_mode ||
	    d->semaphore == VK_NULL_HANDLE || d->book.counter == 0 || d->context == NULL) {
		return;
	}
	// Set before any work, so a failed attempt is not retried.
	d->probe_done = true;
	struct vk_bundle *vk = d->vk;
	VkCommandPoolCreateInfo pci = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
	    .flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT,
	    .queueFamilyIndex = queue->family_index,
	};
	VkCommandPool pool = VK_NULL_HANDLE;
	if (vk->vkCreateCommandPool(vk->device, &pci, NULL, &pool) != VK_SUCCESS) {
		U_LOG_W("vk deposit probe: vkCreateCommandPool failed");
		return;
	}
	VkCommandBufferAllocateInfo cai = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
	    .commandPool = pool,
	    .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
	    .commandBufferCount = 1,
	};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	if (vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd) != VK_SUCCESS) {
		U_LOG_W("vk deposit probe: vkAllocateCommandBuffers failed");
		vk->vkDestroyCommandPool(vk->device, pool, NULL);
		return;
	}
	VkCommandBufferBeginInfo bi = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
	    .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
	};
	vk->vkBeginCommandBuffer(cmd, &bi);
	// Hands the current slot to the external queue family, moving it from shader-read-only to the
	// general layout.
	VkImageMemoryBarrier release = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
	    .srcAccessMask = VK_ACCESS_SHADER_READ_BIT,
	    .dstAccessMask = 0,
	    .oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	    .newLayout = VK_IMAGE_LAYOUT_GENERAL,
	    .srcQueueFamilyIndex = queue->family_index,
	    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL,
	    .image = d->slots[d->current].img.image,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
	                         NULL, 0, NULL, 1, &release);
	vk->vkEndCommandBuffer(cmd);
	uint64_t wait = 0;
	// The probe draws its signal from the same counter as frame submits and waits for the highest
	// D3D value.
	const uint64_t value = comp_vk_deposit_fence_claim_vk(&d->book, &wait);
	VkSubmitInfo si = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .commandBufferCount = 1,
	    .pCommandBuffers = &cmd,
	};
	struct comp_vk_deposit_timeline_record timeline;
	comp_vk_deposit_timeline_fill(&timeline, d->semaphore, value, wait, &si);
	if (vk_queue_submit_locked(vk, queue, 1, &si, VK_NULL_HANDLE) != VK_SUCCESS) {
		// A failed submit gives the value back and skips the readback.
		comp_vk_deposit_fence_unclaim(&d->book, value);
		U_LOG_W("vk deposit probe: vkQueueSubmit failed");
	} else {
		comp_vk_deposit_fence_signalled(&d->book, value, false);
		// The D3D side waits for exactly the value just submitted, so the readback sees Vulkan's
		// finished writes.
		probe_d3d_side(d, value);
		// The command buffer may be freed only once the GPU is done with it.
		vk_queue_wait_idle_locked(vk, queue);
	}
	// Destroying the pool frees the command buffer. On the success path this happens only after
	// the queue is idle.
	vk->vkDestroyCommandPool(vk->device, pool, NULL);
}
