// The adapter's declarations of the maker's display SDK (Parallume) as far as
// the adapter drives it: the context, the D3D12 weaver, the switchable lens
// and the display manager. The SDK is C++: classes with virtual operations
// whose slots are fixed, exceptions that cross the boundary. Only the slot
// order matters for the virtual operations; the adapter never deletes an SDK
// object through these declarations.
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
struct D3D12_VIEWPORT;
struct tagRECT;

namespace PQ {

// Network mode of the adapter's contexts.
constexpr int kAdapterNetworkMode = 5;

class PQContext
{
public:
	// ParallumeCore: null when the maker's runtime or service gives none.
	static PQContext *
	create(int network_mode);
	static void
	deletePQContext(PQContext *context);
	void
	initialize();
};

// The shared part of every weaver.
class IWeaverBase1
{
public:
	virtual void
	setLatencyInFrames(uint64_t frames) = 0; // slot 0
	virtual void
	setGammaConversion(bool input, bool output) = 0; // slot 1
	virtual void
	setSlot2(bool enable) = 0; // slot 2: a switch the adapter turns on at creation
	virtual void
	weave() = 0; // slot 3: records the weave with the settings made
};

// How a weaver is freed.
class IWeaverDestroy
{
public:
	virtual void
	destroy() = 0; // slot 0
};

class IDX12Weaver1
{
public:
	virtual void
	setInputViewTexture(ID3D12Resource *resource, uint32_t width, uint32_t height, uint32_t dxgi_format) = 0; // 0
	virtual void
	setOutputFormat(uint32_t dxgi_format) = 0; // 1
	virtual void
	setCommandList(ID3D12GraphicsCommandList *list) = 0; // 2
	virtual void
	setViewport(const D3D12_VIEWPORT *viewport) = 0; // 3
	virtual void
	setScissorRect(const tagRECT *rect) = 0; // 4
	virtual IWeaverBase1 *
	base() = 0; // 5: the same weaver's shared interface
	virtual IWeaverDestroy *
	destroyInterface() = 0; // 6: the same weaver's destroy interface
};

enum WeaverErrorCode : int32_t
{
	kWeaverSuccess = 0,
};

// ParallumeDirectX.
WeaverErrorCode
CreateDX12Weaver(PQContext &context, ID3D12Device *device, void *window, IDX12Weaver1 **out);

// The panel's switchable lens; owned by the context.
class SwitchableLensHint
{
public:
	// ParallumeDisplays: the hint or null.
	static SwitchableLensHint *
	create(PQContext &context);

	virtual void
	slot0() = 0;
	virtual void
	slot1() = 0;
	virtual void
	slot2() = 0;
	virtual void
	slot3() = 0;
	virtual void
	slot4() = 0;
	virtual void
	enable() = 0; // slot 5: lens on (3D)
	virtual void
	disable() = 0; // slot 6: lens off (2D)
};

class IDisplay
{
public:
	virtual bool
	isValid() const = 0; // slot 0
	virtual void
	slot1() const = 0;
	virtual void
	slot2() const = 0;
	virtual void
	slot3() const = 0;
	virtual void
	slot4() const = 0;
	virtual void
	slot5() const = 0;
	virtual void
	slot6() const = 0;
	virtual void
	slot7() const = 0;
	virtual void
	slot8() const = 0;
	// slot 9: the desktop rectangle in pixels.
	virtual void
	getScreenRect(int64_t *left, int64_t *top, int64_t *right, int64_t *bottom) const = 0;
};

class IDisplayManager
{
public:
	virtual IDisplay *
	getPrimaryActiveDisplay() = 0; // slot 0; owned by the manager
};

// ParallumeDisplays exports it by this plain name.
using GetDisplayManagerInstanceFn = IDisplayManager *(*)(PQContext &context);

} // namespace PQ

// Exported names (GCC's x64 mangling of the declarations above).
#define KELVRA_PQ_ADAPTER_CONTEXT_CREATE "_ZN2PQ9PQContext6createEi"
#define KELVRA_PQ_ADAPTER_CONTEXT_DELETE "_ZN2PQ9PQContext15deletePQContextEPS0_"
#define KELVRA_PQ_ADAPTER_CONTEXT_INITIALIZE "_ZN2PQ9PQContext10initializeEv"
#define KELVRA_PQ_ADAPTER_CREATE_DX12_WEAVER "_ZN2PQ16CreateDX12WeaverERNS_9PQContextEP12ID3D12DevicePvPPNS_12IDX12Weaver1E"
#define KELVRA_PQ_ADAPTER_LENS_HINT_CREATE "_ZN2PQ18SwitchableLensHint6createERNS_9PQContextE"
#define KELVRA_PQ_ADAPTER_DISPLAY_MANAGER "GetDisplayManagerInstance"
