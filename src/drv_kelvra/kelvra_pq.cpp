// The bundle first: it sets up the Win32 parts of the Vulkan headers.
#include "vk_helpers.h"

#include "kelvra_pq.h"

#include "kelvra_dp_common.h"
#include "kelvra_os.h"
#include "kelvra_pq_api.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_policy.h"
#include "kelvra_pq_ready.h"
#include "kelvra_pq_sdk.h"
#include "kelvra_vk_weaver.h"

#include "u_logging.h"

#include <windows.h>

#include <new>

// Per-processor weaver state: the arm shared with the other backends, Vulkan handles taken from
// the host's bundle, and whichever weaver was created. That weaver is always called through ops.
struct kelvrapq
{
	kelvra_pq_arm arm; // instance, lens, display facts, backend state

	VkDevice device = VK_NULL_HANDLE;
	VkPhysicalDevice physical_device = VK_NULL_HANDLE;
	VkQueue queue = VK_NULL_HANDLE;
	VkCommandPool command_pool = VK_NULL_HANDLE;
	// Allocated from the host's pool at creation when possible. It is used for weaves that pass a
	// null command buffer.
	VkCommandBuffer own_command_buffer = VK_NULL_HANDLE;

	// Either the arm's v2 weaver or the legacy weaver; ops always matches the kind held here.
	void *weaver = nullptr;
	const kelvra_vk_weaver_ops *ops = nullptr;
	HWND window = nullptr;

	// The legacy side: the SDK's context and its lens hint (owned by the
	// context), the weaver from the library.
	pq_context *context = nullptr;
	pq_lens_hint *lens_hint = nullptr;

	// Latency controller driven around each weave, through the sink built by latency_sink.
	kelvra_latency latency = {};
	// Per-instance flags, so that repeated target-time failures are logged only once.
	kelvra_pq_once_flags probe_once = {};

	// The input size and format last handed to the weaver.
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	uint32_t input_format = 0;
};

namespace {

// Shared by all instances; counts weaves on a null instance or weaver, to throttle their warning.
std::atomic<uint64_t> g_null_weave_calls;

uint64_t
monotonic_ns()
{
	LARGE_INTEGER f, c;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&c);
	// Converts the performance counter to nanoseconds in double; the frequency is queried on every
	// call. Example: counter 30,000,000 at 10,000,000 Hz gives 3e9 ns.
	return (uint64_t)((double)c.QuadPart * 1e9 / (double)f.QuadPart);
}

void
sink_set_latency(void *ctx, uint64_t us)
{
	auto *w = static_cast<kelvrapq *>(ctx);
	w->ops->set_latency(w->weaver, us);
}

bool
sink_target_engage(void *ctx)
{
	auto *w = static_cast<kelvrapq *>(ctx);
	// Engages only with the environment opt-in and a clock gate that accepts the runtime clock. It
	// then probes support with a target time of 0, and failures are logged once per kind through
	// probe_once.
	if (!kelvra_pq_target_time_opt_in() || !kelvra_pq_v2_clock_gate(w->arm.instance, "VK")) {
		return false;
	}
	return kelvra_pq_v2_target_time_probe_ok(w->ops->set_target_time(w->weaver, 0), "VK", &w->probe_once);
}

bool
sink_now_us(void *ctx, uint64_t *out)
{
	auto *w = static_cast<kelvrapq *>(ctx);
	return kelvra_pq_v2_now_us(w->arm.instance, out, "VK", &w->probe_once);
}

int32_t
sink_set_target(void *ctx, uint64_t target_us)
{
	auto *w = static_cast<kelvrapq *>(ctx);
	return w->ops->set_target_time(w->weaver, target_us);
}

bool
sink_resolved(void *ctx, uint64_t *out)
{
	auto *w = static_cast<kelvrapq *>(ctx);
	// A weaver without a latency op reports the resolved latency as unavailable.
	return w->ops->latency != nullptr && w->ops->latency(w->weaver, out);
}

void
sink_log_accepted(void *, uint64_t target_us, uint64_t horizon_us, uint64_t resolved_us)
{
	kelvra_pq_v2_log_target_accepted("VK", target_us, horizon_us, resolved_us);
}

kelvra_latency_sink
latency_sink(kelvrapq *w)
{
	kelvra_latency_sink s = {};
	s.ctx = w;
	s.set_latency = sink_set_latency;
	// Only set_latency is always filled. Without set_target_time or a C-interface instance, the
	// target-time callbacks stay null, so target time cannot be tried.
	if (w->ops->set_target_time == nullptr || w->arm.instance == nullptr) {
		return s;
	}
	s.target_engage = sink_target_engage;
	s.now_us = sink_now_us;
	s.set_target = sink_set_target;
	s.resolved_latency = sink_resolved;
	s.log_target_accepted = sink_log_accepted;
	return s;
}

// Late latching needs the host to tell the weaver when the weave was
// submitted: without that hook an enabled late latch would report success
// and never latch.
void
enable_late_latching(kelvrapq *w)
{
	// effective stays false when the weaver lacks either hook or the enable call returns false.
	// Both outcomes are logged as warnings.
	bool effective = false;
	if (w->ops->enable_late_latching != nullptr) {
		if (w->ops->weave_submitted == nullptr) {
			U_LOG_W("late latching: refusing to enable without a weave-submitted hook (it would report success and "
			        "never latch)");
		} else {
			effective = w->ops->enable_late_latching(w->weaver, true);
		}
	}
	if (effective) {
		U_LOG_W("PQ Vulkan late latching: ENABLED (effective) - submit hook wired");
	} else {
		U_LOG_W("PQ Vulkan late latching: not enabled (unsupported, or the enable did not take)");
	}
}

// true: created; *out_missing: the runtime has no Vulkan weaver at all.
bool
create_v2(kelvrapq *w, double budget_s, bool *out_missing)
{
	// Ties the Vulkan create-info type and entry point to this processor's device, physical
	// device, queue and pool. out_missing is forwarded, so the arm can report a runtime without
	// any Vulkan weaver.
	kelvra_pq_arm_v2_recipe recipe = {PQ_TYPE_WEAVER_VULKAN_CREATE_INFO,
	                              pqCreateWeaverVulkan,
	                              "pqCreateWeaverVulkan",
	                              {w->device, w->physical_device, w->queue, (void *)w->command_pool},
	                              false,
	                              false,
	                              "PQ v2 has no Vulkan surface on this runtime (%s) - using the v1 weaver. Install an "
	                              "PQ Platform carrying the C99 Vulkan surface to use v2 here.",
	                              out_missing};
	if (!kelvra_pq_arm_create_v2(&w->arm, budget_s, w->window, &recipe)) {
		return false;
	}
	// The arm keeps the v2 weaver; w->weaver only aliases it, and ops switch to the v2 table.
	w->weaver = w->arm.v2_weaver;
	w->ops = kelvra_vk_weaver_ops_v2();
	// Late latching is attempted only on this path, for the v2 weaver.
	enable_late_latching(w);
	U_LOG_W("PQ Vulkan weaver created via the v2 C API");
	return true;
}

// The legacy context and the panel, waiting at most budget_s for the maker's
// service and display. This arm reports its waits on standard output and
// its time-outs only through the caller.
bool
create_pq_context(kelvrapq *w, const kelvra_pq_v1 *v1, double budget_s)
{
	// Called with the panel facts. It stores them into the arm, then logs the pixel size, physical
	// size, screen position and recommended view size.
	auto on_panel = [](void *ctx, const kelvra_pq_v1_panel &p) {
		kelvra_pq_arm &a = *static_cast<kelvra_pq_arm *>(ctx);
		kelvra_pq_v1_panel_store(p, &a);
		U_LOG_W("PQ display (modern API): %ldx%ld px, physical %.2fcm x %.2fcm = %.4fm x %.4fm",
		        (long)(p.right - p.left), (long)(p.bottom - p.top), (double)p.width_cm, (double)p.height_cm,
		        (double)a.width_m, (double)a.height_m);
		U_LOG_W("PQ display screen position: left=%d top=%d right=%d bottom=%d", (int)p.left, (int)p.top,
		        (int)p.right, (int)p.bottom);
		U_LOG_W("PQ recommended view texture: %ux%u per eye", p.view_width, p.view_height);
	};
	const kelvra_pq_v1_wait_voice voice = {
	    true, "Exception getting PQ DisplayManager - requires runtime version 1.34.8-RC1 or later"};
	// Writes the context and lens hint into the instance. On failure, create_v1 deletes any
	// context left behind.
	return kelvra_pq_v1_open_context(v1, nullptr, budget_s, &w->context, &w->lens_hint, on_panel, &w->arm,
	                                 &voice);
}

void
delete_context(kelvrapq *w)
{
	// The lens hint belongs to the context, so it is dropped here and is never freed on its own.
	w->lens_hint = nullptr;
	if (w->context != nullptr) {
		const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
		if (v1 != nullptr) {
			// SDK exceptions are caught and logged, so deletion never throws; the context pointer
			// is cleared either way.
			try {
				kelvra_pq_sdk_context_delete(v1, w->context);
			} catch (const kelvra_pq_sdk_thrown &) {
				U_LOG_E("PQ VK context delete threw");
			}
		}
		w->context = nullptr;
	}
}

// The legacy weaver through the weaver library chosen for the process.
bool
create_v1(kelvrapq *w, double budget_s)
{
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	// Every failure after a context may exist goes through delete_context, which also accepts a
	// null context.
	if (v1 == nullptr || !create_pq_context(w, v1, budget_s)) {
		U_LOG_E("Failed to create PQ context");
		delete_context(w);
		return false;
	}
	const kelvra_vk_weaver_backend *backend = kelvra_vk_weaver_backend_get();
	if (backend == nullptr) {
		U_LOG_E("Failed to create PQ Vulkan weaver: no usable weaver DLL on this machine");
	} else {
		int32_t code = 0;
		// The backend builds the legacy weaver from the SDK context and the Vulkan handles. code
		// receives its error code for the log.
		w->weaver = backend->ops->create(backend->creator, w->context, w->device, w->physical_device, w->queue,
		                                 w->command_pool, w->window, &code);
		if (w->weaver == nullptr) {
			U_LOG_E("Failed to create PQ Vulkan weaver: %d (weaver '%ls')", (int)code, backend->path);
		}
	}
	if (w->weaver == nullptr) {
		U_LOG_E("Failed to create PQ weaver");
		delete_context(w);
		return false;
	}
	// ops take the backend's table only once a weaver exists.
	w->ops = backend->ops;
	w->arm.v1_weaver = w->weaver;
	// Initialization follows weaver creation. An SDK exception here is logged but does not fail
	// creation.
	try {
		kelvra_pq_sdk_context_initialize(v1, w->context);
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ VK context initialize threw");
	}
	return true;
}

void
pump_messages()
{
	MSG msg;
	// Drains every message queued for the calling thread without blocking.
	while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
		TranslateMessage(&msg);
		DispatchMessageW(&msg);
	}
}

} // namespace

extern "C" int32_t
kelvrapq_create(double budget_s, vk_bundle *vk, VkCommandPool pool, void *hwnd, kelvrapq **out)
{
	// Every failure returns -3. *out is cleared first, so a failure never leaves an old pointer in
	// it.
	if (out == nullptr) {
		return -3;
	}
	*out = nullptr;
	if (vk == nullptr || vk->device == VK_NULL_HANDLE) {
		U_LOG_E("Failed to create PQ weaver");
		return -3;
	}
	try {
		kelvrapq *w = new (std::nothrow) kelvrapq;
		if (w == nullptr) {
			return -3;
		}
		w->device = vk->device;
		w->physical_device = vk->physical_device;
		// A bundle without a main queue leaves the queue null.
		w->queue = vk->main_queue != nullptr ? vk->main_queue->queue : VK_NULL_HANDLE;
		w->command_pool = pool;
		w->window = static_cast<HWND>(hwnd);
		// The weaver's buffer for weaves that bring none; its result is
		// not needed: without it such weaves record nothing.
		if (pool != VK_NULL_HANDLE && vk->vkAllocateCommandBuffers != nullptr) {
			VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
			                                  VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
			vk->vkAllocateCommandBuffers(vk->device, &ai, &w->own_command_buffer);
		}
		// On an arm init failure the arm is released before delete, the same pairing used on every
		// later failure.
		if (!kelvra_pq_arm_init(&w->arm, "VK")) {
			kelvra_pq_arm_release(&w->arm);
			delete w;
			return -3;
		}
		// The C interface falls back to the legacy weaver only when the
		// runtime has no Vulkan weaver at all.
		bool created = false;
		// Any interface selection other than v2 goes straight to the legacy weaver.
		bool try_v1 = kelvra_pq_api_get() != KELVRA_PQ_API_V2;
		if (!try_v1) {
			bool missing = false;
			created = create_v2(w, budget_s, &missing);
			if (!created && !missing) {
				U_LOG_E("PQ v2 Vulkan weaver creation failed - not falling back to v1 (set HVN_KELVRA_PQ_API=v1 "
				        "to force it)");
			}
			// After a v2 attempt, v1 is tried only when the runtime has no Vulkan weaver. Example:
			// created false and missing true leads to v1; created false and missing false returns
			// -3.
			try_v1 = !created && missing;
		}
		if (try_v1) {
			created = create_v1(w, budget_s);
		}
		if (!created) {
			kelvra_pq_arm_release(&w->arm);
			delete w;
			return -3;
		}
		// The latency controller is set up only after a weaver exists, because its sink calls into
		// the weaver.
		const kelvra_latency_sink sink = latency_sink(w);
		kelvra_latency_init(&w->latency, "VK", "KELVRA_VK_", 0, &sink);
		w->arm.created_generation = kelvrapq_service_identity(w->arm.instance);
		kelvrapq_ready_note_weaver_up();
		*out = w;
		U_LOG_W("Created kelvrapq instance with weaver for HWND %p", hwnd);
		return 0;
	} catch (...) {
		U_LOG_E("kelvrapq_create: exception");
		return -3;
	}
}

extern "C" void
kelvrapq_destroy(kelvrapq *w)
{
	if (w == nullptr) {
		return;
	}
	U_LOG_I("kelvrapq_destroy: beginning cleanup");
	U_LOG_I("kelvrapq_destroy: pumping window messages before cleanup");
	// Drains messages twice around a 50 ms pause before touching the weaver, and again around a 10
	// ms pause after a legacy weaver is destroyed.
	pump_messages();
	Sleep(50);
	pump_messages();
	U_LOG_I("kelvrapq_destroy: message pump complete");
	// v2 is read before the arm is released. Only the legacy weaver is destroyed here; the v2
	// weaver goes with the arm.
	const bool v2 = w->arm.v2_weaver != nullptr;
	if (!v2 && w->weaver != nullptr) {
		U_LOG_I("kelvrapq_destroy: explicitly destroying weaver");
		w->ops->destroy(w->weaver);
		U_LOG_I("kelvrapq_destroy: weaver destroyed");
		pump_messages();
		Sleep(10);
		pump_messages();
	}
	// Both aliases are cleared before the context is deleted, so nothing refers to the destroyed
	// weaver.
	w->weaver = nullptr;
	w->arm.v1_weaver = nullptr;
	if (w->context != nullptr) {
		U_LOG_I("kelvrapq_destroy: deleting PQ context");
		delete_context(w);
		U_LOG_I("kelvrapq_destroy: PQ context deleted");
	}
	// The C interface's weaver is the arm's: released with its lens and
	// instance.
	kelvra_pq_arm_release(&w->arm);
	delete w;
	// Uses the saved flag, because w has already been freed.
	U_LOG_I(v2 ? "Destroyed VK PQ weaver (v2)" : "Destroyed kelvrapq instance");
}

extern "C" void
kelvrapq_weave(kelvrapq *w,
               VkCommandBuffer cmd,
               VkImageView input_view,
               VkImageView second_view,
               kelvrapq_rect viewport,
               uint32_t view_width,
               uint32_t view_height,
               uint32_t view_format,
               VkFramebuffer target,
               uint32_t target_width,
               uint32_t target_height,
               uint32_t target_format)
{
	// A null instance or weaver makes the weave a no-op. The warning is throttled through
	// kelvra_pq_log_1_in_600.
	if (w == nullptr || w->weaver == nullptr) {
		if (kelvra_pq_log_1_in_600(&g_null_weave_calls)) {
			U_LOG_W("kelvrapq_weave called with null instance or weaver");
		}
		return;
	}
	// Converts the viewport into edges. Example: x=100, y=50, width=800, height=600 gives {100,
	// 50, 900, 650}, which is also used as the scissor.
	const int32_t rect[4] = {viewport.x, viewport.y, viewport.x + (int32_t)viewport.width,
	                         viewport.y + (int32_t)viewport.height};
	w->ops->set_viewport(w->weaver, rect);
	w->ops->set_scissor(w->weaver, rect);
	// A null cmd falls back to the buffer allocated at creation, which is itself null when that
	// allocation was skipped.
	w->ops->set_command_buffer(w->weaver, cmd != VK_NULL_HANDLE ? cmd : w->own_command_buffer);
	// Only a size change is logged; format changes are stored without a message.
	if (view_width != w->view_width || view_height != w->view_height) {
		U_LOG_I("PQ VK weaver setInputViewTexture: view=%ux%u", view_width, view_height);
	}
	w->view_width = view_width;
	w->view_height = view_height;
	w->input_format = view_format;
	w->ops->set_input_view(w->weaver, input_view, second_view, view_width, view_height, view_format);
	// A null framebuffer leaves the weaver's previous output target in place.
	if (target != VK_NULL_HANDLE) {
		w->ops->set_output_frame_buffer(w->weaver, target, target_width, target_height, target_format);
	}
	const kelvra_latency_sink sink = latency_sink(w);
	// The sink is rebuilt from the current ops and instance. The timestamp is taken just before
	// the weave, so the controller brackets the weave call.
	kelvra_latency_before_weave(&w->latency, monotonic_ns(), &sink);
	w->ops->weave(w->weaver, nullptr);
	kelvra_latency_after_weave(&w->latency, &sink);
}

extern "C" bool
kelvrapq_request_display_mode(kelvrapq *w, bool mode_3d)
{
	// Needs a lens from either interface. When both exist, the v2 lens is used.
	if (w == nullptr || (w->arm.v2_lens == nullptr && w->lens_hint == nullptr)) {
		return false;
	}
	const char *mode = mode_3d ? "3D" : "2D";
	bool ok = false;
	if (w->arm.v2_lens != nullptr) {
		// A negative result from the v2 lens call counts as failure.
		ok = (mode_3d ? pqLensEnable(w->arm.v2_lens) : pqLensDisable(w->arm.v2_lens)) >= 0;
	} else {
		// The legacy lens reports failure only by throwing.
		try {
			kelvra_pq_sdk_lens_set(w->lens_hint, mode_3d);
			ok = true;
		} catch (const kelvra_pq_sdk_thrown &) {
		}
	}
	if (!ok) {
		U_LOG_E("Failed to switch PQ display mode to %s", mode);
		return false;
	}
	U_LOG_W("PQ display mode switched to %s", mode);
	return true;
}

extern "C" int32_t
kelvrapq_poll_backend_state(kelvrapq *w)
{
	// A null instance reads as state 0.
	return w == nullptr ? 0 : kelvra_pq_arm_poll_backend_state(&w->arm);
}

extern "C" bool
kelvrapq_get_display_dimensions(kelvrapq *w, float *out_width_m, float *out_height_m)
{
	return w != nullptr && kelvra_pq_arm_get_display_dimensions(&w->arm, out_width_m, out_height_m);
}

extern "C" bool
kelvrapq_get_display_pixels(kelvrapq *w, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_left,
                            int32_t *out_top)
{
	// The physical sizes the arm also returns are discarded.
	float wm, hm;
	return w != nullptr &&
	       kelvra_pq_arm_get_display_pixels(&w->arm, out_width_px, out_height_px, out_left, out_top, &wm, &hm);
}

extern "C" bool
kelvrapq_get_lens_state(kelvrapq *w, uint8_t *out_3d, uint64_t a, uint64_t b)
{
	// The legacy lens hint is read directly only when there is no v2 lens; otherwise the arm
	// answers.
	if (w != nullptr && w->arm.v2_lens == nullptr && w->lens_hint != nullptr && out_3d != nullptr) {
		try {
			*out_3d = kelvra_pq_sdk_lens_state(w->lens_hint, a, b) != 0 ? 1 : 0;
			return true;
		} catch (const kelvra_pq_sdk_thrown &) {
			return false;
		}
	}
	return w != nullptr && kelvra_pq_arm_get_lens_state(&w->arm, out_3d, a, b);
}

extern "C" bool
kelvrapq_get_predicted_eye_positions(kelvrapq *w, kvb_eye_positions *out)
{
	if (out == nullptr) {
		return false;
	}
	float l[3], r[3];
	if (w == nullptr || w->weaver == nullptr || !w->ops->predicted_eye_positions(w->weaver, l, r)) {
		out->valid = 0;
		return false;
	}
	// Each coordinate is divided by 1000 before filling. Example: 650 becomes 0.65.
	for (int i = 0; i < 3; i++) {
		l[i] /= 1000.0f;
		r[i] /= 1000.0f;
	}
	kelvra_dp_fill_eyes(l, r, 2, out);
	// The timestamp is the local monotonic clock at the time of the query.
	out->timestamp_ns = (int64_t)monotonic_ns();
	return true;
}

extern "C" bool
kelvrapq_get_window_metrics(kelvrapq *w, kvb_dp_window_metrics *out)
{
	if (out == nullptr) {
		return false;
	}
	*out = {};
	// Output was zeroed above, so every false return leaves zeroed metrics. Both the panel
	// rectangle and the dimensions must be known.
	if (w == nullptr || w->window == nullptr || !w->arm.rect_valid || !w->arm.dims_valid) {
		return false;
	}
	using set_fn = DPI_AWARENESS_CONTEXT(WINAPI *)(DPI_AWARENESS_CONTEXT);
	// Looked up once by name and may be absent. The thread's previous awareness is restored right
	// after reading, so per-monitor-v2 awareness applies only to the client size and origin reads.
	static const set_fn set = reinterpret_cast<set_fn>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
	DPI_AWARENESS_CONTEXT previous = set != nullptr ? set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) : nullptr;
	RECT client = {};
	POINT origin = {0, 0};
	const bool read = GetClientRect(w->window, &client) && ClientToScreen(w->window, &origin);
	if (set != nullptr && previous != nullptr) {
		set(previous);
	}
	// A failed read, or a client area with zero or negative size, fails the call.
	if (!read || client.right <= 0 || client.bottom <= 0) {
		return false;
	}
	const kelvra_panel_facts panel = {w->arm.width_m,         w->arm.height_m, w->arm.panel_width_px,
	                                  w->arm.panel_height_px, w->arm.panel_left, w->arm.panel_top};
	return kelvra_dp_window_metrics_fill(&panel, origin.x, origin.y, (uint32_t)client.right, (uint32_t)client.bottom,
	                                     out);
}

extern "C" void
kelvrapq_set_frame_timing(kelvrapq *w, uint64_t measured_ns, uint64_t period_ns)
{
	// Timing is ignored until a weaver exists.
	if (w != nullptr && w->weaver != nullptr) {
		kelvra_latency_set_frame_timing(&w->latency, measured_ns, period_ns, monotonic_ns());
	}
}

extern "C" void
kelvrapq_set_forward_horizon(kelvrapq *w, uint64_t horizon_ns)
{
	if (w != nullptr && w->weaver != nullptr) {
		kelvra_latency_set_forward_horizon(&w->latency, horizon_ns, monotonic_ns());
	}
}

extern "C" void
kelvrapq_notify_weave_submitted(kelvrapq *w, uint64_t value)
{
	// Only weavers with a submitted hook receive the notification; the two trailing arguments are
	// passed as 0.
	if (w != nullptr && w->weaver != nullptr && w->ops->weave_submitted != nullptr) {
		w->ops->weave_submitted(w->weaver, value, 0, 0);
	}
}
