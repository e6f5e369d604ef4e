// The scanout side's display-processor views of bridged planes, shared by
// every compositor that weaves on the scanout device: a plane whose texture
// is larger than the size the DP was told is copied into a cached texture of
// exactly that size, kept between weaves and reused while its source stays
// the same. How a compositor keeps these views (the copy's format, reuse of
// a zero source key, what a failed allocation means, how bytes are counted)
// comes from its split profile (comp_split_rules.h).
#pragma once

#include "comp_split_rules.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D11Texture2D;

// One cached view. Zero-initialised it is empty.
struct comp_split_view_cache
{
	struct ID3D11Texture2D *texture;
	struct ID3D11ShaderResourceView *view;
	uint32_t width, height;
	uint32_t format; // the texture's format
	uint64_t source_key;
	uint64_t copies;
	uint64_t reuses;
	uint8_t warned_format;
	uint8_t warned_alloc; // the allocation failure was logged
};

// Where a sideband's copies, reuses and copied bytes are counted (any may be
// NULL).
struct comp_split_sideband_tally
{
	uint64_t *copies;
	uint64_t *skips;
	uint64_t *bytes;
};

// A view of exactly w x h of plane_view for the DP, on device and context:
// the plane's own view when its texture has that size, the cached copy when
// it holds this source already, else a fresh copy of the common top-left
// area. NULL when there is nothing to hand over or no copy can be made
// (logged once per cache). requested_format is the format the DP asked for;
// label names the sideband in log lines.
struct ID3D11ShaderResourceView *
comp_split_plane_view(const struct comp_split_profile *profile,
                      struct ID3D11Device *device,
                      struct ID3D11DeviceContext *context,
                      struct comp_split_view_cache *cache,
                      struct ID3D11ShaderResourceView *plane_view,
                      uint64_t source_key,
                      uint32_t w,
                      uint32_t h,
                      uint32_t requested_format,
                      const char *label,
                      const struct comp_split_sideband_tally *tally);

// Releases the cache's texture and view and forgets its size and source; the
// counters and warned flags stay. NULL: nothing.
void
comp_split_view_cache_release(struct comp_split_view_cache *cache);

// The DP's input crop of an atlas larger than its content.
struct comp_split_crop
{
	struct ID3D11Texture2D *texture;
	struct ID3D11ShaderResourceView *view;
	uint32_t width, height;
	uint32_t format; // the texture's format
};

// A view of exactly the top-left w x h of view for the DP, on device and
// context: view itself when its texture has that size, else a copy into the
// crop, which is kept between weaves and made again when the size or the
// format changes (*out_copied true then; out_copied may be NULL). view when
// no copy can be made.
struct ID3D11ShaderResourceView *
comp_split_crop_view(const struct comp_split_profile *profile,
                     struct ID3D11Device *device,
                     struct ID3D11DeviceContext *context,
                     struct comp_split_crop *crop,
                     struct ID3D11ShaderResourceView *view,
                     uint32_t w,
                     uint32_t h,
                     bool *out_copied);

// Releases the crop's texture and view. NULL: nothing.
void
comp_split_crop_release(struct comp_split_crop *crop);

#ifdef __cplusplus
}
#endif
