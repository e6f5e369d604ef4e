// What the weaver imports at load time of the maker's ParallumeCore and
// TrovaneWeaving, by the Microsoft-decorated names of the SDK model
// (pq_sdk.h); weaver_sdk_imports.c (clang: GNU as cannot spell the names)
// hands the entries over in this table.
#pragma once

#include "pq_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct weaver_sdk_imports
{
	// ParallumeCore
	pq_sdk_window_create_fn window_create;
	pq_sdk_window_screen_rect_fn window_screen_rect;
	pq_sdk_monitor_list_fn monitor_list;
	pq_sdk_monitor_rectangles_fn monitor_rectangles;
	// TrovaneWeaving
	pq_sdk_float_fn xtalk_factor;
	pq_sdk_float_fn xtalk_dynamic_factor;
	pq_sdk_int_fn behavior_when_not_tracking;
	pq_sdk_float_fn filter_slope;
	pq_sdk_float_fn pattern;
	pq_sdk_load_texture_fn load_texture;
	pq_sdk_free_texture_fn free_texture;
	pq_sdk_set_global_parameters_fn set_global_parameters;
	pq_sdk_fill_attributes_fn fill_attributes;
	pq_sdk_void_fn reconfigure_weaver;
	pq_sdk_set_device_serial_numbers_fn set_device_serial_numbers;
	// The current build only.
	pq_sdk_pixel_layout_stamp_fn pixel_layout_stamp;
	pq_sdk_snap_to_phase_fn snap_to_phase;
	// The earlier build only.
	pq_sdk_snap_to_phase_range_fn snap_to_phase_range;
} weaver_sdk_imports;

void
weaver_sdk_imports_fill(weaver_sdk_imports *table);

#ifdef __cplusplus
}
#endif
