// The answers of a frame's repeated device locates (ipc_client_locate_cache.h).
#include "ipc_client_locate_cache.h"

#include <string.h>

// Looks up and stores the answers to device locates in a fixed table of IPC_LOCATE_CACHE_SIZE
// entries. A lookup scans every entry and needs it to be valid, from the same generation and with
// an equal key; the offset pose is compared byte by byte with memcmp. Stores go round-robin
// through next modulo the size, so with four entries the fifth store overwrites the first.
static bool
same_key(const struct ipc_locate_key *a, const struct ipc_locate_key *b)
{
	return a->base_space_id == b->base_space_id && a->device_id == b->device_id &&
	       a->at_timestamp_ns == b->at_timestamp_ns && memcmp(&a->base_offset, &b->base_offset, sizeof(a->base_offset)) == 0;
}

bool
ipc_locate_cache_find(const struct ipc_locate_cache *cache,
                      const struct ipc_locate_key *key,
                      uint64_t generation,
                      kvb_space_relation *out_relation)
{
	for (uint32_t i = 0; i < IPC_LOCATE_CACHE_SIZE; i++) {
		if (cache->entries[i].valid && cache->entries[i].generation == generation &&
		    same_key(&cache->entries[i].key, key)) {
			*out_relation = cache->entries[i].relation;
			return true;
		}
	}
	return false;
}

void
ipc_locate_cache_store(struct ipc_locate_cache *cache,
                       const struct ipc_locate_key *key,
                       uint64_t generation,
                       const kvb_space_relation *relation)
{
	const uint32_t i = cache->next % IPC_LOCATE_CACHE_SIZE;
	cache->entries[i].valid = true;
	cache->entries[i].key = *key;
	cache->entries[i].generation = generation;
	cache->entries[i].relation = *relation;
	cache->next = i + 1;
}
