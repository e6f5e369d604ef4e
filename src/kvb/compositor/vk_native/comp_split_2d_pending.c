// Stands in for the split's 2D content on the scanout device until it is
// built (comp_split_2d.c replaces this file): no plane is handed to the
// display processor and no Local2D layer is composited, so the 3D weave runs
// alone. Clearing a zone mask and the releases are complete as they are.
#define COBJMACROS
#include "comp_split_internal.h"

#include "comp_d3d11_output_composite.h"

#include <d3d11.h>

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

void
split_dp_view_cache_release(struct comp_vk_split_dp_view_cache *cache)
{
	if (cache->view != NULL) {
		ID3D11ShaderResourceView_Release(cache->view);
		cache->view = NULL;
	}
	if (cache->texture != NULL) {
		ID3D11Texture2D_Release(cache->texture);
		cache->texture = NULL;
	}
	cache->width = 0;
	cache->height = 0;
	cache->source_key = 0;
}

void
split_2d_release(struct comp_vk_split *s)
{
	comp_d3d11_outcomp_destroy(&s->outcomp);
	s->current_mask_view = NULL;
	if (s->hud_texture != NULL) {
		ID3D11Texture2D_Release(s->hud_texture);
		s->hud_texture = NULL;
	}
	s->hud_valid = 0;
}
