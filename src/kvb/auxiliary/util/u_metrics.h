// Metrics file: an optional binary stream of timing records for offline
// analysis of frame pacing, named by KVB_METRICS_FILE. Each record is a varint
// byte length followed by one encoded record message; the first record is the
// version record.
//
// Callers test u_metrics_is_active() before gathering a record's values.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// One application frame (all times in ns).
struct u_metrics_session_frame
{
	int64_t session_id;
	int64_t frame_id;
	uint64_t predicted_frame_time_ns;
	uint64_t predicted_wake_up_time_ns;
	uint64_t predicted_gpu_done_time_ns;
	uint64_t predicted_display_time_ns;
	uint64_t predicted_display_period_ns;
	uint64_t display_time_ns;
	uint64_t when_predicted_ns;
	uint64_t when_wait_woke_ns;
	uint64_t when_began_ns;
	uint64_t when_delivered_ns;
	uint64_t when_gpu_done_ns;
	bool discarded;
};

// An application frame latched by the compositor into a system frame.
struct u_metrics_used
{
	int64_t session_id;
	int64_t session_frame_id;
	int64_t system_frame_id;
	uint64_t when_ns;
};

// One predicted compositor frame.
struct u_metrics_system_frame
{
	int64_t frame_id;
	uint64_t predicted_display_time_ns;
	uint64_t predicted_display_period_ns;
	uint64_t desired_present_time_ns;
	uint64_t wake_up_time_ns;
	uint64_t present_slop_ns;
};

// GPU timing of one compositor frame.
struct u_metrics_system_gpu_info
{
	int64_t frame_id;
	uint64_t gpu_start_ns;
	uint64_t gpu_end_ns;
	uint64_t when_ns;
};

#define U_METRICS_PRESENT_INFO_VALUES 14

// Presentation timing of one compositor frame: the frame id and fourteen
// values, written in this order.
struct u_metrics_system_present_info
{
	int64_t frame_id;
	uint64_t values[U_METRICS_PRESENT_INFO_VALUES];
};

// Opens the file named by KVB_METRICS_FILE (truncating it) and writes the
// version record; stays inactive without a name or when it cannot be opened.
// Called once per process, before any other thread writes.
U_EXPORT void
u_metrics_init(void);

// Flushes and closes the file; nothing when inactive.
U_EXPORT void
u_metrics_close(void);

// Whether records are being written.
U_EXPORT bool
u_metrics_is_active(void);

// Each writes one record when active; any thread may call them.
U_EXPORT void
u_metrics_write_session_frame(const struct u_metrics_session_frame *umsf);

U_EXPORT void
u_metrics_write_used(const struct u_metrics_used *umu);

U_EXPORT void
u_metrics_write_system_frame(const struct u_metrics_system_frame *umsf);

U_EXPORT void
u_metrics_write_system_gpu_info(const struct u_metrics_system_gpu_info *umgi);

U_EXPORT void
u_metrics_write_system_present_info(const struct u_metrics_system_present_info *umpi);

KVB_EXTERN_C_END
