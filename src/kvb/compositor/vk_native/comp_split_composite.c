// The Local2D composite of a bridged slot on the scanout device
// (comp_split_composite.h).
#include "comp_split_composite.h"

#include "comp_d3d11_output_composite.h"
#include "comp_xbridge.h"

#include <stddef.h>

// Binds the shared rules of comp_split_composite_run to the D3D11 output composite unit.
// unit_steps bundles the unit, the back buffer and the optional admit callback. It travels as the
// opaque user pointer of the static unit_ops table, whose four functions unpack it and call the
// unit. comp_split_composite_slot_planes fills an input's plane views from a bridge slot before
// comp_split_composite_on_unit runs the composite.
struct unit_steps
{
	struct comp_d3d11_outcomp *unit;
	struct ID3D11Texture2D *back_buffer;
	comp_split_recipe_admit_fn admit;
	void *admit_user;
};

static bool
unit_ensure_scratch(void *user, uint32_t width, uint32_t height, uint32_t format)
{
	const struct unit_steps *u = user;
	return comp_d3d11_outcomp_ensure_scratch(u->unit, width, height, format);
}

static struct ID3D11ShaderResourceView *
unit_stage_source(void *user, uint32_t width, uint32_t height)
{
	const struct unit_steps *u = user;
	return comp_d3d11_outcomp_stage_source(u->unit, u->back_buffer, width, height);
}

static bool
unit_recipe_admits(void *user, const struct comp_split_composite_plan *plan, struct ID3D11ShaderResourceView *mask)
{
	const struct unit_steps *u = user;
	// A NULL admit callback admits every slot, so the recipe check can never bail for it.
	return u->admit == NULL || u->admit(u->admit_user, plan, mask);
}

static bool
unit_composite(void *user,
               const struct comp_split_composite_plan *plan,
               struct ID3D11ShaderResourceView *local2d,
               struct ID3D11ShaderResourceView *mask,
               struct ID3D11ShaderResourceView *woven)
{
	const struct unit_steps *u = user;
	// The plan's region, destination, mode and opaque flag are passed field by field. Any result
	// other than KVB_SUCCESS counts as failure.
	return comp_d3d11_outcomp_composite_2d_masked(u->unit, u->back_buffer, local2d, mask, woven, plan->region_width,
	                                              plan->region_height, plan->dst_x, plan->dst_y, plan->dst_width,
	                                              plan->dst_height, plan->mode, plan->opaque) == KVB_SUCCESS;
}

// One shared read-only table. The per-call state lives only in the unit_steps passed as user.
static const struct comp_split_composite_ops unit_ops = {
    .ensure_scratch = unit_ensure_scratch,
    .stage_source = unit_stage_source,
    .recipe_admits = unit_recipe_admits,
    .composite = unit_composite,
};

void
comp_split_composite_slot_planes(struct comp_xbridge *bridge,
                                 int slot,
                                 const struct comp_xbridge_frame_meta *meta,
                                 struct comp_split_composite_input *in)
{
	// Looked up under the generation the frame description records for the Local2D plane.
	in->local2d = comp_xbridge_get_plane_texture(bridge, slot, COMP_XBRIDGE_PLANE_LOCAL2D,
	                                             meta->plane_generation[COMP_XBRIDGE_PLANE_LOCAL2D]);
	// Cleared first, so a slot without the mask flag leaves no view from an earlier use of in.
	in->mask_plane = NULL;
	if ((meta->plane_flags & COMP_XBRIDGE_META_PLANE_MASK) != 0) {
		in->mask_plane = comp_xbridge_get_plane_texture(bridge, slot, COMP_XBRIDGE_PLANE_MASK,
		                                                meta->plane_generation[COMP_XBRIDGE_PLANE_MASK]);
	}
}

enum comp_split_composite_outcome
comp_split_composite_on_unit(const struct comp_split_profile *profile,
                             struct comp_d3d11_outcomp *unit,
                             struct ID3D11Texture2D *back_buffer,
                             const struct comp_split_composite_input *in,
                             comp_split_recipe_admit_fn admit,
                             void *admit_user,
                             struct comp_split_composite_plan *out_plan)
{
	// steps lives in this stack frame and is valid only for the duration of the run call.
	struct unit_steps steps = {unit, back_buffer, admit, admit_user};
	return comp_split_composite_run(profile, &unit_ops, &steps, in, out_plan);
}
