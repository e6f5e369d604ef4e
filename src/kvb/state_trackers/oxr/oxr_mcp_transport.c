// The agent-tool server's named-pipe transport: overlapped I/O on a byte
// pipe, every wait in slices so that a closing flag is seen within one slice
// even when a cancel is lost.
//
// Access: log lines, frames and application tools are the user's data, so
// the pipe's DACL grants access only to the user that runs this process and
// denies network logons, remote clients are refused by the pipe itself, the
// first instance must be new (nobody may squat the name before us), and each
// connected client's process token must carry that same user and must not be
// an AppContainer token.
#include "oxr_mcp_transport.h"

#include "u_logging.h"

#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PIPE_BUFFER_BYTES 65536
// Each wait ends after this long to look at the closing flags again.
#define WAIT_SLICE_MS 200

static SRWLOCK g_admit_lock = SRWLOCK_INIT;
static PSID g_admit_sid;   // LocalAlloc'd; null until first needed
static bool g_admit_tried; // the process user was looked up

static PSID
token_user_sid(HANDLE token)
{
	DWORD size = 0;
	GetTokenInformation(token, TokenUser, NULL, 0, &size);
	if (size == 0) {
		return NULL;
	}
	TOKEN_USER *user = (TOKEN_USER *)malloc(size);
	if (user == NULL) {
		return NULL;
	}
	PSID copy = NULL;
	if (GetTokenInformation(token, TokenUser, user, size, &size)) {
		const DWORD len = GetLengthSid(user->User.Sid);
		copy = LocalAlloc(LPTR, len);
		if (copy != NULL && !CopySid(len, copy, user->User.Sid)) {
			LocalFree(copy);
			copy = NULL;
		}
	}
	free(user);
	return copy;
}

// The admitted SID as text (LocalAlloc'd), looked up from this process's
// token on first use.
static char *
admitted_sid_text(void)
{
	char *text = NULL;
	AcquireSRWLockExclusive(&g_admit_lock);
	if (g_admit_sid == NULL && !g_admit_tried) {
		g_admit_tried = true;
		HANDLE token = NULL;
		if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
			g_admit_sid = token_user_sid(token);
			CloseHandle(token);
		}
		if (g_admit_sid == NULL) {
			U_LOG_E("[mcp-transport] the user of this process is unknown (%lu); no client is admitted",
			        GetLastError());
		}
	}
	if (g_admit_sid != NULL && !ConvertSidToStringSidA(g_admit_sid, &text)) {
		text = NULL;
	}
	ReleaseSRWLockExclusive(&g_admit_lock);
	return text;
}

bool
mcp_transport_admit_user(const char *sid_text)
{
	PSID sid = NULL;
	if (sid_text == NULL || !ConvertStringSidToSidA(sid_text, &sid)) {
		return false;
	}
	AcquireSRWLockExclusive(&g_admit_lock);
	if (g_admit_sid != NULL) {
		LocalFree(g_admit_sid);
	}
	g_admit_sid = sid;
	g_admit_tried = true;
	ReleaseSRWLockExclusive(&g_admit_lock);
	return true;
}

bool
mcp_transport_token_admitted(HANDLE token)
{
	DWORD app_container = 0;
	DWORD size = sizeof(app_container);
	if (GetTokenInformation(token, TokenIsAppContainer, &app_container, size, &size) && app_container != 0) {
		return false;
	}
	char *admitted = admitted_sid_text(); // looks the user up once
	if (admitted == NULL) {
		return false;
	}
	LocalFree(admitted);
	PSID user = token_user_sid(token);
	if (user == NULL) {
		return false;
	}
	AcquireSRWLockShared(&g_admit_lock);
	const bool same = g_admit_sid != NULL && EqualSid(user, g_admit_sid);
	ReleaseSRWLockShared(&g_admit_lock);
	LocalFree(user);
	return same;
}

// Whether the process at the other end of the pipe runs as the admitted user.
static bool
client_admitted(HANDLE pipe, unsigned long *out_pid)
{
	ULONG pid = 0;
	*out_pid = 0;
	if (!GetNamedPipeClientProcessId(pipe, &pid)) {
		U_LOG_W("[mcp-transport] client process unknown (%lu)", GetLastError());
		return false;
	}
	*out_pid = pid;
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
	if (process == NULL) {
		U_LOG_W("[mcp-transport] client process %lu cannot be opened (%lu)", pid, GetLastError());
		return false;
	}
	HANDLE token = NULL;
	const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
	const DWORD error = GetLastError();
	CloseHandle(process);
	if (!opened) {
		U_LOG_W("[mcp-transport] token of client process %lu cannot be opened (%lu)", pid, error);
		return false;
	}
	const bool admitted = mcp_transport_token_admitted(token);
	CloseHandle(token);
	return admitted;
}

bool
mcp_transport_peer_admitted(struct mcp_conn *c)
{
	unsigned long pid = 0;
	return c != NULL && client_admitted(c->pipe, &pid);
}

static HANDLE
create_instance(struct mcp_listener *l, bool first)
{
	SECURITY_ATTRIBUTES sa = {sizeof(sa), l->descriptor, FALSE};
	const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
	const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
	return CreateNamedPipeA(l->name, open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_BYTES,
	                        PIPE_BUFFER_BYTES, 0, &sa);
}

bool
mcp_transport_listen(struct mcp_listener *l, unsigned long pid)
{
	memset(l, 0, sizeof(*l));
	l->pipe = INVALID_HANDLE_VALUE;
	snprintf(l->name, sizeof(l->name), "\\\\.\\pipe\\halvorn-mcp-%ld", (long)pid);

	char *sid = admitted_sid_text();
	if (sid == NULL) {
		return false;
	}
	// Protected DACL: full access for the admitted user only, network logons
	// denied outright.
	char sddl[256];
	snprintf(sddl, sizeof(sddl), "D:P(D;;GA;;;NU)(A;;GA;;;%s)", sid);
	LocalFree(sid);
	if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &l->descriptor, NULL)) {
		U_LOG_E("[mcp-transport] security descriptor %s rejected: %lu", sddl, GetLastError());
		l->descriptor = NULL;
		return false;
	}
	l->pipe = create_instance(l, true);
	if (l->pipe == INVALID_HANDLE_VALUE) {
		U_LOG_E("[mcp-transport] CreateNamedPipe(%s) failed: %lu", l->name, GetLastError());
		LocalFree(l->descriptor);
		l->descriptor = NULL;
		return false;
	}
	U_LOG_I("[mcp-transport] listening on %s", l->name);
	return true;
}

// Waits for an overlapped operation in slices; cancels it when closing is set.
// Returns the GetOverlappedResult outcome.
static bool
wait_overlapped(HANDLE h, OVERLAPPED *ov, volatile LONG *closing, DWORD *out_moved, uint64_t deadline_ms)
{
	for (;;) {
		DWORD slice = WAIT_SLICE_MS;
		if (deadline_ms != 0) {
			const uint64_t now = GetTickCount64();
			if (now >= deadline_ms) {
				CancelIoEx(h, ov);
				GetOverlappedResult(h, ov, out_moved, TRUE);
				return false;
			}
			if (deadline_ms - now < slice) {
				slice = (DWORD)(deadline_ms - now);
			}
		}
		const DWORD w = WaitForSingleObject(ov->hEvent, slice);
		if (w == WAIT_OBJECT_0) {
			return GetOverlappedResult(h, ov, out_moved, FALSE) != 0;
		}
		if (w != WAIT_TIMEOUT || InterlockedCompareExchange(closing, 0, 0) != 0) {
			CancelIoEx(h, ov);
			// The cancel completes the operation; its outcome no longer matters.
			GetOverlappedResult(h, ov, out_moved, TRUE);
			return false;
		}
	}
}

struct mcp_conn *
mcp_transport_accept(struct mcp_listener *l)
{
	for (;;) {
		if (l->pipe == INVALID_HANDLE_VALUE || InterlockedCompareExchange(&l->closing, 0, 0) != 0) {
			return NULL;
		}
		OVERLAPPED ov = {0};
		ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
		if (ov.hEvent == NULL) {
			return NULL;
		}
		bool connected = false;
		if (ConnectNamedPipe(l->pipe, &ov)) {
			connected = true;
		} else {
			const DWORD error = GetLastError();
			if (error == ERROR_PIPE_CONNECTED) {
				connected = true;
			} else if (error == ERROR_IO_PENDING) {
				DWORD unused = 0;
				connected = wait_overlapped(l->pipe, &ov, &l->closing, &unused, 0);
			}
		}
		CloseHandle(ov.hEvent);
		if (!connected || InterlockedCompareExchange(&l->closing, 0, 0) != 0) {
			return NULL;
		}

		HANDLE client = l->pipe;
		l->pipe = create_instance(l, false);
		if (l->pipe == INVALID_HANDLE_VALUE) {
			U_LOG_E("[mcp-transport] CreateNamedPipe(%s) re-arm failed: %lu", l->name, GetLastError());
		}

		unsigned long pid = 0;
		if (!client_admitted(client, &pid)) {
			U_LOG_W("[mcp] client process %lu is not run by the user of this application; rejecting connection",
			        pid);
			DisconnectNamedPipe(client);
			CloseHandle(client);
			continue;
		}
		struct mcp_conn *c = (struct mcp_conn *)calloc(1, sizeof(*c));
		if (c == NULL) {
			DisconnectNamedPipe(client);
			CloseHandle(client);
			continue;
		}
		c->pipe = client;
		return c;
	}
}

void
mcp_transport_listener_cancel(struct mcp_listener *l)
{
	InterlockedExchange(&l->closing, 1);
	if (l->pipe != INVALID_HANDLE_VALUE) {
		CancelIoEx(l->pipe, NULL);
	}
}

void
mcp_transport_listener_release(struct mcp_listener *l)
{
	if (l->pipe != INVALID_HANDLE_VALUE) {
		CloseHandle(l->pipe);
		l->pipe = INVALID_HANDLE_VALUE;
	}
	if (l->descriptor != NULL) {
		LocalFree(l->descriptor);
		l->descriptor = NULL;
	}
}

static bool
move_bytes(struct mcp_conn *c, void *data, size_t size, bool write, uint64_t deadline_ms)
{
	uint8_t *p = (uint8_t *)data;
	while (size > 0) {
		if (InterlockedCompareExchange(&c->closing, 0, 0) != 0) {
			return false;
		}
		if (deadline_ms != 0 && GetTickCount64() >= deadline_ms) {
			return false;
		}
		OVERLAPPED ov = {0};
		ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
		if (ov.hEvent == NULL) {
			return false;
		}
		const DWORD step = size > 0x40000000u ? 0x40000000u : (DWORD)size;
		DWORD moved = 0;
		BOOL ok = write ? WriteFile(c->pipe, p, step, NULL, &ov) : ReadFile(c->pipe, p, step, NULL, &ov);
		bool done;
		if (ok) {
			done = GetOverlappedResult(c->pipe, &ov, &moved, TRUE) != 0;
		} else if (GetLastError() == ERROR_IO_PENDING) {
			done = wait_overlapped(c->pipe, &ov, &c->closing, &moved, deadline_ms);
		} else {
			done = false;
		}
		CloseHandle(ov.hEvent);
		if (!done || moved == 0) {
			return false;
		}
		p += moved;
		size -= moved;
	}
	return true;
}

bool
mcp_transport_read(struct mcp_conn *c, void *data, size_t size)
{
	return move_bytes(c, data, size, false, 0);
}

bool
mcp_transport_write(struct mcp_conn *c, const void *data, size_t size)
{
	return move_bytes(c, (void *)data, size, true, 0);
}

bool
mcp_transport_write_deadline(struct mcp_conn *c, const void *data, size_t size, uint64_t start_ms, uint32_t deadline_ms)
{
	if (move_bytes(c, (void *)data, size, true, start_ms + deadline_ms)) {
		return true;
	}
	mcp_transport_cancel(c);
	return false;
}

void
mcp_transport_cancel(struct mcp_conn *c)
{
	InterlockedExchange(&c->closing, 1);
	CancelIoEx(c->pipe, NULL);
}

void
mcp_transport_close(struct mcp_conn *c)
{
	if (c == NULL) {
		return;
	}
	mcp_transport_cancel(c);
	DisconnectNamedPipe(c->pipe);
	CloseHandle(c->pipe);
	free(c);
}
