// What a module built with the Microsoft C++ ABI and no Microsoft runtime
// needs (stand-ins of the maker's SDK, which the maker builds with Microsoft's
// compiler): sizes, the Win32 functions the stand-ins call, and the Microsoft
// C++ library's std::exception (msvc_std_exception.h), so that a thrown
// runtime_error is what the SDK would throw.
// pq_msvc_runtime.cpp supplies operator new/delete, _purecall, the DLL
// entry and the memory functions the compiler may call.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define PQ_MSVC_EXPORT __declspec(dllexport)

extern "C" {
__declspec(dllimport) int __stdcall GetSystemMetrics(int index);
__declspec(dllimport) void *__stdcall GetProcessHeap(void);
__declspec(dllimport) void *__stdcall HeapAlloc(void *heap, unsigned long flags, size_t bytes);
__declspec(dllimport) int __stdcall HeapFree(void *heap, unsigned long flags, void *memory);
}

#include "msvc_std_exception.h"

// std::string as the Microsoft C++ library lays it out in a release build:
// the characters inline while the capacity is below 16, else a pointer to
// them, then the size and the capacity. The declarations give the exports
// that take one their Microsoft names; the stand-ins only read them.
namespace std {

template <class E> struct char_traits
{
};
template <class T> class allocator
{
};
template <class E, class T = char_traits<E>, class A = allocator<E>> class basic_string
{
public:
	const E *
	data() const
	{
		return capacity_ < kInline ? chars_.inline_chars : chars_.pointer;
	}
	size_t
	size() const
	{
		return size_;
	}

private:
	static constexpr size_t kInline = 16 / sizeof(E);
	union
	{
		E inline_chars[kInline];
		E *pointer;
	} chars_;
	size_t size_;
	size_t capacity_;
};
using string = basic_string<char>;

} // namespace std
