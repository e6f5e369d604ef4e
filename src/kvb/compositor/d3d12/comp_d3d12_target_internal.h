// The D3D12 target's record, for its tests.
#pragma once

#include "comp_d3d12_target.h"
#include "comp_weave_latency.h"
#include "comp_weave_latency_governor.h"

#include <windows.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <atomic>

// Declared only by name, so the DirectComposition members below are held as plain pointers.
struct IDCompositionDevice;
struct IDCompositionTarget;
struct IDCompositionVisual;

// The window the target makes for itself, with its own thread, when the given window already has a
// swap chain; ready and give_up are the handshake between the creating thread and that thread, and
// give_up, being manual reset, stays signalled once the creator stops waiting.
struct comp_d3d12_child_window
{
	HWND parent;
	HWND child;
	int32_t width;
	int32_t height;
	HANDLE ready;
	HANDLE give_up; // manual reset: the creator stopped waiting
	HANDLE thread;
};

// The stage-2 present-count wait (COMP_PRESENT_WAIT_*); tests replace it.
typedef int (*comp_d3d12_present_wait_fn)(struct comp_d3d12_target *t, uint32_t target_count);

struct comp_d3d12_pacing
{
	comp_weave_latency_governor gov;
	comp_weave_latency harness;
	comp_frame_witness witness;
	uint32_t last_present_count;
	int32_t stale; // consecutive stage-2 time-outs; -1 disables the wait
	std::atomic<uint32_t> repaint_tokens;
	uint64_t last_pace_ns;
	uint64_t last_mark_ns;
	bool drained_logged;
	bool stage2_source_logged;
	bool pacing_logged;
	bool raised_logged;
	bool lowered_logged;
};

struct comp_d3d12_target
{
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
	IDXGISwapChain3 *swap_chain;
	// One entry per swap-chain buffer; the getter returns null for an index of 3 or more.
	ID3D12Resource *back_buffers[3];
	ID3D12DescriptorHeap *rtv_heap;
	// The RTV descriptor size by which each back buffer's view is offset in rtv_heap.
	uint32_t rtv_increment;
	HWND hwnd;
	HANDLE waitable;
	comp_d3d12_child_window *child;
	uint32_t width;
	uint32_t height;
	uint32_t swap_chain_flags;
	bool transparent;
	IDCompositionDevice *dcomp_device;
	IDCompositionTarget *dcomp_target;
	IDCompositionVisual *dcomp_visual;

	comp_d3d12_pacing pacing;
	comp_d3d12_present_wait_fn present_wait;
};
