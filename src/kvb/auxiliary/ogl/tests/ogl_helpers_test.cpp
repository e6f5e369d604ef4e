// The OpenGL helpers: the VkFormat conversion and target tables as the
// import uses them, the loader on a real context, and the import's clear
// refusal on a driver without shared-memory import (Wine's OpenGL has no
// GL_EXT_memory_object_win32), and the import's handles and failures over
// a memory-object driver of the test's own.
#include "ogl_import.h"
#include "ogl_loader.h"

#include "gl_test_context.h"
#include "log_capture.h"
#include "ogl_memory_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Tests the OpenGL helpers. The VkFormat and target tables are checked case by case, and the
// loader and program builder run on a real context from gl_test_context. The import is tested both
// on a driver without memory-object import and over ogl_memory_driver, whose fail_at and
// fail_on_image choose a step to fail and whose imported, open_at_import and deleted records the
// test checks afterwards. log_capture counts the warnings and errors each case produces.
struct format_case
{
	uint64_t vk;
	uint32_t gl;
	// Whether the unknown-format warning must appear exactly once for this value.
	bool warns;
};

// Each case gets its own log_capture, so a warning counts only toward its own format. The values 2
// and 1000 appear in neither case group of ogl_vk_format_to_gl and must warn; the silent-zero
// group must not.
TEST(OglFormat, VkFormatsConvertAsTheTableSays)
{
	const format_case cases[] = {
	    {23, 0x8051, false},  {29, 0x8C41, false},  {37, 0x8058, false},  {43, 0x8C43, false},
	    {64, 0x8059, false},  {84, 0x8054, false},  {90, 0x881B, false},  {91, 0x805B, false},
	    {97, 0x881A, false},  {124, 0x81A5, false}, {126, 0x8CAC, false}, {129, 0x88F0, false},
	    {130, 0x8CAD, false}, {4, 0, false},        {30, 0, false},       {44, 0, false},
	    {50, 0, false},       {100, 0, false},      {125, 0, false},      {127, 0, false},
	    {2, 0, true},         {1000, 0, true},
	};
	for (const auto &c : cases) {
		log_capture logs;
		EXPECT_EQ(ogl_vk_format_to_gl(c.vk), c.gl) << "VkFormat " << c.vk;
		EXPECT_EQ(logs.count_containing("Cannot convert VK format " + std::to_string(c.vk) + " to GL format!"),
		          c.warns ? 1u : 0u)
		    << "VkFormat " << c.vk;
	}
}

struct target_case
{
	const char *label;
	// These map to face_count and array_size; target and binding are the expected outputs.
	uint32_t faces, array;
	uint32_t target, binding;
};

// Only face_count 6 selects a cube target and only array_size 2 or more selects an array, so array
// size 0 falls through to the plain targets just as 1 does.
TEST(OglFormat, TargetFollowsFacesAndArraySize)
{
	const target_case cases[] = {
	    {"cube", 6, 1, 0x8513, 0x8514},
	    {"cube array", 6, 2, 0x9009, 0x900A},
	    {"2D", 1, 1, 0x0DE1, 0x8069},
	    {"2D, array size 0 counts as one", 1, 0, 0x0DE1, 0x8069},
	    {"2D array", 1, 2, 0x8C1A, 0x8C1D},
	};
	for (const auto &c : cases) {
		kvb_swapchain_create_info info = {};
		info.face_count = c.faces;
		info.array_size = c.array;
		uint32_t target = 0, binding = 0;
		ogl_texture_target_for_swapchain_info(&info, &target, &binding);
		EXPECT_EQ(target, c.target) << c.label;
		EXPECT_EQ(binding, c.binding) << c.label;
	}
}

TEST(OglLoader, LoadsOnACurrentContextOnly)
{
	wglMakeCurrent(nullptr, nullptr);
	// missing starts as "x" so the test can see that a load refused for lack of a context still
	// resets out_missing to null.
	const char *missing = "x";
	EXPECT_EQ(ogl_load_functions(GetModuleHandleA("opengl32.dll"), &missing), 0);
	EXPECT_EQ(missing, nullptr);

	hvn_test::gl_test_context ctx;
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	int version = ogl_load_functions(GetModuleHandleA("opengl32.dll"), &missing);
	// 30003 is version 3.3 in the major x 10000 + minor encoding, which the test contexts must
	// reach.
	ASSERT_GE(version, 30003) << (missing != nullptr ? missing : "no version");
	EXPECT_EQ(ogl.version, version);
	EXPECT_NE(ogl.CreateShader, nullptr);
	// Passes either when the extension is listed or when the context is version 3.0 or later.
	EXPECT_TRUE(ogl_has_extension("GL_ARB_framebuffer_object") || version >= 30000);
	EXPECT_FALSE(ogl_has_extension("GL_HVN_no_such_extension"));
}

// A program builds from good sources (the fragment shader in two parts); a
// stage that does not compile, or stages that do not link, give 0 with the
// driver's message and say which of the two failed.
TEST(OglProgram, BuildsOrSaysWhatFailed)
{
	hvn_test::gl_test_context ctx;
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	ASSERT_NE(ogl_load_functions(GetModuleHandleA("opengl32.dll"), nullptr), 0);
	static const char vs[] = "#version 330\nout vec2 uv;\nvoid main() { uv = vec2(0.0); gl_Position = vec4(0.0); }\n";
	static const char fs_head[] = "#version 330\nin vec2 uv;\nout vec4 colour;\n";
	static const char fs_body[] = "void main() { colour = vec4(uv, 0.0, 1.0); }\n";
	static const char fs_broken[] = "#version 330\nout vec4 colour;\nvoid main() { colour = nothing; }\n";
	// uv is declared vec3 here while the vertex stage writes a vec2, so each stage compiles on its
	// own and only the link fails.
	static const char fs_unlinkable[] = "#version 330\nin vec3 uv;\nout vec4 colour;\nvoid main() { colour = vec4(uv, 1.0); }\n";
	struct row
	{
		const char *label, *fs, *fs2;
		bool builds, link_failed;
	} rows[] = {
	    {"good, in two parts", fs_head, fs_body, true, false},
	    {"fragment does not compile", fs_broken, nullptr, false, false},
	    {"varyings disagree", fs_unlinkable, nullptr, false, true},
	};
	for (const row &r : rows) {
		char log[512];
		// Starts as the opposite of the expected value, so the check proves ogl_build_program
		// actually wrote it.
		bool link_failed = !r.link_failed;
		GLuint program = ogl_build_program(vs, r.fs, r.fs2, log, sizeof(log), &link_failed);
		EXPECT_EQ(program != 0, r.builds) << r.label << ": " << log;
		EXPECT_EQ(link_failed, r.link_failed) << r.label << ": " << log;
		if (!r.builds) {
			EXPECT_NE(log[0], '\0') << r.label;
		} else {
			ogl.DeleteProgram(program);
		}
	}
}

// Runs only where the driver does not list GL_EXT_memory_object_win32. The 0xab fill makes the
// zero image_count and textures[0] show that the import cleared the result before refusing, and
// the refusal must be logged exactly once.
TEST(OglImport, RefusesClearlyWithoutMemoryObjects)
{
	hvn_test::gl_test_context ctx;
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	ASSERT_GT(ogl_load_functions(GetModuleHandleA("opengl32.dll"), nullptr), 0);
	if (ogl_has_extension("GL_EXT_memory_object_win32")) {
		GTEST_SKIP() << "this driver imports shared memory; the refusal path is not reachable";
	}
	kvb_image_native images[2] = {};
	kvb_swapchain_create_info info = {};
	info.width = 64;
	info.height = 64;
	info.array_size = 1;
	info.mip_count = 1;
	info.format = 43;
	ogl_import_result result;
	memset(&result, 0xab, sizeof(result));
	log_capture logs;
	EXPECT_FALSE(ogl_import_from_native(images, 2, &info, &result));
	EXPECT_EQ(result.image_count, 0u);
	EXPECT_EQ(result.textures[0], 0u);
	EXPECT_EQ(logs.count_containing("no GL_EXT_memory_object_win32"), 1u);
}

// Each call breaks one precondition: null images, count 0, count 9 (above OGL_IMPORT_MAX_IMAGES,
// with nine images present) and null info. No context is needed because the argument check comes
// before any OpenGL call.
TEST(OglImport, RefusesMissingArguments)
{
	kvb_swapchain_create_info info = {};
	kvb_image_native images[9] = {};
	ogl_import_result result;
	EXPECT_FALSE(ogl_import_from_native(nullptr, 1, &info, &result));
	EXPECT_FALSE(ogl_import_from_native(images, 0, &info, &result));
	EXPECT_FALSE(ogl_import_from_native(images, 9, &info, &result));
	EXPECT_FALSE(ogl_import_from_native(images, 1, nullptr, &result));
}


// GetHandleInformation fails on a handle that is no longer open.
bool
handle_open(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

TEST(OglImport, DuplicatedHandlesAreClosedAndGlErrorsFailTheImport)
{
	hvn_test::gl_test_context ctx;
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	ASSERT_GT(ogl_load_functions(GetModuleHandleA("opengl32.dll"), nullptr), 0);
	if (ogl.CreateTextures == nullptr) {
		GTEST_SKIP() << "this OpenGL has no glCreateTextures";
	}
	// Expected import calls trace through import_image. A dedicated-flag failure on image 0 comes
	// before any import, giving 0. A refused second import is still seen, giving 2. A failure in
	// the third storage step comes after all three imports, giving 3. A null second handle is
	// expected to stop the import after only image 0 reached the driver, giving 1.
	struct row
	{
		const char *label;
		memory_driver::step fail_at;
		uint32_t fail_on_image;
		uint32_t array_size;
		bool no_handle_on_second;
		uint32_t imports; // import calls the driver sees
	} rows[] = {
	    {"all steps succeed, 2D", memory_driver::NONE, 0, 1, false, 3},
	    {"all steps succeed, array", memory_driver::NONE, 0, 2, false, 3},
	    {"dedicated flag refused", memory_driver::DEDICATED, 0, 1, false, 0},
	    {"second import refused", memory_driver::IMPORT, 1, 1, false, 2},
	    {"third storage refused", memory_driver::STORAGE, 2, 2, false, 3},
	    {"second image has no handle", memory_driver::NONE, 0, 1, true, 1},
	};
	for (const row &r : rows) {
		memory_driver::installed driver;
		memory_driver::fail_at = r.fail_at;
		memory_driver::fail_on_image = r.fail_on_image;
		HANDLE sources[3] = {};
		kvb_image_native images[3] = {};
		for (uint32_t i = 0; i < 3; i++) {
			// Anonymous 64 KiB file mappings give each image a real NT handle to duplicate, and
			// images[i].size matches that size.
			sources[i] = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
			ASSERT_NE(sources[i], nullptr);
			images[i].handle = (r.no_handle_on_second && i == 1) ? nullptr : sources[i];
			images[i].size = 65536;
			images[i].use_dedicated_allocation = true;
		}
		kvb_swapchain_create_info info = {};
		info.width = 16;
		info.height = 16;
		info.face_count = 1;
		info.array_size = r.array_size;
		info.mip_count = 1;
		info.format = 43;
		ogl_import_result result;
		const bool succeeds = r.fail_at == memory_driver::NONE && !r.no_handle_on_second;
		log_capture logs;
		EXPECT_EQ(ogl_import_from_native(images, 3, &info, &result), succeeds) << r.label;
		// Checked with the directly linked glGetError: both the success path and undo_import must
		// leave no pending GL error behind.
		EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << r.label << ": the import leaves an error behind";

		ASSERT_EQ(memory_driver::imported.size(), r.imports) << r.label;
		for (size_t i = 0; i < memory_driver::imported.size(); i++) {
			const HANDLE dup = memory_driver::imported[i];
			// The driver must receive a duplicate rather than the caller's handle, open at the
			// moment of import and closed once the import returns.
			EXPECT_NE(dup, sources[i]) << r.label << ": the driver got the caller's own handle";
			EXPECT_TRUE(memory_driver::open_at_import[i]) << r.label << ": image " << i;
			EXPECT_FALSE(handle_open(dup)) << r.label << ": the duplicate of image " << i << " stays open";
		}
		for (HANDLE h : sources) {
			// The caller's handles stay open because the import closes only its own duplicates.
			EXPECT_TRUE(handle_open(h)) << r.label << ": the caller's handle was closed";
			CloseHandle(h);
		}
		if (succeeds) {
			EXPECT_EQ(result.image_count, 3u) << r.label;
			for (uint32_t i = 0; i < 3; i++) {
				EXPECT_NE(result.textures[i], 0u) << r.label;
				// The test driver is expected to number its memory objects from 1.
				EXPECT_EQ(result.memory[i], i + 1) << r.label;
			}
			EXPECT_TRUE(memory_driver::deleted.empty()) << r.label;
			glDeleteTextures(3, result.textures);
		} else {
			EXPECT_EQ(result.image_count, 0u) << r.label;
			EXPECT_EQ(result.textures[0], 0u) << r.label;
			// undo_import deletes all count memory objects, not only the ones already used, so
			// every failing row expects 1, 2 and 3.
			EXPECT_EQ(memory_driver::deleted, (std::vector<GLuint>{1, 2, 3})) << r.label;
			if (r.fail_at != memory_driver::NONE) {
				EXPECT_EQ(logs.count_containing("ogl_import_from_native:"), 1u) << r.label;
				// A failed driver step yields exactly one gl_step_ok line carrying the error code
				// the test driver is expected to raise.
				EXPECT_EQ(logs.count_containing("error: 0x0500"), 1u) << r.label;
			}
		}
	}
}

} // namespace
