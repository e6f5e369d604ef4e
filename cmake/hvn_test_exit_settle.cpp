// Linked into every test program: a short pause once main has returned,
// before the process ends.
//
// The threads that ended last (a D3D11 device's command thread ends on its
// own once the device's last reference goes, and nobody waits for it) are
// already ended for Windows while Wine still tears them down underneath. A
// process that ends in that moment has Wine signal such a thread, whose own
// block is already gone, and dies of it (exit code 139 under the test
// harness, about one exit in ten after a device destroyed just before the
// end). The tear-down takes well under a millisecond; the pause covers it.
#include <windows.h>

#include <cstdio>

namespace {

constexpr DWORD kExitSettleMs = 100;

struct exit_settle
{
	~exit_settle()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		Sleep(kExitSettleMs);
	}
};

exit_settle g_exit_settle;

} // namespace
