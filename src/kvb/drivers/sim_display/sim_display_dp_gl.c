// The OpenGL display processor of the simulated display. Its GLSL is kept
// here as text and compiled on the caller's context at creation, as an
// OpenGL processor does. OpenGL's rows go up: v_uv (0, 0) is the bottom
// left of the target, and a view's atlas row is counted from the bottom of
// the texture (rows - 1 - view / columns), so view 0 is the top-left tile of
// the picture as on the other graphics APIs. The quad pass keeps v upwards:
// views 0 and 1 fill the lower half of the target in GL coordinates.
#include "sim_display_dp_gl.h"

#include "sim_display.h"
#include "sim_display_dp_common.h"

#include "ogl_loader.h"
#include "u_logging.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

// The programs array and both tables below are indexed by pass, in the same order, and must cover
// every pass sim_dp_choose_pass can return.
#define PASS_COUNT SIM_DISPLAY_OUTPUT_MODE_COUNT

#define GLSL_VERSION "#version 330 core\n"

// Makes one oversized triangle from gl_VertexID with no buffers: id 0 gives clip (-1,-1) with uv
// (0,0), id 1 gives (3,-1) with (2,0), and id 2 gives (-1,3) with (0,2). Clipping leaves exactly
// the viewport, with v_uv running 0 to 1 across it.
static const char k_vertex[] = GLSL_VERSION
    "out vec2 v_uv;\n"
    "void main() {\n"
    "  float x = float((gl_VertexID & 1) << 2);\n"
    "  float y = float((gl_VertexID & 2) << 1);\n"
    "  v_uv = vec2(x * 0.5, y * 0.5);\n"
    "  gl_Position = vec4(x - 1.0, y - 1.0, 0.0, 1.0);\n"
    "}\n";

// Flips the atlas row for GL's upward texture rows. With 2 columns and 2 rows, k = 0 gives r = 0
// and row = 1, the upper texture row, while k = 2 gives r = 1, column 0 and row = 0, the lower
// row.
#define FRAG_COMMON                                                                                                    \
	GLSL_VERSION                                                                                                   \
	"uniform sampler2D u_texture;\n"                                                                               \
	"uniform float u_tile_cols_inv;\n"                                                                             \
	"uniform float u_tile_rows_inv;\n"                                                                             \
	"uniform float u_tile_cols;\n"                                                                                 \
	"uniform float u_tile_rows;\n"                                                                                 \
	"in vec2 v_uv;\n"                                                                                              \
	"out vec4 o_color;\n"                                                                                          \
	"vec4 view_sample(float k, vec2 uv) {\n"                                                                       \
	"  float r = floor(k / u_tile_cols);\n"                                                                        \
	"  float col = k - r * u_tile_cols;\n"                                                                         \
	"  float row = u_tile_rows - 1.0 - r;\n"                                                                       \
	"  return texture(u_texture, vec2((uv.x + col) * u_tile_cols_inv, (uv.y + row) * u_tile_rows_inv));\n"         \
	"}\n"

// Worked SBS case: at v_uv.x = 0.75, right = 1 and u = 0.25 + 0.5 * (1.5 - 1) = 0.5, the centre of
// view 1. In the interlaced pass, band minus twice floor(band / 2) stays 0 or 1 even for negative
// bands: with period 2 and phase 0, pixels 0-1 show view 0 and pixels 2-3 show view 1, and band -1
// maps to view 1.
static const char *const k_fragments[PASS_COUNT] = {
    // SBS: the centre half of view 0 on the left, of view 1 on the right.
    FRAG_COMMON "void main() {\n"
                "  float right = step(0.5, v_uv.x);\n"
                "  o_color = view_sample(right, vec2(0.25 + 0.5 * (2.0 * v_uv.x - right), v_uv.y));\n"
                "}\n",
    // Anaglyph: red of view 0, green and blue of view 1.
    FRAG_COMMON "void main() {\n"
                "  vec4 l = view_sample(0.0, v_uv);\n"
                "  vec4 r = view_sample(1.0, v_uv);\n"
                "  o_color = vec4(l.r, r.g, r.b, max(l.a, r.a));\n"
                "}\n",
    // Blend: the average of views 0 and 1.
    FRAG_COMMON "void main() { o_color = 0.5 * view_sample(0.0, v_uv) + 0.5 * view_sample(1.0, v_uv); }\n",
    // Squeezed SBS: the whole of view 0 on the left, of view 1 on the right.
    FRAG_COMMON "void main() {\n"
                "  float right = step(0.5, v_uv.x);\n"
                "  o_color = view_sample(right, vec2(2.0 * v_uv.x - right, v_uv.y));\n"
                "}\n",
    // Quad: views 0 and 1 in the lower half (GL coordinates), 2 and 3 above.
    FRAG_COMMON "void main() {\n"
                "  float k = 2.0 * step(0.5, v_uv.y) + step(0.5, v_uv.x);\n"
                "  o_color = view_sample(k, fract(2.0 * v_uv));\n"
                "}\n",
    // Passthrough: view 0 over the whole target.
    FRAG_COMMON "void main() { o_color = view_sample(0.0, v_uv); }\n",
    // Interlaced: columns of period pixels alternate between views 0 and 1,
    // shifted by the canvas offset.
    FRAG_COMMON "uniform float u_phase_px;\n"
                "uniform float u_period_px;\n"
                "void main() {\n"
                "  float period = max(u_period_px, 1.0);\n"
                "  float band = floor((floor(gl_FragCoord.x) + u_phase_px) / period);\n"
                "  float k = band - 2.0 * floor(band / 2.0);\n"
                "  o_color = view_sample(k, v_uv);\n"
                "}\n",
};

// Used only to name a pass whose program failed to build.
static const char *const k_pass_names[PASS_COUNT] = {
    "SBS", "Anaglyph", "Blend", "Squeezed SBS", "Quad", "Passthrough", "Interlaced",
};

struct sim_dp_gl
{
	// Must stay first, because impl casts the table pointer straight to this record.
	kvb_display_processor_gl base;
	// Zero marks a program that was not built; process_atlas skips the draw in that case.
	uint32_t programs[PASS_COUNT];
	// Bound at draw time even though the shaders read no attributes.
	uint32_t vao;
	// Copied from interlace_period_once at creation and sent to every program as u_period_px.
	int32_t interlace_period;
	float nominal_z;
	struct sim_zone_config zone_cfg;
	struct sim_zone_state zone;
	// The last cell text that was logged, so identical dumps are not logged again; cleared with
	// the zone.
	char last_cells[SIM_ZONE_MAX_CELLS + 1];
};

static atomic_bool g_logged_zone_substitute;
static atomic_bool g_logged_background;

static struct sim_dp_gl *
impl(kvb_display_processor_gl *base)
{
	return (struct sim_dp_gl *)base;
}

/*
 *
 * Function loading.
 *
 */

int32_t
sim_gl_ensure_glad_loaded(void)
{
	// A non-zero version means the functions are already loaded, so repeated calls do no work.
	if (ogl.version != 0) {
		return 0;
	}
	// On success the module handle is kept and never freed, because the loaded function pointers
	// point into it.
	HMODULE module = LoadLibraryA("opengl32.dll");
	if (module == NULL) {
		U_LOG_E("sim_display GL: LoadLibrary(opengl32.dll) failed (%lu)", (unsigned long)GetLastError());
		return -22;
	}
	// Needs a current GL context, as the error message says; returns 0 on failure, and the module
	// is then freed.
	int version = ogl_load_functions(module, NULL);
	if (version == 0) {
		U_LOG_E("sim_display GL: gladLoadGLUserPtr failed \xe2\x80\x94 is a GL context current?");
		FreeLibrary(module);
		return -22;
	}
	// version packs major * 10000 + minor, so 30003 is logged as 3.3.
	U_LOG_W("sim_display GL: GLAD loaded for plug-in module (GL %d.%d)", version / 10000, version % 10000);
	return 0;
}

/*
 *
 * Programs.
 *
 */

static uint32_t
create_program(const char *vs_source, const char *fs_source)
{
	// Compiler or linker messages are cut to 512 bytes; link_failed chooses which stage the error
	// line names.
	char log[512];
	bool link_failed = false;
	GLuint program = ogl_build_program(vs_source, fs_source, NULL, log, sizeof(log), &link_failed);
	if (program == 0) {
		U_LOG_E("sim_display GL: %s error: %s", link_failed ? "program link" : "shader compile", log);
	}
	return program;
}

// Handles are zeroed after deletion, so a second call deletes nothing more.
static void
release_gl(struct sim_dp_gl *dp)
{
	for (uint32_t i = 0; i < PASS_COUNT; i++) {
		if (dp->programs[i] != 0) {
			ogl.DeleteProgram(dp->programs[i]);
			dp->programs[i] = 0;
		}
	}
	if (dp->vao != 0) {
		ogl.DeleteVertexArrays(1, &dp->vao);
		dp->vao = 0;
	}
}

/*
 *
 * Operations.
 *
 */

static void
sim_dp_gl_process_atlas(kvb_display_processor_gl *base,
                        uint32_t atlas_texture,
                        uint32_t tile_width,
                        uint32_t tile_height,
                        uint32_t tile_columns,
                        uint32_t tile_rows,
                        uint32_t internal_format,
                        uint32_t target_width,
                        uint32_t target_height,
                        int32_t canvas_x,
                        int32_t canvas_y,
                        uint32_t canvas_width,
                        uint32_t canvas_height)
{
	(void)tile_width;
	(void)tile_height;
	(void)internal_format;
	(void)canvas_y;
	(void)canvas_width;
	(void)canvas_height;
	struct sim_dp_gl *dp = impl(base);
	const uint32_t mode = sim_display_get_output_mode();
	enum sim_dp_pass_note note = SIM_DP_PASS_AS_ASKED;
	// Uses the Vulkan/GL family, which unlike D3D has a real interlaced pass. Only a zone
	// substitution is worth a warning here.
	const uint32_t pass =
	    sim_dp_choose_pass(SIM_DP_FAMILY_VK_GL, mode, tile_columns, tile_rows, dp->zone.published, &note);
	if (note == SIM_DP_PASS_ZONE_SUBSTITUTE && !atomic_exchange(&g_logged_zone_substitute, true)) {
		U_LOG_W("sim_display %s: zone mask active \xe2\x80\x94 substituting position-preserving anaglyph for "
		        "rearranging output mode %d (#842)",
		        "GL", (int)mode);
	}
	// Skips the draw when the chosen pass is out of range or its program was never built.
	if (pass >= PASS_COUNT || dp->programs[pass] == 0) {
		return;
	}
	const GLuint program = dp->programs[pass];
	glViewport(0, 0, (GLsizei)target_width, (GLsizei)target_height);
	ogl.UseProgram(program);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, atlas_texture);
	// Locations are looked up on every draw. A uniform a program lacks resolves to -1, and GL
	// ignores a set on -1, so the phase and period can be sent to every pass.
	ogl.Uniform1i(ogl.GetUniformLocation(program, "u_texture"), 0);
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_tile_cols_inv"), sim_dp_tile_inverse(tile_columns, 0.5f));
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_tile_rows_inv"), sim_dp_tile_inverse(tile_rows, 1.0f));
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_tile_cols"), (float)tile_columns);
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_tile_rows"), (float)tile_rows);
	// The canvas x offset shifts the interlace bands, so columns stay fixed to screen pixels.
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_phase_px"), (float)canvas_x);
	ogl.Uniform1f(ogl.GetUniformLocation(program, "u_period_px"), (float)dp->interlace_period);
	ogl.BindVertexArray(dp->vao);
	// Three vertices make the single covering triangle built by k_vertex.
	glDrawArrays(GL_TRIANGLES, 0, 3);
	// Restores the VAO, program and texture bindings to zero, not to whatever the caller had
	// bound.
	ogl.BindVertexArray(0);
	ogl.UseProgram(0);
	glBindTexture(GL_TEXTURE_2D, 0);
}

static bool
sim_dp_gl_get_predicted_eye_positions(kvb_display_processor_gl *base, kvb_eye_positions *out)
{
	return sim_dp_get_predicted_eye_positions_at(impl(base)->nominal_z, out);
}

static bool
sim_dp_gl_get_display_dimensions(kvb_display_processor_gl *base, float *out_width_m, float *out_height_m)
{
	(void)base;
	return sim_dp_get_display_dimensions(out_width_m, out_height_m);
}

static bool
sim_dp_gl_get_display_pixel_info(kvb_display_processor_gl *base,
                                 uint32_t *out_width,
                                 uint32_t *out_height,
                                 int32_t *out_x,
                                 int32_t *out_y)
{
	(void)base;
	return sim_dp_get_display_pixel_info(out_width, out_height, out_x, out_y);
}

// GL deletes need the creating context, or one sharing with it, to be current when this runs.
static void
sim_dp_gl_destroy(kvb_display_processor_gl *base)
{
	struct sim_dp_gl *dp = impl(base);
	release_gl(dp);
	free(dp);
}

// The texture is never drawn; only its first non-zero arrival is logged.
static void
sim_dp_gl_set_background_2d(kvb_display_processor_gl *base, uint32_t texture, uint32_t width, uint32_t height)
{
	(void)base;
	if (texture != 0 && !atomic_exchange(&g_logged_background, true)) {
		U_LOG_W("sim_display GL #491 part3: received 2D-under backdrop %ux%u via set_background_2d (test double "
		        "\xe2\x80\x94 handoff recorded, not composited)",
		        width, height);
	}
}

static bool
sim_dp_gl_get_zone_caps(kvb_display_processor_gl *base, kvb_dp_zone_caps *caps)
{
	return sim_zone_fill_caps(&impl(base)->zone_cfg, caps);
}

// A zero texture or an empty size returns false and leaves the zone state alone; every other call
// returns true.
static bool
sim_dp_gl_publish_local_zone_mask(kvb_display_processor_gl *base,
                                  uint32_t mask_texture,
                                  uint32_t mask_width,
                                  uint32_t mask_height,
                                  int32_t screen_x,
                                  int32_t screen_y,
                                  uint32_t screen_width,
                                  uint32_t screen_height,
                                  uint64_t sequence)
{
	struct sim_dp_gl *dp = impl(base);
	if (mask_texture == 0 || mask_width == 0 || mask_height == 0) {
		return false;
	}
	if (sim_zone_state_publish(&dp->zone, mask_width, mask_height, screen_x, screen_y, screen_width, screen_height,
	                           sequence)) {
		U_LOG_W("SIM ZONE PUBLISH (GL): mask=%ux%u screen=(%d,%d %ux%u) grid=%ux%u seq=%llu", mask_width,
		        mask_height, screen_x, screen_y, screen_width, screen_height, dp->zone_cfg.grid_w,
		        dp->zone_cfg.grid_h, (unsigned long long)sequence);
	}
	// Dumps only when the grid's cells fit the text buffer. The product is taken in 64 bits so a
	// large grid cannot wrap around and pass the check.
	if (dp->zone_cfg.dump && (uint64_t)dp->zone_cfg.grid_w * dp->zone_cfg.grid_h <= SIM_ZONE_MAX_CELLS) {
		// One byte per texel, since only the red channel is read back.
		uint8_t *px = malloc((size_t)mask_width * mask_height);
		if (px != NULL) {
			GLint prev_tex = 0, prev_align = 0;
			// The caller's texture binding and pack alignment are saved and restored around the
			// readback.
			glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev_tex);
			glGetIntegerv(GL_PACK_ALIGNMENT, &prev_align);
			glBindTexture(GL_TEXTURE_2D, mask_texture);
			// Alignment 1 makes each row exactly mask_width bytes, to match the malloc size. At
			// the default of 4, a width of 3 would pad rows to 4 bytes and overrun the buffer.
			glPixelStorei(GL_PACK_ALIGNMENT, 1);
			glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, px);
			glPixelStorei(GL_PACK_ALIGNMENT, prev_align);
			glBindTexture(GL_TEXTURE_2D, (GLuint)prev_tex);
			char text[SIM_ZONE_MAX_CELLS + 1];
			// The row stride is mask_width, because rows are tightly packed. A cell string is
			// logged only when it differs from the last one logged.
			if (sim_zone_cells_from_mask(px, mask_width, mask_width, mask_height, &dp->zone_cfg, text) &&
			    strcmp(text, dp->last_cells) != 0) {
				U_LOG_W("SIM ZONE CELLS (GL) [%ux%u]: %s (seq=%llu)", dp->zone_cfg.grid_w, dp->zone_cfg.grid_h,
				        text, (unsigned long long)sequence);
				// sizeof(text) copies the terminator along with the cells.
				memcpy(dp->last_cells, text, sizeof(text));
			}
			free(px);
		}
	}
	return true;
}

// Always returns true, whatever the clear reports. Resetting last_cells makes the next dump be
// logged even if it matches the last one.
static bool
sim_dp_gl_clear_local_zone_mask(kvb_display_processor_gl *base)
{
	struct sim_dp_gl *dp = impl(base);
	sim_zone_state_clear(&dp->zone, "SIM ZONE CLEAR (GL): client contribution withdrawn (last seq=%llu)");
	dp->last_cells[0] = '\0';
	return true;
}

static bool
sim_dp_gl_get_weave_scope(kvb_display_processor_gl *base, kvb_dp_weave_scope *scope)
{
	(void)base;
	return sim_scanout_fill_caps("GL", scope);
}

// SIM_DISPLAY_INTERLACE_PERIOD, read once per process for this processor.
static int32_t
interlace_period_once(void)
{
	static atomic_int period; // 0 unread
	int p = atomic_load(&period);
	if (p == 0) {
		p = sim_dp_interlace_period_parse(getenv("SIM_DISPLAY_INTERLACE_PERIOD"));
		atomic_store(&period, p);
	}
	return p;
}

// Needs the GL functions loaded and a context current. Returns -22 for a null out, -7 when
// allocation fails, and -3 when a program cannot be built.
int32_t
sim_display_processor_gl_create(uint32_t output_mode, kvb_display_processor_gl **out_dp)
{
	if (out_dp == NULL) {
		return -22;
	}
	*out_dp = NULL;
	struct sim_dp_gl *dp = calloc(1, sizeof(*dp));
	if (dp == NULL) {
		return -7;
	}
	dp->base.struct_size = sizeof(kvb_display_processor_gl);
	dp->base.process_atlas = sim_dp_gl_process_atlas;
	dp->base.get_predicted_eye_positions = sim_dp_gl_get_predicted_eye_positions;
	dp->base.get_display_dimensions = sim_dp_gl_get_display_dimensions;
	dp->base.get_display_pixel_info = sim_dp_gl_get_display_pixel_info;
	dp->base.destroy = sim_dp_gl_destroy;
	dp->base.set_background_2d = sim_dp_gl_set_background_2d;
	dp->base.get_zone_caps = sim_dp_gl_get_zone_caps;
	dp->base.publish_local_zone_mask = sim_dp_gl_publish_local_zone_mask;
	dp->base.clear_local_zone_mask = sim_dp_gl_clear_local_zone_mask;
	dp->base.get_weave_scope = sim_dp_gl_get_weave_scope;
	sim_zone_config_from_env("GL", &dp->zone_cfg);
	dp->nominal_z = sim_display_settings_get()->nominal_z_m;
	// Every processor in the process shares the period read by the first one.
	dp->interlace_period = interlace_period_once();

	// All passes are built up front; a failure deletes the programs already built before freeing
	// the record.
	for (uint32_t i = 0; i < PASS_COUNT; i++) {
		dp->programs[i] = create_program(k_vertex, k_fragments[i]);
		if (dp->programs[i] == 0) {
			U_LOG_E("sim_display GL: failed to create %s program", k_pass_names[i]);
			release_gl(dp);
			free(dp);
			return -3;
		}
	}
	ogl.GenVertexArrays(1, &dp->vao);

	// Stores the mode in shared state; each draw reads it back.
	sim_display_set_output_mode(output_mode);
	U_LOG_W("Created sim display GL processor (all %d shaders), initial mode: %s", PASS_COUNT,
	        sim_display_pass_name(output_mode));
	*out_dp = &dp->base;
	return 0;
}

// Clears *out_dp first, so the caller sees NULL even when loading fails. It then loads the GL
// functions and creates in the current output mode; hwnd is unused.
int32_t
sim_display_dp_factory_gl(void *hwnd, kvb_display_processor_gl **out_dp)
{
	(void)hwnd;
	if (out_dp != NULL) {
		*out_dp = NULL;
	}
	int32_t ret = sim_gl_ensure_glad_loaded();
	if (ret != 0) {
		return ret;
	}
	return sim_display_processor_gl_create(sim_display_get_output_mode(), out_dp);
}
