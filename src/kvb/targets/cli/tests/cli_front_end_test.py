"""The command line as scripts and the settings panel rely on it: usage texts
and their stream, exit codes, flags anywhere after the command, and the
read-only commands' documents parsing as JSON."""

import sys

from cli_harness import Failures, WinePrefix

TOP_USAGE_FIRST = "Halvorn-CLI 0.0.1\n"
DP_USAGE = "Usage: halvorn-cli dp <list|use <id>|reset>\n"
PERF_USAGE = "Usage: halvorn-cli perf <list|set <name> <value>|reset [name]|path>\n"
INPUT_USAGE = "Usage: halvorn-cli input <list|haptic-test>\n"
RUNTIME_USAGE = "Usage: halvorn-cli runtime <status|list|activate|restore>\n"

# (label, arguments, exit code, standard output starts with, standard error starts with)
USAGE_CASES = [
    ("no command", [], 1, "", TOP_USAGE_FIRST),
    ("command words are case-sensitive", ["Info"], 1, "", "Unknown command 'Info'\n\n" + TOP_USAGE_FIRST),
    ("a word extending a command", ["dps"], 1, "", "Unknown command 'dps'\n\n"),
    ("a word extending test", ["test2"], 1, "", "Unknown command 'test2'\n\n"),
    ("dp without a sub-command", ["dp"], 1, DP_USAGE, ""),
    ("dp use without an id", ["dp", "use"], 1, "error: 'dp use' needs a plug-in id.\n\n" + DP_USAGE, ""),
    ("dp use with an empty id", ["dp", "use", ""], 1, "error: 'dp use' needs a plug-in id.\n\n" + DP_USAGE, ""),
    ("dp with an unknown word", ["dp", "List"], 1, "error: unknown 'dp' subcommand 'List'.\n\n" + DP_USAGE, ""),
    ("perf without a sub-command", ["perf"], 1, PERF_USAGE, ""),
    ("perf set without a value", ["perf", "set", "HVN_FRAME_WITNESS"], 1,
     "error: 'perf set' needs a name and a value.\n\n" + PERF_USAGE, ""),
    ("perf with an unknown word", ["perf", "sets"], 1, "error: unknown 'perf' subcommand 'sets'.\n\n" + PERF_USAGE, ""),
    ("input without a sub-command", ["input"], 1, INPUT_USAGE, ""),
    ("input with an unknown word", ["input", "lst"], 1, "error: unknown 'input' subcommand 'lst'.\n\n" + INPUT_USAGE, ""),
    ("runtime without a sub-command", ["runtime"], 1, RUNTIME_USAGE, ""),
    ("runtime with an unknown word has no error line", ["runtime", "foo"], 1, RUNTIME_USAGE, ""),
]


def main(bin_dir):
    f = Failures()
    wine = WinePrefix(bin_dir, fresh=False)
    try:
        for label, args, code, out, err in USAGE_CASES:
            r = wine.cli(*args)
            f.check(r.code == code, "%s: exit %d" % (label, code), repr(r))
            f.check(r.out.startswith(out), "%s: standard output" % label, repr(r))
            if err:
                f.check(r.err.find(err) >= 0, "%s: standard error" % label, repr(r))
            else:
                f.check(TOP_USAGE_FIRST not in r.err, "%s: no top-level usage" % label, repr(r))

        r = wine.cli()
        f.check("Unknown command" not in r.err and "Commands:\n" in r.err and r.out == "",
                "no command: usage on standard error only", repr(r))
        f.check("  probe             - Just probe and then exit.\n" in r.err, "no command: the last usage line", repr(r))

        # The flag may stand anywhere after the command, among meaningless words.
        for label, args in [("info, flag after junk", ["info", "junk", "--json", "more"]),
                            ("displays", ["displays", "--json"]),
                            ("displays, claims before json", ["displays", "--claims", "--json"]),
                            ("displays, json before claims", ["displays", "--json", "--claims"]),
                            ("input list", ["input", "list", "--json"]),
                            ("dp list", ["dp", "list", "x", "--json"])]:
            r = wine.cli(*args)
            try:
                doc = r.json()
                f.check(r.code == 0, "%s: exit 0" % label, repr(r))
            except ValueError as e:
                f.check(False, "%s: parses as JSON (%s)" % (label, e), repr(r))
                continue
            if args[0] == "displays" and "--claims" in args:
                f.check(doc.order == ["monitor_count", "claimed_count", "claims"], "%s: keys" % label, repr(doc))
            elif args[0] == "displays":
                f.check(doc.order == ["count", "displays", "diag"], "%s: keys" % label, repr(doc))
                f.check(doc["diag"].order == ["error", "gdi_count", "setupdi_count", "edid_read_count",
                                              "displayconfig_count", "win32_error"], "%s: diag keys" % label)
                f.check(doc["count"] == len(doc["displays"]), "%s: count matches the list" % label, repr(doc))
            elif args[0] == "input":
                f.check(doc.order == ["force_qwerty", "providers"], "%s: keys" % label, repr(doc))
            elif args[0] == "info":
                f.check(doc.order[:3] == ["runtime", "active_openxr_runtime", "plugin"], "%s: keys" % label)

        # "clients" reaches the real service (and would start one from here):
        # cli_clients_test covers it with a service of its own.

        # Whatever the prober finds here, the last line names the exit code.
        for command in ["probe", "test"]:
            r = wine.cli(command)
            last = r.out.rstrip("\n").splitlines()[-1] if r.out.strip() else ""
            f.check(r.out.startswith(" :: Creating instance!\n") and last.startswith(" :: Exiting '") and
                    (int(last[len(" :: Exiting '"):-1]) & 0xFF) == r.code, "%s: the exit line is the exit code" % command,
                    repr(r))
    finally:
        wine.close()
    f.finish()


if __name__ == "__main__":
    main(sys.argv[1])
