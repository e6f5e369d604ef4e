// The connection's choice of handle, its check of the pipe's server and the
// environment it gives a service it starts.
#include "active_runtime.h"
#include "child_process.h"
#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "log_capture.h"
#include "pipe_squatter.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {


// Sets (or, for nullptr, removes) a variable for the test's lifetime.
struct scoped_env
{
	std::string name;
	// Passing NULL as the value to SetEnvironmentVariableA deletes the variable, so a nullptr
	// value removes it. The destructor removes it in every case, whatever it held before
	// construction.
	scoped_env(const char *n, const char *value) : name(n) { SetEnvironmentVariableA(n, value); }
	~scoped_env() { SetEnvironmentVariableA(name.c_str(), NULL); }
};

// Formats a handle as the unsigned decimal text that HVN_IPC_HANDLE carries, so that a handle of
// 0x1A4 becomes "420".
std::string
handle_text(HANDLE h)
{
	return std::to_string((unsigned long long)(uintptr_t)h);
}

// One row of the variable's cases: a label for the trace, a builder for the variable's text,
// whether a handle must come back, and a log fragment that must appear exactly once. A nullptr
// fragment skips the log check.
struct handle_case
{
	const char *what;
	// The variable's value, from the fixture's handles.
	std::string (*value)(hvn_test::pipe_pair &pipes, HANDLE event);
	bool adopted;
	const char *log_text;
};

// "minus one" is the text of INVALID_HANDLE_VALUE, and it is logged as a null handle. "event" is a
// real handle that is no pipe. Only the client end of a fresh pipe pair may be taken.
const handle_case handle_cases[] = {
    {"empty", [](hvn_test::pipe_pair &, HANDLE) { return std::string(); }, false, nullptr},
    {"zero", [](hvn_test::pipe_pair &, HANDLE) { return std::string("0"); }, false,
     "HVN_IPC_HANDLE='0' is not a handle value"},
    {"trailing text", [](hvn_test::pipe_pair &, HANDLE) { return std::string("12x"); }, false,
     "HVN_IPC_HANDLE='12x' is not a handle value"},
    {"leading blank", [](hvn_test::pipe_pair &p, HANDLE) { return " " + handle_text(p.client); }, false,
     "is not a handle value"},
    {"minus one", [](hvn_test::pipe_pair &, HANDLE) { return std::string("-1"); }, false,
     "rejected — null handle"},
    {"event", [](hvn_test::pipe_pair &, HANDLE ev) { return handle_text(ev); }, false,
     "rejected — not a named-pipe handle"},
    {"server end", [](hvn_test::pipe_pair &p, HANDLE) { return handle_text(p.server); }, false,
     "rejected — handle is the SERVER end of the pipe"},
    {"client end", [](hvn_test::pipe_pair &p, HANDLE) { return handle_text(p.client); }, true,
     "adopted as handle"},
};

TEST(ipc_client_connection, takes_only_a_client_end_from_the_variable)
{
	// Each row builds its own pipes, event, variable and log capture, so nothing carries over from
	// the row before.
	for (const handle_case &c : handle_cases) {
		SCOPED_TRACE(c.what);
		hvn_test::pipe_pair pipes;
		// A manual-reset, unsignalled, unnamed event, used only as a live handle of the wrong
		// kind.
		HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
		ASSERT_NE(event, nullptr);
		std::string value = c.value(pipes, event);
		// The variable is set before the take reads it, and it is removed when the row's iteration
		// ends.
		scoped_env env("HVN_IPC_HANDLE", value.c_str());
		log_capture log;

		HANDLE taken = ipc_client_take_adopted_handle();

		EXPECT_EQ(taken != NULL, c.adopted);
		// The returned handle differs from pipes.client, and pipes.client still answers
		// GetNamedPipeInfo afterwards. So closing the taken handle leaves the original open.
		if (taken != NULL) {
			// A duplicate: the inherited handle stays the caller's.
			EXPECT_NE(taken, pipes.client);
			DWORD flags = 0;
			EXPECT_TRUE(GetNamedPipeInfo(pipes.client, &flags, NULL, NULL, NULL));
			CloseHandle(taken);
		}
		// The empty row gives no fragment, so only its failure to adopt is checked.
		if (c.log_text != nullptr) {
			EXPECT_EQ(log.count_containing(c.log_text), 1u);
		}
		CloseHandle(event);
	}
}

TEST(ipc_client_connection, offered_handle_rejects_what_is_no_client_end)
{
	hvn_test::pipe_pair pipes;
	HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
	const struct
	{
		HANDLE handle;
		const char *reason;
	} cases[] = {
	    {NULL, "null handle"},
	    {INVALID_HANDLE_VALUE, "null handle"},
	    {event, "not a named-pipe handle"},
	    {pipes.server, "handle is the SERVER end of the pipe"},
	};
	// has_adopted_handle also looks at the variable, as the test below shows, so the variable is
	// removed here. A false result then reflects only the handle that was offered.
	scoped_env env("HVN_IPC_HANDLE", NULL);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reason);
		log_capture log;
		ipc_client_connection_adopt_handle(c.handle);
		// INVALID_HANDLE_VALUE is rejected with the same "null handle" reason as NULL.
		EXPECT_EQ(log.count_containing(std::string("rejected — ") + c.reason), 1u);
		EXPECT_FALSE(ipc_client_connection_has_adopted_handle());
	}
	CloseHandle(event);
}

TEST(ipc_client_connection, offered_handle_wins_over_the_variable_and_is_taken_once)
{
	// Three pairs: the one offered last, the one named by the variable, and the one the second
	// offer replaces.
	hvn_test::pipe_pair offered;
	hvn_test::pipe_pair inherited;
	hvn_test::pipe_pair replaced;
	scoped_env env("HVN_IPC_HANDLE", handle_text(inherited.client).c_str());
	log_capture log;

	// The second offer supersedes the first and logs the replacement exactly once.
	ipc_client_connection_adopt_handle(replaced.client);
	ipc_client_connection_adopt_handle(offered.client);
	EXPECT_EQ(log.count_containing("replacing a previously adopted handle"), 1u);
	EXPECT_TRUE(ipc_client_connection_has_adopted_handle());

	// The channel starts on INVALID_HANDLE_VALUE, so any handle it holds after the connect came
	// from the adoption.
	struct ipc_connection conn = {};
	ipc_message_channel_init(&conn.imc, INVALID_HANDLE_VALUE, U_LOGGING_INFO);
	ASSERT_TRUE(ipc_client_socket_connect(&conn));
	EXPECT_TRUE(conn.adopted);

	// The adopted handle is the offered pipe: what the server end writes
	// arrives on it, in message mode.
	const char hello[] = "hello";
	DWORD written = 0;
	OVERLAPPED ov = {};
	ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
	// The write goes through an OVERLAPPED so that it works whether or not the server end does
	// overlapped I/O. A pending write is waited for until it completes.
	if (!WriteFile(offered.server, hello, sizeof(hello), &written, &ov)) {
		ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
		ASSERT_TRUE(GetOverlappedResult(offered.server, &ov, &written, TRUE));
	}
	CloseHandle(ov.hEvent);
	// The buffer is zeroed and holds 16 bytes, against 6 for "hello" with its terminator, so
	// EXPECT_STREQ reads a terminated string.
	char got[16] = {};
	ASSERT_EQ(ipc_receive(&conn.imc, got, sizeof(got)), KVB_SUCCESS);
	EXPECT_STREQ(got, hello);
	ipc_message_channel_close(&conn.imc);

	// With the variable gone too, a false result shows the connect consumed the offered handle, so
	// it cannot be taken a second time.
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	EXPECT_FALSE(ipc_client_connection_has_adopted_handle());
}

TEST(ipc_client_connection, refuses_a_pipe_served_by_another_program)
{
	// Whoever creates the service's pipe name first is its server; this test
	// program is not the service, so nothing may be sent to it.
	scoped_env env("HVN_IPC_HANDLE", NULL);
	// The test process itself becomes the server of the service's pipe name. The call fails if
	// that name is already served.
	HANDLE squatter = hvn_test::create_server_end(IPC_PIPE_NAME);
	ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << "the service pipe exists already";
	log_capture log;

	struct ipc_connection conn;
	// The log must name this process's pid as the server. The channel must stay invalid and the
	// squatter must receive no bytes.
	EXPECT_EQ(ipc_client_connection_init(&conn, U_LOGGING_INFO, NULL), KVB_ERROR_IPC_FAILURE);

	std::string pid_text = "served by pid " + std::to_string(GetCurrentProcessId());
	EXPECT_EQ(log.count_containing(pid_text), 1u);
	EXPECT_EQ(log.count_containing("which is not the halvorn-service.exe beside this runtime or the registered one"), 1u);
	EXPECT_EQ(conn.imc.ipc_handle, INVALID_HANDLE_VALUE);
	EXPECT_EQ(hvn_test::bytes_waiting(squatter), 0u);
	CloseHandle(squatter);
}

// The per-user runtime entry, which any program of the user may write, set
// for the object's life.
struct user_runtime_entry
{
	// The per-user key under HKEY_CURRENT_USER that holds the ActiveRuntime value.
	static constexpr const wchar_t *kKey = L"Software\\Khronos\\OpenXR\\1";
	explicit user_runtime_entry(const std::string &manifest)
	{
		const std::wstring value = hvn_test::widen(manifest);
		// The byte size counts the terminating wide NUL: a 10-character path gives (10 + 1) × 2 =
		// 22 bytes.
		RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"ActiveRuntime", REG_SZ, value.c_str(),
		                (DWORD)((value.size() + 1) * sizeof(wchar_t)));
	}
	// Only the value is deleted; the key is left in place.
	~user_runtime_entry() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ActiveRuntime"); }
};

TEST(ipc_client_connection, trusts_the_service_by_its_full_path)
{
	// A program called halvorn-service.exe of this user and session, in a
	// folder of its own, serves a pipe first. The name is no proof: only the
	// folder of the runtime the administrator registered makes it the service.
	struct row
	{
		const char *label;
		// Where the machine's registered runtime lives: "impostor" (its
		// library beside the program), "elsewhere" or "none".
		const char *machine;
		const char *library; // the manifest's library_path
		bool user_entry;     // a per-user entry names the program's folder
		bool trusted;
	};
	const row rows[] = {
	    {"no runtime registered", "none", ".\\HalvornClient.dll", false, false},
	    {"the registered runtime lives elsewhere", "elsewhere", ".\\HalvornClient.dll", false, false},
	    {"only the user's entry names its folder", "none", ".\\HalvornClient.dll", true, false},
	    {"a manifest whose library lies elsewhere", "impostor", "..\\HalvornClient.dll", false, false},
	    {"the registered runtime's library beside it", "impostor", ".\\HalvornClient.dll", false, true},
	    {"the same, named as a bare file name", "impostor", "HalvornClient.dll", false, true},
	};
	scoped_env env("HVN_IPC_HANDLE", NULL);
	hvn_test::temp_folder folder("impostor");
	hvn_test::temp_folder other("elsewhere");
	const std::string impostor = folder.path() + "\\halvorn-service.exe";
	// A copy of the squatter program, renamed halvorn-service.exe, placed in a folder of the
	// test's own.
	ASSERT_TRUE(CopyFileA((hvn_test::exe_folder() + "\\hvn_pipe_squatter.exe").c_str(), impostor.c_str(), FALSE));
	const std::string pipe_name = hvn_test::unique_pipe_name("impostor");
	hvn_test::pipe_squatter squatter;
	std::string why;
	ASSERT_TRUE(squatter.start(impostor, pipe_name, &why)) << why;
	// One connection: the check asks only who serves it.
	HANDLE pipe = CreateFileA(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
	// The same connection serves every row, since the check reads only the server process behind
	// the pipe.
	ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();

	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Rows other than "impostor" write their manifest to the other folder. For "none" it is
		// never registered.
		const std::string manifest_folder = std::string(r.machine) == "impostor" ? folder.path() : other.path();
		const std::string manifest = hvn_test::write_runtime_manifest(manifest_folder, r.library);
		// Nothing is registered for the machine in the "none" rows.
		hvn_test::active_runtime machine(std::string(r.machine) != "none" ? manifest : std::string());
		// The user entry always names the impostor's folder. In its row, the machine has no
		// runtime registered.
		std::unique_ptr<user_runtime_entry> user;
		if (r.user_entry) {
			user = std::make_unique<user_runtime_entry>(
			    hvn_test::write_runtime_manifest(folder.path(), "HalvornClient.dll"));
		}
		log_capture log;
		// Trust comes only from the "impostor" rows whose library path resolves beside the
		// program, given as ".\\" or as a bare file name. "..\\" points outside the folder and is
		// refused.
		EXPECT_EQ(ipc_client_check_server(pipe, U_LOGGING_INFO), r.trusted ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE);
		// The refusal line names the squatter's pid and then, in parentheses, the path of its
		// program.
		EXPECT_EQ(log.count_containing("served by pid " + std::to_string(squatter.pid()) + " ("), r.trusted ? 0u : 1u);
		EXPECT_EQ(log.count_containing("\\halvorn-service.exe), which is not the halvorn-service.exe beside this "
		                               "runtime or the registered one: refusing to talk to it"),
		          r.trusted ? 0u : 1u);
	}
	CloseHandle(pipe);
	squatter.stop();
}

// With the variable removed and no server on the pipe, the export's CreateFileA fails.
TEST(ipc_client_connection, export_without_a_service_fails_with_minus_one)
{
	scoped_env env("HVN_IPC_HANDLE", NULL);
	log_capture log;
	HANDLE out = NULL;
	EXPECT_EQ(ipc_client_connection_export(U_LOGGING_INFO, &out), KVB_ERROR_IPC_FAILURE);
	// On failure, the out handle is set to INVALID_HANDLE_VALUE rather than left at NULL.
	EXPECT_EQ(out, (HANDLE)(intptr_t)-1);
	EXPECT_EQ(log.count_containing("ipc_client_connection_export: CreateFileA("), 1u);
	// A NULL out pointer also returns the failure code.
	EXPECT_EQ(ipc_client_connection_export(U_LOGGING_INFO, NULL), KVB_ERROR_IPC_FAILURE);
}

TEST(ipc_client_connection, waits_for_an_absent_pipe_only_while_a_service_lives)
{
	struct row
	{
		const char *label;
		bool service_mutex; // a service instance is alive
		bool pipe_appears;  // it posts its pipe during the wait
		bool connected;
		size_t wait_lines, connected_lines;
	};
	const row rows[] = {
	    {"no service: no wait", false, false, false, 0, 0},
	    {"a service that never posts its pipe", true, false, false, 1, 0},
	    {"a service that posts its pipe meanwhile", true, true, true, 1, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const std::string name = hvn_test::unique_pipe_name("absent");
		// The named mutex stands in for a living service instance. Only while it exists does an
		// absent pipe start the 5000 ms wait.
		HANDLE mutex = r.service_mutex ? CreateMutexW(NULL, FALSE, L"Local\\Halvorn.Service.Singleton") : NULL;
		HANDLE server = INVALID_HANDLE_VALUE;
		std::thread poster;
		if (r.pipe_appears) {
			// The pipe is posted after 600 ms, well inside the 5000 ms wait, so the retry
			// connects.
			poster = std::thread([&] {
				std::this_thread::sleep_for(std::chrono::milliseconds(600));
				server = hvn_test::create_server_end(name);
			});
		}
		log_capture log;
		HANDLE pipe = ipc_open_pipe_busy_retry(U_LOGGING_INFO, name.c_str());
		// The error is read at once, before the join or the checks can overwrite it.
		const DWORD err = GetLastError();
		// The join comes first, so `server` is written before it is read and closed.
		if (poster.joinable()) {
			poster.join();
		}
		EXPECT_EQ(pipe != INVALID_HANDLE_VALUE, r.connected);
		if (!r.connected) {
			// A pipe that never appears ends with ERROR_FILE_NOT_FOUND, whether or not the wait
			// ran.
			EXPECT_EQ(err, (DWORD)ERROR_FILE_NOT_FOUND);
		}
		EXPECT_EQ(log.count_containing("not posted yet but a service instance is alive (starting or relaunching) — "
		                               "waiting up to 5000 ms"),
		          r.wait_lines);
		EXPECT_EQ(log.count_containing("was unavailable, connected after ~"), r.connected_lines);
		if (pipe != INVALID_HANDLE_VALUE) {
			CloseHandle(pipe);
		}
		if (server != INVALID_HANDLE_VALUE) {
			CloseHandle(server);
		}
		if (mutex != NULL) {
			CloseHandle(mutex);
		}
	}
}

TEST(ipc_client_connection, busy_pipe_is_given_up_without_starting_a_service)
{
	// One instance, taken by another client: every open finds it busy.
	const std::string name = hvn_test::unique_pipe_name("busy");
	HANDLE server = hvn_test::create_server_end(name);
	ASSERT_NE(server, INVALID_HANDLE_VALUE);
	// The only instance is now held by this client, so every later open is refused as busy.
	HANDLE other = hvn_test::connect_client_end(name, 2000);
	ASSERT_NE(other, INVALID_HANDLE_VALUE);
	log_capture log;

	EXPECT_EQ(ipc_connect_pipe(U_LOGGING_INFO, name.c_str()), INVALID_HANDLE_VALUE);

	EXPECT_EQ(log.count_containing("still busy after 5000 ms, giving up"), 1u);
	// 231 is ERROR_PIPE_BUSY, the error the last open returned.
	EXPECT_EQ(log.count_containing("failed: 231"), 1u);
	// A busy pipe means a server exists, so no launch is tried.
	EXPECT_EQ(log.count_containing("Trying to launch"), 0u);
	CloseHandle(other);
	CloseHandle(server);
}

// The pipe's one instance is freed and taken again by another client at
// once, over and over: every wait for it ends early and every open finds it
// busy. The retry counts the time it really waited and gives up after 5 s of
// it, not after ten short waits.
TEST(ipc_client_connection, busy_pipe_re_taken_at_once_is_waited_for_five_seconds)
{
	const std::string name = hvn_test::unique_pipe_name("retaken");
	HANDLE server = hvn_test::create_server_end(name);
	ASSERT_NE(server, INVALID_HANDLE_VALUE);
	HANDLE other = hvn_test::connect_client_end(name, 2000);
	ASSERT_NE(other, INVALID_HANDLE_VALUE);
	// Static, so the capture-less lambda below can reach it and still convert to the plain
	// function pointer the hook takes. It is reset because the static outlives earlier runs.
	static std::atomic<int> waits{0};
	waits = 0;
	// Each wait returns TRUE after 20 ms, as if an instance had come free. The open that follows
	// still finds the pipe busy.
	ipc_client_set_pipe_wait([](const char *, DWORD) -> BOOL {
		waits++;
		Sleep(20); // an instance came free and was taken again
		return TRUE;
	});
	log_capture log;
	const auto start = std::chrono::steady_clock::now();
	HANDLE pipe = ipc_open_pipe_busy_retry(U_LOGGING_INFO, name.c_str());
	const DWORD err = GetLastError();
	const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// The default wait is restored before the checks, so the hook cannot reach the other tests.
	ipc_client_set_pipe_wait(NULL);

	EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
	EXPECT_EQ(err, (DWORD)ERROR_PIPE_BUSY);
	// At 20 ms a wait, 4.9 s means about 245 waits, far more than ten.
	EXPECT_GE(waited, 4.9) << "gave up after " << waits << " waits";
	EXPECT_EQ(log.count_containing("still busy after 5000 ms, giving up"), 1u);
	CloseHandle(other);
	CloseHandle(server);
}

// Splits an environment block into NUL-terminated wide entries that end at an empty one.
// L"A=1\0B=2\0\0" gives {"A=1", "B=2"}. Each character is narrowed by a plain cast.
std::vector<std::string>
block_entries(const wchar_t *block)
{
	std::vector<std::string> out;
	for (const wchar_t *e = block; *e != L'\0'; e += wcslen(e) + 1) {
		std::string s;
		for (const wchar_t *c = e; *c != L'\0'; c++) {
			s.push_back((char)*c);
		}
		out.push_back(s);
	}
	return out;
}

TEST(ipc_client_connection, launched_service_gets_no_switches_of_ours)
{
	// Each of these six names is set to "1" in this process before the launch block is built.
	const char *poisoned[] = {"IPC_RELAXED_CONNECTION_SECURITY", "HVN_ALLOW_UNVERIFIED_CONTROLLER",
	                          "HVN_TEST_EXIT_ON_DISCONNECT", "KVB_COMPOSITOR_NULL", "HALVORN_ANYTHING",
	                          "SIM_DISPLAY_WIDTH"};
	std::vector<std::unique_ptr<scoped_env>> set;
	for (const char *name : poisoned) {
		set.push_back(std::make_unique<scoped_env>(name, "1"));
	}
	scoped_env keep("DISPLAY", ":99");

	// The block is allocated by the callee and released here with free.
	wchar_t *block = ipc_client_launch_environment();
	ASSERT_NE(block, nullptr);
	std::vector<std::string> entries = block_entries(block);
	free(block);

	auto has_name = [&](const std::string &name) {
		for (const std::string &e : entries) {
			// Names are matched case-insensitively as a "NAME=" prefix, the way Windows treats
			// environment names.
			if (_strnicmp(e.c_str(), (name + "=").c_str(), name.size() + 1) == 0) {
				return true;
			}
		}
		return false;
	};
	for (const char *name : poisoned) {
		EXPECT_FALSE(has_name(name)) << name;
	}
	// PATH and SystemRoot pass through, and so does DISPLAY, which this test sets itself.
	EXPECT_TRUE(has_name("PATH"));
	EXPECT_TRUE(has_name("SystemRoot"));
	EXPECT_TRUE(has_name("DISPLAY"));
}

} // namespace
