// Frame pacers: the fake compositor pacer's numbers, the application pacer's
// predictions and estimates, and the timing statistics.

#include "u_pacing_internal.h"
#include "log_capture.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the fake compositor pacer, the application pacer and the timing statistics by calling
// their public functions and reading their internal structs through u_pc_fake and u_pa_impl.
// FakePacer and AppPacer create a pacer in the constructor and destroy it in the destructor. Table
// rows pair options and estimates with expected times, traced in the comments. Later groups check
// the U_PACING_* options in a fresh process, the text the pacers log, and that each pacer's u_var
// root exists only while the pacer does. All times are int64 nanoseconds.
constexpr int64_t kMs = 1000 * 1000;
// One 60 Hz period: 1e9 / 60 ns with the fraction dropped.
constexpr int64_t kPeriod60 = 16'666'666;

// The same values u_pacing_compositor_fake_options_get gives by default, except log_level. WARN
// instead of INFO keeps the creation message out of tests that don't expect it, as PacingLog
// shows.
u_pacing_compositor_fake_options
default_fake_options()
{
	u_pacing_compositor_fake_options o = {};
	o.present_to_display_offset_ms = 4.0f;
	o.comp_time_fraction_percent = 20.0f;
	o.comp_min_time_ms = 3.0f;
	o.log_level = U_LOGGING_WARN;
	o.live_stats = false;
	return o;
}

// The library defaults, as PacingOptions.Defaults lists them, written out so that a changed
// default doesn't move the expected numbers.
u_pacing_app_options
default_app_options()
{
	u_pacing_app_options o = {};
	o.min_app_time_ms = 1.0f;
	o.min_margin_ms = 2.0f;
	o.use_min_frame_period = false;
	o.immediate_wait_frame_return = false;
	o.log_level = U_LOGGING_WARN;
	return o;
}

struct FakePrediction
{
	int64_t frame_id, wake_up, desired_present, slop, display, period, min_period;
};

FakePrediction
predict(u_pacing_compositor *upc, int64_t now)
{
	FakePrediction p = {};
	u_pc_predict(upc, now, &p.frame_id, &p.wake_up, &p.desired_present, &p.slop, &p.display, &p.period,
	             &p.min_period);
	return p;
}

struct FakePacer
{
	u_pacing_compositor *upc = nullptr;
	FakePacer(int64_t period, int64_t now, const u_pacing_compositor_fake_options &opts)
	{
		EXPECT_EQ(u_pc_fake_create_with_options(period, now, &opts, &upc), KVB_SUCCESS);
	}
	~FakePacer() { u_pc_destroy(&upc); }
	u_pacing_compositor_fake *
	ft()
	{
		return u_pc_fake(upc);
	}
};


/*
 *
 * Fake compositor pacer.
 *
 */

struct FakeCase
{
	const char *label;
	int64_t period;
	int64_t created_at;
	float fraction_percent;
	float min_time_ms;
	float offset_ms;
	int64_t predict_at;
	int64_t want_comp_time;
	int64_t want_desired_present;
	int64_t want_wake_up;
	int64_t want_display;
};

// First row: 20 % of 16,666,666 ns is 3,333,333 ns of compositor time. The first present is 50 ms
// plus one period, 66,666,666, with wake-up 3,333,333 before it and display 4 ms after it. The
// present is pushed by whole periods until its wake-up is after now. At 100 ms, 66,666,666 + 3 ×
// 16,666,666 = 116,666,664 is the first whose wake-up, 113,333,331, is past 100 ms. At 64 ms, the
// first wake-up of 63,333,333 is too early, so one period is added.
const FakeCase kFakeCases[] = {
    {"60 Hz at t=0: 50 ms plus one period", kPeriod60, 0, 20, 3, 4, 0, 3'333'333, 66'666'666, 63'333'333, 70'666'666},
    {"5 percent is raised to the 3 ms minimum", 16'600'000, 0, 5, 3, 4, 0, 3'000'000, 66'600'000, 63'600'000,
     70'600'000},
    {"negative fraction counts as its absolute value", kPeriod60, 0, -20, 3, 4, 0, 3'333'333, 66'666'666, 63'333'333,
     70'666'666},
    {"late caller skips whole periods", kPeriod60, 0, 20, 3, 4, 100 * kMs, 3'333'333, 116'666'664, 113'333'331,
     120'666'664},
    {"compositor time itself pushes to the next period", kPeriod60, 0, 20, 3, 4, 64 * kMs, 3'333'333, 83'333'332,
     79'999'999, 87'333'332},
    {"present-to-display offset in ms", kPeriod60, 0, 20, 3, 10.5f, 0, 3'333'333, 66'666'666, 63'333'333, 77'166'666},
    {"creation time shifts the first present", 11'111'111, 1'000 * kMs, 20, 3, 4, 1'000 * kMs, 3'000'000,
     1'061'111'111, 1'058'111'111, 1'065'111'111},
};

TEST(FakeCompositorPacer, PredictionNumbers)
{
	for (const FakeCase &c : kFakeCases) {
		SCOPED_TRACE(c.label);
		u_pacing_compositor_fake_options opts = default_fake_options();
		opts.comp_time_fraction_percent = c.fraction_percent;
		opts.comp_min_time_ms = c.min_time_ms;
		opts.present_to_display_offset_ms = c.offset_ms;
		FakePacer pacer(c.period, c.created_at, opts);

		// comp_time_ns is fixed at creation as 20 % of the period, or the minimum when that is
		// larger. For example, with an 11,111,111 ns period, 2,222,222 becomes 3,000,000.
		EXPECT_EQ(pacer.ft()->comp_time_ns, c.want_comp_time);
		FakePrediction p = predict(pacer.upc, c.predict_at);
		// Every row makes one prediction on a new pacer, so the frame is always frame 1.
		EXPECT_EQ(p.frame_id, 1);
		// With creation at 1 s, the first present is 1 s + 50 ms + 11,111,111 = 1,061,111,111.
		EXPECT_EQ(p.desired_present, c.want_desired_present);
		EXPECT_EQ(p.wake_up, c.want_wake_up);
		EXPECT_EQ(p.display, c.want_display);
		// Slop is 500,000 ns in every row, whatever the period.
		EXPECT_EQ(p.slop, 500'000);
		EXPECT_EQ(p.period, c.period);
		EXPECT_EQ(p.min_period, c.period);
	}
}

TEST(FakeCompositorPacer, OnlyVblankMovesThePresentBase)
{
	FakePacer pacer(kPeriod60, 0, default_fake_options());

	// Repeated predictions without a vblank give the same present time.
	FakePrediction a = predict(pacer.upc, 0);
	FakePrediction b = predict(pacer.upc, 0);
	EXPECT_EQ(b.frame_id, a.frame_id + 1);
	EXPECT_EQ(b.desired_present, a.desired_present);

	// A vblank at 200 ms becomes the new base: the next present is one period after it, and
	// wake-up is the 3,333,333 ns of compositor time earlier.
	u_pc_update_vblank(pacer.upc, 200 * kMs);
	FakePrediction c = predict(pacer.upc, 0);
	EXPECT_EQ(c.frame_id, 3);
	EXPECT_EQ(c.desired_present, 200 * kMs + kPeriod60);
	EXPECT_EQ(c.wake_up, 200 * kMs + kPeriod60 - 3'333'333);
}

TEST(FakeCompositorPacer, PresentOffsetUpdateChangesDisplayTime)
{
	FakePacer pacer(kPeriod60, 0, default_fake_options());
	// 7,500,000 ns is stored as 7.5 ms and added to each later present to give the display time.
	u_pc_update_present_offset(pacer.upc, 1, 7'500'000);
	EXPECT_FLOAT_EQ(pacer.ft()->present_to_display_offset_ms.val, 7.5f);

	FakePrediction p = predict(pacer.upc, 0);
	EXPECT_EQ(p.display, p.desired_present + 7'500'000);
}

TEST(FakeCompositorPacer, PredictionFillsItsSlot)
{
	FakePacer pacer(kPeriod60, 0, default_fake_options());
	// Ten predictions at time 0 with no vblank give frames 1 to 10, all with the first
	// prediction's times.
	for (int i = 0; i < 10; i++) {
		predict(pacer.upc, 0);
	}
	// Frame 10 lives in slot 10 % 8, overwriting frame 2.
	const u_pc_fake_frame &f = pacer.ft()->frames[10 % U_PC_FAKE_FRAME_SLOTS];
	EXPECT_EQ(f.frame_id, 10);
	EXPECT_EQ(f.desired_present_time_ns, 66'666'666);
	EXPECT_EQ(f.wake_up_time_ns, 63'333'333);
	EXPECT_EQ(f.predicted_display_time_ns, 70'666'666);
	EXPECT_EQ(f.frame_period_ns, kPeriod60);
}

TEST(FakeCompositorPacer, MarksOfAnotherFrameAreIgnored)
{
	FakePacer pacer(kPeriod60, 0, default_fake_options());
	FakePrediction p = predict(pacer.upc, 0);

	// A mark is kept only when the slot holds the frame id given. Frame 1's slot therefore keeps
	// 5, and the mark for frame 9 is dropped.
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_BEGIN, p.frame_id, 5);
	// Frame 9 would use the same slot as frame 1.
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_BEGIN, p.frame_id + 8, 99);

	const u_pc_fake_frame &f = pacer.ft()->frames[p.frame_id % U_PC_FAKE_FRAME_SLOTS];
	EXPECT_EQ(f.when_begin_ns, 5);
}

TEST(FakeCompositorPacer, LiveStatsSamples)
{
	u_pacing_compositor_fake_options opts = default_fake_options();
	opts.live_stats = true;
	FakePacer pacer(kPeriod60, 0, opts);
	u_pacing_compositor_fake *ft = pacer.ft();

	FakePrediction p = predict(pacer.upc, 0);
	// CPU is begin minus wake-up (300), draw is submit-begin minus begin (700), and submit is
	// submit-end minus submit-begin (600).
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_WAKE_UP, p.frame_id, 1000);
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_BEGIN, p.frame_id, 1300);
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_BEGIN, p.frame_id, 2000);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_CPU].count, 0u) << "samples are taken at submit end";
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_END, p.frame_id, 2600);

	ASSERT_EQ(ft->stats[U_PC_FAKE_STAT_CPU].count, 1u);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_CPU].samples[0], 300);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_DRAW].samples[0], 700);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_SUBMIT].samples[0], 600);

	// GPU started before the submit began: the delay is 0.
	u_pc_info_gpu(pacer.upc, p.frame_id, 1900, 5000, 6000);
	ASSERT_EQ(ft->stats[U_PC_FAKE_STAT_GPU].count, 1u);
	// GPU time is 5000 − 1900 = 3100, and total frame is GPU end minus wake-up, 5000 − 1000 =
	// 4000.
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_GPU].samples[0], 3100);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_GPU_DELAY].samples[0], 0);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_TOTAL_FRAME].samples[0], 4000);

	// A start at 2250, 250 after the submit-begin at 2000, gives a delay of 250; this is the
	// second GPU sample.
	u_pc_info_gpu(pacer.upc, p.frame_id, 2250, 5000, 6000);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_GPU_DELAY].samples[1], 250);

	// GPU info of a frame that is not in its slot adds nothing.
	u_pc_info_gpu(pacer.upc, p.frame_id + 8, 0, 1, 2);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_GPU].count, 2u);
}

TEST(FakeCompositorPacer, NoSamplesWithoutLiveStats)
{
	FakePacer pacer(kPeriod60, 0, default_fake_options());
	FakePrediction p = predict(pacer.upc, 0);
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_END, p.frame_id, 10);
	u_pc_info_gpu(pacer.upc, p.frame_id, 1, 2, 3);
	for (const u_pacing_stat &s : pacer.ft()->stats) {
		EXPECT_EQ(s.count, 0u) << s.name;
	}
}

TEST(FakeCompositorPacer, FullStatisticsPrintAndReset)
{
	u_pacing_compositor_fake_options opts = default_fake_options();
	opts.live_stats = true;
	FakePacer pacer(kPeriod60, 0, opts);
	u_pacing_compositor_fake *ft = pacer.ft();

	// The GPU statistics run one frame ahead of the CPU ones, so they fill
	// first; when one statistic fills, all six are printed and emptied.
	FakePrediction p = predict(pacer.upc, 0);
	u_pc_info_gpu(pacer.upc, p.frame_id, 1, 2, 3);
	// U_PACING_STAT_MAX_SAMPLES is 1024 here. After frame 1's GPU sample and 1022 full frames, CPU
	// holds 1022 samples and GPU holds 1023.
	for (int i = 0; i < U_PACING_STAT_MAX_SAMPLES - 2; i++) {
		p = predict(pacer.upc, 0);
		u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_END, p.frame_id, 10);
		u_pc_info_gpu(pacer.upc, p.frame_id, 1, 2, 3);
	}
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_CPU].count, 1022u);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_GPU].count, 1023u);

	p = predict(pacer.upc, 0);
	u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_END, p.frame_id, 10);
	EXPECT_EQ(ft->stats[U_PC_FAKE_STAT_CPU].count, 1023u);
	// This GPU sample is the 1024th, so it fills the GPU statistic and empties every statistic,
	// including CPU at 1023.
	u_pc_info_gpu(pacer.upc, p.frame_id, 1, 2, 3);
	for (const u_pacing_stat &s : ft->stats) {
		EXPECT_EQ(s.count, 0u) << s.name << ": every statistic is emptied by the print";
	}
}

TEST(TimingPoint, Names)
{
	EXPECT_STREQ(u_timing_point_str(U_TIMING_POINT_WAKE_UP), "U_TIMING_POINT_WAKE_UP");
	EXPECT_STREQ(u_timing_point_str(U_TIMING_POINT_BEGIN), "U_TIMING_POINT_BEGIN");
	EXPECT_STREQ(u_timing_point_str(U_TIMING_POINT_SUBMIT_BEGIN), "U_TIMING_POINT_SUBMIT_BEGIN");
	EXPECT_STREQ(u_timing_point_str(U_TIMING_POINT_SUBMIT_END), "U_TIMING_POINT_SUBMIT_END");
	// Values past SUBMIT_END give "UNKNOWN".
	EXPECT_STREQ(u_timing_point_str((u_timing_point)4), "UNKNOWN");
}


/*
 *
 * Timing statistics.
 *
 */

struct StatCase
{
	const char *label;
	std::initializer_list<int64_t> samples;
	uint64_t median, mean, worst;
};

// Mean divides each sample by the count before summing: 1,666,666 + 333,333 + 1,000,000 =
// 2,999,999. For {4, 1, 3, 2}, each quarter truncates to 1, 0, 0, 0, so the mean is 1. The median
// is the upper value of the middle pair of 1, 2, 3, 4, which is 3.
const StatCase kStatCases[] = {
    {"odd count: mean divides each sample first", {5'000'000, 1'000'000, 3'000'000}, 3'000'000, 2'999'999, 5'000'000},
    {"even count takes the upper middle", {4, 1, 3, 2}, 3, 1, 4},
    {"one sample", {7'000}, 7'000, 7'000, 7'000},
    {"no samples print zeros", {}, 0, 0, 0},
};

TEST(PacingStat, MedianMeanWorst)
{
	for (const StatCase &c : kStatCases) {
		SCOPED_TRACE(c.label);
		u_pacing_stat stat;
		u_pacing_stat_init(&stat, "x");
		for (int64_t s : c.samples) {
			u_pacing_stat_add(&stat, s);
		}
		// Starting the outputs at 1 shows that take writes zeros for an empty statistic rather
		// than leaving the outputs alone.
		uint64_t median = 1, mean = 1, worst = 1;
		u_pacing_stat_take(&stat, &median, &mean, &worst);
		EXPECT_EQ(median, c.median);
		EXPECT_EQ(mean, c.mean);
		EXPECT_EQ(worst, c.worst);

		// Taken statistics start over.
		u_pacing_stat_take(&stat, &median, &mean, &worst);
		EXPECT_EQ(median, 0u);
		EXPECT_EQ(mean, 0u);
		EXPECT_EQ(worst, 0u);
	}
}

TEST(PacingStat, FullStatisticTakesNoSample)
{
	u_pacing_stat stat;
	u_pacing_stat_init(&stat, "x");
	for (int i = 0; i < U_PACING_STAT_MAX_SAMPLES - 1; i++) {
		// add returns false while there is still room after the sample. The call that fills the
		// statistic returns true, and so does every call on a full one, which drops its sample.
		ASSERT_FALSE(u_pacing_stat_add(&stat, 1));
	}
	EXPECT_TRUE(u_pacing_stat_add(&stat, 1));
	EXPECT_TRUE(u_pacing_stat_add(&stat, 1'000'000'000));
	EXPECT_EQ(stat.count, (uint32_t)U_PACING_STAT_MAX_SAMPLES);

	uint64_t median, mean, worst;
	u_pacing_stat_take(&stat, &median, &mean, &worst);
	EXPECT_EQ(worst, 1u) << "the sample offered to a full statistic was dropped";
}

// Appends each printed piece to the std::string passed as the delegate's pointer.
void
append_to_string(void *ptr, const char *str, size_t length)
{
	static_cast<std::string *>(ptr)->append(str, length);
}

TEST(PacingStat, PrintedTable)
{
	u_pacing_stat stats[2];
	u_pacing_stat_init(&stats[0], "cpu");
	u_pacing_stat_init(&stats[1], "total_frame");
	for (int64_t s : {5'000'000, 1'000'000, 3'000'000}) {
		u_pacing_stat_add(&stats[0], s);
	}

	std::string text;
	u_pretty_print_delegate dg = {&text, append_to_string};
	u_pacing_stats_print(dg, "Compositor frame timing:\n", stats, 2);

	// Names and values are right-aligned in 16 columns, and values are in ms with three decimals.
	// The 2,999,999 ns mean shows as 2.999ms, not rounded up. The last row has no newline, and the
	// empty statistic prints zeros.
	EXPECT_EQ(text,
	          "Compositor frame timing:\n"
	          "            name          median            mean           worst\n"
	          "             cpu         3.000ms         2.999ms         5.000ms\n"
	          "     total_frame         0.000ms         0.000ms         0.000ms");

	// Printing emptied them: the next print shows zeros.
	text.clear();
	// A count of 1 prints only the first statistic, and the empty header adds nothing before the
	// column line.
	u_pacing_stats_print(dg, "", stats, 1);
	EXPECT_EQ(text,
	          "            name          median            mean           worst\n"
	          "             cpu         0.000ms         0.000ms         0.000ms");
}


/*
 *
 * Application pacer.
 *
 */

struct AppPacer
{
	u_pacing_app_factory *factory = nullptr;
	u_pacing_app *upa = nullptr;
	// The factory is created first, then one pacer from it; the destructor frees them in reverse
	// order.
	explicit AppPacer(const u_pacing_app_options &opts)
	{
		EXPECT_EQ(u_pa_factory_create_with_options(&opts, &factory), KVB_SUCCESS);
		EXPECT_EQ(u_paf_create(factory, &upa), KVB_SUCCESS);
	}
	~AppPacer()
	{
		u_pa_destroy(&upa);
		u_paf_destroy(&factory);
	}
	u_pacing_app_impl *
	pa()
	{
		return u_pa_impl(upa);
	}
};

struct AppPrediction
{
	int64_t frame_id, wake_up, display, period;
};

AppPrediction
predict(u_pacing_app *upa, int64_t now)
{
	AppPrediction p = {};
	u_pa_predict(upa, now, &p.frame_id, &p.wake_up, &p.display, &p.period);
	return p;
}

struct AppCase
{
	const char *label;
	bool use_min_frame_period;
	bool immediate;
	int64_t cpu, draw, gpu;                 // estimates
	int64_t info_display, info_period, extra; // compositor info; period 0 = none given
	int64_t now;
	// These are the expected display, period, wake-up and GPU-done times. The display is the first
	// one, counted in periods from the compositor's display time (or in 16 ms steps without info),
	// whose wake-up (display minus lead) is after now. GPU done is display minus margin minus
	// extra. In "extra time can push", the lead is 4 + 2 + 5 = 11 ms, so display 100 ms would wake
	// at 89 ms; that equals now, so 110 ms is used instead, waking at 99 ms with GPU done at 103
	// ms.
	int64_t want_display, want_period, want_wake_up, want_gpu_done;
};

// Lead = max(cpu + draw + gpu, 1 ms) + 2 ms margin + extra.
const AppCase kAppCases[] = {
    {"no compositor info: 16 ms period", false, false, 2 * kMs, 2 * kMs, 0, 0, 0, 0, 0, 16 * kMs, 16 * kMs, 10 * kMs,
     14 * kMs},
    {"CPU 20 ms at 60 Hz: two display periods", false, false, 20 * kMs, 2 * kMs, 0, 0, kPeriod60, 0, 0,
     2 * kPeriod60, 2 * kPeriod60, 2 * kPeriod60 - 24 * kMs, 2 * kPeriod60 - 2 * kMs},
    {"GPU 40 ms at 60 Hz: three display periods", false, false, 1 * kMs, 1 * kMs, 40 * kMs, 0, kPeriod60, 0, 0,
     3 * kPeriod60, 3 * kPeriod60, 3 * kPeriod60 - 44 * kMs, 3 * kPeriod60 - 2 * kMs},
    {"minimum frame period ignores the estimates", true, false, 20 * kMs, 2 * kMs, 0, 0, kPeriod60, 0, 0,
     2 * kPeriod60, kPeriod60, 2 * kPeriod60 - 24 * kMs, 2 * kPeriod60 - 2 * kMs},
    {"immediate return wakes now", false, true, 2 * kMs, 2 * kMs, 0, 0, 0, 0, 5 * kMs, 16 * kMs, 16 * kMs, 5 * kMs,
     14 * kMs},
    {"extra time widens the lead", false, false, 2 * kMs, 2 * kMs, 0, 100 * kMs, 10 * kMs, 3 * kMs, 90 * kMs,
     100 * kMs, 10 * kMs, 91 * kMs, 95 * kMs},
    {"extra time can push to the next period", false, false, 2 * kMs, 2 * kMs, 0, 100 * kMs, 10 * kMs, 5 * kMs,
     89 * kMs, 110 * kMs, 10 * kMs, 99 * kMs, 103 * kMs},
    {"minimum app time when estimates are small", false, false, 0, 0, 0, 100 * kMs, 10 * kMs, 0, 96 * kMs,
     100 * kMs, 10 * kMs, 97 * kMs, 98 * kMs},
    {"late caller skips to a reachable display time", false, false, 2 * kMs, 2 * kMs, 0, 100 * kMs, 10 * kMs, 0,
     125 * kMs, 140 * kMs, 10 * kMs, 134 * kMs, 138 * kMs},
};

TEST(AppPacer, PredictionNumbers)
{
	for (const AppCase &c : kAppCases) {
		SCOPED_TRACE(c.label);
		u_pacing_app_options opts = default_app_options();
		// The period covers cpu + draw + gpu in whole display periods: 22 ms needs two 60 Hz
		// periods and 42 ms needs three. With use_min_frame_period the period stays at one display
		// period, while the display is still two periods out.
		opts.use_min_frame_period = c.use_min_frame_period;
		// Immediate return sets wake-up to now (5 ms) and leaves the display time unchanged.
		opts.immediate_wait_frame_return = c.immediate;
		AppPacer pacer(opts);
		// The estimates are written straight into the pacer, replacing the 2, 2 and 0 ms defaults.
		pacer.pa()->cpu_time_ns = c.cpu;
		pacer.pa()->draw_time_ns = c.draw;
		pacer.pa()->gpu_time_ns = c.gpu;
		// A period of 0 in the row means no compositor info, and the pacer then uses its own 16 ms
		// period.
		if (c.info_period != 0) {
			u_pa_info(pacer.upa, c.info_display, c.info_period, c.extra);
		}

		AppPrediction p = predict(pacer.upa, c.now);
		EXPECT_EQ(p.frame_id, 1);
		EXPECT_EQ(p.display, c.want_display);
		EXPECT_EQ(p.period, c.want_period);
		EXPECT_EQ(p.wake_up, c.want_wake_up);

		const u_pa_frame &f = pacer.pa()->frames[1];
		EXPECT_EQ(f.frame_id, 1);
		EXPECT_EQ(f.state, (uint32_t)U_RT_PREDICTED);
		EXPECT_EQ(f.predicted_display_time_ns, c.want_display);
		EXPECT_EQ(f.predicted_display_period_ns, c.want_period);
		EXPECT_EQ(f.wake_up_time_ns, c.want_wake_up);
		// GPU done = display − margin − extra; for example, 16 − 2 − 0 = 14 ms in the first row.
		EXPECT_EQ(f.predicted_gpu_done_time_ns, c.want_gpu_done);
		EXPECT_EQ(f.when_predicted_ns, c.now);
	}
}

TEST(AppPacer, SecondPredictionIsAtLeastOnePeriodLater)
{
	AppPacer pacer(default_app_options());
	AppPrediction a = predict(pacer.upa, 0);
	AppPrediction b = predict(pacer.upa, 0);
	// Without info, the first display is at 16 ms.
	EXPECT_EQ(a.display, 16 * kMs);
	EXPECT_EQ(b.frame_id, 2);
	EXPECT_GE(b.display, a.display + a.period);

	// Compositor info that lags behind still never hands out a time twice.
	u_pa_info(pacer.upa, 0, kPeriod60, 0);
	AppPrediction c = predict(pacer.upa, 0);
	// Even with info starting at display 0, frame 3 lands more than half a 60 Hz period after
	// frame 2.
	EXPECT_GT(c.display, b.display + kPeriod60 / 2);
}

// Runs one frame through the marks: woken at t0, began after cpu, delivered
// after draw, GPU done after gpu.
void
run_frame(u_pacing_app *upa, int64_t t0, int64_t cpu, int64_t draw, int64_t gpu)
{
	// The samples come from the marks: CPU = begin − wake-up, draw = delivered − begin, and GPU =
	// GPU done − delivered.
	AppPrediction p = predict(upa, t0);
	u_pa_mark_point(upa, p.frame_id, U_TIMING_POINT_WAKE_UP, t0);
	u_pa_mark_point(upa, p.frame_id, U_TIMING_POINT_BEGIN, t0 + cpu);
	u_pa_mark_delivered(upa, p.frame_id, t0 + cpu + draw, p.display);
	u_pa_mark_gpu_done(upa, p.frame_id, t0 + cpu + draw + gpu);
}

TEST(AppPacer, EstimatesLearnFromDeliveredFrames)
{
	AppPacer pacer(default_app_options());
	u_pacing_app_impl *pa = pacer.pa();

	// Samples equal to the estimates keep them (up to truncation).
	run_frame(pacer.upa, 0, 2 * kMs, 2 * kMs, 0);
	EXPECT_NEAR((double)pa->cpu_time_ns, 2.0 * kMs, 1.0);
	EXPECT_NEAR((double)pa->draw_time_ns, 2.0 * kMs, 1.0);
	EXPECT_EQ(pa->gpu_time_ns, 0);

	// new = old * 0.8 + sample * 0.2
	run_frame(pacer.upa, 100 * kMs, 7 * kMs, 12 * kMs, 5 * kMs);
	// CPU is 2 × 0.8 + 7 × 0.2 = 3 ms, draw is 2 × 0.8 + 12 × 0.2 = 4 ms, and GPU is 0 + 5 × 0.2 =
	// 1 ms; the 1 ns tolerance covers truncation.
	EXPECT_NEAR((double)pa->cpu_time_ns, 3.0 * kMs, 1.0);
	EXPECT_NEAR((double)pa->draw_time_ns, 4.0 * kMs, 1.0);
	EXPECT_NEAR((double)pa->gpu_time_ns, 1.0 * kMs, 1.0);
}

TEST(AppPacer, MarksWalkTheFrameStates)
{
	AppPacer pacer(default_app_options());
	AppPrediction p = predict(pacer.upa, 0);
	// A reference into the record, so each later check sees the state the marks left.
	const u_pa_frame &f = pacer.pa()->frames[p.frame_id % U_PA_FRAME_RECORDS];

	struct Step
	{
		const char *label;
		void (*act)(u_pacing_app *, int64_t);
		uint32_t want_state;
	} steps[] = {
	    {"wake up", [](u_pacing_app *u, int64_t id) { u_pa_mark_point(u, id, U_TIMING_POINT_WAKE_UP, 10); },
	     U_RT_WAIT_LEFT},
	    {"begin", [](u_pacing_app *u, int64_t id) { u_pa_mark_point(u, id, U_TIMING_POINT_BEGIN, 20); },
	     U_RT_BEGUN},
	    {"submit points change nothing",
	     [](u_pacing_app *u, int64_t id) {
		     u_pa_mark_point(u, id, U_TIMING_POINT_SUBMIT_BEGIN, 25);
		     u_pa_mark_point(u, id, U_TIMING_POINT_SUBMIT_END, 26);
	     },
	     U_RT_BEGUN},
	    {"delivered", [](u_pacing_app *u, int64_t id) { u_pa_mark_delivered(u, id, 30, 1234); }, U_RT_DELIVERED},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.label);
		s.act(pacer.upa, p.frame_id);
		EXPECT_EQ(f.state, s.want_state) << u_pa_state_str(f.state);
	}
	// The times are checked before GPU done, because that mark clears the record.
	EXPECT_EQ(f.when_woke_ns, 10);
	EXPECT_EQ(f.when_began_ns, 20);
	EXPECT_EQ(f.when_delivered_ns, 30);
	EXPECT_EQ(f.display_time_ns, 1234);

	u_pa_mark_gpu_done(pacer.upa, p.frame_id, 40);
	EXPECT_EQ(f.frame_id, -1) << "GPU done frees the record";
	EXPECT_EQ(f.state, (uint32_t)U_PA_READY);
}

TEST(AppPacer, DiscardFreesTheRecordAndLearnsNothing)
{
	AppPacer pacer(default_app_options());
	AppPrediction p = predict(pacer.upa, 0);
	u_pa_mark_point(pacer.upa, p.frame_id, U_TIMING_POINT_WAKE_UP, 0);
	u_pa_mark_point(pacer.upa, p.frame_id, U_TIMING_POINT_BEGIN, 50 * kMs);
	u_pa_mark_discarded(pacer.upa, p.frame_id, 60 * kMs);

	const u_pa_frame &f = pacer.pa()->frames[p.frame_id % U_PA_FRAME_RECORDS];
	EXPECT_EQ(f.frame_id, -1);
	EXPECT_EQ(f.state, (uint32_t)U_PA_READY);
	// Discard clears the record's times and leaves the CPU estimate at its 2 ms default, even
	// though begin came 50 ms after wake-up.
	EXPECT_EQ(f.when_began_ns, 0);
	EXPECT_EQ(pacer.pa()->cpu_time_ns, 2 * kMs);
}

TEST(AppPacer, StartsWithFreeRecordsAndDefaultEstimates)
{
	u_pacing_app_options opts = default_app_options();
	opts.min_app_time_ms = 7.0f;
	opts.min_margin_ms = 3.0f;
	AppPacer pacer(opts);
	u_pacing_app_impl *pa = pacer.pa();
	for (const u_pa_frame &f : pa->frames) {
		ASSERT_EQ(f.frame_id, -1);
		ASSERT_EQ(f.state, (uint32_t)U_PA_READY);
	}
	// The estimates start at 2, 2 and 0 ms whatever the options are, while the two ms options are
	// copied into the pacer.
	EXPECT_EQ(pa->cpu_time_ns, 2 * kMs);
	EXPECT_EQ(pa->draw_time_ns, 2 * kMs);
	EXPECT_EQ(pa->gpu_time_ns, 0);
	EXPECT_FLOAT_EQ(pa->min_app_time_ms.val, 7.0f);
	EXPECT_FLOAT_EQ(pa->min_margin_ms.val, 3.0f);
}

TEST(AppPacer, SessionIdsAreUniqueAcrossFactories)
{
	AppPacer a(default_app_options());
	AppPacer b(default_app_options());
	u_pacing_app *second = nullptr;
	ASSERT_EQ(u_paf_create(a.factory, &second), KVB_SUCCESS);

	int64_t ida = a.pa()->session_id;
	int64_t idb = b.pa()->session_id;
	int64_t idc = u_pa_impl(second)->session_id;
	// Session ids come from one counter shared by all factories: a, then b, then a second pacer
	// from a's factory, each one higher than the last.
	EXPECT_EQ(idb, ida + 1);
	EXPECT_EQ(idc, idb + 1);
	u_pa_destroy(&second);
	EXPECT_EQ(second, nullptr);
}

TEST(AppPacer, StateNames)
{
	const char *want[] = {"U_PA_READY", "U_RT_WAIT_LEFT", "U_RT_PREDICTED", "U_RT_BEGUN", "U_RT_DELIVERED",
	                      "U_RT_GPU_DONE", "UNKNOWN"};
	// States 0 to 5 print their names in order, and 6 prints "UNKNOWN".
	for (uint32_t i = 0; i < 7; i++) {
		EXPECT_STREQ(u_pa_state_str(i), want[i]);
	}
}

} // namespace

namespace {

TEST(PacingOptions, Defaults)
{
	u_pacing_compositor_fake_options f = {};
	u_pacing_compositor_fake_options_get(&f);
	EXPECT_FLOAT_EQ(f.present_to_display_offset_ms, 4.0f);
	EXPECT_FLOAT_EQ(f.comp_time_fraction_percent, 20.0f);
	EXPECT_FLOAT_EQ(f.comp_min_time_ms, 3.0f);
	// The fake pacer logs at INFO by default, unlike default_fake_options above.
	EXPECT_EQ(f.log_level, U_LOGGING_INFO);
	EXPECT_FALSE(f.live_stats);

	u_pacing_app_options a = {};
	u_pacing_app_options_get(&a);
	EXPECT_FLOAT_EQ(a.min_app_time_ms, 1.0f);
	EXPECT_FLOAT_EQ(a.min_margin_ms, 2.0f);
	EXPECT_FALSE(a.use_min_frame_period);
	EXPECT_FALSE(a.immediate_wait_frame_return);
	EXPECT_EQ(a.log_level, U_LOGGING_WARN);
}

// The U_PACING_* options, read once per process.
TEST(PacingOptions, FromEnvironment)
{
	// The options are read once per process, so the body runs in a fresh process with these
	// variables set. Where in_fresh_process returns true, this run does nothing more.
	if (hvn_test::in_fresh_process({{"U_PACING_COMP_TIME_FRACTION_PERCENT", "5"},
	                                {"U_PACING_COMP_MIN_TIME_MS", "2.5"},
	                                {"U_PACING_COMP_PRESENT_TO_DISPLAY_OFFSET_MS", "6"},
	                                {"U_PACING_LIVE_STATS", "1"},
	                                {"U_PACING_APP_MIN_TIME_MS", "9"},
	                                {"U_PACING_APP_MIN_MARGIN_MS", "4"},
	                                {"U_PACING_APP_USE_MIN_FRAME_PERIOD", "1"},
	                                {"U_PACING_APP_IMMEDIATE_WAIT_FRAME_RETURN", "yes"}})) {
		return;
	}
	u_pacing_compositor *upc = nullptr;
	ASSERT_EQ(u_pc_fake_create(16'600'000, 0, &upc), KVB_SUCCESS);
	u_pacing_compositor_fake *ft = u_pc_fake(upc);
	EXPECT_EQ(ft->comp_time_ns, 2'500'000) << "5 % raised to the 2.5 ms minimum";
	EXPECT_FLOAT_EQ(ft->present_to_display_offset_ms.val, 6.0f);
	EXPECT_TRUE(ft->live_stats);
	EXPECT_EQ(ft->log_level, U_LOGGING_INFO);
	u_pc_destroy(&upc);

	u_pacing_app_factory *factory = nullptr;
	ASSERT_EQ(u_pa_factory_create(&factory), KVB_SUCCESS);
	u_pacing_app *upa = nullptr;
	ASSERT_EQ(u_paf_create(factory, &upa), KVB_SUCCESS);
	u_pacing_app_impl *pa = u_pa_impl(upa);
	EXPECT_FLOAT_EQ(pa->min_app_time_ms.val, 9.0f);
	EXPECT_FLOAT_EQ(pa->min_margin_ms.val, 4.0f);
	EXPECT_TRUE(pa->use_min_frame_period);
	EXPECT_TRUE(pa->immediate_wait_frame_return);
	EXPECT_EQ(pa->log_level, U_LOGGING_WARN);

	int64_t id, wake, display, period;
	pa->cpu_time_ns = 40 * kMs;
	// The 40 ms CPU estimate would need three periods. With the minimum frame period, though, the
	// period stays at the 16 ms used without compositor info, and immediate return wakes at now, 3
	// ms.
	u_pa_predict(upa, 3 * kMs, &id, &wake, &display, &period);
	EXPECT_EQ(wake, 3 * kMs) << "immediate return";
	EXPECT_EQ(period, 16 * kMs) << "minimum frame period";
	u_pa_destroy(&upa);
	u_paf_destroy(&factory);
}

} // namespace

namespace {

TEST(PacingLog, FakePacerCreationAndStatistics)
{
	log_capture log;
	u_pacing_compositor_fake_options opts = default_fake_options();
	opts.log_level = U_LOGGING_INFO;
	opts.live_stats = true;
	FakePacer pacer(kPeriod60, 0, opts);

	// Creation at INFO logs one message with the period, the percentage, the minimum and the
	// resulting compositor time.
	ASSERT_EQ(log.all().size(), 1u);
	EXPECT_EQ(log.all()[0].level, U_LOGGING_INFO);
	EXPECT_EQ(log.all()[0].text, "Created pacer (non-feedback version aka \"fake\")\n"
	                                  "\testimated_frame_period: 16.666666ms\n"
	                                  "\tpercentage: 20.000000%\n"
	                                  "\tmin_comp_time: 3.000000ms\n"
	                                  "\tcomp_time: 3.333333ms");

	// Fill the CPU statistics: 1,024 frames of 1 ms CPU time print one table.
	for (int i = 0; i < U_PACING_STAT_MAX_SAMPLES; i++) {
		FakePrediction p = predict(pacer.upc, 0);
		u_pc_mark_point(pacer.upc, U_TIMING_POINT_WAKE_UP, p.frame_id, 0);
		u_pc_mark_point(pacer.upc, U_TIMING_POINT_BEGIN, p.frame_id, kMs);
		u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_BEGIN, p.frame_id, kMs);
		u_pc_mark_point(pacer.upc, U_TIMING_POINT_SUBMIT_END, p.frame_id, kMs);
	}
	ASSERT_EQ(log.all().size(), 2u);
	const std::string table = log.all()[1].text;
	// rfind at position 0 is a prefix check, so later rows of the table are not compared. Each 1
	// ms sample adds 976 ns to the mean, and 976 × 1024 = 999,424 ns prints as 0.999ms.
	EXPECT_EQ(table.rfind("Compositor frame timing:\n            name          median            mean           worst\n"
	                      // 1,000,000 / 1,024 is truncated before summing.
	                      "             cpu         1.000ms         0.999ms         1.000ms\n",
	                      0),
	          0u)
	    << table;

	// Above info level nothing is logged.
	log.clear();
	opts.log_level = U_LOGGING_WARN;
	// A second pacer at WARN logs nothing when it is created.
	FakePacer quiet(kPeriod60, 0, opts);
	EXPECT_TRUE(log.all().empty());
}

TEST(PacingLog, AppPacerDeliveredFrame)
{
	log_capture log;
	u_pacing_app_options opts = default_app_options();
	opts.log_level = U_LOGGING_DEBUG;
	AppPacer pacer(opts);

	// Predicted GPU done at 14 ms; done at 11 ms: 3 ms early.
	AppPrediction p = predict(pacer.upa, 0);
	u_pa_mark_point(pacer.upa, p.frame_id, U_TIMING_POINT_WAKE_UP, 1 * kMs);
	u_pa_mark_point(pacer.upa, p.frame_id, U_TIMING_POINT_BEGIN, 4 * kMs);
	// The message lists the old estimates as o and this frame's times as n: cpu 4 − 1 = 3, draw 10
	// − 4 = 6 and gpu 11 − 10 = 1 ms.
	u_pa_mark_delivered(pacer.upa, p.frame_id, 10 * kMs, p.display);
	u_pa_mark_gpu_done(pacer.upa, p.frame_id, 11 * kMs);

	ASSERT_FALSE(log.all().empty());
	EXPECT_EQ(log.all().back().level, U_LOGGING_DEBUG);
	EXPECT_EQ(log.all().back().text, "Delivered frame 3.00ms early.\n"
	                                      "\tperiod: 16.00\n"
	                                      "\tcpu  o: 2.00, n: 3.00\n"
	                                      "\tdraw o: 2.00, n: 6.00\n"
	                                      "\tgpu  o: 0.00, n: 1.00");

	// Trace level adds the frame lines.
	opts.log_level = U_LOGGING_TRACE;
	AppPacer chatty(opts);
	// The log is cleared after the TRACE pacer is created, so only the prediction's line and the
	// mark's line remain.
	log.clear();
	AppPrediction q = predict(chatty.upa, 0);
	u_pa_mark_point(chatty.upa, q.frame_id, U_TIMING_POINT_BEGIN, 0);
	ASSERT_EQ(log.all().size(), 2u);
	EXPECT_EQ(log.all()[0].text, "1");
	EXPECT_EQ(log.all()[1].text, "1 (1, U_RT_PREDICTED) U_TIMING_POINT_BEGIN");
}

} // namespace

#include "u_var.h"

namespace {

// Builds "[root] name, name,;" text from the u_var_visit callbacks, so a test can search for a
// root with all its entries in order.
struct VarDump
{
	std::string text;
	static void
	enter(u_var_root_info *info, void *priv)
	{
		static_cast<VarDump *>(priv)->text += std::string("[") + info->raw_name + "]";
	}
	static void
	exit(u_var_root_info *info, void *priv)
	{
		static_cast<VarDump *>(priv)->text += ";";
	}
	static void
	elem(u_var_info *info, void *priv)
	{
		static_cast<VarDump *>(priv)->text += std::string(" ") + info->name + ",";
	}
};

TEST(PacingVariables, RegisteredWhileAlive)
{
	u_var_force_on();

	FakePacer fake(kPeriod60, 0, default_fake_options());
	AppPacer app(default_app_options());

	VarDump dump;
	// Both pacers registered their roots while being created, and each root must list its entries
	// in this order.
	u_var_visit(VarDump::enter, VarDump::exit, VarDump::elem, &dump);
	EXPECT_NE(dump.text.find("[Compositor timing info] Present to display offset(ms), Frame period(ns), "
	                         "Compositor time(ns), Last present time(ns),;"),
	          std::string::npos)
	    << dump.text;
	EXPECT_NE(dump.text.find("[App timing info] Minimum margin(ms), Minimum app time(ms), CPU time, Draw time, "
	                         "GPU time,;"),
	          std::string::npos)
	    << dump.text;

	// Destroying a pacer removes its root before its memory goes.
	u_pc_destroy(&fake.upc);
	u_pa_destroy(&app.upa);
	dump.text.clear();
	u_var_visit(VarDump::enter, VarDump::exit, VarDump::elem, &dump);
	// No root containing "timing info" remains once both pacers are destroyed.
	EXPECT_EQ(dump.text.find("timing info"), std::string::npos) << dump.text;
}

} // namespace
