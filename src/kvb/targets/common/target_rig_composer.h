// The rig composer: a virtual head device that decides where the viewer's
// rig is. It follows the keyboard-and-mouse head until the input arbiter
// gives the rig role to a navigation device, then continues from where the
// rig was with that device's relative motion; a recenter press snaps the rig
// back to its initial pose, and when the device goes away the
// keyboard-and-mouse head takes over at the rig's last pose.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

// A composer over the keyboard-and-mouse head (may be null) reading the rig
// role of xsysd; display_head only names the composer in the log. Null when
// it cannot be made.
kvb_device *
t_rig_composer_create(kvb_device *qwerty_head, kvb_system_devices *xsysd, kvb_device *display_head);

KVB_EXTERN_C_END
