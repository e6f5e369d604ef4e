// Tests only: a background source that hands the display processor a known
// "desktop" instead of a screen capture (which Wine cannot make). The picture
// is drawn on the processor's own device, so there is no fence to wait for;
// a Vulkan processor is told which of two pictures has finished its copy.
#pragma once

#include "kelvra_bg_capture.h"

#include <stdint.h>

// The synthetic monitor: its left half one colour, its right half another
// (RGBA bytes), and the window's rectangle on it in monitor UV.
struct kelvra_bg_synthetic_desktop
{
	uint32_t width = 64;
	uint32_t height = 32;
	uint8_t left_rgba[4] = {0, 200, 0, 255};
	uint8_t right_rgba[4] = {0, 200, 200, 255};
	float origin[2] = {0.0f, 0.0f};
	float extent[2] = {0.5f, 1.0f};
	// poll reports no frame while false.
	bool has_frame = true;
	// The Vulkan hand-over's two pictures: the first shows the desktop above
	// and its copy signalled 1; the second is all second_rgba and its copy
	// signals second_value (0: never written). The fence has reached
	// completed.
	uint8_t second_rgba[4] = {255, 0, 255, 255};
	uint64_t second_value = 0;
	uint64_t completed = 1;
	// The adapter the source says it sits on: the one it was asked for, or
	// reported_luid (0: it cannot tell).
	bool report_asked_luid = true;
	uint64_t reported_luid = 0;
};

// What later synthetic sources show; set before the processor makes one.
void
kelvra_bg_synthetic_configure(const kelvra_bg_synthetic_desktop &desktop);

// How many synthetic sources exist now, and how many were made in all.
int
kelvra_bg_synthetic_live();
int
kelvra_bg_synthetic_made();

// The factory to hand kelvra_bg_source_set_factory_for_tests.
struct kelvra_bg_source *
kelvra_bg_synthetic_factory(void *hwnd, uint64_t adapter_luid, struct ID3D11Device *device);

// While alive, every source the processors make is a synthetic one showing
// desktop; the screen capture comes back when it goes, also when a failed
// check leaves the case early.
class kelvra_bg_synthetic_scope
{
public:
	explicit kelvra_bg_synthetic_scope(const kelvra_bg_synthetic_desktop &desktop = {})
	{
		kelvra_bg_synthetic_configure(desktop);
		kelvra_bg_source_set_factory_for_tests(kelvra_bg_synthetic_factory);
	}
	~kelvra_bg_synthetic_scope()
	{
		kelvra_bg_source_set_factory_for_tests(nullptr);
	}
	kelvra_bg_synthetic_scope(const kelvra_bg_synthetic_scope &) = delete;
	kelvra_bg_synthetic_scope &operator=(const kelvra_bg_synthetic_scope &) = delete;
};
