"""Runs the commands the documentation marks as runnable, so the docs cannot
rot.

A fenced block whose info string contains the word `runnable` holds one
command a line, each `halvorn-cli ...`, optionally ending in `# exit N` (the
exit code it must give; 0 when not written). Each runs under Wine against the
build's halvorn-cli.exe. A command with `--json` must print one document the
standard JSON parser accepts. When the block is followed (before any other
fenced block) by a `json` block, every key of that example must be in the
last command's document, at the same place; when it is followed by a `text`
block, every line of the example must be in what the command printed
(standard output and standard error). Every relative link and picture of
the docs must name a file that exists.

  run_doc_commands.py SOURCE_DIR BIN_DIR"""

import json
import os
import re
import shlex
import sys

FENCE = re.compile(r"^```(.*)$")


def doc_files(root):
    yield os.path.join(root, "README.md")
    docs = os.path.join(root, "docs")
    for name in sorted(os.listdir(docs)):
        if name.endswith(".md"):
            yield os.path.join(docs, name)


def blocks(path):
    """(info string, lines, line number) of each fenced block, in order."""
    found, info, lines, start = [], None, [], 0
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            m = FENCE.match(line.rstrip("\n"))
            if m and info is None:
                info, lines, start = m.group(1).strip(), [], number
            elif m and m.group(1).strip() == "":
                found.append((info, lines, start))
                info = None
            elif info is not None:
                lines.append(line.rstrip("\n"))
    return found


def parse_command(line):
    """(argument list after halvorn-cli, expected exit code) of a line, or a
    text saying why it is not a command this test runs."""
    text, _, comment = line.partition("#")
    m = re.fullmatch(r"\s*exit\s+(\d+)\s*", comment) if comment else None
    if comment and not m:
        return "a comment other than '# exit N'"
    words = shlex.split(text)
    if not words or words[0] != "halvorn-cli":
        return "not a halvorn-cli command"
    return words[1:], int(m.group(1)) if m else 0


def missing_keys(example, actual, where="$"):
    """Where the example's keys are not found in actual."""
    if isinstance(example, dict):
        if not isinstance(actual, dict):
            return ["%s is %s, the example shows an object" % (where, type(actual).__name__)]
        missing = []
        for key, value in example.items():
            if key not in actual:
                missing.append("%s.%s" % (where, key))
            else:
                missing += missing_keys(value, actual[key], "%s.%s" % (where, key))
        return missing
    if isinstance(example, list) and example:
        if not isinstance(actual, list):
            return ["%s is %s, the example shows a list" % (where, type(actual).__name__)]
        if actual:
            return missing_keys(example[0], actual[0], where + "[0]")
    return []


def cases(root):
    """(place, [(args, exit code)], example info, example lines) of each
    runnable block, and the faults found while reading them."""
    found, faults = [], []
    for path in doc_files(root):
        found_blocks = blocks(path)
        for k, (info, lines, start) in enumerate(found_blocks):
            if "runnable" not in info.split():
                continue
            place = "%s:%d" % (os.path.relpath(path, root), start)
            commands = []
            for line in lines:
                if not line.strip():
                    continue
                parsed = parse_command(line)
                if isinstance(parsed, str):
                    faults.append("%s: '%s' is %s" % (place, line, parsed))
                else:
                    commands.append(parsed)
            if not commands:
                faults.append("%s: a runnable block without a command" % place)
                continue
            example = found_blocks[k + 1] if k + 1 < len(found_blocks) else None
            if example and example[0] in ("json", "text"):
                found.append((place, commands, example[0], example[1]))
            else:
                found.append((place, commands, None, None))
    return found, faults


def broken_links(root):
    """Relative links and pictures (Markdown or <img src>) naming no file."""
    broken = []
    for path in doc_files(root):
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
        targets = re.findall(r"\]\(([^)\s]+)\)", text) + re.findall(r'<img[^>]*\ssrc="([^"]+)"', text)
        for target in targets:
            target = target.split("#")[0]
            if not target or re.match(r"^[a-z]+:", target):
                continue
            if not os.path.exists(os.path.join(os.path.dirname(path), target)):
                broken.append("%s: %s" % (os.path.relpath(path, root), target))
    return broken


def main(root, bin_dir):
    sys.path.insert(0, os.path.join(root, "src", "kvb", "targets", "cli", "tests"))
    from cli_harness import Failures, WinePrefix

    f = Failures()
    found, faults = cases(root)
    for fault in faults:
        f.check(False, fault)
    f.check(len(found) > 0, "the docs mark no command as runnable")
    for link in broken_links(root):
        f.check(False, "a link to no file: %s" % link)
    wine = WinePrefix(bin_dir, fresh=False)
    try:
        for place, commands, kind, example in found:
            for args, code in commands:
                label = "%s: halvorn-cli %s" % (place, " ".join(args))
                r = wine.cli(*args)
                f.check(r.code == code, "%s: exit %d" % (label, code), repr(r))
                doc = None
                if "--json" in args:
                    try:
                        doc = json.loads(r.out)
                    except ValueError as e:
                        f.check(False, "%s: the output is not one JSON document (%s)" % (label, e), repr(r))
            if kind == "json":
                try:
                    shown = json.loads("\n".join(example))
                except ValueError as e:
                    f.check(False, "%s: the example after it is not JSON (%s)" % (place, e))
                    continue
                if doc is not None:
                    gone = missing_keys(shown, doc)
                    f.check(not gone, "%s: keys of the example missing from the output" % label,
                            "\n".join(gone) + "\n" + repr(r))
                else:
                    f.check(False, "%s: a JSON example after a command without --json" % label)
            elif kind == "text":
                printed = r.out + r.err
                for line in example:
                    f.check(line.strip() == "" or line in printed,
                            "%s: the example's line '%s' is not printed" % (label, line), repr(r))
    finally:
        wine.close()
    f.finish()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2])
