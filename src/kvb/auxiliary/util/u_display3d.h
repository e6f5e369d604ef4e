// Stereo model of a tracked 3D display: from tracked eye positions in front of
// the panel, the pose, field of view and view/projection matrices each eye
// must be rendered with.
//
// Display space: origin at the panel's centre, +x right, +y up, +z out of the
// panel toward the viewer, metres; an eye in front of the panel has z > 0.
//
// Two rigs, convertible into each other without the views changing:
// - display mode: the panel is a window into the virtual world, scaled to a
//   virtual display of a chosen height; each eye gets an off-axis frustum
//   through the panel's rectangle;
// - camera mode: a virtual stereo camera with a vertical field of view, a
//   convergence distance and a metres-to-virtual scale; every eye's frustum is
//   skewed to pass through the same window at the convergence plane.
//
// Pure functions (the arc tangents of fields of view are remembered per
// thread, which changes no answer); optional arguments may be NULL. An absent
// nominal viewer position means (0, 0, 0.5), of which only z is read. The
// projections of this module use the OpenGL convention with a finite far
// plane (clip depth -1 at near, +1 at far). No function allocates.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_defines.h"

KVB_EXTERN_C_BEGIN

// Display-mode parameters. Defaults: factors 1, virtual height 0 (which
// collapses every view: callers set it).
typedef struct hvn_display3d_display_tunables
{
	float ipd_factor;               // scales each eye's offset from the eyes' centroid
	float parallax_factor;          // scales the centroid's offset from the nominal viewer point
	float perspective_factor;       // scales eye distances; above 1 flatter perspective
	float virtual_display_height_m; // virtual metres; panel scaled by virtual / physical height
} hvn_display3d_display_tunables;

// Camera-mode parameters.
typedef struct hvn_display3d_camera_tunables
{
	float ipd_factor;           // default 1
	float parallax_factor;      // default 1
	float convergence_diopters; // 1 / convergence distance in virtual units; default 1
	float half_tan_vfov;        // tan(vertical FOV / 2); default tan 18 degrees
	float meters_to_virtual;    // virtual units per physical metre; <= 0 counts as 1; default 1
} hvn_display3d_camera_tunables;

enum hvn_display3d_mode
{
	HVN_DISPLAY3D_MODE_DISPLAY = 0,
	HVN_DISPLAY3D_MODE_CAMERA = 1,
};

// A display rig without its mode word: the pose of the virtual display's
// centre in the world and the display parameters (note the order).
typedef struct hvn_display3d_display_rig
{
	kvb_pose pose;
	float virtual_display_height_m;
	float ipd_factor;
	float parallax_factor;
	float perspective_factor;
} hvn_display3d_display_rig;

// A camera rig without its mode word: the pose of the virtual camera (the
// nominal viewer point) and the camera parameters.
typedef struct hvn_display3d_camera_rig
{
	kvb_pose pose;
	hvn_display3d_camera_tunables tunables;
} hvn_display3d_camera_rig;

// A complete rig: mode word, then the rig of that mode.
typedef struct hvn_display3d_rig_state
{
	uint32_t mode; // enum hvn_display3d_mode
	union {
		hvn_display3d_display_rig display;
		hvn_display3d_camera_rig camera;
	};
} hvn_display3d_rig_state;

// The panel as seen by the conversions and the comfort limits.
typedef struct hvn_display3d_geometry
{
	float display_height_m; // H
	float aspect;           // width / height; carried, not read
	float nominal_viewer_z; // Z, metres
} hvn_display3d_geometry;

// One eye in display mode.
typedef struct hvn_display3d_view_result
{
	kvb_matrix_4x4 view;
	kvb_matrix_4x4 projection;
	kvb_fov fov;
	kvb_vec3 eye_display; // the scaled eye in virtual display space
	kvb_vec3 eye_world;
	kvb_quat orientation;
	float near_dist;
	float far_dist;
} hvn_display3d_view_result;

// One eye in camera mode.
typedef struct hvn_display3d_camera_view_result
{
	kvb_matrix_4x4 view;
	kvb_matrix_4x4 projection;
	kvb_fov fov;
	kvb_vec3 eye_world;
	kvb_quat orientation;
} hvn_display3d_camera_view_result;

// The compact per-eye result that view location consumes.
typedef struct hvn_display3d_eye_view
{
	kvb_fov fov;
	kvb_vec3 eye_display; // all zero in camera mode
	kvb_vec3 eye_world;
	kvb_quat orientation;
} hvn_display3d_eye_view;

// A window on the panel, for window-relative eyes. Pixel y grows downward.
typedef struct hvn_display3d_window
{
	float panel_width_m;
	float panel_height_m;
	uint32_t panel_width_px;
	uint32_t panel_height_px;
	float window_center_x_px; // in panel pixels
	float window_center_y_px; // in panel pixels
	uint32_t window_width_px;
	uint32_t window_height_px;
} hvn_display3d_window;

void
hvn_display3d_display_tunables_init(hvn_display3d_display_tunables *out);

void
hvn_display3d_camera_tunables_init(hvn_display3d_camera_tunables *out);

/*
 * Views.
 */

// Display-mode views for count eyes (near offset 0, far offset 1, no flip),
// compacted. Count 0 does nothing.
void
hvn_display3d_compute_display_views(const kvb_vec3 *eyes,
                                    uint32_t count,
                                    const kvb_vec3 *nominal,
                                    float panel_width_m,
                                    float panel_height_m,
                                    const hvn_display3d_display_tunables *tunables,
                                    const kvb_pose *display_pose,
                                    hvn_display3d_eye_view *out_views);

// Camera-mode views for count eyes (near 0.01, far 100), compacted; the
// display-space eye is zero. Count 0 does nothing.
void
hvn_display3d_compute_camera_views(const kvb_vec3 *eyes,
                                   uint32_t count,
                                   const kvb_vec3 *nominal,
                                   float panel_width_m,
                                   float panel_height_m,
                                   const hvn_display3d_camera_tunables *tunables,
                                   const kvb_pose *camera_pose,
                                   hvn_display3d_eye_view *out_views);

// Display-mode views of count eyes: optional y flip (eyes, and the display
// pose's position), IPD and parallax scaling, then one display view per eye.
void
hvn_display3d_display_views(const kvb_vec3 *eyes,
                            uint32_t count,
                            const kvb_vec3 *nominal,
                            float panel_width_m,
                            float panel_height_m,
                            const hvn_display3d_display_tunables *tunables,
                            const kvb_pose *display_pose,
                            float near_offset,
                            float far_offset,
                            bool flip_y,
                            hvn_display3d_view_result *out_results);

// Display view of one eye that is already IPD and parallax scaled. Near is
// the scaled eye distance minus near_offset (at least 0.0001), far the scaled
// eye distance plus far_offset (at least 0.0001 beyond near).
void
hvn_display3d_display_view(const kvb_vec3 *eye,
                           float panel_width_m,
                           float panel_height_m,
                           const hvn_display3d_display_tunables *tunables,
                           const kvb_pose *display_pose,
                           float near_offset,
                           float far_offset,
                           hvn_display3d_view_result *out_result);

// The display view of the eyes' centroid (only the parallax factor acts).
// Count 0 writes nothing.
void
hvn_display3d_display_center_view(const kvb_vec3 *eyes,
                                  uint32_t count,
                                  const kvb_vec3 *nominal,
                                  float panel_width_m,
                                  float panel_height_m,
                                  const hvn_display3d_display_tunables *tunables,
                                  const kvb_pose *display_pose,
                                  float near_offset,
                                  float far_offset,
                                  bool flip_y,
                                  hvn_display3d_view_result *out_result);

// Camera-mode views of count eyes: IPD and parallax scaling, then one camera
// view per eye. near and far are distances in virtual units.
void
hvn_display3d_camera_views(const kvb_vec3 *eyes,
                           uint32_t count,
                           const kvb_vec3 *nominal,
                           float panel_width_m,
                           float panel_height_m,
                           const hvn_display3d_camera_tunables *tunables,
                           const kvb_pose *camera_pose,
                           float near_dist,
                           float far_dist,
                           hvn_display3d_camera_view_result *out_results);

// Camera view of one eye that is already IPD and parallax scaled.
void
hvn_display3d_camera_view(const kvb_vec3 *eye,
                          float nominal_viewer_z,
                          float panel_width_m,
                          float panel_height_m,
                          const hvn_display3d_camera_tunables *tunables,
                          const kvb_pose *camera_pose,
                          float near_dist,
                          float far_dist,
                          hvn_display3d_camera_view_result *out_result);

// Spreads the eyes about their centroid by ipd_factor and moves the centroid
// away from (0, 0, nominal z) by parallax_factor. out may alias eyes.
void
hvn_display3d_scale_eyes(const kvb_vec3 *eyes,
                         uint32_t count,
                         const kvb_vec3 *nominal,
                         float ipd_factor,
                         float parallax_factor,
                         kvb_vec3 *out_eyes);

// hvn_display3d_scale_eyes for exactly two eyes.
void
hvn_display3d_scale_eye_pair(const kvb_vec3 *left,
                             const kvb_vec3 *right,
                             const kvb_vec3 *nominal,
                             float ipd_factor,
                             float parallax_factor,
                             kvb_vec3 *out_left,
                             kvb_vec3 *out_right);

/*
 * Projections.
 */

// FOV of a width x height rectangle centred at the origin of the z = 0 plane,
// seen from eye. An eye at z <= 0.001 is taken to be 0.65 m away.
void
hvn_display3d_eye_fov(kvb_fov *out_fov, const kvb_vec3 *eye, float width, float height);

// Off-axis projection from eye through the width x height rectangle at the
// origin of the z = 0 plane (same distance rule as hvn_display3d_eye_fov).
void
hvn_display3d_display_projection(const kvb_vec3 *eye,
                                 float width,
                                 float height,
                                 float near_dist,
                                 float far_dist,
                                 kvb_matrix_4x4 *out_projection);

// Projection of a window of half-size tangents (hx, hy) seen from an eye at
// offset (ox, oy, oz) in units of the window's distance. out_fov may be NULL.
void
hvn_display3d_off_axis_projection(float half_tan_x,
                                  float half_tan_y,
                                  float offset_x,
                                  float offset_y,
                                  float offset_z,
                                  float near_dist,
                                  float far_dist,
                                  kvb_matrix_4x4 *out_projection,
                                  kvb_fov *out_fov);

// Perspective frustum from the tangents of its four edges (all positive for
// a frustum that contains its axis).
void
hvn_display3d_frustum(float left_tan,
                      float right_tan,
                      float bottom_tan,
                      float top_tan,
                      float near_dist,
                      float far_dist,
                      kvb_matrix_4x4 *out_projection);

// View matrix of an eye at eye_world with the given orientation.
void
hvn_display3d_view_matrix(kvb_matrix_4x4 *out_view, const kvb_quat *orientation, const kvb_vec3 *eye_world);

/*
 * Rig conversions, comfort limits and transitions.
 */

void
hvn_display3d_display_to_camera(const hvn_display3d_display_rig *display,
                                const hvn_display3d_geometry *geometry,
                                hvn_display3d_camera_rig *out_camera);

void
hvn_display3d_camera_to_display(const hvn_display3d_camera_rig *camera,
                                const hvn_display3d_geometry *geometry,
                                hvn_display3d_display_rig *out_display);

// A camera-mode state becomes display mode, anything else camera mode.
void
hvn_display3d_toggle_view_mode(const hvn_display3d_rig_state *state,
                               const hvn_display3d_geometry *geometry,
                               hvn_display3d_rig_state *out_state);

// Blends from current toward target at progress t (clamped below at 0; at 1
// and above the target itself). Camera-mode results have their convergence
// clamped with depth_budget. At t = 0 the views are those of current.
void
hvn_display3d_rig_transition(const hvn_display3d_rig_state *current,
                             const hvn_display3d_rig_state *target,
                             const hvn_display3d_geometry *geometry,
                             float t,
                             float depth_budget,
                             hvn_display3d_rig_state *out_state);

void
hvn_display3d_pose_interpolate(const kvb_pose *a, const kvb_pose *b, float t, kvb_pose *out_pose);

// The display-mode IPD factor that the camera rig corresponds to; 1 is the
// stereo strength of the physical display.
float
hvn_display3d_comfort_factor(const hvn_display3d_camera_rig *camera, const hvn_display3d_geometry *geometry);

// Nearest comfortable convergence in diopters; a depth budget > 0 (metres)
// allows nearer convergence.
float
hvn_display3d_max_convergence(const hvn_display3d_camera_rig *camera,
                              const hvn_display3d_geometry *geometry,
                              float depth_budget);

// The IPD factor at which the comfort factor reaches 1; +infinity when the
// rig has no convergence.
float
hvn_display3d_camera_max_ipd_factor(const hvn_display3d_camera_rig *camera, const hvn_display3d_geometry *geometry);

void
hvn_display3d_clamp_convergence(hvn_display3d_camera_rig *inout_camera,
                                const hvn_display3d_geometry *geometry,
                                float depth_budget);

float
hvn_display3d_lerp(float a, float b, float t);

// a * (b / a)^t for positive a and b, else linear.
float
hvn_display3d_lerp_geometric(float a, float b, float t);

// Interpolates two tangents through their angles.
float
hvn_display3d_lerp_angle_tan(float a, float b, float t);

/*
 * Helpers.
 */

// Eyes relative to a window's centre instead of the panel's, and the
// window's size in metres. Returns count. out_eyes may alias eyes.
uint32_t
hvn_display3d_window_relative_eyes(const hvn_display3d_window *window,
                                   const kvb_vec3 *eyes,
                                   uint32_t count,
                                   float *out_window_width_m,
                                   float *out_window_height_m,
                                   kvb_vec3 *out_eyes);

// World ray through a point in normalised device coordinates.
void
hvn_display3d_unproject_ray(float ndc_x,
                            float ndc_y,
                            const kvb_matrix_4x4 *view,
                            const kvb_matrix_4x4 *projection,
                            kvb_vec3 *out_origin,
                            kvb_vec3 *out_direction);

// Pose at position looking along forward (its -z) with +y toward up.
void
hvn_display3d_pose_from_forward_up(const kvb_vec3 *position,
                                   const kvb_vec3 *forward,
                                   const kvb_vec3 *up,
                                   kvb_pose *out_pose);

// Checks the module against itself; returns the number of failed checks and
// prints one line per failure to stderr.
int
hvn_display3d_selftest(void);

KVB_EXTERN_C_END

KVB_DEFINES_STATIC_ASSERT(sizeof(hvn_display3d_eye_view) == 56, "hvn_display3d_eye_view is 56 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(hvn_display3d_rig_state, display) == 4, "rig pose follows the mode word");
KVB_DEFINES_STATIC_ASSERT(offsetof(hvn_display3d_rig_state, camera) == 4, "rig pose follows the mode word");
