#include "kelvra_vk_weaver.h"

#include "kelvra_pq_api.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <atomic>

namespace {

pq_weaver
h(void *w)
{
	return static_cast<pq_weaver>(w);
}

void *
v2_create(void *, void *, VkDevice, VkPhysicalDevice, VkQueue, VkCommandPool, void *, int32_t *out_result)
{
	U_LOG_E("kelvra_vk_weaver_ops_v2: create() is not routed through the vtable - this is a bug");
	if (out_result != nullptr) {
		*out_result = -1;
	}
	return nullptr;
}

void
v2_destroy(void *w)
{
	pqDestroyWeaver(h(w));
}

void
v2_set_viewport(void *w, const int32_t r[4])
{
	pqWeaverSetViewportVulkan(h(w), r[0], r[1], r[2], r[3]);
}

void
v2_set_scissor(void *w, const int32_t r[4])
{
	pqWeaverSetScissorRectVulkan(h(w), r[0], r[1], r[2], r[3]);
}

void
v2_set_command_buffer(void *w, VkCommandBuffer cmd)
{
	const pq_result r = pqWeaverSetCommandBufferVulkan(h(w), cmd);
	if (r < 0) {
		U_LOG_E("pqWeaverSetCommandBufferVulkan failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
	}
}

void
v2_set_input_view(void *w, VkImageView view, VkImageView, uint32_t width, uint32_t height, uint32_t format)
{
	pqWeaverSetInputViewTextureVulkan(h(w), (uint64_t)(uintptr_t)view, width, height, format);
}

void
v2_set_output(void *w, VkFramebuffer fb, uint32_t width, uint32_t height, uint32_t format)
{
	pqWeaverSetOutputFrameBufferVulkan(h(w), (uint64_t)(uintptr_t)fb, width, height, format);
}

void
v2_set_latency(void *w, uint64_t us)
{
	pqWeaverSetLatency(h(w), us);
}

void
v2_weave(void *w, void *argument)
{
	pqWeaverWeave(h(w), argument);
}

bool
v2_eyes(void *w, float l[3], float r[3])
{
	float left[3], right[3];
	if (pqWeaverGetPredictedEyePositions(h(w), left, right, nullptr) < 0) {
		return false;
	}
	for (int i = 0; i < 3; i++) {
		l[i] = left[i];
		r[i] = right[i];
	}
	return true;
}

std::atomic<bool> g_submitted_failure_logged;

void
v2_weave_submitted(void *w, uint64_t a, uint64_t b, uint64_t c)
{
	const pq_result r = pqWeaverWeaveSubmittedVulkan(h(w), a, b, c);
	if (r < 0 && !g_submitted_failure_logged.exchange(true)) {
		U_LOG_E("pqWeaverWeaveSubmittedVulkan failed: %s (%d) - late latching will not run",
		        kelvra_pq_v2_result_name(r), r);
	}
}

bool
v2_enable_late_latching(void *w, bool enable)
{
	pq_result r = pqWeaverEnableLateLatching(h(w), enable ? 1 : 0);
	if (r < 0) {
		U_LOG_W("pqWeaverEnableLateLatching failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		return false;
	}
	int32_t state = 0;
	if (pqWeaverGetLateLatching(h(w), &state) < 0) {
		return false;
	}
	return (state == 1) == enable;
}

int32_t
v2_set_target_time(void *w, uint64_t us)
{
	return pqWeaverSetTargetTime(h(w), us);
}

bool
v2_latency(void *w, uint64_t *out)
{
	return pqWeaverGetLatency(h(w), out) >= 0;
}

const kelvra_vk_weaver_ops k_v2 = {
    v2_create,   v2_destroy,         v2_set_viewport,         v2_set_scissor,     v2_set_command_buffer,
    v2_set_input_view, v2_set_output, v2_set_latency,          v2_weave,           v2_eyes,
    v2_weave_submitted, v2_enable_late_latching, v2_set_target_time, v2_latency,
};

} // namespace

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_v2()
{
	return &k_v2;
}
