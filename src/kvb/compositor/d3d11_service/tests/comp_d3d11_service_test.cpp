// The service compositor on Wine's D3D11 device: the system compositor's
// start, device loss and controls, session admission, the per-client
// operations (swapchains, semaphores, frame prediction) and frames arriving
// through the host-memory ring, from this process and from a child.
#include "comp_d3d11_service_internal.h"

#include "child_process.h"
#include "comp_d3d11_service_system_holder.h"
#include "comp_d3d11_service_test_support.h"
#include "ipc_ring_child.h"
#include "kvb_display_processor.h"
#include "os_time.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// A client compositor as admission makes it, without the neighbours' render
// resources that are not built yet.
struct client_holder
{
	d3d11_service_compositor *c;
	// Allocates the client the way admission does and appends it to the system's client list under
	// clients_mutex, so the system's per-client code finds it. The sink is optional and receives
	// this client's session events.
	explicit client_holder(d3d11_service_system *sys, kvb_session_event_sink *sink = nullptr)
	{
		c = svc_compositor_alloc(sys, nullptr, sink);
		std::lock_guard<std::mutex> guard(sys->clients_mutex);
		sys->clients.push_back(c);
	}
	// Destroys through the compositor's own destroy entry, the same path that calls a system's
	// teardown vote hook when a client leaves (see TwoSystemsShareNothing).
	~client_holder() { c->base.base.destroy(&c->base.base); }
	kvb_compositor *xc() { return &c->base.base; }
};

// Builds a colour, sampled swapchain description with one sample, face, array layer and mip. The
// default format 37 is the first format a client announces, and the service maps it to
// DXGI_FORMAT_R8G8B8A8_UNORM.
kvb_swapchain_create_info
color_info(uint32_t w, uint32_t h, uint32_t format = 37)
{
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = format;
	info.sample_count = 1;
	info.width = w;
	info.height = h;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	return info;
}

// The texture's pixels as 32-bit words (RGBA8 and BGRA8 images).
std::vector<uint32_t>
read_back(d3d11_service_system *sys, ID3D11Texture2D *texture)
{
	// Starts from the source texture's own description so size and format match, then turns it
	// into a CPU-readable staging texture; staging textures take no bind or misc flags.
	D3D11_TEXTURE2D_DESC desc;
	texture->GetDesc(&desc);
	desc.Usage = D3D11_USAGE_STAGING;
	desc.BindFlags = 0;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	desc.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	std::vector<uint32_t> out;
	// An empty vector is the failure signal; callers check the size or emptiness before using the
	// pixels.
	if (FAILED(sys->device->CreateTexture2D(&desc, nullptr, staging.put()))) {
		return out;
	}
	// The lock lives until the function returns, so the copy, the map and the unmap all happen
	// under it on the shared immediate context.
	svc_context_lock lock(sys);
	sys->context->CopyResource(staging.get(), texture);
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
		return out;
	}
	// Rows are copied one at a time because RowPitch can be wider than Width * 4 bytes; for a
	// 64-pixel row only the first 256 bytes of each pitch are taken.
	for (uint32_t y = 0; y < desc.Height; y++) {
		const auto *row = reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(map.pData) + y * map.RowPitch);
		out.insert(out.end(), row, row + desc.Width);
	}
	sys->context->Unmap(staging.get(), 0);
	return out;
}

/*
 * The system compositor.
 */

TEST(ServiceSystem, StartsOnWinesDeviceWithoutFences)
{
	// Lines logged once a process: counted in a process of its own.
	if (in_fresh_process({})) {
		return;
	}
	// The capture starts before either system exists, and the systems live in an inner block, so
	// both creation and destruction lines are counted below.
	log_capture logs;
	{
		system_holder a;
		ASSERT_NE(a.xsysc, nullptr);
		d3d11_service_system *sys = a.sys();
		EXPECT_TRUE(sys->device);
		// Wine's D3D11 has neither ID3D11Device5 nor shared resources.
		EXPECT_FALSE(sys->fences);
		// Only the host-memory way is offered, since shared textures and fences are absent.
		EXPECT_EQ(sys->transport_offer, IPC_TRANSPORT_CAP_HOST_MEMORY);
		EXPECT_FALSE(sys->legacy_standalone);
		// A 2 x 1 tile layout over a 1920-pixel atlas gives 1920 / 2 = 960 pixels per view.
		EXPECT_EQ(sys->tile_columns, 2u);
		EXPECT_EQ(sys->tile_rows, 1u);
		EXPECT_EQ(sys->atlas_width, 1920u);
		EXPECT_EQ(sys->view_width, 960u);
		EXPECT_GT(sys->refresh_hz, 1.0f);

		const kvb_system_compositor_info &info = a.xsysc->info;
		EXPECT_EQ(info.max_layers, 128u);
		EXPECT_EQ(info.supported_blend_mode_count, 2u);
		EXPECT_EQ(info.supported_blend_modes[0], 1u);
		EXPECT_EQ(info.supported_blend_modes[1], 3u);
		// The recommended view width is the 960 computed above, and recommended_view_scale_x is
		// 960 / 1920 = 0.5.
		EXPECT_EQ(info.views[0].recommended.width_pixels, 960u) << "largest atlas over 2 views";
		EXPECT_EQ(info.views[1].max.height_pixels, 2160u);
		EXPECT_FLOAT_EQ(info.recommended_view_scale_x, 0.5f);
		EXPECT_EQ(info.display_pixel_width, 1920u);
		EXPECT_NE(a.xsysc->xmcc, nullptr);
		// The missing visibility entry stays null, while set_z_order answers success even for a
		// null client.
		EXPECT_EQ(a.xsysc->xmcc->set_main_app_visibility, nullptr);
		EXPECT_EQ(a.xsysc->xmcc->set_z_order(a.xsysc, nullptr, 5), KVB_SUCCESS);

		// A second system in one process separates the once-a-process lines (FENCE, transport:
		// counted 1) from the per-system lines (pipeline, created, destroyed: counted 2).
		system_holder b; // a second device in the same process
		ASSERT_NE(b.xsysc, nullptr);
	}
	EXPECT_EQ(logs.count_containing("[FENCE] the service device has no ID3D11Device5"), 1u) << "once a process";
	EXPECT_EQ(logs.count_containing("[transport] the service offers host memory"), 1u);
	EXPECT_EQ(logs.count_containing("[pipeline] always-on multi-compositor"), 2u);
	EXPECT_EQ(logs.count_containing("D3D11 service system compositor created: view_count=2"), 2u);
	EXPECT_EQ(logs.count("Destroying D3D11 service system compositor"), 2u);
	// Wine has one adapter: the ingest adapter is checked against DXGI's own
	// pick for each system, and they agree.
	size_t ingest = 0;
	size_t agreed = 0;
	// Each adapter line counts once toward ingest; the bool from the MATCH search adds 1 only when
	// that line also reports agreement.
	for (const std::string &line : logs.lines()) {
		if (line.find("ADR-037 service ingest adapter: '") != std::string::npos) {
			ingest++;
			agreed += line.find("' — MATCH (") != std::string::npos;
		}
	}
	EXPECT_EQ(ingest, 2u);
	EXPECT_EQ(agreed, 2u) << "DXGI's pick known and the same";
}

// Two service systems in one process share no state: what a session does
// to one system does not show in the other.
TEST(ServiceSystem, TwoSystemsShareNothing)
{
	// The wish mask's line is at INFO.
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		// Runs the body in a process of its own with INFO logging, so the wish-mask line is
		// emitted and counted from zero.
		return;
	}
	system_holder a;
	system_holder b;
	ASSERT_NE(a.xsysc, nullptr);
	ASSERT_NE(b.xsysc, nullptr);

	// A bridge relay session connected to one system.
	kvb_session_info info = {};
	// A bridge session is admitted as an events-only relay, which sets the relay flag on its own
	// system only.
	info.bridge = true;
	kvb_compositor_native *relay = nullptr;
	ASSERT_EQ(kvb_syscomp_create_native_compositor(a.xsysc, &info, nullptr, &relay), KVB_SUCCESS);
	EXPECT_TRUE(svc_bridge_relay_flag(a.sys()));
	EXPECT_FALSE(svc_bridge_relay_flag(b.sys())) << "the other system has no relay session";
	// Destroying the relay clears the flag, so the flag tracks a live relay session rather than
	// one ever seen.
	relay->base.destroy(&relay->base);
	EXPECT_FALSE(svc_bridge_relay_flag(a.sys())) << "the session ended";

	// A teardown hook set on one system: a client leaving the other does not
	// call it.
	static std::atomic<int> hook_calls{0};
	// The lambda captures nothing so it can be passed as a plain function pointer; it reaches the
	// counter because the counter is static.
	svc_set_teardown_vote_hook(a.sys(), [](d3d11_service_compositor *) { hook_calls++; });
	{
		// The client is destroyed as the block ends, which is when a teardown hook would fire.
		client_holder leaving(b.sys());
	}
	EXPECT_EQ(hook_calls.load(), 0) << "a client left the other system";
	{
		client_holder leaving(a.sys());
	}
	EXPECT_EQ(hook_calls.load(), 1) << "a client left the system with the hook";
	// Clearing the hook keeps the clients created on system a below from calling it.
	svc_set_teardown_vote_hook(a.sys(), nullptr);

	// The same wish mask in each system within the same second: each system
	// logs its own first line.
	log_capture logs;
	// One 3D rectangle over the left half (320 x 480) of a 640 x 480 window.
	const svc_rect_i left = {0, 0, 320, 480};
	// Each iteration makes and destroys its own client on one system, so both systems log within
	// the same second.
	for (system_holder *s : {&a, &b}) {
		client_holder c(s->sys());
		EXPECT_NE(service_update_zone_wish_mask(s->sys(), c.c, nullptr, &left, 1, nullptr, 0, 640, 480, nullptr,
		                                        nullptr),
		          nullptr);
	}
	// Two identical lines prove the once-a-second limit is kept per system: had both systems
	// shared it, the second line would have been held back.
	EXPECT_EQ(logs.count_containing("ZONES SVC: wish mask (auto): 256x256 mask for a 640x480 window, 1 3D rect(s)"),
	          2u)
	    << "one system's last line holds back the other's";
}

TEST(ServiceSystem, LegacyStandaloneSwitch)
{
	// The switch is given as "yes" while the expected line prints "=1", so "yes" is accepted as
	// on.
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "yes"}})) {
		return;
	}
	log_capture logs;
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	EXPECT_TRUE(s.sys()->legacy_standalone);
	EXPECT_EQ(logs.count_containing("[pipeline] LEGACY standalone path — per-client window/swap chain/DP "
	                                "(HVN_LEGACY_STANDALONE=1)"),
	          1u);
}

// The colour model's switch has one reader: the line the first client's
// render resources log and the switch the commit's compose asks agree.
static void
colour_switch_case(const char *value, bool legacy)
{
	// Each value runs in a fresh process so the switch is read there for the first time.
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_COLOR_LEGACY_UNORM_ENCODED", value}})) {
		return;
	}
	log_capture logs;
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder cl(s.sys());
	// The first client's render resources log which colour model is in use.
	EXPECT_EQ(init_client_render_resources(cl.c, nullptr, false, false), KVB_SUCCESS);
	// The switch answered to the compose must match the line logged above.
	EXPECT_EQ(svc_color_legacy_unorm(), legacy);
	// Exactly one of the two lines appears: the LEGACY line when on, the format-honest line when
	// off.
	EXPECT_EQ(logs.count_containing("HVN_COLOR_LEGACY_UNORM_ENCODED=1 — LEGACY"), legacy ? 1u : 0u);
	EXPECT_EQ(logs.count_containing("format-honest"), legacy ? 0u : 1u);
}

TEST(ServiceSystem, ColourSwitchOn)
{
	colour_switch_case("yes", true);
}

TEST(ServiceSystem, ColourSwitchOff)
{
	colour_switch_case("no", false);
}

TEST(ServiceSystem, DeviceLossLatchedOnceAcrossThreads)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	log_capture logs;
	// E_OUTOFMEMORY is not treated as a device loss: false is returned and device_lost stays 0.
	EXPECT_FALSE(service_note_device_lost(s.sys(), E_OUTOFMEMORY, "test"));
	EXPECT_EQ(s.sys()->device_lost.load(), 0) << "not a loss: no latch";
	// A null system answers false even for a real loss code.
	EXPECT_FALSE(service_note_device_lost(nullptr, DXGI_ERROR_DEVICE_HUNG, "test"));

	// go is a two-party start barrier: each thread increments it, then spins until both have, so
	// the two reports overlap.
	std::atomic<int> go{0};
	std::atomic<int> answered_true{0};
	auto report = [&] {
		go++;
		while (go.load() < 2) {
			std::this_thread::yield();
		}
		if (service_note_device_lost(s.sys(), DXGI_ERROR_DEVICE_HUNG, nullptr)) {
			answered_true++;
		}
	};
	std::thread t1(report);
	std::thread t2(report);
	t1.join();
	t2.join();
	// The latch is taken once, yet every reporter is told true so each caller stops using the
	// device.
	EXPECT_EQ(answered_true.load(), 2) << "both are told it is a loss";
	// The hex in the line is the HRESULT passed in; only the thread that takes the latch logs it.
	EXPECT_EQ(logs.count_containing("[DEVICE_REMOVED] hr=0x887A0006"), 1u) << "one line from two threads";
	// A null site is logged as "?".
	EXPECT_EQ(logs.count_containing("site=?"), 1u) << "a null site";
	// The moment of the loss is stamped when the latch is taken.
	EXPECT_NE(s.sys()->lost_time_ns, 0);

	// From then on, new sessions are refused and nothing is allocated.
	kvb_compositor_native *xcn = nullptr;
	kvb_session_info info = {};
	// After the latch, admission fails with KVB_ERROR_DEVICE_CREATION_FAILED, leaves the output
	// null and adds nothing to clients.
	EXPECT_EQ(kvb_syscomp_create_native_compositor(s.xsysc, &info, nullptr, &xcn), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(xcn, nullptr);
	EXPECT_EQ(logs.count_containing("[DEVICE_REMOVED] refusing a new session"), 1u);
	EXPECT_TRUE(s.sys()->clients.empty());
}

TEST(ServiceSystem, ViewRigAndModeFlipControls)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	log_capture logs;
	kvb_view_rig rig = {};
	rig.kind = KVB_VIEW_RIG_CAMERA;
	rig.ipd_factor = 0.5f;
	// Setting a rig records its kind in rig_type; the log line shows the camera kind as type=2.
	EXPECT_TRUE(kvb_syscomp_set_workspace_view_rig(s.xsysc, &rig));
	EXPECT_EQ(s.sys()->rig_type, static_cast<uint32_t>(KVB_VIEW_RIG_CAMERA));
	// A null rig clears the override back to type 0.
	EXPECT_TRUE(kvb_syscomp_set_workspace_view_rig(s.xsysc, nullptr));
	EXPECT_EQ(s.sys()->rig_type, 0u);
	EXPECT_EQ(logs.count("[view_rig] workspace override set (type=2)"), 1u);
	EXPECT_EQ(logs.count("[view_rig] workspace override cleared (type=0)"), 1u);
	// A null system refuses the rig.
	EXPECT_FALSE(comp_d3d11_service_set_workspace_view_rig(nullptr, &rig));

	// The hook logs the requested target and returns false, so the caller takes its own path.
	EXPECT_FALSE(kvb_syscomp_request_mode_flip(s.xsysc, 1)) << "no multi-compositor: the caller falls back";
	EXPECT_EQ(logs.count_containing("[mode_flip] hook: target=1"), 1u);
	// A null system returns false and says so in the log.
	EXPECT_FALSE(comp_d3d11_service_workspace_request_mode_flip(nullptr, 1));
	EXPECT_EQ(logs.count_containing("xsysc=NULL — returning false"), 1u);
}

/*
 * Session admission and the client's state.
 */

TEST(ServiceSessions, KindsOfSession)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	// Each row names a session kind, the admission result and the one log line that kind must
	// produce.
	struct
	{
		const char *label;
		bool bridge;
		bool controller;
		kvb_result expected;
		const char *line;
	} cases[] = {
	    {"relay: events only", true, false, KVB_SUCCESS, "Bridge relay session: skipping render resources"},
	    {"controller: no resources, no slot", false, true, KVB_SUCCESS, "Workspace-controller session: skipping"},
	    // An application session on the default pipeline gets its render
	    // resources and a slot of the multi-compositor.
	    {"application", false, false, KVB_SUCCESS, "Multi-comp: registered client in slot 0 (total=1)"},
	};
	// A fresh capture per case keeps each case's line count independent.
	for (const auto &c : cases) {
		log_capture logs;
		kvb_session_info info = {};
		info.bridge = c.bridge;
		info.workspace_controller = c.controller;
		// The name is checked on the admitted compositor to show admission copies
		// application_name.
		snprintf(info.application_name, sizeof(info.application_name), "Viewer");
		kvb_compositor_native *xcn = nullptr;
		EXPECT_EQ(kvb_syscomp_create_native_compositor(s.xsysc, &info, nullptr, &xcn), c.expected) << c.label;
		EXPECT_EQ(logs.count_containing(c.line), 1u) << c.label;
		if (c.expected == KVB_SUCCESS) {
			ASSERT_NE(xcn, nullptr) << c.label;
			EXPECT_EQ(s.sys()->clients.size(), 1u) << c.label;
			EXPECT_STREQ(svc_compositor(&xcn->base)->name, "Viewer") << c.label;
			// Destroying the session must remove it from clients, so every case starts with an
			// empty list and the application case lands in slot 0 with total=1.
			xcn->base.destroy(&xcn->base);
		} else {
			EXPECT_EQ(xcn, nullptr) << c.label;
		}
		EXPECT_TRUE(s.sys()->clients.empty()) << c.label;
	}
}

TEST(ServiceSessions, StateChangePushedOnlyWhenItChanges)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	recording_sink sink;
	client_holder client(s.sys(), &sink.base);
	kvb_multi_compositor_control *ctl = s.xsysc->xmcc;
	// Invisible and unfocused is the starting state: setting it again pushes nothing.
	EXPECT_EQ(ctl->set_state(s.xsysc, client.xc(), false, false), KVB_SUCCESS);
	EXPECT_TRUE(sink.events.empty()) << "unchanged: no event";
	// Two real changes, then a repeat of the last state, give exactly two events.
	EXPECT_EQ(ctl->set_state(s.xsysc, client.xc(), true, false), KVB_SUCCESS);
	EXPECT_EQ(ctl->set_state(s.xsysc, client.xc(), true, true), KVB_SUCCESS);
	EXPECT_EQ(ctl->set_state(s.xsysc, client.xc(), true, true), KVB_SUCCESS);
	ASSERT_EQ(sink.events.size(), 2u);
	EXPECT_EQ(sink.events[1].state.type, static_cast<uint32_t>(KVB_SESSION_EVENT_STATE_CHANGE));
	EXPECT_TRUE(sink.events[1].state.visible);
	EXPECT_TRUE(sink.events[1].state.focused);
	// Every byte past the first eight of the pushed event is zero, so a receiver reading the whole
	// struct sees no leftover bytes.
	const auto *bytes = reinterpret_cast<const uint8_t *>(&sink.events[1]);
	for (size_t i = 8; i < sizeof(kvb_session_event); i++) {
		ASSERT_EQ(bytes[i], 0) << "byte " << i << " of the event";
	}
}

/*
 * The per-client operations.
 */

TEST(ServiceClient, AnnouncesItsFormatsAndOneImage)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	const kvb_compositor_info &info = client.xc()->info;
	// Five formats are announced, in the order listed.
	ASSERT_EQ(info.format_count, 5u);
	const int64_t expected[] = {37, 43, 44, 50, 97};
	for (uint32_t i = 0; i < 5; i++) {
		EXPECT_EQ(info.formats[i], expected[i]) << i;
	}
	kvb_swapchain_create_info ci = color_info(64, 64);
	// The properties start non-zero, so the 1 image and 0 extra bits checked below must be written
	// by the call.
	kvb_swapchain_create_properties props = {3, 7};
	EXPECT_EQ(kvb_comp_get_swapchain_create_properties(client.xc(), &ci, &props), KVB_SUCCESS);
	EXPECT_EQ(props.image_count, 1u) << "3 asked, 1 image";
	EXPECT_EQ(props.extra_bits, 0u);
	// Entry points the service does not provide are left null.
	EXPECT_EQ(client.xc()->create_passthrough, nullptr);
	EXPECT_EQ(client.xc()->get_display_refresh_rate, nullptr);
}

TEST(ServiceClient, SwapchainsUnderHostMemory)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	// A client starts on host memory when the system offers nothing else.
	ASSERT_EQ(client.c->transport, IPC_TRANSPORT_HOST_MEMORY);
	struct
	{
		const char *label;
		kvb_swapchain_create_info info;
		DXGI_FORMAT texture_format;
		const char *line;
		bool ring;
	} cases[] = {
	    {"RGBA8 (37)", color_info(64, 32, 37), DXGI_FORMAT_R8G8B8A8_UNORM, nullptr, true},
	    {"BGRA8 sRGB (50)", color_info(64, 32, 50), DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, nullptr, true},
	    {"unknown format 12", color_info(64, 32, 12), DXGI_FORMAT_R8G8B8A8_UNORM, "Unknown format 12, using RGBA8", true},
	    {"RGBA16F (97)", color_info(64, 32, 97), DXGI_FORMAT_R16G16B16A16_FLOAT, nullptr, true},
	    {"RGBA16 unorm (11): no ring carries it", color_info(64, 32, 11), DXGI_FORMAT_R16G16B16A16_UNORM,
	     "travels in no ring", false},
	};
	// Each case has its own capture, and its swapchain is released at the end of the iteration.
	for (auto &c : cases) {
		log_capture logs;
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(kvb_comp_create_swapchain(client.xc(), &c.info, &xsc), KVB_SUCCESS) << c.label;
		d3d11_service_swapchain *sc = svc_swapchain(xsc);
		// Host memory gives each swapchain one image, whatever was asked.
		EXPECT_EQ(xsc->image_count, 1u) << c.label;
		D3D11_TEXTURE2D_DESC desc;
		sc->images[0].texture->GetDesc(&desc);
		EXPECT_EQ(desc.Format, c.texture_format) << c.label;
		// MiscFlags 0 means no sharing flag: the texture is filled by upload, not opened by the
		// client.
		EXPECT_EQ(desc.MiscFlags, 0u) << c.label << ": a plain texture under host memory";
		EXPECT_TRUE(sc->images[0].srv) << c.label;
		if (c.line != nullptr) {
			EXPECT_EQ(logs.count_containing(c.line), 1u) << c.label;
		}
		// Formats the ring cannot carry still get a texture and view but no ring, as with format
		// 11.
		EXPECT_EQ(sc->ring.active, c.ring) << c.label;
		if (c.ring) {
			// The base image slots carry the ring's handles to the client: slot 0 the mapping,
			// slot 1 the event that signals a new frame.
			EXPECT_NE(sc->base.images[0].handle, nullptr) << c.label << ": the mapping";
			EXPECT_NE(sc->base.images[1].handle, nullptr) << c.label << ": the frame event";
			// The size handed out is the mapping's size, a whole multiple of IPC_RING_ALIGN.
			EXPECT_EQ(sc->base.images[0].size, sc->ring.mapping.size) << c.label;
			EXPECT_EQ(sc->base.images[0].size % IPC_RING_ALIGN, 0u) << c.label;
		}
		kvb_swapchain_reference(&xsc, nullptr);
	}
}

TEST(ServiceClient, WhatHostMemoryCannotDo)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	kvb_swapchain_create_info ci = color_info(64, 64);
	// Nine images, all with non-null handles; the two cases below differ only in the count passed.
	kvb_image_native images[9] = {};
	for (auto &img : images) {
		img.handle = reinterpret_cast<kvb_native_handle>(uintptr_t(0x40));
	}
	struct
	{
		const char *label;
		uint32_t count;
		const char *line;
	} imports[] = {
	    {"nine images", 9, "Too many images: 9 > 8"},
	    {"client images under host memory", 2, "a client's own images cannot be opened"},
	};
	for (const auto &c : imports) {
		log_capture logs;
		kvb_swapchain *xsc = nullptr;
		// Both imports fail with KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED, leave the output
		// null and log exactly one line: more than eight images, or any client images under host
		// memory.
		EXPECT_EQ(kvb_comp_import_swapchain(client.xc(), &ci, images, c.count, &xsc),
		          KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED)
		    << c.label;
		EXPECT_EQ(xsc, nullptr) << c.label;
		EXPECT_EQ(logs.count_containing(c.line), 1u) << c.label;
		EXPECT_EQ(logs.all().size(), 1u) << c.label << ": one line";
	}

	log_capture logs;
	kvb_native_handle handle = reinterpret_cast<kvb_native_handle>(uintptr_t(1));
	// Both outputs start non-null, so the nulls checked below show the failing call clears them.
	kvb_compositor_semaphore *sem = reinterpret_cast<kvb_compositor_semaphore *>(uintptr_t(1));
	EXPECT_EQ(kvb_comp_create_semaphore(client.xc(), &handle, &sem), KVB_ERROR_FENCE_CREATE_FAILED);
	EXPECT_EQ(handle, nullptr);
	EXPECT_EQ(sem, nullptr);
	EXPECT_EQ(logs.all().size(), 1u) << "one line";
	kvb_compositor_fence *fence = nullptr;
	// Importing a fence fails the same way, since the device has no fences.
	EXPECT_EQ(kvb_comp_import_fence(client.xc(), nullptr, &fence), KVB_ERROR_FENCE_CREATE_FAILED);
}

TEST(ServiceClient, EachSwapchainSpreadsItsOwnImages)
{
	// With one counter for every swapchain, two swapchains acquired in turn
	// got 0, 2, 1 and 1, 0, 2: an image handed out again while the other
	// index of the same swapchain was still in use.
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	kvb_swapchain_create_info ci = color_info(64, 64);
	// Allocated directly with three images, bypassing the one-image rule of create, to watch
	// acquire order.
	kvb_swapchain *a = &svc_swapchain_alloc(client.c, &ci, true, 3)->base.base;
	kvb_swapchain *b = &svc_swapchain_alloc(client.c, &ci, true, 3)->base.base;
	std::vector<uint32_t> got_a;
	std::vector<uint32_t> got_b;
	// Acquiring alternately from a and b shows each swapchain cycles 0, 1, 2, 0 on its own
	// counter.
	for (int i = 0; i < 4; i++) {
		uint32_t index = 99;
		EXPECT_EQ(a->acquire_image(a, &index), KVB_SUCCESS);
		got_a.push_back(index);
		EXPECT_EQ(b->acquire_image(b, &index), KVB_SUCCESS);
		got_b.push_back(index);
	}
	EXPECT_EQ(got_a, (std::vector<uint32_t>{0, 1, 2, 0}));
	EXPECT_EQ(got_b, (std::vector<uint32_t>{0, 1, 2, 0}));

	struct
	{
		const char *label;
		uint32_t index;
		kvb_result wait;
	} waits[] = {{"first image", 0, KVB_SUCCESS}, {"last image", 2, KVB_SUCCESS}, {"past the count", 3, -2}};
	for (const auto &w : waits) {
		// Wait, release and barrier all check the index the same way; the wait allows 2.5 s.
		EXPECT_EQ(a->wait_image(a, 2500000000ll, w.index), w.wait) << w.label;
		EXPECT_EQ(a->release_image(a, w.index), w.wait) << w.label;
		EXPECT_EQ(a->barrier_image(a, KVB_BARRIER_TO_COMP, w.index), w.wait) << w.label;
	}
	kvb_swapchain_reference(&a, nullptr);
	kvb_swapchain_reference(&b, nullptr);
}

TEST(ServiceClient, PredictAndWaitFrame)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	// At 60 Hz the period is 1e9 / 60 = 16666666.67 ns, returned as 16666667.
	s.sys()->refresh_hz = 60.0f;
	client_holder client(s.sys());
	int64_t id = 0;
	int64_t wake = 0;
	int64_t gpu = 0;
	int64_t display = 0;
	int64_t period = 0;
	const int64_t before = os_monotonic_get_ns();
	EXPECT_EQ(kvb_comp_predict_frame(client.xc(), &id, &wake, &gpu, &display, &period), KVB_SUCCESS);
	const int64_t after = os_monotonic_get_ns();
	// Frame ids start at 1.
	EXPECT_EQ(id, 1);
	EXPECT_EQ(period, 16666667);
	// The GPU time given is one whole period.
	EXPECT_EQ(gpu, 16666667);
	EXPECT_GE(wake, before);
	EXPECT_LE(wake, after) << "outside workspace mode no cap delays the wake-up";
	// The display time is two periods after the wake-up, and the wake-up falls between the before
	// and after samples, so the display falls within the same window moved by 2 * period.
	EXPECT_GE(display, before + 2 * period);
	EXPECT_LE(display, after + 2 * period);

	EXPECT_EQ(kvb_comp_wait_frame(client.xc(), &id, &display, &period), KVB_SUCCESS);
	// predict_frame and wait_frame draw from one counter, so the wait gets id 2.
	EXPECT_EQ(id, 2) << "one counter for predict and wait";
	EXPECT_EQ(period, 16666667);
	EXPECT_EQ(kvb_comp_mark_frame(client.xc(), id, 1, 0), KVB_SUCCESS);

	// The next frame asked for at once: the client is told to wake on its
	// slot a period on (the service itself does not hold the call), and the
	// frame is predicted for two periods after that.
	int64_t next_wake = 0;
	int64_t next_display = 0;
	// The third frame: its wake is paced one period after the first, with up to 1 ms given back
	// because the pacing sleeps in whole milliseconds.
	EXPECT_EQ(kvb_comp_predict_frame(client.xc(), &id, &next_wake, &gpu, &next_display, &period), KVB_SUCCESS);
	EXPECT_EQ(id, 3);
	EXPECT_GE(next_wake, wake + period - 1000000) << "paced to one frame a period (slept in whole ms)";
	// Display stays exactly two periods after the wake-up.
	EXPECT_EQ(next_display, next_wake + 2 * period);
}

/*
 * Mode transitions with a scripted display processor.
 */

struct scripted_dp
{
	// The callback casts the table pointer back to scripted_dp, which relies on table being the
	// first member.
	kvb_display_processor_d3d11 table;
	// The answer the scripted display processor gives to every request.
	bool accept = true;
	// Each requested state in call order: true for 3D, false for 2D.
	std::vector<bool> asked;
	explicit scripted_dp(bool with_request = true)
	{
		// The table is zeroed so every entry not set below is null, and struct_size is filled in.
		memset(&table, 0, sizeof(table));
		table.struct_size = sizeof(table);
		// Without a request entry the checked request must fail instead of calling through a null
		// pointer.
		if (with_request) {
			table.request_display_mode = [](kvb_display_processor_d3d11 *dp, bool want) {
				auto *self = reinterpret_cast<scripted_dp *>(dp);
				self->asked.push_back(want);
				return self->accept;
			};
		}
	}
};

struct mode_fixture
{
	system_holder s;
	recording_sink events;
	kvb_hmd_parts hmd;
	kvb_device head;
	std::vector<int32_t> properties;
	// Three modes, starting in mode 1 (3D 2 x 1) with mode 2 as the remembered 3D mode; the
	// broadcast sink records every event the system pushes.
	mode_fixture()
	{
		memset(&hmd, 0, sizeof(hmd));
		memset(&head, 0, sizeof(head));
		head.hmd = &hmd;
		head.rendering_mode_count = 3;
		// 0: 2D 1 x 1; 1: 3D 2 x 1; 2: 3D 2 x 2
		const uint32_t cols[] = {1, 2, 2};
		const uint32_t rows[] = {1, 1, 2};
		for (uint32_t i = 0; i < 3; i++) {
			head.rendering_modes[i].mode_index = i;
			// Only mode 0 is a 2D mode.
			head.rendering_modes[i].hardware_display_3d = i != 0;
			head.rendering_modes[i].tile_columns = cols[i];
			head.rendering_modes[i].tile_rows = rows[i];
		}
		hmd.current_rendering_mode = 1;
		s.sys()->head = &head;
		s.sys()->broadcast = &events.base;
		s.sys()->hw_3d = true;
		s.sys()->last_3d_mode = 2;
	}
};

TEST(ServiceModes, TransitionsAnnounceThemselves)
{
	mode_fixture f;
	scripted_dp dp;
	d3d11_service_system *sys = f.s.sys();

	// Going to 2D mode 0: mode 1 becomes last_3d_mode, tiles drop to 1 x 1, and two events follow
	// in order, the mode change (12, from 1 to 0) and the hardware display state (13, now 2D).
	ASSERT_TRUE(apply_mode_transition(sys, &f.head, &dp.table, 0, false, "test"));
	EXPECT_EQ(f.hmd.current_rendering_mode, 0u);
	EXPECT_EQ(sys->last_3d_mode, 1u) << "the 3D mode left is remembered";
	EXPECT_FALSE(sys->hw_3d);
	EXPECT_EQ(sys->tile_columns, 1u);
	EXPECT_TRUE(sys->vendor_hw_3d_valid);
	EXPECT_FALSE(sys->vendor_hw_3d);
	ASSERT_EQ(f.events.events.size(), 2u);
	EXPECT_EQ(f.events.events[0].type, 12u);
	EXPECT_EQ(f.events.events[0].rendering_mode_change.previous_mode_index, 1u);
	EXPECT_EQ(f.events.events[0].rendering_mode_change.current_mode_index, 0u);
	EXPECT_EQ(f.events.events[1].type, 13u);
	EXPECT_FALSE(f.events.events[1].hardware_display_state.hardware_display_3d);
	// The processor was asked for 2D once and nothing else.
	EXPECT_EQ(dp.asked, (std::vector<bool>{false}));

	// Back to 3D in mode 2 (2 x 2 tiles).
	ASSERT_TRUE(apply_mode_transition(sys, &f.head, &dp.table, 2, true, "test"));
	EXPECT_EQ(sys->tile_columns, 2u);
	EXPECT_EQ(sys->tile_rows, 2u);
	ASSERT_EQ(f.events.events.size(), 4u);
	EXPECT_TRUE(f.events.events[3].hardware_display_state.hardware_display_3d);

	// -1 keeps the mode; the same 3D state re-asserts without an event.
	f.events.events.clear();
	// -1 keeps mode 2; the processor is still asked for 3D but, with nothing changed, no event is
	// pushed.
	ASSERT_TRUE(apply_mode_transition(sys, &f.head, &dp.table, -1, true, "test"));
	EXPECT_EQ(f.hmd.current_rendering_mode, 2u);
	EXPECT_TRUE(f.events.events.empty());
	EXPECT_EQ(dp.asked.back(), true) << "re-asserted";
}

TEST(ServiceModes, RefusalsChangeNothing)
{
	// Each case must fail and leave mode, 3D state, last 3D mode, events and vendor state exactly
	// as the fixture set them.
	struct
	{
		const char *label;
		int32_t mode;
		bool want_3d;
		bool dp_accepts;
		const char *line;
	} cases[] = {
	    {"display processor refuses 2D", 0, false, false, "[test] DP rejected hardware 2D — mode 1 -> 0 NOT applied"},
	    {"mode past the list", 7, true, true, nullptr},
	    {"negative mode other than -1", -2, true, true, nullptr},
	};
	for (const auto &c : cases) {
		// A fresh fixture per case, so a case that changed anything could not hide behind an
		// earlier one.
		mode_fixture f;
		scripted_dp dp;
		dp.accept = c.dp_accepts;
		log_capture logs;
		EXPECT_FALSE(apply_mode_transition(f.s.sys(), &f.head, &dp.table, c.mode, c.want_3d, "test")) << c.label;
		EXPECT_EQ(f.hmd.current_rendering_mode, 1u) << c.label;
		EXPECT_TRUE(f.s.sys()->hw_3d) << c.label;
		EXPECT_EQ(f.s.sys()->last_3d_mode, 2u) << c.label;
		EXPECT_TRUE(f.events.events.empty()) << c.label;
		EXPECT_FALSE(f.s.sys()->vendor_hw_3d_valid) << c.label;
		if (c.line != nullptr) {
			EXPECT_EQ(logs.count_containing(c.line), 1u) << c.label;
		}
	}
	mode_fixture f;
	// Without a head there is nothing to transition.
	EXPECT_FALSE(apply_mode_transition(f.s.sys(), nullptr, nullptr, 0, false, "test")) << "no head";
}

TEST(ServiceModes, CheckedRequestLogsOnceASecond)
{
	scripted_dp without(false);
	scripted_dp refusing;
	refusing.accept = false;
	scripted_dp accepting;
	log_capture logs;
	// Five calls at sites 1 to 5: only the first succeeds, the other four fail for a missing
	// entry, a refusal or a null table.
	EXPECT_TRUE(dp_request_display_mode_checked(&accepting.table, true, "site", 1));
	EXPECT_FALSE(dp_request_display_mode_checked(&without.table, true, "site", 2));
	EXPECT_FALSE(dp_request_display_mode_checked(&without.table, false, "site", 3));
	EXPECT_FALSE(dp_request_display_mode_checked(&refusing.table, true, "site", 4));
	EXPECT_FALSE(dp_request_display_mode_checked(nullptr, true, "site", 5));
	// Of the four failures within the second, only the first one, at site 2, is logged.
	EXPECT_EQ(logs.count_containing("FAILED at site:"), 1u) << "five calls within a second, one line";
	EXPECT_EQ(logs.count_containing("DP request_display_mode(3D) FAILED at site:2"), 1u);
}

TEST(ServiceModes, ApplicationSwapChainLatency)
{
	struct
	{
		const char *value;
		uint32_t latency;
	} cases[] = {{nullptr, 2}, {"", 2}, {"0", 1}, {"x", 1}, {"-3", 1}, {"1", 1}, {"3", 3}, {"7", 3}};
	for (const auto &c : cases) {
		EXPECT_EQ(svc_rule_app_hwnd_latency(c.value), c.latency) << (c.value ? c.value : "(unset)");
	}
	// The setting is read from the environment on each call, not once at start.
	_putenv("HVN_APP_HWND_LATENCY=7");
	EXPECT_EQ(app_hwnd_max_frame_latency(), 3u) << "read on every call";
	// An empty assignment removes the variable, so the unset default of 2 comes back.
	_putenv("HVN_APP_HWND_LATENCY=");
	EXPECT_EQ(app_hwnd_max_frame_latency(), 2u);
}

TEST(ServiceModes, WindowProjection)
{
	// Identity orientation, a 0.2 x 0.1 m window and the eye 0.6 m along +z, projected into 1920 x
	// 1080 tiles on a 3840 x 2160 canvas.
	svc_window_projection p = {};
	p.pose.orientation.w = 1.0f;
	p.width_m = 0.2f;
	p.height_m = 0.1f;
	p.eye = {0.0f, 0.0f, 0.6f};
	p.tile_w = 1920;
	p.tile_h = 1080;
	p.canvas_w = 3840;
	p.canvas_h = 2160;
	float corners[8];
	float w[4];
	// An unrotated window facing the viewer returns false.
	EXPECT_FALSE(svc_rule_project_window_corners(&p, corners, w)) << "a window facing the viewer";

	// Yawed by 30 degrees about y: the right edge goes back, left comes near.
	const float half = 0.5f * 30.0f * 3.14159265f / 180.0f;
	p.pose.orientation.x = 0.0f;
	p.pose.orientation.y = std::sin(half);
	p.pose.orientation.z = 0.0f;
	p.pose.orientation.w = std::cos(half);
	ASSERT_TRUE(svc_rule_project_window_corners(&p, corners, w));
	// corners holds x, y pairs: top-left, bottom-left, top-right, bottom-right.
	const float left_h = corners[3] - corners[1];  // bottom-left y - top-left y
	const float right_h = corners[7] - corners[5]; // bottom-right y - top-right y
	EXPECT_GT(left_h, 0.0f);
	EXPECT_LT(right_h, left_h) << "the far edge is shorter: a trapezoid";
	// w holds a per-corner depth term; w[2] belongs to the right edge, which the yaw moved away.
	EXPECT_GT(w[2], w[0]) << "the far corners are further from the eye";
	EXPECT_LT(corners[0], corners[4]) << "left stays left of right";
}

TEST(ServiceClient, DroppedReadsLoggedOnceASecond)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	log_capture logs;
	// Ten drops at 10 Hz within one second, from two threads.
	std::thread other([&] {
		for (int i = 0; i < 5; i++) {
			svc_read_done_note_drop(client.c, "gpu-incomplete", 1, 100 + i);
		}
	});
	for (int i = 0; i < 5; i++) {
		svc_read_done_note_drop(client.c, "mutex-acqfail", 0, 200 + i);
	}
	other.join();
	// Ten drops give one line: the rest fall inside the second after the first print.
	EXPECT_EQ(logs.count_containing("DROPPED"), 1u);
	// The clock is the process's monotonic one: the last print is moved back
	// instead of waiting for the second to pass.
	ASSERT_NE(client.c->drop_line.last_ns, 0);
	// Moving the last print back 0.5 s stands in for time passing; half a second is still within
	// the limit.
	client.c->drop_line.last_ns = os_monotonic_get_ns() - 500000000;
	svc_read_done_note_drop(client.c, "gpu-incomplete", 0, 250);
	EXPECT_EQ(logs.count_containing("DROPPED"), 1u) << "still within the second of the last print";
	// A full second back lets the next drop log again; its arguments show up as view 0 and value
	// 300 in the line.
	client.c->drop_line.last_ns = os_monotonic_get_ns() - 1000000000;
	svc_read_done_note_drop(client.c, "gpu-incomplete", 0, 300);
	EXPECT_EQ(logs.count_containing("[FENCE] #1215: view 0 read for value 300 DROPPED (gpu-incomplete)"), 1u)
	    << "a second later it is logged again";
	EXPECT_EQ(logs.count_containing("DROPPED"), 2u);
	// Without a workspace-sync fence (Wine) nothing is waited for.
	EXPECT_FALSE(svc_wait_workspace_sync(client.c, 1));
}

/*
 * Frames through the ring.
 */

constexpr uint32_t kW = 64;
// 64 x 32 is 2048 pixels; px[kW * kH / 2] is px[1024], the first pixel of row 16.
constexpr uint32_t kH = 32;

TEST(ServiceFrames, CommitUploadsTheNewestFrame)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	kvb_swapchain_create_info ci = color_info(kW, kH);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(client.xc(), &ci, &xsc), KVB_SUCCESS);
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	ipc_ring app;
	// The test attaches to the service's own mapping and plays the application's side of the ring
	// in-process.
	ASSERT_TRUE(ipc_ring_attach(&app, sc->ring.mapping.view, sc->ring.mapping.size));

	// A commit with one quad layer naming the swapchain; the commit is what takes the ring's
	// newest frame into the image.
	auto commit = [&] {
		kvb_layer_frame_data frame = {};
		kvb_layer_data layer = {};
		EXPECT_EQ(kvb_comp_layer_begin(client.xc(), &frame), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_quad(client.xc(), nullptr, xsc, &layer), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_commit(client.xc(), nullptr), KVB_SUCCESS);
	};

	// Two frames produced before one commit: only frame 2 is uploaded, and last_frame_id records
	// it.
	ASSERT_TRUE(ring_produce_filled(&app, 1, 0xFF0000FFu));
	ASSERT_TRUE(ring_produce_filled(&app, 2, 0xFF00FF00u));
	commit();
	std::vector<uint32_t> px = read_back(s.sys(), sc->images[0].texture.get());
	ASSERT_EQ(px.size(), size_t(kW) * kH);
	EXPECT_EQ(px.front(), 0xFF00FF00u) << "the newer frame wins";
	EXPECT_EQ(px.back(), 0xFF00FF00u);
	EXPECT_EQ(sc->ring.last_frame_id, 2u);

	// With no new frame the commit uploads nothing and the image keeps frame 2's pixels.
	commit(); // nothing new: the image keeps its frame
	px = read_back(s.sys(), sc->images[0].texture.get());
	EXPECT_EQ(px.front(), 0xFF00FF00u);

	ASSERT_TRUE(ring_produce_filled(&app, 3, 0xFFFF0000u));
	commit();
	px = read_back(s.sys(), sc->images[0].texture.get());
	EXPECT_EQ(px[kW * kH / 2], 0xFFFF0000u);
	kvb_swapchain_reference(&xsc, nullptr);
}

TEST(ServiceFrames, DeadProducersSlotsReclaimed)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	kvb_swapchain_create_info ci = color_info(kW, kH);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(client.xc(), &ci, &xsc), KVB_SUCCESS);
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	ipc_ring app;
	ASSERT_TRUE(ipc_ring_attach(&app, sc->ring.mapping.view, sc->ring.mapping.size));

	// A signalled handle stands for the application's ended process.
	HANDLE ended = CreateEventW(nullptr, TRUE, TRUE, nullptr);
	// The handle is given to the session as the application's process.
	comp_d3d11_service_set_session_transport(client.xc(), IPC_TRANSPORT_HOST_MEMORY, ended);
	uint32_t slot = 0;
	// A claimed slot that is never published, as if the producer died mid-write.
	ASSERT_NE(ipc_ring_producer_claim(&app, &slot), nullptr); // died while writing
	bool uploaded = true;
	// With no frame to take, ingest times out after 1000 ms without uploading, and returns the
	// stuck slot to IPC_RING_FREE because the producer's handle is signalled.
	EXPECT_EQ(svc_swapchain_ingest(sc, 1000, &uploaded), KVB_TIMEOUT);
	EXPECT_FALSE(uploaded);
	const auto *h = reinterpret_cast<const ipc_ring_header *>(sc->ring.mapping.view);
	EXPECT_EQ(h->slots[slot].state, IPC_RING_FREE);
	kvb_swapchain_reference(&xsc, nullptr);
}

// The session's way comes from the client's shared memory, which the client
// can write whole: only what the service itself offered is taken.
TEST(ServiceFrames, TransportStaysWithinTheServicesOwnOffer)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	// Three offers: host memory alone, host memory plus shared textures without fences, and every
	// capability.
	const uint32_t host = IPC_TRANSPORT_CAP_HOST_MEMORY;
	const uint32_t shared = IPC_TRANSPORT_CAP_HOST_MEMORY | IPC_TRANSPORT_CAP_SHARED_TEXTURE;
	const uint32_t all = IPC_TRANSPORT_CAP_MASK;
	struct row
	{
		const char *name;
		uint32_t offer;
		uint32_t asked;
		ipc_transport_kind used;
	} rows[] = {
	    {"host memory offered and asked", host, IPC_TRANSPORT_HOST_MEMORY, IPC_TRANSPORT_HOST_MEMORY},
	    {"fenced asked, host memory offered", host, IPC_TRANSPORT_SHARED_FENCED, IPC_TRANSPORT_HOST_MEMORY},
	    {"keyed asked, host memory offered", host, IPC_TRANSPORT_SHARED_KEYED, IPC_TRANSPORT_HOST_MEMORY},
	    {"fenced asked, textures without fences offered", shared, IPC_TRANSPORT_SHARED_FENCED,
	     IPC_TRANSPORT_SHARED_KEYED},
	    {"fenced offered and asked", all, IPC_TRANSPORT_SHARED_FENCED, IPC_TRANSPORT_SHARED_FENCED},
	    {"a kind that does not exist", all, 77, IPC_TRANSPORT_NONE},
	    {"none asked", all, IPC_TRANSPORT_NONE, IPC_TRANSPORT_NONE},
	};
	// The real offer is saved and put back after the table.
	const uint32_t real_offer = s.sys()->transport_offer;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		s.sys()->transport_offer = r.offer;
		// No process handle is given, so only the chosen way is checked.
		comp_d3d11_service_set_session_transport(client.xc(), r.asked, nullptr);
		EXPECT_EQ(svc_compositor(client.xc())->transport, r.used);
	}
	s.sys()->transport_offer = real_offer;
}

constexpr uint32_t kChildFrames = 120;

int
child_application()
{
	ipc_ring_mapping m;
	ipc_ring ring;
	// Exit code 2 marks a failed open, apart from the 0 of a full run.
	if (!ring_child_open(&m, &ring)) {
		return 2;
	}
	for (uint32_t frame = 1; frame <= kChildFrames; frame++) {
		// Every pixel carries the frame's number: a torn upload shows two.
		if (ring_produce_filled(&ring, frame, 0xFF000000u | frame)) {
			// The event is signalled only when a frame was published.
			SetEvent(static_cast<HANDLE>(m.event));
		}
		// Every seventh frame sleeps 2 ms, the others Sleep(0), so frames arrive at an uneven
		// pace.
		Sleep(frame % 7 == 0 ? 2 : 0);
	}
	ipc_ring_mapping_close(&m);
	return 0;
}

TEST(ServiceFrames, ChildApplicationFramesUploadUntorn)
{
	system_holder s;
	ASSERT_NE(s.xsysc, nullptr);
	client_holder client(s.sys());
	// A larger image than the in-process tests.
	kvb_swapchain_create_info ci = color_info(256, 128);
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(client.xc(), &ci, &xsc), KVB_SUCCESS);
	d3d11_service_swapchain *sc = svc_swapchain(xsc);

	std::atomic<bool> done{false};
	child_result result;
	// The child runs on a thread, so this thread can ingest while the child produces; the
	// environment passes the mapping and event handles.
	std::thread child([&] {
		result = run_child("application", ring_child_env(sc->base.images[0].handle, sc->base.images[1].handle));
		done = true;
	});

	uint32_t last = 0;
	uint32_t uploads = 0;
	uint32_t torn = 0;
	// A 60 s limit stops the loop if frames stop arriving.
	const ULONGLONG deadline = GetTickCount64() + 60000;
	while (last < kChildFrames && GetTickCount64() < deadline) {
		// done is read before ingesting: if the child had already finished, its last frame is
		// already in the ring, so an ingest that uploads nothing proves no more frames will come.
		const bool finished = done;
		bool uploaded = false;
		// Each ingest waits up to 50 ms for the frame event.
		svc_swapchain_ingest(sc, 50, &uploaded);
		if (!uploaded) {
			if (finished) {
				break;
			}
			continue;
		}
		const std::vector<uint32_t> px = read_back(s.sys(), sc->images[0].texture.get());
		ASSERT_FALSE(px.empty());
		// An upload counts as torn once if any pixel differs from the first.
		for (uint32_t v : px) {
			if (v != px[0]) {
				torn++;
				break;
			}
		}
		// The low 24 bits hold the frame number the child wrote.
		const uint32_t frame = px[0] & 0xFFFFFFu;
		// Frames may be skipped when newer ones arrive first, but never go backward.
		EXPECT_GT(frame, last) << "frames arrive in order";
		EXPECT_EQ(frame, sc->ring.last_frame_id) << "the image holds the frame taken";
		last = frame;
		uploads++;
	}
	child.join();
	EXPECT_EQ(result.exit_code, 0) << result.err;
	EXPECT_EQ(torn, 0u) << "of " << uploads << " uploads";
	// Whatever was skipped on the way, the final frame, 120, must be uploaded.
	EXPECT_EQ(last, kChildFrames) << "the last frame arrives";
	kvb_swapchain_reference(&xsc, nullptr);
}

} // namespace

int
main(int argc, char **argv)
{
	// Registers child_application under the name "application", the name run_child uses to start
	// the child process.
	return test_main(argc, argv, {{"application", child_application}});
}
