// The session, space and device handlers against clients on real pipes: a
// fake system and compositor for sessions, the in-process space overseer for
// spaces, scripted devices for the device commands.
#include "ipc_scripted_device.h"
#include "ipc_server_record.h"

#include "ipc_client_generated.h"
#include "ipc_server.h"
#include "ipc_transport.h"

#include "kvb_input_names.h"
#include "log_capture.h"
#include "u_space_overseer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace hvn_test;

namespace {

// The id the space handlers report for a space that does not exist or could not be made; every
// unfilled output is checked against it.
constexpr uint32_t kNoId = 0xFFFFFFFFu;
// The controller's pose input; update_input is expected to list it first among the controller's
// inputs in shared memory.
constexpr uint32_t kController = KVB_INPUT_NAME(0x0100, POSE);

/*
 * A system whose sessions and compositors record what they were given.
 */

struct fake_session
{
	kvb_session base{};
	// poll_events hands out this count as view_index and then decrements it, so the first poll
	// reports 2, the second 1, and later polls nothing.
	uint32_t events = 2; // polled once each, then NONE
};

struct fake_compositor
{
	// base comes first so the compositor pointer each callback receives can be cast back to the
	// fake.
	kvb_compositor_native base{};
	std::vector<kvb_begin_session_info> begins;
	int ends = 0;
	// Points into the owning fake_system's counter, so a destroy can still be counted after the
	// compositor itself is deleted.
	int *destroyed = nullptr;
};

// Copies every session info it is given into infos, so a test can see what the handler forwarded
// after rewriting the client's claims.
struct fake_system
{
	kvb_system base{};
	std::vector<kvb_session_info> infos;
	int compositors_destroyed = 0;
	std::vector<fake_compositor *> compositors;

	fake_system()
	{
		base.create_session = [](kvb_system *xsys, const kvb_session_info *xsi, kvb_session **out_xs,
		                         struct kvb_compositor_native **out_xcn) -> kvb_result {
			auto *sys = reinterpret_cast<fake_system *>(xsys);
			sys->infos.push_back(*xsi);
			auto *xs = new fake_session();
			// The event is zeroed first, so once the count runs out the poll succeeds with an
			// all-zero event.
			xs->base.poll_events = [](kvb_session *s, kvb_session_event *out) -> kvb_result {
				auto *f = reinterpret_cast<fake_session *>(s);
				std::memset(out, 0, sizeof(*out));
				if (f->events > 0) {
					out->mask_change.type = KVB_SESSION_EVENT_VISIBILITY_MASK_CHANGE;
					out->mask_change.view_index = f->events--;
				}
				return KVB_SUCCESS;
			};
			xs->base.destroy = [](kvb_session *s) { delete reinterpret_cast<fake_session *>(s); };
			*out_xs = &xs->base;
			// A compositor is made only when the caller passes an out pointer; a session created
			// with native off gets none, and its begin and end have nothing to call.
			if (out_xcn != nullptr) {
				auto *c = new fake_compositor();
				c->destroyed = &sys->compositors_destroyed;
				c->base.base.begin_session = [](kvb_compositor *xc, const kvb_begin_session_info *info) -> kvb_result {
					reinterpret_cast<fake_compositor *>(xc)->begins.push_back(*info);
					return KVB_SUCCESS;
				};
				c->base.base.end_session = [](kvb_compositor *xc) -> kvb_result {
					reinterpret_cast<fake_compositor *>(xc)->ends++;
					return KVB_SUCCESS;
				};
				c->base.base.destroy = [](kvb_compositor *xc) {
					auto *f = reinterpret_cast<fake_compositor *>(xc);
					(*f->destroyed)++;
					delete f;
				};
				// The pointers are kept so a test can read begins and ends; this list is never
				// updated when a compositor is destroyed.
				sys->compositors.push_back(c);
				*out_xcn = &c->base;
			}
			return KVB_SUCCESS;
		};
		// The fake lives on the test's stack, so destroy has nothing to free.
		base.destroy = [](kvb_system *) {};
	}
};

// The verifier is a plain function with no user data, so its answer lives in a global; every query
// gets this value.
bool g_verify_answer = true;

bool
verify_any(int32_t, const char *, uint32_t)
{
	return g_verify_answer;
}

struct verifier_scope
{
	// Installs the verifier for the scope and removes it again, so no later test sees it.
	verifier_scope() { ipc_server_set_class_verifier(verify_any); }
	~verifier_scope() { ipc_server_set_class_verifier(nullptr); }
};

// The name and both flags are only the client's claims; the create handler is expected to use the
// name given at describe time and set the flags from the verified class.
kvb_session_info
session_info(bool claims_controller = false, bool claims_relay = false)
{
	kvb_session_info info{};
	info.workspace_controller = claims_controller;
	info.bridge = claims_relay;
	std::snprintf(info.application_name, sizeof(info.application_name), "what the client claims");
	return info;
}

} // namespace

TEST(IpcSessionHandlers, CreateFollowsTheVerifiedClass)
{
	verifier_scope verifier;
	struct row
	{
		const char *what;
		uint32_t client_class;
		bool native;
		bool claims_controller, claims_relay;
		kvb_result result;
		bool made; // the system was asked for a session
		bool controller_flag, relay_flag;
		const char *log_text;
	} rows[] = {
	    {"an app", IPC_CLIENT_CLASS_APP, true, false, false, KVB_SUCCESS, true, false, false, nullptr},
	    {"an app claiming controller", IPC_CLIENT_CLASS_APP, true, true, false, KVB_SUCCESS, true, false, false,
	     "claimed controller=1 relay=0 in session info"},
	    {"an app claiming relay", IPC_CLIENT_CLASS_APP, false, false, true, KVB_SUCCESS, true, false, false,
	     "claimed controller=0 relay=1 in session info"},
	    {"a controller", IPC_CLIENT_CLASS_CONTROLLER, true, true, false, KVB_SUCCESS, true, true, false, nullptr},
	    {"a relay without compositor", IPC_CLIENT_CLASS_RELAY, false, false, false, KVB_SUCCESS, true, false, true,
	     nullptr},
	    {"a relay asking for a compositor", IPC_CLIENT_CLASS_RELAY, true, false, true, KVB_ERROR_CLIENT_CLASS_REFUSED,
	     false, false, false, "asked for a native compositor (#960)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fake_system sys;
		server_record rec;
		rec.s->xsys = &sys.base;
		// A relay shows a window of its own.
		HWND window = CreateWindowExW(0, L"STATIC", L"own", WS_POPUP | WS_VISIBLE, 0, 0, 32, 32, NULL, NULL,
		                              GetModuleHandleW(NULL), NULL);
		admitted_client client(rec.s);
		ASSERT_EQ(client.describe(r.client_class, "the real name"), KVB_SUCCESS);
		DestroyWindow(window);
		// Capture starts after describe, so only messages logged by session create are counted.
		log_capture log;
		kvb_session_info info = session_info(r.claims_controller, r.claims_relay);
		info.readback_callback = reinterpret_cast<void *>(0x1234); // an address in the client
		info.readback_userdata = reinterpret_cast<void *>(0x5678);
		// Both start at 9, so a reply that never writes them is visible.
		uint8_t visible = 9, focused = 9;
		EXPECT_EQ(ipc_call_session_create(&client.conn, &info, r.native, &visible, &focused), r.result);
		ASSERT_EQ(sys.infos.size(), r.made ? 1u : 0u);
		if (r.log_text != nullptr) {
			EXPECT_EQ(log.count_containing(r.log_text), 1u);
		}
		// A refused create leaves slot 0 without a session and never reaches the system.
		if (!r.made) {
			EXPECT_EQ(rec.s->slots[0].ics.xs, nullptr);
			continue;
		}
		EXPECT_EQ(sys.infos[0].workspace_controller, r.controller_flag);
		EXPECT_EQ(sys.infos[0].bridge, r.relay_flag);
		EXPECT_FALSE(sys.infos[0].present_owner);
		EXPECT_STREQ(sys.infos[0].application_name, "the real name");
		// Neither readback pointer sent by the client reaches the system.
		EXPECT_EQ(sys.infos[0].readback_callback, nullptr);
		EXPECT_EQ(sys.infos[0].readback_userdata, nullptr);
		// A session with a compositor is visible; nobody is focused yet but
		// the controller and the relay, which always are.
		const bool always = r.client_class == IPC_CLIENT_CLASS_CONTROLLER || r.client_class == IPC_CLIENT_CLASS_RELAY;
		// Worked cases: a relay without a compositor has native false but is always visible, so 1;
		// an app claiming relay with native false gets 0.
		EXPECT_EQ(visible, r.native || always ? 1 : 0);
		EXPECT_EQ(focused, always ? 1 : 0);
		client.close();
		// Waiting on slot 0's done event means the client thread has torn down the session before
		// the destroyed compositors are counted.
		ASSERT_EQ(WaitForSingleObject(rec.s->slots[0].done, 5000), WAIT_OBJECT_0);
		EXPECT_EQ(sys.compositors_destroyed, r.native ? 1 : 0);
	}
}

TEST(IpcSessionHandlers, SecondCreateAndTheSessionsLife)
{
	fake_system sys;
	server_record rec;
	rec.s->xsys = &sys.base;
	admitted_client client(rec.s);
	ASSERT_EQ(client.describe(IPC_CLIENT_CLASS_APP), KVB_SUCCESS);
	kvb_session_event event{};

	// Before any create, both poll and begin are refused as not created.
	EXPECT_EQ(ipc_call_session_poll_events(&client.conn, &event), KVB_ERROR_IPC_SESSION_NOT_CREATED);
	EXPECT_EQ(ipc_call_session_begin(&client.conn), KVB_ERROR_IPC_SESSION_NOT_CREATED);

	kvb_session_info info = session_info();
	uint8_t visible = 0, focused = 0;
	ASSERT_EQ(ipc_call_session_create(&client.conn, &info, 1, &visible, &focused), KVB_SUCCESS);
	// Kept so the refused second create can be shown to leave the first session in place.
	kvb_session *first = rec.s->slots[0].ics.xs;
	EXPECT_EQ(ipc_call_session_create(&client.conn, &info, 1, &visible, &focused),
	          KVB_ERROR_IPC_SESSION_ALREADY_CREATED);
	EXPECT_EQ(rec.s->slots[0].ics.xs, first);
	EXPECT_EQ(sys.infos.size(), 1u);

	EXPECT_EQ(ipc_call_session_poll_events(&client.conn, &event), KVB_SUCCESS);
	EXPECT_EQ(event.type, (uint32_t)KVB_SESSION_EVENT_VISIBILITY_MASK_CHANGE);
	// The fake's first poll reports view_index 2, its starting count.
	EXPECT_EQ(event.mask_change.view_index, 2u);

	ASSERT_EQ(ipc_call_session_begin(&client.conn), KVB_SUCCESS);
	ASSERT_EQ(ipc_call_session_end(&client.conn), KVB_SUCCESS);
	ASSERT_EQ(sys.compositors.size(), 1u);
	ASSERT_EQ(sys.compositors[0]->begins.size(), 1u);
	// session_begin sends no begin info over the pipe, yet the compositor receives one whose view
	// type is stereo.
	EXPECT_EQ(sys.compositors[0]->begins[0].view_type, (uint32_t)KVB_VIEW_TYPE_STEREO);
	EXPECT_EQ(sys.compositors[0]->ends, 1);

	// Without a workspace slot a modal state changes nothing and no file
	// picker can be asked for.
	EXPECT_EQ(ipc_call_session_set_modal_state(&client.conn, 1), KVB_SUCCESS);
	uint8_t request[912] = {};
	// Starts non-zero so the refusal's write of zero is visible.
	uint64_t request_id = 99;
	EXPECT_EQ(ipc_call_session_request_file_picker(&client.conn, request, &request_id), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(request_id, 0u);

	EXPECT_EQ(ipc_call_session_destroy(&client.conn), KVB_SUCCESS);
	EXPECT_EQ(sys.compositors_destroyed, 1);
	// After a destroy the slot has no session, so a second destroy fails as not created.
	EXPECT_EQ(ipc_call_session_destroy(&client.conn), KVB_ERROR_IPC_SESSION_NOT_CREATED);
	// After a destroy a new session may be made.
	EXPECT_EQ(ipc_call_session_create(&client.conn, &info, 0, &visible, &focused), KVB_SUCCESS);
}

TEST(IpcSessionHandlers, TheTransportChoiceIsWrittenBeforeTheReply)
{
	struct row
	{
		const char *what;
		bool offer, accept;
		uint32_t offer_caps, accept_caps;
		enum ipc_transport_kind want;
	} rows[] = {
	    {"host memory only", true, true, IPC_TRANSPORT_CAP_MASK, IPC_TRANSPORT_CAP_HOST_MEMORY,
	     IPC_TRANSPORT_HOST_MEMORY},
	    {"shared textures both ways", true, true, IPC_TRANSPORT_CAP_MASK, IPC_TRANSPORT_CAP_MASK,
	     IPC_TRANSPORT_SHARED_FENCED},
	    {"the client wrote nothing", true, false, IPC_TRANSPORT_CAP_MASK, 0, IPC_TRANSPORT_NONE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		fake_system sys;
		server_record rec;
		rec.s->xsys = &sys.base;
		admitted_client client(rec.s);
		ASSERT_EQ(client.describe(IPC_CLIENT_CLASS_APP), KVB_SUCCESS);
		// The offer and accept are written straight into the client's shared transport word before
		// create; create then records its choice in the same word, which is read back below.
		uint32_t word = 0;
		if (r.offer) {
			word = ipc_transport_word_with_offer(word, r.offer_caps);
		}
		if (r.accept) {
			word = ipc_transport_word_with_accept(word, r.accept_caps);
		}
		rec.s->slots[0].ics.ism->transport = word;
		kvb_session_info info = session_info();
		uint8_t visible = 0, focused = 0;
		ASSERT_EQ(ipc_call_session_create(&client.conn, &info, 1, &visible, &focused), KVB_SUCCESS);
		enum ipc_transport_kind chosen = IPC_TRANSPORT_NONE;
		// Even with no accept written the word holds a choice, and that choice is NONE.
		ASSERT_TRUE(ipc_transport_word_choice(rec.s->slots[0].ics.ism->transport, &chosen));
		EXPECT_EQ(chosen, r.want);
	}
}

TEST(IpcSessionHandlers, AHeadlessSessionHasNoCompositorToBeginOrEnd)
{
	fake_system sys;
	server_record rec;
	rec.s->xsys = &sys.base;
	admitted_client client(rec.s);
	ASSERT_EQ(client.describe(IPC_CLIENT_CLASS_APP), KVB_SUCCESS);
	kvb_session_info info = session_info();
	uint8_t visible = 0, focused = 0;
	ASSERT_EQ(ipc_call_session_create(&client.conn, &info, 0, &visible, &focused), KVB_SUCCESS);
	EXPECT_EQ(rec.s->slots[0].ics.xc, nullptr);
	// A headless session refuses begin and end for want of a compositor, while poll and destroy
	// work on the session alone.
	EXPECT_EQ(ipc_call_session_begin(&client.conn), KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED);
	EXPECT_EQ(ipc_call_session_end(&client.conn), KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED);
	kvb_session_event event{};
	EXPECT_EQ(ipc_call_session_poll_events(&client.conn, &event), KVB_SUCCESS);
	EXPECT_EQ(ipc_call_session_destroy(&client.conn), KVB_SUCCESS);
}

/*
 * Spaces, on the in-process overseer with per-client local spaces.
 */

namespace {

// One head device on the in-process overseer; with stage false the stage reference is dropped, so
// semantic ids report kNoId for it.
struct space_fixture
{
	scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
	u_space_overseer *uso = u_space_overseer_create(nullptr);
	server_record rec;

	explicit space_fixture(bool stage = true)
	{
		kvb_device *devs[] = {&head.base};
		// The local pose is identity orientation raised 1.6 upward; the reference space offset
		// later reads back y 1.6.
		const kvb_pose local = {{0, 0, 0, 1}, {0, 1.6f, 0}};
		u_space_overseer_legacy_setup(uso, devs, 1, &head.base, &local, false, true);
		kvb_space_overseer *xso = u_space_overseer_base(uso);
		if (!stage) {
			kvb_space_reference(&xso->semantic.stage, nullptr);
		}
		rec.s->xso = xso;
		rec.s->idevs[0].xdev = &head.base;
		// The head sits in device slot 0 with its io on, as the handlers look devices up by this
		// index.
		rec.s->idevs[0].io_active = true;
	}
	~space_fixture()
	{
		// Client threads are joined here, before the overseer goes, because a leaving client
		// releases its entries in the overseer; rec's destructor would only run after the overseer
		// was destroyed.
		ipc_server_join_client_threads(rec.s);
		kvb_space_overseer *xso = u_space_overseer_base(uso);
		kvb_space_overseer_destroy(&xso);
	}

	kvb_space_overseer *
	xso()
	{
		return rec.s->xso;
	}
};

struct semantic_ids
{
	uint32_t root = 0, view = 0, local = 0, local_floor = 0, stage = 0, unbounded = 0;
	// Fills all six ids in one call; on failure the handler sets every one of them to kNoId.
	kvb_result
	ask(admitted_client &c)
	{
		return ipc_call_space_create_semantic_ids(&c.conn, &root, &view, &local, &local_floor, &stage, &unbounded);
	}
};

} // namespace

TEST(IpcSpaceHandlers, SemanticIdsWithAndWithoutAStage)
{
	for (bool stage : {true, false}) {
		SCOPED_TRACE(stage ? "with a stage" : "without a stage");
		space_fixture f(stage);
		admitted_client client(f.rec.s, as_app);
		semantic_ids ids;
		ASSERT_EQ(ids.ask(client), KVB_SUCCESS);
		EXPECT_EQ(ids.root, 0u);
		EXPECT_EQ(ids.view, 1u);
		if (stage) {
			EXPECT_EQ(ids.stage, 2u);
		} else {
			EXPECT_EQ(ids.stage, kNoId);
		}
		// This overseer has no unbounded space.
		EXPECT_EQ(ids.unbounded, kNoId);
		// Root takes 0, view 1, and the stage 2 when present; local and local_floor take the next
		// two, so 3 and 4 with a stage, 2 and 3 without.
		const uint32_t next = stage ? 3u : 2u;
		EXPECT_EQ(ids.local, next);
		EXPECT_EQ(ids.local_floor, next + 1);
		EXPECT_NE(f.xso()->localspace[0], nullptr);
		EXPECT_NE(f.xso()->localfloorspace[0], nullptr);

		// Every id locates against the root; the stage's absence is no id.
		kvb_space_relation rel{};
		const kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};
		EXPECT_EQ(ipc_call_space_locate_space(&client.conn, ids.root, &identity, 1, ids.local, &identity, &rel),
		          KVB_SUCCESS);
		log_capture log;
		// 127 is a space id this client never got and 128 a base id it never got; each refusal
		// logs its own message once.
		EXPECT_EQ(ipc_call_space_locate_space(&client.conn, ids.root, &identity, 1, 127, &identity, &rel),
		          KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(ipc_call_space_locate_space(&client.conn, 128, &identity, 1, ids.root, &identity, &rel),
		          KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(log.count("Invalid space_id!"), 1u);
		EXPECT_EQ(log.count("Invalid base_space_id!"), 1u);
	}
}

TEST(IpcSpaceHandlers, AllIdsTakenRefusesEveryNewSpace)
{
	space_fixture f;
	admitted_client client(f.rec.s, as_app);
	// Ids are handed out in order from 0 until all IPC_CLIENT_MAX_SPACES are taken.
	for (uint32_t i = 0; i < IPC_CLIENT_MAX_SPACES; i++) {
		uint32_t id = kNoId;
		ASSERT_EQ(ipc_call_space_create_pose(&client.conn, 0, KVB_INPUT_GENERIC_HEAD_POSE, &id), KVB_SUCCESS);
		ASSERT_EQ(id, i);
	}
	log_capture log;
	uint32_t id = 0;
	EXPECT_EQ(ipc_call_space_create_pose(&client.conn, 0, KVB_INPUT_GENERIC_HEAD_POSE, &id), KVB_ERROR_IPC_FAILURE);
	semantic_ids ids;
	// The semantic request also fails once no id is free, and leaves every output at kNoId.
	EXPECT_EQ(ids.ask(client), KVB_ERROR_IPC_FAILURE);
	for (uint32_t got : {ids.root, ids.view, ids.local, ids.local_floor, ids.stage, ids.unbounded}) {
		EXPECT_EQ(got, kNoId);
	}
	// At least two, one from the pose create and one or more from the semantic request.
	EXPECT_GE(log.count("Too many spaces!"), 2u);
	// Nothing was left in the overseer's local tables.
	EXPECT_EQ(f.xso()->localspace[0], nullptr);

	// A freed id is the next one handed out.
	EXPECT_EQ(ipc_call_space_destroy(&client.conn, 57), KVB_SUCCESS);
	EXPECT_EQ(ipc_call_space_create_pose(&client.conn, 0, KVB_INPUT_GENERIC_HEAD_POSE, &id), KVB_SUCCESS);
	// With every other id still held, 57 is the only free one, so this shows reuse but not which
	// of several free ids would be picked.
	EXPECT_EQ(id, 57u);
}

TEST(IpcSpaceHandlers, LocalEntriesBelongToTheirClient)
{
	space_fixture f;
	admitted_client first(f.rec.s, as_app);
	admitted_client second(f.rec.s, as_app);
	admitted_client third(f.rec.s, as_app);
	semantic_ids a;
	ASSERT_EQ(a.ask(first), KVB_SUCCESS);
	// The first client to ask for semantic ids gets overseer index 0.
	ASSERT_EQ(f.rec.s->slots[0].ics.local_space_overseer_index, 0u);

	// A client that never asked for semantic ids owns no overseer entry:
	// destroying its own id 0 leaves the first client's entry alone.
	uint32_t id = kNoId;
	ASSERT_EQ(ipc_call_space_create_pose(&third.conn, 0, KVB_INPUT_GENERIC_HEAD_POSE, &id), KVB_SUCCESS);
	// Space ids are per client, so the third client's first pose is also 0.
	ASSERT_EQ(id, 0u);
	EXPECT_EQ(ipc_call_space_destroy(&third.conn, 0), KVB_SUCCESS);
	EXPECT_NE(f.xso()->localspace[0], nullptr);
	EXPECT_NE(f.xso()->localfloorspace[0], nullptr);

	// Releasing the local id frees the entry for the next client.
	EXPECT_EQ(ipc_call_space_destroy(&first.conn, a.local), KVB_SUCCESS);
	EXPECT_EQ(f.xso()->localspace[0], nullptr);
	EXPECT_NE(f.xso()->localfloorspace[0], nullptr);
	semantic_ids b;
	ASSERT_EQ(b.ask(second), KVB_SUCCESS);
	// The second client reuses local entry 0, but its local_floor takes index 1 since 0 still
	// belongs to the first client.
	EXPECT_EQ(f.rec.s->slots[1].ics.local_space_overseer_index, 0u);
	EXPECT_EQ(f.rec.s->slots[1].ics.local_floor_space_overseer_index, 1u);

	log_capture log;
	// The local id was already released, so a second destroy of it fails.
	EXPECT_EQ(ipc_call_space_destroy(&first.conn, a.local), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(log.count("Invalid space_id!"), 1u);

	// A client that goes releases its entries.
	second.close();
	ASSERT_EQ(WaitForSingleObject(f.rec.s->slots[1].done, 5000), WAIT_OBJECT_0);
	EXPECT_EQ(f.xso()->localspace[0], nullptr);
	// Closing the second client clears its local entry 0 and floor entry 1; the first client's
	// floor entry 0 stays.
	EXPECT_EQ(f.xso()->localfloorspace[1], nullptr);
	EXPECT_NE(f.xso()->localfloorspace[0], nullptr);
}

TEST(IpcSpaceHandlers, ReferenceSpaceMarksAndOffsets)
{
	space_fixture f;
	admitted_client client(f.rec.s, as_app);
	struct step
	{
		bool mark;
		uint32_t type;
		kvb_result result;
		const char *log_text;
	} steps[] = {
	    {true, 1, KVB_SUCCESS, nullptr},
	    {true, 1, KVB_ERROR_IPC_FAILURE, "Space '1' already used!"},
	    {false, 1, KVB_SUCCESS, nullptr},
	    {false, 1, KVB_ERROR_IPC_FAILURE, "Space '1' not used!"},
	    {true, 5, KVB_ERROR_IPC_FAILURE, "Invalid reference space type 5"},
	    {false, 9, KVB_ERROR_IPC_FAILURE, "Invalid reference space type 9"},
	};
	// Marking a type already marked and unmarking one not marked both fail; types 5 and 9 are
	// rejected outright.
	for (const step &st : steps) {
		SCOPED_TRACE(testing::Message() << (st.mark ? "mark " : "unmark ") << st.type);
		log_capture log;
		kvb_result ret = st.mark ? ipc_call_space_mark_ref_space_in_use(&client.conn, st.type)
		                         : ipc_call_space_unmark_ref_space_in_use(&client.conn, st.type);
		EXPECT_EQ(ret, st.result);
		if (st.log_text != nullptr) {
			EXPECT_EQ(log.count(st.log_text), 1u);
		}
	}
	kvb_pose offset{};
	EXPECT_EQ(ipc_call_space_get_reference_space_offset(&client.conn, 7, &offset), KVB_ERROR_UNSUPPORTED_SPACE_TYPE);
	EXPECT_EQ(ipc_call_space_get_reference_space_offset(&client.conn, 1, &offset), KVB_SUCCESS);
	// Matches the 1.6 height given to the fixture's local pose.
	EXPECT_FLOAT_EQ(offset.position.y, 1.6f);

	log_capture log;
	EXPECT_EQ(ipc_call_space_get_tracking_origin_offset(&client.conn, 32, &offset), KVB_ERROR_IPC_FAILURE);
	// 32 is past the device limit, while 3 is in range but has no tracking origin; each logs its
	// own message once.
	EXPECT_EQ(ipc_call_space_get_tracking_origin_offset(&client.conn, 3, &offset), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(log.count("Invalid origin ID (origin_id >= KVB_SYSTEM_MAX_DEVICES)!"), 1u);
	EXPECT_EQ(log.count("Invalid origin ID (xtrack is NULL)!"), 1u);
}

TEST(IpcSpaceHandlers, LocateSpacesExchange)
{
	space_fixture f;
	admitted_client client(f.rec.s, as_app);
	semantic_ids ids;
	ASSERT_EQ(ids.ask(client), KVB_SUCCESS);
	const kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};

	// Three spaces, the middle one absent.
	const uint32_t space_ids[3] = {ids.local, kNoId, ids.view};
	const kvb_pose offsets[3] = {identity, identity, identity};
	kvb_space_relation relations[3];
	// Filled with 0x5a so any relation the service leaves unwritten shows up.
	std::memset(relations, 0x5a, sizeof(relations));
	// The exchange runs in order: header, reply, the id array, the offset array, then the
	// relations for all three.
	ASSERT_EQ(ipc_send_space_locate_spaces_locked(&client.conn, ids.root, &identity, 3, 1), KVB_SUCCESS);
	ASSERT_EQ(ipc_receive_space_locate_spaces_locked(&client.conn), KVB_SUCCESS);
	ASSERT_EQ(ipc_send(&client.conn.imc, space_ids, sizeof(space_ids)), KVB_SUCCESS);
	ASSERT_EQ(ipc_send(&client.conn.imc, offsets, sizeof(offsets)), KVB_SUCCESS);
	ASSERT_EQ(ipc_receive(&client.conn.imc, relations, sizeof(relations)), KVB_SUCCESS);
	EXPECT_NE(relations[0].relation_flags, 0u);
	// The client's local space sits where the head was, yaw only.
	EXPECT_FLOAT_EQ(relations[0].pose.position.y, 1.5f);
	// The kNoId entry comes back with no relation flags set.
	EXPECT_EQ(relations[1].relation_flags, 0u);
	EXPECT_NE(relations[2].relation_flags, 0u);

	// An unknown id ends the exchange without relations: the connection goes.
	{
		log_capture log;
		const uint32_t bad[1] = {77};
		ASSERT_EQ(ipc_send_space_locate_spaces_locked(&client.conn, ids.root, &identity, 1, 1), KVB_SUCCESS);
		ASSERT_EQ(ipc_receive_space_locate_spaces_locked(&client.conn), KVB_SUCCESS);
		ASSERT_EQ(ipc_send(&client.conn.imc, bad, sizeof(bad)), KVB_SUCCESS);
		// Only one pose is sent, to match the count of 1 in the header.
		ASSERT_EQ(ipc_send(&client.conn.imc, offsets, sizeof(kvb_pose)), KVB_SUCCESS);
		EXPECT_TRUE(client.closed_by_service());
		EXPECT_EQ(log.count("Invalid space_id space_ids[0] = 77!"), 1u);
	}
}

TEST(IpcSpaceHandlers, LocateSpacesAboveTheLimitGetsOneRefusal)
{
	space_fixture f;
	admitted_client client(f.rec.s, as_app);
	const kvb_pose identity = {{0, 0, 0, 1}, {0, 0, 0}};
	log_capture log;
	// Only the header goes out; the service refuses before reading any arrays, answers once, then
	// closes the pipe.
	ASSERT_EQ(ipc_send_space_locate_spaces_locked(&client.conn, 0, &identity, 129, 1), KVB_SUCCESS);
	int32_t answer = 0;
	ASSERT_EQ(ipc_receive(&client.conn.imc, &answer, sizeof(answer)), KVB_SUCCESS);
	EXPECT_EQ(answer, KVB_ERROR_ALLOCATION);
	EXPECT_TRUE(client.closed_by_service());
	EXPECT_EQ(log.count_containing("locate_spaces: space_count 129 exceeds max 128"), 1u);
}

/*
 * Devices.
 */

namespace {

struct device_fixture
{
	scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
	scripted_device controller{0, {kController, KVB_INPUT_NAME(0x0101, BOOLEAN)}};
	server_record rec;
	std::unique_ptr<admitted_client> client;

	device_fixture()
	{
		rec.s->idevs[0] = {&head.base, true};
		rec.s->idevs[1] = {&controller.base, true};
		rec.s->idevs[2] = {&controller.base, true};
		// Entry 2 keeps its io flag but has no device, so handlers must reject it by its null
		// xdev.
		rec.s->idevs[2].xdev = nullptr; // an empty entry
		// The client is admitted only after idevs is filled, since its shared block lists the
		// devices present at that point.
		client = std::make_unique<admitted_client>(rec.s);
		// One round trip: the client's block is filled by then.
		EXPECT_EQ(client->describe(IPC_CLIENT_CLASS_APP), KVB_SUCCESS);
	}

	ipc_client_state &
	ics()
	{
		return rec.s->slots[0].ics;
	}
	ipc_connection *
	conn()
	{
		return &client->conn;
	}
};

} // namespace

TEST(IpcDeviceHandlers, DeviceIdsAreCheckedFirst)
{
	device_fixture f;
	struct row
	{
		uint32_t id;
		const char *log_text;
	} rows[] = {
	    {32, "Invalid device ID (device_id >= KVB_SYSTEM_MAX_DEVICES)!"},
	    {2, "Invalid device ID (xdev is NULL)!"},
	};
	f.head.calls.clear(); // filling the client's block updated the inputs
	f.controller.calls.clear();
	for (const row &r : rows) {
		SCOPED_TRACE(r.id);
		log_capture log;
		kvb_space_relation rel{};
		float value = 0;
		uint8_t flag = 0;
		EXPECT_EQ(ipc_call_device_update_input(f.conn(), r.id), KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(ipc_call_device_get_tracked_pose(f.conn(), r.id, kController, 1, &rel), KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(ipc_call_device_get_brightness(f.conn(), r.id, &value), KVB_ERROR_IPC_FAILURE);
		EXPECT_EQ(ipc_call_device_get_presence(f.conn(), r.id, &flag), KVB_ERROR_IPC_FAILURE);
		// Each of the four calls logs the message once.
		EXPECT_EQ(log.count(r.log_text), 4u);
	}
	// Neither bad id led to any call on a device.
	EXPECT_TRUE(f.head.calls.empty());
	EXPECT_TRUE(f.controller.calls.empty());
}

TEST(IpcDeviceHandlers, InputGatingFollowsFocusAndIo)
{
	device_fixture f;
	// Index of the controller's first input in the client's shared input table; its active flag is
	// set per row.
	const uint32_t first = f.ics().ism->devices[1].first_input;
	struct row
	{
		const char *what;
		bool focused;
		bool client_io, device_io;
		bool controller_active;
		kvb_result controller_result;
		bool controller_located; // the device was asked
	} rows[] = {
	    {"focused", true, true, true, true, KVB_SUCCESS, true},
	    {"focused, inactive input", true, true, true, false, KVB_ERROR_POSE_NOT_ACTIVE, false},
	    {"unfocused, active input", false, true, true, true, KVB_SUCCESS, false},
	    {"unfocused, inactive input", false, true, true, false, KVB_ERROR_POSE_NOT_ACTIVE, false},
	    {"client io off", true, false, true, true, KVB_SUCCESS, false},
	    {"device io off", true, true, false, true, KVB_SUCCESS, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		f.ics().session_focused = r.focused;
		f.ics().io_active = r.client_io;
		f.rec.s->idevs[1].io_active = r.device_io;
		f.controller.calls.clear();
		f.head.calls.clear();
		f.ics().ism->inputs[first].active = r.controller_active;

		kvb_space_relation rel;
		// With 0x5a bytes orientation.w is nonzero, so reading w as 0 later proves the handler
		// zeroed the relation.
		std::memset(&rel, 0x5a, sizeof(rel));
		EXPECT_EQ(ipc_call_device_get_tracked_pose(f.conn(), 1, kController, 5, &rel), r.controller_result);
		const bool asked =
		    std::find(f.controller.calls.begin(), f.controller.calls.end(), "get_tracked_pose") != f.controller.calls.end();
		EXPECT_EQ(asked, r.controller_located);
		// A gated pose with an active input still succeeds, but with an empty relation instead of
		// asking the device; an inactive input fails with POSE_NOT_ACTIVE whether focused or not.
		if (r.controller_result == KVB_SUCCESS && !r.controller_located) {
			EXPECT_EQ(rel.relation_flags, 0u);
			EXPECT_EQ(rel.pose.orientation.w, 0.0f);
		}
		// The head pose is located whatever the gate says.
		ASSERT_EQ(ipc_call_device_get_tracked_pose(f.conn(), 0, KVB_INPUT_GENERIC_HEAD_POSE, 5, &rel), KVB_SUCCESS);
		EXPECT_FLOAT_EQ(rel.pose.position.y, 1.5f);
	}
	kvb_space_relation rel{};
	// A pose name the controller does not list is refused.
	EXPECT_EQ(ipc_call_device_get_tracked_pose(f.conn(), 1, KVB_INPUT_NAME(0x0999, POSE), 5, &rel),
	          KVB_ERROR_IPC_FAILURE);
}

TEST(IpcDeviceHandlers, UpdateInputWritesWhereTheServiceListedTheInputs)
{
	device_fixture f;
	ipc_shared_memory *ism = f.ics().ism;
	const uint32_t first = ism->devices[1].first_input;
	ASSERT_EQ(ism->devices[1].input_count, 2u);
	f.ics().session_focused = true;

	// The client points the record elsewhere: the service writes where it
	// listed the device's inputs, never at the client's index.
	ism->devices[1].first_input = 1000;
	// Cleared first so every value checked below comes from the update.
	std::memset(&ism->inputs[first], 0, sizeof(kvb_input) * 2);
	f.controller.inputs[1].value.boolean = true;
	ASSERT_EQ(ipc_call_device_update_input(f.conn(), 1), KVB_SUCCESS);
	EXPECT_EQ(ism->inputs[first].name, kController);
	EXPECT_TRUE(ism->inputs[first + 1].active);
	EXPECT_TRUE(ism->inputs[first + 1].value.boolean);
	EXPECT_EQ(ism->inputs[first + 1].timestamp, 1001);
	// The index the client wrote stays untouched.
	EXPECT_EQ(ism->inputs[1000].name, 0u);

	// With the client's io off only names remain, and the head's active flag.
	ASSERT_EQ(ipc_server_toggle_io_client(f.rec.s, f.ics().client_id), KVB_SUCCESS);
	ASSERT_EQ(ipc_call_device_update_input(f.conn(), 1), KVB_SUCCESS);
	ASSERT_EQ(ipc_call_device_update_input(f.conn(), 0), KVB_SUCCESS);
	for (uint32_t i = 0; i < 2; i++) {
		const kvb_input &in = ism->inputs[first + i];
		EXPECT_EQ(in.name, f.controller.inputs[i].name);
		EXPECT_FALSE(in.active);
		EXPECT_EQ(in.timestamp, 0);
		EXPECT_FALSE(in.value.boolean);
	}
	const kvb_input &head = ism->inputs[ism->devices[0].first_input];
	EXPECT_EQ(head.name, (uint32_t)KVB_INPUT_GENERIC_HEAD_POSE);
	EXPECT_TRUE(head.active);
	EXPECT_EQ(head.timestamp, 0);
}

TEST(IpcDeviceHandlers, OutputsPassTheDevicesAnswer)
{
	device_fixture f;
	for (kvb_result answer : {KVB_SUCCESS, KVB_ERROR_NOT_IMPLEMENTED, KVB_ERROR_IPC_FAILURE}) {
		SCOPED_TRACE(answer);
		// Whatever the device returns from set_output, the client gets back unchanged.
		f.controller.set_output_result = answer;
		uint8_t value[56] = {};
		value[4] = 0x40; // a frequency
		EXPECT_EQ(ipc_call_device_set_output(f.conn(), 1, 7, value), answer);
		EXPECT_EQ(f.controller.last_output.bytes[4], 0x40);
	}
	float brightness = 0;
	// Brightness calls are refused until the head reports brightness control among its supported
	// features.
	EXPECT_EQ(ipc_call_device_get_brightness(f.conn(), 0, &brightness), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_EQ(ipc_call_device_set_brightness(f.conn(), 0, 0.9f, 0), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	f.head.base.supported.bits |= KVB_DEVICE_SUPPORTED_BRIGHTNESS_CONTROL;
	EXPECT_EQ(ipc_call_device_set_brightness(f.conn(), 0, 0.9f, 0), KVB_SUCCESS);
	EXPECT_EQ(ipc_call_device_get_brightness(f.conn(), 0, &brightness), KVB_SUCCESS);
	EXPECT_FLOAT_EQ(brightness, 0.9f);
	uint8_t presence = 0;
	// The head supports the presence call in name only, so the device's not-implemented answer
	// comes back.
	EXPECT_EQ(ipc_call_device_get_presence(f.conn(), 0, &presence), KVB_ERROR_NOT_IMPLEMENTED);
}

TEST(IpcDeviceHandlers, HapticSamplesCrossInOneMessage)
{
	device_fixture f;
	std::vector<float> samples(300);
	for (size_t i = 0; i < samples.size(); i++) {
		samples[i] = (float)i;
	}
	// The device reports 120 of the 300 samples consumed, and that count comes back as is.
	f.controller.haptic_consumed = 120;
	const uint8_t pad[3] = {};
	// The exchange runs in order: header, an answer of 0, all samples in one send, then the
	// consumed count.
	ASSERT_EQ(ipc_send_device_set_haptic_output_locked(f.conn(), 1, 9, 300, 2000.0f, 1, pad), KVB_SUCCESS);
	int32_t answer = -99;
	ASSERT_EQ(ipc_receive(&f.conn()->imc, &answer, sizeof(answer)), KVB_SUCCESS);
	ASSERT_EQ(answer, 0);
	ASSERT_EQ(ipc_send(&f.conn()->imc, samples.data(), samples.size() * sizeof(float)), KVB_SUCCESS);
	uint32_t consumed = 0;
	ASSERT_EQ(ipc_receive(&f.conn()->imc, &consumed, sizeof(consumed)), KVB_SUCCESS);
	EXPECT_EQ(consumed, 120u);
	EXPECT_EQ(f.controller.haptic_values, samples);
	EXPECT_FLOAT_EQ(f.controller.last_output.pcm.sample_rate, 2000.0f);
	EXPECT_TRUE(f.controller.last_output.pcm.append);

	log_capture log;
	// One sample over the 1048576 limit: the service answers allocation failure and closes the
	// pipe before any samples are sent.
	ASSERT_EQ(ipc_send_device_set_haptic_output_locked(f.conn(), 1, 9, 1048577, 2000.0f, 0, pad), KVB_SUCCESS);
	ASSERT_EQ(ipc_receive(&f.conn()->imc, &answer, sizeof(answer)), KVB_SUCCESS);
	EXPECT_EQ(answer, KVB_ERROR_ALLOCATION);
	EXPECT_TRUE(f.client->closed_by_service());
	EXPECT_EQ(log.count_containing("set_haptic_output: num_samples 1048577 exceeds max 1048576"), 1u);
}

TEST(IpcDeviceHandlers, PlaneDetectionsAreTrackedPerClient)
{
	device_fixture f;
	ipc_shared_memory *ism = f.ics().ism;
	for (uint32_t i = 0; i < IPC_SHARED_PLANE_BEGIN_INFO_SIZE; i++) {
		// A known pattern, so the device's copy can be compared byte for byte.
		ism->plane_detection_begin_info[i] = (uint8_t)(i * 7);
	}
	uint64_t first = 0, second = 0;
	ASSERT_EQ(ipc_call_device_begin_plane_detection_ext(f.conn(), 1, 0, &first), KVB_SUCCESS);
	ASSERT_EQ(ipc_call_device_begin_plane_detection_ext(f.conn(), 1, 0, &second), KVB_SUCCESS);
	// These ids come from the scripted device, in the order the detections began.
	EXPECT_EQ(first, 100u);
	EXPECT_EQ(second, 101u);
	// The device read a copy, not the client-writable block.
	const uint8_t *block = ism->plane_detection_begin_info;
	const uint8_t *seen = static_cast<const uint8_t *>(f.controller.begin_info_pointer);
	EXPECT_TRUE(seen < block || seen >= block + IPC_SHARED_PLANE_BEGIN_INFO_SIZE);
	EXPECT_EQ(std::memcmp(f.controller.begin_info.data(), block, IPC_SHARED_PLANE_BEGIN_INFO_SIZE), 0);
	EXPECT_EQ(f.ics().plane_detections.count, 2u);

	{
		log_capture log;
		EXPECT_EQ(ipc_call_device_destroy_plane_detection_ext(f.conn(), 1, first), KVB_SUCCESS);
		EXPECT_EQ(log.count("Destroyed plane detection that was not tracked"), 0u);
		// Destroying an id no longer tracked still succeeds, but logs once.
		EXPECT_EQ(ipc_call_device_destroy_plane_detection_ext(f.conn(), 1, first), KVB_SUCCESS);
		EXPECT_EQ(log.count("Destroyed plane detection that was not tracked"), 1u);
	}
	ASSERT_EQ(f.ics().plane_detections.count, 1u);
	EXPECT_EQ(f.ics().plane_detections.ids[0], second);

	// The client goes: its remaining detection is ended.
	f.controller.calls.clear();
	f.client->close();
	ASSERT_EQ(WaitForSingleObject(f.rec.s->slots[0].done, 5000), WAIT_OBJECT_0);
	// Closing the client ends its one remaining detection exactly once.
	EXPECT_EQ(std::count(f.controller.calls.begin(), f.controller.calls.end(), "destroy_plane_detection"), 1);
}

TEST(IpcDeviceHandlers, VisibilityMaskFromTheDefaultBuilder)
{
	device_fixture f;
	struct row
	{
		uint32_t device, type, view;
		uint32_t size;
	} rows[] = {
	    {0, 3, 0, 12 + 8 * 4 + 8 * 8},
	    {0, 2, 1, 12 + 24 * 4 + 9 * 8},
	    {0, 4, 0, 12},
	    {0, 1, 2, 0},  // past the head's view count
	    {0, 1, 40, 0}, // past the table of fields of view
	    {1, 1, 0, 0},  // no display parts
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "device " << r.device << " type " << r.type << " view " << r.view);
		// Starts at 99 so a reply of 0 is visible.
		uint32_t size = 99;
		ASSERT_EQ(ipc_send_device_get_visibility_mask_locked(f.conn(), r.device, r.type, r.view), KVB_SUCCESS);
		ASSERT_EQ(ipc_receive_device_get_visibility_mask_locked(f.conn(), &size), KVB_SUCCESS);
		EXPECT_EQ(size, r.size);
		// One byte larger than needed, so receive_sized reports the real length instead of filling
		// the buffer; a zero size still receives an empty message.
		std::vector<uint8_t> mask(size + 1);
		size_t got = 0;
		ASSERT_EQ(ipc_receive_sized(&f.conn()->imc, mask.data(), mask.size(), &got), KVB_SUCCESS);
		EXPECT_EQ(got, size);
		if (r.type == 3 && size > 0) {
			kvb_visibility_mask header;
			std::memcpy(&header, mask.data(), sizeof(header));
			EXPECT_EQ(header.vertex_count, 8u);
			float first_vertex[2];
			// Vertices follow the header and the eight 4-byte indices, so the first one starts at
			// 12 + 8·4.
			std::memcpy(first_vertex, mask.data() + 12 + 8 * 4, sizeof(first_vertex));
			EXPECT_NEAR(first_vertex[0], -0.75f, 1e-5);
			EXPECT_NEAR(first_vertex[1], -1.0f, 1e-5);
		}
	}
}
