// The transparent presenter: shows the service's woven output for the
// application's window. The service writes a three-slice texture and
// signals a fence whose value v names slice v mod 3; after each commit the
// presenter copies the newest slice into a composition swap chain laid over
// the window. Where no texture or fence crosses processes the two handles
// are the service's host-memory ring and its event instead: the presenter
// takes the ring's newest frame (its frame id plays the fence value),
// copies it in through a CPU-written texture and notes it as read; without
// DirectComposition it presents into a swap chain on the window itself
// (opaque). The steps that touch the GPU go through a small table
// (comp_d3d_presenter_ops) so that the choice of slice, the throttled line
// and the handle ownership can be checked without DirectComposition.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct comp_d3d_transparent_presenter;

// Takes over both handles: each valid one (not 0, not -1) is closed exactly
// once whatever the outcome. NULL when anything is missing or fails.
struct comp_d3d_transparent_presenter *
comp_d3d_transparent_presenter_create(struct ID3D11Device *device,
                                      void *window,
                                      uint32_t width,
                                      uint32_t height,
                                      void *texture_handle,
                                      void *fence_handle);

// Shows the newest slice when the fence moved on; NULL does nothing.
void
comp_d3d_transparent_presenter_present(struct comp_d3d_transparent_presenter *p);

// Releases everything and clears the pointer; NULL is fine.
void
comp_d3d_transparent_presenter_destroy(struct comp_d3d_transparent_presenter **pp);

/*
 * The present step on its own.
 */

struct comp_d3d_presenter_ops
{
	void *user;
	// The output fence's completed value.
	uint64_t (*completed_value)(void *user);
	// Copies slice of the output into the back buffer; false when there is
	// no back buffer (the present still happens).
	bool (*copy_slice)(void *user, uint32_t slice);
	// Presents (sync interval 1) and commits the composition; an HRESULT.
	int32_t (*present)(void *user);
	int64_t (*now_ns)(void *user);
};

struct comp_d3d_presenter_state
{
	uint64_t last_shown_value;
	int64_t last_log_ns;
	bool first_logged;
	// Lines written, for the caller's curiosity (and tests).
	uint32_t idle_lines;
};

// One present: returns the slice shown, or -1 when the fence had not moved.
int32_t
comp_d3d_presenter_step(struct comp_d3d_presenter_state *st, const struct comp_d3d_presenter_ops *ops);

// Closes a handle that is valid (not 0, not -1) and clears it.
void
comp_d3d_close_handle(void **handle);

KVB_EXTERN_C_END
