// The interaction profiles the input layer knows, as far as instance
// creation needs them: their paths, interned per instance.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;

#define OXR_INTERACTION_PROFILE_TEMPLATE_COUNT 33

struct oxr_interaction_profile_template
{
	const char *path_string;
	//! Id in the most recently created instance.
	XrPath path;
};

extern struct oxr_interaction_profile_template oxr_interaction_profile_templates[OXR_INTERACTION_PROFILE_TEMPLATE_COUNT];

// Frees the suggested binding profiles stored on the instance; safe when
// there are none.
XrResult
oxr_instance_binding_profiles_free(struct oxr_logger *log, struct oxr_instance *inst);

KVB_EXTERN_C_END
