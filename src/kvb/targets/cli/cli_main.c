// halvorn-cli.exe: per-monitor DPI awareness first, so every geometry the
// commands read is in physical pixels, then the command.
#include "cli.h"

#include "u_win.h"

int
main(int argc, char **argv)
{
	u_win_enable_per_monitor_dpi(NULL);
	return cli_run(argc, argv);
}
