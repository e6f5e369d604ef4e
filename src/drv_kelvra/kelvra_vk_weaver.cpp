/*
 * Provides the Vulkan weaver wrapper with two things: an operations table for the C interface's
 * weaver, and a once-per-process choice of which weaver library back end to load. Each entry of
 * the C interface's table forwards its call to the matching pq* function on the weaver handle. The
 * choice runs inside std::call_once in kelvra_vk_weaver_backend_get. resolve_once tries the
 * environment override, then the machine-installed library, then the copies bundled in the
 * plug-in's own folder. The first try_backend that loads a library exporting the Vulkan weaver
 * creator fills the shared g_backend. g_backend_found then decides whether callers get that record
 * or null.
 */
#include "kelvra_vk_weaver.h"

#include "kelvra_pq_api.h"
#include "kelvra_pq_loader.h"

#include "u_logging.h"

#include <atomic>

namespace {

// Casts the opaque pointer the table passes in back to the C interface's handle type; every v2_
// entry goes through it.
pq_weaver
h(void *w)
{
	return static_cast<pq_weaver>(w);
}

// Fills the create slot so the table has an entry there. The wrapper creates C-interface weavers
// itself, so a call here only reports -1 through out_result (when given) and returns null.
void *
v2_create(void *, void *, VkDevice, VkPhysicalDevice, VkQueue, VkCommandPool, void *, int32_t *out_result)
{
	U_LOG_E("kelvra_vk_weaver_ops_v2: create() is not routed through the vtable - this is a bug");
	if (out_result != nullptr) {
		*out_result = -1;
	}
	return nullptr;
}

void
v2_destroy(void *w)
{
	pqDestroyWeaver(h(w));
}

// Unpacks the four ints in array order into the call's four arguments, unchanged.
void
v2_set_viewport(void *w, const int32_t r[4])
{
	pqWeaverSetViewportVulkan(h(w), r[0], r[1], r[2], r[3]);
}

void
v2_set_scissor(void *w, const int32_t r[4])
{
	pqWeaverSetScissorRectVulkan(h(w), r[0], r[1], r[2], r[3]);
}

// A negative pq_result counts as failure, and it is only logged because the slot returns nothing.
void
v2_set_command_buffer(void *w, VkCommandBuffer cmd)
{
	const pq_result r = pqWeaverSetCommandBufferVulkan(h(w), cmd);
	if (r < 0) {
		U_LOG_E("pqWeaverSetCommandBufferVulkan failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
	}
}

// The second view argument is ignored: the C interface takes one input view, passed as a 64-bit
// integer handle.
void
v2_set_input_view(void *w, VkImageView view, VkImageView, uint32_t width, uint32_t height, uint32_t format)
{
	pqWeaverSetInputViewTextureVulkan(h(w), (uint64_t)(uintptr_t)view, width, height, format);
}

void
v2_set_output(void *w, VkFramebuffer fb, uint32_t width, uint32_t height, uint32_t format)
{
	pqWeaverSetOutputFrameBufferVulkan(h(w), (uint64_t)(uintptr_t)fb, width, height, format);
}

void
v2_set_latency(void *w, uint64_t us)
{
	pqWeaverSetLatency(h(w), us);
}

void
v2_weave(void *w, void *argument)
{
	pqWeaverWeave(h(w), argument);
}

// Reads into locals first, so l and r stay untouched when the call returns a negative result; the
// last argument is passed as null.
bool
v2_eyes(void *w, float l[3], float r[3])
{
	float left[3], right[3];
	if (pqWeaverGetPredictedEyePositions(h(w), left, right, nullptr) < 0) {
		return false;
	}
	for (int i = 0; i < 3; i++) {
		l[i] = left[i];
		r[i] = right[i];
	}
	return true;
}

// Shared by every weaver in the process. exchange(true) lets only the first failing call log, so a
// failure repeated every frame is logged once.
std::atomic<bool> g_submitted_failure_logged;

void
v2_weave_submitted(void *w, uint64_t a, uint64_t b, uint64_t c)
{
	const pq_result r = pqWeaverWeaveSubmittedVulkan(h(w), a, b, c);
	if (r < 0 && !g_submitted_failure_logged.exchange(true)) {
		U_LOG_E("pqWeaverWeaveSubmittedVulkan failed: %s (%d) - late latching will not run",
		        kelvra_pq_v2_result_name(r), r);
	}
}

// Returns true only when the state read back matches the request. For example, enable=true with a
// read-back state of 1 gives true, and enable=false with state 0 also gives true. A failed set or
// a failed read gives false.
bool
v2_enable_late_latching(void *w, bool enable)
{
	pq_result r = pqWeaverEnableLateLatching(h(w), enable ? 1 : 0);
	if (r < 0) {
		U_LOG_W("pqWeaverEnableLateLatching failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		return false;
	}
	int32_t state = 0;
	if (pqWeaverGetLateLatching(h(w), &state) < 0) {
		return false;
	}
	return (state == 1) == enable;
}

// Passes the C interface's result straight through; a negative value means failure.
int32_t
v2_set_target_time(void *w, uint64_t us)
{
	return pqWeaverSetTargetTime(h(w), us);
}

// Maps a non-negative result to true; *out holds whatever the call wrote.
bool
v2_latency(void *w, uint64_t *out)
{
	return pqWeaverGetLatency(h(w), out) >= 0;
}

// Entries follow the field order of kelvra_vk_weaver_ops; unlike the library tables, all four
// late-latching and timing slots are filled.
const kelvra_vk_weaver_ops k_v2 = {
    v2_create,   v2_destroy,         v2_set_viewport,         v2_set_scissor,     v2_set_command_buffer,
    v2_set_input_view, v2_set_output, v2_set_latency,          v2_weave,           v2_eyes,
    v2_weave_submitted, v2_enable_late_latching, v2_set_target_time, v2_latency,
};

} // namespace

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_v2()
{
	return &k_v2;
}

/*
 *
 * The weaver library's choice.
 *
 */

#include "kelvra_os.h"
#include "pq_sdk.h"

#include <windows.h>

#include <cwchar>
#include <mutex>

namespace {

// Written only by a successful try_backend, inside the call_once, and read only after it.
kelvra_vk_weaver_backend g_backend;
bool g_backend_found;
std::once_flag g_backend_once;

// True only for an existing file that is not a directory; a missing path gives
// INVALID_FILE_ATTRIBUTES.
bool
file_exists(const wchar_t *path)
{
	const DWORD attrs = GetFileAttributesW(path);
	return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Builds folder plus name into a 260-wide buffer. A backslash is added only when the folder is
// non-empty and does not already end in one, so folder C:\W and name a.dll give C:\W\a.dll.
// Returns false when swprintf fails or the result would not fit in 260 characters.
bool
join(const wchar_t *folder, const wchar_t *name, wchar_t out[260])
{
	const int n = swprintf(out, 260, L"%ls%ls%ls", folder,
	                       folder[0] != L'\0' && folder[wcslen(folder) - 1] != L'\\' ? L"\\" : L"", name);
	return n > 0 && n < 260;
}

// Where machine-installed files of the maker are looked for: System32 and the
// registered runtime's folder (never the search path, which a planted copy
// could take over).
int
installed_folders(wchar_t folders[2][260])
{
	// n counts the slots filled. The system folder is kept only when it fits, so when it is
	// dropped the runtime folder lands in slot 0.
	int n = 0;
	const UINT len = GetSystemDirectoryW(folders[n], 260);
	if (len > 0 && len < 260) {
		n++;
	}
	wchar_t runtime[KELVRA_PATH_MAX];
	// The registry value must be an absolute path; the folder that contains it is what gets used.
	if (kelvra_reg_read_string(KELVRA_PQ_RUNTIME_KEY, KELVRA_PQ_RUNTIME_VALUE, runtime, KELVRA_PATH_MAX,
	                           KELVRA_PATH_MAX * sizeof(wchar_t)) &&
	    kelvra_path_is_absolute(runtime) && kelvra_path_folder(runtime, folders[n], 260)) {
		n++;
	}
	return n;
}

// Loads one candidate library. If it exports the Vulkan weaver creator, it is recorded as the
// process's back end, with the ops table that matches abi.
bool
try_backend(const wchar_t *path, int abi, const char *label)
{
	if (path == nullptr || path[0] == L'\0' || !file_exists(path)) {
		return false;
	}
	// The library's own imports of the maker's SDK come from its own folder,
	// System32 and the registered runtime's folder, never the search path.
	wchar_t folders[2][260];
	const int n = installed_folders(folders);
	// Cookies start null, so only directories that were actually added get removed afterwards.
	DLL_DIRECTORY_COOKIE cookies[2] = {};
	for (int i = 0; i < n; i++) {
		cookies[i] = AddDllDirectory(folders[i]);
	}
	HMODULE module = LoadLibraryExW(path, nullptr,
	                                LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
	                                    LOAD_LIBRARY_SEARCH_USER_DIRS);
	// Saves the load error before RemoveDllDirectory can overwrite it, and restores it for the log
	// below.
	const DWORD error = GetLastError();
	for (int i = 0; i < n; i++) {
		if (cookies[i] != nullptr) {
			RemoveDllDirectory(cookies[i]);
		}
	}
	SetLastError(error);
	if (module == nullptr) {
		U_LOG_W("PQ VK weaver: LoadLibraryExW('%ls') failed (err=%lu)", path, (unsigned long)GetLastError());
		return false;
	}
	// spelling receives which export name matched, for the log line.
	const char *spelling = nullptr;
	void *creator = pq_sdk_find_creator(module, PQ_SDK_CREATOR_VULKAN, &spelling);
	if (creator == nullptr) {
		U_LOG_W("PQ VK weaver: '%ls' has no CreateVulkanWeaver export - skipping", path);
		return false;
	}
	U_LOG_I("PQ VK weaver: '%ls' CreateVulkanWeaver bound returning %s", path, spelling);
	g_backend.abi = abi;
	g_backend.module = module;
	g_backend.creator = creator;
	g_backend.ops = abi == KELVRA_VK_ABI_STAMP ? kelvra_vk_weaver_ops_stamp() : kelvra_vk_weaver_ops_legacy();
	// Bounded to 259 characters and terminated explicitly, because wcsncpy leaves a truncated copy
	// unterminated.
	wcsncpy(g_backend.path, path, 259);
	g_backend.path[259] = L'\0';
	U_LOG_W("PQ VK weaver: using %s ABI from '%ls' (%s)", abi == KELVRA_VK_ABI_STAMP ? "STAMP" : "LEGACY", path,
	        label);
	return true;
}

// Returns true for the first existing file of that name, in slot order, with its full path in out.
bool
find_installed(const wchar_t *name, wchar_t out[260])
{
	wchar_t folders[2][260];
	const int n = installed_folders(folders);
	for (int i = 0; i < n; i++) {
		if (join(folders[i], name, out) && file_exists(out)) {
			return true;
		}
	}
	return false;
}

void
resolve_once()
{
	wchar_t path[260];
	wchar_t own[KELVRA_PATH_MAX] = L"";
	const bool have_own = kelvra_module_folder(own, KELVRA_PATH_MAX);

	char override_utf8[1024];
	// The override is tried only when it is set and non-empty. Its ABI is the stamp build unless
	// KELVRA_VK_WEAVER_ABI says legacy, compared case-insensitively.
	if (kelvra_getenv("KELVRA_VK_WEAVER_DLL", override_utf8, sizeof(override_utf8)) && override_utf8[0] != '\0') {
		char abi_text[16] = "";
		kelvra_getenv("KELVRA_VK_WEAVER_ABI", abi_text, sizeof(abi_text));
		const int abi = _stricmp(abi_text, "legacy") == 0 ? KELVRA_VK_ABI_LEGACY : KELVRA_VK_ABI_STAMP;
		// A failed conversion leaves an empty path, which falls through like any unusable
		// override.
		const int n = MultiByteToWideChar(CP_UTF8, 0, override_utf8, -1, path, 260);
		bool ok = false;
		if (n <= 0) {
			path[0] = L'\0';
		} else if (!kelvra_path_is_absolute(path)) {
			U_LOG_W("PQ VK weaver: KELVRA_VK_WEAVER_DLL='%s' is not an absolute path - refused", override_utf8);
		} else {
			ok = try_backend(path, abi, "KELVRA_VK_WEAVER_DLL override");
		}
		if (ok) {
			return;
		}
		U_LOG_W("PQ VK weaver: KELVRA_VK_WEAVER_DLL='%s' unusable - falling through", override_utf8);
	}
	if (find_installed(L"ParallumeVulkan.dll", path) &&
	    try_backend(path, KELVRA_VK_ABI_STAMP, "machine-installed weaver, PQ >= 1.37")) {
		return;
	}
	if (find_installed(L"TrovaneWeaving.dll", path)) {
		// A version of 0 means it could not be read, and counts as not emitting the stamp.
		const uint64_t version = kelvra_file_version(path);
		const bool emits = version != 0 && kelvra_vk_core_emits_pixel_stamp(version);
		if (version != 0) {
			// Logs major and minor, taken from the top two 16-bit fields of the version.
			U_LOG_W("PQ VK weaver: TrovaneWeaving %u.%u -> core %s the pixel stamp", (unsigned)(version >> 48),
			        (unsigned)((version >> 32) & 0xFFFF), emits ? "EMITS" : "predates");
		}
		if (emits && have_own && join(own, L"ParallumeVulkan.dll", path) &&
		    try_backend(path, KELVRA_VK_ABI_STAMP, "bundled stamp-aware weaver, PQ 1.36.x")) {
			return;
		}
	} else {
		U_LOG_W("PQ VK weaver: TrovaneWeaving.dll not on PATH - assuming pre-stamp core");
	}
	// The last resort. It is also reached when the stamp-aware bundled copy failed to load.
	if (have_own && join(own, L"ParallumeVulkanBeta.dll", path) &&
	    try_backend(path, KELVRA_VK_ABI_LEGACY, "bundled legacy weaver, pre-stamp core")) {
		return;
	}
	U_LOG_E("PQ VK weaver: no usable weaver found - Vulkan weaving unavailable");
	g_backend_found = false;
}

} // namespace

// The major version sits in the top 16 bits and the minor in the next 16. For example, 1.36 gives
// true, 1.35 gives false, and any 2.x gives true.
bool
kelvra_vk_core_emits_pixel_stamp(uint64_t file_version)
{
	const uint32_t major = (uint32_t)(file_version >> 48);
	const uint32_t minor = (uint32_t)((file_version >> 32) & 0xFFFF);
	return major >= 2 || (major == 1 && minor >= 36);
}

const kelvra_vk_weaver_backend *
kelvra_vk_weaver_backend_get()
{
	// The flag is set before the search and cleared when no module was recorded. After a failed
	// search, every later call returns null without searching again.
	std::call_once(g_backend_once, [] {
		g_backend_found = true;
		resolve_once();
		if (g_backend.module == nullptr) {
			g_backend_found = false;
		}
	});
	return g_backend_found ? &g_backend : nullptr;
}
