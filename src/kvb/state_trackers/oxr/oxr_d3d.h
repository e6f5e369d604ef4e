// Direct3D graphics requirements: the adapter an application must create its
// device on, and the check of the device it then binds.
#pragma once

#include "oxr_platform.h"

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_system;
struct ID3D11Device;
struct ID3D12Device;

XrResult
oxr_d3d11_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D11Device *device);

XrResult
oxr_d3d12_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D12Device *device);

// The D3D requirements: the adapter the application must create its device
// on, and the minimum feature level.
XrResult
oxr_d3d_get_requirements(struct oxr_logger *log,
                         struct oxr_system *sys,
                         LUID *adapter_luid,
                         D3D_FEATURE_LEVEL *min_feature_level);

XrResult
oxr_d3d_check_luid(struct oxr_logger *log, struct oxr_system *sys, LUID *adapter_luid);

KVB_EXTERN_C_END
