// Choice of the render adapter (the GPU the runtime prefers for rendering)
// and of the scanout adapter (the GPU that drives the panel's monitor).
//
// The decisions are plain functions over adapter lists, with the few
// questions they must ask of the system (a feature-level probe, the forced
// setting, the scanout adapter, the high-performance preference) passed in
// as callbacks; d3d_render_adapter.cpp feeds them from DXGI, tests from
// scripted lists.
#pragma once

#include "kvb_compiler.h"
#include "u_logging.h"
#include "u_settings.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct IDXGIAdapter1;

// Bits of d3d_adapter_desc::flags (DXGI_ADAPTER_FLAG).
#define D3D_ADAPTER_FLAG_REMOTE 0x1u
#define D3D_ADAPTER_FLAG_SOFTWARE 0x2u

// Dedicated video memory below this makes an adapter integrated.
#define D3D_INTEGRATED_VRAM_LIMIT 536870912ull

#define HVN_D3D_FEATURE_LEVEL_11_0 0xB000u

// An adapter's identity (DXGI_ADAPTER_DESC1's fields that the choice reads).
struct d3d_adapter_desc
{
	wchar_t description[128];
	uint32_t vendor_id;
	uint32_t device_id;
	uint64_t dedicated_video_memory; // bytes
	uint32_t luid_low;
	int32_t luid_high;
	uint32_t flags; // D3D_ADAPTER_FLAG_*
};

enum d3d_adapter_kind
{
	D3D_ADAPTER_KIND_INTEGRATED = 1,
	D3D_ADAPTER_KIND_DISCRETE = 2,
};

// One usable adapter.
struct d3d_adapter_candidate
{
	struct d3d_adapter_desc desc;
	uint32_t index; // position in the enumeration of all adapters
	uint32_t kind;  // enum d3d_adapter_kind
};

// True for the software flag, the Microsoft Basic Render Driver (vendor
// 0x1414, device 0x008C) and the remote flag.
bool
d3d_adapter_is_software_or_remote(uint32_t vendor_id, uint32_t device_id, uint32_t adapter_flags);

/*
 *
 * Render adapter.
 *
 */

// What the render choice asks of the system.
struct d3d_render_env
{
	void *user;
	// Creates a device on the adapter at enumeration index with exactly that
	// feature level and returns the HRESULT (negative: not reached).
	long (*probe_feature_level)(void *user, uint32_t index, uint32_t feature_level);
	// HVN_D3D_FORCE_GPU into buf (64 bytes) and its source; false when unset.
	bool (*forced_setting)(void *user, char *buf, size_t size, enum u_option_source *out_source);
	// The scanout adapter of the panel rectangle; false when unresolved.
	// out_has_description false when it has no description.
	bool (*scanout)(void *user,
	                int32_t x,
	                int32_t y,
	                uint32_t width,
	                uint32_t height,
	                struct d3d_adapter_desc *out_desc,
	                bool *out_has_description);
	// The first adapter by the high-performance preference; false when the
	// factory or adapter is unavailable.
	bool (*high_performance)(void *user, struct d3d_adapter_desc *out_desc);
};

enum d3d_render_pick
{
	D3D_RENDER_PICK_NONE = 0,      // unresolved
	D3D_RENDER_PICK_CANDIDATE = 1, // a candidate (index into the ordered list)
	D3D_RENDER_PICK_SCANOUT = 2,   // the scanout adapter (forced "scanout")
};

struct d3d_render_decision
{
	enum d3d_render_pick pick;
	// For a candidate: its enumeration index; for the scanout adapter the
	// description in scanout_desc.
	uint32_t adapter_index;
	struct d3d_adapter_desc chosen;
	const char *reason; // static text
	bool forced;
};

// The render choice over all enumerated adapters (in enumeration order):
// exclusions, feature-level probe (through the cache), the forced setting,
// ordering and reason; logs its steps at INFO when verbosity is INFO or
// lower, its warnings always. Does not log the one-shot comparison.
void
d3d_render_decide(const struct d3d_adapter_desc *adapters,
                  uint32_t adapter_count,
                  int32_t panel_x,
                  int32_t panel_y,
                  uint32_t panel_width,
                  uint32_t panel_height,
                  uint32_t min_feature_level,
                  enum u_logging_level verbosity,
                  const struct d3d_render_env *env,
                  struct d3d_render_decision *out);

// The first time in the process: compares the decision with the
// high-performance preference and logs the verdict ("MATCH", "DIVERGES" or
// "unverified"). Later calls do nothing.
void
d3d_render_log_choice_once(const struct d3d_render_decision *decision, const struct d3d_render_env *env);

// Orders candidates: more dedicated memory first, then the higher kind,
// then the lower enumeration index.
void
d3d_order_candidates(struct d3d_adapter_candidate *candidates, uint32_t count);

// "only candidate", "most VRAM", "lowest index (tie)" or "adapter type" for
// an ordered list of at least one candidate.
const char *
d3d_choice_reason(const struct d3d_adapter_candidate *ordered, uint32_t count);

// Test hooks: forget the feature-level cache and the one-shot log.
void
d3d_render_reset_for_tests(void);

/*
 *
 * Scanout adapter.
 *
 */

// One active display path: the GDI name of its source and the source
// adapter's LUID.
struct d3d_display_path
{
	wchar_t gdi_name[32];
	uint32_t luid_low;
	int32_t luid_high;
};

// One adapter of the DXGI enumeration with the monitors of its outputs.
struct d3d_scanout_adapter
{
	struct d3d_adapter_desc desc;
	const void *const *output_monitors; // HMONITOR of each output in order
	uint32_t output_count;
};

// The adapter (index into adapters) that scans out monitor, named
// monitor_name: through the display path with that GDI name, else the output
// walk; -1 when none. Software adapters are never returned. Logs the steps at
// INFO when verbosity allows.
int32_t
d3d_scanout_pick(const wchar_t *monitor_name,
                 const void *monitor,
                 const struct d3d_display_path *paths,
                 uint32_t path_count,
                 const struct d3d_scanout_adapter *adapters,
                 uint32_t adapter_count,
                 enum u_logging_level verbosity);

/*
 *
 * The DXGI front (d3d_render_adapter.cpp).
 *
 */

// The render choice (ADR-037).
struct d3d_render_adapter
{
	struct IDXGIAdapter1 *adapter; // one reference for the receiver; null when unresolved
	uint32_t luid_low;
	int32_t luid_high;
	const char *reason;
	bool forced;
};

struct d3d_render_adapter
d3d_get_render_adapter(int32_t panel_x,
                       int32_t panel_y,
                       uint32_t panel_width,
                       uint32_t panel_height,
                       uint32_t min_feature_level,
                       enum u_logging_level verbosity);

// d3d_get_render_adapter at feature level 11_0 and INFO.
bool
d3d_get_render_adapter_luid(int32_t x,
                            int32_t y,
                            uint32_t width,
                            uint32_t height,
                            uint32_t *out_luid_low,
                            int32_t *out_luid_high,
                            const char **out_reason);

// The hardware adapter scanning out the monitor at the rectangle's centre,
// or null; the receiver owns one reference.
void
getScanoutAdapter(struct IDXGIAdapter1 **out_adapter,
                  int32_t x,
                  int32_t y,
                  uint32_t width,
                  uint32_t height,
                  enum u_logging_level verbosity);

bool
d3d_get_scanout_adapter_luid(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t *out_luid_low,
                             int32_t *out_luid_high);

KVB_EXTERN_C_END
