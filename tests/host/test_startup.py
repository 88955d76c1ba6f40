"""Start-up of the daemon: command line, banner, identity, pid file, default
files, background mode and the accept loop."""

import grp
import os
import pwd
import re
import socket
import time
import unittest

from kilnsandbox import KilnSandbox, parse_log

BANNER = re.compile(r"^\d{6} T(\d{5,}) L1 \*\*\* Kilnserver Pro 2\.6\.91b, "
                    r"\d{4}-\d\d-\d\d \d\d:\d\d$", re.M)

USAGE_TAIL = ("\t--config=FILE\tthe configuration file to use\n"
              "\t--fg\t\tdo not go to the background\n"
              "\t--stdout\twrite the log to stdout\n"
              "\n")


def unprivileged_account():
    for user in ("nobody", "daemon"):
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            continue
        if entry.pw_uid != 0:
            return user, grp.getgrgid(entry.pw_gid).gr_name
    return None


NOBODY = unprivileged_account()


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split(":", 1)[1].strip()
    return None


class UsageText(unittest.TestCase):
    def test_any_other_argument_prints_usage_without_loading_the_configuration(self):
        with KilnSandbox(write_config=False) as box:
            before = sorted(os.listdir(box.config_dir))
            for args in (["-h"], ["--fg", "--help"], ["--config"], ["--stdout", "x"]):
                with self.subTest(args=args):
                    result = box.run(args, argv0="/some/where/kilnserver")
                    self.assertEqual(result.returncode, 0)
                    lines = result.stdout.split("\n")
                    self.assertEqual(lines[0], "Kilnserver Pro 2.6.91b")
                    self.assertTrue(lines[1], "a notice line follows the banner")
                    self.assertEqual("\n".join(lines[2:]),
                                     "Usage: /some/where/kilnserver [options]\n" + USAGE_TAIL)
            # Loading would have written the default files.
            self.assertEqual(sorted(os.listdir(box.config_dir)), before)
            self.assertFalse(os.path.exists(box.pid_file))


class ForegroundStart(unittest.TestCase):
    def test_banner_identity_pid_file_and_process_state(self):
        with KilnSandbox() as box:
            box.start(["--fg"])
            log = box.wait_for_log(r"uid = \d+.*$").string
            self.assertRegex(log, BANNER)
            uid, euid, gid, egid = os.getuid(), os.geteuid(), os.getgid(), os.getegid()
            self.assertIn(f"uid = {uid}, euid = {euid}, gid = {gid}, egid = {egid}", log)
            entries = parse_log(log)
            banner_at = next(i for i, (_, text) in enumerate(entries) if text.startswith("*** "))
            self.assertTrue(entries[banner_at + 1][1].startswith("uid = "),
                            "the identity line follows the banner")

            with open(box.pid_file) as f:
                self.assertEqual(f.read(), f"{box.pid}\n")
            self.assertEqual(proc_status(box.pid, "Umask"), "0077")
            # The daemon runs as the configured user and group (the current ones).
            self.assertEqual(proc_status(box.pid, "Uid").split()[:2], [str(uid), str(euid)])
            self.assertEqual(box.stop(), 0)

    def test_stdout_option_logs_to_standard_output(self):
        with KilnSandbox() as box:
            box.start(["--fg", "--stdout"])
            box.wait_for_log(r"uid = \d+", source=box.stdout_text)
            self.assertRegex(box.stdout_text(), BANNER)
            self.assertNotIn("*** Kilnserver", box.log_text())

    def test_pid_file_in_a_missing_directory_is_skipped_silently(self):
        with KilnSandbox() as box:
            box.env["pidFile"] = os.path.join(box.root, "no", "such", "dir", "kiln.pid")
            box.start(["--fg"])
            box.wait_for_log(r"uid = ")
            self.assertEqual(box.stdout_text(), "")
            self.assertFalse(os.path.exists(box.env["pidFile"]))

    def test_accepted_connections_are_counted_in_the_log(self):
        with KilnSandbox(settings={"logLevel": 5}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"L4 Connection \d+ accepted")
            first = box.log_text().count(" accepted")
            for _ in range(3):
                with socket.create_connection(("127.0.0.1", box.port), timeout=5):
                    pass
            box.wait_for_log(rf"L4 Connection {first + 3} accepted")
            self.assertIn("waiting for request...", box.log_text())
            self.assertTrue(box.alive())


@unittest.skipUnless(os.geteuid() == 0 and NOBODY, "needs root and an unprivileged account")
class PrivilegeSwitch(unittest.TestCase):
    def test_root_switches_to_the_configured_user_and_group(self):
        user, group = NOBODY
        uid, gid = pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid
        with KilnSandbox(root_settings={"user": user, "group": group}) as box:
            for path in (box.log_dir, box.spool_dir, box.projects_dir, box.config_dir):
                os.chown(path, uid, gid)
            # A log file left by an earlier run as root is handed over too.
            with open(box.log_path(), "w") as f:
                f.write("earlier\n")
            box.start(["--fg"])
            log = box.wait_for_log(r"uid = .*$").string
            self.assertIn(f"uid = {uid}, euid = {uid}, gid = {gid}, egid = {gid}", log)
            self.assertTrue(log.startswith("earlier\n"))
            self.assertEqual(os.stat(box.log_path()).st_uid, uid)
            self.assertEqual(proc_status(box.pid, "Uid").split(), [str(uid)] * 4)
            self.assertEqual(proc_status(box.pid, "Gid").split(), [str(gid)] * 4)
            self.assertEqual(proc_status(box.pid, "Groups").split(), [str(gid)])
            # The port was bound before the switch and is served after it.
            with box.connect():
                pass


class BackgroundStart(unittest.TestCase):
    def test_parent_ends_at_once_and_the_child_serves(self):
        with KilnSandbox() as box:
            parent = box.start([])
            self.assertEqual(parent.returncode, 0)
            self.assertNotEqual(box.pid, parent.pid)
            log = box.wait_for_log(r"uid = ").string
            # The main thread was renumbered to the child's pid after the fork.
            self.assertEqual(int(BANNER.search(log).group(1)), box.pid)
            self.assertEqual(box.stop(), None)  # not our child: no status to see
            self.assertFalse(box.alive())


class FirstStart(unittest.TestCase):
    def test_empty_configuration_directory_gets_the_default_files(self):
        # The default configuration names the standard port, which may be in
        # use; the files are written before the port is bound, so the test
        # only waits for them.
        with KilnSandbox(write_config=False) as box:
            box.start(["--fg"], wait=False)
            names = ("config", "greeting", "waitForCD", "password")
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if all(os.path.exists(os.path.join(box.config_dir, n)) and
                       os.path.getsize(os.path.join(box.config_dir, n)) > 0 for n in names):
                    break
                time.sleep(0.05)
            for name in names:
                path = os.path.join(box.config_dir, name)
                self.assertTrue(os.path.exists(path) and os.path.getsize(path) > 0,
                                f"{name} written\n{box.output_report()}")
            with open(os.path.join(box.config_dir, "config")) as f:
                self.assertRegex(f.read(), r"(?m)^portNo\s*=?\s*12411\s*$")
            self.assertEqual(os.stat(os.path.join(box.config_dir, "password")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
