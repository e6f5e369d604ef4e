// The process's one DXGI factory: made by the first thread that asks while
// the others wait for it (bounded), replaced when it goes stale, never
// released before the process ends.
#include "d3d_dxgi_factory.h"

#include "u_logging.h"

#include <dxgi.h>

#include <new>

struct d3d_dxgi_factory_cache
{
	SRWLOCK lock = SRWLOCK_INIT;
	CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
	//! The cache's own reference; null until the first creation succeeds.
	IDXGIFactory1 *factory = nullptr;
	//! A thread is inside the maker; the others wait for it.
	bool making = false;
	uint32_t wait_ms = D3D_DXGI_FACTORY_WAIT_MS;
	const d3d_dxgi_factory_maker *maker = nullptr;
};

namespace {

long
platform_create(void *, IDXGIFactory1 **out)
{
	return CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(out));
}

const d3d_dxgi_factory_maker g_platform_maker = {platform_create, nullptr};

// Initialised as a constant (usable from any static constructor) and never
// destroyed: its factory lives as long as the process, and releasing it from
// a static destructor would call into DXGI while the process ends.
constinit d3d_dxgi_factory_cache g_process_cache{SRWLOCK_INIT, CONDITION_VARIABLE_INIT, nullptr, false, D3D_DXGI_FACTORY_WAIT_MS,
                                                 &g_platform_maker};

long
hand_out(IDXGIFactory1 *held, const GUID *iid, void **out)
{
	const HRESULT hr = held->QueryInterface(*iid, out);
	held->Release();
	if (FAILED(hr)) {
		*out = nullptr;
	}
	return hr;
}

// The held factory with a reference of the caller's, or null while there is
// none or another thread is making one. Called with the lock held.
IDXGIFactory1 *
take_held(d3d_dxgi_factory_cache *c)
{
	if (c->factory == nullptr || c->making) {
		return nullptr;
	}
	c->factory->AddRef();
	return c->factory;
}

} // namespace

extern "C" d3d_dxgi_factory_cache *
d3d_dxgi_factory_cache_create(const d3d_dxgi_factory_maker *maker, uint32_t wait_ms)
{
	auto *c = new (std::nothrow) d3d_dxgi_factory_cache();
	if (c == nullptr) {
		return nullptr;
	}
	c->maker = maker;
	c->wait_ms = wait_ms;
	return c;
}

extern "C" void
d3d_dxgi_factory_cache_destroy(d3d_dxgi_factory_cache **cache_ptr)
{
	if (cache_ptr == nullptr || *cache_ptr == nullptr) {
		return;
	}
	d3d_dxgi_factory_cache *c = *cache_ptr;
	*cache_ptr = nullptr;
	if (c->factory != nullptr) {
		c->factory->Release();
	}
	delete c;
}

extern "C" long
d3d_dxgi_factory_cache_get(d3d_dxgi_factory_cache *c, const GUID *iid, void **out)
{
	if (out == nullptr) {
		return E_POINTER;
	}
	*out = nullptr;
	if (c == nullptr || iid == nullptr) {
		return E_INVALIDARG;
	}
	const ULONGLONG deadline = GetTickCount64() + c->wait_ms;
	AcquireSRWLockExclusive(&c->lock);
	for (;;) {
		IDXGIFactory1 *held = take_held(c);
		if (held != nullptr) {
			// Asked outside the lock: a platform call that blocks must not
			// hold up the askers that only wait here.
			ReleaseSRWLockExclusive(&c->lock);
			if (held->IsCurrent()) {
				return hand_out(held, iid, out);
			}
			AcquireSRWLockExclusive(&c->lock);
			const bool still_held = c->factory == held && !c->making;
			held->Release();
			if (still_held) {
				U_LOG_I("DXGI factory: the adapters changed; making a new factory");
				break;
			}
			continue;
		}
		if (!c->making) {
			break;
		}
		const ULONGLONG now = GetTickCount64();
		if (now >= deadline ||
		    (!SleepConditionVariableSRW(&c->changed, &c->lock, (DWORD)(deadline - now), 0) &&
		     GetLastError() != ERROR_TIMEOUT)) {
			ReleaseSRWLockExclusive(&c->lock);
			U_LOG_E("DXGI factory: the one another thread is making has not come after %u ms", c->wait_ms);
			return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
		}
	}

	// This thread makes it; a stale one stays held until the new one is in.
	c->making = true;
	ReleaseSRWLockExclusive(&c->lock);
	IDXGIFactory1 *made = nullptr;
	const HRESULT hr = c->maker->create(c->maker->user, &made);
	IDXGIFactory1 *old = nullptr;
	AcquireSRWLockExclusive(&c->lock);
	c->making = false;
	if (SUCCEEDED(hr) && made != nullptr) {
		old = c->factory;
		c->factory = made;
		made->AddRef();
	}
	WakeAllConditionVariable(&c->changed);
	ReleaseSRWLockExclusive(&c->lock);
	if (old != nullptr) {
		old->Release();
	}
	if (FAILED(hr) || made == nullptr) {
		U_LOG_E("DXGI factory: creation failed: 0x%08lx", (unsigned long)hr);
		return FAILED(hr) ? hr : E_FAIL;
	}
	return hand_out(made, iid, out);
}

extern "C" long
d3d_dxgi_factory(const GUID *iid, void **out)
{
	return d3d_dxgi_factory_cache_get(&g_process_cache, iid, out);
}
