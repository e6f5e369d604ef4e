// Metrics file: the bytes of each record kind, the pacers' records, and the
// inactive states. KVB_METRICS_FILE is read once per process, so each state
// runs in its own process (see pacing.cmake).

#include "u_metrics.h"
#include "child_process.h"
#include "u_pacing_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file one byte at a time. If the file cannot be opened, it records a non-fatal
// failure and returns an empty vector, so the final comparison still runs and prints what was
// expected.
Bytes
read_file(const char *path)
{
	Bytes out;
	FILE *f = fopen(path, "rb");
	if (f == nullptr) {
		ADD_FAILURE() << "cannot open " << path;
		return out;
	}
	int c;
	while ((c = fgetc(f)) != EOF) {
		out.push_back((uint8_t)c);
	}
	fclose(f);
	return out;
}

// Turns each byte into two upper-case hex digits and a space, so a mismatch prints as two readable
// byte dumps. "%02X " needs three characters plus the terminator, which is exactly the size of
// tmp.
std::string
hex(const Bytes &b)
{
	std::string s;
	char tmp[4];
	for (uint8_t v : b) {
		snprintf(tmp, sizeof(tmp), "%02X ", v);
		s += tmp;
	}
	return s;
}

// A ten-byte varint: what every negative int64 and every uint64 of 2^63 or
// more encodes as.
const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

// Joins the parts in the order given, so an expected record can be built from a prefix, the shared
// ten-byte value and a suffix.
Bytes
cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

TEST(MetricsFile, RecordBytes)
{
	const char *path = getenv("KVB_METRICS_FILE");
	// Without the variable there is no file to read back, so the test stops here instead of
	// comparing against nothing.
	ASSERT_NE(path, nullptr) << "run through ctest, which names the file";

	// Only init runs before the cases, so whatever it puts in the file is the start of want: the
	// version record below.
	u_metrics_init();
	ASSERT_TRUE(u_metrics_is_active());

	struct Case
	{
		const char *label;
		void (*write)();
		Bytes want;
	};
	// Each case writes one record through its lambda, and its bytes are the whole record as it
	// lands in the file.
	const Case cases[] = {
	    {"session frame with zero times: only the ids",
	     [] {
		     u_metrics_session_frame r = {};
		     r.session_id = 3;
		     r.frame_id = 5;
		     u_metrics_write_session_frame(&r);
	     },
	     {0x06, 0x12, 0x04, 0x08, 0x03, 0x10, 0x05}},
	    {"discarded session frame with one time",
	     [] {
		     u_metrics_session_frame r = {};
		     r.frame_id = 1;
		     r.when_gpu_done_ns = 300; // field 13
		     r.discarded = true;       // field 14
		     u_metrics_write_session_frame(&r);
	     },
	     {0x09, 0x12, 0x07, 0x10, 0x01, 0x68, 0xAC, 0x02, 0x70, 0x01}},
	    {"used record with a negative session id",
	     [] {
		     u_metrics_used r = {};
		     r.session_id = -1;
		     r.session_frame_id = 2;
		     r.system_frame_id = 7;
		     r.when_ns = 1;
		     u_metrics_write_used(&r);
	     },
	     cat({{0x13, 0x1A, 0x11, 0x08}, kMinusOne, {0x10, 0x02, 0x18, 0x07, 0x20, 0x01}})},
	    {"system frame",
	     [] {
		     u_metrics_system_frame r = {1, 2, 3, 4, 5, 500'000};
		     u_metrics_write_system_frame(&r);
	     },
	     {0x10, 0x22, 0x0E, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x04, 0x28, 0x05, 0x30, 0xA0, 0xC2, 0x1E}},
	    {"system GPU info",
	     [] {
		     u_metrics_system_gpu_info r = {9, 0, 127, 128};
		     u_metrics_write_system_gpu_info(&r);
	     },
	     {0x09, 0x2A, 0x07, 0x08, 0x09, 0x18, 0x7F, 0x20, 0x80, 0x01}},
	};

	Bytes want = {0x06, 0x0A, 0x04, 0x08, 0x01, 0x10, 0x01}; // the version record {1, 1}
	// The file is compared as one byte stream, so writes and expected bytes must follow the same
	// order; both walk the array from the start.
	for (const Case &c : cases) {
		c.write();
		want.insert(want.end(), c.want.begin(), c.want.end());
	}

	// The largest record: every present-info field at its longest varint.
	u_metrics_system_present_info pi = {};
	pi.frame_id = INT64_MIN;
	// UINT64_MAX, like INT64_MIN for the frame id, takes the longest varint, so this record is the
	// largest the writer can produce.
	for (uint64_t &v : pi.values) {
		v = UINT64_MAX;
	}
	u_metrics_write_system_present_info(&pi);
	Bytes big = {0xA8, 0x01, 0x32, 0xA5, 0x01, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
	// Fields 2 to 15 each add a one-byte key, the field number shifted left three (0x10 for field
	// 2), and then the ten-byte kMinusOne. That is 14 × 11 = 154 bytes after the 16-byte start,
	// 170 bytes in total.
	for (uint8_t tag = 2; tag <= 15; tag++) {
		big.push_back((uint8_t)(tag << 3));
		big.insert(big.end(), kMinusOne.begin(), kMinusOne.end());
	}
	// The 170 bytes built above must stay within the 178-byte bound.
	EXPECT_LE(big.size(), 178u);
	want.insert(want.end(), big.begin(), big.end());

	// The pacers write through the same functions.
	u_pacing_compositor_fake_options opts = {4.0f, 20.0f, 3.0f, U_LOGGING_WARN, false};
	u_pacing_compositor *upc = nullptr;
	// A fake compositor pacer with a period of 16'666'666 ns; its predict call writes a system
	// frame record through the same writer, after the present info.
	ASSERT_EQ(u_pc_fake_create_with_options(16'666'666, 0, &opts, &upc), KVB_SUCCESS);
	int64_t id, wake, present, slop, display, period, min_period;
	u_pc_predict(upc, 0, &id, &wake, &present, &slop, &display, &period, &min_period);
	u_pc_destroy(&upc);
	// {1, 70'666'666, 16'666'666, 66'666'666, 63'333'333, 500'000}
	Bytes sys = {0x1C, 0x22, 0x1A, 0x08, 0x01, 0x10, 0xAA, 0x93, 0xD9, 0x21, 0x18, 0xAA, 0xA0, 0xF9, 0x07,
	             0x20, 0xAA, 0x81, 0xE5, 0x1F, 0x28, 0xD5, 0xC7, 0x99, 0x1E, 0x30, 0xA0, 0xC2, 0x1E};
	want.insert(want.end(), sys.begin(), sys.end());

	// Closing must turn the writer off; the file is read back only after this point.
	u_metrics_close();
	EXPECT_FALSE(u_metrics_is_active());

	// Writes after close are ignored.
	u_metrics_used late = {1, 1, 1, 1};
	// Anything this wrote would show up as extra bytes in the comparison below.
	u_metrics_write_used(&late);

	Bytes got = read_file(path);
	EXPECT_EQ(hex(got), hex(want));
}

// KVB_METRICS_FILE unset.
TEST(MetricsFile, Unset)
{
	// The rest of the test runs only where the call returns false; where it returns true, this
	// process returns at once.
	if (hvn_test::in_fresh_process({{"KVB_METRICS_FILE", std::nullopt}})) {
		return;
	}
	// With the variable removed, init must leave the writer inactive, and the write and close that
	// follow must change nothing.
	ASSERT_EQ(getenv("KVB_METRICS_FILE"), nullptr);
	u_metrics_init();
	EXPECT_FALSE(u_metrics_is_active());
	u_metrics_used r = {1, 2, 3, 4};
	u_metrics_write_used(&r);
	u_metrics_close();
	EXPECT_FALSE(u_metrics_is_active());
}

// KVB_METRICS_FILE names a file in a folder that does not exist (beside the
// test run's own file).
TEST(MetricsFile, Unopenable)
{
	const char *path = getenv("KVB_METRICS_FILE");
	ASSERT_NE(path, nullptr);
	std::string missing = path;
	// Keeps the directory part of path, up to and including the last slash or backslash. With no
	// separator, find_last_of gives npos, npos + 1 wraps to 0, and the result is the bare relative
	// name.
	missing = missing.substr(0, missing.find_last_of("/\\") + 1) + "no-such-folder/records.bin";
	if (hvn_test::in_fresh_process({{"KVB_METRICS_FILE", missing}})) {
		return;
	}
	u_metrics_init();
	// A path that cannot be opened leaves the writer inactive instead of failing the process.
	EXPECT_FALSE(u_metrics_is_active());
	u_metrics_used r = {1, 2, 3, 4};
	u_metrics_write_used(&r);
	// After a failed init and a write, no file may exist at path.
	FILE *f = fopen(path, "rb");
	EXPECT_EQ(f, nullptr) << "no file may appear";
	if (f != nullptr) {
		fclose(f);
	}
}

} // namespace
