// Our declarations of the maker's legacy class interface (the Parallume SDK
// libraries ParallumeCore, ParallumeDisplays and ParallumeDirectX), as far as
// the plug-in uses it. Both sides of this interface are built by us with one compiler (the
// plug-in, and in tests the SDK stand-in), so C++ classes, virtual calls and
// exceptions cross it; every module links its own static C++ runtime and the
// exceptions are matched by type name.
//
// The plug-in never imports these libraries at load time: kelvra_pq_v1_load
// finds them by absolute path at the first use of the legacy interface and
// resolves the entry points by their exported names.
#pragma once

#ifdef __cplusplus

#include <cstdint>
#include <stdexcept>

struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D12Device;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;

namespace PQ {

// Thrown by PQContext::create while the maker's service cannot be reached.
class ServerNotAvailableException : public std::runtime_error
{
public:
	explicit ServerNotAvailableException(const char *what) : std::runtime_error(what) {}
};

// Network mode of the plug-in's contexts.
constexpr int kNetworkModeDefault = 5;

class PQContext
{
public:
	// Exported by ParallumeCore.
	static PQContext *
	create(int network_mode);
	static void
	deletePQContext(PQContext *context);
	void
	initialize();

	virtual ~PQContext() = default;
};

// One display as the SDK's display manager reports it.
class IDisplay
{
public:
	virtual bool
	isValid() const = 0;
	// Desktop rectangle (pixels): left, top, right, bottom.
	virtual void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const = 0;
	// Physical size in centimetres.
	virtual float
	getPhysicalWidth() const = 0;
	virtual float
	getPhysicalHeight() const = 0;
	// Recommended texture size of one view.
	virtual uint32_t
	getRecommendedViewsTextureWidth() const = 0;
	virtual uint32_t
	getRecommendedViewsTextureHeight() const = 0;
	// Nominal viewer position in millimetres; may throw.
	virtual void
	getDefaultViewingPosition(float *x_mm, float *y_mm, float *z_mm) const = 0;

protected:
	virtual ~IDisplay() = default;
};

class IDisplayManager
{
public:
	// The primary display or null; owned by the manager.
	virtual IDisplay *
	getPrimaryActiveDisplay() = 0;

protected:
	virtual ~IDisplayManager() = default;
};

// Exported by ParallumeDisplays; owned by the context.
IDisplayManager *
GetDisplayManagerInstance(PQContext &context);

// The switchable lens of the panel (2D or 3D); owned by the context.
class SwitchableLensHint
{
public:
	// Exported by ParallumeDisplays; throws when the display has no
	// switchable lens.
	static SwitchableLensHint *
	create(PQContext &context);

	virtual void
	enable() = 0;
	virtual void
	disable() = 0;
	// Non-zero while the lens is in 3D; the two values are the SDK's.
	virtual int32_t
	getState(uint64_t a, uint64_t b) = 0;

protected:
	virtual ~SwitchableLensHint() = default;
};

// Result of the weaver creators: 0 for success.
enum WeaverErrorCode : int32_t
{
	kWeaverErrorNone = 0,
};

// The legacy D3D11 weaver: weaves a side-by-side input into the render
// target the caller has bound. Every method may throw.
class IDX11Weaver
{
public:
	virtual void
	setInputViewTexture(ID3D11ShaderResourceView *view, uint32_t view_width, uint32_t view_height,
	                    uint32_t dxgi_format) = 0;
	virtual void
	setLatency(uint64_t latency_us) = 0;
	virtual void
	setWindowHandle(void *window) = 0;
	virtual void
	setColorConversion(bool input, bool output) = 0;
	virtual void
	setOption(int32_t option) = 0;
	virtual void
	weave() = 0;
	// Left and right eye, millimetres.
	virtual bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) = 0;
	// Frees the weaver.
	virtual void
	destroy() = 0;

protected:
	virtual ~IDX11Weaver() = default;
};

// Exported by ParallumeDirectX.
WeaverErrorCode
CreateDX11Weaver(PQContext &context, ID3D11DeviceContext *device_context, void *window, IDX11Weaver **out);

// The legacy D3D12 weaver: records its draw into the command list it is
// given, into the render target bound there. Every method may throw.
class IDX12Weaver
{
public:
	virtual void
	setInputViewTexture(ID3D12Resource *resource, uint32_t view_width, uint32_t view_height,
	                    uint32_t dxgi_format) = 0;
	virtual void
	setOutputFormat(uint32_t dxgi_format) = 0;
	virtual void
	setCommandList(ID3D12GraphicsCommandList *list) = 0;
	// {x, y, width, height, minimum depth, maximum depth}.
	virtual void
	setViewport(const float viewport[6]) = 0;
	virtual void
	setScissorRect(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
	virtual void
	setLatency(uint64_t latency_us) = 0;
	virtual void
	setOption(int32_t option) = 0;
	virtual void
	weave() = 0;
	// Left and right eye, millimetres.
	virtual bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) = 0;
	// Frees the weaver.
	virtual void
	destroy() = 0;

protected:
	virtual ~IDX12Weaver() = default;
};

// Exported by ParallumeDirectX.
WeaverErrorCode
CreateDX12Weaver(PQContext &context, ID3D12Device *device, void *window, IDX12Weaver **out);

// The legacy OpenGL weaver: draws with the context current on the calling
// thread into its bound draw framebuffer, over the current viewport. Every
// method may throw.
class IGLWeaver
{
public:
	virtual void
	setInputViewTexture(uint32_t texture, uint32_t view_width, uint32_t view_height, uint32_t format) = 0;
	virtual void
	setLatency(uint64_t latency_us) = 0;
	virtual void
	setOption(int32_t option) = 0;
	virtual void
	weave() = 0;
	// Left and right eye, millimetres.
	virtual bool
	getPredictedEyePositions(float left_mm[3], float right_mm[3]) = 0;
	// Frees the weaver (with the context it was made on current).
	virtual void
	destroy() = 0;

protected:
	virtual ~IGLWeaver() = default;
};

// Exported by ParallumeOpenGL.
WeaverErrorCode
CreateGLWeaver(PQContext &context, void *window, IGLWeaver **out);

} // namespace PQ

// Exported names of the entry points (GCC's x64 mangling of the declarations
// above).
#define KELVRA_PQ_V1_CONTEXT_CREATE "_ZN2PQ9PQContext6createEi"
#define KELVRA_PQ_V1_CONTEXT_DELETE "_ZN2PQ9PQContext15deletePQContextEPS0_"
#define KELVRA_PQ_V1_CONTEXT_INITIALIZE "_ZN2PQ9PQContext10initializeEv"
#define KELVRA_PQ_V1_DISPLAY_MANAGER "_ZN2PQ25GetDisplayManagerInstanceERNS_9PQContextE"
#define KELVRA_PQ_V1_LENS_HINT_CREATE "_ZN2PQ18SwitchableLensHint6createERNS_9PQContextE"
#define KELVRA_PQ_V1_CREATE_DX11_WEAVER "_ZN2PQ16CreateDX11WeaverERNS_9PQContextEP19ID3D11DeviceContextPvPPNS_11IDX11WeaverE"
#define KELVRA_PQ_V1_CREATE_GL_WEAVER "_ZN2PQ14CreateGLWeaverERNS_9PQContextEPvPPNS_9IGLWeaverE"
#define KELVRA_PQ_V1_CREATE_DX12_WEAVER "_ZN2PQ16CreateDX12WeaverERNS_9PQContextEP12ID3D12DevicePvPPNS_11IDX12WeaverE"

// The legacy entry points, resolved from the SDK libraries.
struct kelvra_pq_v1
{
	PQ::PQContext *(*context_create)(int network_mode);
	void (*context_delete)(PQ::PQContext *context);
	void (*context_initialize)(PQ::PQContext *context); // `this` first
	PQ::IDisplayManager *(*display_manager)(PQ::PQContext &context);
	// Null when ParallumeDisplays has no switchable lens.
	PQ::SwitchableLensHint *(*lens_hint_create)(PQ::PQContext &context);
};

// The entry points, or null when the SDK libraries cannot be found or lack
// them (logged once). Loads on the first call; thread-safe.
const kelvra_pq_v1 *
kelvra_pq_v1_get();

// The legacy D3D11 weaver's creator from ParallumeDirectX, or null when that
// library cannot be found or lacks it (logged once). Loads on the first call.
using kelvra_pq_v1_create_dx11_weaver_fn = PQ::WeaverErrorCode (*)(PQ::PQContext &context,
                                                                   ID3D11DeviceContext *device_context,
                                                                   void *window,
                                                                   PQ::IDX11Weaver **out);
kelvra_pq_v1_create_dx11_weaver_fn
kelvra_pq_v1_dx11_creator();

// The legacy D3D12 weaver's creator from ParallumeDirectX, or null when that
// library cannot be found or lacks it (logged once). Loads on the first call.
using kelvra_pq_v1_create_dx12_weaver_fn = PQ::WeaverErrorCode (*)(PQ::PQContext &context,
                                                                   ID3D12Device *device,
                                                                   void *window,
                                                                   PQ::IDX12Weaver **out);
kelvra_pq_v1_create_dx12_weaver_fn
kelvra_pq_v1_dx12_creator();

// The legacy OpenGL weaver's creator from ParallumeOpenGL, or null when that
// library cannot be found or lacks it (logged once). Loads on the first call.
using kelvra_pq_v1_create_gl_weaver_fn = PQ::WeaverErrorCode (*)(PQ::PQContext &context,
                                                                 void *window,
                                                                 PQ::IGLWeaver **out);
kelvra_pq_v1_create_gl_weaver_fn
kelvra_pq_v1_gl_creator();

#endif // __cplusplus
