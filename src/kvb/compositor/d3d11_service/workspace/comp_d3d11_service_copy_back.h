// A client's compose target of the colour model and its copy-back: the
// projection views and the later layers are drawn into a private texture in
// the atlas's typeless family through its _SRGB view (the hardware encodes
// on write), seeded from the atlas so that what a frame does not redraw
// keeps the previous frame, and what was drawn is copied back into the
// atlas at the end of the commit, so the atlas never shows a half-composed
// frame and never loses the tiles the frame did not touch.
#pragma once

#include "comp_d3d11_service_commit_rules.h"
#include "d3d_com.hpp"

#include <d3d11.h>

#include <stdint.h>

using hvn::d3d::com_ref;

// The compose target, kept in the client's render resources.
struct svc_compose_target
{
	com_ref<ID3D11Texture2D> texture;
	com_ref<ID3D11RenderTargetView> rtv;
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t atlas_format = 0;
	bool valid = false;  // it held the previous frame
	bool seeded = false; // it holds a copy of the atlas
};

// What one commit drew into the compose target (no target: drawn into the
// atlas directly).
struct svc_frame_compose
{
	ID3D11RenderTargetView *rtv = nullptr;
	svc_copy_back boxes = {};
};

// The colour model's switch (HVN_COLOR_LEGACY_UNORM_ENCODED, read once):
// true keeps the old encoded-space composing without a compose target.
bool
svc_color_legacy_unorm(void);

// The compose target for the atlas (remade when the atlas's size or format
// changed), or null: no atlas or view, no blit shaders with the compose
// variant, an atlas format without an _SRGB sibling, or a failed creation
// (each logged).
ID3D11RenderTargetView *
svc_compose_target_ensure(ID3D11Device *device,
                          bool shaders_ready,
                          ID3D11Texture2D *atlas,
                          ID3D11RenderTargetView *atlas_rtv,
                          svc_compose_target &target);

// Copies the atlas into the compose target and marks it seeded.
void
svc_compose_target_seed(ID3D11DeviceContext *context, ID3D11Texture2D *atlas, svc_compose_target &target);

// The copy-back of a frame drawn into the compose target: the recorded
// boxes (clamped to the target, empty ones skipped; the target is then no
// longer a copy of the atlas), or with the full-copy flag the whole target
// (which then is). The caller holds the client's resources lock and the
// context mutex. Returns the number of copies made.
uint32_t
svc_compose_target_copy_back(ID3D11DeviceContext *context,
                             ID3D11Texture2D *atlas,
                             svc_compose_target &target,
                             const svc_copy_back &boxes);

// Releases the target and clears its flags.
void
svc_compose_target_release(svc_compose_target &target);
