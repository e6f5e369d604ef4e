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

void *
operator new(size_t n)
{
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
