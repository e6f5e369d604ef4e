/*
 * Builds connected message-mode pipes for the tests: a name unique to this process and call, a
 * server end created with it, a client end that retries until an instance exists, and an
 * overlapped wait for the connection that cancels on timeout. pipe_pair connects the client first,
 * so the server's wait usually finds it already connected, and its ends stay its own until
 * take_server or take_client hands them out.
 */
#include "ipc_pipe_pair.h"

#include <atomic>
#include <stdexcept>

namespace hvn_test {

std::string
unique_pipe_name(const char *tag)
{
	// The pid plus an atomic counter: names differ between processes and between calls, even from
	// several threads.
	static std::atomic<unsigned> counter{0};
	return "\\\\.\\pipe\\halvorn-test\\" + std::to_string(GetCurrentProcessId()) + "-" +
	       std::to_string(counter++) + "-" + tag;
}

HANDLE
create_server_end(const std::string &name)
{
	return CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
	                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
	                        PIPE_UNLIMITED_INSTANCES, 1024, 1024, 0, NULL);
}

HANDLE
connect_client_end(const std::string &name, DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
		                       FILE_FLAG_OVERLAPPED, NULL);
		if (h != INVALID_HANDLE_VALUE) {
			DWORD mode = PIPE_READMODE_MESSAGE;
			// A client end opens in byte read mode; message mode makes each read return one whole
			// message.
			if (!SetNamedPipeHandleState(h, &mode, NULL, NULL)) {
				CloseHandle(h);
				return INVALID_HANDLE_VALUE;
			}
			return h;
		}
		if (GetTickCount64() >= deadline) {
			return INVALID_HANDLE_VALUE;
		}
		Sleep(10);
	}
}

bool
wait_for_client(HANDLE server, DWORD timeout_ms)
{
	OVERLAPPED ov = {};
	ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
	bool connected = false;
	if (ConnectNamedPipe(server, &ov)) {
		connected = true;
	} else {
		DWORD err = GetLastError();
		// The client connected before this call, as it does in pipe_pair.
		if (err == ERROR_PIPE_CONNECTED) {
			connected = true;
		} else if (err == ERROR_IO_PENDING) {
			if (WaitForSingleObject(ov.hEvent, timeout_ms) == WAIT_OBJECT_0) {
				DWORD bytes = 0;
				connected = GetOverlappedResult(server, &ov, &bytes, FALSE) != 0;
			} else {
				CancelIoEx(server, &ov);
				DWORD bytes = 0;
				// Waits for the cancelled operation to finish, since ov lives on this stack frame
				// and must not be written to after the function returns.
				GetOverlappedResult(server, &ov, &bytes, TRUE);
			}
		}
	}
	CloseHandle(ov.hEvent);
	return connected;
}

pipe_pair::pipe_pair()
{
	const std::string name = unique_pipe_name("pair");
	server = create_server_end(name);
	if (server == INVALID_HANDLE_VALUE) {
		throw std::runtime_error("CreateNamedPipeA failed for " + name);
	}
	client = connect_client_end(name, 2000);
	if (client == INVALID_HANDLE_VALUE || !wait_for_client(server, 2000)) {
		throw std::runtime_error("could not connect both ends of " + name);
	}
}

pipe_pair::~pipe_pair()
{
	if (server != INVALID_HANDLE_VALUE) {
		CloseHandle(server);
	}
	if (client != INVALID_HANDLE_VALUE) {
		CloseHandle(client);
	}
}

HANDLE
pipe_pair::take_server()
{
	HANDLE h = server;
	server = INVALID_HANDLE_VALUE;
	return h;
}

HANDLE
pipe_pair::take_client()
{
	HANDLE h = client;
	client = INVALID_HANDLE_VALUE;
	return h;
}

DWORD
bytes_waiting(HANDLE end)
{
	DWORD avail = 0;
	if (!PeekNamedPipe(end, NULL, 0, NULL, &avail, NULL)) {
		return 0;
	}
	return avail;
}

} // namespace hvn_test
