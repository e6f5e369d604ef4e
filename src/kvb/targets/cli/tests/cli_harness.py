"""Runs halvorn-cli.exe under Wine for the tool's tests: a Wine prefix of the
test's own (so registry writes never reach the shared test prefix), the
registry through `wine reg`, and each run's exit code, standard output and
standard error. Every wait has a time-out.

Making a fresh prefix (wineboot) costs about half a minute of CPU, so the
first test that needs one makes it once per build folder and Wine version, as
a template no test runs in, and every test copies it: each still starts on a
prefix nothing else has written to."""

import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

RUN_TIMEOUT_S = 120
BOOT_TIMEOUT_S = 180


def win_path(unix_path):
    """The Windows path of a Unix path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class Result:
    def __init__(self, code, out, err):
        self.code = code
        # The tool writes text-mode output: line ends are CR LF.
        self.out = out.replace("\r\n", "\n")
        self.err = err.replace("\r\n", "\n")

    def json(self):
        """The output parsed by the standard JSON parser, keys in order."""
        return json.loads(self.out, object_pairs_hook=list_of_pairs)

    def __repr__(self):
        return "exit %d\n--- stdout\n%s--- stderr\n%s" % (self.code, self.out, self.err)


class OrderedDoc(dict):
    """A parsed object that remembers its key order."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.order = [k for k, _ in pairs]


def list_of_pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate keys %r" % keys)
    return OrderedDoc(pairs)


class Failures:
    """Collects failed checks with the case that failed; the test exits 1
    when any check failed."""

    def __init__(self):
        self.failed = []

    def check(self, ok, label, detail=""):
        if not ok:
            self.failed.append("%s\n%s" % (label, detail))
            print("FAIL: %s" % label)
            if detail:
                print(detail)
        return ok

    def finish(self):
        if self.failed:
            print("\n%d check(s) failed" % len(self.failed))
            sys.exit(1)
        print("all checks passed")
        sys.exit(0)


def copy_prefix(template, target):
    """A copy of the template prefix at target. Wine's own modules in the
    system folder (hundreds of megabytes, which no program writes) are linked
    file by file; everything else (the registry, settings files, the user's
    folders) is copied, so what one test writes never reaches the template or
    another test."""
    system = os.path.join(template, "drive_c", "windows")
    modules = (".dll", ".exe", ".drv", ".sys", ".ocx", ".cpl", ".acm", ".ax", ".tlb", ".nls", ".ttf", ".fon")

    def copy(source, destination):
        if os.path.commonpath([source, system]) == system and source.lower().endswith(modules):
            try:
                os.link(source, destination)
                return destination
            except OSError:
                pass
        return shutil.copy2(source, destination)

    shutil.copytree(template, target, symlinks=True, copy_function=copy)


class WinePrefix:
    """A fresh prefix (fresh=True) removed with its wineserver at the end, or
    the harness's own prefix."""

    def __init__(self, bin_dir, fresh):
        self.bin_dir = bin_dir
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        self.fresh = fresh
        self.scratch = tempfile.mkdtemp(prefix="hvn-cli-")
        if fresh:
            self.env["WINEARCH"] = "win64"
            template = self._template()
            self.env["WINEPREFIX"] = os.path.join(self.scratch, "prefix")
            copy_prefix(template, self.env["WINEPREFIX"])

    def _boot(self, prefix):
        """Makes a new prefix at prefix: booted, a crash ending the program at
        once instead of waiting in the crash debugger, its server gone so that
        everything is on disk."""
        self.env["WINEPREFIX"] = prefix
        self._wine(["wineboot", "-i"], BOOT_TIMEOUT_S)
        self._wine(["wineserver", "-w"], BOOT_TIMEOUT_S)
        aedebug = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
        for value, data in [("Debugger", ""), ("Auto", "0")]:
            r = self.reg("add", aedebug, "/v", value, "/t", "REG_SZ", "/d", data, "/f")
            if r.code != 0:
                raise RuntimeError("cannot set %s: %r" % (value, r))
        self._wine(["wineserver", "-w"], BOOT_TIMEOUT_S)

    def _template(self):
        """The template prefix of this build folder and Wine version, made by
        the first test that asks (the others wait for it, bounded)."""
        version = self._wine(["wine", "--version"], RUN_TIMEOUT_S).out.strip() or "unknown"
        name = "cli-wine-template-" + "".join(c if c.isalnum() or c in ".-" else "_" for c in version)
        template = os.path.join(os.path.dirname(os.path.abspath(self.bin_dir)), name)
        ready = os.path.join(template, ".hvn-template-ready")
        with open(template + ".lock", "w") as lock:
            deadline = time.monotonic() + 2 * BOOT_TIMEOUT_S + 60
            while True:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("another test held %s.lock too long" % template)
                    time.sleep(0.2)
            try:
                if not os.path.exists(ready):
                    shutil.rmtree(template, ignore_errors=True)
                    making = template + ".making"
                    shutil.rmtree(making, ignore_errors=True)
                    self._boot(making)
                    open(os.path.join(making, ".hvn-template-ready"), "w").close()
                    os.rename(making, template)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
        return template

    def _wine(self, argv, timeout, env=None):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                code = subprocess.call(argv, stdout=out, stderr=err, env=env or self.env, timeout=timeout)
            except subprocess.TimeoutExpired:
                return Result(-999, "", "timed out after %d s" % timeout)
            out.seek(0)
            err.seek(0)
            return Result(code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"))

    def close(self):
        if self.fresh:
            self._wine(["wineserver", "-k"], 60)
            self._wine(["wineserver", "-w"], 60)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def reg(self, *args):
        return self._wine(["wine", "reg"] + list(args), RUN_TIMEOUT_S)

    def reg_import(self, changes):
        """Applies (key, value, data) changes in one registry import: data is
        a string (REG_SZ), an int (REG_DWORD) or None (the value deleted).
        Keys are written out in full (HKEY_LOCAL_MACHINE\\...)."""
        def quoted(text):
            return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')

        lines = ["Windows Registry Editor Version 5.00", ""]
        for key, value, data in changes:
            if data is None:
                written = "-"
            elif isinstance(data, int):
                written = "dword:%08x" % data
            else:
                written = quoted(data)
            lines += ["[%s]" % key, "%s=%s" % (quoted(value), written), ""]
        path = os.path.join(tempfile.mkdtemp(prefix="reg-", dir=self.scratch), "changes.reg")
        with open(path, "w", encoding="utf-16") as fh:
            fh.write("\r\n".join(lines) + "\r\n")
        r = self._wine(["wine", "reg", "import", win_path(path)], RUN_TIMEOUT_S)
        if r.code != 0:
            raise RuntimeError("cannot import %r: %r" % (changes, r))
        return r

    def reg_query(self, key, value, view=64):
        """The data of a registry value in a view, or None when it is missing."""
        r = self.reg("query", key, "/v", value, "/reg:%d" % view)
        if r.code != 0:
            return None
        for line in r.out.splitlines():
            s = line.strip()
            if not (s.startswith(value + " ") or s.startswith(value + "\t")):
                continue
            rest = s[len(value):].split(None, 1)
            if rest and rest[0].startswith("REG_"):
                return rest[1] if len(rest) == 2 else ""
        return None

    def run(self, args, env=None, exe="halvorn-cli.exe"):
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return self._wine(["wine", os.path.join(self.bin_dir, exe)] + list(args), RUN_TIMEOUT_S, e)

    def cli(self, *args, env=None):
        return self.run(list(args), env)

    def cli_batch(self, cases):
        """Runs each (args, env) case through the tool's entry function in one
        process of the batch build (cli_batch.exe): for cases that check what
        a command prints and answers, not the process around it. env adds to
        or (None) removes from the prefix's environment for that case only.
        Returns one Result a case, in order."""
        folder = tempfile.mkdtemp(prefix="batch-", dir=self.scratch)
        lines = []
        for n, (args, env) in enumerate(cases):
            fields = ["out=" + win_path(os.path.join(folder, "%d.out" % n)),
                      "err=" + win_path(os.path.join(folder, "%d.err" % n))]
            for k, v in (env or {}).items():
                if v is None:
                    fields.append("unset=" + k)
                elif v == "":
                    raise ValueError("the batch build cannot set %s to an empty value" % k)
                else:
                    fields.append("set=%s=%s" % (k, v))
            fields.append("--")
            fields += list(args)
            if any(x == "" or "\t" in x or "\n" in x for x in fields):
                raise ValueError("an empty argument, a tab or a line end in case %d" % n)
            lines.append("\t".join(fields) + "\n")
        case_file = os.path.join(folder, "cases.txt")
        with open(case_file, "w") as fh:
            fh.writelines(lines)
        r = self._wine(["wine", os.path.join(self.bin_dir, "cli_batch.exe"), win_path(case_file)],
                       RUN_TIMEOUT_S * max(1, len(cases)))
        codes = {}
        for line in r.out.splitlines():
            words = line.split()
            if len(words) == 4 and words[0] == "case" and words[2] == "exit":
                codes[int(words[1])] = int(words[3])
        if r.code != 0 or sorted(codes) != list(range(len(cases))):
            raise RuntimeError("the batch run did not finish every case: %r" % r)
        results = []
        for n in range(len(cases)):
            with open(os.path.join(folder, "%d.out" % n), "rb") as out, \
                    open(os.path.join(folder, "%d.err" % n), "rb") as err:
                results.append(Result(codes[n], out.read().decode("utf-8", "replace"),
                                      err.read().decode("utf-8", "replace")))
        return results

    def register_dp(self, plugin_id, dll, probe_order=None):
        args = [plugin_id, win_path(os.path.join(self.bin_dir, dll))]
        if probe_order is not None:
            args += ["", "", str(probe_order)]
        r = self.run(args, exe="hvn_register_dp.exe")
        if r.code != 0:
            raise RuntimeError("cannot register %s: %r" % (plugin_id, r))

    def unregister_dp(self, plugin_id):
        self.run(["--remove", plugin_id], exe="hvn_register_dp.exe")
