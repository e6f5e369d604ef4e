// The object the creator hands out and the library's only export. The
// library is built by mingw, its callers by Microsoft's compiler: so the
// object is laid out as that compiler lays out the SDK's weaver (pq_sdk.h),
// by hand, rather than as a g++ class. It starts with the PQ::IVulkanWeaver1
// sub-object (its table and virtual-base table), followed by the virtual
// bases IDestroyable, IQueryInterface, IWeaverBase1 and IWeaverSettings1,
// each a table pointer (the last two with a virtual-base table of their own
// that points back at IQueryInterface), then the weaver's state. Each table
// entry finds the whole object from the sub-object it was called on.
//
// What the weaver throws is thrown as a Microsoft C++ std::runtime_error
// (weaver_throw_runtime_error, built for the Microsoft ABI), which the
// caller's handlers catch; a g++ exception would end the caller's process,
// so every entry converts what its implementation throws (converted).
#include "vulkan_weaver.h"
#include "weaver_msvc_throw.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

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

// Room for the message of a failure while it is thrown on.
thread_local char t_failure[256];

// Runs the part of an entry that may throw a g++ exception (the
// implementation's Vulkan work and containers): what it throws leaves as a
// Microsoft C++ std::runtime_error with its message, the only kind the
// library's callers can catch. The g++ exception is over before that throw,
// and no frame between it and the caller owns anything.
template <typename F>
auto
converted(const char *otherwise, F &&body) -> decltype(body())
{
	const char *failure = otherwise;
	try {
		return body();
	} catch (const std::exception &e) {
		snprintf(t_failure, sizeof(t_failure), "%s", e.what());
		failure = t_failure;
	} catch (...) {
	}
	weaver_throw_runtime_error(failure);
}

constexpr const char *kFailed = "Vulkan Weaver: operation failed";

// A sub-object with a virtual base of its own (IQueryInterface).
template <typename Vtbl>
struct with_vbase
{
	const Vtbl *vtbl;
	const int32_t *vbtable;
};

struct cvulkan_weaver
{
	pq_vulkan_weaver vulkan; // what the creator hands out
	pq_destroyable destroyable;
	pq_query_interface query;
	with_vbase<pq_weaver_base_vtbl> base;
	with_vbase<pq_weaver_settings_vtbl> settings;

	VkCommandBuffer command_buffer;
	PQ_recti viewport;
	PQ_recti scissor;
	VulkanWeaver *impl;
};

// Offsets from each virtual-base table pointer, as the compiler writes them:
// entry 0 back to the sub-object's start, then each virtual base.
template <size_t Vbptr>
constexpr int32_t
from(size_t member)
{
	return (int32_t)member - (int32_t)Vbptr;
}
constexpr size_t kVulkanVbptr = offsetof(cvulkan_weaver, vulkan) + offsetof(pq_vulkan_weaver, vbtable);
constexpr size_t kBaseVbptr = offsetof(cvulkan_weaver, base) + offsetof(with_vbase<pq_weaver_base_vtbl>, vbtable);
constexpr size_t kSettingsVbptr =
    offsetof(cvulkan_weaver, settings) + offsetof(with_vbase<pq_weaver_settings_vtbl>, vbtable);

const int32_t kVulkanVbtable[4] = {
    from<kVulkanVbptr>(offsetof(cvulkan_weaver, vulkan)),
    from<kVulkanVbptr>(offsetof(cvulkan_weaver, destroyable)),
    from<kVulkanVbptr>(offsetof(cvulkan_weaver, query)),
    from<kVulkanVbptr>(offsetof(cvulkan_weaver, base)),
};
const int32_t kBaseVbtable[2] = {from<kBaseVbptr>(offsetof(cvulkan_weaver, base)),
                                 from<kBaseVbptr>(offsetof(cvulkan_weaver, query))};
const int32_t kSettingsVbtable[2] = {from<kSettingsVbptr>(offsetof(cvulkan_weaver, settings)),
                                     from<kSettingsVbptr>(offsetof(cvulkan_weaver, query))};

// The whole object from the sub-object a table entry was called on.
template <typename Sub>
cvulkan_weaver *
of(Sub *sub, size_t offset)
{
	return reinterpret_cast<cvulkan_weaver *>(reinterpret_cast<char *>(sub) - offset);
}
cvulkan_weaver *
of(pq_vulkan_weaver *s)
{
	return of(s, offsetof(cvulkan_weaver, vulkan));
}
cvulkan_weaver *
of(pq_destroyable *s)
{
	return of(s, offsetof(cvulkan_weaver, destroyable));
}
cvulkan_weaver *
of(pq_query_interface *s)
{
	return of(s, offsetof(cvulkan_weaver, query));
}
cvulkan_weaver *
of(pq_weaver_base *s)
{
	return of(s, offsetof(cvulkan_weaver, base));
}
cvulkan_weaver *
of(pq_weaver_settings *s)
{
	return of(s, offsetof(cvulkan_weaver, settings));
}

void
destruct(cvulkan_weaver *w)
{
	delete w->impl;
	delete w;
}

// IQueryInterface: the Microsoft type_info is matched by its decorated name.
void *
query_interface(cvulkan_weaver *w, const void *type)
{
	const char *name = type != nullptr ? static_cast<const pq_sdk_type_info *>(type)->decorated_name : "";
	if (strcmp(name, PQ_SDK_TYPE_IVULKANWEAVER1) == 0) {
		return &w->vulkan;
	}
	if (strcmp(name, PQ_SDK_TYPE_IWEAVERBASE1) == 0) {
		return &w->base;
	}
	if (strcmp(name, PQ_SDK_TYPE_IWEAVERSETTINGS1) == 0) {
		return &w->settings;
	}
	return nullptr;
}

// PQ::IVulkanWeaver1.
void
set_input_view_textures(pq_vulkan_weaver *s, VkImageView_T *view, VkImageView_T *second, int32_t, int32_t, int32_t)
{
	converted(kFailed, [&] { of(s)->impl->setInputViewTexture(view, second); });
}

#ifndef PQ_VULKAN_WEAVER_EARLIER_BUILD
void
set_input_view_texture(pq_vulkan_weaver *s, VkImageView_T *view, int32_t width, int32_t height, int32_t format)
{
	set_input_view_textures(s, view, VK_NULL_HANDLE, width, height, format);
}
#endif

void
set_output_frame_buffer(pq_vulkan_weaver *s, VkFramebuffer_T *framebuffer, int32_t width, int32_t height,
                        int32_t format)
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
	converted(kFailed, [&] { of(s)->impl->setOutputFrameBuffer(framebuffer, width, height, (VkFormat)format); });
}

void
set_command_buffer(pq_vulkan_weaver *s, VkCommandBuffer_T *buffer)
{
	of(s)->command_buffer = buffer;
}

void
set_viewport(pq_vulkan_weaver *s, const pq_recti *r)
{
	of(s)->viewport = {r->left, r->top, r->right, r->bottom};
}

void
set_scissor_rect(pq_vulkan_weaver *s, const pq_recti *r)
{
	of(s)->scissor = {r->left, r->top, r->right, r->bottom};
}

#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
const pq_vulkan_weaver_earlier_vtbl kVulkanVtbl = {set_input_view_textures, set_output_frame_buffer,
                                                   set_command_buffer, set_viewport, set_scissor_rect};
#else
const pq_vulkan_weaver_vtbl kVulkanVtbl = {set_input_view_textures, set_input_view_texture, set_output_frame_buffer,
                                           set_command_buffer, set_viewport, set_scissor_rect};
#endif

// IDestroyable and IQueryInterface.
void
destroy(pq_destroyable *s)
{
	converted(kFailed, [&] { destruct(of(s)); });
}
const pq_destroyable_vtbl kDestroyableVtbl = {destroy};

void *
query_from_query(pq_query_interface *s, const void *type)
{
	return query_interface(of(s), type);
}
const pq_query_interface_vtbl kQueryVtbl = {query_from_query};

// PQ::IWeaverBase1.
void
set_window_handle(pq_weaver_base *s, HWND__ *window)
{
	converted(kFailed, [&] { of(s)->impl->setWindowHandle(window); });
}

// The checks before a weave, in order; each logs, writes to the standard
// error stream and throws, recording nothing.
void
weave(pq_weaver_base *s)
{
	cvulkan_weaver *w = of(s);
	const char *log = nullptr, *err = nullptr, *thrown = nullptr;
	if (w->command_buffer == VK_NULL_HANDLE) {
		log = "Weaver cannot weave: command list is not set.";
		err = kTexts.no_command_buffer_stderr;
		thrown = kTexts.no_command_buffer_throw;
	} else if (w->viewport.right < w->viewport.left || w->viewport.bottom < w->viewport.top) {
		log = err = kTexts.no_viewport;
		thrown = kTexts.no_viewport_throw;
	} else if (w->scissor.left == -1 && w->scissor.top == -1 && w->scissor.right == -1 && w->scissor.bottom == -1) {
		log = err = kTexts.no_scissor;
		thrown = kTexts.no_scissor_throw;
	}
	if (thrown != nullptr) {
		PQ::Log::error(log);
		fprintf(stderr, "%s\n", err);
		fflush(stderr);
		weaver_throw_runtime_error(thrown);
	}
	// A viewport never set (or empty) passes the check above but gives
	// Vulkan no area to draw: nothing is recorded.
	if (w->viewport.right == w->viewport.left || w->viewport.bottom == w->viewport.top) {
		return;
	}
	converted(kFailed, [&] { w->impl->weave(w->command_buffer, w->viewport, w->scissor); });
}

void
reserved_operation(pq_weaver_base *, bool)
{
}

bool
reserved_query(pq_weaver_base *)
{
	return false;
}

void
set_gamma_conversion(pq_weaver_base *s, bool decode_input, bool encode_output)
{
	converted(kFailed, [&] { of(s)->impl->setGammaConversion(decode_input, encode_output); });
}

void
set_latency_in_frames(pq_weaver_base *s, uint64_t frames)
{
	converted(kFailed, [&] { of(s)->impl->setLatencyInFrames(frames); });
}

void
set_latency(pq_weaver_base *s, uint64_t latency_us)
{
	converted(kFailed, [&] { of(s)->impl->setLatency(latency_us); });
}

uint64_t
get_latency(pq_weaver_base *s)
{
	return converted(kFailed, [&] { return of(s)->impl->getLatency(); });
}

void
get_predicted_eye_positions(pq_weaver_base *s, pq_vec3f *left, pq_vec3f *right)
{
	converted(kFailed, [&] { of(s)->impl->getPredictedEyePositions(*left, *right); });
}

// The scalar deleting destructors: bit 0 of flags frees the object; they
// answer the object's start, as the compiler's do.
void *
base_destructor(pq_weaver_base *s, unsigned flags)
{
	cvulkan_weaver *w = of(s);
	if ((flags & 1) != 0) {
		converted(kFailed, [&] { destruct(w); });
	}
	return w;
}

const pq_weaver_base_vtbl kBaseVtbl = {
    set_window_handle,     weave,      reserved_operation, reserved_query,
    set_gamma_conversion,  set_latency_in_frames, set_latency, get_latency,
    get_predicted_eye_positions, base_destructor,
};

// PQ::IWeaverSettings1.
void *
settings_destructor(pq_weaver_settings *s, unsigned flags)
{
	cvulkan_weaver *w = of(s);
	if ((flags & 1) != 0) {
		converted(kFailed, [&] { destruct(w); });
	}
	return w;
}
void
set_contrast(pq_weaver_settings *s, float v)
{
	of(s)->impl->contrast = v;
}
float
get_contrast(pq_weaver_settings *s)
{
	return of(s)->impl->contrast;
}
void
set_crosstalk_mode(pq_weaver_settings *s, int32_t v)
{
	of(s)->impl->crosstalk_mode = v;
}
int32_t
get_crosstalk_mode(pq_weaver_settings *s)
{
	return of(s)->impl->crosstalk_mode;
}
void
set_crosstalk_factor(pq_weaver_settings *s, float v)
{
	of(s)->impl->crosstalk_factor = v;
}
float
get_crosstalk_factor(pq_weaver_settings *s)
{
	return of(s)->impl->crosstalk_factor;
}
void
set_crosstalk_dynamic_factor(pq_weaver_settings *s, float v)
{
	of(s)->impl->crosstalk_dynamic_factor = v;
}
float
get_crosstalk_dynamic_factor(pq_weaver_settings *s)
{
	return of(s)->impl->crosstalk_dynamic_factor;
}

const pq_weaver_settings_vtbl kSettingsVtbl = {
    settings_destructor,          set_contrast,          get_contrast,
    set_crosstalk_mode,           get_crosstalk_mode,    set_crosstalk_factor,
    get_crosstalk_factor,         set_crosstalk_dynamic_factor, get_crosstalk_dynamic_factor,
};

cvulkan_weaver *
make_weaver(PQ::PQContext &context, VkDevice device, VkPhysicalDevice physical_device, VkQueue queue,
            VkCommandPool command_pool, HWND window)
{
	pq_lens_hint *lens = weaver_lens_hint_create(context);
	if (lens == nullptr) {
		PQ::Log::error("Switchable lens hint could not be created: weaving is disabled.");
	}
	pq_sdk_viewer_tracker *tracker = weaver_viewer_tracker_create(context);
	auto *w = new cvulkan_weaver{};
	w->vulkan = {&kVulkanVtbl, kVulkanVbtable};
	w->destroyable = {&kDestroyableVtbl};
	w->query = {&kQueryVtbl};
	w->base = {&kBaseVtbl, kBaseVbtable};
	w->settings = {&kSettingsVtbl, kSettingsVbtable};
	w->command_buffer = VK_NULL_HANDLE;
	w->viewport = {-1, -1, -1, -1};
	w->scissor = {-1, -1, -1, -1};
	try {
		w->impl = new VulkanWeaver(context, tracker, device, physical_device, queue, command_pool, window, lens,
		                           window == nullptr);
	} catch (...) {
		delete w;
		throw;
	}
	return w;
}

} // namespace

// PQ::CreateVulkanWeaver, exported under its decorated name by
// weaver_export.c. A construction failure leaves as a Microsoft C++
// std::runtime_error with the failure's message.
extern "C" pq_weaver_error_code
weaver_create_vulkan_weaver(pq_context *context, VkDevice device, VkPhysicalDevice physical_device, VkQueue queue,
                            VkCommandPool command_pool, HWND window, pq_vulkan_weaver **weaver)
{
	return converted("Vulkan Weaver: creation failed", [&] {
		cvulkan_weaver *w = make_weaver(*reinterpret_cast<PQ::PQContext *>(context), device, physical_device, queue,
		                                command_pool, window);
		*weaver = &w->vulkan;
		return (pq_weaver_error_code)PQ_WEAVER_SUCCESS;
	});
}
