"""OpenXR runtime activation in a Wine prefix of the test's own: the loader's
precedence chain, the runtime list document, activation and restore with
PrevActiveRuntime and the per-user shadow, relative library paths, refused
manifests, and the paths of a process that may not write HKLM."""

import os
import sys

from cli_harness import Failures, WinePrefix, win_path

KHR = r"Software\Khronos\OpenXR\1"
AVAILABLE = KHR + r"\AvailableRuntimes"
PRODUCT = r"HKLM\Software\Halvorn\Runtime"
USER_SAVED = r"HKCU\Software\Halvorn\Runtime"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(text if isinstance(text, bytes) else text.encode("utf-8"))


def manifest(name, library):
    return ('{\n  "file_format_version": "1.0.0",\n  "runtime": {\n    "name": "%s",\n'
            '    "library_path": "%s"\n  }\n}\n' % (name, library))


class Machine:
    """This install, another vendor's runtime that calls itself Halvorn, a
    broken one, all with real files."""

    def __init__(self, wine):
        root = os.path.join(wine.scratch, "machine")
        self.install = os.path.join(root, "Halvorn Runtime")
        self.product = os.path.join(self.install, "Halvorn_win64.json")
        write(self.product, manifest("Halvorn", ".\\\\HalvornClient.dll"))
        write(os.path.join(self.install, "HalvornClient.dll"), b"MZ")
        self.impostor = os.path.join(root, "Other", "other_runtime.json")
        write(self.impostor, manifest("Halvorn", "other_rt.dll"))
        write(os.path.join(root, "Other", "other_rt.dll"), b"MZ")
        self.broken = os.path.join(root, "Broken", "broken.json")
        write(self.broken, manifest("Broken", "C:\\\\nowhere\\\\gone.dll"))
        self.w = {k: win_path(v) for k, v in vars(self).items() if isinstance(v, str)}
        wine.reg("add", PRODUCT, "/v", "InstallPath", "/t", "REG_SZ", "/d", self.w["install"], "/f")


def query(wine, key, value, view=64):
    return wine.reg_query(key, value, view)


def set_sz(wine, key, value, data, view=64):
    wine.reg("add", key, "/v", value, "/t", "REG_SZ", "/d", data, "/f", "/reg:%d" % view)


def delete(wine, key, value, view=64):
    wine.reg("delete", key, "/v", value, "/f", "/reg:%d" % view)


def main(bin_dir):
    f = Failures()
    wine = WinePrefix(bin_dir, fresh=True)
    try:
        m = Machine(wine)
        hklm, hkcu = "HKLM\\" + KHR, "HKCU\\" + KHR

        r = wine.cli("runtime", "status")
        f.check(r.code == 1 and "  ! No active runtime is set at all" in r.out and
                "  64-bit apps : <unset>   [via nothing set]\n" in r.out, "status with nothing set", repr(r))

        # Activation of this install.
        r = wine.cli("runtime", "activate")
        f.check(r.code == 0 and r.out.startswith("Active OpenXR runtime set:\n  %s\n" % m.w["product"]),
                "activate this install", repr(r))
        f.check("  HKLM 32-bit view : ok\n" in r.out and "HKCU shadow" not in r.out, "activate: 32-bit ok, no shadow",
                repr(r))
        for view in (64, 32):
            f.check(query(wine, hklm, "ActiveRuntime", view) == m.w["product"], "activate: HKLM %d-bit" % view)
            f.check(query(wine, "HKLM\\" + AVAILABLE, m.w["product"], view) == "0x0",
                    "activate: AvailableRuntimes %d-bit" % view)
        f.check(query(wine, PRODUCT, "PrevActiveRuntime") is None, "activate over nothing records no previous")
        r = wine.cli("runtime", "status")
        f.check(r.code == 0 and "  Halvorn IS the active runtime for 64-bit apps.\n" in r.out, "status: ours", repr(r))

        # A manifest that calls itself Halvorn but loads another library is
        # not this install.
        r = wine.cli("runtime", "activate", m.w["impostor"])
        f.check(r.code == 0, "activate another manifest", repr(r))
        f.check(query(wine, PRODUCT, "PrevActiveRuntime") == m.w["product"], "activate records the replaced runtime")
        r = wine.cli("runtime", "status")
        f.check(r.code == 1 and "  Halvorn is NOT the active runtime for 64-bit apps.\n" in r.out and
                "  Another runtime holds the key." in r.out, "status: a namesake is not ours", repr(r))
        doc = wine.cli("runtime", "list", "--json", "--no-scan").json()
        by_path = {rt["manifest"]: rt for rt in doc["runtimes"]}
        f.check(by_path[m.w["impostor"]]["is_halvorn"] is False and by_path[m.w["product"]]["is_halvorn"] is True,
                "list: is_halvorn by library, not by name", repr(doc))

        # Activating what is already active keeps PrevActiveRuntime.
        wine.cli("runtime", "activate", m.w["impostor"])
        f.check(query(wine, PRODUCT, "PrevActiveRuntime") == m.w["product"], "re-activation keeps the previous")
        r = wine.cli("runtime", "restore")
        f.check(r.code == 0 and r.out.startswith("Restored the previous active OpenXR runtime:\n  %s\n" % m.w["product"]),
                "restore", repr(r))
        f.check(query(wine, hklm, "ActiveRuntime") == m.w["product"] and
                query(wine, hklm, "ActiveRuntime", 32) == m.w["product"], "restore writes both views")
        f.check(query(wine, PRODUCT, "PrevActiveRuntime") is None, "restore consumes PrevActiveRuntime")
        r = wine.cli("runtime", "restore")
        f.check(r.code == 1 and r.out == "Nothing to restore \u2014 no previous ActiveRuntime was recorded.\n",
                "a second restore has nothing", repr(r))

        # A per-user value shadows the machine one: activation removes it,
        # keeps it, and restore brings it back. (HKCU\Software is one key for
        # both views, as on Windows.)
        set_sz(wine, hkcu, "ActiveRuntime", m.w["impostor"], 64)
        r = wine.cli("runtime", "status")
        f.check("  ! HKCU shadows HKLM (64-bit)" in r.out and "[WINNER]" in r.out, "status: the shadow warning", repr(r))
        r = wine.cli("runtime", "activate")
        f.check(r.code == 0 and "  HKCU shadow      : cleared" in r.out, "activate clears the shadow", repr(r))
        f.check(query(wine, hkcu, "ActiveRuntime", 64) is None and query(wine, hkcu, "ActiveRuntime", 32) is None,
                "the per-user value is gone in both views")
        r = wine.cli("runtime", "restore")
        f.check(r.code == 0 and "Restored the previous per-user active OpenXR runtime" in r.out,
                "restore of the per-user value", repr(r))
        f.check(query(wine, hkcu, "ActiveRuntime", 64) == m.w["impostor"] and
                query(wine, hkcu, "ActiveRuntime", 32) == m.w["impostor"], "restore brings the per-user value back")
        f.check(query(wine, USER_SAVED, "PrevActiveRuntime") is None, "restore consumes the saved per-user value")
        f.check(query(wine, hklm, "ActiveRuntime") == m.w["product"], "the per-user restore leaves HKLM")
        delete(wine, hkcu, "ActiveRuntime", 64)

        # Refusals leave the registry as it was.
        for label, args, first in [
                ("a manifest whose library is missing", [m.w["broken"]],
                 "FAIL: %s declares a library that does not exist:\n      C:\\nowhere\\gone.dll\n" % m.w["broken"]),
                ("a manifest that does not exist", [m.w["install"] + "\\nope.json"],
                 "FAIL: no such manifest: %s\\nope.json\n" % m.w["install"])]:
            r = wine.cli("runtime", "activate", *args)
            f.check(r.code == 1 and r.out.startswith(first), "activate refuses %s" % label, repr(r))
            f.check(query(wine, hklm, "ActiveRuntime") == m.w["product"], "refused: %s leaves HKLM" % label)

        # A process that may not write HKLM.
        deny = {"HVN_CLI_TEST_DENY": "hklm"}
        r = wine.run(["runtime", "activate", m.w["impostor"]], env=deny, exe="cli_denied_writer.exe")
        f.check(r.code == 1 and r.out == "FAIL: cannot write HKLM ActiveRuntime \u2014 run from an ELEVATED terminal.\n",
                "activate denied", repr(r))
        f.check(query(wine, hklm, "ActiveRuntime") == m.w["product"], "denied activate leaves HKLM")
        r = wine.run(["runtime", "activate", m.w["impostor"]], env={"HVN_CLI_TEST_DENY": "hklm32"},
                     exe="cli_denied_writer.exe")
        f.check(r.code == 0 and "  HKLM 32-bit view : FAILED (32-bit apps may still use the old runtime)\n" in r.out,
                "activate with the 32-bit view denied", repr(r))
        r = wine.run(["runtime", "restore"], env=deny, exe="cli_denied_writer.exe")
        f.check(r.code == 1 and r.out.startswith("FAIL: cannot write HKLM ActiveRuntime"), "restore denied", repr(r))
        f.check(query(wine, PRODUCT, "PrevActiveRuntime") == m.w["product"], "denied restore keeps the previous")
        wine.cli("runtime", "restore")

        # The environment outranks both views for non-elevated processes.
        r = wine.cli("runtime", "status", env={"XR_RUNTIME_JSON": m.w["product"]})
        f.check("XR_RUNTIME_JSON (env)" in r.out and "   [WINNER]" in r.out.split("HKCU")[0] and
                "  ! XR_RUNTIME_JSON is set and overrides BOTH registry views.\n" in r.out,
                "status: the environment wins and is warned about", repr(r))

        # The list: sources, relative libraries, a runtime only in the 32-bit
        # AvailableRuntimes, values that need escaping, a value too long to read.
        odd = os.path.join(wine.scratch, "machine", "Odd", "odd.json")
        write(odd, b'{"runtime": {"name": "ev\\"il\\\\ \x01\x02\ttab' + b"x" * 60 +
              b'", "library_path": "odd.dll"}}')
        only32 = "C:\\Only32\\" + "sub\\" * 50 + "rt.json"
        set_sz(wine, "HKLM\\" + AVAILABLE, m.w["broken"], "", 64)
        wine.reg("add", "HKLM\\" + AVAILABLE, "/v", only32, "/t", "REG_DWORD", "/d", "0", "/f", "/reg:32")
        wine.reg("add", "HKCU\\" + AVAILABLE, "/v", win_path(odd), "/t", "REG_DWORD", "/d", "0", "/f")
        set_sz(wine, hklm, "ActiveRuntime", "C:\\" + "long\\" * 400 + "x.json", 32)
        r = wine.cli("runtime", "list", "--json", "--no-scan")
        try:
            doc = r.json()
        except ValueError as e:
            f.check(False, "runtime list --json parses (%s)" % e, repr(r))
            doc = None
        if doc is not None:
            f.check(doc.order == ["runtimes", "scanned", "scan_truncated"] and doc["scanned"] is False,
                    "list: keys and no scan", repr(doc))
            rows = {rt["manifest"]: rt for rt in doc["runtimes"]}
            f.check(all(rt.order == ["manifest", "name", "sources", "manifest_exists", "library_exists", "is_halvorn",
                                     "active_64", "active_32"] for rt in doc["runtimes"]), "list: runtime keys")
            f.check(rows.get(only32, {}).get("sources") == "registered (32)", "list: only in the 32-bit registry",
                    repr(rows.get(only32)))
            f.check(rows.get(m.w["product"], {}).get("sources") == "HKLM active, registered, registered (32), installed",
                    "list: sources of this install", repr(rows.get(m.w["product"])))
            p = rows.get(m.w["product"], {})
            f.check(p.get("library_exists") is True and p.get("active_64") is True and p.get("active_32") is False,
                    "list: relative '.\\' library and the active flags", repr(p))
            f.check(rows.get(m.w["impostor"], {}).get("library_exists") is True, "list: bare relative library")
            o = rows.get(win_path(odd), {})
            f.check(o.get("name") == 'ev"il\\ \x01\x02\ttab' + "x" * 60 and
                    o.get("sources", "").startswith("registered (user)"),
                    "list: a name with quotes and control characters round-trips", repr(o))
            f.check(not any(k.startswith("C:\\long") for k in rows), "list: an unreadably long value is absent")
        r = wine.cli("runtime", "list", "--no-scan")
        f.check(r.code == 0 and r.out.startswith("OpenXR runtimes on this machine (registry only, --no-scan):\n\n"),
                "list text", repr(r))
        f.check("       status   : BROKEN \u2014 library_path does not exist (C:\\nowhere\\gone.dll)\n" in r.out,
                "list text: a broken runtime", repr(r))
        f.check("   <- Halvorn\n" in r.out, "list text: this install marked", repr(r))

        # The sweep finds a runtime that never registered anywhere.
        program_data = os.path.join(wine.env["WINEPREFIX"], "drive_c", "ProgramData", "Vendor")
        write(os.path.join(program_data, "rt", "hidden_runtime.json"), manifest("Hidden", "hidden.dll"))
        write(os.path.join(program_data, "package.json"), manifest("NotARuntime", "x.dll"))
        write(os.path.join(program_data, "node_modules", "skipped_runtime.json"), manifest("Skipped", "x.dll"))
        r = wine.cli("runtime", "list", "--json")
        doc = r.json()
        rows = {rt["manifest"]: rt for rt in doc["runtimes"]}
        f.check(doc["scanned"] is True and
                rows.get("C:\\ProgramData\\Vendor\\rt\\hidden_runtime.json", {}).get("sources") == "disk",
                "the sweep finds an unregistered runtime", repr(r))
        f.check(not any(k.endswith("package.json") or "node_modules" in k for k in rows),
                "the sweep skips package.json and node_modules", repr(rows.keys()))
    finally:
        wine.close()
    f.finish()


if __name__ == "__main__":
    main(sys.argv[1])
