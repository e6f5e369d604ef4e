// The operations of the maker's Vulkan weaver library, in its current build
// and its earlier one, through the SDK model (pq_sdk.h): the two builds
// differ only in the slots of PQ::IVulkanWeaver1, so one set of operations
// is written over the build's table type. Every library call is guarded: an
// exception (a Microsoft C++ one) never leaves it; the weave's are counted
// and logged 1 in 600.
#include "kelvra_vk_weaver.h"

#include "pq_sdk.h"
#include "pq_sdk_guard.h"
#include "u_logging.h"

#include <atomic>

namespace {

// Runs body through pq_sdk_guarded and turns a throw into a log line naming the call. The bool
// lets a caller see the failure.
template <typename F>
bool
guarded(const char *what, F &&body)
{
	if (pq_sdk_guarded(body)) {
		return true;
	}
	U_LOG_E("PQ VK weaver: %s threw", what);
	return false;
}

pq_vulkan_weaver *
of(void *w)
{
	return static_cast<pq_vulkan_weaver *>(w);
}

// One counter shared by both builds' tables, so throws from either weave feed the same 1-in-600
// sampling.
std::atomic<uint64_t> g_weave_throws;

// Instantiated once per build's vtable type. Only vtbl() depends on it, so the viewport, scissor,
// command buffer, input and output slots are looked up in that build's order.
template <typename Vtbl>
struct library
{
	static const Vtbl *
	vtbl(pq_vulkan_weaver *w)
	{
		return static_cast<const Vtbl *>(w->vtbl);
	}

	// Returns the weaver only for code 0. A nonzero code goes out through out_result with null
	// returned, and a throw reports -1.
	static void *
	create(void *creator, void *context, VkDevice device, VkPhysicalDevice phys, VkQueue queue, VkCommandPool pool,
	       void *window, int32_t *out_result)
	{
		if (creator == nullptr || context == nullptr) {
			return nullptr;
		}
		auto fn = reinterpret_cast<pq_sdk_create_vulkan_weaver_fn>(creator);
		pq_vulkan_weaver *weaver = nullptr;
		int32_t code = -1;
		if (!pq_sdk_guarded([&] {
			    code = fn(static_cast<pq_context *>(context), device, phys, queue, pool,
			              static_cast<HWND__ *>(window), &weaver);
		    })) {
			*out_result = -1;
			U_LOG_E("PQ VK weaver: CreateVulkanWeaver threw");
			return nullptr;
		}
		*out_result = code;
		return code == 0 ? weaver : nullptr;
	}

	static void
	destroy(void *w)
	{
		// Destruction goes through the weaver's destroyable view, which does not depend on the
		// build's slot layout.
		pq_destroyable *d = pq_sdk_weaver_destroyable(w);
		guarded("destroy", [d] { d->vtbl->destroy(d); });
	}

	static void
	set_viewport(void *w, const int32_t r[4])
	{
		const pq_recti rect = {r[0], r[1], r[2], r[3]};
		guarded("setViewport", [&] { vtbl(of(w))->set_viewport(of(w), &rect); });
	}

	static void
	set_scissor(void *w, const int32_t r[4])
	{
		const pq_recti rect = {r[0], r[1], r[2], r[3]};
		guarded("setScissorRect", [&] { vtbl(of(w))->set_scissor_rect(of(w), &rect); });
	}

	static void
	set_command_buffer(void *w, VkCommandBuffer cmd)
	{
		guarded("setCommandBuffer", [&] { vtbl(of(w))->set_command_buffer(of(w), cmd); });
	}

	static void
	set_input_view(void *w, VkImageView view, VkImageView second, uint32_t width, uint32_t height, uint32_t format)
	{
		guarded("setInputViewTexture", [&] {
			vtbl(of(w))->set_input_view_textures(of(w), view, second, (int32_t)width, (int32_t)height,
			                                     (int32_t)format);
		});
	}

	static void
	set_output(void *w, VkFramebuffer fb, uint32_t width, uint32_t height, uint32_t format)
	{
		guarded("setOutputFrameBuffer", [&] {
			vtbl(of(w))->set_output_frame_buffer(of(w), fb, (int32_t)width, (int32_t)height, (int32_t)format);
		});
	}

	static void
	set_latency(void *w, uint64_t us)
	{
		// Latency, weave and eye positions go through the weaver's base view, which both builds
		// share.
		pq_weaver_base *base = pq_sdk_weaver_base(w);
		guarded("setLatency", [&] { base->vtbl->set_latency(base, us); });
	}

	static void
	weave(void *w, void *)
	{
		pq_weaver_base *base = pq_sdk_weaver_base(w);
		if (!pq_sdk_guarded([base] { base->vtbl->weave(base); })) {
			// n counts from 1, so throws number 1, 601, 1201 and so on are logged.
			const uint64_t n = g_weave_throws.fetch_add(1) + 1;
			if (n % 600 == 1) {
				U_LOG_E("PQ VK v1 weave() threw -- frame not woven (throw #%llu; logged 1-in-600 to stay off the "
				        "per-frame path)",
				        (unsigned long long)n);
			}
		}
	}

	static bool
	eyes(void *w, float l[3], float r[3])
	{
		pq_weaver_base *base = pq_sdk_weaver_base(w);
		pq_vec3f left = {}, right = {};
		// On a throw it returns false and leaves l and r untouched.
		if (!pq_sdk_guarded([&] { base->vtbl->get_predicted_eye_positions(base, &left, &right); })) {
			return false;
		}
		l[0] = left.x;
		l[1] = left.y;
		l[2] = left.z;
		r[0] = right.x;
		r[1] = right.y;
		r[2] = right.z;
		return true;
	}

	// The four C-interface-only slots are null, as callers expect for library back ends.
	static constexpr kelvra_vk_weaver_ops table = {
	    create, destroy, set_viewport, set_scissor, set_command_buffer, set_input_view, set_output,
	    set_latency, weave, eyes, nullptr, nullptr, nullptr, nullptr,
	};
};

} // namespace

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_stamp()
{
	return &library<pq_vulkan_weaver_vtbl>::table;
}

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_legacy()
{
	return &library<pq_vulkan_weaver_earlier_vtbl>::table;
}
