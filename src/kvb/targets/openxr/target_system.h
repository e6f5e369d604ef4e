// The in-process system: the instance with its prober and builders, the
// system built through them, and the display description that the active
// display-processor plug-in gives the system compositor, at creation and
// again before every native compositor is made.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_plugin.h"

KVB_EXTERN_C_BEGIN

// The in-process instance's create_system: the prober picks a builder, the
// display information of the active plug-in is applied and the null
// compositor, wrapped in the multi-client compositor, becomes the system
// compositor. out_xsysc may be null (devices only).
kvb_result
t_instance_create_system(kvb_instance *xinst,
                         struct kvb_system **out_xsys,
                         struct kvb_system_devices **out_xsysd,
                         struct kvb_space_overseer **out_xso,
                         struct kvb_system_compositor **out_xsysc);

// Copies the plug-in's display record into the information, fills the head's
// per-mode view and atlas sizes and the largest atlas, the view scale, the
// plug-in identifier and factories; marks the display information of the
// system that owns info known.
void
apply_plugin_display_info(kvb_system_compositor_info *info,
                          kvb_device *head,
                          const kvb_plugin_iface *iface,
                          const kvb_plugin_display_info *record);

// What refresh_display_info_from_plugin answers.
enum t_display_refresh
{
	T_DISPLAY_REFRESH_APPLIED = 0,   // the description was (re)applied
	T_DISPLAY_REFRESH_UNCHANGED = 1, // known and unchanged, or not asked
	T_DISPLAY_REFRESH_UNKNOWN = 2,   // still unknown
};

// Asks the plug-in again for the system that owns info (with that system's
// head), at most once a second after a declined query. Information that no
// live system owns is never asked for: still unknown.
int
refresh_display_info_from_plugin(kvb_system_compositor_info *info, const kvb_plugin_iface *iface);

// The create-native-compositor hook: re-reads the active plug-in into the
// information; the other arguments are not used.
void
target_instance_on_plugin_changed(kvb_system_compositor_info *info,
                                  const kvb_session_info *xsi,
                                  kvb_session_event_sink *xses,
                                  struct kvb_compositor_native **out);

// What the hook does once it knows the plug-in that was active before and
// the one active now: copies the current plug-in's identity into info,
// refreshes the display description of the system that owns info and
// re-resolves the displays, all under the display lock.
void
target_instance_apply_plugin_change(kvb_system_compositor_info *info,
                                    const kvb_plugin_iface *previous,
                                    const kvb_plugin_iface *current);

// Probes the monitors and lets the loaded plug-ins claim them into the
// information's resolved display list.
void
target_instance_resolve_displays(kvb_system_compositor_info *info);

// Finds the panel's desktop rectangle for the information.
void
fill_display_desktop_info(kvb_system_compositor_info *info);

// The LUID (high << 32 | low) of the adapter that should render for the
// panel of record (null: unknown panel); 0 when none.
uint64_t
resolve_render_adapter_luid(const kvb_plugin_display_info *record);

// Under HVN_VK_FORCE_GPU=scanout the LUID of the adapter scanning out the
// panel of record; 0 otherwise or when it cannot be found.
uint64_t
resolve_scanout_adapter_luid(const kvb_plugin_display_info *record);

// Tests only: make info the information of a system of the test's own that
// knows nothing yet, queries with head and the plug-in's context, and takes
// "now" from clock (null: the monotonic clock).
void
target_display_info_reset_for_tests(kvb_system_compositor_info *info,
                                    kvb_device *head,
                                    void *plugin_context,
                                    int64_t (*clock)(void));

// Whether the display information of the system that owns info is known.
bool
target_display_info_known(const kvb_system_compositor_info *info);

KVB_EXTERN_C_END
