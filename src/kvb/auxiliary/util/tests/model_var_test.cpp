// The variable-tracking registry with tracking forced on.

#include "u_var.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// lines is the readable trace of a visit, and infos holds pointers to the registry's own records
// for each variable, in visit order.
struct visit_log
{
	std::vector<std::string> lines;
	std::vector<u_var_info *> infos;
};

void
enter(u_var_root_info *info, void *priv)
{
	// Logs the display name together with the raw name and the suffix number, so the numbering
	// rules can be checked.
	static_cast<visit_log *>(priv)->lines.push_back(std::string("enter ") + info->name + " (" + info->raw_name + ", " +
	                                                std::to_string(info->number) + ")");
}

void
leave(u_var_root_info *info, void *priv)
{
	static_cast<visit_log *>(priv)->lines.push_back(std::string("exit ") + info->name);
}

void
elem(u_var_info *info, void *priv)
{
	auto *log = static_cast<visit_log *>(priv);
	// The kind is logged as a plain number, and " gui" is appended only when the record's gui flag
	// is set.
	log->lines.push_back(std::string("var ") + info->name + " kind " + std::to_string(info->kind) +
	                     (info->gui ? " gui" : ""));
	log->infos.push_back(info);
}

// Runs one full visit with a fresh log as priv and returns the trace.
visit_log
visit()
{
	visit_log log;
	u_var_visit(enter, leave, elem, &log);
	return log;
}

struct var_fixture : testing::Test
{
	void
	SetUp() override
	{
		// Tracking is forced on before each test, so registrations are stored whatever the
		// environment is.
		u_var_force_on();
	}
};

TEST_F(var_fixture, RootsAndVariablesInRegistrationOrder)
{
	struct
	{
		bool flag = true;
		float gain = 0.5f;
		kvb_pose pose{};
		const char text[6] = "hello";
	} object;

	u_var_add_root(&object, "Object", false);
	u_var_add_bool(&object, &object.flag, "Flag");
	u_var_add_f32(&object, &object.gain, "Gain");
	u_var_add_pose(&object, &object.pose, "Pose");
	u_var_add_ro_text(&object, object.text, "Text");
	// A GUI header with a null pointer still counts as a variable, which makes five in total.
	u_var_add_gui_header(&object, nullptr, "Header");

	visit_log log = visit();
	const std::vector<std::string> expected = {
	    "enter Object (Object, 0)", "var Flag kind 0", "var Gain kind 8", "var Pose kind 15",
	    "var Text kind 19",         "var Header kind 35", "exit Object",
	};
	EXPECT_EQ(log.lines, expected);

	// The registry keeps the owner's pointers, not copies.
	ASSERT_EQ(log.infos.size(), 5u);
	// Index 1 is Gain, the second variable registered.
	EXPECT_EQ(log.infos[1]->ptr, &object.gain);
	*static_cast<float *>(log.infos[1]->ptr) = 2.0f;
	EXPECT_EQ(object.gain, 2.0f);

	u_var_remove_root(&object);
	// Removing the root also removes its variables, so a visit afterwards produces nothing.
	EXPECT_TRUE(visit().lines.empty());
}

TEST_F(var_fixture, SuffixNumbersOnlyGrow)
{
	int a = 0, b = 0, c = 0, plain = 0;
	u_var_add_root(&a, "Device", true);
	u_var_add_root(&b, "Device", true);
	u_var_add_root(&plain, "Device", false);
	// a held suffix 1; removing it does not free that number for reuse.
	u_var_remove_root(&a);
	// c gets suffix 3 rather than 1, because suffix numbers only grow.
	u_var_add_root(&c, "Device", true);

	visit_log log = visit();
	const std::vector<std::string> expected = {
	    "enter Device #2 (Device, 2)", "exit Device #2", "enter Device (Device, 0)",
	    "exit Device",                 "enter Device #3 (Device, 3)", "exit Device #3",
	};
	// Visit order is registration order among the live roots: b, then plain (no suffix, number 0),
	// then c.
	EXPECT_EQ(log.lines, expected);

	for (int *root : {&b, &c, &plain}) {
		u_var_remove_root(root);
	}
}

TEST_F(var_fixture, ReRegisteringReplacesNamesAndDropsVariables)
{
	int root = 0;
	int32_t value = 3;
	u_var_add_root(&root, "First", false);
	u_var_add_i32(&root, &value, "Value");
	// Adding an already registered root again renames it and drops the variables it had.
	u_var_add_root(&root, "Second", false);

	visit_log log = visit();
	EXPECT_EQ(log.lines, std::vector<std::string>({"enter Second (Second, 0)", "exit Second"}));
	u_var_remove_root(&root);
}

TEST_F(var_fixture, NamesAreCutAndUnknownRootsIgnored)
{
	int root = 0, stranger = 0;
	uint64_t value = 1;
	u_var_add_root(&root, "Root", false);
	const std::string long_name(300, 'n');
	u_var_add_u64(&root, &value, long_name.c_str());
	// stranger was never added as a root, so the variable is dropped and only one variable is
	// visited.
	u_var_add_u64(&stranger, &value, "Lost");
	u_var_remove_root(&stranger); // unknown: nothing happens

	visit_log log = visit();
	ASSERT_EQ(log.infos.size(), 1u);
	// The 300-character name is stored cut to 255 characters.
	EXPECT_EQ(std::string(log.infos[0]->name), std::string(255, 'n'));
	EXPECT_FALSE(log.infos[0]->gui);

	// The GUI flag lives in the registry's record and stays between visits.
	log.infos[0]->gui = true;
	EXPECT_EQ(visit().lines[1], "var " + std::string(255, 'n') + " kind 5 gui");
	u_var_remove_root(&root);
}

TEST_F(var_fixture, KindNumbersAreFixed)
{
	int root = 0;
	u_var_add_root(&root, "Kinds", false);
	uint8_t u8 = 0;
	int64_t i64 = 0;
	double f64 = 0;
	u_var_curves curves{};
	u_var_combo combo{};
	enum u_logging_level level = U_LOGGING_WARN;
	u_var_add_u8(&root, &u8, "u8");
	u_var_add_f64(&root, &f64, "f64");
	u_var_add_log_level(&root, &level, "level");
	u_var_add_ro_i64_ns(&root, &i64, "ns");
	u_var_add_combo(&root, &combo, "combo");
	u_var_add_curves(&root, &curves, "curves");

	visit_log log = visit();
	const std::vector<std::string> expected = {
	    "enter Kinds (Kinds, 0)", "var u8 kind 3",     "var f64 kind 10",    "var level kind 18",
	    "var ns kind 29",         "var combo kind 39", "var curves kind 43", "exit Kinds",
	};
	// The kind numbers are pinned, so a change to the kind enumeration shows up here.
	EXPECT_EQ(log.lines, expected);
	u_var_remove_root(&root);
}

} // namespace
