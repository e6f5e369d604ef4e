/* Fixture adapters for the probe's loader tests, built from this source in
   two variants: FIXTURE_LEGACY (an older adapter without the status export)
   and FIXTURE_WIDE_TABLE (a table that says it is 40 bytes, with the status
   export). Neither can create a weaver. */
#include "glimvex_kelvra_pq.h"

#include <stddef.h>

static void *
fixture_create(struct ID3D12Device *device, struct HWND__ *window)
{
	(void)device;
	(void)window;
	return NULL;
}

static int32_t
fixture_weave(void *handle, struct ID3D12GraphicsCommandList *list, struct ID3D12Resource *input, uint32_t width,
              uint32_t height, uint32_t format)
{
	(void)handle, (void)list, (void)input, (void)width, (void)height, (void)format;
	return 0;
}

static int32_t
fixture_destroy(void *handle)
{
	(void)handle;
	return 1;
}

#ifdef FIXTURE_WIDE_TABLE
#define FIXTURE_TABLE_SIZE 40u
#else
#define FIXTURE_TABLE_SIZE 32u
#endif

static const glimvex_kelvra_pq_api fixture_api = {1, FIXTURE_TABLE_SIZE, fixture_create, fixture_weave,
                                                   fixture_destroy};

__declspec(dllexport) const glimvex_kelvra_pq_api *
glimvex_kelvra_pq_get_api(int32_t version)
{
	return version == 1 ? &fixture_api : NULL;
}

#ifndef FIXTURE_LEGACY
__declspec(dllexport) const char *
glimvex_kelvra_pq_status(void)
{
	return "Fixture adapter has no panel";
}
#endif
