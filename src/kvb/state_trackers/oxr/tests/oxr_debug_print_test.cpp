// The debug descriptions of fields of view, poses and relations, byte for
// byte.
#include "oxr_debug_print.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string
take(oxr_sink_logger &slog)
{
	// A sink that never received text has a null store; the text is copied before
	// oxr_sink_log_free releases it.
	std::string text = slog.store != nullptr ? std::string(slog.store, slog.length) : std::string();
	oxr_sink_log_free(&slog);
	return text;
}

const kvb_pose known_pose = {{0.0f, 0.70710677f, 0.0f, 0.70710677f}, {0.25f, 1.5f, -2.0f}};

TEST(DebugPrint, FovNamesTheAnglesLeftRightUpDown)
{
	oxr_sink_logger slog = {};
	kvb_fov fov = {-0.5f, 0.25f, 0.75f, -1.0f};
	oxr_print_fov(&slog, &fov, "xdev.view[1]");
	// Each description starts with a newline and a tab, names the prefix and field, and prints the
	// four angles with six decimals in the given order.
	EXPECT_EQ(take(slog), "\n\txdev.view[1].fov: (-0.500000, 0.250000, 0.750000, -1.000000)");
}

TEST(DebugPrint, PosePrintsPositionThenOrientation)
{
	oxr_sink_logger slog = {};
	oxr_print_pose(&slog, &known_pose, "head");
	EXPECT_EQ(take(slog), "\n\thead.pose: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)");
}

TEST(DebugPrint, RelationPrintsVelocitiesOnlyWhenValid)
{
	const std::string pose_line =
	    "\n\trelation.pose: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)";
	const std::string linear_line = "\n\trelation.linear_velocity: (1.000000, -2.000000, 3.500000)";
	const std::string angular_line = "\n\trelation.angluar_velocity: (0.100000, 0.200000, -0.300000)";
	struct row
	{
		const char *label;
		uint32_t flags;
		std::string expected;
	};
	// Flag 0x4 adds the linear velocity line and 0x8 the angular one. The pose line appears in
	// every row, even with no flags, and 0x30 adds nothing.
	const row rows[] = {
	    {"no flags", 0x0, pose_line},
	    {"orientation and position", 0x3 | 0x30, pose_line},
	    {"linear only", 0x3 | 0x4, pose_line + linear_line},
	    {"angular only", 0x3 | 0x8, pose_line + angular_line},
	    {"both velocities", 0x3f, pose_line + linear_line + angular_line},
	};
	for (const row &r : rows) {
		kvb_space_relation relation = {};
		relation.relation_flags = r.flags;
		relation.pose = known_pose;
		relation.linear_velocity = {1.0f, -2.0f, 3.5f};
		relation.angular_velocity = {0.1f, 0.2f, -0.3f};
		oxr_sink_logger slog = {};
		oxr_print_relation(&slog, &relation, "relation");
		EXPECT_EQ(take(slog), r.expected) << r.label;
	}
}

TEST(DebugPrint, DescriptionsAppendToWhatTheSinkHolds)
{
	oxr_sink_logger slog = {};
	oxr_sink_log_append(&slog, "xrLocateViews");
	kvb_fov fov = {-1.0f, 1.0f, 1.0f, -1.0f};
	oxr_print_pose(&slog, &known_pose, "view[0]");
	oxr_print_fov(&slog, &fov, "view[0]");
	// Each description is appended straight after the sink's earlier text; its own leading newline
	// and tab are the only separator.
	EXPECT_EQ(take(slog), "xrLocateViews"
	                      "\n\tview[0].pose: (0.250000, 1.500000, -2.000000) (0.000000, 0.707107, 0.000000, 0.707107)"
	                      "\n\tview[0].fov: (-1.000000, 1.000000, 1.000000, -1.000000)");
}

} // namespace
