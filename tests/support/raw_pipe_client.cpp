/*
 * Builds little-endian request bytes field by field and exchanges them over the service's pipe
 * with overlapped I/O, each transfer bounded by a deadline. Any failure or timeout closes the
 * pipe, so later calls return false at once. ended_by_service uses timed_out_ to tell a broken
 * pipe from a silent one.
 */
#include "raw_pipe_client.h"

#include "service_harness.h"

#include <climits>
#include <cstring>

namespace hvn_test {

wire_message::wire_message(uint32_t id, size_t size) : bytes(size, 0)
{
	u32(0, id);
}

wire_message &
wire_message::u8(size_t at, uint8_t v)
{
	// bytes.at throws std::out_of_range for an offset past the message instead of growing it.
	bytes.at(at) = v;
	return *this;
}

wire_message &
wire_message::u32(size_t at, uint32_t v)
{
	// Lowest byte first: 0x01020304 at offset 4 fills bytes 4 to 7 with 04 03 02 01.
	for (int i = 0; i < 4; i++) {
		bytes.at(at + i) = (uint8_t)(v >> (8 * i));
	}
	return *this;
}

wire_message &
wire_message::u64(size_t at, uint64_t v)
{
	for (int i = 0; i < 8; i++) {
		bytes.at(at + i) = (uint8_t)(v >> (8 * i));
	}
	return *this;
}

wire_message &
wire_message::text(size_t at, const std::string &s, size_t room)
{
	// At most room - 1 bytes are copied, so the field's last byte stays zero; with room 128, a
	// name is cut to 127 characters.
	for (size_t i = 0; i + 1 < room && i < s.size(); i++) {
		bytes.at(at + i) = (uint8_t)s[i];
	}
	return *this;
}

wire_message
describe_request(uint32_t pid, const std::string &name, uint32_t client_class)
{
	wire_message m(2, 156);
	m.u32(4, pid).text(8, name, 128).u32(148, client_class);
	return m;
}

wire_message
session_create_request(bool overlay, uint64_t external_window, bool create_compositor)
{
	// The session info is 8-byte aligned: it starts at +8, the message is
	// padded to 216.
	wire_message m(49, 216);
	m.u8(8, overlay ? 1 : 0).u64(32, external_window).u8(208, create_compositor ? 1 : 0);
	m.text(8 + 67, "raw", 128);
	return m;
}

wire_message
declare_peer_request(int64_t pid)
{
	wire_message m(138, 20);
	m.u64(4, (uint64_t)pid);
	return m;
}

raw_pipe_client::raw_pipe_client(DWORD timeout_ms)
{
	pipe_ = connect_service_pipe(timeout_ms);
}

raw_pipe_client::~raw_pipe_client()
{
	close();
}

void
raw_pipe_client::close()
{
	if (pipe_ != INVALID_HANDLE_VALUE) {
		CloseHandle(pipe_);
		pipe_ = INVALID_HANDLE_VALUE;
	}
}

bool
raw_pipe_client::io(bool write, void *buf, DWORD size, DWORD *done, DWORD timeout_ms)
{
	*done = 0;
	timed_out_ = false;
	if (pipe_ == INVALID_HANDLE_VALUE) {
		return false;
	}
	OVERLAPPED ov = {};
	ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
	BOOL ok = write ? WriteFile(pipe_, buf, size, NULL, &ov) : ReadFile(pipe_, buf, size, NULL, &ov);
	if (!ok && GetLastError() == ERROR_IO_PENDING) {
		if (WaitForSingleObject(ov.hEvent, timeout_ms) != WAIT_OBJECT_0) {
			timed_out_ = true;
			// Cancelling and then waiting with bWait TRUE lets the pending transfer finish before
			// the event and the stack OVERLAPPED are released.
			CancelIoEx(pipe_, &ov);
			GetOverlappedResult(pipe_, &ov, done, TRUE);
			CloseHandle(ov.hEvent);
			close();
			return false;
		}
		ok = GetOverlappedResult(pipe_, &ov, done, FALSE);
	} else if (ok) {
		// The call passed no byte-count pointer, so even a transfer that completes at once gets
		// its count here.
		ok = GetOverlappedResult(pipe_, &ov, done, FALSE);
	}
	CloseHandle(ov.hEvent);
	if (!ok) {
		close();
	}
	return ok != FALSE;
}

bool
raw_pipe_client::send(const std::vector<uint8_t> &message, DWORD timeout_ms)
{
	DWORD done = 0;
	// A partial write counts as a failure.
	return io(true, (void *)message.data(), (DWORD)message.size(), &done, timeout_ms) && done == message.size();
}

bool
raw_pipe_client::receive(std::vector<uint8_t> *message, DWORD timeout_ms)
{
	message->assign(16384, 0);
	DWORD done = 0;
	if (!io(false, message->data(), (DWORD)message->size(), &done, timeout_ms)) {
		message->clear();
		return false;
	}
	message->resize(done);
	return true;
}

bool
raw_pipe_client::call(const wire_message &request, std::vector<uint8_t> *reply)
{
	return send(request.bytes) && receive(reply);
}

bool
raw_pipe_client::call_with_values(const wire_message &request,
                                  uint32_t id,
                                  const std::vector<uint64_t> &values,
                                  std::vector<uint8_t> *reply)
{
	std::vector<uint8_t> ack;
	// The handle step needs an acknowledgement of exactly 4 bytes before the id and the values are
	// sent.
	if (!send(request.bytes) || !receive(&ack) || ack.size() != 4) {
		return false;
	}
	std::vector<uint8_t> id_message(4);
	std::memcpy(id_message.data(), &id, 4);
	std::vector<uint8_t> value_message(values.size() * 8);
	if (!values.empty()) {
		// The values are copied raw in the host's byte order, 8 bytes each.
		std::memcpy(value_message.data(), values.data(), value_message.size());
	}
	return send(id_message) && send(value_message) && receive(reply);
}

int32_t
raw_pipe_client::result_of(const std::vector<uint8_t> &reply)
{
	if (reply.size() < 4) {
		// INT32_MIN marks a reply too short to hold a result.
		return INT32_MIN;
	}
	int32_t r = 0;
	std::memcpy(&r, reply.data(), 4);
	return r;
}

bool
raw_pipe_client::ended_by_service(DWORD timeout_ms)
{
	if (pipe_ == INVALID_HANDLE_VALUE) {
		return true;
	}
	std::vector<uint8_t> message;
	// Only a failed read that did not hit the deadline counts as an end; a read that returns a
	// message answers false.
	return !receive(&message, timeout_ms) && !timed_out_;
}

} // namespace hvn_test
