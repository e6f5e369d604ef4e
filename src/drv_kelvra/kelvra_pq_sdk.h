// The plug-in's binding of the maker's SDK class interface (the context, the
// display manager, the switchable lens hint and the D3D11, D3D12 and OpenGL
// weavers of ParallumeCore, ParallumeDisplays, ParallumeDirectX and
// ParallumeOpenGL), over the SDK model (sdk/pq_sdk.h): entry points bound by
// their Microsoft-decorated names, objects called through their tables.
//
// The plug-in never imports these libraries at load time: they are found by
// absolute path at the first use and stay loaded for the life of the process.
//
// Every call below runs under the exception guard (pq_sdk_guard.h): a
// Microsoft C++ exception the SDK throws is stopped at the boundary and comes
// back to the caller as a kelvra_pq_sdk_thrown (a g++ exception of ours), so
// that the plug-in's own handlers deal with it. C++ only.
#pragma once

#ifdef __cplusplus

#include "pq_sdk.h"
#include "pq_sdk_guard.h"

#include <cstdint>
#include <type_traits>

// An SDK call threw; the fault says what.
struct kelvra_pq_sdk_thrown
{
	pq_sdk_fault fault;
};
// Creating a context threw PQ::ServerNotAvailableException.
struct kelvra_pq_server_not_available : kelvra_pq_sdk_thrown
{
};

// Runs body (SDK calls only; it must own nothing that needs destroying)
// under the guard; throws kelvra_pq_sdk_thrown when the SDK threw.
void
kelvra_pq_sdk_run(void (*fn)(void *arg), void *arg);
template <typename F>
void
kelvra_pq_sdk_guard(F &&body)
{
	using T = std::remove_reference_t<F>;
	kelvra_pq_sdk_run([](void *p) { (*static_cast<T *>(p))(); }, (void *)&body);
}

// The entry points of ParallumeCore and ParallumeDisplays.
struct kelvra_pq_v1
{
	pq_sdk_context_create_fn context_create;
	pq_sdk_context_delete_fn context_delete;
	pq_sdk_context_initialize_fn context_initialize;
	pq_sdk_display_manager_fn display_manager;
	// Null when ParallumeDisplays has no switchable lens.
	pq_sdk_lens_hint_create_fn lens_hint_create;
};

// The entry points, or null when the SDK libraries cannot be found or lack
// them (logged once). Loads on the first call; thread-safe.
const kelvra_pq_v1 *
kelvra_pq_v1_get();

// The weaver creators of ParallumeDirectX and ParallumeOpenGL, or null when
// the library cannot be found or lacks them (logged once). Load on the first
// call.
pq_sdk_create_dx11_weaver_fn
kelvra_pq_v1_dx11_creator();
pq_sdk_create_dx12_weaver_fn
kelvra_pq_v1_dx12_creator();
pq_sdk_create_gl_weaver_fn
kelvra_pq_v1_gl_creator();

/*
 * Guarded calls (each throws kelvra_pq_sdk_thrown when the SDK threw).
 */

// A context of the plug-in's network mode; kelvra_pq_server_not_available
// while the maker's service cannot be reached.
pq_context *
kelvra_pq_sdk_context_create(const kelvra_pq_v1 *v1);
void
kelvra_pq_sdk_context_delete(const kelvra_pq_v1 *v1, pq_context *context);
void
kelvra_pq_sdk_context_initialize(const kelvra_pq_v1 *v1, pq_context *context);

// The primary display (owned by the manager), or null.
pq_sdk_display *
kelvra_pq_sdk_primary_display(const kelvra_pq_v1 *v1, pq_context *context, bool *out_no_manager);

// What the plug-in reads of a display.
struct kelvra_pq_sdk_display_facts
{
	bool valid;
	int64_t left, top, right, bottom; // pixels
	float width_cm, height_cm;
	uint32_t view_width, view_height; // recommended per view
};
// Validity and rectangle; the sizes too when `sizes` (and the display is valid).
kelvra_pq_sdk_display_facts
kelvra_pq_sdk_display_read(pq_sdk_display *display, bool sizes);
// The nominal viewer position in millimetres.
pq_vec3f
kelvra_pq_sdk_default_viewing_position(pq_sdk_display *display);

// The lens hint (owned by the context), or null without one.
pq_lens_hint *
kelvra_pq_sdk_lens_hint_create(const kelvra_pq_v1 *v1, pq_context *context);
void
kelvra_pq_sdk_lens_set(pq_lens_hint *lens, bool on_3d);
// Non-zero while in 3D.
int32_t
kelvra_pq_sdk_lens_state(pq_lens_hint *lens, uint64_t a, uint64_t b);

// Any weaver interface object (pq_dx11_weaver, pq_dx12_weaver,
// pq_gl_weaver): the calls of its virtual bases.
void
kelvra_pq_sdk_weaver_destroy(void *weaver);
void
kelvra_pq_sdk_weaver_set_option(void *weaver, bool on);
void
kelvra_pq_sdk_weaver_set_latency(void *weaver, uint64_t latency_us);
void
kelvra_pq_sdk_weaver_set_window(void *weaver, void *window);
void
kelvra_pq_sdk_weaver_set_gamma(void *weaver, bool decode_input, bool encode_output);
void
kelvra_pq_sdk_weaver_weave(void *weaver);
// Left and right eye, millimetres.
void
kelvra_pq_sdk_weaver_eyes(void *weaver, float left_mm[3], float right_mm[3]);

#endif // __cplusplus
