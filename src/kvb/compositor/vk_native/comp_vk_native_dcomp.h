// The DirectComposition bridge of the Vulkan native compositor's target:
// when the application asks for a transparent window, the display
// processor weaves into one of two NT-shared, keyed-mutex D3D11 textures
// imported into the application's VkDevice, and each present copies that
// texture into a DXGI flip-model swap chain with premultiplied alpha that a
// DirectComposition visual shows on the window. D3D11 and DXGI are queried
// at run time and dcomp.dll is loaded at run time: where a piece is missing
// the setup fails with one line and the target presents through the window
// system instead.
#pragma once

#include "comp_vk_native_pacing.h"
#include "kvb_compiler.h"
#include "kvb_results.h"

#include "vk_helpers.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct vk_bundle;
struct vkn_dcomp;

#define VKN_DCOMP_RING 2

struct vkn_dcomp_info
{
	struct vk_bundle *vk; // not owned
	void *hwnd;
	uint32_t width;
	uint32_t height;
	//! The swap chain's maximum frame latency with a frame-latency waitable; 0 for none.
	uint32_t max_latency;
	//! HVN_PRESENT_OPAQUE: an HWND swap chain with ignored alpha, no visual.
	bool opaque;
};

// Builds the bridge (device, swap chain, visual, ring); null after one log
// line naming the step that failed, with everything made so far released.
struct vkn_dcomp *
vkn_dcomp_setup(const struct vkn_dcomp_info *info);

// The ring's Vulkan images and views (B8G8R8A8_UNORM).
void
vkn_dcomp_ring(const struct vkn_dcomp *d, VkImage out_images[VKN_DCOMP_RING], VkImageView out_views[VKN_DCOMP_RING]);

// The swap chain's frame-latency waitable as the pacing drives it; false
// (and *out untouched) when the swap chain has no waitable.
bool
vkn_dcomp_waitable(struct vkn_dcomp *d, struct vkn_bridge_waitable *out);

// Copies ring entry index into the swap chain under its keyed mutex and
// presents (sync interval 1); KVB_ERROR_VULKAN after one log line.
kvb_result
vkn_dcomp_present(struct vkn_dcomp *d, uint32_t index);

// New size: the ring is rebuilt and the swap chain's buffers resized. The
// caller has waited for the device to idle and holds the target's lock.
kvb_result
vkn_dcomp_resize(struct vkn_dcomp *d, uint32_t width, uint32_t height);

// Releases everything; *d_ptr becomes null. The device must be idle.
void
vkn_dcomp_destroy(struct vkn_dcomp **d_ptr);

KVB_EXTERN_C_END
