// The service re-pulls the panel's display information through the system
// compositor's refresh hook: from the main loop while the panel's size is
// unknown, and at an admission, at most once a second either way and never
// under client_lock. The hook here stands for a plug-in that declines until
// its panel is known, then answers.
#include "ipc_server.h"
#include "ipc_server_record.h"

#include <gtest/gtest.h>

using namespace hvn_test;

namespace {

constexpr int64_t kSecond = 1000000000;

// A plug-in that declines its first `declines` queries and answers every
// later one; the system compositor's information it fills.
struct scripted_panel
{
	uint32_t declines = 0;
	uint32_t calls = 0;
	float width_m = 0.6975f;
	uint32_t pixel_width = 3840;
	// The server whose client_lock the hook looks at, and the calls made
	// while it was held.
	ipc_server *server = nullptr;
	uint32_t calls_under_lock = 0;
};
scripted_panel g_panel;

void
scripted_refresh(kvb_system_compositor_info *info,
                 const kvb_session_info *xsi,
                 kvb_session_event_sink *xses,
                 struct kvb_compositor_native **out)
{
	EXPECT_EQ(xsi, nullptr);
	EXPECT_EQ(xses, nullptr);
	EXPECT_EQ(out, nullptr);
	if (g_panel.server != nullptr) {
		// A client thread may hold the lock for a moment; a caller that
		// holds it holds it throughout the call.
		bool taken = false;
		for (int i = 0; i < 200 && !taken; i++) {
			taken = os_mutex_trylock(&g_panel.server->client_lock) == 0;
			if (taken) {
				os_mutex_unlock(&g_panel.server->client_lock);
			} else {
				Sleep(1);
			}
		}
		g_panel.calls_under_lock += taken ? 0 : 1;
	}
	if (++g_panel.calls > g_panel.declines) {
		info->display_width_m = g_panel.width_m;
		info->display_pixel_width = g_panel.pixel_width;
	}
}

// A server record whose system compositor carries only the information and
// its refresh hook.
struct refresh_record
{
	server_record rec;
	kvb_system_compositor sysc{};

	explicit refresh_record(uint32_t declines, bool hook = true)
	{
		g_panel = scripted_panel();
		g_panel.declines = declines;
		g_panel.server = rec.s;
		sysc.info.create_native_compositor_hook = hook ? scripted_refresh : nullptr;
		rec.s->xsysc = &sysc;
	}
	~refresh_record()
	{
		rec.s->xsysc = nullptr;
		g_panel.server = nullptr;
	}

	void
	loop_pass(int64_t now_ns)
	{
		ipc_server_refresh_display_info_if_due(rec.s, now_ns);
	}

	// The last query as if it were a second older.
	void
	age_last_query()
	{
		rec.s->last_refresh_ns -= kSecond;
	}
};

} // namespace

// Main-loop passes against a plug-in that declines twice, then answers: a
// query at once, none within the second after it, one per second while the
// panel is unknown, none once it is known.
TEST(DisplayRefresh, LoopRePullsOnceASecondWhileThePanelIsUnknown)
{
	struct step
	{
		const char *label;
		int64_t now_ns;
		uint32_t calls_after;
		bool known_after;
	};
	const step steps[] = {
	    {"first pass: never asked, asked now (declines)", 5 * kSecond, 1, false},
	    {"half a second later", 5 * kSecond + kSecond / 2, 1, false},
	    {"a nanosecond short of the second", 6 * kSecond - 1, 1, false},
	    {"a second after the last query (declines)", 6 * kSecond, 2, false},
	    {"a second later again (answers)", 7 * kSecond, 3, true},
	    {"known: not asked any more", 20 * kSecond, 3, true},
	};
	refresh_record r(2);
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		r.loop_pass(s.now_ns);
		EXPECT_EQ(g_panel.calls, s.calls_after);
		EXPECT_EQ(!ipc_server_display_info_unknown(&r.sysc.info), s.known_after);
	}
}

// The panel counts as unknown while either its width in metres or in pixels
// is missing; without a hook or a system compositor nothing is asked.
TEST(DisplayRefresh, WhatCountsAsUnknownAndWhoIsAsked)
{
	struct row
	{
		const char *label;
		bool compositor;
		bool hook;
		float width_m;
		uint32_t pixel_width;
		uint32_t calls;
	};
	const row rows[] = {
	    {"both known", true, true, 0.5f, 1920, 0},
	    {"metres missing", true, true, 0.0f, 1920, 1},
	    {"negative metres", true, true, -1.0f, 1920, 1},
	    {"pixels missing", true, true, 0.5f, 0, 1},
	    {"no hook", true, false, 0.0f, 0, 0},
	    {"no system compositor", false, true, 0.0f, 0, 0},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.label);
		refresh_record r(0, w.hook);
		r.sysc.info.display_width_m = w.width_m;
		r.sysc.info.display_pixel_width = w.pixel_width;
		if (!w.compositor) {
			r.rec.s->xsysc = nullptr;
		}
		r.loop_pass(kSecond);
		EXPECT_EQ(g_panel.calls, w.calls);
	}
}

// An admission over the pipe asks again, known or not, unless the last query
// is less than a second old (a burst of connects asks once), and counts as
// the loop's last query; the plug-in is asked outside client_lock.
TEST(DisplayRefresh, AdmissionsRePullAtMostOnceASecond)
{
	refresh_record r(1);
	{
		admitted_client first(r.rec.s, as_app);
		ASSERT_EQ(first.described, KVB_SUCCESS);
		EXPECT_EQ(g_panel.calls, 1u) << "declined at the first admission";
		EXPECT_TRUE(ipc_server_display_info_unknown(&r.sysc.info));
		EXPECT_NE(r.rec.s->last_refresh_ns, 0);
		r.loop_pass(r.rec.s->last_refresh_ns + kSecond / 2);
		EXPECT_EQ(g_panel.calls, 1u) << "the loop waits a second after the admission's query";

		admitted_client burst(r.rec.s, as_app);
		ASSERT_EQ(burst.described, KVB_SUCCESS);
		EXPECT_EQ(g_panel.calls, 1u) << "an admission within the second asks nothing";

		r.age_last_query();
		admitted_client second(r.rec.s, as_app);
		ASSERT_EQ(second.described, KVB_SUCCESS);
		EXPECT_EQ(g_panel.calls, 2u);
		EXPECT_FALSE(ipc_server_display_info_unknown(&r.sysc.info)) << "answered at the second admission";

		r.age_last_query();
		admitted_client third(r.rec.s, as_app);
		ASSERT_EQ(third.described, KVB_SUCCESS);
		EXPECT_EQ(g_panel.calls, 3u) << "asked at an admission even when known";
	}
	// A connection that never describes itself is admitted into a slot and
	// asks the plug-in too: the query costs it nothing it could use.
	r.age_last_query();
	admitted_client silent(r.rec.s);
	EXPECT_EQ(g_panel.calls, 4u);
	EXPECT_EQ(g_panel.calls_under_lock, 0u) << "the plug-in was asked under client_lock";
}
