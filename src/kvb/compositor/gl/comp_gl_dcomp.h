// The OpenGL compositor's Direct3D side: the transparent present through a
// composition swap chain (fed by WGL_NV_DX_interop2 or by a CPU readback),
// the D3D11 device that opens an application's shared texture for the
// shared-texture output, and the search for the adapter that runs the GL
// context (OpenGL cannot name it) with the placement lines.
//
// Everything runs with the compositor's context current, under the
// compositor mutex (creation and destroy hold the record alone).
#pragma once

#include "kvb_compiler.h"

#include <windows.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_gl_compositor;
struct IDXGIAdapter1;
struct ID3D11Device;
struct ID3D11Texture2D;

// The adapter the interop devices should live on.
struct gl_interop_adapter
{
	struct IDXGIAdapter1 *adapter; // one reference for the receiver; null when unresolved
	uint32_t luid_low;
	int32_t luid_high;
	wchar_t description[128];
	const char *method; // "unresolved" until found
	bool exact;         // the GL context's own LUID matched
};

// Finds the GL context's adapter for purpose (see the file comment): its
// LUID when the driver reports one, else GL_VENDOR and GL_RENDERER, else the
// render-adapter policy.
struct gl_interop_adapter
gl_resolve_interop_adapter(struct comp_gl_compositor *c, const char *purpose);

// The placement line of a resolved (or unresolved) interop device.
void
gl_log_interop_placement(struct comp_gl_compositor *c, const char *purpose, const struct gl_interop_adapter *a);

// Once per compositor, right after its context exists: stores the window
// position and the context's adapter LUID when the driver reports it, and
// says where OpenGL landed against where the policy would render.
void
gl_log_placement_advisory_once(struct comp_gl_compositor *c, int32_t x, int32_t y);

// The normalised form the renderer and adapter names are compared in:
// lower case, "(" and ")" gone, an "r" right after "(" gone (so "(R)"
// vanishes). out holds out_size bytes.
void
gl_normalise_adapter_name(const char *in, char *out, size_t out_size);

// PCI vendor id named by a GL_VENDOR string, 0 for an unknown vendor.
uint32_t
gl_vendor_pci_id(const char *gl_vendor);

/*
 *
 * Transparent present.
 *
 */

// Sets up the interop path or the readback path for the window at w x h;
// false leaves the compositor opaque (everything made is torn down).
bool
gl_setup_dcomp_present(struct comp_gl_compositor *c, HWND window, uint32_t w, uint32_t h);

// Whether a transparent path is active; then binds its GL target (the
// interop transit locked, or the readback framebuffer) and gives its size.
// A window whose client size changed first resizes the swap chain and the
// path's targets (a failure tears the path down: opaque from then on).
bool
gl_dcomp_begin_frame(struct comp_gl_compositor *c, uint32_t client_w, uint32_t client_h, uint32_t *out_fbo,
                     uint32_t *out_w, uint32_t *out_h);

// Presents what GL drew into the target of gl_dcomp_begin_frame.
void
gl_dcomp_end_frame(struct comp_gl_compositor *c);

// Releases every object of the transparent present; safe to repeat.
void
gl_dcomp_teardown(struct comp_gl_compositor *c);

// The teardown, then the path's record itself (destroy).
void
gl_dcomp_free(struct comp_gl_compositor *c);

// The readback path's size-dependent objects (upload texture and view, CPU
// buffer, GL texture and framebuffer) on the path's D3D11 device, made anew
// at w x h; false (and nothing kept) on failure.
bool
gl_dcomp_make_readback_targets(struct comp_gl_compositor *c, uint32_t w, uint32_t h);

// The path's D3D11 device on adapter (null: the default one); false when
// it cannot be made.
bool
gl_dcomp_make_device(struct comp_gl_compositor *c, struct IDXGIAdapter1 *adapter);

// Moves the readback framebuffer's pixels into the dynamic upload texture
// (rows in the order read); false when the frame is dropped.
bool
gl_dcomp_readback_upload(struct comp_gl_compositor *c);

// The readback path's GL framebuffer (0 without one).
uint32_t
gl_dcomp_readback_fbo(struct comp_gl_compositor *c);

// The readback path's upload texture, the interop path's transit or null.
struct ID3D11Texture2D *
gl_dcomp_source_texture(struct comp_gl_compositor *c);

/*
 *
 * Shared-texture output.
 *
 */

// Opens the application's D3D11 shared texture on the GL context's adapter,
// else on any adapter, else on the default one; false when none opens it.
bool
gl_create_shared_texture_device(struct comp_gl_compositor *c, HANDLE handle);

// Takes texture (one reference added) on device as the shared-texture
// output, as creation does with the one it opens, and makes the GL readback
// target at its size.
bool
gl_adopt_shared_texture(struct comp_gl_compositor *c, struct ID3D11Device *device, struct ID3D11Texture2D *texture);

// The readback target of the shared-texture output (0 without one) and the
// texture's size.
uint32_t
gl_shared_texture_fbo(struct comp_gl_compositor *c, uint32_t *out_w, uint32_t *out_h);

// Copies w x h of the bound readback framebuffer into the shared texture
// (limited to its size; rows bottom first, as read).
void
gl_shared_texture_readback(struct comp_gl_compositor *c, uint32_t w, uint32_t h);

// Releases the shared-texture output; safe to repeat.
void
gl_shared_texture_release(struct comp_gl_compositor *c);

KVB_EXTERN_C_END
