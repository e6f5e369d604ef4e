// Readiness of the maker's runtime and the identity of its backend.
//
// The maker's service identifies the panel some time after it starts (much
// later when the panel sleeps or the tracker link is down); until then no
// geometry can be queried. Plug-in calls wait for that within one budget per
// process (HVN_KELVRA_PQ_READY_TIMEOUT_S, 20 s by default); once it has
// expired they return at once and a 1 Hz watcher publishes the geometry when
// identification comes late, updating the registered head device in place.
//
// The weavers also ask here whether the backend changed under the process:
// the identity of the running service, the C interface's connection state,
// and whether the loaded SDK libraries still match their files on disk.
#pragma once

#include "kelvra_pq_c.h"

KVB_EXTERN_C_BEGIN

struct kvb_device;

// The panel geometry once known (44 bytes).
struct kelvrapq_geometry
{
	uint8_t valid;
	uint32_t panel_width_px;
	uint32_t panel_height_px;
	uint32_t view_width;
	uint32_t view_height;
	float refresh_hz;
	float width_m;
	float height_m;
	float nominal_x_m;
	float nominal_y_m;
	float nominal_z_m;
};

#define KELVRAPQ_READY_DEFAULT_BUDGET_S 20.0

// The maker's named block: its first byte counts the identified panels.
#define KELVRAPQ_SERVICE_BLOCK_NAME L"Global\\sharedDeviceSerialMemory"

// True when the panel is identified, at once or within the budget.
bool
kelvrapq_ready_wait(void);

// True when geometry is published (now or before); budget_s bounds the
// dimension query, reason (null: "query") goes into the log line.
bool
kelvrapq_ready_query(double budget_s, const char *reason);

// Copies the published geometry; its valid flag.
bool
kelvrapq_ready_get_geometry(struct kelvrapq_geometry *out);

// seconds capped to the readiness deadline (at least 1 s while one is left).
double
kelvrapq_ready_clamp_wait(double seconds);

void
kelvrapq_ready_hmd_register(struct kvb_device *head);

void
kelvrapq_ready_hmd_unregister(struct kvb_device *head);

// A weaver came up: publish now when the panel is identified.
void
kelvrapq_ready_note_weaver_up(void);

// Stops the watcher, waiting at most 2500 ms for it.
void
kelvrapq_ready_shutdown(void);

// Reads the panel-identified signal.
bool
kelvrapq_ready_panel_identified(void);

// Parses a budget value: unset or empty is the default (true); a number that
// is finite and not negative is taken (true); anything else gives the default
// and false (the caller logs).
bool
kelvrapq_ready_parse_budget(const char *value, double *out_seconds);

// Whether the watcher thread is running now.
bool
kelvrapq_ready_watcher_running(void);

// The backend's identity: the C interface's service generation, else the
// "PQ Service" process (creation time and id); 0 when none can be found.
// Cached for 1000 ms.
uint64_t
kelvrapq_service_identity(pq_instance instance);

// The C interface's service generation, 0 when the call fails.
uint64_t
kelvrapq_v2_service_generation(pq_instance instance);

// True when the runtime reports its connection state as dead (2).
bool
kelvrapq_v2_connection_dead(pq_instance instance);

// True when the SDK libraries loaded in this process match their files on
// disk (also true when none is loaded).
bool
kelvrapq_backend_files_match(void);

// The same, recomputed when the service identity changed or 1000 ms passed.
bool
kelvrapq_backend_files_match_cached(void);

// Version of a loaded module from its version resource; 0 when unreadable.
uint64_t
kelvrapq_module_version(void *module);

// Version of the file name in folder (with a trailing backslash); 0 when
// unreadable.
uint64_t
kelvrapq_file_version_in_dir(const wchar_t *folder, const wchar_t *name);

KVB_EXTERN_C_END
