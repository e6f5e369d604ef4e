// Names of results and inputs, the fixed sink, durations and Windows error
// texts.

#include "u_pretty_print.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Delegate callback that appends each handed-over chunk to the std::string passed as ptr;
// result_text, input_text and padded_ms hand it a local string, so ptr must always point at one.
void
append_to_string(void *ptr, const char *str, size_t length)
{
	static_cast<std::string *>(ptr)->append(str, length);
}

// Collects what a printer hands over, and how many calls it made.
struct collector
{
	std::string text;
	// Counts callback invocations, so a test can tell whether a printer delivered its text in one
	// piece or in several.
	int calls = 0;

	u_pretty_print_delegate
	dg()
	{
		// The lambda captures nothing, so it converts to a plain function pointer; the collector
		// itself travels as ptr and must outlive every use of the returned delegate.
		return u_pretty_print_delegate{this, [](void *ptr, const char *str, size_t length) {
			                               auto *c = static_cast<collector *>(ptr);
			                               c->text.append(str, length);
			                               c->calls++;
		                               }};
	}
};

// Prints a result into a fresh string and returns it, so expected texts can be compared directly.
std::string
result_text(kvb_result r)
{
	std::string s;
	u_pretty_print_kvb_result(u_pretty_print_delegate{&s, append_to_string}, r);
	return s;
}

std::string
input_text(uint32_t v)
{
	std::string s;
	// The cast lets raw numbers that match no enumerator reach the printer, which is how the
	// fallback spellings get tested.
	u_pretty_print_kvb_input_name(u_pretty_print_delegate{&s, append_to_string}, (enum kvb_input_name)v);
	return s;
}

std::string
padded_ms(uint64_t ns)
{
	std::string s;
	u_pretty_print_padded_ms(u_pretty_print_delegate{&s, append_to_string}, ns);
	return s;
}

TEST(ResultNames, NamedAndUnnamedValues)
{
	struct row
	{
		kvb_result value;
		const char *text;
	};
	// Unnamed values print with eight hex digits of the 32-bit pattern: non-negative ones after
	// KVB_SUCCESS_, negative ones after KVB_ERROR_. For example, -39 is 0x100000000 - 39 =
	// 0xffffffd9.
	const row rows[] = {
	    {0, "KVB_SUCCESS"},
	    {2, "KVB_TIMEOUT"},
	    {3, "KVB_SPACE_BOUNDS_UNAVAILABLE"},
	    {-1, "KVB_ERROR_IPC_FAILURE"},
	    {-7, "KVB_ERROR_ALLOCATION"},
	    {-17, "KVB_ERROR_PROBER_NOT_SUPPORTED"},
	    {-22, "KVB_ERROR_DEVICE_CREATION_FAILED"},
	    {-29, "KVB_ERROR_NOT_IMPLEMENTED"},
	    {-38, "KVB_ERROR_IPC_MAINLOOP_FAILED_TO_INIT"},
	    {-41, "KVB_ERROR_COMPOSITOR_WINDOW_CLOSED"},
	    {-42, "KVB_ERROR_WEAVE_REFUSED"},
	    {-43, "KVB_ERROR_IPC_VERSION_SKEW"},
	    {-44, "KVB_ERROR_INPUT_HOST_GEOMETRY_NOT_READY"},
	    // Without a printed name, by number.
	    {1, "KVB_SUCCESS_0x00000001"},
	    {-39, "KVB_ERROR_0xffffffd9"},
	    {-40, "KVB_ERROR_0xffffffd8"},
	    {-45, "KVB_ERROR_0xffffffd3"},
	    {4, "KVB_SUCCESS_0x00000004"},
	    {0x7fffffff, "KVB_SUCCESS_0x7fffffff"},
	    {INT32_MIN, "KVB_ERROR_0x80000000"},
	};
	for (const row &r : rows) {
		EXPECT_EQ(result_text(r.value), r.text) << "value " << r.value;
	}
}

TEST(ResultNames, EveryValueFromMinus44To3HasItsOwnText)
{
	// A copy-paste slip in the table shows up as two values with one text.
	std::vector<std::string> seen;
	// Walks the 48 values from -44 through 3, so each name in that range is checked against all
	// the others.
	for (kvb_result v = -44; v <= 3; v++) {
		std::string t = result_text(v);
		// A text already in seen means two values print alike.
		EXPECT_EQ(std::count(seen.begin(), seen.end(), t), 0) << "value " << v << " repeats " << t;
		seen.push_back(t);
		// Within the range, only 1, -39 and -40 lack a name, so exactly those should print with a
		// 0x fallback.
		const bool named = v != 1 && v != -39 && v != -40;
		EXPECT_EQ(t.find("0x") == std::string::npos, named) << "value " << v << " printed " << t;
	}
}

// A named result should arrive as a single callback holding the bare name, with no pieces or
// formatting step.
TEST(ResultNames, NamedValuesAreHandedOverWithoutFormatting)
{
	collector c;
	u_pretty_print_kvb_result(c.dg(), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(c.text, "KVB_ERROR_IPC_FAILURE");
	EXPECT_EQ(c.calls, 1);
}

TEST(InputNames, ValuesOfTheNamedInputs)
{
	struct row
	{
		uint32_t value;
		uint32_t expected;
		const char *label;
	};
	// Pins the numeric value of each enumerator. The low byte tracks the kind of input (05 for
	// poses, 04 for booleans, 02 for 2D vectors, 00 for plain values), and the bits above it hold
	// an id. Some ids are shared, such as 0x40, 0xb0 and 0xb1, and the rows mark where runs of ids
	// have gaps.
	const row rows[] = {
	    {KVB_INPUT_GENERIC_HEAD_POSE, 0x00000005, "first name"},
	    {KVB_INPUT_GENERIC_HEAD_DETECT, 0x00000104, "_DETECT is boolean"},
	    {KVB_INPUT_GENERIC_TRACKER_POSE, 0x00000605, "tracker pose"},
	    {KVB_INPUT_HT_UNOBSTRUCTED_LEFT, 518, "hand tracking"},
	    {KVB_INPUT_HT_UNOBSTRUCTED_RIGHT, 774, "hand tracking"},
	    {KVB_INPUT_HT_CONFORMING_LEFT, 1030, "hand tracking"},
	    {KVB_INPUT_HT_CONFORMING_RIGHT, 1286, "hand tracking"},
	    {KVB_INPUT_GENERIC_NAVIGATION_RECENTER, 0x00000e04, "_RECENTER is boolean"},
	    {KVB_INPUT_SIMPLE_SELECT_CLICK, 0x00001004, "second run"},
	    {KVB_INPUT_HYDRA_JOYSTICK_VALUE, 0x00003702, "joystick value is a 2D vector"},
	    {KVB_INPUT_HYDRA_AIM_POSE, 0x00003905, "end of the hydra run"},
	    {KVB_INPUT_HYDRA_GRIP_POSE, 0x00004005, "own start, shares 0x40"},
	    {KVB_INPUT_DAYDREAM_TOUCHPAD_CLICK, 0x00004004, "shares 0x40"},
	    {KVB_INPUT_DAYDREAM_TOUCHPAD, 0x00004502, "touchpad is a 2D vector"},
	    {KVB_INPUT_INDEX_THUMBSTICK, 0x00005b02, "before the gap"},
	    {KVB_INPUT_INDEX_THUMBSTICK_CLICK, 0x00005d04, "after the gap"},
	    {KVB_INPUT_INDEX_TRACKPAD_FORCE, 0x00006100, "second gap"},
	    {KVB_INPUT_XBOX_THUMBSTICK_LEFT, 0x0000ad02, "ends in THUMBSTICK_LEFT"},
	    {KVB_INPUT_XBOX_LEFT_TRIGGER_VALUE, 0x0000b000, "shares 0xb0 with GO_SYSTEM_CLICK"},
	    {KVB_INPUT_XBOX_RIGHT_TRIGGER_VALUE, 0x0000b100, "shares 0xb1 with GO_TRIGGER_CLICK"},
	    {KVB_INPUT_GO_SYSTEM_CLICK, 0x0000b004, "go"},
	    {KVB_INPUT_GO_TRIGGER_CLICK, 0x0000b104, "go"},
	    {KVB_INPUT_TOUCH_THUMB_PROXIMITY, 0x0000d404, "_PROXIMITY is boolean"},
	    {KVB_INPUT_PSSENSE_SQUEEZE_PROXIMITY, 0x00030d00, "pssense proximity is a value"},
	    {KVB_INPUT_PSSENSE_TRIGGER_PROXIMITY, 0x00031100, "pssense proximity is a value"},
	    {KVB_INPUT_HAND_PINCH_POSE, 0x00040105, "run from 0x0401"},
	    {KVB_INPUT_OPPO_MR_HEART_RATE_VALUE, 0x00050500, "value"},
	    {KVB_INPUT_GENERIC_FACE_TRACKING, 0x00060007, "face"},
	    {KVB_INPUT_FB_FACE_TRACKING2_VISUAL, 0x00060407, "contains FACE_TRACKING"},
	    {KVB_INPUT_META_FULL_BODY_TRACKING, 0x00070208, "body"},
	    {KVB_INPUT_PICO4_Y_TOUCH, 0x00090304, "before the pico4 gap"},
	    {KVB_INPUT_PICO4_SYSTEM_CLICK, 0x00090504, "after the pico4 gap"},
	    {KVB_INPUT_PICO4_MENU_CLICK, 0x00091404, "end of pico4"},
	    {KVB_INPUT_PICO_G3_MENU_CLICK, 0x000a0104, "run from 0x0a01"},
	    {KVB_INPUT_TOUCH_PRO_TRIGGER_CURL, 0x000d1600, "_CURL"},
	    {KVB_INPUT_TOUCH_PRO_TRIGGER_SLIDE, 0x000d1700, "_SLIDE"},
	    {KVB_INPUT_TOUCH_PLUS_TRIGGER_SLIDE, 0x000e1700, "end of touch plus"},
	    {KVB_INPUT_RIFT_REMOTE_DPAD_LEFT_CLICK, 0x000f0804, "end of rift remote"},
	    {KVB_INPUT_BLUBUR_S1_MENU_CLICK, 0x00100004, "last name"},
	};
	for (const row &r : rows) {
		// Prints the value in hex with its label, so a failing row can be found at once.
		EXPECT_EQ(r.value, r.expected) << r.label << ": 0x" << std::hex << r.value;
	}
}

TEST(InputNames, PrinterAndConversions)
{
	struct row
	{
		uint32_t value;
		const char *printed;
		const char *string; // kvb_input_name_string
	};
	// The printer knows more names than kvb_input_name_string, which answers "UNKNOWN" for
	// printer-only names and for values with no name at all. Unnamed values print as an id plus a
	// type word, such as 0x00012304 becoming KVB_INPUT_0x0123_BOOLEAN, or <UNKNOWN> for a type
	// byte like 09.
	const row rows[] = {
	    {KVB_INPUT_GENERIC_HEAD_POSE, "KVB_INPUT_GENERIC_HEAD_POSE", "KVB_INPUT_GENERIC_HEAD_POSE"},
	    {KVB_INPUT_SIMPLE_SELECT_CLICK, "KVB_INPUT_SIMPLE_SELECT_CLICK", "KVB_INPUT_SIMPLE_SELECT_CLICK"},
	    {KVB_INPUT_HYDRA_GRIP_POSE, "KVB_INPUT_HYDRA_GRIP_POSE", "KVB_INPUT_HYDRA_GRIP_POSE"},
	    {KVB_INPUT_DAYDREAM_TOUCHPAD_CLICK, "KVB_INPUT_DAYDREAM_TOUCHPAD_CLICK", "KVB_INPUT_DAYDREAM_TOUCHPAD_CLICK"},
	    {KVB_INPUT_XBOX_LEFT_TRIGGER_VALUE, "KVB_INPUT_XBOX_LEFT_TRIGGER_VALUE", "KVB_INPUT_XBOX_LEFT_TRIGGER_VALUE"},
	    {KVB_INPUT_GO_SYSTEM_CLICK, "KVB_INPUT_GO_SYSTEM_CLICK", "KVB_INPUT_GO_SYSTEM_CLICK"},
	    {KVB_INPUT_BLUBUR_S1_MENU_CLICK, "KVB_INPUT_BLUBUR_S1_MENU_CLICK", "KVB_INPUT_BLUBUR_S1_MENU_CLICK"},
	    // Known to the printer alone.
	    {KVB_INPUT_GENERIC_FACE_TRACKING, "KVB_INPUT_GENERIC_FACE_TRACKING", "UNKNOWN"},
	    {KVB_INPUT_PSSENSE_PS_CLICK, "KVB_INPUT_PSSENSE_PS_CLICK", "UNKNOWN"},
	    {KVB_INPUT_GENERIC_LOCAL_SPACE_POSE, "KVB_INPUT_GENERIC_LOCAL_SPACE_POSE", "UNKNOWN"},
	    {KVB_INPUT_TOUCH_PLUS_THUMB_PROXIMITY, "KVB_INPUT_TOUCH_PLUS_THUMB_PROXIMITY", "UNKNOWN"},
	    {KVB_INPUT_META_FULL_BODY_TRACKING, "KVB_INPUT_META_FULL_BODY_TRACKING", "UNKNOWN"},
	    // No name at all.
	    {0x00012304, "KVB_INPUT_0x0123_BOOLEAN", "UNKNOWN"},
	    {0x00000109, "KVB_INPUT_0x0001_<UNKNOWN>", "UNKNOWN"},
	    {0x00000001, "KVB_INPUT_0x0000_VEC1_MINUS_ONE_TO_ONE", "UNKNOWN"},
	    {0x00000003, "KVB_INPUT_0x0000_VEC3_MINUS_ONE_TO_ONE", "UNKNOWN"},
	    {0x00004008, "KVB_INPUT_0x0040_BODY_TRACKING", "UNKNOWN"},
	    {0xffffff05, "KVB_INPUT_0xffffffff_POSE", "UNKNOWN"},
	};
	for (const row &r : rows) {
		EXPECT_EQ(input_text(r.value), r.printed) << "0x" << std::hex << r.value;
		// EXPECT_STREQ compares contents, so the returned pointer may point at any storage.
		EXPECT_STREQ(kvb_input_name_string((enum kvb_input_name)r.value), r.string) << "0x" << std::hex << r.value;
	}
}

// Every name of the list, as the enumeration spells it.
struct listed_name
{
	uint32_t value;
	const char *name;
	bool known;
};

// Each KVB_INPUT_NAME_ENTRY in the list header becomes one row: the enumerator, its spelling built
// by stringizing the suffix, and the known flag. The id and type arguments are ignored here.
const listed_name listed_names[] = {
#define KVB_INPUT_NAME_ENTRY(suffix, id, type, known_) {KVB_INPUT_##suffix, "KVB_INPUT_" #suffix, (known_) != 0},
#include "kvb_input_name_list.h"
#undef KVB_INPUT_NAME_ENTRY
};

// Every listed name must print as its own spelling. Known names must also convert to a string and
// back. Printer-only names give "UNKNOWN" as a string and fall back to GENERIC_TRACKER_POSE when
// parsed.
TEST(InputNames, EveryNameRoundTrips)
{
	int known = 0;
	int printer_only = 0;
	for (const listed_name &n : listed_names) {
		EXPECT_EQ(input_text(n.value), n.name);
		if (n.known) {
			known++;
			EXPECT_STREQ(kvb_input_name_string((enum kvb_input_name)n.value), n.name);
			EXPECT_EQ((uint32_t)kvb_input_name_from_string(n.name), n.value) << n.name;
		} else {
			printer_only++;
			EXPECT_STREQ(kvb_input_name_string((enum kvb_input_name)n.value), "UNKNOWN") << n.name;
			EXPECT_EQ((uint32_t)kvb_input_name_from_string(n.name), (uint32_t)KVB_INPUT_GENERIC_TRACKER_POSE)
			    << n.name;
		}
	}
	// These counts fix the list at 342 + 46 = 388 entries, so adding or removing a name means
	// updating them.
	EXPECT_EQ(known, 342);
	EXPECT_EQ(printer_only, 46);
}

TEST(InputNames, NoTwoNamesShareAValue)
{
	// Compares every pair of entries, 388 * 387 / 2 = 75,078 comparisons, and reports both names
	// of any clash.
	for (size_t i = 0; i < std::size(listed_names); i++) {
		for (size_t j = i + 1; j < std::size(listed_names); j++) {
			EXPECT_NE(listed_names[i].value, listed_names[j].value)
			    << listed_names[i].name << " and " << listed_names[j].name;
		}
	}
}

TEST(InputNames, FromStringFallsBackToTrackerPose)
{
	// Parsing needs an exact, case-sensitive match of a known name. Prefixes, longer strings, the
	// empty string, printer-only names and "UNKNOWN" all fall back.
	const char *rows[] = {
	    "KVB_INPUT_PSSENSE_PS_CLICK",     // printer only
	    "kvb_input_simple_select_click",  // case counts
	    "KVB_INPUT_SIMPLE_SELECT_CLIC",   // prefix of a name
	    "KVB_INPUT_SIMPLE_SELECT_CLICKS", // a name as prefix
	    "",
	    "UNKNOWN",
	};
	for (const char *text : rows) {
		EXPECT_EQ(kvb_input_name_from_string(text), KVB_INPUT_GENERIC_TRACKER_POSE) << "'" << text << "'";
	}
}

// The fixed sink keeps at most 8191 characters and cuts off anything beyond, across one append or
// many.
TEST(FixedSink, KeepsAtMost8191CharactersAndAZero)
{
	struct row
	{
		std::vector<size_t> appends;
		size_t expected_used;
	};
	const row rows[] = {
	    {{5}, 5},
	    {{8191}, 8191},
	    {{8192}, 8191},
	    {{9000}, 8191},
	    {{8000, 500}, 8191},
	    {{8191, 10}, 8191},
	    {{4000, 4000, 191, 1}, 8191},
	};
	for (const row &r : rows) {
		// A fresh sink for each row, so used starts from init and no earlier row leaks into it.
		auto *sink = new u_pretty_print_sink_fixed;
		// Filling the buffer with 'x' means std::string(sink->buffer) only stops in the right
		// place if the sink writes its own terminating zero.
		memset(sink->buffer, 'x', sizeof(sink->buffer));
		u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(sink);
		std::string expected;
		char letter = 'a';
		for (size_t n : r.appends) {
			// Each append uses the next letter, so the cut-off point shows in the text.
			std::string piece(n, letter++);
			dg.func(dg.ptr, piece.data(), piece.size());
			expected += piece;
		}
		// Expected text is the concatenation cut to the kept length. For example, with {8000,
		// 500}, all 8000 'a' and 191 'b' are kept and 309 'b' are dropped; with {4000, 4000, 191,
		// 1}, the final 'd' is dropped.
		expected.resize(r.expected_used);
		EXPECT_EQ(sink->used, r.expected_used);
		EXPECT_EQ(std::string(sink->buffer), expected) << "first append " << r.appends[0];
		delete sink;
	}
}

TEST(Format, ShortAndLongTextsInOneCall)
{
	// Lengths on both sides of 1024 must each come through as exactly one callback with the full
	// text.
	for (size_t n : {1u, 1023u, 1024u, 5000u}) {
		std::string arg(n, 'q');
		collector c;
		u_pretty_print_format(c.dg(), "%s", arg.c_str());
		EXPECT_EQ(c.text, arg) << n;
		EXPECT_EQ(c.calls, 1) << n;
	}
	collector empty;
	u_pretty_print_format(empty.dg(), "%s", "");
	// Formatting to an empty result makes no callback at all.
	EXPECT_EQ(empty.calls, 0);
}

TEST(PaddedMs, Layout)
{
	struct row
	{
		uint64_t ns;
		const char *text;
	};
	// Nanoseconds become milliseconds with three decimals, truncated rather than rounded: 999 ns
	// gives 0.000 and 1234567890 gives 1'234.567. Thousands are grouped with apostrophes. The
	// expected texts show a space, then the number right-aligned in 13 characters, growing wider
	// when longer, as the last row shows.
	const row rows[] = {
	    {0, "         0.000ms"},
	    {5000, "         0.005ms"},
	    {999, "         0.000ms"},
	    {1000000, "         1.000ms"},
	    {999999999, "       999.999ms"},
	    {1000000000, "     1'000.000ms"},
	    {1234567890, "     1'234.567ms"},
	    {999999999999ull, "   999'999.999ms"},
	    {1000000000000ull, " 1'000'000.000ms"},
	    {12345678901234ull, " 12'345'678.901ms"},
	};
	for (const row &r : rows) {
		EXPECT_EQ(padded_ms(r.ns), r.text) << r.ns << " ns";
	}
}

TEST(Win32ErrorString, SystemTextAndTrim)
{
	char raw[512];
	// With trimming off, the system text comes back as it is.
	u_win32_error_string(raw, sizeof(raw), ERROR_ACCESS_DENIED, false);
	std::string untrimmed = raw;
	ASSERT_FALSE(untrimmed.empty());
	// The untrimmed text must end in a CR, LF or '.'; otherwise the trim check below would prove
	// nothing.
	ASSERT_NE(untrimmed.find_last_not_of("\r\n."), untrimmed.size() - 1) << "system text ends in '" << untrimmed << "'";

	char trimmed[512];
	// The function returns the buffer it was given.
	EXPECT_EQ(u_win32_error_string(trimmed, sizeof(trimmed), ERROR_ACCESS_DENIED, true), trimmed);
	// Trimming removes exactly the trailing run of CR, LF and '.' characters.
	EXPECT_EQ(std::string(trimmed), untrimmed.substr(0, untrimmed.find_last_not_of("\r\n.") + 1));

	char none[64];
	// Stale contents show that an unknown code still overwrites the buffer, leaving an empty
	// string.
	strcpy(none, "stale");
	u_win32_error_string(none, sizeof(none), 0x12345, true);
	EXPECT_STREQ(none, "");
}

} // namespace
