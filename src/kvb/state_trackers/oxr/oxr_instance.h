// Instance creation and destruction.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>

#include "hvn_version.h"
#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_instance_extensions;
struct oxr_handle_base;

#define OXR_RUNTIME_VERSION_MAJOR HVN_VERSION_MAJOR
#define OXR_RUNTIME_VERSION_MINOR HVN_VERSION_MINOR
#define OXR_RUNTIME_VERSION_PATCH HVN_VERSION_PATCH
#define OXR_RUNTIME_VERSION_STRING "v" HVN_VERSION_STRING
#define OXR_RUNTIME_NAME "Halvorn Runtime (based on Pellux/KVB)"

XrResult
oxr_instance_create(struct oxr_logger *log,
                    const XrInstanceCreateInfo *createInfo,
                    XrVersion version,
                    const struct oxr_instance_extensions *extensions,
                    struct oxr_instance **out_inst);

// The instance kind's destroy function: releases everything and parks the
// record until the next instance is destroyed.
XrResult
oxr_instance_destroy(struct oxr_logger *log, struct oxr_handle_base *hb);

XrResult
oxr_instance_get_properties(struct oxr_logger *log, struct oxr_instance *inst, XrInstanceProperties *properties);

// The common check of an instance parameter; attaches the instance to the
// logger.
XrResult
oxr_instance_verify(struct oxr_logger *log, XrInstance instance, struct oxr_instance **out_inst);

// The instance most recently returned by xrCreateInstance, NULL after any
// xrDestroyInstance.
struct oxr_instance *
oxr_instance_get_current(void);

// Records the instance xrCreateInstance returned (NULL on xrDestroyInstance).
void
oxr_instance_set_current(struct oxr_instance *inst);

KVB_EXTERN_C_END
