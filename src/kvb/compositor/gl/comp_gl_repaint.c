// The repaint thread: re-weaves and presents the last atlas at the panel's
// rate while the application is between frames, so that the weave follows
// the viewer's eyes. It shares the compositor's one GL context with the
// application thread under the compositor mutex, and never runs without a
// display processor (an unwoven picture needs no re-weave).
#include "comp_gl_internal.h"

#include "os/os_time.h"
#include "util/u_fill_mmcss.h"
#include "util/u_logging.h"

void *
gl_repaint_thread(void *ptr)
{
	struct comp_gl_compositor *c = (struct comp_gl_compositor *)ptr;
	u_fill_thread_join_mmcss("gl");

	os_thread_helper_lock(&c->repaint_thread);
	while (os_thread_helper_is_running_locked(&c->repaint_thread)) {
		os_thread_helper_unlock(&c->repaint_thread);

		const float rate = gl_monitor_refresh_hz(c->hwnd);
		const uint64_t period = comp_native_repaint_period_ns(rate);
		const bool partition = c->partition.next_release_ns != 0;
		// Sleeps are short and bounded: destroy waits at most one of them.
		Sleep(comp_native_repaint_sleep_ms(period, partition));

		os_thread_helper_lock(&c->repaint_thread);
		if (!os_thread_helper_is_running_locked(&c->repaint_thread)) {
			break;
		}
		os_thread_helper_unlock(&c->repaint_thread);

		c->tick_count++;
		if (c->repaint_force && c->tick_count % 240 == 0) {
			U_LOG_W("#868 gl repaint: ticks=%llu count=%llu armed=%d in_frame=%d", (unsigned long long)c->tick_count,
			        (unsigned long long)c->repaint_count, c->armed, c->in_frame);
		}
		if (!c->armed || c->in_frame ||
		    (!c->repaint_force && !u_repaint_gate_open(&c->gate, os_monotonic_get_ns(), period,
		                                               &c->partition.next_release_ns))) {
			os_thread_helper_lock(&c->repaint_thread);
			continue;
		}

		os_mutex_lock(&c->mutex);
		bool go = c->armed && !c->in_frame && c->dp != NULL && c->last_atlas_tex != 0 &&
		          os_thread_helper_is_running(&c->repaint_thread);
		if (go && !c->repaint_force) {
			go = u_repaint_gate_open(&c->gate, os_monotonic_get_ns(), period, &c->partition.next_release_ns);
		}
		if (go && !wglMakeCurrent(c->hdc, c->glrc)) {
			go = false;
		}
		if (go) {
			static int s_inherit_logged;
			if (s_inherit_logged < 5) {
				s_inherit_logged++;
				GLint fbo = 0;
				glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
				U_LOG_I("#868 gl repaint inherits: depth=%d blend=%d cull=%d scissor=%d fbo=%d",
				        glIsEnabled(GL_DEPTH_TEST), glIsEnabled(GL_BLEND), glIsEnabled(GL_CULL_FACE),
				        glIsEnabled(GL_SCISSOR_TEST), (int)fbo);
			}
			const uint64_t start = os_monotonic_get_ns();
			gl_window_present(c, c->last_atlas_tex, c->last_dt, true);
			wglMakeCurrent(NULL, NULL);
			c->repaint_count++;
			u_repaint_gate_note_fire(&c->gate, start, os_monotonic_get_ns());
			static bool s_first;
			if (!s_first) {
				s_first = true;
				U_LOG_W("#868: repainting last atlas at %.1f Hz while the app is between frames (set "
				        "HVN_WEAVE_REPAINT=0 to disable)",
				        (double)(rate > 1.0f ? rate : 60.0f));
			}
		}
		os_mutex_unlock(&c->mutex);
		os_thread_helper_lock(&c->repaint_thread);
	}
	os_thread_helper_unlock(&c->repaint_thread);
	return NULL;
}
