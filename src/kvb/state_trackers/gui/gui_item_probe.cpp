// Dear ImGui's test-engine hooks, compiled into hvn_imgui.
#include "gui_item_probe.h"

#include <imgui_internal.h>

namespace {
// Filled by ImGuiTestEngineHook_ItemInfo and emptied by gui_item_probe_take, so items from several
// frames pile up until someone takes them.
std::vector<gui_probe_item> g_items;
}

void
gui_item_probe_attach()
{
	ImGuiContext *ctx = ImGui::GetCurrentContext();
	// With no current context there is nothing to attach to, and the call does nothing.
	if (ctx != nullptr) {
		ctx->TestEngineHookItems = true;
	}
}

std::vector<gui_probe_item>
gui_item_probe_take()
{
	std::vector<gui_probe_item> out;
	// Swapping hands the caller every collected item and leaves the global list empty for the next
	// reports.
	out.swap(g_items);
	return out;
}

void
ImGuiTestEngineHook_ItemAdd(ImGuiContext *ctx, ImGuiID id, const ImRect &bb, const ImGuiLastItemData *item_data)
{
}

void
ImGuiTestEngineHook_ItemInfo(ImGuiContext *ctx, ImGuiID id, const char *label, ImGuiItemStatusFlags flags)
{
	// Items without a label, or reported outside any window, are skipped.
	if (label == nullptr || ctx->CurrentWindow == nullptr) {
		return;
	}
	gui_probe_item item;
	item.label = label;
	item.window = ctx->CurrentWindow->Name;
	// Bounds come from the context's last item data rather than from the id.
	item.min = ctx->LastItemData.Rect.Min;
	item.max = ctx->LastItemData.Rect.Max;
	g_items.push_back(item);
}

void
ImGuiTestEngineHook_Log(ImGuiContext *ctx, const char *fmt, ...)
{
}

const char *
ImGuiTestEngine_FindItemDebugLabel(ImGuiContext *ctx, ImGuiID id)
{
	return nullptr;
}
