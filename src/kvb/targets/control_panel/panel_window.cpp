// The window around the page.
#include "panel_window.h"

#include "panel_page.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <hvn_sdl2_bind.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl2.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Passed to Clear as the colour-buffer bit, so only the colour buffer is wiped each frame.
constexpr uint32_t kGlColorBufferBit = 0x00004000;

// The three GL calls of the frame that are not ImGui's.
struct panel_gl
{
	void(APIENTRY *Viewport)(int32_t x, int32_t y, int32_t w, int32_t h);
	void(APIENTRY *ClearColor)(float r, float g, float b, float a);
	void(APIENTRY *Clear)(uint32_t mask);
};

bool
load_gl(panel_gl *gl)
{
	// GL entry points can only be looked up with a context current; open_window calls this only
	// after SDL_GL_MakeCurrent succeeds.
	gl->Viewport = reinterpret_cast<decltype(gl->Viewport)>(SDL_GL_GetProcAddress("glViewport"));
	gl->ClearColor = reinterpret_cast<decltype(gl->ClearColor)>(SDL_GL_GetProcAddress("glClearColor"));
	gl->Clear = reinterpret_cast<decltype(gl->Clear)>(SDL_GL_GetProcAddress("glClear"));
	// One missing pointer fails the whole load, so the frame code calls all three without checks.
	return gl->Viewport != nullptr && gl->ClearColor != nullptr && gl->Clear != nullptr;
}

// DPI of a display over 96, clamped to 1..3; 1 when unknown.
float
dpi_scale(int display)
{
	float ddpi = 0.0f;
	// !(ddpi > 0.0f) also rejects NaN. Examples: 144 DPI gives 1.5, 72 DPI clamps up to 1, and 400
	// DPI clamps down to 3.
	if (display < 0 || SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0 || !(ddpi > 0.0f)) {
		return 1.0f;
	}
	return std::clamp(ddpi / 96.0f, 1.0f, 3.0f);
}

void
set_clipboard(void *user, const char *text)
{
	// user is ignored; panel_window_open sets clipboard_user to nullptr.
	SDL_SetClipboardText(text);
}

} // namespace

struct panel_window
{
	panel_app *app = nullptr;
	SDL_Window *win = nullptr;
	SDL_GLContext ctx = nullptr;
	HWND hwnd = nullptr;
	panel_gl gl = {};
	// These flags record which steps of open_window succeeded, so panel_window_close undoes only
	// those after a partial start.
	bool imgui_sdl = false, imgui_gl = false;
	bool sdl_up = false, watching = false;
	bool in_frame = false;
};

namespace {

// Keeps the window painting while the user drags its border: SDL's modal
// resize loop delivers these events without returning to our loop.
int
repaint_watch(void *user, SDL_Event *event)
{
	panel_window *w = static_cast<panel_window *>(user);
	// Only this window's size and expose events trigger a frame; every other event waits for
	// panel_window_pump.
	if (event->type == SDL_WINDOWEVENT && event->window.windowID == SDL_GetWindowID(w->win) &&
	    (event->window.event == SDL_WINDOWEVENT_SIZE_CHANGED || event->window.event == SDL_WINDOWEVENT_EXPOSED)) {
		panel_render_frame(w);
	}
	// Returning 0 lets the event go on to SDL's queue, so panel_window_pump still sees it.
	return 0;
}

bool
fail(char *error, size_t size, const char *what)
{
	std::snprintf(error, size, "%s (%s)", what, SDL_GetError());
	return false;
}

bool
open_window(panel_window *w, char *error, size_t size)
{
	if (SDL_Init(SDL_INIT_VIDEO) != 0) {
		return fail(error, size, "SDL video init failed");
	}
	// sdl_up is set at once, so that panel_window_close calls SDL_Quit even when a later step
	// fails.
	w->sdl_up = true;
	// The attributes must be set before the window is created. They request a double-buffered
	// OpenGL 3.2 core context.
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
	SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
	SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);

	float s = dpi_scale(0);
	// Example: at scale 1.5 the wish is 1350 by 1500. On usable bounds of 1920 by 1040, the height
	// is cut to 936 and the width stays 1350.
	int width = (int)(900 * s), height = (int)(1000 * s);
	SDL_Rect usable;
	if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
		width = std::min(width, (int)(usable.w * 0.9f));
		height = std::min(height, (int)(usable.h * 0.9f));
	}
	const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
	w->win = SDL_CreateWindow("Halvorn Control Panel", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
	                          flags);
	if (w->win == nullptr) {
		return fail(error, size, "window creation failed");
	}
	w->ctx = SDL_GL_CreateContext(w->win);
	if (w->ctx == nullptr) {
		return fail(error, size, "GL context creation failed");
	}
	if (SDL_GL_MakeCurrent(w->win, w->ctx) != 0) {
		return fail(error, size, "GL context cannot be made current");
	}
	SDL_GL_SetSwapInterval(1);
	if (!load_gl(&w->gl)) {
		return fail(error, size, "GL functions missing");
	}

	// The font scale comes from the display the window actually opened on, which can differ from
	// display 0 used for its size.
	float font_scale = dpi_scale(SDL_GetWindowDisplayIndex(w->win));
	IMGUI_CHECKVERSION();
	ImGui::CreateContext();
	ImGuiIO &io = ImGui::GetIO();
	// With no ini file name, ImGui neither reads nor writes a layout file.
	io.IniFilename = nullptr;
	io.FontGlobalScale = font_scale;
	ImGui::StyleColorsDark();
	ImGui::GetStyle().ScaleAllSizes(font_scale);
	w->imgui_sdl = ImGui_ImplSDL2_InitForOpenGL(w->win, w->ctx);
	// The OpenGL back end starts only if the SDL one did. Each flag tells panel_window_close which
	// shutdown to call.
	w->imgui_gl = w->imgui_sdl && ImGui_ImplOpenGL3_Init();
	if (!w->imgui_gl) {
		std::snprintf(error, size, "Dear ImGui back ends failed to start");
		return false;
	}

	SDL_SysWMinfo wm;
	SDL_VERSION(&wm.version);
	// hwnd stays null outside the Windows subsystem, and panel_render_frame then keeps ImGui's own
	// display size.
	if (SDL_GetWindowWMInfo(w->win, &wm) == SDL_TRUE && wm.subsystem == SDL_SYSWM_WINDOWS) {
		w->hwnd = wm.info.win.window;
	}
	// The watch is added last, once everything a frame needs exists, because it can draw frames
	// itself.
	SDL_AddEventWatch(repaint_watch, w);
	w->watching = true;
	return true;
}

} // namespace

panel_window *
panel_window_open(panel_app *app, char *error, size_t error_size)
{
	try {
		if (!hvn_sdl2_load(error, error_size)) {
			return nullptr;
		}
		// new can throw std::bad_alloc, which the catch below turns into an error text.
		panel_window *w = new panel_window();
		w->app = app;
		// panel_window_close clears this hook again, so the app never calls it after the window is
		// gone.
		app->set_clipboard = set_clipboard;
		app->clipboard_user = nullptr;
		if (!open_window(w, error, error_size)) {
			panel_window_close(w);
			return nullptr;
		}
		return w;
	} catch (...) {
		std::snprintf(error, error_size, "out of memory opening the window");
		return nullptr;
	}
}

bool
panel_window_pump(panel_window *w)
{
	bool open = true;
	SDL_Event event;
	// Every event goes to ImGui first. Both SDL_QUIT and a close of this window end the loop, but
	// the queue is still drained.
	while (SDL_PollEvent(&event)) {
		ImGui_ImplSDL2_ProcessEvent(&event);
		if (event.type == SDL_QUIT) {
			open = false;
		}
		if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
		    event.window.windowID == SDL_GetWindowID(w->win)) {
			open = false;
		}
	}
	return open;
}

void
panel_render_frame(panel_window *w)
{
	// A repaint requested from inside a frame (SDL processing events while a
	// button's run is going on) waits for the next one.
	if (w->in_frame) {
		return;
	}
	w->in_frame = true;
	ImGui_ImplOpenGL3_NewFrame();
	ImGui_ImplSDL2_NewFrame();
	ImGuiIO &io = ImGui::GetIO();
	RECT rc;
	// The Win32 client size replaces ImGui's display size, with a framebuffer scale of 1, so the
	// viewport below matches it. A zero-area window, such as a minimised one, keeps ImGui's
	// values.
	if (w->hwnd != nullptr && GetClientRect(w->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top) {
		io.DisplaySize = ImVec2((float)(rc.right - rc.left), (float)(rc.bottom - rc.top));
		io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
	}
	ImGui::NewFrame();
	panel_draw(w->app);
	ImGui::Render();
	w->gl.Viewport(0, 0, (int32_t)io.DisplaySize.x, (int32_t)io.DisplaySize.y);
	w->gl.ClearColor(panel_colour_clear[0], panel_colour_clear[1], panel_colour_clear[2], panel_colour_clear[3]);
	w->gl.Clear(kGlColorBufferBit);
	ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
	SDL_GL_SwapWindow(w->win);
	// in_frame is cleared only after the swap, so a repaint_watch call during SwapWindow is
	// skipped.
	w->in_frame = false;
}

void *
panel_window_native(panel_window *w)
{
	return w->hwnd;
}

void
panel_window_close(panel_window *w)
{
	if (w == nullptr) {
		return;
	}
	// Teardown runs in the reverse order of open_window, each step guarded by the flag or handle
	// that its setup left.
	if (w->watching) {
		SDL_DelEventWatch(repaint_watch, w);
	}
	if (w->imgui_gl) {
		ImGui_ImplOpenGL3_Shutdown();
	}
	if (w->imgui_sdl) {
		ImGui_ImplSDL2_Shutdown();
	}
	// The ImGui context can exist even when both back ends failed to start.
	if (ImGui::GetCurrentContext() != nullptr) {
		ImGui::DestroyContext();
	}
	if (w->ctx != nullptr) {
		SDL_GL_DeleteContext(w->ctx);
	}
	if (w->win != nullptr) {
		SDL_DestroyWindow(w->win);
	}
	if (w->sdl_up) {
		SDL_Quit();
	}
	if (w->app != nullptr) {
		w->app->set_clipboard = nullptr;
	}
	delete w;
}

int
panel_main(void)
{
	try {
		// static keeps the large panel_app with all its state buffers out of this function's stack
		// frame.
		static panel_app app;
		panel_app_init(&app);
		char error[512];
		panel_window *w = panel_window_open(&app, error, sizeof(error));
		if (w == nullptr) {
			std::fprintf(stderr, "halvorn-control-panel: %s\n", error);
			return 1;
		}
		bool first = true;
		// panel_on_refresh is called after the first frame has been swapped, so the "Loading..."
		// text from panel_app_init is on screen while the queries block.
		while (panel_window_pump(w)) {
			panel_render_frame(w);
			if (first) {
				// The first frame shows the loading text; the queries block.
				first = false;
				panel_on_refresh(&app);
			}
		}
		panel_window_close(w);
		return 0;
	} catch (...) {
		std::fprintf(stderr, "halvorn-control-panel: unexpected failure\n");
		return 1;
	}
}
