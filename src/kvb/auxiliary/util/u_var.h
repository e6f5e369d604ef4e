// Variable tracking: a process-wide registry of named, typed views of live
// variables, grouped under roots. A root is any object, identified by its
// address; under it the object registers pointers to its own fields. Nothing
// is copied: the debug GUI reads and edits the variables in place while their
// owners run.
//
// Tracking is on when KVB_TRACK_VARIABLES is set (read once) or after
// u_var_force_on; otherwise every call returns at once and nothing is stored.
// The functions are exported by HalvornClient.dll so that plug-ins register
// their own roots into the same registry.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_swapchain.h"
#include "os_threading.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_sink_debug;
struct ff_f64;
struct ff_vec3_f32;

// What a variable's pointer points to. The numbers are fixed.
enum u_var_kind
{
	U_VAR_KIND_BOOL = 0,
	U_VAR_KIND_RGB_U8 = 1,
	U_VAR_KIND_RGB_F32 = 2,
	U_VAR_KIND_U8 = 3,
	U_VAR_KIND_U16 = 4,
	U_VAR_KIND_U64 = 5,
	U_VAR_KIND_I32 = 6,
	U_VAR_KIND_I64 = 7,
	U_VAR_KIND_F32 = 8,
	U_VAR_KIND_DRAGGABLE_F32 = 9,
	U_VAR_KIND_F64 = 10,
	U_VAR_KIND_F32_ARR = 11,
	U_VAR_KIND_F32_TIMING = 12,
	U_VAR_KIND_VEC3_I32 = 13,
	U_VAR_KIND_VEC3_F32 = 14,
	U_VAR_KIND_POSE = 15,
	U_VAR_KIND_SINK_DEBUG = 16,
	U_VAR_KIND_NATIVE_IMAGES_DEBUG = 17,
	U_VAR_KIND_LOG_LEVEL = 18,
	U_VAR_KIND_RO_TEXT = 19,
	U_VAR_KIND_RO_FTEXT = 20,
	U_VAR_KIND_RO_I16 = 21,
	U_VAR_KIND_RO_I32 = 22,
	U_VAR_KIND_RO_U16 = 23,
	U_VAR_KIND_RO_U32 = 24,
	U_VAR_KIND_RO_F32 = 25,
	U_VAR_KIND_RO_I64 = 26,
	U_VAR_KIND_RO_U64 = 27,
	U_VAR_KIND_RO_F64 = 28,
	U_VAR_KIND_RO_I64_NS = 29,
	U_VAR_KIND_RO_VEC3_I32 = 30,
	U_VAR_KIND_RO_VEC3_F32 = 31,
	U_VAR_KIND_RO_QUAT_F32 = 32,
	U_VAR_KIND_RO_FF_F64 = 33,
	U_VAR_KIND_RO_FF_VEC3_F32 = 34,
	U_VAR_KIND_GUI_HEADER = 35,
	U_VAR_KIND_GUI_HEADER_BEGIN = 36,
	U_VAR_KIND_GUI_HEADER_END = 37,
	U_VAR_KIND_BUTTON = 38,
	U_VAR_KIND_COMBO = 39,
	U_VAR_KIND_HISTOGRAM_F32 = 40,
	U_VAR_KIND_DRAGGABLE_U16 = 41,
	U_VAR_KIND_CURVE = 42,
	U_VAR_KIND_CURVES = 43,
};

#define U_VAR_NAME_STRING_SIZE 256

// One registered variable, handed writable to the visitor.
struct u_var_info
{
	char name[U_VAR_NAME_STRING_SIZE]; // cut to 255 bytes
	void *ptr;
	uint32_t kind; // enum u_var_kind
	// Starts false; only the debug GUI writes it.
	bool gui;
};

// One registered root.
struct u_var_root_info
{
	const char *name;     // display name
	const char *raw_name; // the name as registered
	int32_t number;       // the suffix number, 0 without a suffix
};

struct u_var_rgb_u8
{
	uint8_t r, g, b;
};

struct u_var_rgb_f32
{
	float r, g, b; // 0..1
};

struct u_var_vec3_i32
{
	int32_t x, y, z;
};

struct u_var_draggable_f32
{
	float val;
	float step; // drag speed
	float min;
	float max;
};

struct u_var_draggable_u16
{
	uint16_t *val;
	uint16_t step;
	uint16_t min;
	uint16_t max;
};

// A ring of samples; the oldest is at *index_ptr.
struct u_var_f32_arr
{
	float *data;
	int32_t *index_ptr; // index of the next write
	int32_t length;
};

struct u_var_timing
{
	struct u_var_f32_arr values;
	float reference_timing;
	bool center_reference_timing;
	float range;
	bool dynamic_rescale;
	const char *unit;
};

typedef void (*u_var_button_cb)(void *);

struct u_var_button
{
	u_var_button_cb cb;
	void *ptr;
	char label[64]; // empty: the variable's name
	float width;    // 0 lets the GUI choose
	float height;
	bool disabled;
};

struct u_var_combo
{
	int32_t count;
	const char *options; // NUL-separated texts, ending with an empty text
	int32_t *value;      // the selected index
};

struct u_var_histogram_f32
{
	float *values;
	int32_t count;
	float width;
	float height;
};

struct u_var_curve_point
{
	double x;
	double y;
};

typedef struct u_var_curve_point (*u_var_curve_getter)(void *data, int32_t i);

struct u_var_curve
{
	u_var_curve_getter getter;
	void *data;
	int32_t count;
	const char *label;
	const char *xlabel;
	const char *ylabel;
};

#define U_VAR_CURVES_MAX 16

struct u_var_curves
{
	struct u_var_curve curves[U_VAR_CURVES_MAX];
	int32_t count;
	const char *xlabel;
	const char *ylabel;
};

// Native images offered to the debug GUI. The owner changes the fields under
// the mutex and bumps generation whenever the images change (0: none).
struct u_native_images_debug
{
	struct os_mutex mutex;
	uint64_t generation;
	kvb_image_native *native_images;
	uint32_t native_image_count;
	const kvb_swapchain_create_info *info;
	uint32_t active_index; // the image to show
	bool flip_y;
};

typedef void (*u_var_root_cb)(struct u_var_root_info *info, void *priv);
typedef void (*u_var_elm_cb)(struct u_var_info *info, void *priv);

// Registers root. With suffix the display name is "name #N", N counting the
// roots registered under the same name with the suffix so far (from 1; a
// removed root does not give its number back). Registering an address again
// replaces its entry: new names, no variables.
U_EXPORT void
u_var_add_root(void *root, const char *name, bool suffix_with_number);

// Removes a root and its variables; an unknown root is ignored. Owners remove
// their root before the memory its variables point into is freed.
U_EXPORT void
u_var_remove_root(void *root);

// For each root: enter_cb, elem_cb for each of its variables in registration
// order, exit_cb. The callbacks run under the registry's lock and must not
// call u_var_* themselves.
U_EXPORT void
u_var_visit(u_var_root_cb enter_cb, u_var_root_cb exit_cb, u_var_elm_cb elem_cb, void *priv);

// Tracks from now on whatever the environment says.
U_EXPORT void
u_var_force_on(void);

// Appends a variable to a registered root; an unregistered root is ignored.
U_EXPORT void
u_var_add_bool(void *root, bool *ptr, const char *name);

U_EXPORT void
u_var_add_rgb_u8(void *root, struct u_var_rgb_u8 *ptr, const char *name);

U_EXPORT void
u_var_add_rgb_f32(void *root, struct u_var_rgb_f32 *ptr, const char *name);

U_EXPORT void
u_var_add_u8(void *root, uint8_t *ptr, const char *name);

U_EXPORT void
u_var_add_u16(void *root, uint16_t *ptr, const char *name);

U_EXPORT void
u_var_add_u64(void *root, uint64_t *ptr, const char *name);

U_EXPORT void
u_var_add_i32(void *root, int32_t *ptr, const char *name);

U_EXPORT void
u_var_add_i64(void *root, int64_t *ptr, const char *name);

U_EXPORT void
u_var_add_f32(void *root, float *ptr, const char *name);

U_EXPORT void
u_var_add_draggable_f32(void *root, struct u_var_draggable_f32 *ptr, const char *name);

U_EXPORT void
u_var_add_f64(void *root, double *ptr, const char *name);

U_EXPORT void
u_var_add_f32_arr(void *root, struct u_var_f32_arr *ptr, const char *name);

U_EXPORT void
u_var_add_f32_timing(void *root, struct u_var_timing *ptr, const char *name);

U_EXPORT void
u_var_add_vec3_i32(void *root, struct u_var_vec3_i32 *ptr, const char *name);

U_EXPORT void
u_var_add_vec3_f32(void *root, kvb_vec3 *ptr, const char *name);

U_EXPORT void
u_var_add_pose(void *root, kvb_pose *ptr, const char *name);

U_EXPORT void
u_var_add_sink_debug(void *root, struct u_sink_debug *ptr, const char *name);

U_EXPORT void
u_var_add_native_images_debug(void *root, struct u_native_images_debug *ptr, const char *name);

U_EXPORT void
u_var_add_log_level(void *root, enum u_logging_level *ptr, const char *name);

U_EXPORT void
u_var_add_ro_text(void *root, const char *ptr, const char *name);

U_EXPORT void
u_var_add_ro_ftext(void *root, const char *ptr, const char *name);

U_EXPORT void
u_var_add_ro_i16(void *root, int16_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_i32(void *root, int32_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_u16(void *root, uint16_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_u32(void *root, uint32_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_f32(void *root, float *ptr, const char *name);

U_EXPORT void
u_var_add_ro_i64(void *root, int64_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_u64(void *root, uint64_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_f64(void *root, double *ptr, const char *name);

U_EXPORT void
u_var_add_ro_i64_ns(void *root, int64_t *ptr, const char *name);

U_EXPORT void
u_var_add_ro_vec3_i32(void *root, struct u_var_vec3_i32 *ptr, const char *name);

U_EXPORT void
u_var_add_ro_vec3_f32(void *root, kvb_vec3 *ptr, const char *name);

U_EXPORT void
u_var_add_ro_quat_f32(void *root, kvb_quat *ptr, const char *name);

U_EXPORT void
u_var_add_ro_ff_f64(void *root, struct ff_f64 *ptr, const char *name);

U_EXPORT void
u_var_add_ro_ff_vec3_f32(void *root, struct ff_vec3_f32 *ptr, const char *name);

U_EXPORT void
u_var_add_gui_header(void *root, bool *ptr, const char *name);

U_EXPORT void
u_var_add_gui_header_begin(void *root, bool *ptr, const char *name);

U_EXPORT void
u_var_add_gui_header_end(void *root, bool *ptr, const char *name);

U_EXPORT void
u_var_add_button(void *root, struct u_var_button *ptr, const char *name);

U_EXPORT void
u_var_add_combo(void *root, struct u_var_combo *ptr, const char *name);

U_EXPORT void
u_var_add_histogram_f32(void *root, struct u_var_histogram_f32 *ptr, const char *name);

U_EXPORT void
u_var_add_draggable_u16(void *root, struct u_var_draggable_u16 *ptr, const char *name);

U_EXPORT void
u_var_add_curve(void *root, struct u_var_curve *ptr, const char *name);

U_EXPORT void
u_var_add_curves(void *root, struct u_var_curves *ptr, const char *name);

KVB_EXTERN_C_END
