// Rig conversion with range clamps, and the zone table.
#include "oxr_view_rig.h"

#include "u_logging.h"

#include <math.h>
#include <string.h>

// Clamps *v into [lo, hi]; true when it was moved.
static bool
clamp_into(float *v, float lo, float hi)
{
	// The comparisons are strict, so a value exactly on a bound is kept and not reported as
	// clamped.
	if (*v < lo) {
		*v = lo;
		return true;
	}
	if (*v > hi) {
		*v = hi;
		return true;
	}
	return false;
}

static kvb_pose
pose_of(const XrPosef *p)
{
	kvb_pose out = {
	    .orientation = {p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
	    .position = {p->position.x, p->position.y, p->position.z},
	};
	return out;
}

bool
oxr_view_rig_from_display(const XrDisplayRigHVN *display, kvb_view_rig *out_rig)
{
	kvb_view_rig rig;
	// Zeroing first leaves the camera-only fields (convergence, fov tangent, metres-to-virtual) at
	// 0 in a display rig.
	memset(&rig, 0, sizeof(rig));
	rig.kind = KVB_VIEW_RIG_DISPLAY;
	rig.pose = pose_of(&display->pose);
	rig.virtual_display_height = display->virtualDisplayHeight;
	rig.ipd_factor = display->ipdFactor;
	rig.parallax_factor = display->parallaxFactor;
	rig.perspective_factor = display->perspectiveFactor;

	bool clamped = false;
	// |= does not short-circuit, so every field is clamped even after an earlier one reported
	// true.
	clamped |= clamp_into(&rig.virtual_display_height, 0.01f, 1000.0f);
	clamped |= clamp_into(&rig.ipd_factor, 0.0f, 10000.0f);
	clamped |= clamp_into(&rig.parallax_factor, 0.0f, 10000.0f);
	clamped |= clamp_into(&rig.perspective_factor, 0.1f, 10.0f);
	*out_rig = rig;
	return clamped;
}

bool
oxr_view_rig_from_camera(const XrCameraRigHVN *camera, kvb_view_rig *out_rig)
{
	kvb_view_rig rig;
	memset(&rig, 0, sizeof(rig));
	rig.kind = KVB_VIEW_RIG_CAMERA;
	rig.pose = pose_of(&camera->pose);
	rig.ipd_factor = camera->ipdFactor;
	rig.parallax_factor = camera->parallaxFactor;
	rig.convergence_diopters = camera->convergenceDiopters;

	bool clamped = false;
	clamped |= clamp_into(&rig.ipd_factor, 0.0f, 10000.0f);
	clamped |= clamp_into(&rig.parallax_factor, 0.0f, 10000.0f);
	clamped |= clamp_into(&rig.convergence_diopters, 0.0f, 20.0f);

	float vfov = camera->verticalFov;
	// Clamped in radians before halving. For example, 1.0 stores tanf(0.5) ≈ 0.546. The 3.13 cap
	// keeps the half angle just under pi/2, where the tangent grows without bound.
	clamped |= clamp_into(&vfov, 0.01f, 3.13f);
	rig.half_fov_tangent = tanf(vfov * 0.5f);

	float m2v = camera->metersToVirtual;
	// Zero, negative and NaN values all fail this test and take 1, without setting clamped.
	if (m2v > 0.0f) {
		clamped |= clamp_into(&m2v, 0.0001f, 100000.0f);
	} else {
		m2v = 1.0f; // also NaN
	}
	rig.meters_to_virtual = m2v;

	*out_rig = rig;
	return clamped;
}

bool
oxr_zone_table_record(struct oxr_zone_table *table, const XrDisplayZoneHVN *zone)
{
	// The whole zone is rejected before any lookup, so an entry already holding this id keeps its
	// old rect.
	if (zone->rect.extent.width <= 0 || zone->rect.extent.height <= 0) {
		if (!table->warned) {
			table->warned = true;
			U_LOG_W("Zone-scoped locate: zone %u has non-positive rect extent %dx%d — ignoring the zone chain "
			        "(one-time warning)",
			        zone->zoneId, zone->rect.extent.width, zone->rect.extent.height);
		}
		return false;
	}

	// Ids stay unique in the table, because a known id is overwritten in place rather than
	// appended.
	for (uint32_t i = 0; i < table->count; i++) {
		if (table->entries[i].zone_id == zone->zoneId) {
			table->entries[i].rect = zone->rect;
			return true;
		}
	}

	struct oxr_zone_entry *slot;
	// Once 32 zones are held, new ids overwrite slots in turn: 0, 1, …, 31, then 0 again. The
	// modulo keeps replace_index inside the array.
	if (table->count < OXR_MAX_DISPLAY_ZONES) {
		slot = &table->entries[table->count++];
	} else {
		slot = &table->entries[table->replace_index % OXR_MAX_DISPLAY_ZONES];
		table->replace_index = (table->replace_index + 1) % OXR_MAX_DISPLAY_ZONES;
	}
	slot->zone_id = zone->zoneId;
	slot->rect = zone->rect;
	return true;
}

bool
oxr_zone_table_find(const struct oxr_zone_table *table, uint32_t zone_id, XrRect2Di *out_rect)
{
	// Searches only the first count entries, so unfilled slots are never matched.
	for (uint32_t i = 0; i < table->count; i++) {
		if (table->entries[i].zone_id == zone_id) {
			*out_rect = table->entries[i].rect;
			return true;
		}
	}
	return false;
}
