// The runtime library's connection to the real service program: the whole
// start-up exchange, the service's class quota as the library sees it, and
// a connection exported by a broker and adopted.
#include "active_runtime.h"
#include "ipc_connection.h"
#include "ipc_shared_memory.h"
#include "kvb_instance.h"
#include "log_capture.h"
#include "program_run.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

// Timeouts in milliseconds for the service to come up and to exit by itself.
const DWORD kStartMs = 30000;
const DWORD kExitMs = 20000;

env_changes
service_env(env_changes extra)
{
	// The base environment for every started service; entries in extra overwrite these by name.
	// The idle exit with its 300 ms delay is what lets expect_idle_exit see the service leave on
	// its own after the last client closes.
	env_changes env = {{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "0"}, {"IPC_EXIT_WHEN_IDLE", "1"},
	                   {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}};
	for (const auto &[k, v] : extra) {
		env[k] = v;
	}
	return env;
}

ipc_client_description
description(const char *name, uint32_t client_class)
{
	// Zero-initialised so that every field other than the name and class starts at zero; snprintf
	// cuts a name longer than application_name.
	ipc_client_description d = {};
	snprintf(d.application_name, sizeof(d.application_name), "%s", name);
	d.client_class = client_class;
	return d;
}

void
finish(ipc_connection *conn)
{
	// Each part is released only when set, and the library's fini runs last. The caller unmaps the
	// shared memory view and closes its handle itself, as ipc_launch_client also does.
	if (conn->ism != NULL) {
		UnmapViewOfFile(conn->ism);
	}
	if (conn->ism_handle != NULL) {
		CloseHandle(conn->ism_handle);
	}
	ipc_client_connection_fini(conn);
}

void
expect_idle_exit(service_process &service)
{
	// The service must exit with 0 within kExitMs; terminated set means the harness had to kill
	// it, and the test fails.
	bool terminated = false;
	EXPECT_EQ(service.wait_exit(kExitMs, &terminated), 0) << service.log_tail();
	EXPECT_FALSE(terminated) << service.log_tail();
}

} // namespace

TEST(ServiceConnection, StartsUpAndMeetsTheClassQuota)
{
	// Cleared so that no handle named in this process's environment is adopted by
	// ipc_client_connection_init instead of a direct connection.
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	// With HVN_MAX_CLIENTS at 2, the log checked at the end shows that the APP class gets one
	// place ("1/1 of class in use").
	ASSERT_TRUE(service.start(service_env({{"HVN_MAX_CLIENTS", "2"}}), kStartMs, &why)) << why;
	{
		ipc_connection app;
		ipc_client_description d = description("first app", IPC_CLIENT_CLASS_APP);
		ASSERT_EQ(ipc_client_connection_init(&app, U_LOGGING_WARN, &d), KVB_SUCCESS) << service.log_tail();
		// adopted is false because this connection was opened directly, not taken over from an
		// exported handle.
		EXPECT_FALSE(app.adopted);
		ASSERT_NE(app.ism, nullptr);
		EXPECT_STREQ(app.ism->version, ipc_shm_version());

		// Two clients at most, so one application: the second is refused
		// by its class and left with nothing open.
		log_capture log;
		ipc_connection late;
		d = description("second app", IPC_CLIENT_CLASS_APP);
		// The refused attempt must leave no pipe, view or mapping handle open, so late needs no
		// finish call.
		EXPECT_EQ(ipc_client_connection_init(&late, U_LOGGING_WARN, &d), KVB_ERROR_CLIENT_QUOTA_REACHED);
		EXPECT_EQ(log.count_containing("Failed to set instance description!"), 1u);
		EXPECT_EQ(late.imc.ipc_handle, INVALID_HANDLE_VALUE);
		EXPECT_EQ(late.ism, nullptr);
		EXPECT_EQ(late.ism_handle, nullptr);
		// The first app is released inside the scope so that the service becomes idle and can
		// exit.
		finish(&app);
	}
	expect_idle_exit(service);
	const std::string log = service.log();
	// The service log must show the admission with its count and the refusal naming the second
	// application.
	EXPECT_NE(log.find("admitted as APP (declared APP; 1/1 of class in use)"), std::string::npos) << log;
	EXPECT_NE(log.find("('second app'): class APP quota 1/1 exhausted"), std::string::npos) << log;
}

TEST(ServiceConnection, ExportedConnectionIsAdoptedAndDeclared)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({}), kStartMs, &why)) << why;
	{
		HANDLE exported = NULL;
		ASSERT_EQ(ipc_client_connection_export(U_LOGGING_WARN, &exported), KVB_SUCCESS);
		// The exported handle becomes the library's pending connection; the next init takes it
		// over instead of connecting anew.
		ipc_client_connection_adopt_handle(exported);
		CloseHandle(exported); // the library holds its own duplicate
		EXPECT_TRUE(ipc_client_connection_has_adopted_handle());

		log_capture log;
		ipc_connection conn;
		ipc_client_description d = description("brokered", IPC_CLIENT_CLASS_APP);
		ASSERT_EQ(ipc_client_connection_init(&conn, U_LOGGING_INFO, &d), KVB_SUCCESS) << service.log_tail();
		EXPECT_TRUE(conn.adopted);
		// Adoption is used up: after init the library no longer holds a pending handle.
		EXPECT_FALSE(ipc_client_connection_has_adopted_handle());
		EXPECT_EQ(log.count_containing("Adopted connection declared to the service as pid " +
		                               std::to_string(GetCurrentProcessId())),
		          1u);
		ASSERT_NE(conn.ism, nullptr);
		EXPECT_STREQ(conn.ism->version, ipc_shm_version());
		finish(&conn);
	}
	expect_idle_exit(service);
}

/*
 * Programs of their own: the library's connection in another folder or
 * process, and an OpenXR application through the loader.
 */

namespace {

bool
starts_with_nocase(const std::string &text, const std::string &prefix)
{
	// Compares only the prefix's length, ignoring case, so a line "env path=..." also matches "ENV
	// PATH=".
	return text.size() >= prefix.size() && _strnicmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The lines of the probe's record that start with prefix.
std::vector<std::string>
probe_lines(const std::string &record, const std::string &prefix)
{
	std::vector<std::string> out;
	for (const std::string &line : split_lines(record)) {
		if (starts_with_nocase(line, prefix)) {
			// The prefix is cut off: the line "CWD C:\x" with the prefix "CWD " yields "C:\x".
			out.push_back(line.substr(prefix.size()));
		}
	}
	return out;
}

// With ignored true, the connection must succeed despite the mismatch; with false, it must fail
// with KVB_ERROR_IPC_VERSION_SKEW and leave nothing open. Either way the mismatch warning is
// logged once.
void
connect_to_skewed_service(bool ignored)
{
	service_process service;
	std::string why;
	// The skewed build is installed in a folder of its own, and registered
	// there as the machine's runtime: the runtime here trusts its service.
	const std::string installed = exe_folder() + "\\service_probe_skewed";
	temp_folder manifest_folder("skewed-runtime");
	// The manifest stays registered for as long as registered lives, and the service is started
	// from the skewed folder.
	active_runtime registered(write_runtime_manifest(manifest_folder.path(), installed + "\\HalvornClient.dll"));
	ASSERT_TRUE(service.start(service_env({}), kStartMs, &why, installed + "\\halvorn-service.exe")) << why;
	{
		log_capture log;
		ipc_connection conn;
		ipc_client_description d = description("skewed", IPC_CLIENT_CLASS_APP);
		kvb_result ret = ipc_client_connection_init(&conn, U_LOGGING_WARN, &d);
		EXPECT_EQ(log.count_containing("Halvorn client library version " + std::string(ipc_shm_version()) +
		                               " does not match service version v0.0.0-skewed"),
		          1u);
		if (ignored) {
			ASSERT_EQ(ret, KVB_SUCCESS);
			// With the option set, the hint to set it is not printed, and the view carries the
			// service's own version string.
			EXPECT_EQ(log.count_containing("Set IPC_IGNORE_VERSION=1"), 0u);
			EXPECT_STREQ(conn.ism->version, "v0.0.0-skewed");
			finish(&conn);
		} else {
			EXPECT_EQ(ret, KVB_ERROR_IPC_VERSION_SKEW);
			EXPECT_EQ(log.count_containing("Set IPC_IGNORE_VERSION=1 to ignore this version conflict"), 1u);
			EXPECT_EQ(conn.imc.ipc_handle, INVALID_HANDLE_VALUE);
			EXPECT_EQ(conn.ism, nullptr);
			EXPECT_EQ(conn.ism_handle, nullptr);
		}
	}
	expect_idle_exit(service);
}

} // namespace

TEST(ServiceConnection, VersionSkewIsRefused)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	// Cleared so that the refusal path runs; the ignoring case needs the option set before its
	// first read, hence its fresh process.
	SetEnvironmentVariableA("IPC_IGNORE_VERSION", NULL);
	connect_to_skewed_service(false);
}

TEST(ServiceConnection, VersionSkewIsIgnoredWhenAsked)
{
	// The option is read once per process.
	if (in_fresh_process({{"IPC_IGNORE_VERSION", "1"}, {"HVN_IPC_HANDLE", std::nullopt}})) {
		return;
	}
	connect_to_skewed_service(true);
}

TEST(ServiceConnection, ApplicationThroughTheLoaderMeetsTheClassQuota)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"HVN_MAX_CLIENTS", "2"}}), kStartMs, &why)) << why;
	{
		// The application asks for a headless session with the display's
		// information: it declares RELAY, whose one place this client holds
		// (a relay shows a window of its own).
		HWND window = CreateWindowExW(0, L"STATIC", L"relay", WS_POPUP | WS_VISIBLE, 0, 0, 32, 32, NULL, NULL,
		                              GetModuleHandleW(NULL), NULL);
		ASSERT_NE(window, (HWND)NULL);
		ipc_connection holder;
		// The holder takes the one RELAY place, so the loader client's own RELAY declaration is
		// refused.
		ipc_client_description d = description("quota holder", IPC_CLIENT_CLASS_RELAY);
		ASSERT_EQ(ipc_client_connection_init(&holder, U_LOGGING_WARN, &d), KVB_SUCCESS) << service.log_tail();

		temp_folder out("loader");
		// The loader takes no XR_RUNTIME_JSON from an elevated process, and
		// under Wine every process is one.
		active_runtime runtime(exe_folder() + "\\Halvorn_win64.json");
		// The child runs in IPC mode with HVN_IPC_HANDLE removed, so it connects by itself and
		// meets the quota; its output goes to out.txt, with a 120 s limit.
		program_result r = run_program(exe_folder() + "\\inproc_loader_client.exe", "Halvorn-DorEvodova.dll",
		                               {{"KVB_FORCE_MODE", "ipc"},
		                                {"HVN_IPC_HANDLE", std::nullopt},
		                                {"OXR_NO_PRINTING_STDERR", "0"}},
		                               out.path() + "\\out.txt", exe_folder(), 120000);
		EXPECT_FALSE(r.timed_out) << r.output;
		// The client reports the refusal as class 3, the service log names the class RELAY, and
		// xrCreateInstance then fails with -10.
		EXPECT_NE(r.output.find("The Halvorn service refused the connection: client quota reached (class 3)"),
		          std::string::npos)
		    << r.output;
		EXPECT_NE(r.output.find("FAILED: xrCreateInstance (-10)"), std::string::npos) << r.output;
		// The holder is released and the window destroyed inside the scope so that the service can
		// go idle.
		finish(&holder);
		DestroyWindow(window);
	}
	expect_idle_exit(service);
	const std::string log = service.log();
	EXPECT_NE(log.find("('inproc_loader_client'): class RELAY quota 1/1 exhausted"), std::string::npos) << log;
}

TEST(ServiceLaunch, FromAFolderWithASpaceWithoutOurSwitches)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	// Any process owning the service's pipe would answer instead of the copy launched here, so the
	// test requires none.
	ASSERT_EQ(service_pipe_owner(), 0u) << "a service runs already";
	temp_folder base("launch");
	// The folder name holds a space, so the launch must quote the program path; the CMDLINE check
	// below expects exactly "\"folder\\halvorn-service.exe\"".
	const std::string folder = base.path() + "\\with space";
	ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), NULL));
	ASSERT_TRUE(CopyFileW(widen(exe_folder() + "\\service_probe\\halvorn-service.exe").c_str(),
	                      widen(folder + "\\halvorn-service.exe").c_str(), FALSE));
	ASSERT_TRUE(CopyFileW(widen(exe_folder() + "\\ipc_launch_client.exe").c_str(),
	                      widen(folder + "\\ipc_launch_client.exe").c_str(), FALSE));
	dp_registration_values values;
	values.id = L"sim-display";
	values.binary = widen(exe_folder() + "\\Halvorn-DorEvodova.dll");
	dp_registration registration(dp_registry_root, values);
	ASSERT_TRUE(registration.ok()) << registration.error();

	// Switches of ours that would loosen the shared service for everyone.
	const char *poisoned[] = {"IPC_RELAXED_CONNECTION_SECURITY", "HVN_ALLOW_UNVERIFIED_CONTROLLER",
	                          "HVN_TEST_EXIT_ON_DISCONNECT", "KVB_COMPOSITOR_NULL", "HALVORN_WORKSPACE_SESSION",
	                          "SIM_DISPLAY_MODE"};
	// The client gets every poisoned switch set to 1 and no HVN_IPC_HANDLE. The launched service's
	// record must show none of the switches, while PATH and SystemRoot still reach it.
	env_changes env = {{"HVN_IPC_HANDLE", std::nullopt}};
	for (const char *name : poisoned) {
		env[name] = "1";
	}
	program_result r = run_program(folder + "\\ipc_launch_client.exe", "", env, base.path() + "\\client.txt",
	                               base.path(), 90000);
	EXPECT_FALSE(r.timed_out) << r.output;
	EXPECT_EQ(r.exit_code, 0) << r.output;
	EXPECT_NE(r.output.find("Launched " + folder + "\\halvorn-service.exe (pid "), std::string::npos) << r.output;

	// The record is read from the launch folder; its lines are prefixed "ENV name=", "CWD ",
	// "CMDLINE " and "PID ".
	const std::string record = read_file(folder + "\\probe-start.txt");
	ASSERT_FALSE(record.empty()) << "the launched service wrote no record\n" << r.output;
	for (const char *name : poisoned) {
		EXPECT_TRUE(probe_lines(record, std::string("ENV ") + name + "=").empty()) << name;
	}
	EXPECT_FALSE(probe_lines(record, "ENV PATH=").empty()) << record;
	EXPECT_FALSE(probe_lines(record, "ENV SystemRoot=").empty()) << record;
	const std::vector<std::string> cwd = probe_lines(record, "CWD ");
	ASSERT_EQ(cwd.size(), 1u) << record;
	// The working directory must be the service's own folder, and the command line only the quoted
	// program path, both compared ignoring case.
	EXPECT_EQ(_stricmp(cwd[0].c_str(), folder.c_str()), 0) << cwd[0];
	const std::vector<std::string> cmdline = probe_lines(record, "CMDLINE ");
	ASSERT_EQ(cmdline.size(), 1u) << record;
	EXPECT_EQ(_stricmp(cmdline[0].c_str(), ("\"" + folder + "\\halvorn-service.exe\"").c_str()), 0) << cmdline[0];

	// The service ends by itself once its only client has gone.
	const std::vector<std::string> pid = probe_lines(record, "PID ");
	ASSERT_EQ(pid.size(), 1u) << record;
	HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, (DWORD)std::stoul(pid[0]));
	if (process != NULL) {
		// Waits up to kExitMs. A service still running is killed with exit code 99 so that it does
		// not outlive the test, and the test fails.
		const bool ended = WaitForSingleObject(process, kExitMs) == WAIT_OBJECT_0;
		if (!ended) {
			TerminateProcess(process, 99);
			WaitForSingleObject(process, 5000);
		}
		EXPECT_TRUE(ended) << "the launched service did not end by itself";
		CloseHandle(process);
	}
}

TEST(ServiceConnection, ChildAdoptsAnExportedConnectionThroughTheVariable)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({}), kStartMs, &why)) << why;
	program_result r;
	{
		// This process brokers: it opens the connection, the child inherits
		// it and is named by HVN_IPC_HANDLE.
		HANDLE exported = NULL;
		ASSERT_EQ(ipc_client_connection_export(U_LOGGING_WARN, &exported), KVB_SUCCESS);
		HANDLE inheritable = NULL;
		// The duplicate is inheritable (TRUE), so a child started with inheritance holds it under
		// the same value; the export is closed once it has been duplicated.
		ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), exported, GetCurrentProcess(), &inheritable, 0, TRUE,
		                            DUPLICATE_SAME_ACCESS));
		CloseHandle(exported);
		// The handle's value in decimal is what HVN_IPC_HANDLE carries; for example, 0x1A4 becomes
		// "420".
		const std::string value = std::to_string((unsigned long long)(uintptr_t)inheritable);
		temp_folder out("adopt");
		r = run_program(exe_folder() + "\\ipc_launch_client.exe", "", {{"HVN_IPC_HANDLE", value}},
		                out.path() + "\\out.txt", "", 60000);
		// This process's copy is closed once run_program has returned.
		CloseHandle(inheritable);
		EXPECT_FALSE(r.timed_out) << r.output;
		EXPECT_EQ(r.exit_code, 0) << r.output;
		EXPECT_NE(r.output.find("HVN_IPC_HANDLE=" + value + " adopted as handle"), std::string::npos) << r.output;
		EXPECT_NE(r.output.find("Adopted connection declared to the service as pid " + std::to_string(r.pid)),
		          std::string::npos)
		    << r.output;
		EXPECT_NE(r.output.find("service version: " + std::string(ipc_shm_version())), std::string::npos)
		    << r.output;
	}
	expect_idle_exit(service);
	const std::string log = service.log();
	// The service log must name this process as the one delegating and the child's pid as the
	// receiver.
	EXPECT_NE(log.find("pid " + std::to_string(GetCurrentProcessId()) + " delegated this connection to pid " +
	                   std::to_string(r.pid)),
	          std::string::npos)
	    << log;
}

TEST(RuntimeLibrary, ExportsTheAdoptionEntryPoints)
{
	// A broker in the application's process hands its connection to the
	// runtime library through these two exports.
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	// Loaded by path from the test's folder and never freed.
	HMODULE dll = LoadLibraryW(widen(exe_folder() + "\\HalvornClient.dll").c_str());
	ASSERT_NE(dll, nullptr);
	using adopt_fn = void (*)(HANDLE);
	using has_fn = bool (*)(void);
	auto adopt = reinterpret_cast<adopt_fn>(reinterpret_cast<void *>(GetProcAddress(dll, "ipc_client_connection_adopt_handle")));
	auto has = reinterpret_cast<has_fn>(
	    reinterpret_cast<void *>(GetProcAddress(dll, "ipc_client_connection_has_adopted_handle")));
	ASSERT_NE(adopt, nullptr);
	ASSERT_NE(has, nullptr);
	EXPECT_FALSE(has());

	const std::string name = "\\\\.\\pipe\\halvorn-test\\exports-" + std::to_string(GetCurrentProcessId());
	// A one-instance message pipe and its client end give two real pipe handles to pass to adopt.
	HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
	                                 1, 1024, 1024, 0, NULL);
	ASSERT_NE(server, INVALID_HANDLE_VALUE);
	HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
	ASSERT_NE(client, INVALID_HANDLE_VALUE);
	adopt(server); // the server end is refused
	// has() tells the two ends apart: it is false after the server end and true after the client
	// end.
	EXPECT_FALSE(has());
	adopt(client);
	EXPECT_TRUE(has());
	CloseHandle(client);
	CloseHandle(server);
	// The library's duplicate stays pending in it until its next instance;
	// the library stays loaded for the rest of this process.
}
