"""The account tools: the daemon's executable started as Zoduzedode (set a
password) and Zuvozozarur (add an account)."""

import os
import pty
import select
import subprocess
import time
import unittest

from kilnsandbox import KilnSandbox

SET = "Zoduzedode"
ADD = "Zuvozozarur"
# The stored form of the password "secret" (and of "newpass1").
SECRET = "T2XrZo5ab/Q"


class AccountTools(unittest.TestCase):
    def setUp(self):
        self.box = KilnSandbox()
        self.addCleanup(self.box.cleanup)
        self.accounts = os.path.join(self.box.config_dir, "accounts")

    def tool(self, name, args, text, env=None):
        program = os.path.join(self.box.bindir, name)
        return self.box.run(args, program=program, argv0=program, input=text, env=env)

    def write_accounts(self, text):
        with open(self.accounts, "w") as f:
            f.write(text)

    def read_accounts(self):
        with open(self.accounts) as f:
            return f.read()

    def test_without_a_user_id_both_tools_print_their_usage(self):
        for name in (SET, ADD):
            for argv0 in (name, f"/opt/anywhere/{name}"):
                with self.subTest(argv0=argv0):
                    result = self.box.run([], program=os.path.join(self.box.bindir, name),
                                          argv0=argv0, input="")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, f"Usage: {argv0} <userid>\n")

    def test_add_then_set_password(self):
        self.write_accounts("alice:AAAAAAAAAAA:alice@example.org\n")
        added = self.tool(ADD, ["bob", "ignored"], "secret\n")
        self.assertEqual((added.returncode, added.stdout), (0, "Enter password for bob: "))
        self.assertEqual(self.read_accounts(),
                         f"alice:AAAAAAAAAAA:alice@example.org\nbob:{SECRET}:\n")

        again = self.tool(ADD, ["bob"], "other\n")
        self.assertEqual((again.returncode, again.stdout),
                         (1, "Enter password for bob: ID already in use.\n"))

        changed = self.tool(SET, ["alice"], "secret\n")
        self.assertEqual((changed.returncode, changed.stdout), (0, "Enter new password for alice: "))
        self.assertEqual(self.read_accounts(),
                         f"alice:{SECRET}:alice@example.org\nbob:{SECRET}:\n")

    def test_set_password_of_an_unknown_id_changes_nothing(self):
        self.write_accounts("alice:AAAAAAAAAAA:\n")
        result = self.tool(SET, ["carol"], "secret\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.read_accounts(), "alice:AAAAAAAAAAA:\n")

    def test_failures_end_with_the_message_and_status_one(self):
        cases = [
            ("missing file", ADD, None, "secret\n", f"Cannot open {self.accounts}.\n"),
            ("missing file", SET, None, "secret\n", f"Cannot open {self.accounts}.\n"),
            ("closed input", ADD, "", "", "No password was entered.\n"),
        ]
        for label, name, content, text, message in cases:
            with self.subTest(label, tool=name):
                if content is None:
                    if os.path.exists(self.accounts):
                        os.remove(self.accounts)
                else:
                    self.write_accounts(content)
                result = self.tool(name, ["bob"], text)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stdout.endswith(": " + message), result.stdout)
                if content is None:
                    self.assertFalse(os.path.exists(self.accounts))
                else:
                    self.assertEqual(self.read_accounts(), content)

    def test_the_configuration_file_variable_chooses_the_accounts_file(self):
        other = os.path.join(self.box.root, "elsewhere")
        os.mkdir(other)
        with open(os.path.join(other, "accounts"), "w"):
            pass
        env = dict(self.box.env, KilnserverConfig=os.path.join(other, "config") + "/")
        result = self.tool(ADD, ["bob"], "secret\n", env=env)
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(os.path.join(other, "accounts")) as f:
            self.assertEqual(f.read(), f"bob:{SECRET}:\n")
        self.assertEqual(self.read_accounts(), "")
        # Nothing of the configuration is written by a tool.
        self.assertEqual(os.listdir(other), ["accounts"])

    def test_a_password_typed_at_a_terminal_is_not_shown(self):
        self.write_accounts("")
        program = os.path.join(self.box.bindir, ADD)
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([program, "bob"], stdin=slave, stdout=slave, stderr=slave,
                                    env=self.box.env, close_fds=True, start_new_session=True)
            os.close(slave)
            slave = None
            seen = read_until(master, b"Enter password for bob: ")
            self.assertTrue(seen.endswith(b"Enter password for bob: "), seen)
            os.write(master, b"secret\n")
            self.assertEqual(proc.wait(timeout=20), 0)
            rest = read_until(master, None, timeout=2)
            self.assertNotIn(b"secret", rest)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(self.read_accounts(), f"bob:{SECRET}:\n")


def read_until(fd, marker, timeout=10.0):
    """Bytes from a pty master until `marker` was seen (or, for None, until
    the other side is gone)."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if marker is not None and marker in data:
            break
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


if __name__ == "__main__":
    unittest.main()
