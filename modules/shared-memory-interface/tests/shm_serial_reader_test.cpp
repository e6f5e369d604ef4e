/*
 * Tests parseDeviceSerials on hand-built blocks, and tests DeviceSerialReader against a writer in
 * the same process that makes the block and mutex through the creating calls. Each writer uses
 * Local names carrying a tag and the process id, so tests and concurrent runs do not meet each
 * other's objects. The reader tests cover a writer that appears late, a reader that must not
 * create the block, and a mutex held by another thread. The last test checks that write clips at
 * the block's end.
 */
#include "SharedMemory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Sets the count independently of the slots it fills, so a test can claim more serials than it
// stores. Slot text is copied without a terminator, and the zero fill ends it.
std::vector<uint8_t>
block_with(size_t size, uint8_t count, const std::vector<std::string> &slots)
{
	std::vector<uint8_t> b(size, 0);
	b[0] = count;
	for (size_t i = 0; i < slots.size(); i++) {
		memcpy(&b[1 + i * kDeviceSerialSlotSize], slots[i].data(), slots[i].size());
	}
	return b;
}

TEST(SerialBlock, ParsesCountedSlotsWithinTheirBounds)
{
	const std::string full32(32, 'S'); // no terminating zero in its slot
	// In the fourth case 65 bytes hold 2 slots, so a count of 200 becomes 2. In the fifth, 43
	// bytes hold 1 slot, so a count of 2 becomes 1.
	struct
	{
		const char *label;
		std::vector<uint8_t> block;
		std::vector<std::string> expected;
	} cases[] = {
	    {"no serials", block_with(kDeviceSerialMemorySize, 0, {}), {}},
	    {"two serials at offsets 1 and 33", block_with(kDeviceSerialMemorySize, 2, {"PANEL-A", "PANEL-B2"}),
	     {"PANEL-A", "PANEL-B2"}},
	    {"a slot without a zero ends at its 32 bytes", block_with(kDeviceSerialMemorySize, 2, {full32, "X"}),
	     {full32, "X"}},
	    {"a count beyond the block is cut to the slots it holds", block_with(1 + 2 * 32, 200, {"one", "two"}),
	     {"one", "two"}},
	    {"a short last slot is not read", block_with(1 + 32 + 10, 2, {"only"}), {"only"}},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(parseDeviceSerials(c.block.data(), c.block.size()), c.expected) << c.label;
	}
}

// A writer of its own, as the display service would hold it.
struct writer
{
	std::string memory_name;
	std::string mutex_name;
	std::unique_ptr<SharedMemory> memory;
	std::unique_ptr<SharedMutex> mutex;

	explicit writer(const char *tag)
	{
		const std::string base = std::string("Local\\hvn_serial_test_") + tag + "_" + std::to_string(GetCurrentProcessId());
		memory_name = base + "_memory";
		mutex_name = base + "_mutex";
	}
	void
	open()
	{
		// Until open() runs, neither object exists, which the late-writer and read-only tests rely
		// on.
		memory = createSharedMemory(memory_name, kDeviceSerialMemorySize);
		mutex = createSharedMutex(mutex_name);
	}
	void
	publish(const std::vector<std::string> &serials)
	{
		// Fills a full-size block and copies it whole under the mutex, so a reader never sees a
		// partial update.
		auto b = block_with(kDeviceSerialMemorySize, (uint8_t)serials.size(), serials);
		ASSERT_TRUE(mutex->lock(1000));
		memory->write(b.data());
		mutex->unlock();
	}
};

TEST(SerialReader, NoWriterGivesNoSerialsAndKeepsTryingUntilOneAppears)
{
	writer w("late");
	DeviceSerialReader reader(w.memory_name, w.mutex_name);
	std::vector<std::string> serials = {"kept"};
	// No block exists yet, so the open fails, the handles are reset and the list stays as given.
	EXPECT_FALSE(reader.read(serials, 100));
	EXPECT_EQ(serials, std::vector<std::string>{"kept"}) << "a failed read changed the list";

	w.open();
	w.publish({"P1", "P2"});
	// The same reader succeeds once the writer exists, so the earlier failed open did not stick.
	EXPECT_TRUE(reader.read(serials, 100));
	EXPECT_EQ(serials, (std::vector<std::string>{"P1", "P2"}));
}

TEST(SerialReader, OpensTheBlockReadOnlyAndNeverCreatesIt)
{
	writer w("readonly");
	DeviceSerialReader reader(w.memory_name, w.mutex_name);
	std::vector<std::string> serials;
	EXPECT_FALSE(reader.read(serials, 100));
	// The failed read left nothing behind for a writer to find.
	HANDLE existing = OpenFileMappingA(FILE_MAP_READ, FALSE, w.memory_name.c_str());
	EXPECT_EQ(existing, nullptr) << "the reader created the block";
	if (existing != nullptr) {
		CloseHandle(existing);
	}
	// Both opens throw rather than create, which is why the lookup above still finds nothing.
	EXPECT_THROW(openSharedMemoryReadOnly(w.memory_name, kDeviceSerialMemorySize), std::runtime_error);
	EXPECT_THROW(openSharedMutexForWaiting(w.mutex_name), std::runtime_error);
}

TEST(SerialReader, AMutexHeldElsewhereTimesOutAndKeepsTheOldList)
{
	writer w("held");
	w.open();
	w.publish({"OLD"});
	DeviceSerialReader reader(w.memory_name, w.mutex_name);
	std::vector<std::string> serials;
	ASSERT_TRUE(reader.read(serials, 100));
	w.publish({"NEW"});

	// Another thread of the writer holds the mutex until told to let go.
	std::mutex m;
	std::condition_variable cv;
	bool held = false, release = false;
	// A Windows mutex is owned per thread, so the holder must be a separate thread. On the
	// reader's own thread the wait would take the mutex again recursively instead of timing out.
	std::thread holder([&] {
		ASSERT_TRUE(w.mutex->lock(1000));
		{
			std::lock_guard<std::mutex> l(m);
			held = true;
		}
		cv.notify_all();
		std::unique_lock<std::mutex> l(m);
		cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
		w.mutex->unlock();
	});
	{
		std::unique_lock<std::mutex> l(m);
		ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
	}
	// The reader's 200 ms wait expires while the holder keeps the mutex.
	EXPECT_FALSE(reader.read(serials, 200)) << "the read did not give up";
	EXPECT_EQ(serials, std::vector<std::string>{"OLD"});
	{
		std::lock_guard<std::mutex> l(m);
		release = true;
	}
	cv.notify_all();
	holder.join();
	// After the release, the reader's cached handles still work and see the second publish.
	EXPECT_TRUE(reader.read(serials, 1000));
	EXPECT_EQ(serials, std::vector<std::string>{"NEW"});
}

TEST(SharedMemoryWrite, AWritePastTheEndIsCutAtTheEnd)
{
	const std::string name = "Local\\hvn_shm_cut_" + std::to_string(GetCurrentProcessId());
	// A fresh page-backed mapping starts zero-filled, so the zeros checked below mean untouched
	// bytes.
	auto memory = createSharedMemory(name, 16);
	ASSERT_EQ(memory->size(), 16u);
	const uint8_t ones[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
	                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
	memory->write(ones, 8, 12); // 4 bytes fit
	void *view = nullptr;
	memory->data(&view);
	const uint8_t *bytes = (const uint8_t *)view;
	// Byte 11 stays zero because the clipped write covered only bytes 12 to 15.
	EXPECT_EQ(bytes[11], 0);
	EXPECT_EQ(bytes[12], 1);
	EXPECT_EQ(bytes[15], 1);
	memory->write(ones, 4, 100); // nothing fits: nothing written, no crash
	// Offset 100 is past the 16-byte end, so write returns before copying anything.
	EXPECT_EQ(bytes[0], 0);
}

} // namespace
