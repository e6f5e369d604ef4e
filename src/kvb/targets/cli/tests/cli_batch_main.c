// A test build of halvorn-cli that runs a list of commands in one process, so
// the tests whose cases check a command's output (and not the process around
// it) pay for one program start-up under the test platform instead of one per
// case. Each case runs the tool's own entry function with its own environment
// and its standard output and error in files of its own.
//
// Usage: cli_batch <case file>
// The case file has one case a line, fields separated by tabs:
//   out=<path>  err=<path>  [set=NAME=VALUE]...  [unset=NAME]...  --  <args>...
// For each case the program prints "case <n> exit <code>" on its own
// standard output; the environment goes back to what it was after each case.
#include "cli.h"
#include "u_win.h"

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FIELDS 64
#define MAX_LINE 8192

struct saved_var
{
	char name[256];
	char *value; // null when the variable was not set
};

static int
set_var(const char *name, const char *value)
{
	// An empty value removes the variable.
	return _putenv_s(name, value != NULL ? value : "");
}

static int
redirect(int fd, const char *path, int *saved)
{
	int file = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0644);
	if (file < 0) {
		return -1;
	}
	*saved = _dup(fd);
	int rc = _dup2(file, fd);
	_close(file);
	return rc;
}

static void
restore(int fd, int saved)
{
	if (saved >= 0) {
		_dup2(saved, fd);
		_close(saved);
	}
}

static int
run_case(int number, char *line)
{
	char *fields[MAX_FIELDS];
	int count = 0;
	for (char *tok = strtok(line, "\t"); tok != NULL && count < MAX_FIELDS; tok = strtok(NULL, "\t")) {
		fields[count++] = tok;
	}

	const char *out = NULL;
	const char *err = NULL;
	struct saved_var saved[MAX_FIELDS];
	int saved_count = 0;
	int i = 0;
	for (; i < count && strcmp(fields[i], "--") != 0; i++) {
		char *f = fields[i];
		if (strncmp(f, "out=", 4) == 0) {
			out = f + 4;
		} else if (strncmp(f, "err=", 4) == 0) {
			err = f + 4;
		} else if (strncmp(f, "set=", 4) == 0 || strncmp(f, "unset=", 6) == 0) {
			bool set = f[0] == 's';
			char *name = f + (set ? 4 : 6);
			char *value = NULL;
			if (set) {
				char *eq = strchr(name, '=');
				if (eq == NULL || eq == name) {
					fprintf(stderr, "case %d: bad field '%s'\n", number, f);
					return 2;
				}
				*eq = '\0';
				value = eq + 1;
			}
			struct saved_var *s = &saved[saved_count++];
			cli_copy(s->name, sizeof(s->name), name);
			const char *before = getenv(name);
			s->value = before != NULL ? _strdup(before) : NULL;
			set_var(name, value);
		} else {
			fprintf(stderr, "case %d: unknown field '%s'\n", number, f);
			return 2;
		}
	}
	if (out == NULL || err == NULL || i >= count) {
		fprintf(stderr, "case %d: out=, err= and -- are needed\n", number);
		return 2;
	}

	// The arguments as the tool's own main sees them: argv[0] is the program.
	char *argv[MAX_FIELDS + 1];
	int argc = 0;
	argv[argc++] = "halvorn-cli.exe";
	for (i++; i < count; i++) {
		argv[argc++] = fields[i];
	}
	argv[argc] = NULL;

	fflush(stdout);
	fflush(stderr);
	int saved_out = -1;
	int saved_err = -1;
	if (redirect(1, out, &saved_out) < 0 || redirect(2, err, &saved_err) < 0) {
		restore(1, saved_out);
		fprintf(stderr, "case %d: cannot open its output files\n", number);
		return 2;
	}
	int code = cli_run(argc, argv);
	fflush(stdout);
	fflush(stderr);
	restore(1, saved_out);
	restore(2, saved_err);

	for (int k = saved_count - 1; k >= 0; k--) {
		set_var(saved[k].name, saved[k].value);
		free(saved[k].value);
	}
	printf("case %d exit %d\n", number, code);
	fflush(stdout);
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: cli_batch <case file>\n");
		return 2;
	}
	FILE *cases = fopen(argv[1], "r");
	if (cases == NULL) {
		fprintf(stderr, "cannot open %s\n", argv[1]);
		return 2;
	}
	u_win_enable_per_monitor_dpi(NULL);
	static char line[MAX_LINE];
	int number = 0;
	int rc = 0;
	while (rc == 0 && fgets(line, sizeof(line), cases) != NULL) {
		line[strcspn(line, "\r\n")] = '\0';
		if (line[0] == '\0') {
			continue;
		}
		rc = run_case(number++, line);
	}
	fclose(cases);
	return rc;
}
