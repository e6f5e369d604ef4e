// Mutex, condition variable, read-write lock, thread and thread helper.
#include "os_threading.h"
#include "os_time.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace {

// Drives each wrapper in os_threading.h from real threads under gtest. The tests cover a
// mutex-guarded counter, trylock and timedlock against a holder thread, and a condition-variable
// ping-pong. They also cover shared and exclusive read-write locking, a bare thread, and the
// thread helper's start, stop, restart and destroy cycle. Threads are coordinated with Windows
// manual-reset events or with the primitives under test, and durations are measured with
// os_monotonic_get_ns. Each test joins every thread it starts and destroys its primitives before
// returning, so no state passes between tests.
TEST(Mutex, SerialisesIncrementsAcrossThreads)
{
	struct Shared
	{
		os_mutex m;
		long counter = 0; // plain, guarded by m
	} shared;
	ASSERT_EQ(os_mutex_init(&shared.m), 0);

	// 8 threads × 20000 rounds means 160000 increments are expected; a single lost
	// read-modify-write update would leave a smaller total.
	constexpr int threads = 8, rounds = 20000;
	std::vector<os_thread> t(threads);
	for (auto &th : t) {
		// A captureless lambda converts to os_thread_func_t. Because rounds is constexpr, the
		// lambda reads it without capturing.
		ASSERT_EQ(os_thread_start(
		              &th,
		              [](void *p) -> void * {
			              auto *s = static_cast<Shared *>(p);
			              for (int i = 0; i < rounds; i++) {
				              os_mutex_lock(&s->m);
				              long v = s->counter;
				              if ((i & 255) == 0) {
					              SwitchToThread(); // widen the window for a lost update
				              }
				              s->counter = v + 1;
				              os_mutex_unlock(&s->m);
			              }
			              return nullptr;
		              },
		              &shared),
		          0);
	}
	for (auto &th : t) {
		os_thread_join(&th);
	}
	EXPECT_EQ(shared.counter, long(threads) * rounds);
	os_mutex_destroy(&shared.m);
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt)
{
	struct Shared
	{
		os_mutex m;
		int result = -1;
	} shared;
	ASSERT_EQ(os_mutex_init(&shared.m), 0);

	// Runs trylock on a new thread and joins it before reading result, so the attempt always comes
	// from a thread other than the lock's owner.
	auto try_from_other_thread = [&]() {
		os_thread th;
		os_thread_start(
		    &th,
		    [](void *p) -> void * {
			    auto *s = static_cast<Shared *>(p);
			    s->result = os_mutex_trylock(&s->m);
			    if (s->result == 0) {
				    os_mutex_unlock(&s->m);
			    }
			    return nullptr;
		    },
		    &shared);
		os_thread_join(&th);
		return shared.result;
	};

	os_mutex_lock(&shared.m);
	EXPECT_EQ(try_from_other_thread(), EBUSY);
	os_mutex_unlock(&shared.m);
	EXPECT_EQ(try_from_other_thread(), 0);
	os_mutex_destroy(&shared.m);
}

// A timed lock from the test thread while another thread holds the mutex
// for hold_ms (0: nobody holds it; kHeldThroughout: until the timed lock has
// answered). The bounds are loose: they tell "waited the whole time-out"
// from "answered at once" and "answered when the holder let go".
TEST(Mutex, TimedLockWaitsAtMostTheTimeOut)
{
	// INFINITE as a hold time marks a holder that waits on the release event, capped at 20 s,
	// rather than for a fixed delay.
	constexpr DWORD kHeldThroughout = INFINITE;
	constexpr int64_t kMs = 1000000;
	struct Case
	{
		const char *label;
		DWORD hold_ms;
		int64_t timeout_ms;
		int want;
		int64_t min_ms, max_ms; // elapsed time of the timed lock
	} const cases[] = {
	    {"free mutex", 0, 5000, 0, 0, 2500},
	    {"free mutex, zero time-out", 0, 0, 0, 0, 2500},
	    {"held throughout", kHeldThroughout, 300, ETIMEDOUT, 250, 4000},
	    {"held throughout, zero time-out", kHeldThroughout, 0, ETIMEDOUT, 0, 2500},
	    {"held throughout, negative time-out", kHeldThroughout, -5, ETIMEDOUT, 0, 2500},
	    {"released before the time-out", 200, 8000, 0, 150, 6000},
	};
	struct Holder
	{
		os_mutex *m;
		DWORD hold_ms;
		HANDLE locked, release;
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		os_mutex m;
		ASSERT_EQ(os_mutex_init(&m), 0);
		// Both events are manual-reset and start unset. locked tells the test that the holder owns
		// the mutex; release lets the holder go early.
		Holder h = {&m, c.hold_ms, CreateEventW(nullptr, TRUE, FALSE, nullptr),
		            CreateEventW(nullptr, TRUE, FALSE, nullptr)};
		ASSERT_NE(h.locked, nullptr);
		ASSERT_NE(h.release, nullptr);
		os_thread holder;
		const bool held = c.hold_ms != 0;
		if (held) {
			ASSERT_EQ(os_thread_start(
			              &holder,
			              [](void *p) -> void * {
				              auto *h = static_cast<Holder *>(p);
				              os_mutex_lock(h->m);
				              SetEvent(h->locked);
				              // Held for hold_ms, or until told; never longer than 20 s.
				              WaitForSingleObject(h->release, h->hold_ms == INFINITE ? 20000 : h->hold_ms);
				              os_mutex_unlock(h->m);
				              return nullptr;
			              },
			              &h),
			          0);
			// The timed lock may start only after the holder owns the mutex; otherwise it could
			// take the lock first and answer 0.
			ASSERT_EQ(WaitForSingleObject(h.locked, 10000), WAIT_OBJECT_0);
		}
		const int64_t t0 = os_monotonic_get_ns();
		// Milliseconds become nanoseconds here, e.g. 300 gives 300000000. A time-out of 0 or -5
		// takes timedlock's trylock path, which turns EBUSY into ETIMEDOUT.
		const int r = os_mutex_timedlock(&m, c.timeout_ms * kMs);
		const int64_t elapsed_ms = (os_monotonic_get_ns() - t0) / kMs;
		EXPECT_EQ(r, c.want);
		EXPECT_GE(elapsed_ms, c.min_ms);
		EXPECT_LE(elapsed_ms, c.max_ms);
		if (r == 0) {
			os_mutex_unlock(&m);
		}
		// Set even when no holder ran. In the held-throughout cases it ends the holder's wait at
		// once, so the join returns.
		SetEvent(h.release);
		if (held) {
			os_thread_join(&holder);
		}
		CloseHandle(h.locked);
		CloseHandle(h.release);
		os_mutex_destroy(&m);
	}
}

TEST(Cond, HandsWorkBackAndForth)
{
	struct Shared
	{
		os_mutex m;
		os_cond cv;
		int turn = 0; // 0: main's turn to post, odd: worker's, even: main's
		std::vector<int> log;
	} s;
	ASSERT_EQ(os_mutex_init(&s.m), 0);
	ASSERT_EQ(os_cond_init(&s.cv), 0);

	os_thread worker;
	ASSERT_EQ(os_thread_start(
	              &worker,
	              [](void *p) -> void * {
		              auto *s = static_cast<Shared *>(p);
		              os_mutex_lock(&s->m);
		              for (int i = 0; i < 50; i++) {
			              // Waits while turn is even. Main posts by making turn odd, and the
			              // worker answers by making it even again.
			              while (s->turn % 2 == 0) {
				              os_cond_wait(&s->cv, &s->m);
			              }
			              // Logs the negated odd turn it saw, e.g. turn 1 logs -1 and then becomes
			              // 2.
			              s->log.push_back(-s->turn);
			              s->turn++;
			              os_cond_broadcast(&s->cv);
		              }
		              os_mutex_unlock(&s->m);
		              return nullptr;
	              },
	              &s),
	          0);

	os_mutex_lock(&s.m);
	for (int i = 0; i < 50; i++) {
		while (s.turn % 2 == 1) {
			os_cond_wait(&s.cv, &s.m);
		}
		s.turn++;
		s.log.push_back(s.turn);
		os_cond_signal(&s.cv);
	}
	// After main's 50th post, turn is 99. Main waits for the worker's final answer (turn 100)
	// before unlocking and joining.
	while (s.turn < 100) {
		os_cond_wait(&s.cv, &s.m);
	}
	os_mutex_unlock(&s.m);
	os_thread_join(&worker);

	ASSERT_EQ(s.log.size(), 100u);
	for (int i = 0; i < 100; i++) {
		// main logs +1, +3, ...; the worker answers -1, -3, ...
		int want = (i % 2 == 0) ? i + 1 : -i;
		EXPECT_EQ(s.log[i], want) << "entry " << i;
	}
	os_cond_destroy(&s.cv);
	os_mutex_destroy(&s.m);
}

struct RwShared
{
	os_rwlock rw;
	std::atomic<int> readers_inside{0};
	std::atomic<int> max_readers{0};
	std::atomic<bool> reader_entered{false};
	HANDLE both_in = nullptr;
};

TEST(RwLock, ReadersShareTheLock)
{
	RwShared s;
	ASSERT_EQ(os_rwlock_init(&s.rw), 0);
	s.both_in = CreateEventW(nullptr, TRUE, FALSE, nullptr);

	auto reader = [](void *p) -> void * {
		auto *s = static_cast<RwShared *>(p);
		os_rwlock_read_lock(&s->rw);
		// Pre-increment on the atomic returns the new count, so the reader that sees 2 sets the
		// event that releases both.
		int n = ++s->readers_inside;
		if (n == 2) {
			SetEvent(s->both_in);
		}
		// Hold the read lock until the other reader is inside too; with an
		// exclusive lock this would time out.
		WaitForSingleObject(s->both_in, 5000);
		int m = s->max_readers.load();
		// Raises max_readers to n unless it is already at least n. A failed compare-exchange
		// reloads m and loops.
		while (n > m && !s->max_readers.compare_exchange_weak(m, n)) {
		}
		--s->readers_inside;
		os_rwlock_read_unlock(&s->rw);
		return nullptr;
	};
	os_thread a, b;
	ASSERT_EQ(os_thread_start(&a, reader, &s), 0);
	ASSERT_EQ(os_thread_start(&b, reader, &s), 0);
	os_thread_join(&a);
	os_thread_join(&b);
	EXPECT_EQ(s.max_readers.load(), 2);
	CloseHandle(s.both_in);
	os_rwlock_destroy(&s.rw);
}

TEST(RwLock, WriterExcludesReaders)
{
	RwShared s;
	ASSERT_EQ(os_rwlock_init(&s.rw), 0);

	os_rwlock_write_lock(&s.rw);
	os_thread reader;
	ASSERT_EQ(os_thread_start(
	              &reader,
	              [](void *p) -> void * {
		              auto *s = static_cast<RwShared *>(p);
		              os_rwlock_read_lock(&s->rw);
		              s->reader_entered = true;
		              os_rwlock_read_unlock(&s->rw);
		              return nullptr;
	              },
	              &s),
	          0);
	// Gives the reader 100 ms to reach read_lock. If the writer did not exclude it, reader_entered
	// would be set by then.
	Sleep(100);
	EXPECT_FALSE(s.reader_entered.load()) << "reader got in while the writer held the lock";
	os_rwlock_write_unlock(&s.rw);
	os_thread_join(&reader);
	EXPECT_TRUE(s.reader_entered.load());
	os_rwlock_destroy(&s.rw);
}

TEST(Thread, RunsTheFunctionWithItsArgument)
{
	os_thread th;
	ASSERT_EQ(os_thread_init(&th), 0);
	int value = 1;
	ASSERT_EQ(os_thread_start(
	              &th,
	              [](void *p) -> void * {
		              *static_cast<int *>(p) = 42;
		              return nullptr;
	              },
	              &value),
	          0);
	os_thread_join(&th);
	EXPECT_EQ(value, 42);
	os_thread_destroy(&th);
}

// A worker in the documented shape: hold the lock, loop while running, wait
// when idle, release the lock around the work.
struct Worker
{
	os_thread_helper oth;
	int pending = 0;  // guarded by the helper's lock
	// Atomic because the worker increments it outside the lock while the test thread polls it.
	std::atomic<int> done{0};
	std::atomic<int> thread_starts{0};
	std::atomic<bool> exited{false};

	static void *
	run(void *p)
	{
		auto *w = static_cast<Worker *>(p);
		w->thread_starts++;
		os_thread_helper_lock(&w->oth);
		while (os_thread_helper_is_running_locked(&w->oth)) {
			if (w->pending == 0) {
				// Returns with the lock held again. The continue rechecks running first, so a
				// stop's signal ends the loop even while work is pending.
				os_thread_helper_wait_locked(&w->oth);
				continue;
			}
			w->pending--;
			// The lock is dropped around the work, so post and stop_and_wait can take it in the
			// meantime.
			os_thread_helper_unlock(&w->oth);
			w->done++; // the "work"
			os_thread_helper_lock(&w->oth);
		}
		os_thread_helper_unlock(&w->oth);
		w->exited = true;
		return nullptr;
	}

	void
	post(int n)
	{
		os_thread_helper_lock(&oth);
		pending += n;
		// Signalling under the lock means the worker cannot miss the wake-up between checking
		// pending and starting to wait.
		os_thread_helper_signal_locked(&oth);
		os_thread_helper_unlock(&oth);
	}
};

TEST(ThreadHelper, LifeCycle)
{
	Worker w;
	// The 0xCD fill means init's own memset must clear running and initialized.
	memset(&w.oth, 0xCD, sizeof(w.oth)); // init must not rely on a zeroed record
	ASSERT_EQ(os_thread_helper_init(&w.oth), 0);
	EXPECT_TRUE(w.oth.initialized);
	EXPECT_FALSE(w.oth.running);
	EXPECT_FALSE(os_thread_helper_is_running(&w.oth));

	// Stopping a helper that does not run returns at once.
	os_thread_helper_stop_and_wait(&w.oth);
	EXPECT_TRUE(w.oth.initialized);

	ASSERT_EQ(os_thread_helper_start(&w.oth, Worker::run, &w), 0);
	EXPECT_TRUE(os_thread_helper_is_running(&w.oth));
	// A second start while running does nothing.
	ASSERT_EQ(os_thread_helper_start(&w.oth, Worker::run, &w), 0);

	w.post(5);
	// Polls for up to 500 × 10 ms = 5 s until the worker has finished the five items.
	for (int i = 0; i < 500 && w.done.load() < 5; i++) {
		Sleep(10);
	}
	EXPECT_EQ(w.done.load(), 5);

	os_thread_helper_stop_and_wait(&w.oth);
	EXPECT_TRUE(w.exited.load()) << "stop joins the worker";
	EXPECT_FALSE(os_thread_helper_is_running(&w.oth));
	// The second start found running set and created no thread, so only one thread has started so
	// far.
	EXPECT_EQ(w.thread_starts.load(), 1);

	// It can be started again after a stop.
	w.exited = false;
	// exited was reset just before this start, so the later check proves that the second worker
	// ended too.
	ASSERT_EQ(os_thread_helper_start(&w.oth, Worker::run, &w), 0);
	w.post(2);
	for (int i = 0; i < 500 && w.done.load() < 7; i++) {
		Sleep(10);
	}
	// done keeps counting across restarts: the earlier 5 plus these 2 make 7.
	EXPECT_EQ(w.done.load(), 7);

	// Destroy stops a running worker first.
	os_thread_helper_destroy(&w.oth);
	EXPECT_TRUE(w.exited.load());
	EXPECT_FALSE(w.oth.initialized);
	EXPECT_EQ(w.thread_starts.load(), 2);

	// Destroying twice is harmless.
	os_thread_helper_destroy(&w.oth);
}

TEST(ThreadHelper, DestroyOfANeverStartedHelper)
{
	os_thread_helper oth;
	ASSERT_EQ(os_thread_helper_init(&oth), 0);
	os_thread_helper_destroy(&oth);
	// init had set initialized. destroy finds running false, skips the join, destroys the mutex
	// and the condition variable, and clears the flag.
	EXPECT_FALSE(oth.initialized);
}

} // namespace
