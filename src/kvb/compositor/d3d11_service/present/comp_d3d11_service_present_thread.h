// An application window's presents, off the render thread. The render
// thread draws a frame into the window's back buffer and hands the present
// to the window's present thread; it never waits for one: while a present
// is in flight the window takes no new frame (its next weave or repaint
// waits for a later round), and each present's result is picked up by a
// later round. Every wait here is bounded; a thread stuck in a present is
// left to finish on its own (its state outlives the owner).
#pragma once

#include <d3d11.h>
#include <dxgi1_2.h>
#include <stdint.h>

#include <mutex>

struct svc_present_thread;

// One present as the thread ran it.
struct svc_present_result
{
	HRESULT hr;
	int64_t start_ns;
	int64_t end_ns;
	bool paced;
	bool flat;        // an unfocused window's flat repaint
	int64_t shown_id; // the frame id the back buffer held
	int64_t gpu_ns;   // the wait for the frame's drawing before the present
	bool gpu_done;    // the drawing finished within the wait
};

// The frame's drawing, finished before its present is timed: asked with
// ctx until it answers true or SVC_PRESENT_GPU_WAIT_MS passed. The present
// itself runs under device_lock, the device's present lock: every present
// on a device takes it, whatever thread makes it (under Wine two presents
// that wait for the device's frame latency at once can lose a wake-up and
// wait for ever).
struct svc_present_gate
{
	bool (*done)(void *ctx);
	void *ctx;
	std::timed_mutex *device_lock;
};

#define SVC_PRESENT_GPU_WAIT_MS 500
// The longest a present waits for the device's present lock; a present
// that could not take it in that time is not made and answers
// SVC_PRESENT_LOCK_BUSY (another present on the device has not returned).
#define SVC_PRESENT_LOCK_WAIT_MS 100
#define SVC_PRESENT_LOCK_BUSY ((HRESULT)0x887A7701L)

// The present call: sync interval 1 when paced, else 0 without waiting,
// under device_lock when there is one.
typedef HRESULT (*svc_present_call)(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock);

// Null when the thread cannot be started. wake (may be null) is set after
// every present the thread ran, so that the owner's loop hands the window
// its next frame at once instead of at its next timed round; the thread
// keeps its own duplicate of it.
svc_present_thread *
svc_present_thread_create(HANDLE wake);

// Hands one present over; false (nothing handed over) while a present is in
// flight or waiting.
bool
svc_present_thread_submit(svc_present_thread *t,
                          IDXGISwapChain1 *chain,
                          bool paced,
                          bool flat,
                          int64_t shown_id,
                          svc_present_gate gate);

// A present is in flight or waiting.
bool
svc_present_thread_busy(svc_present_thread *t);

// The oldest result not taken yet; false when there is none.
bool
svc_present_thread_take(svc_present_thread *t, svc_present_result *out);

// Waits at most timeout_ms until no present is in flight or waiting.
bool
svc_present_thread_wait_idle(svc_present_thread *t, uint32_t timeout_ms);

// Stops the thread: waits at most timeout_ms for a present in flight; false
// when one was still running (the thread then ends after it, on its own).
// Results not taken are dropped. *t becomes null.
bool
svc_present_thread_destroy(svc_present_thread **t, uint32_t timeout_ms);

// Test seam: replaces the present call of every present thread (null
// restores the swap chain's Present).
void
svc_present_thread_set_call(svc_present_call call);

// The present call in force.
HRESULT
svc_present_thread_call(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock);

// The swap chain's own present (what the call does without a test seam).
// SVC_PRESENT_LOCK_BUSY when device_lock stayed held SVC_PRESENT_LOCK_WAIT_MS.
HRESULT
svc_present_chain(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock);
