// The orchestrator's messages: all at warn level, written only while
// HALVORN_ORCHESTRATOR_LOG (default warn) lets warnings through.
#pragma once

#include "u_logging.h"

enum u_logging_level
service_orchestrator_log_level(void);

#define ORCH_W(...) U_LOG_IFL_W(service_orchestrator_log_level(), __VA_ARGS__)
