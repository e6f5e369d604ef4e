// Atlas captures: the capture mailbox between a requester and a compositor
// thread, the refusal of capture paths a client must not write, the trigger
// file names and their order in the temporary folder (TEMP is set by the
// test registration, since the names are built once per process).
#include "u_atlas_capture.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The temporary folder of this process: the test's own folder when the
// registration names one. Set before anything reads it.
const bool g_temp_set = [] {
	char dir[MAX_PATH] = {};
	const DWORD n = GetEnvironmentVariableA("HVN_CAPTURE_TEST_DIR", dir, sizeof(dir));
	// GetEnvironmentVariableA returns the size it needs when the buffer is too small, so only a
	// result below the buffer size means the folder name was read whole. This runs during static
	// initialization, before any test or the capture code reads TEMP.
	if (n > 0 && n < sizeof(dir)) {
		CreateDirectoryA(dir, nullptr);
		SetEnvironmentVariableA("TEMP", dir);
	}
	return true;
}();

std::string
temp_dir()
{
	char buf[MAX_PATH] = {};
	// Leaves the string empty if TEMP is unset, because the buffer starts zeroed.
	GetEnvironmentVariableA("TEMP", buf, sizeof(buf));
	return buf;
}

void
write_file(const std::string &path, const void *data, size_t size)
{
	FILE *f = fopen(path.c_str(), "wb");
	// An ASSERT inside a void helper returns only from the helper; the calling test keeps running
	// after the failure is recorded.
	ASSERT_NE(f, nullptr) << path;
	fwrite(data, 1, size, f);
	fclose(f);
}

bool
exists(const std::string &path)
{
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Trigger files this program writes into its temporary folder. A run that
// failed part-way can leave some behind (one of them read-only), and the next
// run would take them for orders: they are removed before the first test and
// after the last.
void
remove_leftover_triggers()
{
	const std::string tmp = temp_dir();
	// Covers all four combinations: global or per-executable, each with or without the projection
	// suffix. The per-executable name matches this test program's executable.
	for (const char *owner : {"", ".util_atlas_capture_test"}) {
		for (const char *kind : {"", ".projection"}) {
			const std::string trigger = tmp + "\\halvorn_atlas_trigger" + owner + kind;
			// Clears the read-only attribute first, since DeleteFileA does not remove a read-only
			// file.
			SetFileAttributesA(trigger.c_str(), FILE_ATTRIBUTE_NORMAL);
			DeleteFileA(trigger.c_str());
		}
	}
}

// Registered as a global environment, so SetUp runs once before the first test and TearDown once
// after the last.
class leftover_triggers : public ::testing::Environment
{
public:
	void
	SetUp() override
	{
		remove_leftover_triggers();
	}
	void
	TearDown() override
	{
		remove_leftover_triggers();
	}
};

::testing::Environment *const g_leftover_triggers = ::testing::AddGlobalTestEnvironment(new leftover_triggers);

// Gives every test a freshly initialized mailbox and finalizes it afterwards.
class mailbox : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		ASSERT_EQ(mcp_capture_mailbox_init(&mb), 0);
	}
	void
	TearDown() override
	{
		mcp_capture_mailbox_fini(&mb);
	}

	uint8_t
	pending()
	{
		// Reads the pending flag under the mailbox mutex, the same lock the tests take when they
		// write the mailbox directly.
		pthread_mutex_lock(&mb.mutex);
		const uint8_t p = mb.pending;
		pthread_mutex_unlock(&mb.mutex);
		return p;
	}

	mcp_capture_mailbox mb;
};

TEST(capture_path, RefusesWhatAClientMustNotWrite)
{
	const std::string dir = temp_dir() + "\\capture_paths";
	CreateDirectoryA(dir.c_str(), nullptr);
	const std::string text_file = dir + "\\notes.png";
	write_file(text_file, "not an image", 12);
	const std::string png_file = dir + "\\old.png";
	const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
	write_file(png_file, png, sizeof(png));
	const std::string folder = dir + "\\folder.png";
	CreateDirectoryA(folder.c_str(), nullptr);
	const std::string short_file = dir + "\\short.png";
	write_file(short_file, png, 4);
	// Over 300 characters, which the test labels as longer than the mailbox holds.
	const std::string long_path = "C:\\" + std::string(300, 'a') + ".png";

	struct
	{
		const char *label;
		std::string path;
		bool accepted;
	} cases[] = {
	    {"a drive path", "C:\\captures\\frame.png", true},
	    {"forward slashes", "C:/captures/frame.png", true},
	    {"a relative path", "captures\\frame.png", true},
	    {"the extension in capitals", "frame.PNG", true},
	    {"a name that only starts like a device", "C:\\x\\console.png", true},
	    {"an existing PNG is replaced", png_file, true},
	    {"no extension", "C:\\captures\\frame", false},
	    {"another extension", "C:\\captures\\frame.bmp", false},
	    {".png not at the end", "C:\\captures\\frame.png.exe", false},
	    {"empty", "", false},
	    {"a UNC share", "\\\\server\\share\\frame.png", false},
	    {"a UNC share with slashes", "//server/share/frame.png", false},
	    {"a long-path prefix", "\\\\?\\C:\\captures\\frame.png", false},
	    {"a device namespace", "\\\\.\\C:\\frame.png", false},
	    {"a drive-relative path", "C:frame.png", false},
	    {"an alternate data stream", "C:\\captures\\frame.txt:hidden.png", false},
	    {"a device name", "NUL.png", false},
	    {"a device name in a folder", "C:\\captures\\con.png", false},
	    {"a numbered device", "captures\\COM3.png", false},
	    {"a device with a space", "C:\\lpt1 .png", false},
	    {"a wildcard", "C:\\captures\\*.png", false},
	    {"a control character", "C:\\cap\ttures\\frame.png", false},
	    {"longer than the mailbox holds", long_path, false},
	    {"an existing file that is not a PNG", text_file, false},
	    {"an existing file too short to be a PNG", short_file, false},
	    {"a folder", folder, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const char *reason = u_atlas_capture_check_path(c.path.c_str());
		// A null reason means the path was accepted; a refusal's reason text is printed when a
		// case fails.
		EXPECT_EQ(reason == nullptr, c.accepted) << (reason != nullptr ? reason : "accepted");
	}
	EXPECT_NE(u_atlas_capture_check_path(nullptr), nullptr);

	// What a refusal leaves: the files as they were.
	char head[13] = {};
	FILE *f = fopen(text_file.c_str(), "rb");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(fread(head, 1, 12, f), 12u);
	fclose(f);
	EXPECT_STREQ(head, "not an image");
}

TEST_F(mailbox, RefusedRequestsAreNotPosted)
{
	struct
	{
		const char *label;
		const char *path;
		int32_t mode;
	} cases[] = {
	    {"a UNC path", "\\\\server\\share\\x.png", 0},
	    {"not a PNG name", "C:\\x\\capture.dll", 0},
	    {"no path", nullptr, 0},
	    {"an unknown mode", "C:\\x\\capture.png", 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A refused request returns 0 straight away; nothing is marked pending and nothing can be
		// taken.
		EXPECT_EQ(mcp_capture_mailbox_post_and_wait(c.path, c.mode, &mb), 0);
		EXPECT_EQ(pending(), 0) << "a refused request never reaches the compositor";
		char path[U_ATLAS_CAPTURE_PATH_SIZE];
		EXPECT_FALSE(mcp_capture_mailbox_take(&mb, path, nullptr, nullptr));
	}
	// Posting without a mailbox also yields 0.
	EXPECT_EQ(mcp_capture_mailbox_post_and_wait("C:\\x\\capture.png", 0, nullptr), 0);
}

// The compositor's side: poll each frame until an order arrives.
void
compositor_frames(mcp_capture_mailbox *mb, u_atlas_capture_order *out, uint8_t result)
{
	// Polls up to 2000 frames with a 1 ms sleep between them. It answers with the order's own
	// request_sequence so the answer matches the request it took. If nothing ever arrives it
	// returns with out->requested still 0.
	for (int frame = 0; frame < 2000; frame++) {
		u_atlas_capture_poll(out, mb);
		if (out->requested) {
			mcp_capture_mailbox_complete(mb, out->request_sequence, result);
			return;
		}
		Sleep(1);
	}
}

TEST_F(mailbox, ACompositorAnswersARequest)
{
	struct
	{
		const char *label;
		int32_t mode;
		uint8_t result;
	} cases[] = {
	    {"atlas, written", U_ATLAS_CAPTURE_ATLAS, 1},
	    {"projection, written", U_ATLAS_CAPTURE_PROJECTION, 1},
	    {"the compositor failed", U_ATLAS_CAPTURE_ATLAS, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		u_atlas_capture_order order{};
		// The compositor thread has to run while post_and_wait blocks, because the requester only
		// returns once it is answered or times out.
		std::thread compositor(compositor_frames, &mb, &order, c.result);
		// The value the compositor passes to complete, 1 or 0, is what the requester gets back.
		EXPECT_EQ(mcp_capture_mailbox_post_and_wait("C:\\captures\\frame.png", c.mode, &mb), c.result);
		compositor.join();
		EXPECT_EQ(order.requested, 1);
		EXPECT_EQ(order.from_request, 1);
		EXPECT_EQ(order.projection, c.mode);
		EXPECT_STREQ(order.path, "C:\\captures\\frame.png");
		EXPECT_EQ(pending(), 0);

		char path[U_ATLAS_CAPTURE_PATH_SIZE];
		// Once answered, the request is no longer pending, so a second take finds nothing.
		EXPECT_FALSE(mcp_capture_mailbox_take(&mb, path, nullptr, nullptr)) << "a completed request is not taken again";
	}
}

TEST_F(mailbox, AnUnansweredRequestTimesOutAndFreesTheMailbox)
{
	// With no compositor polling, this post waits until it times out and returns 0. The mailbox
	// must then be free again, so the next post can be served.
	EXPECT_EQ(mcp_capture_mailbox_post_and_wait("C:\\captures\\late.png", 0, &mb), 0);
	EXPECT_EQ(pending(), 0);

	u_atlas_capture_order order{};
	std::thread compositor(compositor_frames, &mb, &order, 1);
	EXPECT_EQ(mcp_capture_mailbox_post_and_wait("C:\\captures\\next.png", 0, &mb), 1);
	compositor.join();
	EXPECT_STREQ(order.path, "C:\\captures\\next.png");
}

TEST_F(mailbox, ThePollRefusesAnUncheckedPostedPath)
{
	// A poster that writes the mailbox directly, without the check.
	pthread_mutex_lock(&mb.mutex);
	snprintf(mb.path, sizeof(mb.path), "%s", "\\\\server\\share\\evil.dll");
	mb.mode = 0;
	mb.pending = 1;
	mb.done = 0;
	mb.result = 1;
	pthread_mutex_unlock(&mb.mutex);

	u_atlas_capture_order order{};
	// The poll must refuse the path itself, with no order issued, and answer the requester at once
	// with result 0.
	u_atlas_capture_poll(&order, &mb);
	EXPECT_EQ(order.requested, 0);
	pthread_mutex_lock(&mb.mutex);
	EXPECT_EQ(mb.done, 1) << "the requester is answered at once";
	EXPECT_EQ(mb.result, 0);
	pthread_mutex_unlock(&mb.mutex);
}

// Counts of hook calls and the last argument a hook received, shared by the hook functions below.
std::atomic<int> g_attached{0};
std::atomic<int> g_detached{0};
mcp_capture_mailbox *g_hook_arg = nullptr;

void
on_attach(mcp_capture_mailbox *mb)
{
	g_attached++;
	g_hook_arg = mb;
}

void
on_detach(mcp_capture_mailbox *mb)
{
	g_detached++;
	g_hook_arg = mb;
}

TEST_F(mailbox, AttachAndDetachCallTheHooks)
{
	// The test expects the attach hook to receive the mailbox and the detach hook to receive NULL,
	// as the g_hook_arg checks show.
	mcp_capture_set_hooks(on_attach, on_detach);
	mcp_capture_attach(&mb);
	EXPECT_EQ(mcp_capture_get_active(), &mb);
	EXPECT_EQ(g_attached.load(), 1);
	EXPECT_EQ(g_hook_arg, &mb);
	mcp_capture_detach();
	EXPECT_EQ(mcp_capture_get_active(), nullptr);
	EXPECT_EQ(g_detached.load(), 1);
	EXPECT_EQ(g_hook_arg, nullptr);
	// With the hooks cleared, attach and detach still set and clear the active mailbox, but no
	// counter moves.
	mcp_capture_set_hooks(nullptr, nullptr);
	mcp_capture_attach(&mb); // without hooks
	EXPECT_EQ(mcp_capture_get_active(), &mb);
	mcp_capture_detach();
	EXPECT_EQ(g_attached.load(), 1);
}

// Two compositors may overlap (a session ends while the next starts): the
// slot belongs to the one installed last, and the older one's destruction
// must not clear it.
TEST(capture_handler, TheSlotBelongsToTheCompositorInstalledLast)
{
	struct fake_compositor
	{
		uint32_t view_width;
	};
	// Reports the view width stored in whichever fake compositor it was installed with, so each
	// step can tell which compositor answered.
	static const auto layout = [](void *compositor, uint32_t *vw, uint32_t *vh, uint32_t *cols, uint32_t *rows) {
		*vw = static_cast<fake_compositor *>(compositor)->view_width;
		*vh = 10;
		*cols = 2;
		*rows = 1;
		return true;
	};
	fake_compositor first{100};
	fake_compositor second{200};
	uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
	const struct
	{
		const char *step;
		u_atlas_capture_layout_fn handler;
		fake_compositor *compositor;
		bool answered;
		uint32_t view_width;
	} steps[] = {
	    {"nothing installed", nullptr, nullptr, false, 0},
	    {"first installed", layout, &first, true, 100},
	    {"second replaces it", layout, &second, true, 200},
	    {"first's destruction leaves the second", nullptr, &first, true, 200},
	    {"second's destruction empties the slot", nullptr, &second, false, 0},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.step);
		// Rows with no compositor change nothing and only query the slot.
		if (s.compositor != nullptr) {
			u_atlas_capture_set_handler(s.handler, s.compositor);
		}
		// Reset before each query so a value left from an earlier step cannot pass for an answer.
		vw = 0;
		EXPECT_EQ(u_atlas_capture_invoke(&vw, &vh, &cols, &rows), s.answered);
		if (s.answered) {
			EXPECT_EQ(vw, s.view_width);
		}
	}
}

// A compositor is destroyed while a layout query it answers is running on
// another thread (the capture entry point took the handler from the slot just
// before the removal): the removal returns only once the query is over, so
// that the compositor is not freed under it; a query that never ends holds
// the removal for a bounded time only.
TEST(capture_handler, RemovalWaitsForTheQueryRunning)
{
	struct fake_compositor
	{
		// Flags shared between the query, the destroying thread and the test body, all atomic
		// because three threads touch them.
		std::atomic<bool> entered{false};
		std::atomic<bool> release{false};
		std::atomic<bool> freed{false};
		std::atomic<bool> used_after_free{false};
		std::atomic<bool> returned{false};
	};
	static const auto layout = [](void *compositor, uint32_t *vw, uint32_t *vh, uint32_t *cols, uint32_t *rows) {
		auto *c = static_cast<fake_compositor *>(compositor);
		c->entered = true;
		const DWORD until = GetTickCount() + 5000;
		// Waits for release for at most 5 s. The difference is cast to signed, so the deadline
		// check holds even if the tick count wraps.
		while (!c->release && (LONG)(until - GetTickCount()) > 0) {
			Sleep(1);
		}
		// Reading the compositor after its owner freed it is the fault.
		c->used_after_free = c->freed.load();
		*vw = 64;
		*vh = 32;
		*cols = 2;
		*rows = 1;
		c->returned = true;
		return true;
	};
	const struct
	{
		const char *name;
		DWORD release_after_ms; // how long the query runs once the removal started
		bool removal_waits;     // the removal returns after the query
	} cases[] = {
	    {"a query that ends within the bound", 300, true},
	    {"a query that outlives the bound", 3500, false},
	};
	// Each case starts a query, waits until it is inside the handler, then starts the removal on
	// another thread and watches for release_after_ms whether the removal returns before the query
	// is let go.
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.name);
		fake_compositor c;
		u_atlas_capture_set_handler(layout, &c);
		std::thread query([] {
			uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
			EXPECT_TRUE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows));
			EXPECT_EQ(vw, 64u);
		});
		const DWORD until = GetTickCount() + 5000;
		while (!c.entered && (LONG)(until - GetTickCount()) > 0) {
			Sleep(1);
		}
		ASSERT_TRUE(c.entered.load()) << "the query did not start";

		log_capture logs;
		std::atomic<bool> removed{false};
		std::thread destroy([&] {
			u_atlas_capture_set_handler(nullptr, &c);
			removed = true;
			// Marks the compositor freed only once the removal returns, so a query still running
			// at that point records a use after free.
			c.freed = true;
		});
		const DWORD started = GetTickCount();
		while (!removed && GetTickCount() - started < tc.release_after_ms) {
			Sleep(5);
		}
		const bool removed_while_running = removed.load();
		c.release = true;
		query.join();
		destroy.join();

		if (tc.removal_waits) {
			EXPECT_FALSE(removed_while_running) << "the removal returned while the query still ran";
			EXPECT_FALSE(c.used_after_free.load()) << "the query ran on a freed compositor";
			// A waited-out query must leave no message about a query still running.
			EXPECT_EQ(logs.count_containing("still runs after"), 0u);
		} else {
			EXPECT_TRUE(removed_while_running) << "the removal waited without bound";
			// A query that outlives the bound must produce that message exactly once.
			EXPECT_EQ(logs.count_containing("still runs after"), 1u);
		}
		uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
		// Whether or not the removal waited, the slot must be empty afterwards.
		EXPECT_FALSE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows)) << "the slot is empty after the removal";
	}
}

TEST(capture_triggers, NamesAndOrder)
{
	struct
	{
		const char *label;
		const char *exe;
		std::vector<std::pair<std::string, std::string>> names; // trigger, output
		std::vector<int32_t> modes;
	} cases[] = {
	    {"with the executable's name",
	     "app",
	     {{"D:\\tmp\\halvorn_atlas_trigger.app.projection", "D:\\tmp\\halvorn_atlas.app.projection.png"},
	      {"D:\\tmp\\halvorn_atlas_trigger.app", "D:\\tmp\\halvorn_atlas.app.png"},
	      {"D:\\tmp\\halvorn_atlas_trigger.projection", "D:\\tmp\\halvorn_atlas.projection.png"},
	      {"D:\\tmp\\halvorn_atlas_trigger", "D:\\tmp\\halvorn_atlas.png"}},
	     {1, 0, 1, 0}},
	    {"without it",
	     nullptr,
	     {{"D:\\tmp\\halvorn_atlas_trigger.projection", "D:\\tmp\\halvorn_atlas.projection.png"},
	      {"D:\\tmp\\halvorn_atlas_trigger", "D:\\tmp\\halvorn_atlas.png"}},
	     {1, 0}},
	    {"with an empty one",
	     "",
	     {{"D:\\tmp\\halvorn_atlas_trigger.projection", "D:\\tmp\\halvorn_atlas.projection.png"},
	      {"D:\\tmp\\halvorn_atlas_trigger", "D:\\tmp\\halvorn_atlas.png"}},
	     {1, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		u_atlas_capture_trigger t[U_ATLAS_CAPTURE_MAX_TRIGGERS] = {};
		ASSERT_EQ(u_atlas_capture_build_triggers("D:\\tmp", c.exe, t), c.names.size());
		for (size_t i = 0; i < c.names.size(); i++) {
			EXPECT_EQ(t[i].trigger, c.names[i].first);
			EXPECT_EQ(t[i].output, c.names[i].second);
			EXPECT_EQ(t[i].projection, c.modes[i]);
		}
	}
}

TEST(capture_triggers, OutputNamesThatDoNotFitAreLeftOut)
{
	// A folder of 3 + 230 characters. The test expects every output name that would not fit in
	// U_ATLAS_CAPTURE_PATH_SIZE to be dropped rather than cut short, which leaves only the
	// shortest one, the global atlas output.
	const std::string deep = "D:\\" + std::string(230, 'd');
	u_atlas_capture_trigger t[U_ATLAS_CAPTURE_MAX_TRIGGERS] = {};
	const uint32_t n = u_atlas_capture_build_triggers(deep.c_str(), "application", t);
	for (uint32_t i = 0; i < n; i++) {
		EXPECT_LT(strlen(t[i].output), (size_t)U_ATLAS_CAPTURE_PATH_SIZE);
		EXPECT_EQ(std::string(t[i].output).substr(0, deep.size()), deep) << "never a cut name";
	}
	EXPECT_EQ(n, 1u) << "only the shortest output name fits";
	EXPECT_STREQ(strrchr(t[0].output, '\\'), "\\halvorn_atlas.png");
}

TEST(capture_triggers, ThePollTakesTheFirstTriggerPresentAndDeletesIt)
{
	const std::string tmp = temp_dir();
	ASSERT_FALSE(tmp.empty());
	// Must equal this test program's executable name, because the poll builds its per-executable
	// trigger names from the running process.
	const std::string exe = "util_atlas_capture_test";
	const std::string per_exe = tmp + "\\halvorn_atlas_trigger." + exe;
	const std::string per_exe_projection = per_exe + ".projection";
	const std::string global = tmp + "\\halvorn_atlas_trigger";
	const std::string global_projection = global + ".projection";

	u_atlas_capture_order order{};
	// A NULL mailbox means the poll looks at trigger files only.
	u_atlas_capture_poll(&order, nullptr);
	EXPECT_EQ(order.requested, 0) << "no trigger, no order";

	// All four triggers are present at once. Each poll takes and deletes only the first one in
	// order, so four frames consume them one by one and a fifth finds none.
	write_file(global, "", 0);
	write_file(per_exe, "", 0);
	write_file(global_projection, "", 0);
	write_file(per_exe_projection, "", 0);
	struct
	{
		const char *label;
		std::string consumed;
		int32_t projection;
		std::string output;
	} frames[] = {
	    {"the per-executable projection trigger first", per_exe_projection, 1,
	     tmp + "\\halvorn_atlas." + exe + ".projection.png"},
	    {"then the per-executable atlas trigger", per_exe, 0, tmp + "\\halvorn_atlas." + exe + ".png"},
	    {"then the global projection trigger", global_projection, 1, tmp + "\\halvorn_atlas.projection.png"},
	    {"then the global trigger", global, 0, tmp + "\\halvorn_atlas.png"},
	};
	for (const auto &f : frames) {
		SCOPED_TRACE(f.label);
		u_atlas_capture_poll(&order, nullptr);
		EXPECT_EQ(order.requested, 1);
		EXPECT_EQ(order.from_request, 0);
		EXPECT_EQ(order.projection, f.projection);
		EXPECT_EQ(std::string(order.path), f.output);
		EXPECT_FALSE(exists(f.consumed));
	}
	u_atlas_capture_poll(&order, nullptr);
	EXPECT_EQ(order.requested, 0);
}

TEST(capture_triggers, ATriggerThatCannotBeDeletedOrdersNothing)
{
	const std::string global = temp_dir() + "\\halvorn_atlas_trigger";
	write_file(global, "", 0);
	// A read-only trigger cannot be deleted. The test expects the poll to order nothing on any
	// frame and to log it only once across 50 frames.
	ASSERT_TRUE(SetFileAttributesA(global.c_str(), FILE_ATTRIBUTE_READONLY));
	u_atlas_capture_order order{};
	log_capture logs;
	for (int frame = 0; frame < 50; frame++) {
		u_atlas_capture_poll(&order, nullptr);
		EXPECT_EQ(order.requested, 0) << "no capture on every frame";
	}
	EXPECT_EQ(logs.count_containing("cannot be deleted"), 1u) << "reported once, not once per frame";
	EXPECT_TRUE(exists(global));
	SetFileAttributesA(global.c_str(), FILE_ATTRIBUTE_NORMAL);
	// Once the file is writable again, the next poll takes the trigger and deletes it.
	u_atlas_capture_poll(&order, nullptr);
	EXPECT_EQ(order.requested, 1);
	EXPECT_FALSE(exists(global));
}

// A compositor that takes a request and answers only after its requester
// timed out must not answer the next request with that late result: the
// next request stays pending, is taken and gets its own answer.
TEST_F(mailbox, ALateAnswerDoesNotAnswerTheNextRequest)
{
	// 9 is neither result the mailbox gives, so a thread that never stored its result would stand
	// out.
	uint8_t first_result = 9;
	std::thread first([&] { first_result = mcp_capture_mailbox_post_and_wait("C:\\captures\\slow.png", 0, &mb); });
	u_atlas_capture_order slow{};
	for (int frame = 0; frame < 2000 && !slow.requested; frame++) {
		u_atlas_capture_poll(&slow, &mb);
		Sleep(1);
	}
	ASSERT_EQ(slow.requested, 1);
	// Joining waits for the first post's timeout; the compositor took the request but never
	// answered it.
	first.join(); // its 3 s run out: the compositor has not answered
	EXPECT_EQ(first_result, 0);

	uint8_t second_result = 9;
	std::thread second([&] { second_result = mcp_capture_mailbox_post_and_wait("C:\\captures\\next.png", 0, &mb); });
	// Waits until the second request is pending before the late answer arrives.
	for (int i = 0; i < 2000 && pending() == 0; i++) {
		Sleep(1);
	}
	ASSERT_EQ(pending(), 1);

	// The answer carries the first request's sequence number, which no longer matches the pending
	// request, so it must leave that request waiting.
	mcp_capture_mailbox_complete(&mb, slow.request_sequence, 1);
	EXPECT_EQ(pending(), 1) << "the late answer left the next request waiting";

	u_atlas_capture_order next{};
	u_atlas_capture_poll(&next, &mb);
	EXPECT_EQ(next.from_request, 1);
	EXPECT_STREQ(next.path, "C:\\captures\\next.png");
	EXPECT_NE(next.request_sequence, slow.request_sequence);
	// Answers with 0, unlike the late 1, so the second requester's result shows which answer it
	// received.
	mcp_capture_mailbox_complete(&mb, next.request_sequence, 0);
	second.join();
	EXPECT_EQ(second_result, 0) << "the next request got its own compositor's answer, not the late one";
}

// The trigger's output lies in a folder every process can write to: a link
// standing there under the output's name must not have the capture written
// over the file it leads to.
TEST(capture_triggers, ALinkInPlaceOfTheOutputIsNotWrittenThrough)
{
	const std::string tmp = temp_dir();
	const std::string victim_dir = tmp + "\\elsewhere";
	CreateDirectoryA(victim_dir.c_str(), nullptr);
	const std::string victim = victim_dir + "\\picture.png";
	const std::string output = tmp + "\\halvorn_atlas.png";
	const std::string trigger = tmp + "\\halvorn_atlas_trigger";
	// The header bytes here give the file the look of a previous capture, which the poll is
	// expected to replace.
	static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

	struct row
	{
		const char *name;
		bool (*make)(const std::string &link, const std::string &target);
	};
	const row rows[] = {
	    // (Wine shows a symbolic link as the file it leads to through every
	    // query, so only the hard link can be shown here.)
	    {"hard link",
	     [](const std::string &l, const std::string &t) { return CreateHardLinkA(l.c_str(), t.c_str(), nullptr) != 0; }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Removing an earlier output or link leaves the file it led to intact.
		DeleteFileA(output.c_str());
		write_file(victim, png, sizeof(png));
		ASSERT_TRUE(r.make(output, victim)) << GetLastError();
		write_file(trigger, "", 0);
		log_capture logs;
		u_atlas_capture_order order{};
		// With a link standing under the output name, the poll must order nothing, log once, and
		// still use up the trigger.
		u_atlas_capture_poll(&order, nullptr);
		EXPECT_EQ(order.requested, 0);
		EXPECT_EQ(logs.count_containing("is a link"), 1u);
		EXPECT_FALSE(exists(trigger)) << "the trigger is used up all the same";
		// A plain PNG of a previous capture is still replaced.
		DeleteFileA(output.c_str());
		write_file(output, png, sizeof(png));
		write_file(trigger, "", 0);
		u_atlas_capture_poll(&order, nullptr);
		EXPECT_EQ(order.requested, 1);
		EXPECT_STREQ(order.path, output.c_str());
	}
	DeleteFileA(output.c_str());
}

TEST_F(mailbox, AMailboxRequestComesBeforeATrigger)
{
	const std::string global = temp_dir() + "\\halvorn_atlas_trigger";
	write_file(global, "", 0);
	// Writes a pending request directly, without post_and_wait, so the test thread can poll
	// without blocking.
	pthread_mutex_lock(&mb.mutex);
	snprintf(mb.path, sizeof(mb.path), "%s", "C:\\captures\\asked.png");
	mb.pending = 1;
	pthread_mutex_unlock(&mb.mutex);

	u_atlas_capture_order order{};
	// A pending mailbox request wins over the trigger. The trigger file stays until a later frame.
	u_atlas_capture_poll(&order, &mb);
	EXPECT_EQ(order.from_request, 1);
	EXPECT_STREQ(order.path, "C:\\captures\\asked.png");
	EXPECT_TRUE(exists(global)) << "the trigger waits for the next frame";
	mcp_capture_mailbox_complete(&mb, order.request_sequence, 1);
	// After the request is completed, the next poll takes the trigger and deletes its file.
	u_atlas_capture_poll(&order, &mb);
	EXPECT_EQ(order.from_request, 0);
	EXPECT_FALSE(exists(global));
}

} // namespace
