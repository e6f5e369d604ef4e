// The plug-in entry of the simulated display (Halvorn-DorEvodova.dll): the
// negotiation export, the plug-in table, the head device's entry operations,
// the monitor claims, and the display-processor factories that wrap the
// Vulkan and D3D11 processors into their tables.

#include "sim_display_plugin.h"

#include "sim_display.h"
#include "sim_display_dp_common.h"
#include "sim_display_dp_d3d11.h"
#include "sim_display_dp_d3d12.h"
#include "sim_display_dp_gl.h"
#include "sim_display_dp_vk.h"
#include "sim_display_hmd.h"

#include "kvb_display_processor.h"
#include "kvb_plugin.h"

#include <stdlib.h>
#include <string.h>

/*
 *
 * The Vulkan processor's table.
 *
 */

struct sim_display_vk_table
{
	// The base member comes first, so a pointer to this wrapper and a pointer to its
	// kvb_display_processor are the same address. vk_impl casts back on that, and vk_destroy frees
	// base as the whole allocation.
	kvb_display_processor base;
	// The Vulkan processor this table forwards to. The table owns it, and vk_destroy releases it
	// before freeing the table.
	struct sim_dp_vk *dp;
};
// Guards the cast in vk_impl and the free(base) in vk_destroy. Both rely on base starting at
// offset 0, and moving the member would break the build here rather than at run time.
_Static_assert(offsetof(struct sim_display_vk_table, base) == 0, "the table comes first");

// Turns the table pointer the host hands back into the processor behind it. This holds only for
// tables built by sim_display_dp_factory_vk.
static struct sim_dp_vk *
vk_impl(kvb_display_processor *base)
{
	return ((struct sim_display_vk_table *)base)->dp;
}

// Forwards one atlas pass to the processor: the command buffer, the atlas view and its tile grid,
// the framebuffer, the target size and the canvas rectangle.
static void
vk_process_atlas(kvb_display_processor *base,
                 VkCommandBuffer cmd,
                 VkImage atlas_image,
                 VkImageView atlas_view,
                 uint32_t tile_width,
                 uint32_t tile_height,
                 uint32_t tile_columns,
                 uint32_t tile_rows,
                 VkFormat atlas_format,
                 VkFramebuffer framebuffer,
                 VkImage target_image,
                 uint32_t target_width,
                 uint32_t target_height,
                 VkFormat target_format,
                 int32_t canvas_x,
                 int32_t canvas_y,
                 uint32_t canvas_width,
                 uint32_t canvas_height)
{
	sim_dp_process_atlas(vk_impl(base), cmd, atlas_view, tile_width, tile_height, tile_columns, tile_rows,
	                     framebuffer, target_width, target_height, canvas_x, canvas_y, canvas_width, canvas_height);
}

static bool
vk_get_predicted_eye_positions(kvb_display_processor *base, kvb_eye_positions *out)
{
	return sim_dp_get_predicted_eye_positions(vk_impl(base), out);
}

static VkRenderPass
vk_get_render_pass(kvb_display_processor *base)
{
	return sim_dp_get_render_pass(vk_impl(base));
}

// The size in metres comes from a query that takes no processor, so every Vulkan table answers
// with the same values.
static bool
vk_get_display_dimensions(kvb_display_processor *base, float *out_width_m, float *out_height_m)
{
	return sim_dp_get_display_dimensions(out_width_m, out_height_m);
}

// Like the dimensions, the pixel size and origin are asked without the processor instance.
static bool
vk_get_display_pixel_info(kvb_display_processor *base, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	return sim_dp_get_display_pixel_info(w, h, x, y);
}

// Order matters here. The processor is destroyed while the table still holds its pointer, and only
// then is the table itself freed, through base, its first member.
static void
vk_destroy(kvb_display_processor *base)
{
	sim_dp_destroy(vk_impl(base));
	free(base);
}

static void
vk_set_atlas_encoding(kvb_display_processor *base, uint32_t encoding)
{
	sim_dp_set_atlas_encoding(vk_impl(base), encoding);
}

static void
vk_set_background_2d(kvb_display_processor *base, VkImageView backdrop, uint32_t width, uint32_t height)
{
	sim_dp_set_background_2d(vk_impl(base), backdrop, width, height);
}

static bool
vk_get_zone_caps(kvb_display_processor *base, kvb_dp_zone_caps *caps)
{
	return sim_dp_get_zone_caps(vk_impl(base), caps);
}

static bool
vk_publish_local_zone_mask(kvb_display_processor *base,
                           VkImageView mask,
                           uint32_t mask_width,
                           uint32_t mask_height,
                           int32_t x,
                           int32_t y,
                           uint32_t w,
                           uint32_t h,
                           uint64_t seq)
{
	return sim_dp_publish_local_zone_mask(vk_impl(base), mask, mask_width, mask_height, x, y, w, h, seq);
}

static bool
vk_clear_local_zone_mask(kvb_display_processor *base)
{
	return sim_dp_clear_local_zone_mask(vk_impl(base));
}

// The host's window-snap request becomes the processor's phase-grid snap. A window moved from
// (start_left, start_top) to (x, y) gets its adjusted position written to out_x and out_y.
static bool
vk_snap_window_position(kvb_display_processor *base,
                        int32_t start_left,
                        int32_t start_top,
                        int32_t x,
                        int32_t y,
                        int32_t *out_x,
                        int32_t *out_y)
{
	return sim_dp_snap_to_phase_grid(vk_impl(base), start_left, start_top, x, y, out_x, out_y);
}

static void
vk_set_transparency_active(kvb_display_processor *base, bool active)
{
	sim_dp_set_transparency_active(vk_impl(base), active);
}

// Builds the Vulkan table. It allocates the wrapper zeroed, creates a processor for the output
// mode current at this call, then fills the operations and hands out &t->base. The host later
// releases both through base.destroy.
int32_t
sim_display_dp_factory_vk(struct vk_bundle *vk,
                          VkCommandPool pool,
                          void *hwnd,
                          VkFormat target_format,
                          kvb_display_processor **out_dp)
{
	// A null out pointer is refused before anything is allocated, and it is reported as a creation
	// failure.
	if (out_dp == NULL) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_dp = NULL;
	// calloc leaves every operation slot null, so any slot not assigned below stays absent from
	// the table.
	struct sim_display_vk_table *t = calloc(1, sizeof(*t));
	if (t == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// On failure the wrapper is freed and the processor's own error is returned, with *out_dp
	// still null from the line above.
	kvb_result ret = sim_display_processor_create(sim_display_get_output_mode(), vk, target_format, &t->dp);
	if (ret != KVB_SUCCESS) {
		free(t);
		return ret;
	}
	// struct_size is the size of the host-visible table. It is not the size of this wrapper, which
	// also holds dp.
	t->base.struct_size = sizeof(kvb_display_processor);
	t->base.process_atlas = vk_process_atlas;
	t->base.get_predicted_eye_positions = vk_get_predicted_eye_positions;
	t->base.get_render_pass = vk_get_render_pass;
	t->base.get_display_dimensions = vk_get_display_dimensions;
	t->base.get_display_pixel_info = vk_get_display_pixel_info;
	t->base.destroy = vk_destroy;
	t->base.set_atlas_encoding = vk_set_atlas_encoding;
	t->base.set_background_2d = vk_set_background_2d;
	t->base.get_zone_caps = vk_get_zone_caps;
	t->base.publish_local_zone_mask = vk_publish_local_zone_mask;
	t->base.clear_local_zone_mask = vk_clear_local_zone_mask;
	t->base.snap_window_position = vk_snap_window_position;
	t->base.set_transparency_active = vk_set_transparency_active;
	*out_dp = &t->base;
	// 0 is the success result that the host expects from a factory.
	return 0;
}

/*
 *
 * The D3D11 processor's table.
 *
 */

struct sim_display_d3d11_table
{
	// This member comes first for the same reason as in the Vulkan wrapper: d3d11_impl and
	// d3d11_destroy treat the table pointer as the wrapper.
	kvb_display_processor_d3d11 base;
	// The D3D11 processor behind the table. The table owns it, and d3d11_destroy releases it
	// first.
	struct sim_dp_d3d11 *dp;
};
// Pins base at offset 0, which the cast in d3d11_impl and the free(base) in d3d11_destroy need.
_Static_assert(offsetof(struct sim_display_d3d11_table, base) == 0, "the table comes first");

// Valid only for tables made by sim_display_dp_factory_d3d11.
static struct sim_dp_d3d11 *
d3d11_impl(kvb_display_processor_d3d11 *base)
{
	return ((struct sim_display_d3d11_table *)base)->dp;
}

// Forwards the context, the atlas view, the tile grid, the atlas format and the target size. The
// processor draws at the target's origin.
static void
d3d11_process_atlas(kvb_display_processor_d3d11 *base,
                    struct ID3D11DeviceContext *context,
                    struct ID3D11ShaderResourceView *atlas,
                    uint32_t tile_width,
                    uint32_t tile_height,
                    uint32_t tile_columns,
                    uint32_t tile_rows,
                    uint32_t atlas_format,
                    uint32_t target_width,
                    uint32_t target_height,
                    int32_t canvas_x,
                    int32_t canvas_y,
                    uint32_t canvas_width,
                    uint32_t canvas_height)
{
	sim_dp_d3d11_process_atlas(d3d11_impl(base), context, atlas, tile_width, tile_height, tile_columns, tile_rows,
	                           atlas_format, target_width, target_height);
}

static bool
d3d11_get_predicted_eye_positions(kvb_display_processor_d3d11 *base, kvb_eye_positions *out)
{
	return sim_dp_d3d11_get_predicted_eye_positions(d3d11_impl(base), out);
}

// Unlike the Vulkan table, dimensions and pixel info are asked of this processor instance.
static bool
d3d11_get_display_dimensions(kvb_display_processor_d3d11 *base, float *out_width_m, float *out_height_m)
{
	return sim_dp_d3d11_get_display_dimensions(d3d11_impl(base), out_width_m, out_height_m);
}

static bool
d3d11_get_display_pixel_info(kvb_display_processor_d3d11 *base, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	return sim_dp_d3d11_get_display_pixel_info(d3d11_impl(base), w, h, x, y);
}

// Uses the same order as vk_destroy: the processor first, then the wrapper.
static void
d3d11_destroy(kvb_display_processor_d3d11 *base)
{
	sim_dp_d3d11_destroy(d3d11_impl(base));
	free(base);
}

// Reports which atlas encodings the processor accepts. The tests expect 2 here.
static uint32_t
d3d11_get_atlas_encoding_caps(kvb_display_processor_d3d11 *base)
{
	return sim_dp_d3d11_query_atlas_encoding(d3d11_impl(base));
}

static void
d3d11_set_atlas_encoding(kvb_display_processor_d3d11 *base, uint32_t encoding)
{
	sim_dp_d3d11_set_atlas_encoding(d3d11_impl(base), encoding);
}

static bool
d3d11_get_zone_caps(kvb_display_processor_d3d11 *base, kvb_dp_zone_caps *caps)
{
	return sim_dp_d3d11_get_zone_caps(d3d11_impl(base), caps);
}

static bool
d3d11_publish_local_zone_mask(kvb_display_processor_d3d11 *base,
                              struct ID3D11DeviceContext *context,
                              struct ID3D11ShaderResourceView *mask,
                              uint32_t mask_width,
                              uint32_t mask_height,
                              int32_t x,
                              int32_t y,
                              uint32_t w,
                              uint32_t h,
                              uint64_t seq)
{
	return sim_dp_d3d11_publish_local_zone_mask(d3d11_impl(base), context, mask, mask_width, mask_height, x, y, w, h,
	                                            seq);
}

static bool
d3d11_clear_local_zone_mask(kvb_display_processor_d3d11 *base)
{
	return sim_dp_d3d11_clear_local_zone_mask(d3d11_impl(base));
}

static void
d3d11_set_background_2d(kvb_display_processor_d3d11 *base,
                        struct ID3D11ShaderResourceView *backdrop,
                        uint32_t width,
                        uint32_t height)
{
	sim_dp_d3d11_set_background_2d(d3d11_impl(base), backdrop, width, height);
}

static bool
d3d11_set_window(kvb_display_processor_d3d11 *base, void *hwnd)
{
	return sim_dp_d3d11_set_window(d3d11_impl(base), hwnd);
}

// The host's weave-scope query is answered by the processor's scanout caps. Through this table the
// tests see the canvas scope come back.
static bool
d3d11_get_weave_scope(kvb_display_processor_d3d11 *base, kvb_dp_weave_scope *scope)
{
	return sim_dp_d3d11_get_scanout_caps(d3d11_impl(base), scope);
}

static void
d3d11_set_forward_horizon(kvb_display_processor_d3d11 *base, uint64_t horizon_ns)
{
	sim_dp_d3d11_set_forward_horizon(d3d11_impl(base), horizon_ns);
}

// Builds the D3D11 table the same way as the Vulkan one. There is no render-pass, snap or
// transparency operation, so those slots stay null from calloc. The tests check that
// snap_window_position is absent. hwnd is not passed on here; set_window carries a window later.
int32_t
sim_display_dp_factory_d3d11(struct ID3D11Device *device,
                             struct ID3D11DeviceContext *context,
                             void *hwnd,
                             kvb_display_processor_d3d11 **out_dp)
{
	if (out_dp == NULL) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_dp = NULL;
	struct sim_display_d3d11_table *t = calloc(1, sizeof(*t));
	if (t == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// The output mode is read at creation. Later mode changes are picked up by the processor while
	// it draws, as the golden tests show.
	kvb_result ret = sim_display_processor_d3d11_create(sim_display_get_output_mode(), device, &t->dp);
	if (ret != KVB_SUCCESS) {
		free(t);
		return ret;
	}
	// struct_size is the size of the host-visible D3D11 table. The tests expect 208.
	t->base.struct_size = sizeof(kvb_display_processor_d3d11);
	t->base.process_atlas = d3d11_process_atlas;
	t->base.get_predicted_eye_positions = d3d11_get_predicted_eye_positions;
	t->base.get_display_dimensions = d3d11_get_display_dimensions;
	t->base.get_display_pixel_info = d3d11_get_display_pixel_info;
	t->base.destroy = d3d11_destroy;
	t->base.get_atlas_encoding_caps = d3d11_get_atlas_encoding_caps;
	t->base.set_atlas_encoding = d3d11_set_atlas_encoding;
	t->base.get_zone_caps = d3d11_get_zone_caps;
	t->base.publish_local_zone_mask = d3d11_publish_local_zone_mask;
	t->base.clear_local_zone_mask = d3d11_clear_local_zone_mask;
	t->base.set_background_2d = d3d11_set_background_2d;
	t->base.set_window = d3d11_set_window;
	t->base.get_weave_scope = d3d11_get_weave_scope;
	t->base.set_forward_horizon = d3d11_set_forward_horizon;
	*out_dp = &t->base;
	return 0;
}

/*
 *
 * Entry operations.
 *
 */

int32_t
sim_display_plugin_probe(void **out_context)
{
	// Probe always accepts. It writes a null context when it is given somewhere to put one, and
	// none of the entry operations below read a context.
	if (out_context != NULL) {
		*out_context = NULL;
	}
	return 0;
}

int32_t
sim_display_plugin_create_device(void *context, struct kvb_device **out_device)
{
	// With nowhere to write the device, nothing is created.
	if (out_device == NULL) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_device = sim_display_hmd_create();
	// A null head from sim_display_hmd_create is turned into the creation-failure code.
	// *out_device is then null as well.
	return *out_device != NULL ? 0 : KVB_ERROR_DEVICE_CREATION_FAILED;
}

// The plug-in holds no state of its own to release at shutdown.
void
sim_display_plugin_shutdown(void)
{
}

bool
sim_display_plugin_get_display_info(void *context, struct kvb_device *head, kvb_plugin_display_info *out)
{
	// Other devices are recognised by serial through sim_display_hmd_is_ours. A host asking about
	// a head that isn't ours gets false, and out is left as it was.
	if (out == NULL || !sim_display_hmd_is_ours(head)) {
		return false;
	}
	struct sim_display_panel panel;
	// The panel is queried fresh on each call, so the answer follows the primary display's current
	// state.
	sim_display_get_panel(&panel);
	// fake_tracking decides the eye-tracking fields further down.
	const bool tracking = sim_display_settings_get()->fake_tracking;
	// The size field is the host's.
	out->display_width_m = panel.width_m;
	out->display_height_m = panel.height_m;
	// The nominal viewer is centred horizontally, at the fixed eye height, and at the configured
	// distance from the panel.
	out->nominal_viewer_x_m = 0.0f;
	out->nominal_viewer_y_m = SIM_DISPLAY_EYE_HEIGHT_M;
	out->nominal_viewer_z_m = sim_display_settings_get()->nominal_z_m;
	out->panel_width_pixels = panel.width_px;
	out->panel_height_pixels = panel.height_px;
	// The view scales and the panel origin are all reported as zero.
	out->view_scale_x = 0.0f;
	out->view_scale_y = 0.0f;
	out->panel_origin_x = 0;
	out->panel_origin_y = 0;
	// With fake tracking the supported mask is 2 and the default mode 1. Without it, both are 0.
	out->supported_eye_tracking_modes = tracking ? 2u : 0u;
	out->default_eye_tracking_mode = tracking ? 1u : 0u;
	return true;
}

void
sim_display_plugin_set_pose_source(void *context, struct kvb_device *head, struct kvb_device *pose_source)
{
	// A head that isn't ours is ignored without any report.
	if (sim_display_hmd_is_ours(head)) {
		sim_display_hmd_set_pose_source(head, pose_source);
	}
}

uint32_t
sim_display_plugin_probe_displays(void *context,
                                  const kvb_plugin_display_desc *displays,
                                  uint32_t count,
                                  kvb_plugin_monitor_claim *claims,
                                  uint32_t capacity)
{
	// With either array null, nothing is claimed and 0 is returned.
	if (displays == NULL || claims == NULL) {
		return 0;
	}
	// Claims at most capacity monitors, in input order. For example, 3 displays with room for 2
	// claims gives claims for displays 0 and 1, and the function returns 2.
	const uint32_t n = count < capacity ? count : capacity;
	for (uint32_t i = 0; i < n; i++) {
		// Zeroing first leaves every claim field this loop doesn't set at 0.
		memset(&claims[i], 0, sizeof(claims[i]));
		claims[i].monitor_id = displays[i].monitor_id;
		claims[i].confidence = SIM_DISPLAY_CLAIM_CONFIDENCE;
		claims[i].api_mask = SIM_DISPLAY_CLAIM_API_MASK;
	}
	return n;
}

/*
 *
 * The table and the negotiation.
 *
 */

static const kvb_plugin_iface sim_display_plugin_iface = {
    .struct_size = sizeof(kvb_plugin_iface),
    .id = "sim-display",
    .name = "Halvorn Sim Display",
    .vendor = "Halvorn",
    .version = NULL,
    .probe = sim_display_plugin_probe,
    .create_device = sim_display_plugin_create_device,
    .create_dp_vk = sim_display_dp_factory_vk,
    .create_dp_d3d11 = sim_display_dp_factory_d3d11,
    .create_dp_d3d12 = sim_display_dp_factory_d3d12,
    .create_dp_gl = sim_display_dp_factory_gl,
    .reserved_factory = NULL,
    .shutdown = sim_display_plugin_shutdown,
    .get_display_info = sim_display_plugin_get_display_info,
    .set_pose_source_device = sim_display_plugin_set_pose_source,
    .probe_displays = sim_display_plugin_probe_displays,
    .vk_bundle_abi_size = KVB_PLUGIN_VK_BUNDLE_ABI_SIZE,
    .vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET,
};
// Pins the size of the table that the host expects. Adding or removing a member changes the size
// and stops the build.
_Static_assert(sizeof(kvb_plugin_iface) == 136, "the version-5 table is 136 bytes");

// The DLL's negotiation entry. The plug-in's own interface version is written first, even when it
// declines. The static table is handed out only on an exact version match and when there is
// somewhere to write it.
__declspec(dllexport) int32_t
kvbPluginNegotiate(uint32_t runtime_version,
                   const kvb_plugin_host_info *host,
                   const kvb_plugin_iface **out_iface,
                   uint32_t *out_plugin_version)
{
	(void)host; // not read
	if (out_plugin_version != NULL) {
		*out_plugin_version = KVB_PLUGIN_INTERFACE_VERSION;
	}
	// Any other runtime version is declined, and out_iface is cleared so a host doesn't keep a
	// stale pointer.
	if (runtime_version != KVB_PLUGIN_INTERFACE_VERSION) {
		if (out_iface != NULL) {
			*out_iface = NULL;
		}
		return KVB_PLUGIN_DECLINED;
	}
	// A matching version with nowhere to put the table is also declined.
	if (out_iface == NULL) {
		return KVB_PLUGIN_DECLINED;
	}
	*out_iface = &sim_display_plugin_iface;
	return 0;
}
