// What the PQ adapter's tests weave with: vkd3d's D3D12 device, an open
// command list, a window, and committed textures.
#pragma once

#include <windows.h>
#include <d3d12.h>

#include <cstdint>

// Builds a Direct3D 12 device at feature level 11_0, a direct command allocator with one command
// list created on it, and a 64 by 32 popup window that is never shown. ready() reports whether
// device, list and window all came up, and the destructor releases whatever was made. Textures
// come from texture() on the same device.
struct d3d12_fixture
{
	ID3D12Device *device = nullptr;
	ID3D12CommandAllocator *allocator = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	HWND window = nullptr;

	d3d12_fixture()
	{
		// On failure every member stays null, so ready() is false and the destructor has nothing
		// to release.
		if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) {
			return;
		}
		device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
		if (allocator != nullptr) {
			device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_PPV_ARGS(&list));
		}
		window = CreateWindowExW(0, L"STATIC", L"PQ adapter test", WS_POPUP, 0, 0, 64, 32, nullptr, nullptr,
		                         nullptr, nullptr);
	}
	~d3d12_fixture()
	{
		if (window != nullptr) {
			DestroyWindow(window);
		}
		if (list != nullptr) {
			list->Release();
		}
		if (allocator != nullptr) {
			allocator->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	ready() const
	{
		// The allocator needs no test: the list is only created when the allocator exists.
		return device != nullptr && list != nullptr && window != nullptr;
	}

	// A committed 2D texture; released by the caller.
	ID3D12Resource *
	texture(uint32_t width, uint32_t height, DXGI_FORMAT format) const
	{
		D3D12_HEAP_PROPERTIES heap = {};
		heap.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC desc = {};
		desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		desc.Width = width;
		desc.Height = height;
		desc.DepthOrArraySize = 1;
		desc.MipLevels = 1;
		desc.Format = format;
		desc.SampleDesc.Count = 1;
		ID3D12Resource *resource = nullptr;
		// The result is not checked here: on failure resource stays null, and callers test for
		// that.
		device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                IID_PPV_ARGS(&resource));
		return resource;
	}
};
