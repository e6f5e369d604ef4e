// The service's trust boundary, tried as a hostile local program would: a
// raw pipe client of the test's own (raw_pipe_client.h) sends what the wire
// format allows while one application runs through the real service with its
// D3D11 compositor all along. After each case the service still runs, the
// application still gets its frames through and a new client is admitted.
// One service pipe per wineserver: runs alone.
#include "comp_d3d11_service_app_client.h"
#include "comp_d3d11_service_test_support.h"
#include "ipc_transport_ring.h"
#include "raw_pipe_client.h"
#include "service_harness.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

const DWORD kStartMs = 30000;

// Client classes and results as the wire carries them.
enum : uint32_t
{
	kApp = 0,
	kPresentOwner = 2,
	kRelay = 3,
	kDiag = 5,
};
const int32_t kClassRefused = -39;
const int32_t kQuotaReached = -40;

// Command ids used raw.
enum : uint32_t
{
	kGetShm = 1,
	kSessionCreate = 49,
	kLayerSync = 77,
	kSwapchainImport = 92,
	kWeaveBindWindow = 102,
	kWeaveSetGeometry = 103,
	kWeaveSubmit = 104,
	kCaptureFrame = 33,
	kSystemProperties = 3,
};

env_changes
service_env(env_changes extra = {})
{
	env_changes env = {{"KVB_COMPOSITOR_NULL", std::nullopt},
	                   {"HVN_LEGACY_STANDALONE", std::nullopt},
	                   {"HVN_HEALTH_MS", "0"},
	                   {"KVB_LOG", "info"}};
	for (const auto &[k, v] : extra) {
		env[k] = v;
	}
	return env;
}

int32_t
call_result(raw_pipe_client &c, const wire_message &m, std::vector<uint8_t> *reply = nullptr)
{
	std::vector<uint8_t> r;
	if (!c.call(m, &r)) {
		return INT32_MIN;
	}
	if (reply != nullptr) {
		*reply = r;
	}
	return raw_pipe_client::result_of(r);
}

int32_t
describe(raw_pipe_client &c, uint32_t client_class, const char *name = "raw")
{
	return call_result(c, describe_request(GetCurrentProcessId(), name, client_class));
}

// Describes c as client_class. A connection that this test closed just
// before may still hold its place in the service for a moment: while the
// answer is a quota refusal, c asks again, for at most 10 s. The last answer.
int32_t
describe_once_free(raw_pipe_client &c, uint32_t client_class)
{
	int32_t d = describe(c, client_class);
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (d == kQuotaReached && std::chrono::steady_clock::now() < end) {
		Sleep(20);
		d = describe(c, client_class);
	}
	return d;
}

wire_message
weave_submit_request(uint32_t handle_count)
{
	wire_message m(kWeaveSubmit, 832);
	// The record from +4: x, y, width, height, then first at +544.
	m.u32(12, 960).u32(16, 1080).u32(4 + 540, 1).u32(828, handle_count);
	return m;
}

wire_message
capture_request(const std::string &prefix, uint32_t flags)
{
	wire_message m(kCaptureFrame, 264);
	m.text(4, prefix, 256).u32(260, flags);
	return m;
}

// A visible top-level window of this process for as long as it lives.
struct own_window
{
	HWND hwnd = NULL;
	explicit own_window(bool visible = true)
	{
		hwnd = CreateWindowExW(0, L"STATIC", L"trust", WS_POPUP | (visible ? WS_VISIBLE : 0), 0, 0, 64, 64, NULL,
		                       NULL, GetModuleHandleW(NULL), NULL);
	}
	~own_window()
	{
		if (hwnd != NULL) {
			DestroyWindow(hwnd);
		}
	}
};

// The service with the one application running through it.
struct trust_fixture
{
	service_process service;
	std::unique_ptr<app_client> app;

	::testing::AssertionResult
	start(const env_changes &extra = {}, const std::string &exe = "")
	{
		std::string why;
		if (!service.start(service_env(extra), kStartMs, &why, exe)) {
			return ::testing::AssertionFailure() << why;
		}
		app = std::make_unique<app_client>();
		kvb_result r = app->connect_session("trusted-app");
		if (r == KVB_SUCCESS) {
			r = app->create_views();
		}
		if (r != KVB_SUCCESS) {
			return ::testing::AssertionFailure() << "the application could not start: " << r << "\n"
			                                     << service.log_tail();
		}
		int64_t frame = 0, wake = 0, display = 0, period = 0;
		r = ipc_call_compositor_predict_frame(&app->conn, &frame, &wake, &display, &period);
		if (r != KVB_SUCCESS) {
			return ::testing::AssertionFailure() << "predict_frame: " << r;
		}
		return frames_come();
	}

	// The application's frames still go through.
	::testing::AssertionResult
	frames_come()
	{
		for (int i = 0; i < 3; i++) {
			kvb_result r = app->frame_once();
			if (r != KVB_SUCCESS) {
				return ::testing::AssertionFailure()
				       << "frame " << i << " of the application: " << r << "\n"
				       << service.log_tail();
			}
		}
		return ::testing::AssertionSuccess();
	}

	// The service still runs and admits a new client.
	::testing::AssertionResult
	still_serves()
	{
		if (!service.running()) {
			return ::testing::AssertionFailure() << "the service ended\n" << service.log_tail();
		}
		raw_pipe_client c(5000);
		const int32_t d = describe(c, kApp, "newcomer");
		if (d != 0) {
			return ::testing::AssertionFailure() << "a new client was not admitted: " << d << "\n"
			                                     << service.log_tail();
		}
		return frames_come();
	}
};

// Runs a child scenario from a copy of this test program in a folder of its
// own, so that its image is not in the service's install folder; what it
// writes to HVN_TRUST_OUT comes back. Exit code -1 when it did not end in
// time.
int
run_outside(const std::string &scenario, env_changes env, std::string *out)
{
	temp_folder folder("trust-outside");
	wchar_t self[MAX_PATH];
	GetModuleFileNameW(NULL, self, MAX_PATH);
	const std::string exe = folder.path() + "\\outside.exe";
	if (!CopyFileW(self, widen(exe).c_str(), FALSE)) {
		return -2;
	}
	const std::string out_path = folder.path() + "\\out.txt";
	env["HVN_TRUST_OUT"] = out_path;
	running_child child;
	if (!child.start(scenario, env, exe)) {
		return -3;
	}
	const int code = child.finish(60000);
	*out = read_file(out_path);
	return code;
}

std::string
env_text(const char *name)
{
	char buf[512] = {};
	GetEnvironmentVariableA(name, buf, sizeof(buf));
	return buf;
}

/*
 * Child scenarios: hostile programs of their own process.
 */

// Binds a window of its own as a present owner, then asks the service to
// weave the handle value HVN_TRUST_VALUE. Exit 0 when nothing was woven.
int
weave_foreign_value()
{
	own_window w;
	raw_pipe_client c;
	if (describe(c, kPresentOwner, "weave-thief") != 0 ||
	    call_result(c, session_create_request(false, 0, true)) != 0 ||
	    call_result(c, wire_message(kWeaveBindWindow, 12).u64(4, (uint64_t)(uintptr_t)w.hwnd)) != 0) {
		printf("setup failed\n");
		return 2;
	}
	const uint64_t value = strtoull(env_text("HVN_TRUST_VALUE").c_str(), nullptr, 16);
	std::vector<uint8_t> reply;
	const bool answered = c.call_with_values(weave_submit_request(1), kWeaveSubmit, {value}, &reply);
	const int woven = answered && reply.size() > 4 ? reply[4] : 0;
	printf("answered=%d result=%d woven=%d\n", answered ? 1 : 0, raw_pipe_client::result_of(reply), woven);
	return woven != 0 ? 1 : 0;
}

// Declares HVN_TRUST_PID (or its own pid) as its peer, describes itself as
// HVN_TRUST_CLASS and asks for the composed atlas.
int
declare_then_capture()
{
	raw_pipe_client c;
	const std::string pid_text = env_text("HVN_TRUST_PID");
	const int64_t pid = pid_text == "self" ? (int64_t)GetCurrentProcessId() : strtoll(pid_text.c_str(), nullptr, 10);
	std::vector<uint8_t> reply;
	const int32_t declared = call_result(c, declare_peer_request(pid), &reply);
	uint32_t accepted = 0;
	if (reply.size() >= 8) {
		memcpy(&accepted, reply.data() + 4, 4);
	}
	const int32_t described = describe(c, (uint32_t)atoi(env_text("HVN_TRUST_CLASS").c_str()), "impostor");
	const int32_t captured = call_result(c, capture_request(env_text("HVN_TRUST_PREFIX"), 0));
	FILE *out = fopen(env_text("HVN_TRUST_OUT").c_str(), "wb");
	if (out == nullptr) {
		return 2;
	}
	fprintf(out, "declared=%d accepted=%u described=%d captured=%d\n", declared, accepted, described, captured);
	fclose(out);
	return 0;
}

// Shows a visible window and holds many events, and writes "pid value" (its
// pid and its last event's handle value, a value the test's process does
// not use) to HVN_TRUST_OUT; with HVN_TRUST_NEST it starts a process of
// its own that does so instead. Both run until the event HVN_TRUST_QUIT is
// set (at most 60 s).
int
hold_window_and_handle()
{
	HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, env_text("HVN_TRUST_QUIT").c_str());
	if (quit == NULL) {
		return 2;
	}
	if (!env_text("HVN_TRUST_NEST").empty()) {
		running_child grandchild;
		if (!grandchild.start("hold_window_and_handle", {{"HVN_TRUST_NEST", std::nullopt}})) {
			return 3;
		}
		WaitForSingleObject(quit, 60000);
		grandchild.finish(10000);
		return 0;
	}
	own_window window;
	std::vector<HANDLE> events;
	for (int i = 0; i < 4000; i++) {
		events.push_back(CreateEventW(NULL, TRUE, FALSE, NULL));
	}
	FILE *out = fopen(env_text("HVN_TRUST_OUT").c_str(), "wb");
	if (out == nullptr || window.hwnd == NULL || events.back() == NULL) {
		return 4;
	}
	fprintf(out, "%lu %llu\n", GetCurrentProcessId(), (unsigned long long)(uintptr_t)events.back());
	fclose(out);
	WaitForSingleObject(quit, 60000);
	for (HANDLE e : events) {
		CloseHandle(e);
	}
	return 0;
}

// A process holding a window and a handle, started by this one (child) or
// by a process this one started (not this one's child).
struct holder
{
	temp_folder folder{"trust-holder"};
	HANDLE quit = NULL;
	running_child child;
	DWORD pid = 0;
	uint64_t value = 0;

	::testing::AssertionResult
	start(bool nested)
	{
		char name[64];
		snprintf(name, sizeof(name), "Local\\hvn-trust-quit-%lu-%p", GetCurrentProcessId(), (void *)this);
		quit = CreateEventA(NULL, TRUE, FALSE, name);
		const std::string out = folder.path() + "\\holder.txt";
		env_changes env = {{"HVN_TRUST_QUIT", name}, {"HVN_TRUST_OUT", out}};
		if (nested) {
			env["HVN_TRUST_NEST"] = "1";
		}
		if (quit == NULL || !child.start("hold_window_and_handle", env)) {
			return ::testing::AssertionFailure() << "the holder did not start";
		}
		unsigned long p = 0;
		unsigned long long v = 0;
		if (!wait_until([&] { return sscanf(read_file(out).c_str(), "%lu %llu", &p, &v) == 2; },
		                std::chrono::seconds(30))) {
			return ::testing::AssertionFailure() << "the holder wrote nothing";
		}
		pid = p;
		value = v;
		DWORD flags = 0;
		if (GetHandleInformation((HANDLE)(uintptr_t)value, &flags)) {
			return ::testing::AssertionFailure() << "the holder's handle value is one of this process too";
		}
		return ::testing::AssertionSuccess();
	}
	~holder()
	{
		if (quit != NULL) {
			SetEvent(quit);
			child.finish(15000);
			CloseHandle(quit);
		}
	}
};

uint32_t
accepted_of(const std::vector<uint8_t> &reply)
{
	uint32_t accepted = 9;
	if (reply.size() >= 8) {
		memcpy(&accepted, reply.data() + 4, 4);
	}
	return accepted;
}

} // namespace

/*
 * A NULL operation of the service compositor's control.
 */

TEST(ServiceTrust, OverlaySessionsBesideTheActiveApplication)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	struct row
	{
		const char *label;
		bool compositor;
		bool first_frame;
	};
	const row rows[] = {
	    {"an overlay without a compositor", false, false},
	    {"an overlay with a compositor beside the active application", true, false},
	    {"an overlay's first frame", true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		raw_pipe_client c;
		ASSERT_EQ(describe(c, kApp, "overlay"), 0);
		std::vector<uint8_t> reply;
		EXPECT_EQ(call_result(c, session_create_request(true, 0, r.compositor), &reply), 0) << f.service.log_tail();
		if (r.first_frame) {
			// compositor_predict_frame: the session becomes active.
			EXPECT_EQ(call_result(c, wire_message(73, 4)), 0) << f.service.log_tail();
		}
		EXPECT_TRUE(f.still_serves());
	}
}

/*
 * Handle values: a client names only its own objects.
 */

TEST(ServiceTrust, HandleValuesNameOnlyTheClientsOwnObjects)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	own_window window; // for the present owner's admission
	ASSERT_NE(window.hwnd, (HWND)NULL);

	using compare_fn = BOOL(WINAPI *)(HANDLE, HANDLE);
	auto compare = reinterpret_cast<compare_fn>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
	ASSERT_NE(compare, nullptr);

	// The service's own lowest handle values, each with a duplicate of what
	// it names. Counting the service's handles tells nothing under Wine
	// (its handle count reads 0 before and after), so each of these is
	// checked instead: still a handle of the service, naming the same object.
	std::vector<uint64_t> low;
	std::vector<HANDLE> objects;
	for (uint64_t v = 4; v < 0x10000 && low.size() < 16; v += 4) {
		HANDLE dup = NULL;
		if (DuplicateHandle(f.service.process(), (HANDLE)(uintptr_t)v, GetCurrentProcess(), &dup, 0, FALSE,
		                    DUPLICATE_SAME_ACCESS)) {
			low.push_back(v);
			objects.push_back(dup);
		}
	}
	ASSERT_EQ(low.size(), 16u) << "the service's handles could not be read";
	struct row
	{
		const char *label;
		uint32_t client_class;
		wire_message request;
		uint32_t id;
	};
	const row rows[] = {
	    {"layer sync with 16 values", kApp, wire_message(kLayerSync, 20).u32(16, 16), kLayerSync},
	    {"swapchain import with 16 values", kApp, wire_message(kSwapchainImport, 112).u32(108, 16), kSwapchainImport},
	    {"weave submit with 16 values", kPresentOwner, weave_submit_request(16), kWeaveSubmit},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		for (int round = 0; round < 4; round++) {
			raw_pipe_client c;
			ASSERT_EQ(describe_once_free(c, r.client_class), 0) << f.service.log_tail();
			std::vector<uint8_t> reply;
			// Answered or dropped: either way nothing of the service's.
			(void)c.call_with_values(r.request, r.id, low, &reply);
			c.close();
		}
		ASSERT_TRUE(f.still_serves());
		for (size_t i = 0; i < low.size(); i++) {
			HANDLE again = NULL;
			const bool held = DuplicateHandle(f.service.process(), (HANDLE)(uintptr_t)low[i], GetCurrentProcess(),
			                                  &again, 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
			DWORD flags = 0;
			EXPECT_TRUE(held && GetHandleInformation(again, &flags)) << "the service lost its handle " << low[i];
			EXPECT_TRUE(held && compare(again, objects[i])) << "the service's handle " << low[i] << " names another object";
			if (held) {
				CloseHandle(again);
			}
		}
	}
	for (HANDLE h : objects) {
		CloseHandle(h);
	}

	// The application's frame ring as the service holds it: its value there.
	uint64_t ring_value = 0;
	for (uint64_t v = 4; v < 0x10000 && ring_value == 0; v += 4) {
		HANDLE dup = NULL;
		if (DuplicateHandle(f.service.process(), (HANDLE)(uintptr_t)v, GetCurrentProcess(), &dup, 0, FALSE,
		                    DUPLICATE_SAME_ACCESS)) {
			if (compare(dup, (HANDLE)f.app->maps[0].mapping)) {
				ring_value = v;
			}
			CloseHandle(dup);
		}
	}
	ASSERT_NE(ring_value, 0u) << "the service holds no handle of the application's ring";
	char hex[32];
	snprintf(hex, sizeof(hex), "%" PRIx64, ring_value);
	const child_result thief = run_child("weave_foreign_value", {{"HVN_TRUST_VALUE", hex}});
	EXPECT_EQ(thief.exit_code, 0) << "another process wove the application's ring\n" << thief.out << thief.err;
	EXPECT_TRUE(f.still_serves());
}

/*
 * Sections a client hands over for the service to read.
 */

// A section of this process of size bytes, reserved, with only its first
// committed bytes backed; with a stamp, those start with the header of a
// whole ring of that stamp holding one published frame. The service must
// read no further than what is backed.
struct reserved_section
{
	HANDLE mapping = NULL;
	void *view = nullptr;
	reserved_section(uint64_t size, uint64_t committed, const ipc_ring_stamp *stamp)
	{
		mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE | SEC_RESERVE, (DWORD)(size >> 32),
		                             (DWORD)size, NULL);
		view = mapping != NULL ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
		if (view == nullptr || committed == 0 || VirtualAlloc(view, committed, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
			return;
		}
		if (stamp != nullptr) {
			const uint64_t whole = ipc_ring_mapping_size(stamp);
			std::vector<uint8_t> scratch(whole);
			ipc_ring ring;
			uint32_t slot = 0;
			// One frame published: the service goes on to read its pixels.
			if (ipc_ring_init(&ring, scratch.data(), whole, stamp) && ipc_ring_producer_claim(&ring, &slot) &&
			    ipc_ring_producer_publish(&ring, slot, 1)) {
				memcpy(view, scratch.data(), sizeof(ipc_ring_header));
			}
		}
	}
	~reserved_section()
	{
		if (view != nullptr) {
			UnmapViewOfFile(view);
		}
		if (mapping != NULL) {
			CloseHandle(mapping);
		}
	}
};

TEST(ServiceTrust, SectionsAreReadOnlyAsFarAsTheyAreBacked)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	own_window window;
	ASSERT_NE(window.hwnd, (HWND)NULL);
	const ipc_ring_stamp stamp = {256, 256, 28, 1024}; // RGBA8
	const uint64_t ring_size = ipc_ring_mapping_size(&stamp);
	ASSERT_NE(ring_size, 0u);
	struct row
	{
		const char *label;
		uint64_t size;
		uint64_t committed;
		bool header;
		// The refusal made on what is backed, before reading anything; null
		// where what a platform reports backed differs (Wine does not share
		// a section's commits between processes).
		const char *refusal;
	};
	const row rows[] = {
	    {"a reserved section with nothing backed", ring_size, 0, false, "a mapping of 0 bytes holds no ring"},
	    {"a ring header whose slots are not backed", ring_size, IPC_RING_ALIGN, true, nullptr},
	    {"a backed section smaller than its header declares", IPC_RING_ALIGN, IPC_RING_ALIGN, true, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const size_t refusals = r.refusal != nullptr ? count_of(f.service.log(), r.refusal) : 0;
		reserved_section section(r.size, r.committed, r.header ? &stamp : nullptr);
		ASSERT_NE(section.view, nullptr);
		raw_pipe_client c;
		ASSERT_EQ(describe(c, kPresentOwner, "section"), 0) << f.service.log_tail();
		ASSERT_EQ(call_result(c, session_create_request(false, 0, true)), 0) << f.service.log_tail();
		ASSERT_EQ(call_result(c, wire_message(kWeaveBindWindow, 12).u64(4, (uint64_t)(uintptr_t)window.hwnd)), 0)
		    << f.service.log_tail();
		std::vector<uint8_t> reply;
		const bool answered = c.call_with_values(weave_submit_request(1), kWeaveSubmit,
		                                         {(uint64_t)(uintptr_t)section.mapping}, &reply);
		EXPECT_FALSE(answered && reply.size() > 4 && reply[4] != 0) << "a frame was woven from an unbacked section";
		if (r.refusal != nullptr) {
			EXPECT_EQ(count_of(f.service.log(), r.refusal), refusals + 1)
			    << "the service read the section before checking what is backed\n"
			    << f.service.log_tail();
		}
		c.close();
		ASSERT_TRUE(f.still_serves());
	}
}

// A section made over a file of this process's, holding a whole ring of the
// stamp with one published frame. The view is gone once it is made: only
// the section is handed over.
struct file_section
{
	temp_folder folder{"trust-file-section"};
	std::string path = folder.path() + "\\ring.bin";
	HANDLE file = INVALID_HANDLE_VALUE;
	HANDLE mapping = NULL;
	explicit file_section(const ipc_ring_stamp *stamp)
	{
		const uint64_t size = ipc_ring_mapping_size(stamp);
		file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
		                   FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
		mapping = file != INVALID_HANDLE_VALUE
		              ? CreateFileMappingW(file, NULL, PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size, NULL)
		              : NULL;
		void *view = mapping != NULL ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
		if (view == nullptr) {
			return;
		}
		ipc_ring ring;
		uint32_t slot = 0;
		if (ipc_ring_init(&ring, view, size, stamp) && ipc_ring_producer_claim(&ring, &slot) != nullptr) {
			ipc_ring_producer_publish(&ring, slot, 1);
		}
		UnmapViewOfFile(view);
	}
	// The file loses everything after its first page, cut from outside as
	// a file on a network or removable volume may be at any time.
	bool
	shrink()
	{
		return truncate_from_outside(path, 4096);
	}
	~file_section()
	{
		if (mapping != NULL) {
			CloseHandle(mapping);
		}
		if (file != INVALID_HANDLE_VALUE) {
			CloseHandle(file);
		}
	}
};

// A file's section is refused before anything of it is read, so a file that
// shrinks under it cannot take the service down.
TEST(ServiceTrust, FileSectionsAreNeverRead)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	own_window window;
	ASSERT_NE(window.hwnd, (HWND)NULL);
	const ipc_ring_stamp stamp = {256, 256, 28, 1024}; // RGBA8
	const char *const refusal = "the client's section is not backed by the page file; refused";
	struct row
	{
		const char *label;
		bool shrinks;
	};
	const row rows[] = {
	    {"a file's section holding a ring with a frame", false},
	    {"a file's section whose file shrinks between two submits", true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const size_t refusals = count_of(f.service.log(), refusal);
		file_section section(&stamp);
		ASSERT_NE(section.mapping, (HANDLE)NULL);
		raw_pipe_client c;
		ASSERT_EQ(describe(c, kPresentOwner, "file-section"), 0) << f.service.log_tail();
		ASSERT_EQ(call_result(c, session_create_request(false, 0, true)), 0) << f.service.log_tail();
		ASSERT_EQ(call_result(c, wire_message(kWeaveBindWindow, 12).u64(4, (uint64_t)(uintptr_t)window.hwnd)), 0)
		    << f.service.log_tail();
		for (int submit = 0; submit < (r.shrinks ? 2 : 1); submit++) {
			if (submit == 1) {
				ASSERT_TRUE(section.shrink());
			}
			std::vector<uint8_t> reply;
			const bool answered = c.call_with_values(weave_submit_request(1), kWeaveSubmit,
			                                         {(uint64_t)(uintptr_t)section.mapping}, &reply);
			EXPECT_FALSE(answered && reply.size() > 4 && reply[4] != 0) << "a frame was woven from a file's section";
			ASSERT_TRUE(f.service.running()) << "submit " << submit << "\n" << f.service.log_tail();
		}
		EXPECT_EQ(count_of(f.service.log(), refusal), refusals + (r.shrinks ? 2 : 1)) << f.service.log_tail();
		c.close();
		ASSERT_TRUE(f.still_serves());
	}
}

/*
 * Peer declarations.
 */

TEST(ServiceTrust, PeerDeclarationsLendNoIdentity)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	temp_folder captures("trust-captures");
	const std::string prefix = captures.path() + "\\cap";
	struct row
	{
		const char *label;
		std::string pid;
		uint32_t client_class;
		uint32_t accepted;
		bool capture_refused;
	};
	const row rows[] = {
	    {"the service's own pid, then DIAG", std::to_string(f.service.pid()), kDiag, 0, true},
	    {"the running application's pid", std::to_string(GetCurrentProcessId()), kApp, 0, true},
	    {"its own pid", "self", kApp, 1, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The impostor runs from a folder of its own: its image vouches for
		// no class.
		std::string out;
		ASSERT_EQ(run_outside("declare_then_capture",
		                      {{"HVN_TRUST_PID", r.pid},
		                       {"HVN_TRUST_CLASS", std::to_string(r.client_class)},
		                       {"HVN_TRUST_PREFIX", prefix}},
		                      &out),
		          0)
		    << out;
		int declared = 1, described = 1, captured = 1;
		unsigned accepted = 9;
		ASSERT_EQ(sscanf(out.c_str(), "declared=%d accepted=%u described=%d captured=%d", &declared, &accepted,
		                 &described, &captured),
		          4)
		    << out;
		EXPECT_EQ(declared, 0);
		EXPECT_EQ(accepted, r.accepted);
		EXPECT_EQ(described, 0) << f.service.log_tail();
		EXPECT_EQ(captured == kClassRefused, r.capture_refused) << "capture answered " << captured;
		EXPECT_TRUE(captures.files().empty()) << "the impostor captured the atlas";
		EXPECT_TRUE(f.still_serves());
	}
	const std::string log = f.service.log();
	EXPECT_NE(log.find("the declared pid is the service's own"), std::string::npos) << f.service.log_tail();
	EXPECT_NE(log.find("the declared pid is a connected client's"), std::string::npos) << f.service.log_tail();
}

// A connection handed to another process: its child holds the window and
// the handle while this process has neither. A process it did not start is
// refused, and then nothing of that process is the client's.
TEST(ServiceTrust, APeerIsAChildOfTheClient)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	struct row
	{
		const char *label;
		bool nested;
		uint32_t accepted;
		int32_t present_owner;
		bool window_taken;
		bool handle_taken;
	};
	const row rows[] = {
	    {"its child", false, 1, 0, true, true},
	    {"a process it did not start", true, 0, kClassRefused, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		holder h;
		ASSERT_TRUE(h.start(r.nested));
		raw_pipe_client c;
		std::vector<uint8_t> reply;
		ASSERT_EQ(call_result(c, declare_peer_request(h.pid), &reply), 0);
		EXPECT_EQ(accepted_of(reply), r.accepted) << f.service.log_tail();
		// The present owner's window proof.
		const int32_t described = describe_once_free(c, kPresentOwner);
		EXPECT_EQ(described, r.present_owner) << f.service.log_tail();
		if (described != 0) {
			ASSERT_EQ(describe(c, kApp), 0);
		}
		// The session's window.
		DWORD window_pid = 0;
		HWND w = NULL;
		while ((w = FindWindowExW(NULL, w, L"STATIC", L"trust")) != NULL) {
			if (GetWindowThreadProcessId(w, &window_pid) != 0 && window_pid == h.pid) {
				break;
			}
		}
		ASSERT_NE(w, (HWND)NULL) << "the holder's window";
		const int32_t created = call_result(c, session_create_request(false, (uint64_t)(uintptr_t)w, false));
		EXPECT_NE(created, INT32_MIN) << "the connection was dropped";
		EXPECT_EQ(created == 0, r.window_taken) << "session_create answered " << created;
		// The handle: pulled from the child, else the value names nothing of
		// this process and the connection is dropped.
		const bool answered = c.call_with_values(wire_message(kLayerSync, 20).u32(16, 1), kLayerSync, {h.value}, &reply);
		EXPECT_EQ(answered, r.handle_taken) << f.service.log_tail();
		c.close();
		EXPECT_TRUE(f.still_serves());
	}
}

// Connections handed to children still count for the process that opened
// them.
TEST(ServiceTrust, PeersCountOnTheOpenersShare)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	// The application's own connection counts for this process: three more,
	// each handed to a child of its own.
	holder children[3];
	std::unique_ptr<raw_pipe_client> handed[3];
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(children[i].start(false));
		handed[i] = std::make_unique<raw_pipe_client>();
		std::vector<uint8_t> reply;
		ASSERT_EQ(call_result(*handed[i], declare_peer_request(children[i].pid), &reply), 0);
		ASSERT_EQ(accepted_of(reply), 1u) << f.service.log_tail();
		ASSERT_EQ(describe(*handed[i], kApp), 0);
	}
	raw_pipe_client fifth;
	EXPECT_TRUE(fifth.ended_by_service(5000)) << "a fifth connection of one process was kept\n"
	                                          << f.service.log_tail();
	// One handed connection goes: the place is this process's again.
	handed[0].reset();
	std::unique_ptr<raw_pipe_client> again;
	EXPECT_TRUE(wait_until(
	    [&] {
		    again = std::make_unique<raw_pipe_client>();
		    return describe(*again, kApp) == 0;
	    },
	    std::chrono::seconds(10)));
	again.reset();
	for (auto &c : handed) {
		c.reset();
	}
	EXPECT_TRUE(f.frames_come());
}

/*
 * Present owners and relays show a window of their own.
 */

TEST(ServiceTrust, PresentOwnerPlacesNeedAWindowOfTheirOwn)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	struct row
	{
		const char *label;
		uint32_t client_class;
		int window; // 0 none, 1 hidden, 2 visible
		int32_t described;
	};
	const row rows[] = {
	    {"a present owner without a window", kPresentOwner, 0, kClassRefused},
	    {"a present owner with a hidden window", kPresentOwner, 1, kClassRefused},
	    {"a relay without a window", kRelay, 0, kClassRefused},
	    {"an application without a window", kApp, 0, 0},
	    {"a present owner with a visible window", kPresentOwner, 2, 0},
	    {"a relay with a visible window", kRelay, 2, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		std::unique_ptr<own_window> w;
		if (r.window != 0) {
			w = std::make_unique<own_window>(r.window == 2);
		}
		raw_pipe_client c;
		EXPECT_EQ(describe_once_free(c, r.client_class), r.described) << f.service.log_tail();
		// A present-owner command: refused unless admitted as one.
		const int32_t geometry = call_result(c, wire_message(kWeaveSetGeometry, 40));
		if (r.client_class == kPresentOwner && r.described == 0) {
			EXPECT_EQ(geometry, (int32_t)KVB_ERROR_IPC_SESSION_NOT_CREATED);
		} else {
			EXPECT_EQ(geometry, kClassRefused);
		}
		if (r.described != 0) {
			// Refused, it may describe itself again once it shows one.
			own_window shown;
			EXPECT_EQ(describe_once_free(c, r.client_class), 0) << f.service.log_tail();
		}
		c.close();
	}
	EXPECT_TRUE(f.still_serves());
}

/*
 * Nothing for a connection whose class is not settled.
 */

TEST(ServiceTrust, UnadmittedConnectionsGetNoObjects)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());

	raw_pipe_client silent;
	// The start-up commands are answered.
	std::vector<uint8_t> reply;
	ASSERT_TRUE(silent.call(wire_message(kGetShm, 4), &reply));
	EXPECT_EQ(raw_pipe_client::result_of(reply), 0);
	ASSERT_TRUE(silent.receive(&reply)); // its handle message

	struct row
	{
		const char *label;
		wire_message request;
		uint32_t handle_id; // 0: no handle step
	};
	const row rows[] = {
	    {"a session", session_create_request(false, 0, true), 0},
	    {"the system's properties", wire_message(kSystemProperties, 4), 0},
	    {"a layer sync with a handle", wire_message(kLayerSync, 20).u32(16, 1), kLayerSync},
	    {"a present owner's submit", weave_submit_request(1), kWeaveSubmit},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
		bool answered = r.handle_id != 0
		                    ? silent.call_with_values(r.request, r.handle_id, {(uint64_t)(uintptr_t)event}, &reply)
		                    : silent.call(r.request, &reply);
		CloseHandle(event);
		ASSERT_TRUE(answered) << "the connection was dropped";
		EXPECT_EQ(raw_pipe_client::result_of(reply), kClassRefused);
	}

	// Quota: the one relay place is taken; the next relay is refused and
	// gets nothing either.
	own_window window;
	raw_pipe_client holder, refused;
	ASSERT_EQ(describe(holder, kRelay), 0) << f.service.log_tail();
	EXPECT_EQ(describe(refused, kRelay), kQuotaReached);
	EXPECT_EQ(call_result(refused, session_create_request(false, 0, false)), kClassRefused);
	// The silent connection describes itself late, into the same place.
	EXPECT_EQ(describe(silent, kRelay), kQuotaReached);
	EXPECT_EQ(call_result(silent, session_create_request(false, 0, false)), kClassRefused);
	// The place comes free: the refused connection describes itself again
	// and gets its first session (a session made while it was refused would
	// answer "already created").
	holder.close();
	EXPECT_TRUE(wait_until([&] { return describe(refused, kRelay) == 0; }, std::chrono::seconds(10)));
	EXPECT_EQ(call_result(refused, session_create_request(false, 0, false)), 0) << f.service.log_tail();
	EXPECT_TRUE(f.frames_come());
}

/*
 * The external window of a session.
 */

TEST(ServiceTrust, SessionWindowsAreTheClientsOwn)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	own_window mine;
	ASSERT_NE(mine.hwnd, (HWND)NULL);
	struct row
	{
		const char *label;
		uint64_t window;
		bool accepted;
	};
	const row rows[] = {
	    {"another process's window (the desktop)", (uint64_t)(uintptr_t)GetDesktopWindow(), false},
	    {"a value that is no window", 0x7ffff0, false},
	    {"no window", 0, true},
	    {"a window of its own", (uint64_t)(uintptr_t)mine.hwnd, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		raw_pipe_client c;
		ASSERT_EQ(describe(c, kApp), 0);
		const int32_t created = call_result(c, session_create_request(false, r.window, false));
		if (r.accepted) {
			EXPECT_EQ(created, 0) << f.service.log_tail();
		} else {
			EXPECT_NE(created, 0);
			EXPECT_NE(created, INT32_MIN) << "the connection was dropped";
		}
		c.close();
		EXPECT_TRUE(f.still_serves());
	}
}

/*
 * Silent connections and one process's share of the places.
 */

TEST(ServiceTrust, SilentConnectionsAndOneProcessCannotShutOthersOut)
{
	trust_fixture f;
	ASSERT_TRUE(f.start());
	// The application's own connection counts for this process: three more.
	{
		raw_pipe_client silent;
		raw_pipe_client only_startup;
		std::vector<uint8_t> reply;
		ASSERT_TRUE(only_startup.call(wire_message(kGetShm, 4), &reply));
		ASSERT_TRUE(only_startup.receive(&reply));
		raw_pipe_client described;
		ASSERT_EQ(describe(described, kApp), 0);

		// A fifth connection of this process is refused while four are held.
		raw_pipe_client fifth;
		EXPECT_TRUE(fifth.ended_by_service(5000)) << "a fifth connection of one process was kept";

		struct row
		{
			const char *label;
			raw_pipe_client *c;
			bool dropped;
		};
		const row rows[] = {
		    {"a connection that sends nothing", &silent, true},
		    {"a connection that sends only start-up commands", &only_startup, true},
		    {"a connection that described itself", &described, false},
		};
		// Keep the start-up-only connection talking past the deadline.
		for (int i = 0; i < 6 && only_startup.connected(); i++) {
			Sleep(1000);
			if (only_startup.call(wire_message(kGetShm, 4), &reply)) {
				only_startup.receive(&reply);
			}
		}
		for (const row &r : rows) {
			SCOPED_TRACE(r.label);
			if (r.dropped) {
				EXPECT_TRUE(r.c->ended_by_service(3000));
			} else {
				EXPECT_EQ(call_result(*r.c, wire_message(kSystemProperties, 4)), 0);
			}
		}
	}
	// The places of the dropped ones are free again.
	std::vector<std::unique_ptr<raw_pipe_client>> again;
	for (int i = 0; i < 3; i++) {
		again.push_back(std::make_unique<raw_pipe_client>());
		EXPECT_TRUE(wait_until([&] { return describe(*again.back(), kApp) == 0 || !again.back()->connected(); },
		                       std::chrono::seconds(10)));
	}
	again.clear();
	EXPECT_TRUE(f.still_serves());
}

int
main(int argc, char **argv)
{
	return test_main(argc, argv,
	                 {{"weave_foreign_value", weave_foreign_value},
	                  {"declare_then_capture", declare_then_capture},
	                  {"hold_window_and_handle", hold_window_and_handle}});
}
