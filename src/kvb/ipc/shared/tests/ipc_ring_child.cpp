// Test support for the ring across processes (ipc_ring_child.h).
#include "ipc_ring_child.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace hvn_test {

namespace {

// Duplicates into this process the handle whose hex value var holds, from the parent whose decimal
// pid HVN_RING_PARENT holds; nullptr when a variable is missing, the parent cannot be opened or
// the duplication fails.
HANDLE
pull(const char *var)
{
	const char *parent = getenv("HVN_RING_PARENT");
	const char *value = getenv(var);
	if (parent == nullptr || value == nullptr) {
		return nullptr;
	}
	HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, FALSE, strtoul(parent, nullptr, 10));
	HANDLE h = nullptr;
	if (p != nullptr) {
		DuplicateHandle(p, reinterpret_cast<HANDLE>(strtoull(value, nullptr, 16)), GetCurrentProcess(), &h, 0,
		                FALSE, DUPLICATE_SAME_ACCESS);
		CloseHandle(p);
	}
	return h;
}

std::string
hex(void *h)
{
	char text[32];
	// %llx without prefix, matching the base-16 strtoull in pull.
	snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
	return text;
}

} // namespace

env_changes
ring_child_env(void *mapping, void *event)
{
	return {{"HVN_RING_PARENT", std::to_string(GetCurrentProcessId())},
	        {"HVN_RING_MAPPING", hex(mapping)},
	        {"HVN_RING_EVENT", hex(event)}};
}

bool
ring_child_open(ipc_ring_mapping *m, ipc_ring *ring)
{
	// The attach runs only when the open succeeded.
	return ipc_ring_mapping_open(m, pull("HVN_RING_MAPPING"), pull("HVN_RING_EVENT")) == KVB_SUCCESS &&
	       ipc_ring_attach(ring, m->view, m->size);
}

bool
ring_produce_filled(ipc_ring *ring, uint64_t id, uint32_t value)
{
	uint32_t slot = 0;
	auto *px = reinterpret_cast<uint32_t *>(ipc_ring_producer_claim(ring, &slot));
	if (px == nullptr) {
		return false;
	}
	// Word by word, so that a read overlapping the write would see two values.
	const size_t words = static_cast<size_t>(ring->stamp.row_pitch) / 4 * ring->stamp.height;
	for (size_t i = 0; i < words; i++) {
		px[i] = value;
	}
	return ipc_ring_producer_publish(ring, slot, id);
}

} // namespace hvn_test
