// The process's one DXGI factory: a cache around a maker of the test's own
// (scripted creations, stale factories, a creation that does not return,
// many first askers at once), and on the platform's DXGI every adapter the
// helpers hand out coming from that one factory.
#include "d3d_dxgi_adapters.h"
#include "d3d_dxgi_factory.h"
#include "d3d_adapter_choice.h"
#include "d3d_helpers.hpp"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <dxgi1_6.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using hvn::d3d::com_ref;

namespace {

// A factory that only counts its references and answers IsCurrent as told.
// It answers IUnknown, IDXGIObject, IDXGIFactory and IDXGIFactory1 and no
// later interface; everything else fails.
class fake_factory final : public IDXGIFactory1
{
public:
	std::atomic<long> refs{1};
	std::atomic<bool> current{true};

	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID riid, void **out) override
	{
		if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIFactory) ||
		    riid == __uuidof(IDXGIFactory1)) {
			AddRef();
			*out = static_cast<IDXGIFactory1 *>(this);
			return S_OK;
		}
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE
	AddRef() override
	{
		return (ULONG)++refs;
	}
	// Kept alive at zero (the maker owns the object) so that a release too
	// many shows as a negative count.
	ULONG STDMETHODCALLTYPE
	Release() override
	{
		return (ULONG)--refs;
	}
	HRESULT STDMETHODCALLTYPE
	SetPrivateData(REFGUID, UINT, const void *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	SetPrivateDataInterface(REFGUID, const IUnknown *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetPrivateData(REFGUID, UINT *, void *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetParent(REFIID, void **out) override
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	HRESULT STDMETHODCALLTYPE
	EnumAdapters(UINT, IDXGIAdapter **out) override
	{
		*out = nullptr;
		return DXGI_ERROR_NOT_FOUND;
	}
	HRESULT STDMETHODCALLTYPE
	MakeWindowAssociation(HWND, UINT) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetWindowAssociation(HWND *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	CreateSwapChain(IUnknown *, DXGI_SWAP_CHAIN_DESC *, IDXGISwapChain **) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	CreateSoftwareAdapter(HMODULE, IDXGIAdapter **) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	EnumAdapters1(UINT, IDXGIAdapter1 **out) override
	{
		*out = nullptr;
		return DXGI_ERROR_NOT_FOUND;
	}
	BOOL STDMETHODCALLTYPE
	IsCurrent() override
	{
		return current ? TRUE : FALSE;
	}
};

// A maker that returns scripted results in turn (S_OK makes a new fake) and
// owns every fake it made; before each creation it may run a hook on the
// creating thread.
struct scripted_maker
{
	std::vector<HRESULT> results;
	std::function<void()> before_each;
	std::mutex mutex;
	std::vector<std::unique_ptr<fake_factory>> made;
	std::atomic<uint32_t> calls{0};
	d3d_dxgi_factory_maker maker{create, this};

	static long
	create(void *user, IDXGIFactory1 **out)
	{
		auto *m = static_cast<scripted_maker *>(user);
		*out = nullptr;
		if (m->before_each) {
			m->before_each();
		}
		std::lock_guard<std::mutex> lock(m->mutex);
		const uint32_t n = m->calls++;
		const HRESULT hr = n < m->results.size() ? m->results[n] : E_UNEXPECTED;
		if (SUCCEEDED(hr)) {
			m->made.push_back(std::make_unique<fake_factory>());
			*out = m->made.back().get();
		}
		return hr;
	}

	fake_factory *
	latest()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return made.empty() ? nullptr : made.back().get();
	}
};

IUnknown *
identity(IUnknown *object)
{
	IUnknown *unknown = nullptr;
	if (object == nullptr || FAILED(object->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void **>(&unknown)))) {
		return nullptr;
	}
	unknown->Release();
	return unknown;
}

const HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

} // namespace

TEST(DxgiFactoryCache, AsksInTurn)
{
	enum class got
	{
		nothing, // the ask failed: nothing handed out
		fresh,   // the factory made last, not the one handed out before
		same,    // the factory the ask before handed out
	};
	struct ask
	{
		const GUID *iid;
		bool stale_before; // the held factory stops being current first
		bool creates;      // the ask calls the maker
		HRESULT want;
		got what;
	};
	struct row
	{
		const char *label;
		std::vector<HRESULT> creations;
		std::vector<ask> asks;
	};
	const GUID *f1 = &__uuidof(IDXGIFactory1);
	const row rows[] = {
	    {"made once, then handed out again",
	     {S_OK},
	     {{f1, false, true, S_OK, got::fresh},
	      {&__uuidof(IDXGIFactory), false, false, S_OK, got::same},
	      {f1, false, false, S_OK, got::same}}},
	    {"a failed creation is not kept: the next ask tries again",
	     {DXGI_ERROR_UNSUPPORTED, S_OK},
	     {{f1, false, true, DXGI_ERROR_UNSUPPORTED, got::nothing},
	      {f1, false, true, S_OK, got::fresh},
	      {f1, false, false, S_OK, got::same}}},
	    {"an interface the factory lacks fails that ask only",
	     {S_OK},
	     {{&__uuidof(IDXGIFactory4), false, true, E_NOINTERFACE, got::nothing},
	      {f1, false, false, S_OK, got::fresh},
	      {&__uuidof(IDXGIFactory6), false, false, E_NOINTERFACE, got::nothing},
	      {f1, false, false, S_OK, got::same}}},
	    {"a stale factory is replaced by a new one",
	     {S_OK, S_OK},
	     {{f1, false, true, S_OK, got::fresh}, {f1, true, true, S_OK, got::fresh}, {f1, false, false, S_OK, got::same}}},
	    {"a stale factory whose replacement fails is replaced on a later ask",
	     {S_OK, E_OUTOFMEMORY, S_OK},
	     {{f1, false, true, S_OK, got::fresh},
	      {f1, true, true, E_OUTOFMEMORY, got::nothing},
	      {f1, false, true, S_OK, got::fresh},
	      {f1, false, false, S_OK, got::same}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		scripted_maker m;
		m.results = r.creations;
		d3d_dxgi_factory_cache *cache = d3d_dxgi_factory_cache_create(&m.maker, 1000);
		ASSERT_NE(cache, nullptr);
		std::vector<com_ref<IUnknown>> held;
		IUnknown *before = nullptr;
		for (size_t i = 0; i < r.asks.size(); i++) {
			const ask &a = r.asks[i];
			SCOPED_TRACE("ask " + std::to_string(i));
			if (a.stale_before) {
				ASSERT_NE(m.latest(), nullptr);
				m.latest()->current = false;
			}
			const uint32_t calls = m.calls;
			void *out = reinterpret_cast<void *>(1);
			EXPECT_EQ(d3d_dxgi_factory_cache_get(cache, a.iid, &out), a.want);
			EXPECT_EQ(m.calls, calls + (a.creates ? 1u : 0u));
			IUnknown *got_now = static_cast<IUnknown *>(out);
			held.emplace_back(got_now);
			switch (a.what) {
			case got::nothing: EXPECT_EQ(got_now, nullptr); break;
			case got::fresh:
				ASSERT_NE(got_now, nullptr);
				EXPECT_EQ(identity(got_now), static_cast<IUnknown *>(m.latest()));
				EXPECT_NE(identity(got_now), before);
				break;
			case got::same:
				ASSERT_NE(got_now, nullptr);
				EXPECT_EQ(identity(got_now), before);
				break;
			}
			if (got_now != nullptr) {
				before = identity(got_now);
			}
		}
		EXPECT_EQ(m.calls, r.creations.size()) << "every scripted creation was asked for, and no more";
		held.clear();
		d3d_dxgi_factory_cache_destroy(&cache);
		EXPECT_EQ(cache, nullptr);
		// The cache released what it held, replaced factories included, once.
		for (const auto &f : m.made) {
			EXPECT_EQ(f->refs, 0);
		}
	}
}

TEST(DxgiFactoryCache, BadArgumentsAreRefusedAtTheEdge)
{
	scripted_maker m;
	m.results = {S_OK};
	d3d_dxgi_factory_cache *cache = d3d_dxgi_factory_cache_create(&m.maker, 1000);
	ASSERT_NE(cache, nullptr);
	void *out = reinterpret_cast<void *>(1);
	EXPECT_EQ(d3d_dxgi_factory_cache_get(cache, nullptr, &out), E_INVALIDARG);
	EXPECT_EQ(out, nullptr);
	out = reinterpret_cast<void *>(1);
	EXPECT_EQ(d3d_dxgi_factory_cache_get(nullptr, &__uuidof(IDXGIFactory1), &out), E_INVALIDARG);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(d3d_dxgi_factory_cache_get(cache, &__uuidof(IDXGIFactory1), nullptr), E_POINTER);
	EXPECT_EQ(m.calls, 0u) << "nothing is made for a refused ask";
	d3d_dxgi_factory_cache_destroy(&cache);
	d3d_dxgi_factory_cache_destroy(&cache);
	d3d_dxgi_factory_cache_destroy(nullptr);
}

// Threads asking for the first time at once: one creation, one factory for
// all of them.
TEST(DxgiFactoryCache, FirstAskersAtOnceShareOneCreation)
{
	constexpr int kThreads = 8;
	scripted_maker m;
	m.results = {S_OK, S_OK};
	// A creation slow enough that every other thread asks while it runs.
	m.before_each = [] { Sleep(100); };
	d3d_dxgi_factory_cache *cache = d3d_dxgi_factory_cache_create(&m.maker, 10000);
	ASSERT_NE(cache, nullptr);
	std::atomic<int> ready{0};
	std::vector<HRESULT> results(kThreads, E_FAIL);
	std::vector<IUnknown *> got(kThreads, nullptr);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			ready++;
			while (ready < kThreads) {
				Sleep(0);
			}
			void *out = nullptr;
			results[t] = d3d_dxgi_factory_cache_get(cache, &__uuidof(IDXGIFactory1), &out);
			got[t] = static_cast<IUnknown *>(out);
		});
	}
	for (std::thread &t : threads) {
		t.join();
	}
	EXPECT_EQ(m.calls, 1u);
	for (int t = 0; t < kThreads; t++) {
		SCOPED_TRACE(t);
		EXPECT_EQ(results[t], S_OK);
		EXPECT_EQ(got[t], static_cast<IUnknown *>(static_cast<IDXGIFactory1 *>(m.latest())));
		if (got[t] != nullptr) {
			got[t]->Release();
		}
	}
	d3d_dxgi_factory_cache_destroy(&cache);
	EXPECT_EQ(m.latest()->refs, 0);
}

// A creation that does not come back holds up the other askers only for the
// cache's bound; once it comes back the cache serves as before.
TEST(DxgiFactoryCache, AnAskWaitsForAnotherThreadsCreationBounded)
{
	HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(entered, nullptr);
	ASSERT_NE(go_on, nullptr);
	scripted_maker m;
	m.results = {S_OK};
	m.before_each = [&] {
		SetEvent(entered);
		WaitForSingleObject(go_on, 30000);
	};
	d3d_dxgi_factory_cache *cache = d3d_dxgi_factory_cache_create(&m.maker, 300);
	ASSERT_NE(cache, nullptr);

	HRESULT maker_result = E_FAIL;
	IUnknown *maker_got = nullptr;
	std::thread creator([&] {
		void *out = nullptr;
		maker_result = d3d_dxgi_factory_cache_get(cache, &__uuidof(IDXGIFactory1), &out);
		maker_got = static_cast<IUnknown *>(out);
	});
	ASSERT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);

	log_capture logs;
	void *out = reinterpret_cast<void *>(1);
	const ULONGLONG t0 = GetTickCount64();
	EXPECT_EQ(d3d_dxgi_factory_cache_get(cache, &__uuidof(IDXGIFactory1), &out), kTimeout);
	const ULONGLONG waited = GetTickCount64() - t0;
	EXPECT_EQ(out, nullptr);
	EXPECT_GE(waited, 250u) << "the ask waited for the creation";
	EXPECT_EQ(logs.count("DXGI factory: the one another thread is making has not come after 300 ms"), 1u);
	EXPECT_EQ(m.calls, 0u) << "the waiting ask made no factory of its own";

	SetEvent(go_on);
	creator.join();
	EXPECT_EQ(maker_result, S_OK);
	ASSERT_NE(maker_got, nullptr);
	out = nullptr;
	EXPECT_EQ(d3d_dxgi_factory_cache_get(cache, &__uuidof(IDXGIFactory1), &out), S_OK);
	EXPECT_EQ(out, static_cast<void *>(maker_got));
	EXPECT_EQ(m.calls, 1u);
	static_cast<IUnknown *>(out)->Release();
	maker_got->Release();
	d3d_dxgi_factory_cache_destroy(&cache);
	EXPECT_EQ(m.latest()->refs, 0);
	CloseHandle(entered);
	CloseHandle(go_on);
}

// On the platform's DXGI: one factory for the process, and every adapter the
// helpers hand out enumerated by it (a helper making a factory of its own
// hands out an adapter of another parent).
TEST(DxgiFactory, EveryHelpersAdapterComesFromTheProcessFactory)
{
	com_ref<IDXGIFactory1> process = hvn::d3d::processFactory<IDXGIFactory1>();
	ASSERT_TRUE(process);
	com_ref<IDXGIFactory4> again = hvn::d3d::processFactory<IDXGIFactory4>();
	ASSERT_TRUE(again);
	ASSERT_EQ(identity(again.get()), identity(process.get())) << "a second ask hands out the same factory";

	com_ref<IDXGIAdapter> first = hvn::d3d::getAdapterByIndex(0, U_LOGGING_INFO);
	ASSERT_TRUE(first);
	DXGI_ADAPTER_DESC desc{};
	ASSERT_TRUE(SUCCEEDED(first->GetDesc(&desc)));
	const LUID luid = desc.AdapterLuid;

	struct row
	{
		const char *label;
		std::function<IDXGIAdapter *()> adapter; // a reference the row hands over
	};
	const row rows[] = {
	    {"hvn::d3d::getAdapterByIndex", [] { return hvn::d3d::getAdapterByIndex(0, U_LOGGING_INFO).release(); }},
	    {"hvn::d3d::getAdapterByLUID", [&] { return hvn::d3d::getAdapterByLUID(luid, U_LOGGING_INFO).release(); }},
	    {"getAdapterByIndex", [] { return static_cast<IDXGIAdapter *>(getAdapterByIndex(0, U_LOGGING_INFO)); }},
	    {"getAdapterByLUID", [&] { return static_cast<IDXGIAdapter *>(getAdapterByLUID(luid, U_LOGGING_INFO)); }},
	    {"d3d_get_render_adapter",
	     [] {
		     return static_cast<IDXGIAdapter *>(
		         d3d_get_render_adapter(0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO).adapter);
	     }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		com_ref<IDXGIAdapter> adapter(r.adapter());
		ASSERT_TRUE(adapter);
		com_ref<IDXGIFactory1> parent;
		ASSERT_TRUE(SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(parent.put()))));
		EXPECT_EQ(identity(parent.get()), identity(process.get()));
	}
}
