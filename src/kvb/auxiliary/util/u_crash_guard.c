// Crash guard. mingw's g++ has no __try/__except, so the guard frame is a
// small C function that registers its own exception routine in the
// function's unwind information. Windows calls that routine while it
// searches for a handler, only for exceptions that leave the guarded
// function unhandled; it logs and always continues the search, so the
// fault ends exactly where it would without the guard.
#include "u_crash_guard.h"

#include "u_logging.h"

#include <windows.h>

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CRASH_GUARD_MAX_FRAMES 48
#define CRASH_GUARD_LINE_SIZE 512
#define CRASH_GUARD_STACK_TEXT_SIZE 4096

// Exception code of an MSVC C++ throw that no handler caught.
#define EXCEPTION_CODE_MSVC_CXX 0xE06D7363UL
// The same for g++ (mingw) code: its throw raises "GCC" (0x20474343).
#define EXCEPTION_CODE_GCC_CXX 0x20474343UL

// Thread name of the innermost guard on this thread, for the log line.
static _Thread_local const char *t_thread_name;

/*
 *
 * Helpers.
 *
 */

static const char *
describe_code(DWORD code)
{
	switch (code) {
	case EXCEPTION_CODE_MSVC_CXX:
	case EXCEPTION_CODE_GCC_CXX: return "unhandled C++ exception (would terminate the process)";
	case EXCEPTION_ACCESS_VIOLATION: return "access violation";
	case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
	default: return "SEH exception";
	}
}

// File name (no folder) of the module containing `addr` and the offset of
// `addr` from its base. "?" and the raw address when there is no module.
static void
module_of(const void *addr, char *name, size_t name_size, unsigned long long *out_offset)
{
	HMODULE mod = NULL;
	char path[MAX_PATH];

	snprintf(name, name_size, "?");
	*out_offset = (unsigned long long)(uintptr_t)addr;

	if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCSTR)addr, &mod) ||
	    mod == NULL) {
		return;
	}
	DWORD len = GetModuleFileNameA(mod, path, sizeof(path));
	if (len == 0 || len >= sizeof(path)) {
		return;
	}
	const char *base = path;
	for (const char *p = path; *p != '\0'; p++) {
		if (*p == '\\' || *p == '/') {
			base = p + 1;
		}
	}
	snprintf(name, name_size, "%s", base);
	*out_offset = (unsigned long long)((uintptr_t)addr - (uintptr_t)mod);
}


/*
 *
 * Stack logging.
 *
 */

void
u_crash_guard_log_stack(const char *tag, const char *message)
{
	void *frames[CRASH_GUARD_MAX_FRAMES];
	USHORT count = RtlCaptureStackBackTrace(1, CRASH_GUARD_MAX_FRAMES, frames, NULL);

	char text[CRASH_GUARD_STACK_TEXT_SIZE];
	int len = snprintf(text, sizeof(text),
	                   "%s %s (thread %lu, %u frames; symbolise offline: cdb -z <dump> or `ln <module>+<offset>` "
	                   "against the deployed PDBs)",
	                   tag, message, GetCurrentThreadId(), (unsigned)count);
	size_t used = len < 0 ? 0 : ((size_t)len >= sizeof(text) ? sizeof(text) - 1 : (size_t)len);

	for (USHORT i = 0; i < count; i++) {
		char mod[MAX_PATH];
		unsigned long long offset = 0;
		module_of(frames[i], mod, sizeof(mod), &offset);

		char line[MAX_PATH + 64];
		int n = snprintf(line, sizeof(line), "\n    #%02d %s+0x%llx (%p)", (int)i, mod, offset, frames[i]);
		if (n < 0 || (size_t)n >= sizeof(line) || used + (size_t)n >= sizeof(text)) {
			// Does not fit: dropped, the text stays whole lines.
			break;
		}
		memcpy(text + used, line, (size_t)n + 1);
		used += (size_t)n;
	}
	text[used] = '\0';

	if (u_log_get_global_level() <= U_LOGGING_ERROR) {
		u_log(__FILE__, __LINE__, "u_crash_guard_log_stack", U_LOGGING_ERROR, "%s", text);
	}
}


/*
 *
 * Guard frame.
 *
 */

// Exception routine of guarded_call's frame. Registered with @except only,
// so Windows calls it while dispatching, not while unwinding.
__attribute__((used)) static EXCEPTION_DISPOSITION
crash_guard_exception_routine(EXCEPTION_RECORD *rec, void *establisher_frame, CONTEXT *ctx, void *dispatcher_ctx)
{
	(void)establisher_frame;
	(void)ctx;
	(void)dispatcher_ctx;

	if (rec != NULL && (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
		return ExceptionContinueSearch;
	}

	DWORD code = rec != NULL ? rec->ExceptionCode : 0;
	void *addr = rec != NULL ? rec->ExceptionAddress : NULL;
	const char *name = t_thread_name != NULL ? t_thread_name : "?";

	char mod[MAX_PATH];
	unsigned long long offset = 0;
	module_of(addr, mod, sizeof(mod), &offset);

	char line[CRASH_GUARD_LINE_SIZE];
	snprintf(line, sizeof(line),
	         "thread '%s' died: %s code=0x%08lx at %s+0x%llx (%p); propagating unchanged (WER/terminate as before)",
	         name, rec != NULL ? describe_code(code) : "SEH exception", (unsigned long)code, mod, offset, addr);

	u_crash_guard_log_stack("[TERMINATE]", line);

	return ExceptionContinueSearch;
}

// The guard frame. The trailing nop keeps the return address of the call
// out of the epilogue: an address in an epilogue makes the dispatcher skip
// the frame's exception routine.
__attribute__((noinline)) static void *
guarded_call(u_crash_guard_func_t fn, void *user_data)
{
	__asm__ __volatile__(".seh_handler crash_guard_exception_routine, @except\n\t.text");
	void *ret = fn(user_data);
	__asm__ __volatile__("nop");
	return ret;
}

void *
u_crash_guard_run(const char *thread_name, u_crash_guard_func_t fn, void *user_data)
{
	const char *outer = t_thread_name;
	t_thread_name = thread_name;
	void *ret = guarded_call(fn, user_data);
	t_thread_name = outer;
	return ret;
}

/*
 *
 * Exit witness.
 *
 */

static volatile bool g_orderly_exit;
static volatile LONG g_witness_installed;

static void
exit_witness(void)
{
	if (!g_orderly_exit) {
		u_crash_guard_log_stack("[EXIT]",
		                        "unexpected process exit() \xe2\x80\x94 not on the orderly shutdown path; the caller "
		                        "is on this stack");
	}
}

void
u_crash_guard_install_exit_witness(void)
{
	if (InterlockedCompareExchange(&g_witness_installed, 1, 0) == 0) {
		atexit(exit_witness);
	}
}

void
u_crash_guard_mark_orderly_exit(void)
{
	g_orderly_exit = true;
}
