// The session event queue (including what it keeps at and past its cap) and
// the default visibility masks.

#include "log_capture.h"
#include "u_session.h"
#include "u_system.h"
#include "u_visibility_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The log line the queue writes when it first drops an event. The cap test pushes 300 events, so
// 44 are dropped, yet it expects this text exactly once, not once per dropped event.
const char *const overflow_warning =
    "u_session: event queue hit 256 — client is not polling; dropping oldest events (#956).";

// A numbered event that is not a state change.
kvb_session_event
numbered(uint32_t n)
{
	// Value-initialised so every byte of the record starts at zero, which the memcmp checks rely
	// on. The view_index carries the number, and the mask-change type marks it as one of the
	// events the queue may drop.
	kvb_session_event xse{};
	xse.mask_change.type = KVB_SESSION_EVENT_VISIBILITY_MASK_CHANGE;
	xse.mask_change.view_index = n;
	return xse;
}

kvb_session_event
state_change(bool visible, bool focused)
{
	// Only the two flags vary, so the tests tell state changes apart by their flag pattern, not by
	// a number.
	kvb_session_event xse{};
	xse.state.type = KVB_SESSION_EVENT_STATE_CHANGE;
	xse.state.visible = visible;
	xse.state.focused = focused;
	return xse;
}

std::vector<kvb_session_event>
drain(struct u_session *us)
{
	// Polls until an event of type NONE comes back; every poll, including the last empty one, must
	// return success.
	std::vector<kvb_session_event> out;
	for (;;) {
		// Left uninitialised on purpose: the loop depends on every poll writing a whole event,
		// which the empty-poll test checks byte for byte.
		kvb_session_event xse;
		EXPECT_EQ(kvb_session_poll_events(&us->base, &xse), KVB_SUCCESS);
		if (xse.type == KVB_SESSION_EVENT_NONE) {
			break;
		}
		out.push_back(xse);
	}
	return out;
}

TEST(SessionQueue, EmptyPollGivesAnAllZeroEvent)
{
	struct u_session *us = u_session_create(nullptr);
	ASSERT_NE(us, nullptr);
	kvb_session_event xse;
	// Filled with 0xab so that any byte the empty poll fails to clear shows up as a mismatch
	// against the all-zero record.
	memset(&xse, 0xab, sizeof(xse));
	ASSERT_EQ(kvb_session_poll_events(&us->base, &xse), KVB_SUCCESS);
	const kvb_session_event zero{};
	EXPECT_EQ(memcmp(&xse, &zero, sizeof(xse)), 0);
	u_session_destroy(&us->base);
}

TEST(SessionQueue, EventsComeOutWholeAndInOrder)
{
	struct u_session *us = u_session_create(nullptr);
	ASSERT_NE(us, nullptr);

	kvb_session_event picker{};
	picker.file_picker.type = KVB_SESSION_EVENT_FILE_PICKER_COMPLETE;
	picker.file_picker.result = 1;
	picker.file_picker.request_id = 0x1122334455667788ull;
	// Filling the path and a full 64-bit id checks that large fields, not just the type and
	// header, come out unchanged.
	snprintf(picker.file_picker.path, sizeof(picker.file_picker.path), "C:\\data\\file.txt");

	const kvb_session_event in[] = {state_change(true, false), picker, numbered(7)};
	for (const auto &xse : in) {
		ASSERT_EQ(kvb_session_event_sink_push(&us->sink, &xse), KVB_SUCCESS);
	}
	auto out = drain(us);
	ASSERT_EQ(out.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		// Compares the whole record, so a queue that copied only part of the union would fail
		// here.
		EXPECT_EQ(memcmp(&out[i], &in[i], sizeof(kvb_session_event)), 0) << "event " << i;
	}
	u_session_destroy(&us->base);
}

TEST(SessionQueue, PastTheCapTheOldestOtherEventsGo)
{
	struct u_session *us = u_session_create(nullptr);
	ASSERT_NE(us, nullptr);
	log_capture capture;

	// 300 events against a cap of 256: the 44 oldest (numbers 1 to 44) must go, leaving 45 to 300.
	for (uint32_t n = 1; n <= 300; n++) {
		kvb_session_event xse = numbered(n);
		ASSERT_EQ(kvb_session_event_sink_push(&us->sink, &xse), KVB_SUCCESS);
	}
	// The count stays at the cap; other events are dropped, the queue does not grow.
	EXPECT_EQ(us->events.count, 256u);
	EXPECT_EQ(capture.count(overflow_warning), 1u);

	auto out = drain(us);
	ASSERT_EQ(out.size(), 256u);
	for (uint32_t i = 0; i < 256; i++) {
		// Survivors keep push order, so entry i holds number 45 + i (entry 0 is 45, entry 255 is
		// 300).
		EXPECT_EQ(out[i].mask_change.view_index, 45 + i);
	}
	u_session_destroy(&us->base);
}

// A session-state change must never be lost, or an application that waits
// for a state (for example to begin or end its session) waits forever.
TEST(SessionQueue, StateChangesSurviveTheCap)
{
	struct row
	{
		const char *label;
		std::vector<uint32_t> state_changes_at; // push positions (1-based) of state changes
		uint32_t total;                         // events pushed in all
	} rows[] = {
	    {"one state change first", {1}, 300},
	    {"state changes spread out", {1, 100, 256, 257, 299}, 300},
	    {"state change exactly at the cap", {256}, 257},
	    {"many state changes among others", {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, 600},
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		struct u_session *us = u_session_create(nullptr);
		ASSERT_NE(us, nullptr);

		uint32_t next_state = 0;
		std::vector<uint32_t> others;
		for (uint32_t pos = 1; pos <= r.total; pos++) {
			kvb_session_event xse;
			// Relies on state_changes_at being ascending, because only the next expected position
			// is compared.
			if (next_state < r.state_changes_at.size() && r.state_changes_at[next_state] == pos) {
				// Number the state changes through their flags' pattern.
				xse = state_change((next_state & 1) != 0, (next_state & 2) != 0);
				// For example, the third state change (next_state 2) gets visible false and
				// focused true.
				next_state++;
			} else {
				xse = numbered(pos);
				others.push_back(pos);
			}
			ASSERT_EQ(kvb_session_event_sink_push(&us->sink, &xse), KVB_SUCCESS);
		}

		auto out = drain(us);
		// Always 256 here. In the "exactly at the cap" row, 257 pushes give 256 others and one
		// state change; only the oldest other (number 1) is dropped.
		ASSERT_EQ(out.size(), 256u);

		std::vector<uint32_t> kept_others;
		uint32_t seen_states = 0;
		for (const auto &xse : out) {
			if (xse.type == KVB_SESSION_EVENT_STATE_CHANGE) {
				// The flag pattern checks that the state changes come out in the order they were
				// pushed.
				EXPECT_EQ(xse.state.visible, (seen_states & 1) != 0) << "state change " << seen_states;
				EXPECT_EQ(xse.state.focused, (seen_states & 2) != 0) << "state change " << seen_states;
				seen_states++;
			} else {
				kept_others.push_back(xse.mask_change.view_index);
			}
		}
		// Every state change, in order; the newest of the others.
		EXPECT_EQ(seen_states, r.state_changes_at.size());
		// The state changes take their slots first. In the spread-out row, 5 state changes leave
		// room for 251 of the 295 others; with 10 state changes, 246 of 590 remain.
		const size_t keep = 256 - r.state_changes_at.size();
		// The newest keep others, in push order, are what the queue should still hold.
		std::vector<uint32_t> expected(others.end() - keep, others.end());
		EXPECT_EQ(kept_others, expected);

		u_session_destroy(&us->base);
	}
}

TEST(SessionQueue, OnlyStateChangesQueuedKeepsThemAllAndDropsOthers)
{
	struct u_session *us = u_session_create(nullptr);
	ASSERT_NE(us, nullptr);
	// The queue is now full of state changes only, with nothing the queue may drop.
	for (uint32_t i = 0; i < 256; i++) {
		kvb_session_event xse = state_change(true, (i & 1) != 0);
		ASSERT_EQ(kvb_session_event_sink_push(&us->sink, &xse), KVB_SUCCESS);
	}
	// Another kind of event is the oldest one that may go: itself.
	kvb_session_event other = numbered(1);
	EXPECT_EQ(kvb_session_event_sink_push(&us->sink, &other), KVB_SUCCESS);
	// The pushed other event was the oldest droppable one, so it dropped itself and the count did
	// not change.
	EXPECT_EQ(us->events.count, 256u);
	// A further state change is kept beyond the cap.
	kvb_session_event last = state_change(false, false);
	EXPECT_EQ(kvb_session_event_sink_push(&us->sink, &last), KVB_SUCCESS);
	// A state change is kept even past the cap, so the queue holds 257.
	EXPECT_EQ(us->events.count, 257u);

	auto out = drain(us);
	ASSERT_EQ(out.size(), 257u);
	for (const auto &xse : out) {
		EXPECT_EQ(xse.type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
	}
	// Only the last push had visible false; finding it last shows it was appended after the 256
	// earlier ones.
	EXPECT_FALSE(out.back().state.visible);
	u_session_destroy(&us->base);
}

TEST(SessionQueue, OrderAroundKeptStateChanges)
{
	struct u_session *us = u_session_create(nullptr);
	ASSERT_NE(us, nullptr);
	// 1..255 others, a state change, then 10 more others.
	for (uint32_t n = 1; n <= 255; n++) {
		kvb_session_event xse = numbered(n);
		// Results are ignored here; the other tests already check that pushes succeed.
		kvb_session_event_sink_push(&us->sink, &xse);
	}
	kvb_session_event sc = state_change(true, true);
	kvb_session_event_sink_push(&us->sink, &sc);
	for (uint32_t n = 256; n <= 265; n++) {
		kvb_session_event xse = numbered(n);
		kvb_session_event_sink_push(&us->sink, &xse);
	}
	auto out = drain(us);
	ASSERT_EQ(out.size(), 256u);
	// Others 11..255, the state change, others 256..265.
	EXPECT_EQ(out[0].mask_change.view_index, 11u);
	// Entries 0 to 244 are the 245 others numbered 11 to 255, so the state change keeps its place
	// between them.
	EXPECT_EQ(out[244].mask_change.view_index, 255u);
	EXPECT_EQ(out[245].type, (uint32_t)KVB_SESSION_EVENT_STATE_CHANGE);
	EXPECT_EQ(out[246].mask_change.view_index, 256u);
	EXPECT_EQ(out[255].mask_change.view_index, 265u);
	u_session_destroy(&us->base);
}

TEST(SessionQueue, DestroyFreesQueuedEventsAndLeavesTheSystem)
{
	struct u_system *usys = u_system_init();
	ASSERT_NE(usys, nullptr);
	// Created with a system, the session registers itself there; destroy must deregister it even
	// while events are still queued.
	struct u_session *us = u_session_create(usys);
	ASSERT_NE(us, nullptr);
	for (uint32_t n = 0; n < 10; n++) {
		kvb_session_event xse = numbered(n);
		kvb_session_event_sink_push(&us->sink, &xse);
	}
	EXPECT_EQ(usys->sessions.count, 1u);
	u_session_destroy(&us->base);
	EXPECT_EQ(usys->sessions.count, 0u);
	u_system_fini(&usys->base);
}

/*
 * Visibility masks.
 */

struct mask_holder
{
	// The mask functions hand out memory the caller releases with free. The holder frees it on
	// every exit, including an ASSERT that returns early.
	kvb_visibility_mask *mask = nullptr;
	~mask_holder()
	{
		free(mask);
	}
};

TEST(VisibilityMask, EmptyAndUnknownTypes)
{
	// The empty mask keeps whatever type it was asked for, including 7, with zero indices and
	// vertices.
	for (uint32_t type : {1u, 2u, 3u, 7u}) {
		SCOPED_TRACE(type);
		mask_holder h;
		ASSERT_EQ(u_visibility_mask_get_empty(type, &h.mask), KVB_SUCCESS);
		ASSERT_NE(h.mask, nullptr);
		EXPECT_EQ(h.mask->type, type);
		EXPECT_EQ(h.mask->index_count, 0u);
		EXPECT_EQ(h.mask->vertex_count, 0u);
	}
	const kvb_fov fov = {-0.5f, 0.5f, 0.5f, -0.5f};
	mask_holder h;
	// The result is not checked; the test expects an unknown type to still produce a mask, with
	// zero counts.
	u_visibility_mask_get_default(7, &fov, &h.mask);
	ASSERT_NE(h.mask, nullptr);
	EXPECT_EQ(h.mask->type, 7u);
	EXPECT_EQ(h.mask->index_count, 0u);
	EXPECT_EQ(h.mask->vertex_count, 0u);
}

TEST(VisibilityMask, DefaultCountsAndIndices)
{
	struct row
	{
		uint32_t type;
		uint32_t index_count, vertex_count;
		std::vector<uint32_t> first_indices;
	} rows[] = {
	    {1, 12, 12, {0, 1, 2, 3}},
	    {2, 24, 9, {8, 2, 1, 3, 2, 8}},
	    {3, 8, 8, {0, 1, 2, 3}},
	};
	const kvb_fov fov = {-0.5f, 0.5f, 0.5f, -0.5f};
	for (const row &r : rows) {
		SCOPED_TRACE(r.type);
		mask_holder h;
		u_visibility_mask_get_default(r.type, &fov, &h.mask);
		ASSERT_NE(h.mask, nullptr);
		EXPECT_EQ(h.mask->index_count, r.index_count);
		EXPECT_EQ(h.mask->vertex_count, r.vertex_count);
		const uint32_t *indices = kvb_visibility_mask_get_indices(h.mask);
		for (size_t i = 0; i < r.first_indices.size(); i++) {
			EXPECT_EQ(indices[i], r.first_indices[i]) << "index " << i;
		}
		// Every index must name an existing vertex, or a renderer would read past the vertex
		// array.
		for (uint32_t i = 0; i < r.index_count; i++) {
			EXPECT_LT(indices[i], r.vertex_count);
		}
	}
}

TEST(VisibilityMask, SymmetricFovMapsTheTemplateOntoTheTangents)
{
	// With tangent 1 on each side the view square is [-1, 1], so vertices must equal the template
	// coordinates with no scaling.
	const float q = 0.78539816339744831f; // 45 degrees each side: tangent 1
	const kvb_fov fov = {-q, q, q, -q};
	mask_holder h;
	u_visibility_mask_get_default(KVB_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH, &fov, &h.mask);
	ASSERT_NE(h.mask, nullptr);
	const float *v = kvb_visibility_mask_get_vertices(h.mask);
	// Eight corners of a clipped square, then the centre at index 8, the hub of the fan whose
	// first indices are 8, 2, 1.
	const float expected[9][2] = {{1, -0.75f},  {0.75f, -1}, {-0.75f, -1}, {-1, -0.75f}, {-1, 0.75f},
	                              {-0.75f, 1}, {0.75f, 1},  {1, 0.75f},   {0, 0}};
	for (int i = 0; i < 9; i++) {
		// Vertices are interleaved x, y floats.
		EXPECT_NEAR(v[i * 2 + 0], expected[i][0], 1e-6) << "vertex " << i;
		EXPECT_NEAR(v[i * 2 + 1], expected[i][1], 1e-6) << "vertex " << i;
	}
}

// At 45 degrees each side the tangent square is [-1, 1]: the hidden mesh and
// the line loop land on their templates, and a type outside the three gives
// a bare 12-byte header.
TEST(VisibilityMask, HiddenMeshAndLineLoopAtFortyFiveDegrees)
{
	const float q = 0.78539816339744831f;
	const kvb_fov fov = {-q, q, q, -q};
	struct row
	{
		uint32_t type;
		std::vector<std::pair<float, float>> vertices;
	} rows[] = {
	    {KVB_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH,
	     {{1, 0.75f}, {1, 1}, {0.75f, 1}, {-1, 1}, {-1, 0.75f}, {-0.75f, 1}, {-1, -0.75f}, {-1, -1}, {-0.75f, -1},
	      {0.75f, -1}, {1, -1}, {1, -0.75f}}},
	    {KVB_VISIBILITY_MASK_TYPE_LINE_LOOP,
	     {{-0.75f, -1}, {0.75f, -1}, {1, -0.75f}, {1, 0.75f}, {0.75f, 1}, {-0.75f, 1}, {-1, 0.75f}, {-1, -0.75f}}},
	    {4, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.type);
		mask_holder h;
		u_visibility_mask_get_default(r.type, &fov, &h.mask);
		ASSERT_NE(h.mask, nullptr);
		// Checked with ASSERT first, so the loop below never reads past a shorter vertex array.
		ASSERT_EQ(h.mask->vertex_count, r.vertices.size());
		if (r.vertices.empty()) {
			EXPECT_EQ(h.mask->index_count, 0u);
			// Type 4 gets the header alone and no data.
			EXPECT_EQ(kvb_visibility_mask_get_size(h.mask), 12u);
		}
		const float *v = kvb_visibility_mask_get_vertices(h.mask);
		for (size_t i = 0; i < r.vertices.size(); i++) {
			EXPECT_NEAR(v[i * 2 + 0], r.vertices[i].first, 1e-6) << "vertex " << i;
			EXPECT_NEAR(v[i * 2 + 1], r.vertices[i].second, 1e-6) << "vertex " << i;
		}
	}
}

// The mask must cover the view it is for: its bottom edge at the tangent of
// angle_down and its top edge at the tangent of angle_up, also when the two
// differ (tracked-display views are asymmetric).
TEST(VisibilityMask, AsymmetricFovEdgesFollowTheView)
{
	struct row
	{
		kvb_fov fov;
	} rows[] = {
	    {{-0.3f, 0.6f, 0.5f, -0.2f}},
	    {{-0.7f, 0.1f, 0.05f, -0.9f}},
	    {{-0.4f, 0.4f, 0.4f, -0.4f}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "up " << r.fov.angle_up << " down " << r.fov.angle_down);
		mask_holder h;
		u_visibility_mask_get_default(KVB_VISIBILITY_MASK_TYPE_LINE_LOOP, &r.fov, &h.mask);
		ASSERT_NE(h.mask, nullptr);
		const float *v = kvb_visibility_mask_get_vertices(h.mask);
		// Bounding box of the loop, compared against the per-side tangents below.
		float min_x = 1e9f, max_x = -1e9f, min_y = 1e9f, max_y = -1e9f;
		for (uint32_t i = 0; i < h.mask->vertex_count; i++) {
			min_x = std::fmin(min_x, v[i * 2]);
			max_x = std::fmax(max_x, v[i * 2]);
			min_y = std::fmin(min_y, v[i * 2 + 1]);
			max_y = std::fmax(max_y, v[i * 2 + 1]);
		}
		// Each edge follows its own angle. In the first row the bottom goes to tan(-0.2), about
		// -0.203, and the top to tan(0.5), about 0.546; a mask scaled symmetrically would fail.
		EXPECT_NEAR(min_x, std::tan(r.fov.angle_left), 1e-5);
		EXPECT_NEAR(max_x, std::tan(r.fov.angle_right), 1e-5);
		EXPECT_NEAR(min_y, std::tan(r.fov.angle_down), 1e-5);
		EXPECT_NEAR(max_y, std::tan(r.fov.angle_up), 1e-5);
		// Vertex 0 of the loop is (-0.75, -1): on the bottom edge.
		EXPECT_NEAR(v[1], std::tan(r.fov.angle_down), 1e-5);
	}
}

} // namespace
