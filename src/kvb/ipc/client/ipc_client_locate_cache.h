// The answers of a frame's repeated device locates: the state tracker's
// frame end locates the head in the same space at the same display time
// once per view and once more for the views, each a round trip on the
// client's one pipe. Within one generation of the connection (a frame
// begun or committed, or any space created, destroyed or moved, starts a
// new one) the same question gets the answer the service gave first.
#pragma once

#include "kvb_defines.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_LOCATE_CACHE_SIZE 4

struct ipc_locate_key
{
	uint32_t base_space_id;
	uint32_t device_id;
	kvb_pose base_offset;
	int64_t at_timestamp_ns;
};

struct ipc_locate_cache
{
	struct
	{
		bool valid;
		struct ipc_locate_key key;
		uint64_t generation;
		kvb_space_relation relation;
	} entries[IPC_LOCATE_CACHE_SIZE];
	uint32_t next; // the entry the next store replaces
};

// The answer stored for key in this generation; false when there is none.
bool
ipc_locate_cache_find(const struct ipc_locate_cache *cache,
                      const struct ipc_locate_key *key,
                      uint64_t generation,
                      kvb_space_relation *out_relation);

// Keeps the service's answer for key, replacing the oldest entry.
void
ipc_locate_cache_store(struct ipc_locate_cache *cache,
                       const struct ipc_locate_key *key,
                       uint64_t generation,
                       const kvb_space_relation *relation);

#ifdef __cplusplus
}
#endif
