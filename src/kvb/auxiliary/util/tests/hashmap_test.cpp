// u64 -> pointer hash map: lookup, replacement, removal, growth and clearing.
#include "u_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace {

// Fixture that gives each test its own new map and destroys it afterwards; if create does not
// return 0 with a non-null map, the test stops before its body.
struct MapFixture : ::testing::Test
{
	u_hashmap_u64 *map = nullptr;

	void
	SetUp() override
	{
		ASSERT_EQ(u_hashmap_u64_create(&map), 0);
		ASSERT_NE(map, nullptr);
	}
	void
	TearDown() override
	{
		// Destroy takes the holder's address; the lifecycle test below shows it sets the holder
		// back to null.
		u_hashmap_u64_destroy(&map);
	}

	// Every entry as for_each reports it.
	std::map<uint64_t, const void *>
	entries() const
	{
		// Gathers every entry through for_each into an ordered std::map, so a whole map state can
		// be compared with one EXPECT_EQ.
		std::map<uint64_t, const void *> out;
		u_hashmap_u64_for_each(
		    map,
		    [](uint64_t key, const void *value, void *priv) {
			    // The callback is a captureless lambda converted to a plain function pointer, so
			    // the output map has to travel through priv.
			    auto &o = *static_cast<std::map<uint64_t, const void *> *>(priv);
			    // A key reported twice fails the test here instead of silently overwriting the
			    // first value.
			    EXPECT_EQ(o.count(key), 0u) << "key visited twice: " << key;
			    o[key] = value;
		    },
		    &out);
		return out;
	}
};

// Only the addresses of these ints are used, as distinct non-null values indexed by each test.
int g_values[8];

TEST_F(MapFixture, AbsentKeyFailsAndLeavesOutUntouched)
{
	// out starts at a known address, so the check below shows that a failed find (-1) does not
	// write it.
	void *out = &g_values[7];
	EXPECT_EQ(u_hashmap_u64_find(map, 42, &out), -1);
	EXPECT_EQ(out, &g_values[7]);
}

TEST_F(MapFixture, InsertFindReplaceRemove)
{
	struct Step
	{
		const char *what;
		enum { INSERT, REMOVE } op;
		uint64_t key;
		int value; // index into g_values, -1 for none
		// Expected state afterwards.
		std::map<uint64_t, int> expect;
	};
	// Each row applies one operation and lists the whole map afterwards. Removing an absent key,
	// or removing a key twice, still returns 0 and changes nothing. Inserting a present key
	// replaces its value. A null value is stored as an entry, not treated as a removal.
	const Step steps[] = {
	    {"insert 1", Step::INSERT, 1, 0, {{1, 0}}},
	    {"insert key 0", Step::INSERT, 0, 1, {{0, 1}, {1, 0}}},
	    {"insert max key", Step::INSERT, UINT64_MAX, 2, {{0, 1}, {1, 0}, {UINT64_MAX, 2}}},
	    {"replace 1", Step::INSERT, 1, 3, {{0, 1}, {1, 3}, {UINT64_MAX, 2}}},
	    {"replace with NULL", Step::INSERT, 0, -1, {{0, -1}, {1, 3}, {UINT64_MAX, 2}}},
	    {"remove absent", Step::REMOVE, 77, -1, {{0, -1}, {1, 3}, {UINT64_MAX, 2}}},
	    {"remove 1", Step::REMOVE, 1, -1, {{0, -1}, {UINT64_MAX, 2}}},
	    {"remove 1 again", Step::REMOVE, 1, -1, {{0, -1}, {UINT64_MAX, 2}}},
	    {"insert 1 anew", Step::INSERT, 1, 4, {{0, -1}, {1, 4}, {UINT64_MAX, 2}}},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		// A value index of -1 stands for a null pointer, both for the value inserted and in the
		// expected state.
		void *value = s.value < 0 ? nullptr : &g_values[s.value];
		if (s.op == Step::INSERT) {
			EXPECT_EQ(u_hashmap_u64_insert(map, s.key, value), 0);
		} else {
			EXPECT_EQ(u_hashmap_u64_remove(map, s.key), 0);
		}

		std::map<uint64_t, const void *> want;
		for (auto [k, v] : s.expect) {
			want[k] = v < 0 ? nullptr : &g_values[v];
		}
		EXPECT_EQ(entries(), want);
		// Each expected key is also looked up, so an entry holding a null value must still be
		// found with result 0.
		for (auto [k, v] : want) {
			void *out = nullptr;
			EXPECT_EQ(u_hashmap_u64_find(map, k, &out), 0) << "key " << k;
			EXPECT_EQ(out, v) << "key " << k;
		}
	}
}

TEST_F(MapFixture, GrowsAndShrinksWithManyKeys)
{
	// Keys that differ only in high bits, only in low bits, and spread out.
	std::vector<uint64_t> keys;
	// 4000 rounds of three keys give 12000 inserts: i << 40 varies only high bits, while the
	// multiplied key spreads bits across the word.
	for (uint64_t i = 0; i < 4000; i++) {
		keys.push_back(i);
		keys.push_back(i << 40);
		keys.push_back(i * 0x9E3779B97F4A7C15ull + 5000);
	}
	for (uint64_t k : keys) {
		// Each value is the bitwise complement of its key cast to a pointer, so a lookup can check
		// it got its own value without extra storage; key 0 maps to all ones.
		ASSERT_EQ(u_hashmap_u64_insert(map, k, reinterpret_cast<void *>(uintptr_t(~k))), 0);
	}
	// 0 appears twice in the list (0 and 0 << 40).
	EXPECT_EQ(entries().size(), keys.size() - 1);

	for (uint64_t k : keys) {
		void *out = nullptr;
		ASSERT_EQ(u_hashmap_u64_find(map, k, &out), 0) << k;
		ASSERT_EQ(out, reinterpret_cast<void *>(uintptr_t(~k))) << k;
	}

	// Remove every other key; the rest stay findable.
	for (size_t i = 0; i < keys.size(); i += 2) {
		// The even indices hold the plain keys i, including 0. Key 0 << 40 at index 1 is the same
		// key, hence the skip below.
		ASSERT_EQ(u_hashmap_u64_remove(map, keys[i]), 0);
	}
	for (size_t i = 1; i < keys.size(); i += 2) {
		void *out = nullptr;
		if (keys[i] == 0) {
			continue; // removed as keys[0]
		}
		EXPECT_EQ(u_hashmap_u64_find(map, keys[i], &out), 0) << keys[i];
	}
	// Every removed key must now fail with -1.
	for (size_t i = 0; i < keys.size(); i += 2) {
		void *out = nullptr;
		EXPECT_EQ(u_hashmap_u64_find(map, keys[i], &out), -1) << keys[i];
	}
}

// Handed to the clear callback as priv: the map to inspect, every value passed in, and the largest
// entry count seen inside a callback.
struct ClearProbe
{
	u_hashmap_u64 *map;
	std::vector<void *> seen;
	size_t max_entries_during_callback = 0;
};

TEST_F(MapFixture, ClearEmptiesBeforeCallingBackOncePerValue)
{
	std::vector<int *> owned;
	for (uint64_t k = 10; k < 20; k++) {
		int *v = new int(int(k));
		owned.push_back(v);
		ASSERT_EQ(u_hashmap_u64_insert(map, k, v), 0);
	}

	ClearProbe probe{map, {}};
	// Each callback counts the map's entries with for_each and then deletes its value. A maximum
	// of 0 shows that clear empties the map before calling back, so a callback may free values the
	// map no longer holds.
	EXPECT_EQ(u_hashmap_u64_clear_with_callback(
	              map,
	              [](void *value, void *priv) {
		              auto *p = static_cast<ClearProbe *>(priv);
		              size_t n = 0;
		              u_hashmap_u64_for_each(
		                  p->map, [](uint64_t, const void *, void *c) { ++*static_cast<size_t *>(c); }, &n);
		              p->max_entries_during_callback = std::max(p->max_entries_during_callback, n);
		              p->seen.push_back(value);
		              delete static_cast<int *>(value);
	              },
	              &probe),
	          0);

	EXPECT_EQ(probe.max_entries_during_callback, 0u);
	// Sorting both lists checks that each inserted pointer arrives exactly once, in any order.
	std::vector<void *> want(owned.begin(), owned.end());
	std::sort(want.begin(), want.end());
	std::sort(probe.seen.begin(), probe.seen.end());
	EXPECT_EQ(probe.seen, want);
	EXPECT_TRUE(entries().empty());

	// The map stays usable.
	EXPECT_EQ(u_hashmap_u64_insert(map, 3, &g_values[0]), 0);
	EXPECT_EQ(entries().size(), 1u);
}

// Destroy returns 0 for a null holder and for a holder that points to null.
TEST(HashMapLifecycle, DestroyAcceptsEmptyPointersAndClearsTheHolder)
{
	u_hashmap_u64 *none = nullptr;
	EXPECT_EQ(u_hashmap_u64_destroy(&none), 0);
	EXPECT_EQ(u_hashmap_u64_destroy(nullptr), 0);

	u_hashmap_u64 *map = nullptr;
	ASSERT_EQ(u_hashmap_u64_create(&map), 0);
	ASSERT_EQ(u_hashmap_u64_insert(map, 1, &g_values[0]), 0);
	EXPECT_EQ(u_hashmap_u64_destroy(&map), 0);
	EXPECT_EQ(map, nullptr);
}

TEST(HashMapLifecycle, ForEachIgnoresNullMapOrCallback)
{
	u_hashmap_u64 *map = nullptr;
	ASSERT_EQ(u_hashmap_u64_create(&map), 0);
	ASSERT_EQ(u_hashmap_u64_insert(map, 1, &g_values[0]), 0);
	int calls = 0;
	// A null map or a null callback makes for_each do nothing, so calls stays 0.
	u_hashmap_u64_for_each(nullptr, [](uint64_t, const void *, void *c) { ++*static_cast<int *>(c); }, &calls);
	u_hashmap_u64_for_each(map, nullptr, &calls);
	EXPECT_EQ(calls, 0);
	u_hashmap_u64_destroy(&map);
}

} // namespace
