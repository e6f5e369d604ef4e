// The OpenGL entry-point table of this module and its loader.
#include "ogl_loader.h"

#include <stdio.h>
#include <string.h>

// Resolves OpenGL entry points into this module's table, ogl, and provides small helpers that call
// through it. ogl_get_proc_address finds one function. ogl_load_functions walks the OGL_FUNCTIONS
// list into a local table and publishes it together with the parsed version. ogl_has_extension and
// ogl_build_program read the published table, so they need a successful load on a current context
// first.
struct ogl_functions ogl;

// GetModuleHandleA neither loads the library nor adds a reference, so there is nothing to release
// afterwards.
HMODULE
ogl_loaded_opengl32(void)
{
	return GetModuleHandleA("opengl32.dll");
}

typedef PROC(WINAPI *wgl_get_proc_address_fn)(LPCSTR name);
typedef HGLRC(WINAPI *wgl_get_current_context_fn)(void);

void *
ogl_get_proc_address(const char *name, HMODULE module)
{
	HMODULE opengl32 = ogl_loaded_opengl32();
	if (opengl32 == NULL || name == NULL) {
		return NULL;
	}
	wgl_get_proc_address_fn wgl_get_proc_address =
	    (wgl_get_proc_address_fn)(void *)GetProcAddress(opengl32, "wglGetProcAddress");
	PROC p = wgl_get_proc_address != NULL ? wgl_get_proc_address(name) : NULL;
	// Comparing as intptr_t lets the failure value -1 be checked alongside the small positive
	// ones.
	intptr_t v = (intptr_t)p;
	if (v == 0 || v == 1 || v == 2 || v == 3 || v == -1) {
		p = GetProcAddress(module != NULL ? module : opengl32, name);
	}
	return (void *)p;
}

// Returns major x 10000 + minor, read from the first digit onwards. "4.5 (Compatibility Profile)"
// gives 40005, "OpenGL ES 3.2" gives 30002 and a bare "3" gives 30000. Null, or text with no
// digit, gives 0.
static int
parse_version(const char *text)
{
	int major = 0;
	int minor = 0;
	if (text == NULL) {
		return 0;
	}
	// "4.5 (Compatibility Profile) Mesa ..." or "OpenGL ES 3.2 ...".
	while (*text != '\0' && (*text < '0' || *text > '9')) {
		text++;
	}
	if (sscanf(text, "%d.%d", &major, &minor) < 1) {
		return 0;
	}
	return major * 10000 + minor;
}

int
ogl_load_functions(HMODULE module, const char **out_missing)
{
	// The load fills a local table and assigns ogl only once every required entry and the version
	// are in, so a failed load never writes the global table.
	struct ogl_functions t;
	memset(&t, 0, sizeof(t));
	if (out_missing != NULL) {
		*out_missing = NULL;
	}
	HMODULE opengl32 = ogl_loaded_opengl32();
	wgl_get_current_context_fn get_current_context =
	    opengl32 != NULL ? (wgl_get_current_context_fn)(void *)GetProcAddress(opengl32, "wglGetCurrentContext")
	                     : NULL;
	// Without a current context wglGetProcAddress cannot answer, so the load stops before any
	// lookup.
	if (get_current_context == NULL || get_current_context() == NULL) {
		return 0;
	}
// Entries load in list order. The first missing required entry ends the load and reports its own
// name, for example "glGetError".
#define OGL_LOAD(required, type, name)                                                                                 \
	t.name = (type)ogl_get_proc_address("gl" #name, module);                                                       \
	if ((required) && t.name == NULL) {                                                                            \
		if (out_missing != NULL) {                                                                             \
			*out_missing = "gl" #name;                                                                     \
		}                                                                                                      \
		return 0;                                                                                              \
	}
	OGL_FUNCTIONS(OGL_LOAD)
#undef OGL_LOAD
	t.version = parse_version((const char *)t.GetString(GL_VERSION));
	if (t.version == 0) {
		return 0;
	}
	ogl = t;
	return t.version;
}

// Walks the indexed extension list. ogl is zero-initialised static storage, so before any load the
// null check answers false.
bool
ogl_has_extension(const char *name)
{
	if (ogl.GetStringi == NULL || ogl.GetIntegerv == NULL || name == NULL) {
		return false;
	}
	GLint count = 0;
	ogl.GetIntegerv(GL_NUM_EXTENSIONS, &count);
	for (GLint i = 0; i < count; i++) {
		const char *ext = (const char *)ogl.GetStringi(GL_EXTENSIONS, (GLuint)i);
		if (ext != NULL && strcmp(ext, name) == 0) {
			return true;
		}
	}
	return false;
}

static GLuint
compile_stage(GLenum type, const char *part1, const char *part2, char *log, size_t log_size)
{
	GLuint shader = ogl.CreateShader(type);
	const char *parts[2] = {part1, part2};
	ogl.ShaderSource(shader, part2 != NULL ? 2 : 1, parts, NULL);
	ogl.CompileShader(shader);
	GLint ok = 0;
	ogl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
	if (!ok) {
		ogl.GetShaderInfoLog(shader, (GLsizei)log_size, NULL, log);
		ogl.DeleteShader(shader);
		return 0;
	}
	return shader;
}

// The log is cleared first, so it stays an empty string on success. A vertex failure skips the
// fragment stage, and *out_link_failed becomes true only when linking fails.
GLuint
ogl_build_program(const char *vs_source, const char *fs_source, const char *fs_source2, char *log, size_t log_size,
                  bool *out_link_failed)
{
	memset(log, 0, log_size);
	*out_link_failed = false;
	GLuint vs = compile_stage(GL_VERTEX_SHADER, vs_source, NULL, log, log_size);
	GLuint fs = vs != 0 ? compile_stage(GL_FRAGMENT_SHADER, fs_source, fs_source2, log, log_size) : 0;
	if (vs == 0 || fs == 0) {
		if (vs != 0) {
			ogl.DeleteShader(vs);
		}
		return 0;
	}
	GLuint program = ogl.CreateProgram();
	ogl.AttachShader(program, vs);
	ogl.AttachShader(program, fs);
	ogl.LinkProgram(program);
	// Attached shaders are only flagged for deletion, so they live on with the program and are
	// freed along with it.
	ogl.DeleteShader(vs);
	ogl.DeleteShader(fs);
	GLint ok = 0;
	ogl.GetProgramiv(program, GL_LINK_STATUS, &ok);
	if (!ok) {
		ogl.GetProgramInfoLog(program, (GLsizei)log_size, NULL, log);
		ogl.DeleteProgram(program);
		*out_link_failed = true;
		return 0;
	}
	return program;
}
