// CPU image frames and the sinks that carry them.
//
// A frame is a reference-counted record with its pixel format; sinks pass
// frames on. Every sink implementation carries a kvb_frame_node right behind
// its push operation and is created into a kvb_frame_context, which tears all
// its sinks down together: first every node breaks apart (threads stop), then
// every node is destroyed.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Pixel formats of CPU frames.
enum kvb_format
{
	KVB_FORMAT_R8G8B8X8 = 0,
	KVB_FORMAT_R8G8B8A8 = 1,
	KVB_FORMAT_R8G8B8 = 2,
	KVB_FORMAT_R8G8 = 3,
	KVB_FORMAT_R8 = 4,
	KVB_FORMAT_BAYER_GR8 = 5,
	KVB_FORMAT_L8 = 6,
	KVB_FORMAT_BITMAP_8X1 = 7,
	KVB_FORMAT_BITMAP_8X8 = 8,
	KVB_FORMAT_YUV888 = 9,
	KVB_FORMAT_YUYV422 = 10,
	KVB_FORMAT_UYVY422 = 11,
	KVB_FORMAT_MJPEG = 12, // compressed stream, no size
	KVB_FORMAT_BC4 = 13,
};

typedef struct kvb_frame kvb_frame;

// One image, zeroed at creation. Shared by reference; see kvb_frame_reference.
struct kvb_frame
{
	int32_t reference; // atomic
	// Called when the count drops to 0.
	void (*destroy)(kvb_frame *xf);
	void *reserved; // null

	uint32_t width;  // pixels
	uint32_t height;
	uint64_t stride; // bytes from one row to the next
	uint64_t size;   // bytes of pixel data
	uint8_t *data;

	uint32_t format;     // enum kvb_format
	uint32_t layout_tag; // 0; converters copy it

	// Set by producers; converters copy all four.
	int64_t timestamp;
	int64_t source_timestamp;
	uint64_t source_sequence;
	uint64_t source_id;
};

// Points *dst at xf: takes the reference on xf first, then releases the old
// frame and destroys it when that was its last reference. Nothing when *dst
// already is xf. Any thread.
static inline void
kvb_frame_reference(kvb_frame **dst, kvb_frame *xf)
{
	kvb_frame *old = *dst;
	if (old == xf) {
		return;
	}
	if (xf != NULL) {
		__atomic_add_fetch(&xf->reference, 1, __ATOMIC_SEQ_CST);
	}
	*dst = xf;
	if (old != NULL && __atomic_sub_fetch(&old->reference, 1, __ATOMIC_SEQ_CST) == 0) {
		old->destroy(old);
	}
}

typedef struct kvb_frame_sink kvb_frame_sink;

// Receives frames. The sink does not take over the caller's reference; it
// takes its own when it keeps the frame.
struct kvb_frame_sink
{
	// Called on the producer's thread (or a queued sink's worker).
	void (*push_frame)(kvb_frame_sink *xfs, kvb_frame *xf);
};

static inline void
kvb_sink_push_frame(kvb_frame_sink *xfs, kvb_frame *xf)
{
	xfs->push_frame(xfs, xf);
}

typedef struct kvb_frame_node kvb_frame_node;

// Teardown node of one sink.
struct kvb_frame_node
{
	kvb_frame_node *next;
	// Stops delivery (threads end); the sink is not freed yet.
	void (*break_apart)(kvb_frame_node *node);
	// Frees the sink.
	void (*destroy)(kvb_frame_node *node);
};

// The sinks made together, newest first.
typedef struct kvb_frame_context
{
	kvb_frame_node *nodes;
} kvb_frame_context;

// Puts a new sink's node at the front of the context's list.
static inline void
kvb_frame_context_add(kvb_frame_context *xfctx, kvb_frame_node *node)
{
	node->next = xfctx->nodes;
	xfctx->nodes = node;
}

// Breaks every node apart, then destroys every node, both in list order, and
// empties the list.
static inline void
kvb_frame_context_destroy_nodes(kvb_frame_context *xfctx)
{
	for (kvb_frame_node *node = xfctx->nodes; node != NULL; node = node->next) {
		node->break_apart(node);
	}
	kvb_frame_node *node = xfctx->nodes;
	while (node != NULL) {
		kvb_frame_node *next = node->next;
		node->destroy(node);
		node = next;
	}
	xfctx->nodes = NULL;
}

KVB_EXTERN_C_END
