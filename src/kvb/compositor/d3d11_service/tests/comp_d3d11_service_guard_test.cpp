// The boundary guard at the service compositor's extern "C" entries: an
// exception inside an entry becomes the entry's error result (false, null,
// a negative int or an error kvb_result; nothing for a void entry) and one
// error line naming the entry and the exception's text, and the process goes
// on. HVN_TEST_THROW_AT_ENTRY=* makes every guarded entry throw as it starts,
// before it reads an argument, so each row calls its entry with every
// argument null or zero. The switch is read once per process: the table runs
// in a fresh one, which must end passing. An exception that leaves an entry
// fails its row and the table goes on. The entries left unguarded are listed
// in docs/architecture.md.
#include "comp_d3d11_service.h"
#include "comp_d3d11_service_atlas_capture.h"
#include "comp_d3d11_service_capture.h"
#include "comp_d3d11_service_cmd_queue.h"
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_mode_requests.h"
#include "comp_d3d11_service_queries.h"
#include "comp_d3d11_service_split.h"
#include "comp_d3d11_service_weave.h"
#include "comp_d3d11_service_window_extras.h"
#include "comp_d3d11_service_wish.h"
#include "comp_d3d11_service_wish_teardown.h"
#include "comp_d3d11_service_workspace.h"
#include "comp_d3d11_service_workspace_round.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Calls fn with every argument value-initialised: null pointers, zeros,
// false.
template <typename R, typename... A>
R
call_blank(R (*fn)(A...))
{
	// Each A{} is built separately for its own parameter. An entry with three parameters is called
	// as fn(nullptr, 0, false) or the like, and an entry with none is called as fn().
	return fn(A{}...);
}

// Pairs an entry's name with a captureless lambda. The lambda converts to a plain function
// pointer, so the table can be a constant array of aggregates.
struct row
{
	// The entry's name as ROW stringises it. The exact log line checked below starts with this
	// text, so it has to match the name the guard itself logs.
	const char *entry;
	// Calls the entry; true when it answered its error result.
	bool (*answers_error)();
};

// The error value is compared as the entry's own return type: -1 for an int, false for a bool,
// nullptr for a pointer, or a kvb_result code. For example, ROW(svc_count_3d_survivors, 0) passes
// only when that entry returns 0.
#define ROW(fn, error) {#fn, [] { return call_blank(fn) == (error); }}
// A void entry has no result to compare, so its row counts as answered whenever the call comes
// back instead of throwing. Only the single log line and the absence of an escaping exception are
// checked for it.
#define ROW_VOID(fn) {#fn, [] { call_blank(fn); return true; }}

// Each row is called once, in table order, within the same process. A row whose exception escapes
// is reported and skipped, so one bad entry still lets the rest of the table run.
const row rows[] = {
    ROW(comp_d3d11_service_add_capture_client, -1),
    ROW_VOID(comp_d3d11_service_deactivate_workspace),
    ROW(comp_d3d11_service_ensure_workspace_window, false),
    ROW(comp_d3d11_service_remove_capture_client, false),
    ROW_VOID(comp_d3d11_service_set_workspace_mode),
    ROW(comp_d3d11_service_capture_frame, false),
    ROW(comp_d3d11_service_capture_own_frame, false),
    ROW_VOID(comp_d3d11_service_poll_capture_request),
    ROW(svc_capture_folder, false),
    ROW(svc_capture_resolve_prefix, SVC_CAPTURE_PATH_NO_FOLDER),
    ROW(svc_capture_resolve_prefix_in, SVC_CAPTURE_PATH_NO_FOLDER),
    ROW_VOID(svc_capture_set_folder),
    ROW_VOID(service_ws_cmd_apply),
    ROW_VOID(service_ws_cmd_drain),
    ROW_VOID(service_ws_cmd_submit),
    ROW_VOID(svc_ws_replay_focus_click),
    ROW_VOID(multi_compositor_compose),
    ROW(comp_d3d11_service_compositor_get_read_done_fence, false),
    ROW(comp_d3d11_service_compositor_get_throttle_event, false),
    ROW(comp_d3d11_service_compositor_get_transparent_output, false),
    ROW(comp_d3d11_service_compositor_get_transparent_output_fence, false),
    ROW(comp_d3d11_service_compositor_get_workspace_sync_fence, false),
    ROW_VOID(comp_d3d11_service_compositor_set_workspace_sync_value),
    ROW_VOID(comp_d3d11_service_set_session_transport),
    ROW(comp_d3d11_service_get_focused_compositor, nullptr),
    ROW(comp_d3d11_service_get_window_pose_for_compositor, false),
    ROW(comp_d3d11_service_get_workspace_view_rig, false),
    ROW_VOID(comp_d3d11_service_set_input_grab),
    ROW_VOID(comp_d3d11_service_workspace_controller_departed),
    ROW(comp_d3d11_service_workspace_find_slot, -1),
    ROW(comp_d3d11_service_workspace_get_client_state, false),
    ROW(comp_d3d11_service_workspace_get_focused_slot, -1),
    ROW(comp_d3d11_service_workspace_get_slot_info, false),
    ROW(comp_d3d11_service_workspace_get_slot_pose, false),
    ROW(comp_d3d11_service_workspace_get_wakeup_event, nullptr),
    ROW(comp_d3d11_service_workspace_pointer_capture_set, false),
    ROW(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot, -1),
    ROW(comp_d3d11_service_workspace_request_client_exit, -1),
    ROW(comp_d3d11_service_workspace_request_client_fullscreen, -1),
    ROW(comp_d3d11_service_workspace_request_compositor_exit, -1),
    ROW(comp_d3d11_service_workspace_set_chrome_layout, -1),
    ROW(comp_d3d11_service_workspace_set_client_frame_rate_cap, false),
    ROW(comp_d3d11_service_workspace_set_client_style, false),
    ROW(comp_d3d11_service_workspace_set_cursor, KVB_ERROR_IPC_FAILURE),
    ROW_VOID(comp_d3d11_service_workspace_set_cursor_depth),
    ROW(comp_d3d11_service_workspace_set_depth_effect, false),
    ROW_VOID(comp_d3d11_service_workspace_set_focused_client),
    ROW(comp_d3d11_service_workspace_set_overlay, KVB_ERROR_IPC_FAILURE),
    ROW(comp_d3d11_service_workspace_set_pose_for_compositor, false),
    ROW(comp_d3d11_service_workspace_set_reserved_keys, -1),
    ROW(comp_d3d11_service_workspace_set_visibility_for_compositor, false),
    ROW(comp_d3d11_service_workspace_set_window_pose, false),
    ROW(comp_d3d11_service_workspace_set_window_visibility, false),
    ROW(comp_d3d11_service_workspace_unregister_chrome_swapchain, -1),
    ROW(comp_d3d11_service_workspace_update_chrome_layer_pose, -1),
    ROW_VOID(comp_d3d11_service_set_client_modal_state),
    ROW(comp_d3d11_service_workspace_enumerate_input_events, false),
    ROW(comp_d3d11_service_workspace_file_picker_result, KVB_ERROR_IPC_FAILURE),
    ROW(comp_d3d11_service_workspace_get_file_picker_request, KVB_ERROR_IPC_FAILURE),
    ROW(comp_d3d11_service_workspace_post_file_picker_request, KVB_ERROR_IPC_FAILURE),
    ROW_VOID(multi_compositor_apply_pending_mode_flip),
    ROW_VOID(multi_compositor_request_mode_flip),
    ROW(comp_d3d11_service_force_display_3d, false),
    ROW_VOID(push_mode_request_denied),
    ROW(service_apply_pending_mode, false),
    ROW(service_bridge_active_for, false),
    ROW_VOID(service_failsafe_hardware_2d_on_teardown),
    ROW(service_request_mode_transition, false),
    ROW(svc_count_3d_survivors, 0),
    ROW_VOID(weave_force_3d_if_needed),
    ROW_VOID(comp_d3d11_service_compositor_set_client_pid),
    ROW(comp_d3d11_service_compute_window_metrics, false),
    ROW(comp_d3d11_service_get_display_dimensions, false),
    ROW(comp_d3d11_service_get_display_metrics, false),
    ROW(comp_d3d11_service_get_predicted_eye_positions_for_client, false),
    ROW(comp_d3d11_service_get_predicted_eye_positions_full_for_client, false),
    ROW(comp_d3d11_service_get_system_eye_positions, false),
    ROW(comp_d3d11_service_get_window_metrics, false),
    ROW(comp_d3d11_service_is_client_3d, false),
    ROW(service_active_client, nullptr),
    ROW_VOID(service_split_destroy),
    ROW_VOID(service_split_stage_a),
    ROW(comp_d3d11_service_create_system, KVB_ERROR_D3D11),
    ROW(comp_d3d11_service_set_workspace_view_rig, false),
    ROW(comp_d3d11_service_workspace_request_mode_flip, false),
    ROW(comp_d3d11_service_weave_bind_window, false),
    ROW(comp_d3d11_service_weave_get_fence, false),
    ROW(comp_d3d11_service_weave_get_output, false),
    ROW(comp_d3d11_service_weave_set_screen_flat_regions, false),
    ROW(comp_d3d11_service_weave_snap_window_rect, false),
    ROW(comp_d3d11_service_weave_submit, false),
    ROW(d3d11_capture_get_texture, nullptr),
    ROW_VOID(d3d11_capture_retire),
    ROW(d3d11_capture_start, nullptr),
    ROW_VOID(d3d11_capture_stop),
    ROW(comp_d3d11_service_window_inject_allowed, false),
    ROW_VOID(comp_d3d11_window_minimize),
    ROW_VOID(comp_d3d11_window_post_pointer_capture),
    ROW_VOID(comp_d3d11_window_set_in_size_move),
    ROW_VOID(comp_d3d11_window_set_input_forward),
    ROW_VOID(comp_d3d11_window_set_reserved_keys),
    ROW_VOID(comp_d3d11_window_set_title),
    ROW_VOID(comp_d3d11_window_show),
    ROW(service_update_zone_wish_mask, nullptr),
    ROW_VOID(service_update_zone_wish_publish),
    ROW_VOID(service_weave_publish_wish),
    ROW_VOID(service_weave_wish_watchdog),
    ROW_VOID(service_weave_wish_withdraw),
    ROW_VOID(service_zone_wish_withdraw_on_teardown),
    ROW(svc_dp_zone_caps_cached, nullptr),
};

#undef ROW
#undef ROW_VOID

// Every row must give its entry's error result, no exception may leave any entry, and each entry
// must produce exactly one guard line.
TEST(service_entry_guard, ThrowBecomesErrorResultAndOneLine)
{
	// The launching process gets true here and leaves the body to a fresh process started with the
	// switch set. That fresh process gets false and runs the table, and its result is the test's
	// outcome.
	if (hvn_test::in_fresh_process({{"HVN_TEST_THROW_AT_ENTRY", "*"}})) {
		return;
	}
	// Captures the log lines written from this point on. This is how the guard's own line is
	// counted for each entry.
	log_capture log;
	for (const row &r : rows) {
		SCOPED_TRACE(r.entry);
		// Without this, the previous row's guard line would still be counted. Every row after the
		// first would then see two or more matches.
		log.clear();
		bool answered_error = false;
		// Only a call that returns is checked further. The catch below takes any type of
		// exception, because a guard that let one through must fail its own row and not end the
		// test.
		try {
			answered_error = r.answers_error();
		} catch (...) {
			ADD_FAILURE() << "the exception left the entry";
			// After an escaped exception, the entry's result and log line mean nothing, so this
			// row's remaining checks are skipped.
			continue;
		}
		// This fails when the entry returned normally but with something other than the value
		// given in its row, such as a non-null pointer from an entry listed with nullptr.
		EXPECT_TRUE(answered_error) << "not the entry's error result";
		// The guard's line must name this entry and carry the injected exception's text exactly
		// once. A missing line, a line under another entry's name or the same line written twice
		// all fail this check.
		EXPECT_EQ(log.count(std::string(r.entry) + ": unexpected exception: injected exception"), 1u);
		// No second guard on the way logs it again.
		EXPECT_EQ(log.count_containing("unexpected exception"), 1u);
	}
}

} // namespace
