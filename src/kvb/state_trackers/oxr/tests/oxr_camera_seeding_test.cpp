// Legacy camera profiles seeding the simulated camera when a session is
// created: each case runs in a child process of its own, with the profile in
// HVN_LEGACY_CAMERA_RIG or in a file under a temporary ProgramData folder.
#include "child_process.h"
#include "oxr_session_fixture.h"

#include <d3d11.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Creates a hardware device at feature level 11_0 only; returns null on failure, which
// run_sessions reports as exit code 12.
ID3D11Device *
d3d11_device()
{
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	ID3D11Device *device = nullptr;
	HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
	                               &device, nullptr, nullptr);
	return SUCCEEDED(hr) ? device : nullptr;
}

// Creates sessions_to_create hosted D3D11 sessions (no window of the
// application) under one instance, then prints the calls of the simulated
// camera, every profile it was seeded with and the profile log lines.
int
run_sessions(bool display_info, int sessions_to_create)
{
	// Binary stdout keeps "\n" from becoming "\r\n", since the parent compares the output byte for
	// byte.
	_setmode(_fileno(stdout), _O_BINARY);
	session_fixture_init();
	g_system = {};
	fakes_reset();
	// The camera-state answer is true, so the simulated device is present for every session.
	g_fakes.view_state_answer = true;
	g_fakes.view_state.camera_mode = 1;
	g_fakes.view_state.nominal_viewer_z = 0.6f;
	// A 0.60 x 0.34 m display: aspect 0.60 / 0.34.
	g_fakes.dims_answer = true;
	g_fakes.dims_w = 0.60f;
	g_fakes.dims_h = 0.34f;

	std::vector<const char *> ext = {"XR_KHR_D3D11_enable"};
	if (display_info) {
		ext.push_back("XR_HVN_display_info");
	}
	XrInstance instance = XR_NULL_HANDLE;
	// Exit codes 10 to 14 name the step that failed, so a nonzero code in the parent shows where.
	if (create_instance(ext, &instance) != XR_SUCCESS) {
		return 10;
	}
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	if (oxr_xrGetD3D11GraphicsRequirementsKHR(instance, 1, &req) != XR_SUCCESS) {
		return 11;
	}
	ID3D11Device *device = d3d11_device();
	if (device == nullptr) {
		return 12;
	}
	for (int i = 0; i < sessions_to_create; i++) {
		XrGraphicsBindingD3D11KHR d3d11 = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
		d3d11.device = device;
		XrSessionCreateInfo info = {XR_TYPE_SESSION_CREATE_INFO};
		info.systemId = 1;
		info.next = &d3d11;
		XrSession session = XR_NULL_HANDLE;
		if (oxr_xrCreateSession(instance, &info, &session) != XR_SUCCESS) {
			return 13;
		}
		// Without an application window, each session has to take the direct D3D11 compositor
		// path.
		if (sess_of(session)->comp_path != &comp_d3d11_direct) {
			return 14;
		}
		oxr_xrDestroySession(session);
	}
	oxr_xrDestroyInstance(instance);
	device->Release();

	// Only the view-state and seed calls are printed, in call order, so the parent can match their
	// sequence.
	for (const std::string &call : g_fakes.queries) {
		if (call == "view state" || call == "seed") {
			printf("call %s\n", call.c_str());
		}
	}
	for (const hvn_display3d_camera_tunables &p : g_fakes.seeded) {
		printf("seeded ipd=%.4f parallax=%.4f conv=%.4f tan=%.4f m2v=%.4f\n", (double)p.ipd_factor,
		       (double)p.parallax_factor, (double)p.convergence_diopters, (double)p.half_tan_vfov,
		       (double)p.meters_to_virtual);
	}
	// Only profile log lines are printed, which keeps the child's whole output comparable.
	for (const std::string &line : log_lines()) {
		if (line.find("Legacy camera profile") != std::string::npos) {
			printf("log %s\n", line.c_str());
		}
	}
	return 0;
}

int
legacy_app()
{
	return run_sessions(false, 1);
}

int
legacy_app_two_sessions()
{
	return run_sessions(false, 2);
}

int
display_info_app()
{
	return run_sessions(true, 1);
}

const char *const k_inline = "{\"ipdFactor\": 0.5, \"parallaxFactor\": 2, \"convergenceMeters\": 2, "
                             "\"verticalFov\": 0.6, \"metersToVirtual\": 0.5}";
// convergenceMeters 2 is 0.5 diopters, and verticalFov 0.6 gives tan(0.3) = 0.3093 to four places.
const char *const k_inline_seeded = "seeded ipd=0.5000 parallax=2.0000 conv=0.5000 tan=0.3093 m2v=0.5000\n";

// Writes "<ProgramData>/Halvorn/app-profiles/<this exe>.json".
void
write_profile_file(const std::string &program_data, const std::string &text)
{
	CreateDirectoryA((program_data + "\\Halvorn").c_str(), nullptr);
	CreateDirectoryA((program_data + "\\Halvorn\\app-profiles").c_str(), nullptr);
	char module[MAX_PATH];
	GetModuleFileNameA(nullptr, module, MAX_PATH);
	std::string name = module;
	// Keeps the part after the last slash or backslash, this executable's basename.
	name = name.substr(name.find_last_of("\\/") + 1);
	std::ofstream(program_data + "\\Halvorn\\app-profiles\\" + name + ".json", std::ios::binary) << text;
}

TEST(CameraSeeding, InlineProfileSeedsTheSimulatedCamera)
{
	hvn_test::temp_folder program_data("seed-inline");
	hvn_test::child_result r =
	    hvn_test::run_child("legacy_app", {{"HVN_LEGACY_CAMERA_RIG", std::string("  ") + k_inline},
	                                       {"ProgramData", program_data.path()}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	// The camera's state is asked before it is seeded.
	EXPECT_NE(r.out.find("call view state\ncall seed\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(k_inline_seeded), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("log Legacy camera profile: ipd=0.5 parallax=2 convergenceDiopters=0.5 verticalFov=0.6 "
	                     "metersToVirtual=0.5\n"),
	          std::string::npos)
	    << r.out;
}

TEST(CameraSeeding, FileNamedAfterTheExecutableSeedsTheSimulatedCamera)
{
	hvn_test::temp_folder program_data("seed-file");
	// 90 degrees across a 0.60 x 0.34 m display: tan(v / 2) = tan(45 deg) * 0.34 / 0.60.
	write_profile_file(program_data.path(), "{\"horizontalFovDeg\": 90, \"renderedBaselineMeters\": 0.126}");
	hvn_test::child_result r = hvn_test::run_child(
	    "legacy_app", {{"HVN_LEGACY_CAMERA_RIG", std::nullopt}, {"ProgramData", program_data.path()}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	// The baseline of 0.126 gives m2v 2; the other fields keep their defaults.
	EXPECT_NE(r.out.find("seeded ipd=1.0000 parallax=1.0000 conv=0.5000 tan=0.5667 m2v=2.0000\n"), std::string::npos)
	    << r.out;
}

TEST(CameraSeeding, ConvergenceIsLoweredToTheComfortLimit)
{
	// A hundred thousand virtual units per metre put 20 diopters far inside
	// the panel's comfortable range.
	hvn_test::child_result r = hvn_test::run_child(
	    "legacy_app", {{"HVN_LEGACY_CAMERA_RIG", std::string("{\"convergenceDiopters\": 20, \"metersToVirtual\": 1e9}")}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	const std::string key = "convergenceDiopters=";
	// The convergence is read from the log line because the four printed places of the seeded line
	// cannot show a value below 0.001.
	size_t at = r.out.find(key);
	ASSERT_NE(at, std::string::npos) << r.out;
	double conv = atof(r.out.c_str() + at + key.size());
	EXPECT_GT(conv, 0.0) << r.out;
	EXPECT_LT(conv, 0.001) << r.out;
	// The 1e9 scale is held at the 100000 ceiling.
	EXPECT_NE(r.out.find("m2v=100000.0000"), std::string::npos) << r.out;
}

TEST(CameraSeeding, WhatIsNotSeeded)
{
	struct row
	{
		const char *label;
		const char *scenario;
		const char *inline_profile; // null: unset
		const char *file_profile;   // null: no file
		const char *expected_out;   // the whole output of the child
	};
	// The display-info application prints nothing, not even the camera-state call. A refused
	// profile still asks the camera state but is never seeded, and only the refusal is logged.
	const row rows[] = {
	    {"display-info application", "display_info_app", k_inline, nullptr, ""},
	    {"no profile anywhere", "legacy_app", nullptr, nullptr, "call view state\n"},
	    {"refused inline profile", "legacy_app", "{\"verticalFov\": 0.6, \"horizontalFovDeg\": 90}", nullptr,
	     "call view state\nlog Legacy camera profile ignored: unknown, duplicate or conflicting camera profile key\n"},
	    {"refused file", "legacy_app", nullptr, "{\"ipdFactor\": +1}",
	     "call view state\nlog Legacy camera profile ignored: invalid JSON number, control character or NUL escape\n"},
	};
	for (const row &r : rows) {
		hvn_test::temp_folder program_data("seed-none");
		if (r.file_profile != nullptr) {
			write_profile_file(program_data.path(), r.file_profile);
		}
		hvn_test::env_changes env = {{"ProgramData", program_data.path()}};
		env["HVN_LEGACY_CAMERA_RIG"] =
		    r.inline_profile != nullptr ? std::optional<std::string>(r.inline_profile) : std::nullopt;
		hvn_test::child_result c = hvn_test::run_child(r.scenario, env);
		ASSERT_EQ(c.exit_code, 0) << r.label << "\n" << c.out << c.err;
		EXPECT_EQ(c.out, r.expected_out) << r.label;
	}
}

TEST(CameraSeeding, OneProfileLoadPerInstance)
{
	hvn_test::child_result r =
	    hvn_test::run_child("legacy_app_two_sessions", {{"HVN_LEGACY_CAMERA_RIG", std::string(k_inline)}});
	ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
	// The second session still asks for the camera's state but loads nothing.
	EXPECT_EQ(r.out.substr(0, r.out.find("seeded")), "call view state\ncall seed\ncall view state\n") << r.out;
	// A second "seeded" line would mean the profile was seeded twice.
	EXPECT_EQ(r.out.find("seeded", r.out.find("seeded") + 1), std::string::npos) << r.out;
}

} // namespace

int
main(int argc, char **argv)
{
	// Maps the scenario names passed to run_child onto the functions a child process runs.
	return hvn_test::test_main(argc, argv,
	                           {{"legacy_app", legacy_app},
	                            {"legacy_app_two_sessions", legacy_app_two_sessions},
	                            {"display_info_app", display_info_app}});
}
