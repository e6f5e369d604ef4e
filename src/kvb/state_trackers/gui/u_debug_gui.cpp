// The debug GUI: its state, the SDL2 window with its OpenGL context, the
// Dear ImGui frame loop and the list of programs.
#include "gui_common.h"
#include "gui_native_d3d11.h"
#include "gui_ogl.h"
#include "gui_logic.h"
#include "gui_plot.h"

#include "hvn_sdl2_bind.h"
#include "kvb_system.h"
#include "qwerty_sdl.h"
#include "u_debug.h"
#include "u_file.h"
#include "u_logging.h"
#include "u_var.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each option is read from the environment once and then cached.
DEBUG_GET_ONCE_BOOL_OPTION(debug_gui, "KVB_DEBUG_GUI", false)
DEBUG_GET_ONCE_BOOL_OPTION(qwerty_enable, "QWERTY_ENABLE", false)

// The subsystems this SDL2 build has (see scripts/in-chroot/deps.sh): it is
// built without audio, power and sensors, for which nothing here asks.
#define GUI_SDL_SUBSYSTEMS                                                                                             \
	(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER |             \
	 SDL_INIT_EVENTS)


/*
 *
 * Programs.
 *
 */

extern "C" void
gui_program_add(struct u_debug_gui *gui, struct gui_program *p)
{
	// A program that is already listed is taken out first, so adding it again moves it to the end
	// instead of listing it twice.
	for (uint32_t i = 0; i < gui->program_count; i++) {
		if (gui->programs[i] == p) {
			std::memmove(&gui->programs[i], &gui->programs[i + 1],
			             (gui->program_count - i - 1) * sizeof(gui->programs[0]));
			gui->program_count--;
			break;
		}
	}
	// A program that does not fit is destroyed at once, so the caller must not use p after this
	// call.
	if (gui->program_count >= GUI_MAX_PROGRAMS) {
		U_LOG_E("Too many GUI programs");
		p->destroy(p, gui);
		return;
	}
	gui->programs[gui->program_count++] = p;
}

extern "C" void
gui_program_remove(struct u_debug_gui *gui, struct gui_program *p)
{
	// Removal only queues the destroy; gui_programs_render runs the queue after the frame's
	// renders, so a program may remove itself from inside its own render.
	for (uint32_t i = 0; i < gui->program_count; i++) {
		if (gui->programs[i] == p) {
			std::memmove(&gui->programs[i], &gui->programs[i + 1],
			             (gui->program_count - i - 1) * sizeof(gui->programs[0]));
			gui->program_count--;
			if (gui->programs_to_destroy_count < GUI_MAX_PROGRAMS) {
				gui->programs_to_destroy[gui->programs_to_destroy_count++] = p;
			}
			return;
		}
	}
}

static void
gui_programs_render(struct u_debug_gui *gui)
{
	// Rendering walks a copy of the list taken before the pass, so programs added or removed
	// during a render do not shift the loop. Removed programs stay alive until the queued destroys
	// below.
	struct gui_program *copy[GUI_MAX_PROGRAMS];
	uint32_t count = gui->program_count;
	std::memcpy(copy, gui->programs, count * sizeof(copy[0]));
	for (uint32_t i = 0; i < count; i++) {
		copy[i]->render(copy[i], gui);
	}
	for (uint32_t i = 0; i < gui->programs_to_destroy_count; i++) {
		gui->programs_to_destroy[i]->destroy(gui->programs_to_destroy[i], gui);
	}
	gui->programs_to_destroy_count = 0;
	if (gui->program_count == 0) {
		gui->stop = true; // the GUI closes with its last program
	}
}

static void
gui_programs_destroy_all(struct u_debug_gui *gui)
{
	// Removing the last entry each time means memmove moves nothing. Every program ends up queued
	// and is then destroyed below.
	while (gui->program_count > 0) {
		gui_program_remove(gui, gui->programs[gui->program_count - 1]);
	}
	for (uint32_t i = 0; i < gui->programs_to_destroy_count; i++) {
		gui->programs_to_destroy[i]->destroy(gui->programs_to_destroy[i], gui);
	}
	gui->programs_to_destroy_count = 0;
}


/*
 *
 * The GUI thread.
 *
 */

static void *
gui_sdl_get_proc(const char *name)
{
	return SDL_GL_GetProcAddress(name);
}

static bool
sdl2_window_init(struct u_debug_gui *gui)
{
	// A 4.5 core context, matching the "#version 450" shaders that gui_run asks of the ImGui
	// OpenGL backend.
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
	SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
	SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
	SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

	Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI;
	gui->win = SDL_CreateWindow(gui->info.window_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 1920, 1080,
	                            flags);
	if (gui->win == nullptr) {
		U_LOG_E("Failed to create window! (%s)", SDL_GetError());
		return false;
	}
	gui->ctx = SDL_GL_CreateContext(gui->win);
	if (gui->ctx == nullptr) {
		U_LOG_E("Failed to create GL context! (%s)", SDL_GetError());
		return false;
	}
	// The context is made current before gui_gl_load, because the functions are looked up through
	// SDL for the current context.
	SDL_GL_MakeCurrent(gui->win, (SDL_GLContext)gui->ctx);
	SDL_GL_SetSwapInterval(1);
	// On failure the window and context made so far are left for gui_thread to destroy.
	if (!gui_gl_load(gui_sdl_get_proc)) {
		U_LOG_E("Failed to load GL functions!");
		return false;
	}

	gui_scene_debug(gui);

	float ddpi = 0.0f;
	int display = SDL_GetWindowDisplayIndex(gui->win);
	// If the display index or its DPI cannot be read, have_dpi is false and the scale falls back
	// to 1.
	bool have_dpi = display >= 0 && SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) == 0;
	gui->scale = gui_scale_from_dpi(have_dpi, ddpi);
	return true;
}

static void
gui_register_control(struct u_debug_gui *gui)
{
	gui->clear_colour = {0.45f, 0.55f, 0.6f};
	u_var_add_root(gui, "GUI Control", false);
	u_var_add_rgb_f32(gui, &gui->clear_colour, "Clear Colour");
	u_var_add_bool(gui, &gui->show_imgui_demo, "Imgui Demo Window");
	u_var_add_bool(gui, &gui->show_plot_demo, "Implot Demo Window");
	// Exit points at stop itself, so setting it from the variable tree ends gui_loop the same way
	// closing the window does.
	u_var_add_bool(gui, &gui->stop, "Exit");
}

static void
gui_forward_event(struct u_debug_gui *gui, const SDL_Event *event)
{
	// Events go to the simulated devices only when QWERTY_ENABLE was set and start was given a
	// device list.
	if (!gui->qwerty_forwarding || gui->xsysd == nullptr) {
		return;
	}
	// The keyboard-and-mouse devices pick out their own kind from the list.
	const size_t count = gui->xsysd->xdev_count < KVB_SYSTEM_MAX_DEVICES ? (size_t)gui->xsysd->xdev_count
	                                                                      : (size_t)KVB_SYSTEM_MAX_DEVICES;
	// count is clamped to KVB_SYSTEM_MAX_DEVICES, so a larger xdev_count cannot index past xdevs.
	qwerty_process_event(gui->xsysd->xdevs, count, (const union SDL_Event *)event);
}

static void
gui_loop(struct u_debug_gui *gui)
{
	ImGuiIO &io = ImGui::GetIO();
	Uint32 window_id = SDL_GetWindowID(gui->win);
	// The acquire load pairs with the release store in u_debug_gui_stop, so a stop from another
	// thread ends the loop after the frame in progress.
	while (!__atomic_load_n(&gui->stop, __ATOMIC_ACQUIRE)) {
		SDL_Event event;
		// Every event goes to ImGui and may also go to the simulated devices. A quit, or a close
		// of this window and not another, stops the loop.
		while (SDL_PollEvent(&event)) {
			ImGui_ImplSDL2_ProcessEvent(&event);
			gui_forward_event(gui, &event);
			if (event.type == SDL_QUIT) {
				gui->stop = true;
			}
			if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
			    event.window.windowID == window_id) {
				gui->stop = true;
			}
		}

		ImGui_ImplOpenGL3_NewFrame();
		ImGui_ImplSDL2_NewFrame();
		ImGui::NewFrame();

		gui_programs_render(gui);
		if (gui->show_imgui_demo) {
			ImGui::ShowDemoWindow(&gui->show_imgui_demo);
		}
		if (gui->show_plot_demo) {
			gui_plot_demo_window(&gui->show_plot_demo);
		}

		ImGui::Render();
		gui_gl.Viewport(0, 0, (int)io.DisplaySize.x, (int)io.DisplaySize.y);
		gui_gl.ClearColor(gui->clear_colour.r, gui->clear_colour.g, gui->clear_colour.b, 1.0f);
		gui_gl.Clear(GUI_GL_COLOR_BUFFER_BIT);
		ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
		// The hook runs after the draw data is rendered and before the swap, so it can read the
		// finished frame from the back buffer.
		if (gui->frame_hook != nullptr) {
			gui->frame_hook(gui, gui->frame_hook_ptr);
		}
		SDL_GL_SwapWindow(gui->win);
	}
}

static void
gui_run(struct u_debug_gui *gui)
{
	if (!sdl2_window_init(gui)) {
		return;
	}

	IMGUI_CHECKVERSION();
	ImGui::CreateContext();
	ImGuiIO &io = ImGui::GetIO();
	io.FontGlobalScale = gui->scale;
	// Opening in append mode creates the file if it is missing without truncating a saved layout.
	// IniFilename points into gui->layout_file, so it stays valid as long as gui does, and null
	// turns layout saving off.
	if (u_file_get_path_in_config_dir("imgui.ini", gui->layout_file, sizeof(gui->layout_file)) >= 0) {
		FILE *f = u_file_open_file_in_config_dir("imgui.ini", "a");
		if (f != nullptr) {
			fclose(f);
		}
		io.IniFilename = gui->layout_file;
	} else {
		io.IniFilename = nullptr;
	}
	ImGui_ImplSDL2_InitForOpenGL(gui->win, gui->ctx);
	ImGui_ImplOpenGL3_Init("#version 450");
	ImGui::GetStyle().ScaleAllSizes(gui->scale);

	gui->qwerty_forwarding = debug_get_bool_option_qwerty_enable();
	gui_register_control(gui);

	gui_loop(gui);

	// The root is removed before the programs and ImGui go, so later visits of the variable tree
	// no longer reach gui's fields.
	u_var_remove_root(gui);
	gui_programs_destroy_all(gui);
	ImGui_ImplOpenGL3_Shutdown();
	ImGui_ImplSDL2_Shutdown();
	ImGui::DestroyContext();
}

static void *
gui_thread(void *ptr)
{
	struct u_debug_gui *gui = (struct u_debug_gui *)ptr;
	// No exception may leave the thread function, so any exception is caught and logged, and the
	// cleanup below runs either way.
	try {
		gui_run(gui);
	} catch (...) {
		U_LOG_E("gui_thread: unexpected exception");
	}
	// Whatever was made, unmade here.
	gui_programs_destroy_all(gui);
	gui_native_d3d11_shutdown();
	// The context is released from the window before it is deleted, and each handle is nulled so a
	// repeated cleanup skips it.
	if (gui->ctx != nullptr) {
		SDL_GL_MakeCurrent(gui->win, nullptr);
		SDL_GL_DeleteContext((SDL_GLContext)gui->ctx);
		gui->ctx = nullptr;
	}
	if (gui->win != nullptr) {
		SDL_DestroyWindow(gui->win);
		gui->win = nullptr;
	}
	gui->sdl_initialized = false;
	// stop is set so the state reads as stopped even when the thread ended on its own after a
	// failed window setup.
	gui->stop = true;
	return nullptr;
}


/*
 *
 * Exported functions.
 *
 */

extern "C" int
u_debug_gui_create(const struct u_debug_gui_create_info *info, struct u_debug_gui **out_debug_gui)
{
	// AUTO opens only with KVB_DEBUG_GUI set, NEVER never opens, and any other value always opens.
	// When no GUI is made the result is 0 and *out_debug_gui is not written, so callers start it
	// at null.
	switch (info->open) {
	case U_DEBUG_GUI_OPEN_AUTO:
		if (!debug_get_bool_option_debug_gui()) {
			return 0;
		}
		break;
	case U_DEBUG_GUI_OPEN_NEVER: return 0;
	default: break;
	}

	// Tracking is turned on before the GUI exists, so roots registered after this call are seen by
	// the GUI.
	u_var_force_on();
	// calloc zeroes every field, so stop is false, the lists are empty, and win and ctx are null
	// until the thread sets them.
	struct u_debug_gui *gui = (struct u_debug_gui *)calloc(1, sizeof(*gui));
	if (gui == nullptr) {
		return -1;
	}
	gui->info = *info;
	// The last byte is forced to NUL, so a title that fills the whole array still ends.
	gui->info.window_title[sizeof(gui->info.window_title) - 1] = '\0';
	if (os_thread_helper_init(&gui->oth) != 0) {
		free(gui);
		return -1;
	}
	*out_debug_gui = gui;
	return 0;
}

extern "C" void
gui_set_frame_hook(struct u_debug_gui *gui, gui_frame_hook hook, void *ptr)
{
	gui->frame_hook = hook;
	gui->frame_hook_ptr = ptr;
}

extern "C" void
u_debug_gui_start(struct u_debug_gui *debug_gui, void *unused, struct kvb_system_devices *xsysd)
{
	(void)unused;
	// With no GUI nothing is loaded, which keeps SDL2 out of the process when the GUI is off.
	if (debug_gui == nullptr) {
		return;
	}
	debug_gui->xsysd = xsysd;

	char error[256];
	// On either failure no thread is started, and u_debug_gui_stop still frees the state.
	if (!hvn_sdl2_load(error, sizeof(error))) {
		U_LOG_E("Failed to init SDL2! (%s)", error);
		return;
	}
	if (SDL_Init(GUI_SDL_SUBSYSTEMS) != 0) {
		U_LOG_E("Failed to init SDL2! (%s)", SDL_GetError());
		return;
	}
	debug_gui->sdl_initialized = true;

	// Starts the thread only when it does not run (under the helper's lock).
	if (os_thread_helper_start(&debug_gui->oth, gui_thread, debug_gui) != 0) {
		U_LOG_E("Could not start the debug GUI thread");
	}
}

extern "C" void
u_debug_gui_stop(struct u_debug_gui **debug_gui)
{
	if (debug_gui == nullptr || *debug_gui == nullptr) {
		return;
	}
	struct u_debug_gui *gui = *debug_gui;
	// The release store pairs with gui_loop's acquire load. The helper's destroy then waits for
	// the thread, so gui is freed only after the thread's cleanup has finished.
	__atomic_store_n(&gui->stop, true, __ATOMIC_RELEASE);
	os_thread_helper_destroy(&gui->oth); // stops and joins, then frees its locks
	free(gui);
	*debug_gui = nullptr;
}
