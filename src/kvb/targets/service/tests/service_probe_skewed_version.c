// The shared-memory version of a service from another build: linked into a
// probe service in place of the shared library's definition.
#include "ipc_shared_memory.h"

const char *
ipc_shm_version(void)
{
	return "v0.0.0-skewed";
}
