// The present thread of an application window (comp_d3d11_service_present_thread.h).
#include "comp_d3d11_service_present_thread.h"
#include "comp_d3d11_service_multi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Replacement present function read by svc_present_thread_call on every present; while it is null,
// svc_present_chain is used. It is atomic so it can be swapped while present threads run.
std::atomic<svc_present_call> g_call{nullptr};


// What the owner and the thread share; the thread holds its own reference,
// so a thread left in a present finds it alive when it returns.
struct present_state
{
	std::mutex lock;
	std::condition_variable wake; // a present waiting, or the stop
	std::condition_variable idle; // a present done, or the thread gone
	com_ref<IDXGISwapChain1> chain;
	// waiting is set from a submit until the thread picks the present up, and in_flight from then
	// until its result is queued. Submit refuses while either is true, so there is at most one
	// present outstanding.
	bool waiting = false;
	bool in_flight = false;
	bool paced = false;
	bool flat = false;
	int64_t shown_id = 0;
	svc_present_gate gate = {nullptr, nullptr, nullptr};
	bool stop = false;
	bool exited = false;
	std::deque<svc_present_result> results;
	HANDLE owner_wake = nullptr; // the thread's own duplicate, closed with the state

	~present_state()
	{
		if (owner_wake != nullptr) {
			CloseHandle(owner_wake);
		}
	}
};

// Results kept for the render thread; a render thread that stopped taking
// them loses the oldest.
constexpr size_t k_max_results = 64;

// Waits (bounded, polling every millisecond) for the frame's drawing.
bool
wait_gate(const svc_present_gate &gate, int64_t *waited_ns)
{
	// With no done callback the frame counts as drawn at once, and waited_ns keeps its caller's
	// value.
	if (gate.done == nullptr) {
		return true;
	}
	const int64_t start = svc_pipeline_now_ns();
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SVC_PRESENT_GPU_WAIT_MS);
	// Checked once before the loop, so a frame that has already finished drawing costs no sleep.
	bool done = gate.done(gate.ctx);
	while (!done && std::chrono::steady_clock::now() < deadline) {
		Sleep(1);
		done = gate.done(gate.ctx);
	}
	*waited_ns = svc_pipeline_now_ns() - start;
	return done;
}

void
run(std::shared_ptr<present_state> st)
{
	std::unique_lock<std::mutex> g(st->lock);
	while (true) {
		// Bounded: the stop flag is looked at every 100 ms at worst.
		st->wake.wait_for(g, std::chrono::milliseconds(100), [&] { return st->stop || st->waiting; });
		if (st->stop) {
			break;
		}
		if (!st->waiting) {
			continue;
		}
		// The chain and gate are taken out of the state before unlocking, so a later submit or
		// destroy cannot change what this present uses.
		st->waiting = false;
		st->in_flight = true;
		com_ref<IDXGISwapChain1> chain = std::move(st->chain);
		svc_present_result r = {S_OK, 0, 0, st->paced, st->flat, st->shown_id, 0, true};
		const svc_present_gate gate = st->gate;
		// The gate wait and Present can block, so they run without the lock; busy, take and
		// wait_idle stay responsive and see in_flight meanwhile.
		g.unlock();
		r.gpu_done = wait_gate(gate, &r.gpu_ns);
		r.start_ns = svc_pipeline_now_ns();
		r.hr = svc_present_thread_call(chain.get(), r.paced, gate.device_lock);
		r.end_ns = svc_pipeline_now_ns();
		chain.reset();
		g.lock();
		st->in_flight = false;
		// For example, with 64 unread results a 65th drops the oldest.
		if (st->results.size() >= k_max_results) {
			st->results.pop_front();
		}
		st->results.push_back(r);
		st->idle.notify_all();
		// Signals the owner's event so a render thread blocked on it learns that a result is ready
		// to take.
		if (st->owner_wake != nullptr) {
			SetEvent(st->owner_wake);
		}
	}
	// Set under the lock, so a submit after this point is refused.
	st->exited = true;
	st->idle.notify_all();
}

} // namespace

struct svc_present_thread
{
	std::shared_ptr<present_state> st;
	std::thread thread;
};

HRESULT
svc_present_chain(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock)
{
	std::unique_lock<std::timed_mutex> lock;
	if (device_lock != nullptr) {
		// Timed try-lock: if the device lock is not free within SVC_PRESENT_LOCK_WAIT_MS, nothing
		// is presented and the busy code is returned.
		lock = std::unique_lock<std::timed_mutex>(*device_lock, std::chrono::milliseconds(SVC_PRESENT_LOCK_WAIT_MS));
		if (!lock.owns_lock()) {
			return SVC_PRESENT_LOCK_BUSY;
		}
	}
	// Paced presents use sync interval 1. Unpaced ones use interval 0 with
	// DXGI_PRESENT_DO_NOT_WAIT, which makes Present return an error instead of blocking when it
	// cannot queue the frame.
	return chain->Present(paced ? 1 : 0, paced ? 0 : DXGI_PRESENT_DO_NOT_WAIT);
}

HRESULT
svc_present_thread_call(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock)
{
	svc_present_call call = g_call.load();
	return call != nullptr ? call(chain, paced, device_lock) : svc_present_chain(chain, paced, device_lock);
}

void
svc_present_thread_set_call(svc_present_call call)
{
	g_call = call;
}

svc_present_thread *
svc_present_thread_create(HANDLE wake)
{
	auto *t = new (std::nothrow) svc_present_thread();
	if (t == nullptr) {
		return nullptr;
	}
	try {
		t->st = std::make_shared<present_state>();
		// The duplicate only needs EVENT_MODIFY_STATE for SetEvent. If duplication fails the
		// handle stays null and the thread simply never signals.
		if (wake != nullptr && !DuplicateHandle(GetCurrentProcess(), wake, GetCurrentProcess(), &t->st->owner_wake,
		                                        EVENT_MODIFY_STATE, FALSE, 0)) {
			t->st->owner_wake = nullptr;
		}
		// The thread gets its own shared_ptr, so the state outlives this object if the thread is
		// detached.
		t->thread = std::thread(run, t->st);
	} catch (...) {
		delete t;
		return nullptr;
	}
	return t;
}

bool
svc_present_thread_submit(svc_present_thread *t,
                          IDXGISwapChain1 *chain,
                          bool paced,
                          bool flat,
                          int64_t shown_id,
                          svc_present_gate gate)
{
	if (t == nullptr || chain == nullptr) {
		return false;
	}
	std::lock_guard<std::mutex> g(t->st->lock);
	// A caller must wait until the previous present has finished before it can submit another.
	if (t->st->waiting || t->st->in_flight || t->st->exited) {
		return false;
	}
	chain->AddRef();
	t->st->chain = com_ref<IDXGISwapChain1>(chain);
	t->st->paced = paced;
	t->st->flat = flat;
	t->st->shown_id = shown_id;
	t->st->gate = gate;
	t->st->waiting = true;
	t->st->wake.notify_one();
	return true;
}

bool
svc_present_thread_busy(svc_present_thread *t)
{
	if (t == nullptr) {
		return false;
	}
	std::lock_guard<std::mutex> g(t->st->lock);
	return t->st->waiting || t->st->in_flight;
}

bool
svc_present_thread_take(svc_present_thread *t, svc_present_result *out)
{
	if (t == nullptr) {
		return false;
	}
	std::lock_guard<std::mutex> g(t->st->lock);
	if (t->st->results.empty()) {
		return false;
	}
	*out = t->st->results.front();
	t->st->results.pop_front();
	return true;
}

bool
svc_present_thread_wait_idle(svc_present_thread *t, uint32_t timeout_ms)
{
	if (t == nullptr) {
		return true;
	}
	std::unique_lock<std::mutex> g(t->st->lock);
	// A thread that has exited counts as idle, so the caller does not wait out the full timeout.
	return t->st->idle.wait_for(g, std::chrono::milliseconds(timeout_ms),
	                            [&] { return t->st->exited || (!t->st->waiting && !t->st->in_flight); });
}

bool
svc_present_thread_destroy(svc_present_thread **tp, uint32_t timeout_ms)
{
	svc_present_thread *t = tp != nullptr ? *tp : nullptr;
	if (t == nullptr) {
		return true;
	}
	*tp = nullptr;
	bool exited = false;
	{
		std::unique_lock<std::mutex> g(t->st->lock);
		t->st->stop = true;
		// A present already in flight still finishes, and its result is queued.
		t->st->waiting = false; // a present not started yet is dropped
		t->st->chain.reset();
		t->st->wake.notify_one();
		exited = t->st->idle.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return t->st->exited; });
	}
	// The thread is joined only once it has reported exit. Otherwise it is detached and keeps
	// running on its own reference to the state, and false tells the caller that a present may
	// still be in progress.
	if (exited) {
		t->thread.join();
	} else {
		t->thread.detach();
	}
	delete t;
	return exited;
}
