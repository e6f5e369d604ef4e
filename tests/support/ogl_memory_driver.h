// A memory-object driver of the tests' own for the OpenGL import: the
// tests of the import helpers and of the debug GUI's import run it on a
// real context whose driver lacks GL_EXT_memory_object_win32 (Wine's).
#pragma once

#include "ogl_loader.h"

#include <windows.h>

#include <cstdint>
#include <vector>

// The memory-object entry points of a driver that has them, written after
// GL_EXT_memory_object(_win32): memory-object names are handed out by the
// driver, an import takes an NT handle without taking it over. Each step can
// be made to raise a real GL error on the test's context (an invalid enum),
// as a driver refusing it would. Texture names are the context's own.
namespace memory_driver {

enum step
{
	NONE,
	DEDICATED,
	IMPORT,
	STORAGE,
};

inline step fail_at = NONE;
inline uint32_t fail_on_image = 0;
inline std::vector<HANDLE> imported;
inline std::vector<bool> open_at_import;
inline std::vector<GLenum> handle_types;
inline std::vector<GLuint> deleted;
inline GLuint next_memory = 1;

inline void
raise_if(step s, GLuint memory)
{
	if (fail_at == s && memory == fail_on_image + 1) {
		glEnable(0xFFFF); // GL_INVALID_ENUM
	}
}

inline void APIENTRY
create_memory(GLsizei n, GLuint *names)
{
	for (GLsizei i = 0; i < n; i++) {
		names[i] = next_memory + (GLuint)i;
	}
}

inline void APIENTRY
delete_memory(GLsizei n, const GLuint *names)
{
	deleted.insert(deleted.end(), names, names + n);
}

inline void APIENTRY
parameter(GLuint memory, GLenum, const GLint *)
{
	raise_if(DEDICATED, memory);
}

inline void APIENTRY
import(GLuint memory, GLuint64, GLenum type, void *handle)
{
	DWORD flags = 0;
	imported.push_back((HANDLE)handle);
	handle_types.push_back(type);
	open_at_import.push_back(GetHandleInformation((HANDLE)handle, &flags) != 0);
	raise_if(IMPORT, memory);
}

inline void APIENTRY
storage_2d(GLuint, GLsizei, GLenum, GLsizei, GLsizei, GLuint memory, GLuint64)
{
	raise_if(STORAGE, memory);
}

inline void APIENTRY
storage_3d(GLuint, GLsizei, GLenum, GLsizei, GLsizei, GLsizei, GLuint memory, GLuint64)
{
	raise_if(STORAGE, memory);
}

// Puts the entry points into the table for the test's time.
struct installed
{
	ogl_functions saved = ogl;
	installed()
	{
		ogl.CreateMemoryObjectsEXT = create_memory;
		ogl.DeleteMemoryObjectsEXT = delete_memory;
		ogl.MemoryObjectParameterivEXT = parameter;
		ogl.ImportMemoryWin32HandleEXT = import;
		ogl.TextureStorageMem2DEXT = storage_2d;
		ogl.TextureStorageMem3DEXT = storage_3d;
		imported.clear();
		open_at_import.clear();
		handle_types.clear();
		deleted.clear();
	}
	~installed() { ogl = saved; }
};

} // namespace memory_driver
