// Which display-processor factory a native compositor uses for its window:
// the factory of the plug-in that claimed the window's monitor wins over the
// active plug-in's, with a fallback to the active plug-in's when the claiming
// plug-in has none for the API. Every native compositor and the service share
// this rule.
#include "comp_dp_factory.h"

#include "u_logging.h"

#include <windows.h>

#include <stdbool.h>
#include <string.h>

// The fifth graphics-API slot, which precedes OpenGL in the record.
#define COMP_DP_API_OTHER 4

// Maps an API slot to the active plug-in's factory in the system info; any slot outside the five
// gives null, which the caller treats as having no active factory.
static kvb_dp_factory
active_factory(const kvb_system_compositor_info *info, int api)
{
	switch (api) {
	case COMP_DP_API_VULKAN: return info->dp_factory_vk;
	case COMP_DP_API_D3D11: return info->dp_factory_d3d11;
	case COMP_DP_API_D3D12: return info->dp_factory_d3d12;
	case COMP_DP_API_OPENGL: return info->dp_factory_gl;
	case COMP_DP_API_OTHER: return info->reserved0;
	default: return NULL;
	}
}

// The same mapping over one claim entry's own factories, so the entry's answer and the active
// plug-in's can be compared slot by slot.
static kvb_dp_factory
entry_factory(const kvb_resolved_display *e, int api)
{
	switch (api) {
	case COMP_DP_API_VULKAN: return e->factory_vk;
	case COMP_DP_API_D3D11: return e->factory_d3d11;
	case COMP_DP_API_D3D12: return e->factory_d3d12;
	case COMP_DP_API_OPENGL: return e->factory_gl;
	case COMP_DP_API_OTHER: return e->factory_other;
	default: return NULL;
	}
}

kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum comp_dp_api api)
{
	if (info == NULL) {
		return NULL;
	}
	// Read before any entry is looked at, since it is both the answer when there are no claims and
	// the fallback when the chosen entry lacks this API.
	kvb_dp_factory active = active_factory(info, (int)api);
	const kvb_resolved_display_list *list = &info->resolved_displays;
	// The list's own count is not trusted past the array's capacity.
	uint32_t count = list->count < KVB_MAX_RESOLVED_DISPLAYS ? list->count : KVB_MAX_RESOLVED_DISPLAYS;
	if (count == 0) {
		return active;
	}

	const char *active_id = info->active_plugin_identifier;
	// Without an active identifier, or when no entry carries it, the first claim entry stands in
	// as the default entry.
	const kvb_resolved_display *fallback = &list->displays[0];
	if (active_id[0] != '\0') {
		for (uint32_t i = 0; i < count; i++) {
			// Bounded by the size of the entry's identifier field, so an identifier that fills the
			// field is not read past its end.
			if (strncmp(list->displays[i].plugin_identifier, active_id, sizeof(list->displays[i].plugin_identifier)) ==
			    0) {
				fallback = &list->displays[i];
				break;
			}
		}
	}
	const kvb_resolved_display *entry = fallback;
	// -1 leaves the default entry in place; otherwise the first entry claiming that monitor id
	// wins, and an id no entry claims also keeps the default.
	if (monitor_id != -1) {
		for (uint32_t i = 0; i < count; i++) {
			if (list->displays[i].monitor_id == (uint64_t)monitor_id) {
				entry = &list->displays[i];
				break;
			}
		}
	}

	kvb_dp_factory chosen = entry_factory(entry, (int)api);
	// The entry has no factory for this API: the active plug-in's is returned, possibly null, and
	// the warning is logged once per process, and only when that fallback exists.
	if (chosen == NULL) {
		static bool warned_missing;
		if (active != NULL && !warned_missing) {
			warned_missing = true;
			U_LOG_W("comp_dp_factory: monitor 0x%016llx \xe2\x80\x94 the registry (plug-in '%s') has no api=%d factory "
			        "for this monitor \xe2\x80\x94 falling back to the active plug-in's scalar factory ('%s')",
			        (unsigned long long)monitor_id, entry->plugin_identifier, (int)api, active_id);
		}
		return active;
	}
	// A registry choice that differs from the active plug-in's is logged once per process but does
	// not change the result: the entry's factory still wins.
	if (active != NULL && chosen != active) {
		static bool warned_differ;
		if (!warned_differ) {
			warned_differ = true;
			U_LOG_W("comp_dp_factory: monitor 0x%016llx api=%d resolved to registry plug-in '%s' (confidence=%u) but "
			        "the ACTIVE plug-in is '%s' \xe2\x80\x94 the registry factory WINS, so this API weaves with '%s' "
			        "while scalar-routed APIs use '%s'. Pin one with halvorn-cli dp use <id> if unintended (#1521)",
			        (unsigned long long)monitor_id, (int)api, entry->plugin_identifier, entry->confidence,
			        active_id, entry->plugin_identifier, active_id);
		}
	}
	return chosen;
}

int64_t
comp_dp_monitor_at(const kvb_system_compositor_info *info, int32_t x, int32_t y)
{
	if (info == NULL) {
		return -1;
	}
	// Entries are tested in list order and the first whose rectangle holds the point wins, so
	// overlapping claims resolve to the earlier entry.
	const kvb_resolved_display_list *list = &info->resolved_displays;
	const uint32_t count = list->count < KVB_MAX_RESOLVED_DISPLAYS ? list->count : KVB_MAX_RESOLVED_DISPLAYS;
	for (uint32_t i = 0; i < count; i++) {
		const kvb_resolved_display *e = &list->displays[i];
		const int64_t left = e->desktop_left;
		const int64_t top = e->desktop_top;
		// Half-open test in 64 bits: a monitor at left 1920 with width 1920 holds x from 1920 to
		// 3839, and x 3840 falls to the next entry.
		if (x >= left && x < left + (int64_t)e->width_pixels && y >= top && y < top + (int64_t)e->height_pixels) {
			return (int64_t)e->monitor_id;
		}
	}
	return -1;
}

int64_t
comp_dp_monitor_for_window(const kvb_system_compositor_info *info, void *hwnd, int32_t panel_x, int32_t panel_y)
{
	RECT r;
	// A null handle, or a GetWindowRect failure, falls through to the panel origin.
	if (hwnd != NULL && GetWindowRect((HWND)hwnd, &r)) {
		// The sums are taken in 64 bits so large coordinates cannot overflow; a window spanning
		// (100, 200) to (1100, 800) is looked up at (600, 500).
		return comp_dp_monitor_at(info, (int32_t)(((int64_t)r.left + r.right) / 2),
		                          (int32_t)(((int64_t)r.top + r.bottom) / 2));
	}
	return comp_dp_monitor_at(info, panel_x, panel_y);
}
