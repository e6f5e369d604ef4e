// The release of an image of a host-memory swapchain, one for the Direct3D
// client compositors: the image's pixels into a claimed slot of the ring,
// the slot published as the next frame, then the native swapchain's own
// release. No free slot drops the frame (the ring counts it and says so
// once); a copy that fails or throws puts its slot back FREE. The native
// release happens whatever the copy did: its failure is returned first,
// the copy's after it. The write into the ring alone (host_ring_write) is
// also what a client that reads its released images back later calls then.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_client_host_ring.h"
#include "kvb_swapchain.h"
#include "os_time.h"
#include "u_logging.h"

#include <stdint.h>

#include <exception>

namespace hvn::client {

// Claims a slot of an active ring and publishes it as ++frame_id once
// copy(uint8_t *dst, uint32_t row_pitch) wrote every layer of the image into
// dst (layer l at l x height rows of row_pitch). Anything but KVB_SUCCESS
// from copy (or a throw, reported as error) puts the slot back FREE and
// leaves frame_id. No free slot drops the frame (counted by the ring) and is
// no error. claimed says whether a slot was claimed (copy ran).
template <typename Copy>
kvb_result
host_ring_write(comp_client_host_ring &ring,
                uint64_t &frame_id,
                u_logging_level log_level,
                kvb_result error,
                Copy &&copy,
                bool &claimed)
{
	uint32_t slot = 0;
	uint8_t *dst = ring.active ? comp_client_host_ring_claim(&ring, &slot) : nullptr;
	claimed = dst != nullptr;
	if (dst == nullptr) {
		return KVB_SUCCESS;
	}
	kvb_result copied = KVB_SUCCESS;
	try {
		copied = copy(dst, ring.ring.stamp.row_pitch);
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level, "Error handing the image to the ring: %s", e.what());
		copied = error;
	} catch (...) {
		U_LOG_IFL_E(log_level, "Error handing the image to the ring");
		copied = error;
	}
	if (copied == KVB_SUCCESS) {
		comp_client_host_ring_publish(&ring, slot, ++frame_id);
	} else {
		comp_client_host_ring_abandon(&ring, slot);
	}
	return copied;
}

// The whole release with the copy into the ring first (copy as for
// host_ring_write; has_image false copies nothing).
template <typename Copy>
kvb_result
host_ring_release(comp_client_host_ring &ring,
                  uint64_t &frame_id,
                  bool has_image,
                  kvb_swapchain *native,
                  uint32_t index,
                  u_logging_level log_level,
                  kvb_result error,
                  Copy &&copy)
{
	kvb_result copied = KVB_SUCCESS;
	bool claimed = false;
	const int64_t start = os_monotonic_get_ns();
	if (has_image) {
		copied = host_ring_write(ring, frame_id, log_level, error, copy, claimed);
	}
	const int64_t copy_end = os_monotonic_get_ns();
	const kvb_result ret = kvb_swapchain_release_image(native, index);
	const int64_t end = os_monotonic_get_ns();
	if (claimed) {
		comp_client_host_ring_note_release(copy_end - start, end - copy_end, end);
	}
	return ret != KVB_SUCCESS ? ret : copied;
}

} // namespace hvn::client
