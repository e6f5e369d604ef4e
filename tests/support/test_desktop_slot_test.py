#!/usr/bin/env python3
"""scripts/test-desktop.sh: which desktop a test that owns the screen runs
on. ctest's slot (CTEST_RESOURCE_GROUP_0_DESKTOPS) comes from outside: only
"id:" and digits may name a desktop, any other value leaves the display and
prefix alone and takes the turn on the run's own desktop, and no value
reaches another variable or runs anything."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "test-desktop.sh")

# What the command sees: its display, prefix and mark, whether the run's own
# desktop is taken while it runs (flock -n fails), and then its own status.
PROBE = ('printf "%s\\n" "$DISPLAY" "$WINEPREFIX" "$HVN_TEST_DESKTOP"; '
         'if flock -n "$HOME_PREFIX/.halvorn-desktop-turn" true; then echo free; else echo held; fi; '
         'exit 3')


class Slots(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.home = os.path.join(self.dir, "prefix")
        os.mkdir(self.home)
        self.marker = os.path.join(self.dir, "ran")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_probe(self, slot, mark="1", extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HVN_", "CTEST_"))}
        env.update({
            "DISPLAY": ":1", "WINEPREFIX": self.home, "HOME_PREFIX": self.home,
            "HVN_TEST_DESKTOP": mark,
            "HVN_DESKTOP_1": ":11 /desktops/one", "HVN_DESKTOP_2": ":12 /desktops/two",
            # Names a value with another character than digits would reach.
            "HVN_DESKTOP_x": ":66 /desktops/hostile", "HVN_DESKTOP_": ":67 /desktops/empty",
            "PATHX": ":68 /desktops/path",
        })
        env.update(extra or {})
        if slot is not None:
            env["CTEST_RESOURCE_GROUP_0_DESKTOPS"] = slot
        r = subprocess.run(["sh", SCRIPT, "sh", "-c", PROBE], env=env, capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stdout.split("\n")[:4], r.stderr

    def test_a_slot_names_its_desktop(self):
        cases = [
            ("id:1,slots:1", ":11", "/desktops/one"),
            ("id:2,slots:1", ":12", "/desktops/two"),
            ("id:2", ":12", "/desktops/two"),
        ]
        for slot, display, prefix in cases:
            with self.subTest(slot=slot):
                rc, seen, _ = self.run_probe(slot)
                self.assertEqual(rc, 3)
                self.assertEqual(seen, [display, prefix, "given", "free"])

    def test_a_value_that_names_no_desktop_takes_the_turn(self):
        cases = [
            # (label, slot, whether a line says the value was not taken)
            ("letters", "id:x,slots:1", True),
            ("empty id", "id:,slots:1", True),
            ("another variable", "id:1PATHX", True),
            ("a path", "id:../../etc/passwd", True),
            ("a command", "id:$(touch {marker})", True),
            ("backquotes", "id:`touch {marker}`", True),
            ("a second statement", "id:1;touch {marker}", True),
            ("a space", "id:1 2,slots:1", True),
            ("a sign", "id:-1,slots:1", True),
            ("a newline", "id:1\nslots:1", True),
            ("no desktop of that number", "id:3,slots:1", True),
            ("leading zero", "id:01,slots:1", True),
            ("not first", "slots:1,id:1", True),
            ("no id", "1", True),
            ("unset", None, False),
            ("empty", "", False),
        ]
        for label, slot, said in cases:
            with self.subTest(label):
                if slot is not None:
                    slot = slot.replace("{marker}", self.marker)
                rc, seen, err = self.run_probe(slot)
                self.assertEqual(rc, 3)
                self.assertEqual(seen, [":1", self.home, "turn", "held"])
                self.assertEqual("names no test desktop" in err, said, err)
                self.assertFalse(os.path.exists(self.marker))

    def test_a_desktop_value_of_another_form_is_not_taken(self):
        cases = [
            ("no prefix", ":13"),
            ("no display", "/desktops/three"),
            ("a relative prefix", ":13 desktops/three"),
            ("empty", ""),
        ]
        for label, value in cases:
            with self.subTest(label):
                rc, seen, _ = self.run_probe("id:3,slots:1", extra={"HVN_DESKTOP_3": value})
                self.assertEqual(rc, 3)
                self.assertEqual(seen, [":1", self.home, "turn", "held"])

    def test_a_desktop_whose_x_server_ended_is_not_taken(self):
        # A process that has ended names a server that has gone; this
        # script's own process one that runs.
        gone = subprocess.Popen(["true"])
        gone.wait(timeout=60)
        cases = [
            # (label, the desktop's server pid, what the command sees, whether a line says so)
            ("running", str(os.getpid()), [":11", "/desktops/one", "given", "free"], False),
            ("ended", str(gone.pid), [":1", self.home, "turn", "held"], True),
            ("no pid given", None, [":11", "/desktops/one", "given", "free"], False),
            ("not a pid", "1;touch {marker}", [":11", "/desktops/one", "given", "free"], False),
        ]
        for label, pid, want, said in cases:
            with self.subTest(label):
                extra = {}
                if pid is not None:
                    extra["HVN_DESKTOP_XVFB_1"] = pid.replace("{marker}", self.marker)
                rc, seen, err = self.run_probe("id:1,slots:1", extra=extra)
                self.assertEqual(rc, 3)
                self.assertEqual(seen, want)
                self.assertEqual("X server of desktop 1 has ended" in err, said, err)
                self.assertNotIn("names no test desktop", err)
                self.assertFalse(os.path.exists(self.marker))

    def test_only_a_test_that_asks_is_moved_once(self):
        cases = [
            # (label, HVN_TEST_DESKTOP, what the command sees)
            ("not asked", "", [":1", self.home, "", "free"]),
            ("moved already", "given", [":1", self.home, "given", "free"]),
            ("turn taken already", "turn", [":1", self.home, "turn", "free"]),
        ]
        for label, mark, want in cases:
            with self.subTest(label):
                rc, seen, _ = self.run_probe("id:1,slots:1", mark=mark)
                self.assertEqual(rc, 3)
                self.assertEqual(seen, want)

    def test_no_command_is_refused(self):
        r = subprocess.run(["sh", SCRIPT], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
