// The background capture's hand-over on wined3d, over a fake frame pool
// behind the Windows Runtime frame-pool interface (Wine has no screen
// capture): what a poll copies from the frames waiting (the newest, the
// others closed unread), the fence value each copy signals, the two pictures
// a reader that cannot wait on the fence gets in turn and which of them it
// may sample, frames of another size, and the once-per-process diagnostics.
// Each case runs in a fresh process: the diagnostics are process-wide.

#include "kelvra_bg_capture.h"
#include "kelvra_bg_handover.hpp"

#include "child_process.h"
#include "log_capture.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

using hvn_test::in_fresh_process;

namespace {

using bgra = std::array<int, 4>;

constexpr uint32_t kW = 32, kH = 16;

/*
 *
 * The fake frame pool: frames over textures of the test's device.
 *
 */

// The IInspectable calls nothing here asks of a fake.
template <typename... Interfaces> struct inspectable_unasked : Interfaces...
{
	HRESULT STDMETHODCALLTYPE
	GetIids(ULONG *, IID **) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetRuntimeClassName(HSTRING *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetTrustLevel(TrustLevel *) override
	{
		return E_NOTIMPL;
	}
};

// What the pool's frames and their surfaces share: a count of references
// (the object deletes itself at none) and QueryInterface through the
// object's interface_for() (null: not one of its interfaces).
template <typename Self, typename... Interfaces> struct fake_inspectable : inspectable_unasked<Interfaces...>
{
	std::atomic<ULONG> refs{1};

	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID iid, void **out) override
	{
		*out = static_cast<Self *>(this)->interface_for(iid);
		if (*out == nullptr) {
			return E_NOINTERFACE;
		}
		AddRef();
		return S_OK;
	}
	ULONG STDMETHODCALLTYPE
	AddRef() override
	{
		return ++refs;
	}
	ULONG STDMETHODCALLTYPE
	Release() override
	{
		const ULONG n = --refs;
		if (n == 0) {
			delete static_cast<Self *>(this);
		}
		return n;
	}
};

// The frame's surface: its texture through the DXGI access interface.
struct fake_surface final
    : fake_inspectable<fake_surface, kelvra_wgc::IDirect3DSurface, kelvra_wgc::IDirect3DDxgiInterfaceAccess>
{
	ID3D11Texture2D *texture;

	explicit fake_surface(ID3D11Texture2D *t) : texture(t)
	{
		texture->AddRef();
	}
	~fake_surface()
	{
		texture->Release();
	}
	void *
	interface_for(REFIID iid)
	{
		if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == kelvra_wgc::IID_IDirect3DSurface) {
			return static_cast<kelvra_wgc::IDirect3DSurface *>(this);
		}
		if (iid == kelvra_wgc::IID_IDirect3DDxgiInterfaceAccess) {
			return static_cast<kelvra_wgc::IDirect3DDxgiInterfaceAccess *>(this);
		}
		return nullptr;
	}
	HRESULT STDMETHODCALLTYPE
	get_Description(kelvra_wgc::Direct3DSurfaceDescription *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	GetInterface(REFIID iid, void **p) override
	{
		return texture->QueryInterface(iid, p);
	}
};

// What happened to the frames a test made.
struct frame_record
{
	int closed = 0;
	int surfaces_taken = 0;
};

struct fake_frame final
    : fake_inspectable<fake_frame, kelvra_wgc::IDirect3D11CaptureFrame, kelvra_wgc::IClosable>
{
	ID3D11Texture2D *texture;
	frame_record *record;

	fake_frame(ID3D11Texture2D *t, frame_record *r) : texture(t), record(r)
	{
		texture->AddRef();
	}
	~fake_frame()
	{
		texture->Release();
	}
	void *
	interface_for(REFIID iid)
	{
		if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) ||
		    iid == kelvra_wgc::IID_IDirect3D11CaptureFrame) {
			return static_cast<kelvra_wgc::IDirect3D11CaptureFrame *>(this);
		}
		if (iid == kelvra_wgc::IID_IClosable) {
			return static_cast<kelvra_wgc::IClosable *>(this);
		}
		return nullptr;
	}
	HRESULT STDMETHODCALLTYPE
	get_Surface(kelvra_wgc::IDirect3DSurface **value) override
	{
		record->surfaces_taken++;
		*value = new fake_surface(texture);
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE
	get_SystemRelativeTime(kelvra_wgc::TimeSpan *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	get_ContentSize(kelvra_wgc::SizeInt32 *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	Close() override
	{
		record->closed++;
		return S_OK;
	}
};

// Hands out the frames queued, then answers S_OK with none (as the
// system's pool does when no frame is waiting).
struct fake_pool final : inspectable_unasked<kelvra_wgc::IDirect3D11CaptureFramePool>
{
	std::deque<fake_frame *> waiting;

	~fake_pool()
	{
		for (fake_frame *f : waiting) {
			f->Release();
		}
	}
	HRESULT STDMETHODCALLTYPE
	QueryInterface(REFIID, void **out) override
	{
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE
	AddRef() override
	{
		return 1;
	}
	ULONG STDMETHODCALLTYPE
	Release() override
	{
		return 1;
	}
	HRESULT STDMETHODCALLTYPE
	Recreate(kelvra_wgc::IDirect3DDevice *, INT32, INT32, kelvra_wgc::SizeInt32) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	TryGetNextFrame(kelvra_wgc::IDirect3D11CaptureFrame **result) override
	{
		*result = nullptr;
		if (!waiting.empty()) {
			*result = waiting.front();
			waiting.pop_front();
		}
		return S_OK;
	}
	HRESULT STDMETHODCALLTYPE
	add_FrameArrived(IUnknown *, kelvra_wgc::EventRegistrationToken *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	remove_FrameArrived(kelvra_wgc::EventRegistrationToken) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	CreateCaptureSession(kelvra_wgc::IGraphicsCaptureItem *, kelvra_wgc::IGraphicsCaptureSession **) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE
	get_DispatcherQueue(IInspectable **) override
	{
		return E_NOTIMPL;
	}
};

/*
 *
 * The device, the pictures and a fence the test completes by hand.
 *
 */

struct handover_case
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	ID3D11Texture2D *pictures[2] = {};
	std::vector<ID3D11Texture2D *> textures;
	std::vector<uint64_t> signalled;
	uint64_t fence_done = 0; // what the fake fence reports as reached
	frame_record record;
	fake_pool pool;
	log_capture log;

	handover_case()
	{
		if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
		                             nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context))) {
			return;
		}
		pictures[0] = texture(kW, kH, {0, 0, 0, 255});
		pictures[1] = texture(kW, kH, {0, 0, 0, 255});
	}
	~handover_case()
	{
		for (ID3D11Texture2D *t : textures) {
			t->Release();
		}
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	ok() const
	{
		return pictures[1] != nullptr;
	}

	ID3D11Texture2D *
	texture(uint32_t w, uint32_t h, bgra c)
	{
		std::vector<uint8_t> px((size_t)w * h * 4);
		for (size_t i = 0; i < px.size(); i += 4) {
			for (int k = 0; k < 4; k++) {
				px[i + k] = (uint8_t)c[k];
			}
		}
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = w;
		d.Height = h;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.Usage = D3D11_USAGE_DEFAULT;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		const D3D11_SUBRESOURCE_DATA init = {px.data(), w * 4, 0};
		ID3D11Texture2D *t = nullptr;
		if (FAILED(device->CreateTexture2D(&d, &init, &t))) {
			return nullptr;
		}
		textures.push_back(t);
		return t;
	}

	// Queues a frame of w x h in colour c.
	void
	arrive(bgra c, uint32_t w = kW, uint32_t h = kH)
	{
		pool.waiting.push_back(new fake_frame(texture(w, h, c), &record));
	}

	kelvra_bg_fence_ops
	fence()
	{
		return {[this](uint64_t v) { signalled.push_back(v); }, [this]() { return fence_done; }};
	}

	// Pixel (x, y) of a picture, as blue, green, red, alpha.
	bgra
	pixel(ID3D11Texture2D *t, uint32_t x, uint32_t y)
	{
		D3D11_TEXTURE2D_DESC d = {};
		t->GetDesc(&d);
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		d.MiscFlags = 0;
		ID3D11Texture2D *staging = nullptr;
		bgra out = {-1, -1, -1, -1};
		if (FAILED(device->CreateTexture2D(&d, nullptr, &staging))) {
			return out;
		}
		context->CopyResource(staging, t);
		D3D11_MAPPED_SUBRESOURCE m = {};
		if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
			const uint8_t *p = static_cast<const uint8_t *>(m.pData) + (size_t)y * m.RowPitch + x * 4;
			out = {p[0], p[1], p[2], p[3]};
			context->Unmap(staging, 0);
		}
		staging->Release();
		return out;
	}
};

const bgra kBlue = {255, 0, 0, 255};
const bgra kGreen = {0, 255, 0, 255};
const bgra kRed = {0, 0, 255, 255};
const bgra kWhite = {255, 255, 255, 255};
const bgra kBlack = {0, 0, 0, 255};

std::string
str(const bgra &c)
{
	return "(b " + std::to_string(c[0]) + " g " + std::to_string(c[1]) + " r " + std::to_string(c[2]) + " a " +
	       std::to_string(c[3]) + ")";
}

// A reader that waits on the fence: every copy goes to the first picture.
// Of the frames waiting only the newest is copied; every frame is closed,
// the older ones without their surface ever being taken.
TEST(KelvraBgHandover, ThePollCopiesTheNewestFrameAndClosesEveryFrame)
{
	if (in_fresh_process({})) {
		return;
	}
	handover_case c;
	ASSERT_TRUE(c.ok());
	kelvra_bg_handover h(c.context, c.pictures[0], c.fence());
	struct step
	{
		const char *name;
		std::vector<bgra> arriving;
		bool copied;
		bgra picture; // the first picture after the poll
		uint64_t counter;
		int closed, surfaces;
	};
	const std::vector<step> steps = {
	    {"nothing waiting", {}, false, kBlack, 0, 0, 0},
	    {"three waiting: the newest is copied", {kRed, kGreen, kBlue}, true, kBlue, 1, 3, 1},
	    {"nothing new: the picture stays", {}, false, kBlue, 1, 3, 1},
	    {"one waiting", {kWhite}, true, kWhite, 2, 4, 2},
	};
	for (const step &s : steps) {
		for (const bgra &col : s.arriving) {
			c.arrive(col);
		}
		EXPECT_EQ(h.poll(&c.pool), s.copied) << s.name;
		EXPECT_EQ(c.pixel(c.pictures[0], 5, 5), s.picture) << s.name << ": " << str(c.pixel(c.pictures[0], 5, 5));
		EXPECT_EQ(h.frame_counter(), s.counter) << s.name;
		EXPECT_EQ(h.has_frame(), s.counter > 0) << s.name;
		EXPECT_EQ(c.record.closed, s.closed) << s.name;
		EXPECT_EQ(c.record.surfaces_taken, s.surfaces) << s.name;
	}
	EXPECT_EQ(c.signalled, (std::vector<uint64_t>{1, 2})) << "each copy signals its count";
	EXPECT_EQ(c.pixel(c.pictures[1], 5, 5), kBlack) << "the second picture is not written without a reader for it";
	EXPECT_EQ(c.log.count("kelvra_bg_capture: first WGC frame drained (poll 2)"), 1u);
	EXPECT_EQ(c.log.count_containing("kelvra_bg_capture: first-frame center 16x16 mean byte = "), 1u);
}

// A reader that cannot wait on the fence: from then on the copies alternate
// between the two pictures, so the next copy never goes to the picture the
// reader may be sampling; which one it samples is the newest whose copy the
// fence has reached.
TEST(KelvraBgHandover, AReaderThatCannotWaitGetsTwoPicturesInTurn)
{
	if (in_fresh_process({})) {
		return;
	}
	handover_case c;
	ASSERT_TRUE(c.ok());
	kelvra_bg_handover h(c.context, c.pictures[0], c.fence());
	c.arrive(kRed);
	ASSERT_TRUE(h.poll(&c.pool));
	h.alternate_with(c.pictures[1]);
	struct step
	{
		const char *name;
		bgra arriving;
		uint64_t fence_done;
		bgra first, second;   // the pictures after the poll
		uint64_t values[2];   // their copies' fence values
		int32_t sampled;      // the picture the reader takes, -1 none
	};
	const std::vector<step> steps = {
	    {"the next copy goes to the second picture, still in flight", kGreen, 1, kRed, kGreen, {1, 2}, 0},
	    {"then back to the first, the second finished", kBlue, 2, kBlue, kGreen, {3, 2}, 1},
	    {"both finished: the newest", kWhite, 4, kBlue, kWhite, {3, 4}, 1},
	};
	for (const step &s : steps) {
		c.arrive(s.arriving);
		c.fence_done = s.fence_done;
		ASSERT_TRUE(h.poll(&c.pool)) << s.name;
		EXPECT_EQ(c.pixel(c.pictures[0], 5, 5), s.first) << s.name;
		EXPECT_EQ(c.pixel(c.pictures[1], 5, 5), s.second) << s.name;
		uint64_t values[2] = {}, completed = 0;
		h.slots(values, &completed);
		EXPECT_EQ(values[0], s.values[0]) << s.name;
		EXPECT_EQ(values[1], s.values[1]) << s.name;
		EXPECT_EQ(completed, s.fence_done) << s.name;
		EXPECT_EQ(kelvra_bg_newest_finished_slot(values, completed), s.sampled) << s.name;
		EXPECT_EQ(h.newest_picture(), c.pictures[values[0] > values[1] ? 0 : 1]) << s.name;
	}
}

// A frame of another size than the monitor's (a mode change under way) is
// copied as far as both reach; the rest of the picture keeps what it had.
TEST(KelvraBgHandover, AFrameOfAnotherSizeIsCopiedAsFarAsBothReach)
{
	if (in_fresh_process({})) {
		return;
	}
	handover_case c;
	ASSERT_TRUE(c.ok());
	kelvra_bg_handover h(c.context, c.pictures[0], c.fence());
	c.arrive(kGreen, kW / 2, kH / 2);
	ASSERT_TRUE(h.poll(&c.pool));
	EXPECT_EQ(c.pixel(c.pictures[0], 2, 2), kGreen);
	EXPECT_EQ(c.pixel(c.pictures[0], kW - 2, kH - 2), kBlack);
	c.arrive(kRed, kW * 2, kH * 2);
	ASSERT_TRUE(h.poll(&c.pool));
	EXPECT_EQ(c.pixel(c.pictures[0], kW - 2, kH - 2), kRed);
}

// A session that never delivers is reported once, at the 600th poll of the
// process; one that delivered once is never reported.
TEST(KelvraBgHandover, ASessionDeliveringNothingIsReportedOnce)
{
	if (in_fresh_process({})) {
		return;
	}
	handover_case c;
	ASSERT_TRUE(c.ok());
	kelvra_bg_handover h(c.context, c.pictures[0], c.fence());
	const std::string line = "kelvra_bg_capture: NO WGC frames after 600 polls — capture session delivering nothing";
	for (int i = 0; i < 599; i++) {
		h.poll(&c.pool);
	}
	EXPECT_EQ(c.log.count(line), 0u);
	h.poll(&c.pool);
	EXPECT_EQ(c.log.count(line), 1u);
	for (int i = 0; i < 700; i++) {
		h.poll(&c.pool);
	}
	EXPECT_EQ(c.log.count(line), 1u);
	EXPECT_EQ(c.log.count_containing("first WGC frame drained"), 0u);
	c.arrive(kRed);
	EXPECT_TRUE(h.poll(&c.pool));
	EXPECT_EQ(c.log.count("kelvra_bg_capture: first WGC frame drained (poll 1301)"), 1u);
}

} // namespace

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, {});
}
