// Stand-in of the maker's weaving library TrovaneWeaving.dll, for tests
// only; never installed. Built with clang and lld-link for the Microsoft C++
// ABI, as the maker builds it (pq_sdk_classes.h). PQ_STANDIN_TROVANE_EARLIER
// builds the earlier library, which predates the pixel-layout stamp and the
// snap with a range per axis.
//
// Its values make the weaver's real shaders draw a picture a test can check:
// neutral correction textures, no crosstalk, a steep filter and a phase of
// half the panel column, so that even panel columns show the left view and
// odd ones the right (the same interleave as the PQ runtime stand-in). The
// stamp has one entry or a row of several, all without sub-pixel offset;
// the phase snap moves x to the even column. What it was handed is kept for
// tests (pq_sdk_control.h); on request the stamp throws, as the SDK may.
#define PQ_SDK_BUILDING
#include "pq_sdk_classes.h"
#include "pq_sdk_control.h"

namespace {

// The lock over everything below.
int g_lock;

class locked : public pq_msvc_locked
{
public:
	locked() : pq_msvc_locked(g_lock) {}
};

pq_sdk_trovane_config g_config;
pq_sdk_snap_call g_snap;
int g_reconfigures;
float g_global[3];
int g_live_textures;

// The serials of the last SetDeviceSerialNumbers, copied.
constexpr int kSerials = 8, kSerialBytes = 64;
int g_serial_count;
char g_serials[kSerials][kSerialBytes];
int g_serial_lengths[kSerials];

pq_sdk_trovane_config
config()
{
	locked lock;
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
		const int steps[2] = {-d, d};
		for (int s : steps) {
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
	if (kind < 0 || kind > 1 || (c.missing_textures & (1u << kind)) != 0) {
		return 1;
	}
	const int w = 4, h = 4;
	*width = w;
	*height = h;
	*channels = c.channels;
	*reserved = 0;
	const size_t size = (size_t)w * h * (c.channels > 0 ? c.channels : 1);
	*pixels = static_cast<uint8_t *>(operator new(size));
	// CorrectionA's red 0 (no offset); CorrectionB's red one half (its
	// signed value 0).
	memset(*pixels, kind == 0 ? 0 : 128, size);
	__atomic_add_fetch(&g_live_textures, 1, __ATOMIC_SEQ_CST);
	return 0;
}

void
Trovane::Weaver::FreeTexture(uint8_t *pixels)
{
	if (pixels != nullptr) {
		__atomic_sub_fetch(&g_live_textures, 1, __ATOMIC_SEQ_CST);
		operator delete(pixels);
	}
}

void
Trovane::Weaver::SetGlobalParameters(float x, float y, float z)
{
	locked lock;
	g_global[0] = x;
	g_global[1] = y;
	g_global[2] = z;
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
	locked lock;
	g_reconfigures++;
}

void
Trovane::Weaver::SetDeviceSerialNumbers(const std::vector<std::string> &serials)
{
	locked lock;
	g_serial_count = (int)serials.size();
	for (int i = 0; i < g_serial_count && i < kSerials; i++) {
		const std::string &s = serials[(size_t)i];
		const size_t n = s.size() < (size_t)kSerialBytes - 1 ? s.size() : (size_t)kSerialBytes - 1;
		memcpy(g_serials[i], s.data(), n);
		g_serials[i][n] = 0;
		g_serial_lengths[i] = (int)s.size();
	}
}

#ifndef PQ_STANDIN_TROVANE_EARLIER

void
TrovaneWeaving::Private::GetPixelLayoutStamp(StampGrid &a, StampGrid &b)
{
	const pq_sdk_trovane_config c = config();
	const int n = c.stamp_width < 1 ? 1 : c.stamp_width;
	a.width = b.width = n;
	a.height = b.height = 1;
	a.entries.assign((size_t)n, PQ_float4{0.0f, 0.0f, 0.0f, 0.0f});
	b.entries.assign((size_t)n, PQ_float4{0.0f, 0.0f, 0.0f, 0.0f});
	if (c.stamp_shifted_entry >= 0 && c.stamp_shifted_entry < n) {
		a.entries[(size_t)c.stamp_shifted_entry] = PQ_float4{1.0f, 1.0f, 1.0f, 0.0f};
	}
	if (c.stamp_throws) {
		throw std::runtime_error("no pixel layout (stand-in)");
	}
}

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double, int x_min, int x_max, int y_min,
                                     int y_max)
{
	{
		locked lock;
		g_snap = {start_x, start_y, x, y, x_min, x_max, y_min, y_max, 9};
	}
	return {even_within(x, x_min, x_max), y + clamp_int(0, y_min, y_max)};
}

#endif

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double, int range)
{
	{
		locked lock;
		g_snap = {start_x, start_y, x, y, -range, range, -range, range, 6};
	}
	return {even_within(x, -range, range), y};
}

void
pq_sdk_trovane_set(const pq_sdk_trovane_config *c)
{
	locked lock;
	g_config = *c;
}

void
pq_sdk_trovane_last_snap(pq_sdk_snap_call *call)
{
	locked lock;
	*call = g_snap;
}

int
pq_sdk_trovane_reconfigure_count()
{
	locked lock;
	return g_reconfigures;
}

int
pq_sdk_trovane_serial_count()
{
	locked lock;
	return g_serial_count;
}

int
pq_sdk_trovane_serial(int index, char *out, int size)
{
	locked lock;
	if (index < 0 || index >= g_serial_count || index >= kSerials || size <= 0) {
		return -1;
	}
	const int n = g_serial_lengths[index] < size - 1 ? g_serial_lengths[index] : size - 1;
	memcpy(out, g_serials[index], (size_t)(n < kSerialBytes - 1 ? n : kSerialBytes - 1));
	out[n < kSerialBytes - 1 ? n : kSerialBytes - 1] = 0;
	return g_serial_lengths[index];
}

void
pq_sdk_trovane_last_global_parameters(float out[3])
{
	locked lock;
	for (int i = 0; i < 3; i++) {
		out[i] = g_global[i];
	}
}

int
pq_sdk_trovane_live_textures()
{
	return __atomic_load_n(&g_live_textures, __ATOMIC_SEQ_CST);
}
