// The weaver's load-time imports of the maker's SDK under their
// Microsoft-decorated names (GNU as cannot spell them): built by clang for
// the mingw target, once per build (PQ_VULKAN_WEAVER_EARLIER_BUILD imports
// what the earlier weaving library has).
#include "weaver_sdk_imports.h"

// Each SDK entry is declared as a dllimport whose symbol is given by an asm label, so the plain C
// name on the left binds to the decorated name in the macro; weaver_sdk_imports_fill then copies
// these plain names into the table.
#define IMPORT(type, local, name) __declspec(dllimport) type local __asm__(name)

// window_create and monitor_rectangles take the caller's result slot first and return its address,
// the Microsoft ABI's form of an entry that returns a shared pointer or vector by value; the C++
// side passes its own empty record there.
IMPORT(pq_sdk_shared_ptr *, window_create(pq_sdk_shared_ptr *, pq_context *, struct HWND__ *), PQ_SDK_WINDOW_CREATE);
IMPORT(void,
       window_screen_rect(const pq_sdk_shared_ptr *, const pq_recti *, int32_t, int32_t, int32_t *, int32_t *,
                          int32_t *, int32_t *),
       PQ_SDK_WINDOW_SCREEN_RECT);
IMPORT(bool, monitor_list(pq_sdk_vector *), PQ_SDK_MONITOR_LIST);
IMPORT(pq_sdk_vector *, monitor_rectangles(pq_sdk_vector *, const pq_sdk_vector *), PQ_SDK_MONITOR_RECTANGLES);
IMPORT(float, xtalk_factor(void), PQ_SDK_XTALK_FACTOR);
IMPORT(float, xtalk_dynamic_factor(void), PQ_SDK_XTALK_DYNAMIC_FACTOR);
IMPORT(int32_t, behavior_when_not_tracking(void), PQ_SDK_BEHAVIOR_WHEN_NOT_TRACKING);
IMPORT(float, filter_slope(void), PQ_SDK_FILTER_SLOPE);
IMPORT(float, pattern(void), PQ_SDK_PATTERN);
IMPORT(int32_t, load_texture(int32_t, uint8_t **, int32_t *, int32_t *, int32_t *, int32_t *), PQ_SDK_LOAD_TEXTURE);
IMPORT(void, free_texture(uint8_t *), PQ_SDK_FREE_TEXTURE);
IMPORT(void, set_global_parameters(float, float, float), PQ_SDK_SET_GLOBAL_PARAMETERS);
IMPORT(void,
       fill_attributes(const pq_float2 *, const pq_float2 *, const pq_float4 *, pq_float4 *, pq_float4 *, pq_float2 *,
                       pq_float2 *),
       PQ_SDK_FILL_ATTRIBUTES);
IMPORT(void, reconfigure_weaver(void), PQ_SDK_RECONFIGURE_WEAVER);
IMPORT(void, set_device_serial_numbers(const pq_sdk_vector *), PQ_SDK_SET_DEVICE_SERIAL_NUMBERS);
#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
// Only one of the two snap entries exists in a given build, so a DLL built for one weaving library
// does not fail to load against the other.
IMPORT(pq_sdk_snapped_position, snap_to_phase_range(int32_t, int32_t, int32_t, int32_t, double, int32_t),
       PQ_SDK_SNAP_TO_PHASE_RANGE);
#else
IMPORT(void, pixel_layout_stamp(pq_sdk_stamp_grid *, pq_sdk_stamp_grid *), PQ_SDK_PIXEL_LAYOUT_STAMP);
IMPORT(pq_sdk_snapped_position,
       snap_to_phase(int32_t, int32_t, int32_t, int32_t, double, int32_t, int32_t, int32_t, int32_t),
       PQ_SDK_SNAP_TO_PHASE);
#endif

// The table is zeroed before it is filled, so every entry the current build leaves out stays null;
// the C++ side checks pixel_layout_stamp, snap_to_phase and snap_to_phase_range for null before
// calling them.
void
weaver_sdk_imports_fill(weaver_sdk_imports *t)
{
	*t = (weaver_sdk_imports){0};
	t->window_create = window_create;
	t->window_screen_rect = window_screen_rect;
	t->monitor_list = monitor_list;
	t->monitor_rectangles = monitor_rectangles;
	t->xtalk_factor = xtalk_factor;
	t->xtalk_dynamic_factor = xtalk_dynamic_factor;
	t->behavior_when_not_tracking = behavior_when_not_tracking;
	t->filter_slope = filter_slope;
	t->pattern = pattern;
	t->load_texture = load_texture;
	t->free_texture = free_texture;
	t->set_global_parameters = set_global_parameters;
	t->fill_attributes = fill_attributes;
	t->reconfigure_weaver = reconfigure_weaver;
	t->set_device_serial_numbers = set_device_serial_numbers;
#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
	t->snap_to_phase_range = snap_to_phase_range;
#else
	t->pixel_layout_stamp = pixel_layout_stamp;
	t->snap_to_phase = snap_to_phase;
#endif
}
