// The weaver's window, monitor and panel tracking: the weaving decision, the
// regions a weave draws, the window hook that keeps a moved window in phase
// with the lens, and the monitor and serial polling threads.
#include "vulkan_weaver.h"

#include "SharedMemory.h"
#include "weaver_dpi.h"

#include <algorithm>

namespace {

// A hooked top-level window: the procedure it had before the first weaver
// hooked it, and the weavers hooked to it, newest last. The newest one
// handles the messages and every one calls the original procedure (Unicode
// aware, through CallWindowProcW); removing any weaver leaves the others
// hooked, and the last one out puts the original procedure back, unless
// someone subclassed the window after us, in which case the hook stays and
// only forwards.
struct hook_chain
{
	// The procedure SetWindowLongPtrW returned when the first weaver hooked this root; remove_hook
	// writes it back only when the last weaver leaves and our hook is still the window's current
	// procedure.
	WNDPROC original = nullptr;
	// The handler is the back of this list. setWindowHandle unhooks before it hooks, so each
	// weaver normally appears once. remove_hook erases every copy of a weaver.
	std::vector<VulkanWeaver *> weavers;
};

// Guards g_hooks and every chain in it. hook_procedure holds it only in shared mode and only to
// read an entry. SRW locks are not recursive, so no one may hold it while calling a window
// procedure.
SRWLOCK g_hook_lock = SRWLOCK_INIT;
// One chain per root window, shared by every weaver in the process.
std::map<HWND, hook_chain> *g_hooks = new std::map<HWND, hook_chain>(); // lives to process exit

// The last logged weaving decision, process-wide.
std::mutex g_decision_mutex;
// Stays false until the first decision is logged, so the first decision is always logged.
bool g_decision_logged = false;
// The flags {three_d, two_d, answer, visible} of the last logged decision, in that order.
bool g_last[4] = {};

// The log line for a usable handle in setWindowHandle; kWeaverEarlierBuild picks the wording.
const char *
set_window_valid_text()
{
	return kWeaverEarlierBuild ? "Valid window handle set in DX12Weaver::setWindowHandle"
	                           : "Valid window handle set in VulkanWeaver::setWindowHandle";
}

const char *
set_window_invalid_text()
{
	return kWeaverEarlierBuild ? "Window handle is invalid in DX12Weaver::setWindowHandle: weaving is disabled."
	                           : "Window handle is invalid in VulkanWeaver::setWindowHandle: weaving is disabled.";
}

} // namespace

/*
 * Window binding
 */

void
VulkanWeaver::setWindowHandle(HWND window)
{
	// mutex_ is held across the whole rebind, which is what install_hook_locked expects.
	std::lock_guard<std::mutex> lock(mutex_);
	if (old_constructor_) {
		PQ::Log::warning("Weaver was created using a deprecated constructor, setting window handle has no effect "
		                 "on lensHint.");
	}
	// Unhooking first keeps a weaver out of two chains. It also keeps a rebind to the same window
	// from pushing the weaver twice.
	remove_hook();
	// A null or destroyed handle leaves window_ empty. is_weaving_needed then answers false unless
	// old_constructor_ is set.
	if (window != nullptr && IsWindow(window)) {
		window_ = PQ::Window2::create(context_, window);
		install_hook_locked();
		PQ::Log::info(set_window_valid_text());
	} else {
		window_.reset();
		PQ::Log::warning(set_window_invalid_text());
	}
}

void
VulkanWeaver::install_hook_locked()
{
	// The state is cleared first, so every early return leaves hooked null. A later remove_hook
	// then does nothing.
	hook_ = hook_state{};
	if (!window_ || !IsWindow(window_->getHandle())) {
		PQ::Log::error("WeaverBaseImpl: Invalid window handle for installing custom WndProc.");
		return;
	}
	HWND handle = window_->getHandle();
	// The hook goes on the top-level ancestor, which gets the size-and-move messages when the user
	// drags. window_ keeps the child handle for the regions and the decision.
	HWND root = GetAncestor(handle, GA_ROOT);
	if (root == nullptr) {
		root = handle;
	}
	if (root != handle) {
		PQ::Log::warning("WeaverBaseImpl: Weaving in a child window.");
	}
	PQ::Log::info("WeaverBaseImpl: installing wndProc handler.");
	AcquireSRWLockExclusive(&g_hook_lock);
	auto found = g_hooks->find(root);
	// Only the first weaver on a root subclasses it. Later weavers only append themselves to the
	// existing chain.
	if (found == g_hooks->end()) {
		WNDPROC previous =
		    (WNDPROC)SetWindowLongPtrW(root, GWLP_WNDPROC, (LONG_PTR)&VulkanWeaver::hook_procedure);
		// A null previous procedure is taken as failure. The lock is released before logging and
		// nothing is recorded.
		if (previous == nullptr) {
			ReleaseSRWLockExclusive(&g_hook_lock);
			PQ::Log::error("WeaverBaseImpl: Invalid window handle for installing custom WndProc.");
			return;
		}
		// The chain enters the map only after subclassing succeeded, so a stored original is never
		// null.
		found = g_hooks->emplace(root, hook_chain{previous, {}}).first;
	}
	found->second.weavers.push_back(this);
	hook_.hooked = root;
	ReleaseSRWLockExclusive(&g_hook_lock);
}

void
VulkanWeaver::remove_hook()
{
	if (hook_.hooked == nullptr) {
		return;
	}
	AcquireSRWLockExclusive(&g_hook_lock);
	auto found = g_hooks->find(hook_.hooked);
	if (found != g_hooks->end()) {
		std::vector<VulkanWeaver *> &w = found->second.weavers;
		w.erase(std::remove(w.begin(), w.end(), this), w.end());
		if (w.empty()) {
			// If another procedure subclassed the window after us, writing the original back would
			// cut it out. In that case the emptied chain stays, and hook_procedure only forwards
			// through it.
			const LONG_PTR current = GetWindowLongPtrW(hook_.hooked, GWLP_WNDPROC);
			// A destroyed window only loses its entry; SetWindowLongPtrW is not called on it.
			if (current == (LONG_PTR)&VulkanWeaver::hook_procedure || !IsWindow(hook_.hooked)) {
				PQ::Log::info("WeaverBaseImpl: restoring wndProc handler.");
				if (IsWindow(hook_.hooked)) {
					SetWindowLongPtrW(hook_.hooked, GWLP_WNDPROC, (LONG_PTR)found->second.original);
				}
				g_hooks->erase(found);
			}
		}
	}
	ReleaseSRWLockExclusive(&g_hook_lock);
	// Cleared even when the chain was kept, so this weaver no longer claims the window.
	hook_ = hook_state{};
}

LRESULT CALLBACK
VulkanWeaver::hook_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
	AcquireSRWLockShared(&g_hook_lock);
	auto found = g_hooks->find(window);
	// Without a chain the original procedure is unknown, so DefWindowProcW answers.
	if (found == g_hooks->end()) {
		ReleaseSRWLockShared(&g_hook_lock);
		PQ::Log::error("WeaverBaseImpl: no handler for this window.");
		return DefWindowProcW(window, message, wparam, lparam);
	}
	WNDPROC original = found->second.original;
	// The list is empty when remove_hook kept a chain behind a later subclass. The message then
	// just goes to the original.
	VulkanWeaver *handler = found->second.weavers.empty() ? nullptr : found->second.weavers.back();
	// Released before calling out. The handler and the original may send messages that re-enter
	// here, or call setWindowHandle, which takes the lock exclusively.
	ReleaseSRWLockShared(&g_hook_lock);

	LRESULT result;
	if (handler == nullptr) {
		result = CallWindowProcW(original, window, message, wparam, lparam);
	} else {
		result = handler->handle_message(window, message, wparam, lparam, original);
	}
	// WM_NCDESTROY is the last message a window gets, and the original has already handled it.
	// Clearing each weaver's hook_ makes its later remove_hook return early instead of touching a
	// dead handle.
	if (message == WM_NCDESTROY) {
		// The window is gone: every weaver hooked to it lets go.
		AcquireSRWLockExclusive(&g_hook_lock);
		auto entry = g_hooks->find(window);
		if (entry != g_hooks->end()) {
			for (VulkanWeaver *w : entry->second.weavers) {
				w->hook_ = hook_state{};
			}
			g_hooks->erase(entry);
		}
		ReleaseSRWLockExclusive(&g_hook_lock);
	}
	return result;
}

LRESULT
VulkanWeaver::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, WNDPROC previous)
{
	// Rejects a call for a window other than the one this weaver hooked, or one with no original
	// procedure.
	if (window != hook_.hooked || previous == nullptr) {
		PQ::Log::error("WeaverBaseImpl: window or orignal WNDPROC invalid.");
		return DefWindowProcW(window, message, wparam, lparam);
	}
	switch (message) {
	// Returning nonzero tells the system the background is erased, so nothing is painted over the
	// client area during a drag.
	case WM_ERASEBKGND:
		if (hook_.in_size_move) {
			return 1;
		}
		break;
	case WM_GETMINMAXINFO:
		if (!kWeaverEarlierBuild) {
			// The previous procedure fills its limits first. Its minimum is then raised to the
			// system minimum at the window's DPI: for example, 100×50 from the procedure and a
			// system minimum of 120×40 give 120×50.
			LRESULT r = CallWindowProcW(previous, window, message, wparam, lparam);
			MINMAXINFO *info = (MINMAXINFO *)lparam;
			int min_w = 0, min_h = 0;
			weaver_min_track_size(window, &min_w, &min_h);
			info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, min_w);
			info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, min_h);
			// The recorded limits feed weaver_snap_ranges, so a snapped resize stays within them.
			hook_.min_track[0] = info->ptMinTrackSize.x;
			hook_.min_track[1] = info->ptMinTrackSize.y;
			hook_.max_track[0] = info->ptMaxTrackSize.x;
			hook_.max_track[1] = info->ptMaxTrackSize.y;
			return r;
		}
		break;
	// The drag's starting top-left is the reference SnapToPhase gets for every later position in
	// this drag.
	case WM_ENTERSIZEMOVE: {
		hook_.in_size_move = true;
		RECT r;
		GetWindowRect(window, &r);
		hook_.start_x = r.left;
		hook_.start_y = r.top;
		break;
	}
	// Once the drag ends, WM_ERASEBKGND and WM_WINDOWPOSCHANGING pass through unchanged.
	case WM_EXITSIZEMOVE: hook_.in_size_move = false; break;
	case WM_WINDOWPOSCHANGING:
		if (hook_.in_size_move) {
			WINDOWPOS *pos = (WINDOWPOS *)lparam;
			// The old client pixels are not copied to the new place, so nothing drawn for the old
			// position reappears there.
			pos->flags |= SWP_NOCOPYBITS;
			if ((pos->flags & SWP_NOMOVE) == 0) {
				RECT current;
				GetWindowRect(window, &current);
				const bool moves = pos->x != current.left || pos->y != current.top;
				// A resize counts only when SWP_NOSIZE is clear and the requested size really
				// differs from the current one.
				const bool resizes = (pos->flags & SWP_NOSIZE) == 0 &&
				                     (pos->cx != current.right - current.left ||
				                      pos->cy != current.bottom - current.top);
				if (kWeaverEarlierBuild) {
					// This path snaps every change that may move, with a fixed argument of 2, and
					// leaves cx and cy alone.
					const auto s = TrovaneWeaving::Private::SnapToPhase(hook_.start_x, hook_.start_y, pos->x,
					                                                    pos->y, 0.0, 2);
					pos->x = s.x;
					pos->y = s.y;
				} else if (moves) {
					const weaver_snap_range r =
					    weaver_snap_ranges(resizes, pos->cx, pos->cy, hook_.min_track[0], hook_.min_track[1],
					                       hook_.max_track[0], hook_.max_track[1]);
					// Example: a resize to cx 501 with a minimum width of 500 gives x_max 1. The
					// left edge may then shift right by at most 1, leaving width 500.
					const auto s = TrovaneWeaving::Private::SnapToPhase(hook_.start_x, hook_.start_y, pos->x,
					                                                    pos->y, 0.0, r.x_min, r.x_max,
					                                                    r.y_min, r.y_max);
					if (resizes) {
						// The right and bottom edges stay where they were asked to be.
						pos->cx += pos->x - s.x;
						pos->cy += pos->y - s.y;
					}
					pos->x = s.x;
					pos->y = s.y;
				}
			}
		}
		break;
	default: break;
	}
	// Every message, including a WINDOWPOS altered above, goes on to the previous procedure.
	return CallWindowProcW(previous, window, message, wparam, lparam);
}

/*
 * Decision and regions
 */

bool
VulkanWeaver::is_weaving_needed(int width, int height, int x, int y)
{
	// Checked first: without the correction textures nothing else matters.
	if (!textures_present_) {
		// Said when the textures go missing, not on every frame.
		if (!missing_textures_logged_) {
			PQ::Log::warning("Weaving is not possible because of missing texture of CorrectionA or CorrectionB");
			missing_textures_logged_ = true;
		}
		return false;
	}
	// Reset, so the next loss of the textures is logged again.
	missing_textures_logged_ = false;
	// A weaver built by the deprecated constructor always weaves, without looking at the window or
	// the panel.
	if (old_constructor_) {
		return true;
	}
	if (!window_ || lens_ == nullptr) {
		return false;
	}
	HWND handle = window_->getHandle();
	if (!IsWindow(handle)) {
		PQ::Log::error("Weaving is not possible because window handle is invalid");
		return false;
	}
	RECT client;
	GetClientRect(handle, &client);
	POINT tl = {client.left, client.top}, br = {client.right, client.bottom};
	ClientToScreen(handle, &tl);
	ClientToScreen(handle, &br);
	const RECT client_screen = {tl.x, tl.y, br.x, br.y};
	// The caller's area is relative to the client origin and is clipped to the client. An area
	// outside the client clips to empty, which makes both three_d and two_d false.
	RECT area = {tl.x + x, tl.y + y, tl.x + x + width, tl.y + y + height};
	RECT clipped;
	IntersectRect(&clipped, &area, &client_screen);

	bool two_d = false;
	// two_d only reaches the log; the answer does not depend on it.
	for (const RECT &m : non_3d_rects_) {
		RECT ignored;
		if (IntersectRect(&ignored, &clipped, &m)) {
			two_d = true;
			break;
		}
	}
	RECT on_panel;
	// display_rect_ is all zeros when no valid display was found, and then three_d is false.
	const bool three_d = IntersectRect(&on_panel, &clipped, &display_rect_) != FALSE;
	// The panel part goes back in client coordinates. For example, a client origin at (100,50) and
	// on_panel (300,80)-(500,280) pass (200,30,200,200).
	const bool visible = three_d && window_->isAreaVisible(on_panel.left - tl.x, on_panel.top - tl.y,
	                                                      on_panel.right - on_panel.left,
	                                                      on_panel.bottom - on_panel.top);
	const bool answer = three_d && visible;

	// The last decision is process-wide, so two weavers with different answers log on every
	// alternation.
	std::lock_guard<std::mutex> lock(g_decision_mutex);
	const bool now[4] = {three_d, two_d, answer, visible};
	// A line is logged only when one of the four flags changes.
	if (!g_decision_logged || !std::equal(now, now + 4, g_last)) {
		g_decision_logged = true;
		std::copy(now, now + 4, g_last);
		PQ::Log::info(weaver_decision_text(answer, three_d, two_d, visible));
	}
	return answer;
}

std::vector<weaver_region>
VulkanWeaver::build_regions()
{
	std::vector<weaver_region> regions;
	HWND handle = window_ ? window_->getHandle() : nullptr;
	if (handle == nullptr || !IsWindow(handle)) {
		// Without a usable window, one 3D region of 10000×10000 from the origin stands in for the
		// whole client area.
		regions.push_back({{0, 0, 10000, 10000}, true});
		return regions;
	}
	RECT client;
	GetClientRect(handle, &client);
	POINT tl = {client.left, client.top}, br = {client.right, client.bottom};
	ClientToScreen(handle, &tl);
	ClientToScreen(handle, &br);
	const RECT client_screen = {tl.x, tl.y, br.x, br.y};
	// Clips a screen rectangle to the client, skips it when there is no overlap, and converts the
	// cut back to client coordinates.
	auto add = [&](const RECT &screen, bool three_d) {
		RECT cut;
		if (!IntersectRect(&cut, &screen, &client_screen)) {
			return;
		}
		POINT a = {cut.left, cut.top}, b = {cut.right, cut.bottom};
		ScreenToClient(handle, &a);
		ScreenToClient(handle, &b);
		regions.push_back({{a.x, a.y, b.x, b.y}, three_d});
	};
	// Monitors other than the panel come first; the panel's region is added last. A zero panel
	// rect adds no 3D region.
	for (const RECT &m : non_3d_rects_) {
		add(m, false);
	}
	add(display_rect_, true);
	return regions;
}

/*
 * Monitors, serials and the polling threads
 */

bool
VulkanWeaver::wait_for_stop(int milliseconds)
{
	std::unique_lock<std::mutex> lock(stop_mutex_);
	// The predicate makes spurious wakeups go back to waiting. The call returns early only when
	// stop_ is set and the condition variable is notified.
	stop_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stop_; });
	return stop_;
}

void
VulkanWeaver::compute_monitor_rectangles_locked()
{
	std::vector<HMONITOR> monitors;
	// Retries once a second until the list is read. A stop abandons the call and leaves both
	// rectangles as they were.
	while (!PQ::getMonitorList(monitors)) {
		PQ::Log::error("Error: Could not get monitor list in GLWeaverBase::Impl::setNonPQMonitorRectangles. "
		               "Trying again...");
		if (wait_for_stop(1000)) {
			return;
		}
	}
	const std::vector<RECT> rects = PQ::getMonitorRectangles(monitors);
	// Zeroed first, so a display without a valid rect leaves an empty panel rect.
	display_rect_ = RECT{0, 0, 0, 0};
	int64_t l = 0, t = 0, r = 0, b = 0;
	if (weaver_display_rect(display_, &l, &t, &r, &b)) {
		display_rect_ = RECT{(LONG)l, (LONG)t, (LONG)r, (LONG)b};
	}
	non_3d_rects_.clear();
	for (const RECT &m : rects) {
		// Every monitor whose rect is not exactly the panel's counts as 2D; with an empty panel
		// rect, every monitor does.
		if (!EqualRect(&m, &display_rect_)) {
			non_3d_rects_.push_back(m);
		}
	}
}

void
VulkanWeaver::monitor_thread_main()
{
	if (!kWeaverEarlierBuild) {
		// Per-monitor-v2 awareness makes the monitor rectangles physical pixels.
		weaver_polling_thread_dpi();
	}
	// The first refresh comes after a 5-second wait. Until then, the rectangles come only from the
	// serial thread.
	while (!wait_for_stop(5000)) {
		std::lock_guard<std::mutex> lock(mutex_);
		compute_monitor_rectangles_locked();
	}
}

void
VulkanWeaver::serial_thread_main()
{
	if (!kWeaverEarlierBuild) {
		weaver_polling_thread_dpi();
	}
	// A do-while, so the serials are read once before the first wait.
	do {
		std::vector<std::string> serials = serials_;
		// Only a successful read that changes the list reconfigures anything.
		if (readDeviceSerials(serials, 500) && serials != serials_) {
			serials_ = serials;
			std::lock_guard<std::mutex> lock(mutex_);
			Trovane::Weaver::SetDeviceSerialNumbers(serials_);
			display_ = weaver_primary_display(context_);
			int64_t l = 0, t = 0, r = 0, b = 0;
			// The rect must have positive width and height; otherwise the size falls back to
			// 3840×2160.
			if (weaver_display_rect(display_, &l, &t, &r, &b) && r - l > 0 && b - t > 0) {
				screen_width_ = (int)(r - l);
				screen_height_ = (int)(b - t);
			} else {
				PQ::Log::warning("Warning: Using screen size 3840x2160 as PQ::Display failed to return a valid "
				                 "value.");
				screen_width_ = 3840;
				screen_height_ = 2160;
			}
			compute_monitor_rectangles_locked();
			// Set last, after every field above was updated under mutex_.
			reconfigure_ = true;
		}
	} while (!wait_for_stop(1000));
}
