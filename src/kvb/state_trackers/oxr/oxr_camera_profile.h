// Per-application camera profiles for applications that do not know about 3D
// displays: JSON that tunes the simulated camera (eye separation, parallax,
// convergence, field of view, scale), from HVN_LEGACY_CAMERA_RIG (the JSON
// itself or a file path) or from "<ProgramData>/Halvorn/app-profiles/<exe>.json".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#include "kvb_compiler.h"
#include "u_display3d.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

// The largest profile text accepted, in bytes.
#define OXR_CAMERA_PROFILE_MAX_BYTES 65536
// Paths and folder strings must stay below this many bytes.
#define OXR_CAMERA_PROFILE_PATH_MAX 8192

// A profile in the order of the camera tunables: ipd factor, parallax factor,
// convergence diopters, tangent of half the vertical fov, metres to virtual.
typedef hvn_display3d_camera_tunables oxr_camera_profile;

// Reads the profile once per instance for a session that renders with the
// simulated camera, and seeds that camera with it. Never fails the session:
// refusals are logged as one warning.
void
seed_legacy_camera_profile(struct oxr_session *sess, bool has_external_window);

// Finds and reads the profile. 1 loaded, 0 no profile, -1 refused with the
// reason in message.
int
legacy_camera_profile_load(float canvas_aspect, oxr_camera_profile *out_profile, char *message, size_t message_size);

// Reads the profile from inline_or_path (JSON when its first non-space
// character is an opening brace, else a file path) or, when that is null or
// empty, from "<folder>/<exe_name>.json". 1, 0 or -1 as above; a missing file
// in the folder is 0.
int
legacy_camera_profile_read(const char *exe_name,
                           const char *folder,
                           const char *inline_or_path,
                           float canvas_aspect,
                           oxr_camera_profile *out_profile,
                           char *message,
                           size_t message_size);

// Parses one profile; false with the reason in message. canvas_aspect is
// width / height of the canvas, needed only by "horizontalFovDeg".
bool
legacy_camera_profile_parse(const char *text,
                            float canvas_aspect,
                            oxr_camera_profile *out_profile,
                            char *message,
                            size_t message_size);

// The strict lexical check run before the JSON parser: strings without raw
// control characters or NUL escapes, numbers in strict JSON form, no control
// characters outside strings.
bool
legacy_camera_profile_json_ok(const char *text);

// The environment variable as UTF-8; an unset variable gives "". False when
// the value does not fit (32768 UTF-16 units, size bytes) or is not valid
// UTF-16.
bool
legacy_camera_profile_getenv(const char *name, char *out, size_t size);

// Opens a UTF-8 path for binary reading; null (errno set) on failure,
// EINVAL for a path that is not valid UTF-8 or too long.
FILE *
legacy_camera_profile_fopen(const char *path);

KVB_EXTERN_C_END
