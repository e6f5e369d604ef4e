// The transparent presenter's present step through its table (the slice it
// shows, the line it throttles) and its ownership of the two handles it is
// given, on a device that has no composition at all; and its reading of the
// service's host-memory ring where nothing else crosses processes.
#include "comp_d3d_transparent_presenter.h"

#include "ipc_transport_ring.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <d3d11.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace {

struct scripted_output
{
	std::vector<uint64_t> fence; // completed value per present call
	size_t call = 0;
	int64_t now = 0;
	int64_t step_ns = 0; // the clock moves this much per call
	std::vector<uint32_t> copied;
	int presents = 0;

	static uint64_t
	completed(void *u)
	{
		auto *s = static_cast<scripted_output *>(u);
		return s->fence[s->call < s->fence.size() ? s->call : s->fence.size() - 1];
	}
	static bool
	copy(void *u, uint32_t slice)
	{
		static_cast<scripted_output *>(u)->copied.push_back(slice);
		return true;
	}
	static int32_t
	present(void *u)
	{
		static_cast<scripted_output *>(u)->presents++;
		return 0;
	}
	static int64_t
	now_ns(void *u)
	{
		return static_cast<scripted_output *>(u)->now;
	}

	// One present per fence value, the clock moving step_ns each time.
	std::vector<int32_t>
	run(comp_d3d_presenter_state &st)
	{
		const comp_d3d_presenter_ops ops = {this, completed, copy, present, now_ns};
		std::vector<int32_t> shown;
		for (call = 0; call < fence.size(); call++) {
			now += step_ns;
			shown.push_back(comp_d3d_presenter_step(&st, &ops));
		}
		return shown;
	}
};

struct step_case
{
	const char *name;
	std::vector<uint64_t> fence;
	int64_t step_ns;
	std::vector<int32_t> shown;
	uint32_t idle_lines;
};

const step_case kSteps[] = {
    {"each new value shows slice v mod 3", {1, 2, 3, 4}, 1000000, {1, 2, 0, 1}, 0},
    {"a fence that moved by two shows only the newest", {1, 3}, 1000000, {1, 0}, 0},
    {"a fence value of 5 copies slice 2", {5}, 1000000, {2}, 0},
    {"an unchanged fence shows nothing again", {2, 2, 2}, 1000000, {2, -1, -1}, 0},
    {"a fence at 0 presents nothing; the line once a second at most", {0, 0, 0, 0, 0}, 500000000,
     {-1, -1, -1, -1, -1}, 1},
};

class PresenterStep : public ::testing::TestWithParam<step_case>
{};

TEST_P(PresenterStep, SliceAndLine)
{
	const step_case &k = GetParam();
	scripted_output out;
	out.fence = k.fence;
	out.step_ns = k.step_ns;
	comp_d3d_presenter_state st = {};
	log_capture log;
	EXPECT_EQ(out.run(st), k.shown);
	std::vector<uint32_t> copied;
	for (int32_t s : k.shown) {
		if (s >= 0) {
			copied.push_back((uint32_t)s);
		}
	}
	EXPECT_EQ(out.copied, copied);
	EXPECT_EQ(out.presents, (int)copied.size());
	EXPECT_EQ(st.idle_lines, k.idle_lines);
	EXPECT_EQ(log.count_containing("no new weave landed"), k.idle_lines);
	EXPECT_EQ(log.count_containing("first transparent present landed"), copied.empty() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresenterStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<step_case> &i) { return "case" + std::to_string(i.index); });

bool
is_open(HANDLE h)
{
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

struct device
{
	ID3D11Device *d = nullptr;
	device()
	{
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &d, nullptr,
		                  nullptr);
	}
	~device()
	{
		if (d != nullptr) {
			d->Release();
		}
	}
};

struct create_case
{
	const char *name;
	bool texture;       // a valid texture handle (else NULL)
	int fence;          // 0 none, 1 valid, -1 INVALID_HANDLE_VALUE
	bool window;
};

const create_case kCreates[] = {
    {"no texture", false, 1, true},
    {"no window", true, 1, false},
    {"a fence handle of -1", true, -1, true},
    {"handles this device cannot open", true, 1, true},
};

class PresenterCreate : public ::testing::TestWithParam<create_case>
{};

TEST_P(PresenterCreate, ClosesEachValidHandleOnce)
{
	const create_case &k = GetParam();
	device dev;
	ASSERT_NE(dev.d, nullptr);
	// Events stand for the service's shared texture and fence: no device
	// opens them, so creation fails after taking them over.
	HANDLE texture = k.texture ? CreateEventW(NULL, TRUE, FALSE, NULL) : NULL;
	HANDLE fence = k.fence == 1 ? CreateEventW(NULL, TRUE, FALSE, NULL) : k.fence == -1 ? INVALID_HANDLE_VALUE : NULL;
	HWND window = k.window ? GetDesktopWindow() : NULL;
	comp_d3d_transparent_presenter *p = comp_d3d_transparent_presenter_create(dev.d, window, 64, 32, texture, fence);
	EXPECT_EQ(p, nullptr);
	if (texture != NULL) {
		EXPECT_FALSE(is_open(texture)) << "the texture handle stays open";
	}
	if (k.fence == 1) {
		EXPECT_FALSE(is_open(fence)) << "the fence handle stays open";
	}
	// The process's own pseudo handle is untouched by a fence of -1.
	EXPECT_TRUE(is_open(GetCurrentProcess()));
	comp_d3d_transparent_presenter_destroy(&p);
	comp_d3d_transparent_presenter_present(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, PresenterCreate, ::testing::ValuesIn(kCreates),
                         [](const ::testing::TestParamInfo<create_case> &i) { return "case" + std::to_string(i.index); });

// Where the service hands out its host-memory ring and the ring's event
// instead of a shared texture and fence, the presenter reads the ring: each
// present shows the newest frame once, gives its slot back and notes it as
// read in the mapping (older frames are dropped). The handles are the
// presenter's until it goes.
TEST(PresenterHostRing, ShowsTheNewestFrameOnceAndNotesIt)
{
	device dev;
	ASSERT_NE(dev.d, nullptr);
	const ipc_ring_stamp stamp = {64, 32, 28, 64 * 4};
	ipc_ring_mapping m = {};
	ipc_ring ring = {};
	ASSERT_EQ(ipc_ring_mapping_create(&m, ipc_ring_mapping_size(&stamp)), KVB_SUCCESS);
	ASSERT_TRUE(ipc_ring_init(&ring, m.view, m.size, &stamp));
	HWND window = CreateWindowExW(0, L"STATIC", L"presenter", WS_POPUP, 0, 0, 64, 32, nullptr, nullptr,
	                              GetModuleHandleW(nullptr), nullptr);
	ASSERT_NE(window, nullptr);
	auto duplicate = [](void *h) {
		HANDLE d = nullptr;
		DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS);
		return d;
	};
	auto produce = [&ring](uint64_t id) {
		uint32_t slot = 0;
		uint8_t *px = ipc_ring_producer_claim(&ring, &slot);
		ASSERT_NE(px, nullptr);
		memset(px, static_cast<int>(id), 64 * 4 * 32);
		ASSERT_TRUE(ipc_ring_producer_publish(&ring, slot, id));
	};
	HANDLE mapping = duplicate(m.mapping);
	HANDLE event = duplicate(m.event);
	produce(1);
	comp_d3d_transparent_presenter *p = comp_d3d_transparent_presenter_create(dev.d, window, 64, 32, mapping, event);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(is_open(mapping)) << "the presenter holds the ring";

	struct step
	{
		std::vector<uint64_t> produced; // by the service before this present
		uint64_t read_after;
	};
	const step steps[] = {{{}, 1}, {{}, 1}, {{2, 3}, 3}, {{4}, 4}, {{}, 4}};
	int i = 0;
	for (const step &st : steps) {
		SCOPED_TRACE(i++);
		for (uint64_t id : st.produced) {
			produce(id);
		}
		comp_d3d_transparent_presenter_present(p);
		EXPECT_EQ(ipc_ring_consumed(&ring), st.read_after);
		const ipc_ring_header *h = static_cast<const ipc_ring_header *>(m.view);
		for (const auto &slot : h->slots) {
			EXPECT_EQ(slot.state, IPC_RING_FREE) << "every slot given back or dropped";
		}
	}
	comp_d3d_transparent_presenter_destroy(&p);
	EXPECT_FALSE(is_open(mapping));
	EXPECT_FALSE(is_open(event));
	DestroyWindow(window);
	ipc_ring_mapping_close(&m);
}

TEST(PresenterHandles, CloseOnlyValidOnes)
{
	HANDLE e = CreateEventW(NULL, TRUE, FALSE, NULL);
	void *h = e;
	comp_d3d_close_handle(&h);
	EXPECT_EQ(h, nullptr);
	EXPECT_FALSE(is_open(e));
	comp_d3d_close_handle(&h); // a second close of the cleared slot does nothing
	void *invalid = INVALID_HANDLE_VALUE;
	comp_d3d_close_handle(&invalid);
	EXPECT_EQ(invalid, nullptr);
}

} // namespace
