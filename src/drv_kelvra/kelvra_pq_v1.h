// Our declarations of the maker's legacy class interface (the Parallume SDK
// libraries ParallumeCore and ParallumeDisplays), as far as the plug-in uses
// it. Both sides of this interface are built by us with one compiler (the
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

} // namespace PQ

// Exported names of the entry points (GCC's x64 mangling of the declarations
// above).
#define KELVRA_PQ_V1_CONTEXT_CREATE "_ZN2PQ9PQContext6createEi"
#define KELVRA_PQ_V1_CONTEXT_DELETE "_ZN2PQ9PQContext15deletePQContextEPS0_"
#define KELVRA_PQ_V1_CONTEXT_INITIALIZE "_ZN2PQ9PQContext10initializeEv"
#define KELVRA_PQ_V1_DISPLAY_MANAGER "_ZN2PQ25GetDisplayManagerInstanceERNS_9PQContextE"

// The legacy entry points, resolved from the SDK libraries.
struct kelvra_pq_v1
{
	PQ::PQContext *(*context_create)(int network_mode);
	void (*context_delete)(PQ::PQContext *context);
	void (*context_initialize)(PQ::PQContext *context); // `this` first
	PQ::IDisplayManager *(*display_manager)(PQ::PQContext &context);
};

// The entry points, or null when the SDK libraries cannot be found or lack
// them (logged once). Loads on the first call; thread-safe.
const kelvra_pq_v1 *
kelvra_pq_v1_get();

#endif // __cplusplus
