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
#include <mutex>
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
	bool seated_before = false;
	~service()
	{
		clients.clear();
		kvb_syscomp_destroy(&xsysc);
		pipeline_set_foreground_source(nullptr);
	}
	d3d11_multi_compositor *mc() { return sys->multi; }

	// What a seating leaves for a row to start from, as text: the system's
	// mode, lease and loss state, the render thread, the panel processor,
	// the focus counted from the newest client, and per slot its holder, its
	// show state and its client's requests (one line for the newest client,
	// one for each older one, which read alike); slots past the clients are
	// empty. Timestamps and the windows' own state (minimised or not, which
	// Wine settles in its own time) are left out.
	std::string system_line, newest_line, older_line;

	void
	seated_state(int count, std::string *system, std::string *newest, std::vector<std::string> *older)
	{
		char line[512];
		d3d11_multi_compositor *m = sys->multi;
		size_t listed = 0;
		{
			std::lock_guard<std::mutex> g(sys->clients_mutex);
			listed = sys->clients.size();
		}
		int empty_slots = 0;
		for (int i = count; m != nullptr && i < SVC_MAX_SLOTS; i++) {
			empty_slots += !m->slots[i].active && m->slots[i].client == nullptr;
		}
		snprintf(line, sizeof(line),
		         "hw_3d=%d last_3d=%u vendor=%d/%d workspace=%d lost=%d head mode=%u listed-seated=%d multi=%d "
		         "slots-seated=%d captures=%u focus-newest=%d override=%d parked=%d suspended=%d deactivated=%d "
		         "dismissed=%d running=%d panel_dp=%d on the service window=%d input_target=%d slots past the "
		         "clients empty=%d",
		         sys->hw_3d, sys->last_3d_mode, sys->vendor_hw_3d, sys->vendor_hw_3d_valid, sys->workspace_active,
		         static_cast<int>(sys->device_lost.load()), head.hmd.current_rendering_mode, static_cast<int>(listed) - count,
		         m != nullptr, m != nullptr ? static_cast<int>(m->client_count) - count : -99,
		         m != nullptr ? m->capture_count : 0u,
		         m != nullptr ? m->focus.focused - (count - 1) : -99, m != nullptr ? m->override_slot : -99,
		         m != nullptr && m->parked, m != nullptr && m->suspended, m != nullptr && m->deactivated,
		         m != nullptr && m->dismissed, m != nullptr ? static_cast<int>(m->running.load()) : -1,
		         m != nullptr && m->panel_dp != nullptr, m != nullptr && m->dp_hwnd == m->hwnd,
		         m != nullptr && m->input_target_hwnd != nullptr,
		         empty_slots == SVC_MAX_SLOTS - count);
		*system = line;
		older->clear();
		for (int i = 0; i < count; i++) {
			const d3d11_multi_client_slot *sl = m != nullptr ? &m->slots[i] : nullptr;
			d3d11_service_compositor *c = clients[i]->xcn != nullptr ? clients[i]->c() : nullptr;
			snprintf(line, sizeof(line),
			         "slot: active=%d holder=%d capture=%d shown=%d placed=%d panel=%d exit=%d resize=%d; client: "
			         "slot=%d visible=%d focused=%d pending=%d/%d requested=%d/%d mode_requested=%d",
			         sl != nullptr && sl->active, sl != nullptr && c != nullptr && sl->client == c,
			         sl != nullptr && sl->is_capture, sl != nullptr ? static_cast<int>(sl->shown) : -1,
			         sl != nullptr && sl->placed, sl != nullptr && sl->holds_panel, sl != nullptr && sl->exit_requested,
			         sl != nullptr && sl->pending_resize, c != nullptr ? c->slot - i : -99, c != nullptr && c->visible,
			         c != nullptr && c->focused, c != nullptr ? c->pending_rendering_mode.load() : -99,
			         c != nullptr ? c->pending_display_3d.load() : -99, c != nullptr ? c->requested_rendering_mode : -99,
			         c != nullptr ? c->requested_display_mode : -99, c != nullptr && c->mode_requested.load());
			if (i == count - 1) {
				*newest = line;
			} else {
				older->push_back(line);
			}
		}
	}

	// Notes the first seating's state (a fresh system's); checks a later
	// seating's against it.
	void
	check_seated(int count, bool fresh)
	{
		std::string system, newest;
		std::vector<std::string> older;
		seated_state(count, &system, &newest, &older);
		if (fresh) {
			system_line = system;
			newest_line = newest;
			older_line = older.empty() ? std::string() : older[0];
		} else {
			EXPECT_EQ(system, system_line) << "the seated system is as a fresh one";
			EXPECT_EQ(newest, newest_line) << "the newest client's slot is as on a fresh system";
		}
		for (const std::string &o : older) {
			if (older_line.empty()) {
				older_line = o; // the fresh system had one client: the older ones read alike
			}
			EXPECT_EQ(o, older_line) << "an older client's slot is as on a fresh system";
		}
	}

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
		check_seated(count, !seated_before);
		seated_before = true;
	}
};

// The service of a table's row: made at the first row with the row's script;
// each later row seats clients of its own on it under the row's script (the
// panel processor is made again for the new clients' windows when a row
// released it) and starts with an empty journal: the clients that left
// withdrew their lens votes through the processor, which is no doing of the
// row's. The seating is checked against the first row's (see seat()).
inline service &
row_service(std::unique_ptr<service> &shared, int clients, const fake_dp_script &script = fake_dp_script())
{
	if (shared == nullptr) {
		shared = std::make_unique<service>(clients, std::initializer_list<bool>{false, true, true}, script);
	} else {
		fake_dp_reset(script);
		shared->seat(clients);
		fake_dp_reset(script);
	}
	return *shared;
}

} // namespace hvn_test::slots
