/*
 * Wraps one PQ weaver for an OpenGL host. The shared arm record holds a C-interface or legacy SDK
 * weaver, and each call branches on arm.v2_weaver. Create makes the weaver for a window through
 * kelvra_pq_arm_create_weaver; set_input_texture and weave then run per frame and return at once
 * while the record has no weaver. Unlike the D3D12 wrapper there is no latency tracking, and every
 * input call reaches the weaver.
 */
#include "kelvra_pq_gl.h"

#include "kelvra_pq_api.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_ready.h"

#include "u_logging.h"

#include <atomic>
#include <new>

// Made by kelvrapq_gl_create with new and freed by gl_free_record, which releases the arm before
// deleting.
struct kelvrapq_gl
{
	kelvra_pq_arm arm;

	// The input last handed to the weaver.
	uint32_t input_texture = 0;
	// Stored on each set_input_texture call but never compared, so repeated inputs are forwarded
	// every time.
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	uint32_t input_format = 0;
};

namespace {

// Process-wide counters used only to throttle warnings and number the legacy throws.
std::atomic<uint64_t> g_gl_null_weave_calls;
std::atomic<uint64_t> g_gl_v1_weave_throws;
// The view size last logged, for the whole process: width << 32 | height.
std::atomic<uint64_t> g_gl_logged_view_size{UINT64_MAX};

void
gl_free_record(kelvrapq_gl *w)
{
	kelvra_pq_arm_release(&w->arm);
	delete w;
}

bool
gl_usable(const kelvrapq_gl *w)
{
	return w != nullptr && kelvra_pq_arm_has_weaver(&w->arm);
}

pq_gl_weaver *
gl_v1_of(const kelvrapq_gl *w)
{
	return static_cast<pq_gl_weaver *>(w->arm.v1_weaver);
}

// The legacy context, then the legacy weaver for the window, initialised,
// option 1.
bool
gl_create_v1(kelvrapq_gl *w, double budget_s, void *hwnd)
{
	// The creator may be null, and the helper gets its presence as a flag. The lambda hands the
	// creator the window handle only, with no device.
	pq_sdk_create_gl_weaver_fn create = kelvra_pq_v1_gl_creator();
	return kelvra_pq_arm_create_v1_weaver<pq_gl_weaver>(
	    &w->arm, budget_s, "GL", create != nullptr,
	    [&](pq_context *context, pq_gl_weaver **weaver) { return create(context, (HWND__ *)hwnd, weaver); });
}

} // namespace

extern "C" int32_t
kelvrapq_gl_create(double budget_s, void *hwnd, uint32_t view_width, uint32_t view_height, kelvrapq_gl **out)
{
	// Cleared first, so every later failure leaves the caller holding null.
	if (out == nullptr) {
		return -22;
	}
	*out = nullptr;
	try {
		kelvrapq_gl *w = new (std::nothrow) kelvrapq_gl;
		if (w == nullptr) {
			return -22;
		}
		w->view_width = view_width;
		w->view_height = view_height;
		if (!kelvra_pq_arm_init(&w->arm, "GL")) {
			gl_free_record(w);
			return -22;
		}
		// Unlike the D3D12 recipe, this one carries no device.
		const kelvra_pq_arm_v2_recipe recipe = {
		    PQ_TYPE_WEAVER_GL_CREATE_INFO, pqCreateWeaverGL, "pqCreateWeaverGL", {}, true, false, nullptr, nullptr};
		if (!kelvra_pq_arm_create_weaver(&w->arm, budget_s, hwnd, &recipe,
		                                 [&] { return gl_create_v1(w, budget_s, hwnd); })) {
			gl_free_record(w);
			return -22;
		}
		*out = w;
		U_LOG_I("Created GL PQ weaver for HWND %p, view size %ux%u", hwnd, view_width, view_height);
		return 0;
	} catch (...) {
		U_LOG_E("kelvrapq_gl_create: exception");
		return -22;
	}
}

extern "C" void
kelvrapq_gl_destroy(kelvrapq_gl **w_ptr)
{
	if (w_ptr == nullptr || *w_ptr == nullptr) {
		return;
	}
	kelvrapq_gl *w = *w_ptr;
	*w_ptr = nullptr;
	// Read before freeing, because the record is gone afterwards.
	const bool v2 = w->arm.v2_weaver != nullptr;
	gl_free_record(w);
	U_LOG_I(v2 ? "Destroyed GL PQ weaver (v2)" : "Destroyed GL PQ weaver");
}

extern "C" void
kelvrapq_gl_set_input_texture(kelvrapq_gl *w, uint32_t texture, uint32_t view_width, uint32_t view_height,
                              uint32_t format)
{
	if (!gl_usable(w)) {
		return;
	}
	// 1920x1080 packs to 1920 << 32 | 1080. The exchange logs only when the size differs from the
	// last one logged by any GL record, and the UINT64_MAX start makes the first call log.
	const uint64_t size = (uint64_t)view_width << 32 | view_height;
	if (g_gl_logged_view_size.exchange(size) != size) {
		U_LOG_I("PQ GL weaver setInputViewTexture: view=%ux%u", view_width, view_height);
	}
	w->input_texture = texture;
	w->view_width = view_width;
	w->view_height = view_height;
	w->input_format = format;
	if (w->arm.v2_weaver != nullptr) {
		pqWeaverSetInputTextureGL(w->arm.v2_weaver, texture, view_width, view_height, format);
		return;
	}
	try {
		pq_gl_weaver *legacy = gl_v1_of(w);
		kelvra_pq_sdk_guard(
		    [&] { legacy->vtbl->set_input_view_texture(legacy, texture, view_width, view_height, format); });
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ GL v1 setInputViewTexture threw");
	}
}

extern "C" void
kelvrapq_gl_weave(kelvrapq_gl *w)
{
	if (!gl_usable(w)) {
		// A host without a weaver may call every frame.
		if (kelvra_pq_log_1_in_600(&g_gl_null_weave_calls)) {
			U_LOG_W("kelvrapq_gl_weave called with null instance or weaver");
		}
		return;
	}
	// The C-interface weave needs no set-up here beyond the weaver itself.
	if (w->arm.v2_weaver != nullptr) {
		pqWeaverWeave(w->arm.v2_weaver, nullptr);
		return;
	}
	try {
		kelvra_pq_sdk_weaver_weave(gl_v1_of(w));
	} catch (const kelvra_pq_sdk_thrown &) {
		// The legacy weave throws by design: counted, logged 1 in 600.
		const uint64_t n = g_gl_v1_weave_throws.load() + 1;
		if (kelvra_pq_log_1_in_600(&g_gl_v1_weave_throws)) {
			U_LOG_W("PQ GL v1 weave() threw -- frame not woven (throw #%llu; logged 1-in-600 to stay off the "
			        "per-frame path)",
			        (unsigned long long)n);
		}
	}
}

extern "C" void
kelvrapq_gl_set_async_lens(kelvrapq_gl *w, bool async_lens)
{
	// Checks only for null, so the setting can be changed before a weaver exists.
	if (w != nullptr) {
		kelvra_pq_arm_set_async_lens(&w->arm, async_lens);
	}
}

kelvra_pq_arm *
kelvrapq_gl_arm(kelvrapq_gl *w)
{
	// The address of the embedded arm, valid until the record is destroyed.
	return w != nullptr ? &w->arm : nullptr;
}
