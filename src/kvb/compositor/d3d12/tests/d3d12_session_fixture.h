// The set-up the D3D12 compositor's session tests share: a device with its
// queue, a window, a test head of a given panel and a compositor made on
// them, with 8 x 8 swapchains of one colour and frames of layers put
// straight into the accumulator; and the deposit's sharing within one
// process, real D3D11 textures beside real D3D12 resources with a plain
// ID3D12Fence standing for the shared one.
#pragma once

#include "comp_d3d12.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_deposit.h"
#include "comp_d3d12_swapchain.h"

#include "d3d12_test_device.h"
#include "test_system.h"

#include "os/os_threading.h"

#include <gtest/gtest.h>

#include <vector>

namespace d3d12_test {

// Holds the compositor lock for a scope, as the compositor's own frame
// operations do.
struct scoped_lock
{
	explicit scoped_lock(os_mutex *mutex) : m(mutex) { os_mutex_lock(m); }
	~scoped_lock() { os_mutex_unlock(m); }
	scoped_lock(const scoped_lock &) = delete;
	scoped_lock &
	operator=(const scoped_lock &) = delete;
	os_mutex *m;
};

// Sets an environment variable for both the C runtime and Win32 readers
// (null or "" clears it).
inline void
set_env(const char *name, const char *value)
{
	_putenv_s(name, value != nullptr ? value : "");
	SetEnvironmentVariableA(name, value);
}

// One layer of a frame: a Local-2D layer shows the whole 8 x 8 image at
// rect; a projection or a zone-3D layer (zone at rect) shows it in both
// views.
struct layer_spec
{
	uint32_t type;
	kvb_swapchain *sc;
	kvb_rect rect;
};

class session
{
public:
	device_set d;
	test_window window{320, 180};
	kvb_device *head = nullptr;
	kvb_compositor_native *xcn = nullptr;
	std::vector<kvb_swapchain *> swapchains;

	session() = default;
	session(const session &) = delete;
	session &
	operator=(const session &) = delete;
	~session() { close(); }

	// The device and a head of panel_w x panel_h pixels.
	void
	open(uint32_t panel_w = 640, uint32_t panel_h = 360)
	{
		make_device(d);
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = panel_w;
		hc.panel_height_pixels = panel_h;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
	}

	// The compositor on the test's window (own_window: a window of its own)
	// with the display-processor factory (may be null).
	void
	create(kvb_dp_factory factory, bool own_window = false)
	{
		ASSERT_EQ(comp_d3d12_compositor_create(head, own_window ? nullptr : window.hwnd, nullptr, d.device.get(),
		                                       d.queue.get(), factory, nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
	}

	// Releases the swapchains and destroys the compositor; the head stays.
	void
	destroy()
	{
		for (kvb_swapchain *&sc : swapchains) {
			kvb_swapchain_reference(&sc, nullptr);
		}
		swapchains.clear();
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
	}

	void
	close()
	{
		destroy();
		if (head != nullptr) {
			head->destroy(head);
			head = nullptr;
		}
	}

	comp_d3d12_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d12_compositor *>(xcn);
	}

	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}

	// An 8 x 8 swapchain of one colour, released with the compositor.
	kvb_swapchain *
	solid_swapchain(rgba8 colour)
	{
		kvb_swapchain_create_info info = {};
		info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		info.format = 28;
		info.sample_count = 1;
		info.width = 8;
		info.height = 8;
		info.face_count = 1;
		info.array_size = 1;
		info.mip_count = 1;
		kvb_swapchain *sc = nullptr;
		EXPECT_EQ(xc()->create_swapchain(xc(), &info, &sc), KVB_SUCCESS);
		if (sc != nullptr) {
			fill(d, comp_d3d12_swapchain_get_image(sc, 0), D3D12_RESOURCE_STATE_RENDER_TARGET,
			     [&](uint32_t, uint32_t) { return colour; });
			swapchains.push_back(sc);
		}
		return sc;
	}

	// Puts a layer straight into the record's accumulator.
	void
	put_layer(const layer_spec &l)
	{
		comp_layer_accum &acc = record()->layers;
		comp_layer &slot = acc.layers[acc.layer_count++];
		slot = {};
		slot.sc_array[0] = l.sc;
		slot.sc_array[1] = l.sc;
		slot.data.type = l.type;
		const kvb_sub_image whole = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
		if (l.type == KVB_LAYER_LOCAL_2D) {
			slot.data.local_2d.sub = whole;
			slot.data.local_2d.rect = l.rect;
			return;
		}
		slot.data.view_count = 2;
		for (uint32_t v = 0; v < 2; v++) {
			slot.data.proj.v[v].sub = whole;
			slot.data.proj.v[v].pose.orientation.w = 1.0f;
			slot.data.proj.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
		}
		if (l.type == KVB_LAYER_ZONE_3D) {
			slot.data.zone_3d.zone_rect = l.rect;
		}
	}

	// One application frame of these layers; the commit's result.
	kvb_result
	frame(const std::vector<layer_spec> &layers = {})
	{
		int64_t id = 0, display = 0, period = 0;
		EXPECT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		EXPECT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		for (const layer_spec &l : layers) {
			put_layer(l);
		}
		return xc()->layer_commit(xc(), nullptr);
	}
};

/*
 * The deposit's sharing, within one process.
 */

struct fake_sharing
{
	std::vector<uint64_t> signals; // what the D3D11 side signalled, in order
	bool reach_fence = false;      // the signals reach the fence the app queue waits on
	bool fail_open = false;
	bool fail_textures = false;
	uint32_t textures_made = 0;
};

// The sharing the table below serves; set by the test.
inline fake_sharing *g_sharing = nullptr;

inline HRESULT
fake_share_open(comp_d3d12_deposit *dep)
{
	if (g_sharing->fail_open) {
		return E_NOINTERFACE;
	}
	return D3D11CreateDevice(dep->adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
	                         &dep->d3d11, nullptr, &dep->context);
}

inline HRESULT
fake_share_fence(comp_d3d12_deposit *dep)
{
	return dep->app_device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                                    reinterpret_cast<void **>(&dep->fence12));
}

inline HRESULT
fake_share_texture(comp_d3d12_deposit *dep,
                   uint32_t w,
                   uint32_t h,
                   DXGI_FORMAT format,
                   int,
                   ID3D11Texture2D **out_texture,
                   HANDLE *out_handle,
                   ID3D12Resource **out_resource)
{
	*out_handle = nullptr;
	if (g_sharing->fail_textures) {
		return E_OUTOFMEMORY;
	}
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = w;
	td.Height = h;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = format;
	td.SampleDesc.Count = 1;
	td.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
	HRESULT hr = dep->d3d11->CreateTexture2D(&td, nullptr, out_texture);
	if (FAILED(hr)) {
		return hr;
	}
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = w;
	rd.Height = h;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = format;
	rd.SampleDesc.Count = 1;
	rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	hr = dep->app_device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_COMMON, nullptr,
	                                              __uuidof(ID3D12Resource), reinterpret_cast<void **>(out_resource));
	if (SUCCEEDED(hr)) {
		g_sharing->textures_made++;
	}
	return hr;
}

inline void
fake_share_signal(comp_d3d12_deposit *dep, uint64_t value)
{
	g_sharing->signals.push_back(value);
	if (g_sharing->reach_fence) {
		dep->fence12->Signal(value);
	}
}

inline const comp_d3d12_deposit_sharing kFakeSharing = {fake_share_open, fake_share_fence, fake_share_texture,
                                                        fake_share_signal};

} // namespace d3d12_test
