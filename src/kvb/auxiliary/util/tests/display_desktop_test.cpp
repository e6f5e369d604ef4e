// Desktop monitors: EDID and device-id parsing over byte fixtures, the EDID
// matching and panel-resolution rules over made-up desktops, and the real
// enumeration once under whatever desktop the test runs on.

#include "u_display_desktop_internal.h"
#include "os_realtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// A 128-byte EDID base block as a monitor would report it.
std::array<uint8_t, 128>
make_edid(const char letters[3], uint16_t product)
{
	// Bytes not set below stay zero; the checksum in the last byte is computed over whatever the
	// block holds, so any field can be added without breaking the block's validity.
	std::array<uint8_t, 128> e = {};
	const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
	memcpy(e.data(), header, 8);
	// Manufacturer: three 5-bit letters, big-endian.
	uint16_t packed = (uint16_t)(((letters[0] - 'A' + 1) << 10) | ((letters[1] - 'A' + 1) << 5) | (letters[2] - 'A' + 1));
	// For "ABC" the packed value is (1<<10)|(2<<5)|3 = 0x0443, so byte 8 holds 0x04 and byte 9
	// holds 0x43; read back as a little-endian pair this becomes 0x4304.
	e[8] = (uint8_t)(packed >> 8);
	e[9] = (uint8_t)(packed & 0xFF);
	// Product code, little-endian; serial number; week 12 of 2024; EDID 1.4.
	e[10] = (uint8_t)(product & 0xFF);
	e[11] = (uint8_t)(product >> 8);
	e[12] = 0x78;
	e[13] = 0x56;
	e[14] = 0x34;
	e[15] = 0x12;
	e[16] = 12;
	// The EDID year byte counts from 1990, so 2024 is stored as 34.
	e[17] = 2024 - 1990;
	e[18] = 1;
	e[19] = 4;
	e[20] = 0xA5; // digital, 8 bits per colour, DisplayPort
	e[21] = 60;   // 60 cm x 34 cm
	e[22] = 34;
	e[23] = 120; // gamma 2.2
	e[24] = 0x06;
	// First detailed timing: 3840x2160 at 60 Hz, 533.25 MHz.
	const uint8_t dtd[18] = {0x4D, 0xD0, 0x00, 0xA0, 0xF0, 0x70, 0x3E, 0x80, 0x30, 0x20,
	                         0x35, 0x00, 0x58, 0x54, 0x21, 0x00, 0x00, 0x1A};
	memcpy(&e[54], dtd, sizeof(dtd));
	// Monitor name descriptor.
	const uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'H', 'a', 'l', 'v', 'o', 'r', 'n', ' ', '3', 'D', '\n', ' ', ' '};
	memcpy(&e[72], name, sizeof(name));
	// An EDID base block is valid when all 128 bytes sum to zero modulo 256, so the last byte
	// takes up whatever the first 127 leave over.
	uint8_t sum = 0;
	for (int i = 0; i < 127; i++) {
		sum = (uint8_t)(sum + e[i]);
	}
	// When the first 127 bytes already sum to 0, 0x100 truncates to a checksum of 0 rather than
	// overflowing.
	e[127] = (uint8_t)(0x100 - sum);
	return e;
}

TEST(Edid, FixtureIsAValidBaseBlock)
{
	std::array<uint8_t, 128> e = make_edid("HVN", 0x12F3);
	uint8_t sum = 0;
	for (uint8_t b : e) {
		sum = (uint8_t)(sum + b);
	}
	// The wrap-around sum includes the checksum byte itself, so a correct block comes back to
	// exactly zero.
	EXPECT_EQ(sum, 0);
}

// The size passed to the parser is chosen per case, while the buffer is always the full 128-byte
// fixture, so only the stated length is checked.
struct EdidCase
{
	const char *label;
	size_t size;
	bool want_ok;
};

TEST(Edid, Codes)
{
	std::array<uint8_t, 128> e = make_edid("HVN", 0x12F3);
	// The codes lie in bytes 8 to 11, yet a 15-byte value is expected to fail, so the parser
	// demands at least 16 bytes.
	const EdidCase cases[] = {
	    {"whole block", 128, true},
	    {"first 16 bytes are enough", 16, true},
	    {"15 bytes are ignored", 15, false},
	    {"empty value", 0, false},
	};
	// H=8, V=22, N=14: 0b01000'10110'01110 = 0x22CE, stored big-endian, read little-endian.
	for (const EdidCase &c : cases) {
		SCOPED_TRACE(c.label);
		// Both outputs start at 0xFFFF, so a success that left them unwritten would fail the
		// comparison.
		uint16_t manufacturer = 0xFFFF, product = 0xFFFF;
		EXPECT_EQ(u_display_desktop_edid_codes(e.data(), c.size, &manufacturer, &product), c.want_ok);
		if (c.want_ok) {
			EXPECT_EQ(manufacturer, 0xCE22);
			EXPECT_EQ(product, 0x12F3);
		}
	}
}

struct DevicePathCase
{
	const wchar_t *label;
	const wchar_t *path;
	bool want_ok;
	const char *letters;
	uint16_t product;
};

TEST(DisplayConfig, CodesFromDevicePath)
{
	// Each path must contain the case-sensitive "DISPLAY#" marker followed by three letters and
	// four hex digits. The letters may be in either case: "abc12f3" yields the same codes as an
	// EDID built from "ABC".
	const DevicePathCase cases[] = {
	    {L"lower case", L"\\\\?\\DISPLAY#abc12f3#5&1a2b3c&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}", true, "ABC",
	     0x12F3},
	    {L"upper case, path ends after the id", L"\\\\?\\DISPLAY#HVN12F3", true, "HVN", 0x12F3},
	    {L"longer part is fine", L"DISPLAY#DEL4083EXTRA#x", true, "DEL", 0x4083},
	    {L"fewer than 7 characters", L"\\\\?\\DISPLAY#ABC12F#x", false, nullptr, 0},
	    {L"digit among the letters", L"\\\\?\\DISPLAY#A1C12F3#x", false, nullptr, 0},
	    {L"non-hex among the digits", L"\\\\?\\DISPLAY#ABC12G3#x", false, nullptr, 0},
	    {L"no marker", L"\\\\?\\MONITOR#ABC12F3#x", false, nullptr, 0},
	    {L"marker is case-sensitive", L"\\\\?\\display#ABC12F3#x", false, nullptr, 0},
	};
	for (const DevicePathCase &c : cases) {
		SCOPED_TRACE(testing::PrintToString(std::wstring(c.label)));
		uint16_t manufacturer = 0, product = 0;
		EXPECT_EQ(u_display_desktop_codes_from_device_path(c.path, &manufacturer, &product), c.want_ok);
		if (!c.want_ok) {
			continue;
		}
		// The same stored form as the EDID of a monitor with those letters.
		std::array<uint8_t, 128> e = make_edid(c.letters, c.product);
		uint16_t edid_manufacturer = 0, edid_product = 0;
		ASSERT_TRUE(u_display_desktop_edid_codes(e.data(), e.size(), &edid_manufacturer, &edid_product));
		EXPECT_EQ(manufacturer, edid_manufacturer);
		EXPECT_EQ(product, edid_product);
	}
}

struct HardwareIdCase
{
	const char *label;
	const char *device_id;
	bool want_ok;
	const char *want;
};

TEST(DeviceId, HardwareId)
{
	// The 80 X's are longer than the output buffer, which exercises truncation on a segment that
	// is otherwise well formed.
	const std::string long_id = "MONITOR\\" + std::string(80, 'X') + "\\0001";
	// The result is the text between the first separator (backslash or '#') and the next one. In
	// the interface path the leading backslash is at index 0 and the next is at index 1, so the id
	// is empty but still reported as found.
	const HardwareIdCase cases[] = {
	    {"monitor device id", "MONITOR\\ABC1234\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001", true, "ABC1234"},
	    {"device instance id", "DISPLAY\\DEL4083\\5&1a2b3c&0&UID4352", true, "DEL4083"},
	    {"interface path with #", "\\\\?\\DISPLAY#HVN12F3#5&1&0#{e6f07b5f}", true, ""},
	    {"mixed separators", "DISPLAY#HVN12F3\\x", true, "HVN12F3"},
	    {"no second separator", "MONITOR\\ABC1234", false, ""},
	    {"no separator at all", "ABC1234", false, ""},
	    {"cut at 63 characters", long_id.c_str(), true, nullptr},
	};
	for (const HardwareIdCase &c : cases) {
		SCOPED_TRACE(c.label);
		char out[U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE];
		// The output is pre-filled with 'z' so that the empty-string expectations prove a
		// terminator is written, including on the failing cases.
		memset(out, 'z', sizeof(out));
		EXPECT_EQ(u_display_desktop_hardware_id(c.device_id, out), c.want_ok);
		if (c.want != nullptr) {
			EXPECT_STREQ(out, c.want);
		} else {
			// Overlong segments are cut to 63 characters and the call still reports success.
			EXPECT_EQ(std::string(out), std::string(63, 'X'));
		}
	}
}


/*
 *
 * EDID matching.
 *
 */

u_display_desktop_enumerated
monitor(const char *hardware_id, int32_t left, int32_t width, bool primary)
{
	u_display_desktop_enumerated m = {};
	// The fake handle is derived from the left edge, so every monitor in a test gets a distinct,
	// recognisable value that can be compared after matching.
	m.monitor = (void *)(intptr_t)(0x1000 + left);
	m.left = left;
	m.top = 0;
	m.right = left + width;
	// Top is 0 and bottom is 1080, so every fake monitor is 1080 pixels tall; width comes from the
	// argument.
	m.bottom = 1080;
	m.primary = primary;
	m.refresh_rate_hz = 60;
	snprintf(m.hardware_id, sizeof(m.hardware_id), "%s", hardware_id);
	return m;
}

u_display_desktop_edid_record
edid(const char *hardware_id, uint16_t manufacturer, uint16_t product)
{
	u_display_desktop_edid_record r = {};
	r.manufacturer_code = manufacturer;
	r.product_code = product;
	snprintf(r.hardware_id, sizeof(r.hardware_id), "%s", hardware_id);
	return r;
}

TEST(EdidMatching, MonitorsFindTheirEdid)
{
	// Only the first and third monitors should produce entries. The second has no id, and an
	// empty-id EDID record must not pair with it. The fourth has no record at all.
	std::vector<u_display_desktop_enumerated> monitors = {
	    monitor("DEL4083", 0, 1920, true),
	    monitor("", 1920, 1280, false),     // no hardware id
	    monitor("hvn12f3", 3200, 3840, false), // case differs from the EDID record
	    monitor("XYZ0001", 7040, 800, false),  // no EDID for it
	};
	std::vector<u_display_desktop_edid_record> edids = {
	    edid("", 0x1111, 0x1111), // matches nothing, not even the monitor without id
	    edid("HVN12F3", 0xCE22, 0x12F3),
	    edid("DEL4083", 0xAC10, 0x4083),
	    edid("HVN12F3", 0x9999, 0x9999), // second record of the same id: the first wins
	};

	u_display_desktop_monitors table = {};
	u_display_desktop_match_edids(&table, monitors.data(), (uint32_t)monitors.size(), edids.data(),
	                              (uint32_t)edids.size());

	// Entries keep the order of the monitors, and the lower-case id "hvn12f3" matched "HVN12F3",
	// so the comparison ignores case.
	ASSERT_EQ(table.count, 2u);
	EXPECT_EQ(table.entries[0].manufacturer_code, 0xAC10);
	EXPECT_EQ(table.entries[0].product_code, 0x4083);
	EXPECT_EQ(table.entries[0].left, 0);
	EXPECT_EQ(table.entries[0].width, 1920);
	EXPECT_EQ(table.entries[0].height, 1080);
	EXPECT_EQ(table.entries[0].primary, 1);
	EXPECT_EQ(table.entries[0].refresh_rate_hz, 60u);
	EXPECT_EQ(table.entries[0].monitor, monitors[0].monitor);

	// The values come from the first HVN12F3 record; the later 0x9999 record of the same id is
	// ignored.
	EXPECT_EQ(table.entries[1].manufacturer_code, 0xCE22);
	EXPECT_EQ(table.entries[1].product_code, 0x12F3);
	EXPECT_EQ(table.entries[1].left, 3200);
	EXPECT_EQ(table.entries[1].width, 3840);
	EXPECT_EQ(table.entries[1].primary, 0);
}

TEST(EdidMatching, TableHoldsSixteen)
{
	std::vector<u_display_desktop_enumerated> monitors;
	std::vector<u_display_desktop_edid_record> edids;
	for (int i = 0; i < 16; i++) {
		monitors.push_back(monitor("SAME001", i * 100, 100, i == 0));
	}
	edids.push_back(edid("SAME001", 1, 2));

	u_display_desktop_monitors table = {};
	// Pre-setting the count checks that matching appends after existing entries and stops at
	// sixteen.
	table.count = 14; // two places left
	u_display_desktop_match_edids(&table, monitors.data(), 16, edids.data(), 1);
	EXPECT_EQ(table.count, 16u);
	// Slot 14 takes the monitor at left 0 and slot 15 the one at left 100; the remaining fourteen
	// matches are dropped.
	EXPECT_EQ(table.entries[15].left, 100);
}


/*
 *
 * Panel resolution.
 *
 */

u_display_desktop_info
info(int32_t left, int32_t width, int32_t height, bool primary, uint32_t width_mm, uint32_t height_mm)
{
	// Thread width and height mirror width and height, matching what the real desktop reports in
	// the origin test.
	u_display_desktop_info i = {};
	i.left = left;
	i.width = width;
	i.height = height;
	i.thread_width = width;
	i.thread_height = height;
	i.primary = primary ? 1 : 0;
	i.physical_width_mm = width_mm;
	i.physical_height_mm = height_mm;
	// The name number is left/1000 + 1, so monitors at 0, 1920 and 5760 become DISPLAY1, DISPLAY2
	// and DISPLAY6.
	snprintf(i.name, sizeof(i.name), "\\\\.\\DISPLAY%d", left / 1000 + 1);
	return i;
}

// A made-up desktop: monitors side by side, the first one primary.
struct FakeDesktop
{
	// Monitors the fake desktop lists and searches, in listing order.
	std::vector<u_display_desktop_info> monitors;
	// When false, the list callback reports no monitors, which simulates a desktop whose listing
	// fails.
	bool list_them = true;
	// Every point looked up through at_point is logged here, so tests can check which lookups the
	// resolver made.
	std::vector<std::pair<int32_t, int32_t>> asked;

	static uint32_t
	list(void *ctx, u_display_desktop_info *out, uint32_t max)
	{
		FakeDesktop *d = static_cast<FakeDesktop *>(ctx);
		// Returning 0 here does not disable at_point, so a resolver can still find a monitor by
		// point when the list is empty.
		if (!d->list_them) {
			return 0;
		}
		uint32_t n = 0;
		for (; n < d->monitors.size() && n < max; n++) {
			out[n] = d->monitors[n];
		}
		return n;
	}

	// Nearest monitor by horizontal distance.
	static bool
	at_point(void *ctx, int32_t x, int32_t y, u_display_desktop_info *out)
	{
		FakeDesktop *d = static_cast<FakeDesktop *>(ctx);
		// The point is logged before the empty check, so even failed lookups appear in asked.
		d->asked.push_back({x, y});
		if (d->monitors.empty()) {
			return false;
		}
		const u_display_desktop_info *best = nullptr;
		int64_t best_dist = 0;
		for (const u_display_desktop_info &m : d->monitors) {
			// The distance is 0 inside [left, left+width-1] and grows past either edge; y is
			// ignored. For x=20000 the monitor at 5760 (right edge 9599) is 10401 away and is the
			// nearest of the three.
			int64_t dist = x < m.left ? m.left - x : (x >= m.left + m.width ? x - (m.left + m.width - 1) : 0);
			// The strict comparison keeps the earlier monitor on equal distance.
			if (best == nullptr || dist < best_dist) {
				best = &m;
				best_dist = dist;
			}
		}
		*out = *best;
		return true;
	}

	u_display_desktop_source
	source()
	{
		// The source keeps a raw pointer to this fake, so the FakeDesktop must outlive every use
		// of the returned source.
		return {list, at_point, this};
	}
};

struct ResolveCase
{
	const char *label;
	bool list_them;
	// Hint fields are the origin x and y, the pixel width and height, then the physical width and
	// height in metres (0.6f is compared as 600 mm).
	u_display_desktop_hint hint;
	bool want_found;
	uint32_t want_rule, want_candidates, want_monitors;
	int32_t want_left;
};

TEST(PanelResolution, Rules)
{
	// Primary 1920x1080 at 0; a 3840x2160 panel of 60 cm at 1920; another
	// 3840x2160 of 70 cm at 5760 (not primary).
	const std::vector<u_display_desktop_info> desktop = {
	    info(0, 1920, 1080, true, 530, 300),
	    info(1920, 3840, 2160, false, 600, 340),
	    info(5760, 3840, 2160, false, 700, 390),
	};

	// The origin rule applies when either coordinate is nonzero, as in the case with only y = -5.
	// Otherwise the pixel size selects candidates, and the physical size breaks ties. When no size
	// is usable, the primary monitor is chosen, as it is when the list is empty.
	const ResolveCase cases[] = {
	    {"origin picks the monitor at the origin", true, {1920, 0, 3840, 2160, 0.6f, 0.34f}, true,
	     U_DISPLAY_DESKTOP_RULE_ORIGIN, 0, 0, 1920},
	    {"origin just off every monitor: nearest", true, {20000, 0, 0, 0, 0, 0}, true, U_DISPLAY_DESKTOP_RULE_ORIGIN, 0,
	     0, 5760},
	    {"origin with only y", true, {0, -5, 0, 0, 0, 0}, true, U_DISPLAY_DESKTOP_RULE_ORIGIN, 0, 0, 0},
	    {"one size candidate", true, {0, 0, 1920, 1080, 0, 0}, true, U_DISPLAY_DESKTOP_RULE_SIZE_MATCH, 1, 3, 0},
	    {"two candidates, physical size decides", true, {0, 0, 3840, 2160, 0.69f, 0.40f}, true,
	     U_DISPLAY_DESKTOP_RULE_SIZE_MATCH, 2, 3, 5760},
	    {"two candidates, no physical size: first non-primary", true, {0, 0, 3840, 2160, 0, 0}, true,
	     U_DISPLAY_DESKTOP_RULE_SIZE_MATCH, 2, 3, 1920},
	    {"no candidate of that size: primary", true, {0, 0, 2560, 1440, 0.6f, 0.34f}, true,
	     U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK, 0, 3, 0},
	    {"no pixel size: primary", true, {0, 0, 0, 2160, 0, 0}, true, U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK, 0, 3, 0},
	    {"no desktop list: primary", false, {0, 0, 3840, 2160, 0.6f, 0.34f}, true,
	     U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK, 0, 0, 0},
	};

	// Each case gets its own FakeDesktop, so the lookup log starts empty for every case.
	for (const ResolveCase &c : cases) {
		SCOPED_TRACE(c.label);
		FakeDesktop d;
		d.monitors = desktop;
		d.list_them = c.list_them;
		u_display_desktop_source src = d.source();

		u_display_desktop_info out;
		// The 0x5A fill makes any field the resolver leaves unwritten show up as garbage rather
		// than a plausible zero.
		memset(&out, 0x5A, sizeof(out));
		u_display_desktop_resolution res = {99, 99, 99};
		EXPECT_EQ(u_display_desktop_resolve_panel_from(&src, &c.hint, &out, &res), c.want_found);
		EXPECT_EQ(res.rule, c.want_rule) << u_display_desktop_rule_name(res.rule);
		EXPECT_EQ(res.candidates, c.want_candidates);
		EXPECT_EQ(res.monitors, c.want_monitors);
		EXPECT_EQ(out.left, c.want_left);
		// Non-origin rules may still ask for a point, but only (0, 0), which is where the primary
		// monitor is looked up.
		if (c.want_rule != U_DISPLAY_DESKTOP_RULE_ORIGIN) {
			for (auto &p : d.asked) {
				EXPECT_EQ(p, std::make_pair(0, 0)) << "only the desktop origin may be looked up";
			}
		}
	}
}

TEST(PanelResolution, Failures)
{
	FakeDesktop empty;
	u_display_desktop_source src = empty.source();
	// The origin x of 1920 sends the resolver to the point lookup, which fails because the fake
	// desktop has no monitors.
	u_display_desktop_hint hint = {1920, 0, 0, 0, 0, 0};

	struct Case
	{
		const char *label;
		const u_display_desktop_hint *hint;
		uint32_t want_rule;
	} cases[] = {
	    {"origin finds nothing", &hint, U_DISPLAY_DESKTOP_RULE_UNRESOLVED},
	    {"no hint, no monitor", nullptr, U_DISPLAY_DESKTOP_RULE_UNRESOLVED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		u_display_desktop_info out;
		memset(&out, 0x5A, sizeof(out));
		u_display_desktop_resolution res = {99, 99, 99};
		EXPECT_FALSE(u_display_desktop_resolve_panel_from(&src, c.hint, &out, &res));
		EXPECT_EQ(res.rule, c.want_rule);
		u_display_desktop_info zero = {};
		// A failed resolution must zero the whole output record, not just leave the 0x5A fill in
		// place.
		EXPECT_EQ(memcmp(&out, &zero, sizeof(out)), 0) << "a failure leaves a cleared record";
	}

	// Without an output record: the resolution is cleared.
	u_display_desktop_resolution res = {99, 99, 99};
	// Without an output record the call fails, and every field of the resolution is zeroed, which
	// also sets the rule to unresolved.
	EXPECT_FALSE(u_display_desktop_resolve_panel(&hint, nullptr, &res));
	EXPECT_EQ(res.rule, 0u);
	EXPECT_EQ(res.candidates, 0u);
	EXPECT_EQ(res.monitors, 0u);
}

struct PickCase
{
	const char *label;
	std::vector<u_display_desktop_info> candidates;
	uint32_t width_mm, height_mm;
	uint32_t want;
};

TEST(PanelResolution, PickBySize)
{
	// In the tie case, 610x350 is 10 mm from both 600x340 and 620x360 on each axis, so the earlier
	// candidate wins. A candidate with any zero dimension is not compared by size at all.
	const PickCase cases[] = {
	    {"closest physical size", {info(0, 1, 1, false, 600, 340), info(1, 1, 1, false, 700, 390)}, 690, 400, 1},
	    {"tie keeps the earlier", {info(0, 1, 1, false, 600, 340), info(1, 1, 1, false, 620, 360)}, 610, 350, 0},
	    {"unknown sizes are skipped", {info(0, 1, 1, false, 0, 340), info(1, 1, 1, false, 900, 900)}, 600, 340, 1},
	    {"no panel size: first non-primary", {info(0, 1, 1, true, 600, 340), info(1, 1, 1, false, 600, 340)}, 0, 340,
	     1},
	    {"no known size: first non-primary", {info(0, 1, 1, true, 0, 0), info(1, 1, 1, false, 0, 0)}, 600, 340, 1},
	    {"all primary: first", {info(0, 1, 1, true, 0, 0), info(1, 1, 1, true, 0, 0)}, 600, 340, 0},
	};
	for (const PickCase &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(u_display_desktop_pick_by_size(c.candidates.data(), (uint32_t)c.candidates.size(), c.width_mm,
		                                         c.height_mm),
		          c.want);
	}
}

TEST(PanelResolution, RuleNames)
{
	EXPECT_STREQ(u_display_desktop_rule_name(0), "unresolved");
	EXPECT_STREQ(u_display_desktop_rule_name(1), "origin");
	EXPECT_STREQ(u_display_desktop_rule_name(2), "size match");
	EXPECT_STREQ(u_display_desktop_rule_name(3), "primary fallback");
	// Any rule value outside 1 to 3 is named "unresolved".
	EXPECT_STREQ(u_display_desktop_rule_name(4), "unresolved");
}


/*
 *
 * The real desktop (under Wine: the X display of the test harness).
 *
 */

TEST(RealDesktop, EnumerationIsConsistent)
{
	// A null table is rejected before any enumeration happens.
	EXPECT_FALSE(u_display_desktop_enumerate_monitors(nullptr));

	u_display_desktop_monitors table;
	// Fields the enumeration fails to set stay 0x5A, which the unused-device-id check below would
	// catch.
	memset(&table, 0x5A, sizeof(table));
	bool ok = u_display_desktop_enumerate_monitors(&table);

	ASSERT_GE(table.monitors_enumerated, 1u) << "the test display has a monitor";
	EXPECT_LE(table.monitors_enumerated, 16u);
	// The return value reports only whether at least one entry was produced, whatever the status
	// says.
	EXPECT_EQ(ok, table.count > 0);
	EXPECT_LE(table.count, 16u);
	EXPECT_LE(table.edid_records, 16u);
	EXPECT_LE(table.fallback_entries, table.count);
	EXPECT_LE(table.edid_records, table.devices_seen);
	// Device id slots past the enumerated count must be cleared even though the table was filled
	// with 0x5A first.
	for (uint32_t i = table.monitors_enumerated; i < 16; i++) {
		EXPECT_EQ(table.device_ids[i][0], '\0') << "unused device ids stay cleared";
	}

	switch (table.status) {
	case U_DISPLAY_DESKTOP_STATUS_OK: EXPECT_GT(table.count, 0u); break;
	case U_DISPLAY_DESKTOP_STATUS_DEVICE_CLASS_UNAVAILABLE: EXPECT_NE(table.last_error, 0u); break;
	case U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_NO_EDID:
		EXPECT_EQ(table.count, 0u);
		EXPECT_EQ(table.edid_records, 0u);
		break;
	case U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_WITH_EDID:
		EXPECT_EQ(table.count, 0u);
		EXPECT_GT(table.edid_records, 0u);
		break;
	default: ADD_FAILURE() << "status " << table.status;
	}

	// Entries that found their monitor carry its desktop rectangle.
	u_display_desktop_info primary = {};
	// The monitor at the desktop origin gives the reference rectangle for entries flagged primary.
	ASSERT_TRUE(u_display_desktop_info_at_point(0, 0, &primary));
	for (uint32_t i = 0; i < table.count; i++) {
		const u_display_desktop_monitor &m = table.entries[i];
		// Entries without a monitor handle (possibly those counted in fallback_entries) carry no
		// desktop rectangle, so only matched primary entries are compared.
		if (m.monitor != nullptr && m.primary) {
			EXPECT_EQ(m.left, primary.left);
			EXPECT_EQ(m.width, primary.width);
			EXPECT_EQ(m.height, primary.height);
		}
	}
	// The counts are printed so the log shows what the desktop reported, even when every
	// expectation passes.
	printf("monitors %u, devices %u, EDIDs %u, entries %u (fallback %u), status %u, first id '%s'\n",
	       table.monitors_enumerated, table.devices_seen, table.edid_records, table.count, table.fallback_entries,
	       table.status, table.device_ids[0]);
}

TEST(RealDesktop, PrimaryMonitorAtTheOrigin)
{
	u_display_desktop_info at_origin = {};
	ASSERT_TRUE(u_display_desktop_info_at_point(0, 0, &at_origin));
	EXPECT_EQ(at_origin.primary, 1);
	EXPECT_EQ(at_origin.left, 0);
	EXPECT_EQ(at_origin.top, 0);
	EXPECT_GT(at_origin.width, 0);
	EXPECT_GT(at_origin.height, 0);
	EXPECT_EQ(at_origin.thread_width, at_origin.width);
	EXPECT_EQ(std::string(at_origin.name).rfind("\\\\.\\DISPLAY", 0), 0u) << at_origin.name;

	// Far off every monitor: still the nearest one.
	u_display_desktop_info far_off = {};
	// The lookup falls back to the nearest monitor instead of failing, so a point far off the
	// desktop still returns a record.
	ASSERT_TRUE(u_display_desktop_info_at_point(-100000, -100000, &far_off));
	EXPECT_STREQ(far_off.name, at_origin.name);

	// No origin and no desktop list: the primary monitor by rule 3.
	u_display_desktop_hint hint = {0, 0, 3840, 2160, 0.6f, 0.34f};
	u_display_desktop_info out = {};
	u_display_desktop_resolution res = {};
	// With both origin coordinates at zero, the size rules would need a desktop list; the real
	// source reports none, so the choice falls to the primary monitor.
	ASSERT_TRUE(u_display_desktop_resolve_panel(&hint, &out, &res));
	EXPECT_EQ(res.rule, (uint32_t)U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK);
	EXPECT_EQ(res.candidates, 0u);
	EXPECT_EQ(res.monitors, 0u);
	EXPECT_STREQ(out.name, at_origin.name);

	EXPECT_FALSE(u_display_desktop_info_at_point(0, 0, nullptr));
}

TEST(RealTime, WallClockAgreesWithTime)
{
	int64_t before = (int64_t)time(nullptr);
	int64_t ns = os_realtime_get_ns();
	int64_t after = (int64_t)time(nullptr);
	// Whole seconds from the nanosecond clock must fall between the two time() readings, give or
	// take one second of truncation and clock skew.
	EXPECT_GE(ns / 1'000'000'000, before - 1);
	EXPECT_LE(ns / 1'000'000'000, after + 1);
}

} // namespace
