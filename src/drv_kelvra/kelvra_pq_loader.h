// Access to the maker's PQ runtime C interface: the loader that finds
// KelvraPQ_runtime.dll on the first instance creation, negotiates version
// 1.0.0 and copies its 90-slot dispatch table, and one stub per slot the
// plug-in uses (declared in kelvra_pq_c.h's list). Every other part of the
// plug-in calls the stubs, never the runtime: a missing or outdated runtime
// becomes ordinary result codes (-4 or -10 for an empty slot, -6 for a null
// handle, 0 for destroying nothing).
//
// Where the runtime comes from, first that applies: PQ_RUNTIME_PATH (that
// path only, no fallback when it fails); HKLM SOFTWARE\Kelvra\KelvraPQ\1
// RuntimePath; KelvraPQ_runtime.dll in the host program's folder; System32.
// Every location must be an absolute path: relative or bare values are
// refused with a line.
#pragma once

#include "kelvra_pq_c.h"

KVB_EXTERN_C_BEGIN

#define KELVRA_PQ_RUNTIME_KEY L"SOFTWARE\\Kelvra\\KelvraPQ\\1"
#define KELVRA_PQ_RUNTIME_VALUE L"RuntimePath"
#define KELVRA_PQ_RUNTIME_DLL L"KelvraPQ_runtime.dll"

#define KELVRA_PQ_STUB_DECL(slot, name, kind, empty, params, args) pq_result name params;
KELVRA_PQ_ENTRIES(KELVRA_PQ_STUB_DECL)
#undef KELVRA_PQ_STUB_DECL

// Whether a runtime was loaded and its table copied (false before the first
// instance creation).
bool
kelvra_pq_loader_loaded(void);

// The full path of the loaded runtime into out (empty when none); false when
// none is loaded.
bool
kelvra_pq_loader_runtime_path(wchar_t *out, size_t out_chars);

KVB_EXTERN_C_END
