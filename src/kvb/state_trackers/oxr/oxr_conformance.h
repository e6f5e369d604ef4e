// Input overrides of XR_EXT_conformance_automation, kept per session: which
// top-level user paths a test marked active, and the state or location it
// forced on single input source paths.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_input.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_session;

// Lazy; every setter calls it.
XrResult
oxr_conformance_init(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_conformance_set_device_active(struct oxr_logger *log, struct oxr_session *sess, XrPath topLevelPath, bool active);

// value_type is a kvb_input_type: 4 boolean, 0 float, 2 vector.
XrResult
oxr_conformance_set_input_state(struct oxr_logger *log,
                                struct oxr_session *sess,
                                XrPath topLevelPath,
                                XrPath inputSourcePath,
                                uint32_t value_type,
                                union oxr_input_value value);

XrResult
oxr_conformance_set_device_location(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrPath topLevelPath,
                                    XrPath inputSourcePath,
                                    const XrPosef *pose);

// The override of an input source whose top-level path is active.
bool
oxr_conformance_get_input_state(struct oxr_session *sess,
                                XrPath inputSourcePath,
                                union oxr_input_value *out_value,
                                int64_t *out_timestamp);

bool
oxr_conformance_get_device_location(struct oxr_session *sess, XrPath inputSourcePath, kvb_space_relation *out_relation);

void
oxr_conformance_fini(struct oxr_session *sess);

KVB_EXTERN_C_END
