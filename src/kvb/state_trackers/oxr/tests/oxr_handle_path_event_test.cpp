// Handle trees, the path store and validator, and the event queue.
#include "oxr_fake_instance.h"
#include "oxr_event.h"
#include "oxr_handle.h"
#include "oxr_extension_structs.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "kvb_session.h"
#include "oxr_verify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_destroyed;

struct named_handle
{
	oxr_handle_base handle;
	char name[16];
};

XrResult
record_destroy(oxr_logger *, oxr_handle_base *hb)
{
	// The cast to named_handle is valid because the base is the struct's first member, so both
	// share one address.
	auto *h = (named_handle *)hb;
	// Destruction order is recorded before the memory is released, so the tests can compare the
	// vector against an expected depth-first order.
	g_destroyed.push_back(h->name);
	// The destroy callback is what releases the block made by OXR_ALLOCATE_HANDLE, so each
	// named_handle is released exactly where its name is logged.
	free(h);
	return XR_SUCCESS;
}

// Allocates a named handle under parent, or as a root when parent is null, with record_destroy as
// its destroyer. It reports the allocation result through out_result only when the caller passes
// one.
named_handle *
make_handle(oxr_logger *log, oxr_handle_base *parent, const char *name, XrResult *out_result = nullptr)
{
	named_handle *h = nullptr;
	XrResult ret = OXR_ALLOCATE_HANDLE(log, h, OXR_XR_DEBUG_SPACE, record_destroy, parent);
	if (out_result != nullptr) {
		*out_result = ret;
	}
	if (h != nullptr) {
		// snprintf cuts the name to 15 characters plus the terminator, so longer labels are
		// truncated rather than overflowing the field.
		snprintf(h->name, sizeof(h->name), "%s", name);
	}
	return h;
}

TEST(Handles, TheChildLimitAndSlotReuse)
{
	oxr_logger log;
	oxr_logger_init(&log, "test");
	named_handle *root = make_handle(&log, nullptr, "root");
	ASSERT_NE(root, nullptr);
	std::vector<named_handle *> children;
	// Exactly 256 children fill the root, and each one must still succeed.
	for (int i = 0; i < 256; i++) {
		children.push_back(make_handle(&log, &root->handle, "child"));
		ASSERT_NE(children.back(), nullptr) << i;
	}
	XrResult ret = XR_SUCCESS;
	// The 257th child is refused with XR_ERROR_LIMIT_REACHED, no handle is returned, and the
	// refusal is logged to stderr.
	std::string err = capture_stderr([&] { EXPECT_EQ(make_handle(&log, &root->handle, "257th", &ret), nullptr); });
	EXPECT_EQ(ret, XR_ERROR_LIMIT_REACHED);
	EXPECT_NE(err.find("Parent handle has no more room for child handles"), std::string::npos);

	// Freeing one slot lets the next creation take exactly that slot.
	ASSERT_EQ(oxr_handle_destroy(&log, &children[100]->handle), XR_SUCCESS);
	named_handle *again = make_handle(&log, &root->handle, "again");
	ASSERT_NE(again, nullptr);
	// The replacement lands in index 100 of the parent's child array, the slot freed just before,
	// rather than being appended.
	EXPECT_EQ(root->handle.children[100], &again->handle);

	g_destroyed.clear();
	ASSERT_EQ(oxr_handle_destroy(&log, &root->handle), XR_SUCCESS);
	// The expected count is 255 surviving originals plus "again" (the 256 children) plus the root,
	// giving 257. Child 100 was logged before the clear.
	EXPECT_EQ(g_destroyed.size(), 257u);
	EXPECT_EQ(g_destroyed.back(), "root");
}

TEST(Handles, DepthFirstDestroyAndDeadParents)
{
	oxr_logger log;
	oxr_logger_init(&log, "test");
	named_handle *inst = make_handle(&log, nullptr, "instance");
	named_handle *sess = make_handle(&log, &inst->handle, "session");
	make_handle(&log, &sess->handle, "space-a");
	named_handle *aset = make_handle(&log, &inst->handle, "action-set");
	make_handle(&log, &aset->handle, "action");
	make_handle(&log, &sess->handle, "space-b");

	g_destroyed.clear();
	ASSERT_EQ(oxr_handle_destroy(&log, &inst->handle), XR_SUCCESS);
	// Destruction is depth-first and post-order. Children go in creation order before their
	// parent, so space-b goes before session even though it was created after action-set.
	const std::vector<std::string> order = {"space-a", "space-b", "session", "action", "action-set", "instance"};
	EXPECT_EQ(g_destroyed, order);

	// A parent that is not live takes no children.
	oxr_handle_base dead = {};
	// A zeroed base with only its state set to DESTROYED is enough to be rejected as a parent.
	dead.state = OXR_HANDLE_STATE_DESTROYED;
	XrResult ret = XR_SUCCESS;
	std::string err = capture_stderr([&] { EXPECT_EQ(make_handle(&log, &dead, "orphan", &ret), nullptr); });
	EXPECT_EQ(ret, XR_ERROR_RUNTIME_FAILURE);
	EXPECT_NE(err.find("in invalid state: DESTROYED"), std::string::npos) << err;
}

TEST(Handles, EntryPointCheckMessages)
{
	oxr_logger log;
	// The logger's name becomes the function name inside every message checked below.
	oxr_logger_init(&log, "xrDestroySession");
	named_handle *h = make_handle(&log, nullptr, "space");
	// 96 bytes hold the fixed message text plus a %p-formatted pointer.
	char wrong_tag[96], not_live[96];
	snprintf(wrong_tag, sizeof(wrong_tag), "XR_ERROR_HANDLE_INVALID: xrDestroySession(session == %p)\n", (void *)h);
	snprintf(not_live, sizeof(not_live), "XR_ERROR_HANDLE_INVALID: xrDestroySession(session == %p) state == DESTROYED\n",
	         (void *)h);
	// A zero handle value is reported as NULL before any tag or state check.
	EXPECT_EQ(capture_stderr([&] { oxr_handle_verify(&log, 0, OXR_XR_DEBUG_SESSION, "session"); }),
	          "XR_ERROR_HANDLE_INVALID: xrDestroySession(session == NULL)\n");
	// The handle was made with the SPACE tag but is checked as SESSION, so the message has no
	// state suffix.
	EXPECT_EQ(capture_stderr([&] { oxr_handle_verify(&log, (uint64_t)(uintptr_t)h, OXR_XR_DEBUG_SESSION, "session"); }), wrong_tag);
	h->handle.state = OXR_HANDLE_STATE_DESTROYED;
	// Here the expected tag matches the handle's own tag, so the tag check passes. The failure
	// comes from the DESTROYED state, which is appended to the message.
	EXPECT_EQ(capture_stderr([&] { oxr_handle_verify(&log, (uint64_t)(uintptr_t)h, OXR_XR_DEBUG_SPACE, "session"); }), not_live);
	// The handle is released directly because it was never linked to a parent and is already
	// marked destroyed.
	free(h);
}

struct path_case
{
	std::string path;
	XrResult expected;
	const char *message; // text after "(pathString) "
};

TEST(Paths, ValidatorTable)
{
	// Positions in the messages are zero-based byte indexes. The trailing slash of "/user/hand/"
	// is at index 10, and the uppercase H of "Hand" is at index 6. A path of 256 characters is
	// rejected, while one of 255 is accepted.
	const path_case cases[] = {
	    {"/user/hand/left", XR_SUCCESS, nullptr},
	    {"/a.b/.c/x_y-z/09", XR_SUCCESS, nullptr},
	    {"/", XR_ERROR_PATH_FORMAT_INVALID, "0x2f is not a valid character at position 0"},
	    {"/user/hand/", XR_ERROR_PATH_FORMAT_INVALID, "0x2f is not a valid character at position 10"},
	    {"/user//hand", XR_ERROR_PATH_FORMAT_INVALID, "'//' is not a valid in a path"},
	    {"/user/..", XR_ERROR_PATH_FORMAT_INVALID, "strings ending with '/.[.]*' is not a valid"},
	    {"/user/../hand", XR_ERROR_PATH_FORMAT_INVALID, "'/.[.]*/' is not a valid in a path"},
	    {"/user/Hand", XR_ERROR_PATH_FORMAT_INVALID, "0x48 is not a valid character at position 6"},
	    {"user/hand", XR_ERROR_PATH_FORMAT_INVALID, "does not start with a fowrward slash"},
	    {"", XR_ERROR_PATH_FORMAT_INVALID, "a empty string is not a valid path"},
	    {"/" + std::string(255, 'a'), XR_ERROR_PATH_FORMAT_INVALID,
	     "is too long for a path, must be shorter than 256 characters"},
	    {"/" + std::string(254, 'a'), XR_SUCCESS, nullptr},
	};
	// An instance with no extensions is enough, because path interning needs none.
	XrInstance inst = make_instance({});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		XrPath path = XR_NULL_PATH;
		std::string err = capture_stderr([&] { EXPECT_EQ(oxr_xrStringToPath(inst, c.path.c_str(), &path), c.expected); });
		if (c.message != nullptr) {
			EXPECT_EQ(err, std::string("XR_ERROR_PATH_FORMAT_INVALID: xrStringToPath(pathString) ") + c.message + "\n");
		} else {
			// A successful case only has to yield a non-null id, since ids depend on interning
			// order.
			EXPECT_NE(path, XR_NULL_PATH);
		}
	}
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

TEST(Paths, IdsRoundTripAndGrow)
{
	XrInstance inst = make_instance({});
	// The XrInstance value is mapped back to the runtime's own instance object so the test can
	// read its path tables.
	auto *oinst = (oxr_instance *)oxr_handle_address((uint64_t)inst);
	EXPECT_EQ(oinst->path_cache.left, 1u);
	EXPECT_EQ(oinst->path_cache.user, 6u);

	XrPath first = XR_NULL_PATH, again = XR_NULL_PATH;
	ASSERT_EQ(oxr_xrStringToPath(inst, "/my/new/path", &first), XR_SUCCESS);
	// Id 0 is XR_NULL_PATH and ids 1 to 39 are taken at instance creation, so the first new string
	// gets 40.
	EXPECT_EQ(first, 40u) << "6 user paths and 33 profiles come first";
	ASSERT_EQ(oxr_xrStringToPath(inst, "/my/new/path", &again), XR_SUCCESS);
	EXPECT_EQ(again, first);

	uint32_t count = 0;
	char buf[64];
	EXPECT_EQ(oxr_xrPathToString(inst, first, 0, &count, nullptr), XR_SUCCESS);
	// The count includes the terminator: "/my/new/path" is 12 characters, so 13 is needed.
	EXPECT_EQ(count, 13u);
	// A 12-byte buffer is one short. The call fails but still reports the 13 that is needed.
	EXPECT_EQ(oxr_xrPathToString(inst, first, 12, &count, buf), XR_ERROR_SIZE_INSUFFICIENT);
	EXPECT_EQ(count, 13u);
	ASSERT_EQ(oxr_xrPathToString(inst, first, sizeof(buf), &count, buf), XR_SUCCESS);
	EXPECT_STREQ(buf, "/my/new/path");
	// An id beyond every issued path is invalid.
	EXPECT_EQ(oxr_xrPathToString(inst, 1000, sizeof(buf), &count, buf), XR_ERROR_PATH_INVALID);
	std::string err =
	    capture_stderr([&] { EXPECT_EQ(oxr_xrPathToString(inst, XR_NULL_PATH, sizeof(buf), &count, buf), XR_ERROR_PATH_INVALID); });
	EXPECT_NE(err.find("(path == XR_NULL_PATH)"), std::string::npos);

	for (int i = 1; i < 200; i++) {
		std::string p = "/grow/" + std::to_string(i);
		XrPath id = XR_NULL_PATH;
		ASSERT_EQ(oxr_xrStringToPath(inst, p.c_str(), &id), XR_SUCCESS);
		// Ids are issued densely in order, so "/grow/i" gets 40 + i. That makes the last one,
		// "/grow/199", id 239.
		EXPECT_EQ(id, (XrPath)(40 + i));
	}
	// Storing ids up to 239 means 240 entries, which has grown the table's capacity to 256.
	EXPECT_EQ(oinst->path_array_length, 256u);
	ASSERT_EQ(oxr_xrPathToString(inst, 239, sizeof(buf), &count, buf), XR_SUCCESS);
	EXPECT_STREQ(buf, "/grow/199");
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

// Applications may intern and look up paths from any thread: several threads
// interning the same strings at once must agree on every id, issue each id
// once and keep the table consistent while it grows.
TEST(Paths, ConcurrentInterningAgreesOnEveryId)
{
	XrInstance inst = make_instance({});
	auto *oinst = (oxr_instance *)oxr_handle_address((uint64_t)inst);
	// 20000 strings are enough that the table grows many times while the threads run.
	constexpr int kStrings = 20000;
	constexpr int kThreads = 4;
	std::vector<std::string> names;
	for (int i = 0; i < kStrings; i++) {
		names.push_back("/race/" + std::to_string(i));
	}
	std::vector<std::vector<XrPath>> ids(kThreads, std::vector<XrPath>(kStrings, XR_NULL_PATH));
	std::vector<int> failures(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		// Each thread writes only its own ids[t] and failures[t] row, so the test's result arrays
		// need no locking.
		threads.emplace_back([&, t] {
			// Alternate directions so that threads meet in the middle.
			for (int n = 0; n < kStrings; n++) {
				// Even-numbered threads walk forward and odd-numbered ones walk backward.
				int i = (t % 2 == 0) ? n : kStrings - 1 - n;
				if (oxr_xrStringToPath(inst, names[i].c_str(), &ids[t][i]) != XR_SUCCESS) {
					failures[t]++;
				}
				// Read back an earlier id while others grow the table.
				char buf[32];
				uint32_t count = 0;
				// The string is read back through the id this thread just received, while other
				// threads may be growing the table.
				if (oxr_xrPathToString(inst, ids[t][i], sizeof(buf), &count, buf) != XR_SUCCESS ||
				    names[i] != buf) {
					failures[t]++;
				}
			}
		});
	}
	for (auto &th : threads) {
		th.join();
	}
	// The vector is sized so that every id in the valid range 40 to 40 + kStrings - 1 can index
	// it.
	std::vector<bool> seen(40 + kStrings, false);
	for (int t = 0; t < kThreads; t++) {
		EXPECT_EQ(failures[t], 0) << "thread " << t;
		for (int i = 0; i < kStrings; i++) {
			// Every thread must have received the same id as thread 0 for each string.
			ASSERT_EQ(ids[t][i], ids[0][i]) << "thread " << t << " string " << names[i];
		}
	}
	for (int i = 0; i < kStrings; i++) {
		XrPath id = ids[0][i];
		ASSERT_GE(id, 40u);
		ASSERT_LT(id, (XrPath)(40 + kStrings)) << names[i];
		EXPECT_FALSE(seen[id]) << "id " << id << " issued twice";
		seen[id] = true;
	}
	// The count is 40 preexisting entries, slot 0 included, plus one new entry per distinct
	// string. A string interned twice would break this equality.
	EXPECT_EQ(oinst->path_num, (size_t)(40 + kStrings));
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

// A runtime session with nothing pending: polling it queues nothing.
kvb_result
quiet_poll_events(kvb_session *, kvb_session_event *out_xse)
{
	// The output event is zeroed, which the caller reads as nothing pending.
	memset(out_xse, 0, sizeof(*out_xse));
	return KVB_SUCCESS;
}

void
quiet_destroy(kvb_session *)
{}

// Every session made by make_session shares this one runtime session.
kvb_session quiet_session = {quiet_poll_events, quiet_destroy};

oxr_session *
make_session(oxr_logger *log, oxr_instance *inst)
{
	oxr_session *sess = nullptr;
	// The session is allocated as a child of the instance handle with oxr_session_destroy as its
	// destroyer, so it can be torn down either directly or along with the instance.
	EXPECT_EQ(OXR_ALLOCATE_HANDLE(log, sess, OXR_XR_DEBUG_SESSION, oxr_session_destroy, &inst->handle), XR_SUCCESS);
	sess->sys = &inst->system;
	sess->xs = &quiet_session;
	// Registering the session with the instance is done last, after sys and xs are set.
	oxr_session_list_add(inst, sess);
	return sess;
}

struct polled
{
	XrStructureType type;
	XrSession session;
};

std::vector<polled>
poll_all(XrInstance inst)
{
	std::vector<polled> out;
	XrEventDataBuffer buf;
	while (true) {
		// The buffer is reset before every poll, and its type is set to XR_TYPE_EVENT_DATA_BUFFER
		// as the poll call expects.
		memset(&buf, 0, sizeof(buf));
		buf.type = XR_TYPE_EVENT_DATA_BUFFER;
		XrResult ret = oxr_xrPollEvent(inst, &buf);
		// XR_EVENT_UNAVAILABLE marks the queue as empty and ends the drain.
		if (ret == XR_EVENT_UNAVAILABLE) {
			return out;
		}
		EXPECT_EQ(ret, XR_SUCCESS);
		XrSession s = XR_NULL_HANDLE;
		// In OpenXR event structs that carry a session, the handle follows the 4-byte type, its
		// padding and the 8-byte next pointer, at byte offset 16.
		memcpy(&s, (const char *)&buf + 16, sizeof(s));
		out.push_back({buf.type, s});
	}
}

TEST(Events, FifoAcrossKindsAndSessions)
{
	XrInstance inst = make_instance({});
	auto *oinst = (oxr_instance *)oxr_handle_address((uint64_t)inst);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	oxr_session *a = make_session(&log, oinst);
	oxr_session *b = make_session(&log, oinst);

	// Four events of three kinds are pushed for two interleaved sessions. They must come out in
	// exactly this push order.
	oxr_event_push_XrEventDataSessionStateChanged(&log, a, XR_SESSION_STATE_READY, 5);
	oxr_event_push_XrEventDataRenderingModeChanged(&log, b, 0, 1);
	oxr_event_push_XrEventDataInteractionProfileChanged(&log, a);
	oxr_event_push_XrEventDataSessionStateChanged(&log, b, XR_SESSION_STATE_IDLE, 6);

	std::vector<polled> got = poll_all(inst);
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0].type, XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED);
	EXPECT_EQ(got[0].session, oxr_session_to_openxr(a));
	EXPECT_EQ(got[1].type, XR_TYPE_EVENT_DATA_RENDERING_MODE_CHANGED_HVN);
	EXPECT_EQ(got[1].session, oxr_session_to_openxr(b));
	EXPECT_EQ(got[2].type, XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED);
	EXPECT_EQ(got[3].session, oxr_session_to_openxr(b));
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

TEST(Events, PayloadsAreCutAndFiltered)
{
	XrInstance inst = make_instance({});
	auto *oinst = (oxr_instance *)oxr_handle_address((uint64_t)inst);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	oxr_session *s = make_session(&log, oinst);

	std::string long_path(300, 'p');
	std::string long_tool(70, 't');
	// The 300-character path must arrive cut to 255 characters.
	oxr_event_push_XrEventDataFilePickerComplete(&log, s, 7, 0, long_path.c_str());
	// With a negative result the path is dropped, so the event carries an empty string.
	oxr_event_push_XrEventDataFilePickerComplete(&log, s, 8, -2, "C:\\ignored");
	// The 70-character tool name must arrive cut to its first 63 characters, while argumentSize
	// passes through unchanged.
	oxr_event_push_XrEventDataMCPToolCall(&log, s, 9, long_tool.c_str(), 12);
	// A null tool name becomes an empty string.
	oxr_event_push_XrEventDataMCPToolCall(&log, s, 10, nullptr, 0);

	XrEventDataBuffer buf = {XR_TYPE_EVENT_DATA_BUFFER};
	ASSERT_EQ(oxr_xrPollEvent(inst, &buf), XR_SUCCESS);
	// The generic buffer is read through the file-picker event layout, which the first two polls
	// fill.
	auto *picked = (XrEventDataFilePickerCompleteHVN *)&buf;
	EXPECT_EQ(strlen(picked->path), 255u);
	ASSERT_EQ(oxr_xrPollEvent(inst, &buf), XR_SUCCESS);
	EXPECT_EQ(picked->result, -2);
	EXPECT_STREQ(picked->path, "");
	ASSERT_EQ(oxr_xrPollEvent(inst, &buf), XR_SUCCESS);
	auto *call = (XrEventDataMCPToolCallHVN *)&buf;
	EXPECT_EQ(std::string(call->toolName), long_tool.substr(0, 63));
	EXPECT_EQ(call->argumentSize, 12u);
	ASSERT_EQ(oxr_xrPollEvent(inst, &buf), XR_SUCCESS);
	EXPECT_STREQ(call->toolName, "");
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

TEST(Events, DestroyingASessionDropsEveryEventThatNamesIt)
{
	XrInstance inst = make_instance({});
	auto *oinst = (oxr_instance *)oxr_handle_address((uint64_t)inst);
	oxr_logger log;
	oxr_logger_init(&log, "test");
	oxr_session *gone = make_session(&log, oinst);
	oxr_session *kept = make_session(&log, oinst);
	// The identity orientation at the origin.
	XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};

	// One of every session-carrying kind for the session that goes away,
	// interleaved with events of the other session and session-less ones.
	oxr_event_push_XrEventDataSessionStateChanged(&log, gone, XR_SESSION_STATE_READY, 1);
	oxr_event_push_XrEventDataSessionStateChanged(&log, kept, XR_SESSION_STATE_READY, 1);
	oxr_event_push_XrEventDataReferenceSpaceChangePending(&log, gone, XR_REFERENCE_SPACE_TYPE_LOCAL, 2, XR_TRUE, &pose);
	oxr_event_push_XrEventDataInteractionProfileChanged(&log, gone);
	oxr_event_push_XrEventDataVisibilityMaskChangedKHR(&log, gone, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0);
	oxr_event_push_XrEventDataMainSessionVisibilityChangedEXTX(&log, gone, true);
	oxr_event_push_XrEventDataDisplayRefreshRateChangedFB(&log, gone, 60.0f, 120.0f);
	oxr_event_push_XrEventDataUserPresenceChangedEXT(&log, gone, true);
	oxr_event_push_XrEventDataRenderingModeChanged(&log, gone, 0, 1);
	oxr_event_push_XrEventDataHardwareDisplayStateChanged(&log, gone, true);
	oxr_event_push_XrEventDataEyeTrackingStateChanged(&log, gone, true, 1);
	oxr_event_push_XrEventDataDisplayModeRequestDenied(&log, gone, 1, 0, 3);
	oxr_event_push_XrEventDataFilePickerComplete(&log, gone, 1, 0, "C:\\f");
	oxr_event_push_XrEventDataMCPToolCall(&log, gone, 1, "tool", 1);
	oxr_event_push_XrEventDataLocal3DZoneViewSizeChanged(&log, gone, 10, 10);
	oxr_event_push_XrEventDataRearDepthBudgetStateChanged(&log, gone, 0, 1);
	oxr_event_push_XrEventDataInteractionProfileChanged(&log, kept);
	oxr_views_change_counters counters = {1, 1, 0, 640, 480};
	// This event is pushed against the instance rather than a session, so destroying a session
	// cannot remove it.
	oxr_event_push_XrEventDataViewConfigurationViewsChangedEXT(&log, oinst, 1,
	                                                           XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, &counters);
	// The last queued event names the session being destroyed, so removal also has to fix the
	// queue's tail.
	oxr_event_push_XrEventDataRearDepthBudgetStateChanged(&log, gone, 1, 2);

	// Destroying the session removes its queued events before the drain below.
	ASSERT_EQ(oxr_handle_destroy(&log, &gone->handle), XR_SUCCESS);

	std::vector<polled> got = poll_all(inst);
	// Two of the kinds pushed for gone survive: main-session visibility and display refresh rate.
	// Their OpenXR structs have no session member.
	const std::vector<XrStructureType> expected = {
	    XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED,
	    XR_TYPE_EVENT_DATA_MAIN_SESSION_VISIBILITY_CHANGED_EXTX,
	    XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB,
	    XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED,
	    XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT,
	};
	ASSERT_EQ(got.size(), expected.size());
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].type, expected[i]);
	}
	EXPECT_EQ(got[0].session, oxr_session_to_openxr(kept));
	EXPECT_EQ(got[3].session, oxr_session_to_openxr(kept));

	// The tail was removed too: a new push lands at the end and comes out.
	oxr_event_push_XrEventDataInteractionProfileChanged(&log, kept);
	EXPECT_EQ(poll_all(inst).size(), 1u);
	EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
}

TEST(Verify, SessionCreateInfoBindings)
{
	// Each row gives the enabled extensions, which graphics binding fields are set, and the result
	// verification must return.
	struct
	{
		const char *label;
		std::vector<const char *> extensions;
		bool d3d12_device, d3d12_queue;
		XrResult expected;
	} cases[] = {
	    {"no binding, plain app", {}, false, false, XR_ERROR_GRAPHICS_DEVICE_INVALID},
	    {"no binding, headless", {"XR_PLX_headless"}, false, false, XR_SUCCESS},
	    {"no binding, workspace", {"XR_HVN_spatial_workspace"}, false, false, XR_SUCCESS},
	    {"d3d12 without queue", {"XR_KHR_D3D12_enable"}, true, false, XR_ERROR_VALIDATION_FAILURE},
	    {"d3d12 without device", {"XR_KHR_D3D12_enable"}, false, true, XR_ERROR_GRAPHICS_DEVICE_INVALID},
	    {"d3d12 not enabled", {}, true, true, XR_ERROR_FUNCTION_UNSUPPORTED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		XrInstance inst = make_instance(c.extensions);
		struct
		{
			XrStructureType type;
			const void *next;
			void *device;
			void *queue;
		} d3d12 = {(XrStructureType)1000028000, nullptr, c.d3d12_device ? (void *)0x10 : nullptr,
		           c.d3d12_queue ? (void *)0x20 : nullptr};
		XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
		info.systemId = 1;
		// The binding is chained only when at least one of its fields is set, so the no-binding
		// rows pass a bare create info.
		info.next = (c.d3d12_device || c.d3d12_queue) ? &d3d12 : nullptr;
		oxr_logger log;
		oxr_logger_init(&log, "xrCreateSession");
		// Error output is captured only so that it does not reach the console. Only the returned
		// code is checked.
		capture_stderr([&] {
			EXPECT_EQ(oxr_verify_session_create_info(&log, (oxr_instance *)oxr_handle_address((uint64_t)inst), &info), c.expected);
		});
		EXPECT_EQ(oxr_xrDestroyInstance(inst), XR_SUCCESS);
	}
}

} // namespace
