// String-keyed hash set of caller-visible items. The key of an entry is the
// text of its item; keys compare by length and bytes, so embedded NUL bytes
// count. The set owns only its nodes: items are the caller's, also those
// that u_hashset_add_cstr allocated. Not thread-safe.
#pragma once

#include "kvb_compiler.h"

#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_hashset;

// One allocation of 16 + length + 1 bytes. The set never reads or writes
// `hash`; an owner may embed the item at the end of a larger record and keep
// its own hash of the text there.
struct u_hashset_item
{
	uint64_t hash;
	uint64_t length;
	// `length` bytes of text followed by one NUL byte.
	char text[];
};

#ifdef __cplusplus
static_assert(offsetof(struct u_hashset_item, text) == 16, "text follows the two words");
#else
_Static_assert(offsetof(struct u_hashset_item, text) == 16, "text follows the two words");
#endif

// Called once per former item by u_hashset_clear_with_callback, after the set
// has been emptied (so it may free the item).
typedef void (*u_hashset_callback)(struct u_hashset_item *item, void *priv);

// 0; stores a new empty set, or NULL when memory is exhausted.
int
u_hashset_create(struct u_hashset **out_hashset);

// 0; frees the set (not the items) if *hs_ptr holds one, stores NULL.
int
u_hashset_destroy(struct u_hashset **hs_ptr);

// 0 and *out_item when an entry with exactly these `length` bytes exists,
// else -1 (out untouched).
int
u_hashset_find_str(struct u_hashset *hs, const char *text, uint64_t length, struct u_hashset_item **out_item);

// u_hashset_find_str with strlen(text).
int
u_hashset_find_cstr(struct u_hashset *hs, const char *text, struct u_hashset_item **out_item);

// -1 when an equal entry exists or the item cannot be allocated. Else 0: a
// new zeroed item (hash 0, length, text, NUL) is inserted and returned; the
// caller frees it (free()) after removing it.
int
u_hashset_add_cstr(struct u_hashset *hs, const char *text, struct u_hashset_item **out_item);

// 0; inserts the item under its own text, replacing an entry with the same
// text.
int
u_hashset_add_item(struct u_hashset *hs, struct u_hashset_item *item);

// 0; removes the entry whose key equals the item's text; the item is not
// freed.
int
u_hashset_remove_item(struct u_hashset *hs, struct u_hashset_item *item);

// 0; empties the set, then calls `cb` (may be NULL) once for each former
// item.
int
u_hashset_clear_with_callback(struct u_hashset *hs, u_hashset_callback cb, void *priv);

KVB_EXTERN_C_END
