// Hash map from u64 keys to caller-owned pointers, over std::unordered_map.
#include "u_hashmap.h"

#include <new>
#include <unordered_map>
#include <vector>

struct u_hashmap_u64
{
	std::unordered_map<uint64_t, void *> map;
};

extern "C" int
u_hashmap_u64_create(struct u_hashmap_u64 **out_hashmap)
{
	*out_hashmap = new (std::nothrow) u_hashmap_u64;
	return 0;
}

extern "C" int
u_hashmap_u64_destroy(struct u_hashmap_u64 **hmap_ptr)
{
	if (hmap_ptr == nullptr || *hmap_ptr == nullptr) {
		return 0;
	}
	delete *hmap_ptr;
	*hmap_ptr = nullptr;
	return 0;
}

extern "C" int
u_hashmap_u64_find(struct u_hashmap_u64 *hmap, uint64_t key, void **out_item)
{
	auto it = hmap->map.find(key);
	if (it == hmap->map.end()) {
		return -1;
	}
	*out_item = it->second;
	return 0;
}

extern "C" int
u_hashmap_u64_insert(struct u_hashmap_u64 *hmap, uint64_t key, void *value)
{
	try {
		hmap->map.insert_or_assign(key, value);
	} catch (...) {
		// Out of memory: the map is unchanged and the caller must know.
		return -1;
	}
	return 0;
}

extern "C" int
u_hashmap_u64_remove(struct u_hashmap_u64 *hmap, uint64_t key)
{
	hmap->map.erase(key);
	return 0;
}

extern "C" void
u_hashmap_u64_for_each(const struct u_hashmap_u64 *hmap, u_hashmap_u64_foreach_callback cb, void *priv)
{
	if (hmap == nullptr || cb == nullptr) {
		return;
	}
	for (const auto &entry : hmap->map) {
		cb(entry.first, entry.second, priv);
	}
}

extern "C" int
u_hashmap_u64_clear_with_callback(struct u_hashmap_u64 *hmap, u_hashmap_u64_callback cb, void *priv)
{
	// Copy first: the map is already empty while the callbacks run, so they
	// may free the values.
	std::vector<void *> values;
	try {
		values.reserve(hmap->map.size());
	} catch (...) {
		return -1;
	}
	for (const auto &entry : hmap->map) {
		values.push_back(entry.second);
	}

	hmap->map.clear();

	if (cb != nullptr) {
		for (void *value : values) {
			cb(value, priv);
		}
	}
	return 0;
}
