// The header that every OpenXR handle record starts with, and the tree of
// handles: each handle lives under its parent and is destroyed with it.
#pragma once

#include <openxr/openxr.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

#define XRT_MAX_HANDLE_CHILDREN 256

// Seven ASCII letters, little-endian, top byte zero.
#define OXR_XR_DEBUG_INSTANCE 0x74736E6972786FULL // "oxrinst"
#define OXR_XR_DEBUG_SESSION 0x7373657372786FULL  // "oxrsess"
#define OXR_XR_DEBUG_SPACE 0x6361707372786FULL    // "oxrspac"
#define OXR_XR_DEBUG_SWAPCHAIN 0x7061777372786FULL // "oxrswap"
#define OXR_XR_DEBUG_HTRACKER 0x6172746872786FULL // "oxrhtra"
#define OXR_XR_DEBUG_XDEVLIST 0x696C647872786FULL // "oxrxdli"
#define OXR_XR_DEBUG_ACTIONSET 0x7465736172786FULL // "oxraset"
#define OXR_XR_DEBUG_ACTION 0x6974636172786FULL   // "oxracti"
#define OXR_XR_DEBUG_L3DZONE 0x7A64336C72786FULL  // "oxrl3dz"
#define OXR_XR_DEBUG_PATH 0x6874617072786FULL     // "oxrpath" (not a handle)

enum oxr_handle_state
{
	OXR_HANDLE_STATE_UNINITIALIZED = 0,
	OXR_HANDLE_STATE_LIVE = 1,
	OXR_HANDLE_STATE_DESTROYED = 2,
};

struct oxr_handle_base;

// Releases the kind's own resources (and, for every kind but the instance,
// the record). Called once, after every child is gone.
typedef XrResult (*oxr_handle_destroyer)(struct oxr_logger *log, struct oxr_handle_base *hb);

struct oxr_handle_base
{
	//! The kind's tag; entry points compare it before trusting the handle.
	uint64_t debug;
	//! NULL for the instance.
	struct oxr_handle_base *parent;
	//! Each NULL or a child; the lowest free slot is taken at creation.
	struct oxr_handle_base *children[XRT_MAX_HANDLE_CHILDREN];
	//! Guards `children` while a child links or unlinks itself.
	pthread_mutex_t children_lock;
	enum oxr_handle_state state;
	oxr_handle_destroyer destroy;
	//! Top bits of the handle value: a record that lands on the address of
	//! a destroyed one gets another value, so the stale one stays invalid.
	uint16_t generation;
};

// A handle value is the record's address in its low 48 bits (every user
// address of x64 Windows fits) and the record's generation above them. The
// instance keeps generation 0, so its value is its address.
#define OXR_HANDLE_ADDRESS_MASK ((UINT64_C(1) << 48) - 1)

static inline void *
oxr_handle_address(uint64_t value)
{
	return (void *)(uintptr_t)(value & OXR_HANDLE_ADDRESS_MASK);
}

static inline uint64_t
oxr_handle_value(const struct oxr_handle_base *hb)
{
	return hb == NULL ? 0 : (uint64_t)(uintptr_t)hb | ((uint64_t)hb->generation << 48);
}

// Allocates a zero-filled record of `size` bytes and initialises its header;
// on failure nothing is left allocated.
XrResult
oxr_handle_allocate_init(struct oxr_logger *log,
                         size_t size,
                         uint64_t debug,
                         oxr_handle_destroyer destroy,
                         struct oxr_handle_base *parent,
                         void **out);

// Links and initialises one header under `parent` (which may be NULL).
XrResult
oxr_handle_init(struct oxr_logger *log,
                struct oxr_handle_base *hb,
                uint64_t debug,
                oxr_handle_destroyer destroy,
                struct oxr_handle_base *parent);

// Destroys the handle and its whole subtree, children first.
XrResult
oxr_handle_destroy(struct oxr_logger *log, struct oxr_handle_base *hb);

// One level of the destroy; `level` counts the depth and is only logged.
XrResult
oxr_handle_destroy_recursive(struct oxr_logger *log, struct oxr_handle_base *hb, int level);

const char *
oxr_handle_state_to_string(enum oxr_handle_state state);

// The common check of an entry point's handle parameter, given the value as
// the application passed it: NULL, a value that is not a registered handle
// of this kind (destroyed or made up; nothing is read through it then), one
// whose generation is not the record's (a stale value of a reused address)
// or not LIVE give XR_ERROR_HANDLE_INVALID with the parameter's name.
XrResult
oxr_handle_verify(struct oxr_logger *log, uint64_t value, uint64_t debug, const char *name);

// True when the value is a live handle of that kind: a member of the
// registry of live handles with that tag, checked before anything is read
// through it, and of the record's generation. NULL, destroyed, stale and
// made-up values give false.
bool
oxr_handle_is_live_value(uint64_t value, uint64_t debug);

#define OXR_ALLOCATE_HANDLE(LOG, OUT, DEBUG, DESTROY, PARENT)                                                          \
	oxr_handle_allocate_init((LOG), sizeof(*(OUT)), (DEBUG), (DESTROY), (PARENT), (void **)&(OUT))

KVB_EXTERN_C_END
