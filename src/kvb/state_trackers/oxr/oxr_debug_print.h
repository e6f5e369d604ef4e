// Text descriptions of views, poses, relations and spaces for the debug logs of view
// and space location. Each appends lines that start with a newline
// and a tab and name the object with the caller's prefix.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_space;

void
oxr_print_fov(struct oxr_sink_logger *slog, const kvb_fov *fov, const char *prefix);

void
oxr_print_pose(struct oxr_sink_logger *slog, const kvb_pose *pose, const char *prefix);

void
oxr_print_relation(struct oxr_sink_logger *slog, const kvb_space_relation *relation, const char *prefix);

// The space's kind (for an action space: the device and input it is bound
// to) and its offset pose.
void
oxr_print_space(struct oxr_sink_logger *slog, struct oxr_space *spc, const char *prefix);

KVB_EXTERN_C_END
