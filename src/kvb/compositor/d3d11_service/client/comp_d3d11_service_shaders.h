// The service's layer and blit pipeline: shaders compiled at run time from
// HLSL carried in the program, constant buffers, samplers and states, made
// once with the system compositor and shared by every client and the output.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "d3d_com.hpp"

#include <d3d11.h>

#include <stdint.h>

using hvn::d3d::com_ref;

// Constant-buffer records, as the shaders declare them.
struct svc_layer_cb
{
	float matrix[16];        // mvp (quad, cylinder) or mv_inverse (cube, equirect2), row-major
	float post_transform[4]; // uv offset xy, scale zw
	float color_scale[4];
	float color_bias[4];
	float extra[8]; // per kind: array_params; radius, central angle, aspect; to_tangent; ...
	float tail[4];
};
static_assert(sizeof(svc_layer_cb) == 160, "the layer constant buffer is 160 bytes");

struct svc_blit_cb
{
	float src_rect[4];
	float dst_offset[2];
	float src_size[2];
	float dst_size[2];
	float convert_srgb;
	float quad_mode;
	float dst_rect_wh[2];
	float corner_radius;
	float corner_aspect;
	float quad_corners_01[4];
	float quad_corners_23[4];
	float quad_w[4];
	float edge_feather;
	float glow_intensity;
	float glow_extent;
	float glow_falloff;
	float glow_color[4];
	float corner_depth_ndc[4];
	float chrome_alpha[4];
	float hud_dst_rect[4];
	float hud_src_rect[4];
	float hud_flags[4];
};
static_assert(sizeof(svc_blit_cb) == 224, "the blit constant buffer is 224 bytes");

enum svc_layer_kind
{
	SVC_LAYER_QUAD = 0,
	SVC_LAYER_CYLINDER = 1,
	SVC_LAYER_EQUIRECT2 = 2,
	SVC_LAYER_CUBE = 3,
};

enum svc_blend
{
	SVC_BLEND_OPAQUE = 0,
	SVC_BLEND_ALPHA = 1,   // environment blend mode 3
	SVC_BLEND_PREMULTIPLIED = 2,
};

struct svc_layer_pipeline
{
	// Per layer kind: vertex shader, pixel shader, array pixel shader
	// (optional; empty means slice 0 is sampled).
	com_ref<ID3D11VertexShader> layer_vs[4];
	com_ref<ID3D11PixelShader> layer_ps[4];
	com_ref<ID3D11PixelShader> layer_array_ps[4];
	com_ref<ID3D11VertexShader> blit_vs;
	com_ref<ID3D11PixelShader> blit_ps;
	com_ref<ID3D11PixelShader> blit_layered_ps;      // optional
	com_ref<ID3D11PixelShader> blit_compose_ps;      // optional
	com_ref<ID3D11PixelShader> blit_layered_compose_ps; // optional
	com_ref<ID3D11PixelShader> blit_blur_ps;         // optional

	com_ref<ID3D11Buffer> layer_cb;
	com_ref<ID3D11Buffer> blit_cb;
	com_ref<ID3D11Buffer> color_cb;
	com_ref<ID3D11SamplerState> linear;
	com_ref<ID3D11SamplerState> point;
	com_ref<ID3D11BlendState> blend[3]; // enum svc_blend
	com_ref<ID3D11RasterizerState> rasterizer;
	com_ref<ID3D11DepthStencilState> depth_off;
	com_ref<ID3D11DepthStencilState> depth_test;

	bool resources_ok = false;
	bool shaders_ok = false;
};

// Buffers, samplers and states; false (logged) at the first failure. Sets
// the context's scissor to 16384 x 16384.
bool
svc_create_layer_resources(ID3D11Device *device, ID3D11DeviceContext *context, svc_layer_pipeline *p);

// The 17 shaders; false when a required one fails (optional ones only log).
bool
svc_create_layer_shaders(ID3D11Device *device, svc_layer_pipeline *p);

// Test hook: the layered blit's source, replaceable to see a compiler refuse
// an optional shader. Null restores the built-in source.
void
svc_shaders_override_layered_blit_source(const char *source);

// Draws one layer of kind into rtv (width x height) from srv with cb; the
// cylinder draws its 132-vertex strip, the others 4 vertices.
bool
svc_draw_layer(ID3D11DeviceContext *context,
               svc_layer_pipeline *p,
               svc_layer_kind kind,
               bool array_source,
               ID3D11RenderTargetView *rtv,
               uint32_t width,
               uint32_t height,
               ID3D11ShaderResourceView *srv,
               const svc_layer_cb &cb,
               svc_blend blend);

// A pixel rectangle of a render target.
struct svc_rect_px
{
	uint32_t x, y, w, h;
};

// svc_draw_layer into one area of rtv (viewport and scissor), such as one
// tile of an atlas.
bool
svc_draw_layer_in(ID3D11DeviceContext *context,
                  svc_layer_pipeline *p,
                  svc_layer_kind kind,
                  bool array_source,
                  ID3D11RenderTargetView *rtv,
                  const svc_rect_px &area,
                  ID3D11ShaderResourceView *srv,
                  const svc_layer_cb &cb,
                  svc_blend blend);

// The pixel shader pair a blit draws with (plain and array source).
enum svc_blit_variant
{
	// Samples converted as the constant buffer says (the atlas and output
	// paths).
	SVC_BLIT_PLAIN = 0,
	// Raw samples, for a compose target whose _SRGB view encodes on write;
	// optional: the blit fails when the pipeline lacks it.
	SVC_BLIT_COMPOSE = 1,
};

// Blits a source rectangle into rtv: the blit vertex shader and the
// variant's pixel shader with cb; layered picks the variant's array shader
// when it exists (else slice 0 through the plain one).
bool
svc_draw_blit(ID3D11DeviceContext *context,
              svc_layer_pipeline *p,
              ID3D11RenderTargetView *rtv,
              uint32_t width,
              uint32_t height,
              ID3D11ShaderResourceView *srv,
              const svc_blit_cb &cb,
              bool layered,
              svc_blend blend,
              svc_blit_variant variant = SVC_BLIT_PLAIN);
