// The input arbiter: decides, continuously, which source of devices (an
// input provider or the keyboard-and-mouse controllers) owns the hand,
// hand-tracking and rig roles: the best-priority source whose hardware is
// present. It replaces the system devices' get_roles (roles re-resolve on
// every call) and destroy, and polls provider presence every 250 ms.
//
// One arbiter per process. The system build resets it, notes the candidates
// and installs it on the finished device set.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_system.h"

#include "kvb_input_plugin.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define T_INPUT_ARBITER_MAX_CANDIDATES 17
#define T_INPUT_ARBITER_QWERTY_PRIORITY 0xFFFFFFFFu
// One presence pass, then this long (in five sleeps).
#define T_INPUT_ARBITER_POLL_MS 250

// Stops a running poll thread and empties the candidate table; the roles
// return to their defaults. Called at the start of every system build.
void
t_input_arbiter_reset(void);

void
t_input_arbiter_note_provider(
    const kvb_input_plugin_iface *iface, void *context, uint32_t priority, kvb_device *left, kvb_device *right);

// Nothing when both are null.
void
t_input_arbiter_note_qwerty(kvb_device *left, kvb_device *right);

// Stores the hand-tracking devices on the last noted candidate.
void
t_input_arbiter_note_hand_tracking(kvb_device *unobstructed_left,
                                   kvb_device *unobstructed_right,
                                   kvb_device *conforming_left,
                                   kvb_device *conforming_right);

// The first navigation device (type 11) of the list becomes the last noted
// candidate's navigation device.
void
t_input_arbiter_note_provider_navigation(kvb_device **devices, size_t count);

// True when a provider candidate with a hand or hand-tracking device has a
// known, present verdict.
bool
t_input_arbiter_any_candidate_present(void);

// The presence last recorded for the candidate that supplied the device at
// list index (any role); false for a negative or unknown index and while no
// verdict is recorded.
bool
t_input_arbiter_device_present(int32_t index);

// Installs the arbiter on the device set (when there is something to
// arbitrate) and starts the presence poll.
void
t_input_arbiter_install(kvb_system_devices *xsysd);

// The get_roles the arbiter installs.
kvb_result
t_input_arbiter_get_roles(kvb_system_devices *xsysd, kvb_system_roles *out_roles);

// The destroy the arbiter installs: stops the poll, then the previous destroy.
void
t_input_arbiter_destroy_hook(kvb_system_devices *xsysd);

// One presence pass over every candidate (what the poll thread does every
// 250 ms).
void
t_input_arbiter_poll_once(void);

KVB_EXTERN_C_END
