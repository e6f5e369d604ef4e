// One connection of the runtime library to the service: the message channel
// of the service pipe, the mapped shared memory and the call mutex, held
// across each command's whole exchange so that calls from several
// application threads never interleave on the pipe.
#pragma once

#include "ipc_message_channel.h"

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
};

KVB_EXTERN_C_END
