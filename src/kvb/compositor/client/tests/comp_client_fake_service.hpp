// A native compositor of the tests' own that plays the service for the
// Vulkan, D3D12 and OpenGL client compositors on the host-memory road: each
// swapchain gets a ring (the service's end kept here) with the stamp the
// service would write, the create information it heard is kept, and its
// release and commit results can be set (a dead service answers -1); asked
// to, it takes each ring's newest frame at every commit, as the service
// does, and keeps what it found. With it the fixture the client tests share: the colour swapchain they ask for,
// the pattern they write, the frame they take back out of the ring, and
// the destruction of a client compositor.
#pragma once

#include "ipc_transport_ring.h"
#include "kvb_compositor.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace client_test {

struct fake_service;

struct fake_swapchain
{
	kvb_swapchain_native base;
	fake_service *owner;
};

// A frame the service took out of a ring at a commit: the commit's number
// (from 1), the ring's (creation order), its id, the slots that were READY
// and its rows (the ring's pitch apart).
struct taken_frame
{
	int commit;
	size_t ring;
	uint64_t id;
	uint32_t ready;
	std::vector<uint8_t> pixels;
};

struct fake_service
{
	kvb_compositor_native base;
	std::vector<ipc_ring_mapping *> rings; // the service's ends
	std::vector<ipc_ring> consumer;
	std::vector<kvb_swapchain_create_info> created;
	std::vector<uint64_t> commit_values;
	int commits = 0;
	int releases = 0;
	uint32_t image_count = 3;
	// The ring's DXGI format for the next swapchain; 0: no ring.
	uint32_t ring_format = 28;
	kvb_result release_result = KVB_SUCCESS;
	kvb_result commit_result = KVB_SUCCESS;
	bool take_at_commit = false;
	std::vector<taken_frame> taken;

	fake_service();
	~fake_service()
	{
		for (ipc_ring_mapping *m : rings) {
			ipc_ring_mapping_close(m);
			delete m;
		}
	}
};

inline fake_service *
fake_of(kvb_compositor *xc)
{
	return reinterpret_cast<fake_service *>(xc);
}

inline kvb_result
fake_acquire(kvb_swapchain *xsc, uint32_t *out_index)
{
	static uint32_t next = 0;
	*out_index = next++ % xsc->image_count;
	return KVB_SUCCESS;
}

inline kvb_result
fake_wait(kvb_swapchain *, int64_t, uint32_t)
{
	return KVB_SUCCESS;
}

inline kvb_result
fake_release(kvb_swapchain *xsc, uint32_t)
{
	fake_service *f = reinterpret_cast<fake_swapchain *>(xsc)->owner;
	f->releases++;
	return f->release_result;
}

inline void
fake_destroy(kvb_swapchain *xsc)
{
	delete reinterpret_cast<fake_swapchain *>(xsc);
}

inline HANDLE
duplicate(void *h)
{
	HANDLE out = NULL;
	DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
	return out;
}

inline kvb_result
fake_properties(kvb_compositor *, const kvb_swapchain_create_info *, kvb_swapchain_create_properties *out)
{
	out->image_count = 3;
	out->extra_bits = 0;
	return KVB_SUCCESS;
}

inline kvb_result
fake_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out)
{
	fake_service *f = fake_of(xc);
	f->created.push_back(*info);
	auto *sc = new fake_swapchain();
	std::memset(&sc->base, 0, sizeof(sc->base));
	sc->owner = f;
	sc->base.base.reference = 1;
	sc->base.base.image_count = f->image_count;
	sc->base.base.destroy = fake_destroy;
	sc->base.base.acquire_image = fake_acquire;
	sc->base.base.wait_image = fake_wait;
	sc->base.base.release_image = fake_release;
	const uint32_t bpp = ipc_ring_bytes_per_pixel(f->ring_format);
	if (bpp != 0) {
		const uint32_t layers = info->array_size == 0 ? 1 : info->array_size;
		const ipc_ring_stamp stamp = {info->width, info->height * layers, f->ring_format, info->width * bpp};
		auto *m = new ipc_ring_mapping();
		ipc_ring_mapping_create(m, ipc_ring_mapping_size(&stamp));
		ipc_ring r = {};
		ipc_ring_init(&r, m->view, m->size, &stamp);
		f->rings.push_back(m);
		f->consumer.push_back(r);
		sc->base.images[0].handle = duplicate(m->mapping);
		sc->base.images[0].size = m->size;
		sc->base.images[1].handle = duplicate(m->event);
	}
	*out = &sc->base.base;
	return KVB_SUCCESS;
}

inline uint32_t
ready_slots(const ipc_ring &r)
{
	const auto *hdr = reinterpret_cast<const ipc_ring_header *>(r.base);
	uint32_t n = 0;
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		n += hdr->slots[i].state == IPC_RING_READY;
	}
	return n;
}

inline kvb_result
fake_commit(kvb_compositor *xc, kvb_native_handle)
{
	fake_service *f = fake_of(xc);
	f->commits++;
	for (size_t i = 0; f->take_at_commit && i < f->consumer.size(); i++) {
		ipc_ring &r = f->consumer[i];
		const uint32_t ready = ready_slots(r);
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		if (ipc_ring_consumer_take(&r, &slot, &id, &px) == IPC_RING_TAKEN) {
			f->taken.push_back({f->commits, i, id, ready,
			                    std::vector<uint8_t>(px, px + (size_t)r.stamp.row_pitch * r.stamp.height)});
			ipc_ring_consumer_release(&r, slot);
		}
	}
	return f->commit_result;
}

inline kvb_result
fake_ok(kvb_compositor *, const kvb_layer_frame_data *)
{
	return KVB_SUCCESS;
}

inline fake_service::fake_service()
{
	std::memset(&base, 0, sizeof(base));
	base.base.info.format_count = 4;
	base.base.info.formats[0] = 43;
	base.base.info.formats[1] = 37;
	base.base.info.formats[2] = 44;
	base.base.info.formats[3] = 97;
	base.base.info.max_texture_size = 16384;
	base.base.get_swapchain_create_properties = fake_properties;
	base.base.create_swapchain = fake_create_swapchain;
	base.base.layer_begin = fake_ok;
	base.base.layer_commit = fake_commit;
}

// The pattern every round trip writes: distinct rows and columns, raw
// bytes (bytes per pixel 4 or 8; 8-byte pixels are finite halves).
inline void
pattern_pixel(uint32_t x, uint32_t y, uint32_t bpp, uint8_t *out)
{
	if (bpp == 4) {
		out[0] = (uint8_t)x;
		out[1] = (uint8_t)y;
		out[2] = (uint8_t)((x >> 8) | ((y >> 8) << 4));
		out[3] = 0xA5;
		return;
	}
	const uint16_t h[4] = {(uint16_t)(0x3C00 | (x & 0x3FF)), (uint16_t)(0x3C00 | (y & 0x3FF)),
	                       (uint16_t)(0x3C00 | ((x >> 10) | ((y >> 10) << 4))), 0x3C00};
	std::memcpy(out, h, 8);
}

// Checks every 64th pixel of each row, the last column and the last row of a
// frame the service took (rows in the order the API wrote them); the first wrong
// pixel as text, empty when all match.
inline std::string
check_pattern(const uint8_t *pixels, uint32_t pitch, uint32_t width, uint32_t height, uint32_t bpp)
{
	auto check = [&](uint32_t x, uint32_t y) -> std::string {
		uint8_t want[8];
		pattern_pixel(x, y, bpp, want);
		if (std::memcmp(pixels + (size_t)y * pitch + (size_t)x * bpp, want, bpp) != 0) {
			return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs";
		}
		return "";
	};
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x += (y == height - 1 ? 1 : 64)) {
			std::string bad = check(x, y);
			if (!bad.empty()) {
				return bad;
			}
		}
		std::string bad = check(width - 1, y);
		if (!bad.empty()) {
			return bad;
		}
	}
	return "";
}

// The height of every test swapchain.
constexpr uint32_t kHeight = 64;

// A single-layer colour swapchain of the API's format, kHeight rows.
inline kvb_swapchain_create_info
colour_info(int64_t format, uint32_t width)
{
	kvb_swapchain_create_info ci = {};
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	ci.format = format;
	ci.sample_count = 1;
	ci.width = width;
	ci.height = kHeight;
	ci.face_count = 1;
	ci.array_size = 1;
	ci.mip_count = 1;
	return ci;
}

// Takes the frame out of the service's first ring and checks that it is
// frame want_id holding the pattern (width x kHeight); the slot goes back.
// What was wrong as text, empty when all is right.
inline std::string
take_pattern_frame(fake_service &svc, uint64_t want_id, uint32_t width, uint32_t bpp)
{
	if (svc.consumer.empty()) {
		return "the service made no ring";
	}
	ipc_ring &r = svc.consumer[0];
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	if (ipc_ring_consumer_take(&r, &slot, &id, &px) != IPC_RING_TAKEN) {
		return "the ring held no frame";
	}
	std::string bad = check_pattern(px, r.stamp.row_pitch, width, kHeight, bpp);
	if (bad.empty() && id != want_id) {
		bad = "frame " + std::to_string(id) + " instead of " + std::to_string(want_id);
	}
	ipc_ring_consumer_release(&r, slot);
	return bad;
}

// A frame the service is to take out of ring sc at the commit: its id, the
// index of the pixel it holds everywhere and the slots READY then.
struct arrival
{
	int sc;
	uint64_t id;
	int c;
	uint32_t ready;
};

// Every pixel of a width x height frame the service took is want; what
// differs as text.
inline std::string
frame_pixel_problem(const taken_frame &t, uint32_t pitch, uint32_t width, uint32_t height, uint32_t want)
{
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			uint32_t px;
			std::memcpy(&px, t.pixels.data() + (size_t)y * pitch + x * 4, 4);
			if (px != want) {
				return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(px);
			}
		}
	}
	return "";
}

// The service took these frames at the commit, in ring order, each whole
// (pixels[c] everywhere), and left no slot of any ring claimed.
inline void
expect_arrivals(const fake_service &svc, const std::vector<arrival> &want, const uint32_t *pixels, uint32_t width,
                uint32_t height)
{
	ASSERT_EQ(svc.taken.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		const arrival &a = want[i];
		const taken_frame &t = svc.taken[i];
		SCOPED_TRACE("arrival " + std::to_string(i));
		EXPECT_EQ(t.ring, (size_t)a.sc);
		EXPECT_EQ(t.id, a.id);
		EXPECT_EQ(t.ready, a.ready);
		EXPECT_EQ(frame_pixel_problem(t, svc.consumer[t.ring].stamp.row_pitch, width, height, pixels[a.c]), "");
	}
	for (size_t i = 0; i < svc.consumer.size(); i++) {
		const auto *hdr = reinterpret_cast<const ipc_ring_header *>(svc.consumer[i].base);
		for (uint32_t s = 0; s < IPC_RING_SLOT_COUNT; s++) {
			EXPECT_EQ(hdr->slots[s].state, IPC_RING_FREE) << "ring " << i << " slot " << s << ": left claimed";
		}
	}
}

// Destroys a client compositor (null is fine): every client record starts
// with the kvb_compositor its destroy slot is in.
template <typename Client>
void
destroy(Client *c)
{
	if (c != nullptr) {
		kvb_compositor *xc = reinterpret_cast<kvb_compositor *>(c);
		xc->destroy(xc);
	}
}

} // namespace client_test
