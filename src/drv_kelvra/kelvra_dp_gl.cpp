// The OpenGL display processor of the tracked display: the object an OpenGL
// host weaves through, on the host's current context. It weaves the host's
// atlas texture into the bound draw framebuffer through its OpenGL PQ
// weaver, or blits a single view flat. A transparent window has the captured
// desktop composed under the atlas before the weave and the woven image gated
// after it; the desktop reaches OpenGL through WGL_NV_DX_interop2 from a
// D3D11 device of the processor's own. Where that extension is missing (the
// path is chosen once, from the extension list) or its set-up fails, the
// atlas is drawn over the key colour before the weave and the woven key
// colour is cut to alpha 0 after it. Zone masks are read back through a
// pixel-pack buffer polled by later publishes, or synchronously (when asked,
// or without the buffer entry points). Its table is the host's
// kvb_display_processor_gl; kelvra_dp_factory_gl (kelvra_dp.h) makes it.
// The plug-in is a module of its own, so it loads its own OpenGL entry
// points (ogl_loader.h), once per process.

#include "kelvra_dp_gl.h"

#include "kelvra_bg_capture.h"
#include "kelvra_dp.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_table.hpp"
#include "kelvra_pq_gl.h"
#include "kelvra_pq_policy.h"

#include "d3d_com.hpp"
#include "ogl_loader.h"
#include "u_guard.h"
#include "u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

using hvn::d3d::com_ref;

/*
 *
 * The entry points, loaded once per process.
 *
 */

std::mutex g_load_lock;
// Set only after a load succeeds, so a failed load (no DLL or no usable context) is tried again on
// the next factory call; it is read and written only under g_load_lock.
bool g_loaded;
// Read once, inside ensure_gl_loaded, so storing it after the first successful load changes
// nothing for the rest of the process.
std::atomic<bool> g_hide_pbo{false};

bool
kelvra_dp_gl_pbo_hidden_for_tests()
{
	return g_hide_pbo.load();
}
// Decided together with the entry points in ensure_gl_loaded; publishes and zone_note read it to
// choose between the pixel-pack readback and the blocking one.
bool g_pbo_available;

// The pixel-pack buffer and sync entry points of the non-blocking zone
// readback; all set or none (g_pbo_available).
struct pbo_functions
{
	PFNGLGENBUFFERSPROC GenBuffers;
	PFNGLBINDBUFFERPROC BindBuffer;
	PFNGLBUFFERDATAPROC BufferData;
	PFNGLMAPBUFFERRANGEPROC MapBufferRange;
	PFNGLUNMAPBUFFERPROC UnmapBuffer;
	PFNGLFENCESYNCPROC FenceSync;
	PFNGLCLIENTWAITSYNCPROC ClientWaitSync;
	PFNGLDELETESYNCPROC DeleteSync;
	PFNGLDELETEBUFFERSPROC DeleteBuffers;
} g_pbo;

// The vector uniforms of the compose and gate passes (the shared loader
// carries only the scalar and four-float ones).
struct uniform_functions
{
	PFNGLUNIFORM2FPROC Uniform2f;
	PFNGLUNIFORM2IPROC Uniform2i;
} g_uniforms;

// Loads the shared entry points from opengl32.dll, then the pixel-pack set and the two vector
// uniforms. Returns 0 on success or when already loaded, and -22 on either failure.
int32_t
ensure_gl_loaded()
{
	std::lock_guard<std::mutex> lock(g_load_lock);
	if (g_loaded) {
		return 0;
	}
	HMODULE module = LoadLibraryW(L"opengl32.dll");
	if (module == nullptr) {
		U_LOG_E("Kelvra GL DP: failed to load opengl32.dll");
		return -22;
	}
	// A zero version means the loader got no usable context, so the caller must have its OpenGL
	// context current.
	const int version = ogl_load_functions(module, nullptr);
	if (version == 0) {
		U_LOG_E("Kelvra GL DP: gladLoadGLUserPtr failed (no current GL context?)");
		return -22;
	}
	const std::pair<const char *, void **> k_pbo_entries[] = {
	    {"glGenBuffers", reinterpret_cast<void **>(&g_pbo.GenBuffers)},
	    {"glBindBuffer", reinterpret_cast<void **>(&g_pbo.BindBuffer)},
	    {"glBufferData", reinterpret_cast<void **>(&g_pbo.BufferData)},
	    {"glMapBufferRange", reinterpret_cast<void **>(&g_pbo.MapBufferRange)},
	    {"glUnmapBuffer", reinterpret_cast<void **>(&g_pbo.UnmapBuffer)},
	    {"glFenceSync", reinterpret_cast<void **>(&g_pbo.FenceSync)},
	    {"glClientWaitSync", reinterpret_cast<void **>(&g_pbo.ClientWaitSync)},
	    {"glDeleteSync", reinterpret_cast<void **>(&g_pbo.DeleteSync)},
	    {"glDeleteBuffers", reinterpret_cast<void **>(&g_pbo.DeleteBuffers)}};
	// These two are not checked here; when either is null, compose_init_programs_gl refuses, and
	// the transparency falls back to the key colour.
	g_uniforms.Uniform2f = reinterpret_cast<PFNGLUNIFORM2FPROC>(ogl_get_proc_address("glUniform2f", module));
	g_uniforms.Uniform2i = reinterpret_cast<PFNGLUNIFORM2IPROC>(ogl_get_proc_address("glUniform2i", module));
	// Starts from the test switch and is cleared by any null entry below, so one missing function
	// disables the whole non-blocking readback.
	g_pbo_available = !kelvra_dp_gl_pbo_hidden_for_tests();
	for (const auto &entry : k_pbo_entries) {
		*entry.second = ogl_get_proc_address(entry.first, module);
		if (*entry.second == nullptr) {
			g_pbo_available = false;
		}
	}
	// Zeroing keeps the all-or-none rule, so callers are never left with a partly filled table.
	if (!g_pbo_available) {
		g_pbo = {};
	}
	// The version is split as major = version / 10000 and minor = version % 10000, so 40006 logs
	// as GL 4.6.
	U_LOG_W("Kelvra GL DP: GLAD loaded for plug-in module (GL %d.%d)", version / 10000, version % 10000);
	g_loaded = true;
	return 0;
}

/*
 *
 * The processor.
 *
 */

// WGL_NV_DX_interop's entry points, resolved all or none.
using dx_open_device_fn = HANDLE(WINAPI *)(void *);
using dx_close_device_fn = BOOL(WINAPI *)(HANDLE);
using dx_register_object_fn = HANDLE(WINAPI *)(HANDLE, void *, GLuint, GLenum, GLenum);
using dx_unregister_object_fn = BOOL(WINAPI *)(HANDLE, HANDLE);
using dx_lock_objects_fn = BOOL(WINAPI *)(HANDLE, GLint, HANDLE *);
// Passed to wglDXRegisterObjectNV, so OpenGL only reads the registered copy of the desktop.
constexpr GLenum kWglAccessReadOnly = 0x0000;

// Filled by resolve_interop and emptied together on a miss; gl_compose_teardown calls
// unregister_object and close_device only with handles that set-up produced.
struct interop_functions
{
	dx_open_device_fn open_device;
	dx_close_device_fn close_device;
	dx_register_object_fn register_object;
	dx_unregister_object_fn unregister_object;
	dx_lock_objects_fn lock_objects;
	dx_lock_objects_fn unlock_objects;
};

// Transparency modes of the host's set_transparent_background.
constexpr uint32_t kGlModeClientPresent = 1;
// The key used when transparency is enabled, or when the compose fails and no key is set yet; a
// chroma_key of 0 turns keying off in process_atlas.
constexpr uint32_t kDefaultChromaKey = 0x00FF00FF;

// All the state of one processor. Its OpenGL names live on the host's context and are made lazily
// on first use; its D3D11 objects exist only while the compose is set up.
struct kelvra_dp_gl
{
	kvb_display_processor_gl table; // first: the table pointer is the object
	kelvrapq_gl *weaver = nullptr;
	HWND hwnd = nullptr;
	// Updated by every process_atlas (1 for a single view, else cols * rows) and passed to
	// kelvra_zone_clear.
	uint32_t view_count = 2;
	GLuint blit_read_fbo = 0;
	// Together with g_pbo_available, it picks the non-blocking readback in gl_publish_zone_impl;
	// false forces the blocking one.
	bool zone_async = true;

	// An empty vertex array: the passes take their corners from gl_VertexID, so no buffer is
	// attached.
	GLuint vao = 0;
	// The pre-weave target, used by both the key fill and the desktop compose. It is sized to the
	// whole atlas, and its texture is what the weaver reads.
	GLuint fill_fbo = 0, fill_tex = 0;
	uint32_t fill_w = 0, fill_h = 0;
	// The copy of the woven target that the post-weave pass samples, sized to the target.
	GLuint strip_fbo = 0, strip_tex = 0;
	uint32_t strip_w = 0, strip_h = 0;

	// Set by set_transparent_background. compose_attempted makes the set-up run once, so changing
	// compose_wanted after the first several-view frame starts nothing new. compose_ready is true
	// only between a full set-up and its teardown.
	bool compose_wanted = false;
	bool compose_attempted = false;
	bool compose_ready = false;
	// When true while a zone is active, compose_run_pre_weave_gl does not narrow the desktop to
	// the canvas.
	bool shared_texture_present = false;
	uint32_t backdrop = 0, backdrop_w = 0, backdrop_h = 0;

	// Zone masks: read back synchronously (blocking) or into a pixel-pack
	// buffer behind a fence sync that later publishes poll.
	kelvra_zone_lens zone = {};
	// True from a successful issue until the poll that maps the buffer, fails, or finds the
	// objects gone. A clear also resets it, but leaves zone_sync for the next publish to wait out.
	bool zone_readback_pending = false;
	// The generation, size and copy time of the readback in flight. A finished poll moves the
	// generation into zone.last_generation and logs the time.
	uint64_t zone_pending_generation = 0;
	uint32_t zone_pending_w = 0, zone_pending_h = 0;
	int64_t zone_copy_qpc = 0;
	uint32_t zone_poll_count = 0;
	GLuint zone_read_fbo = 0;
	std::vector<uint8_t> zone_cpu_buffer;
	GLuint zone_pbo = 0;
	uint32_t zone_pbo_w = 0, zone_pbo_h = 0;
	// The fence after the pixel read. While it is non-null the GPU may still be writing zone_pbo,
	// so no new read is issued until it signals.
	GLsync zone_sync = nullptr;
	// Each flag logs only once per processor, so a publish repeated every frame does not flood the
	// log.
	bool first_publish_logged = false;
	bool zone_failure_logged = false;

	// The desktop compose: the capture opened on an own D3D11 device, copied
	// each frame into bg_copy, which is registered with OpenGL as
	// bg_gl_texture.
	kelvra_bg_source *bg = nullptr;
	com_ref<ID3D11Device> d3d;
	com_ref<ID3D11DeviceContext> d3d_context;
	com_ref<ID3D11Texture2D> bg_shared;
	com_ref<ID3D11Fence> bg_fence;
	com_ref<ID3D11Texture2D> bg_copy;
	interop_functions interop = {};
	HANDLE interop_device = nullptr;
	HANDLE interop_object = nullptr;
	GLuint bg_gl_texture = 0;
	GLuint compose_program = 0, gate_program = 0;
	// Uniform locations indexed by compose_uniform and gate_uniform; -1 marks a uniform the
	// program lacks, and such a uniform is skipped when setting.
	GLint compose_at[7] = {-1, -1, -1, -1, -1, -1, -1};
	GLint gate_at[7] = {-1, -1, -1, -1, -1, -1, -1};

	// The key the output is cut with while the desktop compose is not there.
	bool ck_enabled = false;
	// The packed key colour, turned into three floats by kelvra_dp_key_rgb; 0 disables keying in
	// process_atlas.
	uint32_t chroma_key = 0;
	// Built by ck_init_programs only on the fallback path; the -1 locations are filled right after
	// the build.
	GLuint ck_fill_program = 0, ck_strip_program = 0;
	GLint ck_fill_src = -1, ck_fill_key = -1, ck_strip_src = -1, ck_strip_key = -1;
};

// Valid because the table is the first member (see the static_assert near the factory), so the
// table pointer handed to the host is the object's own address.
kelvra_dp_gl *
gl_dp_of(kvb_display_processor_gl *table)
{
	return reinterpret_cast<kelvra_dp_gl *>(table);
}

/*
 * What a pass changes, saved before and restored after.
 */
struct gl_state
{
	// Everything the passes touch. Units 0 to 2 are saved because the compose and gate bind three
	// samplers.
	GLboolean blend, depth, cull, scissor;
	GLint draw_fbo, read_fbo, program, vao, unit, textures[3];
	GLint viewport[4];
	GLint scissor_box[4];

	// Saves the state on construction, then turns blending, depth, culling and scissor off with
	// unit 0 active, so a pass replaces the pixels it draws instead of mixing with the target.
	gl_state()
	{
		blend = glIsEnabled(GL_BLEND);
		depth = glIsEnabled(GL_DEPTH_TEST);
		cull = glIsEnabled(GL_CULL_FACE);
		scissor = glIsEnabled(GL_SCISSOR_TEST);
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
		glGetIntegerv(GL_CURRENT_PROGRAM, &program);
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
		glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
		for (GLenum i = 0; i < 3; i++) {
			ogl.ActiveTexture(GL_TEXTURE0 + i);
			glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures[i]);
		}
		// Unit 0 is left active because draw_keyed and sample_clamped bind to it.
		ogl.ActiveTexture(GL_TEXTURE0);
		glGetIntegerv(GL_VIEWPORT, viewport);
		glGetIntegerv(GL_SCISSOR_BOX, scissor_box);
		glDisable(GL_BLEND);
		glDisable(GL_DEPTH_TEST);
		glDisable(GL_CULL_FACE);
		glDisable(GL_SCISSOR_TEST);
	}
	// Restores the per-unit bindings first and the active unit after them, so the host's active
	// unit is the one left selected.
	~gl_state()
	{
		for (GLenum i = 0; i < 3; i++) {
			ogl.ActiveTexture(GL_TEXTURE0 + i);
			glBindTexture(GL_TEXTURE_2D, (GLuint)textures[i]);
		}
		// This must follow the loop above, which leaves unit 2 active.
		ogl.ActiveTexture((GLenum)unit);
		ogl.BindVertexArray((GLuint)vao);
		ogl.UseProgram((GLuint)program);
		ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)draw_fbo);
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fbo);
		glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
		glScissor(scissor_box[0], scissor_box[1], scissor_box[2], scissor_box[3]);
		// Each capability is set back explicitly, since the constructor switched all four off.
		const std::pair<GLenum, GLboolean> caps[] = {
		    {GL_BLEND, blend}, {GL_DEPTH_TEST, depth}, {GL_CULL_FACE, cull}, {GL_SCISSOR_TEST, scissor}};
		for (const auto &c : caps) {
			if (c.second) {
				glEnable(c.first);
			} else {
				glDisable(c.first);
			}
		}
	}
	// A copy would restore the same state a second time.
	gl_state(const gl_state &) = delete;
	gl_state &operator=(const gl_state &) = delete;
};

/*
 *
 * The chroma-key passes: the atlas over the key colour before the weave, the
 * woven key colour cut to alpha 0 after it.
 *
 */

const char k_vs[] = "#version 330 core\n"
                    "out vec2 uv;\n"
                    "void main() {\n"
                    "  uv = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                    "  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);\n"
                    "}\n";

// Blends the atlas over the key by its own alpha and writes the result opaque. A texel of alpha 0
// becomes the key, alpha 1 keeps its colour, and alpha 0.25 ends up three quarters key.
const char k_ck_fill_fs[] = "#version 330 core\n"
                            "uniform sampler2D src;\n"
                            "uniform vec4 chroma_rgb;\n"
                            "in vec2 uv;\n"
                            "out vec4 colour;\n"
                            "void main() {\n"
                            "  vec4 c = texture(src, uv);\n"
                            "  colour = vec4(mix(chroma_rgb.rgb, c.rgb, c.a), 1.0);\n"
                            "}\n";

// Alpha 0 where every channel is within 1/512 of the key.
const char k_ck_strip_fs[] = "#version 330 core\n"
                             "uniform sampler2D src;\n"
                             "uniform vec4 chroma_rgb;\n"
                             "in vec2 uv;\n"
                             "out vec4 colour;\n"
                             "void main() {\n"
                             "  vec3 c = texture(src, uv).rgb;\n"
                             "  vec3 d = abs(c - chroma_rgb.rgb);\n"
                             "  float a = max(d.r, max(d.g, d.b)) < (1.0 / 512.0) ? 0.0 : 1.0;\n"
                             "  colour = vec4(c * a, a);\n"
                             "}\n";

// Compiles the shared vertex shader with fs, and on failure logs whether compile or link failed
// and returns 0. The vertex shader turns gl_VertexID 0, 1, 2 into uv (0,0), (2,0), (0,2), one
// triangle that covers the whole viewport, which is why every pass draws three vertices.
GLuint
build_program(const char *fs)
{
	char log[1024];
	bool link_failed = false;
	const GLuint program = ogl_build_program(k_vs, fs, nullptr, log, sizeof(log), &link_failed);
	if (program == 0) {
		if (link_failed) {
			U_LOG_E("Kelvra GL DP: ck program link failed: %s", log);
		} else {
			U_LOG_E("Kelvra GL DP: ck shader compile failed: %s", log);
		}
	}
	return program;
}

// Builds both key programs once. If either fails, both are deleted, so the pair is either complete
// or absent; OpenGL ignores the name 0, so the partial case needs no check.
bool
ck_init_programs(kelvra_dp_gl *dp)
{
	if (dp->ck_fill_program != 0 && dp->ck_strip_program != 0) {
		return true;
	}
	dp->ck_fill_program = build_program(k_ck_fill_fs);
	dp->ck_strip_program = build_program(k_ck_strip_fs);
	if (dp->ck_fill_program == 0 || dp->ck_strip_program == 0) {
		ogl.DeleteProgram(dp->ck_fill_program);
		ogl.DeleteProgram(dp->ck_strip_program);
		dp->ck_fill_program = dp->ck_strip_program = 0;
		return false;
	}
	dp->ck_fill_src = ogl.GetUniformLocation(dp->ck_fill_program, "src");
	dp->ck_fill_key = ogl.GetUniformLocation(dp->ck_fill_program, "chroma_rgb");
	dp->ck_strip_src = ogl.GetUniformLocation(dp->ck_strip_program, "src");
	dp->ck_strip_key = ogl.GetUniformLocation(dp->ck_strip_program, "chroma_rgb");
	// The shared empty vertex array, made here or by the compose set-up, whichever runs first.
	if (dp->vao == 0) {
		ogl.GenVertexArrays(1, &dp->vao);
	}
	// Only the low 24 bits of the key are printed.
	U_LOG_W("Kelvra GL DP: chroma-key programs initialized (key=0x%06x)", dp->chroma_key & 0xFFFFFFu);
	return true;
}

// The bound 2D texture sampled with filter, clamped to its edges.
void
sample_clamped(GLint filter)
{
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// A texture of w x h with its framebuffer, made again when the size changes.
bool
ensure_target(GLuint *fbo, GLuint *tex, uint32_t *cur_w, uint32_t *cur_h, uint32_t w, uint32_t h, GLint filter,
              const char *what)
{
	// Reuses the pair when it exists at the requested size, and otherwise drops the old pair and
	// makes a new one. For example, resizing from 1920x1080 to 1280x720 makes the next call
	// recreate both objects.
	if (*fbo != 0 && *cur_w == w && *cur_h == h) {
		return true;
	}
	// OpenGL ignores names of 0, so the first call passes through these deletes with no effect.
	ogl.DeleteFramebuffers(1, fbo);
	glDeleteTextures(1, tex);
	*fbo = 0;
	*tex = 0;
	*cur_w = *cur_h = 0;
	// Callers run this before their gl_state exists, so the bindings are saved here and restored
	// below.
	GLint old_tex = 0, old_fbo = 0;
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_tex);
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &old_fbo);
	glGenTextures(1, tex);
	glBindTexture(GL_TEXTURE_2D, *tex);
	// This allocates storage only (the data pointer is null); the first draw or blit fills it.
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
	sample_clamped(filter);
	ogl.GenFramebuffers(1, fbo);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, *fbo);
	ogl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *tex, 0);
	const GLenum status = ogl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)old_fbo);
	glBindTexture(GL_TEXTURE_2D, (GLuint)old_tex);
	// On failure the names are 0 and the size 0x0, so the next frame tries again.
	if (status != GL_FRAMEBUFFER_COMPLETE) {
		U_LOG_E("Kelvra GL DP: %s FBO incomplete: 0x%x", what, (unsigned)status);
		ogl.DeleteFramebuffers(1, fbo);
		glDeleteTextures(1, tex);
		*fbo = 0;
		*tex = 0;
		return false;
	}
	*cur_w = w;
	*cur_h = h;
	return true;
}

// Draws the full-screen triangle with program, sampling source on unit 0 and passing the key as
// RGB with a fourth component of 0. The caller has already bound the target framebuffer and set
// the viewport.
void
draw_keyed(kelvra_dp_gl *dp, GLuint program, GLint src_at, GLint key_at, GLuint source)
{
	float rgb[3];
	kelvra_dp_key_rgb(dp->chroma_key, rgb);
	ogl.BindVertexArray(dp->vao);
	ogl.UseProgram(program);
	ogl.Uniform1i(src_at, 0);
	ogl.Uniform4f(key_at, rgb[0], rgb[1], rgb[2], 0.0f);
	ogl.ActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, source);
	glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The atlas over the key colour, into the fill target: the weave's input.
GLuint
gl_ck_fill(kelvra_dp_gl *dp, GLuint atlas, uint32_t w, uint32_t h)
{
	// Returns 0 when the target cannot be made; gl_process_atlas_impl then weaves the raw atlas
	// and skips the strip.
	if (!ensure_target(&dp->fill_fbo, &dp->fill_tex, &dp->fill_w, &dp->fill_h, w, h, GL_LINEAR, "ck fill")) {
		return 0;
	}
	// Restores the host's draw framebuffer and viewport, which the weave draws into next.
	gl_state saved;
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dp->fill_fbo);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	draw_keyed(dp, dp->ck_fill_program, dp->ck_fill_src, dp->ck_fill_key, atlas);
	return dp->fill_tex;
}

// The woven image copied aside and drawn back with the key colour cut out.
void
gl_ck_strip(kelvra_dp_gl *dp, uint32_t w, uint32_t h)
{
	// The framebuffer the weave just drew into, read before anything else rebinds it.
	GLint target_fbo = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target_fbo);
	if (!ensure_target(&dp->strip_fbo, &dp->strip_tex, &dp->strip_w, &dp->strip_h, w, h, GL_NEAREST,
	                   "ck strip blit")) {
		return;
	}
	gl_state saved;
	// The woven image is copied into strip_tex so the keying pass can sample it while drawing back
	// into the same target.
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)target_fbo);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dp->strip_fbo);
	ogl.BlitFramebuffer(0, 0, (GLint)w, (GLint)h, 0, 0, (GLint)w, (GLint)h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)target_fbo);
	glViewport(0, 0, (GLsizei)w, (GLsizei)h);
	// Blending is off under gl_state, so each pixel becomes its colour times alpha: the key
	// becomes (0,0,0,0), and anything else stays opaque.
	draw_keyed(dp, dp->ck_strip_program, dp->ck_strip_src, dp->ck_strip_key, dp->strip_tex);
}

/*
 *
 * The desktop compose and alpha gate: the captured desktop under the atlas
 * before the weave, the woven image gated by the atlas's alpha after it.
 *
 */

// The compose: the desktop sampled per tile. The interop texture's origin is
// the monitor's top while the target is bottom-up, so the tile's vertical
// fraction is flipped before it is mapped onto the window's rectangle.
const char k_compose_fs[] = "#version 330 core\n"
                            "uniform sampler2D atlas;\n"
                            "uniform sampler2D bg;\n"
                            "uniform sampler2D backdrop;\n"
                            "uniform vec2 bg_uv_origin;\n"
                            "uniform vec2 bg_uv_extent;\n"
                            "uniform ivec2 tile_count;\n"
                            "uniform int has_backdrop;\n"
                            "in vec2 uv;\n"
                            "out vec4 colour;\n"
                            "void main() {\n"
                            "  vec4 a = texture(atlas, uv);\n"
                            "  vec2 tl = fract(uv * vec2(tile_count));\n"
                            "  vec3 b = texture(bg, vec2(bg_uv_origin.x + tl.x * bg_uv_extent.x,\n"
                            "                            bg_uv_origin.y + (1.0 - tl.y) * bg_uv_extent.y)).rgb;\n"
                            "  if (has_backdrop != 0) {\n"
                            "    vec4 bd = texture(backdrop, tl);\n"
                            "    b = bd.rgb + (1.0 - bd.a) * b;\n"
                            "  }\n"
                            "  colour = vec4(mix(b, a.rgb, a.a), 1.0);\n"
                            "}\n";

// The gate: transparent where every view is transparent, else opaque.
const char k_gate_fs[] = "#version 330 core\n"
                         "uniform sampler2D backbuffer;\n"
                         "uniform sampler2D atlas;\n"
                         "uniform sampler2D backdrop;\n"
                         "uniform ivec2 tile_count;\n"
                         "uniform int has_backdrop;\n"
                         "uniform vec2 canvas_uv_origin;\n"
                         "uniform vec2 canvas_uv_extent;\n"
                         "in vec2 uv;\n"
                         "out vec4 colour;\n"
                         "void main() {\n"
                         "  bool all_transparent = true;\n"
                         "  for (int ty = 0; ty < tile_count.y; ty++) {\n"
                         "    for (int tx = 0; tx < tile_count.x; tx++) {\n"
                         "      if (texture(atlas, (vec2(tx, ty) + uv) / vec2(tile_count)).a > 0.0) {\n"
                         "        all_transparent = false;\n"
                         "      }\n"
                         "    }\n"
                         "  }\n"
                         "  vec2 bb_uv = canvas_uv_origin + uv * canvas_uv_extent;\n"
                         "  if (!all_transparent) {\n"
                         "    colour = vec4(texture(backbuffer, bb_uv).rgb, 1.0);\n"
                         "  } else if (has_backdrop != 0) {\n"
                         "    colour = texture(backdrop, bb_uv);\n"
                         "  } else {\n"
                         "    colour = vec4(0.0);\n"
                         "  }\n"
                         "}\n";

// The uniforms each program's locations are read for, in compose_at / gate_at
// order.
enum compose_uniform
{
	kComposeAtlas,
	kComposeBg,
	kComposeBackdrop,
	kComposeBgOrigin,
	kComposeBgExtent,
	kComposeTiles,
	kComposeHasBackdrop,
};
// The names follow the enum's order, so compose_at[kComposeBg] holds the location of bg.
const char *const k_compose_uniforms[7] = {"atlas",        "bg",         "backdrop",    "bg_uv_origin",
                                           "bg_uv_extent", "tile_count", "has_backdrop"};
// The gate tests the same fragment in every tile. With tile_count (2,1) and uv (0.5,0.5), it reads
// the atlas at (0.25,0.5) and (0.75,0.5), and any alpha above 0 keeps the woven colour.
enum gate_uniform
{
	kGateBackbuffer,
	kGateAtlas,
	kGateBackdrop,
	kGateTiles,
	kGateHasBackdrop,
	kGateCanvasOrigin,
	kGateCanvasExtent,
};
// The names follow gate_uniform's order, so gate_at[kGateTiles] holds the location of tile_count.
const char *const k_gate_uniforms[7] = {"backbuffer",   "atlas",           "backdrop",        "tile_count",
                                        "has_backdrop", "canvas_uv_origin", "canvas_uv_extent"};

// Both programs on the current context; true at once when they exist.
bool
compose_init_programs_gl(kelvra_dp_gl *dp)
{
	if (dp->compose_program != 0 && dp->gate_program != 0) {
		return true;
	}
	// Without the vector-uniform entry points these uniforms could not be set, so the programs are
	// not built at all.
	if (g_uniforms.Uniform2f == nullptr || g_uniforms.Uniform2i == nullptr) {
		return false;
	}
	dp->compose_program = build_program(k_compose_fs);
	dp->gate_program = build_program(k_gate_fs);
	// A half-built pair is deleted, so the early-return check above never sees one program alone.
	if (dp->compose_program == 0 || dp->gate_program == 0) {
		ogl.DeleteProgram(dp->compose_program);
		ogl.DeleteProgram(dp->gate_program);
		dp->compose_program = dp->gate_program = 0;
		return false;
	}
	// A location of -1 means the program has no active uniform of that name. The passes skip it,
	// and the test entry at the end reports it.
	for (int i = 0; i < 7; i++) {
		dp->compose_at[i] = ogl.GetUniformLocation(dp->compose_program, k_compose_uniforms[i]);
		dp->gate_at[i] = ogl.GetUniformLocation(dp->gate_program, k_gate_uniforms[i]);
	}
	if (dp->vao == 0) {
		ogl.GenVertexArrays(1, &dp->vao);
	}
	return true;
}

// Resolved on the thread of the context the compose runs on; false when any
// is missing (then the table stays empty).
bool
resolve_interop(interop_functions *f)
{
	const std::pair<const char *, void **> entries[] = {
	    {"wglDXOpenDeviceNV", reinterpret_cast<void **>(&f->open_device)},
	    {"wglDXCloseDeviceNV", reinterpret_cast<void **>(&f->close_device)},
	    {"wglDXRegisterObjectNV", reinterpret_cast<void **>(&f->register_object)},
	    {"wglDXUnregisterObjectNV", reinterpret_cast<void **>(&f->unregister_object)},
	    {"wglDXLockObjectsNV", reinterpret_cast<void **>(&f->lock_objects)},
	    {"wglDXUnlockObjectsNV", reinterpret_cast<void **>(&f->unlock_objects)}};
	// Every name is tried even after a miss, and the table is then zeroed, so callers see all six
	// entry points or none.
	bool all = true;
	for (const auto &entry : entries) {
		*entry.second = ogl_get_proc_address(entry.first, nullptr);
		all = all && *entry.second != nullptr;
	}
	if (!all) {
		*f = {};
	}
	return all;
}

// The WGL extension list of the current context; null when it cannot be read.
const char *
wgl_extensions()
{
	using arb_fn = const char *(WINAPI *)(HDC);
	using ext_fn = const char *(WINAPI *)(void);
	// The ARB query takes the current device context; the EXT one is tried only when the ARB entry
	// point is absent.
	if (auto arb = reinterpret_cast<arb_fn>(ogl_get_proc_address("wglGetExtensionsStringARB", nullptr))) {
		return arb(wglGetCurrentDC());
	}
	if (auto ext = reinterpret_cast<ext_fn>(ogl_get_proc_address("wglGetExtensionsStringEXT", nullptr))) {
		return ext();
	}
	return nullptr;
}


// Undoes compose_init_interop in reverse, from any point of a partial set-up, since each step
// checks its own handle. The object is unregistered before its OpenGL texture is deleted and
// before the interop device closes, and the D3D11 objects go last. compose_ready ends false, so
// frames stop composing.
void
gl_compose_teardown(kelvra_dp_gl *dp)
{
	// Unregistering needs both handles, and without an open device no object can have been
	// registered.
	if (dp->interop_object != nullptr && dp->interop_device != nullptr) {
		dp->interop.unregister_object(dp->interop_device, dp->interop_object);
	}
	dp->interop_object = nullptr;
	if (dp->bg_gl_texture != 0) {
		glDeleteTextures(1, &dp->bg_gl_texture);
		dp->bg_gl_texture = 0;
	}
	if (dp->interop_device != nullptr) {
		dp->interop.close_device(dp->interop_device);
		dp->interop_device = nullptr;
	}
	dp->bg_fence.reset();
	dp->bg_copy.reset();
	dp->bg_shared.reset();
	dp->d3d_context.reset();
	dp->d3d.reset();
	// Releases the capture source and clears dp->bg.
	kelvra_bg_source_destroy(&dp->bg);
	ogl.DeleteProgram(dp->compose_program);
	ogl.DeleteProgram(dp->gate_program);
	dp->compose_program = dp->gate_program = 0;
	dp->compose_ready = false;
}

// Steps past the interop entry points; a failure is logged and torn down.
bool
compose_init_interop(kelvra_dp_gl *dp)
{
	// The programs come first, since none of the later objects can be used without them.
	if (!compose_init_programs_gl(dp)) {
		U_LOG_W("Kelvra GL DP: compose program init failed — transparency = chroma-key");
		return false;
	}
	// Each later failure logs its HRESULT and tears down everything made so far, leaving the
	// processor as it was before set-up.
	const auto fail = [dp](const char *what, HRESULT hr) {
		U_LOG_W("Kelvra GL DP: %s failed (0x%08x) — transparency = chroma-key", what, (unsigned)hr);
		gl_compose_teardown(dp);
		return false;
	};
	// An own hardware device with BGRA support; the capture is opened for the adapter that
	// kelvra_bg_adapter_luid_of reads from this device.
	HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
	                               nullptr, 0, D3D11_SDK_VERSION, dp->d3d.put(), nullptr, dp->d3d_context.put());
	if (FAILED(hr)) {
		return fail("D3D11CreateDevice", hr);
	}
	dp->bg = kelvra_bg_source_create(dp->hwnd, kelvra_bg_adapter_luid_of(dp->d3d.get()), dp->d3d.get());
	if (dp->bg == nullptr) {
		U_LOG_W("Kelvra GL DP: WGC capture unavailable — transparency = chroma-key");
		gl_compose_teardown(dp);
		return false;
	}
	com_ref<ID3D11ShaderResourceView> unused_view;
	hr = (HRESULT)kelvra_bg_source_import_d3d11(dp->bg, dp->d3d.get(), dp->bg_shared.put(), unused_view.put());
	if (FAILED(hr)) {
		return fail("bg texture open", hr);
	}
	hr = (HRESULT)kelvra_bg_source_open_fence_d3d11(dp->bg, dp->d3d.get(), dp->bg_fence.put());
	if (FAILED(hr)) {
		return fail("bg fence open", hr);
	}
	// The monitor's size is the capture texture's.
	D3D11_TEXTURE2D_DESC desc = {};
	dp->bg_shared->GetDesc(&desc);
	// The copy matches the capture's size and is a single-level BGRA shader resource; this
	// texture, not the shared one, is what OpenGL reads.
	D3D11_TEXTURE2D_DESC copy = {};
	copy.Width = desc.Width;
	copy.Height = desc.Height;
	copy.MipLevels = 1;
	copy.ArraySize = 1;
	copy.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	copy.SampleDesc.Count = 1;
	copy.Usage = D3D11_USAGE_DEFAULT;
	copy.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	hr = dp->d3d->CreateTexture2D(&copy, nullptr, dp->bg_copy.put());
	if (FAILED(hr)) {
		return fail("local bg texture create", hr);
	}
	// The interop device is opened on the own D3D11 device, and bg_copy is then registered under a
	// fresh OpenGL texture name, so bg_gl_texture shows the copy while the object is locked.
	dp->interop_device = dp->interop.open_device(dp->d3d.get());
	if (dp->interop_device == nullptr) {
		U_LOG_W("Kelvra GL DP: wglDXOpenDeviceNV failed — transparency = chroma-key");
		gl_compose_teardown(dp);
		return false;
	}
	glGenTextures(1, &dp->bg_gl_texture);
	dp->interop_object = dp->interop.register_object(dp->interop_device, dp->bg_copy.get(), dp->bg_gl_texture,
	                                               GL_TEXTURE_2D, kWglAccessReadOnly);
	if (dp->interop_object == nullptr) {
		U_LOG_W("Kelvra GL DP: wglDXRegisterObjectNV failed — transparency = chroma-key");
		gl_compose_teardown(dp);
		return false;
	}
	// Reached only when every step has succeeded; compose_ready now routes frames through the
	// compose and the gate.
	dp->compose_ready = true;
	U_LOG_W("Kelvra GL DP: transparency = compose-under-bg (WGC)");
	return true;
}

// Binds the three textures to units 0, 1 and 2 in order; these units must match the ones set_units
// gave the samplers.
void
bind_units(const GLuint (&textures)[3])
{
	for (GLenum i = 0; i < 3; i++) {
		ogl.ActiveTexture(GL_TEXTURE0 + i);
		glBindTexture(GL_TEXTURE_2D, textures[i]);
	}
}

// Sets a uniform a program has (a missing one reads -1 and is skipped).
void
set_units(const GLint *at, std::initializer_list<int> which)
{
	// Units follow the order of which, so {atlas, bg, backdrop} puts atlas on 0, bg on 1 and
	// backdrop on 2, whether or not each location exists.
	GLint unit = 0;
	for (int i : which) {
		if (at[i] >= 0) {
			ogl.Uniform1i(at[i], unit);
		}
		unit++;
	}
}

// The desktop under the atlas into the fill target; the atlas itself when
// the pass cannot run this frame.
GLuint
compose_run_pre_weave_gl(kelvra_dp_gl *dp, GLuint atlas, uint32_t content_w, uint32_t content_h, uint32_t cols,
                         uint32_t rows, uint32_t target_w, uint32_t target_h, int32_t canvas_x, int32_t canvas_y,
                         uint32_t canvas_w, uint32_t canvas_h)
{
	// Shares the fill target with the key path, sized to the whole atlas: 2 columns of 960 and 1
	// row of 1080 give 1920x1080.
	if (!ensure_target(&dp->fill_fbo, &dp->fill_tex, &dp->fill_w, &dp->fill_h, content_w, content_h, GL_LINEAR,
	                   "ck fill")) {
		return atlas;
	}
	float origin[2] = {0, 0}, extent[2] = {0, 0};
	uint64_t fence_value = 0;
	// When the poll reports nothing to compose, the weave gets the raw atlas, and the gate after
	// the weave still runs.
	if (!kelvra_bg_source_poll(dp->bg, origin, extent, &fence_value)) {
		return atlas;
	}
	// The origin and extent start out covering the monitor. They are narrowed to the window's
	// canvas unless a shared-texture present is on and a zone is active.
	if (!(dp->shared_texture_present && dp->zone.active)) {
		kelvra_bg_narrow_to_canvas(origin, extent, canvas_x, canvas_y, canvas_w, canvas_h, target_w, target_h);
	}
	// The copy waits on the GPU until the capture fence reaches the polled value, so it reads a
	// finished frame; without ID3D11DeviceContext4 the wait is skipped.
	if (dp->bg_fence) {
		com_ref<ID3D11DeviceContext4> c4;
		if (SUCCEEDED(dp->d3d_context->QueryInterface(__uuidof(ID3D11DeviceContext4), (void **)c4.put()))) {
			c4->Wait(dp->bg_fence.get(), fence_value);
		}
	}
	// Flushing submits the copy before OpenGL locks the object and samples it.
	dp->d3d_context->CopyResource(dp->bg_copy.get(), dp->bg_shared.get());
	dp->d3d_context->Flush();
	// While the object is locked, OpenGL may use the registered texture; every path after a
	// successful lock reaches the unlock below.
	if (!dp->interop.lock_objects(dp->interop_device, 1, &dp->interop_object)) {
		U_LOG_W("Kelvra GL DP: wglDXLockObjectsNV failed — passing raw atlas");
		return atlas;
	}
	{
		gl_state saved;
		// Sampler parameters are set on the interop texture while unit 0 is active; bind_units
		// then moves this texture to unit 1.
		glBindTexture(GL_TEXTURE_2D, dp->bg_gl_texture);
		sample_clamped(GL_LINEAR);
		ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dp->fill_fbo);
		glViewport(0, 0, (GLsizei)content_w, (GLsizei)content_h);
		ogl.BindVertexArray(dp->vao);
		ogl.UseProgram(dp->compose_program);
		const GLint *at = dp->compose_at;
		set_units(at, {kComposeAtlas, kComposeBg, kComposeBackdrop});
		const std::pair<int, const float *> vec2s[] = {{kComposeBgOrigin, origin}, {kComposeBgExtent, extent}};
		for (const auto &v : vec2s) {
			if (at[v.first] >= 0) {
				g_uniforms.Uniform2f(at[v.first], v.second[0], v.second[1]);
			}
		}
		if (at[kComposeTiles] >= 0) {
			g_uniforms.Uniform2i(at[kComposeTiles], (GLint)cols, (GLint)rows);
		}
		if (at[kComposeHasBackdrop] >= 0) {
			// No backdrop is composed here, so unit 2 only needs some valid texture, and the
			// interop texture is bound there a second time.
			ogl.Uniform1i(at[kComposeHasBackdrop], 0);
		}
		bind_units({atlas, dp->bg_gl_texture, dp->bg_gl_texture});
		glDrawArrays(GL_TRIANGLES, 0, 3);
	}
	// glFlush submits the draw that reads the interop texture before the unlock.
	glFlush();
	dp->interop.unlock_objects(dp->interop_device, 1, &dp->interop_object);
	return dp->fill_tex;
}

// The woven image copied aside and drawn back over the canvas, opaque where
// some view is opaque, transparent black where every view is transparent.
void
alpha_gate_run_post_weave_gl(kelvra_dp_gl *dp, GLuint atlas, uint32_t cols, uint32_t rows, uint32_t target_w,
                             uint32_t target_h, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_w,
                             uint32_t canvas_h)
{
	// Read before ensure_target and gl_state, both of which touch the bindings.
	GLint target_fbo = 0;
	glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target_fbo);
	if (!ensure_target(&dp->strip_fbo, &dp->strip_tex, &dp->strip_w, &dp->strip_h, target_w, target_h, GL_NEAREST,
	                   "ck strip blit")) {
		return;
	}
	gl_state saved;
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)target_fbo);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dp->strip_fbo);
	// The woven target is copied whole into strip_tex, which the gate samples as its backbuffer.
	ogl.BlitFramebuffer(0, 0, (GLint)target_w, (GLint)target_h, 0, 0, (GLint)target_w, (GLint)target_h,
	                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
	// The read binding goes back to what it was before this pass, and only the draw binding stays
	// on the target.
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)saved.read_fbo);
	ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)target_fbo);
	// The defaults map the whole target. For example, a 1920x1080 target with a canvas at x 0, y
	// 60, 1920x1020 gives origin (0, 0.0556) and extent (1, 0.944), and the viewport and scissor
	// cover only that box; a zero canvas or target keeps the whole target.
	float origin[2] = {0, 0}, extent[2] = {1, 1};
	GLint box[4] = {0, 0, (GLint)target_w, (GLint)target_h};
	if (canvas_w != 0 && canvas_h != 0 && target_w != 0 && target_h != 0) {
		origin[0] = (float)canvas_x / (float)target_w;
		origin[1] = (float)canvas_y / (float)target_h;
		extent[0] = (float)canvas_w / (float)target_w;
		extent[1] = (float)canvas_h / (float)target_h;
		box[0] = canvas_x;
		box[1] = canvas_y;
		box[2] = (GLint)canvas_w;
		box[3] = (GLint)canvas_h;
	}
	glViewport(box[0], box[1], box[2], box[3]);
	glScissor(box[0], box[1], box[2], box[3]);
	// The scissor limits writes to the canvas, so pixels outside it keep the woven image.
	glEnable(GL_SCISSOR_TEST);
	ogl.BindVertexArray(dp->vao);
	ogl.UseProgram(dp->gate_program);
	const GLint *at = dp->gate_at;
	set_units(at, {kGateBackbuffer, kGateAtlas, kGateBackdrop});
	if (at[kGateTiles] >= 0) {
		g_uniforms.Uniform2i(at[kGateTiles], (GLint)cols, (GLint)rows);
	}
	if (at[kGateHasBackdrop] >= 0) {
		ogl.Uniform1i(at[kGateHasBackdrop], 0);
	}
	const std::pair<int, const float *> vec2s[] = {{kGateCanvasOrigin, origin}, {kGateCanvasExtent, extent}};
	for (const auto &v : vec2s) {
		if (at[v.first] >= 0) {
			g_uniforms.Uniform2f(at[v.first], v.second[0], v.second[1]);
		}
	}
	// The backbuffer goes on unit 0 and the atlas on 1. The raw atlas, not the opaque composed
	// one, decides which pixels become transparent. Unit 2 gets strip_tex only so the backdrop
	// sampler has a texture bound.
	bind_units({dp->strip_tex, atlas, dp->strip_tex});
	glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The deferred set-up of the transparency, tried once per processor on the
// first several-view frame: the desktop compose where the context has
// WGL_NV_DX_interop2 and its set-up succeeds; otherwise the output is keyed
// instead of staying opaque, so that what the log says is what the window
// shows.
void
compose_try_init(kelvra_dp_gl *dp)
{
	// A false compose_wanted leaves compose_attempted unset, so enabling transparency later still
	// gets one try.
	if (dp->compose_attempted || !dp->compose_wanted) {
		return;
	}
	// Marked before any step runs, so a failed set-up is not retried on later frames.
	dp->compose_attempted = true;
	if (dp->hwnd == nullptr) {
		U_LOG_W("Kelvra GL DP: no HWND for WGC — transparency = chroma-key");
	} else if (kelvra_dp_gl_choose_transparency(wgl_extensions()) != KELVRA_DP_GL_COMPOSE ||
	           !resolve_interop(&dp->interop)) {
		U_LOG_W("Kelvra GL DP: WGL_NV_DX_interop2 unavailable — transparency = chroma-key");
	} else if (compose_init_interop(dp)) {
		return;
	}
	// Every failure path ends here: the key gets a default if none was set, and keying is on only
	// if its programs build.
	if (dp->chroma_key == 0) {
		dp->chroma_key = kDefaultChromaKey;
	}
	// If these fail too, ck_enabled stays false, and frames are woven with no transparency pass.
	dp->ck_enabled = ck_init_programs(dp);
}

/*
 *
 * Zone masks: the mask, a texture of the host's context, collapses to one
 * answer (any cell 3D) that switches the lens.
 *
 */

using gl_arm_queries = kelvra_dp_arm_queries<kelvrapq_gl, kelvrapq_gl_arm>;

// How long destroy waits for a readback still on the GPU.
constexpr GLuint64 kZoneDestroyWaitNs = 200ull * 1000 * 1000;

// The mask attached to the read framebuffer, bindings restored after.
struct zone_read_scope
{
	// The caller's read binding and pack alignment, put back by the destructor.
	GLint read_fbo = 0, alignment = 0;
	GLuint fbo;
	bool complete = false;

	// Makes the shared read framebuffer on first use and attaches the mask; complete tells whether
	// glReadPixels may run. A pack alignment of 1 packs rows of one byte per pixel tightly.
	// Otherwise a mask 30 wide would be read with rows padded to 32 bytes, past the w * h bytes
	// the buffers hold.
	zone_read_scope(GLuint *fbo_ptr, GLuint mask)
	{
		if (*fbo_ptr == 0) {
			ogl.GenFramebuffers(1, fbo_ptr);
		}
		fbo = *fbo_ptr;
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
		glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mask, 0);
		complete = ogl.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
		if (complete) {
			glReadBuffer(GL_COLOR_ATTACHMENT0);
			glPixelStorei(GL_PACK_ALIGNMENT, 1);
		}
	}
	// Detaches the mask, so the framebuffer keeps no reference to the host's texture between
	// publishes.
	~zone_read_scope()
	{
		glPixelStorei(GL_PACK_ALIGNMENT, alignment);
		ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fbo);
	}
	zone_read_scope(const zone_read_scope &) = delete;
	zone_read_scope &operator=(const zone_read_scope &) = delete;
};

// Returns performance-counter ticks, stored as the start of a readback and passed to
// kelvra_zone_log_evaluated.
int64_t
qpc_now()
{
	LARGE_INTEGER c;
	QueryPerformanceCounter(&c);
	return c.QuadPart;
}

// Blocking: the mask read into CPU memory; false when it cannot be read.
bool
zone_readback_blocking(kelvra_dp_gl *dp, GLuint mask, uint32_t w, uint32_t h, bool *out_found)
{
	// One byte per pixel (GL_RED as unsigned byte), so the row stride passed to
	// kelvra_zone_mask_any is w.
	dp->zone_cpu_buffer.resize((size_t)w * h);
	zone_read_scope scope(&dp->zone_read_fbo, mask);
	if (!scope.complete) {
		U_LOG_W("PQ GL zone: mask FBO incomplete — can't evaluate");
		return false;
	}
	glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RED, GL_UNSIGNED_BYTE, dp->zone_cpu_buffer.data());
	*out_found = kelvra_zone_mask_any(dp->zone_cpu_buffer.data(), w, h, w);
	return true;
}

// Non-blocking: the mask read into the pixel-pack buffer behind a fence sync.
bool
gl_zone_readback_issue(kelvra_dp_gl *dp, GLuint mask, uint32_t w, uint32_t h, uint64_t generation)
{
	// Made on first use; a name still 0 after GenBuffers means no buffer was obtained.
	if (dp->zone_pbo == 0) {
		g_pbo.GenBuffers(1, &dp->zone_pbo);
		if (dp->zone_pbo == 0) {
			return false;
		}
	}
	// The host's pack-buffer binding is saved here and restored on every path out.
	GLint pack_buffer = 0;
	glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
	g_pbo.BindBuffer(GL_PIXEL_PACK_BUFFER, dp->zone_pbo);
	// Storage is reallocated only when the mask size changes: 64x36 twice reuses it, while a
	// switch to 128x72 reallocates 9216 bytes.
	if (dp->zone_pbo_w != w || dp->zone_pbo_h != h) {
		g_pbo.BufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)w * h, nullptr, GL_STREAM_READ);
		dp->zone_pbo_w = w;
		dp->zone_pbo_h = h;
	}
	{
		zone_read_scope scope(&dp->zone_read_fbo, mask);
		if (!scope.complete) {
			g_pbo.BindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)pack_buffer);
			U_LOG_W("PQ GL zone: mask FBO incomplete (gen %llu) — can't evaluate", (unsigned long long)generation);
			return false;
		}
		// With a pack buffer bound, the null pointer means offset 0 into zone_pbo, so the read is
		// queued without waiting.
		glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RED, GL_UNSIGNED_BYTE, nullptr);
		// The fence marks the end of the read, and glFlush submits it so later zero-timeout polls
		// can see it signal.
		dp->zone_sync = g_pbo.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
		glFlush();
	}
	g_pbo.BindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)pack_buffer);
	// Pending state is set only once a fence exists, since nothing else could tell when the buffer
	// is ready.
	if (dp->zone_sync == nullptr) {
		return false;
	}
	dp->zone_pending_generation = generation;
	dp->zone_pending_w = w;
	dp->zone_pending_h = h;
	dp->zone_copy_qpc = qpc_now();
	dp->zone_poll_count = 0;
	dp->zone_readback_pending = true;
	return true;
}

// Does nothing when no fence is held; otherwise deletes the fence and clears it.
void
zone_drop_sync(kelvra_dp_gl *dp)
{
	if (dp->zone_sync != nullptr) {
		g_pbo.DeleteSync(dp->zone_sync);
		dp->zone_sync = nullptr;
	}
}

// What a publish answers once nothing more is to be read this call: the
// lens when a generation was evaluated since the last clear, else true.
bool
zone_settle(kelvra_dp_gl *dp)
{
	return !dp->zone.evaluated || kelvra_zone_apply_lens(&dp->zone, gl_arm_queries::zone_request, dp->weaver);
}

// Checks the readback in flight without waiting. While the GPU is busy, the standing answer is
// returned via zone_settle. If the fence failed or the objects are gone, the readback is abandoned
// and false returned. Once signalled, the buffer is mapped and scanned for any 3D cell, and the
// result is stored under the readback's generation and applied to the lens.
bool
zone_poll(kelvra_dp_gl *dp)
{
	// Counts the polls of this readback, reset at issue and logged with the result.
	dp->zone_poll_count++;
	if (dp->zone_sync == nullptr || dp->zone_pbo == 0) {
		dp->zone_readback_pending = false;
		return false;
	}
	// A timeout of 0 only queries the fence, which answers GL_TIMEOUT_EXPIRED while the read is
	// unfinished.
	const GLenum wait = g_pbo.ClientWaitSync(dp->zone_sync, 0, 0);
	if (wait == GL_TIMEOUT_EXPIRED) {
		return zone_settle(dp);
	}
	if (wait == GL_WAIT_FAILED) {
		zone_drop_sync(dp);
		dp->zone_readback_pending = false;
		return false;
	}
	GLint pack_buffer = 0;
	glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
	g_pbo.BindBuffer(GL_PIXEL_PACK_BUFFER, dp->zone_pbo);
	const uint32_t w = dp->zone_pending_w, h = dp->zone_pending_h;
	// Maps exactly the w * h bytes the read wrote, taking the size from the pending fields rather
	// than from the current publish, which may differ.
	const void *bytes = g_pbo.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)w * h, GL_MAP_READ_BIT);
	bool found = false;
	if (bytes != nullptr) {
		found = kelvra_zone_mask_any(static_cast<const uint8_t *>(bytes), w, h, w);
		g_pbo.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
	}
	g_pbo.BindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)pack_buffer);
	// The fence is dropped and pending cleared whether or not mapping worked, so a failed map is
	// not retried.
	zone_drop_sync(dp);
	dp->zone_readback_pending = false;
	if (bytes == nullptr) {
		return false;
	}
	dp->zone.last_generation = dp->zone_pending_generation;
	dp->zone.result_3d = found;
	dp->zone.evaluated = true;
	kelvra_zone_log_evaluated("GL", dp->zone.last_generation, found, w, h, dp->zone_copy_qpc, dp->zone_poll_count,
	                          true);
	return kelvra_zone_apply_lens(&dp->zone, gl_arm_queries::zone_request, dp->weaver);
}

// Refuses empty input, reapplies a generation already evaluated, and reads synchronously when the
// buffer path is off. Otherwise it issues a readback if none is pending and then polls the one in
// flight. A newer generation published while an older read is pending is not read at once: the
// poll answers for the older one, and a later publish of the newer generation issues its own read.
bool
gl_publish_zone_impl(kelvra_dp_gl *dp, GLuint mask, uint32_t w, uint32_t h, uint64_t generation)
{
	// A zero mask name or size leaves the lens as it was, and the refusal is logged once.
	if (mask == 0 || w == 0 || h == 0) {
		if (!dp->zone_failure_logged) {
			dp->zone_failure_logged = true;
			U_LOG_W("PQ GL zone: publish REFUSED (mask %u %ux%u) — lens hint untouched", mask, w, h);
		}
		return false;
	}
	const bool async = dp->zone_async && g_pbo_available;
	if (!dp->first_publish_logged) {
		dp->first_publish_logged = true;
		U_LOG_W("PQ GL zone: first publish (mask %ux%u, seq %llu, %s)", w, h, (unsigned long long)generation,
		        async ? "non-blocking" : "blocking");
	}
	// The same generation published again reapplies the stored result without reading again.
	if (dp->zone.evaluated && generation == dp->zone.last_generation) {
		return kelvra_zone_apply_lens(&dp->zone, gl_arm_queries::zone_request, dp->weaver);
	}
	if (!async) {
		const int64_t start = qpc_now();
		bool found = false;
		if (!zone_readback_blocking(dp, mask, w, h, &found)) {
			return false;
		}
		dp->zone.result_3d = found;
		dp->zone.last_generation = generation;
		dp->zone.evaluated = true;
		kelvra_zone_log_evaluated("GL", generation, found, w, h, start, 1, false);
		return kelvra_zone_apply_lens(&dp->zone, gl_arm_queries::zone_request, dp->weaver);
	}
	// With nothing pending, any fence a clear left behind is waited out before a new read is
	// issued; a pending readback goes straight to the poll.
	if (!dp->zone_readback_pending) {
		if (dp->zone_sync != nullptr) {
			// A readback a clear left behind: a new one waits until it is done.
			const GLenum wait = g_pbo.ClientWaitSync(dp->zone_sync, 0, 0);
			if (wait != GL_TIMEOUT_EXPIRED) {
				zone_drop_sync(dp);
			}
		}
		if (dp->zone_sync == nullptr && !gl_zone_readback_issue(dp, mask, w, h, generation)) {
			if (!dp->zone_failure_logged) {
				dp->zone_failure_logged = true;
				U_LOG_W("PQ GL zone: readback ISSUE failed for generation %llu — lens hint untouched",
				        (unsigned long long)generation);
			}
			return false;
		}
		// The old fence is still busy, so nothing new was issued, and the standing answer is
		// returned.
		if (!dp->zone_readback_pending) {
			return zone_settle(dp);
		}
	}
	// A poll right after issuing can find the fence unsignalled, and then the standing answer is
	// returned.
	return zone_poll(dp);
}

bool
gl_clear_zone_impl(kelvra_dp_gl *dp)
{
	// The clear resets pending but keeps zone_sync, so the read in flight is left alone, and the
	// next publish waits it out before issuing.
	kelvra_zone_clear(&dp->zone, dp->view_count, gl_arm_queries::zone_request, dp->weaver, "GL");
	dp->zone_readback_pending = false;
	return true;
}

// Waits up to 200 ms, flushing so the fence can signal, then frees the fence, buffer and read
// framebuffer either way; the caller runs this only with a current context.
void
gl_zone_release(kelvra_dp_gl *dp)
{
	if (dp->zone_sync != nullptr) {
		const GLenum wait = g_pbo.ClientWaitSync(dp->zone_sync, GL_SYNC_FLUSH_COMMANDS_BIT, kZoneDestroyWaitNs);
		if (wait == GL_TIMEOUT_EXPIRED || wait == GL_WAIT_FAILED) {
			U_LOG_W("Kelvra GL DP: zone readback still in flight at destroy — releasing anyway");
		}
		zone_drop_sync(dp);
	}
	if (dp->zone_pbo != 0) {
		g_pbo.DeleteBuffers(1, &dp->zone_pbo);
		dp->zone_pbo = 0;
	}
	if (dp->zone_read_fbo != 0) {
		ogl.DeleteFramebuffers(1, &dp->zone_read_fbo);
		dp->zone_read_fbo = 0;
	}
	// shrink_to_fit hands back the vector's memory as well as emptying it.
	dp->zone_cpu_buffer.clear();
	dp->zone_cpu_buffer.shrink_to_fit();
}

/*
 *
 * The frame.
 *
 */

void
blit_single_view(kelvra_dp_gl *dp, GLuint atlas, uint32_t view_w, uint32_t view_h, uint32_t target_w,
                 uint32_t target_h)
{
	// Copies the first view (view_w x view_h at the atlas origin), stretched with linear
	// filtering, onto the whole target in whatever draw framebuffer the host has bound. Only the
	// read binding is changed and restored, and the atlas stays attached to blit_read_fbo
	// afterwards.
	if (dp->blit_read_fbo == 0) {
		ogl.GenFramebuffers(1, &dp->blit_read_fbo);
	}
	GLint old_read = 0;
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &old_read);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, dp->blit_read_fbo);
	ogl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, atlas, 0);
	ogl.BlitFramebuffer(0, 0, (GLint)view_w, (GLint)view_h, 0, 0, (GLint)target_w, (GLint)target_h,
	                    GL_COLOR_BUFFER_BIT, GL_LINEAR);
	ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)old_read);
}

void
gl_process_atlas_impl(kelvra_dp_gl *dp,
                   GLuint atlas,
                   uint32_t view_w,
                   uint32_t view_h,
                   uint32_t cols,
                   uint32_t rows,
                   uint32_t format,
                   uint32_t target_w,
                   uint32_t target_h,
                   int32_t canvas_x,
                   int32_t canvas_y,
                   uint32_t canvas_w,
                   uint32_t canvas_h)
{
	// 0 or 1 views (a factor of 0 gives 0) take the flat blit, and no transparency pass runs for
	// them.
	if (cols * rows <= 1) {
		dp->view_count = 1;
		blit_single_view(dp, atlas, view_w, view_h, target_w, target_h);
		return;
	}
	// Kept for clear_zone, which needs the view count.
	dp->view_count = cols * rows;
	// Set-up waits for the first several-view frame and runs at most once.
	compose_try_init(dp);
	GLuint source = atlas;
	bool keyed = false;
	if (dp->compose_ready) {
		// The atlas is cols * view_w by rows * view_h, so 4 columns and 2 rows of 480x540 give a
		// 1920x1080 compose target.
		source = compose_run_pre_weave_gl(dp, atlas, cols * view_w, rows * view_h, cols, rows, target_w, target_h,
		                                  canvas_x, canvas_y, canvas_w, canvas_h);
	} else if (dp->ck_enabled && dp->chroma_key != 0) {
		const GLuint filled = gl_ck_fill(dp, atlas, cols * view_w, rows * view_h);
		if (filled != 0) {
			source = filled;
			keyed = true;
		}
	}
	// The weaver is given the per-view size and the texture chosen above, and it weaves into the
	// host's bound draw framebuffer over a viewport covering the target.
	kelvrapq_gl_set_input_texture(dp->weaver, source, view_w, view_h, format);
	glViewport(0, 0, (GLsizei)target_w, (GLsizei)target_h);
	kelvrapq_gl_weave(dp->weaver);
	// The post pass pairs with the pre pass. The gate runs whenever the compose is ready, even if
	// this frame's compose fell back to the atlas; the strip runs only when the fill succeeded.
	if (dp->compose_ready) {
		alpha_gate_run_post_weave_gl(dp, atlas, cols, rows, target_w, target_h, canvas_x, canvas_y, canvas_w,
		                             canvas_h);
	} else if (keyed) {
		gl_ck_strip(dp, target_w, target_h);
	}
}

// OpenGL objects can be deleted only on a current context. Without one they are left in place, and
// only the capture source, the weaver and the object itself are freed.
void
gl_destroy_impl(kelvra_dp_gl *dp)
{
	if (wglGetCurrentContext() != nullptr) {
		gl_compose_teardown(dp);
		ogl.DeleteProgram(dp->ck_fill_program);
		ogl.DeleteProgram(dp->ck_strip_program);
		ogl.DeleteFramebuffers(1, &dp->fill_fbo);
		glDeleteTextures(1, &dp->fill_tex);
		ogl.DeleteFramebuffers(1, &dp->strip_fbo);
		glDeleteTextures(1, &dp->strip_tex);
		ogl.DeleteVertexArrays(1, &dp->vao);
		ogl.DeleteFramebuffers(1, &dp->blit_read_fbo);
		gl_zone_release(dp);
	}
	// Without a context only the D3D11 side can go (the members release it).
	kelvra_bg_source_destroy(&dp->bg);
	// The weaver is destroyed before the object that holds its pointer is deleted.
	kelvrapq_gl_destroy(&dp->weaver);
	delete dp;
}

/*
 *
 * The table's entries: nothing throws across them.
 *
 */

void
gl_dp_process_atlas(kvb_display_processor_gl *t,
                 uint32_t atlas,
                 uint32_t view_w,
                 uint32_t view_h,
                 uint32_t cols,
                 uint32_t rows,
                 uint32_t format,
                 uint32_t target_w,
                 uint32_t target_h,
                 int32_t canvas_x,
                 int32_t canvas_y,
                 uint32_t canvas_w,
                 uint32_t canvas_h)
{
	// The weave covers the target, and a single view is blitted over the
	// whole target; the canvas places the desktop and the gate.
	u_guard_call_void("kelvra_dp_gl_process_atlas", [&] {
		gl_process_atlas_impl(gl_dp_of(t), atlas, view_w, view_h, cols, rows, format, target_w, target_h, canvas_x,
		                   canvas_y, canvas_w, canvas_h);
	});
}

// Only records the texture and its size; no OpenGL call is made here.
void
gl_dp_set_background_2d(kvb_display_processor_gl *t, uint32_t texture, uint32_t w, uint32_t h)
{
	kelvra_dp_gl *dp = gl_dp_of(t);
	dp->backdrop = texture;
	dp->backdrop_w = w;
	dp->backdrop_h = h;
}

// Enabling gives the key a default when none is set. In client-present mode compose_wanted is
// turned off; otherwise it follows enable. Since compose_try_init runs only once, a change after
// the first several-view frame does not start or stop a set-up already decided.
void
gl_dp_set_transparent_background(kvb_display_processor_gl *t, bool enable, uint32_t mode)
{
	u_guard_call_void("kelvra_dp_gl_set_transparent_background", [&] {
		kelvra_dp_gl *dp = gl_dp_of(t);
		if (enable && dp->chroma_key == 0) {
			dp->chroma_key = kDefaultChromaKey;
		}
		if (enable && mode == kGlModeClientPresent) {
			dp->compose_wanted = false;
			U_LOG_W("Kelvra GL DP: transparency = client-present (alpha-gate only, no WGC)");
			return;
		}
		dp->compose_wanted = enable;
		if (enable) {
			U_LOG_W("Kelvra GL DP: transparency = compose-under-bg (WGC, deferred interop init)");
		} else {
			U_LOG_I("Kelvra GL DP: transparency disabled");
		}
	});
}

// Read in compose_run_pre_weave_gl to decide whether the desktop is narrowed to the canvas.
void
dp_set_shared_texture_present(kvb_display_processor_gl *t, bool present)
{
	gl_dp_of(t)->shared_texture_present = present;
	U_LOG_W("Kelvra GL DP: shared-texture present = %d (#68)", present ? 1 : 0);
}

// The static hooks that kelvra_dp_forwarders and kelvra_dp_make call for this back end, with the
// zone queries taken from gl_arm_queries.
struct gl_api : gl_arm_queries
{
	using dp = kelvra_dp_gl;
	using table = kvb_display_processor_gl;
	using weaver = kelvrapq_gl;
	static constexpr const char *name = "kelvra_dp_gl";

	static int32_t
	poll(dp *d)
	{
		return backend_state(d->weaver);
	}
	static void
	destroy(dp *d)
	{
		gl_destroy_impl(d);
	}
	static bool
	zone_caps(dp *d, kvb_dp_zone_caps *caps)
	{
		// A null or too-small caps struct, or a weaver without lens support, reports no zone
		// capability.
		if (caps == nullptr || caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE || !has_lens(d->weaver)) {
			return false;
		}
		return kelvra_zone_caps_fill(caps);
	}
	// The canvas is not used: the mask covers the target.
	static bool
	publish_zone(dp *d, uint32_t mask, uint32_t mask_w, uint32_t mask_h, int32_t, int32_t, uint32_t, uint32_t,
	             uint64_t generation)
	{
		return gl_publish_zone_impl(d, mask, mask_w, mask_h, generation);
	}
	static constexpr auto clear_zone = gl_clear_zone_impl;
	static constexpr auto async_lens = kelvrapq_gl_set_async_lens;
	// Without pixel pack buffers every zone readback blocks.
	static const char *
	zone_note()
	{
		return g_pbo_available ? "; pbo=available" : "; pbo=MISSING — blocking readback";
	}
};

// The shared forwarders fill the table first, and the four entries assigned after them are the
// ones the host calls for this back end.
void
gl_init_table(kvb_display_processor_gl *t)
{
	kelvra_dp_forwarders<gl_api>::fill(t);
	kelvra_dp_forwarders<gl_api>::fill_zones(t);
	t->process_atlas = gl_dp_process_atlas;
	t->set_background_2d = gl_dp_set_background_2d;
	t->set_transparent_background = gl_dp_set_transparent_background;
	t->set_shared_texture_present = dp_set_shared_texture_present;
}

} // namespace

// Takes effect only before ensure_gl_loaded first succeeds, since that is where availability is
// decided, once per process.
void
kelvra_dp_gl_hide_pbo_for_tests(bool hide)
{
	g_hide_pbo.store(hide);
}

namespace {

// Loads the entry points first, which needs the host's context current, then has kelvra_dp_make
// create the weaver for hwnd, fill the table and store hwnd on the new object. A failed load
// returns its code with nothing created.
int32_t
gl_factory_impl(HWND hwnd, kvb_display_processor_gl **out)
{
	const int32_t loaded = ensure_gl_loaded();
	if (loaded != 0) {
		return loaded;
	}
	return kelvra_dp_make<gl_api>(
	    "GL", [&](kelvrapq_gl **w) { return kelvrapq_gl_create(5.0, hwnd, 0, 0, w); },
	    [](kelvrapq_gl **w) { kelvrapq_gl_destroy(w); }, gl_init_table,
	    [&](kelvra_dp_gl *dp) {
		    dp->hwnd = hwnd;
	    },
	    out);
}

} // namespace

// The table's first field sits at offset 0, and the table is the object's first member, which
// gl_dp_of relies on.
static_assert(offsetof(kvb_display_processor_gl, struct_size) == 0, "table starts the object");

// The C entry point the host calls with its window handle, which is passed on as an HWND.
extern "C" int32_t
kelvra_dp_factory_gl(void *hwnd, kvb_display_processor_gl **out_dp)
{
	return kelvra_dp_factory_entry("kelvra_dp_factory_gl", out_dp,
	                               [&] { return gl_factory_impl(static_cast<HWND>(hwnd), out_dp); });
}

namespace {

// The transparency path each extension gives; the first one the list has
// wins, the chroma key when none.
struct transparency_row
{
	const char *extension;
	kelvra_dp_gl_transparency path;
};
// Rows are tried in order; with this single row, only WGL_NV_DX_interop2 leads to the compose.
constexpr transparency_row k_transparency_paths[] = {
    {"WGL_NV_DX_interop2", KELVRA_DP_GL_COMPOSE},
};

// Searches a space-separated list for a whole token. For example, looking for WGL_NV_DX_interop in
// "WGL_ARB_x WGL_NV_DX_interop2" finds a match followed by '2', rejects it, searches on past it
// and returns false.
bool
has_extension(const char *list, const char *name)
{
	const size_t n = strlen(name);
	// Advancing by the name's length moves the search past the rejected match.
	for (const char *p = list; (p = strstr(p, name)) != nullptr; p += n) {
		if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) {
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" kelvra_dp_gl_transparency
kelvra_dp_gl_choose_transparency(const char *wgl_extensions)
{
	// A null list, where the extension string could not be read, gives the key path.
	if (wgl_extensions != nullptr) {
		for (const transparency_row &row : k_transparency_paths) {
			if (has_extension(wgl_extensions, row.extension)) {
				return row.path;
			}
		}
	}
	return KELVRA_DP_GL_CHROMA_KEY;
}

// Builds both programs on a local processor and returns true only when all seven uniforms of each
// have a location, then deletes what it made; it needs a current context.
extern "C" bool
kelvra_dp_gl_compose_programs_build_for_tests(void)
{
	if (ensure_gl_loaded() != 0) {
		return false;
	}
	kelvra_dp_gl dp;
	const bool built = compose_init_programs_gl(&dp);
	bool all_found = built;
	for (int i = 0; i < 7; i++) {
		all_found = all_found && dp.compose_at[i] >= 0 && dp.gate_at[i] >= 0;
	}
	ogl.DeleteProgram(dp.compose_program);
	ogl.DeleteProgram(dp.gate_program);
	ogl.DeleteVertexArrays(1, &dp.vao);
	return all_found;
}
