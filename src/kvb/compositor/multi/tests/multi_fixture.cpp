/*
 * Builds one multi-client system compositor per test over the fakes and takes it down again. make
 * resets the clock, creates the journaling native compositor and a fresh pacer factory, and passes
 * the fake environment. client and running_client open sessions through the system compositor and
 * remember them, and submit drives one layer_begin-to-layer_commit sequence. TearDown destroys the
 * remaining clients, then the system compositor, then checks that every swapchain made by
 * new_swapchain was released. make must run first, because the other helpers use xsysc, msc and
 * nat.
 */
#include "multi_fixture.h"

namespace multi_test {

void
multi_fixture::make(const native_config &config, bool warm_start, void *target_service, uint64_t gpu_wait_limit_ns)
{
	// The clock is reset before anything is created, so predictions and recorded sleeps start from
	// kStart.
	clock_reset();
	nat = native_create(config);
	struct multi_env e = env(&window, gpu_wait_limit_ns);
	// ASSERT_EQ inside a void helper returns only from make, leaving msc null, and the test body
	// then goes on.
	ASSERT_EQ(multi_system_compositor_create_with_env(&nat->base, pacer_factory_create(), &info, warm_start,
	                                                  target_service, &e, &xsysc),
	          KVB_SUCCESS);
	// msc exposes the internals that tests read, such as clients[0]->session_render_attempts.
	msc = multi_system_compositor(xsysc);
}

kvb_compositor *
multi_fixture::client(const kvb_session_info &xsi, kvb_session_event_sink *xses)
{
	kvb_compositor_native *xcn = nullptr;
	kvb_result ret = kvb_syscomp_create_native_compositor(xsysc, &xsi, xses, &xcn);
	EXPECT_EQ(ret, KVB_SUCCESS);
	if (ret != KVB_SUCCESS) {
		return nullptr;
	}
	// Remembered so that TearDown destroys any client the test leaves open.
	clients.push_back(&xcn->base);
	return &xcn->base;
}

kvb_compositor *
multi_fixture::running_client(const kvb_session_info &xsi, kvb_session_event_sink *xses)
{
	kvb_compositor *xc = client(xsi, xses);
	if (xc == nullptr) {
		return nullptr;
	}
	kvb_begin_session_info bi{};
	bi.view_type = KVB_VIEW_TYPE_STEREO;
	EXPECT_EQ(kvb_comp_begin_session(xc, &bi), KVB_SUCCESS);
	// Visible and focused, so this client's layers are composed and its blend mode is used.
	EXPECT_EQ(kvb_syscomp_set_state(xsysc, xc, true, true), KVB_SUCCESS);
	return xc;
}

kvb_session_info
multi_fixture::with_window()
{
	kvb_session_info xsi{};
	xsi.external_window_handle = reinterpret_cast<void *>(0x5678);
	return xsi;
}

void
multi_fixture::destroy_client(kvb_compositor *xc)
{
	// The client is removed from the list before it is destroyed; a client not in the list is
	// still destroyed.
	for (auto it = clients.begin(); it != clients.end(); ++it) {
		if (*it == xc) {
			clients.erase(it);
			break;
		}
	}
	kvb_comp_destroy(&xc);
}

kvb_swapchain *
multi_fixture::new_swapchain()
{
	swapchain *sc = swapchain_create();
	// Tracked so TearDown can drop the test's reference, check destruction and free the memory.
	swapchains.push_back(sc);
	return &sc->base;
}

void
multi_fixture::submit(kvb_compositor *xc, int64_t frame_id, int64_t display_time_ns, const std::vector<layer> &layers,
                      uint32_t blend_mode)
{
	kvb_layer_frame_data frame{};
	frame.frame_id = frame_id;
	frame.display_time_ns = display_time_ns;
	frame.env_blend_mode = blend_mode;
	ASSERT_EQ(kvb_comp_layer_begin(xc, &frame), KVB_SUCCESS);

	for (const layer &l : layers) {
		kvb_layer_data data{};
		data.type = l.type;
		data.view_count = l.view_count;
		// Holds colour views followed by depth views. Entries past 2 * KVB_MAX_VIEWS are dropped,
		// and unused slots stay null.
		kvb_swapchain *xscs[2 * KVB_MAX_VIEWS] = {};
		for (size_t i = 0; i < l.xscs.size() && i < 2 * KVB_MAX_VIEWS; i++) {
			xscs[i] = l.xscs[i];
		}
		switch (l.type) {
		case KVB_LAYER_PROJECTION: kvb_comp_layer_projection(xc, l.xdev, xscs, &data); break;
		case KVB_LAYER_PROJECTION_DEPTH:
			// The depth array starts right after the colour views: with two views, colour is
			// xscs[0..1] and depth is xscs[2..3].
			kvb_comp_layer_projection_depth(xc, l.xdev, xscs, xscs + l.view_count, &data);
			break;
		case KVB_LAYER_ZONE_3D: kvb_comp_layer_zone_3d(xc, l.xdev, xscs, &data); break;
		case KVB_LAYER_WINDOW_SPACE: kvb_comp_layer_window_space(xc, l.xdev, xscs[0], &data); break;
		case KVB_LAYER_LOCAL_2D: kvb_comp_layer_local_2d(xc, l.xdev, xscs[0], &data); break;
		case KVB_LAYER_PASSTHROUGH: kvb_comp_layer_passthrough(xc, l.xdev, &data); break;
		case KVB_LAYER_CUBE: kvb_comp_layer_cube(xc, l.xdev, xscs[0], &data); break;
		// The default branch catches KVB_LAYER_QUAD and any unknown type such as 99, sent as a
		// quad call that carries its own type.
		default: kvb_comp_layer_quad(xc, l.xdev, xscs[0], &data); break;
		}
	}
	ASSERT_EQ(kvb_comp_layer_commit(xc, nullptr), KVB_SUCCESS);
}

int64_t
multi_fixture::next_display() const
{
	// Equals the display time n_predict_frame returns, as long as the clock does not move before
	// the step.
	return the_clock().now.load() + nat->config.display_ahead_ns;
}

void
multi_fixture::TearDown()
{
	// Clients are destroyed before the system compositor that created them.
	while (!clients.empty()) {
		destroy_client(clients.back());
	}
	kvb_syscomp_destroy(&xsysc);
	for (swapchain *sc : swapchains) {
		// Only swapchains still held are released, so a swapchain already destroyed is not
		// released twice.
		if (!sc->destroyed) {
			swapchain_release(sc);
		}
		EXPECT_TRUE(sc->destroyed) << "a swapchain reference was leaked";
		delete sc;
	}
	swapchains.clear();
}

} // namespace multi_test
