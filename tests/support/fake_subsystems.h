// Fakes of what the OpenXR state tracker reaches by name: the native
// compositors' creators and the compositors' direct-operations tables
// (kvb_compositor_direct.h; one fake table made for each kind: d3d11, d3d12,
// gl, vk, multi), the client compositors, the service client, the multi
// compositor's switch of every client, the display-processor factory choice,
// the render-adapter choice and the keyboard-and-mouse devices. Each fake
// answers from g_fakes and journals its call (a table's calls under its
// kind: "d3d11 eyes", "vk set_sys_info"); test programs that link the state
// tracker link this library instead of the real subsystems.
#pragma once

#include "comp_client.h"
#include "comp_d3d11.h"
#include "comp_d3d12.h"
#include "comp_dp_factory.h"
#include "comp_gl.h"
#include "comp_multi.h"
#include "comp_rear_budget.h"
#include "comp_vk_native.h"
#include "kvb_compositor_direct.h"
#include "d3d_dxgi_adapters.h"
#include "ipc_client_compositor.h"
#include "qwerty.h"
#include "test_system.h"

#include <cstdint>
#include <string>
#include <vector>

// One call of a creator or setter, with its arguments as integers.
struct fake_call
{
	std::string name;
	std::vector<int64_t> args;
	kvb_compositor *made = nullptr; // the compositor a creator returned
};

// The monitor on which the fake comp_dp_monitor_for_window finds every
// window and panel.
constexpr int64_t FAKE_DP_MONITOR = 0x4d4f4e;

// How getRenderAdapter answers.
enum class render_adapter_script
{
	adapter0,            // the first DXGI adapter, its own LUID, not forced
	adapter0_other_luid, // the first adapter, but a LUID that no device has
	none,                // unresolved
};

struct fake_subsystems
{
	// Native and client compositors are test-system compositors of this
	// configuration (null: the default one); creating a native one fails with
	// native_create_result when that is not success.
	const test_system::compositor_config *compositor = nullptr;
	kvb_result native_create_result = KVB_SUCCESS;
	render_adapter_script render_adapter = render_adapter_script::adapter0;

	// Answers of the queries (false: nothing known).
	bool eyes_answer = false;
	kvb_eye_positions eyes{};
	bool dims_answer = false;
	float dims_w = 0, dims_h = 0;
	bool metrics_answer = false;
	kvb_dp_window_metrics metrics{};
	bool budget_answer = false;
	comp_rear_budget_state budget{};
	bool view_state_answer = false;
	qwerty_view_state view_state{};
	bool seed_answer = true;
	// What the 2D/3D switches answer (true: the display switched).
	bool display_switches = false;
	// What the transport probe finds on the application's device
	// (IPC_TRANSPORT_CAP_*).
	uint32_t transport_caps = 0;

	// The profiles the simulated camera was seeded with.
	std::vector<hvn_display3d_camera_tunables> seeded;
	// The queries, in order, named by the compositor's kind: "d3d11 eyes",
	// "vk panel", "multi panel", "ipc eyes", "d3d12 dims", "vk budget",
	// "view state", "seed".
	std::vector<std::string> queries;
	// The 2D/3D switches and eye-tracking modes, in order: "d3d11 3d",
	// "multi_system_any 2d", "vk eye 1", ...
	std::vector<std::string> path_calls;
};

extern fake_subsystems g_fakes;

// Back to the defaults; clears every journal.
void
fakes_reset();

// The creators' and setters' calls, in order (thread-safe).
std::vector<fake_call>
fake_calls();
void
fake_calls_clear();
std::vector<fake_call>
fake_calls_named(const std::string &name);
