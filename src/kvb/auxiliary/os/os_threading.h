// Threads, mutexes, condition variables, read-write locks and the precise
// sleeper. The locking primitives are thin inline wrappers over POSIX
// threads (winpthreads under mingw); the sleeper sits on a Windows waitable
// timer and is out of line (os_sleeper.c) so this header stays free of
// windows.h.
#pragma once

#include "kvb_compiler.h"

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

KVB_EXTERN_C_BEGIN

/*
 *
 * Mutex
 *
 */

// One plain mutex with default attributes (not recursive). Its size is part
// of the Vulkan bundle's layout that plug-ins are checked against: keep it a
// single pthread mutex.
struct os_mutex
{
	pthread_mutex_t mutex;
};

#ifdef __cplusplus
static_assert(sizeof(struct os_mutex) == 8, "os_mutex is part of a cross-DLL layout");
#else
_Static_assert(sizeof(struct os_mutex) == 8, "os_mutex is part of a cross-DLL layout");
#endif

// 0 on success, else the thread library's error code. Callers report a
// failure as KVB_ERROR_THREADING_INIT_FAILURE.
static inline int
os_mutex_init(struct os_mutex *om)
{
	return pthread_mutex_init(&om->mutex, NULL);
}

static inline void
os_mutex_lock(struct os_mutex *om)
{
	pthread_mutex_lock(&om->mutex);
}

// 0 when the lock was taken, else the thread library's error (EBUSY).
static inline int
os_mutex_trylock(struct os_mutex *om)
{
	return pthread_mutex_trylock(&om->mutex);
}

// 0 when the lock was taken within timeout_ns, else the thread library's
// error (ETIMEDOUT when another thread held it throughout). A time-out of
// zero or less only tries, and answers ETIMEDOUT rather than EBUSY.
static inline int
os_mutex_timedlock(struct os_mutex *om, int64_t timeout_ns)
{
	if (timeout_ns <= 0) {
		const int r = pthread_mutex_trylock(&om->mutex);
		return r == EBUSY ? ETIMEDOUT : r;
	}
	// The thread library takes an absolute wall-clock deadline.
	struct timespec deadline;
	if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
		return errno != 0 ? errno : EINVAL;
	}
	const int64_t ns = (int64_t)deadline.tv_nsec + timeout_ns % 1000000000;
	deadline.tv_sec += (time_t)(timeout_ns / 1000000000 + ns / 1000000000);
	deadline.tv_nsec = (long)(ns % 1000000000);
	return pthread_mutex_timedlock(&om->mutex, &deadline);
}

static inline void
os_mutex_unlock(struct os_mutex *om)
{
	pthread_mutex_unlock(&om->mutex);
}

static inline void
os_mutex_destroy(struct os_mutex *om)
{
	pthread_mutex_destroy(&om->mutex);
}


/*
 *
 * Condition variable
 *
 */

struct os_cond
{
	pthread_cond_t cond;
};

// 0 on success, else the thread library's error code.
static inline int
os_cond_init(struct os_cond *oc)
{
	return pthread_cond_init(&oc->cond, NULL);
}

static inline void
os_cond_signal(struct os_cond *oc)
{
	pthread_cond_signal(&oc->cond);
}

static inline void
os_cond_broadcast(struct os_cond *oc)
{
	pthread_cond_broadcast(&oc->cond);
}

// The caller holds the mutex; it is released while waiting and held again
// on return. Spurious wake-ups happen: wait in a loop on a predicate.
static inline void
os_cond_wait(struct os_cond *oc, struct os_mutex *om)
{
	pthread_cond_wait(&oc->cond, &om->mutex);
}

static inline void
os_cond_destroy(struct os_cond *oc)
{
	pthread_cond_destroy(&oc->cond);
}


/*
 *
 * Read-write lock
 *
 */

struct os_rwlock
{
	pthread_rwlock_t rwlock;
};

// 0 on success, else the thread library's error code.
static inline int
os_rwlock_init(struct os_rwlock *rwl)
{
	return pthread_rwlock_init(&rwl->rwlock, NULL);
}

static inline void
os_rwlock_read_lock(struct os_rwlock *rwl)
{
	pthread_rwlock_rdlock(&rwl->rwlock);
}

static inline void
os_rwlock_read_unlock(struct os_rwlock *rwl)
{
	pthread_rwlock_unlock(&rwl->rwlock);
}

static inline void
os_rwlock_write_lock(struct os_rwlock *rwl)
{
	pthread_rwlock_wrlock(&rwl->rwlock);
}

static inline void
os_rwlock_write_unlock(struct os_rwlock *rwl)
{
	pthread_rwlock_unlock(&rwl->rwlock);
}

static inline void
os_rwlock_destroy(struct os_rwlock *rwl)
{
	pthread_rwlock_destroy(&rwl->rwlock);
}


/*
 *
 * Thread
 *
 */

typedef void *(*os_thread_func_t)(void *ptr);

struct os_thread
{
	pthread_t thread;
};

// Nothing to allocate; kept so that every primitive has the same life cycle.
static inline int
os_thread_init(struct os_thread *ost)
{
	(void)ost;
	return 0;
}

// 0 when the thread runs, else the thread library's error code.
static inline int
os_thread_start(struct os_thread *ost, os_thread_func_t func, void *ptr)
{
	return pthread_create(&ost->thread, NULL, func, ptr);
}

// Waits for the thread to end; its return value is dropped.
static inline void
os_thread_join(struct os_thread *ost)
{
	void *retval = NULL;
	pthread_join(ost->thread, &retval);
	(void)retval;
}

static inline void
os_thread_destroy(struct os_thread *ost)
{
	(void)ost;
}


/*
 *
 * Thread helper: one worker thread that loops while `running` is set.
 *
 * Life cycle: uninitialised -> init -> start -> stop -> destroy. A worker
 * body takes the lock, loops while os_thread_helper_is_running_locked(),
 * waits on the condition variable when it has nothing to do, and releases
 * the lock around its work. `running` is only read and written with the
 * helper's mutex held.
 *
 */

struct os_thread_helper
{
	pthread_t thread;
	struct os_mutex mutex;
	pthread_cond_t cond;

	// Set only when both the mutex and the condition variable exist.
	bool initialized;
	bool running;
};

// Zeroes the record, creates the mutex, then the condition variable (the
// mutex is destroyed again when that fails). 0 on success, nonzero on
// failure; callers report a failure as KVB_ERROR_THREADING_INIT_FAILURE.
static inline int
os_thread_helper_init(struct os_thread_helper *oth)
{
	memset(oth, 0, sizeof(*oth));

	int ret = os_mutex_init(&oth->mutex);
	if (ret != 0) {
		return ret;
	}

	ret = pthread_cond_init(&oth->cond, NULL);
	if (ret != 0) {
		os_mutex_destroy(&oth->mutex);
		return ret;
	}

	oth->initialized = true;
	return 0;
}

// Starts the thread unless it already runs (then 0 and nothing happens).
// `running` is set only when the thread was created; 0 on success, else the
// thread library's error code.
static inline int
os_thread_helper_start(struct os_thread_helper *oth, os_thread_func_t func, void *ptr)
{
	os_mutex_lock(&oth->mutex);

	if (oth->running) {
		os_mutex_unlock(&oth->mutex);
		return 0;
	}

	int ret = pthread_create(&oth->thread, NULL, func, ptr);
	if (ret == 0) {
		oth->running = true;
	}

	os_mutex_unlock(&oth->mutex);
	return ret;
}

static inline void
os_thread_helper_lock(struct os_thread_helper *oth)
{
	os_mutex_lock(&oth->mutex);
}

static inline void
os_thread_helper_unlock(struct os_thread_helper *oth)
{
	os_mutex_unlock(&oth->mutex);
}

// Caller holds the helper's lock.
static inline bool
os_thread_helper_is_running_locked(struct os_thread_helper *oth)
{
	return oth->running;
}

// Takes and releases the helper's lock.
static inline bool
os_thread_helper_is_running(struct os_thread_helper *oth)
{
	os_mutex_lock(&oth->mutex);
	bool running = oth->running;
	os_mutex_unlock(&oth->mutex);
	return running;
}

// Caller holds the helper's lock; it is released while waiting.
static inline void
os_thread_helper_wait_locked(struct os_thread_helper *oth)
{
	pthread_cond_wait(&oth->cond, &oth->mutex.mutex);
}

// Caller holds the helper's lock.
static inline void
os_thread_helper_signal_locked(struct os_thread_helper *oth)
{
	pthread_cond_signal(&oth->cond);
}

// Clears `running`, wakes the worker and joins it. The lock is released
// before the join so the worker can finish its current pass. Stopping a
// helper that does not run only takes and releases the lock.
static inline void
os_thread_helper_stop_and_wait(struct os_thread_helper *oth)
{
	os_mutex_lock(&oth->mutex);

	if (!oth->running) {
		os_mutex_unlock(&oth->mutex);
		return;
	}

	oth->running = false;
	pthread_cond_signal(&oth->cond);
	os_mutex_unlock(&oth->mutex);

	void *retval = NULL;
	pthread_join(oth->thread, &retval);
	(void)retval;
}

// Stops the thread, then destroys the mutex and the condition variable.
// Accepts a helper whose init failed (nothing to destroy then).
static inline void
os_thread_helper_destroy(struct os_thread_helper *oth)
{
	if (!oth->initialized) {
		return;
	}

	os_thread_helper_stop_and_wait(oth);

	os_mutex_destroy(&oth->mutex);
	pthread_cond_destroy(&oth->cond);
	oth->initialized = false;
}


/*
 *
 * Precise sleeper
 *
 */

// One unnamed manual-reset waitable timer. `timer` is a Windows HANDLE;
// NULL or INVALID_HANDLE_VALUE make the sleeper fall back to Sleep().
struct os_precise_sleeper
{
	void *timer;
};

// Creates the timer. 0 on success, else the Windows error code (the sleeper
// still works then, in whole milliseconds).
int
os_precise_sleeper_init(struct os_precise_sleeper *ops);

// Sleeps for `duration_ns` with the system timer period raised to 1 ms. A
// duration of zero or less returns at once. One call covers at most about
// 2.147 s; callers sleep for frame-length intervals.
void
os_precise_sleeper_nanosleep(struct os_precise_sleeper *ops, int32_t duration_ns);

// Closes the timer and clears the handle.
void
os_precise_sleeper_deinit(struct os_precise_sleeper *ops);

// The deadline pattern of the frame-timing callers: when `deadline_ns`
// (os_monotonic_get_ns time) lies at least 1 ms ahead, sleeps for the
// remaining time and returns true; otherwise returns false at once.
bool
os_precise_sleeper_sleep_until(struct os_precise_sleeper *ops, int64_t deadline_ns);

KVB_EXTERN_C_END
