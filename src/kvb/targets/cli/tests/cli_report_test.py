"""info and selftest against the real system assembly in a Wine prefix of
the test's own: the 14 rows in order, the verdict and result codes of the
usual installation faults (no plug-in, no display record, a hijacked
ActiveRuntime, logical pixel sizes, malformed zone capabilities), and every
document parsing as JSON. Under the test platform DPI awareness and EDID are
limited, so the rows and texts are asserted, and a final code only where an
earlier rule cannot take it."""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

from cli_harness import Failures, WinePrefix, win_path

ROWS = ["instance", "system", "head_device", "active_plugin", "vendor_dp", "display_info", "display_dims",
        "dpi_awareness", "zone_caps", "gpu_topology", "vk_repaint_tier", "active_runtime", "input_providers",
        "rig_role"]
INFO_KEYS = ["runtime", "active_openxr_runtime", "plugin", "device", "rendering_modes", "display", "dpi_awareness",
             "dp_selection", "vk_repaint_tier", "gpu_topology", "input_providers", "rig_role", "zone_caps", "gpu",
             "performance"]
KHR = r"HKLM\Software\Khronos\OpenXR\1"
PRODUCT = r"HKLM\Software\Halvorn\Runtime"


def selftest(f, wine, label, env=None):
    return selftest_of(f, wine.cli("selftest", "--json", env=env), label)


def selftest_of(f, r, label):
    """Checks the result r of "selftest --json"."""
    try:
        doc = r.json()
    except ValueError as e:
        f.check(False, "%s: selftest --json parses (%s)" % (label, e), repr(r))
        return None, {}
    f.check(doc.order == ["checks", "dpi_awareness", "verdict", "result_code"], "%s: selftest keys" % label, repr(doc))
    f.check([c["name"] for c in doc["checks"]] == ROWS, "%s: the 14 rows in order" % label, repr(doc))
    f.check(r.code == doc["result_code"], "%s: exit code is the result code" % label, repr(r))
    f.check(doc["verdict"] == ("PASS" if doc["result_code"] == 0 else "FAIL"), "%s: verdict" % label, repr(doc))
    return doc, {c["name"]: c for c in doc["checks"]}


def info(f, wine, label, env=None):
    return info_of(f, wine.cli("info", "--json", env=env), label)


def info_of(f, r, label):
    """Checks the result r of "info --json"."""
    try:
        doc = r.json()
    except ValueError as e:
        f.check(False, "%s: info --json parses (%s)" % (label, e), repr(r))
        return None
    f.check(r.code == 0, "%s: info exits 0" % label, repr(r))
    expected = [k for k in INFO_KEYS if k != "rendering_modes" or doc.get("device") is not None]
    f.check(doc.order == expected, "%s: info keys in order" % label, repr(doc.order))
    return doc


def main(bin_dir):
    f = Failures()
    wine = WinePrefix(bin_dir, fresh=True)
    try:
        # No plug-in registered.
        doc, rows = selftest(f, wine, "no plug-in")
        if doc:
            # Without a plug-in the simulated-display builder cannot make a
            # head, so the system itself fails here (1); a head from another
            # builder would stop at the plug-in (2).
            f.check(doc["result_code"] in (1, 2) and not rows["active_plugin"]["ok"] and
                    rows["active_plugin"]["detail"] == "no active vendor plug-in", "no plug-in: fails", repr(doc))
            f.check(rows["active_runtime"]["ok"] and rows["active_runtime"]["detail"].startswith("ActiveRuntime is unset"),
                    "no plug-in: an unset ActiveRuntime passes", repr(rows["active_runtime"]))
        d = info(f, wine, "no plug-in")
        if d:
            f.check(d["plugin"] is None and d["display"] is None, "no plug-in: plugin and display are null", repr(d))
            f.check(d["runtime"] == {"description": "Halvorn Runtime (based on Pellux/KVB)", "git_tag": "v2.21.11",
                                     "plugin_abi_version": 5}, "info: runtime identity", repr(d["runtime"]))
            f.check(d["performance"].order == ["note", "user_file", "user_written", "levers"] and
                    len(d["performance"]["levers"]) == 6, "info: the performance object", repr(d["performance"]))
            f.check(d["zone_caps"]["probed"] is False and d["zone_caps"]["note"] == "not evaluated",
                    "no plug-in: probe objects still there", repr(d["zone_caps"]))
        r = wine.cli("info")
        f.check(r.out.rstrip("\n").splitlines()[-1].startswith("\t") and " :: DP selection" not in r.out,
                "no plug-in: the text report ends after the display processor lines", repr(r))

        # The simulated display, as the main job registers it.
        wine.register_dp("sim-display", "Halvorn-DorEvodova.dll")
        doc, rows = selftest(f, wine, "sim display")
        if doc:
            for name in ["instance", "system", "head_device", "active_plugin", "display_info", "vendor_dp"]:
                f.check(rows[name]["ok"], "sim display: row %s passes" % name, repr(rows[name]))
            f.check(rows["active_plugin"]["detail"].startswith("id='sim-display' "), "sim display: plug-in row",
                    repr(rows["active_plugin"]))
            f.check(rows["vendor_dp"]["detail"].startswith("no better-ranked plug-in failed to load"),
                    "sim display: vendor row", repr(rows["vendor_dp"]))
            dpi_ok = rows["dpi_awareness"]["ok"]
            f.check(dpi_ok or doc["result_code"] in (6, 7), "sim display: DPI rule", repr(doc))
        # The cases below check what each command prints and answers, so they
        # share one process of the batch build; the exit code of the real
        # program is checked above.
        r_info, r_selftest, r_probe, r_test = wine.cli_batch([
            (["info", "--json"], None), (["selftest"], None), (["probe"], None), (["test"], None)])
        d = info_of(f, r_info, "sim display")
        if d:
            f.check(d["plugin"] is not None and d["plugin"]["id"] == "sim-display" and d["device"] is not None and
                    len(d["rendering_modes"]) >= 1, "sim display: plug-in, device and modes", repr(d))
            f.check(d["display"] is not None and d["display"]["pixel_width"] > 0, "sim display: display record", repr(d))
        r = r_selftest
        f.check(r.out.startswith(" :: Halvorn CLI self-test (headless, no compositor)\n") and
                (" :: SELF-TEST PASSED\n" in r.out or " :: SELF-TEST FAILED (rc=%d)\n" % r.code in r.out),
                "selftest text", repr(r))
        r = r_probe
        f.check(r.code == 0 and " :: Regular built in drivers\n" in r.out and r.out.endswith(" :: Exiting '0'\n"),
                "probe with a display plug-in", repr(r))
        r = r_test
        f.check(r.code == 0 and " :: Listing role assignments!\n" in r.out and "\thead:                " in r.out and
                "\thead:                <none>" not in r.out and r.out.endswith(" :: Exiting '0'\n"),
                "test with a display plug-in", repr(r))
        # The haptic test fires only with both hand roles filled; its verdict
        # follows what it reports. Each run fires for its whole duration, so
        # the runs (separate processes reading nothing another one writes)
        # go at once.
        durations = ["1", "0", "301", "five"]
        with ThreadPoolExecutor(max_workers=len(durations)) as pool:
            runs = list(pool.map(lambda s: wine.cli("input", "haptic-test", s), durations))
        r = runs[0]
        f.check(r.out.startswith("Firing haptics on the hand-role devices for 1 s (2 Hz)...\n") and
                ("fired 0 haptic" in r.out) == (r.code == 1), "haptic test verdict", repr(r))
        for seconds, r in zip(durations[1:], runs[1:]):
            f.check(r.out.startswith("Firing haptics on the hand-role devices for 5 s (2 Hz)...\n"),
                    "haptic test with %r runs for 5 s" % seconds, repr(r))
        wine.unregister_dp("sim-display")

        # A plug-in whose behaviour the test chooses.
        wine.register_dp("test_display", "test_display_plugin.dll")
        base = {"HVN_TEST_DP_PANEL": "1920x1080"}
        cases = [
            ("no display record", {"HVN_TEST_DP_DECLINE_INFO": "1"}, 3, "display_info", False,
             "get_display_info missing/false"),
            ("a logical size at 150 %", {"HVN_TEST_DP_PANEL": "1280x720"}, 6, "display_dims", False,
             "exactly 150% scaling, i.e. LOGICAL coordinates"),
            ("a size that is no mode", {"HVN_TEST_DP_PANEL": "3840x2160"}, 6, "display_dims", False,
             "reported 3840x2160 px but"),
            ("malformed zone capabilities", {"HVN_TEST_DP_ZONE_CAPS": "1,0,4,0,1"}, 4, "zone_caps", False,
             "MALFORMED caps: supported=1 grid=0x4"),
            ("valid zone capabilities", {"HVN_TEST_DP_ZONE_CAPS": "0,0,0,1,4"}, None, "zone_caps", True, ""),
        ]
        # The kill switch of the split, read by the compositors' own rule: the
        # first letters 0, f, n (either case) and the words off, OFF, Off.
        switch_cases = [("no", True), ("0", True), ("OFF", True), ("Off", True), ("false", True), ("1", False),
                        ("on", False), ("oFF", False)]
        # The cases of both tables differ only in their environment, so they
        # share a process of the batch build; except that the test plug-in
        # reads its zone capabilities switch once, when the process first
        # loads it, so each case setting it has a process of its own.
        pairs = [[(args, dict(base, **env)) for args in (["selftest", "--json"], ["info", "--json"])]
                 for _, env, _, _, _, _ in cases]
        own = [n for n, c in enumerate(cases) if "HVN_TEST_DP_ZONE_CAPS" in c[1]]
        shared = [n for n in range(len(cases)) if n not in own]
        runs = wine.cli_batch([run for n in shared for run in pairs[n]] +
                              [(["info", "--json"], dict(base, HVN_WEAVE_ON_SCANOUT=value)) for value, _ in switch_cases])
        results = {n: runs[2 * i:2 * i + 2] for i, n in enumerate(shared)}
        switch_runs = runs[2 * len(shared):]
        for n in own:
            results[n] = wine.cli_batch(pairs[n])
        for n, (label, env, code, row, ok, text) in enumerate(cases):
            doc, rows = selftest_of(f, results[n][0], label)
            info_of(f, results[n][1], label)
            if not doc:
                continue
            if code is not None:
                f.check(doc["result_code"] == code, "%s: result %d" % (label, code), repr(doc))
            f.check(rows[row]["ok"] == ok and text in rows[row]["detail"], "%s: row %s" % (label, row), repr(rows[row]))

        for n, (value, killed) in enumerate(switch_cases):
            d = info_of(f, switch_runs[n], "HVN_WEAVE_ON_SCANOUT=%s" % value)
            if d:
                split = d["gpu_topology"]["service_split"]
                f.check(split.startswith("service split: KILLED") == killed and
                        d["gpu"]["split"]["weave_on_scanout"] == value and
                        d["gpu"]["split"]["weave_on_scanout_source"] == "env",
                        "HVN_WEAVE_ON_SCANOUT=%s: killed=%s" % (value, killed), split)

        # The queue-lock layer's registration.
        layers = r"HKLM\Software\Khronos\Vulkan\ExplicitLayers"
        folder = os.path.join(wine.scratch, "layer")
        os.makedirs(folder)
        with open(os.path.join(folder, "hvn_layer.dll"), "wb") as fh:
            fh.write(b"MZ")
        layer_cases = [
            ("other letter case, bare library name", "VKLAYER_HVN_QUEUE_LOCK.JSON", "hvn_layer.dll", 0,
             "registered but library_path 'hvn_layer.dll' has no directory separator"),
            ("reachable", "VkLayer_HVN_queue_lock.json", ".\\\\hvn_layer.dll", 0,
             "VK_LAYER_HVN_queue_lock reachable (%s)" % win_path(os.path.join(folder, "hvn_layer.dll"))),
            ("disabled", "VkLayer_HVN_queue_lock.json", ".\\\\hvn_layer.dll", 1,
             "registered and present but DISABLED (ExplicitLayers value is non-zero): "),
            ("missing library", "VkLayer_HVN_queue_lock.json", ".\\\\gone.dll", 0,
             "registered but the layer DLL is MISSING: "),
            ("missing manifest", "nowhere_VkLayer_HVN_queue_lock.json", None, 0,
             "registered but the manifest is MISSING: "),
        ]
        # Each case's registration goes in with the removal of the one before
        # (one registry import, one process), so only one is ever registered.
        full_layers = layers.replace("HKLM\\", "HKEY_LOCAL_MACHINE\\", 1)
        previous = []
        for label, name, library, dword, note in layer_cases:
            path = os.path.join(folder, name)
            if library is not None:
                with open(path, "w") as fh:
                    fh.write('{"file_format_version": "1.0.0", "layer": {"name": "VK_LAYER_HVN_queue_lock", '
                             '"library_path": "%s"}}' % library)
            wine.reg_import(previous + [(full_layers, win_path(path), dword)])
            d = info(f, wine, "layer: %s" % label, base)
            if d:
                vk = d["vk_repaint_tier"]
                f.check(vk["note"].startswith(note) and vk["registered"] is True and
                        vk["enabled"] == (dword == 0), "layer: %s" % label, repr(vk))
            previous = [(full_layers, win_path(path), None)]
            if library is not None:
                os.remove(path)

        # ActiveRuntime held by another runtime than this install.
        wine.reg_import(previous + [
            (PRODUCT.replace("HKLM\\", "HKEY_LOCAL_MACHINE\\", 1), "InstallPath", "C:\\Program Files\\Halvorn\\Runtime"),
            (KHR.replace("HKLM\\", "HKEY_LOCAL_MACHINE\\", 1), "ActiveRuntime", "C:\\Other\\other.json")])
        f.check(wine.reg_query(layers, previous[0][1]) is None and wine.reg_query(KHR, "ActiveRuntime") ==
                "C:\\Other\\other.json", "the import removed the last layer registration and set ActiveRuntime")
        doc, rows = selftest(f, wine, "hijacked", base)
        if doc:
            f.check(not rows["active_runtime"]["ok"] and rows["active_runtime"]["detail"] ==
                    "HIJACKED \u2014 apps resolve to 'C:\\Other\\other.json', not this install. Fix (elevated): "
                    "halvorn-cli runtime activate", "hijacked: the row", repr(rows["active_runtime"]))
            f.check(doc["result_code"] == (9 if rows["dpi_awareness"]["ok"] else 7), "hijacked: result code", repr(doc))
        wine.reg("add", KHR, "/v", "ActiveRuntime", "/t", "REG_SZ", "/d",
                 "c:\\program files\\halvorn\\runtime\\HALVORN_WIN64.JSON", "/f")
        doc, rows = selftest(f, wine, "this install", base)
        if doc:
            f.check(rows["active_runtime"]["ok"] and rows["active_runtime"]["detail"].endswith(" (this install)"),
                    "this install in other letter case passes", repr(rows["active_runtime"]))
        wine.reg("delete", PRODUCT, "/v", "InstallPath", "/f")
        doc, rows = selftest(f, wine, "no install path", base)
        if doc:
            f.check(rows["active_runtime"]["ok"] and rows["active_runtime"]["detail"].endswith(
                "(not evaluated \u2014 no installed Halvorn to compare against)"), "no InstallPath passes",
                repr(rows["active_runtime"]))
    finally:
        wine.close()
    f.finish()


if __name__ == "__main__":
    main(sys.argv[1])
