// The command line: dispatch of the first argument and the top-level usage.
#include "cli.h"

#include <stdio.h>
#include <string.h>

// One row of the dispatch table: the exact first argument, and the handler that receives the full
// argc and argv. Handlers therefore read their own subcommand from argv[2] onward.
struct cli_command_entry
{
	const char *word;
	int (*run)(int argc, char **argv);
};

// Compared in this order, exactly and case-sensitively.
static const struct cli_command_entry cli_commands[] = {
    {"info", cli_command_info},         {"selftest", cli_command_selftest}, {"dp", cli_command_dp},
    {"perf", cli_command_perf},         {"input", cli_command_input},       {"runtime", cli_command_runtime},
    {"displays", cli_command_displays}, {"clients", cli_command_clients},   {"test", cli_command_test},
    {"probe", cli_command_probe},
};

// Usage goes to stderr and the function returns 1, so callers can return its value directly as the
// exit code. A non-NULL unknown word is echoed first, followed by a blank line.
static int
print_usage(const char *program, const char *unknown)
{
	if (unknown != NULL) {
		fprintf(stderr, "Unknown command '%s'\n\n", unknown);
	}
	fprintf(stderr, "Halvorn-CLI 0.0.1\n");
	// When argc is 0 there is no argv[0], so the usage line prints a fixed program name instead.
	fprintf(stderr, "Usage: %s command [options] [file]\n", program != NULL ? program : "halvorn-cli");
	fprintf(stderr, "\n");
	fprintf(stderr, "Commands:\n");
	fprintf(stderr, "  info [--json]     - Print runtime, plug-in, and display info (for bug reporting).\n");
	fprintf(stderr, "  selftest [--json] - Headless self-test: discover a display processor and validate\n");
	fprintf(stderr, "                      its display info. Exits 0 on success, non-zero on failure.\n");
	fprintf(stderr, "  perf <...>        - Performance settings the runtime reads inside each app.\n");
	fprintf(stderr, "                      'perf list [--json]', 'perf set <name> <value>', 'perf reset'.\n");
	fprintf(stderr, "  dp <...>          - List display processors / set the PreferredPlugin override.\n");
	fprintf(stderr, "                      'dp list [--json]', 'dp use <id>', 'dp reset'.\n");
	fprintf(stderr, "  input <...>       - Input providers (motion controllers, ADR-034).\n");
	fprintf(stderr, "                      'input list [--json]', 'input haptic-test [seconds]'.\n");
	fprintf(stderr, "  runtime <...>     - Inspect / switch the active OpenXR runtime.\n");
	fprintf(stderr, "                      'runtime status'   full loader precedence + conflicts,\n");
	fprintf(stderr, "                      'runtime list'     every runtime on the box (incl. unregistered),\n");
	fprintf(stderr, "                      'runtime activate [<manifest>]', 'runtime restore'.\n");
	fprintf(stderr, "  displays [--json] - Enumerate connected displays via EDID (vendor-neutral).\n");
	fprintf(stderr, "           [--claims] - Also show which plug-in claims each display (loads plug-ins).\n");
	fprintf(stderr, "  clients [--json]  - List the running service's IPC clients with their verified class\n");
	fprintf(stderr, "                      (#960). Connects over IPC as a DIAG client; non-elevated on Windows.\n");
	fprintf(stderr, "  test              - List found devices and role assignments, for prober testing.\n");
	fprintf(stderr, "  probe             - Just probe and then exit.\n");
	return 1;
}

int
cli_run(int argc, char **argv)
{
	const char *program = argc > 0 ? argv[0] : NULL;
	// With no command word there is nothing to dispatch, so usage is printed without an error line
	// and the exit code is 1.
	if (argc < 2) {
		return print_usage(program, NULL);
	}
	// The scan runs in table order and the first exact match wins. A word listed twice would only
	// ever reach its first handler, and a word differing only in case matches none.
	for (size_t i = 0; i < sizeof(cli_commands) / sizeof(cli_commands[0]); i++) {
		if (strcmp(argv[1], cli_commands[i].word) == 0) {
			int rc = cli_commands[i].run(argc, argv);
			// stdout is flushed after every dispatched command, whatever its exit code, so its
			// output is written before control returns to the caller.
			fflush(stdout);
			return rc;
		}
	}
	// An unmatched first argument gets the usage with that word named, and exit code 1.
	return print_usage(program, argv[1]);
}
