// A generated IPC call against a bare pipe echo of the same message sizes,
// between the same two processes, side by side. The child serves both
// pipes: the service's request loop and dispatch (journaling handlers) on
// one, a plain read-and-answer loop on the other. The echo stamps its reply
// with the moments its read returned and its write began (the performance
// counter, one clock for both processes), so each echo's round trip splits
// into the way to the serving process (the request's write until that
// process's read returned: its wake-up), the time in it, and the way back
// (its reply's write until the caller's read returned).
//
//   ipc_call_bench [calls]     (default 20000 per round, 5 rounds)
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_journal_fake.h"
#include "ipc_pipe_pair.h"
#include "ipc_server.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

using clock_type = std::chrono::steady_clock;

struct command_case
{
	const char *label;
	uint32_t id;
};

const command_case kCases[] = {
    {"system_get_properties (4 -> 268 bytes)", IPC_SYSTEM_GET_PROPERTIES},
    {"compositor_predict_frame (4 -> 36 bytes)", IPC_COMPOSITOR_PREDICT_FRAME},
};

// The performance counter: the same clock in every process.
int64_t
counter_now()
{
	LARGE_INTEGER v;
	QueryPerformanceCounter(&v);
	return v.QuadPart;
}

double
counter_us(int64_t ticks)
{
	static const double per_us = [] {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		return (double)f.QuadPart / 1e6;
	}();
	return (double)ticks / per_us;
}

// One echo's round trip in its three parts, in us.
struct echo_split
{
	double to_server = 0;
	double in_server = 0;
	double back = 0;
};

int
serve(const char *dispatch_name, const char *echo_name)
{
	g_journal.reset();
	HANDLE dispatch_pipe = create_server_end(dispatch_name);
	HANDLE echo_pipe = create_server_end(echo_name);
	if (!wait_for_client(dispatch_pipe, 20000) || !wait_for_client(echo_pipe, 20000)) {
		return 2;
	}
	std::thread echo([echo_pipe] {
		ipc_message_channel c;
		ipc_message_channel_init(&c, echo_pipe, U_LOGGING_ERROR);
		uint8_t request[IPC_MAX_REQUEST_SIZE];
		uint8_t reply[IPC_MAX_REQUEST_SIZE * 8] = {};
		for (;;) {
			size_t bytes = 0;
			if (ipc_receive_request(&c, request, sizeof(request), &bytes, NULL) != KVB_SUCCESS || bytes < 4) {
				break;
			}
			const int64_t read_at = counter_now();
			uint32_t id = 0;
			std::memcpy(&id, request, 4);
			const int64_t write_at = counter_now();
			std::memcpy(reply + 4, &read_at, 8);
			std::memcpy(reply + 12, &write_at, 8);
			if (ipc_send(&c, reply, ipc_reply_size(id)) != KVB_SUCCESS) {
				break;
			}
		}
		ipc_message_channel_close(&c);
	});
	ipc_client_state ics = {};
	ipc_message_channel_init(&ics.imc, dispatch_pipe, U_LOGGING_ERROR);
	// A connection whose class is not settled is answered only at start-up
	// commands: this one stands for an admitted application.
	ics.class_settled = true;
	ipc_server_client_serve(&ics, NULL);
	ipc_message_channel_close(&ics.imc);
	echo.join();
	return 0;
}

// One exchange of the bare echo: the same request and reply sizes. The
// reply must carry the serving process's two stamps, in order, inside the
// exchange.
bool
echo_once(ipc_message_channel *c, uint32_t id, echo_split *split)
{
	uint8_t request[IPC_MAX_REQUEST_SIZE] = {};
	std::memcpy(request, &id, 4);
	uint8_t reply[IPC_MAX_REQUEST_SIZE * 8];
	size_t bytes = 0;
	const int64_t sent_at = counter_now();
	if (ipc_send(c, request, ipc_command_size(id)) != KVB_SUCCESS ||
	    ipc_receive_sized(c, reply, sizeof(reply), &bytes) != KVB_SUCCESS || bytes != ipc_reply_size(id)) {
		return false;
	}
	const int64_t got_at = counter_now();
	int64_t read_at = 0, write_at = 0;
	std::memcpy(&read_at, reply + 4, 8);
	std::memcpy(&write_at, reply + 12, 8);
	if (!(sent_at <= read_at && read_at <= write_at && write_at <= got_at)) {
		return false;
	}
	split->to_server += counter_us(read_at - sent_at);
	split->in_server += counter_us(write_at - read_at);
	split->back += counter_us(got_at - write_at);
	return true;
}

bool
call_once(ipc_connection *conn, uint32_t id)
{
	if (id == IPC_SYSTEM_GET_PROPERTIES) {
		kvb_system_properties props;
		return ipc_call_system_get_properties(conn, &props) == 1000 + (int32_t)id;
	}
	int64_t frame_id, wake, display, period;
	return ipc_call_compositor_predict_frame(conn, &frame_id, &wake, &display, &period) == 1000 + (int32_t)id;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
		return serve(argv[2], argv[3]);
	}
	const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
	const int rounds = 5;

	const std::string dispatch_name = unique_pipe_name("bench-dispatch");
	const std::string echo_name = unique_pipe_name("bench-echo");
	char exe[MAX_PATH];
	GetModuleFileNameA(NULL, exe, sizeof(exe));
	std::string cmd = "\"" + std::string(exe) + "\" --serve " + dispatch_name + " " + echo_name;
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessA(exe, cmd.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
		std::fprintf(stderr, "FAILED: could not start the serving process\n");
		return 1;
	}

	ipc_connection conn{};
	os_mutex_init(&conn.mutex);
	ipc_message_channel_init(&conn.imc, connect_client_end(dispatch_name, 20000), U_LOGGING_ERROR);
	ipc_message_channel echo{};
	ipc_message_channel_init(&echo, connect_client_end(echo_name, 20000), U_LOGGING_ERROR);
	if (conn.imc.ipc_handle == INVALID_HANDLE_VALUE || echo.ipc_handle == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "FAILED: could not connect to the serving process\n");
		return 1;
	}

	int status = 0;
	for (const command_case &c : kCases) {
		std::vector<double> call_us, echo_us, to_us, in_us, back_us;
		for (int r = 0; r < rounds && status == 0; r++) {
			auto t0 = clock_type::now();
			for (int i = 0; i < calls; i++) {
				if (!call_once(&conn, c.id)) {
					std::fprintf(stderr, "FAILED: generated call %d of round %d\n", i, r);
					status = 1;
					break;
				}
			}
			auto t1 = clock_type::now();
			echo_split split;
			for (int i = 0; i < calls && status == 0; i++) {
				if (!echo_once(&echo, c.id, &split)) {
					std::fprintf(stderr, "FAILED: echo %d of round %d\n", i, r);
					status = 1;
				}
			}
			auto t2 = clock_type::now();
			call_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
			echo_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / calls);
			to_us.push_back(split.to_server / calls);
			in_us.push_back(split.in_server / calls);
			back_us.push_back(split.back / calls);
		}
		if (status != 0) {
			break;
		}
		auto median = [](std::vector<double> v) {
			std::sort(v.begin(), v.end());
			return v[v.size() / 2];
		};
		const double call_median = median(call_us);
		const double echo_median = median(echo_us);
		std::printf("%-44s generated call %8.2f us  bare echo %8.2f us  ratio %.2fx  (median of %d rounds of %d)\n",
		            c.label, call_median, echo_median, call_median / echo_median, rounds, calls);
		std::printf("%-44s bare echo's parts: to the serving process %8.2f us, in it %6.2f us, back %8.2f us\n", "",
		            median(to_us), median(in_us), median(back_us));
	}

	ipc_message_channel_close(&conn.imc);
	ipc_message_channel_close(&echo);
	WaitForSingleObject(pi.hProcess, 10000);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	os_mutex_destroy(&conn.mutex);
	return status;
}
