// The state tracker over the test system: kvb_instance_create hands out a
// test-system instance built from g_system, whose compositor configuration
// the compositor fakes (fake_subsystems.h) use, and the helpers create
// instances and sessions through the entry points.
#pragma once

#include "fake_subsystems.h"
#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_extension_structs.h"
#include "oxr_objects.h"
#include "test_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// What the next kvb_instance_create builds.
struct session_fixture_config
{
	test_system::system_config system;
	// Non-zero: the head device (and the compositor's view entries) report this
	// many views.
	uint64_t head_view_count = 0;
	// Non-zero: the system compositor reports this many blend modes.
	uint8_t compositor_blend_mode_count = 0;
	// Non-zero: the head device reports this many blend modes.
	uint64_t head_blend_mode_count = 0;
	// Not empty: the blend modes (1 opaque, 2 additive, 3 alpha blend) the
	// system compositor and the head device list, in place of their own.
	std::vector<uint32_t> compositor_blend_modes;
	std::vector<uint32_t> head_blend_modes;
};

extern session_fixture_config g_system;

// Every u_log message formatted, in order (installed by the test main).
std::vector<std::string>
log_lines();
void
log_lines_clear();
// Messages containing needle.
size_t
log_count(const std::string &needle);

XrResult
create_instance(const std::vector<const char *> &extensions, XrInstance *out, XrVersion api = XR_MAKE_VERSION(1, 1, 0));

static inline struct oxr_instance *
inst_of(XrInstance instance)
{
	return reinterpret_cast<struct oxr_instance *>(instance);
}

static inline struct oxr_session *
sess_of(XrSession session)
{
	return static_cast<struct oxr_session *>(oxr_handle_address((uint64_t)session));
}

// All events queued so far, drained through xrPollEvent: the session states
// of state events, other events as their negated structure type.
std::vector<int64_t>
drain_events(XrInstance instance);

// Runs fn with the error stream captured and returns what was written.
std::string
capture_stderr(const std::function<void()> &fn);

// Installs the log sink and the log level; call first in main.
void
session_fixture_init();
