// Test and benchmark support: one application on the real service's pipe
// with its shared memory, a session and two 960 x 1080 views whose frames
// travel through their host-memory rings; each frame is one two-view
// projection layer in the slot the service named last.
#pragma once

#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_ring_child.h"
#include "ipc_shared_memory.h"
#include "ipc_transport.h"
#include "ipc_transport_ring.h"
#include "kvb_instance.h"
#include "service_harness.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace hvn_test {

constexpr uint32_t kAppRed = 0xFF0000FFu; // RGBA8 little-endian: A B G R
constexpr uint32_t kAppBlue = 0xFFFF0000u;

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
	connect_session(const char *name = "anaglyph-client")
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
		snprintf(d.application_name, sizeof(d.application_name), "%s", name);
		d.client_class = IPC_CLIENT_CLASS_APP;
		if ((r = ipc_call_instance_describe_client(&conn, &d)) != KVB_SUCCESS) {
			return r;
		}
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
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

	// The frame id the service hands out for the next frame; 0 on failure.
	int64_t
	predict()
	{
		int64_t id = 0, wake = 0, display = 0, period = 0;
		return ipc_call_compositor_predict_frame(&conn, &id, &wake, &display, &period) == KVB_SUCCESS ? id : 0;
	}

	// Red left, blue right (new pixels unless produce is false), one
	// projection layer in the slot the service named last; the frame
	// claims frame_id, or the frame's own count when none is given.
	kvb_result
	frame_once(bool produce = true, std::optional<int64_t> frame_id = std::nullopt)
	{
		frame++;
		if (produce) {
			ring_produce_filled(&rings[0], frame, kAppRed);
			ring_produce_filled(&rings[1], frame, kAppBlue);
		}
		ipc_shm_layer_slot &s = ism->layer_slots[slot];
		memset(&s.data, 0, sizeof(s.data));
		s.data.frame_id = frame_id.value_or(static_cast<int64_t>(frame));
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

} // namespace hvn_test
