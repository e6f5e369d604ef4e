// Throws a Microsoft C++ std::runtime_error carrying `what` (which must stay
// valid until the caller's handler is done with it): what the weaver's
// callers, built with Microsoft's compiler, catch. Built for the Microsoft
// ABI (weaver_msvc_throw.cpp); no g++ frame between the throw and the caller
// may own anything, since those frames are unwound without cleanups.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void
weaver_throw_runtime_error(const char *what);

#ifdef __cplusplus
}
#endif
