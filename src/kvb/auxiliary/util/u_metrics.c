// Metrics file writer: records encoded with nanopb into a stack buffer, then
// written in one call under the file's mutex so that records never mix.

#include "u_metrics.h"
#include "u_debug.h"
#include "u_logging.h"
#include "os_threading.h"

#include "u_metrics.pb.h"
#include <pb_encode.h>

#include <stdatomic.h>
#include <stdio.h>

// Large enough for a present-info record with every field at its longest
// varint, plus the length prefix.
#define ENCODE_BUFFER_SIZE 178

// Both options are read once. Without KVB_METRICS_FILE, metrics stay inactive. Early flush pushes
// each record to the file as soon as it is written, at the cost of one flush per record.
DEBUG_GET_ONCE_OPTION(metrics_file, "KVB_METRICS_FILE", NULL)
DEBUG_GET_ONCE_BOOL_OPTION(metrics_early_flush, "KVB_METRICS_EARLY_FLUSH", false)

static struct
{
	// Opened by u_metrics_init and set to NULL by u_metrics_close while the mutex is held.
	FILE *file;
	// Atomic so that writer threads can test it without taking the mutex. Init sets it last, after
	// the file, mutex and flush flag are ready.
	atomic_bool active;
	struct os_mutex mutex;
	bool early_flush;
	// Copy of the file name, kept only for the close log line. snprintf truncates longer names to
	// 1023 characters.
	char path[1024];
} g_metrics;


/*
 *
 * Helpers.
 *
 */

static void
write_record(const kvb_metrics_Record *record)
{
	// Each call encodes into its own stack buffer, so encoding needs no lock; only the file write
	// is shared.
	uint8_t buffer[ENCODE_BUFFER_SIZE];
	pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof(buffer));

	// The delimited form puts a varint byte length before the message so a reader can split the
	// stream. If the record does not fit the buffer, encoding fails and nothing reaches the file.
	if (!pb_encode_delimited(&stream, kvb_metrics_Record_fields, record)) {
		U_LOG_E("Failed to encode metrics message!");
		return;
	}

	// The lock covers the whole record's fwrite, so bytes from two threads never interleave inside
	// one record.
	os_mutex_lock(&g_metrics.mutex);
	fwrite(buffer, 1, stream.bytes_written, g_metrics.file);
	if (g_metrics.early_flush) {
		fflush(g_metrics.file);
	}
	os_mutex_unlock(&g_metrics.mutex);
}

// Writes the version record that readers expect first in the file.
static void
write_version(uint32_t major, uint32_t minor)
{
	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_version_tag;
	record.value.version.major = major;
	record.value.version.minor = minor;
	write_record(&record);
}


/*
 *
 * Exported functions.
 *
 */

void
u_metrics_init(void)
{
	const char *path = debug_get_option_metrics_file();
	if (path == NULL) {
		U_LOG_D("No metrics file!");
		return;
	}

	// "wb" truncates any earlier file, and binary mode keeps the encoded bytes unchanged.
	FILE *file = fopen(path, "wb");
	if (file == NULL) {
		U_LOG_E("Could not open '%s'!", path);
		return;
	}

	snprintf(g_metrics.path, sizeof(g_metrics.path), "%s", path);
	g_metrics.file = file;
	os_mutex_init(&g_metrics.mutex);
	g_metrics.early_flush = debug_get_bool_option_metrics_early_flush();
	// Activation comes after every other field is set, so a thread that sees true finds the file
	// and mutex ready.
	atomic_store(&g_metrics.active, true);

	// Init runs before other threads write, so this is the first record in the file.
	write_version(1, 1);

	U_LOG_I("Opened metrics file: '%s'", path);
}

void
u_metrics_close(void)
{
	// Returns early when inactive, so calling close without a successful init does nothing.
	if (!atomic_load(&g_metrics.active)) {
		return;
	}

	U_LOG_I("Closing metrics file: '%s'", g_metrics.path);

	// Taking the lock waits for any write in progress to finish before the file is closed.
	os_mutex_lock(&g_metrics.mutex);
	fflush(g_metrics.file);
	fclose(g_metrics.file);
	g_metrics.file = NULL;
	os_mutex_unlock(&g_metrics.mutex);

	os_mutex_destroy(&g_metrics.mutex);
	atomic_store(&g_metrics.active, false);
}

bool
u_metrics_is_active(void)
{
	return atomic_load(&g_metrics.active);
}

void
u_metrics_write_session_frame(const struct u_metrics_session_frame *umsf)
{
	// Returns before filling the record, so inactive metrics cost only one atomic load.
	if (!u_metrics_is_active()) {
		return;
	}

	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_session_frame_tag;
	kvb_metrics_SessionFrame *m = &record.value.session_frame;
	m->session_id = umsf->session_id;
	m->frame_id = umsf->frame_id;
	m->predicted_frame_time_ns = umsf->predicted_frame_time_ns;
	m->predicted_wake_up_time_ns = umsf->predicted_wake_up_time_ns;
	m->predicted_gpu_done_time_ns = umsf->predicted_gpu_done_time_ns;
	m->predicted_display_time_ns = umsf->predicted_display_time_ns;
	m->predicted_display_period_ns = umsf->predicted_display_period_ns;
	m->display_time_ns = umsf->display_time_ns;
	m->when_predicted_ns = umsf->when_predicted_ns;
	m->when_wait_woke_ns = umsf->when_wait_woke_ns;
	m->when_began_ns = umsf->when_began_ns;
	m->when_delivered_ns = umsf->when_delivered_ns;
	m->when_gpu_done_ns = umsf->when_gpu_done_ns;
	m->discarded = umsf->discarded;
	write_record(&record);
}

void
u_metrics_write_used(const struct u_metrics_used *umu)
{
	if (!u_metrics_is_active()) {
		return;
	}

	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_used_tag;
	kvb_metrics_Used *m = &record.value.used;
	m->session_id = umu->session_id;
	m->session_frame_id = umu->session_frame_id;
	m->system_frame_id = umu->system_frame_id;
	m->when_ns = umu->when_ns;
	write_record(&record);
}

void
u_metrics_write_system_frame(const struct u_metrics_system_frame *umsf)
{
	if (!u_metrics_is_active()) {
		return;
	}

	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_system_frame_tag;
	kvb_metrics_SystemFrame *m = &record.value.system_frame;
	m->frame_id = umsf->frame_id;
	m->predicted_display_time_ns = umsf->predicted_display_time_ns;
	m->predicted_display_period_ns = umsf->predicted_display_period_ns;
	m->desired_present_time_ns = umsf->desired_present_time_ns;
	m->wake_up_time_ns = umsf->wake_up_time_ns;
	m->present_slop_ns = umsf->present_slop_ns;
	write_record(&record);
}

void
u_metrics_write_system_gpu_info(const struct u_metrics_system_gpu_info *umgi)
{
	if (!u_metrics_is_active()) {
		return;
	}

	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_system_gpu_info_tag;
	kvb_metrics_SystemGpuInfo *m = &record.value.system_gpu_info;
	m->frame_id = umgi->frame_id;
	m->gpu_start_ns = umgi->gpu_start_ns;
	m->gpu_end_ns = umgi->gpu_end_ns;
	m->when_ns = umgi->when_ns;
	write_record(&record);
}

void
u_metrics_write_system_present_info(const struct u_metrics_system_present_info *umpi)
{
	if (!u_metrics_is_active()) {
		return;
	}

	kvb_metrics_Record record = kvb_metrics_Record_init_zero;
	record.which_value = kvb_metrics_Record_system_present_info_tag;
	kvb_metrics_SystemPresentInfo *m = &record.value.system_present_info;
	// The fourteen values are copied in order: v[0] goes to value_2 and v[13] to value_15.
	const uint64_t *v = umpi->values;
	m->frame_id = umpi->frame_id;
	m->value_2 = v[0];
	m->value_3 = v[1];
	m->value_4 = v[2];
	m->value_5 = v[3];
	m->value_6 = v[4];
	m->value_7 = v[5];
	m->value_8 = v[6];
	m->value_9 = v[7];
	m->value_10 = v[8];
	m->value_11 = v[9];
	m->value_12 = v[10];
	m->value_13 = v[11];
	m->value_14 = v[12];
	m->value_15 = v[13];
	write_record(&record);
}
