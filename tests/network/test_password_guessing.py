"""Password guessing costs time: every failed check ("login", the editor's
password) is delayed, more with every failure of the connection or of the
address, the connection closes after a few failures, each failure is logged
for a log watcher, and a correct password still gets in. Under PAM the
system's own accounts are refused unless the setting allows them."""

import os
import re
import shutil
import socket
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from kilnsandbox import KilnSandbox  # noqa: E402

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
DELAY = 0.2  # loginFailureDelay of these tests, in seconds
SECOND_HOST = "127.0.0.2"
# The form a fail2ban filter matches: failregex = authentication failure from <HOST>:
FAILURE = re.compile(r"authentication failure from (\S+): (\w+)(?: user \"([^\"]*)\")?")


def timed(conn, line):
    started = time.monotonic()
    reply = conn.command(line, timeout=30)
    return reply, time.monotonic() - started


class GuessingTest(unittest.TestCase):
    def setUp(self):
        self.box = KilnSandbox(settings={"loginFailureDelay": int(DELAY * 1000), "maxLoginFailures": 3,
                                         "maxOpenConnections": 20})
        self.addCleanup(self.box.cleanup)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)
        self.box.add_account("bob", "secret")
        self.box.start()

    def client(self, source=None):
        conn, greeting = self.box.command_client(source=source)
        self.addCleanup(conn.close)
        self.assertEqual(greeting[-1], "OK connected")
        self.assertEqual(conn.command("setProtocol 3"), ["OK "])
        return conn

    def failures(self):
        return [m.groups() for m in FAILURE.finditer(self.box.log_text())]

    def test_growing_delay_close_after_a_few_and_a_correct_login_gets_in(self):
        conn = self.client()
        # A correct login after a failure on the same connection succeeds.
        reply, _ = timed(conn, "login bob wrong")
        self.assertEqual(reply, ["ERR Invalid password."])
        self.assertEqual(conn.command("login bob secret", timeout=30), ["OK LOGIN completed"])
        # The attack: guesses on one connection, each slower than the last.
        guesser = self.client()
        delays = []
        for guess in ("guess1", "guess2"):
            reply, took = timed(guesser, f"login bob {guess}")
            self.assertEqual(reply, ["ERR Invalid password."])
            delays.append(took)
        reply, took = timed(guesser, "login nobodyhere x")
        self.assertEqual(reply, ["ERR Unknown user."])
        delays.append(took)
        # Failures 2, 3 and 4 of the address: 2, 4 and 8 times the base delay.
        for took, factor in zip(delays, (2, 4, 8)):
            self.assertGreaterEqual(took, factor * DELAY * 0.95, delays)
        # The third failure of the connection closes it.
        self.assertEqual(guesser.read_all(timeout=5), b"")
        self.assertEqual(self.failures(), [("127.0.0.1", "login", "bob")] * 3 + [("127.0.0.1", "login", "nobodyhere")])
        self.box.wait_for_log(r"closed after 3 failed password checks")
        # Another host pays only for its own failure.
        other = self.client(source=SECOND_HOST)
        reply, took = timed(other, "login bob wrong")
        self.assertEqual(reply, ["ERR Invalid password."])
        self.assertLess(took, 2 * DELAY * 0.95 + 1.0)
        self.assertGreaterEqual(took, DELAY * 0.95)
        # And the right password from the guessing address still gets in.
        fresh = self.client()
        self.assertEqual(fresh.command("login bob secret", timeout=30), ["OK LOGIN completed"])

    def test_parallel_connections_of_one_address_wait_their_turn(self):
        conns = [self.client() for _ in range(3)]
        started = time.monotonic()
        for conn in conns:
            conn.send_line("login bob wrong")
        for conn in conns:
            self.assertEqual(conn.read_reply(timeout=30), ["ERR Invalid password."])
        # Three failures of one address cost 1 + 2 + 4 base delays at least,
        # although they arrived at once.
        self.assertGreaterEqual(time.monotonic() - started, 4 * DELAY * 0.95)

    def test_editor_password_check_is_delayed_and_logged(self):
        body = urllib.parse.urlencode({"historyLength": "5", "password": "not-it"})
        with open(os.path.join(self.box.config_dir, "password")) as f:
            right = f.read().strip()
        for _ in range(2):
            started = time.monotonic()
            with self.box.connect() as conn:
                conn.send(f"POST /config/server.html HTTP/1.0\r\nContent-Length: {len(body)}\r\n\r\n{body}")
                answer = conn.read_all(timeout=30).decode("utf-8", "replace")
            took = time.monotonic() - started
            self.assertIn("Invalid password", answer)
        self.assertGreaterEqual(took, 2 * DELAY * 0.95)
        self.assertEqual(self.failures(), [("127.0.0.1", "editor", None)] * 2)
        good = urllib.parse.urlencode({"historyLength": "5", "password": right})
        with self.box.connect() as conn:
            conn.send(f"POST /config/server.html HTTP/1.0\r\nContent-Length: {len(good)}\r\n\r\n{good}")
            answer = conn.read_all(timeout=30).decode("utf-8", "replace")
        self.assertNotIn("Invalid password", answer)
        with open(self.box.config_file) as f:
            self.assertIn("historyLength=5", f.read())


class PamSystemAccountsTest(unittest.TestCase):
    """PAM through a stand-in gate that lets every user in with "pw"."""

    def start(self, allow):
        box = KilnSandbox(settings={"PAM": "on", "PAMSystemAccounts": allow, "loginFailureDelay": 10})
        self.addCleanup(box.cleanup)
        gate = os.path.join(box.root, "gate")
        with open(gate, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -pam ] || exit 9\nread u; read p\n'
                    '[ "$p" = pw ] && { echo "$u authenticated"; exit 0; }\nexit 1\n')
        os.chmod(gate, 0o755)
        box.write_config({"PAM": "on", "PAMSystemAccounts": allow, "loginFailureDelay": 10, "rootGatePath": gate})
        box.start()
        conn, greeting = box.command_client()
        self.addCleanup(conn.close)
        self.assertEqual(conn.command("setProtocol 3"), ["OK "])
        return box, conn

    def test_root_and_low_user_ids_refused_unless_allowed(self):
        import pwd
        low = next((p.pw_name for p in pwd.getpwall() if 0 < p.pw_uid < 1000), None)
        box, conn = self.start("off")
        self.assertEqual(conn.command("login root pw"), ["ERR Could not authenticate with PAM"])
        if low:
            self.assertEqual(conn.command(f"login {low} pw"), ["ERR Could not authenticate with PAM"])
        # An ordinary user (unknown to this machine's user list) goes to PAM.
        self.assertEqual(conn.command("login kilnordinaryuser pw"), ["OK LOGIN completed"])
        self.assertIn('authentication failure from 127.0.0.1: login user "root"', box.log_text())
        box, conn = self.start("on")
        self.assertEqual(conn.command("login root pw"), ["OK LOGIN completed"])


if __name__ == "__main__":
    unittest.main()
