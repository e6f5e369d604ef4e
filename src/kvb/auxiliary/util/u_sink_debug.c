// The debug sink.

#include "u_sink.h"

int
u_sink_debug_init(struct u_sink_debug *usd)
{
	// Starts with no sink attached, so every push is dropped until u_sink_debug_set_sink supplies
	// one.
	usd->sink = NULL;
	return os_mutex_init(&usd->mutex);
}

void
u_sink_debug_push_frame(struct u_sink_debug *usd, kvb_frame *xf)
{
	// The mutex covers the whole delivery, so u_sink_debug_set_sink cannot swap or clear the sink
	// while a frame is being handed to it.
	os_mutex_lock(&usd->mutex);
	if (usd->sink != NULL) {
		kvb_sink_push_frame(usd->sink, xf);
	}
	os_mutex_unlock(&usd->mutex);
}

void
u_sink_debug_set_sink(struct u_sink_debug *usd, kvb_frame_sink *xfs)
{
	os_mutex_lock(&usd->mutex);
	usd->sink = xfs;
	os_mutex_unlock(&usd->mutex);
}

void
u_sink_debug_destroy(struct u_sink_debug *usd)
{
	os_mutex_destroy(&usd->mutex);
}
