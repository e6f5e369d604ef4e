// Stand-in of the maker's display service, shared layout: what the stand-in
// service program (hvn_pq_standin.exe) writes into the named block
// Global\sharedDeviceSerialMemory and what the stand-in runtime and SDK
// libraries read from it. Only the first byte (the number of identified
// panels) is the maker's; the rest is this stand-in's own.
#pragma once

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#define PQ_STANDIN_BLOCK_NAME L"Global\\sharedDeviceSerialMemory"
#define PQ_STANDIN_BLOCK_MUTEX L"Global\\sharedDeviceSerialMemoryMutex"

#define PQ_STANDIN_SDK_KEY L"SOFTWARE\\Trovane\\Parallume"
#define PQ_STANDIN_RUNTIME_KEY L"SOFTWARE\\Kelvra\\KelvraPQ\\1"
#define PQ_STANDIN_SERVICE_NAME L"PQ Service"

#include "pq_standin_block_layout.h"

// A copy of the block; false (and a zeroed copy) while the service does not
// run.
static inline bool
pq_standin_block_read(struct pq_standin_block *out)
{
	memset(out, 0, sizeof(*out));
	HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, PQ_STANDIN_BLOCK_NAME);
	if (mapping == NULL) {
		return false;
	}
	const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(*out));
	const bool ok = view != NULL;
	if (ok) {
		memcpy(out, view, sizeof(*out));
		UnmapViewOfFile(view);
	}
	CloseHandle(mapping);
	return ok;
}
