// The front door of the tracked-display plug-in (Halvorn-KelvraPQ.dll): the
// negotiation export, the static plug-in table and its operations that are
// not display processors: probe, head device, shutdown, display information,
// pose source and monitor claims.
#pragma once

#include "kvb_compiler.h"
#include "kvb_plugin.h"

KVB_EXTERN_C_BEGIN

// Priority word of every claim (the host reads it as the factories offered).
#define KELVRA_PLUGIN_CLAIM_PRIORITY 15u

// 0 (accept) or -17 (declined); always writes a null context.
int32_t
kelvra_plugin_probe(void **out_context);

// The head device; -22 when it cannot be made.
int32_t
kelvra_plugin_create_device(void *context, struct kvb_device **out_device);

// Stops the readiness watcher (waits at most 2.5 s).
void
kelvra_plugin_shutdown(void);

// True when the panel geometry was resolved; view scale, panel position
// (when known) and eye-tracking modes are written either way.
bool
kelvra_plugin_get_display_info(void *context, struct kvb_device *head, kvb_plugin_display_info *out);

void
kelvra_plugin_set_pose_source(void *context, struct kvb_device *head, struct kvb_device *pose_source);

// Claims the maker's monitors; the number of claims written.
uint32_t
kelvra_plugin_probe_displays(void *context,
                             const kvb_plugin_display_desc *displays,
                             uint32_t count,
                             kvb_plugin_monitor_claim *claims,
                             uint32_t capacity);

// Whether the maker's runtime confirms an identified panel with geometry
// (readiness wait, then a 2 s geometry query).
bool
kelvra_pq_runtime_probe(void);

// The static table.
const kvb_plugin_iface *
kelvra_plugin_iface(void);

KVB_EXTERN_C_END
