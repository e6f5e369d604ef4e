// The background preview producer (kelvra_bg_preview.h).

#include "kelvra_bg_preview.h"

#include "kelvra_bg_capture.h"

#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

// One CPU-readable copy of the reduced region, with the capture generation and canvas UV it
// covers; valid means written and not yet read back.
struct staging_slot
{
	ID3D11Texture2D *texture = nullptr;
	uint32_t width = 0, height = 0;
	uint64_t generation = 0;
	bool valid = false;
	float u0 = 0.0f, v0 = 0.0f, u1 = 1.0f, v1 = 1.0f;
};

// Releases and nulls, so drop_targets can run on partly built or already dropped state.
template <typename T>
void
preview_release(T *&p)
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

} // namespace

struct kelvra_bg_preview
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	bool failed = false;
	bool ready_logged = false;
	bool offmonitor_logged = false;
	// A generation is produced only once; produced_once lets the first call through even when its
	// generation equals the initial 0.
	uint64_t last_generation = 0;
	bool produced_once = false;

	// The mip chain of the window's region and its view (mips are generated
	// through the view).
	ID3D11Texture2D *chain = nullptr;
	ID3D11ShaderResourceView *chain_view = nullptr;
	uint32_t width = 0, height = 0, mip = 0;
	staging_slot slots[2];
	uint32_t next_slot = 0;

	// What get hands out.
	std::vector<uint8_t> pixels;
	// Stays true once any slot has been read back; pixels then hold that read until a newer one
	// replaces them.
	bool published = false;
	uint32_t pub_width = 0, pub_height = 0, pub_pitch = 0;
	uint64_t pub_generation = 0;
	float pub_u0 = 0.0f, pub_v0 = 0.0f, pub_u1 = 1.0f, pub_v1 = 1.0f;
};

namespace {

void
drop_targets(kelvra_bg_preview *p)
{
	preview_release(p->chain_view);
	preview_release(p->chain);
	for (staging_slot &s : p->slots) {
		preview_release(s.texture);
		// Resetting clears valid, so a slot from dropped targets is never read back.
		s = staging_slot{};
	}
	p->width = p->height = p->mip = 0;
	p->next_slot = 0;
}

bool
ensure_targets(kelvra_bg_preview *p, uint32_t w, uint32_t h)
{
	// Example: a 1920x1080 region gives mip 2 (480x270), and 3840x2160 gives mip 3 (480x270).
	const uint32_t mip = kelvra_bg_preview_mip_level(w, h);
	if (p->chain != nullptr && p->width == w && p->height == h && p->mip == mip) {
		return true;
	}
	drop_targets(p);
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = w;
	desc.Height = h;
	// mip + 1 levels, so the level read back exists; generating mips needs both render-target and
	// shader-resource binding.
	desc.MipLevels = mip + 1;
	desc.ArraySize = 1;
	desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	desc.SampleDesc.Count = 1;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	desc.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
	HRESULT hr = p->device->CreateTexture2D(&desc, nullptr, &p->chain);
	if (SUCCEEDED(hr)) {
		hr = p->device->CreateShaderResourceView(p->chain, nullptr, &p->chain_view);
	}
	// Staging matches the size of the read-back level, at least 1 pixel each way.
	const uint32_t sw = (w >> mip) > 0 ? (w >> mip) : 1;
	const uint32_t sh = (h >> mip) > 0 ? (h >> mip) : 1;
	for (staging_slot &s : p->slots) {
		// Stops at the first failure; any failure drops every target and sets failed, which ends
		// production for this producer.
		if (FAILED(hr)) {
			break;
		}
		D3D11_TEXTURE2D_DESC sd =
		    d3d_texture2d_desc(sw, sh, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_USAGE_STAGING, 0);
		sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		hr = p->device->CreateTexture2D(&sd, nullptr, &s.texture);
		s.width = sw;
		s.height = sh;
	}
	if (FAILED(hr)) {
		drop_targets(p);
		p->failed = true;
		U_LOG_W("kelvra_bg_capture: background preview targets could not be created — preview producer DISABLED; "
		        "get_background_preview will report no source and the runtime keeps its clip-at-the-display-plane "
		        "fallback");
		return false;
	}
	p->width = w;
	p->height = h;
	p->mip = mip;
	if (!p->ready_logged) {
		p->ready_logged = true;
		U_LOG_W("kelvra_bg_capture: background preview ready — window %ux%u → %ux%u BGRA8 (1/%u box filter via mip "
		        "%u, double-buffered staging readback, produced once per capture generation)",
		        w, h, sw, sh, 1u << mip, mip);
	}
	return true;
}

// Reads the slot written at the previous production, without waiting.
void
read_other_slot(kelvra_bg_preview *p)
{
	// produce flips next_slot before calling this, so it names the slot written one production
	// earlier: production 2 writes slot 1 and reads slot 0.
	staging_slot &s = p->slots[p->next_slot];
	if (!s.valid || s.texture == nullptr) {
		return;
	}
	D3D11_MAPPED_SUBRESOURCE mapped = {};
	// Does not stall the render thread on the GPU; a copy still in flight stays valid.
	const HRESULT hr = p->context->Map(s.texture, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped);
	if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
		return; // read at a later production
	}
	if (FAILED(hr)) {
		s.valid = false;
		return;
	}
	// Rows are packed at 4 bytes per BGRA pixel, dropping any padding that RowPitch adds.
	const uint32_t row = s.width * 4;
	p->pixels.resize((size_t)row * s.height);
	for (uint32_t y = 0; y < s.height; y++) {
		std::memcpy(&p->pixels[(size_t)y * row], (const uint8_t *)mapped.pData + (size_t)y * mapped.RowPitch, row);
	}
	p->context->Unmap(s.texture, 0);
	// Cleared so the same copy is not published twice.
	s.valid = false;
	p->published = true;
	p->pub_width = s.width;
	p->pub_height = s.height;
	p->pub_pitch = row;
	p->pub_generation = s.generation;
	p->pub_u0 = s.u0;
	p->pub_v0 = s.v0;
	p->pub_u1 = s.u1;
	p->pub_v1 = s.v1;
}

} // namespace

extern "C" kelvra_bg_preview *
kelvra_bg_preview_create(ID3D11Device *device, ID3D11DeviceContext *context)
{
	if (device == nullptr || context == nullptr) {
		return nullptr;
	}
	// With nothrow, an allocation failure returns null instead of throwing.
	auto *p = new (std::nothrow) kelvra_bg_preview();
	if (p == nullptr) {
		return nullptr;
	}
	device->AddRef();
	context->AddRef();
	p->device = device;
	p->context = context;
	return p;
}

extern "C" void
kelvra_bg_preview_destroy(kelvra_bg_preview **preview_ptr)
{
	if (preview_ptr == nullptr || *preview_ptr == nullptr) {
		return;
	}
	kelvra_bg_preview *p = *preview_ptr;
	*preview_ptr = nullptr;
	drop_targets(p);
	preview_release(p->context);
	preview_release(p->device);
	delete p;
}

extern "C" void
kelvra_bg_preview_produce(kelvra_bg_preview *p,
                          ID3D11Texture2D *monitor_texture,
                          int32_t left,
                          int32_t top,
                          int32_t width,
                          int32_t height,
                          uint32_t monitor_width,
                          uint32_t monitor_height,
                          uint64_t generation)
{
	if (p == nullptr || p->failed || monitor_texture == nullptr) {
		return;
	}
	if (p->produced_once && generation == p->last_generation) {
		return;
	}
	kelvra_bg_clamp clamp;
	// No preview when fewer than 8 pixels of the window remain on the monitor.
	if (!kelvra_bg_clamp_to_monitor(left, top, width, height, monitor_width, monitor_height, &clamp)) {
		return;
	}
	if (clamp.changed && !p->offmonitor_logged) {
		p->offmonitor_logged = true;
		U_LOG_W("kelvra_bg_capture: window is partially off the captured monitor — client rect %ld,%ld %ldx%ld "
		        "clamped to %ld,%ld %ldx%ld on a %ux%u monitor; the background preview covers canvas u[%.4f,%.4f] "
		        "v[%.4f,%.4f] of the window and is published with that rect (logged once)",
		        (long)left, (long)top, (long)width, (long)height, (long)clamp.left, (long)clamp.top,
		        (long)clamp.width, (long)clamp.height, monitor_width, monitor_height, clamp.u0, clamp.u1, clamp.v0,
		        clamp.v1);
	}
	// The casts hold because the clamp succeeded, leaving at least 8 pixels each way.
	if (!ensure_targets(p, (uint32_t)clamp.width, (uint32_t)clamp.height)) {
		return;
	}
	p->produced_once = true;
	p->last_generation = generation;
	const D3D11_BOX box = {(UINT)clamp.left, (UINT)clamp.top, 0, (UINT)(clamp.left + clamp.width),
	                       (UINT)(clamp.top + clamp.height), 1};
	// The region goes to mip 0, GenerateMips averages it down the chain, and the whole of level
	// mip goes to the staging slot: a 1/2^mip box filter.
	p->context->CopySubresourceRegion(p->chain, 0, 0, 0, 0, monitor_texture, 0, &box);
	p->context->GenerateMips(p->chain_view);
	staging_slot &s = p->slots[p->next_slot];
	p->context->CopySubresourceRegion(s.texture, 0, 0, 0, 0, p->chain, p->mip, nullptr);
	s.generation = generation;
	s.u0 = clamp.u0;
	s.v0 = clamp.v0;
	s.u1 = clamp.u1;
	s.v1 = clamp.v1;
	s.valid = true;
	// Submits the copies so they can finish before the slot is mapped at the next production.
	p->context->Flush();
	p->next_slot ^= 1u;
	// Publishes the other slot, so what get returns lags one production behind.
	read_other_slot(p);
}

extern "C" bool
kelvra_bg_preview_get(kelvra_bg_preview *p, kvb_dp_background_preview *out)
{
	// failed hides even a preview that was published before the failure.
	if (p == nullptr || out == nullptr || p->failed || !p->published) {
		return false;
	}
	out->width = p->pub_width;
	out->height = p->pub_height;
	out->row_pitch = p->pub_pitch;
	// Points into pixels, which a later read-back may resize; the host gets no copy.
	out->pixels = p->pixels.data();
	out->flags = 0;
	// The generation is cut to 32 bits here.
	out->capture_generation = (uint32_t)p->pub_generation;
	out->canvas_x0 = p->pub_u0;
	out->canvas_y0 = p->pub_v0;
	out->canvas_x1 = p->pub_u1;
	out->canvas_y1 = p->pub_v1;
	return true;
}
