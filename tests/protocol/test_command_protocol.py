"""Black-box tests of the command protocol against the real daemon."""

import os
import re
import socket
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from kilnsandbox import KilnSandbox  # noqa: E402


def is_final(line):
    return line.startswith("OK ") or line.startswith("ERR ")


def greet(conn, keyword="KilnP"):
    conn.send_line(keyword)
    return conn.read_lines_until(is_final)


def command(conn, text):
    conn.send_line(text)
    return conn.read_lines_until(is_final)[-1]


class Daemon(unittest.TestCase):
    """A sandboxed daemon per test class; `settings` go to its config."""

    settings = {}
    extra_lines = ()

    @classmethod
    def setUpClass(cls):
        cls.box = KilnSandbox(settings=dict(cls.settings), extra_lines=cls.extra_lines)
        cls.prepare(cls.box)
        cls.box.start()

    @classmethod
    def prepare(cls, box):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()


class Admission(Daemon):
    settings = {"maxOpenConnections": 2, "greetingDelay": 3}

    def test_keyword_in_any_case_gets_the_greeting(self):
        for keyword in ("kilnp", "KILNP", "KilnP"):
            with self.box.connect() as conn:
                lines = greet(conn, keyword)
                self.assertEqual(lines[0], "INFO Kilnserver Pro 2.6.91b")
                self.assertIn("HINT defaultSpeed 8 4 4", lines)
                self.assertEqual(lines[-1], "OK connected")
                self.assertEqual(command(conn, "quit"), "OK ")
                self.assertEqual(conn.read_all(), b"")

    def wait_until_both_places_are_free(self):
        # A handler gives its place back when it has gone, a moment after
        # its client left (also the clients of earlier tests).
        deadline = time.monotonic() + 5
        while True:
            a, b = self.box.connect(), self.box.connect()
            try:
                if greet(a)[-1] == "OK connected" and greet(b)[-1] == "OK connected":
                    break
            finally:
                a.close()
                b.close()
            self.assertLess(time.monotonic(), deadline, "connections were not given back")
            time.sleep(0.1)

    def test_third_client_is_refused_and_the_count_comes_back(self):
        # Two clients get in once the handlers of earlier tests have gone.
        deadline = time.monotonic() + 5
        while True:
            first, second = self.box.connect(), self.box.connect()
            if greet(first)[-1] == "OK connected" and greet(second)[-1] == "OK connected":
                break
            first.close()
            second.close()
            self.assertLess(time.monotonic(), deadline, "connections were not given back")
            time.sleep(0.1)
        try:
            with self.box.connect() as third:
                lines = greet(third)
                self.assertEqual(lines[0], "INFO Kilnserver Pro 2.6.91b")
                self.assertEqual(lines[-1], "ERR 2 users (the maximum) are already connected")
                self.assertEqual(third.read_all(), b"")
        finally:
            second.close()
            first.close()
        # Both places are free again once the handlers have gone.
        self.wait_until_both_places_are_free()

    def test_silent_client_is_greeted_after_the_greeting_delay(self):
        with self.box.connect(timeout=20) as conn:
            started = time.monotonic()
            lines = conn.read_lines_until(is_final, timeout=15)
            waited = time.monotonic() - started
            self.assertEqual(lines[0], "INFO Kilnserver Pro 2.6.91b")
            self.assertEqual(lines[-1], "OK connected")
            self.assertGreater(waited, 2.5)
            self.assertLess(waited, 10)
            self.assertEqual(command(conn, "noop"), "OK ")

    def test_http_request_after_the_greeting_closes_quietly(self):
        # A browser that waited longer than the greeting delay: its request
        # is neither answered, nor logged, nor kept as an unknown command.
        with self.box.connect(timeout=20) as conn:
            self.assertEqual(conn.read_lines_until(is_final, timeout=15)[-1], "OK connected")
            conn.send("POST /config/options.html HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                      "Content-Length: 20\r\n\r\npassword=s3cretWord1")
            self.assertEqual(conn.read_all(), b"")
        self.box.wait_for_log(r"HTTP request on a command connection from 127\.0\.0\.1: closed")
        log = self.box.log_text()
        self.assertNotIn("s3cretWord1", log)
        self.assertNotIn("options.html", log)
        saved = os.path.join(self.box.log_dir, "lineStr")
        for name in os.listdir(saved) if os.path.isdir(saved) else []:
            with open(os.path.join(saved, name), "rb") as f:
                self.assertNotIn(b"s3cretWord1", f.read())

    def test_browser_gets_the_web_interface(self):
        with self.box.connect() as conn:
            conn.send("GET / HTTP/1.0\r\n\r\n")
            data = conn.read_all()
        self.assertTrue(data.startswith(b"HTTP/1."), data[:200])
        self.assertNotIn(b"OK connected", data)
        self.assertNotIn(b"INFO Kilnserver Pro", data)


class FaultyConfiguration(Daemon):
    extra_lines = ("noSuchSetting 1",)

    def test_every_client_gets_the_configuration_error(self):
        for _ in range(2):
            with self.box.connect() as conn:
                last = greet(conn)[-1]
                self.assertRegex(last, r"^ERR Server Configuration Error - see http://[^:/]+:%d/ for details$"
                                 % self.box.port)
                self.assertEqual(conn.read_all(), b"")
        with self.box.connect() as conn:
            conn.send("GET /status.html HTTP/1.0\r\n\r\n")
            self.assertTrue(conn.read_all().startswith(b"HTTP/1."))


class ReplyGrammar(Daemon):
    settings = {"maxOpenConnections": 1}

    def test_every_command_has_exactly_one_final_line(self):
        commands = ["noop", "NOOP", "", "bogus", "setProtocol x", "login a", "mkdir a 1 2",
                    "list ../x", "cancel", "getSessionInfo", "system Linux 6", "user me host",
                    "setAcceptKey2", "closeSession", "x" * 3000, "noop " + "%41" * 300]
        # "cancel" and "setAcceptKey2" are taken back without an answer; the
        # 3000-byte line is refused once as a whole.
        expected_finals = len(commands) - 2
        with self.box.connect() as conn:
            greet(conn)
            conn.send("".join(c + "\n" for c in commands) + "quit\n")
            data = conn.read_all().decode("latin-1")
        lines = data.split("\n")
        self.assertEqual(lines[-1], "", "output ends with a line end")
        lines = lines[:-1]
        finals = [l for l in lines if is_final(l)]
        self.assertEqual(len(finals), expected_finals + 1, lines)
        self.assertEqual(finals[-1], "OK ")
        for line in lines:
            self.assertRegex(line, r"^(OK |ERR |INFO |HINT )", line)

    def resources(self):
        pid = self.box.pid
        return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))

    def open_descriptors(self):
        """What the daemon holds open, and its log's end, for a failure's report."""
        folder = f"/proc/{self.box.pid}/fd"
        held = []
        for name in sorted(os.listdir(folder), key=int):
            try:
                held.append(f"{name} -> {os.readlink(os.path.join(folder, name))}")
            except OSError:
                pass
        return "\n".join(held) + "\n" + self.box.log_text()[-3000:]

    def test_garbage_and_abrupt_ends_do_not_keep_the_place(self):
        before = self.resources()
        blobs = [bytes(range(256)) * 8, b"noop", b"\x00\x01\x02\n", b"\xff" * 5000,
                 b"KilnP\n" + b"A" * 100000, b"KilnP\nnoop"]
        for blob in blobs:
            s = socket.create_connection(("127.0.0.1", self.box.port), timeout=5)
            try:
                s.sendall(blob)
            except OSError:
                pass
            s.close()
        # With room for one client only, a place kept by a dead handler would
        # refuse this one.
        deadline = time.monotonic() + 10
        while True:
            with self.box.connect() as conn:
                if greet(conn)[-1] == "OK connected":
                    self.assertEqual(command(conn, "noop"), "OK ")
                    break
            self.assertLess(time.monotonic(), deadline, "a dead connection keeps its place")
            time.sleep(0.2)
        self.assertTrue(self.box.alive())
        # Every connection thread and socket is gone again. A leak stays for
        # good; a loaded machine may take a while to let the last ones go.
        deadline = time.monotonic() + 30
        while self.resources() > before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(self.resources(), before, self.open_descriptors())

    def test_commands_sent_with_the_keyword_are_kept(self):
        with self.box.connect() as conn:
            conn.send("KilnP\nnoop\nsetProtocol 4\nquit\n")
            lines = conn.read_all().decode("latin-1").split("\n")
        finals = [l for l in lines if is_final(l)]
        self.assertEqual(finals, ["OK connected", "OK ", "OK ", "OK "])


class Login(Daemon):
    settings = {"anonymousUse": "off", "logLevel": 5}

    @classmethod
    def prepare(cls, box):
        accounts = os.path.join(box.config_dir, "accounts")
        open(accounts, "w").close()
        tool = os.path.join(box.bindir, "Zuvozozarur")
        result = box.run(args=["alice"], argv0=tool, program=tool, input="Tiger123\n")
        assert result.returncode == 0, result.stdout + result.stderr

    def test_login_gates_anonymous_use(self):
        with self.box.connect() as conn:
            greeting = greet(conn)
            self.assertNotIn("HINT anonymousUse", greeting)
            self.assertEqual(command(conn, "noop"), "ERR Anonymous use is not permitted.")
            self.assertEqual(command(conn, "setProtocol 3"), "OK ")
            self.assertEqual(command(conn, "login alice wrong"), "ERR Invalid password.")
            self.assertEqual(command(conn, "login bob Tiger123"), "ERR Unknown user.")
            self.assertEqual(command(conn, "noop"), "ERR Anonymous use is not permitted.")
            self.assertEqual(command(conn, "login alice Tiger123"), "OK LOGIN completed")
            self.assertEqual(command(conn, "noop"), "OK ")
            self.assertEqual(command(conn, "quit"), "OK ")
        log = self.box.wait_for_log(r"login alice xxxx").string
        self.assertNotIn("Tiger123", log)

    def test_level_two_login_is_not_a_login(self):
        with self.box.connect() as conn:
            greet(conn)
            self.assertEqual(command(conn, "setProtocol 2"), "OK ")
            self.assertEqual(command(conn, "login alice wrong"), "OK LOGIN completed")
            self.assertEqual(command(conn, "noop"), "ERR Anonymous use is not permitted.")

    def test_change_password(self):
        with self.box.connect() as conn:
            greet(conn)
            self.assertEqual(command(conn, "changePassword x"), "ERR Anonymous use is not permitted.")
            self.assertEqual(command(conn, "setProtocol 4"), "OK ")
            self.assertEqual(command(conn, "login alice Tiger123"), "OK LOGIN completed")
            self.assertEqual(command(conn, "changePassword Lion%20456"), "OK ")
            self.assertEqual(command(conn, "changePassword Tiger123"), "OK ")
        with self.box.connect() as conn:
            greet(conn)
            self.assertEqual(command(conn, "setProtocol 4"), "OK ")
            self.assertEqual(command(conn, "login alice Tiger123"), "OK LOGIN completed")
        self.assertNotIn("Lion", self.box.log_text())


MAIL_STUB = """#!/bin/sh
record="$0.record"
for a in "$@"; do printf '%s|' "$a" >> "$record"; done
echo >> "$record"
cat >> "$record"
exit $(cat "$0.status")
"""


class Registration(Daemon):
    @classmethod
    def prepare(cls, box):
        open(os.path.join(box.config_dir, "accounts"), "w").close()
        cls.stub_dir = os.path.join(box.root, "stubbin")
        os.makedirs(cls.stub_dir)
        cls.mail = os.path.join(cls.stub_dir, "mail")
        with open(cls.mail, "w") as f:
            f.write(MAIL_STUB)
        os.chmod(cls.mail, stat.S_IRWXU)
        box.env["PATH"] = cls.stub_dir + os.pathsep + box.env.get("PATH", "/usr/bin:/bin")

    def mail_status(self, status):
        with open(self.mail + ".status", "w") as f:
            f.write(f"{status}\n")
        if os.path.exists(self.mail + ".record"):
            os.remove(self.mail + ".record")

    def accounts(self):
        with open(os.path.join(self.box.config_dir, "accounts")) as f:
            return f.read()

    def test_new_account_gets_a_mailed_password_that_logs_in(self):
        self.mail_status(0)
        with self.box.connect() as conn:
            greet(conn)
            self.assertEqual(command(conn, "newAccount carol carol@example.org"), "OK added")
            with open(self.mail + ".record") as f:
                record = f.read()
            match = re.fullmatch(r"-s\|Emberdeck Account\|carol@example\.org\|\n"
                                 r"User: carol, Password: ([A-Z]{8})\n", record)
            self.assertIsNotNone(match, record)
            self.assertRegex(self.accounts(), r"(?m)^carol:[^:]{11}:carol@example\.org$")
            self.assertEqual(command(conn, "setProtocol 3"), "OK ")
            self.assertEqual(command(conn, "login carol " + match.group(1)), "OK LOGIN completed")
        self.assertNotIn(match.group(1), self.box.log_text())

    def test_failed_mail_takes_the_account_back(self):
        self.mail_status(1)
        with self.box.connect() as conn:
            greet(conn)
            self.assertEqual(command(conn, "newAccount dave d@example.org"),
                             "ERR Sending an eMail to d@example.org failed.")
        self.assertNotIn("dave:", self.accounts())

    def test_reserved_and_invalid_names(self):
        self.mail_status(0)
        with self.box.connect() as conn:
            greet(conn)
            for line, reply in [("newAccount sessions a@b", "ERR reserved user name"),
                                ("newAccount x.log a@b", "ERR reserved user name"),
                                ("newAccount a-b a@b", "ERR invalid user name"),
                                ("newAccount erin -oQueue", "ERR invalid mail address")]:
                self.assertEqual(command(conn, line), reply, line)
        self.assertFalse(os.path.exists(self.mail + ".record"))


if __name__ == "__main__":
    unittest.main()
