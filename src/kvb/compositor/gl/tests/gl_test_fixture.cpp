/*
 * Implements the scripted display processor that the OpenGL compositor tests plug in through a
 * factory. scripted_dp_init resets a scripted_dp and points its base table at recorders that count
 * calls and keep their last arguments. The factory hands out whichever processor next_dp names.
 * Each table function casts the base pointer back to scripted_dp, so base must stay the first
 * member.
 */
#include "gl_test_fixture.h"

namespace gl_test {

// A test sets this before the compositor is made; while it is null the factory fails.
scripted_dp *next_dp = nullptr;

namespace {

scripted_dp *
self(kvb_display_processor_gl *dp)
{
	// The cast holds because base is the first member of scripted_dp and the factory only ever
	// hands out &next_dp->base.
	return reinterpret_cast<scripted_dp *>(dp);
}

void
process_atlas(kvb_display_processor_gl *dp,
              uint32_t atlas_texture,
              uint32_t tile_width,
              uint32_t tile_height,
              uint32_t tile_columns,
              uint32_t tile_rows,
              uint32_t internal_format,
              uint32_t target_width,
              uint32_t target_height,
              int32_t,
              int32_t,
              uint32_t,
              uint32_t)
{
	(void)internal_format;
	scripted_dp *s = self(dp);
	s->process_calls++;
	s->last_texture = atlas_texture;
	s->last_tile_w = tile_width;
	s->last_tile_h = tile_height;
	s->last_cols = tile_columns;
	s->last_rows = tile_rows;
	s->last_target_w = target_width;
	s->last_target_h = target_height;
	// Only the first weave blocks. It signals held, then waits on hold for up to 30 s, so a test
	// can act while that frame is still being composed.
	if (s->hold != nullptr && s->process_calls == 1) {
		SetEvent(s->held);
		WaitForSingleObject(s->hold, 30000);
	}
	// Fills the bound target blue, so a read-back shows that the processor ran.
	glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
	glClear(GL_COLOR_BUFFER_BIT);
}

void
destroy(kvb_display_processor_gl *dp)
{
	self(dp)->destroyed++;
}

bool
get_zone_caps(kvb_display_processor_gl *dp, kvb_dp_zone_caps *caps)
{
	// Zone support follows the zones flag, and the query itself never fails.
	caps->supported = self(dp)->zones ? 1 : 0;
	return true;
}

bool
publish(kvb_display_processor_gl *dp, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint64_t)
{
	self(dp)->publishes++;
	return true;
}

bool
clear(kvb_display_processor_gl *dp)
{
	self(dp)->clears++;
	return true;
}

bool
request_mode(kvb_display_processor_gl *dp, bool enable_3d)
{
	self(dp)->mode_requests++;
	self(dp)->last_mode_3d = enable_3d;
	return true;
}

void
set_background(kvb_display_processor_gl *dp, uint32_t texture, uint32_t w, uint32_t h)
{
	scripted_dp *s = self(dp);
	s->backdrop_calls++;
	s->last_backdrop = texture;
	s->last_backdrop_w = w;
	s->last_backdrop_h = h;
}

} // namespace

void
scripted_dp_init(scripted_dp *dp)
{
	*dp = scripted_dp{};
	// The reset above zeroes every counter and handle before the size and the table are filled in.
	dp->base.struct_size = sizeof(kvb_display_processor_gl);
	dp->base.process_atlas = process_atlas;
	dp->base.destroy = destroy;
	dp->base.get_zone_caps = get_zone_caps;
	dp->base.publish_local_zone_mask = publish;
	dp->base.clear_local_zone_mask = clear;
	dp->base.request_display_mode = request_mode;
	dp->base.set_background_2d = set_background;
}

int32_t
scripted_factory(void *hwnd, kvb_display_processor_gl **out_dp)
{
	(void)hwnd;
	// Returns -1 with no processor when next_dp is unset. Otherwise the test keeps ownership,
	// because destroy only counts.
	if (next_dp == nullptr) {
		return -1;
	}
	*out_dp = &next_dp->base;
	return 0;
}

} // namespace gl_test
