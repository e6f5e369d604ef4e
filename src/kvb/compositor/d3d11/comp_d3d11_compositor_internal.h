// What the units of the D3D11 native compositor (swapchain images, renderer,
// layer drawing) read of the compositor record: its device bundle, and the
// cast from the compositor interface. The record itself is private to the
// compositor's own files (comp_d3d11_compositor_record.h).
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11DeviceContext;
struct IDXGIFactory4;
struct comp_d3d11_compositor;

// The devices a unit draws with. Nothing is referenced: the compositor keeps
// them alive for its whole life.
struct comp_d3d11_device_bundle
{
	kvb_device *xdev;
	struct ID3D11Device *device;
	struct ID3D11DeviceContext *context;
	struct IDXGIFactory4 *dxgi_factory;
	uint8_t transparent_background;
	uint8_t reserved[7];
};

// Fills bundle from the compositor and returns it.
struct comp_d3d11_device_bundle *
comp_d3d11_compositor_get_device_bundle(struct comp_d3d11_device_bundle *bundle, struct comp_d3d11_compositor *c);

// Waits at most timeout_ns until the compositor no longer reads what the
// handed-over application frame seq read of an application image (0: none);
// true when it does not.
bool
comp_d3d11_compositor_wait_image_reads(struct comp_d3d11_compositor *c, uint64_t seq, int64_t timeout_ns);

// The compositor behind a session's compositor interface (the record begins
// with it).
static inline struct comp_d3d11_compositor *
comp_d3d11_compositor_from_xc(kvb_compositor *xc)
{
	return (struct comp_d3d11_compositor *)xc;
}

KVB_EXTERN_C_END
