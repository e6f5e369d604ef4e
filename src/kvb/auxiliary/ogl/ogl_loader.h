// The OpenGL entry points past OpenGL 1.1, loaded at run time into one table
// per module (the runtime library and each plug-in that draws with OpenGL
// keep their own), with the few OpenGL 1.1 functions the helpers themselves
// call. Other OpenGL 1.1 functions come from opengl32.dll's import library
// and are called directly by the modules that draw.
//
// The loader and the import helpers import nothing from opengl32.dll: they
// reach it through the copy already loaded into the process (by whoever made
// the context), so that linking them loads no OpenGL into a process that
// never makes a context. Without a loaded opengl32.dll every lookup answers
// null and every load fails.
//
// The list below is the one definition of what is loaded: the table, the
// loader and its names all come from it. Required entries must resolve for
// a load to succeed; optional ones (extensions and the newest core
// functions) stay null when the driver lacks them, and their callers check.
//
// Threads: a load needs a current OpenGL context on the calling thread; the
// table is written only by the load and read afterwards.
#pragma once

#include "kvb_compiler.h"

#include <windows.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Extension tokens the helpers use that older glext.h copies may lack.
#ifndef GL_DEVICE_LUID_EXT
#define GL_DEVICE_LUID_EXT 0x9599
#endif
#ifndef GL_HANDLE_TYPE_OPAQUE_WIN32_EXT
#define GL_HANDLE_TYPE_OPAQUE_WIN32_EXT 0x9587
#endif
#ifndef GL_HANDLE_TYPE_D3D11_IMAGE_KMT_EXT
#define GL_HANDLE_TYPE_D3D11_IMAGE_KMT_EXT 0x958C
#endif
#ifndef GL_DEDICATED_MEMORY_OBJECT_EXT
#define GL_DEDICATED_MEMORY_OBJECT_EXT 0x9581
#endif

// The OpenGL 1.1 functions the helpers call through the table.
typedef GLenum(APIENTRY *ogl_get_error_fn)(void);
typedef const GLubyte *(APIENTRY *ogl_get_string_fn)(GLenum name);
typedef void(APIENTRY *ogl_get_integerv_fn)(GLenum pname, GLint *data);
typedef void(APIENTRY *ogl_delete_textures_fn)(GLsizei n, const GLuint *textures);

// X(required, type, name): name without its "gl" prefix.
#define OGL_FUNCTIONS(X)                                                                                               \
	X(true, ogl_get_error_fn, GetError)                                                                            \
	X(true, ogl_get_string_fn, GetString)                                                                          \
	X(true, ogl_get_integerv_fn, GetIntegerv)                                                                      \
	X(true, ogl_delete_textures_fn, DeleteTextures)                                                                \
	X(true, PFNGLACTIVETEXTUREPROC, ActiveTexture)                                                                 \
	X(true, PFNGLATTACHSHADERPROC, AttachShader)                                                                   \
	X(true, PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                                                             \
	X(true, PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                                                             \
	X(true, PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                                                         \
	X(true, PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                                                             \
	X(true, PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)                                               \
	X(true, PFNGLCOMPILESHADERPROC, CompileShader)                                                                 \
	X(true, PFNGLCREATEPROGRAMPROC, CreateProgram)                                                                 \
	X(true, PFNGLCREATESHADERPROC, CreateShader)                                                                   \
	X(true, PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                                                       \
	X(true, PFNGLDELETEPROGRAMPROC, DeleteProgram)                                                                 \
	X(true, PFNGLDELETESHADERPROC, DeleteShader)                                                                   \
	X(true, PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                                                       \
	X(true, PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)                                                   \
	X(true, PFNGLFRAMEBUFFERTEXTURELAYERPROC, FramebufferTextureLayer)                                             \
	X(true, PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                                                             \
	X(true, PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                                                             \
	X(true, PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                                         \
	X(true, PFNGLGETPROGRAMIVPROC, GetProgramiv)                                                                   \
	X(true, PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                                           \
	X(true, PFNGLGETSHADERIVPROC, GetShaderiv)                                                                     \
	X(true, PFNGLGETSTRINGIPROC, GetStringi)                                                                       \
	X(true, PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                                                       \
	X(true, PFNGLLINKPROGRAMPROC, LinkProgram)                                                                     \
	X(true, PFNGLSHADERSOURCEPROC, ShaderSource)                                                                   \
	X(true, PFNGLTEXIMAGE3DPROC, TexImage3D)                                                                       \
	X(true, PFNGLUNIFORM1FPROC, Uniform1f)                                                                         \
	X(true, PFNGLUNIFORM1IPROC, Uniform1i)                                                                         \
	X(true, PFNGLUNIFORM4FPROC, Uniform4f)                                                                         \
	X(true, PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv)                                                           \
	X(true, PFNGLUSEPROGRAMPROC, UseProgram)                                                                       \
	X(false, PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                                                              \
	X(false, PFNGLCOPYIMAGESUBDATAPROC, CopyImageSubData)                                                          \
	X(false, PFNGLDELETESYNCPROC, DeleteSync)                                                                      \
	X(false, PFNGLFENCESYNCPROC, FenceSync)                                                                        \
	X(false, PFNGLWAITSYNCPROC, WaitSync)                                                                          \
	X(false, PFNGLCREATETEXTURESPROC, CreateTextures)                                                              \
	X(false, PFNGLCREATEMEMORYOBJECTSEXTPROC, CreateMemoryObjectsEXT)                                              \
	X(false, PFNGLDELETEMEMORYOBJECTSEXTPROC, DeleteMemoryObjectsEXT)                                              \
	X(false, PFNGLMEMORYOBJECTPARAMETERIVEXTPROC, MemoryObjectParameterivEXT)                                      \
	X(false, PFNGLIMPORTMEMORYWIN32HANDLEEXTPROC, ImportMemoryWin32HandleEXT)                                      \
	X(false, PFNGLTEXTURESTORAGEMEM2DEXTPROC, TextureStorageMem2DEXT)                                              \
	X(false, PFNGLTEXTURESTORAGEMEM3DEXTPROC, TextureStorageMem3DEXT)                                              \
	X(false, PFNGLGETUNSIGNEDBYTEVEXTPROC, GetUnsignedBytevEXT)

struct ogl_functions
{
	//! Loaded version, major x 10000 + minor; 0 before a load.
	int version;
#define OGL_FIELD(required, type, name) type name;
	OGL_FUNCTIONS(OGL_FIELD)
#undef OGL_FIELD
};

// This module's table.
extern struct ogl_functions ogl;

// The opengl32.dll already loaded into the process, or null; never loads it.
HMODULE
ogl_loaded_opengl32(void);

// An OpenGL function: the loaded opengl32.dll's wglGetProcAddress first (its
// failure values 0, 1, 2, 3 and -1 count as missing), else the export of
// module, or of the loaded opengl32.dll when module is null. Null when no
// opengl32.dll is loaded.
void *
ogl_get_proc_address(const char *name, HMODULE module);

// Loads the table through ogl_get_proc_address with module; needs a current
// context. Returns the loaded version (major x 10000 + minor), 0 when no
// opengl32.dll is loaded, no context is current or a required entry point is
// missing (the table is left cleared then; out_missing, when given, names
// the first missing one).
int
ogl_load_functions(HMODULE module, const char **out_missing);

// Whether the current context lists the extension (GL_NUM_EXTENSIONS names);
// false before a load.
bool
ogl_has_extension(const char *name);

// Compiles a vertex and a fragment shader (the fragment source may come in
// two parts, fs2 null otherwise) and links them into a program; needs a
// current context and a loaded table. Returns 0 when a stage does not
// compile or the program does not link: log (log_size bytes) then holds the
// driver's message and *out_link_failed says which of the two failed.
GLuint
ogl_build_program(const char *vs, const char *fs, const char *fs2, char *log, size_t log_size, bool *out_link_failed);

KVB_EXTERN_C_END
