// Captures and diagnostic probes of the D3D11 native compositor (see
// comp_d3d11_capture.h). Every entry here runs on the presenting thread
// under the compositor mutex and catches what C++ may throw: a failed probe
// is logged and the frame goes on.
#include "comp_d3d11_capture.h"

#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "util/u_switch.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

#include <stb_image_write.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

// Read once per process; when set, every capture keeps the texture's own alpha instead of forcing
// each pixel opaque.
DEBUG_GET_ONCE_BOOL_OPTION(raw_alpha, "HVN_ATLAS_CAPTURE_RAW_ALPHA", false)

using hvn::d3d::com_release;

namespace {

// How a 4-byte format's bytes map to RGBA; false for other formats.
bool
rgba8_layout(DXGI_FORMAT format, bool *out_bgra)
{
	// Typeless, sRGB and UINT variants share the byte order of their UNORM forms, so only the
	// position of red and blue matters here; X8 formats read back with their padding byte in the
	// alpha slot.
	switch (format) {
	case DXGI_FORMAT_R8G8B8A8_TYPELESS:
	case DXGI_FORMAT_R8G8B8A8_UNORM:
	case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
	case DXGI_FORMAT_R8G8B8A8_UINT: *out_bgra = false; return true;
	case DXGI_FORMAT_B8G8R8A8_UNORM:
	case DXGI_FORMAT_B8G8R8X8_UNORM:
	case DXGI_FORMAT_B8G8R8A8_TYPELESS:
	case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
	case DXGI_FORMAT_B8G8R8X8_TYPELESS:
	case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB: *out_bgra = true; return true;
	default: return false;
	}
}

// The top-left width x height of texture read back as packed RGBA8 rows.
// width and height must not exceed the texture.
bool
read_rgba8(ID3D11Device *device,
           ID3D11DeviceContext *context,
           ID3D11Texture2D *texture,
           uint32_t width,
           uint32_t height,
           std::vector<uint8_t> *out)
{
	// The source format decides both whether read-back is possible and whether red and blue must
	// be swapped; the staging copy uses the same format, so CopySubresourceRegion needs no
	// conversion.
	D3D11_TEXTURE2D_DESC td;
	texture->GetDesc(&td);
	bool bgra = false;
	if (!rgba8_layout(td.Format, &bgra)) {
		U_LOG_W("D3D11 read-back: format %u is not an 8-bit RGBA format", (unsigned)td.Format);
		return false;
	}
	// The staging texture is only width x height, so the copy box below starts at the source
	// origin and must fit inside both textures.
	D3D11_TEXTURE2D_DESC sd = d3d_texture2d_desc(width, height, td.Format, D3D11_USAGE_STAGING, 0);
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ID3D11Texture2D *staging = nullptr;
	HRESULT hr = device->CreateTexture2D(&sd, nullptr, &staging);
	if (FAILED(hr)) {
		U_LOG_W("D3D11 read-back: staging texture %ux%u not created: 0x%08x", width, height, (unsigned)hr);
		return false;
	}
	D3D11_BOX box = {0, 0, 0, width, height, 1};
	// Copy and Map run on the same immediate context; Map with D3D11_MAP_READ waits for the copy
	// to finish.
	context->CopySubresourceRegion(staging, 0, 0, 0, 0, texture, 0, &box);
	D3D11_MAPPED_SUBRESOURCE map = {};
	hr = context->Map(staging, 0, D3D11_MAP_READ, 0, &map);
	if (FAILED(hr)) {
		U_LOG_W("D3D11 read-back: map failed: 0x%08x", (unsigned)hr);
		staging->Release();
		return false;
	}
	// RowPitch can be larger than width * 4, so each row is copied on its own into a packed
	// buffer; for example, width 1000 gives 4000-byte rows even when RowPitch is 4096.
	const size_t row = (size_t)width * 4;
	out->resize(row * height);
	for (uint32_t y = 0; y < height; y++) {
		const uint8_t *src = (const uint8_t *)map.pData + (size_t)y * map.RowPitch;
		uint8_t *dst = out->data() + row * y;
		memcpy(dst, src, row);
		// Swapping bytes 0 and 2 turns BGRA into RGBA in place: B,G,R,A = 10,20,30,255 becomes
		// 30,20,10,255.
		if (bgra) {
			for (uint32_t x = 0; x < width; x++) {
				uint8_t t = dst[x * 4];
				dst[x * 4] = dst[x * 4 + 2];
				dst[x * 4 + 2] = t;
			}
		}
	}
	// The staging texture is unmapped and released on every successful path; none is kept between
	// calls.
	context->Unmap(staging, 0);
	staging->Release();
	return true;
}

// The texture behind a view (one reference), or null.
ID3D11Texture2D *
texture_of(ID3D11View *view)
{
	if (view == nullptr) {
		return nullptr;
	}
	ID3D11Resource *res = nullptr;
	// GetResource adds a reference to res, which is dropped once the Texture2D interface, holding
	// its own reference, has been asked for.
	view->GetResource(&res);
	ID3D11Texture2D *tex = nullptr;
	if (res != nullptr) {
		// QueryInterface leaves tex null when the resource is not a 2D texture, so the caller sees
		// null.
		res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)&tex);
		res->Release();
	}
	return tex;
}

// The target's back buffer (one reference) and its size, or null.
ID3D11Texture2D *
back_buffer(struct comp_d3d11_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	// Offscreen sessions have no target, and a zero-size target has nothing to read.
	if (c->target == nullptr) {
		return nullptr;
	}
	comp_d3d11_target_get_size(c->target, out_w, out_h);
	if (*out_w == 0 || *out_h == 0) {
		return nullptr;
	}
	// The getter's pointer is borrowed; the AddRef lets every caller release the result the same
	// way, including through com_release on null.
	ID3D11Texture2D *bb = comp_d3d11_target_get_rtv(c->target);
	if (bb != nullptr) {
		bb->AddRef();
	}
	return bb;
}

// "<TEMP>\name"; false when TEMP is unset or the path does not fit.
bool
temp_path(const char *name, char *out, size_t size)
{
	char temp[MAX_PATH];
	// GetEnvironmentVariableA returns the length without the terminator on success and the needed
	// size when the buffer is too small, so n >= sizeof(temp) means the value did not fit.
	const DWORD n = GetEnvironmentVariableA("TEMP", temp, sizeof(temp));
	if (n == 0 || n >= sizeof(temp)) {
		return false;
	}
	// snprintf returns the length it wanted; a value at or above size means the path was cut, and
	// it is refused rather than used.
	const int w = snprintf(out, size, "%s\\%s", temp, name);
	return w > 0 && (size_t)w < size;
}

bool
file_exists(const char *path)
{
	return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

const char *
weave_kind(bool repaint)
{
	return repaint ? "repaint" : "app";
}

// Only orders that came through the capture mailbox report back, with 1 or 0; every order, served
// or failed, is cleared so no later dispatch serves it again.
void
finish_order(struct comp_d3d11_compositor *c, bool ok)
{
	struct u_atlas_capture_order *o = &c->capture;
	if (o->from_request && c->capture_mailbox_ok) {
		mcp_capture_mailbox_complete(&c->capture_mailbox, o->request_sequence, ok ? 1 : 0);
	}
	o->requested = 0;
	o->from_request = 0;
}

// Woven capture: armed for the app frame and the repaint by one trigger.
std::atomic<bool> g_woven_armed_app{false};
// One flag per weave kind, so one trigger file yields at most one app capture and one repaint
// capture, in whichever order they come.
std::atomic<bool> g_woven_armed_repaint{false};

// Repaint hash, process-wide.
std::atomic<uint64_t> g_reproductions{0};
// Process-wide, shared by every compositor: comparisons counts repaints compared with an app
// frame, reproductions those whose hash matched, mismatches the rest, and structural the
// mismatches judged structural.
std::atomic<uint64_t> g_mismatches{0};
std::atomic<uint64_t> g_structural{0};
std::atomic<uint64_t> g_comparisons{0};
std::atomic<uint64_t> g_dropouts{0};
// Set by the first structural mismatch that writes its pair; exchange lets only one caller write
// it.
std::atomic<bool> g_pair_dumped{false};

// Each switch is read once per process, and only an exact value of 1 turns it on.
DEBUG_GET_ONCE_SWITCH(weave_probe, "HVN_WEAVE_PROBE", U_SWITCH_ON_IF_EXACTLY_1, false)
DEBUG_GET_ONCE_SWITCH(zone_blink_probe, "HVN_ZONE_BLINK_PROBE", U_SWITCH_ON_IF_EXACTLY_1, false)

bool
weave_probe_enabled()
{
	return debug_get_switch_weave_probe();
}

bool
blink_probe_enabled()
{
	return debug_get_switch_zone_blink_probe();
}

bool
write_png(const char *path, uint32_t w, uint32_t h, const uint8_t *rgba)
{
	// The stride w * 4 matches the packed rows that read_rgba8 and the resampler produce.
	return stbi_write_png(path, (int)w, (int)h, 4, rgba, (int)(w * 4)) != 0;
}

void
dump_pair(const struct d3d11_probe_state *s, uint32_t w, uint32_t h)
{
	// Each buffer holds the TEMP value capped by temp_path plus the file name; both paths must
	// resolve or nothing is written, and the caller has already checked that both pixel sets have
	// the same size.
	char app[MAX_PATH + 32];
	char rep[MAX_PATH + 32];
	if (!temp_path("hash_app.png", app, sizeof(app)) || !temp_path("hash_repaint.png", rep, sizeof(rep))) {
		return;
	}
	write_png(app, w, h, s->app_pixels.data());
	write_png(rep, w, h, s->repaint_pixels.data());
	U_LOG_W("#868 hash: dumped first mismatching pair -> %s / %s", app, rep);
}

void
repaint_hash(struct comp_d3d11_compositor *c, bool repaint, int32_t bail_code)
{
	// Reads the back buffer after the composite: an app weave records the reference hash and
	// pixels, and a repaint is compared with the latest app weave.
	uint32_t w = 0;
	uint32_t h = 0;
	ID3D11Texture2D *bb = back_buffer(c, &w, &h);
	if (bb == nullptr) {
		return;
	}
	struct d3d11_probe_state *s = &c->probes;
	std::vector<uint8_t> &keep = repaint ? s->repaint_pixels : s->app_pixels;
	// The kept buffer is zero-filled to the full target size first, because d3d11_readback_hash
	// writes only the area the texture covers.
	keep.assign((size_t)w * h * 4, 0);
	const uint64_t hash = d3d11_readback_hash(d3d11_out_device(c), d3d11_out_context(c), bb, w, h, keep.data());
	bb->Release();
	// 0 means nothing was read; the cleared buffer then fails the size check of any later
	// comparison against it.
	if (hash == 0) {
		keep.clear();
		return;
	}
	// weaves counts only successful read-backs and is passed to the dropout detector as its frame
	// number.
	s->weaves++;

	// Dropout detector on the kept pixels.
	struct d3d11_dropout_hit hits[D3D11_PROBE_CELLS];
	const uint32_t n = d3d11_dropout_observe(&s->dropout, keep.data(), w, h, s->weaves, hits);
	for (uint32_t i = 0; i < n; i++) {
		const uint64_t total = g_dropouts.fetch_add(1) + 1;
		U_LOG_W("#876 DROPOUT: cell(%u,%u) [%s] lum %.1f -> %.1f (%.0f%%) (%s weave, composite_bail=%d, total %llu)",
		        hits[i].cell_x, hits[i].cell_y, d3d11_dropout_zone_name(hits[i].cell_x), hits[i].average,
		        hits[i].value, 100.0 * hits[i].value / hits[i].average, repaint ? "REPAINT" : "APP", bail_code,
		        (unsigned long long)total);
	}

	// An app weave becomes the reference; reference_sequence follows app_sequence, so it is
	// non-zero from the first app weave on.
	if (!repaint) {
		s->app_hash = hash;
		s->app_sequence++;
		s->reference_sequence = s->app_sequence;
		s->app_width = w;
		s->app_height = h;
		return;
	}
	// A repaint before any app weave has nothing to compare with and is not counted.
	if (s->reference_sequence == 0) {
		return;
	}
	// compared is this call's 1-based comparison number, used below for the summary every 120.
	const uint64_t compared = g_comparisons.fetch_add(1) + 1;
	s->last_structural = false;
	if (hash == s->app_hash) {
		g_reproductions.fetch_add(1);
	} else {
		const uint64_t mismatches = g_mismatches.fetch_add(1) + 1;
		struct d3d11_pair_diff diff = {};
		// A pixel diff needs the app frame at the same size; after a resize the hash still counts
		// as a mismatch, but no diff is logged.
		const bool both = s->app_width == w && s->app_height == h && s->app_pixels.size() == keep.size();
		if (both && d3d11_compare_pair(s->app_pixels.data(), keep.data(), w, h, &diff)) {
			if (diff.structural) {
				s->last_structural = true;
				const uint64_t structural = g_structural.fetch_add(1) + 1;
				U_LOG_W("#868 hash: STRUCTURAL repaint mismatch \xe2\x80\x94 %.1f%% of frame differs >48; worst "
				        "cell(%d,%d) %.0f%%; lum app=%.1f repaint=%.1f (structural %llu / %llu mismatches)",
				        diff.big_percent, diff.worst_cell_x, diff.worst_cell_y, diff.worst_cell_percent,
				        diff.lum_app, diff.lum_repaint, (unsigned long long)structural,
				        (unsigned long long)mismatches);
				// Only the first structural mismatch in the process writes its pair of PNGs.
				if (!g_pair_dumped.exchange(true)) {
					dump_pair(s, w, h);
				}
			} else if (mismatches % 20 == 0) {
				// Non-structural mismatches are logged every 20th: mismatch 40 logs, 41 does not.
				U_LOG_W("#868 hash: mismatch #%llu big=%.2f%% lum app=%.1f repaint=%.1f (structural %llu)",
				        (unsigned long long)mismatches, diff.big_percent, diff.lum_app, diff.lum_repaint,
				        (unsigned long long)g_structural.load());
			}
		}
	}
	// A summary every 120 comparisons, whether or not this one matched.
	if (compared % 120 == 0) {
		U_LOG_W("#868 hash: adjacent repaint reproduced the app frame %llu/%llu (mismatches %llu)",
		        (unsigned long long)g_reproductions.load(), (unsigned long long)compared,
		        (unsigned long long)g_mismatches.load());
	}
}

void
woven_capture(struct comp_d3d11_compositor *c, bool repaint)
{
	// Deleting the trigger arms both flags, and a trigger that cannot be deleted arms nothing;
	// each weave kind then takes its own flag with exchange, so it captures at most once per
	// trigger.
	char trigger[MAX_PATH + 32];
	if (!temp_path("hvn_woven_trigger", trigger, sizeof(trigger))) {
		return;
	}
	if (file_exists(trigger) && DeleteFileA(trigger)) {
		g_woven_armed_app.store(true);
		g_woven_armed_repaint.store(true);
	}
	std::atomic<bool> &armed = repaint ? g_woven_armed_repaint : g_woven_armed_app;
	if (!armed.exchange(false)) {
		return;
	}
	char name[64];
	snprintf(name, sizeof(name), "hvn_woven_%s.png", weave_kind(repaint));
	char path[MAX_PATH + 32];
	if (!temp_path(name, path, sizeof(path))) {
		return;
	}
	uint32_t w = 0;
	uint32_t h = 0;
	ID3D11Texture2D *bb = back_buffer(c, &w, &h);
	// com_release accepts the null back buffer, so the log line runs for every armed attempt,
	// including a failed one.
	const bool ok = bb != nullptr && d3d11_capture_texture_png(d3d11_out_device(c), d3d11_out_context(c), bb, w, h, 0, 0, path);
	com_release(bb);
	U_LOG_W("#868 d3d11 woven capture %s -> %s", ok ? "OK" : "FAILED", path);
}

} // namespace

/*
 *
 * Read-back.
 *
 */

extern "C" bool
d3d11_capture_texture_png(struct ID3D11Device *device,
                          struct ID3D11DeviceContext *context,
                          struct ID3D11Texture2D *texture,
                          uint32_t limit_width,
                          uint32_t limit_height,
                          uint32_t output_width,
                          uint32_t output_height,
                          const char *path)
{
	// A zero limit would ask for an empty staging texture, so it is refused up front.
	try {
		if (device == nullptr || context == nullptr || texture == nullptr || path == nullptr || limit_width == 0 ||
		    limit_height == 0) {
			return false;
		}
		D3D11_TEXTURE2D_DESC td;
		texture->GetDesc(&td);
		// Clamping to the texture keeps the copy box inside it; a 2048x1024 atlas with a 1920x1080
		// limit reads 1920x1024.
		const uint32_t w = td.Width < limit_width ? td.Width : limit_width;
		const uint32_t h = td.Height < limit_height ? td.Height : limit_height;
		std::vector<uint8_t> px;
		if (!read_rgba8(device, context, texture, w, h, &px)) {
			return false;
		}
		if (!debug_get_bool_option_raw_alpha()) {
			comp_native_rgba8_make_opaque(px.data(), (size_t)w * h);
		}
		// Resampling happens only when both output sizes are given and one of them differs; a 0 in
		// either keeps the size that was read.
		if (output_width != 0 && output_height != 0 && (output_width != w || output_height != h)) {
			std::vector<uint8_t> out((size_t)output_width * output_height * 4);
			comp_native_rgba8_resample(px.data(), w, h, out.data(), output_width, output_height);
			return write_png(path, output_width, output_height, out.data());
		}
		return write_png(path, w, h, px.data());
	} catch (...) {
		U_LOG_E("d3d11_capture_texture_png: unexpected exception");
		return false;
	}
}

extern "C" uint64_t
d3d11_readback_hash(struct ID3D11Device *device,
                    struct ID3D11DeviceContext *context,
                    struct ID3D11Texture2D *texture,
                    uint32_t width,
                    uint32_t height,
                    uint8_t *out_pixels)
{
	try {
		if (device == nullptr || context == nullptr || texture == nullptr || width == 0 || height == 0) {
			return 0;
		}
		D3D11_TEXTURE2D_DESC td;
		texture->GetDesc(&td);
		const uint32_t w = td.Width < width ? td.Width : width;
		const uint32_t h = td.Height < height ? td.Height : height;
		std::vector<uint8_t> px;
		if (!read_rgba8(device, context, texture, w, h, &px)) {
			return 0;
		}
		if (out_pixels != nullptr) {
			for (uint32_t y = 0; y < h; y++) {
				// out_pixels rows are width pixels wide while only w are read: width 1920 over a
				// 1280-wide texture fills the first 1280 pixels of each row and leaves the rest as
				// the caller set them.
				memcpy(out_pixels + (size_t)y * width * 4, px.data() + (size_t)y * w * 4, (size_t)w * 4);
			}
		}
		// The hash covers only the w x h area that was read, packed at w * 4 bytes a row.
		return comp_native_pixel_hash(px.data(), w, h, w * 4);
	} catch (...) {
		U_LOG_E("d3d11_readback_hash: unexpected exception");
		return 0;
	}
}

/*
 *
 * Atlas capture.
 *
 */

extern "C" bool
d3d11_atlas_capture_get_layout(void *compositor,
                               uint32_t *out_view_width,
                               uint32_t *out_view_height,
                               uint32_t *out_tile_columns,
                               uint32_t *out_tile_rows)
{
	// compositor is the pointer registered with u_atlas_capture_set_handler; the renderer's view
	// size and tiles are handed over, and comp_native_capture_layout chooses between them and the
	// last weave layout.
	struct comp_d3d11_compositor *c = (struct comp_d3d11_compositor *)compositor;
	if (c == nullptr || c->renderer == nullptr) {
		return false;
	}
	uint32_t vw = 0;
	uint32_t vh = 0;
	uint32_t cols = 0;
	uint32_t rows = 0;
	comp_d3d11_renderer_get_view_size(c->renderer, &vw, &vh);
	comp_d3d11_renderer_get_tiles(c->renderer, &cols, &rows);
	struct comp_native_layout layout = {};
	if (!comp_native_capture_layout(&c->weave_layout, vw, vh, cols, rows, &layout)) {
		return false;
	}
	*out_view_width = layout.view_width;
	*out_view_height = layout.view_height;
	*out_tile_columns = layout.tile_columns;
	*out_tile_rows = layout.tile_rows;
	return true;
}

extern "C" bool
d3d11_compositor_get_atlas_content_size(struct comp_d3d11_compositor *c, uint32_t *out_width, uint32_t *out_height)
{
	// The layout filled here becomes columns x view width by rows x view height; 2 x 1 tiles of
	// 1920x1080 give 3840x1080.
	struct comp_native_layout layout = {};
	if (!d3d11_atlas_capture_get_layout(c, &layout.view_width, &layout.view_height, &layout.tile_columns,
	                                    &layout.tile_rows)) {
		return false;
	}
	return comp_native_content_size(&layout, out_width, out_height);
}

extern "C" void
d3d11_compositor_dispatch_capture(struct comp_d3d11_compositor *c, int32_t mode)
{
	struct u_atlas_capture_order *o = &c->capture;
	// An order for the other mode stays pending for the call that carries its mode.
	if (!o->requested || o->projection != mode) {
		return;
	}
	bool ok = false;
	try {
		uint32_t w = 0;
		uint32_t h = 0;
		ID3D11Texture2D *atlas = c->renderer != nullptr ? comp_d3d11_renderer_get_atlas(c->renderer) : nullptr;
		// The renderer's atlas is borrowed, not referenced; reading only the content size leaves
		// unused atlas space out of the image.
		ok = atlas != nullptr && d3d11_compositor_get_atlas_content_size(c, &w, &h) &&
		     d3d11_capture_texture_png(c->device, c->context, atlas, w, h, 0, 0, o->path);
	} catch (...) {
		U_LOG_E("d3d11_compositor_dispatch_capture: unexpected exception");
		ok = false;
	}
	if (ok) {
		U_LOG_I("Atlas captured (mode=%u) to %s", (unsigned)mode, o->path);
	} else {
		U_LOG_W("Atlas capture failed (mode=%u path=%s)", (unsigned)mode, o->path);
	}
	finish_order(c, ok);
}

extern "C" void
d3d11_compositor_dispatch_capture_zerocopy(struct comp_d3d11_compositor *c, struct ID3D11ShaderResourceView *view)
{
	struct u_atlas_capture_order *o = &c->capture;
	if (!o->requested || view == nullptr) {
		return;
	}
	// Taken before the try so the log lines can name the mode after any failure.
	const unsigned mode = (unsigned)o->projection;
	bool ok = false;
	try {
		uint32_t w = 0;
		uint32_t h = 0;
		// Legacy sessions skip the size lookup, so tex stays null and the order fails.
		const bool sized = !c->legacy && d3d11_compositor_get_atlas_content_size(c, &w, &h);
		ID3D11Texture2D *tex = sized ? texture_of(view) : nullptr;
		if (tex != nullptr) {
			// The output size equals the limit, so an application image smaller than the content
			// size is resampled up to it.
			ok = d3d11_capture_texture_png(c->device, c->context, tex, w, h, w, h, o->path);
			tex->Release();
		}
	} catch (...) {
		U_LOG_E("d3d11_compositor_dispatch_capture_zerocopy: unexpected exception");
		ok = false;
	}
	if (ok) {
		U_LOG_I("Atlas captured (zero-copy, mode=%u) to %s", mode, o->path);
	} else {
		U_LOG_W("Atlas capture failed (zero-copy, mode=%u path=%s)", mode, o->path);
	}
	finish_order(c, ok);
}

/*
 *
 * Weave probes.
 *
 */

extern "C" void
d3d11_weave_probe_before_composite(struct comp_d3d11_compositor *c, bool repaint)
{
	// The trigger is only checked here; woven_capture deletes it after the composite, so a trigger
	// seen here also arms the woven captures of the same weave.
	if (!weave_probe_enabled()) {
		return;
	}
	try {
		char trigger[MAX_PATH + 32];
		if (!temp_path("hvn_woven_trigger", trigger, sizeof(trigger)) || !file_exists(trigger)) {
			return;
		}
		char name[64];
		snprintf(name, sizeof(name), "hvn_weave_precomposite_%s.png", weave_kind(repaint));
		char path[MAX_PATH + 32];
		uint32_t w = 0;
		uint32_t h = 0;
		ID3D11Texture2D *bb = back_buffer(c, &w, &h);
		if (bb != nullptr && temp_path(name, path, sizeof(path))) {
			// Its result is not checked; the log line names the path either way.
			d3d11_capture_texture_png(d3d11_out_device(c), d3d11_out_context(c), bb, w, h, 0, 0, path);
			U_LOG_W("#918 WEAVE PROBE: pre-composite back buffer %s -> %s", weave_kind(repaint), path);
		}
		com_release(bb);
	} catch (...) {
		U_LOG_E("d3d11_weave_probe_before_composite: unexpected exception");
	}
}

extern "C" void
d3d11_weave_probes_after_composite(
    struct comp_d3d11_compositor *c, bool repaint, bool split, int32_t slot, int32_t bail_code)
{
	try {
		// The bail line needs all three: the split, a non-zero bail code and
		// HVN_ZONE_BLINK_PROBE=1.
		if (split && bail_code != 0 && blink_probe_enabled()) {
			U_LOG_W("#1298 BAIL code=%d slot=%d (no 2D composited this frame)", bail_code, slot);
		}
		// repaint_hash is set at creation from HVN_WEAVE_REPAINT_HASH.
		if (c->repaint_hash) {
			repaint_hash(c, repaint, bail_code);
		}
		// Runs on every weave; it writes nothing unless a trigger file exists or a flag is still
		// armed.
		woven_capture(c, repaint);
	} catch (...) {
		U_LOG_E("d3d11_weave_probes_after_composite: unexpected exception");
	}
}
