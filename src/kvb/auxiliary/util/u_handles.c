// Reference handling of native graphics-buffer handles.
#include "u_handles.h"

#include "u_logging.h"

#include <windows.h>

kvb_graphics_buffer_handle
u_graphics_buffer_ref(kvb_graphics_buffer_handle handle)
{
	if (handle == NULL) {
		return NULL;
	}

	HANDLE self = GetCurrentProcess();
	HANDLE dup = NULL;
	// Duplicating into this same process gives a second handle to the same object. Each duplicate
	// is closed on its own through u_graphics_buffer_unref.
	if (!DuplicateHandle(self, (HANDLE)handle, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
		U_LOG_E("DuplicateHandle(%p) failed: error %lu", handle, GetLastError());
		return NULL;
	}
	return (kvb_graphics_buffer_handle)dup;
}

void
u_graphics_buffer_unref(kvb_graphics_buffer_handle *handle_ptr)
{
	if (handle_ptr == NULL || *handle_ptr == NULL) {
		return;
	}
	// The slot is set to NULL in every case, so a second unref of the same slot does nothing.
	if ((HANDLE)*handle_ptr != INVALID_HANDLE_VALUE) {
		CloseHandle((HANDLE)*handle_ptr);
	}
	*handle_ptr = NULL;
}
