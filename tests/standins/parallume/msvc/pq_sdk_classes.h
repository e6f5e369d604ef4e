// The maker's SDK classes as the stand-ins implement them, compiled with the
// Microsoft C++ ABI as the maker compiles them: names, namespaces, the
// virtual bases and the order of the virtual operations decide the exported
// names and the slots a caller reaches. Written from what is known of the SDK
// (not from any caller's declarations); operations whose name is not known
// keep their place as reserved ones.
#pragma once

#include "pq_msvc_runtime.h"

struct HWND__;
struct HMONITOR__;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D12Device;
struct ID3D12Resource;
struct ID3D12GraphicsCommandList;
struct VkDevice_T;
struct VkPhysicalDevice_T;
struct VkQueue_T;
struct VkCommandPool_T;

// Windows' records, as the SDK receives them.
struct D3D12_VIEWPORT
{
	float TopLeftX, TopLeftY, Width, Height, MinDepth, MaxDepth;
};
struct tagRECT
{
	long left, top, right, bottom;
};

// The SDK's own records in the global namespace.
struct PQ_recti
{
	int32_t left, top, right, bottom;
};
struct PQ_float2
{
	float x, y;
};
struct PQ_float4
{
	float x, y, z, w;
};

// The weaver creators' result: in the global namespace, or (built with
// PQ_STANDIN_SCOPED_NAMES, as other versions of the maker's headers have it)
// PQ::WeaverErrorCode, which changes the creators' decorated names.
#ifdef PQ_STANDIN_SCOPED_NAMES
namespace PQ {
enum WeaverErrorCode : int32_t
{
	WeaverErrorCode_Success = 0,
};
} // namespace PQ
using PQ::WeaverErrorCode;
using PQ::WeaverErrorCode_Success;
#else
enum WeaverErrorCode : int32_t
{
	WeaverErrorCode_Success = 0,
};
#endif

namespace PQ {

struct vec3f
{
	float x, y, z;
};

class PQContext
{
public:
	PQ_MSVC_EXPORT static PQContext *
	create(int network_mode);
	PQ_MSVC_EXPORT static void
	deletePQContext(PQContext *context);
	PQ_MSVC_EXPORT void
	initialize();
};

// The SDK's log: one line a call.
class Log
{
public:
	PQ_MSVC_EXPORT static void
	info(const std::string &message);
	PQ_MSVC_EXPORT static void
	warning(const std::string &message);
	PQ_MSVC_EXPORT static void
	error(const std::string &message);
};

// The monitor's refresh rate in hertz.
PQ_MSVC_EXPORT double
getMonitorRefreshRate(HMONITOR__ *monitor);

// The SDK's view of one application window, handed out by shared pointer.
class Window2
{
public:
	PQ_MSVC_EXPORT static std::shared_ptr<Window2>
	create(PQContext &context, HWND__ *window);
	// The window's top-left on the panel at `display` (screen coordinates)
	// in panel pixels (x, y), and its client size (width, height).
	PQ_MSVC_EXPORT static void
	getScreenRect(const std::shared_ptr<Window2> &window, const PQ_recti &display, int screen_width,
	              int screen_height, int *x, int *y, int *width, int *height);

	virtual ~Window2() {}
	virtual HWND__ *
	getHandle() const = 0;
	virtual bool
	isAreaVisible(int left, int top, int width, int height) const = 0;
};

// The desktop's monitors; false while they cannot be enumerated.
PQ_MSVC_EXPORT bool
getMonitorList(std::vector<HMONITOR__ *> &monitors);
PQ_MSVC_EXPORT std::vector<tagRECT>
getMonitorRectangles(const std::vector<HMONITOR__ *> &monitors);

// The predicting trackers (ParallumeFaceTrackers): where the viewer, or
// both eyes, will be `latency_us` from now. The caller owns them.
struct weaverPosition
{
	uint64_t header[2];
	double x, y, z; // millimetres
};
struct eyePair
{
	uint64_t header[2];
	double left[3], right[3]; // millimetres
};

class PredictingWeaverTracker
{
public:
	PQ_MSVC_EXPORT static PredictingWeaverTracker *
	create(PQContext &context);
	virtual ~PredictingWeaverTracker() {}
	virtual void
	predict(uint64_t latency_us, weaverPosition &position) = 0;
};

class PredictingEyeTracker
{
public:
	PQ_MSVC_EXPORT static PredictingEyeTracker *
	create(PQContext &context);
	virtual ~PredictingEyeTracker() {}
	virtual void
	predict(uint64_t latency_us, eyePair &eyes) = 0;
};

// A class, or a struct in the headers of PQ_STANDIN_SCOPED_NAMES (which
// changes the thrown type's decorated name).
#ifdef PQ_STANDIN_SCOPED_NAMES
struct ServerNotAvailableException : public std::runtime_error
#else
class ServerNotAvailableException : public std::runtime_error
#endif
{
public:
	explicit ServerNotAvailableException(const char *what) : std::runtime_error(what) {}
};

class IDisplay
{
public:
	virtual bool
	isValid() const = 0;
	virtual float
	getPhysicalWidth() const = 0; // centimetres
	virtual float
	getPhysicalHeight() const = 0;
	virtual uint32_t
	getRecommendedViewsTextureWidth() const = 0;
	virtual uint32_t
	getRecommendedViewsTextureHeight() const = 0;
	virtual vec3f
	getDefaultViewingPosition() const = 0; // millimetres
	virtual void
	reserved6() const = 0;
	virtual void
	reserved7() const = 0;
	virtual void
	reserved8() const = 0;
	virtual void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const = 0;
};

class IDisplayManager
{
public:
	virtual IDisplay *
	getPrimaryActiveDisplay() = 0;
};

class SwitchableLensHint
{
public:
	PQ_MSVC_EXPORT static SwitchableLensHint *
	create(PQContext &context);

	virtual int32_t
	getState(uint64_t a, uint64_t b) = 0;
	virtual void
	reserved1() = 0;
	virtual void
	reserved2() = 0;
	virtual void
	reserved3() = 0;
	virtual void
	reserved4() = 0;
	virtual void
	enable() = 0;
	virtual void
	disable() = 0;
};

class IQueryInterface
{
public:
	virtual void *
	queryInterface(const std::type_info &type) = 0;
};

class IDestroyable
{
public:
	virtual void
	destroy() = 0;
};

class IWeaverBase1 : public virtual IQueryInterface
{
public:
	virtual void
	setWindowHandle(HWND__ *window) = 0;
	virtual void
	weave() = 0;
	virtual void
	setOption(bool on) = 0;
	virtual bool
	reservedQuery() = 0;
	virtual void
	setGammaConversion(bool decode_input, bool encode_output) = 0;
	virtual void
	setLatencyInFrames(uint64_t frames) = 0;
	virtual void
	setLatency(uint64_t latency_us) = 0;
	virtual uint64_t
	getLatency() = 0;
	virtual void
	getPredictedEyePositions(vec3f &left, vec3f &right) = 0;
	virtual ~IWeaverBase1() {}
};

class IDX11Weaver1 : public virtual IDestroyable, public virtual IQueryInterface, public virtual IWeaverBase1
{
public:
	virtual void
	setInputViewTexture(ID3D11ShaderResourceView *view, uint32_t width, uint32_t height, uint32_t format) = 0;
};

class IDX12Weaver1 : public virtual IDestroyable, public virtual IQueryInterface, public virtual IWeaverBase1
{
public:
	virtual void
	setInputViewTexture(ID3D12Resource *resource, uint32_t width, uint32_t height, uint32_t format) = 0;
	virtual void
	setOutputFormat(uint32_t format) = 0;
	virtual void
	setCommandList(ID3D12GraphicsCommandList *list) = 0;
	virtual void
	setViewport(const D3D12_VIEWPORT &viewport) = 0;
	virtual void
	setScissorRect(const tagRECT &rect) = 0;
};

class IGLWeaver1 : public virtual IDestroyable, public virtual IQueryInterface, public virtual IWeaverBase1
{
public:
	virtual void
	setInputViewTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t format) = 0;
};

PQ_MSVC_EXPORT WeaverErrorCode
CreateDX11Weaver(PQContext &context, ID3D11DeviceContext *device_context, HWND__ *window, IDX11Weaver1 **out);
PQ_MSVC_EXPORT WeaverErrorCode
CreateDX12Weaver(PQContext &context, ID3D12Device *device, HWND__ *window, IDX12Weaver1 **out);
PQ_MSVC_EXPORT WeaverErrorCode
CreateGLWeaver(PQContext &context, HWND__ *window, IGLWeaver1 **out);

} // namespace PQ

// ParallumeDisplays exports it undecorated.
extern "C" PQ_MSVC_EXPORT PQ::IDisplayManager *
GetDisplayManagerInstance(PQ::PQContext &context);

// The weaving library (TrovaneWeaving): the connected panel's model.
namespace Trovane {

class Weaver
{
public:
	PQ_MSVC_EXPORT static float
	GetXTalkFactor();
	PQ_MSVC_EXPORT static float
	GetXTalkDynamicFactor();
	PQ_MSVC_EXPORT static int
	GetBehaviorWhenNotTracking();
	PQ_MSVC_EXPORT static float
	GetFilterSlope();
	PQ_MSVC_EXPORT static float
	GetPattern();
	// Kind 0 CorrectionA, 1 CorrectionB; on 0 the caller owns *pixels and
	// hands them back to FreeTexture.
	PQ_MSVC_EXPORT static int
	LoadTexture(int kind, uint8_t **pixels, int *width, int *height, int *channels, int *reserved);
	PQ_MSVC_EXPORT static void
	FreeTexture(uint8_t *pixels);
	PQ_MSVC_EXPORT static void
	SetGlobalParameters(float x, float y, float z);
	PQ_MSVC_EXPORT static void
	FillAttributes(const PQ_float2 &viewport_size, const PQ_float2 &viewport_origin, const PQ_float4 &clip,
	               PQ_float4 *a, PQ_float4 *b, PQ_float2 *c, PQ_float2 *d);
	PQ_MSVC_EXPORT static void
	ReconfigureWeaver();
	PQ_MSVC_EXPORT static void
	SetDeviceSerialNumbers(const std::vector<std::string> &serials);
};

} // namespace Trovane

namespace TrovaneWeaving {
namespace Private {

struct StampGrid
{
	int width;
	int height;
	std::vector<PQ_float4> entries;
};

PQ_MSVC_EXPORT void
GetPixelLayoutStamp(StampGrid &a, StampGrid &b);

struct SnappedPosition
{
	int x;
	int y;
};

PQ_MSVC_EXPORT SnappedPosition
SnapToPhase(int start_x, int start_y, int x, int y, double phase, int x_min, int x_max, int y_min, int y_max);
PQ_MSVC_EXPORT SnappedPosition
SnapToPhase(int start_x, int start_y, int x, int y, double phase, int range);

} // namespace Private
} // namespace TrovaneWeaving
