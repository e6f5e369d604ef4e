// The D3D12 presentation target on a real window under Wine: creation,
// presenting, back buffers and resize, the child-window fallback when the
// window already carries a swap chain, and the stale frame-statistics
// counter with scripted stage-2 waits, kept per target.
#include "comp_d3d12_target_internal.h"
#include "d3d12_test_device.h"
#include "log_capture.h"
#include "thread_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using d3d12_test::com_ref;

using d3d12_test::test_window;

// A factory whose first CreateSwapChainForHwnd answers E_ACCESSDENIED, as
// DXGI does for a window that already has a flip-model swap chain: a copy of
// the real factory's table with that slot and MakeWindowAssociation (the
// only other slot the target calls) replaced.
struct denying_factory
{
	void **vtbl;
	IDXGIFactory4 *real;
	int calls;
	// Each window handed to CreateSwapChainForHwnd, in call order, including the one that is
	// denied.
	std::vector<HWND> hwnds;

	// The same arithmetic as failing_device::slot: the offset+1 in the pointer-to-member, less
	// one, divided by the pointer size.
	template <typename M>
	static size_t
	slot(M pmf)
	{
		ptrdiff_t raw;
		std::memcpy(&raw, &pmf, sizeof(raw));
		return (size_t)(raw - 1) / sizeof(void *);
	}

	static HRESULT STDMETHODCALLTYPE
	create(IDXGIFactory4 *self, IUnknown *device, HWND hwnd, const DXGI_SWAP_CHAIN_DESC1 *desc,
	       const DXGI_SWAP_CHAIN_FULLSCREEN_DESC *fs, IDXGIOutput *output, IDXGISwapChain1 **out)
	{
		auto *f = reinterpret_cast<denying_factory *>(self);
		f->hwnds.push_back(hwnd);
		// Only the very first call is denied; every later call goes to the real factory.
		if (f->calls++ == 0) {
			return E_ACCESSDENIED;
		}
		return f->real->CreateSwapChainForHwnd(device, hwnd, desc, fs, output, out);
	}

	static HRESULT STDMETHODCALLTYPE
	associate(IDXGIFactory4 *self, HWND hwnd, UINT flags)
	{
		return reinterpret_cast<denying_factory *>(self)->real->MakeWindowAssociation(hwnd, flags);
	}

	// One over real; table keeps its copied slots.
	static denying_factory
	over(IDXGIFactory4 *real, std::vector<void *> &table)
	{
		// The table covers slots up to the higher of the two replaced ones. The caller owns it and
		// must keep it alive as long as the returned object is used, since vtbl points into it.
		table.assign(std::max(slot(&IDXGIFactory4::CreateSwapChainForHwnd),
		                      slot(&IDXGIFactory4::MakeWindowAssociation)) +
		                 1,
		             nullptr);
		std::memcpy(table.data(), *reinterpret_cast<void ***>(real), table.size() * sizeof(void *));
		table[slot(&IDXGIFactory4::CreateSwapChainForHwnd)] = reinterpret_cast<void *>(&create);
		table[slot(&IDXGIFactory4::MakeWindowAssociation)] = reinterpret_cast<void *>(&associate);
		return {table.data(), real, 0, {}};
	}
};

class D3D12Target : public ::testing::Test
{
protected:
	d3d12_test::device_set d;
	com_ref<IDXGIFactory4> factory;
	// The 96x64 window matches the size most tests pass to comp_d3d12_target_create.
	test_window window{96, 64};
	comp_d3d12_target *target = nullptr;

	void
	SetUp() override
	{
		ASSERT_NE(window.hwnd, nullptr);
		d3d12_test::make_device(d);
		ASSERT_TRUE(d.device);
		ASSERT_TRUE(SUCCEEDED(CreateDXGIFactory2(0, __uuidof(IDXGIFactory4), reinterpret_cast<void **>(factory.put()))));
	}

	void
	TearDown() override
	{
		// Runs even when a test leaves early on a failed ASSERT.
		comp_d3d12_target_destroy(&target);
	}

	// Clears the current back buffer and presents it.
	void
	present_once(comp_d3d12_target *t)
	{
		// Each call clears whichever buffer the swap chain currently has up, moving it from
		// PRESENT to RENDER_TARGET and back.
		const uint32_t i = comp_d3d12_target_get_current_index(t);
		ID3D12Resource *bb = comp_d3d12_target_get_back_buffer(t, i);
		ASSERT_NE(bb, nullptr);
		d3d12_test::transition(d.list.get(), bb, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
		// The target returns the RTV handle as an integer, which is wrapped into the D3D12 handle
		// type here.
		D3D12_CPU_DESCRIPTOR_HANDLE rtv = {(SIZE_T)comp_d3d12_target_get_rtv_handle(t, i)};
		const float c[4] = {0.0f, 1.0f, 0.0f, 1.0f};
		d.list->ClearRenderTargetView(rtv, c, 0, nullptr);
		d3d12_test::transition(d.list.get(), bb, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
		// The clear is submitted and waited on before the present.
		ASSERT_TRUE(d.submit_and_wait());
		EXPECT_EQ(comp_d3d12_target_present(t, 1), KVB_SUCCESS);
	}
};

TEST_F(D3D12Target, CreatesPresentsAndResizes)
{
	ASSERT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(), factory.get(), 96, 64, false,
	                                   &target),
	          KVB_SUCCESS);
	EXPECT_FALSE(comp_d3d12_target_has_child_window(target));
	EXPECT_EQ(comp_d3d12_target_get_present_hwnd(target), (void *)window.hwnd);
	for (uint32_t i = 0; i < 3; i++) {
		ID3D12Resource *bb = comp_d3d12_target_get_back_buffer(target, i);
		ASSERT_NE(bb, nullptr);
		EXPECT_EQ(bb->GetDesc().Width, 96u);
		EXPECT_EQ(bb->GetDesc().Format, DXGI_FORMAT_R8G8B8A8_UNORM);
	}
	// Three back buffers, so index 3 and a null target both give null.
	EXPECT_EQ(comp_d3d12_target_get_back_buffer(target, 3), nullptr);
	EXPECT_EQ(comp_d3d12_target_get_back_buffer(nullptr, 0), nullptr);
	EXPECT_NE(target->waitable, nullptr) << "late weave is on by default";

	present_once(target);
	present_once(target);

	// Kept to check that a resize to the current size leaves the buffers untouched.
	ID3D12Resource *before = comp_d3d12_target_get_back_buffer(target, 0);
	EXPECT_EQ(comp_d3d12_target_resize(target, 96, 64), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d12_target_get_back_buffer(target, 0), before) << "same size: buffers untouched";

	ASSERT_TRUE(d.submit_and_wait()); // the GPU holds no buffer across ResizeBuffers
	EXPECT_EQ(comp_d3d12_target_resize(target, 128, 80), KVB_SUCCESS);
	uint32_t w = 0, h = 0;
	comp_d3d12_target_get_size(target, &w, &h);
	EXPECT_EQ(w, 128u);
	EXPECT_EQ(h, 80u);
	// After the resize the buffers themselves are 128 wide, not only the recorded size.
	EXPECT_EQ(comp_d3d12_target_get_back_buffer(target, 0)->GetDesc().Width, 128u);
	present_once(target);
}

TEST_F(D3D12Target, NoFactoryFails)
{
	log_capture logs;
	// A null factory is refused before any swap chain is tried.
	EXPECT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(), nullptr, 96, 64, false, &target),
	          KVB_ERROR_D3D);
	EXPECT_EQ(target, nullptr);
	EXPECT_EQ(logs.count("comp_d3d12_target_create: no DXGI factory"), 1u);
}

TEST_F(D3D12Target, WindowWithASwapChainGetsAChildWindow)
{
	std::vector<void *> table;
	// The table must stay alive for the rest of the test, because fake's vtbl points into it.
	denying_factory fake = denying_factory::over(factory.get(), table);

	log_capture logs;
	ASSERT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(),
	                                   reinterpret_cast<IDXGIFactory4 *>(&fake), 96, 64, false, &target),
	          KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("already has a swapchain (E_ACCESSDENIED). Creating child window"), 1u);
	ASSERT_TRUE(comp_d3d12_target_has_child_window(target));
	HWND child = static_cast<HWND>(comp_d3d12_target_get_present_hwnd(target));
	ASSERT_NE(child, nullptr);
	// Two create calls: the denied one on the parent and the retry.
	ASSERT_EQ(fake.hwnds.size(), 2u);
	EXPECT_EQ(fake.hwnds[0], window.hwnd);
	EXPECT_EQ(fake.hwnds[1], child) << "the retry presents into the child";
	EXPECT_EQ(GetParent(child), window.hwnd);
	wchar_t cls[64] = {};
	GetClassNameW(child, cls, 64);
	EXPECT_STREQ(cls, L"CompD3D12ChildWindow");
	RECT rc = {};
	GetClientRect(child, &rc);
	EXPECT_EQ(rc.right, 96);
	EXPECT_EQ(rc.bottom, 64);
	present_once(target);

	// Only the child's client area is resized here.
	comp_d3d12_target_resize_child_window(target, 48, 32);
	GetClientRect(child, &rc);
	EXPECT_EQ(rc.right, 48);

	comp_d3d12_target_destroy(&target);
	EXPECT_FALSE(IsWindow(child)) << "destroy ends the child window";
}

// The child window's thread never gets its turn to make the window (the
// creation before it never finishes): the target is refused, and the thread
// is gone when creation returns, not left waiting with the freed record.
TEST_F(D3D12Target, AChildWindowThatIsNeverMadeFailsCreationAndLeavesNoThread)
{
	std::vector<void *> table;
	denying_factory fake = denying_factory::over(factory.get(), table);

	// Threads are counted before creation and compared after, so a child-window thread left
	// running shows up as an extra one.
	hvn_thread_census before, after;
	hvn_thread_census_take(&before);
	ASSERT_GE(before.count, 0);
	// Set only around this one creation and cleared right after, so later tests never see it.
	ASSERT_TRUE(SetEnvironmentVariableA("HVN_TEST_WINDOW_CREATE_STALL", "60000"));
	log_capture logs;
	const kvb_result ret = comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(),
	                                                reinterpret_cast<IDXGIFactory4 *>(&fake), 96, 64, false, &target);
	SetEnvironmentVariableA("HVN_TEST_WINDOW_CREATE_STALL", nullptr);
	EXPECT_EQ(ret, KVB_ERROR_D3D);
	EXPECT_EQ(target, nullptr);
	EXPECT_EQ(logs.count_containing("Child window thread failed to create HWND"), 1u);
	// The thread count has to come back to the earlier one.
	EXPECT_TRUE(hvn_thread_census_settle(&before, &after, 3000))
	    << before.count << " threads before, " << after.count << " after";
}

// Scripted stage-2 results, one per weave mark.
std::vector<int> g_script;
size_t g_script_at = 0;
int g_waits = 0;

int
scripted_wait(comp_d3d12_target *, uint32_t)
{
	g_waits++;
	return g_script_at < g_script.size() ? g_script[g_script_at++] : COMP_PRESENT_WAIT_REACHED;
}

TEST_F(D3D12Target, StaleStatisticsDisableTheStage2WaitAfterEightTimeOuts)
{
	constexpr int T = COMP_PRESENT_WAIT_TIMED_OUT, R = COMP_PRESENT_WAIT_REACHED, N = COMP_PRESENT_WAIT_NO_STATISTICS;
	struct
	{
		const char *label;
		std::vector<int> script;
		int32_t want_stale;
		size_t want_lines;
		int want_waits; // of 12 marks
	} const cases[] = {
	    {"eight in a row disable it", {T, T, T, T, T, T, T, T}, -1, 1, 8},
	    {"a reached count resets the run", {T, T, T, T, T, T, T, R, T, T, T, T}, 4, 0, 12},
	    {"no statistics leaves the run", {T, T, T, N, T, T, T, T, T}, -1, 1, 9},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		ASSERT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(), factory.get(), 96, 64, false,
		                                   &target),
		          KVB_SUCCESS);
		ASSERT_NE(target->waitable, nullptr);
		// The scripted function replaces the target's stage-2 wait, so each mark consumes one
		// script entry.
		target->present_wait = scripted_wait;
		present_once(target);
		target->pacing.last_present_count = 5; // frames queued before the next one
		g_script = c.script;
		g_script_at = 0;
		g_waits = 0;
		log_capture logs;
		// Twelve marks, more than any script, so a wait after the script ends would answer
		// REACHED.
		for (int i = 0; i < 12; i++) {
			comp_d3d12_target_weave_mark(target, 0, true, false);
		}
		EXPECT_EQ(comp_d3d12_target_stale_count(target), c.want_stale);
		EXPECT_EQ(logs.count_containing("Late-weave: frame statistics stale on this chain"), c.want_lines);
		EXPECT_EQ(g_waits, c.want_waits);
		// Destroyed per case, so the next case counts from a fresh target.
		comp_d3d12_target_destroy(&target);
	}
}

// Each target keeps its own pacing: one chain's stale statistics do not
// switch off the other's stage-2 wait, and a new target starts afresh.
TEST_F(D3D12Target, PacingStateIsPerTarget)
{
	test_window other{64, 48};
	comp_d3d12_target *second = nullptr;
	ASSERT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(), factory.get(), 96, 64, false,
	                                   &target),
	          KVB_SUCCESS);
	ASSERT_EQ(comp_d3d12_target_create(other.hwnd, d.device.get(), d.queue.get(), factory.get(), 64, 48, false,
	                                   &second),
	          KVB_SUCCESS);
	target->present_wait = scripted_wait;
	target->pacing.last_present_count = 5;
	// Eight timeouts in a row, the run that turns the first target's wait off.
	g_script = std::vector<int>(8, COMP_PRESENT_WAIT_TIMED_OUT);
	g_script_at = 0;
	for (int i = 0; i < 8; i++) {
		comp_d3d12_target_weave_mark(target, 0, true, false);
	}
	EXPECT_EQ(comp_d3d12_target_stale_count(target), -1);
	EXPECT_EQ(comp_d3d12_target_stale_count(second), 0);

	second->present_wait = scripted_wait;
	second->pacing.last_present_count = 5;
	g_script = {COMP_PRESENT_WAIT_TIMED_OUT};
	g_script_at = 0;
	g_waits = 0;
	// A single timeout on the second target counts 1 there, untouched by the first target's run.
	comp_d3d12_target_weave_mark(second, 0, true, false);
	EXPECT_EQ(g_waits, 1) << "the second target still waits";
	EXPECT_EQ(comp_d3d12_target_stale_count(second), 1);

	// Repaint tokens also count per target: two marks on the first leave the second at 0.
	comp_d3d12_target_repaint_mark(target, true);
	comp_d3d12_target_repaint_mark(target, true);
	EXPECT_EQ(target->pacing.repaint_tokens.load(), 2u);
	EXPECT_EQ(second->pacing.repaint_tokens.load(), 0u);
	comp_d3d12_target_destroy(&second);
}

// Run in a process of its own with HVN_LATE_WEAVE=0 and HVN_PRESENT_OPAQUE=1.
TEST_F(D3D12Target, LateWeaveOffHasNoWaitableAndTransparencyStaysOpaque)
{
	log_capture logs;
	ASSERT_EQ(comp_d3d12_target_create(window.hwnd, d.device.get(), d.queue.get(), factory.get(), 96, 64, true,
	                                   &target),
	          KVB_SUCCESS);
	// With late weave off, the swap chain gets no flags, no waitable and no composition device.
	EXPECT_EQ(target->swap_chain_flags, 0u);
	EXPECT_EQ(target->waitable, nullptr);
	EXPECT_EQ(target->dcomp_device, nullptr);
	EXPECT_EQ(logs.count_containing("HVN_PRESENT_OPAQUE: HWND flip-model opaque present"), 1u);
	target->present_wait = scripted_wait;
	target->pacing.last_present_count = 5;
	g_waits = 0;
	// The scripted wait is installed and a frame count set, so only the missing waitable can
	// explain a zero count of waits.
	comp_d3d12_target_weave_mark(target, 0, true, false);
	EXPECT_EQ(g_waits, 0) << "without the waitable the mark does no stage-2 wait";
	present_once(target);
}

} // namespace
