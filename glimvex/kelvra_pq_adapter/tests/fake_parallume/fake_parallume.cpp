// The scripted fake of the maker's SDK (see fake_parallume.h). One source,
// three libraries: FAKE_PARALLUME_CORE, FAKE_PARALLUME_DIRECTX or
// FAKE_PARALLUME_DISPLAYS says which one is being built. Built with clang for
// the Microsoft ABI (pq_sdk_classes.h is the SDK as the maker declares it).
#include "fake_parallume.h"

#include "pq_sdk_classes.h"

namespace {

// Call counts and the arguments last seen, zero at load; each of the three libraries built from
// this source has its own copy, which tests reach through the export below.
fake_parallume_state g_state;

// Asks pq_msvc_script about one fault word of HVN_FAKE_PARALLUME; every caller here treats a
// result of zero or more as the word being set, and a positive result as its "=N" value.
long
script(const char *word)
{
	return pq_msvc_script("HVN_FAKE_PARALLUME", word);
}

// Not derived from std::exception: what a vendor throws of its own.
struct vendor_error
{
	// Nothing in this file reads the code; callers only see a thrown type outside the
	// std::exception family.
	int code;
};

} // namespace

// Exported with C linkage so tests find it under the plain name "fake_parallume_state"; it hands
// out this library's g_state.
extern "C" PQ_MSVC_EXPORT fake_parallume_state *
fake_parallume_state()
{
	return &g_state;
}

#ifdef FAKE_PARALLUME_CORE

namespace {

// What create hands out, cast to PQContext *; deletePQContext casts it back before freeing.
struct fake_context
{
	int mode;
};

} // namespace

// The fault words are checked in a fixed order: context_throws wins over context_throws_other,
// which wins over no_context. Only a context actually allocated raises contexts_created.
PQ::PQContext *
PQ::PQContext::create(int network_mode)
{
	if (script("context_throws") >= 0) {
		throw PQ::ServerNotAvailableException("fake service down");
	}
	if (script("context_throws_other") >= 0) {
		throw vendor_error{42};
	}
	if (script("no_context") >= 0) {
		return nullptr;
	}
	auto *context = new fake_context{network_mode};
	g_state.contexts_created++;
	return reinterpret_cast<PQContext *>(context);
}

// delete_calls counts every attempt, thrown ones included, which is what limits the failures to
// the first N. With delete_throws=1, the first call throws and keeps the context; the second frees
// it.
void
PQ::PQContext::deletePQContext(PQContext *context)
{
	g_state.delete_calls++;
	long throws = script("delete_throws");
	// A result of zero or below never throws.
	if (throws > 0 && g_state.delete_calls <= (uint32_t)throws) {
		throw std::runtime_error("fake context still busy");
	}
	// contexts_deleted rises only after the free, so a throwing call leaves created minus deleted
	// unchanged.
	delete reinterpret_cast<fake_context *>(context);
	g_state.contexts_deleted++;
}

void
PQ::PQContext::initialize()
{
	g_state.initialized++;
}

#endif

#ifdef FAKE_PARALLUME_DIRECTX

namespace {

// Laid out as the SDK's own weavers: every interface a virtual base.
class fake_weaver final : public virtual PQ::IDX12Weaver1,
                          public virtual PQ::IDestroyable,
                          public virtual PQ::IQueryInterface,
                          public virtual PQ::IWeaverBase1
{
public:
	// Both counters move here, so once every weaver has gone through destroy, weavers_created
	// equals weavers_destroyed.
	fake_weaver() { g_state.weavers_created++; }
	~fake_weaver() override { g_state.weavers_destroyed++; }

	void
	setInputViewTexture(ID3D12Resource *, uint32_t width, uint32_t height, uint32_t format) override
	{
		g_state.input_width = width;
		g_state.input_height = height;
		g_state.input_format = format;
	}
	void
	setOutputFormat(uint32_t format) override
	{
		g_state.output_format = format;
	}
	void
	setCommandList(ID3D12GraphicsCommandList *list) override
	{
		g_state.command_list = list;
	}
	void
	setViewport(const D3D12_VIEWPORT &viewport) override
	{
		g_state.viewport_width = viewport.Width;
		g_state.viewport_height = viewport.Height;
	}
	void
	setScissorRect(const tagRECT &rect) override
	{
		g_state.scissor_right = rect.right;
		g_state.scissor_bottom = rect.bottom;
	}
	void *
	queryInterface(const std::type_info &) override
	{
		return nullptr;
	}
	// destroy_calls rises before the delete, so tests can tell a weaver freed through this
	// interface from one freed another way; the object must not be touched afterwards.
	void
	destroy() override
	{
		g_state.destroy_calls++;
		delete static_cast<PQ::IWeaverBase1 *>(this);
	}
	void
	setWindowHandle(HWND__ *window) override
	{
		g_state.window = window;
	}
	void
	weave() override
	{
		// The throw comes before the count, so weaves counts only the weaves that completed.
		if (script("weave_throws") >= 0) {
			throw std::runtime_error("fake weave refused");
		}
		g_state.weaves++;
	}
	void
	setOption(bool on) override
	{
		g_state.slot2 = on;
	}
	bool
	reservedQuery() override
	{
		return false;
	}
	void
	setGammaConversion(bool input, bool output) override
	{
		g_state.gamma_in = input;
		g_state.gamma_out = output;
	}
	void
	setLatencyInFrames(uint64_t frames) override
	{
		g_state.latency_frames = frames;
	}
	void
	setLatency(uint64_t latency_us) override
	{
		g_state.latency_us = latency_us;
	}
	uint64_t
	getLatency() override
	{
		return g_state.latency_us;
	}
	void
	getPredictedEyePositions(PQ::vec3f &left, PQ::vec3f &right) override
	{
		left = {-31.0f, 2.0f, 600.0f};
		right = {31.0f, 2.0f, 600.0f};
	}
};

} // namespace

// *out is cleared first, so every failure returns null. A positive weaver_result is returned
// before the arguments are looked at; after that, a missing device or window gives 3.
WeaverErrorCode
PQ::CreateDX12Weaver(PQContext &, ID3D12Device *device, HWND__ *window, IDX12Weaver1 **out)
{
	*out = nullptr;
	long result = script("weaver_result");
	if (result > 0) {
		return (WeaverErrorCode)result;
	}
	if (device == nullptr || window == nullptr) {
		return (WeaverErrorCode)3;
	}
	*out = new fake_weaver;
	return WeaverErrorCode_Success;
}

#endif

#ifdef FAKE_PARALLUME_DISPLAYS

namespace {

class fake_lens : public PQ::SwitchableLensHint
{
public:
	int32_t
	getState(uint64_t, uint64_t) override
	{
		// Reports 1 while more enables than disables have been counted.
		return g_state.lens_enabled > g_state.lens_disabled ? 1 : 0;
	}
	void reserved1() override {}
	void reserved2() override {}
	void reserved3() override {}
	void reserved4() override {}
	void
	enable() override
	{
		// lens_throws affects enable and disable alike and throws before counting.
		if (script("lens_throws") >= 0) {
			throw vendor_error{7};
		}
		g_state.lens_enabled++;
	}
	void
	disable() override
	{
		if (script("lens_throws") >= 0) {
			throw vendor_error{7};
		}
		g_state.lens_disabled++;
	}
};

// A single lens lives as long as the library; create returns its address on every call, so callers
// must not free it.
fake_lens g_lens;

constexpr int kScreenWidth = 0;  // SM_CXSCREEN
constexpr int kScreenHeight = 1; // SM_CYSCREEN

// The panel: the primary monitor, or a rectangle far outside the desktop.
class fake_display : public PQ::IDisplay
{
public:
	bool
	isValid() const override
	{
		return script("display_invalid") < 0;
	}
	float
	getPhysicalWidth() const override
	{
		return 69.8f;
	}
	float
	getPhysicalHeight() const override
	{
		return 39.3f;
	}
	uint32_t
	getRecommendedViewsTextureWidth() const override
	{
		return 1920;
	}
	uint32_t
	getRecommendedViewsTextureHeight() const override
	{
		return 2160;
	}
	PQ::vec3f
	getDefaultViewingPosition() const override
	{
		return {0.0f, 30.0f, 650.0f};
	}
	void reserved6() const override {}
	void reserved7() const override {}
	void reserved8() const override {}
	void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const override
	{
		// display_offscreen gives a 1000 by 1000 rectangle starting at (100000, 100000). Otherwise
		// the rectangle runs from (0, 0) to the primary screen's size; on a 1024 by 768 screen,
		// right is 1024 and bottom is 768.
		if (script("display_offscreen") >= 0) {
			*left = 100000, *top = 100000, *right = 101000, *bottom = 101000;
			return;
		}
		*left = 0, *top = 0;
		*right = GetSystemMetrics(kScreenWidth), *bottom = GetSystemMetrics(kScreenHeight);
	}
};

class fake_manager : public PQ::IDisplayManager
{
public:
	// Always the same member display, valid as long as this library stays loaded.
	PQ::IDisplay *
	getPrimaryActiveDisplay() override
	{
		return &display_;
	}

private:
	fake_display display_;
};

fake_manager g_manager;

} // namespace

PQ::SwitchableLensHint *
PQ::SwitchableLensHint::create(PQContext &)
{
	return &g_lens;
}

// The context is ignored; every call returns the one static manager.
PQ::IDisplayManager *
GetDisplayManagerInstance(PQ::PQContext &)
{
	return &g_manager;
}

#endif
