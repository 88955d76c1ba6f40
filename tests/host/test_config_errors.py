"""Faulty configurations at start-up: the daemon reads on, reports and still
starts."""

import os
import re
import unittest

from kilnsandbox import KilnSandbox

# Each set of lines stands before the only portNo line: the daemon can only be
# reached on the sandbox's port when the file was read to its end.
FAULTY_FILES = {
    "unknown names and bad values": [
        "noSuchSetting 5", "simulation perhaps", "logLevel many", "maxCopies 3x",
        "imageFile /tmp/x", "maxStoreMBs 10", "   # not a comment", "simulation on",
    ],
    "odd syntax": [
        "=", "==value", "spoolDir", "#", "\t\t", "device. x", "device.z abc", "key\r",
        "statusPortNo 99999999999999999999", "maxOpenSessions AUTO",
    ],
    "long and binary lines": [
        "x" * 5000, "spoolDir " + "/a" * 1500, "\x01\x02\x7f\xff\xfe garbage \x00 here",
        "debug " + "%s%n%x" * 20,
    ],
}


class FaultyConfiguration(unittest.TestCase):
    def test_faulty_lines_are_skipped_and_the_file_is_read_to_its_end(self):
        for name, lines in FAULTY_FILES.items():
            with self.subTest(name), KilnSandbox() as box:
                port = box.port
                box.write_config({"portNo": None}, extra_lines=[*lines, f"portNo {port}"])
                box.start(["--fg"])
                box.wait_for_log(r"uid = ")
                with box.connect():
                    pass
                self.assertTrue(box.alive())

    def test_garbage_in_the_root_file_does_not_stop_the_start(self):
        with KilnSandbox(root_settings={"user": "no-such-user-here", "group": "no-such-group",
                                        "portNo": "1"}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"uid = ")
            self.assertTrue(box.alive())

    def test_empty_log_directory_is_reported_on_standard_output(self):
        with KilnSandbox(settings={"logDir": ""}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"logDir does not exist", source=box.stdout_text)
            with box.connect():
                pass
            self.assertTrue(box.alive())

    def test_load_failure_is_reported_on_standard_output_and_the_start_goes_on(self):
        # A configuration directory that does not exist: no file can be
        # written, the defaults stay in effect and the daemon goes on towards
        # the standard port; the report comes before that.
        with KilnSandbox() as box:
            missing = os.path.join(box.root, "no", "such", "dir")
            box.env["CONFIGDIR"] = missing
            box.start(["--fg"], wait=False)
            box.wait_for_log(r"^Config::load\(\): Cannot write password to " +
                             re.escape(os.path.join(missing, "password")) + "$",
                             source=box.stdout_text)
            self.assertTrue(box.alive())
            self.assertFalse(os.path.exists(missing))


if __name__ == "__main__":
    unittest.main()
