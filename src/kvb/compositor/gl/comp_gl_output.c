// The OpenGL compositor's output thread. On a software rasteriser the
// compose's copy into the atlas and SwapBuffers run the GPU work on the
// calling thread, longer than a display period: done inside xrEndFrame they
// held the application's frame loop. A commit therefore only hands its
// layers over; this thread composes, weaves and presents them on the
// compositor's context (under the compositor mutex, as every user of that
// context), and the application meets the compositor's pace where its render
// thread reuses an image the compositor still reads: the image's wait.
#include "comp_gl_internal.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

// An image is handed back only once the frame reading it is done on the
// GPU. Its wait goes in rounds of this length, a line each, and after
// GL_READ_WAIT_ROUNDS gives up with the image still the compositor's.
#define GL_READ_WAIT_BOUND_NS (2ll * 1000000000ll)
#define GL_READ_WAIT_ROUNDS 8
// The output thread asks its frame's fence every millisecond, with the
// compositor mutex taken only for the question; a line per round of this
// length while the GPU has not finished.
#define GL_OUTPUT_FENCE_ROUND_NS 1000000000ll

// Waits on the thread helper's condition for at most ns (its mutex held).
static void
output_timed_wait(struct os_thread_helper *oth, int64_t ns)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	const int64_t at = (int64_t)ts.tv_nsec + ns;
	ts.tv_sec += (time_t)(at / 1000000000ll);
	ts.tv_nsec = (long)(at % 1000000000ll);
	pthread_cond_timedwait(&oth->cond, &oth->mutex.mutex, &ts);
}

void
gl_layers_reference(struct comp_layer_accum *dst, const struct comp_layer_accum *src)
{
	// The new references first: a swapchain in both lists is never let go
	// of in between.
	for (uint32_t i = 0; src != NULL && i < src->layer_count; i++) {
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			kvb_swapchain *taken = NULL;
			kvb_swapchain_reference(&taken, src->layers[i].sc_array[s]);
		}
	}
	for (uint32_t i = 0; i < dst->layer_count; i++) {
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			kvb_swapchain *held = dst->layers[i].sc_array[s];
			kvb_swapchain_reference(&held, NULL);
		}
	}
	dst->layer_count = 0;
	if (src != NULL) {
		dst->data = src->data;
		memcpy(dst->layers, src->layers, sizeof(src->layers[0]) * src->layer_count);
		dst->layer_count = src->layer_count;
	}
}

// The images of the frame's swapchains released for it (and a static
// image every time) are read by the frame of serial.
static void
mark_reads(const struct comp_layer_accum *la, uint64_t serial)
{
	for (uint32_t i = 0; i < la->layer_count; i++) {
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			struct comp_gl_swapchain *sc = (struct comp_gl_swapchain *)la->layers[i].sc_array[s];
			for (uint32_t k = 0; sc != NULL && k < sc->base.image_count && k < COMP_GL_MAX_IMAGES; k++) {
				if (__atomic_exchange_n(&sc->released_unread[k], false, __ATOMIC_ACQ_REL) ||
				    sc->base.image_count == 1) {
					__atomic_store_n(&sc->read_serial[k], serial, __ATOMIC_RELEASE);
				}
			}
		}
	}
}

bool
gl_output_queue_frame(struct comp_gl_compositor *c)
{
	struct os_thread_helper *oth = &c->output_thread;
	if (!c->output_started) {
		return false;
	}
	os_thread_helper_lock(oth);
	if (!os_thread_helper_is_running_locked(oth)) {
		os_thread_helper_unlock(oth);
		return false;
	}
	if (c->job.pending) {
		// Not taken yet: the newer frame replaces it.
		c->frames_dropped++;
	}
	gl_layers_reference(&c->job.layers, &c->layer_accum);
	c->job.serial = ++c->commit_serial;
	mark_reads(&c->job.layers, c->job.serial);
	c->job.pending = true;
	pthread_cond_broadcast(&oth->cond);
	os_thread_helper_unlock(oth);
	return true;
}

kvb_result
gl_output_wait_reads(struct comp_gl_swapchain *sc, uint32_t index, int64_t timeout_ns)
{
	struct comp_gl_compositor *c = sc->owner;
	const uint64_t serial = __atomic_load_n(&sc->read_serial[index], __ATOMIC_ACQUIRE);
	if (c == NULL || serial == 0 || !c->output_started) {
		return KVB_SUCCESS;
	}
	// A caller's shorter time-out is one round, answered with a time-out.
	const bool caller_bound = timeout_ns >= 0 && timeout_ns < GL_READ_WAIT_BOUND_NS;
	const int64_t round = caller_bound ? timeout_ns : GL_READ_WAIT_BOUND_NS;
	const int rounds = caller_bound ? 1 : GL_READ_WAIT_ROUNDS;
	struct os_thread_helper *oth = &c->output_thread;
	for (int r = 1; r <= rounds; r++) {
		const int64_t deadline = (int64_t)os_monotonic_get_ns() + round;
		os_thread_helper_lock(oth);
		bool done = false;
		for (;;) {
			done = c->done_serial >= serial || !os_thread_helper_is_running_locked(oth);
			const int64_t left = deadline - (int64_t)os_monotonic_get_ns();
			if (done || left <= 0) {
				break;
			}
			output_timed_wait(oth, left < 100000000ll ? left : 100000000ll);
		}
		os_thread_helper_unlock(oth);
		if (done) {
			return KVB_SUCCESS;
		}
		if (caller_bound) {
			return KVB_TIMEOUT;
		}
		sc->read_waits_timed_out++;
		U_LOG_W("GL swapchain image %u: the frame reading it is not done after %.0f ms; the image stays with the "
		        "compositor until it is (round %d of %d)",
		        index, (double)(round * r) / 1e6, r, rounds);
	}
	return KVB_TIMEOUT;
}

bool
gl_output_wait_done(struct comp_gl_compositor *c, int64_t timeout_ns)
{
	struct os_thread_helper *oth = &c->output_thread;
	if (!c->output_started) {
		return true;
	}
	const int64_t deadline = (int64_t)os_monotonic_get_ns() + timeout_ns;
	os_thread_helper_lock(oth);
	bool done = c->done_serial >= c->commit_serial;
	while (!done && os_thread_helper_is_running_locked(oth)) {
		const int64_t left = deadline - (int64_t)os_monotonic_get_ns();
		if (left <= 0) {
			break;
		}
		output_timed_wait(oth, left < 100000000ll ? left : 100000000ll);
		done = c->done_serial >= c->commit_serial;
	}
	os_thread_helper_unlock(oth);
	return done;
}

// Waits for the frame's fence with the compositor mutex free: the mutex and
// the context are taken only to ask it, once a millisecond, so that the
// application's calls on the compositor never wait behind the GPU. The
// fence is deleted once it passed, or when the thread stops. True when it
// passed.
static bool
output_wait_fence(struct comp_gl_compositor *c, GLsync fence)
{
	const int64_t start = (int64_t)os_monotonic_get_ns();
	int64_t next_line = start + GL_OUTPUT_FENCE_ROUND_NS;
	for (;;) {
		const bool stopping = !os_thread_helper_is_running(&c->output_thread);
		bool passed = false;
		bool gone = false;
		os_mutex_lock(&c->mutex);
		struct gl_saved_context saved;
		if (gl_make_current(c, &saved)) {
			const GLenum r = ogl.ClientWaitSync(fence, 0, 0);
			// A failed wait leaves nothing to wait for.
			passed = r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED || r == GL_WAIT_FAILED;
			if (passed || stopping) {
				ogl.DeleteSync(fence);
				gone = true;
			}
			gl_restore_current(&saved);
		}
		os_mutex_unlock(&c->mutex);
		if (passed || gone || stopping) {
			return passed;
		}
		const int64_t now = (int64_t)os_monotonic_get_ns();
		if (now >= next_line) {
			U_LOG_W("GL output: the frame's GPU work has not finished after %.0f ms; the images it reads stay "
			        "with the compositor until it has",
			        (double)(now - start) / 1e6);
			next_line += GL_OUTPUT_FENCE_ROUND_NS;
		}
		Sleep(1);
	}
}

// Composes the job's frame: under the compositor mutex, its context current.
// Its layers become the frame's (the last frame's references let go). The
// frame is done, and the images it read go back, once its GPU work is.
static void
output_compose(struct comp_gl_compositor *c)
{
	struct os_thread_helper *oth = &c->output_thread;
	comp_frame_phases_begin(&c->commit_phases, (int64_t)os_monotonic_get_ns());
	os_mutex_lock(&c->mutex);
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_LOCK, (int64_t)os_monotonic_get_ns());
	struct gl_saved_context saved;
	const bool current = gl_make_current(c, &saved);
	os_thread_helper_lock(oth);
	const bool pending = c->job.pending;
	const uint64_t serial = c->job.serial;
	if (pending && current) {
		gl_layers_reference(&c->frame_layers, NULL);
		c->frame_layers = c->job.layers;
		c->job.layers.layer_count = 0;
		c->job.pending = false;
	}
	os_thread_helper_unlock(oth);
	GLsync fence = NULL;
	if (pending && current) {
		gl_compositor_compose_locked(c);
		if (ogl.FenceSync != NULL && ogl.ClientWaitSync != NULL && ogl.DeleteSync != NULL) {
			fence = ogl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
			glFlush();
		} else {
			glFinish();
		}
	} else if (pending && c->output_current_failures++ % 1000 == 0) {
		// Retried every millisecond while another thread keeps the context.
		U_LOG_W("GL output: the compositor's context could not be made current (err=%lu); frame left for later "
		        "(%llu times)",
		        (unsigned long)GetLastError(), (unsigned long long)c->output_current_failures);
	}
	if (current) {
		gl_restore_current(&saved);
	}
	comp_frame_phases_mark(&c->commit_phases, GL_PHASE_AFTER, (int64_t)os_monotonic_get_ns());
	os_mutex_unlock(&c->mutex);
	comp_frame_phases_end_and_log(&c->commit_phases, (int64_t)os_monotonic_get_ns());
	const bool finished = fence == NULL || output_wait_fence(c, fence);
	if (pending && current && finished) {
		os_thread_helper_lock(oth);
		if (c->done_serial < serial) {
			c->done_serial = serial;
		}
		c->frames_shown++;
		pthread_cond_broadcast(&oth->cond);
		os_thread_helper_unlock(oth);
	} else if (pending && !current) {
		Sleep(1);
	}
}

void *
gl_output_thread(void *ptr)
{
	struct comp_gl_compositor *c = (struct comp_gl_compositor *)ptr;
	struct os_thread_helper *oth = &c->output_thread;
	os_thread_helper_lock(oth);
	while (os_thread_helper_is_running_locked(oth)) {
		if (!c->job.pending) {
			// Short slices: the stop is seen within one.
			output_timed_wait(oth, 100000000ll);
			continue;
		}
		os_thread_helper_unlock(oth);
		output_compose(c);
		os_thread_helper_lock(oth);
	}
	// Waiters see the thread gone and go on.
	pthread_cond_broadcast(&oth->cond);
	os_thread_helper_unlock(oth);
	return NULL;
}

void
gl_output_stop(struct comp_gl_compositor *c)
{
	if (c->output_thread_ready) {
		os_thread_helper_destroy(&c->output_thread);
		c->output_thread_ready = false;
	}
	c->output_started = false;
}
