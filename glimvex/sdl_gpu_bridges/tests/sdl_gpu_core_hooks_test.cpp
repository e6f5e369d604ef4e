// The host's preparation callbacks around SDL's shader and pipeline
// creation, and multisample colour targets that may be sampled, on SDL's
// Vulkan backend (lavapipe).
//
// Not testable here: the blit pipelines' call point. SDL's Vulkan backend
// blits without pipelines, and Debian's source lacks SDL's D3D12 blit
// shaders (a blit on that backend of this build does not survive).
#include "sdl_bridge_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sdl_bridge_test::device_handle;
using sdl_bridge_test::preparation_host;

// Every test starts with SDL's video subsystem initialised and ends with SDL_Quit, so windows and
// renderers made in one test are not carried into the next.
class SdlCoreHooks : public ::testing::Test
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

// Asks SDL for the Vulkan backend with SPIR-V shaders. The debug flag turns on SDL's create-info
// validation, and the multisample test depends on that to see refusals.
device_handle
vulkan_device(bool debug)
{
	return device_handle(SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV, debug, "vulkan"));
}

TEST_F(SdlCoreHooks, RendererShadersAndPipelinePreparation)
{
	using mode = preparation_host::mode;
	// Each row sets the version and mode of the shader host's record. It also gives the two
	// expected outcomes: whether the renderer is created, and whether the shader callback runs,
	// exactly once, rather than not at all.
	struct row
	{
		const char *label;
		uint32_t version;
		mode how;
		bool created;
		bool via_callback;
	} rows[] = {
	    {"version 2 is ignored", 2, mode::run_work, true, false},
	    {"shaders through the callback", 1, mode::run_work, true, true},
	    {"callback fails", 1, mode::work_then_fail, false, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		SDL_Window *window = SDL_CreateWindow("hooks", 64, 64, SDL_WINDOW_HIDDEN);
		ASSERT_NE(window, nullptr);
		preparation_host shaders;
		shaders.how = r.how;
		shaders.record.version = r.version;
		preparation_host pipelines;
		SDL_PropertiesID props = SDL_CreateProperties();
		SDL_SetStringProperty(props, SDL_PROP_RENDERER_CREATE_NAME_STRING, "gpu");
		SDL_SetPointerProperty(props, SDL_PROP_RENDERER_CREATE_WINDOW_POINTER, window);
		SDL_SetStringProperty(props, SDL_PROP_GPU_DEVICE_CREATE_NAME_STRING, "vulkan");
		// Both records are passed by address and live in this loop body, so they outlive the
		// renderer creation that reads them.
		SDL_SetPointerProperty(props, GLIMVEX_PROP_SDL_PREPARATION, &shaders.record);
		SDL_SetPointerProperty(props, GLIMVEX_PROP_SDL_PIPELINE_PREPARATION, &pipelines.record);
		SDL_Renderer *renderer = SDL_CreateRendererWithProperties(props);
		// The creation set is destroyed at once. The checks below read the renderer's own
		// properties, so the flags must have been copied there during creation.
		SDL_DestroyProperties(props);
		EXPECT_EQ(renderer != nullptr, r.created) << SDL_GetError();
		EXPECT_EQ(shaders.runs, r.via_callback ? 1 : 0);
		if (renderer != nullptr) {
			SDL_PropertiesID rp = SDL_GetRendererProperties(renderer);
			// The default here is true. For the version 2 row, the expected false therefore only
			// passes if the renderer really carries the key set to false; a missing key would read
			// as true.
			EXPECT_EQ(SDL_GetBooleanProperty(rp, GLIMVEX_PROP_SDL_PREPARATION, true), r.via_callback);
			// The default is false, so this passes only when the pipeline key is present and true.
			// That holds in every created row, even when the shader callback was not used.
			EXPECT_TRUE(SDL_GetBooleanProperty(rp, GLIMVEX_PROP_SDL_PIPELINE_PREPARATION, false));
			// Drawing needs a pipeline of the renderer's cache: made through
			// the pipeline callback copied onto the device.
			SDL_SetRenderDrawColor(renderer, 255, 0, 0, 255);
			SDL_FRect rect = {4, 4, 16, 16};
			// With renderer creation failing in the third row, only the first two rows reach this
			// draw.
			EXPECT_TRUE(SDL_RenderFillRect(renderer, &rect));
			EXPECT_TRUE(SDL_FlushRenderer(renderer));
			// At least one run, not an exact count: how many pipelines the draw needs depends on
			// the renderer's cache.
			EXPECT_GE(pipelines.runs, 1);
			SDL_DestroyRenderer(renderer);
		}
		SDL_DestroyWindow(window);
	}
}

// Counts each SDL assertion in the int behind user. Returning SDL_ASSERTION_IGNORE lets execution
// continue, so the create call still returns its result.
SDL_AssertState SDLCALL
count_assertion(const SDL_AssertData *, void *user)
{
	++*static_cast<int *>(user);
	return SDL_ASSERTION_IGNORE;
}

// Only a debug device validates create infos at all.
TEST_F(SdlCoreHooks, MultisampleColourTargetsMayBeSampledWhenAsked)
{
	// Each row gives whether the device is made with debug on, whether the texture's own
	// properties ask for multisample reading, which extra usage bits to add, and whether creation
	// should fail.
	struct row
	{
		const char *label;
		bool debug;
		bool texture_asks;
		SDL_GPUTextureUsageFlags extra;
		bool refused;
	} rows[] = {
	    {"asked, sampler and colour target", true, true, 0, false},
	    {"asked, with compute storage read", true, true, SDL_GPU_TEXTUREUSAGE_COMPUTE_STORAGE_READ, true},
	    {"texture does not ask", true, false, 0, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		device_handle device = vulkan_device(r.debug);
		ASSERT_TRUE(device) << SDL_GetError();
		// The device's property, read with a default of false, tells whether it offers sampled
		// multisample targets at all. Without it, no row can succeed.
		if (!SDL_GetBooleanProperty(SDL_GetGPUDeviceProperties(device.get()), GLIMVEX_PROP_GPU_MULTISAMPLE_READ,
		                            false)) {
			GTEST_SKIP() << "this Vulkan device has no standard sample locations";
		}
		if (!SDL_GPUTextureSupportsSampleCount(device.get(), SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM,
		                                       SDL_GPU_SAMPLECOUNT_4)) {
			GTEST_SKIP() << "no 4-sample colour targets here";
		}
		int assertions = 0;
		// The counting handler is installed only around SDL_CreateGPUTexture. It is reset to
		// nullptr straight after, so SDL's default handling returns for everything else.
		SDL_SetAssertionHandler(count_assertion, &assertions);
		SDL_GPUTextureCreateInfo info = {};
		info.type = SDL_GPU_TEXTURETYPE_2D;
		info.format = SDL_GPU_TEXTUREFORMAT_R8G8B8A8_UNORM;
		info.usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET | r.extra;
		info.width = 16;
		info.height = 16;
		info.layer_count_or_depth = 1;
		info.num_levels = 1;
		info.sample_count = SDL_GPU_SAMPLECOUNT_4;
		info.props = SDL_CreateProperties();
		// In the third row the device supports the feature but this texture's property is false,
		// so creation must be refused.
		SDL_SetBooleanProperty(info.props, GLIMVEX_PROP_GPU_MULTISAMPLE_READ, r.texture_asks);
		SDL_GPUTexture *texture = SDL_CreateGPUTexture(device.get(), &info);
		SDL_SetAssertionHandler(nullptr, nullptr);
		SDL_DestroyProperties(info.props);
		EXPECT_EQ(texture == nullptr, r.refused);
		// Each refused creation raises exactly one assertion; an accepted one raises none.
		EXPECT_EQ(assertions, r.refused ? 1 : 0);
		if (texture != nullptr) {
			SDL_ReleaseGPUTexture(device.get(), texture);
		}
	}
}

} // namespace
