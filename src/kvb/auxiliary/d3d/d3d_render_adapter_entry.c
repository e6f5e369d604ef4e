// getRenderAdapter: the render-adapter choice in the form the OpenXR layer's
// graphics requirements take it. Kept in its own file so that test programs
// with their own scripted choice do not pull it in with the other helpers.
#include "d3d_adapter_choice.h"
#include "d3d_dxgi_adapters.h"

struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level)
{
	struct d3d_render_adapter chosen =
	    d3d_get_render_adapter(panel_x, panel_y, panel_width, panel_height, min_feature_level, log_level);
	struct render_adapter_choice choice = {0};
	choice.adapter = chosen.adapter;
	choice.luid.LowPart = chosen.luid_low;
	choice.luid.HighPart = chosen.luid_high;
	choice.reason = chosen.reason != NULL ? chosen.reason : "unresolved";
	choice.forced = chosen.forced;
	return choice;
}
