// Test controls of the Streamline stand-in (sl.interposer.dll). They are not
// part of Streamline: a test looks them up by name in the loaded stand-in to
// script results and to read back what the module handed over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets every scripted result, required version, field, the hold on
// evaluate and the journal.
typedef void (*PFN_slstandin_reset)(void);
// The entry point or feature function `name` returns `code` from now on
// (0 restores success). "slHookPresent" and "slHookAfterPresent" take HRESULTs.
typedef void (*PFN_slstandin_set_result)(const char *name, int32_t code);
// From now on a record named `record` ("DLSSOptions", "Constants", ... as in
// sl_standin_records.h) below `version` is refused, as by a runtime that
// requires that version (0: the runtime's own version again).
typedef void (*PFN_slstandin_require_version)(const char *record, uint64_t version);
// slGetFeatureFunction hands out no function for `name` (NULL: all found).
typedef void (*PFN_slstandin_hide_feature_function)(const char *name);
// The before-present hook sets its skip flag.
typedef void (*PFN_slstandin_set_present_skip)(int skip);
// slEvaluateFeature signals `entered` and waits (at most 10 s) for
// `release`; both NULL: evaluate returns at once. Events are Win32 handles.
typedef void (*PFN_slstandin_hold_evaluate)(void *entered, void *release);
// The text of a field of the last record of its kind the stand-in read,
// keyed "Record.field" (e.g. "Preferences.flags", "ResourceTag[3].extent");
// cut and NUL-terminated into buf. Returns 0 when no such field was read.
typedef int (*PFN_slstandin_field)(const char *key, char *buf, size_t len);
// Copies the journal (one line per call, oldest first) into buf, cut and
// NUL-terminated; returns the journal's full length.
typedef size_t (*PFN_slstandin_journal)(char *buf, size_t len);

#ifdef __cplusplus
}
#endif
