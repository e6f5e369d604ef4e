/*
 * Wraps one PQ weaver for a D3D12 host behind the C functions of kelvra_pq_d3d12.h. The shared arm
 * record holds either a C-interface weaver or a legacy SDK one, and each call branches on
 * arm.v2_weaver. Create fills the record, makes the weaver through kelvra_pq_arm_create_weaver and
 * only then starts latency tracking. Per frame the host calls set_input_texture and then weave,
 * and weave drives the latency helper before and after the weave through a table of callbacks
 * bound to the record. Every call except create, destroy, set_async_lens and the arm accessor
 * returns at once while the record has no weaver.
 */
#include "kelvra_pq_d3d12.h"

#include "kelvra_pq_api.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_policy.h"
#include "kelvra_pq_ready.h"

#include "u_logging.h"

#include <windows.h>
#include <d3d12.h>

#include <atomic>
#include <new>

// One weaver and its per-frame state; made by kelvrapq_d3d12_create with new and freed by
// d3d12_free_record, which releases the arm before deleting the record.
struct kelvrapq_d3d12
{
	kelvra_pq_arm arm;

	// Held as given; d3d12_free_record releases neither the device nor the queue.
	ID3D12Device *device = nullptr;
	ID3D12CommandQueue *queue = nullptr;

	// The input last handed to the weaver.
	ID3D12Resource *input_resource = nullptr;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	// set_input_texture compares against these to skip repeats. The starting values (null
	// resource, the view size from create, format 28) count as already sent.
	uint32_t input_format = 28;

	// Initialised by create only after the weaver exists, then fed by weave and the two timing
	// setters.
	kelvra_latency latency = {};
	// Passed to both the target-time probe and the clock query, so the two share this record's
	// once-state.
	kelvra_pq_once_flags probe_once = {};
};

namespace {

// Process-wide, shared by every D3D12 record; they only drive log throttling and the throw number
// shown in the warning.
std::atomic<uint64_t> g_d3d12_null_weave_calls;
std::atomic<uint64_t> g_weave_calls;
std::atomic<uint64_t> g_d3d12_v1_weave_throws;

pq_dx12_weaver *
d3d12_v1_of(const kelvrapq_d3d12 *w)
{
	return static_cast<pq_dx12_weaver *>(w->arm.v1_weaver);
}

// The legacy context, then the legacy weaver on the device, initialised,
// option 1.
bool
d3d12_create_v1(kelvrapq_d3d12 *w, double budget_s, void *hwnd)
{
	// The creator may be null; the helper gets its presence as a flag. The lambda captures create
	// and device by reference, so it is only good during this call.
	pq_sdk_create_dx12_weaver_fn create = kelvra_pq_v1_dx12_creator();
	// Held for the whole legacy creation, as it is around the weave call.
	kelvra_dpi_scope dpi;
	ID3D12Device *device = w->device;
	return kelvra_pq_arm_create_v1_weaver<pq_dx12_weaver>(
	    &w->arm, budget_s, "D3D12", create != nullptr,
	    [&](pq_context *context, pq_dx12_weaver **weaver) { return create(context, device, (HWND)hwnd, weaver); });
}

uint64_t
d3d12_monotonic_ns()
{
	LARGE_INTEGER f, c;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&c);
	// Ticks are scaled to nanoseconds through double: at f = 10,000,000 Hz a count of 25,000,000
	// gives 2,500,000,000 ns.
	return (uint64_t)((double)c.QuadPart * 1e9 / (double)f.QuadPart);
}

// Sink callback that forwards the latency in microseconds to whichever weaver the record holds. A
// legacy throw is logged and swallowed, so the latency helper carries on.
void
d3d12_sink_set_latency(void *ctx, uint64_t us)
{
	auto *w = static_cast<kelvrapq_d3d12 *>(ctx);
	if (w->arm.v2_weaver != nullptr) {
		pqWeaverSetLatency(w->arm.v2_weaver, us);
	} else {
		try {
			kelvra_pq_sdk_weaver_set_latency(d3d12_v1_of(w), us);
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ D3D12 v1 setLatency threw");
		}
	}
}

// Engages target-time mode only when the opt-in and the runtime clock gate both pass. It then
// sends a target of 0 as a probe and lets the probe check judge the returned status.
bool
d3d12_sink_target_engage(void *ctx)
{
	auto *w = static_cast<kelvrapq_d3d12 *>(ctx);
	if (!kelvra_pq_target_time_opt_in() || !kelvra_pq_v2_clock_gate(w->arm.instance, "D3D12")) {
		return false;
	}
	return kelvra_pq_v2_target_time_probe_ok(pqWeaverSetTargetTime(w->arm.v2_weaver, 0), "D3D12", &w->probe_once);
}

bool
d3d12_sink_now_us(void *ctx, uint64_t *out)
{
	auto *w = static_cast<kelvrapq_d3d12 *>(ctx);
	return kelvra_pq_v2_now_us(w->arm.instance, out, "D3D12", &w->probe_once);
}

// The C interface's raw status goes straight back to the latency helper.
int32_t
d3d12_sink_set_target(void *ctx, uint64_t target_us)
{
	return pqWeaverSetTargetTime(static_cast<kelvrapq_d3d12 *>(ctx)->arm.v2_weaver, target_us);
}

// True only when the C interface reports the resolved latency with a non-negative status.
bool
d3d12_sink_resolved(void *ctx, uint64_t *out)
{
	return pqWeaverGetLatency(static_cast<kelvrapq_d3d12 *>(ctx)->arm.v2_weaver, out) >= 0;
}

void
d3d12_sink_log_accepted(void *, uint64_t target_us, uint64_t horizon_us, uint64_t resolved_us)
{
	kelvra_pq_v2_log_target_accepted("D3D12", target_us, horizon_us, resolved_us);
}

// Built on the stack at each use. Every callback gets the record as ctx, so the table is valid
// only while the record lives.
kelvra_latency_sink
d3d12_latency_sink(kelvrapq_d3d12 *w)
{
	kelvra_latency_sink s = {};
	s.ctx = w;
	s.set_latency = d3d12_sink_set_latency;
	s.target_engage = d3d12_sink_target_engage;
	s.now_us = d3d12_sink_now_us;
	s.set_target = d3d12_sink_set_target;
	s.resolved_latency = d3d12_sink_resolved;
	s.log_target_accepted = d3d12_sink_log_accepted;
	return s;
}

void
d3d12_free_record(kelvrapq_d3d12 *w)
{
	kelvra_pq_arm_release(&w->arm);
	delete w;
}

// A record is usable only when it is non-null and its arm holds a weaver of either kind.
bool
d3d12_usable(const kelvrapq_d3d12 *w)
{
	return w != nullptr && kelvra_pq_arm_has_weaver(&w->arm);
}

} // namespace

extern "C" int32_t
kelvrapq_d3d12_create(double budget_s,
                      ID3D12Device *device,
                      ID3D12CommandQueue *queue,
                      void *hwnd,
                      uint32_t view_width,
                      uint32_t view_height,
                      kelvrapq_d3d12 **out)
{
	// out is cleared before the other checks, so every later failure leaves the caller holding
	// null.
	if (out == nullptr) {
		return -22;
	}
	*out = nullptr;
	if (device == nullptr) {
		U_LOG_E("D3D12 device is null");
		return -22;
	}
	try {
		// The nothrow new and the catch below reduce every failure to a -22 return instead of an
		// exception crossing the C boundary.
		kelvrapq_d3d12 *w = new (std::nothrow) kelvrapq_d3d12;
		if (w == nullptr) {
			return -22;
		}
		w->device = device;
		w->queue = queue;
		w->view_width = view_width;
		w->view_height = view_height;
		if (!kelvra_pq_arm_init(&w->arm, "D3D12")) {
			d3d12_free_record(w);
			return -22;
		}
		// The recipe for the C-interface weaver carries the device; the lambda beside it makes the
		// legacy weaver on the same device and window.
		const kelvra_pq_arm_v2_recipe recipe = {
		    PQ_TYPE_WEAVER_D3D12_CREATE_INFO, pqCreateWeaverDX12, "pqCreateWeaverDX12", {device}, false, true,
		    nullptr, nullptr};
		if (!kelvra_pq_arm_create_weaver(&w->arm, budget_s, hwnd, &recipe,
		                                 [&] { return d3d12_create_v1(w, budget_s, hwnd); })) {
			d3d12_free_record(w);
			return -22;
		}
		// Latency tracking starts only once a weaver exists, because its sink calls reach the
		// weaver.
		const kelvra_latency_sink sink = d3d12_latency_sink(w);
		kelvra_latency_init(&w->latency, "D3D12", "KELVRA_D3D12_", 0, &sink);
		*out = w;
		U_LOG_I("Created D3D12 PQ weaver for HWND %p, view size %ux%u", hwnd, view_width, view_height);
		return 0;
	} catch (...) {
		U_LOG_E("kelvrapq_d3d12_create: exception");
		return -22;
	}
}

extern "C" void
kelvrapq_d3d12_destroy(kelvrapq_d3d12 **w_ptr)
{
	if (w_ptr == nullptr || *w_ptr == nullptr) {
		return;
	}
	kelvrapq_d3d12 *w = *w_ptr;
	*w_ptr = nullptr;
	// Read before freeing, because the record is gone afterwards.
	const bool v2 = w->arm.v2_weaver != nullptr;
	d3d12_free_record(w);
	U_LOG_I(v2 ? "Destroyed D3D12 PQ weaver (v2)" : "Destroyed D3D12 PQ weaver");
}

extern "C" void
kelvrapq_d3d12_set_output_format(kelvrapq_d3d12 *w, uint32_t dxgi_format)
{
	if (!d3d12_usable(w)) {
		return;
	}
	if (w->arm.v2_weaver != nullptr) {
		pqWeaverSetOutputFormatDX12(w->arm.v2_weaver, dxgi_format);
	} else {
		try {
			pq_dx12_weaver *legacy = d3d12_v1_of(w);
			kelvra_pq_sdk_guard([&] { legacy->vtbl->set_output_format(legacy, dxgi_format); });
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ D3D12 v1 setOutputFormat threw");
		}
	}
	U_LOG_W("PQ D3D12 weaver output format set to %u", dxgi_format);
}

extern "C" void
kelvrapq_d3d12_set_input_texture(kelvrapq_d3d12 *w,
                                 ID3D12Resource *resource,
                                 uint32_t view_width,
                                 uint32_t view_height,
                                 uint32_t dxgi_format)
{
	if (!d3d12_usable(w)) {
		return;
	}
	// For example, a second call with the same resource at 1920x1080 and the same format returns
	// here. The record is updated before the weaver call, so an input whose legacy call threw
	// still counts as sent.
	if (resource == w->input_resource && view_width == w->view_width && view_height == w->view_height &&
	    dxgi_format == w->input_format) {
		return;
	}
	U_LOG_I("PQ D3D12 weaver setInputViewTexture: view=%ux%u", view_width, view_height);
	w->input_resource = resource;
	w->view_width = view_width;
	w->view_height = view_height;
	w->input_format = dxgi_format;
	if (w->arm.v2_weaver != nullptr) {
		pqWeaverSetInputTextureDX12(w->arm.v2_weaver, resource, view_width, view_height, dxgi_format);
		return;
	}
	try {
		pq_dx12_weaver *legacy = d3d12_v1_of(w);
		kelvra_pq_sdk_guard(
		    [&] { legacy->vtbl->set_input_view_texture(legacy, resource, view_width, view_height, dxgi_format); });
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ D3D12 v1 setInputViewTexture threw");
	}
}

extern "C" void
kelvrapq_d3d12_weave(kelvrapq_d3d12 *w, ID3D12GraphicsCommandList *list, int32_t x, int32_t y, uint32_t width,
                     uint32_t height)
{
	if (!d3d12_usable(w)) {
		// A host without a weaver may call every frame.
		if (kelvra_pq_log_1_in_600(&g_d3d12_null_weave_calls)) {
			U_LOG_W("kelvrapq_d3d12_weave called with null instance or weaver");
		}
		return;
	}
	// before_weave gets the current time before set-up. Every later exit reaches after_weave
	// except a failed legacy set-up.
	const kelvra_latency_sink sink = d3d12_latency_sink(w);
	kelvra_latency_before_weave(&w->latency, d3d12_monotonic_ns(), &sink);
	// fetch_add returns the old count, so the first call and every 60th one after it log.
	if (g_weave_calls.fetch_add(1) % 60 == 0) {
		U_LOG_I("PQ D3D12 weave: cmd_list=%p, vp=(%d,%d %ux%u), input=%p (%ux%u fmt=%u)", (void *)list, x, y, width,
		        height, (void *)w->input_resource, w->view_width, w->view_height, w->input_format);
	}
	// Depth runs from 0 to 1. The scissor is given as edges: x = 100 and width = 1920 give right =
	// 2020.
	const float viewport[6] = {(float)x, (float)y, (float)width, (float)height, 0.0f, 1.0f};
	const int32_t right = x + (int32_t)width, bottom = y + (int32_t)height;
	pq_weaver weaver = w->arm.v2_weaver;
	pq_dx12_weaver *legacy = d3d12_v1_of(w);
	// The weaver gets the command list, viewport and scissor before the weave records into the
	// list.
	if (weaver != nullptr) {
		pqWeaverSetCommandListDX12(weaver, list);
		pqWeaverSetViewportDX12(weaver, viewport);
		pqWeaverSetScissorRectDX12(weaver, x, y, right, bottom);
	} else {
		const D3D12_VIEWPORT vp = {viewport[0], viewport[1], viewport[2], viewport[3], viewport[4], viewport[5]};
		const RECT scissor = {x, y, right, bottom};
		try {
			kelvra_pq_sdk_guard([&] {
				legacy->vtbl->set_command_list(legacy, list);
				legacy->vtbl->set_viewport(legacy, &vp);
				legacy->vtbl->set_scissor_rect(legacy, &scissor);
			});
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ D3D12 v1 weaver set-up threw -- frame not woven");
			// Leaves without weaving and without the after-weave latency step.
			return;
		}
	}
	// Sets the same viewport and scissor on the host's list directly, so the list keeps them after
	// the weave.
	if (list != nullptr) {
		const D3D12_VIEWPORT vp = {viewport[0], viewport[1], viewport[2], viewport[3], 0.0f, 1.0f};
		const D3D12_RECT sc = {x, y, right, bottom};
		list->RSSetViewports(1, &vp);
		list->RSSetScissorRects(1, &sc);
	}
	{
		kelvra_dpi_scope dpi;
		if (weaver != nullptr) {
			pqWeaverWeave(weaver, nullptr);
		} else {
			try {
				kelvra_pq_sdk_weaver_weave(legacy);
			} catch (const kelvra_pq_sdk_thrown &) {
				// The legacy weave throws by design (no tracking, a lost
				// device): counted, logged 1 in 600.
				const uint64_t n = g_d3d12_v1_weave_throws.load() + 1;
				if (kelvra_pq_log_1_in_600(&g_d3d12_v1_weave_throws)) {
					U_LOG_W("PQ D3D12 v1 weave() threw -- frame not woven (throw #%llu; logged 1-in-600 to stay off "
					        "the per-frame path)",
					        (unsigned long long)n);
				}
			}
		}
	}
	// Paired with before_weave for every frame that reached the weave call, whether or not the
	// legacy weave threw.
	kelvra_latency_after_weave(&w->latency, &sink);
}

extern "C" void
kelvrapq_d3d12_set_async_lens(kelvrapq_d3d12 *w, bool async_lens)
{
	if (w != nullptr) {
		// Checks only for null, so the setting can be changed before a weaver exists.
		kelvra_pq_arm_set_async_lens(&w->arm, async_lens);
	}
}

extern "C" void
kelvrapq_d3d12_set_frame_timing(kelvrapq_d3d12 *w, uint64_t measured_ns, uint64_t period_ns)
{
	if (d3d12_usable(w)) {
		// Stamped with d3d12_monotonic_ns, the same clock weave hands to the latency helper.
		kelvra_latency_set_frame_timing(&w->latency, measured_ns, period_ns, d3d12_monotonic_ns());
	}
}

extern "C" void
kelvrapq_d3d12_set_forward_horizon(kelvrapq_d3d12 *w, uint64_t horizon_ns)
{
	if (d3d12_usable(w)) {
		kelvra_latency_set_forward_horizon(&w->latency, horizon_ns, d3d12_monotonic_ns());
	}
}

kelvra_pq_arm *
kelvrapq_d3d12_arm(kelvrapq_d3d12 *w)
{
	// The address of the embedded arm, valid until the record is destroyed.
	return w != nullptr ? &w->arm : nullptr;
}
