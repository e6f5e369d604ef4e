// SDL's D3D12 GPU backend with the bridges. Under Wine the device comes
// from vkd3d; where SDL cannot create it there, every case here is skipped
// with SDL's reason (the probe's self-test runs the owned weave for real).
#include "sdl_bridge_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using sdl_bridge_test::device_handle;

// A properties set passed in by the caller is written to and left for the caller to destroy;
// otherwise a temporary set is made here. Both DXIL and DXBC shader support are declared, and the
// backend is chosen by name.
device_handle
d3d12_device(SDL_PropertiesID extra = 0)
{
	SDL_PropertiesID props = extra != 0 ? extra : SDL_CreateProperties();
	SDL_SetBooleanProperty(props, SDL_PROP_GPU_DEVICE_CREATE_SHADERS_DXIL_BOOLEAN, true);
	SDL_SetBooleanProperty(props, SDL_PROP_GPU_DEVICE_CREATE_SHADERS_DXBC_BOOLEAN, true);
	SDL_SetStringProperty(props, SDL_PROP_GPU_DEVICE_CREATE_NAME_STRING, "direct3d12");
	// vkd3d has no debug layer, which SDL's debug mode (the default) requires.
	SDL_SetBooleanProperty(props, SDL_PROP_GPU_DEVICE_CREATE_DEBUGMODE_BOOLEAN, false);
	device_handle device(SDL_CreateGPUDeviceWithProperties(props));
	// Only a set created here is destroyed.
	if (extra == 0) {
		SDL_DestroyProperties(props);
	}
	return device;
}

// Looks up a bridge table pointer by key in the device's properties; null when the key is absent.
template <typename T>
const T *
table(SDL_GPUDevice *device, const char *key)
{
	return static_cast<const T *>(SDL_GetPointerProperty(SDL_GetGPUDeviceProperties(device), key, nullptr));
}

// One device for the whole suite: vkd3d takes seconds to create one.
class SdlD3d12 : public ::testing::Test
{
protected:
	static void
	SetUpTestSuite()
	{
		if (SDL_Init(SDL_INIT_VIDEO)) {
			shared_ = new device_handle(d3d12_device());
			// Read right after creation so a skip can report SDL's reason. If SDL_Init fails,
			// shared_ stays null, reason_ stays empty, and every case skips.
			reason_ = SDL_GetError();
		}
	}
	static void
	TearDownTestSuite()
	{
		// Deleting the handle waits for the GPU and destroys the device before SDL_Quit shuts SDL
		// down.
		delete shared_;
		shared_ = nullptr;
		SDL_Quit();
	}
	void
	SetUp() override
	{
		// Skips both when the suite made no handle and when the handle holds a null device.
		if (shared_ == nullptr || !*shared_) {
			GTEST_SKIP() << "SDL's D3D12 backend cannot create a device here: " << reason_;
		}
	}
	SDL_GPUDevice *
	device() const
	{
		return shared_->get();
	}

	// Shared by every case in the suite, so state one case leaves on the device is seen by the
	// next.
	static device_handle *shared_;
	static std::string reason_;
};

device_handle *SdlD3d12::shared_ = nullptr;
std::string SdlD3d12::reason_;

// Every record begins with a 32-bit version. The functions are read from record + 2, which is 8
// bytes in: a uint32 padded to 8-byte pointer alignment.
TEST_F(SdlD3d12, PublishesTheDeviceAndEveryTable)
{
	SDL_PropertiesID props = SDL_GetGPUDeviceProperties(device());
	EXPECT_NE(SDL_GetPointerProperty(props, GLIMVEX_PROP_D3D12_DEVICE, nullptr), nullptr);
	EXPECT_TRUE(SDL_GetBooleanProperty(props, GLIMVEX_PROP_GPU_MULTISAMPLE_READ, false));
	EXPECT_EQ(SDL_GetPropertyType(props, GLIMVEX_PROP_GPU_VENDOR_ID), SDL_PROPERTY_TYPE_NUMBER);
	struct row
	{
		const char *key;
		uint32_t version;
		size_t functions;
	} rows[] = {
	    {GLIMVEX_PROP_D3D12_BRIDGE, 2, 2},     {GLIMVEX_PROP_D3D12_TEXTURE, 1, 2},
	    {GLIMVEX_PROP_D3D12_COMPUTE, 1, 1},    {GLIMVEX_PROP_D3D12_PRESENT, 1, 1},
	    {GLIMVEX_PROP_D3D12_XR, 1, 4},         {GLIMVEX_PROP_D3D12_TIMESTAMPS, 1, 5},
	    {GLIMVEX_PROP_D3D12_OWNED_WEAVE, 1, 1}, {GLIMVEX_PROP_D3D12_GEOMETRY, 1, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.key);
		const auto *record = static_cast<const uint32_t *>(SDL_GetPointerProperty(props, r.key, nullptr));
		ASSERT_NE(record, nullptr);
		EXPECT_EQ(record[0], r.version);
		// A version padded to pointer alignment, then the functions.
		const void *const *functions = reinterpret_cast<const void *const *>(record + 2);
		for (size_t i = 0; i < r.functions; i++) {
			EXPECT_NE(functions[i], nullptr) << "member " << i;
		}
	}
	EXPECT_FALSE(SDL_HasProperty(props, GLIMVEX_PROP_VULKAN_BRIDGE));
}

// The first DXGI adapter's LUID is the reference. The failing rows change its low or high part by
// one, so they should name no adapter on this machine.
TEST_F(SdlD3d12, RequiredAdapterLuid)
{
	// The LUID of the adapter this machine has, from DXGI.
	IDXGIFactory1 *factory = nullptr;
	ASSERT_TRUE(SUCCEEDED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))));
	IDXGIAdapter1 *adapter = nullptr;
	ASSERT_TRUE(SUCCEEDED(factory->EnumAdapters1(0, &adapter)));
	DXGI_ADAPTER_DESC1 desc = {};
	adapter->GetDesc1(&desc);
	adapter->Release();
	factory->Release();

	struct row
	{
		const char *label;
		bool require;
		Sint64 low, high;
		bool created;
	} rows[] = {
	    {"not required: numbers ignored", false, 0x7777, 0x1234, true},
	    {"required, this adapter", true, (Sint64)desc.AdapterLuid.LowPart, (Sint64)desc.AdapterLuid.HighPart, true},
	    {"required, no such adapter", true, (Sint64)desc.AdapterLuid.LowPart + 1, (Sint64)desc.AdapterLuid.HighPart,
	     false},
	    {"required, other high part", true, (Sint64)desc.AdapterLuid.LowPart, (Sint64)desc.AdapterLuid.HighPart - 1,
	     false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		SDL_PropertiesID props = SDL_CreateProperties();
		// The LUID numbers are set in every row. In the first row they are arbitrary and must be
		// ignored, because require is false.
		SDL_SetBooleanProperty(props, GLIMVEX_PROP_D3D12_REQUIRE_ADAPTER_LUID, r.require);
		SDL_SetNumberProperty(props, GLIMVEX_PROP_D3D12_ADAPTER_LUID_LOW, r.low);
		SDL_SetNumberProperty(props, GLIMVEX_PROP_D3D12_ADAPTER_LUID_HIGH, r.high);
		// Each row creates its own device alongside the shared one, and it is destroyed at the end
		// of the iteration.
		device_handle device = d3d12_device(props);
		SDL_DestroyProperties(props);
		EXPECT_EQ((bool)device, r.created) << SDL_GetError();
		if (!r.created) {
			// A refused creation leaves this exact error text.
			EXPECT_STREQ(SDL_GetError(), "Required native display D3D12 adapter is unavailable");
		}
	}
}

TEST_F(SdlD3d12, TimestampCountsAndRanges)
{
	const auto *ts = table<glimvex_d3d12_timestamps>(device(), GLIMVEX_PROP_D3D12_TIMESTAMPS);
	ASSERT_NE(ts, nullptr);
	struct create_row
	{
		Uint32 count;
		bool ok;
	} creates[] = {{0, false}, {1, true}, {4096, true}, {4097, false}};
	// Counts from 1 to 4096 are accepted; 0 and 4097 are refused.
	for (const create_row &r : creates) {
		SCOPED_TRACE(r.count);
		// Seeded with 77 so the test can tell that a refusal left frequency unchanged.
		Uint64 frequency = 77;
		Glimvex_D3D12_Timestamps *set = ts->CreateTimestamps(device(), r.count, &frequency);
		EXPECT_EQ(set != nullptr, r.ok);
		// A refusal writes nothing; a set comes with the queue's frequency.
		if (r.ok) {
			EXPECT_NE(frequency, 0u);
		} else {
			EXPECT_EQ(frequency, 77u);
		}
		// Also called with null after a refusal, so DestroyTimestamps must accept null.
		ts->DestroyTimestamps(set);
	}
	Uint64 frequency = 0;
	// A null device and a null frequency pointer are each refused.
	EXPECT_EQ(ts->CreateTimestamps(nullptr, 16, &frequency), nullptr);
	EXPECT_EQ(ts->CreateTimestamps(device(), 16, nullptr), nullptr);

	Glimvex_D3D12_Timestamps *set = ts->CreateTimestamps(device(), 16, &frequency);
	ASSERT_NE(set, nullptr);
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device());
	struct range_row
	{
		Uint32 first, count;
		bool ok;
	} ranges[] = {{10, 6, true}, {10, 7, false}, {0, 0, false}, {16, 1, false}, {0, 16, true}};
	// A range must be non-empty and inside the 16 slots. 10+6 ends at 16 and passes, 10+7 ends at
	// 17 and fails, count 0 fails, first 16 is past the end, and 0+16 covers the whole set.
	for (const range_row &r : ranges) {
		SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count));
		EXPECT_EQ(ts->ResolveTimestamps(cb, set, r.first, r.count), r.ok);
	}
	// Slot 16 is one past the last of 16 slots, and a null command buffer is refused.
	EXPECT_FALSE(ts->WriteTimestamp(cb, set, 16));
	EXPECT_FALSE(ts->WriteTimestamp(nullptr, set, 0));
	// Two timestamps are written and resolved in the same command buffer before it is submitted,
	// and read back only after the wait.
	ASSERT_TRUE(ts->WriteTimestamp(cb, set, 0));
	ASSERT_TRUE(ts->WriteTimestamp(cb, set, 1));
	ASSERT_TRUE(ts->ResolveTimestamps(cb, set, 0, 2));
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device(), cb));
	Uint64 ticks[2] = {};
	// Slots 15 and 16 overrun the set, and a null output array is refused.
	EXPECT_FALSE(ts->ReadTimestamps(set, 15, 2, ticks));
	EXPECT_FALSE(ts->ReadTimestamps(set, 0, 2, nullptr));
	ASSERT_TRUE(ts->ReadTimestamps(set, 0, 2, ticks));
	EXPECT_LE(ticks[0], ticks[1]);
	ts->DestroyTimestamps(set);
	ts->DestroyTimestamps(nullptr);
}

// Records the last call's extent and format, and holds the value the callback returns.
struct weave_log
{
	int calls = 0;
	Uint32 width = 0, height = 0, format = 0;
	bool result = true;
};

// Ignores the command list and both resources and returns log->result, so the test decides what
// OwnedWeave reports.
bool SDLCALL
record_weave(void *user, ID3D12GraphicsCommandList *, ID3D12Resource *, ID3D12Resource *, Uint32 w, Uint32 h,
             Uint32 format)
{
	auto *log = static_cast<weave_log *>(user);
	log->calls++;
	log->width = w;
	log->height = h;
	log->format = format;
	return log->result;
}

TEST_F(SdlD3d12, OwnedWeaveRefusalsNeverCallTheCallback)
{
	const auto *ow = table<glimvex_d3d12_owned_weave_bridge>(device(), GLIMVEX_PROP_D3D12_OWNED_WEAVE);
	ASSERT_NE(ow, nullptr);
	const SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
	SDL_GPUTexture *source =
	    sdl_bridge_test::make_texture(device(), 128, 48, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage);
	SDL_GPUTexture *target =
	    sdl_bridge_test::make_texture(device(), 64, 48, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage);
	SDL_GPUTexture *rgba =
	    sdl_bridge_test::make_texture(device(), 64, 48, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM, usage);
	ASSERT_TRUE(source != nullptr && target != nullptr && rgba != nullptr);
	// Each argument refusal below gives this single message, whatever the fault.
	const char *text = "Native PQ weave requires distinct app-owned BGRA 2W/H and W/H textures";
	const char *in_pass = "Native interop is not allowed inside an SDL render, compute or copy pass";
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device());
	weave_log log;
	struct row
	{
		const char *label;
		SDL_GPUTexture *source, *target;
		Uint32 w, h;
		const char *text;
	} rows[] = {
	    {"aliased", source, source, 64, 48, text},   {"RGBA target", source, rgba, 64, 48, text},
	    {"odd width", source, target, 63, 48, text}, {"odd height", source, target, 64, 47, text},
	    {"wrong extent", source, target, 32, 48, text}, {"no target", source, nullptr, 64, 48, text},
	};
	// The target is 64x48 and the source 128x48, so W=64 and H=48 pass. 63 and 47 are odd, and 32
	// does not match the textures. The aliased row uses one texture twice, and the RGBA row breaks
	// the BGRA rule.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_FALSE(ow->OwnedWeave(cb, r.source, r.target, r.w, r.h, record_weave, &log));
		EXPECT_STREQ(SDL_GetError(), r.text);
	}
	// No refusal reached the callback.
	EXPECT_EQ(log.calls, 0);

	// Inside an open pass: refused before anything is recorded.
	for (int kind : {0, 1}) {
		// kind 0 opens a copy pass and kind 1 a compute pass on cb. Each is ended when pass leaves
		// scope at the end of the iteration.
		SCOPED_TRACE(kind);
		sdl_bridge_test::open_pass pass(cb, kind, nullptr);
		ASSERT_TRUE(pass.open());
		EXPECT_FALSE(ow->OwnedWeave(cb, source, target, 64, 48, record_weave, &log));
		EXPECT_STREQ(SDL_GetError(), in_pass);
	}
	EXPECT_EQ(log.calls, 0);

	// Accepted: one call with W, H and BGRA8; the callback's result comes back.
	for (bool result : {true, false}) {
		log.result = result;
		// OwnedWeave passes the callback's result back, so both true and false return.
		EXPECT_EQ(ow->OwnedWeave(cb, source, target, 64, 48, record_weave, &log), result);
	}
	EXPECT_EQ(log.calls, 2);
	EXPECT_EQ(log.width, 64u);
	EXPECT_EQ(log.height, 48u);
	// The callback gets a DXGI format number. 87 is DXGI_FORMAT_B8G8R8A8_UNORM, matching the BGRA8
	// textures.
	EXPECT_EQ(log.format, 87u);
	// cb is submitted and waited on before the textures it refers to are released.
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device(), cb));
	SDL_ReleaseGPUTexture(device(), rgba);
	SDL_ReleaseGPUTexture(device(), target);
	SDL_ReleaseGPUTexture(device(), source);
}

// Stores the count it receives, so the test sees whether it ran and with how many resources.
bool SDLCALL
compute_noop(void *user, ID3D12GraphicsCommandList *, ID3D12Resource **, Uint32 count)
{
	*static_cast<Uint32 *>(user) = count;
	return true;
}

TEST_F(SdlD3d12, NativeComputeAndCopiesCheckTheirArguments)
{
	const auto *compute = table<glimvex_d3d12_compute_bridge>(device(), GLIMVEX_PROP_D3D12_COMPUTE);
	const auto *bridge = table<glimvex_d3d12_bridge>(device(), GLIMVEX_PROP_D3D12_BRIDGE);
	const auto *geometry = table<glimvex_d3d12_geometry_bridge>(device(), GLIMVEX_PROP_D3D12_GEOMETRY);
	const auto *texture = table<glimvex_d3d12_texture_bridge>(device(), GLIMVEX_PROP_D3D12_TEXTURE);
	const auto *xr = table<glimvex_d3d12_xr_bridge>(device(), GLIMVEX_PROP_D3D12_XR);
	ASSERT_TRUE(compute && bridge && geometry && texture && xr);
	auto *native = static_cast<ID3D12Device *>(
	    SDL_GetPointerProperty(SDL_GetGPUDeviceProperties(device()), GLIMVEX_PROP_D3D12_DEVICE, nullptr));
	ASSERT_NE(native, nullptr);

	SDL_GPUTexture *readable = sdl_bridge_test::make_texture(device(), 16, 16, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
	                                                         SDL_GPU_TEXTUREUSAGE_SAMPLER);
	SDL_GPUTexture *writable = sdl_bridge_test::make_texture(device(), 16, 16, SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
	                                                         SDL_GPU_TEXTUREUSAGE_COMPUTE_STORAGE_WRITE);
	SDL_GPUBuffer *buffer8 = sdl_bridge_test::make_buffer(device(), 8, SDL_GPU_BUFFERUSAGE_VERTEX);
	ASSERT_TRUE(readable && writable && buffer8);

	// Native resources on SDL's device.
	auto committed = [&](const D3D12_RESOURCE_DESC &desc) {
		D3D12_HEAP_PROPERTIES heap = {};
		heap.Type = D3D12_HEAP_TYPE_DEFAULT;
		ID3D12Resource *r = nullptr;
		native->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                IID_PPV_ARGS(&r));
		return r;
	};
	D3D12_RESOURCE_DESC buffer_desc = {};
	buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
	buffer_desc.Width = 64;
	buffer_desc.Height = 1;
	buffer_desc.DepthOrArraySize = 1;
	buffer_desc.MipLevels = 1;
	buffer_desc.SampleDesc.Count = 1;
	buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
	ID3D12Resource *native_buffer = committed(buffer_desc);
	D3D12_RESOURCE_DESC tex_desc = {};
	tex_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	tex_desc.Width = 16;
	tex_desc.Height = 16;
	tex_desc.DepthOrArraySize = 1;
	tex_desc.MipLevels = 1;
	tex_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	tex_desc.SampleDesc.Count = 1;
	ID3D12Resource *native_tex = committed(tex_desc);
	// The same description at width 32, so its extent differs from the 16x16 SDL textures.
	tex_desc.Width = 32;
	ID3D12Resource *native_wide = committed(tex_desc);
	ASSERT_TRUE(native_buffer && native_tex && native_wide);

	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device());
	Uint32 seen = 0;
	// Eight readable textures and one writable at index 8, so only the count can make this row
	// fail.
	SDL_GPUTexture *nine[9] = {readable, readable, readable, readable, readable, readable, readable, readable, writable};
	SDL_GPUTexture *pair[2] = {readable, writable};
	SDL_GPUTexture *alias[2] = {writable, writable};
	SDL_GPUTexture *no_write[2] = {writable, readable};
	struct compute_row
	{
		const char *label;
		SDL_GPUTexture *const *textures;
		Uint32 count, output;
		const char *text;
	} computes[] = {
	    {"count 9", nine, 9, 8, "Invalid native compute dispatch"},
	    {"output index = count", pair, 2, 2, "Invalid native compute dispatch"},
	    {"alias", alias, 2, 0, "Native compute texture alias"},
	    {"output not writable", no_write, 2, 1, "Native compute requires single-mip 2D textures and a writable output"},
	};
	for (const compute_row &r : computes) {
		SCOPED_TRACE(r.label);
		EXPECT_FALSE(compute->DispatchNative(cb, r.textures, r.count, r.output, compute_noop, &seen));
		EXPECT_STREQ(SDL_GetError(), r.text);
	}
	// Refused dispatches never reach the callback. The accepted pair calls it with count 2.
	EXPECT_EQ(seen, 0u);
	EXPECT_TRUE(compute->DispatchNative(cb, pair, 2, 1, compute_noop, &seen)) << SDL_GetError();
	EXPECT_EQ(seen, 2u);

	const char *copy_text = "Native texture copy requires matching single-mip 2D textures";
	// native_wide is 32 wide against a 16-wide SDL texture.
	EXPECT_FALSE(texture->ExportTexture(cb, readable, native_wide));
	EXPECT_STREQ(SDL_GetError(), copy_text);
	EXPECT_FALSE(xr->ExportXrColor(cb, readable, native_tex)); // no render-target flag
	EXPECT_STREQ(SDL_GetError(), copy_text);
	// A null native resource gives a different message from a mismatch.
	EXPECT_FALSE(texture->ExportTexture(cb, readable, nullptr));
	EXPECT_STREQ(SDL_GetError(), "Invalid Glimvex texture copy");
	EXPECT_TRUE(texture->ExportTexture(cb, readable, native_tex)) << SDL_GetError();
	EXPECT_TRUE(texture->ImportTexture(cb, native_tex, readable)) << SDL_GetError();

	// CopyToExternal refuses 6 of the buffer's 8 bytes and accepts 8, while CopyNativeBuffer below
	// accepts 6.
	EXPECT_FALSE(geometry->CopyToExternal(cb, buffer8, native_buffer, 6));
	EXPECT_STREQ(SDL_GetError(), "Invalid Glimvex geometry copy");
	EXPECT_TRUE(geometry->CopyToExternal(cb, buffer8, native_buffer, 8)) << SDL_GetError();
	EXPECT_TRUE(bridge->CopyNativeBuffer(cb, native_buffer, buffer8, 6)) << SDL_GetError();
	EXPECT_FALSE(bridge->CopyNativeBuffer(cb, native_buffer, nullptr, 6));
	// The message shows each argument's presence as 1 or 0, plus the byte count and the
	// destination's capacity, which is 0 when there is no destination.
	EXPECT_STREQ(SDL_GetError(),
	             "Invalid Glimvex native buffer copy: command=1 source=1 destination=0 bytes=6 capacity=0");
	// 9 bytes exceed the 8-byte destination.
	EXPECT_FALSE(bridge->CopyNativeBuffer(cb, native_buffer, buffer8, 9));
	EXPECT_STREQ(SDL_GetError(),
	             "Invalid Glimvex native buffer copy: command=1 source=1 destination=1 bytes=9 capacity=8");
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device(), cb));

	native_wide->Release();
	native_tex->Release();
	native_buffer->Release();
	SDL_ReleaseGPUBuffer(device(), buffer8);
	SDL_ReleaseGPUTexture(device(), writable);
	SDL_ReleaseGPUTexture(device(), readable);
}

TEST_F(SdlD3d12, XrQueueAndFences)
{
	const auto *xr = table<glimvex_d3d12_xr_bridge>(device(), GLIMVEX_PROP_D3D12_XR);
	const auto *bridge = table<glimvex_d3d12_bridge>(device(), GLIMVEX_PROP_D3D12_BRIDGE);
	const auto *geometry = table<glimvex_d3d12_geometry_bridge>(device(), GLIMVEX_PROP_D3D12_GEOMETRY);
	ASSERT_TRUE(xr && bridge && geometry);
	ID3D12CommandQueue *queue = xr->XrQueue(device());
	EXPECT_NE(queue, nullptr);
	EXPECT_EQ(xr->XrQueue(nullptr), nullptr);
	EXPECT_STREQ(SDL_GetError(), "Invalid D3D12 XR device");
	EXPECT_FALSE(xr->WithXrQueue(device(), nullptr, nullptr));
	EXPECT_STREQ(SDL_GetError(), "Invalid D3D12 XR queue callback");
	ID3D12CommandQueue *seen = nullptr;
	EXPECT_TRUE(xr->WithXrQueue(
	    device(),
	    [](void *user, ID3D12CommandQueue *q) {
		    *static_cast<ID3D12CommandQueue **>(user) = q;
		    return true;
	    },
	    &seen));
	// WithXrQueue passes the callback the same queue that XrQueue returns.
	EXPECT_EQ(seen, queue);

	auto *native = static_cast<ID3D12Device *>(
	    SDL_GetPointerProperty(SDL_GetGPUDeviceProperties(device()), GLIMVEX_PROP_D3D12_DEVICE, nullptr));
	ID3D12Fence *fence = nullptr;
	ASSERT_TRUE(SUCCEEDED(native->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence))));
	// A signal value of 0 is refused.
	EXPECT_FALSE(geometry->SignalFence(device(), fence, 0));
	EXPECT_STREQ(SDL_GetError(), "Invalid geometry completion fence");
	EXPECT_FALSE(bridge->WaitFence(device(), nullptr, 1));
	EXPECT_STREQ(SDL_GetError(), "Invalid native producer fence");
	ASSERT_TRUE(geometry->SignalFence(device(), fence, 3));
	HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	// The signal is observed on the CPU through an event, waiting at most 10 s, before WaitFence
	// is asked for the same value.
	fence->SetEventOnCompletion(3, event);
	EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
	// A wait for a reached value lets SDL's next work run.
	ASSERT_TRUE(bridge->WaitFence(device(), fence, 3));
	EXPECT_TRUE(sdl_bridge_test::submit_empty_and_wait(device()));
	CloseHandle(event);
	fence->Release();
}

struct hook_log
{
	int calls = 0;
	int fail_at = 0; // the call (from 1) that returns false; 0: none
	std::vector<Uint32> phases;
};

// Records each phase, and returns false for a null slot or on the fail_at-th call.
bool SDLCALL
hook(void *user, ID3D12Device *, IDXGISwapChain3 **slot, Uint32 phase)
{
	auto *log = static_cast<hook_log *>(user);
	log->calls++;
	log->phases.push_back(phase);
	return slot != nullptr && log->calls != log->fail_at;
}

TEST_F(SdlD3d12, PresentationHooks)
{
	const auto *present = table<glimvex_d3d12_present_bridge>(device(), GLIMVEX_PROP_D3D12_PRESENT);
	ASSERT_NE(present, nullptr);
	EXPECT_FALSE(present->RestorePresentation(nullptr));
	EXPECT_STREQ(SDL_GetError(), "Invalid presentation device");

	hook_log log;
	// Published globally with version 2 first; claims made at that version must not call the hook.
	glimvex_d3d12_present_hooks hooks = {2, &log, hook};
	SDL_SetPointerProperty(SDL_GetGlobalProperties(), GLIMVEX_PROP_D3D12_PRESENT_HOOKS, &hooks);
	std::vector<SDL_Window *> windows;
	for (int i = 0; i < 3; i++) {
		SDL_Window *w = SDL_CreateWindow("hooks", 32, 32, SDL_WINDOW_HIDDEN);
		ASSERT_NE(w, nullptr);
		windows.push_back(w);
	}
	// Version 2: ignored everywhere.
	const bool claimed = SDL_ClaimWindowForGPUDevice(device(), windows[0]);
	// Without a swap chain, the global hooks are cleared and the windows destroyed before
	// skipping, so no pointer to the local hooks outlives the case.
	if (!claimed) {
		SDL_ClearProperty(SDL_GetGlobalProperties(), GLIMVEX_PROP_D3D12_PRESENT_HOOKS);
		for (SDL_Window *w : windows) {
			SDL_DestroyWindow(w);
		}
		GTEST_SKIP() << "no D3D12 swap chain for a window here: " << SDL_GetError();
	}
	EXPECT_TRUE(present->RestorePresentation(device()));
	EXPECT_EQ(log.calls, 0);

	// The property still points at hooks, so setting version to 1 makes the next claims call the
	// hook.
	hooks.version = 1;
	ASSERT_TRUE(SDL_ClaimWindowForGPUDevice(device(), windows[1]));
	ASSERT_TRUE(SDL_ClaimWindowForGPUDevice(device(), windows[2]));
	// Each claim calls the hook once, with phase 0.
	EXPECT_EQ(log.phases, (std::vector<Uint32>{0, 0}));

	log = hook_log();
	log.fail_at = 2;
	// With the second call failing, restoring stops there: 2 calls although 3 windows are claimed.
	EXPECT_FALSE(present->RestorePresentation(device()));
	EXPECT_EQ(log.calls, 2);
	log = hook_log();
	EXPECT_TRUE(present->RestorePresentation(device()));
	EXPECT_EQ(log.calls, 3);

	log = hook_log();
	SDL_ReleaseWindowFromGPUDevice(device(), windows[2]);
	// Releasing a window calls the hook once, with phase 1.
	EXPECT_EQ(log.phases, (std::vector<Uint32>{1}));
	// Cleared so the remaining releases run without hooks, and no global pointer to the local
	// hooks remains after the case.
	SDL_ClearProperty(SDL_GetGlobalProperties(), GLIMVEX_PROP_D3D12_PRESENT_HOOKS);
	SDL_ReleaseWindowFromGPUDevice(device(), windows[1]);
	SDL_ReleaseWindowFromGPUDevice(device(), windows[0]);
	for (SDL_Window *w : windows) {
		SDL_DestroyWindow(w);
	}
}

} // namespace
