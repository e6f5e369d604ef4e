// The boundary guard: nothing C++ throws crosses into a C caller. A function
// reachable from C (a plug-in table entry, an export, an extern "C" entry)
// runs its body under it; an exception that reaches it becomes the
// function's failure value (or nothing, for a void function) and one error
// line "<function>: unexpected exception", with ": <text>" appended for a
// std::exception.
//
// Two shapes of the same guard. A body handed over as a lambda:
//
//   return u_guard_call("dp_get_eyes", false, [&] { return get_eyes(dp); });
//
// or a whole function body as a function-try-block, which leaves the body as
// it is:
//
//   extern "C" bool
//   comp_thing_query(struct comp_thing *t, int *out)
//   try {
//   	U_GUARD_TEST_POINT();
//   	...
//   }
//   U_GUARD_CATCH(false)
#pragma once

#ifndef __cplusplus
#error "u_guard.h is for C++ sources: C code has nothing to catch"
#endif

#include "u_logging.h"

#include <exception>

// Logs the exception being handled, naming what. Call only from a catch
// handler.
inline void
u_guard_log_caught(const char *what) noexcept
{
	try {
		throw;
	} catch (const std::exception &e) {
		U_LOG_E("%s: unexpected exception: %s", what, e.what());
	} catch (...) {
		U_LOG_E("%s: unexpected exception", what);
	}
}

// Runs body; its result, or fallback when it throws.
template <typename R, typename F>
R
u_guard_call(const char *what, R fallback, F &&body)
{
	try {
		return body();
	} catch (...) {
		u_guard_log_caught(what);
		return fallback;
	}
}

// Runs body; a throw ends it.
template <typename F>
void
u_guard_call_void(const char *what, F &&body)
{
	try {
		body();
	} catch (...) {
		u_guard_log_caught(what);
	}
}

// The handler of a function-try-block around a guarded function's body:
// logs and returns the function's failure value.
#define U_GUARD_CATCH(fallback)                                                                                        \
	catch (...)                                                                                                    \
	{                                                                                                              \
		u_guard_log_caught(__func__);                                                                          \
		return (fallback);                                                                                     \
	}

// The same for a function that returns nothing.
#define U_GUARD_CATCH_VOID                                                                                             \
	catch (...)                                                                                                    \
	{                                                                                                              \
		u_guard_log_caught(__func__);                                                                          \
	}

// The first statement of a guarded body: lets a test make this function
// throw (u_guard_test_point). Part of hvn_aux; a plug-in that does not link
// it leaves the point out.
#define U_GUARD_TEST_POINT() u_guard_test_point(__func__)

// Throws std::runtime_error("injected exception") when the failure-injection
// switch HVN_TEST_THROW_AT_ENTRY, read once per process, names what (the
// function's own name) or is "*" (every guarded function). Does nothing in
// the shipped build, or when the switch is unset or names another function.
void
u_guard_test_point(const char *what);
