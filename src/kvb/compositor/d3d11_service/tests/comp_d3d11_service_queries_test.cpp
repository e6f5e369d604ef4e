// What clients ask of the service about windows, the panel and the eyes,
// and the atlas capture, on Wine's device with the scripted display
// processor. Each case runs in a fresh process: options are read once.
#include "comp_d3d11_service_slots_fixture.h"

#include "comp_d3d11_service_queries.h"

#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_record.h"

#include "child_process.h"
#include "log_capture.h"
#include "u_atlas_capture.h"

#include <cjson/cJSON.h>
#include <stb_image.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// A popup whose client area is w x h at (x, y).
struct test_window
{
	// Null if creation failed; callers check it before use.
	HWND hwnd = nullptr;
	test_window(int x, int y, int w, int h)
	{
		// With WS_POPUP and no border style, the outer size given here is also the client area, so
		// the client area is w x h at (x, y).
		hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"metrics", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr,
		                       nullptr, GetModuleHandleW(nullptr), nullptr);
	}
	~test_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
	POINT
	origin() const
	{
		POINT p = {0, 0};
		// Maps the client origin to desktop coordinates, the values the metrics report as
		// window_screen_left and window_screen_top.
		ClientToScreen(hwnd, &p);
		return p;
	}
};

// The panel of 3840 x 2160 pixels, 0.7 x 0.394 m, at (x, y).
void
set_panel(kvb_system_compositor *xsysc, int32_t x, int32_t y)
{
	// Overwrites the panel fields of the system information, so each case fixes the panel's size
	// and position instead of using what the service found.
	xsysc->info.display_width_m = 0.7f;
	xsysc->info.display_height_m = 0.394f;
	xsysc->info.display_pixel_width = 3840;
	xsysc->info.display_pixel_height = 2160;
	xsysc->info.panel_desktop_x = x;
	xsysc->info.panel_desktop_y = y;
}

std::string
narrow(const std::wstring &w)
{
	char buf[1024];
	// A source length of -1 converts the terminator too, so buf comes back null-terminated; CP_ACP
	// is the process's ANSI code page.
	WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, buf, sizeof(buf), nullptr, nullptr);
	return buf;
}

std::wstring
wide(const std::string &s)
{
	wchar_t buf[1024];
	// As in narrow: length -1 carries the terminator over.
	MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, buf, 1024);
	return buf;
}

bool
exists(const std::string &path)
{
	// True for folders as well as files.
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

// A 960 x 540 window on the 3840 x 2160 panel of 0.7 x 0.394 m: centred it
// is 0.175 x 0.0985 m at offset 0; at the panel's corner it is off by half
// the panel minus half the window.
TEST(ServiceQueries, WindowMetricsOfTheClientsWindow)
{
	// When this returns true, the case has already run in a fresh process with KVB_LOG=info, so
	// this process returns. Options are read once per process.
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	test_window w(10, 20, 960, 540);
	ASSERT_NE(w.hwnd, nullptr);
	d3d11_service_compositor *c = s.clients[0]->c();
	// Binds the test window to the client and marks it as presented through the application's
	// window, so the metrics come from that window.
	c->app_hwnd = w.hwnd;
	c->presenter = SVC_PRESENTER_APP_HWND;
	const POINT o = w.origin();
	struct row
	{
		const char *name;
		int32_t panel_x, panel_y;
		float off_x, off_y;
	};
	// Window size is 960/3840 * 0.7 = 0.175 m and 540/2160 * 0.394 = 0.0985 m. Centred means the
	// panel starts (3840-960)/2 = 1440 and (2160-540)/2 = 810 pixels before the window. At the
	// corner, the window centre (480, 270) is compared with the panel centre (1920, 1080): x is
	// (480-1920)*0.7/3840 = -0.2625 m, and y, with its sign flipped for up, is +0.14775 m.
	const row rows[] = {
	    {"centred", o.x - 1440, o.y - 810, 0.0f, 0.0f},
	    {"at the panel's corner", o.x, o.y, 0.7f / 3840 * (480 - 1920), -0.394f / 2160 * (270 - 1080)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		set_panel(s.xsysc, r.panel_x, r.panel_y);
		kvb_dp_window_metrics m;
		ASSERT_TRUE(comp_d3d11_service_get_window_metrics(s.xsysc, s.clients[0]->xc(), &m));
		EXPECT_EQ(m.valid, 1);
		EXPECT_EQ(m.window_pixel_width, 960u);
		EXPECT_EQ(m.window_pixel_height, 540u);
		EXPECT_EQ(m.window_screen_left, o.x);
		EXPECT_EQ(m.window_screen_top, o.y);
		EXPECT_NEAR(m.window_width_m, 0.175f, 1e-6);
		EXPECT_NEAR(m.window_height_m, 0.0985f, 1e-6);
		EXPECT_NEAR(m.window_center_offset_x_m, r.off_x, 1e-6);
		EXPECT_NEAR(m.window_center_offset_y_m, r.off_y, 1e-6);
		// w = 1 means no rotation for an application window.
		EXPECT_EQ(m.rotation.w, 1.0f);
	}

	// A bound window that is gone: the application's window answers.
	HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
	DestroyWindow(gone);
	// weave_hwnd now names a destroyed window. The computed metrics still come from app_hwnd, so
	// the width stays 960.
	c->weave_hwnd = gone;
	kvb_dp_window_metrics m;
	ASSERT_TRUE(comp_d3d11_service_compute_window_metrics(s.xsysc, s.clients[0]->xc(), &m));
	EXPECT_EQ(m.window_pixel_width, 960u);

	// Without a panel size: nothing.
	s.xsysc->info.display_width_m = 0.0f;
	// With a panel width of 0 m there is nothing to scale pixels by. The compute fails and marks
	// the output invalid.
	EXPECT_FALSE(comp_d3d11_service_compute_window_metrics(s.xsysc, s.clients[0]->xc(), &m));
	EXPECT_EQ(m.valid, 0);

	// Not a service compositor: nothing.
	kvb_compositor other = {};
	// other is a zeroed compositor that the service did not make, so the query refuses it.
	EXPECT_FALSE(comp_d3d11_service_get_window_metrics(s.xsysc, &other, &m));
}

// Which geometry a client gets, by presenter and placement.
TEST(ServiceQueries, WindowMetricsByPresenterAndPlacement)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// The scripted processor reports a 3840 x 2160 panel whose pixel origin is (100, 50).
	fake_dp_script script;
	script.pixel_width = 3840;
	script.pixel_height = 2160;
	script.pixel_origin_x = 100;
	script.pixel_origin_y = 50;
	service s(1, {false, true, true}, script);
	ASSERT_TRUE(s.ready);
	set_panel(s.xsysc, 0, 0);
	test_window w(10, 20, 960, 540);
	d3d11_service_compositor *c = s.clients[0]->c();
	c->app_hwnd = w.hwnd;
	d3d11_multi_client_slot *slot = nullptr;
	// Finds the multi-client slot that belongs to this client. Its fields are then set as if the
	// workspace had laid it out.
	for (d3d11_multi_client_slot &x : s.mc()->slots) {
		if (x.client == c) {
			slot = &x;
		}
	}
	ASSERT_NE(slot, nullptr);
	// The slot sits at (200, 100) in panel pixels and is 1920 wide.
	slot->window_rect = {200, 100, 1920, 1080};
	slot->window_width_m = 0.35f;
	slot->window_height_m = 0.197f;
	slot->position[0] = 0.01f;
	slot->position[1] = 0.02f;
	// A unit quaternion (x, y, z, w) turned about z. Its squares sum to 1, and only a placed slot
	// passes it on.
	const float turned[4] = {0.0f, 0.0f, 0.38268343f, 0.9238795f};
	std::memcpy(slot->orientation, turned, sizeof(turned));

	struct row
	{
		const char *name;
		svc_presenter presenter;
		bool workspace;
		bool placed;
		uint32_t window_w; // 960: the window, 3840: the panel, 1920: the slot
		bool turned;
		// -1 rows skip the 3D check, because the answer depends on who created the window.
		int is_3d; // -1: hangs on whether the service made the window
	};
	// Only a slot placed while the workspace is active gives the slot's geometry and turn.
	// Otherwise the service window gives the whole panel, and the other presenters give the
	// client's own 960-wide window.
	const row rows[] = {
	    {"service window: the whole panel", SVC_PRESENTER_SERVICE_WINDOW, false, false, 3840, false, true},
	    {"application window: its window", SVC_PRESENTER_APP_HWND, false, false, 960, false, -1},
	    {"client texture: its window", SVC_PRESENTER_CLIENT_TEXTURE, false, false, 960, false, false},
	    {"placed in the workspace: the slot", SVC_PRESENTER_SERVICE_WINDOW, true, true, 1920, true, false},
	    {"in the workspace, not placed", SVC_PRESENTER_APP_HWND, true, false, 960, false, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		c->presenter = r.presenter;
		s.sys->workspace_active = r.workspace;
		slot->placed = r.placed;
		kvb_dp_window_metrics m;
		ASSERT_TRUE(comp_d3d11_service_get_window_metrics(s.xsysc, s.clients[0]->xc(), &m));
		EXPECT_EQ(m.window_pixel_width, r.window_w);
		if (r.turned) {
			EXPECT_EQ(m.rotation.z, turned[2]);
			EXPECT_EQ(m.rotation.w, turned[3]);
			// For a placed slot, the screen position is the processor's origin plus the slot's
			// offset: 100 + 200 = 300 and 50 + 100 = 150.
			EXPECT_EQ(m.window_screen_left, 100 + 200) << "the panel origin the DP reports plus the slot's";
			EXPECT_EQ(m.window_screen_top, 50 + 100);
			EXPECT_EQ(m.window_width_m, 0.35f);
			EXPECT_EQ(m.window_center_offset_x_m, 0.01f);
		} else {
			EXPECT_EQ(m.rotation.w, 1.0f);
			EXPECT_EQ(m.rotation.z, 0.0f);
		}
		if (r.is_3d >= 0) {
			EXPECT_EQ(comp_d3d11_service_is_client_3d(s.xsysc, s.clients[0]->xc()), r.is_3d != 0);
		}
	}
	// Restores the workspace flag the loop changed before s is torn down.
	s.sys->workspace_active = false;
}

// The panel from the serving display processor; the window equals the
// panel and every orientation word stays 0.
TEST(ServiceQueries, PanelMetricsAndSize)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		uint32_t px_w;
		float width_m;
		bool device_lost;
		bool metrics;
		float size_w; // what the size query gives, 0: nothing
	};
	// metrics says whether the full display query succeeds; it needs the processor's pixel and
	// size info with the device present. size_w is 0.7 when the processor gives a size. When the
	// processor has no size or the device is lost, the size query falls back to the 0.6 set in the
	// panel information.
	const row rows[] = {
	    {"the DP answers both", 3840, 0.7f, false, true, 0.7f},
	    {"no pixel info", 0, 0.7f, false, false, 0.7f},
	    {"no size: the panel information's", 3840, 0.0f, false, false, 0.6f},
	    {"device lost", 3840, 0.7f, true, false, 0.6f},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fake_dp_script script;
		script.pixel_width = r.px_w;
		script.pixel_height = 2160;
		script.pixel_origin_x = -3840;
		script.width_m = r.width_m;
		script.height_m = 0.394f;
		// A new service per row, so each row's script is in place when the service is created.
		service s(1, {false, true}, script);
		ASSERT_TRUE(s.ready);
		// The panel information differs from the processor's 0.7 x 0.394, so the check can tell
		// which source answered.
		s.xsysc->info.display_width_m = 0.6f;
		s.xsysc->info.display_height_m = 0.3f;
		s.sys->device_lost = r.device_lost ? 1 : 0;
		kvb_dp_window_metrics m;
		EXPECT_EQ(comp_d3d11_service_get_display_metrics(s.xsysc, &m), r.metrics);
		EXPECT_EQ(m.valid, r.metrics ? 1 : 0);
		if (r.metrics) {
			EXPECT_EQ(m.display_pixel_width, 3840u);
			EXPECT_EQ(m.window_pixel_width, 3840u);
			EXPECT_EQ(m.display_screen_left, -3840);
			EXPECT_EQ(m.window_screen_left, -3840);
			EXPECT_EQ(m.window_width_m, 0.7f);
			// Display metrics leave every rotation word at 0, whereas window metrics give w = 1.
			EXPECT_EQ(m.rotation.w, 0.0f);
		}
		float w = 0.0f, h = 0.0f;
		EXPECT_TRUE(comp_d3d11_service_get_display_dimensions(s.xsysc, &w, &h));
		EXPECT_EQ(w, r.size_w);
		EXPECT_EQ(comp_d3d11_service_is_device_lost(s.xsysc), r.device_lost);
		// Clears the flag before this row's service is destroyed.
		s.sys->device_lost = 0;
	}
	// A null system answers false or 0 instead of failing.
	EXPECT_FALSE(comp_d3d11_service_is_device_lost(nullptr));
	EXPECT_EQ(comp_d3d11_service_get_dp_health(nullptr), 0);
	EXPECT_FALSE(comp_d3d11_service_is_multi_pipeline(nullptr));
}

// Eyes from the panel processor; without any processor the query fails and
// says so once.
TEST(ServiceQueries, EyePositions)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	{
		SCOPED_TRACE("no display processor");
		log_capture logs;
		kvb_system_compositor *xsysc = nullptr;
		// All-null arguments give a system with no display processor behind it.
		ASSERT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		kvb_eye_positions eyes;
		EXPECT_FALSE(comp_d3d11_service_get_system_eye_positions(xsysc, &eyes));
		// Asked twice but logged once, as the count below checks.
		EXPECT_FALSE(comp_d3d11_service_get_system_eye_positions(xsysc, &eyes));
		EXPECT_EQ(eyes.valid, 0);
		EXPECT_EQ(logs.count_containing("no display processor available"), 1u);
		kvb_syscomp_destroy(&xsysc);
	}
	fake_dp_script script;
	script.eyes_valid = true;
	service s(1, {false, true}, script);
	ASSERT_TRUE(s.ready);
	float l[3] = {}, r[3] = {};
	ASSERT_TRUE(comp_d3d11_service_get_predicted_eye_positions_for_client(s.xsysc, s.clients[0]->xc(), l, r));
	EXPECT_EQ(l[0], script.left_eye[0]);
	EXPECT_EQ(r[0], script.right_eye[0]);
	EXPECT_EQ(r[2], script.right_eye[2]);
	// With the processor's eyes invalid and a null client, the prediction fails.
	fake_dp().script.eyes_valid = false;
	EXPECT_FALSE(comp_d3d11_service_get_predicted_eye_positions_for_client(s.xsysc, nullptr, l, r));
}

/*
 * Atlas capture.
 */

// Where captures may be written: inside the captures folder only.
TEST(ServiceCapture, PrefixesResolveInsideTheCapturesFolderOnly)
{
	temp_folder root("svc_capture_paths");
	// The captures folder lies inside the temporary root, so the root itself serves as a place
	// outside it.
	const std::wstring folder = wide(root.path()) + L"\\captures";
	ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
	ASSERT_TRUE(CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
	const std::string f = narrow(folder);
	struct row
	{
		const char *name;
		std::string prefix;
		svc_capture_path result;
		std::string resolved;
	};
	// A resolved path must lie strictly inside the folder, with forward slashes turned into
	// backslashes and dots folded. The folder itself, its parent, a sibling whose name starts the
	// same ("capturesx"), UNC, the device form and the drive root all count as outside. A colon
	// gives the bad form, and both the empty prefix and a 300-character prefix report EMPTY.
	const row rows[] = {
	    {"relative", "shot", SVC_CAPTURE_PATH_OK, f + "\\shot"},
	    {"relative in a sub folder", "sub\\shot", SVC_CAPTURE_PATH_OK, f + "\\sub\\shot"},
	    {"forward slashes", "sub/shot", SVC_CAPTURE_PATH_OK, f + "\\sub\\shot"},
	    {"absolute inside", f + "\\shot", SVC_CAPTURE_PATH_OK, f + "\\shot"},
	    {"dots that stay inside", "sub\\..\\shot", SVC_CAPTURE_PATH_OK, f + "\\shot"},
	    {"dots that leave", "..\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"absolute outside", root.path() + "\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"a neighbour sharing the name's start", f + "x\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"the folder itself", f, SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"UNC", "\\\\server\\share\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"device form", "\\\\?\\" + f + "\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"root of the drive", "\\shot", SVC_CAPTURE_PATH_OUTSIDE, ""},
	    {"a stream", "shot:hidden", SVC_CAPTURE_PATH_BAD_FORM, ""},
	    {"empty", "", SVC_CAPTURE_PATH_EMPTY, ""},
	    {"too long", std::string(300, 'a'), SVC_CAPTURE_PATH_EMPTY, ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		char out[SVC_CAPTURE_PREFIX_MAX];
		// On a mismatch, the message resolves once more to print the result's name.
		EXPECT_EQ(svc_capture_resolve_prefix_in(folder.c_str(), r.prefix.c_str(), out, sizeof(out)), r.result)
		    << svc_capture_path_string(svc_capture_resolve_prefix_in(folder.c_str(), r.prefix.c_str(), out, sizeof(out)));
		// Refused rows expect out to be the empty string, so out is compared on every row.
		EXPECT_EQ(std::string(out), r.resolved);
	}

	// A junction (or directory link) inside the folder pointing out of it.
	// Wine may not make one that reads back as a link: then this half is
	// skipped.
	const std::wstring link = folder + L"\\out";
	// Tries to make a directory link inside the folder that points back at the root, outside the
	// folder.
	const bool made = CreateSymbolicLinkW(link.c_str(), wide(root.path()).c_str(),
	                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
	const DWORD attr = GetFileAttributesW(link.c_str());
	// Skips when the link was not made, or when it does not read back with the reparse point
	// attribute.
	if (!made || attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
		RemoveDirectoryW(link.c_str());
		GTEST_SKIP() << "no directory links here";
	}
	char out[SVC_CAPTURE_PREFIX_MAX];
	// The prefix text stays inside the folder, but its path runs through the link, so it is
	// refused as a reparse.
	EXPECT_EQ(svc_capture_resolve_prefix_in(folder.c_str(), "out\\shot", out, sizeof(out)), SVC_CAPTURE_PATH_REPARSE);
	RemoveDirectoryW(link.c_str());
}

TEST(ServiceCapture, NamesAreEscapedForJson)
{
	// Quotes, backslashes, tab, newline and raw control bytes: each must be escaped for the value
	// to parse back.
	const char *names[] = {"plain", "a \"quoted\" title", "C:\\path\\name", "tab\there\nnewline", "\x01\x1f"};
	for (const char *n : names) {
		SCOPED_TRACE(n);
		char esc[256];
		svc_json_escape(n, esc, sizeof(esc));
		// Embeds the escaped text as a JSON string. Parsing it must give back exactly the original
		// bytes.
		const std::string doc = std::string("{\"name\": \"") + esc + "\"}";
		cJSON *j = cJSON_Parse(doc.c_str());
		ASSERT_NE(j, nullptr) << doc;
		const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, "name");
		ASSERT_TRUE(cJSON_IsString(v));
		EXPECT_STREQ(v->valuestring, n);
		cJSON_Delete(j);
	}
}

// The active client's projection atlas to a PNG in the captures folder:
// the used region, opaque, and the 88-byte result; without an active client
// flags 3 fail instead of falling back; a refused prefix writes nothing.
TEST(ServiceCapture, ProjectionAtlasToPng)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	temp_folder root("svc_capture_png");
	const std::wstring folder = wide(root.path());
	// Captures go to the temporary root until the folder is reset to nullptr at the end.
	svc_capture_set_folder(folder.c_str());
	fake_dp_script script;
	script.eyes_valid = true;
	service s(1, {false, true}, script);
	ASSERT_TRUE(s.ready);
	d3d11_service_compositor *c = s.clients[0]->c();
	ASSERT_TRUE(c->render.atlas);
	// A 2 x 1 tile layout, which shapes both the used region and the file name.
	s.sys->tile_columns = 2;
	s.sys->tile_rows = 1;
	s.xsysc->info.display_width_m = 0.7f;

	{
		SCOPED_TRACE("no active client");
		log_capture logs;
		// With no focused client there is no active client to capture from.
		c->focused = false;
		uint8_t result[88];
		// 0xAB filler shows that the failed call zeroes all 88 bytes.
		std::memset(result, 0xAB, sizeof(result));
		EXPECT_FALSE(comp_d3d11_service_capture_frame(s.xsysc, "none", 3, result));
		EXPECT_EQ(logs.count_containing("capture_frame: no source atlas for flags=0x3"), 1u);
		EXPECT_TRUE(root.files().empty());
		for (uint8_t b : result) {
			ASSERT_EQ(b, 0) << "cleared";
		}
	}
	c->focused = true;
	{
		SCOPED_TRACE("refused prefixes");
		// Prefixes that leave the folder, or are UNC; each is refused and logged once, and no file
		// appears.
		const std::string refused[] = {"..\\up", root.path() + "\\..\\up", "\\\\server\\share\\up"};
		for (const std::string &p : refused) {
			log_capture logs;
			uint8_t result[88];
			EXPECT_FALSE(comp_d3d11_service_capture_frame(s.xsysc, p.c_str(), 2, result)) << p;
			EXPECT_EQ(logs.count_containing("prefix refused"), 1u);
		}
		EXPECT_TRUE(root.files().empty());
	}

	D3D11_TEXTURE2D_DESC d = {};
	c->render.atlas->GetDesc(&d);
	// The used region is 2 columns x 30 = 60 wide and 1 row x 40 = 40 high, clipped to the atlas
	// size.
	c->content_width = 30;
	c->content_height = 40;
	// Paint the atlas half transparent.
	{
		// Alpha 0.25 lets the check show that the PNG is written opaque anyway.
		const float grey[4] = {0.5f, 0.5f, 0.5f, 0.25f};
		// Holds the service's context lock while using its immediate context.
		svc_context_lock g(s.sys);
		s.sys->context->ClearRenderTargetView(c->render.atlas_rtv.get(), grey);
	}
	uint8_t result[88];
	ASSERT_TRUE(comp_d3d11_service_capture_frame(s.xsysc, "shot", 3, result));
	uint32_t u[9];
	// Nine 32-bit words from byte 8: used width and height, content width and height, written
	// kind, tile columns, tile rows, then two more words.
	std::memcpy(u, result + 8, sizeof(u));
	EXPECT_EQ(u[0], std::min(60u, d.Width));
	EXPECT_EQ(u[1], std::min(40u, d.Height));
	EXPECT_EQ(u[2], 30u);
	EXPECT_EQ(u[3], 40u);
	EXPECT_EQ(u[4], 2u) << "the projection was written";
	EXPECT_EQ(u[5], 2u);
	EXPECT_EQ(u[6], 1u);
	float panel_w = 0.0f, left_x = 0.0f;
	// Floats at byte 36 (panel width) and byte 44 (left eye x).
	std::memcpy(&panel_w, result + 36, 4);
	std::memcpy(&left_x, result + 44, 4);
	EXPECT_EQ(panel_w, 0.7f);
	EXPECT_EQ(left_x, script.left_eye[0]);
	// Bytes 68 to 87 stay zero.
	for (size_t i = 68; i < 88; i++) {
		ASSERT_EQ(result[i], 0);
	}

	// File name: prefix + "_atlas_" + tile count + "_" + columns + "x" + rows, here
	// shot_atlas_2_2x1.png.
	const std::string png = root.path() + "\\shot_atlas_2_2x1.png";
	int w = 0, h = 0, n = 0;
	unsigned char *px = stbi_load(png.c_str(), &w, &h, &n, 4);
	ASSERT_NE(px, nullptr);
	EXPECT_EQ(static_cast<uint32_t>(w), u[0]);
	EXPECT_EQ(static_cast<uint32_t>(h), u[1]);
	// Grey 0.5 becomes 0.5 * 255 = 127.5, about 128, with 2 allowed for rounding.
	EXPECT_NEAR(px[0], 128, 2);
	EXPECT_EQ(px[3], 255) << "opaque";
	EXPECT_EQ(px[(w * h - 1) * 4 + 3], 255);
	stbi_image_free(px);
	svc_capture_set_folder(nullptr);
}

// The agent tools' screenshot: pending while the workspace is inactive;
// with it, the composed atlas, windows.json (names escaped) and the marker.
TEST(ServiceCapture, MailboxScreenshot)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	temp_folder root("svc_capture_mailbox");
	svc_capture_set_folder(wide(root.path()).c_str());
	service s(2);
	ASSERT_TRUE(s.ready);
	ASSERT_TRUE(s.sys->capture_ready);
	ASSERT_TRUE(s.mc()->combined_atlas) << "the output's combined atlas exists";
	// A name with quotes and a backslash, to check the escaping in windows.json.
	std::snprintf(s.mc()->slots[0].name, sizeof(s.mc()->slots[0].name), "%s", "say \"hi\" C:\\x");

	uint8_t answer = 0xFF;
	// The request blocks until it is answered, so it runs on its own thread. 0xFF means no answer
	// yet.
	std::thread requester([&] { answer = mcp_capture_mailbox_post_and_wait("req.png", 0, &s.sys->capture); });
	// Inactive: the request stays pending.
	for (int i = 0; i < 20; i++) {
		comp_d3d11_service_poll_capture_request(s.sys);
		Sleep(10);
	}
	EXPECT_TRUE(root.files().empty());
	s.sys->workspace_active = true;
	// Up to 200 polls, about 2 s, stopping once the DONE marker exists.
	for (int i = 0; i < 200 && !exists(root.path() + "\\req.png_DONE.txt"); i++) {
		comp_d3d11_service_poll_capture_request(s.sys);
		Sleep(10);
	}
	// Joined before answer is read, so the value written by the thread is visible.
	requester.join();
	s.sys->workspace_active = false;
	EXPECT_EQ(answer, 1);

	std::ifstream done(root.path() + "\\req.png_DONE.txt");
	std::string line;
	std::getline(done, line);
	EXPECT_EQ(line, "ok=1");
	std::ifstream jf(root.path() + "\\req.png_windows.json", std::ios::binary);
	std::stringstream ss;
	ss << jf.rdbuf();
	cJSON *j = cJSON_Parse(ss.str().c_str());
	ASSERT_NE(j, nullptr) << ss.str();
	const cJSON *windows = cJSON_GetObjectItemCaseSensitive(j, "windows");
	ASSERT_TRUE(cJSON_IsArray(windows));
	EXPECT_EQ(cJSON_GetArraySize(windows), 2);
	const cJSON *first = cJSON_GetArrayItem(windows, 0);
	EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(first, "name")->valuestring, "say \"hi\" C:\\x");
	EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(first, "slot")->valueint, 0);
	cJSON_Delete(j);
	svc_capture_set_folder(nullptr);
}

// Someone who may write the captures folder makes links at the names a
// screenshot will write, each naming a file outside the folder. The
// screenshot writes files of its own in their place; the files outside keep
// their content. (Wine makes such links but reports no reparse point for
// them, so only the write itself can tell.)
TEST(ServiceCapture, LinksAtTheOutputNamesAreNotFollowed)
{
	{
		temp_folder probe("svc_capture_link_probe");
		write_file(probe.path() + "\\target", "x");
		// A probe of whether this system makes symbolic links that read through to their target.
		// It runs before the fresh process, so the skip happens in this one.
		const bool reach = CreateSymbolicLinkW(wide(probe.path() + "\\link").c_str(),
		                                       wide(probe.path() + "\\target").c_str(),
		                                       SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
		                   read_file(probe.path() + "\\link") == "x";
		DeleteFileW(wide(probe.path() + "\\link").c_str());
		if (!reach) {
			GTEST_SKIP() << "no symbolic links that reach the file they name here";
		}
	}
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	temp_folder root("svc_capture_links");
	temp_folder outside("svc_capture_victim");
	const std::string folder = root.path();
	svc_capture_set_folder(wide(folder).c_str());
	service s(1);
	ASSERT_TRUE(s.ready);
	ASSERT_TRUE(s.sys->capture_ready);

	// Zero tile counts count as 1. With 2 x 1 the name would be lk_atlas_2_2x1.png, matching what
	// the capture writes.
	const uint32_t cols = s.sys->tile_columns != 0 ? s.sys->tile_columns : 1;
	const uint32_t rows = s.sys->tile_rows != 0 ? s.sys->tile_rows : 1;
	const std::string png = "lk_atlas_" + std::to_string(cols * rows) + "_" + std::to_string(cols) + "x" +
	                        std::to_string(rows) + ".png";
	const std::string names[] = {png, "lk_windows.json", "lk_DONE.txt"};
	for (const std::string &name : names) {
		const std::string victim = outside.path() + "\\" + name;
		write_file(victim, "precious");
		// Each output name becomes a link to a file outside that holds "precious". The case skips
		// if the link does not read through.
		if (!CreateSymbolicLinkW(wide(folder + "\\" + name).c_str(), wide(victim).c_str(),
		                         SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
		    read_file(folder + "\\" + name) != "precious") {
			svc_capture_set_folder(nullptr);
			GTEST_SKIP() << "no symbolic links that reach the file they name here";
		}
	}

	uint8_t answer = 0xFF;
	std::thread requester([&] { answer = mcp_capture_mailbox_post_and_wait("lk", 0, &s.sys->capture); });
	s.sys->workspace_active = true;
	// Polls until the requester thread has an answer, at most 200 times.
	for (int i = 0; i < 200 && answer == 0xFF; i++) {
		comp_d3d11_service_poll_capture_request(s.sys);
		Sleep(10);
	}
	requester.join();
	s.sys->workspace_active = false;
	EXPECT_EQ(answer, 1);

	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		// The outside file keeps its content, while the name inside the folder now holds new,
		// non-empty content.
		EXPECT_EQ(read_file(outside.path() + "\\" + name), "precious") << "the file outside was written through";
		const std::string own = read_file(folder + "\\" + name);
		EXPECT_NE(own, "precious");
		EXPECT_FALSE(own.empty());
	}
	// rfind at position 0 returning 0 means the marker starts with "ok=1".
	EXPECT_EQ(read_file(folder + "\\lk_DONE.txt").rfind("ok=1", 0), 0u);
	svc_capture_set_folder(nullptr);
}

// Whose atlas the capture command takes, by the caller's class, the
// workspace state and the stage asked for. The caller's application is not
// the focused one: an application gets its own projection atlas and never
// the composed one; the controller and diagnostics tools get the focused
// client's projection, and the composed atlas only while the workspace runs.
TEST(ServiceCapture, WhoseAtlasTheCommandTakes)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	temp_folder root("svc_capture_caller");
	svc_capture_set_folder(wide(root.path()).c_str());
	service s(2);
	ASSERT_TRUE(s.ready);
	ASSERT_TRUE(s.mc()->combined_atlas);
	d3d11_service_compositor *own = s.clients[0]->c();
	d3d11_service_compositor *focused = s.clients[1]->c();
	ASSERT_TRUE(own->render.atlas);
	ASSERT_TRUE(focused->render.atlas);
	// The content size tells the two projection atlases apart in the result.
	s.sys->tile_columns = 1;
	s.sys->tile_rows = 1;
	own->content_width = 30;
	own->content_height = 40;
	focused->content_width = 50;
	focused->content_height = 60;
	own->focused = false;
	focused->focused = true;

	server_record rec;
	// The record's slot 1 stands for the calling client, bound to this service's system
	// compositor.
	rec.s->xsysc = s.xsysc;
	rec.seat(1, true);
	ipc_client_state &ics = rec.s->slots[1].ics;
	ics.class_settled = true;

	enum source
	{
		none,
		own_projection,
		focused_projection,
		composed,
	};
	struct row
	{
		uint32_t client_class;
		bool workspace;
		uint32_t flags;
		bool has_compositor;
		kvb_result expected;
		source taken;
	};
	// An application gets its own projection for flags 2 or 3, and is refused for flags 1
	// (composed). Without a compositor it fails. The controller and diagnostics callers have no
	// compositor of their own: they get the focused projection, or the composed atlas for flags 1
	// only while the workspace is active.
	const row rows[] = {
	    {IPC_CLIENT_CLASS_APP, false, 2, true, KVB_SUCCESS, own_projection},
	    {IPC_CLIENT_CLASS_APP, true, 2, true, KVB_SUCCESS, own_projection},
	    {IPC_CLIENT_CLASS_APP, false, 3, true, KVB_SUCCESS, own_projection},
	    {IPC_CLIENT_CLASS_APP, false, 1, true, KVB_ERROR_CLIENT_CLASS_REFUSED, none},
	    {IPC_CLIENT_CLASS_APP, true, 1, true, KVB_ERROR_CLIENT_CLASS_REFUSED, none},
	    {IPC_CLIENT_CLASS_APP, false, 2, false, KVB_ERROR_IPC_FAILURE, none},
	    {IPC_CLIENT_CLASS_PRESENT_OWNER, false, 2, true, KVB_SUCCESS, own_projection},
	    {IPC_CLIENT_CLASS_PRESENT_OWNER, true, 1, true, KVB_ERROR_CLIENT_CLASS_REFUSED, none},
	    {IPC_CLIENT_CLASS_CONTROLLER, false, 2, false, KVB_SUCCESS, focused_projection},
	    {IPC_CLIENT_CLASS_CONTROLLER, true, 3, false, KVB_SUCCESS, focused_projection},
	    {IPC_CLIENT_CLASS_CONTROLLER, true, 1, false, KVB_SUCCESS, composed},
	    {IPC_CLIENT_CLASS_CONTROLLER, false, 1, false, KVB_ERROR_IPC_FAILURE, none},
	    {IPC_CLIENT_CLASS_DIAG, true, 1, false, KVB_SUCCESS, composed},
	    {IPC_CLIENT_CLASS_DIAG, false, 2, false, KVB_SUCCESS, focused_projection},
	};
	int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE("class " + std::to_string(r.client_class) + " workspace " + std::to_string(r.workspace) +
		             " flags " + std::to_string(r.flags) + " compositor " + std::to_string(r.has_compositor));
		ics.client_class = r.client_class;
		// has_compositor decides whether the caller has a compositor of its own.
		ics.xc = r.has_compositor ? s.clients[0]->xc() : nullptr;
		s.sys->workspace_active = r.workspace;
		char prefix[256] = {};
		// A new prefix per row, so a file from an earlier row cannot satisfy this row's existence
		// check.
		std::snprintf(prefix, sizeof(prefix), "row%d", n++);
		uint8_t result[88];
		std::memset(result, 0xAB, sizeof(result));
		EXPECT_EQ(ipc_handle_workspace_capture_frame(&ics, prefix, r.flags, result), r.expected);
		uint32_t view_w = 0, view_h = 0, written = 0;
		// Bytes 16, 20 and 24 are the content width, content height and written kind: 2 for a
		// projection, 1 for the composed atlas, 0 for none.
		std::memcpy(&view_w, result + 16, 4);
		std::memcpy(&view_h, result + 20, 4);
		std::memcpy(&written, result + 24, 4);
		// One tile in a 1 x 1 layout gives the _atlas_1_1x1 name.
		const std::string png = root.path() + "\\" + prefix + "_atlas_1_1x1.png";
		switch (r.taken) {
		case none:
			EXPECT_EQ(written, 0u);
			EXPECT_FALSE(exists(png)) << "no file for a refused capture";
			break;
		case own_projection:
			EXPECT_EQ(written, 2u);
			EXPECT_EQ(view_w, 30u) << "the caller's own atlas";
			EXPECT_EQ(view_h, 40u);
			break;
		case focused_projection:
			EXPECT_EQ(written, 2u);
			EXPECT_EQ(view_w, 50u) << "the focused client's atlas";
			EXPECT_EQ(view_h, 60u);
			break;
		case composed: EXPECT_EQ(written, 1u); break;
		}
		if (r.taken != none) {
			EXPECT_TRUE(exists(png));
		}
	}
	s.sys->workspace_active = false;
	// Clears the pointers the record borrowed from s, so the record holds none of s's objects when
	// it is destroyed.
	ics.xc = nullptr;
	rec.s->xsysc = nullptr;
	svc_capture_set_folder(nullptr);
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
