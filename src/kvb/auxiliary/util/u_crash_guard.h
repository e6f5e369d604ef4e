// Crash guard for thread bodies: a fault that leaves the guarded function
// unhandled is logged once as "[TERMINATE]" with the thread's stack, then
// continues to the next handler and the process's default handling exactly
// as without the guard. The guard never handles or swallows anything.
#pragma once

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

typedef void *(*u_crash_guard_func_t)(void *user_data);

// Runs fn(user_data) under the guard and returns its result. `thread_name`
// may be NULL ("?" in the log line).
void *
u_crash_guard_run(const char *thread_name, u_crash_guard_func_t fn, void *user_data);

// Logs "<tag> <message> (thread ...)" followed by up to 48 frames of the
// calling thread's stack as one ERROR entry, when the global log level lets
// errors through.
void
u_crash_guard_log_stack(const char *tag, const char *message);

// Installs, once per process, a check at exit: an exit not marked orderly
// logs "[EXIT]" with the exiting thread's stack.
void
u_crash_guard_install_exit_witness(void);

// Marks the process's coming exit as orderly; the witness stays silent.
void
u_crash_guard_mark_orderly_exit(void);

KVB_EXTERN_C_END
