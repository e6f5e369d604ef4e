// The message channel over a Windows named pipe in message mode, with
// overlapped reads and writes so that every wait has a deadline.
#include "ipc_message_channel.h"

#include "u_debug.h"
#include "u_pretty_print.h"

#include <pthread.h>

DEBUG_GET_ONCE_NUM_OPTION(ipc_timeout_ms, "HVN_IPC_TIMEOUT_MS", 10000)

// Channel failures are logged at ERROR under the public operation's name,
// when the owner's level admits errors.
#define CHANNEL_LOG(imc, level, func, ...)                                                                             \
	do {                                                                                                           \
		if ((int)(imc)->log_level <= (int)(level)) {                                                           \
			u_log(__FILE__, __LINE__, (func), (level), __VA_ARGS__);                                       \
		}                                                                                                      \
	} while (false)

/*
 *
 * Per-thread helpers: the error text and the event that overlapped I/O
 * signals (one per thread, closed when the thread ends, so the many short
 * exchanges of a connection do not create one event each).
 *
 */

static __thread char t_error_text[4096];

static pthread_key_t g_event_key;
static pthread_once_t g_event_once = PTHREAD_ONCE_INIT;

static void
close_thread_event(void *event)
{
	if (event != NULL) {
		CloseHandle((HANDLE)event);
	}
}

static void
make_event_key(void)
{
	pthread_key_create(&g_event_key, close_thread_event);
}

static HANDLE
thread_io_event(void)
{
	pthread_once(&g_event_once, make_event_key);
	HANDLE event = (HANDLE)pthread_getspecific(g_event_key);
	if (event == NULL) {
		event = CreateEventW(NULL, TRUE, FALSE, NULL);
		if (event != NULL) {
			pthread_setspecific(g_event_key, event);
		}
	}
	return event;
}

const char *
ipc_winerror(DWORD code)
{
	u_win32_error_string(t_error_text, sizeof(t_error_text), code, false);
	return t_error_text;
}

uint32_t
ipc_message_channel_timeout_ms(const ipc_message_channel *imc)
{
	if (imc->timeout_ms != 0) {
		return imc->timeout_ms;
	}
	long ms = debug_get_num_option_ipc_timeout_ms();
	return ms > 0 ? (uint32_t)ms : 10000;
}

/*
 *
 * One overlapped read or write.
 *
 */

enum io_outcome
{
	IO_DONE,
	IO_FAILED,    // the call failed; *out_error holds the code
	IO_TIMED_OUT, // the deadline passed; the I/O was cancelled
	IO_STOPPED,   // the stop event was signalled; the I/O was cancelled
};

// *out_closed is set when the pipe had to be closed to end a cancelled I/O.
static enum io_outcome
channel_io(HANDLE pipe,
           bool write,
           void *buf,
           DWORD size,
           DWORD timeout_ms,
           HANDLE stop,
           DWORD *out_bytes,
           DWORD *out_error,
           bool *out_closed)
{
	*out_bytes = 0;
	*out_error = 0;
	*out_closed = false;

	OVERLAPPED ov = {0};
	ov.hEvent = thread_io_event();
	if (ov.hEvent == NULL) {
		*out_error = GetLastError();
		return IO_FAILED;
	}
	// ReadFile and WriteFile reset the event themselves as the I/O begins:
	// a reset of our own would be one more trip to the system (under Wine,
	// to its server) on every message.

	BOOL ok = write ? WriteFile(pipe, buf, size, NULL, &ov) : ReadFile(pipe, buf, size, NULL, &ov);
	DWORD err = ok ? 0 : GetLastError();
	if (!ok && err != ERROR_IO_PENDING) {
		// ERROR_MORE_DATA lands here when the message was ready at once.
		*out_error = err;
		return IO_FAILED;
	}

	if (!ok) {
		HANDLE waits[2] = {ov.hEvent, stop};
		DWORD w = WaitForMultipleObjects(stop != NULL ? 2 : 1, waits, FALSE, timeout_ms);
		if (w != WAIT_OBJECT_0) {
			// The buffer and the OVERLAPPED live on this stack: the I/O
			// must be over before returning. Cancelling completes it at
			// once; without CancelIoEx the caller closes the pipe, which
			// completes it too.
			DWORD ignored = 0;
			if (CancelIoEx(pipe, &ov) || GetLastError() == ERROR_NOT_FOUND) {
				GetOverlappedResult(pipe, &ov, &ignored, TRUE);
			} else {
				CloseHandle(pipe);
				*out_closed = true;
				WaitForSingleObject(ov.hEvent, 1000);
			}
			return w == WAIT_OBJECT_0 + 1 ? IO_STOPPED : IO_TIMED_OUT;
		}
	}

	if (!GetOverlappedResult(pipe, &ov, out_bytes, FALSE)) {
		*out_error = GetLastError();
		return IO_FAILED;
	}
	return IO_DONE;
}

// A timed-out exchange leaves the pipe in an unknown state: the channel is
// closed, so later calls fail at once instead of reading a stale answer.
static void
close_after_timeout(
    ipc_message_channel *imc, const char *func, const char *what, uint32_t timeout_ms, bool already_closed)
{
	CHANNEL_LOG(imc, U_LOGGING_ERROR, func, "%s on pipe %p timed out after %u ms: closing the connection", what,
	            imc->ipc_handle, timeout_ms);
	if (!already_closed) {
		CloseHandle(imc->ipc_handle);
	}
	imc->ipc_handle = INVALID_HANDLE_VALUE;
}

kvb_result
ipc_send(ipc_message_channel *imc, const void *data, size_t size)
{
	if (imc->ipc_handle == INVALID_HANDLE_VALUE) {
		U_LOG_IFL_E(imc->log_level, "WriteFile on a closed pipe");
		return KVB_ERROR_IPC_FAILURE;
	}
	uint32_t timeout = ipc_message_channel_timeout_ms(imc);
	DWORD bytes = 0;
	DWORD err = 0;
	bool closed = false;
	HANDLE pipe = imc->ipc_handle;
	enum io_outcome r = channel_io(pipe, true, (void *)data, (DWORD)size, timeout, NULL, &bytes, &err, &closed);
	if (r == IO_TIMED_OUT) {
		close_after_timeout(imc, "ipc_send", "WriteFile", timeout, closed);
		return KVB_ERROR_IPC_FAILURE;
	}
	if (r != IO_DONE) {
		U_LOG_IFL_E(imc->log_level, "WriteFile on pipe %p failed: %lu %s", pipe, (unsigned long)err,
		            ipc_winerror(err));
		return KVB_ERROR_IPC_FAILURE;
	}
	return KVB_SUCCESS;
}

// timeout_ms 0 takes the channel's deadline.
static kvb_result
receive(const char *func, ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes, HANDLE stop, uint32_t timeout_ms)
{
	*out_bytes = 0;
	if (imc->ipc_handle == INVALID_HANDLE_VALUE) {
		CHANNEL_LOG(imc, U_LOGGING_ERROR, func, "ReadFile from a closed pipe");
		return KVB_ERROR_IPC_FAILURE;
	}
	uint32_t timeout = timeout_ms != 0 ? timeout_ms : ipc_message_channel_timeout_ms(imc);
	DWORD bytes = 0;
	DWORD err = 0;
	bool closed = false;
	HANDLE pipe = imc->ipc_handle;
	enum io_outcome r = channel_io(pipe, false, out, (DWORD)size, timeout, stop, &bytes, &err, &closed);
	*out_bytes = bytes;
	switch (r) {
	case IO_DONE: return KVB_SUCCESS;
	case IO_STOPPED:
		if (closed) {
			imc->ipc_handle = INVALID_HANDLE_VALUE;
		}
		return KVB_ERROR_IPC_FAILURE;
	case IO_TIMED_OUT:
		close_after_timeout(imc, func, "ReadFile", timeout, closed);
		return KVB_ERROR_IPC_FAILURE;
	case IO_FAILED:
	default:
		// A broken pipe is how a peer says goodbye: not an error of ours.
		if (err == ERROR_BROKEN_PIPE) {
			CHANNEL_LOG(imc, U_LOGGING_INFO, func, "ReadFile from pipe %p: %lu %s", pipe, (unsigned long)err,
			            ipc_winerror(err));
		} else {
			CHANNEL_LOG(imc, U_LOGGING_ERROR, func, "ReadFile from pipe %p failed: %lu %s", pipe, (unsigned long)err,
			            ipc_winerror(err));
		}
		return KVB_ERROR_IPC_FAILURE;
	}
}

kvb_result
ipc_receive_sized(ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes)
{
	return receive("ipc_receive", imc, out, size, out_bytes, NULL, 0);
}

kvb_result
ipc_receive(ipc_message_channel *imc, void *out, size_t size)
{
	size_t bytes = 0;
	return receive("ipc_receive", imc, out, size, &bytes, NULL, 0);
}

kvb_result
ipc_receive_request(ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes, HANDLE stop_event)
{
	return receive("ipc_receive_request", imc, out, size, out_bytes, stop_event, INFINITE);
}

kvb_result
ipc_receive_request_within(
    ipc_message_channel *imc, void *out, size_t size, size_t *out_bytes, HANDLE stop_event, uint32_t timeout_ms)
{
	return receive("ipc_receive_request", imc, out, size, out_bytes, stop_event, timeout_ms != 0 ? timeout_ms : 1);
}

/*
 *
 * Handles.
 *
 */

static bool
read_end(const ipc_message_channel *imc, bool *out_server);

static bool
is_global_value(uint64_t value)
{
	return (value & IPC_HANDLE_GLOBAL_BIT) != 0;
}

// A value that can name a kernel handle of the sending process: not zero,
// not a pseudo-handle (those are negative), a multiple of 4. A global value
// is positive too.
static bool
is_handle_value(uint64_t value)
{
	return value != 0 && (int64_t)value > 0 && (value & 3u) == 0;
}

static void
close_pulled(HANDLE *handles, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		if (handles[i] != NULL && !is_global_value((uint64_t)(uintptr_t)handles[i])) {
			CloseHandle(handles[i]);
		}
		handles[i] = NULL;
	}
}

// The server end's half: the client named handles of its own process; the
// service takes duplicates of them, so a value only ever names what that
// process owns.
static kvb_result
pull_handles(ipc_message_channel *imc, const uint64_t *values, uint32_t count, HANDLE *handles)
{
	bool any_real = false;
	for (uint32_t i = 0; i < count; i++) {
		handles[i] = NULL;
		any_real = any_real || (values[i] != 0 && !(is_global_value(values[i]) && (int64_t)values[i] > 0));
	}
	if (!any_real) {
		for (uint32_t i = 0; i < count; i++) {
			handles[i] = (HANDLE)(uintptr_t)values[i];
		}
		return KVB_SUCCESS;
	}
	HANDLE source = open_target_process_dup_handle(imc);
	if (source == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	for (uint32_t i = 0; i < count; i++) {
		const uint64_t value = values[i];
		if (value == 0 || (is_global_value(value) && (int64_t)value > 0)) {
			handles[i] = (HANDLE)(uintptr_t)value;
			continue;
		}
		HANDLE dup = NULL;
		if (!is_handle_value(value) ||
		    !DuplicateHandle(source, (HANDLE)(uintptr_t)value, GetCurrentProcess(), &dup, 0, FALSE,
		                     DUPLICATE_SAME_ACCESS)) {
			DWORD err = is_handle_value(value) ? GetLastError() : ERROR_INVALID_HANDLE;
			U_LOG_IFL_E(imc->log_level, "handle value 0x%llx of handle %u is not a handle of the client: %lu %s",
			            (unsigned long long)value, i, (unsigned long)err, ipc_winerror(err));
			close_pulled(handles, i);
			CloseHandle(source);
			return KVB_ERROR_IPC_FAILURE;
		}
		handles[i] = dup;
	}
	CloseHandle(source);
	return KVB_SUCCESS;
}

kvb_result
ipc_receive_handles(
    ipc_message_channel *imc, void *out, size_t size, HANDLE *handles, uint32_t max_handles, uint32_t *out_count)
{
	if (out_count != NULL) {
		*out_count = 0;
	}
	kvb_result ret = ipc_receive(imc, out, size);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	uint64_t values[IPC_MAX_HANDLES] = {0};
	size_t bytes = 0;
	ret = ipc_receive_sized(imc, values, sizeof(values), &bytes);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	uint32_t arrived = (uint32_t)(bytes / sizeof(uint64_t));
	uint32_t kept = arrived < max_handles ? arrived : max_handles;
	bool server = false;
	if (!read_end(imc, &server)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	if (server) {
		// Values beyond what the caller takes are the client's: never
		// touched.
		ret = pull_handles(imc, values, kept, handles);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
	} else {
		for (uint32_t i = 0; i < kept; i++) {
			handles[i] = (HANDLE)(uintptr_t)values[i];
		}
		// The duplicates are ours now: ones the caller has no room for are
		// closed instead of leaking.
		for (uint32_t i = kept; i < arrived; i++) {
			if (values[i] != 0 && !is_global_value(values[i])) {
				CloseHandle((HANDLE)(uintptr_t)values[i]);
			}
		}
		if (arrived > kept) {
			U_LOG_IFL_E(imc->log_level, "%u handles arrived where %u were expected: closed the rest", arrived,
			            kept);
		}
	}
	if (out_count != NULL) {
		*out_count = kept;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_send_handles(ipc_message_channel *imc, const void *data, size_t size, const HANDLE *handles, uint32_t count)
{
	if (count > IPC_MAX_HANDLES) {
		U_LOG_IFL_E(imc->log_level, "%u handles in one message, at most %u", count, IPC_MAX_HANDLES);
		return KVB_ERROR_IPC_FAILURE;
	}

	kvb_result ret = ipc_send(imc, data, size);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (count == 0) {
		return ipc_send(imc, data, 0);
	}

	uint64_t values[IPC_MAX_HANDLES] = {0};
	bool server = false;
	if (!read_end(imc, &server)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	if (!server) {
		// The client's own values: the service pulls them.
		for (uint32_t i = 0; i < count; i++) {
			values[i] = (uint64_t)(uintptr_t)handles[i];
		}
		return ipc_send(imc, values, (size_t)count * sizeof(uint64_t));
	}

	bool any_real = false;
	for (uint32_t i = 0; i < count; i++) {
		any_real = any_real || !is_global_value((uint64_t)(uintptr_t)handles[i]);
	}

	HANDLE target = NULL;
	if (any_real) {
		target = open_target_process_dup_handle(imc);
		if (target == NULL) {
			DWORD err = GetLastError();
			U_LOG_IFL_E(imc->log_level, "open_target_process_dup_handle failed: %lu %s", (unsigned long)err,
			            ipc_winerror(err));
			return KVB_ERROR_IPC_FAILURE;
		}
	}

	for (uint32_t i = 0; i < count; i++) {
		uint64_t value = (uint64_t)(uintptr_t)handles[i];
		if (is_global_value(value)) {
			values[i] = value;
			continue;
		}
		HANDLE dup = NULL;
		if (!DuplicateHandle(GetCurrentProcess(), handles[i], target, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
			DWORD err = GetLastError();
			U_LOG_IFL_E(imc->log_level, "DuplicateHandle(%p) failed: %lu %s", handles[i], (unsigned long)err,
			            ipc_winerror(err));
			// The peer never hears of the duplicates made so far: close
			// them in its process so they do not leak there.
			for (uint32_t j = 0; j < i; j++) {
				if (!is_global_value(values[j])) {
					DuplicateHandle(target, (HANDLE)(uintptr_t)values[j], NULL, NULL, 0, FALSE,
					                DUPLICATE_CLOSE_SOURCE);
				}
			}
			CloseHandle(target);
			return KVB_ERROR_IPC_FAILURE;
		}
		values[i] = (uint64_t)(uintptr_t)dup;
	}
	if (target != NULL) {
		CloseHandle(target);
	}
	return ipc_send(imc, values, (size_t)count * sizeof(uint64_t));
}

void
ipc_message_channel_close(ipc_message_channel *imc)
{
	if (imc->ipc_handle != INVALID_HANDLE_VALUE) {
		CloseHandle(imc->ipc_handle);
		imc->ipc_handle = INVALID_HANDLE_VALUE;
	}
}

// Which end of its pipe the channel is; false (logged) when that cannot be
// read.
static bool
read_end(const ipc_message_channel *imc, bool *out_server)
{
	DWORD flags = 0;
	if (!GetNamedPipeInfo(imc->ipc_handle, &flags, NULL, NULL, NULL)) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(imc->log_level, "GetNamedPipeInfo(%p) failed: %lu %s", imc->ipc_handle, (unsigned long)err,
		            ipc_winerror(err));
		return false;
	}
	*out_server = (flags & PIPE_SERVER_END) != 0;
	return true;
}

HANDLE
open_target_process_dup_handle(ipc_message_channel *imc)
{
	DWORD flags = 0;
	if (!GetNamedPipeInfo(imc->ipc_handle, &flags, NULL, NULL, NULL)) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(imc->log_level, "GetNamedPipeInfo(%p) failed: %lu %s", imc->ipc_handle, (unsigned long)err,
		            ipc_winerror(err));
		SetLastError(err);
		return NULL;
	}

	ULONG pid = 0;
	if ((flags & PIPE_SERVER_END) != 0) {
		if (imc->peer_pid > 0) {
			pid = (ULONG)imc->peer_pid;
		} else if (!GetNamedPipeClientProcessId(imc->ipc_handle, &pid)) {
			DWORD err = GetLastError();
			U_LOG_IFL_E(imc->log_level, "GetNamedPipeClientProcessId(%p) failed: %lu %s", imc->ipc_handle,
			            (unsigned long)err, ipc_winerror(err));
			SetLastError(err);
		return NULL;
		}
	} else if (!GetNamedPipeServerProcessId(imc->ipc_handle, &pid)) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(imc->log_level, "GetNamedPipeServerProcessId(%p) failed: %lu %s", imc->ipc_handle,
		            (unsigned long)err, ipc_winerror(err));
		SetLastError(err);
		return NULL;
	}

	HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
	if (process == NULL) {
		DWORD err = GetLastError();
		U_LOG_IFL_E(imc->log_level, "OpenProcess(PROCESS_DUP_HANDLE, pid %lu) failed: %lu %s", (unsigned long)pid,
		            (unsigned long)err, ipc_winerror(err));
		SetLastError(err);
	}
	return process;
}
