// One connection of the runtime library to the service: the message channel
// of the service pipe, the mapped shared memory and the call mutex, held
// across each command's whole exchange so that calls from several
// application threads never interleave on the pipe.
#pragma once

#include "ipc_message_channel.h"
#include "ipc_protocol.h"

#include "os_threading.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

struct ipc_shared_memory;

struct ipc_connection
{
	ipc_message_channel imc;
	struct ipc_shared_memory *ism;
	HANDLE ism_handle;
	// Not recursive: the split commands' callers take it themselves.
	struct os_mutex mutex;
	// The pipe handle was handed to this process instead of opened by it.
	bool adopted;
	// Moves on at each frame call and each change of a space: the device
	// locates of one generation share their answers (ipc_client_locate_cache.h).
	uint64_t generation;
};

// A frame call or a change of a space: earlier locate answers are stale.
static inline void
ipc_connection_next_generation(struct ipc_connection *ipc_c)
{
	__atomic_add_fetch(&ipc_c->generation, 1, __ATOMIC_SEQ_CST);
}

// Connects (adopted handle, then HVN_IPC_HANDLE, then the pipe by name,
// starting the service when it is missing), checks that the pipe's server is
// halvorn-service.exe of this user and session, maps the shared memory,
// checks the service's version and describes this client (description may
// be null; its pid is filled in). On failure nothing is left open: -1 for
// pipe, mapping and mutex failures, KVB_ERROR_IPC_VERSION_SKEW, or the
// service's answer to the description (such as an exhausted class quota).
kvb_result
ipc_client_connection_init(struct ipc_connection *ipc_c,
                           enum u_logging_level log_level,
                           const ipc_client_description *description);

// Closes the channel and destroys the mutex; the mapping is the instance's.
void
ipc_client_connection_fini(struct ipc_connection *ipc_c);

// Offers the client end of an already connected service pipe (from a broker)
// to the next connection. The handle is checked and duplicated; the caller
// keeps its own. A second offer replaces the first.
U_EXPORT void
ipc_client_connection_adopt_handle(HANDLE handle);

// True while an offered handle waits or HVN_IPC_HANDLE is set and not empty.
U_EXPORT bool
ipc_client_connection_has_adopted_handle(void);

// Opens a fresh, un-handshaken connection for another process to adopt,
// without starting the service. -1 (and -1 in *out_handle) on failure.
kvb_result
ipc_client_connection_export(enum u_logging_level log_level, HANDLE *out_handle);

// The steps of the connect, each usable on its own.
HANDLE
ipc_client_duplicate_handle(HANDLE handle);
HANDLE
ipc_client_take_adopted_handle(void);
bool
ipc_client_socket_connect(struct ipc_connection *ipc_c);
HANDLE
ipc_open_pipe_busy_retry(enum u_logging_level log_level, const char *name);
// The wait for a busy pipe's next free instance (WaitNamedPipeA; NULL puts
// it back). A test stands in one that ends at once, as the wait does when
// another client takes the freed instance first.
typedef BOOL (*ipc_pipe_wait_fn)(const char *name, DWORD timeout_ms);
void
ipc_client_set_pipe_wait(ipc_pipe_wait_fn fn);
HANDLE
ipc_connect_pipe(enum u_logging_level log_level, const char *name);
bool
ipc_client_set_pipe_message_mode(HANDLE pipe, enum u_logging_level log_level);
// -1, logged with the server's pid and path, unless the server end of pipe
// belongs to halvorn-service.exe of this user and session.
kvb_result
ipc_client_check_server(HANDLE pipe, enum u_logging_level log_level);
// The environment a launched service gets: this process's system variables
// and what Wine needs, none of our own switches. A block of wide strings
// ending in an empty one; free() it.
wchar_t *
ipc_client_launch_environment(void);

KVB_EXTERN_C_END
