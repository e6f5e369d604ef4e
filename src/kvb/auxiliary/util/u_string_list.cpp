// Ordered list of borrowed C strings, over std::vector.
#include "u_string_list.h"

#include <cstring>
#include <new>
#include <vector>

// The opaque handle behind the C API: the vector stores the caller's pointers as given, so every
// string must outlive its place in the list.
struct u_string_list
{
	std::vector<const char *> list;
};

namespace {

// Capping the list here keeps the uint32_t cast in u_string_list_get_size from ever truncating.
constexpr size_t max_size = UINT32_MAX;

bool
equal(const char *a, const char *b)
{
	return strcmp(a, b) == 0;
}

// A linear scan with strcmp, so a lookup costs one byte comparison per entry until the first
// match, and str must not be NULL.
bool
contains(const u_string_list &usl, const char *str)
{
	for (const char *entry : usl.list) {
		if (equal(entry, str)) {
			return true;
		}
	}
	return false;
}

// 1 appended, 0 present (unique only), -1 refused: a full list, a NULL
// string or exhausted memory. Nothing changes on 0 and -1.
int
append(u_string_list &usl, const char *str, bool unique)
{
	if (usl.list.size() >= max_size) {
		return -1; // Size limit reached
	}
	if (str == nullptr) {
		return -1; // Cannot pass a null pointer
	}
	if (unique && contains(usl, str)) {
		return 0;
	}
	// push_back can throw while growing. Catching here keeps the exception from crossing the
	// extern "C" boundary, and the vector is left as it was.
	try {
		usl.list.push_back(str);
	} catch (...) {
		return -1;
	}
	return 1;
}

} // namespace

extern "C" struct u_string_list *
u_string_list_create(void)
{
	// The nothrow form yields NULL instead of throwing, matching the C contract.
	return new (std::nothrow) u_string_list;
}

extern "C" struct u_string_list *
u_string_list_create_from_array(const char *const *arr, uint32_t count)
{
	u_string_list *usl = new (std::nothrow) u_string_list;
	// A failed allocation returns NULL here; a NULL array or a count of 0 returns the empty list.
	if (usl == nullptr || arr == nullptr || count == 0) {
		return usl;
	}

	try {
		// Reserving up front means the appends below never reallocate; for example, a count of 3
		// reserves three slots.
		usl->list.reserve(count);
	} catch (...) {
		delete usl;
		return nullptr;
	}

	for (uint32_t i = 0; i < count; i++) {
		// With unique false and count below max_size, only a NULL element is refused, and the
		// whole list is discarded rather than returned partly filled.
		if (append(*usl, arr[i], false) != 1) {
			delete usl;
			return nullptr;
		}
	}
	return usl;
}

extern "C" struct u_string_list *
u_string_list_copy(const struct u_string_list *usl)
{
	u_string_list *copy = new (std::nothrow) u_string_list;
	if (copy == nullptr) {
		return nullptr;
	}
	try {
		// Vector assignment copies only the pointers, so both lists then share the same strings.
		copy->list = usl->list;
	} catch (...) {
		delete copy;
		return nullptr;
	}
	return copy;
}

extern "C" void
u_string_list_destroy(struct u_string_list **list_ptr)
{
	if (list_ptr == nullptr || *list_ptr == nullptr) {
		return;
	}
	delete *list_ptr;
	*list_ptr = nullptr;
}

extern "C" int
u_string_list_append(struct u_string_list *usl, const char *str)
{
	if (usl == nullptr) {
		return -1;
	}
	return append(*usl, str, false);
}

extern "C" int
u_string_list_append_unique(struct u_string_list *usl, const char *str)
{
	if (usl == nullptr) {
		return -1;
	}
	return append(*usl, str, true);
}

extern "C" bool
u_string_list_contains(const struct u_string_list *usl, const char *str)
{
	// Unlike its neighbours this has no NULL check, so usl must be valid.
	return contains(*usl, str);
}

extern "C" const char *const *
u_string_list_get_data(const struct u_string_list *usl)
{
	if (usl == nullptr) {
		return nullptr;
	}
	return usl->list.data();
}

extern "C" uint32_t
u_string_list_get_size(const struct u_string_list *usl)
{
	if (usl == nullptr) {
		return 0;
	}
	return (uint32_t)usl->list.size();
}
