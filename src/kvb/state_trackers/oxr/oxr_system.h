// The OpenXR system of an instance: view configurations, views, blend modes,
// reference spaces and properties, and the rendering-mode floor that sessions
// and the display controls share.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_system;
struct kvb_device;
struct kvb_system_compositor;

// Builds the system record once, while the instance is created. Refuses a
// head device or compositor that reports more views or blend modes than the
// record can hold.
XrResult
oxr_system_fill_in(struct oxr_logger *log,
                   struct oxr_instance *inst,
                   XrSystemId systemId,
                   uint32_t view_count,
                   struct oxr_system *sys);

// Releases what the fill-in made (the live views' mutex).
void
oxr_system_fini(struct oxr_system *sys);

// Id 1 is the instance's system; anything else is XR_ERROR_SYSTEM_INVALID.
XrResult
oxr_system_get_by_id(struct oxr_logger *log,
                     struct oxr_instance *inst,
                     XrSystemId systemId,
                     struct oxr_system **out_sys);

// The same check without the system.
XrResult
oxr_system_verify_id(struct oxr_logger *log, XrSystemId systemId);

XrResult
oxr_system_select(struct oxr_logger *log,
                  struct oxr_system **systems,
                  uint32_t system_count,
                  XrFormFactor form_factor,
                  struct oxr_system **out_selected);

XrResult
oxr_system_get_properties(struct oxr_logger *log, struct oxr_system *sys, XrSystemProperties *properties);

// True, with the view count when out_count is not null, when the system
// offers the view configuration type.
bool
oxr_system_view_config_count(const struct oxr_system *sys, XrViewConfigurationType type, uint32_t *out_count);

// The largest swapchain image side xrGetSystemProperties reports, and the
// one xrCreateSwapchain holds every graphics API to.
#define OXR_MAX_SWAPCHAIN_IMAGE_SIDE 16384u

// The largest sample count any view of the system offers; 0 when the
// compositor gave none.
uint32_t
oxr_system_max_sample_count(const struct oxr_system *sys);

// True when the mode is one xrEnumerateEnvironmentBlendModes reports: the
// one list that frame end checks against too.
bool
oxr_system_blend_mode_supported(const struct oxr_system *sys, XrEnvironmentBlendMode mode);

XrResult
oxr_system_get_view_conf_properties(struct oxr_logger *log,
                                    struct oxr_system *sys,
                                    XrViewConfigurationType viewConfigurationType,
                                    XrViewConfigurationProperties *configurationProperties);

XrResult
oxr_system_enumerate_view_confs(struct oxr_logger *log,
                                struct oxr_system *sys,
                                uint32_t viewConfigurationTypeCapacityInput,
                                uint32_t *viewConfigurationTypeCountOutput,
                                XrViewConfigurationType *viewConfigurationTypes);

XrResult
oxr_system_enumerate_view_conf_views(struct oxr_logger *log,
                                     struct oxr_system *sys,
                                     XrViewConfigurationType viewConfigurationType,
                                     uint32_t viewCapacityInput,
                                     uint32_t *viewCountOutput,
                                     XrViewConfigurationView *views);

XrResult
oxr_system_enumerate_blend_modes(struct oxr_logger *log,
                                 struct oxr_system *sys,
                                 XrViewConfigurationType viewConfigurationType,
                                 uint32_t environmentBlendModeCapacityInput,
                                 uint32_t *environmentBlendModeCountOutput,
                                 XrEnvironmentBlendMode *environmentBlendModes);

// Starts the live copy from the advertised views (at most 8).
void
oxr_system_init_live_views(struct oxr_system *sys, const XrViewConfigurationView *views, uint32_t count);

// The views to answer with: the live copy (copied into scratch under its
// mutex) when the extension is enabled, the option is on and the copy is
// valid; the advertised views otherwise.
const XrViewConfigurationView *
oxr_system_get_live_views(struct oxr_system *sys,
                          const XrViewConfigurationView *views,
                          uint32_t count,
                          bool extension_enabled,
                          bool live_option,
                          XrViewConfigurationView *scratch);

bool
oxr_system_get_hand_tracking_support(struct oxr_instance *inst);

// HVN_VIEWS_CHANGE_LIVE, default on.
bool
oxr_views_change_live_enabled(void);

// The head device's current rendering-mode index, or 0 when the device has
// no display part or the index is not below its mode count.
uint32_t
oxr_rendering_mode_current(const struct kvb_device *head);

// The device answers its pinned-mode property with a non-zero value.
bool
oxr_rendering_mode_is_pinned(struct kvb_device *head);

// The mode floor: the rendering mode a submission of `views` views can fill.
// The current mode stays when the device pins it, when the service owns the
// display (service_mode) or when it needs no more than `views` views.
// Otherwise the first hardware-3D mode with exactly `views` views, else the
// first hardware-3D mode with fewer, else mode 0.
uint32_t
oxr_rendering_mode_floor(struct kvb_device *head, bool service_mode, uint32_t current, uint32_t views);

KVB_EXTERN_C_END
