// Every OpenXR entry point the state tracker implements, for the generated
// dispatch table: each area's entry points are declared in the header of the
// oxr_api_<area>.c that defines them. Applications reach them only through
// oxr_xrGetInstanceProcAddr; the one exported symbol is
// xrNegotiateLoaderRuntimeInterface.
#pragma once

#include "oxr_api_action.h"
#include "oxr_api_atlas_capture.h"
#include "oxr_api_conformance.h"
#include "oxr_api_display.h"
#include "oxr_api_frame.h"
#include "oxr_api_graphics.h"
#include "oxr_api_hand.h"
#include "oxr_api_instance.h"
#include "oxr_api_mcp_tools.h"
#include "oxr_api_names.h"
#include "oxr_api_negotiate.h"
#include "oxr_api_path.h"
#include "oxr_api_session.h"
#include "oxr_api_space.h"
#include "oxr_api_spatial_workspace.h"
#include "oxr_api_swapchain.h"
#include "oxr_api_system.h"
#include "oxr_api_view.h"
#include "oxr_api_vulkan.h"
#include "oxr_api_weave.h"
#include "oxr_api_workspace_file_dialog.h"
#include "oxr_api_local_3d_zone.h"
#include "oxr_api_xdev.h"
