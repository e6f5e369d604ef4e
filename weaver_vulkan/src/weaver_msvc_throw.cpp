// Built with clang for x86_64-pc-windows-msvc and linked into the mingw
// library; it imports the throw machinery from the Microsoft C++ runtime
// (vcruntime140.dll).
#include "msvc_std_exception.h"
#include "weaver_msvc_throw.h"

typedef unsigned long long size_t;

extern "C" {
__declspec(dllimport) void *__stdcall GetProcessHeap(void);
__declspec(dllimport) int __stdcall HeapFree(void *heap, unsigned long flags, void *memory);

// The table RTTI type descriptors point at; only their names are compared.
extern const void *const weaver_type_info_vtable[2] __asm__("??_7type_info@@6B@");
const void *const weaver_type_info_vtable[2] = {nullptr, nullptr};
}

// The deleting destructors of the exception classes refer to it; a thrown
// object is never on the heap.
void
operator delete(void *p, size_t) noexcept
{
	if (p != nullptr) {
		HeapFree(GetProcessHeap(), 0, p);
	}
}

extern "C" void
weaver_throw_runtime_error(const char *what)
{
	throw std::runtime_error(what);
}
