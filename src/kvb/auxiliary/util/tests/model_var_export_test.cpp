// Display-processor plug-ins import the variable-tracking functions from
// HalvornClient.dll by name: every one of them is exported and the exported
// registry works when used through the DLL, as a plug-in uses it.

#include "u_var.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every variable-tracking function a plug-in may look up by name; each must resolve through
// GetProcAddress.
const char *const exported_names[] = {
    "u_var_add_root",
    "u_var_remove_root",
    "u_var_visit",
    "u_var_force_on",
    "u_var_add_bool",
    "u_var_add_rgb_u8",
    "u_var_add_rgb_f32",
    "u_var_add_u8",
    "u_var_add_u16",
    "u_var_add_u64",
    "u_var_add_i32",
    "u_var_add_i64",
    "u_var_add_f32",
    "u_var_add_draggable_f32",
    "u_var_add_f64",
    "u_var_add_f32_arr",
    "u_var_add_f32_timing",
    "u_var_add_vec3_i32",
    "u_var_add_vec3_f32",
    "u_var_add_pose",
    "u_var_add_sink_debug",
    "u_var_add_native_images_debug",
    "u_var_add_log_level",
    "u_var_add_ro_text",
    "u_var_add_ro_ftext",
    "u_var_add_ro_i16",
    "u_var_add_ro_i32",
    "u_var_add_ro_u16",
    "u_var_add_ro_u32",
    "u_var_add_ro_f32",
    "u_var_add_ro_i64",
    "u_var_add_ro_u64",
    "u_var_add_ro_f64",
    "u_var_add_ro_i64_ns",
    "u_var_add_ro_vec3_i32",
    "u_var_add_ro_vec3_f32",
    "u_var_add_ro_quat_f32",
    "u_var_add_ro_ff_f64",
    "u_var_add_ro_ff_vec3_f32",
    "u_var_add_gui_header",
    "u_var_add_gui_header_begin",
    "u_var_add_gui_header_end",
    "u_var_add_button",
    "u_var_add_combo",
    "u_var_add_histogram_f32",
    "u_var_add_draggable_u16",
    "u_var_add_curve",
    "u_var_add_curves",
};

struct dll
{
	// The DLL is loaded from the test's own directory; module is null when it is not found.
	HMODULE module = LoadLibraryA("HalvornClient.dll");
	~dll()
	{
		// FreeLibrary is called only for a module that actually loaded.
		if (module != nullptr) {
			FreeLibrary(module);
		}
	}
};

template <typename F>
F
proc(HMODULE module, const char *name)
{
	// GetProcAddress returns a generic function pointer; it is cast through void * to the exact
	// signature of the library function, and a missing export gives null.
	return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

TEST(VarExports, EveryFunctionIsExportedByName)
{
	dll lib;
	ASSERT_NE(lib.module, nullptr) << "HalvornClient.dll not found next to the test";
	for (const char *name : exported_names) {
		// The name is streamed into each failure, so every missing export is reported, not just
		// the first.
		EXPECT_NE(GetProcAddress(lib.module, name), nullptr) << name;
	}
}

// The visit callbacks receive a null priv, so they record into this global instead.
std::vector<std::string> g_seen;

void
seen_root(u_var_root_info *info, void *priv)
{
	g_seen.push_back(std::string("root ") + info->name);
}

void
seen_var(u_var_info *info, void *priv)
{
	// The value is read as a float, which holds only because the test registers nothing but the
	// one f32 variable.
	g_seen.push_back(std::string("var ") + info->name + " = " + std::to_string(*static_cast<float *>(info->ptr)));
}

TEST(VarExports, APlugInRegistersThroughTheDll)
{
	dll lib;
	ASSERT_NE(lib.module, nullptr);
	auto force_on = proc<decltype(&u_var_force_on)>(lib.module, "u_var_force_on");
	auto add_root = proc<decltype(&u_var_add_root)>(lib.module, "u_var_add_root");
	auto add_f32 = proc<decltype(&u_var_add_f32)>(lib.module, "u_var_add_f32");
	auto visit = proc<decltype(&u_var_visit)>(lib.module, "u_var_visit");
	auto remove_root =
	    proc<decltype(&u_var_remove_root)>(lib.module, "u_var_remove_root");
	// All five functions are checked before any is called, since calling a null pointer would
	// crash the test.
	ASSERT_TRUE(force_on && add_root && add_f32 && visit && remove_root);

	struct
	{
		float strength = 0.25f;
	} plugin_state;
	// Tracking is forced on inside the DLL's copy of the registry, so the registrations below are
	// kept.
	force_on();
	// The address of plugin_state is the key for the root and its variables, and later for
	// removing them.
	add_root(&plugin_state, "Plug-in", false);
	add_f32(&plugin_state, &plugin_state.strength, "Strength");
	visit(seen_root, nullptr, seen_var, nullptr);
	// The root is removed again, so later tests in this process start from an empty registry.
	remove_root(&plugin_state);

	// std::to_string prints a float with six decimals, so 0.25 becomes 0.250000.
	EXPECT_EQ(g_seen, std::vector<std::string>({"root Plug-in", "var Strength = 0.250000"}));
}

} // namespace
