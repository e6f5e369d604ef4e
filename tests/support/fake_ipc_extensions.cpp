/*
 * Fakes the IPC client's workspace, file-picker and weave calls with C linkage, so code built
 * against the real client links against this file instead. Each call goes through call(), which
 * strips the shared name prefix, appends the name and a few of its arguments as int64 values to
 * g_ipc_ext.calls, and returns the result scripted for that name, or KVB_SUCCESS. Output
 * parameters are filled from g_ipc_ext or from fixed values a test can check. g_ipc_ext is a plain
 * global with no lock, so fake_ipc_extensions_reset() before each test is what clears both the
 * script and the journal.
 */
#include "fake_ipc_extensions.h"

#include "comp_d3d11_client.h"
#include "ipc_client_compositor.h"
#include "ipc_client_workspace.h"
#include "ipc_connection.h"

#include <cstring>

fake_ipc_extensions g_ipc_ext;

void
fake_ipc_extensions_reset()
{
	// Assigning a value-initialized struct restores every member initializer and also empties the
	// results map and the call journal.
	g_ipc_ext = fake_ipc_extensions{};
}

std::vector<fake_ipc_call>
fake_ipc_calls_named(const std::string &name)
{
	// Returns copies in journal order, so a test can keep them after the journal is cleared or
	// grows.
	std::vector<fake_ipc_call> out;
	for (const fake_ipc_call &c : g_ipc_ext.calls) {
		if (c.name == name) {
			out.push_back(c);
		}
	}
	return out;
}

namespace {

const char kPrefix[] = "comp_ipc_client_compositor_";

kvb_result
call(const char *fn, std::vector<int64_t> args)
{
	std::string name = fn;
	// rfind with a start position of 0 only matches at the front, so this is a starts-with test.
	// Names without the prefix, such as ipc_client_connection_export, are kept whole.
	if (name.rfind(kPrefix, 0) == 0) {
		// sizeof counts the array's terminating NUL, so subtracting one gives the prefix's
		// character count.
		name = name.substr(sizeof(kPrefix) - 1);
	}
	// The call is journaled before the result is looked up, so a scripted failure still shows up
	// in the journal.
	g_ipc_ext.calls.push_back({name, std::move(args)});
	// Results are keyed by the stripped name, so a test scripts "workspace_activate" and not the
	// full function name.
	auto it = g_ipc_ext.results.find(name);
	return it != g_ipc_ext.results.end() ? it->second : KVB_SUCCESS;
}

int64_t
bits(float f)
{
	// Copies the float's bits into an integer instead of converting its value, so 1.0f is recorded
	// as 0x3F800000. A test then compares exact bits, and the uint32 becomes a non-negative int64.
	uint32_t u;
	std::memcpy(&u, &f, sizeof(u));
	return u;
}

} // namespace

extern "C" {

bool
comp_ipc_client_compositor_connection_closed(kvb_compositor *)
{
	// Reads the script directly and is not journaled.
	return g_ipc_ext.connection_closed;
}

kvb_result
comp_ipc_client_compositor_workspace_activate(kvb_compositor *)
{
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_workspace_deactivate(kvb_compositor *)
{
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_workspace_get_state(kvb_compositor *, bool *out_active)
{
	*out_active = true;
	// *out_active is set to true before the call, so a scripted failure still reports an active
	// workspace.
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_workspace_add_capture_client(kvb_compositor *, uint64_t window, uint32_t *out_client_id)
{
	*out_client_id = 1004;
	// The client id is always 1004, the last of the five ids that workspace_enumerate_clients
	// hands out.
	return call(__func__, {(int64_t)window});
}

kvb_result
comp_ipc_client_compositor_workspace_remove_capture_client(kvb_compositor *, uint32_t client_id)
{
	return call(__func__, {client_id});
}

kvb_result
comp_ipc_client_compositor_workspace_acquire_wakeup_event(kvb_compositor *, void **out_event)
{
	*out_event = nullptr;
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_workspace_capture_frame(kvb_compositor *,
                                                   const char *name,
                                                   uint32_t flags,
                                                   uint64_t *out_timestamp_ns,
                                                   uint32_t *out_atlas_width,
                                                   uint32_t *,
                                                   uint32_t *,
                                                   uint32_t *,
                                                   uint32_t *out_stage_flags,
                                                   uint32_t *,
                                                   uint32_t *,
                                                   float *,
                                                   float *,
                                                   float *,
                                                   float *)
{
	// Only the flags and the name's length are journaled. A test checks the name through its
	// length.
	kvb_result ret = call(__func__, {flags, (int64_t)std::strlen(name)});
	// The timestamp, atlas width and stage flags are written only on success. The other outputs
	// are never written, so callers see whatever they passed in.
	if (ret == KVB_SUCCESS) {
		*out_timestamp_ns = 42;
		*out_atlas_width = g_ipc_ext.capture_atlas_width;
		*out_stage_flags = g_ipc_ext.capture_stages;
	}
	return ret;
}

kvb_result
comp_ipc_client_compositor_workspace_enumerate_clients(kvb_compositor *,
                                                       uint32_t capacity,
                                                       uint32_t *out_count,
                                                       uint32_t *out_ids)
{
	// The fake always has five clients, with ids 1000 through 1004.
	const uint32_t n = 5;
	// A null array or zero capacity is a size query that reports all five. Otherwise the count is
	// capped by the capacity: capacity 3 gives ids 1000 to 1002 and a count of 3, and capacity 8
	// gives all five.
	uint32_t copied = out_ids == nullptr || capacity == 0 ? n : (capacity < n ? capacity : n);
	if (out_ids != nullptr) {
		for (uint32_t i = 0; i < copied && i < capacity; i++) {
			out_ids[i] = 1000 + i;
		}
	}
	*out_count = copied;
	// The outputs are written before the call is journaled, so a scripted failure still returns a
	// filled list.
	return call(__func__, {capacity});
}

kvb_result
comp_ipc_client_compositor_workspace_enumerate_input_events(
    kvb_compositor *, uint32_t capacity, uint32_t *out_count, void *, uint32_t stride, uint32_t second_capacity)
{
	*out_count = 0;
	// The count is always zero, so callers never receive input events from this fake.
	return call(__func__, {capacity, stride, second_capacity});
}

kvb_result
comp_ipc_client_compositor_workspace_get_client_info(kvb_compositor *,
                                                     uint32_t client_id,
                                                     char *out_name,
                                                     uint32_t name_capacity,
                                                     uint64_t *out_pid,
                                                     uint32_t *,
                                                     bool *,
                                                     bool *)
{
	// Copies at most capacity minus one characters and always terminates. A capacity of 3 yields
	// "cu".
	if (out_name != nullptr && name_capacity > 0) {
		std::strncpy(out_name, "cube", name_capacity - 1);
		out_name[name_capacity - 1] = '\0';
	}
	// The pid is a fixed value, written only when a pointer is given.
	if (out_pid != nullptr) {
		*out_pid = 77;
	}
	return call(__func__, {client_id, name_capacity});
}

kvb_result
comp_ipc_client_compositor_workspace_get_focused_client(kvb_compositor *, uint32_t *out_client_id)
{
	*out_client_id = 1002;
	// The focused client is always 1002, one of the enumerated ids.
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_workspace_set_focused_client(kvb_compositor *, uint32_t client_id)
{
	return call(__func__, {client_id});
}

kvb_result
comp_ipc_client_compositor_workspace_get_window_pose(kvb_compositor *, uint32_t client_id, kvb_pose *, float *, float *)
{
	return call(__func__, {client_id});
}

kvb_result
comp_ipc_client_compositor_workspace_set_window_pose(
    kvb_compositor *, uint32_t client_id, const kvb_pose *, float width_m, float height_m)
{
	// The widths in metres are journaled as bit patterns (see bits). The pose itself is not
	// recorded.
	return call(__func__, {client_id, bits(width_m), bits(height_m)});
}

kvb_result
comp_ipc_client_compositor_workspace_set_window_visibility(kvb_compositor *, uint32_t client_id, bool visible)
{
	return call(__func__, {client_id, visible});
}

kvb_result
comp_ipc_client_compositor_workspace_set_input_grab(kvb_compositor *, bool grab)
{
	return call(__func__, {grab});
}

kvb_result
comp_ipc_client_compositor_workspace_pointer_capture_set(kvb_compositor *, uint32_t button, bool enabled)
{
	return call(__func__, {button, enabled});
}

kvb_result
comp_ipc_client_compositor_workspace_request_client_exit(kvb_compositor *, uint32_t client_id)
{
	return call(__func__, {client_id});
}

kvb_result
comp_ipc_client_compositor_workspace_request_client_fullscreen(kvb_compositor *, uint32_t client_id, bool fullscreen)
{
	return call(__func__, {client_id, fullscreen});
}

kvb_result
comp_ipc_client_compositor_workspace_register_chrome_swapchain(kvb_compositor *, uint32_t client_id, uint32_t id)
{
	return call(__func__, {client_id, id});
}

kvb_result
comp_ipc_client_compositor_workspace_unregister_chrome_swapchain(kvb_compositor *, uint32_t id)
{
	return call(__func__, {id});
}

kvb_result
comp_ipc_client_compositor_workspace_set_chrome_layout(kvb_compositor *,
                                                       uint32_t client_id,
                                                       const struct comp_ipc_workspace_chrome_layout *layout)
{
	// Only the number of hit regions is journaled from the layout, which is dereferenced
	// unchecked.
	return call(__func__, {client_id, layout->hit_region_count});
}

kvb_result
comp_ipc_client_compositor_workspace_update_chrome_layer_pose(kvb_compositor *, uint32_t client_id, const kvb_pose *)
{
	return call(__func__, {client_id});
}

kvb_result
comp_ipc_client_compositor_workspace_set_client_frame_rate_cap(kvb_compositor *, uint32_t client_id, float rate)
{
	return call(__func__, {client_id, bits(rate)});
}

kvb_result
comp_ipc_client_compositor_workspace_set_client_style(kvb_compositor *, uint32_t client_id, const float style[8])
{
	// Of the eight style floats, only the first and the last are journaled.
	return call(__func__, {client_id, bits(style[0]), bits(style[7])});
}

kvb_result
comp_ipc_client_compositor_workspace_set_cursor(kvb_compositor *, const struct comp_ipc_workspace_cursor *cursor)
{
	return call(__func__, {cursor->swapchain_id, cursor->visible});
}

kvb_result
comp_ipc_client_compositor_workspace_set_cursor_depth(kvb_compositor *, float depth, bool enable, float fraction)
{
	return call(__func__, {bits(depth), enable, bits(fraction)});
}

kvb_result
comp_ipc_client_compositor_workspace_set_overlay(kvb_compositor *, const struct comp_ipc_workspace_overlay *overlay)
{
	return call(__func__, {overlay->swapchain_id, overlay->overlay_id});
}

kvb_result
comp_ipc_client_compositor_workspace_set_reserved_keys(kvb_compositor *, const uint8_t keys[260])
{
	uint32_t count = 0;
	// Reads the first four bytes of the key block as a native-endian count and journals only that.
	std::memcpy(&count, keys, sizeof(count));
	return call(__func__, {count});
}

kvb_result
comp_ipc_client_compositor_request_file_picker(kvb_compositor *, const uint8_t request[912], uint64_t *out_request_id)
{
	// Journals the length of the string that starts at byte 16 of the request. The id is the
	// scripted picker_id on success and 0 on failure.
	kvb_result ret = call(__func__, {(int64_t)std::strlen(reinterpret_cast<const char *>(request + 16))});
	*out_request_id = ret == KVB_SUCCESS ? g_ipc_ext.picker_id : 0;
	return ret;
}

kvb_result
comp_ipc_client_compositor_workspace_get_file_picker_request(
    kvb_compositor *, uint64_t request_id, bool *out_present, uint32_t *out_client_id, uint8_t out_request[912])
{
	*out_present = g_ipc_ext.picker_present;
	*out_client_id = 3;
	// Builds a request in the same 912-byte block: the mode and filter count in the first two
	// words, "Open" at byte 16, "Images" at 400 and "*.png" at 464. Every other byte is zero,
	// which terminates each string.
	std::memset(out_request, 0, 912);
	uint32_t mode = 2, filters = 1;
	std::memcpy(out_request, &mode, 4);
	std::memcpy(out_request + 4, &filters, 4);
	std::memcpy(out_request + 16, "Open", 4);
	std::memcpy(out_request + 400, "Images", 6);
	std::memcpy(out_request + 464, "*.png", 5);
	return call(__func__, {(int64_t)request_id});
}

kvb_result
comp_ipc_client_compositor_workspace_file_dialog_result(kvb_compositor *,
                                                        uint64_t request_id,
                                                        uint32_t status,
                                                        const uint8_t result[256])
{
	// strnlen caps the length at 256, so a result that fills the whole block without a terminator
	// is journaled as 256.
	return call(__func__, {(int64_t)request_id, status,
	                       (int64_t)strnlen(reinterpret_cast<const char *>(result), 256)});
}

kvb_result
comp_ipc_client_compositor_set_modal_state(kvb_compositor *, bool modal)
{
	return call(__func__, {modal});
}

kvb_result
comp_ipc_client_compositor_weave_bind_window(kvb_compositor *, uint64_t window)
{
	return call(__func__, {(int64_t)window});
}

kvb_result
comp_ipc_client_compositor_weave_set_window_geometry(kvb_compositor *,
                                                     const int32_t values[5],
                                                     const struct comp_ipc_weave_logical_origin *origin)
{
	// Only the third and fourth values, plus whether a logical origin is present, are journaled.
	return call(__func__, {values[2], values[3], origin != nullptr && origin->present});
}

kvb_result
comp_ipc_client_compositor_weave_get_output(
    kvb_compositor *, bool *out_present, uint32_t *out_width, uint32_t *out_height, void **out_handle)
{
	// The outputs are written even when the scripted result is a failure. The output counts as
	// present only when the scripted handle is non-zero.
	kvb_result ret = call(__func__, {});
	*out_present = g_ipc_ext.output_handle != 0;
	*out_width = g_ipc_ext.woven_width;
	*out_height = g_ipc_ext.woven_height;
	*out_handle = (void *)g_ipc_ext.output_handle;
	return ret;
}

kvb_result
comp_ipc_client_compositor_weave_get_fence(kvb_compositor *, bool *out_present, void **out_handle)
{
	// Like weave_get_output, the fence answer ignores the scripted result and counts as present
	// only for a non-zero handle.
	kvb_result ret = call(__func__, {});
	*out_present = g_ipc_ext.fence_handle != 0;
	*out_handle = (void *)g_ipc_ext.fence_handle;
	return ret;
}

kvb_result
comp_ipc_client_compositor_weave_set_screen_flat_regions(kvb_compositor *, uint32_t count, const int32_t *)
{
	return call(__func__, {count});
}

kvb_result
comp_ipc_client_compositor_weave_snap_window_rect(kvb_compositor *,
                                                  int32_t origin_x,
                                                  int32_t origin_y,
                                                  int32_t target_x,
                                                  int32_t target_y,
                                                  bool *out_snapped,
                                                  int32_t *out_x,
                                                  int32_t *out_y)
{
	*out_snapped = true;
	*out_x = target_x + 1;
	*out_y = target_y;
	return call(__func__, {origin_x, origin_y, target_x, target_y});
}

kvb_result
comp_ipc_client_compositor_weave_snap_window_grid(kvb_compositor *,
                                                  const struct u_weave_snap_grid *,
                                                  int8_t *,
                                                  bool *out_sampling_failed)
{
	*out_sampling_failed = true;
	return call(__func__, {});
}

kvb_result
comp_ipc_client_compositor_weave_submit(kvb_compositor *,
                                        void *input_handle,
                                        bool input_is_global,
                                        int32_t,
                                        int32_t,
                                        uint32_t,
                                        uint32_t,
                                        uint32_t rect_count,
                                        const int32_t *,
                                        void *overlay_handle,
                                        bool,
                                        uint32_t,
                                        const int32_t *,
                                        bool first,
                                        const struct comp_ipc_weave_layout *layout,
                                        uint32_t flat_rect_count,
                                        const int32_t *,
                                        bool *out_woven,
                                        uint32_t *out_width,
                                        uint32_t *out_height,
                                        uint64_t *out_fence_value,
                                        kvb_eye_positions *out_eyes)
{
	// Journals handles as integers, the flags, the rect counts and the layout's view count, or -1
	// for a null layout.
	kvb_result ret = call(__func__, {(int64_t)(uintptr_t)input_handle, input_is_global, rect_count,
	                                 (int64_t)(uintptr_t)overlay_handle, first,
	                                 layout != nullptr ? (int64_t)layout->view_count : -1, flat_rect_count});
	// The eyes are zeroed before anything else, so a failed submit returns no eyes.
	std::memset(out_eyes, 0, sizeof(*out_eyes));
	*out_woven = ret == KVB_SUCCESS && g_ipc_ext.woven;
	*out_width = ret == KVB_SUCCESS ? g_ipc_ext.woven_width : 0;
	*out_height = ret == KVB_SUCCESS ? g_ipc_ext.woven_height : 0;
	*out_fence_value = ret == KVB_SUCCESS ? 9 : 0;
	// On success the weave reports two valid eyes with zeroed positions, fence value 9, and the
	// scripted size and woven flag. On failure every output is zero or false.
	if (ret == KVB_SUCCESS) {
		out_eyes->count = 2;
		out_eyes->valid = 1;
	}
	return ret;
}

uint32_t
ipc_client_swapchain_get_id(kvb_swapchain *xsc)
{
	// A null swapchain gets id 0. Every other swapchain shares the one scripted id.
	return xsc != nullptr ? g_ipc_ext.swapchain_id : 0;
}

kvb_swapchain *
client_swapchain_get_native(kvb_swapchain *xsc)
{
	// Returns the same pointer, so the swapchain passed in also serves as its own native
	// swapchain.
	return xsc;
}

kvb_result
ipc_client_connection_export(enum u_logging_level, HANDLE *out_handle)
{
	*out_handle = (HANDLE)(uintptr_t)0x3000;
	// The handle is written before the call, so even a scripted failure hands out the fixed handle
	// 0x3000. It differs from the default output and fence handles.
	return call(__func__, {});
}

} // extern "C"
