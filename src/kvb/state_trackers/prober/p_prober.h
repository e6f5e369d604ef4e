// The prober: the registry of system builders, the choice of one of them and
// the device-discovery machinery (device list, match entries, automatic
// probers, disabled drivers). No discovery back-end exists on this platform:
// probe only empties the device list and every device comes from a builder.
//
// Used from the thread that creates the instance and its system; it has no
// lock of its own.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "u_config_json.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct cJSON;
struct u_builder_roles_helper;
struct kvb_frame_context;

/*
 *
 * Builders.
 *
 */

// What a builder believes it can create (zeroed by the caller).
typedef struct kvb_builder_estimate
{
	struct
	{
		bool head;
		bool left;
		bool right;
		bool dof3;
		uint8_t extra[4];
	} certain, maybe;
	int32_t priority;
} kvb_builder_estimate;

typedef struct kvb_builder kvb_builder;

// A system builder (allocated zeroed by its constructor, freed by destroy).
struct kvb_builder
{
	const char *identifier;
	const char *name;
	const char *const *driver_identifiers;
	size_t driver_identifier_count;
	bool exclude_from_automatic_discovery;

	kvb_result (*estimate_system)(kvb_builder *xb, struct cJSON *config, kvb_prober *xp,
	                              kvb_builder_estimate *out_estimate);
	kvb_result (*open_system)(kvb_builder *xb, struct cJSON *config, kvb_prober *xp,
	                          kvb_session_event_sink *broadcast, kvb_system_devices **out_xsysd,
	                          kvb_space_overseer **out_xso);
	void (*destroy)(kvb_builder *xb);
	// Called by the shared open step with the new static device set.
	kvb_result (*open_system_impl)(kvb_builder *xb, struct cJSON *config, kvb_prober *xp,
	                               kvb_tracking_origin *origin, kvb_system_devices *xsysd,
	                               struct kvb_frame_context *xfctx, struct u_builder_roles_helper *ubrh);
};

typedef kvb_builder *(*kvb_builder_create_func)(void);

/*
 *
 * Discovery records.
 *
 */

#define KVB_PROBER_MAX_DEVICES_PER_PROBE 16
#define KVB_PROBER_MAX_AUTO_PROBERS 16

enum kvb_bus_type
{
	KVB_BUS_TYPE_USB = 1,
	KVB_BUS_TYPE_BLUETOOTH = 2,
};

// String descriptors of get_string_descriptor.
enum kvb_prober_string
{
	KVB_PROBER_STRING_MANUFACTURER = 0,
	KVB_PROBER_STRING_PRODUCT = 1,
	KVB_PROBER_STRING_SERIAL_NUMBER = 2,
};

// One discovered device.
struct kvb_prober_device
{
	uint16_t vendor_id;
	uint16_t product_id;
	uint32_t bus; // enum kvb_bus_type
	uint8_t usb_dev_class;
	struct
	{
		uint16_t bus;
		uint16_t addr;
		char *product;      // owned
		char *manufacturer; // owned
		char *serial;       // owned
		char *path;         // owned
		uint8_t num_ports;
		uint8_t ports[7];
	} usb;
	struct
	{
		uint64_t id; // 48 bits used
		char *product;
	} bluetooth;
};

// Called for a device that matches an entry's identifiers; returns how many
// devices it put into out_xdevs (16 slots).
typedef int (*kvb_found_func)(kvb_prober *xp,
                              struct kvb_prober_device **devices,
                              size_t device_count,
                              size_t index,
                              struct cJSON *attached_data,
                              kvb_device **out_xdevs);

struct kvb_prober_entry
{
	uint16_t vendor_id;
	uint16_t product_id;
	kvb_found_func found;
	const char *name; // null ends an entry array
	const char *driver_name;
};

// A prober of its own that finds devices without a match entry.
struct kvb_auto_prober
{
	const char *name;
	int (*lelo_dallas_autoprobe)(struct kvb_auto_prober *xap,
	                             struct cJSON *attached_data,
	                             bool no_hmds,
	                             kvb_prober *xp,
	                             kvb_device **out_xdevs);
	void (*destroy)(struct kvb_auto_prober *xap);
};

typedef struct kvb_auto_prober *(*kvb_auto_prober_create_func)(void);

// One static chain of registry lists handed to p_prober_create.
struct kvb_prober_entry_lists
{
	const kvb_builder_create_func *builders;          // null-terminated
	struct kvb_prober_entry *const *entries;          // null-terminated arrays of entries
	const kvb_auto_prober_create_func *auto_probers;  // null-terminated; first list only
	struct kvb_prober_entry_lists *next;
};

/*
 *
 * The prober.
 *
 */

// Allocates and initialises a prober; KVB_SUCCESS, or -1 after an
// initialisation failure (nothing left allocated).
int
p_prober_create(kvb_prober **out_xp, struct kvb_prober_entry_lists *lists);

// The first builder with that identifier, or null (with a warning listing
// the registered builders).
kvb_builder *
p_prober_find_builder(kvb_prober *xp, const char *identifier);

// Test hook: adds a discovered device to the list (the strings are taken
// over).
void
p_prober_add_device_for_tests(kvb_prober *xp, const struct kvb_prober_device *pdev);

KVB_EXTERN_C_END
