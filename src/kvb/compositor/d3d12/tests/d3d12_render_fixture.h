// The D3D12 renderer tests' fixture: a device of d3d12_test_device.h, real
// swapchains of the compositor filled with one colour each, layers, frames
// recorded on the fixture's command list and the atlas read back.
#pragma once

#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_renderer_internal.h"
#include "comp_d3d12_swapchain.h"
#include "comp_layer_accum.h"
#include "d3d12_test_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

// The compositor as the swapchains see it: its device and, for a test that
// sets it, the application's queue.
struct comp_d3d12_compositor
{
	kvb_compositor_native base;
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
};

namespace d3d12_render_test {

using d3d12_test::com_ref;
using d3d12_test::rgba8;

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

using d3d12_test::near_rgba;

// A head whose active rendering mode has this tile grid.
struct test_head
{
	std::unique_ptr<kvb_device> device = std::make_unique<kvb_device>();
	std::unique_ptr<kvb_hmd_parts> hmd = std::make_unique<kvb_hmd_parts>();

	test_head(uint32_t columns, uint32_t rows)
	{
		*device = {};
		*hmd = {};
		device->hmd = hmd.get();
		device->rendering_mode_count = 1;
		device->rendering_modes[0].tile_columns = columns;
		device->rendering_modes[0].tile_rows = rows;
		hmd->current_rendering_mode = 0;
	}
};

struct swapchain_ref
{
	kvb_swapchain *xsc = nullptr;
	~swapchain_ref() { kvb_swapchain_reference(&xsc, nullptr); }
};

class RendererFixture : public ::testing::Test
{
protected:
	d3d12_test::device_set dev;
	comp_d3d12_compositor comp = {};
	comp_d3d12_renderer *renderer = nullptr;
	std::vector<std::unique_ptr<swapchain_ref>> swapchains;
	std::unique_ptr<comp_layer_accum> layers = std::make_unique<comp_layer_accum>();

	void
	SetUp() override
	{
		d3d12_test::make_device(dev);
		ASSERT_TRUE(dev.device);
		comp.device = dev.device.get();
		*layers = {};
	}

	void
	TearDown() override
	{
		comp_d3d12_renderer_destroy(&renderer);
	}

	void
	create(uint32_t view_w, uint32_t view_h, kvb_device *head = nullptr)
	{
		comp_d3d12_renderer_owner o = {head, dev.device.get()};
		ASSERT_EQ(comp_d3d12_renderer_create(&o, view_w, view_h, &renderer), KVB_SUCCESS);
		ASSERT_NE(renderer, nullptr);
	}

	// A 3-image swapchain of 8 x 8 (format as the application asks) whose
	// image 0 is one colour.
	kvb_swapchain *
	make_swapchain(rgba8 colour, uint32_t format = 28)
	{
		kvb_swapchain_create_info info = {};
		info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		info.format = format;
		info.sample_count = 1;
		info.width = 8;
		info.height = 8;
		info.face_count = 1;
		info.array_size = 1;
		info.mip_count = 1;
		auto ref = std::make_unique<swapchain_ref>();
		EXPECT_EQ(comp_d3d12_swapchain_create(&comp.base.base, &info, &ref->xsc), KVB_SUCCESS);
		if (ref->xsc == nullptr) {
			return nullptr;
		}
		d3d12_test::fill(dev, comp_d3d12_swapchain_get_image(ref->xsc, 0), D3D12_RESOURCE_STATE_RENDER_TARGET,
		                 [&](uint32_t, uint32_t) { return colour; });
		swapchains.push_back(std::move(ref));
		return swapchains.back()->xsc;
	}

	// The application's turn of the image cycle: acquires and waits on the
	// next image, draws colour into the image the application was handed
	// and, when release is set, releases it. The image's index.
	uint32_t
	app_draw(kvb_swapchain *xsc, rgba8 colour, bool release)
	{
		uint32_t index = UINT32_MAX;
		EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
		if (index >= xsc->image_count) {
			return index;
		}
		EXPECT_EQ(kvb_swapchain_wait_image(xsc, 1000000000, index), KVB_SUCCESS);
		auto *native = reinterpret_cast<kvb_swapchain_native *>(xsc);
		d3d12_test::fill(dev, static_cast<ID3D12Resource *>(native->images[index].handle),
		                 D3D12_RESOURCE_STATE_RENDER_TARGET, [&](uint32_t, uint32_t) { return colour; });
		if (release) {
			EXPECT_EQ(kvb_swapchain_release_image(xsc, index), KVB_SUCCESS);
		}
		return index;
	}

	// Appends a layer; the sub-image is the whole of image 0.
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

	// The frame's located views: every camera at the origin looking down -z.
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

	// Records both passes for a target of target_w x target_h and runs them.
	comp_native_layout
	draw_frame(uint32_t target_w, uint32_t target_h)
	{
		comp_native_layout layout = {};
		comp_d3d12_renderer_get_layout(renderer, layers.get(), &layout);
		EXPECT_EQ(comp_d3d12_renderer_draw_projection_pass(renderer, dev.list.get(), layers.get(), nullptr, target_w,
		                                                   target_h, nullptr, &layout),
		          KVB_SUCCESS);
		EXPECT_EQ(comp_d3d12_renderer_draw_window_space_pass(renderer, dev.list.get(), layers.get(), target_w,
		                                                     target_h, &layout),
		          KVB_SUCCESS);
		EXPECT_TRUE(dev.submit_and_wait());
		return layout;
	}

	struct atlas_pixels
	{
		std::vector<uint8_t> bytes;
		uint32_t width = 0;

		rgba8
		at(uint32_t x, uint32_t y) const
		{
			return d3d12_test::pixel(bytes, width, x, y);
		}
	};

	atlas_pixels
	read_atlas()
	{
		ID3D12Resource *atlas = comp_d3d12_renderer_atlas(renderer);
		return {d3d12_test::read_back(dev, atlas, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE),
		        (uint32_t)atlas->GetDesc().Width};
	}
};

} // namespace d3d12_render_test
