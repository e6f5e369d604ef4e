// Without KVB_TRACK_VARIABLES and without u_var_force_on the registry stores
// nothing. Runs in its own process: the switch is read once.

#include "u_var.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int g_calls = 0;

void
count_root(u_var_root_info *info, void *priv)
{
	g_calls++;
}

void
count_var(u_var_info *info, void *priv)
{
	g_calls++;
}

TEST(VarOff, NothingIsStoredAndVisitCallsNothing)
{
	ASSERT_EQ(getenv("KVB_TRACK_VARIABLES"), nullptr);
	int root = 0;
	float value = 1.0f;
	u_var_add_root(&root, "Root", true);
	u_var_add_f32(&root, &value, "Value");
	u_var_visit(count_root, count_root, count_var, nullptr);
	EXPECT_EQ(g_calls, 0);

	// Forcing it on later starts from an empty registry.
	u_var_force_on();
	u_var_visit(count_root, count_root, count_var, nullptr);
	EXPECT_EQ(g_calls, 0);
	u_var_add_root(&root, "Root", false);
	u_var_visit(count_root, count_root, count_var, nullptr);
	EXPECT_EQ(g_calls, 2);
	u_var_remove_root(&root);
}

} // namespace
