// Test support: a hostile client of the service's pipe, written from the
// wire format alone (little-endian messages: a u32 command id and packed
// fields; the handle step: request, 4-byte acknowledgement, a u32 id
// message, a message of 64-bit values, the reply). It shares no code with
// the runtime library's client, so it sends exactly the bytes a test builds,
// handle values included, and every read and write has a deadline.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hvn_test {

// A message under construction: little-endian values at the end or at an
// offset.
struct wire_message
{
	std::vector<uint8_t> bytes;

	// A request of size bytes (zeroed) with the command id at offset 0.
	wire_message(uint32_t id, size_t size);

	wire_message &u8(size_t at, uint8_t v);
	wire_message &u32(size_t at, uint32_t v);
	wire_message &u64(size_t at, uint64_t v);
	wire_message &text(size_t at, const std::string &s, size_t room);
};

// Command 2: instance_describe_client with the 152-byte description (pid at
// +4, name at +8, declared class at +148).
wire_message
describe_request(uint32_t pid, const std::string &name, uint32_t client_class);

// Command 49: session_create (the 200-byte session info at +8: overlay flag
// at +8, z-order at +24, external window at +32; create compositor at +208).
wire_message
session_create_request(bool overlay, uint64_t external_window, bool create_compositor);

// Command 138: instance_declare_peer {i64 pid, u32 flags, u32 reserved}.
wire_message
declare_peer_request(int64_t pid);

class raw_pipe_client
{
public:
	// Connects to the service's pipe (waiting up to timeout_ms for an
	// instance).
	explicit raw_pipe_client(DWORD timeout_ms = 10000);
	~raw_pipe_client();
	raw_pipe_client(const raw_pipe_client &) = delete;
	raw_pipe_client &operator=(const raw_pipe_client &) = delete;

	bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
	void close();

	// One message each way within timeout_ms; false when the pipe broke or
	// the deadline passed (the pipe is then closed).
	bool send(const std::vector<uint8_t> &message, DWORD timeout_ms = 10000);
	bool receive(std::vector<uint8_t> *message, DWORD timeout_ms = 10000);

	// A request and its reply.
	bool call(const wire_message &request, std::vector<uint8_t> *reply);
	// A request of a command with the handle step: the values travel as
	// written.
	bool call_with_values(const wire_message &request, uint32_t id, const std::vector<uint64_t> &values,
	                      std::vector<uint8_t> *reply);

	// The result at the start of a reply; INT32_MIN for a short one.
	static int32_t result_of(const std::vector<uint8_t> &reply);

	// Whether the service ended the connection: the pipe is already closed,
	// or a read finds it broken within timeout_ms (a read that merely waits
	// that long is not an end).
	bool ended_by_service(DWORD timeout_ms);

	// The last read or write ran into its deadline.
	bool timed_out() const { return timed_out_; }

private:
	bool io(bool write, void *buf, DWORD size, DWORD *done, DWORD timeout_ms);

	HANDLE pipe_ = INVALID_HANDLE_VALUE;
	bool timed_out_ = false;
};

} // namespace hvn_test
