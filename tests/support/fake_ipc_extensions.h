// A journaling fake of the IPC client's extension calls
// (ipc_client_workspace.h) for the state tracker's tests: each call is
// recorded with its arguments and answers the result scripted for its name
// (success by default); a scripted closed connection makes the connection
// check report it.
#pragma once

#include "kvb_results.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct fake_ipc_call
{
	std::string name; // the function's name without "comp_ipc_client_compositor_"
	std::vector<int64_t> args;
};

struct fake_ipc_extensions
{
	// The result of each call by name; missing: success.
	std::map<std::string, kvb_result> results;
	// comp_ipc_client_compositor_connection_closed answers this.
	bool connection_closed = false;
	// The capture's stage flags and atlas width.
	uint32_t capture_stages = 3;
	uint32_t capture_atlas_width = 3840;
	// The weave submit's answer, and what the output and fence queries hand out.
	bool woven = true;
	uint32_t woven_width = 1920, woven_height = 1080;
	uintptr_t output_handle = 0x1000, fence_handle = 0x2000;
	// The file-picker request's id, and whether the fetch finds the request.
	uint64_t picker_id = 7;
	bool picker_present = true;
	// The service-side id every swapchain has.
	uint32_t swapchain_id = 5;

	std::vector<fake_ipc_call> calls;
};

extern fake_ipc_extensions g_ipc_ext;

// Back to the defaults, journal cleared.
void
fake_ipc_extensions_reset();

// The calls of that name, in order.
std::vector<fake_ipc_call>
fake_ipc_calls_named(const std::string &name);
