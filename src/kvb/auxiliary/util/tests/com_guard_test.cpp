// COM guard and the HRESULT error reporting it uses.
#include "u_file_logging.h"
#include "log_capture.h"
#include "u_logging.h"
#include "u_win32_com_guard.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Result of one CoGetApartmentType call, filled in on another thread.
struct Apartment
{
	HRESULT hr;
	APTTYPE type;
	APTTYPEQUALIFIER qualifier;
};

// What a fresh thread that never initialised COM sees.
Apartment
apartment_of_fresh_thread()
{
	// The thread is joined before returning, so capturing a by reference cannot outlive it; the
	// thread never initialises COM itself, so it only reports an apartment when some other thread
	// keeps the process's MTA alive.
	Apartment a{E_UNEXPECTED, APTTYPE_CURRENT, APTTYPEQUALIFIER_NONE};
	std::thread([&a] { a.hr = CoGetApartmentType(&a.type, &a.qualifier); }).join();
	return a;
}

TEST(ComGuard, KeepsTheMultithreadedApartmentAliveWhileHeld)
{
	Apartment before = apartment_of_fresh_thread();
	EXPECT_EQ(before.hr, CO_E_NOTINITIALIZED);

	// Starts as nullptr so the next check proves that acquire wrote a cookie.
	CO_MTA_USAGE_COOKIE cookie = nullptr;
	ASSERT_NO_THROW(u_win32_com_guard_acquire(&cookie));
	EXPECT_NE(cookie, nullptr);

	// While the cookie is held, an uninitialised thread reports the implicit MTA instead of
	// CO_E_NOTINITIALIZED.
	Apartment held = apartment_of_fresh_thread();
	EXPECT_EQ(held.hr, S_OK);
	EXPECT_EQ(held.type, APTTYPE_MTA);
	EXPECT_EQ(held.qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);

	// Releasing the cookie drops the hold, and a fresh thread again sees what it saw before
	// acquire.
	u_win32_com_guard_release(cookie);
	EXPECT_EQ(apartment_of_fresh_thread().hr, CO_E_NOTINITIALIZED);
}

TEST(HresultError, FailuresThrowWithCodeFileAndLine)
{
	struct Case
	{
		const char *what;
		HRESULT hr;
		bool throws;
	};
	// Rows with the top (severity) bit clear, S_FALSE and 0x00040000 included, expect no throw;
	// rows with it set expect one.
	const Case cases[] = {
	    {"S_OK", S_OK, false},
	    {"S_FALSE", S_FALSE, false},
	    {"positive success code", 0x00040000, false},
	    {"E_FAIL", E_FAIL, true},
	    {"E_OUTOFMEMORY", E_OUTOFMEMORY, true},
	    {"RPC_E_CHANGED_MODE", RPC_E_CHANGED_MODE, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int line = 0;
		try {
			// Must stay directly above the macro: the exception's line() is compared with this
			// number.
			line = __LINE__ + 1;
			HVN_THROW_IF_FAILED(c.hr);
			EXPECT_FALSE(c.throws) << "no exception";
		} catch (const hvn::hresult_error &e) {
			EXPECT_TRUE(c.throws);
			EXPECT_EQ(e.hr(), (long)c.hr);
			EXPECT_EQ(e.line(), line);
			EXPECT_NE(std::string(e.file()).find("com_guard_test.cpp"), std::string::npos);
			char want[32];
			// Eight upper-case hex digits, e.g. E_FAIL gives "HRESULT 0x80004005".
			snprintf(want, sizeof(want), "HRESULT 0x%08lX", (unsigned long)c.hr);
			EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
		}
	}
}

TEST(HresultError, ReleasePathFailuresAreLoggedOnceAndReturned)
{
	log_capture log;

	EXPECT_EQ(HVN_LOG_IF_FAILED(S_OK), S_OK);
	EXPECT_EQ(HVN_LOG_IF_FAILED(S_FALSE), S_FALSE);
	EXPECT_TRUE(log.all().empty());

	// Same pattern: the logged line must match the macro's line below.
	int line = __LINE__ + 1;
	EXPECT_EQ(HVN_LOG_IF_FAILED(E_ACCESSDENIED), E_ACCESSDENIED);
	const std::vector<log_line> cap = log.all();

	ASSERT_EQ(cap.size(), 1u);
	EXPECT_EQ(cap[0].level, U_LOGGING_ERROR);
	EXPECT_EQ(cap[0].line, line);
	EXPECT_NE(cap[0].text.find("com_guard_test.cpp"), std::string::npos) << cap[0].text;
	// E_ACCESSDENIED is 0x80070005, hence the expected text.
	EXPECT_NE(cap[0].text.find("HRESULT 0x80070005"), std::string::npos) << cap[0].text;
}

} // namespace
