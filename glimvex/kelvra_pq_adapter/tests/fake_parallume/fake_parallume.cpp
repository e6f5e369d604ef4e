// The scripted fake of the maker's SDK (see fake_parallume.h). One source,
// three libraries: FAKE_PARALLUME_CORE, FAKE_PARALLUME_DIRECTX or
// FAKE_PARALLUME_DISPLAYS says which one is being built.
#include "fake_parallume.h"

#include "kelvra_pq_adapter_sdk.h"

#include <windows.h>
#include <d3d12.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#define FAKE_EXPORT __declspec(dllexport)

namespace {

fake_parallume_state g_state;

// The value of word (as "word" or "word=N"); -1 when absent.
long
script(const char *word)
{
	char text[512] = {};
	if (GetEnvironmentVariableA("HVN_FAKE_PARALLUME", text, sizeof(text)) == 0) {
		return -1;
	}
	std::string all = std::string(",") + text + ",";
	std::string key = std::string(",") + word;
	size_t at = all.find(key);
	while (at != std::string::npos) {
		char next = all[at + key.size()];
		if (next == ',') {
			return 0;
		}
		if (next == '=') {
			return strtol(all.c_str() + at + key.size() + 1, nullptr, 10);
		}
		at = all.find(key, at + 1);
	}
	return -1;
}

} // namespace

extern "C" FAKE_EXPORT fake_parallume_state *
fake_parallume_state()
{
	return &g_state;
}

#ifdef FAKE_PARALLUME_CORE

struct fake_context : PQ::PQContext
{
	int mode = 0;
};

FAKE_EXPORT PQ::PQContext *
PQ::PQContext::create(int network_mode)
{
	if (script("context_throws") >= 0) {
		throw std::runtime_error("fake service down");
	}
	if (script("context_throws_other") >= 0) {
		throw 42;
	}
	if (script("no_context") >= 0) {
		return nullptr;
	}
	auto *context = new fake_context;
	context->mode = network_mode;
	g_state.contexts_created++;
	return context;
}

FAKE_EXPORT void
PQ::PQContext::deletePQContext(PQContext *context)
{
	g_state.delete_calls++;
	long throws = script("delete_throws");
	if (throws > 0 && g_state.delete_calls <= (uint32_t)throws) {
		throw std::runtime_error("fake context still busy");
	}
	delete static_cast<fake_context *>(context);
	g_state.contexts_deleted++;
}

FAKE_EXPORT void
PQ::PQContext::initialize()
{
	g_state.initialized++;
}

#endif

#ifdef FAKE_PARALLUME_DIRECTX

namespace {

class fake_weaver final : public PQ::IDX12Weaver1, public PQ::IWeaverBase1, public PQ::IWeaverDestroy
{
public:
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
	setViewport(const D3D12_VIEWPORT *viewport) override
	{
		g_state.viewport_width = viewport->Width;
		g_state.viewport_height = viewport->Height;
	}
	void
	setScissorRect(const RECT *rect) override
	{
		g_state.scissor_right = rect->right;
		g_state.scissor_bottom = rect->bottom;
	}
	PQ::IWeaverBase1 *
	base() override
	{
		return this;
	}
	PQ::IWeaverDestroy *
	destroyInterface() override
	{
		return this;
	}
	void
	setLatencyInFrames(uint64_t frames) override
	{
		g_state.latency_frames = frames;
	}
	void
	setGammaConversion(bool input, bool output) override
	{
		g_state.gamma_in = input;
		g_state.gamma_out = output;
	}
	void
	setSlot2(bool enable) override
	{
		g_state.slot2 = enable;
	}
	void
	weave() override
	{
		g_state.weaves++;
	}
	void
	destroy() override
	{
		g_state.weavers_destroyed++;
		delete this;
	}
};

} // namespace

FAKE_EXPORT PQ::WeaverErrorCode
PQ::CreateDX12Weaver(PQContext &, ID3D12Device *device, void *window, IDX12Weaver1 **out)
{
	*out = nullptr;
	long result = script("weaver_result");
	if (result > 0) {
		return (PQ::WeaverErrorCode)result;
	}
	if (device == nullptr || window == nullptr) {
		return (PQ::WeaverErrorCode)3;
	}
	*out = new fake_weaver;
	g_state.weavers_created++;
	return PQ::kWeaverSuccess;
}

#endif

#ifdef FAKE_PARALLUME_DISPLAYS

namespace {

class fake_lens : public PQ::SwitchableLensHint
{
public:
	void slot0() override {}
	void slot1() override {}
	void slot2() override {}
	void slot3() override {}
	void slot4() override {}
	void
	enable() override
	{
		g_state.lens_enabled++;
	}
	void
	disable() override
	{
		g_state.lens_disabled++;
	}
};

fake_lens g_lens;

// The panel: the primary monitor, or a rectangle far outside the desktop.
class fake_display : public PQ::IDisplay
{
public:
	bool
	isValid() const override
	{
		return script("display_invalid") < 0;
	}
	void slot1() const override {}
	void slot2() const override {}
	void slot3() const override {}
	void slot4() const override {}
	void slot5() const override {}
	void slot6() const override {}
	void slot7() const override {}
	void slot8() const override {}
	void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const override
	{
		if (script("display_offscreen") >= 0) {
			*left = 100000, *top = 100000, *right = 101000, *bottom = 101000;
			return;
		}
		*left = 0, *top = 0;
		*right = GetSystemMetrics(SM_CXSCREEN), *bottom = GetSystemMetrics(SM_CYSCREEN);
	}
};

class fake_manager : public PQ::IDisplayManager
{
public:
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

FAKE_EXPORT PQ::SwitchableLensHint *
PQ::SwitchableLensHint::create(PQContext &)
{
	return &g_lens;
}

extern "C" FAKE_EXPORT PQ::IDisplayManager *
GetDisplayManagerInstance(PQ::PQContext &)
{
	return &g_manager;
}

#endif
