// Stand-in of the maker's PQ runtime library KelvraPQ_runtime.dll, for tests
// only; never installed. It answers the C interface from the stand-in
// service's block (pq_standin_block.h): instances while the service runs,
// a display once the service has identified the panel, its generation and
// connection state, a lens, and a clock that is the performance counter plus
// a scripted offset. Every call is journaled; any slot can be left empty or
// made to fail with a given code (pq_standin_runtime.h).

#include "pq_standin_runtime.h"

#include "kelvra_pq_c.h"
#include "pq_standin_block.h"
#include "pq_standin_weaver_d3d11.h"
#include "pq_standin_weaver_d3d12.h"
#include "pq_standin_weaver_gl.h"
#include "pq_standin_weaver_vk.h"

#include <cjson/cJSON.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct
{
	SRWLOCK lock;
	// A negative value makes pqNegotiateVersion or pqGetDispatchTable return it in place of its
	// normal work.
	int32_t negotiate_result;
	int32_t dispatch_result;
	int64_t time_offset_us;
	// Per dispatch slot: PQ_STANDIN_SLOT_EMPTY leaves the table entry null, and
	// PQ_STANDIN_SLOT_FAIL makes ENTER return slot_code for that slot.
	int32_t slot_mode[PQ_DISPATCH_SLOT_COUNT];
	int32_t slot_code[PQ_DISPATCH_SLOT_COUNT];
	// Call names separated by commas. journal_len does not count the terminator.
	char journal[8192];
	size_t journal_len;
	// Live handles: raised by each successful create and lowered by free_handle.
	LONG handles;
} g = {SRWLOCK_INIT};

static void
journal(const char *name)
{
	AcquireSRWLockExclusive(&g.lock);
	size_t n = strlen(name);
	// The +2 leaves room for the comma and the terminator. A name that does not fit is dropped,
	// and the journal keeps what it had. For example, with a length of 8180, a 12-character name
	// makes 8194, which is not under 8192, so it is not written.
	if (g.journal_len + n + 2 < sizeof(g.journal)) {
		if (g.journal_len > 0) {
			g.journal[g.journal_len++] = ',';
		}
		memcpy(g.journal + g.journal_len, name, n);
		g.journal_len += n;
		g.journal[g.journal_len] = '\0';
	}
	ReleaseSRWLockExclusive(&g.lock);
}

// The call is journaled before anything else, so calls made to fail still show up. A failing slot
// returns its code before any argument check. Each s_ function's name in ENTER must have a
// matching PQ_SLOT_ constant.
#define ENTER(name)                                                                                                    \
	do {                                                                                                           \
		journal(#name);                                                                                        \
		if (g.slot_mode[PQ_SLOT_##name] == PQ_STANDIN_SLOT_FAIL) {                                             \
			return g.slot_code[PQ_SLOT_##name];                                                            \
		}                                                                                                      \
	} while (0)

// Handles are small heap records tagged with their kind.
struct handle
{
	// The create-info type constant of the call that made the handle.
	uint32_t kind;
	uint8_t lens_3d; // lenses: 1 while switched to 3D
};

static void *
new_handle(uint32_t kind)
{
	// calloc zeroes the record, so a new lens starts with lens_3d 0.
	struct handle *h = calloc(1, sizeof(*h));
	if (h != NULL) {
		h->kind = kind;
		InterlockedIncrement(&g.handles);
	}
	return h;
}

static pq_result
free_handle(void *h)
{
	free(h);
	InterlockedDecrement(&g.handles);
	return PQ_SUCCESS;
}

static pq_result
s_create_instance(const pq_instance_create_info *info, pq_instance *out)
{
	ENTER(pqCreateInstance);
	// Arguments are checked before the block is read, so a bad create-info gives
	// VALIDATION_FAILURE even while the service is down.
	if (info == NULL || out == NULL || info->type != PQ_TYPE_INSTANCE_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct pq_standin_block b;
	// No instance can be made while the service's block is absent.
	if (!pq_standin_block_read(&b)) {
		return PQ_ERROR_RUNTIME_UNAVAILABLE;
	}
	*out = new_handle(PQ_TYPE_INSTANCE_CREATE_INFO);
	return *out != NULL ? PQ_SUCCESS : PQ_ERROR_OUT_OF_MEMORY;
}

static pq_result
s_destroy_instance(pq_instance instance)
{
	ENTER(pqDestroyInstance);
	return free_handle(instance);
}

static pq_result
s_initialize(pq_instance instance)
{
	// Initialization has no work to do; it succeeds unless the slot is made to fail.
	ENTER(pqInitialize);
	return PQ_SUCCESS;
}

static pq_result
s_get_runtime_version(pq_instance instance, char *text, uint32_t size)
{
	ENTER(pqGetRuntimeVersion);
	if (text == NULL || size == 0) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	// snprintf cuts the text to size-1 characters and still terminates it, which is why size 0 is
	// refused above.
	snprintf(text, size, "%s", "1.38.0-standin");
	return PQ_SUCCESS;
}

static pq_result
s_create_display(pq_instance instance, const pq_simple_create_info *info, pq_display *out)
{
	ENTER(pqCreateDisplay);
	// A display can be created without the service; the queries below report whether a panel is
	// there.
	if (info == NULL || out == NULL || info->type != PQ_TYPE_DISPLAY_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*out = new_handle(PQ_TYPE_DISPLAY_CREATE_INFO);
	return PQ_SUCCESS;
}

static pq_result
s_destroy_display(pq_display display)
{
	ENTER(pqDestroyDisplay);
	return free_handle(display);
}

static pq_result
s_display_get_state(pq_display display, int32_t *state)
{
	ENTER(pqDisplayGetState);
	struct pq_standin_block b;
	*state = pq_standin_block_read(&b) && b.identified_panels != 0 ? PQ_DISPLAY_STATE_READY : 0;
	return PQ_SUCCESS;
}

static pq_result
s_display_get_screen_rect(pq_display display, int64_t *rect4)
{
	ENTER(pqDisplayGetScreenRect);
	struct pq_standin_block b;
	// Each query reads a fresh copy of the block, so answers follow the service between calls.
	// With no identified panel, every display query gives DISPLAY_NOT_FOUND.
	if (!pq_standin_block_read(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	memcpy(rect4, b.rect, sizeof(b.rect));
	return PQ_SUCCESS;
}

static pq_result
s_display_get_physical_size(pq_display display, float *width_cm, float *height_cm)
{
	ENTER(pqDisplayGetPhysicalSize);
	struct pq_standin_block b;
	if (!pq_standin_block_read(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	*width_cm = b.size_cm[0];
	*height_cm = b.size_cm[1];
	return PQ_SUCCESS;
}

static pq_result
s_display_get_recommended_view_size(pq_display display, uint32_t *width, uint32_t *height)
{
	ENTER(pqDisplayGetRecommendedViewSize);
	struct pq_standin_block b;
	if (!pq_standin_block_read(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	*width = b.view[0];
	*height = b.view[1];
	return PQ_SUCCESS;
}

static pq_result
s_create_lens(pq_instance instance, const pq_simple_create_info *info, pq_lens *out)
{
	ENTER(pqCreateLens);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_LENS_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*out = new_handle(PQ_TYPE_LENS_CREATE_INFO);
	return PQ_SUCCESS;
}

// The count of lens switches in progress across all lenses, not per lens.
static LONG g_lens_switching;

static pq_result
s_destroy_lens(pq_lens lens)
{
	ENTER(pqDestroyLens);
	// A switch in progress on any lens keeps this lens alive. The call is journaled and reports
	// success, but the handle is not freed and the handle count stays up.
	if (g_lens_switching > 0) {
		journal("LENS_DESTROYED_WHILE_SWITCHING");
		return PQ_SUCCESS;
	}
	return free_handle(lens);
}

/*
 * The lens's state lives in its handle. A switch may be scripted to take
 * lens_hold_ms; a lens destroyed while one of its switches is still running
 * is a caller's fault that the real runtime would crash on: it is journaled
 * as LENS_DESTROYED_WHILE_SWITCHING and the handle is kept alive.
 */
static LONG g_lens_hold_ms;

static pq_result
lens_switch(pq_lens lens, uint8_t on)
{
	struct handle *h = (struct handle *)lens;
	// The counter is raised before the scripted hold, so a destroy arriving during the Sleep sees
	// the switch.
	InterlockedIncrement(&g_lens_switching);
	if (g_lens_hold_ms > 0) {
		Sleep((DWORD)g_lens_hold_ms);
	}
	h->lens_3d = on;
	InterlockedDecrement(&g_lens_switching);
	return PQ_SUCCESS;
}

static pq_result
s_lens_enable(pq_lens lens)
{
	ENTER(pqLensEnable);
	return lens_switch(lens, 1);
}

static pq_result
s_lens_disable(pq_lens lens)
{
	ENTER(pqLensDisable);
	return lens_switch(lens, 0);
}

static pq_result
s_lens_get_state(pq_lens lens, uint8_t *state_3d, uint64_t a, uint64_t b)
{
	// The two extra arguments are ignored.
	ENTER(pqLensGetState);
	(void)a;
	(void)b;
	if (state_3d == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*state_3d = ((struct handle *)lens)->lens_3d;
	return PQ_SUCCESS;
}

static pq_result
s_get_connection_state(pq_instance instance, int32_t *state)
{
	ENTER(pqGetConnectionState);
	struct pq_standin_block b;
	*state = pq_standin_block_read(&b) ? b.connection_state : PQ_CONNECTION_STATE_DEAD;
	return PQ_SUCCESS;
}

static pq_result
s_get_service_generation(pq_instance instance, uint64_t *generation)
{
	ENTER(pqGetServiceGeneration);
	struct pq_standin_block b;
	// The generation changes when the service restarts, so a caller can compare two readings to
	// notice a restart.
	if (!pq_standin_block_read(&b)) {
		return PQ_ERROR_RUNTIME_UNAVAILABLE;
	}
	*generation = b.generation;
	return PQ_SUCCESS;
}

static uint64_t
now_us(void);

static pq_result
s_get_time_us(pq_instance instance, uint64_t *out_us)
{
	ENTER(pqGetTimeUs);
	*out_us = now_us();
	return PQ_SUCCESS;
}

/*
 *
 * Eye tracker: a thread per tracker delivers a sample every 10 ms to the
 * registered callbacks; predictions answer the scripted eyes at the asked
 * time.
 *
 */

#define STANDIN_MAX_CALLBACKS 8

// A slot with fn null is free. Removal matches on the pair of fn and user_data.
struct callback_slot
{
	void *fn;
	void *user_data;
};

// The handle comes first, so a tracker pointer can be passed to free_handle and its kind read as a
// plain handle. The lock is held shared while callbacks run and taken exclusive by add and remove.
// frame is advanced only by the tracker's thread.
struct eye_tracker
{
	struct handle h;
	SRWLOCK lock; // held while callbacks run, so a removal waits for them
	struct callback_slot callbacks[STANDIN_MAX_CALLBACKS];
	HANDLE thread;
	volatile LONG stop;
	uint64_t frame;
};

// Left eye x, y, z, then right eye x, y, z, in millimetres. By default the eyes are 63 mm apart
// and 650 mm away; the script's eyes_mm replaces all six.
static double g_eyes[6] = {-31.5, 0.0, 650.0, 31.5, 0.0, 650.0};

static uint64_t
now_us(void)
{
	LARGE_INTEGER c;
	LARGE_INTEGER f;
	QueryPerformanceCounter(&c);
	QueryPerformanceFrequency(&f);
	const uint64_t cu = (uint64_t)c.QuadPart;
	const uint64_t fu = (uint64_t)f.QuadPart;
	// The seconds and the remainder are scaled separately so the counter is never multiplied by a
	// million whole. For f=10,000,000 and c=25,000,000 this gives 2×1,000,000 +
	// 5,000,000×1,000,000/10,000,000 = 2,500,000 µs, before the scripted offset is added.
	return (cu / fu) * 1000000ull + (cu % fu) * 1000000ull / fu + (uint64_t)g.time_offset_us;
}

static void
fill_sample(pq_eye_prediction *out, uint64_t frame, uint64_t time_us)
{
	out->frame_id = frame;
	out->time_us = time_us;
	// This copies sizeof(out->left) bytes from the doubles in g_eyes, so the prediction's eye
	// arrays must be laid out like three of those doubles.
	memcpy(out->left, &g_eyes[0], sizeof(out->left));
	memcpy(out->right, &g_eyes[3], sizeof(out->right));
}

static DWORD WINAPI
tracker_thread(void *arg)
{
	struct eye_tracker *t = arg;
	// stop is checked once per pass, about every 10 ms. Frames are numbered from 1.
	while (!t->stop) {
		pq_eye_prediction sample;
		fill_sample(&sample, ++t->frame, now_us());
		// Callbacks run on the tracker's thread with the shared lock held. A callback that adds or
		// removes a callback on the same tracker would wait on the exclusive lock inside its own
		// shared hold.
		AcquireSRWLockShared(&t->lock);
		for (int i = 0; i < STANDIN_MAX_CALLBACKS; i++) {
			if (t->callbacks[i].fn != NULL) {
				((pq_eye_tracker_callback)t->callbacks[i].fn)(&sample, t->callbacks[i].user_data);
			}
		}
		ReleaseSRWLockShared(&t->lock);
		Sleep(10);
	}
	return 0;
}

// The callback goes into the first free slot. When all 8 are taken the result is OUT_OF_MEMORY.
// Adding the same pair twice uses two slots.
static pq_result
add_callback(SRWLOCK *lock, struct callback_slot *slots, void *fn, void *user_data)
{
	if (fn == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	pq_result r = PQ_ERROR_OUT_OF_MEMORY;
	AcquireSRWLockExclusive(lock);
	for (int i = 0; i < STANDIN_MAX_CALLBACKS; i++) {
		if (slots[i].fn == NULL) {
			slots[i].fn = fn;
			slots[i].user_data = user_data;
			r = PQ_SUCCESS;
			break;
		}
	}
	ReleaseSRWLockExclusive(lock);
	return r;
}

// Only the first slot with the same pair is cleared; with no match the result is
// VALIDATION_FAILURE.
static pq_result
remove_callback(SRWLOCK *lock, struct callback_slot *slots, void *fn, void *user_data)
{
	pq_result r = PQ_ERROR_VALIDATION_FAILURE;
	AcquireSRWLockExclusive(lock);
	for (int i = 0; i < STANDIN_MAX_CALLBACKS; i++) {
		if (slots[i].fn == fn && slots[i].user_data == user_data) {
			slots[i].fn = NULL;
			slots[i].user_data = NULL;
			r = PQ_SUCCESS;
			break;
		}
	}
	ReleaseSRWLockExclusive(lock);
	return r;
}

static void
stop_thread(HANDLE thread, volatile LONG *stop)
{
	if (thread == NULL) {
		return;
	}
	// The stop flag is set, the thread gets up to 2 s to see it, and then its handle is closed.
	InterlockedExchange(stop, 1);
	WaitForSingleObject(thread, 2000);
	CloseHandle(thread);
}

static pq_result
s_create_eye_tracker(pq_instance instance, const pq_simple_create_info *info, pq_eye_tracker *out)
{
	ENTER(pqCreateEyeTracker);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_EYE_TRACKER_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct eye_tracker *t = calloc(1, sizeof(*t));
	if (t == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	t->h.kind = PQ_TYPE_EYE_TRACKER_CREATE_INFO;
	InitializeSRWLock(&t->lock);
	// The thread starts at once. Until a callback is added, its samples reach no one.
	t->thread = CreateThread(NULL, 0, tracker_thread, t, 0, NULL);
	if (t->thread == NULL) {
		free(t);
		return PQ_ERROR_RUNTIME_FAILURE;
	}
	// The tracker is counted only after its thread has started; on failure nothing is counted.
	InterlockedIncrement(&g.handles);
	*out = (pq_eye_tracker)t;
	return PQ_SUCCESS;
}

static pq_result
s_destroy_eye_tracker(pq_eye_tracker tracker)
{
	ENTER(pqDestroyEyeTracker);
	struct eye_tracker *t = (struct eye_tracker *)tracker;
	// The thread is stopped before the record is freed, because the thread reads it.
	stop_thread(t->thread, &t->stop);
	return free_handle(t);
}

static pq_result
s_eye_tracker_predict(pq_eye_tracker tracker, uint64_t time_us, pq_eye_prediction *out)
{
	ENTER(pqEyeTrackerPredict);
	if (out == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct eye_tracker *t = (struct eye_tracker *)tracker;
	// The prediction carries the last frame number the thread delivered (0 before the first). A
	// time of 0 means now.
	fill_sample(out, t->frame, time_us != 0 ? time_us : now_us());
	return PQ_SUCCESS;
}

static pq_result
s_eye_tracker_add_callback(pq_eye_tracker tracker, pq_eye_tracker_callback callback, void *user_data)
{
	ENTER(pqEyeTrackerAddCallback);
	struct eye_tracker *t = (struct eye_tracker *)tracker;
	return add_callback(&t->lock, t->callbacks, (void *)callback, user_data);
}

static pq_result
s_eye_tracker_remove_callback(pq_eye_tracker tracker, pq_eye_tracker_callback callback, void *user_data)
{
	ENTER(pqEyeTrackerRemoveCallback);
	struct eye_tracker *t = (struct eye_tracker *)tracker;
	return remove_callback(&t->lock, t->callbacks, (void *)callback, user_data);
}

/*
 *
 * System monitor: events posted through hvn_pq_standin_post_system_event are
 * delivered on the monitor's own thread.
 *
 */

#define STANDIN_EVENT_RING 64

// Each monitor has its own ring of 64 events. written is raised by
// hvn_pq_standin_post_system_event and read only by the monitor's thread. next links the monitor
// into g_monitors so a post can reach each live monitor.
struct system_monitor
{
	struct handle h;
	SRWLOCK lock;
	struct callback_slot callbacks[STANDIN_MAX_CALLBACKS];
	HANDLE thread;
	volatile LONG stop;
	pq_system_event ring[STANDIN_EVENT_RING];
	volatile LONG written;
	LONG read;
	struct system_monitor *next;
};

// A post walks the list under the shared lock, while create and destroy change it under the
// exclusive lock.
static SRWLOCK g_monitors_lock = SRWLOCK_INIT;
static struct system_monitor *g_monitors;

static DWORD WINAPI
monitor_thread(void *arg)
{
	struct system_monitor *m = arg;
	while (!m->stop) {
		// The counters only grow, and each is taken modulo 64 for its slot. For example, with
		// written 66 and read 64, slots 0 and 1 are delivered.
		while (m->read != m->written) {
			// The event is copied out before read advances, because once read moves on, a post may
			// overwrite that slot.
			const pq_system_event e = m->ring[m->read % STANDIN_EVENT_RING];
			m->read++;
			AcquireSRWLockShared(&m->lock);
			for (int i = 0; i < STANDIN_MAX_CALLBACKS; i++) {
				if (m->callbacks[i].fn != NULL) {
					((pq_system_monitor_callback)m->callbacks[i].fn)(&e, m->callbacks[i].user_data);
				}
			}
			ReleaseSRWLockShared(&m->lock);
		}
		Sleep(5);
	}
	return 0;
}

static pq_result
s_create_system_monitor(pq_instance instance, const pq_simple_create_info *info, pq_system_monitor *out)
{
	ENTER(pqCreateSystemMonitor);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_SYSTEM_MONITOR_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct system_monitor *m = calloc(1, sizeof(*m));
	if (m == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	m->h.kind = PQ_TYPE_SYSTEM_MONITOR_CREATE_INFO;
	InitializeSRWLock(&m->lock);
	m->thread = CreateThread(NULL, 0, monitor_thread, m, 0, NULL);
	if (m->thread == NULL) {
		free(m);
		return PQ_ERROR_RUNTIME_FAILURE;
	}
	// The monitor joins the list only after its thread has started, so posts never reach a monitor
	// without a thread.
	AcquireSRWLockExclusive(&g_monitors_lock);
	m->next = g_monitors;
	g_monitors = m;
	ReleaseSRWLockExclusive(&g_monitors_lock);
	InterlockedIncrement(&g.handles);
	*out = (pq_system_monitor)m;
	return PQ_SUCCESS;
}

static pq_result
s_destroy_system_monitor(pq_system_monitor monitor)
{
	ENTER(pqDestroySystemMonitor);
	struct system_monitor *m = (struct system_monitor *)monitor;
	// The monitor is unlinked before its thread stops, so no further events are posted into it.
	AcquireSRWLockExclusive(&g_monitors_lock);
	for (struct system_monitor **p = &g_monitors; *p != NULL; p = &(*p)->next) {
		if (*p == m) {
			*p = m->next;
			break;
		}
	}
	ReleaseSRWLockExclusive(&g_monitors_lock);
	stop_thread(m->thread, &m->stop);
	return free_handle(m);
}

static pq_result
s_system_monitor_add_callback(pq_system_monitor monitor, pq_system_monitor_callback callback, void *user_data)
{
	ENTER(pqSystemMonitorAddCallback);
	struct system_monitor *m = (struct system_monitor *)monitor;
	return add_callback(&m->lock, m->callbacks, (void *)callback, user_data);
}

static pq_result
s_system_monitor_remove_callback(pq_system_monitor monitor, pq_system_monitor_callback callback, void *user_data)
{
	ENTER(pqSystemMonitorRemoveCallback);
	struct system_monitor *m = (struct system_monitor *)monitor;
	return remove_callback(&m->lock, m->callbacks, (void *)callback, user_data);
}

/*
 *
 * Weavers: the D3D11, D3D12, OpenGL and Vulkan ones interleave columns
 * (pq_standin_weaver_d3d11.h, pq_standin_weaver_d3d12.h,
 * pq_standin_weaver_gl.h, pq_standin_weaver_vk.h); the settings every weaver
 * shares are kept and read back.
 *
 */

struct weaver
{
	// The create call sets exactly one of the four backend pointers and leaves the others null.
	// The settings fields are only stored and read back.
	struct handle h;
	pq_standin_d3d11_weaver *d3d11;
	pq_standin_d3d12_weaver *d3d12;
	pq_standin_gl_weaver *gl;
	pq_standin_vk_weaver *vk;
	uint64_t latency_us;
	int32_t option;
	int32_t late_latching;
	int32_t color_in;
	int32_t color_out;
};

static pq_result
s_create_weaver_dx11(pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out)
{
	ENTER(pqCreateWeaverDX11);
	// device_objects[0] is the D3D11 context handed to the backend weaver, together with the
	// window.
	if (info == NULL || out == NULL || info->type != PQ_TYPE_WEAVER_D3D11_CREATE_INFO ||
	    info->device_objects[0] == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	w->h.kind = PQ_TYPE_WEAVER_D3D11_CREATE_INFO;
	w->d3d11 = pq_standin_d3d11_weaver_create(info->device_objects[0], info->window);
	if (w->d3d11 == NULL) {
		free(w);
		// When the backend weaver cannot be made, the error reported is GRAPHICS_DEVICE_LOST.
		return PQ_ERROR_GRAPHICS_DEVICE_LOST;
	}
	InterlockedIncrement(&g.handles);
	*out = (pq_weaver)w;
	return PQ_SUCCESS;
}

/*
 * A weave may be scripted to take weave_hold_ms; a weaver destroyed while a
 * weave is still inside it is a caller's fault that the real runtime would
 * crash on: it is journaled as WEAVER_DESTROYED_WHILE_WEAVING and the weaver
 * is kept alive.
 */
static LONG g_weave_hold_ms;
// The count of weaves in progress across all weavers; destroy checks it the same way as lens
// switches.
static LONG g_weaving;

static pq_result
s_destroy_weaver(pq_weaver weaver)
{
	ENTER(pqDestroyWeaver);
	// A weave in progress on any weaver keeps this one. The call is journaled and reports success,
	// but nothing is freed.
	if (g_weaving > 0) {
		journal("WEAVER_DESTROYED_WHILE_WEAVING");
		return PQ_SUCCESS;
	}
	struct weaver *w = (struct weaver *)weaver;
	// All four backend destroy functions are called, and three of them get null, so each must
	// accept null.
	pq_standin_d3d11_weaver_destroy(w->d3d11);
	pq_standin_d3d12_weaver_destroy(w->d3d12);
	pq_standin_gl_weaver_destroy(w->gl);
	pq_standin_vk_weaver_destroy(w->vk);
	return free_handle(w);
}

static pq_result
s_weaver_weave(pq_weaver weaver, void *argument)
{
	ENTER(pqWeaverWeave);
	struct weaver *w = (struct weaver *)weaver;
	InterlockedIncrement(&g_weaving);
	if (g_weave_hold_ms > 0) {
		Sleep((DWORD)g_weave_hold_ms);
	}
	// The weave goes to whichever backend pointer is set. With none set, or a backend that draws
	// nothing, the call reports VALIDATION_FAILURE.
	const bool drawn = w->d3d11 != NULL   ? pq_standin_d3d11_weaver_weave(w->d3d11)
	                   : w->d3d12 != NULL ? pq_standin_d3d12_weaver_weave(w->d3d12)
	                   : w->gl != NULL    ? pq_standin_gl_weaver_weave(w->gl)
	                   : w->vk != NULL    ? pq_standin_vk_weaver_weave(w->vk)
	                                      : false;
	InterlockedDecrement(&g_weaving);
	return drawn ? PQ_SUCCESS : PQ_ERROR_VALIDATION_FAILURE;
}

static pq_result
s_create_weaver_dx12(pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out)
{
	ENTER(pqCreateWeaverDX12);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_WEAVER_D3D12_CREATE_INFO ||
	    info->device_objects[0] == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	w->h.kind = PQ_TYPE_WEAVER_D3D12_CREATE_INFO;
	// The D3D12 backend is made from the device alone. Its input, output format, command list,
	// viewport and scissor are set by the calls below.
	w->d3d12 = pq_standin_d3d12_weaver_create(info->device_objects[0]);
	if (w->d3d12 == NULL) {
		free(w);
		return PQ_ERROR_GRAPHICS_DEVICE_LOST;
	}
	InterlockedIncrement(&g.handles);
	*out = (pq_weaver)w;
	return PQ_SUCCESS;
}

static pq_result
s_create_weaver_gl(pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out)
{
	ENTER(pqCreateWeaverGL);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_WEAVER_GL_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	w->h.kind = PQ_TYPE_WEAVER_GL_CREATE_INFO;
	w->gl = pq_standin_gl_weaver_create();
	if (w->gl == NULL) {
		free(w);
		return PQ_ERROR_GRAPHICS_DEVICE_LOST;
	}
	InterlockedIncrement(&g.handles);
	*out = (pq_weaver)w;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_input_texture_gl(pq_weaver weaver, uint32_t texture, uint32_t width, uint32_t height, uint32_t format)
{
	ENTER(pqWeaverSetInputTextureGL);
	struct weaver *w = (struct weaver *)weaver;
	if (w->gl == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	// The format argument is not passed on.
	pq_standin_gl_weaver_set_input(w->gl, texture, width, height);
	return PQ_SUCCESS;
}

// device objects: VkDevice, VkPhysicalDevice, VkQueue, VkCommandPool.
static pq_result
s_create_weaver_vulkan(pq_instance instance, const pq_weaver_create_info *info, pq_weaver *out)
{
	ENTER(pqCreateWeaverVulkan);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_WEAVER_VULKAN_CREATE_INFO ||
	    info->device_objects[0] == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct weaver *w = calloc(1, sizeof(*w));
	if (w == NULL) {
		return PQ_ERROR_OUT_OF_MEMORY;
	}
	w->h.kind = PQ_TYPE_WEAVER_VULKAN_CREATE_INFO;
	w->vk = pq_standin_vk_weaver_create(info->device_objects[0]);
	if (w->vk == NULL) {
		free(w);
		return PQ_ERROR_GRAPHICS_DEVICE_LOST;
	}
	InterlockedIncrement(&g.handles);
	*out = (pq_weaver)w;
	return PQ_SUCCESS;
}

static struct weaver *
vk_of(pq_weaver weaver)
{
	struct weaver *w = (struct weaver *)weaver;
	// A weaver without a Vulkan backend gives null, which the setters below turn into
	// FEATURE_NOT_SUPPORTED.
	return w->vk != NULL ? w : NULL;
}

static pq_result
s_weaver_set_input_view_texture_vulkan(pq_weaver weaver, uint64_t view, uint32_t width, uint32_t height,
                                       uint32_t format)
{
	ENTER(pqWeaverSetInputViewTextureVulkan);
	struct weaver *w = vk_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	// The format argument is not passed on.
	pq_standin_vk_weaver_set_input(w->vk, view, width, height);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_output_frame_buffer_vulkan(pq_weaver weaver, uint64_t framebuffer, uint32_t width, uint32_t height,
                                        uint32_t format)
{
	ENTER(pqWeaverSetOutputFrameBufferVulkan);
	struct weaver *w = vk_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	// When the backend refuses the output, the result is GRAPHICS_DEVICE_LOST.
	return pq_standin_vk_weaver_set_output(w->vk, framebuffer, width, height, format) ? PQ_SUCCESS
	                                                                                  : PQ_ERROR_GRAPHICS_DEVICE_LOST;
}

static pq_result
s_weaver_set_command_buffer_vulkan(pq_weaver weaver, void *command_buffer)
{
	ENTER(pqWeaverSetCommandBufferVulkan);
	struct weaver *w = vk_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_vk_weaver_set_command_buffer(w->vk, command_buffer);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_viewport_vulkan(pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	ENTER(pqWeaverSetViewportVulkan);
	struct weaver *w = vk_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_vk_weaver_set_viewport(w->vk, left, top, right, bottom);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_scissor_rect_vulkan(pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	ENTER(pqWeaverSetScissorRectVulkan);
	struct weaver *w = vk_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_vk_weaver_set_scissor(w->vk, left, top, right, bottom);
	return PQ_SUCCESS;
}

static struct weaver *
d3d12_of(pq_weaver weaver)
{
	struct weaver *w = (struct weaver *)weaver;
	return w->d3d12 != NULL ? w : NULL;
}

static pq_result
s_weaver_set_input_texture_dx12(pq_weaver weaver, void *resource, uint32_t width, uint32_t height, uint32_t format)
{
	ENTER(pqWeaverSetInputTextureDX12);
	struct weaver *w = d3d12_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_d3d12_weaver_set_input(w->d3d12, resource, width, height, format);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_output_format_dx12(pq_weaver weaver, uint32_t format)
{
	ENTER(pqWeaverSetOutputFormatDX12);
	struct weaver *w = d3d12_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return pq_standin_d3d12_weaver_set_output_format(w->d3d12, format) ? PQ_SUCCESS : PQ_ERROR_GRAPHICS_DEVICE_LOST;
}

static pq_result
s_weaver_set_command_list_dx12(pq_weaver weaver, void *command_list)
{
	ENTER(pqWeaverSetCommandListDX12);
	struct weaver *w = d3d12_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_d3d12_weaver_set_command_list(w->d3d12, command_list);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_viewport_dx12(pq_weaver weaver, const float *viewport6)
{
	ENTER(pqWeaverSetViewportDX12);
	struct weaver *w = d3d12_of(weaver);
	if (w == NULL || viewport6 == NULL) {
		// A weaver without D3D12 comes first and gives FEATURE_NOT_SUPPORTED; a missing viewport
		// array gives VALIDATION_FAILURE.
		return w == NULL ? PQ_ERROR_FEATURE_NOT_SUPPORTED : PQ_ERROR_VALIDATION_FAILURE;
	}
	pq_standin_d3d12_weaver_set_viewport(w->d3d12, viewport6);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_scissor_rect_dx12(pq_weaver weaver, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
	ENTER(pqWeaverSetScissorRectDX12);
	struct weaver *w = d3d12_of(weaver);
	if (w == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	pq_standin_d3d12_weaver_set_scissor(w->d3d12, left, top, right, bottom);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_input_texture_dx11(pq_weaver weaver, void *view, uint32_t width, uint32_t height, uint32_t format)
{
	ENTER(pqWeaverSetInputTextureDX11);
	struct weaver *w = (struct weaver *)weaver;
	if (w->d3d11 == NULL) {
		return PQ_ERROR_FEATURE_NOT_SUPPORTED;
	}
	// The format argument is not passed on.
	pq_standin_d3d11_weaver_set_input(w->d3d11, view, width, height);
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_window_handle(pq_weaver weaver, void *window)
{
	ENTER(pqWeaverSetWindowHandle);
	struct weaver *w = (struct weaver *)weaver;
	// Other weavers accept a window and ignore it; the call still succeeds.
	if (w->d3d11 != NULL) {
		pq_standin_d3d11_weaver_set_window(w->d3d11, window);
	}
	return PQ_SUCCESS;
}

/*
 * The interleave repeats every two pixels: a window at an even x keeps the
 * phase, so the snap moves a proposed position left to the even column.
 */
static pq_result
s_weaver_snap_to_phase(pq_weaver weaver, int32_t origin_x, int32_t origin_y, int32_t x, int32_t y, int32_t *out_x,
                       int32_t *out_y)
{
	ENTER(pqWeaverSnapToPhase);
	// The origin is ignored and only x moves, in the same way as the window hook in the backend.
	// For example x=5 gives 4 and x=-1 gives -2, while y is returned as given.
	if (out_x == NULL || out_y == NULL) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*out_x = x - (int32_t)((uint32_t)x & 1u);
	*out_y = y;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_latency(pq_weaver weaver, uint64_t latency_us)
{
	ENTER(pqWeaverSetLatency);
	((struct weaver *)weaver)->latency_us = latency_us;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_get_latency(pq_weaver weaver, uint64_t *latency_us)
{
	ENTER(pqWeaverGetLatency);
	*latency_us = ((struct weaver *)weaver)->latency_us;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_option(pq_weaver weaver, int32_t value)
{
	ENTER(pqWeaverSetOption);
	((struct weaver *)weaver)->option = value;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_enable_late_latching(pq_weaver weaver, int32_t enable)
{
	ENTER(pqWeaverEnableLateLatching);
	((struct weaver *)weaver)->late_latching = enable != 0;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_get_late_latching(pq_weaver weaver, int32_t *state)
{
	ENTER(pqWeaverGetLateLatching);
	*state = ((struct weaver *)weaver)->late_latching;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_set_color_conversion(pq_weaver weaver, int32_t in_flag, int32_t out_flag)
{
	ENTER(pqWeaverSetColorConversion);
	((struct weaver *)weaver)->color_in = in_flag;
	((struct weaver *)weaver)->color_out = out_flag;
	return PQ_SUCCESS;
}

static pq_result
s_weaver_get_predicted_eye_positions(pq_weaver weaver, float *left3, float *right3, void *extra)
{
	ENTER(pqWeaverGetPredictedEyePositions);
	for (int i = 0; i < 3; i++) {
		// The scripted doubles are narrowed to float. left3 and right3 must each hold three
		// floats, and extra is ignored.
		left3[i] = (float)g_eyes[i];
		right3[i] = (float)g_eyes[3 + i];
	}
	return PQ_SUCCESS;
}

/*
 *
 * Scripting and the exports.
 *
 */

static void
read_script(void)
{
	// Both export results go back to 0, meaning no override. The other settings keep their
	// defaults unless the script names them.
	g.negotiate_result = 0;
	g.dispatch_result = 0;
	const char *path = getenv("HVN_PQ_STANDIN_SCRIPT");
	if (path == NULL || path[0] == '\0') {
		return;
	}
	FILE *f = fopen(path, "rb");
	if (f == NULL) {
		return;
	}
	char text[16384];
	// At most 16383 bytes are read, and a longer file is cut there. A missing file, or text that
	// does not parse, leaves the defaults.
	size_t n = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[n] = '\0';
	cJSON *root = cJSON_Parse(text);
	if (root == NULL) {
		return;
	}
	const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "negotiate");
	if (cJSON_IsNumber(v)) {
		g.negotiate_result = (int32_t)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "dispatch");
	if (cJSON_IsNumber(v)) {
		g.dispatch_result = (int32_t)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "time_offset_us");
	if (cJSON_IsNumber(v)) {
		g.time_offset_us = (int64_t)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "lens_hold_ms");
	if (cJSON_IsNumber(v)) {
		g_lens_hold_ms = (LONG)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "weave_hold_ms");
	if (cJSON_IsNumber(v)) {
		g_weave_hold_ms = (LONG)v->valuedouble;
	}
	const cJSON *eyes = cJSON_GetObjectItemCaseSensitive(root, "eyes_mm");
	// The eyes are replaced only when eyes_mm has exactly six elements; cJSON_GetArraySize of a
	// missing item is 0.
	if (cJSON_GetArraySize(eyes) == 6) {
		for (int i = 0; i < 6; i++) {
			g_eyes[i] = cJSON_GetArrayItem(eyes, i)->valuedouble;
		}
	}
	const cJSON *slots = cJSON_GetObjectItemCaseSensitive(root, "slots");
	const cJSON *slot = NULL;
	cJSON_ArrayForEach(slot, slots)
	{
		// Keys are slot indices written as decimal text, such as "slots": {"3": "empty", "7": -5}.
		// atoi reads a key that is not a number as 0, and keys out of range are skipped.
		int index = atoi(slot->string);
		if (index < 0 || index >= PQ_DISPATCH_SLOT_COUNT) {
			continue;
		}
		if (cJSON_IsString(slot) && strcmp(slot->valuestring, "empty") == 0) {
			g.slot_mode[index] = PQ_STANDIN_SLOT_EMPTY;
		} else if (cJSON_IsNumber(slot)) {
			g.slot_mode[index] = PQ_STANDIN_SLOT_FAIL;
			// A number makes the slot fail with that code. With "7": -5, the call in slot 7 is
			// journaled and returns -5.
			g.slot_code[index] = (int32_t)slot->valuedouble;
		}
	}
	cJSON_Delete(root);
}

BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
	// The script is read once, when the library is loaded into the process. Later changes come
	// only through the hvn_pq_standin_ setters.
	if (reason == DLL_PROCESS_ATTACH) {
		read_script();
	}
	return TRUE;
}

__declspec(dllexport) pq_result
pqNegotiateVersion(uint64_t loader_version)
{
	journal("pqNegotiateVersion");
	// Only a negative scripted result overrides the normal answer.
	if (g.negotiate_result < 0) {
		return g.negotiate_result;
	}
	// The top 16 bits of the loader's version must be 1. For example, 0x0001000200000000 shifted
	// right by 48 gives 1, so the call succeeds.
	return (loader_version >> 48) == 1 ? PQ_SUCCESS : PQ_ERROR_API_VERSION_UNSUPPORTED;
}

__declspec(dllexport) pq_result
pqGetDispatchTable(void **table, uint32_t table_size)
{
	journal("pqGetDispatchTable");
	if (g.dispatch_result < 0) {
		return g.dispatch_result;
	}
	// table_size is compared with PQ_DISPATCH_TABLE_SIZE, and memset clears that many bytes; the
	// loop then writes PQ_DISPATCH_SLOT_COUNT pointers.
	if (table == NULL || table_size < PQ_DISPATCH_TABLE_SIZE) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	memset(table, 0, PQ_DISPATCH_TABLE_SIZE);
	// Slots this runtime does not implement stay null.
	void *fill[PQ_DISPATCH_SLOT_COUNT] = {0};
	fill[PQ_SLOT_pqCreateInstance] = (void *)s_create_instance;
	fill[PQ_SLOT_pqDestroyInstance] = (void *)s_destroy_instance;
	fill[PQ_SLOT_pqInitialize] = (void *)s_initialize;
	fill[PQ_SLOT_pqGetRuntimeVersion] = (void *)s_get_runtime_version;
	fill[PQ_SLOT_pqCreateDisplay] = (void *)s_create_display;
	fill[PQ_SLOT_pqDestroyDisplay] = (void *)s_destroy_display;
	fill[PQ_SLOT_pqDisplayGetPhysicalSize] = (void *)s_display_get_physical_size;
	fill[PQ_SLOT_pqDisplayGetScreenRect] = (void *)s_display_get_screen_rect;
	fill[PQ_SLOT_pqDisplayGetRecommendedViewSize] = (void *)s_display_get_recommended_view_size;
	fill[PQ_SLOT_pqDisplayGetState] = (void *)s_display_get_state;
	fill[PQ_SLOT_pqCreateLens] = (void *)s_create_lens;
	fill[PQ_SLOT_pqDestroyLens] = (void *)s_destroy_lens;
	fill[PQ_SLOT_pqLensEnable] = (void *)s_lens_enable;
	fill[PQ_SLOT_pqLensDisable] = (void *)s_lens_disable;
	fill[PQ_SLOT_pqLensGetState] = (void *)s_lens_get_state;
	fill[PQ_SLOT_pqGetConnectionState] = (void *)s_get_connection_state;
	fill[PQ_SLOT_pqGetServiceGeneration] = (void *)s_get_service_generation;
	fill[PQ_SLOT_pqGetTimeUs] = (void *)s_get_time_us;
	fill[PQ_SLOT_pqCreateWeaverDX11] = (void *)s_create_weaver_dx11;
	fill[PQ_SLOT_pqCreateWeaverDX12] = (void *)s_create_weaver_dx12;
	fill[PQ_SLOT_pqCreateWeaverGL] = (void *)s_create_weaver_gl;
	fill[PQ_SLOT_pqCreateWeaverVulkan] = (void *)s_create_weaver_vulkan;
	fill[PQ_SLOT_pqWeaverSetInputViewTextureVulkan] = (void *)s_weaver_set_input_view_texture_vulkan;
	fill[PQ_SLOT_pqWeaverSetOutputFrameBufferVulkan] = (void *)s_weaver_set_output_frame_buffer_vulkan;
	fill[PQ_SLOT_pqWeaverSetCommandBufferVulkan] = (void *)s_weaver_set_command_buffer_vulkan;
	fill[PQ_SLOT_pqWeaverSetViewportVulkan] = (void *)s_weaver_set_viewport_vulkan;
	fill[PQ_SLOT_pqWeaverSetScissorRectVulkan] = (void *)s_weaver_set_scissor_rect_vulkan;
	fill[PQ_SLOT_pqWeaverSetInputTextureGL] = (void *)s_weaver_set_input_texture_gl;
	fill[PQ_SLOT_pqWeaverSetInputTextureDX12] = (void *)s_weaver_set_input_texture_dx12;
	fill[PQ_SLOT_pqWeaverSetOutputFormatDX12] = (void *)s_weaver_set_output_format_dx12;
	fill[PQ_SLOT_pqWeaverSetCommandListDX12] = (void *)s_weaver_set_command_list_dx12;
	fill[PQ_SLOT_pqWeaverSetViewportDX12] = (void *)s_weaver_set_viewport_dx12;
	fill[PQ_SLOT_pqWeaverSetScissorRectDX12] = (void *)s_weaver_set_scissor_rect_dx12;
	fill[PQ_SLOT_pqDestroyWeaver] = (void *)s_destroy_weaver;
	fill[PQ_SLOT_pqWeaverWeave] = (void *)s_weaver_weave;
	fill[PQ_SLOT_pqWeaverSetInputTextureDX11] = (void *)s_weaver_set_input_texture_dx11;
	fill[PQ_SLOT_pqWeaverSetWindowHandle] = (void *)s_weaver_set_window_handle;
	fill[PQ_SLOT_pqWeaverSetLatency] = (void *)s_weaver_set_latency;
	fill[PQ_SLOT_pqWeaverGetLatency] = (void *)s_weaver_get_latency;
	fill[PQ_SLOT_pqWeaverSetOption] = (void *)s_weaver_set_option;
	fill[PQ_SLOT_pqWeaverEnableLateLatching] = (void *)s_weaver_enable_late_latching;
	fill[PQ_SLOT_pqWeaverGetLateLatching] = (void *)s_weaver_get_late_latching;
	fill[PQ_SLOT_pqWeaverSetColorConversion] = (void *)s_weaver_set_color_conversion;
	fill[PQ_SLOT_pqWeaverGetPredictedEyePositions] = (void *)s_weaver_get_predicted_eye_positions;
	fill[PQ_SLOT_pqWeaverSnapToPhase] = (void *)s_weaver_snap_to_phase;
	fill[PQ_SLOT_pqCreateEyeTracker] = (void *)s_create_eye_tracker;
	fill[PQ_SLOT_pqDestroyEyeTracker] = (void *)s_destroy_eye_tracker;
	fill[PQ_SLOT_pqEyeTrackerPredict] = (void *)s_eye_tracker_predict;
	fill[PQ_SLOT_pqEyeTrackerAddCallback] = (void *)s_eye_tracker_add_callback;
	fill[PQ_SLOT_pqEyeTrackerRemoveCallback] = (void *)s_eye_tracker_remove_callback;
	fill[PQ_SLOT_pqCreateSystemMonitor] = (void *)s_create_system_monitor;
	fill[PQ_SLOT_pqDestroySystemMonitor] = (void *)s_destroy_system_monitor;
	fill[PQ_SLOT_pqSystemMonitorAddCallback] = (void *)s_system_monitor_add_callback;
	fill[PQ_SLOT_pqSystemMonitorRemoveCallback] = (void *)s_system_monitor_remove_callback;
	for (uint32_t i = 0; i < PQ_DISPATCH_SLOT_COUNT; i++) {
		// An EMPTY slot is handed out as null, so the caller finds the function missing. A FAIL
		// slot keeps its function and fails inside it through ENTER.
		table[i] = g.slot_mode[i] == PQ_STANDIN_SLOT_EMPTY ? NULL : fill[i];
	}
	return PQ_SUCCESS;
}

__declspec(dllexport) void
hvn_pq_standin_set_slot(uint32_t slot, int32_t mode, int32_t code)
{
	// An out-of-range slot is ignored.
	if (slot < PQ_DISPATCH_SLOT_COUNT) {
		g.slot_mode[slot] = mode;
		g.slot_code[slot] = code;
	}
}

__declspec(dllexport) void
hvn_pq_standin_set_time_offset_us(int64_t offset_us)
{
	// The new offset applies from the next now_us on, including tracker samples and posted event
	// times.
	g.time_offset_us = offset_us;
}

__declspec(dllexport) uint32_t
hvn_pq_standin_journal(char *out, uint32_t size)
{
	AcquireSRWLockShared(&g.lock);
	// The full length is returned even when out is too small or null. For example, with size 10
	// and a 30-character journal, 9 characters are copied and 30 is returned, so a caller can
	// retry with 31.
	uint32_t n = (uint32_t)g.journal_len;
	if (out != NULL && size > 0) {
		snprintf(out, size, "%s", g.journal);
	}
	ReleaseSRWLockShared(&g.lock);
	return n;
}

__declspec(dllexport) void
hvn_pq_standin_post_system_event(uint32_t type)
{
	// The event is stamped once, so each monitor gets the same time.
	const pq_system_event e = {now_us(), type};
	AcquireSRWLockShared(&g_monitors_lock);
	for (struct system_monitor *m = g_monitors; m != NULL; m = m->next) {
		// A monitor whose ring already holds 64 unread events misses this event; the others still
		// get it.
		if (m->written - m->read < STANDIN_EVENT_RING) {
			m->ring[m->written % STANDIN_EVENT_RING] = e;
			InterlockedIncrement(&m->written);
		}
	}
	ReleaseSRWLockShared(&g_monitors_lock);
}
