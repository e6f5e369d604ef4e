"""The levers: the per-user performance settings file (content, "_written",
sources, the OUTRANKS note, other keys kept, a corrupt file, concurrent
writers) and the machine-wide PreferredPlugin override, in a Wine prefix of
the test's own."""

import datetime
import json
import os
import subprocess
import sys

from cli_harness import Failures, WinePrefix, win_path

LEVERS = ["HVN_D3D_FORCE_GPU", "HVN_VK_FORCE_GPU", "HVN_WEAVE_ON_SCANOUT", "HVN_WEAVE_REPAINT",
          "HVN_FRAME_WITNESS", "HVN_FRAME_STAGE_TIMING"]
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
SETTINGS_KEY = r"HKLM\Software\Halvorn\Settings"
DP_KEY = r"HKLM\Software\Halvorn\DisplayProcessors"


def read_settings(path):
    with open(path, "rb") as fh:
        return json.loads(fh.read().decode("utf-8"))


def levers_of(doc):
    return {row["name"]: (row["value"], row["source"]) for row in doc["levers"]}


def round_value(name, round_no):
    """A value the lever takes, different from the previous round's."""
    if name.endswith("_FORCE_GPU"):
        return str(round_no + 1)
    if name == "HVN_FRAME_WITNESS":
        return str(round_no + 10)
    return "01"[round_no % 2]


def perf_tests(f, wine):
    lad = os.path.join(wine.scratch, "lad")
    os.makedirs(lad)
    # The user's local application data folder is the test's own in this
    # prefix (Wine sets LOCALAPPDATA itself in every process).
    wine.reg("add", SHELL_FOLDERS, "/v", "Local AppData", "/t", "REG_SZ", "/d", win_path(lad), "/f")
    env = {}
    settings = os.path.join(lad, "Halvorn", "settings.json")
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")

    # Commands that only read share one process of the batch build.
    r_path, r_json, r_text = wine.cli_batch([(["perf", "path"], env), (["perf", "list", "--json"], env),
                                             (["perf", "list"], env)])
    r = r_path
    f.check(r.code == 0 and r.out == win_path(settings) + "\n", "perf path names the per-user file", repr(r))

    r = r_json
    doc = r.json()
    f.check(doc.order == ["user_file", "user_written", "levers"], "perf list --json: keys in order", repr(r))
    f.check(doc["user_written"] is None, "perf list --json: nothing written yet", repr(r))
    f.check([row["name"] for row in doc["levers"]] == LEVERS, "perf list --json: the six levers in order", repr(r))
    f.check(all(row.order == ["name", "value", "source"] for row in doc["levers"]), "perf list --json: lever keys")
    f.check(all(v == (None, "default") for v in levers_of(doc).values()), "perf list --json: all default", repr(r))
    r = r_text
    f.check("  (not written yet)" in r.out, "perf list: says the store is not written yet", repr(r))

    r = wine.cli("perf", "set", "HVN_FRAME_WITNESS", "1", env=env)
    f.check(r.code == 0 and r.out.startswith("HVN_FRAME_WITNESS = 1 (per-user store).\n") and "NOTE" not in r.out,
            "perf set: written without a note", repr(r))
    content = read_settings(settings)
    f.check(content == {"HVN_FRAME_WITNESS": "1", "_written": today}, "perf set: file content and date", repr(content))
    r = wine.cli("perf", "list", "--json", env=env)
    doc = r.json()
    f.check(levers_of(doc)["HVN_FRAME_WITNESS"] == ("1", "user"), "perf list: the user value", repr(r))
    f.check(doc["user_written"] == today, "perf list: the written date", repr(r))

    # Sources: the machine key below the user file, the environment above both.
    wine.reg("add", SETTINGS_KEY, "/v", "HVN_WEAVE_REPAINT", "/t", "REG_SZ", "/d", "machine-value", "/f")
    wine.reg("add", SETTINGS_KEY, "/v", "HVN_FRAME_WITNESS", "/t", "REG_SZ", "/d", "machine-witness", "/f")
    r_json, r_text = wine.cli_batch([(["perf", "list", "--json"], dict(env, HVN_VK_FORCE_GPU="scanout")),
                                     (["perf", "list"], dict(env, HVN_VK_FORCE_GPU="scanout"))])
    r = r_json
    levers = levers_of(r.json())
    for name, expected in [("HVN_WEAVE_REPAINT", ("machine-value", "machine")),
                           ("HVN_FRAME_WITNESS", ("1", "user")),
                           ("HVN_VK_FORCE_GPU", ("scanout", "env")),
                           ("HVN_D3D_FORCE_GPU", (None, "default"))]:
        f.check(levers[name] == expected, "perf list source of %s" % name, repr(levers))
    r = r_text
    f.check("\tHVN_VK_FORCE_GPU         = scanout      [env]\n" in r.out, "perf list text: env row", repr(r))
    f.check(r.out.endswith("\t(env outranks the stores, so a lever sourced 'env' ignores what is stored.)\n"),
            "perf list text: the closing note", repr(r))

    # A lever also in the tool's own environment: written, with the note.
    r = wine.cli("perf", "set", "HVN_WEAVE_ON_SCANOUT", "0", env=dict(env, HVN_WEAVE_ON_SCANOUT="1"))
    f.check(r.code == 0 and "NOTE: this process's environment sets HVN_WEAVE_ON_SCANOUT, which OUTRANKS the store" in
            r.out, "perf set: the OUTRANKS note", repr(r))
    f.check(read_settings(settings).get("HVN_WEAVE_ON_SCANOUT") == "0", "perf set under env: still written")
    r = wine.cli("perf", "list", "--json", env=dict(env, HVN_WEAVE_ON_SCANOUT="1"))
    f.check(levers_of(r.json())["HVN_WEAVE_ON_SCANOUT"] == ("1", "env"), "perf list keeps the env value", repr(r))

    for label, args, first in [
            ("other letter case", ["perf", "set", "hvn_frame_witness", "1"],
             "FAIL: 'hvn_frame_witness' is not a settable performance option.\nSettable options (halvorn-cli perf list):\n"
             + "".join("  %s\n" % n for n in LEVERS)),
            ("not a lever", ["perf", "set", "KVB_LOG", "trace"], "FAIL: 'KVB_LOG' is not a settable performance option.\n"),
            ("reset of a non-lever", ["perf", "reset", "KVB_LOG"], "FAIL: 'KVB_LOG' is not a settable performance option.\n")]:
        before = read_settings(settings)
        r = wine.cli(*args, env=env)
        f.check(r.code == 1 and r.out.startswith(first), "refused: %s" % label, repr(r))
        f.check(read_settings(settings) == before, "refused: %s leaves the file" % label)
    r = wine.cli("perf", "reset", "KVB_LOG", env=env)
    f.check("Settable options" not in r.out, "perf reset of a non-lever does not list the levers", repr(r))

    # Values no reader takes are refused with the reason and leave the file.
    for label, name, value, reason in [
            ("NaN", "HVN_FRAME_WITNESS", "NaN", "a whole number of seconds 0..60"),
            ("5,000 digits", "HVN_D3D_FORCE_GPU", "9" * 5000, "an adapter index 0..63"),
            ("text for a switch", "HVN_WEAVE_REPAINT", "maybe", "'0', '1', 'true', 'false'")]:
        before = read_settings(settings)
        r = wine.cli("perf", "set", name, value, env=env)
        f.check(r.code == 1 and r.out.startswith("FAIL: '%s" % value[:64]) and
                ("is not a value of %s: it takes" % name) in r.out and reason in r.out and len(r.out) < 400,
                "perf set refuses %s" % label, repr(r)[:600])
        f.check(read_settings(settings) == before, "perf set of %s leaves the file" % label)

    # Single-lever writes keep every other key; the full reset drops them all.
    content = read_settings(settings)
    content["custom_key"] = "kept"
    with open(settings, "w") as fh:
        json.dump(content, fh)
    r = wine.cli("perf", "reset", "HVN_FRAME_WITNESS", env=env)
    after = read_settings(settings)
    f.check(r.code == 0 and r.out.startswith("HVN_FRAME_WITNESS cleared.\n"), "perf reset <name>", repr(r))
    f.check("HVN_FRAME_WITNESS" not in after and after.get("custom_key") == "kept" and
            after.get("HVN_WEAVE_ON_SCANOUT") == "0", "perf reset <name> keeps the other keys", repr(after))
    r = wine.cli("perf", "reset", env=env)
    f.check(r.code == 0 and r.out.startswith("All performance settings cleared"), "perf reset", repr(r))
    f.check(read_settings(settings) == {"_written": today}, "perf reset leaves only the date", repr(read_settings(settings)))

    # A corrupt file reads as empty and the next write replaces it whole.
    with open(settings, "wb") as fh:
        fh.write(b'{"HVN_FRAME_WITNESS": "1", tor')
    r = wine.cli("perf", "list", "--json", env=env)
    f.check(levers_of(r.json())["HVN_FRAME_WITNESS"] == ("machine-witness", "machine"), "corrupt file reads as empty",
            repr(r))
    r = wine.cli("perf", "set", "HVN_D3D_FORCE_GPU", "dgpu", env=env)
    f.check(r.code == 0 and read_settings(settings) == {"HVN_D3D_FORCE_GPU": "dgpu", "_written": today},
            "a write after a corrupt file", repr(r))

    # Writers at once: each lever written by its own process survives, and
    # the file is never left torn.
    e = dict(wine.env)
    exe = os.path.join(wine.bin_dir, "halvorn-cli.exe")
    for round_no in range(4):
        procs = []
        for i, name in enumerate(LEVERS[1:]):
            procs.append(subprocess.Popen(["wine", exe, "perf", "set", name, round_value(name, round_no)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e))
        codes = []
        for p in procs:
            try:
                codes.append(p.wait(timeout=120))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(-999)
        content = read_settings(settings)
        expected = {name: round_value(name, round_no) for name in LEVERS[1:]}
        f.check(codes == [0] * len(procs), "writers round %d: every writer succeeded" % round_no, repr(codes))
        f.check({k: content.get(k) for k in expected} == expected and content.get("HVN_D3D_FORCE_GPU") == "dgpu",
                "writers round %d: no lever lost" % round_no, repr(content))
    leftovers = [n for n in os.listdir(os.path.dirname(settings)) if n != "settings.json"]
    f.check(leftovers == [], "no temporary files left beside the settings file", repr(leftovers))


def dp_tests(f, wine):
    r_json, r_text = wine.cli_batch([(["dp", "list", "--json"], None), (["dp", "list"], None)])
    r = r_json
    f.check(r.code == 0 and r.json() == {"preferred": None, "plugins": []}, "dp list --json with nothing registered",
            repr(r))
    r = r_text
    f.check("\t(none \u2014 discovery root absent or empty)\n" in r.out, "dp list text with nothing registered", repr(r))

    # A reset with neither the key nor the value is a success.
    r = wine.cli("dp", "reset")
    f.check(r.code == 0 and r.out.startswith("PreferredPlugin override cleared"), "dp reset without a key", repr(r))

    wine.register_dp("test_display", "test_display_plugin.dll", probe_order=20)
    wine.register_dp("sim-display", "Halvorn-DorEvodova.dll", probe_order=10)

    r = wine.cli("dp", "list", "--json")
    doc = r.json()
    f.check([p["id"] for p in doc["plugins"]] == ["sim-display", "test_display"], "dp list in discovery order", repr(r))
    f.check(doc["plugins"][0].order == ["id", "display_name", "vendor", "version", "probe_order", "binary_path",
                                       "active", "preferred"], "dp list: plug-in keys in order", repr(r))
    f.check([p["active"] for p in doc["plugins"]] == [True, False], "dp list: lowest ProbeOrder active", repr(r))
    f.check(doc["plugins"][0]["binary_path"].endswith("\\Halvorn-DorEvodova.dll"), "dp list: binary path", repr(r))

    r = wine.cli("dp", "use", "test_display")
    f.check(r.code == 0 and r.out.startswith("PreferredPlugin set to 'test_display'.\n"), "dp use", repr(r))
    f.check(wine.reg_query(DP_KEY, "PreferredPlugin") == "test_display", "dp use writes PreferredPlugin")
    doc = wine.cli("dp", "list", "--json").json()
    f.check(doc["preferred"] == "test_display" and [p["active"] for p in doc["plugins"]] == [False, True] and
            [p["preferred"] for p in doc["plugins"]] == [False, True], "dp list follows the override", repr(doc))

    # The empty id is refused and the override stays.
    r = wine.cli("dp", "use", "")
    f.check(r.code == 1 and wine.reg_query(DP_KEY, "PreferredPlugin") == "test_display",
            "dp use '' is refused and keeps the override", repr(r))

    # An id that is no id (a path, a long one) is refused and the override stays.
    for label, bad in [("a path", "..\\..\\..\\evil"), ("64 characters", "a" * 64), ("a blank", "a b")]:
        r = wine.cli("dp", "use", bad)
        f.check(r.code == 1 and r.out.startswith("FAIL: '") and "is not a display-processor id" in r.out and
                wine.reg_query(DP_KEY, "PreferredPlugin") == "test_display", "dp use refuses %s" % label, repr(r))

    r_use, r_list = wine.cli_batch([(["dp", "use", "no-such-plugin"], None), (["dp", "list"], None)])
    r = r_use
    f.check(r.code == 0, "dp use does not check the id", repr(r))
    r = r_list
    f.check("\t* " + " " * 11 + " id='sim-display'" in r.out and "[preferred]" not in r.out,
            "an override naming nothing: lowest ProbeOrder marked, nothing preferred", repr(r))

    labels = ["with the value", "without it"]
    for label, r in zip(labels, wine.cli_batch([(["dp", "reset"], None)] * len(labels))):
        f.check(r.code == 0 and r.out.startswith("PreferredPlugin override cleared"), "dp reset %s" % label, repr(r))
    f.check(wine.reg_query(DP_KEY, "PreferredPlugin") is None, "dp reset deletes PreferredPlugin")
    f.check(wine.cli("dp", "list", "--json").json()["preferred"] is None, "dp list after reset")


def main(bin_dir):
    f = Failures()
    wine = WinePrefix(bin_dir, fresh=True)
    try:
        perf_tests(f, wine)
        dp_tests(f, wine)
    finally:
        wine.close()
    f.finish()


if __name__ == "__main__":
    main(sys.argv[1])
