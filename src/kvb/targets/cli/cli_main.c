// halvorn-cli.exe: per-monitor DPI awareness first, so every geometry the
// commands read is in physical pixels, then the command.
#include "cli.h"

int
main(int argc, char **argv)
{
	cli_dpi_awareness_ensure_per_monitor(NULL);
	return cli_run(argc, argv);
}
