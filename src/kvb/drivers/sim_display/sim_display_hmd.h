// The head device of the simulated display, "Sim 3D Display".
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include "sim_display.h"

KVB_EXTERN_C_BEGIN

#define SIM_DISPLAY_HMD_SERIAL "sim_display_0"

// The head device from this process's settings and the primary display's
// current mode; null when it cannot be allocated.
kvb_device *
sim_display_hmd_create(void);

// As sim_display_hmd_create, with the settings and the desktop size (0 x 0
// when unknown) given.
kvb_device *
sim_display_hmd_create_from(const struct sim_display_settings *settings, uint32_t desktop_w, uint32_t desktop_h);

// The head follows pose_source's head pose from now on (null: the fixed pose).
void
sim_display_hmd_set_pose_source(kvb_device *xdev, kvb_device *pose_source);

// Whether xdev is this plug-in's head (by serial).
bool
sim_display_hmd_is_ours(const kvb_device *xdev);

KVB_EXTERN_C_END
