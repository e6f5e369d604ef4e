// The OpenGL weaver of the PQ runtime stand-in (tests only). Even output
// columns (counted on the framebuffer) come from the left half of the
// side-by-side input, odd ones from the right half, each view scaled to the
// current viewport. It restores the state it changes.

#include "pq_standin_weaver_gl.h"

#include "ogl_loader.h"

#include <stdio.h>
#include <stdlib.h>

// Vertex IDs 0, 1 and 2 give uv (0,0), (2,0), (0,2) and positions (-1,-1), (3,-1), (-1,3). That
// makes one triangle covering the whole viewport, with no vertex data.
static const char k_vs[] = "#version 330 core\n"
                           "void main() {\n"
                           "  vec2 uv = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
                           "  gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);\n"
                           "}\n";

// dims: view width, view height, viewport width, viewport height;
// origin: the viewport's origin on the framebuffer.
static const char k_fs[] = "#version 330 core\n"
                           "uniform sampler2D views;\n"
                           "uniform vec4 dims;\n"
                           "uniform vec4 origin;\n"
                           "out vec4 colour;\n"
                           "void main() {\n"
                           "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
                           "  ivec4 d = ivec4(dims);\n"
                           "  ivec2 local = p - ivec2(origin.xy);\n"
                           "  int sx = min(local.x * d.x / max(d.z, 1), max(d.x, 1) - 1);\n"
                           "  int sy = min(local.y * d.y / max(d.w, 1), max(d.y, 1) - 1);\n"
                           "  int view = p.x % 2;\n"
                           "  colour = texelFetch(views, ivec2(sx + view * d.x, sy), 0);\n"
                           "}\n";

// Native OpenGL weaver state: the program and VAO it owns, cached uniform locations, and the name
// and one-view size of the caller's input texture, which it never deletes.
struct pq_standin_gl_weaver
{
	GLuint program;
	GLuint vao;
	GLint views_at;
	GLint dims_at;
	GLint origin_at;
	uint32_t input;
	uint32_t view_width;
	uint32_t view_height;
};

pq_standin_gl_weaver *
pq_standin_gl_weaver_create(void)
{
	// The program and VAO are made in the current context, so one is needed.
	if (wglGetCurrentContext() == NULL) {
		return NULL;
	}
	const char *missing = NULL;
	// GL entry points are loaded only while ogl.version is still 0; on failure the name reported
	// missing is printed.
	if (ogl.version == 0 && ogl_load_functions(GetModuleHandleW(L"opengl32.dll"), &missing) == 0) {
		fprintf(stderr, "pq_standin_gl_weaver: entry points missing (%s)\n", missing ? missing : "?");
		return NULL;
	}
	pq_standin_gl_weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return NULL;
	}
	char log[512];
	bool link_failed = false;
	w->program = ogl_build_program(k_vs, k_fs, NULL, log, sizeof(log), &link_failed);
	if (w->program == 0) {
		fprintf(stderr, "pq_standin_gl_weaver: %s\n", log);
		free(w);
		return NULL;
	}
	w->views_at = ogl.GetUniformLocation(w->program, "views");
	w->dims_at = ogl.GetUniformLocation(w->program, "dims");
	w->origin_at = ogl.GetUniformLocation(w->program, "origin");
	// A core profile draws only with a VAO bound, even with no vertex attributes.
	ogl.GenVertexArrays(1, &w->vao);
	return w;
}

void
pq_standin_gl_weaver_destroy(pq_standin_gl_weaver *w)
{
	if (w == NULL) {
		return;
	}
	// Without a current context the GL names cannot be deleted, so only the struct is freed.
	if (wglGetCurrentContext() != NULL) {
		ogl.DeleteVertexArrays(1, &w->vao);
		ogl.DeleteProgram(w->program);
	}
	free(w);
}

void
pq_standin_gl_weaver_set_input(pq_standin_gl_weaver *w, uint32_t texture, uint32_t width, uint32_t height)
{
	w->input = texture;
	w->view_width = width;
	w->view_height = height;
}

bool
pq_standin_gl_weaver_weave(pq_standin_gl_weaver *w)
{
	GLint viewport[4] = {0, 0, 0, 0};
	glGetIntegerv(GL_VIEWPORT, viewport);
	// A texture name of 0 means no input has been set.
	if (w->input == 0 || viewport[2] < 1 || viewport[3] < 1) {
		return false;
	}
	GLint program = 0, vao = 0, unit = 0, texture = 0;
	glGetIntegerv(GL_CURRENT_PROGRAM, &program);
	glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
	glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
	// Unit 0 is made active before its 2D binding is read, so the saved texture is unit 0's, the
	// one about to be replaced.
	ogl.ActiveTexture(GL_TEXTURE0);
	glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
	const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST),
	                cull = glIsEnabled(GL_CULL_FACE);
	// Blending, depth test and culling could mix or discard the triangle's pixels.
	glDisable(GL_BLEND);
	glDisable(GL_DEPTH_TEST);
	glDisable(GL_CULL_FACE);

	ogl.UseProgram(w->program);
	ogl.BindVertexArray(w->vao);
	glBindTexture(GL_TEXTURE_2D, w->input);
	ogl.Uniform1i(w->views_at, 0);
	// E.g. views 960 wide drawn into a 1920-wide viewport at x 0: pixel x 1001 has local x 1001
	// and source column 1001 × 960 / 1920 = 500. Odd parity picks the right view, so it fetches
	// column 500 + 960 = 1460.
	ogl.Uniform4f(w->dims_at, (float)w->view_width, (float)w->view_height, (float)viewport[2], (float)viewport[3]);
	// Parity is taken on the framebuffer column, so with a viewport at x 1 its first column shows
	// the right view.
	ogl.Uniform4f(w->origin_at, (float)viewport[0], (float)viewport[1], 0.0f, 0.0f);
	glDrawArrays(GL_TRIANGLES, 0, 3);

	// The texture is rebound while unit 0 is still active, and only then is the saved unit
	// restored; the reverse order would put it on the wrong unit.
	glBindTexture(GL_TEXTURE_2D, (GLuint)texture);
	ogl.ActiveTexture((GLenum)unit);
	ogl.BindVertexArray((GLuint)vao);
	ogl.UseProgram((GLuint)program);
	if (blend) {
		glEnable(GL_BLEND);
	}
	if (depth) {
		glEnable(GL_DEPTH_TEST);
	}
	if (cull) {
		glEnable(GL_CULL_FACE);
	}
	return true;
}
