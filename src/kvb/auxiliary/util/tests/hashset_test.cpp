// String-keyed hash set: exact byte keys, add/replace/remove, owner-embedded
// items and clearing.
#include "u_hashset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture with a new set per test. to_free gathers items made by the test or returned by add_cstr,
// and TearDown frees them.
struct SetFixture : ::testing::Test
{
	u_hashset *set = nullptr;
	std::vector<void *> to_free;

	void
	SetUp() override
	{
		ASSERT_EQ(u_hashset_create(&set), 0);
		ASSERT_NE(set, nullptr);
	}
	void
	TearDown() override
	{
		// The set is destroyed before the items are freed, so no item it still references is
		// released while it exists.
		u_hashset_destroy(&set);
		for (void *p : to_free) {
			free(p);
		}
	}

	// A caller-made item holding `len` bytes of `text` (may contain NULs).
	u_hashset_item *
	make_item(const char *text, size_t len, uint64_t hash = 0)
	{
		// The text bytes follow the item header, plus one terminator that calloc leaves zero. For
		// len 4, that is the header plus 5 bytes.
		auto *item = static_cast<u_hashset_item *>(calloc(1, sizeof(u_hashset_item) + len + 1));
		item->hash = hash;
		item->length = len;
		memcpy(item->text, text, len);
		to_free.push_back(item);
		return item;
	}
};

TEST_F(SetFixture, AddCstrMakesAZeroHashedTerminatedItem)
{
	// Covers the empty string and multibyte UTF-8, whose length counts bytes, not characters.
	const char *texts[] = {"", "a", "/user/hand/left", "a longer path with spaces and 🎮 bytes"};
	for (const char *text : texts) {
		SCOPED_TRACE(text);
		u_hashset_item *item = nullptr;
		ASSERT_EQ(u_hashset_add_cstr(set, text, &item), 0);
		ASSERT_NE(item, nullptr);
		// add_cstr hands the item it made to the caller, and TearDown releases it.
		to_free.push_back(item);

		// Items made from C strings carry hash 0 and a NUL right after their length bytes.
		EXPECT_EQ(item->hash, 0u);
		EXPECT_EQ(item->length, strlen(text));
		EXPECT_EQ(std::string(item->text, item->length), text);
		EXPECT_EQ(item->text[item->length], '\0');

		u_hashset_item *found = nullptr;
		EXPECT_EQ(u_hashset_find_cstr(set, text, &found), 0);
		EXPECT_EQ(found, item);
	}
}

TEST_F(SetFixture, AddCstrOfPresentTextFailsAndKeepsTheFirstItem)
{
	u_hashset_item *first = nullptr;
	ASSERT_EQ(u_hashset_add_cstr(set, "/interaction_profiles/khr/simple_controller", &first), 0);
	to_free.push_back(first);

	// Same content at another address.
	std::string copy = "/interaction_profiles/khr/simple_controller";
	// The sentinel 0x1 shows that a failed add (-1) leaves the out pointer unwritten.
	u_hashset_item *second = reinterpret_cast<u_hashset_item *>(0x1);
	EXPECT_EQ(u_hashset_add_cstr(set, copy.c_str(), &second), -1);
	EXPECT_EQ(second, reinterpret_cast<u_hashset_item *>(0x1));

	u_hashset_item *found = nullptr;
	EXPECT_EQ(u_hashset_find_cstr(set, copy.c_str(), &found), 0);
	EXPECT_EQ(found, first);
}

TEST_F(SetFixture, FindComparesLengthAndEveryByte)
{
	// Three keys share the prefix "ab". Two differ only in the byte after an embedded NUL, and one
	// is the bare prefix, so a match must weigh the full length and every byte.
	u_hashset_item *abc = make_item("ab\0c", 4);
	u_hashset_item *abd = make_item("ab\0d", 4);
	u_hashset_item *ab = make_item("ab", 2);
	ASSERT_EQ(u_hashset_add_item(set, abc), 0);
	ASSERT_EQ(u_hashset_add_item(set, abd), 0);
	ASSERT_EQ(u_hashset_add_item(set, ab), 0);

	struct Case
	{
		const char *what;
		const char *text;
		size_t len;
		u_hashset_item *want; // nullptr: absent
	};
	// Each lookup passes an explicit length; the absent rows expect -1 and the 0x1 sentinel left
	// in place.
	const Case cases[] = {
	    {"bytes after NUL: c", "ab\0c", 4, abc},
	    {"bytes after NUL: d", "ab\0d", 4, abd},
	    {"prefix before NUL", "ab", 2, ab},
	    {"longer key, same prefix", "ab\0cx", 5, nullptr},
	    {"shorter key", "a", 1, nullptr},
	    {"same length, other byte", "ab\0e", 4, nullptr},
	    {"empty", "", 0, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u_hashset_item *out = reinterpret_cast<u_hashset_item *>(0x1);
		if (c.want == nullptr) {
			EXPECT_EQ(u_hashset_find_str(set, c.text, c.len, &out), -1);
			EXPECT_EQ(out, reinterpret_cast<u_hashset_item *>(0x1));
		} else {
			EXPECT_EQ(u_hashset_find_str(set, c.text, c.len, &out), 0);
			EXPECT_EQ(out, c.want);
		}
	}
	// The C-string lookup stops at the first NUL.
	u_hashset_item *out = nullptr;
	// So "ab\0c" finds the two-byte item ab, not abc.
	EXPECT_EQ(u_hashset_find_cstr(set, "ab\0c", &out), 0);
	EXPECT_EQ(out, ab);
}

TEST_F(SetFixture, AddItemWithPresentTextReplacesAndOldItemMayBeFreed)
{
	// The old item is released by its owner right after the replacement;
	// the set must not keep pointing into it.
	auto *old_item = static_cast<u_hashset_item *>(calloc(1, sizeof(u_hashset_item) + 6));
	old_item->length = 5;
	memcpy(old_item->text, "/head", 5);
	ASSERT_EQ(u_hashset_add_item(set, old_item), 0);

	u_hashset_item *new_item = make_item("/head", 5);
	// Adding an item whose text is already stored succeeds and replaces the stored item, unlike
	// add_cstr, which refuses present text.
	ASSERT_EQ(u_hashset_add_item(set, new_item), 0);
	// Filling the old item with 0xAB before freeing it garbles its length and text, so the find
	// below would fail if the set still read them.
	memset(old_item, 0xAB, sizeof(u_hashset_item) + 6);
	free(old_item);

	u_hashset_item *out = nullptr;
	EXPECT_EQ(u_hashset_find_cstr(set, "/head", &out), 0);
	EXPECT_EQ(out, new_item);

	// One entry only.
	std::vector<u_hashset_item *> all;
	// Clearing reports every stored item once; a single item shows the replacement added no second
	// entry.
	u_hashset_clear_with_callback(
	    set, [](u_hashset_item *item, void *priv) { static_cast<std::vector<u_hashset_item *> *>(priv)->push_back(item); },
	    &all);
	EXPECT_EQ(all, std::vector<u_hashset_item *>{new_item});
}

TEST_F(SetFixture, RemoveByEqualTextAndAbsentRemoveIsFine)
{
	u_hashset_item *stored = make_item("/user/head", 10);
	ASSERT_EQ(u_hashset_add_item(set, stored), 0);

	u_hashset_item *absent = make_item("/user/foot", 10);
	// Removing text that is not present still returns 0.
	EXPECT_EQ(u_hashset_remove_item(set, absent), 0);

	// Another item with the same text removes the stored entry.
	u_hashset_item *twin = make_item("/user/head", 10);
	// Removal matches by text, not by the item's address.
	EXPECT_EQ(u_hashset_remove_item(set, twin), 0);
	u_hashset_item *out = nullptr;
	EXPECT_EQ(u_hashset_find_cstr(set, "/user/head", &out), -1);

	// The stored item itself is untouched and can be added again.
	EXPECT_EQ(stored->length, 10u);
	EXPECT_EQ(u_hashset_add_item(set, stored), 0);
	EXPECT_EQ(u_hashset_find_cstr(set, "/user/head", &out), 0);
	EXPECT_EQ(out, stored);
}

// An owner that embeds the item at the end of its record and keeps its own
// hash in the item's hash word, then finds its record from the item.
struct PathRecord
{
	// The item must be the last member: its text runs past the end of the struct into the extra
	// bytes allocated below.
	uint32_t id;
	u_hashset_item item;
};

TEST_F(SetFixture, OwnerEmbeddedItemKeepsItsHashWordAndIsFoundAgain)
{
	const char text[] = "/user/hand/right/input/trigger";
	size_t len = sizeof(text) - 1;
	// One allocation holds the record, the text and its NUL: sizeof(PathRecord) + 30 + 1 here.
	auto *rec = static_cast<PathRecord *>(calloc(1, sizeof(PathRecord) + len + 1));
	to_free.push_back(rec);
	rec->id = 7;
	// A nonzero hash chosen by the owner; the test checks that the set returns it unchanged.
	rec->item.hash = 0x1234567890ABCDEFull;
	rec->item.length = len;
	memcpy(rec->item.text, text, len + 1);

	ASSERT_EQ(u_hashset_add_item(set, &rec->item), 0);
	u_hashset_item *out = nullptr;
	ASSERT_EQ(u_hashset_find_str(set, text, len, &out), 0);
	// Subtracting the member offset from the returned item gives back the enclosing record. This
	// works because the set returns the very item that was added, not a copy.
	auto *back = reinterpret_cast<PathRecord *>(reinterpret_cast<char *>(out) - offsetof(PathRecord, item));
	EXPECT_EQ(back, rec);
	EXPECT_EQ(back->id, 7u);
	EXPECT_EQ(out->hash, 0x1234567890ABCDEFull);
}

TEST_F(SetFixture, ManyEntriesGrowAndClearFreesThemAll)
{
	std::vector<std::string> texts;
	// Texts "/path/i" get "/x" appended when i is not a multiple of 3, giving 5000 distinct keys
	// of mixed lengths.
	for (int i = 0; i < 5000; i++) {
		texts.push_back("/path/" + std::to_string(i) + (i % 3 ? "/x" : ""));
	}
	for (const auto &t : texts) {
		u_hashset_item *item = nullptr;
		ASSERT_EQ(u_hashset_add_cstr(set, t.c_str(), &item), 0) << t;
	}
	for (const auto &t : texts) {
		u_hashset_item *item = nullptr;
		ASSERT_EQ(u_hashset_find_str(set, t.data(), t.size(), &item), 0) << t;
		ASSERT_EQ(std::string(item->text, item->length), t);
	}

	// Carries the set into the clear callback, to check that no item is still findable while
	// callbacks run, and counts the calls.
	struct Probe
	{
		u_hashset *set;
		size_t calls = 0;
		bool set_was_empty = true;
	} probe{set};
	EXPECT_EQ(u_hashset_clear_with_callback(
	              set,
	              [](u_hashset_item *item, void *priv) {
		              auto *p = static_cast<Probe *>(priv);
		              u_hashset_item *out = nullptr;
		              // The set is already empty: the item's own text is gone.
		              if (u_hashset_find_str(p->set, item->text, item->length, &out) == 0) {
			              p->set_was_empty = false;
		              }
		              p->calls++;
		              // Each item add_cstr returned is released here, one call per entry, so calls
		              // must equal the 5000 texts.
		              free(item);
	              },
	              &probe),
	          0);
	EXPECT_EQ(probe.calls, texts.size());
	EXPECT_TRUE(probe.set_was_empty);
}

// Destroy returns 0 for a null holder or a null set, and clears a live holder to null.
TEST(HashSetLifecycle, DestroyAcceptsEmptyPointersAndClearsTheHolder)
{
	u_hashset *none = nullptr;
	EXPECT_EQ(u_hashset_destroy(&none), 0);
	EXPECT_EQ(u_hashset_destroy(nullptr), 0);

	u_hashset *set = nullptr;
	ASSERT_EQ(u_hashset_create(&set), 0);
	EXPECT_EQ(u_hashset_destroy(&set), 0);
	EXPECT_EQ(set, nullptr);
}

} // namespace
