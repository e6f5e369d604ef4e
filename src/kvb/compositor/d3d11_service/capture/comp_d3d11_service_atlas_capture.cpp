// Atlas capture and the workspace screenshot
// (comp_d3d11_service_atlas_capture.h, comp_d3d11_service.h).
#include "comp_d3d11_service_atlas_capture.h"

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_queries.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_guard.h"
#include "u_logging.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <cstdlib>

namespace {

// Capacity, in wide characters, of every path buffer here; canonical refuses any path that would
// not fit.
constexpr size_t kWide = 1024;

// The mutex guards the override folder; an empty override means the default folder under the local
// application data folder.
std::mutex g_folder_lock;
wchar_t g_folder_override[kWide] = {};

bool
is_reparse(const wchar_t *path)
{
	const DWORD a = GetFileAttributesW(path);
	// A path that cannot be read (for instance one that does not exist) counts as no reparse
	// point.
	return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool
is_dir(const wchar_t *path)
{
	const DWORD a = GetFileAttributesW(path);
	return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder made when missing; refused when it is a link.
// (Plain buffers throughout: a standard string instantiated here would be
// a definition other programs' objects could pull this file in for.)
bool
ensure_dir(const wchar_t *path)
{
	if (!is_dir(path)) {
		CreateDirectoryW(path, nullptr);
	}
	// Success is judged by what exists afterwards, since CreateDirectoryW's result is not
	// inspected; a link in the folder's place is refused even if it leads to a folder.
	return is_dir(path) && !is_reparse(path);
}

// The full path of in, without trailing separators (a drive root keeps its).
bool
canonical(const wchar_t *in, wchar_t out[kWide])
{
	const DWORD n = GetFullPathNameW(in, kWide, out, nullptr);
	// When the buffer is too small GetFullPathNameW returns the size it needs, so n >= kWide means
	// the path did not fit.
	if (n == 0 || n >= kWide) {
		return false;
	}
	size_t len = n;
	// len > 3 keeps a drive root such as "C:\" whole; "C:\caps\\" becomes "C:\caps".
	while (len > 3 && (out[len - 1] == L'\\' || out[len - 1] == L'/')) {
		out[--len] = L'\0';
	}
	return true;
}

bool
starts_with_folder(const wchar_t *path, const wchar_t *folder)
{
	const size_t f = wcslen(folder);
	// A separator must follow the folder and at least one character must come after it, so
	// "C:\capsX" and the folder itself do not count; the comparison ignores case.
	return wcslen(path) > f + 1 && _wcsnicmp(path, folder, f) == 0 && path[f] == L'\\';
}

// A file of its own at path, open for writing. Whatever has the name
// already (an older capture, or a link someone made in its place) is removed
// first, the link itself and never what it names; the file is then created
// exclusively, so a link made in between is not followed but refused; and
// the opened file's final path must be path itself. The check and the write
// are the same open: nothing can be swapped between them. Null on refusal.
HANDLE
create_own_file(const char *path)
{
	wchar_t wide[kWide];
	wchar_t want[kWide];
	if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, kWide) == 0 || !canonical(wide, want)) {
		return nullptr;
	}
	// A directory under the name is refused rather than deleted.
	if (is_dir(want)) {
		return nullptr;
	}
	// The result is ignored: if anything still has the name, the CREATE_NEW open below fails and
	// the path is refused.
	DeleteFileW(want);
	// Share mode 0 keeps others from opening the file while it is held; DELETE access lets the
	// mismatch branch dispose of the file through this same handle.
	HANDLE h = CreateFileW(want, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
	                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		U_LOG_W("capture_frame: %s cannot be created as a new file (%lu) — refused", path, GetLastError());
		return nullptr;
	}
	wchar_t got[kWide + 8];
	const DWORD n = GetFinalPathNameByHandleW(h, got, kWide + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	const wchar_t *final_path = got;
	// The final path comes back with a "\\?\" prefix that want lacks, so it is skipped before
	// comparing.
	if (n >= 4 && wcsncmp(got, L"\\\\?\\", 4) == 0) {
		final_path = got + 4;
	}
	if (n == 0 || n >= kWide + 8 || _wcsicmp(final_path, want) != 0) {
		U_LOG_W("capture_frame: %s opened as %ls — refused", path, n != 0 && n < kWide + 8 ? final_path : L"?");
		// Marking the handle's file for deletion removes the file this call just created once the
		// handle closes.
		FILE_DISPOSITION_INFO gone = {TRUE};
		SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof(gone));
		CloseHandle(h);
		return nullptr;
	}
	return h;
}

// stbi's write callback returns nothing, so a short or failed write is recorded in ok and checked
// after encoding.
struct file_sink
{
	HANDLE file;
	bool ok;
};

void
write_to_handle(void *context, void *data, int size)
{
	file_sink *sink = static_cast<file_sink *>(context);
	DWORD written = 0;
	if (!WriteFile(sink->file, data, static_cast<DWORD>(size), &written, nullptr) ||
	    written != static_cast<DWORD>(size)) {
		sink->ok = false;
	}
}

// One RGBA8 PNG file at path (create_own_file).
bool
write_png(const char *path, uint32_t w, uint32_t h, const uint8_t *px)
{
	file_sink sink = {create_own_file(path), true};
	if (sink.file == nullptr) {
		return false;
	}
	// The row stride is w * 4, matching the tightly packed rows capture_resolved builds.
	const bool encoded = stbi_write_png_to_func(write_to_handle, &sink, static_cast<int>(w), static_cast<int>(h), 4, px,
	                                            static_cast<int>(w) * 4) != 0;
	CloseHandle(sink.file);
	return encoded && sink.ok;
}

// A text or binary stream on a file of its own at path (create_own_file).
FILE *
open_plain(const char *path, const char *mode)
{
	HANDLE file = create_own_file(path);
	if (file == nullptr) {
		return nullptr;
	}
	// Flag 0 gives binary mode when the mode string has a 'b', text mode otherwise; once this
	// succeeds the descriptor owns the handle, so _close releases both.
	const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), std::strchr(mode, 'b') != nullptr ? 0 : _O_TEXT);
	if (fd < 0) {
		CloseHandle(file);
		return nullptr;
	}
	FILE *f = _fdopen(fd, mode);
	if (f == nullptr) {
		_close(fd);
	}
	return f;
}

bool
raw_alpha(void)
{
	// Read once, on the first call, and kept for the life of the process.
	static const bool v = debug_get_bool_option("HVN_ATLAS_CAPTURE_RAW_ALPHA", false);
	return v;
}

com_ref<ID3D11Texture2D>
add_ref(ID3D11Texture2D *t)
{
	// A null texture is wrapped as it is, and capture_resolved's !src check catches it.
	if (t != nullptr) {
		t->AddRef();
	}
	return com_ref<ID3D11Texture2D>(t);
}

void
put_u32(uint8_t *r, size_t at, uint32_t v)
{
	// memcpy stores the value in native byte order at any offset, with no alignment needed.
	std::memcpy(r + at, &v, 4);
}

void
put_f32(uint8_t *r, size_t at, float v)
{
	std::memcpy(r + at, &v, 4);
}

// The capture into an already resolved prefix. With own set the caller is
// an application: only its own projection atlas is a source. Without it the
// projection is the active client's; the composed atlas exists only while
// the workspace runs (outside it the multi-compositor keeps a stale one).
bool
capture_resolved(d3d11_service_system *sys,
                 d3d11_service_compositor *own,
                 const char *prefix,
                 uint32_t flags,
                 uint8_t *result)
{
	if (!sys->device || !sys->context) {
		U_LOG_W("capture_frame: no service system / device / context available");
		return false;
	}
	// The render lock is held for the whole capture; the client's resources_lock only while its
	// atlas and content size are read.
	svc_render_lock guard(sys);
	com_ref<ID3D11Texture2D> src;
	uint32_t content_w = 0;
	uint32_t content_h = 0;
	if ((flags & SVC_CAPTURE_PROJECTION) != 0) {
		d3d11_service_compositor *c = own != nullptr ? own : service_active_client(sys);
		if (c != nullptr) {
			std::lock_guard<std::mutex> cg(c->resources_lock);
			src = add_ref(c->render.atlas.get());
			content_w = c->content_width;
			content_h = c->content_height;
		}
	} else if (own == nullptr && sys->workspace_active && sys->multi != nullptr) {
		src = add_ref(sys->multi->combined_atlas.get());
	}
	if (!src) {
		U_LOG_W("capture_frame: no source atlas for flags=0x%x (projection-only needs an active client; post-compose "
		        "needs workspace mode)",
		        flags);
		return false;
	}
	D3D11_TEXTURE2D_DESC desc = {};
	src->GetDesc(&desc);
	// A zero tile count is taken as one. Example: a 3840x2160 atlas in 2x1 tiles gives 1920x2160
	// views; with content 1280x720 the used area becomes 2560x720, clamped to the atlas.
	const uint32_t cols = sys->tile_columns != 0 ? sys->tile_columns : 1;
	const uint32_t rows = sys->tile_rows != 0 ? sys->tile_rows : 1;
	const uint32_t vw = desc.Width / cols;
	const uint32_t vh = desc.Height / rows;
	uint32_t used_w = cols * vw;
	uint32_t used_h = rows * vh;
	if (content_w != 0 && content_h != 0) {
		used_w = cols * content_w;
		used_h = rows * content_h;
	}
	used_w = std::min(used_w, desc.Width);
	used_h = std::min(used_h, desc.Height);

	// A CPU-readable copy with the atlas's size and format, since the atlas itself cannot be
	// mapped for reading.
	D3D11_TEXTURE2D_DESC sd = desc;
	sd.Usage = D3D11_USAGE_STAGING;
	sd.BindFlags = 0;
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	sd.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	HRESULT hr = sys->device->CreateTexture2D(&sd, nullptr, staging.put());
	if (FAILED(hr)) {
		U_LOG_W("capture_frame: CreateTexture2D(staging) failed 0x%08lx", static_cast<unsigned long>(hr));
		return false;
	}
	uint32_t written = 0;
	struct pixels
	{
		uint8_t *p;
		~pixels() { std::free(p); }
	} px{static_cast<uint8_t *>(std::malloc(static_cast<size_t>(used_w) * used_h * 4 + 4))};
	if (px.p == nullptr) {
		return false;
	}
	const size_t px_size = static_cast<size_t>(used_w) * used_h * 4;
	{
		// The context lock covers copy, map and unmap, so no other thread uses the immediate
		// context between them.
		svc_context_lock cl(sys);
		sys->context->CopyResource(staging.get(), src.get());
		D3D11_MAPPED_SUBRESOURCE m = {};
		hr = sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m);
		if (FAILED(hr)) {
			U_LOG_W("capture_frame: Map(staging) failed 0x%08lx", static_cast<unsigned long>(hr));
			return false;
		}
		// Only the used width of each row is copied, dropping the mapped row pitch padding.
		for (uint32_t y = 0; y < used_h; y++) {
			std::memcpy(px.p + static_cast<size_t>(y) * used_w * 4, static_cast<const uint8_t *>(m.pData) + y * m.RowPitch,
			            static_cast<size_t>(used_w) * 4);
		}
		sys->context->Unmap(staging.get(), 0);
	}
	if (!raw_alpha()) {
		// Alpha is forced opaque unless HVN_ATLAS_CAPTURE_RAW_ALPHA is set.
		for (size_t i = 3; i < px_size; i += 4) {
			px.p[i] = 255;
		}
	}
	char path[SVC_CAPTURE_PREFIX_MAX + 64];
	// Example: prefix "...\shot" with 2x1 tiles gives "...\shot_atlas_2_2x1.png".
	std::snprintf(path, sizeof(path), "%s_atlas_%u_%ux%u.png", prefix, cols * rows, cols, rows);
	// When both flags are set the projection is captured and reported.
	const uint32_t which = (flags & SVC_CAPTURE_PROJECTION) != 0 ? SVC_CAPTURE_PROJECTION : SVC_CAPTURE_POST_COMPOSE;
	// A zero used size writes no file and is logged like a failed write.
	if (used_w != 0 && used_h != 0 && write_png(path, used_w, used_h, px.p)) {
		written = which;
	} else {
		U_LOG_W("capture_frame: stbi_write_png failed for %s", path);
	}

	// The result is filled even when no PNG was written: time in ns at 0, used size at 8 and 12,
	// view size at 16 and 20, written flag at 24, grid at 28 and 32, display size at 36 and 40,
	// eyes from 44.
	const uint64_t now = static_cast<uint64_t>(os_monotonic_get_ns());
	std::memcpy(result, &now, 8);
	put_u32(result, 8, used_w);
	put_u32(result, 12, used_h);
	put_u32(result, 16, content_w != 0 ? content_w : vw);
	put_u32(result, 20, content_h != 0 ? content_h : vh);
	put_u32(result, 24, written);
	put_u32(result, 28, cols);
	put_u32(result, 32, rows);
	put_f32(result, 36, sys->base.info.display_width_m);
	put_f32(result, 40, sys->base.info.display_height_m);
	float l[3] = {}, r[3] = {};
	// If no eye prediction is available the eye fields keep the zeros the callers wrote.
	if (comp_d3d11_service_get_predicted_eye_positions_for_client(&sys->base, nullptr, l, r)) {
		for (int i = 0; i < 3; i++) {
			put_f32(result, 44 + 4 * i, l[i]);
			put_f32(result, 56 + 4 * i, r[i]);
		}
	}
	U_LOG_I("capture_frame: prefix=%s flags=0x%x written=0x%x used=%ux%u (atlas=%ux%u) eye=%ux%u", prefix, flags,
	        written, used_w, used_h, desc.Width, desc.Height, content_w != 0 ? content_w : vw,
	        content_h != 0 ? content_h : vh);
	return written != 0;
}

void
write_windows_json(d3d11_service_system *sys, const char *prefix, uint32_t atlas_w, uint32_t atlas_h)
{
	char path[288];
	// A truncated path writes nothing at all.
	if (std::snprintf(path, sizeof(path), "%s_windows.json", prefix) >= static_cast<int>(sizeof(path))) {
		return;
	}
	FILE *f = open_plain(path, "wb");
	if (f == nullptr) {
		return;
	}
	std::fprintf(f, "{\n  \"atlas_width\": %u,\n  \"atlas_height\": %u,\n  \"windows\": [", atlas_w, atlas_h);
	d3d11_multi_compositor *mc = sys->multi;
	const uint32_t pw = sys->base.info.display_pixel_width;
	const uint32_t ph = sys->base.info.display_pixel_height;
	const uint32_t cols = sys->tile_columns != 0 ? sys->tile_columns : 1;
	const uint32_t rows = sys->tile_rows != 0 ? sys->tile_rows : 1;
	// Window rects are in display pixels; kx scales them to one tile. Example: atlas 3840 wide, 2
	// columns, 1920-pixel display gives kx = 1.0; a zero display size leaves a scale of 1.
	const double kx = pw != 0 ? static_cast<double>(atlas_w / cols) / pw : 1.0;
	const double ky = ph != 0 ? static_cast<double>(atlas_h / rows) / ph : 1.0;
	bool first = true;
	for (int i = 0; mc != nullptr && i < SVC_MAX_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active) {
			continue;
		}
		char name[128 * 6 + 1];
		svc_json_escape(s.name, name, sizeof(name));
		std::fprintf(f,
		             "%s\n    {\"slot\": %d, \"name\": \"%s\", \"atlas_bbox\": {\"x\": %d, \"y\": %d, \"w\": %d, \"h\": "
		             "%d}, \"content\": {\"w\": %u, \"h\": %u}}",
		             first ? "" : ",", i, name, static_cast<int>(s.window_rect.x * kx),
		             static_cast<int>(s.window_rect.y * ky), static_cast<int>(s.window_rect.w * kx),
		             static_cast<int>(s.window_rect.h * ky), s.content_w, s.content_h);
		first = false;
	}
	std::fprintf(f, "\n  ]\n}\n");
	std::fclose(f);
}

} // namespace

extern "C" const char *
svc_capture_path_string(enum svc_capture_path r)
{
	switch (r) {
	case SVC_CAPTURE_PATH_OK: return "ok";
	case SVC_CAPTURE_PATH_EMPTY: return "no prefix, or one too long";
	case SVC_CAPTURE_PATH_NO_FOLDER: return "the captures folder cannot be used";
	case SVC_CAPTURE_PATH_OUTSIDE: return "it does not resolve inside the captures folder";
	case SVC_CAPTURE_PATH_BAD_FORM: return "a stream, device or unconvertible name";
	case SVC_CAPTURE_PATH_REPARSE: return "a folder on the way is a link or junction";
	}
	return "?";
}

extern "C" size_t
svc_json_escape(const char *in, char *out, size_t out_size)
{
	// With no room at all nothing is written, not even a terminator.
	if (out_size == 0) {
		return 0;
	}
	size_t n = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in != nullptr ? in : ""); *p != 0; p++) {
		char buf[8];
		size_t len = 0;
		if (*p == '"' || *p == '\\') {
			buf[0] = '\\';
			buf[1] = static_cast<char>(*p);
			len = 2;
		} else if (*p < 0x20 || *p == 0x7f) {
			len = static_cast<size_t>(std::snprintf(buf, sizeof(buf), "\\u%04x", *p));
		} else {
			buf[0] = static_cast<char>(*p);
			len = 1;
		}
		// An escape that would not fit whole is dropped, keeping room for the terminator: out_size
		// 3 with input a" gives "a".
		if (n + len >= out_size) {
			break;
		}
		std::memcpy(out + n, buf, len);
		n += len;
	}
	out[n] = '\0';
	return n;
}

extern "C" enum svc_capture_path
svc_capture_resolve_prefix_in(const wchar_t *folder_in, const char *prefix, char *out, size_t out_size)
try {
	U_GUARD_TEST_POINT();
	if (out_size > 0) {
		out[0] = '\0';
	}
	// The prefix must leave room for its terminator within SVC_CAPTURE_PREFIX_MAX.
	if (prefix == nullptr || prefix[0] == '\0' || std::strlen(prefix) >= SVC_CAPTURE_PREFIX_MAX) {
		return SVC_CAPTURE_PATH_EMPTY;
	}
	wchar_t folder[kWide];
	if (folder_in == nullptr || folder_in[0] == L'\0' || !canonical(folder_in, folder) || !is_dir(folder)) {
		return SVC_CAPTURE_PATH_NO_FOLDER;
	}
	wchar_t wide[SVC_CAPTURE_PREFIX_MAX];
	if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, prefix, -1, wide, SVC_CAPTURE_PREFIX_MAX) == 0) {
		return SVC_CAPTURE_PATH_BAD_FORM;
	}
	// A drive-letter or slash-led prefix is taken as it stands; like a relative one it must still
	// resolve inside the folder.
	const bool absolute = (wide[0] != L'\0' && wide[1] == L':') || wide[0] == L'\\' || wide[0] == L'/';
	wchar_t joined[kWide];
	if (absolute) {
		wcscpy(joined, wide);
	} else if (_snwprintf(joined, kWide, L"%ls\\%ls", folder, wide) >= static_cast<int>(kWide)) {
		return SVC_CAPTURE_PATH_BAD_FORM;
	}
	// _snwprintf leaves no terminator when it fills the buffer, so one is forced here.
	joined[kWide - 1] = L'\0';
	wchar_t resolved[kWide];
	if (!canonical(joined, resolved)) {
		return SVC_CAPTURE_PATH_BAD_FORM;
	}
	if (!starts_with_folder(resolved, folder)) {
		return SVC_CAPTURE_PATH_OUTSIDE;
	}
	// A stream name (a colon past the drive) or a trailing separator.
	const size_t len = wcslen(resolved);
	// resolved + 2 skips the drive's own colon; a trailing separator would name a folder, not
	// files.
	if (wcschr(resolved + 2, L':') != nullptr || resolved[len - 1] == L'\\') {
		return SVC_CAPTURE_PATH_BAD_FORM;
	}
	// Every folder between the captures folder and the files.
	for (size_t at = wcslen(folder) + 1; at < len; at++) {
		if (resolved[at] != L'\\') {
			continue;
		}
		resolved[at] = L'\0';
		const bool link = is_reparse(resolved);
		resolved[at] = L'\\';
		if (link) {
			return SVC_CAPTURE_PATH_REPARSE;
		}
	}
	BOOL lossy = FALSE;
	const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, resolved, -1, out,
	                                  static_cast<int>(out_size), nullptr, &lossy);
	// The result must also fit within SVC_CAPTURE_PREFIX_MAX; a name that does not convert exactly
	// is a bad form, one that converts but is too long counts as empty.
	if (n <= 0 || lossy || static_cast<size_t>(n) >= SVC_CAPTURE_PREFIX_MAX) {
		if (out_size > 0) {
			out[0] = '\0';
		}
		return n > 0 && !lossy ? SVC_CAPTURE_PATH_EMPTY : SVC_CAPTURE_PATH_BAD_FORM;
	}
	return SVC_CAPTURE_PATH_OK;
}
U_GUARD_CATCH(SVC_CAPTURE_PATH_NO_FOLDER)

extern "C" void
svc_capture_set_folder(const wchar_t *folder)
try {
	U_GUARD_TEST_POINT();
	std::lock_guard<std::mutex> g(g_folder_lock);
	// Cleared first, so a null or too long folder reverts to the default.
	g_folder_override[0] = L'\0';
	if (folder != nullptr && wcslen(folder) < kWide) {
		wcscpy(g_folder_override, folder);
	}
}
U_GUARD_CATCH_VOID

extern "C" bool
svc_capture_folder(wchar_t *out, size_t out_chars)
try {
	U_GUARD_TEST_POINT();
	if (out_chars == 0) {
		return false;
	}
	out[0] = L'\0';
	wchar_t folder[kWide];
	{
		std::lock_guard<std::mutex> g(g_folder_lock);
		// Copied under the lock; the rest works on the copy while another thread may change the
		// override.
		wcscpy(folder, g_folder_override);
	}
	if (folder[0] == L'\0') {
		wchar_t base[MAX_PATH];
		if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base)) ||
		    base[0] == L'\0') {
			return false;
		}
		wchar_t halvorn[kWide];
		// The default folder is made one level at a time, each refused if it is a link.
		_snwprintf(halvorn, kWide, L"%ls\\Halvorn", base);
		halvorn[kWide - 1] = L'\0';
		_snwprintf(folder, kWide, L"%ls\\captures", halvorn);
		folder[kWide - 1] = L'\0';
		if (!ensure_dir(halvorn) || !ensure_dir(folder)) {
			return false;
		}
	} else if (!is_dir(folder) || is_reparse(folder)) {
		return false;
	}
	if (wcslen(folder) + 1 > out_chars) {
		return false;
	}
	wcscpy(out, folder);
	return true;
}
U_GUARD_CATCH(false)

extern "C" enum svc_capture_path
svc_capture_resolve_prefix(const char *prefix, char *out, size_t out_size)
try {
	U_GUARD_TEST_POINT();
	wchar_t folder[kWide];
	const enum svc_capture_path r = svc_capture_folder(folder, kWide)
	                                    ? svc_capture_resolve_prefix_in(folder, prefix, out, out_size)
	                                    : SVC_CAPTURE_PATH_NO_FOLDER;
	if (r != SVC_CAPTURE_PATH_OK) {
		U_LOG_W("capture_frame: prefix refused (%s) — captures are written only in %%LOCALAPPDATA%%\\Halvorn\\captures",
		        svc_capture_path_string(r));
	}
	return r;
}
U_GUARD_CATCH(SVC_CAPTURE_PATH_NO_FOLDER)

extern "C" bool
comp_d3d11_service_capture_frame(kvb_system_compositor *xsysc,
                                 const char *path_prefix,
                                 uint32_t flags,
                                 uint8_t out_result[88])
try {
	U_GUARD_TEST_POINT();
	// Zero flags are refused; with both set, capture_resolved takes the projection.
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || path_prefix == nullptr || out_result == nullptr || flags == 0) {
		return false;
	}
	// Zeroed before the prefix check, so every refusal leaves an all-zero result.
	std::memset(out_result, 0, SVC_CAPTURE_RESULT_SIZE);
	char resolved[SVC_CAPTURE_PREFIX_MAX];
	if (svc_capture_resolve_prefix(path_prefix, resolved, sizeof(resolved)) != SVC_CAPTURE_PATH_OK) {
		return false;
	}
	try {
		return capture_resolved(svc_system(xsysc), nullptr, resolved, flags, out_result);
	} catch (...) {
		U_LOG_E("capture_frame: caught an exception");
		return false;
	}
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_capture_own_frame(kvb_system_compositor *xsysc,
                                     kvb_compositor *xc,
                                     const char *path_prefix,
                                     uint32_t flags,
                                     uint8_t out_result[88])
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || path_prefix == nullptr || out_result == nullptr) {
		return false;
	}
	std::memset(out_result, 0, SVC_CAPTURE_RESULT_SIZE);
	d3d11_service_compositor *own = svc_compositor_checked(xc);
	// An application may ask only for its own projection, which is all it is given whatever other
	// flags it set.
	if (own == nullptr || (flags & SVC_CAPTURE_PROJECTION) == 0) {
		U_LOG_W("capture_frame: flags=0x%x refused — an application captures only its own projection atlas", flags);
		return false;
	}
	char resolved[SVC_CAPTURE_PREFIX_MAX];
	if (svc_capture_resolve_prefix(path_prefix, resolved, sizeof(resolved)) != SVC_CAPTURE_PATH_OK) {
		return false;
	}
	try {
		return capture_resolved(svc_system(xsysc), own, resolved, SVC_CAPTURE_PROJECTION, out_result);
	} catch (...) {
		U_LOG_E("capture_frame: caught an exception");
		return false;
	}
}
U_GUARD_CATCH(false)

extern "C" void
comp_d3d11_service_poll_capture_request(d3d11_service_system *sys)
try {
	U_GUARD_TEST_POINT();
	// Requests are served only in workspace mode once the capture mailbox is ready; until then
	// they stay in the mailbox.
	if (sys == nullptr || !sys->workspace_active || sys->multi == nullptr || !sys->capture_ready) {
		return;
	}
	char prefix[U_ATLAS_CAPTURE_PATH_SIZE];
	int32_t mode = 0;
	uint8_t sequence = 0;
	if (!mcp_capture_mailbox_take(&sys->capture, prefix, &mode, &sequence)) {
		return;
	}
	// Forces termination whatever the mailbox held.
	prefix[U_ATLAS_CAPTURE_PATH_SIZE - 1] = '\0';
	char resolved[SVC_CAPTURE_PREFIX_MAX];
	bool ok = false;
	try {
		// A refused prefix writes no files at all, neither PNG nor DONE marker, though the request
		// is still completed as failed.
		if (svc_capture_resolve_prefix(prefix, resolved, sizeof(resolved)) == SVC_CAPTURE_PATH_OK) {
			uint8_t result[SVC_CAPTURE_RESULT_SIZE] = {};
			ok = capture_resolved(sys, nullptr, resolved, SVC_CAPTURE_POST_COMPOSE, result);
			if (ok) {
				uint32_t w = 0, h = 0;
				std::memcpy(&w, result + 8, 4);
				std::memcpy(&h, result + 12, 4);
				// The JSON uses the used atlas size from the result, so window boxes match the
				// PNG.
				write_windows_json(sys, resolved, w, h);
			}
			char done[SVC_CAPTURE_PREFIX_MAX + 16];
			std::snprintf(done, sizeof(done), "%s_DONE.txt", resolved);
			FILE *f = open_plain(done, "w");
			if (f != nullptr) {
				std::fprintf(f, "ok=%d\n", ok ? 1 : 0);
				std::fclose(f);
			}
		}
	} catch (...) {
		U_LOG_E("comp_d3d11_service_poll_capture_request: caught an exception");
		ok = false;
	}
	// Completion is always posted with the request's sequence, also after a refusal or exception,
	// so the requester is never left waiting.
	mcp_capture_mailbox_complete(&sys->capture, sequence, ok ? 1 : 0);
}
U_GUARD_CATCH_VOID
