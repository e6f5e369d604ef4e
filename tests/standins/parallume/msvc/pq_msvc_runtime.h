// What a module built with the Microsoft C++ ABI and no Microsoft runtime
// needs (stand-ins of the maker's SDK, which the maker builds with Microsoft's
// compiler): sizes, the Win32 functions the stand-ins call, and the Microsoft
// C++ library's std::exception, so that a thrown runtime_error is what the
// SDK would throw.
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
// The Microsoft C runtime's heap (ucrtbase), where the C++ library's
// std::allocator takes its storage in a module built against it.
__declspec(dllimport) void *malloc(size_t bytes);
__declspec(dllimport) void free(void *memory);
void *
memset(void *to, int value, size_t n);
void *
memcpy(void *to, const void *from, size_t n);
}

// Placement new.
inline void *
operator new(size_t, void *where) noexcept
{
	return where;
}

// std::exception and std::runtime_error as the Microsoft C++ library has
// them: a table pointer (the scalar deleting destructor, what()), the
// message and whether the object owns it. Made from a message, the object
// owns a copy of it on the C runtime's heap, which its destructor frees:
// whoever stops the exception must destroy it, or the copy leaks. The
// library's module counts the objects destroyed and the copies still out
// (pq_sdk_control.h).
char *
pq_msvc_exception_message_copy(const char *what);
void
pq_msvc_exception_destroyed(const char *what, bool owned);
// Ends the process at once, as the Microsoft C++ library does on a broken
// invariant.
[[noreturn]] void
pq_msvc_fail_fast();

namespace std {

class exception
{
public:
	explicit exception(const char *what) : what_(pq_msvc_exception_message_copy(what)), owned_(what_ != nullptr) {}
	exception(const exception &other)
	    : what_(other.owned_ ? pq_msvc_exception_message_copy(other.what_) : other.what_), owned_(other.owned_)
	{
	}
	exception &operator=(const exception &) = delete;
	virtual ~exception() { pq_msvc_exception_destroyed(what_, owned_); }
	virtual const char *
	what() const
	{
		return what_ != nullptr ? what_ : "Unknown exception";
	}

private:
	const char *what_;
	bool owned_;
};

class runtime_error : public exception
{
public:
	explicit runtime_error(const char *what) : exception(what) {}
};

class type_info;
} // namespace std

// Holds a spin lock over `flag` while it lives (no runtime here for a
// mutex).
class pq_msvc_locked
{
public:
	explicit pq_msvc_locked(int &flag) : flag_(flag)
	{
		while (__atomic_exchange_n(&flag_, 1, __ATOMIC_ACQUIRE) != 0) {
		}
	}
	~pq_msvc_locked() { __atomic_store_n(&flag_, 0, __ATOMIC_RELEASE); }
	pq_msvc_locked(const pq_msvc_locked &) = delete;
	pq_msvc_locked &operator=(const pq_msvc_locked &) = delete;

private:
	int &flag_;
};

// std::string as the Microsoft C++ library lays it out in a release build:
// the characters inline while the capacity is below 16, else a pointer to
// them, then the size and the capacity. The declarations give the exports
// that take one their Microsoft names; the stand-ins only read them.
namespace std {

template <class E> struct char_traits
{
};
template <class T> class allocator;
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

// std::allocator as the Microsoft C++ library's release build allocates:
// storage from the C runtime's heap (its operator new is malloc), the
// caller of the module that handed it out gives it back there. Storage of
// 4096 bytes or more is over-aligned to 32 bytes inside a larger block whose
// address is kept in the 8 bytes before the storage; giving it back frees
// that block, after the library's checks of the alignment and of the kept
// address (a failed check ends the process, as the library's does).
constexpr size_t kBigAllocation = 4096;
constexpr size_t kBigAlignment = 32;
constexpr size_t kBigSlack = sizeof(void *) + kBigAlignment - 1;

template <class T> class allocator
{
public:
	static T *
	allocate(size_t n)
	{
		const size_t bytes = n * sizeof(T);
		if (bytes < kBigAllocation) {
			return static_cast<T *>(malloc(bytes));
		}
		const uintptr_t block = reinterpret_cast<uintptr_t>(malloc(bytes + kBigSlack));
		if (block == 0) {
			return nullptr;
		}
		const uintptr_t user = (block + kBigSlack) & ~(uintptr_t)(kBigAlignment - 1);
		reinterpret_cast<uintptr_t *>(user)[-1] = block;
		return reinterpret_cast<T *>(user);
	}
	static void
	deallocate(T *p, size_t n)
	{
		if (p == nullptr || n * sizeof(T) < kBigAllocation) {
			free(p);
			return;
		}
		const uintptr_t user = reinterpret_cast<uintptr_t>(p);
		const uintptr_t block = reinterpret_cast<const uintptr_t *>(p)[-1];
		if (user % kBigAlignment != 0 || block >= user || user - block < sizeof(void *) || user - block > kBigSlack) {
			pq_msvc_fail_fast();
		}
		free(reinterpret_cast<void *>(block));
	}
};

// std::vector in a release build: first, last, end of storage.
template <class T, class A = allocator<T>> class vector
{
public:
	vector() = default;
	vector(vector &&other) : first_(other.first_), last_(other.last_), end_(other.end_)
	{
		other.first_ = other.last_ = other.end_ = nullptr;
	}
	vector(const vector &) = delete;
	vector &operator=(const vector &) = delete;
	~vector() { A::deallocate(first_, capacity()); }

	size_t
	size() const
	{
		return (size_t)(last_ - first_);
	}
	size_t
	capacity() const
	{
		return (size_t)(end_ - first_);
	}
	T &
	operator[](size_t i)
	{
		return first_[i];
	}
	const T &
	operator[](size_t i) const
	{
		return first_[i];
	}
	// Elements stay trivially copyable here (handles, records).
	void
	clear()
	{
		last_ = first_;
	}
	void
	push_back(const T &value)
	{
		if (last_ == end_) {
			const size_t n = size(), room = n == 0 ? 4 : 2 * n;
			T *grown = A::allocate(room);
			for (size_t i = 0; i < n; i++) {
				grown[i] = first_[i];
			}
			A::deallocate(first_, capacity());
			first_ = grown;
			last_ = grown + n;
			end_ = grown + room;
		}
		*last_++ = value;
	}
	// Into storage of exactly n elements when it has less room, as the
	// library's assign does.
	void
	assign(size_t n, const T &value)
	{
		clear();
		if (n > capacity()) {
			A::deallocate(first_, capacity());
			first_ = last_ = A::allocate(n);
			end_ = first_ + n;
		}
		for (size_t i = 0; i < n; i++) {
			push_back(value);
		}
	}

private:
	T *first_ = nullptr;
	T *last_ = nullptr;
	T *end_ = nullptr;
};

// The shared pointers' control block: destroy the object, delete the block,
// then the use and weak counts; the library's (non-trivial) destructor
// follows in the table.
class _Ref_count_base
{
public:
	virtual void
	_Destroy() noexcept = 0;
	virtual void
	_Delete_this() noexcept = 0;
	virtual ~_Ref_count_base() noexcept {}

	void
	_Incref()
	{
		__atomic_add_fetch(&_Uses, 1, __ATOMIC_SEQ_CST);
	}
	void
	_Decref()
	{
		if (__atomic_sub_fetch(&_Uses, 1, __ATOMIC_SEQ_CST) == 0) {
			_Destroy();
			if (__atomic_sub_fetch(&_Weaks, 1, __ATOMIC_SEQ_CST) == 0) {
				_Delete_this();
			}
		}
	}

private:
	unsigned long _Uses = 1;
	unsigned long _Weaks = 1;
};

template <class T> class shared_ptr
{
public:
	shared_ptr() = default;
	shared_ptr(T *ptr, _Ref_count_base *rep) : ptr_(ptr), rep_(rep) {}
	shared_ptr(const shared_ptr &other) : ptr_(other.ptr_), rep_(other.rep_)
	{
		if (rep_ != nullptr) {
			rep_->_Incref();
		}
	}
	shared_ptr &operator=(const shared_ptr &) = delete;
	~shared_ptr()
	{
		if (rep_ != nullptr) {
			rep_->_Decref();
		}
	}
	T *
	get() const
	{
		return ptr_;
	}
	T *
	operator->() const
	{
		return ptr_;
	}
	explicit
	operator bool() const
	{
		return ptr_ != nullptr;
	}

private:
	T *ptr_ = nullptr;
	_Ref_count_base *rep_ = nullptr;
};

} // namespace std
