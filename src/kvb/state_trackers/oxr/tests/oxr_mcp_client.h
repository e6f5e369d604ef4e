// An agent-tool client for the tests: talks to the server of a process over
// its real named pipe, every read and write bounded in time.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace mcp_test {

// "\\.\pipe\halvorn-mcp-<pid>" of process pid (0: this process).
std::string
pipe_name(DWORD pid = 0);

class client
{
public:
	client() = default;
	~client();
	client(const client &) = delete;
	client &operator=(const client &) = delete;

	// Connects to the server of process pid (0: this process) within
	// timeout_ms (the pipe may be busy re-arming).
	bool
	connect(DWORD timeout_ms = 5000, DWORD pid = 0);

	void
	close();

	bool
	connected() const
	{
		return pipe_ != INVALID_HANDLE_VALUE;
	}

	// Writes the bytes as they are (framing included).
	bool
	send_raw(const std::string &bytes, DWORD timeout_ms = 5000);

	// Frames body with "Content-Length" and writes it.
	bool
	send(const std::string &body);

	// The body of the next message; nothing when none came within timeout_ms
	// or the server closed the pipe (closed() tells which).
	std::optional<std::string>
	read_message(DWORD timeout_ms = 10000);

	// Sends body and reads the next message.
	std::optional<std::string>
	request(const std::string &body, DWORD timeout_ms = 10000);

	// Whether the server closed the pipe (seen by the last read), or closes
	// it within timeout_ms without sending anything.
	bool
	closed_by_server(DWORD timeout_ms = 5000);

	bool
	closed() const
	{
		return closed_;
	}

	// initialize, as an agent does first.
	bool
	initialize();

	// tools/call of name with arguments (JSON text or empty); the reply body.
	std::optional<std::string>
	call(const std::string &name, const std::string &arguments = "", DWORD timeout_ms = 30000);

	HANDLE
	handle() const
	{
		return pipe_;
	}

private:
	bool
	read_bytes(char *data, size_t size, ULONGLONG deadline);

	HANDLE pipe_ = INVALID_HANDLE_VALUE;
	bool closed_ = false;
	int next_id_ = 1000;
};

// The "structured" member of a tools/call reply, printed compactly; empty
// when the reply has none.
std::string
structured(const std::string &reply);

// Parses text and prints it compactly (for comparing JSON texts).
std::string
compact(const std::string &json);

} // namespace mcp_test
