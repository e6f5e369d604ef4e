// The D3D11 native compositor's display zones and Local-2D composition:
// authored zone masks, the automatic and explicit wish masks published to
// the display processor, the implicit and feathered masks of the 2D
// composite, the Local-2D and backdrop scratches. Private to the
// compositor's own files; every function here runs under the compositor
// mutex.
#pragma once

#include "comp_native_logic.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

#ifndef __cplusplus
#error "C++ only"
#endif

extern "C" {

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11RenderTargetView;
struct ID3D11ShaderResourceView;
struct comp_d3d11_compositor;
struct comp_d3d11_zone_mask;
struct comp_layer;

// An R8 mask the compositor derives from rectangles: the render target it
// is drawn into, the copy the display processor and the composite read, and
// the inputs it was last built from.
struct d3d11_derived_mask
{
	struct ID3D11Texture2D *texture;
	struct ID3D11RenderTargetView *rtv;
	struct ID3D11Texture2D *copy;
	struct ID3D11ShaderResourceView *copy_srv;
	struct comp_native_mask_key key;
};

// A texture bound as render target and shader resource, kept while its size
// and format hold.
struct d3d11_rt_scratch
{
	struct ID3D11Texture2D *texture;
	struct ID3D11ShaderResourceView *srv;
	struct ID3D11RenderTargetView *rtv;
	uint32_t width;
	uint32_t height;
	uint32_t format;
	uint64_t allocations;
	uint32_t cleared_width;
	uint32_t cleared_height;
	void *share_handle; // NT handle, when made shareable for a bridge plane
	int plane_kind;     // the bridge plane it feeds under the split
};

enum d3d11_zone_caps_state
{
	D3D11_ZONE_CAPS_UNKNOWN = 0,
	D3D11_ZONE_CAPS_SUPPORTED,
	D3D11_ZONE_CAPS_UNSUPPORTED,
};

// Why the last Local-2D composite did nothing (0: done or nothing to do).
enum d3d11_composite_bail
{
	D3D11_BAIL_NONE = 0,
	D3D11_BAIL_NO_PREPARED_MASK = 1,
	D3D11_BAIL_INVALID_INPUT = 2,
	D3D11_BAIL_NO_MASK = 3,
	D3D11_BAIL_NO_SCRATCH = 4,
	D3D11_BAIL_OUTPUT_SCRATCH = 5,
	D3D11_BAIL_COMPOSITE_FAILED = 6,
	D3D11_BAIL_RECIPE_REFUSED = 7,
};

// Short name of a bail code for the composite-bail lines.
const char *
d3d11_composite_bail_string(int32_t bail);

struct d3d11_zone_state
{
	// Authored masks.
	struct comp_d3d11_zone_mask *active;
	struct comp_d3d11_zone_mask *explicit_wish;
	struct comp_d3d11_zone_mask *last_explicit;
	uint64_t last_explicit_generation;

	// Derived masks.
	struct d3d11_derived_mask wish;
	struct d3d11_derived_mask implicit;
	struct d3d11_derived_mask feather;

	uint64_t zone_sequence;
	bool published;
	enum d3d11_zone_caps_state caps_state;
	kvb_dp_zone_caps caps;
	// The processor's backend state when it last declined (kvb_dp_backend_state):
	// a declined answer is asked for again when it turns healthy.
	int32_t caps_declined_backend;

	// The frame being committed.
	bool has_zone_3d;
	bool has_local_2d;

	// Chosen by the preparing composite for the post-weave one.
	struct ID3D11ShaderResourceView *prepared_mask;
	uint32_t prepared_mode;

	struct d3d11_rt_scratch local2d;
	struct d3d11_rt_scratch backdrop;

	// The 2D-under backdrop of the last application frame.
	struct ID3D11ShaderResourceView *backdrop_view;
	uint32_t backdrop_width;
	uint32_t backdrop_height;

	int32_t bail;
	uint64_t bail_counts[8];

	// Under the split: the authored mask riding the bridge's mask plane.
	bool mask_plane_bound;
	uint64_t mask_plane_source;
};

/*
 *
 * Zones (comp_d3d11_zones.cpp).
 *
 */

// The display processor's zone capabilities, asked once and cached.
bool
d3d11_zone_dp_supported(struct comp_d3d11_compositor *c);

// True while a submitted authored mask is the active one.
bool
d3d11_zone_authored_active(const struct comp_d3d11_compositor *c);

// Notes the frame's layer kinds, then builds the automatic wish mask (frames
// with zone-3D layers) and follows the explicit wish.
void
d3d11_update_zone_wish_mask(struct comp_d3d11_compositor *c, bool has_zone_3d, bool has_local_2d);

// Publishes the mask the frame asks for to the display processor, or
// withdraws a published one.
void
d3d11_publish_zone_mask(struct comp_d3d11_compositor *c);

// The published view of an authored mask: kind 1 the copy (the shadow copy
// on the scanout device under the split), kind 2 the bridge's mask plane of
// the slot (the current one for -1) while the plane carries this mask; kind
// 0 and null without a mask.
struct ID3D11ShaderResourceView *
d3d11_zone_mask_source(struct comp_d3d11_zone_mask *mask, int32_t slot, uint32_t *out_kind);

// Under the split: binds the mask plane to the frame's authored mask (the
// explicit wish of a zone frame, else the active submitted mask) when it
// can cross; true when the plane carries it.
bool
d3d11_bind_zone_mask_plane(struct comp_d3d11_compositor *c);

// At destruction: withdraws the published mask and releases every zone and
// Local-2D resource. Authored masks still alive are the application's to
// destroy.
void
d3d11_release_zone_state(struct comp_d3d11_compositor *c);

// When the output-device split retires: releases the derived masks and the
// Local-2D and backdrop scratches (made on the scanout device) and forgets
// what the scanout display processor was told, so that the next frame builds
// them again on the application's device. Authored masks stay.
void
d3d11_release_split_zone_resources(struct comp_d3d11_compositor *c);

// Client size of the presentation window (else the position-tracking one);
// false when there is none or it is empty.
bool
d3d11_zone_client_size(const struct comp_d3d11_compositor *c, uint32_t *out_width, uint32_t *out_height);

// Writes the fills of the shared mask rules into the R8 texture behind rtv;
// false (logged by the caller) when the view has no texture.
bool
d3d11_mask_fill_rects(struct ID3D11DeviceContext *context,
                      struct ID3D11RenderTargetView *rtv,
                      int kind,
                      const kvb_rect *rects,
                      const float *feathers,
                      uint32_t count,
                      uint32_t width,
                      uint32_t height,
                      long *out_hr);

// Kinds of d3d11_mask_fill_rects.
#define D3D11_MASK_FILL_WISH 0
#define D3D11_MASK_FILL_IMPLICIT 1
#define D3D11_MASK_FILL_FEATHER 2

// (Re)creates the render target and copy of a derived mask of width x
// height; the HRESULT of the failed creation, else 0.
long
d3d11_derived_mask_alloc(struct ID3D11Device *device, struct d3d11_derived_mask *m, uint32_t width, uint32_t height);

void
d3d11_derived_mask_release(struct d3d11_derived_mask *m);

/*
 *
 * Local-2D composition (comp_d3d11_local2d.cpp).
 *
 */

// One Local-2D composite step: post after the weave (over dest, the woven
// back buffer), stage before it (prepare only), neither for the offscreen
// shared texture (prepare and composite at once). Records the bail code;
// true when it did its part.
bool
d3d11_composite_zone_mask(struct comp_d3d11_compositor *c,
                          bool post,
                          bool stage,
                          struct ID3D11Texture2D *dest,
                          uint32_t width,
                          uint32_t height,
                          const struct comp_native_region *canvas,
                          int32_t slot);

// The 2D-under backdrop: the Local-2D layers submitted before the first
// projection layer flattened into a scratch; null when the frame has none.
struct ID3D11ShaderResourceView *
d3d11_flatten_backdrop_2d(struct comp_d3d11_compositor *c,
                          uint32_t width,
                          uint32_t height,
                          uint32_t *out_width,
                          uint32_t *out_height);

// Draws one Local-2D layer into rtv (a width x height target).
void
d3d11_draw_local2d_layer(struct comp_d3d11_compositor *c,
                         struct ID3D11RenderTargetView *rtv,
                         const struct comp_layer *layer,
                         uint32_t width,
                         uint32_t height);

// Union rectangle and content signature of the over (or under) Local-2D
// layers.
void
d3d11_local2d_region_signature(struct comp_d3d11_compositor *c,
                               int32_t first_projection,
                               bool over,
                               uint32_t width,
                               uint32_t height,
                               kvb_rect *out_rect,
                               uint64_t *out_signature);

// The implicit mask (Local-2D holes in an all-3D mask); null when no mask.
struct ID3D11ShaderResourceView *
d3d11_update_implicit_mask(struct comp_d3d11_compositor *c,
                           struct ID3D11Device *device,
                           struct ID3D11DeviceContext *context,
                           const kvb_rect *rects,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height);

// The feathered zone mask of the composite; null when no mask.
struct ID3D11ShaderResourceView *
d3d11_update_zone_feather_mask(struct comp_d3d11_compositor *c,
                               struct ID3D11Device *device,
                               struct ID3D11DeviceContext *context,
                               const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height);

// Clears a scratch to 0 (a rectangle clear when the size is unchanged).
void
d3d11_clear_mask_target(struct comp_d3d11_compositor *c, struct d3d11_rt_scratch *scratch);

// Keeps or (re)creates a scratch of width x height in format; false on
// failure (logged with label). With shared the texture is NT-shareable and
// carries its NT handle (none, logged, when the platform refuses one).
bool
d3d11_ensure_rt_srv_scratch(struct ID3D11Device *device,
                            struct d3d11_rt_scratch *scratch,
                            uint32_t width,
                            uint32_t height,
                            uint32_t format,
                            const char *label,
                            bool shared);

// Under the split, limits a composite region to the panel (the bridge
// planes are panel-sized), logging the first clamp of the process.
void
d3d11_clamp_region_to_panel(struct comp_d3d11_compositor *c, uint32_t *io_width, uint32_t *io_height);

void
d3d11_rt_scratch_release(struct d3d11_rt_scratch *scratch);

// HVN_PRESENT_OPAQUE, read once.
bool
d3d11_present_opaque_enabled(void);

} // extern "C"
