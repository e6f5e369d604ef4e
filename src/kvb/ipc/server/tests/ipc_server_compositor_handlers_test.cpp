// The compositor, swapchain and semaphore handlers over a journaling fake
// compositor: the service-wide slot counter, the layer walk and its checks
// of what the client's memory says, the handles of a layer sync, swapchain
// and semaphore ids, and the results of image use.
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_handlers_compositor.h"
#include "ipc_server_record.h"
#include "log_capture.h"

#include "comp_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

/*
 * Fakes.
 */

struct fake_swapchain
{
	// base comes first, so the kvb_swapchain pointer the handlers hold can be cast back to
	// fake_swapchain.
	kvb_swapchain_native base{};
	kvb_result acquire_answer = KVB_SUCCESS;
	kvb_result release_answer = KVB_SUCCESS;
	// Points at the compositor's counter and is raised on destroy; a null pointer leaves nothing
	// to count.
	int *destroyed = nullptr;
	// One event stands in for each image; the swapchain closes them when it is destroyed.
	std::vector<HANDLE> owned;
};

kvb_result
fake_acquire(kvb_swapchain *xsc, uint32_t *out_index)
{
	*out_index = 1;
	return reinterpret_cast<fake_swapchain *>(xsc)->acquire_answer;
}

kvb_result
fake_release(kvb_swapchain *xsc, uint32_t)
{
	return reinterpret_cast<fake_swapchain *>(xsc)->release_answer;
}

kvb_result
fake_wait(kvb_swapchain *, int64_t, uint32_t)
{
	return KVB_SUCCESS;
}

void
fake_sc_destroy(kvb_swapchain *xsc)
{
	// The fake deletes itself and closes its events on destroy, so the handlers' release decides
	// how long it lives.
	auto *sc = reinterpret_cast<fake_swapchain *>(xsc);
	if (sc->destroyed != nullptr) {
		(*sc->destroyed)++;
	}
	for (HANDLE h : sc->owned) {
		CloseHandle(h);
	}
	delete sc;
}

struct fake_semaphore
{
	kvb_compositor_semaphore base{};
	int *destroyed = nullptr;
};

void
fake_sem_destroy(kvb_compositor_semaphore *s)
{
	auto *sem = reinterpret_cast<fake_semaphore *>(s);
	(*sem->destroyed)++;
	delete sem;
}

// A compositor that journals the calls of a frame.
struct fake_compositor
{
	// base comes first, so fake() can cast the compositor pointer back.
	kvb_compositor base{};
	std::vector<std::string> calls;
	// Image count given to each new swapchain; one event is made per image, up to
	// KVB_MAX_SWAPCHAIN_IMAGES.
	uint32_t image_count = 3;
	kvb_result acquire_answer = KVB_SUCCESS;
	kvb_result release_answer = KVB_SUCCESS;
	kvb_result commit_answer = KVB_SUCCESS;
	int swapchains_destroyed = 0;
	int semaphores_destroyed = 0;
	// Each handle passed to layer_commit, in order, so a test can see which received handle
	// reached the commit.
	std::vector<HANDLE> commit_handles;
	// Image count of the last import; it stays 0 until an import reaches the compositor.
	uint32_t imported_count = 0;

	fake_compositor();
};

fake_compositor *
fake(kvb_compositor *xc)
{
	return reinterpret_cast<fake_compositor *>(xc);
}

kvb_result
fc_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *, kvb_swapchain **out)
{
	fake_compositor *f = fake(xc);
	auto *sc = new fake_swapchain();
	sc->base.base.reference = 1;
	sc->base.base.image_count = f->image_count;
	sc->base.base.acquire_image = fake_acquire;
	sc->base.base.release_image = fake_release;
	sc->base.base.wait_image = fake_wait;
	sc->base.base.destroy = fake_sc_destroy;
	// The answers are copied at creation, so changing the compositor's answers afterwards does not
	// affect swapchains already made.
	sc->acquire_answer = f->acquire_answer;
	sc->release_answer = f->release_answer;
	sc->destroyed = &f->swapchains_destroyed;
	// The loop stops at KVB_MAX_SWAPCHAIN_IMAGES, so a larger image_count is still reported in
	// image_count but gets fewer events.
	for (uint32_t i = 0; i < f->image_count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		sc->owned.push_back(h);
		sc->base.images[i].handle = h;
		sc->base.images[i].size = 4096;
	}
	*out = &sc->base.base;
	f->calls.push_back("create_swapchain");
	return KVB_SUCCESS;
}

kvb_result
fc_import_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_image_native *, uint32_t count, kvb_swapchain **out)
{
	// Records the count and then builds a fresh swapchain with its own events; the images passed
	// in are not used.
	fake(xc)->imported_count = count;
	return fc_create_swapchain(xc, info, out);
}

kvb_result
fc_create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, kvb_compositor_semaphore **out)
{
	auto *sem = new fake_semaphore();
	sem->base.reference = 1;
	sem->base.destroy = fake_sem_destroy;
	sem->destroyed = &fake(xc)->semaphores_destroyed;
	*out_handle = nullptr;
	*out = &sem->base;
	return KVB_SUCCESS;
}

kvb_result
fc_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *)
{
	fake(xc)->calls.push_back("begin");
	return KVB_SUCCESS;
}

kvb_result
fc_projection(kvb_compositor *xc, kvb_device *, kvb_swapchain *const[], const kvb_layer_data *data)
{
	// Journals the view count, for example "projection/2", so the walk's rows can check what
	// reached the compositor.
	fake(xc)->calls.push_back("projection/" + std::to_string(data->view_count));
	return KVB_SUCCESS;
}

kvb_result
fc_quad(kvb_compositor *xc, kvb_device *, kvb_swapchain *, const kvb_layer_data *)
{
	fake(xc)->calls.push_back("quad");
	return KVB_SUCCESS;
}

kvb_result
fc_commit(kvb_compositor *xc, kvb_native_handle h)
{
	fake_compositor *f = fake(xc);
	// Only the handle value is kept, not a duplicate, so the handler may close the handle once the
	// commit returns, as SyncHandles expects.
	f->commit_handles.push_back(static_cast<HANDLE>(h));
	f->calls.push_back("commit");
	return f->commit_answer;
}

kvb_result
fc_commit_sem(kvb_compositor *xc, kvb_compositor_semaphore *, uint64_t value)
{
	// Journals the semaphore value, for example "commit_sem/5".
	fake(xc)->calls.push_back("commit_sem/" + std::to_string(value));
	return fake(xc)->commit_answer;
}

fake_compositor::fake_compositor()
{
	base.create_swapchain = fc_create_swapchain;
	base.import_swapchain = fc_import_swapchain;
	base.create_semaphore = fc_create_semaphore;
	base.layer_begin = fc_layer_begin;
	base.layer_projection = fc_projection;
	base.layer_quad = fc_quad;
	base.layer_commit = fc_commit;
	base.layer_commit_with_semaphore = fc_commit_sem;
}

bool
handle_open(HANDLE h)
{
	// GetHandleInformation fails for a handle the process no longer holds, so this reports whether
	// the handle is still open.
	DWORD flags = 0;
	return GetHandleInformation(h, &flags) != 0;
}

/*
 * Fixture: one client state with shared memory, a device in slot 0 and the
 * fake compositor.
 */

struct client_fixture
{
	server_record rec;
	// Slot 0's client state is the one under test; server_record owns it.
	ipc_client_state *ics = &rec.s->slots[0].ics;
	fake_compositor comp;
	kvb_device head{};

	client_fixture()
	{
		rec.seat(0, true);
		// The shared memory is zeroed, so every layer slot starts with layer count 0 and zero
		// swapchain ids.
		ics->ism = static_cast<ipc_shared_memory *>(std::calloc(1, sizeof(ipc_shared_memory)));
		ics->xc = &comp.base;
		rec.s->idevs[0].xdev = &head;
	}
	~client_fixture()
	{
		// Swapchains and semaphores are released through the fake compositor while xc still points
		// at it, before xc is cleared and comp is destroyed.
		ipc_server_client_release_compositor_objects(ics);
		ics->xc = nullptr;
		std::free(ics->ism);
		ics->ism = nullptr;
		// Seated without threads: nothing to join.
		for (ipc_client_slot &slot : rec.s->slots) {
			// Every slot is put back, including any slot a test seated itself.
			slot.state = IPC_THREAD_READY;
		}
	}

	uint32_t
	create_swapchain()
	{
		// A 64x32 swapchain; the id returned is the one the handler picked.
		kvb_swapchain_create_info info{};
		info.width = 64;
		info.height = 32;
		uint32_t id = 0, count = 0, n = 0;
		uint64_t size = 0;
		uint8_t dedicated = 0;
		HANDLE handles[IPC_MAX_HANDLES] = {};
		EXPECT_EQ(ipc_handle_swapchain_create(ics, &info, &id, &count, &size, &dedicated, handles, 16, &n),
		          KVB_SUCCESS);
		return id;
	}

	ipc_shm_layer_slot &
	slot(uint32_t i)
	{
		return ics->ism->layer_slots[i];
	}

	// A layer entry of slot 0.
	void
	layer(uint32_t index, uint32_t type, uint32_t device, uint32_t views, std::vector<uint32_t> ids)
	{
		// Writes only the fields the walk reads; entries beyond ids keep their earlier values,
		// which are zero in fresh memory.
		ipc_shm_layer_entry &e = slot(0).layers[index];
		e.device_id = device;
		e.data.type = type;
		e.data.view_count = views;
		for (size_t i = 0; i < ids.size(); i++) {
			e.swapchain_ids[i] = ids[i];
		}
	}

	kvb_result
	sync(uint32_t slot_id, std::vector<HANDLE> handles, uint32_t *out_slot = nullptr)
	{
		uint32_t next = 0;
		// The size of the handle vector is the handle count, so {} sends no handles; every sync
		// passes 7 as the third argument.
		kvb_result r = ipc_handle_compositor_layer_sync(ics, slot_id, 7, handles.data(),
		                                                static_cast<uint32_t>(handles.size()), &next);
		if (out_slot != nullptr) {
			*out_slot = next;
		}
		return r;
	}
};

} // namespace

TEST(IpcCompositorHandlers, SlotCounterIsServiceWide)
{
	client_fixture a;
	// A second client on the same server.
	ipc_client_state *b = &a.rec.s->slots[1].ics;
	// Slot 1 is seated before its state is filled in, as the fixture does for slot 0.
	a.rec.seat(1, true);
	fake_compositor comp_b;
	b->ism = static_cast<ipc_shared_memory *>(std::calloc(1, sizeof(ipc_shared_memory)));
	b->xc = &comp_b.base;

	std::vector<uint32_t> got;
	// The two clients alternate over 128 syncs that share one counter: for example, a's first sync
	// gets 1 and b's first gets 2, so the count belongs to the server and not to either client.
	for (int i = 0; i < 128; i++) {
		uint32_t next = 0;
		ipc_client_state *who = (i % 2 == 0) ? a.ics : b;
		// Slot 0, with no handles and a null handle array.
		ASSERT_EQ(ipc_handle_compositor_layer_sync(who, 0, 0, nullptr, 0, &next), KVB_SUCCESS);
		got.push_back(next);
	}
	for (uint32_t i = 0; i < 127; i++) {
		EXPECT_EQ(got[i], i + 1) << "sync " << i;
	}
	EXPECT_EQ(got[127], 0u) << "the counter wraps after 127";
	// The fixture cleans up only slot 0, so b's compositor pointer and shared memory are undone
	// here, before comp_b goes out of scope.
	b->xc = nullptr;
	std::free(b->ism);
	b->ism = nullptr;
}

TEST(IpcCompositorHandlers, SyncHandles)
{
	client_fixture f;
	HANDLE h[3];
	for (HANDLE &x : h) {
		x = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	}
	// Three handles arrive; only the first reaches the commit, and all three are closed by the
	// time the sync returns.
	ASSERT_EQ(f.sync(0, {h[0], h[1], h[2]}), KVB_SUCCESS);
	ASSERT_EQ(f.comp.commit_handles.size(), 1u);
	EXPECT_EQ(f.comp.commit_handles[0], h[0]) << "the first handle is the commit's";
	EXPECT_FALSE(handle_open(h[1]));
	EXPECT_FALSE(handle_open(h[2]));
	// Released once the commit returned: a frame leaks nothing.
	EXPECT_FALSE(handle_open(h[0]));
}

TEST(IpcCompositorHandlers, LayerWalk)
{
	// Each row is one frame: its layer entries, the slot's layer count, the compositor calls
	// expected and the single log line expected, if any.
	struct row
	{
		const char *label;
		std::vector<std::vector<uint32_t>> layers; // {type, device, views, ids...}
		uint32_t layer_count;
		std::vector<std::string> calls;
		const char *line;
	};
	// Swapchains 0 and 1 exist.
	const row rows[] = {
	    {"two views then a quad", {{0, 0, 2, 0, 1}, {2, 0, 0, 0}}, 2, {"begin", "projection/2", "quad", "commit"}, nullptr},
	    {"view count 9 stops the walk, the commit follows",
	     {{0, 0, 9, 0, 1}, {2, 0, 0, 0}},
	     2,
	     {"begin", "commit"},
	     "Invalid view count 9 for projection layer!"},
	    {"device 32 is skipped, the next entry is taken",
	     {{2, 32, 0, 0}, {2, 0, 0, 1}},
	     2,
	     {"begin", "quad", "commit"},
	     "Invalid device ID (device_id >= KVB_SYSTEM_MAX_DEVICES)!"},
	    {"an empty device entry is skipped", {{2, 5, 0, 0}}, 1, {"begin", "commit"}, "Invalid device ID (xdev is NULL)!"},
	    {"swapchain id 300 is a missing swapchain",
	     {{0, 0, 2, 0, 300}},
	     1,
	     {"begin", "commit"},
	     "Invalid swap chain for projection layer!"},
	    {"an empty swapchain id of a quad",
	     {{2, 0, 0, 9}},
	     1,
	     {"begin", "commit"},
	     "Invalid swapchain for layer #0, 'quad'!"},
	    {"layer count 129 reads no entry", {{2, 0, 0, 0}}, 129, {"begin", "commit"}, "Invalid layer count 129 (at most 128)!"},
	    {"an unknown type is passed over", {{42, 0, 0, 0}, {2, 0, 0, 0}}, 2, {"begin", "quad", "commit"}, "Unhandled layer type '42'!"},
	};
	// Each row gets a fresh fixture with swapchains 0 and 1, so rows share no state.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		client_fixture f;
		f.create_swapchain();
		f.create_swapchain();
		for (size_t i = 0; i < r.layers.size(); i++) {
			const auto &l = r.layers[i];
			// For example, {0, 0, 2, 0, 1} is type 0, device 0, two views and swapchain ids 0 and
			// 1.
			f.layer(static_cast<uint32_t>(i), l[0], l[1], l[2], std::vector<uint32_t>(l.begin() + 3, l.end()));
		}
		// The layer count is set apart from the entries, so a row can claim more layers than it
		// wrote, such as 129.
		f.slot(0).layer_count = r.layer_count;
		// Clears the create_swapchain entries, so only the frame's calls are compared.
		f.comp.calls.clear();
		log_capture logs;
		// A failing commit shows that even the rows whose walk stops early still end with a
		// commit.
		f.comp.commit_answer = KVB_ERROR_D3D11;
		EXPECT_EQ(f.sync(0, {}), KVB_ERROR_D3D11) << "the commit's result is the reply's";
		EXPECT_EQ(f.comp.calls, r.calls);
		// Rows without a line check only the calls.
		if (r.line != nullptr) {
			EXPECT_EQ(logs.count(r.line), 1u) << r.line;
		}
	}
}

TEST(IpcCompositorHandlers, BadSlotIdReadsNothing)
{
	client_fixture f;
	log_capture logs;
	uint32_t next = 99;
	// 128 is one past the last slot id, so the sync fails before it reads memory or calls the
	// compositor.
	EXPECT_EQ(f.sync(128, {}, &next), KVB_ERROR_IPC_FAILURE);
	EXPECT_TRUE(f.comp.calls.empty());
	EXPECT_EQ(f.rec.s->next_layer_slot, 0u) << "a refused sync does not advance the counter";
	EXPECT_EQ(logs.count_containing("Invalid layer slot id 128"), 1u);
}

TEST(IpcCompositorHandlers, SemaphoreSync)
{
	client_fixture f;
	uint32_t next = 0;
	log_capture logs;
	// Semaphore id 8 is out of range and id 2 was never created; both fail before begin and before
	// the slot counter moves.
	EXPECT_EQ(ipc_handle_compositor_layer_sync_with_semaphore(f.ics, 0, 8, 5, 1, &next), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("Invalid semaphore_id"), 1u);
	EXPECT_EQ(ipc_handle_compositor_layer_sync_with_semaphore(f.ics, 0, 2, 5, 1, &next), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("Semaphore of id 2 not created!"), 1u);
	EXPECT_EQ(f.rec.s->next_layer_slot, 0u);
	EXPECT_TRUE(f.comp.calls.empty());

	uint32_t id = 0, n = 0;
	HANDLE hs[IPC_MAX_HANDLES] = {};
	// The first semaphore gets id 0, which the successful sync then uses with value 5.
	ASSERT_EQ(ipc_handle_compositor_semaphore_create(f.ics, &id, hs, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(ipc_handle_compositor_layer_sync_with_semaphore(f.ics, 0, id, 5, 1, &next), KVB_SUCCESS);
	EXPECT_EQ(f.comp.calls, (std::vector<std::string>{"begin", "commit_sem/5"}));
	// The first accepted sync on a fresh server replies with slot 1.
	EXPECT_EQ(next, 1u);
}

TEST(IpcCompositorHandlers, SwapchainIds)
{
	client_fixture f;
	// Ids are handed out in order from 0; the table holds 256 swapchains.
	for (uint32_t i = 0; i < IPC_MAX_CLIENT_SWAPCHAINS; i++) {
		ASSERT_EQ(f.create_swapchain(), i);
	}
	EXPECT_EQ(f.ics->swapchain_count, 256u);
	// The handler keeps each swapchain's creation data, for example width 64 and the fake's three
	// images.
	EXPECT_EQ(f.ics->swapchain_data[3].width, 64u);
	EXPECT_EQ(f.ics->swapchain_data[3].image_count, 3u);

	log_capture logs;
	kvb_swapchain_create_info info{};
	uint32_t id = 0, count = 0, n = 0;
	uint64_t size = 0;
	uint8_t dedicated = 0;
	HANDLE handles[IPC_MAX_HANDLES] = {};
	// With the table full, the next create fails and says so in the log.
	EXPECT_EQ(ipc_handle_swapchain_create(f.ics, &info, &id, &count, &size, &dedicated, handles, 16, &n),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("Too many swapchains!"), 1u);

	// Destroying id 5 empties its entry and destroys the fake once.
	EXPECT_EQ(ipc_handle_swapchain_destroy(f.ics, 5), KVB_SUCCESS);
	EXPECT_EQ(f.comp.swapchains_destroyed, 1);
	EXPECT_EQ(f.create_swapchain(), 5u) << "the lowest free id is reused";

	// 300 lies outside the 256 entries, a different failure from an empty entry.
	EXPECT_EQ(ipc_handle_swapchain_destroy(f.ics, 300), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("swapchain id 300 out of range"), 1u);
}

TEST(IpcCompositorHandlers, ImageUse)
{
	struct row
	{
		const char *label;
		kvb_result swapchain_answer;
		uint32_t id; // 0 exists, 7 is empty, 256 is outside
		kvb_result acquire;
		kvb_result release;
	};
	const row rows[] = {
	    {"success", KVB_SUCCESS, 0, KVB_SUCCESS, KVB_SUCCESS},
	    {"the swapchain's failure is the answer", KVB_ERROR_NO_IMAGE_AVAILABLE, 0, KVB_ERROR_NO_IMAGE_AVAILABLE,
	     KVB_ERROR_NO_IMAGE_AVAILABLE},
	    {"an empty id", KVB_SUCCESS, 7, KVB_ERROR_IPC_FAILURE, KVB_ERROR_IPC_FAILURE},
	    {"an id outside the table", KVB_SUCCESS, 256, KVB_ERROR_IPC_FAILURE, KVB_ERROR_IPC_FAILURE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		client_fixture f;
		// The answers are set before create, since the fake swapchain copies them then.
		f.comp.acquire_answer = r.swapchain_answer;
		f.comp.release_answer = r.swapchain_answer;
		f.create_swapchain();
		uint32_t index = 0;
		EXPECT_EQ(ipc_handle_swapchain_acquire_image(f.ics, r.id, &index), r.acquire);
		EXPECT_EQ(ipc_handle_swapchain_release_image(f.ics, r.id, 0), r.release);
	}
	client_fixture f;
	f.create_swapchain();
	ASSERT_EQ(ipc_handle_swapchain_destroy(f.ics, 0), KVB_SUCCESS);
	EXPECT_EQ(ipc_handle_swapchain_destroy(f.ics, 0), KVB_SUCCESS) << "an empty entry below 256";
	uint32_t index = 0;
	// An emptied entry refuses acquire with KVB_ERROR_IPC_FAILURE.
	EXPECT_EQ(ipc_handle_swapchain_acquire_image(f.ics, 0, &index), KVB_ERROR_IPC_FAILURE);
	f.ics->xc = nullptr;
	// Without a compositor, acquire gives the session error instead of the failure for an empty
	// id, so the compositor is checked first.
	EXPECT_EQ(ipc_handle_swapchain_acquire_image(f.ics, 0, &index), KVB_ERROR_IPC_SESSION_NOT_CREATED);
	// Restored so the fixture's teardown can release through the fake compositor.
	f.ics->xc = &f.comp.base;
}

TEST(IpcCompositorHandlers, SwapchainReplyHandles)
{
	struct row
	{
		uint32_t images;
		kvb_result result;
		uint32_t handles;
	};
	// Three images give three handles and eight give eight; nine images are refused with no
	// handles.
	const row rows[] = {{3, KVB_SUCCESS, 3}, {8, KVB_SUCCESS, 8}, {9, KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED, 0}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.images);
		client_fixture f;
		f.comp.image_count = r.images;
		kvb_swapchain_create_info info{};
		uint32_t id = 0, count = 0, n = 0;
		uint64_t size = 0;
		uint8_t dedicated = 0;
		HANDLE handles[IPC_MAX_HANDLES] = {};
		EXPECT_EQ(ipc_handle_swapchain_create(f.ics, &info, &id, &count, &size, &dedicated, handles, 16, &n), r.result);
		EXPECT_EQ(n, r.handles);
		if (r.result != KVB_SUCCESS) {
			EXPECT_EQ(f.comp.swapchains_destroyed, 1) << "a refused swapchain is not kept";
			EXPECT_EQ(f.ics->swapchain_count, 0u);
		}
	}
}

TEST(IpcCompositorHandlers, Import)
{
	struct row
	{
		const char *label;
		uint32_t count;
		bool global_first;
		kvb_result result;
	};
	const row rows[] = {
	    {"two handles", 2, false, KVB_SUCCESS},
	    {"nine handles", 9, false, KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED},
	    {"a global handle", 2, true, KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		client_fixture f;
		std::vector<HANDLE> hs;
		for (uint32_t i = 0; i < r.count; i++) {
			hs.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
		}
		HANDLE kept = hs[0];
		// The first handle is closed and replaced by a value this process did not open, the global
		// handle of the row's label.
		if (r.global_first) {
			CloseHandle(hs[0]);
			hs[0] = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1001));
		}
		kvb_swapchain_create_info info{};
		// All sizes are left at zero.
		uint32_t sizes[8] = {};
		uint32_t id = 99;
		EXPECT_EQ(ipc_handle_swapchain_import(f.ics, &info, sizes, hs.data(), r.count, &id), r.result);
		EXPECT_EQ(f.ics->swapchain_count, r.result == KVB_SUCCESS ? 1u : 0u);
		if (r.result == KVB_SUCCESS) {
			EXPECT_EQ(id, 0u);
			EXPECT_EQ(f.comp.imported_count, r.count);
		} else {
			// A refused import never reaches fc_import_swapchain, so imported_count keeps its
			// zero.
			EXPECT_EQ(f.comp.imported_count, 0u) << "refused before the compositor";
		}
		// Every real received handle is closed by the handler, whether the import was accepted or
		// refused; the replaced first handle is skipped because it is not one.
		for (size_t i = r.global_first ? 1 : 0; i < hs.size(); i++) {
			EXPECT_FALSE(handle_open(hs[i])) << "received handle " << i << " closed";
		}
		(void)kept;
	}
}

TEST(IpcCompositorHandlers, Semaphores)
{
	client_fixture f;
	uint32_t id = 0, n = 0;
	HANDLE hs[IPC_MAX_HANDLES] = {};
	// Eight semaphores fill the table, with ids 0 to 7 in order.
	for (uint32_t i = 0; i < IPC_MAX_CLIENT_SEMAPHORES; i++) {
		ASSERT_EQ(ipc_handle_compositor_semaphore_create(f.ics, &id, hs, 1, &n), KVB_SUCCESS);
		EXPECT_EQ(id, i);
	}
	log_capture logs;
	EXPECT_EQ(ipc_handle_compositor_semaphore_create(f.ics, &id, hs, 1, &n), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("Too many compositor semaphores alive!"), 1u);
	// Id 3 is destroyed once; a second destroy finds its entry empty, and id 8 lies beyond the
	// table.
	EXPECT_EQ(ipc_handle_compositor_semaphore_destroy(f.ics, 3), KVB_SUCCESS);
	EXPECT_EQ(f.comp.semaphores_destroyed, 1);
	EXPECT_EQ(ipc_handle_compositor_semaphore_destroy(f.ics, 3), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("Client tried to delete non-existent compositor semaphore!"), 1u);
	EXPECT_EQ(ipc_handle_compositor_semaphore_destroy(f.ics, 8), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(logs.count("semaphore id 8 out of range"), 1u);
	// The release destroys the seven semaphores still alive, which with the one destroyed earlier
	// makes 8.
	ipc_server_client_release_compositor_objects(f.ics);
	EXPECT_EQ(f.comp.semaphores_destroyed, 8);
}

TEST(IpcCompositorHandlers, MissingOperations)
{
	client_fixture f;
	uint8_t info4[4] = {};
	uint8_t info8[8] = {};
	float hz = 1.0f;
	// With a compositor, these operations report not implemented, unsupported or failure, and
	// get_display_refresh_rate writes 0 Hz.
	EXPECT_EQ(ipc_handle_compositor_set_thread_hint(f.ics, 1, 2), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(ipc_handle_compositor_create_passthrough(f.ics, info4), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(ipc_handle_compositor_create_passthrough_layer(f.ics, info8), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(ipc_handle_compositor_destroy_passthrough(f.ics), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(ipc_handle_compositor_get_display_refresh_rate(f.ics, &hz), KVB_ERROR_FEATURE_NOT_SUPPORTED);
	EXPECT_EQ(hz, 0.0f);
	EXPECT_EQ(ipc_handle_compositor_set_performance_level(f.ics, 0, 0), KVB_ERROR_IPC_FAILURE);
	// Without a compositor: the session is missing.
	f.ics->xc = nullptr;
	// Without a compositor, set_thread_hint and set_performance_level fail with different results.
	EXPECT_EQ(ipc_handle_compositor_set_thread_hint(f.ics, 1, 2), KVB_ERROR_IPC_SESSION_NOT_CREATED);
	EXPECT_EQ(ipc_handle_compositor_set_performance_level(f.ics, 0, 0), KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED);
	uint8_t available = 9;
	HANDLE hs[IPC_MAX_HANDLES] = {};
	uint32_t n = 5;
	// The read-done fence still succeeds, reporting none available and zero handles; n starts at 5
	// to show that it is written.
	EXPECT_EQ(ipc_handle_compositor_get_read_done_fence(f.ics, &available, hs, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(available, 0);
	EXPECT_EQ(n, 0u);
	f.ics->xc = &f.comp.base;
	// A compositor that is not the service's own has no shared fences.
	EXPECT_EQ(ipc_handle_compositor_get_workspace_sync_fence(f.ics, &available, hs, 1, &n), KVB_SUCCESS);
	EXPECT_EQ(available, 0);
}

TEST(IpcCompositorHandlers, RenderingModeRequest)
{
	client_fixture f;
	log_capture logs;
	// Mode index 0 still succeeds; only the log records that the count is 0.
	EXPECT_EQ(ipc_handle_compositor_request_rendering_mode(f.ics, 0), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("invalid mode_index 0 (count 0)"), 1u) << "no head device";
}
