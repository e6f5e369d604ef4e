// Stand-in of the maker's weaving library TrovaneWeaving.dll for the Vulkan
// weaver, for tests only. Its values make the weaver's real shaders draw a
// picture a test can check: neutral correction textures, no crosstalk, a
// steep filter and a phase of half the panel column, so that even panel
// columns show the left view and odd ones the right (the same interleave as
// the PQ runtime stand-in). The stamp has one entry or a row of several, all
// without sub-pixel offset; the phase snap moves x to the even column.
#define PQ_SDK_BUILDING
#include "pq_sdk_control.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
pq_sdk_trovane_config g_config;
pq_sdk_snap_call g_snap = {};
int g_reconfigures = 0;
std::vector<std::string> g_serials;

pq_sdk_trovane_config
config()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_config;
}

int
clamp_int(int v, int lo, int hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// The even x nearest to `x` within [x + lo, x + hi], or x + lo when the range
// holds none.
int
even_within(int x, int lo, int hi)
{
	for (int d = 0; d <= 2; d++) {
		for (int s : {-d, d}) {
			if (s >= lo && s <= hi && ((x + s) & 1) == 0) {
				return x + s;
			}
		}
	}
	return x + clamp_int(0, lo, hi);
}

} // namespace

float
Trovane::Weaver::GetXTalkFactor()
{
	return config().xtalk;
}

float
Trovane::Weaver::GetXTalkDynamicFactor()
{
	return config().xtalk_dynamic;
}

int
Trovane::Weaver::GetBehaviorWhenNotTracking()
{
	return config().behavior_when_not_tracking;
}

float
Trovane::Weaver::GetFilterSlope()
{
	return config().filter_slope;
}

float
Trovane::Weaver::GetPattern()
{
	return 0.0f;
}

int
Trovane::Weaver::LoadTexture(int kind, uint8_t **pixels, int *width, int *height, int *channels, int *reserved)
{
	const pq_sdk_trovane_config c = config();
	*pixels = nullptr;
	if ((c.missing_textures & (1u << kind)) != 0 || kind < 0 || kind > 1) {
		return 1;
	}
	const int w = 4, h = 4;
	*width = w;
	*height = h;
	*channels = c.channels;
	*reserved = 0;
	size_t size = (size_t)w * h * (c.channels > 0 ? c.channels : 1);
	*pixels = (uint8_t *)malloc(size);
	// CorrectionA's red 0 (no offset); CorrectionB's red one half (its
	// signed value 0).
	memset(*pixels, kind == 0 ? 0 : 128, size);
	return 0;
}

void
Trovane::Weaver::FreeTexture(uint8_t *pixels)
{
	free(pixels);
}

void
Trovane::Weaver::SetGlobalParameters(float, float, float)
{
}

void
Trovane::Weaver::FillAttributes(const PQ_float2 &viewport_size, const PQ_float2 &viewport_origin,
                                const PQ_float4 &clip, PQ_float4 *a, PQ_float4 *b, PQ_float2 *c, PQ_float2 *d)
{
	// Panel column of this clip position, halved: fract(phase + 1/4) is one
	// half at the centre of an even column and zero at an odd one. The same
	// phase for the three colour channels (the earlier weave reads them
	// apart; the current one derives its gradient from their differences).
	const float phase = (viewport_origin.x + (clip.x + 1.0f) * 0.5f * viewport_size.x) * 0.5f;
	*a = {phase, phase, phase, 0.0f};
	*b = {0.0f, 0.0f, 0.0f, 0.0f};
	*c = {0.0f, 0.0f};
	*d = {0.0f, 0.0f};
}

void
Trovane::Weaver::ReconfigureWeaver()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_reconfigures++;
}

void
Trovane::Weaver::SetDeviceSerialNumbers(const std::vector<std::string> &serials)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_serials = serials;
}

void
TrovaneWeaving::Private::GetPixelLayoutStamp(StampGrid &a, StampGrid &b)
{
	const pq_sdk_trovane_config c = config();
	const int n = c.stamp_width < 1 ? 1 : c.stamp_width;
	a.width = b.width = n;
	a.height = b.height = 1;
	a.entries.assign(n, PQ_float4{0.0f, 0.0f, 0.0f, 0.0f});
	b.entries.assign(n, PQ_float4{0.0f, 0.0f, 0.0f, 0.0f});
	if (c.stamp_shifted_entry >= 0 && c.stamp_shifted_entry < n) {
		a.entries[c.stamp_shifted_entry] = PQ_float4{1.0f, 1.0f, 1.0f, 0.0f};
	}
}

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double, int x_min, int x_max, int y_min,
                                     int y_max)
{
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_snap = {start_x, start_y, x, y, x_min, x_max, y_min, y_max, 9};
	}
	return {even_within(x, x_min, x_max), y + clamp_int(0, y_min, y_max)};
}

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double, int range)
{
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		g_snap = {start_x, start_y, x, y, -range, range, -range, range, 6};
	}
	return {even_within(x, -range, range), y};
}

void
pq_sdk_trovane_set(const pq_sdk_trovane_config *c)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_config = *c;
}

void
pq_sdk_trovane_last_snap(pq_sdk_snap_call *call)
{
	std::lock_guard<std::mutex> lock(g_mutex);
	*call = g_snap;
}

int
pq_sdk_trovane_reconfigure_count()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_reconfigures;
}

int
pq_sdk_trovane_serial_count()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return (int)g_serials.size();
}
