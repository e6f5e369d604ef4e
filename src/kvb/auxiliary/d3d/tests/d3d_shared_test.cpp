// The small Direct3D helpers every D3D path shares: the COM reference holder
// over a counting fake, HLSL compiled at run time on the platform's compiler,
// R8 rectangle fills read back from a wined3d texture, and plain texture and
// flip-model swap-chain descriptions the platform accepts as they were asked
// for.
#include "d3d_com.hpp"
#include "d3d_helpers.hpp"
#include "d3d_hlsl.h"
#include "d3d_rect_fill.h"
#include "d3d_swap_chain_desc.h"
#include "d3d_texture_desc.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using hvn::d3d::com_ref;

namespace {

// Counts its references; Release at zero marks it gone instead of deleting.
struct counted
{
	// refs starts at 1, the reference a com_ref adopts on construction; Release lowers it and
	// returns the new count, and the object is never freed.
	int refs = 1;
	// Counts every Release call, so a double release shows up as 2 even though refs would then go
	// negative.
	int releases = 0;
	unsigned long
	Release()
	{
		releases++;
		return (unsigned long)--refs;
	}
};

// Each row runs one scenario on two fresh counters and then compares how many times a and b were
// released, so a missed or a repeated release both fail the row.
TEST(ComRef, EachOwnedReferenceIsReleasedExactlyOnce)
{
	struct row
	{
		const char *label;
		void (*run)(counted *a, counted *b);
		int a_releases;
		int b_releases;
	};
	// The expected pairs come from ownership. For example, "put releases the old one first" gives
	// a=1 from put() and b=1 when r, now owning b, leaves scope.
	const row rows[] = {
	    {"going out of scope", [](counted *a, counted *) { com_ref<counted> r(a); }, 1, 0},
	    {"reset twice", [](counted *a, counted *) {
		     com_ref<counted> r(a);
		     // The second reset finds the holder already empty and must release nothing more,
		     // which keeps a at exactly one release.
		     r.reset();
		     r.reset();
	     }, 1, 0},
	    {"release hands the reference out", [](counted *a, counted *) {
		     com_ref<counted> r(a);
		     // release() gives the pointer up without calling Release, so neither counter moves
		     // and the caller now owns a.
		     counted *out = r.release();
		     EXPECT_EQ(out, a);
		     EXPECT_FALSE(r);
	     }, 0, 0},
	    {"put releases the old one first", [](counted *a, counted *b) {
		     com_ref<counted> r(a);
		     *r.put() = b;
		     // put() has already released a before the slot was written. b, stored into that slot,
		     // is released later when r goes out of scope.
		     EXPECT_EQ(a->releases, 1);
	     }, 1, 1},
	    {"move construction transfers", [](counted *a, counted *) {
		     com_ref<counted> r(a);
		     com_ref<counted> s(std::move(r));
		     EXPECT_FALSE(r);
		     EXPECT_EQ(s.get(), a);
	     }, 1, 0},
	    {"move assignment releases the target's", [](counted *a, counted *b) {
		     com_ref<counted> r(a);
		     com_ref<counted> s(b);
		     // s must drop b before it adopts a. a is then released once when s ends, and the
		     // moved-from r releases nothing.
		     s = std::move(r);
		     EXPECT_EQ(b->releases, 1);
	     }, 1, 1},
	    {"self move assignment keeps it", [](counted *a, counted *) {
		     com_ref<counted> r(a);
		     com_ref<counted> &same = r;
		     // Moving r into itself through a reference must not release a or empty r. The single
		     // expected release comes when r leaves scope.
		     r = std::move(same);
		     EXPECT_EQ(r.get(), a);
		     EXPECT_EQ(a->releases, 0);
	     }, 1, 0},
	    {"com_release empties its slot", [](counted *a, counted *) {
		     counted *slot = a;
		     hvn::d3d::com_release(slot);
		     EXPECT_EQ(slot, nullptr);
		     // The slot is null now, so the second call must not release again, and a's count
		     // stays at 1.
		     hvn::d3d::com_release(slot);
	     }, 1, 0},
	};
	// The counters are declared inside the loop, so every row starts from refs 1 and no releases.
	for (const row &r : rows) {
		counted a;
		counted b;
		r.run(&a, &b);
		EXPECT_EQ(a.releases, r.a_releases) << r.label;
		EXPECT_EQ(b.releases, r.b_releases) << r.label;
	}
}

const char k_good_hlsl[] = "float4 main(float4 p : SV_Position) : SV_Target { return float4(1, 0, 0, 1); }\n";
// Assigning the float4 v to a float2 is an implicit truncation: the compiler warns about it but
// still produces code.
const char k_warning_hlsl[] = "float4 main(float4 p : SV_Position) : SV_Target { float4 v = p; float2 t = v; return t.xyxy; }\n";
const char k_bad_hlsl[] = "float4 main() : SV_Target { return undeclared_thing; }\n";
// VALUE has no definition in the text, so this source compiles only when a macro supplies it.
const char k_macro_hlsl[] = "float4 main(float4 p : SV_Position) : SV_Target { return VALUE; }\n";

TEST(HlslCompile, CodeOrAFailureWithTheCompilersMessage)
{
	// The macro array ends with a pair of nulls, the terminator that D3D_SHADER_MACRO lists need.
	const D3D_SHADER_MACRO value_macro[] = {{"VALUE", "float4(0, 1, 0, 1)"}, {nullptr, nullptr}};
	struct row
	{
		const char *label;
		d3d_hlsl_source src;
		bool ok;
		size_t prefixed_lines; // error lines that start with the prefix
	};
	// The second row passes sizeof minus 1, the text length without its terminating NUL, and a
	// source name; the other rows pass 0 and no name.
	const row rows[] = {
	    {"a good shader", {k_good_hlsl, 0, nullptr, nullptr, "main", "ps_5_0"}, true, 0},
	    {"an explicit size and a source name",
	     {k_good_hlsl, sizeof(k_good_hlsl) - 1, "named", nullptr, "main", "ps_4_0"}, true, 0},
	    {"macros reach the compiler", {k_macro_hlsl, 0, nullptr, value_macro, "main", "ps_5_0"}, true, 0},
	    {"a missing macro fails", {k_macro_hlsl, 0, nullptr, nullptr, "main", "ps_5_0"}, false, 1},
	    {"an undeclared name fails", {k_bad_hlsl, 0, "bad source", nullptr, "main", "ps_5_0"}, false, 1},
	    {"an unknown entry fails", {k_good_hlsl, 0, nullptr, nullptr, "nowhere", "ps_5_0"}, false, 1},
	};
	for (const row &r : rows) {
		log_capture logs;
		// The output starts as a non-null sentinel, so a failing compile is checked to write
		// nullptr rather than leave the slot untouched.
		ID3DBlob *code = reinterpret_cast<ID3DBlob *>(1);
		const HRESULT hr = d3d_hlsl_compile(&r.src, "test compile: ", D3D_HLSL_LOG_ON_FAILURE, &code);
		EXPECT_EQ(SUCCEEDED(hr), r.ok) << r.label << " hr=" << std::hex << hr;
		EXPECT_EQ(code != nullptr, r.ok) << r.label;
		if (code != nullptr) {
			EXPECT_GT(code->GetBufferSize(), 0u) << r.label;
			code->Release();
		}
		size_t prefixed = 0;
		for (const log_line &l : logs.all()) {
			// sizeof("test compile: ") is 15 including the NUL, so a matching line needs at least
			// 16 characters: the 14-character prefix plus two more of message.
			if (l.level == U_LOGGING_ERROR && l.text.rfind("test compile: ", 0) == 0 &&
			    l.text.size() > sizeof("test compile: ")) {
				prefixed++;
			}
		}
		// Each failing row expects exactly one prefixed error line, and each good row expects
		// none.
		EXPECT_EQ(prefixed, r.prefixed_lines) << r.label;
	}
}

TEST(HlslCompile, WarningsOfAGoodCompileAreLoggedOnlyWhenAsked)
{
	const d3d_hlsl_source src = {k_warning_hlsl, 0, nullptr, nullptr, "main", "ps_5_0"};
	// The same warning-producing source is compiled under both modes; only D3D_HLSL_LOG_ALWAYS may
	// log anything for a successful compile.
	for (d3d_hlsl_log when : {D3D_HLSL_LOG_ON_FAILURE, D3D_HLSL_LOG_ALWAYS}) {
		log_capture logs;
		ID3DBlob *code = nullptr;
		ASSERT_TRUE(SUCCEEDED(d3d_hlsl_compile(&src, "warned: ", when, &code))) << (int)when;
		ASSERT_NE(code, nullptr);
		code->Release();
		const size_t warned = logs.count_containing("warned: ");
		if (when == D3D_HLSL_LOG_ON_FAILURE) {
			EXPECT_EQ(warned, 0u);
		} else {
			// The implicit truncation is a warning of a good compile.
			EXPECT_EQ(warned, 1u);
		}
	}
}

TEST(HlslCompile, MissingArgumentsFailWithALogLine)
{
	const d3d_hlsl_source no_text = {nullptr, 0, nullptr, nullptr, "main", "ps_5_0"};
	const d3d_hlsl_source no_entry = {k_good_hlsl, 0, nullptr, nullptr, nullptr, "ps_5_0"};
	const d3d_hlsl_source no_target = {k_good_hlsl, 0, nullptr, nullptr, "main", nullptr};
	const d3d_hlsl_source good = {k_good_hlsl, 0, nullptr, nullptr, "main", "ps_5_0"};
	struct row
	{
		const char *label;
		const d3d_hlsl_source *src;
		bool with_out;
	};
	const row rows[] = {
	    {"no source record", nullptr, true}, {"no text", &no_text, true},    {"no entry", &no_entry, true},
	    {"no target", &no_target, true},     {"no output", &good, false},
	};
	for (const row &r : rows) {
		log_capture logs;
		// The sentinel here shows that an E_INVALIDARG return still writes nullptr whenever an
		// output pointer is given.
		ID3DBlob *code = reinterpret_cast<ID3DBlob *>(1);
		// The prefix is null and the mode is ALWAYS, yet each rejection is still expected to log
		// one line naming d3d_hlsl_compile.
		EXPECT_EQ(d3d_hlsl_compile(r.src, nullptr, D3D_HLSL_LOG_ALWAYS, r.with_out ? &code : nullptr), E_INVALIDARG)
		    << r.label;
		if (r.with_out) {
			EXPECT_EQ(code, nullptr) << r.label;
		}
		EXPECT_EQ(logs.count_containing("d3d_hlsl_compile: "), 1u) << r.label;
	}
}

// An R8 texture of w x h on the platform's D3D11, set to start, and its bytes
// read back.
class R8Fill : public ::testing::Test
{
protected:
	// 16 x 8 is the size of the whole-texture rectangle {0, 0, 16, 8} that opens every fill row.
	static constexpr UINT k_w = 16;
	static constexpr UINT k_h = 8;

	void
	SetUp() override
	{
		auto dc = hvn::d3d::createDevice(nullptr, U_LOGGING_INFO);
		device_ = std::move(dc.first);
		context_ = std::move(dc.second);
		// An ASSERT failure in SetUp stops the test before any fill runs against a missing device.
		ASSERT_TRUE(device_);
		D3D11_TEXTURE2D_DESC td{};
		td.Width = k_w;
		td.Height = k_h;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = DXGI_FORMAT_R8_UNORM;
		td.SampleDesc.Count = 1;
		td.Usage = D3D11_USAGE_DEFAULT;
		td.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
		ASSERT_TRUE(SUCCEEDED(device_->CreateTexture2D(&td, nullptr, texture_.put())));
		// The staging copy reuses the description but drops every binding and adds CPU read
		// access, which D3D11 requires for a texture that will be mapped for reading.
		td.Usage = D3D11_USAGE_STAGING;
		td.BindFlags = 0;
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		ASSERT_TRUE(SUCCEEDED(device_->CreateTexture2D(&td, nullptr, staging_.put())));
	}

	std::vector<uint8_t>
	read_back()
	{
		// The default-usage texture cannot be mapped, so its contents are first copied on the GPU
		// into the staging twin.
		context_->CopyResource(staging_.get(), texture_.get());
		D3D11_MAPPED_SUBRESOURCE m{};
		// It is prefilled with 0xEE, a byte that no row expects, so a failed map still makes the
		// comparison fail.
		std::vector<uint8_t> out(k_w * k_h, 0xEE);
		if (FAILED(context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &m))) {
			ADD_FAILURE() << "map";
			return out;
		}
		for (UINT y = 0; y < k_h; y++) {
			// Mapped rows are RowPitch bytes apart, which can be more than k_w, so each row is
			// copied on its own.
			memcpy(&out[y * k_w], static_cast<const uint8_t *>(m.pData) + y * m.RowPitch, k_w);
		}
		context_->Unmap(staging_.get(), 0);
		return out;
	}

	// Members are destroyed in reverse order, so staging and texture are released before context
	// and device.
	com_ref<ID3D11Device> device_;
	com_ref<ID3D11DeviceContext> context_;
	com_ref<ID3D11Texture2D> texture_;
	com_ref<ID3D11Texture2D> staging_;
};

TEST_F(R8Fill, RectanglesGetTheirValueAndNothingElseChanges)
{
	struct fill
	{
		kvb_rect r;
		float value;
	};
	struct row
	{
		const char *label;
		std::vector<fill> fills;
	};
	const row rows[] = {
	    {"whole, then a hole", {{{0, 0, 16, 8}, 1.0f}, {{2, 3, 4, 2}, 0.0f}}},
	    {"a rectangle on the far corner", {{{0, 0, 16, 8}, 0.0f}, {{12, 6, 4, 2}, 0.5f}}},
	    {"overlapping rectangles, the later wins", {{{0, 0, 16, 8}, 0.25f}, {{0, 0, 8, 8}, 0.75f}, {{4, 2, 8, 4}, 1.0f}}},
	    {"values beyond 0..1 are clamped", {{{0, 0, 16, 8}, 2.0f}, {{1, 1, 3, 3}, -1.0f}}},
	    {"an empty or negative rectangle writes nothing",
	     {{{0, 0, 16, 8}, 0.5f}, {{3, 3, 0, 2}, 1.0f}, {{3, 3, 2, -1}, 1.0f}, {{-1, 0, 2, 2}, 1.0f}}},
	};
	for (const row &r : rows) {
		// The fill record starts zeroed, and only the context and the texture are set before the
		// first rectangle.
		d3d_r8_fill f{};
		f.context = context_.get();
		f.texture = texture_.get();
		// Every row opens with a whole-texture fill, so what the previous row left behind never
		// shows in the read-back.
		std::vector<uint8_t> want(k_w * k_h, 0);
		for (const fill &x : r.fills) {
			d3d_r8_fill_rect(&f, &x.r, x.value);
			// The model skips any rectangle with a negative origin or a non-positive size, even
			// {-1, 0, 2, 2}, which partly overlaps the texture. The helper is expected to write
			// nothing for these.
			if (x.r.x < 0 || x.r.y < 0 || x.r.w <= 0 || x.r.h <= 0) {
				continue;
			}
			// For {2, 3, 4, 2} this sets columns 2 to 5 of rows 3 and 4: eight bytes.
			for (int y = x.r.y; y < x.r.y + x.r.h; y++) {
				for (int c = x.r.x; c < x.r.x + x.r.w; c++) {
					want[y * k_w + c] = d3d_r8_fill_byte(x.value);
				}
			}
		}
		// Rejected rectangles must not set failed; only the bytes they leave alone are checked.
		EXPECT_FALSE(f.failed) << r.label;
		// The bytes pointer must be null after finish, and the texture is read back only after
		// that.
		d3d_r8_fill_finish(&f);
		EXPECT_EQ(f.bytes, nullptr) << r.label;
		EXPECT_EQ(read_back(), want) << r.label;
	}
}

TEST(R8FillByte, ValuesRoundToTheNearestStep)
{
	struct row
	{
		float value;
		uint8_t want;
	};
	// Rounding to nearest gives 0.5 * 255 = 127.5 as 128 and 0.25 * 255 = 63.75 as 64.
	// Out-of-range values clamp, and NaN gives 0.
	const row rows[] = {{0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {0.25f, 64}, {-3.0f, 0}, {7.0f, 255}, {NAN, 0}};
	for (const row &r : rows) {
		EXPECT_EQ(d3d_r8_fill_byte(r.value), r.want) << r.value;
	}
}

// Each description creates a texture, and the texture is what was asked for:
// one mip, one slice, one sample and no flags beyond the usage, the binding
// and the CPU access a caller adds on top (staging and dynamic textures).
TEST(TextureDesc, CreatesThePlainTextureAskedFor)
{
	struct row
	{
		const char *label;
		uint32_t width, height;
		DXGI_FORMAT format;
		D3D11_USAGE usage;
		UINT bind;
		UINT cpu; // set by the caller after the helper
	} const rows[] = {
	    {"sampled copy", 64, 32, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0},
	    {"render target", 17, 5, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0},
	    {"mask raster", 33, 9, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT,
	     D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE, 0},
	    {"unbound default", 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_DEFAULT, 0, 0},
	    {"dynamic", 16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE,
	     D3D11_CPU_ACCESS_WRITE},
	    {"staging read-back", 4, 4, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ},
	};
	auto dc = hvn::d3d::createDevice(nullptr, U_LOGGING_INFO);
	ASSERT_TRUE(dc.first);
	for (const row &r : rows) {
		D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(r.width, r.height, r.format, r.usage, r.bind);
		// The helper leaves CPU access at 0; rows that need it add it afterwards, as a caller does
		// for staging or dynamic textures.
		EXPECT_EQ(d.CPUAccessFlags, 0u) << r.label;
		d.CPUAccessFlags = r.cpu;
		com_ref<ID3D11Texture2D> texture;
		// An ASSERT here ends the whole test, because later rows would be checked against a
		// texture that was never created.
		ASSERT_TRUE(SUCCEEDED(dc.first->CreateTexture2D(&d, nullptr, texture.put()))) << r.label;
		D3D11_TEXTURE2D_DESC got{};
		texture->GetDesc(&got);
		EXPECT_EQ(got.Width, r.width) << r.label;
		EXPECT_EQ(got.Height, r.height) << r.label;
		EXPECT_EQ(got.MipLevels, 1u) << r.label;
		EXPECT_EQ(got.ArraySize, 1u) << r.label;
		EXPECT_EQ(got.Format, r.format) << r.label;
		EXPECT_EQ(got.SampleDesc.Count, 1u) << r.label;
		EXPECT_EQ(got.SampleDesc.Quality, 0u) << r.label;
		EXPECT_EQ(got.Usage, r.usage) << r.label;
		EXPECT_EQ(got.BindFlags, r.bind) << r.label;
		EXPECT_EQ(got.CPUAccessFlags, r.cpu) << r.label;
		EXPECT_EQ(got.MiscFlags, 0u) << r.label;
	}
}

// Each description makes a window swap chain, and the chain is what was asked
// for: the size, format, buffer count and alpha mode of the caller, one
// sample, render-target output, stretched flip-discard and no stereo. The
// platform reports an unspecified alpha mode of a window chain as ignored and
// keeps no frame-latency waitable object (nor its flag), so the flags are
// checked on the description itself.
TEST(SwapChainDesc, CreatesTheFlipChainAskedFor)
{
	struct row
	{
		const char *label;
		uint32_t width, height;
		DXGI_FORMAT format;
		UINT buffers;
		DXGI_ALPHA_MODE alpha;
		UINT flags;
		DXGI_ALPHA_MODE reported_alpha;
	} const rows[] = {
	    {"window chain", 96, 64, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_IGNORE, 0, DXGI_ALPHA_MODE_IGNORE},
	    {"late-weave chain", 40, 24, DXGI_FORMAT_R8G8B8A8_UNORM, 3, DXGI_ALPHA_MODE_IGNORE,
	     DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT, DXGI_ALPHA_MODE_IGNORE},
	    {"unspecified alpha", 33, 17, DXGI_FORMAT_B8G8R8A8_UNORM, 2, DXGI_ALPHA_MODE_UNSPECIFIED, 0,
	     DXGI_ALPHA_MODE_IGNORE},
	};
	auto dc = hvn::d3d::createDevice(nullptr, U_LOGGING_INFO);
	ASSERT_TRUE(dc.first);
	com_ref<IDXGIDevice> dxgi;
	// Going from the device to its IDXGIDevice, its adapter and that adapter's factory means the
	// swap chain comes from the factory that owns the device's adapter.
	ASSERT_TRUE(SUCCEEDED(dc.first->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put()))));
	com_ref<IDXGIAdapter> adapter;
	ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(adapter.put())));
	com_ref<IDXGIFactory2> factory;
	ASSERT_TRUE(SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void **>(factory.put()))));
	for (const row &r : rows) {
		const DXGI_SWAP_CHAIN_DESC1 d = d3d_swap_chain_desc1(r.width, r.height, r.format, r.buffers, r.alpha, r.flags);
		// Flags and alpha mode are checked on the description before creation, since the created
		// chain does not report them back as they were given.
		EXPECT_EQ(d.Flags, r.flags) << r.label;
		EXPECT_EQ(d.AlphaMode, r.alpha) << r.label;
		// A popup window of the predefined STATIC class, sized like the chain, is all
		// CreateSwapChainForHwnd needs as a target.
		HWND hwnd = CreateWindowExA(0, "STATIC", r.label, WS_POPUP, 0, 0, static_cast<int>(r.width),
		                            static_cast<int>(r.height), nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
		ASSERT_NE(hwnd, nullptr) << r.label;
		com_ref<IDXGISwapChain1> chain;
		const HRESULT hr = factory->CreateSwapChainForHwnd(dc.first.get(), hwnd, &d, nullptr, nullptr, chain.put());
		EXPECT_TRUE(SUCCEEDED(hr)) << r.label << " hr=0x" << std::hex << static_cast<unsigned long>(hr);
		if (SUCCEEDED(hr)) {
			DXGI_SWAP_CHAIN_DESC1 got{};
			EXPECT_TRUE(SUCCEEDED(chain->GetDesc1(&got))) << r.label;
			EXPECT_EQ(got.Width, r.width) << r.label;
			EXPECT_EQ(got.Height, r.height) << r.label;
			EXPECT_EQ(got.Format, r.format) << r.label;
			EXPECT_FALSE(got.Stereo) << r.label;
			EXPECT_EQ(got.SampleDesc.Count, 1u) << r.label;
			EXPECT_EQ(got.SampleDesc.Quality, 0u) << r.label;
			EXPECT_NE(got.BufferUsage & DXGI_USAGE_RENDER_TARGET_OUTPUT, 0u) << r.label;
			EXPECT_EQ(got.BufferCount, r.buffers) << r.label;
			EXPECT_EQ(got.Scaling, DXGI_SCALING_STRETCH) << r.label;
			EXPECT_EQ(got.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD) << r.label;
			EXPECT_EQ(got.AlphaMode, r.reported_alpha) << r.label;
		}
		// The chain is released before DestroyWindow, so it never outlives the window it presents
		// to.
		chain = {};
		DestroyWindow(hwnd);
	}
}

} // namespace
