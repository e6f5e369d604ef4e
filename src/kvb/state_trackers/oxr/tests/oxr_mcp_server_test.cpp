// The agent-tool server over its real named pipe: framing, dispatch, the
// client and tool limits, notifications, the log ring behind tail_log, and
// who may connect. Each test runs in a fresh process with the server of that
// process.
#include "oxr_mcp_client.h"
#include "oxr_mcp_server.h"
#include "oxr_mcp_transport.h"

#include "child_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using mcp_test::client;
using mcp_test::compact;

namespace {

// The probe request used throughout, and the exact reply text expected for it.
const char PING[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const char PONG[] = R"({"jsonrpc":"2.0","id":1,"result":{}})";

// Starts this process's server (the gate is the caller's business here) and
// stops it at the end of the test.
struct server_running
{
	// The destructor stops the server even when an ASSERT leaves the test early.
	server_running() { mcp_server_start(); }
	~server_running() { mcp_server_stop(); }
};

// The SID of this process's user as text, used to check the pipe DACL and to admit this user
// again; it is empty if the token cannot be read.
std::string
own_user_sid()
{
	HANDLE token = nullptr;
	OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
	char buffer[256];
	DWORD size = sizeof(buffer);
	std::string out;
	if (GetTokenInformation(token, TokenUser, buffer, size, &size)) {
		char *text = nullptr;
		if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text)) {
			out = text;
			LocalFree(text);
		}
	}
	CloseHandle(token);
	return out;
}

std::string
frame(size_t length, const std::string &body)
{
	// The stated length is a separate argument, so a test can claim a length that differs from the
	// body, as frame(4194305, "") does.
	return "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

// A ping padded with blanks to exactly n bytes.
std::string
ping_of_size(size_t n)
{
	// Trailing blanks are valid JSON whitespace, so the padded body still parses as a ping.
	std::string body = PING;
	body.resize(n, ' ');
	return body;
}

} // namespace

TEST(McpFraming, HeaderAndLengthRules)
{
	// Returns here when the test has been run in a fresh process; the code below is the body that
	// process runs.
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	struct row
	{
		const char *label;
		std::string bytes;
		bool answered; // a PONG comes back; else the server closes without a reply
	};
	// Each row uses a new connection, because a refused frame ends the connection. The last two
	// rows place the body limit exactly: 4,194,304 bytes are answered and 4,194,305 are refused
	// before any body is sent.
	const std::vector<row> rows = {
	    {"plain header", frame(strlen(PING), PING), true},
	    {"lower-case header name", "content-length: " + std::to_string(strlen(PING)) + "\r\n\r\n" + PING, true},
	    {"blanks before the number", "Content-Length:    " + std::to_string(strlen(PING)) + "\r\n\r\n" + PING, true},
	    {"other header lines ignored",
	     "Content-Type: application/json\r\nContent-Length: " + std::to_string(strlen(PING)) + "\r\n\r\n" + PING, true},
	    {"header block ended by a bare newline", "Content-Length: " + std::to_string(strlen(PING)) + "\n\n" + PING,
	     true},
	    {"no length header", std::string("\r\n") + PING, false},
	    {"length 0", frame(0, ""), false},
	    {"length not a number", "Content-Length: many\r\n\r\n" + std::string(PING), false},
	    {"header line longer than 255 bytes ends the block without a length",
	     "X-Pad: " + std::string(300, 'a') + "\r\nContent-Length: 40\r\n\r\n" + PING, false},
	    {"largest body (4,194,304 bytes)", frame(4194304, ping_of_size(4194304)), true},
	    {"one byte over the limit", frame(4194305, ""), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		client c;
		ASSERT_TRUE(c.connect());
		// 20000 ms leaves room for the 4 MiB row, which takes 64 write steps.
		ASSERT_TRUE(c.send_raw(r.bytes, 20000));
		if (r.answered) {
			const auto reply = c.read_message(20000);
			ASSERT_TRUE(reply.has_value());
			EXPECT_EQ(*reply, PONG);
		} else {
			// A refused frame must end with the server closing the pipe, which shows up here as a
			// broken one-byte read.
			EXPECT_TRUE(c.closed_by_server());
		}
	}
}

TEST(McpFraming, MalformedJsonIsAnsweredAndTheConnectionStays)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	client c;
	ASSERT_TRUE(c.connect());
	// The truncated JSON gets a parse error with no id, because none could be read; the ping that
	// follows shows the connection stays open.
	const auto reply = c.request(R"({"jsonrpc":"2.0","id":1,"method":)");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})");
	const auto pong = c.request(PING);
	ASSERT_TRUE(pong.has_value());
	EXPECT_EQ(*pong, PONG);
}

TEST(McpDispatch, ExactReplies)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	struct row
	{
		const char *label;
		const char *request;
		const char *reply; // null: no reply at all
	};
	// All rows share one connection, in order. A row whose reply is null is checked by the ping
	// that follows it.
	const row rows[] = {
	    {"ping", PING, PONG},
	    {"null id is answered with a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
	     R"({"jsonrpc":"2.0","id":null,"result":{}})"},
	    {"string id is copied", R"({"jsonrpc":"2.0","id":"a-7","method":"ping"})",
	     R"({"jsonrpc":"2.0","id":"a-7","result":{}})"},
	    {"initialize", R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"x":1}})",
	     R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"halvorn-mcp","version":"0.3.2"}}})"},
	    {"missing method with an id", R"({"jsonrpc":"2.0","id":3})",
	     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: missing method"}})"},
	    {"method not a string", R"({"jsonrpc":"2.0","id":4,"method":12})",
	     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"invalid request: missing method"}})"},
	    {"missing method without an id", R"({"jsonrpc":"2.0"})", nullptr},
	    {"a request without an id is a notification", R"({"jsonrpc":"2.0","method":"tools/list"})", nullptr},
	    {"the client's initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
	     nullptr},
	    {"unknown method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
	     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found"}})"},
	    {"tools/call without params", R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
	     R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call: missing string 'name'"}})"},
	    {"tools/call with a number for a name", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":3}})",
	     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"tools/call: missing string 'name'"}})"},
	    {"tools/call of an unknown tool",
	     R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})",
	     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"tool not found"}})"},
	    {"tool names are case-sensitive",
	     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"ECHO"}})",
	     R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"tool not found"}})"},
	    {"echo with arguments",
	     R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":{"a":[1,"b"]}}})",
	     R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"{\"echo\":{\"a\":[1,\"b\"]}}"}],"structured":{"echo":{"a":[1,"b"]}}}})"},
	    {"echo without arguments", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo"}})",
	     R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":"{\"echo\":null}"}],"structured":{"echo":null}}})"},
	    {"a batch gets no reply", R"([{"jsonrpc":"2.0","id":12,"method":"ping"}])", nullptr},
	    {"a bare value gets no reply", "5", nullptr},
	};
	client c;
	ASSERT_TRUE(c.connect());
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_TRUE(c.send(r.request));
		if (r.reply != nullptr) {
			const auto reply = c.read_message();
			ASSERT_TRUE(reply.has_value());
			EXPECT_EQ(*reply, r.reply);
		} else {
			// Replies come in order: the next one must be this ping's.
			const auto reply = c.request(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
			ASSERT_TRUE(reply.has_value());
			EXPECT_EQ(*reply, R"({"jsonrpc":"2.0","id":"after","result":{}})");
		}
	}
}

namespace {

// Answers {"from": context}, so the reply shows which registration of a name ran.
cJSON *
constant_handler(const cJSON *, void *context)
{
	cJSON *r = cJSON_CreateObject();
	cJSON_AddStringToObject(r, "from", static_cast<const char *>(context));
	return r;
}

cJSON *
failing_handler(const cJSON *, void *)
{
	// A null result is what the server turns into error -32000, "tool handler failed".
	return nullptr;
}

// The names in the order tools/list returns them; empty when no reply came.
std::vector<std::string>
listed_names(client &c)
{
	std::vector<std::string> names;
	const auto reply = c.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
	if (!reply) {
		return names;
	}
	cJSON *root = cJSON_Parse(reply->c_str());
	const cJSON *tool;
	cJSON_ArrayForEach(tool, cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "tools"))
	{
		names.push_back(cJSON_GetObjectItem(tool, "name")->valuestring);
	}
	cJSON_Delete(root);
	return names;
}

} // namespace

TEST(McpRegistry, SixtyFifthToolIsDroppedAndDuplicatesReachTheFirst)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server; // registers echo and tail_log
	std::vector<std::string> names;
	// There are 63 descriptors, but the loop below registers only the first 62; with echo and
	// tail_log that makes 64, the registry limit.
	std::vector<mcp_tool> tools(63);
	for (size_t i = 0; i < tools.size(); i++) {
		names.push_back("tool-" + std::to_string(i));
	}
	names[0] = "twin";
	names[1] = "twin";
	static const char first[] = "first", second[] = "second";
	for (size_t i = 0; i < tools.size(); i++) {
		// The descriptor fields, in order, are name, description, schema, handler, context and
		// group; tools[1] answers "second" and all the others answer "first".
		tools[i] = {names[i].c_str(), "a test tool", nullptr, constant_handler,
		            const_cast<char *>(i == 1 ? second : first), MCP_GROUP_APP};
	}
	// A descriptor without a handler is ignored, not counted.
	mcp_tool no_handler = {"no-handler", nullptr, nullptr, nullptr, nullptr, 0};
	mcp_server_register_tool(&no_handler);
	for (size_t i = 0; i + 1 < tools.size(); i++) {
		mcp_server_register_tool(&tools[i]);
	}
	// 64 now: the next one is dropped with the warning.
	mcp_tool extra = {"the-65th", nullptr, nullptr, constant_handler, const_cast<char *>(first), 0};
	// Stderr is captured around the 65th registration only, so the warning is checked on its own.
	const std::string err = [&] {
		testing::internal::CaptureStderr();
		mcp_server_register_tool(&extra);
		return testing::internal::GetCapturedStderr();
	}();
	EXPECT_NE(err.find("[mcp WARN] tool registry full; dropping 'the-65th'"), std::string::npos) << err;

	client c;
	ASSERT_TRUE(c.connect());
	const std::vector<std::string> listed = listed_names(c);
	// The 64 listed tools are echo, tail_log, both twins and 60 others; the dropped tool and the
	// one without a handler are absent.
	EXPECT_EQ(listed.size(), 64u);
	EXPECT_EQ(std::count(listed.begin(), listed.end(), "the-65th"), 0);
	EXPECT_EQ(std::count(listed.begin(), listed.end(), "twin"), 2) << "both duplicates are listed";
	EXPECT_EQ(std::count(listed.begin(), listed.end(), "no-handler"), 0);

	// The first call on this client (id 1000) reaches the twin registered first.
	const auto reply = c.call("twin");
	ASSERT_TRUE(reply.has_value());
	EXPECT_EQ(mcp_test::structured(*reply), R"({"from":"first"})") << "the tool registered first answers";

	// Removing the first twin closes the gap; the second answers now.
	mcp_server_unregister_tool("twin");
	const auto again = c.call("twin");
	ASSERT_TRUE(again.has_value());
	EXPECT_EQ(mcp_test::structured(*again), R"({"from":"second"})");
	// With room again, a new tool is taken.
	mcp_server_register_tool(&extra);
	const std::vector<std::string> relisted = listed_names(c);
	EXPECT_EQ(std::count(relisted.begin(), relisted.end(), "the-65th"), 1);

	mcp_tool failing = {"failing", nullptr, nullptr, failing_handler, nullptr, 0};
	// The registry is full again after the-65th was added, so tool-5 is removed to make room for
	// failing.
	mcp_server_unregister_tool("tool-5");
	mcp_server_register_tool(&failing);
	const auto failed = c.call("failing");
	ASSERT_TRUE(failed.has_value());
	// The third call on this client carries id 1002; compact normalises both texts before they are
	// compared.
	EXPECT_EQ(compact(*failed),
	          compact(R"({"jsonrpc":"2.0","id":1002,"error":{"code":-32000,"message":"tool handler failed"}})"));

	// Tools outlive a stop, so each descriptor this test used is removed by address once the
	// server has stopped.
	mcp_server_stop();
	for (const mcp_tool &t : tools) {
		mcp_server_unregister_descriptor(&t);
	}
	mcp_server_unregister_descriptor(&extra);
	mcp_server_unregister_descriptor(&failing);
}

TEST(McpRegistry, ListDescribesEachTool)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	// Group 7 is listed as "diagnostic", and a tool with no description or schema is listed with
	// only name and _meta.
	mcp_tool plain = {"plain", nullptr, nullptr, constant_handler, const_cast<char *>("x"), 7};
	// A schema that does not parse is left out of the listing, while the description stays.
	mcp_tool broken_schema = {"broken-schema", "has a schema that does not parse", "{not json", constant_handler,
	                          const_cast<char *>("x"), MCP_GROUP_CAPTURE};
	mcp_tool workspace = {"ws", "d", R"({"type":"object","properties":{"n":{"type":"integer"}}})",
	                      constant_handler, const_cast<char *>("x"), MCP_GROUP_WORKSPACE};
	mcp_server_register_tool(&plain);
	mcp_server_register_tool(&broken_schema);
	mcp_server_register_tool(&workspace);
	client c;
	ASSERT_TRUE(c.connect());
	const auto reply = c.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
	ASSERT_TRUE(reply.has_value());
	// The three tools close the list in registration order, after the built-in tools.
	const std::string expected_tail =
	    R"({"name":"plain","_meta":{"halvorn/group":"diagnostic"}},)"
	    R"({"name":"broken-schema","description":"has a schema that does not parse","_meta":{"halvorn/group":"capture"}},)"
	    R"({"name":"ws","description":"d","inputSchema":{"type":"object","properties":{"n":{"type":"integer"}}},"_meta":{"halvorn/group":"workspace"}}]}})";
	EXPECT_NE(reply->find(expected_tail), std::string::npos) << *reply;
	// rfind from position 0 matches only at the start, so this checks that echo is listed first
	// and tail_log second.
	EXPECT_EQ(reply->rfind(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"Echoes the params back in {\"echo\": <params>}. Used for handshake testing.","inputSchema":{"type":"object"},"_meta":{"halvorn/group":"diagnostic"}},{"name":"tail_log",)", 0),
	          0u)
	    << *reply;
	mcp_server_stop();
	mcp_server_unregister_descriptor(&plain);
	mcp_server_unregister_descriptor(&broken_schema);
	mcp_server_unregister_descriptor(&workspace);
}

TEST(McpClients, NinthClientIsRefusedUntilOneLeaves)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	std::vector<std::unique_ptr<client>> clients;
	// Each of the eight clients gets a ping answered, so all eight hold server slots before the
	// ninth tries.
	for (int i = 0; i < 8; i++) {
		clients.push_back(std::make_unique<client>());
		ASSERT_TRUE(clients.back()->connect()) << i;
		const auto pong = clients.back()->request(PING);
		ASSERT_TRUE(pong.has_value()) << i;
	}
	client ninth;
	std::string err;
	{
		testing::internal::CaptureStderr();
		const bool connected = ninth.connect();
		// The pipe-level connect succeeds; refusal shows only as the server closing the pipe.
		const bool closed = connected && ninth.closed_by_server();
		err = testing::internal::GetCapturedStderr();
		EXPECT_TRUE(connected) << "accepted at the pipe level";
		EXPECT_TRUE(closed) << "and closed at once";
	}
	EXPECT_NE(err.find("[mcp WARN] client limit (8) reached; rejecting connection"), std::string::npos) << err;

	clients[3]->close();
	// The freed slot is taken by the next client once the server has seen the
	// first one leave.
	bool served = false;
	// Up to 50 attempts 50 ms apart give the server time to notice that the fourth client left.
	for (int attempt = 0; attempt < 50 && !served; attempt++) {
		client next;
		if (next.connect() && next.request(PING, 500).has_value()) {
			served = true;
		} else {
			Sleep(50);
		}
	}
	EXPECT_TRUE(served);
}

TEST(McpNotifications, InitialisedClientsHearOfToolAndAppIdChanges)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	client listener, quiet;
	ASSERT_TRUE(listener.connect());
	ASSERT_TRUE(quiet.connect());
	ASSERT_TRUE(listener.initialize());
	// quiet is connected but never sends initialize, so it must receive no notifications.
	ASSERT_TRUE(quiet.request(PING).has_value()); // connected, never initialised

	const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
	mcp_tool t = {"late", nullptr, nullptr, constant_handler, const_cast<char *>("x"), 0};
	struct row
	{
		const char *label;
		void (*change)(mcp_tool *);
		bool notified;
	};
	// Rows run in order against one tool and one app id. Unregistering succeeds once and finds
	// nothing the second time. Repeating the accepted id and each malformed id (upper case,
	// underscore, leading hyphen, 33 characters, null) leaves my-app-2 in place with no
	// notification.
	const row rows[] = {
	    {"register", [](mcp_tool *tool) { mcp_server_register_tool(tool); }, true},
	    {"unregister", [](mcp_tool *) { mcp_server_unregister_tool("late"); }, true},
	    {"unregister of an absent name", [](mcp_tool *) { mcp_server_unregister_tool("late"); }, false},
	    {"valid app id", [](mcp_tool *) { mcp_server_set_app_id("my-app-2"); }, true},
	    {"the same app id again", [](mcp_tool *) { mcp_server_set_app_id("my-app-2"); }, false},
	    {"upper-case app id", [](mcp_tool *) { mcp_server_set_app_id("My-app"); }, false},
	    {"underscore in the app id", [](mcp_tool *) { mcp_server_set_app_id("my_app"); }, false},
	    {"app id starting with a hyphen", [](mcp_tool *) { mcp_server_set_app_id("-app"); }, false},
	    {"33-character app id", [](mcp_tool *) { mcp_server_set_app_id("abcdefghijabcdefghijabcdefghijabc"); }, false},
	    {"missing app id", [](mcp_tool *) { mcp_server_set_app_id(nullptr); }, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		r.change(&t);
		if (r.notified) {
			const auto note = listener.read_message(2000);
			ASSERT_TRUE(note.has_value());
			EXPECT_EQ(*note, changed);
		} else {
			// Nothing queued: the next message is the reply to this ping.
			const auto pong = listener.request(PING);
			ASSERT_TRUE(pong.has_value());
			EXPECT_EQ(*pong, PONG);
		}
	}
	// The uninitialised client got nothing but its reply.
	const auto pong = quiet.request(PING);
	ASSERT_TRUE(pong.has_value());
	EXPECT_EQ(*pong, PONG);

	const auto init = listener.request(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
	ASSERT_TRUE(init.has_value());
	// The accepted app id appears in serverInfo and in the tools/list _meta.
	EXPECT_NE(init->find(R"("serverInfo":{"name":"halvorn-mcp","version":"0.3.2","appId":"my-app-2"})"),
	          std::string::npos)
	    << *init;
	const auto list = listener.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
	ASSERT_TRUE(list.has_value());
	EXPECT_NE(list->find(R"("_meta":{"halvorn/appId":"my-app-2"}}})"), std::string::npos) << *list;
}

TEST(McpNotifications, AClientThatDoesNotReadIsDisconnected)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	client sleeper, reader;
	ASSERT_TRUE(sleeper.connect());
	ASSERT_TRUE(reader.connect());
	ASSERT_TRUE(sleeper.initialize());
	ASSERT_TRUE(reader.initialize());
	// Fill the sleeper's pipe (64 KiB buffers) with notifications it never
	// reads; the one that cannot be written within 250 ms ends it.
	for (int round = 0; round < 200 && !sleeper.closed_by_server(0); round++) {
		for (int i = 0; i < 25; i++) {
			// Alternating between two ids makes every set a real change, so each of the 25 sets
			// notifies both initialised clients.
			mcp_server_set_app_id(i % 2 == 0 ? "app-a" : "app-b");
		}
		// The reader keeps up: it reads up to the answer of a ping sent after
		// the round, so it has read every notification of the round (each is
		// written before its change returns) without waiting out a quiet pipe.
		ASSERT_TRUE(reader.send(PING)) << "round " << round;
		for (;;) {
			const auto message = reader.read_message(5000);
			ASSERT_TRUE(message.has_value()) << "round " << round;
			if (*message == PONG) {
				break;
			}
		}
	}
	// 2000 ms gives the server time to give up on the notification it cannot write to the sleeper.
	EXPECT_TRUE(sleeper.closed_by_server(2000));
	// The reader stays connected: only the client that stopped reading is dropped.
	const auto pong = reader.request(PING);
	ASSERT_TRUE(pong.has_value());
	EXPECT_EQ(*pong, PONG);
}

// The ring behind tail_log, driven with known lines.
TEST(McpTailLog, CursorAndDropped)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	client c;
	ASSERT_TRUE(c.connect());
	// Returns the structured part of the reply, or a marker when no reply came, so a failure shows
	// in the EXPECT message.
	const auto tail = [&](const std::string &args) {
		const auto reply = c.call("tail_log", args);
		return reply ? mcp_test::structured(*reply) : std::string("<no reply>");
	};
	EXPECT_EQ(tail(""), R"({"cursor":0,"dropped":0,"entries":[]})") << "a fresh ring";
	mcp_log_ring_append(2, "line %d", 0);
	// Seq 0 is stored, but since 0 asks only for later sequences, so the ring still answers empty
	// with cursor 0.
	EXPECT_EQ(tail(R"({"since":0})"), R"({"cursor":0,"dropped":0,"entries":[]})") << "sequence 0 is never returned";
	for (int i = 1; i < 1000; i++) {
		mcp_log_ring_append((uint32_t)(i % 7), "line %d", i);
	}

	struct row
	{
		const char *label;
		std::string args;
		uint64_t first, count, cursor, dropped;
	};
	// Seqs 0 to 999 were appended and the ring keeps the newest 512 (488 to 999). Entries start
	// after since, with max defaulting to 128 and capped at 1024. cursor is the last seq returned,
	// or since when none is returned. dropped counts evicted seqs that were skipped: since 400
	// gives 488 - 400 - 1 = 87, and since 0 gives 487.
	const row rows[] = {
	    {"since 0 after 1,000 lines", R"({"since":0})", 488, 128, 615, 487},
	    {"no arguments", "", 488, 128, 615, 487},
	    {"since not a number", R"({"since":"12"})", 488, 128, 615, 487},
	    {"negative since", R"({"since":-5})", 488, 128, 615, 487},
	    {"continue from the cursor", R"({"since":615,"max":1024})", 616, 384, 999, 0},
	    {"max 5", R"({"since":900,"max":5})", 901, 5, 905, 0},
	    {"max 0 means the default", R"({"since":700,"max":0})", 701, 128, 828, 0},
	    {"max over 1024 means the default", R"({"since":700,"max":1025})", 701, 128, 828, 0},
	    {"since inside the evicted part", R"({"since":400,"max":3})", 488, 3, 490, 87},
	    {"since the last line", R"({"since":999})", 1000, 0, 999, 0},
	    {"since beyond the end", R"({"since":5000})", 5001, 0, 5000, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		cJSON *root = cJSON_Parse(tail(r.args).c_str());
		ASSERT_NE(root, nullptr);
		EXPECT_EQ(cJSON_GetObjectItem(root, "cursor")->valuedouble, (double)r.cursor);
		EXPECT_EQ(cJSON_GetObjectItem(root, "dropped")->valuedouble, (double)r.dropped);
		const cJSON *entries = cJSON_GetObjectItem(root, "entries");
		ASSERT_EQ((uint64_t)cJSON_GetArraySize(entries), r.count);
		// Line i was appended with level i % 7, so its level name is this table's entry at that
		// index.
		static const char *const levels[] = {"trace", "debug", "info", "warn", "error", "raw", "unknown"};
		uint64_t expect = r.first;
		const cJSON *e;
		cJSON_ArrayForEach(e, entries)
		{
			EXPECT_EQ(cJSON_GetObjectItem(e, "seq")->valuedouble, (double)expect);
			EXPECT_STREQ(cJSON_GetObjectItem(e, "text")->valuestring, ("line " + std::to_string(expect)).c_str());
			EXPECT_STREQ(cJSON_GetObjectItem(e, "level")->valuestring, levels[expect % 7]);
			EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(e, "ts_ns")));
			expect++;
		}
		cJSON_Delete(root);
	}

	// Lines after a stop are not kept.
	mcp_server_stop();
	mcp_log_ring_append(2, "after the stop");
	mcp_server_start();
	client again;
	ASSERT_TRUE(again.connect());
	const auto reply = again.call("tail_log", R"({"since":999})");
	ASSERT_TRUE(reply.has_value());
	// An empty answer with cursor 999 shows that the line appended while the server was stopped
	// was not stored.
	EXPECT_EQ(mcp_test::structured(*reply), R"({"cursor":999,"dropped":0,"entries":[]})");
}

TEST(McpTailLog, LongLinesAreCut)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	mcp_log_ring_append(4, "%s", "x");
	mcp_log_ring_append(4, "%s", std::string(2000, 'y').c_str());
	mcp_log_entry entry[2];
	uint64_t cursor = 0, dropped = 0;
	// since 0 skips seq 0 (the "x" line), so only the long line comes back, cut to 511 characters.
	ASSERT_EQ(mcp_log_ring_read(0, entry, 2, &cursor, &dropped), 1u);
	EXPECT_EQ(strlen(entry[0].text), 511u);
}

// Who may connect. Under Wine every process runs as the same user, so a
// client of another user is simulated by admitting another user than ours;
// Wine cannot start a process under another account, and has no remote pipe
// clients to show the remote-client refusal.
TEST(McpAccess, OnlyTheApplicationsUserIsAdmitted)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	const std::string own = own_user_sid();
	ASSERT_FALSE(own.empty());

	client before;
	ASSERT_TRUE(before.connect());
	ASSERT_TRUE(before.request(PING).has_value()) << "our own user is admitted";

	// The pipe's DACL: network logons denied, full access for our user only.
	PSECURITY_DESCRIPTOR sd = nullptr;
	PACL dacl = nullptr;
	if (GetSecurityInfo(before.handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
	                    nullptr, &sd) == ERROR_SUCCESS &&
	    dacl != nullptr) {
		char *text = nullptr;
		ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1,
		                                                                 DACL_SECURITY_INFORMATION, &text, nullptr));
		const std::string sddl = text;
		LocalFree(text);
		// Checks the DACL in SDDL form: a deny-all entry for NU, at least one allow entry, this
		// user's SID, and no entries for WD or AN.
		EXPECT_NE(sddl.find("(D;;GA;;;NU)"), std::string::npos) << sddl;
		EXPECT_NE(sddl.find("(A;;"), std::string::npos) << sddl;
		EXPECT_NE(sddl.find(own), std::string::npos) << sddl;
		EXPECT_EQ(sddl.find(";;;WD)"), std::string::npos) << "no access for everyone: " << sddl;
		EXPECT_EQ(sddl.find(";;;AN)"), std::string::npos) << sddl;
		LocalFree(sd);
	} else {
		ADD_FAILURE() << "the pipe's security cannot be read";
	}

	// Admitting a different SID leaves this process's user out, so the next client is refused
	// after connecting.
	ASSERT_TRUE(mcp_transport_admit_user("S-1-5-18"));
	client other;
	std::string err;
	testing::internal::CaptureStderr();
	const bool connected = other.connect();
	const bool refused = connected && other.closed_by_server();
	err = testing::internal::GetCapturedStderr();
	EXPECT_TRUE(refused) << "a client whose token carries another user is closed without a reply";
	(void)err;

	// Admitting this user's SID again restores access; text that is not a SID is rejected with
	// false.
	ASSERT_TRUE(mcp_transport_admit_user(own.c_str()));
	client after;
	ASSERT_TRUE(after.connect());
	EXPECT_TRUE(after.request(PING).has_value());
	EXPECT_FALSE(mcp_transport_admit_user("not a sid"));
}

TEST(McpLifecycle, StopEndsClientsAndKeepsTools)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	mcp_tool t = {"kept", nullptr, nullptr, constant_handler, const_cast<char *>("x"), 0};
	mcp_server_register_tool(&t); // before the start: served once it runs
	mcp_server_start();
	mcp_server_start(); // a second start does nothing
	EXPECT_TRUE(mcp_server_is_running());
	client idle, working;
	ASSERT_TRUE(idle.connect());
	ASSERT_TRUE(working.connect());
	ASSERT_TRUE(working.request(PING).has_value());
	mcp_server_stop();
	EXPECT_FALSE(mcp_server_is_running());
	// Stopping ends both the idle client and the one mid-session.
	EXPECT_TRUE(idle.closed_by_server());
	EXPECT_TRUE(working.closed_by_server());
	mcp_server_stop(); // nothing when stopped

	mcp_server_start();
	client c;
	ASSERT_TRUE(c.connect());
	const std::vector<std::string> names = listed_names(c);
	// kept is listed first because it was registered before start added echo and tail_log, and
	// each of them appears once after the restart.
	EXPECT_EQ(names, (std::vector<std::string>{"kept", "echo", "tail_log"})) << "kept, and listed once";
	mcp_server_stop();
	mcp_server_unregister_descriptor(&t);
}

namespace {

// In a process of its own: an agent that talks to the server of the process
// named by HVN_MCP_SERVER_PID and prints the replies it gets, one a line.
int
agent_process()
{
	char pid[32];
	// Exit codes tell the parent where the agent stopped: 2 for no pid, 3 for no connection, 4 for
	// a request with no reply.
	if (GetEnvironmentVariableA("HVN_MCP_SERVER_PID", pid, sizeof(pid)) == 0) {
		return 2;
	}
	_setmode(_fileno(stdout), _O_BINARY); // lines end in "\n" alone
	client c;
	if (!c.connect(5000, (DWORD)strtoul(pid, nullptr, 10))) {
		return 3;
	}
	for (const char *request : {PING, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"from":"another process"}}})"}) {
		const auto reply = c.request(request);
		if (!reply) {
			return 4;
		}
		printf("%s\n", reply->c_str());
	}
	fflush(stdout);
	return 0;
}

} // namespace

TEST(McpAccess, AnAgentInAnotherProcessOfTheSameUser)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	server_running server;
	const hvn_test::child_result r =
	    hvn_test::run_child("agent", {{"HVN_MCP_SERVER_PID", std::to_string(GetCurrentProcessId())}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	EXPECT_EQ(hvn_test::split_lines(r.out),
	          (std::vector<std::string>{
	              PONG,
	              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"echo\":{\"from\":\"another process\"}}"}],"structured":{"echo":{"from":"another process"}}}})"}));

	// The same agent, its user not admitted.
	ASSERT_TRUE(mcp_transport_admit_user("S-1-5-18"));
	const hvn_test::child_result refused =
	    hvn_test::run_child("agent", {{"HVN_MCP_SERVER_PID", std::to_string(GetCurrentProcessId())}});
	// Exit code 4 shows that the connect succeeded and the first request was closed without a
	// reply.
	EXPECT_EQ(refused.exit_code, 4) << "connected, then closed without a reply: " << refused.out;
}

TEST(McpGate, EnvironmentOverridesTheDefault)
{
	struct row
	{
		const char *value; // null: unset
		bool default_value;
		bool expected;
	};
	// When the variable is unset the default applies. "1" and "yes" turn the server on, while "",
	// "0" and "0x" turn it off even when the default is true.
	const row rows[] = {
	    {nullptr, false, false}, {nullptr, true, true}, {"1", false, true}, {"yes", false, true},
	    {"", true, false},       {"0", true, false},    {"0x", true, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
		SetEnvironmentVariableA("HALVORN_MCP", r.value);
		EXPECT_EQ(mcp_server_env_enabled(r.default_value), r.expected);
	}
	// Unset afterwards so later code sees no override.
	SetEnvironmentVariableA("HALVORN_MCP", nullptr);
}

int
main(int argc, char **argv)
{
	// Registers agent_process under the child name that run_child starts.
	return hvn_test::test_main(argc, argv, {{"agent", agent_process}});
}
