"""Black-box tests of the session and file commands against the real daemon."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from kilnsandbox import KilnSandbox  # noqa: E402

MiB = 1048576


def unique_name(test):
    """A session name of its own for each test."""
    return hashlib.md5(test.id().encode()).hexdigest()[:12]


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Daemon(unittest.TestCase):
    """A sandboxed daemon per test class with the account bob."""

    settings = {}

    @classmethod
    def setUpClass(cls):
        settings = {"logLevel": 3, "anonymousUse": "on"}
        settings.update(cls.settings)
        cls.box = KilnSandbox(settings=settings)
        cls.box.add_account("bob", "secret")
        cls.prepare(cls.box)
        cls.box.start()

    @classmethod
    def prepare(cls, box):
        pass

    @classmethod
    def tearDownClass(cls):
        # Stop the daemon only once every connection handler has finished.
        text = cls.box.log_text
        wait_until(lambda: text().count("Server::Server started") == text().count("Server::~Server terminated"))
        cls.box.cleanup()

    def client(self, login=True, level=4):
        conn, greeting = self.box.command_client()
        self.addCleanup(conn.close)
        self.assertEqual(greeting[-1], "OK connected")
        self.assertEqual(conn.command(f"setProtocol {level}"), ["OK "])
        if login:
            self.assertEqual(conn.command("login bob secret"), ["OK LOGIN completed"])
        return conn

    def session_dir(self, name):
        return os.path.join(self.box.spool_dir, name)

    def track(self, session, number=1):
        return os.path.join(self.session_dir(session), f"track{number:03d}")

    def info_file(self, session):
        with open(os.path.join(self.session_dir(session), "Kilnserver.info")) as f:
            return f.read()

    def put_file(self, conn, name, data, mode="644", when=1000000000):
        conn.send(f"putFile {name} {len(data)} {mode} {when}\n".encode() + data)
        return conn.read_reply()

    def quit(self, conn):
        self.assertEqual(conn.command("quit"), ["OK "])
        conn.read_all()


class SessionLifecycle(Daemon):

    def test_anonymous_session_is_numbered_and_removed_at_the_end(self):
        conn = self.client(login=False)
        self.assertEqual(conn.command("newSession myname"), ["OK "])
        names = [n for n in os.listdir(self.box.spool_dir) if n.startswith(":")]
        self.assertEqual(len(names), 1)
        self.assertRegex(names[0], r"^:unknown-\d{4}$")
        self.assertEqual(self.put_file(conn, "x.txt", b"abc"), ["OK file stored"])
        self.quit(conn)
        self.assertTrue(wait_until(lambda: not os.path.exists(self.session_dir(names[0]))))

    def test_unnamed_session_of_a_user_is_temporary_named_one_stays(self):
        conn = self.client()
        self.assertEqual(conn.command("newSession"), ["OK "])
        temporary = [n for n in os.listdir(self.box.spool_dir) if re.match(r"^bob-\d{4}$", n)]
        self.assertEqual(len(temporary), 1)
        # Opening a named session removes the temporary one at once.
        self.assertEqual(conn.command("newSession keep1"), ["OK "])
        self.assertFalse(os.path.exists(self.session_dir(temporary[0])))
        self.assertEqual(self.put_file(conn, "a/b/c.txt", b"hello"), ["OK file stored"])
        self.quit(conn)
        time.sleep(0.2)
        with open(os.path.join(self.track("bob-keep1"), "a", "b", "c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertEqual(self.info_file("bob-keep1"), "sizeInKBytes=1\nfiles=1\ntracks=1\n")

        conn = self.client()
        self.assertEqual(conn.command("openSession keep1"), ["HINT files 1", "HINT tracks 1", "OK "])
        self.assertIn("HINT keep1", conn.command("listSessions"))
        self.assertEqual(conn.command("getSessionInfo keep1"), ["HINT files 1", "HINT tracks 1", "OK "])
        self.assertEqual(conn.command("getSessionInfo"), ["ERR in command getSessionInfo"])
        self.assertEqual(conn.command("closeSession"), ["OK "])
        self.assertEqual(conn.command("mkdir d 755 0"), ["ERR no open session"])

    def test_second_connection_cannot_open_an_active_session(self):
        first, second = self.client(), self.client()
        self.assertEqual(first.command("newSession busy"), ["OK "])
        self.assertEqual(second.command("openSession busy"), ["ERR The session ID is already active."])
        self.assertEqual(first.command("closeSession"), ["OK "])
        self.assertEqual(second.command("openSession busy"), ["HINT files 0", "HINT tracks 0", "OK "])

    def test_new_session_replaces_an_old_one(self):
        conn = self.client()
        conn.command("newSession again")
        self.put_file(conn, "f", b"x" * 3000)
        self.assertEqual(conn.command("newSession again"), ["OK "])
        self.assertEqual(conn.command("closeSession"), ["OK "])
        self.assertEqual(self.info_file("bob-again"), "sizeInKBytes=0\nfiles=0\ntracks=0\n")
        self.assertEqual(os.listdir(self.session_dir("bob-again")), ["Kilnserver.info"])

    def test_session_names_stay_inside_the_spool(self):
        conn = self.client()
        self.assertEqual(conn.command("newSession ../../etc"), ["OK "])
        self.assertTrue(os.path.isdir(self.session_dir("bob-.._.._etc")))
        self.assertEqual(conn.command("closeSession"), ["OK "])


class HostileCalls(Daemon):
    """Every form of a path that leaves the session, the export or the
    project directory, on every command that takes one: refused or kept
    inside, and nothing outside the spool changes."""

    TABLE = [
        ("mkdir ../x 755 0", None, "ERR file name contains /../"),
        ("mkdir a/../../x 755 0", None, "ERR file name contains /../"),
        ("mkdir ./.. 755 0", None, "ERR file name contains /../"),
        ("mkdir a/.. 755 0", None, "ERR file name contains /../"),
        ("putFileStart ../../x", None, "ERR file name contains /../"),
        ("putFileStart ..", None, "ERR file name contains /../"),
        ("putFileStart a%2F..%2F..%2Fx", None, "ERR file name contains /../"),
        ("putFile ../../y 3 644 0", b"abc", "ERR file name contains /../"),
        ("putDummy ../d 100 644 0 t", None, "ERR file name contains /../"),
        ("remove ../../Kilnserver.info", None, "ERR file name contains /../"),
        ("remove .", None, "ERR invalid file name"),
        ("linkFile ../../config/password p", None, "ERR file name contains /../"),
        ("linkFile a/../../x p", None, "ERR file name contains /../"),
        ("linkFile /etc/passwd p", None, "ERR The file /etc/passwd does not exist on the server"),
        ("linkFile p ../../p", None, "ERR file name contains /../"),
        ("linkTrack ../x wav", None, "ERR file name contains /../"),
        ("list ..", None, "ERR file name contains /../"),
        ("list /etc", None, "ERR not a directory"),
        ("stat ../config", None, "ERR file name contains /../"),
        ("stat /etc/passwd", None, "ERR does not exist"),
        ("saveProject ../../x", None, "ERR file name contains /../"),
        ("loadProject ../../config/config", None, "ERR file name contains /../"),
        ("loadProject /etc/passwd", None, "ERR invalid project name"),
    ]

    def snapshot(self):
        seen = set()
        for directory, dirs, files in os.walk(self.box.root):
            if directory.startswith((self.box.spool_dir, self.box.log_dir)):
                continue
            seen.update(os.path.join(directory, name) for name in dirs + files)
        return seen

    def test_every_path_that_leaves_its_place_is_refused(self):
        before = self.snapshot()
        conn = self.client()
        self.assertEqual(conn.command("newSession hostile"), ["OK "])
        for line, data, reply in self.TABLE:
            with self.subTest(line=line):
                if data is None:
                    self.assertEqual(conn.command(line), [reply])
                else:
                    conn.send(f"{line}\n".encode() + data)
                    self.assertEqual(conn.read_reply(), [reply])
        # An absolute name is a name inside the session.
        self.assertEqual(conn.command("mkdir /etc/x 755 0"), ["OK directory created"])
        self.assertTrue(os.path.isdir(os.path.join(self.track("bob-hostile"), "etc", "x")))
        # Session names become one directory of the spool.
        self.assertEqual(conn.command("newSession ../../etc"), ["OK "])
        self.assertTrue(os.path.isdir(self.session_dir("bob-.._.._etc")))
        self.assertEqual(conn.command("closeSession"), ["OK "])
        self.assertEqual(self.snapshot(), before)


class PipelinedClient(Daemon):

    def test_commands_and_data_sent_with_the_keyword_line(self):
        # Everything arrives in one piece: what the connection read past the
        # keyword line must reach the uploads before the socket's own data.
        conn = self.box.connect()
        self.addCleanup(conn.close)
        track = bytes(range(256)) * 8
        conn.send(b"KilnP\nsetProtocol 4\nlogin bob secret\nnewSession piped\n"
                  b"putFile f.txt 5 644 0\nhelloputTrack iso " + str(len(track)).encode() + b"\n" + track +
                  b"putFileStart g\nputFileContinue 3\nabcputFileEnd 644 0\nnoop\n")
        replies = []
        while len(replies) < 10:
            replies.append(conn.read_reply()[-1])
        self.assertEqual(replies, ["OK connected", "OK ", "OK LOGIN completed", "OK ", "OK file stored",
                                   "OK file stored", "OK file created", "OK file continued", "OK file closed",
                                   "OK "])
        self.assertEqual(conn.command("closeSession"), ["OK "])
        directory = self.session_dir("bob-piped")
        with open(os.path.join(directory, "track001", "f.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello")
        with open(os.path.join(directory, "track002.iso"), "rb") as f:
            self.assertEqual(f.read(), track)
        with open(os.path.join(directory, "track003", "g"), "rb") as f:
            self.assertEqual(f.read(), b"abc")


class SessionsSurviveRestart(Daemon):

    def test_counts_and_track_numbers_continue_after_a_restart(self):
        conn = self.client()
        conn.command("newSession cd1")
        self.put_file(conn, "one", b"1")
        for i in range(2):
            conn.send(b"putTrack iso 4\nabcd")
            self.assertEqual(conn.read_reply(), ["OK file stored"])
        self.quit(conn)
        text = self.box.log_text
        wait_until(lambda: text().count("Server::Server started") == text().count("Server::~Server terminated"))
        self.box.stop()
        self.box.start()
        conn = self.client()
        self.assertEqual(conn.command("openSession cd1"), ["HINT files 1", "HINT tracks 3", "OK "])
        conn.send(b"putTrack iso 2\nzz")
        self.assertEqual(conn.read_reply(), ["OK file stored"])
        self.assertEqual(conn.command("closeSession"), ["OK "])
        self.assertEqual(sorted(os.listdir(self.session_dir("bob-cd1"))),
                         ["Kilnserver.info", "track001", "track002.iso", "track003.iso", "track004.iso"])


    def test_an_anonymous_client_never_gets_the_session_of_one_before_a_restart(self):
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=how.name):
                # A fresh start, so that the two clients get the same number.
                self.box.stop()
                self.box.start()
                first = self.client(login=False)
                self.assertEqual(first.command("newSession"), ["OK "])
                self.assertEqual(self.put_file(first, "private.txt", b"first client's"), ["OK file stored"])
                names = [n for n in os.listdir(self.box.spool_dir) if n.startswith(":")]
                self.assertEqual(len(names), 1)
                if how == signal.SIGTERM:
                    self.box.stop()
                else:
                    # A crash: nothing is cleaned up.
                    self.box.signal(how)
                    self.box.wait_exit()
                self.box.start()
                second = self.client(login=False)
                self.assertEqual(second.command("openSession"), ["HINT files 0", "HINT tracks 0", "OK "])
                # Same connection number, same name: only the old one is gone.
                self.assertEqual([n for n in os.listdir(self.box.spool_dir) if n.startswith(":")], names)
                self.assertEqual(os.listdir(self.session_dir(names[0])), ["Kilnserver.info"])
                self.assertRegex(self.box.log_text(), rf"L2 removed {re.escape(names[0])}, the session of an "
                                                      r"anonymous client of an earlier run")
                self.quit(second)

    def test_info_files_with_numbers_no_session_has_are_refused(self):
        conn = self.client()
        for name, text in (("huge", "sizeInKBytes=1\nfiles=1\ntracks=2147483647\n"),
                           ("minus", "sizeInKBytes=-5\nfiles=0\ntracks=0\n")):
            with self.subTest(name=name):
                self.assertEqual(conn.command(f"newSession {name}"), ["OK "])
                self.assertEqual(conn.command("closeSession"), ["OK "])
                directory = self.session_dir(f"bob-{name}")
                with open(os.path.join(directory, "Kilnserver.info"), "w") as f:
                    f.write(text)
                self.assertEqual(conn.command(f"getSessionInfo {name}"), ["HINT files 0", "HINT tracks 0", "OK "])
                self.assertEqual(conn.command(f"openSession {name}"), ["ERR internal error: Cannot read sessionInfo."])
                self.box.wait_for_log(r"session info .*bob-%s/Kilnserver.info not used: " % name)
                self.assertEqual(os.listdir(directory), ["Kilnserver.info"])
        # The name can be taken afresh.
        self.assertEqual(conn.command("newSession huge"), ["OK "])
        conn.send(b"putTrack iso 2\nzz")
        self.assertEqual(conn.read_reply(), ["OK file stored"])
        self.assertEqual(conn.command("closeSession"), ["OK "])
        self.assertEqual(sorted(os.listdir(self.session_dir("bob-huge"))), ["Kilnserver.info", "track001.iso"])


class WaitingForASession(Daemon):
    settings = {"maxOpenSessions": 1}

    def client(self, login=True, level=4):
        conn = super().client(login, level)
        # The writer state lines a waiting client may receive each second
        # are not what these tests look at.
        read_line = conn.read_line

        def without_writer_states(timeout=None):
            while True:
                line = read_line(timeout)
                if line is None or not line.startswith("199 "):
                    return line
        conn.read_line = without_writer_states
        return conn

    def test_a_waiting_client_sees_its_rank_and_gets_the_slot(self):
        holder, waiter = self.client(), self.client()
        self.assertEqual(holder.command("newSession first"), ["OK "])
        waiter.send_line("newSession second")
        self.assertEqual(waiter.read_line(), "HINT rank 1")
        self.assertEqual(holder.command("closeSession"), ["OK "])
        self.assertEqual(waiter.read_reply(), ["OK "])
        self.assertEqual(waiter.command("closeSession"), ["OK "])

    def test_cancel_ends_the_wait_and_other_lines_run_afterwards(self):
        holder, waiter = self.client(), self.client()
        self.assertEqual(holder.command("newSession first"), ["OK "])
        waiter.send_line("newSession second")
        self.assertEqual(waiter.read_line(), "HINT rank 1")
        waiter.send_line("cancel")
        self.assertEqual(waiter.read_reply(), ["ERR Waiting for session cancelled."])
        # Any other line ends the wait too, and is answered after it.
        waiter.send_line("newSession second")
        self.assertEqual(waiter.read_line(), "HINT rank 1")
        waiter.send_line("noop")
        self.assertEqual(waiter.read_reply(), ["ERR Waiting for session cancelled."])
        self.assertEqual(waiter.read_reply(), ["OK "])
        self.assertEqual(waiter.command("noop"), ["OK "])
        holder.command("closeSession")

    def test_answers_for_an_order_do_not_end_the_wait(self):
        holder, waiter = self.client(), self.client()
        self.assertEqual(holder.command("newSession first"), ["OK "])
        waiter.send_line("newSession second")
        self.assertEqual(waiter.read_line(), "HINT rank 1")
        # An answer to a medium question, and one meant for another writer:
        # neither cancels, neither is answered later as a command.
        waiter.send_line("setAcceptKey2 abc")
        waiter.send_line("W1 setAcceptKey2 k")
        time.sleep(1.5)
        self.assertEqual(holder.command("closeSession"), ["OK "])
        self.assertEqual(waiter.read_reply(), ["OK "])
        self.assertEqual(waiter.command("noop"), ["OK "])
        waiter.command("closeSession")

    def test_a_client_that_leaves_while_waiting_gives_up_its_place(self):
        holder, leaver, third = self.client(), self.client(), self.client()
        self.assertEqual(holder.command("newSession first"), ["OK "])
        leaver.send_line("newSession second")
        self.assertEqual(leaver.read_line(), "HINT rank 1")
        third.send_line("newSession third")
        self.assertEqual(third.read_line(), "HINT rank 2")
        leaver.close()
        self.assertEqual(third.read_line(timeout=5), "HINT rank 1")
        holder.command("closeSession")
        self.assertEqual(third.read_reply(), ["OK "])
        third.command("closeSession")


class Uploads(Daemon):

    @classmethod
    def prepare(cls, box):
        os.makedirs(os.path.join(box.export_dir, "dir"))
        with open(os.path.join(box.export_dir, "dir", "inside"), "wb") as f:
            f.write(b"exported")

    def setUp(self):
        self.conn = self.client()
        self.name = unique_name(self)
        self.assertEqual(self.conn.command(f"newSession {self.name}"), ["OK "])

    def path(self, *parts):
        return os.path.join(self.track(f"bob-{self.name}"), *parts)

    def test_put_file_sets_mode_and_time(self):
        self.assertEqual(self.put_file(self.conn, "dir/f.bin", bytes(range(256)) * 5, "640", 1234567890),
                         ["OK file stored"])
        info = os.stat(self.path("dir", "f.bin"))
        self.assertEqual(info.st_mode & 0o7777, 0o640)
        self.assertEqual(int(info.st_mtime), 1234567890)
        self.assertEqual(os.stat(self.path("dir")).st_mode & 0o777, 0o700)

    def test_pieces_make_one_file(self):
        c = self.conn
        self.assertEqual(c.command("putFileStart p/a.txt"), ["OK file created"])
        c.send(b"putFileContinue 3\nabc")
        self.assertEqual(c.read_reply(), ["OK file continued"])
        c.send(b"putFileContinue 0\n")
        self.assertEqual(c.read_reply(), ["OK file continued"])
        c.send(b"putFileContinue 2\nde")
        self.assertEqual(c.read_reply(), ["OK file continued"])
        self.assertEqual(c.command("putFileEnd 600 1000"), ["OK file closed"])
        with open(self.path("p", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"abcde")
        self.assertEqual(os.stat(self.path("p", "a.txt")).st_mode & 0o777, 0o600)
        c.send(b"putFileContinue 2\nxy")
        self.assertEqual(c.read_reply(), ["ERR no open file"])
        self.assertEqual(c.command("noop"), ["OK "])

    def test_commands_sent_together_are_answered_in_order(self):
        c = self.conn
        c.send(b"mkdir d 755 0\nputFile d/a 3 644 0\nabcputFileStart d/b\nputFileContinue 2\nxyputFileEnd 600 0\n"
               b"remove d/a\nputFile d/../../x 1 644 0\nzputFile d/c 0 644 0\nnoop\n")
        replies = [c.read_reply(timeout=10) for _ in range(8)]
        self.assertEqual(replies, [["OK directory created"], ["OK file stored"], ["OK file created"],
                                   ["OK file continued"], ["OK file closed"], ["OK file removed"],
                                   ["ERR file name contains /../"], ["OK file stored"]])
        self.assertEqual(c.read_reply(timeout=10), ["OK "])
        self.assertEqual(sorted(os.listdir(self.path("d"))), ["b", "c"])
        # A client that waits for an answer before it sends the rest of the
        # next file gets that answer: the server never holds it back while
        # it waits for more input.
        c.send(b"putFile w1 1 644 0\n1putFile w2 6 644 0\nabc")
        self.assertEqual(c.read_reply(timeout=10), ["OK file stored"])
        c.send(b"def")
        self.assertEqual(c.read_reply(timeout=10), ["OK file stored"])
        with open(self.path("w2"), "rb") as f:
            self.assertEqual(f.read(), b"abcdef")

    def test_mkdir_and_remove(self):
        c = self.conn
        self.assertEqual(c.command("mkdir x/y 755 1500000000"), ["OK directory created"])
        self.assertEqual(int(os.stat(self.path("x", "y")).st_mtime), 1500000000)
        self.put_file(c, "x/y/z", b"1")
        self.assertEqual(c.command("remove x"), ["OK file removed"])
        self.assertFalse(os.path.exists(self.path("x")))
        self.assertEqual(c.command("mkdir q nine 0"), ["ERR error in command"])

    def test_placeholder_header(self):
        c = self.conn
        text = "t" * 30
        self.assertEqual(c.command(f"putDummy ph 49 644 0 {text}"), ["ERR error in command"])
        self.assertEqual(c.command(f"putDummy ph 50 644 0 {text}"), ["OK dummy created"])
        with open(self.path("ph"), "rb") as f:
            data = f.read()
        header = b"///... 50 " + text.encode() + b" *"
        self.assertEqual(data, header + bytes(50 - len(header)))
        self.assertEqual(c.command("putDummy ph2 100 644 0 a%20b"), ["OK dummy created"])
        with open(self.path("ph2"), "rb") as f:
            self.assertTrue(f.read().startswith(b"///... 100 a%20b *\0"))

    def test_bad_names_are_refused_and_touch_nothing(self):
        c = self.conn
        cases = [
            ("..", "ERR file name contains /../"),
            ("a/../../b", "ERR file name contains /../"),
            ("%2E%2E/x", "ERR file name contains /../"),
            ("ok/%2e%2e", "ERR file name contains /../"),
            ("ctl%01x", "ERR invalid file name"),
            ("nl%0Ax", "ERR invalid file name"),
        ]
        before = sorted(os.listdir(self.box.root))
        for name, reply in cases:
            with self.subTest(name=name):
                self.assertEqual(self.put_file(c, name, b"data!")[-1], reply)
                # The five bytes were skipped, not read as a command.
                self.assertEqual(c.command("noop"), ["OK "])
        self.assertEqual(sorted(os.listdir(self.box.root)), before)

    def test_sizes_that_do_not_convert_are_refused_before_the_data(self):
        c = self.conn
        for size in ("abc", "-5", "99999999999", "1e3"):
            with self.subTest(size=size):
                self.assertEqual(c.command(f"putFile f {size} 644 0"), ["ERR error in command"])
                self.assertEqual(c.command(f"putFileContinue {size}"), ["ERR error in command"])
                self.assertEqual(c.command(f"putTrack iso {size}"), ["ERR error in command"])
        self.assertEqual(c.command("putFile f 1 9x9 0"), ["ERR error in command"])
        self.assertEqual(c.command("noop"), ["OK "])

    def test_names_through_a_link_are_refused(self):
        c = self.conn
        self.assertEqual(c.command("linkFile dir lnk"), ["OK file linked"])
        self.assertTrue(os.path.islink(self.path("lnk")))
        self.assertEqual(self.put_file(c, "lnk/x", b"evil")[-1], "ERR file name contains link")
        self.assertEqual(c.command("mkdir lnk/d 755 0"), ["ERR file name contains link"])
        self.assertEqual(c.command("putFileStart lnk/y"), ["ERR file name contains link"])
        self.assertEqual(c.command("remove lnk/inside"), ["ERR file name contains link"])
        self.assertEqual(os.listdir(os.path.join(self.box.export_dir, "dir")), ["inside"])
        self.assertEqual(self.put_file(c, "lnk", b"plain")[-1], "ERR file name contains link")
        with open(os.path.join(self.box.export_dir, "dir", "inside"), "rb") as f:
            self.assertEqual(f.read(), b"exported")

    def test_data_of_a_refused_upload_is_skipped(self):
        c = self.conn
        self.assertEqual(c.command("closeSession"), ["OK "])
        c.send(b"putFile f 9 644 0\nnoop\nnoop")
        self.assertEqual(c.read_reply(), ["ERR no open session"])
        c.send(b"putTrack MP3 1000\n" + b"noop\n" * 200)
        self.assertEqual(c.read_reply(), ["ERR no open session"])
        self.assertEqual(c.command("newSession " + self.name), ["OK "])
        c.send(b"putTrack MP3 1000\n" + b"noop\n" * 200)
        self.assertEqual(c.read_reply(), ["ERR no MP3 decoding"])
        self.assertEqual(c.command("noop"), ["OK "])

    def test_a_client_that_leaves_mid_file_leaves_a_usable_session(self):
        c = self.conn
        self.put_file(c, "whole", b"w" * 10)
        c.send(b"putFile part 100000 644 0\n" + b"p" * 5000)
        c.close()
        conn = self.client()
        reply = []
        self.assertTrue(wait_until(lambda: reply.append(conn.command(f"openSession {self.name}")[-1]) or reply[-1] == "OK ",
                                   timeout=5))
        self.assertEqual(self.put_file(conn, "after", b"a"), ["OK file stored"])
        with open(self.path("whole"), "rb") as f:
            self.assertEqual(f.read(), b"w" * 10)
        # What arrived of the file is not kept: it never was the file.
        self.assertFalse(os.path.exists(self.path("part")))
        self.assertNotIn("Kilnserver.upload", os.listdir(self.session_dir(f"bob-{self.name}")))
        self.assertEqual(conn.command("closeSession"), ["OK "])
        # The reopened session counts its earlier bytes in whole kilobytes.
        self.assertEqual(self.info_file(f"bob-{self.name}"), "sizeInKBytes=2\nfiles=2\ntracks=1\n")

    def test_a_client_that_leaves_mid_track_leaves_a_usable_session(self):
        c = self.conn
        c.send(b"putTrack iso 100000\n" + b"i" * 1000)
        c.close()
        conn = self.client()
        reply = []
        self.assertTrue(wait_until(lambda: reply.append(conn.command(f"openSession {self.name}")[-1]) or reply[-1] == "OK ",
                                   timeout=5))
        conn.send(b"putTrack iso 3\nabc")
        self.assertEqual(conn.read_reply(), ["OK file stored"])
        conn.command("closeSession")
        # The broken track is gone and its number given to the next one.
        names = sorted(os.listdir(self.session_dir(f"bob-{self.name}")))
        self.assertEqual(names, ["Kilnserver.info", "track001.iso"])
        with open(os.path.join(self.session_dir(f"bob-{self.name}"), "track001.iso"), "rb") as f:
            self.assertEqual(f.read(), b"abc")


class LocalComparison(Daemon):
    """Uploads from a client on the server machine that name their local copy."""

    @classmethod
    def prepare(cls, box):
        cls.local = os.path.join(box.root, "local")
        os.makedirs(cls.local)

    def setUp(self):
        self.conn = self.client()
        self.name = unique_name(self)
        self.assertEqual(self.conn.command(f"newSession {self.name}"), ["OK "])

    def local_file(self, name, data):
        path = os.path.join(self.local, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, name, local, data, pieces=3):
        """Sends `data` in pieces as a kiln client on the server machine
        would, stopping once the server answers "file linked"; returns the
        session file and the continuation replies."""
        c = self.conn
        self.assertEqual(c.command(f"putFileStart {name} {local}"), ["OK file created"])
        step = max(1, len(data) // pieces + 1)
        replies = []
        for start in range(0, len(data), step):
            piece = data[start:start + step]
            c.send(f"putFileContinue {len(piece)}\n".encode() + piece)
            replies += c.read_reply()
        self.assertEqual(c.command("putFileEnd 644 1000"), ["OK file closed"])
        return os.path.join(self.track(f"bob-{self.name}"), name), replies

    def assert_stored(self, path, data):
        self.assertFalse(os.path.islink(path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

    def assert_linked(self, path, local):
        self.assertTrue(os.path.islink(path))
        self.assertEqual(os.readlink(path), local)

    def test_the_continuation_that_fills_the_first_mebibyte_answers_linked(self):
        data = os.urandom(2 * MiB + 300000)
        local = self.local_file("same", data)
        # Pieces of 799,201 bytes: the second one fills the first MiB, the
        # third is only read past.
        path, replies = self.upload("same", local, data, pieces=3)
        self.assertEqual(replies, ["OK file continued", "OK file linked", "OK file linked"])
        self.assert_linked(path, local)
        # A file shorter than the buffer is linked once all of it matched.
        small = self.local_file("small", b"small file")
        path, replies = self.upload("small", small, b"small file")
        self.assertEqual(set(replies), {"OK file continued"})
        self.assert_linked(path, small)

    def test_a_difference_in_the_first_mebibyte_gives_a_copy_of_what_was_sent(self):
        original = os.urandom(MiB + 300000)
        for where in (0, 5000, MiB - 1):
            with self.subTest(where=where):
                sent = bytearray(original)
                sent[where] ^= 0xFF
                local = self.local_file("differs", original)
                path, replies = self.upload(f"d{where}", local, bytes(sent))
                self.assertEqual(set(replies), {"OK file continued"})
                self.assert_stored(path, bytes(sent))

    def test_an_upload_shorter_than_the_local_file_is_copied(self):
        original = os.urandom(MiB + 1000)
        local = self.local_file("long", original)
        self.assert_stored(self.upload("short", local, original[:4000])[0], original[:4000])
        small = self.local_file("small", b"0123456789")
        self.assert_stored(self.upload("longer", small, b"0123456789+")[0], b"0123456789+")

    def test_no_local_file_or_a_relative_path_gives_a_plain_upload(self):
        for local in (os.path.join(self.local, "missing"), "local/rel", self.local):
            with self.subTest(local=local):
                self.assert_stored(self.upload("plain", local, b"content")[0], b"content")

    def test_a_link_that_cannot_be_recorded_gives_a_copy(self):
        # The record of the session's local links cannot be written.
        os.mkdir(os.path.join(self.session_dir(f"bob-{self.name}"), "Kilnserver.local.new"))
        for name, data in (("big", os.urandom(MiB + 5000)), ("small", b"small file")):
            with self.subTest(name=name):
                local = self.local_file(name, data)
                path, replies = self.upload(name, local, data)
                self.assertEqual(set(replies), {"OK file continued"})
                self.assert_stored(path, data)

    def test_files_of_the_server_are_never_linked(self):
        # Another session's file and the server's own configuration.
        other = self.client()
        self.assertEqual(other.command("newSession other"), ["OK "])
        self.assertEqual(self.put_file(other, "theirs", b"their data"), ["OK file stored"])
        theirs = os.path.join(self.track("bob-other"), "theirs")
        for name, local in (("theirs", theirs), ("config", self.box.config_file)):
            with self.subTest(local=local):
                with open(local, "rb") as f:
                    data = f.read()
                self.assert_stored(self.upload(name, local, data)[0], data)


class ExportDirectory(Daemon):

    @classmethod
    def prepare(cls, box):
        tree = os.path.join(box.export_dir, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, size in (("one", 1), ("sub/two", 1025)):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(b"z" * size)
        audio = os.path.join(box.export_dir, "audio")
        os.makedirs(audio)
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", os.path.join(audio, "a b.wav"),
                        "synth", "3", "sine", "440"], check=True)
        subprocess.run(["lame", "--quiet", "-b", "128", os.path.join(audio, "a b.wav"), os.path.join(audio, "a b.mp3")],
                       check=True)
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", os.path.join(audio, "low.wav"),
                        "synth", "1", "sine", "440"], check=True)
        with open(os.path.join(box.export_dir, "big.bin"), "wb") as f:
            f.write(os.urandom(3 * MiB + 12345))

    def test_list_shows_kinds_sizes_encoded_names_and_playing_time(self):
        conn = self.client(login=False)
        lines = conn.command("list audio")
        self.assertEqual(lines[-1], "OK list done")
        size = os.path.getsize(os.path.join(self.box.export_dir, "audio", "a b.mp3"))
        self.assertIn(f"HINT f {size} a%20b.mp3 MP3 3", lines)
        self.assertIn(f"HINT f 529244 a%20b.wav WAV 3", lines)
        self.assertEqual(conn.command("list ."), ["HINT d 4096 audio", "HINT f 3158073 big.bin",
                                                  "HINT d 4096 tree", "OK list done"])
        self.assertEqual(conn.command("list big.bin"), ["ERR not a directory"])
        self.assertEqual(conn.command("list ../.."), ["ERR file name contains /../"])

    def test_stat_counts_the_tree(self):
        conn = self.client(login=False)
        self.assertEqual(conn.command("stat tree"), ["HINT d 4096 treeSizeKB 21000000003", "OK "])
        self.assertEqual(conn.command("stat tree/sub/two"), ["HINT f 1025", "OK "])
        self.assertEqual(conn.command("stat audio/a%20b.wav"), ["HINT f 529244 WAV 3", "OK "])
        self.assertEqual(conn.command("stat nothing"), ["ERR does not exist"])

    def test_link_file_with_digests(self):
        conn = self.client()
        conn.command("newSession links")
        with open(os.path.join(self.box.export_dir, "big.bin"), "rb") as f:
            digest = hashlib.md5(f.read()).hexdigest()
        lines = conn.command("linkFile big.bin copy%20of.bin md5")
        # 3 MiB + 12345 bytes in 64 KiB blocks: a progress line after every
        # 1024 KB, then the rest, then the digest.
        self.assertEqual(lines, ["711 1024 KB", "711 1024 KB", "711 1024 KB", "711 13 KB",
                                 f"710 {digest}  copy%20of.bin", "OK file linked"])
        lines = conn.command("linkFile tree t md5")
        self.assertEqual([l for l in lines if l.startswith("710")],
                         [f"710 {hashlib.md5(b'z').hexdigest()}  t/one",
                          f"710 {hashlib.md5(b'z' * 1025).hexdigest()}  t/sub/two"])
        self.assertEqual(lines[-1], "OK file linked")
        self.assertEqual(conn.command("linkFile tree t2"), ["OK file linked"])
        self.assertEqual(conn.command("linkFile missing m"), ["ERR The file missing does not exist on the server"])
        track = self.track("bob-links")
        self.assertEqual(os.readlink(os.path.join(track, "copy of.bin")),
                         os.path.join(self.box.export_dir, "big.bin"))
        conn.command("closeSession")

    def test_link_track_links_cd_audio_and_converts_the_rest(self):
        conn = self.client()
        conn.command("newSession tracks")
        self.assertEqual(conn.command("linkTrack audio/a%20b.wav wav"), ["OK track linked"])
        self.assertEqual(conn.command("linkTrack audio/low.wav wav"), ["OK track linked"])
        self.assertEqual(conn.command("linkTrack audio/none.wav wav"),
                         ["ERR Track audio/none.wav does not exist on the server"])
        conn.command("closeSession")
        directory = self.session_dir("bob-tracks")
        self.assertTrue(os.path.islink(os.path.join(directory, "track001.wav")))
        converted = os.path.join(directory, "track002.wav")
        self.assertFalse(os.path.islink(converted))
        self.assertEqual(sox_info(converted), ("44100", "2", "16", "44100"))


def sox_info(path):
    """Rate, channels, bits and samples of an audio file as `sox --i` tells them."""
    values = []
    for option in ("-r", "-c", "-b", "-s"):
        values.append(subprocess.run(["sox", "--i", option, path], capture_output=True, text=True,
                                     check=True).stdout.strip())
    return tuple(values)


class AudioTracks(Daemon):
    settings = {"MP3decoding": "on", "oggDecoding": "on"}

    @classmethod
    def prepare(cls, box):
        cls.audio = os.path.join(box.root, "audio")
        os.makedirs(cls.audio)
        tone = os.path.join(cls.audio, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "1", "sine", "440"],
                       check=True)
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", os.path.join(cls.audio, "mono.wav"),
                        "synth", "1", "sine", "440"], check=True)
        subprocess.run(["lame", "--quiet", tone, os.path.join(cls.audio, "tone.mp3")], check=True)
        subprocess.run(["oggenc", "-Q", tone, "-o", os.path.join(cls.audio, "tone.ogg")], check=True)

    def data(self, name):
        with open(os.path.join(self.audio, name), "rb") as f:
            return f.read()

    def put_track(self, conn, kind, data):
        conn.send(f"putTrack {kind} {len(data)}\n".encode() + data)
        return conn.read_reply(timeout=20)

    def test_every_kind_becomes_cd_audio_of_the_right_length(self):
        conn = self.client()
        conn.command("newSession audio")
        mp3 = self.data("tone.mp3")
        for kind, data in (("wav", self.data("tone.wav")), ("MP3", mp3), ("ogg", self.data("tone.ogg")),
                           ("wav", self.data("mono.wav"))):
            self.assertEqual(self.put_track(conn, kind, data), ["OK file stored"])
        # One track sent in two parts.
        half = len(mp3) // 2
        # The first part alone is a stream cut short, and the client is told
        # so; with the rest the track is decoded again from its start.
        self.assertEqual(self.put_track(conn, "mp3", mp3[:half])[-1], "OK file stored")
        self.assertEqual(self.put_track(conn, "continue", mp3[half:]), ["OK file stored"])
        self.assertEqual(self.put_track(conn, "inf", b"Title=tone\n"), ["OK file stored"])
        conn.command("closeSession")
        directory = self.session_dir("bob-audio")
        for number in range(1, 6):
            with self.subTest(track=number):
                self.assertEqual(sox_info(os.path.join(directory, f"track{number:03d}.wav")),
                                 ("44100", "2", "16", "44100"))
        with open(os.path.join(directory, "track005.inf"), "rb") as f:
            self.assertEqual(f.read(), b"Title=tone\n")

    def test_text_uploaded_as_mp3_is_refused_and_the_connection_stays_in_step(self):
        conn = self.client()
        conn.command("newSession junk")
        # The upload is consumed and the connection stays in step.
        self.assertEqual(self.put_track(conn, "mp3", b"this is no audio at all\n" * 400), ["ERR not an MP3 file"])
        self.assertEqual(conn.command("noop"), ["OK "])
        conn.command("closeSession")


class AudioSwitchedOff(Daemon):
    settings = {"audioCDSupport": "off"}

    def test_audio_tracks_are_refused(self):
        conn = self.client()
        conn.command("newSession none")
        for kind in ("wav", "Mp3", "OGG"):
            conn.send(f"putTrack {kind} 10\n0123456789".encode())
            self.assertEqual(conn.read_reply(), ["ERR no audio CD support"])
        conn.send(b"putTrack iso 10\n0123456789")
        self.assertEqual(conn.read_reply(), ["OK file stored"])
        conn.command("closeSession")


class Projects(Daemon):

    def test_save_record_load_and_list(self):
        conn = self.client()
        self.assertEqual(conn.command("saveProject p1"), ["OK "])
        self.assertEqual(conn.command("mkdir a%20b 755 0"), ["OK "])
        self.assertEqual(conn.command("add x y"), ["OK "])
        self.assertEqual(conn.command("noop"), ["OK "])
        self.assertEqual(conn.command("add x y"), ["ERR unknown command"])
        self.assertEqual(conn.command("loadProject p1"), ["HINT mkdir a%20b 755 0", "HINT add x y", "OK "])
        path = os.path.join(self.box.projects_dir, "bob", "p1")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        lines = conn.command("listProjects")
        self.assertEqual(lines[-1], "OK ")
        self.assertRegex(lines[0], r"^HINT p1 0 0 0 \d+$")

    def test_every_project_line_is_one_hint_line(self):
        conn = self.client()
        self.assertEqual(conn.command("saveProject long"), ["OK "])
        self.assertEqual(conn.command("noop"), ["OK "])
        lines = ["a" * 10000, "b" * 8191, "c" * 8192, "", "short"]
        path = os.path.join(self.box.projects_dir, "bob", "long")
        self.addCleanup(os.remove, path)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        # A reply text holds at most 8191 characters; the rest of a line is
        # dropped, not sent as lines of their own.
        expected = ["HINT " + line[:8191] for line in lines]
        self.assertEqual(conn.command("loadProject long"), [*expected, "OK "])

    def test_project_names_must_be_one_plain_name(self):
        conn = self.client()
        for name, reply in (("..", "ERR file name contains /../"), ("../x", "ERR file name contains /../"),
                            ("a/b", "ERR invalid project name"), (".", "ERR invalid project name"),
                            ("%2E%2E", "ERR file name contains /../")):
            with self.subTest(name=name):
                self.assertEqual(conn.command(f"saveProject {name}"), [reply])
                self.assertEqual(conn.command(f"loadProject {name}"), [reply])
        self.assertEqual(sorted(os.listdir(self.box.root)).count("x"), 0)
        self.assertEqual(conn.command("loadProject nothing")[-1][:15], "ERR Cannot open")

    def test_projects_need_a_login(self):
        conn = self.client(login=False)
        self.assertEqual(conn.command("saveProject p"), ["ERR Not logged in."])


class ConnectionLog(Daemon):

    def test_one_line_per_connection_with_user_time_and_bytes(self):
        conn = self.client()
        conn.command("newSession logged")
        self.put_file(conn, "f", b"x" * 1234)
        conn.send(b"putTrack iso 10\n0123456789")
        conn.read_reply()
        self.quit(conn)
        path = os.path.join(self.box.log_dir, "connects")
        self.assertTrue(wait_until(lambda: os.path.exists(path) and "bob" in open(path).read()))
        with open(path) as f:
            lines = [l for l in f.read().splitlines() if " bob " in l]
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\d{8} \d\d:\d\d:\d\d bob {18}00:00:0\d {7}1244$")


class SpaceRecovery(Daemon):
    settings = {"maxMBytesInSpoolDir": 1, "reservedMBytes": 0}

    def test_old_closed_sessions_make_room_and_open_ones_do_not(self):
        conn = self.client()
        conn.command("newSession old")
        self.assertEqual(self.put_file(conn, "f", b"o" * 600 * 1024), ["OK file stored"])
        conn.command("closeSession")
        conn.command("newSession new")
        self.assertEqual(self.put_file(conn, "f", b"n" * 600 * 1024), ["OK file stored"])
        self.assertFalse(os.path.exists(self.session_dir("bob-old")))
        self.assertTrue(os.path.exists(self.session_dir("bob-new")))
        self.assertEqual(self.put_file(conn, "g", b"m" * 600 * 1024), ["ERR out of disk space"])
        self.assertEqual(conn.command("noop"), ["OK "])
        conn.command("closeSession")



class NameCharacterSets(unittest.TestCase):
    """Names follow the image builder's character set: UTF-8 when its
    version says so, else single bytes (values 128 to 255 as Latin-1)."""

    def daemon(self, version):
        box = KilnSandbox(settings={"logLevel": 3, "anonymousUse": "on"})
        self.addCleanup(box.cleanup)
        builder = os.path.join(box.root, "mkisofs-version")
        with open(builder, "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = -version ] && {{ echo "{version}"; exit 0; }}\n'
                    'exec genisoimage "$@"\n')
        os.chmod(builder, 0o755)
        box.write_config({"logLevel": 3, "anonymousUse": "on", "mkisofsInternalPath": builder})
        box.start()
        conn, greeting = box.command_client()
        self.addCleanup(conn.close)
        self.assertEqual(conn.command("setProtocol 4"), ["OK "])
        self.assertEqual(conn.command("newSession names"), ["OK "])
        return box, conn

    def names_after(self, box, conn, cases):
        for name, reply in cases:
            with self.subTest(name=name):
                conn.send(f"putFile {name} 2 644 1000000000\n".encode() + b"ok")
                self.assertEqual(conn.read_reply()[-1], reply)
        tracks = [os.path.join(box.spool_dir, d, "track001") for d in os.listdir(box.spool_dir)]
        return sorted(os.listdir(os.fsencode(tracks[0])))

    def test_utf8_builder_takes_utf8_names_only(self):
        box, conn = self.daemon("mkisofs 2.01-UTF-8 (x86_64-pc-linux-gnu)")
        names = self.names_after(box, conn, [
            ("caf%E9", "OK file stored"),
            ("bad%FFname", "OK file stored"),      # U+00FF, written as UTF-8
            ("%u4E2D", "OK file stored"),
        ])
        self.assertEqual(names, ["bad\u00ffname".encode(), "caf\u00e9".encode(), "\u4e2d".encode()])

    def test_other_builder_takes_names_as_bytes(self):
        box, conn = self.daemon("genisoimage 1.1.11 (Linux)")
        names = self.names_after(box, conn, [
            ("caf%E9", "OK file stored"),
            ("%C0%AE%C0%AE", "OK file stored"),     # two plain Latin-1 pairs
            ("%u4E2D", "OK file stored"),          # beyond Latin-1: "_"
            ("ctl%01x", "ERR invalid file name"),
            ("%2E%2E", "ERR file name contains /../"),
        ])
        self.assertEqual(names, [b"_", b"caf\xe9", b"\xc0\xae\xc0\xae"])


if __name__ == "__main__":
    unittest.main()
