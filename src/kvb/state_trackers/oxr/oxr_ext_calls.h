// What the entry points of the product's service-backed extensions share:
// the start of their check sequence, the route to the service and the one
// rule that turns a service call's kvb_result into an XrResult.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_generated.h"
#include "oxr_logger.h"
#include "oxr_objects.h"

KVB_EXTERN_C_BEGIN

// Session handle (null, wrong tag, not live), instance attached to the
// logger, lost session ("Session is lost"), then the extension:
// XR_ERROR_FUNCTION_UNSUPPORTED "Requires <extension> extension enabled";
// extension is its OXR_EXTENSION_* index.
XrResult
oxr_ext_session_begin(struct oxr_logger *log, XrSession session, uint32_t extension, struct oxr_session **out_sess);

// The session talks to the service: it has a compositor and its compositor
// path is the service's. The service's proxy is then the session's native
// compositor; in-process sessions (native or multi compositor) never are.
bool
oxr_ext_session_on_service(const struct oxr_session *sess);

// The IPC compositor the client calls take; null off the service.
kvb_compositor *
oxr_ext_service_compositor(const struct oxr_session *sess);

// A failed service call: a connection the IPC client reports closed marks
// the session lost and gives XR_ERROR_INSTANCE_LOST; any other -1 gives
// XR_ERROR_RUNTIME_FAILURE "<op>: IPC failure"; -39 (refused: not the
// workspace controller) XR_ERROR_FEATURE_UNSUPPORTED "<op>: not authorized as
// workspace controller"; anything else XR_ERROR_RUNTIME_FAILURE
// "<op>: kvb_result=%d". ret 0 gives XR_SUCCESS.
XrResult
oxr_ext_service_result(struct oxr_logger *log, struct oxr_session *sess, kvb_result ret, const char *op);

// The connection-lost half of the rule alone: true (session marked lost,
// XR_ERROR_INSTANCE_LOST logged into *out_result) when ret is -1 and the
// connection is closed.
bool
oxr_ext_connection_lost(struct oxr_logger *log,
                        struct oxr_session *sess,
                        kvb_result ret,
                        const char *op,
                        XrResult *out_result);

KVB_EXTERN_C_END
