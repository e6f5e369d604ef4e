// Text descriptions of views, poses and relations for the debug logs.
#include "oxr_debug_print.h"

// Writes one line of the form "\n\t<prefix>.<name>: (x, y, z) (qx, qy, qz, qw)", position first
// and then the orientation quaternion. Each float is cast to double because it is passed through
// varargs to a %f conversion.
static void
print_pose_line(struct oxr_sink_logger *slog, const kvb_pose *pose, const char *prefix, const char *name)
{
	oxr_sink_log_append(slog, "\n\t%s.%s: (%f, %f, %f) (%f, %f, %f, %f)", prefix, name, (double)pose->position.x,
	                    (double)pose->position.y, (double)pose->position.z, (double)pose->orientation.x,
	                    (double)pose->orientation.y, (double)pose->orientation.z, (double)pose->orientation.w);
}

static void
print_vec3_line(struct oxr_sink_logger *slog, const kvb_vec3 *v, const char *prefix, const char *name)
{
	oxr_sink_log_append(slog, "\n\t%s.%s: (%f, %f, %f)", prefix, name, (double)v->x, (double)v->y, (double)v->z);
}

void
oxr_print_fov(struct oxr_sink_logger *slog, const kvb_fov *fov, const char *prefix)
{
	// The four angles are printed in the order left, right, up, down under the fixed key "fov".
	oxr_sink_log_append(slog, "\n\t%s.fov: (%f, %f, %f, %f)", prefix, (double)fov->angle_left,
	                    (double)fov->angle_right, (double)fov->angle_up, (double)fov->angle_down);
}

void
oxr_print_pose(struct oxr_sink_logger *slog, const kvb_pose *pose, const char *prefix)
{
	print_pose_line(slog, pose, prefix, "pose");
}

void
oxr_print_relation(struct oxr_sink_logger *slog, const kvb_space_relation *relation, const char *prefix)
{
	// The pose line is always written. Each velocity line is written only when its valid bit is
	// set in relation_flags, so a relation with neither bit prints just the pose.
	print_pose_line(slog, &relation->pose, prefix, "pose");
	if ((relation->relation_flags & KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT) != 0) {
		print_vec3_line(slog, &relation->linear_velocity, prefix, "linear_velocity");
	}
	if ((relation->relation_flags & KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT) != 0) {
		// The key is spelled as the log readers expect it.
		print_vec3_line(slog, &relation->angular_velocity, prefix, "angluar_velocity");
	}
}
