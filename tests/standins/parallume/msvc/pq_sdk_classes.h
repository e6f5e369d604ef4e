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

enum WeaverErrorCode : int32_t
{
	WeaverErrorCode_Success = 0,
};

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

class ServerNotAvailableException : public std::runtime_error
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
