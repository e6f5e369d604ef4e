// String-keyed hash set of caller-owned items, over std::unordered_map. Keys
// are copies of the items' texts, so replacing or freeing an item never
// leaves the set with a dangling key.
#include "u_hashset.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct text_hash
{
	using is_transparent = void;

	size_t
	operator()(std::string_view text) const noexcept
	{
		return std::hash<std::string_view>{}(text);
	}
};

std::string_view
item_text(const u_hashset_item *item)
{
	return std::string_view(item->text, (size_t)item->length);
}

} // namespace

struct u_hashset
{
	// std::equal_to<> compares std::string and std::string_view by length
	// and bytes, embedded NUL bytes included.
	std::unordered_map<std::string, u_hashset_item *, text_hash, std::equal_to<>> map;
};

extern "C" int
u_hashset_create(struct u_hashset **out_hashset)
{
	*out_hashset = new (std::nothrow) u_hashset;
	return 0;
}

extern "C" int
u_hashset_destroy(struct u_hashset **hs_ptr)
{
	if (hs_ptr == nullptr || *hs_ptr == nullptr) {
		return 0;
	}
	delete *hs_ptr;
	*hs_ptr = nullptr;
	return 0;
}

extern "C" int
u_hashset_find_str(struct u_hashset *hs, const char *text, uint64_t length, struct u_hashset_item **out_item)
{
	auto it = hs->map.find(std::string_view(text, (size_t)length));
	if (it == hs->map.end()) {
		return -1;
	}
	*out_item = it->second;
	return 0;
}

extern "C" int
u_hashset_find_cstr(struct u_hashset *hs, const char *text, struct u_hashset_item **out_item)
{
	return u_hashset_find_str(hs, text, strlen(text), out_item);
}

extern "C" int
u_hashset_add_cstr(struct u_hashset *hs, const char *text, struct u_hashset_item **out_item)
{
	size_t length = strlen(text);

	struct u_hashset_item *existing = nullptr;
	if (u_hashset_find_str(hs, text, length, &existing) == 0) {
		return -1;
	}

	auto *item = static_cast<u_hashset_item *>(calloc(1, sizeof(u_hashset_item) + length + 1));
	if (item == nullptr) {
		return -1;
	}
	item->length = length;
	memcpy(item->text, text, length);
	item->text[length] = '\0';

	if (u_hashset_add_item(hs, item) != 0) {
		free(item);
		return -1;
	}

	*out_item = item;
	return 0;
}

extern "C" int
u_hashset_add_item(struct u_hashset *hs, struct u_hashset_item *item)
{
	try {
		auto text = item_text(item);
		auto it = hs->map.find(text);
		if (it != hs->map.end()) {
			it->second = item;
		} else {
			hs->map.emplace(std::string(text), item);
		}
	} catch (...) {
		// Out of memory: the set is unchanged and the caller must know.
		return -1;
	}
	return 0;
}

extern "C" int
u_hashset_remove_item(struct u_hashset *hs, struct u_hashset_item *item)
{
	auto it = hs->map.find(item_text(item));
	if (it != hs->map.end()) {
		hs->map.erase(it);
	}
	return 0;
}

extern "C" int
u_hashset_clear_with_callback(struct u_hashset *hs, u_hashset_callback cb, void *priv)
{
	// Copy first: the set is already empty while the callbacks run, so they
	// may free the items.
	std::vector<u_hashset_item *> items;
	try {
		items.reserve(hs->map.size());
	} catch (...) {
		return -1;
	}
	for (const auto &entry : hs->map) {
		items.push_back(entry.second);
	}

	hs->map.clear();

	if (cb != nullptr) {
		for (u_hashset_item *item : items) {
			cb(item, priv);
		}
	}
	return 0;
}
