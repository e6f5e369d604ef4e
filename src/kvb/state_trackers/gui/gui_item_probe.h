// Where Dear ImGui put each labelled item of a frame, reported through its
// test-engine hooks. Off until attached; the smoke test attaches it to find
// where variable names are drawn. GUI thread only.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

struct gui_probe_item
{
	std::string label;
	std::string window;
	ImVec2 min, max; // screen pixels
};

// The current ImGui context starts reporting its items.
void
gui_item_probe_attach();

// The items reported since the last call.
std::vector<gui_probe_item>
gui_item_probe_take();
