// Test support for the ring across processes: the parent lends a ring's
// mapping and frame event to a child of the test executable, which takes
// them by duplication from the parent (as the service's handles reach an
// application), and writes frames whose every word is one value.
#pragma once

#include "child_process.h"
#include "ipc_transport_ring.h"

#include <stdint.h>

namespace hvn_test {

// The child's environment naming the parent and the two handles.
env_changes
ring_child_env(void *mapping, void *event);

// In the child: the ring's mapping and event, duplicated from the parent
// and attached; false when either step fails.
bool
ring_child_open(ipc_ring_mapping *m, ipc_ring *ring);

// Claims a slot, writes value into every 32-bit word of it and publishes it
// as frame id; false when no slot could be claimed or it was reclaimed.
bool
ring_produce_filled(ipc_ring *ring, uint64_t id, uint32_t value);

} // namespace hvn_test
