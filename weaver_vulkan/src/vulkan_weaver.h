// The weaver's implementation object: Vulkan objects and the weave on the
// caller's device, latency and prediction, and the tracking of the window,
// the monitors and the panel. One source for both builds; the earlier build
// (PQ_VULKAN_WEAVER_EARLIER_BUILD) has no pixel-layout stamp, no frame-rate
// estimate and no DPI-awareness scope.
#pragma once

#include "pq_sdk.h"
#include "weaver_rules.h"
#include "weaver_sdk.h"

#include <windows.h>
#include <vulkan/vulkan.h>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
// Mirrors PQ_VULKAN_WEAVER_EARLIER_BUILD as a compile-time value, so code can branch on the build
// with ordinary or constexpr conditions as well as with the preprocessor.
constexpr bool kWeaverEarlierBuild = true;
#else
constexpr bool kWeaverEarlierBuild = false;
#endif

// The Vulkan entry points the weaver uses, resolved from the caller's device.
struct weaver_vk
{
// X-macro list: each X(name) entry becomes one member through WEAVER_VK_MEMBER below, so adding an
// entry point here is enough to declare its pointer.
#define WEAVER_VK_FUNCTIONS(X)                                                                                         \
	X(vkDestroyDevice) /* never called: resolves the table's presence */                                           \
	X(vkDeviceWaitIdle)                                                                                            \
	X(vkQueueSubmit)                                                                                               \
	X(vkQueueWaitIdle)                                                                                             \
	X(vkCreateBuffer)                                                                                              \
	X(vkDestroyBuffer)                                                                                             \
	X(vkGetBufferMemoryRequirements)                                                                               \
	X(vkAllocateMemory)                                                                                            \
	X(vkFreeMemory)                                                                                                \
	X(vkBindBufferMemory)                                                                                          \
	X(vkBindImageMemory)                                                                                           \
	X(vkMapMemory)                                                                                                 \
	X(vkUnmapMemory)                                                                                               \
	X(vkCreateImage)                                                                                               \
	X(vkDestroyImage)                                                                                              \
	X(vkGetImageMemoryRequirements)                                                                                \
	X(vkCreateImageView)                                                                                           \
	X(vkDestroyImageView)                                                                                          \
	X(vkCreateSampler)                                                                                             \
	X(vkDestroySampler)                                                                                            \
	X(vkCreateShaderModule)                                                                                        \
	X(vkDestroyShaderModule)                                                                                       \
	X(vkCreateDescriptorSetLayout)                                                                                 \
	X(vkDestroyDescriptorSetLayout)                                                                                \
	X(vkCreatePipelineLayout)                                                                                      \
	X(vkDestroyPipelineLayout)                                                                                     \
	X(vkCreateDescriptorPool)                                                                                      \
	X(vkDestroyDescriptorPool)                                                                                     \
	X(vkAllocateDescriptorSets)                                                                                    \
	X(vkFreeDescriptorSets)                                                                                        \
	X(vkUpdateDescriptorSets)                                                                                      \
	X(vkCreateRenderPass)                                                                                          \
	X(vkDestroyRenderPass)                                                                                         \
	X(vkCreateGraphicsPipelines)                                                                                   \
	X(vkDestroyPipeline)                                                                                           \
	X(vkAllocateCommandBuffers)                                                                                    \
	X(vkFreeCommandBuffers)                                                                                        \
	X(vkBeginCommandBuffer)                                                                                        \
	X(vkEndCommandBuffer)                                                                                          \
	X(vkCmdPipelineBarrier)                                                                                        \
	X(vkCmdCopyBufferToImage)                                                                                      \
	X(vkCmdBindDescriptorSets)                                                                                     \
	X(vkCmdBindPipeline)                                                                                           \
	X(vkCmdBeginRenderPass)                                                                                        \
	X(vkCmdEndRenderPass)                                                                                          \
	X(vkCmdSetViewport)                                                                                            \
	X(vkCmdSetScissor)                                                                                             \
	X(vkCmdBindVertexBuffers)                                                                                      \
	X(vkCmdDraw)
// Declares a PFN_ pointer of the entry's own name, starting at nullptr; the macro is undefined
// right after expansion so the name does not leak into other code.
#define WEAVER_VK_MEMBER(name) PFN_##name name = nullptr;
	// vkGetPhysicalDeviceMemoryProperties is kept outside the list because it takes a
	// VkPhysicalDevice rather than a device, matching physical_device_ and memory_properties_ in
	// the weaver.
	WEAVER_VK_FUNCTIONS(WEAVER_VK_MEMBER)
#undef WEAVER_VK_MEMBER
	PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
};

// Handles start at VK_NULL_HANDLE, so an image, memory or view that was never created can be told
// apart from a live one.
struct weaver_texture
{
	int width = 0;
	int height = 0;
	int channels = 0;
	int reserved = 0;
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
};

// mapped stays nullptr unless the memory is mapped; create_buffer takes a map flag for that
// choice.
struct weaver_buffer
{
	VkBuffer buffer = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	void *mapped = nullptr;
};

// One area the weave draws, in client pixels, and whether it lies on the
// 3D panel.
struct weaver_region
{
	RECT rect;
	bool three_d;
};

// The 80-byte weave constants as the shaders read them.
struct weaver_constants
{
	float crosstalk;
	float filter_slope;
	float pattern;
	// 32-bit rather than bool so the field fills the 4 bytes a shader integer or boolean occupies.
	int32_t weave_enabled;
	float aspect;
	float crosstalk_dynamic;
	float contrast;
	float gamma_decode;
	float gamma_encode;
	int32_t one_view;
	float viewport_offset[2];
	float viewport_scale[2];
	float screen_size[2];
	float gradient[4];
};
// The fields fall into five 16-byte rows (four scalars, four scalars, two scalars plus
// viewport_offset, viewport_scale plus screen_size, gradient), 5 × 16 = 80 with no padding; any
// added or reordered field must keep that or the assert fails.
static_assert(sizeof(weaver_constants) == 80, "weave constants");

struct weaver_blit_block
{
	float time;
	uint32_t animate;
	int32_t one_view;
	// Pads the block from 12 to 16 bytes, the size the assert below checks.
	float unused;
};
static_assert(sizeof(weaver_blit_block) == 16, "blit block");

struct weaver_vertex
{
	float position[2];
	float uv[2];
	PQ_float4 a;
	PQ_float4 b;
	PQ_float2 c;
	PQ_float2 d;
	float b_again[2];
};
// 72 bytes add up as 8 + 8 + 16 + 16 + 8 + 8 + 8 when PQ_float4 holds four floats and PQ_float2
// two; a change to those types breaks the assert.
static_assert(sizeof(weaver_vertex) == 72, "weave vertex");

struct weaver_stamp_block
{
	PQ_float4 first_a;
	PQ_float4 first_b;
	float size[4];
	float reciprocal[4];
};
// Two PQ_float4 and two float[4] give 4 × 16 = 64 bytes.
static_assert(sizeof(weaver_stamp_block) == 64, "stamp block");

// Number of weaves whose descriptor sets, constants and vertices are kept
// apart: a weave reuses the slot of the weave eight before it, so at most
// seven earlier weaves may still be executing.
constexpr uint32_t kWeaverRingSize = 8;

// Holds the Vulkan objects it creates on the caller's device together with the window hook, the
// two worker threads and the tracking state; copying is deleted since all of these have a single
// owner.
class VulkanWeaver
{
public:
	// The device, queue and command pool are stored as plain handles in the caller's-object
	// fields, so they must outlive the weaver that creates and destroys its own objects on them;
	// old_constructor is kept in old_constructor_.
	VulkanWeaver(PQ::PQContext &context, pq_sdk_viewer_tracker *viewer_tracker, VkDevice device,
	             VkPhysicalDevice physical_device, VkQueue queue, VkCommandPool command_pool, HWND window,
	             pq_lens_hint *lens, bool old_constructor);
	~VulkanWeaver();

	// The mutexes and std::thread members already make the class non-copyable; the explicit
	// deletes state it for the Vulkan handles too.
	VulkanWeaver(const VulkanWeaver &) = delete;
	VulkanWeaver &
	operator=(const VulkanWeaver &) = delete;

	void
	setWindowHandle(HWND window);
	void
	weave(VkCommandBuffer command_buffer, const PQ_recti &viewport, const PQ_recti &scissor);

	void
	setInputViewTexture(VkImageView view, VkImageView second_view);
	void
	setOutputFrameBuffer(VkFramebuffer framebuffer, int width, int height, VkFormat format);

	void
	setGammaConversion(bool decode, bool encode);
	void
	setLatencyInFrames(uint64_t frames);
	void
	setLatency(uint64_t latency_us);
	uint64_t
	getLatency();
	void
	getPredictedEyePositions(pq_vec3f &left, pq_vec3f &right);

	// Public fields with no setter, written directly by the caller, so nothing checks the values;
	// defaults are contrast 1, crosstalk mode 2 and both factors 0.
	float contrast = 1.0f;
	int crosstalk_mode = 2;
	float crosstalk_factor = 0.0f;
	float crosstalk_dynamic_factor = 0.0f;

	// The window procedure every hooked top-level window runs.
	static LRESULT CALLBACK
	hook_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
	// State of the hooked window: hooked is nullptr while no window is hooked.
	struct hook_state
	{
		bool in_size_move = false;
		int start_x = 0;
		int start_y = 0;
		HWND hooked = nullptr;
		int min_track[2] = {0, 0};
		// 2147483647 is INT_MAX, so the maximum track size starts unbounded.
		int max_track[2] = {2147483647, 2147483647};
	};

	// Construction steps.
	void
	create_objects();
	void
	load_correction_texture(int kind);
	bool
	refresh_stamp();
	void
	build_stamp_texture();
	void
	compute_monitor_rectangles_locked();

	// Vulkan helpers.
	uint32_t
	memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const;
	bool
	create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags, weaver_buffer &out,
	              bool map);
	void
	destroy_buffer(weaver_buffer &b);
	bool
	upload_texture(const void *data, VkDeviceSize size, uint32_t width, uint32_t height, VkFormat format,
	               VkImageUsageFlags usage, weaver_texture &out);
	void
	destroy_texture(weaver_texture &t);
	// Render passes are cached per output format in render_passes_.
	VkRenderPass
	render_pass_for(VkFormat format);
	// The layout is returned through the pointer; pipelines are cached in pipelines_ under the
	// triple of pass, format and weave_path.
	VkPipeline
	pipeline_for(VkRenderPass pass, VkFormat format, bool weave_path, VkPipelineLayout *layout);

	// Tracking.
	bool
	is_weaving_needed(int width, int height, int x, int y);
	std::vector<weaver_region>
	build_regions();
	void
	install_hook_locked();
	void
	remove_hook();
	LRESULT
	handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, WNDPROC previous);
	void
	monitor_thread_main();
	void
	serial_thread_main();
	// Waits on stop_cv_ under stop_mutex_ for at most the given milliseconds, so a worker's pause
	// between polls can end early when stop_ is set.
	bool
	wait_for_stop(int milliseconds);

	// The caller's objects.
	PQ::PQContext &context_;
	VkDevice device_;
	VkPhysicalDevice physical_device_;
	VkQueue queue_;
	VkCommandPool command_pool_;
	weaver_vk vk_;
	VkPhysicalDeviceMemoryProperties memory_properties_ = {};

	// Panel and window.
	pq_sdk_display *display_ = nullptr;
	std::vector<RECT> non_3d_rects_;
	// Together with non_3d_rects_ this gives the areas build_regions can split into 3D and 2D
	// regions.
	RECT display_rect_ = {0, 0, 0, 0};
	bool textures_present_ = false;
	bool reconfigure_ = false;
	bool missing_textures_logged_ = false;
	// The weaver mutex; stop_ has its own mutex and condition variable so the worker threads can
	// wait on it without holding this one.
	std::mutex mutex_; // the weaver mutex
	bool stop_ = false;
	std::mutex stop_mutex_;
	std::condition_variable stop_cv_;
	int screen_width_ = 0;
	int screen_height_ = 0;
	std::shared_ptr<PQ::Window2> window_;
	pq_lens_hint *lens_;
	bool lens_on_ = false;
	bool old_constructor_;
	hook_state hook_;

	// Pixel-layout stamp.
	TrovaneWeaving::Private::StampGrid stamp_a_;
	TrovaneWeaving::Private::StampGrid stamp_b_;
	weaver_stamp_block stamp_block_ = {};
	// The stamp block, texture and buffer belong to the pixel-layout stamp, which the earlier
	// build lacks.
	weaver_texture stamp_texture_;
	weaver_buffer stamp_buffer_;

	// Settings and prediction.
	bool gamma_decode_ = false;
	bool gamma_encode_ = false;
	// 40000 µs is 40 ms; latency_in_frames_ starts at one frame.
	uint64_t latency_us_ = 40000;
	uint64_t latency_in_frames_ = 1;
	bool frame_latency_ = true;
	weaver_latency_estimator estimator_;
	HMONITOR last_monitor_ = nullptr;
	pq_sdk_eye_tracker *eye_tracker_ = nullptr;
	pq_sdk_viewer_tracker *viewer_tracker_;
	// Starting listener position, used until tracking supplies one.
	PQ_weaverPosition listener_position_ = {{0, 0}, 0.0, 0.0, 600.0};
	bool tracking_valid_ = false;
	int behavior_not_tracking_ = 0;
	bool weaving_needed_ = false;

	// Per-frame inputs.
	VkImageView input_view_ = VK_NULL_HANDLE;
	VkImageView second_view_ = VK_NULL_HANDLE;
	VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
	int output_width_ = 0;
	int output_height_ = 0;
	VkFormat output_format_ = VK_FORMAT_UNDEFINED;

	// Vulkan objects.
	bool objects_ready_ = false;
	VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
	VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
	VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
	// Per ring slot: the set of the 2D regions and the set of the 3D
	// regions, each with its own constants and blit block.
	VkDescriptorSet sets_[kWeaverRingSize][2] = {};
	// Indexed like sets_, so each descriptor set has its own constants and blit block and a weave
	// never rewrites a buffer an unfinished weave still reads.
	weaver_buffer constants_[kWeaverRingSize][2];
	weaver_buffer blit_blocks_[kWeaverRingSize][2];
	// One vertex buffer per slot, shared by that slot's 2D and 3D sets.
	weaver_buffer vertices_[kWeaverRingSize];
	// Selects the slot the coming weave uses; with eight slots, slot 3 is not reused until eight
	// weaves later.
	uint32_t slot_ = 0;
	std::vector<VkSampler> samplers_;
	VkShaderModule weave_vs_ = VK_NULL_HANDLE;
	VkShaderModule weave_fs_ = VK_NULL_HANDLE;
	VkShaderModule blit_vs_ = VK_NULL_HANDLE;
	VkShaderModule blit_fs_ = VK_NULL_HANDLE;
	// Two correction textures; load_correction_texture receives an int kind.
	weaver_texture correction_[2];
	std::map<VkFormat, VkRenderPass> render_passes_;
	struct cached_pipeline
	{
		VkPipeline pipeline;
		// In the other build the layout is not owned by the cache entry, so destroying the cache
		// must free it only in the earlier build.
		VkPipelineLayout layout; // owned only in the earlier build
	};
	// The bool is pipeline_for's weave_path, so the weave and non-weave pipelines for the same
	// pass and format are cached separately.
	std::map<std::tuple<VkRenderPass, VkFormat, bool>, cached_pipeline> pipelines_;
	weaver_constants constants_cpu_ = {};
	// Three vertices, enough for one triangle per draw.
	weaver_vertex vertex_cpu_[3] = {};

	// Both threads must be joined or detached before the weaver is destroyed, since destroying a
	// joinable std::thread calls std::terminate.
	std::thread monitor_thread_;
	std::thread serial_thread_;
	// Strings held for the serial thread's work.
	std::vector<std::string> serials_;
};
