// hvn_register_dp: registers (or removes) a display-processor plug-in in the
// registry of the Wine prefix it runs in, for the main job.
//   hvn_register_dp ID BINARY [DISPLAY_NAME [VENDOR [PROBE_ORDER]]]
//   hvn_register_dp --remove ID
#include "dp_registration.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int
wmain(int argc, wchar_t **argv)
{
	// The remove form is taken only with exactly two arguments after the program name; any other
	// count goes to the register form below.
	if (argc == 3 && wcscmp(argv[1], L"--remove") == 0) {
		if (!hvn_test::unregister_display_processor(hvn_test::dp_registry_root, argv[2])) {
			std::fprintf(stderr, "hvn_register_dp: cannot remove %ls\n", argv[2]);
			return 1;
		}
		return 0;
	}
	// Exit code 2 marks bad usage or a bad PROBE_ORDER, and 1 marks a failure to remove or
	// register.
	if (argc < 3 || argc > 6) {
		std::fprintf(stderr, "usage: hvn_register_dp ID BINARY [DISPLAY_NAME [VENDOR [PROBE_ORDER]]]\n"
		                     "       hvn_register_dp --remove ID\n");
		return 2;
	}
	hvn_test::dp_registration_values v;
	v.id = argv[1];
	v.binary = argv[2];
	v.display_name = argc > 3 ? argv[3] : L"";
	v.vendor = argc > 4 ? argv[4] : L"";
	if (argc > 5) {
		wchar_t *end = nullptr;
		long order = std::wcstol(argv[5], &end, 10);
		// end == argv[5] rejects an empty or non-numeric value, *end rejects trailing text such as
		// "3x", and order < 0 rejects negatives; "07" is accepted as 7.
		if (end == argv[5] || *end != L'\0' || order < 0) {
			std::fprintf(stderr, "hvn_register_dp: PROBE_ORDER must be a number of 0 or more\n");
			return 2;
		}
		v.probe_order = order;
	}
	// The binary must exist before anything is written to the registry; GetFileAttributesW accepts
	// a folder as well as a file.
	if (GetFileAttributesW(v.binary.c_str()) == INVALID_FILE_ATTRIBUTES) {
		std::fprintf(stderr, "hvn_register_dp: %ls does not exist\n", v.binary.c_str());
		return 1;
	}
	std::string error;
	if (!hvn_test::register_display_processor(hvn_test::dp_registry_root, v, &error)) {
		std::fprintf(stderr, "hvn_register_dp: %s\n", error.c_str());
		return 1;
	}
	std::printf("registered display processor %ls: %ls\n", v.id.c_str(), v.binary.c_str());
	return 0;
}
