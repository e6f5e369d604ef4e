// Without KVB_DEBUG_GUI the debug GUI costs nothing: no state, no thread, and
// neither SDL2 nor OpenGL is loaded into the process. (ctest runs this
// without KVB_DEBUG_GUI in the environment.)
#include "u_debug_gui.h"

#include "hvn_sdl2_bind.h"
#include "ogl_import.h"
#include "ogl_loader.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

TEST(GuiOff, NothingIsLoadedWithoutTheOption)
{
	ASSERT_EQ(getenv("KVB_DEBUG_GUI"), nullptr) << "run without KVB_DEBUG_GUI";

	struct
	{
		const char *ctx;
		uint32_t open;
	} cases[] = {
	    {"automatic", U_DEBUG_GUI_OPEN_AUTO},
	    {"never", U_DEBUG_GUI_OPEN_NEVER},
	};
	for (const auto &c : cases) {
		struct u_debug_gui_create_info info = {"Off", c.open};
		struct u_debug_gui *gui = nullptr;
		EXPECT_EQ(u_debug_gui_create(&info, &gui), 0) << c.ctx;
		EXPECT_EQ(gui, nullptr) << c.ctx;
		u_debug_gui_start(gui, nullptr, nullptr);
		u_debug_gui_stop(&gui);
		EXPECT_EQ(gui, nullptr) << c.ctx;
	}

	EXPECT_FALSE(hvn_sdl2_is_loaded());
	EXPECT_EQ(GetModuleHandleW(L"SDL2.dll"), nullptr) << "SDL2.dll was loaded";
	EXPECT_EQ(GetModuleHandleW(L"opengl32.dll"), nullptr) << "opengl32.dll was loaded";
}

// The OpenGL helpers the GUI links use the opengl32.dll a context's maker
// loaded: without one they answer plainly and load nothing.
TEST(GuiOff, TheOpenGlHelpersLoadNoOpenGl)
{
	ASSERT_EQ(GetModuleHandleW(L"opengl32.dll"), nullptr);
	EXPECT_EQ(ogl_loaded_opengl32(), nullptr);
	EXPECT_EQ(ogl_get_proc_address("glGetError", nullptr), nullptr);
	const char *missing = "unset";
	EXPECT_EQ(ogl_load_functions(nullptr, &missing), 0);
	EXPECT_EQ(ogl.version, 0);
	EXPECT_FALSE(ogl_has_extension("GL_EXT_memory_object_win32"));
	kvb_image_native images[1] = {};
	kvb_swapchain_create_info info = {};
	info.width = 16;
	info.height = 16;
	info.array_size = 1;
	info.mip_count = 1;
	ogl_import_result result;
	EXPECT_FALSE(ogl_import_from_native(images, 1, &info, &result));
	EXPECT_EQ(GetModuleHandleW(L"opengl32.dll"), nullptr) << "opengl32.dll was loaded";
}

TEST(GuiOff, StopOfNothingIsHarmless)
{
	u_debug_gui_stop(nullptr);
	struct u_debug_gui *gui = nullptr;
	u_debug_gui_stop(&gui);
	EXPECT_EQ(gui, nullptr);
}
