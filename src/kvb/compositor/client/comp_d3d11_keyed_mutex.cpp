// The keyed-mutex hand-over of a D3D11 client swapchain
// (comp_d3d11_keyed_mutex.hpp).
#include "comp_d3d11_keyed_mutex.hpp"

#include "u_pretty_print.h"

#include <stdarg.h>
#include <stdio.h>

#include <exception>

namespace hvn::client {

namespace {

// The system's text for an HRESULT.
struct hr_text
{
	// Formats the system message for hr into a fixed 256-byte buffer at construction, so the text
	// lives as long as the object; a temporary's c_str() stays valid to the end of its full
	// expression, as in releaseKeyedMutex's log call.
	char buf[256];
	explicit hr_text(HRESULT hr) { u_win32_error_string(buf, sizeof(buf), (uint32_t)hr, true); }
	const char *
	c_str() const
	{
		return buf;
	}
};

void
debug_line(const char *fmt, ...)
{
	// vsnprintf cuts longer lines to 255 characters plus the terminator; the line then goes to the
	// debugger output, not to the log.
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	OutputDebugStringA(buf);
}

} // namespace

DWORD
keyed_mutex_timeout_ms(int64_t timeout_ns)
{
	// INT64_MAX is the caller's wait-forever value and maps to INFINITE before any division is
	// done.
	if (timeout_ns == INT64_MAX) {
		return INFINITE;
	}
	if (timeout_ns <= 0) {
		return 0;
	}
	// Whole milliseconds, truncated: 2,500,000 ns gives 2 ms, while 999,999 ns gives 0, which
	// AcquireSync treats as a poll.
	const int64_t ms = timeout_ns / 1000000;
	// INFINITE is only for the largest value: cap just below it.
	return ms >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)ms;
}

KeyedMutexCollection::~KeyedMutexCollection()
{
	// Gives back every COM reference the collection took in init.
	clear();
}

void
KeyedMutexCollection::clear()
{
	// Releases each mutex reference and empties both vectors; held_ flags are dropped with them
	// without a ReleaseSync.
	for (IDXGIKeyedMutex *m : mutexes_) {
		if (m != nullptr) {
			m->Release();
		}
	}
	mutexes_.clear();
	held_.clear();
}

kvb_result
KeyedMutexCollection::init(IUnknown *const *objects, size_t count)
{
	debug_line("[Halvorn] KeyedMutexCollection::init: %zu images\n", count);
	try {
		// Starting from empty makes init repeatable: the previous mutexes' references go before
		// the new ones are taken.
		clear();
		for (size_t i = 0; i < count; i++) {
			IDXGIKeyedMutex *m = nullptr;
			// A null object counts as a failure with E_POINTER, so the log shows a reason rather
			// than the call dereferencing null.
			const HRESULT hr = objects[i] == nullptr
			                       ? E_POINTER
			                       : objects[i]->QueryInterface(__uuidof(IDXGIKeyedMutex),
			                                                    reinterpret_cast<void **>(&m));
			if (FAILED(hr) || m == nullptr) {
				const hr_text text(hr);
				debug_line("[Halvorn] KeyedMutex[%zu] FAILED: %s\n", i, text.c_str());
				U_LOG_IFL_E(log_level_, "Error getting keyed mutex collection for swapchain: %s", text.c_str());
				// All or nothing: at the first image without a keyed mutex, everything taken so
				// far is released and size() is 0 again.
				clear();
				return KVB_ERROR_D3D;
			}
			debug_line("[Halvorn] KeyedMutex[%zu]: acquired from texture %p\n", i, (void *)objects[i]);
			mutexes_.push_back(m);
		}
		// held_ runs parallel to mutexes_, one flag per image, and none is held yet.
		held_.assign(mutexes_.size(), false);
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level_, "Error getting keyed mutex collection for swapchain: %s", e.what());
		clear();
		return KVB_ERROR_D3D;
	} catch (...) {
		U_LOG_IFL_E(log_level_, "Error getting keyed mutex collection for swapchain");
		clear();
		return KVB_ERROR_D3D;
	}
	debug_line("[Halvorn] KeyedMutexCollection::init SUCCESS: %zu mutexes\n", mutexes_.size());
	return KVB_SUCCESS;
}

kvb_result
KeyedMutexCollection::waitKeyedMutex(uint32_t index, int64_t timeout_ns)
{
	if (index >= mutexes_.size()) {
		U_LOG_IFL_E(log_level_, "Could not acquire the keyed mutex for image %d", (int)index);
		return KVB_ERROR_D3D;
	}
	// A second acquire of an image this process already holds is refused as no-image-available and
	// never reaches AcquireSync.
	if (held_[index]) {
		U_LOG_IFL_W(log_level_, "Will not acquire the keyed mutex for image %d - it was already acquired!",
		            (int)index);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	try {
		// Key 0 on both sides: acquire and release use the same key, so the mutex passes back and
		// forth between the processes on key 0.
		const HRESULT hr = mutexes_[index]->AcquireSync(0, keyed_mutex_timeout_ms(timeout_ns));
		// WAIT_ABANDONED and WAIT_TIMEOUT are positive codes that FAILED() does not catch, so both
		// are checked first.
		if (hr == static_cast<HRESULT>(WAIT_ABANDONED)) {
			U_LOG_IFL_E(log_level_,
			            "Could not acquire the keyed mutex for image %d due to it being in an inconsistent state",
			            (int)index);
			return KVB_ERROR_D3D;
		}
		if (hr == static_cast<HRESULT>(WAIT_TIMEOUT)) {
			return KVB_TIMEOUT;
		}
		if (FAILED(hr)) {
			U_LOG_IFL_E(log_level_, "Could not acquire the keyed mutex for image %d", (int)index);
			return KVB_ERROR_D3D;
		}
		// Marked held only on success, so a time-out leaves the image free for a later wait.
		held_[index] = true;
		return KVB_SUCCESS;
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level_, "Error acquiring keyed mutex for image %d: %s", (int)index, e.what());
		return KVB_ERROR_D3D;
	} catch (...) {
		U_LOG_IFL_E(log_level_, "Error acquiring keyed mutex for image %d: %s", (int)index, "unknown");
		return KVB_ERROR_D3D;
	}
}

kvb_result
KeyedMutexCollection::releaseKeyedMutex(uint32_t index)
{
	// An image not acquired through waitKeyedMutex is refused without calling ReleaseSync, an
	// out-of-range index included.
	if (index >= mutexes_.size() || !held_[index]) {
		U_LOG_IFL_W(log_level_, "Will not release the keyed mutex for image %d - it was not acquired!", (int)index);
		return KVB_ERROR_D3D;
	}
	try {
		const HRESULT hr = mutexes_[index]->ReleaseSync(0);
		if (FAILED(hr)) {
			U_LOG_IFL_E(log_level_, "ReleaseSync failed: %s", hr_text(hr).c_str());
			U_LOG_IFL_E(log_level_, "Could not release the keyed mutex for image %d", (int)index);
			return KVB_ERROR_D3D;
		}
		// On failure the flag stays set, so the image still counts as held and may be released
		// again.
		held_[index] = false;
		return KVB_SUCCESS;
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level_, "Error releasing keyed mutex %d: %s", (int)index, e.what());
		return KVB_ERROR_D3D;
	} catch (...) {
		U_LOG_IFL_E(log_level_, "Error releasing keyed mutex %d", (int)index);
		return KVB_ERROR_D3D;
	}
}

} // namespace hvn::client
