// The D3D11 compositor's atlas preview for the debug GUI (comp_d3d11_debug.h).
#include "comp_d3d11_debug.h"

#include "util/u_frame.h"
#include "util/u_logging.h"
#include "util/u_var.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

#include <cstdlib>
#include <cstring>

namespace {

// Describes a texture of the atlas's size in RGBA8 with staging usage and no bind flags. The CPU
// read access is what lets update_preview map it for reading.
HRESULT
make_staging(ID3D11Device *device, uint32_t width, uint32_t height, ID3D11Texture2D **out)
{
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_STAGING, 0);
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	return device->CreateTexture2D(&td, nullptr, out);
}

// The sink pointer is read under the sink's own mutex, so the answer agrees with code that
// attaches or detaches under that lock. It can be stale as soon as the lock is released.
bool
sink_attached(struct comp_d3d11_debug *d)
{
	os_mutex_lock(&d->sink.mutex);
	const bool attached = d->sink.sink != nullptr;
	os_mutex_unlock(&d->sink.mutex);
	return attached;
}

// The atlas was reallocated: the whole-texture copy needs a staging texture
// of its size.
bool
follow_atlas(struct comp_d3d11_debug *d, uint32_t width, uint32_t height)
{
	// Both new objects are made before the old ones are released. Any failure therefore returns
	// false with the previous staging texture, buffer and size still matching each other.
	ID3D11Texture2D *staging = nullptr;
	HRESULT hr = make_staging(d->device, width, height, &staging);
	if (FAILED(hr)) {
		U_LOG_W("Failed to create staging texture for debug readback: 0x%08x", (unsigned)hr);
		return false;
	}
	// The size is computed in 64 bits so width x height x 4 cannot wrap; 3840 x 2160 gives
	// 33177600 bytes.
	const uint64_t size = (uint64_t)width * height * 4;
	uint8_t *buffer = (uint8_t *)malloc((size_t)size);
	if (buffer == nullptr) {
		U_LOG_W("Failed to allocate frame buffer for debug readback");
		staging->Release();
		return false;
	}
	U_LOG_I("D3D11 debug readback follows the atlas: %ux%u -> %ux%u", d->width, d->height, width, height);
	d->staging->Release();
	free(d->buffer);
	d->staging = staging;
	d->buffer = buffer;
	d->buffer_size = size;
	d->width = width;
	d->height = height;
	return true;
}

} // namespace

// Copies height rows of width RGBA8 pixels into a tightly packed buffer, because the mapped row
// pitch may be wider than width x 4. For width 1000 a row is 4000 bytes, so a pitch of 4096 skips
// 96 padding bytes per row; an equal pitch takes a single memcpy.
extern "C" void
comp_d3d11_debug_pack_rows(uint8_t *dst, const uint8_t *src, uint32_t width, uint32_t height, uint32_t row_pitch)
{
	const size_t row = (size_t)width * 4;
	if (row_pitch == row) {
		memcpy(dst, src, row * height);
		return;
	}
	for (uint32_t y = 0; y < height; y++) {
		memcpy(dst + row * y, src + (size_t)row_pitch * y, row);
	}
}

extern "C" kvb_result
comp_d3d11_debug_create(struct ID3D11Device *device,
                        uint32_t width,
                        uint32_t height,
                        struct comp_d3d11_debug **out_debug)
{
	*out_debug = nullptr;
	// calloc leaves the staging texture, the buffer and the frame counter at zero.
	struct comp_d3d11_debug *d = (struct comp_d3d11_debug *)calloc(1, sizeof(*d));
	if (d == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	d->width = width;
	d->height = height;
	d->push_enabled = true;
	// With a period of 2, update_preview pushes every second frame.
	d->push_period = 2;
	d->device = device;
	u_sink_debug_init(&d->sink);
	// A null device takes the same failure path as a failed creation, through E_POINTER.
	HRESULT hr = device != nullptr ? make_staging(device, width, height, &d->staging) : E_POINTER;
	if (FAILED(hr)) {
		U_LOG_E("Failed to create staging texture for debug readback: 0x%08x", (unsigned)hr);
		// The sink was initialised above, so each failure path destroys it before freeing the
		// record.
		u_sink_debug_destroy(&d->sink);
		free(d);
		return KVB_ERROR_D3D;
	}
	d->buffer_size = (uint64_t)width * height * 4;
	d->buffer = (uint8_t *)malloc((size_t)d->buffer_size);
	if (d->buffer == nullptr) {
		U_LOG_E("Failed to allocate frame buffer for debug readback");
		d->staging->Release();
		u_sink_debug_destroy(&d->sink);
		free(d);
		return KVB_ERROR_ALLOCATION;
	}
	U_LOG_I("D3D11 debug readback created: %ux%u", width, height);
	*out_debug = d;
	return KVB_SUCCESS;
}

extern "C" void
comp_d3d11_debug_register_vars(struct comp_d3d11_debug *d)
{
	if (d == nullptr) {
		return;
	}
	// The variables are rooted at d itself. destroy removes that root before freeing d, so the
	// debug GUI is not left holding pointers to freed fields.
	u_var_add_root(d, "D3D11 Debug Readback", false);
	u_var_add_bool(d, &d->push_enabled, "Push frames to debug GUI");
	u_var_add_i32(d, &d->push_period, "Push every N frames");
	u_var_add_sink_debug(d, &d->sink, "Stereo Preview");
}

extern "C" bool
comp_d3d11_debug_is_active(struct comp_d3d11_debug *d)
{
	if (d == nullptr || !d->push_enabled) {
		return false;
	}
	return sink_attached(d);
}

extern "C" void
comp_d3d11_debug_update_preview(struct comp_d3d11_debug *d,
                                struct ID3D11DeviceContext *context,
                                struct ID3D11Texture2D *atlas)
{
	// Nothing is counted or copied unless pushing is enabled and a sink is attached.
	if (d == nullptr || context == nullptr || atlas == nullptr || !d->push_enabled || !sink_attached(d)) {
		return;
	}
	// Exceptions are caught here so that none crosses the C interface.
	try {
		d->frame_counter++;
		const int32_t period = d->push_period;
		// A period of 0, 1 or a negative value set in the GUI pushes every frame and never reaches
		// the modulo. With period 3, frames 3, 6 and 9 are pushed.
		if (period > 1 && d->frame_counter % (uint64_t)period != 0) {
			return;
		}
		D3D11_TEXTURE2D_DESC ad;
		atlas->GetDesc(&ad);
		// CopyResource needs a source and destination of equal size, so a resized atlas first
		// rebuilds the staging texture and buffer. If that rebuild fails, this frame is skipped.
		if ((ad.Width != d->width || ad.Height != d->height) && !follow_atlas(d, ad.Width, ad.Height)) {
			return;
		}
		context->CopyResource(d->staging, atlas);
		D3D11_MAPPED_SUBRESOURCE map = {};
		HRESULT hr = context->Map(d->staging, 0, D3D11_MAP_READ, 0, &map);
		if (FAILED(hr)) {
			U_LOG_W("Failed to map staging texture: 0x%08x", (unsigned)hr);
			return;
		}
		comp_d3d11_debug_pack_rows(d->buffer, (const uint8_t *)map.pData, d->width, d->height, map.RowPitch);
		// The texture is unmapped right after packing, so the mapping is held only while the rows
		// are copied.
		context->Unmap(d->staging, 0);

		kvb_frame *frame = nullptr;
		// The frame is labelled RGBX, so the atlas alpha is not carried as alpha.
		u_frame_allocate(KVB_FORMAT_R8G8B8X8, d->width, d->height, &frame);
		if (frame == nullptr) {
			U_LOG_W("Failed to create kvb_frame for debug preview");
			return;
		}
		memcpy(frame->data, d->buffer, (size_t)d->buffer_size);
		// All three time fields carry the frame counter, which rises by one per active call.
		frame->timestamp = (int64_t)d->frame_counter;
		frame->source_timestamp = (int64_t)d->frame_counter;
		frame->source_sequence = d->frame_counter;
		u_sink_debug_push_frame(&d->sink, frame);
		// Releases this function's own reference once the frame has been pushed.
		kvb_frame_reference(&frame, nullptr);
	} catch (...) {
		U_LOG_E("comp_d3d11_debug_update_preview: unexpected exception");
	}
}

extern "C" void
comp_d3d11_debug_destroy(struct comp_d3d11_debug **debug_ptr)
{
	if (debug_ptr == nullptr || *debug_ptr == nullptr) {
		return;
	}
	struct comp_d3d11_debug *d = *debug_ptr;
	// The variable root goes first, for the reason given at register_vars.
	u_var_remove_root(d);
	u_sink_debug_destroy(&d->sink);
	free(d->buffer);
	if (d->staging != nullptr) {
		d->staging->Release();
	}
	free(d);
	*debug_ptr = nullptr;
	U_LOG_I("D3D11 debug readback destroyed");
}
