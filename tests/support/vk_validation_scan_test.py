#!/usr/bin/env python3
"""The validation scanner's rules (vk_validation_scan.py) on logs written in
the layer's own format (as Debian's layer 1.4.309 prints them under Wine)."""
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vk_validation_scan as scan  # noqa: E402

ACTIVE = """Validation Information: [ WARNING-CreateInstance-status-message ] | MessageID = 0x23dfd876
vkCreateInstance(): Khronos Validation Layer Active:
    Current Enables: VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT.
    Current Disables: None.

Objects: 1
    [0] VkInstance 0x55dab8452670

"""
ACTIVE_NO_SYNC = ACTIVE.replace("VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", "None")
CACHE_INFO = """Validation Information: [ WARNING-cache-file-error ] | MessageID = 0xb8515d13
vkCreateDevice(): Cannot open shader validation cache at /root/.cache/shader_validation_cache-0.bin for reading

"""
SIZE_ERROR = """Validation Error: [ VUID-VkBufferCreateInfo-size-00912 ] | MessageID = 0x7c54445e
vkCreateBuffer(): pCreateInfo->size is zero.
The Vulkan spec states: size must be greater than 0

"""
HAZARD = """Validation Error: [ SYNC-HAZARD-WRITE-AFTER-READ ] Object 0: handle = 0x1, type = VK_OBJECT_TYPE_QUEUE; | MessageID = 0x376bc9df
vkQueueSubmit(): Hazard WRITE_AFTER_READ for entry 0, VkCommandBuffer 0x2, Submitted access info

"""
WARN_VUID = """Validation Warning: [ VUID-vkCmdPipelineBarrier-dstStageMask-03937 ] | MessageID = 0x1
vkCmdPipelineBarrier(): a warning that names a rule

"""
WARN_HAZARD = """Validation Warning: [ SYNC-HAZARD-READ-AFTER-WRITE ] | MessageID = 0x2
vkCmdDraw(): a hazard reported as a warning

"""
WARN_OTHER = """Validation Warning: [ WARNING-unsupported-feature ] | MessageID = 0x3
vkCreateDevice(): a warning that names no rule

"""
PROGRAM = "[==========] 3 tests ran.\n"


def run(text, *args):
    out = io.StringIO()
    messages = scan.parse(text)
    layer = "optional" if "--optional" in args else "required"
    rc = scan.report(scan.verdict(messages), "", layer, "--expect-errors" in args, out)
    return rc, out.getvalue()


class Counting(unittest.TestCase):
    CASES = [
        # (label, log, errors, exit status)
        ("clean run", ACTIVE + CACHE_INFO + PROGRAM, 0, 0),
        ("an error", ACTIVE + SIZE_ERROR + PROGRAM, 1, 1),
        ("a hazard", ACTIVE + HAZARD, 1, 1),
        ("a warning naming a VUID", ACTIVE + WARN_VUID, 1, 1),
        ("a warning naming a hazard", ACTIVE + WARN_HAZARD, 1, 1),
        ("a warning naming neither", ACTIVE + WARN_OTHER, 0, 0),
        ("information only", ACTIVE + CACHE_INFO, 0, 0),
        ("every kind at once", ACTIVE + SIZE_ERROR + HAZARD + WARN_VUID + WARN_OTHER + CACHE_INFO, 3, 1),
        ("lines ending in CR LF", (ACTIVE + SIZE_ERROR).replace("\n", "\r\n"), 1, 1),
        ("a child process's layer after the first", ACTIVE + PROGRAM + ACTIVE + SIZE_ERROR, 1, 1),
    ]

    def test_cases(self):
        for label, log, errors, status in self.CASES:
            with self.subTest(label):
                rc, out = run(log)
                self.assertIn("validation: %d errors\n" % errors, out)
                self.assertEqual(rc, status)
                self.assertIn("Khronos Validation Layer Active, synchronization validation on", out)

    def test_each_error_is_listed_by_its_id(self):
        _rc, out = run(ACTIVE + SIZE_ERROR + HAZARD)
        self.assertIn("[ VUID-VkBufferCreateInfo-size-00912 ] vkCreateBuffer(): pCreateInfo->size is zero.", out)
        self.assertIn("[ SYNC-HAZARD-WRITE-AFTER-READ ]", out)


class TheLayer(unittest.TestCase):
    def test_a_required_layer_that_did_not_load_fails(self):
        rc, out = run(PROGRAM)
        self.assertEqual(rc, 1)
        self.assertIn("validation: the layer did not load", out)

    def test_an_optional_layer_may_be_absent(self):
        rc, out = run(PROGRAM, "--optional")
        self.assertEqual(rc, 0)
        self.assertIn("validation: no Vulkan instance was made, nothing was validated", out)
        self.assertNotIn("errors", out, "no count of a check that never ran")

    def test_synchronization_validation_must_be_on(self):
        for args in ((), ("--optional",)):
            rc, out = run(ACTIVE_NO_SYNC, *args)
            self.assertEqual(rc, 1, args)
            self.assertIn("synchronization validation OFF", out)


class NegativeControl(unittest.TestCase):
    def test_passes_only_on_an_error_the_layer_reported(self):
        self.assertEqual(run(ACTIVE + SIZE_ERROR, "--expect-errors")[0], 0)
        self.assertEqual(run(ACTIVE + CACHE_INFO, "--expect-errors")[0], 1)
        self.assertEqual(run(SIZE_ERROR.replace("Validation Error", "Other"), "--expect-errors")[0], 1)
        self.assertEqual(run(ACTIVE_NO_SYNC + SIZE_ERROR, "--expect-errors")[0], 1)


class ReportOnly(unittest.TestCase):
    def test_prints_the_errors_and_passes(self):
        out = io.StringIO()
        rc = scan.report(scan.verdict(scan.parse(ACTIVE + SIZE_ERROR)), "", "required", False, out, True)
        self.assertEqual(rc, 0)
        self.assertIn("validation: 1 errors", out.getvalue())
        self.assertIn("known and not mended yet", out.getvalue())


class NotOurs(unittest.TestCase):
    def setUp(self):
        self.saved = list(scan.NOT_OURS)
        scan.NOT_OURS[:] = [("VUID-VkBufferCreateInfo-size-00912", "pCreateInfo->size is zero", "a test entry")]

    def tearDown(self):
        scan.NOT_OURS[:] = self.saved

    def test_left_out_only_when_id_and_text_match(self):
        rc, out = run(ACTIVE + SIZE_ERROR)
        self.assertEqual(rc, 0)
        self.assertIn("validation: 0 errors", out)
        self.assertIn("1 messages about calls that are not ours left out", out)
        other_text = SIZE_ERROR.replace("pCreateInfo->size is zero", "pCreateInfo->size is wrong")
        self.assertEqual(run(ACTIVE + other_text)[0], 1)

    def test_the_programs_own_lines_are_not_part_of_a_message(self):
        # The filter's text appears only in a line the program printed after
        # a message with the same id.
        log = ACTIVE + SIZE_ERROR.replace("pCreateInfo->size is zero", "other") + "pCreateInfo->size is zero\n"
        rc, out = run(log)
        self.assertEqual(rc, 1)
        self.assertIn("validation: 1 errors", out)


class Files(unittest.TestCase):
    def test_an_unreadable_file_fails(self):
        self.assertEqual(scan.main(["/nonexistent/validation.log"]), 1)


class Record(unittest.TestCase):
    """The line each scan leaves for the run's count of validated programs."""

    def test_one_line_per_scan_with_what_it_found(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            rows = [
                # (label, log, arguments, line)
                ("one", ACTIVE + SIZE_ERROR + HAZARD, [], "one validated 2 fail"),
                ("two", PROGRAM, ["--layer", "optional"], "two no-instance 0 fail"),
                ("three", ACTIVE + PROGRAM, ["--layer", "optional"], "three validated 0 fail"),
                ("four", ACTIVE + SIZE_ERROR, ["--report-only"], "four validated 1 report"),
                ("five", ACTIVE + SIZE_ERROR, ["--expect-errors"], "five validated 1 expect-errors"),
            ]
            record = os.path.join(d, "records", "some_test")
            for label, log, args, _line in rows:
                path = os.path.join(d, label + ".log")
                with open(path, "w") as f:
                    f.write(log)
                saved = sys.stdout
                sys.stdout = io.StringIO()
                try:
                    scan.main(["--label", label, "--record", record] + args + [path])
                finally:
                    sys.stdout = saved
            with open(record) as f:
                self.assertEqual(f.read().splitlines(), [line for *_rest, line in rows])


if __name__ == "__main__":
    unittest.main()
