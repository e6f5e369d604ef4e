// Stand-in of the maker's weaving library TrovaneWeaving.dll, for tests only:
// the plug-in reads nothing of it but its file version, so it carries a
// version resource and no code of its own.

#include <windows.h>

BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
	return TRUE;
}
