// The picture widgets of the variable view: the sink window, which shows
// the frames pushed into a u_sink_debug, and the native-image view, which
// shows the images of a u_native_images_debug.
#pragma once

#include "gui_ogl.h"

#include "u_sink.h"
#include "u_var.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 * Sink window. Its chain: the record's own sink (window_frame) -> a queued
 * sink (its own thread) -> a converter -> the view texture. Frames are
 * handed over on the producer's thread, converted on the queued sink's
 * thread and uploaded on the GUI thread.
 */

struct gui_window_record
{
	kvb_frame_sink sink; // window_frame
	uint32_t last_width, last_height, last_format; // 0 before the first frame
	kvb_frame_context xfctx;
	float scale; // percent
	bool rotate_180;
	kvb_frame_sink *next; // the queued sink
	struct gui_ogl_sink *ogl;
};

// Sets the record's own sink and its downstream; no chain is built (tests
// put their own sink behind it).
void
gui_window_record_init(struct gui_window_record *rw, kvb_frame_sink *next);

// Builds the whole chain (GUI thread, GL current); false when a part fails.
bool
gui_window_record_init_chain(struct gui_window_record *rw);

// Uploads the newest frame and draws the controls and the image.
void
gui_window_record_render(struct gui_window_record *rw);

// Stops the chain's threads and frees its sinks.
void
gui_window_record_close(struct gui_window_record *rw);

/*
 * Native-image view.
 */

struct gui_widget_native_images
{
	struct u_native_images_debug *unid; // NULL: a free slot
	uint64_t generation;                // last imported
	struct gui_native_import imp;
	bool cpu_copy; // filled through the CPU each frame
	float scale;   // percent
	bool rotate_180;
	int32_t index; // the image to show, -1 none
	bool flip_y;
};

#define GUI_NATIVE_IMAGE_SLOTS 32

// The slot keyed to unid, else the first free one (cleared, scale 50, index
// -1, keyed to unid); NULL when every slot is taken.
struct gui_widget_native_images *
gui_widget_native_images_slot(struct gui_widget_native_images *slots, uint32_t count,
                              struct u_native_images_debug *unid);

// Re-imports when the record's generation changed and chooses the image.
void
gui_widget_native_images_update(struct gui_widget_native_images *w);

// As a widget: scale, rotation and the chosen image.
void
gui_widget_native_images_render(struct gui_widget_native_images *w);

// On the background of the whole display, fitted and centred.
void
gui_widget_native_images_render_background(struct gui_widget_native_images *w);

void
gui_widget_native_images_release(struct gui_widget_native_images *w);

KVB_EXTERN_C_END
