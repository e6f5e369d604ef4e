// Keeps the process's multithreaded COM apartment alive while an object
// holds one use of it (the client compositors hold one each).
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "u_win32_error.hpp"

#include <objbase.h>

// CoIncrementMTAUsage. Throws hvn::hresult_error (HRESULT, file, line) when
// it fails; the owner's creation code catches it at its boundary.
void
u_win32_com_guard_acquire(CO_MTA_USAGE_COOKIE *out_cookie);

// CoDecrementMTAUsage. A failure is logged (file, line, HRESULT) and
// otherwise ignored.
void
u_win32_com_guard_release(CO_MTA_USAGE_COOKIE cookie) noexcept;
