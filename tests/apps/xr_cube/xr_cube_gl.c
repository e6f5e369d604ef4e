// hvn_xr_cube's OpenGL part (XR_KHR_opengl_enable): a hidden window of its
// own with a WGL context at the version the runtime's graphics requirements
// ask for, a framebuffer per swapchain image, and the lit cube drawn with
// GLSL compiled at run time, the same picture as the other parts draw.
// Faces turned away from the eye are dropped in the fragment shader.
#include "xr_cube.h"

#include <stdio.h>
#include <string.h>

// The few OpenGL entry points past 1.1 the cube needs.
#define GL_FUNCS(X)                                                                                                    \
	X(PFNGLCREATESHADERPROC, glCreateShader)                                                                       \
	X(PFNGLSHADERSOURCEPROC, glShaderSource)                                                                       \
	X(PFNGLCOMPILESHADERPROC, glCompileShader)                                                                     \
	X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                                         \
	X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                                               \
	X(PFNGLDELETESHADERPROC, glDeleteShader)                                                                       \
	X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                                                     \
	X(PFNGLATTACHSHADERPROC, glAttachShader)                                                                       \
	X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                                         \
	X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                                                       \
	X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                                                     \
	X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                                           \
	X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                                           \
	X(PFNGLUNIFORM4FVPROC, glUniform4fv)                                                                           \
	X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)                                                               \
	X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                                                                 \
	X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                                                                 \
	X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)                                                           \
	X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                                                 \
	X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                                                 \
	X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                                                       \
	X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                                                   \
	X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)

// Holds all OpenGL state for the run; a NULL rc means no context exists, so the destroy functions
// skip every GL call, and a zero entry in fbos means no framebuffer was made for that view and
// image.
struct gl_part
{
	PFN_xrGetOpenGLGraphicsRequirementsKHR get_requirements;
	HWND hwnd;
	HDC dc;
	HGLRC rc;
	XrGraphicsBindingOpenGLWin32KHR binding;
	GLuint program;
	GLuint vao;
	GLint u_mvp, u_eye, u_light, u_colour;
	// Indexed by view, then by swapchain image index, so it only covers views below MAX_VIEWS and
	// images below MAX_IMAGES.
	GLuint fbos[MAX_VIEWS][MAX_IMAGES];
	bool srgb;
#define GL_FIELD(type, name) type name;
	GL_FUNCS(GL_FIELD)
#undef GL_FIELD
};

// Static storage starts every handle, name and pointer at zero, which is what the destroy
// functions test to see what was created; there is only one of these, so only one OpenGL part can
// be live at a time.
static struct gl_part g_gl;

// Takes no vertex attributes: the 36 vertices of a cube spanning -1 to 1 come from gl_VertexID,
// six per face. For id 7: face 1, k 1, axis 0, s -1, so n is (-1,0,0), u is (0,1,0), v =
// cross(n,u) = (0,0,-1), cx 1, cy -1, and p = n + u - v = (-1,1,1). v_facing is positive only when
// the eye lies on the outward side of the face's plane.
static const char k_cube_vs[] =
    "#version 330 core\n"
    "uniform mat4 mvp;\n"
    "uniform vec4 eye;    // the eye in object space\n"
    "out vec3 v_normal;\n"
    "out float v_facing;\n"
    "void main() {\n"
    "  int id = gl_VertexID;\n"
    "  int face = id / 6;\n"
    "  int k = id - face * 6;\n"
    "  int axis = face >> 1;\n"
    "  float s = (face & 1) != 0 ? -1.0 : 1.0;\n"
    "  vec3 n = vec3(axis == 0 ? s : 0.0, axis == 1 ? s : 0.0, axis == 2 ? s : 0.0);\n"
    "  float cx = (k == 1 || k == 2 || k == 4) ? 1.0 : -1.0;\n"
    "  float cy = (k == 2 || k == 4 || k == 5) ? 1.0 : -1.0;\n"
    "  vec3 u = abs(n.x) > 0.5 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);\n"
    "  vec3 v = cross(n, u);\n"
    "  vec3 p = n + cx * u + cy * v;\n"
    "  v_normal = n;\n"
    "  v_facing = dot(n, eye.xyz - p);\n"
    "  gl_Position = mvp * vec4(p, 1.0);\n"
    "}\n";

// Light is a quarter ambient plus up to three quarters Lambert: a face turned from the light gets
// 0.25 of the view's colour, one facing it squarely gets all of it. Because the cube is convex,
// the faces that survive the discard never overlap on screen, so no depth test is needed.
static const char k_cube_fs[] =
    "#version 330 core\n"
    "uniform vec4 light;  // direction towards the light, object space\n"
    "uniform vec4 colour; // this view's colour\n"
    "in vec3 v_normal;\n"
    "in float v_facing;\n"
    "out vec4 o_color;\n"
    "void main() {\n"
    "  if (v_facing <= 0.0) {\n"
    "    discard;\n"
    "  }\n"
    "  float lambert = max(dot(normalize(v_normal), normalize(light.xyz)), 0.0);\n"
    "  o_color = vec4(colour.rgb * (0.25 + 0.75 * lambert), 1.0);\n"
    "}\n";

// Must run once the instance exists. a->gl is pointed at g_gl before the lookup can fail.
static int
gl_load(struct app *a)
{
	a->gl = &g_gl;
	XrResult r = xrGetInstanceProcAddr(a->instance, "xrGetOpenGLGraphicsRequirementsKHR",
	                                   (PFN_xrVoidFunction *)&g_gl.get_requirements);
	if (XR_FAILED(r) || g_gl.get_requirements == NULL) {
		return fail_xr(a, "xrGetOpenGLGraphicsRequirementsKHR", r, "not resolved by the runtime");
	}
	return 0;
}

// Queries the graphics requirements before any session is created, then makes a window only to own
// a device context, makes a WGL context current on this thread and resolves the entry points past
// 1.1 against it. Only the minimum version is enforced; the maximum is printed.
static int
gl_create_device(struct app *a)
{
	struct gl_part *g = a->gl;
	XrGraphicsRequirementsOpenGLKHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
	XrResult r = g->get_requirements(a->instance, a->system, &req);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetOpenGLGraphicsRequirementsKHR", r, NULL);
	}
	printf("OpenGL graphics requirements: version %u.%u to %u.%u\n", XR_VERSION_MAJOR(req.minApiVersionSupported),
	       XR_VERSION_MINOR(req.minApiVersionSupported), XR_VERSION_MAJOR(req.maxApiVersionSupported),
	       XR_VERSION_MINOR(req.maxApiVersionSupported));

	WNDCLASSW wc = {0};
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = GetModuleHandleW(NULL);
	wc.lpszClassName = L"hvn_xr_cube_gl";
	// A private DC keeps the handle from GetDC valid, with its pixel format, for as long as the
	// window lives, which the context and the session binding rely on.
	wc.style = CS_OWNDC;
	RegisterClassW(&wc);
	// Never shown: there is no WS_VISIBLE and no ShowWindow call.
	g->hwnd = CreateWindowExW(0, wc.lpszClassName, L"hvn_xr_cube (OpenGL)", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, NULL,
	                          NULL, wc.hInstance, NULL);
	if (g->hwnd == NULL) {
		return fail_msg("CreateWindowExW: error %lu", (unsigned long)GetLastError());
	}
	g->dc = GetDC(g->hwnd);
	PIXELFORMATDESCRIPTOR pfd = {0};
	pfd.nSize = sizeof(pfd);
	pfd.nVersion = 1;
	pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
	pfd.iPixelType = PFD_TYPE_RGBA;
	pfd.cColorBits = 32;
	pfd.cDepthBits = 24;
	if (!SetPixelFormat(g->dc, ChoosePixelFormat(g->dc, &pfd), &pfd)) {
		return fail_msg("SetPixelFormat: error %lu", (unsigned long)GetLastError());
	}
	// A plain wglCreateContext context; its reported version is what gets checked. For "4.6.0 ..."
	// sscanf gives 4 and 6, and XR_MAKE_VERSION(4, 6, 0) is compared against the minimum with the
	// patch set to zero.
	g->rc = wglCreateContext(g->dc);
	if (g->rc == NULL || !wglMakeCurrent(g->dc, g->rc)) {
		return fail_msg("wglCreateContext: error %lu", (unsigned long)GetLastError());
	}
	// glGetString needs a current context, hence after wglMakeCurrent.
	const char *version = (const char *)glGetString(GL_VERSION);
	int major = 0, minor = 0;
	if (version == NULL || sscanf(version, "%d.%d", &major, &minor) != 2) {
		return fail_msg("the OpenGL context reports no version");
	}
	if (XR_MAKE_VERSION(major, minor, 0) < req.minApiVersionSupported) {
		return fail_msg("OpenGL %d.%d is below the runtime's minimum", major, minor);
	}
	printf("OpenGL context: %s (%s)\n", version, (const char *)glGetString(GL_RENDERER));
// wglGetProcAddress only resolves with a current context, so this expansion must stay after
// wglMakeCurrent; the first missing function ends setup.
#define GL_RESOLVE(type, name)                                                                                         \
	g->name = (type)(void *)wglGetProcAddress(#name);                                                                    \
	if (g->name == NULL) {                                                                                         \
		return fail_msg("OpenGL function %s is missing", #name);                                               \
	}
	GL_FUNCS(GL_RESOLVE)
#undef GL_RESOLVE
	return 0;
}

// The binding lives in g_gl, not on the stack, so the returned pointer stays valid after this
// returns; it names the DC and context made current by gl_create_device.
static const void *
gl_session_binding(struct app *a)
{
	struct gl_part *g = a->gl;
	g->binding = (XrGraphicsBindingOpenGLWin32KHR){XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR};
	g->binding.hDC = g->dc;
	g->binding.hGLRC = g->rc;
	return &g->binding;
}

// GL_SRGB8_ALPHA8 when the runtime offers it, else its first choice.
static int64_t
gl_pick_format(const int64_t *formats, uint32_t count)
{
	// The first match wins; with no match the runtime's own first entry is taken.
	for (uint32_t i = 0; i < count; i++) {
		if (formats[i] == 0x8C43) {
			return formats[i];
		}
	}
	return formats[0];
}

// Returns the shader name, or 0 after logging; logs longer than 511 characters are cut, and the
// buffer stays NUL-terminated.
static GLuint
compile(struct gl_part *g, GLenum type, const char *source)
{
	GLuint s = g->glCreateShader(type);
	g->glShaderSource(s, 1, &source, NULL);
	g->glCompileShader(s);
	GLint ok = 0;
	g->glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
	if (!ok) {
		char log[512] = {0};
		g->glGetShaderInfoLog(s, sizeof(log), NULL, log);
		fail_msg("GLSL %s shader: %s", type == GL_VERTEX_SHADER ? "vertex" : "fragment", log);
		g->glDeleteShader(s);
		return 0;
	}
	return s;
}

// The fragment shader is compiled only when the vertex shader was, and a failed compile deletes
// whatever was made and returns 1.
static int
gl_create_pipeline(struct app *a)
{
	struct gl_part *g = a->gl;
	GLuint vs = compile(g, GL_VERTEX_SHADER, k_cube_vs);
	GLuint fs = vs != 0 ? compile(g, GL_FRAGMENT_SHADER, k_cube_fs) : 0;
	if (fs == 0) {
		if (vs != 0) {
			g->glDeleteShader(vs);
		}
		return 1;
	}
	g->program = g->glCreateProgram();
	g->glAttachShader(g->program, vs);
	g->glAttachShader(g->program, fs);
	g->glLinkProgram(g->program);
	// Deleting attached shaders only flags them; GL frees them with the program, so they no longer
	// need tracking.
	g->glDeleteShader(vs);
	g->glDeleteShader(fs);
	GLint ok = 0;
	g->glGetProgramiv(g->program, GL_LINK_STATUS, &ok);
	if (!ok) {
		// The unlinked program stays in g->program, and gl_destroy_device deletes it.
		return fail_msg("linking the cube program");
	}
	// A name the linker dropped gives -1, and GL ignores uniform calls made with location -1.
	g->u_mvp = g->glGetUniformLocation(g->program, "mvp");
	g->u_eye = g->glGetUniformLocation(g->program, "eye");
	g->u_light = g->glGetUniformLocation(g->program, "light");
	g->u_colour = g->glGetUniformLocation(g->program, "colour");
	// An empty vertex array object, bound for each draw; the shader reads nothing from it.
	g->glGenVertexArrays(1, &g->vao);
	// The same value gl_pick_format prefers; gl_render reads this to turn on sRGB encoding.
	g->srgb = a->format == 0x8C43;
	return 0;
}

// Wraps each texture of view v's swapchain in its own framebuffer as colour attachment 0 and
// checks it is complete. image_count must not exceed MAX_IMAGES, the size of images and of each
// fbos row.
static int
gl_setup_images(struct app *a, uint32_t v)
{
	struct gl_part *g = a->gl;
	struct view_target *t = &a->targets[v];
	XrSwapchainImageOpenGLKHR images[MAX_IMAGES];
	// OpenXR needs every element's type set before the runtime fills the array.
	for (uint32_t i = 0; i < t->image_count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR;
	}
	XrResult r = xrEnumerateSwapchainImages(t->swapchain, t->image_count, &t->image_count,
	                                        (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < t->image_count; i++) {
		if (images[i].image == 0) {
			return fail_msg("swapchain %u image %u has no texture", v, i);
		}
		g->glGenFramebuffers(1, &g->fbos[v][i]);
		g->glBindFramebuffer(GL_FRAMEBUFFER, g->fbos[v][i]);
		g->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, images[i].image, 0);
		GLenum status = g->glCheckFramebufferStatus(GL_FRAMEBUFFER);
		// Unbound before the status is judged, so a failure leaves the default framebuffer bound.
		g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
		if (status != GL_FRAMEBUFFER_COMPLETE) {
			return fail_msg("swapchain %u image %u: framebuffer incomplete (0x%x)", v, i, (unsigned)status);
		}
	}
	return 0;
}

// image_index holds the image acquired for each view and selects its framebuffer. Every view gets
// a clear, the four uniforms and one 36-vertex draw, and the GL state touched here is reset
// afterwards.
static int
gl_render(struct app *a, const XrView *views, double t, const uint32_t *image_index)
{
	struct gl_part *g = a->gl;
	if (g->srgb) {
		// GL encodes into an sRGB image only when asked to.
		glEnable(GL_FRAMEBUFFER_SRGB);
	}
	// The framebuffers carry only a colour attachment, and face removal happens in the fragment
	// shader, so neither test is wanted.
	glDisable(GL_DEPTH_TEST);
	glDisable(GL_CULL_FACE);
	for (uint32_t v = 0; v < a->view_count; v++) {
		const struct view_target *tg = &a->targets[v];
		g->glBindFramebuffer(GL_FRAMEBUFFER, g->fbos[v][image_index[v]]);
		glViewport(0, 0, tg->width, tg->height);
		// Alternates by view parity: views 0 and 2 take entry 0, view 1 takes entry 1.
		const float *cc = k_clear_colour[v % 2];
		glClearColor(cc[0], cc[1], cc[2], cc[3]);
		glClear(GL_COLOR_BUFFER_BIT);
		struct push_params pc;
		// pc supplies the matrix and the three vectors handed to the shader below.
		cube_params(a, views, t, &views[v].pose, v, CLIP_Y_UP, &pc);
		g->glUseProgram(g->program);
		// GL_FALSE means no transpose, so pc.mvp.m must already be column-major.
		g->glUniformMatrix4fv(g->u_mvp, 1, GL_FALSE, pc.mvp.m);
		g->glUniform4fv(g->u_eye, 1, pc.eye);
		g->glUniform4fv(g->u_light, 1, pc.light);
		g->glUniform4fv(g->u_colour, 1, pc.colour);
		g->glBindVertexArray(g->vao);
		glDrawArrays(GL_TRIANGLES, 0, 36);
	}
	g->glBindVertexArray(0);
	g->glUseProgram(0);
	g->glBindFramebuffer(GL_FRAMEBUFFER, 0);
	// Disabling when it was never enabled changes nothing, so this needs no srgb test.
	glDisable(GL_FRAMEBUFFER_SRGB);
	// The runtime samples the images on its own context of the share group.
	glFinish();
	return 0;
}

// Needs a live context, so it returns early without one. Every entry is zeroed after deletion, so
// a second call deletes nothing and gl_setup_images can fill the table again.
static void
gl_destroy_images(struct app *a)
{
	struct gl_part *g = a->gl;
	if (g == NULL || g->rc == NULL) {
		return;
	}
	for (uint32_t v = 0; v < MAX_VIEWS; v++) {
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			if (g->fbos[v][i] != 0) {
				g->glDeleteFramebuffers(1, &g->fbos[v][i]);
				g->fbos[v][i] = 0;
			}
		}
	}
}

// GL objects are deleted while the context is still current; the context is then released before
// the DC, and the DC before the window that owns it. Each handle is cleared, so repeat calls do
// nothing.
static void
gl_destroy_device(struct app *a)
{
	struct gl_part *g = a->gl;
	if (g == NULL) {
		return;
	}
	if (g->rc != NULL) {
		if (g->program != 0) {
			g->glDeleteProgram(g->program);
		}
		if (g->vao != 0) {
			g->glDeleteVertexArrays(1, &g->vao);
		}
		wglMakeCurrent(NULL, NULL);
		wglDeleteContext(g->rc);
		g->rc = NULL;
	}
	if (g->dc != NULL) {
		ReleaseDC(g->hwnd, g->dc);
		g->dc = NULL;
	}
	if (g->hwnd != NULL) {
		DestroyWindow(g->hwnd);
		g->hwnd = NULL;
	}
}

// Ends with a zero entry.
static const int64_t k_gl_depth_formats[] = {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT32F,
                                             GL_DEPTH24_STENCIL8, GL_DEPTH32F_STENCIL8, GL_DEPTH_COMPONENT32, 0};

// Reports each image's internal format by binding it and reading level 0; out needs room for count
// entries, and count must not exceed MAX_IMAGES.
static int
gl_image_formats(struct app *a, XrSwapchain sc, uint32_t count, int64_t *out)
{
	XrSwapchainImageOpenGLKHR images[MAX_IMAGES];
	for (uint32_t i = 0; i < count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR;
	}
	XrResult r = xrEnumerateSwapchainImages(sc, count, &count, (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < count; i++) {
		if (images[i].image == 0) {
			return fail_msg("image %u has no texture", i);
		}
		GLint internal = 0;
		// Uses the current context from gl_create_device and leaves unit 0's 2D binding at zero
		// afterwards.
		glBindTexture(GL_TEXTURE_2D, images[i].image);
		glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
		glBindTexture(GL_TEXTURE_2D, 0);
		out[i] = internal;
	}
	return 0;
}

// The calls depend on one another: load fills the requirements pointer that create_device calls,
// and create_device makes the context that session_binding, create_pipeline, setup_images and
// render all use.
const struct gfx_api gfx_opengl = {
    .name = "opengl",
    .extension = XR_KHR_OPENGL_ENABLE_EXTENSION_NAME,
    .load = gl_load,
    .create_device = gl_create_device,
    .session_binding = gl_session_binding,
    .pick_format = gl_pick_format,
    .create_pipeline = gl_create_pipeline,
    .setup_images = gl_setup_images,
    .render = gl_render,
    .destroy_images = gl_destroy_images,
    .destroy_device = gl_destroy_device,
    .image_formats = gl_image_formats,
    .depth_formats = k_gl_depth_formats,
};
