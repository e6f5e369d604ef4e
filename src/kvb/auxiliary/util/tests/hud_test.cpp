// The HUD: canvas sizes by window width, the canvas of a fixed input against
// its stored hash, the redraw throttle on a scripted clock, characters
// outside the font, and the bounded reading of the bridge status block that
// another program writes.
#include "u_hud.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

int64_t g_now = 0;

int64_t
scripted_now()
{
	return g_now;
}

constexpr int64_t k_ms = 1000000;

class hud : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		g_now = 1000 * k_ms;
		u_hud_set_clock(scripted_now);
	}

	void
	TearDown() override
	{
		u_hud_destroy(&h);
		u_hud_set_clock(nullptr);
	}

	// A fixed, fully populated input.
	static u_hud_data
	sample()
	{
		u_hud_data d{};
		d.title = "Halvorn test display";
		d.fps = 59.9f;
		d.frame_time_ms = 16.7f;
		d.mode_3d = true;
		d.mode_name = "Lenticular 3D";
		d.render_width = 1920;
		d.render_height = 2160;
		d.swapchain_width = 3840;
		d.swapchain_height = 2160;
		d.window_width = 3840;
		d.window_height = 2160;
		d.display_width_mm = 697.0f;
		d.display_height_mm = 392.0f;
		d.eye_count = 2;
		d.eyes_mm[0][0] = -32.0f;
		d.eyes_mm[0][2] = 650.0f;
		d.eyes_mm[1][0] = 32.0f;
		d.eyes_mm[1][2] = 650.0f;
		d.zoom = 1.25f;
		d.position[1] = 1.6f;
		d.forward[2] = -1.0f;
		d.camera_mode = true;
		d.ipd_factor = 1.0f;
		d.convergence = 0.5f;
		d.vfov_tan = 0.4f;
		d.meters_to_virtual = 1.0f;
		d.perspective_numerator = 0.3f;
		d.perspective_display_height_m = 0.392f;
		return d;
	}

	// Redraws at once (the clock moves on past the throttle).
	std::vector<uint8_t>
	draw(const u_hud_data &d)
	{
		g_now += 1000 * k_ms;
		EXPECT_TRUE(u_hud_update(h, &d));
		const uint8_t *p = u_hud_get_pixels(h);
		return std::vector<uint8_t>(p, p + (size_t)u_hud_get_width(h) * u_hud_get_height(h) * 4);
	}

	static uint64_t
	fnv1a(const std::vector<uint8_t> &bytes)
	{
		uint64_t hash = 0xcbf29ce484222325ull;
		for (uint8_t b : bytes) {
			hash ^= b;
			hash *= 0x100000001b3ull;
		}
		return hash;
	}

	u_hud *h = nullptr;
};

TEST_F(hud, CanvasScalesWithTheWindowWidth)
{
	struct
	{
		uint32_t window_width;
		uint32_t width, height;
	} cases[] = {
	    {0, 480, 390}, {1280, 480, 390}, {1920, 480, 390}, {1921, 960, 780}, {3840, 960, 780}, {3841, 1440, 1170},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.window_width);
		ASSERT_TRUE(u_hud_create(&h, c.window_width));
		EXPECT_EQ(u_hud_get_width(h), c.width);
		EXPECT_EQ(u_hud_get_height(h), c.height);
		ASSERT_NE(u_hud_get_pixels(h), nullptr);
		u_hud_destroy(&h);
		EXPECT_EQ(h, nullptr);
	}
	EXPECT_EQ(u_hud_get_width(nullptr), 0u);
	EXPECT_EQ(u_hud_get_height(nullptr), 0u);
	EXPECT_EQ(u_hud_get_pixels(nullptr), nullptr);
	EXPECT_FALSE(u_hud_update(nullptr, nullptr));
}

// The stored hashes belong to the embedded font (fonts-dejavu-core 2.37 of
// the build chroot): a different font file changes them.
TEST_F(hud, AFixedInputDrawsTheStoredCanvas)
{
	struct
	{
		uint32_t window_width;
		uint64_t hash;
	} cases[] = {
	    {1920, 15577504471375285822ull},
	    {3840, 5984829635875960960ull},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.window_width);
		ASSERT_TRUE(u_hud_create(&h, c.window_width));
		const auto canvas = draw(sample());
		EXPECT_EQ(fnv1a(canvas), c.hash) << std::hex << fnv1a(canvas);

		// What the hash stands for: a transparent rounded corner, the panel
		// colour inside, the border at the edge, and text drawn.
		const uint32_t w = u_hud_get_width(h);
		auto px = [&](uint32_t x, uint32_t y) { return &canvas[((size_t)y * w + x) * 4]; };
		EXPECT_EQ(px(0, 0)[3], 0) << "outside the rounded corner";
		const uint8_t *mid_edge = px(0, u_hud_get_height(h) / 2);
		EXPECT_EQ(mid_edge[0], 0x46);
		EXPECT_EQ(mid_edge[1], 0x50);
		EXPECT_EQ(mid_edge[2], 0x6E);
		EXPECT_EQ(mid_edge[3], 0xFF);
		const uint8_t *panel = px(w - 5 * (w / 480), u_hud_get_height(h) / 2);
		EXPECT_EQ(panel[0], 0x19 * 0xD2 / 255);
		EXPECT_EQ(panel[3], 0xD2);
		size_t white = 0;
		for (size_t i = 0; i < canvas.size(); i += 4) {
			white += canvas[i] == 255 && canvas[i + 1] == 255 && canvas[i + 2] == 255 ? 1 : 0;
		}
		EXPECT_GT(white, 100u) << "values are drawn in white";
		u_hud_destroy(&h);
	}
}

TEST_F(hud, RedrawsAtMostTwiceASecond)
{
	ASSERT_TRUE(u_hud_create(&h, 1920));
	const u_hud_data d = sample();
	struct
	{
		int64_t at_ms; // since the first update
		bool redraws;
	} steps[] = {
	    {0, true}, {100, false}, {499, false}, {500, true}, {600, false}, {1000, true}, {5000, true},
	};
	const int64_t start = g_now;
	for (const auto &s : steps) {
		SCOPED_TRACE(s.at_ms);
		g_now = start + s.at_ms * k_ms;
		EXPECT_EQ(u_hud_update(h, &d), s.redraws);
	}
}

TEST_F(hud, CharactersOutsideTheFontLeaveASpace)
{
	ASSERT_TRUE(u_hud_create(&h, 1920));
	u_hud_data d = sample();
	d.mode_name = "A B";
	const auto spaced = draw(d);
	d.mode_name = "A\x01" "B";
	EXPECT_EQ(draw(d), spaced);
	d.mode_name = "A\xE9" "B";
	EXPECT_EQ(draw(d), spaced);
	d.mode_name = "AB";
	EXPECT_NE(draw(d), spaced);
}

TEST_F(hud, BridgeRowsShowOnlyForAValidVisibleBlock)
{
	ASSERT_TRUE(u_hud_create(&h, 1920));
	u_hud_data d = sample();
	const auto without = draw(d);

	kvb_bridge_hud_shm shm{};
	shm.magic = KVB_BRIDGE_HUD_MAGIC;
	shm.visible = 1;
	shm.row_count = 2;
	strcpy(shm.rows[0].label, "state");
	strcpy(shm.rows[0].value, "connected");
	strcpy(shm.rows[1].label, "fps");
	strcpy(shm.rows[1].value, "90");
	d.bridge = &shm;
	EXPECT_NE(draw(d), without);

	struct
	{
		const char *label;
		uint32_t magic, visible, rows;
	} hidden[] = {
	    {"wrong magic", 0x12345678u, 1, 2},
	    {"not visible", KVB_BRIDGE_HUD_MAGIC, 0, 2},
	    {"no rows", KVB_BRIDGE_HUD_MAGIC, 1, 0},
	};
	for (const auto &c : hidden) {
		SCOPED_TRACE(c.label);
		shm.magic = c.magic;
		shm.visible = c.visible;
		shm.row_count = c.rows;
		EXPECT_EQ(draw(d), without);
	}
}

TEST_F(hud, ABridgeBlockIsReadWithinItsFields)
{
	ASSERT_TRUE(u_hud_create(&h, 1920));
	u_hud_data d = sample();

	// The block at the very end of a readable page, followed by a page that
	// cannot be read, with no field terminated: reading a label or a value
	// past its field runs into the next field and, in the last row, faults.
	SYSTEM_INFO si;
	GetSystemInfo(&si);
	const size_t page = si.dwPageSize;
	uint8_t *mem = (uint8_t *)VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
	ASSERT_NE(mem, nullptr);
	DWORD old = 0;
	ASSERT_TRUE(VirtualProtect(mem + page, page, PAGE_NOACCESS, &old));
	auto *shm = (kvb_bridge_hud_shm *)(mem + page - sizeof(kvb_bridge_hud_shm));
	memset(shm, 'x', sizeof(*shm)); // no field is terminated
	shm->magic = KVB_BRIDGE_HUD_MAGIC;
	shm->reserved = 0;
	shm->visible = 1;
	shm->row_count = 8;
	d.bridge = shm;
	const auto eight = draw(d);

	// A count beyond the table shows the 8 rows there are.
	shm->row_count = 0xFFFFFFFFu;
	EXPECT_EQ(draw(d), eight);

	VirtualFree(mem, 0, MEM_RELEASE);
}

TEST(hud_visibility, TheProcessWideFlagToggles)
{
	const bool before = u_hud_is_visible();
	u_hud_toggle_visible();
	EXPECT_NE(u_hud_is_visible(), before);
	u_hud_toggle_visible();
	EXPECT_EQ(u_hud_is_visible(), before);
}

} // namespace
