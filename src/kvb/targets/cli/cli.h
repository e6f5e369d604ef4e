// halvorn-cli: the administrator's and support engineer's tool. One command
// per process; every command prints its results on standard output (text, or
// one JSON document with "--json") and answers an exit code that scripts, the
// settings panel and the agent tools rely on.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Dispatches argv[1] to its command; the command's result is the exit code.
int
cli_run(int argc, char **argv);

/*
 * Commands. Each takes the whole argument vector.
 */

int
cli_command_info(int argc, char **argv);
int
cli_command_selftest(int argc, char **argv);
int
cli_command_dp(int argc, char **argv);
int
cli_command_perf(int argc, char **argv);
int
cli_command_input(int argc, char **argv);
int
cli_command_runtime(int argc, char **argv);
int
cli_command_displays(int argc, char **argv);
int
cli_command_clients(int argc, char **argv);
int
cli_command_test(int argc, char **argv);
int
cli_command_probe(int argc, char **argv);

/*
 * Arguments and texts.
 */

// True when any argument from argv[2] on equals flag exactly.
bool
cli_has_flag(int argc, char **argv, const char *flag);

// Copies src (null counts as empty) into dst of size bytes, cut to fit.
void
cli_copy(char *dst, size_t size, const char *src);

// src, or "?" when it is null or empty.
const char *
cli_or_q(const char *src);

// UTF-16 to UTF-8 into out (cut to size); false (and "") when it fails.
bool
cli_utf8_from_wide(const wchar_t *in, char *out, size_t size);

// UTF-8 to UTF-16 into out of count characters; false when it does not fit
// or is not UTF-8.
bool
cli_wide_from_utf8(const char *in, wchar_t *out, size_t count);

// Writes value to f as the inside of a JSON string: a quote or backslash gets
// a backslash, a byte below 0x20 becomes \u00XX, every other byte is copied.
// Every hand-written document escapes every outside text through this one
// function, so whatever the text holds the document parses.
void
cli_json_write_escaped(FILE *f, const char *value);

KVB_EXTERN_C_END
