// Stand-in of the maker's PQ runtime library KelvraPQ_runtime.dll, for tests
// only; never installed. It answers the C interface from the stand-in
// service's block (pq_standin_block.h): instances while the service runs,
// a display once the service has identified the panel, its generation and
// connection state, a lens, and a clock that is the performance counter plus
// a scripted offset. Every call is journaled; any slot can be left empty or
// made to fail with a given code (pq_standin_runtime.h).

#include "pq_standin_runtime.h"

#include "kelvra_pq_c.h"
#include "pq_standin_block.h"

#include <cjson/cJSON.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct
{
	SRWLOCK lock;
	int32_t negotiate_result;
	int32_t dispatch_result;
	int64_t time_offset_us;
	int32_t slot_mode[PQ_DISPATCH_SLOT_COUNT];
	int32_t slot_code[PQ_DISPATCH_SLOT_COUNT];
	char journal[8192];
	size_t journal_len;
	LONG handles;
} g = {SRWLOCK_INIT};

static void
journal(const char *name)
{
	AcquireSRWLockExclusive(&g.lock);
	size_t n = strlen(name);
	if (g.journal_len + n + 2 < sizeof(g.journal)) {
		if (g.journal_len > 0) {
			g.journal[g.journal_len++] = ',';
		}
		memcpy(g.journal + g.journal_len, name, n);
		g.journal_len += n;
		g.journal[g.journal_len] = '\0';
	}
	ReleaseSRWLockExclusive(&g.lock);
}

#define ENTER(name)                                                                                                    \
	do {                                                                                                           \
		journal(#name);                                                                                        \
		if (g.slot_mode[PQ_SLOT_##name] == PQ_STANDIN_SLOT_FAIL) {                                             \
			return g.slot_code[PQ_SLOT_##name];                                                            \
		}                                                                                                      \
	} while (0)

// A copy of the service's block; false while the service does not run.
static bool
read_block(struct pq_standin_block *out)
{
	HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, PQ_STANDIN_BLOCK_NAME);
	if (mapping == NULL) {
		return false;
	}
	const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(*out));
	bool ok = view != NULL;
	if (ok) {
		memcpy(out, view, sizeof(*out));
		UnmapViewOfFile(view);
	}
	CloseHandle(mapping);
	return ok;
}

// Handles are small heap records tagged with their kind.
struct handle
{
	uint32_t kind;
};

static void *
new_handle(uint32_t kind)
{
	struct handle *h = calloc(1, sizeof(*h));
	if (h != NULL) {
		h->kind = kind;
		InterlockedIncrement(&g.handles);
	}
	return h;
}

static pq_result
free_handle(void *h)
{
	free(h);
	InterlockedDecrement(&g.handles);
	return PQ_SUCCESS;
}

static pq_result
s_create_instance(const pq_instance_create_info *info, pq_instance *out)
{
	ENTER(pqCreateInstance);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_INSTANCE_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	struct pq_standin_block b;
	if (!read_block(&b)) {
		return PQ_ERROR_RUNTIME_UNAVAILABLE;
	}
	*out = new_handle(PQ_TYPE_INSTANCE_CREATE_INFO);
	return *out != NULL ? PQ_SUCCESS : PQ_ERROR_OUT_OF_MEMORY;
}

static pq_result
s_destroy_instance(pq_instance instance)
{
	ENTER(pqDestroyInstance);
	return free_handle(instance);
}

static pq_result
s_initialize(pq_instance instance)
{
	ENTER(pqInitialize);
	return PQ_SUCCESS;
}

static pq_result
s_get_runtime_version(pq_instance instance, char *text, uint32_t size)
{
	ENTER(pqGetRuntimeVersion);
	if (text == NULL || size == 0) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	snprintf(text, size, "%s", "1.38.0-standin");
	return PQ_SUCCESS;
}

static pq_result
s_create_display(pq_instance instance, const pq_simple_create_info *info, pq_display *out)
{
	ENTER(pqCreateDisplay);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_DISPLAY_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*out = new_handle(PQ_TYPE_DISPLAY_CREATE_INFO);
	return PQ_SUCCESS;
}

static pq_result
s_destroy_display(pq_display display)
{
	ENTER(pqDestroyDisplay);
	return free_handle(display);
}

static pq_result
s_display_get_state(pq_display display, int32_t *state)
{
	ENTER(pqDisplayGetState);
	struct pq_standin_block b;
	*state = read_block(&b) && b.identified_panels != 0 ? PQ_DISPLAY_STATE_READY : 0;
	return PQ_SUCCESS;
}

static pq_result
s_display_get_screen_rect(pq_display display, int64_t *rect4)
{
	ENTER(pqDisplayGetScreenRect);
	struct pq_standin_block b;
	if (!read_block(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	memcpy(rect4, b.rect, sizeof(b.rect));
	return PQ_SUCCESS;
}

static pq_result
s_display_get_physical_size(pq_display display, float *width_cm, float *height_cm)
{
	ENTER(pqDisplayGetPhysicalSize);
	struct pq_standin_block b;
	if (!read_block(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	*width_cm = b.size_cm[0];
	*height_cm = b.size_cm[1];
	return PQ_SUCCESS;
}

static pq_result
s_display_get_recommended_view_size(pq_display display, uint32_t *width, uint32_t *height)
{
	ENTER(pqDisplayGetRecommendedViewSize);
	struct pq_standin_block b;
	if (!read_block(&b) || b.identified_panels == 0) {
		return PQ_ERROR_DISPLAY_NOT_FOUND;
	}
	*width = b.view[0];
	*height = b.view[1];
	return PQ_SUCCESS;
}

static pq_result
s_create_lens(pq_instance instance, const pq_simple_create_info *info, pq_lens *out)
{
	ENTER(pqCreateLens);
	if (info == NULL || out == NULL || info->type != PQ_TYPE_LENS_CREATE_INFO) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	*out = new_handle(PQ_TYPE_LENS_CREATE_INFO);
	return PQ_SUCCESS;
}

static pq_result
s_destroy_lens(pq_lens lens)
{
	ENTER(pqDestroyLens);
	return free_handle(lens);
}

static pq_result
s_get_connection_state(pq_instance instance, int32_t *state)
{
	ENTER(pqGetConnectionState);
	struct pq_standin_block b;
	*state = read_block(&b) ? b.connection_state : PQ_CONNECTION_STATE_DEAD;
	return PQ_SUCCESS;
}

static pq_result
s_get_service_generation(pq_instance instance, uint64_t *generation)
{
	ENTER(pqGetServiceGeneration);
	struct pq_standin_block b;
	if (!read_block(&b)) {
		return PQ_ERROR_RUNTIME_UNAVAILABLE;
	}
	*generation = b.generation;
	return PQ_SUCCESS;
}

static pq_result
s_get_time_us(pq_instance instance, uint64_t *out_us)
{
	ENTER(pqGetTimeUs);
	LARGE_INTEGER c;
	LARGE_INTEGER f;
	QueryPerformanceCounter(&c);
	QueryPerformanceFrequency(&f);
	const uint64_t cu = (uint64_t)c.QuadPart;
	const uint64_t fu = (uint64_t)f.QuadPart;
	const uint64_t us = (cu / fu) * 1000000ull + (cu % fu) * 1000000ull / fu;
	*out_us = us + (uint64_t)g.time_offset_us;
	return PQ_SUCCESS;
}

/*
 *
 * Scripting and the exports.
 *
 */

static void
read_script(void)
{
	g.negotiate_result = 0;
	g.dispatch_result = 0;
	const char *path = getenv("HVN_PQ_STANDIN_SCRIPT");
	if (path == NULL || path[0] == '\0') {
		return;
	}
	FILE *f = fopen(path, "rb");
	if (f == NULL) {
		return;
	}
	char text[16384];
	size_t n = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	text[n] = '\0';
	cJSON *root = cJSON_Parse(text);
	if (root == NULL) {
		return;
	}
	const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, "negotiate");
	if (cJSON_IsNumber(v)) {
		g.negotiate_result = (int32_t)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "dispatch");
	if (cJSON_IsNumber(v)) {
		g.dispatch_result = (int32_t)v->valuedouble;
	}
	v = cJSON_GetObjectItemCaseSensitive(root, "time_offset_us");
	if (cJSON_IsNumber(v)) {
		g.time_offset_us = (int64_t)v->valuedouble;
	}
	const cJSON *slots = cJSON_GetObjectItemCaseSensitive(root, "slots");
	const cJSON *slot = NULL;
	cJSON_ArrayForEach(slot, slots)
	{
		int index = atoi(slot->string);
		if (index < 0 || index >= PQ_DISPATCH_SLOT_COUNT) {
			continue;
		}
		if (cJSON_IsString(slot) && strcmp(slot->valuestring, "empty") == 0) {
			g.slot_mode[index] = PQ_STANDIN_SLOT_EMPTY;
		} else if (cJSON_IsNumber(slot)) {
			g.slot_mode[index] = PQ_STANDIN_SLOT_FAIL;
			g.slot_code[index] = (int32_t)slot->valuedouble;
		}
	}
	cJSON_Delete(root);
}

BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
	if (reason == DLL_PROCESS_ATTACH) {
		read_script();
	}
	return TRUE;
}

__declspec(dllexport) pq_result
pqNegotiateVersion(uint64_t loader_version)
{
	journal("pqNegotiateVersion");
	if (g.negotiate_result < 0) {
		return g.negotiate_result;
	}
	return (loader_version >> 48) == 1 ? PQ_SUCCESS : PQ_ERROR_API_VERSION_UNSUPPORTED;
}

__declspec(dllexport) pq_result
pqGetDispatchTable(void **table, uint32_t table_size)
{
	journal("pqGetDispatchTable");
	if (g.dispatch_result < 0) {
		return g.dispatch_result;
	}
	if (table == NULL || table_size < PQ_DISPATCH_TABLE_SIZE) {
		return PQ_ERROR_VALIDATION_FAILURE;
	}
	memset(table, 0, PQ_DISPATCH_TABLE_SIZE);
	void *fill[PQ_DISPATCH_SLOT_COUNT] = {0};
	fill[PQ_SLOT_pqCreateInstance] = (void *)s_create_instance;
	fill[PQ_SLOT_pqDestroyInstance] = (void *)s_destroy_instance;
	fill[PQ_SLOT_pqInitialize] = (void *)s_initialize;
	fill[PQ_SLOT_pqGetRuntimeVersion] = (void *)s_get_runtime_version;
	fill[PQ_SLOT_pqCreateDisplay] = (void *)s_create_display;
	fill[PQ_SLOT_pqDestroyDisplay] = (void *)s_destroy_display;
	fill[PQ_SLOT_pqDisplayGetPhysicalSize] = (void *)s_display_get_physical_size;
	fill[PQ_SLOT_pqDisplayGetScreenRect] = (void *)s_display_get_screen_rect;
	fill[PQ_SLOT_pqDisplayGetRecommendedViewSize] = (void *)s_display_get_recommended_view_size;
	fill[PQ_SLOT_pqDisplayGetState] = (void *)s_display_get_state;
	fill[PQ_SLOT_pqCreateLens] = (void *)s_create_lens;
	fill[PQ_SLOT_pqDestroyLens] = (void *)s_destroy_lens;
	fill[PQ_SLOT_pqGetConnectionState] = (void *)s_get_connection_state;
	fill[PQ_SLOT_pqGetServiceGeneration] = (void *)s_get_service_generation;
	fill[PQ_SLOT_pqGetTimeUs] = (void *)s_get_time_us;
	for (uint32_t i = 0; i < PQ_DISPATCH_SLOT_COUNT; i++) {
		table[i] = g.slot_mode[i] == PQ_STANDIN_SLOT_EMPTY ? NULL : fill[i];
	}
	return PQ_SUCCESS;
}

__declspec(dllexport) void
hvn_pq_standin_set_slot(uint32_t slot, int32_t mode, int32_t code)
{
	if (slot < PQ_DISPATCH_SLOT_COUNT) {
		g.slot_mode[slot] = mode;
		g.slot_code[slot] = code;
	}
}

__declspec(dllexport) void
hvn_pq_standin_set_time_offset_us(int64_t offset_us)
{
	g.time_offset_us = offset_us;
}

__declspec(dllexport) uint32_t
hvn_pq_standin_journal(char *out, uint32_t size)
{
	AcquireSRWLockShared(&g.lock);
	uint32_t n = (uint32_t)g.journal_len;
	if (out != NULL && size > 0) {
		snprintf(out, size, "%s", g.journal);
	}
	ReleaseSRWLockShared(&g.lock);
	return n;
}
