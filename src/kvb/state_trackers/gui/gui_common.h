// Inside the debug GUI: its state, its programs and the pieces the programs
// share. Everything here runs on the GUI thread unless it says otherwise.
#pragma once

#include "u_debug_gui.h"

#include "os_threading.h"
#include "u_var.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct gui_program;
struct SDL_Window;

// Called on the GUI thread after each frame is drawn and before it is
// presented, with the GUI's GL context current (tests read the frame back).
typedef void (*gui_frame_hook)(struct u_debug_gui *gui, void *ptr);

#define GUI_MAX_PROGRAMS 16

struct u_debug_gui
{
	// First, so that a bool variable ("Exit") can point at it.
	bool stop;

	// In draw order; programs_to_destroy are destroyed after the next frame.
	struct gui_program *programs[GUI_MAX_PROGRAMS];
	uint32_t program_count;
	struct gui_program *programs_to_destroy[GUI_MAX_PROGRAMS];
	uint32_t programs_to_destroy_count;

	struct kvb_system_devices *xsysd; // given at start, may be NULL
	struct u_debug_gui_create_info info;
	struct os_thread_helper oth;

	struct SDL_Window *win;
	void *ctx; // SDL_GLContext

	char layout_file[1024];
	bool sdl_initialized;
	float scale;
	bool qwerty_forwarding;

	// The "GUI Control" root's variables.
	struct u_var_rgb_f32 clear_colour;
	bool show_imgui_demo;
	bool show_plot_demo;

	// Test hook; NULL in normal use. Set before start.
	gui_frame_hook frame_hook;
	void *frame_hook_ptr;
};

// A GUI program: drawn every frame until destroyed.
struct gui_program
{
	void (*render)(struct gui_program *p, struct u_debug_gui *gui);
	void (*destroy)(struct gui_program *p, struct u_debug_gui *gui);
};

// Puts the program at the end of the draw order (moving it there when it is
// already listed).
void
gui_program_add(struct u_debug_gui *gui, struct gui_program *p);

// Takes the program out of the draw order; it is destroyed after the frame.
void
gui_program_remove(struct u_debug_gui *gui, struct gui_program *p);

// The variable view (every root, or the curated view).
void
gui_scene_debug(struct u_debug_gui *gui);

// Sets the test hook; call before u_debug_gui_start.
void
gui_set_frame_hook(struct u_debug_gui *gui, gui_frame_hook hook, void *ptr);

KVB_EXTERN_C_END
