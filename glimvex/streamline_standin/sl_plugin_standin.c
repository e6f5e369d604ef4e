// Stand-in for the Streamline plug-ins and the DLSS runtime (sl.common.dll,
// sl.dlss.dll, nvngx_dlss.dll), which cannot be installed on our machines.
// They only need to exist as loadable, unsigned libraries beside the
// stand-in interposer: the DLSS module checks their signatures and the
// interposer loads the two plug-ins. The build makes one library per name
// from this file.
#include <windows.h>

__declspec(dllexport) int
sl_standin_plugin_marker(void)
{
	return 1;
}
