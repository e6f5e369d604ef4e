/*
 * Supplies the version text each shared memory block carries.
 */
#include "ipc_shared_memory.h"

#include "hvn_version.h"

const char *
ipc_shm_version(void)
{
	return "v" HVN_VERSION_STRING;
}
