// The object the creator hands out: the interfaces of pq_vulkan_weaver.h over
// one VulkanWeaver, and the library's only export.
#define PQ_VULKAN_WEAVER_BUILDING
#include "vulkan_weaver.h"

#include <iostream>
#include <stdexcept>

namespace {

struct weave_texts
{
	const char *no_command_buffer_stderr;
	const char *no_command_buffer_throw;
	const char *no_viewport;
	const char *no_viewport_throw;
	const char *no_scissor;
	const char *no_scissor_throw;
	const char *format_invalid;
};

constexpr weave_texts kTexts = kWeaverEarlierBuild
                                   ? weave_texts{"DX12 Weaver: command list is not set.",
                                                 "DX12 Weaver: Command list is not set",
                                                 "DX12 Weaver: viewport is not set.",
                                                 "DX12 Weaver: Viewport is not set",
                                                 "DX12 Weaver: scissorRect is not set.",
                                                 "DX12 Weaver: ScissorRect is not set",
                                                 "Output buffer format is invalid in IVulcanWeaver::setOutputFrameBuffer: "
                                                 "weaver cannot draw."}
                                   : weave_texts{"Vulkan Weaver: command list is not set.",
                                                 "Vulkan Weaver: Command list is not set",
                                                 "Vulkan Weaver: viewport is not set.",
                                                 "Vulkan Weaver: Viewport is not set",
                                                 "Vulkan Weaver: scissorRect is not set.",
                                                 "Vulkan Weaver: ScissorRect is not set",
                                                 "Output buffer format is invalid in IVulkanWeaver::setOutputFrameBuffer: "
                                                 "weaver cannot draw."};

} // namespace

class CVulkanWeaver : public virtual PQ::IVulkanWeaver1,
                      public virtual PQ::IDestroyable,
                      public virtual PQ::IQueryInterface,
                      public virtual PQ::IWeaverBase1,
                      public virtual PQ::IWeaverSettings1
{
public:
	CVulkanWeaver(PQ::PQContext &context, VkDevice device, VkPhysicalDevice physical_device, VkQueue queue,
	              VkCommandPool command_pool, HWND window)
	{
		PQ::SwitchableLensHint *lens = nullptr;
		try {
			lens = PQ::SwitchableLensHint::create(context);
		} catch (...) {
			lens = nullptr;
		}
		if (lens == nullptr) {
			PQ::Log::error("Switchable lens hint could not be created: weaving is disabled.");
		}
		PQ::PredictingWeaverTracker *tracker = PQ::PredictingWeaverTracker::create(context);
		impl_.reset(new VulkanWeaver(context, tracker, device, physical_device, queue, command_pool, window, lens,
		                             window == nullptr));
	}
	~CVulkanWeaver() override = default;

	// IQueryInterface
	void *
	queryInterface(const std::type_info &type) override
	{
		if (type == typeid(PQ::IVulkanWeaver1)) {
			return static_cast<PQ::IVulkanWeaver1 *>(this);
		}
		if (type == typeid(PQ::IWeaverBase1)) {
			return static_cast<PQ::IWeaverBase1 *>(this);
		}
		if (type == typeid(PQ::IWeaverSettings1)) {
			return static_cast<PQ::IWeaverSettings1 *>(this);
		}
		return nullptr;
	}

	// IDestroyable
	void
	destroy() override
	{
		delete static_cast<PQ::IWeaverBase1 *>(this);
	}

	// IVulkanWeaver1
	void
	setInputViewTexture(VkImageView view, VkImageView second_view, int, int, VkFormat) override
	{
		impl_->setInputViewTexture(view, second_view);
	}
#ifndef PQ_VULKAN_WEAVER_EARLIER_BUILD
	void
	setInputViewTexture(VkImageView view, int width, int height, VkFormat format) override
	{
		setInputViewTexture(view, VK_NULL_HANDLE, width, height, format);
	}
#endif
	void
	setOutputFrameBuffer(VkFramebuffer framebuffer, int width, int height, VkFormat format) override
	{
		if (kWeaverEarlierBuild) {
			if (format == VK_FORMAT_UNDEFINED) {
				PQ::Log::warning(kTexts.format_invalid);
			}
			if (framebuffer == VK_NULL_HANDLE) {
				PQ::Log::warning("Output buffer pointer is invalid in IVulcanWeaver::setOutputFrameBuffer: weaver "
				                 "cannot draw.");
			}
		} else if (framebuffer != VK_NULL_HANDLE) {
			if (format == VK_FORMAT_UNDEFINED) {
				PQ::Log::warning(kTexts.format_invalid);
			}
			if (width <= 0 || height <= 0) {
				PQ::Log::warning("Framebuffer dimensions are invalid in IVulkanWeaver::setOutputFrameBuffer: "
				                 "weaver cannot draw.");
			}
		}
		impl_->setOutputFrameBuffer(framebuffer, width, height, format);
	}
	void
	setCommandBuffer(VkCommandBuffer command_buffer) override
	{
		command_buffer_ = command_buffer;
	}
	void
	setViewport(const PQ_recti &viewport) override
	{
		viewport_ = viewport;
	}
	void
	setScissorRect(const PQ_recti &scissor) override
	{
		scissor_ = scissor;
	}

	// IWeaverBase1
	void
	setWindowHandle(HWND window) override
	{
		impl_->setWindowHandle(window);
	}
	void
	weave() override
	{
		if (command_buffer_ == VK_NULL_HANDLE) {
			PQ::Log::error("Weaver cannot weave: command list is not set.");
			std::cerr << kTexts.no_command_buffer_stderr << std::endl;
			throw std::runtime_error(kTexts.no_command_buffer_throw);
		}
		if (viewport_.right < viewport_.left || viewport_.bottom < viewport_.top) {
			PQ::Log::error(kTexts.no_viewport);
			std::cerr << kTexts.no_viewport << std::endl;
			throw std::runtime_error(kTexts.no_viewport_throw);
		}
		if (scissor_.left == -1 && scissor_.top == -1 && scissor_.right == -1 && scissor_.bottom == -1) {
			PQ::Log::error(kTexts.no_scissor);
			std::cerr << kTexts.no_scissor << std::endl;
			throw std::runtime_error(kTexts.no_scissor_throw);
		}
		// A viewport never set (or empty) passes the check above but gives
		// Vulkan no area to draw: nothing is recorded.
		if (viewport_.right == viewport_.left || viewport_.bottom == viewport_.top) {
			return;
		}
		impl_->weave(command_buffer_, viewport_, scissor_);
	}
	void
	reservedOperation() override
	{
	}
	bool
	reservedQuery() override
	{
		return false;
	}
	void
	setGammaConversion(bool decode_input, bool encode_output) override
	{
		impl_->setGammaConversion(decode_input, encode_output);
	}
	void
	setLatencyInFrames(uint64_t frames) override
	{
		impl_->setLatencyInFrames(frames);
	}
	void
	setLatency(uint64_t latency_us) override
	{
		impl_->setLatency(latency_us);
	}
	uint64_t
	getLatency() override
	{
		return impl_->getLatency();
	}
	void
	getPredictedEyePositions(PQ_vec3f &left, PQ_vec3f &right) override
	{
		impl_->getPredictedEyePositions(left, right);
	}

	// IWeaverSettings1
	void
	setContrast(float contrast) override
	{
		impl_->contrast = contrast;
	}
	float
	getContrast() override
	{
		return impl_->contrast;
	}
	void
	setCrosstalkMode(int mode) override
	{
		impl_->crosstalk_mode = mode;
	}
	int
	getCrosstalkMode() override
	{
		return impl_->crosstalk_mode;
	}
	void
	setCrosstalkFactor(float factor) override
	{
		impl_->crosstalk_factor = factor;
	}
	float
	getCrosstalkFactor() override
	{
		return impl_->crosstalk_factor;
	}
	void
	setCrosstalkDynamicFactor(float factor) override
	{
		impl_->crosstalk_dynamic_factor = factor;
	}
	float
	getCrosstalkDynamicFactor() override
	{
		return impl_->crosstalk_dynamic_factor;
	}

private:
	VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
	PQ_recti viewport_ = {-1, -1, -1, -1};
	PQ_recti scissor_ = {-1, -1, -1, -1};
	std::unique_ptr<VulkanWeaver> impl_;
};

::WeaverErrorCode
PQ::CreateVulkanWeaver(PQContext &context, VkDevice device, VkPhysicalDevice physical_device, VkQueue queue,
                       VkCommandPool command_pool, HWND window, IVulkanWeaver1 **weaver)
{
	CVulkanWeaver *w = new CVulkanWeaver(context, device, physical_device, queue, command_pool, window);
	*weaver = static_cast<IVulkanWeaver1 *>(w);
	return WeaverErrorCode_Success;
}
