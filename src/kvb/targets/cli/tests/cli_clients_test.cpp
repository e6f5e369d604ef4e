// `halvorn-cli clients` against the real service with one application
// connected: the listing as text and as its JSON line from the install
// folder (the service verifies the tool's DIAG class by the image beside
// it), the listing refused to the same tool run from another folder or
// declaring another class, and "not connected" once no service runs.
#include "active_runtime.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "kvb_instance.h"
#include "program_run.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

const DWORD kStartMs = 30000;
const DWORD kExitMs = 20000;
const DWORD kRunMs = 60000;

// Runs the tool's clients command with args; its standard output apart
// from its log (standard error), text-mode line ends made plain.
program_result
run_cli(const std::string &exe, const std::string &args, const std::string &out_path)
{
	program_result r = run_program(exe, "clients" + (args.empty() ? "" : " " + args),
	                               {{"HVN_IPC_HANDLE", std::nullopt}}, out_path, "", kRunMs, true);
	std::string plain;
	for (char c : r.output) {
		if (c != '\r') {
			plain += c;
		}
	}
	r.output = plain;
	return r;
}

std::string
format(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

// A copy of the tool in a folder without the service beside it.
struct elsewhere
{
	temp_folder folder{"cli-elsewhere"};
	std::string exe = folder.path() + "\\halvorn-cli.exe";
	bool copied = CopyFileW(widen(exe_folder() + "\\halvorn-cli.exe").c_str(), widen(exe).c_str(), FALSE) != FALSE;
};

const std::string kNotConnectedTail = "  Is halvorn-service running? On Windows, run from a NON-elevated prompt.\n";

} // namespace

TEST(CliClients, ListsTheServicesClientsToTheVerifiedToolOnly)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	elsewhere copy;
	ASSERT_TRUE(copy.copied);
	temp_folder outputs("cli-clients");
	const std::string installed = exe_folder() + "\\halvorn-cli.exe";

	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", "1"},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"IPC_EXIT_WHEN_IDLE", "1"},
	                           {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}},
	                          kStartMs, &why))
	    << why;
	{
		// The one application, holding its connection through the listings.
		ipc_connection app;
		ipc_client_description d = {};
		snprintf(d.application_name, sizeof(d.application_name), "%s", "held app");
		d.client_class = IPC_CLIENT_CLASS_APP;
		ASSERT_EQ(ipc_client_connection_init(&app, U_LOGGING_WARN, &d), KVB_SUCCESS) << service.log_tail();
		const int own = static_cast<int>(GetCurrentProcessId());

		// The application itself may not list the others.
		ipc_client_list list = {};
		EXPECT_EQ(ipc_call_system_get_clients(&app, &list), KVB_ERROR_CLIENT_CLASS_REFUSED);
		EXPECT_EQ(list.count, 0u);

		// Ids count up from 1 in this service: the application has 1, each
		// run of the tool the next.
		uint32_t next_id = 2;
		struct row
		{
			const char *label;
			std::string args;
			bool json;
		};
		const row listing[] = {
		    {"text", "", false},
		    {"declare as last word keeps DIAG", "--declare", false},
		    {"a class nobody has keeps DIAG", "--declare ROOT", false},
		    {"json", "--json", true},
		};
		for (const row &r : listing) {
			SCOPED_TRACE(r.label);
			program_result res = run_cli(installed, r.args, outputs.path() + "\\listing.txt");
			ASSERT_NE(res.pid, 0u) << res.output;
			ASSERT_FALSE(res.timed_out);
			const uint32_t id = next_id++;
			EXPECT_EQ(res.exit_code, 0) << res.output << service.log_tail();
			if (r.json) {
				const std::string want =
				    format("{\"connected\": true, \"workspace_active\": false, \"clients\": ["
				           "{\"id\": 1, \"pid\": %d, \"class\": \"APP\", \"name\": \"held app\", \"active\": false, "
				           "\"visible\": false, \"focused\": false, \"primary\": false, \"io_active\": true}, "
				           "{\"id\": %u, \"pid\": %d, \"class\": \"DIAG\", \"name\": \"halvorn-cli\", \"active\": "
				           "false, \"visible\": false, \"focused\": false, \"primary\": false, \"io_active\": true}]}\n",
				           own, id, static_cast<int>(res.pid));
				EXPECT_EQ(res.output, want);
				cJSON *doc = cJSON_Parse(res.output.c_str());
				ASSERT_NE(doc, nullptr) << "parses as JSON: " << res.output;
				EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(doc, "clients")), 2);
				cJSON_Delete(doc);
				continue;
			}
			const std::string want = "service: connected, workspace_mode=off, clients=2\n" +
			                         format("%-5s %-7s %-14s %-34s %-8s %-3s\n", "id", "pid", "class", "name",
			                                "session", "io") +
			                         format("%-5u %-7d %-14s %-34s %c%c%c      %c%s\n", 1u, own, "APP",
			                                "\"held app\"", '-', '-', '-', 'y', "") +
			                         format("%-5u %-7d %-14s %-34s %c%c%c      %c%s\n", id,
			                                static_cast<int>(res.pid), "DIAG", "\"halvorn-cli\"", '-', '-', '-', 'y',
			                                "  (self)") +
			                         "(this listing includes halvorn-cli's own DIAG connection)\n";
			EXPECT_EQ(res.output, want);
		}

		// Connected, but the listing is the verified tools' alone: the same
		// tool declaring an application, and a copy of it outside the
		// install folder (its DIAG declaration demoted to APP).
		// The copy trusts the service through the registered runtime, as it
		// would on a machine with Halvorn installed; whatever the prefix held
		// before comes back at the end of the block.
		temp_folder manifest_folder("cli-clients-manifest");
		active_runtime registered(write_runtime_manifest(manifest_folder.path(), exe_folder() + "\\HalvornClient.dll"));
		const struct
		{
			const char *label;
			std::string exe;
			std::string args;
			const char *demotion; // the service's line for the copy
		} refused[] = {
		    {"declared APP", installed, "--declare APP", nullptr},
		    {"declared APP, json", installed, "--declare APP --json", nullptr},
		    {"a copy elsewhere", copy.exe, "", "declared DIAG but not a binary in the runtime install directory"},
		    {"a copy elsewhere, json", copy.exe, "--json",
		     "declared DIAG but not a binary in the runtime install directory"},
		};
		for (const auto &r : refused) {
			SCOPED_TRACE(r.label);
			program_result res = run_cli(r.exe, r.args, outputs.path() + "\\refused.txt");
			ASSERT_NE(res.pid, 0u) << res.output;
			ASSERT_FALSE(res.timed_out);
			next_id++;
			EXPECT_EQ(res.exit_code, 2);
			EXPECT_EQ(res.output, "system_get_clients failed: -39\n");
			if (r.demotion != nullptr) {
				EXPECT_NE(service.log().find(format("[CLASS] pid %ld exe='", static_cast<long>(res.pid))),
				          std::string::npos)
				    << service.log_tail();
				EXPECT_NE(service.log().find(r.demotion), std::string::npos) << service.log_tail();
			}
		}

		if (app.ism != NULL) {
			UnmapViewOfFile(app.ism);
		}
		if (app.ism_handle != NULL) {
			CloseHandle(app.ism_handle);
		}
		ipc_client_connection_fini(&app);
	}
	bool terminated = false;
	EXPECT_EQ(service.wait_exit(kExitMs, &terminated), 0) << service.log_tail();
	EXPECT_FALSE(terminated);

	// No service, and none beside the copy to start: not connected, exit 2.
	ASSERT_EQ(service_pipe_owner(), 0u);
	const struct
	{
		const char *label;
		std::string args;
		std::string out;
	} absent[] = {
	    {"text", "", "halvorn-cli clients: not connected to the service (kvb_result=-1).\n" + kNotConnectedTail},
	    {"json", "--json", "{\"connected\": false, \"kvb_result\": -1}\n"},
	};
	for (const auto &r : absent) {
		SCOPED_TRACE(r.label);
		program_result res = run_cli(copy.exe, r.args, outputs.path() + "\\absent.txt");
		ASSERT_NE(res.pid, 0u) << res.output;
		ASSERT_FALSE(res.timed_out);
		EXPECT_EQ(res.exit_code, 2);
		EXPECT_EQ(res.output, r.out);
	}
}

// A client names itself: its name is data in both listings, whatever
// quotes, backslashes and control characters it holds.
TEST(CliClients, AClientsNameStaysItsName)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	temp_folder outputs("cli-names");
	const std::string installed = exe_folder() + "\\halvorn-cli.exe";
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "0"}}, kStartMs, &why)) << why;

	const std::string name = "x\", \"class\": \"CONTROLLER\\\n\x01 y";
	ipc_connection app;
	ipc_client_description d = {};
	snprintf(d.application_name, sizeof(d.application_name), "%s", name.c_str());
	d.client_class = IPC_CLIENT_CLASS_APP;
	ASSERT_EQ(ipc_client_connection_init(&app, U_LOGGING_WARN, &d), KVB_SUCCESS) << service.log_tail();

	program_result json = run_cli(installed, "--json", outputs.path() + "\\json.txt");
	ASSERT_FALSE(json.timed_out);
	EXPECT_EQ(json.exit_code, 0) << json.output;
	cJSON *doc = cJSON_Parse(json.output.c_str());
	ASSERT_NE(doc, nullptr) << "parses as JSON: " << json.output;
	const cJSON *clients = cJSON_GetObjectItemCaseSensitive(doc, "clients");
	ASSERT_EQ(cJSON_GetArraySize(clients), 2) << json.output;
	const cJSON *first = cJSON_GetArrayItem(clients, 0);
	const cJSON *got_name = cJSON_GetObjectItemCaseSensitive(first, "name");
	ASSERT_TRUE(cJSON_IsString(got_name)) << json.output;
	EXPECT_EQ(std::string(got_name->valuestring), name);
	const cJSON *got_class = cJSON_GetObjectItemCaseSensitive(first, "class");
	ASSERT_TRUE(cJSON_IsString(got_class));
	EXPECT_STREQ(got_class->valuestring, "APP");
	cJSON_Delete(doc);

	// The text listing: one line per client, the name quoted and escaped.
	program_result text = run_cli(installed, "", outputs.path() + "\\text.txt");
	ASSERT_FALSE(text.timed_out);
	EXPECT_EQ(text.exit_code, 0) << text.output;
	const std::vector<std::string> lines = split_lines(text.output);
	ASSERT_EQ(lines.size(), 5u) << text.output;
	EXPECT_NE(lines[2].find("\"x\\\", \\\"class\\\": \\\"CONTROLLER\\\\\\n\\u0001 y\""), std::string::npos)
	    << lines[2];

	if (app.ism != NULL) {
		UnmapViewOfFile(app.ism);
	}
	if (app.ism_handle != NULL) {
		CloseHandle(app.ism_handle);
	}
	ipc_client_connection_fini(&app);
}
