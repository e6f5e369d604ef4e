/*
 * Provides a test client for the server's named pipe, using overlapped I/O so that every transfer
 * has a time limit. connect opens the pipe. send frames a body with a Content-Length header.
 * read_message reads the header one byte at a time and then reads the body. Each read and write
 * goes through step, which waits on an event only until a deadline and cancels the operation once
 * the deadline passes. A broken pipe seen by any step sets closed_, which closed_by_server
 * reports; a plain time-out leaves it unset. request pairs one send with one read_message, and
 * call builds a tools/call body whose id rises from next_id_.
 */
#include "oxr_mcp_client.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

namespace mcp_test {

std::string
pipe_name(DWORD pid)
{
	char name[128];
	// A pid of 0 selects the calling process, so a test reaches the server running in its own
	// process.
	snprintf(name, sizeof(name), "\\\\.\\pipe\\halvorn-mcp-%lu", pid != 0 ? pid : GetCurrentProcessId());
	return name;
}

client::~client()
{
	close();
}

bool
client::connect(DWORD timeout_ms, DWORD pid)
{
	// Any earlier handle is closed and the closed flag cleared first, so one client object can
	// reconnect.
	close();
	closed_ = false;
	const std::string name = pipe_name(pid);
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		// The pipe is opened overlapped because step issues every transfer as an overlapped
		// operation with its own event.
		pipe_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
		                    FILE_FLAG_OVERLAPPED, nullptr);
		if (pipe_ != INVALID_HANDLE_VALUE) {
			return true;
		}
		// The deadline is checked only after a failed open, so a ready server is reached even with
		// a time-out of 0.
		if (GetTickCount64() >= deadline) {
			return false;
		}
		// ERROR_PIPE_BUSY means every pipe instance is taken, so this waits up to 100 ms for one
		// to free; any other error is retried after 20 ms.
		if (GetLastError() == ERROR_PIPE_BUSY) {
			WaitNamedPipeA(name.c_str(), 100);
		} else {
			Sleep(20);
		}
	}
}

void
client::close()
{
	if (pipe_ != INVALID_HANDLE_VALUE) {
		CloseHandle(pipe_);
		pipe_ = INVALID_HANDLE_VALUE;
	}
}

// One overlapped step bounded by the deadline; the bytes moved, -1 on
// failure or time-out (the operation is cancelled then).
static long
step(HANDLE pipe, bool write, void *data, DWORD size, ULONGLONG deadline, bool *broken)
{
	OVERLAPPED ov = {};
	// A manual-reset event, created unsignalled, that the overlapped operation signals when it
	// completes.
	ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &ov) : ReadFile(pipe, data, size, nullptr, &ov);
	DWORD moved = 0;
	long result = -1;
	if (ok || GetLastError() == ERROR_IO_PENDING) {
		const ULONGLONG now = GetTickCount64();
		// A deadline that has already passed gives a zero wait, which only polls the event.
		const DWORD wait = now >= deadline ? 0 : (DWORD)(deadline - now);
		if (WaitForSingleObject(ov.hEvent, wait) == WAIT_OBJECT_0) {
			// A completed operation that reports failure marks the pipe broken; a time-out does
			// not set broken.
			if (GetOverlappedResult(pipe, &ov, &moved, FALSE)) {
				result = (long)moved;
			} else {
				*broken = true;
			}
		} else {
			// After cancelling, this waits for the operation to finish, because ov and the buffer
			// must not be written once this function returns.
			CancelIoEx(pipe, &ov);
			GetOverlappedResult(pipe, &ov, &moved, TRUE);
		}
	} else {
		*broken = true;
	}
	CloseHandle(ov.hEvent);
	return result;
}

bool
client::send_raw(const std::string &bytes, DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	size_t done = 0;
	while (done < bytes.size()) {
		bool broken = false;
		// Writes go in chunks of at most 65536 bytes, so a 4,194,304-byte frame takes 64 steps
		// under one deadline.
		const DWORD chunk = (DWORD)std::min<size_t>(bytes.size() - done, 65536);
		const long n = step(pipe_, true, (void *)(bytes.data() + done), chunk, deadline, &broken);
		// A zero-byte step counts as failure, so the loop cannot spin; closed_ is only ever set
		// here, never cleared.
		if (n <= 0) {
			closed_ = closed_ || broken;
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

bool
client::send(const std::string &body)
{
	return send_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool
client::read_bytes(char *data, size_t size, ULONGLONG deadline)
{
	while (size > 0) {
		bool broken = false;
		// A read may return fewer bytes than asked for, so the loop advances by whatever arrived.
		const long n = step(pipe_, false, data, (DWORD)size, deadline, &broken);
		if (n <= 0) {
			closed_ = closed_ || broken;
			return false;
		}
		data += n;
		size -= (size_t)n;
	}
	return true;
}

std::optional<std::string>
client::read_message(DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	std::string header;
	// One byte at a time, so no body byte is consumed while the code looks for the blank line that
	// ends the header.
	while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
		char c;
		if (!read_bytes(&c, 1, deadline)) {
			return std::nullopt;
		}
		header += c;
		// The header is capped at 512 bytes, so input without a blank line fails instead of being
		// read forever.
		if (header.size() > 512) {
			return std::nullopt;
		}
	}
	size_t length = 0;
	// The header must begin exactly with "Content-Length: "; for example, "Content-Length:
	// 40\r\n\r\n" gives a length of 40.
	if (sscanf(header.c_str(), "Content-Length: %zu", &length) != 1) {
		return std::nullopt;
	}
	std::string body(length, '\0');
	if (length > 0 && !read_bytes(&body[0], length, deadline)) {
		return std::nullopt;
	}
	return body;
}

std::optional<std::string>
client::request(const std::string &body, DWORD timeout_ms)
{
	if (!send(body)) {
		return std::nullopt;
	}
	// send uses send_raw's 5000 ms default; timeout_ms bounds only the wait for the reply.
	return read_message(timeout_ms);
}

bool
client::closed_by_server(DWORD timeout_ms)
{
	if (closed_) {
		return true;
	}
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	char c;
	bool broken = false;
	const long n = step(pipe_, false, &c, 1, deadline, &broken);
	closed_ = closed_ || broken;
	// True only when the one-byte read failed on a broken pipe; an arriving byte or a time-out
	// gives false.
	return n < 0 && broken;
}

bool
client::initialize()
{
	const auto reply = request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
	// Success needs only a "protocolVersion" key somewhere in the reply text.
	return reply.has_value() && reply->find("\"protocolVersion\"") != std::string::npos;
}

std::optional<std::string>
client::call(const std::string &name, const std::string &arguments, DWORD timeout_ms)
{
	cJSON *msg = cJSON_CreateObject();
	cJSON_AddStringToObject(msg, "jsonrpc", "2.0");
	// Each call takes the next id, starting at 1000, so the third call on a client carries id
	// 1002.
	cJSON_AddNumberToObject(msg, "id", next_id_++);
	cJSON_AddStringToObject(msg, "method", "tools/call");
	cJSON *params = cJSON_AddObjectToObject(msg, "params");
	cJSON_AddStringToObject(params, "name", name.c_str());
	if (!arguments.empty()) {
		// The arguments text is parsed and attached as a JSON value, not as a string.
		cJSON_AddItemToObject(params, "arguments", cJSON_Parse(arguments.c_str()));
	}
	char *text = cJSON_PrintUnformatted(msg);
	cJSON_Delete(msg);
	std::string body = text != nullptr ? text : "";
	cJSON_free(text);
	return request(body, timeout_ms);
}

std::string
structured(const std::string &reply)
{
	cJSON *root = cJSON_Parse(reply.c_str());
	const cJSON *s = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "result"), "structured");
	std::string out;
	if (s != nullptr) {
		char *text = cJSON_PrintUnformatted(s);
		out = text != nullptr ? text : "";
		cJSON_free(text);
	}
	cJSON_Delete(root);
	return out;
}

std::string
compact(const std::string &json)
{
	cJSON *root = cJSON_Parse(json.c_str());
	if (root == nullptr) {
		// Text that is not JSON comes back wrapped in a marker, so two different bad texts do not
		// compare equal as empty strings.
		return "<not JSON: " + json + ">";
	}
	char *text = cJSON_PrintUnformatted(root);
	std::string out = text != nullptr ? text : "";
	cJSON_free(text);
	cJSON_Delete(root);
	return out;
}

} // namespace mcp_test
