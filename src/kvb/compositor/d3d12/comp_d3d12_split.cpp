// The D3D12 compositor's output-device split (see comp_d3d12_split.h): stage
// A with its refusal reasons and switches, the own split's device objects on
// the scanout adapter and its bridge, the reroute through the shared split's
// D3D11 fill arm and the deposit, the retirement and the bridge report.
//
// The own split's per-frame legs (the atlas over the bridge, the slot the
// scanout side weaves) are here too; the reroute's per-frame legs (frames
// rendered into the deposit and woven by the arm) are in
// comp_d3d12_reroute.cpp.
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_split.h"

#include "comp_d3d12_deposit.h"
#include "comp_d3d12_logic.h"
#include "comp_d3d12_outcomp.h"

#include "comp_multi.h"
#include "comp_split.h"
#include "comp_split_adapter.h"
#include "comp_split_rules.h"
#include "comp_vk_deposit.h"
#include "comp_xbridge.h"
#include "d3d_adapter_choice.h"
#include "d3d_com.hpp"
#include "d3d_dxgi_adapters.h"

#include "os/os_time.h"
#include "util/u_app_partition.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

using hvn::d3d::com_release;

namespace {

// Passes an HRESULT through unsigned so that the bit pattern of a failure code, which is negative,
// prints as eight hex digits under the %08lx formats below.
unsigned long
hr_bits(HRESULT hr)
{
	return static_cast<unsigned long>(static_cast<unsigned>(hr));
}

// Ten seconds in nanoseconds (10,000,000,000 ns). It is the minimum gap between two reports of
// d3d12_split_render_diag and matches the "window_s=10" in those lines.
constexpr uint64_t kReportPeriodNs = 10000000000ull;

// HVN_SPLIT_D3D12_ROUTE is exactly "own"; read once.
bool
route_own()
{
	// Read on the first call only, as a function-local static. Later changes to the environment
	// are not seen. Unset or any text other than exactly "own" gives false.
	static const bool own = [] {
		const char *v = std::getenv("HVN_SPLIT_D3D12_ROUTE");
		return v != nullptr && std::strcmp(v, "own") == 0;
	}();
	return own;
}

bool
hybrid_reroute()
{
	// Read once, defaulting to false. It only feeds comp_d3d12_split_route_of and the reroute log
	// text.
	static const bool on = u_switch_get("HVN_SPLIT_D3D12_HYBRID_REROUTE", U_SWITCH_ON_IF_1, false);
	return on;
}

bool
queue_high()
{
	// Read once, defaulting to true. make_out_objects consults it only when the scanout adapter is
	// the application's own.
	static const bool on = u_switch_get("HVN_SPLIT_QUEUE_HIGH", U_SWITCH_OFF_IF_0, true);
	return on;
}

using adapter_info = comp_split_adapter_info;

// The largest atlas over the head's modes, else the output size.
void
largest_atlas(const comp_d3d12_compositor *c, kvb_device *head, uint32_t *out_w, uint32_t *out_h)
{
	*out_w = 0;
	*out_h = 0;
	// Only a head with hmd parts has its rendering modes consulted.
	if (head != nullptr && head->hmd != nullptr) {
		comp_rendering_modes_max_atlas_size(head->rendering_modes, head->rendering_mode_count, out_w, out_h);
	}
	// A zero in either dimension (no head, no hmd, or no usable mode) falls back to the output
	// size, so the result is zero only when that size is zero too.
	if (*out_w == 0 || *out_h == 0) {
		*out_w = c->output_width;
		*out_h = c->output_height;
	}
}

// The own split's device objects on the scanout adapter; the refusal text,
// or NULL.
const char *
make_out_objects(comp_d3d12_compositor *c, IDXGIAdapter1 *adapter, bool same_adapter)
{
	d3d12_split_state *s = &c->split;
	// Each step that fails returns a short refusal text and nulls its own pointer. Objects made
	// before it stay in the split state, and stage_a releases them through
	// d3d12_release_scanout_objects whenever the split did not become active.
	HRESULT hr = D3D12CreateDevice(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
	                               reinterpret_cast<void **>(&s->out_device));
	if (FAILED(hr)) {
		s->out_device = nullptr;
		U_LOG_W("#918 output-device split: D3D12CreateDevice(scanout) failed 0x%08lx", hr_bits(hr));
		return "D3D12CreateDevice failed";
	}
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	qd.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
	// High priority is tried only on the same adapter with the switch on. On refusal out_queue is
	// nulled and the priority goes back to NORMAL, so the generic creation just below makes the
	// queue instead.
	if (same_adapter && queue_high()) {
		qd.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
		hr = s->out_device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue),
		                                       reinterpret_cast<void **>(&s->out_queue));
		if (SUCCEEDED(hr)) {
			U_LOG_W("#1264: same-adapter out queue at D3D12_COMMAND_QUEUE_PRIORITY_HIGH \xe2\x80\x94 weave "
			        "submissions preempt the app's NORMAL direct queue (HVN_SPLIT_QUEUE_HIGH=0 reverts)");
		} else {
			s->out_queue = nullptr;
			U_LOG_W("#1264: PRIORITY_HIGH out queue refused (0x%08lx) \xe2\x80\x94 falling back to NORMAL (expect "
			        "app-vs-fill queue contention on this adapter)",
			        hr_bits(hr));
			qd.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
		}
	}
	// Reset so that when the high-priority queue already exists the chain below still runs. Each
	// later step runs only while hr holds success.
	hr = S_OK;
	if (s->out_queue == nullptr) {
		hr = s->out_device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue),
		                                       reinterpret_cast<void **>(&s->out_queue));
	}
	if (SUCCEEDED(hr)) {
		hr = s->out_device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
		                                           reinterpret_cast<void **>(&s->out_allocator));
	}
	if (SUCCEEDED(hr)) {
		hr = s->out_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, s->out_allocator, nullptr,
		                                      __uuidof(ID3D12GraphicsCommandList),
		                                      reinterpret_cast<void **>(&s->out_list));
		if (SUCCEEDED(hr)) {
			s->out_list->SetName(L"HVN.out_weave_cmd_list");
			// A D3D12 command list is created open; closing it here lets the first per-frame use
			// begin with a Reset.
			s->out_list->Close();
		}
	}
	if (SUCCEEDED(hr)) {
		hr = s->out_device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                                reinterpret_cast<void **>(&s->out_fence));
	}
	if (SUCCEEDED(hr)) {
		// An auto-reset, initially unsignalled event that pairs with out_fence for CPU waits. It
		// is the event of the "out" timeline that d3d12_split_retire waits on.
		s->out_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		if (s->out_event == nullptr) {
			hr = HRESULT_FROM_WIN32(GetLastError());
		}
	}
	if (FAILED(hr)) {
		U_LOG_W("#918 output-device split: out queue/allocator/list/fence failed 0x%08lx", hr_bits(hr));
		return "out device objects failed";
	}
	// The factory is the scanout adapter's own parent, not the application's factory.
	hr = adapter->GetParent(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(&s->scanout_factory));
	if (FAILED(hr)) {
		s->scanout_factory = nullptr;
		U_LOG_W("#918 output-device split: scanout DXGI factory failed 0x%08lx", hr_bits(hr));
		return "scanout DXGI factory unavailable";
	}
	// A single shader-visible CBV/SRV/UAV descriptor.
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
	hd.NumDescriptors = 1;
	hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
	hr = s->out_device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
	                                         reinterpret_cast<void **>(&s->out_srv_heap));
	if (FAILED(hr)) {
		s->out_srv_heap = nullptr;
		U_LOG_W("#918 output-device split: out DP SRV heap failed 0x%08lx", hr_bits(hr));
		return "out DP SRV heap failed";
	}
	s->out_srv_heap->SetName(L"HVN.out DP SRV heap");
	return nullptr;
}

// The bridge between the application's queue and the out queue.
const char *
make_bridge(comp_d3d12_compositor *c, kvb_device *head, IDXGIAdapter1 *app_adapter, IDXGIAdapter1 *adapter, double *out_ms)
{
	d3d12_split_state *s = &c->split;
	// The time is taken before the test check, so out_ms covers the test-failure path as well.
	const uint64_t t0 = (uint64_t)os_monotonic_get_ns();
	const char *text = nullptr;
	// The test switch produces the transport refusal text without touching the bridge, so
	// s->bridge stays null.
	if (comp_split_test_fail_stage_a()) {
		text = comp_split_stage_a_detail(COMP_SPLIT_FAIL_TEST, nullptr);
	} else {
		comp_xbridge_info info = {};
		// Both ends are D3D12 devices. The ring is sized by largest_atlas, and the panel size must
		// already be in the state, which stage_a sets before calling here.
		info.d3d12_ends = 1;
		info.app_device = c->device;
		info.app_queue = c->queue;
		info.app_adapter = app_adapter;
		info.out_device = s->out_device;
		info.out_queue = s->out_queue;
		info.scanout_adapter = adapter;
		largest_atlas(c, head, &info.ring_width, &info.ring_height);
		info.panel_width = s->panel_width;
		info.panel_height = s->panel_height;
		const char *reason = nullptr;
		// Any failure, including a success code with no bridge, leaves s->bridge null and turns
		// the bridge's own reason into the refusal text.
		if (comp_xbridge_create(&info, &s->bridge, &reason) != KVB_SUCCESS || s->bridge == nullptr) {
			s->bridge = nullptr;
			text = comp_split_stage_a_detail(COMP_SPLIT_FAIL_TRANSPORT, reason);
		} else {
			// The content size is the active mode's atlas. For example, 2 columns of 1920-pixel
			// views by 1 row of 1080 gives 3840x1080. Without an active mode the egress is
			// allocated with no content size set.
			const kvb_rendering_mode *mode = comp_native_active_mode(head);
			const uint32_t cw = mode != nullptr ? mode->view_width_pixels * mode->tile_columns : 0;
			const uint32_t ch = mode != nullptr ? mode->view_height_pixels * mode->tile_rows : 0;
			uint32_t ew = 0, eh = 0;
			bool ok = false;
			if (cw != 0 && ch != 0) {
				comp_xbridge_set_content_size(s->bridge, cw, ch, 0);
				comp_xbridge_get_egress_size(s->bridge, &ew, &eh);
				ok = ew != 0 && eh != 0;
			} else {
				ok = comp_xbridge_alloc_egress(s->bridge);
			}
			if (!ok) {
				text = "egress share failed";
			}
		}
	}
	*out_ms = (double)((uint64_t)os_monotonic_get_ns() - t0) / 1e6;
	return text;
}

void
stage_a(comp_d3d12_compositor *c, kvb_device *head, int32_t panel_x, int32_t panel_y)
{
	d3d12_split_state *s = &c->split;
	// Runs once per session from d3d12_split_stage_a and chooses among three outcomes: the
	// reroute, the own split, or no split. It leaves either s->active or the reroute set, or
	// neither with a reason.
	const uint64_t start = (uint64_t)os_monotonic_get_ns();
	const kvb_hmd_parts *hmd = head != nullptr ? head->hmd : nullptr;
	const uint32_t pw = hmd != nullptr ? hmd->screens[0].width_pixels : 0;
	const uint32_t ph = hmd != nullptr ? hmd->screens[0].height_pixels : 0;

	// When the environment kills the split, stage A stops here with that reason. Nothing has been
	// created yet, so nothing needs releasing.
	const char *precheck = comp_d3d12_split_precheck(comp_split_weave_on_scanout_enabled(), c->app_hwnd != nullptr,
	                                                 c->shared_texture_mode, pw, ph);
	if (precheck != nullptr && std::strcmp(precheck, COMP_SPLIT_KILLED_BY_ENV) == 0) {
		s->reason = COMP_SPLIT_KILLED_BY_ENV;
		return;
	}
	const LUID app_luid = c->device->GetAdapterLuid();

	// The adapter scanning out the panel.
	IDXGIAdapter1 *adapter = nullptr;
	adapter_info scanout;
	// The scanout adapter is searched for only when the precheck passed. Otherwise scanout stays
	// default and adapter stays null, and the precheck text reaches the decision through
	// comp_split_inputs_of.
	if (precheck == nullptr) {
		scanout = comp_split_find_scanout(panel_x, panel_y, pw, ph, &adapter);
	}
	const comp_split_inputs in = comp_split_inputs_of(precheck, app_luid.LowPart, app_luid.HighPart, scanout);
	comp_split_decision d;
	comp_split_decide(&in, &d);
	s->reason = d.reason;

	// The route combines the decision with the hybrid switch, the app partition's divisor and the
	// "own" override.
	const comp_d3d12_split_route route =
	    comp_d3d12_split_route_of(d.split != 0, d.same_adapter != 0, hybrid_reroute(),
	                              u_app_partition_get_divisor(), route_own());
	// This branch only logs; the own-split work happens below when route is OWN.
	if (route == COMP_D3D12_ROUTE_OWN && d.same_adapter && route_own()) {
		U_LOG_W("#918 output-device split: ADR-039 same-adapter ENGAGE on the OWN-LEGS arm on '%ls' LUID=%08lx:%08lx "
		        "(HVN_SPLIT_D3D12_ROUTE=own \xe2\x80\x94 the A/B control; its event record did not pass the matrix, "
		        "so the partition refuses on this arm)",
		        scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
	}
	// The reroute does not take the adapter found here, so it is released before its stage A runs.
	// Nothing from the own split has been made on this path.
	if (route == COMP_D3D12_ROUTE_REROUTE) {
		U_LOG_W("#918 output-device split: ADR-039 %s ENGAGE via the d3d11 fill arm on '%ls' LUID=%08lx:%08lx (#1264 "
		        "heavy-d3d12 reroute%s; HVN_SPLIT_SAME_ADAPTER=0 reverts, HVN_SPLIT_D3D12_ROUTE=own for the own-legs "
		        "arm)",
		        d.same_adapter ? "same-adapter" : "HYBRID (cross-adapter)", scanout.name,
		        (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low,
		        d.same_adapter ? ", accepted default" : ", PROTOTYPE opt-in HVN_SPLIT_D3D12_HYBRID_REROUTE=1");
		com_release(adapter);
		d3d12_reroute_stage_a(c, head, panel_x, panel_y);
		return;
	}
	if (d.reason != nullptr) {
		comp_split_log_same_adapter_declined("#918 output-device split", "the reroute", d, scanout);
	}

	// The own split.
	double bridge_ms = 0.0;
	const char *text = nullptr;
	if (route == COMP_D3D12_ROUTE_OWN) {
		// The panel size goes in before make_bridge, which reads it from the state.
		s->panel_width = pw;
		s->panel_height = ph;
		text = make_out_objects(c, adapter, d.same_adapter != 0);
		if (text == nullptr) {
			// The application's adapter is looked up by LUID only for the bridge, and released
			// right after.
			IDXGIAdapter1 *app_adapter = getAdapterByLUID(app_luid, U_LOGGING_WARN);
			text = make_bridge(c, head, app_adapter, adapter, &bridge_ms);
			com_release(app_adapter);
		}
		if (text == nullptr) {
			s->active = true;
			s->reason = nullptr;
			s->scanout_luid_low = d.scanout_luid_low;
			s->scanout_luid_high = d.scanout_luid_high;
			s->last_report_ns = (uint64_t)os_monotonic_get_ns();
			U_LOG_W("#918 output-device split ACTIVE: weave/repaint/present move to '%ls' LUID=%08lx:%08lx (app "
			        "device on LUID=%08lx:%08lx); atlas crosses via a D3D12 cross-adapter heap once per frame, D3D12 "
			        "ends both sides (#918 D12-3)",
			        scanout.name, (unsigned long)d.scanout_luid_high, (unsigned long)d.scanout_luid_low,
			        (unsigned long)app_luid.HighPart, (unsigned long)app_luid.LowPart);
		}
	} else if (!d.split && d.detail != nullptr && d.detail[0] != '\0') {
		text = d.detail;
	}
	// Covers a failure in make_out_objects or make_bridge as well as the routes that made nothing.
	// Only a split the decision wanted is marked STAGE_A_FAILED; otherwise the decision's own
	// reason stays.
	if (!s->active) {
		d3d12_release_scanout_objects(c);
		if (text != nullptr && text[0] != '\0') {
			if (d.split) {
				s->reason = COMP_SPLIT_STAGE_A_FAILED;
			}
			U_LOG_W("#918 output-device split DISABLED (%s) \xe2\x80\x94 falling back to the stock single-device path "
			        "(#918)",
			        text);
		}
	}
	U_LOG_W("#918 output-device split: stage A took %.1f ms (bridge %.1f ms, active=%d)",
	        (double)((uint64_t)os_monotonic_get_ns() - start) / 1e6, bridge_ms, s->active ? 1 : 0);
	com_release(adapter);
}

} // namespace

void
d3d12_split_stage_a(comp_d3d12_compositor *c, kvb_device *head, int32_t panel_x, int32_t panel_y)
{
	// Any exception out of stage_a leaves the own split inactive, its scanout objects released and
	// the reason STAGE_A_FAILED.
	try {
		stage_a(c, head, panel_x, panel_y);
	} catch (...) {
		U_LOG_E("D3D12 split stage A: unexpected exception");
		d3d12_release_scanout_objects(c);
		c->split.active = false;
		c->split.reason = COMP_SPLIT_STAGE_A_FAILED;
	}
}

void
d3d12_reroute_stage_a(comp_d3d12_compositor *c, kvb_device *head, int32_t panel_x, int32_t panel_y)
{
	d3d12_split_state *s = &c->split;

	// The deposit first: without it the arm has nothing to weave, and its
	// stage A would build a scanout device, a display processor and a swap
	// chain on the window only to let them go.
	uint32_t w = 0, h = 0;
	// The deposit starts at the largest atlas; d3d12_reroute_bind_atlas grows it later when a
	// frame's layout needs more.
	largest_atlas(c, head, &w, &h);
	if (comp_d3d12_deposit_create(c->device, w, h, &s->deposit) != KVB_SUCCESS || s->deposit == nullptr) {
		s->deposit = nullptr;
		s->reason = COMP_SPLIT_STAGE_A_FAILED;
		U_LOG_W("#1264 reroute: no deposit on the app device (deposit creation failed) \xe2\x80\x94 stock path");
		return;
	}

	const LUID luid = c->device->GetAdapterLuid();
	comp_vk_split_info info = {};
	info.xdev = head;
	info.hwnd = c->app_hwnd;
	info.dp_factory_d3d11 = c->dp_factory_d3d11;
	info.shared_texture_session = c->shared_texture_mode ? 1 : 0;
	info.transparent = c->transparent ? 1 : 0;
	info.timeline_semaphores = 1;
	// HighPart goes through uint32_t before widening so its sign does not spread into the upper
	// bits. For example, HighPart 1 and LowPart 0x2A give 0x000000010000002A.
	info.render_luid = ((uint64_t)(uint32_t)luid.HighPart << 32) | luid.LowPart;
	info.panel_x = panel_x;
	info.panel_y = panel_y;
	info.target_width = c->output_width;
	info.target_height = c->output_height;
	const char *reason = nullptr;
	// When the arm refuses, the deposit goes too, so a refused reroute keeps no objects and
	// reroute_active stays false.
	if (comp_vk_split_stage_a(&info, &s->arm, &reason) != KVB_SUCCESS || s->arm == nullptr) {
		s->arm = nullptr;
		comp_d3d12_deposit_destroy(&s->deposit);
		s->reason = reason != nullptr ? reason : COMP_SPLIT_STAGE_A_FAILED;
		U_LOG_W("#1264 reroute: d3d11 fill arm Stage A refused (%s) \xe2\x80\x94 stock path",
		        reason != nullptr ? reason : "?");
		return;
	}
	comp_split_deposit_source src = {};
	// The arm's bridge is wired to the deposit's shared description. Failure retires the arm and
	// destroys the deposit.
	if (!comp_d3d12_deposit_describe(s->deposit, &src) || !comp_vk_split_wire_bridge(s->arm, &src)) {
		comp_d3d12_deposit_destroy(&s->deposit);
		comp_vk_split_retire(&s->arm, "bridge wire failed", COMP_SPLIT_STAGE_A_FAILED);
		s->reason = COMP_SPLIT_STAGE_A_FAILED;
		return;
	}
	const kvb_hmd_parts *hmd = head != nullptr ? head->hmd : nullptr;
	// The panel size is set only once everything succeeded. The reroute's plane staging refuses to
	// stage while either dimension is zero.
	s->panel_width = hmd != nullptr ? hmd->screens[0].width_pixels : 0;
	s->panel_height = hmd != nullptr ? hmd->screens[0].height_pixels : 0;
	// The arm is told the plane format; the deposit planes are filled by CopyTextureRegion from
	// the app's scratch textures.
	comp_vk_split_set_plane_format(s->arm, DXGI_FORMAT_R8G8B8A8_UNORM);
	// Set last, so the per-frame reroute legs, which all check it, see only a complete setup.
	s->reroute_active = true;
	s->reason = nullptr;
	U_LOG_W("#1264 heavy-d3d12 reroute ACTIVE: this session's fill/weave/present run on the d3d11 fill arm (ADR-039 "
	        "\xe2\x80\x94 one fill engine); the atlas renders into a D3D11 deposit ring opened on the app's D3D12 device, "
	        "%ux%u x%u. HVN_SPLIT_D3D12_ROUTE=own reverts to the tier's own arm.",
	        w, h, COMP_D3D12_DEPOSIT_SLOTS);
}

namespace {

// The own split's objects on the scanout adapter leave the state: the copy
// returned holds them, the state none of them (its flags of that side
// cleared with them).
d3d12_split_state
detach_scanout(d3d12_split_state *s)
{
	// The whole state is copied before the scanout fields are cleared. Fields not cleared
	// (deposit, arm, panel size, layout counters) remain in both, so the copy should go only to
	// destroy_scanout, which touches scanout fields alone.
	d3d12_split_state taken = *s;
	s->bridge = nullptr;
	s->outcomp = nullptr;
	s->outcomp_failed = false;
	s->local2d_plane_failed = false;
	s->scanout_composite_mask = nullptr;
	s->snapshot_kind = 0;
	s->out_srv_heap = nullptr;
	s->out_list = nullptr;
	s->out_allocator = nullptr;
	s->out_event = nullptr;
	s->out_fence = nullptr;
	s->out_fence_value = 0;
	s->scanout_factory = nullptr;
	s->out_queue = nullptr;
	s->out_device = nullptr;
	return taken;
}

// The scanout side's objects of a detached copy go.
void
destroy_scanout(d3d12_split_state *taken)
{
	// The bridge is quiesced before it is destroyed.
	if (taken->bridge != nullptr) {
		comp_xbridge_quiesce(taken->bridge);
		comp_xbridge_destroy(&taken->bridge);
	}
	comp_d3d12_outcomp_destroy(&taken->outcomp);
	com_release(taken->out_srv_heap);
	com_release(taken->out_list);
	com_release(taken->out_allocator);
	// A Win32 event handle is closed with CloseHandle, not released like the COM objects.
	if (taken->out_event != nullptr) {
		CloseHandle(taken->out_event);
		taken->out_event = nullptr;
	}
	com_release(taken->out_fence);
	com_release(taken->scanout_factory);
	com_release(taken->out_queue);
	// The device goes last, after every object made from it.
	com_release(taken->out_device);
}

// The own split's objects on the scanout adapter go.
void
release_scanout(d3d12_split_state *s)
{
	d3d12_split_state taken = detach_scanout(s);
	destroy_scanout(&taken);
}

// After a retirement's wait ran out: everything the retirement lets go is
// detached from the compositor and left behind on one entry (kept names
// the timelines and the values it waits for; the scanout fence goes with
// the entry's scanout side), said in one line. The zone resources keep a
// reference of the entry's own while the compositor lets go of its
// references as a retirement does.
void
leave_behind(comp_d3d12_compositor *c, comp_d3d12_left_behind kept)
{
	// Each resource is moved out of the compositor, and its pointer there nulled, before the
	// entry's release takes it. The target is taken under target_lock, the lock that guards
	// c->target.
	kvb_display_processor_d3d12 *dp = c->dp;
	c->dp = nullptr;
	comp_d3d12_target *target = nullptr;
	os_mutex_lock(&c->target_lock);
	target = c->target;
	c->target = nullptr;
	os_mutex_unlock(&c->target_lock);
	ID3D12Resource *textures[3] = {c->crop, c->hud_texture, c->hud_upload};
	c->crop = nullptr;
	c->hud_texture = nullptr;
	c->hud_upload = nullptr;
	// Each zone object gets an extra reference of the entry's own, so d3d12_release_zone_resources
	// can drop the compositor's references while the GPU may still use them.
	std::vector<IUnknown *> zone_objects;
	const d3d12_derived_mask *masks[] = {&c->zones.implicit, &c->zones.feather, &c->zones.scanout,
	                                     &c->zones.scanout_feather};
	for (const d3d12_derived_mask *m : masks) {
		for (IUnknown *o : {static_cast<IUnknown *>(m->texture), static_cast<IUnknown *>(m->rtv_heap),
		                    static_cast<IUnknown *>(m->copy)}) {
			if (o != nullptr) {
				o->AddRef();
				zone_objects.push_back(o);
			}
		}
	}
	const d3d12_scratch *scratches[] = {&c->local2d.local2d, &c->local2d.backdrop, &c->local2d.woven};
	for (const d3d12_scratch *sc : scratches) {
		for (IUnknown *o : {static_cast<IUnknown *>(sc->texture), static_cast<IUnknown *>(sc->rtv_heap)}) {
			if (o != nullptr) {
				o->AddRef();
				zone_objects.push_back(o);
			}
		}
	}
	d3d12_release_zone_resources(c);
	// The scanout side moves over whole; the compositor keeps none of it.
	d3d12_split_state scanout = detach_scanout(&c->split);
	U_LOG_E("#918: the GPU did not finish within %u ms before retiring the split \xe2\x80\x94 leaving behind, not "
	        "releasing: %s%s%s%s%s%s",
	        c->gpu_wait_ms, dp != nullptr ? "display processor, " : "", target != nullptr ? "target, " : "",
	        textures[0] != nullptr ? "crop, " : "", textures[1] != nullptr || textures[2] != nullptr ? "HUD, " : "",
	        !zone_objects.empty() ? "zone resources, " : "", "scanout side");
	// The lambda captures everything by value and is mutable so destroy and com_release can null
	// its copies. It runs when the left-behind entry releases, not here.
	kept.release = [dp, target, textures, zone_objects, scanout]() mutable {
		kvb_dp_d3d12_destroy(&dp);
		comp_d3d12_target_destroy(&target);
		for (ID3D12Resource *&t : textures) {
			com_release(t);
		}
		for (IUnknown *o : zone_objects) {
			o->Release();
		}
		destroy_scanout(&scanout);
	};
	c->left_behind.push_back(std::move(kept));
}

} // namespace

void
d3d12_release_scanout_objects(comp_d3d12_compositor *c)
{
	release_scanout(&c->split);
}

void
d3d12_release_reroute(comp_d3d12_compositor *c)
{
	comp_d3d12_deposit_destroy(&c->split.deposit);
	comp_vk_split_destroy(&c->split.arm);
	c->split.reroute_active = false;
}

void
d3d12_split_retire(comp_d3d12_compositor *c, const char *message, const char *reason)
{
	d3d12_split_state *s = &c->split;
	// This applies only to the own split; the reroute is torn down by d3d12_release_reroute.
	if (!s->active) {
		return;
	}
	const char *code = comp_split_retire_code(reason);
	U_LOG_W("#918 output-device split RETIRED (%s) \xe2\x80\x94 moving the weave back to the app adapter for the rest of "
	        "the session (#918 D12-5)",
	        message != nullptr ? message : "");
	U_LOG_W("weave placement: CHANGED \xe2\x80\x94 weave/present move back to the RENDER adapter for the rest of this "
	        "session (split=0 reason=%s) (#918)",
	        code);

	// Nothing may still run on either timeline; what a wait that ran out
	// still finds running keeps what it uses (left behind below).
	comp_d3d12_left_behind kept = {};
	// The out timeline is waited first, then the app's. A wait that runs out records its fence and
	// the value awaited in slot 0 (out) or 1 (app) of kept.
	if (s->out_fence != nullptr && s->out_queue != nullptr) {
		comp_d3d12_timeline out = {"out", s->out_device, s->out_queue, s->out_fence, &s->out_fence_value,
		                           s->out_event};
		if (comp_d3d12_gpu_wait_idle_on(c, &out) != KVB_SUCCESS) {
			kept.fences[0] = s->out_fence;
			kept.values[0] = s->out_fence_value;
		}
	}
	if (c->fence != nullptr && c->queue != nullptr) {
		comp_d3d12_timeline app = {"app", c->device, c->queue, c->fence, &c->fence_value, c->fence_event};
		if (comp_d3d12_gpu_wait_idle_on(c, &app) != KVB_SUCCESS) {
			kept.fences[1] = c->fence;
			kept.values[1] = c->fence_value;
		}
	}
	// The bridge is quiesced whether or not the waits finished.
	if (s->bridge != nullptr) {
		comp_xbridge_quiesce(s->bridge);
	}

	// What lived on the scanout side goes.
	if (c->zones.published) {
		// The published zone mask is cleared on the processor before the processor itself goes.
		kvb_dp_d3d12_clear_local_zone_mask(c->dp);
		c->zones.published = false;
	}
	// Read before teardown. A compositor not yet created skips the rebuild because its creation
	// makes the target and processor.
	const bool rebuild = c->created;
	// Any wait that ran out sends everything to leave_behind; otherwise all of it is released now.
	if (kept.fences[0] != nullptr || kept.fences[1] != nullptr) {
		leave_behind(c, std::move(kept));
	} else {
		kvb_dp_d3d12_destroy(&c->dp);
		comp_d3d12_set_target(c, nullptr);
		hvn::d3d::com_release(c->crop);
		hvn::d3d::com_release(c->hud_texture);
		hvn::d3d::com_release(c->hud_upload);
		d3d12_release_zone_resources(c);
		d3d12_release_scanout_objects(c);
	}
	// The crop size and the weave inputs are reset on both paths, and repaintable cleared, so no
	// later weave uses the atlas of the retired split.
	c->crop_width = 0;
	c->crop_height = 0;
	c->weave.atlas = nullptr;
	c->weave.repaintable = false;
	s->active = false;
	// The reason becomes the retire code and stays so for the session, since stage A is not run
	// again here.
	s->reason = code;

	if (!rebuild) {
		return; // creation makes the target and the processor next
	}
	// Only a windowed session without shared textures gets a target. Its period comes from the
	// refresh rate: 60 Hz gives 16,666,666 ns after truncation.
	if (c->app_hwnd != nullptr && !c->shared_texture_mode) {
		if (comp_d3d12_make_target(c) != KVB_SUCCESS) {
			U_LOG_E("#918: could not rebuild the D3D12 target on the app device after retiring the split");
		} else if (c->refresh_rate_hz > 1.0f) {
			comp_d3d12_target_cache_period(c->target, (uint64_t)(1e9 / c->refresh_rate_hz));
		}
	}
	if (!comp_d3d12_make_dp(c)) {
		U_LOG_E("#918: no display processor on the app device either, after retiring the split \xe2\x80\x94 this "
		        "session will not weave");
	}
}

void
d3d12_split_submit_atlas(comp_d3d12_compositor *c,
                         ID3D12Resource *atlas,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height)
{
	d3d12_split_state *s = &c->split;
	// Does nothing unless the own split is active with a bridge.
	if (!s->active || s->bridge == nullptr || atlas == nullptr) {
		return;
	}
	// Any change in the four layout numbers raises the generation. d3d12_split_weave_slot then
	// refuses slots filled under an older generation.
	if (columns != s->bound_columns || rows != s->bound_rows || view_width != s->bound_view_width ||
	    view_height != s->bound_view_height) {
		s->layout_generation++;
		s->bound_columns = columns;
		s->bound_rows = rows;
		s->bound_view_width = view_width;
		s->bound_view_height = view_height;
		U_LOG_W("#918: layout generation %llu \xe2\x80\x94 %ux%u tiles of %ux%u (#918 R1)",
		        (unsigned long long)s->layout_generation, columns, rows, view_width, view_height);
	}
	// Content size is the tile grid, for example 2x1 tiles of 1920x1080 give 3840x1080.
	const uint32_t cw = columns * view_width, ch = rows * view_height;
	comp_xbridge_bind_atlas_resource(s->bridge, atlas, s->layout_generation);
	comp_xbridge_set_content_size(s->bridge, cw, ch, s->layout_generation);
	// Pre-incremented, so the first submission carries sequence 1.
	comp_xbridge_submit_atlas(s->bridge, ++s->submit_counter, s->layout_generation, nullptr, cw, ch);
}

int
d3d12_split_weave_slot(comp_d3d12_compositor *c,
                       bool repaint,
                       ID3D12Resource **out_atlas,
                       uint32_t *out_columns,
                       uint32_t *out_rows,
                       uint32_t *out_view_width,
                       uint32_t *out_view_height,
                       uint32_t *out_content_width,
                       uint32_t *out_content_height)
{
	d3d12_split_state *s = &c->split;
	comp_xbridge *xb = s->bridge;
	if (xb == nullptr) {
		return -1;
	}
	int slot = -1;
	// A fresh frame picks a slot for the current generation, else searches by sequence, and makes
	// the slot found current. A repaint reuses the current slot only when it is ready.
	if (!repaint) {
		slot = comp_xbridge_pick_slot(xb, s->layout_generation);
		if (slot < 0) {
			slot = comp_xbridge_find_slot_for_seq(xb, s->layout_generation);
		}
		if (slot >= 0) {
			comp_xbridge_set_current_slot(xb, slot);
		}
	} else {
		slot = comp_xbridge_get_current_slot(xb);
		if (slot >= 0 && !comp_xbridge_slot_ready(xb, slot)) {
			slot = -1;
		}
	}
	if (slot < 0) {
		return -1;
	}
	uint64_t generation = 0;
	uint32_t ew = 0, eh = 0;
	// The slot is refused when its egress was written under another layout generation or has no
	// size, so a weave never reads an atlas with a stale tile layout.
	if (!comp_xbridge_get_egress_slot(xb, slot, &generation, &ew, &eh) || generation != s->layout_generation ||
	    ew == 0 || eh == 0) {
		return -1;
	}
	ID3D12Resource *r = comp_xbridge_get_egress_resource(xb, slot);
	if (r == nullptr) {
		return -1;
	}
	// The GPU wait on the slot comes before the resource is handed out. The tile layout returned
	// is the one recorded by the last d3d12_split_submit_atlas.
	comp_xbridge_gpu_wait_slot(xb, slot);
	*out_atlas = r;
	*out_columns = s->bound_columns;
	*out_rows = s->bound_rows;
	*out_view_width = s->bound_view_width;
	*out_view_height = s->bound_view_height;
	*out_content_width = ew;
	*out_content_height = eh;
	return slot;
}

void
d3d12_split_render_diag(comp_d3d12_compositor *c)
{
	d3d12_split_state *s = &c->split;
	if (!s->active || s->bridge == nullptr) {
		return;
	}
	const uint64_t now = (uint64_t)os_monotonic_get_ns();
	// Unsigned subtraction gives the time since the last report; stage_a seeds last_report_ns at
	// activation.
	if (now - s->last_report_ns < kReportPeriodNs) {
		return;
	}
	s->last_report_ns = now;
	comp_xbridge_ingress_stats st = {};
	comp_xbridge_take_ingress_stats(s->bridge, &st);
	const char *mode = st.ingress_mode == COMP_XBRIDGE_INGRESS_ADAPTIVE ? "adaptive"
	                   : st.ingress_mode == COMP_XBRIDGE_INGRESS_DIRECT ? "direct"
	                   : st.ingress_mode == COMP_XBRIDGE_INGRESS_STAGED ? "staged"
	                                                                    : "none";
	U_LOG_W("[RENDER] split=%d xb_kb=%llu xb_degraded=%d no_slot=%llu out_crop=%llu ingress=%s ing_direct=%llu "
	        "ing_staged=%llu ing_rebind=%llu ing_churn=%llu ing_leak=%llu window_s=10",
	        1, (unsigned long long)(comp_xbridge_take_copied_bytes(s->bridge) / 1024),
	        comp_xbridge_is_quiesced(s->bridge) ? 1 : 0, (unsigned long long)s->no_slot,
	        (unsigned long long)s->out_crop, mode, (unsigned long long)st.frames_direct,
	        (unsigned long long)st.frames_staged, (unsigned long long)st.source_rebinds,
	        (unsigned long long)st.churn_without_reopen, (unsigned long long)st.leaked_opens);
	// The counters are zeroed after each report, so each line covers one window.
	s->no_slot = 0;
	s->out_crop = 0;
	// There are three plane kinds, each reported only when it had copies or skips in the window.
	for (int kind = 0; kind < 3; kind++) {
		uint64_t bytes = 0, copies = 0, skips = 0;
		uint8_t half = 0;
		comp_xbridge_take_plane_report(s->bridge, kind, &bytes, &copies, &skips, &half);
		if (copies == 0 && skips == 0) {
			continue;
		}
		U_LOG_W("[RENDER] plane=%s kb=%llu copies=%llu skips=%llu half_rate=%d window_s=10",
		        comp_xbridge_plane_string(kind), (unsigned long long)(bytes / 1024), (unsigned long long)copies,
		        (unsigned long long)skips, half ? 1 : 0);
	}
}

/*
 *
 * Test seams.
 *
 */

const char *
d3d12_split_make_out_objects(comp_d3d12_compositor *c, IDXGIAdapter1 *adapter, bool same_adapter)
{
	// Exposes make_out_objects, with its refusal texts, to tests without going through stage A.
	return make_out_objects(c, adapter, same_adapter);
}
