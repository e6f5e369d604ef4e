// Error reporting for Windows calls that return an HRESULT: a failure either
// becomes an exception that carries the HRESULT, the source file and the line
// (for creation code, whose C boundary catches it), or is logged with the
// same three facts and otherwise ignored (for release paths).
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include <exception>

namespace hvn {

class hresult_error : public std::exception
{
public:
	hresult_error(long hr, const char *file, int line) noexcept;

	long
	hr() const noexcept
	{
		return m_hr;
	}
	const char *
	file() const noexcept
	{
		return m_file;
	}
	int
	line() const noexcept
	{
		return m_line;
	}
	// "<file>(<line>): HRESULT 0x%08lX"
	const char *
	what() const noexcept override
	{
		return m_what;
	}

private:
	long m_hr;
	const char *m_file;
	int m_line;
	char m_what[320];
};

// Throws hresult_error when FAILED(hr).
void
throw_if_failed(long hr, const char *file, int line);

// Logs "<file>(<line>): HRESULT 0x%08lX" at error level for `func` when
// FAILED(hr); returns hr.
long
log_if_failed(long hr, const char *file, int line, const char *func) noexcept;

} // namespace hvn

#define HVN_THROW_IF_FAILED(hr_expr) ::hvn::throw_if_failed((long)(hr_expr), __FILE__, __LINE__)
#define HVN_LOG_IF_FAILED(hr_expr) ::hvn::log_if_failed((long)(hr_expr), __FILE__, __LINE__, __func__)
