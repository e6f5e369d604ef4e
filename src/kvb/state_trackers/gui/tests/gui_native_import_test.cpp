// The debug GUI's import of native images over a driver that imports shared
// memory (the tests' own memory-object driver on the real context; Wine's
// OpenGL has no GL_EXT_memory_object_win32): the handles it duplicates for
// the driver are closed again, and a GL error in any step fails the import
// with nothing left behind.
#include "gui_ogl.h"

#include "gl_test_context.h"
#include "ogl_loader.h"
#include "ogl_memory_driver.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void *
get_proc(const char *name)
{
	return ogl_get_proc_address(name, ogl_loaded_opengl32());
}

bool
handle_open(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

TEST(GuiNativeImport, DuplicatedHandlesAreClosedAndGlErrorsFailTheImport)
{
	hvn_test::gl_test_context ctx;
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	ASSERT_TRUE(gui_gl_load(get_proc));
	ASSERT_GT(ogl.version, 0) << "the GUI loads the import's functions";
	if (ogl.CreateTextures == nullptr) {
		GTEST_SKIP() << "this OpenGL has no glCreateTextures";
	}
	struct row
	{
		const char *label;
		memory_driver::step fail_at;
		uint32_t fail_on_image;
		uint32_t imports; // import calls the driver sees
		bool kmt;         // legacy share handles
	} rows[] = {
	    {"all steps succeed", memory_driver::NONE, 0, 3, false},
	    {"second import refused", memory_driver::IMPORT, 1, 2, false},
	    {"third storage refused", memory_driver::STORAGE, 2, 3, false},
	    {"legacy share handles", memory_driver::NONE, 0, 3, true},
	};
	for (const row &r : rows) {
		memory_driver::installed driver;
		memory_driver::fail_at = r.fail_at;
		memory_driver::fail_on_image = r.fail_on_image;
		gui_gl.has_memory_object_win32 = true;
		HANDLE sources[3] = {};
		kvb_image_native images[3] = {};
		for (uint32_t i = 0; i < 3; i++) {
			sources[i] = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
			ASSERT_NE(sources[i], nullptr);
			images[i].handle = sources[i];
			images[i].size = 65536;
			images[i].use_dedicated_allocation = true;
			images[i].is_kmt_handle = r.kmt;
		}
		kvb_swapchain_create_info info = {};
		info.width = 16;
		info.height = 16;
		info.face_count = 1;
		info.array_size = 1;
		info.mip_count = 1;
		info.format = 43;
		const bool succeeds = r.fail_at == memory_driver::NONE;
		struct gui_native_import imp;
		bool cpu_copy = true;
		EXPECT_EQ(gui_native_import(images, 3, &info, &imp, &cpu_copy), succeeds) << r.label;
		EXPECT_FALSE(cpu_copy) << r.label;
		EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << r.label << ": the import leaves an error behind";

		ASSERT_EQ(memory_driver::imported.size(), r.imports) << r.label;
		for (size_t i = 0; i < memory_driver::imported.size(); i++) {
			if (r.kmt) {
				// A legacy share handle is a name: passed as it is, typed so.
				EXPECT_EQ(memory_driver::imported[i], sources[i]) << r.label;
				EXPECT_EQ(memory_driver::handle_types[i], (GLenum)GL_HANDLE_TYPE_D3D11_IMAGE_KMT_EXT) << r.label;
				continue;
			}
			EXPECT_EQ(memory_driver::handle_types[i], (GLenum)GL_HANDLE_TYPE_OPAQUE_WIN32_EXT) << r.label;
			EXPECT_NE(memory_driver::imported[i], sources[i]) << r.label << ": the driver got the caller's handle";
			EXPECT_FALSE(handle_open(memory_driver::imported[i]))
			    << r.label << ": the duplicate of image " << i << " stays open";
		}
		for (HANDLE h : sources) {
			EXPECT_TRUE(handle_open(h)) << r.label << ": the caller's handle was closed";
			CloseHandle(h);
		}
		if (succeeds) {
			EXPECT_NE(imp.textures[2], 0u) << r.label;
			EXPECT_TRUE(memory_driver::deleted.empty()) << r.label;
			gui_native_release(&imp);
		} else {
			EXPECT_EQ(imp.textures[0], 0u) << r.label << ": nothing is left made";
			EXPECT_EQ(imp.memory_objects[0], 0u) << r.label;
		}
		EXPECT_EQ(memory_driver::deleted, (std::vector<GLuint>{1, 2, 3})) << r.label;
	}
	gui_gl.has_memory_object_win32 = false;
}

} // namespace
