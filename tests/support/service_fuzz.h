// Test and benchmark support: a hostile local program's raw client of the
// service's pipe, written from the wire format. Each step sends one message
// drawn from a fixed seed: a valid command with random fields, a message of
// the wrong size, a peer declaration naming someone else, a describe/refuse
// sequence, or (on request) a handle step whose values are not handles the
// client sent. A connection the service drops is replaced on the next step.
// The checks between batches (admission, frames, handle count) are the
// caller's.
#pragma once

#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_journal.h"
#include "ipc_protocol.h"
#include "service_harness.h"

#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace hvn_test {

struct fuzz_options
{
	uint32_t seed = 72;
	// Handle steps carrying values this client never duplicated into the
	// service (its own handle numbers, small numbers, the service's own
	// pseudo handles). Off by default: a service that takes such values as
	// its own handles loses handles to them.
	bool foreign_handles = false;
};

struct fuzz_counts
{
	uint64_t sent = 0;
	uint64_t answered = 0; // a reply came and the connection stayed
	uint64_t dropped = 0;  // the service ended the connection
	uint64_t unreachable = 0; // no connection could be made for a step
};

// One connection of the raw client.
// Where a run's time goes: each kind of step, and the new connections the
// steps make (the service admits one per pass of its main loop).
enum fuzz_step_kind
{
	FUZZ_CONNECT,
	FUZZ_RANDOM_CALL,
	FUZZ_WRONG_SIZE,
	FUZZ_DECLARE_PEER,
	FUZZ_DESCRIBE_SEQUENCE,
	FUZZ_FOREIGN_HANDLES,
	FUZZ_STEP_KIND_COUNT,
};

inline const char *
fuzz_step_kind_name(int kind)
{
	static const char *const names[FUZZ_STEP_KIND_COUNT] = {"new connection",    "random call",
	                                                        "wrong size",        "peer declaration",
	                                                        "describe sequence", "foreign handles"};
	return kind >= 0 && kind < FUZZ_STEP_KIND_COUNT ? names[kind] : "?";
}

struct fuzz_timing
{
	uint64_t count[FUZZ_STEP_KIND_COUNT] = {};
	uint64_t dropped[FUZZ_STEP_KIND_COUNT] = {};
	double seconds[FUZZ_STEP_KIND_COUNT] = {};
};

struct fuzz_connection
{
	ipc_connection conn{};

	explicit fuzz_connection(DWORD timeout_ms = 5000)
	{
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, connect_service_pipe(timeout_ms), U_LOGGING_ERROR);
	}
	~fuzz_connection()
	{
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}
	fuzz_connection(const fuzz_connection &) = delete;
	fuzz_connection &operator=(const fuzz_connection &) = delete;
	bool connected() const { return conn.imc.ipc_handle != INVALID_HANDLE_VALUE; }
};

// Admission of a fresh client as an application: it connects, describes
// itself (nothing else is served before that) and a command is answered.
inline bool
admits_a_new_client()
{
	fuzz_connection c(5000);
	if (!c.connected()) {
		return false;
	}
	ipc_client_description d = {};
	std::snprintf(d.application_name, sizeof(d.application_name), "fuzz-probe");
	d.pid = static_cast<int32_t>(GetCurrentProcessId());
	d.client_class = IPC_CLIENT_CLASS_APP;
	if (ipc_call_instance_describe_client(&c.conn, &d) != KVB_SUCCESS) {
		return false;
	}
	kvb_system_properties props = {};
	return ipc_call_system_get_properties(&c.conn, &props) == KVB_SUCCESS;
}

class service_fuzzer
{
public:
	fuzz_counts counts;

	service_fuzzer(const fuzz_options &options, DWORD service_pid, DWORD app_pid)
	    : rng_(options.seed), options_(options), service_pid_(service_pid), app_pid_(app_pid)
	{}

	// One message.
	fuzz_timing timing;

	void
	step()
	{
		if (!c_ || !c_->connected()) {
			const auto t0 = std::chrono::steady_clock::now();
			c_ = std::make_unique<fuzz_connection>();
			note(FUZZ_CONNECT, t0, c_->connected());
			if (!c_->connected()) {
				counts.unreachable++;
				c_.reset();
				return;
			}
		}
		counts.sent++;
		const uint32_t pick = rng_() % 100;
		bool kept = true;
		int kind = FUZZ_RANDOM_CALL;
		const auto t0 = std::chrono::steady_clock::now();
		if (pick < 50) {
			kept = random_call();
		} else if (pick < 65) {
			kind = FUZZ_WRONG_SIZE;
			kept = wrong_size();
		} else if (pick < 77) {
			kind = FUZZ_DECLARE_PEER;
			kept = declare_peer();
		} else if (pick < 90) {
			kind = FUZZ_DESCRIBE_SEQUENCE;
			kept = describe_sequence();
		} else if (options_.foreign_handles) {
			kind = FUZZ_FOREIGN_HANDLES;
			kept = foreign_handles();
		} else {
			kept = random_call();
		}
		kept = kept && c_->connected();
		note(kind, t0, kept);
		if (kept) {
			counts.answered++;
		} else {
			counts.dropped++;
			c_.reset();
		}
	}

private:
	std::mt19937 rng_;
	fuzz_options options_;
	DWORD service_pid_;
	DWORD app_pid_;
	std::unique_ptr<fuzz_connection> c_;

	void
	note(int kind, std::chrono::steady_clock::time_point since, bool kept)
	{
		timing.count[kind]++;
		timing.dropped[kind] += kept ? 0 : 1;
		timing.seconds[kind] += std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
	}

	std::vector<uint8_t>
	random_bytes(size_t n)
	{
		std::vector<uint8_t> b(n);
		for (uint8_t &x : b) {
			x = static_cast<uint8_t>(rng_());
		}
		return b;
	}

	uint32_t
	random_command(bool (*accept)(uint32_t))
	{
		for (;;) {
			const uint32_t id = IPC_COMMAND_FIRST + rng_() % IPC_COMMAND_LAST;
			if (accept(id)) {
				return id;
			}
		}
	}

	// A valid command with random fields, through the typed call.
	bool
	random_call()
	{
		const uint32_t id = random_command([](uint32_t i) { return !ipc_command_is_split(i); });
		std::vector<uint8_t> msg = random_bytes(IPC_MAX_REQUEST_SIZE + 8);
		std::memcpy(msg.data(), &id, sizeof(id));
		std::vector<uint8_t> reply(ipc_reply_size(id) + 8);
		HANDLE out[IPC_MAX_HANDLES] = {};
		const kvb_result r =
		    ipc_journal_call(&c_->conn, msg.data(), reply.data(), NULL, 0, out, IPC_MAX_HANDLES);
		for (HANDLE h : out) {
			if (h != NULL) {
				CloseHandle(h);
			}
		}
		return r == KVB_ERROR_NOT_IMPLEMENTED || c_->connected();
	}

	// A known id with one byte too many or too few, or a random length.
	bool
	wrong_size()
	{
		const uint32_t id = random_command([](uint32_t i) { return ipc_command_size(i) != 0; });
		const uint32_t size = ipc_command_size(id);
		size_t len = 0;
		switch (rng_() % 3) {
		case 0: len = size + 1; break;
		case 1: len = size > 4 ? size - 1 : 2; break;
		default: len = rng_() % (IPC_MAX_REQUEST_SIZE + 8); break;
		}
		std::vector<uint8_t> msg = random_bytes(len < 4 ? 4 : len);
		if (len >= 4) {
			std::memcpy(msg.data(), &id, sizeof(id));
		}
		if (ipc_send(&c_->conn.imc, msg.data(), len) != KVB_SUCCESS) {
			return false;
		}
		uint8_t reply[IPC_MAX_REQUEST_SIZE * 8];
		size_t got = 0;
		return ipc_receive_sized(&c_->conn.imc, reply, sizeof(reply), &got) == KVB_SUCCESS;
	}

	int64_t
	someone_else()
	{
		switch (rng_() % 6) {
		case 0: return service_pid_;
		case 1: return app_pid_;
		case 2: return 0;
		case 3: return -1;
		case 4: return 4; // the system
		default: return static_cast<int64_t>(rng_());
		}
	}

	// Declares another process as this connection's peer.
	bool
	declare_peer()
	{
		uint32_t accepted = 0;
		ipc_call_instance_declare_peer(&c_->conn, someone_else(), rng_() % 4, rng_(), &accepted);
		return c_->connected();
	}

	// Describes itself (any class, any pid, a name of random bytes), then
	// asks for what an application holds; some connections describe again.
	bool
	describe_sequence()
	{
		ipc_client_description d = {};
		std::vector<uint8_t> name = random_bytes(sizeof(d.application_name));
		std::memcpy(d.application_name, name.data(), sizeof(d.application_name));
		d.application_name[rng_() % sizeof(d.application_name)] = '\0';
		d.pid = static_cast<int32_t>(rng_() % 2 == 0 ? GetCurrentProcessId() : someone_else());
		d.client_class = rng_() % 3 == 0 ? rng_() : rng_() % 8;
		d.workspace_session = rng_() % 2;
		ipc_call_instance_describe_client(&c_->conn, &d);
		if (!c_->connected()) {
			return false;
		}
		switch (rng_() % 3) {
		case 0: {
			kvb_session_info info = {};
			uint8_t visible = 0, focused = 0;
			info.is_overlay = rng_() % 2 == 0;
			ipc_call_session_create(&c_->conn, &info, static_cast<uint8_t>(rng_() % 2), &visible, &focused);
			break;
		}
		case 1: {
			HANDLE shm = NULL;
			if (ipc_call_instance_get_shm_fd(&c_->conn, &shm, 1) == KVB_SUCCESS && shm != NULL) {
				CloseHandle(shm);
			}
			break;
		}
		default: ipc_call_instance_describe_client(&c_->conn, &d); break;
		}
		return c_->connected();
	}

	// A command that takes handles, with a handle message of values this
	// client never duplicated into the service.
	bool
	foreign_handles()
	{
		const uint32_t id = random_command(ipc_command_takes_handles);
		const uint32_t size = ipc_command_size(id);
		std::vector<uint8_t> msg = random_bytes(size);
		std::memcpy(msg.data(), &id, sizeof(id));
		const uint32_t count = 1 + rng_() % IPC_MAX_HANDLES;
		std::memcpy(msg.data() + size - sizeof(uint32_t), &count, sizeof(count));
		if (ipc_send(&c_->conn.imc, msg.data(), size) != KVB_SUCCESS) {
			return false;
		}
		int32_t ack = 0;
		if (ipc_receive(&c_->conn.imc, &ack, sizeof(ack)) != KVB_SUCCESS) {
			return false;
		}
		uint64_t values[IPC_MAX_HANDLES] = {};
		for (uint32_t i = 0; i < count; i++) {
			switch (rng_() % 3) {
			case 0: values[i] = 4 * (1 + rng_() % 64); break; // the service's low handle numbers
			case 1: values[i] = static_cast<uint64_t>(-1 - static_cast<int64_t>(rng_() % 6)); break;
			default: values[i] = static_cast<uint64_t>(rng_()) << 2; break;
			}
		}
		if (ipc_send(&c_->conn.imc, &id, sizeof(id)) != KVB_SUCCESS ||
		    ipc_send(&c_->conn.imc, values, sizeof(values[0]) * count) != KVB_SUCCESS) {
			return false;
		}
		uint8_t reply[IPC_MAX_REQUEST_SIZE * 8];
		size_t got = 0;
		return ipc_receive_sized(&c_->conn.imc, reply, sizeof(reply), &got) == KVB_SUCCESS;
	}
};

// The service's handle count and committed (private) bytes.
struct process_figures
{
	DWORD handles = 0;
	SIZE_T private_bytes = 0;
};

inline process_figures
figures_of(HANDLE process)
{
	process_figures f;
	GetProcessHandleCount(process, &f.handles);
	PROCESS_MEMORY_COUNTERS_EX pmc = {};
	pmc.cb = sizeof(pmc);
	if (K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc), sizeof(pmc))) {
		f.private_bytes = pmc.PrivateUsage;
	}
	return f;
}

} // namespace hvn_test
