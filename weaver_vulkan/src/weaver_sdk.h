// The weaver's own C++ faces of what it calls of the maker's display SDK
// (Parallume) and its weaving library (TrovaneWeaving). Every call goes to
// the SDK through the SDK model (pq_sdk.h) by its Microsoft name, under the
// exception guard: the log, the monitor refresh rate, the display manager,
// the lens hint and the trackers bound at run time (weaver_displays.cpp),
// the window object, the monitor lists and the weaving library imported at
// load time (weaver_sdk_imports.h, weaver_sdk_calls.cpp), the Microsoft
// library's vectors, strings and shared pointers converted at this edge.
// In tests the SDK stand-in in tests/standins/parallume implements the SDK.
#pragma once

#include "pq_sdk.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The SDK's records, as the model lays them out.
using PQ_recti = pq_recti;
using PQ_float2 = pq_float2;
using PQ_float4 = pq_float4;

// The trackers' records, as the SDK model lays them out.
using PQ_weaverPosition = pq_sdk_viewer_position;
using PQ_eyePair = pq_sdk_eye_pair;
static_assert(sizeof(PQ_weaverPosition) == 40, "viewer position record");
static_assert(sizeof(PQ_eyePair) == 64, "eye pair record");

namespace PQ {

// The SDK's context: the weaver only passes it on.
class PQContext;

// The SDK's log, bound by its Microsoft names (weaver_displays.cpp): each
// message goes over as the Microsoft library's std::string (pq_sdk_string).
class Log
{
public:
	static void
	info(const std::string &message);
	static void
	warning(const std::string &message);
	static void
	error(const std::string &message);
};

// The SDK's view of one application window: holds the SDK's shared
// pointer, released through its control block when this goes.
class Window2
{
public:
	// Null when the SDK made none or threw.
	static std::shared_ptr<Window2>
	create(PQContext &context, HWND window);
	// The window's top-left on the panel, in panel pixels (x, y), and its
	// client size (width, height), for a panel at `display` (screen
	// coordinates) of `screen_width` × `screen_height` pixels; zeros for no
	// window or when the SDK threw.
	static void
	getScreenRect(const std::shared_ptr<Window2> &window, const PQ_recti &display, int screen_width,
	              int screen_height, int *x, int *y, int *width, int *height);

	explicit Window2(const pq_sdk_shared_ptr &held) : held_(held) {}
	Window2(const Window2 &) = delete;
	Window2 &operator=(const Window2 &) = delete;
	~Window2();
	HWND
	getHandle() const;
	// Whether the area (client pixels: left, top, width, height) is visible,
	// i.e. not covered by another window; false when the SDK threw.
	bool
	isAreaVisible(int left, int top, int width, int height) const;

private:
	pq_sdk_shared_ptr held_;
};

// Receives viewer positions from a position stream.
class WeaverPositionListener
{
public:
	virtual ~WeaverPositionListener() = default;
	virtual void
	accept(const PQ_weaverPosition &position) = 0;
};

// The monitors of the desktop. getMonitorList fails (false) while the
// desktop cannot be enumerated or the SDK threw.
bool
getMonitorList(std::vector<HMONITOR> &monitors);
std::vector<RECT>
getMonitorRectangles(const std::vector<HMONITOR> &monitors);
// Bound by its Microsoft name (weaver_displays.cpp); 60 without the SDK's
// entry or when it throws.
double
getMonitorRefreshRate(HMONITOR monitor);

} // namespace PQ

namespace Trovane {

// The weaving library's panel model: correction textures, the phase
// function and the crosstalk and tracking settings of the connected panel.
class Weaver
{
public:
	// The getters answer 0 when the SDK threw.
	static float
	GetXTalkFactor();
	static float
	GetXTalkDynamicFactor();
	static int
	GetBehaviorWhenNotTracking();
	static float
	GetFilterSlope();
	static float
	GetPattern();
	// Texture kind 0 is CorrectionA, 1 CorrectionB. On success (0) the
	// caller owns *pixels and frees it with FreeTexture; non-zero when the
	// SDK threw.
	static int
	LoadTexture(int kind, uint8_t **pixels, int *width, int *height, int *channels, int *reserved);
	static void
	FreeTexture(uint8_t *pixels);
	static void
	SetGlobalParameters(float x, float y, float z);
	// Weaving attributes of one vertex: viewport size, viewport top-left on
	// the panel (x, minus y) and the vertex's clip position.
	static void
	FillAttributes(const PQ_float2 &viewport_size, const PQ_float2 &viewport_origin, const PQ_float4 &clip,
	               PQ_float4 *a, PQ_float4 *b, PQ_float2 *c, PQ_float2 *d);
	static void
	ReconfigureWeaver();
	static void
	SetDeviceSerialNumbers(const std::vector<std::string> &serials);
};

} // namespace Trovane

namespace TrovaneWeaving {
namespace Private {

// One grid of the pixel-layout stamp (copied out of the SDK's).
struct StampGrid
{
	int width = 0;
	int height = 0;
	std::vector<PQ_float4> entries;
};

// The current build only (the earlier weaving library has no stamp): false,
// with the grids as they were, in the earlier build and when the SDK threw.
bool
GetPixelLayoutStamp(StampGrid &a, StampGrid &b);

struct SnappedPosition
{
	int x;
	int y;
};

// Moves a requested window position to the nearest one in phase with the
// lens pattern, within the given ranges around the request (the current
// build; the request unchanged in the earlier one or when the SDK threw).
SnappedPosition
SnapToPhase(int start_x, int start_y, int x, int y, double phase, int x_min, int x_max, int y_min, int y_max);
// The earlier weaving library's form: one range for both axes (the earlier
// build; the request unchanged in the current one or when the SDK threw).
SnappedPosition
SnapToPhase(int start_x, int start_y, int x, int y, double phase, int range);

} // namespace Private
} // namespace TrovaneWeaving

// The display manager and the switchable lens hint of the maker's
// ParallumeDisplays (the library beside ParallumeCore), bound once by their
// Microsoft names; every call goes through the exception guard.
// The primary display, or null (no library, no manager or it threw).
pq_sdk_display *
weaver_primary_display(PQ::PQContext &context);
// The display's rectangle; false when it is not valid or a call threw.
bool
weaver_display_rect(pq_sdk_display *display, int64_t *left, int64_t *top, int64_t *right, int64_t *bottom);
// The lens hint, or null (no library or creation threw).
pq_lens_hint *
weaver_lens_hint_create(PQ::PQContext &context);
// Lens on (3D) or off (2D); false when the call threw.
bool
weaver_lens_set(pq_lens_hint *lens, bool on);

// The predicting trackers of the maker's ParallumeFaceTrackers (beside
// ParallumeCore), bound once by their Microsoft names; the weaver owns what
// they make. Null without the library or when creation threw.
pq_sdk_eye_tracker *
weaver_eye_tracker_create(PQ::PQContext &context);
pq_sdk_viewer_tracker *
weaver_viewer_tracker_create(PQ::PQContext &context);
// A prediction `latency_us` from now; the record stays as it was when the
// call threw.
void
weaver_predict(pq_sdk_eye_tracker *tracker, uint64_t latency_us, pq_sdk_eye_pair &eyes);
void
weaver_predict(pq_sdk_viewer_tracker *tracker, uint64_t latency_us, pq_sdk_viewer_position &position);
// Through the destructor slot (freeing); null does nothing.
void
weaver_tracker_destroy(pq_sdk_eye_tracker *tracker);
void
weaver_tracker_destroy(pq_sdk_viewer_tracker *tracker);
