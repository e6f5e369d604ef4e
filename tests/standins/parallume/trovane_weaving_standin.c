// Stand-in of the maker's weaving library TrovaneWeaving.dll, for tests only:
// the plug-in reads nothing of it but its file version; the current version
// also carries what the Vulkan weaver calls (pq_sdk_trovane.cpp).

#include <windows.h>

BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
	return TRUE;
}
