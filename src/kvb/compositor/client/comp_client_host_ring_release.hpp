// The release of an image of a host-memory swapchain, one for the Direct3D
// client compositors. A client reads its released images back at the
// commit: its release only queues the image's copy (host_ring_release) and
// notes the swapchain in its compositor's pending reads (pending_reads), in
// release order; the commit writes each pending read into a claimed slot of
// its ring and publishes it as the next frame (write_pending, through
// host_ring_write), before it names the frame id and calls the service. No
// free slot drops the frame (the ring counts it and says so once); a copy
// that fails or throws puts its slot back FREE. The native release happens
// whatever the queueing did: its failure is returned first, the queueing's
// after it.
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

// The whole release: step(bool &timed) first, what the client does with the
// image before the service hears of the release (its copy queued for the
// commit, or made into the ring at once); a kvb_result, a throw taken as
// error, timed set when there was something to time. Then the native
// swapchain's release whatever step did; its failure comes first.
template <typename Step>
kvb_result
host_ring_release(kvb_swapchain *native, uint32_t index, u_logging_level log_level, kvb_result error, Step &&step)
{
	kvb_result stepped = KVB_SUCCESS;
	bool timed = false;
	const int64_t start = os_monotonic_get_ns();
	try {
		stepped = step(timed);
	} catch (const std::exception &e) {
		U_LOG_IFL_E(log_level, "Error handing the image to the ring: %s", e.what());
		stepped = error;
	} catch (...) {
		U_LOG_IFL_E(log_level, "Error handing the image to the ring");
		stepped = error;
	}
	const int64_t step_end = os_monotonic_get_ns();
	const kvb_result ret = kvb_swapchain_release_image(native, index);
	const int64_t end = os_monotonic_get_ns();
	if (timed) {
		comp_client_host_ring_note_release(step_end - start, end - step_end, end);
	}
	return ret != KVB_SUCCESS ? ret : stepped;
}

// A swapchain's place in its compositor's reads pending until the commit:
// owner is the swapchain and ring its ring, both set when it is made.
template <typename T>
struct pending_read
{
	T *owner = nullptr;
	comp_client_host_ring *ring = nullptr;
	pending_read *prev = nullptr;
	pending_read *next = nullptr;
	bool pending = false;
	uint64_t replaced = 0; // pending reads a newer release replaced unread
};

// A compositor's pending reads, oldest release first. A second release of
// a swapchain before the commit replaces its read unread: sound because the
// service reads the rings only at the commit and takes each one's newest
// frame, so it would have freed the older one unread.
template <typename T>
struct pending_reads
{
	pending_read<T> *first = nullptr;
	pending_read<T> *last = nullptr;

	// Takes r out (its read is then done or dropped); nothing when it has
	// none.
	void
	unlink(pending_read<T> &r)
	{
		if (!r.pending) {
			return;
		}
		(r.prev != nullptr ? r.prev->next : first) = r.next;
		(r.next != nullptr ? r.next->prev : last) = r.prev;
		r.prev = nullptr;
		r.next = nullptr;
		r.pending = false;
	}

	// r last, its earlier read (if any) replaced and counted.
	void
	append(pending_read<T> &r)
	{
		if (r.pending) {
			r.replaced++;
			unlink(r);
		}
		r.pending = true;
		r.prev = last;
		(last != nullptr ? last->next : first) = &r;
		last = &r;
	}

	// Every swapchain out, for a compositor that goes before them.
	void
	unlink_all()
	{
		while (first != nullptr) {
			unlink(*first);
		}
	}
};

// Every pending read into its ring, oldest release first, each unlinked and
// then published as ++frame_id once read(T *, uint8_t *dst, uint32_t pitch)
// wrote it (as the copy of host_ring_write); the first failure is returned,
// the other reads are done all the same.
template <typename T, typename Read>
kvb_result
write_pending(pending_reads<T> &reads, uint64_t &frame_id, u_logging_level log_level, kvb_result error, Read &&read)
{
	kvb_result first = KVB_SUCCESS;
	while (reads.first != nullptr) {
		pending_read<T> &r = *reads.first;
		reads.unlink(r);
		T *owner = r.owner;
		bool claimed = false;
		const kvb_result ret = host_ring_write(
		    *r.ring, frame_id, log_level, error,
		    [&read, owner](uint8_t *dst, uint32_t pitch) { return read(owner, dst, pitch); }, claimed);
		if (first == KVB_SUCCESS) {
			first = ret;
		}
	}
	return first;
}

} // namespace hvn::client
