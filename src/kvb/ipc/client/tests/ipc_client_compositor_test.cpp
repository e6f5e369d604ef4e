// The IPC compositor proxy against a scripted service end on a real pipe of
// the test's own: what reaches the service for each operation, what lands
// in a shared memory of the real size, the wait-frame sleep with an
// injected clock, and a service that stops answering.
#include "ipc_client_compositor.h"
#include "ipc_client_layers.h"
#include "ipc_client_space_overseer.h"
#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "ipc_protocol_generated.h"
#include "ipc_shared_memory.h"
#include "ipc_transport.h"
#include "log_capture.h"

#include "comp_base.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

struct request
{
	uint32_t cmd = 0;
	std::vector<uint8_t> bytes;
	uint32_t handles = 0;
};

// The service's end: answers each command by its script, records what came.
class fake_service
{
public:
	// Sends the reply for one request; may not answer at all.
	using answer = std::function<void(fake_service &, const request &)>;

	// The default script is filled in before the thread starts. `defaults()` writes `script_`
	// without the lock, so the service thread must not be running yet. The stop event is
	// manual-reset, so once set it stays set for every later receive.
	explicit fake_service(HANDLE server_end)
	{
		ipc_message_channel_init(&imc_, server_end, U_LOGGING_WARN);
		stop_ = CreateEventW(NULL, TRUE, FALSE, NULL);
		defaults();
		thread_ = std::thread([this] { run(); });
	}
	// Setting the stop event makes `ipc_receive_request` in `run()` return a failure, and the
	// thread ends. It is joined before the channel is closed so it never touches a closed channel.
	// The events handed out by `make_event` are closed last.
	~fake_service()
	{
		SetEvent(stop_);
		thread_.join();
		ipc_message_channel_close(&imc_);
		CloseHandle(stop_);
		for (HANDLE h : made_) {
			CloseHandle(h);
		}
	}

	// This replaces the answer for one command. `run()` copies the answer under the same lock for
	// each request, so the change holds from the next request the thread takes.
	void
	on(uint32_t cmd, answer a)
	{
		std::lock_guard<std::mutex> g(lock_);
		script_[cmd] = std::move(a);
	}

	// The raw bytes of `r` are sent with `sizeof(r)`, so `T` must be the exact reply struct (or,
	// for the layer-sync acknowledgement, a bare `int32_t`).
	template <typename T>
	void
	reply(const T &r)
	{
		ipc_send(&imc_, &r, sizeof(r));
	}

	template <typename T>
	void
	reply_with_handles(const T &r, std::vector<HANDLE> handles)
	{
		// The handle vector is taken by value and its size is narrowed to `uint32_t` for the
		// count.
		ipc_send_handles(&imc_, &r, sizeof(r), handles.data(), (uint32_t)handles.size());
	}

	// An event of this process that the fake hands out (and closes at the end).
	HANDLE
	make_event()
	{
		// The event is manual-reset and unsignalled. It stays listed in `made_` so the destructor
		// closes it however the client treats what it was sent.
		HANDLE h = CreateEventW(NULL, TRUE, FALSE, NULL);
		made_.push_back(h);
		return h;
	}

	std::vector<request>
	received()
	{
		// This returns a copy taken under the lock, so callers can walk it while the service
		// thread keeps appending.
		std::lock_guard<std::mutex> g(lock_);
		return received_;
	}

	size_t
	count(uint32_t cmd)
	{
		size_t n = 0;
		for (const request &r : received()) {
			// The comparison adds 1 for each matching request and 0 otherwise.
			n += r.cmd == cmd;
		}
		return n;
	}

	request
	last(uint32_t cmd)
	{
		// If no request with `cmd` came, the result is a default request with `cmd` 0 and empty
		// bytes. Callers that copy a message out of `bytes` rely on the command having been sent.
		request found;
		for (const request &r : received()) {
			if (r.cmd == cmd) {
				found = r;
			}
		}
		return found;
	}

	// The next slot each layer sync answers, and its result.
	std::atomic<uint32_t> next_slot{1};
	// These atomics are written by the test thread and read by the answers, which run on the
	// service thread.
	std::atomic<int32_t> sync_result{KVB_SUCCESS};
	// This is the result that both the swapchain-destroy and semaphore-destroy answers report.
	std::atomic<int32_t> destroy_result{KVB_SUCCESS};
	// The predict answer reads this as its wake-up time. `WaitFrame` sets it relative to its fake
	// clock.
	std::atomic<int64_t> wake_up_ns{0};

	// The channel is public because the layer-sync answer receives the follow-up message and its
	// handles directly on it.
	ipc_message_channel imc_{};

private:
	template <typename T>
	static answer
	plain(T value)
	{
		// The value is captured by copy, so every request of that command gets the same reply.
		return [value](fake_service &f, const request &) { f.reply(value); };
	}

	void
	defaults()
	{
		// These answers cover what creating the system compositor and the session sends.
		// Compositor info reports two formats, which `SessionFlagsAndTransportAccept` checks as
		// `format_count` 2.
		script_[IPC_SYSTEM_COMPOSITOR_GET_INFO] = plain(ipc_system_compositor_get_info_reply{});
		script_[IPC_SESSION_CREATE] = plain(ipc_session_create_reply{KVB_SUCCESS, 1, 0});
		script_[IPC_COMPOSITOR_GET_INFO] = [](fake_service &f, const request &) {
			ipc_compositor_get_info_reply r = {};
			r.compositor_info.format_count = 2;
			r.compositor_info.formats[0] = 43;
			r.compositor_info.formats[1] = 37;
			f.reply(r);
		};
		script_[IPC_COMPOSITOR_PREDICT_FRAME] = [](fake_service &f, const request &) {
			ipc_compositor_predict_frame_reply r = {};
			// Frame id 17, display time 5000 and period 16666666 are the values `WaitFrame`
			// expects back from `wait_frame`.
			r.frame_id = 17;
			r.wake_up_time_ns = f.wake_up_ns.load();
			r.predicted_display_time_ns = 5000;
			r.predicted_display_period_ns = 16666666;
			f.reply(r);
		};
		script_[IPC_COMPOSITOR_WAIT_WOKE] = plain(ipc_compositor_wait_woke_reply{KVB_SUCCESS});
		// A service without a throttle event, unless a test hands one out.
		script_[IPC_COMPOSITOR_GET_THROTTLE_EVENT] = [](fake_service &f, const request &) {
			// A count of 0 with no handles means the commit has no throttle event to wait on.
			// `throttled_client` replaces this answer.
			f.reply_with_handles(ipc_compositor_get_throttle_event_reply{KVB_SUCCESS, 0}, {});
		};
		script_[IPC_COMPOSITOR_BEGIN_FRAME] = plain(ipc_compositor_begin_frame_reply{KVB_SUCCESS});
		script_[IPC_COMPOSITOR_LAYER_SYNC] = [](fake_service &f, const request &) {
			// Layer sync is a two-step exchange. The service acknowledges the message, then
			// receives a second message carrying the sync handles, closes them, records how many
			// came, and answers with `sync_result` and `next_slot`.
			f.reply(int32_t(0)); // the count is acknowledged, the handles follow
			uint32_t id = 0;
			HANDLE got[IPC_MAX_HANDLES] = {};
			uint32_t n = 0;
			ipc_receive_handles(&f.imc_, &id, sizeof(id), got, IPC_MAX_HANDLES, &n);
			for (uint32_t i = 0; i < n; i++) {
				CloseHandle(got[i]);
			}
			f.note_handles(n);
			ipc_compositor_layer_sync_reply r = {f.sync_result.load(), f.next_slot.load()};
			f.reply(r);
		};
		script_[IPC_SWAPCHAIN_CREATE] = [](fake_service &f, const request &) {
			// This is the reply `SwapchainCarriesEveryHandle` reads: id 9, two images of size 4096
			// with dedicated allocation. One event per image goes along as the image handles.
			ipc_swapchain_create_reply r = {KVB_SUCCESS, 9, 2, 4096, 1};
			f.reply_with_handles(r, {f.make_event(), f.make_event()});
		};
		script_[IPC_SWAPCHAIN_DESTROY] = [](fake_service &f, const request &) {
			f.reply(ipc_swapchain_destroy_reply{f.destroy_result.load()});
		};
		script_[IPC_COMPOSITOR_SEMAPHORE_CREATE] = [](fake_service &f, const request &) {
			ipc_compositor_semaphore_create_reply r = {KVB_SUCCESS, 3};
			// One event travels with the reply as the semaphore's handle. The tests close the
			// handle the client hands them.
			f.reply_with_handles(r, {f.make_event()});
		};
		script_[IPC_COMPOSITOR_SEMAPHORE_DESTROY] = [](fake_service &f, const request &) {
			f.reply(ipc_compositor_semaphore_destroy_reply{f.destroy_result.load()});
		};
	}

	void
	run()
	{
		// Each request is read into a 64 KiB buffer. The loop ends when a receive fails, which
		// happens when the stop event is set or the channel breaks.
		std::vector<uint8_t> buf(1 << 16);
		for (;;) {
			size_t n = 0;
			if (ipc_receive_request(&imc_, buf.data(), buf.size(), &n, stop_) != KVB_SUCCESS) {
				return;
			}
			request r;
			// The command id comes from the first four bytes of the message. `memcpy` avoids an
			// unaligned read from the byte buffer.
			std::memcpy(&r.cmd, buf.data(), sizeof(r.cmd));
			r.bytes.assign(buf.begin(), buf.begin() + n);
			answer a;
			{
				std::lock_guard<std::mutex> g(lock_);
				// A command without a script is still recorded but gets no answer, so the client
				// waits until its channel time-out.
				auto it = script_.find(r.cmd);
				if (it != script_.end()) {
					a = it->second;
				}
			}
			// Recorded before the answer: the client reads the record as
			// soon as its call returns.
			{
				std::lock_guard<std::mutex> g(lock_);
				received_.push_back(r);
			}
			if (a) {
				// The answer runs outside the lock. The layer-sync answer calls `note_handles`,
				// which takes the same non-recursive mutex and would deadlock under it.
				a(*this, r);
			}
		}
	}

	// The handles that came with the request being answered.
	void
	note_handles(uint32_t n)
	{
		std::lock_guard<std::mutex> g(lock_);
		// `back()` is the request being answered: `run()` appends it before calling the answer,
		// and only the service thread appends.
		received_.back().handles = n;
	}

	HANDLE stop_ = NULL;
	std::thread thread_;
	std::mutex lock_;
	std::map<uint32_t, answer> script_;
	std::vector<request> received_;
	std::vector<HANDLE> made_;
};

// A shared memory of the real size, mapped as the client maps its own.
struct shared_memory
{
	// The mapping is page-file backed, so it starts zero-filled. `mapping` is declared before
	// `base`, so it exists when `base` maps it.
	HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, IPC_SHARED_MEMORY_SIZE, NULL);
	uint8_t *base = static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, IPC_SHARED_MEMORY_SIZE));
	~shared_memory()
	{
		UnmapViewOfFile(base);
		CloseHandle(mapping);
	}
	ipc_shared_memory *
	ism()
	{
		return reinterpret_cast<ipc_shared_memory *>(base);
	}
	uint32_t
	u32(uint64_t offset) const
	{
		uint32_t v;
		// The copy goes through `memcpy` because the layout's offsets are not aligned for the
		// type.
		std::memcpy(&v, base + offset, sizeof(v));
		return v;
	}
	int64_t
	i64(uint64_t offset) const
	{
		int64_t v;
		std::memcpy(&v, base + offset, sizeof(v));
		return v;
	}
};

// Byte offsets of the layout as the service reads it.
constexpr uint64_t kSlots = 73896;
// For example, `slot_at(5)` is 73896 + 5 × 164264 = 895216, the offset the next-slot case reads,
// and `entry_at(0, 0)` is 73896 + 424 = 74320.
constexpr uint64_t kSlotSize = 164264;
constexpr uint64_t kEntries = 424;
constexpr uint64_t kEntrySize = 1280;

uint64_t
slot_at(uint32_t s)
{
	// `s` is widened to 64 bits by `kSlotSize`, so the product cannot wrap at 32 bits.
	return kSlots + s * kSlotSize;
}

uint64_t
entry_at(uint32_t s, uint32_t i)
{
	return slot_at(s) + kEntries + i * kEntrySize;
}

// A client connection on the fake service, with the system compositor and
// (unless told otherwise) the session's native compositor.
struct client
{
	// Member order matters. `pipes` and `shm` exist before `service` takes the server end. On
	// teardown the service thread outlives the compositor destroys, because those run in the
	// destructor body before any member goes.
	pipe_pair pipes;
	shared_memory shm;
	fake_service service{pipes.take_server()};
	ipc_connection conn{};
	kvb_system_compositor *xsysc = nullptr;
	kvb_compositor_native *xcn = nullptr;

	explicit client(bool with_session = true)
	{
		// The mutex must exist before the first call. The system compositor's creation already
		// sends a request through this connection.
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
		// A bound of 2 s makes a call the script leaves unanswered fail instead of hanging the
		// test.
		conn.imc.timeout_ms = 2000;
		// The proxy writes its slots into the test's own mapping, where the checks read them back.
		conn.ism = shm.ism();
		EXPECT_EQ(ipc_client_create_system_compositor(&conn, nullptr, &xsysc), KVB_SUCCESS);
		if (with_session) {
			kvb_session_info info = {};
			// Creating the native compositor sends the session and compositor-info commands that
			// the default script answers. Passing `false` lets a test script these answers first.
			EXPECT_EQ(ipc_client_create_native_compositor(xsysc, &info, &xcn), KVB_SUCCESS);
		}
	}
	~client()
	{
		// The native compositor is destroyed before the system compositor it was made from, and
		// both before the client end of the channel closes.
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		if (xsysc != nullptr) {
			xsysc->destroy(xsysc);
		}
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}
	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}
};

// A swapchain proxy with a given service id, as create_swapchain makes it.
kvb_swapchain *
swapchain_with_id(client &c, uint32_t id)
{
	// This replaces the create answer for every later swapchain on this client: one image of size
	// 64 with the given id.
	c.service.on(IPC_SWAPCHAIN_CREATE, [id](fake_service &f, const request &) {
		ipc_swapchain_create_reply r = {KVB_SUCCESS, id, 1, 64, 0};
		f.reply_with_handles(r, {f.make_event()});
	});
	kvb_swapchain_create_info ci = {};
	kvb_swapchain *xsc = nullptr;
	EXPECT_EQ(kvb_comp_create_swapchain(c.xc(), &ci, &xsc), KVB_SUCCESS);
	return xsc;
}

kvb_layer_data
layer(uint32_t type, uint32_t views, uint8_t fill)
{
	kvb_layer_data d;
	// Every byte is set to `fill`, so a check can see that layer bytes beyond type and view count
	// were copied into the slot.
	std::memset(&d, fill, sizeof(d));
	d.type = type;
	d.view_count = views;
	return d;
}

kvb_layer_frame_data
frame(int64_t id)
{
	kvb_layer_frame_data f = {};
	f.frame_id = id;
	return f;
}

/*
 * The slot writer through the proxy's layer operations.
 */

struct slot_case
{
	// This label shows only in the failure message. Test names come from the case index.
	const char *name;
	// Runs a frame (or more) on the compositor; returns the last commit's result.
	std::function<kvb_result(client &, std::vector<kvb_swapchain *> &)> run;
	// The check gets the result of the last commit that `run` returned.
	std::function<void(client &, kvb_result)> check;
};

const slot_case kSlotCases[] = {
    {"a quad layer names its swapchain and three empty places",
     [](client &c, std::vector<kvb_swapchain *> &sc) {
	     sc.push_back(swapchain_with_id(c, 42));
	     kvb_layer_frame_data f = frame(7);
	     c.xc()->layer_begin(c.xc(), &f);
	     kvb_layer_data d = layer(KVB_LAYER_QUAD, 0, 0x5A);
	     EXPECT_EQ(c.xc()->layer_quad(c.xc(), nullptr, sc[0], &d), KVB_SUCCESS);
	     return c.xc()->layer_commit(c.xc(), nullptr);
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_SUCCESS);
	     EXPECT_EQ(c.shm.i64(slot_at(0)), 7);
	     // The layer count of the slot is at +416. The frame id, an `int64`, is at +0.
	     EXPECT_EQ(c.shm.u32(slot_at(0) + 416), 1u);
	     EXPECT_EQ(c.shm.u32(entry_at(0, 0)), 0u);
	     EXPECT_EQ(c.shm.u32(entry_at(0, 0) + 4), 42u);
	     for (int i = 1; i < 4; i++) {
		     // Entry +4 onward holds four swapchain places. Unused ones are all ones, and a quad
		     // uses only the first.
		     EXPECT_EQ(c.shm.u32(entry_at(0, 0) + 4 + 4 * i), 0xFFFFFFFFu) << i;
	     }
	     EXPECT_EQ(c.shm.u32(entry_at(0, 0) + 72), (uint32_t)KVB_LAYER_QUAD);
	     // This byte lies inside the layer data that starts at entry +72, and it is copied through
	     // unchanged from the 0x5A fill.
	     EXPECT_EQ(c.shm.base[entry_at(0, 0) + 72 + 100], 0x5A);
	     // A commit given no sync handle sends none with the follow-up message.
	     EXPECT_EQ(c.service.last(IPC_COMPOSITOR_LAYER_SYNC).handles, 0u);
     }},
    {"stereo projection with depth names colour then depth",
     [](client &c, std::vector<kvb_swapchain *> &sc) {
	     for (uint32_t id : {11u, 12u, 21u, 22u}) {
		     sc.push_back(swapchain_with_id(c, id));
	     }
	     kvb_layer_frame_data f = frame(8);
	     c.xc()->layer_begin(c.xc(), &f);
	     kvb_layer_data d = layer(KVB_LAYER_PROJECTION_DEPTH, 2, 0);
	     kvb_swapchain *colour[2] = {sc[0], sc[1]};
	     kvb_swapchain *depth[2] = {sc[2], sc[3]};
	     EXPECT_EQ(c.xc()->layer_projection_depth(c.xc(), nullptr, colour, depth, &d), KVB_SUCCESS);
	     return c.xc()->layer_commit(c.xc(), nullptr);
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_SUCCESS);
	     const uint32_t want[4] = {11, 12, 21, 22};
	     for (int i = 0; i < 4; i++) {
		     // The order is colour ids for both views, then depth ids for both views.
		     EXPECT_EQ(c.shm.u32(entry_at(0, 0) + 4 + 4 * i), want[i]) << i;
	     }
	     EXPECT_EQ(c.shm.u32(entry_at(0, 0) + 72 + 1200), 2u);
     }},
    {"an empty commit after a full one sends no layers",
     [](client &c, std::vector<kvb_swapchain *> &sc) {
	     sc.push_back(swapchain_with_id(c, 5));
	     // With next slot 0 both frames use slot 0. The empty second commit then leaves count 0
	     // where the first wrote 1.
	     c.service.next_slot = 0;
	     kvb_layer_frame_data f = frame(1);
	     c.xc()->layer_begin(c.xc(), &f);
	     kvb_layer_data d = layer(KVB_LAYER_QUAD, 0, 0);
	     c.xc()->layer_quad(c.xc(), nullptr, sc[0], &d);
	     c.xc()->layer_commit(c.xc(), nullptr);
	     f = frame(2);
	     c.xc()->layer_begin(c.xc(), &f);
	     return c.xc()->layer_commit(c.xc(), nullptr);
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_SUCCESS);
	     EXPECT_EQ(c.shm.u32(slot_at(0) + 416), 0u);
	     EXPECT_EQ(c.service.count(IPC_COMPOSITOR_LAYER_SYNC), 2u);
     }},
    {"the slot the service names is where the next frame goes",
     [](client &c, std::vector<kvb_swapchain *> &) {
	     // The service names slot 5, so frame 99 lands at `slot_at(5)`, which is 895216.
	     c.service.next_slot = 5;
	     kvb_layer_frame_data f = frame(1);
	     c.xc()->layer_begin(c.xc(), &f);
	     c.xc()->layer_commit(c.xc(), nullptr);
	     f = frame(99);
	     c.xc()->layer_begin(c.xc(), &f);
	     return c.xc()->layer_commit(c.xc(), nullptr);
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_SUCCESS);
	     EXPECT_EQ(c.shm.i64(895216), 99);
	     ipc_compositor_layer_sync_msg m;
	     std::memcpy(&m, c.service.last(IPC_COMPOSITOR_LAYER_SYNC).bytes.data(), sizeof(m));
	     EXPECT_EQ(m.slot_id, 5u);
     }},
    {"a failing commit keeps the slot and starts the next frame from no layers",
     [](client &c, std::vector<kvb_swapchain *> &sc) {
	     sc.push_back(swapchain_with_id(c, 5));
	     c.service.next_slot = 9;
	     // A code distinct from plain IPC failure shows that the commit returns the service's own
	     // result.
	     c.service.sync_result = KVB_ERROR_IPC_FAILURE - 5;
	     kvb_layer_frame_data f = frame(1);
	     c.xc()->layer_begin(c.xc(), &f);
	     kvb_layer_data d = layer(KVB_LAYER_QUAD, 0, 0);
	     c.xc()->layer_quad(c.xc(), nullptr, sc[0], &d);
	     const kvb_result failed = c.xc()->layer_commit(c.xc(), nullptr);
	     c.service.sync_result = KVB_SUCCESS;
	     // `f` still holds frame 1. The check finds that the sync after the failure still names
	     // slot 0, not 9, and that this frame's empty list wrote count 0.
	     c.xc()->layer_begin(c.xc(), &f);
	     c.xc()->layer_commit(c.xc(), nullptr);
	     return failed;
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_ERROR_IPC_FAILURE - 5);
	     ipc_compositor_layer_sync_msg m;
	     std::memcpy(&m, c.service.last(IPC_COMPOSITOR_LAYER_SYNC).bytes.data(), sizeof(m));
	     EXPECT_EQ(m.slot_id, 0u);
	     EXPECT_EQ(c.shm.u32(slot_at(0) + 416), 0u);
     }},
    {"the 129th layer of a frame is refused and writes nothing",
     [](client &c, std::vector<kvb_swapchain *> &sc) {
	     sc.push_back(swapchain_with_id(c, 5));
	     // Slot 1's first 64 bytes are marked. They must still read 0xEE after 128 layers, so the
	     // writes never run past slot 0.
	     std::memset(c.shm.base + slot_at(1), 0xEE, 64);
	     kvb_layer_frame_data f = frame(1);
	     c.xc()->layer_begin(c.xc(), &f);
	     kvb_layer_data d = layer(KVB_LAYER_QUAD, 0, 0x11);
	     for (int i = 0; i < 128; i++) {
		     EXPECT_EQ(c.xc()->layer_quad(c.xc(), nullptr, sc[0], &d), KVB_SUCCESS) << i;
	     }
	     // The refused layer answers `KVB_ERROR_ALLOCATION`, yet the commit still sends the 128
	     // layers accepted before it.
	     EXPECT_EQ(c.xc()->layer_quad(c.xc(), nullptr, sc[0], &d), KVB_ERROR_ALLOCATION);
	     return c.xc()->layer_commit(c.xc(), nullptr);
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_SUCCESS);
	     EXPECT_EQ(c.shm.u32(slot_at(0) + 416), 128u);
	     // The next slot's first bytes are as they were.
	     for (int i = 0; i < 64; i++) {
		     ASSERT_EQ(c.shm.base[slot_at(1) + i], 0xEE) << i;
	     }
     }},
    {"a next slot beyond the 128 is an IPC failure and the slot stays",
     [](client &c, std::vector<kvb_swapchain *> &) {
	     // Slot 128 is beyond the 128 slots. The commit refuses it with `KVB_ERROR_IPC_FAILURE`,
	     // the next sync still names slot 0, and frame 2 is written there.
	     c.service.next_slot = 128;
	     kvb_layer_frame_data f = frame(1);
	     c.xc()->layer_begin(c.xc(), &f);
	     const kvb_result bad = c.xc()->layer_commit(c.xc(), nullptr);
	     c.service.next_slot = 3;
	     f = frame(2);
	     c.xc()->layer_begin(c.xc(), &f);
	     c.xc()->layer_commit(c.xc(), nullptr);
	     return bad;
     },
     [](client &c, kvb_result r) {
	     EXPECT_EQ(r, KVB_ERROR_IPC_FAILURE);
	     ipc_compositor_layer_sync_msg m;
	     std::memcpy(&m, c.service.last(IPC_COMPOSITOR_LAYER_SYNC).bytes.data(), sizeof(m));
	     EXPECT_EQ(m.slot_id, 0u);
	     EXPECT_EQ(c.shm.i64(slot_at(0)), 2);
     }},
};

class SlotWriter : public ::testing::TestWithParam<slot_case>
{};

TEST_P(SlotWriter, WritesWhatTheServiceReads)
{
	client c;
	ASSERT_NE(c.xcn, nullptr);
	std::vector<kvb_swapchain *> swapchains;
	// Swapchains are collected so that their references are dropped only after the check, while
	// the client and its service still exist.
	const kvb_result r = GetParam().run(c, swapchains);
	GetParam().check(c, r);
	for (kvb_swapchain *&s : swapchains) {
		kvb_swapchain_reference(&s, nullptr);
	}
}

// Test names are built from the index because gtest names may hold only letters, digits and
// underscores, which the descriptions do not.
INSTANTIATE_TEST_SUITE_P(Cases, SlotWriter, ::testing::ValuesIn(kSlotCases),
                         [](const ::testing::TestParamInfo<slot_case> &i) { return "case" + std::to_string(i.index); });

TEST(SlotCommit, SyncHandleTravelsAndIsClosed)
{
	client c;
	HANDLE h = CreateEventW(NULL, TRUE, FALSE, NULL);
	kvb_layer_frame_data f = frame(1);
	c.xc()->layer_begin(c.xc(), &f);
	// The commit takes the handle: it travels as the one sync handle, and afterwards
	// `GetHandleInformation` fails on it in this process.
	EXPECT_EQ(c.xc()->layer_commit(c.xc(), h), KVB_SUCCESS);
	EXPECT_EQ(c.service.last(IPC_COMPOSITOR_LAYER_SYNC).handles, 1u);
	DWORD flags = 0;
	EXPECT_FALSE(GetHandleInformation(h, &flags)) << "the client's handle stays open";
}

TEST(SlotCommit, WorkspaceSyncValueTravelsWithEveryCommit)
{
	client c;
	// The value is set once, before the frame, and the sync message carries it.
	comp_ipc_client_compositor_set_workspace_sync_value(c.xc(), 77);
	kvb_layer_frame_data f = frame(1);
	c.xc()->layer_begin(c.xc(), &f);
	c.xc()->layer_commit(c.xc(), nullptr);
	ipc_compositor_layer_sync_msg m;
	std::memcpy(&m, c.service.last(IPC_COMPOSITOR_LAYER_SYNC).bytes.data(), sizeof(m));
	EXPECT_EQ(m.workspace_sync_value, 77u);
}

/*
 * The commit and the service's frame throttle.
 */

// A client whose service hands out a throttle event (reset: the picture the
// service holds waits for its weave), with the commit's bound on its wait.
struct throttled_client : client
{
	// This event is owned by the service's `made_` list and closed there.
	HANDLE throttle = nullptr;

	// The base is built without a session, so that the throttle answer is scripted before the
	// native compositor asks for it. That request happens once, at the session's start.
	explicit throttled_client(uint32_t wait_ms) : client(false)
	{
		throttle = service.make_event();
		// A plain copy is captured, so the lambda holds the handle, not `this`.
		HANDLE event = throttle;
		service.on(IPC_COMPOSITOR_GET_THROTTLE_EVENT, [event](fake_service &f, const request &) {
			f.reply_with_handles(ipc_compositor_get_throttle_event_reply{KVB_SUCCESS, 1}, {event});
		});
		kvb_session_info info = {};
		EXPECT_EQ(ipc_client_create_native_compositor(xsysc, &info, &xcn), KVB_SUCCESS);
		ipc_client_compositor_set_throttle_wait(xcn, wait_ms);
	}
};

// While the throttle holds the commit, the commit waits on its own side:
// the application's other thread gets its xrWaitFrame and xrBeginFrame
// answered meanwhile, and the commit reaches the service once the event
// is set.
TEST(CommitThrottle, TheCommitWaitsOnItsSideAndTheOtherCallsAreAnswered)
{
	// A 20 s bound is long enough that only the `SetEvent` below can end the commit's wait within
	// the test.
	throttled_client c(20000);
	kvb_layer_frame_data f = frame(1);
	c.xc()->layer_begin(c.xc(), &f);
	std::atomic<bool> committed{false};
	std::thread commit([&] {
		EXPECT_EQ(c.xc()->layer_commit(c.xc(), nullptr), KVB_SUCCESS);
		committed = true;
	});
	int64_t id = 0, display = 0, period = 0;
	// These calls come from the main thread while the commit thread waits. Their answers show that
	// the waiting commit does not hold the connection's call mutex.
	EXPECT_EQ(c.xc()->wait_frame(c.xc(), &id, &display, &period), KVB_SUCCESS) << "xrWaitFrame is answered";
	EXPECT_EQ(c.xc()->begin_frame(c.xc(), id), KVB_SUCCESS) << "xrBeginFrame is answered";
	EXPECT_FALSE(committed.load());
	EXPECT_EQ(c.service.count(IPC_COMPOSITOR_LAYER_SYNC), 0u) << "the commit has not taken the pipe";
	SetEvent(c.throttle);
	commit.join();
	EXPECT_TRUE(committed.load());
	EXPECT_EQ(c.service.count(IPC_COMPOSITOR_LAYER_SYNC), 1u);
}

// The commit's own wait is bounded: an event never set holds it no longer
// than that, and it then goes to the service (whose own wait decides).
// Without an event from the service the commit goes at once.
TEST(CommitThrottle, TheWaitIsBoundedAndNeedsTheServicesEvent)
{
	struct row
	{
		const char *name;
		// With `true` the client gets an event that is never set and a 100 ms bound. With `false`
		// the service hands out no event.
		bool event;
	} rows[] = {{"an event never set", true}, {"no event", false}};
	const auto commit_goes = [](client &c) {
		kvb_layer_frame_data f = frame(1);
		c.xc()->layer_begin(c.xc(), &f);
		EXPECT_EQ(c.xc()->layer_commit(c.xc(), nullptr), KVB_SUCCESS);
		EXPECT_EQ(c.service.count(IPC_COMPOSITOR_LAYER_SYNC), 1u);
		EXPECT_EQ(c.service.count(IPC_COMPOSITOR_GET_THROTTLE_EVENT), 1u) << "asked once, at the session's start";
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		if (r.event) {
			throttled_client c(100);
			commit_goes(c);
		} else {
			client c;
			commit_goes(c);
		}
	}
}

/*
 * A frame's repeated device locates.
 */

// The state tracker's frame end asks the same device locate once per view
// and again for the views: within one frame the service is asked once and
// the same answer comes back; a frame call, another question or a change
// of spaces in between asks the service again.
TEST(LocateCache, AFramesRepeatedLocateReachesTheServiceOnce)
{
	// Each locate answer has its own `relation_flags`, so an equal second result can only be the
	// first answer served again.
	client c;
	std::atomic<uint32_t> answers{0};
	c.service.on(IPC_SPACE_CREATE_SEMANTIC_IDS, [](fake_service &f, const request &) {
		// This answers the semantic space ids the overseer asks for when it is created.
		f.reply(ipc_space_create_semantic_ids_reply{KVB_SUCCESS, 1, 2, 3, 4, 5, 6});
	});
	c.service.on(IPC_SPACE_LOCATE_DEVICE, [&answers](fake_service &f, const request &) {
		ipc_space_locate_device_reply r = {};
		r.space_relation.relation_flags = ++answers; // every answer its own
		f.reply(r);
	});
	c.service.on(IPC_SPACE_CREATE_OFFSET, [](fake_service &f, const request &) {
		f.reply(ipc_space_create_offset_reply{KVB_SUCCESS, 9});
	});
	c.service.on(IPC_SPACE_DESTROY, [](fake_service &f, const request &) { f.reply(ipc_space_destroy_reply{}); });
	c.service.on(IPC_SPACE_RECENTER_LOCAL_SPACES,
	             [](fake_service &f, const request &) { f.reply(ipc_space_recenter_local_spaces_reply{}); });
	kvb_space_overseer *xso = ipc_client_space_overseer_create(&c.conn);
	ASSERT_NE(xso, nullptr);
	const kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};
	const kvb_pose moved = {{0, 0, 0, 1}, {0, 0.1f, 0}};
	const int64_t t = 5000;
	const auto locate = [&](kvb_space *base, const kvb_pose &offset, int64_t at) {
		kvb_space_relation rel{};
		EXPECT_EQ(kvb_space_overseer_locate_device(xso, base, &offset, at, nullptr, &rel), KVB_SUCCESS);
		return rel.relation_flags;
	};

	struct row
	{
		const char *name;
		std::function<void()> between;
		kvb_space *base;
		const kvb_pose *offset;
		int64_t at;
		bool asked_again;
	} rows[] = {
	    {"the same question", [] {}, xso->semantic.local, &identity, t, false},
	    {"another time", [] {}, xso->semantic.local, &identity, t + 1, true},
	    {"another space", [] {}, xso->semantic.view, &identity, t, true},
	    {"another offset", [] {}, xso->semantic.local, &moved, t, true},
	    {"a frame begun", [&] { c.xc()->begin_frame(c.xc(), 17); }, xso->semantic.local, &identity, t, true},
	    {"a frame committed",
	     [&] {
		     kvb_layer_frame_data f = frame(17);
		     c.xc()->layer_begin(c.xc(), &f);
		     c.xc()->layer_commit(c.xc(), nullptr);
	     },
	     xso->semantic.local, &identity, t, true},
	    {"a space made and dropped",
	     [&] {
		     kvb_space *s = nullptr;
		     EXPECT_EQ(kvb_space_overseer_create_offset_space(xso, xso->semantic.local, &identity, &s), KVB_SUCCESS);
		     kvb_space_reference(&s, nullptr);
	     },
	     xso->semantic.local, &identity, t, true},
	    {"the local spaces recentred", [&] { kvb_space_overseer_recenter_local_spaces(xso); }, xso->semantic.local,
	     &identity, t, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// A frame call first: nothing known from the row before.
		c.xc()->begin_frame(c.xc(), 17);
		// The first locate always asks the local space at time `t` with the identity offset. The
		// row changes one thing between the two locates, or nothing in the first row.
		const uint32_t first = locate(xso->semantic.local, identity, t);
		const size_t asked = c.service.count(IPC_SPACE_LOCATE_DEVICE);
		r.between();
		const uint32_t second = locate(r.base, *r.offset, r.at);
		// The number of asks grows by one exactly when the row expects the service to be asked
		// again.
		EXPECT_EQ(c.service.count(IPC_SPACE_LOCATE_DEVICE), asked + (r.asked_again ? 1u : 0u));
		if (!r.asked_again) {
			EXPECT_EQ(second, first) << "the service's first answer";
		}
	}
	// The overseer is destroyed while the client's service still answers its space calls.
	kvb_space_overseer_destroy(&xso);
}

/*
 * Wait frame.
 */

struct fake_clock
{
	// The clock stands at 1e12 ns and never advances. Sleeping only records the requested length.
	int64_t now = 1000000000000LL;
	std::vector<int64_t> slept;
	static int64_t
	now_fn(void *u)
	{
		return static_cast<fake_clock *>(u)->now;
	}
	static void
	sleep_fn(void *u, int64_t ns)
	{
		static_cast<fake_clock *>(u)->slept.push_back(ns);
	}
};

struct wait_case
{
	int64_t ahead_ns;
	// This is the one sleep length the test expects, or 0 for none.
	int64_t slept_ns; // 0: no sleep
	bool capped_line;
};

class WaitFrame : public ::testing::TestWithParam<wait_case>
{};

TEST_P(WaitFrame, SleepsUntilTheWakeUpTime)
{
	const wait_case w = GetParam();
	client c;
	fake_clock clock;
	const ipc_frame_clock fc = {fake_clock::now_fn, fake_clock::sleep_fn, &clock};
	// The frame clock is installed on the native compositor before `wait_frame`, so the sleep goes
	// to `sleep_fn`.
	ipc_client_compositor_set_frame_clock(c.xcn, &fc);
	// The service's predicted wake-up is `ahead_ns` past the fake clock's now, and the sleep
	// length is computed from that distance.
	c.service.wake_up_ns = clock.now + w.ahead_ns;
	log_capture log;
	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(c.xc()->wait_frame(c.xc(), &id, &display, &period), KVB_SUCCESS);
	EXPECT_EQ(id, 17);
	EXPECT_EQ(display, 5000);
	EXPECT_EQ(period, 16666666);
	if (w.slept_ns == 0) {
		EXPECT_TRUE(clock.slept.empty());
	} else {
		ASSERT_EQ(clock.slept.size(), 1u);
		EXPECT_EQ(clock.slept[0], w.slept_ns);
	}
	// A log line naming a 1 s sleep appears exactly when the distance was capped.
	EXPECT_EQ(log.count_containing("sleeping 1 s instead"), w.capped_line ? 1u : 0u);
	ipc_compositor_wait_woke_msg m;
	std::memcpy(&m, c.service.last(IPC_COMPOSITOR_WAIT_WOKE).bytes.data(), sizeof(m));
	// After any sleep, the wait-woke message carries the frame id from the prediction.
	EXPECT_EQ(m.frame_id, 17);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitFrame,
                         ::testing::Values(wait_case{-5000000, 0, false}, wait_case{999999, 0, false},
                                           wait_case{1000000, 1000000, false},
                                           wait_case{2147483647LL + 1, 1000000000, true},
                                           wait_case{INT64_MAX / 2, 1000000000, true}));

TEST(WaitFrameSleep, DistanceTable)
{
	struct row
	{
		int64_t now, wake, want;
		bool capped;
	} rows[] = {
	    {0, 999999, 0, false},
	    {0, 1000000, 1000000, false},
	    {0, 1000000000, 1000000000, false},
	    {0, 1000000001, 1000000000, true},
	    {INT64_MIN, INT64_MAX, 1000000000, true},
	    {INT64_MAX, INT64_MIN, 0, false},
	    {-3000000, -1000000, 2000000, false},
	};
	for (const row &r : rows) {
		bool capped = false;
		EXPECT_EQ(ipc_wait_frame_sleep_ns(r.now, r.wake, &capped), r.want) << r.now << " -> " << r.wake;
		EXPECT_EQ(capped, r.capped) << r.now << " -> " << r.wake;
	}
}

TEST(WaitFrameSleep, FailedPredictionWritesNothing)
{
	client c;
	c.service.on(IPC_COMPOSITOR_PREDICT_FRAME, [](fake_service &f, const request &) {
		ipc_compositor_predict_frame_reply r = {};
		r.result = KVB_ERROR_IPC_FAILURE - 9;
		f.reply(r);
	});
	int64_t id = -7, display = -7, period = -7;
	// A failed prediction returns its own result, leaves all three outputs as they were, and sends
	// no wait-woke.
	EXPECT_EQ(c.xc()->wait_frame(c.xc(), &id, &display, &period), KVB_ERROR_IPC_FAILURE - 9);
	EXPECT_EQ(id, -7);
	EXPECT_EQ(display, -7);
	EXPECT_EQ(period, -7);
	EXPECT_EQ(c.service.count(IPC_COMPOSITOR_WAIT_WOKE), 0u);
}

/*
 * Native compositor, swapchains, semaphores.
 */

TEST(NativeCompositor, OnePerConnection)
{
	client c;
	const size_t sent = c.service.received().size();
	kvb_session_info info = {};
	kvb_compositor_native *second = nullptr;
	// The second native compositor is refused before anything is sent and its output stays null.
	EXPECT_EQ(ipc_client_create_native_compositor(c.xsysc, &info, &second), KVB_ERROR_MULTI_SESSION_NOT_IMPLEMENTED);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(c.service.received().size(), sent) << "nothing is sent for the refused one";

	// After its destroy, the connection may make one again.
	c.xcn->base.destroy(&c.xcn->base);
	c.xcn = nullptr;
	EXPECT_EQ(ipc_client_create_native_compositor(c.xsysc, &info, &c.xcn), KVB_SUCCESS);
	// The count of 2 is the first session plus the one made after the destroy.
	EXPECT_EQ(c.service.count(IPC_SESSION_CREATE), 2u);
}

TEST(NativeCompositor, SessionFlagsAndTransportAccept)
{
	client c;
	// The session starts visible and unfocused, and takes the two formats from the default
	// compositor-info answer.
	EXPECT_EQ(c.xcn->base.info.initial_visible, 1);
	EXPECT_EQ(c.xcn->base.info.initial_focused, 0);
	EXPECT_EQ(c.xcn->base.info.format_count, 2u);
	uint32_t caps = 0;
	// The client offered only the host-memory capability in the transport word. No transport is
	// chosen until the service writes one.
	ASSERT_TRUE(ipc_transport_word_accept(c.shm.ism()->transport, &caps));
	EXPECT_EQ(caps, IPC_TRANSPORT_CAP_HOST_MEMORY);
	// The service's choice, once written, is what the client reads.
	EXPECT_EQ(ipc_client_compositor_transport(c.xc()), IPC_TRANSPORT_NONE);
	c.shm.ism()->transport = ipc_transport_word_with_choice(c.shm.ism()->transport, IPC_TRANSPORT_HOST_MEMORY);
	EXPECT_EQ(ipc_client_compositor_transport(c.xc()), IPC_TRANSPORT_HOST_MEMORY);
}

TEST(NativeCompositor, FailingDestroysStillEndTheProxies)
{
	client c;
	kvb_swapchain *xsc = swapchain_with_id(c, 31);
	ASSERT_NE(xsc, nullptr);
	kvb_native_handle h = nullptr;
	kvb_compositor_semaphore *sem = nullptr;
	ASSERT_EQ(c.xc()->create_semaphore(c.xc(), &h, &sem), KVB_SUCCESS);
	ASSERT_NE(h, nullptr);
	// The semaphore's handle belongs to the caller once returned, so the test closes it.
	CloseHandle(h);

	c.service.destroy_result = KVB_ERROR_IPC_FAILURE - 3;
	log_capture log;
	// Both destroys get a failing answer, yet each is sent once and the proxy goes away. The
	// failure is logged under the call's name.
	kvb_swapchain_reference(&xsc, nullptr);
	sem->destroy(sem);
	EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_DESTROY), 1u);
	EXPECT_EQ(c.service.count(IPC_COMPOSITOR_SEMAPHORE_DESTROY), 1u);
	EXPECT_EQ(log.count_containing("ipc_call_swapchain_destroy"), 1u);
	EXPECT_EQ(log.count_containing("ipc_call_compositor_semaphore_destroy"), 1u);
}

TEST(NativeCompositor, SemaphoreCannotBeWaitedOnHere)
{
	client c;
	kvb_native_handle h = nullptr;
	kvb_compositor_semaphore *sem = nullptr;
	ASSERT_EQ(c.xc()->create_semaphore(c.xc(), &h, &sem), KVB_SUCCESS);
	CloseHandle(h);
	log_capture log;
	// A client-side semaphore refuses to wait, whatever value or time-out it is given.
	EXPECT_EQ(sem->wait(sem, 1, 1000000), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(log.count("Cannot call wait on client side!"), 1u);
	sem->destroy(sem);
}

TEST(NativeCompositor, SwapchainCarriesEveryHandle)
{
	client c;
	kvb_swapchain_create_info ci = {};
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(c.xc(), &ci, &xsc), KVB_SUCCESS);
	auto *native = reinterpret_cast<kvb_swapchain_native *>(xsc);
	EXPECT_EQ(xsc->image_count, 2u);
	EXPECT_EQ(ipc_client_swapchain_get_id(xsc), 9u);
	EXPECT_NE(native->images[0].handle, nullptr);
	EXPECT_NE(native->images[1].handle, nullptr);
	EXPECT_EQ(native->images[0].size, 4096u);
	EXPECT_TRUE(native->images[0].use_dedicated_allocation);
	for (int i = 0; i < 2; i++) {
		// The image handles belong to the caller, so the test closes them before releasing the
		// swapchain.
		CloseHandle(native->images[i].handle);
	}
	kvb_swapchain_reference(&xsc, nullptr);
}

// Under host memory a swapchain the service made takes its frames from the
// ring: acquire, wait and release are answered by the proxy (indices in
// turn, an index the swapchain lacks refused) and never reach the service.
// Under any other transport each is a call, and its answer is the
// service's.
TEST(NativeCompositor, ImageUseOfAHostMemorySwapchainStaysInTheClient)
{
	struct row
	{
		const char *label;
		enum ipc_transport_kind transport;
		bool calls;
	};
	// Only host memory keeps image use local. Without a chosen transport, or with shared textures,
	// every step is a call.
	const row rows[] = {
	    {"host memory", IPC_TRANSPORT_HOST_MEMORY, false},
	    {"no transport chosen", IPC_TRANSPORT_NONE, true},
	    {"shared textures", IPC_TRANSPORT_SHARED_KEYED, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		client c;
		c.shm.ism()->transport = ipc_transport_word_with_choice(c.shm.ism()->transport, r.transport);
		// The service's own answers differ from the local ones, so a call
		// that went out shows in the results.
		c.service.on(IPC_SWAPCHAIN_ACQUIRE_IMAGE, [](fake_service &f, const request &) {
			// Acquire always answers 1, and wait and release answer distinct failures. A local
			// answer of 0, 1, 0 and success therefore proves that no call went out.
			f.reply(ipc_swapchain_acquire_image_reply{KVB_SUCCESS, 1});
		});
		c.service.on(IPC_SWAPCHAIN_WAIT_IMAGE, [](fake_service &f, const request &) {
			f.reply(ipc_swapchain_wait_image_reply{KVB_ERROR_IPC_FAILURE - 7});
		});
		c.service.on(IPC_SWAPCHAIN_RELEASE_IMAGE, [](fake_service &f, const request &) {
			f.reply(ipc_swapchain_release_image_reply{KVB_ERROR_IPC_FAILURE - 8});
		});
		kvb_swapchain_create_info ci = {};
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(kvb_comp_create_swapchain(c.xc(), &ci, &xsc), KVB_SUCCESS);
		ASSERT_EQ(xsc->image_count, 2u);
		auto *native = reinterpret_cast<kvb_swapchain_native *>(xsc);
		for (int i = 0; i < 2; i++) {
			CloseHandle(native->images[i].handle);
		}

		std::vector<uint32_t> indices;
		for (int frame_no = 0; frame_no < 3; frame_no++) {
			uint32_t index = 99;
			EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
			indices.push_back(index);
			const kvb_result waited = kvb_swapchain_wait_image(xsc, 1000000, index);
			const kvb_result released = kvb_swapchain_release_image(xsc, index);
			EXPECT_EQ(waited, r.calls ? KVB_ERROR_IPC_FAILURE - 7 : KVB_SUCCESS);
			EXPECT_EQ(released, r.calls ? KVB_ERROR_IPC_FAILURE - 8 : KVB_SUCCESS);
		}
		if (r.calls) {
			EXPECT_EQ(indices, (std::vector<uint32_t>{1, 1, 1}));
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_ACQUIRE_IMAGE), 3u);
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_WAIT_IMAGE), 3u);
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_RELEASE_IMAGE), 3u);
		} else {
			// Locally, acquire walks the two images in turn and wraps: 0, 1, 0.
			EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 0}));
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_ACQUIRE_IMAGE), 0u);
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_WAIT_IMAGE), 0u);
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_RELEASE_IMAGE), 0u);
			// Index 2 is beyond the two images, so wait and release refuse it locally with
			// `KVB_ERROR_NO_IMAGE_AVAILABLE`, still without a call.
			EXPECT_EQ(kvb_swapchain_wait_image(xsc, 1000000, 2), KVB_ERROR_NO_IMAGE_AVAILABLE);
			EXPECT_EQ(kvb_swapchain_release_image(xsc, 2), KVB_ERROR_NO_IMAGE_AVAILABLE);
			EXPECT_EQ(c.service.count(IPC_SWAPCHAIN_WAIT_IMAGE), 0u);
		}
		kvb_swapchain_reference(&xsc, nullptr);
	}
}

TEST(NativeCompositor, FailuresNameTheCall)
{
	client c;
	c.service.on(IPC_COMPOSITOR_BEGIN_FRAME, [](fake_service &f, const request &) {
		f.reply(ipc_compositor_begin_frame_reply{KVB_ERROR_IPC_FAILURE - 20});
	});
	log_capture log;
	// The service's result comes back unchanged, and the log names the failing call.
	EXPECT_EQ(c.xc()->begin_frame(c.xc(), 3), KVB_ERROR_IPC_FAILURE - 20);
	EXPECT_EQ(log.count_containing("ipc_call_compositor_begin_frame"), 1u);
}

/*
 * A service that stops answering.
 */

TEST(StalledService, EndFrameFailsWithinTheChannelTimeOut)
{
	client c;
	// The channel's time-out is cut to 300 ms so the unanswered sync fails quickly.
	c.conn.imc.timeout_ms = 300;
	// The service takes the request and never answers.
	c.service.on(IPC_COMPOSITOR_LAYER_SYNC, [](fake_service &, const request &) {});
	kvb_layer_frame_data f = frame(1);
	c.xc()->layer_begin(c.xc(), &f);
	EXPECT_EQ(c.xc()->layer_commit(c.xc(), nullptr), KVB_ERROR_IPC_FAILURE);
	// The connection is closed: the next call fails at once instead of
	// reading the stale answer.
	int64_t id = 0, display = 0, period = 0;
	// After the timed-out exchange the connection is closed, so `wait_frame` fails at once without
	// a new exchange.
	EXPECT_EQ(c.xc()->wait_frame(c.xc(), &id, &display, &period), KVB_ERROR_IPC_FAILURE);
}

TEST(StalledService, WaitFrameFailsWithinTheChannelTimeOut)
{
	client c;
	c.conn.imc.timeout_ms = 300;
	// The prediction is taken and never answered. `wait_frame` fails with IPC failure and leaves
	// its output untouched.
	c.service.on(IPC_COMPOSITOR_PREDICT_FRAME, [](fake_service &, const request &) {});
	int64_t id = -1, display = -1, period = -1;
	EXPECT_EQ(c.xc()->wait_frame(c.xc(), &id, &display, &period), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(id, -1);
}

} // namespace
