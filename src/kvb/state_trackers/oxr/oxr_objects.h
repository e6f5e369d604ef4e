// The OpenXR layer's objects: instance, system, session (as far as the
// instance and the event queue need it) and the records they own.
#pragma once

#include <windows.h>
#include <vulkan/vulkan.h>
#include <openxr/openxr.h>

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_system.h"
#include "oxr_generated.h"
#include "oxr_handle.h"
#include "oxr_input.h"
#include "oxr_logger.h"
#include "oxr_view_rig.h"
#include "os_threading.h"

KVB_EXTERN_C_BEGIN

struct kvb_instance;
struct kvb_system;
struct kvb_system_devices;
struct kvb_space_overseer;
struct kvb_system_compositor;
struct kvb_session;
struct u_hashset;
struct u_hashmap_u64;
struct time_state;
struct oxr_instance;
struct oxr_session;
struct oxr_event;
struct oxr_path;

#define OXR_MAX_VIEWS 8
#define OXR_MAX_BLEND_MODES 3
#define OXR_MAX_VIEW_CONFIGS 2
#define OXR_MAX_REFERENCE_SPACES 6

// The edge and emission counts of the views-changed event; guarded by the
// live views' mutex.
struct oxr_views_change_record
{
	int64_t last_emit_ns;
	uint32_t edges;
	uint32_t emissions;
	uint32_t suppressed;
	bool pending;
};

// The application's views as frame end may replace them while a session runs;
// guarded by its own mutex.
struct oxr_live_views
{
	struct os_mutex mutex;
	bool mutex_ready;
	bool valid;
	XrViewConfigurationView views[OXR_MAX_VIEWS];
	uint32_t last_width;
	uint32_t last_height;
	struct oxr_views_change_record changes;
};

// The OpenXR system of an instance (there is one, id 1). Filled once while
// the instance is created; afterwards only the live views, the graphics
// requirement state and the cached roles change.
struct oxr_system
{
	struct oxr_instance *inst;
	struct kvb_system *xsys;
	struct kvb_system_devices *xsysd;
	struct kvb_space_overseer *xso;
	//! Null for an instance without graphics.
	struct kvb_system_compositor *xsysc;

	XrSystemId systemId;

	//! Set by every graphics-requirements call; session creation needs it.
	bool gotten_requirements;

	//! Compromise provisioning for applications without the display-info
	//! extension: the rendering mode provisioned, whether the mode floor moved
	//! it away from the current one, and whether it has more than two views.
	uint32_t provisioned_mode_index;
	bool mode_floor_applied;
	bool provisioned_mode_multiview;

	uint32_t view_config_count;
	XrViewConfigurationType view_config_types[OXR_MAX_VIEW_CONFIGS];
	uint32_t view_config_view_counts[OXR_MAX_VIEW_CONFIGS];
	//! HVN_VIEW_CONFIG_LEGACY: one configuration reporting every view.
	bool legacy_mapping;

	//! Views of the head device's head-mounted part.
	uint32_t view_count;
	XrViewConfigurationView views[OXR_MAX_VIEWS];
	struct oxr_live_views live;

	uint32_t blend_mode_count;
	XrEnvironmentBlendMode blend_modes[OXR_MAX_BLEND_MODES];

	uint32_t reference_space_count;
	XrReferenceSpaceType reference_spaces[OXR_MAX_REFERENCE_SPACES];


	//! One cached visibility mask per view index; freed with the instance.
	struct kvb_visibility_mask *visibility_mask[OXR_MAX_VIEWS];

	bool supports_xdev_space;

	//! What the Vulkan interop learned, handed to compositor creation.
	VkInstance vulkan_enable2_instance;
	VkPhysicalDevice suggested_vulkan_physical_device;
	VkInstance vk_query_instance;
	PFN_vkGetInstanceProcAddr vk_get_instance_proc_addr;
	int32_t vk_runtime_queue_family;
	int32_t vk_runtime_queue_index;
	bool vk_reserved_flags[2];
	bool vk_timeline_semaphore_enabled;
	bool vk_keyed_mutex_enabled;
	bool vk_debug_utils_enabled;
	bool vk_image_format_list_enabled;

	//! The LUID the D3D requirements answered.
	LUID suggested_d3d_luid;
	bool suggested_d3d_luid_valid;

	//! A content mode that xrEndSession put aside for the next begin.
	uint32_t saved_mode_index;
	bool mode_restore_pending;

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

	//! Path store: text to id, and id to record. Lookups take the lock
	//! shared, interning a new string takes it exclusively.
	struct os_rwlock path_lock;
	bool path_lock_ready;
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

	//! A legacy camera profile was looked for (under the session list mutex).
	bool camera_profile_seeded;

	//! A session of this instance activated the spatial workspace.
	bool workspace_active;
};

// Frame-sync object: a single token that xrWaitFrame takes and xrBeginFrame
// gives back, between begin session and end session.
struct oxr_frame_sync
{
	struct os_mutex mutex;
	struct os_cond cond;
	bool released;
	bool initialised;
	bool running;
	//! How long a wait for the token blocks before it gives up.
	uint32_t wait_timeout_ms;
};

enum oxr_session_graphics_kind
{
	OXR_SESSION_GFX_NONE = 0,
	OXR_SESSION_GFX_VULKAN = 1,
	OXR_SESSION_GFX_D3D11 = 2,
	OXR_SESSION_GFX_D3D12 = 3,
	OXR_SESSION_GFX_OPENGL = 4,
	OXR_SESSION_GFX_WORKSPACE_CONTROLLER = 10,
};

// Which swapchain creator the session's swapchains go through.
enum oxr_swapchain_creator
{
	OXR_SWAPCHAIN_CREATOR_NONE = 0,
	OXR_SWAPCHAIN_CREATOR_GL,
	OXR_SWAPCHAIN_CREATOR_VK,
	OXR_SWAPCHAIN_CREATOR_D3D_NATIVE,
	OXR_SWAPCHAIN_CREATOR_D3D11_CLIENT,
	OXR_SWAPCHAIN_CREATOR_D3D12_CLIENT,
};

// What frame end keeps per session beyond the frame loop's own fields.
struct oxr_frame_end_state
{
	//! One-time warnings of this session.
	bool warned_deprecated_submission;
	bool warned_zones_info_inert;
	bool warned_zone_never_located;
	bool warned_zone_mismatch;
	bool warned_zone_3d_dropped;
	bool warned_bounds_unusable;
	bool warned_mask_unusable;

	//! Two content-mask buffers used in turn; the compositor copies the one
	//! handed over before the other is written.
	uint8_t *mask_buffers[2];
	size_t mask_capacity[2];
	uint32_t mask_index;

	//! The per-view size after the last commit; 0 before the first.
	uint32_t last_view_width;
	uint32_t last_view_height;
};

struct kvb_compositor_direct;

struct oxr_session
{
	struct oxr_handle_base handle;
	struct oxr_system *sys;

	XrViewConfigurationType view_config_type;
	//! View count of the configuration begun; 0 until the first begin.
	uint32_t view_count;

	enum oxr_session_graphics_kind gfx_kind;

	struct kvb_session *xs;
	struct kvb_compositor_native *xcn;
	//! What the application talks to; null for headless and workspace
	//! controller sessions.
	struct kvb_compositor *xc;
	enum oxr_swapchain_creator swapchain_creator;

	//! What the session asks of its compositor beyond the interface: the
	//! table of its compositor's kind; never null once allocated
	//! (oxr_comp_path.h).
	const struct kvb_compositor_direct *comp_path;

	bool has_external_window;
	//! The instance enabled both the display-info and headless extensions.
	bool bridge;
	bool exclude_from_capture;

	bool workspace_active;
	//! The display shows 3D as far as this session knows.
	bool sess_hw3d;

	uint32_t eye_tracking_mode;
	int32_t last_eye_tracking_state;

	uint32_t begin_mode_index;

	struct
	{
		kvb_dp_window_metrics metrics;
		bool valid;
		int64_t timestamp_ns;
	} window_metrics_cache;

	bool appcontainer_compatible;
	bool first_idle_poll_seen;

	//! Next in the instance's session list.
	struct oxr_session *next;

	//! Guards `state`, `has_ended_once`, `exiting`, `first_idle_poll_seen`
	//! and the compositor's visibility flags: every transition, and every
	//! look at them that decides on one, runs under it (recursive; wait,
	//! begin/end frame and poll may run on different threads).
	pthread_mutex_t state_lock;
	bool state_lock_ready;
	XrSessionState state;
	bool has_ended_once;
	bool compositor_visible;
	bool compositor_focused;

	struct os_mutex active_wait_frames_lock;
	bool active_wait_frames_lock_ready;
	int active_wait_frames;

	bool frame_started;
	bool exiting;
	uint32_t begun_mode_views;
	bool window_closed;

	int64_t frames_waited;
	int64_t frames_begun;

	struct oxr_frame_sync frame_sync;
	//! Manual-reset waitable timer of the debug sleep after xrWaitFrame.
	HANDLE wait_timer;

	struct
	{
		struct os_mutex mutex;
		bool mutex_ready;
		XrPosef pose;
	} located_view_centre;

	struct u_hashmap_u64 *act_sets_attachments_by_key;
	struct u_hashmap_u64 *act_attachments_by_key;

	float ipd_meters;
	bool frame_timing_spew;
	uint32_t extra_wait_sleep_ms;

	bool lost;
	//! Attachments, binding profile copies and conformance overrides.
	struct oxr_session_actions actions;

	//! View rig, zone table and rear-depth budget of the view location.
	struct
	{
		kvb_view_rig rig;
		bool rig_warned;
		struct oxr_zone_table zones;
		struct oxr_rear_budget_tracker budget;
	} views;

	struct oxr_frame_end_state frame_end;

	//! The woven output handed to a present owner: latched at a size once
	//! both handles went out, and the two one-time notices.
	struct
	{
		bool latched;
		uint32_t latched_width;
		uint32_t latched_height;
		bool nothing_logged;
		bool recovery_logged;
	} weave;

	//! The modal-dialog owner window and window-creation hook this session
	//! installed (oxr_workspace_modal_win32.h); null when it installed none.
	struct
	{
		void *owner;
		void *hook;
	} modal;
};

static inline XrInstance
oxr_instance_to_openxr(struct oxr_instance *inst)
{
	return (XrInstance)(uintptr_t)inst;
}

static inline XrSession
oxr_session_to_openxr(struct oxr_session *sess)
{
	return (XrSession)oxr_handle_value(sess != NULL ? &sess->handle : NULL);
}

KVB_EXTERN_C_END
