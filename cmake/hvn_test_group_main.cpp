// main() of a test program that carries the cases of several ctest tests of
// one area (hvn_add_gtest_group, cmake/HalvornTesting.cmake): one link for
// the area instead of one per test. Each ctest test runs the program with
//   --hvn_sources=a_test.cpp,b_test.cpp
// and gets exactly the cases defined in those source files, in a process of
// its own as before. Without the option every case runs. A --gtest_filter
// given as well narrows the chosen cases further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char OPTION[] = "--hvn_sources=";

std::vector<std::string>
split(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	size_t start = 0;
	while (start <= text.size()) {
		size_t end = text.find(sep, start);
		if (end == std::string::npos) {
			end = text.size();
		}
		if (end > start) {
			parts.push_back(text.substr(start, end - start));
		}
		start = end + 1;
	}
	return parts;
}

// The source path the compiler recorded ends with the named file, at a
// folder boundary.
bool
is_source(const char *recorded, const std::string &file)
{
	std::string path = recorded ? recorded : "";
	for (char &c : path) {
		if (c == '\\') {
			c = '/';
		}
	}
	if (path.size() < file.size() || path.compare(path.size() - file.size(), file.size(), file) != 0) {
		return false;
	}
	return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

// The test framework's filter pattern: '*' any run, '?' one character.
bool
glob(const char *pattern, const char *text)
{
	if (*pattern == '\0') {
		return *text == '\0';
	}
	if (*pattern == '*') {
		return glob(pattern + 1, text) || (*text != '\0' && glob(pattern, text + 1));
	}
	return *text != '\0' && (*pattern == '?' || *pattern == *text) && glob(pattern + 1, text + 1);
}

bool
any_glob(const std::string &patterns, const std::string &name)
{
	for (const std::string &p : split(patterns, ':')) {
		if (glob(p.c_str(), name.c_str())) {
			return true;
		}
	}
	return false;
}

// "POSITIVE-NEGATIVE", as --gtest_filter reads it.
bool
filter_takes(const std::string &filter, const std::string &name)
{
	const size_t dash = filter.find('-');
	std::string positive = filter.substr(0, dash);
	const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
	if (positive.empty()) {
		positive = "*";
	}
	return any_glob(positive, name) && !any_glob(negative, name);
}

} // namespace

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	std::vector<std::string> sources;
	bool chosen = false;
	for (int i = 1; i < argc; i++) {
		if (std::strncmp(argv[i], OPTION, sizeof(OPTION) - 1) == 0) {
			for (const std::string &s : split(argv[i] + sizeof(OPTION) - 1, ',')) {
				sources.push_back(s);
			}
			chosen = true;
		} else {
			std::fprintf(stderr, "unknown argument %s (%sFILE,FILE,... chooses the cases of those files)\n",
			             argv[i], OPTION);
			return 2;
		}
	}
	if (chosen) {
		const std::string given = GTEST_FLAG_GET(filter);
		std::vector<size_t> found(sources.size(), 0);
		std::string filter;
		const testing::UnitTest *unit = testing::UnitTest::GetInstance();
		for (int s = 0; s < unit->total_test_suite_count(); s++) {
			const testing::TestSuite *suite = unit->GetTestSuite(s);
			for (int t = 0; t < suite->total_test_count(); t++) {
				const testing::TestInfo *info = suite->GetTestInfo(t);
				for (size_t k = 0; k < sources.size(); k++) {
					if (!is_source(info->file(), sources[k])) {
						continue;
					}
					found[k]++;
					const std::string name = std::string(info->test_suite_name()) + "." + info->name();
					if (filter_takes(given, name)) {
						filter += (filter.empty() ? "" : ":") + name;
					}
					break;
				}
			}
		}
		// A file that names no case would pass as a test without cases.
		for (size_t k = 0; k < sources.size(); k++) {
			if (found[k] == 0) {
				std::fprintf(stderr, "%s: no case of this program is defined in %s\n", argv[0], sources[k].c_str());
				return 1;
			}
		}
		if (sources.empty()) {
			std::fprintf(stderr, "%s: %s names no file\n", argv[0], OPTION);
			return 1;
		}
		// Nothing chosen runs nothing (the name of no case).
		GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
	}
	return RUN_ALL_TESTS();
}
