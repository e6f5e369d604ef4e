// List of borrowed strings: order, uniqueness by content, refusals that
// leave the list unchanged, and construction from arrays.
#include "u_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the list's pointer array into a vector, so `EXPECT_EQ` on the result compares addresses
// in order rather than string contents.
std::vector<const char *>
contents(const u_string_list *usl)
{
	const char *const *data = u_string_list_get_data(usl);
	uint32_t n = u_string_list_get_size(usl);
	// The pair of data and size gives the range [data, data + n); an empty list gives an empty
	// vector.
	return std::vector<const char *>(data, data + n);
}

TEST(StringList, AppendKeepsBorrowedPointersInOrder)
{
	// `c` holds the same text as `a` but is a separate array with its own address, so the pointer
	// comparison below can tell the two entries apart.
	static const char a[] = "VK_KHR_swapchain", b[] = "VK_KHR_timeline_semaphore", c[] = "VK_KHR_swapchain";
	u_string_list *usl = u_string_list_create();
	ASSERT_NE(usl, nullptr);
	EXPECT_EQ(u_string_list_get_size(usl), 0u);

	// A return of 1 means the pointer was appended.
	EXPECT_EQ(u_string_list_append(usl, a), 1);
	EXPECT_EQ(u_string_list_append(usl, b), 1);
	// Plain append does not look for duplicates.
	EXPECT_EQ(u_string_list_append(usl, c), 1);

	// The very pointers, not copies.
	EXPECT_EQ(contents(usl), (std::vector<const char *>{a, b, c}));
	// Destroy takes the address of the handle and clears it.
	u_string_list_destroy(&usl);
	EXPECT_EQ(usl, nullptr);
}

TEST(StringList, AppendUniqueComparesContent)
{
	// `prefix` is a prefix of `first` and `first` is a prefix of `longer`. A comparison that
	// stopped at the shorter string's length would wrongly call both of these present.
	std::string first = "XR_KHR_composition_layer_depth";
	std::string same = first;           // equal content, other address
	std::string prefix = "XR_KHR_composition";  // shorter
	std::string longer = first + "_x";  // longer
	u_string_list *usl = u_string_list_create();
	ASSERT_NE(usl, nullptr);

	struct Case
	{
		const char *what;
		const char *str;
		int want;
	};
	// The cases run in order, and each one sees the appends before it. The result is 1 for added
	// and 0 for already present by content. Trace: `first` is added; `same` and `first` again give
	// 0; `prefix` and `longer` are added; `prefix` again gives 0. That leaves three entries.
	const Case cases[] = {
	    {"first", first.c_str(), 1},
	    {"same content, other address", same.c_str(), 0},
	    {"same address", first.c_str(), 0},
	    {"prefix of a present string", prefix.c_str(), 1},
	    {"present string is its prefix", longer.c_str(), 1},
	    {"prefix again", prefix.c_str(), 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(u_string_list_append_unique(usl, c.str), c.want);
	}
	// The kept pointers are the ones from the successful appends: `first.c_str()`, never
	// `same.c_str()`.
	EXPECT_EQ(contents(usl), (std::vector<const char *>{first.c_str(), prefix.c_str(), longer.c_str()}));

	// `contains` also matches by content: `same` is found although its address was never stored.
	EXPECT_TRUE(u_string_list_contains(usl, same.c_str()));
	// A prefix of stored names is not a match, and an empty string is not present.
	EXPECT_FALSE(u_string_list_contains(usl, "XR_KHR"));
	EXPECT_FALSE(u_string_list_contains(usl, ""));
	u_string_list_destroy(&usl);
}

TEST(StringList, RefusalsReturnMinusOneAndChangeNothing)
{
	u_string_list *usl = u_string_list_create();
	ASSERT_EQ(u_string_list_append(usl, "one"), 1);

	// A null string, or a null list, is refused with -1 by both append forms.
	EXPECT_EQ(u_string_list_append(usl, nullptr), -1);
	EXPECT_EQ(u_string_list_append_unique(usl, nullptr), -1);
	EXPECT_EQ(u_string_list_append(nullptr, "x"), -1);
	EXPECT_EQ(u_string_list_append_unique(nullptr, "x"), -1);

	// After the four refusals, the list still holds only its first entry.
	ASSERT_EQ(u_string_list_get_size(usl), 1u);
	EXPECT_STREQ(u_string_list_get_data(usl)[0], "one");
	u_string_list_destroy(&usl);
}

TEST(StringList, CreateFromArray)
{
	static const char *const three[] = {"a", "b", "a"};
	static const char *const null_first[] = {nullptr, "b", "c"};
	static const char *const null_middle[] = {"a", nullptr, "c"};
	static const char *const null_last[] = {"a", "b", nullptr};

	struct Case
	{
		const char *what;
		const char *const *arr;
		uint32_t count;
		bool want_list;
		std::vector<const char *> want;
	};
	// `count` bounds how many elements are read, and duplicates are kept as with plain append. A
	// null array gives an empty list whatever the count. A null element within `count` makes
	// creation return null instead of a partial list. A null at index 2 with count 2 is never
	// read, so that case succeeds.
	const Case cases[] = {
	    {"three, duplicates kept", three, 3, true, {three[0], three[1], three[2]}},
	    {"first two of three", three, 2, true, {three[0], three[1]}},
	    {"count 0", three, 0, true, {}},
	    {"NULL array", nullptr, 5, true, {}},
	    {"NULL array, count 0", nullptr, 0, true, {}},
	    {"NULL first element", null_first, 3, false, {}},
	    {"NULL middle element", null_middle, 3, false, {}},
	    {"NULL last element", null_last, 3, false, {}},
	    {"NULL element beyond count", null_last, 2, true, {null_last[0], null_last[1]}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u_string_list *usl = u_string_list_create_from_array(c.arr, c.count);
		// Failed creations give nothing to destroy, so the loop moves on.
		if (!c.want_list) {
			EXPECT_EQ(usl, nullptr);
			continue;
		}
		ASSERT_NE(usl, nullptr);
		EXPECT_EQ(u_string_list_get_size(usl), c.want.size());
		EXPECT_EQ(contents(usl), c.want);
		u_string_list_destroy(&usl);
	}
}

TEST(StringList, CopyIsIndependent)
{
	static const char *const names[] = {"x", "y"};
	u_string_list *orig = u_string_list_create_from_array(names, 2);
	ASSERT_NE(orig, nullptr);
	// The copy holds the same borrowed pointers, in its own array.
	u_string_list *copy = u_string_list_copy(orig);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(contents(copy), contents(orig));

	// Appending to the copy leaves the original at two entries.
	EXPECT_EQ(u_string_list_append(copy, "z"), 1);
	EXPECT_EQ(u_string_list_get_size(orig), 2u);
	EXPECT_EQ(u_string_list_get_size(copy), 3u);

	// Both lists borrow the static `names`, which outlive either list, so the copy's first two
	// entries stay valid after the original is gone.
	u_string_list_destroy(&orig);
	// The copy does not depend on the original's storage.
	ASSERT_EQ(u_string_list_get_size(copy), 3u);
	EXPECT_EQ(u_string_list_get_data(copy)[0], names[0]);
	EXPECT_EQ(u_string_list_get_data(copy)[1], names[1]);
	EXPECT_STREQ(u_string_list_get_data(copy)[2], "z");
	u_string_list_destroy(&copy);
}

TEST(StringList, NullListQueriesAndDestroy)
{
	// A null list reads as empty: size 0 and no data.
	EXPECT_EQ(u_string_list_get_size(nullptr), 0u);
	EXPECT_EQ(u_string_list_get_data(nullptr), nullptr);

	u_string_list *none = nullptr;
	// Destroy accepts both a handle that is already null and a null handle address.
	u_string_list_destroy(&none);
	u_string_list_destroy(nullptr);
	EXPECT_EQ(none, nullptr);
}

TEST(StringList, GrowsPastManyEntries)
{
	std::vector<std::string> storage;
	// All 3000 strings are built before any `c_str()` is taken. A later `push_back` may reallocate
	// and move the strings, and short ones keep their text inside the object, so earlier pointers
	// would go stale.
	for (int i = 0; i < 3000; i++) {
		storage.push_back("name_" + std::to_string(i));
	}
	u_string_list *usl = u_string_list_create();
	for (const auto &s : storage) {
		// 3000 unique appends force the list's storage to grow many times while its order is kept.
		ASSERT_EQ(u_string_list_append_unique(usl, s.c_str()), 1);
	}
	// Second pass: all present.
	for (const auto &s : storage) {
		// A fresh copy has a new address, so a 0 here shows a content match over the whole grown
		// list.
		std::string again = s;
		ASSERT_EQ(u_string_list_append_unique(usl, again.c_str()), 0);
	}
	ASSERT_EQ(u_string_list_get_size(usl), storage.size());
	for (size_t i = 0; i < storage.size(); i++) {
		// Each entry is still the pointer from the first pass, in insertion order.
		ASSERT_EQ(u_string_list_get_data(usl)[i], storage[i].c_str());
	}
	u_string_list_destroy(&usl);
}

} // namespace
