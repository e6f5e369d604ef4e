// SDL's Vulkan GPU backend with the bridges, for real on lavapipe under
// Wine: the OpenXR creation interface, the published record and tables, the
// XR queue, timelines, the submission trace and the command-buffer interop.
#include "sdl_bridge_test_support.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using sdl_bridge_test::device_handle;
using sdl_bridge_test::log_capture;

// When extra is 0, the function makes its own property set and destroys it. Otherwise it writes
// the SPIR-V and "vulkan" keys into the caller's set, and the caller keeps ownership and destroys
// it.
device_handle
vulkan_device(SDL_PropertiesID extra = 0)
{
	SDL_PropertiesID props = extra != 0 ? extra : SDL_CreateProperties();
	SDL_SetBooleanProperty(props, SDL_PROP_GPU_DEVICE_CREATE_SHADERS_SPIRV_BOOLEAN, true);
	SDL_SetStringProperty(props, SDL_PROP_GPU_DEVICE_CREATE_NAME_STRING, "vulkan");
	device_handle device(SDL_CreateGPUDeviceWithProperties(props));
	if (extra == 0) {
		SDL_DestroyProperties(props);
	}
	return device;
}

// A device made through the creation interface, as an OpenXR runtime's
// device would be (Vulkan 1.2), that can import host memory: the buffers of
// another Vulkan user reach it as external memory, which the bridge's
// external copies move between queue families.
device_handle
external_memory_device(sdl_bridge_test::xr_host &host)
{
	// The host asks for host-memory import before its record is taken and the device is created.
	// The record lives only for the creation call, but the device keeps the host as its creation
	// context, so the caller's host must outlive the device.
	host.enable_host_memory = true;
	SDL_PropertiesID props = SDL_CreateProperties();
	glimvex_vulkan_xr_create record = host.record();
	SDL_SetPointerProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATE, &record);
	device_handle device = vulkan_device(props);
	SDL_DestroyProperties(props);
	return device;
}

// Reads a pointer property of the device and casts it to T. It returns nullptr when the key is
// absent. The cast only holds if the key stores a T.
template <typename T>
const T *
table(SDL_GPUDevice *device, const char *key)
{
	return static_cast<const T *>(SDL_GetPointerProperty(SDL_GetGPUDeviceProperties(device), key, nullptr));
}

class SdlVulkan : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
	}
	void
	TearDown() override
	{
		SDL_Quit();
	}
};

// Checks the tables a plain Vulkan device publishes, without the creation interface.
TEST_F(SdlVulkan, PublishesTheBridgeRecordAndTables)
{
	device_handle device = vulkan_device();
	ASSERT_TRUE(device) << SDL_GetError();
	SDL_PropertiesID props = SDL_GetGPUDeviceProperties(device.get());
	ASSERT_NE(props, 0u);

	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	ASSERT_NE(bridge, nullptr);
	// Version 2 of the bridge record, with both reserved fields zero.
	EXPECT_EQ(bridge->version, 2u);
	EXPECT_EQ(bridge->reserved0, 0u);
	EXPECT_EQ(bridge->reserved1, 0u);
	EXPECT_NE(bridge->instance, nullptr);
	EXPECT_NE(bridge->physical_device, nullptr);
	EXPECT_NE(bridge->device, nullptr);
	EXPECT_NE(bridge->get_instance_proc_addr, nullptr);
	EXPECT_NE(bridge->get_device_proc_addr, nullptr);
	EXPECT_NE(bridge->WaitTimeline, nullptr);
	EXPECT_NE(bridge->CopyExternal, nullptr);

	struct row
	{
		const char *key;
		uint32_t version;
	} rows[] = {{GLIMVEX_PROP_VULKAN_GEOMETRY, 1}, {GLIMVEX_PROP_VULKAN_RAY, 3}, {GLIMVEX_PROP_VULKAN_XR, 1}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.key);
		const auto *version = static_cast<const uint32_t *>(SDL_GetPointerProperty(props, r.key, nullptr));
		ASSERT_NE(version, nullptr);
		EXPECT_EQ(*version, r.version);
	}
	// The D3D12 keys are not the Vulkan backend's.
	EXPECT_EQ(SDL_GetPointerProperty(props, GLIMVEX_PROP_D3D12_DEVICE, nullptr), nullptr);
	// Only the property kinds are checked here; their values are compared with the physical device
	// further down.
	EXPECT_EQ(SDL_GetPropertyType(props, GLIMVEX_PROP_GPU_VENDOR_ID), SDL_PROPERTY_TYPE_NUMBER);
	EXPECT_EQ(SDL_GetPropertyType(props, GLIMVEX_PROP_GPU_MULTISAMPLE_READ), SDL_PROPERTY_TYPE_BOOLEAN);
	// No creation interface was used.
	EXPECT_FALSE(SDL_HasProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATION_CONTEXT));
	// The vendor id is the physical device's.
	auto gipa = bridge->get_instance_proc_addr;
	// Vulkan is reached only through the bridge's own get_instance_proc_addr, so the test queries
	// the very instance SDL uses.
	auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
	    gipa(bridge->instance, "vkGetPhysicalDeviceProperties"));
	ASSERT_NE(get_properties, nullptr);
	VkPhysicalDeviceProperties properties = {};
	get_properties(bridge->physical_device, &properties);
	EXPECT_EQ(SDL_GetNumberProperty(props, GLIMVEX_PROP_GPU_VENDOR_ID, -1), (Sint64)properties.vendorID);
	EXPECT_EQ(SDL_GetBooleanProperty(props, GLIMVEX_PROP_GPU_MULTISAMPLE_READ, false),
	          properties.limits.standardSampleLocations == VK_TRUE);
}

TEST_F(SdlVulkan, CreationInterfaceCallbacksRunForPreparationAndCreation)
{
	sdl_bridge_test::xr_host host;
	SDL_PropertiesID props = SDL_CreateProperties();
	glimvex_vulkan_xr_create record = host.record();
	SDL_SetPointerProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATE, &record);
	{
		device_handle device = vulkan_device(props);
		ASSERT_TRUE(device) << SDL_GetError();
		// The creation context published on the device is the context given in the record, here
		// the host itself.
		EXPECT_EQ(SDL_GetPointerProperty(SDL_GetGPUDeviceProperties(device.get()),
		                                 GLIMVEX_PROP_VULKAN_XR_CREATION_CONTEXT, nullptr),
		          (void *)&host);
		const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
		ASSERT_NE(bridge, nullptr);
		// The handles the host's callbacks saw during the real creation are the ones the bridge
		// publishes.
		EXPECT_EQ(bridge->instance, host.last_instance);
		EXPECT_EQ(bridge->device, host.last_device);
		EXPECT_EQ(bridge->physical_device, host.last_physical_device);
		// The instance asked for the interface's API version.
		EXPECT_EQ(host.instance_api_version, record.api_version);
	}
	SDL_DestroyProperties(props);
	// A preparation round without a device, then the real creation.
	EXPECT_EQ(host.acquire, 2);
	EXPECT_EQ(host.create_instance, 2);
	EXPECT_EQ(host.get_physical_device, 2);
	// The preparation round makes an instance but no device. That is why instances, acquires and
	// releases come in twos, while device creation and destruction happen once each.
	EXPECT_EQ(host.create_device, 1);
	EXPECT_EQ(host.instance_destroyed, 2);
	EXPECT_EQ(host.device_destroyed, 1);
	EXPECT_EQ(host.release, 2);
}

TEST_F(SdlVulkan, UnusableCreationInterfaceIsRefusedWithItsText)
{
	sdl_bridge_test::xr_host host;
	auto base = host.record();
	// Each row holds a damaged copy of a valid record, the log text expected for it, and how many
	// times acquire should run.
	struct row
	{
		const char *label;
		glimvex_vulkan_xr_create record;
		bool null_pointer;
		bool refuse_acquire;
		const char *text;
		int acquires;
	} rows[] = {
	    // SDL drops a property set to a null pointer: the key present without
	    // a pointer is a value of another kind.
	    {"not a pointer", base, true, false, "Null OpenXR Vulkan creation interface", 0},
	    {"api version 0", [&] { auto r = base; r.api_version = 0; return r; }(), false, false,
	     "Invalid OpenXR Vulkan creation interface", 0},
	    {"no device_destroyed", [&] { auto r = base; r.device_destroyed = nullptr; return r; }(), false, false,
	     "Invalid OpenXR Vulkan creation interface", 0},
	    {"version 2", [&] { auto r = base; r.version = 2; return r; }(), false, false,
	     "Invalid OpenXR Vulkan creation interface", 0},
	    {"no context", [&] { auto r = base; r.context = nullptr; return r; }(), false, false,
	     "Invalid OpenXR Vulkan creation interface", 0},
	    {"acquire refuses", base, false, true, "OpenXR Vulkan creation was revoked", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The host is reset on every row so its counters start at zero. Assigning into it keeps
		// its address, which becomes the record's context.
		host = sdl_bridge_test::xr_host();
		host.refuse_acquire = r.refuse_acquire;
		glimvex_vulkan_xr_create record = r.record;
		// The context is rebound to the reset host. The "no context" row keeps its null context,
		// because only non-null contexts are rebound.
		if (record.context != nullptr) {
			record.context = &host;
		}
		SDL_PropertiesID props = SDL_CreateProperties();
		if (r.null_pointer) {
			// A number 0 under the key makes the property present but not a pointer.
			SDL_SetNumberProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATE, 0);
		} else {
			SDL_SetPointerProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATE, &record);
		}
		log_capture logs;
		device_handle device = vulkan_device(props);
		SDL_DestroyProperties(props);
		EXPECT_FALSE(device);
		// SDL reports the backend as unsupported in its own words last.
		EXPECT_STREQ(SDL_GetError(), "SDL_HINT_GPU_DRIVER vulkan unsupported!");
		EXPECT_TRUE(logs.has(r.text)) << logs.all();
		// Acquire runs only in the "acquire refuses" row, so every record check comes before
		// acquire. No row reaches instance creation or a release.
		EXPECT_EQ(host.acquire, r.acquires);
		EXPECT_EQ(host.release, 0);
		EXPECT_EQ(host.create_instance, 0);
	}
}

TEST_F(SdlVulkan, XrQueueAndQueueCallback)
{
	device_handle device = vulkan_device();
	ASSERT_TRUE(device) << SDL_GetError();
	// XrQueue and WithXrQueue are checked with good and null arguments. Each failure leaves its
	// own SDL error text.
	const auto *xr = table<glimvex_vulkan_xr_bridge>(device.get(), GLIMVEX_PROP_VULKAN_XR);
	ASSERT_NE(xr, nullptr);
	VkQueue queue = xr->XrQueue(device.get());
	EXPECT_NE(queue, nullptr);

	EXPECT_EQ(xr->XrQueue(nullptr), nullptr);
	EXPECT_STREQ(SDL_GetError(), "Invalid Vulkan XR device");
	// The callback is checked before the device: a valid device with no callback reports the
	// callback text.
	EXPECT_FALSE(xr->WithXrQueue(device.get(), nullptr, nullptr));
	EXPECT_STREQ(SDL_GetError(), "Invalid Vulkan XR queue callback");
	EXPECT_FALSE(xr->WithXrQueue(nullptr, [](void *, VkQueue) { return true; }, nullptr));
	EXPECT_STREQ(SDL_GetError(), "Invalid Vulkan XR device");

	struct seen
	{
		VkQueue queue = nullptr;
		bool result = false;
	};
	// WithXrQueue returns whatever the callback returns. The callback receives the same queue that
	// XrQueue gave, for both a true and a false result.
	for (bool result : {true, false}) {
		seen s;
		s.result = result;
		EXPECT_EQ(xr->WithXrQueue(
		              device.get(),
		              [](void *user, VkQueue q) {
			              auto *p = static_cast<seen *>(user);
			              p->queue = q;
			              return p->result;
		              },
		              &s),
		          result);
		EXPECT_EQ(s.queue, queue);
	}
}

TEST_F(SdlVulkan, TimelinesSignalAndWait)
{
	sdl_bridge_test::xr_host host;
	// The host's device must enable timeline semaphores, or the timeline semaphore below could not
	// be made.
	host.enable_timelines = true; // as an OpenXR runtime's device would
	SDL_PropertiesID props = SDL_CreateProperties();
	glimvex_vulkan_xr_create record = host.record();
	SDL_SetPointerProperty(props, GLIMVEX_PROP_VULKAN_XR_CREATE, &record);
	device_handle device = vulkan_device(props);
	SDL_DestroyProperties(props);
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	const auto *geometry = table<glimvex_vulkan_geometry_bridge>(device.get(), GLIMVEX_PROP_VULKAN_GEOMETRY);
	ASSERT_TRUE(bridge != nullptr && geometry != nullptr);
	sdl_bridge_test::vk_device vk(*bridge);
	// A host-side timeline semaphore starting at 0, made on SDL's own device through the bridge's
	// Vulkan handles.
	VkSemaphore semaphore = vk.timeline(0);
	ASSERT_NE(semaphore, nullptr);

	// A completion value of 0 is refused just like a null semaphore, with the same text.
	EXPECT_FALSE(geometry->SignalTimeline(device.get(), semaphore, 0));
	EXPECT_STREQ(SDL_GetError(), "Invalid geometry completion timeline");
	EXPECT_FALSE(geometry->SignalTimeline(device.get(), nullptr, 3));
	EXPECT_STREQ(SDL_GetError(), "Invalid geometry completion timeline");
	EXPECT_FALSE(bridge->WaitTimeline(device.get(), nullptr, 1));
	EXPECT_STREQ(SDL_GetError(), "Invalid external timeline dependency");

	ASSERT_TRUE(geometry->SignalTimeline(device.get(), semaphore, 5)) << SDL_GetError();
	// SDL's signal of 5 must reach the semaphore. The host waits for it for at most 10'000'000'000
	// ns, that is 10 seconds.
	EXPECT_TRUE(vk.wait_timeline(semaphore, 5, 10'000'000'000ull));

	// A wait for a reached value (and for 0) lets SDL's next work run.
	for (Uint64 value : {Uint64(0), Uint64(5)}) {
		SCOPED_TRACE(value);
		ASSERT_TRUE(bridge->WaitTimeline(device.get(), semaphore, value)) << SDL_GetError();
		// The wait is attached to SDL's next submission, so this empty submission completes only
		// if the wait is satisfied.
		EXPECT_TRUE(sdl_bridge_test::submit_empty_and_wait(device.get()));
	}
	vk.destroy_semaphore(semaphore);
}

// Copies between SDL buffers and buffers of another Vulkan user, checked by
// their contents.
TEST_F(SdlVulkan, ExternalBufferCopiesMoveTheBytes)
{
	sdl_bridge_test::xr_host host;
	device_handle device = external_memory_device(host);
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	const auto *geometry = table<glimvex_vulkan_geometry_bridge>(device.get(), GLIMVEX_PROP_VULKAN_GEOMETRY);
	const auto *ray = table<glimvex_vulkan_ray_bridge>(device.get(), GLIMVEX_PROP_VULKAN_RAY);
	ASSERT_TRUE(bridge != nullptr && geometry != nullptr && ray != nullptr);
	sdl_bridge_test::vk_device vk(*bridge);

	const std::vector<uint8_t> bytes = sdl_bridge_test::pattern(16, 7);
	SDL_GPUBuffer *sdl_buffer = sdl_bridge_test::make_buffer(device.get(), 16, SDL_GPU_BUFFERUSAGE_VERTEX);
	ASSERT_NE(sdl_buffer, nullptr);
	ASSERT_TRUE(sdl_bridge_test::upload(device.get(), sdl_buffer, bytes));

	// SDL -> external (the geometry path), 12 of 16 bytes.
	sdl_bridge_test::host_buffer out = vk.host_buffer(16);
	ASSERT_TRUE(out.buffer != nullptr);
	// 0xEE marks bytes the copy must not touch. After a 12-byte copy, out[12] still holds 0xEE.
	std::memset(out.mapped, 0xEE, 16);
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
	// The arguments are the destination's size (16) and then the byte count (12).
	ASSERT_TRUE(geometry->CopyToExternal(cb, sdl_buffer, out.buffer, 16, 12)) << SDL_GetError();
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	EXPECT_EQ(std::memcmp(out.mapped, bytes.data(), 12), 0);
	EXPECT_EQ(static_cast<uint8_t *>(out.mapped)[12], 0xEE);

	// A range of the SDL buffer (the ray path).
	std::memset(out.mapped, 0xEE, 16);
	cb = SDL_AcquireGPUCommandBuffer(device.get());
	// With offset 4 and 8 bytes, out[0..8) must equal bytes[4..12).
	ASSERT_TRUE(ray->RayCopyRange(cb, sdl_buffer, 4, out.buffer, 16, 8)) << SDL_GetError();
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	EXPECT_EQ(std::memcmp(out.mapped, bytes.data() + 4, 8), 0);

	// External -> SDL, read back through SDL.
	sdl_bridge_test::host_buffer in = vk.host_buffer(16);
	ASSERT_NE(in.buffer, nullptr);
	const std::vector<uint8_t> other = sdl_bridge_test::pattern(16, 101);
	std::memcpy(in.mapped, other.data(), 16);
	cb = SDL_AcquireGPUCommandBuffer(device.get());
	// Here the external buffer is the source: its size is 16, and 16 bytes are copied into the SDL
	// buffer.
	ASSERT_TRUE(bridge->CopyExternal(cb, in.buffer, 16, sdl_buffer, 16)) << SDL_GetError();
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	EXPECT_EQ(sdl_bridge_test::download(device.get(), sdl_buffer, 16), other);

	vk.destroy(out);
	vk.destroy(in);
	SDL_ReleaseGPUBuffer(device.get(), sdl_buffer);
}

TEST_F(SdlVulkan, CopyRangesAreCheckedBeforeRecording)
{
	sdl_bridge_test::xr_host host;
	device_handle device = external_memory_device(host);
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	const auto *geometry = table<glimvex_vulkan_geometry_bridge>(device.get(), GLIMVEX_PROP_VULKAN_GEOMETRY);
	const auto *ray = table<glimvex_vulkan_ray_bridge>(device.get(), GLIMVEX_PROP_VULKAN_RAY);
	ASSERT_TRUE(bridge != nullptr && geometry != nullptr && ray != nullptr);
	sdl_bridge_test::vk_device vk(*bridge);
	sdl_bridge_test::host_buffer external = vk.host_buffer(16);
	ASSERT_NE(external.buffer, nullptr);
	// The SDL buffer is 12 bytes against an external one of 16, so rows can overrun either side.
	SDL_GPUBuffer *sdl12 = sdl_bridge_test::make_buffer(device.get(), 12, SDL_GPU_BUFFERUSAGE_VERTEX);
	ASSERT_NE(sdl12, nullptr);

	const char *geometry_text = "Invalid external Vulkan geometry copy range";
	const char *external_text = "Invalid external Vulkan copy range";
	const char *ray_text = "Invalid Vulkan ray buffer copy range";
	struct row
	{
		const char *label;
		int which; // 0 CopyToExternal, 1 CopyExternal, 2 RayCopyRange
		Uint64 offset, external_size;
		Uint32 bytes;
		bool ok;
		const char *text;
	} rows[] = {
	    {"to external: 8 bytes", 0, 0, 16, 8, true, nullptr},
	    {"to external: 6 bytes", 0, 0, 16, 6, false, geometry_text},
	    {"to external: more than the destination", 0, 0, 4, 8, false, geometry_text},
	    {"to external: more than the SDL buffer", 0, 0, 16, 16, false, geometry_text},
	    {"to external: 0 bytes", 0, 0, 16, 0, false, geometry_text},
	    {"from external: 12 bytes", 1, 0, 16, 12, true, nullptr},
	    {"from external: more than the source", 1, 0, 8, 12, false, external_text},
	    {"from external: more than the SDL buffer", 1, 0, 16, 16, false, external_text},
	    {"from external: 6 bytes", 1, 0, 16, 6, false, external_text},
	    {"ray: offset 4, 8 bytes of 12", 2, 4, 16, 8, true, nullptr},
	    {"ray: offset 8, 8 bytes of 12", 2, 8, 16, 8, false, ray_text},
	    {"ray: offset 2", 2, 2, 16, 8, false, ray_text},
	    {"ray: destination too small", 2, 0, 4, 8, false, ray_text},
	    {"ray: offset past the end", 2, 16, 16, 4, false, ray_text},
	};
	// Each row in a submission of its own: a copy hands the external buffer
	// to its other user, and only that user's synchronisation (here the
	// wait for the submission) orders the next row's copy after it.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
		ASSERT_NE(cb, nullptr);
		// The error is cleared so that the text compared below can only come from this row's call.
		SDL_ClearError();
		bool ok = false;
		switch (r.which) {
		case 0: ok = geometry->CopyToExternal(cb, sdl12, external.buffer, r.external_size, r.bytes); break;
		case 1: ok = bridge->CopyExternal(cb, external.buffer, r.external_size, sdl12, r.bytes); break;
		default: ok = ray->RayCopyRange(cb, sdl12, r.offset, external.buffer, r.external_size, r.bytes); break;
		}
		EXPECT_EQ(ok, r.ok) << SDL_GetError();
		if (r.text != nullptr) {
			EXPECT_STREQ(SDL_GetError(), r.text);
		}
		// The command buffer is submitted even when the call failed. Submitting and waiting is
		// what orders the next row's copy after this one.
		ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	}
	SDL_ReleaseGPUBuffer(device.get(), sdl12);
	vk.destroy(external);
}

// Native work recorded inside an SDL pass would break the pass: every
// command-buffer function refuses it and records nothing.
TEST_F(SdlVulkan, InteropIsRefusedInsideSdlPasses)
{
	sdl_bridge_test::xr_host host;
	device_handle device = external_memory_device(host);
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	const auto *geometry = table<glimvex_vulkan_geometry_bridge>(device.get(), GLIMVEX_PROP_VULKAN_GEOMETRY);
	const auto *ray = table<glimvex_vulkan_ray_bridge>(device.get(), GLIMVEX_PROP_VULKAN_RAY);
	const auto *xr = table<glimvex_vulkan_xr_bridge>(device.get(), GLIMVEX_PROP_VULKAN_XR);
	ASSERT_TRUE(bridge != nullptr && geometry != nullptr && ray != nullptr && xr != nullptr);
	sdl_bridge_test::vk_device vk(*bridge);
	sdl_bridge_test::host_buffer external = vk.host_buffer(16);
	SDL_GPUBuffer *buffer = sdl_bridge_test::make_buffer(device.get(), 16, SDL_GPU_BUFFERUSAGE_VERTEX);
	SDL_GPUTexture *colour = sdl_bridge_test::make_texture(device.get(), 16, 16, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
	                                                       SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET);
	sdl_bridge_test::vk_image image = vk.colour_image(16, 16, VK_FORMAT_B8G8R8A8_UNORM);
	// Each object must exist, or a refusal below could come from a bad argument rather than from
	// the open pass.
	ASSERT_TRUE(external.buffer != nullptr && buffer != nullptr && colour != nullptr && image.image != nullptr);

	const char *text = "Native interop is not allowed inside an SDL render, compute or copy pass";
	enum pass_kind { copy_pass, compute_pass, render_pass };
	for (pass_kind kind : {copy_pass, compute_pass, render_pass}) {
		SCOPED_TRACE(kind);
		SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
		ASSERT_NE(cb, nullptr);
		// open_pass takes 0 for copy, 1 for compute and 2 for render. Only the render pass uses
		// the colour texture as its target.
		sdl_bridge_test::open_pass pass(cb, kind == copy_pass ? 0 : kind == compute_pass ? 1 : 2,
		                                kind == render_pass ? colour : nullptr);
		ASSERT_TRUE(pass.open()) << SDL_GetError();
		struct call
		{
			const char *name;
			bool ok;
		} calls[] = {
		    {"CopyToExternal", geometry->CopyToExternal(cb, buffer, external.buffer, 16, 8)},
		    {"CopyExternal", bridge->CopyExternal(cb, external.buffer, 16, buffer, 8)},
		    {"RayPrepareWrite", ray->RayPrepareWrite(cb, buffer) != nullptr},
		    {"RayFinishWrite", ray->RayFinishWrite(cb, buffer)},
		    {"RayCopyRange", ray->RayCopyRange(cb, buffer, 0, external.buffer, 16, 8)},
		    {"ExportXrColor", xr->ExportXrColor(cb, colour, image.image, VK_FORMAT_B8G8R8A8_UNORM, 16, 16)},
		    {"ImportXrColor", xr->ImportXrColor(cb, image.image, VK_FORMAT_B8G8R8A8_UNORM, 16, 16, colour)},
		};
		for (const call &c : calls) {
			EXPECT_FALSE(c.ok) << c.name;
		}
		EXPECT_STREQ(SDL_GetError(), text);
		pass.close();
		// The buffer is cancelled rather than submitted, since it holds only the empty pass.
		ASSERT_TRUE(SDL_CancelGPUCommandBuffer(cb));
	}
	vk.destroy(image);
	vk.destroy(external);
	SDL_ReleaseGPUTexture(device.get(), colour);
	SDL_ReleaseGPUBuffer(device.get(), buffer);
}

TEST_F(SdlVulkan, RayWritePathCyclesABufferStillInFlight)
{
	device_handle device = vulkan_device();
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *ray = table<glimvex_vulkan_ray_bridge>(device.get(), GLIMVEX_PROP_VULKAN_RAY);
	ASSERT_NE(ray, nullptr);
	SDL_GPUBuffer *buffer = sdl_bridge_test::make_buffer(device.get(), 64, SDL_GPU_BUFFERUSAGE_COMPUTE_STORAGE_READ);
	ASSERT_NE(buffer, nullptr);

	// A null command buffer gives no native command buffer.
	EXPECT_EQ(ray->RayCommand(nullptr), nullptr);
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
	EXPECT_EQ(ray->RayPrepareWrite(cb, nullptr), nullptr);
	EXPECT_STREQ(SDL_GetError(), "Invalid Vulkan ray output");
	EXPECT_FALSE(ray->RayFinishWrite(nullptr, buffer));
	EXPECT_STREQ(SDL_GetError(), "Invalid Vulkan ray output finish");

	// A valid SDL command buffer yields its native command buffer.
	EXPECT_NE(ray->RayCommand(cb), nullptr);
	VkBuffer first = ray->RayPrepareWrite(cb, buffer);
	ASSERT_NE(first, nullptr);
	ASSERT_TRUE(ray->RayFinishWrite(cb, buffer));
	// Submitted and not yet collected: SDL still holds the buffer for it.
	SDL_GPUFence *fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
	ASSERT_NE(fence, nullptr);
	cb = SDL_AcquireGPUCommandBuffer(device.get());
	// The first submission still holds the buffer, so preparing a write again hands out a
	// different VkBuffer instead of one in use.
	VkBuffer second = ray->RayPrepareWrite(cb, buffer);
	EXPECT_NE(second, nullptr);
	EXPECT_NE(second, first);
	ASSERT_TRUE(ray->RayFinishWrite(cb, buffer));
	// Both the first fence and the second submission are waited on before the buffer is released.
	EXPECT_TRUE(sdl_bridge_test::wait_fence(device.get(), fence));
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	SDL_ReleaseGPUBuffer(device.get(), buffer);
}

TEST_F(SdlVulkan, XrColourCopiesCheckTheImageAndMoveThePixels)
{
	device_handle device = vulkan_device();
	ASSERT_TRUE(device) << SDL_GetError();
	const auto *bridge = table<glimvex_vulkan_bridge>(device.get(), GLIMVEX_PROP_VULKAN_BRIDGE);
	const auto *xr = table<glimvex_vulkan_xr_bridge>(device.get(), GLIMVEX_PROP_VULKAN_XR);
	ASSERT_TRUE(bridge != nullptr && xr != nullptr);
	sdl_bridge_test::vk_device vk(*bridge);
	const SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
	SDL_GPUTexture *texture = sdl_bridge_test::make_texture(device.get(), 8, 4, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage);
	SDL_GPUTexture *two_levels =
	    sdl_bridge_test::make_texture(device.get(), 8, 4, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage, 2);
	sdl_bridge_test::vk_image image = vk.colour_image(8, 4, VK_FORMAT_B8G8R8A8_UNORM);
	ASSERT_TRUE(texture != nullptr && two_levels != nullptr && image.image != nullptr);

	const char *text = "XR copy requires matching single-mip 2D color textures";
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
	struct row
	{
		const char *label;
		SDL_GPUTexture *texture;
		Sint32 format;
		Uint32 width, height;
	} rows[] = {
	    {"other VkFormat", texture, VK_FORMAT_R8G8B8A8_UNORM, 8, 4},
	    {"two levels", two_levels, VK_FORMAT_B8G8R8A8_UNORM, 8, 4},
	    {"other width", texture, VK_FORMAT_B8G8R8A8_UNORM, 4, 4},
	    {"zero height", texture, VK_FORMAT_B8G8R8A8_UNORM, 8, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_FALSE(xr->ExportXrColor(cb, r.texture, image.image, r.format, r.width, r.height));
		EXPECT_STREQ(SDL_GetError(), text);
		EXPECT_FALSE(xr->ImportXrColor(cb, image.image, r.format, r.width, r.height, r.texture));
		EXPECT_STREQ(SDL_GetError(), text);
	}
	// The texture's own image is not an OpenXR image.
	EXPECT_FALSE(xr->ExportXrColor(cb, texture, nullptr, VK_FORMAT_B8G8R8A8_UNORM, 8, 4));

	// Round trip: clear the SDL texture, export it, import it into another.
	ASSERT_TRUE(sdl_bridge_test::clear_texture(cb, texture, 0.25f, 0.5f, 0.75f, 1.0f));
	ASSERT_TRUE(xr->ExportXrColor(cb, texture, image.image, VK_FORMAT_B8G8R8A8_UNORM, 8, 4)) << SDL_GetError();
	SDL_GPUTexture *copy = sdl_bridge_test::make_texture(device.get(), 8, 4, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage);
	ASSERT_TRUE(xr->ImportXrColor(cb, image.image, VK_FORMAT_B8G8R8A8_UNORM, 8, 4, copy)) << SDL_GetError();
	ASSERT_TRUE(sdl_bridge_test::submit_and_wait(device.get(), cb));
	const std::vector<uint8_t> pixels = sdl_bridge_test::download_texture(device.get(), copy, 8, 4);
	ASSERT_EQ(pixels.size(), 8u * 4u * 4u);
	// 8 x 4 = 32 pixels of 4 bytes each, matching the 128 bytes checked above.
	for (size_t p = 0; p < 32; p++) {
		SCOPED_TRACE(p);
		// B, G, R, A of (0.25, 0.5, 0.75, 1).
		EXPECT_NEAR(pixels[4 * p + 0], 191, 1);
		EXPECT_NEAR(pixels[4 * p + 1], 128, 1);
		EXPECT_NEAR(pixels[4 * p + 2], 64, 1);
		EXPECT_EQ(pixels[4 * p + 3], 255);
	}
	vk.destroy(image);
	SDL_ReleaseGPUTexture(device.get(), copy);
	SDL_ReleaseGPUTexture(device.get(), two_levels);
	SDL_ReleaseGPUTexture(device.get(), texture);
}

// The trace exists whenever the variable is present, whatever its value,
// and is printed once at destruction; without it nothing is printed.
TEST_F(SdlVulkan, SubmissionTraceFollowsTheEnvironment)
{
	struct row
	{
		const char *label;
		std::optional<std::string> value;
		int submissions;
		const char *summary; // nullptr: no trace lines at all
	} rows[] = {
	    {"unset", std::nullopt, 3, nullptr},
	    {"set to 0", std::string("0"), 3, "vulkan-submit-timestamps: samples=3 dropped=0"},
	    {"past the cap", std::string("1"), 8200, "vulkan-submit-timestamps: samples=8192 dropped=8"},
	};
	// A false return from in_fresh_process ends the loop and runs the code below as one row. A
	// true return for every row means this is the launching process, which checks nothing itself.
	bool parent = false;
	for (const row &r : rows) {
		if (!hvn_test::in_fresh_process(
		        {{GLIMVEX_ENV_TRACE_VULKAN_SUBMIT, r.value}, {"HVN_TRACE_ROW", std::string(r.label)}})) {
			break;
		}
		parent = true;
	}
	if (parent) {
		return;
	}
	char label[64] = {};
	// The row is picked by the label passed through the environment. The 64-byte buffer holds
	// every label in the table.
	GetEnvironmentVariableA("HVN_TRACE_ROW", label, sizeof(label));
	const row *r = nullptr;
	for (const row &candidate : rows) {
		if (std::string(candidate.label) == label) {
			r = &candidate;
		}
	}
	ASSERT_NE(r, nullptr) << label;
	log_capture logs;
	{
		device_handle device = vulkan_device();
		ASSERT_TRUE(device) << SDL_GetError();
		for (int i = 0; i < r->submissions; i++) {
			SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device.get());
			ASSERT_NE(cb, nullptr);
			ASSERT_TRUE(SDL_SubmitGPUCommandBuffer(cb)) << SDL_GetError();
			// Every 256th submission waits for the GPU to go idle.
			if (i % 256 == 255) {
				SDL_WaitForGPUIdle(device.get());
			}
		}
	}
	if (r->summary == nullptr) {
		EXPECT_FALSE(logs.has_prefix("vulkan-submit-")) << logs.all();
		return;
	}
	EXPECT_TRUE(logs.has(r->summary)) << logs.all().substr(0, 2000);
	// There is one per-submission line per kept sample: 3 in the "set to 0" row, and min(8200,
	// 8192) = 8192 past the cap.
	EXPECT_EQ(logs.count_prefix("vulkan-submit-time: serial="),
	          (size_t)std::min(r->submissions, 8192));
	// Serials start at 1. These submissions present nothing, so the first line shows present=0.
	EXPECT_TRUE(logs.has_prefix("vulkan-submit-time: serial=1 present=0 lock-us="));
}

} // namespace
