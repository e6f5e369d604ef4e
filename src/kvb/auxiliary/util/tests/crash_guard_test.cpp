// Crash guard, proven in child processes: the shared fresh-process runner
// starts this executable as a child that runs a thread body which faults (or
// not) with or without the guard; the body is named by HVN_CRASH_BODY. The
// parent compares exit codes (the guard must not change how the process ends)
// and reads the child's console log for the one "[TERMINATE]" entry.
#include "child_process.h"
#include "log_capture.h"
#include "os_threading.h"
#include "u_crash_guard.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

/*
 *
 * Child side.
 *
 */

__attribute__((noinline)) void *
body_access_violation(void *)
{
	volatile int *volatile p = nullptr;
	*p = 1;
	return nullptr;
}

__attribute__((noinline)) void *
body_raise(void *)
{
	RaiseException(0xE0000001, 0, 0, nullptr);
	return nullptr;
}

__attribute__((noinline)) void *
body_raise_msvc_cxx(void *)
{
	RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
	return nullptr;
}

__attribute__((noinline)) void *
body_cxx_throw(void *)
{
	throw std::runtime_error("nobody catches this");
}

// Never set: only there so that the recursion has a way out on paper.
volatile bool g_stop_recursion = false;

int recurse(volatile char *prev, int depth);
// Called through a volatile pointer so the compiler can neither turn the
// recursion into a loop nor drop it.
int (*volatile g_recurse)(volatile char *, int) = recurse;

__attribute__((noinline)) int
recurse(volatile char *prev, int depth)
{
	if (g_stop_recursion) {
		return depth;
	}
	volatile char frame[4096];
	frame[0] = prev != nullptr ? prev[0] : 1;
	frame[4095] = (char)depth;
	int r = g_recurse(frame, depth + 1);
	return r + frame[4095];
}

__attribute__((noinline)) void *
body_stack_overflow(void *)
{
	return reinterpret_cast<void *>(intptr_t(g_recurse(nullptr, 0)));
}

__attribute__((noinline)) void *
body_ok(void *arg)
{
	return arg;
}

// Faults inside the body that the body handles itself never reach the guard.
__attribute__((noinline)) void *
body_handled(void *arg)
{
	try {
		throw std::runtime_error("caught inside");
	} catch (const std::exception &) {
	}
	return arg;
}

struct ChildKind
{
	const char *name;
	u_crash_guard_func_t body;
};

const ChildKind child_kinds[] = {
    {"access_violation", body_access_violation},
    {"raise", body_raise},
    {"raise_msvc_cxx", body_raise_msvc_cxx},
    {"cxx_throw", body_cxx_throw},
    {"stack_overflow", body_stack_overflow},
    {"ok", body_ok},
    {"handled", body_handled},
};

struct ChildRun
{
	u_crash_guard_func_t body;
	bool guarded;
	void *result;
};

void *
child_thread(void *p)
{
	auto *run = static_cast<ChildRun *>(p);
	void *arg = reinterpret_cast<void *>(uintptr_t(0x5EED));
	run->result = run->guarded ? u_crash_guard_run("worker", run->body, arg) : run->body(arg);
	return nullptr;
}

int
run_body(bool guarded)
{
	setvbuf(stderr, nullptr, _IONBF, 0);
	// No crash dialog or debugger start: the process ends at once, with or
	// without the guard (Wine otherwise may wait on its crash debugger).
	SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);

	char kind[64];
	DWORD n = GetEnvironmentVariableA("HVN_CRASH_BODY", kind, sizeof(kind));
	if (n == 0 || n >= sizeof(kind)) {
		return 100;
	}
	for (const ChildKind &k : child_kinds) {
		if (strcmp(kind, k.name) != 0) {
			continue;
		}
		ChildRun run{k.body, guarded, nullptr};
		os_thread th;
		if (os_thread_start(&th, child_thread, &run) != 0) {
			return 101;
		}
		os_thread_join(&th);
		printf("returned %p\n", run.result);
		fflush(stdout);
		return 0;
	}
	return 102;
}

int
child_guarded()
{
	return run_body(true);
}

int
child_plain()
{
	return run_body(false);
}


/*
 *
 * Parent side.
 *
 */

struct ChildResult
{
	DWORD exit_code = 0xFFFFFFFF;
	std::string output; // stdout and stderr together
};

// Runs body kind ("access_violation", ...) in a fresh child, guarded or not.
// The children's log files go to a folder of their own, not the prefix's.
ChildResult
spawn_child(const std::string &kind, bool guarded)
{
	static hvn_test::temp_folder home("crash_guard");
	hvn_test::child_result c =
	    hvn_test::run_child(guarded ? "guarded" : "plain", {{"HVN_CRASH_BODY", kind}}, home.path());
	ChildResult r;
	r.exit_code = DWORD(c.exit_code);
	r.output = c.out + c.err;
	return r;
}

size_t
count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
		n++;
	}
	return n;
}

bool
running_on_wine()
{
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(CrashGuard, FaultIsLoggedOnceAndEndsTheProcessAsWithoutTheGuard)
{
	struct Case
	{
		const char *kind;
		const char *description;
		const char *code;
		const char *module; // module of the faulting address, or nullptr
		// Why the row cannot run under Wine, or nullptr.
		const char *wine_gap = nullptr;
	};
	const Case cases[] = {
	    {"access_violation", "access violation", "code=0xc0000005", "test_util_crash_guard.exe+0x"},
	    {"raise", "SEH exception", "code=0xe0000001", nullptr},
	    {"raise_msvc_cxx", "unhandled C++ exception (would terminate the process)", "code=0xe06d7363", nullptr},
	    {"cxx_throw", "unhandled C++ exception (would terminate the process)", "code=0x20474343", nullptr},
	    {"stack_overflow", "stack overflow", "code=0xc00000fd", "test_util_crash_guard.exe+0x",
	     // Wine 10 dispatches the overflow with under 2 KB of stack left, runs
	     // out again inside the dispatcher and ends only the thread
	     // ("virtual_setup_exception stack overflow"), so no handler runs and
	     // the process lives on, with or without the guard.
	     "Wine ends the faulting thread instead of dispatching a stack overflow"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.kind);
		if (c.wine_gap != nullptr && running_on_wine()) {
			printf("[ SKIPPED ROW ] %s: %s\n", c.kind, c.wine_gap);
			continue;
		}
		ChildResult plain = spawn_child(c.kind, false);
		ChildResult guarded = spawn_child(c.kind, true);

		EXPECT_NE(plain.exit_code, 0u) << plain.output;
		EXPECT_EQ(guarded.exit_code, plain.exit_code) << "the guard changed how the process ends";
		EXPECT_EQ(plain.output.find("returned"), std::string::npos) << "the plain body did not fault";
		EXPECT_EQ(guarded.output.find("returned"), std::string::npos) << "the guard swallowed the fault";

		EXPECT_EQ(count_of(plain.output, "[TERMINATE]"), 0u);
		EXPECT_EQ(count_of(guarded.output, "[TERMINATE]"), 1u) << guarded.output;

		std::string died = std::string("[TERMINATE] thread 'worker' died: ") + c.description + " " + c.code + " at ";
		EXPECT_NE(guarded.output.find(died), std::string::npos) << guarded.output;
		EXPECT_NE(guarded.output.find("; propagating unchanged (WER/terminate as before) (thread "),
		          std::string::npos)
		    << guarded.output;
		if (c.module != nullptr) {
			EXPECT_NE(guarded.output.find(died + c.module), std::string::npos) << guarded.output;
		}

		// Frames: "N frames; ..." and then N lines "    #00 module+0x... (addr)".
		size_t at = guarded.output.find(" frames; symbolise offline: cdb -z <dump> or `ln <module>+<offset>` "
		                                "against the deployed PDBs)");
		ASSERT_NE(at, std::string::npos) << guarded.output;
		size_t num_start = guarded.output.rfind(", ", at);
		ASSERT_NE(num_start, std::string::npos);
		int frames = atoi(guarded.output.c_str() + num_start + 2);
		EXPECT_GE(frames, 1);
		EXPECT_LE(frames, 48);
		EXPECT_NE(guarded.output.find("\n    #00 "), std::string::npos) << guarded.output;
		// The faulting body's own module shows up on the stack.
		EXPECT_NE(guarded.output.find(" test_util_crash_guard.exe+0x"), std::string::npos) << guarded.output;
		size_t frame_lines = count_of(guarded.output, "\n    #");
		EXPECT_GE(frame_lines, 1u);
		EXPECT_LE(frame_lines, size_t(frames));
	}
}

TEST(CrashGuard, BodiesThatDoNotFaultReturnTheirResultAndLogNothing)
{
	const char *kinds[] = {"ok", "handled"};
	for (const char *kind : kinds) {
		SCOPED_TRACE(kind);
		ChildResult guarded = spawn_child(kind, true);
		EXPECT_EQ(guarded.exit_code, 0u) << guarded.output;
		EXPECT_EQ(count_of(guarded.output, "[TERMINATE]"), 0u) << guarded.output;
		char want[64];
		snprintf(want, sizeof(want), "returned %p", reinterpret_cast<void *>(uintptr_t(0x5EED)));
		EXPECT_NE(guarded.output.find(want), std::string::npos) << guarded.output;
	}
}

// In-process: the stack text carries the tag, the message, the count and
// one line per frame, as one ERROR entry.
__attribute__((noinline)) void
log_stack_from_here()
{
	u_crash_guard_log_stack("[TAG]", "the message");
	__asm__ __volatile__("nop");
}

TEST(CrashGuardLogStack, OneErrorEntryWithTheFrames)
{
	log_capture log;
	log_stack_from_here();
	const std::vector<log_line> entries = log.all();

	ASSERT_EQ(entries.size(), 1u);
	const log_line &cap = entries[0];
	EXPECT_EQ(cap.level, U_LOGGING_ERROR);
	EXPECT_EQ(cap.func, "u_crash_guard_log_stack");

	char head[128];
	snprintf(head, sizeof(head), "[TAG] the message (thread %lu, ", GetCurrentThreadId());
	EXPECT_EQ(cap.text.rfind(head, 0), 0u) << cap.text;
	EXPECT_LT(cap.text.size(), 4096u);

	int frames = atoi(cap.text.c_str() + strlen(head));
	EXPECT_GE(frames, 2);
	EXPECT_LE(frames, 48);
	// Every captured frame fits here: one line each, numbered in order.
	EXPECT_EQ(count_of(cap.text, "\n    #"), size_t(frames)) << cap.text;
	for (int i = 0; i < frames; i++) {
		char idx[16];
		snprintf(idx, sizeof(idx), "\n    #%02d ", i);
		EXPECT_NE(cap.text.find(idx), std::string::npos) << "frame " << i;
	}
	// The first frame is the caller of u_crash_guard_log_stack, in this exe.
	EXPECT_NE(cap.text.find("\n    #00 test_util_crash_guard.exe+0x"), std::string::npos) << cap.text;
}

} // namespace

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, {{"guarded", child_guarded}, {"plain", child_plain}});
}
