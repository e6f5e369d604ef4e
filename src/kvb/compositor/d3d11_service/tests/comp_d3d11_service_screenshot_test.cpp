// The workspace screenshot trigger: which folder it trusts, what it does with
// the trigger file, and how often it looks; over a scripted file system, then
// once over the real one of the test's user.
#include "comp_d3d11_service_screenshot.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace {

const wchar_t kFolder[] = L"C:\\users\\svc\\AppData\\Local\\Temp";

// A file system of a few paths and a clock, journaling removals and captures.
struct fake_fs
{
	bool has_folder = true;
	std::wstring folder = kFolder;
	std::map<std::wstring, uint32_t> files;
	bool remove_fails = false;
	bool capture_ok = true;
	int64_t now = 1000000000;
	int attribute_calls = 0;
	std::vector<std::wstring> removed;
	std::vector<std::string> captures;
};

fake_fs *
fs(void *ctx)
{
	return static_cast<fake_fs *>(ctx);
}

const svc_screenshot_ops kFakeOps = {
    [](void *ctx, wchar_t *out, size_t n) {
	    if (!fs(ctx)->has_folder || fs(ctx)->folder.size() >= n) {
		    return false;
	    }
	    wcscpy(out, fs(ctx)->folder.c_str());
	    return true;
    },
    [](void *ctx, const wchar_t *path) {
	    fs(ctx)->attribute_calls++;
	    auto it = fs(ctx)->files.find(path);
	    return it == fs(ctx)->files.end() ? SVC_FILE_ABSENT : it->second;
    },
    [](void *ctx, const wchar_t *path) {
	    if (fs(ctx)->remove_fails) {
		    return false;
	    }
	    fs(ctx)->removed.push_back(path);
	    return fs(ctx)->files.erase(path) == 1;
    },
    [](void *ctx, const char *prefix) {
	    fs(ctx)->captures.push_back(prefix);
	    return fs(ctx)->capture_ok;
    },
    [](void *ctx) { return fs(ctx)->now; },
};

std::wstring
in_folder(const wchar_t *name)
{
	return std::wstring(kFolder) + L"\\" + name;
}

const uint32_t kFile = 0x20;    // archive
const uint32_t kDir = SVC_FILE_DIRECTORY;
const uint32_t kLink = SVC_FILE_REPARSE_POINT;

struct poll_case
{
	const char *label;
	bool has_folder;
	uint32_t folder_attr;     // SVC_FILE_ABSENT: the folder does not exist
	uint32_t trigger_attr;    // SVC_FILE_ABSENT: no trigger
	bool remove_fails;
	bool capture_ok;
	svc_trigger_result want;
	size_t want_captures;
	bool want_removed;
	const char *want_line; // a line containing this, or null for none
};

const poll_case kPollCases[] = {
    {"no per-user folder: off", false, kDir, kFile, false, true, SVC_TRIGGER_OFF, 0, false,
     "Screenshot trigger off: the service's user has no temporary folder"},
    {"folder missing: off", true, SVC_FILE_ABSENT, kFile, false, true, SVC_TRIGGER_OFF, 0, false,
     "Screenshot trigger off: the per-user temporary folder is missing"},
    {"folder is a file: off", true, kFile, kFile, false, true, SVC_TRIGGER_OFF, 0, false,
     "Screenshot trigger off: the per-user temporary folder is missing"},
    {"folder is a junction: off", true, kDir | kLink, kFile, false, true, SVC_TRIGGER_OFF, 0, false,
     "Screenshot trigger off: the per-user temporary folder is a link or junction"},
    {"no trigger: nothing", true, kDir, SVC_FILE_ABSENT, false, true, SVC_TRIGGER_ABSENT, 0, false, nullptr},
    {"trigger: deleted, one capture", true, kDir, kFile, false, true, SVC_TRIGGER_CAPTURED, 1, true,
     "Screenshot trigger: capturing to "},
    {"trigger, capture fails: deleted all the same", true, kDir, kFile, false, false, SVC_TRIGGER_CAPTURE_FAILED, 1,
     true, "capture to "},
    {"trigger is a link: link removed, no capture", true, kDir, kFile | kLink, false, true, SVC_TRIGGER_REFUSED, 0,
     true, "Screenshot trigger refused: it is a link (removed)"},
    {"trigger is a folder: untouched, no capture", true, kDir, kDir, false, true, SVC_TRIGGER_REFUSED, 0, false,
     "Screenshot trigger refused: it is a folder"},
    {"trigger cannot be deleted: no capture", true, kDir, kFile, true, true, SVC_TRIGGER_REFUSED, 0, false,
     "could not delete it, no capture"},
};

TEST(ScreenshotTrigger, FolderAndTriggerFile)
{
	for (const poll_case &pc : kPollCases) {
		SCOPED_TRACE(pc.label);
		fake_fs f;
		f.has_folder = pc.has_folder;
		if (pc.folder_attr != SVC_FILE_ABSENT) {
			f.files[kFolder] = pc.folder_attr;
		}
		if (pc.trigger_attr != SVC_FILE_ABSENT) {
			f.files[in_folder(SVC_SCREENSHOT_TRIGGER_NAME)] = pc.trigger_attr;
		}
		f.remove_fails = pc.remove_fails;
		f.capture_ok = pc.capture_ok;
		log_capture logs;
		svc_screenshot_trigger t = {};
		EXPECT_EQ(svc_screenshot_trigger_poll(&t, &kFakeOps, &f), pc.want);
		ASSERT_EQ(f.captures.size(), pc.want_captures);
		if (pc.want_captures > 0) {
			// Written only into the per-user folder, under the usual name.
			EXPECT_EQ(f.captures[0], "C:\\users\\svc\\AppData\\Local\\Temp\\workspace_screenshot");
		}
		EXPECT_EQ(!f.removed.empty(), pc.want_removed);
		for (const std::wstring &r : f.removed) {
			EXPECT_EQ(r, in_folder(SVC_SCREENSHOT_TRIGGER_NAME));
		}
		if (pc.want_line != nullptr) {
			EXPECT_EQ(logs.count_containing(pc.want_line), 1u);
		}
	}
}

TEST(ScreenshotTrigger, NeverFallsBackToASharedFolder)
{
	// TEMP naming a machine-wide folder changes nothing: without a per-user
	// folder nothing anywhere is looked at.
	fake_fs f;
	f.has_folder = false;
	f.files[L"C:\\Temp"] = kDir;
	f.files[L"C:\\Temp\\workspace_screenshot_trigger"] = kFile;
	SetEnvironmentVariableW(L"TEMP", L"C:\\Temp");
	svc_screenshot_trigger t = {};
	EXPECT_EQ(svc_screenshot_trigger_poll(&t, &kFakeOps, &f), SVC_TRIGGER_OFF);
	EXPECT_EQ(f.attribute_calls, 0);
	EXPECT_TRUE(f.captures.empty());
	EXPECT_TRUE(f.removed.empty());
}

TEST(ScreenshotTrigger, OffIsSaidOnce)
{
	fake_fs f;
	f.has_folder = false;
	log_capture logs;
	svc_screenshot_trigger t = {};
	for (int i = 0; i < 4; i++) {
		f.now += SVC_SCREENSHOT_POLL_NS;
		EXPECT_EQ(svc_screenshot_trigger_poll(&t, &kFakeOps, &f), SVC_TRIGGER_OFF);
	}
	EXPECT_EQ(logs.count_containing("Screenshot trigger off"), 1u);
}

TEST(ScreenshotTrigger, LooksAtMostEvery250ms)
{
	struct step
	{
		int64_t advance_ns;
		bool drop_trigger; // the user creates the trigger before this look
		svc_trigger_result want;
	};
	const step steps[] = {
	    {0, false, SVC_TRIGGER_ABSENT},
	    {100000000, true, SVC_TRIGGER_NOT_DUE}, // 100 ms: too early, the file waits
	    {149999999, false, SVC_TRIGGER_NOT_DUE}, // 249.999999 ms
	    {1, false, SVC_TRIGGER_CAPTURED},        // 250 ms
	    {250000000, false, SVC_TRIGGER_ABSENT},  // deleted: one file, one capture
	};
	fake_fs f;
	f.files[kFolder] = kDir;
	svc_screenshot_trigger t = {};
	int i = 0;
	for (const step &s : steps) {
		SCOPED_TRACE(i++);
		f.now += s.advance_ns;
		if (s.drop_trigger) {
			f.files[in_folder(SVC_SCREENSHOT_TRIGGER_NAME)] = kFile;
		}
		EXPECT_EQ(svc_screenshot_trigger_poll(&t, &kFakeOps, &f), s.want);
	}
	EXPECT_EQ(f.captures.size(), 1u);
}

TEST(ScreenshotTrigger, FolderTooLongForTheCapturePrefix)
{
	fake_fs f;
	f.folder = L"C:\\" + std::wstring(240, L'x');
	f.files[f.folder] = kDir;
	wchar_t out[1024];
	EXPECT_EQ(svc_screenshot_folder_with(&kFakeOps, &f, out, 1024), SVC_FOLDER_TOO_LONG);
	EXPECT_EQ(out[0], L'\0');
}

// The real table on the test user's own temporary folder, with the capture
// replaced: the trigger file is found, deleted and turned into one capture
// there.
std::vector<std::string> g_real_captures;

TEST(ScreenshotTrigger, RealFolderOfTheUser)
{
	wchar_t folder[1024];
	ASSERT_EQ(svc_screenshot_folder(folder, 1024), SVC_FOLDER_OK);
	const std::wstring trigger = std::wstring(folder) + L"\\" + SVC_SCREENSHOT_TRIGGER_NAME;
	svc_screenshot_ops ops = *svc_screenshot_default_ops();
	ops.capture = [](void *, const char *prefix) {
		g_real_captures.push_back(prefix);
		return true;
	};
	svc_screenshot_trigger t = {};
	EXPECT_EQ(svc_screenshot_trigger_poll(&t, &ops, nullptr), SVC_TRIGGER_ABSENT);

	HANDLE h = CreateFileW(trigger.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	CloseHandle(h);
	t.last_check_ns -= SVC_SCREENSHOT_POLL_NS;
	EXPECT_EQ(svc_screenshot_trigger_poll(&t, &ops, nullptr), SVC_TRIGGER_CAPTURED);
	EXPECT_EQ(GetFileAttributesW(trigger.c_str()), INVALID_FILE_ATTRIBUTES);
	ASSERT_EQ(g_real_captures.size(), 1u);
	char narrow[1024];
	WideCharToMultiByte(CP_ACP, 0, folder, -1, narrow, sizeof(narrow), nullptr, nullptr);
	EXPECT_EQ(g_real_captures[0], std::string(narrow) + "\\workspace_screenshot");

	// A link named like the trigger is removed and not obeyed. Wine may not
	// make links for an unprivileged caller: then this half is skipped.
	const std::wstring target = std::wstring(folder) + L"\\svc_screenshot_link_target";
	h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	CloseHandle(h);
	// Wine makes the link but answers no attributes for it.
	const bool linked =
	    CreateSymbolicLinkW(trigger.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
	const DWORD link_attr = GetFileAttributesW(trigger.c_str());
	if (!linked || link_attr == INVALID_FILE_ATTRIBUTES || (link_attr & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
		DeleteFileW(trigger.c_str());
		DeleteFileW(target.c_str());
		GTEST_SKIP() << "no symbolic links here";
	}
	t.last_check_ns -= SVC_SCREENSHOT_POLL_NS;
	EXPECT_EQ(svc_screenshot_trigger_poll(&t, &ops, nullptr), SVC_TRIGGER_REFUSED);
	EXPECT_EQ(g_real_captures.size(), 1u);
	EXPECT_EQ(GetFileAttributesW(trigger.c_str()), INVALID_FILE_ATTRIBUTES);
	EXPECT_NE(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES); // the link's target stays
	DeleteFileW(target.c_str());
}

} // namespace
