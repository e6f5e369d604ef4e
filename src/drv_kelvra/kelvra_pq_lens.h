// The lens of a PQ weaver switched between 2D and 3D off the render thread.
//
// Wishes are recorded and a short-lived worker thread applies them in order.
// A 2D wish first dwells (75 ms by default): a 3D wish inside the dwell
// withdraws it, so a brief flip to 2D and back never moves the lens. The
// worker is stopped and joined before the lens it switches is torn down.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kelvra_lens_ops
{
	void *ctx;
	// Switches the lens; false when the maker's call failed. Called on the
	// worker thread (asynchronous) or the caller's (synchronous).
	bool (*set_3d)(void *ctx, bool enable_3d);
};

struct kelvra_lens_switch;

// arm is "D3D11", "D3D12" or "GL"; dwell_ms is the 2D dwell (0 for none).
struct kelvra_lens_switch *
kelvra_lens_switch_create(const char *arm, bool async, int64_t dwell_ms, const struct kelvra_lens_ops *ops);

// Applies or queues one wish; true when it was applied or queued.
bool
kelvra_lens_switch_request(struct kelvra_lens_switch *ls, bool enable_3d);

// True when the worker has taken the last wish (none waits for it).
bool
kelvra_lens_switch_wish_taken(const struct kelvra_lens_switch *ls);

// Stops the worker and waits for it (at most timeout_ms); forgets pending
// wishes. False when the worker did not end in time (it is then left to end
// on its own and must not be freed).
bool
kelvra_lens_switch_stop(struct kelvra_lens_switch *ls, uint32_t timeout_ms);

// Stops the worker and frees the record.
void
kelvra_lens_switch_destroy(struct kelvra_lens_switch **ls_ptr);

// The dwell of the arm from HVN_KELVRA_LENS_2D_DWELL_MS, read once per arm.
int64_t
kelvra_lens_dwell_ms(const char *arm);

KVB_EXTERN_C_END
