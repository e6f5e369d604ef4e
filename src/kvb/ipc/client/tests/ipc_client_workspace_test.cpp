// The workspace, capture and weave calls against a scripted service end on a
// real pipe of the test's own: what each call puts on the wire, what it
// refuses before sending, how replies come back in the caller's shapes, and
// that a grid snap with the wrong number of points leaves the connection in
// step.
#include "ipc_client_compositor.h"
#include "ipc_client_workspace.h"
#include "ipc_connection.h"
#include "ipc_pipe_pair.h"
#include "ipc_protocol_generated.h"
#include "ipc_shared_memory.h"

#include "u_weave_snap_grid.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// A scripted service thread answers one end of a private pipe while the client compositor calls
// run on the other end, so each test sees both the bytes a call sends and how the call unpacks
// what comes back. fake_service records every request before it runs the matching script entry,
// and tests read those records through count, last and the at helper. client builds the pipe, the
// shared memory and the service, then creates the system and native compositors through the
// scripted handshake. The helpers below script replies per command, and the tests compare fixed
// message offsets against known argument values.
struct request
{
	uint32_t cmd = 0;
	std::vector<uint8_t> bytes;
	uint32_t handles = 0;
	std::vector<uint64_t> handle_values;

	template <typename T>
	T
	at(size_t offset) const
	{
		// Reads an unaligned field by memcpy; an offset past the recorded bytes yields a
		// zero-initialised T, so a request that never arrived reads as zeros rather than faulting.
		T v{};
		if (offset + sizeof(T) <= bytes.size()) {
			std::memcpy(&v, bytes.data() + offset, sizeof(T));
		}
		return v;
	}
};

// The service's end: answers each command by its script and records it.
class fake_service
{
public:
	using answer = std::function<void(fake_service &, request &)>;

	// The four default scripts answer the commands that client construction sends, so every client
	// reaches a live compositor before a test scripts its own commands.
	explicit fake_service(HANDLE server_end)
	{
		ipc_message_channel_init(&imc, server_end, U_LOGGING_WARN);
		imc.timeout_ms = 2000;
		stop_ = CreateEventW(NULL, TRUE, FALSE, NULL);
		script_[IPC_SYSTEM_COMPOSITOR_GET_INFO] = plain(ipc_system_compositor_get_info_reply{});
		script_[IPC_SESSION_CREATE] = plain(ipc_session_create_reply{KVB_SUCCESS, 1, 0});
		script_[IPC_COMPOSITOR_GET_INFO] = plain(ipc_compositor_get_info_reply{});
		// The throttle-event reply goes out through the handle path with no handles attached,
		// unlike the plain replies above.
		script_[IPC_COMPOSITOR_GET_THROTTLE_EVENT] = [](fake_service &f, request &) {
			const ipc_compositor_get_throttle_event_reply r = {KVB_SUCCESS, 0};
			ipc_send_handles(&f.imc, &r, sizeof(r), nullptr, 0);
		};
		// The thread starts only after the default scripts are written, so those writes need no
		// lock.
		thread_ = std::thread([this] { run(); });
	}
	~fake_service()
	{
		// Setting the stop event makes ipc_receive_request in run return a failure, which ends the
		// loop; the join must come before the channel is closed under it.
		SetEvent(stop_);
		thread_.join();
		ipc_message_channel_close(&imc);
		CloseHandle(stop_);
	}

	template <typename T>
	static answer
	plain(T value)
	{
		// The reply value is captured by copy, so a temporary passed to plain stays valid for
		// every later request.
		return [value](fake_service &f, request &) { f.reply(value); };
	}

	void
	on(uint32_t cmd, answer a)
	{
		// Locked because the service thread looks up scripts while a test may be replacing them.
		std::lock_guard<std::mutex> g(lock_);
		script_[cmd] = std::move(a);
	}

	template <typename T>
	void
	reply(const T &r)
	{
		ipc_send(&imc, &r, sizeof(r));
	}

	void
	reply_bytes(const void *data, size_t size)
	{
		ipc_send(&imc, data, size);
	}

	std::vector<request>
	received()
	{
		// Returns a copy under the lock, so callers can iterate it while the service thread keeps
		// appending.
		std::lock_guard<std::mutex> g(lock_);
		return received_;
	}

	size_t
	count(uint32_t cmd)
	{
		size_t n = 0;
		for (const request &r : received()) {
			n += r.cmd == cmd;
		}
		return n;
	}

	request
	last(uint32_t cmd)
	{
		// With no matching request this stays default-constructed (cmd 0, no bytes), and at() on
		// it reads zeros.
		request found;
		for (const request &r : received()) {
			if (r.cmd == cmd) {
				found = r;
			}
		}
		return found;
	}

	// Public so that answers can send and receive handles directly on the service's channel.
	ipc_message_channel imc{};

private:
	void
	run()
	{
		// 64 KiB receive buffer; each message begins with its 4-byte command word, which is copied
		// out as the key.
		std::vector<uint8_t> buf(1 << 16);
		for (;;) {
			size_t n = 0;
			if (ipc_receive_request(&imc, buf.data(), buf.size(), &n, stop_) != KVB_SUCCESS) {
				return;
			}
			request r;
			std::memcpy(&r.cmd, buf.data(), sizeof(r.cmd));
			r.bytes.assign(buf.begin(), buf.begin() + n);
			// An unscripted command is still recorded but gets no reply, which lets a test leave a
			// caller waiting until its timeout.
			answer a;
			{
				std::lock_guard<std::mutex> g(lock_);
				auto it = script_.find(r.cmd);
				if (it != script_.end()) {
					// The answer is copied out and called after the lock is released, because
					// answers call note_handles, which takes the same non-recursive mutex.
					a = it->second;
				}
			}
			// Recorded before the answer: the caller reads the record as
			// soon as its call returns.
			{
				std::lock_guard<std::mutex> g(lock_);
				received_.push_back(r);
			}
			if (a) {
				// The answer receives the local copy r; anything it learns must be written back
				// into received_ through note_handles.
				a(*this, r);
			}
		}
	}

public:
	// The handles that came with the request being answered; called before
	// the reply goes out.
	void
	note_handles(const request &r)
	{
		std::lock_guard<std::mutex> g(lock_);
		// received_.back() is the request now being answered, because run appends it just before
		// calling the answer on this single thread.
		received_.back().handles = r.handles;
		received_.back().handle_values = r.handle_values;
	}

private:

	HANDLE stop_ = NULL;
	std::thread thread_;
	std::mutex lock_;
	std::map<uint32_t, answer> script_;
	std::vector<request> received_;
};

struct shared_memory
{
	// An anonymous pagefile-backed mapping of the protocol's shared-memory size; mapping is
	// declared first so it exists before base maps it.
	HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, IPC_SHARED_MEMORY_SIZE, NULL);
	void *base = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, IPC_SHARED_MEMORY_SIZE);
	~shared_memory()
	{
		UnmapViewOfFile(base);
		CloseHandle(mapping);
	}
};

// A client connection on the fake service with the session's IPC compositor.
// A compositor that is no IPC compositor and wraps none: a client
// compositor record whose wrapped compositor is missing.
struct other_compositor
{
	// The zero-filled native record stands in as the non-IPC compositor that every refusal test
	// passes.
	kvb_compositor_native native{};
	kvb_compositor_native *inner = nullptr;
	kvb_compositor *
	xc()
	{
		return &native.base;
	}
};

struct client
{
	// Member order matters: pipes must exist before service takes the server end. On teardown the
	// service thread stops before shm and pipes go away.
	pipe_pair pipes;
	shared_memory shm;
	fake_service service{pipes.take_server()};
	ipc_connection conn{};
	kvb_system_compositor *xsysc = nullptr;
	kvb_compositor_native *xcn = nullptr;

	client()
	{
		// The connection's mutex and channel are set up by hand, with the same 2 s timeout the
		// service uses.
		os_mutex_init(&conn.mutex);
		ipc_message_channel_init(&conn.imc, pipes.take_client(), U_LOGGING_WARN);
		conn.imc.timeout_ms = 2000;
		conn.ism = static_cast<ipc_shared_memory *>(shm.base);
		// Both creation calls talk to the service and are answered by the default scripts set up
		// in fake_service's constructor.
		EXPECT_EQ(ipc_client_create_system_compositor(&conn, nullptr, &xsysc), KVB_SUCCESS);
		kvb_session_info info = {};
		EXPECT_EQ(ipc_client_create_native_compositor(xsysc, &info, &xcn), KVB_SUCCESS);
	}
	~client()
	{
		// The native compositor is destroyed before the system compositor it was made from; the
		// channel is closed only after both are gone.
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		if (xsysc != nullptr) {
			xsysc->destroy(xsysc);
		}
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}
	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}
};

// The weave-submit service end: acknowledges the count, takes the handles,
// answers a woven 1920 x 1080 frame.
void
answer_weave_submit(fake_service &f, request &r)
{
	// The int32 zero goes out first; after it the client sends the handles with a 4-byte id, and
	// only then is the final reply awaited.
	f.reply(int32_t(0));
	uint32_t id = 0;
	HANDLE got[IPC_MAX_HANDLES] = {};
	uint32_t n = 0;
	ipc_receive_handles(&f.imc, &id, sizeof(id), got, IPC_MAX_HANDLES, &n);
	r.handles = n;
	for (uint32_t i = 0; i < n; i++) {
		r.handle_values.push_back((uint64_t)(uintptr_t)got[i]);
		// Only non-global handles are really duplicated into this process, so only those are
		// closed here; global values are recorded as they arrived.
		if (((uintptr_t)got[i] & IPC_HANDLE_GLOBAL_BIT) == 0) {
			CloseHandle(got[i]);
		}
	}
	// Copies the handle count and values into the stored record before the reply lets the caller's
	// call return and inspect it.
	f.note_handles(r);
	ipc_weave_submit_reply reply = {};
	reply.woven = 1;
	reply.output_width = 1920;
	reply.output_height = 1080;
	reply.fence_value = 77;
	reply.eye_positions.count = 2;
	reply.eye_positions.valid = 1;
	// Only the second eye's x is set, so the test can tell that the eye array is copied element by
	// element into the caller's struct.
	reply.eye_positions.eyes[1].x = 0.031f;
	f.reply(reply);
}

struct submit_args
{
	// Each field maps onto one argument of the weave-submit call; the counts are passed even when
	// their vectors are empty, which is how the refusal rows produce a count with no array.
	HANDLE input = NULL;
	bool input_global = false;
	uint32_t rect_count = 0;
	std::vector<int32_t> rects;
	HANDLE overlay = NULL;
	uint32_t overlay_rect_count = 0;
	std::vector<int32_t> overlay_rects;
	bool first = false;
	bool with_layout = false;
	comp_ipc_weave_layout layout = {};
	uint32_t flat_count = 0;
	std::vector<int32_t> flat_rects;
};

struct submit_out
{
	// Seeded with true and 5s so a test can see whether the call overwrote each output, for
	// example zeroing them on failure.
	bool woven = true;
	uint32_t width = 5, height = 5;
	uint64_t fence = 5;
	kvb_eye_positions eyes{};
};

kvb_result
submit(client &c, const submit_args &a, submit_out &o)
{
	// The rectangle 10, 20, 300, 400 is fixed, so the record test can check the first and last of
	// these words at offsets 4 and 16. Empty vectors become null pointers, and the overlay is
	// never marked global.
	return comp_ipc_client_compositor_weave_submit(
	    c.xc(), a.input, a.input_global, 10, 20, 300, 400, a.rect_count, a.rects.empty() ? nullptr : a.rects.data(),
	    a.overlay, false, a.overlay_rect_count, a.overlay_rects.empty() ? nullptr : a.overlay_rects.data(), a.first,
	    a.with_layout ? &a.layout : nullptr, a.flat_count, a.flat_rects.empty() ? nullptr : a.flat_rects.data(),
	    &o.woven, &o.width, &o.height, &o.fence, &o.eyes);
}

std::vector<int32_t>
numbered_rects(uint32_t count)
{
	// Four ints per rectangle numbered from 1, so numbered_rects(32) ends with 128 and
	// numbered_rects(16) with 64; the tests use these values to locate the last entry.
	std::vector<int32_t> v(count * 4);
	for (size_t i = 0; i < v.size(); i++) {
		v[i] = (int32_t)i + 1;
	}
	return v;
}

// Message offsets of the weave-submit record.
constexpr size_t kRectCount = 20, kRects = 24, kHasOverlay = 536, kOverlayRects = 540, kFirst = 544, kViewCount = 548,
                 kViewHeight = 564, kFlatCount = 568, kFlatRects = 572, kHandleCount = 828;

/*
 * Weave submit.
 */

TEST(WeaveSubmit, RefusedArgumentsSendNothing)
{
	// Each row breaks one limit: more than 32 rectangles or 32 overlay rectangles, more than 16
	// flat regions, or a non-zero count with no array.
	struct row
	{
		const char *what;
		std::function<void(submit_args &)> edit;
	} rows[] = {
	    {"33 rectangles", [](submit_args &a) { a.rect_count = 33, a.rects = numbered_rects(33); }},
	    {"rectangles missing", [](submit_args &a) { a.rect_count = 2; }},
	    {"33 overlay rectangles", [](submit_args &a) { a.overlay_rect_count = 33, a.overlay_rects = numbered_rects(33); }},
	    {"17 flat regions", [](submit_args &a) { a.flat_count = 17, a.flat_rects = numbered_rects(17); }},
	    {"flat regions missing", [](submit_args &a) { a.flat_count = 1; }},
	};
	// One client serves every row, so the final count shows that none of the five refused calls
	// reached the service.
	client c;
	HANDLE input = CreateEventW(NULL, TRUE, FALSE, NULL);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		submit_args a;
		a.input = input;
		r.edit(a);
		submit_out o;
		// Each refusal must come back as an IPC failure before anything is sent.
		EXPECT_EQ(submit(c, a, o), KVB_ERROR_IPC_FAILURE);
	}
	EXPECT_EQ(c.service.count(IPC_WEAVE_SUBMIT), 0u);
	CloseHandle(input);
}

TEST(WeaveSubmit, RecordAndHandlesArePackedAsTheServiceReadsThem)
{
	client c;
	c.service.on(IPC_WEAVE_SUBMIT, answer_weave_submit);
	HANDLE input = CreateEventW(NULL, TRUE, FALSE, NULL);
	HANDLE overlay = CreateEventW(NULL, TRUE, FALSE, NULL);

	submit_args a;
	a.input = input;
	a.rect_count = 32;
	a.rects = numbered_rects(32);
	a.overlay = overlay;
	a.overlay_rect_count = 3;
	a.overlay_rects = numbered_rects(3);
	a.first = true;
	a.with_layout = true;
	// Five layout words: 4 views, then 2, 2, 640 and 360; they land at kViewCount through
	// kViewHeight, 548 to 564 in steps of 4.
	a.layout = {4, 2, 2, 640, 360};
	a.flat_count = 16;
	a.flat_rects = numbered_rects(16);
	submit_out o;
	ASSERT_EQ(submit(c, a, o), KVB_SUCCESS);

	request r = c.service.last(IPC_WEAVE_SUBMIT);
	EXPECT_EQ(r.at<int32_t>(4), 10);
	EXPECT_EQ(r.at<uint32_t>(16), 400u);
	EXPECT_EQ(r.at<uint32_t>(kRectCount), 32u);
	EXPECT_EQ(r.at<int32_t>(kRects), 1);
	// 32 rectangles of 16 bytes from offset 24 end at 536; the last int sits at 532 and holds 32 *
	// 4 = 128. 536 is also where kHasOverlay begins.
	EXPECT_EQ(r.at<int32_t>(kRects + 32 * 16 - 4), 128);
	EXPECT_EQ(r.at<uint32_t>(kHasOverlay), 1u);
	// The overlay count of 3 sits at kOverlayRects.
	EXPECT_EQ(r.at<uint32_t>(kOverlayRects), 3u);
	EXPECT_EQ(r.at<uint32_t>(kFirst), 1u);
	EXPECT_EQ(r.at<uint32_t>(kViewCount), 4u);
	EXPECT_EQ(r.at<uint32_t>(kViewHeight), 360u);
	EXPECT_EQ(r.at<uint32_t>(kFlatCount), 16u);
	// 16 flat regions from 572 take 256 bytes, ending at 828, where the handle count follows; the
	// last int holds 16 * 4 = 64.
	EXPECT_EQ(r.at<int32_t>(kFlatRects + 16 * 16 - 4), 64);
	EXPECT_EQ(r.at<uint32_t>(kHandleCount), 2u);
	// The input plus the overlay gives two handles, in both the record's count and what the
	// service actually received.
	EXPECT_EQ(r.handles, 2u);

	EXPECT_TRUE(o.woven);
	EXPECT_EQ(o.width, 1920u);
	EXPECT_EQ(o.height, 1080u);
	EXPECT_EQ(o.fence, 77u);
	EXPECT_EQ(o.eyes.count, 2u);
	EXPECT_FLOAT_EQ(o.eyes.eyes[1].x, 0.031f);
	CloseHandle(input);
	CloseHandle(overlay);
}

TEST(WeaveSubmit, OneHandleWithoutOverlayAndNoLayoutForZeroViews)
{
	client c;
	c.service.on(IPC_WEAVE_SUBMIT, answer_weave_submit);
	submit_args a;
	// A global input with no overlay and a zero-view layout: the record counts one handle and
	// carries no layout words.
	a.input = (HANDLE)(uintptr_t)0x4000; // a legacy shared handle: passes unchanged
	a.input_global = true;
	a.with_layout = true;
	a.layout = {0, 2, 2, 640, 360};
	submit_out o;
	ASSERT_EQ(submit(c, a, o), KVB_SUCCESS);
	request r = c.service.last(IPC_WEAVE_SUBMIT);
	EXPECT_EQ(r.at<uint32_t>(kHasOverlay), 0u);
	EXPECT_EQ(r.at<uint32_t>(kHandleCount), 1u);
	// The word after the view count would hold 2 if the layout had been copied.
	EXPECT_EQ(r.at<uint32_t>(kViewCount + 4), 0u) << "a layout of no views is not carried";
	ASSERT_EQ(r.handle_values.size(), 1u);
	// The service receives 0x4001 for the 0x4000 that was passed.
	EXPECT_EQ(r.handle_values[0], 0x4001u);
}

TEST(WeaveSubmit, AFailedCallLeavesTheOutputsZeroed)
{
	client c;
	c.service.on(IPC_WEAVE_SUBMIT, [](fake_service &f, request &r) {
		// The same exchange as answer_weave_submit up to the final reply, which here carries an
		// error code and a stray width of 99.
		f.reply(int32_t(0));
		uint32_t id = 0;
		HANDLE got[IPC_MAX_HANDLES] = {};
		uint32_t n = 0;
		ipc_receive_handles(&f.imc, &id, sizeof(id), got, IPC_MAX_HANDLES, &n);
		for (uint32_t i = 0; i < n; i++) {
			CloseHandle(got[i]);
		}
		ipc_weave_submit_reply reply = {};
		reply.result = KVB_ERROR_FEATURE_NOT_SUPPORTED;
		reply.output_width = 99;
		f.reply(reply);
	});
	HANDLE input = CreateEventW(NULL, TRUE, FALSE, NULL);
	submit_args a;
	a.input = input;
	submit_out o;
	EXPECT_EQ(submit(c, a, o), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	// The submit_out defaults were true and 5, so false and zeros show that the call cleared its
	// outputs instead of passing on the reply's 99.
	EXPECT_FALSE(o.woven);
	EXPECT_EQ(o.width, 0u);
	EXPECT_EQ(o.fence, 0u);
	CloseHandle(input);
}

/*
 * Grid snap.
 */

void
answer_grid(fake_service &f, uint32_t points, int32_t result = KVB_SUCCESS, uint8_t sampling_failed = 0)
{
	// The header goes out as one message; a non-zero point count is followed by a second message
	// of two int8 values per point, numbered 1 to 2 * points.
	ipc_weave_snap_window_grid_reply reply = {};
	reply.result = result;
	reply.sampling_failed = sampling_failed;
	reply.point_count = points;
	f.reply(reply);
	if (points > 0) {
		std::vector<int8_t> table(points * 2);
		for (size_t i = 0; i < table.size(); i++) {
			table[i] = (int8_t)(i + 1);
		}
		f.reply_bytes(table.data(), table.size());
	}
}

TEST(WeaveSnapGrid, PointsMatchingTheGridAreHandedOver)
{
	client c;
	c.service.on(IPC_WEAVE_SNAP_WINDOW_GRID, [](fake_service &f, request &) { answer_grid(f, 6, KVB_SUCCESS, 1); });
	// The last two grid words, 3 and 2, ask for 3 * 2 = 6 points, i.e. 12 int8 values, which
	// matches the 6 points the service sends.
	const u_weave_snap_grid grid = {1, 2, 3, 4, 5, 6, 3, 2};
	std::vector<int8_t> points(12, 0);
	bool failed = false;
	ASSERT_EQ(comp_ipc_client_compositor_weave_snap_window_grid(c.xc(), &grid, points.data(), &failed), KVB_SUCCESS);
	// The reply's sampling_failed of 1 comes back as true.
	EXPECT_TRUE(failed);
	EXPECT_EQ(points[0], 1);
	EXPECT_EQ(points[11], 12);
	request r = c.service.last(IPC_WEAVE_SNAP_WINDOW_GRID);
	// The grid's words follow the command word in order, so the sixth, 6, is at 4 + 5 * 4 = 24,
	// and 3 and 2 follow at 28 and 32.
	EXPECT_EQ(r.at<uint32_t>(4 + 5 * 4), 6u);
	EXPECT_EQ(r.at<uint32_t>(28), 3u);
	EXPECT_EQ(r.at<uint32_t>(32), 2u);
}

TEST(WeaveSnapGrid, AWrongPointCountIsDrainedAndTheChannelStaysUsable)
{
	client c;
	c.service.on(IPC_WEAVE_SNAP_WINDOW_GRID, [](fake_service &f, request &) { answer_grid(f, 5); });
	c.service.on(IPC_WORKSPACE_GET_FOCUSED_CLIENT,
	             fake_service::plain(ipc_workspace_get_focused_client_reply{KVB_SUCCESS, 1003}));
	// A 3 x 2 grid expects 6 points, but the service sends 5, i.e. 10 bytes.
	const u_weave_snap_grid grid = {0, 0, 0, 0, 1, 1, 3, 2};
	std::vector<int8_t> points(12, 0x55);
	bool failed = true;
	// The mismatch is reported as version skew; the 10 bytes must still be read off the pipe, or
	// the next reply would start with them.
	EXPECT_EQ(comp_ipc_client_compositor_weave_snap_window_grid(c.xc(), &grid, points.data(), &failed),
	          KVB_ERROR_IPC_VERSION_SKEW);
	EXPECT_FALSE(failed);
	EXPECT_EQ(points[0], 0x55) << "the caller's buffer is not written";

	uint32_t focused = 0;
	// The focused-client reply of 1003 arrives intact, which shows the point table was drained
	// rather than left on the pipe.
	EXPECT_EQ(comp_ipc_client_compositor_workspace_get_focused_client(c.xc(), &focused), KVB_SUCCESS);
	EXPECT_EQ(focused, 1003u);
	EXPECT_FALSE(comp_ipc_client_compositor_connection_closed(c.xc()));
}

TEST(WeaveSnapGrid, AZeroPointReplyFailsWithoutReadingMore)
{
	client c;
	c.service.on(IPC_WEAVE_SNAP_WINDOW_GRID, [](fake_service &f, request &) { answer_grid(f, 0); });
	c.service.on(IPC_WORKSPACE_GET_FOCUSED_CLIENT,
	             fake_service::plain(ipc_workspace_get_focused_client_reply{KVB_SUCCESS, 7}));
	// With zero points no table message follows the header, so the client must not wait for one;
	// the next call would otherwise consume the following reply.
	const u_weave_snap_grid grid = {0, 0, 0, 0, 1, 1, 2, 2};
	int8_t points[8] = {};
	bool failed = false;
	EXPECT_EQ(comp_ipc_client_compositor_weave_snap_window_grid(c.xc(), &grid, points, &failed), KVB_ERROR_IPC_FAILURE);
	uint32_t focused = 0;
	EXPECT_EQ(comp_ipc_client_compositor_workspace_get_focused_client(c.xc(), &focused), KVB_SUCCESS);
	EXPECT_EQ(focused, 7u);
}

/*
 * Workspace calls.
 */

TEST(WorkspaceCapture, NameBudgetAndReplyFields)
{
	client c;
	c.service.on(IPC_WORKSPACE_CAPTURE_FRAME, [](fake_service &f, request &) {
		ipc_workspace_capture_frame_reply reply = {};
		comp_ipc_workspace_capture_result r = {};
		r.timestamp_ns = 123456789;
		r.atlas_width = 3840;
		r.atlas_height = 2160;
		r.view_width = 1920;
		r.view_height = 1080;
		r.stage_flags = 3;
		r.tile_columns = 2;
		r.tile_rows = 1;
		r.display_width_m = 0.6f;
		r.display_height_m = 0.34f;
		r.left_eye[0] = -0.03f;
		r.right_eye[2] = 0.6f;
		std::memcpy(reply.capture_result, &r, sizeof(r));
		f.reply(reply);
	});
	// The name field starts after the command word and ends at offset 260, where the count begins:
	// 255 characters plus the terminator fit, and 256 do not.
	const std::string name255(255, 'a');
	const std::string name256(256, 'a');

	// The too-long name is refused even with every output null, and the count check that follows
	// shows nothing was sent.
	EXPECT_EQ(comp_ipc_client_compositor_workspace_capture_frame(c.xc(), name256.c_str(), 2, nullptr, nullptr, nullptr,
	                                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	                                                             nullptr, nullptr, nullptr),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(c.service.count(IPC_WORKSPACE_CAPTURE_FRAME), 0u);

	uint64_t t = 0;
	uint32_t aw = 0, ah = 0, vw = 0, vh = 0, flags = 0, cols = 0, rows = 0;
	float dw = 0, dh = 0, left[3] = {}, right[3] = {};
	ASSERT_EQ(comp_ipc_client_compositor_workspace_capture_frame(c.xc(), name255.c_str(), 2, &t, &aw, &ah, &vw, &vh,
	                                                             &flags, &cols, &rows, &dw, &dh, left, right),
	          KVB_SUCCESS);
	request r = c.service.last(IPC_WORKSPACE_CAPTURE_FRAME);
	// The name is read back as a terminated string starting right after the 4-byte command word.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.bytes.data() + 4)), name255);
	EXPECT_EQ(r.at<uint32_t>(260), 2u);
	EXPECT_EQ(t, 123456789u);
	EXPECT_EQ(aw, 3840u);
	EXPECT_EQ(vh, 1080u);
	EXPECT_EQ(flags, 3u);
	EXPECT_EQ(cols, 2u);
	EXPECT_EQ(rows, 1u);
	EXPECT_FLOAT_EQ(dh, 0.34f);
	EXPECT_FLOAT_EQ(left[0], -0.03f);
	EXPECT_FLOAT_EQ(right[2], 0.6f);
}

TEST(WorkspaceEnumerate, ClientsAreCutToTheCapacity)
{
	client c;
	c.service.on(IPC_WORKSPACE_ENUMERATE_CLIENTS, [](fake_service &f, request &) {
		ipc_workspace_enumerate_clients_reply reply = {};
		// The service always lists five ids, 1000 to 1004, whatever capacity was asked for.
		reply.client_list.count = 5;
		for (uint32_t i = 0; i < 5; i++) {
			reply.client_list.ids[i] = 1000 + i;
		}
		f.reply(reply);
	});
	struct row
	{
		uint32_t capacity;
		bool with_array;
		uint32_t want_count;
	} rows[] = {{0, true, 5}, {2, true, 2}, {8, true, 5}, {4, false, 5}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.capacity);
		uint32_t ids[8] = {};
		// Seeded with 99 and zeroed ids, so both the count and any writes past it are visible.
		uint32_t count = 99;
		ASSERT_EQ(comp_ipc_client_compositor_workspace_enumerate_clients(c.xc(), r.capacity, &count,
		                                                                 r.with_array ? ids : nullptr),
		          KVB_SUCCESS);
		EXPECT_EQ(count, r.want_count);
		if (r.with_array && r.capacity > 0) {
			EXPECT_EQ(ids[0], 1000u);
			EXPECT_EQ(ids[count - 1], 1000u + count - 1);
			EXPECT_EQ(ids[count], 0u) << "nothing beyond what was reported";
		}
	}
}

// One wire event whose word i holds 100 + i, of the given type.
std::vector<uint32_t>
wire_event(uint32_t type)
{
	// 14 words, i.e. 56 bytes, the same per-event size that the enumerate reply packs with.
	std::vector<uint32_t> w(14);
	for (uint32_t i = 0; i < 14; i++) {
		w[i] = 100 + i;
	}
	w[0] = type;
	return w;
}

TEST(WorkspaceInputEvents, EachTypeKeepsItsWords)
{
	struct row
	{
		uint32_t type;
		// Word i of the output: -1 zero, -2 "the wire word was non-zero" (1), else the wire word's index.
		int want[12];
	} rows[] = {
	    {0, {0, 1, 2, 3, 4, 5, 6, 8, 10, -2, 12, 13}},
	    {1, {0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1}},
	    {2, {0, 1, 2, -2, 4, -1, -1, -1, -1, -1, -1, -1}},
	    {3, {0, 1, 2, 4, 6, 8, -1, -1, -1, -1, -1, -1}},
	    {4, {0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, -1}},
	    {5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1}},
	    {6, {0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1}},
	    {7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
	    {8, {0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
	    {9, {0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
	    {10, {0, 1, 2, -1, 4, 5, -1, -1, -1, -1, -1, -1}},
	    {11, {0, 1, 2, -2, -1, -1, -1, -1, -1, -1, -1, -1}},
	    {12, {0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
	    {13, {0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.type);
		std::vector<uint32_t> w = wire_event(r.type);
		uint32_t out[12];
		// Filled with 0xAB and checked word by word, so any output word that the conversion leaves
		// unwritten fails its row.
		std::memset(out, 0xAB, sizeof(out));
		comp_ipc_workspace_input_event_convert(w.data(), out);
		for (int i = 0; i < 12; i++) {
			// Type 3 as an example: output words 3, 4 and 5 take wire words 4, 6 and 8, i.e. 104,
			// 106 and 108, and everything after is zero.
			uint32_t want = r.want[i] == -1 ? 0u : r.want[i] == -2 ? 1u : w[r.want[i]];
			EXPECT_EQ(out[i], want) << "word " << i;
		}
	}
}

TEST(WorkspaceInputEvents, TheServiceIsAskedForAtMostSixteenAndTheStrideIsKept)
{
	client c;
	c.service.on(IPC_WORKSPACE_ENUMERATE_INPUT_EVENTS, [](fake_service &f, request &r) {
		ipc_workspace_enumerate_input_events_reply reply = {};
		// The service echoes as many events as the request asks for (the word at offset 4); event
		// i carries i in word 1.
		reply.count = r.at<uint32_t>(4);
		for (uint32_t i = 0; i < reply.count; i++) {
			std::vector<uint32_t> w = wire_event(7);
			w[1] = i;
			std::memcpy(reply.events + i * 56, w.data(), 56);
		}
		f.reply(reply);
	});
	struct row
	{
		uint32_t capacity;
		uint32_t second;
		bool with_array;
		uint32_t want_asked;
		uint32_t want_count;
	} rows[] = {
	    {40, 40, true, 16, 16},
	    {3, 40, true, 3, 3},
	    {40, 5, true, 5, 5},
	    {0, 40, true, 0, 0},
	    {40, 40, false, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(::testing::Message() << r.capacity << "/" << r.second);
		// Records go to the caller's buffer at a 64-byte stride, so the second record's word 1 is
		// at 64 + 4.
		const uint32_t stride = 64;
		std::vector<uint8_t> events(40 * stride, 0xEE);
		uint32_t count = 99;
		ASSERT_EQ(comp_ipc_client_compositor_workspace_enumerate_input_events(
		              c.xc(), r.capacity, &count, r.with_array ? events.data() : nullptr, stride, r.second),
		          KVB_SUCCESS);
		EXPECT_EQ(c.service.last(IPC_WORKSPACE_ENUMERATE_INPUT_EVENTS).at<uint32_t>(4), r.want_asked);
		EXPECT_EQ(count, r.want_count);
		if (count > 1) {
			uint32_t second_index = 0;
			std::memcpy(&second_index, events.data() + stride + 4, 4);
			EXPECT_EQ(second_index, 1u);
			// A converted record is 12 words, 48 bytes, so bytes 48 to 63 of the first slot keep
			// the 0xEE fill.
			EXPECT_EQ(events[48], 0xEE) << "the bytes between records stay the caller's";
		}
	}
}

TEST(WorkspaceClientInfo, TheNameIsCutToTheCapacity)
{
	client c;
	c.service.on(IPC_WORKSPACE_GET_CLIENT_INFO, [](fake_service &f, request &) {
		ipc_workspace_get_client_info_reply reply = {};
		// The application name is filled to its full size with no terminator, so the client must
		// cut and terminate it itself.
		std::memset(reply.client_info.application_name, 'n', sizeof(reply.client_info.application_name));
		reply.client_info.pid = 4242;
		reply.client_info.focused = 1;
		reply.client_info.verified_class = 3;
		f.reply(reply);
	});
	struct row
	{
		uint32_t capacity;
		size_t want_length;
	} rows[] = {{1, 0}, {5, 4}, {128, 127}, {200, 127}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.capacity);
		std::vector<char> name(256, 'x');
		uint64_t pid = 0;
		uint32_t cls = 0;
		// visible starts true so that the false read afterwards shows the call wrote it.
		bool focused = false, visible = true;
		ASSERT_EQ(comp_ipc_client_compositor_workspace_get_client_info(c.xc(), 5, name.data(), r.capacity, &pid, &cls,
		                                                               &focused, &visible),
		          KVB_SUCCESS);
		EXPECT_EQ(std::strlen(name.data()), r.want_length);
		EXPECT_EQ(pid, 4242u);
		EXPECT_EQ(cls, 3u);
		EXPECT_TRUE(focused);
		EXPECT_FALSE(visible);
	}
}

// Every call refuses a compositor that is not the IPC one, and missing
// required arguments, before anything is sent.
TEST(WorkspaceCalls, ANonIpcCompositorOrAMissingArgumentIsRefused)
{
	client c;
	other_compositor other;
	kvb_compositor *not_ipc = other.xc();
	// Taken after the client handshake, so only the calls below are counted.
	const size_t before = c.service.received().size();
	bool flag = false;
	uint32_t u = 0;
	void *handle = nullptr;
	kvb_pose pose = {};
	float f = 0;
	struct row
	{
		const char *what;
		std::function<kvb_result()> call;
	} rows[] = {
	    {"activate", [&] { return comp_ipc_client_compositor_workspace_activate(not_ipc); }},
	    {"activate on nothing", [&] { return comp_ipc_client_compositor_workspace_activate(nullptr); }},
	    {"get state", [&] { return comp_ipc_client_compositor_workspace_get_state(not_ipc, &flag); }},
	    {"get state without output", [&] { return comp_ipc_client_compositor_workspace_get_state(c.xc(), nullptr); }},
	    {"wake-up event", [&] { return comp_ipc_client_compositor_workspace_acquire_wakeup_event(not_ipc, &handle); }},
	    {"window pose without width",
	     [&] { return comp_ipc_client_compositor_workspace_get_window_pose(c.xc(), 1, &pose, nullptr, &f); }},
	    {"set pose without pose",
	     [&] { return comp_ipc_client_compositor_workspace_set_window_pose(c.xc(), 1, nullptr, 1, 1); }},
	    {"modal state", [&] { return comp_ipc_client_compositor_set_modal_state(not_ipc, true); }},
	    {"file picker without id",
	     [&] {
		     // The request bytes are valid here; only the id output is missing.
		     uint8_t req[COMP_IPC_FILE_PICKER_REQUEST_SIZE] = {};
		     return comp_ipc_client_compositor_request_file_picker(c.xc(), req, nullptr);
	     }},
	    {"nine screen flat regions",
	     [&] {
		     // Nine rectangles are refused before sending, with the array present.
		     int32_t rects[36] = {};
		     return comp_ipc_client_compositor_weave_set_screen_flat_regions(c.xc(), 9, rects);
	     }},
	    {"bind window", [&] { return comp_ipc_client_compositor_weave_bind_window(not_ipc, 1); }},
	    {"focused client", [&] { return comp_ipc_client_compositor_workspace_get_focused_client(not_ipc, &u); }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.call(), KVB_ERROR_IPC_FAILURE);
	}
	EXPECT_EQ(c.service.received().size(), before) << "nothing reached the service";
}

TEST(WorkspaceCalls, FlagsTravelAsOneOrZero)
{
	client c;
	for (uint32_t cmd : {IPC_WORKSPACE_SET_WINDOW_VISIBILITY, IPC_WORKSPACE_SET_INPUT_GRAB,
	                     IPC_WORKSPACE_POINTER_CAPTURE_SET, IPC_WORKSPACE_SET_CURSOR_DEPTH,
	                     IPC_WORKSPACE_REQUEST_CLIENT_FULLSCREEN}) {
		// Each command is scripted to answer a plain int32 success code.
		c.service.on(cmd, fake_service::plain(int32_t(KVB_SUCCESS)));
	}
	EXPECT_EQ(comp_ipc_client_compositor_workspace_set_window_visibility(c.xc(), 1001, true), KVB_SUCCESS);
	// After the command word and the 4-byte id 1001, the flag travels as one byte holding 1.
	EXPECT_EQ(c.service.last(IPC_WORKSPACE_SET_WINDOW_VISIBILITY).at<uint8_t>(8), 1);
	EXPECT_EQ(comp_ipc_client_compositor_workspace_pointer_capture_set(c.xc(), 2, true), KVB_SUCCESS);
	request pc = c.service.last(IPC_WORKSPACE_POINTER_CAPTURE_SET);
	EXPECT_EQ(pc.at<uint8_t>(4), 1);
	// The byte flag at 4 is followed directly by a uint32 at the unaligned offset 5, which at()
	// reads through memcpy.
	EXPECT_EQ(pc.at<uint32_t>(5), 2u);
	EXPECT_EQ(comp_ipc_client_compositor_workspace_set_cursor_depth(c.xc(), 0.5f, true, 0.25f), KVB_SUCCESS);
	request cd = c.service.last(IPC_WORKSPACE_SET_CURSOR_DEPTH);
	EXPECT_EQ(cd.at<float>(4), 0.5f);
	// Between the two floats, the flag takes a full 4-byte word holding 1.
	EXPECT_EQ(cd.at<uint32_t>(8), 1u);
	EXPECT_EQ(cd.at<float>(12), 0.25f);
}

TEST(WorkspaceCalls, AServiceThatStopsAnsweringClosesTheConnection)
{
	client c;
	// Shortened so the unanswered activate times out quickly; activate has no script, so the
	// service records it and never replies.
	c.conn.imc.timeout_ms = 200;
	// No script for activate: the service never answers.
	EXPECT_FALSE(comp_ipc_client_compositor_connection_closed(c.xc()));
	EXPECT_EQ(comp_ipc_client_compositor_workspace_activate(c.xc()), KVB_ERROR_IPC_FAILURE);
	// The failed call leaves the connection marked closed.
	EXPECT_TRUE(comp_ipc_client_compositor_connection_closed(c.xc()));
	other_compositor other;
	// A compositor that is not the IPC one reports false rather than closed.
	EXPECT_FALSE(comp_ipc_client_compositor_connection_closed(other.xc()));
}

TEST(ViewRig, TheRigCommandThroughEitherCompositor)
{
	client c;
	c.service.on(IPC_SESSION_LOCATE_VIEWS_RIG, [](fake_service &f, request &r) {
		ipc_session_locate_views_rig_reply reply = {};
		// The service echoes the word at 4 + 84 + 8, past the command word, the rig bytes and the
		// time, into the first pose; the view count passed shows up there.
		reply.poses[0].position.x = (float)r.at<uint32_t>(4 + 84 + 8);
		reply.rig_output[268] = 1;
		f.reply(reply);
	});
	uint8_t rig[COMP_IPC_VIEW_RIG_REQUEST_SIZE] = {};
	rig[0] = 1;
	kvb_space_relation head{};
	kvb_fov fovs[8]{};
	kvb_pose poses[8]{};
	uint8_t out[COMP_IPC_VIEW_RIG_OUTPUT_SIZE] = {};
	ASSERT_EQ(comp_ipc_client_compositor_locate_views_rig(c.xc(), rig, 5, 2, &head, fovs, poses, out), KVB_SUCCESS);
	EXPECT_EQ(poses[0].position.x, 2.0f) << "the view count travels after the rig and the time";
	EXPECT_EQ(out[268], 1);
	// The first rig byte, set to 1, arrives right after the command word.
	EXPECT_EQ(c.service.last(IPC_SESSION_LOCATE_VIEWS_RIG).at<uint8_t>(4), 1);

	// The system compositor's twin needs the service's proxy.
	c.xsysc->info.is_service = true;
	// With is_service set, the system compositor's path sends the same command, and count 3 comes
	// back as x = 3.
	EXPECT_EQ(ipc_syscomp_locate_views_rig(c.xsysc, rig, 5, 3, &head, fovs, poses, out), KVB_SUCCESS);
	EXPECT_EQ(poses[0].position.x, 3.0f);
	c.xsysc->info.is_service = false;
	const size_t before = c.service.received().size();
	// With is_service cleared, the system compositor's path fails; a null rig or a null output
	// also fails, all before sending, as the unchanged count shows.
	EXPECT_EQ(ipc_syscomp_locate_views_rig(c.xsysc, rig, 5, 3, &head, fovs, poses, out), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(comp_ipc_client_compositor_locate_views_rig(c.xc(), nullptr, 5, 2, &head, fovs, poses, out),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(comp_ipc_client_compositor_locate_views_rig(c.xc(), rig, 5, 2, &head, fovs, poses, nullptr),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(c.service.received().size(), before);
}

} // namespace
