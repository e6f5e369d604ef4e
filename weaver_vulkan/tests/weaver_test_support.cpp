/*
 * Sets up the weaver tests. The weaver DLL is loaded once, beside the test SDK libraries in
 * parallume_standin, and its creator and the SDK's test entries are resolved. A Vulkan fixture
 * holds a render pass, an output framebuffer and red, green and side-by-side input images. A test
 * creates a weaver through weaver_fixture::create, records one weave per weaver_fixture::weave
 * call, then reads the output back and sorts each column into left, right or other.
 * serial_publisher writes device serials into a named shared block under a named mutex.
 * image_view_failures reroutes vulkan-1.dll's vkGetDeviceProcAddr export, so a weaver that looks
 * up its device functions while the reroute is in place gets a vkCreateImageView that fails on
 * demand.
 */
#include "weaver_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// The path is cut after its last separator, so file names append directly; a path without a
// separator gives npos + 1 = 0 and an empty directory.
std::wstring
exe_dir()
{
	wchar_t path[MAX_PATH];
	DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring dir(path, n);
	return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

// A null module yields null without calling GetProcAddress, so a DLL that did not load just makes
// the lookup fail.
template <typename T>
bool
resolve(HMODULE module, const char *name, T &out)
{
	out = module == nullptr ? nullptr : (T)(void *)GetProcAddress(module, name);
	return out != nullptr;
}

// The DLL directory is set only while the weaver loads, so its load-time imports of ParallumeCore
// and TrovaneWeaving come from parallume_standin; it is reset at once so later loads use the
// normal search.
weaver_library
load()
{
	weaver_library lib;
	const std::wstring dir = exe_dir();
	// The weaver imports the SDK stand-in, which lives apart from the tests.
	SetDllDirectoryW((dir + L"parallume_standin").c_str());
	HMODULE weaver = LoadLibraryW((dir + WEAVER_TEST_DLL).c_str());
	SetDllDirectoryW(nullptr);
	if (weaver == nullptr) {
		ADD_FAILURE() << "cannot load the weaver DLL (" << GetLastError() << ")";
		return lib;
	}
	// GetModuleHandleW does not load anything: it finds the TrovaneWeaving the weaver's imports
	// already pulled in, so the entries control the copy the weaver uses.
	HMODULE trovane = GetModuleHandleW(L"TrovaneWeaving.dll");
	// Bound at run time by the weaver, from ParallumeCore's folder: the same
	// module.
	HMODULE trackers = LoadLibraryW((dir + L"parallume_standin\\ParallumeFaceTrackers.dll").c_str());
	HMODULE core = GetModuleHandleW(L"ParallumeCore.dll");
	// The results are combined with &=, so every lookup still runs after a failure.
	bool ok = resolve(weaver, PQ_SDK_CREATE_VULKAN_WEAVER, lib.create);
	ok &= resolve(trovane, "pq_sdk_trovane_set", lib.trovane_set);
	ok &= resolve(trovane, "pq_sdk_trovane_last_snap", lib.last_snap);
	ok &= resolve(trovane, "pq_sdk_trovane_serial_count", lib.serial_count);
	ok &= resolve(trackers, "pq_sdk_trackers_set_eyes", lib.set_eyes);
	ok &= resolve(trackers, "pq_sdk_trackers_last_eye_latency", lib.last_eye_latency);
	ok &= resolve(trackers, "pq_sdk_trackers_max_concurrent_predictions", lib.max_concurrent_predictions);
	ok &= resolve(core, "pq_sdk_log_count", lib.log_count);
	ok &= resolve(core, "pq_sdk_log_clear", lib.log_clear);
	ok &= resolve(core, "pq_sdk_live_windows", lib.live_windows);
	ok &= resolve(core, "pq_sdk_live_window_blocks", lib.live_window_blocks);
	// Clearing create makes weaver_lib answer null, so a missing entry looks the same to every
	// test as a missing DLL.
	if (!ok) {
		ADD_FAILURE() << "the weaver or the SDK stand-in lacks an entry point";
		lib.create = nullptr;
	}
	return lib;
}

// The stand-in's context: the weaver only passes it on.
alignas(16) char g_context[64];

} // namespace

const weaver_library *
weaver_lib()
{
	// The function-local static loads only on the first call; a failed load is reported once and
	// later calls keep getting null.
	static const weaver_library lib = load();
	return lib.create != nullptr ? &lib : nullptr;
}

bool
weaver_wait_until(const std::function<bool()> &done, int timeout_ms)
{
	// done runs before the deadline is checked, so a condition already true returns true even with
	// a zero timeout; false comes only after the deadline has passed with done still false,
	// checked about every 10 ms.
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > end) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

// Any failing step returns early, before ok_ is set at the end.
weaver_fixture::weaver_fixture()
{
	if (!dev.ok() || weaver_lib() == nullptr) {
		return;
	}
	vk_bundle &vk = dev.vk;
	VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
	pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
	pi.queueFamilyIndex = vk.main_queue->family_index;
	if (vk.vkCreateCommandPool(vk.device, &pi, nullptr, &pool) != VK_SUCCESS) {
		return;
	}
	VkAttachmentDescription att = {};
	att.format = VK_FORMAT_R8G8B8A8_UNORM;
	att.samples = VK_SAMPLE_COUNT_1_BIT;
	// LOAD with a colour-attachment initial layout keeps what the output image already holds, so a
	// weave recorded inside this pass draws over those contents.
	att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
	att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
	att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
	att.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription sub = {};
	sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
	sub.colorAttachmentCount = 1;
	sub.pColorAttachments = &ref;
	VkRenderPassCreateInfo ri = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
	ri.attachmentCount = 1;
	ri.pAttachments = &att;
	ri.subpassCount = 1;
	ri.pSubpasses = &sub;
	if (vk.vkCreateRenderPass(vk.device, &ri, nullptr, &pass) != VK_SUCCESS) {
		return;
	}
	const float black[4] = {0, 0, 0, 1}, red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
	output = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight, black);
	dev.make_framebuffer(output, pass);
	left = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight, red);
	right = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight, green);
	// The side-by-side view is twice as wide; its red fill stays in the left half, and the copy
	// below puts green at x = kWidth onward.
	side_by_side = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, 2 * kWidth, kHeight, red);

	// Green into the right half of the side-by-side view.
	dev.transition(right, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
	dev.transition(side_by_side, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
	dev.run([&](VkCommandBuffer cmd) {
		VkImageCopy copy = {};
		copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		copy.dstOffset = {(int32_t)kWidth, 0, 0};
		copy.extent = {kWidth, kHeight, 1};
		vk.vkCmdCopyImage(cmd, right.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, side_by_side.image,
		                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
	});
	dev.transition(right, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
	dev.transition(side_by_side, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
	dev.transition(left, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
	// Readiness depends only on the output's framebuffer; the input images are not checked.
	ok_ = output.framebuffer != VK_NULL_HANDLE;
}

weaver_fixture::~weaver_fixture()
{
	if (!dev.ok()) {
		return;
	}
	vk_bundle &vk = dev.vk;
	// Waiting for the device first means no submitted work still uses the images, pass or pool
	// when they are destroyed; resources never made are skipped.
	vk.vkDeviceWaitIdle(vk.device);
	for (vk_test_image *i : {&output, &left, &right, &side_by_side}) {
		if (i->image != VK_NULL_HANDLE) {
			dev.destroy_image(*i);
		}
	}
	if (pass != VK_NULL_HANDLE) {
		vk.vkDestroyRenderPass(vk.device, pass, nullptr);
	}
	if (pool != VK_NULL_HANDLE) {
		vk.vkDestroyCommandPool(vk.device, pool, nullptr);
	}
}

pq_sdk_type_info
weaver_handle::type(const char *decorated_name)
{
	pq_sdk_type_info t = {};
	// snprintf truncates a name too long for the buffer and always ends it with a terminator.
	snprintf(t.decorated_name, sizeof(t.decorated_name), "%s", decorated_name);
	return t;
}

std::string
weaver_handle::weave(std::string *type)
{
	pq_weaver_base *b = base();
	pq_sdk_fault fault;
	// An empty string means weave returned; otherwise the fault's text comes back, and the caller
	// gets the fault's type in every case.
	const bool returned = pq_sdk_guarded([b] { b->vtbl->weave(b); }, &fault);
	if (type != nullptr) {
		*type = fault.type;
	}
	return returned ? "" : fault.what;
}

void
weaver_handle::destroy()
{
	// The weaver is destroyed through its destroyable interface, and then the handle deletes
	// itself, so the caller must drop its pointer.
	pq_destroyable *d = pq_sdk_weaver_destroyable(w_);
	d->vtbl->destroy(d);
	delete this;
}

weaver_handle *
weaver_fixture::create(HWND window)
{
	pq_vulkan_weaver *w = nullptr;
	vk_bundle &vk = dev.vk;
	// The -1 start is overwritten whenever the creator returns; a throw ends the test step before
	// the code is checked.
	pq_weaver_error_code code = -1;
	pq_sdk_fault fault;
	if (!pq_sdk_guarded(
	        [&] {
		        code = weaver_lib()->create(reinterpret_cast<pq_context *>(g_context), vk.device, vk.physical_device,
		                                    vk.main_queue->queue, pool, window, &w);
	        },
	        &fault)) {
		ADD_FAILURE() << "the creator threw: " << fault.what;
		return nullptr;
	}
	EXPECT_EQ(code, PQ_WEAVER_SUCCESS);
	// A weaver is wrapped even when the code is not success, so the test can still destroy it.
	return w != nullptr ? new weaver_handle(w) : nullptr;
}

std::string
weaver_fixture::weave(weaver_handle *w, bool two_views, bool with_framebuffer, std::string *type)
{
	std::string error;
	const pq_recti rect = {0, 0, (int32_t)kWidth, (int32_t)kHeight};
	vk_bundle &vk = dev.vk;
	// All setters and the weave are recorded into the same command buffer. With two views each
	// input is kWidth wide; the single side-by-side input is 2 × kWidth.
	dev.run([&](VkCommandBuffer cmd) {
		if (two_views) {
			w->setInputViewTexture(left.view, right.view, kWidth, kHeight, VK_FORMAT_R8G8B8A8_UNORM);
		} else {
			w->setInputViewTexture(side_by_side.view, VK_NULL_HANDLE, 2 * kWidth, kHeight,
			                       VK_FORMAT_R8G8B8A8_UNORM);
		}
		w->setOutputFrameBuffer(with_framebuffer ? output.framebuffer : VK_NULL_HANDLE, kWidth, kHeight,
		                        VK_FORMAT_R8G8B8A8_UNORM);
		w->setCommandBuffer(cmd);
		w->setViewport(rect);
		w->setScissorRect(rect);
		// Without a framebuffer the weaver draws into the caller's render pass, so the fixture
		// begins and ends that pass around the weave.
		if (!with_framebuffer) {
			VkRenderPassBeginInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
			rp.renderPass = pass;
			rp.framebuffer = output.framebuffer;
			rp.renderArea = {{0, 0}, {kWidth, kHeight}};
			vk.vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
		}
		error = w->weave(type);
		if (!with_framebuffer) {
			vk.vkCmdEndRenderPass(cmd);
		}
	});
	return error;
}

std::vector<uint8_t>
weaver_fixture::read_output()
{
	return dev.read(output);
}

void
weaver_fixture::clear_output(const float rgba[4])
{
	// The image returns to the colour-attachment layout afterwards, because the render pass
	// expects that layout on entry.
	dev.transition(output, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
	dev.run([&](VkCommandBuffer cmd) {
		VkClearColorValue c;
		memcpy(c.float32, rgba, sizeof(c.float32));
		VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		dev.vk.vkCmdClearColorImage(cmd, output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
	});
	dev.transition(output, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

std::vector<column_shows>
columns_of(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height)
{
	// A column counts as left only when every row reads red within the thresholds, and as right
	// only when every row reads green. With height 2, one red and one green pixel make it other.
	// The index assumes tightly packed RGBA rows.
	std::vector<column_shows> columns(width, column_shows::other);
	for (uint32_t x = 0; x < width; x++) {
		bool all_left = true, all_right = true;
		for (uint32_t y = 0; y < height; y++) {
			const uint8_t *p = &rgba[(y * width + x) * 4];
			all_left &= p[0] > 240 && p[1] < 15 && p[2] < 15;
			all_right &= p[0] < 15 && p[1] > 240 && p[2] < 15;
		}
		columns[x] = all_left ? column_shows::left : (all_right ? column_shows::right : column_shows::other);
	}
	return columns;
}

std::string
describe(const std::vector<column_shows> &columns)
{
	std::string s;
	for (column_shows c : columns) {
		// Each column gives one letter in order, so left, right, other reads "LR?".
		s += c == column_shows::left ? 'L' : (c == column_shows::right ? 'R' : '?');
	}
	return s;
}

serial_publisher::serial_publisher()
{
	// Another process (the display service stand-in of another test) may
	// hold the block: then it is theirs, and nothing is written.
	HANDLE existing = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\sharedDeviceSerialMemory");
	if (existing != nullptr) {
		CloseHandle(existing);
		return;
	}
	// When the block already exists, view_ stays null here and publish writes nothing.
	memory_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8161,
	                             L"Global\\sharedDeviceSerialMemory");
	mutex_ = CreateMutexW(nullptr, FALSE, L"Global\\sharedDeviceSerialMutex");
	if (memory_ == nullptr || mutex_ == nullptr) {
		ADD_FAILURE() << "cannot create the serial block";
		return;
	}
	view_ = (uint8_t *)MapViewOfFile(memory_, FILE_MAP_ALL_ACCESS, 0, 0, 8161);
}

serial_publisher::~serial_publisher()
{
	if (view_ != nullptr) {
		UnmapViewOfFile(view_);
	}
	if (memory_ != nullptr) {
		CloseHandle(memory_);
	}
	if (mutex_ != nullptr) {
		CloseHandle(mutex_);
	}
}

void
serial_publisher::publish(const std::vector<std::string> &serials)
{
	if (view_ == nullptr) {
		return;
	}
	// The mutex is awaited for up to 5 s; on timeout the ASSERT returns before anything is
	// written.
	ASSERT_EQ(WaitForSingleObject(mutex_, 5000), WAIT_OBJECT_0);
	memset(view_, 0, 8161);
	// The block holds a count byte at offset 0 and one 32-byte slot per serial from offset 1,
	// zero-padded. For {"AB", "CDE"}: byte 0 is 2, "AB" is at 1 and "CDE" at 33. A serial longer
	// than 32 bytes is cut with no terminator.
	view_[0] = (uint8_t)serials.size();
	for (size_t i = 0; i < serials.size(); i++) {
		memcpy(view_ + 1 + 32 * i, serials[i].data(), std::min<size_t>(32, serials[i].size()));
	}
	ReleaseMutex(mutex_);
}

namespace {

// These are shared between the hooks and image_view_failures: the real loader entries found, the
// failures still owed and the failures given so far.
PFN_vkGetDeviceProcAddr g_real_gdpa;
PFN_vkCreateImageView g_real_create_image_view;
std::atomic<int> g_views_to_fail;
std::atomic<int> g_views_failed;

VKAPI_ATTR VkResult VKAPI_CALL
failing_create_image_view(VkDevice device, const VkImageViewCreateInfo *info, const VkAllocationCallbacks *allocator,
                          VkImageView *view)
{
	// A count is taken only while it is positive, and compare_exchange_weak reloads left when
	// another thread moved it, so concurrent calls each take a distinct failure. With
	// fail_next(2), the first two calls fail and the third reaches the real function.
	int left = g_views_to_fail.load();
	while (left > 0 && !g_views_to_fail.compare_exchange_weak(left, left - 1)) {
	}
	if (left > 0) {
		g_views_failed++;
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	return g_real_create_image_view(device, info, allocator, view);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
hooked_gdpa(VkDevice device, const char *name)
{
	// Every lookup goes to the real loader entry. Only a non-null vkCreateImageView is swapped for
	// the failing one, and its real address is kept for forwarding.
	PFN_vkVoidFunction fn = g_real_gdpa(device, name);
	if (fn != nullptr && strcmp(name, "vkCreateImageView") == 0) {
		g_real_create_image_view = reinterpret_cast<PFN_vkCreateImageView>(fn);
		return reinterpret_cast<PFN_vkVoidFunction>(failing_create_image_view);
	}
	return fn;
}

// The address entry of export `name` in `module`'s export table.
uint32_t *
export_slot(HMODULE module, const char *name)
{
	// The walk goes from the DOS header to the 64-bit NT headers and on to the export directory; a
	// matching name's index gives an ordinal, and the ordinal gives the writable function-offset
	// slot. Null means no export directory or no such name.
	auto *base = reinterpret_cast<uint8_t *>(module);
	const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
	const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
	const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
	if (dir.VirtualAddress == 0) {
		return nullptr;
	}
	const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
	const auto *names = reinterpret_cast<const uint32_t *>(base + exports->AddressOfNames);
	const auto *ordinals = reinterpret_cast<const uint16_t *>(base + exports->AddressOfNameOrdinals);
	auto *functions = reinterpret_cast<uint32_t *>(base + exports->AddressOfFunctions);
	for (DWORD i = 0; i < exports->NumberOfNames; i++) {
		if (strcmp(reinterpret_cast<const char *>(base + names[i]), name) == 0) {
			return &functions[ordinals[i]];
		}
	}
	return nullptr;
}

} // namespace

image_view_failures::image_view_failures()
{
	HMODULE loader = LoadLibraryW(L"vulkan-1.dll");
	uint32_t *slot = loader != nullptr ? export_slot(loader, "vkGetDeviceProcAddr") : nullptr;
	// The real vkGetDeviceProcAddr is read before the slot is rewritten. Read afterwards, it would
	// lead to the jump, and hooked_gdpa would call itself.
	g_real_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(
	    loader != nullptr ? reinterpret_cast<void *>(GetProcAddress(loader, "vkGetDeviceProcAddr")) : nullptr);
	if (slot == nullptr || g_real_gdpa == nullptr) {
		ADD_FAILURE() << "no vkGetDeviceProcAddr export to point elsewhere";
		return;
	}
	// An export is an offset from the module: a jump to the hook within
	// reach above the module's image.
	const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(
	    reinterpret_cast<uint8_t *>(loader) + reinterpret_cast<const IMAGE_DOS_HEADER *>(loader)->e_lfanew);
	const uintptr_t base = reinterpret_cast<uintptr_t>(loader);
	// The slot holds a 32-bit offset from the base, so the jump must sit above the image within
	// reach. The search starts at the next 64 KiB boundary past the image and steps 64 KiB, up to
	// 1 GiB above the base; with an image size of 0x1a3456 the first try is base + 0x1b0000.
	uintptr_t at = (base + nt->OptionalHeader.SizeOfImage + 0xffff) & ~(uintptr_t)0xffff;
	for (; trampoline_ == nullptr && at - base < 0x40000000u; at += 0x10000) {
		trampoline_ = VirtualAlloc(reinterpret_cast<void *>(at), 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
	}
	if (trampoline_ == nullptr) {
		ADD_FAILURE() << "no room for a jump near vulkan-1.dll";
		return;
	}
	auto *code = static_cast<uint8_t *>(trampoline_);
	const uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0}; // jmp [rip+0]
	// The absolute address of hooked_gdpa is placed right after the six-byte jump, where its
	// rip-relative operand reads it.
	memcpy(code, jump, sizeof(jump));
	const uintptr_t target = reinterpret_cast<uintptr_t>(&hooked_gdpa);
	memcpy(code + sizeof(jump), &target, sizeof(target));
	FlushInstructionCache(GetCurrentProcess(), code, 16);
	DWORD old = 0;
	// The export table is read-only, so its protection is lifted just for the one write and then
	// restored.
	if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &old)) {
		ADD_FAILURE() << "cannot write vulkan-1.dll's export table";
		return;
	}
	// The old offset is kept so the destructor can point the export back at the real function.
	original_ = *slot;
	*slot = (uint32_t)(reinterpret_cast<uintptr_t>(trampoline_) - base);
	VirtualProtect(slot, sizeof(*slot), old, &old);
	slot_ = slot;
	// Both counters start at zero, so failures from an earlier instance do not carry over.
	g_views_to_fail = 0;
	g_views_failed = 0;
}

image_view_failures::~image_view_failures()
{
	if (slot_ != nullptr) {
		DWORD old = 0;
		VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &old);
		*slot_ = original_;
		// Once the offset is restored, later lookups by name find the real function again.
		VirtualProtect(slot_, sizeof(*slot_), old, &old);
	}
	g_views_to_fail = 0;
	// The jump stays: a weaver made meanwhile keeps the functions it found.
}

void
image_view_failures::fail_next(int calls)
{
	// The count is replaced, not added to; calls not yet failed from an earlier request are
	// dropped.
	g_views_to_fail = calls;
}

int
image_view_failures::failed() const
{
	// The total counts every failure since construction, including those from earlier fail_next
	// calls.
	return g_views_failed.load();
}
