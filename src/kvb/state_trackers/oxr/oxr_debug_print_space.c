// Text descriptions of spaces for the debug logs (apart from the other
// descriptions: naming an action space's binding needs the input layer).
#include "oxr_debug_print.h"

#include "oxr_input.h"
#include "oxr_space.h"
#include "u_pretty_print.h"

static void
print_offset_line(struct oxr_sink_logger *slog, const kvb_pose *pose, const char *prefix)
{
	// Uses the same layout as the pose line in the other debug-print file, but under the fixed key
	// "offset".
	oxr_sink_log_append(slog, "\n\t%s.offset: (%f, %f, %f) (%f, %f, %f, %f)", prefix, (double)pose->position.x,
	                    (double)pose->position.y, (double)pose->position.z, (double)pose->orientation.x,
	                    (double)pose->orientation.y, (double)pose->orientation.z, (double)pose->orientation.w);
}

static void
append_to_sink(void *ptr, const char *str, size_t length)
{
	// Adapts the pretty-printer's delegate callback to the sink logger. "%.*s" writes at most
	// length bytes of str, so str does not need to end at length.
	oxr_sink_log_append((struct oxr_sink_logger *)ptr, "%.*s", (int)length, str);
}

void
oxr_print_space(struct oxr_sink_logger *slog, struct oxr_space *spc, const char *prefix)
{
	// Only the key goes here, with no value. Each case below then appends the kind's name on the
	// same line.
	oxr_sink_log_append(slog, "\n\t%s.type: ", prefix);
	switch (spc->space_type) {
	case OXR_SPACE_TYPE_REFERENCE_VIEW: oxr_sink_log_append(slog, "view"); break;
	case OXR_SPACE_TYPE_REFERENCE_LOCAL: oxr_sink_log_append(slog, "local"); break;
	case OXR_SPACE_TYPE_REFERENCE_STAGE: oxr_sink_log_append(slog, "stage"); break;
	case OXR_SPACE_TYPE_REFERENCE_UNBOUNDED: oxr_sink_log_append(slog, "unbounded"); break;
	case 5: oxr_sink_log_append(slog, "combined_eye"); break;
	case OXR_SPACE_TYPE_ACTION: {
		struct oxr_action_input *input = NULL;
		// Looks up the pose input bound to this action for the space's subaction paths. input
		// stays NULL when nothing is bound.
		oxr_action_get_pose_input(spc->sess, spc->action.act_key, &spc->action.subaction_paths, &input);
		// The device, its name source and the bound input are all dereferenced below, so all three
		// must be present. If any is missing, the space prints as inactive instead.
		if (input != NULL && input->xdev != NULL && input->input != NULL) {
			oxr_sink_log_append(slog, "action ('%s', ", input->xdev->str);
			u_pretty_print_delegate dg = {slog, append_to_sink};
			u_pretty_print_kvb_input_name(dg, (enum kvb_input_name)input->input->name);
			oxr_sink_log_append(slog, ")");
		} else {
			oxr_sink_log_append(slog, "action (inactive)");
		}
		break;
	}
	default: oxr_sink_log_append(slog, "unknown_space"); break;
	}
	// The offset line follows the type line for every kind of space, including unknown ones.
	print_offset_line(slog, &spc->pose, prefix);
}
