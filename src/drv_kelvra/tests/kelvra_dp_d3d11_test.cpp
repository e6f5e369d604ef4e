// The D3D11 display processor through the host's table, on wined3d and the
// PQ runtime stand-in, in one process with the switches read at each
// creation set per case; a case that depends on a fresh process (switches
// read once per process, lines said once per process or per second, a
// weaver still coming up without a service) asks for one:
// the flat blit and its scale, view 0 while the weaver comes up, the woven
// interleave, the chroma key's tolerance, the alpha gate, compose under a
// synthetic desktop, zone masks and their lens requests, the zone caps that
// never wait, window re-binds, and the screen capture refusing under Wine.
// The decisions of the background capture that need no device are tables.

#include "kelvra_bg_capture.h"
#include "kelvra_dp.h"

#include "child_process.h"
#include "kelvra_bg_synthetic_source.h"
#include "kelvra_dp_cross_api.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "pq_standin_control.h"
#include "pq_standin_runtime.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using hvn_test::in_fresh_process;
using hvn_test::pq_standin_folder;
using hvn_test::pq_standin_service;

namespace {

/*
 *
 * Decisions without a device.
 *
 */

TEST(KelvraBgCapture, DeliveryIntervalParsing)
{
	struct row
	{
		const char *value;
		int32_t ms;
	};
	const row rows[] = {
	    {nullptr, 66}, {"", 66}, {"0", 0}, {"1", 1}, {"1000", 1000}, {"1001", 66}, {"-5", 66}, {"abc", 0}, {"40ms", 40},
	};
	for (const row &r : rows) {
		EXPECT_EQ(kelvra_bg_min_interval_ms_parse(r.value), r.ms) << (r.value ? r.value : "(unset)");
	}
}

// Two alternating copies of the desktop: the newest finished one is read, a
// copy whose fence value is still ahead is never chosen, whichever slot it
// is in.
TEST(KelvraBgCapture, NewestFinishedCopy)
{
	struct row
	{
		const char *name;
		uint64_t slots[2];
		uint64_t completed;
		int32_t slot;
	};
	const row rows[] = {
	    {"neither copy written", {0, 0}, 5, -1},
	    {"the first copy still running", {1, 0}, 0, -1},
	    {"the first copy finished", {1, 0}, 1, 0},
	    {"both finished: the newer, in slot 1", {3, 4}, 4, 1},
	    {"both finished: the newer, in slot 0", {5, 4}, 9, 0},
	    {"the newer in slot 1 still running: the older", {3, 4}, 3, 0},
	    {"the newer in slot 0 still running: the older", {5, 4}, 4, 1},
	    {"both still running", {5, 6}, 4, -1},
	    {"the fence far ahead", {7, 8}, UINT64_MAX, 1},
	};
	for (const row &r : rows) {
		EXPECT_EQ(kelvra_bg_newest_finished_slot(r.slots, r.completed), r.slot) << r.name;
	}
}

TEST(KelvraBgCapture, PreviewMipLevel)
{
	struct row
	{
		uint32_t w, h, level;
	};
	const row rows[] = {
	    {3840, 2160, 3}, // 480 x 270
	    {200, 100, 2},   // 50 x 25: never below level 2
	    {2048, 2048, 2}, // exactly 512
	    {2052, 10, 3},   // 513 at level 2
	    {1u << 30, 1, 12}, // capped
	};
	for (const row &r : rows) {
		EXPECT_EQ(kelvra_bg_preview_mip_level(r.w, r.h), r.level) << r.w << "x" << r.h;
	}
}

TEST(KelvraBgCapture, CanvasNarrowing)
{
	struct row
	{
		const char *name;
		int32_t cx, cy;
		uint32_t cw, ch, tw, th;
		float want_origin[2], want_extent[2];
	};
	const row rows[] = {
	    {"right half of the target", 100, 0, 100, 100, 200, 100, {0.35f, 0.2f}, {0.1f, 0.4f}},
	    {"whole target", 0, 0, 200, 100, 200, 100, {0.25f, 0.2f}, {0.2f, 0.4f}},
	    {"no canvas: unchanged", 0, 0, 0, 100, 200, 100, {0.25f, 0.2f}, {0.2f, 0.4f}},
	    {"no target: unchanged", 10, 10, 10, 10, 0, 0, {0.25f, 0.2f}, {0.2f, 0.4f}},
	};
	for (const row &r : rows) {
		float origin[2] = {0.25f, 0.2f};
		float extent[2] = {0.2f, 0.4f};
		kelvra_bg_narrow_to_canvas(origin, extent, r.cx, r.cy, r.cw, r.ch, r.tw, r.th);
		EXPECT_NEAR(origin[0], r.want_origin[0], 1e-6) << r.name;
		EXPECT_NEAR(origin[1], r.want_origin[1], 1e-6) << r.name;
		EXPECT_NEAR(extent[0], r.want_extent[0], 1e-6) << r.name;
		EXPECT_NEAR(extent[1], r.want_extent[1], 1e-6) << r.name;
	}
}

TEST(KelvraBgCapture, ClampToTheMonitor)
{
	struct row
	{
		const char *name;
		int32_t l, t, w, h;
		bool ok, changed;
		int32_t cl, ct, cw, ch;
		float u0, u1;
	};
	const row rows[] = {
	    {"inside", 100, 100, 400, 300, true, false, 100, 100, 400, 300, 0.0f, 1.0f},
	    {"straddles the left edge", -100, 0, 400, 300, true, true, 0, 0, 300, 300, 0.25f, 1.0f},
	    {"straddles the right edge", 1800, 0, 240, 100, true, true, 1800, 0, 120, 100, 0.0f, 0.5f},
	    {"7 pixels left", -393, 0, 400, 300, false, false, 0, 0, 0, 0, 0.0f, 0.0f},
	    {"8 pixels left", -392, 0, 400, 300, true, true, 0, 0, 8, 300, 0.98f, 1.0f},
	    {"7 pixels high", 0, 0, 400, 7, false, false, 0, 0, 0, 0, 0.0f, 0.0f},
	};
	for (const row &r : rows) {
		kelvra_bg_clamp c;
		ASSERT_EQ(kelvra_bg_clamp_to_monitor(r.l, r.t, r.w, r.h, 1920, 1080, &c), r.ok) << r.name;
		if (!r.ok) {
			continue;
		}
		EXPECT_EQ(c.changed, r.changed) << r.name;
		EXPECT_EQ(c.left, r.cl) << r.name;
		EXPECT_EQ(c.top, r.ct) << r.name;
		EXPECT_EQ(c.width, r.cw) << r.name;
		EXPECT_EQ(c.height, r.ch) << r.name;
		EXPECT_NEAR(c.u0, r.u0, 1e-6) << r.name;
		EXPECT_NEAR(c.u1, r.u1, 1e-6) << r.name;
	}
}

/*
 *
 * A host: device, windows, render target, atlas textures, readback.
 *
 */

struct rgba
{
	float r, g, b, a;
};

float
half_to_float(uint16_t h)
{
	const uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
	float v;
	if (exp == 0) {
		v = std::ldexp((float)mant, -24);
	} else if (exp == 31) {
		v = mant != 0 ? NAN : INFINITY;
	} else {
		v = std::ldexp((float)(mant | 0x400), (int)exp - 25);
	}
	return sign ? -v : v;
}

uint16_t
float_to_half(float f)
{
	// Values of the tests only: 0 and normal numbers in [2^-14, 2].
	if (f == 0.0f) {
		return 0;
	}
	int e;
	float m = std::frexp(f, &e); // f = m * 2^e, m in [0.5, 1)
	uint32_t mant = (uint32_t)std::lround((m * 2.0f - 1.0f) * 1024.0f);
	int exp = e - 1 + 15;
	if (mant == 1024) {
		mant = 0;
		exp++;
	}
	return (uint16_t)((exp << 10) | mant);
}

// A hidden popup window. The first window of a Wine session starts the
// desktop process; a window asked for meanwhile can fail, so this tries
// again for a while.
HWND
make_window(const char *title)
{
	const ULONGLONG deadline = GetTickCount64() + 10000;
	for (;;) {
		HWND w = CreateWindowExA(0, "STATIC", title, WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
		if (w != nullptr || GetTickCount64() >= deadline) {
			return w;
		}
		Sleep(50);
	}
}

struct host
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	HWND window = nullptr;
	HWND other_window = nullptr;
	ID3D11Texture2D *target = nullptr;
	ID3D11RenderTargetView *rtv = nullptr;
	uint32_t target_w = 0, target_h = 0;
	DXGI_FORMAT target_format = DXGI_FORMAT_R8G8B8A8_UNORM;
	std::vector<IUnknown *> owned;

	host()
	{
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
		                  nullptr, &context);
		window = make_window("kelvra dp test");
		other_window = make_window("kelvra dp test 2");
	}
	~host()
	{
		release_target();
		for (IUnknown *u : owned) {
			u->Release();
		}
		DestroyWindow(other_window);
		DestroyWindow(window);
		if (context != nullptr) {
			context->ClearState();
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	ok() const
	{
		if (device == nullptr || context == nullptr || window == nullptr) {
			printf("host: device %p context %p window %p (error %lu)\n", (void *)device, (void *)context, (void *)window,
			       (unsigned long)GetLastError());
			return false;
		}
		return true;
	}

	void
	release_target()
	{
		if (rtv != nullptr) {
			rtv->Release();
			rtv = nullptr;
		}
		if (target != nullptr) {
			target->Release();
			target = nullptr;
		}
	}

	// A render target, bound and cleared to colour.
	void
	make_target(uint32_t w, uint32_t h, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM, rgba clear = {0, 0, 0, 1})
	{
		release_target();
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = w;
		td.Height = h;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = format;
		td.SampleDesc.Count = 1;
		td.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
		ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, &target)));
		ASSERT_TRUE(SUCCEEDED(device->CreateRenderTargetView(target, nullptr, &rtv)));
		target_w = w;
		target_h = h;
		target_format = format;
		const float c[4] = {clear.r, clear.g, clear.b, clear.a};
		context->ClearRenderTargetView(rtv, c);
		context->OMSetRenderTargets(1, &rtv, nullptr);
	}

	// A shader view of a texture with the given pixels (row-major RGBA).
	ID3D11ShaderResourceView *
	texture(uint32_t w, uint32_t h, const std::vector<rgba> &px, DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
	{
		std::vector<uint8_t> bytes;
		uint32_t pitch = 0;
		if (format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
			pitch = w * 8;
			bytes.resize((size_t)pitch * h);
			for (size_t i = 0; i < px.size(); i++) {
				const uint16_t v[4] = {float_to_half(px[i].r), float_to_half(px[i].g), float_to_half(px[i].b),
				                       float_to_half(px[i].a)};
				std::memcpy(&bytes[i * 8], v, 8);
			}
		} else if (format == DXGI_FORMAT_R8_UNORM) {
			pitch = w;
			bytes.resize((size_t)pitch * h);
			for (size_t i = 0; i < px.size(); i++) {
				bytes[i] = (uint8_t)std::lround(px[i].r * 255.0f);
			}
		} else {
			pitch = w * 4;
			bytes.resize((size_t)pitch * h);
			for (size_t i = 0; i < px.size(); i++) {
				const float c[4] = {px[i].r, px[i].g, px[i].b, px[i].a};
				for (int k = 0; k < 4; k++) {
					bytes[i * 4 + k] = (uint8_t)std::lround(c[k] * 255.0f);
				}
			}
		}
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = w;
		td.Height = h;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = format;
		td.SampleDesc.Count = 1;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		const D3D11_SUBRESOURCE_DATA init = {bytes.data(), pitch, 0};
		ID3D11Texture2D *tex = nullptr;
		ID3D11ShaderResourceView *view = nullptr;
		if (FAILED(device->CreateTexture2D(&td, &init, &tex)) ||
		    FAILED(device->CreateShaderResourceView(tex, nullptr, &view))) {
			ADD_FAILURE() << "texture";
			return nullptr;
		}
		owned.push_back(tex);
		owned.push_back(view);
		return view;
	}

	// A side-by-side atlas of views painted by paint(view, x, y).
	ID3D11ShaderResourceView *
	atlas(uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, const std::function<rgba(uint32_t, uint32_t, uint32_t)> &paint)
	{
		const uint32_t w = vw * cols, h = vh * rows;
		std::vector<rgba> px((size_t)w * h);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				px[(size_t)y * w + x] = paint((y / vh) * cols + x / vw, x % vw, y % vh);
			}
		}
		return texture(w, h, px);
	}

	std::vector<rgba>
	read()
	{
		std::vector<rgba> out;
		D3D11_TEXTURE2D_DESC td = {};
		target->GetDesc(&td);
		td.BindFlags = 0;
		td.Usage = D3D11_USAGE_STAGING;
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		ID3D11Texture2D *staging = nullptr;
		if (FAILED(device->CreateTexture2D(&td, nullptr, &staging))) {
			ADD_FAILURE() << "staging";
			return out;
		}
		context->CopyResource(staging, target);
		D3D11_MAPPED_SUBRESOURCE m = {};
		if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
			for (uint32_t y = 0; y < td.Height; y++) {
				const uint8_t *row = static_cast<const uint8_t *>(m.pData) + (size_t)y * m.RowPitch;
				for (uint32_t x = 0; x < td.Width; x++) {
					if (td.Format == DXGI_FORMAT_R16G16B16A16_FLOAT) {
						uint16_t v[4];
						std::memcpy(v, row + x * 8, 8);
						out.push_back({half_to_float(v[0]), half_to_float(v[1]), half_to_float(v[2]),
						               half_to_float(v[3])});
					} else {
						const uint8_t *p = row + x * 4;
						out.push_back({p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f});
					}
				}
			}
			context->Unmap(staging, 0);
		}
		staging->Release();
		return out;
	}

	rgba
	at(const std::vector<rgba> &px, uint32_t x, uint32_t y) const
	{
		return px[(size_t)y * target_w + x];
	}
};

const rgba kRed = {1, 0, 0, 1};
const rgba kGreen = {0, 1, 0, 1};
const rgba kBlue = {0, 0, 1, 1};
const rgba kClear = {0, 0, 0, 0};
const rgba kAny = {0, 0, 0, -1}; // a pixel the case does not judge

bool
same_colour(const rgba &a, const rgba &b, float tol = 0.02f)
{
	return std::fabs(a.r - b.r) <= tol && std::fabs(a.g - b.g) <= tol && std::fabs(a.b - b.b) <= tol &&
	       std::fabs(a.a - b.a) <= tol;
}

std::string
str(const rgba &c)
{
	char buf[96];
	snprintf(buf, sizeof(buf), "(%.3f %.3f %.3f %.3f)", c.r, c.g, c.b, c.a);
	return buf;
}

std::string
runtime()
{
	return pq_standin_folder() + "\\KelvraPQ_runtime.dll";
}

// The switches every case runs with; more per case.
hvn_test::env_changes
env(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> more = {})
{
	hvn_test::env_changes e = {{"PQ_RUNTIME_PATH", runtime()}, {"HVN_KELVRA_PQ_API", "v2"}};
	for (const auto &m : more) {
		e[m.first] = m.second;
	}
	return e;
}

// The processor through the plug-in's factory; destroyed when it goes.
struct processor
{
	kvb_display_processor_d3d11 *dp = nullptr;
	int32_t result = -1;
	explicit processor(host &h) { result = kelvra_dp_factory_d3d11(h.device, h.context, h.window, &dp); }
	~processor() { kvb_dp_d3d11_destroy(&dp); }
};

// What a case needs: the service stand-in with that many identified panels
// (none started for -1), a host, the log from before the processor on, and
// the processor itself.
struct dp_case
{
	std::unique_ptr<pq_standin_service> service;
	host h;
	log_capture log;
	processor p;

	explicit dp_case(int panels)
	    : service(panels < 0 ? nullptr
	                         : std::make_unique<pq_standin_service>(
	                               std::vector<std::string>{"--count", std::to_string(panels)})),
	      p(h)
	{
	}
	// Checked first by every case.
	bool
	ready() const
	{
		return (service == nullptr || service->ok()) && h.ok() && p.result == 0;
	}
};

void
weave(host &h, processor &p, ID3D11ShaderResourceView *atlas, uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows,
      int32_t cx = 0, int32_t cy = 0, uint32_t cw = 0, uint32_t ch = 0)
{
	h.context->OMSetRenderTargets(1, &h.rtv, nullptr);
	kvb_dp_d3d11_process_atlas(p.dp, h.context, atlas, vw, vh, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM, h.target_w,
	                           h.target_h, cx, cy, cw, ch);
}

/*
 *
 * Flat paths.
 *
 */

TEST(KelvraD3D11DP, SingleViewIsBlittedScaledToTheViewport)
{
	// No service: the weaver never comes up, and a single view never needs it.
	if (in_fresh_process(env())) {
		return;
	}
	dp_case c(-1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	processor &p = c.p;
	// An 8 x 4 view: its left half red, its right half green.
	ID3D11ShaderResourceView *atlas =
	    h.atlas(8, 4, 1, 1, [](uint32_t, uint32_t x, uint32_t) { return x < 4 ? kRed : kGreen; });
	struct row
	{
		const char *name;
		uint32_t tw, th;
		int32_t cx, cy;
		uint32_t cw, ch;
		// What column x of the target shows.
		std::function<rgba(uint32_t)> want;
	};
	const std::vector<row> rows = {
	    {"viewport narrower than the content shows its left part", 4, 4, 0, 0, 0, 0, [](uint32_t) { return kRed; }},
	    {"viewport wider than the content shows it whole (filtered where the halves meet)", 16, 8, 0, 0, 0, 0,
	     [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	    {"a canvas of zero width means the whole target", 4, 4, 0, 0, 0, 4, [](uint32_t) { return kRed; }},
	    {"a canvas is the viewport", 16, 8, 8, 0, 8, 8,
	     [](uint32_t x) { return x < 8 ? rgba{0, 0, 0, 1} : (x < 12 ? kRed : kGreen); }},
	};
	for (const row &r : rows) {
		h.make_target(r.tw, r.th);
		weave(h, p, atlas, 8, 4, 1, 1, r.cx, r.cy, r.cw, r.ch);
		auto px = h.read();
		for (uint32_t x = 0; x < r.tw; x++) {
			if (r.want(x).a < 0) {
				continue;
			}
			EXPECT_TRUE(same_colour(h.at(px, x, r.th / 2), r.want(x))) << r.name << ": column " << x << " "
			                                                     << str(h.at(px, x, r.th / 2));
		}
	}
}

TEST(KelvraD3D11DP, WeaverNotReadyShowsViewZeroAndLogsOncePerSecond)
{
	if (in_fresh_process(env())) {
		return;
	}
	dp_case c(0);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	ID3D11ShaderResourceView *atlas = h.atlas(4, 4, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	h.make_target(8, 4);
	weave(h, p, atlas, 4, 4, 2, 1);
	weave(h, p, atlas, 4, 4, 2, 1);
	auto px = h.read();
	// The last column's linear sample reaches into view 1.
	for (uint32_t x = 0; x < 7; x++) {
		EXPECT_TRUE(same_colour(h.at(px, x, 2), kRed)) << "column " << x << " " << str(h.at(px, x, 2));
	}
	EXPECT_EQ(log.count("Kelvra D3D11 DP: weaver not ready — flat-blitting view 0 (4x4 of 2x1 grid)"), 1u);
	int32_t state = -1;
	EXPECT_TRUE(kvb_dp_d3d11_poll_backend_state(p.dp, &state));
	EXPECT_EQ(state, KVB_DP_BACKEND_DEGRADED);
	kvb_dp_zone_caps caps = {};
	caps.size = sizeof(caps);
	EXPECT_FALSE(kvb_dp_d3d11_get_zone_caps(p.dp, &caps)) << "caps answer at once while the weaver comes up";
	EXPECT_FALSE(kvb_dp_d3d11_get_zone_caps(p.dp, &caps));
	EXPECT_EQ(log.count_containing("zone caps declined"), 1u);
	int32_t sx = 0, sy = 0;
	EXPECT_FALSE(kvb_dp_d3d11_snap_window_position(p.dp, 0, 0, 101, 7, &sx, &sy)) << "no snap while creating";
	EXPECT_EQ(sx, 101);
	EXPECT_EQ(sy, 7);
}

/*
 *
 * The weave.
 *
 */

TEST(KelvraD3D11DP, WeavesTheTwoViewsIntoAlternatingColumns)
{
	if (in_fresh_process(env({{"HVN_KELVRA_ASYNC_WEAVER", "0"}}))) {
		return;
	}
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	EXPECT_EQ(log.count("Created Kelvra PQ D3D11 display processor (factory, owns weaver)"), 1u);
	ID3D11ShaderResourceView *atlas = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	h.make_target(16, 8);
	weave(h, p, atlas, 8, 8, 2, 1);
	auto px = h.read();
	for (uint32_t x = 0; x < 16; x++) {
		EXPECT_TRUE(same_colour(h.at(px, x, 4), x % 2 == 0 ? kRed : kBlue)) << "column " << x << " " << str(h.at(px, x, 4));
	}
	EXPECT_EQ(log.count_containing("weave: target=16x8 vp=(0,0 16x8) view=8x8"), 1u);
	// The host's forward horizon reaches the weaver's latency (200 ms is
	// capped to the 60 ms maximum). A horizon counts only while it is fresh
	// (100 ms), which a loaded machine may miss between two calls: handed in
	// before each weave, as hosts do.
	EXPECT_TRUE(wait_for(
	    [&] {
		    kvb_dp_d3d11_set_forward_horizon(p.dp, 200000000ull);
		    weave(h, p, atlas, 8, 8, 2, 1);
		    return log.count_containing("FORWARD per-weave horizon engaged (60000 us this weave") == 1;
	    },
	    5000));
	int32_t state = -1;
	EXPECT_TRUE(kvb_dp_d3d11_poll_backend_state(p.dp, &state));
	EXPECT_EQ(state, KVB_DP_BACKEND_NORMAL);

	// The panel as the weaver knows it.
	float wm = 0, hm = 0;
	EXPECT_TRUE(kvb_dp_d3d11_get_display_dimensions(p.dp, &wm, &hm));
	EXPECT_GT(wm, 0.0f);
	uint32_t pw = 0, ph = 0;
	int32_t px0 = 0, py0 = 0;
	EXPECT_TRUE(kvb_dp_d3d11_get_display_pixel_info(p.dp, &pw, &ph, &px0, &py0));
	EXPECT_GT(pw, 0u);

	// Eyes: both after a woven frame, their midpoint after a single view.
	kvb_eye_positions eyes = {};
	ASSERT_TRUE(wait_for([&] { return kvb_dp_d3d11_get_predicted_eye_positions(p.dp, &eyes); }, 3000));
	EXPECT_EQ(eyes.count, 2u);
	EXPECT_EQ(eyes.valid, 1);
	EXPECT_EQ(eyes.is_tracking, 1) << "eyes 63 mm apart";
	const float mid_x = (eyes.eyes[0].x + eyes.eyes[1].x) * 0.5f;
	const float mid_z = (eyes.eyes[0].z + eyes.eyes[1].z) * 0.5f;
	ID3D11ShaderResourceView *one = h.atlas(8, 8, 1, 1, [](uint32_t, uint32_t, uint32_t) { return kRed; });
	weave(h, p, one, 8, 8, 1, 1);
	ASSERT_TRUE(kvb_dp_d3d11_get_predicted_eye_positions(p.dp, &eyes));
	EXPECT_EQ(eyes.count, 1u);
	EXPECT_NEAR(eyes.eyes[0].x, mid_x, 1e-4);
	EXPECT_NEAR(eyes.eyes[0].z, mid_z, 1e-4);
}

// The legacy class interface: the same weave through ParallumeDirectX, the
// lens through the switchable lens hint, no target time; from either build
// of the SDK (the creator bound under the name it exports).
void
legacy_interface_weaves_and_switches_the_lens(const legacy_sdk_build &sdk)
{
	if (in_fresh_process(env({{"PQ_RUNTIME_PATH", sdk.runtime},
	                          {"HVN_KELVRA_PQ_API", "v1"},
	                          {"HVN_KELVRA_ASYNC_WEAVER", "0"},
	                          {"HVN_KELVRA_ASYNC_ZONE_PUBLISH", "0"}}))) {
		return;
	}
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	EXPECT_EQ(log.count_containing(std::string("PQ::CreateDX11Weaver bound returning ") + sdk.spelling), 1u);
	EXPECT_EQ(log.count("PQ D3D11 weaver created via the legacy class interface"), 1u);
	EXPECT_EQ(log.count("PQ D3D11 SwitchableLensHint created successfully"), 1u);
	ID3D11ShaderResourceView *atlas =
	    h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	h.make_target(16, 8);
	weave(h, p, atlas, 8, 8, 2, 1);
	auto px = h.read();
	for (uint32_t x = 0; x < 16; x++) {
		EXPECT_TRUE(same_colour(h.at(px, x, 4), x % 2 == 0 ? kRed : kBlue)) << "column " << x << " "
		                                                                   << str(h.at(px, x, 4));
	}
	struct row
	{
		bool request_3d;
	};
	for (const row &r : {row{true}, row{false}, row{true}}) {
		EXPECT_TRUE(kvb_dp_d3d11_request_display_mode(p.dp, r.request_3d));
		bool is_3d = !r.request_3d;
		EXPECT_TRUE(kvb_dp_d3d11_get_display_mode(p.dp, &is_3d));
		EXPECT_EQ(is_3d, r.request_3d);
	}
	kvb_eye_positions eyes = {};
	ASSERT_TRUE(kvb_dp_d3d11_get_predicted_eye_positions(p.dp, &eyes));
	EXPECT_NEAR(eyes.eyes[0].x, -0.0315f, 1e-5);
	EXPECT_NEAR(eyes.eyes[1].z, 0.65f, 1e-5);
	EXPECT_EQ(log.count_containing("target time"), 0u) << "the legacy interface has no target time";
	// The backend state is not checked here: on the legacy side the backend's
	// identity is the maker's registered service process, which the test
	// prefix does not have.
}

TEST(KelvraD3D11DP, LegacyInterfaceWeavesAndSwitchesTheLens)
{
	legacy_interface_weaves_and_switches_the_lens(legacy_sdk(false));
}

TEST(KelvraD3D11DP, LegacyInterfaceWeavesAndSwitchesTheLensFromScopedNames)
{
	legacy_interface_weaves_and_switches_the_lens(legacy_sdk(true));
}

TEST(KelvraD3D11DP, SetWindowChecksTheHandleAndNeverRecreatesTheWeaver)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	log.clear();
	EXPECT_FALSE(kvb_dp_d3d11_set_window(p.dp, nullptr));
	HWND gone = make_window("gone");
	DestroyWindow(gone);
	EXPECT_FALSE(kvb_dp_d3d11_set_window(p.dp, gone));
	EXPECT_EQ(log.count_containing("set_window rejected — hwnd="), 2u);
	EXPECT_TRUE(kvb_dp_d3d11_set_window(p.dp, h.window)) << "the bound window";
	EXPECT_EQ(log.count_containing("re-bound to hwnd="), 0u);
	EXPECT_TRUE(kvb_dp_d3d11_set_window(p.dp, h.other_window));
	EXPECT_EQ(log.count_containing("re-bound to hwnd="), 1u);
	EXPECT_EQ(log.count_containing("weaver created"), 0u) << "no second weaver";
}

// The weaver converts a linear atlas itself, so a host may hand either
// encoding; the query is answered through the table.
TEST(KelvraD3D11DP, AnswersThatItWeavesEitherAtlasEncoding)
{
	if (in_fresh_process(env())) {
		return;
	}
	dp_case c(-1);
	ASSERT_TRUE(c.ready());
	EXPECT_EQ(kvb_dp_d3d11_get_atlas_encoding_caps(c.p.dp), 2);
}

TEST(KelvraD3D11DP, SynchronousCreationWithoutAPanelFailsCleanly)
{
	if (in_fresh_process(env({{"HVN_KELVRA_ASYNC_WEAVER", "0"}, {"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0"}}))) {
		return;
	}
	host h;
	ASSERT_TRUE(h.ok());
	log_capture log;
	kvb_display_processor_d3d11 *dp = reinterpret_cast<kvb_display_processor_d3d11 *>(1);
	EXPECT_NE(kelvra_dp_factory_d3d11(h.device, h.context, h.window, &dp), 0);
	EXPECT_EQ(dp, nullptr);
	EXPECT_EQ(log.count("Failed to create PQ D3D11 weaver"), 1u);
}

/*
 *
 * Window phase snap.
 *
 */

void
set_snap_slot(int32_t mode, int32_t code)
{
	auto set = reinterpret_cast<PFN_hvn_pq_standin_set_slot>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("KelvraPQ_runtime.dll"), "hvn_pq_standin_set_slot")));
	ASSERT_NE(set, nullptr);
	set(74, mode, code);
}

TEST(KelvraD3D11DP, SnapThroughTheRuntime)
{
	if (in_fresh_process(env({{"HVN_KELVRA_ASYNC_WEAVER", "0"}}))) {
		return;
	}
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	log_capture &log = c.log;
	processor &p = c.p;
	const std::string missing = "this PQ runtime has no pqWeaverSnapToPhase";
	const std::string live = "#625 snap: v2 pqWeaverSnapToPhase LIVE";
	struct row
	{
		const char *name;
		int32_t mode, code;
		int32_t target_x;
		bool ok;
		int32_t want_x;
		size_t missing_lines, live_lines, error_lines;
	};
	const row rows[] = {
	    {"no snap entry", PQ_STANDIN_SLOT_FAIL, -10, 101, false, 101, 1, 0, 0},
	    {"no snap entry again: silent", PQ_STANDIN_SLOT_FAIL, -10, 101, false, 101, 1, 0, 0},
	    {"code 3: silent", PQ_STANDIN_SLOT_FAIL, 3, 101, false, 101, 1, 0, 0},
	    {"another failure", PQ_STANDIN_SLOT_FAIL, -2, 101, false, 101, 1, 0, 1},
	    {"snapped to the even column", PQ_STANDIN_SLOT_NORMAL, 0, 101, true, 100, 1, 1, 1},
	    {"already in phase: still true, LIVE once", PQ_STANDIN_SLOT_NORMAL, 0, 40, true, 40, 1, 1, 1},
	};
	for (const row &r : rows) {
		set_snap_slot(r.mode, r.code);
		int32_t x = 0, y = 0;
		EXPECT_EQ(kvb_dp_d3d11_snap_window_position(p.dp, 10, 20, r.target_x, 33, &x, &y), r.ok) << r.name;
		EXPECT_EQ(x, r.want_x) << r.name;
		EXPECT_EQ(y, 33) << r.name;
		EXPECT_EQ(log.count_containing(missing), r.missing_lines) << r.name;
		EXPECT_EQ(log.count_containing(live), r.live_lines) << r.name;
		EXPECT_EQ(log.count_containing("pqWeaverSnapToPhase failed: "), r.error_lines) << r.name;
	}
}

TEST(KelvraD3D11DP, SnapThroughTheLegacyProbeOnItsOwnThreadOnly)
{
	if (in_fresh_process(env({{"HVN_KELVRA_PQ_API", "v1"}, {"HVN_KELVRA_ASYNC_WEAVER", "0"}}))) {
		return;
	}
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	log_capture &log = c.log;
	processor &p = c.p;
	int32_t x = 0, y = 0;
	EXPECT_TRUE(kvb_dp_d3d11_snap_window_position(p.dp, 10, 20, 101, 33, &x, &y));
	EXPECT_EQ(x, 100) << "the probe's weaver kept the window on the phase";
	EXPECT_EQ(y, 33);
	EXPECT_TRUE(kvb_dp_d3d11_snap_window_position(p.dp, 10, 20, 64, 9, &x, &y));
	EXPECT_EQ(x, 64);
	EXPECT_EQ(log.count_containing("#625 snap: probe window"), 1u) << "one probe";
	for (int i = 0; i < 2; i++) {
		bool answered = true;
		int32_t ox = 0, oy = 0;
		std::thread other([&] { answered = kvb_dp_d3d11_snap_window_position(p.dp, 10, 20, 101, 33, &ox, &oy); });
		other.join();
		EXPECT_FALSE(answered) << "the probe belongs to the render thread";
		EXPECT_EQ(ox, 101);
	}
	EXPECT_EQ(log.count_containing("but probe owned by"), 1u);
}

/*
 *
 * Transparency.
 *
 */

// The key is stripped within 1/512 in every channel, kept one 1/256 step
// away: checked on a float target, where such steps survive.
TEST(KelvraD3D11DP, ChromaKeyStripsWithinOneFiveHundredTwelfth)
{
	if (in_fresh_process(env())) {
		return;
	}
	dp_case c(-1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	kvb_dp_d3d11_set_transparent_background(p.dp, true, 0);
	EXPECT_EQ(log.count("Kelvra D3D11 DP: transparency = chroma-key ENABLED (key=0x00FF00FF)"), 1u);
	struct row
	{
		const char *name;
		rgba colour;
		bool stripped;
	};
	const float d512 = 1.0f / 1024.0f, d256 = 1.0f / 256.0f;
	const std::vector<row> rows = {
	    {"the key", {1, 0, 1, 1}, true},
	    {"red 1/1024 below", {1 - d512, 0, 1, 1}, true},
	    {"green 1/1024 above", {1, d512, 1, 1}, true},
	    {"blue 1/1024 below", {1, 0, 1 - d512, 1}, true},
	    {"green 1/256 above", {1, d256, 1, 1}, false},
	    {"red 1/256 below", {1 - d256, 0, 1, 1}, false},
	    {"another colour", {0.2f, 0.4f, 0.6f, 1}, false},
	};
	std::vector<rgba> px;
	for (const row &r : rows) {
		px.push_back(r.colour);
	}
	const uint32_t n = (uint32_t)rows.size();
	ID3D11ShaderResourceView *atlas = h.texture(n, 1, px, DXGI_FORMAT_R16G16B16A16_FLOAT);
	h.make_target(n, 1, DXGI_FORMAT_R16G16B16A16_FLOAT);
	kvb_dp_d3d11_process_atlas(p.dp, h.context, atlas, n, 1, 1, 1, DXGI_FORMAT_R16G16B16A16_FLOAT, n, 1, 0, 0, 0, 0);
	auto out = h.read();
	for (uint32_t i = 0; i < n; i++) {
		if (rows[i].stripped) {
			EXPECT_TRUE(same_colour(out[i], kClear, 1e-3f)) << rows[i].name << " " << str(out[i]);
		} else {
			EXPECT_TRUE(same_colour(out[i], rows[i].colour, 1e-3f)) << rows[i].name << " " << str(out[i]);
		}
	}
}

// Before the weave transparent atlas pixels become the key, after it the key
// becomes transparent: the woven picture is transparent where the views are.
TEST(KelvraD3D11DP, ChromaKeyAroundTheWeaveAndTheCaptureRefusalUnderWine)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	kvb_dp_d3d11_set_transparent_background(p.dp, true, 0);
	// The screen capture cannot be made under Wine: it says at which step.
	EXPECT_EQ(log.count_containing("kelvra_bg_capture: "), 1u);
	EXPECT_EQ(log.count("Kelvra D3D11 DP: transparency = chroma-key ENABLED (key=0x00FF00FF)"), 1u);
	// Top half of both views transparent.
	ID3D11ShaderResourceView *atlas = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t y) {
		return y < 4 ? kClear : (v == 0 ? kRed : kBlue);
	});
	h.make_target(16, 8);
	weave(h, p, atlas, 8, 8, 2, 1);
	auto px = h.read();
	for (uint32_t x = 0; x < 16; x++) {
		EXPECT_TRUE(same_colour(h.at(px, x, 1), kClear)) << "top, column " << x << " " << str(h.at(px, x, 1));
		EXPECT_TRUE(same_colour(h.at(px, x, 6), x % 2 == 0 ? kRed : kBlue)) << "bottom, column " << x << " "
		                                                              << str(h.at(px, x, 6));
	}
	// The key colour drawn by the application is stripped while the key is
	// on, and kept once it is off.
	const rgba magenta = {1, 0, 1, 1};
	ID3D11ShaderResourceView *keyed = h.atlas(8, 8, 2, 1, [&](uint32_t, uint32_t, uint32_t) { return magenta; });
	weave(h, p, keyed, 8, 8, 2, 1);
	px = h.read();
	EXPECT_TRUE(same_colour(h.at(px, 0, 4), kClear)) << str(h.at(px, 0, 4));
	kvb_dp_d3d11_set_transparent_background(p.dp, false, 0);
	EXPECT_EQ(log.count("Kelvra D3D11 DP: transparency = chroma-key disabled (key=0x00FF00FF)"), 1u);
	weave(h, p, keyed, 8, 8, 2, 1);
	px = h.read();
	EXPECT_TRUE(same_colour(h.at(px, 0, 4), magenta)) << "no strip once disabled " << str(h.at(px, 0, 4));
}

TEST(KelvraD3D11DP, ClientPresentGateReadsTheAtlasByTexel)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	kvb_dp_d3d11_set_transparent_background(p.dp, true, 1);
	EXPECT_EQ(log.count("Kelvra D3D11 DP: transparency = client-present (alpha-gate only, no WGC)"), 1u);
	EXPECT_EQ(log.count_containing("kelvra_bg_capture: "), 0u) << "no capture for client present";
	struct row
	{
		const char *name;
		std::function<rgba(uint32_t, uint32_t, uint32_t)> paint;
		std::function<float(uint32_t)> alpha; // of target column x
	};
	const std::vector<row> rows = {
	    {"a fully transparent atlas", [](uint32_t, uint32_t, uint32_t) { return kClear; }, [](uint32_t) { return 0.0f; }},
	    {"one opaque column beside transparent ones",
	     [](uint32_t v, uint32_t x, uint32_t) { return v == 0 && x == 3 ? kRed : kClear; },
	     [](uint32_t x) { return x == 3 ? 1.0f : 0.0f; }},
	    {"an opaque right view", [](uint32_t v, uint32_t, uint32_t) { return v == 1 ? kBlue : kClear; },
	     [](uint32_t) { return 1.0f; }},
	};
	for (const row &r : rows) {
		// Tiles exactly the canvas size: the gate reads texels.
		ID3D11ShaderResourceView *atlas = h.atlas(8, 8, 2, 1, r.paint);
		h.make_target(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, {0.5f, 0.5f, 0.5f, 1});
		weave(h, p, atlas, 8, 8, 2, 1);
		auto px = h.read();
		for (uint32_t x = 0; x < 8; x++) {
			const rgba c = h.at(px, x, 4);
			EXPECT_NEAR(c.a, r.alpha(x), 0.01) << r.name << ": column " << x << " " << str(c);
			if (r.alpha(x) == 0.0f) {
				EXPECT_TRUE(same_colour(c, kClear)) << r.name << ": transparent black at column " << x;
			}
		}
	}
}

/*
 *
 * Compose under the desktop, with the synthetic source.
 *
 */

// Left view: columns 0-3 transparent, the rest red. Right view: columns 0-1
// transparent, the rest blue. Woven into 8 columns (tiles of the canvas size,
// so the gate reads texels), even target column x shows column x of the left
// view, odd ones column x of the right view.
void
compose_case(bool present_opaque)
{
	const kelvra_bg_synthetic_scope source;
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	kvb_dp_d3d11_set_transparent_background(p.dp, true, 0);
	ASSERT_EQ(log.count("Kelvra D3D11 DP: transparency = compose-under-bg (WGC)"), 1u);
	ID3D11ShaderResourceView *atlas = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t x, uint32_t) {
		if (v == 0) {
			return x < 4 ? kClear : kRed;
		}
		return x < 2 ? kClear : kBlue;
	});
	h.make_target(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, {0.5f, 0.5f, 0.5f, 1});
	weave(h, p, atlas, 8, 8, 2, 1);
	auto px = h.read();
	// The window covers the synthetic monitor's green left half only.
	const rgba desktop = {0, 200 / 255.0f, 0, 1};
	for (uint32_t x = 0; x < 8; x++) {
		const rgba c = h.at(px, x, 4);
		rgba want;
		if (x < 2) {
			want = present_opaque ? desktop : kClear; // every view transparent here
		} else if (x < 4) {
			want = x % 2 == 0 ? desktop : kBlue; // composed left view beside the opaque right one
		} else {
			want = x % 2 == 0 ? kRed : kBlue;
		}
		EXPECT_TRUE(same_colour(c, want)) << "column " << x << " " << str(c) << " want " << str(want);
	}

	kvb_dp_background_preview preview = {};
	preview.size = 40;
	EXPECT_FALSE(kvb_dp_d3d11_get_background_preview(p.dp, &preview)) << "record too small";
	preview.size = sizeof(preview);
	ASSERT_TRUE(kvb_dp_d3d11_get_background_preview(p.dp, &preview));
	EXPECT_EQ(preview.width, 2u);

	// A new window gets a capture of its own.
	EXPECT_TRUE(kvb_dp_d3d11_set_window(p.dp, h.other_window));
	EXPECT_EQ(kelvra_bg_synthetic_made(), 2);
	EXPECT_EQ(kelvra_bg_synthetic_live(), 1);
	// Client present tears the compose down.
	kvb_dp_d3d11_set_transparent_background(p.dp, true, 1);
	EXPECT_EQ(kelvra_bg_synthetic_live(), 0);
}

TEST(KelvraD3D11DP, ComposeUnderTheDesktopThenGate)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	compose_case(false);
}

// In fresh processes: the opaque-present switch is read once per process.
TEST(KelvraD3D11DP, ComposeWithOpaquePresentFlattensOverTheDesktop)
{
	if (in_fresh_process(env({{"HVN_KELVRA_ASYNC_WEAVER", "0"}, {"HVN_PRESENT_OPAQUE", "true"}}))) {
		return;
	}
	compose_case(true);
}

TEST(KelvraD3D11DP, OpaquePresentValueTooLongIsOff)
{
	if (in_fresh_process(env({{"HVN_KELVRA_ASYNC_WEAVER", "0"}, {"HVN_PRESENT_OPAQUE", "trueish1"}}))) {
		return;
	}
	compose_case(false);
}

/*
 *
 * Zone masks.
 *
 */

struct zone_host
{
	host &h;
	processor &p;
	ID3D11ShaderResourceView *zero;
	ID3D11ShaderResourceView *some;

	zone_host(host &host_, processor &p_) : h(host_), p(p_)
	{
		std::vector<rgba> none(16, rgba{0, 0, 0, 0});
		std::vector<rgba> one = none;
		one[13] = {1, 0, 0, 0};
		zero = h.texture(4, 4, none, DXGI_FORMAT_R8_UNORM);
		some = h.texture(4, 4, one, DXGI_FORMAT_R8_UNORM);
	}
	bool
	publish(ID3D11ShaderResourceView *mask, uint64_t generation)
	{
		return kvb_dp_d3d11_publish_local_zone_mask(p.dp, h.context, mask, 4, 4, 0, 0, 64, 64, generation);
	}
};

TEST(KelvraD3D11DP, ZoneMasksCollapseToOneLensRequestPerChange)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}, {"HVN_KELVRA_ASYNC_ZONE_PUBLISH", "0"}});
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	EXPECT_EQ(log.count_containing("Kelvra D3D11 zone publish: BLOCKING (kill-switch)"), 1u);
	zone_host z(h, p);
	const std::string to_2d = "PQ D3D11 display mode switched to 2D";
	const std::string to_3d = "PQ D3D11 display mode switched to 3D";

	EXPECT_FALSE(z.publish(nullptr, 1));
	EXPECT_TRUE(z.publish(z.zero, 1));
	EXPECT_EQ(log.count_containing("PQ D3D11 zone: generation 1 evaluated → 2D (mask 4x4, 1x1 collapse; readback"), 1u);
	EXPECT_EQ(log.count_containing("[blocking]"), 1u);
	EXPECT_EQ(log.count_containing(to_2d), 1u) << "an all-zero mask switches to 2D";

	EXPECT_TRUE(z.publish(z.some, 5));
	EXPECT_TRUE(z.publish(z.some, 5));
	EXPECT_EQ(log.count_containing("generation 5 evaluated → 3D"), 1u) << "a generation is read once";
	EXPECT_EQ(log.count_containing(to_3d), 1u) << "one lens request for generation 5";

	// Clearing with two views woven: the authority wants 3D, the lens is there.
	EXPECT_TRUE(kvb_dp_d3d11_clear_local_zone_mask(p.dp));
	EXPECT_EQ(log.count("PQ D3D11 zone: cleared — lens handed back to mode authority (3D)"), 1u);
	EXPECT_EQ(log.count_containing(to_2d), 1u);
	EXPECT_EQ(log.count_containing(to_3d), 1u);

	// After a single-view frame the authority wants 2D.
	EXPECT_TRUE(z.publish(z.some, 6));
	h.make_target(4, 4);
	ID3D11ShaderResourceView *one = h.atlas(4, 4, 1, 1, [](uint32_t, uint32_t, uint32_t) { return kRed; });
	weave(h, p, one, 4, 4, 1, 1);
	EXPECT_TRUE(kvb_dp_d3d11_clear_local_zone_mask(p.dp));
	EXPECT_EQ(log.count("PQ D3D11 zone: cleared — lens handed back to mode authority (2D)"), 1u);
	EXPECT_EQ(log.count_containing(to_2d), 2u);

	// Caps: a 28-byte record is written no further than its size.
	kvb_dp_zone_caps caps;
	std::memset(&caps, 0xAB, sizeof(caps));
	caps.size = 28;
	ASSERT_TRUE(kvb_dp_d3d11_get_zone_caps(p.dp, &caps));
	EXPECT_EQ(caps.supported, 1u);
	EXPECT_EQ(caps.grid_columns, 1u);
	EXPECT_EQ(caps.grid_rows, 1u);
	EXPECT_EQ(caps.max_mask_rate_hz, 0u);
	EXPECT_EQ(caps.wish_fractional, 0xABABABABu) << "beyond byte 28";
	EXPECT_EQ(caps.granularity, 0xABABABABu);
	caps.size = sizeof(caps);
	ASSERT_TRUE(kvb_dp_d3d11_get_zone_caps(p.dp, &caps));
	EXPECT_EQ(caps.wish_fractional, 0u);
	EXPECT_EQ(caps.granularity, 0u);
	EXPECT_EQ(caps.reserved[15], 0u);
	caps.size = 27;
	EXPECT_FALSE(kvb_dp_d3d11_get_zone_caps(p.dp, &caps));
}

// Non-blocking: a readback still in flight is polled by later publishes of
// the same generation; the first publish after a clear never fails for it.
TEST(KelvraD3D11DP, ZoneReadbackIsPolledWithoutWaiting)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	dp_case c(1);
	ASSERT_TRUE(c.ready());
	host &h = c.h;
	log_capture &log = c.log;
	processor &p = c.p;
	zone_host z(h, p);
	EXPECT_TRUE(z.publish(z.some, 9));
	EXPECT_TRUE(wait_for([&] { return z.publish(z.some, 9) && log.count_containing("generation 9 evaluated → 3D") == 1; },
	                     5000));
	EXPECT_EQ(log.count_containing("generation 9 evaluated"), 1u);
	EXPECT_EQ(log.count_containing("[blocking]"), 0u);
	// Through the lens worker.
	EXPECT_TRUE(wait_for([&] { return log.count_containing("display mode switched to 3D") == 1; }, 5000));
}

/*
 *
 * The screen capture under Wine.
 *
 */

TEST(KelvraBgCapture, RefusesWithItsLine)
{
	const scoped_env capture({{"KELVRA_DP_DISABLE_BG_CAPTURE", std::nullopt}});
	log_capture log;
	EXPECT_EQ(kelvra_bg_capture_create(nullptr, 0), nullptr);
	EXPECT_EQ(log.count("kelvra_bg_capture: NULL hwnd — falling back to chroma-key"), 1u);
	HWND w = make_window("capture");
	ASSERT_NE(w, nullptr);
	log.clear();
	// Windows.Graphics.Capture is not there: one line names the step.
	EXPECT_EQ(kelvra_bg_capture_create(w, 0), nullptr);
	EXPECT_EQ(log.count_containing("kelvra_bg_capture: "), 1u);
	for (const std::string &line : log.lines()) {
		printf("capture under Wine: %s\n", line.c_str());
	}
	DWORD affinity = 1;
	EXPECT_TRUE(!GetWindowDisplayAffinity(w, &affinity) || affinity == WDA_NONE) << "affinity left armed";
	DestroyWindow(w);
}

TEST(KelvraBgCapture, SwitchedOff)
{
	const scoped_env capture({{"KELVRA_DP_DISABLE_BG_CAPTURE", "1"}});
	log_capture log;
	HWND w = make_window("capture");
	EXPECT_EQ(kelvra_bg_capture_create(w, 0), nullptr);
	EXPECT_EQ(log.count("kelvra_bg_capture: disabled via KELVRA_DP_DISABLE_BG_CAPTURE — falling back to chroma-key"),
	          1u);
	DestroyWindow(w);
}

/*
 *
 * The pixel table all four processors share.
 *
 */

TEST(KelvraD3D11DP, CrossApiPixelTable)
{
	const scoped_env sync({{"HVN_KELVRA_ASYNC_WEAVER", "0"}});
	const auto to_rgba = [](const kelvra_rgba8 &c) {
		return rgba{c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f};
	};
	const auto to_rgba8 = [](const rgba &c) {
		return kelvra_rgba8{(int)std::lround(c.r * 255.0f), (int)std::lround(c.g * 255.0f),
		                    (int)std::lround(c.b * 255.0f), (int)std::lround(c.a * 255.0f)};
	};
	// One service and host for the table; a fresh processor per row.
	pq_standin_service service{{"--count", "1"}};
	host h;
	ASSERT_TRUE(service.ok() && h.ok());
	for (const kelvra_cross_case &k : kelvra_cross_cases()) {
		const std::string label = kelvra_cross_label(k, kelvra_api::d3d11);
		const kelvra_bg_synthetic_scope source(kelvra_cross_desktop());
		{
			processor p(h);
			ASSERT_EQ(p.result, 0) << label;
			if (k.mode != kelvra_cross_mode::opaque) {
				kvb_dp_d3d11_set_transparent_background(p.dp, true,
				                                        k.mode == kelvra_cross_mode::client_present ? 1 : 0);
			}
			ID3D11ShaderResourceView *atlas = h.atlas(
			    k.view_w, k.view_h, k.views, 1,
			    [&](uint32_t v, uint32_t x, uint32_t) { return to_rgba(k.paint(v, x)); });
			h.make_target(k.target_w, k.target_h);
			weave(h, p, atlas, k.view_w, k.view_h, k.views, 1);
			const std::vector<rgba> px = h.read();
			ASSERT_EQ(px.size(), (size_t)k.target_w * k.target_h) << label;
			kelvra_cross_expect_row(k, kelvra_api::d3d11, label,
			                        [&](uint32_t x) { return to_rgba8(h.at(px, x, k.target_h / 2)); });
		}
	}
}

} // namespace

int
main(int argc, char **argv)
{
	// The switches of the cases that share this process; the opaque-present
	// switch is read once per process, and these cases run without it.
	use_shared_process_env(env({{"HVN_PRESENT_OPAQUE", std::nullopt}}));
	return hvn_test::test_main(argc, argv, {});
}
