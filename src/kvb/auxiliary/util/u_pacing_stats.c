// Timing statistics of the pacers: fixed sample arrays, a median/mean/worst
// table printed at most once per full array.

#include "u_pacing_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Collects timing samples into fixed arrays of 1024 and turns them into a table of median, mean
// and worst. u_pacing_stat_add reports full from the 1024th sample on and drops any later ones, so
// callers print at that point; u_pacing_stats_print takes each statistic, which sorts it and
// empties it for the next batch.
void
u_pacing_stat_init(struct u_pacing_stat *stat, const char *name)
{
	memset(stat->name, 0, sizeof(stat->name));
	// snprintf keeps at most 15 characters plus the terminating zero.
	snprintf(stat->name, sizeof(stat->name), "%s", name);
	stat->count = 0;
}

bool
u_pacing_stat_add(struct u_pacing_stat *stat, int64_t sample)
{
	if (stat->count < U_PACING_STAT_MAX_SAMPLES) {
		stat->samples[stat->count++] = sample;
	}
	// Also returns true when the sample was dropped, so a caller that missed the first full report
	// hears it again.
	return stat->count >= U_PACING_STAT_MAX_SAMPLES;
}

static int
compare_i64(const void *a, const void *b)
{
	int64_t x = *(const int64_t *)a;
	int64_t y = *(const int64_t *)b;
	// Compares instead of subtracting, so the difference of two large values cannot overflow int.
	return (x > y) - (x < y);
}

void
u_pacing_stat_take(struct u_pacing_stat *stat, uint64_t *out_median, uint64_t *out_mean, uint64_t *out_worst)
{
	uint32_t count = stat->count;
	if (count == 0) {
		*out_median = 0;
		*out_mean = 0;
		*out_worst = 0;
		return;
	}

	qsort(stat->samples, count, sizeof(stat->samples[0]), compare_i64);

	// Each sample is divided before summing so that the sum cannot overflow.
	uint64_t mean = 0;
	for (uint32_t i = 0; i < count; i++) {
		// The per-sample division truncates: three samples of 1 give a mean of 0.
		mean += (uint64_t)stat->samples[i] / count;
	}

	*out_median = (uint64_t)stat->samples[count / 2];
	*out_mean = mean;
	*out_worst = (uint64_t)stat->samples[count - 1];
	stat->count = 0;
}

void
u_pacing_stats_print(u_pretty_print_delegate dg, const char *title, struct u_pacing_stat *stats, size_t stat_count)
{
	u_pretty_print_format(dg, "%s", title);
	u_pretty_print_format(dg, "            name          median            mean           worst");

	for (size_t i = 0; i < stat_count; i++) {
		uint64_t median = 0;
		uint64_t mean = 0;
		uint64_t worst = 0;
		u_pacing_stat_take(&stats[i], &median, &mean, &worst);

		u_pretty_print_format(dg, "\n%16s", stats[i].name);
		u_pretty_print_padded_ms(dg, median);
		u_pretty_print_padded_ms(dg, mean);
		u_pretty_print_padded_ms(dg, worst);
	}
}
