// The DLSS module's runtime: open (paths, signatures, the verified load),
// the lifecycle handle, configure and the swapchain table, over the
// Streamline stand-in.
#include "dlss_test_runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <unknwn.h>

using namespace dlss_test;

namespace {

// --- open -------------------------------------------------------------------

TEST(DlssOpen, PathThatIsNotAbsoluteIsRefusedAndLoadsNothing)
{
	runtime_dir dir;
	recording_verifier verifier;
	verifier.install();
	// The stand-in folder also sits beside the test program, so a relative
	// "sl_standin" would resolve to a real directory if the module let it.
	SetCurrentDirectoryW(hvn_test::widen(hvn_test::exe_folder()).c_str());
	struct row
	{
		const wchar_t *path;
		const char *label;
	} rows[] = {
	    {L"sl_standin", "relative"},
	    {L".\\sl_standin", "dot relative"},
	    {L"\\sl_standin", "rooted without drive"},
	    {L"C:sl_standin", "drive relative"},
	    {L"", "empty"},
	};
	for (const row &r : rows) {
		uint64_t handle = 77;
		err_buf err;
		EXPECT_EQ(glimvex_dlss_open_v1(r.path, &handle, err.text, err.len), 1) << r.label;
		EXPECT_EQ(err.str(), "DLSS runtime path must be absolute") << r.label;
		EXPECT_EQ(handle, 0u) << r.label;
	}
	EXPECT_TRUE(verifier.names.empty());
	EXPECT_FALSE(module_loaded(L"sl.interposer.dll"));
}

TEST(DlssOpen, MissingArgumentsAndSecondOpenAreRefused)
{
	runtime_dir dir;
	err_buf err;
	uint64_t handle = 0;
	EXPECT_EQ(glimvex_dlss_open_v1(nullptr, &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Invalid or duplicate DLSS initialization");
	EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), nullptr, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Invalid or duplicate DLSS initialization");

	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	EXPECT_NE(rt.handle, 0u);
	uint64_t second = 5;
	EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &second, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Invalid or duplicate DLSS initialization");
	EXPECT_EQ(second, 0u);
}

TEST(DlssOpen, MissingDirectoryIsAFileSystemError)
{
	runtime_dir dir;
	const std::wstring missing = dir.path() + L"\\absent";
	uint64_t handle = 0;
	err_buf err;
	EXPECT_EQ(glimvex_dlss_open_v1(missing.c_str(), &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str().rfind("canonical: ", 0), 0u) << err.str();
	EXPECT_GT(err.str().size(), strlen("canonical: "));
}

// The values of every preferences field are in the record table of
// dlss_d3d12_test.cpp; here what depends on the directory.
TEST(DlssOpen, StreamlineGetsTheCanonicalDirectoryAsItsPluginPath)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	EXPECT_EQ(rt.sl->calls("slInit").size(), 1u) << rt.sl->journal();
	EXPECT_EQ(rt.sl->field("Preferences.numPathsToPlugins"), "1");
	const std::string path = rt.sl->field("Preferences.pathsToPlugins[0]");
	EXPECT_EQ(path.rfind("\\\\?\\", 0), std::string::npos) << path;
	EXPECT_NE(path.find("hvn_dlss_"), std::string::npos) << path;
	EXPECT_NE(path.back(), '\\') << path;
	// Streamline found its plug-ins there.
	EXPECT_EQ(rt.sl->field("slInit.loaded"), "sl.common.dll,sl.dlss.dll");
	// The project identifier is a GUID in its 36-character text form.
	const std::string id = rt.sl->field("Preferences.projectId");
	ASSERT_EQ(id.size(), 36u) << id;
	for (size_t i = 0; i < id.size(); i++) {
		const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
		EXPECT_TRUE(dash ? id[i] == '-' : isxdigit((unsigned char)id[i]) != 0) << id;
	}
}

TEST(DlssOpen, RefusedInitialisationReportsTheCodeAndLeavesNothingOpen)
{
	struct row
	{
		const char *label;
		void (*script)(const standin &sl);
		const char *text;
	} rows[] = {
	    {"Streamline fails", [](const standin &sl) { sl.set_result("slInit", 25); },
	     "DLSS initialization: Result::eErrorInvalidParameter"},
	    {"a runtime that needs newer preferences", [](const standin &sl) { sl.require_version("Preferences", 2); },
	     "DLSS initialization: Result::eErrorInvalidParameter"},
	    {"a code outside Streamline's", [](const standin &sl) { sl.set_result("slInit", 40); },
	     "DLSS initialization: Unknown"},
	};
	for (const row &r : rows) {
		runtime_dir dir;
		recording_verifier verifier;
		verifier.install();
		standin sl(dir);
		r.script(sl);
		uint64_t handle = 0;
		err_buf err;
		EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 1) << r.label;
		EXPECT_EQ(err.str(), r.text) << r.label;
		EXPECT_EQ(handle, 0u) << r.label;
		// Nothing is open: the directory's files are not held any more and
		// the next open (with Streamline healthy) succeeds.
		EXPECT_TRUE(DeleteFileW(dir.file(L"sl.dlss.dll").c_str())) << r.label;
		dir.add_copy(L"sl.dlss.dll", L"sl.dlss.dll");
		sl.reset();
		ASSERT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 0) << err.str();
		EXPECT_EQ(glimvex_dlss_close_v1(handle, err.text, err.len), 0) << err.str();
	}
}

TEST(DlssOpen, CloseUnloadsTheInterposer)
{
	runtime_dir dir;
	recording_verifier verifier;
	verifier.install();
	uint64_t handle = 0;
	err_buf err;
	ASSERT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 0) << err.str();
	EXPECT_TRUE(module_loaded(dir.file(L"sl.interposer.dll")));
	ASSERT_EQ(glimvex_dlss_close_v1(handle, err.text, err.len), 0) << err.str();
	EXPECT_FALSE(module_loaded(dir.file(L"sl.interposer.dll")));
	EXPECT_FALSE(module_loaded(dir.file(L"sl.common.dll")));
	// A closed handle names nothing.
	EXPECT_EQ(glimvex_dlss_close_v1(handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Invalid DLSS lifecycle handle");
}

// --- signatures -------------------------------------------------------------

TEST(DlssSignatures, EveryLibraryOfTheDirectoryIsCheckedWithItsKind)
{
	runtime_dir dir;
	dir.add_copy(L"sl.common.dll", L"sl.extra.dll");
	dir.add_copy(L"nvngx_dlss.dll", L"helper.dll");
	recording_verifier verifier;
	verifier.install();
	uint64_t handle = 0;
	err_buf err;
	ASSERT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 0) << err.str();
	ASSERT_EQ(glimvex_dlss_close_v1(handle, err.text, err.len), 0) << err.str();

	using glimvex_dlss::signature_kind;
	struct expected
	{
		const wchar_t *name;
		signature_kind kind;
	} rows[] = {
	    {L"sl.interposer.dll", signature_kind::streamline}, {L"sl.common.dll", signature_kind::streamline},
	    {L"sl.dlss.dll", signature_kind::streamline},       {L"nvngx_dlss.dll", signature_kind::dlss_runtime},
	    {L"sl.extra.dll", signature_kind::streamline},      {L"helper.dll", signature_kind::dlss_runtime},
	};
	for (const expected &e : rows) {
		auto it = std::find(verifier.names.begin(), verifier.names.end(), e.name);
		ASSERT_NE(it, verifier.names.end()) << narrow(e.name);
		EXPECT_EQ(verifier.kinds[it - verifier.names.begin()], e.kind) << narrow(e.name);
	}
	EXPECT_EQ(verifier.names.size(), 6u);
}

TEST(DlssSignatures, ARefusedLibraryEndsOpenWithItsTextAndLoadsNothing)
{
	struct row
	{
		const wchar_t *refused;
		const wchar_t *extra; // an additional library copied in, or nullptr
		const char *text;
	} rows[] = {
	    {L"sl.interposer.dll", nullptr, "Rejected Streamline signature"},
	    {L"sl.common.dll", nullptr, "Rejected Streamline signature"},
	    {L"sl.dlss.dll", nullptr, "Rejected Streamline signature"},
	    {L"nvngx_dlss.dll", nullptr, "Rejected DLSS runtime signature"},
	    {L"sl.extra.dll", L"sl.extra.dll", "Rejected Streamline signature"},
	    {L"helper.dll", L"helper.dll", "Rejected DLSS runtime signature"},
	};
	for (const row &r : rows) {
		runtime_dir dir;
		if (r.extra != nullptr) {
			dir.add_copy(L"sl.common.dll", r.extra);
		}
		recording_verifier verifier;
		verifier.refuse = {r.refused};
		verifier.install();
		uint64_t handle = 0;
		err_buf err;
		EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 1) << narrow(r.refused);
		EXPECT_EQ(err.str(), r.text) << narrow(r.refused);
		EXPECT_FALSE(module_loaded(dir.file(L"sl.interposer.dll"))) << narrow(r.refused);
		// Nothing stays held: the directory's files can be replaced again.
		EXPECT_TRUE(DeleteFileW(dir.file(L"sl.interposer.dll").c_str())) << narrow(r.refused);
	}
}

TEST(DlssSignatures, AMissingLibraryIsRefused)
{
	runtime_dir dir;
	ASSERT_TRUE(DeleteFileW(dir.file(L"nvngx_dlss.dll").c_str()));
	recording_verifier verifier;
	verifier.install();
	uint64_t handle = 0;
	err_buf err;
	EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Rejected DLSS runtime signature");
}

// The system's check (WinVerifyTrust) on the unsigned stand-in libraries.
TEST(DlssSignatures, TheSystemCheckRefusesUnsignedLibraries)
{
	runtime_dir dir;
	uint64_t handle = 0;
	err_buf err;
	EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Rejected Streamline signature");
	EXPECT_FALSE(module_loaded(dir.file(L"sl.interposer.dll")));

	// With Streamline's libraries let through, the DLSS runtime itself meets
	// the system's Authenticode check.
	auto pass_streamline_only = [](void *, HANDLE file, const wchar_t *path,
	                                      glimvex_dlss::signature_kind kind) {
		return kind == glimvex_dlss::signature_kind::streamline ||
		       glimvex_dlss::verify_signature(nullptr, file, path, kind);
	};
	glimvex_dlss::set_verifier_for_tests(pass_streamline_only, nullptr);
	EXPECT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Rejected DLSS runtime signature");
	EXPECT_FALSE(module_loaded(dir.file(L"sl.interposer.dll")));
	glimvex_dlss::set_verifier_for_tests(nullptr, nullptr);
}

// The library the host ships has no way around the check.
TEST(DlssSignatures, TheShippedModuleRefusesTheUnsignedStandIn)
{
	const std::wstring dll = hvn_test::widen(hvn_test::exe_folder()) + L"\\glimvex_dlss_native.dll";
	HMODULE m = LoadLibraryW(dll.c_str());
	ASSERT_NE(m, nullptr);
	auto open = reinterpret_cast<decltype(&glimvex_dlss_open_v1)>(
	    reinterpret_cast<void *>(GetProcAddress(m, "glimvex_dlss_open_v1")));
	ASSERT_NE(open, nullptr);
	runtime_dir dir;
	uint64_t handle = 0;
	err_buf err;
	EXPECT_EQ(open(dir.path().c_str(), &handle, err.text, err.len), 1);
	EXPECT_EQ(err.str(), "Rejected Streamline signature");
	EXPECT_EQ(handle, 0u);
	EXPECT_FALSE(module_loaded(dir.file(L"sl.interposer.dll")));
	FreeLibrary(m);
}

// Every way of putting another file in place of `target`; gives the ones
// that succeeded.
std::vector<std::string>
swap_attempts(const std::wstring &impostor, const std::wstring &target)
{
	std::vector<std::string> done;
	if (MoveFileExW(impostor.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
		done.push_back("move onto " + narrow(target));
	}
	if (CopyFileW(impostor.c_str(), target.c_str(), FALSE)) {
		done.push_back("copy onto " + narrow(target));
	}
	if (DeleteFileW(target.c_str())) {
		done.push_back("delete " + narrow(target));
	}
	const std::wstring aside = target + L".old";
	if (MoveFileW(target.c_str(), aside.c_str())) {
		done.push_back("rename " + narrow(target));
		MoveFileW(aside.c_str(), target.c_str());
	}
	return done;
}

// A checked file cannot be swapped for another between its check and its
// load, nor while the runtime is open (Streamline loads its plug-ins later).
TEST(DlssSignatures, ACheckedLibraryCannotBeSwappedUntilClose)
{
	runtime_dir dir;
	dir.add_copy(L"nvngx_dlss.dll", L"impostor.bin"); // not a .dll: neither checked nor loaded
	struct attempt
	{
		std::wstring impostor;
		std::vector<std::string> swapped;
	} tries{dir.file(L"impostor.bin"), {}};
	recording_verifier verifier;
	verifier.user = &tries;
	verifier.during = [](recording_verifier *self, HANDLE, const wchar_t *path) {
		auto *a = static_cast<attempt *>(self->user);
		for (const std::string &s : swap_attempts(a->impostor, path)) {
			a->swapped.push_back("during the check: " + s);
		}
	};
	verifier.install();
	uint64_t handle = 0;
	err_buf err;
	ASSERT_EQ(glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len), 0) << err.str();
	EXPECT_EQ(verifier.names.size(), 4u);
	for (const wchar_t *name : {L"sl.interposer.dll", L"sl.common.dll", L"sl.dlss.dll", L"nvngx_dlss.dll"}) {
		for (const std::string &s : swap_attempts(tries.impostor, dir.file(name))) {
			tries.swapped.push_back("while open: " + s);
		}
	}
	EXPECT_TRUE(tries.swapped.empty()) << tries.swapped.size() << " swaps, first: " << tries.swapped[0];
	// The module loaded is the stand-in that was checked.
	HMODULE loaded = GetModuleHandleW(dir.file(L"sl.interposer.dll").c_str());
	ASSERT_NE(loaded, nullptr);
	EXPECT_NE(GetProcAddress(loaded, "slstandin_journal"), nullptr);
	ASSERT_EQ(glimvex_dlss_close_v1(handle, err.text, err.len), 0) << err.str();
	// Once closed the directory is the host's again.
	EXPECT_TRUE(DeleteFileW(dir.file(L"nvngx_dlss.dll").c_str()));
}

// --- the lifecycle handle and the error buffer ------------------------------

TEST(DlssLifecycle, AHandleOtherThanTheOpenOneIsRefusedEverywhere)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	IUnknown *none = nullptr;
	for (uint64_t wrong : {rt.handle + 1, (uint64_t)0}) {
		struct row
		{
			const char *label;
			int32_t rc;
		};
		err_buf e[5];
		const row rows[] = {
		    {"bind", glimvex_dlss_bind_device_v1(wrong, nullptr, e[0].text, e[0].len)},
		    {"finish", glimvex_dlss_finish_frame_v1(wrong, e[1].text, e[1].len)},
		    {"swapchain", glimvex_dlss_swapchain_v1(wrong, reinterpret_cast<IDXGISwapChain **>(&none), 0,
		                                            e[2].text, e[2].len)},
		    {"release", glimvex_dlss_release_viewport_v1(wrong, 1, e[3].text, e[3].len)},
		    {"close", glimvex_dlss_close_v1(wrong, e[4].text, e[4].len)},
		};
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(rows[i].rc, 1) << rows[i].label << " " << wrong;
			EXPECT_EQ(e[i].str(), "Invalid DLSS lifecycle handle") << rows[i].label << " " << wrong;
		}
	}
	EXPECT_TRUE(rt.sl->calls("slShutdown").empty());
	// configure and evaluate: no handle is "Null SDK module", a stale one is
	// refused before anything is looked up in it.
	uint32_t w = 0, h = 0;
	err_buf e;
	EXPECT_EQ(glimvex_dlss_configure_v1(0, 1, 1, 64, 64, &w, &h, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Null SDK module");
	EXPECT_EQ(glimvex_dlss_configure_v1(rt.handle + 1, 1, 1, 64, 64, &w, &h, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Invalid DLSS lifecycle handle");
}

TEST(DlssLifecycle, TheErrorBufferIsClearedCutAndNeverOverrun)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	char buf[16];
	// Length 1: always empty.
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle + 1, buf, 1), 1);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(buf[1], 'x');
	// Cut to length - 1 and terminated.
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle + 1, buf, 8), 1);
	EXPECT_STREQ(buf, "Invalid");
	EXPECT_EQ(buf[8], 'x');
	// Success clears it.
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(glimvex_dlss_release_viewport_v1(rt.handle, 3, buf, sizeof(buf)), 0);
	EXPECT_EQ(buf[0], '\0');
	// A NULL buffer or a zero length is never touched.
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle + 1, nullptr, 16), 1);
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle + 1, buf, 0), 1);
	EXPECT_EQ(buf[0], 'x');
}

TEST(DlssLifecycle, ReleaseViewportAndCloseReportStreamlineFailures)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	err_buf e;
	ASSERT_EQ(glimvex_dlss_release_viewport_v1(rt.handle, 9, e.text, e.len), 0) << e.str();
	EXPECT_EQ(rt.sl->calls("slFreeResources"), std::vector<std::string>{"slFreeResources feature=0"});
	EXPECT_EQ(rt.sl->field("ViewportHandle.value"), "9");
	EXPECT_EQ(rt.sl->field("ViewportHandle.structVersion"), "1");
	rt.sl->set_result("slFreeResources", 38);
	EXPECT_EQ(glimvex_dlss_release_viewport_v1(rt.handle, 9, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "Release DLSS viewport: Result::eErrorInvalidState");

	// A failed shutdown leaves the runtime open and usable.
	rt.sl->set_result("slShutdown", 21);
	EXPECT_EQ(glimvex_dlss_close_v1(rt.handle, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "DLSS shutdown: Result::eErrorNotInitialized");
	EXPECT_TRUE(module_loaded(rt.dir.file(L"sl.interposer.dll")));
	rt.sl->set_result("slFreeResources", 0);
	EXPECT_EQ(glimvex_dlss_release_viewport_v1(rt.handle, 9, e.text, e.len), 0) << e.str();
	rt.sl->set_result("slShutdown", 0);
}

// The module names Streamline's codes from its own table: the ends of the
// table and values outside it.
TEST(DlssLifecycle, StreamlineCodesAreReportedByName)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	struct row
	{
		int32_t code;
		const char *text;
	} rows[] = {
	    {1, "Release DLSS viewport: Result::eErrorIO"},
	    {25, "Release DLSS viewport: Result::eErrorInvalidParameter"},
	    {28, "Release DLSS viewport: Result::eErrorMissingOrInvalidAPI"},
	    {39, "Release DLSS viewport: Result::eWarnOutOfVRAM"},
	    {40, "Release DLSS viewport: Unknown"},
	    {-1, "Release DLSS viewport: Unknown"},
	};
	for (const row &r : rows) {
		rt.sl->set_result("slFreeResources", r.code);
		err_buf e;
		EXPECT_EQ(glimvex_dlss_release_viewport_v1(rt.handle, 1, e.text, e.len), 1) << r.code;
		EXPECT_EQ(e.str(), r.text) << r.code;
	}
	rt.sl->reset();
}

// --- configure --------------------------------------------------------------

// Streamline hands out the DLSS feature's functions only once the device is
// set (configure with a device: dlss_d3d12_test.cpp).
TEST(DlssConfigure, BeforeTheDeviceStreamlineHasNoDlssFunctions)
{
	open_runtime rt;
	ASSERT_TRUE(rt.ok);
	uint32_t w = 0, h = 0;
	err_buf e;
	EXPECT_EQ(glimvex_dlss_configure_v1(rt.handle, 1, 1, 1920, 1080, &w, &h, e.text, e.len), 1);
	EXPECT_EQ(e.str(), "slDLSSGetOptimalSettings: Result::eErrorNotInitialized");
	EXPECT_EQ(w, 0u);
}

} // namespace
