// The runtime instance and the prober that builds its system.
//
// The OpenXR layer creates one kvb_instance per XrInstance with
// kvb_instance_create, asks it for the system objects of this process
// (in-process objects or service proxies, behind the same tables), and
// destroys it last.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

struct kvb_device;
struct kvb_system;
struct kvb_system_devices;
struct kvb_space_overseer;
struct kvb_system_compositor;
struct kvb_session_event_sink;

// The class a client declares to the service.
enum ipc_client_class
{
	IPC_CLIENT_CLASS_APP = 0,
	IPC_CLIENT_CLASS_CONTROLLER = 1,
	IPC_CLIENT_CLASS_PRESENT_OWNER = 2,
	IPC_CLIENT_CLASS_RELAY = 3,
	IPC_CLIENT_CLASS_PROVIDER_HOST = 4,
	IPC_CLIENT_CLASS_DIAG = 5,
};

// What the OpenXR layer tells the runtime about a new instance. Every byte not
// named is zero. The bytes up to the workspace-session word are what a service
// client sends to describe itself; that word holds 0 or 1, so its first byte
// reads as the flag too.
typedef struct kvb_instance_info
{
	char application_name[128]; // cut to 127 and terminated
	bool ext_hand_tracking_enabled;
	bool ext_hand_tracking_data_source_enabled;
	bool ext_eye_gaze_interaction_enabled;
	bool ext_hand_interaction_enabled;
	bool htc_facial_tracking_enabled;
	bool fb_body_tracking_enabled;
	bool fb_face_tracking2_enabled;
	bool meta_body_tracking_full_body_enabled;
	bool meta_body_tracking_calibration_enabled;
	bool ext_win32_appcontainer_compatible_enabled;
	bool is_workspace_controller; // the spatial-workspace extension is enabled
	bool ext_weave_enabled;
	uint32_t client_class;       // enum ipc_client_class
	uint32_t is_workspace_session; // HALVORN_WORKSPACE_SESSION is "1"
	uint32_t reserved0;
	bool ext_win32_window_binding_enabled;
	bool reserved1[3];
} kvb_instance_info;

typedef struct kvb_prober kvb_prober;
typedef struct kvb_instance kvb_instance;

// The runtime instance: three operations, the information it was created with
// and the moment it was created.
struct kvb_instance
{
	// Builds the system objects of this process; out_xsysc may be null (devices
	// only). The instance's first operation.
	kvb_result (*create_system)(kvb_instance *xinst, struct kvb_system **out_xsys,
	                            struct kvb_system_devices **out_xsysd, struct kvb_space_overseer **out_xso,
	                            struct kvb_system_compositor **out_xsysc);
	// Hands out the instance's prober (not a copy);
	// KVB_ERROR_PROBER_NOT_SUPPORTED when it has none.
	kvb_result (*get_prober)(kvb_instance *xinst, kvb_prober **out_xp);
	// Frees the instance; its system objects are destroyed first by their own
	// destroy operations. Last.
	void (*destroy)(kvb_instance *xinst);

	kvb_instance_info instance_info;
	// Monotonic ns when the instance was created; XrTime 0 is this moment.
	int64_t startup_timestamp;
};

// Creates the runtime instance for this process (in-process or service
// client); info may be null. Defined by the instance's assembly code.
kvb_result
kvb_instance_create(const kvb_instance_info *ii, kvb_instance **out_xinst);

static inline kvb_result
kvb_instance_create_system(kvb_instance *xinst,
                           struct kvb_system **out_xsys,
                           struct kvb_system_devices **out_xsysd,
                           struct kvb_space_overseer **out_xso,
                           struct kvb_system_compositor **out_xsysc)
{
	return xinst->create_system(xinst, out_xsys, out_xsysd, out_xso, out_xsysc);
}

static inline kvb_result
kvb_instance_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	return xinst->get_prober(xinst, out_xp);
}

// Destroys the instance the pointer holds and clears the pointer.
static inline void
kvb_instance_destroy(kvb_instance **xinst_ptr)
{
	kvb_instance *xinst = *xinst_ptr;
	if (xinst == NULL) {
		return;
	}
	xinst->destroy(xinst);
	*xinst_ptr = NULL;
}

/*
 *
 * Prober.
 *
 */

// Records whose layout belongs to the prober's implementation.
struct kvb_prober_device;
struct kvb_prober_entry;
struct kvb_builder;
struct kvb_auto_prober;
struct kvb_frame_context;
struct kvb_frame_sink;
struct kvb_fs;
struct kvb_tracking_factory;

// Called by list_video_devices for every video device.
typedef void (*kvb_prober_list_video_func)(kvb_prober *xp, struct kvb_prober_device *pdev, const char *product,
                                           const char *manufacturer, const char *serial, void *ptr);

// The prober: the tracking factory, then 13 operations. Each takes the
// prober first.
struct kvb_prober
{
	struct kvb_tracking_factory *tracking;

	// 1: scans for devices; negative is a failure, zero and positive are not.
	kvb_result (*probe)(kvb_prober *xp);
	// 2: hands out the device list until unlock_list.
	kvb_result (*lock_list)(kvb_prober *xp, struct kvb_prober_device ***out_devices, size_t *out_device_count);
	// 3: gives the device list back and clears the caller's pointer.
	kvb_result (*unlock_list)(kvb_prober *xp, struct kvb_prober_device ***devices);
	// 4: prints the device list.
	kvb_result (*dump)(kvb_prober *xp, bool use_stdout);
	// 5: picks a builder and lets it make the system devices and the space
	// overseer; events of the overseer go to broadcast.
	kvb_result (*create_system)(kvb_prober *xp, struct kvb_session_event_sink *broadcast,
	                            struct kvb_system_devices **out_xsysd, struct kvb_space_overseer **out_xso);
	// 6: fills the caller's device array from the match entries.
	int (*select)(kvb_prober *xp, struct kvb_device **xdevs, size_t xdev_capacity);
	// 7: opens a HID interface of a device.
	int (*open_hid_interface)(kvb_prober *xp, struct kvb_prober_device *xpdev, int iface, void **out_hid_dev);
	// 8: opens a video device.
	int (*open_video_device)(kvb_prober *xp, struct kvb_prober_device *xpdev, struct kvb_frame_context *xfctx,
	                         struct kvb_fs **out_xfs);
	// 9: calls cb for every video device.
	int (*list_video_devices)(kvb_prober *xp, kvb_prober_list_video_func cb, void *ptr);
	// 10: hands out the registry arrays (not copies).
	kvb_result (*get_builders)(kvb_prober *xp, size_t *out_builder_count, struct kvb_builder ***out_builders,
	                           size_t *out_entry_count, struct kvb_prober_entry ***out_entries,
	                           struct kvb_auto_prober ***out_auto_probers);
	// 11: a string descriptor of a device into buffer; the length written.
	int (*get_string_descriptor)(kvb_prober *xp, struct kvb_prober_device *xpdev, uint32_t which_string,
	                             unsigned char *buffer, size_t length);
	// 12: whether a device can be opened.
	bool (*can_open)(kvb_prober *xp, struct kvb_prober_device *xpdev);
	// 13: tears down the prober the pointer holds and clears the pointer.
	void (*destroy)(kvb_prober **xp_ptr);
};

static inline kvb_result
kvb_prober_probe(kvb_prober *xp)
{
	return xp->probe(xp);
}

static inline kvb_result
kvb_prober_create_system(kvb_prober *xp,
                         struct kvb_session_event_sink *broadcast,
                         struct kvb_system_devices **out_xsysd,
                         struct kvb_space_overseer **out_xso)
{
	return xp->create_system(xp, broadcast, out_xsysd, out_xso);
}

static inline kvb_result
kvb_prober_get_builders(kvb_prober *xp,
                        size_t *out_builder_count,
                        struct kvb_builder ***out_builders,
                        size_t *out_entry_count,
                        struct kvb_prober_entry ***out_entries,
                        struct kvb_auto_prober ***out_auto_probers)
{
	return xp->get_builders(xp, out_builder_count, out_builders, out_entry_count, out_entries, out_auto_probers);
}

// Nothing when the pointer holds no prober.
static inline void
kvb_prober_destroy(kvb_prober **xp_ptr)
{
	kvb_prober *xp = *xp_ptr;
	if (xp == NULL) {
		return;
	}
	xp->destroy(xp_ptr);
}

KVB_EXTERN_C_END

KVB_CHECK_OFFSET(kvb_instance_info, application_name, 0);
KVB_CHECK_OFFSET(kvb_instance_info, ext_hand_tracking_enabled, 128);
KVB_CHECK_OFFSET(kvb_instance_info, ext_win32_appcontainer_compatible_enabled, 137);
KVB_CHECK_OFFSET(kvb_instance_info, is_workspace_controller, 138);
KVB_CHECK_OFFSET(kvb_instance_info, ext_weave_enabled, 139);
KVB_CHECK_OFFSET(kvb_instance_info, client_class, 140);
KVB_CHECK_OFFSET(kvb_instance_info, is_workspace_session, 144);
KVB_CHECK_OFFSET(kvb_instance_info, ext_win32_window_binding_enabled, 152);
KVB_CHECK_SIZE(kvb_instance_info, 156);

KVB_CHECK_OFFSET(kvb_instance, instance_info, 24);
KVB_CHECK_OFFSET(kvb_prober, probe, 8);
KVB_CHECK_OFFSET(kvb_prober, create_system, 8 + 8 * 4);
KVB_CHECK_OFFSET(kvb_prober, destroy, 8 + 8 * 12);
