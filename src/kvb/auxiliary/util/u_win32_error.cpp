// HRESULT failures as exceptions or log lines, with file and line.
#include "u_win32_error.hpp"

#include "u_logging.h"

#include <cstdio>

namespace hvn {

hresult_error::hresult_error(long hr, const char *file, int line) noexcept : m_hr(hr), m_file(file), m_line(line)
{
	// A null file prints as "?", and a long path is cut so the text fits m_what with its
	// terminating NUL. The cast shows a negative HRESULT as its bit pattern: with a 32-bit long,
	// -1 prints as 0xFFFFFFFF.
	snprintf(m_what, sizeof(m_what), "%s(%d): HRESULT 0x%08lX", file != nullptr ? file : "?", line,
	         (unsigned long)hr);
}

void
throw_if_failed(long hr, const char *file, int line)
{
	// A negative value is a failure, so success codes above zero, such as S_FALSE (1), do not
	// throw.
	if (hr < 0) {
		throw hresult_error(hr, file, line);
	}
}

long
log_if_failed(long hr, const char *file, int line, const char *func) noexcept
{
	// The level is checked before u_log so that nothing is formatted when error lines are filtered
	// out.
	if (hr < 0 && u_log_get_global_level() <= U_LOGGING_ERROR) {
		u_log(file, line, func, U_LOGGING_ERROR, "%s(%d): HRESULT 0x%08lX", file != nullptr ? file : "?", line,
		      (unsigned long)hr);
	}
	return hr;
}

} // namespace hvn
