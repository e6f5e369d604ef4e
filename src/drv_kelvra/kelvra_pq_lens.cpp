/*
 * Switches a weaver's lens between 2D and 3D, either at once on the caller's thread or through a
 * worker thread that applies recorded wishes. A request stores its wish in one atomic slot and
 * starts a worker only when it is the one to flip running from 0 to 1. The worker drains the slot,
 * clears running and checks again, so a wish stored in between is either taken by it or starts the
 * next worker. Stopping raises stop, waits for the exited signal and joins, and only then may the
 * record be freed.
 */
#include "kelvra_pq_lens.h"

#include "kelvra_pq_policy.h"

#include "u_logging.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// One lens and its worker; the wish slot holds -1 for none, 0 for 2D and 1 for 3D, and only the
// latest wish is kept.
struct kelvra_lens_switch
{
	const char *arm;
	bool async;
	int64_t dwell_ms;
	kelvra_lens_ops ops;

	std::atomic<int32_t> wish{-1};
	// 1 while a worker owns the wish slot; whoever exchanges it from 0 to 1 must start a worker or
	// already be one.
	std::atomic<uint8_t> running{0};
	std::atomic<uint8_t> stop{0};

	// Guards starting and joining the worker, and its exit signal.
	std::mutex mutex;
	std::condition_variable exited;
	// True from just before the thread starts until worker_body is done with the record; request
	// and stop wait on it before joining.
	bool thread_live = false;
	std::thread thread;
};

namespace {

double
now_ms()
{
	LARGE_INTEGER f, c;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&c);
	return f.QuadPart < 1 ? 0.0 : (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

const char *
mode_name(bool enable_3d)
{
	return enable_3d ? "3D" : "2D";
}

bool
switch_sync(kelvra_lens_switch *ls, bool enable_3d)
{
	double t0 = now_ms();
	bool ok = ls->ops.set_3d(ls->ops.ctx, enable_3d);
	if (!ok) {
		U_LOG_E("Failed to switch PQ %s display mode to %s", ls->arm, mode_name(enable_3d));
		return false;
	}
	U_LOG_W("PQ %s display mode switched to %s (sync lens, PQ call %.1f ms)", ls->arm, mode_name(enable_3d),
	        now_ms() - t0);
	return true;
}

void
apply_wishes(kelvra_lens_switch *ls)
{
	int32_t w = ls->wish.exchange(-1);
	while (w == 0 || w == 1) {
		// A 2D wish waits out the dwell, polling every 5 ms: with 75 ms, a 3D wish arriving at 40
		// ms replaces it and the lens goes straight to 3D, while a newer 2D wish is taken and
		// dropped without restarting the dwell.
		if (w == 0 && ls->dwell_ms > 0) {
			auto start = std::chrono::steady_clock::now();
			auto dwell = std::chrono::milliseconds(ls->dwell_ms);
			while (!ls->stop.load() && std::chrono::steady_clock::now() - start < dwell) {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				int32_t newer = ls->wish.exchange(-1);
				if (newer == 1) {
					U_LOG_W("PQ %s display mode: 2D wish withdrawn -- 3D re-asked inside the %lld ms dwell, "
					        "the lens is not moved through 2D (runtime #939)",
					        ls->arm, (long long)ls->dwell_ms);
					w = 1;
					break;
				}
			}
		}
		// Once stop is raised the taken wish is dropped rather than applied.
		if (ls->stop.load()) {
			return;
		}
		double t0 = now_ms();
		if (ls->ops.set_3d(ls->ops.ctx, w == 1)) {
			U_LOG_W("PQ %s display mode switched to %s (async lens, PQ call %.1f ms)", ls->arm,
			        mode_name(w == 1), now_ms() - t0);
		} else {
			U_LOG_E("Failed to switch PQ %s display mode to %s (async lens)", ls->arm, mode_name(w == 1));
		}
		w = ls->wish.exchange(-1);
	}
}

void
worker_body(kelvra_lens_switch *ls)
{
	try {
		for (;;) {
			apply_wishes(ls);
			ls->running.store(0);
			// Leaves unless a wish arrived after the drain and no requester claimed running in the
			// gap; a requester that did claim it waits for this thread to end, joins it and starts
			// a fresh worker.
			if (ls->stop.load() || ls->wish.load() < 0 || ls->running.exchange(1) != 0) {
				break;
			}
		}
	} catch (...) {
		ls->running.store(0);
		U_LOG_E("PQ %s async lens worker aborted on an exception", ls->arm);
	}
	std::lock_guard<std::mutex> lock(ls->mutex);
	ls->thread_live = false;
	ls->exited.notify_all();
}

} // namespace

int64_t
kelvra_lens_dwell_ms(const char *arm)
{
	// One value per arm for the process.
	static std::atomic<int64_t> cached[3] = {{-1}, {-1}, {-1}};
	// D3D11 uses slot 0, D3D12 slot 1 and any other arm slot 2; -1 marks an unread slot, and the
	// parser never returns a negative.
	size_t slot = std::strcmp(arm, "D3D11") == 0 ? 0 : (std::strcmp(arm, "D3D12") == 0 ? 1 : 2);
	int64_t v = cached[slot].load();
	if (v < 0) {
		v = kelvra_lens_dwell_ms_parse(std::getenv("HVN_KELVRA_LENS_2D_DWELL_MS"));
		cached[slot].store(v);
	}
	return v;
}

kelvra_lens_switch *
kelvra_lens_switch_create(const char *arm, bool async, int64_t dwell_ms, const kelvra_lens_ops *ops)
{
	if (ops == nullptr || ops->set_3d == nullptr) {
		return nullptr;
	}
	kelvra_lens_switch *ls = new (std::nothrow) kelvra_lens_switch;
	if (ls == nullptr) {
		return nullptr;
	}
	ls->arm = arm;
	ls->async = async;
	ls->dwell_ms = dwell_ms < 0 ? 0 : dwell_ms;
	ls->ops = *ops;
	return ls;
}

bool
kelvra_lens_switch_wish_taken(const kelvra_lens_switch *ls)
{
	return ls == nullptr || ls->wish.load() == -1;
}

bool
kelvra_lens_switch_request(kelvra_lens_switch *ls, bool enable_3d)
{
	if (ls == nullptr) {
		return false;
	}
	if (!ls->async) {
		return switch_sync(ls, enable_3d);
	}
	ls->wish.store(enable_3d ? 1 : 0);
	if (ls->running.exchange(1) == 0) {
		bool started = false;
		try {
			std::unique_lock<std::mutex> lock(ls->mutex);
			// A worker that just gave up its turn is still ending: let it.
			if (ls->thread.joinable() &&
			    ls->exited.wait_for(lock, std::chrono::milliseconds(1000), [ls] { return !ls->thread_live; })) {
				ls->thread.join();
			}
			if (!ls->thread.joinable()) {
				ls->thread_live = true;
				ls->thread = std::thread(worker_body, ls);
				started = true;
			}
		} catch (...) {
			std::lock_guard<std::mutex> lock(ls->mutex);
			ls->thread_live = false;
		}
		if (!started) {
			// No worker (could not start, or the last one is still
			// winding down): apply the wish here.
			ls->running.store(0);
			int32_t w = ls->wish.exchange(-1);
			if (w == 0 || w == 1) {
				return switch_sync(ls, w == 1);
			}
			return true;
		}
	}
	U_LOG_W("PQ %s display mode wish (%s) queued \xE2\x80\x94 async lens worker (#215)", ls->arm,
	        mode_name(enable_3d));
	return true;
}

bool
kelvra_lens_switch_stop(kelvra_lens_switch *ls, uint32_t timeout_ms)
{
	if (ls == nullptr) {
		return true;
	}
	// Set before waiting so the worker quits at its next check, including inside a dwell; it stays
	// set when the wait times out.
	ls->stop.store(1);
	bool ended = true;
	{
		std::unique_lock<std::mutex> lock(ls->mutex);
		if (ls->thread.joinable()) {
			// A call on the worker's own thread cannot join itself, so it reports not ended.
			if (ls->thread.get_id() == std::this_thread::get_id()) {
				ended = false;
			} else {
				ended = ls->exited.wait_for(lock, std::chrono::milliseconds(timeout_ms),
				                            [ls] { return !ls->thread_live; });
				if (ended) {
					lock.unlock();
					ls->thread.join();
				} else {
					U_LOG_E("PQ %s async lens worker did not stop within %u ms", ls->arm, timeout_ms);
				}
			}
		}
	}
	if (ended) {
		// Clearing stop and the pending wish leaves the record ready for later requests.
		ls->stop.store(0);
		ls->wish.store(-1);
	}
	return ended;
}

void
kelvra_lens_switch_destroy(kelvra_lens_switch **ls_ptr)
{
	if (ls_ptr == nullptr || *ls_ptr == nullptr) {
		return;
	}
	kelvra_lens_switch *ls = *ls_ptr;
	*ls_ptr = nullptr;
	if (!kelvra_lens_switch_stop(ls, 5000)) {
		// The worker still uses the record: leave it rather than free it
		// under a running thread.
		if (ls->thread.joinable()) {
			ls->thread.detach();
		}
		return;
	}
	delete ls;
}
