// The Vulkan display processor of the simulated display.

#include "sim_display_dp_vk.h"

#include "sim_display.h"
#include "sim_display_dp_common.h"

#include "kvb_compositor.h"
#include "vk_pipeline.h"
#include "u_logging.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

// SPIR-V compiled from shaders/ at build time (static arrays).
#include "sim_display_vert_spv.h"
#include "sim_display_sbs_spv.h"
#include "sim_display_anaglyph_spv.h"
#include "sim_display_blend_spv.h"
#include "sim_display_squeezed_spv.h"
#include "sim_display_quad_spv.h"
#include "sim_display_passthrough_spv.h"
#include "sim_display_interlaced_spv.h"

// PASS_COUNT is one pass per output mode. pipelines[i] is built from fragment_passes[i], so the
// number sim_dp_choose_pass returns selects both the shader and the pipeline. The table order
// therefore has to follow that pass numbering.
#define PASS_COUNT SIM_DISPLAY_OUTPUT_MODE_COUNT

// This is one fragment shader per pass. name appears only in the error log when its module fails
// to build. size is the byte size of the static SPIR-V array, as vk_create_shader_module expects.
static const struct
{
	const char *name;
	const uint32_t *code;
	size_t size;
} fragment_passes[PASS_COUNT] = {
    {"SBS", sim_display_sbs_spv, sizeof(sim_display_sbs_spv)},
    {"Anaglyph", sim_display_anaglyph_spv, sizeof(sim_display_anaglyph_spv)},
    {"Blend", sim_display_blend_spv, sizeof(sim_display_blend_spv)},
    {"Squeezed SBS", sim_display_squeezed_spv, sizeof(sim_display_squeezed_spv)},
    {"Quad", sim_display_quad_spv, sizeof(sim_display_quad_spv)},
    {"Passthrough", sim_display_passthrough_spv, sizeof(sim_display_passthrough_spv)},
    {"Interlaced", sim_display_interlaced_spv, sizeof(sim_display_interlaced_spv)},
};

// The push-constant block TileParams (32 bytes).
struct tile_params
{
	// The shaders read the tile grid both as a count and as its inverse. The inverses come from
	// sim_dp_tile_inverse.
	float inv_tile_columns;
	float inv_tile_rows;
	float tile_columns;
	float tile_rows;
	// phase_px is canvas_x, the interlace phase. period_px is the process-wide interlace period.
	float phase_px;
	float period_px;
	// pad0 and pad1 are never named in the initializer, so the designated initializer in
	// sim_dp_process_atlas leaves them zero. They bring the block to 32 bytes.
	float pad0;
	float pad1;
};
// The push-constant range given to vk_create_fragment_pipeline_layout is sizeof(struct
// tile_params), and so is the push. A field added here changes both, and the shader's TileParams
// block must change with them.
_Static_assert(sizeof(struct tile_params) == 32, "TileParams is 32 bytes");

struct sim_dp_vk
{
	// The host's bundle is not owned. sim_dp_destroy frees only the objects below and the record
	// itself.
	struct vk_bundle *vk;

	// The handles from render_pass through sampler are made by create_pipeline_resources.
	// destroy_resources releases them. The descriptor set has no destroy call of its own and goes
	// with its pool.
	VkRenderPass render_pass;
	VkPipeline pipelines[PASS_COUNT];
	VkPipelineLayout pipeline_layout;
	VkDescriptorSetLayout set_layout;
	VkDescriptorPool descriptor_pool;
	VkDescriptorSet descriptor_set;
	VkSampler sampler;

	// The period is read once per process from SIM_DISPLAY_INTERLACE_PERIOD. It feeds both the
	// shader period and the phase-grid snap.
	int32_t interlace_period;
	float nominal_z;
	// zone_cfg is read from the environment under the "VK" tag at creation. zone holds the last
	// published mask; its published flag steers the pass choice.
	struct sim_zone_config zone_cfg;
	struct sim_zone_state zone;

	// encoding_declared stays false until the first sim_dp_set_atlas_encoding. The stored encoding
	// is only logged and is never passed to the shader.
	bool encoding_declared;
	uint32_t atlas_encoding;

	// The backdrop view is recorded but not drawn, and its lifetime stays with the caller.
	VkImageView background;
	uint32_t background_w;
	uint32_t background_h;

	// transparency_known stays false until the first call, so that first call always logs.
	bool transparency_known;
	bool transparency_active;

	// The strict fields cache the last reported target and canvas. The STRICT PANEL lines then
	// repeat only when that geometry changes.
	bool strict_reported;
	uint32_t strict_target_w;
	uint32_t strict_target_h;
	int32_t strict_canvas_x;
	int32_t strict_canvas_y;
	uint32_t strict_canvas_w;
	uint32_t strict_canvas_h;
};

// These flags are process-wide. atomic_exchange lets exactly one caller, on any processor or
// thread, print each one-time warning.
static atomic_bool g_logged_zone_substitute;
static atomic_bool g_logged_background;
static atomic_bool g_logged_zone_dump;

// Each handle is tested and reset to VK_NULL_HANDLE. That makes this call fine on a half-built
// processor, which is how creation failure uses it, and a repeated call does nothing.
static void
destroy_resources(struct sim_dp_vk *dp)
{
	struct vk_bundle *vk = dp->vk;
	if (dp->descriptor_pool != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorPool(vk->device, dp->descriptor_pool, NULL);
		dp->descriptor_pool = VK_NULL_HANDLE;
	}
	if (dp->sampler != VK_NULL_HANDLE) {
		vk->vkDestroySampler(vk->device, dp->sampler, NULL);
		dp->sampler = VK_NULL_HANDLE;
	}
	for (uint32_t i = 0; i < PASS_COUNT; i++) {
		if (dp->pipelines[i] != VK_NULL_HANDLE) {
			vk->vkDestroyPipeline(vk->device, dp->pipelines[i], NULL);
			dp->pipelines[i] = VK_NULL_HANDLE;
		}
	}
	if (dp->pipeline_layout != VK_NULL_HANDLE) {
		vk->vkDestroyPipelineLayout(vk->device, dp->pipeline_layout, NULL);
		dp->pipeline_layout = VK_NULL_HANDLE;
	}
	if (dp->set_layout != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorSetLayout(vk->device, dp->set_layout, NULL);
		dp->set_layout = VK_NULL_HANDLE;
	}
	if (dp->render_pass != VK_NULL_HANDLE) {
		vk->vkDestroyRenderPass(vk->device, dp->render_pass, NULL);
		dp->render_pass = VK_NULL_HANDLE;
	}
}

// Objects are created in dependency order. Any failure returns false and leaves the handles made
// so far in dp for the caller's destroy_resources. The shader modules are locals, so this function
// frees them on every path once they exist.
static bool
create_pipeline_resources(struct sim_dp_vk *dp, VkFormat format)
{
	struct vk_bundle *vk = dp->vk;
	VkResult ret;

	// Render pass.
	struct vk_color_pass_info pass = {
	    .format = format,
	    .load_op = VK_ATTACHMENT_LOAD_OP_CLEAR,
	    .initial_layout = VK_IMAGE_LAYOUT_UNDEFINED,
	    .final_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	};
	// The pass clears on load from an undefined layout, so earlier target contents are discarded.
	// It ends in present-source layout, ready to present.
	ret = vk_create_color_pass(vk, &pass, &dp->render_pass);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create render pass: %d", ret);
		return false;
	}

	// Descriptor set layout.
	ret = vk_create_fragment_sampler_set_layout(vk, 1, &dp->set_layout);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create descriptor set layout: %d", ret);
		return false;
	}

	// Pipeline layout.
	ret = vk_create_fragment_pipeline_layout(vk, dp->set_layout, sizeof(struct tile_params), &dp->pipeline_layout);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create pipeline layout: %d", ret);
		return false;
	}

	// Vertex module.
	VkShaderModule vert = VK_NULL_HANDLE;
	// A failure here returns without cleanup because no shader module exists yet.
	ret = vk_create_shader_module(vk, sim_display_vert_spv, sizeof(sim_display_vert_spv), &vert);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create vertex shader module: %d", ret);
		return false;
	}

	// Fragment modules.
	VkShaderModule frag[PASS_COUNT] = {VK_NULL_HANDLE};
	// If fragment module i fails, the loop frees only modules 0..i-1 and the vertex module before
	// returning.
	for (uint32_t i = 0; i < PASS_COUNT; i++) {
		ret = vk_create_shader_module(vk, fragment_passes[i].code, fragment_passes[i].size, &frag[i]);
		if (ret != VK_SUCCESS) {
			U_LOG_E("sim_display: Failed to create %s fragment shader: %d", fragment_passes[i].name, ret);
			for (uint32_t j = 0; j < i; j++) {
				vk->vkDestroyShaderModule(vk->device, frag[j], NULL);
			}
			vk->vkDestroyShaderModule(vk->device, vert, NULL);
			return false;
		}
	}

	// The seven pipelines in one call.
	VkPipelineColorBlendAttachmentState blend_attachment = {
	    .blendEnable = VK_FALSE,
	    .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                      VK_COLOR_COMPONENT_A_BIT,
	};
	struct vk_fullscreen_pipeline_info pipeline_info = {
	    .vert = vert,
	    .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
	    .blend = &blend_attachment,
	    .layout = dp->pipeline_layout,
	    .render_pass = dp->render_pass,
	};
	// All modules are destroyed right after the call, whether it succeeded or not. The pipelines
	// no longer need them once built.
	ret = vk_create_fullscreen_pipelines(vk, &pipeline_info, frag, PASS_COUNT, dp->pipelines);
	for (uint32_t i = 0; i < PASS_COUNT; i++) {
		vk->vkDestroyShaderModule(vk->device, frag[i], NULL);
	}
	vk->vkDestroyShaderModule(vk->device, vert, NULL);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create pipelines: %d", ret);
		return false;
	}

	// Sampler.
	ret = vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 1.0f, &dp->sampler);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create sampler: %d", ret);
		return false;
	}

	// Descriptor pool.
	VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
	VkDescriptorPoolCreateInfo pool_info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
	    .maxSets = 1,
	    .poolSizeCount = 1,
	    .pPoolSizes = &pool_size,
	};
	ret = vk->vkCreateDescriptorPool(vk->device, &pool_info, NULL, &dp->descriptor_pool);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to create descriptor pool: %d", ret);
		return false;
	}

	// Descriptor set.
	VkDescriptorSetAllocateInfo alloc_info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
	    .descriptorPool = dp->descriptor_pool,
	    .descriptorSetCount = 1,
	    .pSetLayouts = &dp->set_layout,
	};
	ret = vk->vkAllocateDescriptorSets(vk->device, &alloc_info, &dp->descriptor_set);
	if (ret != VK_SUCCESS) {
		U_LOG_E("sim_display: Failed to allocate descriptor set: %d", ret);
		return false;
	}
	return true;
}

// This only forwards to sim_display_pass_name, for the creation log line.
static const char *
initial_mode_name(uint32_t mode)
{
	return sim_display_pass_name(mode);
}

// SIM_DISPLAY_INTERLACE_PERIOD, read once per process.
static int32_t
interlace_period_once(void)
{
	// Zero marks the value as unread. If the parser returned 0, getenv would run again on each
	// call. Two threads racing on the first read both parse the same variable and store the same
	// result.
	static atomic_int period; // 0 unread
	int p = atomic_load(&period);
	if (p == 0) {
		p = sim_dp_interlace_period_parse(getenv("SIM_DISPLAY_INTERLACE_PERIOD"));
		atomic_store(&period, p);
	}
	return p;
}

// The order is fixed. out_dp is cleared first, so every failure leaves it NULL. Environment-based
// settings are read before the bundle is checked. The output mode is set process-wide only after
// all Vulkan objects exist.
kvb_result
sim_display_processor_create(uint32_t output_mode,
                             struct vk_bundle *vk,
                             VkFormat target_format,
                             struct sim_dp_vk **out_dp)
{
	if (out_dp == NULL) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_dp = NULL;
	struct sim_dp_vk *dp = calloc(1, sizeof(*dp));
	if (dp == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	sim_zone_config_from_env("VK", &dp->zone_cfg);
	dp->nominal_z = sim_display_settings_get()->nominal_z_m;
	dp->interlace_period = interlace_period_once();

	// On a missing bundle only the bare record is freed, because no Vulkan object has been made
	// yet.
	if (vk == NULL || vk->device == VK_NULL_HANDLE) {
		U_LOG_E("sim_display: Vulkan bundle required for display processor");
		free(dp);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	dp->vk = vk;

	// destroy_resources undoes whatever part of create_pipeline_resources succeeded before the
	// record is freed.
	if (!create_pipeline_resources(dp, target_format)) {
		U_LOG_E("sim_display: Failed to create pipeline resources");
		destroy_resources(dp);
		free(dp);
		return KVB_ERROR_VULKAN;
	}

	// This sets the shared output mode for the whole process, which every later
	// sim_dp_process_atlas reads, not just this processor's.
	sim_display_set_output_mode(output_mode);
	U_LOG_W("Created sim display processor (all %d pipelines), initial mode: %s", PASS_COUNT,
	        initial_mode_name(output_mode));
	*out_dp = dp;
	return KVB_SUCCESS;
}

static bool
strict_panel_on(void)
{
	// The state values are 0 for unread, 1 for off and 2 for on. The variable is read once per
	// process and cached.
	static atomic_int state; // 0 unread, 1 off, 2 on
	int s = atomic_load(&state);
	if (s == 0) {
		const char *raw = getenv("SIM_DISPLAY_STRICT_PANEL");
		bool on = false;
		if (raw != NULL) {
			// Any value not in the false list turns the report on, including an empty string or
			// "yes". "0" is compared exactly; the words are compared without case, so "OFF" counts
			// as off.
			on = !(strcmp(raw, "0") == 0 || _stricmp(raw, "false") == 0 || _stricmp(raw, "off") == 0 ||
			       _stricmp(raw, "no") == 0 || _stricmp(raw, "n") == 0 || _stricmp(raw, "f") == 0);
		}
		s = on ? 2 : 1;
		atomic_store(&state, s);
	}
	return s == 2;
}

// This writes two warning lines per distinct target and canvas. The view size and grid are printed
// but not part of the cache key, so changes to them alone stay silent.
static void
strict_panel_report(struct sim_dp_vk *dp,
                    uint32_t view_w,
                    uint32_t view_h,
                    uint32_t cols,
                    uint32_t rows,
                    uint32_t target_w,
                    uint32_t target_h,
                    int32_t cx,
                    int32_t cy,
                    uint32_t cw,
                    uint32_t ch)
{
	if (dp->strict_reported && dp->strict_target_w == target_w && dp->strict_target_h == target_h &&
	    dp->strict_canvas_x == cx && dp->strict_canvas_y == cy && dp->strict_canvas_w == cw &&
	    dp->strict_canvas_h == ch) {
		return;
	}
	struct sim_display_panel panel;
	sim_display_get_panel(&panel);
	// exact is true only when the target equals the panel's pixel size. For example, a 1920x1080
	// target on a 1920x1080 panel is exact, while a 1280x720 window is not.
	const bool exact = target_w == panel.width_px && target_h == panel.height_px;
	U_LOG_W("sim_display STRICT PANEL (#817): weave target %ux%u, panel %ux%u (%.3fx%.3f m) — %s", target_w,
	        target_h, panel.width_px, panel.height_px, (double)panel.width_m, (double)panel.height_m,
	        exact ? "target is EXACTLY panel-sized (a real weaver gets 1:1 pixels)"
	              : "target is NOT panel-sized — windowed, or the desktop is SCALED; a real weaver would be "
	                "resampled and lose the interlace pattern");
	const bool interlaced = sim_display_get_output_mode() == SIM_DISPLAY_OUTPUT_INTERLACED;
	U_LOG_W("sim_display STRICT PANEL (#817): canvas offset (%d,%d) size %ux%u%s; atlas view %ux%u grid %ux%u. %s",
	        cx, cy, cw, ch,
	        (cx == 0 && cy == 0) ? " (panel origin)" : " (displaced — phase-critical for a real weaver)", view_w,
	        view_h, cols, rows,
	        interlaced ? "SIM_DISPLAY_OUTPUT=interlaced USES the offset as the interlace phase, so a phase error is "
	                     "visible in the output."
	                   : "This mode ignores the offset (sim_display has no set_present_origin slot), so phase errors "
	                     "are INVISIBLE in what it draws — run SIM_DISPLAY_OUTPUT=interlaced to see them.");
	// The cache is stored after logging, so the next frame with the same geometry returns early.
	dp->strict_reported = true;
	dp->strict_target_w = target_w;
	dp->strict_target_h = target_h;
	dp->strict_canvas_x = cx;
	dp->strict_canvas_y = cy;
	dp->strict_canvas_w = cw;
	dp->strict_canvas_h = ch;
}

void
sim_dp_process_atlas(struct sim_dp_vk *dp,
                     VkCommandBuffer cmd,
                     VkImageView atlas_view,
                     uint32_t view_width,
                     uint32_t view_height,
                     uint32_t tile_columns,
                     uint32_t tile_rows,
                     VkFramebuffer framebuffer,
                     uint32_t target_width,
                     uint32_t target_height,
                     int32_t canvas_x,
                     int32_t canvas_y,
                     uint32_t canvas_width,
                     uint32_t canvas_height)
{
	if (dp == NULL) {
		return;
	}
	// The STRICT PANEL report.
	if (strict_panel_on()) {
		strict_panel_report(dp, view_width, view_height, tile_columns, tile_rows, target_width, target_height,
		                    canvas_x, canvas_y, canvas_width, canvas_height);
	}

	// The pass.
	const uint32_t mode = sim_display_get_output_mode();
	enum sim_dp_pass_note note = SIM_DP_PASS_AS_ASKED;
	// The pass can differ from the mode. While a zone mask is published, sim_dp_choose_pass may
	// substitute another pass and say so through note.
	const uint32_t pass =
	    sim_dp_choose_pass(SIM_DP_FAMILY_VK_GL, mode, tile_columns, tile_rows, dp->zone.published, &note);
	if (note == SIM_DP_PASS_ZONE_SUBSTITUTE && !atomic_exchange(&g_logged_zone_substitute, true)) {
		U_LOG_W("sim_display %s: zone mask active — substituting position-preserving anaglyph for rearranging "
		        "output mode %d (#842)",
		        "VK", (int)mode);
	}
	VkPipeline pipeline = dp->pipelines[pass];
	// With no pipeline for the chosen pass, or no command buffer, nothing is recorded and the
	// caller's framebuffer is left as it was.
	if (pipeline == VK_NULL_HANDLE || cmd == VK_NULL_HANDLE) {
		return;
	}
	struct vk_bundle *vk = dp->vk;

	// The atlas.
	VkDescriptorImageInfo image_info = {dp->sampler, atlas_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
	VkWriteDescriptorSet write = {
	    .sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
	    .dstSet = dp->descriptor_set,
	    .dstBinding = 0,
	    .descriptorCount = 1,
	    .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
	    .pImageInfo = &image_info,
	};
	// The single descriptor set is rewritten on the host at record time to point at this call's
	// atlas view.
	vk->vkUpdateDescriptorSets(vk->device, 1, &write, 0, NULL);

	// The render pass, cleared to opaque black.
	VkClearValue clear = {.color = {.float32 = {0.0f, 0.0f, 0.0f, 1.0f}}};
	// The render area and clear cover the whole target, not just the canvas. The load-op clear
	// paints opaque black wherever the pass does not write.
	VkRenderPassBeginInfo begin = {
	    .sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
	    .renderPass = dp->render_pass,
	    .framebuffer = framebuffer,
	    .renderArea = {{0, 0}, {target_width, target_height}},
	    .clearValueCount = 1,
	    .pClearValues = &clear,
	};
	vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);

	// Pipeline, descriptor set and tile parameters.
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dp->pipeline_layout, 0, 1, &dp->descriptor_set,
	                          0, NULL);
	// Only canvas_x feeds the shader phase; canvas_y is not used. Example: canvas_x 7 with a
	// period of 3 yields phase_px 7.0 and period_px 3.0.
	struct tile_params params = {
	    .inv_tile_columns = sim_dp_tile_inverse(tile_columns, 0.5f),
	    .inv_tile_rows = sim_dp_tile_inverse(tile_rows, 1.0f),
	    .tile_columns = (float)tile_columns,
	    .tile_rows = (float)tile_rows,
	    .phase_px = (float)canvas_x,
	    .period_px = (float)dp->interlace_period,
	};
	vk->vkCmdPushConstants(cmd, dp->pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(params), &params);

	// Viewport, scissor and the triangle.
	VkViewport viewport = {0.0f, 0.0f, (float)target_width, (float)target_height, 0.0f, 1.0f};
	VkRect2D scissor = {{0, 0}, {target_width, target_height}};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &scissor);
	// Three vertices are drawn with no vertex buffer bound. The vertex shader makes the triangle
	// that covers the viewport.
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);

	// Done.
	vk->vkCmdEndRenderPass(cmd);
}

// This returns a null handle for a null processor.
VkRenderPass
sim_dp_get_render_pass(struct sim_dp_vk *dp)
{
	return dp != NULL ? dp->render_pass : VK_NULL_HANDLE;
}

bool
sim_dp_get_predicted_eye_positions(struct sim_dp_vk *dp, struct kvb_eye_positions *out)
{
	// Eye positions depend only on nominal_z, which is copied from the settings at creation.
	return dp != NULL && sim_dp_get_predicted_eye_positions_at(dp->nominal_z, out);
}

void
sim_dp_set_atlas_encoding(struct sim_dp_vk *dp, uint32_t encoding)
{
	if (dp == NULL) {
		return;
	}
	// A log is written on the first declaration and on each change. A value of 1 is printed as
	// LINEAR and any other value as ENCODED.
	if (!dp->encoding_declared || dp->atlas_encoding != encoding) {
		U_LOG_W("SIM DP (VK) #1484: runtime declared atlas encoding %s (was %s)",
		        encoding == 1 ? "LINEAR" : "ENCODED",
		        !dp->encoding_declared ? "undeclared" : (dp->atlas_encoding == 1 ? "LINEAR" : "ENCODED"));
	}
	dp->encoding_declared = true;
	dp->atlas_encoding = encoding;
}

void
sim_dp_set_transparency_active(struct sim_dp_vk *dp, bool active)
{
	if (dp == NULL) {
		return;
	}
	// This logs on the first call and on each change of the flag. The flag itself only records
	// state.
	if (!dp->transparency_known || dp->transparency_active != active) {
		U_LOG_W("SIM TRANSPARENCY %s (lazy transparency test double: a vendor DP would %s its desktop capture)",
		        active ? "ACTIVE" : "IDLE", active ? "start" : "stop");
	}
	dp->transparency_known = true;
	dp->transparency_active = active;
}

void
sim_dp_set_background_2d(struct sim_dp_vk *dp, VkImageView texture, uint32_t width, uint32_t height)
{
	if (dp == NULL) {
		return;
	}
	// Only the first non-null backdrop in the process is logged. A null texture clears the stored
	// view.
	if (texture != VK_NULL_HANDLE && !atomic_exchange(&g_logged_background, true)) {
		U_LOG_W("sim_display #491 part3: received 2D-under backdrop %ux%u via set_background_2d (test double — "
		        "handoff recorded, not composited)",
		        width, height);
	}
	dp->background = texture;
	dp->background_w = width;
	dp->background_h = height;
}

bool
sim_dp_get_zone_caps(struct sim_dp_vk *dp, void *caps)
{
	// A null processor reports false without touching caps.
	return dp != NULL && sim_zone_fill_caps(&dp->zone_cfg, caps);
}

bool
sim_dp_publish_local_zone_mask(struct sim_dp_vk *dp,
                               VkImageView mask,
                               uint32_t mask_width,
                               uint32_t mask_height,
                               int32_t screen_x,
                               int32_t screen_y,
                               uint32_t screen_width,
                               uint32_t screen_height,
                               uint64_t sequence)
{
	// The mask view is only checked for null. Only its dimensions, the screen rectangle and the
	// sequence go to the zone state.
	if (dp == NULL || mask == VK_NULL_HANDLE || mask_width == 0 || mask_height == 0) {
		return false;
	}
	// A false result from sim_zone_state_publish only skips the log. The function still returns
	// true.
	if (sim_zone_state_publish(&dp->zone, mask_width, mask_height, screen_x, screen_y, screen_width, screen_height,
	                           sequence)) {
		U_LOG_W("SIM ZONE PUBLISH (VK): mask=%ux%u screen=(%d,%d %ux%u) grid=%ux%u seq=%llu", mask_width,
		        mask_height, screen_x, screen_y, screen_width, screen_height, dp->zone_cfg.grid_w,
		        dp->zone_cfg.grid_h, (unsigned long long)sequence);
		if (dp->zone_cfg.dump && !atomic_exchange(&g_logged_zone_dump, true)) {
			U_LOG_W("SIM ZONE DUMP (VK): log-only on this variant (no oneshot readback path) — use the D3D11 or "
			        "GL variant for content dumps");
		}
	}
	return true;
}

// This returns true in every case, even for a null processor.
bool
sim_dp_clear_local_zone_mask(struct sim_dp_vk *dp)
{
	if (dp != NULL) {
		sim_zone_state_clear(&dp->zone, "SIM ZONE CLEAR (VK): client contribution withdrawn (last seq=%llu)");
	}
	return true;
}

// Only x is snapped, using this processor's interlace period. origin_y is not used, and y is
// passed through.
bool
sim_dp_snap_to_phase_grid(struct sim_dp_vk *dp,
                          int32_t origin_x,
                          int32_t origin_y,
                          int32_t x,
                          int32_t y,
                          int32_t *out_x,
                          int32_t *out_y)
{
	if (dp == NULL || out_x == NULL || out_y == NULL) {
		return false;
	}
	*out_x = sim_dp_snap_to_phase_grid_x(origin_x, dp->interlace_period, x);
	*out_y = y;
	return true;
}

// The bundle is left alone; only the Vulkan objects and the record are freed.
void
sim_dp_destroy(struct sim_dp_vk *dp)
{
	if (dp == NULL) {
		return;
	}
	destroy_resources(dp);
	free(dp);
}
