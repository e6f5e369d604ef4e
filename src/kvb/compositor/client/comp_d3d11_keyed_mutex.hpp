// The per-image hand-over of a D3D11 client swapchain's shared textures with
// the service: one keyed mutex per image, and which of them this process
// holds. Nothing here throws.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "kvb_results.h"
#include "u_logging.h"

#include <d3d11.h>
#include <dxgi.h>

#include <stdint.h>
#include <vector>

namespace hvn::client {

// AcquireSync's time-out for a wait of timeout_ns: INFINITE for the largest
// signed 64-bit value, else whole milliseconds (truncated; negative as 0).
DWORD
keyed_mutex_timeout_ms(int64_t timeout_ns);

class KeyedMutexCollection
{
public:
	explicit KeyedMutexCollection(enum u_logging_level log_level) : log_level_(log_level) {}
	~KeyedMutexCollection();
	KeyedMutexCollection(const KeyedMutexCollection &) = delete;
	KeyedMutexCollection &operator=(const KeyedMutexCollection &) = delete;

	// Takes the keyed mutex of each object (textures, in image order); drops
	// what it held before. KVB_ERROR_D3D when one has none.
	kvb_result
	init(IUnknown *const *objects, size_t count);

	// Acquires image index's keyed mutex with key 0.
	kvb_result
	waitKeyedMutex(uint32_t index, int64_t timeout_ns);

	// Releases image index's keyed mutex with key 0.
	kvb_result
	releaseKeyedMutex(uint32_t index);

	bool
	held(uint32_t index) const
	{
		return index < held_.size() && held_[index];
	}

	size_t
	size() const
	{
		return mutexes_.size();
	}

private:
	void
	clear();

	enum u_logging_level log_level_;
	std::vector<IDXGIKeyedMutex *> mutexes_;
	std::vector<bool> held_;
};

} // namespace hvn::client
