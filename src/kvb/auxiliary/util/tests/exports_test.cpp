// Plug-ins and tools import the logging functions by name from
// HalvornClient.dll. This executable links nothing of the runtime: it loads
// the DLL as a plug-in's host process would and resolves every name.

#include "u_logging.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct client_dll : testing::Test
{
	HMODULE dll = nullptr;

	void
	SetUp() override
	{
		dll = LoadLibraryA("HalvornClient.dll");
		ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
	}

	void
	TearDown() override
	{
		if (dll != nullptr) {
			FreeLibrary(dll);
		}
	}

	template <typename F>
	F
	get(const char *name)
	{
		return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
	}
};

TEST_F(client_dll, ExportsTheLoggingFunctionsByName)
{
	const char *const names[] = {
	    "u_log",           "u_log_xdev",          "u_log_get_global_level",   "u_log_set_sink",
	    "u_log_hex",       "u_log_xdev_hex",      "u_log_print_result",       "u_file_logging_init",
	    "u_file_logging_shutdown", "u_file_logging_write_raw",
	};
	for (const char *name : names) {
		EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
	}
}

std::vector<std::string> g_lines;

void
sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args,
     void *data)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), format, args);
	g_lines.push_back(std::string(func ? func : "?") + "|" + std::to_string((int)level) + "|" + buf);
	(*static_cast<int *>(data))++;
}

// The resolved functions work on the DLL's own state: a sink installed
// through the DLL receives what the DLL logs.
TEST_F(client_dll, ResolvedFunctionsShareTheDllsSink)
{
	auto set_sink = get<decltype(&u_log_set_sink)>("u_log_set_sink");
	auto log_xdev = get<decltype(&u_log_xdev)>("u_log_xdev");
	auto log_xdev_hex = get<decltype(&u_log_xdev_hex)>("u_log_xdev_hex");
	auto level = get<decltype(&u_log_get_global_level)>("u_log_get_global_level");
	ASSERT_TRUE(set_sink && log_xdev && log_xdev_hex && level);

	// The harness does not set KVB_LOG.
	EXPECT_EQ(level(), U_LOGGING_WARN);

	int calls = 0;
	g_lines.clear();
	set_sink(sink, &calls);
	log_xdev("p.c", 3, "plugin_fn", U_LOGGING_ERROR, nullptr, "from %s", "plug-in");
	const uint8_t bytes[] = {'o', 'k'};
	log_xdev_hex("p.c", 4, "plugin_dump", U_LOGGING_INFO, nullptr, bytes, sizeof(bytes));
	set_sink(nullptr, nullptr);
	log_xdev("p.c", 5, "plugin_fn", U_LOGGING_ERROR, nullptr, "after the sink is gone");

	ASSERT_EQ(calls, 2);
	EXPECT_EQ(g_lines[0], "plugin_fn|4|from plug-in");
	EXPECT_EQ(g_lines[1], "plugin_dump|2|00000000: 6f 6b " + std::string(14 * 3, ' ') + " ok");
}

} // namespace
