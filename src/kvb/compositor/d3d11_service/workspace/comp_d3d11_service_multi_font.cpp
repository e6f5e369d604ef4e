// The text atlas of the workspace chrome (comp_d3d11_service_multi.h):
// the printable ASCII range drawn once by DirectWrite and Direct2D, or from
// an 8 x 16 bitmap font when DirectWrite cannot give a text format.
#include "comp_d3d11_service_multi.h"

#include "d3d_texture_desc.h"
#include "u_logging.h"

#include <d2d1.h>
#include <dwrite.h>

#include <stb_truetype.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
// The runtime's embedded monospace font (the HUD's).
extern const unsigned char u_hud_font_ttf[];
extern const size_t u_hud_font_ttf_size;
}

namespace {

// Read by directwrite::open at each atlas creation and written by
// multi_compositor_font_allow_directwrite. When it is false, open fails at once and the atlas is
// built from the bitmap font.
std::atomic<bool> g_directwrite_allowed{true};

// This is the family handed to CreateTextFormat. The success log in
// multi_compositor_create_font_atlas spells the same name out by hand.
const wchar_t kFamily[] = L"Segoe UI";

using dwrite_create_fn = HRESULT(WINAPI *)(DWRITE_FACTORY_TYPE, REFIID, IUnknown **);
using d2d_create_fn = HRESULT(WINAPI *)(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS *, void **);

// A function of a library loaded at run time, by name.
template <typename F>
F
proc(HMODULE module, const char *name)
{
	// A library that failed to load yields null here, so callers test one pointer for both the
	// missing library and the missing export.
	if (module == nullptr) {
		return nullptr;
	}
	FARPROC p = GetProcAddress(module, name);
	F f = nullptr;
	static_assert(sizeof(f) == sizeof(p), "function pointers of one size");
	// Copying the bytes turns the FARPROC into the typed pointer without a cast between unrelated
	// function types. The static_assert above guarantees the sizes match.
	memcpy(&f, &p, sizeof(f));
	return f;
}

// DirectWrite's factory and the chrome's text format, loaded at run time.
struct directwrite
{
	// Stays loaded for the struct's lifetime, even when open fails after LoadLibraryW, and the
	// destructor frees it.
	HMODULE module = nullptr;
	com_ref<IDWriteFactory> factory;
	com_ref<IDWriteTextFormat> format;

	// The COM objects are released before FreeLibrary because their code lives in the library
	// being unloaded.
	~directwrite()
	{
		format.reset();
		factory.reset();
		if (module != nullptr) {
			FreeLibrary(module);
		}
	}

	// False when DirectWrite is disallowed, the library or its export is missing, or either the
	// factory or the format cannot be made. Callers use factory and format only after a true
	// result.
	bool
	open()
	{
		if (!g_directwrite_allowed.load()) {
			return false;
		}
		module = LoadLibraryW(L"dwrite.dll");
		auto create = proc<dwrite_create_fn>(module, "DWriteCreateFactory");
		if (create == nullptr ||
		    FAILED(create(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
		                  reinterpret_cast<IUnknown **>(factory.put())))) {
			return false;
		}
		return SUCCEEDED(factory->CreateTextFormat(kFamily, nullptr, DWRITE_FONT_WEIGHT_NORMAL,
		                                           DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
		                                           static_cast<float>(SVC_FONT_DW_SIZE), L"en-us", format.put()));
	}

	// Lays out the single character ch in a max_w by max_h box. On failure it returns an empty
	// reference, and callers test for that.
	com_ref<IDWriteTextLayout>
	layout(wchar_t ch, float max_w, float max_h)
	{
		com_ref<IDWriteTextLayout> l;
		if (FAILED(factory->CreateTextLayout(&ch, 1, format.get(), max_w, max_h, l.put()))) {
			l.reset();
		}
		return l;
	}
};

// Draws every glyph into the atlas through Direct2D; false when the atlas
// cannot be a Direct2D target.
bool
draw_directwrite(directwrite &dw, ID3D11Texture2D *atlas, const svc_font_layout &layout)
{
	// Direct2D draws into the D3D11 texture through its DXGI surface interface, and the DXGI
	// surface render target is created from that surface.
	com_ref<IDXGISurface> surface;
	if (FAILED(atlas->QueryInterface(__uuidof(IDXGISurface), reinterpret_cast<void **>(surface.put())))) {
		return false;
	}
	// d2d1.dll is loaded for this call only. The inner block releases the factory, target and
	// brush before FreeLibrary below unloads their code.
	HMODULE d2d = LoadLibraryW(L"d2d1.dll");
	auto create = proc<d2d_create_fn>(d2d, "D2D1CreateFactory");
	bool ok = false;
	{
		com_ref<ID2D1Factory> factory;
		com_ref<ID2D1RenderTarget> target;
		com_ref<ID2D1SolidColorBrush> brush;
		const D2D1_COLOR_F white = {1.0f, 1.0f, 1.0f, 1.0f};
		D2D1_RENDER_TARGET_PROPERTIES props = {};
		props.type = D2D1_RENDER_TARGET_TYPE_DEFAULT;
		// Matches the atlas's R8G8B8A8_UNORM format. With premultiplied alpha, the white brush's
		// coverage ends up in the alpha channel.
		props.pixelFormat.format = DXGI_FORMAT_R8G8B8A8_UNORM;
		props.pixelFormat.alphaMode = D2D1_ALPHA_MODE_PREMULTIPLIED;
		props.usage = D2D1_RENDER_TARGET_USAGE_NONE;
		props.minLevel = D2D1_FEATURE_LEVEL_DEFAULT;
		if (create != nullptr &&
		    SUCCEEDED(create(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
		                     reinterpret_cast<void **>(factory.put()))) &&
		    SUCCEEDED(factory->CreateDxgiSurfaceRenderTarget(surface.get(), &props, target.put())) &&
		    SUCCEEDED(target->CreateSolidColorBrush(&white, nullptr, brush.put()))) {
			target->BeginDraw();
			// Transparent black, so every pixel no glyph covers has zero alpha.
			target->Clear(D2D1_COLOR_F{0.0f, 0.0f, 0.0f, 0.0f});
			float x = 0.0f;
			// Glyph i is code point 32 + i and starts at the sum of the earlier advances; with
			// advances 5 and 7, glyph 2 starts at x = 12. A glyph whose layout fails leaves its
			// span empty but still moves x, so later glyphs keep their positions.
			for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
				com_ref<IDWriteTextLayout> l =
				    dw.layout(static_cast<wchar_t>(32 + i), layout.advance[i], static_cast<float>(SVC_FONT_DW_HEIGHT));
				if (l) {
					target->DrawTextLayout(D2D1_POINT_2F{x, 2.0f}, l.get(), brush.get(), D2D1_DRAW_TEXT_OPTIONS_NONE);
				}
				x += layout.advance[i];
			}
			// Only EndDraw's result decides success. The draw calls before it report no errors of
			// their own.
			ok = SUCCEEDED(target->EndDraw());
		}
	}
	if (d2d != nullptr) {
		FreeLibrary(d2d);
	}
	return ok;
}

} // namespace

/*
 * The bitmap font.
 */

bool
svc_bitmap_font_glyphs(uint8_t out[SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H])
{
	// Rasterised once from the embedded font: each glyph fitted into its
	// 8 x 16 cell on a common baseline, one bit per pixel.
	static uint8_t glyphs[SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H];
	// Success is made once; a failure is stored as -1 and never retried, so later calls just zero
	// out and return false.
	static std::atomic<int> state{0}; // 0 not made, 1 made, -1 failed
	static std::mutex lock;
	// Every call runs under the lock, so the first rasterisation finishes before any caller copies
	// glyphs.
	std::lock_guard<std::mutex> guard(lock);
	if (state.load() == 0) {
		stbtt_fontinfo font;
		const int offset = stbtt_GetFontOffsetForIndex(u_hud_font_ttf, 0);
		if (offset < 0 || !stbtt_InitFont(&font, u_hud_font_ttf, offset)) {
			state = -1;
		} else {
			int ascent = 0, descent = 0, gap = 0, advance = 0, lsb = 0;
			stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
			stbtt_GetCodepointHMetrics(&font, 'M', &advance, &lsb);
			// Scaled for a 15-pixel height. If the scaled advance of 'M' is wider than the cell,
			// scale shrinks so 'M' spans exactly the cell width. For example, an advance of 1200
			// units at scale 0.01 gives 12 px, so scale becomes 8 / 1200.
			float scale = stbtt_ScaleForPixelHeight(&font, 15.0f);
			if (advance > 0 && advance * scale > SVC_FONT_BITMAP_CELL_W) {
				scale = static_cast<float>(SVC_FONT_BITMAP_CELL_W) / static_cast<float>(advance);
			}
			// The bitmap box's y0 is measured from the baseline, negative above it, so the cell
			// row below is baseline + y0 + y.
			const int baseline = static_cast<int>(std::lround(ascent * scale)) + 1;
			memset(glyphs, 0, sizeof(glyphs));
			for (int i = 0; i < SVC_FONT_GLYPHS; i++) {
				const int ch = 32 + i;
				int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
				stbtt_GetCodepointBitmapBox(&font, ch, scale, scale, &x0, &y0, &x1, &y1);
				const int w = x1 - x0, h = y1 - y0;
				// Glyphs with an empty box, such as the space, keep an all-zero cell.
				if (w <= 0 || h <= 0) {
					continue;
				}
				uint8_t grey[64 * 64] = {};
				// Glyphs are clipped to the 64 x 64 scratch bitmap, whose stride is 64.
				const int gw = w < 64 ? w : 64, gh = h < 64 ? h : 64;
				stbtt_MakeCodepointBitmap(&font, grey, gw, gh, 64, scale, scale, ch);
				// Centres the glyph across the cell; a 5-pixel-wide glyph gets left = 1. A glyph
				// wider than the cell gives a negative left, and the column test below drops the
				// pixels that fall outside.
				const int left = (SVC_FONT_BITMAP_CELL_W - gw) / 2;
				for (int y = 0; y < gh; y++) {
					const int row = baseline + y0 + y;
					if (row < 0 || row >= SVC_FONT_BITMAP_CELL_H) {
						continue;
					}
					for (int x = 0; x < gw; x++) {
						const int col = left + x;
						// Coverage of 112 or more out of 255 sets the bit. Bit 7 (0x80) is the
						// leftmost column.
						if (col >= 0 && col < SVC_FONT_BITMAP_CELL_W && grey[y * 64 + x] >= 112) {
							glyphs[i * SVC_FONT_BITMAP_CELL_H + row] |= static_cast<uint8_t>(0x80u >> col);
						}
					}
				}
			}
			state = 1;
		}
	}
	// On failure the caller still gets a defined, all-zero glyph table.
	if (state.load() != 1) {
		memset(out, 0, SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H);
		return false;
	}
	memcpy(out, glyphs, sizeof(glyphs));
	return true;
}

namespace {

// Builds an immutable atlas from the bitmap glyphs, replacing any atlas and view held by mc. The
// metrics in mc are updated only when both are made.
bool
create_bitmap_atlas(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	const svc_font_layout l = svc_rule_font_layout_bitmap();
	uint8_t glyphs[SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H];
	if (!svc_bitmap_font_glyphs(glyphs)) {
		U_LOG_E("Multi-comp: the bitmap font could not be made; the output goes on without text");
		return false;
	}
	// Glyph j occupies columns 8j to 8j+7; a set bit is opaque white.
	std::vector<uint32_t> pixels(static_cast<size_t>(l.atlas_w) * l.atlas_h, 0u);
	for (uint32_t j = 0; j < SVC_FONT_GLYPHS; j++) {
		for (uint32_t row = 0; row < SVC_FONT_BITMAP_CELL_H; row++) {
			const uint8_t bits = glyphs[j * SVC_FONT_BITMAP_CELL_H + row];
			for (uint32_t col = 0; col < SVC_FONT_BITMAP_CELL_W; col++) {
				if ((bits & (0x80u >> col)) != 0) {
					pixels[row * l.atlas_w + j * SVC_FONT_BITMAP_CELL_W + col] = 0xFFFFFFFFu;
				}
			}
		}
	}
	const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(l.atlas_w, l.atlas_h, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                                  D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE);
	// The row pitch is atlas_w × 4 bytes, the tight width of the pixel vector. An immutable
	// texture must receive its pixels at creation.
	D3D11_SUBRESOURCE_DATA init = {pixels.data(), l.atlas_w * 4u, 0};
	mc->font_atlas_srv.reset();
	mc->font_atlas.reset();
	HRESULT hr = sys->device->CreateTexture2D(&d, &init, mc->font_atlas.put());
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateShaderResourceView(mc->font_atlas.get(), nullptr, mc->font_atlas_srv.put());
	}
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "multi_compositor_ensure_output/font_atlas");
		U_LOG_E("Multi-comp: failed to create font atlas texture (hr=0x%08X)", static_cast<unsigned>(hr));
		mc->font_atlas_srv.reset();
		mc->font_atlas.reset();
		return false;
	}
	for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
		mc->glyph_advance[i] = l.advance[i];
	}
	mc->font_cell_w = l.cell_w;
	// The atlas is a single row of glyphs, so its height is also the cell height.
	mc->font_cell_h = l.atlas_h;
	mc->font_atlas_w = l.atlas_w;
	mc->font_atlas_h = l.atlas_h;
	return true;
}

} // namespace

void
multi_compositor_font_allow_directwrite(bool allowed)
{
	// Takes effect at the next atlas creation; an existing atlas is kept.
	g_directwrite_allowed = allowed;
}

bool
multi_compositor_create_font_atlas(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	// The existing atlas is reused, so repeated calls are cheap. Only the texture is checked, not
	// the view.
	if (mc->font_atlas) {
		return true;
	}
	try {
		directwrite dw;
		const bool have_format = dw.open();
		// Measured in a 1000 × 1000 box, so no character wraps. Including trailing whitespace
		// gives the space a width; a failed layout or failed metrics call counts as 0.
		float widths[SVC_FONT_GLYPHS] = {};
		if (have_format) {
			for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
				com_ref<IDWriteTextLayout> l = dw.layout(static_cast<wchar_t>(32 + i), 1000.0f, 1000.0f);
				DWRITE_TEXT_METRICS m = {};
				widths[i] = l && SUCCEEDED(l->GetMetrics(&m)) ? m.widthIncludingTrailingWhitespace : 0.0f;
			}
		}
		if (!have_format) {
			U_LOG_W("Multi-comp: DirectWrite unavailable, using bitmap font fallback");
			return create_bitmap_atlas(sys, mc);
		}
		const svc_font_layout l = svc_rule_font_layout(widths);
		// Default usage with render-target binding is what lets Direct2D draw into the texture.
		// The bitmap path instead uses an immutable, shader-only texture.
		const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(l.atlas_w, l.atlas_h, DXGI_FORMAT_R8G8B8A8_UNORM,
		                                                  D3D11_USAGE_DEFAULT,
		                                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
		HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, mc->font_atlas.put());
		if (FAILED(hr)) {
			service_note_device_lost(sys, hr, "multi_compositor_ensure_output/font_atlas");
			U_LOG_E("Multi-comp: failed to create font atlas texture (hr=0x%08X)", static_cast<unsigned>(hr));
			mc->font_atlas.reset();
			return false;
		}
		bool drawn = false;
		{
			// Direct2D draws through the service's device here, so the draw is serialised with the
			// other users of the context lock.
			svc_context_lock guard(sys);
			drawn = draw_directwrite(dw, mc->font_atlas.get(), l);
		}
		if (!drawn) {
			// The service device gives Direct2D no surface (no BGRA support):
			// the bitmap font draws the same text.
			U_LOG_W("Multi-comp: Direct2D cannot draw into the font atlas; using bitmap font fallback");
			// The DirectWrite texture is dropped first; create_bitmap_atlas makes its own texture
			// and sets the metrics.
			mc->font_atlas.reset();
			return create_bitmap_atlas(sys, mc);
		}
		hr = sys->device->CreateShaderResourceView(mc->font_atlas.get(), nullptr, mc->font_atlas_srv.put());
		if (FAILED(hr)) {
			U_LOG_E("Multi-comp: failed to create font atlas texture (hr=0x%08X)", static_cast<unsigned>(hr));
			mc->font_atlas.reset();
			return false;
		}
		for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
			mc->glyph_advance[i] = l.advance[i];
		}
		mc->font_cell_w = l.cell_w;
		mc->font_cell_h = l.atlas_h;
		mc->font_atlas_w = l.atlas_w;
		mc->font_atlas_h = l.atlas_h;
		U_LOG_W("Multi-comp: DirectWrite font atlas created (%ux%u, Segoe UI %upx)", l.atlas_w,
		        static_cast<unsigned>(SVC_FONT_DW_HEIGHT), static_cast<unsigned>(SVC_FONT_DW_SIZE));
		return true;
	} catch (...) {
		U_LOG_E("multi_compositor_create_font_atlas: caught an exception");
		mc->font_atlas_srv.reset();
		mc->font_atlas.reset();
		return false;
	}
}
