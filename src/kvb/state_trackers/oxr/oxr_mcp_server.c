// The agent-tool server: tool registry, client slots, the connection loop,
// JSON-RPC dispatch, change notifications, the server's own tools and the
// log ring. The pipe itself is oxr_mcp_transport.c.
//
// Locks: the registry mutex guards the tool array and the application id and
// is never held while a handler runs or while anything is sent; the server
// mutex guards the slots and the live-client count and is held while a
// notification is sent; each slot's write mutex serialises one reply or one
// notification on its pipe (notifications only try it); the ring mutex
// guards the log ring. Server mutex before a write mutex; the registry mutex
// is never held with either.
#include "oxr_mcp_server.h"

#include "oxr_mcp_transport.h"

#include "u_switch.h"

#include <cjson/cJSON.h>
#include <pthread.h>
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// SERVER_VERSION is sent as serverInfo.version in the initialize reply. PROTOCOL_VERSION is
// returned as protocolVersion and is not compared with anything the client sends.
#define SERVER_VERSION "0.3.2"
#define PROTOCOL_VERSION "2024-11-05"
// Bounds one header line, counting its line ending and the terminating NUL; read_header ends the
// header block at a line that does not fit.
#define HEADER_LINE_MAX 256
// How long a stop waits for client threads (a handler may take a few
// seconds: application tools 5 s, the command-line tool 10 s).
#define STOP_WAIT_S 20

/*
 *
 * Own log lines.
 *
 */

static void
server_log(const char *prefix, const char *format, ...) U_LOG_PRINTF(2, 3);

// Formats into a stack buffer of MCP_LOG_TEXT_MAX bytes, so longer lines are cut, then writes to
// stderr and flushes each line. These lines do not go through the log sink, so they never enter
// the log ring.
static void
server_log(const char *prefix, const char *format, ...)
{
	char line[MCP_LOG_TEXT_MAX];
	va_list args;
	va_start(args, format);
	vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	fprintf(stderr, "%s%s\n", prefix, line);
	fflush(stderr);
}

#define MCP_INFO(...) server_log("[mcp] ", __VA_ARGS__)
#define MCP_WARN(...) server_log("[mcp WARN] ", __VA_ARGS__)
#define MCP_ERROR(...) server_log("[mcp ERROR] ", __VA_ARGS__)

/*
 *
 * Gate.
 *
 */

bool
mcp_server_env_enabled(bool default_value)
{
	// The caller's default applies only while HALVORN_MCP is unset; oxr_mcp_init passes the
	// registry setting here.
	return u_switch_get("HALVORN_MCP", U_SWITCH_OFF_IF_EMPTY_OR_0, default_value);
}

/*
 *
 * Log ring.
 *
 */

static struct
{
	// entries is indexed by seq modulo MCP_LOG_RING_SIZE; written is the next seq to hand out and
	// only grows; enabled gates appends; ns_per_tick caches the counter period once it is first
	// needed.
	pthread_mutex_t mutex;
	struct mcp_log_entry entries[MCP_LOG_RING_SIZE];
	uint64_t written;
	bool enabled;
	double ns_per_tick;
} g_ring = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static uint64_t
ring_now_ns(void)
{
	LARGE_INTEGER counter;
	QueryPerformanceCounter(&counter);
	// The frequency is queried on the first call only; this function runs only from appends, which
	// hold the ring mutex. Example: a 10 MHz counter gives 100 ns per tick, so a count of
	// 5,000,000 becomes 500,000,000 ns.
	if (g_ring.ns_per_tick == 0.0) {
		LARGE_INTEGER frequency;
		QueryPerformanceFrequency(&frequency);
		g_ring.ns_per_tick = 1000000000.0 / (double)frequency.QuadPart;
	}
	return (uint64_t)((double)counter.QuadPart * g_ring.ns_per_tick);
}

void
mcp_log_ring_set_enabled(bool enabled)
{
	pthread_mutex_lock(&g_ring.mutex);
	g_ring.enabled = enabled;
	pthread_mutex_unlock(&g_ring.mutex);
}

void
mcp_log_ring_append_v(uint32_t level, const char *format, va_list args)
{
	// Formatting happens before the lock so vsnprintf never holds up other writers or readers;
	// text keeps at most 511 characters plus the NUL.
	char text[MCP_LOG_TEXT_MAX];
	vsnprintf(text, sizeof(text), format, args);
	pthread_mutex_lock(&g_ring.mutex);
	// With the ring disabled the formatted line is discarded and no seq is used up.
	if (g_ring.enabled) {
		const uint64_t seq = g_ring.written++;
		// Slots are reused in turn: with 512 entries, seq 515 lands in slot 3 and overwrites seq
		// 3.
		struct mcp_log_entry *e = &g_ring.entries[seq % MCP_LOG_RING_SIZE];
		e->seq = seq;
		e->ts_ns = ring_now_ns();
		e->level = level;
		// The whole buffer is copied, terminator included, so every stored text stays
		// NUL-terminated.
		memcpy(e->text, text, sizeof(text));
	}
	pthread_mutex_unlock(&g_ring.mutex);
}

void
mcp_log_ring_append(uint32_t level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	mcp_log_ring_append_v(level, format, args);
	va_end(args);
}

uint32_t
mcp_log_ring_read(uint64_t since, struct mcp_log_entry *out, uint32_t max, uint64_t *out_cursor, uint64_t *out_dropped)
{
	pthread_mutex_lock(&g_ring.mutex);
	const uint64_t n = g_ring.written;
	// Only the last MCP_LOG_RING_SIZE seqs are still stored. Example: written=600 gives oldest=88;
	// with since=50, first_wanted=51 and start=88, so max=128 copies seqs 88..215, cursor becomes
	// 215 and dropped becomes 37 (seqs 51..87 were overwritten).
	const uint64_t oldest = n > MCP_LOG_RING_SIZE ? n - MCP_LOG_RING_SIZE : 1;
	// Only lines after since: with since at the end (or beyond) nothing is
	// left, and since + 1 must not wrap around to the start.
	const uint64_t first_wanted = since == UINT64_MAX ? UINT64_MAX : since + 1;
	const uint64_t start = first_wanted > oldest ? first_wanted : oldest;
	uint32_t count = 0;
	// Stops at the newest line (seq n-1) or after max copies, whichever comes first; out must hold
	// max entries.
	for (uint64_t seq = start; seq < n && count < max; seq++) {
		out[count++] = g_ring.entries[seq % MCP_LOG_RING_SIZE];
	}
	pthread_mutex_unlock(&g_ring.mutex);
	*out_cursor = count > 0 ? out[count - 1].seq : start - 1;
	*out_dropped = oldest > first_wanted ? oldest - first_wanted : 0;
	return count;
}

/*
 *
 * Registry, slots and server state.
 *
 */

struct client_slot
{
	// conn is null for a free slot: the accept thread fills it and the client thread clears it.
	// initialised turns true once initialize has been answered, and only such slots get
	// notifications. write_mutex is set up once, by the first mcp_server_start.
	struct mcp_conn *conn;
	pthread_t thread;
	bool initialised;
	pthread_mutex_t write_mutex;
};

static pthread_mutex_t g_registry_mutex = PTHREAD_MUTEX_INITIALIZER;
// Registered descriptors in registration order, packed into [0, g_tool_count); the pointers are
// borrowed from whoever registered them.
static const struct mcp_tool *g_server_tools[MCP_MAX_TOOLS];
static uint32_t g_tool_count;
// An empty string means no application id; the array has one byte more than MCP_APP_ID_MAX for the
// terminator.
static char g_app_id[MCP_APP_ID_MAX + 1];

static pthread_mutex_t g_server_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_clients_cond = PTHREAD_COND_INITIALIZER;
static struct client_slot g_slots[MCP_MAX_CLIENTS];
// Client threads that were started and have not finished yet; mcp_server_stop waits on
// g_clients_cond until this reaches zero.
static uint32_t g_live_clients;
// Set once every slot write mutex is initialised; until then mcp_server_notify skips the slots
// altogether.
static bool g_slots_ready;

// Start and stop come from application threads; they take this one.
static pthread_mutex_t g_lifecycle_mutex = PTHREAD_MUTEX_INITIALIZER;
// Read and written only through Interlocked calls, so any thread can test it without a lock; it
// becomes 1 only after the accept thread exists.
static volatile LONG g_running;
static pthread_t g_accept_thread;
static struct mcp_listener g_listener;

// The connection the calling client thread serves; null elsewhere.
static __thread struct mcp_conn *t_conn;

bool
mcp_server_is_running(void)
{
	// A compare-exchange of 0 with 0 never changes the value; it serves here as an atomic read.
	return InterlockedCompareExchange(&g_running, 0, 0) != 0;
}

bool
mcp_server_caller_is_owner(void)
{
	// Checked when the connection was accepted, and again now: the rights of
	// the application must not serve anyone else.
	return t_conn != NULL && mcp_transport_peer_admitted(t_conn);
}

/*
 *
 * Registry.
 *
 */

static const char *
group_name(uint32_t group)
{
	// Any value other than app, workspace or capture is reported as diagnostic.
	switch (group) {
	case MCP_GROUP_APP: return "app";
	case MCP_GROUP_WORKSPACE: return "workspace";
	case MCP_GROUP_CAPTURE: return "capture";
	default: return "diagnostic";
	}
}

void
mcp_server_register_tool(const struct mcp_tool *tool)
{
	// A descriptor without a name or handler is dropped silently, with no warning.
	if (tool == NULL || tool->name == NULL || tool->handler == NULL) {
		return;
	}
	// Names are not checked for duplicates: a second tool with the same name is listed too, but
	// tools/call and unregistering by name both stop at the first match.
	bool added = false;
	pthread_mutex_lock(&g_registry_mutex);
	if (g_tool_count < MCP_MAX_TOOLS) {
		g_server_tools[g_tool_count++] = tool;
		added = true;
	}
	pthread_mutex_unlock(&g_registry_mutex);
	if (!added) {
		MCP_WARN("tool registry full; dropping '%s'", tool->name);
		return;
	}
	// The notification goes out only after the registry mutex is released, because notify takes
	// the server mutex and the two are never held together; before start there is no client to
	// tell.
	if (mcp_server_is_running()) {
		mcp_server_notify("notifications/tools/list_changed");
	}
}

// Removes the first entry that matches (by descriptor when tool is given,
// else by name).
static void
unregister_matching(const struct mcp_tool *tool, const char *name)
{
	bool removed = false;
	pthread_mutex_lock(&g_registry_mutex);
	for (uint32_t i = 0; i < g_tool_count; i++) {
		if (tool != NULL ? g_server_tools[i] == tool : strcmp(g_server_tools[i]->name, name) == 0) {
			// Shifts the tail down to keep the array packed. Example: with 5 tools and a match at
			// i=1, entries 2..4 move to 1..3 (3 pointers), the old last slot 4 is cleared, and the
			// count becomes 4.
			memmove(&g_server_tools[i], &g_server_tools[i + 1], (g_tool_count - i - 1) * sizeof(g_server_tools[0]));
			g_server_tools[--g_tool_count] = NULL;
			removed = true;
			break;
		}
	}
	pthread_mutex_unlock(&g_registry_mutex);
	if (removed && mcp_server_is_running()) {
		mcp_server_notify("notifications/tools/list_changed");
	}
}

void
mcp_server_unregister_tool(const char *name)
{
	if (name != NULL) {
		unregister_matching(NULL, name);
	}
}

void
mcp_server_unregister_descriptor(const struct mcp_tool *tool)
{
	if (tool != NULL) {
		unregister_matching(tool, NULL);
	}
}

static bool
server_app_id_valid(const char *id)
{
	if (id == NULL) {
		return false;
	}
	// strnlen stops at MCP_APP_ID_MAX + 1, so an overlong id is seen as 33 characters without
	// reading the rest of it.
	const size_t len = strnlen(id, MCP_APP_ID_MAX + 1);
	if (len == 0 || len > MCP_APP_ID_MAX) {
		return false;
	}
	for (size_t i = 0; i < len; i++) {
		const char c = id[i];
		// Examples: "my-app2" passes, "-app" fails on its leading hyphen and "App" fails on its
		// upper-case letter.
		const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
		if (!ok) {
			return false;
		}
	}
	return true;
}

void
mcp_server_set_app_id(const char *app_id)
{
	if (!server_app_id_valid(app_id)) {
		MCP_WARN("ignoring invalid app id '%s'", app_id != NULL ? app_id : "(null)");
		return;
	}
	bool changed = false;
	pthread_mutex_lock(&g_registry_mutex);
	// Setting the same id again sends no list_changed notification.
	if (strcmp(g_app_id, app_id) != 0) {
		// The id always fits: validation capped its length at MCP_APP_ID_MAX, and the buffer holds
		// one byte more.
		snprintf(g_app_id, sizeof(g_app_id), "%s", app_id);
		changed = true;
	}
	pthread_mutex_unlock(&g_registry_mutex);
	if (changed && mcp_server_is_running()) {
		mcp_server_notify("notifications/tools/list_changed");
	}
}

/*
 *
 * Sending.
 *
 */

// Writes header and body under the slot's write mutex.
static bool
send_reply(int slot, struct mcp_conn *conn, const char *body)
{
	// Content-Length is the body's byte count; cJSON text contains no NUL, so strlen gives that
	// count.
	const size_t len = strlen(body);
	char header[64];
	const int header_len = snprintf(header, sizeof(header), "Content-Length: %zu\r\n\r\n", len);
	// Holding the write mutex keeps a notification from landing between this header and body.
	// Unlike notify, a reply waits for the mutex and writes with no deadline.
	pthread_mutex_lock(&g_slots[slot].write_mutex);
	const bool ok = mcp_transport_write(conn, header, (size_t)header_len) && mcp_transport_write(conn, body, len);
	pthread_mutex_unlock(&g_slots[slot].write_mutex);
	return ok;
}

void
mcp_server_notify(const char *method)
{
	// The message carries no id, which makes it a JSON-RPC notification that clients do not
	// answer.
	cJSON *msg = cJSON_CreateObject();
	cJSON_AddStringToObject(msg, "jsonrpc", "2.0");
	cJSON_AddStringToObject(msg, "method", method);
	char *body = cJSON_PrintUnformatted(msg);
	cJSON_Delete(msg);
	if (body == NULL) {
		return;
	}
	const size_t len = strlen(body);
	char header[64];
	const int header_len = snprintf(header, sizeof(header), "Content-Length: %zu\r\n\r\n", len);

	// The server mutex stays held across all the writes, so no slot can be freed or reused while
	// its pipe is being written.
	pthread_mutex_lock(&g_server_mutex);
	for (int i = 0; g_slots_ready && i < MCP_MAX_CLIENTS; i++) {
		struct client_slot *s = &g_slots[i];
		if (s->conn == NULL || !s->initialised) {
			continue;
		}
		if (pthread_mutex_trylock(&s->write_mutex) != 0) {
			continue; // busy with a reply; never wait for a client
		}
		// One start time serves both writes, so header and body share a single
		// MCP_NOTIFY_DEADLINE_MS budget per client. The body is skipped when the header did not go
		// out.
		const uint64_t start = GetTickCount64();
		if (mcp_transport_write_deadline(s->conn, header, (size_t)header_len, start, MCP_NOTIFY_DEADLINE_MS)) {
			mcp_transport_write_deadline(s->conn, body, len, start, MCP_NOTIFY_DEADLINE_MS);
		}
		pthread_mutex_unlock(&s->write_mutex);
	}
	pthread_mutex_unlock(&g_server_mutex);
	cJSON_free(body);
}

/*
 *
 * Dispatch.
 *
 */

static cJSON *
reply_base(const cJSON *id)
{
	cJSON *reply = cJSON_CreateObject();
	cJSON_AddStringToObject(reply, "jsonrpc", "2.0");
	// The request id is deep-copied so the reply owns it; it goes back with its original JSON
	// type, number or string.
	cJSON_AddItemToObject(reply, "id", cJSON_Duplicate(id, true));
	return reply;
}

static cJSON *
reply_result(const cJSON *id, cJSON *result)
{
	cJSON *reply = reply_base(id);
	// The reply takes ownership of result.
	cJSON_AddItemToObject(reply, "result", result);
	return reply;
}

static cJSON *
reply_error(const cJSON *id, int code, const char *message)
{
	cJSON *reply = reply_base(id);
	cJSON *error = cJSON_AddObjectToObject(reply, "error");
	// The codes follow JSON-RPC 2.0: -32700 parse error, -32600 invalid request, -32601 method not
	// found and -32602 invalid params. -32000 lies in the range reserved for server errors.
	cJSON_AddNumberToObject(error, "code", code);
	cJSON_AddStringToObject(error, "message", message);
	return reply;
}

static cJSON *
result_initialize(int slot)
{
	cJSON *result = cJSON_CreateObject();
	cJSON_AddStringToObject(result, "protocolVersion", PROTOCOL_VERSION);
	cJSON *caps = cJSON_AddObjectToObject(result, "capabilities");
	cJSON *tools = cJSON_AddObjectToObject(caps, "tools");
	// listChanged tells clients that notifications/tools/list_changed is sent when the tool list
	// or the app id changes.
	cJSON_AddTrueToObject(tools, "listChanged");
	cJSON *info = cJSON_AddObjectToObject(result, "serverInfo");
	cJSON_AddStringToObject(info, "name", "halvorn-mcp");
	cJSON_AddStringToObject(info, "version", SERVER_VERSION);
	pthread_mutex_lock(&g_registry_mutex);
	if (g_app_id[0] != '\0') {
		cJSON_AddStringToObject(info, "appId", g_app_id);
	}
	pthread_mutex_unlock(&g_registry_mutex);
	// Marking the slot under the server mutex is what lets mcp_server_notify start sending to this
	// client; a negative slot skips the marking.
	if (slot >= 0) {
		pthread_mutex_lock(&g_server_mutex);
		g_slots[slot].initialised = true;
		pthread_mutex_unlock(&g_server_mutex);
	}
	return result;
}

static cJSON *
result_tools_list(void)
{
	cJSON *result = cJSON_CreateObject();
	cJSON *tools = cJSON_AddArrayToObject(result, "tools");
	// The mutex is held across the whole listing, app id included, so tools and id come from one
	// state of the registry.
	pthread_mutex_lock(&g_registry_mutex);
	for (uint32_t i = 0; i < g_tool_count; i++) {
		const struct mcp_tool *t = g_server_tools[i];
		cJSON *entry = cJSON_CreateObject();
		cJSON_AddStringToObject(entry, "name", t->name);
		if (t->description != NULL) {
			cJSON_AddStringToObject(entry, "description", t->description);
		}
		// The schema text is parsed again on every listing; a schema that fails to parse is left
		// out of its entry.
		cJSON *schema = t->input_schema != NULL ? cJSON_Parse(t->input_schema) : NULL;
		if (schema != NULL) {
			cJSON_AddItemToObject(entry, "inputSchema", schema);
		}
		cJSON *meta = cJSON_AddObjectToObject(entry, "_meta");
		cJSON_AddStringToObject(meta, "halvorn/group", group_name(t->group));
		cJSON_AddItemToArray(tools, entry);
	}
	if (g_app_id[0] != '\0') {
		cJSON *meta = cJSON_AddObjectToObject(result, "_meta");
		cJSON_AddStringToObject(meta, "halvorn/appId", g_app_id);
	}
	pthread_mutex_unlock(&g_registry_mutex);
	return result;
}

static cJSON *
dispatch_tools_call(const cJSON *id, const cJSON *params)
{
	const cJSON *name = cJSON_GetObjectItemCaseSensitive(params, "name");
	if (!cJSON_IsString(name)) {
		return reply_error(id, -32602, "tools/call: missing string 'name'");
	}
	const cJSON *arguments = cJSON_GetObjectItemCaseSensitive(params, "arguments");

	mcp_tool_handler_fn handler = NULL;
	void *context = NULL;
	// Only handler and context are copied under the mutex. The handler then runs unlocked, so a
	// slow tool never blocks registration, listing or other clients.
	pthread_mutex_lock(&g_registry_mutex);
	for (uint32_t i = 0; i < g_tool_count; i++) {
		if (strcmp(g_server_tools[i]->name, name->valuestring) == 0) {
			handler = g_server_tools[i]->handler;
			context = g_server_tools[i]->handler_context;
			break;
		}
	}
	pthread_mutex_unlock(&g_registry_mutex);
	if (handler == NULL) {
		return reply_error(id, -32601, "tool not found");
	}

	// arguments is null when the call carried none. The handler only borrows it, and the object it
	// returns is owned from here on.
	cJSON *r = handler(arguments, context);
	if (r == NULL) {
		return reply_error(id, -32000, "tool handler failed");
	}
	// The result goes out twice: serialized as text in a single text content item, and as the
	// object itself under "structured", which takes ownership of r.
	char *text = cJSON_PrintUnformatted(r);
	cJSON *result = cJSON_CreateObject();
	cJSON *content = cJSON_AddArrayToObject(result, "content");
	cJSON *item = cJSON_CreateObject();
	cJSON_AddStringToObject(item, "type", "text");
	cJSON_AddStringToObject(item, "text", text != NULL ? text : "");
	cJSON_AddItemToArray(content, item);
	cJSON_AddItemToObject(result, "structured", r);
	cJSON_free(text);
	return reply_result(id, result);
}

// The reply to one message, or null when it gets none.
static cJSON *
dispatch(const cJSON *msg, int slot)
{
	const cJSON *method = cJSON_GetObjectItemCaseSensitive(msg, "method");
	const cJSON *id = cJSON_GetObjectItemCaseSensitive(msg, "id");
	if (!cJSON_IsString(method)) {
		// A message without a string method is an invalid request; it gets an answer only when it
		// carries an id.
		return id != NULL ? reply_error(id, -32600, "invalid request: missing method") : NULL;
	}
	// Messages without an id get no reply, whatever their method.
	if (id == NULL) {
		return NULL; // a notification
	}
	const char *m = method->valuestring;
	if (strcmp(m, "initialize") == 0) {
		return reply_result(id, result_initialize(slot));
	}
	if (strcmp(m, "ping") == 0) {
		return reply_result(id, cJSON_CreateObject());
	}
	if (strcmp(m, "tools/list") == 0) {
		return reply_result(id, result_tools_list());
	}
	if (strcmp(m, "tools/call") == 0) {
		return dispatch_tools_call(id, cJSON_GetObjectItemCaseSensitive(msg, "params"));
	}
	return reply_error(id, -32601, "method not found");
}

/*
 *
 * Connection loop and threads.
 *
 */

// Reads the header block; the body length, or 0 when the framing is bad or
// the read failed.
static size_t
read_header(struct mcp_conn *conn)
{
	size_t length = 0;
	bool seen = false;
	for (;;) {
		char line[HEADER_LINE_MAX];
		size_t len = 0;
		bool too_long = false;
		for (;;) {
			char c;
			if (!mcp_transport_read(conn, &c, 1)) {
				return 0;
			}
			// The check leaves room for the NUL. A line that reaches 255 bytes without a newline
			// sets too_long.
			if (len + 1 >= sizeof(line)) {
				too_long = true;
				break;
			}
			line[len++] = c;
			if (c == '\n') {
				break;
			}
		}
		line[len] = '\0';
		// A blank line, CR LF or a bare LF, ends the header block. Lines other than Content-Length
		// are ignored.
		if (too_long || line[0] == '\r' || line[0] == '\n') {
			break;
		}
		static const char key[] = "Content-Length:";
		// The key is matched case-insensitively, so "content-length: 42" gives 42.
		if (len >= sizeof(key) - 1 && _strnicmp(line, key, sizeof(key) - 1) == 0) {
			const char *p = line + sizeof(key) - 1;
			while (*p == ' ' || *p == '\t') {
				p++;
			}
			char *end = NULL;
			errno = 0;
			const unsigned long long v = strtoull(p, &end, 10);
			seen = end != p && errno == 0;
			// Values that are too large are pinned to MCP_MAX_BODY_BYTES + 1 so the final check
			// rejects them. Example: "Content-Length: 9999999999" becomes 4194305, read_header
			// returns 0, and the connection ends.
			length = seen && v <= MCP_MAX_BODY_BYTES + 1ull ? (size_t)v : MCP_MAX_BODY_BYTES + 1u;
		}
	}
	// Zero covers both a missing header and "Content-Length: 0". A later Content-Length line
	// replaces an earlier one.
	if (!seen || length == 0 || length > MCP_MAX_BODY_BYTES) {
		return 0;
	}
	return length;
}

static void
connection_loop(int slot, struct mcp_conn *conn)
{
	for (;;) {
		const size_t length = read_header(conn);
		// Any framing or read failure ends the connection; there is no attempt to resynchronise on
		// a broken stream.
		if (length == 0) {
			return;
		}
		// The extra byte holds the terminator; read_header has already capped length at
		// MCP_MAX_BODY_BYTES.
		char *body = (char *)malloc(length + 1);
		if (body == NULL) {
			return;
		}
		if (!mcp_transport_read(conn, body, length)) {
			free(body);
			return;
		}
		body[length] = '\0';
		cJSON *msg = cJSON_ParseWithLength(body, length);
		free(body);

		cJSON *reply;
		// A body that does not parse still gets an error reply, without an id because none could
		// be read; the connection stays open.
		if (msg == NULL) {
			reply = cJSON_CreateObject();
			cJSON_AddStringToObject(reply, "jsonrpc", "2.0");
			cJSON *error = cJSON_AddObjectToObject(reply, "error");
			cJSON_AddNumberToObject(error, "code", -32700);
			cJSON_AddStringToObject(error, "message", "parse error");
		} else {
			reply = dispatch(msg, slot);
			cJSON_Delete(msg);
		}
		if (reply == NULL) {
			continue;
		}
		char *text = cJSON_PrintUnformatted(reply);
		cJSON_Delete(reply);
		const bool sent = text != NULL && send_reply(slot, conn, text);
		cJSON_free(text);
		// A failed write ends the loop, and client_thread then frees the slot.
		if (!sent) {
			return;
		}
	}
}

static void *
client_thread(void *arg)
{
	const int slot = (int)(intptr_t)arg;
	// Taking the server mutex waits until accept_thread, which holds it across pthread_create, has
	// filled this slot and counted this thread.
	pthread_mutex_lock(&g_server_mutex);
	struct mcp_conn *conn = g_slots[slot].conn;
	pthread_mutex_unlock(&g_server_mutex);
	t_conn = conn;

	connection_loop(slot, conn);

	pthread_mutex_lock(&g_server_mutex);
	g_slots[slot].conn = NULL;
	g_slots[slot].initialised = false;
	// The thread detaches itself because nothing joins client threads; stop waits on the live
	// count instead. The slot is freed under this mutex before the pipe is closed, so notify never
	// writes to a closed connection.
	pthread_detach(g_slots[slot].thread);
	// The last client to leave wakes mcp_server_stop.
	if (--g_live_clients == 0) {
		pthread_cond_broadcast(&g_clients_cond);
	}
	pthread_mutex_unlock(&g_server_mutex);
	t_conn = NULL;
	mcp_transport_close(conn);
	return NULL;
}

static void *
accept_thread(void *arg)
{
	(void)arg;
	struct mcp_conn *conn;
	// Returns null once the listener is cancelled, which ends this thread for the join in
	// mcp_server_stop.
	while ((conn = mcp_transport_accept(&g_listener)) != NULL) {
		pthread_mutex_lock(&g_server_mutex);
		int slot = -1;
		// Takes the first free slot; slots freed by clients that have ended are reused.
		for (int i = 0; i < MCP_MAX_CLIENTS; i++) {
			if (g_slots[i].conn == NULL) {
				slot = i;
				break;
			}
		}
		if (slot < 0) {
			pthread_mutex_unlock(&g_server_mutex);
			MCP_WARN("client limit (%d) reached; rejecting connection", MCP_MAX_CLIENTS);
			mcp_transport_close(conn);
			continue;
		}
		g_slots[slot].conn = conn;
		g_slots[slot].initialised = false;
		// The thread is created with the server mutex held, so it cannot read its slot or
		// decrement g_live_clients before the increment below.
		const int ret = pthread_create(&g_slots[slot].thread, NULL, client_thread, (void *)(intptr_t)slot);
		if (ret != 0) {
			g_slots[slot].conn = NULL;
			pthread_mutex_unlock(&g_server_mutex);
			MCP_ERROR("client pthread_create failed: %s", strerror(ret));
			mcp_transport_close(conn);
			continue;
		}
		g_live_clients++;
		pthread_mutex_unlock(&g_server_mutex);
	}
	return NULL;
}

/*
 *
 * The server's own tools.
 *
 */

static cJSON *
tool_echo(const cJSON *arguments, void *context)
{
	(void)context;
	cJSON *result = cJSON_CreateObject();
	// The result gets a deep copy because arguments is only borrowed while the returned object is
	// handed over; a call without arguments echoes null.
	cJSON_AddItemToObject(result, "echo", arguments != NULL ? cJSON_Duplicate(arguments, true) : cJSON_CreateNull());
	return result;
}

static const char *
level_name(uint32_t level)
{
	// Indexes 0 to 5 match the ring's levels; any other value reads "unknown".
	static const char *const names[] = {"trace", "debug", "info", "warn", "error", "raw"};
	return level < KVB_ARRAY_SIZE(names) ? names[level] : "unknown";
}

static cJSON *
tool_tail_log(const cJSON *arguments, void *context)
{
	(void)context;
	uint64_t since = 0;
	uint32_t max = 128;
	const cJSON *since_item = cJSON_GetObjectItemCaseSensitive(arguments, "since");
	if (cJSON_IsNumber(since_item)) {
		const double v = since_item->valuedouble;
		// Clamps the JSON double: zero or below gives 0, and values at or above 2^64 (the double
		// that literal rounds to) give UINT64_MAX rather than going through a cast that cannot
		// hold them.
		since = v <= 0.0 ? 0 : (v >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)v);
	}
	const cJSON *max_item = cJSON_GetObjectItemCaseSensitive(arguments, "max");
	// Accepts values in (0, 1024]. A fraction such as 0.5 truncates to 0 and falls back to 128;
	// zero, negatives and values above 1024 keep the default.
	if (cJSON_IsNumber(max_item) && max_item->valuedouble > 0 && max_item->valuedouble <= 1024) {
		max = (uint32_t)max_item->valuedouble;
		if (max == 0) {
			max = 128;
		}
	}
	// Uses the heap because at max=1024 the entries take about half a megabyte.
	struct mcp_log_entry *entries = (struct mcp_log_entry *)malloc(sizeof(*entries) * max);
	if (entries == NULL) {
		return NULL;
	}
	uint64_t cursor = 0, dropped = 0;
	const uint32_t count = mcp_log_ring_read(since, entries, max, &cursor, &dropped);
	cJSON *result = cJSON_CreateObject();
	// seq and ts_ns go out as JSON doubles, which hold integers exactly only up to 2^53.
	cJSON_AddNumberToObject(result, "cursor", (double)cursor);
	cJSON_AddNumberToObject(result, "dropped", (double)dropped);
	cJSON *list = cJSON_AddArrayToObject(result, "entries");
	for (uint32_t i = 0; i < count; i++) {
		cJSON *e = cJSON_CreateObject();
		cJSON_AddNumberToObject(e, "seq", (double)entries[i].seq);
		cJSON_AddNumberToObject(e, "ts_ns", (double)entries[i].ts_ns);
		cJSON_AddStringToObject(e, "level", level_name(entries[i].level));
		cJSON_AddStringToObject(e, "text", entries[i].text);
		cJSON_AddItemToArray(list, e);
	}
	free(entries);
	return result;
}

static const struct mcp_tool g_echo_tool = {
    .name = "echo",
    .description = "Echoes the params back in {\"echo\": <params>}. Used for handshake testing.",
    .input_schema = "{\"type\":\"object\"}",
    .handler = tool_echo,
    .group = MCP_GROUP_DIAGNOSTIC,
};

static const struct mcp_tool g_tail_log_tool = {
    .name = "tail_log",
    .description = "Return buffered U_LOG lines with seq > `since`. Pass the returned `cursor` as `since` on the next "
                   "call to stream. `dropped` indicates how many entries were evicted before the caller read them "
                   "(ring size is fixed).",
    .input_schema = "{\"type\":\"object\",\"properties\":{\"since\":{\"type\":\"integer\",\"default\":0},"
                    "\"max\":{\"type\":\"integer\",\"default\":128,\"maximum\":1024}}}",
    .handler = tool_tail_log,
    .group = MCP_GROUP_DIAGNOSTIC,
};

/*
 *
 * Lifecycle.
 *
 */

// HALVORN_MCP_ALLOW: up to 64 decimal numbers separated by blanks or commas.
// Read once per process; nothing depends on it.
static void
read_allow_list(void)
{
	// The static flag has no lock of its own; it is reached only from mcp_server_start, which
	// holds g_lifecycle_mutex.
	static bool read;
	if (read) {
		return;
	}
	read = true;
	const char *text = getenv("HALVORN_MCP_ALLOW");
	uint32_t count = 0;
	// Counting stops at the first token that is not a number, so "12, 34 x 56" counts 2.
	for (const char *p = text; p != NULL && *p != '\0' && count < 64;) {
		if (*p == ' ' || *p == ',' || *p == '\t') {
			p++;
			continue;
		}
		char *end = NULL;
		strtoul(p, &end, 10);
		if (end == p) {
			break;
		}
		count++;
		p = end;
	}
	if (count > 0) {
		MCP_INFO("HALVORN_MCP_ALLOW lists %u entries; access is decided by the pipe's user check", count);
	}
}

void
mcp_server_start(void)
{
	pthread_mutex_lock(&g_lifecycle_mutex);
	if (mcp_server_is_running()) {
		pthread_mutex_unlock(&g_lifecycle_mutex);
		return;
	}
	pthread_mutex_lock(&g_server_mutex);
	// The write mutexes are set up on the first start only and never destroyed, so a stop followed
	// by a start reuses them.
	if (!g_slots_ready) {
		for (int i = 0; i < MCP_MAX_CLIENTS; i++) {
			pthread_mutex_init(&g_slots[i].write_mutex, NULL);
		}
		g_slots_ready = true;
	}
	pthread_mutex_unlock(&g_server_mutex);

	// The ring is switched on before the listener opens and back off on each failure path below.
	mcp_log_ring_set_enabled(true);
	read_allow_list();
	// Once per process: a second start (a second instance) would list them
	// twice.
	static bool own_tools_registered;
	if (!own_tools_registered) {
		own_tools_registered = true;
		mcp_server_register_tool(&g_echo_tool);
		mcp_server_register_tool(&g_tail_log_tool);
	}

	// The process id is passed to the listener, which names the pipe after it.
	const long pid = (long)GetCurrentProcessId();
	if (!mcp_transport_listen(&g_listener, (unsigned long)pid)) {
		MCP_ERROR("failed to open listener; MCP disabled");
		mcp_log_ring_set_enabled(false);
		pthread_mutex_unlock(&g_lifecycle_mutex);
		return;
	}
	const int ret = pthread_create(&g_accept_thread, NULL, accept_thread, NULL);
	if (ret != 0) {
		MCP_ERROR("pthread_create failed: %s", strerror(ret));
		mcp_transport_listener_release(&g_listener);
		mcp_log_ring_set_enabled(false);
		pthread_mutex_unlock(&g_lifecycle_mutex);
		return;
	}
	// Running becomes true only once the accept thread exists, so registrations notify only when
	// clients can be served.
	InterlockedExchange(&g_running, 1);
	MCP_INFO("server started (pid=%ld)", pid);
	pthread_mutex_unlock(&g_lifecycle_mutex);
}

void
mcp_server_stop(void)
{
	pthread_mutex_lock(&g_lifecycle_mutex);
	if (!mcp_server_is_running()) {
		pthread_mutex_unlock(&g_lifecycle_mutex);
		return;
	}
	// Cancels the pending accept; the join below then returns once accept_thread has left its
	// loop.
	mcp_transport_listener_cancel(&g_listener);
	// The accept waits in short slices and looks at the closing flag in each.
	pthread_join(g_accept_thread, NULL);
	// The listener is released only after the join, so the accept thread never touches a released
	// listener.
	mcp_transport_listener_release(&g_listener);

	struct timespec deadline;
	// CLOCK_REALTIME, because pthread_cond_timedwait takes an absolute time on the condition's
	// default clock.
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += STOP_WAIT_S;
	pthread_mutex_lock(&g_server_mutex);
	for (int i = 0; i < MCP_MAX_CLIENTS; i++) {
		if (g_slots[i].conn != NULL) {
			// Cancelling each connection makes its blocked transfer fail, so connection_loop
			// returns and the thread frees its slot and counts down.
			mcp_transport_cancel(g_slots[i].conn);
		}
	}
	while (g_live_clients > 0) {
		// Each wakeup rechecks the count. After the timeout, threads still running keep their
		// slots.
		if (pthread_cond_timedwait(&g_clients_cond, &g_server_mutex, &deadline) == ETIMEDOUT) {
			MCP_ERROR("%u client thread(s) still busy after %d s; stopping without them", g_live_clients,
			          STOP_WAIT_S);
			break;
		}
	}
	pthread_mutex_unlock(&g_server_mutex);

	// Cleared only after the wait for clients, so until then registry changes still notify any
	// client that is left.
	InterlockedExchange(&g_running, 0);
	mcp_log_ring_set_enabled(false);
	MCP_INFO("server stopped");
	pthread_mutex_unlock(&g_lifecycle_mutex);
}
