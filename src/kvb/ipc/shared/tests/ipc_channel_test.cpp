// The message channel over real message-mode pipes.
#include "ipc_message_channel.h"

#include "child_process.h"
#include "handle_count.h"
#include "ipc_pipe_pair.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// Both ends of one fresh pipe as channels in this process. pipes is declared first, so it is built
// and connected before the channels are initialised; each channel takes its end through
// take_server or take_client, which leaves INVALID_HANDLE_VALUE behind, so the pipe_pair
// destructor closes nothing and the channels alone own the ends.
struct channel_pair
{
	pipe_pair pipes;
	ipc_message_channel server{};
	ipc_message_channel client{};

	channel_pair()
	{
		ipc_message_channel_init(&server, pipes.take_server(), U_LOGGING_ERROR);
		ipc_message_channel_init(&client, pipes.take_client(), U_LOGGING_ERROR);
	}
	// The body runs before the members are destroyed: both channels close their ends, and pipes,
	// destroyed last, finds only invalid values.
	~channel_pair()
	{
		ipc_message_channel_close(&server);
		ipc_message_channel_close(&client);
	}
};

// Manual-reset and unsignalled: once SetEvent is called it stays signalled, so a zero-timeout
// WaitForSingleObject afterwards reports WAIT_OBJECT_0 however often it is checked. NULL when
// creation fails.
HANDLE
make_event()
{
	return CreateEventW(NULL, TRUE, FALSE, NULL);
}

// GetHandleInformation fails for a value that names no open handle of this process, so true means
// the value is still open here.
bool
is_open_handle(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

double
seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

/*
 * Messages.
 */

TEST(IpcChannelMessages, ExactShortAndLongReplies)
{
	// sent is the message length, room the receiver's buffer and result what the receive must
	// return.
	struct row
	{
		const char *label;
		size_t sent;
		size_t room;
		kvb_result result;
	};
	const row rows[] = {
	    {"exact size", 16, 16, KVB_SUCCESS},
	    {"shorter message keeps the rest of the buffer", 4, 16, KVB_SUCCESS},
	    {"longer message fails", 24, 16, KVB_ERROR_IPC_FAILURE},
	    {"empty message", 0, 16, KVB_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		channel_pair c;
		std::vector<uint8_t> sent(r.sent);
		// Bytes 1, 2, 3 and on, 24 at most, never the 0xEE fill, so message bytes and untouched
		// bytes can be told apart.
		for (size_t i = 0; i < sent.size(); i++) {
			sent[i] = (uint8_t)(i + 1);
		}
		ASSERT_EQ(ipc_send(&c.server, sent.data(), sent.size()), KVB_SUCCESS);

		// Filled with 0xEE so any write past the message shows: 4 bytes received into 16 of room
		// must leave bytes 4 to 15 at 0xEE.
		std::vector<uint8_t> got(r.room, 0xEE);
		size_t bytes = 0;
		EXPECT_EQ(ipc_receive_sized(&c.client, got.data(), got.size(), &bytes), r.result);
		// A failed receive (24 bytes into 16 of room) has no length or content to check.
		if (r.result != KVB_SUCCESS) {
			continue;
		}
		EXPECT_EQ(bytes, r.sent);
		EXPECT_EQ(0, std::memcmp(got.data(), sent.data(), sent.size()));
		for (size_t i = r.sent; i < r.room; i++) {
			EXPECT_EQ(got[i], 0xEE) << "byte " << i << " beyond the message was touched";
		}
	}
}

TEST(IpcChannelMessages, ClosedChannelFailsAtOnceAndClosesOnce)
{
	channel_pair c;
	// Closing sets ipc_handle to INVALID_HANDLE_VALUE, and a second close of the same channel
	// leaves it there.
	ipc_message_channel_close(&c.client);
	EXPECT_EQ(c.client.ipc_handle, INVALID_HANDLE_VALUE);
	ipc_message_channel_close(&c.client);
	EXPECT_EQ(c.client.ipc_handle, INVALID_HANDLE_VALUE);

	uint32_t word = 7;
	EXPECT_EQ(ipc_send(&c.client, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(ipc_receive(&c.client, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	// The peer sees the pipe broken instead of waiting.
	EXPECT_EQ(ipc_receive(&c.server, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
}

/*
 * Handles within this process: the pipe's client is this process, so
 * duplicates land here and can be checked directly.
 */

TEST(IpcChannelHandles, NoHandlesSendsAnEmptyMessage)
{
	channel_pair c;
	const uint32_t data = 0x1234;
	ASSERT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), NULL, 0), KVB_SUCCESS);

	uint32_t got = 0;
	HANDLE handles[4] = {};
	// Starts at 99 so the receive must write 0; no bytes left afterwards means nothing followed
	// the data message unread.
	uint32_t count = 99;
	ASSERT_EQ(ipc_receive_handles(&c.client, &got, sizeof(got), handles, 4, &count), KVB_SUCCESS);
	EXPECT_EQ(got, data);
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(bytes_waiting(c.client.ipc_handle), 0u);
}

TEST(IpcChannelHandles, GlobalValuesPassUnchangedWithoutOpeningThePeer)
{
	channel_pair c;
	// A peer that cannot be opened: only values that need no duplication
	// can get through.
	c.server.peer_pid = 0x7ffffff0;
	// Sent as they are and compared by value on arrival; a send that had to duplicate them into
	// the peer set above would fail, since that peer cannot be opened.
	const HANDLE values[2] = {(HANDLE)(uintptr_t)0x40001, (HANDLE)(uintptr_t)0x12345679};
	const uint32_t data = 1;
	ASSERT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), values, 2), KVB_SUCCESS);

	uint32_t got = 0;
	HANDLE handles[2] = {};
	uint32_t count = 0;
	ASSERT_EQ(ipc_receive_handles(&c.client, &got, sizeof(got), handles, 2, &count), KVB_SUCCESS);
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(handles[0], values[0]);
	EXPECT_EQ(handles[1], values[1]);
}

TEST(IpcChannelHandles, RealHandlesAreDuplicatesOfTheSameObject)
{
	channel_pair c;
	HANDLE event = make_event();
	const uint32_t data = 2;
	ASSERT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), &event, 1), KVB_SUCCESS);

	uint32_t got = 0;
	HANDLE dup = NULL;
	uint32_t count = 0;
	ASSERT_EQ(ipc_receive_handles(&c.client, &got, sizeof(got), &dup, 1, &count), KVB_SUCCESS);
	ASSERT_EQ(count, 1u);
	// A different value in this process for the same event: setting the duplicate signals the
	// original.
	EXPECT_NE(dup, event);
	ASSERT_TRUE(SetEvent(dup));
	EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
	CloseHandle(dup);
	// The sender keeps its own handle.
	EXPECT_TRUE(is_open_handle(event));
	CloseHandle(event);
}

TEST(IpcChannelHandles, MoreHandlesThanWantedAreClosedAndThePipeStaysInStep)
{
	channel_pair c;
	// IPC_MAX_HANDLES events sent into room for 8: the receive must keep 8, so the test needs
	// IPC_MAX_HANDLES to be at least 8.
	HANDLE events[IPC_MAX_HANDLES];
	for (HANDLE &e : events) {
		e = make_event();
	}
	const uint32_t data = 3;
	ASSERT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), events, IPC_MAX_HANDLES), KVB_SUCCESS);
	const uint32_t next = 0xCAFE;
	// Queued behind the handle message, so a receive that left part of it in the pipe would read
	// handle bytes here instead of 0xCAFE.
	ASSERT_EQ(ipc_send(&c.server, &next, sizeof(next)), KVB_SUCCESS);

	uint32_t got = 0;
	HANDLE kept[8] = {};
	uint32_t count = 0;
	ASSERT_EQ(ipc_receive_handles(&c.client, &got, sizeof(got), kept, 8, &count), KVB_SUCCESS);
	EXPECT_EQ(count, 8u);
	for (HANDLE h : kept) {
		EXPECT_TRUE(is_open_handle(h));
		CloseHandle(h);
	}
	// The next message is the next message, not the rest of the handles.
	uint32_t after = 0;
	ASSERT_EQ(ipc_receive(&c.client, &after, sizeof(after)), KVB_SUCCESS);
	EXPECT_EQ(after, next);
	for (HANDLE e : events) {
		CloseHandle(e);
	}
}

TEST(IpcChannelHandles, TooManyHandlesAreRefusedBeforeAnythingIsSent)
{
	channel_pair c;
	// One over the limit: the send must fail before writing, so the client end finds zero bytes
	// waiting.
	HANDLE events[IPC_MAX_HANDLES + 1];
	for (HANDLE &e : events) {
		e = make_event();
	}
	const uint32_t data = 4;
	EXPECT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), events, IPC_MAX_HANDLES + 1),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(bytes_waiting(c.client.ipc_handle), 0u);
	for (HANDLE e : events) {
		CloseHandle(e);
	}
}

TEST(IpcChannelHandles, FailedDuplicationClosesTheEarlierDuplicatesAndSendsNoHandleMessage)
{
	channel_pair c;
	HANDLE good[3] = {make_event(), make_event(), make_event()};
	// An even value that is no handle of this process fails duplication.
	const HANDLE values[4] = {good[0], good[1], good[2], (HANDLE)(uintptr_t)0x7ff0};

	// Counted around the failed send: the three duplicates made before the fourth value fails must
	// all be closed again, so the count comes back to before.
	const uint32_t before = process_handle_count(GetCurrentProcess());
	const uint32_t data = 5;
	log_capture logs;
	EXPECT_EQ(ipc_send_handles(&c.server, &data, sizeof(data), values, 4), KVB_ERROR_IPC_FAILURE);
	const uint32_t after = process_handle_count(GetCurrentProcess());
	EXPECT_EQ(after, before) << "duplicates made before the failure leak in the peer";
	size_t failures = 0;
	for (const log_line &l : logs.all()) {
		// rfind at position 0 is a prefix test: exactly one log line of ipc_send_handles must
		// begin with that text for the failing value.
		failures += l.func == "ipc_send_handles" && l.text.rfind("DuplicateHandle(0000000000007ff0) failed: 6 ", 0) == 0;
	}
	EXPECT_EQ(failures, 1u);

	// The data message went out; no handle message follows it.
	uint32_t got = 0;
	ASSERT_EQ(ipc_receive(&c.client, &got, sizeof(got)), KVB_SUCCESS);
	EXPECT_EQ(got, data);
	EXPECT_EQ(bytes_waiting(c.client.ipc_handle), 0u);
	for (HANDLE h : good) {
		CloseHandle(h);
	}
}

// The client sends the values of its own handles; the server end pulls
// them out of the client's process (here: this one), so a value names only
// what the client owns and the client keeps its handles.
TEST(IpcChannelHandles, TheServerEndPullsTheClientsOwnHandles)
{
	struct row
	{
		const char *label;
		int real;          // real handles of the client first
		uint64_t extra;    // then this value, unless 0
		uint32_t take;     // the server's room
		kvb_result result; // of the server's read
		uint32_t kept;
	};
	// E.g. "values beyond the room": three events sent, room 1, so one duplicate is pulled and the
	// count rises by one; "a refused step takes none" gives room 0 and a success with nothing
	// pulled.
	const row rows[] = {
	    {"two handles of the client", 2, 0, 2, KVB_SUCCESS, 2},
	    {"a value that is no handle of the client", 1, 0x7ff0, 2, KVB_ERROR_IPC_FAILURE, 0},
	    {"a pseudo-handle (the current thread)", 1, (uint64_t)-2, 2, KVB_ERROR_IPC_FAILURE, 0},
	    {"a pseudo-handle (the current process, bit 0 set)", 1, (uint64_t)-1, 2, KVB_ERROR_IPC_FAILURE, 0},
	    {"a global value passes unchanged", 1, 0x40001, 2, KVB_SUCCESS, 2},
	    {"values beyond the room are left alone", 3, 0, 1, KVB_SUCCESS, 1},
	    {"a refused step takes none", 2, 0, 0, KVB_SUCCESS, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		channel_pair c;
		std::vector<HANDLE> mine;
		for (int i = 0; i < r.real; i++) {
			mine.push_back(make_event());
		}
		std::vector<HANDLE> sent = mine;
		if (r.extra != 0) {
			sent.push_back((HANDLE)(uintptr_t)r.extra);
		}
		// Read before the receive and again right after it, before the loop closes anything, so
		// the difference is the number of duplicates pulled.
		const uint32_t before = process_handle_count(GetCurrentProcess());
		const uint32_t data = 6;
		ASSERT_EQ(ipc_send_handles(&c.client, &data, sizeof(data), sent.data(), (uint32_t)sent.size()), KVB_SUCCESS);

		uint32_t got = 0;
		HANDLE pulled[IPC_MAX_HANDLES] = {};
		// 99 so the receive must write the count, 0 for every failed row.
		uint32_t count = 99;
		EXPECT_EQ(ipc_receive_handles(&c.server, &got, sizeof(got), pulled, r.take, &count), r.result);
		EXPECT_EQ(count, r.kept);
		const uint32_t after = process_handle_count(GetCurrentProcess());
		uint32_t real_kept = 0;
		// The first mine.size() entries are duplicates of real events; an entry after them is the
		// extra value, expected back unchanged.
		for (uint32_t i = 0; i < r.kept; i++) {
			if (i < mine.size()) {
				// A duplicate of the client's object, not its value.
				EXPECT_NE(pulled[i], mine[i]);
				ASSERT_TRUE(SetEvent(pulled[i]));
				EXPECT_EQ(WaitForSingleObject(mine[i], 0), (DWORD)WAIT_OBJECT_0);
				CloseHandle(pulled[i]);
				real_kept++;
			} else {
				EXPECT_EQ((uint64_t)(uintptr_t)pulled[i], r.extra);
			}
		}
		// A failed row keeps 0, so the count must not move at all: no duplicate from a partly
		// pulled set may stay open.
		EXPECT_EQ(after, before + real_kept) << "a failed pull leaves nothing behind";
		for (HANDLE h : mine) {
			EXPECT_TRUE(is_open_handle(h)) << "the client keeps its own handles";
			CloseHandle(h);
		}
	}
}

/*
 * Deadlines.
 */

TEST(IpcChannelDeadlines, SilentPeerClosesTheChannelAndLaterCallsFailAtOnce)
{
	channel_pair c;
	// 300 ms with no sender: the receive must wait at least 0.25 s, leaving slack for timer
	// granularity, fail well under 5 s, and close the channel.
	c.client.timeout_ms = 300;
	uint32_t word = 0;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(ipc_receive(&c.client, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	const double waited = seconds_since(start);
	EXPECT_GE(waited, 0.25);
	EXPECT_LT(waited, 5.0);
	EXPECT_EQ(c.client.ipc_handle, INVALID_HANDLE_VALUE);

	// A late answer is never taken for the reply of a later call.
	word = 1;
	// The word goes into the pipe after the client gave up; since its channel closed, the send and
	// receive that follow fail within 0.2 s and never reach it.
	ipc_send(&c.server, &word, sizeof(word));
	const auto again = std::chrono::steady_clock::now();
	EXPECT_EQ(ipc_send(&c.client, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(ipc_receive(&c.client, &word, sizeof(word)), KVB_ERROR_IPC_FAILURE);
	EXPECT_LT(seconds_since(again), 0.2);
}

TEST(IpcChannelDeadlines, RequestWaitHasNoDeadlineButEndsOnStop)
{
	channel_pair c;
	// The 100 ms exchange deadline must not apply: the stop event is set after 400 ms, so a wait
	// of 0.35 s or more shows the receive ended on stop.
	c.server.timeout_ms = 100;
	HANDLE stop = make_event();
	std::thread stopper([&] {
		Sleep(400);
		SetEvent(stop);
	});
	uint8_t buf[1024];
	size_t bytes = 0;
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(ipc_receive_request(&c.server, buf, sizeof(buf), &bytes, stop), KVB_ERROR_IPC_FAILURE);
	const double waited = seconds_since(start);
	stopper.join();
	EXPECT_GE(waited, 0.35) << "the request wait used the exchange deadline";
	EXPECT_LT(waited, 5.0);
	CloseHandle(stop);

	// A request that arrives is read whole with its length.
	const uint8_t request[12] = {1, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
	ASSERT_EQ(ipc_send(&c.client, request, sizeof(request)), KVB_SUCCESS);
	ASSERT_EQ(ipc_receive_request(&c.server, buf, sizeof(buf), &bytes, NULL), KVB_SUCCESS);
	EXPECT_EQ(bytes, sizeof(request));
}

/*
 * Across processes: a child connects to this process's pipe as a client.
 */

namespace {

// Environment variable through which the parent hands the pipe name to the child.
const char *kPipeVar = "HVN_TEST_IPC_PIPE";

// Receives one data word and two values; signals the first, prints both.
int
child_receive_handles()
{
	char name[256] = {};
	GetEnvironmentVariableA(kPipeVar, name, sizeof(name));
	HANDLE h = connect_client_end(name, 5000);
	// Exit codes 10, 11 and 12 tell the parent which step failed; the parent shows the output when
	// the code is not 0.
	if (h == INVALID_HANDLE_VALUE) {
		return 10;
	}
	ipc_message_channel c;
	ipc_message_channel_init(&c, h, U_LOGGING_ERROR);
	uint32_t data = 0;
	HANDLE values[2] = {};
	uint32_t count = 0;
	if (ipc_receive_handles(&c, &data, sizeof(data), values, 2, &count) != KVB_SUCCESS || count != 2) {
		return 11;
	}
	// Printed in hex so the parent can scan both values back with sscanf or look for " 5555" in
	// the output.
	printf("values %llx %llx\n", (unsigned long long)(uintptr_t)values[0],
	       (unsigned long long)(uintptr_t)values[1]);
	fflush(stdout);
	// Only with data 1 is the first value a handle of this child; with data 2 it was duplicated
	// into the parent and is only printed.
	if (data == 1 && !SetEvent(values[0])) {
		return 12;
	}
	// Tell the parent we are done before the pipe closes.
	ipc_send(&c, &data, sizeof(data));
	ipc_message_channel_close(&c);
	return 0;
}

// Serves one child: name is fresh per object, server is the listening channel, result the child's
// exit code and output.
struct child_serve
{
	std::string name = unique_pipe_name("child");
	ipc_message_channel server{};
	child_result result;

	// Serves the child: sends data with the event and a global value.
	void
	run(uint32_t data, HANDLE event, int32_t peer_pid)
	{
		HANDLE end = create_server_end(name);
		ASSERT_NE(end, INVALID_HANDLE_VALUE);
		ipc_message_channel_init(&server, end, U_LOGGING_ERROR);
		// 0 sends the duplicates to the pipe's client, as the first cross-process test expects of
		// the child; a pid sends them to that process instead.
		server.peer_pid = peer_pid;
		// The thread waits up to 20 s for the child to connect, sends, then waits for the child's
		// reply so the pipe stays open until the child has read; it uses locals and members by
		// reference and is joined before run returns.
		std::thread serve([&] {
			if (!wait_for_client(end, 20000)) {
				return;
			}
			const HANDLE values[2] = {event, (HANDLE)(uintptr_t)0x5555};
			ipc_send_handles(&server, &data, sizeof(data), values, 2);
			uint32_t done = 0;
			ipc_receive(&server, &done, sizeof(done));
		});
		// Runs the child with the pipe name in its environment; only then is the serving thread
		// joined.
		result = run_child("receive_handles", {{kPipeVar, name}});
		serve.join();
		ipc_message_channel_close(&server);
	}
};

} // namespace

TEST(IpcChannelAcrossProcesses, EventDuplicatedIntoTheChildIsSignalledThere)
{
	HANDLE event = make_event();
	child_serve s;
	s.run(1, event, 0);
	ASSERT_EQ(s.result.exit_code, 0) << s.result.out << s.result.err;
	EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
	// 0x5555 was sent as a value and must reach the child's output unchanged.
	EXPECT_NE(s.result.out.find(" 5555"), std::string::npos) << "bit-0 value changed: " << s.result.out;
	CloseHandle(event);
}

TEST(IpcChannelAcrossProcesses, DeclaredPeerReceivesTheDuplicates)
{
	// The declared peer is this process, not the pipe's client: the value the
	// child receives is a handle here.
	HANDLE event = make_event();
	child_serve s;
	s.run(2, event, (int32_t)GetCurrentProcessId());
	ASSERT_EQ(s.result.exit_code, 0) << s.result.out << s.result.err;
	unsigned long long first = 0, second = 0;
	// The child's first printed value, which must name a handle in this process since this process
	// was the declared peer.
	ASSERT_EQ(sscanf(s.result.out.c_str(), "values %llx %llx", &first, &second), 2) << s.result.out;
	HANDLE landed = (HANDLE)(uintptr_t)first;
	ASSERT_NE(landed, event);
	ASSERT_TRUE(SetEvent(landed)) << "the duplicate did not land in the declared process";
	EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
	CloseHandle(landed);
	CloseHandle(event);
}

int
main(int argc, char **argv)
{
	// Registers child_receive_handles under the name run_child passes, for runs of this executable
	// as the child.
	return test_main(argc, argv, {{"receive_handles", child_receive_handles}});
}
