// On/off switches: each truth rule over the values that tell the rules apart,
// the read through the environment, and the cached getter keeping its first
// answer.

#include "u_switch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// `raw` stands for the variable's value. `unset` is the caller's default, which the rows show is
// returned only when `raw` is null.
struct rule_case
{
	const char *label;
	enum u_switch_rule rule;
	const char *raw; // null: not set
	bool unset;
	bool expected;
};

// The rows pick values where the rules disagree. An empty string is on for off-if-0 but off for
// the other two rules. Only the first character counts: "01" is off and "10" is on. Several set
// rows pass an `unset` opposite to the result, to show the default is ignored once a value exists.
const rule_case k_rule_cases[] = {
    // On unless it begins with "0".
    {"off-if-0: unset keeps the caller's on", U_SWITCH_OFF_IF_0, nullptr, true, true},
    {"off-if-0: unset keeps the caller's off", U_SWITCH_OFF_IF_0, nullptr, false, false},
    {"off-if-0: empty is on", U_SWITCH_OFF_IF_0, "", true, true},
    {"off-if-0: 0 is off", U_SWITCH_OFF_IF_0, "0", true, false},
    {"off-if-0: only the first character counts", U_SWITCH_OFF_IF_0, "01", true, false},
    {"off-if-0: 1 is on", U_SWITCH_OFF_IF_0, "1", false, true},
    {"off-if-0: words are on, even false", U_SWITCH_OFF_IF_0, "false", true, true},
    {"off-if-0: a leading space is not 0", U_SWITCH_OFF_IF_0, " 0", true, true},
    // On only when it begins with "1".
    {"on-if-1: unset keeps the caller's off", U_SWITCH_ON_IF_1, nullptr, false, false},
    {"on-if-1: empty is off", U_SWITCH_ON_IF_1, "", true, false},
    {"on-if-1: 1 is on", U_SWITCH_ON_IF_1, "1", false, true},
    {"on-if-1: 10 is on", U_SWITCH_ON_IF_1, "10", false, true},
    {"on-if-1: 2 is off", U_SWITCH_ON_IF_1, "2", false, false},
    {"on-if-1: true is off", U_SWITCH_ON_IF_1, "true", true, false},
    // Off when empty or beginning with "0".
    {"off-if-empty-or-0: unset keeps the caller's off", U_SWITCH_OFF_IF_EMPTY_OR_0, nullptr, false, false},
    {"off-if-empty-or-0: unset keeps the caller's on", U_SWITCH_OFF_IF_EMPTY_OR_0, nullptr, true, true},
    {"off-if-empty-or-0: empty is off", U_SWITCH_OFF_IF_EMPTY_OR_0, "", true, false},
    {"off-if-empty-or-0: 0 is off", U_SWITCH_OFF_IF_EMPTY_OR_0, "0", true, false},
    {"off-if-empty-or-0: 2 is on", U_SWITCH_OFF_IF_EMPTY_OR_0, "2", false, true},
    {"off-if-empty-or-0: yes is on", U_SWITCH_OFF_IF_EMPTY_OR_0, "yes", false, true},
};

TEST(SwitchRules, EachRuleOverTheValuesThatTellThemApart)
{
	for (const rule_case &c : k_rule_cases) {
		// The label goes into the failure message, so a failing row names itself.
		EXPECT_EQ(u_switch_rule_apply(c.rule, c.raw, c.unset), c.expected) << c.label;
	}
}

TEST(SwitchRules, AnUnknownRuleKeepsTheUnsetMeaning)
{
	// Rule 99 matches no enumerator and returns `unset` regardless of the value: with "0" and
	// `unset` true, the result is still true.
	EXPECT_TRUE(u_switch_rule_apply((enum u_switch_rule)99, "0", true));
	EXPECT_FALSE(u_switch_rule_apply((enum u_switch_rule)99, "1", false));
}

const char k_name[] = "HVN_TEST_SWITCH_READ";

class SwitchRead : public ::testing::Test
{
protected:
	void
	TearDown() override
	{
		// Passing null to `SetEnvironmentVariableA` deletes the variable, so no value leaks into
		// the next test.
		SetEnvironmentVariableA(k_name, nullptr);
	}
};

struct read_case
{
	const char *label;
	const char *value; // null: removed
	enum u_switch_rule rule;
	bool unset;
	bool expected;
};

TEST_F(SwitchRead, ReadsTheEnvironmentEachCall)
{
	// All cases share one variable and set or remove it just before reading. Each expected result
	// therefore holds only if `u_switch_get` reads the environment on every call. "set empty" with
	// `unset` false giving true shows an empty value counts as set.
	const read_case cases[] = {
	    {"removed", nullptr, U_SWITCH_OFF_IF_0, true, true},
	    {"set to 0", "0", U_SWITCH_OFF_IF_0, true, false},
	    {"set empty", "", U_SWITCH_OFF_IF_0, false, true},
	    {"set empty, empty counts as off", "", U_SWITCH_OFF_IF_EMPTY_OR_0, true, false},
	    {"set to 1", "1", U_SWITCH_ON_IF_1, false, true},
	    {"removed again", nullptr, U_SWITCH_ON_IF_1, false, false},
	};
	for (const read_case &c : cases) {
		// A failed call is accepted only for removals, since the variable may not exist yet.
		ASSERT_TRUE(SetEnvironmentVariableA(k_name, c.value) || c.value == nullptr) << c.label;
		EXPECT_EQ(u_switch_get(k_name, c.rule, c.unset), c.expected) << c.label;
	}
}

const char k_cached_name[] = "HVN_TEST_SWITCH_CACHED";
// The macro yields `debug_get_switch_test_cached()`, with rule off-if-0 and default on.
DEBUG_GET_ONCE_SWITCH(test_cached, k_cached_name, U_SWITCH_OFF_IF_0, true)

TEST_F(SwitchRead, TheCachedGetterKeepsItsFirstAnswer)
{
	// The value has to be in place before the first call, because that first read is the answer
	// the getter keeps.
	ASSERT_TRUE(SetEnvironmentVariableA(k_cached_name, "0"));
	EXPECT_FALSE(debug_get_switch_test_cached());
	ASSERT_TRUE(SetEnvironmentVariableA(k_cached_name, "1"));
	EXPECT_FALSE(debug_get_switch_test_cached()) << "read once, not again";
	EXPECT_TRUE(u_switch_get(k_cached_name, U_SWITCH_OFF_IF_0, true)) << "the uncached read sees the change";
	// The fixture only clears the other variable, so this one is removed here.
	SetEnvironmentVariableA(k_cached_name, nullptr);
}

} // namespace
