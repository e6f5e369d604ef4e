#include "pq_msvc_runtime.h"

extern "C" {

int __stdcall _DllMainCRTStartup(void *, unsigned long, void *)
{
	return 1;
}

// Marks code that uses floating point.
int _fltused = 0;

int
_purecall(void)
{
	return 0;
}

void *
memset(void *to, int value, size_t n)
{
	// The volatile store keeps the compiler from turning this loop back into a call to memset
	// itself.
	volatile unsigned char *p = (unsigned char *)to;
	while (n-- > 0) {
		*p++ = (unsigned char)value;
	}
	return to;
}

void *
memcpy(void *to, const void *from, size_t n)
{
	volatile unsigned char *p = (unsigned char *)to;
	const unsigned char *q = (const unsigned char *)from;
	while (n-- > 0) {
		*p++ = *q++;
	}
	return to;
}

// The table of std::type_info that RTTI descriptors point at; nothing here
// calls through it.
extern const void *const pq_msvc_type_info_vtable[2] __asm__("??_7type_info@@6B@");
const void *const pq_msvc_type_info_vtable[2] = {nullptr, nullptr};
}

namespace {
long g_exceptions_destroyed;
long g_exception_messages;
} // namespace

char *
pq_msvc_exception_message_copy(const char *what)
{
	if (what == nullptr) {
		return nullptr;
	}
	size_t n = 0;
	while (what[n] != '\0') {
		n++;
	}
	// Room for the terminator too, so "abc" takes 4 bytes and memcpy copies all 4.
	char *copy = static_cast<char *>(malloc(n + 1));
	if (copy != nullptr) {
		memcpy(copy, what, n + 1);
		__atomic_add_fetch(&g_exception_messages, 1, __ATOMIC_SEQ_CST);
	}
	return copy;
}

void
pq_msvc_exception_destroyed(const char *what, bool owned)
{
	if (owned && what != nullptr) {
		free(const_cast<char *>(what));
		__atomic_sub_fetch(&g_exception_messages, 1, __ATOMIC_SEQ_CST);
	}
	__atomic_add_fetch(&g_exceptions_destroyed, 1, __ATOMIC_SEQ_CST);
}

extern "C" PQ_MSVC_EXPORT long
pq_sdk_exceptions_destroyed()
{
	return __atomic_load_n(&g_exceptions_destroyed, __ATOMIC_SEQ_CST);
}

extern "C" PQ_MSVC_EXPORT long
pq_sdk_exception_messages_live()
{
	return __atomic_load_n(&g_exception_messages, __ATOMIC_SEQ_CST);
}

[[noreturn]] void
pq_msvc_fail_fast()
{
	__fastfail(5); // FAST_FAIL_INVALID_ARG
}

void *
operator new(size_t n)
{
	// A zero-byte request still asks the heap for 1 byte.
	return HeapAlloc(GetProcessHeap(), 0, n != 0 ? n : 1);
}

void
operator delete(void *p) noexcept
{
	if (p != nullptr) {
		HeapFree(GetProcessHeap(), 0, p);
	}
}

void
operator delete(void *p, size_t) noexcept
{
	operator delete(p);
}
