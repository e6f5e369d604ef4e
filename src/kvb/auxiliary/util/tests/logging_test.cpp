// Console lines (text and JSON), hex dumps, result reports and the log file.

#include "u_debug.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

// Matches the timestamp that starts each log file line: a bracketed date, a time to the
// millisecond and one trailing space. Tests put it in front of the bracketed level field.
const char *const time_re = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

// CRLF as the C runtime's text-mode streams write line feeds.
std::string
crlf(const std::string &s)
{
	// Copies s, putting a '\r' before every '\n'. For example, "a\nb\n" becomes "a\r\nb\r\n". A
	// '\r' that is already there is left alone.
	std::string out;
	for (char c : s) {
		if (c == '\n') {
			out += '\r';
		}
		out += c;
	}
	return out;
}

/*
 * Console lines: one table, logged by a child in text mode and in JSON mode.
 */

struct console_row
{
	// Kept as int so that values outside the enumeration (7 and -1 in the table) can be cast and
	// logged.
	int level;
	const char *file;
	const char *func;
	const char *message;
	const char *text; // the line before its newline
	// The expected JSON-mode line, also without its newline. A null file or func drops that key
	// entirely rather than writing null.
	const char *json;
};

const console_row console_rows[] = {
    {0, "a.c", "fn", "m", "TRACE [fn] m", R"({"level":"trace","file":"a.c","func":"fn","message":"m"})"},
    {1, "a.c", "fn", "m", "DEBUG [fn] m", R"({"level":"debug","file":"a.c","func":"fn","message":"m"})"},
    {2, "a.c", "fn", "m", " INFO [fn] m", R"({"level":"info","file":"a.c","func":"fn","message":"m"})"},
    {3, "a.c", "fn", "m", " WARN [fn] m", R"({"level":"warn","file":"a.c","func":"fn","message":"m"})"},
    {4, "a.c", "fn", "m", "ERROR [fn] m", R"({"level":"error","file":"a.c","func":"fn","message":"m"})"},
    {5, "a.c", "fn", "raw text", "raw text", R"({"level":"raw","file":"a.c","func":"fn","message":"raw text"})"},
    {5, "a.c", nullptr, "raw text", "raw text", R"({"level":"raw","file":"a.c","message":"raw text"})"},
    {7, "a.c", "fn", "m", "[fn] m", R"({"level":"raw","file":"a.c","func":"fn","message":"m"})"},
    {-1, "a.c", "fn", "m", "[fn] m", R"({"level":"raw","file":"a.c","func":"fn","message":"m"})"},
    {3, "a.c", nullptr, "m", " WARN m", R"({"level":"warn","file":"a.c","message":"m"})"},
    {3, nullptr, "fn", "m", " WARN [fn] m", R"({"level":"warn","func":"fn","message":"m"})"},
    {3, nullptr, nullptr, "m", " WARN m", R"({"level":"warn","message":"m"})"},
    {4, "dir\\b.c", "fn", "q\"b\\s\tt\x01u\b\f\xc3\xa9", "ERROR [fn] q\"b\\s\tt\x01u\b\f\xc3\xa9",
     R"({"level":"error","file":"dir\\b.c","func":"fn","message":"q\"b\\s\tt\u0001u\b\f)" "\xc3\xa9" R"("})"},
    {2, "a.c", "fn", "two\nlines", " INFO [fn] two\nlines", R"({"level":"info","file":"a.c","func":"fn","message":"two\nlines"})"},
};

int
child_console_rows()
{
	// Every table row is logged in order. The two extra lines that follow are appended to the
	// expected output by both console tests, in the same order.
	for (const console_row &r : console_rows) {
		u_log(r.file, 12, r.func, (enum u_logging_level)r.level, "%s", r.message);
	}
	// A real format with %lu, so the console must show the formatted "error 5" and not the format
	// string.
	u_log("s.c", 40, "u_sandbox_is_app_container", U_LOGGING_WARN,
	      "Failed to open process token for AppContainer check (error %lu)", 5ul);
	// 5,000 characters exceed what a console line keeps. The text test expects the whole line cut
	// to 3,069 characters; the JSON test expects a message of 3,071 characters.
	std::string long_message(5000, 'x');
	u_log("a.c", 1, "fn", U_LOGGING_WARN, "%s", long_message.c_str());
	return 0;
}

// Each test hands home_ to run_child as the child's local application data folder. follow_ lives
// for the whole test, so the redirect that makes that folder count is held while the child runs.
class Console : public testing::Test
{
protected:
	local_app_data_follows_env follow_;
	temp_folder home_{"console"};
};

TEST_F(Console, TextLines)
{
	// Both variables map to no value, so the child logs in text mode; JsonLines sets KVB_JSON_LOG
	// to "1" instead.
	child_result r = run_child("console_rows", {{"KVB_JSON_LOG", std::nullopt}, {"KVB_PRINT_OPTIONS", std::nullopt}},
	                           home_.path());
	ASSERT_EQ(r.exit_code, 0);
	std::string expected;
	for (const console_row &row : console_rows) {
		expected += std::string(row.text) + "\n";
	}
	expected += " WARN [u_sandbox_is_app_container] Failed to open process token for AppContainer check (error 5)\n";
	// Cut so that 3,069 characters come before the newline.
	std::string long_line = " WARN [fn] " + std::string(5000, 'x');
	// The prefix " WARN [fn] " has 11 characters, so 3,058 of the 5,000 x's survive before the
	// newline.
	expected += long_line.substr(0, 3069) + "\n";
	// The child's console output is compared as captured from its standard error, which went
	// through a text-mode stream; hence the CR LF conversion.
	EXPECT_EQ(r.err, crlf(expected));
}

TEST_F(Console, JsonLines)
{
	child_result r = run_child("console_rows", {{"KVB_JSON_LOG", "1"}, {"KVB_PRINT_OPTIONS", std::nullopt}}, home_.path());
	ASSERT_EQ(r.exit_code, 0);
	std::string expected;
	for (const console_row &row : console_rows) {
		expected += std::string(row.json) + "\n";
	}
	expected += R"({"level":"warn","file":"s.c","func":"u_sandbox_is_app_container",)"
	            R"x("message":"Failed to open process token for AppContainer check (error 5)"})x"
	            "\n";
	// In JSON mode the message keeps 3,071 x's, a different cut from the text line's 3,058.
	expected += R"({"level":"warn","file":"a.c","func":"fn","message":")" + std::string(3071, 'x') + "\"}\n";
	EXPECT_EQ(r.err, crlf(expected));

	// The log file keeps its text format.
	std::vector<std::string> files = home_.files("Halvorn");
	// One file in the log subfolder means the child opened a single log.
	ASSERT_EQ(files.size(), 1u);
	std::string log = read_file(home_.path() + "\\Halvorn\\" + files[0]);
	// File lines put the level in brackets, padded to five characters ("[WARN ]"), after the
	// timestamp, whatever the console mode.
	EXPECT_NE(log.find("] [WARN ] [u_sandbox_is_app_container] Failed to open process token for AppContainer "
	                   "check (error 5)\r\n"),
	          std::string::npos)
	    << log;
}

/*
 * In this process: a sink that records what it is given.
 */

struct captured
{
	// One sink call. A null file or func is stored as "(null)", the level is kept as int so
	// out-of-range values survive, and text is already formatted.
	std::string file;
	int line;
	std::string func;
	int level;
	std::string text;
};

// Global because the sink is a plain function. Captured::SetUp clears it and ResultReports clears
// it per row, so only the current call's lines are checked.
std::vector<captured> g_captured;

void
capture_sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args,
             void *data)
{
	// vsnprintf cuts formatted text at 511 characters plus the terminator. The messages logged
	// here are far shorter.
	char buf[512];
	vsnprintf(buf, sizeof(buf), format, args);
	// data is the pointer given to u_log_set_sink: here the fixture's calls_ counter, raised once
	// per call.
	g_captured.push_back({file ? file : "(null)", line, func ? func : "(null)", (int)level, buf});
	(*static_cast<int *>(data))++;
}

// The log file opens in a temporary folder, then the capture sink replaces
// its writer.
class Captured : public testing::Test
{
protected:
	local_app_data_follows_env follow_;
	temp_folder home_{"captured"};
	int calls_ = 0;
	// Starts empty, so an unset LOCALAPPDATA is told apart at TearDown and removed there rather
	// than set.
	char old_local_app_data_[MAX_PATH] = "";

	void
	SetUp() override
	{
		// LOCALAPPDATA must point at home_ before u_file_logging_init, so the log folder is made
		// under the temporary folder.
		GetEnvironmentVariableA("LOCALAPPDATA", old_local_app_data_, MAX_PATH);
		SetEnvironmentVariableA("LOCALAPPDATA", home_.path().c_str());
		u_file_logging_init();
		// The capture sink goes in after init and replaces its writer. g_captured is cleared so
		// nothing from an earlier test is counted.
		g_captured.clear();
		u_log_set_sink(capture_sink, &calls_);
	}

	void
	TearDown() override
	{
		// Undoes SetUp in reverse: empty the sink slot, close the log file, then restore or remove
		// LOCALAPPDATA.
		u_log_set_sink(nullptr, nullptr);
		u_file_logging_shutdown();
		SetEnvironmentVariableA("LOCALAPPDATA", old_local_app_data_[0] ? old_local_app_data_ : nullptr);
	}
};

void
forwarding_sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format,
                va_list args, void *data)
{
	// Passes the sink's format and arguments straight to the file writer. The second call with a
	// null format adds no line, since the log checked below holds exactly one "forwarded 7" line.
	u_file_logging_write(func, level, format, args);
	u_file_logging_write(func, level, nullptr, args);
}

TEST_F(Captured, ReplacingSinkCanForwardToTheFile)
{
	// Replaces the capture sink from SetUp; data stays null because forwarding_sink does not read
	// it.
	u_log_set_sink(forwarding_sink, nullptr);
	u_log("f.c", 1, "fn", U_LOGGING_INFO, "forwarded %d", 7);
	// Shutting down here writes the "Ended" trailer that the regex expects at the end of the file.
	u_file_logging_shutdown();

	std::vector<std::string> files = home_.files("Halvorn");
	ASSERT_EQ(files.size(), 1u);
	std::string log = read_file(home_.path() + "\\Halvorn\\" + files[0]);
	// The header ends in a blank line ("\n\r\n"). Then come exactly one timestamped line, one
	// blank line and the trailer, with nothing after it.
	const std::regex body(R"([\s\S]*\n\r\n)" + std::string(time_re) +
	                      R"(\[INFO \] \[fn\] forwarded 7\r\n\r\n=== Halvorn Log Ended ===\r\n)");
	EXPECT_TRUE(std::regex_match(log, body)) << log;
}

TEST_F(Captured, SinkGetsEveryLevelAndItsDataPointer)
{
	u_log("f.c", 7, "fn", U_LOGGING_TRACE, "a %d", 1);
	// Level 9 lies outside the enumeration, yet the sink receives it unchanged. The xdev entry
	// point reaches the same sink.
	u_log_xdev("g.c", 8, "fx", (enum u_logging_level)9, nullptr, "b %s", "two");
	ASSERT_EQ(g_captured.size(), 2u);
	EXPECT_EQ(calls_, 2);
	EXPECT_EQ(g_captured[0].file, "f.c");
	EXPECT_EQ(g_captured[0].line, 7);
	EXPECT_EQ(g_captured[0].func, "fn");
	EXPECT_EQ(g_captured[0].level, 0);
	EXPECT_EQ(g_captured[0].text, "a 1");
	EXPECT_EQ(g_captured[1].level, 9);
	EXPECT_EQ(g_captured[1].text, "b two");

	// An empty slot calls nothing.
	u_log_set_sink(nullptr, &calls_);
	// calls_ is still registered as data, so any call would show as 3.
	u_log("f.c", 7, "fn", U_LOGGING_ERROR, "c");
	EXPECT_EQ(calls_, 2);
}

TEST_F(Captured, ResultReports)
{
	struct row
	{
		int cond_level;
		kvb_result result;
		int level; // -1: nothing logged
		const char *text;
	};
	// Success is logged, at INFO, only when the condition level is INFO or lower; with WARN it
	// logs nothing. A failure is logged at ERROR for condition TRACE, WARN or ERROR, but RAW logs
	// nothing. An unknown code prints as its 32-bit two's complement: -40 is 0x100000000 - 0x28,
	// so 0xffffffd8.
	const row rows[] = {
	    {U_LOGGING_WARN, KVB_SUCCESS, -1, nullptr},
	    {U_LOGGING_INFO, KVB_SUCCESS, U_LOGGING_INFO, "called_fn: KVB_SUCCESS [r.c:33]"},
	    {U_LOGGING_TRACE, KVB_SUCCESS, U_LOGGING_INFO, "called_fn: KVB_SUCCESS [r.c:33]"},
	    {U_LOGGING_TRACE, KVB_TIMEOUT, U_LOGGING_ERROR, "called_fn failed: KVB_TIMEOUT [r.c:33]"},
	    {U_LOGGING_ERROR, KVB_SPACE_BOUNDS_UNAVAILABLE, U_LOGGING_ERROR,
	     "called_fn failed: KVB_SPACE_BOUNDS_UNAVAILABLE [r.c:33]"},
	    {U_LOGGING_ERROR, KVB_ERROR_IPC_FAILURE, U_LOGGING_ERROR, "called_fn failed: KVB_ERROR_IPC_FAILURE [r.c:33]"},
	    {U_LOGGING_WARN, -40, U_LOGGING_ERROR, "called_fn failed: KVB_ERROR_0xffffffd8 [r.c:33]"},
	    {U_LOGGING_RAW, KVB_ERROR_IPC_FAILURE, -1, nullptr},
	};
	for (const row &r : rows) {
		g_captured.clear();
		// The sink's func is calling_fn. called_fn and "r.c:33" appear only inside the text.
		u_log_print_result((enum u_logging_level)r.cond_level, "r.c", 33, "calling_fn", r.result, "called_fn");
		if (r.level < 0) {
			EXPECT_TRUE(g_captured.empty()) << "cond " << r.cond_level << " result " << r.result;
			continue;
		}
		ASSERT_EQ(g_captured.size(), 1u) << "cond " << r.cond_level << " result " << r.result;
		EXPECT_EQ(g_captured[0].level, r.level) << r.result;
		EXPECT_EQ(g_captured[0].func, "calling_fn");
		EXPECT_EQ(g_captured[0].file, "r.c");
		EXPECT_EQ(g_captured[0].line, 33);
		EXPECT_EQ(g_captured[0].text, r.text);
	}
}

TEST_F(Captured, HexDumpRows)
{
	// Bytes 0x20 to 0x7e show as themselves in the character column and all others as '.'. For
	// example, 80 ff 20 7e gives ".. ~".
	const uint8_t twenty[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'W', 'o', 'r',
	                          'l', 'd', '!', 0x00, 0x01, 0x7f, 0x80, 0xff, 0x20, '~'};
	// One byte beyond a full row forces a second row holding only 0x1f, shown as '.'.
	std::vector<uint8_t> seventeen(17, 0x41);
	seventeen[16] = 0x1f;
	// Bytes 0x30 to 0x50: two full rows and a third with one byte.
	std::vector<uint8_t> many(33);
	for (size_t i = 0; i < many.size(); i++) {
		many[i] = (uint8_t)(0x30 + i);
	}

	struct row
	{
		const char *label;
		const uint8_t *data;
		size_t size;
		std::vector<std::string> rows;
	};
	// Row layout: an eight-digit hex offset, ": ", sixteen "xx " slots (a missing byte pads three
	// spaces), one more space, then the characters. One byte gives "48" + " " + 45 spaces + " H".
	// Zero bytes give no rows at all.
	const row rows[] = {
	    {"nothing", twenty, 0, {}},
	    {"one byte", twenty, 1, {"00000000: 48" + std::string(" ") + std::string(15 * 3, ' ') + " H"}},
	    {"printable and not",
	     twenty,
	     20,
	     {"00000000: 48 65 6c 6c 6f 2c 20 57 6f 72 6c 64 21 00 01 7f  Hello, World!...",
	      "00000010: 80 ff 20 7e " + std::string(12 * 3, ' ') + " .. ~"}},
	    {"17 bytes",
	     seventeen.data(),
	     17,
	     {"00000000: 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA",
	      "00000010: 1f " + std::string(15 * 3, ' ') + " ."}},
	    {"three rows",
	     many.data(),
	     33,
	     {"00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?",
	      "00000010: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f  @ABCDEFGHIJKLMNO",
	      "00000020: 50 " + std::string(15 * 3, ' ') + " P"}},
	};
	for (const row &r : rows) {
		// Both entry points must produce the same rows with the same file, line, func and level.
		for (bool xdev : {false, true}) {
			g_captured.clear();
			if (xdev) {
				u_log_xdev_hex("h.c", 5, "dump", U_LOGGING_DEBUG, nullptr, r.data, r.size);
			} else {
				u_log_hex("h.c", 5, "dump", U_LOGGING_DEBUG, r.data, r.size);
			}
			// ASSERT rather than EXPECT, so a short capture is never indexed past its end below.
			ASSERT_EQ(g_captured.size(), r.rows.size()) << r.label;
			for (size_t i = 0; i < r.rows.size(); i++) {
				EXPECT_EQ(g_captured[i].text, r.rows[i]) << r.label << " row " << i;
				EXPECT_EQ(g_captured[i].func, "dump");
				EXPECT_EQ(g_captured[i].level, U_LOGGING_DEBUG);
				EXPECT_EQ(g_captured[i].line, 5);
			}
		}
	}
}

/*
 * The 16 MiB cut, through the row builder of u_log_hex: a million console
 * lines take too long under Wine (about 0.2 ms per debugger-output call).
 */

struct row_count
{
	// rows counts only data rows; last_text also records the truncation notice.
	size_t rows = 0;
	std::string last_row;
	std::string last_text;
};

void
count_row(void *ctx, const char *text)
{
	auto *c = static_cast<row_count *>(ctx);
	// A line starting with "Truncating" is the notice. It updates last_text but counts as no row.
	if (strncmp(text, "Truncating", 10) != 0) {
		c->rows++;
		c->last_row = text;
	}
	c->last_text = text;
}

TEST(HexDump, StopsAt16MiB)
{
	// At 16 bytes a row, 16 MiB is exactly 1,048,576 rows, the last starting at offset 0x00fffff0.
	const size_t mib16 = 16u * 1024u * 1024u;
	// 17 spare bytes, so the largest size tested still reads inside the vector.
	std::vector<uint8_t> data(mib16 + 17, 0x2e);
	const std::string last_row = "00fffff0: 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e  ................";

	struct row
	{
		size_t size;
		size_t rows;
		std::string last_text;
	};
	// One byte short of 16 MiB still makes 1,048,576 rows, the last padded for its missing byte.
	// Exactly 16 MiB ends on a full row with no notice. Any size above that stops at the same row
	// count and ends with the notice.
	const row rows[] = {
	    {mib16 - 1, 1048576, "00fffff0: 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e     ..............."},
	    {mib16, 1048576, last_row},
	    {mib16 + 1, 1048576, "Truncating output over 16MB"},
	    {mib16 + 17, 1048576, "Truncating output over 16MB"},
	};
	for (const row &r : rows) {
		row_count c;
		// u_log_hex_rows hands each finished line to count_row instead of logging it.
		u_log_hex_rows(data.data(), r.size, count_row, &c);
		EXPECT_EQ(c.rows, r.rows) << r.size;
		EXPECT_EQ(c.last_text, r.last_text) << r.size;
	}
}

/*
 * The log file, read back from disk.
 */

int
child_log_file_lines()
{
	// The PID comes first on standard output. The tests read it to pick this child's file, whose
	// name contains ".<pid>_".
	printf("%lu\n", GetCurrentProcessId());
	// The local application data folder this process sees, for the tests
	// that rely on it being their own.
	char appdata[MAX_PATH] = {};
	// On failure an empty path is printed, which the fallback test's comparison with home_ then
	// rejects.
	if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
		appdata[0] = '\0';
	}
	printf("%s\n", appdata);
	// Each call from here to the end maps, in order, to one entry of the patterns list in
	// NameHeaderLinesAndTrailer.
	u_log("a.c", 1, "fn", U_LOGGING_WARN, "warn %d", 1);
	u_log("a.c", 1, nullptr, U_LOGGING_INFO, "no function");
	u_log("a.c", 1, "fn", (enum u_logging_level)9, "level nine");
	u_log("a.c", 1, "fn", U_LOGGING_RAW, "raw level");
	u_log("a.c", 1, "fn", U_LOGGING_TRACE, "trace");
	u_log("a.c", 1, "fn", U_LOGGING_DEBUG, "debug");
	u_log("a.c", 1, "fn", U_LOGGING_ERROR, "error");
	std::string long_message(5000, 'y');
	u_log("a.c", 1, "fn", U_LOGGING_ERROR, "%s", long_message.c_str());
	// Raw writes get the "[OXR  ]" tag and a timestamp but no line feed of their own.
	u_file_logging_write_raw("raw without line feed");
	u_log("a.c", 1, "fn", U_LOGGING_WARN, "continues");
	// A null text adds nothing: no line stands for it among the expected patterns.
	u_file_logging_write_raw(nullptr);
	// 5,002 characters. The cut at 4,095 drops the trailing '\n', so the next raw write carries on
	// the same line.
	u_file_logging_write_raw(("r" + std::string(5000, 'z') + "\n").c_str());
	u_file_logging_write_raw("raw line\n");
	return 0;
}

int
child_never_logs()
{
	char buf[8];
	// Only reads an option and logs nothing; the test checks that this alone creates no log
	// folder.
	debug_get_option(buf, sizeof(buf), "HVN_T_NOTHING", nullptr);
	return 0;
}

int
child_xdev_only()
{
	// xdev logging here reaches the console only, so this child must also leave no log folder.
	u_log_xdev("a.c", 1, "fn", U_LOGGING_ERROR, nullptr, "to the console only");
	return 0;
}

int
child_reopen()
{
	// Logs, shuts the file, then logs again. The test counts two Started and two Ended markers
	// across this PID's files.
	printf("%lu\n", GetCurrentProcessId());
	u_log("a.c", 1, "fn", U_LOGGING_WARN, "first");
	u_file_logging_shutdown();
	u_log("a.c", 1, "fn", U_LOGGING_WARN, "second");
	return 0;
}

int
child_threads()
{
	printf("%lu\n", GetCurrentProcessId());
	// A fully buffered 64 KiB standard error, so console output leaves in large blocks while the
	// four threads log. The file must still hold whole lines.
	setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
	HANDLE threads[4];
	for (int t = 0; t < 4; t++) {
		threads[t] = CreateThread(
		    nullptr, 0,
		    [](void *arg) -> DWORD {
			    const int t = (int)(intptr_t)arg;
			    // Thread t logs 200 + 40·t copies of the letter 'a' + t. A line mixed from two
			    // threads then fails the regex or the length check.
			    std::string tail(200 + 40 * t, (char)('a' + t));
			    for (int i = 0; i < 150; i++) {
				    u_log("t.c", 1, "worker", U_LOGGING_WARN, "thread %d line %03d %s", t, i, tail.c_str());
			    }
			    return 0;
		    },
		    (void *)(intptr_t)t, 0, nullptr);
	}
	// All four threads finish before the child returns, so every line is logged before it exits.
	WaitForMultipleObjects(4, threads, TRUE, INFINITE);
	for (HANDLE h : threads) {
		CloseHandle(h);
	}
	return 0;
}

class LogFile : public testing::Test
{
protected:
	local_app_data_follows_env follow_;
	temp_folder home_{"logfile"};

	std::string
	exe_name()
	{
		// Name of this test program after the last backslash. Children run scenarios registered in
		// main, and the log name and header carry that name.
		char path[MAX_PATH];
		GetModuleFileNameA(nullptr, path, MAX_PATH);
		const char *slash = strrchr(path, '\\');
		return slash ? slash + 1 : path;
	}

	std::string
	only_file(const temp_folder &folder, const std::string &sub, const std::string &pid)
	{
		std::vector<std::string> files = folder.files(sub);
		std::vector<std::string> mine;
		for (const std::string &f : files) {
			// Keeps only names containing ".<pid>_", so files of other processes in the folder are
			// ignored. Exactly one is expected; if none is found, an empty name comes back.
			if (f.find("." + pid + "_") != std::string::npos) {
				mine.push_back(f);
			}
		}
		EXPECT_EQ(mine.size(), 1u);
		return mine.empty() ? std::string() : mine[0];
	}
};

TEST_F(LogFile, NameHeaderLinesAndTrailer)
{
	child_result r = run_child("log_file_lines", {{"KVB_JSON_LOG", std::nullopt}}, home_.path());
	ASSERT_EQ(r.exit_code, 0);
	std::string pid = split_lines(r.out).at(0);
	// Standard output ends lines in CR LF, so the '\r' left after splitting is removed from the
	// PID.
	pid.erase(pid.find_last_not_of("\r") + 1);

	std::string name = only_file(home_, "Halvorn", pid);
	std::smatch m;
	// Dots in the program name are escaped to match literally. The six groups capture the date and
	// time that the header's Timestamp line must repeat.
	const std::regex name_re("Halvorn_" + std::regex_replace(exe_name(), std::regex(R"(\.)"), R"(\.)") + R"(\.)" +
	                         pid + R"(_(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)\.log)");
	ASSERT_TRUE(std::regex_match(name, m, name_re)) << name;
	const std::string stamp = std::string(m[1]) + "-" + std::string(m[2]) + "-" + std::string(m[3]) + " " +
	                          std::string(m[4]) + ":" + std::string(m[5]) + ":" + std::string(m[6]);

	const std::string path = home_.path() + "\\Halvorn\\" + name;
	const std::string log = read_file(path);
	const std::string header = "=== Halvorn Log Started ===\r\nLog file: " + path + "\r\nProcess: " + exe_name() +
	                           " (PID " + pid + ")\r\nTimestamp: " + stamp + "\r\n============================\r\n\r\n";
	ASSERT_EQ(log.substr(0, header.size()), header);

	const std::string body = log.substr(header.size());
	const std::vector<std::string> patterns = {
	    R"(\[WARN \] \[fn\] warn 1)",
	    R"(\[INFO \] \[\?\] no function)",
	    R"(\[\?\?\?\?\?\] \[fn\] level nine)",
	    R"(\[RAW  \] \[fn\] raw level)",
	    R"(\[TRACE\] \[fn\] trace)",
	    R"(\[DEBUG\] \[fn\] debug)",
	    R"(\[ERROR\] \[fn\] error)",
	    "LONG",
	    // The raw text brings no line feed: the next line continues it.
	    std::string(R"(\[OXR  \] raw without line feed)") + time_re + R"(\[WARN \] \[fn\] continues)",
	    // Cut at 4,095 characters, so it loses its line feed as well.
	    "RAWLONG",
	    "",
	    "=== Halvorn Log Ended ===",
	};
	std::vector<std::string> lines = split_lines(body);
	ASSERT_EQ(lines.size(), patterns.size()) << body;
	for (size_t i = 0; i < patterns.size(); i++) {
		// Guards the back() call below against an empty line.
		ASSERT_FALSE(lines[i].empty() && !patterns[i].empty()) << i;
		ASSERT_EQ(lines[i].back(), '\r') << "line " << i << " ends in CR LF";
		std::string line = lines[i].substr(0, lines[i].size() - 1);
		if (patterns[i] == "LONG") {
			// 4,094 characters of text, then the line end and nothing else.
			EXPECT_EQ(line.size(), 4094u);
			EXPECT_TRUE(std::regex_match(line, std::regex(std::string(time_re) + R"(\[ERROR\] \[fn\] y+)")));
		} else if (patterns[i] == "RAWLONG") {
			// The long raw entry fills 4,095 characters. "raw line" then follows on the same line
			// with its own timestamp and tag.
			ASSERT_GT(line.size(), 4095u);
			EXPECT_TRUE(std::regex_match(line.substr(0, 4095), std::regex(std::string(time_re) + R"(\[OXR  \] rz+)")));
			EXPECT_TRUE(std::regex_match(line.substr(4095), std::regex(std::string(time_re) + R"(\[OXR  \] raw line)")))
			    << line.substr(4095);
		} else if (patterns[i].empty() || patterns[i][0] == '=') {
			EXPECT_EQ(line, patterns[i]) << "line " << i;
		} else {
			EXPECT_TRUE(std::regex_match(line, std::regex(std::string(time_re) + patterns[i])))
			    << "line " << i << ": " << line;
		}
	}
}

TEST_F(LogFile, LinesOfManyThreadsStayWhole)
{
	child_result r = run_child("threads", {}, home_.path());
	ASSERT_EQ(r.exit_code, 0);
	std::string pid = split_lines(r.out).at(0);
	pid.erase(pid.find_last_not_of("\r") + 1);
	std::string log = read_file(home_.path() + "\\Halvorn\\" + only_file(home_, "Halvorn", pid));

	const std::regex line_re(std::string(time_re) + R"(\[WARN \] \[worker\] thread (\d) line (\d{3}) ([a-d]+)\r)");
	int per_thread[4] = {};
	for (const std::string &line : split_lines(log)) {
		std::smatch m;
		if (line.find("[worker]") == std::string::npos) {
			continue;
		}
		ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
		const int t = std::stoi(m[1]);
		// Lines of different threads may interleave, but each thread's numbers must run 0 to 149
		// in order.
		EXPECT_EQ(std::stoi(m[2]), per_thread[t]) << "thread " << t << " keeps its order";
		EXPECT_EQ(m[3].str(), std::string(200 + 40 * t, (char)('a' + t)));
		per_thread[t]++;
	}
	for (int t = 0; t < 4; t++) {
		EXPECT_EQ(per_thread[t], 150) << "thread " << t;
	}
}

TEST_F(LogFile, NoLoggingNoFolder)
{
	for (const char *scenario : {"never_logs", "xdev_only"}) {
		child_result r = run_child(scenario, {}, home_.path());
		EXPECT_EQ(r.exit_code, 0) << scenario;
		// INVALID_FILE_ATTRIBUTES means the path does not exist: no log folder was created.
		EXPECT_EQ(GetFileAttributesA((home_.path() + "\\Halvorn").c_str()), INVALID_FILE_ATTRIBUTES) << scenario;
	}
}

TEST_F(LogFile, ReopensWithANewHeaderAfterShutdown)
{
	child_result r = run_child("reopen", {}, home_.path());
	ASSERT_EQ(r.exit_code, 0);
	std::string pid = split_lines(r.out).at(0);
	pid.erase(pid.find_last_not_of("\r") + 1);

	std::string all;
	for (const std::string &f : home_.files("Halvorn")) {
		if (f.find("." + pid + "_") != std::string::npos) {
			all += read_file(home_.path() + "\\Halvorn\\" + f);
		}
	}
	auto count = [&](const std::string &needle) {
		size_t n = 0;
		// Searching again from at + 1 counts every occurrence of needle, overlapping ones
		// included.
		for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
			n++;
		}
		return n;
	};
	EXPECT_EQ(count("=== Halvorn Log Started ==="), 2u) << all;
	EXPECT_EQ(count("=== Halvorn Log Ended ==="), 2u) << all;
	EXPECT_EQ(count("] [WARN ] [fn] first\r\n"), 1u) << all;
	EXPECT_EQ(count("] [WARN ] [fn] second\r\n"), 1u) << all;
	// The line logged before the shutdown must come before the one logged after it.
	EXPECT_LT(all.find("first"), all.find("second"));
}

TEST_F(LogFile, UnwritableFolderFallsBackToTemp)
{
	// A file where the folder should be: the folder cannot be made.
	write_file(home_.path() + "\\Halvorn", "in the way");
	temp_folder temp{"tmp"};
	// TMP and TEMP point at a second folder, where the fallback file must appear.
	child_result r = run_child("log_file_lines", {{"TMP", temp.path()}, {"TEMP", temp.path()}}, home_.path());
	ASSERT_EQ(r.exit_code, 0);
	const std::vector<std::string> out = split_lines(r.out);
	ASSERT_GE(out.size(), 2u) << r.out;
	std::string pid = out[0];
	pid.erase(pid.find_last_not_of("\r") + 1);
	std::string appdata = out[1];
	appdata.erase(appdata.find_last_not_of("\r") + 1);
	// Only a child that sees the blocked folder must fall back; one whose
	// local application data is elsewhere would write there instead.
	ASSERT_EQ(appdata, home_.path()) << "the child's local application data folder is not the test's";

	// An empty subfolder name: the fallback file sits directly in the temporary folder.
	std::string name = only_file(temp, "", pid);
	EXPECT_TRUE(std::regex_match(name, std::regex("Halvorn_.*\\." + pid + R"(_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
	    << name;
	std::string log = read_file(temp.path() + "\\" + name);
	// rfind from position 0 only matches at the start, so the log must begin with this header
	// text.
	EXPECT_EQ(log.rfind("=== Halvorn Log Started ===\r\nLog file: " + temp.path() + "\\" + name + "\r\n", 0), 0u)
	    << log.substr(0, 200);
}

// The redirect of the local application data folder is one entry for every
// process of the prefix, and test programs that take it run side by side:
// whichever holder lets go first, the entry keeps following LOCALAPPDATA until
// the last one does, which puts back what was there before the first.
TEST(LocalAppDataRedirect, HeldUntilTheLastHolderLetsGo)
{
	const auto entry = []() {
		HKEY key = nullptr;
		std::wstring value = L"<none>";
		if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
		                  0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
			return value;
		}
		wchar_t buf[1024] = {};
		DWORD size = sizeof(buf) - sizeof(wchar_t);
		if (RegQueryValueExW(key, L"Local AppData", nullptr, nullptr, (BYTE *)buf, &size) == ERROR_SUCCESS) {
			value = buf;
		}
		RegCloseKey(key);
		return value;
	};
	const std::wstring follows = L"%LOCALAPPDATA%";
	// Holders across all processes, read before this test takes its own two.
	const long before = local_app_data_follows_env::holders();
	ASSERT_GE(before, 0);
	const std::wstring original = entry();

	auto first = std::make_unique<local_app_data_follows_env>();
	EXPECT_EQ(entry(), follows);
	auto second = std::make_unique<local_app_data_follows_env>();
	EXPECT_GE(local_app_data_follows_env::holders(), 2) << "both holders of this process are counted";
	// The first holder lets go while the second still holds.
	first.reset();
	EXPECT_EQ(entry(), follows) << "the first to let go must not take the redirect from the second";
	second.reset();
	// Another test program may hold it still (or did when this test began,
	// or a holder that never let go left it): only with none is the entry
	// back. The count is read after the entry, so a holder that came in
	// between is seen.
	const std::wstring after = entry();
	// The original entry is checked only when no holder existed before or remains after, and the
	// entry did not already follow LOCALAPPDATA.
	if (before == 0 && original != follows && local_app_data_follows_env::holders() == 0) {
		EXPECT_EQ(after, original);
	}
}

/*
 * Rights of sandboxed applications on the log folder.
 */

struct ace_view
{
	std::string sid;
	BYTE type;
	BYTE flags;
	DWORD mask;
};

std::vector<ace_view>
aces_of(PACL acl)
{
	std::vector<ace_view> out;
	// A null list yields no entries.
	for (DWORD i = 0; acl != nullptr && i < acl->AceCount; i++) {
		ACE_HEADER *h = nullptr;
		if (!GetAce(acl, i, (void **)&h)) {
			continue;
		}
		// Every entry is read through the ACCESS_ALLOWED_ACE layout, whose SID starts at SidStart.
		// A SID that cannot be converted shows as "?".
		auto *a = reinterpret_cast<ACCESS_ALLOWED_ACE *>(h);
		char *s = nullptr;
		ConvertSidToStringSidA(&a->SidStart, &s);
		out.push_back({s ? s : "?", h->AceType, h->AceFlags, a->Mask});
		LocalFree(s);
	}
	return out;
}

// An access list with the given entries (allowed, SID text, mask, flags).
PACL
make_acl(const std::vector<ace_view> &entries)
{
	// Sums the list header and, per entry, the ACE struct plus the full SID length. The struct's
	// SidStart field is counted twice, which only leaves spare room.
	DWORD size = sizeof(ACL);
	std::vector<PSID> sids;
	for (const ace_view &e : entries) {
		PSID sid = nullptr;
		ConvertStringSidToSidA(e.sid.c_str(), &sid);
		sids.push_back(sid);
		size += sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
	}
	// LPTR gives zeroed memory. The caller frees the list with LocalFree.
	PACL acl = (PACL)LocalAlloc(LPTR, size);
	InitializeAcl(acl, size, ACL_REVISION);
	for (size_t i = 0; i < entries.size(); i++) {
		AddAccessAllowedAceEx(acl, ACL_REVISION, entries[i].flags, entries[i].mask, sids[i]);
		// AddAccessAllowedAceEx copies the SID into the list, so each converted SID is freed right
		// after.
		LocalFree(sids[i]);
	}
	return acl;
}

TEST(LogFolderRights, SandboxedAppsMayOnlyAddFiles)
{
	// S-1-15-2-1 is the well-known ALL APPLICATION PACKAGES SID.
	const std::string packages = "S-1-15-2-1";
	const std::string user = "S-1-5-21-1-2-3-1000";
	const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
	// The only rights the package entry may carry: add a file, traverse, read attributes and wait
	// on the folder.
	const DWORD folder_only = FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

	struct row
	{
		const char *label;
		std::vector<ace_view> old_entries;
	};
	// Three starting lists: user only; a wide inheritable package grant; and the target entry
	// already present. Each must come out with exactly one package entry.
	const row rows[] = {
	    {"user only", {{user, 0, (BYTE)inherit, FILE_ALL_ACCESS}}},
	    {"wide grant of an earlier build",
	     {{user, 0, (BYTE)inherit, FILE_ALL_ACCESS}, {packages, 0, (BYTE)inherit, GENERIC_READ | GENERIC_WRITE}}},
	    {"already opened", {{user, 0, (BYTE)inherit, FILE_ALL_ACCESS}, {packages, 0, 0, folder_only}}},
	};
	for (const row &r : rows) {
		PACL old_acl = make_acl(r.old_entries);
		PACL new_acl = nullptr;
		ASSERT_TRUE(u_file_logging_app_container_dacl(old_acl, &new_acl)) << r.label;
		std::vector<ace_view> aces = aces_of(new_acl);
		int package_entries = 0;
		bool user_kept = false;
		for (const ace_view &a : aces) {
			// Any package entry must be an allow entry with exactly folder_only, not inheritable,
			// and without listing, subfolder, delete, write or generic rights.
			if (a.sid == packages) {
				package_entries++;
				EXPECT_EQ(a.type, ACCESS_ALLOWED_ACE_TYPE) << r.label;
				EXPECT_EQ(a.mask, folder_only) << r.label;
				EXPECT_EQ(a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE), 0)
				    << r.label << ": nothing the files could inherit";
				EXPECT_EQ(a.mask & (FILE_LIST_DIRECTORY | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
				                    FILE_WRITE_ATTRIBUTES | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL |
				                    WRITE_DAC | WRITE_OWNER | DELETE),
				          0u)
				    << r.label;
			}
			// The user's inheritable full-access entry must survive unchanged.
			if (a.sid == user && a.mask == FILE_ALL_ACCESS && a.flags == inherit) {
				user_kept = true;
			}
		}
		EXPECT_EQ(package_entries, 1) << r.label;
		EXPECT_TRUE(user_kept) << r.label;
		LocalFree(new_acl);
		LocalFree(old_acl);
	}

	// No access list at all means full access for everyone; it is left as is
	// rather than replaced by a list that would shut the user out.
	PACL none = nullptr;
	// A null list returns false and leaves the output pointer null.
	EXPECT_FALSE(u_file_logging_app_container_dacl(nullptr, &none));
	EXPECT_EQ(none, nullptr);
}

// Wine keeps no security descriptors on files here: SetNamedSecurityInfo
// succeeds and a later read gives the defaults again. The entries are
// therefore checked on the list built above; this only checks that the
// folder call goes through.
TEST(LogFolderRights, FolderCallSucceeds)
{
	temp_folder folder{"acl"};
	EXPECT_TRUE(u_file_logging_open_folder_to_app_containers(folder.path().c_str()));
	// A folder that does not exist makes the call fail.
	EXPECT_FALSE(u_file_logging_open_folder_to_app_containers((folder.path() + "\\missing").c_str()));
}

} // namespace

int
main(int argc, char **argv)
{
	// test_main maps each scenario name passed to run_child to the function that child process
	// runs.
	return test_main(argc, argv,
	                 {
	                     {"console_rows", child_console_rows},
	                     {"log_file_lines", child_log_file_lines},
	                     {"never_logs", child_never_logs},
	                     {"xdev_only", child_xdev_only},
	                     {"reopen", child_reopen},
	                     {"threads", child_threads},
	                 });
}
