// The weave commands' checks on a server record whose client holds a
// compositor that is not the D3D11 service's: who may call them, what a
// submit must carry, which windows may be bound, that a submit's handles are
// closed whatever the answer, and the grid sampler's split reply. A request
// that passes every check here reaches the service compositor, which refuses
// a foreign compositor: -42.
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_record.h"
#include "ipc_pipe_pair.h"
#include "log_capture.h"

#include "comp_base.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hvn_test;

namespace {

// The weave-submit record of the request (message bytes 4 to 827).
struct submit_record
{
	int32_t x, y;
	uint32_t width, height;
	uint32_t rect_count;
	int32_t rects[32][4];
	uint32_t has_overlay, overlay_rect_count, first;
	uint32_t view_count, tile_columns, tile_rows, view_width, view_height;
	uint32_t flat_rect_count;
	int32_t flat_rects[16][4];
};
static_assert(sizeof(submit_record) == 824, "the submit record is 824 bytes");

struct weave_fixture
{
	server_record rec;
	ipc_client_state *ics = &rec.s->slots[0].ics;
	kvb_compositor_native foreign = {};

	explicit weave_fixture(uint32_t cls, bool with_compositor = true)
	{
		rec.seat(0, true);
		ics->client_id = 1;
		ics->caller_pid = ics->opener_pid = ics->peer_pid = static_cast<int32_t>(GetCurrentProcessId());
		ics->class_settled = true;
		ics->client_class = cls;
		ics->xc = with_compositor ? &foreign.base : nullptr;
	}

	kvb_result
	submit(const submit_record &r, HANDLE *handles, uint32_t count, uint8_t *woven = nullptr)
	{
		uint8_t raw[824];
		memcpy(raw, &r, sizeof(raw));
		uint8_t w = 0;
		uint32_t ow = 0, oh = 0;
		uint64_t fence = 0;
		kvb_eye_positions eyes;
		kvb_result ret = ipc_handle_weave_submit(ics, raw, handles, count, &w, &ow, &oh, &fence, &eyes);
		if (woven != nullptr) {
			*woven = w;
		}
		return ret;
	}
};

bool
handle_open(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != FALSE;
}

} // namespace

// A submit's checks, in the order the command applies them; every handle
// that came with it is closed whatever the answer.
TEST(IpcWeaveHandlers, SubmitChecks)
{
	const auto refused = KVB_ERROR_WEAVE_REFUSED; // passed the checks; the foreign compositor refuses
	struct row
	{
		const char *name;
		uint32_t cls;
		bool compositor;
		uint32_t handles;
		uint32_t rects;
		uint32_t flats;
		uint32_t views, cols, rows, vw, vh;
		kvb_result expected;
	};
	const uint32_t owner = IPC_CLIENT_CLASS_PRESENT_OWNER;
	const row rows[] = {
	    {"an application", IPC_CLIENT_CLASS_APP, true, 1, 0, 0, 0, 0, 0, 0, 0, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"a controller", IPC_CLIENT_CLASS_CONTROLLER, true, 1, 0, 0, 0, 0, 0, 0, 0, KVB_ERROR_CLIENT_CLASS_REFUSED},
	    {"no compositor", owner, false, 1, 0, 0, 0, 0, 0, 0, 0, KVB_ERROR_IPC_SESSION_NOT_CREATED},
	    {"no handle", owner, true, 0, 0, 0, 0, 0, 0, 0, 0, KVB_ERROR_IPC_FAILURE},
	    {"32 rects", owner, true, 1, 32, 0, 0, 0, 0, 0, 0, refused},
	    {"33 rects", owner, true, 1, 33, 0, 0, 0, 0, 0, 0, KVB_ERROR_IPC_FAILURE},
	    {"16 flat rects", owner, true, 1, 0, 16, 0, 0, 0, 0, 0, refused},
	    {"17 flat rects", owner, true, 1, 0, 17, 0, 0, 0, 0, 0, KVB_ERROR_IPC_FAILURE},
	    {"6 views in 2 x 3", owner, true, 1, 0, 0, 6, 2, 3, 64, 64, refused},
	    {"6 views in 2 x 2", owner, true, 1, 0, 0, 6, 2, 2, 64, 64, KVB_ERROR_IPC_FAILURE},
	    {"9 views in 3 x 3", owner, true, 1, 0, 0, 9, 3, 3, 64, 64, KVB_ERROR_IPC_FAILURE},
	    {"8 views in 4 x 2", owner, true, 1, 0, 0, 8, 4, 2, 64, 64, refused},
	    {"2 views of width 0", owner, true, 1, 0, 0, 2, 2, 1, 0, 64, KVB_ERROR_IPC_FAILURE},
	    {"2 views in 0 rows", owner, true, 1, 0, 0, 2, 2, 0, 64, 64, KVB_ERROR_IPC_FAILURE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		weave_fixture f(r.cls, r.compositor);
		submit_record rec = {};
		rec.rect_count = r.rects;
		rec.flat_rect_count = r.flats;
		rec.view_count = r.views;
		rec.tile_columns = r.cols;
		rec.tile_rows = r.rows;
		rec.view_width = r.vw;
		rec.view_height = r.vh;
		HANDLE handles[1] = {CreateEventW(nullptr, FALSE, FALSE, nullptr)};
		uint8_t woven = 9;
		EXPECT_EQ(f.submit(rec, handles, r.handles, &woven), r.expected);
		EXPECT_EQ(woven, 0);
		if (r.handles > 0) {
			EXPECT_FALSE(handle_open(handles[0]));
		} else {
			CloseHandle(handles[0]);
		}
	}
}

// A global share handle names any process's texture by value: refused with
// one line, for the input and for an overlay.
TEST(IpcWeaveHandlers, GlobalHandlesRefused)
{
	struct row
	{
		const char *name;
		bool input_global;
		bool overlay_global;
		const char *line;
	};
	const row rows[] = {
	    {"input", true, false, "a global share handle was given (input)"},
	    {"overlay", false, true, "a global share handle was given (overlay)"},
	    {"neither", false, false, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		weave_fixture f(IPC_CLIENT_CLASS_PRESENT_OWNER);
		log_capture logs;
		HANDLE input = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		HANDLE overlay = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		HANDLE handles[2] = {r.input_global ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40000001u)) : input,
		                     r.overlay_global ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x40000005u)) : overlay};
		submit_record rec = {};
		rec.has_overlay = 1;
		EXPECT_EQ(f.submit(rec, handles, 2), KVB_ERROR_WEAVE_REFUSED);
		EXPECT_EQ(logs.count_containing("a global share handle was given"), r.line != nullptr ? 1u : 0u);
		if (r.line != nullptr) {
			EXPECT_EQ(logs.count_containing(r.line), 1u);
		}
		// Received handles are closed; the ones never sent stay the test's.
		EXPECT_EQ(handle_open(input), r.input_global);
		EXPECT_EQ(handle_open(overlay), r.overlay_global);
		for (HANDLE h : {input, overlay}) {
			if (handle_open(h)) {
				CloseHandle(h);
			}
		}
	}
}

// Only a window of the caller's process, or of the peer it declared, may be
// bound to its weave.
TEST(IpcWeaveHandlers, BindOnlyTheCallersWindows)
{
	HWND window = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr, nullptr, nullptr);
	ASSERT_NE(window, nullptr);
	const int32_t me = static_cast<int32_t>(GetCurrentProcessId());
	struct row
	{
		const char *name;
		int32_t opener;
		bool peer_settled;
		int32_t peer;
		bool peer_held; // the service holds the declared child's process
		bool foreign;
	};
	const row rows[] = {
	    {"the caller's own window", me, false, 0, false, false},
	    {"another process's window", me + 4, false, 0, false, true},
	    {"the declared child's window", me + 4, true, me, true, false},
	    {"a peer named but not settled", me + 4, false, me, false, true},
	    {"a peer settled but not proven", me + 4, true, me, false, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		weave_fixture f(IPC_CLIENT_CLASS_PRESENT_OWNER);
		f.ics->caller_pid = r.peer_settled ? r.peer : r.opener;
		f.ics->opener_pid = r.opener;
		f.ics->peer_settled = r.peer_settled;
		f.ics->peer_pid = r.peer;
		f.ics->peer_process = r.peer_held ? GetCurrentProcess() : NULL;
		log_capture logs;
		// Past the check the foreign compositor refuses too: the line tells.
		EXPECT_EQ(ipc_handle_weave_bind_window(f.ics, reinterpret_cast<uintptr_t>(window)), KVB_ERROR_WEAVE_REFUSED);
		EXPECT_EQ(logs.count_containing("belongs to neither caller pid"), r.foreign ? 1u : 0u);
	}
	DestroyWindow(window);

	weave_fixture app(IPC_CLIENT_CLASS_APP);
	EXPECT_EQ(ipc_handle_weave_bind_window(app.ics, 0), KVB_ERROR_CLIENT_CLASS_REFUSED);
	weave_fixture none(IPC_CLIENT_CLASS_PRESENT_OWNER, false);
	EXPECT_EQ(ipc_handle_weave_bind_window(none.ics, 0), KVB_ERROR_IPC_SESSION_NOT_CREATED);
}

// The getters, the flat regions and the snap without the service compositor.
TEST(IpcWeaveHandlers, AnswersWithoutTheServiceCompositor)
{
	weave_fixture f(IPC_CLIENT_CLASS_PRESENT_OWNER);
	uint8_t available = 7;
	uint32_t w = 1, h = 1, n = 1;
	HANDLE out[1] = {};
	EXPECT_EQ(ipc_handle_weave_get_output(f.ics, &available, &w, &h, out, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(available, 0);
	EXPECT_EQ(n, 0u);
	available = 7;
	EXPECT_EQ(ipc_handle_weave_get_fence(f.ics, &available, out, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(available, 0);

	const uint8_t rects[128] = {};
	EXPECT_EQ(ipc_handle_weave_set_screen_flat_regions(f.ics, 9, rects), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(ipc_handle_weave_set_screen_flat_regions(f.ics, 0, rects), KVB_ERROR_WEAVE_REFUSED);

	uint8_t snapped = 7;
	int32_t x = 0, y = 0;
	EXPECT_EQ(ipc_handle_weave_snap_window_rect(f.ics, 1, 2, 300, 400, &snapped, &x, &y), KVB_SUCCESS);
	EXPECT_EQ(snapped, 0);
	EXPECT_EQ(x, 300);
	EXPECT_EQ(y, 400);

	const uint8_t geometry[36] = {};
	EXPECT_EQ(ipc_handle_weave_set_window_geometry(f.ics, geometry), KVB_SUCCESS);
	weave_fixture app(IPC_CLIENT_CLASS_APP);
	EXPECT_EQ(ipc_handle_weave_get_output(app.ics, &available, &w, &h, out, 1, &n), KVB_ERROR_CLIENT_CLASS_REFUSED);
	EXPECT_EQ(ipc_handle_weave_snap_window_rect(app.ics, 1, 2, 300, 400, &snapped, &x, &y),
	          KVB_ERROR_CLIENT_CLASS_REFUSED);
	EXPECT_EQ(x, 0);
}

// The grid sampler's split reply: 9 bytes always, the table only after a
// result of 0 with points.
TEST(IpcWeaveHandlers, SnapGridReplies)
{
	struct row
	{
		const char *name;
		uint32_t cls;
		bool compositor;
		uint32_t cols, rows;
		int32_t result;
		uint8_t failed;
		uint32_t points;
		const char *line;
	};
	const uint32_t owner = IPC_CLIENT_CLASS_PRESENT_OWNER;
	const row rows[] = {
	    {"an application", IPC_CLIENT_CLASS_APP, true, 2, 2, KVB_ERROR_CLIENT_CLASS_REFUSED, 0, 0, nullptr},
	    {"no compositor", owner, false, 2, 2, KVB_ERROR_IPC_SESSION_NOT_CREATED, 0, 0, nullptr},
	    {"1025 x 1", owner, true, 1025, 1, KVB_ERROR_ALLOCATION, 0, 0, "weave_snap_window_grid: rejected"},
	    // Nothing snaps on a foreign compositor: the sampler fails and the
	    // table comes all zero.
	    {"2 x 2", owner, true, 2, 2, KVB_SUCCESS, 1, 4, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		weave_fixture f(r.cls, r.compositor);
		pipe_pair pipes;
		ipc_message_channel_init(&f.ics->imc, pipes.take_server(), U_LOGGING_WARN);
		ipc_message_channel client;
		ipc_message_channel_init(&client, pipes.take_client(), U_LOGGING_WARN);
		log_capture logs;
		const uint32_t grid[6] = {0, 0, 10, 10, 1, 1};
		EXPECT_EQ(ipc_handle_weave_snap_window_grid(f.ics, grid, r.cols, r.rows), KVB_SUCCESS);
		uint8_t reply[9] = {};
		ASSERT_EQ(ipc_receive(&client, reply, sizeof(reply)), KVB_SUCCESS);
		int32_t result = 0;
		uint32_t points = 0;
		memcpy(&result, reply, 4);
		memcpy(&points, reply + 5, 4);
		EXPECT_EQ(result, r.result);
		EXPECT_EQ(reply[4], r.failed);
		EXPECT_EQ(points, r.points);
		if (r.points > 0) {
			int8_t table[8];
			memset(table, 0x55, sizeof(table));
			ASSERT_EQ(ipc_receive(&client, table, r.points * 2), KVB_SUCCESS);
			for (int8_t v : table) {
				EXPECT_EQ(v, 0);
			}
		}
		EXPECT_EQ(bytes_waiting(client.ipc_handle), 0u);
		if (r.line != nullptr) {
			EXPECT_EQ(logs.count_containing(r.line), 1u);
		}
		ipc_message_channel_close(&client);
		ipc_message_channel_close(&f.ics->imc);
	}
}
