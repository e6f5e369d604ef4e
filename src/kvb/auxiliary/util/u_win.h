// Process set-up on Windows: DPI awareness, the scheduling privilege and the
// priority class. Every helper only logs its failures; callers go on.
#pragma once

#include "kvb_compiler.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum u_win_dpi_awareness
{
	U_WIN_DPI_UNAWARE = 0,
	U_WIN_DPI_SYSTEM_AWARE = 1,
	U_WIN_DPI_PER_MONITOR_AWARE = 2,
	U_WIN_DPI_UNKNOWN = 3,
};

// The calling thread's awareness; unknown when the system cannot say (the
// functions that tell are looked up at run time).
enum u_win_dpi_awareness
u_win_get_dpi_awareness(void);

// Makes the process per-monitor aware unless the thread already is, trying
// the newest call first. True when per-monitor awareness holds at the end.
bool
u_win_enable_per_monitor_dpi(bool *out_was_already);

// "unaware", "system-aware", "per-monitor-aware" or "unknown".
const char *
u_win_dpi_awareness_name(enum u_win_dpi_awareness awareness);

// Reads only the first argument: "nothing", "priv", "prio", or anything else
// (no argument included) for both the privilege and the priority.
void
u_win_try_privilege_or_priority_from_args(enum u_logging_level level, int argc, char **argv);

// Enables SeIncreaseBasePriorityPrivilege on the own process when it is not
// already; true when it is enabled at the end.
bool
try_to_grant_privilege(enum u_logging_level level);

// Asks for REALTIME_PRIORITY_CLASS on process (a process HANDLE); true when
// the class is realtime at the end or changed to what the system granted.
bool
try_to_raise_priority(enum u_logging_level level, void *process);

// Whether privilege_name is enabled in process's token; false with an ERROR
// line when a call fails.
bool
check_privilege_on_process(void *process, const char *privilege_name, bool *out_enabled);

// Enables privilege_name in process's token; false with a line when it fails
// or was not assigned.
bool
enable_privilege_on_process(void *process, const char *privilege_name);

// The constant's name of a priority class value, "Unknown" for others.
const char *
u_win_priority_class_name(uint32_t priority_class);

KVB_EXTERN_C_END
