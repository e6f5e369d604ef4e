// The frame transport: the choice, the transport word, the probe, the
// security of shared objects and the host-memory ring.
#include "ipc_transport.h"
#include "ipc_transport_d3d11.h"
#include "ipc_transport_ring.h"
#include "ipc_view.h"

#include "child_process.h"
#include "ipc_ring_child.h"
#include "d3d_helpers.hpp"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

// Short names for the three capability bits, used in offers, accepts and probe results.
constexpr uint32_t H = IPC_TRANSPORT_CAP_HOST_MEMORY;
constexpr uint32_t T = IPC_TRANSPORT_CAP_SHARED_TEXTURE;
constexpr uint32_t F = IPC_TRANSPORT_CAP_SHARED_FENCE;

/*
 * Offer x accept -> choice, and the word the three writers fill.
 */

struct choice_case
{
	const char *label;
	uint32_t offer;
	uint32_t accept;
	ipc_transport_kind expected;
};

TEST(TransportChoice, BestWayBothEndsCanUse)
{
	const choice_case cases[] = {
	    {"service under Wine, any client", H, H | T | F, IPC_TRANSPORT_HOST_MEMORY},
	    {"both share textures and fences", H | T | F, H | T | F, IPC_TRANSPORT_SHARED_FENCED},
	    {"client without shared semaphores", H | T | F, H | T, IPC_TRANSPORT_SHARED_KEYED},
	    {"service without shared fences", H | T, H | T | F, IPC_TRANSPORT_SHARED_KEYED},
	    {"client without win32 memory", H | T | F, H, IPC_TRANSPORT_HOST_MEMORY},
	    {"fence alone is not sharing", H | F, H | F, IPC_TRANSPORT_HOST_MEMORY},
	    {"nothing in common", T, H, IPC_TRANSPORT_NONE},
	    {"unknown bits ignored", H | 0xF0u, H | 0xF0u, IPC_TRANSPORT_HOST_MEMORY},
	};
	// Each case is checked twice: by ipc_transport_choose directly, and through the word as the
	// three writers fill it, offer, then accept, then the decision.
	for (const auto &c : cases) {
		EXPECT_EQ(ipc_transport_choose(c.offer, c.accept), c.expected) << c.label;

		uint32_t word = ipc_transport_word_with_offer(0, c.offer);
		word = ipc_transport_word_with_accept(word, c.accept);
		// Preset so that, in every case but the fenced one, a decide that wrote nothing would show
		// as a wrong kind.
		ipc_transport_kind kind = IPC_TRANSPORT_SHARED_FENCED;
		word = ipc_transport_word_decide(word, &kind);
		EXPECT_EQ(kind, c.expected) << c.label;
		ipc_transport_kind read = IPC_TRANSPORT_NONE;
		EXPECT_TRUE(ipc_transport_word_choice(word, &read)) << c.label;
		EXPECT_EQ(read, c.expected) << c.label;
		uint32_t offer = 0;
		uint32_t accept = 0;
		EXPECT_TRUE(ipc_transport_word_offer(word, &offer)) << c.label;
		EXPECT_TRUE(ipc_transport_word_accept(word, &accept)) << c.label;
		// The caps read back equal the ones written, within IPC_TRANSPORT_CAP_MASK.
		EXPECT_EQ(offer, c.offer & IPC_TRANSPORT_CAP_MASK) << c.label;
		EXPECT_EQ(accept, c.accept & IPC_TRANSPORT_CAP_MASK) << c.label;
	}
}

TEST(TransportChoice, WordWithAPartMissingDecidesNothing)
{
	struct
	{
		const char *label;
		uint32_t word;
	} cases[] = {
	    {"empty word", 0},
	    {"offer only", ipc_transport_word_with_offer(0, H | T | F)},
	    {"accept only", ipc_transport_word_with_accept(0, H | T | F)},
	    // An empty set written is not a missing part: it decides NONE too,
	    // but reads back as written.
	    {"empty accept written", ipc_transport_word_with_accept(ipc_transport_word_with_offer(0, H), 0)},
	};
	for (const auto &c : cases) {
		// Preset to HOST_MEMORY so NONE has to be written by decide.
		ipc_transport_kind kind = IPC_TRANSPORT_HOST_MEMORY;
		const uint32_t word = ipc_transport_word_decide(c.word, &kind);
		EXPECT_EQ(kind, IPC_TRANSPORT_NONE) << c.label;
		ipc_transport_kind read = IPC_TRANSPORT_HOST_MEMORY;
		EXPECT_TRUE(ipc_transport_word_choice(word, &read)) << c.label;
		EXPECT_EQ(read, IPC_TRANSPORT_NONE) << c.label;
	}
	ipc_transport_kind kind = IPC_TRANSPORT_HOST_MEMORY;
	// Reads that must report false: a word with no choice, a kind outside the enum, and an accept
	// never written.
	EXPECT_FALSE(ipc_transport_word_choice(0, &kind)) << "no choice written yet";
	EXPECT_FALSE(ipc_transport_word_choice((1u << 26) | (9u << 16), &kind)) << "a kind outside the enum";
	uint32_t caps = 0;
	EXPECT_FALSE(ipc_transport_word_accept(ipc_transport_word_with_offer(0, H), &caps));
}

TEST(TransportChoice, VulkanClientNeedsBothWin32Extensions)
{
	// Memory sharing is needed for T; semaphore sharing adds F only together with it.
	EXPECT_EQ(ipc_transport_vk_client_caps(false, false), H);
	EXPECT_EQ(ipc_transport_vk_client_caps(false, true), H) << "semaphores without memory share nothing";
	EXPECT_EQ(ipc_transport_vk_client_caps(true, false), H | T);
	EXPECT_EQ(ipc_transport_vk_client_caps(true, true), H | T | F);
}

/*
 * The probe against a scripted device.
 */

struct scripted_device
{
	// Canned HRESULTs for the two share attempts, and how often each was made.
	int32_t texture_hr = S_OK;
	int32_t fence_hr = S_OK;
	int texture_calls = 0;
	int fence_calls = 0;
};

int32_t
scripted_texture(void *user)
{
	auto *d = static_cast<scripted_device *>(user);
	d->texture_calls++;
	return d->texture_hr;
}

int32_t
scripted_fence(void *user)
{
	auto *d = static_cast<scripted_device *>(user);
	d->fence_calls++;
	return d->fence_hr;
}

TEST(TransportProbe, TriesTheRealOperationsInOrder)
{
	struct
	{
		const char *label;
		int32_t texture_hr;
		int32_t fence_hr;
		uint32_t expected;
		int fence_calls;
	} cases[] = {
	    {"texture share not implemented (wined3d)", E_NOTIMPL, S_OK, H, 0},
	    {"texture share invalid argument (DXVK)", E_INVALIDARG, S_OK, H, 0},
	    {"no IDXGIResource1", E_NOINTERFACE, S_OK, H, 0},
	    {"texture and fence share", S_OK, S_OK, H | T | F, 1},
	    {"fence share fails: keyed mutexes only", S_OK, E_NOTIMPL, H | T, 1},
	    {"no ID3D11Device5: keyed mutexes only", S_OK, E_NOINTERFACE, H | T, 1},
	};
	// A failed texture share leaves H alone and skips the fence; a texture success tries the fence
	// once, and a fence failure still leaves H | T.
	for (const auto &c : cases) {
		scripted_device dev;
		dev.texture_hr = c.texture_hr;
		dev.fence_hr = c.fence_hr;
		// ops is {user, texture attempt, fence attempt}; the probe passes user to each.
		const ipc_transport_probe_ops ops = {&dev, scripted_texture, scripted_fence};
		EXPECT_EQ(ipc_transport_probe(&ops), c.expected) << c.label;
		EXPECT_EQ(dev.texture_calls, 1) << c.label;
		EXPECT_EQ(dev.fence_calls, c.fence_calls) << c.label << ": a fence is shared only after a texture was";
	}

	// With no fence operation a shared texture gives H | T, and with no ops at all only H.
	const ipc_transport_probe_ops no_fence = {nullptr, [](void *) -> int32_t { return S_OK; }, nullptr};
	EXPECT_EQ(ipc_transport_probe(&no_fence), H | T) << "no fence operation at all";
	EXPECT_EQ(ipc_transport_probe(nullptr), H) << "no device";
}

TEST(TransportProbe, WineDevicePicksHostMemory)
{
	// Wine's D3D11 shares no resource across processes (measured: the NT
	// handle and IDXGIResource1 are refused), so the real probe lands on host
	// memory there; on Windows this row would read H | T | F.
	auto [device, context] = hvn::d3d::createDevice(nullptr, U_LOGGING_WARN);
	ASSERT_TRUE(device);
	EXPECT_EQ(ipc_transport_probe_d3d11(device.get()), H);

	// Two offers from the same device: the result repeats but the log line appears once.
	log_capture logs;
	EXPECT_EQ(ipc_transport_service_offer(device.get()), H);
	EXPECT_EQ(ipc_transport_service_offer(device.get()), H);
	EXPECT_EQ(logs.count_containing("[transport] the service offers host memory"), 1u) << "logged once";
}

/*
 * Security of what the transport shares.
 */

TEST(TransportSecurity, OnlyUserSystemAdministratorsAndAppContainers)
{
	ipc_transport_security sec;
	ASSERT_TRUE(ipc_transport_security_make(&sec));
	const std::string sddl = sec.sddl;
	// D:P is a protected DACL in SDDL; the checks want generic-all for a SID of the user, entries
	// for SY, BA and AC (local system, built-in administrators, all application packages) and none
	// for WD (Everyone).
	EXPECT_EQ(sddl.rfind("D:P", 0), 0u) << sddl;
	EXPECT_NE(sddl.find("(A;;GA;;;S-1-"), std::string::npos) << "the user's SID: " << sddl;
	for (const char *who : {";SY)", ";BA)", ";AC)"}) {
		EXPECT_NE(sddl.find(who), std::string::npos) << who << " in " << sddl;
	}
	EXPECT_EQ(sddl.find(";WD)"), std::string::npos) << "Everyone is not granted: " << sddl;

	// The mapping carries that descriptor, read back from the object.
	ipc_ring_mapping m;
	// A ring mapping of two alignment units; its DACL is read back from the kernel object,
	// converted to SDDL, and both allocations are freed with LocalFree.
	ASSERT_EQ(ipc_ring_mapping_create(&m, 2 * IPC_RING_ALIGN), KVB_SUCCESS);
	PSECURITY_DESCRIPTOR sd = nullptr;
	PACL dacl = nullptr;
	ASSERT_EQ(GetSecurityInfo(static_cast<HANDLE>(m.mapping), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
	                          nullptr, &dacl, nullptr, &sd),
	          ERROR_SUCCESS);
	LPSTR text = nullptr;
	ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
	                                                                 &text, nullptr));
	const std::string got = text;
	LocalFree(text);
	LocalFree(sd);
	EXPECT_EQ(got.find(";WD)"), std::string::npos) << got;
	EXPECT_NE(got.find(";SY)"), std::string::npos) << got;
	ipc_ring_mapping_close(&m);
	ipc_transport_security_free(&sec);
}

TEST(TransportSecurity, ExistingNameRefused)
{
	// A page-file mapping made first under the name: the named create must refuse it rather than
	// open it, leave m.mapping null and log the refusal once.
	const wchar_t *name = L"Local\\Halvorn.Ring.test.taken";
	HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name);
	ASSERT_NE(squatter, nullptr);
	log_capture logs;
	ipc_ring_mapping m;
	EXPECT_NE(ipc_ring_mapping_create_named(&m, 2 * IPC_RING_ALIGN, name), KVB_SUCCESS);
	EXPECT_EQ(m.mapping, nullptr);
	EXPECT_EQ(logs.count_containing("already exists; refused"), 1u);
	CloseHandle(squatter);

	ipc_ring_mapping a;
	ipc_ring_mapping b;
	// Unnamed creates pick a name each, and two of them must differ.
	ASSERT_EQ(ipc_ring_mapping_create(&a, 2 * IPC_RING_ALIGN), KVB_SUCCESS);
	ASSERT_EQ(ipc_ring_mapping_create(&b, 2 * IPC_RING_ALIGN), KVB_SUCCESS);
	EXPECT_NE(std::wstring(a.name), std::wstring(b.name)) << "each ring gets its own name";
	ipc_ring_mapping_close(&a);
	ipc_ring_mapping_close(&b);
}

/*
 * The ring's state logic, both ends in one process.
 */

constexpr ipc_ring_stamp kSmall = {64, 16, 28, 256};

// A ring in plain memory of this process: service lays out the header as consumer and app attaches
// to the same bytes as producer. The 4096 spare bytes let the start be rounded up to a page.
struct ring_fixture
{
	std::vector<uint8_t> memory;
	ipc_ring service; // consumer end
	ipc_ring app;     // producer end

	ring_fixture() : memory(ipc_ring_mapping_size(&kSmall) + 4096)
	{
		// Aligned like a mapping's view.
		uint8_t *base = aligned();
		// kSmall is 64x16 with 256-byte rows; the refused 255-byte pitch below shows a 64-pixel
		// row of format 28 needs 256 bytes.
		EXPECT_TRUE(ipc_ring_init(&service, base, ipc_ring_mapping_size(&kSmall), &kSmall));
		EXPECT_TRUE(ipc_ring_attach(&app, base, ipc_ring_mapping_size(&kSmall)));
	}
	uint8_t *
	aligned()
	{
		// Rounds up to a multiple of 4096: a buffer at 0x1001 starts at 0x2000, one already
		// aligned stays.
		return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(memory.data()) + 4095) & ~uintptr_t(4095));
	}
	ipc_ring_header *
	header()
	{
		return reinterpret_cast<ipc_ring_header *>(aligned());
	}
	int32_t
	state(uint32_t slot)
	{
		return header()->slots[slot].state;
	}
	// Writes frame id into a claimed slot and publishes it.
	uint32_t
	produce(uint64_t id)
	{
		// Returned unchanged when the claim fails.
		uint32_t slot = 99;
		uint8_t *px = ipc_ring_producer_claim(&app, &slot);
		EXPECT_NE(px, nullptr);
		if (px == nullptr) {
			return slot;
		}
		// Every byte is the low byte of id, so px[0] tells which frame a slot holds; ids in these
		// tests stay under 256.
		memset(px, static_cast<int>(id & 0xFF), kSmall.row_pitch * kSmall.height);
		EXPECT_TRUE(ipc_ring_producer_publish(&app, slot, id));
		return slot;
	}
};

TEST(TransportRing, LayoutIsAlignedAndChecked)
{
	const ipc_ring_stamp uhd = {3840, 2160, 28, 3840 * 4};
	const uint64_t size = ipc_ring_mapping_size(&uhd);
	// A whole number of alignment units, holding at least one unit plus three 3840 * 2160 * 4-byte
	// frames.
	EXPECT_EQ(size % IPC_RING_ALIGN, 0u);
	EXPECT_GE(size, IPC_RING_ALIGN + 3ull * 3840 * 2160 * 4);

	struct
	{
		const char *label;
		ipc_ring_stamp stamp;
	} unusable[] = {
	    {"zero width", {0, 16, 28, 256}},
	    {"pitch shorter than a row", {64, 16, 28, 255}},
	    {"unknown format", {64, 16, 12, 256}},
	    {"larger than a GiB a slot", {65536, 65536, 28, 65536 * 4}},
	};
	// Each unusable stamp gives size 0: zero width, a pitch one byte short of 64 * 4, format 12,
	// and 65536 * 65536 * 4 bytes, 16 GiB for one slot.
	for (const auto &c : unusable) {
		EXPECT_EQ(ipc_ring_mapping_size(&c.stamp), 0u) << c.label;
	}
}

TEST(TransportRing, NewestReadyWinsAndOlderAreFreed)
{
	ring_fixture f;
	const uint32_t s1 = f.produce(1);
	const uint32_t s2 = f.produce(2);
	const uint32_t s3 = f.produce(3);
	EXPECT_NE(s1, s2);
	EXPECT_NE(s2, s3);

	// Frames 1 to 3 fill three slots; the take returns the newest and frees the older ones instead
	// of queueing them, and after the release nothing is left to take.
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, 3u);
	EXPECT_EQ(slot, s3);
	EXPECT_EQ(px[0], 3);
	EXPECT_EQ(f.state(s3), IPC_RING_READING);
	EXPECT_EQ(f.state(s1), IPC_RING_FREE) << "older frames are dropped, not shown later";
	EXPECT_EQ(f.state(s2), IPC_RING_FREE);

	ipc_ring_consumer_release(&f.service, slot);
	EXPECT_EQ(f.state(s3), IPC_RING_FREE);
	EXPECT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_EMPTY);
}

// The producer takes back the oldest READY slot and publishes a newer frame
// in it just while the consumer's take is freeing the older slots: the newer
// frame must survive (a take frees only what it looked at).
TEST(TransportRing, TakeNeverFreesAFramePublishedMeanwhile)
{
	ring_fixture f;
	f.produce(1);
	f.produce(2);
	f.produce(3);
	struct race
	{
		ring_fixture *f;
		int calls = 0;
		uint32_t republished = 99;
	} r{&f};
	// test_before_free_older runs inside the take, after it chose frame 3 and before it frees
	// older slots; the first call republishes frame 4 into the oldest READY slot, since no slot is
	// FREE.
	f.service.test_user = &r;
	f.service.test_before_free_older = [](void *user, uint32_t) {
		auto *rr = static_cast<race *>(user);
		if (rr->calls++ == 0) {
			rr->republished = rr->f->produce(4); // no FREE slot: the oldest READY is taken back
		}
	};
	// Build-time check of the slot header layout the message names.
	static_assert(offsetof(ipc_ring_slot_header, write_seq) == 4, "state and write_seq share one 64-bit word");

	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, 3u);
	ASSERT_LT(r.republished, IPC_RING_SLOT_COUNT);
	EXPECT_EQ(f.state(r.republished), IPC_RING_READY) << "frame 4 was freed unseen";
	EXPECT_EQ(f.header()->slots[r.republished].frame_id, 4u);

	// Hook removed; after frame 3 is released the next take must deliver frame 4.
	f.service.test_before_free_older = nullptr;
	ipc_ring_consumer_release(&f.service, slot);
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, 4u);
	EXPECT_EQ(px[0], 4);
}

// The reader of a ring the service fills notes how far it has read: the
// word only rises, sits outside the checked header, and a fresh ring starts
// at 0 whatever the memory held.
TEST(TransportRing, ConsumedFrameIdOnlyRises)
{
	ring_fixture f;
	EXPECT_EQ(ipc_ring_consumed(&f.service), 0u);
	struct
	{
		uint64_t note, expect;
	} steps[] = {{3, 3}, {2, 3}, {3, 3}, {9, 9}, {0, 9}, {0x1'0000'0001ull, 0x1'0000'0001ull}};
	for (const auto &st : steps) {
		ipc_ring_note_consumed(&f.app, st.note);
		EXPECT_EQ(ipc_ring_consumed(&f.service), st.expect) << "after noting " << st.note;
	}
	EXPECT_EQ(ipc_ring_header_problem(&f.service), nullptr) << "the word is not part of the header";
	// ipc_ring_init over the same bytes resets the word even though they held 0x1'0000'0001.
	EXPECT_TRUE(ipc_ring_init(&f.service, f.aligned(), ipc_ring_mapping_size(&kSmall), &kSmall));
	EXPECT_EQ(ipc_ring_consumed(&f.service), 0u) << "a ring laid out again starts unread";
}

TEST(TransportRing, ProducerNeverBlockedWhileASlotIsRead)
{
	ring_fixture f;
	f.produce(1);
	uint32_t reading = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &reading, &id, &px), IPC_RING_TAKEN);

	// The service holds one slot; the application keeps producing: the two
	// other slots, then its own oldest READY one again and again.
	std::vector<uint32_t> used;
	// Frames 2 to 8 while slot reading is held: each claim must land on another slot, and px,
	// still pointing into the held slot, keeps frame 1's bytes.
	for (uint64_t frame = 2; frame <= 8; frame++) {
		const uint32_t s = f.produce(frame);
		EXPECT_NE(s, reading) << "frame " << frame << " must not touch the slot being read";
		used.push_back(s);
	}
	EXPECT_EQ(px[0], 1) << "the slot being read kept its frame";
	ipc_ring_consumer_release(&f.service, reading);

	uint32_t slot = 0;
	// Of the seven frames only the newest, 8, is delivered.
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN);
	EXPECT_EQ(id, 8u) << "the newest frame arrives";
	EXPECT_EQ(px[0], 8);
}

TEST(TransportRing, DeadAndStalledProducersReclaimed)
{
	const int64_t ms = 1000000;
	struct
	{
		const char *label;
		bool gone;
		int64_t second_look_ns; // time of the second reclaim
		uint32_t freed_expected;
	} cases[] = {
	    {"dead producer: WRITING and READY freed", true, 0, 2},
	    {"stalled writer past the limit", false, 600 * ms, 1},
	    {"slow writer within the limit", false, 100 * ms, 0},
	};
	for (const auto &c : cases) {
		ring_fixture f;
		f.produce(1); // READY
		uint32_t writing = 0;
		ASSERT_NE(ipc_ring_producer_claim(&f.app, &writing), nullptr) << c.label;
		// reclaim gets whether the producer is gone, the time of this look and the stall limit,
		// here 1000 ms and 500 ms. A dead producer frees its READY and WRITING slots at once;
		// otherwise the first look notes the claim, and a second look 600 ms later frees only the
		// writer, 100 ms later nothing.
		uint32_t freed = ipc_ring_consumer_reclaim(&f.service, c.gone, 1000 * ms, 500 * ms);
		if (!c.gone) {
			EXPECT_EQ(freed, 0u) << c.label << ": the first look only notes the claim";
			freed = ipc_ring_consumer_reclaim(&f.service, false, 1000 * ms + c.second_look_ns, 500 * ms);
		}
		EXPECT_EQ(freed, c.freed_expected) << c.label;
		if (c.freed_expected > 0) {
			EXPECT_EQ(f.state(writing), IPC_RING_FREE) << c.label;
			EXPECT_FALSE(ipc_ring_producer_publish(&f.app, writing, 2))
			    << c.label << ": a reclaimed slot's late publish is dropped";
		}
	}

	// A writer that finishes and claims again is not a stall.
	ring_fixture f;
	// Claim at the first look, publish, take, release, claim again: the second look at 1600 ms is
	// 600 ms after the first, past the limit, yet frees nothing because the claim is a new one.
	uint32_t s = 0;
	ASSERT_NE(ipc_ring_producer_claim(&f.app, &s), nullptr);
	EXPECT_EQ(ipc_ring_consumer_reclaim(&f.service, false, 1000 * ms, 500 * ms), 0u);
	ASSERT_TRUE(ipc_ring_producer_publish(&f.app, s, 1));
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	ASSERT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN);
	ipc_ring_consumer_release(&f.service, slot);
	ASSERT_NE(ipc_ring_producer_claim(&f.app, &s), nullptr);
	EXPECT_EQ(ipc_ring_consumer_reclaim(&f.service, false, 1600 * ms, 500 * ms), 0u);
}

TEST(TransportRing, WrongStampRefused)
{
	ring_fixture f;
	const uint32_t s = f.produce(1);
	// Only this slot's stamp says 65 wide; the take refuses it, hands no pixels, frees the slot
	// and logs once, and the next good frame is taken.
	f.header()->slots[s].stamp.width = 65; // the producer wrote another size
	log_capture logs;
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = nullptr;
	EXPECT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_REFUSED);
	EXPECT_EQ(px, nullptr);
	EXPECT_EQ(f.state(s), IPC_RING_FREE) << "the refused slot goes back to the producer";
	EXPECT_EQ(logs.count_containing("refused: stamped 65x16"), 1u);

	f.produce(2);
	EXPECT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_TAKEN) << "the next good frame passes";
	EXPECT_EQ(id, 2u);
}

TEST(TransportRing, HostileHeaderRefused)
{
	struct
	{
		const char *label;
		void (*damage)(ipc_ring_header *h);
	} cases[] = {
	    {"nine slots", [](ipc_ring_header *h) { h->slot_count = 9; }},
	    {"slot offset past the end", [](ipc_ring_header *h) { h->slots[2].offset = h->mapping_size + 4096; }},
	    {"slot overlapping the header", [](ipc_ring_header *h) { h->slots[0].offset = 0; }},
	    {"slot size past the end", [](ipc_ring_header *h) { h->slots[1].size = ~0ull; }},
	    {"mapping size grown", [](ipc_ring_header *h) { h->mapping_size *= 2; }},
	    {"ring stamp changed", [](ipc_ring_header *h) { h->stamp.height = 4096; }},
	    {"magic", [](ipc_ring_header *h) { h->magic = 0; }},
	};
	// For each damage the take refuses twice with one log line, and another ring cannot attach to
	// the damaged header either.
	for (const auto &c : cases) {
		ring_fixture f;
		f.produce(1);
		c.damage(f.header());
		log_capture logs;
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		EXPECT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_REFUSED) << c.label;
		EXPECT_EQ(ipc_ring_consumer_take(&f.service, &slot, &id, &px), IPC_RING_REFUSED) << c.label;
		EXPECT_EQ(px, nullptr) << c.label;
		EXPECT_EQ(logs.count_containing("damaged the ring header"), 1u) << c.label << ": logged once";

		ipc_ring other;
		EXPECT_FALSE(ipc_ring_attach(&other, f.aligned(), ipc_ring_mapping_size(&kSmall))) << c.label;
	}
}

/*
 * Sections of another process: which are read, and reads that fault.
 */

// A section over a file of the test's own, size bytes long.
struct file_backed
{
	// Declared first, so destroyed last, after the mapping and the file are closed.
	temp_folder folder{"ring-file"};
	std::string path = folder.path() + "\\ring.bin";
	HANDLE file = INVALID_HANDLE_VALUE;
	HANDLE mapping = NULL;
	explicit file_backed(uint64_t size)
	{
		// Share modes let other handles open the file while this one is open.
		file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
		                   FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
		// Mapping size bytes of the empty file makes it that long; NULL when either step fails.
		mapping = file != INVALID_HANDLE_VALUE
		              ? CreateFileMappingW(file, NULL, PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size, NULL)
		              : NULL;
	}
	~file_backed()
	{
		if (mapping != NULL) {
			CloseHandle(mapping);
		}
		if (file != INVALID_HANDLE_VALUE) {
			CloseHandle(file);
		}
	}
};

TEST(TransportSections, OnlyPageFileSectionsAreRead)
{
	const uint64_t size = ipc_ring_mapping_size(&kSmall);
	file_backed on_disk(size);
	ASSERT_NE(on_disk.mapping, (HANDLE)NULL);
	struct row
	{
		const char *label;
		HANDLE section; // made below, closed by the ring's open or at the end
		bool page_file;
	};
	// Two page-file sections, one committed and one SEC_RESERVE, a file's section owned by
	// on_disk, and NULL; only the page-file ones are closed in the loop.
	const row rows[] = {
	    {"the page file's, committed",
	     CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, (DWORD)size, NULL), true},
	    {"the page file's, reserved",
	     CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE | SEC_RESERVE, 0, (DWORD)size, NULL), true},
	    {"a file's", on_disk.mapping, false},
	    {"none", NULL, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(ipc_section_is_pagefile_backed(r.section), r.page_file);
		if (r.section == NULL || !r.page_file) {
			continue;
		}
		CloseHandle(r.section);
	}

	// A file's view counts as not backed at all: its pages go with the
	// file's length.
	void *view = MapViewOfFile(on_disk.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(ipc_view_backed_size(view), 0u);
	UnmapViewOfFile(view);

	// The ring's open maps only the page file's.
	log_capture logs;
	// A duplicate, since the ring's open closes the handle it is given; on_disk keeps its own.
	HANDLE copy = NULL;
	ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), on_disk.mapping, GetCurrentProcess(), &copy, 0, FALSE,
	                            DUPLICATE_SAME_ACCESS));
	ipc_ring_mapping m;
	EXPECT_NE(ipc_ring_mapping_open(&m, copy, NULL), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("not backed by the page file; refused"), 1u);
	ipc_ring_mapping made;
	ASSERT_EQ(ipc_ring_mapping_create(&made, size), KVB_SUCCESS);
	// The same with a page-file mapping from ipc_ring_mapping_create: it opens, with the created
	// size.
	ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), made.mapping, GetCurrentProcess(), &copy, 0, FALSE,
	                            DUPLICATE_SAME_ACCESS));
	ipc_ring_mapping opened;
	EXPECT_EQ(ipc_ring_mapping_open(&opened, copy, NULL), KVB_SUCCESS);
	EXPECT_EQ(opened.size, size);
	ipc_ring_mapping_close(&opened);
	ipc_ring_mapping_close(&made);
}

// A page of the producer's mapping that vanishes ends the take or the copy
// that touched it, and the ring is not read again; the reader lives on.
TEST(TransportRing, FaultingPagesEndOnlyTheRead)
{
	const uint64_t size = ipc_ring_mapping_size(&kSmall);
	struct row
	{
		const char *label;
		// Takes pages away under the consumer's view: the whole view, or
		// only the slots' pixels.
		bool (*take_away)(void *view, uint64_t size, file_backed &file);
		// Whether the header itself becomes unreadable: then the take reports FAULTED; otherwise
		// the take succeeds and only the pixel copy fails.
		bool header_lost;
	};
	const row rows[] = {
	    {"the view's pages made inaccessible",
	     [](void *view, uint64_t n, file_backed &) {
		     DWORD old = 0;
		     return VirtualProtect(view, (SIZE_T)n, PAGE_NOACCESS, &old) != FALSE;
	     },
	     true},
	    {"the pixels' pages made inaccessible",
	     [](void *view, uint64_t n, file_backed &) {
		     DWORD old = 0;
		     return VirtualProtect((uint8_t *)view + IPC_RING_ALIGN, (SIZE_T)(n - IPC_RING_ALIGN), PAGE_NOACCESS,
		                           &old) != FALSE;
	     },
	     false},
	    {"the file under the view shrinks to nothing",
	     [](void *, uint64_t, file_backed &f) { return truncate_from_outside(f.path, 0); }, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A file's section, so the last row can shrink the file; init and attach use the view
		// directly, without the page-file check of the ring's open.
		file_backed file(size);
		ASSERT_NE(file.mapping, (HANDLE)NULL);
		void *view = MapViewOfFile(file.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
		ASSERT_NE(view, nullptr);
		ipc_ring app, service;
		ASSERT_TRUE(ipc_ring_init(&service, view, size, &kSmall));
		ASSERT_TRUE(ipc_ring_attach(&app, view, size));
		uint32_t slot = 0;
		ASSERT_NE(ipc_ring_producer_claim(&app, &slot), nullptr);
		ASSERT_TRUE(ipc_ring_producer_publish(&app, slot, 1));
		ASSERT_TRUE(r.take_away(view, size, file)) << GetLastError();

		log_capture logs;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		const ipc_ring_take took = ipc_ring_consumer_take(&service, &slot, &id, &px);
		if (r.header_lost) {
			EXPECT_EQ(took, IPC_RING_FAULTED);
			// A second take also reports FAULTED and the fault is logged once: the ring is not
			// read again.
			EXPECT_EQ(ipc_ring_consumer_take(&service, &slot, &id, &px), IPC_RING_FAULTED);
			EXPECT_EQ(logs.count_containing("a page of the producer's mapping faulted"), 1u);
		} else {
			ASSERT_EQ(took, IPC_RING_TAKEN);
			std::vector<uint8_t> rows_out(kSmall.row_pitch * kSmall.height);
			EXPECT_FALSE(ipc_view_copy_rows(rows_out.data(), kSmall.row_pitch, px, kSmall.row_pitch,
			                                kSmall.row_pitch, kSmall.height, service.base, service.size));
		}
		UnmapViewOfFile(view);
	}

	// A readable view copies whole.
	std::vector<uint8_t> src(4096 * 2, 0x5A), dst(4096 * 2, 0);
	// Plain memory of this process as the guarded range: two 4096-byte rows copy whole and the
	// call returns true.
	EXPECT_TRUE(ipc_view_copy_rows(dst.data(), 4096, src.data(), 4096, 4096, 2, src.data(), src.size()));
	EXPECT_EQ(dst, src);
}

TEST(TransportRing, WaitSeesFrameTimeoutAndProducerEnd)
{
	// frame is auto-reset, so one successful wait clears it and the next zero wait times out;
	// process is manual-reset and stays set.
	HANDLE frame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	HANDLE process = CreateEventW(nullptr, TRUE, FALSE, nullptr); // stands for the producer's process handle
	EXPECT_EQ(ipc_ring_wait(frame, process, 0), IPC_RING_WAIT_TIMEOUT);
	SetEvent(frame);
	EXPECT_EQ(ipc_ring_wait(frame, process, 1000), IPC_RING_WAIT_FRAME);
	EXPECT_EQ(ipc_ring_wait(frame, process, 0), IPC_RING_WAIT_TIMEOUT) << "auto-reset";
	SetEvent(process);
	EXPECT_EQ(ipc_ring_wait(frame, process, 1000), IPC_RING_WAIT_PRODUCER_GONE);
	// Null handles: the wait fails instead of timing out.
	EXPECT_EQ(ipc_ring_wait(nullptr, nullptr, 0), IPC_RING_WAIT_FAILED);
	CloseHandle(frame);
	CloseHandle(process);
}

/*
 * A producer in another process: numbered frames arrive whole.
 */

constexpr ipc_ring_stamp kChildStamp = {256, 128, 28, 1024};
constexpr uint64_t kChildFrames = 300;

int
child_producer()
{
	ipc_ring_mapping m;
	ipc_ring ring;
	// Exit 2 when the handles cannot be taken from the parent or attached, 4 when a claim or
	// publish fails; the frame event is set after each frame.
	if (!ring_child_open(&m, &ring)) {
		return 2;
	}
	for (uint64_t frame = 1; frame <= kChildFrames; frame++) {
		if (!ring_produce_filled(&ring, frame, static_cast<uint32_t>(frame))) {
			return 4;
		}
		SetEvent(static_cast<HANDLE>(m.event));
	}
	ipc_ring_mapping_close(&m);
	return 0;
}

TEST(TransportRing, ChildProducerFramesArriveUntorn)
{
	ipc_ring_mapping m;
	ASSERT_EQ(ipc_ring_mapping_create(&m, ipc_ring_mapping_size(&kChildStamp)), KVB_SUCCESS);
	ipc_ring ring;
	// The parent lays out the header as consumer before the child starts, so the child's attach
	// finds it.
	ASSERT_TRUE(ipc_ring_init(&ring, m.view, m.size, &kChildStamp));

	std::atomic<bool> child_done{false};
	child_result result;
	std::thread child([&] {
		result = run_child("ring_producer", ring_child_env(m.mapping, m.event));
		child_done = true;
	});

	// 1024 * 128 / 4 = 32768 words, each compared with the frame id.
	const size_t words = kChildStamp.row_pitch * kChildStamp.height / 4;
	uint64_t last = 0;
	uint64_t received = 0;
	uint64_t torn = 0;
	const ULONGLONG deadline = GetTickCount64() + 60000;
	while (last < kChildFrames && GetTickCount64() < deadline) {
		// Read before waiting: once the child is seen done, one more wait and take still run, so a
		// last frame published just before the exit is taken before the loop ends.
		const bool finished = child_done;
		ipc_ring_wait(m.event, nullptr, 50);
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		const ipc_ring_take took = ipc_ring_consumer_take(&ring, &slot, &id, &px);
		if (took == IPC_RING_TAKEN) {
			const auto *w = reinterpret_cast<const uint32_t *>(px);
			for (size_t i = 0; i < words; i++) {
				// A word other than the id means the slot was read while being written; one such
				// word counts the frame as torn.
				if (w[i] != static_cast<uint32_t>(id)) {
					torn++;
					break;
				}
			}
			EXPECT_GT(id, last) << "frames arrive in order";
			last = id;
			received++;
			ipc_ring_consumer_release(&ring, slot);
		} else if (finished) {
			break;
		}
	}
	child.join();
	EXPECT_EQ(result.exit_code, 0) << result.err;
	EXPECT_EQ(torn, 0u) << "of " << received << " frames";
	EXPECT_EQ(last, kChildFrames) << "the last frame is never lost";
	EXPECT_GT(received, 0u);
	ipc_ring_mapping_close(&m);
}

} // namespace

int
main(int argc, char **argv)
{
	// Registers child_producer under the name run_child passes.
	return test_main(argc, argv, {{"ring_producer", child_producer}});
}
