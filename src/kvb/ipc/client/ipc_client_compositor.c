// The service's compositor as the runtime library sees it: the system
// compositor and the one native compositor of a connection, their
// swapchains and semaphores, all carried over the pipe; the layers go
// through the shared memory (ipc_client_layers.h).
#include "ipc_client_compositor.h"
#include "ipc_client_compositor_internal.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_road_stats.h"
#include "ipc_shared_memory.h"
#include "ipc_transport.h"

#include "comp_base.h"
#include "os_time.h"
#include "u_limited_unique_id.h"
#include "u_logging.h"

#include <windows.h>
#include <mmsystem.h>

#include <stdlib.h>
#include <string.h>

// Proxy for a swapchain the service owns. The application sees only the kvb_swapchain inside;
// every operation casts straight back to this record, so that member must stay first.
struct ipc_client_swapchain
{
	// Keep first: ipc_client_swapchain() casts a kvb_swapchain pointer directly to this struct,
	// and images[] holds the handles from the create or import reply.
	kvb_swapchain_native base;
	// Owning compositor; every call on this swapchain goes through its connection, and its road
	// counters collect the timing.
	struct ipc_client_compositor *icc;
	// The service's id for the swapchain. It is sent in every swapchain call and written into
	// layer slots through ipc_client_swapchain_get_id.
	uint32_t id;
	// A swapchain the service made under host memory: its frames reach the
	// service through the ring, never by handing an image over, so the
	// service's acquire, wait and release of its images decide nothing (the
	// next index in turn, ready at once, nothing handed back). They are
	// answered here, by the same rules, without a call to the service.
	bool local_image_use;
	// Counter behind the local acquire. It starts at 0 from calloc and only grows; acquire reduces
	// it modulo the image count. It is used only when local_image_use is set.
	uint32_t next_index;
};

// Proxy for a semaphore the service owns. base comes first so the semaphore callbacks can cast
// back; id names the service's semaphore in the destroy call and in layer_commit_with_semaphore.
struct ipc_client_compositor_semaphore
{
	struct kvb_compositor_semaphore base;
	struct ipc_client_compositor *icc;
	uint32_t id;
};

// Declared early because ipc_client_compositor_of tells this compositor apart by comparing its
// destroy slot with this function's address.
static void
ipc_compositor_destroy(kvb_compositor *xc);

// Each call of the application's frame outside the commit (xrWaitFrame's
// two, xrBeginFrame's, the swapchain calls), for the road's figures: one
// call's round trip on average; the line's frame count is the calls made.
static struct ipc_road_stats g_call_road = {"client_call", {"round_trip", NULL, NULL, NULL, NULL}, 0, {0}, 0};

// A frame call that started at start_ns has returned: its round trip joins
// the frame's phase and the per-call figure. Returns the time it returned.
static int64_t
note_call(int64_t *phase_ns, int64_t start_ns)
{
	// The round trip is added both to the caller's per-frame phase (cleared by note_frame_calls at
	// the next commit) and to the shared per-call figures. The returned end time lets a caller
	// chain a later measurement.
	const int64_t end = os_monotonic_get_ns();
	const int64_t round_trip = end - start_ns;
	*phase_ns += round_trip;
	ipc_road_stats_add(&g_call_road, &round_trip, end);
	return end;
}

// A plain cast. It is valid only for the kvb_compositor at the start of an ipc_client_compositor
// (icc->base.base). Foreign pointers must go through ipc_client_compositor_of instead.
static inline struct ipc_client_compositor *
ipc_client_compositor(kvb_compositor *xc)
{
	return (struct ipc_client_compositor *)xc;
}

// Steps back from the embedded system member by its offset to reach the enclosing record, so the
// system compositor and the native compositor share one allocation.
static inline struct ipc_client_compositor *
ipc_syscomp(kvb_system_compositor *xsysc)
{
	return (struct ipc_client_compositor *)((char *)xsysc - offsetof(struct ipc_client_compositor, system));
}

// Every log line of this file uses the level stored with the connection, so the client's verbosity
// follows what the connection was opened with.
static inline enum u_logging_level
level_of(const struct ipc_client_compositor *icc)
{
	return icc->ipc_c->imc.log_level;
}

// Logs a failed call at the operation's name; returns the result unchanged.
#define IPC_CHECK(icc, ret, call_name)                                                                                 \
	do {                                                                                                           \
		if ((ret) != KVB_SUCCESS) {                                                                            \
			u_log_print_result(level_of(icc), __FILE__, __LINE__, __func__, (ret), (call_name));           \
		}                                                                                                      \
	} while (0)

// Accepts either this file's compositor or one that wraps it. Returns NULL for NULL and for any
// other compositor, so callers such as comp_ipc_client_compositor_set_workspace_sync_value and
// ipc_client_compositor_transport ignore those.
struct ipc_client_compositor *
ipc_client_compositor_of(kvb_compositor *xc)
{
	if (xc == NULL) {
		return NULL;
	}
	// The destroy slot works as the type tag: fill_native_slots is the only place shown that
	// installs ipc_compositor_destroy.
	if (xc->destroy == ipc_compositor_destroy) {
		return ipc_client_compositor(xc);
	}
	// A client compositor: its record goes on with the native compositor it
	// wraps right after its own kvb_compositor_native.
	kvb_compositor_native *inner = *(kvb_compositor_native **)((char *)xc + sizeof(kvb_compositor_native));
	// The pointer read just past the wrapper's kvb_compositor_native is accepted only when it too
	// carries this file's destroy. Anything else gives NULL.
	if (inner != NULL && inner->base.destroy == ipc_compositor_destroy) {
		return ipc_client_compositor(&inner->base);
	}
	return NULL;
}

/*
 *
 * Swapchains.
 *
 */

static inline struct ipc_client_swapchain *
ipc_client_swapchain(kvb_swapchain *xsc)
{
	return (struct ipc_client_swapchain *)xsc;
}

// Reached through kvb_swapchain_reference when the last reference goes. The service is told to
// free its side by id, a failure is only logged, and the proxy is freed either way.
static void
ipc_compositor_swapchain_destroy(kvb_swapchain *xsc)
{
	struct ipc_client_swapchain *ics = ipc_client_swapchain(xsc);
	struct ipc_client_compositor *icc = ics->icc;
	kvb_result ret = ipc_call_swapchain_destroy(icc->ipc_c, ics->id);
	IPC_CHECK(icc, ret, "ipc_call_swapchain_destroy");
	free(ics);
}

// A local swapchain's answer for an image index: an index the swapchain
// does not have is no image.
static kvb_result
local_image_check(const struct ipc_client_swapchain *ics, uint32_t index)
{
	// Example: with image_count 3, indices 0 to 2 succeed and index 3 gives
	// KVB_ERROR_NO_IMAGE_AVAILABLE. No state changes.
	return index < ics->base.base.image_count ? KVB_SUCCESS : KVB_ERROR_NO_IMAGE_AVAILABLE;
}

// Waits over the pipe for the service to release the image. A local swapchain answers "ready" at
// once.
static kvb_result
ipc_compositor_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	struct ipc_client_swapchain *ics = ipc_client_swapchain(xsc);
	// The local path ignores timeout_ns entirely; only the range of the index decides the result.
	if (ics->local_image_use) {
		return local_image_check(ics, index);
	}
	// The round trip counts toward the frame's swapchain_calls phase. It is recorded even when the
	// call fails.
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_swapchain_wait_image(ics->icc->ipc_c, ics->id, timeout_ns, index);
	note_call(&ics->icc->road_swapchain_ns, start);
	IPC_CHECK(ics->icc, ret, "ipc_call_swapchain_wait_image");
	return ret;
}

// Hands out the next image index. For a local swapchain the indices go round in turn; otherwise
// the service picks the index.
static kvb_result
ipc_compositor_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	struct ipc_client_swapchain *ics = ipc_client_swapchain(xsc);
	if (ics->local_image_use) {
		// A zero count is treated as 1 so the modulo never divides by zero; every index is then 0.
		// Example with 3 images: next_index 0,1,2,3,4 gives 0,1,2,0,1.
		const uint32_t count = ics->base.base.image_count == 0 ? 1 : ics->base.base.image_count;
		*out_index = ics->next_index++ % count;
		return KVB_SUCCESS;
	}
	// Starts at 0 and is copied out on every path, so *out_index holds 0 or whatever the call left
	// in it even when the call fails.
	uint32_t index = 0;
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_swapchain_acquire_image(ics->icc->ipc_c, ics->id, &index);
	note_call(&ics->icc->road_swapchain_ns, start);
	IPC_CHECK(ics->icc, ret, "ipc_call_swapchain_acquire_image");
	*out_index = index;
	return ret;
}

// Ends the application's use of an image. For a local swapchain only the index is checked; nothing
// goes to the service.
static kvb_result
ipc_compositor_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	struct ipc_client_swapchain *ics = ipc_client_swapchain(xsc);
	if (ics->local_image_use) {
		return local_image_check(ics, index);
	}
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_swapchain_release_image(ics->icc->ipc_c, ics->id, index);
	note_call(&ics->icc->road_swapchain_ns, start);
	IPC_CHECK(ics->icc, ret, "ipc_call_swapchain_release_image");
	return ret;
}

// Builds a proxy with one reference, which belongs to the caller. calloc leaves barrier_image NULL
// (kvb_swapchain_barrier_image answers that with success), local_image_use false, next_index 0 and
// the images zeroed. Returns NULL when out of memory.
static struct ipc_client_swapchain *
swapchain_proxy(struct ipc_client_compositor *icc, uint32_t id, uint32_t image_count)
{
	struct ipc_client_swapchain *ics = calloc(1, sizeof(*ics));
	if (ics == NULL) {
		return NULL;
	}
	ics->base.base.reference = 1;
	ics->base.base.image_count = image_count;
	ics->base.base.destroy = ipc_compositor_swapchain_destroy;
	ics->base.base.acquire_image = ipc_compositor_swapchain_acquire_image;
	ics->base.base.wait_image = ipc_compositor_swapchain_wait_image;
	ics->base.base.release_image = ipc_compositor_swapchain_release_image;
	// kvb_swapchain_native's unique_id comes from a process-wide counter, not from the service's
	// id.
	ics->base.unique_id = u_limited_unique_id_get();
	ics->icc = icc;
	ics->id = id;
	return ics;
}

// NULL gives 0. Any other pointer is cast as this file's proxy, so callers pass only swapchains
// made by this compositor.
uint32_t
ipc_client_swapchain_get_id(kvb_swapchain *xsc)
{
	return xsc == NULL ? 0 : ipc_client_swapchain(xsc)->id;
}

// Forwards the creation record. Both fields of out_props are filled from the reply, and a failure
// is logged and returned unchanged.
static kvb_result
ipc_compositor_get_swapchain_create_properties(kvb_compositor *xc,
                                               const kvb_swapchain_create_info *info,
                                               kvb_swapchain_create_properties *out_props)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	kvb_result ret =
	    ipc_call_swapchain_get_properties(icc->ipc_c, info, &out_props->image_count, &out_props->extra_bits);
	IPC_CHECK(icc, ret, "ipc_call_swapchain_get_properties");
	return ret;
}

// The service allocates the images and replies with its id, the image count, one size shared by
// all images, a dedicated-allocation flag and up to eight handles.
static kvb_result
ipc_compositor_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	uint32_t id = 0;
	uint32_t image_count = 0;
	uint64_t size = 0;
	uint8_t dedicated = 0;
	// Zeroed so the slots the reply leaves unused stay NULL. The cleanup loop and the copy loop
	// below depend on that.
	HANDLE handles[KVB_MAX_SWAPCHAIN_IMAGES] = {0};
	kvb_result ret = ipc_call_swapchain_create(icc->ipc_c, info, &id, &image_count, &size, &dedicated, handles,
	                                           KVB_MAX_SWAPCHAIN_IMAGES);
	IPC_CHECK(icc, ret, "swapchain_server_create");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// Clamped to the array size, so image_count and images[] agree and no index goes past 8.
	if (image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		image_count = KVB_MAX_SWAPCHAIN_IMAGES;
	}
	struct ipc_client_swapchain *ics = swapchain_proxy(icc, id, image_count);
	// On allocation failure, the handles this process received are closed, except those tagged
	// with IPC_HANDLE_GLOBAL_BIT, which import uses for KMT handles. The service's swapchain is
	// then destroyed and its result ignored.
	if (ics == NULL) {
		for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
			if (handles[i] != NULL && ((uintptr_t)handles[i] & IPC_HANDLE_GLOBAL_BIT) == 0) {
				CloseHandle(handles[i]);
			}
		}
		ipc_call_swapchain_destroy(icc->ipc_c, id);
		return KVB_ERROR_ALLOCATION;
	}
	// Decided by the transport the service chose. Under host memory, acquire, wait and release are
	// answered locally as described on the field.
	ics->local_image_use = ipc_client_compositor_transport(xc) == IPC_TRANSPORT_HOST_MEMORY;
	// Every handle the reply carried: under host memory the ring's event
	// rides in the place after the swapchain's one image.
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		ics->base.images[i].handle = handles[i];
		// Only real images get the shared size and dedicated flag. Example: image_count 1 under
		// host memory gives images[0] the size, while images[1] carries the event handle with size
		// 0 and no dedicated flag.
		ics->base.images[i].size = i < image_count ? size : 0;
		ics->base.images[i].use_dedicated_allocation = i < image_count && dedicated != 0;
	}
	*out_xsc = &ics->base.base;
	return KVB_SUCCESS;
}

// Hands images the application already owns to the service and returns a proxy over them.
static kvb_result
ipc_compositor_import_swapchain(kvb_compositor *xc,
                                const kvb_swapchain_create_info *info,
                                kvb_image_native *native_images,
                                uint32_t image_count,
                                kvb_swapchain **out_xsc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	// Checked first so neither the handle array nor the proxy's images[] can be indexed past 8.
	if (image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		U_LOG_IFL_E(level_of(icc), "swapchain_server_import: %u images, a swapchain holds at most %u", image_count,
		            (unsigned)KVB_MAX_SWAPCHAIN_IMAGES);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	HANDLE handles[KVB_MAX_SWAPCHAIN_IMAGES] = {0};
	uint32_t sizes[KVB_MAX_SWAPCHAIN_IMAGES] = {0};
	for (uint32_t i = 0; i < image_count; i++) {
		// KVB_SWAPCHAIN image handles travel as integers: a KMT handle is marked by setting
		// IPC_HANDLE_GLOBAL_BIT in its value, and NT handles are sent as they are.
		uintptr_t h = (uintptr_t)native_images[i].handle;
		if (native_images[i].is_kmt_handle) {
			h |= IPC_HANDLE_GLOBAL_BIT;
		}
		handles[i] = (HANDLE)h;
		// The call carries 32-bit sizes; the cast keeps only the low 32 bits of each 64-bit size.
		sizes[i] = (uint32_t)native_images[i].size;
	}
	uint32_t id = 0;
	kvb_result ret = ipc_call_swapchain_import(icc->ipc_c, info, sizes, handles, image_count, &id);
	IPC_CHECK(icc, ret, "ipc_call_swapchain_import");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The proxy reports the application's count, and images[] copies the caller's records whole,
	// including is_kmt_handle, not the tagged values that were sent.
	struct ipc_client_swapchain *ics = swapchain_proxy(icc, id, image_count);
	if (ics == NULL) {
		// The service already registered the swapchain, so it is destroyed again before the
		// allocation failure is returned.
		ipc_call_swapchain_destroy(icc->ipc_c, id);
		return KVB_ERROR_ALLOCATION;
	}
	for (uint32_t i = 0; i < image_count; i++) {
		ics->base.images[i] = native_images[i];
	}
	*out_xsc = &ics->base.base;
	return KVB_SUCCESS;
}

/*
 *
 * Semaphores.
 *
 */

static kvb_result
ipc_client_compositor_semaphore_wait(struct kvb_compositor_semaphore *xcsem, uint64_t value, uint64_t timeout_ns)
{
	// Installed as the wait slot, but it always logs and returns KVB_ERROR_IPC_FAILURE; waiting on
	// these semaphores is not done through this proxy.
	struct ipc_client_compositor_semaphore *sem = (struct ipc_client_compositor_semaphore *)xcsem;
	U_LOG_IFL_E(level_of(sem->icc), "Cannot call wait on client side!");
	return KVB_ERROR_IPC_FAILURE;
}

// Frees the service's semaphore by id, logs a failed call, and frees the proxy regardless.
static void
ipc_client_compositor_semaphore_destroy(struct kvb_compositor_semaphore *xcsem)
{
	struct ipc_client_compositor_semaphore *sem = (struct ipc_client_compositor_semaphore *)xcsem;
	kvb_result ret = ipc_call_compositor_semaphore_destroy(sem->icc->ipc_c, sem->id);
	IPC_CHECK(sem->icc, ret, "ipc_call_compositor_semaphore_destroy");
	free(sem);
}

// The service creates the semaphore and sends back its id and one handle. The handle goes to the
// caller through out_handle, and the proxy starts with one reference.
static kvb_result
ipc_compositor_semaphore_create(kvb_compositor *xc,
                                kvb_native_handle *out_handle,
                                struct kvb_compositor_semaphore **out_xcsem)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	uint32_t id = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_compositor_semaphore_create(icc->ipc_c, &id, &handle, 1);
	IPC_CHECK(icc, ret, "ipc_call_compositor_semaphore_create");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_client_compositor_semaphore *sem = calloc(1, sizeof(*sem));
	if (sem == NULL) {
		// On allocation failure, the received handle is closed and the service side destroyed, so
		// neither outlives the failed call.
		if (handle != NULL) {
			CloseHandle(handle);
		}
		ipc_call_compositor_semaphore_destroy(icc->ipc_c, id);
		return KVB_ERROR_ALLOCATION;
	}
	sem->base.reference = 1;
	sem->base.wait = ipc_client_compositor_semaphore_wait;
	sem->base.destroy = ipc_client_compositor_semaphore_destroy;
	sem->icc = icc;
	sem->id = id;
	*out_handle = handle;
	*out_xcsem = &sem->base;
	return KVB_SUCCESS;
}

/*
 *
 * Session, passthrough, frames.
 *
 */

static kvb_result
ipc_compositor_create_passthrough(kvb_compositor *xc, const struct kvb_passthrough_create_info *info)
{
	// Only the first 4 bytes of the creation record are sent. With a NULL info the service
	// receives zeros.
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	uint8_t bytes[4] = {0};
	if (info != NULL) {
		memcpy(bytes, info, sizeof(bytes));
	}
	kvb_result ret = ipc_call_compositor_create_passthrough(icc->ipc_c, bytes);
	IPC_CHECK(icc, ret, "ipc_call_compositor_create_passthrough");
	return ret;
}

static kvb_result
ipc_compositor_create_passthrough_layer(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info)
{
	// Same scheme with the first 8 bytes of the layer record; NULL sends zeros.
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	uint8_t bytes[8] = {0};
	if (info != NULL) {
		memcpy(bytes, info, sizeof(bytes));
	}
	kvb_result ret = ipc_call_compositor_create_passthrough_layer(icc->ipc_c, bytes);
	IPC_CHECK(icc, ret, "ipc_call_compositor_create_passthrough_layer");
	return ret;
}

// A bare call; the service needs no argument to drop the connection's passthrough.
static kvb_result
ipc_compositor_destroy_passthrough(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	kvb_result ret = ipc_call_compositor_destroy_passthrough(icc->ipc_c);
	IPC_CHECK(icc, ret, "ipc_call_compositor_destroy_passthrough");
	return ret;
}

// The begin-session info is not forwarded; the service is only told that the session begins.
static kvb_result
ipc_compositor_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	U_LOG_IFL_T(level_of(icc), "Compositor begin session.");
	kvb_result ret = ipc_call_session_begin(icc->ipc_c);
	IPC_CHECK(icc, ret, "ipc_call_session_begin");
	return ret;
}

// Mirrors begin_session: a bare call whose result is logged and returned.
static kvb_result
ipc_compositor_end_session(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	U_LOG_IFL_T(level_of(icc), "Compositor end session.");
	kvb_result ret = ipc_call_session_end(icc->ipc_c);
	IPC_CHECK(icc, ret, "ipc_call_session_end");
	return ret;
}

// How long to sleep before the second wait call. Example: now 100 000 000 and wake-up 105 000 000
// gives 5 000 000 ns. A wake-up 3 s ahead gives 1 s with *out_capped set.
int64_t
ipc_wait_frame_sleep_ns(int64_t now_ns, int64_t wake_up_ns, bool *out_capped)
{
	*out_capped = false;
	// A wake-up time already reached, or exactly now, needs no sleep.
	if (wake_up_ns <= now_ns) {
		return 0;
	}
	// Unsigned: a wake-up time and a clock far apart must not overflow.
	const uint64_t ahead = (uint64_t)wake_up_ns - (uint64_t)now_ns;
	// Example: a wake-up 500 000 ns ahead returns 0, so the caller goes straight on to the second
	// call.
	if (ahead < (uint64_t)U_TIME_1MS_IN_NS) {
		return 0;
	}
	// Anything over one second is cut to one second and flagged, so a stray wake-up time cannot
	// stall xrWaitFrame for long.
	if (ahead > (uint64_t)U_TIME_1S_IN_NS) {
		*out_capped = true;
		return U_TIME_1S_IN_NS;
	}
	return (int64_t)ahead;
}

// Default clock for wait_frame: the monotonic clock; user is not used.
static int64_t
default_now(void *user)
{
	return os_monotonic_get_ns();
}

// Sleeps on the compositor's timer, or plainly when it cannot be armed.
static void
default_sleep(void *user, int64_t duration_ns)
{
	// Default sleeper; user is the compositor itself, as ipc_client_compositor_set_frame_clock
	// installs it.
	struct ipc_client_compositor *icc = user;
	// Asks Windows for 1 ms timer resolution for the duration of the sleep. The matching
	// timeEndPeriod(1) below runs on every path.
	timeBeginPeriod(1);
	bool slept = false;
	// CreateWaitableTimerW may have failed, so both NULL and INVALID_HANDLE_VALUE fall back to
	// Sleep.
	if (icc->sleeper_timer != NULL && icc->sleeper_timer != INVALID_HANDLE_VALUE) {
		LARGE_INTEGER due;
		// A negative due time is relative and counted in 100 ns units. Example: 2 500 000 ns
		// becomes -25 000.
		due.QuadPart = -(duration_ns / 100);
		if (SetWaitableTimer(icc->sleeper_timer, &due, 0, NULL, NULL, FALSE)) {
			// The timer fires on its own; the bound only guards a timer
			// that never does.
			WaitForSingleObject(icc->sleeper_timer, (DWORD)(duration_ns / U_TIME_1MS_IN_NS) + 100);
			// Marked even when the wait times out, so a timer that was armed never leads to a
			// second, plain sleep.
			slept = true;
		}
	}
	if (!slept) {
		// Plain sleeps are whole milliseconds; 2.5 ms becomes Sleep(2).
		Sleep((DWORD)(duration_ns / U_TIME_1MS_IN_NS));
	}
	timeEndPeriod(1);
}

// Replaces the now and sleep functions that wait_frame uses. NULL restores the defaults, which
// ipc_client_create_native_compositor also installs this way.
void
ipc_client_compositor_set_frame_clock(kvb_compositor_native *xcn, const struct ipc_frame_clock *clock)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(&xcn->base);
	if (clock != NULL) {
		icc->clock = *clock;
	} else {
		icc->clock.now_ns = default_now;
		icc->clock.sleep_ns = default_sleep;
		icc->clock.user = icc;
	}
}

// Sets the bound, in milliseconds, on the client-side throttle wait that precedes each commit.
void
ipc_client_compositor_set_throttle_wait(kvb_compositor_native *xcn, uint32_t ms)
{
	ipc_client_compositor(&xcn->base)->throttle_wait_ms = ms;
}

// xrWaitFrame in two calls: predict_frame returns the frame id, wake-up time, display time and
// period. The client sleeps until the wake-up time, then wait_woke tells the service it is awake.
static kvb_result
ipc_compositor_wait_frame(kvb_compositor *xc,
                          int64_t *out_frame_id,
                          int64_t *out_predicted_display_time_ns,
                          int64_t *out_predicted_display_period_ns)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	ipc_connection_next_generation(icc->ipc_c);
	int64_t frame_id = -1;
	int64_t wake_up_ns = 0;
	int64_t display_ns = 0;
	int64_t period_ns = 0;
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_compositor_predict_frame(icc->ipc_c, &frame_id, &wake_up_ns, &display_ns, &period_ns);
	// The first call's round trip counts toward the frame's wait_frame phase.
	note_call(&icc->road_wait_ns, start);
	IPC_CHECK(icc, ret, "ipc_call_compositor_predict_frame");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	bool capped = false;
	// "Now" comes from the installed clock, which can be replaced, while the phase timings below
	// always use the monotonic clock.
	const int64_t sleep_ns = ipc_wait_frame_sleep_ns(icc->clock.now_ns(icc->clock.user), wake_up_ns, &capped);
	// Warned once per compositor, however many frames get capped.
	if (capped && !icc->sleep_cap_logged) {
		icc->sleep_cap_logged = true;
		U_LOG_IFL_W(level_of(icc), "The service's wake-up time lies more than 1 s ahead; sleeping 1 s instead");
	}
	// The sleep is measured on the monotonic clock and added to road_sleep_ns even when the second
	// call then fails.
	const int64_t sleep_start = os_monotonic_get_ns();
	if (sleep_ns > 0) {
		icc->clock.sleep_ns(icc->clock.user, sleep_ns);
	}
	const int64_t sleep_end = os_monotonic_get_ns();
	ret = ipc_call_compositor_wait_woke(icc->ipc_c, frame_id);
	// Timed from the end of the sleep, so the second call's round trip joins wait_frame without
	// the sleep.
	note_call(&icc->road_wait_ns, sleep_end);
	IPC_CHECK(icc, ret, "ipc_call_compositor_wait_woke");
	icc->road_sleep_ns += sleep_end - sleep_start;
	// The outputs stay untouched unless wait_woke succeeded, even when predict_frame had
	// succeeded.
	if (ret == KVB_SUCCESS) {
		*out_frame_id = frame_id;
		*out_predicted_display_time_ns = display_ns;
		*out_predicted_display_period_ns = period_ns;
	}
	return ret;
}

// Its round trip forms the frame's begin phase.
static kvb_result
ipc_compositor_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	ipc_connection_next_generation(icc->ipc_c);
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_compositor_begin_frame(icc->ipc_c, frame_id);
	note_call(&icc->road_begin_ns, start);
	IPC_CHECK(icc, ret, "ipc_call_compositor_begin_frame");
	return ret;
}

// Not timed; no road figure includes discarded frames.
static kvb_result
ipc_compositor_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	ipc_connection_next_generation(icc->ipc_c);
	kvb_result ret = ipc_call_compositor_discard_frame(icc->ipc_c, frame_id);
	IPC_CHECK(icc, ret, "ipc_call_compositor_discard_frame");
	return ret;
}

/*
 *
 * Layers.
 *
 */

static kvb_result
ipc_compositor_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	// Starts a new set of layers in the shared-memory writer; it cannot fail.
	ipc_layer_writer_begin(&ipc_client_compositor(xc)->layers, data);
	return KVB_SUCCESS;
}

// The view count of the layer data sets how many swapchain ids a projection layer carries.
static uint32_t
views_of(const kvb_layer_data *data)
{
	return data->view_count;
}

// Writes one swapchain id per view, in view order. The local array holds 16 ids.
static kvb_result
ipc_compositor_layer_projection(kvb_compositor *xc,
                                kvb_device *xdev,
                                kvb_swapchain *const xsc[],
                                const kvb_layer_data *data)
{
	const uint32_t n = views_of(data);
	uint32_t ids[16] = {0};
	if (n > 16) {
		return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, ids, n, data);
	}
	for (uint32_t i = 0; i < n; i++) {
		ids[i] = ipc_client_swapchain_get_id(xsc[i]);
	}
	return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, ids, n, data);
}

// Ids run colour first, then depth. Example: 2 views give [c0, c1, d0, d1] and a count of 4. Up to
// 8 views fill the 16-entry array.
static kvb_result
ipc_compositor_layer_projection_depth(kvb_compositor *xc,
                                      kvb_device *xdev,
                                      kvb_swapchain *const xsc[],
                                      kvb_swapchain *const d_xsc[],
                                      const kvb_layer_data *data)
{
	const uint32_t n = views_of(data);
	uint32_t ids[16] = {0};
	if (n > 8) {
		return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, ids, n * 2, data);
	}
	for (uint32_t i = 0; i < n; i++) {
		ids[i] = ipc_client_swapchain_get_id(xsc[i]);
		ids[n + i] = ipc_client_swapchain_get_id(d_xsc[i]);
	}
	return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, ids, n * 2, data);
}

// Single-swapchain layers always write four ids: the swapchain's, then IPC_LAYER_NO_SWAPCHAIN in
// the other three places.
static kvb_result
ipc_compositor_layer_one_swapchain(kvb_compositor *xc, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	const uint32_t ids[4] = {ipc_client_swapchain_get_id(xsc), IPC_LAYER_NO_SWAPCHAIN, IPC_LAYER_NO_SWAPCHAIN,
	                         IPC_LAYER_NO_SWAPCHAIN};
	return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, ids, 4, data);
}

// Generates the entry point for one layer kind. xdev is dropped, since the slot record identifies
// nothing by device.
#define ONE_SWAPCHAIN_LAYER(name)                                                                                      \
	static kvb_result ipc_compositor_##name(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,             \
	                                        const kvb_layer_data *data)                                            \
	{                                                                                                              \
		return ipc_compositor_layer_one_swapchain(xc, xsc, data);                                              \
	}

// All seven of these layer kinds use the same four-id layout.
ONE_SWAPCHAIN_LAYER(layer_quad)
ONE_SWAPCHAIN_LAYER(layer_cube)
ONE_SWAPCHAIN_LAYER(layer_cylinder)
ONE_SWAPCHAIN_LAYER(layer_equirect1)
ONE_SWAPCHAIN_LAYER(layer_equirect2)
ONE_SWAPCHAIN_LAYER(layer_window_space)
ONE_SWAPCHAIN_LAYER(layer_local_2d)

static kvb_result
ipc_compositor_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	// A passthrough layer names no swapchain, so it is written with no ids.
	return ipc_layer_writer_add(&ipc_client_compositor(xc)->layers, NULL, 0, data);
}

// The commit as the application waits for it: the wait for the service's
// throttle, with no call pending, and the round trip to the service.
static struct ipc_road_stats g_road = {"client_commit", {"round_trip", "throttle", NULL, NULL, NULL}, 0, {0}, 0};

// Before a commit takes the pipe: the picture the service holds is woven,
// or the service's throttle would not wait for it. Bounded as the
// service's own wait, which stays the guard behind this one. Returns the
// time waited.
static int64_t
wait_for_throttle(struct ipc_client_compositor *icc)
{
	// With no throttle event the commit goes at once, and 0 is reported as the throttle phase.
	if (icc->throttle_event == NULL) {
		return 0;
	}
	const int64_t start = os_monotonic_get_ns();
	// The wait's result is not looked at: signalled or timed out, the commit proceeds, and only
	// the time spent is reported.
	WaitForSingleObject(icc->throttle_event, icc->throttle_wait_ms);
	return os_monotonic_get_ns() - start;
}

// The commit of round_trip ns, after a throttle wait of throttle ns, ended
// at end.
static void
note_commit(int64_t round_trip, int64_t throttle, int64_t end)
{
	// Order must match g_road's phase names: round_trip first, then throttle.
	const int64_t phases[2] = {round_trip, throttle};
	ipc_road_stats_add(&g_road, phases, end);
}
// The application's frame in pipe calls: xrWaitFrame (its two calls; the
// sleep between them on its own), xrBeginFrame, the swapchain calls that
// went to the service (acquire, wait, release; none for a host-memory
// swapchain) and the commit.
static struct ipc_road_stats g_frame_road = {
    "client_frame", {"wait_frame", "wait_sleep", "begin", "swapchain_calls", "commit"}, 0, {0}, 0};

// The commit of round_trip ns ended the frame: its calls join the figures.
static void
note_frame_calls(struct ipc_client_compositor *icc, int64_t round_trip, int64_t end)
{
	// Order must match g_frame_road's names. The counters are cleared afterward, so each commit
	// closes one frame's figures, failed commits included.
	const int64_t phases[5] = {icc->road_wait_ns, icc->road_sleep_ns, icc->road_begin_ns, icc->road_swapchain_ns,
	                           round_trip};
	ipc_road_stats_add(&g_frame_road, phases, end);
	icc->road_wait_ns = icc->road_sleep_ns = icc->road_begin_ns = icc->road_swapchain_ns = 0;
}

// A commit the service took: its frame id joins the client's count.
static void
note_submitted(struct ipc_client_compositor *icc, kvb_result ret)
{
	// Only commits the service accepted count.
	if (ret != KVB_SUCCESS) {
		return;
	}
	// Reads the frame id from the slot just committed. This must run before
	// ipc_layer_writer_finish, while slot_id still names that slot.
	const int64_t id = icc->layers.ism->layer_slots[icc->layers.slot_id].data.frame_id;
	// The post-increment test makes the first accepted commit set first_id; every accepted commit
	// sets last_id.
	if (icc->road_submitted++ == 0) {
		icc->road_first_id = id;
	}
	icc->road_last_id = id;
}

// Seals the slot, waits on the throttle, then sends the slot id, workspace sync value and optional
// sync handle. The reply names the next slot, which finish takes over.
static kvb_result
ipc_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	ipc_layer_writer_seal(&icc->layers);
	HANDLE handle = sync_handle;
	// Defaults to the current slot in case the call does not write one.
	uint32_t next = icc->layers.slot_id;
	const int64_t throttle = wait_for_throttle(icc);
	ipc_connection_next_generation(icc->ipc_c);
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_compositor_layer_sync(icc->ipc_c, icc->layers.slot_id, icc->workspace_sync_value,
	                                                &handle, handle != NULL ? 1 : 0, &next);
	const int64_t end = os_monotonic_get_ns();
	const int64_t round_trip = end - start;
	note_commit(round_trip, throttle, end);
	note_frame_calls(icc, round_trip, end);
	IPC_CHECK(icc, ret, "ipc_call_compositor_layer_sync");
	// Called before finish for the reason noted at note_submitted.
	note_submitted(icc, ret);
	// The writer gets the call's result and the next slot; its answer becomes the commit's result.
	ret = ipc_layer_writer_finish(&icc->layers, ret, next);
	// The sync handle passes to this function: whatever the result, it is closed here after the
	// call.
	if (handle != NULL) {
		CloseHandle(handle);
	}
	return ret;
}

// Same sequence as layer_commit, with the semaphore's service id and value in place of a handle,
// so nothing is left to close.
static kvb_result
ipc_compositor_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *xcsem, uint64_t value)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	struct ipc_client_compositor_semaphore *sem = (struct ipc_client_compositor_semaphore *)xcsem;
	ipc_layer_writer_seal(&icc->layers);
	uint32_t next = icc->layers.slot_id;
	const int64_t throttle = wait_for_throttle(icc);
	ipc_connection_next_generation(icc->ipc_c);
	const int64_t start = os_monotonic_get_ns();
	kvb_result ret = ipc_call_compositor_layer_sync_with_semaphore(icc->ipc_c, icc->layers.slot_id, sem->id, value,
	                                                               icc->workspace_sync_value, &next);
	const int64_t end = os_monotonic_get_ns();
	const int64_t round_trip = end - start;
	note_commit(round_trip, throttle, end);
	note_frame_calls(icc, round_trip, end);
	IPC_CHECK(icc, ret, "ipc_call_compositor_layer_sync_with_semaphore");
	note_submitted(icc, ret);
	return ipc_layer_writer_finish(&icc->layers, ret, next);
}

// Goes through ipc_client_compositor_of, so a wrapping client compositor is accepted too and any
// other compositor is ignored. The value rides on every later commit.
void
comp_ipc_client_compositor_set_workspace_sync_value(kvb_compositor *xc, uint64_t value)
{
	struct ipc_client_compositor *icc = ipc_client_compositor_of(xc);
	if (icc != NULL) {
		icc->workspace_sync_value = value;
	}
}

/*
 *
 * Display and misc.
 *
 */

static kvb_result
ipc_compositor_get_display_refresh_rate(kvb_compositor *xc, float *out_display_refresh_rate_hz)
{
	// Forwards the query; the rate is written by the call.
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	kvb_result ret = ipc_call_compositor_get_display_refresh_rate(icc->ipc_c, out_display_refresh_rate_hz);
	IPC_CHECK(icc, ret, "ipc_call_compositor_get_display_refresh_rate");
	return ret;
}

static kvb_result
ipc_compositor_request_display_refresh_rate(kvb_compositor *xc, float display_refresh_rate_hz)
{
	// Forwards the requested rate; the result is logged and returned.
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	kvb_result ret = ipc_call_compositor_request_display_refresh_rate(icc->ipc_c, display_refresh_rate_hz);
	IPC_CHECK(icc, ret, "ipc_call_compositor_request_display_refresh_rate");
	return ret;
}

static kvb_result
ipc_compositor_set_performance_level(kvb_compositor *xc, int32_t domain, int32_t level)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	// Signed values are cast to the call's unsigned fields; the bits are kept.
	kvb_result ret = ipc_call_compositor_set_performance_level(icc->ipc_c, (uint32_t)domain, (uint32_t)level);
	IPC_CHECK(icc, ret, "ipc_call_compositor_set_performance_level");
	return ret;
}

static kvb_result
ipc_compositor_get_reference_bounds_rect(kvb_compositor *xc, int32_t reference_space_type, float out_bounds[2])
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	// The call fills the two floats separately.
	kvb_result ret = ipc_call_compositor_get_reference_bounds_rect(icc->ipc_c, (uint32_t)reference_space_type,
	                                                               &out_bounds[0], &out_bounds[1]);
	IPC_CHECK(icc, ret, "ipc_call_compositor_get_reference_bounds_rect");
	return ret;
}

static kvb_result
ipc_compositor_set_thread_hint(kvb_compositor *xc, int32_t hint, int32_t thread_id)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	// Same cast convention for the hint and the thread id.
	kvb_result ret = ipc_call_compositor_set_thread_hint(icc->ipc_c, (uint32_t)hint, (uint32_t)thread_id);
	IPC_CHECK(icc, ret, "ipc_call_compositor_set_thread_hint");
	return ret;
}

// Ends the native compositor but keeps the record, which the system compositor owns and frees in
// ipc_syscomp_destroy.
static void
ipc_compositor_destroy(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor(xc);
	if (icc->sleeper_timer != NULL) {
		CloseHandle(icc->sleeper_timer);
		// Cleared so that ipc_syscomp_destroy does not close the same timer again.
		icc->sleeper_timer = NULL;
	}
	if (icc->throttle_event != NULL) {
		CloseHandle(icc->throttle_event);
		icc->throttle_event = NULL;
	}
	if (icc->road_submitted != 0) {
		// One summary line per process for the frames the service accepted, then reset, so a later
		// destroy repeats nothing.
		U_LOG_W("[ROAD] site=client_frames client=%lu submitted=%llu first_id=%lld last_id=%lld",
		        (unsigned long)GetCurrentProcessId(), (unsigned long long)icc->road_submitted,
		        (long long)icc->road_first_id, (long long)icc->road_last_id);
		icc->road_submitted = 0;
	}
	// Flushes every road figure gathered so far, not only this compositor's.
	ipc_road_stats_flush_all(os_monotonic_get_ns());
	// Clearing this lets ipc_client_create_native_compositor make a native compositor again on the
	// same record.
	icc->created = false;
}

/*
 *
 * System compositor.
 *
 */

static kvb_result
ipc_syscomp_create_native_compositor(kvb_system_compositor *xsysc,
                                     const kvb_session_info *xsi,
                                     kvb_session_event_sink *xses,
                                     kvb_compositor_native **out_xcn)
{
	// Always fails; native compositors for this connection are made by
	// ipc_client_create_native_compositor instead.
	U_LOG_IFL_E(level_of(ipc_syscomp(xsysc)), "This function shouldn't be called!");
	return KVB_ERROR_IPC_FAILURE;
}

static void
ipc_syscomp_destroy(kvb_system_compositor *xsysc)
{
	// Frees the whole record, which also holds the native compositor, so that one must not be used
	// afterward. The timer is closed only if native destroy has not already done so.
	struct ipc_client_compositor *icc = ipc_syscomp(xsysc);
	U_LOG_IFL_T(level_of(icc), "NOT IMPLEMENTED compositor destroy.");
	if (icc->sleeper_timer != NULL) {
		CloseHandle(icc->sleeper_timer);
	}
	free(icc);
}

// False for a NULL system compositor or no connection; true only when the service accepted the
// request.
static bool
ipc_syscomp_request_mode_flip(kvb_system_compositor *xsysc, int32_t target_display_mode)
{
	if (xsysc == NULL) {
		return false;
	}
	struct ipc_client_compositor *icc = ipc_syscomp(xsysc);
	if (icc->ipc_c == NULL) {
		return false;
	}
	kvb_result ret = ipc_call_workspace_request_display_mode(icc->ipc_c, (uint32_t)target_display_mode);
	IPC_CHECK(icc, ret, "ipc_call_workspace_request_display_mode");
	return ret == KVB_SUCCESS;
}

// Packs the rig into an 84-byte record: the kind word, the pose bytes, then seven floats in the
// order listed. A NULL rig sends all zeros.
static bool
ipc_syscomp_set_workspace_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig)
{
	if (xsysc == NULL) {
		return false;
	}
	struct ipc_client_compositor *icc = ipc_syscomp(xsysc);
	if (icc->ipc_c == NULL) {
		return false;
	}
	uint8_t record[84] = {0};
	if (rig != NULL) {
		// Only kinds 1 and 2 pass; any other kind is sent as 0.
		const uint32_t kind = rig->kind == 1 || rig->kind == 2 ? rig->kind : 0;
		const float values[7] = {rig->virtual_display_height, rig->perspective_factor, rig->convergence_diopters,
		                         rig->half_fov_tangent,       rig->meters_to_virtual,  rig->ipd_factor,
		                         rig->parallax_factor};
		memcpy(record, &kind, 4);
		memcpy(record + 4, &rig->pose, sizeof(rig->pose));
		memcpy(record + 4 + sizeof(rig->pose), values, sizeof(values));
	}
	kvb_result ret = ipc_call_workspace_set_view_rig(icc->ipc_c, record);
	IPC_CHECK(icc, ret, "ipc_call_workspace_set_view_rig");
	return ret == KVB_SUCCESS;
}

// Builds the record both compositors share. If the info call fails, the failure is logged but
// creation still succeeds. image_allocator is not used.
kvb_result
ipc_client_create_system_compositor(struct ipc_connection *ipc_c,
                                    void *image_allocator,
                                    kvb_system_compositor **out_xsysc)
{
	struct ipc_client_compositor *icc = calloc(1, sizeof(*icc));
	if (icc == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	icc->ipc_c = ipc_c;
	icc->layers.ism = ipc_c->ism;
	// Host memory is accepted from the start, and ipc_syscomp_set_transport_accept keeps it that
	// way.
	icc->accept_caps = IPC_TRANSPORT_CAP_HOST_MEMORY;
	icc->system.create_native_compositor = ipc_syscomp_create_native_compositor;
	icc->system.destroy = ipc_syscomp_destroy;
	icc->system.request_mode_flip = ipc_syscomp_request_mode_flip;
	icc->system.set_workspace_view_rig = ipc_syscomp_set_workspace_view_rig;
	kvb_result ret = ipc_call_system_compositor_get_info(ipc_c, &icc->system.info);
	IPC_CHECK(icc, ret, "ipc_call_system_compositor_get_info");
	const kvb_system_compositor_info *si = &icc->system.info;
	U_LOG_IFL_I(level_of(icc), "Service display: %.4f x %.4f m, %ux%u pixels, nominal viewer (%.4f, %.4f, %.4f) m",
	            si->display_width_m, si->display_height_m, si->display_pixel_width, si->display_pixel_height,
	            si->nominal_viewer_x_m, si->nominal_viewer_y_m, si->nominal_viewer_z_m);
	// Set after the reply, so it holds whatever the service sent.
	icc->system.info.is_service = true;
	*out_xsysc = &icc->system;
	return KVB_SUCCESS;
}

void
ipc_syscomp_set_transport_accept(kvb_system_compositor *xsysc, uint32_t caps)
{
	if (xsysc != NULL) {
		// OR-ed in, so a caller can add capabilities but never remove host memory.
		ipc_syscomp(xsysc)->accept_caps = caps | IPC_TRANSPORT_CAP_HOST_MEMORY;
	}
}

// Installs the native compositor's operations. import_fence, predict_frame, mark_frame,
// request_display_mode and request_rendering_mode are left NULL.
static void
fill_native_slots(kvb_compositor *xc)
{
	xc->get_swapchain_create_properties = ipc_compositor_get_swapchain_create_properties;
	xc->create_swapchain = ipc_compositor_create_swapchain;
	xc->import_swapchain = ipc_compositor_import_swapchain;
	xc->import_fence = NULL;
	xc->create_semaphore = ipc_compositor_semaphore_create;
	xc->create_passthrough = ipc_compositor_create_passthrough;
	xc->create_passthrough_layer = ipc_compositor_create_passthrough_layer;
	xc->destroy_passthrough = ipc_compositor_destroy_passthrough;
	xc->begin_session = ipc_compositor_begin_session;
	xc->end_session = ipc_compositor_end_session;
	xc->predict_frame = NULL;
	xc->mark_frame = NULL;
	xc->wait_frame = ipc_compositor_wait_frame;
	xc->begin_frame = ipc_compositor_begin_frame;
	xc->discard_frame = ipc_compositor_discard_frame;
	xc->layer_begin = ipc_compositor_layer_begin;
	xc->layer_projection = ipc_compositor_layer_projection;
	xc->layer_projection_depth = ipc_compositor_layer_projection_depth;
	xc->layer_quad = ipc_compositor_layer_quad;
	xc->layer_cube = ipc_compositor_layer_cube;
	xc->layer_cylinder = ipc_compositor_layer_cylinder;
	xc->layer_equirect1 = ipc_compositor_layer_equirect1;
	xc->layer_equirect2 = ipc_compositor_layer_equirect2;
	xc->layer_passthrough = ipc_compositor_layer_passthrough;
	xc->layer_window_space = ipc_compositor_layer_window_space;
	xc->layer_local_2d = ipc_compositor_layer_local_2d;
	// Zone-3D layers are written exactly as projection layers are.
	xc->layer_zone_3d = ipc_compositor_layer_projection;
	xc->layer_commit = ipc_compositor_layer_commit;
	xc->layer_commit_with_semaphore = ipc_compositor_layer_commit_with_semaphore;
	xc->get_display_refresh_rate = ipc_compositor_get_display_refresh_rate;
	xc->request_display_refresh_rate = ipc_compositor_request_display_refresh_rate;
	xc->request_display_mode = NULL;
	xc->request_rendering_mode = NULL;
	xc->set_performance_level = ipc_compositor_set_performance_level;
	xc->get_reference_bounds_rect = ipc_compositor_get_reference_bounds_rect;
	xc->destroy = ipc_compositor_destroy;
	xc->set_thread_hint = ipc_compositor_set_thread_hint;
}

// The service's throttle event; without one (a service that has none, or a
// failed call) the commit goes at once and the service's own wait paces it.
static void
fetch_throttle_event(struct ipc_client_compositor *icc)
{
	// The handle is kept only when the call succeeded, the service reports one, and it is
	// non-NULL. Any other handle received is closed.
	uint8_t available = 0;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_compositor_get_throttle_event(icc->ipc_c, &available, &handle, 1);
	IPC_CHECK(icc, ret, "ipc_call_compositor_get_throttle_event");
	if (ret == KVB_SUCCESS && available != 0 && handle != NULL) {
		icc->throttle_event = handle;
	} else if (handle != NULL) {
		CloseHandle(handle);
	}
}

kvb_result
ipc_client_create_native_compositor(kvb_system_compositor *xsysc,
                                    const kvb_session_info *xsi,
                                    kvb_compositor_native **out_xcn)
{
	// One native compositor per system compositor: a second request fails until
	// ipc_compositor_destroy clears created.
	struct ipc_client_compositor *icc = ipc_syscomp(xsysc);
	if (icc->created) {
		return KVB_ERROR_MULTI_SESSION_NOT_IMPLEMENTED;
	}
	// What this client's frames can travel by, before the service decides.
	if (icc->ipc_c->ism != NULL) {
		volatile uint32_t *word = &icc->ipc_c->ism->transport;
		uint32_t caps = 0;
		if (!ipc_transport_word_accept(*word, &caps)) {
			*word = ipc_transport_word_with_accept(*word, icc->accept_caps);
		}
	}
	uint8_t visible = 0;
	uint8_t focused = 0;
	// The service reports the session's initial visibility and focus, which become the compositor
	// info's initial values below.
	kvb_result ret = ipc_call_session_create(icc->ipc_c, xsi, 1, &visible, &focused);
	IPC_CHECK(icc, ret, "ipc_call_session_create");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	fill_native_slots(&icc->base.base);
	// Manual-reset timer for default_sleep. A failure leaves NULL, and the sleeper then falls back
	// to Sleep.
	icc->sleeper_timer = CreateWaitableTimerW(NULL, TRUE, NULL);
	ipc_client_compositor_set_frame_clock(&icc->base, NULL);
	icc->throttle_wait_ms = IPC_THROTTLE_WAIT_MS;
	fetch_throttle_event(icc);
	// A failure is logged but does not stop creation. The initial visibility and focus are written
	// over the info afterward.
	ret = ipc_call_compositor_get_info(icc->ipc_c, &icc->base.base.info);
	IPC_CHECK(icc, ret, "ipc_call_compositor_get_info");
	icc->base.base.info.initial_visible = visible;
	icc->base.base.info.initial_focused = focused;
	icc->visible = visible != 0;
	icc->focused = focused != 0;
	// The layer writer restarts at slot 0 with no layers for the new session.
	icc->layers.ism = icc->ipc_c->ism;
	icc->layers.slot_id = 0;
	icc->layers.layer_count = 0;
	icc->created = true;
	*out_xcn = &icc->base;
	return KVB_SUCCESS;
}

// IPC_TRANSPORT_NONE when the compositor is not this file's, there is no shared memory, or no
// choice is recorded in the transport word.
enum ipc_transport_kind
ipc_client_compositor_transport(kvb_compositor *xc)
{
	struct ipc_client_compositor *icc = ipc_client_compositor_of(xc);
	enum ipc_transport_kind kind = IPC_TRANSPORT_NONE;
	if (icc == NULL || icc->ipc_c->ism == NULL || !ipc_transport_word_choice(icc->ipc_c->ism->transport, &kind)) {
		return IPC_TRANSPORT_NONE;
	}
	return kind;
}
