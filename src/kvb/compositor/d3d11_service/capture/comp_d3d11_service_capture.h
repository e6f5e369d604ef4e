// Window capture of another program's 2D window on the service's device:
// the latest frame as a D3D11 texture (B8G8R8A8), for the workspace slots
// that show captured windows.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;
struct ID3D11Texture2D;
struct d3d11_capture;

// Starts capturing hwnd on device; null when the window cannot be captured.
struct d3d11_capture *
d3d11_capture_start(struct ID3D11Device *device, void *hwnd);

// Stops and frees, waiting up to 5 s for the capture thread (answering
// messages sent to the caller's windows meanwhile); null is ignored. Not for
// a caller that holds a lock the render side needs: the capture thread can
// sit in PrintWindow of a hung program.
void
d3d11_capture_stop(struct d3d11_capture *capture);

// Stops without waiting: the capture thread is told to end now and a thread
// of its own joins it and frees the record. For callers under the render
// lock. Null is ignored.
void
d3d11_capture_retire(struct d3d11_capture *capture);

// The latest frame with a reference added for the caller (who releases it)
// and its size; null, with the outputs untouched, before the first frame or
// for a null capture.
struct ID3D11Texture2D *
d3d11_capture_get_texture(struct d3d11_capture *capture, uint32_t *out_width, uint32_t *out_height);

KVB_EXTERN_C_END
