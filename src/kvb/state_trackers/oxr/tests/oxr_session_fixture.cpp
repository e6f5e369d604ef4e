/*
 * Builds each runtime instance from the test system described by g_system, and replaces the
 * instance's create_system with a wrapper that edits the built system's view and blend-mode counts
 * from the same configuration. g_system is read when kvb_instance_create runs and again whenever
 * the wrapped create_system runs, so it must be set before either. The remaining helpers create
 * instances through the entry points, drain the event queue into comparable numbers, and read the
 * process log capture and stderr. session_fixture_init must run first: until it does, the log
 * helpers report nothing.
 */
#include "oxr_session_fixture.h"

#include "log_capture.h"

#include "kvb_instance.h"
#include "u_logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

session_fixture_config g_system;

namespace {

// The process's one log capture, from session_fixture_init on.
log_capture *g_log = nullptr;

// Holds the test system's own create_system, saved by kvb_instance_create. It is process-wide, so
// each new instance overwrites it.
kvb_result (*g_original_create_system)(kvb_instance *, kvb_system **, kvb_system_devices **, kvb_space_overseer **,
                                       kvb_system_compositor **);

// The system as the configuration asks, with the head's view and blend-mode
// counts adjusted after it was built.
kvb_result
adjusted_create_system(kvb_instance *xinst,
                       kvb_system **out_xsys,
                       kvb_system_devices **out_xsysd,
                       kvb_space_overseer **out_xso,
                       kvb_system_compositor **out_xsysc)
{
	// The real system is built first; on failure its result is passed through and nothing is
	// adjusted.
	kvb_result ret = g_original_create_system(xinst, out_xsys, out_xsysd, out_xso, out_xsysc);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_device *head = (*out_xsysd)->static_roles.head;
	kvb_system_compositor *xsysc = out_xsysc != nullptr ? *out_xsysc : nullptr;
	if (head != nullptr && head->hmd != nullptr && g_system.head_view_count != 0) {
		head->hmd->view_count = g_system.head_view_count;
		if (xsysc != nullptr) {
			// Every slot after view 0 is overwritten with view 0, whatever the requested count, so
			// extra views match the first one: with head_view_count 4, views 1 to 3 become copies
			// of view 0.
			for (uint32_t i = 1; i < KVB_MAX_VIEWS; i++) {
				xsysc->info.views[i] = xsysc->info.views[0];
			}
		}
	}
	if (head != nullptr && head->hmd != nullptr && g_system.head_blend_mode_count != 0) {
		head->hmd->blend_mode_count = g_system.head_blend_mode_count;
	}
	if (xsysc != nullptr && g_system.compositor_blend_mode_count != 0) {
		xsysc->info.supported_blend_mode_count = g_system.compositor_blend_mode_count;
	}
	// This runs after the plain count above, so a list wins when both are set: count 3 with list
	// {1, 3} ends with a count of 2.
	if (xsysc != nullptr && !g_system.compositor_blend_modes.empty()) {
		xsysc->info.supported_blend_mode_count = (uint8_t)g_system.compositor_blend_modes.size();
		for (size_t i = 0; i < g_system.compositor_blend_modes.size(); i++) {
			xsysc->info.supported_blend_modes[i] = g_system.compositor_blend_modes[i];
		}
	}
	// As with the compositor, the head's list is applied after its plain count and overrides it.
	if (head != nullptr && head->hmd != nullptr && !g_system.head_blend_modes.empty()) {
		head->hmd->blend_mode_count = g_system.head_blend_modes.size();
		for (size_t i = 0; i < g_system.head_blend_modes.size(); i++) {
			head->hmd->blend_modes[i] = g_system.head_blend_modes[i];
		}
	}
	return KVB_SUCCESS;
}



} // namespace

/*
 *
 * The runtime instance.
 *
 */

extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst)
{
	// The instance comes from g_system.system; if creation fails, neither the fakes nor
	// create_system are touched.
	kvb_result ret = test_system::instance_create(g_system.system, out_xinst);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// This points into g_system itself, so a later assignment to g_system changes the compositor
	// configuration the fakes see.
	g_fakes.compositor = &g_system.system.compositor;
	// The original must be saved before it is replaced, or the wrapper would end up calling
	// itself.
	g_original_create_system = (*out_xinst)->create_system;
	(*out_xinst)->create_system = adjusted_create_system;
	return KVB_SUCCESS;
}


/*
 *
 * Helpers.
 *
 */


std::vector<std::string>
log_lines()
{
	// Before session_fixture_init there is no capture, so the result is empty.
	return g_log != nullptr ? g_log->lines() : std::vector<std::string>{};
}

void
log_lines_clear()
{
	if (g_log != nullptr) {
		g_log->clear();
	}
}

size_t
log_count(const std::string &needle)
{
	return g_log != nullptr ? g_log->count_containing(needle) : 0;
}

XrResult
create_instance(const std::vector<const char *> &extensions, XrInstance *out, XrVersion api)
{
	// A value-initialised struct, so the name buffers are zeroed before the short literals are
	// copied in.
	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "session test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	info.enabledExtensionCount = (uint32_t)extensions.size();
	info.enabledExtensionNames = extensions.data();
	*out = XR_NULL_HANDLE;
	return oxr_xrCreateInstance(&info, out);
}

std::vector<int64_t>
drain_events(XrInstance instance)
{
	std::vector<int64_t> out;
	// Reads at most 64 events per call and stops at the first result other than XR_SUCCESS, such
	// as an empty queue.
	for (int guard = 0; guard < 64; guard++) {
		XrEventDataBuffer buffer = {XR_TYPE_EVENT_DATA_BUFFER};
		XrResult ret = oxr_xrPollEvent(instance, &buffer);
		if (ret != XR_SUCCESS) {
			break;
		}
		if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
			out.push_back(reinterpret_cast<XrEventDataSessionStateChanged *>(&buffer)->state);
		} else {
			// Negating keeps other events apart from session states, which are positive: an event
			// of type T shows up as -T.
			out.push_back(-(int64_t)buffer.type);
		}
	}
	return out;
}

std::string
capture_stderr(const std::function<void()> &fn)
{
	// Flushing first keeps earlier buffered output out of the capture; the flush after fn makes
	// sure fn's own output gets into it.
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}

void
session_fixture_init()
{
	// Both variables are set for the process before any instance is created.
	_putenv_s("KVB_LOG", "info");
	_putenv_s("OXR_NO_PRINTING_STDERR", "0");
	// There is only one capture per process; later calls reset the variables but keep the existing
	// sink.
	if (g_log == nullptr) {
		g_log = new log_capture();
	}
}
