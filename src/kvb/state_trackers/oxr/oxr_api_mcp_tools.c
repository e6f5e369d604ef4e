// XR_HVN_mcp_tools: application tools on the agent-tool server. An agent's
// call queues a tool-call event for the owning session and waits (at most
// 5 s) for the application to fetch the arguments and submit a result.
//
// One mutex and one condition variable guard the tool table and the pending
// calls; the server's registry is only called with the mutex released.
#include "oxr_api_mcp_tools.h"

#include "oxr_event.h"
#include "oxr_logger.h"
#include "oxr_mcp_hooks.h"
#include "oxr_mcp_server.h"
#include "oxr_objects.h"
#include "oxr_session.h"

#include "u_logging.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Size of the name buffer: names of 1 to 63 characters fit with their terminator, and 64 or more
// are rejected.
#define TOOL_NAME_SIZE 64
// At most 16 calls can be outstanding at once, abandoned ones included until they are cleared. A
// call that arrives when all slots are taken gets a NULL result and no event.
#define PENDING_CALLS 16
// Abandoned calls older than this many seconds are reclaimed at the start of the next tool call.
#define ABANDONED_SWEEP_S 60

// One registered application tool. descriptor points at this entry's own name, description and
// schema, so the entry must stay unchanged until the server has dropped the descriptor.
struct app_tool
{
	bool in_use;
	// The owning session is going away: no new calls.
	bool closing;
	// The session that registered the tool; it receives the tool's call events.
	struct oxr_session *owner;
	char name[TOOL_NAME_SIZE];
	// Heap copies owned by the entry and freed by tool_clear; input_schema may be NULL.
	char *description;
	char *input_schema;
	struct mcp_tool descriptor;
};

// One call waiting on the application. The agent's thread and the application's calls meet here
// under g_mutex.
struct pending_call
{
	bool in_use;
	// Set by xrSubmitMCPToolResultHVN, after which the waiting handler takes result and clears the
	// slot.
	bool answered;
	// Set on timeout or when the owner session is destroyed. Such a slot is cleared by a late
	// submit or by the sweep.
	bool abandoned;
	uint64_t call_id;
	struct oxr_session *owner;
	char *arguments;
	char *result;
	bool success;
	time_t abandoned_at;
};

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static struct app_tool g_tools[XR_MCP_TOOL_BUDGET_HVN];
static struct pending_call g_calls[PENDING_CALLS];
// Starts at 1 and only grows under the mutex, so a stale id never matches a newer call that reuses
// the same slot.
static uint64_t g_next_call_id = 1;

// Frees the strings and zeroes the slot, which also clears in_use so the slot can be reused.
static void
call_clear(struct pending_call *c)
{
	free(c->arguments);
	free(c->result);
	memset(c, 0, sizeof(*c));
}

static void
tool_clear(struct app_tool *t)
{
	free(t->description);
	free(t->input_schema);
	memset(t, 0, sizeof(*t));
}

// Needs g_mutex held. It matches by id rather than by slot because slots are reused.
static struct pending_call *
call_find(uint64_t call_id)
{
	for (int i = 0; i < PENDING_CALLS; i++) {
		if (g_calls[i].in_use && g_calls[i].call_id == call_id) {
			return &g_calls[i];
		}
	}
	return NULL;
}

/*
 *
 * The handler of every application tool (on a server client thread).
 *
 */

static cJSON *
app_tool_handler(const cJSON *arguments, void *context)
{
	struct app_tool *tool = (struct app_tool *)context;
	// Missing or unprintable arguments become the text {}, so the application has text to fetch
	// even without arguments.
	char *args = arguments != NULL ? cJSON_PrintUnformatted(arguments) : NULL;
	if (args == NULL) {
		args = strdup("{}");
		if (args == NULL) {
			return NULL;
		}
	} else {
		// Ours to free with free(), whatever cJSON's allocator is.
		char *copy = strdup(args);
		cJSON_free(args);
		args = copy;
		if (args == NULL) {
			return NULL;
		}
	}

	pthread_mutex_lock(&g_mutex);
	// The sweep runs before a slot is chosen, so slots held by long-abandoned calls become free
	// again. A call abandoned 61 s ago is cleared; one abandoned 60 s ago stays.
	const time_t now = time(NULL);
	for (int i = 0; i < PENDING_CALLS; i++) {
		if (g_calls[i].in_use && g_calls[i].abandoned && now - g_calls[i].abandoned_at > ABANDONED_SWEEP_S) {
			call_clear(&g_calls[i]);
		}
	}
	struct pending_call *call = NULL;
	for (int i = 0; i < PENDING_CALLS && call == NULL; i++) {
		if (!g_calls[i].in_use) {
			call = &g_calls[i];
		}
	}
	// The tool may have closed between the server choosing it and this lock, so no call is queued
	// for it.
	if (call == NULL || !tool->in_use || tool->closing) {
		pthread_mutex_unlock(&g_mutex);
		free(args);
		return NULL;
	}
	const uint64_t call_id = g_next_call_id++;
	call->in_use = true;
	call->call_id = call_id;
	call->owner = tool->owner;
	call->arguments = args;

	struct oxr_logger log;
	oxr_logger_init(&log, "mcp tool call");
	// The event carries the id, the tool name and the argument size including the terminator,
	// which is 3 for {}. The application then fetches the text itself using the id.
	if (oxr_event_push_XrEventDataMCPToolCall(&log, tool->owner, call_id, tool->name,
	                                          (uint32_t)strlen(args) + 1) != XR_SUCCESS) {
		call_clear(call);
		pthread_mutex_unlock(&g_mutex);
		return NULL;
	}

	// An absolute realtime deadline, which is what pthread_cond_timedwait expects with a default
	// condition variable.
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += XR_MCP_TOOL_CALL_TIMEOUT_S_HVN;
	cJSON *result = NULL;
	for (;;) {
		// The call is looked up again on every wake, because the wait drops the mutex and the slot
		// may have been cleared or given to another call in the meantime.
		call = call_find(call_id);
		// If the call is gone or was abandoned by session destruction, the agent receives NULL.
		if (call == NULL || call->abandoned) {
			break;
		}
		if (call->answered) {
			if (call->success) {
				// A result that is not valid JSON is wrapped as {"raw": text}. When success is
				// false the result stays NULL.
				result = call->result != NULL ? cJSON_Parse(call->result) : cJSON_CreateObject();
				if (result == NULL) {
					result = cJSON_CreateObject();
					cJSON_AddStringToObject(result, "raw", call->result);
				}
			}
			// The waiter clears the answered slot here; the submitter does not.
			call_clear(call);
			break;
		}
		// On timeout an unanswered call is marked abandoned and left in place. If the answer
		// arrived at the same moment, the loop runs again and takes it.
		if (pthread_cond_timedwait(&g_cond, &g_mutex, &deadline) == ETIMEDOUT) {
			call = call_find(call_id);
			if (call != NULL && !call->abandoned && !call->answered) {
				call->abandoned = true;
				call->abandoned_at = time(NULL);
				break;
			}
		}
	}
	pthread_mutex_unlock(&g_mutex);
	return result;
}

/*
 *
 * Checks.
 *
 */

static XrResult
gate(struct oxr_logger *log)
{
	// Registration, app info and unregistration check this switch; fetching arguments and
	// submitting results do not.
	if (!mcp_server_env_enabled(oxr_mcp_registry_enabled())) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "MCP capability is disabled (Capabilities\\MCP / HALVORN_MCP)");
	}
	return XR_SUCCESS;
}

static bool
tool_name_valid(const char *name)
{
	if (name == NULL) {
		return false;
	}
	const size_t len = strnlen(name, TOOL_NAME_SIZE);
	if (len == 0 || len >= TOOL_NAME_SIZE) {
		return false;
	}
	for (size_t i = 0; i < len; i++) {
		const char c = name[i];
		// The first character must be a lowercase letter or a digit, later ones may also be _ or
		// -, and two underscores in a row fail. So get-pose passes, while _x, Get and a__b fail.
		const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
		if (i == 0 ? !alnum : !(alnum || c == '_' || c == '-')) {
			return false;
		}
		// name[i + 1] is at worst the terminator, since i stays below the measured length.
		if (c == '_' && name[i + 1] == '_') {
			return false;
		}
	}
	return true;
}

static bool
app_id_valid(const char *id)
{
	// Allows lowercase letters, digits, and hyphens anywhere but first: my-app passes, while -app
	// and MyApp fail.
	const size_t len = strnlen(id, XR_MAX_MCP_APP_ID_SIZE_HVN);
	if (len == 0 || len >= XR_MAX_MCP_APP_ID_SIZE_HVN) {
		return false;
	}
	for (size_t i = 0; i < len; i++) {
		const char c = id[i];
		if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0))) {
			return false;
		}
	}
	return true;
}

/*
 *
 * Entry points.
 *
 */

XrResult XRAPI_CALL
oxr_xrSetMCPAppInfoHVN(XrSession session, const XrMCPAppInfoHVN *info)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSetMCPAppInfoHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (info == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info == NULL)");
	}
	if (info->type != XR_TYPE_MCP_APP_INFO_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->type == %u)", (unsigned)info->type);
	}
	ret = gate(&log);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!app_id_valid(info->appId)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "appId must match ^[a-z0-9][a-z0-9-]{0,31}$ (manifest spec 3.4)");
	}
	// Copied into a bounded local buffer before the server sees it.
	char id[XR_MAX_MCP_APP_ID_SIZE_HVN];
	snprintf(id, sizeof(id), "%s", info->appId);
	mcp_server_set_app_id(id);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrRegisterMCPToolHVN(XrSession session, const XrMCPToolInfoHVN *tool)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrRegisterMCPToolHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (tool == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(tool == NULL)");
	}
	if (tool->type != XR_TYPE_MCP_TOOL_INFO_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(tool->type == %u)", (unsigned)tool->type);
	}
	ret = gate(&log);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (!tool_name_valid(tool->name)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "tool name must match ^[a-z0-9][a-z0-9_-]{0,62}$ with no '__'");
	}
	if (tool->description == NULL || tool->description[0] == '\0') {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "description is required \xE2\x80\x94 it is what the agent reads");
	}
	// The copies are made before the mutex is taken, so no allocation happens under it, and every
	// failure path below frees them.
	char *description = strdup(tool->description);
	char *schema = tool->inputSchema != NULL ? strdup(tool->inputSchema) : NULL;
	if (description == NULL || (tool->inputSchema != NULL && schema == NULL)) {
		free(description);
		free(schema);
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}

	pthread_mutex_lock(&g_mutex);
	struct app_tool *free_entry = NULL;
	for (int i = 0; i < XR_MCP_TOOL_BUDGET_HVN; i++) {
		// Names are unique across all sessions, and a closing entry still counts until it is
		// cleared.
		if (g_tools[i].in_use && strcmp(g_tools[i].name, tool->name) == 0) {
			pthread_mutex_unlock(&g_mutex);
			free(description);
			free(schema);
			return oxr_log_error(&log, XR_ERROR_NAME_DUPLICATED, "tool '%s' is already registered", tool->name);
		}
		if (!g_tools[i].in_use && free_entry == NULL) {
			free_entry = &g_tools[i];
		}
	}
	if (free_entry == NULL) {
		pthread_mutex_unlock(&g_mutex);
		free(description);
		free(schema);
		return oxr_log_error(&log, XR_ERROR_LIMIT_REACHED, "app tool budget (%d) exhausted", XR_MCP_TOOL_BUDGET_HVN);
	}
	struct app_tool *t = free_entry;
	t->in_use = true;
	t->closing = false;
	t->owner = sess;
	// The name fits, since it was checked to be shorter than the buffer.
	snprintf(t->name, sizeof(t->name), "%s", tool->name);
	t->description = description;
	t->input_schema = schema;
	// With no schema, the descriptor advertises a plain object type.
	t->descriptor = (struct mcp_tool){
	    .name = t->name,
	    .description = t->description,
	    .input_schema = t->input_schema != NULL ? t->input_schema : "{\"type\":\"object\"}",
	    .handler = app_tool_handler,
	    .handler_context = t,
	    .group = MCP_GROUP_APP,
	};
	pthread_mutex_unlock(&g_mutex);

	// Registered after the mutex is released. From here on the server may call app_tool_handler
	// with this entry as context.
	mcp_server_register_tool(&t->descriptor);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrUnregisterMCPToolHVN(XrSession session, const char *name)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrUnregisterMCPToolHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = gate(&log);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (name == NULL || name[0] == '\0') {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "name is required");
	}
	pthread_mutex_lock(&g_mutex);
	struct app_tool *t = NULL;
	for (int i = 0; i < XR_MCP_TOOL_BUDGET_HVN && t == NULL; i++) {
		// Only the calling session's own tools match, and a tool that is already closing is not
		// found again.
		if (g_tools[i].in_use && !g_tools[i].closing && g_tools[i].owner == sess &&
		    strcmp(g_tools[i].name, name) == 0) {
			t = &g_tools[i];
		}
	}
	if (t == NULL) {
		pthread_mutex_unlock(&g_mutex);
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "tool '%s' is not registered on this session",
		                     name);
	}
	// No new calls while the server forgets it.
	t->closing = true;
	pthread_cond_broadcast(&g_cond);
	pthread_mutex_unlock(&g_mutex);

	// By descriptor: a built-in tool of the same name stays.
	mcp_server_unregister_descriptor(&t->descriptor);

	// The entry is cleared only after the server has dropped the descriptor, so the strings it
	// points at stay valid while the server may still read them.
	pthread_mutex_lock(&g_mutex);
	tool_clear(t);
	pthread_mutex_unlock(&g_mutex);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrGetMCPToolCallArgsHVN(XrSession session,
                            uint64_t callId,
                            uint32_t capacityInput,
                            uint32_t *countOutput,
                            char *buffer)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetMCPToolCallArgsHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (countOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(countOutput == NULL)");
	}
	pthread_mutex_lock(&g_mutex);
	struct pending_call *call = call_find(callId);
	// Abandoned calls and other sessions' calls are reported as unknown.
	if (call == NULL || call->abandoned || call->owner != sess) {
		pthread_mutex_unlock(&g_mutex);
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "unknown or expired callId %llu",
		                     (unsigned long long)callId);
	}
	// The size includes the terminator: {} needs 3, so a capacity of 2 fails with countOutput
	// already set to 3.
	const uint32_t need = (uint32_t)strlen(call->arguments) + 1;
	*countOutput = need;
	// Capacity 0 asks for the size only: nothing is written.
	if (capacityInput == 0) {
		pthread_mutex_unlock(&g_mutex);
		return XR_SUCCESS;
	}
	if (capacityInput < need || buffer == NULL) {
		pthread_mutex_unlock(&g_mutex);
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "need %u bytes, got %u", need, capacityInput);
	}
	memcpy(buffer, call->arguments, need);
	pthread_mutex_unlock(&g_mutex);
	return XR_SUCCESS;
}

XrResult XRAPI_CALL
oxr_xrSubmitMCPToolResultHVN(XrSession session, uint64_t callId, XrBool32 success, const char *resultJson)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrSubmitMCPToolResultHVN");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	pthread_mutex_lock(&g_mutex);
	struct pending_call *call = call_find(callId);
	// An answered call that its waiter has already cleared is also not found here.
	if (call == NULL || call->owner != sess) {
		pthread_mutex_unlock(&g_mutex);
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "callId %llu never existed",
		                     (unsigned long long)callId);
	}
	if (call->abandoned) {
		// The agent stopped waiting; the late result is dropped.
		call_clear(call);
		pthread_mutex_unlock(&g_mutex);
		return XR_SUCCESS;
	}
	// A NULL or empty result becomes {}.
	char *copy = strdup(resultJson != NULL && resultJson[0] != '\0' ? resultJson : "{}");
	if (copy == NULL) {
		pthread_mutex_unlock(&g_mutex);
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	// A second submit before the waiter wakes replaces the first result.
	free(call->result);
	call->result = copy;
	call->answered = true;
	// Only XR_TRUE marks success; a failed call returns NULL to the agent even when it has result
	// text.
	call->success = success == XR_TRUE;
	// Wakes every waiting handler, and each one checks only its own id.
	pthread_cond_broadcast(&g_cond);
	pthread_mutex_unlock(&g_mutex);
	return XR_SUCCESS;
}

// Runs when a session goes away: it closes the session's tools, abandons its unanswered calls,
// unregisters the tools outside the mutex and then clears the entries.
void
oxr_mcp_session_destroyed(struct oxr_session *sess)
{
	// Sized to the whole table, so every tool the session owns fits.
	const struct mcp_tool *descriptors[XR_MCP_TOOL_BUDGET_HVN];
	int count = 0;
	pthread_mutex_lock(&g_mutex);
	for (int i = 0; i < XR_MCP_TOOL_BUDGET_HVN; i++) {
		if (g_tools[i].in_use && g_tools[i].owner == sess) {
			g_tools[i].closing = true;
			descriptors[count++] = &g_tools[i].descriptor;
		}
	}
	const time_t now = time(NULL);
	for (int i = 0; i < PENDING_CALLS; i++) {
		// Answered calls are left for their waiters to take. Unanswered ones are abandoned so that
		// their waiters return NULL when they wake.
		if (g_calls[i].in_use && g_calls[i].owner == sess && !g_calls[i].answered) {
			g_calls[i].abandoned = true;
			g_calls[i].abandoned_at = now;
		}
	}
	pthread_cond_broadcast(&g_cond);
	pthread_mutex_unlock(&g_mutex);

	for (int i = 0; i < count; i++) {
		mcp_server_unregister_descriptor(descriptors[i]);
	}

	// This second pass clears the entries only after the server has dropped each descriptor.
	pthread_mutex_lock(&g_mutex);
	for (int i = 0; i < XR_MCP_TOOL_BUDGET_HVN; i++) {
		if (g_tools[i].in_use && g_tools[i].owner == sess) {
			tool_clear(&g_tools[i]);
		}
	}
	pthread_mutex_unlock(&g_mutex);
}
