// Unique ids and the application-partition tier flag: first values in a
// fresh process, and concurrent use.
#include "u_app_partition_tier.h"
#include "u_limited_unique_id.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Must stay the first test of this executable: nothing else in the process
// has taken an id or touched the flag yet.
TEST(ProcessState, FirstValuesOfTheProcess)
{
	EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_UNDECIDED);
	EXPECT_EQ(u_limited_unique_id_get(), 1u);
	EXPECT_EQ(u_limited_unique_id_get(), 2u);
}

TEST(UniqueId, ConcurrentCallersNeverShareAnId)
{
	constexpr int threads = 8, per_thread = 20000;
	uint64_t before = u_limited_unique_id_get();

	std::vector<std::vector<uint64_t>> got(threads);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([&got, t] {
			got[t].reserve(per_thread);
			for (int i = 0; i < per_thread; i++) {
				got[t].push_back(u_limited_unique_id_get());
			}
		});
	}
	for (auto &th : pool) {
		th.join();
	}

	std::vector<uint64_t> all;
	for (auto &v : got) {
		// Each thread sees its own ids rising.
		EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
		all.insert(all.end(), v.begin(), v.end());
	}
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
	// No gaps either: exactly the ids after `before`.
	ASSERT_EQ(all.size(), size_t(threads) * per_thread);
	EXPECT_EQ(all.front(), before + 1);
	EXPECT_EQ(all.back(), before + all.size());
}

// Plug-ins and tools import the id source by name from the runtime library,
// which is built into the same folder as this test.
TEST(UniqueId, ExportedByNameFromTheRuntimeLibrary)
{
	HMODULE dll = LoadLibraryW(L"HalvornClient.dll");
	ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
	using get_fn = uint64_t (*)(void);
	auto get = reinterpret_cast<get_fn>(reinterpret_cast<void *>(GetProcAddress(dll, "u_limited_unique_id_get")));
	ASSERT_NE(get, nullptr) << "u_limited_unique_id_get is not exported by name";
	uint64_t a = get();
	uint64_t b = get();
	EXPECT_GE(a, 1u);
	EXPECT_EQ(b, a + 1);
	FreeLibrary(dll);
}

TEST(AppPartitionTier, StoresAndLoads)
{
	const int32_t values[] = {U_APP_PARTITION_TIER_ACTIVE, U_APP_PARTITION_TIER_REFUSED,
	                          U_APP_PARTITION_TIER_UNDECIDED, U_APP_PARTITION_TIER_REFUSED};
	for (int32_t v : values) {
		u_app_partition_set_tier(v);
		EXPECT_EQ(u_app_partition_get_tier(), v);
	}

	// A value written on one thread is seen on another.
	u_app_partition_set_tier(U_APP_PARTITION_TIER_UNDECIDED);
	std::thread writer([] { u_app_partition_set_tier(U_APP_PARTITION_TIER_ACTIVE); });
	writer.join();
	EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_ACTIVE);
}

} // namespace
