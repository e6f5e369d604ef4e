// The view rig an application chains on a locate (display or camera rig), the
// zone table of zone-scoped locates, and the rear-depth budget reported with
// the views.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_extension_structs.h"

KVB_EXTERN_C_BEGIN

struct oxr_logger;
struct oxr_session;

/*
 *
 * Rig conversion.
 *
 */

// The rig record of a display rig, every value clamped into its range.
// Returns true when any value was clamped.
bool
oxr_view_rig_from_display(const XrDisplayRigHVN *display, kvb_view_rig *out_rig);

// The rig record of a camera rig, every value clamped into its range and the
// vertical fov stored as its half-angle tangent. A metres-to-virtual value
// that is not above 0 becomes 1 and does not count as clamped. Returns true
// when any value was clamped.
bool
oxr_view_rig_from_camera(const XrCameraRigHVN *camera, kvb_view_rig *out_rig);

/*
 *
 * Zone table.
 *
 */

#define OXR_MAX_DISPLAY_ZONES 32

struct oxr_zone_entry
{
	uint32_t zone_id;
	XrRect2Di rect;
};

// The zones a session's locates were scoped to; read by frame end.
struct oxr_zone_table
{
	struct oxr_zone_entry entries[OXR_MAX_DISPLAY_ZONES];
	uint32_t count;
	//! Next slot to overwrite once the table is full.
	uint32_t replace_index;
	//! The non-positive extent warning was logged.
	bool warned;
};

// Records a zone: an entry with the same id is overwritten, a new id is
// appended while there is room, else replaces the slots in turn. A zone
// without positive width and height is ignored (one warning per table).
// Returns true when the zone was recorded.
bool
oxr_zone_table_record(struct oxr_zone_table *table, const XrDisplayZoneHVN *zone);

// The recorded rect of a zone id; false when there is none.
bool
oxr_zone_table_find(const struct oxr_zone_table *table, uint32_t zone_id, XrRect2Di *out_rect);

/*
 *
 * Rear-depth budget.
 *
 */

// The session's last known budget state.
struct oxr_rear_budget_tracker
{
	int32_t last_state;
	bool known;
};

KVB_EXTERN_C_END
