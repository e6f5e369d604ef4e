// The command table over a real pipe: the generated client calls talk to the
// generated dispatch, whose handlers are the journaling fake.
#include "ipc_client_generated.h"
#include "handle_count.h"
#include "ipc_connection.h"
#include "ipc_journal_fake.h"
#include "ipc_pipe_pair.h"
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

double
seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool
is_open_handle(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

// One client connection served by the request loop on its own thread, as the
// service serves it; the loop's end closes the service's end of the pipe.
struct served
{
	pipe_pair pipes;
	ipc_client_state ics{};
	ipc_connection conn{};
	HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL);
	HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
	ipc_client_loop_end end = IPC_CLIENT_LOOP_READ_FAILED;
	std::thread thread;

	// settled: the client's class is settled, so every command is served.
	explicit served(uint32_t service_timeout_ms = 0, uint32_t client_timeout_ms = 0, bool settled = true)
	{
		ipc_message_channel_init(&ics.imc, pipes.take_server(), U_LOGGING_WARN);
		ics.imc.timeout_ms = service_timeout_ms;
		ics.slot_index = 0;
		ics.class_settled = settled;
		ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
		conn.imc.timeout_ms = client_timeout_ms;
		os_mutex_init(&conn.mutex);
		thread = std::thread([this] {
			end = ipc_server_client_serve(&ics, stop);
			ipc_message_channel_close(&ics.imc);
			SetEvent(done);
		});
	}

	~served()
	{
		SetEvent(stop);
		thread.join();
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
		CloseHandle(stop);
		CloseHandle(done);
	}

	// Whether the loop ended within timeout_ms.
	bool
	ended(DWORD timeout_ms = 5000)
	{
		return WaitForSingleObject(done, timeout_ms) == WAIT_OBJECT_0;
	}

	kvb_result
	send_raw(const void *bytes, size_t size)
	{
		return ipc_send(&conn.imc, bytes, size);
	}
};

std::vector<uint8_t>
request_of(uint32_t id, size_t size, uint32_t seed)
{
	std::vector<uint8_t> r(size);
	std::mt19937 rng(seed);
	for (uint8_t &b : r) {
		b = (uint8_t)rng();
	}
	std::memcpy(r.data(), &id, sizeof(id));
	return r;
}

class IpcCommandTable : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		g_journal.reset();
	}
	void
	TearDown() override
	{
		g_journal.reset();
	}
};

} // namespace

/*
 * Every command through its typed call and the dispatch.
 */

TEST_F(IpcCommandTable, EveryPlainCommandCarriesItsFieldsBothWays)
{
	served s;
	HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
	for (uint32_t id = IPC_COMMAND_FIRST; id <= IPC_COMMAND_LAST; id++) {
		if (ipc_command_is_split(id)) {
			continue;
		}
		SCOPED_TRACE(ipc_command_name(id));
		const std::vector<uint8_t> request = request_of(id, ipc_command_size(id), id);
		std::vector<uint8_t> reply(ipc_reply_size(id) + 8, 0xEE);
		HANDLE out[IPC_MAX_HANDLES] = {};
		const uint32_t sent_handles = ipc_command_takes_handles(id) ? 1 : 0;

		kvb_result r = ipc_journal_call(&s.conn, request.data(), reply.data(), &event, sent_handles, out,
		                                IPC_MAX_HANDLES);
		ASSERT_EQ(r, 1000 + (int32_t)id) << "the handler's result did not come back";

		// The handler saw exactly the request's fields.
		journal_entry e = g_journal.last();
		ASSERT_EQ(e.id, id);
		std::vector<uint8_t> expected = request;
		ipc_journal_normalise_request(expected.data());
		EXPECT_EQ(e.args, expected);
		EXPECT_EQ(e.handles.size(), sent_handles);
		for (uint64_t h : e.handles) {
			EXPECT_TRUE(SetEvent((HANDLE)(uintptr_t)h)) << "the received handle is no event";
			CloseHandle((HANDLE)(uintptr_t)h);
		}

		// The caller got exactly the handler's reply fields.
		std::vector<uint8_t> scripted(ipc_reply_size(id));
		journal_default_reply(id, scripted.data(), scripted.size());
		ipc_journal_normalise_reply(id, scripted.data());
		EXPECT_EQ(0, std::memcmp(reply.data(), scripted.data(), scripted.size()));
		EXPECT_EQ(reply[scripted.size()], 0xEE) << "the reply overran its record";

		if (ipc_command_handles_out(id) > 0) {
			EXPECT_TRUE(is_open_handle(out[0]));
			CloseHandle(out[0]);
		} else {
			EXPECT_EQ(out[0], nullptr);
		}
	}
	CloseHandle(event);
	EXPECT_FALSE(s.ended(0)) << "the connection closed during valid requests";
}

// Until its class is settled a connection reaches only the start-up
// handlers; every other command is answered with the class-refused result
// in its own framing (the handle step's values are read but none is taken,
// no handle follows a reply, a split command gets its first reply only),
// and the connection stays in step.
TEST_F(IpcCommandTable, UnsettledConnectionsReachOnlyTheStartUpHandlers)
{
	served s(0, 0, false);
	HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
	for (uint32_t id = IPC_COMMAND_FIRST; id <= IPC_COMMAND_LAST; id++) {
		SCOPED_TRACE(ipc_command_name(id));
		g_journal.reset();
		const bool start_up = id == IPC_INSTANCE_GET_SHM_FD || id == IPC_INSTANCE_DESCRIBE_CLIENT ||
		                      id == IPC_INSTANCE_DECLARE_PEER;
		const std::vector<uint8_t> request = request_of(id, ipc_command_size(id), id);
		std::vector<uint8_t> reply(ipc_reply_size(id) + 8, 0xEE);
		kvb_result r = KVB_SUCCESS;
		if (ipc_command_is_split(id)) {
			ASSERT_EQ(s.send_raw(request.data(), request.size()), KVB_SUCCESS);
			size_t got = 0;
			ASSERT_EQ(ipc_receive_sized(&s.conn.imc, reply.data(), reply.size(), &got), KVB_SUCCESS);
			EXPECT_EQ(got, ipc_reply_size(id));
			std::memcpy(&r, reply.data(), sizeof(r));
		} else {
			HANDLE out[IPC_MAX_HANDLES] = {};
			const uint32_t sent_handles = ipc_command_takes_handles(id) ? 1 : 0;
			r = ipc_journal_call(&s.conn, request.data(), reply.data(), &event, sent_handles, out, IPC_MAX_HANDLES);
			for (HANDLE h : out) {
				if (h != NULL) {
					CloseHandle(h);
				}
			}
			if (!start_up) {
				EXPECT_EQ(out[0], nullptr) << "a refused command sent a handle";
			}
		}
		if (start_up) {
			EXPECT_EQ(r, 1000 + (int32_t)id);
			EXPECT_EQ(g_journal.entries.size(), 1u);
		} else {
			EXPECT_EQ(r, KVB_ERROR_CLIENT_CLASS_REFUSED);
			EXPECT_TRUE(g_journal.entries.empty()) << "the handler ran";
			// The reply's fields stay zero.
			for (size_t i = sizeof(int32_t); i < ipc_reply_size(id); i++) {
				EXPECT_EQ(reply[i], 0u) << "byte " << i;
			}
		}
		ASSERT_FALSE(s.ended(0)) << "the connection closed";
	}
	g_journal.reset();

	// Refused handle steps, again and again: nothing is taken.
	const uint32_t handles_before = process_handle_count(GetCurrentProcess());
	for (int round = 0; round < 8; round++) {
		for (uint32_t id : {IPC_COMPOSITOR_LAYER_SYNC, IPC_SWAPCHAIN_IMPORT, IPC_WEAVE_SUBMIT}) {
			const std::vector<uint8_t> request = request_of(id, ipc_command_size(id), id);
			std::vector<uint8_t> reply(ipc_reply_size(id) + 8, 0);
			HANDLE out[IPC_MAX_HANDLES] = {};
			EXPECT_EQ(ipc_journal_call(&s.conn, request.data(), reply.data(), &event, 1, out, IPC_MAX_HANDLES),
			          KVB_ERROR_CLIENT_CLASS_REFUSED);
		}
	}
	const uint32_t handles_after = process_handle_count(GetCurrentProcess());
	EXPECT_EQ(handles_after, handles_before) << "a refused handle step took a handle";
	CloseHandle(event);
}

TEST_F(IpcCommandTable, HandlesBeyondTheCallersRoomAreClosedAndTheNextCallWorks)
{
	served s;
	g_journal.handles_to_send = 16;
	kvb_swapchain_create_info info = {};
	uint32_t swapchain_id = 0, image_count = 0;
	uint64_t size = 0;
	uint8_t dedicated = 0;
	HANDLE images[8] = {};
	EXPECT_EQ(ipc_call_swapchain_create(&s.conn, &info, &swapchain_id, &image_count, &size, &dedicated, images, 8),
	          1000 + IPC_SWAPCHAIN_CREATE);
	for (HANDLE h : images) {
		EXPECT_TRUE(is_open_handle(h));
		CloseHandle(h);
	}
	kvb_system_properties props = {};
	EXPECT_EQ(ipc_call_system_get_properties(&s.conn, &props), 1000 + IPC_SYSTEM_GET_PROPERTIES);
}

/*
 * Malformed requests close the connection without an answer.
 */

TEST_F(IpcCommandTable, MalformedRequestsCloseTheConnection)
{
	struct row
	{
		const char *label;
		uint32_t id;
		size_t size;
		ipc_client_loop_end end;
	};
	const uint32_t size4 = ipc_command_size(IPC_SYSTEM_GET_CLIENT_INFO);
	const row rows[] = {
	    {"one byte short", IPC_SYSTEM_GET_CLIENT_INFO, size4 - 1, IPC_CLIENT_LOOP_WRONG_SIZE},
	    {"one byte long", IPC_SYSTEM_GET_CLIENT_INFO, size4 + 1, IPC_CLIENT_LOOP_WRONG_SIZE},
	    {"above 1,024 bytes", IPC_INSTANCE_DESCRIBE_CLIENT, IPC_MAX_REQUEST_SIZE + 1, IPC_CLIENT_LOOP_READ_FAILED},
	    {"under 4 bytes", IPC_SYSTEM_GET_PROPERTIES, 3, IPC_CLIENT_LOOP_TOO_SHORT},
	    {"id 0", 0, 4, IPC_CLIENT_LOOP_UNKNOWN_COMMAND},
	    {"id above the table", IPC_COMMAND_LAST + 1, 4, IPC_CLIENT_LOOP_UNKNOWN_COMMAND},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		served s;
		std::vector<uint8_t> bytes = request_of(r.id, r.size < 4 ? 4 : r.size, 1);
		bytes.resize(r.size);
		ASSERT_EQ(s.send_raw(bytes.data(), bytes.size()), KVB_SUCCESS);
		ASSERT_TRUE(s.ended());
		EXPECT_EQ(s.end, r.end);
		uint8_t reply[8];
		EXPECT_EQ(ipc_receive(&s.conn.imc, reply, sizeof(reply)), KVB_ERROR_IPC_FAILURE);
		EXPECT_TRUE(g_journal.entries.empty()) << "a handler ran for a malformed request";
	}
}

/*
 * The handle step.
 */

// Every command of the handle step is acknowledged and reads its handle
// message, also when it announces no handle (the frame's layer sync mostly
// travels so): the peer's side of the protocol stays one shape. A client
// that announces none and puts a handle in the message all the same has it
// left untouched: the handler sees none, and the connection stays in step.
TEST_F(IpcCommandTable, TheHandleStepIsExchangedWhateverTheCount)
{
	struct row
	{
		const char *label;
		uint32_t id;
		uint32_t count_at; // offset of the announced count in the request
		uint32_t announced;
		uint32_t sent; // handles the step's message carries
		uint32_t handler_handles; // the handles the handler saw
	};
	const row rows[] = {
	    {"layer sync, no handle", IPC_COMPOSITOR_LAYER_SYNC, 16, 0, 0, 0},
	    {"swapchain import, no image", IPC_SWAPCHAIN_IMPORT, 108, 0, 0, 0},
	    {"layer sync, one handle", IPC_COMPOSITOR_LAYER_SYNC, 16, 1, 1, 1},
	    {"layer sync, none announced but one sent", IPC_COMPOSITOR_LAYER_SYNC, 16, 0, 1, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		g_journal.reset();
		served s;
		std::vector<uint8_t> request = request_of(r.id, ipc_command_size(r.id), r.id);
		std::memcpy(request.data() + r.count_at, &r.announced, sizeof(r.announced));
		ASSERT_EQ(s.send_raw(request.data(), request.size()), KVB_SUCCESS);
		HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
		std::vector<uint8_t> first(ipc_reply_size(r.id) + 8, 0);
		size_t got = 0;
		ASSERT_EQ(ipc_receive_sized(&s.conn.imc, first.data(), first.size(), &got), KVB_SUCCESS);
		EXPECT_EQ(got, sizeof(int32_t)) << "no acknowledgement";
		ASSERT_EQ(ipc_send_handles(&s.conn.imc, &r.id, sizeof(r.id), &event, r.sent), KVB_SUCCESS);
		ASSERT_EQ(ipc_receive_sized(&s.conn.imc, first.data(), first.size(), &got), KVB_SUCCESS);
		EXPECT_EQ(got, ipc_reply_size(r.id)) << "the message after the step is not the reply";
		int32_t result = 0;
		std::memcpy(&result, first.data(), sizeof(result));
		EXPECT_EQ(result, 1000 + (int32_t)r.id);
		// In step: the next call is answered as usual.
		kvb_system_properties props = {};
		EXPECT_EQ(ipc_call_system_get_properties(&s.conn, &props), 1000 + IPC_SYSTEM_GET_PROPERTIES);
		EXPECT_FALSE(s.ended(0));
		ASSERT_FALSE(g_journal.entries.empty()) << "the handler never ran";
		const journal_entry e = g_journal.entries.front();
		EXPECT_EQ(e.id, r.id);
		EXPECT_EQ(e.handles.size(), r.handler_handles);
		for (uint64_t h : e.handles) {
			EXPECT_TRUE(SetEvent((HANDLE)(uintptr_t)h)) << "the received handle is no event";
			CloseHandle((HANDLE)(uintptr_t)h);
		}
		CloseHandle(event);
	}

	// The typed call exchanges the step without a handle, and the service
	// answers it in step.
	g_journal.reset();
	served s;
	uint32_t free_slot = 0;
	EXPECT_EQ(ipc_call_compositor_layer_sync(&s.conn, 5, 9, nullptr, 0, &free_slot),
	          1000 + IPC_COMPOSITOR_LAYER_SYNC);
	EXPECT_EQ(g_journal.last().id, (uint32_t)IPC_COMPOSITOR_LAYER_SYNC);
	EXPECT_TRUE(g_journal.last().handles.empty());
	kvb_system_properties props = {};
	EXPECT_EQ(ipc_call_system_get_properties(&s.conn, &props), 1000 + IPC_SYSTEM_GET_PROPERTIES);
	EXPECT_FALSE(s.ended(0));
}

TEST_F(IpcCommandTable, HandleStepRefusals)
{
	struct row
	{
		const char *label;
		uint32_t announced;
		uint32_t step_id; // the id of the client's handle message
		bool acknowledged;
	};
	const row rows[] = {
	    {"17 handles announced", 17, IPC_COMPOSITOR_LAYER_SYNC, false},
	    {"the handle message names another command", 1, IPC_COMPOSITOR_LAYER_SYNC_WITH_SEMAPHORE, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		served s;
		struct ipc_compositor_layer_sync_msg msg = {};
		msg.cmd = IPC_COMPOSITOR_LAYER_SYNC;
		msg.handle_count = r.announced;
		ASSERT_EQ(s.send_raw(&msg, sizeof(msg)), KVB_SUCCESS);
		int32_t ack = -1;
		if (r.acknowledged) {
			ASSERT_EQ(ipc_receive(&s.conn.imc, &ack, sizeof(ack)), KVB_SUCCESS);
			EXPECT_EQ(ack, 0);
			HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
			ASSERT_EQ(ipc_send_handles(&s.conn.imc, &r.step_id, sizeof(r.step_id), &event, 1), KVB_SUCCESS);
			CloseHandle(event);
		}
		ASSERT_TRUE(s.ended());
		EXPECT_EQ(s.end, IPC_CLIENT_LOOP_DISPATCH_FAILED);
		EXPECT_EQ(ipc_receive(&s.conn.imc, &ack, sizeof(ack)), KVB_ERROR_IPC_FAILURE);
		EXPECT_TRUE(g_journal.entries.empty());
	}
}

/*
 * Split commands.
 */

TEST_F(IpcCommandTable, SplitHandlerBreakingOffClosesAndTheClientFailsAtOnce)
{
	// The client's deadline is long: only the closed connection can end its
	// wait quickly.
	served s(0, 10000);
	g_journal.split = [](ipc_client_state *ics, uint32_t) {
		const int32_t allocated = 0;
		ipc_send(&ics->imc, &allocated, sizeof(allocated));
		return KVB_ERROR_ALLOCATION; // stops before the relations
	};
	kvb_pose offset = {};
	offset.orientation.w = 1;
	os_mutex_lock(&s.conn.mutex);
	ASSERT_EQ(ipc_send_space_locate_spaces_locked(&s.conn, 1, &offset, 2, 0), KVB_SUCCESS);
	ASSERT_EQ(ipc_receive_space_locate_spaces_locked(&s.conn), KVB_SUCCESS);
	const uint32_t ids[2] = {1, 2};
	ipc_send(&s.conn.imc, ids, sizeof(ids));
	const auto start = std::chrono::steady_clock::now();
	kvb_space_relation relations[2];
	EXPECT_EQ(ipc_receive(&s.conn.imc, relations, sizeof(relations)), KVB_ERROR_IPC_FAILURE);
	EXPECT_LT(seconds_since(start), 3.0);
	os_mutex_unlock(&s.conn.mutex);
	ASSERT_TRUE(s.ended());
	EXPECT_EQ(s.end, IPC_CLIENT_LOOP_DISPATCH_FAILED);
}

/*
 * Deadlines.
 */

TEST_F(IpcCommandTable, SilentServiceFailsTheCallAndLaterCallsAtOnce)
{
	pipe_pair pipes;
	ipc_connection conn{};
	ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
	conn.imc.timeout_ms = 300;
	os_mutex_init(&conn.mutex);

	kvb_system_properties props = {};
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(ipc_call_system_get_properties(&conn, &props), KVB_ERROR_IPC_FAILURE);
	const double waited = seconds_since(start);
	EXPECT_GE(waited, 0.25);
	EXPECT_LT(waited, 5.0);

	start = std::chrono::steady_clock::now();
	EXPECT_EQ(ipc_call_system_get_properties(&conn, &props), KVB_ERROR_IPC_FAILURE);
	EXPECT_LT(seconds_since(start), 0.2);
	os_mutex_destroy(&conn.mutex);
}

TEST_F(IpcCommandTable, ClientStoppingMidStepIsDroppedWithinTheDeadline)
{
	served s(300);
	struct ipc_compositor_layer_sync_msg msg = {};
	msg.cmd = IPC_COMPOSITOR_LAYER_SYNC;
	msg.handle_count = 1;
	ASSERT_EQ(s.send_raw(&msg, sizeof(msg)), KVB_SUCCESS);
	int32_t ack = -1;
	ASSERT_EQ(ipc_receive(&s.conn.imc, &ack, sizeof(ack)), KVB_SUCCESS);
	// ...and the client never sends its handles.
	ASSERT_TRUE(s.ended(5000));
	EXPECT_EQ(s.end, IPC_CLIENT_LOOP_DISPATCH_FAILED);
	EXPECT_TRUE(g_journal.entries.empty());
}

TEST_F(IpcCommandTable, StopEndsTheWaitOfAnIdleClient)
{
	served s(300);
	// Idle far beyond the exchange deadline: the request wait has none.
	EXPECT_FALSE(s.ended(800));
	SetEvent(s.stop);
	ASSERT_TRUE(s.ended(5000));
	EXPECT_EQ(s.end, IPC_CLIENT_LOOP_STOPPED);
}
