// The Vulkan weaver's interface, shared by the weaver library
// (ParallumeVulkan.dll, and its earlier build ParallumeVulkanBeta.dll) and the
// tracked-display plug-in that loads it. Both sides are built by us with one
// compiler, so C++ classes, virtual calls, `std::type_info` and exceptions
// cross the boundary; the declarations below must therefore stay exactly as
// they are: the virtual bases, their order and the order of the operations
// inside each class decide the object layout and the virtual-table slots the
// caller uses, and the caller converts between the interfaces of one object
// (from IVulkanWeaver1 to its IWeaverBase1 base and back).
//
// The library exports one symbol, `PQ::CreateVulkanWeaver`, by name only; the
// caller resolves it by PQ_VULKAN_WEAVER_CREATE_SYMBOL (our compiler's x64
// mangling of the declaration below) and must catch exceptions around the
// creator and around `weave`. Every other operation returns normally.
//
// The earlier build differs in one interface only: its IVulkanWeaver1 has five
// slots (no single-view `setInputViewTexture`). Define
// PQ_VULKAN_WEAVER_EARLIER_BUILD before including this header to get that
// declaration. A caller that drives both builds declares each in its own
// translation unit and only calls through the interfaces (it never constructs
// them), so each unit sees the slot order of the library it talks to.
#pragma once

#ifdef __cplusplus

#include <windows.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <typeinfo>

// Result of the creator, in the global namespace: 0 is success, and the
// creator returns 0 whenever it returns at all (failures throw).
enum WeaverErrorCode : int32_t
{
	WeaverErrorCode_Success = 0,
};

#ifndef PQ_RECTI_DECLARED
#define PQ_RECTI_DECLARED
// A rectangle in pixels: left, top, right, bottom.
struct PQ_recti
{
	int32_t left;
	int32_t top;
	int32_t right;
	int32_t bottom;
};
#endif

#ifndef PQ_VEC3F_DECLARED
#define PQ_VEC3F_DECLARED
// A point in millimetres.
struct PQ_vec3f
{
	float x;
	float y;
	float z;
};
#endif

namespace PQ {

#ifdef PQ_VULKAN_WEAVER_BUILDING
#define PQ_VULKAN_WEAVER_EXPORT __declspec(dllexport)
#else
#define PQ_VULKAN_WEAVER_EXPORT
#endif

// The maker's SDK context; the weaver only keeps the caller's reference and
// hands it to the SDK factories it calls.
class PQContext;

class IQueryInterface
{
public:
	// The object's IVulkanWeaver1, IWeaverBase1 or IWeaverSettings1
	// sub-object when `type` names that interface, else null.
	virtual void *
	queryInterface(const std::type_info &type) = 0;

protected:
	~IQueryInterface() = default;
};

class IDestroyable
{
public:
	// Destroys the whole object (through IWeaverBase1's destructor).
	virtual void
	destroy() = 0;

protected:
	~IDestroyable() = default;
};

class IWeaverBase1 : public virtual IQueryInterface
{
public:
	// Rebinds the weaver to a window (null: none).
	virtual void
	setWindowHandle(HWND window) = 0;
	// Records the weave into the command buffer set last. Throws
	// std::runtime_error when the command buffer, viewport or scissor is
	// not set; nothing is recorded then.
	virtual void
	weave() = 0;
	// Kept for the slot order; does nothing.
	virtual void
	reservedOperation() = 0;
	// Kept for the slot order; answers false.
	virtual bool
	reservedQuery() = 0;
	virtual void
	setGammaConversion(bool decode_input, bool encode_output) = 0;
	// Selects the latency estimated from the frame rate, `frames` frames ahead.
	virtual void
	setLatencyInFrames(uint64_t frames) = 0;
	// Selects a fixed latency, microseconds.
	virtual void
	setLatency(uint64_t latency_us) = 0;
	// The latency in force, microseconds.
	virtual uint64_t
	getLatency() = 0;
	// Both eyes predicted for the current latency, millimetres.
	virtual void
	getPredictedEyePositions(PQ_vec3f &left, PQ_vec3f &right) = 0;
	virtual ~IWeaverBase1() = default;
};

class IWeaverSettings1 : public virtual IQueryInterface
{
public:
	virtual ~IWeaverSettings1() = default;
	virtual void
	setContrast(float contrast) = 0;
	virtual float
	getContrast() = 0;
	virtual void
	setCrosstalkMode(int mode) = 0;
	virtual int
	getCrosstalkMode() = 0;
	virtual void
	setCrosstalkFactor(float factor) = 0;
	virtual float
	getCrosstalkFactor() = 0;
	virtual void
	setCrosstalkDynamicFactor(float factor) = 0;
	virtual float
	getCrosstalkDynamicFactor() = 0;
};

class IVulkanWeaver1 : public virtual IDestroyable, public virtual IQueryInterface, public virtual IWeaverBase1
{
public:
	// Both views; a non-null `second_view` holds the right eye. Width,
	// height and format are stored only: the shaders read the image size.
	virtual void
	setInputViewTexture(VkImageView view, VkImageView second_view, int width, int height, VkFormat format) = 0;
#ifndef PQ_VULKAN_WEAVER_EARLIER_BUILD
	// One view holding both eyes side by side.
	virtual void
	setInputViewTexture(VkImageView view, int width, int height, VkFormat format) = 0;
#endif
	// The framebuffer the weave draws into (one colour attachment of
	// `format`); null records the draws inside the caller's render pass.
	virtual void
	setOutputFrameBuffer(VkFramebuffer framebuffer, int width, int height, VkFormat format) = 0;
	// The caller's command buffer in recording state; the caller submits it.
	virtual void
	setCommandBuffer(VkCommandBuffer command_buffer) = 0;
	// Pixels of the output.
	virtual void
	setViewport(const PQ_recti &viewport) = 0;
	virtual void
	setScissorRect(const PQ_recti &scissor) = 0;
};

// Creates a weaver on the caller's device. The device, queue and pool must
// outlive the weaver; it records into the caller's command buffers and submits
// one-time uploads on `queue`, so the caller serialises its own use of that
// queue with the weaver's calls. Returns 0; throws on failure.
PQ_VULKAN_WEAVER_EXPORT ::WeaverErrorCode
CreateVulkanWeaver(PQContext &context, VkDevice device, VkPhysicalDevice physical_device, VkQueue queue,
                   VkCommandPool command_pool, HWND window, IVulkanWeaver1 **weaver);

} // namespace PQ

// The creator's exported name (GCC's x64 mangling of the declaration above).
#define PQ_VULKAN_WEAVER_CREATE_SYMBOL                                                                                 \
	"_ZN2PQ18CreateVulkanWeaverERNS_9PQContextEP10VkDevice_TP18VkPhysicalDevice_TP9VkQueue_TP15VkCommandPool_TP6HWND_" \
	"_PPNS_14IVulkanWeaver1E"

// The creator's type, for the caller that resolves it at run time.
using pq_create_vulkan_weaver_fn = ::WeaverErrorCode (*)(PQ::PQContext &context, VkDevice device,
                                                         VkPhysicalDevice physical_device, VkQueue queue,
                                                         VkCommandPool command_pool, HWND window,
                                                         PQ::IVulkanWeaver1 **weaver);

#endif // __cplusplus
