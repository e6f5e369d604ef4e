// The D3D12 compositor's deposit: where its atlas meets the D3D11 fill arm
// of the output-device split when the session is rerouted. A ring of two
// D3D11 textures, NT-shared on a D3D11 device of the application's adapter
// and opened on the application's D3D12 device, so the renderer draws
// straight into the D3D11 texture; a D3D11 fence shared the same way and
// opened as an ID3D12Fence, on which both sides signal and wait on the GPU
// (no CPU wait); three planes carry the Local-2D content, the backdrop and
// the zone mask across.
//
// Every call comes under the compositor lock: the deposit has no lock of its
// own. The fence counter takes the next value at every signal, on either
// side, so the values only grow; 0 means nothing to wait for.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

#ifndef __cplusplus
#error "C++ only"
#endif

#include <windows.h>
#include <d3d11_4.h>
#include <d3d12.h>
#include <dxgi1_2.h>

struct comp_vk_deposit_desc;

// The slot description the split reads (comp_vk_split_wire_bridge and
// comp_vk_split_submit_atlas): the split's one deposit record, which the
// D3D12 deposit fills for its current slot (no keyed mutex).
typedef struct comp_vk_deposit_desc comp_split_deposit_source;

#define COMP_D3D12_DEPOSIT_SLOTS 2u
#define COMP_D3D12_DEPOSIT_PLANES 3u
// Plane roles: 0 Local-2D content, 1 2D-under backdrop, 2 zone mask (R8).
#define COMP_D3D12_DEPOSIT_PLANE_LOCAL2D 0u
#define COMP_D3D12_DEPOSIT_PLANE_BACKDROP 1u
#define COMP_D3D12_DEPOSIT_PLANE_MASK 2u

struct comp_d3d12_deposit_slot
{
	ID3D11Texture2D *texture;
	HANDLE handle;
	ID3D12Resource *resource; // the same texture on the application's device
	uint64_t release_value;   // 0: never released
};

struct comp_d3d12_deposit_plane
{
	ID3D11Texture2D *texture;
	HANDLE handle;
	ID3D12Resource *resource;
	uint32_t width;
	uint32_t height;
	uint64_t generation; // +1 at every allocation
};

struct comp_d3d12_deposit_sharing;

struct comp_d3d12_deposit
{
	ID3D12Device *app_device; // not owned
	ID3D11Device *d3d11;
	ID3D11Device5 *d3d11_5;
	ID3D11DeviceContext *context;
	ID3D11DeviceContext4 *context4;
	IDXGIAdapter1 *adapter;
	uint64_t luid;
	struct comp_d3d12_deposit_slot ring[COMP_D3D12_DEPOSIT_SLOTS];
	uint32_t current;
	struct comp_d3d12_deposit_plane planes[COMP_D3D12_DEPOSIT_PLANES];
	uint64_t frame_done_value;
	ID3D11Fence *fence11;
	HANDLE fence_handle;
	ID3D12Fence *fence12;
	uint64_t fence_counter;
	uint32_t width;
	uint32_t height;
	const struct comp_d3d12_deposit_sharing *sharing;
};

// How the two APIs share: the real table opens NT handles across them; the
// tests hand in one of their own (a single process cannot share under every
// driver). Each returns S_OK or the failed HRESULT; failures are logged by
// the table that knows which step failed.
struct comp_d3d12_deposit_sharing
{
	// The D3D11 device on d->adapter, its immediate context and their fence
	// interfaces (d3d11, d3d11_5, context, context4). E_NOINTERFACE when an
	// interface is missing.
	HRESULT (*open_device)(struct comp_d3d12_deposit *d);
	// The shared fence (fence11, fence_handle, fence12), initial value 0.
	HRESULT (*share_fence)(struct comp_d3d12_deposit *d);
	// One texture of width x height in format, D3D11 side and application
	// side; slot >= 0 names a ring slot in the failure line, -1 a plane
	// (whose caller logs).
	HRESULT (*share_texture)(struct comp_d3d12_deposit *d,
	                         uint32_t width,
	                         uint32_t height,
	                         DXGI_FORMAT format,
	                         int slot,
	                         ID3D11Texture2D **out_texture,
	                         HANDLE *out_handle,
	                         ID3D12Resource **out_resource);
	// The D3D11 context signals the shared fence with value.
	void (*signal)(struct comp_d3d12_deposit *d, uint64_t value);
};

// NT handles across D3D11 and D3D12.
extern const struct comp_d3d12_deposit_sharing comp_d3d12_deposit_nt_sharing;

// 0 with *out_deposit; KVB_ERROR_D3D12 (-25) with the deposit disabled and
// *out_deposit NULL; KVB_ERROR_ALLOCATION (-7) when the record cannot be
// allocated.
kvb_result
comp_d3d12_deposit_create(ID3D12Device *device, uint32_t width, uint32_t height, struct comp_d3d12_deposit **out_deposit);

// The same over another sharing table.
kvb_result
comp_d3d12_deposit_create_with(const struct comp_d3d12_deposit_sharing *sharing,
                               ID3D12Device *device,
                               uint32_t width,
                               uint32_t height,
                               struct comp_d3d12_deposit **out_deposit);

// Releases everything, frees and clears the pointer; NULL does nothing.
void
comp_d3d12_deposit_destroy(struct comp_d3d12_deposit **deposit_ptr);

// 0 when unchanged or reallocated (slot 0 current, release values 0);
// KVB_ERROR_D3D12 for NULL, a zero size or a ring that cannot be made (the
// deposit is then inactive).
kvb_result
comp_d3d12_deposit_resize(struct comp_d3d12_deposit *d, uint32_t width, uint32_t height);

// The ring's size; 0 for NULL. NULL outputs are skipped.
void
comp_d3d12_deposit_get_size(const struct comp_d3d12_deposit *d, uint32_t *out_width, uint32_t *out_height);

// The current slot on the application's device; NULL for NULL or an inactive
// ring.
ID3D12Resource *
comp_d3d12_deposit_current_resource(const struct comp_d3d12_deposit *d);

// Moves to the other slot; when the D3D11 side released it before, queue
// waits (GPU) for that release.
void
comp_d3d12_deposit_advance(struct comp_d3d12_deposit *d, ID3D12CommandQueue *queue);

// queue waits (GPU) for the D3D11 side's last finished frame, if any.
void
comp_d3d12_deposit_wait_frame_done(struct comp_d3d12_deposit *d, ID3D12CommandQueue *queue);

// queue signals the next fence value: the frame is in the slot.
void
comp_d3d12_deposit_signal_ready(struct comp_d3d12_deposit *d, ID3D12CommandQueue *queue);

// The current slot's description; false for NULL, no D3D11 device or a
// slot without texture.
bool
comp_d3d12_deposit_describe(const struct comp_d3d12_deposit *d, comp_split_deposit_source *out_source);

// The D3D11 side releases slot (0 or 1; others do nothing): it signals the
// next value, which the slot's next reuse waits for.
void
comp_d3d12_deposit_signal_slot_release(struct comp_d3d12_deposit *d, uint32_t slot);

// The D3D11 side finished the frame: it signals the next value.
void
comp_d3d12_deposit_signal_frame_done(struct comp_d3d12_deposit *d);

// True when plane index exists at width x height afterwards (a new size
// allocates it again with the next generation).
bool
comp_d3d12_deposit_plane_ensure(struct comp_d3d12_deposit *d, uint32_t index, uint32_t width, uint32_t height);

// The plane as the split and the compositor read it.
struct comp_d3d12_deposit_plane_desc
{
	HANDLE handle;
	ID3D12Resource *resource;
	uint32_t width;
	uint32_t height;
	uint64_t generation;
};

// True when the plane's texture and application-side resource exist.
bool
comp_d3d12_deposit_describe_plane(const struct comp_d3d12_deposit *d,
                                  uint32_t index,
                                  struct comp_d3d12_deposit_plane_desc *out_plane);
