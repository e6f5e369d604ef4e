// The boundary to the maker's SDK for exceptions. The SDK throws Microsoft
// C++ exceptions (structured exceptions with the code 0xE06D7363); a g++
// `catch` never sees them and the process would die. pq_sdk_call runs one
// SDK call under a structured-exception frame (pq_sdk_guard.c, built for the
// Microsoft ABI) that stops exactly those exceptions, after the SDK's own
// frames have been unwound, and reports what was thrown. As the catcher, it
// destroys the thrown object (which may own memory, as a std::runtime_error
// owns its message). Anything else (access violations) passes on as before.
//
// The function run must not own anything that needs destroying: frames
// between the guard and the SDK are unwound without running g++ cleanups.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PQ_SDK_CXX_EXCEPTION 0xE06D7363u

typedef struct pq_sdk_fault
{
	uint32_t code;         // 0 when nothing was thrown
	bool std_exception;    // the thrown object is a std::exception
	char what[256];        // its what(), else the thrown type's name
	char type[128];        // the thrown type's decorated name (".?AV...")
} pq_sdk_fault;

// Runs fn(arg); true when it returned, false when it threw (fault filled
// when not null).
bool
pq_sdk_call(void (*fn)(void *arg), void *arg, pq_sdk_fault *fault);

#ifdef __cplusplus
}

#include <type_traits>

// pq_sdk_guarded([&] { ... SDK calls ... }, &fault): the same for a lambda.
template <typename F>
bool
pq_sdk_guarded(F &&f, pq_sdk_fault *fault = nullptr)
{
	using T = typename std::remove_reference<F>::type;
	return pq_sdk_call([](void *p) { (*static_cast<T *>(p))(); }, (void *)&f, fault);
}
#endif
