// The captured desktop on a Vulkan device.
//
// The Vulkan display processor records into the host's command buffer and
// cannot add a wait to the host's submit, so it never waits on the capture's
// fence. The capture alternates two pictures instead, each tagged with the
// fence value its copy signals (kelvra_bg_source_frame_slots), and the
// processor samples the newest one whose copy has finished
// (kelvra_bg_newest_finished_slot), read without waiting.
#pragma once

// The bundle first: it sets up the Win32 parts of the Vulkan headers.
#include "vk_helpers.h"

#include "kelvra_bg_capture.h"

struct kelvra_bg_vk_frames
{
	uint32_t width, height; // the monitor's size
	VkImage images[2];
	VkImageView views[2]; // B8G8R8A8_UNORM, one mip
	// The layout the pictures are in when handed over; the processor moves
	// them to shader-read-only once.
	VkImageLayout layout;
};
