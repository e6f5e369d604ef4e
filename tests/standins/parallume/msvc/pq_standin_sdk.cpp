// Stand-ins of the maker's SDK libraries ParallumeCore, ParallumeDisplays,
// ParallumeDirectX, ParallumeOpenGL and ParallumeFaceTrackers, for tests
// only; never installed.
// Built with clang and lld-link for the Microsoft C++ ABI, as the maker
// builds the SDK (pq_sdk_classes.h is the SDK as the maker declares it); one
// source, PQ_STANDIN_CORE, _DISPLAYS, _DIRECTX, _OPENGL or _FACETRACKERS says
// which library.
// What needs Windows, Direct3D or OpenGL is done by the stand-in's helper
// library (pq_standin_backend.h), over plain C names.
//
// - Contexts: made while the stand-in service runs with a live connection;
//   otherwise creation throws PQ::ServerNotAvailableException.
// - The display manager's one display reports the service's block: valid
//   once the panel is identified, its rectangle, size, recommended view size
//   and nominal viewer position (a struct return; it throws when the block
//   says so). The switchable lens hint remembers 2D or 3D.
// - The D3D11, D3D12 and OpenGL weavers are the column interleave (even
//   output columns from the left view, odd ones from the right); they are
//   refused until the panel is identified, predict the eyes at fixed
//   positions 63 mm apart, and a weave without its inputs throws a
//   std::runtime_error. The D3D11 weaver keeps its window on the lens phase.
// - Both predicting trackers answer the eyes a test set (by default a viewer
//   600 mm in front of the panel, eyes 64 mm apart, the viewer between them)
//   and remember the latency they were asked for; the eye tracker counts
//   how many predictions ran at once.
// - Each library counts the contexts or weavers it made that are still
//   alive (the C export pq_standin_sdk_live_objects), for tests.
// - Contexts, the D3D12 weaver and the lens hint write what they were given
//   into the helper library's journal, and fail as a test asks
//   (pq_sdk_journal.h: ParallumeCore's pq_sdk_set_faults and
//   pq_sdk_get_journal).
#include "pq_sdk_classes.h"

#include "pq_sdk_journal.h"
#include "pq_standin_backend.h"
#include "pq_standin_block_layout.h"

namespace {

long g_live_objects;

[[maybe_unused]] pq_sdk_journal &
journal()
{
	return *pq_standin_backend_journal();
}

[[maybe_unused]] long
fault(const char *word)
{
	return pq_standin_backend_fault(word);
}

// Not derived from std::exception: what the maker throws of its own.
struct vendor_error
{
	int code;
};

[[maybe_unused]] pq_standin_block
read_block()
{
	pq_standin_block b;
	pq_standin_backend_read_block(&b);
	return b;
}

} // namespace

extern "C" PQ_MSVC_EXPORT long
pq_standin_sdk_live_objects()
{
	return g_live_objects;
}

#ifdef PQ_STANDIN_CORE

namespace {

struct standin_context
{
	int network_mode;
	bool initialized;
};

} // namespace

PQ::PQContext *
PQ::PQContext::create(int network_mode)
{
	pq_standin_block b;
	if (!pq_standin_backend_read_block(&b) || b.connection_state == 2) {
		throw PQ::ServerNotAvailableException("PQ service not available (stand-in)");
	}
	if (fault("context_throws_other") >= 0) {
		throw vendor_error{42};
	}
	if (fault("no_context") >= 0) {
		return nullptr;
	}
	g_live_objects++;
	journal().contexts_created++;
	return reinterpret_cast<PQContext *>(new standin_context{network_mode, false});
}

void
PQ::PQContext::deletePQContext(PQContext *context)
{
	const uint32_t calls = ++journal().delete_calls;
	const long throws = fault("delete_throws");
	if (throws > 0 && calls <= (uint32_t)throws) {
		throw std::runtime_error("context still busy (stand-in)");
	}
	if (context != nullptr) {
		g_live_objects--;
		journal().contexts_deleted++;
	}
	delete reinterpret_cast<standin_context *>(context);
}

void
PQ::PQContext::initialize()
{
	reinterpret_cast<standin_context *>(this)->initialized = true;
	journal().initialized++;
}

double
PQ::getMonitorRefreshRate(HMONITOR__ *monitor)
{
	return pq_standin_backend_refresh_rate(monitor);
}

namespace {

struct tagPOINT
{
	long x, y;
};
struct tagMONITORINFO
{
	unsigned long cbSize;
	tagRECT rcMonitor;
	tagRECT rcWork;
	unsigned long dwFlags;
};
using monitor_enum_proc = int (*)(HMONITOR__ *, void *, tagRECT *, intptr_t);

extern "C" {
__declspec(dllimport) int __stdcall IsWindow(HWND__ *window);
__declspec(dllimport) int __stdcall IsWindowVisible(HWND__ *window);
__declspec(dllimport) int __stdcall GetClientRect(HWND__ *window, tagRECT *rect);
__declspec(dllimport) int __stdcall ClientToScreen(HWND__ *window, tagPOINT *point);
__declspec(dllimport) int __stdcall EnumDisplayMonitors(void *dc, const tagRECT *clip, monitor_enum_proc proc,
                                                        intptr_t data);
__declspec(dllimport) int __stdcall GetMonitorInfoW(HMONITOR__ *monitor, tagMONITORINFO *info);
}

long g_live_windows;
long g_live_window_blocks;

class standin_window final : public PQ::Window2
{
public:
	explicit standin_window(HWND__ *window) : window_(window) { __atomic_add_fetch(&g_live_windows, 1, __ATOMIC_SEQ_CST); }
	~standin_window() override { __atomic_sub_fetch(&g_live_windows, 1, __ATOMIC_SEQ_CST); }
	HWND__ *
	getHandle() const override
	{
		return window_;
	}
	bool
	isAreaVisible(int, int, int width, int height) const override
	{
		return IsWindowVisible(window_) != 0 && width > 0 && height > 0;
	}

private:
	HWND__ *window_;
};

// The block make_shared would make: the window inside it.
class standin_window_block final : public std::_Ref_count_base
{
public:
	explicit standin_window_block(HWND__ *window)
	{
		new (storage_) standin_window(window);
		__atomic_add_fetch(&g_live_window_blocks, 1, __ATOMIC_SEQ_CST);
	}
	~standin_window_block() override { __atomic_sub_fetch(&g_live_window_blocks, 1, __ATOMIC_SEQ_CST); }
	standin_window *
	window()
	{
		return reinterpret_cast<standin_window *>(storage_);
	}
	void
	_Destroy() noexcept override
	{
		window()->~standin_window();
	}
	void
	_Delete_this() noexcept override
	{
		delete this;
	}

private:
	alignas(8) unsigned char storage_[sizeof(standin_window)];
};

int
collect_monitor(HMONITOR__ *monitor, void *, tagRECT *, intptr_t data)
{
	reinterpret_cast<std::vector<HMONITOR__ *> *>(data)->push_back(monitor);
	return 1;
}

} // namespace

std::shared_ptr<PQ::Window2>
PQ::Window2::create(PQContext &, HWND__ *window)
{
	standin_window_block *block = new standin_window_block(window);
	return std::shared_ptr<Window2>(block->window(), block);
}

void
PQ::Window2::getScreenRect(const std::shared_ptr<Window2> &window, const PQ_recti &display, int, int, int *x, int *y,
                           int *width, int *height)
{
	*x = *y = *width = *height = 0;
	if (!window || IsWindow(window->getHandle()) == 0) {
		return;
	}
	tagRECT client;
	GetClientRect(window->getHandle(), &client);
	tagPOINT origin = {0, 0};
	ClientToScreen(window->getHandle(), &origin);
	*x = (int)origin.x - display.left;
	*y = (int)origin.y - display.top;
	*width = (int)(client.right - client.left);
	*height = (int)(client.bottom - client.top);
}

bool
PQ::getMonitorList(std::vector<HMONITOR__ *> &monitors)
{
	monitors.clear();
	return EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<intptr_t>(&monitors)) != 0;
}

std::vector<tagRECT>
PQ::getMonitorRectangles(const std::vector<HMONITOR__ *> &monitors)
{
	std::vector<tagRECT> rects;
	for (size_t i = 0; i < monitors.size(); i++) {
		tagMONITORINFO info = {};
		info.cbSize = sizeof(info);
		if (GetMonitorInfoW(monitors[i], &info) != 0) {
			rects.push_back(info.rcMonitor);
		}
	}
	return rects;
}

extern "C" PQ_MSVC_EXPORT long
pq_sdk_live_windows()
{
	return __atomic_load_n(&g_live_windows, __ATOMIC_SEQ_CST);
}

extern "C" PQ_MSVC_EXPORT long
pq_sdk_live_window_blocks()
{
	return __atomic_load_n(&g_live_window_blocks, __ATOMIC_SEQ_CST);
}

void
PQ::Log::info(const std::string &message)
{
	pq_standin_backend_log("I", message.data(), message.size());
}

void
PQ::Log::warning(const std::string &message)
{
	pq_standin_backend_log("W", message.data(), message.size());
}

void
PQ::Log::error(const std::string &message)
{
	pq_standin_backend_log("E", message.data(), message.size());
}

#endif

#ifdef PQ_STANDIN_DISPLAYS

namespace {

class standin_display : public PQ::IDisplay
{
public:
	bool
	isValid() const override
	{
		return read_block().identified_panels != 0 && fault("display_invalid") < 0;
	}
	float
	getPhysicalWidth() const override
	{
		return read_block().size_cm[0];
	}
	float
	getPhysicalHeight() const override
	{
		return read_block().size_cm[1];
	}
	uint32_t
	getRecommendedViewsTextureWidth() const override
	{
		return read_block().view[0];
	}
	uint32_t
	getRecommendedViewsTextureHeight() const override
	{
		return read_block().view[1];
	}
	PQ::vec3f
	getDefaultViewingPosition() const override
	{
		const pq_standin_block b = read_block();
		if (b.viewing_position_throws != 0) {
			throw std::runtime_error("viewing position unavailable (stand-in)");
		}
		return {b.viewing_mm[0], b.viewing_mm[1], b.viewing_mm[2]};
	}
	void reserved6() const override {}
	void reserved7() const override {}
	void reserved8() const override {}
	void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const override
	{
		const pq_standin_block b = read_block();
		*left = b.rect[0];
		*top = b.rect[1];
		*right = b.rect[2];
		*bottom = b.rect[3];
	}
};

class standin_manager : public PQ::IDisplayManager
{
public:
	PQ::IDisplay *
	getPrimaryActiveDisplay() override
	{
		return &display_;
	}

private:
	standin_display display_;
};

standin_manager g_manager;

class standin_lens_hint : public PQ::SwitchableLensHint
{
public:
	int32_t
	getState(uint64_t, uint64_t) override
	{
		return state_;
	}
	void reserved1() override {}
	void reserved2() override {}
	void reserved3() override {}
	void reserved4() override {}
	void
	enable() override
	{
		if (fault("lens_throws") >= 0) {
			throw vendor_error{7};
		}
		state_ = 1;
		journal().lens_enabled++;
	}
	void
	disable() override
	{
		if (fault("lens_throws") >= 0) {
			throw vendor_error{7};
		}
		state_ = 0;
		journal().lens_disabled++;
	}

private:
	volatile int32_t state_ = 0;
};

standin_lens_hint g_lens_hint;

} // namespace

PQ::SwitchableLensHint *
PQ::SwitchableLensHint::create(PQContext &)
{
	return &g_lens_hint;
}

PQ::IDisplayManager *
GetDisplayManagerInstance(PQ::PQContext &)
{
	return &g_manager;
}

#endif

#if defined(PQ_STANDIN_DIRECTX) || defined(PQ_STANDIN_OPENGL)

namespace {

// What every weaver of the SDK shares: the weaver base's state and the
// fixed eye prediction. Derived from the interface as the SDK's weavers are:
// every interface a virtual base.
template <typename Interface>
class standin_weaver : public virtual Interface,
                       public virtual PQ::IDestroyable,
                       public virtual PQ::IQueryInterface,
                       public virtual PQ::IWeaverBase1
{
public:
	standin_weaver()
	{
		g_live_objects++;
		journal().weavers_created++;
	}
	~standin_weaver() override
	{
		g_live_objects--;
		journal().weavers_destroyed++;
	}
	void *
	queryInterface(const std::type_info &) override
	{
		return nullptr;
	}
	void
	destroy() override
	{
		journal().destroy_calls++;
		delete static_cast<PQ::IWeaverBase1 *>(this);
	}
	void
	setWindowHandle(HWND__ *window) override
	{
		window_ = window;
		journal().window = window;
	}
	void
	setOption(bool on) override
	{
		option_ = on;
		journal().option = on;
	}
	bool
	reservedQuery() override
	{
		return false;
	}
	void
	setGammaConversion(bool decode_input, bool encode_output) override
	{
		journal().gamma_in = decode_input;
		journal().gamma_out = encode_output;
	}
	void
	setLatencyInFrames(uint64_t frames) override
	{
		latency_us_ = frames * 16667;
		journal().latency_frames = frames;
	}
	void
	setLatency(uint64_t latency_us) override
	{
		latency_us_ = latency_us;
		journal().latency_us = latency_us;
	}
	uint64_t
	getLatency() override
	{
		return latency_us_;
	}
	void
	getPredictedEyePositions(PQ::vec3f &left, PQ::vec3f &right) override
	{
		left = {-31.5f, 0.0f, 650.0f};
		right = {31.5f, 0.0f, 650.0f};
	}

protected:
	// The weave the helper library ran (woven), or what a weave throws: the
	// refusal a test asked for, or the reason it could not run.
	static void
	wove(bool woven, const char *reason)
	{
		if (!woven) {
			throw std::runtime_error(reason);
		}
		journal().weaves++;
	}
	static void
	refuse_if_asked()
	{
		if (fault("weave_throws") >= 0) {
			throw std::runtime_error("weave refused (stand-in)");
		}
	}

	HWND__ *window_ = nullptr;
	bool option_ = false;
	uint64_t latency_us_ = 0;
};

// What every creator does: 1 without a place for the weaver or without the
// device it needs, 2 while the panel is not identified, 3 when the helper
// library cannot make its part; else the weaver make() builds around it.
template <typename Interface, typename Make>
WeaverErrorCode
create_weaver(Interface **out, bool has_device, Make &&make)
{
	if (out == nullptr) {
		return (WeaverErrorCode)1;
	}
	*out = nullptr;
	if (!has_device) {
		return (WeaverErrorCode)1;
	}
	if (read_block().identified_panels == 0) {
		return (WeaverErrorCode)2;
	}
	*out = make();
	return *out != nullptr ? WeaverErrorCode_Success : (WeaverErrorCode)3;
}

// The stand-in weaver over the helper library's part, or null without one.
template <typename Weaver, typename Part, typename... Args>
Weaver *
around(Part *part, Args... args)
{
	return part != nullptr ? new Weaver(part, args...) : nullptr;
}

} // namespace

#endif

#ifdef PQ_STANDIN_DIRECTX

namespace {

class standin_dx11_weaver final : public standin_weaver<PQ::IDX11Weaver1>
{
public:
	standin_dx11_weaver(pq_standin_d3d11_weaver *w, HWND__ *window) : w_(w)
	{
		window_ = window;
		pq_standin_backend_bind_window(window_);
	}
	~standin_dx11_weaver() override
	{
		pq_standin_backend_unbind_window(window_);
		pq_standin_backend_d3d11_destroy(w_);
	}
	void
	setInputViewTexture(ID3D11ShaderResourceView *view, uint32_t width, uint32_t height, uint32_t) override
	{
		pq_standin_backend_d3d11_set_input(w_, view, width, height);
	}
	void
	setWindowHandle(HWND__ *window) override
	{
		pq_standin_backend_unbind_window(window_);
		window_ = window;
		journal().window = window;
		pq_standin_backend_bind_window(window_);
		pq_standin_backend_d3d11_set_window(w_, window);
	}
	void
	weave() override
	{
		refuse_if_asked();
		wove(pq_standin_backend_d3d11_weave(w_), "weave without an input or a viewport (stand-in)");
	}

private:
	pq_standin_d3d11_weaver *w_;
};

class standin_dx12_weaver final : public standin_weaver<PQ::IDX12Weaver1>
{
public:
	explicit standin_dx12_weaver(pq_standin_d3d12_weaver *w) : w_(w) {}
	~standin_dx12_weaver() override { pq_standin_backend_d3d12_destroy(w_); }
	void
	setInputViewTexture(ID3D12Resource *resource, uint32_t width, uint32_t height, uint32_t format) override
	{
		journal().input_width = width;
		journal().input_height = height;
		journal().input_format = format;
		pq_standin_backend_d3d12_set_input(w_, resource, width, height, format);
	}
	void
	setOutputFormat(uint32_t format) override
	{
		journal().output_format = format;
		if (!pq_standin_backend_d3d12_set_output_format(w_, format)) {
			throw std::runtime_error("no pipeline for this output format (stand-in)");
		}
	}
	void
	setCommandList(ID3D12GraphicsCommandList *list) override
	{
		journal().command_list = list;
		pq_standin_backend_d3d12_set_command_list(w_, list);
	}
	void
	setViewport(const D3D12_VIEWPORT &viewport) override
	{
		const float v[6] = {viewport.TopLeftX, viewport.TopLeftY, viewport.Width,
		                    viewport.Height,   viewport.MinDepth, viewport.MaxDepth};
		journal().viewport_width = viewport.Width;
		journal().viewport_height = viewport.Height;
		pq_standin_backend_d3d12_set_viewport(w_, v);
	}
	void
	setScissorRect(const tagRECT &rect) override
	{
		journal().scissor_right = rect.right;
		journal().scissor_bottom = rect.bottom;
		pq_standin_backend_d3d12_set_scissor(w_, rect.left, rect.top, rect.right, rect.bottom);
	}
	void
	weave() override
	{
		refuse_if_asked();
		wove(pq_standin_backend_d3d12_weave(w_), "weave without an input, a pipeline, a list or a viewport (stand-in)");
	}

private:
	pq_standin_d3d12_weaver *w_;
};

} // namespace

WeaverErrorCode
PQ::CreateDX11Weaver(PQContext &, ID3D11DeviceContext *device_context, HWND__ *window, IDX11Weaver1 **out)
{
	return create_weaver(out, device_context != nullptr, [&]() -> IDX11Weaver1 * {
		return around<standin_dx11_weaver>(pq_standin_backend_d3d11_create(device_context, window), window);
	});
}

WeaverErrorCode
PQ::CreateDX12Weaver(PQContext &, ID3D12Device *device, HWND__ *, IDX12Weaver1 **out)
{
	const long asked = fault("weaver_result");
	if (asked > 0 && out != nullptr) {
		*out = nullptr;
		return (WeaverErrorCode)asked;
	}
	return create_weaver(out, device != nullptr, [&]() -> IDX12Weaver1 * {
		return around<standin_dx12_weaver>(pq_standin_backend_d3d12_create(device));
	});
}

#endif

#ifdef PQ_STANDIN_OPENGL

namespace {

class standin_gl_weaver final : public standin_weaver<PQ::IGLWeaver1>
{
public:
	explicit standin_gl_weaver(pq_standin_gl_weaver *w) : w_(w) {}
	~standin_gl_weaver() override { pq_standin_backend_gl_destroy(w_); }
	void
	setInputViewTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t) override
	{
		pq_standin_backend_gl_set_input(w_, texture, width, height);
	}
	void
	weave() override
	{
		refuse_if_asked();
		wove(pq_standin_backend_gl_weave(w_), "weave without an input or a viewport (stand-in)");
	}

private:
	pq_standin_gl_weaver *w_;
};

} // namespace

WeaverErrorCode
PQ::CreateGLWeaver(PQContext &, HWND__ *, IGLWeaver1 **out)
{
	return create_weaver(out, true, [&]() -> IGLWeaver1 * {
		return around<standin_gl_weaver>(pq_standin_backend_gl_create());
	});
}

#endif

#ifdef PQ_STANDIN_FACETRACKERS

extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

namespace {

// The lock over the eyes a test set.
int g_eyes_lock;
double g_left[3] = {-32.0, 0.0, 600.0};
double g_right[3] = {32.0, 0.0, 600.0};
uint64_t g_eye_latency;
uint64_t g_viewer_latency;
int g_inside;
int g_max_inside;

class eyes_locked : public pq_msvc_locked
{
public:
	eyes_locked() : pq_msvc_locked(g_eyes_lock) {}
};

class standin_eye_tracker : public PQ::PredictingEyeTracker
{
public:
	standin_eye_tracker() { __atomic_add_fetch(&g_live_objects, 1, __ATOMIC_SEQ_CST); }
	~standin_eye_tracker() override { __atomic_sub_fetch(&g_live_objects, 1, __ATOMIC_SEQ_CST); }
	void
	predict(uint64_t latency_us, PQ::eyePair &eyes) override
	{
		// Counts callers inside at once; the short sleep gives a caller
		// that does not serialise its predictions a chance to overlap.
		const int inside = __atomic_add_fetch(&g_inside, 1, __ATOMIC_SEQ_CST);
		int seen = __atomic_load_n(&g_max_inside, __ATOMIC_SEQ_CST);
		while (inside > seen &&
		       !__atomic_compare_exchange_n(&g_max_inside, &seen, inside, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
		}
		__atomic_store_n(&g_eye_latency, latency_us, __ATOMIC_SEQ_CST);
		{
			eyes_locked lock;
			for (int i = 0; i < 3; i++) {
				eyes.left[i] = g_left[i];
				eyes.right[i] = g_right[i];
			}
		}
		Sleep(1);
		__atomic_sub_fetch(&g_inside, 1, __ATOMIC_SEQ_CST);
	}
};

class standin_viewer_tracker : public PQ::PredictingWeaverTracker
{
public:
	standin_viewer_tracker() { __atomic_add_fetch(&g_live_objects, 1, __ATOMIC_SEQ_CST); }
	~standin_viewer_tracker() override { __atomic_sub_fetch(&g_live_objects, 1, __ATOMIC_SEQ_CST); }
	void
	predict(uint64_t latency_us, PQ::weaverPosition &position) override
	{
		__atomic_store_n(&g_viewer_latency, latency_us, __ATOMIC_SEQ_CST);
		eyes_locked lock;
		position.x = (g_left[0] + g_right[0]) / 2.0;
		position.y = (g_left[1] + g_right[1]) / 2.0;
		position.z = (g_left[2] + g_right[2]) / 2.0;
	}
};

} // namespace

PQ::PredictingEyeTracker *
PQ::PredictingEyeTracker::create(PQContext &)
{
	return new standin_eye_tracker();
}

PQ::PredictingWeaverTracker *
PQ::PredictingWeaverTracker::create(PQContext &)
{
	return new standin_viewer_tracker();
}

extern "C" PQ_MSVC_EXPORT void
pq_sdk_trackers_set_eyes(const double left[3], const double right[3])
{
	eyes_locked lock;
	for (int i = 0; i < 3; i++) {
		g_left[i] = left[i];
		g_right[i] = right[i];
	}
}

extern "C" PQ_MSVC_EXPORT uint64_t
pq_sdk_trackers_last_eye_latency()
{
	return __atomic_load_n(&g_eye_latency, __ATOMIC_SEQ_CST);
}

extern "C" PQ_MSVC_EXPORT uint64_t
pq_sdk_trackers_last_viewer_latency()
{
	return __atomic_load_n(&g_viewer_latency, __ATOMIC_SEQ_CST);
}

extern "C" PQ_MSVC_EXPORT int
pq_sdk_trackers_max_concurrent_predictions()
{
	return __atomic_load_n(&g_max_inside, __ATOMIC_SEQ_CST);
}

#endif
