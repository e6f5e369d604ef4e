// Small D3D12 fixtures of the D3D12 compositor's tests, on the test
// platform's D3D12 (vkd3d over lavapipe): a device with its direct queue, a
// command list, a bounded GPU wait, textures filled per pixel and a
// read-back of a texture's pixels.
#pragma once

#include "d3d_helpers.hpp"

#include <d3d12.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace d3d12_test {

using hvn::d3d::com_ref;
using rgba8 = std::array<int, 4>;

// Bound on every GPU wait of the tests.
constexpr uint32_t kWaitMs = 20000;

struct device_set
{
	com_ref<ID3D12Device> device;
	com_ref<ID3D12CommandQueue> queue;
	com_ref<ID3D12CommandAllocator> allocator;
	com_ref<ID3D12GraphicsCommandList> list;
	com_ref<ID3D12Fence> fence;
	HANDLE event = nullptr;
	uint64_t value = 0;

	device_set() = default;
	device_set(const device_set &) = delete;
	device_set &
	operator=(const device_set &) = delete;
	~device_set()
	{
		if (event != nullptr) {
			CloseHandle(event);
		}
	}

	// Closes and runs the list, waits (bounded) and opens it again.
	bool
	submit_and_wait()
	{
		if (FAILED(list->Close())) {
			return false;
		}
		ID3D12CommandList *lists[] = {list.get()};
		queue->ExecuteCommandLists(1, lists);
		if (FAILED(queue->Signal(fence.get(), ++value))) {
			return false;
		}
		if (fence->GetCompletedValue() < value) {
			ResetEvent(event);
			fence->SetEventOnCompletion(value, event);
			if (fence->GetCompletedValue() < value && WaitForSingleObject(event, kWaitMs) != WAIT_OBJECT_0) {
				return false;
			}
		}
		return SUCCEEDED(allocator->Reset()) && SUCCEEDED(list->Reset(allocator.get(), nullptr));
	}
};

// The device of this test program on the default adapter, made by the first
// case that asks and kept until the program ends (null, with the failure's
// result in *hr, when it cannot be made). Making one on vkd3d costs about a
// second of CPU; the cases share it since none depends on a device of its
// own: each makes its own queue, list, fence and resources and releases
// them, and nothing here removes the device or counts its references.
inline ID3D12Device *
shared_device(HRESULT *hr)
{
	static HRESULT made = E_FAIL;
	static ID3D12Device *device = [] {
		ID3D12Device *d = nullptr;
		made = D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void **>(&d));
		return SUCCEEDED(made) ? d : nullptr;
	}();
	*hr = made;
	return device;
}

// Fills d with the program's device (a reference of its own), its direct
// queue and an open command list.
inline void
make_device(device_set &d)
{
	HRESULT hr = E_FAIL;
	ID3D12Device *device = shared_device(&hr);
	ASSERT_NE(device, nullptr) << std::hex << hr;
	device->AddRef();
	*d.device.put() = device;
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	ASSERT_TRUE(SUCCEEDED(d.device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue),
	                                                  reinterpret_cast<void **>(d.queue.put()))));
	ASSERT_TRUE(SUCCEEDED(d.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
	                                                      __uuidof(ID3D12CommandAllocator),
	                                                      reinterpret_cast<void **>(d.allocator.put()))));
	ASSERT_TRUE(SUCCEEDED(d.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, d.allocator.get(), nullptr,
	                                                 __uuidof(ID3D12GraphicsCommandList),
	                                                 reinterpret_cast<void **>(d.list.put()))));
	ASSERT_TRUE(SUCCEEDED(
	    d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void **>(d.fence.put()))));
	d.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	ASSERT_NE(d.event, nullptr);
}

inline void
transition(ID3D12GraphicsCommandList *list, ID3D12Resource *r, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to)
{
	if (from == to) {
		return;
	}
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Transition.pResource = r;
	b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
	b.Transition.StateBefore = from;
	b.Transition.StateAfter = to;
	list->ResourceBarrier(1, &b);
}

inline com_ref<ID3D12Resource>
make_buffer(ID3D12Device *device, uint64_t size, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state)
{
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = type;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
	rd.Width = size;
	rd.Height = 1;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.SampleDesc.Count = 1;
	rd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
	com_ref<ID3D12Resource> b;
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(b.put()));
	EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	return b;
}

// A 2D render-target texture on the default heap resting in state; empty
// (with a test failure) when it cannot be made.
inline com_ref<ID3D12Resource>
make_texture(ID3D12Device *device,
             uint32_t w,
             uint32_t h,
             DXGI_FORMAT format,
             D3D12_RESOURCE_STATES state,
             D3D12_HEAP_FLAGS heap_flags = D3D12_HEAP_FLAG_NONE)
{
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = w;
	rd.Height = h;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = format;
	rd.SampleDesc.Count = 1;
	rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
	com_ref<ID3D12Resource> t;
	HRESULT hr = device->CreateCommittedResource(&hp, heap_flags, &rd, state, nullptr, __uuidof(ID3D12Resource),
	                                             reinterpret_cast<void **>(t.put()));
	EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	return t;
}

inline uint32_t
row_pitch(uint32_t w)
{
	return (w * 4 + 255) & ~255u;
}

// Uploads colour(x, y) into every pixel of a 4-byte-per-pixel texture that
// rests in state; the texture returns to state.
template <typename F>
void
fill(device_set &d, ID3D12Resource *tex, D3D12_RESOURCE_STATES state, F colour)
{
	D3D12_RESOURCE_DESC td = tex->GetDesc();
	const uint32_t w = (uint32_t)td.Width, h = td.Height, pitch = row_pitch(w);
	com_ref<ID3D12Resource> up = make_buffer(d.device.get(), (uint64_t)pitch * h, D3D12_HEAP_TYPE_UPLOAD,
	                                         D3D12_RESOURCE_STATE_GENERIC_READ);
	ASSERT_TRUE(up);
	uint8_t *p = nullptr;
	ASSERT_TRUE(SUCCEEDED(up->Map(0, nullptr, reinterpret_cast<void **>(&p))));
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			rgba8 c = colour(x, y);
			for (int i = 0; i < 4; i++) {
				p[y * pitch + x * 4 + i] = (uint8_t)c[i];
			}
		}
	}
	up->Unmap(0, nullptr);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = tex;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = up.get();
	src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
	src.PlacedFootprint.Footprint.Format = td.Format;
	src.PlacedFootprint.Footprint.Width = w;
	src.PlacedFootprint.Footprint.Height = h;
	src.PlacedFootprint.Footprint.Depth = 1;
	src.PlacedFootprint.Footprint.RowPitch = pitch;
	transition(d.list.get(), tex, state, D3D12_RESOURCE_STATE_COPY_DEST);
	d.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	transition(d.list.get(), tex, D3D12_RESOURCE_STATE_COPY_DEST, state);
	ASSERT_TRUE(d.submit_and_wait());
}

// Pixels of subresource 0 of a 4-byte-per-pixel texture resting in state,
// packed row by row.
inline std::vector<uint8_t>
read_back(device_set &d, ID3D12Resource *tex, D3D12_RESOURCE_STATES state)
{
	D3D12_RESOURCE_DESC td = tex->GetDesc();
	const uint32_t w = (uint32_t)td.Width, h = td.Height, pitch = row_pitch(w);
	com_ref<ID3D12Resource> rb = make_buffer(d.device.get(), (uint64_t)pitch * h, D3D12_HEAP_TYPE_READBACK,
	                                         D3D12_RESOURCE_STATE_COPY_DEST);
	std::vector<uint8_t> out;
	if (!rb) {
		return out;
	}
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = tex;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = rb.get();
	dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
	dst.PlacedFootprint.Footprint.Format = td.Format;
	dst.PlacedFootprint.Footprint.Width = w;
	dst.PlacedFootprint.Footprint.Height = h;
	dst.PlacedFootprint.Footprint.Depth = 1;
	dst.PlacedFootprint.Footprint.RowPitch = pitch;
	transition(d.list.get(), tex, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
	d.list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
	transition(d.list.get(), tex, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
	if (!d.submit_and_wait()) {
		ADD_FAILURE() << "read-back did not finish";
		return out;
	}
	uint8_t *p = nullptr;
	if (FAILED(rb->Map(0, nullptr, reinterpret_cast<void **>(&p)))) {
		return out;
	}
	out.resize((size_t)w * h * 4);
	for (uint32_t y = 0; y < h; y++) {
		std::memcpy(&out[(size_t)y * w * 4], p + (size_t)y * pitch, (size_t)w * 4);
	}
	rb->Unmap(0, nullptr);
	return out;
}

// A visible top-level window whose client area is about w x h (Wine may
// widen a small one).
class test_window
{
public:
	test_window(uint32_t w, uint32_t h)
	{
		WNDCLASSEXW wc = {};
		wc.cbSize = sizeof(wc);
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"HvnD3D12Test";
		RegisterClassExW(&wc);
		RECT r = {0, 0, (LONG)w, (LONG)h};
		AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
		hwnd = CreateWindowExW(0, wc.lpszClassName, L"d3d12 test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
		                       r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
	}
	test_window(const test_window &) = delete;
	test_window &
	operator=(const test_window &) = delete;
	~test_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
	HWND hwnd = nullptr;
};

// Every channel within tolerance of want.
inline ::testing::AssertionResult
near_rgba(const rgba8 &got, const rgba8 &want, int tolerance = 3)
{
	for (int i = 0; i < 4; i++) {
		if (std::abs(got[i] - want[i]) > tolerance) {
			return ::testing::AssertionFailure() << "got (" << got[0] << "," << got[1] << "," << got[2] << ","
			                                     << got[3] << ") want (" << want[0] << "," << want[1] << ","
			                                     << want[2] << "," << want[3] << ")";
		}
	}
	return ::testing::AssertionSuccess();
}

inline rgba8
pixel(const std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y)
{
	const size_t i = ((size_t)y * w + x) * 4;
	return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

} // namespace d3d12_test
