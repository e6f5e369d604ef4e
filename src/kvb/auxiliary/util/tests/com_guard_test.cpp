// COM guard and the HRESULT error reporting it uses.
#include "u_file_logging.h"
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
	Apartment a{E_UNEXPECTED, APTTYPE_CURRENT, APTTYPEQUALIFIER_NONE};
	std::thread([&a] { a.hr = CoGetApartmentType(&a.type, &a.qualifier); }).join();
	return a;
}

TEST(ComGuard, KeepsTheMultithreadedApartmentAliveWhileHeld)
{
	Apartment before = apartment_of_fresh_thread();
	EXPECT_EQ(before.hr, CO_E_NOTINITIALIZED);

	CO_MTA_USAGE_COOKIE cookie = nullptr;
	ASSERT_NO_THROW(u_win32_com_guard_acquire(&cookie));
	EXPECT_NE(cookie, nullptr);

	Apartment held = apartment_of_fresh_thread();
	EXPECT_EQ(held.hr, S_OK);
	EXPECT_EQ(held.type, APTTYPE_MTA);
	EXPECT_EQ(held.qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);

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
			line = __LINE__ + 1;
			HVN_THROW_IF_FAILED(c.hr);
			EXPECT_FALSE(c.throws) << "no exception";
		} catch (const hvn::hresult_error &e) {
			EXPECT_TRUE(c.throws);
			EXPECT_EQ(e.hr(), (long)c.hr);
			EXPECT_EQ(e.line(), line);
			EXPECT_NE(std::string(e.file()).find("com_guard_test.cpp"), std::string::npos);
			char want[32];
			snprintf(want, sizeof(want), "HRESULT 0x%08lX", (unsigned long)c.hr);
			EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
		}
	}
}

struct Captured
{
	std::vector<std::string> messages;
	std::vector<int> levels;
	std::vector<int> lines;
};

void
capture_sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args,
             void *data)
{
	auto *c = static_cast<Captured *>(data);
	char buf[1024];
	vsnprintf(buf, sizeof(buf), format, args);
	c->messages.push_back(buf);
	c->levels.push_back(level);
	c->lines.push_back(line);
}

TEST(HresultError, ReleasePathFailuresAreLoggedOnceAndReturned)
{
	// The first log call of a process installs the log file's sink; open the
	// file first so that the capture stays in the slot.
	u_file_logging_init();
	Captured cap;
	u_log_set_sink(capture_sink, &cap);

	EXPECT_EQ(HVN_LOG_IF_FAILED(S_OK), S_OK);
	EXPECT_EQ(HVN_LOG_IF_FAILED(S_FALSE), S_FALSE);
	EXPECT_TRUE(cap.messages.empty());

	int line = __LINE__ + 1;
	EXPECT_EQ(HVN_LOG_IF_FAILED(E_ACCESSDENIED), E_ACCESSDENIED);
	u_log_set_sink(nullptr, nullptr);

	ASSERT_EQ(cap.messages.size(), 1u);
	EXPECT_EQ(cap.levels[0], U_LOGGING_ERROR);
	EXPECT_EQ(cap.lines[0], line);
	EXPECT_NE(cap.messages[0].find("com_guard_test.cpp"), std::string::npos) << cap.messages[0];
	EXPECT_NE(cap.messages[0].find("HRESULT 0x80070005"), std::string::npos) << cap.messages[0];
}

} // namespace
