// Test support: both ends of a fresh message-mode pipe of the test's own,
// opened for overlapped I/O as the service and the runtime library open
// theirs, so tests drive the real channel without a service.
#pragma once

#include <windows.h>

#include <string>

namespace hvn_test {

// A unique pipe name of this process: \\.\pipe\halvorn-test\<pid>-<n>-<tag>.
std::string
unique_pipe_name(const char *tag);

// A listening server end (message mode, overlapped, 1,024-byte buffers) or
// INVALID_HANDLE_VALUE.
HANDLE
create_server_end(const std::string &name);

// Connects to name as a client (overlapped, message read mode), waiting up to
// timeout_ms for an instance; INVALID_HANDLE_VALUE on failure.
HANDLE
connect_client_end(const std::string &name, DWORD timeout_ms);

// Waits up to timeout_ms for a client on a server end; true when connected.
bool
wait_for_client(HANDLE server, DWORD timeout_ms);

// A connected pair in this process. Closes both ends when it goes.
struct pipe_pair
{
	HANDLE server = INVALID_HANDLE_VALUE;
	HANDLE client = INVALID_HANDLE_VALUE;

	pipe_pair();
	~pipe_pair();
	pipe_pair(const pipe_pair &) = delete;
	pipe_pair &operator=(const pipe_pair &) = delete;

	// Hands an end over to a channel, which then closes it.
	HANDLE take_server();
	HANDLE take_client();
};

// Bytes waiting in the pipe for this end (PeekNamedPipe).
DWORD
bytes_waiting(HANDLE end);

} // namespace hvn_test
