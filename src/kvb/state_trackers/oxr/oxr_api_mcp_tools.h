// XR_HVN_mcp_tools: an application publishes tools of its own on the
// agent-tool server of its process and answers their calls.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

#define XR_MAX_MCP_APP_ID_SIZE_HVN 33
#define XR_MCP_TOOL_BUDGET_HVN 32
// How long an agent's call waits for the application's result.
#define XR_MCP_TOOL_CALL_TIMEOUT_S_HVN 5

typedef struct XrMCPAppInfoHVN
{
	XrStructureType type; // XR_TYPE_MCP_APP_INFO_HVN
	const void *next;
	//! 1 to 32 of a-z, 0-9, and '-' after the first.
	char appId[XR_MAX_MCP_APP_ID_SIZE_HVN];
} XrMCPAppInfoHVN;

typedef struct XrMCPToolInfoHVN
{
	XrStructureType type; // XR_TYPE_MCP_TOOL_INFO_HVN
	const void *next;
	const char *name;
	const char *description;
	//! JSON text, or null for {"type":"object"}.
	const char *inputSchema;
} XrMCPToolInfoHVN;

KVB_CHECK_OFFSET(XrMCPAppInfoHVN, appId, 16);
KVB_CHECK_OFFSET(XrMCPToolInfoHVN, name, 16);
KVB_CHECK_OFFSET(XrMCPToolInfoHVN, description, 24);
KVB_CHECK_OFFSET(XrMCPToolInfoHVN, inputSchema, 32);

XrResult XRAPI_CALL
oxr_xrSetMCPAppInfoHVN(XrSession session, const XrMCPAppInfoHVN *info);

XrResult XRAPI_CALL
oxr_xrRegisterMCPToolHVN(XrSession session, const XrMCPToolInfoHVN *tool);

XrResult XRAPI_CALL
oxr_xrUnregisterMCPToolHVN(XrSession session, const char *name);

XrResult XRAPI_CALL
oxr_xrGetMCPToolCallArgsHVN(XrSession session,
                            uint64_t callId,
                            uint32_t capacityInput,
                            uint32_t *countOutput,
                            char *buffer);

XrResult XRAPI_CALL
oxr_xrSubmitMCPToolResultHVN(XrSession session, uint64_t callId, XrBool32 success, const char *resultJson);

KVB_EXTERN_C_END
