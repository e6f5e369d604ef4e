// Frame sinks: the debug sink through which a producer offers frames to the
// debug GUI, a converter to RGB or luminance, and a queued sink that hands
// frames on from a worker thread of its own.
#pragma once

#include "kvb_compiler.h"
#include "kvb_frame.h"
#include "os_threading.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

// Embedded by a producer and registered with u_var_add_sink_debug. The GUI
// attaches its chain under the mutex; pushes happen under it too, so a push
// never reaches a chain being torn down.
struct u_sink_debug
{
	struct os_mutex mutex;
	kvb_frame_sink *sink; // null while no window is attached
};

// 0 on success, else the mutex's error.
int
u_sink_debug_init(struct u_sink_debug *usd);

// Pushes the frame to the attached sink, if any.
void
u_sink_debug_push_frame(struct u_sink_debug *usd, kvb_frame *xf);

// Attaches a sink, or detaches with null.
void
u_sink_debug_set_sink(struct u_sink_debug *usd, kvb_frame_sink *xfs);

void
u_sink_debug_destroy(struct u_sink_debug *usd);

// A converter into xfctx that passes R8G8B8X8, R8G8B8A8, R8G8B8 and L8 frames
// on unchanged and converts Bayer GR8, YUV888, YUYV422, UYVY422 and BC4
// frames to R8G8B8 or L8; other formats are logged and dropped.
void
u_sink_converter_create(kvb_frame_context *xfctx, kvb_frame_sink *downstream, kvb_frame_sink **out_xfs);

// A queued sink into xfctx: pushes return at once and a worker thread hands
// the newest frame to downstream; frames pushed while downstream is busy
// replace each other. False (nothing allocated) when the thread or its
// locks cannot be made.
bool
u_sink_queue_create(kvb_frame_context *xfctx, kvb_frame_sink *downstream, kvb_frame_sink **out_xfs);

KVB_EXTERN_C_END
