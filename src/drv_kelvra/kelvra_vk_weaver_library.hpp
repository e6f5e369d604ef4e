// The operations of one build of the maker's Vulkan weaver library, written
// once for both builds: the translation unit that includes this file
// declares the library's interface with that build's slot layout
// (pq_vulkan_weaver.h, with PQ_VULKAN_WEAVER_EARLIER_BUILD for the earlier
// one) and names the table. Every library call is guarded: an exception
// never leaves it; the weave's are counted and logged 1 in 600.
#pragma once

#include "kelvra_vk_weaver.h"

#include "pq_vulkan_weaver.h"
#include "u_logging.h"

#include <atomic>

// Internal to the including unit: the two builds' units must not share one
// definition of these.
namespace {

PQ::IVulkanWeaver1 *
of(void *w)
{
	return static_cast<PQ::IVulkanWeaver1 *>(w);
}

template <typename F>
void
guarded(const char *what, F &&body)
{
	try {
		body();
	} catch (...) {
		U_LOG_E("PQ VK weaver: %s threw", what);
	}
}

void *
create(void *creator, void *context, VkDevice device, VkPhysicalDevice phys, VkQueue queue, VkCommandPool pool,
       void *window, int32_t *out_result)
{
	if (creator == nullptr || context == nullptr) {
		return nullptr;
	}
	auto fn = reinterpret_cast<pq_create_vulkan_weaver_fn>(creator);
	PQ::IVulkanWeaver1 *weaver = nullptr;
	try {
		const int32_t code = fn(*static_cast<PQ::PQContext *>(context), device, phys, queue, pool,
		                        static_cast<HWND>(window), &weaver);
		*out_result = code;
		return code == 0 ? weaver : nullptr;
	} catch (...) {
		*out_result = -1;
		U_LOG_E("PQ VK weaver: CreateVulkanWeaver threw");
		return nullptr;
	}
}

void
destroy(void *w)
{
	guarded("destroy", [&] { static_cast<PQ::IDestroyable *>(of(w))->destroy(); });
}

void
set_viewport(void *w, const int32_t r[4])
{
	const PQ_recti rect = {r[0], r[1], r[2], r[3]};
	guarded("setViewport", [&] { of(w)->setViewport(rect); });
}

void
set_scissor(void *w, const int32_t r[4])
{
	const PQ_recti rect = {r[0], r[1], r[2], r[3]};
	guarded("setScissorRect", [&] { of(w)->setScissorRect(rect); });
}

void
set_command_buffer(void *w, VkCommandBuffer cmd)
{
	guarded("setCommandBuffer", [&] { of(w)->setCommandBuffer(cmd); });
}

void
set_input_view(void *w, VkImageView view, VkImageView second, uint32_t width, uint32_t height, uint32_t format)
{
	guarded("setInputViewTexture",
	        [&] { of(w)->setInputViewTexture(view, second, (int)width, (int)height, (VkFormat)format); });
}

void
set_output(void *w, VkFramebuffer fb, uint32_t width, uint32_t height, uint32_t format)
{
	guarded("setOutputFrameBuffer", [&] { of(w)->setOutputFrameBuffer(fb, (int)width, (int)height, (VkFormat)format); });
}

void
set_latency(void *w, uint64_t us)
{
	guarded("setLatency", [&] { static_cast<PQ::IWeaverBase1 *>(of(w))->setLatency(us); });
}

std::atomic<uint64_t> &
weave_throws()
{
	static std::atomic<uint64_t> count;
	return count;
}

void
weave(void *w, void *)
{
	try {
		static_cast<PQ::IWeaverBase1 *>(of(w))->weave();
	} catch (...) {
		const uint64_t n = weave_throws().fetch_add(1) + 1;
		if (n % 600 == 1) {
			U_LOG_E("PQ VK v1 weave() threw -- frame not woven (throw #%llu; logged 1-in-600 to stay off the "
			        "per-frame path)",
			        (unsigned long long)n);
		}
	}
}

bool
eyes(void *w, float l[3], float r[3])
{
	try {
		PQ_vec3f left = {}, right = {};
		static_cast<PQ::IWeaverBase1 *>(of(w))->getPredictedEyePositions(left, right);
		l[0] = left.x;
		l[1] = left.y;
		l[2] = left.z;
		r[0] = right.x;
		r[1] = right.y;
		r[2] = right.z;
		return true;
	} catch (...) {
		return false;
	}
}

const kelvra_vk_weaver_ops k_table = {
    create, destroy, set_viewport, set_scissor, set_command_buffer, set_input_view, set_output,
    set_latency, weave, eyes, nullptr, nullptr, nullptr, nullptr,
};

} // namespace
