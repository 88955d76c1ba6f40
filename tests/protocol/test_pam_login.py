#!/usr/bin/env python3
""""login" through PAM, end to end: the sandboxed daemon runs as the server
user (nobody) with PAM on, and its rootGatePath names a set-uid root copy of
the sandbox build of the gate, whose PAM service file lies below
KILN_GATE_TEST_ROOT. Each case puts another stack in that file; the gate
reads it afresh on every login, so one daemon serves all cases.

Needs root (for the set-uid copy and to start the daemon that switches to
nobody); skipped otherwise, and when the set-uid copy cannot authenticate
here at all (a file system mounted nosuid, no PAM modules)."""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from kilnsandbox import KilnSandbox  # noqa: E402

SANDBOX_GATE = os.environ.get("KILN_GATE_SANDBOX", "")
GATE_ROOT = os.environ.get("KILN_GATE_TEST_ROOT", "")
IS_ROOT = os.geteuid() == 0
SERVER_USER = "nobody"
PASSWORD = "s3cret pass"  # travels as "s3cret%20pass" at protocol level 4

REFUSED = "ERR Could not authenticate with PAM"
ANONYMOUS = "ERR Anonymous use is not permitted."


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def server_ids():
    user = pwd.getpwnam(SERVER_USER)
    return user.pw_uid, user.pw_gid, grp.getgrgid(user.pw_gid).gr_name


@unittest.skipUnless(IS_ROOT and SANDBOX_GATE and GATE_ROOT, "needs root and the sandbox build of the gate")
class PamLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = None
        cls.bin = tempfile.mkdtemp(prefix="kilnpam-bin-")
        try:
            cls.prepare_gate()
            cls.start_daemon()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare_gate(cls):
        uid, gid, _ = server_ids()
        os.makedirs(GATE_ROOT, exist_ok=True)
        os.chmod(GATE_ROOT, 0o755)
        # The gate serves only root and the user its root-owned file names.
        write(os.path.join(GATE_ROOT, "config-root"), f"user = {SERVER_USER}\n")
        cls.service = os.path.join(GATE_ROOT, "pam.d", "kilnserver")
        cls.checker = os.path.join(cls.bin, "check-password")
        # A shell script: it runs whichever user pam_exec runs it as, even
        # one that cannot reach this test's own interpreter.
        write(cls.checker, f"#!/bin/sh\n[ \"$(tr -d '\\000')\" = '{PASSWORD}' ]\n", 0o755)
        os.chmod(cls.bin, 0o755)
        cls.gate = os.path.join(cls.bin, "RodeviviRedi")
        shutil.copy(SANDBOX_GATE, cls.gate)
        os.chmod(cls.gate, 0o4755)
        # Can a set-uid program work here at all? Ask the copy directly, as
        # the server user, with a stack that lets everyone in.
        if os.statvfs(cls.bin).f_flag & os.ST_NOSUID:
            raise unittest.SkipTest(f"{cls.bin} is on a file system mounted nosuid")
        cls.use_stack("required pam_permit.so")
        probe = subprocess.run([cls.gate, "-pam"], input="alice\nx\n", capture_output=True, text=True, timeout=30,
                               user=uid, group=gid, extra_groups=[], env={"ASAN_OPTIONS": "detect_leaks=0"})
        if probe.returncode != 0 or "authenticated" not in probe.stdout:
            raise unittest.SkipTest(f"the set-uid gate cannot authenticate here: {probe.stderr.strip()}")

    @classmethod
    def start_daemon(cls):
        uid, gid, group = server_ids()
        settings = {"PAM": "on", "rootGatePath": cls.gate, "anonymousUse": "off", "logLevel": 3,
                    "debug": "PAM4Kilnserver"}
        cls.box = KilnSandbox(settings=settings, root_settings={"user": SERVER_USER, "group": group})
        # The daemon gives up root for the server user, who must be able to
        # work in the sandbox; the root configuration stays root's.
        for directory, _, files in os.walk(cls.box.root):
            os.chown(directory, uid, gid)
            for name in files:
                if os.path.join(directory, name) != cls.box.config_file + "-root":
                    os.lchown(os.path.join(directory, name), uid, gid)
        cls.box.start()
        # The port listens just before the daemon gives up root.
        deadline = time.monotonic() + 5
        while (real_uid := cls.daemon_uid()) != uid and time.monotonic() < deadline:
            time.sleep(0.02)
        assert real_uid == uid, f"the daemon runs as uid {real_uid}, not as {SERVER_USER}"

    @classmethod
    def daemon_uid(cls):
        with open(f"/proc/{cls.box.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Uid:"))

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.box is not None:
                cls.box.cleanup()
        finally:
            shutil.rmtree(cls.bin, ignore_errors=True)
            shutil.rmtree(GATE_ROOT, ignore_errors=True)

    @classmethod
    def use_stack(cls, auth_line):
        write(cls.service, f"auth {auth_line}\naccount required pam_permit.so\n")

    def login(self, user, password):
        """Replies to "login" and to a "noop" behind it on a new connection."""
        conn, greeting = self.box.command_client()
        with conn:
            self.assertEqual(greeting[-1], "OK connected")
            self.assertIn("HINT managedAccounts", greeting)
            self.assertEqual(conn.command("setProtocol 4"), ["OK "])
            reply = conn.command(f"login {user} {password}")[-1]
            return reply, conn.command("noop")[-1]

    def test_login_follows_the_pam_stack(self):
        checker = f"required pam_exec.so expose_authtok quiet {self.checker}"
        cases = [
            ("pam_permit lets anyone in", "required pam_permit.so", "alice", "anything", True),
            ("pam_deny refuses", "required pam_deny.so", "alice", "s3cret%20pass", False),
            ("the typed password reaches the stack", checker, "alice", "s3cret%20pass", True),
            ("a wrong password is refused", checker, "alice", "s3cret", False),
        ]
        for why, stack, user, password, accepted in cases:
            with self.subTest(why):
                self.use_stack(stack)
                reply, after = self.login(user, password)
                if accepted:
                    self.assertEqual((reply, after), ("OK LOGIN completed", "OK "))
                else:
                    self.assertEqual((reply, after), (REFUSED, ANONYMOUS))
        self.assertTrue(self.box.alive())
        self.assertNotIn("s3cret", self.box.log_text())

    def test_gate_the_server_user_cannot_run_refuses(self):
        self.use_stack("required pam_permit.so")
        os.chmod(self.gate, 0o4700)
        try:
            self.assertEqual(self.login("alice", "anything"), (REFUSED, ANONYMOUS))
        finally:
            os.chmod(self.gate, 0o4755)
        self.assertEqual(self.login("alice", "anything"), ("OK LOGIN completed", "OK "))

if __name__ == "__main__":
    unittest.main()
