// The keyed-mutex hand-over over a scripted IDXGIKeyedMutex: what each
// wait and release does to the held bit, and the time-outs handed to
// AcquireSync.
#include "comp_d3d11_keyed_mutex.hpp"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using hvn::client::keyed_mutex_timeout_ms;
using hvn::client::KeyedMutexCollection;

namespace {

// A keyed mutex that answers AcquireSync and ReleaseSync from a script.
class fake_keyed_mutex : public IDXGIKeyedMutex
{
public:
	// Scripted results are consumed front-first; once the queue is empty, every AcquireSync
	// answers S_OK.
	std::deque<HRESULT> acquire_results;
	std::deque<HRESULT> release_results;
	// Every time-out that reaches AcquireSync is recorded, so a test can check the converted value
	// and also see that a refused wait never got this far.
	std::vector<DWORD> acquire_timeouts;
	int releases = 0;
	// The count starts at 1 for the test's own hold. AddRef and Release only count and never
	// delete, because the object lives on the stack; the init-failure test checks that the count
	// comes back to 1.
	ULONG refs = 1;

	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID riid, void **out) override
	{
		// Both IIDs hand out the object with a reference taken. Any other IID nulls the out
		// pointer and gives E_NOINTERFACE.
		if (riid == __uuidof(IDXGIKeyedMutex) || riid == __uuidof(IUnknown)) {
			*out = static_cast<IDXGIKeyedMutex *>(this);
			AddRef();
			return S_OK;
		}
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
	ULONG STDMETHODCALLTYPE Release() override { return --refs; }
	HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT *, void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetParent(REFIID, void **) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void **) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE
	AcquireSync(UINT64 key, DWORD ms) override
	{
		// The collection must use key 0 for every acquire and every release.
		EXPECT_EQ(key, 0u);
		acquire_timeouts.push_back(ms);
		if (acquire_results.empty()) {
			return S_OK;
		}
		HRESULT hr = acquire_results.front();
		acquire_results.pop_front();
		return hr;
	}
	HRESULT STDMETHODCALLTYPE
	ReleaseSync(UINT64 key) override
	{
		EXPECT_EQ(key, 0u);
		releases++;
		if (release_results.empty()) {
			return S_OK;
		}
		HRESULT hr = release_results.front();
		release_results.pop_front();
		return hr;
	}
};

// An object that has no keyed mutex.
class plain_object : public IUnknown
{
public:
	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	// Fixed counts are returned because this stack object is never freed through COM.
	ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
	ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

struct two_images
{
	// The mutexes are declared before c, so c is built after them and destroyed before them; any
	// teardown in the collection can still reach them.
	fake_keyed_mutex m[2];
	KeyedMutexCollection c{U_LOGGING_TRACE};
	two_images()
	{
		IUnknown *objects[2] = {&m[0], &m[1]};
		EXPECT_EQ(c.init(objects, 2), KVB_SUCCESS);
	}
};

TEST(KeyedMutexCollection, WaitThenReleaseHandsTheImageOver)
{
	two_images t;
	// The wait is given in nanoseconds: 5000000 ns is 5 ms.
	EXPECT_EQ(t.c.waitKeyedMutex(1, 5000000), KVB_SUCCESS);
	EXPECT_TRUE(t.c.held(1));
	EXPECT_FALSE(t.c.held(0));
	EXPECT_EQ(t.c.releaseKeyedMutex(1), KVB_SUCCESS);
	EXPECT_FALSE(t.c.held(1));
	EXPECT_EQ(t.m[1].releases, 1);
}

TEST(KeyedMutexCollection, DoubleWaitIsRefused)
{
	two_images t;
	ASSERT_EQ(t.c.waitKeyedMutex(0, 1000000), KVB_SUCCESS);
	log_capture log;
	// A second wait on an image the collection already holds is refused before AcquireSync is
	// called, and the held bit stays set.
	EXPECT_EQ(t.c.waitKeyedMutex(0, 1000000), KVB_ERROR_NO_IMAGE_AVAILABLE);
	EXPECT_EQ(t.m[0].acquire_timeouts.size(), 1u) << "the second wait must not reach the mutex";
	EXPECT_EQ(log.count_containing("it was already acquired"), 1u);
	EXPECT_TRUE(t.c.held(0));
}

TEST(KeyedMutexCollection, ReleasingWhatWasNeverAcquired)
{
	two_images t;
	log_capture log;
	// Releasing an image that was never acquired fails without calling ReleaseSync.
	EXPECT_EQ(t.c.releaseKeyedMutex(1), KVB_ERROR_D3D);
	EXPECT_EQ(t.m[1].releases, 0);
	EXPECT_FALSE(t.c.held(1));
	EXPECT_EQ(log.count_containing("it was not acquired"), 1u);
}

struct acquire_case
{
	HRESULT hr;
	kvb_result want;
	bool held_after;
};

class KeyedMutexAcquire : public ::testing::TestWithParam<acquire_case>
{};

TEST_P(KeyedMutexAcquire, ResultAndHeldBit)
{
	two_images t;
	t.m[0].acquire_results.push_back(GetParam().hr);
	EXPECT_EQ(t.c.waitKeyedMutex(0, 1000000), GetParam().want);
	EXPECT_EQ(t.c.held(0), GetParam().held_after);
}

// Only S_OK sets the held bit. WAIT_TIMEOUT becomes KVB_TIMEOUT, and an abandoned wait or any
// failing HRESULT becomes KVB_ERROR_D3D. Both wait codes are non-negative, so they pass SUCCEEDED,
// and the collection has to recognise them by value.
INSTANTIATE_TEST_SUITE_P(Cases, KeyedMutexAcquire,
                         ::testing::Values(acquire_case{S_OK, KVB_SUCCESS, true},
                                           acquire_case{(HRESULT)WAIT_ABANDONED, KVB_ERROR_D3D, false},
                                           acquire_case{(HRESULT)WAIT_TIMEOUT, KVB_TIMEOUT, false},
                                           acquire_case{E_FAIL, KVB_ERROR_D3D, false},
                                           acquire_case{DXGI_ERROR_DEVICE_REMOVED, KVB_ERROR_D3D, false}));

TEST(KeyedMutexCollection, FailedReleaseKeepsTheImage)
{
	two_images t;
	ASSERT_EQ(t.c.waitKeyedMutex(0, 1000000), KVB_SUCCESS);
	t.m[0].release_results.push_back(E_FAIL);
	// A failed ReleaseSync leaves the image held, so a retry can still release it. Here the script
	// is empty by then, so the retry gets S_OK.
	EXPECT_EQ(t.c.releaseKeyedMutex(0), KVB_ERROR_D3D);
	EXPECT_TRUE(t.c.held(0));
	EXPECT_EQ(t.c.releaseKeyedMutex(0), KVB_SUCCESS);
}

TEST(KeyedMutexCollection, TimeOutsHandedToAcquireSync)
{
	const struct
	{
		int64_t ns;
		DWORD ms;
	} rows[] = {
	    {1999999, 1}, {INT64_MAX, INFINITE}, {0, 0}, {999999, 0}, {-5, 0}, {INT64_MAX - 1, INFINITE - 1},
	};
	// Nanoseconds convert to milliseconds by truncation: 1999999 gives 1, and 999999 gives 0.
	// Negative values clamp to 0. INT64_MAX alone maps to INFINITE, while INT64_MAX - 1 stops at
	// INFINITE - 1, so a finite wait never turns infinite.
	for (const auto &r : rows) {
		EXPECT_EQ(keyed_mutex_timeout_ms(r.ns), r.ms) << r.ns;
	}
	two_images t;
	// The same conversions are checked end to end, through waitKeyedMutex into the time-outs each
	// fake recorded.
	ASSERT_EQ(t.c.waitKeyedMutex(0, 1999999), KVB_SUCCESS);
	ASSERT_EQ(t.c.waitKeyedMutex(1, INT64_MAX), KVB_SUCCESS);
	EXPECT_EQ(t.m[0].acquire_timeouts, std::vector<DWORD>{1});
	EXPECT_EQ(t.m[1].acquire_timeouts, std::vector<DWORD>{INFINITE});
}

TEST(KeyedMutexCollection, ObjectWithoutKeyedMutexFailsInit)
{
	fake_keyed_mutex m;
	plain_object p;
	KeyedMutexCollection c(U_LOGGING_TRACE);
	IUnknown *objects[2] = {&m, &p};
	log_capture log;
	// Init fails on the object that has no keyed mutex, leaves the collection empty and gives back
	// the reference QueryInterface took on m.
	EXPECT_EQ(c.init(objects, 2), KVB_ERROR_D3D);
	EXPECT_EQ(c.size(), 0u);
	EXPECT_EQ(m.refs, 1u) << "what init took must be given back";
	EXPECT_EQ(log.count_containing("Error getting keyed mutex collection for swapchain"), 1u);
}

} // namespace
