#include "u_not_built.h"

#include "u_logging.h"

#include <windows.h>

#include <stdbool.h>
#include <stddef.h>

// Functions already reported; a function asked for again (once a frame, say)
// stays quiet. Past the table's end every call is reported.
#define U_NOT_BUILT_MAX 128

static SRWLOCK g_lock = SRWLOCK_INIT;
static const char *g_reported[U_NOT_BUILT_MAX];
static size_t g_reported_count;

static bool
first_report(const char *function)
{
	bool first = true;
	AcquireSRWLockExclusive(&g_lock);
	for (size_t i = 0; i < g_reported_count; i++) {
		if (g_reported[i] == function) {
			first = false;
			break;
		}
	}
	if (first && g_reported_count < U_NOT_BUILT_MAX) {
		g_reported[g_reported_count++] = function;
	}
	ReleaseSRWLockExclusive(&g_lock);
	return first;
}

kvb_result
u_not_built(const char *function)
{
	if (first_report(function)) {
		U_LOG_E("%s is not built into this runtime", function);
	}
	return KVB_ERROR_NOT_IMPLEMENTED;
}
