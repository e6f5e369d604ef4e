// The frame road of a client: which frames its commits, atlas, weaves and
// presents carried, with the committed ids coming from a client that may
// lie about them.
#include "ipc_road_stats.h"

#include <gtest/gtest.h>

#include "log_capture.h"

#include <ctype.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace {

// What the service does: a commit (its id checked, the atlas written), a
// weave of the atlas, a present of what was woven.
enum class op
{
	commit,
	weave,
	present,
};

struct step
{
	op what;
	int64_t id;         // commit: the id the client claims
	int64_t handed_out; // commit: the last id the service handed out
};

struct road_case
{
	const char *name;
	std::vector<step> steps;
	uint64_t committed, refused, pictures, superseded, woven, rewoven, presented;
	int64_t last_woven, last_presented;
};

void
run(ipc_frame_road &r, const std::vector<step> &steps)
{
	int64_t shown = 0;
	for (const step &s : steps) {
		switch (s.what) {
		case op::commit: {
			const bool ok = ipc_frame_road_commit(&r, s.id, s.handed_out);
			ipc_frame_road_picture(&r, ok ? s.id : 0);
			break;
		}
		case op::weave: shown = ipc_frame_road_weave(&r); break;
		case op::present: ipc_frame_road_present(&r, shown); break;
		}
	}
}

step
C(int64_t id, int64_t handed)
{
	return {op::commit, id, handed};
}
const step W = {op::weave, 0, 0};
const step P = {op::present, 0, 0};

const road_case kCases[] = {
    {"each frame woven and presented", {C(1, 1), W, P, C(2, 2), W, P, C(3, 3), W, P}, 3, 0, 3, 0, 3, 0, 3, 3, 3},
    {"a frame overwritten before the weave is superseded", {C(1, 1), C(2, 2), W, P}, 2, 0, 2, 1, 1, 0, 1, 2, 2},
    {"a weave with nothing new is a reweave", {C(1, 1), W, P, W, P}, 1, 0, 1, 0, 1, 1, 1, 1, 1},
    {"skipped ids (discarded frames) are accepted", {C(2, 3), W, C(5, 5), W, P}, 2, 0, 2, 0, 2, 0, 1, 5, 5},
    {"woven but never presented", {C(1, 1), W, C(2, 2), W, P}, 2, 0, 2, 0, 2, 0, 1, 2, 2},
    // Bogus ids from the client's memory: none is taken, and its picture
    // is woven as of no known frame.
    {"id zero", {C(0, 4), W, P}, 0, 1, 0, 0, 0, 1, 0, 0, 0},
    {"negative id", {C(-7, 4), W, P}, 0, 1, 0, 0, 0, 1, 0, 0, 0},
    {"an id never handed out", {C(5, 4), W, P}, 0, 1, 0, 0, 0, 1, 0, 0, 0},
    {"the largest id", {C(INT64_MAX, 4), W, P}, 0, 1, 0, 0, 0, 1, 0, 0, 0},
    {"the same id twice", {C(3, 3), W, P, C(3, 4), W, P}, 1, 1, 1, 0, 1, 1, 1, 3, 3},
    {"an id going back", {C(4, 4), W, P, C(2, 5), W, P}, 1, 1, 1, 0, 1, 1, 1, 4, 4},
    {"a good frame after a bogus one", {C(9, 4), W, C(5, 5), W, P}, 1, 1, 1, 0, 1, 1, 1, 5, 5},
    {"a bogus frame over an unwoven good one supersedes it", {C(1, 1), C(1, 2), W, P}, 1, 1, 1, 1, 0, 1, 0, 0, 0},
};

class FrameRoad : public ::testing::TestWithParam<road_case>
{};

TEST_P(FrameRoad, CountsWhatEachFrameReached)
{
	const road_case &c = GetParam();
	ipc_frame_road r = {};
	run(r, c.steps);
	EXPECT_EQ(r.committed, c.committed);
	EXPECT_EQ(r.refused, c.refused);
	EXPECT_EQ(r.pictures, c.pictures);
	EXPECT_EQ(r.superseded, c.superseded);
	EXPECT_EQ(r.woven, c.woven);
	EXPECT_EQ(r.rewoven, c.rewoven);
	EXPECT_EQ(r.presented, c.presented);
	EXPECT_EQ(r.last_woven, c.last_woven);
	EXPECT_EQ(r.last_presented, c.last_presented);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRoad, ::testing::ValuesIn(kCases), [](const auto &info) {
	std::string n;
	for (const char *p = info.param.name; *p != '\0'; p++) {
		n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	}
	return n;
});

// A site's phases written as lines: one per window, and when a client goes
// what its last window held, so that a run shorter than the window still
// reports its figures.
class road_lines
{
public:
	// The "[ROAD]" lines written since the last call.
	std::vector<std::string>
	take()
	{
		std::vector<std::string> out;
		const std::vector<std::string> all = cap_.lines();
		for (size_t i = seen_; i < all.size(); i++) {
			if (all[i].rfind("[ROAD] site=", 0) == 0) {
				out.push_back(all[i]);
			}
		}
		seen_ = all.size();
		return out;
	}

private:
	log_capture cap_;
	size_t seen_ = 0;
};

TEST(RoadStats, AShortRunsFiguresAreWrittenWhenTheClientGoes)
{
	road_lines road;
	std::vector<std::string> lines;
	static ipc_road_stats commit = {"test_commit", {"wait", "copy", nullptr, nullptr, nullptr}, 0, {}, 0};
	static ipc_road_stats idle = {"test_idle", {"wait", nullptr, nullptr, nullptr, nullptr}, 0, {}, 0};
	const int64_t s = 1000000000LL;
	const int64_t t0 = 5 * s;
	const int64_t a[2] = {1000000, 3000000};
	const int64_t b[2] = {3000000, 5000000};
	const int64_t c[1] = {7000000};
	ipc_road_stats_add(&commit, a, t0);
	ipc_road_stats_add(&commit, b, t0 + s / 10);
	ipc_road_stats_add(&idle, c, t0);
	EXPECT_TRUE(road.take().empty()) << "within the window nothing is written";
	ipc_road_stats_flush_all(t0 + 2 * s);
	lines = road.take();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "[ROAD] site=test_commit frames=2 wait_us=2000 copy_us=4000 window_s=2");
	EXPECT_EQ(lines[1], "[ROAD] site=test_idle frames=1 wait_us=7000 window_s=2");

	ipc_road_stats_flush_all(t0 + 3 * s);
	EXPECT_TRUE(road.take().empty()) << "nothing added since, nothing written";

	ipc_road_stats_add(&commit, b, t0 + 4 * s);
	ipc_road_stats_flush_all(t0 + 5 * s);
	lines = road.take();
	ASSERT_EQ(lines.size(), 1u) << "only the site that added a frame";
	EXPECT_EQ(lines[0], "[ROAD] site=test_commit frames=1 wait_us=3000 copy_us=5000 window_s=2");

	// A full window still writes its line at the frame that ends it.
	ipc_road_stats_add(&commit, a, t0 + 6 * s);
	ipc_road_stats_add(&commit, a, t0 + 5 * s + IPC_ROAD_WINDOW_NS);
	lines = road.take();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "[ROAD] site=test_commit frames=2 wait_us=1000 copy_us=3000 window_s=10");
}

} // namespace
