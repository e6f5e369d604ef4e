// The D3D12 display processor of the simulated display on vkd3d: a small
// known atlas in, a few output pixels checked per output mode (the same
// golden pixels as its D3D11 and Vulkan siblings), the zero-descriptor
// refusal, the log-only zone mask and the plug-in's table.
#include "sim_display.h"
#include "sim_display_dp_d3d12.h"
#include "sim_display_plugin.h"

#include "d3d12_test_device.h"
#include "log_capture.h"
#include "sim_display_golden.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using namespace sim_golden;
using d3d12_test::com_ref;

// Fixture whose SetUp makes a device set with two one-slot descriptor heaps, one shader-visible
// for the atlas SRV and one for the target's RTV. Each draw call rewrites slot 0 of both heaps, so
// a draw's views last only until the next draw. TearDown destroys the processor and puts the
// plug-in-wide output mode back to anaglyph, so the next case starts from the same mode.
class SimDisplayD3D12 : public ::testing::Test
{
protected:
	// Holds the device, queue and command list; draw records on d.list and d.submit_and_wait runs
	// it.
	d3d12_test::device_set d;
	// Stays null in tests that never call create_processor; TearDown passes its address to
	// kvb_dp_d3d12_destroy either way.
	kvb_display_processor_d3d12 *dp = nullptr;
	com_ref<ID3D12DescriptorHeap> srv_heap;
	com_ref<ID3D12DescriptorHeap> rtv_heap;

	void
	SetUp() override
	{
		// A test without a device stops here, because ASSERT_TRUE in SetUp ends the test before
		// any heap is made.
		d3d12_test::make_device(d);
		ASSERT_TRUE(d.device);
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
		hd.NumDescriptors = 1;
		// Only a shader-visible heap yields a usable GPU descriptor handle, and draw passes that
		// handle to the processor.
		hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
		ASSERT_TRUE(SUCCEEDED(d.device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                                    reinterpret_cast<void **>(srv_heap.put()))));
		// RTV heaps may not be shader-visible in D3D12, so the flag is cleared while
		// NumDescriptors stays 1.
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
		hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
		ASSERT_TRUE(SUCCEEDED(d.device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                                    reinterpret_cast<void **>(rtv_heap.put()))));
	}

	void
	TearDown() override
	{
		// The processor is destroyed first, then the mode is reset, because the mode is plug-in
		// state and outlives this fixture.
		kvb_dp_d3d12_destroy(&dp);
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	}

	void
	create_processor()
	{
		// Passes the test device and queue and nullptr as the third argument; 0 means success, and
		// ASSERT stops the test if creation fails.
		ASSERT_EQ(sim_display_dp_factory_d3d12(d.device.get(), d.queue.get(), nullptr, &dp), 0);
		ASSERT_NE(dp, nullptr);
	}

	// Makes a one-mip RGBA8 2D texture in a default heap, created directly in the given state. It
	// uses EXPECT rather than ASSERT because gtest's ASSERT can only return from void functions,
	// so a failure yields an empty com_ref.
	com_ref<ID3D12Resource>
	texture(uint32_t w, uint32_t h, D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state)
	{
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC rd = {};
		rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		rd.Width = w;
		rd.Height = h;
		rd.DepthOrArraySize = 1;
		rd.MipLevels = 1;
		rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		rd.SampleDesc.Count = 1;
		rd.Flags = flags;
		com_ref<ID3D12Resource> t;
		EXPECT_TRUE(SUCCEEDED(d.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr,
		                                                       __uuidof(ID3D12Resource),
		                                                       reinterpret_cast<void **>(t.put()))));
		return t;
	}

	// The golden atlas of cols x rows 8 x 8 tiles, in PIXEL_SHADER_RESOURCE.
	com_ref<ID3D12Resource>
	make_atlas(uint32_t cols, uint32_t rows, const char *pattern)
	{
		// The atlas has no render-target flag and stays in PIXEL_SHADER_RESOURCE before and after
		// the fill, which is the state the processor samples it in.
		com_ref<ID3D12Resource> atlas =
		    texture(cols * 8, rows * 8, D3D12_RESOURCE_FLAG_NONE, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		const std::vector<uint8_t> px = atlas_pixels(cols, rows, pattern);
		const uint32_t w = cols * 8;
		// The callback indexes the upright RGBA8 rows of atlas_pixels. With cols 2, w is 16, so
		// texel (9, 3) reads bytes (3 * 16 + 9) * 4 = 228 to 231.
		d3d12_test::fill(d, atlas.get(), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, [&](uint32_t x, uint32_t y) {
			const size_t i = ((size_t)y * w + x) * 4;
			return d3d12_test::rgba8{px[i], px[i + 1], px[i + 2], px[i + 3]};
		});
		return atlas;
	}

	// Records the processor's draw of atlas over a tw x th target and reads
	// the target back; srv_zero hands it descriptor 0.
	std::vector<uint8_t>
	draw(ID3D12Resource *atlas, uint32_t cols, uint32_t rows, uint32_t tw, uint32_t th, bool srv_zero = false)
	{
		// The target is created in RENDER_TARGET, so the clear and the processor's draw need no
		// barrier, and read_back is told that same state.
		com_ref<ID3D12Resource> target =
		    texture(tw, th, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET);
		D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
		d.device->CreateRenderTargetView(target.get(), nullptr, rtv);
		const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
		// The clear is all zeros, alpha included, so any pixel the processor leaves alone reads
		// back as {0, 0, 0, 0}.
		d.list->ClearRenderTargetView(rtv, clear, 0, nullptr);
		D3D12_SHADER_RESOURCE_VIEW_DESC sd = {};
		sd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
		sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
		sd.Texture2D.MipLevels = 1;
		// Overwrites SRV slot 0 with a view of this atlas, so every draw samples only its own
		// atlas.
		d.device->CreateShaderResourceView(atlas, &sd, srv_heap->GetCPUDescriptorHandleForHeapStart());
		ID3D12DescriptorHeap *heaps[] = {srv_heap.get()};
		// The heap is bound before the processor records its commands, so the GPU handle below
		// refers to a descriptor in a bound heap.
		d.list->SetDescriptorHeaps(1, heaps);
		// srv_zero replaces the real GPU handle with 0, the case the processor refuses.
		const uint64_t gpu = srv_zero ? 0 : srv_heap->GetGPUDescriptorHandleForHeapStart().ptr;
		// The tile size is 8 x 8 as built by atlas_pixels. The target goes in twice: as the RTV's
		// CPU handle value and as the resource pointer. The last four values cover the whole tw x
		// th target from 0, 0.
		kvb_dp_d3d12_process_atlas(dp, d.list.get(), atlas, gpu, (uint64_t)rtv.ptr, (uint64_t)(uintptr_t)target.get(),
		                           8, 8, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM, tw, th, 0, 0, tw, th);
		// The list is submitted and waited on before read_back, so the read sees the finished
		// draw.
		EXPECT_TRUE(d.submit_and_wait());
		return d3d12_test::read_back(d, target.get(), D3D12_RESOURCE_STATE_RENDER_TARGET);
	}
};

// Puts the D3D12 SBS case first, then the shared cases, then the interlaced case this processor
// does not implement.
std::vector<golden_case>
golden_cases()
{
	std::vector<golden_case> cases = {
	    // The cropped-SBS layout (one column, two rows) shows view 0 above
	    // view 1, as the atlas lies.
	    {"SBS, 1x2 atlas", SIM_DISPLAY_OUTPUT_SBS, 1, 2, 8, 16,
	     {{1, 2, A[0]}, {6, 2, B[0]}, {1, 13, A[1]}, {6, 13, B[1]}}},
	};
	for (golden_case &c : shared_golden_cases()) {
		cases.push_back(std::move(c));
	}
	// Interlaced output is expected to match the shared anaglyph case probe for probe, because the
	// processor falls back to anaglyph.
	cases.push_back({"interlaced falls back to anaglyph", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	                 {{1, 4, anaglyph(A[0], A[1])}, {14, 4, anaglyph(B[0], B[1])}}});
	return cases;
}

TEST_F(SimDisplayD3D12, GoldenPixelsPerOutputMode)
{
	// Capture starts before creation and spans every case, so the one interlaced draw must log its
	// fallback warning exactly once.
	log_capture logs;
	create_processor();
	for (const auto &c : golden_cases()) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		com_ref<ID3D12Resource> atlas = make_atlas(c.cols, c.rows, c.pattern);
		const std::vector<uint8_t> px = draw(atlas.get(), c.cols, c.rows, c.tw, c.th);
		// The readback must hold exactly tw * th RGBA8 pixels, for example 16 * 8 * 4 = 512 bytes
		// for a 2x1 case.
		ASSERT_EQ(px.size(), (size_t)c.tw * c.th * 4);
		std::vector<int> wide(px.begin(), px.end());
		check_pixels(wide, c.tw, c.probes);
	}
	EXPECT_EQ(logs.count_containing("interlaced output not implemented on D3D12 yet"), 1u);
}

TEST_F(SimDisplayD3D12, ZeroAtlasDescriptorSkipsTheDrawAndSaysSoOnce)
{
	create_processor();
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_SBS);
	com_ref<ID3D12Resource> atlas = make_atlas(2, 1, "AAAABBBB");
	// Capture starts after creation, so only messages from the two refused draws are counted.
	log_capture logs;
	// Two draws with descriptor 0: each must leave the target cleared, and the warning must appear
	// only once across both.
	for (int i = 0; i < 2; i++) {
		const std::vector<uint8_t> px = draw(atlas.get(), 2, 1, 16, 8, true);
		ASSERT_FALSE(px.empty());
		// Pixel (1, 4) of the 16-wide target lies inside view 0's A band, so anything drawn would
		// show there instead of zeros.
		EXPECT_EQ(d3d12_test::pixel(px, 16, 1, 4), (d3d12_test::rgba8{0, 0, 0, 0})) << "nothing drawn";
	}
	EXPECT_EQ(logs.count_containing("atlas SRV GPU handle is 0"), 1u);
}

// The mask's content is never read (the handle here names nothing), yet a
// published mask keeps rearranging modes position-preserving.
TEST_F(SimDisplayD3D12, PublishedMaskTurnsQuadIntoAnaglyphUntilCleared)
{
	// In quad mode, a published mask makes the output the anaglyph of views 0 and 1 at the same
	// positions. Clearing the mask brings back the quad probes of the shared case.
	create_processor();
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	com_ref<ID3D12Resource> atlas = make_atlas(2, 2, "AAAABBBB");
	log_capture logs;
	// Arguments are the mask handle, the mask size, the screen rectangle and a sequence number; a
	// zero handle is refused.
	EXPECT_FALSE(kvb_dp_d3d12_publish_local_zone_mask(dp, 0, 16, 16, 0, 0, 16, 16, 1)) << "no mask";
	// A non-zero handle with a zero mask width is also refused.
	EXPECT_FALSE(kvb_dp_d3d12_publish_local_zone_mask(dp, 0x1234, 0, 16, 0, 0, 16, 16, 1)) << "no size";
	// 0x1234 names no resource, yet it is accepted, because only the sizes and the rectangle are
	// logged.
	ASSERT_TRUE(kvb_dp_d3d12_publish_local_zone_mask(dp, 0x1234, 16, 16, 0, 0, 16, 16, 3));
	EXPECT_EQ(logs.count_containing("SIM ZONE PUBLISH (D3D12): mask=16x16 screen=(0,0 16x16)"), 1u);
	std::vector<uint8_t> px = draw(atlas.get(), 2, 2, 16, 16);
	std::vector<int> wide(px.begin(), px.end());
	// With the mask set, (14, 12) in the lower half shows the anaglyph of B[0] and B[1] rather
	// than quad's B[3].
	check_pixels(wide, 16, {{1, 2, anaglyph(A[0], A[1])}, {14, 12, anaglyph(B[0], B[1])}});

	// After clearing, (1, 12) and (14, 12) show views 2 and 3 again, as in the shared quad case.
	ASSERT_TRUE(kvb_dp_d3d12_clear_local_zone_mask(dp));
	px = draw(atlas.get(), 2, 2, 16, 16);
	wide.assign(px.begin(), px.end());
	check_pixels(wide, 16, {{1, 12, A[2]}, {14, 12, B[3]}});
}

TEST_F(SimDisplayD3D12, TableAndRefusals)
{
	kvb_display_processor_d3d12 *none = nullptr;
	log_capture logs;
	// A null device is refused with KVB_ERROR_DEVICE_CREATION_FAILED; the out-pointer stays null
	// and the exact message is logged once.
	EXPECT_EQ(sim_display_dp_factory_d3d12(nullptr, nullptr, nullptr, &none), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(logs.count("sim_display D3D12: device required for display processor"), 1u);
	// A device with no out-pointer fails the same way, before create_processor fills dp for the
	// later checks.
	EXPECT_EQ(sim_display_dp_factory_d3d12(d.device.get(), nullptr, nullptr, nullptr), KVB_ERROR_DEVICE_CREATION_FAILED);

	create_processor();
	// The table reports a struct_size of 200, and these three entries are left null.
	EXPECT_EQ(dp->struct_size, 200u);
	EXPECT_EQ(dp->set_output_format, nullptr);
	EXPECT_EQ(dp->get_window_metrics, nullptr);
	EXPECT_EQ(dp->request_display_mode, nullptr);
	// The forward horizon before each weave is taken; the first non-zero one
	// is reported once, in microseconds.
	EXPECT_TRUE(kvb_dp_d3d12_set_forward_horizon(dp, 0));
	// The zero horizon logs nothing. The horizon 12500000 ns is reported as 12500000 / 1000 =
	// 12500 us, and the 9000000 that follows adds no line.
	EXPECT_TRUE(kvb_dp_d3d12_set_forward_horizon(dp, 12500000ull));
	EXPECT_TRUE(kvb_dp_d3d12_set_forward_horizon(dp, 9000000ull));
	EXPECT_EQ(logs.count_containing("sim_display D3D12: forward horizon"), 1u);
	EXPECT_EQ(logs.count_containing("sim_display D3D12: forward horizon 12500 us taken"), 1u);
	kvb_eye_positions eyes = {};
	// Predicted eye positions are answered with true into a zeroed struct.
	EXPECT_TRUE(kvb_dp_d3d12_get_predicted_eye_positions(dp, &eyes));
	// The creation line is counted once, because capture started before create_processor.
	EXPECT_EQ(logs.count_containing("Created sim display D3D12 processor (all 7 PSOs)"), 1u);
}

} // namespace
