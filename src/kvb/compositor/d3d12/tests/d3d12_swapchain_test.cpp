// Swapchain images of the D3D12 compositor on vkd3d: the acquire/wait/release
// state machine, the storage and view formats of the images, the format
// helpers every D3D12 user of an image calls, and a failed creation.
#include "comp_d3d12_compositor_internal.h"
#include "comp_d3d12_swapchain.h"
#include "d3d12_test_device.h"
#include "log_capture.h"

#include <d3d12.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The compositor as the swapchains see it: its device and, for a test that
// sets it, the application's queue. The real record belongs to the
// compositor; this one only carries those two.
struct comp_d3d12_compositor
{
	// Keeping base first puts the kvb_compositor handed to comp_d3d12_swapchain_create
	// (&comp_.base.base) at the record's own address, which is what lets
	// comp_d3d12_compositor_from_xc below get the record back with a plain reinterpret_cast.
	kvb_compositor_native base;
	ID3D12Device *device;
	// Null unless a test sets it; SetUp resets the whole record before each test.
	ID3D12CommandQueue *queue;
};

comp_d3d12_compositor *
comp_d3d12_compositor_from_xc(kvb_compositor *xc)
{
	return reinterpret_cast<comp_d3d12_compositor *>(xc);
}

ID3D12Device *
comp_d3d12_compositor_get_device(comp_d3d12_compositor *c)
{
	return c->device;
}

ID3D12CommandQueue *
comp_d3d12_compositor_get_queue(comp_d3d12_compositor *c)
{
	return c->queue;
}

namespace {

using d3d12_test::com_ref;

constexpr uint32_t kColour = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
constexpr uint32_t kDepth = KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL;

struct swapchain_ref
{
	kvb_swapchain *xsc = nullptr;
	// Dropping the reference in the destructor means each swapchain is released even when an
	// ASSERT leaves the case early, so the cases never share a swapchain.
	~swapchain_ref() { kvb_swapchain_reference(&xsc, nullptr); }
};

class swapchain_fixture : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The fixture record is zeroed and then given the device, so a test that sets queue starts
		// from null, not from the previous test's value.
		d3d12_test::make_device(dev_);
		ASSERT_TRUE(dev_.device);
		comp_ = {};
		comp_.device = dev_.device.get();
	}

	// Height is fixed at 32 with one sample, face and layer; only width and mip count vary. The
	// 64x32 in the creation log checked by ImageFormats and the height read back in
	// SizeFromTheRecord both come from these defaults.
	kvb_result
	create(uint32_t format, uint32_t bits, uint32_t create_flags, kvb_swapchain **out, uint32_t width = 64,
	       uint32_t mip_count = 1)
	{
		kvb_swapchain_create_info info = {};
		info.create = create_flags;
		info.bits = bits;
		info.format = format;
		info.sample_count = 1;
		info.width = width;
		info.height = 32;
		info.face_count = 1;
		info.array_size = 1;
		info.mip_count = mip_count;
		return comp_d3d12_swapchain_create(&comp_.base.base, &info, out);
	}

	d3d12_test::device_set dev_;
	comp_d3d12_compositor comp_ = {};
};

// One step of a scripted acquire/wait/release sequence.
enum op_kind
{
	ACQUIRE,
	WAIT,
	RELEASE,
};

struct op
{
	op_kind kind;
	uint32_t index;     // wait/release: the index given; acquire: the index expected
	kvb_result result;  // expected result
	const char *error;  // expected error line, or nullptr for none
};

// Counts only error-level lines whose whole text equals the given text, so a caller expecting one
// refusal can check for exactly one such line.
size_t
errors_equal(const log_capture &logs, const char *text)
{
	size_t n = 0;
	for (const log_line &l : logs.all()) {
		n += l.level == U_LOGGING_ERROR && l.text == text ? 1 : 0;
	}
	return n;
}

struct cycle_case
{
	const char *label;
	uint32_t create_flags;
	std::vector<op> ops;
	// From the logged states the values read 0 free, 1 acquired, 2 waited. For example, the
	// fourth-acquire case ends {1, 2, 1}: images 0 and 2 acquired, image 1 acquired and then
	// waited.
	std::vector<uint8_t> final_states; // per image after the sequence
};

TEST_F(swapchain_fixture, StateMachine)
{
	// Every refusal scripted below, whatever its misuse, expects this one result.
	constexpr kvb_result kMisuse = KVB_ERROR_NO_IMAGE_AVAILABLE;
	const cycle_case cases[] = {
	    {"in order on three images cycles 0, 1, 2, 0",
	     0,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr}, {WAIT, 0, KVB_SUCCESS, nullptr}, {RELEASE, 0, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 1, KVB_SUCCESS, nullptr}, {WAIT, 1, KVB_SUCCESS, nullptr}, {RELEASE, 1, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 2, KVB_SUCCESS, nullptr}, {WAIT, 2, KVB_SUCCESS, nullptr}, {RELEASE, 2, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 0, KVB_SUCCESS, nullptr}},
	     {1, 0, 0}},
	    {"three held images refuse a fourth acquire",
	     0,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr}, {ACQUIRE, 1, KVB_SUCCESS, nullptr}, {WAIT, 1, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 2, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 0, kMisuse, "No FREE swapchain image available (all 3 acquired/waited)"}},
	     {1, 2, 1}},
	    {"a freed image is found again round-robin",
	     0,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr}, {ACQUIRE, 1, KVB_SUCCESS, nullptr}, {WAIT, 0, KVB_SUCCESS, nullptr},
	      {RELEASE, 0, KVB_SUCCESS, nullptr}, {ACQUIRE, 2, KVB_SUCCESS, nullptr}, {ACQUIRE, 0, KVB_SUCCESS, nullptr}},
	     {1, 1, 1}},
	    {"a static image has one image",
	     KVB_SWAPCHAIN_CREATE_STATIC_IMAGE,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr},
	      {ACQUIRE, 0, kMisuse, "No FREE swapchain image available (all 1 acquired/waited)"},
	      {WAIT, 0, KVB_SUCCESS, nullptr}, {RELEASE, 0, KVB_SUCCESS, nullptr}, {ACQUIRE, 0, KVB_SUCCESS, nullptr}},
	     {1}},
	    {"release without wait is refused and changes nothing",
	     0,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr},
	      {RELEASE, 0, kMisuse, "Release on non-waited image index 0 (state=1)"}},
	     {1, 0, 0}},
	    {"wait without acquire is refused",
	     0,
	     {{WAIT, 1, kMisuse, "Wait on non-acquired image index 1 (state=0)"}},
	     {0, 0, 0}},
	    {"a second wait is refused",
	     0,
	     {{ACQUIRE, 0, KVB_SUCCESS, nullptr}, {WAIT, 0, KVB_SUCCESS, nullptr},
	      {WAIT, 0, kMisuse, "Wait on non-acquired image index 0 (state=2)"}},
	     {2, 0, 0}},
	    {"indices out of range name state 255",
	     0,
	     {{WAIT, 7, kMisuse, "Wait on non-acquired image index 7 (state=255)"},
	      {RELEASE, 3, kMisuse, "Release on non-waited image index 3 (state=255)"}},
	     {0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		swapchain_ref ref;
		// Each case gets a fresh swapchain, in format 28 with colour usage, so the states always
		// start at all free.
		ASSERT_EQ(create(28, kColour, c.create_flags, &ref.xsc), KVB_SUCCESS);
		for (size_t i = 0; i < c.ops.size(); i++) {
			SCOPED_TRACE(i);
			const op &o = c.ops[i];
			// A new capture per step, so the error check below sees only the lines this step
			// logged.
			log_capture logs;
			kvb_result r = KVB_SUCCESS;
			// 99 is outside every expected index, so an acquire that leaves index unwritten fails
			// the comparison below.
			uint32_t index = 99;
			switch (o.kind) {
			case ACQUIRE: r = kvb_swapchain_acquire_image(ref.xsc, &index); break;
			case WAIT: r = kvb_swapchain_wait_image(ref.xsc, 1000, o.index); break;
			case RELEASE: r = kvb_swapchain_release_image(ref.xsc, o.index); break;
			}
			EXPECT_EQ(r, o.result);
			if (o.kind == ACQUIRE && o.result == KVB_SUCCESS) {
				EXPECT_EQ(index, o.index);
			}
			if (o.error != nullptr) {
				EXPECT_EQ(errors_equal(logs, o.error), 1u) << o.error;
			} else {
				// A step that should succeed must log nothing containing "image", which covers all
				// the refusal texts above.
				EXPECT_EQ(logs.count_containing("image"), 0u);
			}
		}
		// The internal record is read directly so the states array can be compared after the last
		// step.
		auto *sc = reinterpret_cast<comp_d3d12_swapchain *>(ref.xsc);
		ASSERT_EQ(sc->image_count, c.final_states.size());
		for (uint32_t i = 0; i < sc->image_count; i++) {
			EXPECT_EQ(sc->states[i], c.final_states[i]) << "image " << i;
		}
	}
}

struct format_case
{
	const char *label;
	uint32_t requested;
	uint32_t bits;
	// Colour rows map to the same storage within a family: rows 28, 29 and 43 all store 27, so the
	// application is handed one resource whatever its request.
	uint32_t storage;       // the resource's own format, the one the application is handed
	uint32_t tag;           // the view-format tag
	D3D12_RESOURCE_FLAGS flags;
	// In the sRGB rows, sample keeps the sRGB value and view drops to the linear one. For example,
	// requested 43 gives tag 29, sample 29, view 28 and srgb true.
	uint32_t sample, view;  // the two view-format helpers
	bool srgb;
};

TEST_F(swapchain_fixture, ImageFormats)
{
	constexpr auto kRt = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	constexpr auto kDs = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
	// Every format the compositor lists, and the Vulkan values it takes.
	const format_case cases[] = {
	    {"DXGI R8G8B8A8_UNORM", 28, kColour, 27, 28, kRt, 28, 28, false},
	    {"DXGI R8G8B8A8_UNORM_SRGB", 29, kColour, 27, 29, kRt, 29, 28, true},
	    {"Vulkan R8G8B8A8_SRGB", 43, kColour, 27, 29, kRt, 29, 28, true},
	    {"DXGI B8G8R8A8_UNORM", 87, kColour, 90, 87, kRt, 87, 87, false},
	    {"DXGI B8G8R8A8_UNORM_SRGB", 91, kColour, 90, 91, kRt, 91, 87, true},
	    {"Vulkan B8G8R8A8_SRGB", 50, kColour, 90, 91, kRt, 91, 87, true},
	    {"DXGI R16G16B16A16_FLOAT", 10, kColour, 9, 10, kRt, 10, 10, false},
	    {"DXGI R16G16B16A16_UNORM", 11, kColour, 9, 11, kRt, 11, 11, false},
	    {"Vulkan R16G16B16A16_SFLOAT", 97, kColour, 9, 10, kRt, 10, 10, false},
	    {"DXGI R10G10B10A2_UNORM", 24, kColour, 23, 24, kRt, 24, 24, false},
	    {"unknown DXGI value: RGBA8", 20, kColour, 27, 28, kRt, 28, 28, false},
	    {"colour with unordered access", 28, kColour | KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS, 27, 28,
	     kRt | D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, 28, 28, false},
	    {"D24S8 depth", 45, kDepth, 44, 45, kDs, 45, 45, false},
	    {"D32 depth", 40, kDepth, 39, 40, kDs, 40, 40, false},
	    {"Vulkan D32 depth", 130, kDepth, 39, 40, kDs, 40, 40, false},
	    {"D16 depth", 55, kDepth, 53, 55, kDs, 55, 55, false},
	};
	// Without a queue and with the application's, as in a session: either
	// way the application is handed the typeless images themselves.
	for (const bool with_queue : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(with_queue ? "with the application's queue" : "without a queue");
			SCOPED_TRACE(c.label);
			// Set on every pass, because comp_ lives across both loops; the same table must hold
			// with and without a queue.
			comp_.queue = with_queue ? dev_.queue.get() : nullptr;
			log_capture logs;
			swapchain_ref ref;
			ASSERT_EQ(create(c.requested, c.bits, 0, &ref.xsc), KVB_SUCCESS);
			// A swapchain created without the static flag always has three images here.
			ASSERT_EQ(ref.xsc->image_count, 3u);
			auto *sc = reinterpret_cast<comp_d3d12_swapchain *>(ref.xsc);
			for (uint32_t i = 0; i < 3; i++) {
				SCOPED_TRACE(i);
				ID3D12Resource *r = comp_d3d12_swapchain_get_image(ref.xsc, i);
				ASSERT_NE(r, nullptr);
				auto *app = static_cast<ID3D12Resource *>(sc->base.images[i].handle);
				ASSERT_NE(app, nullptr);
				EXPECT_EQ((uint32_t)app->GetDesc().Format, c.storage) << "the application's image";
				// The application's handle and the compositor's image are one and the same
				// resource, not a copy.
				EXPECT_EQ(app, r);
				D3D12_RESOURCE_DESC d = r->GetDesc();
				EXPECT_EQ((uint32_t)d.Format, c.storage);
				EXPECT_EQ(d.Flags, c.flags);
				EXPECT_EQ(comp_d3d12_swapchain_image_format(r), c.tag);
				EXPECT_EQ(comp_d3d12_swapchain_sample_format(r), c.sample);
				EXPECT_EQ(comp_d3d12_swapchain_view_format(r), c.view);
				EXPECT_EQ(comp_d3d12_swapchain_is_srgb(r), c.srgb);
			}
			// Index 3 is one past the last image and must give null.
			EXPECT_EQ(comp_d3d12_swapchain_get_image(ref.xsc, 3), nullptr);
			// Only value 20 is outside the compositor's list; it logs once and falls back to the
			// RGBA8 row's values.
			EXPECT_EQ(logs.count_containing("Unknown format"), c.requested == 20 ? 1u : 0u);
			const bool depth = (c.bits & kDepth) != 0;
			// The initial state in the log follows the usage: DEPTH_WRITE (0x10) for depth images,
			// RENDER_TARGET (0x4) for colour, at the fixture's 64x32 with three images.
			EXPECT_EQ(logs.count_containing(depth ? "initial_state=0x10 (DEPTH_WRITE) 64x32 n=3"
			                                      : "initial_state=0x4 (RENDER_TARGET) 64x32 n=3"),
			          1u);
		}
	}
}

// The helpers on resources that are not swapchain images: null, and an
// untagged TYPELESS texture classified by its own format.
TEST_F(swapchain_fixture, HelpersWithoutTag)
{
	// A null resource falls back to 28 for both helpers and counts as not sRGB.
	EXPECT_EQ(comp_d3d12_swapchain_sample_format(nullptr), 28u);
	EXPECT_EQ(comp_d3d12_swapchain_view_format(nullptr), 28u);
	EXPECT_FALSE(comp_d3d12_swapchain_is_srgb(nullptr));

	struct
	{
		DXGI_FORMAT format;
		uint32_t sample, view;
		bool srgb;
	} const cases[] = {
	    {DXGI_FORMAT_R8G8B8A8_TYPELESS, 28, 28, false},
	    {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 29, 28, true},
	    {DXGI_FORMAT_B8G8R8A8_TYPELESS, 87, 87, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE((int)c.format);
		// A plain 16x16 committed texture in the default heap, created in COMMON with no clear
		// value, so nothing but its own format can guide the helpers.
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC rd = {};
		rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		rd.Width = 16;
		rd.Height = 16;
		rd.DepthOrArraySize = 1;
		rd.MipLevels = 1;
		rd.Format = c.format;
		rd.SampleDesc.Count = 1;
		com_ref<ID3D12Resource> r;
		ASSERT_TRUE(SUCCEEDED(dev_.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
		                                                          D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                                          __uuidof(ID3D12Resource),
		                                                          reinterpret_cast<void **>(r.put()))));
		// For instance, UNORM_SRGB gives sample 29, view 28 and srgb true, the same triple a
		// tagged sRGB swapchain image gives.
		EXPECT_EQ(comp_d3d12_swapchain_sample_format(r.get()), c.sample);
		EXPECT_EQ(comp_d3d12_swapchain_view_format(r.get()), c.view);
		EXPECT_EQ(comp_d3d12_swapchain_is_srgb(r.get()), c.srgb);
	}
}

TEST_F(swapchain_fixture, SizeFromTheRecord)
{
	swapchain_ref ref;
	// Width 96 is passed in while the height stays at the fixture's 32, so both values read back
	// have to come from the swapchain's record.
	ASSERT_EQ(create(28, kColour, 0, &ref.xsc, 96), KVB_SUCCESS);
	uint32_t w = 0, h = 0;
	comp_d3d12_swapchain_get_size(ref.xsc, &w, &h);
	EXPECT_EQ(w, 96u);
	EXPECT_EQ(h, 32u);
}

// A device whose resource creation fails from a chosen call on: a copy of
// the real device's table with CreateCommittedResource replaced, every other
// slot left to the real device (the swapchain calls no other).
struct failing_device
{
	// First, so the object is laid out like a COM object: casting its address to ID3D12Device
	// makes every call go through this table.
	void **vtbl;
	ID3D12Device *real;
	// Counts calls to the replaced CreateCommittedResource; fail_at is the first call number that
	// fails, and every call after it fails too.
	int calls;
	int fail_at;
	ID3D12Resource *first; // an extra reference on the first image made

	using create_fn = HRESULT(STDMETHODCALLTYPE *)(ID3D12Device *, const D3D12_HEAP_PROPERTIES *, D3D12_HEAP_FLAGS,
	                                               const D3D12_RESOURCE_DESC *, D3D12_RESOURCE_STATES,
	                                               const D3D12_CLEAR_VALUE *, REFIID, void **);

	// Worked example on 64-bit: slot 27 sits at byte offset 216, the pointer-to-member holds 217,
	// and (217 - 1) / 8 gives 27 back. Only the first word of the pointer-to-member is read.
	static size_t
	slot()
	{
		// The Itanium ABI (g++ on mingw) keeps a virtual member's table
		// offset + 1 in the pointer-to-member.
		auto pmf = &ID3D12Device::CreateCommittedResource;
		ptrdiff_t raw;
		std::memcpy(&raw, &pmf, sizeof(raw));
		return (size_t)(raw - 1) / sizeof(void *);
	}

	static HRESULT STDMETHODCALLTYPE
	create(ID3D12Device *self, const D3D12_HEAP_PROPERTIES *hp, D3D12_HEAP_FLAGS hf, const D3D12_RESOURCE_DESC *rd,
	       D3D12_RESOURCE_STATES st, const D3D12_CLEAR_VALUE *cv, REFIID iid, void **out)
	{
		// Self is really the failing_device itself, since that is the pointer the swapchain was
		// given as its device.
		auto *f = reinterpret_cast<failing_device *>(self);
		// With fail_at 2 the first call goes to the real device and the second returns
		// E_OUTOFMEMORY, which is why the expected log names resource 1.
		if (++f->calls >= f->fail_at) {
			return E_OUTOFMEMORY;
		}
		HRESULT hr = f->real->CreateCommittedResource(hp, hf, rd, st, cv, iid, out);
		// The extra reference lets the test check, after creation fails, that the swapchain
		// dropped its own.
		if (SUCCEEDED(hr) && f->first == nullptr) {
			f->first = static_cast<ID3D12Resource *>(*out);
			f->first->AddRef();
		}
		return hr;
	}
};

// An image the device cannot make fails the whole creation with the D3D
// error, releases the images made before it and hands nothing out.
TEST_F(swapchain_fixture, CreationFailure)
{
	// The table holds only the slots up to CreateCommittedResource, copied from the real device's
	// table, and must outlive the fake device.
	std::vector<void *> table(failing_device::slot() + 1);
	std::memcpy(table.data(), *reinterpret_cast<void ***>(dev_.device.get()), table.size() * sizeof(void *));
	table[failing_device::slot()] = reinterpret_cast<void *>(&failing_device::create);
	failing_device fake = {table.data(), dev_.device.get(), 0, 2, nullptr};
	comp_.device = reinterpret_cast<ID3D12Device *>(&fake);

	log_capture logs;
	// Preset to a non-null value, so the null checked below proves that a failed creation writes
	// null rather than leaving the pointer as it was.
	kvb_swapchain *xsc = reinterpret_cast<kvb_swapchain *>(0x1);
	EXPECT_EQ(create(28, kColour, 0, &xsc), KVB_ERROR_D3D);
	EXPECT_EQ(xsc, nullptr);
	// The message carries the index of the failing image and the HRESULT in hex.
	EXPECT_EQ(logs.count("Failed to create swapchain resource 1: 0x8007000e"), 1u);
	EXPECT_EQ(logs.count_containing("Created D3D12 swapchain"), 0u);
	ASSERT_NE(fake.first, nullptr);
	// Release returns the count left; 0 means only this test's extra reference remained.
	EXPECT_EQ(fake.first->Release(), 0u) << "the first image was not released";
}

} // namespace
