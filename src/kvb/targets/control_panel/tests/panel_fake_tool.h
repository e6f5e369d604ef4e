// The fake halvorn-cli in a test folder of its own (tests/apps/fake_cli):
// canned answers per argument list, the argument lists it was run with, and
// the documents of a typical installation.
#pragma once

#include "child_process.h"
#include "panel_app.h"

#include <string>
#include <vector>

namespace panel_test {

// Documents as the tool prints them: one adapter, no override, the
// simulated display active and claiming the one monitor.
extern const char *const kInfoSingleGpu;
// The same with two adapters, the weave split applying and the GPU lever
// set from the environment.
extern const char *const kInfoTwoGpus;
extern const char *const kDpListNoOverride;
extern const char *const kDpListOverride; // "kelvra-pq" forced
extern const char *const kDisplays;
extern const char *const kClaims;

class fake_tool
{
public:
	// A fresh folder with the fake as halvorn-cli.exe and the documents
	// above answering the four start-up queries (without an override).
	explicit fake_tool(const std::string &tag);

	// The folder, without a trailing backslash.
	const std::string &
	folder() const
	{
		return dir_.path();
	}
	// The app runs this fake.
	void
	point(panel_app *app) const;

	// What the run with these arguments prints (key: arguments joined by '_').
	void
	respond(const std::string &key, const std::string &output) const;
	// The run with these arguments does not end by itself.
	void
	hang(const std::string &key) const;
	// Removes the fake: the tool is missing.
	void
	remove_tool() const;
	// Copies a file of the test's own folder into the fake's folder.
	void
	copy_from_build(const std::string &file, const std::string &as) const;

	// The argument lists of the runs so far, each as its arguments joined by
	// " | " ("dp | use | kelvra-pq").
	std::vector<std::string>
	calls() const;
	// "<key> <bytes printed>" of every run that ended by itself.
	std::vector<std::string>
	done() const;
	void
	forget_calls() const;

private:
	hvn_test::temp_folder dir_;
};

} // namespace panel_test
