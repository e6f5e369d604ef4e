// An ordered, growable list of borrowed C strings: the list never copies or
// frees the strings. Holds at most UINT32_MAX entries. Not thread-safe.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_string_list;

// A new empty list, or NULL when memory is exhausted.
struct u_string_list *
u_string_list_create(void);

// A NULL array or a count of 0 gives an empty list; otherwise a list of the
// `count` pointers in order. NULL when an element is NULL or memory is
// exhausted (nothing stays allocated).
struct u_string_list *
u_string_list_create_from_array(const char *const *arr, uint32_t count);

// A new list with the same pointers in the same order, or NULL when memory
// is exhausted. `usl` must not be NULL.
struct u_string_list *
u_string_list_copy(const struct u_string_list *usl);

// Frees the list (not the strings) and stores NULL; NULL pointers accepted.
void
u_string_list_destroy(struct u_string_list **list_ptr);

// 1 when appended; -1 for a NULL list, a NULL string, a full list or
// exhausted memory (the list is unchanged then).
int
u_string_list_append(struct u_string_list *usl, const char *str);

// 1 when appended; 0 when an equal string (same length and bytes) is
// already present; -1 as for u_string_list_append.
int
u_string_list_append_unique(struct u_string_list *usl, const char *str);

// Whether an equal string is present. Neither argument may be NULL.
bool
u_string_list_contains(const struct u_string_list *usl, const char *str);

// The array of pointers, valid until the list changes; NULL for a NULL list.
const char *const *
u_string_list_get_data(const struct u_string_list *usl);

// The number of entries; 0 for a NULL list.
uint32_t
u_string_list_get_size(const struct u_string_list *usl);

KVB_EXTERN_C_END
