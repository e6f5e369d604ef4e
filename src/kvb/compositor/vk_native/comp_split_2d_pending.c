// Stands in for the split's 2D content on the scanout device until it is
// built (comp_split_2d.c replaces this file): no plane is handed to the
// display processor and no Local2D layer is composited, so the 3D weave runs
// alone. Clearing a zone mask is complete as it is.
#include "comp_split_internal.h"

#include <stddef.h>

struct ID3D11ShaderResourceView *
split_plane_dp_view(struct comp_vk_split *s,
                    struct comp_vk_split_dp_view_cache *cache,
                    struct ID3D11ShaderResourceView *plane_view,
                    uint64_t source_key,
                    uint32_t w,
                    uint32_t h,
                    uint32_t requested_format,
                    const char *label)
{
	(void)s;
	(void)cache;
	(void)plane_view;
	(void)source_key;
	(void)w;
	(void)h;
	(void)requested_format;
	(void)label;
	return NULL;
}

void
split_composite(struct comp_vk_split *s, int slot, bool repaint, struct ID3D11Texture2D *back_buffer)
{
	(void)s;
	(void)slot;
	(void)repaint;
	(void)back_buffer;
}

void
comp_vk_split_clear_zone_mask(struct comp_vk_split *s)
{
	if (s == NULL || s->dp == NULL || !s->zone_mask_published) {
		return;
	}
	kvb_dp_d3d11_clear_local_zone_mask(s->dp);
	s->zone_mask_published = 0;
}
