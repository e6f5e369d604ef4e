// The steps the D3D11 and D3D12 client compositors take alike: the text of
// an HRESULT, the swapchain properties and the native swapchain asked of
// the service in its Vulkan format, the timeline semaphore the native compositor offers, the local
// fence when it offers none, the frame end's commit after the fence was
// signalled, and the catch at the commit's C boundary.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_base.h"
#include "comp_d3d_formats.h"
#include "kvb_compositor.h"
#include "u_logging.h"
#include "u_pretty_print.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>

#include <exception>

namespace hvn::client {

// An HRESULT as text: the system's message, else its number.
struct hr_text
{
	char buf[256];
	explicit hr_text(HRESULT hr)
	{
		u_win32_error_string(buf, sizeof(buf), (uint32_t)hr, true);
		if (buf[0] == '\0') {
			snprintf(buf, sizeof(buf), "HRESULT 0x%08lx", (unsigned long)hr);
		}
	}
};

// Lets go of a counted semaphore reference (destroying it with the last)
// and clears it.
inline void
drop_semaphore(kvb_compositor_semaphore *&s)
{
	if (s != nullptr && __atomic_sub_fetch(&s->reference, 1, __ATOMIC_SEQ_CST) == 0) {
		s->destroy(s);
	}
	s = nullptr;
}

// The service's properties for a swapchain of DXGI format info->format,
// asked in the Vulkan format the service speaks.
inline kvb_result
swapchain_create_properties_of(kvb_compositor *n,
                               u_logging_level log_level,
                               const kvb_swapchain_create_info *info,
                               kvb_swapchain_create_properties *out_props)
{
	const uint32_t vk = d3d_dxgi_format_to_vk(info->format);
	if (vk == 0) {
		U_LOG_IFL_E(log_level, "Invalid format!");
		return KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
	}
	kvb_swapchain_create_info vk_info = *info;
	vk_info.format = vk;
	return kvb_comp_get_swapchain_create_properties(n, &vk_info, out_props);
}

// What the service hears of a swapchain of DXGI format info->format: the
// Vulkan format, create as the creation flags, its extra usage bits added.
inline kvb_swapchain_create_info
service_info_of(const kvb_swapchain_create_info *info, uint32_t create, uint32_t extra_bits)
{
	kvb_swapchain_create_info vk_info = *info;
	vk_info.create = create;
	vk_info.format = d3d_dxgi_format_to_vk(info->format);
	vk_info.bits |= extra_bits;
	return vk_info;
}

// The native swapchain the service makes for vk_info (see above).
inline kvb_result
service_swapchain_of(kvb_compositor *n,
                     u_logging_level log_level,
                     const kvb_swapchain_create_info *vk_info,
                     kvb_swapchain **out_xscn)
{
	U_LOG_IFL_I(log_level, "Requesting server to create swapchain (server-creates-swapchain model)");
	const kvb_result ret = kvb_comp_create_swapchain(n, vk_info, out_xscn);
	if (ret != KVB_SUCCESS) {
		U_LOG_IFL_E(log_level, "Service failed to create swapchain: %d", (int)ret);
		return ret;
	}
	U_LOG_IFL_I(log_level, "Service created swapchain with %u images", (*out_xscn)->image_count);
	return KVB_SUCCESS;
}

// The timeline semaphore the native compositor makes for us, with the
// handle to import it by; false when it makes none.
inline bool
native_semaphore_of(kvb_compositor *n,
                    u_logging_level log_level,
                    kvb_native_handle *out_handle,
                    kvb_compositor_semaphore **out_sem)
{
	if (n->create_semaphore == nullptr || n->layer_commit_with_semaphore == nullptr) {
		return false;
	}
	if (n->create_semaphore(n, out_handle, out_sem) != KVB_SUCCESS) {
		U_LOG_IFL_W(log_level, "Native compositor tried but failed to created a timeline semaphore for us.");
		return false;
	}
	U_LOG_IFL_I(log_level, "Native compositor created a timeline semaphore for us.");
	return true;
}

// A fence of our own on device and the event to wait for it with; both
// left unset (and said) when either cannot be made. fence_name names the
// fence's interface in the lines.
template <typename Fence, typename Device, typename Flags>
void
make_local_fence(Device *device, Flags none, Fence **out_fence, HANDLE *out_event, u_logging_level log_level,
                 const char *fence_name)
{
	Fence *fence = nullptr;
	HRESULT hr = device->CreateFence(0, none, __uuidof(Fence), reinterpret_cast<void **>(&fence));
	if (FAILED(hr)) {
		U_LOG_IFL_W(log_level, "Cannot even create an %s for internal use: %s", fence_name, hr_text(hr).buf);
		return;
	}
	HANDLE event = CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS);
	if (event == nullptr) {
		U_LOG_IFL_E(log_level, "Error creating event for synchronization usage: %s",
		            hr_text(HRESULT_FROM_WIN32(GetLastError())).buf);
		fence->Release();
		return;
	}
	U_LOG_IFL_I(log_level, "We created our own %s and will wait on it ourselves.", fence_name);
	*out_fence = fence;
	*out_event = event;
}

// The frame end once the fence is signalled to value: with a timeline
// semaphore the commit names that value; else wait_local(value) (bounded;
// false on its time-out) when there is a fence, then a plain commit.
template <typename WaitLocal>
kvb_result
commit_signalled(kvb_compositor *n,
                 kvb_compositor_semaphore *sem,
                 bool has_fence,
                 uint64_t value,
                 u_logging_level log_level,
                 WaitLocal &&wait_local)
{
	if (sem != nullptr) {
		return n->layer_commit_with_semaphore(n, sem, value);
	}
	if (has_fence && !wait_local(value)) {
		U_LOG_IFL_E(log_level, "Problem waiting on fence: %s", "KVB_TIMEOUT");
		return KVB_TIMEOUT;
	}
	return n->layer_commit(n, nullptr);
}

// The commit's C boundary: steps() with every exception turned into error.
template <typename Steps>
kvb_result
commit_catching(u_logging_level log_level, kvb_result error, Steps &&steps)
{
	try {
		return steps();
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level, "Problem waiting on fence: %s", e.what());
	} catch (...) {
		U_LOG_IFL_E(log_level, "Problem waiting on fence: unknown exception");
	}
	return error;
}

} // namespace hvn::client
