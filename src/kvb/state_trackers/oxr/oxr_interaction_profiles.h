// The interaction profiles the input layer knows: one entry per profile with
// its binding rows, its dpad emulations and the checks that the suggested
// bindings go through. The table is generated (oxr_profiles_generate.py);
// only each entry's path id is written at run time.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_instance_extensions;

#define OXR_INTERACTION_PROFILE_TEMPLATE_COUNT 33
#define OXR_BINDING_TEMPLATE_MAX_PATHS 16

// One component of a profile on one top-level user path.
struct oxr_binding_template
{
	//! Top-level user path, such as "/user/hand/left".
	const char *subaction_path;
	//! The component's name for people, such as "Trigger".
	const char *localized_name;
	//! The full component path first, then its parents or vector components;
	//! ended by NULL.
	const char *paths[OXR_BINDING_TEMPLATE_MAX_PATHS + 1];
	//! kvb_input_name; 0 for outputs and for components no device reports.
	uint32_t input;
	//! kvb_input_name that activates a dpad on this input, 0 when none.
	uint32_t dpad_activate;
	//! kvb_output_name; 0 for inputs.
	uint32_t output;
};

// A dpad emulated on a thumbstick or trackpad of one top-level user path.
struct oxr_dpad_emulation_template
{
	const char *subaction_path;
	//! The direction paths (parent + "/dpad_up" and so on); ended by NULL.
	const char *paths[OXR_BINDING_TEMPLATE_MAX_PATHS + 1];
	//! The two-axis input of the parent.
	uint32_t input;
	//! 0 when none.
	uint32_t activate;
};

// A check of one path text against a profile, for one instance's enabled
// extensions and API version.
typedef bool (*oxr_profile_path_fn)(const struct oxr_instance_extensions *ext,
                                    XrVersion api,
                                    const char *path,
                                    size_t length);

// Whether the runtime supports the profile and the instance enabled it.
typedef void (*oxr_profile_ext_check_fn)(const struct oxr_instance_extensions *ext,
                                         XrVersion api,
                                         bool *out_supported,
                                         bool *out_enabled);

struct oxr_interaction_profile_template
{
	//! kvb_device_name of devices this profile describes; may be shared.
	uint32_t name;
	const char *path_string;
	const char *localized_name;
	const struct oxr_binding_template *bindings;
	size_t binding_count;
	const struct oxr_dpad_emulation_template *dpads;
	size_t dpad_count;
	//! Id in the most recently created instance.
	XrPath path;
	//! A binding path valid for the instance.
	oxr_profile_path_fn subpath_fn;
	//! An emulated dpad direction path.
	oxr_profile_path_fn dpad_path_fn;
	//! The thumbstick or trackpad a dpad is emulated on.
	oxr_profile_path_fn dpad_emulator_fn;
	oxr_profile_ext_check_fn ext_check_fn;
	//! Extension that brings the profile, without "XR_"; NULL for none.
	const char *extension_name;
};

extern struct oxr_interaction_profile_template oxr_interaction_profile_templates[OXR_INTERACTION_PROFILE_TEMPLATE_COUNT];

// Frees the suggested binding profiles stored on the instance; safe when
// there are none.
XrResult
oxr_instance_binding_profiles_free(struct oxr_logger *log, struct oxr_instance *inst);

KVB_EXTERN_C_END
