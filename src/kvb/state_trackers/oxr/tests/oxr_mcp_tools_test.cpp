// The agent tools of an OpenXR application, over the server's real pipe:
// application tools published through XR_HVN_mcp_tools, the runtime's
// diagnostic tools, atlas captures through the capture mailbox, and the tools
// that run halvorn-cli (the fake of tests/apps/fake_cli, placed beside this
// executable as halvorn-cli.exe by the build). Each test runs in a fresh
// process with the agent-tool gate on.
#include "oxr_mcp_client.h"
#include "oxr_session_fixture.h"

#include "oxr_api_mcp_tools.h"
#include "oxr_mcp_server.h"
#include "oxr_mcp_tools.h"
#include "oxr_mcp_transport.h"

#include "child_process.h"
#include "u_atlas_capture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using mcp_test::client;
using mcp_test::structured;

namespace {

// Environment the tests run under: HALVORN_MCP=1 opens the agent-tool gate. The gate is read on
// every call, so AppIdRulesAndTheGate can set it to "0" mid-test and get
// XR_ERROR_FEATURE_UNSUPPORTED back.
const hvn_test::env_changes GATE_ON = {{"HALVORN_MCP", "1"}};

// An instance (which starts the server, the gate being on) and a headless
// session on it.
struct app
{
	// Destroyed by the destructor when not null; nothing else here destroys it.
	XrInstance instance = XR_NULL_HANDLE;
	// Null until open_session and again after close_session, which lets a test end one session and
	// open another on the same instance.
	XrSession session = XR_NULL_HANDLE;

	// Enables both the headless extension and XR_HVN_mcp_tools. Tests that only talk to built-in
	// tools pass false and run without a session. EXPECT is used rather than ASSERT because a
	// constructor cannot return early from the test.
	explicit app(bool with_session = true)
	{
		EXPECT_EQ(create_instance({"XR_PLX_headless", "XR_HVN_mcp_tools"}, &instance), XR_SUCCESS);
		if (with_session) {
			open_session();
		}
	}
	// Only the instance is destroyed here; a session still open at the end is not destroyed
	// separately.
	~app()
	{
		if (instance != XR_NULL_HANDLE) {
			oxr_xrDestroyInstance(instance);
		}
	}
	void open_session()
	{
		XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
		info.systemId = 1;
		EXPECT_EQ(oxr_xrCreateSession(instance, &info, &session), XR_SUCCESS);
	}
	void close_session()
	{
		// The handle is cleared after destruction so a later open_session starts from null.
		EXPECT_EQ(oxr_xrDestroySession(session), XR_SUCCESS);
		session = XR_NULL_HANDLE;
	}

	// Returns the raw XrResult so rows can compare it against expected failures. The default
	// description is non-empty because an empty or null description is itself rejected. A null
	// schema is passed through unchanged.
	XrResult register_tool(const char *name, const char *description = "a tool of the test application",
	                       const char *schema = nullptr)
	{
		XrMCPToolInfoHVN info = {XR_TYPE_MCP_TOOL_INFO_HVN};
		info.name = name;
		info.description = description;
		info.inputSchema = schema;
		return oxr_xrRegisterMCPToolHVN(session, &info);
	}

	// Waits (at most timeout_ms) for the next tool-call event.
	bool next_call(XrEventDataMCPToolCallHVN *out, DWORD timeout_ms = 5000)
	{
		// GetTickCount64 is used for the deadline, so the comparison does not wrap around.
		const ULONGLONG deadline = GetTickCount64() + timeout_ms;
		// Events of other types are taken off the queue and skipped without sleeping, so a backlog
		// is drained quickly. The loop sleeps 5 ms only when the poll does not return XR_SUCCESS,
		// that is when the queue is empty.
		while (GetTickCount64() < deadline) {
			XrEventDataBuffer buffer = {XR_TYPE_EVENT_DATA_BUFFER};
			if (oxr_xrPollEvent(instance, &buffer) == XR_SUCCESS) {
				if (buffer.type == XR_TYPE_EVENT_DATA_MCP_TOOL_CALL_HVN) {
					// The generic buffer begins with the same type header, so its leading bytes
					// are copied into the typed tool-call event.
					memcpy(out, &buffer, sizeof(*out));
					return true;
				}
				continue;
			}
			Sleep(5);
		}
		return false;
	}

	// Two-call idiom. A call with capacity 0 returns the size including the terminating NUL; the
	// second call fills a string of that size. Example: arguments {"a":1} are 7 characters, count
	// comes back as 8, and the resize to 7 drops the NUL. The sentinel strings make a failed fetch
	// show up in the comparison.
	std::string args_of(uint64_t call_id)
	{
		uint32_t count = 0;
		if (oxr_xrGetMCPToolCallArgsHVN(session, call_id, 0, &count, nullptr) != XR_SUCCESS || count == 0) {
			return "<no size>";
		}
		std::string text(count, '\0');
		if (oxr_xrGetMCPToolCallArgsHVN(session, call_id, count, &count, &text[0]) != XR_SUCCESS) {
			return "<no text>";
		}
		text.resize(count - 1);
		return text;
	}
};

// A tool call made by an agent on its own thread.
std::future<std::optional<std::string>>
call_async(const std::string &tool, const std::string &arguments = "")
{
	// launch::async gives each agent its own thread. The lambda captures copies of tool and
	// arguments, so the caller's strings may go away first. Each call opens a fresh client
	// connection, and a failed connect yields nullopt.
	return std::async(std::launch::async, [tool, arguments]() -> std::optional<std::string> {
		client c;
		if (!c.connect()) {
			return std::nullopt;
		}
		return c.call(tool, arguments);
	});
}

std::optional<std::string>
get(std::future<std::optional<std::string>> &f)
{
	// Bounds the wait at 30 s so a call the server never ends is reported as a failure instead of
	// stalling the test.
	if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
		ADD_FAILURE() << "the agent's call did not end";
		return std::nullopt;
	}
	return f.get();
}

// The JSON-RPC error fragment the server returns when a tool's handler reports failure. It is
// matched as a substring of the whole reply.
const char TOOL_FAILED[] = R"("error":{"code":-32000,"message":"tool handler failed"})";

bool
has_failed(const std::optional<std::string> &reply)
{
	// A missing reply counts as not failed, so callers that expect failure also catch the case
	// where no reply came.
	return reply.has_value() && reply->find(TOOL_FAILED) != std::string::npos;
}

std::vector<std::string>
listed_names(client &c)
{
	std::vector<std::string> names;
	const auto reply = c.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
	// With no reply, "{}" is parsed instead. Its missing "result" and "tools" make the cJSON
	// lookups return null, and the loop then runs zero times, leaving the list empty.
	cJSON *root = cJSON_Parse(reply ? reply->c_str() : "{}");
	const cJSON *tool;
	cJSON_ArrayForEach(tool, cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "tools"))
	{
		// Assumes every listed tool has a string "name".
		names.push_back(cJSON_GetObjectItem(tool, "name")->valuestring);
	}
	cJSON_Delete(root);
	return names;
}

} // namespace

/*
 *
 * Application tools.
 *
 */

TEST(McpAppTools, NamesDescriptionsDuplicatesAndTheBudget)
{
	// in_fresh_process runs the test in a child process under GATE_ON. Where it returns true this
	// process returns at once; the body below runs where it returns false. Each test begins with
	// this pattern.
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	struct row
	{
		const char *label;
		std::string name;
		const char *description;
		XrResult expected;
	};
	// Rows run in order against one session. "the same name again" relies on "plain" having
	// registered spin_cube first. The 63/64 pair puts the name limit at 63 characters. Four rows
	// succeed: plain, digits and hyphens, 63 characters and echo.
	const std::vector<row> rows = {
	    {"plain", "spin_cube", "spins the cube", XR_SUCCESS},
	    {"digits and hyphens", "0-tool_2", "d", XR_SUCCESS},
	    {"63 characters", std::string(63, 'a'), "d", XR_SUCCESS},
	    {"64 characters", std::string(64, 'b'), "d", XR_ERROR_VALIDATION_FAILURE},
	    {"two underscores in a row", "a__b", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"starts with a hyphen", "-tool", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"starts with an underscore", "_tool", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"upper case", "Tool", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"blank", "my tool", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"empty name", "", "d", XR_ERROR_VALIDATION_FAILURE},
	    {"empty description", "quiet", "", XR_ERROR_VALIDATION_FAILURE},
	    {"missing description", "quiet", nullptr, XR_ERROR_VALIDATION_FAILURE},
	    {"the same name again", "spin_cube", "again", XR_ERROR_NAME_DUPLICATED},
	    {"named like a built-in tool", "echo", "the application's echo", XR_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(a.register_tool(r.name.c_str(), r.description), r.expected);
	}
	// A tool-info struct tagged with the app-info type: the type field is checked, not just the
	// pointer.
	XrMCPToolInfoHVN wrong_type = {XR_TYPE_MCP_APP_INFO_HVN};
	EXPECT_EQ(oxr_xrRegisterMCPToolHVN(a.session, &wrong_type), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrRegisterMCPToolHVN(a.session, nullptr), XR_ERROR_VALIDATION_FAILURE);
	// With both handle and info bad, the handle is checked first and HANDLE_INVALID wins over
	// VALIDATION_FAILURE.
	EXPECT_EQ(oxr_xrRegisterMCPToolHVN(XR_NULL_HANDLE, nullptr), XR_ERROR_HANDLE_INVALID);

	// Four registered: 28 more fill the budget of 32.
	for (int i = 0; i < 28; i++) {
		// ASSERT stops at the first refused filler and reports its index, since the budget test
		// below would be meaningless after it.
		ASSERT_EQ(a.register_tool(("fill-" + std::to_string(i)).c_str()), XR_SUCCESS) << i;
	}
	XrResult over = XR_SUCCESS;
	// The refusal is also logged to stderr, and the message names the budget of 32.
	const std::string err = capture_stderr([&] { over = a.register_tool("the_33rd"); });
	EXPECT_EQ(over, XR_ERROR_LIMIT_REACHED);
	EXPECT_NE(err.find("app tool budget (32) exhausted"), std::string::npos) << err;
	// A duplicate logs its own message on stderr, separate from the returned NAME_DUPLICATED.
	const std::string dup = capture_stderr([&] { a.register_tool("spin_cube"); });
	EXPECT_NE(dup.find("tool 'spin_cube' is already registered"), std::string::npos) << dup;
	client c;
	ASSERT_TRUE(c.connect());
	const std::vector<std::string> names = listed_names(c);
	// Exactly one spin_cube: the refused duplicate added no second entry, and the refused 33rd
	// tool was never listed.
	EXPECT_EQ(std::count(names.begin(), names.end(), "spin_cube"), 1);
	EXPECT_EQ(std::count(names.begin(), names.end(), "the_33rd"), 0);

	// Unregistering frees a place in the budget.
	EXPECT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, "fill-3"), XR_SUCCESS);
	// A second unregister of the same name fails, because the name is no longer registered. Empty
	// and null names are rejected the same way.
	EXPECT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, "fill-3"), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, ""), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, nullptr), XR_ERROR_VALIDATION_FAILURE);
	// With fill-3 gone, 31 tools are registered, so the 33rd-named tool fits as the 32nd.
	EXPECT_EQ(a.register_tool("the_33rd"), XR_SUCCESS);
}

// The application reaches the entry points through xrGetInstanceProcAddr,
// only with the extension enabled.
TEST(McpAppTools, EntryPointsComeFromTheDispatcher)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	XrInstance without = XR_NULL_HANDLE;
	// A second instance without XR_HVN_mcp_tools: the dispatcher must refuse the extension's entry
	// points for it.
	ASSERT_EQ(create_instance({"XR_PLX_headless"}, &without), XR_SUCCESS);
	const char *const names[] = {"xrSetMCPAppInfoHVN", "xrRegisterMCPToolHVN", "xrUnregisterMCPToolHVN",
	                             "xrGetMCPToolCallArgsHVN", "xrSubmitMCPToolResultHVN"};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		PFN_xrVoidFunction fn = nullptr;
		EXPECT_EQ(oxr_xrGetInstanceProcAddr(a.instance, name, &fn), XR_SUCCESS);
		EXPECT_NE(fn, nullptr);
		PFN_xrVoidFunction none = nullptr;
		EXPECT_EQ(oxr_xrGetInstanceProcAddr(without, name, &none), XR_ERROR_FUNCTION_UNSUPPORTED);
	}
	PFN_xrVoidFunction fn = nullptr;
	ASSERT_EQ(oxr_xrGetInstanceProcAddr(a.instance, "xrRegisterMCPToolHVN", &fn), XR_SUCCESS);
	// Cast to the same signature oxr_xrRegisterMCPToolHVN has. The registration below goes through
	// the dispatched pointer, not a direct call.
	const auto register_tool = reinterpret_cast<XrResult(XRAPI_PTR *)(XrSession, const XrMCPToolInfoHVN *)>(fn);
	XrMCPToolInfoHVN info = {XR_TYPE_MCP_TOOL_INFO_HVN};
	info.name = "through-the-dispatcher";
	info.description = "registered through the function the dispatcher handed out";
	EXPECT_EQ(register_tool(a.session, &info), XR_SUCCESS);
	client c;
	ASSERT_TRUE(c.connect());
	const std::vector<std::string> listed = listed_names(c);
	EXPECT_EQ(std::count(listed.begin(), listed.end(), "through-the-dispatcher"), 1);
	oxr_xrDestroyInstance(without); // stops the server: last
}

TEST(McpAppTools, ABuiltInOfTheSameNameStaysWhenTheApplicationsToolGoes)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	ASSERT_EQ(a.register_tool("echo", "the application's echo"), XR_SUCCESS);
	client c;
	ASSERT_TRUE(c.connect());
	// The built-in echo answers even though the application registered a tool of the same name.
	// This means name lookup found the built-in first.
	const auto first = c.call("echo", R"({"x":1})");
	ASSERT_TRUE(first.has_value());
	EXPECT_EQ(structured(*first), R"({"echo":{"x":1}})") << "the built-in echo was registered first";

	// Unregistering by name removes only the application's entry; the built-in of the same name
	// stays listed with its own description.
	ASSERT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, "echo"), XR_SUCCESS);
	const auto list = c.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
	ASSERT_TRUE(list.has_value());
	EXPECT_NE(list->find(R"({"name":"echo","description":"Echoes the params back)"), std::string::npos)
	    << "the server's echo is still listed";
	EXPECT_EQ(list->find("the application's echo"), std::string::npos) << "the application's echo is gone";
}

TEST(McpAppTools, CallsReachTheApplicationAndItsResultTheAgent)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	ASSERT_EQ(a.register_tool("add", "adds a and b", R"({"type":"object","properties":{"a":{"type":"number"}}})"),
	          XR_SUCCESS);
	struct row
	{
		const char *label;
		// The rows cover three things: what the application fetches, which rules map the submitted
		// result to the agent's structured content, and when success counts.
		std::string arguments;   // sent by the agent (empty: none)
		std::string app_sees;    // what the application fetches
		XrBool32 success;
		const char *result;      // submitted
		std::string structured;  // what the agent gets; empty: "tool handler failed"
	};
	// Rows show the mapping. No arguments reach the application as "{}". A non-JSON result is
	// wrapped as {"raw":...}. Empty and null results both become "{}". Any success value other
	// than XR_TRUE, 2 included, makes the agent see "tool handler failed".
	const std::vector<row> rows = {
	    {"JSON result", R"({"a":1,"b":2})", R"({"a":1,"b":2})", XR_TRUE, R"({"sum":3})", R"({"sum":3})"},
	    {"no arguments", "", "{}", XR_TRUE, R"({"ok":true})", R"({"ok":true})"},
	    {"a result that is not JSON", R"({"a":1})", R"({"a":1})", XR_TRUE, "sum is 3", R"({"raw":"sum is 3"})"},
	    {"an empty result", R"({"a":1})", R"({"a":1})", XR_TRUE, "", "{}"},
	    {"a null result", R"({"a":1})", R"({"a":1})", XR_TRUE, nullptr, "{}"},
	    {"an unsuccessful result", R"({"a":1})", R"({"a":1})", XR_FALSE, R"({"sum":3})", ""},
	    {"success is only XR_TRUE", R"({"a":1})", R"({"a":1})", 2, R"({"sum":3})", ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The agent's call is started first and blocks on its own thread until the result is
		// submitted below.
		auto reply = call_async("add", r.arguments);
		XrEventDataMCPToolCallHVN event = {};
		ASSERT_TRUE(a.next_call(&event));
		EXPECT_EQ(event.session, a.session);
		EXPECT_STREQ(event.toolName, "add");
		// argumentSize counts the terminating NUL. Example: {"a":1,"b":2} is 13 characters, so 14.
		EXPECT_EQ(event.argumentSize, r.app_sees.size() + 1);
		EXPECT_EQ(a.args_of(event.callId), r.app_sees);
		// Submitting returns XR_SUCCESS even when success is false. The failure reaches only the
		// agent.
		ASSERT_EQ(oxr_xrSubmitMCPToolResultHVN(a.session, event.callId, r.success, r.result), XR_SUCCESS);
		const auto got = get(reply);
		ASSERT_TRUE(got.has_value());
		if (r.structured.empty()) {
			EXPECT_TRUE(has_failed(got)) << *got;
		} else {
			EXPECT_EQ(structured(*got), r.structured) << *got;
		}
		// Answered and returned: the call is gone.
		EXPECT_EQ(oxr_xrSubmitMCPToolResultHVN(a.session, event.callId, XR_TRUE, "{}"), XR_ERROR_VALIDATION_FAILURE);
	}
}

TEST(McpAppTools, FetchingTheArgumentsChecksSizeAndOwner)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	ASSERT_EQ(a.register_tool("t", "d"), XR_SUCCESS);
	// The call stays open for the whole test, so every row fetches from the same live callId.
	auto reply = call_async("t", R"({"text":"hello"})");
	XrEventDataMCPToolCallHVN event = {};
	ASSERT_TRUE(a.next_call(&event));
	const std::string args = R"({"text":"hello"})";
	struct row
	{
		const char *label;
		uint64_t call_id;
		uint32_t capacity;
		bool buffer;
		XrResult expected;
		uint32_t count; // expected count output (0: not checked)
	};
	// The arguments {"text":"hello"} are 16 characters, so the required count is 17. A capacity of
	// 16 is one byte short: it fails with SIZE_INSUFFICIENT but still reports 17. A capacity of 0
	// with a buffer is a size query and writes nothing. A capacity of 64 with a null buffer is
	// refused. An unknown callId leaves count unchecked.
	const row rows[] = {
	    {"size only", event.callId, 0, false, XR_SUCCESS, (uint32_t)args.size() + 1},
	    {"size only with a buffer: nothing written", event.callId, 0, true, XR_SUCCESS, (uint32_t)args.size() + 1},
	    {"one byte short", event.callId, (uint32_t)args.size(), true, XR_ERROR_SIZE_INSUFFICIENT,
	     (uint32_t)args.size() + 1},
	    {"room but no buffer", event.callId, 64, false, XR_ERROR_SIZE_INSUFFICIENT, (uint32_t)args.size() + 1},
	    {"exact", event.callId, (uint32_t)args.size() + 1, true, XR_SUCCESS, (uint32_t)args.size() + 1},
	    {"unknown call", event.callId + 100, 64, true, XR_ERROR_VALIDATION_FAILURE, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		char buffer[64];
		// Pre-filling with '#' makes any write visible. The success check relies on the call
		// writing the NUL that ends std::string(buffer).
		memset(buffer, '#', sizeof(buffer));
		uint32_t count = 0;
		EXPECT_EQ(oxr_xrGetMCPToolCallArgsHVN(a.session, r.call_id, r.capacity, &count, r.buffer ? buffer : nullptr),
		          r.expected);
		if (r.count != 0) {
			EXPECT_EQ(count, r.count);
		}
		if (r.expected == XR_SUCCESS && r.capacity > 0) {
			EXPECT_EQ(std::string(buffer), args);
		} else {
			EXPECT_EQ(buffer[0], '#') << "nothing written";
		}
	}
	// A null count pointer is rejected even with enough capacity.
	EXPECT_EQ(oxr_xrGetMCPToolCallArgsHVN(a.session, event.callId, 64, nullptr, nullptr),
	          XR_ERROR_VALIDATION_FAILURE);
	// Answering ends the agent's call so its thread, and the future, can finish.
	ASSERT_EQ(oxr_xrSubmitMCPToolResultHVN(a.session, event.callId, XR_TRUE, "{}"), XR_SUCCESS);
	EXPECT_TRUE(get(reply).has_value());
}

TEST(McpAppTools, AnUnansweredCallEndsAfterFiveSecondsAndALateResultIsAccepted)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	ASSERT_EQ(a.register_tool("slow", "never answers in time"), XR_SUCCESS);
	auto reply = call_async("slow", R"({"n":1})");
	XrEventDataMCPToolCallHVN event = {};
	ASSERT_TRUE(a.next_call(&event));
	// The server gives up on the call well inside get's 30 s limit, and the agent sees "tool
	// handler failed".
	const auto got = get(reply);
	EXPECT_TRUE(has_failed(got)) << (got ? *got : "<none>");
	uint32_t count = 0;
	char buffer[64];
	XrResult fetched = XR_SUCCESS;
	// After the timeout the call's arguments are gone. The stderr message names the expired
	// callId.
	const std::string err = capture_stderr(
	    [&] { fetched = oxr_xrGetMCPToolCallArgsHVN(a.session, event.callId, sizeof(buffer), &count, buffer); });
	EXPECT_EQ(fetched, XR_ERROR_VALIDATION_FAILURE);
	EXPECT_NE(err.find("unknown or expired callId " + std::to_string(event.callId)), std::string::npos) << err;
	// A late result is still accepted once, and that acceptance frees the call, so the repeat
	// below is rejected.
	EXPECT_EQ(oxr_xrSubmitMCPToolResultHVN(a.session, event.callId, XR_TRUE, R"({"late":true})"), XR_SUCCESS);
	EXPECT_EQ(oxr_xrSubmitMCPToolResultHVN(a.session, event.callId, XR_TRUE, R"({"late":true})"),
	          XR_ERROR_VALIDATION_FAILURE)
	    << "the late result freed the call";
}

TEST(McpAppTools, EndingTheSessionEndsItsCallsAndRemovesItsTools)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	ASSERT_EQ(a.register_tool("doomed", "belongs to the session"), XR_SUCCESS);
	ASSERT_EQ(a.register_tool("doomed-too", "belongs to the session"), XR_SUCCESS);
	client listener;
	// The listener is connected and initialized before the tools go, so the list-changed
	// notifications that follow can be read from it.
	ASSERT_TRUE(listener.connect());
	ASSERT_TRUE(listener.initialize());
	auto reply = call_async("doomed");
	XrEventDataMCPToolCallHVN event = {};
	ASSERT_TRUE(a.next_call(&event));
	// The session ends while the agent's call on "doomed" is still unanswered, and that call ends
	// as failed.
	a.close_session();
	const auto got = get(reply);
	EXPECT_TRUE(has_failed(got)) << (got ? *got : "<none>");
	// One change notification per removed tool.
	for (int i = 0; i < 2; i++) {
		// Each read waits at most 2000 ms. One message is expected for each of the two tools the
		// session owned.
		const auto note = listener.read_message(2000);
		ASSERT_TRUE(note.has_value()) << i;
		EXPECT_EQ(*note, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
	}
	const std::vector<std::string> names = listed_names(listener);
	EXPECT_EQ(std::count(names.begin(), names.end(), "doomed"), 0);
	EXPECT_EQ(std::count(names.begin(), names.end(), "doomed-too"), 0);
	// The names are free again for the next session.
	a.open_session();
	EXPECT_EQ(a.register_tool("doomed", "again"), XR_SUCCESS);
}

TEST(McpAppTools, AppIdRulesAndTheGate)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a;
	struct row
	{
		const char *label;
		const char *id;
		XrResult expected;
	};
	// Rows show the id rules: lower-case letters, digits and hyphens, no leading hyphen, not
	// empty, and 32 characters accepted. The last accepted id, cube-demo, is the one reported on
	// initialize below.
	const row rows[] = {
	    {"upper case and underscore", "My_App", XR_ERROR_VALIDATION_FAILURE},
	    {"empty", "", XR_ERROR_VALIDATION_FAILURE},
	    {"starts with a hyphen", "-app", XR_ERROR_VALIDATION_FAILURE},
	    {"32 characters", "abcdefghij-abcdefghij-abcdefghij", XR_SUCCESS},
	    {"plain", "cube-demo", XR_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		XrMCPAppInfoHVN info = {XR_TYPE_MCP_APP_INFO_HVN};
		// appId is a fixed array; snprintf always terminates it and truncates anything longer.
		snprintf(info.appId, sizeof(info.appId), "%s", r.id);
		EXPECT_EQ(oxr_xrSetMCPAppInfoHVN(a.session, &info), r.expected);
	}
	XrMCPAppInfoHVN unterminated = {XR_TYPE_MCP_APP_INFO_HVN};
	// Fills the whole array with no NUL, so the id has no end inside the struct and is rejected.
	memset(unterminated.appId, 'a', sizeof(unterminated.appId));
	EXPECT_EQ(oxr_xrSetMCPAppInfoHVN(a.session, &unterminated), XR_ERROR_VALIDATION_FAILURE);
	EXPECT_EQ(oxr_xrSetMCPAppInfoHVN(a.session, nullptr), XR_ERROR_VALIDATION_FAILURE);

	client c;
	ASSERT_TRUE(c.connect());
	// The initialize reply carries the appId most recently set on the session.
	const auto init = c.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
	ASSERT_TRUE(init.has_value());
	EXPECT_NE(init->find(R"("appId":"cube-demo")"), std::string::npos) << *init;

	// The gate is read on every call.
	SetEnvironmentVariableA("HALVORN_MCP", "0");
	XrMCPAppInfoHVN info = {XR_TYPE_MCP_APP_INFO_HVN};
	snprintf(info.appId, sizeof(info.appId), "other");
	// With the gate off, setting the app info, registering and unregistering all fail with
	// FEATURE_UNSUPPORTED. Registering also logs which switches control the gate.
	EXPECT_EQ(oxr_xrSetMCPAppInfoHVN(a.session, &info), XR_ERROR_FEATURE_UNSUPPORTED);
	XrResult gated = XR_SUCCESS;
	const std::string err = capture_stderr([&] { gated = a.register_tool("gated"); });
	EXPECT_EQ(gated, XR_ERROR_FEATURE_UNSUPPORTED);
	EXPECT_NE(err.find("MCP capability is disabled (Capabilities\\MCP / HALVORN_MCP)"), std::string::npos) << err;
	EXPECT_EQ(oxr_xrUnregisterMCPToolHVN(a.session, "gated"), XR_ERROR_FEATURE_UNSUPPORTED);
	// The gate is reopened and the same name registers, showing that the refusal left nothing
	// behind.
	SetEnvironmentVariableA("HALVORN_MCP", "1");
	EXPECT_EQ(a.register_tool("gated"), XR_SUCCESS);
}

/*
 *
 * Diagnostic tools.
 *
 */

TEST(McpDiagnostics, ElevenToolsInOrderThenTheServersOwn)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	// No session is needed: the diagnostic tools are listed from the instance alone.
	app a(false);
	client c;
	ASSERT_TRUE(c.connect());
	const auto list = c.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
	ASSERT_TRUE(list.has_value());
	cJSON *root = cJSON_Parse(list->c_str());
	std::vector<std::string> names, groups;
	const cJSON *tool;
	cJSON_ArrayForEach(tool, cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "tools"))
	{
		names.push_back(cJSON_GetObjectItem(tool, "name")->valuestring);
		// Assumes every tool carries a string "halvorn/group" under "_meta".
		groups.push_back(cJSON_GetObjectItem(cJSON_GetObjectItem(tool, "_meta"), "halvorn/group")->valuestring);
		EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(tool, "description"))) << names.back();
		EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(tool, "inputSchema"))) << names.back();
	}
	cJSON_Delete(root);
	// Eleven runtime tools in this order, followed by the server's own echo and tail_log.
	EXPECT_EQ(names, (std::vector<std::string>{"list_sessions", "get_display_info", "get_runtime_metrics",
	                                           "get_kooima_params", "get_submitted_projection", "diff_projection",
	                                           "capture_frame", "get_runtime_status", "run_selftest",
	                                           "list_display_processors", "set_preferred_dp", "echo", "tail_log"}));
	for (size_t i = 0; i < groups.size(); i++) {
		// Only capture_frame is in the "capture" group. Every other tool, echo and tail_log
		// included, is "diagnostic".
		EXPECT_EQ(groups[i], names[i] == "capture_frame" ? "capture" : "diagnostic") << names[i];
	}
	// The exact listing of set_preferred_dp, including the schema that requires "confirm".
	EXPECT_NE(list->find(R"({"name":"set_preferred_dp","description":"MUTATING (guarded). Set or clear the PreferredPlugin display-processor override (machine-wide, needs admin; takes effect after a service restart). Pass {\"id\":\"sim-display\",\"confirm\":true} to set, or {\"confirm\":true} with no id to reset. Mirrors `halvorn-cli dp use/reset`.","inputSchema":{"type":"object","properties":{"id":{"type":"string"},"confirm":{"type":"boolean"}},"required":["confirm"]})"),
	          std::string::npos);

	// A second instance in the process lists nothing twice.
	XrInstance second = XR_NULL_HANDLE;
	// A second instance, without the MCP extension, in the same process. The tool list keeps the
	// same length, so its built-ins are not added again.
	ASSERT_EQ(create_instance({"XR_PLX_headless"}, &second), XR_SUCCESS);
	EXPECT_EQ(listed_names(c).size(), names.size());
	oxr_xrDestroyInstance(second);
}

TEST(McpDiagnostics, SessionToolsFollowTheRecordedSession)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	client c;
	ASSERT_TRUE(c.connect());
	const auto result = [&](const char *tool) {
		const auto reply = c.call(tool);
		return reply ? structured(*reply) : std::string("<no reply>");
	};
	// With no session recorded, list_sessions returns an empty array, and the per-session tools
	// return "no active session".
	EXPECT_EQ(result("list_sessions"), R"({"sessions":[]})");
	EXPECT_EQ(result("get_display_info"), R"({"error":"no active session"})");
	EXPECT_EQ(result("get_runtime_metrics"), R"({"error":"no active session"})");

	a.open_session();
	const std::string pid = std::to_string(GetCurrentProcessId());
	// The view_count is read back from the session's own system so the expected text matches
	// whatever the headless system reports.
	EXPECT_EQ(result("list_sessions"),
	          R"({"sessions":[{"pid":)" + pid + R"(,"display_id":0,"api":"unknown","session_state":2,"view_count":)" +
	              std::to_string(sess_of(a.session)->sys->view_count) + "}]}");
	const std::string metrics = result("get_runtime_metrics");
	// rfind with position 0 checks only the prefix, since the counters after frames_begun vary.
	EXPECT_EQ(metrics.rfind(R"({"gfx_api":"unknown","session_state":2,"frames_begun":)", 0), 0u)
	    << metrics;

	a.close_session();
	EXPECT_EQ(result("list_sessions"), R"({"sessions":[]})") << "session destruction forgets it";
}

namespace {

// A session and system of our own for the snapshot writers: only what they
// read is filled.
struct snapshot_source
{
	// The three objects are calloc'd, so every field not set below is zero. They are freed in
	// reverse order of their links.
	oxr_session *sess;
	oxr_system *sys;
	kvb_system_compositor *xsysc;

	snapshot_source(float width_m, float height_m)
	{
		sess = static_cast<oxr_session *>(calloc(1, sizeof(oxr_session)));
		sys = static_cast<oxr_system *>(calloc(1, sizeof(oxr_system)));
		xsysc = static_cast<kvb_system_compositor *>(calloc(1, sizeof(kvb_system_compositor)));
		// Display size in metres and the panel in pixels, the values get_kooima_params reports
		// back.
		xsysc->info.display_width_m = width_m;
		xsysc->info.display_height_m = height_m;
		xsysc->info.display_pixel_width = 3840;
		xsysc->info.display_pixel_height = 2160;
		sys->xsysc = xsysc;
		sess->sys = sys;
		// Reported back as frame_id 7 by get_kooima_params.
		sess->frames_begun = 7;
	}
	~snapshot_source()
	{
		free(xsysc);
		free(sys);
		free(sess);
	}
};

// A symmetric field of view whose width / height is aspect.
XrFovf
fov_of_aspect(float aspect)
{
	// Vertical half-angle fixed at 0.5 rad. The right half-angle is chosen so tan(right)/tan(up) =
	// aspect. Example: aspect 4/3 gives tan(0.5) ≈ 0.546, times 1.333 ≈ 0.728, atan ≈ 0.630 rad.
	// The values are returned in XrFovf order: left, right, up, down.
	const float up = 0.5f;
	const float right = atanf(tanf(up) * aspect);
	return {-right, right, up, -up};
}

void
locate(snapshot_source &src, uint32_t count, XrFovf fov)
{
	std::vector<XrView> views(count, XrView{XR_TYPE_VIEW});
	for (uint32_t i = 0; i < count; i++) {
		views[i].pose.orientation.w = 1.0f;
		// Views sit 3 cm apart along x at z = 0.6 m with identity orientation. submit uses the
		// same poses, so with dz = 0 the recommended and declared poses agree.
		views[i].pose.position = {0.03f * (float)i, 0.0f, 0.6f};
		views[i].fov = fov;
	}
	// 123456789 is the predicted display time, echoed by get_kooima_params as
	// predicted_display_time_ns.
	oxr_mcp_snapshot_locate_views(src.sess, count, views.data(), 123456789);
}

void
submit(snapshot_source &src, uint32_t count, XrFovf fov, int32_t w, int32_t h, float dz = 0.0f)
{
	kvb_layer_data data = {};
	data.type = KVB_LAYER_PROJECTION;
	data.view_count = count;
	for (uint32_t i = 0; i < count; i++) {
		data.proj.v[i].pose.orientation.w = 1.0f;
		// dz moves only the declared pose, so a nonzero dz separates it from the located one.
		data.proj.v[i].pose.position = {0.03f * (float)i, 0.0f, 0.6f + dz};
		data.proj.v[i].fov = {fov.angleLeft, fov.angleRight, fov.angleUp, fov.angleDown};
		// Sub-images lie side by side in one image: view i starts at x = i·w. Example: stereo with
		// w = 300 puts the second view at x = 300.
		data.proj.v[i].sub.rect = {(int32_t)i * w, 0, w, h};
		data.proj.v[i].sub.image_index = 2;
	}
	oxr_mcp_snapshot_projection(src.sess, &data);
}

} // namespace

TEST(McpDiagnostics, SnapshotToolsAndTheProjectionDiff)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	client c;
	ASSERT_TRUE(c.connect());
	const auto result = [&](const char *tool) {
		const auto reply = c.call(tool);
		return reply ? structured(*reply) : std::string("<no reply>");
	};
	EXPECT_EQ(result("get_kooima_params"),
	          R"({"error":"no recommended views yet — ensure xrLocateViews has been called"})");
	// Before any snapshot, each of the three tools returns its own waiting message.
	EXPECT_EQ(result("get_submitted_projection"), R"({"error":"no submitted projection yet — waiting for xrEndFrame"})");
	EXPECT_EQ(result("diff_projection"), R"({"error":"no snapshot yet"})");

	snapshot_source display(0.4f, 0.3f); // 4:3
	// Ignored: no session, no views, too many views, another layer kind.
	oxr_mcp_snapshot_locate_views(nullptr, 1, nullptr, 1);
	std::vector<XrView> nine(9, XrView{XR_TYPE_VIEW});
	oxr_mcp_snapshot_locate_views(display.sess, 9, nine.data(), 1);
	kvb_layer_data quad = {};
	quad.type = KVB_LAYER_QUAD;
	quad.view_count = 1;
	oxr_mcp_snapshot_projection(display.sess, &quad);
	// None of the three ignored calls produced a snapshot.
	EXPECT_EQ(result("diff_projection"), R"({"error":"no snapshot yet"})");

	// Views are located but nothing is submitted yet, so diff_projection reports one half missing
	// while get_kooima_params already works.
	locate(display, 1, fov_of_aspect(4.0f / 3.0f));
	EXPECT_EQ(result("diff_projection"),
	          R"({"error":"snapshot missing recommended or declared — call xrLocateViews + xrEndFrame first"})");
	const std::string kooima = result("get_kooima_params");
	EXPECT_NE(kooima.find(R"("predicted_display_time_ns":123456789,"frame_id":7,"view_count":1,"display":{"width_m":)"),
	          std::string::npos)
	    << kooima;
	EXPECT_NE(kooima.find(R"("panel_width_pixels":3840,"panel_height_pixels":2160)"), std::string::npos) << kooima;

	struct row
	{
		const char *label;
		uint32_t views;
		float recommended_aspect, declared_aspect;
		int32_t w, h;
		float dz;
		std::vector<std::string> flags;
		bool consistent;
	};
	// Each row relocates and resubmits on the same source, replacing the snapshot. A 4:3 field of
	// view on the 0.4 × 0.3 m display agrees. A square mono field of view is flagged against the
	// display, but the stereo row with the same square field of view is not. A 400×300 sub-image
	// is flagged against a square field of view. A declared aspect of 1.2 with a 360×300
	// sub-image, and a 5 mm pose offset, raise forwarding flags yet stay consistent. A 0.5 mm
	// offset raises none.
	const std::vector<row> rows = {
	    {"mono, all agree", 1, 4.0f / 3.0f, 4.0f / 3.0f, 400, 300, 0.0f, {}, true},
	    {"mono, square field of view on a 4:3 display", 1, 1.0f, 1.0f, 300, 300, 0.0f,
	     {"fov_aspect_mismatch_display"}, false},
	    {"stereo, the same square field of view", 2, 1.0f, 1.0f, 300, 300, 0.0f, {}, true},
	    {"sub-image of another shape", 2, 1.0f, 1.0f, 400, 300, 0.0f, {"fov_aspect_mismatch_subimage"}, false},
	    {"field of view not forwarded", 2, 1.0f, 1.2f, 360, 300, 0.0f, {"app_not_forwarding_locate_views_fov"}, true},
	    {"pose not forwarded", 2, 1.0f, 1.0f, 300, 300, 0.005f, {"app_not_forwarding_locate_views_pose"}, true},
	    {"pose within a millimetre", 2, 1.0f, 1.0f, 300, 300, 0.0005f, {}, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		locate(display, r.views, fov_of_aspect(r.recommended_aspect));
		submit(display, r.views, fov_of_aspect(r.declared_aspect), r.w, r.h, r.dz);
		cJSON *root = cJSON_Parse(result("diff_projection").c_str());
		ASSERT_NE(root, nullptr);
		std::vector<std::string> flags;
		const cJSON *f;
		cJSON_ArrayForEach(f, cJSON_GetObjectItem(root, "flags"))
		{
			flags.push_back(f->valuestring);
		}
		EXPECT_EQ(flags, r.flags);
		EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(root, "pipeline_consistent")), r.consistent);
		EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root, "views")), (int)r.views);
		EXPECT_EQ(cJSON_GetObjectItem(root, "view_count")->valueint, (int)r.views);
		cJSON_Delete(root);
	}
	// The last row was stereo with w = 300, so the second view's sub-image starts at x = 300 with
	// image_index 2.
	const std::string submitted = result("get_submitted_projection");
	EXPECT_NE(submitted.find(
	              R"("subimage":{"x_pixels":300,"y_pixels":0,"width_pixels":300,"height_pixels":300,"array_index":0,"image_index":2})"),
	          std::string::npos)
	    << submitted;
}

/*
 *
 * Capture.
 *
 */

namespace {

// Plays a compositor: takes capture requests from its mailbox and answers
// them with answer (writing a small file first when answering 1) until told
// to stop.
struct fake_compositor
{
	// Initialized and attached in the constructor, detached and finalized in go_away. Tests that
	// must look at it between those steps do them by hand.
	mcp_capture_mailbox mailbox;
	std::atomic<bool> stop{false};
	// How the fake completes a request. 1 means write the file, then complete with 1. 0 means
	// complete with 0 and write no file. A negative value means take the request and never
	// complete it.
	std::atomic<int> answer{1};
	// Counts requests taken from the mailbox, so tests can wait until one has reached the
	// compositor.
	std::atomic<int> taken{0};
	std::thread thread;

	fake_compositor()
	{
		mcp_capture_mailbox_init(&mailbox);
		mcp_capture_attach(&mailbox);
		thread = std::thread([this] {
			while (!stop) {
				char path[U_ATLAS_CAPTURE_PATH_SIZE];
				int32_t mode = 0;
				uint8_t sequence = 0;
				// The thread polls every 2 ms until stop is set.
				if (mcp_capture_mailbox_take(&mailbox, path, &mode, &sequence)) {
					taken++;
					if (answer < 0) {
						// Never answers: the request stays in flight.
						Sleep(5);
						continue;
					}
					if (answer == 1) {
						hvn_test::write_file(path, "PNG of mode " + std::to_string(mode));
					}
					// The answer is passed as the completion status byte together with the
					// request's sequence number.
					mcp_capture_mailbox_complete(&mailbox, sequence, (uint8_t)answer.load());
				}
				Sleep(2);
			}
		});
	}
	// The compositor goes away: it withdraws the mailbox, then frees it.
	void go_away()
	{
		// The joinable check makes a second call do nothing, so the destructor may follow an
		// explicit go_away.
		if (thread.joinable()) {
			stop = true;
			thread.join();
			mcp_capture_detach();
			mcp_capture_mailbox_fini(&mailbox);
			// Overwrites the finalized mailbox so that any later read through it no longer sees
			// its old state.
			memset(&mailbox, 0xDD, sizeof(mailbox));
		}
	}
	~fake_compositor() { go_away(); }
};

std::string
member(const std::string &json, const char *name)
{
	cJSON *root = cJSON_Parse(json.c_str());
	const cJSON *m = cJSON_GetObjectItem(root, name);
	// Returns a string member as is, a number as its integer text, and anything else, absence
	// included, as "". So a missing "error" compares equal to "".
	std::string out = cJSON_IsString(m) ? m->valuestring : (cJSON_IsNumber(m) ? std::to_string(m->valueint) : "");
	cJSON_Delete(root);
	return out;
}

std::string
local_app_data_temp()
{
	char local[MAX_PATH];
	// An empty result means the folder could not be found; the test asserts it is not empty.
	if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local))) {
		return "";
	}
	return std::string(local) + "\\Temp";
}

} // namespace

TEST(McpCapture, ModesPathsAndFailures)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	client c;
	ASSERT_TRUE(c.connect());
	const auto capture = [&](const std::string &args) {
		const auto reply = c.call("capture_frame", args);
		return reply ? structured(*reply) : std::string("<no reply>");
	};
	// No mailbox is attached yet, so capture_frame is not wired.
	EXPECT_EQ(capture(""), R"({"error":"capture_frame not wired: compositor has not registered a handler. Rebuild with the MCP capture hooks enabled for this graphics API."})");

	fake_compositor compositor;
	hvn_test::temp_folder temp("mcp-capture");
	// Captures are written under TEMP, so pointing it at a private folder makes the expected paths
	// predictable.
	SetEnvironmentVariableA("TEMP", temp.path().c_str());
	const std::string pid = std::to_string(GetCurrentProcessId());
	struct row
	{
		const char *label;
		std::string args;
		int answer;
		std::string path; // expected; empty: an argument error
		const char *mode;
		bool failed;
	};
	// Path pattern: <TEMP>\halvorn-mcp-capture-<pid>-0.png. projection-only inserts ".projection"
	// before ".png", and the 0 matches the frame_id of 0 reported without frames. A failed capture
	// still reports path and mode. An unknown mode is refused before any request is posted.
	const std::vector<row> rows = {
	    {"default", "", 1, temp.path() + "\\halvorn-mcp-capture-" + pid + "-0.png", "post-compose", false},
	    {"post-compose", R"({"mode":"post-compose"})", 1, temp.path() + "\\halvorn-mcp-capture-" + pid + "-0.png",
	     "post-compose", false},
	    {"projection-only", R"({"mode":"projection-only"})", 1,
	     temp.path() + "\\halvorn-mcp-capture-" + pid + "-0.projection.png", "projection-only", false},
	    {"mode not a string means the default", R"({"mode":3})", 1,
	     temp.path() + "\\halvorn-mcp-capture-" + pid + "-0.png", "post-compose", false},
	    {"the compositor fails", "", 0, temp.path() + "\\halvorn-mcp-capture-" + pid + "-0.png", "post-compose", true},
	    {"unknown mode", R"({"mode":"hud"})", 1, "", nullptr, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The file is deleted first, so size_bytes can only match a file this row wrote.
		DeleteFileA(r.path.c_str());
		compositor.answer = r.answer;
		const std::string got = capture(r.args);
		if (r.path.empty()) {
			EXPECT_EQ(got, R"({"error":"mode must be \"post-compose\" or \"projection-only\""})");
			continue;
		}
		EXPECT_EQ(member(got, "path"), r.path) << got;
		EXPECT_EQ(member(got, "mode"), r.mode) << got;
		EXPECT_EQ(member(got, "frame_id"), "0") << got;
		if (r.failed) {
			EXPECT_EQ(member(got, "error"), "compositor capture handler reported failure") << got;
		} else {
			EXPECT_EQ(member(got, "error"), "") << got;
			// size_bytes must equal the size of the text the fake wrote for this mode.
			EXPECT_EQ(member(got, "size_bytes"), std::to_string(hvn_test::read_file(r.path).size())) << got;
		}
	}

	// Without TEMP the capture goes to the user's own temporary folder, never
	// to a shared one.
	SetEnvironmentVariableA("TEMP", nullptr);
	compositor.answer = 1;
	const std::string got = capture("");
	const std::string user_temp = local_app_data_temp();
	ASSERT_FALSE(user_temp.empty());
	EXPECT_EQ(member(got, "path"), user_temp + "\\halvorn-mcp-capture-" + pid + "-0.png") << got;
	EXPECT_EQ(member(got, "error"), "") << got;
	DeleteFileA(member(got, "path").c_str());
	SetEnvironmentVariableA("TEMP", temp.path().c_str());

	// Posting without waiting.
	EXPECT_FALSE(oxr_mcp_capture_post(nullptr, false));
	compositor.answer = 1;
	const int before = compositor.taken;
	EXPECT_TRUE(oxr_mcp_capture_post((temp.path() + "\\posted.png").c_str(), true));
	// Waits up to 2 s (200 × 10 ms) for the fake to take the posted request, since posting returns
	// before it is handled.
	for (int i = 0; i < 200 && compositor.taken == before; i++) {
		Sleep(10);
	}
	EXPECT_GT(compositor.taken.load(), before);
	compositor.go_away();
	// After go_away no mailbox is attached, so posting fails and capture_frame is unwired again.
	EXPECT_FALSE(oxr_mcp_capture_post((temp.path() + "\\posted.png").c_str(), true)) << "no active mailbox";
	EXPECT_EQ(capture(""), R"({"error":"capture_frame not wired: compositor has not registered a handler. Rebuild with the MCP capture hooks enabled for this graphics API."})");
}

// A compositor that goes away while a capture waits in its mailbox: the
// request ends as failed and has left the mailbox before the compositor
// frees it.
TEST(McpCapture, ACaptureInFlightWhenTheCompositorGoesAway)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	hvn_test::temp_folder temp("mcp-capture");
	SetEnvironmentVariableA("TEMP", temp.path().c_str());
	fake_compositor compositor;
	// Requests are taken but never completed, so the capture stays in flight.
	compositor.answer = -1;
	auto reply = call_async("capture_frame");
	// Waits up to 5 s for the fake to take the request.
	for (int i = 0; i < 500 && compositor.taken == 0; i++) {
		Sleep(10);
	}
	ASSERT_GT(compositor.taken.load(), 0) << "the request reached the compositor";

	// The steps of go_away, done by hand so that pending can be inspected after detach and before
	// the mailbox is finalized.
	compositor.stop = true;
	compositor.thread.join();
	mcp_capture_detach();
	// The waiter has left the mailbox: nothing is pending any more.
	EXPECT_EQ(compositor.mailbox.pending, 0);
	mcp_capture_mailbox_fini(&compositor.mailbox);
	memset(&compositor.mailbox, 0xDD, sizeof(compositor.mailbox));

	const auto got = get(reply);
	ASSERT_TRUE(got.has_value());
	// The waiting call ends with the same failure message a compositor's failure produces.
	EXPECT_EQ(member(structured(*got), "error"), "compositor capture handler reported failure") << *got;
}

/*
 *
 * The tools that run halvorn-cli.
 *
 */

namespace {

// The fake halvorn-cli beside this executable: its canned answers and the
// log of its runs.
struct fake_cli
{
	// The fake halvorn-cli reads responses and writes calls.log and done.log in this folder.
	std::string folder = hvn_test::exe_folder();

	fake_cli()
	{
		// If the folder already exists the call fails and the existing folder is used.
		CreateDirectoryA((folder + "\\responses").c_str(), nullptr);
		clear();
	}
	~fake_cli() { clear(); }
	void clear()
	{
		// A response key is the command's arguments joined with underscores; "info --json" becomes
		// "info_--json". Clearing at construction and destruction keeps one test's canned files
		// from reaching another.
		for (const char *key : {"info_--json", "selftest_--json", "dp_list_--json", "dp_use_sim-display", "dp_reset"}) {
			DeleteFileA((folder + "\\responses\\" + key + ".out").c_str());
			DeleteFileA((folder + "\\responses\\" + key + ".hang").c_str());
		}
		DeleteFileA((folder + "\\calls.log").c_str());
		DeleteFileA((folder + "\\done.log").c_str());
	}
	void respond(const std::string &key, const std::string &out) const
	{
		hvn_test::write_file(folder + "\\responses\\" + key + ".out", out);
	}
	// The presence of a .hang file for a key makes the fake never finish that command.
	void hang(const std::string &key) const { hvn_test::write_file(folder + "\\responses\\" + key + ".hang", ""); }
	std::vector<std::string> calls() const
	{
		// Each line of calls.log is one run, with its arguments separated by tabs.
		return hvn_test::split_lines(hvn_test::read_file(folder + "\\calls.log"));
	}
};

} // namespace

TEST(McpCli, ToolsPassOnWhatTheCommandLineToolPrints)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	fake_cli cli;
	ASSERT_NE(GetFileAttributesA((cli.folder + "\\halvorn-cli.exe").c_str()), INVALID_FILE_ATTRIBUTES)
	    << "the build places the fake beside the test";
	cli.respond("info_--json", R"({"runtime":{"version":"1.2.3"},"plugin":{"id":"sim-display"}})");
	cli.respond("selftest_--json", "PASS but not JSON");
	cli.respond("dp_use_sim-display", "PreferredPlugin set to 'sim-display'\r\nrestart the service\r\n");

	struct row
	{
		const char *label;
		const char *tool;
		std::string args;
		std::string expected;
		const char *run; // the arguments the fake saw, tab-separated; null: not run
	};
	// No canned output for "dp_list_--json" gives "failed to run", although the run is still
	// logged. Guard checks (confirm not exactly true, an id that is not kebab-case) refuse before
	// running. A set returns only the first line of output. A reset that prints nothing yields
	// "(done)", and an empty id also resets.
	const std::vector<row> rows = {
	    {"status", "get_runtime_status", "", R"({"runtime":{"version":"1.2.3"},"plugin":{"id":"sim-display"}})",
	     "info\t--json"},
	    {"output that is not JSON", "run_selftest", "", R"({"error":"halvorn-cli returned unparseable JSON"})",
	     "selftest\t--json"},
	    {"no output", "list_display_processors", "",
	     R"J({"error":"failed to run halvorn-cli (is it installed next to the runtime?)"})J", "dp\tlist\t--json"},
	    {"set without confirm", "set_preferred_dp", R"({"id":"sim-display"})",
	     R"({"error":"set_preferred_dp is guarded: pass {\"confirm\":true} to apply. It writes a machine-wide registry override (needs admin) and only takes effect after a service restart."})",
	     nullptr},
	    {"confirm that is not true", "set_preferred_dp", R"({"id":"sim-display","confirm":1})",
	     R"({"error":"set_preferred_dp is guarded: pass {\"confirm\":true} to apply. It writes a machine-wide registry override (needs admin) and only takes effect after a service restart."})",
	     nullptr},
	    {"upper case in the id", "set_preferred_dp", R"({"id":"Sim-display","confirm":true})",
	     R"J({"error":"invalid plug-in id (expected kebab-case ascii)"})J", nullptr},
	    {"command text in the id", "set_preferred_dp", R"({"id":"x\" & calc","confirm":true})",
	     R"J({"error":"invalid plug-in id (expected kebab-case ascii)"})J", nullptr},
	    {"set", "set_preferred_dp", R"({"id":"sim-display","confirm":true})",
	     R"({"result":"PreferredPlugin set to 'sim-display'","requires_service_restart":true})", "dp\tuse\tsim-display"},
	    {"reset prints nothing", "set_preferred_dp", R"({"confirm":true})",
	     R"J({"result":"(done)","requires_service_restart":true})J", "dp\treset"},
	    {"empty id resets", "set_preferred_dp", R"({"id":"","confirm":true})",
	     R"J({"result":"(done)","requires_service_restart":true})J", "dp\treset"},
	};
	client c;
	ASSERT_TRUE(c.connect());
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The log is cleared per row, so calls() shows only this row's runs.
		DeleteFileA((cli.folder + "\\calls.log").c_str());
		const auto reply = c.call(r.tool, r.args);
		ASSERT_TRUE(reply.has_value());
		EXPECT_EQ(structured(*reply), r.expected);
		const std::vector<std::string> calls = cli.calls();
		if (r.run != nullptr) {
			EXPECT_EQ(calls, std::vector<std::string>{r.run});
		} else {
			EXPECT_TRUE(calls.empty());
		}
	}
}

TEST(McpCli, ACommandLineToolThatNeverEndsIsStopped)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	fake_cli cli;
	// The canned output is never printed, because the .hang file keeps the command from finishing.
	cli.respond("selftest_--json", R"({"verdict":"PASS"})");
	cli.hang("selftest_--json");
	client c;
	ASSERT_TRUE(c.connect());
	// The client waits up to 60 s, well past the server's 15 s limit, so the reply seen is the
	// server's own timeout message.
	const auto reply = c.call("run_selftest", "", 60000);
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(structured(*reply), R"({"error":"halvorn-cli did not finish within 15 s; stopped"})");
	// The client thread is free again.
	const auto pong = c.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
	ASSERT_TRUE(pong.has_value());
	// The stopped tool never got to write its end line.
	EXPECT_EQ(hvn_test::read_file(cli.folder + "\\done.log").find("selftest_--json"), std::string::npos);
}

// The machine-wide change is made only for a caller of the application's
// own user, checked again when the call comes (Wine runs every process as
// one user, so the other user is simulated by admitting another one).
TEST(McpCli, SetPreferredDpOnlyForTheApplicationsUser)
{
	if (hvn_test::in_fresh_process(GATE_ON)) {
		return;
	}
	app a(false);
	fake_cli cli;
	client c;
	ASSERT_TRUE(c.connect());
	// The first request goes through before another user is admitted.
	ASSERT_TRUE(c.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").has_value());
	ASSERT_TRUE(mcp_transport_admit_user("S-1-5-18"));
	const auto reply = c.call("set_preferred_dp", R"({"confirm":true})");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(structured(*reply),
	          R"({"error":"set_preferred_dp refused: the caller is not the user running this application"})");
	// The refusal comes before halvorn-cli would run, so calls.log stays empty.
	EXPECT_TRUE(cli.calls().empty());
}

int
main(int argc, char **argv)
{
	// The session fixture is initialized once, before any test runs.
	session_fixture_init();
	return hvn_test::test_main(argc, argv, {});
}
