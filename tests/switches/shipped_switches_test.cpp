// The failure-injection switches act in the tests' build of the runtime
// library and in no other. Both flavours are loaded as the OpenXR loader
// would load them, with every switch of the one list set, and asked what
// they read.

#include "child_process.h"
#include "u_test_switches.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using text_fn = const char *(*)(enum u_test_switch, char *, size_t);

struct switch_case
{
	enum u_test_switch which;
	const char *name;
};

const switch_case kSwitches[] = {
#define SWITCH_CASE(id, name) {id, name},
    U_TEST_SWITCHES(SWITCH_CASE)
#undef SWITCH_CASE
};

// A runtime library loaded from its own folder, with the switch reader
// resolved by name.
struct loaded_runtime
{
	HMODULE dll = nullptr;
	text_fn text = nullptr;

	explicit loaded_runtime(const std::string &path)
	{
		dll = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
		if (dll != nullptr) {
			text = reinterpret_cast<text_fn>(reinterpret_cast<void *>(GetProcAddress(dll, "u_test_switch_text")));
		}
	}
	~loaded_runtime()
	{
		if (dll != nullptr) {
			FreeLibrary(dll);
		}
	}
};

struct switches_set : testing::Test
{
	void
	SetUp() override
	{
		for (const switch_case &c : kSwitches) {
			ASSERT_TRUE(SetEnvironmentVariableA(c.name, "1")) << c.name;
		}
	}
	void
	TearDown() override
	{
		for (const switch_case &c : kSwitches) {
			SetEnvironmentVariableA(c.name, nullptr);
		}
	}
};

TEST_F(switches_set, TheTestBuildOfTheRuntimeObeysEach)
{
	loaded_runtime rt(hvn_test::exe_folder() + "\\HalvornClient.dll");
	ASSERT_NE(rt.dll, nullptr) << "LoadLibrary failed: " << GetLastError();
	ASSERT_NE(rt.text, nullptr);
	for (const switch_case &c : kSwitches) {
		char buf[16] = {};
		const char *v = rt.text(c.which, buf, sizeof(buf));
		EXPECT_STREQ(v, "1") << c.name;
	}
}

TEST_F(switches_set, TheShippedRuntimeIgnoresEach)
{
	loaded_runtime rt(hvn_test::exe_folder() + "\\shipped\\HalvornClient.dll");
	ASSERT_NE(rt.dll, nullptr) << "LoadLibrary failed: " << GetLastError();
	ASSERT_NE(rt.text, nullptr);
	for (const switch_case &c : kSwitches) {
		char buf[16] = {};
		EXPECT_EQ(rt.text(c.which, buf, sizeof(buf)), nullptr) << c.name;
		EXPECT_EQ(buf[0], '\0') << c.name;
	}
}

// Every reader asks by id; an id outside the list reads nothing even in the
// tests' build.
TEST_F(switches_set, AnIdOutsideTheListReadsNothing)
{
	loaded_runtime rt(hvn_test::exe_folder() + "\\HalvornClient.dll");
	ASSERT_NE(rt.text, nullptr);
	char buf[16] = {};
	EXPECT_EQ(rt.text(U_TEST_SWITCH_COUNT, buf, sizeof(buf)), nullptr);
	EXPECT_EQ(rt.text(static_cast<enum u_test_switch>(-1), buf, sizeof(buf)), nullptr);
}

} // namespace
