// Frame formats and sizes, the converters on small known images, and the
// queued sink that hands only the newest frame to a busy consumer.

#include "log_capture.h"
#include "os_threading.h"
#include "u_format.h"
#include "u_frame.h"
#include "u_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

/*
 * Formats.
 */

TEST(FrameFormat, NamesAndSizes)
{
	struct row
	{
		uint32_t format;
		const char *name;
		uint32_t width, height;
		uint64_t stride, size;
	} rows[] = {
	    {KVB_FORMAT_R8G8B8X8, "KVB_FORMAT_R8G8B8X8", 3, 2, 12, 24},
	    {KVB_FORMAT_R8G8B8A8, "KVB_FORMAT_R8G8B8A8", 1, 1, 4, 4},
	    {KVB_FORMAT_R8G8B8, "KVB_FORMAT_R8G8B8", 5, 3, 15, 45},
	    {KVB_FORMAT_R8G8, "KVB_FORMAT_R8G8", 5, 3, 10, 30},
	    {KVB_FORMAT_R8, "KVB_FORMAT_R8", 5, 3, 5, 15},
	    {KVB_FORMAT_BAYER_GR8, "KVB_FORMAT_BAYER_GR8", 640, 480, 640, 307200},
	    {KVB_FORMAT_L8, "KVB_FORMAT_L8", 7, 1, 7, 7},
	    {KVB_FORMAT_BITMAP_8X1, "KVB_FORMAT_BITMAP_8X1", 9, 2, 2, 4},
	    {KVB_FORMAT_BITMAP_8X8, "KVB_FORMAT_BITMAP_8X8", 16, 9, 16, 32},
	    {KVB_FORMAT_YUV888, "KVB_FORMAT_YUV888", 2, 2, 6, 12},
	    {KVB_FORMAT_YUYV422, "KVB_FORMAT_YUYV422", 4, 2, 8, 16},
	    {KVB_FORMAT_UYVY422, "KVB_FORMAT_UYVY422", 3, 1, 8, 8},
	    {KVB_FORMAT_BC4, "KVB_FORMAT_BC4", 5, 5, 16, 32},
	};
	// Worked rows: BITMAP_8X1 packs eight pixels per byte, so 9 pixels need 2 bytes per row and 4
	// bytes for two rows. BITMAP_8X8 takes rows in groups of eight, so 9 rows make two groups of
	// 16 bytes. UYVY422 rounds 3 pixels up to 4, at 2 bytes each, for 8. BC4 at 5 × 5 takes 2 × 2
	// blocks of 8 bytes each, 16 bytes per block row.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_STREQ(u_format_str(r.format), r.name);
		// Starting at 1 makes any output the function leaves unset show up as a mismatch.
		uint64_t stride = 1, size = 1;
		u_format_size_for_dimensions(r.format, r.width, r.height, &stride, &size);
		EXPECT_EQ(stride, r.stride);
		EXPECT_EQ(size, r.size);
	}
	EXPECT_STREQ(u_format_str(KVB_FORMAT_MJPEG), "KVB_FORMAT_MJPEG");
	// A format value with no name gives null.
	EXPECT_EQ(u_format_str(14), nullptr);
}

TEST(Frame, AllocateAndReference)
{
	kvb_frame *held = nullptr;
	// A new frame starts with one reference, owned by held.
	u_frame_allocate(KVB_FORMAT_R8G8B8, 4, 3, &held);
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(held->reference, 1);
	EXPECT_EQ(held->width, 4u);
	EXPECT_EQ(held->stride, 12u);
	EXPECT_EQ(held->size, 36u);
	EXPECT_EQ(held->format, (uint32_t)KVB_FORMAT_R8G8B8);
	EXPECT_EQ(held->layout_tag, 0u);
	EXPECT_EQ(held->source_sequence, 0u);
	EXPECT_NE(held->data, nullptr);

	kvb_frame *second = nullptr;
	// kvb_frame_reference(&dst, src) references src and releases whatever dst held; pointing a
	// holder at the frame it already holds changes nothing.
	kvb_frame_reference(&second, held);
	EXPECT_EQ(held->reference, 2);
	kvb_frame_reference(&second, held); // same frame: no change
	EXPECT_EQ(held->reference, 2);
	kvb_frame_reference(&second, nullptr);
	EXPECT_EQ(held->reference, 1);

	// A holder pointed at a new frame releases the old one.
	kvb_frame *first = held;
	// held still points at the first frame, so allocating into it releases that frame; first must
	// not be used after this.
	u_frame_allocate(KVB_FORMAT_L8, 2, 2, &held);
	ASSERT_NE(held, first);
	// Releasing through the holder also sets it to null.
	kvb_frame_reference(&held, nullptr);
	EXPECT_EQ(held, nullptr);
}

/*
 * Converters.
 */

// Keeps every frame it is given.
struct collect_sink
{
	// base is the first member, so the kvb_frame_sink pointer a push receives can be cast back.
	// Each kept frame owns one reference, which the destructor releases.
	kvb_frame_sink base;
	std::vector<kvb_frame *> frames;

	~collect_sink()
	{
		for (kvb_frame *&xf : frames) {
			kvb_frame_reference(&xf, nullptr);
		}
	}
};

void
collect_push(kvb_frame_sink *xfs, kvb_frame *xf)
{
	auto *s = reinterpret_cast<collect_sink *>(xfs);
	// The sink takes its own reference, since the pusher may drop its reference as soon as push
	// returns.
	kvb_frame *kept = nullptr;
	kvb_frame_reference(&kept, xf);
	s->frames.push_back(kept);
}

struct converter_fixture : testing::Test
{
	kvb_frame_context xfctx{};
	// out pushes through collect_push and starts empty; the converter forwards its output here.
	collect_sink out{{collect_push}, {}};
	kvb_frame_sink *converter = nullptr;

	void
	SetUp() override
	{
		u_sink_converter_create(&xfctx, &out.base, &converter);
		ASSERT_NE(converter, nullptr);
	}

	void
	TearDown() override
	{
		kvb_frame_context_destroy_nodes(&xfctx);
	}

	kvb_frame *
	make(uint32_t format, uint32_t w, uint32_t h, const std::vector<uint8_t> &bytes)
	{
		kvb_frame *xf = nullptr;
		u_frame_allocate(format, w, h, &xf);
		EXPECT_NE(xf, nullptr);
		// The byte list must fill the frame exactly, or the test data does not match the format's
		// size.
		EXPECT_EQ(xf->size, bytes.size());
		memcpy(xf->data, bytes.data(), bytes.size());
		// Distinct stamps let ConvertedFramesKeepTheSourceStamps tell each field apart.
		xf->timestamp = 11;
		xf->source_timestamp = 22;
		xf->source_sequence = 33;
		xf->source_id = 44;
		return xf;
	}

	// Pushes the frame and returns the pixel bytes that came out.
	std::vector<uint8_t>
	convert(kvb_frame *xf)
	{
		const size_t before = out.frames.size();
		kvb_sink_push_frame(converter, xf);
		// Drops the test's reference right after the push; any frame that came out is held by out.
		kvb_frame_reference(&xf, nullptr);
		if (out.frames.size() != before + 1) {
			ADD_FAILURE() << "no frame came out";
			return {};
		}
		kvb_frame *got = out.frames.back();
		std::vector<uint8_t> pixels;
		for (uint32_t y = 0; y < got->height; y++) {
			// Copies only the pixel bytes of each row and skips any padding up to stride; L8 has
			// one byte per pixel and the other outputs have three.
			const uint32_t row_bytes = got->format == KVB_FORMAT_L8 ? got->width : got->width * 3;
			pixels.insert(pixels.end(), got->data + y * got->stride, got->data + y * got->stride + row_bytes);
		}
		return pixels;
	}
};

TEST_F(converter_fixture, YuvToRgbTable)
{
	struct row
	{
		uint8_t y, u, v;
		uint8_t r, g, b;
	} rows[] = {
	    {16, 128, 128, 0, 0, 0},       // black
	    {235, 128, 128, 255, 255, 255}, // white
	    {255, 255, 128, 255, 229, 255}, // red and blue clamp
	    {125, 128, 128, 127, 127, 127}, // mid grey
	    {82, 90, 240, 255, 0, 0},       // BT.601 red: G clamps low
	    {41, 240, 110, 0, 0, 255},      // BT.601 blue: R and G clamp low
	};
	// Mid grey: (125 − 16) × 255 / 219 ≈ 126.9, and the table expects 127; in the clamp row, Y 255
	// already exceeds 255 once scaled.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "YUV " << (int)r.y << " " << (int)r.u << " " << (int)r.v);
		std::vector<uint8_t> rgb = convert(make(KVB_FORMAT_YUV888, 1, 1, {r.y, r.u, r.v}));
		ASSERT_EQ(rgb.size(), 3u);
		EXPECT_EQ(rgb[0], r.r);
		EXPECT_EQ(rgb[1], r.g);
		EXPECT_EQ(rgb[2], r.b);
		EXPECT_EQ(out.frames.back()->format, (uint32_t)KVB_FORMAT_R8G8B8);
	}
}

TEST_F(converter_fixture, PackedYuvPairsShareTheirChroma)
{
	// Two pixels: Y 16 (black) and Y 235 (white), neutral chroma.
	std::vector<uint8_t> yuyv = convert(make(KVB_FORMAT_YUYV422, 2, 1, {16, 128, 235, 128}));
	EXPECT_EQ(yuyv, std::vector<uint8_t>({0, 0, 0, 255, 255, 255}));
	std::vector<uint8_t> uyvy = convert(make(KVB_FORMAT_UYVY422, 2, 1, {128, 16, 128, 235}));
	EXPECT_EQ(uyvy, std::vector<uint8_t>({0, 0, 0, 255, 255, 255}));
	// Chroma of the pair applies to both: U 255 pushes blue up in both.
	std::vector<uint8_t> tinted = convert(make(KVB_FORMAT_YUYV422, 2, 1, {126, 255, 126, 128}));
	// Both pixels have Y 126 and share U 255, so their blue bytes match, and both clamp to 255.
	EXPECT_EQ(tinted[2], tinted[5]);
	EXPECT_EQ(tinted[2], 255);
}

TEST_F(converter_fixture, BayerQuadsBecomeHalfSizeRgb)
{
	// 4 x 2: two quads, G R / B G.
	std::vector<uint8_t> rgb = convert(make(KVB_FORMAT_BAYER_GR8, 4, 2,
	                                        {10, 200, 20, 201, //
	                                         100, 13, 101, 25}));
	// Each 2 × 2 quad becomes one pixel, so 4 × 2 becomes 2 × 1. The first quad's greens 10 and 13
	// give 23 / 2 = 11, and the second's 20 and 25 give 22; red and blue are copied from the R and
	// B texels.
	EXPECT_EQ(out.frames.back()->width, 2u);
	EXPECT_EQ(out.frames.back()->height, 1u);
	// Green is the mean of the two greens, rounded down.
	EXPECT_EQ(rgb, std::vector<uint8_t>({200, 11, 100, 201, 22, 101}));

	kvb_frame *big = nullptr;
	u_frame_allocate(KVB_FORMAT_BAYER_GR8, 640, 480, &big);
	// Zeroed data; only the output size and format are checked.
	memset(big->data, 0, big->size);
	kvb_sink_push_frame(converter, big);
	kvb_frame_reference(&big, nullptr);
	EXPECT_EQ(out.frames.back()->width, 320u);
	EXPECT_EQ(out.frames.back()->height, 240u);
	EXPECT_EQ(out.frames.back()->format, (uint32_t)KVB_FORMAT_R8G8B8);
}

// One 4 x 4 BC4 block: endpoints, then 16 three-bit indices, texel 0 in the
// lowest bits.
std::vector<uint8_t>
bc4_block(uint8_t r0, uint8_t r1, const uint8_t indices[16])
{
	// Sixteen three-bit indices fill 48 bits, emitted low byte first as six bytes after the two
	// endpoints: 8 bytes per block.
	uint64_t bits = 0;
	for (int t = 0; t < 16; t++) {
		bits |= (uint64_t)(indices[t] & 7) << (3 * t);
	}
	std::vector<uint8_t> block = {r0, r1};
	for (int i = 0; i < 6; i++) {
		block.push_back((uint8_t)(bits >> (8 * i)));
	}
	return block;
}

TEST_F(converter_fixture, Bc4BlocksTable)
{
	struct row
	{
		const char *label;
		uint8_t r0, r1;
		uint8_t indices[16];
		uint8_t expected[16];
	} rows[] = {
	    {"equal endpoints, index 0", 100, 100, {0}, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
	                                                100, 100, 100, 100}},
	    {"seven-step palette", 210, 0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 1},
	     {210, 0, 180, 150, 120, 90, 60, 30, 210, 210, 210, 210, 210, 210, 210, 0}},
	    {"five-step palette with 0 and 255", 0, 200, {0, 1, 2, 3, 4, 5, 6, 7},
	     {0, 200, 40, 80, 120, 160, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
	};
	// With r0 > r1, indices 2 to 7 step between the endpoints: index 2 = (6 × 210 + 0) / 7 = 180.
	// Otherwise indices 2 to 5 step in fifths, so index 2 = (4 × 0 + 200) / 5 = 40, and indices 6
	// and 7 are 0 and 255. In the first row only indices[0] is given; the rest are zero.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		std::vector<uint8_t> l8 = convert(make(KVB_FORMAT_BC4, 4, 4, bc4_block(r.r0, r.r1, r.indices)));
		EXPECT_EQ(out.frames.back()->format, (uint32_t)KVB_FORMAT_L8);
		EXPECT_EQ(l8, std::vector<uint8_t>(r.expected, r.expected + 16));
	}
}

TEST_F(converter_fixture, Bc4BlocksAreReadRowByRow)
{
	// 8 x 4: two blocks side by side, one flat 10, one flat 250.
	const uint8_t zeros[16] = {0};
	std::vector<uint8_t> data = bc4_block(10, 10, zeros);
	std::vector<uint8_t> second = bc4_block(250, 250, zeros);
	data.insert(data.end(), second.begin(), second.end());
	// Both blocks lie in one block row, one after the other in memory.
	std::vector<uint8_t> l8 = convert(make(KVB_FORMAT_BC4, 8, 4, data));
	ASSERT_EQ(l8.size(), 32u);
	for (uint32_t y = 0; y < 4; y++) {
		for (uint32_t x = 0; x < 8; x++) {
			// In every pixel row, the left four columns come from the first block and the right
			// four from the second.
			EXPECT_EQ(l8[y * 8 + x], x < 4 ? 10 : 250) << x << ", " << y;
		}
	}
}

TEST_F(converter_fixture, ConvertedFramesKeepTheSourceStamps)
{
	// The stamps set by make must reach the converted frame unchanged.
	convert(make(KVB_FORMAT_YUV888, 1, 1, {16, 128, 128}));
	kvb_frame *got = out.frames.back();
	EXPECT_EQ(got->timestamp, 11);
	EXPECT_EQ(got->source_timestamp, 22);
	EXPECT_EQ(got->source_sequence, 33u);
	EXPECT_EQ(got->source_id, 44u);
}

TEST_F(converter_fixture, ReadyFormatsPassThroughAsTheSameFrame)
{
	for (uint32_t format : {KVB_FORMAT_R8G8B8X8, KVB_FORMAT_R8G8B8A8, KVB_FORMAT_R8G8B8, KVB_FORMAT_L8}) {
		SCOPED_TRACE(u_format_str(format));
		kvb_frame *xf = nullptr;
		u_frame_allocate(format, 2, 2, &xf);
		kvb_sink_push_frame(converter, xf);
		ASSERT_FALSE(out.frames.empty());
		// The converter forwards the same pointer, with no copy.
		EXPECT_EQ(out.frames.back(), xf);
		kvb_frame_reference(&xf, nullptr);
	}
}

TEST_F(converter_fixture, UnconvertibleFormatsAreDroppedWithAMessage)
{
	log_capture capture;
	kvb_frame *xf = nullptr;
	// No converter path exists for R8G8.
	u_frame_allocate(KVB_FORMAT_R8G8, 2, 2, &xf);
	kvb_sink_push_frame(converter, xf);
	kvb_frame_reference(&xf, nullptr);
	EXPECT_TRUE(out.frames.empty());
	EXPECT_EQ(capture.count("Cannot convert from 'KVB_FORMAT_R8G8' to R8G8B8 or L8!"), 1u);
}

/*
 * Queued sink.
 */

// Blocks in push_frame until released; records what it received.
struct blocking_sink
{
	// base is the first member for the cast in blocking_push. Every field is guarded by mutex:
	// inside is true during a push, and gate_open holds each push until the test opens it.
	kvb_frame_sink base;
	std::mutex mutex;
	std::condition_variable cond;
	bool gate_open = false;
	bool inside = false;
	std::vector<uint64_t> received;
};

void
blocking_push(kvb_frame_sink *xfs, kvb_frame *xf)
{
	auto *s = reinterpret_cast<blocking_sink *>(xfs);
	std::unique_lock<std::mutex> lock(s->mutex);
	// Setting inside and notifying before the wait lets the test see that a frame reached the
	// consumer.
	s->inside = true;
	s->received.push_back(xf->source_sequence);
	s->cond.notify_all();
	// Waits here, with the lock released, until the test opens the gate.
	s->cond.wait(lock, [s] { return s->gate_open; });
	s->inside = false;
	// Notifying on the way out too lets the test wait for the consumer to leave push.
	s->cond.notify_all();
}

kvb_frame *
numbered_frame(uint64_t n)
{
	kvb_frame *xf = nullptr;
	u_frame_allocate(KVB_FORMAT_L8, 1, 1, &xf);
	// The sequence number is what received records, so the test can name each frame.
	xf->source_sequence = n;
	return xf;
}

TEST(SinkQueue, BusyConsumerGetsOnlyTheNewestFrame)
{
	blocking_sink consumer;
	consumer.base.push_frame = blocking_push;
	kvb_frame_context xfctx{};
	kvb_frame_sink *queue = nullptr;
	ASSERT_TRUE(u_sink_queue_create(&xfctx, &consumer.base, &queue));

	// The bounded wait turns a hang into a test failure.
	const auto timeout = std::chrono::seconds(10);

	// Frame 1 reaches the consumer, which then stays busy.
	kvb_frame *f1 = numbered_frame(1);
	kvb_sink_push_frame(queue, f1);
	{
		std::unique_lock<std::mutex> lock(consumer.mutex);
		// Waiting until frame 1 is inside the consumer makes the next three pushes arrive while it
		// is busy.
		ASSERT_TRUE(consumer.cond.wait_for(lock, timeout, [&] { return consumer.inside; }));
	}

	// Three frames while it is busy: only the last may come through.
	kvb_frame *held[3];
	for (uint64_t n = 2; n <= 4; n++) {
		held[n - 2] = numbered_frame(n);
		kvb_sink_push_frame(queue, held[n - 2]);
	}
	// Frames the queue dropped were released: only this test holds them.
	EXPECT_EQ(held[0]->reference, 1);
	EXPECT_EQ(held[1]->reference, 1);
	EXPECT_EQ(held[2]->reference, 2);

	{
		std::unique_lock<std::mutex> lock(consumer.mutex);
		consumer.gate_open = true;
		consumer.cond.notify_all();
		// Once the gate opens, both pushes return; the test waits for two deliveries and for the
		// consumer to leave.
		ASSERT_TRUE(consumer.cond.wait_for(lock, timeout, [&] { return consumer.received.size() >= 2; }));
		ASSERT_TRUE(consumer.cond.wait_for(lock, timeout, [&] { return !consumer.inside; }));
	}
	// The nodes are destroyed only after the consumer has left push.
	kvb_frame_context_destroy_nodes(&xfctx);

	EXPECT_EQ(consumer.received, std::vector<uint64_t>({1, 4}));
	// The worker let go of every frame it handed on.
	EXPECT_EQ(f1->reference, 1);
	EXPECT_EQ(held[2]->reference, 1);

	kvb_frame_reference(&f1, nullptr);
	for (kvb_frame *&xf : held) {
		kvb_frame_reference(&xf, nullptr);
	}
}

TEST(SinkQueue, TeardownWithAFramePendingReleasesIt)
{
	blocking_sink consumer;
	consumer.base.push_frame = blocking_push;
	kvb_frame_context xfctx{};
	kvb_frame_sink *queue = nullptr;
	ASSERT_TRUE(u_sink_queue_create(&xfctx, &consumer.base, &queue));

	kvb_frame *f1 = numbered_frame(1);
	kvb_sink_push_frame(queue, f1);
	{
		std::unique_lock<std::mutex> lock(consumer.mutex);
		ASSERT_TRUE(consumer.cond.wait_for(lock, std::chrono::seconds(10), [&] { return consumer.inside; }));
	}
	kvb_frame *f2 = numbered_frame(2);
	kvb_sink_push_frame(queue, f2);
	// The queue holds frame 2 while the consumer is still busy with frame 1.
	EXPECT_EQ(f2->reference, 2);

	// Let the consumer finish from another thread while the context is torn down.
	{
		// The lock is released before teardown, so the consumer can take the mutex and return
		// while destroy_nodes runs.
		std::lock_guard<std::mutex> lock(consumer.mutex);
		consumer.gate_open = true;
		consumer.cond.notify_all();
	}
	kvb_frame_context_destroy_nodes(&xfctx);
	// Teardown empties the context's node list and releases the pending frame.
	EXPECT_EQ(xfctx.nodes, nullptr);
	EXPECT_EQ(f1->reference, 1);
	EXPECT_EQ(f2->reference, 1);
	// Frame 2 arrived at most once; never after teardown.
	EXPECT_LE(consumer.received.size(), 2u);

	kvb_frame_reference(&f1, nullptr);
	kvb_frame_reference(&f2, nullptr);
}

TEST(SinkDebug, PushesReachOnlyAnAttachedSink)
{
	u_sink_debug usd;
	ASSERT_EQ(u_sink_debug_init(&usd), 0);
	collect_sink out{{collect_push}, {}};
	kvb_frame *xf = numbered_frame(7);

	// No sink is attached yet, so the push goes nowhere.
	u_sink_debug_push_frame(&usd, xf);
	EXPECT_TRUE(out.frames.empty());
	u_sink_debug_set_sink(&usd, &out.base);
	u_sink_debug_push_frame(&usd, xf);
	ASSERT_EQ(out.frames.size(), 1u);
	// The attached sink receives the very frame pointer that was pushed.
	EXPECT_EQ(out.frames[0], xf);
	u_sink_debug_set_sink(&usd, nullptr);
	// After detaching, pushes go nowhere again, and the count stays at one.
	u_sink_debug_push_frame(&usd, xf);
	EXPECT_EQ(out.frames.size(), 1u);

	kvb_frame_reference(&xf, nullptr);
	u_sink_debug_destroy(&usd);
}

} // namespace
