// The window-operation worker: gives a captured window back to the desktop
// (its saved placement and extended style) when the workspace lets go of it.
// Restores run on a thread of their own, never on an IPC or render thread;
// a window has at most one restore queued (a newer one replaces it), none is
// ever dropped, and no call waits on the window's own thread for long: the
// position goes asynchronously, the style only to a window that answers.
#include "comp_d3d11_service_internal.h"

#include "os_time.h"
#include "util/u_logging.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {

struct restore_record
{
	HWND hwnd;
	WINDOWPLACEMENT placement;
	uint64_t ex_style;
};

struct window_ops
{
	std::mutex mutex;
	std::condition_variable cv;
	std::deque<restore_record> queue;
	bool started = false;
	std::atomic<uint64_t> performed{0};
};

window_ops &
ops()
{
	static window_ops *o = new window_ops(); // lives as long as the process and its worker
	return *o;
}

// How long a window may take to answer before its style is left alone.
constexpr UINT kAnswerMs = 100;

void
restore(const restore_record &r)
{
	if (!IsWindow(r.hwnd)) {
		return;
	}
	const int64_t start = os_monotonic_get_ns();
	DWORD_PTR answer = 0;
	if (SendMessageTimeoutW(r.hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerMs, &answer) != 0) {
		SetWindowLongPtrA(r.hwnd, GWL_EXSTYLE, static_cast<LONG_PTR>(r.ex_style));
	} else {
		U_LOG_W("Window ops: HWND %p does not answer — extended style left as it is", static_cast<void *>(r.hwnd));
	}
	ShowWindowAsync(r.hwnd, static_cast<int>(r.placement.showCmd));
	const RECT &rc = r.placement.rcNormalPosition;
	SetWindowPos(r.hwnd, nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
	             SWP_ASYNCWINDOWPOS | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
	const long long ms = static_cast<long long>((os_monotonic_get_ns() - start) / 1000000);
	if (ms > 100) {
		U_LOG_W("Window ops: restore of HWND %p took %lld ms (app UI thread slow to pump)", static_cast<void *>(r.hwnd),
		        ms);
	} else {
		U_LOG_I("Window ops: restored 2D window HWND %p (%lld ms)", static_cast<void *>(r.hwnd), ms);
	}
}

void
worker()
{
	window_ops &o = ops();
	try {
		for (;;) {
			restore_record r;
			{
				std::unique_lock<std::mutex> lock(o.mutex);
				if (!o.cv.wait_for(lock, std::chrono::seconds(1), [&] { return !o.queue.empty(); })) {
					continue;
				}
				r = o.queue.front();
				o.queue.pop_front();
			}
			restore(r);
			o.performed++;
		}
	} catch (const std::exception &e) {
		U_LOG_E("window_op_worker_func: uncaught std::exception: %s — window-op worker stopped", e.what());
	} catch (...) {
		U_LOG_E("window_op_worker_func: uncaught non-std exception — window-op worker stopped");
	}
	std::lock_guard<std::mutex> lock(o.mutex);
	o.started = false;
}

} // namespace

void
window_op_post_restore_2d(HWND hwnd, const WINDOWPLACEMENT *placement, uint64_t ex_style)
{
	if (hwnd == nullptr || placement == nullptr) {
		return;
	}
	window_ops &o = ops();
	{
		std::lock_guard<std::mutex> lock(o.mutex);
		if (!o.started) {
			try {
				std::thread(worker).detach();
				o.started = true;
			} catch (...) {
				// Without a worker nothing would take the queue: restore here.
				U_LOG_E("Window ops: worker thread could not start — restoring on the caller");
				restore({hwnd, *placement, ex_style});
				return;
			}
		}
		bool replaced = false;
		for (restore_record &r : o.queue) {
			if (r.hwnd == hwnd) {
				r.placement = *placement;
				r.ex_style = ex_style;
				replaced = true;
			}
		}
		if (!replaced) {
			o.queue.push_back({hwnd, *placement, ex_style});
		}
	}
	o.cv.notify_one();
}

uint64_t
window_op_performed(void)
{
	return ops().performed.load();
}
