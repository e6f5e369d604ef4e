// The OpenXR layer's objects: instance, system, session (as far as the
// instance and the event queue need it) and the records they own.
#pragma once

#include <openxr/openxr.h>

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_input.h"
#include "oxr_logger.h"
#include "os_threading.h"

KVB_EXTERN_C_BEGIN

struct kvb_instance;
struct kvb_system;
struct kvb_system_devices;
struct kvb_space_overseer;
struct kvb_system_compositor;
struct kvb_session;
struct u_hashset;
struct time_state;
struct oxr_instance;
struct oxr_session;
struct oxr_event;
struct oxr_path;

// The OpenXR system of an instance (there is one, id 1).
struct oxr_system
{
	struct oxr_instance *inst;
	XrSystemId systemId;
	//! Views of the head device's head-mounted part.
	uint32_t view_count;
	//! Guarded by its own mutex; edge counters of the views-changed event.
	struct
	{
		struct os_mutex mutex;
		bool mutex_ready;
	} views_change;
	//! The dynamic roles as last seen by xrSyncActions, under their own
	//! mutex; generation 0 until the first sync.
	struct
	{
		struct os_mutex mutex;
		bool mutex_ready;
		kvb_system_roles cache;
	} dynamic_roles;
	//! Devices can be listed and followed (XR_PLXX_xdev_space).
	bool xdev_space_supported;
};

struct oxr_instance_quirks
{
	bool disable_vulkan_format_depth_stencil;
	bool skip_end_session;
	bool no_validation_error_in_create_ref_space;
	bool parallel_views;
};

struct oxr_instance
{
	struct oxr_handle_base handle;

	//! The runtime instance and what it built.
	struct kvb_instance *kvb_inst;
	struct kvb_system *xsys;
	struct kvb_system_devices *xsysd;
	struct kvb_space_overseer *xso;
	struct kvb_system_compositor *xsysc;
	struct oxr_system system;

	struct oxr_instance_extensions extensions;
	//! Major.minor of the application's request, patch 0.
	XrVersion openxr_version;

	struct time_state *timekeeping;

	//! Guards the event queue.
	struct os_mutex event_mutex;
	struct oxr_event *event_head;
	struct oxr_event *event_tail;

	//! Guards the session list.
	struct os_mutex session_list_mutex;
	struct oxr_session *sessions;

	struct os_mutex sync_action_mutex;
	//! Recursive: creation of action sets and actions.
	pthread_mutex_t action_set_name_mutex;
	bool event_mutex_ready, session_list_mutex_ready, sync_action_mutex_ready, action_set_name_mutex_ready;

	//! Path store: text to id, and id to record.
	struct u_hashset *path_store;
	struct oxr_path **path_array;
	size_t path_array_length;
	size_t path_num;

	//! Action-set names and localized names.
	struct u_hashset *action_set_name_store;
	struct u_hashset *action_set_loc_store;

	//! One per interaction profile the application suggested bindings for.
	struct oxr_binding_profile *binding_profiles;
	size_t binding_profile_count;

	struct
	{
		XrPath left;
		XrPath right;
		XrPath head;
		XrPath gamepad;
		XrPath eyes;
		XrPath user;
	} path_cache;

	bool lifecycle_verbose;
	bool debug_views;
	bool debug_spaces;
	bool debug_bindings;

	struct
	{
		struct
		{
			const char *name;
			uint32_t major;
			uint32_t minor;
			uint32_t patch;
		} engine;
	} appinfo_detected;

	struct oxr_instance_quirks quirks;
	bool recenter_stage;

	//! RenderDoc's in-application API table when the process had it loaded.
	void *renderdoc_api;

	//! The timer resolution was raised for this instance.
	bool timer_period_raised;
};

// A session as far as the instance and the input layer need it: its place
// in the instance's list, its system, its state and its actions. The
// lifecycle itself is not built yet.
struct oxr_session
{
	struct oxr_handle_base handle;
	struct oxr_system *sys;
	struct kvb_session *xs;
	//! Next in the instance's session list.
	struct oxr_session *next;

	XrSessionState session_state;
	//! The application supplied a window, a readback callback or a shared
	//! texture.
	bool has_external_window;
	bool lost;

	//! Attachments, binding profile copies and conformance overrides.
	struct oxr_session_actions actions;
};

static inline XrInstance
oxr_instance_to_openxr(struct oxr_instance *inst)
{
	return (XrInstance)(uintptr_t)inst;
}

static inline XrSession
oxr_session_to_openxr(struct oxr_session *sess)
{
	return (XrSession)(uintptr_t)sess;
}

KVB_EXTERN_C_END
