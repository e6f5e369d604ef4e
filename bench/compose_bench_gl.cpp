// Compose + weave time of the OpenGL native compositor per frame, against a
// bare copy of the same atlas on the same context, measured side by side in
// one run (alternating blocks, so all see the same machine load):
//
// - the copy: the atlas's content box blitted (glBlitFramebuffer) into a
//   texture of its size, the floor of any compositor of this frame;
// - the minimal passes: what any compositor of this frame must draw, each
//   view drawn into its tile of an atlas of the content box's size (one
//   sample per pixel), then one pass reading the two tiles into an
//   output-sized target (red from the left view, green and blue from the
//   right one: the anaglyph), on the compositor's context;
// - the weave: the simulated display's OpenGL processor weaving the finished
//   atlas (anaglyph) into an output-sized target, no composition, no present;
// - the whole commit: the two views composed into the atlas's tiles, woven
//   into the compositor's window and presented (SwapBuffers).
//
// One frame: two 960 x 1080 swapchain images (one per view, warm and cool),
// composed into the 960 x 540 tiles of the 1920 x 1080 panel's stereo mode.
// Every timed commit is checked (it succeeded, its atlas is the composed
// one, it reached the window's present), and after each block the
// compositor's window on the screen must show the anaglyph, one frame is
// woven into a cleared target and read back, and the minimal passes' output
// is read back: ratios are printed only when every check passed.
//
//   compose_bench_gl [frames]    (default 60; exit code 1 when a check failed)
#include "bench_screen.h"
#include "comp_gl_internal.h"
#include "gl_test_context.h"
#include "sim_display.h"
#include "sim_display_dp_gl.h"
#include "test_system.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bench::now_ms;

struct rig
{
	hvn_test::gl_test_context app{64, 64};
	kvb_device *head = nullptr;
	kvb_compositor_native *xcn = nullptr;
	comp_gl_compositor *c = nullptr;
	kvb_swapchain *sc[2] = {nullptr, nullptr};
	uint32_t index[2] = {0, 0};
	uint32_t out_tex = 0, out_fbo = 0, out_w = 0, out_h = 0;
	uint32_t copy_tex = 0, copy_fbo = 0, copy_w = 0, copy_h = 0;
	// The minimal passes: their programs, atlas and output.
	uint32_t pass_prog = 0, two_prog = 0, min_vao = 0;
	int32_t two_tile = -1;
	uint32_t min_tex = 0, min_fbo = 0, min_out_tex = 0, min_out_fbo = 0;
};

// The compositor's context for the bench's own passes: under the
// compositor mutex (its output thread composes on that context), handed
// back to the application's context and the mutex let go at the end.
struct compositor_context
{
	rig &r;
	explicit compositor_context(rig &rr) : r(rr)
	{
		os_mutex_lock(&r.c->mutex);
		wglMakeCurrent(r.c->hdc, r.c->glrc);
	}
	~compositor_context()
	{
		r.app.make_current();
		os_mutex_unlock(&r.c->mutex);
	}
	compositor_context(const compositor_context &) = delete;
	compositor_context &operator=(const compositor_context &) = delete;
};

#define MINIMAL_GLSL "#version 330 core\n"
// One triangle over the viewport; uv 0..1 across it.
const char k_minimal_vs[] = MINIMAL_GLSL "out vec2 uv;\n"
                                         "void main() {\n"
                                         "  uv = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
                                         "  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);\n"
                                         "}\n";
// Pass-through: one sample of the view per pixel.
const char k_minimal_pass_fs[] = MINIMAL_GLSL "uniform sampler2D source;\n"
                                              "in vec2 uv;\n"
                                              "out vec4 colour;\n"
                                              "void main() { colour = texture(source, uv); }\n";
// Two samples per pixel: red from the first tile, green and blue from the
// second (tile.xy: a tile's size in uv of the atlas, tile.zw: the second
// tile's offset).
const char k_minimal_two_fs[] = MINIMAL_GLSL "uniform sampler2D source;\n"
                                             "uniform vec4 tile;\n"
                                             "in vec2 uv;\n"
                                             "out vec4 colour;\n"
                                             "void main() {\n"
                                             "  vec2 t = uv * tile.xy;\n"
                                             "  vec4 l = texture(source, t);\n"
                                             "  vec4 r = texture(source, t + tile.zw);\n"
                                             "  colour = vec4(l.r, r.g, r.b, 1.0);\n"
                                             "}\n";

// Fills image index of swapchain xsc with one colour (application context).
void
fill(kvb_swapchain *xsc, uint32_t index, float r, float g, float b)
{
	auto *s = (comp_gl_swapchain *)xsc;
	GLuint fbo = 0;
	ogl.GenFramebuffers(1, &fbo);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->textures[index], 0);
	glClearColor(r, g, b, 1.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	ogl.DeleteFramebuffers(1, &fbo);
	glFinish();
}

bool
commit(rig &r)
{
	kvb_compositor *xc = &r.xcn->base;
	kvb_layer_frame_data fd = {};
	if (xc->layer_begin(xc, &fd) != KVB_SUCCESS) {
		return false;
	}
	kvb_layer_data d = {};
	d.type = KVB_LAYER_PROJECTION;
	d.view_count = 2;
	for (int v = 0; v < 2; v++) {
		d.proj.v[v].sub.image_index = r.index[v];
		d.proj.v[v].sub.rect = {0, 0, 960, 1080};
		d.proj.v[v].sub.norm_rect = {0, 0, 1, 1};
		d.proj.v[v].pose.orientation.w = 1.0f;
	}
	if (xc->layer_projection(xc, r.head, r.sc, &d) != KVB_SUCCESS) {
		return false;
	}
	uint64_t presented_before = 0;
	{
		compositor_context ctx(r);
		presented_before = r.c->last_app_present_ns;
	}
	if (xc->layer_commit(xc, nullptr) != KVB_SUCCESS) {
		return false;
	}
	// The commit hands its frame to the compositor's output thread: the
	// frame is timed until that thread composed, woven and presented it.
	if (!gl_output_wait_done(r.c, 5ll * 1000000000ll)) {
		return false;
	}
	compositor_context ctx(r);
	glFinish();
	return r.c->frame_atlas_tex == r.c->atlas_tex && !r.c->frame_zero_copy &&
	       r.c->last_app_present_ns > presented_before;
}

// The minimal passes' programs and targets on the compositor's context;
// false when one is missing.
bool
minimal_create(rig &r)
{
	compositor_context ctx(r);
	char log[512] = {};
	bool link_failed = false;
	r.pass_prog = ogl_build_program(k_minimal_vs, k_minimal_pass_fs, nullptr, log, sizeof(log), &link_failed);
	if (r.pass_prog != 0) {
		r.two_prog = ogl_build_program(k_minimal_vs, k_minimal_two_fs, nullptr, log, sizeof(log), &link_failed);
	}
	if (r.two_prog == 0) {
		std::fprintf(stderr, "compose_bench_gl: the minimal passes do not build: %s\n", log);
		return false;
	}
	r.two_tile = ogl.GetUniformLocation(r.two_prog, "tile");
	ogl.GenVertexArrays(1, &r.min_vao);
	uint32_t w = 0, h = 0;
	gl_ensure_target_texture(&r.min_tex, &r.min_fbo, r.copy_w, r.copy_h, &w, &h);
	gl_ensure_target_texture(&r.min_out_tex, &r.min_out_fbo, r.out_w, r.out_h, &w, &h);
	return glGetError() == GL_NO_ERROR && r.two_tile >= 0;
}

// One frame's minimal passes, waited for.
bool
minimal(rig &r)
{
	compositor_context ctx(r);
	const comp_native_layout &l = r.c->layout;
	if (l.tile_columns == 0 || l.view_width == 0 || r.copy_w == 0 || r.copy_h == 0) {
		return false; // no composed frame has laid the atlas out
	}
	ogl.BindVertexArray(r.min_vao);
	ogl.ActiveTexture(GL_TEXTURE0);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, r.min_fbo);
	ogl.UseProgram(r.pass_prog);
	for (uint32_t v = 0; v < 2; v++) {
		glViewport((GLint)((v % l.tile_columns) * l.view_width), (GLint)((v / l.tile_columns) * l.view_height),
		           (GLsizei)l.view_width, (GLsizei)l.view_height);
		glBindTexture(GL_TEXTURE_2D, ((comp_gl_swapchain *)r.sc[v])->textures[r.index[v]]);
		glDrawArrays(GL_TRIANGLES, 0, 3);
	}
	ogl.BindFramebuffer(GL_FRAMEBUFFER, r.min_out_fbo);
	glViewport(0, 0, (GLsizei)r.out_w, (GLsizei)r.out_h);
	ogl.UseProgram(r.two_prog);
	const float tx = (float)l.view_width / (float)r.copy_w, ty = (float)l.view_height / (float)r.copy_h;
	ogl.Uniform4f(r.two_tile, tx, ty, l.tile_columns > 1 ? tx : 0.0f, l.tile_columns > 1 ? 0.0f : ty);
	glBindTexture(GL_TEXTURE_2D, r.min_tex);
	glDrawArrays(GL_TRIANGLES, 0, 3);
	ogl.UseProgram(0);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	glFinish();
	return glGetError() == GL_NO_ERROR;
}

// The centre of an output-sized target is the anaglyph (on the
// compositor's context, which is current).
bool
centre_is_anaglyph(rig &r, uint32_t fbo)
{
	uint8_t px[4] = {0, 0, 0, 0};
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	glReadPixels((GLint)r.out_w / 2, (GLint)r.out_h / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	return bench::anaglyph_pixel(px[0], px[1], px[2]);
}

// The minimal passes' output is the anaglyph.
bool
minimal_sample(rig &r)
{
	compositor_context ctx(r);
	return centre_is_anaglyph(r, r.min_out_fbo);
}

// The weave of the finished atlas into the output-sized target.
bool
weave(rig &r)
{
	compositor_context ctx(r);
	gl_render_output(r.c, r.c->frame_atlas_tex, r.out_fbo, r.out_w, r.out_h, false);
	glFinish();
	return glGetError() == GL_NO_ERROR;
}

// The bare copy of the atlas's content box on the same context.
bool
copy(rig &r)
{
	compositor_context ctx(r);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, r.c->atlas_fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.c->atlas_tex, 0);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, r.copy_fbo);
	ogl.BlitFramebuffer(0, 0, (GLint)r.copy_w, (GLint)r.copy_h, 0, 0, (GLint)r.copy_w, (GLint)r.copy_h,
	                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	glFinish();
	return glGetError() == GL_NO_ERROR;
}

// One woven frame into a cleared target, sampled at the centre.
bool
sample(rig &r)
{
	compositor_context ctx(r);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, r.out_fbo);
	glClearColor(0, 0, 0, 1);
	glClear(GL_COLOR_BUFFER_BIT);
	gl_render_output(r.c, r.c->frame_atlas_tex, r.out_fbo, r.out_w, r.out_h, false);
	return centre_is_anaglyph(r, r.out_fbo);
}

} // namespace

int
main(int argc, char **argv)
{
	const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
	if (frames < 10) {
		std::fprintf(stderr, "usage: compose_bench_gl [frames >= 10]\n");
		return 2;
	}
	_putenv("HVN_WEAVE_REPAINT=0");
	_putenv("HVN_LATE_WEAVE=0");
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);

	rig r;
	if (!r.app.ok()) {
		std::fprintf(stderr, "compose_bench_gl: %s\n", r.app.error.c_str());
		return 1;
	}
	test_system::head_config hc;
	hc.panel_width_pixels = 1920;
	hc.panel_height_pixels = 1080;
	r.head = test_system::head_device_create(hc);
	if (comp_gl_compositor_create(r.head, nullptr, r.app.rc, r.app.dc, (kvb_dp_factory)sim_display_dp_factory_gl,
	                              nullptr, false, 0, 0, &r.xcn) != KVB_SUCCESS) {
		std::fprintf(stderr, "compose_bench_gl: the compositor could not be created\n");
		return 1;
	}
	r.c = (comp_gl_compositor *)r.xcn;
	if (r.c->dp == nullptr) {
		std::fprintf(stderr, "compose_bench_gl: no display processor\n");
		return 1;
	}
	kvb_swapchain_create_info info = {};
	info.format = GL_SRGB8_ALPHA8;
	info.width = 960;
	info.height = 1080;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	const float colours[2][3] = {{0.9f, 0.3f, 0.1f}, {0.1f, 0.3f, 0.9f}};
	for (int v = 0; v < 2; v++) {
		if (r.xcn->base.create_swapchain(&r.xcn->base, &info, &r.sc[v]) != KVB_SUCCESS ||
		    r.sc[v]->acquire_image(r.sc[v], &r.index[v]) != KVB_SUCCESS ||
		    r.sc[v]->wait_image(r.sc[v], 0, r.index[v]) != KVB_SUCCESS ||
		    r.sc[v]->release_image(r.sc[v], r.index[v]) != KVB_SUCCESS) {
			std::fprintf(stderr, "compose_bench_gl: swapchain %d failed\n", v);
			return 1;
		}
		fill(r.sc[v], r.index[v], colours[v][0], colours[v][1], colours[v][2]);
	}

	bench::checks checks;
	if (!commit(r)) {
		// Nothing to measure against: the atlas was never laid out.
		std::printf("  NO RATIO: the first commit was not composed and presented\n");
		return 1;
	}
	{
		compositor_context ctx(r);
		gl_client_size(r.c, &r.out_w, &r.out_h);
		if (r.out_w == 0 || r.out_h == 0) {
			r.out_w = 1920;
			r.out_h = 1080;
		}
		uint32_t w = 0, h = 0;
		gl_ensure_target_texture(&r.out_tex, &r.out_fbo, r.out_w, r.out_h, &w, &h);
		r.copy_w = r.c->layout.tile_columns * r.c->layout.view_width;
		r.copy_h = r.c->layout.tile_rows * r.c->layout.view_height;
		gl_ensure_target_texture(&r.copy_tex, &r.copy_fbo, r.copy_w, r.copy_h, &w, &h);
	}
	if (!minimal_create(r)) {
		return 1;
	}
	std::printf("compose_bench_gl: atlas %ux%u (content %ux%u), output %ux%u, %d frames per measure\n",
	            r.c->atlas_width, r.c->atlas_height, r.copy_w, r.copy_h, r.out_w, r.out_h, frames);

	double t_copy = 0.0, t_minimal = 0.0, t_weave = 0.0, t_whole = 0.0;
	const int block = 10;
	for (int done = 0; done < frames; done += block) {
		for (int i = 0; i < block; i++) {
			double t0 = now_ms();
			checks.frame(copy(r), "copy");
			t_copy += now_ms() - t0;
		}
		for (int i = 0; i < block; i++) {
			double t0 = now_ms();
			checks.frame(minimal(r), "minimal passes");
			t_minimal += now_ms() - t0;
		}
		checks.sample(minimal_sample(r), "the minimal passes' output is not the anaglyph of the two views");
		for (int i = 0; i < block; i++) {
			double t0 = now_ms();
			checks.frame(weave(r), "weave");
			t_weave += now_ms() - t0;
		}
		for (int i = 0; i < block; i++) {
			double t0 = now_ms();
			checks.frame(commit(r), "commit");
			t_whole += now_ms() - t0;
		}
		bench::sample_window_anaglyph(checks, r.c->hwnd, "the compositor's window");
		checks.sample(sample(r), "the woven sample is not the anaglyph of the two views");
	}
	const int n = ((frames + block - 1) / block) * block;

	std::printf("  checked: %d/%d timed frames and passes succeeded, %d/%d output samples woven\n",
	            checks.frames - checks.failed, checks.frames, checks.samples - checks.samples_wrong, checks.samples);
	std::printf("  glBlitFramebuffer of the content box: %8.3f ms\n", t_copy / n);
	std::printf("  minimal passes (tiles + anaglyph):    %8.3f ms\n", t_minimal / n);
	std::printf("  weave of the atlas (no compose):      %8.3f ms\n", t_weave / n);
	std::printf("  compose+weave+present (one commit):   %8.3f ms\n", t_whole / n);
	int rc = 0;
	if (!checks.ok() || t_copy <= 0.0 || t_minimal <= 0.0) {
		std::printf("  NO RATIO: %s\n", !checks.first_failure.empty() ? checks.first_failure.c_str() : "no sample");
		rc = 1;
	} else {
		std::printf("  compose+weave+present / minimal:      %6.2fx\n", t_whole / t_minimal);
		std::printf("  weave / minimal:                      %6.2fx\n", t_weave / t_minimal);
		std::printf("  compose+weave+present / copy:         %6.2fx\n", t_whole / t_copy);
		std::printf("  weave / copy:                         %6.2fx\n", t_weave / t_copy);
	}

	{
		compositor_context ctx(r);
		glDeleteTextures(1, &r.out_tex);
		ogl.DeleteFramebuffers(1, &r.out_fbo);
		glDeleteTextures(1, &r.copy_tex);
		ogl.DeleteFramebuffers(1, &r.copy_fbo);
		glDeleteTextures(1, &r.min_tex);
		ogl.DeleteFramebuffers(1, &r.min_fbo);
		glDeleteTextures(1, &r.min_out_tex);
		ogl.DeleteFramebuffers(1, &r.min_out_fbo);
		ogl.DeleteVertexArrays(1, &r.min_vao);
		ogl.DeleteProgram(r.pass_prog);
		ogl.DeleteProgram(r.two_prog);
	}
	for (kvb_swapchain *s : r.sc) {
		s->destroy(s);
	}
	r.xcn->base.destroy(&r.xcn->base);
	r.head->destroy(r.head);
	return rc;
}
