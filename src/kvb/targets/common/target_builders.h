// System builders of an in-process instance and the open step they share:
// the device set with its static roles, tracking origins, rig-local anchors
// and the space overseer.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_plugin.h"
#include "kvb_system.h"
#include "p_prober.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The roles a builder assigns while it fills the device set.
struct u_builder_roles_helper
{
	kvb_device *head;
	kvb_device *left;
	kvb_device *right;
	kvb_device *gamepad;
	struct
	{
		struct
		{
			kvb_device *left;
			kvb_device *right;
		} unobstructed, conforming;
	} hand_tracking;
	kvb_device *rig_relative[KVB_SYSTEM_MAX_DEVICES];
	uint32_t rig_relative_count;
};

kvb_builder *
t_builder_qwerty_create(void);

kvb_builder *
t_builder_legacy_create(void);

// The simulated-display builder: the head from the active display-processor
// plug-in, the input providers' devices, the keyboard-and-mouse devices and
// the rig composer.
kvb_builder *
t_builder_sim_display_create(void);

// Where the simulated-display builder finds the active display-processor
// plug-in: fills its table and context and returns true, false without one.
typedef bool (*t_builder_active_dp_func)(const kvb_plugin_iface **out_table, void **out_context);

// Installs the source of the active plug-in (the display-processor plug-in
// loader's); null: no plug-in. Process-wide.
void
t_builder_set_active_dp_source(t_builder_active_dp_func func);

// The source that every process with the plug-in loader uses: the loader's
// active plug-in, whose table starts with the members the builder reads.
bool
t_builder_active_dp_from_loader(const kvb_plugin_iface **out_table, void **out_context);

// The open_system of every builder: a static device set filled by the
// builder's open_system_impl, its roles, tracking origins, rig-local anchors
// and the space overseer.
kvb_result
u_builder_open_system_static_roles(kvb_builder *xb,
                                   struct cJSON *config,
                                   kvb_prober *xp,
                                   kvb_session_event_sink *broadcast,
                                   kvb_system_devices **out_xsysd,
                                   kvb_space_overseer **out_xso);

// Initial positions of origins still of type 0, then the offset added to
// each distinct origin once.
void
u_builder_setup_tracking_origins(
    kvb_device *head, kvb_device *left, kvb_device *right, kvb_device *gamepad, const kvb_vec3 *offset);

// Anchors every rig-local origin (type 6) at the head's current pose.
void
u_builder_anchor_rig_local_origins(kvb_device *head, kvb_device **xdevs, size_t count);

// Adds the devices of every loaded input provider to the set and notes them
// with the input arbiter.
kvb_result
t_builder_add_input_provider_devices(kvb_system_devices *xsysd, struct u_builder_roles_helper *ubrh);

// What the last t_builder_add_input_provider_devices saw: whether a provider
// supplied a left and a right hand device, and whether the hand-tracking
// roles of each side were claimed. Either pointer may be null.
void
t_builder_input_provider_get_hand_supply(bool *out_left, bool *out_right);
void
t_builder_input_provider_get_ht_claims(bool *out_left, bool *out_right);

KVB_EXTERN_C_END
