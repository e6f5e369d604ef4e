// The service with a few clients in workspace slots for the tests of what
// the service decides about them: the system compositor on Wine's device
// with the scripted display processor, each client having committed one
// frame, the render thread stopped, and a head with a 2D mode and 3D modes.
#pragma once

#include "comp_d3d11_service_internal.h"

#include "comp_d3d11_service_test_support.h"
#include "fake_dp_d3d11.h"
#include "ipc_ring_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace hvn_test::slots {

struct client
{
	kvb_compositor_native *xcn = nullptr;
	recording_sink sink;
	kvb_swapchain *views[2] = {};
	ipc_ring rings[2] = {};
	uint64_t frame = 0;

	// window: the application's own window handed at session creation.
	client(kvb_system_compositor *xsysc, const char *name, void *window = nullptr)
	{
		kvb_session_info info = {};
		info.external_window_handle = window;
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn), KVB_SUCCESS);
		if (xcn == nullptr) {
			return;
		}
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 64;
		ci.height = 64;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &views[i]), KVB_SUCCESS);
			EXPECT_TRUE(ipc_ring_attach(&rings[i], svc_swapchain(views[i])->ring.mapping.view,
			                            svc_swapchain(views[i])->ring.mapping.size));
		}
	}
	~client() { close(); }
	void
	close()
	{
		for (kvb_swapchain *&v : views) {
			kvb_swapchain_reference(&v, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
	}
	kvb_compositor *xc() { return &xcn->base; }
	d3d11_service_compositor *c() { return svc_compositor(xc()); }

	kvb_result
	commit()
	{
		frame++;
		EXPECT_TRUE(ring_produce_filled(&rings[0], frame, 0xFF0000FFu));
		EXPECT_TRUE(ring_produce_filled(&rings[1], frame, 0xFFFF0000u));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			layer.proj.v[i].sub.rect = {0, 0, 64, 64};
		}
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		return kvb_comp_layer_commit(xc(), nullptr);
	}

	std::vector<kvb_session_event>
	denials() const
	{
		std::vector<kvb_session_event> out;
		for (const kvb_session_event &e : sink.events) {
			if (e.type == KVB_SESSION_EVENT_DISPLAY_MODE_REQUEST_DENIED) {
				out.push_back(e);
			}
		}
		return out;
	}
};

inline HWND
no_foreground()
{
	return nullptr;
}

// A head of modes: 0 is 2D, the others 3D unless the list says otherwise.
struct test_head
{
	kvb_device dev = {};
	kvb_hmd_parts hmd = {};
	std::vector<int32_t> properties;

	explicit test_head(std::initializer_list<bool> modes_3d)
	{
		dev.hmd = &hmd;
		uint32_t i = 0;
		for (bool is_3d : modes_3d) {
			kvb_rendering_mode &m = dev.rendering_modes[i];
			m.mode_index = i;
			m.hardware_display_3d = is_3d;
			m.view_count = is_3d ? 2 : 1;
			m.tile_columns = is_3d ? 2 : 1;
			m.tile_rows = 1;
			i++;
		}
		dev.rendering_mode_count = i;
	}
};

// The service with clients in slots, each having committed a frame, the
// render thread stopped, the panel 2D in mode 0.
struct service
{
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;
	test_head head;
	std::vector<std::unique_ptr<client>> clients;
	bool ready = false;

	explicit service(int count, std::initializer_list<bool> modes = {false, true, true},
	                 const fake_dp_script &script = fake_dp_script())
	    : head(modes)
	{
		fake_dp_reset(script);
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		sys = svc_system(xsysc);
		sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
		pipeline_set_foreground_source(no_foreground);
		seat(count);
	}
	~service()
	{
		clients.clear();
		kvb_syscomp_destroy(&xsysc);
		pipeline_set_foreground_source(nullptr);
	}
	d3d11_multi_compositor *mc() { return sys->multi; }

	// New clients in place of the present ones, on the same system
	// compositor (making one costs seconds on Wine): the old clients leave
	// with the head taken away, the new ones come as they come to a new
	// system (no head, the panel 3D in mode 1 last), each commits a frame
	// over two rounds, and the head is put back with the panel 2D in mode 0.
	void
	seat(int count)
	{
		sys->head = nullptr;
		sys->hw_3d = false;
		clients.clear();
		sys->hw_3d = true;
		sys->last_3d_mode = 1;
		sys->vendor_hw_3d = false;
		sys->vendor_hw_3d_valid = false;
		svc_update_tiles_from_mode(sys);
		for (int i = 0; i < count; i++) {
			clients.push_back(std::make_unique<client>(xsysc, ("app" + std::to_string(i)).c_str()));
		}
		capture_render_thread_request_stop(sys);
		if (sys->multi != nullptr && sys->multi->thread_exited != nullptr) {
			EXPECT_EQ(WaitForSingleObject(sys->multi->thread_exited, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
		}
		for (auto &cl : clients) {
			EXPECT_EQ(cl->commit(), KVB_SUCCESS);
		}
		for (int i = 0; i < 2; i++) {
			svc_render_lock guard(sys);
			multi_compositor_render(sys);
		}
		sys->head = &head.dev;
		sys->hw_3d = false;
		head.hmd.current_rendering_mode = 0;
		ready = sys->multi != nullptr && sys->multi->panel_dp != nullptr && sys->multi->running.load() == 0;
	}
};

} // namespace hvn_test::slots
