// Multimedia scheduling for a compositor's fill thread (see u_fill_mmcss.h).
#include "u_fill_mmcss.h"

#include "u_logging.h"
#include "u_switch.h"

#include <windows.h>

void
u_fill_thread_join_mmcss(const char *site)
{
	// Read on every join: each fill thread asks once.
	if (!u_switch_get("HVN_FILL_MMCSS", U_SWITCH_ON_IF_1, false)) {
		return;
	}
	typedef HANDLE(WINAPI * set_fn)(LPCWSTR, LPDWORD);
	HMODULE avrt = LoadLibraryA("avrt.dll");
	set_fn set = avrt != NULL ? (set_fn)(void (*)(void))GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW") : NULL;
	if (set == NULL) {
		U_LOG_W("#1264 S2: MMCSS unavailable (avrt.dll) \xe2\x80\x94 fill thread '%s' stays a plain thread", site);
		if (avrt != NULL) {
			FreeLibrary(avrt);
		}
		return;
	}
	DWORD task = 0;
	if (set(L"Pro Audio", &task) == NULL) {
		U_LOG_W("#1264 S2: MMCSS join REFUSED (err=%lu) \xe2\x80\x94 fill thread '%s' stays a plain thread",
		        (unsigned long)GetLastError(), site);
		FreeLibrary(avrt);
		return;
	}
	// avrt.dll stays loaded for the thread's life: the characteristics
	// belong to it.
	U_LOG_W("#1264 S2: fill thread '%s' joined MMCSS 'Pro Audio' (task %lu) \xe2\x80\x94 HVN_FILL_MMCSS=0 reverts", site,
	        (unsigned long)task);
}
