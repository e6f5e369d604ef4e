// Stand-in of the maker's PQ runtime (KelvraPQ_runtime.dll), for tests only:
// the control exports a test calls in-process, next to the two exports the
// plug-in's loader uses. Written from what the plug-in expects of the
// runtime; it contains nothing of the maker's code.
//
// Scripting: HVN_PQ_STANDIN_SCRIPT names a JSON file read at load:
//   {"negotiate": <code>, "dispatch": <code>, "time_offset_us": <n>,
//    "eyes_mm": [lx, ly, lz, rx, ry, rz], "lens_hold_ms": <n>,
//    "slots": {"<slot>": "empty" | <code>, ...}}
// "empty" leaves a slot null in the table; a code makes the slot answer it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PQ_STANDIN_SLOT_NORMAL 0
#define PQ_STANDIN_SLOT_EMPTY 1
#define PQ_STANDIN_SLOT_FAIL 2

typedef void (*PFN_hvn_pq_standin_set_slot)(uint32_t slot, int32_t mode, int32_t code);
typedef void (*PFN_hvn_pq_standin_set_time_offset_us)(int64_t offset_us);
// The names of the slots called so far, comma-separated; its length.
typedef uint32_t (*PFN_hvn_pq_standin_journal)(char *out, uint32_t size);
// Queues a system-monitor event (16 user found, 17 user lost) for every
// monitor; each monitor's thread delivers it to its callbacks.
typedef void (*PFN_hvn_pq_standin_post_system_event)(uint32_t type);

#ifdef __cplusplus
}
#endif
