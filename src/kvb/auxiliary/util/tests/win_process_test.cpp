// Process set-up helpers: which of privilege and priority the first argument
// asks for, the failure lines of the token and priority calls, and the DPI
// awareness they leave behind.
#include "u_win.h"

#include "log_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(WinPriorityClassName, NamesEachClassAndUnknownOtherwise)
{
	// The values are the Win32 priority-class constants. A value matching none of them exactly,
	// including 0 and 0x101, is "Unknown".
	struct
	{
		uint32_t value;
		const char *name;
	} cases[] = {
	    {0x20, "NORMAL_PRIORITY_CLASS"},
	    {0x40, "IDLE_PRIORITY_CLASS"},
	    {0x80, "HIGH_PRIORITY_CLASS"},
	    {0x100, "REALTIME_PRIORITY_CLASS"},
	    {0x4000, "BELOW_NORMAL_PRIORITY_CLASS"},
	    {0x8000, "ABOVE_NORMAL_PRIORITY_CLASS"},
	    {0x100000, "PROCESS_MODE_BACKGROUND_BEGIN"},
	    {0x200000, "PROCESS_MODE_BACKGROUND_END"},
	    {0, "Unknown"},
	    {0x101, "Unknown"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(u_win_priority_class_name(c.value), c.name) << std::hex << c.value;
	}
}

TEST(WinPrivilegeOrPriority, FirstArgumentChoosesWhatIsTried)
{
	// Only paths that leave this process's priority alone run here; the
	// priority path is shown on a handle that may not change it.
	struct
	{
		// `args[0]` stands for the program name and `args[1]` selects the mode. A "prio" in third
		// place starts no priority change.
		std::vector<const char *> args;
		const char *first_line;
		bool privilege_tried;
	} cases[] = {
	    {{"test", "nothing"}, "Not trying privileges or priority", false},
	    {{"test", "priv"}, "Setting privileges", true},
	    {{"test", "priv", "prio"}, "Setting privileges", true},
	};
	for (const auto &c : cases) {
		// A fresh capture per case keeps one case's lines out of the next case's counts.
		log_capture logs;
		// The call takes `char **`, while the vector holds pointers to string literals.
		u_win_try_privilege_or_priority_from_args(U_LOGGING_INFO, (int)c.args.size(),
		                                          const_cast<char **>(c.args.data()));
		const auto lines = logs.all();
		ASSERT_FALSE(lines.empty()) << c.args[1];
		EXPECT_EQ(lines[0].text, c.first_line);
		// The privilege attempt logs exactly one line naming the privilege, and no line when it is
		// not tried.
		const size_t outcome = logs.count_containing("privilege 'SeIncreaseBasePriorityPrivilege'.");
		EXPECT_EQ(outcome, c.privilege_tried ? 1u : 0u) << c.args[1];
		// No line about priority classes or the realtime class appears, so this process's priority
		// was not touched.
		EXPECT_EQ(logs.count_containing("priority class"), 0u);
		EXPECT_EQ(logs.count_containing("REALTIME"), 0u);
	}
}

TEST(WinPrivilege, UnknownPrivilegeNameFailsWithTheLookupLine)
{
	log_capture logs;
	bool enabled = true;
	// `enabled` starts true to show a failed check still writes false.
	EXPECT_FALSE(check_privilege_on_process(GetCurrentProcess(), "SeNoSuchPrivilege", &enabled));
	EXPECT_FALSE(enabled);
	EXPECT_FALSE(enable_privilege_on_process(GetCurrentProcess(), "SeNoSuchPrivilege"));
	size_t lookups = 0;
	for (const auto &l : logs.all()) {
		if (l.text.rfind("LookupPrivilegeValue: '", 0) == 0) {
			EXPECT_EQ(l.level, U_LOGGING_ERROR);
			lookups++;
		}
	}
	// The check and the enable each fail at the name lookup, giving one error line apiece.
	EXPECT_EQ(lookups, 2u);
}

TEST(WinPriority, RefusedChangeLogsTheSystemTextWithoutTrailingDotsOrBreaks)
{
	// A handle that may read the class but not set it.
	HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
	ASSERT_NE(limited, nullptr);
	const DWORD before = GetPriorityClass(GetCurrentProcess());
	log_capture logs;
	// A handle with only `PROCESS_QUERY_LIMITED_INFORMATION` lacks the set-information right that
	// `SetPriorityClass` needs, so the attempt fails and the real priority is compared before and
	// after.
	EXPECT_FALSE(try_to_raise_priority(U_LOGGING_DEBUG, limited));
	CloseHandle(limited);
	EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), before);

	bool found = false;
	for (const auto &l : logs.all()) {
		if (l.text.rfind("SetPriorityClass: ", 0) == 0) {
			found = true;
			EXPECT_EQ(l.level, U_LOGGING_ERROR);
			// Text must follow the prefix, and it must not end in a dot or line break, so the
			// system message is trimmed before it is logged.
			ASSERT_GT(l.text.size(), strlen("SetPriorityClass: "));
			const char last = l.text.back();
			EXPECT_TRUE(last != '.' && last != '\n' && last != '\r') << l.text;
		}
	}
	EXPECT_TRUE(found);
	EXPECT_EQ(logs.count("Trying to raise priority to 'REALTIME_PRIORITY_CLASS'."), 1u);
}

TEST(WinDpi, EnableReportsTheAwarenessItLeaves)
{
	bool was_already = true;
	const bool per_monitor = u_win_enable_per_monitor_dpi(&was_already);
	// The return value tells whether the awareness left behind is per-monitor. If it is, a second
	// call reports it as already on.
	EXPECT_EQ(per_monitor, u_win_get_dpi_awareness() == U_WIN_DPI_PER_MONITOR_AWARE);
	if (per_monitor) {
		bool again = false;
		EXPECT_TRUE(u_win_enable_per_monitor_dpi(&again));
		EXPECT_TRUE(again);
	}
}

} // namespace
