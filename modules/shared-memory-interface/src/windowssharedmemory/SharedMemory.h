// Named shared memory and a named mutex shared with other processes, and the
// reader of the panel serial block that the maker's display service
// publishes. Logs through glog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SharedMemory
{
public:
	virtual ~SharedMemory() = default;
	// Copies `length` bytes to `offset`; a write past the end of the block is
	// logged and cut at the end.
	virtual void
	write(const void *source, size_t length, size_t offset) = 0;
	// Copies the block's whole size from `source`.
	virtual void
	write(const void *source) = 0;
	// The mapped view (stored into *view and returned).
	virtual void *
	data(void **view) = 0;
	// Size of the block in bytes.
	virtual uint64_t
	size() const = 0;
	// Whether the view can be written.
	virtual bool
	writable() const = 0;
};

class SharedMutex
{
public:
	virtual ~SharedMutex() = default;
	// Waits at most `timeout_ms` for the mutex; false on time-out or error.
	virtual bool
	lock(uint32_t timeout_ms) = 0;
	virtual void
	unlock() = 0;
};

// Creates the named block (or connects to an existing one); throws
// std::runtime_error when it can be neither created nor opened.
std::unique_ptr<SharedMemory>
createSharedMemory(const std::string &name, uint64_t size);
// Creates the named mutex (or connects to an existing one); throws
// std::runtime_error on failure.
std::unique_ptr<SharedMutex>
createSharedMutex(const std::string &name);

// Opens an existing block for reading only, never creating it; throws
// std::runtime_error when it does not exist or cannot be mapped.
std::unique_ptr<SharedMemory>
openSharedMemoryReadOnly(const std::string &name, uint64_t size);
// Opens an existing mutex for waiting only (synchronise access), never
// creating it; throws std::runtime_error when it does not exist.
std::unique_ptr<SharedMutex>
openSharedMutexForWaiting(const std::string &name);

// The serial block: a count byte, then 32-byte slots of ASCII serials.
constexpr const char *kDeviceSerialMemoryName = "Global\\sharedDeviceSerialMemory";
constexpr const char *kDeviceSerialMutexName = "Global\\sharedDeviceSerialMutex";
constexpr uint64_t kDeviceSerialMemorySize = 8161;
constexpr size_t kDeviceSerialSlotSize = 32;

// Parses a serial block of `size` bytes: the count is clamped to the slots
// the block holds, and each slot is read up to its first zero byte or its
// 32 bytes.
std::vector<std::string>
parseDeviceSerials(const uint8_t *block, size_t size);

// Reads a serial block another process writes. Opens the block read-only and
// its mutex for waiting on first use, and again after a failure (no writer
// yet means no serials; the next read tries again); never creates either.
class DeviceSerialReader
{
public:
	DeviceSerialReader(std::string memory_name, std::string mutex_name, uint64_t size = kDeviceSerialMemorySize);
	// Reads the serials into `serials`, waiting at most `timeout_ms` for the
	// mutex. On any failure returns false and leaves `serials` as it was.
	bool
	read(std::vector<std::string> &serials, uint32_t timeout_ms);

private:
	std::mutex mutex_;
	std::string memory_name_;
	std::string mutex_name_;
	uint64_t size_;
	std::unique_ptr<SharedMemory> block_;
	std::unique_ptr<SharedMutex> lock_;
};

// The panel serials the maker's display service publishes, through one
// reader shared by every weaver of the process.
bool
readDeviceSerials(std::vector<std::string> &serials, uint32_t timeout_ms);
