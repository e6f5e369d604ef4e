// The plug-in entry of the simulated display: the operations of its plug-in
// table and its display-processor factories. kvbPluginNegotiate is the DLL's
// one export.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"
#include "kvb_plugin.h"

KVB_EXTERN_C_BEGIN

// What every monitor claim of this plug-in carries: simulated confidence, and
// every graphics API's factory offered (the mask 15).
#define SIM_DISPLAY_CLAIM_CONFIDENCE KVB_PLUGIN_CONFIDENCE_SIMULATED
#define SIM_DISPLAY_CLAIM_API_MASK KVB_PLUGIN_API_ALL

// Always accepts, with a null context.
int32_t
sim_display_plugin_probe(void **out_context);

// The head device "Sim 3D Display"; -22 when it cannot be made.
int32_t
sim_display_plugin_create_device(void *context, struct kvb_device **out_device);

// Nothing to do.
void
sim_display_plugin_shutdown(void);

// The panel of this plug-in's head; false for any other device.
bool
sim_display_plugin_get_display_info(void *context, struct kvb_device *head, kvb_plugin_display_info *out);

// The head follows pose_source's head pose from now on.
void
sim_display_plugin_set_pose_source(void *context, struct kvb_device *head, struct kvb_device *pose_source);

// One claim per monitor, up to capacity; the number written.
uint32_t
sim_display_plugin_probe_displays(void *context,
                                  const kvb_plugin_display_desc *displays,
                                  uint32_t count,
                                  kvb_plugin_monitor_claim *claims,
                                  uint32_t capacity);

int32_t
sim_display_dp_factory_vk(struct vk_bundle *vk,
                          VkCommandPool pool,
                          void *hwnd,
                          VkFormat target_format,
                          kvb_display_processor **out_dp);

int32_t
sim_display_dp_factory_d3d11(struct ID3D11Device *device,
                             struct ID3D11DeviceContext *context,
                             void *hwnd,
                             kvb_display_processor_d3d11 **out_dp);

KVB_EXTERN_C_END
