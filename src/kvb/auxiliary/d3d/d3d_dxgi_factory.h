// The process's one DXGI factory.
//
// Under Wine, making a DXGI factory brings up wined3d with an OpenGL context
// of its own, made with the X display locked while wined3d's lock is held,
// and releasing the last reference to one takes wined3d's lock. A factory
// made while another thread's D3D12 swapchain presents, or is made or
// released, can deadlock with it on the X connection the two share, and
// everything releasing a swapchain or a factory then waits behind it (the
// cycle is written out beside d3d12_concurrency_app_factories_test). The
// runtime therefore makes one factory, on first use, and keeps it until the
// process ends: every module asks here instead of calling
// CreateDXGIFactory*.
//
// On Windows a factory goes stale when the adapters change: one that no
// longer reports itself current is replaced by a new one on the next ask.
#pragma once

#include "kvb_compiler.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct IDXGIFactory1;

// How long an ask waits for the factory another thread is making.
#define D3D_DXGI_FACTORY_WAIT_MS 20000u

// The process's factory as the interface iid: S_OK with a new reference in
// *out that the caller releases; otherwise *out is null and the result is
// the failing call's (E_NOINTERFACE when the factory lacks iid, the
// creation's own failure, or HRESULT_FROM_WIN32(ERROR_TIMEOUT) when the
// factory being made on another thread has not come within
// D3D_DXGI_FACTORY_WAIT_MS). A failed creation is tried again on the next
// ask. Any thread.
//
// Exported by name from HalvornClient.dll: it is the display-processor
// plug-ins' way to the process's factory. A plug-in imports it from the
// runtime library, as it imports the logging, and never links this cache
// itself (that would make a second factory in the process); without the
// runtime library beside it a plug-in does not load.
U_EXPORT long
d3d_dxgi_factory(const GUID *iid, void **out);

// What makes a factory: CreateDXGIFactory1 for the process's own cache, a
// test's own maker for a cache of its own.
struct d3d_dxgi_factory_maker
{
	// Makes a factory: S_OK with one reference in *out, or a failure with
	// *out null. Called on the asking thread, at most one call at a time per
	// cache; may block (the cache's other askers wait for it, bounded).
	long (*create)(void *user, struct IDXGIFactory1 **out);
	void *user;
};

// A cache of one factory made by a maker. The process's own is behind
// d3d_dxgi_factory; tests make their own around a maker of theirs.
struct d3d_dxgi_factory_cache;

// Null when out of memory. wait_ms bounds how long an ask waits for another
// thread's creation; maker must outlive the cache.
struct d3d_dxgi_factory_cache *
d3d_dxgi_factory_cache_create(const struct d3d_dxgi_factory_maker *maker, uint32_t wait_ms);

// Releases the held factory and frees the cache; no ask may be running.
void
d3d_dxgi_factory_cache_destroy(struct d3d_dxgi_factory_cache **cache_ptr);

// d3d_dxgi_factory on this cache, with its own wait bound.
long
d3d_dxgi_factory_cache_get(struct d3d_dxgi_factory_cache *cache, const GUID *iid, void **out);

KVB_EXTERN_C_END

#ifdef __cplusplus
#include "d3d_com.hpp"

namespace hvn::d3d {

// The process's factory as Factory; empty when it lacks that interface or
// cannot be had (a failed or late creation is logged).
template <typename Factory>
com_ref<Factory>
processFactory()
{
	com_ref<Factory> factory;
	d3d_dxgi_factory(&__uuidof(Factory), reinterpret_cast<void **>(factory.put()));
	return factory;
}

} // namespace hvn::d3d
#endif
