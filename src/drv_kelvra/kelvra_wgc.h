// The few Windows.Graphics.Capture and Direct3D interop declarations the
// background capture uses, written from Microsoft's public documentation of
// the Windows Runtime ABI (the toolchain's headers carry only some of them).
// Interfaces keep the documented method order; IIDs are the documented ones.
// The classes are reached by name through RoGetActivationFactory at run time,
// so a system without them fails at that step instead of failing to load.
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <d3d11.h>

#include <stdint.h>

namespace kelvra_wgc {

// Passed by value to Create and Recreate, so its two fields and their order must match the Windows
// Runtime layout.
struct SizeInt32
{
	INT32 Width;
	INT32 Height;
};

// Windows.Foundation.TimeSpan: 100-nanosecond units.
struct TimeSpan
{
	// For example, 1 millisecond is 10000 units.
	INT64 Duration;
};

// Returned by each add_ call and passed back to the matching remove_ call to unregister that
// handler.
struct EventRegistrationToken
{
	INT64 value;
};

// Windows.Graphics.DirectX.DirectXPixelFormat.
constexpr INT32 kPixelFormatB8G8R8A8UIntNormalized = 87;

// Filled by IDirect3DSurface::get_Description; Format holds a DirectXPixelFormat value.
struct Direct3DSurfaceDescription
{
	INT32 Format;
	INT32 Width;
	INT32 Height;
	INT32 MultisampleCount;
	INT32 MultisampleQuality;
};

// {a37624ab-8d5f-4650-9d3e-9eae3d9bc670}
struct IDirect3DDevice : IInspectable
{
	virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};
constexpr IID IID_IDirect3DDevice = {0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};

// {0bf4a146-13c1-4694-bee3-7abf15eaf586}
struct IDirect3DSurface : IInspectable
{
	virtual HRESULT STDMETHODCALLTYPE get_Description(Direct3DSurfaceDescription *value) = 0;
};
constexpr IID IID_IDirect3DSurface = {0x0bf4a146, 0x13c1, 0x4694, {0xbe, 0xe3, 0x7a, 0xbf, 0x15, 0xea, 0xf5, 0x86}};

// {a9b3d012-3df2-4ee3-b8d1-8695f457d3c1}: the DXGI object behind a Windows
// Runtime Direct3D object.
struct IDirect3DDxgiInterfaceAccess : IUnknown
{
	// Queried from a Windows Runtime device or surface to reach the Direct3D object behind it,
	// such as the ID3D11Texture2D of a captured frame's surface.
	virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void **p) = 0;
};
constexpr IID IID_IDirect3DDxgiInterfaceAccess = {0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};

// {30d5a829-7fa4-4026-83bb-d75bae4ea99e}: Windows.Foundation.IClosable.
struct IClosable : IInspectable
{
	// Frame pools, capture sessions and captured frames expose it; Close releases the runtime
	// object's resources ahead of the last Release.
	virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};
constexpr IID IID_IClosable = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};

// {79c3f95b-31f7-4ec2-a464-632ef5d30760}
struct IGraphicsCaptureItem : IInspectable
{
	// The name comes back as an HSTRING through void**, so the caller frees it with
	// WindowsDeleteString.
	virtual HRESULT STDMETHODCALLTYPE get_DisplayName(void **value) = 0; // HSTRING
	virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32 *value) = 0;
	// The handler is taken as a plain IUnknown pointer; the token written here is the one
	// remove_Closed takes.
	virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};
constexpr IID IID_IGraphicsCaptureItem = {0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};

// {3628e81b-3cac-4c60-b7f4-23ce0e0c3356}: on the item's activation factory.
struct IGraphicsCaptureItemInterop : IUnknown
{
	// Called on the interop interface queried from the item's activation factory. The new item is
	// returned as the interface iid names, for example IID_IGraphicsCaptureItem.
	virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void **result) = 0;
	virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid, void **result) = 0;
};
constexpr IID IID_IGraphicsCaptureItemInterop = {0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};

// {814e42a9-f70f-4ad7-939b-fddcc6eb880d}
struct IGraphicsCaptureSession : IInspectable
{
	// Frames begin arriving in the pool only after this call.
	virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};
constexpr IID IID_IGraphicsCaptureSession = {0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};

// {2c39ae40-7d2e-5044-804e-8b6799d4cf9e}: cursor capture.
struct IGraphicsCaptureSession2 : IInspectable
{
	// boolean is the one-byte Windows Runtime boolean, not the Win32 BOOL.
	virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};
constexpr IID IID_IGraphicsCaptureSession2 = {0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};

// {f2cdd966-22ae-5ea1-9596-3a289344c3be}: the yellow capture border.
struct IGraphicsCaptureSession3 : IInspectable
{
	// Session2, Session3 and Session5 are queried from the session separately; systems that
	// predate them fail that query.
	virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};
constexpr IID IID_IGraphicsCaptureSession3 = {0xf2cdd966, 0x22ae, 0x5ea1, {0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe}};

// {67c0ea62-1f85-5061-925a-239be0ac09cb}: the minimum delivery interval.
struct IGraphicsCaptureSession5 : IInspectable
{
	virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan *value) = 0;
	// For example, a TimeSpan of 166667 units asks for at most about 60 deliveries per second.
	virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};
constexpr IID IID_IGraphicsCaptureSession5 = {0x67c0ea62, 0x1f85, 0x5061, {0x92, 0x5a, 0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb}};

// {fa50c623-38da-4b32-acf3-fa9734ad800e}
struct IDirect3D11CaptureFrame : IInspectable
{
	// The surface holds the captured image and the time is in TimeSpan units. ContentSize is the
	// item's current size, which can differ from the pool's buffer size after the item is resized.
	virtual HRESULT STDMETHODCALLTYPE get_Surface(IDirect3DSurface **value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32 *value) = 0;
};
constexpr IID IID_IDirect3D11CaptureFrame = {0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};

// {24eb6d22-1975-422e-82e7-780dbd8ddf24}
struct IDirect3D11CaptureFramePool : IInspectable
{
	// Changes the pool's buffers to a new size or format, for example when a frame's ContentSize
	// no longer matches the size the pool was made with.
	virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice *device, INT32 format, INT32 buffers, SizeInt32 size) = 0;
	// Succeeds with a null frame when no frame is waiting.
	virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame **result) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IUnknown *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
	// The session captures this one item into this pool's buffers.
	virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem *item,
	                                                       IGraphicsCaptureSession **result) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable **value) = 0;
};
constexpr IID IID_IDirect3D11CaptureFramePool = {0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};

// {7784056a-67aa-4d53-ae54-1088d5a8ca21}
struct IDirect3D11CaptureFramePoolStatics : IInspectable
{
	// A pool from Create raises FrameArrived on the dispatcher queue of the creating thread, so
	// that thread needs one.
	virtual HRESULT STDMETHODCALLTYPE Create(IDirect3DDevice *device,
	                                         INT32 format,
	                                         INT32 buffers,
	                                         SizeInt32 size,
	                                         IDirect3D11CaptureFramePool **result) = 0;
};
constexpr IID IID_IDirect3D11CaptureFramePoolStatics = {0x7784056a, 0x67aa, 0x4d53, {0xae, 0x54, 0x10, 0x88, 0xd5, 0xa8, 0xca, 0x21}};

// {589b103f-6bbc-5df5-a991-02e28b3b66d5}: a pool that delivers on any thread.
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable
{
	// Unlike Create, this pool raises FrameArrived on a system worker thread, so no dispatcher
	// queue is needed.
	virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice *device,
	                                                     INT32 format,
	                                                     INT32 buffers,
	                                                     SizeInt32 size,
	                                                     IDirect3D11CaptureFramePool **result) = 0;
};
constexpr IID IID_IDirect3D11CaptureFramePoolStatics2 = {0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};

} // namespace kelvra_wgc
