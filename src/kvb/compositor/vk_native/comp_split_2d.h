// The output-device split's 2D content on the scanout device, below the
// operations comp_split.h declares: the frame description the application
// side hands to the bridge, and the Local2D composite of one frame once its
// plane views have been looked up in the bridge's slot.
#pragma once

#include "comp_split_internal.h"
#include "comp_split_2d_rules.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Local2D composite of a frame described by meta onto back_buffer, with
// the slot's Local2D plane view and authored-mask plane view (either may be
// NULL). Counts a composite or a bail; a frame without Local2D counts
// nothing.
void
split_composite_frame(struct comp_vk_split *s,
                      const struct comp_xbridge_frame_meta *meta,
                      struct ID3D11ShaderResourceView *local2d_view,
                      struct ID3D11ShaderResourceView *authored_mask_view,
                      struct ID3D11Texture2D *back_buffer);

#ifdef __cplusplus
}
#endif
