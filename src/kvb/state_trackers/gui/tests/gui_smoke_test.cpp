// The debug GUI in a real window under Xvfb: a few tracked variables are
// drawn, a frame pushed into a debug sink reaches the screen through the CPU
// upload, and setting "Exit" closes the window. The frame is read back from
// the window's framebuffer and checked against stated expectations (no
// golden image): the window exists, the variable names are drawn where
// Dear ImGui put their items, the pushed frame's colour is on screen and the
// background has the clear colour. The frame is saved as gui_smoke.png.
#include "gui_common.h"
#include "gui_item_probe.h"
#include "gui_ogl.h"

#include "u_sink.h"
#include "u_frame.h"
#include "u_var.h"

#include <gtest/gtest.h>

#include <windows.h>

// stb_image_write's one compiled copy is the runtime's own (u_stb.c).
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t *const kTitle = L"Halvorn GUI Smoke";

struct capture
{
	std::mutex mutex;
	std::condition_variable cv;
	bool wanted = false;
	bool done = false;
	int frames = 0;
	int width = 0, height = 0;
	std::vector<uint8_t> rgba; // top row first
	std::vector<gui_probe_item> items;
};

void
frame_hook(struct u_debug_gui *gui, void *ptr)
{
	capture *c = (capture *)ptr;
	gui_item_probe_attach();
	std::vector<gui_probe_item> items = gui_item_probe_take();

	std::lock_guard<std::mutex> lock(c->mutex);
	c->frames++;
	if (!c->wanted || c->frames < 3) {
		return;
	}
	int vp[4] = {0, 0, 0, 0};
	gui_gl.GetIntegerv(0x0BA2 /* GL_VIEWPORT */, vp);
	int w = vp[2], h = vp[3];
	std::vector<uint8_t> bottom_up((size_t)w * h * 4);
	gui_gl.ReadBuffer(GUI_GL_BACK);
	gui_gl.PixelStorei(GUI_GL_PACK_ALIGNMENT, 1);
	gui_gl.ReadPixels(0, 0, w, h, GUI_GL_RGBA, GUI_GL_UNSIGNED_BYTE, bottom_up.data());
	c->rgba.resize(bottom_up.size());
	for (int y = 0; y < h; y++) {
		memcpy(&c->rgba[(size_t)y * w * 4], &bottom_up[(size_t)(h - 1 - y) * w * 4], (size_t)w * 4);
	}
	c->width = w;
	c->height = h;
	c->items = items;
	c->wanted = false;
	c->done = true;
	c->cv.notify_all();
}

struct tracked
{
	int32_t frames_seen = 7;
	float temperature = 21.5f;
	bool enabled = true;
	uint32_t sequence_id = 42;
	struct u_sink_debug preview;
};

// Pixels of text on ImGui's dark style: bright and grey.
bool
is_text(const uint8_t *p)
{
	return p[0] > 170 && p[1] > 170 && p[2] > 170;
}

bool
is_green(const uint8_t *p)
{
	return p[0] < 60 && p[1] > 200 && p[2] < 60;
}

int
count_in(const capture &c, float x0, float y0, float x1, float y1, bool (*pred)(const uint8_t *))
{
	int n = 0;
	for (int y = (int)y0; y < (int)y1 && y < c.height; y++) {
		for (int x = (int)x0; x < (int)x1 && x < c.width; x++) {
			if (x >= 0 && y >= 0 && pred(&c.rgba[((size_t)y * c.width + x) * 4])) {
				n++;
			}
		}
	}
	return n;
}

const gui_probe_item *
find_item(const capture &c, const std::string &window, const std::string &label)
{
	for (const auto &it : c.items) {
		if (it.window == window && it.label == label) {
			return &it;
		}
	}
	return nullptr;
}

void
set_exit(struct u_var_info *info, void *priv)
{
	if (std::string(info->name) == "Exit" && info->kind == U_VAR_KIND_BOOL) {
		*(bool *)info->ptr = true;
	}
}

struct exit_state
{
	bool in_control = false;
};

void
exit_enter(struct u_var_root_info *info, void *priv)
{
	((exit_state *)priv)->in_control = std::string(info->raw_name) == "GUI Control";
}

void
exit_elem(struct u_var_info *info, void *priv)
{
	if (((exit_state *)priv)->in_control) {
		set_exit(info, priv);
	}
}

} // namespace

TEST(GuiSmoke, WindowShowsVariablesAndFramesAndCloses)
{
	ASSERT_NE(getenv("KVB_DEBUG_GUI"), nullptr) << "run with KVB_DEBUG_GUI=1";

	// A fresh configuration folder: no layout saved by an earlier run.
	wchar_t tmp[MAX_PATH];
	GetTempPathW(MAX_PATH, tmp);
	std::wstring dir = std::wstring(tmp) + L"halvorn-gui-smoke-" + std::to_wstring(GetCurrentProcessId());
	CreateDirectoryW(dir.c_str(), nullptr);
	SetEnvironmentVariableW(L"LOCALAPPDATA", dir.c_str());
	_wputenv_s(L"LOCALAPPDATA", dir.c_str());

	static tracked t;
	ASSERT_EQ(u_sink_debug_init(&t.preview), 0);

	struct u_debug_gui_create_info info = {};
	WideCharToMultiByte(CP_UTF8, 0, kTitle, -1, info.window_title, sizeof(info.window_title), nullptr, nullptr);
	info.open = U_DEBUG_GUI_OPEN_AUTO;
	struct u_debug_gui *gui = nullptr;
	ASSERT_EQ(u_debug_gui_create(&info, &gui), 0);
	ASSERT_NE(gui, nullptr) << "KVB_DEBUG_GUI=1 makes a GUI";

	// Registered after creation, which turns tracking on.
	u_var_add_root(&t, "Smoke Root", false);
	u_var_add_i32(&t, &t.frames_seen, "Frames Seen");
	u_var_add_f32(&t, &t.temperature, "Temperature");
	u_var_add_bool(&t, &t.enabled, "Enabled");
	u_var_add_ro_u32(&t, &t.sequence_id, "Sequence Id");
	u_var_add_sink_debug(&t, &t.preview, "Preview");

	capture c;
	gui_set_frame_hook(gui, frame_hook, &c);
	u_debug_gui_start(gui, nullptr, nullptr);

	// Push green frames until one is on screen (the chain attaches when the
	// sink window is first drawn).
	bool seen_green = false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!seen_green && std::chrono::steady_clock::now() < deadline) {
		kvb_frame *xf = nullptr;
		u_frame_allocate(KVB_FORMAT_R8G8B8X8, 64, 64, &xf);
		ASSERT_NE(xf, nullptr);
		for (uint64_t i = 0; i < xf->size; i += 4) {
			xf->data[i] = 0;
			xf->data[i + 1] = 255;
			xf->data[i + 2] = 0;
			xf->data[i + 3] = 255;
		}
		xf->source_sequence = 5;
		u_sink_debug_push_frame(&t.preview, xf);
		kvb_frame_reference(&xf, nullptr);

		std::unique_lock<std::mutex> lock(c.mutex);
		c.done = false;
		c.wanted = true;
		c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.done; });
		if (c.done) {
			seen_green = count_in(c, 0, 0, (float)c.width, (float)c.height, is_green) >= 32 * 32 * 9 / 10;
		}
	}

	HWND hwnd = FindWindowW(nullptr, kTitle);
	EXPECT_NE(hwnd, nullptr) << "the window exists";
	EXPECT_TRUE(hwnd != nullptr && IsWindowVisible(hwnd)) << "and is shown";

	ASSERT_TRUE(c.width > 0 && c.height > 0) << "no frame was read back";
	stbi_write_png("gui_smoke.png", c.width, c.height, 4, c.rgba.data(), c.width * 4);
	EXPECT_TRUE(seen_green) << "the pushed 64 x 64 frame is shown at 50 % through the CPU upload";

	// Each name is drawn as the label of its item, at its right end: inputs
	// with step buttons report the field alone (the name follows it), a
	// checkbox and a read-only input report the whole item with the name.
	// The default font is 7 pixels wide per character.
	struct
	{
		const char *name;
		bool label_inside;
	} names[] = {
	    {"Frames Seen", false},
	    {"Temperature", false},
	    {"Sequence Id", true},
	    {"Enabled", true},
	};
	for (const auto &n : names) {
		const gui_probe_item *it = find_item(c, "Smoke Root", n.name);
		ASSERT_NE(it, nullptr) << n.name << " was not drawn in the root's window";
		float label_w = 7.0f * (float)strlen(n.name);
		float x0 = n.label_inside ? it->max.x - label_w : it->max.x;
		float x1 = n.label_inside ? it->max.x : it->max.x + label_w + 8.0f;
		int text = count_in(c, x0, it->min.y, x1, it->max.y, is_text);
		EXPECT_GE(text, 10) << n.name << ": no text pixels where its name is drawn";
	}
	EXPECT_NE(find_item(c, "GUI Control", "Exit"), nullptr) << "the GUI's own root is drawn";

	// The background outside every window has the clear colour (0.45, 0.55,
	// 0.6) and no text.
	const uint8_t *corner = &c.rgba[((size_t)(c.height - 4) * c.width + (c.width - 4)) * 4];
	EXPECT_NEAR(corner[0], 115, 2);
	EXPECT_NEAR(corner[1], 140, 2);
	EXPECT_NEAR(corner[2], 153, 2);
	EXPECT_EQ(count_in(c, (float)c.width - 200, (float)c.height - 40, (float)c.width, (float)c.height, is_text), 0);

	// "Exit" in the GUI's own root ends the window and its thread.
	exit_state es;
	u_var_visit(exit_enter, nullptr, exit_elem, &es);
	bool closed = false;
	for (int i = 0; i < 200 && !closed; i++) {
		closed = FindWindowW(nullptr, kTitle) == nullptr;
		if (!closed) {
			Sleep(50);
		}
	}
	EXPECT_TRUE(closed) << "setting Exit closes the window";

	u_debug_gui_stop(&gui);
	EXPECT_EQ(gui, nullptr);
	u_var_remove_root(&t);
	u_sink_debug_destroy(&t.preview);
}
