// Windows made from several threads: one creation at a time, and a creation
// that waits too long for the one before it fails cleanly.
#include "u_win_window.h"

#include "log_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

const wchar_t k_class[] = L"HalvornWinWindowTest";

// Each window's creation parameter: its procedure holds WM_NCCREATE until
// release is set, as a slow creation would.
struct hold
{
	HANDLE entered = CreateEventW(NULL, TRUE, FALSE, NULL);
	HANDLE release = CreateEventW(NULL, TRUE, FALSE, NULL);
	~hold()
	{
		CloseHandle(entered);
		CloseHandle(release);
	}
};

LRESULT CALLBACK
proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	if (msg == WM_NCCREATE) {
		const CREATESTRUCTW *cs = (const CREATESTRUCTW *)lparam;
		hold *h = (hold *)cs->lpCreateParams;
		if (h != nullptr) {
			SetEvent(h->entered);
			WaitForSingleObject(h->release, 10000);
		}
	}
	return DefWindowProcW(hwnd, msg, wparam, lparam);
}

class WinWindow : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		WNDCLASSEXW wc = {};
		wc.cbSize = sizeof(wc);
		wc.lpfnWndProc = proc;
		wc.hInstance = GetModuleHandleW(NULL);
		wc.lpszClassName = k_class;
		ASSERT_TRUE(RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
	}
	void
	TearDown() override
	{
		u_win_create_window_set_wait_ms(0);
	}

	static HWND
	make(hold *h)
	{
		return u_win_create_window(NULL, 0, k_class, L"", WS_POPUP, 0, 0, 32, 32, NULL, NULL, GetModuleHandleW(NULL),
		                           h);
	}
};

// A window made on its own thread, destroyed there. A thread that does not
// finish within the bound is left behind with its events (never freed under
// it) and counted as not done.
struct maker
{
	hold &h = *new hold;
	HANDLE finished = CreateEventW(NULL, TRUE, FALSE, NULL);
	std::atomic<bool> done{false};
	HWND hwnd = NULL;
	DWORD error = 0;
	DWORD style = WS_POPUP;
	bool ended_as_window_thread = false;
	HANDLE linger = NULL; // owned by the case, outlives the thread
	std::thread t;

	void
	start(bool hold_it)
	{
		if (!hold_it) {
			SetEvent(h.release);
		}
		t = std::thread([this] {
			hwnd = u_win_create_window(NULL, 0, k_class, L"Halvorn", style, 0, 0, 320, 200, NULL, NULL,
			                           GetModuleHandleW(NULL), &h);
			error = GetLastError();
			if (hwnd != NULL) {
				DestroyWindow(hwnd);
			}
			ended_as_window_thread = u_win_window_thread_end();
			done = true;
			SetEvent(finished);
			// What a thread does after its last call: slow here when the
			// case sets linger.
			if (linger != NULL) {
				WaitForSingleObject(linger, 10000);
			}
		});
	}
	// Whether the thread finished within ms; joined when it did.
	bool
	finish(DWORD ms)
	{
		if (!t.joinable()) {
			return done.load();
		}
		if (WaitForSingleObject(finished, ms) != WAIT_OBJECT_0) {
			return false;
		}
		if (linger != NULL) {
			SetEvent(linger);
		}
		t.join();
		return true;
	}
	~maker()
	{
		SetEvent(h.release);
		if (finish(2000)) {
			delete &h;
			CloseHandle(finished);
		} else if (t.joinable()) {
			t.detach();
		}
	}
};

TEST_F(WinWindow, ASecondCreationWaitsUntilTheFirstHasReturned)
{
	maker first, second;
	first.start(true);
	ASSERT_EQ(WaitForSingleObject(first.h.entered, 10000), WAIT_OBJECT_0);
	second.start(false);
	// The second one's procedure is not entered while the first is inside
	// its creation, however long that takes.
	EXPECT_EQ(WaitForSingleObject(second.h.entered, 300), (DWORD)WAIT_TIMEOUT);
	EXPECT_FALSE(second.done.load());
	SetEvent(first.h.release);
	ASSERT_EQ(WaitForSingleObject(second.h.entered, 10000), WAIT_OBJECT_0);
	ASSERT_TRUE(first.finish(10000));
	ASSERT_TRUE(second.finish(10000));
	EXPECT_NE(first.hwnd, nullptr);
	EXPECT_NE(second.hwnd, nullptr);
}

// A thread's end tears down what its first window set up; another thread's
// first window set up at that moment corrupted the X driver's heap. A thread
// that made windows ends with u_win_window_thread_end, and the next creation
// waits until it is gone, or fails once its wait runs out.
TEST_F(WinWindow, ACreationWaitsUntilAThreadThatMadeWindowsHasEnded)
{
	struct row
	{
		const char *name;
		DWORD wait_ms;     // the creation's bound; 0: the default
		bool ends_in_time; // the ending thread is gone before that bound
	};
	const row rows[] = {
	    {"the ending thread goes within the bound", 0, true},
	    {"the ending thread outlasts the bound", 300, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		u_win_create_window_set_wait_ms(r.wait_ms);
		HANDLE linger = CreateEventW(NULL, TRUE, FALSE, NULL);
		ASSERT_NE(linger, nullptr);
		{
			maker ending, next;
			ending.linger = linger;
			ending.start(false);
			ASSERT_EQ(WaitForSingleObject(ending.finished, 10000), WAIT_OBJECT_0);
			EXPECT_NE(ending.hwnd, nullptr);
			EXPECT_TRUE(ending.ended_as_window_thread);

			// The ending thread has made its last call but not returned.
			log_capture logs;
			next.start(false);
			if (r.ends_in_time) {
				EXPECT_EQ(WaitForSingleObject(next.h.entered, 300), (DWORD)WAIT_TIMEOUT)
				    << "a window was made while a thread that made windows was ending";
				SetEvent(linger);
				ASSERT_TRUE(ending.finish(10000));
				ASSERT_TRUE(next.finish(10000));
				EXPECT_NE(next.hwnd, nullptr);
			} else {
				ASSERT_TRUE(next.finish(10000));
				EXPECT_EQ(next.hwnd, nullptr);
				EXPECT_EQ(next.error, (DWORD)ERROR_TIMEOUT);
				EXPECT_EQ(logs.count_containing("not making this window"), 1u);
				ASSERT_TRUE(ending.finish(10000));
			}
		}
		CloseHandle(linger);
	}
	// Neither end left the lock behind.
	HWND after = make(nullptr);
	ASSERT_NE(after, nullptr);
	DestroyWindow(after);
}

TEST_F(WinWindow, ACreationThatWaitsTooLongFailsWithATimeoutAndTheNextOneWorks)
{
	u_win_create_window_set_wait_ms(200);
	maker first, second;
	first.start(true);
	ASSERT_EQ(WaitForSingleObject(first.h.entered, 10000), WAIT_OBJECT_0);
	{
		log_capture logs;
		second.start(false);
		ASSERT_TRUE(second.finish(10000));
		EXPECT_EQ(second.hwnd, nullptr);
		EXPECT_EQ(second.error, (DWORD)ERROR_TIMEOUT);
		EXPECT_EQ(WaitForSingleObject(second.h.entered, 0), (DWORD)WAIT_TIMEOUT) << "it was made after all";
		EXPECT_EQ(logs.count_containing("not making this window"), 1u);
	}
	SetEvent(first.h.release);
	ASSERT_TRUE(first.finish(10000));
	EXPECT_NE(first.hwnd, nullptr);

	// The lock went with the first creation: the next one is made at once.
	HWND next = make(nullptr);
	ASSERT_NE(next, nullptr);
	DestroyWindow(next);
}

// Many threads making their first window at once: each thread's first
// captioned top-level window sets up its display connection and input method,
// where the unserialised creations wedged.
TEST_F(WinWindow, FirstWindowsOfManyThreadsAreAllMade)
{
	constexpr int kThreads = 12;
	constexpr int kRounds = 4;
	std::atomic<int> made{0};
	for (int r = 0; r < kRounds; r++) {
		maker m[kThreads];
		for (maker &one : m) {
			one.style = WS_OVERLAPPEDWINDOW; // hidden: not WS_VISIBLE
			one.start(false);
		}
		const ULONGLONG deadline = GetTickCount64() + 20000;
		for (maker &one : m) {
			const ULONGLONG now = GetTickCount64();
			if (one.finish(now < deadline ? (DWORD)(deadline - now) : 0)) {
				made += one.hwnd != NULL ? 1 : 0;
			}
		}
	}
	EXPECT_EQ(made.load(), kThreads * kRounds);
}

} // namespace
