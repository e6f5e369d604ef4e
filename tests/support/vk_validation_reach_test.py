#!/usr/bin/env python3
"""Which programs the harness puts under the validation layer
(vk_validation_reaches_vulkan, scripts/vk-validation.sh): a program whose
image names vulkan-1.dll (narrow or UTF-16: our programs load it at run time),
or that imports a DLL beside it that names it; nothing else.

  vk_validation_reach_test.py CHECKOUT BIN
"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT, BIN = sys.argv[1], sys.argv[2]


def reaches(path):
    script = '. "$HVN_ROOT/scripts/vk-validation.sh"; vk_validation_reaches_vulkan "$1"'
    env = dict(os.environ, HVN_ROOT=ROOT)
    return subprocess.run(["sh", "-c", script, "sh", path], env=env).returncode == 0


def names_vulkan(path):
    with open(path, "rb") as f:
        data = f.read().lower()
    return b"vulkan-1" in data or "vulkan-1".encode("utf-16-le") in data


class Images(unittest.TestCase):
    def test_the_name_in_the_image(self):
        rows = [
            # (label, bytes, reaches)
            ("narrow name", b"MZ\0\0LoadLibraryA\0vulkan-1.dll\0", True),
            ("UTF-16 name", b"MZ\0\0" + "VULKAN-1.DLL".encode("utf-16-le"), True),
            ("another library", b"MZ\0\0d3d12.dll\0vulkan.dll\0", False),
            ("empty", b"", False),
        ]
        with tempfile.TemporaryDirectory() as d:
            for label, data, expected in rows:
                with self.subTest(label):
                    path = os.path.join(d, label.replace(" ", "_") + ".exe")
                    with open(path, "wb") as f:
                        f.write(data)
                    self.assertEqual(reaches(path), expected)
            self.assertFalse(reaches(os.path.join(d, "missing.exe")))


class BuiltPrograms(unittest.TestCase):
    """The build's own programs, one of each kind."""

    def program(self, name):
        path = os.path.join(BIN, name)
        if not os.path.isfile(path):
            self.skipTest("%s is not built" % name)
        return path

    def test_a_program_that_loads_vulkan_itself(self):
        self.assertTrue(reaches(self.program("hvn_vk_validation_probe.exe")))

    def test_a_program_that_reaches_vulkan_through_a_dll_it_imports(self):
        # SDL3.dll, beside it, loads Vulkan; the program's own image does not
        # name it.
        path = self.program("sdl_vulkan_bridges_test.exe")
        self.assertFalse(names_vulkan(path))
        self.assertTrue(reaches(path))

    def test_a_program_without_vulkan(self):
        path = self.program("hvn_fake_cli.exe")
        self.assertFalse(names_vulkan(path))
        self.assertFalse(reaches(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
