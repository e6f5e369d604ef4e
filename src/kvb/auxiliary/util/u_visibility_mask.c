// Default visibility masks.

#include "u_visibility_mask.h"

#include "u_logging.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Templates in [-1, 1]; x right, y up.
static const float hidden_vertices[12][2] = {
    {1.0f, 0.75f},  {1.0f, 1.0f},   {0.75f, 1.0f},   {-1.0f, 1.0f},  {-1.0f, 0.75f}, {-0.75f, 1.0f},
    {-1.0f, -0.75f}, {-1.0f, -1.0f}, {-0.75f, -1.0f}, {0.75f, -1.0f}, {1.0f, -1.0f},  {1.0f, -0.75f},
};
// Indices are used in threes, one triangle each.
static const uint32_t hidden_indices[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

static const float visible_vertices[9][2] = {
    {1.0f, -0.75f}, {0.75f, -1.0f}, {-0.75f, -1.0f}, {-1.0f, -0.75f}, {-1.0f, 0.75f},
    {-0.75f, 1.0f}, {0.75f, 1.0f},  {1.0f, 0.75f},   {0.0f, 0.0f},
};
// 24 indices make eight triangles over the nine vertices above.
static const uint32_t visible_indices[24] = {8, 2, 1, 3, 2, 8, 8, 1, 0, 6, 8, 7, 4, 8, 5, 8, 0, 7, 5, 8, 6, 4, 3, 8};

static const float line_vertices[8][2] = {
    {-0.75f, -1.0f}, {0.75f, -1.0f}, {1.0f, -0.75f}, {1.0f, 0.75f},
    {0.75f, 1.0f},   {-0.75f, 1.0f}, {-1.0f, 0.75f}, {-1.0f, -0.75f},
};
// Consecutive vertices form the loop's edges.
static const uint32_t line_indices[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// One zeroed allocation holds the header and room for the indices and the vertex pairs. For the
// visible mesh that is 24 × 4 + 9 × 2 × 4 = 168 bytes past the header.
static kvb_visibility_mask *
allocate_mask(uint32_t type, uint32_t index_count, uint32_t vertex_count)
{
	size_t size = sizeof(kvb_visibility_mask) + sizeof(uint32_t) * index_count + sizeof(float) * 2 * vertex_count;
	kvb_visibility_mask *mask = (kvb_visibility_mask *)calloc(1, size);
	if (mask == NULL) {
		U_LOG_E("failed to allocate out kvb_visibility_mask");
		return NULL;
	}
	mask->type = type;
	mask->index_count = index_count;
	mask->vertex_count = vertex_count;
	return mask;
}

// Returns success even when the allocation failed. Callers check *out_mask for null.
kvb_result
u_visibility_mask_get_empty(uint32_t type, kvb_visibility_mask **out_mask)
{
	*out_mask = allocate_mask(type, 0, 0);
	return KVB_SUCCESS;
}

void
u_visibility_mask_get_default(uint32_t type, const kvb_fov *fov, kvb_visibility_mask **out_mask)
{
	const float(*vertices)[2] = NULL;
	const uint32_t *indices = NULL;
	uint32_t index_count = 0;
	uint32_t vertex_count = 0;

	// An unknown type keeps both counts at 0 and the arrays null. The early return below keeps
	// those null arrays from being read.
	switch (type) {
	case KVB_VISIBILITY_MASK_TYPE_HIDDEN_TRIANGLE_MESH:
		vertices = hidden_vertices;
		indices = hidden_indices;
		index_count = 12;
		vertex_count = 12;
		break;
	case KVB_VISIBILITY_MASK_TYPE_VISIBLE_TRIANGLE_MESH:
		vertices = visible_vertices;
		indices = visible_indices;
		index_count = 24;
		vertex_count = 9;
		break;
	case KVB_VISIBILITY_MASK_TYPE_LINE_LOOP:
		vertices = line_vertices;
		indices = line_indices;
		index_count = 8;
		vertex_count = 8;
		break;
	default: break;
	}

	kvb_visibility_mask *mask = allocate_mask(type, index_count, vertex_count);
	*out_mask = mask;
	if (mask == NULL || vertex_count == 0) {
		return;
	}

	memcpy(kvb_visibility_mask_get_indices(mask), indices, sizeof(uint32_t) * index_count);

	// The angles are radians, and left and down are usually negative. Their tangents give the
	// view's edges on the plane at distance 1.
	const double l = tan((double)fov->angle_left);
	const double r = tan((double)fov->angle_right);
	const double u = tan((double)fov->angle_up);
	const double d = tan((double)fov->angle_down);

	// The template's [-1, 1] square maps onto the view's edges: -1 to the
	// left and bottom edge, +1 to the right and top edge, for symmetric and
	// asymmetric fields of view alike.
	float *out = kvb_visibility_mask_get_vertices(mask);
	for (uint32_t i = 0; i < vertex_count; i++) {
		const double x = vertices[i][0];
		const double y = vertices[i][1];
		// With l = -1 and r = 0.5, x = 0 maps to 0.5 × 1.5 - 1 = -0.25, and x = -1 maps to exactly
		// l. With a symmetric 45° view, l = -1 and r = 1, so the template comes out unchanged.
		out[i * 2 + 0] = (float)((x / 2.0 + 0.5) * (r - l) + l);
		out[i * 2 + 1] = (float)((y / 2.0 + 0.5) * (u - d) + d);
	}
}
