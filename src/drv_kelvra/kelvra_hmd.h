// The head device of the tracked display: two views side by side on the
// panel, a plain 2D mode and the tracked 3D mode. Its geometry comes from the
// maker's runtime when the panel is already identified, else from built-in
// defaults; the readiness code updates it in place when the geometry arrives
// later. The device also owns the process-wide per-view scale of the 3D mode,
// latched once from the runtime's recommended view size.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kelvrapq_geometry;

// The geometry of one panel.
struct kelvra_hmd_geometry
{
	uint32_t width_px;
	uint32_t height_px;
	float width_m;
	float height_m;
	float nominal_z_m;
};

#define KELVRA_HMD_DEFAULT_WIDTH_PX 3840u
#define KELVRA_HMD_DEFAULT_HEIGHT_PX 2160u
#define KELVRA_HMD_DEFAULT_WIDTH_M 0.344f
#define KELVRA_HMD_DEFAULT_HEIGHT_M 0.194f
#define KELVRA_HMD_DEFAULT_NOMINAL_Z_M 0.65f
#define KELVRA_HMD_DEFAULT_REFRESH_HZ 60.0f
#define KELVRA_HMD_DEFAULT_VIEW_SCALE 0.5f
#define KELVRA_HMD_EYE_SEPARATION_M 0.063f

#define KELVRA_HMD_SERIAL "kelvra_display_0"

// The head device, or null.
kvb_device *
kelvra_hmd_create(void);

// Applies published geometry (and the latched view scale) to the device;
// true when the device changed. Called under the readiness lock.
bool
kelvra_hmd_apply_geometry(kvb_device *head, const struct kelvrapq_geometry *geometry);

// Stores the geometry and lays out the views; true on success.
bool
kelvra_hmd_setup_geometry(kvb_device *head, const struct kelvra_hmd_geometry *geometry);

// The head pose (from the pose source when one is set), flags 0x33; -22 for
// any other input.
kvb_result
kelvra_hmd_get_tracked_pose(kvb_device *head, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out);

// The device whose head pose this device follows; null clears it.
void
kelvra_hmd_set_pose_source(kvb_device *head, kvb_device *pose_source);

void
kelvra_hmd_destroy(kvb_device *head);

// Whether the device is this plug-in's head device.
bool
kelvra_hmd_is_ours(const kvb_device *head);

// The nominal eye position of view i (metres), as the geometry set it.
kvb_vec3
kelvra_hmd_nominal_eye(const kvb_device *head, uint32_t view);

// The current per-view scale; while not latched it first asks the runtime
// (readiness query, 2 s). Either output may be null.
void
kelvra_view_scale_get(float *out_x, float *out_y);

// Latches the per-view scale from the recommended view size and the panel
// size (all non-zero, and only while not latched).
void
kelvra_view_scale_set_from_dims(uint32_t view_width, uint32_t view_height, uint32_t panel_width, uint32_t panel_height);

// The scale without asking anyone, and whether it is latched.
bool
kelvra_view_scale_peek(float *out_x, float *out_y);

KVB_EXTERN_C_END
