// The Local2D composite of a bridged slot over the woven back buffer on the
// scanout device, one body for every compositor that weaves there: the
// rules of comp_split_composite_run (comp_split_2d_rules.h) carried out with
// the output composite unit (comp_d3d11_output_composite.h). What differs
// between compositors (the order of the bails, the mask, the destination,
// whose recipe runs) comes from the compositor's split profile.
//
// Runs under the compositor's lock on the scanout device's immediate
// context.
#pragma once

#include "comp_split_2d_rules.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct comp_d3d11_outcomp;
struct comp_xbridge;
struct ID3D11ShaderResourceView;
struct ID3D11Texture2D;

// Fills in's Local2D plane view from the bridge's slot and, when the slot
// carries the authored-mask plane (plane flag bit 2), the mask plane view;
// either stays NULL when the bridge has none of that generation.
void
comp_split_composite_slot_planes(struct comp_xbridge *bridge,
                                 int slot,
                                 const struct comp_xbridge_frame_meta *meta,
                                 struct comp_split_composite_input *in);

// Whether the slot may be composited with the plan's recipe through mask
// (comp_split_composite_ops.recipe_admits).
typedef bool (*comp_split_recipe_admit_fn)(void *user,
                                           const struct comp_split_composite_plan *plan,
                                           struct ID3D11ShaderResourceView *mask);

// The composite of in onto back_buffer with the output composite unit, as
// profile says; admit (may be NULL) is asked when the profile runs the
// frame's recipe. unit and back_buffer must not be NULL.
enum comp_split_composite_outcome
comp_split_composite_on_unit(const struct comp_split_profile *profile,
                             struct comp_d3d11_outcomp *unit,
                             struct ID3D11Texture2D *back_buffer,
                             const struct comp_split_composite_input *in,
                             comp_split_recipe_admit_fn admit,
                             void *admit_user,
                             struct comp_split_composite_plan *out_plan);

#ifdef __cplusplus
}
#endif
