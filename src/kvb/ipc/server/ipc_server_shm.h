// The service's side of the per-client shared memory: creating a block and
// filling it from the service's devices.
#pragma once

#include "ipc_shared_memory.h"

KVB_EXTERN_C_BEGIN

// What the service fills a block from: its device table and origin list
// (both without gaps or with NULL gaps, 32 entries each) and the system
// devices for the head and the roles.
struct ipc_shm_source
{
	kvb_device *devices[IPC_SHARED_MAX_DEVICES];
	kvb_tracking_origin *origins[IPC_SHARED_MAX_ORIGINS];
	kvb_system_devices *xsysd;
	int64_t now_ns;
};

// Creates an anonymous page-file mapping of size bytes, denying guests and
// anonymous users, and maps all of it read-write. 0 or -1 (nothing left
// open).
kvb_result
ipc_shmem_create(size_t size, HANDLE *out_handle, void **out_map);

// Where one device record's inputs were written in the block's input table.
struct ipc_shm_input_range
{
	uint32_t first;
	uint32_t count;
};

// Fills a zeroed block from src; version last. Returns the number of
// devices written. With out_ranges (IPC_SHARED_MAX_DEVICES entries, may be
// NULL) each record's input range is kept there, by record index.
uint32_t
ipc_shm_fill(struct ipc_shared_memory *ism, const struct ipc_shm_source *src, struct ipc_shm_input_range *out_ranges);

KVB_EXTERN_C_END
