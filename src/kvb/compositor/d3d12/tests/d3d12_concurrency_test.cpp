// Sessions of the D3D12 compositor on several threads at once, as an
// application's multithreading case has them: each thread creates a
// compositor with a window of its own (so the window threads start
// together), swapchains, runs frames and destroys everything again, several
// rounds. Every round must end, each window created or refused cleanly, and
// the whole case within a bound: a deadlock between the window threads, the
// compositors' repaint threads and creation fails the case instead of
// hanging it.
#include "comp_d3d12.h"
#include "d3d12_test_device.h"
#include "test_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kThreads = 4;
constexpr uint32_t kRounds = 3;
constexpr uint32_t kFrames = 5;
// Far above what the case takes when nothing waits on anything stuck.
constexpr auto kBound = std::chrono::seconds(240);

// Where one thread is, for the report of a case that does not end.
struct thread_place
{
	std::atomic<const char *> step{"starting"};
	std::atomic<uint32_t> round{0};
};

struct outcome
{
	std::atomic<uint32_t> created{0};
	std::atomic<uint32_t> refused{0};
	std::atomic<uint32_t> frames{0};
	std::atomic<uint32_t> failures{0};
};

kvb_swapchain *
make_swapchain(kvb_compositor *xc)
{
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = 29; // R8G8B8A8_UNORM_SRGB
	info.sample_count = 1;
	info.width = 64;
	info.height = 64;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *sc = nullptr;
	return xc->create_swapchain(xc, &info, &sc) == KVB_SUCCESS ? sc : nullptr;
}

// One thread's rounds: a compositor with its own window, two swapchains,
// frames, then everything destroyed, swapchains first as an application's
// teardown does it. With app_factories the thread also makes a DXGI factory
// of its own before each session, as an application looking for its adapter
// does.
void
rounds(kvb_device *head, outcome *out, bool app_factories, thread_place *at)
{
	d3d12_test::device_set d;
	d3d12_test::make_device(d);
	if (!d.device) {
		out->failures++;
		return;
	}
	for (uint32_t round = 0; round < kRounds; round++) {
		at->round = round;
		if (app_factories) {
			at->step = "inside the application's own CreateDXGIFactory2 or its release";
			IDXGIFactory4 *f = nullptr;
			if (SUCCEEDED(CreateDXGIFactory2(0, __uuidof(IDXGIFactory4), reinterpret_cast<void **>(&f)))) {
				IDXGIAdapter1 *a = nullptr;
				if (SUCCEEDED(f->EnumAdapters1(0, &a))) {
					a->Release();
				}
				f->Release();
			}
		}
		at->step = "creating a compositor";
		kvb_compositor_native *xcn = nullptr;
		const kvb_result ret = comp_d3d12_compositor_create(head, nullptr, nullptr, d.device.get(), d.queue.get(),
		                                                    nullptr, nullptr, false, 0, 0, &xcn);
		if (ret != KVB_SUCCESS || xcn == nullptr) {
			// A window that cannot be made is refused, never waited for.
			out->refused++;
			continue;
		}
		out->created++;
		kvb_compositor *xc = &xcn->base;
		at->step = "making swapchains and beginning the session";
		kvb_swapchain *scs[2] = {make_swapchain(xc), make_swapchain(xc)};
		if (scs[0] == nullptr || scs[1] == nullptr) {
			out->failures++;
		}
		if (xc->begin_session(xc, nullptr) != KVB_SUCCESS) {
			out->failures++;
		}
		at->step = "running frames";
		for (uint32_t f = 0; f < kFrames; f++) {
			int64_t id = 0, display = 0, period = 0;
			kvb_layer_frame_data fd = {};
			if (xc->wait_frame(xc, &id, &display, &period) != KVB_SUCCESS ||
			    xc->begin_frame(xc, id) != KVB_SUCCESS || xc->layer_begin(xc, &fd) != KVB_SUCCESS ||
			    xc->layer_commit(xc, nullptr) != KVB_SUCCESS) {
				out->failures++;
				break;
			}
			out->frames++;
		}
		at->step = "ending the session and releasing the swapchains";
		xc->end_session(xc);
		for (kvb_swapchain *&sc : scs) {
			kvb_swapchain_reference(&sc, nullptr);
		}
		at->step = "destroying the compositor";
		xc->destroy(xc);
	}
	at->step = "done";
}

void
run_case(bool app_factories)
{
	test_system::head_config hc;
	hc.panel_width_pixels = 640;
	hc.panel_height_pixels = 360;
	kvb_device *head = test_system::head_device_create(hc);
	ASSERT_NE(head, nullptr);

	outcome out;
	std::mutex mutex;
	std::condition_variable cv;
	uint32_t done = 0;
	std::vector<std::thread> threads;
	thread_place at[kThreads];
	for (uint32_t t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			rounds(head, &out, app_factories, &at[t]);
			std::lock_guard<std::mutex> lock(mutex);
			done++;
			cv.notify_all();
		});
	}
	bool ended = false;
	{
		std::unique_lock<std::mutex> lock(mutex);
		ended = cv.wait_for(lock, kBound, [&] { return done == kThreads; });
	}
	if (!ended) {
		// The stuck threads cannot be joined: say what happened and end the
		// process, so that the case fails instead of hanging.
		fprintf(stderr,
		        "FAILED: %u of %u threads still inside their sessions after %lld s (%u compositors created, %u "
		        "refused, %u frames)\n",
		        kThreads - done, kThreads, (long long)kBound.count(), out.created.load(), out.refused.load(),
		        out.frames.load());
		for (uint32_t t = 0; t < kThreads; t++) {
			fprintf(stderr, "  thread %u, round %u: %s\n", t, at[t].round.load(), at[t].step.load());
		}
		fflush(stderr);
		TerminateProcess(GetCurrentProcess(), 3);
	}
	for (std::thread &t : threads) {
		t.join();
	}
	printf("%u compositors created, %u refused, %u frames\n", out.created.load(), out.refused.load(),
	       out.frames.load());
	EXPECT_EQ(out.failures.load(), 0u);
	EXPECT_EQ(out.created.load() + out.refused.load(), kThreads * kRounds);
	EXPECT_GT(out.created.load(), 0u) << "no session got its window";
	EXPECT_EQ(out.frames.load(), out.created.load() * kFrames);
	head->destroy(head);
}

} // namespace

TEST(D3D12Concurrency, SessionsWithWindowsOfTheirOwnOnSeveralThreadsEnd)
{
	run_case(false);
}

// The same while the application makes DXGI factories of its own. Under
// wined3d's OpenGL renderer this can deadlock inside the platform: the
// application's factory makes an OpenGL context with the X display locked
// and then waits for the X connection, whose hand-back a D3D12 swapchain's
// present thread has begun and cannot finish without that lock; the
// compositors' swapchain releases then wait behind both. No lock or wait of
// ours is in that cycle (the test list writes it out); the test prefix uses
// the Vulkan renderer, whose factories make no OpenGL context.
TEST(D3D12Concurrency, SessionsEndWhileTheApplicationMakesDxgiFactoriesOfItsOwn)
{
	run_case(true);
}
