// A frame over the real pipe: the service program on the legacy standalone
// path, and this test as its client (shared memory, session, two swapchains
// fed through their host-memory rings, layer syncs naming the service's
// slots). The simulated display weaves the red left view and the blue right
// view in its anaglyph mode into the service's window; closing the window
// asks the session to exit once; the service's handles stay flat; an
// injected device removal refuses the next session.
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_ring_child.h"
#include "ipc_shared_memory.h"
#include "ipc_transport.h"
#include "ipc_transport_ring.h"
#include "kvb_instance.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace hvn_test;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu; // RGBA8 little-endian: A B G R
constexpr uint32_t kBlue = 0xFFFF0000u;

size_t
count_of(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}

// One application on the service's pipe with a session and two views.
struct app_client
{
	ipc_connection conn{};
	ipc_shared_memory *ism = nullptr;
	HANDLE shm = NULL;
	ipc_ring_mapping maps[2] = {};
	ipc_ring rings[2] = {};
	uint32_t ids[2] = {};
	uint32_t slot = 0;
	uint64_t frame = 0;

	app_client()
	{
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, connect_service_pipe(10000), U_LOGGING_WARN);
	}
	~app_client()
	{
		for (ipc_ring_mapping &m : maps) {
			ipc_ring_mapping_close(&m);
		}
		if (ism != nullptr) {
			UnmapViewOfFile(ism);
		}
		if (shm != NULL) {
			CloseHandle(shm);
		}
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}

	kvb_result
	connect_session()
	{
		kvb_result r = ipc_call_instance_get_shm_fd(&conn, &shm, 1);
		if (r != KVB_SUCCESS) {
			return r;
		}
		ism = static_cast<ipc_shared_memory *>(MapViewOfFile(shm, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ipc_shared_memory)));
		// Frames travel through host memory, the one way Wine shares.
		volatile uint32_t *word = &ism->transport;
		*word = ipc_transport_word_with_accept(*word, IPC_TRANSPORT_CAP_HOST_MEMORY);
		ipc_client_description d = {};
		d.pid = static_cast<int32_t>(GetCurrentProcessId());
		snprintf(d.application_name, sizeof(d.application_name), "anaglyph-client");
		d.client_class = IPC_CLIENT_CLASS_APP;
		if ((r = ipc_call_instance_describe_client(&conn, &d)) != KVB_SUCCESS) {
			return r;
		}
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "anaglyph-client");
		uint8_t visible = 0, focused = 0;
		return ipc_call_session_create(&conn, &info, 1, &visible, &focused);
	}

	kvb_result
	create_views()
	{
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 960;
		ci.height = 1080;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		for (int i = 0; i < 2; i++) {
			uint32_t count = 0;
			uint64_t size = 0;
			uint8_t dedicated = 0;
			HANDLE handles[8] = {};
			kvb_result r =
			    ipc_call_swapchain_create(&conn, &ci, &ids[i], &count, &size, &dedicated, handles, 8);
			if (r != KVB_SUCCESS) {
				return r;
			}
			if (ipc_ring_mapping_open(&maps[i], handles[0], handles[1]) != KVB_SUCCESS ||
			    !ipc_ring_attach(&rings[i], maps[i].view, maps[i].size)) {
				return KVB_ERROR_IPC_FAILURE;
			}
		}
		return KVB_SUCCESS;
	}

	// Red left, blue right, one projection layer in the slot the service
	// named last.
	kvb_result
	frame_once()
	{
		frame++;
		ring_produce_filled(&rings[0], frame, kRed);
		ring_produce_filled(&rings[1], frame, kBlue);
		ipc_shm_layer_slot &s = ism->layer_slots[slot];
		memset(&s.data, 0, sizeof(s.data));
		s.data.frame_id = static_cast<int64_t>(frame);
		ipc_shm_layer_entry &e = s.layers[0];
		memset(&e, 0, sizeof(e));
		e.device_id = 0;
		e.swapchain_ids[0] = ids[0];
		e.swapchain_ids[1] = ids[1];
		e.data.type = KVB_LAYER_PROJECTION;
		e.data.view_count = 2;
		for (int v = 0; v < 2; v++) {
			e.data.proj.v[v].sub.rect = {0, 0, 960, 1080};
		}
		s.layer_count = 1;
		return ipc_call_compositor_layer_sync(&conn, slot, frame, nullptr, 0, &slot);
	}
};

struct window_find
{
	DWORD pid;
	HWND hwnd;
};

// The service's visible top-level window.
HWND
service_window(DWORD pid)
{
	window_find f = {pid, NULL};
	EnumWindows(
	    [](HWND h, LPARAM p) -> BOOL {
		    auto *f = reinterpret_cast<window_find *>(p);
		    DWORD owner = 0;
		    GetWindowThreadProcessId(h, &owner);
		    if (owner == f->pid && IsWindowVisible(h)) {
			    f->hwnd = h;
			    return FALSE;
		    }
		    return TRUE;
	    },
	    reinterpret_cast<LPARAM>(&f));
	return f.hwnd;
}

// A pixel of the window's client area as the screen shows it (0x00RRGGBB).
uint32_t
screen_pixel(HWND hwnd, int x, int y)
{
	POINT p = {x, y};
	ClientToScreen(hwnd, &p);
	HDC screen = GetDC(NULL);
	const COLORREF c = GetPixel(screen, p.x, p.y);
	ReleaseDC(NULL, screen);
	return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

} // namespace

TEST(ServiceFrame, TwoViewsWovenInTheServiceWindow)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", "1"},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;
	{
		app_client app;
		ASSERT_EQ(app.connect_session(), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(app.create_views(), KVB_SUCCESS) << service.log_tail();
		for (int i = 0; i < 30; i++) {
			ASSERT_EQ(app.frame_once(), KVB_SUCCESS) << "frame " << i;
		}
		HWND hwnd = service_window(service.pid());
		ASSERT_NE(hwnd, (HWND)NULL) << service.log_tail();
		RECT rc = {};
		GetClientRect(hwnd, &rc);
		// Anaglyph: red from the left view, green and blue from the right.
		const uint32_t px = screen_pixel(hwnd, (rc.right - rc.left) / 2, (rc.bottom - rc.top) / 2);
		EXPECT_GE((px >> 16) & 0xFF, 0xC0u) << std::hex << px;
		EXPECT_LE((px >> 8) & 0xFF, 0x40u) << std::hex << px;
		EXPECT_GE(px & 0xFF, 0xC0u) << std::hex << px;

		// The service's handles stay flat over 600 frames.
		DWORD before = 0, after = 0;
		GetProcessHandleCount(service.process(), &before);
		for (int i = 0; i < 600; i++) {
			ASSERT_EQ(app.frame_once(), KVB_SUCCESS) << "frame " << i;
		}
		GetProcessHandleCount(service.process(), &after);
		EXPECT_LE(after, before + 8) << "handles before " << before << ", after " << after;

		// Closing the window asks the session to exit, once.
		DWORD_PTR result = 0;
		SendMessageTimeoutW(hwnd, WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, &result);
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(app.frame_once(), KVB_SUCCESS);
		}
		int exits = 0;
		for (int i = 0; i < 20; i++) {
			kvb_session_event e = {};
			if (ipc_call_session_poll_events(&app.conn, &e) != KVB_SUCCESS || e.type == 0) {
				break;
			}
			exits += e.type == KVB_SESSION_EVENT_EXIT_REQUEST;
		}
		EXPECT_EQ(exits, 1);
	}
	const std::string log = service.log();
	EXPECT_EQ(count_of(log, "Window closed - requesting session exit"), 1u) << service.log_tail();
}

TEST(ServiceFrame, DeviceRemovalRefusesTheNextSession)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", "1"},
	                           {"HVN_TEST_FAKE_DEVICE_REMOVED", "1"},
	                           {"HVN_DEVICE_REMOVED_EXIT_MS", "0"},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;
	{
		app_client first;
		ASSERT_EQ(first.connect_session(), KVB_SUCCESS) << service.log_tail();
		ASSERT_EQ(first.create_views(), KVB_SUCCESS);
		EXPECT_EQ(first.frame_once(), KVB_SUCCESS);
		app_client second;
		EXPECT_EQ(second.connect_session(), KVB_ERROR_DEVICE_CREATION_FAILED) << service.log_tail();
	}
	EXPECT_EQ(count_of(service.log(), "injecting DXGI_ERROR_DEVICE_REMOVED on this present"), 1u)
	    << service.log_tail();
}
