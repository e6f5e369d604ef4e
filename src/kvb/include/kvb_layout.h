// Compile-time checks for records that cross a DLL, the pipe or shared
// memory. Every size and field offset such a record promises is checked next
// to its definition, so a changed layout fails the build instead of a peer.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#define KVB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KVB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define KVB_CHECK_SIZE(type, bytes) KVB_STATIC_ASSERT(sizeof(type) == (bytes), #type " is " #bytes " bytes")
#define KVB_CHECK_OFFSET(type, member, bytes)                                                                          \
	KVB_STATIC_ASSERT(offsetof(type, member) == (bytes), #type "." #member " at byte " #bytes)
