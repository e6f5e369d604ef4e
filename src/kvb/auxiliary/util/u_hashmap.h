// Hash map from a 64-bit key to a caller-owned pointer. Not thread-safe: a
// user that shares one between threads guards it with its own lock. The map
// never frees the values.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_hashmap_u64;

// Called once per entry by u_hashmap_u64_for_each.
typedef void (*u_hashmap_u64_foreach_callback)(uint64_t key, const void *value, void *priv);

// Called once per former value by u_hashmap_u64_clear_with_callback, after
// the map has been emptied (so it may free the value).
typedef void (*u_hashmap_u64_callback)(void *value, void *priv);

// 0; stores a new empty map, or NULL when memory is exhausted.
int
u_hashmap_u64_create(struct u_hashmap_u64 **out_hashmap);

// 0; frees the map (not the values) if *hmap_ptr holds one, stores NULL.
int
u_hashmap_u64_destroy(struct u_hashmap_u64 **hmap_ptr);

// 0 and *out_item when the key is present; -1 when absent (out untouched).
int
u_hashmap_u64_find(struct u_hashmap_u64 *hmap, uint64_t key, void **out_item);

// 0; adds the key, or replaces the value of a present key.
int
u_hashmap_u64_insert(struct u_hashmap_u64 *hmap, uint64_t key, void *value);

// 0 whether or not the key was present.
int
u_hashmap_u64_remove(struct u_hashmap_u64 *hmap, uint64_t key);

// Calls `cb` once per entry; nothing when the map or `cb` is NULL. The map
// must not be changed from inside the callback.
void
u_hashmap_u64_for_each(const struct u_hashmap_u64 *hmap, u_hashmap_u64_foreach_callback cb, void *priv);

// 0; empties the map, then calls `cb` (may be NULL) once for each former
// value.
int
u_hashmap_u64_clear_with_callback(struct u_hashmap_u64 *hmap, u_hashmap_u64_callback cb, void *priv);

KVB_EXTERN_C_END
