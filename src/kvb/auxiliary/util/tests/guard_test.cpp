// The boundary guard (u_guard.h): each shape turns a throw into the
// function's failure value and one error line naming the function and the
// cause; a body that returns passes its value through without a line; the
// test point throws only in the function the failure-injection switch names.
#include "u_guard.h"

#include "child_process.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

// Something thrown that is no std::exception.
struct not_std
{};

enum class body_ends
{
	returning,
	throwing_std,
	throwing_int,
	throwing_other,
};

int
body(body_ends how)
{
	switch (how) {
	case body_ends::returning: return 42;
	case body_ends::throwing_std: throw std::runtime_error("device gone");
	case body_ends::throwing_int: throw 7;
	case body_ends::throwing_other: throw not_std{};
	}
	return 0;
}

// The function-try-block shapes, written as an entry would be.
int
block_entry(body_ends how)
try {
	return body(how);
}
U_GUARD_CATCH(-1)

void
block_void_entry(body_ends how, int *out)
try {
	*out = body(how);
}
U_GUARD_CATCH_VOID

int
call_lambda(body_ends how)
{
	return u_guard_call("lambda_entry", -1, [&] { return body(how); });
}

int
call_lambda_void(body_ends how)
{
	int out = -1;
	u_guard_call_void("lambda_void_entry", [&] { out = body(how); });
	return out;
}

int
call_block_void(body_ends how)
{
	int out = -1;
	block_void_entry(how, &out);
	return out;
}

struct shape
{
	const char *label;
	const char *what; // the name the line gives
	int (*call)(body_ends);
};

const shape shapes[] = {
    {"lambda", "lambda_entry", call_lambda},
    {"lambda, void", "lambda_void_entry", call_lambda_void},
    {"function-try-block", "block_entry", block_entry},
    {"function-try-block, void", "block_void_entry", call_block_void},
};

struct ending
{
	const char *label;
	body_ends how;
	int result;         // 42 from the body, -1 the failure value (or untouched output)
	const char *cause;  // appended to "<what>: unexpected exception"; null: no line
};

const ending endings[] = {
    {"returns", body_ends::returning, 42, nullptr},
    {"throws a std::exception", body_ends::throwing_std, -1, ": device gone"},
    {"throws an int", body_ends::throwing_int, -1, ""},
    {"throws another type", body_ends::throwing_other, -1, ""},
};

size_t
error_lines(const log_capture &log)
{
	size_t n = 0;
	for (const log_line &l : log.all()) {
		n += l.level == U_LOGGING_ERROR ? 1 : 0;
	}
	return n;
}

TEST(guard, ThrowBecomesFailureValueAndOneLine)
{
	for (const shape &s : shapes) {
		for (const ending &e : endings) {
			SCOPED_TRACE(std::string(s.label) + ", body " + e.label);
			log_capture log;
			EXPECT_EQ(s.call(e.how), e.result);
			if (e.cause == nullptr) {
				EXPECT_EQ(error_lines(log), 0u);
				continue;
			}
			const std::string line = std::string(s.what) + ": unexpected exception" + e.cause;
			EXPECT_EQ(log.count(line), 1u) << line;
			EXPECT_EQ(error_lines(log), 1u);
		}
	}
}

// Guarded as every entry is, with the test point first.
bool
pointed_entry()
try {
	U_GUARD_TEST_POINT();
	return true;
}
U_GUARD_CATCH(false)

// The switch's value, read once per process: each row runs in a fresh one.
struct point_row
{
	const char *label;
	std::optional<std::string> value; // HVN_TEST_THROW_AT_ENTRY; nullopt: unset
	bool named_throws;                // u_guard_test_point("pointed_entry")
	bool others_throw;                // any other name
};

const point_row point_rows[] = {
    {"unset", std::nullopt, false, false},
    {"empty", "", false, false},
    {"names the function", "pointed_entry", true, false},
    {"names another one", "pointed", false, false},
    {"every guarded function", "*", true, true},
};

class guard_point : public ::testing::TestWithParam<point_row>
{};

TEST_P(guard_point, ThrowsWhereTheSwitchPoints)
{
	const point_row &r = GetParam();
	if (hvn_test::in_fresh_process({{"HVN_TEST_THROW_AT_ENTRY", r.value}})) {
		return;
	}
	log_capture log;
	const auto throws = [](const char *name) {
		try {
			u_guard_test_point(name);
		} catch (const std::runtime_error &) {
			return true;
		}
		return false;
	};
	EXPECT_EQ(throws("pointed_entry"), r.named_throws);
	EXPECT_EQ(throws("pointed_entry_2"), r.others_throw);
	EXPECT_EQ(throws("pointed"), r.others_throw || (r.value && *r.value == "pointed"));
	EXPECT_FALSE(throws(nullptr));
	// Through the guard: the failure value and the one line.
	EXPECT_EQ(pointed_entry(), !r.named_throws);
	EXPECT_EQ(log.count("pointed_entry: unexpected exception: injected exception"), r.named_throws ? 1u : 0u);
	EXPECT_EQ(error_lines(log), r.named_throws ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(switch_values, guard_point, ::testing::ValuesIn(point_rows),
                         [](const ::testing::TestParamInfo<point_row> &info) {
	                         std::string name;
	                         for (const char *c = info.param.label; *c != '\0'; c++) {
		                         name += isalnum((unsigned char)*c) ? *c : '_';
	                         }
	                         return name;
                         });

} // namespace
