// The stand-in service's block as the stand-ins read it (see
// pq_standin_block.h); no Windows header, so that the Microsoft-ABI stand-in
// libraries can include it too.
#pragma once

#include <stdint.h>

#define PQ_STANDIN_BLOCK_SIZE 8161

struct pq_standin_block
{
	uint8_t identified_panels; // the maker's byte
	uint8_t pad0[7];
	uint64_t generation;      // changes when the service "restarts"
	int32_t connection_state; // 1 alive, 2 dead
	uint32_t viewing_position_throws; // the SDK's viewing-position query throws
	int64_t rect[4];          // panel: left, top, right, bottom (pixels)
	float size_cm[2];         // physical width, height
	uint32_t view[2];         // recommended view width, height
	float viewing_mm[3];      // nominal viewer position
	uint32_t pad1;
};

#ifdef __cplusplus
static_assert(sizeof(struct pq_standin_block) <= PQ_STANDIN_BLOCK_SIZE, "fits the block");
#else
_Static_assert(sizeof(struct pq_standin_block) <= PQ_STANDIN_BLOCK_SIZE, "fits the block");
#endif
