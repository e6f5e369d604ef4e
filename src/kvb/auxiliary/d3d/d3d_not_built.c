// Stands in for the render-adapter choice of system assembly until it is
// built: the choice stays unresolved.
#include "d3d_dxgi_adapters.h"

#include "u_not_built.h"

struct render_adapter_choice
getRenderAdapter(int32_t panel_x,
                 int32_t panel_y,
                 uint32_t panel_width,
                 uint32_t panel_height,
                 uint32_t min_feature_level,
                 enum u_logging_level log_level)
{
	u_not_built(__func__);
	struct render_adapter_choice choice = {NULL, {0, 0}, "unresolved", false};
	return choice;
}
