/*
 * Implements the shared-memory interface over Windows named file mappings and named mutexes, and
 * builds the serial reader on top of them. Objects this process creates get their descriptor from
 * security_attributes. The read-only and wait-only opens never create anything and throw when the
 * named object is absent. DeviceSerialReader opens its block and mutex lazily and holds the mutex
 * only while parseDeviceSerials copies the block into strings. After a failed open it drops both
 * handles, so the next read starts again from scratch. readDeviceSerials sends every caller
 * through one process-wide reader.
 */
#include "SharedMemory.h"

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

// Guests and anonymous users denied; authenticated users and
// administrators allowed. Used for the objects this process creates.
const wchar_t *const kSecurity = L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GA;;;AU)(A;OICI;GA;;;BA)";

class security_attributes
{
public:
	// If the string cannot be converted, lpSecurityDescriptor stays null and the created object
	// gets default security instead of the descriptor above.
	security_attributes()
	{
		attrs_.nLength = sizeof(attrs_);
		attrs_.bInheritHandle = FALSE;
		attrs_.lpSecurityDescriptor = nullptr;
		if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kSecurity, SDDL_REVISION_1, &descriptor_,
		                                                         nullptr)) {
			attrs_.lpSecurityDescriptor = descriptor_;
		}
	}
	// The descriptor was allocated by the conversion call, so LocalFree releases it. Callers keep
	// the object on the stack only for the duration of the create call that reads it.
	~security_attributes()
	{
		if (descriptor_ != nullptr) {
			LocalFree(descriptor_);
		}
	}
	SECURITY_ATTRIBUTES *
	get()
	{
		return &attrs_;
	}

private:
	SECURITY_ATTRIBUTES attrs_ = {};
	PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Appends the Win32 error code in parentheses, e.g. what "X" and error 5 give "X (5)".
std::string
error_text(const char *what, DWORD error)
{
	return std::string(what) + " (" + std::to_string(error) + ")";
}

class WindowsSharedMemory : public SharedMemory
{
public:
	// Creates or connects; `read_only_open` opens an existing block for
	// reading only and never creates one.
	WindowsSharedMemory(const std::string &name, uint64_t size, bool read_only_open) : size_(size)
	{
		// The view's access must not exceed what the mapping handle was opened with. So a fallback
		// below that obtains lesser access lowers this too.
		DWORD map_access = FILE_MAP_ALL_ACCESS;
		if (read_only_open) {
			mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
			if (mapping_ == nullptr) {
				throw std::runtime_error(
				    error_text("Shared memory can not be created / accessed!", GetLastError()));
			}
			map_access = FILE_MAP_READ;
			writable_ = false;
		} else {
			security_attributes sa;
			// The size is split into its high and low 32-bit halves. If a mapping of this name
			// already exists, the call returns a handle to it and sets ERROR_ALREADY_EXISTS.
			mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, sa.get(), PAGE_READWRITE,
			                              (DWORD)(size >> 32), (DWORD)size, name.c_str());
			// Read at once, before the logging below can change the last error.
			const DWORD error = GetLastError();
			if (mapping_ != nullptr) {
				if (error == ERROR_ALREADY_EXISTS) {
					LOG(INFO) << "Connected to existing memory (expected size: " << size << ")";
				} else if (error != ERROR_SUCCESS) {
					LOG(WARNING) << "An error occurred after CreateFileMapping but a handle was "
					                "succesfully retrieved ("
					             << error << ")";
				} else {
					LOG(INFO) << "Succesful shared memory creation (size: " << size << ")";
				}
			} else if ((mapping_ = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str())) != nullptr) {
				LOG(INFO) << "Connected to existing memory using OpenFileMapping (expected size: " << size
				          << ")";
				map_access = FILE_MAP_WRITE;
			} else if ((mapping_ = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str())) != nullptr) {
				LOG(INFO) << "Connected to existing memory using OpenFileMapping with FILE_MAP_READ "
				             "access only (expected size: "
				          << size << ")";
				map_access = FILE_MAP_READ;
				writable_ = false;
			} else {
				throw std::runtime_error(
				    error_text("Shared memory can not be created / accessed!", GetLastError()));
			}
		}
		// Maps size bytes from offset 0. On failure the mapping handle is closed here, because the
		// destructor does not run for a constructor that throws.
		view_ = MapViewOfFile(mapping_, map_access, 0, 0, (SIZE_T)size);
		if (view_ == nullptr) {
			const DWORD error = GetLastError();
			CloseHandle(mapping_);
			throw std::runtime_error(error_text("Shared memory can not be viewed!", error));
		}
	}

	~WindowsSharedMemory() override
	{
		UnmapViewOfFile(view_);
		CloseHandle(mapping_);
	}

	void
	write(const void *source, size_t length, size_t offset) override
	{
		if (!writable_) {
			LOG(WARNING) << "Attempt to write to read-only shared memory!";
			return;
		}
		// Checked as length > size_ - offset rather than offset + length > size_, so large values
		// cannot wrap. E.g. size 16, offset 12, length 8: 8 > 4, so 4 bytes are copied. An offset
		// at or past the end copies nothing.
		if (offset > size_ || length > size_ - offset) {
			LOG(WARNING) << "Attempt to write outside the previously defined bounds of the shared memory object!";
			if (offset >= size_) {
				return;
			}
			length = (size_t)(size_ - offset);
		}
		memcpy((uint8_t *)view_ + offset, source, length);
	}

	void
	write(const void *source) override
	{
		write(source, (size_t)size_, 0);
	}

	void *
	data(void **view) override
	{
		*view = view_;
		return view_;
	}

	uint64_t
	size() const override
	{
		return size_;
	}

	bool
	writable() const override
	{
		return writable_;
	}

private:
	uint64_t size_;
	HANDLE mapping_ = nullptr;
	void *view_ = nullptr;
	bool writable_ = true;
};

class WindowsSharedMutex : public SharedMutex
{
public:
	WindowsSharedMutex(const std::string &name, bool wait_only_open)
	{
		if (wait_only_open) {
			// Only SYNCHRONIZE access is requested, and creation is never attempted on this path.
			mutex_ = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
			if (mutex_ == nullptr) {
				throw std::runtime_error(
				    error_text("Shared mutex can not be created / accessed!", GetLastError()));
			}
			return;
		}
		security_attributes sa;
		mutex_ = CreateMutexA(sa.get(), FALSE, name.c_str());
		const DWORD error = GetLastError();
		if (mutex_ != nullptr) {
			if (error == ERROR_ALREADY_EXISTS) {
				LOG(INFO) << "Connected to existing mutex";
			} else if (error != ERROR_SUCCESS) {
				LOG(WARNING) << "An error occurred after CreateMutex but a handle was succesfully retrieved ("
				             << error << ")";
			} else {
				LOG(INFO) << "Succesful shared mutex creation";
			}
			return;
		}
		mutex_ = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
		if (mutex_ == nullptr) {
			throw std::runtime_error(error_text("Shared mutex can not be created / accessed!", GetLastError()));
		}
		LOG(INFO) << "Connected to existing mutex using OpenMutex";
	}

	~WindowsSharedMutex() override
	{
		CloseHandle(mutex_);
	}

	// A time-out or WAIT_FAILED reports false, and the caller must then not call unlock.
	bool
	lock(uint32_t timeout_ms) override
	{
		// An abandoned mutex is ours now; its block may be half written,
		// which the reader's bounds tolerate.
		const DWORD r = WaitForSingleObject(mutex_, timeout_ms);
		return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
	}

	void
	unlock() override
	{
		// ReleaseMutex fails when the calling thread does not own the mutex, so unlock must come
		// from the thread that locked.
		if (!ReleaseMutex(mutex_)) {
			LOG(WARNING) << "Unable to release mutex! (" << GetLastError() << ")";
		}
	}

private:
	HANDLE mutex_ = nullptr;
};

} // namespace

std::unique_ptr<SharedMemory>
createSharedMemory(const std::string &name, uint64_t size)
{
	return std::make_unique<WindowsSharedMemory>(name, size, false);
}

std::unique_ptr<SharedMutex>
createSharedMutex(const std::string &name)
{
	return std::make_unique<WindowsSharedMutex>(name, false);
}

std::unique_ptr<SharedMemory>
openSharedMemoryReadOnly(const std::string &name, uint64_t size)
{
	return std::make_unique<WindowsSharedMemory>(name, size, true);
}

std::unique_ptr<SharedMutex>
openSharedMutexForWaiting(const std::string &name)
{
	return std::make_unique<WindowsSharedMutex>(name, true);
}

std::vector<std::string>
parseDeviceSerials(const uint8_t *block, size_t size)
{
	std::vector<std::string> serials;
	if (block == nullptr || size == 0) {
		return serials;
	}
	// room counts the whole 32-byte slots after the count byte. A 65-byte block gives (65-1)/32 =
	// 2 and a 43-byte block gives 1, so a trailing partial slot is never read.
	const size_t room = (size - 1) / kDeviceSerialSlotSize;
	const size_t count = std::min<size_t>(block[0], room);
	for (size_t i = 0; i < count; i++) {
		const char *slot = (const char *)block + 1 + i * kDeviceSerialSlotSize;
		// memchr stays inside the slot; a slot with no zero byte yields all 32 bytes.
		const void *end = memchr(slot, 0, kDeviceSerialSlotSize);
		const size_t length = end != nullptr ? (size_t)((const char *)end - slot) : kDeviceSerialSlotSize;
		serials.emplace_back(slot, length);
	}
	return serials;
}

DeviceSerialReader::DeviceSerialReader(std::string memory_name, std::string mutex_name, uint64_t size)
    : memory_name_(std::move(memory_name)), mutex_name_(std::move(mutex_name)), size_(size)
{
}

bool
DeviceSerialReader::read(std::vector<std::string> &serials, uint32_t timeout_ms)
{
	// Serialises threads that share one reader, such as the process-wide one, since the handles
	// below are created lazily.
	std::lock_guard<std::mutex> guard(mutex_);
	try {
		if (!block_) {
			block_ = openSharedMemoryReadOnly(memory_name_, size_);
		}
		if (!lock_) {
			lock_ = openSharedMutexForWaiting(mutex_name_);
		}
	} catch (const std::exception &) {
		// Both handles are dropped even if only one open failed, so the next read reopens the
		// pair.
		block_.reset();
		lock_.reset();
		return false;
	}
	// A time-out returns before serials is touched.
	if (!lock_->lock(timeout_ms)) {
		return false;
	}
	bool ok = false;
	// The parse allocates strings and can throw. serials is assigned only after the whole vector
	// is built, and the mutex is released on every path below.
	try {
		void *view = nullptr;
		block_->data(&view);
		serials = parseDeviceSerials((const uint8_t *)view, (size_t)block_->size());
		ok = true;
	} catch (...) {
	}
	lock_->unlock();
	return ok;
}

bool
readDeviceSerials(std::vector<std::string> &serials, uint32_t timeout_ms)
{
	// Constructed on the first call with thread-safe static initialisation; it touches no shared
	// object until read runs.
	static DeviceSerialReader reader(kDeviceSerialMemoryName, kDeviceSerialMutexName);
	return reader.read(serials, timeout_ms);
}
