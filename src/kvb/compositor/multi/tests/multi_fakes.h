// Fakes behind the real interfaces for the multi-client compositor's tests: a
// clock that only moves when something sleeps, a journaling native compositor
// to wrap, a journaling app pacer, swapchains that count their references,
// fences and semaphores that signal on command, an own window that can be
// closed, and an event sink.
#pragma once

#include "comp_base.h"
#include "comp_multi_private.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace multi_test {

constexpr int64_t kStart = 1000LL * 1000 * 1000 * 1000; // 1000 s
constexpr int64_t kPeriod = 16666666;
constexpr int64_t kMs = 1000 * 1000;

// The fake clock: advanced by sleeps and by waits on fences and semaphores.
struct clock
{
	std::atomic<int64_t> now{kStart};
	std::mutex mutex;
	std::vector<int64_t> sleeps; // every sleep's length, in order
};
clock &
the_clock();
void
clock_reset();
std::vector<int64_t>
clock_sleeps();

// One call the wrapped compositor received.
struct call
{
	std::string op;
	int64_t a = 0; // frame id, view count, blend mode ... by op
	int64_t b = 0;
	kvb_device *xdev = nullptr;
	std::vector<kvb_swapchain *> xscs;
	kvb_layer_data data{};
};

struct native_config
{
	bool layer_zone_3d = true;
	bool layer_cube = true;
	// How far ahead of now predict_frame puts the wake-up time.
	int64_t wake_ahead_ns = 0;
	// How far ahead of now predict_frame puts the display time.
	int64_t display_ahead_ns = 2 * kPeriod;
	// import_fence hands out this fence (null: the import fails).
	struct kvb_compositor_fence *fence = nullptr;
};

struct native
{
	kvb_compositor_native base;
	native_config config;
	std::mutex mutex;
	std::vector<call> calls;
	int64_t frame_id = -1;
	bool *destroyed = nullptr;
};

// Made with new; destroy through the interface (the system compositor does).
native *
native_create(const native_config &config = {});
std::vector<call>
native_calls(native *n);
std::vector<std::string>
native_ops(native *n);
void
native_clear(native *n);

// The app-pacer factory; every pacer journals into one shared list as
// "<pacer index> <op> <frame id>".
struct u_pacing_app_factory *
pacer_factory_create();
std::vector<std::string>
pacer_journal();
void
pacer_journal_clear();

// A swapchain that counts references; destroyed flips *destroyed.
struct swapchain
{
	kvb_swapchain base;
	bool destroyed = false;
};
swapchain *
swapchain_create();
// Drops the test's own reference.
void
swapchain_release(swapchain *sc);

// A fence that times out (advancing the fake clock by the timeout) until
// signal_after timeouts have passed; -1: never.
struct fence
{
	struct kvb_compositor_fence base;
	std::atomic<int> signal_after{-1};
	std::atomic<int> waits{0};
	std::atomic<bool> destroyed{false};
};
fence *
fence_create(int signal_after);

struct semaphore
{
	struct kvb_compositor_semaphore base;
	std::atomic<int> signal_after{-1};
	std::atomic<int> waits{0};
	std::atomic<bool> destroyed{false};
};
semaphore *
semaphore_create(int signal_after);

// An event sink that keeps what it gets.
struct sink
{
	kvb_session_event_sink base;
	std::mutex mutex;
	std::vector<kvb_session_event> events;
};
void
sink_init(sink *s);
std::vector<kvb_session_event>
sink_events(sink *s);

// The own window: valid until closed.
struct window_state
{
	int created = 0;
	int destroyed = 0;
	bool closed = false;
	bool refuse = false;
	uint32_t width = 0, height = 0;
	int32_t x = 0, y = 0;
	kvb_system_devices *xsysd = nullptr;
};
extern const struct multi_window_ops window_ops;

// The environment of the tests: fake clock, no main-loop thread (tests step
// the loop), the fake window with its state in ctx.
struct multi_env
env(window_state *window, uint64_t gpu_wait_limit_ns = 1000 * kMs);

} // namespace multi_test
