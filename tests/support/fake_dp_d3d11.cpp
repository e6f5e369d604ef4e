// The scripted D3D11 display processor (fake_dp_d3d11.h).
#include "fake_dp_d3d11.h"

#include <d3d11.h>

#include <cstddef>
#include <stdexcept>

namespace hvn_test {

namespace {

// The function table must be the first member so the table pointer handed out by the factory can
// be cast back to the whole object in self().
struct scripted_dp
{
	kvb_display_processor_d3d11 base; // first: the table
	// The window the processor was created for or last given by set_window; each weave records it.
	void *hwnd;
};

scripted_dp *
self(kvb_display_processor_d3d11 *dp)
{
	return reinterpret_cast<scripted_dp *>(dp);
}

// Records the weave's geometry and copies the scripted marker colour under the lock, then clears
// the bound render target to that colour outside the lock, so a test can find the marker in the
// output. With throw_in_weave the exception escapes before anything is recorded.
void
process_atlas(kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *context, ID3D11ShaderResourceView *, uint32_t tile_w,
              uint32_t tile_h, uint32_t cols, uint32_t rows, uint32_t, uint32_t target_w, uint32_t target_h, int32_t,
              int32_t, uint32_t, uint32_t)
{
	float marker[4];
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		if (fake_dp().script.throw_in_weave) {
			throw std::runtime_error("scripted weave failure");
		}
		fake_dp().weaves.push_back({tile_w, tile_h, cols, rows, target_w, target_h, self(dp)->hwnd});
		for (int i = 0; i < 4; i++) {
			marker[i] = fake_dp().script.marker[i];
		}
	}
	ID3D11RenderTargetView *rtv = nullptr;
	// OMGetRenderTargets adds a reference to the view it returns, hence the Release; with no
	// target bound nothing is drawn.
	context->OMGetRenderTargets(1, &rtv, nullptr);
	if (rtv != nullptr) {
		context->ClearRenderTargetView(rtv, marker);
		rtv->Release();
	}
}

bool
request_display_mode(kvb_display_processor_d3d11 *, bool enable_3d)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// Every request is journaled, including one the script refuses.
	fake_dp().mode_requests.push_back(enable_3d);
	return fake_dp().script.accepts_mode_requests;
}

bool
get_display_pixel_info(kvb_display_processor_d3d11 *, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// A zero scripted pixel width means the pixel size cannot be reported; the other fields are
	// not checked.
	if (fake_dp().script.pixel_width == 0) {
		return false;
	}
	*w = fake_dp().script.pixel_width;
	*h = fake_dp().script.pixel_height;
	*x = fake_dp().script.pixel_origin_x;
	*y = fake_dp().script.pixel_origin_y;
	return true;
}

bool
get_display_dimensions(kvb_display_processor_d3d11 *, float *w, float *h)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// A width of zero or less means no physical size is known.
	if (fake_dp().script.width_m <= 0.0f) {
		return false;
	}
	*w = fake_dp().script.width_m;
	*h = fake_dp().script.height_m;
	return true;
}

bool
get_predicted_eye_positions(kvb_display_processor_d3d11 *, kvb_eye_positions *out)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().eye_queries++;
	*out = kvb_eye_positions();
	const fake_dp_script &s = fake_dp().script;
	if (!s.eyes_valid) {
		return false;
	}
	out->eyes[0] = {s.left_eye[0], s.left_eye[1], s.left_eye[2]};
	out->eyes[1] = {s.right_eye[0], s.right_eye[1], s.right_eye[2]};
	out->count = 2;
	out->valid = 1;
	out->is_tracking = 1;
	return true;
}

bool
get_zone_caps(kvb_display_processor_d3d11 *, kvb_dp_zone_caps *out)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().zone_caps_queries++;
	const fake_dp_script &s = fake_dp().script;
	// A negative zones_supported scripts a processor without zone support. A caller struct whose
	// size is below the minimum layout is refused without writing to it.
	if (s.zones_supported < 0 || out->size < KVB_DP_ZONE_CAPS_MIN_SIZE) {
		return false;
	}
	out->supported = static_cast<uint32_t>(s.zones_supported);
	out->grid_columns = s.zone_grid_columns;
	out->grid_rows = s.zone_grid_rows;
	out->max_mask_width = s.zone_max_mask_width;
	out->max_mask_height = s.zone_max_mask_height;
	return true;
}

bool
publish_local_zone_mask(kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *, uint32_t,
                        uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint64_t generation)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().publishes++;
	fake_dp().last_publish_generation = generation;
	return fake_dp().script.publish_accepts;
}

bool
clear_local_zone_mask(kvb_display_processor_d3d11 *)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().zone_clears++;
	return true;
}

bool
snap_window_position(kvb_display_processor_d3d11 *, int32_t, int32_t, int32_t x, int32_t y, int32_t *out_x, int32_t *out_y)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().snaps++;
	const int32_t step = fake_dp().script.snap_step;
	if (!fake_dp().script.snap_accepts || step <= 0) {
		return false;
	}
	*out_x = x - ((x % step) + step) % step;
	*out_y = y;
	return true;
}

bool
get_display_mode(kvb_display_processor_d3d11 *, bool *out_is_3d)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// A negative reported_3d scripts a mode that cannot be read; otherwise any non-zero value
	// reports 3D.
	if (fake_dp().script.reported_3d < 0) {
		return false;
	}
	*out_is_3d = fake_dp().script.reported_3d != 0;
	return true;
}

void
destroy(kvb_display_processor_d3d11 *dp)
{
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		fake_dp().destroyed++;
	}
	// Counting destroyed lets fake_dp_alive pair it with created to find processors still alive.
	delete self(dp);
}

uint32_t
get_atlas_encoding_caps(kvb_display_processor_d3d11 *)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	return static_cast<uint32_t>(fake_dp().script.encoding_caps);
}

void
set_atlas_encoding(kvb_display_processor_d3d11 *, uint32_t)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().encoding_writes++;
}

void
set_transparent_background(kvb_display_processor_d3d11 *, bool, uint32_t)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().transparency_writes++;
}

void
set_frame_timing(kvb_display_processor_d3d11 *, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().frame_timing_calls++;
	fake_dp().last_frame_time_ns = weave_to_scanout_ns;
	fake_dp().last_frame_period_ns = refresh_period_ns;
}

bool
set_window(kvb_display_processor_d3d11 *dp, void *hwnd)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	fake_dp().set_window_calls.push_back(hwnd);
	if (!fake_dp().script.set_window_accepts) {
		return false;
	}
	self(dp)->hwnd = hwnd;
	return true;
}

bool
poll_backend_state(kvb_display_processor_d3d11 *, int32_t *out_state)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	*out_state = fake_dp().script.backend_state;
	return true;
}

bool
get_weave_scope(kvb_display_processor_d3d11 *, kvb_dp_weave_scope *out)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// Only a caller struct large enough for the whole weave scope gets an answer.
	if (out->size < sizeof(kvb_dp_weave_scope)) {
		return false;
	}
	out->scope = fake_dp().script.weave_scope;
	return true;
}

} // namespace

fake_dp_journal &
fake_dp()
{
	// A function-local static: one journal, built on first use and shared by every scripted
	// processor and entry point.
	static fake_dp_journal journal;
	return journal;
}

void
fake_dp_reset(const fake_dp_script &script)
{
	// Replaces the script and clears every counter and list under the lock. Processors already
	// created keep working and follow the new script on their next call, because each entry point
	// reads the script when it is called.
	fake_dp_journal &j = fake_dp();
	std::lock_guard<std::mutex> g(j.lock);
	j.script = script;
	j.created = j.destroyed = j.factory_calls = 0;
	j.mode_requests.clear();
	j.set_window_calls.clear();
	j.transparency_writes = j.encoding_writes = j.frame_timing_calls = 0;
	j.last_frame_time_ns = j.last_frame_period_ns = 0;
	j.weaves.clear();
	j.created_for.clear();
	j.eye_queries = 0;
	j.zone_caps_queries = j.publishes = j.zone_clears = 0;
	j.last_publish_generation = 0;
}

int32_t
fake_dp_d3d11_factory(ID3D11Device *, ID3D11DeviceContext *, void *hwnd, kvb_display_processor_d3d11 **out_dp)
{
	fake_dp_journal &j = fake_dp();
	std::lock_guard<std::mutex> g(j.lock);
	j.factory_calls++;
	*out_dp = nullptr;
	// A non-zero scripted result is returned as the failure, with *out_dp null and nothing counted
	// as created.
	if (j.script.factory_result != 0) {
		return j.script.factory_result;
	}
	auto *dp = new scripted_dp();
	kvb_display_processor_d3d11 &t = dp->base;
	// struct_size comes from the script rather than from sizeof, so a test chooses the size the
	// table reports.
	t.struct_size = j.script.table_size;
	t.process_atlas = process_atlas;
	t.request_display_mode = request_display_mode;
	t.get_display_pixel_info = get_display_pixel_info;
	t.destroy = destroy;
	// Optional entries are null when the script says the processor lacks them: encoding caps when
	// encoding_caps is negative, transparency, set_window and weave scope by their flags, and
	// snapping when snap_step is zero.
	t.get_atlas_encoding_caps = j.script.encoding_caps >= 0 ? get_atlas_encoding_caps : nullptr;
	t.set_atlas_encoding = set_atlas_encoding;
	t.set_transparent_background = j.script.has_transparency ? set_transparent_background : nullptr;
	t.set_frame_timing = set_frame_timing;
	t.set_window = j.script.has_set_window ? set_window : nullptr;
	t.poll_backend_state = poll_backend_state;
	t.get_weave_scope = j.script.has_weave_scope ? get_weave_scope : nullptr;
	t.get_display_dimensions = get_display_dimensions;
	t.get_predicted_eye_positions = get_predicted_eye_positions;
	t.get_display_mode = get_display_mode;
	t.get_zone_caps = get_zone_caps;
	t.publish_local_zone_mask = publish_local_zone_mask;
	t.clear_local_zone_mask = clear_local_zone_mask;
	t.snap_window_position = j.script.snap_step != 0 ? snap_window_position : nullptr;
	dp->hwnd = hwnd;
	j.created++;
	j.created_for.push_back(hwnd);
	*out_dp = &t;
	return 0;
}

uint32_t
fake_dp_alive()
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	return fake_dp().created - fake_dp().destroyed;
}

} // namespace hvn_test

namespace hvn_test {

size_t
fake_dp_mode_request_count()
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	return fake_dp().mode_requests.size();
}

bool
fake_dp_last_mode_request_3d()
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	// False both when no request was made and when the last request asked for 2D.
	return !fake_dp().mode_requests.empty() && fake_dp().mode_requests.back();
}

} // namespace hvn_test
