// The renderer tests' fixture: a device of d3d11_test_device.h, swapchain
// stand-ins that implement the renderer's image accessors over real
// textures, layers and frames.
#pragma once

#include "comp_d3d11_renderer.h"
#include "comp_layer_accum.h"
#include "d3d11_test_device.h"

#include <d3d11.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace d3d11_render_test {

using d3d11_test::com_ref;
using d3d11_test::near_rgba;
using d3d11_test::rgba8;


// sRGB transfer of one 8-bit channel value.
inline double
srgb_to_linear(int v)
{
	const double c = v / 255.0;
	return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

inline int
linear_to_srgb(double l)
{
	const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
	return static_cast<int>(std::lround(c * 255.0));
}

// A swapchain of one solid-colour image (or one colour per array slice),
// stored R8G8B8A8_TYPELESS with a UNORM view and, for sRGB, an _SRGB view:
// what the compositor's swapchains give the renderer.
struct test_swapchain
{
	kvb_swapchain base = {};
	com_ref<ID3D11Texture2D> texture;
	com_ref<ID3D11ShaderResourceView> plain;
	com_ref<ID3D11ShaderResourceView> honest;
	bool srgb = false;
	uint32_t array_size = 1;
	bool no_views = false; // the renderer must skip the layer
};

inline test_swapchain *
from_base(kvb_swapchain *xsc)
{
	return reinterpret_cast<test_swapchain *>(xsc);
}

inline ID3D11ShaderResourceView *
fake_get_srv(kvb_swapchain *xsc, uint32_t index)
{
	test_swapchain *sc = from_base(xsc);
	return (index != 0 || sc->no_views) ? nullptr : sc->plain.get();
}

inline ID3D11ShaderResourceView *
fake_get_sample_srv(kvb_swapchain *xsc, uint32_t index)
{
	test_swapchain *sc = from_base(xsc);
	if (index != 0 || sc->no_views) {
		return nullptr;
	}
	return sc->honest.get() != nullptr ? sc->honest.get() : sc->plain.get();
}

inline bool
fake_is_srgb(kvb_swapchain *xsc)
{
	return from_base(xsc)->srgb;
}

inline uint32_t
fake_array_size(kvb_swapchain *xsc)
{
	return from_base(xsc)->array_size;
}

inline const comp_d3d11_image_ops kFakeImages = {fake_get_srv, fake_get_sample_srv, fake_is_srgb, fake_array_size};

class RendererFixture : public ::testing::Test
{
protected:
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	comp_d3d11_renderer *renderer = nullptr;
	std::vector<std::unique_ptr<test_swapchain>> swapchains;
	std::unique_ptr<comp_layer_accum> layers = std::make_unique<comp_layer_accum>();

	void
	SetUp() override
	{
		// One device for every case of the process; its pipeline state is
		// cleared before and after each case.
		d3d11_test::device_pair pair = d3d11_test::shared_device();
		ASSERT_TRUE(pair.device);
		device = std::move(pair.device);
		context = std::move(pair.context);
		*layers = {};
	}

	void
	TearDown() override
	{
		comp_d3d11_renderer_destroy(&renderer);
		if (context) {
			// Drops what the case bound, so its resources go with the case.
			context->ClearState();
			context->Flush();
		}
	}

	comp_d3d11_renderer_owner
	owner(kvb_device *head = nullptr, bool transparent = false)
	{
		return {head, device.get(), context.get(), &kFakeImages, transparent};
	}

	void
	create(uint32_t view_w, uint32_t view_h, uint32_t target_h, kvb_device *head = nullptr, bool transparent = false)
	{
		comp_d3d11_renderer_owner o = owner(head, transparent);
		ASSERT_EQ(comp_d3d11_renderer_create(&o, view_w, view_h, target_h, false, &renderer), KVB_SUCCESS);
		ASSERT_NE(renderer, nullptr);
	}

	// A swapchain whose slices are the given colours (8 x 8 texels each).
	kvb_swapchain *
	make_swapchain(const std::vector<rgba8> &slices, bool srgb)
	{
		auto sc = std::make_unique<test_swapchain>();
		sc->srgb = srgb;
		sc->array_size = static_cast<uint32_t>(slices.size());
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = 8;
		td.Height = 8;
		td.MipLevels = 1;
		td.ArraySize = sc->array_size;
		td.Format = DXGI_FORMAT_R8G8B8A8_TYPELESS;
		td.SampleDesc.Count = 1;
		td.Usage = D3D11_USAGE_DEFAULT;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		std::vector<std::vector<uint8_t>> texels(slices.size());
		std::vector<D3D11_SUBRESOURCE_DATA> init(slices.size());
		for (size_t s = 0; s < slices.size(); s++) {
			texels[s].resize(8 * 8 * 4);
			for (size_t i = 0; i < texels[s].size(); i++) {
				texels[s][i] = static_cast<uint8_t>(slices[s][i % 4]);
			}
			init[s] = {texels[s].data(), 8 * 4, 0};
		}
		EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, init.data(), sc->texture.put())));
		auto view = [&](DXGI_FORMAT format, com_ref<ID3D11ShaderResourceView> &out) {
			D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
			vd.Format = format;
			if (sc->array_size > 1) {
				vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
				vd.Texture2DArray.MipLevels = 1;
				vd.Texture2DArray.ArraySize = sc->array_size;
			} else {
				vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
				vd.Texture2D.MipLevels = 1;
			}
			EXPECT_TRUE(SUCCEEDED(device->CreateShaderResourceView(sc->texture.get(), &vd, out.put())));
		};
		view(DXGI_FORMAT_R8G8B8A8_UNORM, sc->plain);
		if (srgb) {
			view(DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, sc->honest);
		}
		swapchains.push_back(std::move(sc));
		return &swapchains.back()->base;
	}

	// A swapchain of one 8 x 8 image whose top four rows are top and bottom
	// four rows bottom: which way up a layer was drawn shows.
	kvb_swapchain *
	make_two_tone_swapchain(const rgba8 &top, const rgba8 &bottom, bool srgb)
	{
		kvb_swapchain *xsc = make_swapchain({top}, srgb);
		std::vector<uint8_t> texels(8 * 4 * 4);
		for (size_t i = 0; i < texels.size(); i++) {
			texels[i] = static_cast<uint8_t>(bottom[i % 4]);
		}
		const D3D11_BOX lower = {0, 4, 0, 8, 8, 1};
		context->UpdateSubresource(from_base(xsc)->texture.get(), 0, &lower, texels.data(), 8 * 4, 0);
		return xsc;
	}

	// Appends a layer; the sub-image is the whole image of slice array_index.
	kvb_layer_data &
	add_layer(uint32_t type, std::vector<kvb_swapchain *> scs, uint32_t flags = 0)
	{
		comp_layer &slot = layers->layers[layers->layer_count++];
		slot = {};
		for (size_t i = 0; i < scs.size(); i++) {
			slot.sc_array[i] = scs[i];
		}
		slot.data.type = type;
		slot.data.flags = flags;
		const kvb_sub_image whole = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
		switch (type) {
		case KVB_LAYER_PROJECTION:
		case KVB_LAYER_ZONE_3D:
			slot.data.view_count = static_cast<uint32_t>(scs.size());
			for (size_t v = 0; v < scs.size(); v++) {
				slot.data.proj.v[v].sub = whole;
				slot.data.proj.v[v].pose.orientation.w = 1.0f;
				slot.data.proj.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
			}
			break;
		case KVB_LAYER_QUAD: slot.data.quad.sub = whole; break;
		case KVB_LAYER_EQUIRECT2: slot.data.equirect2.sub = whole; break;
		case KVB_LAYER_WINDOW_SPACE: slot.data.window_space.sub = whole; break;
		default: break;
		}
		return slot.data;
	}

	// The frame's located views: every camera at the origin looking down -z
	// with this field of view.
	void
	set_frame_views(uint32_t count, kvb_fov fov)
	{
		layers->data.views_valid = 1;
		layers->data.view_count = count;
		for (uint32_t v = 0; v < count; v++) {
			layers->data.views[v].pose = {};
			layers->data.views[v].pose.orientation.w = 1.0f;
			layers->data.views[v].fov = fov;
		}
	}

	// Runs both passes for a target of target_w x target_h.
	comp_native_layout
	draw_frame(uint32_t target_w, uint32_t target_h)
	{
		comp_native_layout layout = {};
		comp_d3d11_renderer_get_layout(renderer, layers.get(), &layout);
		EXPECT_EQ(comp_d3d11_renderer_draw_projection_pass(renderer, layers.get(), nullptr, target_w, target_h,
		                                                   nullptr, &layout),
		          KVB_SUCCESS);
		EXPECT_EQ(comp_d3d11_renderer_draw_window_space_pass(renderer, layers.get(), target_w, target_h, &layout),
		          KVB_SUCCESS);
		return layout;
	}

	// The atlas's pixels, row after row.
	struct atlas_pixels
	{
		std::vector<rgba8> pixels;
		uint32_t width = 0;

		rgba8
		at(uint32_t x, uint32_t y) const
		{
			return pixels[y * width + x];
		}
	};

	atlas_pixels
	read_atlas()
	{
		ID3D11Texture2D *atlas = comp_d3d11_renderer_get_atlas(renderer);
		D3D11_TEXTURE2D_DESC td;
		atlas->GetDesc(&td);
		return {d3d11_test::read_back(device.get(), context.get(), atlas), td.Width};
	}
};

} // namespace d3d11_render_test
