/*
 * Takes frames from a capture frame pool on the capture's own device and makes them readable for
 * the display processor. poll drains the pool down to its newest frame. copy_frame pulls the D3D11
 * texture out of that frame's surface, copies it into a held picture, tags the picture with a new
 * count and has the fence signal that count. Until alternate_with supplies a second picture, every
 * copy lands in picture 0; after it, copies switch pictures each time. The namespace-level atomics
 * are shared by every instance, so the one-time diagnostics fire once per process.
 */
#include "kelvra_bg_handover.hpp"

#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <cstring>

namespace {

// Shared by all instances: the poll count behind the single no-frames warning, and flags that make
// each diagnostic fire at most once per process.
std::atomic<uint32_t> g_polls{0};
std::atomic<bool> g_first_frame_logged{false};
std::atomic<bool> g_centre_logged{false};
std::atomic<bool> g_no_frames_logged{false};
std::atomic<bool> g_any_frame{false};

// Closes a Windows Runtime object that is closable; the reference stays the
// caller's.
void
close_object(IUnknown *object)
{
	kelvra_wgc::IClosable *closable = nullptr;
	if (object != nullptr &&
	    SUCCEEDED(object->QueryInterface(kelvra_wgc::IID_IClosable, reinterpret_cast<void **>(&closable)))) {
		closable->Close();
		closable->Release();
	}
}

} // namespace

kelvra_bg_handover::kelvra_bg_handover(ID3D11DeviceContext *context,
                                       ID3D11Texture2D *picture,
                                       kelvra_bg_fence_ops fence)
    : context_(context), fence_(std::move(fence))
{
	context_->AddRef();
	pictures_[0] = picture;
	picture->AddRef();
}

kelvra_bg_handover::~kelvra_bg_handover()
{
	for (ID3D11Texture2D *p : pictures_) {
		if (p != nullptr) {
			p->Release();
		}
	}
	context_->Release();
}

void
kelvra_bg_handover::alternate_with(ID3D11Texture2D *second)
{
	// Only the first call with a non-null texture takes effect.
	if (pictures_[1] != nullptr || second == nullptr) {
		return;
	}
	second->AddRef();
	pictures_[1] = second;
	alternating_ = true;
	// Starts writing away from the picture that holds the newest copy: newest_ 0 gives 1, and -1
	// (no copy yet) gives 0.
	next_ = newest_ == 0 ? 1u : 0u;
}

uint32_t
kelvra_bg_handover::polls_in_process()
{
	return g_polls.load();
}

bool
kelvra_bg_handover::poll(kelvra_wgc::IDirect3D11CaptureFramePool *pool)
{
	const uint32_t poll_number = g_polls.fetch_add(1) + 1;
	kelvra_wgc::IDirect3D11CaptureFrame *newest = nullptr;
	for (;;) {
		kelvra_wgc::IDirect3D11CaptureFrame *frame = nullptr;
		if (FAILED(pool->TryGetNextFrame(&frame)) || frame == nullptr) {
			break;
		}
		// Each older frame is closed and released as soon as a newer one arrives, so only the
		// newest is copied.
		if (newest != nullptr) {
			close_object(newest);
			newest->Release();
		}
		newest = frame;
	}
	if (newest == nullptr) {
		// Fires only when the process-wide count is exactly 600 and no instance has ever drained a
		// frame.
		if (poll_number == 600 && !g_any_frame.load() && !g_no_frames_logged.exchange(true)) {
			U_LOG_W("kelvra_bg_capture: NO WGC frames after %u polls — capture session delivering nothing",
			        poll_number);
		}
		return false;
	}
	if (!g_first_frame_logged.exchange(true)) {
		U_LOG_W("kelvra_bg_capture: first WGC frame drained (poll %u)", poll_number);
	}
	g_any_frame.store(true);
	const bool copied = copy_frame(newest);
	// Closed whether or not the copy succeeded.
	close_object(newest);
	newest->Release();
	return copied;
}

bool
kelvra_bg_handover::copy_frame(kelvra_wgc::IDirect3D11CaptureFrame *frame)
{
	kelvra_wgc::IDirect3DSurface *surface = nullptr;
	if (FAILED(frame->get_Surface(&surface)) || surface == nullptr) {
		return false;
	}
	kelvra_wgc::IDirect3DDxgiInterfaceAccess *access = nullptr;
	ID3D11Texture2D *texture = nullptr;
	if (SUCCEEDED(surface->QueryInterface(kelvra_wgc::IID_IDirect3DDxgiInterfaceAccess,
	                                      reinterpret_cast<void **>(&access)))) {
		access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(&texture));
		access->Release();
	}
	surface->Release();
	if (texture == nullptr) {
		return false;
	}
	// Without alternate_with, every copy overwrites picture 0.
	const uint32_t slot = alternating_ ? next_ : 0;
	ID3D11Texture2D *target = pictures_[slot];
	// A frame of another size than the monitor's (a mode change under way)
	// is copied as far as both reach.
	D3D11_TEXTURE2D_DESC from = {}, to = {};
	texture->GetDesc(&from);
	target->GetDesc(&to);
	if (from.Width == to.Width && from.Height == to.Height && from.Format == to.Format) {
		context_->CopyResource(target, texture);
	} else {
		// Copies the overlapping top-left part: a 2560x1440 frame into a 1920x1080 picture copies
		// 1920x1080.
		const D3D11_BOX box = {0, 0, 0, from.Width < to.Width ? from.Width : to.Width,
		                       from.Height < to.Height ? from.Height : to.Height, 1};
		context_->CopySubresourceRegion(target, 0, 0, 0, 0, texture, 0, &box);
	}
	// The first copy gets 1, so a slot value of 0 keeps meaning never written.
	const uint64_t value = frame_counter_.fetch_add(1) + 1;
	values_[slot] = value;
	newest_ = (int32_t)slot;
	next_ = alternating_ ? slot ^ 1u : 0u;
	// The signal is queued on the same context after the copy, and Flush submits both, so the
	// fence reaching value means this copy has finished.
	fence_.signal(value);
	context_->Flush();
	has_frame_.store(true);
	if (!g_centre_logged.exchange(true)) {
		log_first_frame_centre(texture);
	}
	texture->Release();
	return true;
}

// Whether the capture delivers black frames: the mean byte of a 16 x 16
// block at the frame's centre, once per process.
void
kelvra_bg_handover::log_first_frame_centre(ID3D11Texture2D *frame_texture)
{
	D3D11_TEXTURE2D_DESC desc = {};
	frame_texture->GetDesc(&desc);
	if (desc.Width < 16 || desc.Height < 16) {
		return;
	}
	ID3D11Device *device = nullptr;
	context_->GetDevice(&device);
	D3D11_TEXTURE2D_DESC sd = d3d_texture2d_desc(16, 16, desc.Format, D3D11_USAGE_STAGING, 0);
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ID3D11Texture2D *staging = nullptr;
	if (device != nullptr && SUCCEEDED(device->CreateTexture2D(&sd, nullptr, &staging))) {
		// The block starts at the centre and is cut at the right or bottom edge when the frame is
		// under 32 pixels that way.
		const UINT x = desc.Width / 2, y = desc.Height / 2;
		const UINT right = x + 16 <= desc.Width ? x + 16 : desc.Width;
		const UINT bottom = y + 16 <= desc.Height ? y + 16 : desc.Height;
		const D3D11_BOX box = {x, y, 0, right, bottom, 1};
		context_->CopySubresourceRegion(staging, 0, 0, 0, 0, frame_texture, 0, &box);
		D3D11_MAPPED_SUBRESOURCE mapped = {};
		if (SUCCEEDED(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
			unsigned long long sum = 0;
			for (int row = 0; row < 16; row++) {
				const uint8_t *p = static_cast<const uint8_t *>(mapped.pData) + (size_t)row * mapped.RowPitch;
				// 64 bytes per row is 16 pixels at 4 bytes each; dividing the sum by 16 x 64 =
				// 1024 gives the mean byte.
				for (int i = 0; i < 64; i++) {
					sum += p[i];
				}
			}
			context_->Unmap(staging, 0);
			U_LOG_W("kelvra_bg_capture: first-frame center 16x16 mean byte = %llu (0 = BLACK frames)", sum / 1024);
		}
		staging->Release();
	}
	if (device != nullptr) {
		device->Release();
	}
}

void
kelvra_bg_handover::slots(uint64_t values[2], uint64_t *completed) const
{
	values[0] = values_[0];
	values[1] = values_[1];
	*completed = fence_.completed();
}

ID3D11Texture2D *
kelvra_bg_handover::newest_picture() const
{
	return newest_ < 0 ? nullptr : pictures_[newest_];
}
