// The D3D11 weaver wrapper against the PQ runtime stand-in, one fresh child
// process per case: creation in the background with its retries, wishes
// and window re-binds recorded while creating, destroy during creation, the
// in-place reconnect after a service restart, and teardown waiting for a
// lens switch in flight.

#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_loader.h"

#include "child_process.h"
#include "kelvra_child_check.h"
#include "kelvra_test_journal.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "pq_standin_control.h"
#include "pq_standin_runtime.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using hvn_test::child_result;
using hvn_test::pq_standin_folder;
using hvn_test::pq_standin_service;
using hvn_test::run_child;

namespace {

// A D3D11 device and a hidden window, as a display processor has them.
struct d3d11_host
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	HWND window = nullptr;
	HWND other_window = nullptr;

	d3d11_host()
	{
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
		                  nullptr, &context);
		window = CreateWindowExA(0, "STATIC", "kelvra weaver test", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr,
		                         nullptr, nullptr);
		other_window = CreateWindowExA(0, "STATIC", "kelvra weaver test 2", WS_POPUP, 0, 0, 64, 64, nullptr,
		                               nullptr, nullptr, nullptr);
		CHILD_CHECK(device != nullptr && context != nullptr && window != nullptr, "D3D11 device and window");
	}
	~d3d11_host()
	{
		DestroyWindow(other_window);
		DestroyWindow(window);
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
};

/*
 * Child scenarios.
 */

// The panel is identified only after two failed attempts; wishes made
// meanwhile are applied when the weaver comes up.
int
child_async_retries()
{
	pq_standin_service service({"--count", "0"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create_async(0.2, host.device, host.context, host.window, 512, 512, &w) == 0 &&
	                w != nullptr,
	            "async create hands out a record");
	CHILD_CHECK(!kelvrapq_d3d11_is_ready(w), "not ready while creating");
	kelvrapq_d3d11_weave(w); // a flat frame: logged, nothing drawn
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D wish recorded");
	CHILD_CHECK(kelvrapq_d3d11_set_window(w, host.other_window), "window recorded");
	CHILD_CHECK(wait_for([&] { return log.count_containing("create attempt 2 failed — retrying in 5 s") == 1; }, 9000),
	            "two failed attempts");
	CHILD_CHECK(service.command("count 1"), "panel identified");
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 9000), "ready once the panel is identified");
	CHILD_CHECK(log.count("Kelvra D3D11 async weaver: create attempt 1 failed — retrying in 5 s") == 1, "attempt 1");
	CHILD_CHECK(log.count("Kelvra D3D11 weaver READY (async create, attempt 3)") == 1, "ready at attempt 3");
	CHILD_CHECK(log.count_containing("applied recorded window re-bind") == 1, "window applied");
	CHILD_CHECK(log.count("Kelvra D3D11 async weaver: applied recorded lens wish (3D)") == 1, "3D wish applied");
	uint8_t is_3d = 0;
	CHILD_CHECK(kelvrapq_d3d11_get_lens_state(w, &is_3d, 0, 0) && is_3d == 1, "lens in 3D");
	CHILD_CHECK(log.count("kelvrapq_d3d11_weave called with null instance or weaver") == 1, "flat weave line");
	kelvrapq_d3d11_destroy(&w);
	CHILD_CHECK(w == nullptr, "pointer cleared");
	return g_failures;
}

// Destroy while the first attempt still fails: the worker frees the record.
int
child_destroy_while_creating()
{
	pq_standin_service service({"--count", "0"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create_async(0.1, host.device, host.context, host.window, 512, 512, &w) == 0,
	            "async create");
	CHILD_CHECK(wait_for([&] { return log.count_containing("create attempt 1 failed") == 1; }, 3000), "attempt 1");
	kelvrapq_d3d11_destroy(&w);
	CHILD_CHECK(w == nullptr, "pointer cleared");
	CHILD_CHECK(log.count("Kelvra D3D11 weaver destroy while async create pending — worker will clean up") == 1,
	            "handed to the worker");
	// The worker looks every 100 ms; it must not try again after the destroy.
	Sleep(600);
	CHILD_CHECK(log.count_containing("create attempt 2") == 0, "no attempt after destroy");
	CHILD_CHECK(log.count_containing("READY") == 0, "never ready");
	return g_failures;
}

// A service restart while ready: one reconnect, the last mode again.
int
child_reconnect()
{
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create(2.0, host.device, host.context, host.window, 512, 512, &w) == 0, "create");
	if (w == nullptr) {
		return g_failures;
	}
	kelvrapq_d3d11_set_async_lens(w, false);
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D");
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 0, "healthy");
	CHILD_CHECK(service.command("generation"), "bump");
	// The backend's identity is cached for a moment: poll as the display
	// processor does until the restart is seen.
	CHILD_CHECK(wait_for([&] { return kelvrapq_d3d11_poll_backend_state(w) == 1; }, 3000), "restart seen");
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 1, "second poll while reconnecting");
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 8000), "reconnected");
	CHILD_CHECK(log.count_containing("reconnecting weaver in place, attempt 1") == 1, "armed once");
	CHILD_CHECK(log.count_containing("reconnecting weaver in place, attempt 2") == 0, "not armed twice");
	CHILD_CHECK(kelvrapq_d3d11_reconnects(w) == 1, "one reconnect");
	CHILD_CHECK(log.count_containing("PQ weaver reconnected (generation") == 1, "reconnected line");
	CHILD_CHECK(kelvrapq_d3d11_poll_backend_state(w) == 0, "healthy again");
	uint8_t is_3d = 0;
	CHILD_CHECK(kelvrapq_d3d11_get_lens_state(w, &is_3d, 0, 0) && is_3d == 1, "3D again on the new lens");
	kelvrapq_d3d11_destroy(&w);
	return g_failures;
}

// A reconnect while the lens worker is inside a slow switch: the lens is
// destroyed only after the switch returned.
int
child_reconnect_during_lens_switch()
{
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	d3d11_host host;
	log_capture log;
	kelvrapq_d3d11 *w = nullptr;
	CHILD_CHECK(kelvrapq_d3d11_create(2.0, host.device, host.context, host.window, 512, 512, &w) == 0, "create");
	if (w == nullptr) {
		return g_failures;
	}
	CHILD_CHECK(kelvrapq_d3d11_request_display_mode(w, true), "3D queued");
	CHILD_CHECK(wait_for([] { return journal().find("pqLensEnable") != std::string::npos; }, 2000),
	            "the switch started");
	CHILD_CHECK(service.command("generation"), "bump");
	CHILD_CHECK(wait_for([&] { return kelvrapq_d3d11_poll_backend_state(w) == 1; }, 3000), "reconnect armed");
	CHILD_CHECK(kelvrapq_d3d11_wait_ready(w, 8000), "reconnected");
	CHILD_CHECK(journal().find("pqDestroyLens") != std::string::npos, "old lens destroyed");
	CHILD_CHECK(journal().find("LENS_DESTROYED_WHILE_SWITCHING") == std::string::npos,
	            "lens destroyed under a running switch");
	kelvrapq_d3d11_destroy(&w);
	return g_failures;
}

const std::vector<hvn_test::child_scenario> scenarios = {
    {"async_retries", child_async_retries},
    {"destroy_while_creating", child_destroy_while_creating},
    {"reconnect", child_reconnect},
    {"reconnect_during_lens_switch", child_reconnect_during_lens_switch},
};

struct script_file
{
	std::string path;
	explicit script_file(const std::string &json)
	{
		char dir[MAX_PATH];
		GetTempPathA(MAX_PATH, dir);
		path = std::string(dir) + "kelvra_weaver_script_" + std::to_string(GetCurrentProcessId()) + ".json";
		hvn_test::write_file(path, json);
	}
	~script_file() { DeleteFileA(path.c_str()); }
};

void
expect_child_ok(const child_result &r)
{
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
}

std::string
runtime()
{
	return pq_standin_folder() + "\\KelvraPQ_runtime.dll";
}

} // namespace

TEST(KelvraD3D11Weaver, AsyncCreationRetriesAndAppliesRecordedWishes)
{
	expect_child_ok(run_child("async_retries", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraD3D11Weaver, DestroyDuringCreationLeavesTheRecordToTheWorker)
{
	expect_child_ok(run_child("destroy_while_creating", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraD3D11Weaver, ServiceRestartReconnectsOnceInPlace)
{
	expect_child_ok(run_child("reconnect", {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}}));
}

TEST(KelvraD3D11Weaver, ReconnectWaitsForALensSwitchInFlight)
{
	// Longer than the backend identity's cache, so the reconnect is armed
	// while the switch still runs.
	script_file slow_lens(R"({"lens_hold_ms": 1500})");
	expect_child_ok(run_child("reconnect_during_lens_switch", {{"PQ_RUNTIME_PATH", runtime()},
	                                                          {"HVN_KELVRA_PQ_API", "v2"},
	                                                          {"HVN_PQ_STANDIN_SCRIPT", slow_lens.path}}));
}

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, scenarios);
}
