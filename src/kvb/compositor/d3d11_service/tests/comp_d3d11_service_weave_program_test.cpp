// A present-owner on the real service's pipe: it binds a window of its own,
// hands a tiled frame to the service through a host-memory ring and reads
// the woven frame back from the ring the output handle names, under the
// fence value the submit returned. Also what the service refuses over the
// pipe: another class of caller, a global share handle and a window of
// another process. One service pipe per wineserver: runs alone.
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_ring_child.h"
#include "ipc_shared_memory.h"
#include "ipc_transport.h"
#include "ipc_transport_ring.h"
#include "kvb_instance.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace hvn_test;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu;

// The submit record (message bytes 4 to 827).
struct submit_record
{
	int32_t x, y;
	uint32_t width, height;
	uint32_t rect_count;
	int32_t rects[32][4];
	uint32_t has_overlay, overlay_rect_count, first;
	uint32_t view_count, tile_columns, tile_rows, view_width, view_height;
	uint32_t flat_rect_count;
	int32_t flat_rects[16][4];
};
static_assert(sizeof(submit_record) == 824, "the submit record is 824 bytes");

// A client of the service of one class, with a session.
struct weave_client
{
	ipc_connection conn{};
	ipc_shared_memory *ism = nullptr;
	HANDLE shm = NULL;

	weave_client()
	{
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, connect_service_pipe(10000), U_LOGGING_WARN);
	}
	~weave_client()
	{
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
	connect_session(uint32_t client_class, const char *name)
	{
		kvb_result r = ipc_call_instance_get_shm_fd(&conn, &shm, 1);
		if (r != KVB_SUCCESS) {
			return r;
		}
		ism = static_cast<ipc_shared_memory *>(MapViewOfFile(shm, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ipc_shared_memory)));
		volatile uint32_t *word = &ism->transport;
		*word = ipc_transport_word_with_accept(*word, IPC_TRANSPORT_CAP_HOST_MEMORY);
		ipc_client_description d = {};
		d.pid = static_cast<int32_t>(GetCurrentProcessId());
		snprintf(d.application_name, sizeof(d.application_name), "%s", name);
		d.client_class = client_class;
		if ((r = ipc_call_instance_describe_client(&conn, &d)) != KVB_SUCCESS) {
			return r;
		}
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		uint8_t visible = 0, focused = 0;
		return ipc_call_session_create(&conn, &info, 1, &visible, &focused);
	}

	kvb_result
	submit(HANDLE input, uint8_t *woven, uint32_t *w, uint32_t *h, uint64_t *fence)
	{
		submit_record rec = {};
		rec.first = 1;
		rec.view_count = 2;
		rec.tile_columns = 2;
		rec.tile_rows = 1;
		rec.view_width = 64;
		rec.view_height = 32;
		uint8_t raw[824];
		memcpy(raw, &rec, sizeof(raw));
		kvb_eye_positions eyes = {};
		return ipc_call_weave_submit(&conn, raw, &input, 1, woven, w, h, fence, &eyes);
	}
};

} // namespace

TEST(ServiceWeave, PresentOwnerWeavesThroughTheService)
{
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_LEGACY_STANDALONE", std::nullopt},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"}},
	                          30000, &why))
	    << why;

	HWND window = CreateWindowExW(0, L"STATIC", L"present-owner", WS_POPUP | WS_VISIBLE, 0, 0, 128, 64, nullptr,
	                              nullptr, GetModuleHandleW(nullptr), nullptr);
	ASSERT_NE(window, (HWND)NULL);
	ipc_ring_mapping input = {};
	const ipc_ring_stamp stamp = {128, 32, 28, 128 * 4};
	ipc_ring in = {};
	ASSERT_EQ(ipc_ring_mapping_create(&input, ipc_ring_mapping_size(&stamp)), KVB_SUCCESS);
	ASSERT_TRUE(ipc_ring_init(&in, input.view, input.size, &stamp));

	{
		// Another class of caller is refused before its handles are read.
		weave_client app;
		ASSERT_EQ(app.connect_session(IPC_CLIENT_CLASS_APP, "weave-app"), KVB_SUCCESS) << service.log_tail();
		uint8_t woven = 0;
		uint32_t w = 0, h = 0;
		uint64_t fence = 0;
		EXPECT_EQ(app.submit(static_cast<HANDLE>(input.mapping), &woven, &w, &h, &fence),
		          KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(ipc_call_weave_bind_window(&app.conn, reinterpret_cast<uintptr_t>(window)),
		          KVB_ERROR_CLIENT_CLASS_REFUSED);
	}

	weave_client owner;
	ASSERT_EQ(owner.connect_session(IPC_CLIENT_CLASS_PRESENT_OWNER, "weave-owner"), KVB_SUCCESS) << service.log_tail();
	// The desktop belongs to another process.
	EXPECT_EQ(ipc_call_weave_bind_window(&owner.conn, reinterpret_cast<uintptr_t>(GetDesktopWindow())),
	          KVB_ERROR_WEAVE_REFUSED);
	ASSERT_EQ(ipc_call_weave_bind_window(&owner.conn, reinterpret_cast<uintptr_t>(window)), KVB_SUCCESS)
	    << service.log_tail();

	uint64_t last = 0;
	for (uint64_t i = 1; i <= 3; i++) {
		ASSERT_TRUE(ring_produce_filled(&in, i, kRed));
		uint8_t woven = 0;
		uint32_t w = 0, h = 0;
		uint64_t fence = 0;
		ASSERT_EQ(owner.submit(static_cast<HANDLE>(input.mapping), &woven, &w, &h, &fence), KVB_SUCCESS)
		    << service.log_tail();
		EXPECT_EQ(woven, 1);
		EXPECT_EQ(w, 128u);
		EXPECT_EQ(h, 64u);
		EXPECT_EQ(fence, last + 1);
		last = fence;
	}

	uint8_t available = 0;
	uint32_t w = 0, h = 0;
	HANDLE out[1] = {};
	ASSERT_EQ(ipc_call_weave_get_output(&owner.conn, &available, &w, &h, out, 1), KVB_SUCCESS);
	ASSERT_EQ(available, 1);
	EXPECT_EQ(w, 128u);
	EXPECT_EQ(h, 64u);
	HANDLE event[1] = {};
	ASSERT_EQ(ipc_call_weave_get_fence(&owner.conn, &available, event, 1), KVB_SUCCESS);
	ASSERT_EQ(available, 1);
	ASSERT_NE(event[0], (HANDLE)NULL);
	EXPECT_EQ(WaitForSingleObject(event[0], 5000), static_cast<DWORD>(WAIT_OBJECT_0));

	ipc_ring_mapping output = {};
	ipc_ring woven_ring = {};
	ASSERT_EQ(ipc_ring_mapping_open(&output, out[0], event[0]), KVB_SUCCESS);
	ASSERT_TRUE(ipc_ring_attach(&woven_ring, output.view, output.size));
	EXPECT_EQ(woven_ring.stamp.width, 128u);
	EXPECT_EQ(woven_ring.stamp.height, 64u);
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&woven_ring, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, last);
	ipc_ring_consumer_release(&woven_ring, slot);

	// A global share handle is opened by nobody's leave: refused.
	uint8_t woven = 0;
	uint64_t fence = 0;
	EXPECT_EQ(owner.submit(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40000001u)), &woven, &w, &h, &fence),
	          KVB_ERROR_WEAVE_REFUSED);

	ipc_ring_mapping_close(&output);
	ipc_ring_mapping_close(&input);
	DestroyWindow(window);
}
