// Guard of the process's multithreaded COM apartment.
#include "u_win32_com_guard.hpp"

void
u_win32_com_guard_acquire(CO_MTA_USAGE_COOKIE *out_cookie)
{
	*out_cookie = nullptr;
	HVN_THROW_IF_FAILED(CoIncrementMTAUsage(out_cookie));
}

void
u_win32_com_guard_release(CO_MTA_USAGE_COOKIE cookie) noexcept
{
	HVN_LOG_IF_FAILED(CoDecrementMTAUsage(cookie));
}
