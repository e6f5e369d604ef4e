// A scripted D3D11 display processor behind the real table and factory: the
// test sets what the DP answers (its table size, whether it may switch
// windows, its backend health, its panel size, a refused creation) and reads
// back what the caller asked of it (mode requests, window switches,
// transparency and encoding writes, weaves, destroys). A weave clears the
// bound render target to the script's marker colour, so a test can tell a
// woven window from a copied one by its pixels. One journal per process;
// the factory and every DP write to it under its lock.
#pragma once

#include "kvb_display_processor.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hvn_test {

struct fake_dp_script
{
	// The table the DP declares: the full table, or a shorter one that
	// hides the optional slots past it.
	uint32_t table_size = sizeof(kvb_display_processor_d3d11);
	bool has_set_window = true;
	bool set_window_accepts = true;
	bool has_transparency = true;
	bool has_weave_scope = true;
	bool accepts_mode_requests = true;
	uint32_t weave_scope = 0;
	int32_t backend_state = 0;    // enum kvb_dp_backend_state
	uint32_t pixel_width = 0;     // 0: no pixel info
	uint32_t pixel_height = 0;
	int32_t factory_result = 0;   // non-zero: the factory refuses
	bool throw_in_weave = false;  // a weave throws std::runtime_error("scripted weave failure")
	float marker[4] = {1.0f, 0.0f, 1.0f, 1.0f};

	// The panel's screen origin (with the pixel info), its size in metres
	// (0: the DP does not answer), the eyes it predicts (none when not
	// valid) and the panel state it reports (-1: it does not answer).
	int32_t pixel_origin_x = 0;
	int32_t pixel_origin_y = 0;
	float width_m = 0.0f;
	float height_m = 0.0f;
	bool eyes_valid = false;
	float left_eye[3] = {-0.032f, 0.0f, 0.6f};
	float right_eye[3] = {0.032f, 0.0f, 0.6f};
	int32_t reported_3d = -1;

	// Zones: the capabilities it reports (zones_supported -1: it does not
	// answer), and whether it takes a published wish mask.
	int32_t zones_supported = -1;
	uint32_t zone_grid_columns = 1;
	uint32_t zone_grid_rows = 1;
	uint32_t zone_max_mask_width = 0;
	uint32_t zone_max_mask_height = 0;
	bool publish_accepts = true;

	// Snapping a window position to the lens phase: 0 offers no such
	// operation; otherwise x snaps down to a multiple of the step (y is
	// kept), unless the DP refuses.
	int32_t snap_step = 0;
	bool snap_accepts = true;

	// The atlas encodings it weaves (0 encoded, 1 linear, 2 either); -1
	// leaves the operation out.
	int32_t encoding_caps = -1;
};

struct fake_dp_weave
{
	uint32_t tile_w, tile_h, cols, rows, target_w, target_h;
	void *hwnd;
};

struct fake_dp_journal
{
	std::mutex lock;
	fake_dp_script script;
	uint32_t created = 0;
	uint32_t destroyed = 0;
	uint32_t factory_calls = 0;
	std::vector<bool> mode_requests;    // true: 3D
	std::vector<void *> set_window_calls;
	uint32_t transparency_writes = 0;
	uint32_t encoding_writes = 0;
	uint32_t frame_timing_calls = 0;
	uint64_t last_frame_time_ns = 0;    // the last frame timing's latency
	uint64_t last_frame_period_ns = 0;  // and its display period
	std::vector<fake_dp_weave> weaves;
	std::vector<void *> created_for;    // the window of each creation
	uint32_t eye_queries = 0;
	uint32_t zone_caps_queries = 0;
	uint32_t publishes = 0;
	uint64_t last_publish_generation = 0;
	uint32_t zone_clears = 0;
	uint32_t snaps = 0;
};

// The process's journal; reset() starts a new script and clears the record.
fake_dp_journal &
fake_dp();

void
fake_dp_reset(const fake_dp_script &script = fake_dp_script());

// The D3D11 factory of the scripted DP (a kvb_dp_factory_d3d11).
int32_t
fake_dp_d3d11_factory(struct ID3D11Device *device, struct ID3D11DeviceContext *context, void *hwnd,
                      kvb_display_processor_d3d11 **out_dp);

// DPs created and not yet destroyed.
uint32_t
fake_dp_alive();

// The mode requests so far, and the last one (false: 2D).
size_t
fake_dp_mode_request_count();

bool
fake_dp_last_mode_request_3d();

} // namespace hvn_test
