// The DirectComposition bridge of the Vulkan target (see
// comp_vk_native_dcomp.h): a D3D11 device on the adapter of the
// application's VkDevice, a flip-model swap chain for composition (or for
// the window with HVN_PRESENT_OPAQUE), a DirectComposition visual showing
// it, and a ring of two NT-shared keyed-mutex textures imported into the
// VkDevice for the weave. Nothing here throws; every entry catches anyway.
#include "comp_vk_native_dcomp.h"

#include "comp_weave_latency.h"
#include "d3d_com.hpp"
#include "d3d_dxgi_factory.h"
#include "d3d_swap_chain_desc.h"
#include "util/u_logging.h"
#include "vk_helpers.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>
#include <dcomp.h>
#include <dxgi1_3.h>

#include <atomic>
#include <cstring>
#include <new>

using hvn::d3d::com_release;

namespace {

// One ring slot: the shared D3D11 texture and its keyed mutex (COM references) plus the Vulkan
// image, view and dedicated memory imported over that same texture; an all-zero entry means the
// slot is empty.
struct ring_entry
{
	ID3D11Texture2D *texture;
	IDXGIKeyedMutex *mutex;
	VkImage image;
	VkImageView view;
	VkDeviceMemory memory;
};

// The first successful bridge present of the process reads the frame
// statistics once.
std::atomic<bool> g_stats_checked{false};

// Signature used to call DCompositionCreateDevice2, which create_visual looks up in dcomp.dll at
// run time instead of linking against it.
typedef HRESULT(WINAPI *create_device2_fn)(IUnknown *rendering_device, REFIID iid, void **out);

} // namespace

struct vkn_dcomp
{
	// Borrowed from the caller; its device must stay alive until vkn_dcomp_destroy, because
	// destroy_ring calls into it.
	struct vk_bundle *vk;
	HWND hwnd;
	uint32_t width;
	uint32_t height;
	// When set, the swap chain targets the window directly, ignores alpha, and no
	// DirectComposition objects are created, so dcomp_device, dcomp_target and dcomp_visual stay
	// null.
	bool opaque;

	ID3D11Device *device;
	ID3D11DeviceContext *context;
	IDXGISwapChain1 *swap_chain;
	// The flags the swap chain was created with, kept so that ResizeBuffers gets the same flags,
	// including the frame-latency waitable flag.
	UINT swap_chain_flags;
	// Zero means no frame-latency waitable is requested, and waitable stays null.
	uint32_t max_latency;
	// Null when max_latency is zero or IDXGISwapChain2 was unavailable; vkn_dcomp_waitable reports
	// false in either case.
	HANDLE waitable;
	IDCompositionDevice *dcomp_device;
	IDCompositionTarget *dcomp_target;
	IDCompositionVisual *dcomp_visual;
	ring_entry ring[VKN_DCOMP_RING];
};

namespace {

// The VkDevice's adapter LUID; false when the device does not report one.
bool
device_luid(struct vk_bundle *vk, uint64_t *out_luid)
{
	if (vk->vkGetPhysicalDeviceProperties2KHR == nullptr) {
		return false;
	}
	VkPhysicalDeviceIDProperties id = {};
	id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
	VkPhysicalDeviceProperties2 props = {};
	props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
	props.pNext = &id;
	vk->vkGetPhysicalDeviceProperties2KHR(vk->physical_device, &props);
	if (!id.deviceLUIDValid) {
		return false;
	}
	// Copies the 8 LUID bytes straight into a uint64_t. On little-endian Windows this gives
	// LowPart in the low half and HighPart in the high half, the same value that luid_value
	// builds, so the two can be compared.
	std::memcpy(out_luid, id.deviceLUID, sizeof(*out_luid));
	return true;
}

uint64_t
luid_value(const LUID &luid)
{
	// HighPart is a signed LONG. It is cast to uint32_t before the shift so a negative value is
	// not sign-extended. For example, HighPart 1 and LowPart 0x2345 give 0x0000000100002345.
	return (uint64_t)(uint32_t)luid.HighPart << 32 | (uint64_t)luid.LowPart;
}

// The DXGI adapter with this LUID (referenced), or null; its name in out_name.
IDXGIAdapter1 *
adapter_by_luid(uint64_t luid, char *out_name, size_t name_size)
{
	IDXGIFactory1 *factory = nullptr;
	if (FAILED(d3d_dxgi_factory(&__uuidof(IDXGIFactory1), (void **)&factory))) {
		return nullptr;
	}
	IDXGIAdapter1 *found = nullptr;
	IDXGIAdapter1 *adapter = nullptr;
	// The loop ends at the first match or when EnumAdapters1 fails past the last adapter. Adapters
	// that do not match are released; the matching one keeps its reference for the caller, who
	// must release it. out_name is written only when a match is found.
	for (UINT i = 0; found == nullptr && SUCCEEDED(factory->EnumAdapters1(i, &adapter)); i++) {
		DXGI_ADAPTER_DESC1 desc = {};
		if (SUCCEEDED(adapter->GetDesc1(&desc)) && luid_value(desc.AdapterLuid) == luid) {
			WideCharToMultiByte(CP_UTF8, 0, desc.Description, -1, out_name, (int)name_size, nullptr, nullptr);
			found = adapter;
		} else {
			adapter->Release();
		}
		adapter = nullptr;
	}
	factory->Release();
	return found;
}

// The same import as the deposit's: a Vulkan image over the D3D11 texture's
// NT handle, with its dedicated memory and a view, then the texture's keyed
// mutex.
bool
import_one(struct vkn_dcomp *d, uint32_t i, HANDLE handle)
{
	struct vk_bundle *vk = d->vk;
	ring_entry &e = d->ring[i];

	VkExternalMemoryImageCreateInfo external = {};
	external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
	external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT;
	VkImageCreateInfo ici = {};
	ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	ici.pNext = &external;
	ici.imageType = VK_IMAGE_TYPE_2D;
	ici.format = VK_FORMAT_B8G8R8A8_UNORM;
	ici.extent = {d->width, d->height, 1};
	ici.mipLevels = 1;
	ici.arrayLayers = 1;
	ici.samples = VK_SAMPLE_COUNT_1_BIT;
	ici.tiling = VK_IMAGE_TILING_OPTIMAL;
	ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
	ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	// The image must be created before memory can be allocated: the dedicated allocation names it
	// and its requirements decide the size and memory type.
	VkResult ret = vk->vkCreateImage(vk->device, &ici, nullptr, &e.image);
	if (ret != VK_SUCCESS) {
		U_LOG_E("DComp bridge: vkCreateImage failed for ring[%u]: %d", i, ret);
		return false;
	}

	VkMemoryRequirements req = {};
	vk->vkGetImageMemoryRequirements(vk->device, e.image, &req);
	if (req.memoryTypeBits == 0) {
		U_LOG_E("DComp bridge: no compatible memory type for ring[%u]", i);
		return false;
	}
	uint32_t type = 0;
	// Picks the lowest memory type the image accepts. For example, memoryTypeBits 0b0110 stops at
	// type 1. The zero check above makes sure this loop ends.
	while ((req.memoryTypeBits & (1u << type)) == 0) {
		type++;
	}
	VkImportMemoryWin32HandleInfoKHR import = {};
	import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR;
	import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_BIT;
	import.handle = handle;
	VkMemoryDedicatedAllocateInfo dedicated = {};
	dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
	dedicated.pNext = &import;
	dedicated.image = e.image;
	VkMemoryAllocateInfo mai = {};
	mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	mai.pNext = &dedicated;
	mai.allocationSize = req.size;
	mai.memoryTypeIndex = type;
	// On failure the entry keeps whatever it already holds; the caller tears it down with
	// destroy_ring.
	ret = vk->vkAllocateMemory(vk->device, &mai, nullptr, &e.memory);
	if (ret != VK_SUCCESS) {
		U_LOG_E("DComp bridge: vkAllocateMemory failed for ring[%u]: %d", i, ret);
		return false;
	}
	ret = vk->vkBindImageMemory(vk->device, e.image, e.memory, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_E("DComp bridge: vkBindImageMemory failed for ring[%u]: %d", i, ret);
		return false;
	}
	VkImageViewCreateInfo vci = {};
	vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	vci.image = e.image;
	vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
	vci.format = VK_FORMAT_B8G8R8A8_UNORM;
	vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	ret = vk->vkCreateImageView(vk->device, &vci, nullptr, &e.view);
	if (ret != VK_SUCCESS) {
		U_LOG_E("DComp bridge: vkCreateImageView failed for ring[%u]: %d", i, ret);
		return false;
	}
	// Takes a separate reference on the texture's keyed mutex; vkn_dcomp_present uses it to keep
	// its copy out of the way of Vulkan's writes.
	HRESULT hr = e.texture->QueryInterface(__uuidof(IDXGIKeyedMutex), (void **)&e.mutex);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: QueryInterface(IDXGIKeyedMutex) failed for ring[%u]: 0x%08x", i, (unsigned)hr);
		return false;
	}
	return true;
}

void
destroy_ring(struct vkn_dcomp *d)
{
	struct vk_bundle *vk = d->vk;
	// Inside each entry, the view is destroyed before the image and the image before its memory,
	// and the Vulkan objects go before the D3D11 texture they were imported from.
	for (ring_entry &e : d->ring) {
		if (e.view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, e.view, nullptr);
		}
		if (e.image != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, e.image, nullptr);
		}
		if (e.memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, e.memory, nullptr);
		}
		com_release(e.mutex);
		com_release(e.texture);
		// Zeroing the entry lets later calls and vkn_dcomp_present's null-mutex check see the slot
		// as empty.
		e = ring_entry{};
	}
}

// The two shared textures at the bridge's size and their imports. The
// lines name the step and, on a resize, say so.
bool
build_ring(struct vkn_dcomp *d, bool resize)
{
	const char *what = resize ? "DComp bridge resize" : "DComp bridge";
	for (uint32_t i = 0; i < VKN_DCOMP_RING; i++) {
		ring_entry &e = d->ring[i];
		D3D11_TEXTURE2D_DESC desc = d3d_texture2d_desc(d->width, d->height, DXGI_FORMAT_B8G8R8A8_UNORM,
		                                               D3D11_USAGE_DEFAULT,
		                                               D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
		// An NT-handle share is needed for the Vulkan import of the D3D11_TEXTURE handle type; the
		// keyed-mutex flag supplies the mutex that present acquires.
		desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
		HRESULT hr = d->device->CreateTexture2D(&desc, nullptr, &e.texture);
		if (FAILED(hr)) {
			U_LOG_E("%s: CreateTexture2D[%u] failed: 0x%08x", what, i, (unsigned)hr);
			// Failing partway leaves earlier entries built; both callers clean up with
			// destroy_ring or destroy_all.
			return false;
		}
		IDXGIResource1 *resource = nullptr;
		hr = e.texture->QueryInterface(__uuidof(IDXGIResource1), (void **)&resource);
		if (FAILED(hr)) {
			U_LOG_E("%s: QueryInterface(IDXGIResource1)[%u] failed: 0x%08x", what, i, (unsigned)hr);
			return false;
		}
		HANDLE handle = nullptr;
		hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
		                                  &handle);
		resource->Release();
		if (FAILED(hr)) {
			U_LOG_E("%s: CreateSharedHandle[%u] failed: 0x%08x", what, i, (unsigned)hr);
			return false;
		}
		const bool imported = import_one(d, i, handle);
		// Importing a Windows handle into Vulkan does not take ownership of it, so the handle is
		// closed here whether or not the import worked. The texture and the imported memory keep
		// the resource alive.
		CloseHandle(handle);
		if (!imported) {
			if (resize) {
				U_LOG_E("DComp bridge resize: import ring[%u] failed", i);
			}
			return false;
		}
	}
	return true;
}

void
destroy_all(struct vkn_dcomp *d)
{
	// The ring is torn down first, while the D3D11 device its textures came from still exists. The
	// device and context are released last.
	destroy_ring(d);
	com_release(d->dcomp_visual);
	com_release(d->dcomp_target);
	com_release(d->dcomp_device);
	if (d->waitable != nullptr) {
		CloseHandle(d->waitable);
		d->waitable = nullptr;
	}
	com_release(d->swap_chain);
	com_release(d->context);
	com_release(d->device);
}

bool
create_device(struct vkn_dcomp *d)
{
	IDXGIAdapter1 *adapter = nullptr;
	uint64_t luid = 0;
	// If the VkDevice reports a LUID but no DXGI adapter has it, setup fails rather than falling
	// back to another adapter, which could not share textures with the VkDevice. Only a missing
	// LUID falls back to the default adapter.
	if (device_luid(d->vk, &luid)) {
		char name[256] = "";
		adapter = adapter_by_luid(luid, name, sizeof(name));
		if (adapter == nullptr) {
			U_LOG_E("DComp bridge: no DXGI adapter matches VkDevice LUID 0x%016llx \xe2\x80\x94 falling back to "
			        "opaque WSI",
			        (unsigned long long)luid);
			return false;
		}
		U_LOG_I("DComp bridge: matching VkDevice adapter LUID 0x%016llx (%s)", (unsigned long long)luid, name);
	} else {
		U_LOG_I("DComp bridge: VkDevice LUID unavailable \xe2\x80\x94 using default D3D11 adapter");
	}
	// D3D11CreateDevice requires D3D_DRIVER_TYPE_UNKNOWN when an adapter is given, and HARDWARE
	// when it is null. BGRA support matches the B8G8R8A8 textures and swap chain.
	HRESULT hr = D3D11CreateDevice(adapter, adapter != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
	                               nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
	                               &d->device, nullptr, &d->context);
	com_release(adapter);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: D3D11CreateDevice failed: 0x%08x \xe2\x80\x94 falling back to opaque WSI", (unsigned)hr);
		return false;
	}
	return true;
}

bool
create_swap_chain(struct vkn_dcomp *d)
{
	IDXGIDevice *dxgi_device = nullptr;
	HRESULT hr = d->device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi_device);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: QueryInterface(IDXGIDevice) failed: 0x%08x", (unsigned)hr);
		return false;
	}
	IDXGIAdapter *adapter = nullptr;
	hr = dxgi_device->GetAdapter(&adapter);
	dxgi_device->Release();
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: GetAdapter failed");
		return false;
	}
	IDXGIFactory2 *factory = nullptr;
	// The factory is taken from the device's own adapter so that the swap chain is created by the
	// factory that owns that device.
	hr = adapter->GetParent(__uuidof(IDXGIFactory2), (void **)&factory);
	adapter->Release();
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: GetParent(IDXGIFactory2) failed: 0x%08x", (unsigned)hr);
		return false;
	}

	// Two buffers. Premultiplied alpha lets the visual blend over what lies behind the window;
	// ALPHA_MODE_IGNORE treats it as opaque.
	const DXGI_SWAP_CHAIN_DESC1 desc =
	    d3d_swap_chain_desc1(d->width, d->height, DXGI_FORMAT_B8G8R8A8_UNORM, 2,
	                         d->opaque ? DXGI_ALPHA_MODE_IGNORE : DXGI_ALPHA_MODE_PREMULTIPLIED,
	                         d->max_latency != 0 ? DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT : 0);
	if (d->opaque) {
		U_LOG_W("HVN_PRESENT_OPAQUE: composition swapchain uses ALPHA_MODE_IGNORE (opaque present, DP "
		        "compose-under-bg keeps the look, #833)");
	}
	d->swap_chain_flags = desc.Flags;
	if (d->opaque) {
		hr = factory->CreateSwapChainForHwnd(d->device, d->hwnd, &desc, nullptr, nullptr, &d->swap_chain);
		if (SUCCEEDED(hr)) {
			factory->MakeWindowAssociation(d->hwnd, DXGI_MWA_NO_ALT_ENTER);
			U_LOG_W("HVN_PRESENT_OPAQUE: bridge presents via HWND flip-model swapchain (no DComp visual, #833)");
		}
	} else {
		hr = factory->CreateSwapChainForComposition(d->device, &desc, nullptr, &d->swap_chain);
	}
	factory->Release();
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: swapchain create failed (present_opaque=%d): 0x%08x", d->opaque ? 1 : 0,
		        (unsigned)hr);
		return false;
	}

	if (d->max_latency != 0) {
		IDXGISwapChain2 *sc2 = nullptr;
		// If IDXGISwapChain2 is missing, setup still succeeds but waitable stays null, and only
		// the log line records it.
		if (SUCCEEDED(d->swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), (void **)&sc2))) {
			sc2->SetMaximumFrameLatency(d->max_latency);
			d->waitable = sc2->GetFrameLatencyWaitableObject();
			sc2->Release();
		}
		U_LOG_W("#870: bridge frame-latency waitable %s (waitable=%p)",
		        d->waitable != nullptr ? "acquired" : "UNAVAILABLE", (void *)d->waitable);
	}
	return true;
}

bool
create_visual(struct vkn_dcomp *d)
{
	// dcomp.dll is loaded at run time; a missing library or export becomes an ERROR_PROC_NOT_FOUND
	// failure.
	HMODULE dll = LoadLibraryW(L"dcomp.dll");
	create_device2_fn create =
	    dll != nullptr ? (create_device2_fn)(void *)GetProcAddress(dll, "DCompositionCreateDevice2") : nullptr;
	HRESULT hr = create != nullptr ? create(nullptr, __uuidof(IDCompositionDevice), (void **)&d->dcomp_device)
	                               : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: DCompositionCreateDevice2 failed: 0x%08x", (unsigned)hr);
		return false;
	}
	hr = d->dcomp_device->CreateTargetForHwnd(d->hwnd, TRUE, &d->dcomp_target);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: CreateTargetForHwnd failed: 0x%08x", (unsigned)hr);
		return false;
	}
	hr = d->dcomp_device->CreateVisual(&d->dcomp_visual);
	if (FAILED(hr)) {
		U_LOG_E("DComp bridge: CreateVisual failed: 0x%08x", (unsigned)hr);
		return false;
	}
	// The swap chain becomes the content of the root visual. Nothing appears on screen until
	// Commit succeeds.
	if (FAILED(d->dcomp_visual->SetContent(d->swap_chain)) || FAILED(d->dcomp_target->SetRoot(d->dcomp_visual)) ||
	    FAILED(d->dcomp_device->Commit())) {
		U_LOG_E("DComp bridge: visual setup failed");
		return false;
	}
	return true;
}

uint32_t
waitable_drain(void *ctx, uint32_t max)
{
	auto *d = static_cast<struct vkn_dcomp *>(ctx);
	uint32_t taken = 0;
	// Polls with a zero timeout, counting the waits that succeed until none is pending or max is
	// reached. The wait is alertable, so a queued APC ends it without a count.
	while (taken < max && WaitForSingleObjectEx(d->waitable, 0, TRUE) == WAIT_OBJECT_0) {
		taken++;
	}
	return taken;
}

bool
waitable_wait(void *ctx, uint32_t timeout_ms)
{
	auto *d = static_cast<struct vkn_dcomp *>(ctx);
	// Returns false on timeout and also when an APC interrupts the alertable wait.
	return WaitForSingleObjectEx(d->waitable, timeout_ms, TRUE) == WAIT_OBJECT_0;
}

void
waitable_set_max_latency(void *ctx, uint32_t latency)
{
	auto *d = static_cast<struct vkn_dcomp *>(ctx);
	IDXGISwapChain2 *sc2 = nullptr;
	if (SUCCEEDED(d->swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), (void **)&sc2))) {
		sc2->SetMaximumFrameLatency(latency);
		sc2->Release();
	}
}

bool
waitable_compositor_clock(void *ctx, double period_ns)
{
	(void)ctx;
	// A non-positive period is passed as 0; a positive one is truncated, for example 16666666.7 ns
	// becomes 16666666.
	return comp_weave_latency_wait_compositor_clock(period_ns > 0.0 ? (uint64_t)period_ns : 0);
}

} // namespace

extern "C" struct vkn_dcomp *
vkn_dcomp_setup(const struct vkn_dcomp_info *info)
{
	try {
		// The ring import needs Win32 external memory on the VkDevice; without it no bridge is
		// built.
		if (!vk_has_external_memory_win32(info->vk)) {
			U_LOG_W("DComp bridge: VK_KHR_external_memory_win32 not enabled on this VkDevice - transparent "
			        "background unavailable, falling back to opaque WSI");
			return nullptr;
		}
		auto *d = new (std::nothrow) vkn_dcomp{};
		if (d == nullptr) {
			return nullptr;
		}
		d->vk = info->vk;
		d->hwnd = (HWND)info->hwnd;
		d->width = info->width;
		d->height = info->height;
		d->opaque = info->opaque;
		d->max_latency = info->max_latency;
		// The steps run in order and stop at the first failure. The visual is skipped when opaque
		// because that swap chain presents to the window itself. vkn_dcomp{} zero-initializes
		// every field, so destroy_all can unwind any partial state.
		const bool ok = create_device(d) && create_swap_chain(d) && (d->opaque || create_visual(d)) &&
		                build_ring(d, false);
		if (!ok) {
			destroy_all(d);
			delete d;
			return nullptr;
		}
		return d;
	} catch (...) {
		U_LOG_E("vkn_dcomp_setup: unexpected exception");
		return nullptr;
	}
}

extern "C" void
vkn_dcomp_ring(const struct vkn_dcomp *d, VkImage out_images[VKN_DCOMP_RING], VkImageView out_views[VKN_DCOMP_RING])
{
	// Hands out the bridge's own handles; they stay owned by the bridge and become invalid after
	// vkn_dcomp_resize or vkn_dcomp_destroy, so callers must fetch them again after a resize.
	for (uint32_t i = 0; i < VKN_DCOMP_RING; i++) {
		out_images[i] = d->ring[i].image;
		out_views[i] = d->ring[i].view;
	}
}

extern "C" bool
vkn_dcomp_waitable(struct vkn_dcomp *d, struct vkn_bridge_waitable *out)
{
	if (d->waitable == nullptr) {
		return false;
	}
	*out = vkn_bridge_waitable{waitable_drain, waitable_wait, waitable_set_max_latency, waitable_compositor_clock, d};
	return true;
}

extern "C" kvb_result
vkn_dcomp_present(struct vkn_dcomp *d, uint32_t index)
{
	try {
		// A null mutex also catches a ring that a failed resize left empty.
		if (index >= VKN_DCOMP_RING || d->ring[index].mutex == nullptr) {
			U_LOG_E("DComp bridge: present called with invalid ring index %u", index);
			return KVB_ERROR_VULKAN;
		}
		ring_entry &e = d->ring[index];
		// Key 0 is acquired and released, so the Vulkan side must use key 0 too. The infinite wait
		// blocks until the other side releases the texture.
		HRESULT hr = e.mutex->AcquireSync(0, INFINITE);
		if (FAILED(hr)) {
			U_LOG_E("DComp bridge: AcquireSync[%u] failed: 0x%08x", index, (unsigned)hr);
			return KVB_ERROR_VULKAN;
		}
		ID3D11Texture2D *back = nullptr;
		hr = d->swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void **)&back);
		if (FAILED(hr)) {
			e.mutex->ReleaseSync(0);
			U_LOG_E("DComp bridge: GetBuffer failed: 0x%08x", (unsigned)hr);
			return KVB_ERROR_VULKAN;
		}
		// The copy targets buffer 0 of the swap chain and is issued before ReleaseSync, so the
		// texture is not handed back while the copy is pending.
		d->context->CopyResource(back, e.texture);
		back->Release();
		e.mutex->ReleaseSync(0);
		// A sync interval of 1 presents on the next vertical blank.
		hr = d->swap_chain->Present(1, 0);
		if (FAILED(hr)) {
			U_LOG_E("DComp bridge: Present failed: 0x%08x", (unsigned)hr);
			return KVB_ERROR_VULKAN;
		}
		// exchange returns the previous value, so only the first successful present in the process
		// reads the statistics.
		if (!g_stats_checked.exchange(true)) {
			DXGI_FRAME_STATISTICS stats = {};
			const HRESULT shr = d->swap_chain->GetFrameStatistics(&stats);
			if (SUCCEEDED(shr)) {
				U_LOG_W("#870: bridge frame statistics USABLE (PresentCount=%u SyncQPCTime=%lld) \xe2\x80\x94 scanout "
				        "truth available without VK_KHR_present_wait",
				        stats.PresentCount, (long long)stats.SyncQPCTime.QuadPart);
			} else {
				U_LOG_W("#870: bridge frame statistics unavailable (0x%08x) \xe2\x80\x94 measurement half needs "
				        "estimation, pacing is unaffected",
				        (unsigned)shr);
			}
		}
		// Only a DirectComposition bridge has a device to commit; the opaque window swap chain has
		// none.
		if (d->dcomp_device != nullptr) {
			d->dcomp_device->Commit();
		}
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("vkn_dcomp_present: unexpected exception");
		return KVB_ERROR_VULKAN;
	}
}

extern "C" kvb_result
vkn_dcomp_resize(struct vkn_dcomp *d, uint32_t width, uint32_t height)
{
	try {
		// The ring is destroyed before ResizeBuffers. If the resize fails, the bridge is left with
		// no ring, and present then rejects every index.
		destroy_ring(d);
		HRESULT hr =
		    d->swap_chain->ResizeBuffers(2, width, height, DXGI_FORMAT_B8G8R8A8_UNORM, d->swap_chain_flags);
		if (FAILED(hr)) {
			U_LOG_E("DComp bridge resize: ResizeBuffers(%ux%u) failed: 0x%08x", width, height, (unsigned)hr);
			return KVB_ERROR_VULKAN;
		}
		// The size is stored only after ResizeBuffers succeeds, and before build_ring, which reads
		// it for the new textures.
		d->width = width;
		d->height = height;
		if (!build_ring(d, true)) {
			// Clears the entries a partial build left behind, so the ring is either fully rebuilt
			// or fully empty.
			destroy_ring(d);
			return KVB_ERROR_VULKAN;
		}
		if (d->dcomp_device != nullptr) {
			d->dcomp_device->Commit();
		}
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("vkn_dcomp_resize: unexpected exception");
		return KVB_ERROR_VULKAN;
	}
}

extern "C" void
vkn_dcomp_destroy(struct vkn_dcomp **d_ptr)
{
	// Takes the pointer's address so it can null the caller's copy; a null bridge is ignored.
	struct vkn_dcomp *d = *d_ptr;
	if (d == nullptr) {
		return;
	}
	try {
		destroy_all(d);
	} catch (...) {
		U_LOG_E("vkn_dcomp_destroy: unexpected exception");
	}
	delete d;
	*d_ptr = nullptr;
}
