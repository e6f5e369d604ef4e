// The rules of the Vulkan, D3D12 and OpenGL client compositors that need no
// GPU: the host-memory ring's producer end (never blocking, a frame that
// could not be copied freeing its slot, a ring that does not fit refused),
// the Direct3D clients' release through it (the native release whatever
// the copy did),
// the forwarding of layers (flip_y), the OpenGL format tables and import
// choice, the D3D12 initial states, the Vulkan host-import alignment and
// the once-per-change-or-second line.
#include "comp_client_forward.h"
#include "comp_client_host_ring.h"
#include "comp_client_host_ring_release.hpp"
#include "comp_d3d12_client.hpp"
#include "comp_gl_client.h"
#include "comp_vk_client.h"
#include "log_capture.h"

#include "comp_client_fake_service.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace client_test;

namespace {

// A service-side ring and the native swapchain record carrying its handles.
struct ring_pair
{
	// The service's end of the shared memory: its view, its size and the mapping and event
	// handles, closed by the destructor.
	ipc_ring_mapping m = {};
	ipc_ring service = {};
	kvb_swapchain_native native = {};
	// Builds the ring the way the fake service does for a swapchain: a mapping sized for the
	// stamp, the service's end initialised over it, and the native record carrying duplicates of
	// the mapping handle (images[0]) and the event handle (images[1]), which is where
	// comp_client_host_ring_open looks for them.
	ring_pair(uint32_t width, uint32_t height, uint32_t format, uint32_t pitch)
	{
		const ipc_ring_stamp stamp = {width, height, format, pitch};
		EXPECT_EQ(ipc_ring_mapping_create(&m, ipc_ring_mapping_size(&stamp)), KVB_SUCCESS);
		EXPECT_TRUE(ipc_ring_init(&service, m.view, m.size, &stamp));
		// The native record claims three images, the count the fake service reports.
		native.base.image_count = 3;
		native.images[0].handle = duplicate(m.mapping);
		native.images[1].handle = duplicate(m.event);
	}
	// Only the service's own mapping is closed here; the duplicated handles leave the native
	// record when a ring opens (as the first test checks), so closing the producer end releases
	// those.
	~ring_pair() { ipc_ring_mapping_close(&m); }
};

TEST(HostRingProducer, AConsumerThatNeverReadsNeverBlocksTheProducer)
{
	ring_pair rp(64, 16, 28, 256);
	comp_client_host_ring h;
	ASSERT_EQ(comp_client_host_ring_open(&h, &rp.native, 64, 16, 1, 28), COMP_CLIENT_HOST_RING_OPENED);
	EXPECT_EQ(rp.native.images[0].handle, nullptr) << "the ring took the handles over";
	// A hundred frames against IPC_RING_SLOT_COUNT slots with no take in between: each claim has
	// to reuse a slot that still holds an untaken frame, and must not fail.
	for (uint64_t id = 1; id <= 100; id++) {
		// 99 is no slot index, so a claim that fills nothing in cannot pass unnoticed.
		uint32_t slot = 99;
		uint8_t *dst = comp_client_host_ring_claim(&h, &slot);
		ASSERT_NE(dst, nullptr) << "release " << id << " found no slot";
		ASSERT_TRUE(comp_client_host_ring_publish(&h, slot, id));
	}
	// Overwriting a frame the service never took does not count as a drop.
	EXPECT_EQ(h.dropped, 0u);
	// The service then gets the newest frame.
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&rp.service, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, 100u);
	comp_client_host_ring_close(&h);
}

TEST(HostRingProducer, AConsumerStuckReadingOneSlotLeavesTheOthers)
{
	// A killed service leaves one slot READING for good.
	ring_pair rp(64, 16, 28, 256);
	comp_client_host_ring h;
	ASSERT_EQ(comp_client_host_ring_open(&h, &rp.native, 64, 16, 1, 28), COMP_CLIENT_HOST_RING_OPENED);
	uint32_t slot = 0;
	ASSERT_NE(comp_client_host_ring_claim(&h, &slot), nullptr);
	ASSERT_TRUE(comp_client_host_ring_publish(&h, slot, 1));
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	uint32_t taken = 0;
	// The service takes frame 1 and never releases it, so its slot stays claimed on the service's
	// side for the rest of the test.
	ASSERT_EQ(ipc_ring_consumer_take(&rp.service, &taken, &id, &px), IPC_RING_TAKEN);
	// Frames 2 to 59, 58 claims, all made while the taken slot is still held.
	for (uint64_t n = 2; n < 60; n++) {
		ASSERT_NE(comp_client_host_ring_claim(&h, &slot), nullptr);
		EXPECT_NE(slot, taken) << "the slot being read is never written";
		ASSERT_TRUE(comp_client_host_ring_publish(&h, slot, n));
	}
	comp_client_host_ring_close(&h);
}

TEST(HostRingProducer, AnAbandonedCopyFreesItsSlot)
{
	ring_pair rp(64, 16, 28, 256);
	comp_client_host_ring h;
	ASSERT_EQ(comp_client_host_ring_open(&h, &rp.native, 64, 16, 1, 28), COMP_CLIENT_HOST_RING_OPENED);
	uint32_t slot = 0;
	ASSERT_NE(comp_client_host_ring_claim(&h, &slot), nullptr);
	comp_client_host_ring_abandon(&h, slot);
	// The header is read straight from the shared view that ring_pair owns, so the slot's state is
	// what the service would see.
	const auto *hdr = reinterpret_cast<const ipc_ring_header *>(rp.m.view);
	EXPECT_EQ(hdr->slots[slot].state, IPC_RING_FREE);
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	uint32_t taken = 0;
	// The abandoned slot is back to FREE without ever becoming READY, so a take finds the ring
	// empty.
	EXPECT_EQ(ipc_ring_consumer_take(&rp.service, &taken, &id, &px), IPC_RING_EMPTY)
	    << "nothing half-written reaches the service";
	comp_client_host_ring_close(&h);
}

// The native swapchain's release as the service would answer it.
struct counting_swapchain
{
	// base comes first so that the kvb_swapchain pointer handed to release_image can be cast back
	// to the whole record.
	kvb_swapchain base = {};
	int releases = 0;
	uint32_t released_index = 99;
	kvb_result answer = KVB_SUCCESS;
	counting_swapchain()
	{
		// A lambda without captures, so it converts to the plain function pointer the release slot
		// holds; it counts each call, keeps the index and answers whatever answer is set to.
		base.release_image = [](kvb_swapchain *xsc, uint32_t index) {
			auto *self = reinterpret_cast<counting_swapchain *>(xsc);
			self->releases++;
			self->released_index = index;
			return self->answer;
		};
	}
};

TEST(HostRingRelease, TheNativeReleaseHappensWhateverTheCopyDid)
{
	enum copy_kind
	{
		COPY_FILLS,
		COPY_FAILS,
		COPY_THROWS,
		NO_IMAGE,
	};
	struct
	{
		const char *what;
		copy_kind copy;
		kvb_result native_answer;
		kvb_result want;
		bool frame_reaches_service;
	} cases[] = {
	    {"a filled slot is published", COPY_FILLS, KVB_SUCCESS, KVB_SUCCESS, true},
	    {"a copy that fails gives its slot back", COPY_FAILS, KVB_SUCCESS, KVB_TIMEOUT, false},
	    {"a copy that throws gives its slot back", COPY_THROWS, KVB_SUCCESS, KVB_ERROR_D3D12, false},
	    {"the service's refusal comes before the copy's", COPY_FAILS, KVB_ERROR_IPC_FAILURE, KVB_ERROR_IPC_FAILURE,
	     false},
	    {"a published frame stays when the service refuses", COPY_FILLS, KVB_ERROR_IPC_FAILURE,
	     KVB_ERROR_IPC_FAILURE, true},
	    {"no image, no copy", NO_IMAGE, KVB_SUCCESS, KVB_SUCCESS, false},
	};
	// Each case gets a fresh ring and a fresh native swapchain, so no slot or count carries over
	// from the case before it.
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		ring_pair rp(64, 16, 28, 256);
		comp_client_host_ring h;
		ASSERT_EQ(comp_client_host_ring_open(&h, &rp.native, 64, 16, 1, 28), COMP_CLIENT_HOST_RING_OPENED);
		counting_swapchain native;
		native.answer = tc.native_answer;
		// host_ring_write publishes under the next id and stores it back only on success: 7
		// becomes 8 when the slot is published and stays 7 when it is given back.
		uint64_t frame_id = 7;
		int copies = 0;
		// The release's step is the copy into the ring at once.
		const kvb_result got = hvn::client::host_ring_release(
		    &native.base, 2, U_LOGGING_ERROR, KVB_ERROR_D3D12, [&](bool &timed) -> kvb_result {
			    if (tc.copy == NO_IMAGE) {
				    return KVB_SUCCESS;
			    }
			    return hvn::client::host_ring_write(
			        h, frame_id, U_LOGGING_ERROR, KVB_ERROR_D3D12,
			        [&](uint8_t *dst, uint32_t pitch) {
				        copies++;
				        EXPECT_EQ(pitch, 256u);
				        // Sixteen rows at a 256-byte pitch, 4096 bytes, are written before the
				        // outcome is decided, so a failed or throwing copy leaves bytes in its
				        // slot that must not reach the service.
				        std::memset(dst, 0x5A, (size_t)pitch * 16);
				        if (tc.copy == COPY_THROWS) {
					        // A throw from inside the copy turns into the error code passed to the
					        // helpers, here KVB_ERROR_D3D12, as the third case expects.
					        throw std::runtime_error("device removed");
				        }
				        return tc.copy == COPY_FAILS ? KVB_TIMEOUT : KVB_SUCCESS;
			        },
			        timed);
		    });
		EXPECT_EQ(got, tc.want);
		// With no image the step returns before host_ring_write, so nothing is copied and no slot
		// is claimed.
		EXPECT_EQ(copies, tc.copy == NO_IMAGE ? 0 : 1);
		EXPECT_EQ(native.releases, 1);
		EXPECT_EQ(native.released_index, 2u);
		EXPECT_EQ(frame_id, tc.frame_reaches_service ? 8u : 7u);
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		// The service side looks for the frame the way it would at a commit.
		const ipc_ring_take taken = ipc_ring_consumer_take(&rp.service, &slot, &id, &px);
		if (tc.frame_reaches_service) {
			ASSERT_EQ(taken, IPC_RING_TAKEN);
			EXPECT_EQ(id, 8u);
			// The first byte carries the copy's 0x5A fill, so the published slot holds what the
			// copy wrote.
			EXPECT_EQ(px[0], 0x5A);
		} else {
			EXPECT_EQ(taken, IPC_RING_EMPTY) << "nothing half-written reaches the service";
			const auto *hdr = reinterpret_cast<const ipc_ring_header *>(rp.m.view);
			// Every slot is FREE: a copy that failed or threw gave back the slot it had claimed.
			for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
				EXPECT_EQ(hdr->slots[i].state, IPC_RING_FREE) << "slot " << i;
			}
		}
		comp_client_host_ring_close(&h);
	}
}

TEST(HostRingProducer, ARingThatDoesNotFitTheSwapchainIsRefused)
{
	struct
	{
		const char *what;
		uint32_t width, height, layers, format;
		enum comp_client_host_ring_open want;
	} cases[] = {
	    {"fits", 64, 8, 2, 28, COMP_CLIENT_HOST_RING_OPENED},
	    {"other width", 63, 8, 2, 28, COMP_CLIENT_HOST_RING_REFUSED},
	    {"rows of one layer only", 64, 16, 2, 28, COMP_CLIENT_HOST_RING_REFUSED},
	    {"other format", 64, 8, 2, 87, COMP_CLIENT_HOST_RING_REFUSED},
	    {"8-byte pixels in a 4-byte ring", 64, 8, 2, 10, COMP_CLIENT_HOST_RING_REFUSED},
	};
	for (const auto &tc : cases) {
		// The ring is made for 64 x 16 at a 256-byte pitch, and each case opens it with another
		// swapchain shape.
		ring_pair rp(64, 16, 28, 256);
		comp_client_host_ring h;
		log_capture log;
		// Layers stack as rows in the ring, so 64 x 8 with 2 layers makes the 16 rows that fit,
		// while 64 x 16 with 2 layers needs 32 and is refused.
		EXPECT_EQ(comp_client_host_ring_open(&h, &rp.native, tc.width, tc.height, tc.layers, tc.format), tc.want)
		    << tc.what;
		// active is set only by a successful open.
		EXPECT_EQ(h.active, tc.want == COMP_CLIENT_HOST_RING_OPENED) << tc.what;
		// Close is called on every outcome, so it has to accept a ring that was refused.
		comp_client_host_ring_close(&h);
	}
	// A native record without ring handles gives NONE, which differs from a ring that exists but
	// does not fit.
	kvb_swapchain_native no_ring = {};
	comp_client_host_ring h;
	EXPECT_EQ(comp_client_host_ring_open(&h, &no_ring, 64, 8, 1, 28), COMP_CLIENT_HOST_RING_NONE);
}

TEST(HostRingProducer, RowsCopyAtTheRingsPitch)
{
	// Four bytes per pixel: each 16-byte row holds 12 bytes of pixels and 4 of padding.
	ring_pair rp(3, 2, 28, 16); // 12 bytes of pixels in 16-byte rows
	comp_client_host_ring h;
	ASSERT_EQ(comp_client_host_ring_open(&h, &rp.native, 3, 2, 1, 28), COMP_CLIENT_HOST_RING_OPENED);
	std::vector<uint8_t> src(2 * 256);
	for (size_t i = 0; i < src.size(); i++) {
		src[i] = (uint8_t)i;
	}
	std::vector<uint8_t> dst(32, 0xEE);
	// The source rows are 256 bytes apart; only width times 4 bytes of each row are copied to the
	// ring's pitch, so dst[0..11] comes from src[0..11] and dst[16..27] from src[256..267].
	comp_client_host_ring_copy_rows(&h, dst.data(), src.data(), 256, 2);
	for (uint32_t i = 0; i < 12; i++) {
		EXPECT_EQ(dst[i], src[i]);
		EXPECT_EQ(dst[16 + i], src[256 + i]);
	}
	EXPECT_EQ(dst[12], 0xEE) << "the pitch's padding is left alone";
	comp_client_host_ring_close(&h);
}

TEST(RateLimits, OncePerSecondAndOncePerChange)
{
	int64_t last = 0;
	EXPECT_TRUE(comp_client_rate_limit(&last, 5'000'000'000));
	EXPECT_FALSE(comp_client_rate_limit(&last, 5'500'000'000));
	// last moves only when a line is allowed: 5.5 s is refused half a second after 5.0 s, and
	// 6.000000001 s is allowed a little over a second after 5.0 s, which it could not be had 5.5 s
	// been stored.
	EXPECT_TRUE(comp_client_rate_limit(&last, 6'000'000'001));

	// A new state is allowed at once; the same state again only a second after the last allowed
	// line: -1 at 1.95 s passes because the state changed, 2.0 s is refused, and 2.95 s, a second
	// after 1.95 s, passes.
	hvn::client::rate_line line;
	struct
	{
		int64_t state, now_ns;
		bool want;
	} steps[] = {
	    {0, 1'000'000'000, true},  {0, 1'100'000'000, false}, {0, 1'900'000'000, false},
	    {-1, 1'950'000'000, true}, {-1, 2'000'000'000, false}, {-1, 2'950'000'000, true},
	};
	for (const auto &s : steps) {
		EXPECT_EQ(line.allow(s.state, s.now_ns), s.want) << "state " << s.state << " at " << s.now_ns;
	}
}

/*
 * Forwarding.
 */

TEST(ClientForwarding, OpenGLInvertsFlipYOnEveryLayerButWindowSpace)
{
	// With invert_flip_y set, flip_y is flipped on every layer except window-space ones; without
	// it flip_y passes as it came.
	struct
	{
		bool invert, window_space, flip_in, flip_out;
	} cases[] = {
	    {true, false, false, true}, {true, false, true, false}, {true, true, false, false},
	    {true, true, true, true},   {false, false, false, false}, {false, false, true, true},
	};
	for (const auto &tc : cases) {
		comp_client_fwd f = {};
		f.invert_flip_y = tc.invert;
		kvb_layer_data d = {};
		d.flip_y = tc.flip_in;
		d.view_count = 2;
		const kvb_layer_data out = comp_client_fwd_layer_data(&f, &d, tc.window_space);
		EXPECT_EQ(out.flip_y, tc.flip_out) << "invert " << tc.invert << " window-space " << tc.window_space;
		EXPECT_EQ(out.view_count, 2u) << "the rest passes unchanged";
	}
}

/*
 * OpenGL rules.
 */

TEST(OpenGLFormats, BothWaysThroughOneTable)
{
	// Each pair must map both ways, so a format that appears in only one direction fails here.
	const struct
	{
		int64_t vk;
		uint32_t gl;
	} pairs[] = {{23, 0x8051}, {29, 0x8C41}, {37, 0x8058}, {43, 0x8C43}, {64, 0x8059},  {84, 0x8054},  {90, 0x881B},
	             {91, 0x805B}, {97, 0x881A}, {124, 0x81A5}, {126, 0x8CAC}, {129, 0x88F0}, {130, 0x8CAD}};
	for (const auto &p : pairs) {
		EXPECT_EQ(client_gl_vk_format_to_gl(p.vk), p.gl) << p.vk;
		EXPECT_EQ(client_gl_gl_format_to_vk(p.gl), p.vk) << p.gl;
	}
	log_capture log;
	// An unknown GL format gives 0 and one log line naming it in decimal: 0x1234 is 4660.
	EXPECT_EQ(client_gl_gl_format_to_vk(0x1234), 0);
	EXPECT_EQ(log.count_containing("Cannot convert GL format 4660 to VK format!"), 1u);
}

TEST(OpenGLFormats, TheServicesListLosesSomeFormatsSilentlyAndWarnsOfOthers)
{
	// kept formats are converted to GL, the others are left out, and only some of those left out
	// are logged.
	struct
	{
		int64_t vk;
		bool kept, warned;
	} cases[] = {
	    {4, false, false},   {30, false, false},  {44, false, false}, {50, false, false},
	    {100, false, false}, {125, false, false}, {127, false, false}, {37, true, false},
	    {43, true, false},   {97, true, false},   {2, false, true},   {46, false, true},
	};
	for (const auto &tc : cases) {
		log_capture log;
		int64_t out[1] = {0};
		const uint32_t n = client_gl_format_list_from_vk(&tc.vk, 1, out);
		EXPECT_EQ(n, tc.kept ? 1u : 0u) << tc.vk;
		EXPECT_EQ(log.count_containing("to GL format!"), tc.warned ? 1u : 0u) << tc.vk;
	}
	// 44 and 50 drop out silently; 43, 37 and 97 become 0x8C43, 0x8058 and 0x881A in the order
	// they came, the same values the pair table gives.
	const int64_t list[] = {44, 43, 50, 37, 97};
	int64_t out[5] = {};
	ASSERT_EQ(client_gl_format_list_from_vk(list, 5, out), 3u);
	EXPECT_EQ(out[0], 0x8C43) << "order kept";
	EXPECT_EQ(out[1], 0x8058);
	EXPECT_EQ(out[2], 0x881A);
}

TEST(OpenGLImport, TheChoiceOfImport)
{
	// The host-memory transport gets its own import whatever the extensions; on the shared
	// transports interop2 comes first, then the memory object, and with neither there is no
	// import.
	struct
	{
		ipc_transport_kind transport;
		bool interop2, memory_object;
		client_gl_import want;
	} cases[] = {
	    {IPC_TRANSPORT_SHARED_KEYED, true, true, CLIENT_GL_IMPORT_INTEROP2},
	    {IPC_TRANSPORT_SHARED_FENCED, true, false, CLIENT_GL_IMPORT_INTEROP2},
	    {IPC_TRANSPORT_SHARED_KEYED, false, true, CLIENT_GL_IMPORT_MEMORY_OBJECT},
	    {IPC_TRANSPORT_SHARED_KEYED, false, false, CLIENT_GL_IMPORT_NONE},
	    {IPC_TRANSPORT_HOST_MEMORY, true, true, CLIENT_GL_IMPORT_HOST_MEMORY},
	    {IPC_TRANSPORT_HOST_MEMORY, false, false, CLIENT_GL_IMPORT_HOST_MEMORY},
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(client_gl_choose_import(tc.transport, tc.interop2, tc.memory_object), tc.want)
		    << ipc_transport_kind_name(tc.transport) << " interop2 " << tc.interop2 << " memobj "
		    << tc.memory_object;
	}
}

TEST(OpenGLImport, ArrayLayersOnOpenGLES2)
{
	// Only an OpenGL ES 2 version string with more than one layer is refused, with one log line; a
	// missing version string is let through.
	struct
	{
		const char *version;
		uint32_t layers;
		kvb_result want;
	} cases[] = {
	    {"OpenGL ES 2.0 Mesa", 2, KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED},
	    {"OpenGL ES 2.0 Mesa", 1, KVB_SUCCESS},
	    {"OpenGL ES 3.2 Mesa", 2, KVB_SUCCESS},
	    {"4.5 (Compatibility Profile) Mesa", 2, KVB_SUCCESS},
	    {nullptr, 2, KVB_SUCCESS},
	};
	for (const auto &tc : cases) {
		log_capture log;
		EXPECT_EQ(client_gl_check_array_layers(tc.version, tc.layers), tc.want)
		    << (tc.version != nullptr ? tc.version : "(none)") << " x" << tc.layers;
		EXPECT_EQ(log.count_containing("Only one array layer is supported with OpenGL ES 2"),
		          tc.want == KVB_SUCCESS ? 0u : 1u);
	}
}

/*
 * D3D12 and Vulkan rules.
 */

TEST(D3D12InitialState, FirstMatchingUsageDecides)
{
	// With several usage bits the first in a fixed order decides: colour before sampled, depth
	// before sampled, unordered access before transfer source, source before destination; input
	// attachment gives pixel shader resource unless a mutable format is also asked for, and
	// sampled alone or no bits give common.
	struct
	{
		uint32_t bits;
		D3D12_RESOURCE_STATES want;
	} cases[] = {
	    {KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED, D3D12_RESOURCE_STATE_RENDER_TARGET},
	    {KVB_SWAPCHAIN_USAGE_SAMPLED, D3D12_RESOURCE_STATE_COMMON},
	    {KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT | KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT, D3D12_RESOURCE_STATE_COMMON},
	    {KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE},
	    {KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL | KVB_SWAPCHAIN_USAGE_SAMPLED, D3D12_RESOURCE_STATE_DEPTH_WRITE},
	    {KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS | KVB_SWAPCHAIN_USAGE_TRANSFER_SRC,
	     D3D12_RESOURCE_STATE_UNORDERED_ACCESS},
	    {KVB_SWAPCHAIN_USAGE_TRANSFER_SRC | KVB_SWAPCHAIN_USAGE_TRANSFER_DST, D3D12_RESOURCE_STATE_COPY_SOURCE},
	    {KVB_SWAPCHAIN_USAGE_TRANSFER_DST, D3D12_RESOURCE_STATE_COPY_DEST},
	    {0, D3D12_RESOURCE_STATE_COMMON},
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(client_d3d12_initial_state(tc.bits), tc.want) << "bits 0x" << std::hex << tc.bits;
	}
}

TEST(VulkanHostImport, SlotsMustMeetTheDevicesAlignment)
{
	// True only when the alignment is a power of two and divides both view plus offset and the
	// size: 0x20000 plus 65536 is 196608, which is no multiple of 131072; 0x10800 plus 65536 is no
	// multiple of 4096; 3000 is no power of two; alignment 0 and size 0 never pass.
	struct
	{
		uint64_t alignment;
		uintptr_t view;
		uint64_t offset, size;
		bool want;
	} cases[] = {
	    {4096, 0x10000, 65536, 131072, true},   {65536, 0x10000, 65536, 131072, true},
	    {131072, 0x20000, 65536, 131072, false}, {4096, 0x10800, 65536, 131072, false},
	    {4096, 0x10000, 65536, 1000, false},     {0, 0x10000, 65536, 131072, false},
	    {3000, 0x10000, 65536, 131072, false},   {4096, 0x10000, 65536, 0, false},
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(client_vk_host_slot_importable(tc.alignment, tc.view, tc.offset, tc.size), tc.want)
		    << "alignment " << tc.alignment << " view 0x" << std::hex << tc.view << " size " << std::dec << tc.size;
	}
}

// A slot's memory type is one the other process can read without a flush:
// the first allowed type that is host-coherent, never merely the first
// allowed one.
TEST(VulkanHostImport, SlotsAreImportedIntoHostCoherentMemory)
{
	const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
	const VkMemoryPropertyFlags cached = visible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
	const VkMemoryPropertyFlags coherent = visible | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
	const VkMemoryPropertyFlags device = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
	// Each case lists a device's memory types by their flags, and allowed is the bit mask of the
	// type indices the import may use.
	struct
	{
		const char *label;
		std::vector<VkMemoryPropertyFlags> types;
		uint32_t allowed;
		bool found;
		uint32_t want;
	} cases[] = {
	    {"a cached non-coherent type first", {cached, coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT}, 0x3, true, 1},
	    {"device-local first, then coherent", {device, visible, coherent}, 0x7, true, 2},
	    {"the coherent type first", {coherent, cached}, 0x3, true, 0},
	    {"only non-coherent types allowed", {cached, coherent}, 0x1, false, 0},
	    {"nothing allowed", {coherent}, 0x0, false, 0},
	    {"an allowed bit past the list", {cached}, 0x2, false, 0},
	};
	for (const auto &tc : cases) {
		VkPhysicalDeviceMemoryProperties props = {};
		props.memoryTypeCount = (uint32_t)tc.types.size();
		for (size_t i = 0; i < tc.types.size(); i++) {
			// Only as many types as the case lists are filled in; memoryTypeCount bounds the
			// search.
			props.memoryTypes[i].propertyFlags = tc.types[i];
		}
		// 99 is no type index, and the type is checked only when one was found.
		uint32_t type = 99;
		EXPECT_EQ(client_vk_host_import_memory_type(&props, tc.allowed, &type), tc.found) << tc.label;
		if (tc.found) {
			EXPECT_EQ(type, tc.want) << tc.label;
		}
	}
}

} // namespace
