"""kiln against servers it does not control: a fake server on loopback plays
a broken or hostile part (silence, endless or dripping lines, answers that
never end, a close in the middle, control characters and huge numbers in
what it reports, a manifest or status document that lies) and kiln must end
with a clear error and a non-zero exit status, in bounded time and memory,
writing nothing but what the user asked for. Beside each attack stands the
well-behaved part that must keep working. Also: bad command lines."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kilnsandbox import SANITIZER_MARKERS, bindir  # noqa: E402
from fakeserver import STOP, FakeServer  # noqa: E402

DIGEST = "0" * 63 + "1"
# Far more than any bound of kiln: a client without one would buffer it all.
FLOOD = 512 << 20
# How long kiln waits for a silent server in these tests (--timeout): long
# enough that the well-behaved answers of the fake server come in time on a
# loaded machine.
PATIENCE = 5
# A case that ends long after its time-out has no bound; the machine running
# the tests may be slow, so the limit is generous.
TIME_LIMIT = 60


def kiln_path():
    return os.path.join(bindir(), "kiln")


def sanitized_build():
    with open(kiln_path(), "rb") as f:
        return b"__asan_init" in f.read()


# Resident memory kiln may reach in any case; the floods are far larger.
MEMORY_LIMIT_KB = (400 if sanitized_build() else 100) << 10


class Run:
    def __init__(self, code, out, err, seconds, max_rss_kb):
        self.code, self.out, self.err = code, out, err
        self.seconds, self.max_rss_kb = seconds, max_rss_kb

    def text(self):
        return (self.out + self.err).decode("utf-8", "replace")


def run_kiln(args, cwd, interrupt_when=None, limit=TIME_LIMIT * 2):
    """Runs kiln to its end with plain output; measures time and memory.
    interrupt_when: a function of kiln's pid that says when to press Ctrl-C."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd, "LANG": "C.UTF-8",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1")}
    start = time.monotonic()
    proc = subprocess.Popen([kiln_path(), *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = {}

    def collect(name, stream):
        output[name] = stream.read()

    readers = [threading.Thread(target=collect, args=(n, s)) for n, s in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()
    interrupted = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if interrupt_when and not interrupted and interrupt_when(proc.pid):
            os.kill(proc.pid, signal.SIGINT)
            interrupted = True
        if time.monotonic() - start > limit:
            proc.kill()
            os.wait4(proc.pid, 0)
            raise AssertionError(f"kiln {' '.join(args)} did not end within {limit} s")
        time.sleep(0.02)
    seconds = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    for reader in readers:
        reader.join(30)
    proc.stdout.close()
    proc.stderr.close()
    return Run(proc.returncode, output.get("out", b""), output.get("err", b""), seconds, usage.ru_maxrss)


def holds_a_socket(pid):
    """True once the process has a socket open (kiln opens its first after
    it took over Ctrl-C)."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                return True
        except OSError:
            pass
    return False


# ---- parts the fake server plays --------------------------------------------

def answer(text):
    """A handler that answers its command with text (bytes, lines with their ends)."""
    return lambda peer, line: peer.send(text)


def hang(peer, line=None):
    peer.hang()
    return STOP


def command_part(handlers=None, before=None):
    """Greets, answers the set-up commands and then `handlers`."""
    def part(peer):
        if peer.http:
            return
        if before:
            before(peer)
        peer.greet()
        peer.serve(handlers)
    return part


def http_part(answer_bytes, then_hang=False):
    def part(peer):
        if not peer.http:
            return
        peer.send(answer_bytes)
        if then_hang:
            peer.hang()
    return part


def http_answer(body, status=b"200 OK", content_type=b"application/json"):
    return (b"HTTP/1.0 " + status + b"\r\nContent-Type: " + content_type + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


def http_page_of(head, piece, size=15 << 20):
    """A page of `piece` again and again, nearly as large as kiln takes;
    made while it is sent, so that the test itself stays small."""
    count = (size - len(head)) // len(piece)

    def part(peer):
        if not peer.http:
            return
        peer.send(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                  str(len(head) + count * len(piece)).encode() + b"\r\n\r\n" + head)
        block = (1 << 20) // len(piece)
        for start in range(0, count, block):
            peer.send(piece * min(block, count - start))
    return part


def silent(peer):
    peer.hang()


def endless_greeting_line(peer):
    peer.send(b"INFO ")
    peer.send_many(b"x", FLOOD)
    peer.hang()


def dripping_greeting(peer):
    peer.drip(b"INFO " + b"x" * 200)


def endless_greeting(peer):
    peer.send_many(b"INFO and another thing\n", FLOOD)
    peer.hang()


def closes_mid_reply(peer):
    peer.greet()
    peer.line()          # setProtocol
    peer.send(b"OK")     # and no line end: the connection closes


def endless_listing(peer, line):
    peer.send_many(b"HINT d 0 x\n", FLOOD)
    peer.hang()
    return STOP


HOSTILE_NAMES = (b"HINT f 3 a%00b\n"                       # a NUL
                 b"HINT f 3 %1B%5D0%3Btitle%07\n"          # an escape that retitles the terminal
                 b"HINT f 3 %9B31m\n"                      # the C1 control CSI
                 b"HINT f 3 x%0Adone%3A%20forged\n"        # a line end that forges a line
                 b"HINT d 0 ..%2F..%2Fetc\n"                # a name that leads out
                 b"HINT f 3 plain.txt\n"
                 b"OK \n")

ORDER_WITH_HUGE_NUMBERS = (b"HINT rank 99999999999999999999\n"
                           b"HINT rank 2147483648\n"
                           b"HINT rank -5\n"
                           b"199 99999999999 KILNSIM CD-RW free\n"
                           b"199 4294967297 KILNSIM CD-RW free\n"
                           b"HINT percentDone 1e999\n"
                           b"HINT percentDone nan\n"
                           b"HINT Track 01: 999999999999999999 of 1\n"
                           b"HINT Track 01: 1 of -99999999999999999\n"
                           b"ERR the order failed\n")

PROJECTS_WITH_HUGE_NUMBERS = (b"HINT far 99999999999 1 99999999999 999999999999999999\n"
                              b"HINT near 2 0 10 1700000000\n"
                              b"OK \n")


def image_part(create_image):
    return command_part({b"createImage": create_image})


def manifest_part(lines):
    text = b"".join(b"MANIFEST " + line + b"\n" for line in lines)
    return command_part({b"burnSession": answer(text + b"OK cdrecord success\n")})


def endless_hints(peer, line):
    peer.send_many(b"HINT percentDone 1\n", FLOOD)
    peer.hang()
    return STOP


def upload_stalls(peer, line):
    # putFileStart taken, then nothing more is read.
    peer.hang()
    return STOP


def status_document(writers):
    return json.dumps({"writers": writers, "queues": []}).encode()


FREE_CDRW = status_document([{"media": "CD-R, CD-RW", "state": "free", "outOfService": False}])


class HostileServerTest(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="kiln-hostile-")
        self.tree = tempfile.mkdtemp(prefix="kiln-hostile-tree-")
        with open(os.path.join(self.tree, "a.txt"), "w") as f:
            f.write("alpha\n")
        self.big = os.path.join(self.tree, "big")
        os.mkdir(self.big)
        with open(os.path.join(self.big, "large.bin"), "wb") as f:
            f.truncate(48 << 20)
        self.track = os.path.join(self.tree, "track.wav")
        with open(self.track, "wb") as f:
            f.write(b"RIFF" + bytes(40))
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.close()
        shutil.rmtree(self.cwd, ignore_errors=True)
        shutil.rmtree(self.tree, ignore_errors=True)

    def serve(self, part):
        server = FakeServer(part)
        self.servers.append(server)
        return server

    def check_run(self, name, run, codes, pattern, files=()):
        """What every case must show: its exit status, its message, bounded
        time and memory, no crash and only the files the user asked for."""
        where = f"{name}: exit {run.code}, {run.seconds:.1f} s, {run.max_rss_kb} KiB\n{run.text()[-3000:]}"
        self.assertIn(run.code, codes, where)
        self.assertRegex(run.text(), pattern, where)
        self.assertLess(run.seconds, TIME_LIMIT, where)
        self.assertLess(run.max_rss_kb, MEMORY_LIMIT_KB, where)
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, run.text(), where)
        # Whatever the server sent, kiln prints no control character.
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", run.out + run.err), where)
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted(files), where)

    def test_command_connection_cases(self):
        # name, kiln arguments, the server's part, exit statuses, message
        cases = [
            ("well-behaved listing", ["ls"],
             command_part({b"list": answer(b"HINT d 4096 music\nHINT f 3000 a%20b.txt\nOK \n")}),
             {0}, r"d +4096  music/\n- +3000  a b\.txt"),
            ("silent server", ["ls"], silent, {3}, r"error: the server sent no complete line for 5 s"),
            ("endless greeting line", ["ls"], endless_greeting_line, {3}, r"error: the server sent a line longer than"),
            ("dripping greeting", ["ls"], dripping_greeting, {3}, r"error: the server sent no complete line"),
            ("greeting without end", ["ls"], endless_greeting, {3}, r"error: the server's greeting does not end"),
            ("close in the middle of a reply", ["ls"], closes_mid_reply, {3},
             r"error: the server closed the connection"),
            ("NUL and escapes in an error", ["ls"],
             command_part({b"list": answer(b"ERR no\x00such\x1b[2Jdir\r\x07\n")}), {1},
             r"error: \.: no\?such\?\[2Jdir\?\?\n"),
            ("NUL and escapes in the greeting", ["ls", "-v"],
             command_part({b"list": answer(b"OK \n")}, before=lambda peer: peer.send(b"INFO \x1b]0;x\x07\x00\n")), {0},
             r"server: \?\]0;x\?\?\n"),
            ("listing without end", ["ls"], command_part({b"list": endless_listing}), {3},
             r"error: the server's answer to list holds more than"),
            ("silent after the greeting", ["sessions"], command_part({b"listSessions": hang}), {3},
             r"error: the server sent no complete line"),
            ("huge numbers in a project list", ["projects"],
             command_part({b"listProjects": answer(PROJECTS_WITH_HUGE_NUMBERS)}), {0},
             r"far +\(unknown time\) .*\nnear +20\d\d-"),
            ("huge numbers while an order runs", ["blank"],
             command_part({b"blank": answer(ORDER_WITH_HUGE_NUMBERS)}), {1}, r"error: the order failed"),
            ("well-behaved image", ["image", self.tree, "-o", "out.iso"],
             image_part(answer(b"701 sector 1\n" + b"\x01" * 2048 + b"OK image done\n")), {0},
             r"done: out\.iso: 1 sectors", ["out.iso"]),
            ("image asks for a file with a huge number", ["image", self.tree, "-o", "out.iso"],
             image_part(answer(b"702 5000 f99999999999999999999\n")), {1},
             r"error: the server asked for an unknown file"),
            ("image stream closes in a sector", ["image", self.tree, "-o", "out.iso"],
             image_part(lambda peer, line: (peer.send(b"701 sector 1\n" + b"\x01" * 1000), STOP)[1]), {3},
             r"error: the server closed the connection"),
            ("image stream stops in a sector", ["image", self.tree, "-o", "out.iso"],
             image_part(lambda peer, line: (peer.send(b"701 sector 1\n" + b"\x01" * 1000), hang(peer))[1]), {3},
             r"error: the server sent no data for 5 s"),
            ("image without end", ["image", self.tree, "-o", "out.iso"], image_part(endless_hints), {3},
             r"error: the server sent 250000 lines without image data between them"),
            ("track answer without end", ["audio", "--session", "s", "--no-burn", self.track],
             command_part({b"putTrack": endless_hints}), {3},
             r"error: the server's answer to putTrack holds more than 250000 lines"),
            ("server takes no more upload", ["burn", "--no-local", self.big],
             command_part({b"putFileStart": upload_stalls}), {3},
             r"error: the server (took no data|sent no complete line) for 5 s"),
        ]
        for name, args, part, codes, pattern, *files in cases:
            with self.subTest(name):
                server = self.serve(part)
                run = run_kiln([*args, "--plain", "--timeout", str(PATIENCE), "-s", server.address], self.cwd)
                self.check_run(name, run, codes, pattern, *files)
                for leftover in os.listdir(self.cwd):
                    os.unlink(os.path.join(self.cwd, leftover))
                server.close()
                self.assertEqual(server.errors, [], name)

    def test_what_the_server_reports_cannot_drive_the_terminal(self):
        server = self.serve(command_part({b"list": answer(HOSTILE_NAMES)}))
        run = run_kiln(["ls", "--plain", "-s", server.address], self.cwd)
        self.check_run("hostile names", run, {0}, r"plain\.txt")
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", run.out), run.out)
        lines = run.out.decode().splitlines()
        self.assertIn("-            3  a?b", lines)
        self.assertIn("-            3  ?]0;title?", lines)
        self.assertIn("-            3  ?31m", lines)
        self.assertIn("-            3  x?done: forged", lines)
        self.assertIn("d            0  ../../etc/", lines)
        self.assertFalse([line for line in lines if line.startswith("done:")], lines)

    def test_a_manifest_that_lies_is_not_saved(self):
        good = f"{DIGEST}  a.txt".encode()
        cases = [
            ("a manifest of the files", [good], {0}, r"manifest: kiln-.*\.sha256", True),
            ("a path that leads out", [good, f"{DIGEST}  ../../outside".encode()], {1},
             r"error: the disc is written, but the manifest the server sent is not one \(line 2 names a file "
             r"outside the disc\)", False),
            ("an absolute path", [f"{DIGEST}  /etc/passwd".encode()], {1}, r"line 1 names a file outside", False),
            ("no manifest line", [good, b"rm -rf /"], {1}, r"line 2 is no manifest line", False),
        ]
        for name, lines, codes, pattern, saved in cases:
            with self.subTest(name):
                server = self.serve(manifest_part(lines))
                run = run_kiln(["burn", "--manifest", "--plain", "--timeout", str(PATIENCE), "-s", server.address,
                                os.path.join(self.tree, "a.txt")], self.cwd)
                written = [n for n in os.listdir(self.cwd)]
                self.check_run(name, run, codes, pattern, written if saved else [])
                if saved:
                    self.assertEqual(len(written), 1, written)
                    with open(os.path.join(self.cwd, written[0]), "rb") as f:
                        self.assertEqual(f.read(), good + b"\n")
                    os.unlink(os.path.join(self.cwd, written[0]))
                server.close()

    def test_a_link_planted_beside_the_output_is_not_written_through(self):
        # Someone who may write where the output goes plants a link under
        # the name of the partial file; kiln writes a file of its own.
        victim = os.path.join(self.tree, "victim")
        good = f"{DIGEST}  a.txt".encode()
        cases = [
            ("image", ["image", self.tree, "-o", "out.iso"], "out.iso",
             image_part(answer(b"701 sector 1\n" + b"\x01" * 2048 + b"OK image done\n")), b"\x01" * 2048),
            ("manifest", ["burn", "--manifest", "--manifest-out", "copy.sha256", os.path.join(self.tree, "a.txt")],
             "copy.sha256", manifest_part([good]), good + b"\n"),
        ]
        for name, args, output, part, content in cases:
            with self.subTest(name):
                with open(victim, "wb") as f:
                    f.write(b"precious\n")
                os.symlink(victim, os.path.join(self.cwd, output + ".part"))
                server = self.serve(part)
                run = run_kiln([*args, "--plain", "--timeout", str(PATIENCE), "-s", server.address], self.cwd)
                self.check_run(name, run, {0}, r"done: ", [output, output + ".part"])
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious\n")
                self.assertFalse(os.path.islink(os.path.join(self.cwd, output)))
                with open(os.path.join(self.cwd, output), "rb") as f:
                    self.assertEqual(f.read(), content)
                for leftover in os.listdir(self.cwd):
                    os.unlink(os.path.join(self.cwd, leftover))
                server.close()

    def test_status_answers_that_break_or_lie(self):
        page = (b"<table><tr><td>writer</td><td>1</td><td>2</td></tr></table><table>"
                b"<tr><td>1</td><td>KILNSIM</td><td>CD-R</td><td>free</td><td></td></tr></table>")
        cases = [
            ("well-behaved page", ["status"], http_part(http_answer(page, content_type=b"text/html")), {0},
             r"writer 1: KILNSIM \(CD-R\) free"),
            ("well-behaved document", ["status", "--json"], http_part(http_answer(FREE_CDRW)), {0},
             r'^\{"writers"'),
            ("page of endless cells", ["status"], http_page_of(b"<table><tr>", b"<td></td>"), {0}, r"^no writers$"),
            ("page of endless rows", ["status"], http_page_of(b"<table>", b"<tr></tr>"), {0}, r"^no writers$"),
            ("silent", ["status"], silent, {3}, r"error: the server did not finish its answer for 5 s"),
            ("answer without end", ["status", "--json"],
             lambda peer: (peer.send(b"HTTP/1.0 200 OK\r\n\r\n"), peer.send_many(b"[" * 4096, FLOOD), peer.hang()),
             {3}, r"error: the server's answer is larger than"),
            ("answer that stops early", ["status", "--json"],
             http_part(http_answer(FREE_CDRW)[:-10]), {3}, r"error: the server's answer ended early"),
            ("answer that is no HTTP", ["status"], http_part(b"OK connected\n"), {3}, r"error: .*no HTTP answer"),
            ("not found, with 200 further on", ["status"],
             http_part(http_answer(b"gone", status=b"404 Not found 200")), {1},
             r"error: the server has no status page \(HTTP/1.0 404 Not found 200\)"),
            ("malformed document", ["status", "--json"], http_part(http_answer(b'{"writers": [')), {1},
             r"error: the server's status document is not a JSON object in UTF-8"),
            ("document that is no object", ["status", "--json"], http_part(http_answer(b'1,"x":2')), {1},
             r"not a JSON object"),
            ("document that is not UTF-8", ["status", "--json"], http_part(http_answer(b'{"a":"\xff"}')), {1},
             r"not a JSON object in UTF-8"),
        ]
        for name, args, part, codes, pattern in cases:
            with self.subTest(name):
                server = self.serve(part)
                run = run_kiln([*args, "--plain", "--timeout", str(PATIENCE), "-s", server.address], self.cwd)
                self.check_run(name, run, codes, re.compile(pattern, re.M))
                server.close()

    def test_several_servers_when_one_lies_or_hangs(self):
        good = self.serve(http_part(http_answer(FREE_CDRW)))
        broken = self.serve(http_part(http_answer(b'{"writers": [}')))
        hanging = self.serve(silent)
        run = run_kiln(["status", "--json", "--timeout", str(PATIENCE), "-s",
                        ",".join(s.address for s in (good, broken, hanging))], self.cwd)
        self.check_run("status of three", run, {0}, r"^\[")
        entries = json.loads(run.out)
        self.assertEqual([e["server"] for e in entries], [good.address, broken.address, hanging.address])
        self.assertEqual(entries[0]["status"], json.loads(FREE_CDRW))
        self.assertIsNone(entries[0]["error"])
        self.assertIsNone(entries[1]["status"])
        self.assertIn("not a JSON object", entries[1]["error"])
        self.assertIn("did not finish", entries[2]["error"])

        # An order goes past the server that does not answer to the one that does.
        def order_server(peer):
            if peer.http:
                peer.send(http_answer(FREE_CDRW))
                return
            peer.greet()
            peer.serve({b"blank": answer(b"HINT blanking TOC\nOK blanked\n")})

        taker = self.serve(order_server)
        run = run_kiln(["blank", "--plain", "--timeout", str(PATIENCE), "-s", f"{hanging.address},{taker.address}"],
                       self.cwd)
        self.check_run("order past a hanging server", run, {0},
                       rf"server: {re.escape(taker.address)} \(a free CD-RW writer\)(.|\n)*done: blanked")

    def test_a_server_that_never_takes_the_connection(self):
        # A listener whose queue is full: the kernel drops further attempts
        # and a connect would wait for minutes.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        address = "127.0.0.1:%d" % listener.getsockname()[1]
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(filler.close)
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
        started = time.monotonic()
        run = run_kiln(["ls", "--plain", "--timeout", str(PATIENCE), "-s", address], self.cwd)
        self.check_run("connect without answer", run, {3}, rf"error: cannot connect to 127.0.0.1 port \d+: no answer within 5 s")
        self.assertGreaterEqual(time.monotonic() - started, PATIENCE)
        # Ctrl-C leaves the attempt when kiln is told to wait for ever.
        run = run_kiln(["ls", "--plain", "--timeout", "0", "-s", address], self.cwd,
                       interrupt_when=holds_a_socket)
        self.check_run("Ctrl-C in connect", run, {4}, r"error: cannot connect to .*: interrupted")

    def test_ctrl_c_leaves_a_server_that_never_answers(self):
        server = self.serve(silent)
        run = run_kiln(["ls", "--plain", "--timeout", "0", "-s", server.address], self.cwd,
                       interrupt_when=lambda pid: server.peers and server.peers[0].lines)
        self.check_run("Ctrl-C", run, {4}, r"error: interrupted")


class CommandLineTest(unittest.TestCase):
    """Bad command lines end with a message naming the fault and status 2,
    before any connection is made."""

    def test_bad_command_lines(self):
        cwd = tempfile.mkdtemp(prefix="kiln-usage-")
        self.addCleanup(shutil.rmtree, cwd, True)
        server = FakeServer(silent)
        self.addCleanup(server.close)
        s = ["-s", server.address]
        cases = [
            (["ls", "--frobnicate", *s], "unknown option --frobnicate"),
            (["ls", "-q", *s], "unknown option -q"),
            (["frobnicate", *s], "unknown command frobnicate"),
            (["ls", "-s"], "-s needs a value"),
            (["ls", "-s", ""], "-s needs an address"),
            (["ls", "--server="], "--server needs an address"),
            (["burn", "x", *s, "--speed"], "--speed needs a value"),
            (["burn", "x", *s, "--speed", "fast"], "--speed needs a number from 0 to 1000"),
            (["burn", "x", *s, "-S", " 4"], "-S needs a number from 0 to 1000"),
            (["burn", "x", *s, "-S", "+4"], "-S needs a number from 0 to 1000"),
            (["burn", "x", *s, "-S", "0x10"], "-S needs a number from 0 to 1000"),
            (["burn", "x", *s, "-S", "99999999999999999999"], "-S needs a number from 0 to 1000"),
            (["burn", "x", *s, "--copies=0"], "--copies needs a number from 1 to 99"),
            (["burn", "x", *s, "--copies="], "--copies needs a number from 1 to 99"),
            (["ls", *s, "--timeout", "-1"], "--timeout needs a number from 0 to 86400"),
            (["burn", "x", *s, "--span", "--span-capacity", "0"], "--span-capacity needs a number from 1 to 1000000"),
            (["ls", *s, "--plain=yes"], "--plain takes no value"),
            (["ls", "-s", "--plain"], "bad server address --plain"),
            (["burn", "x", *s, "-m", "LP"], "unknown medium LP (CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW)"),
            (["status", "extra", *s], "status takes no arguments (extra)"),
            (["sessions", "extra", *s], "sessions takes no arguments (extra)"),
            (["projects", "extra", *s], "projects takes no arguments (extra)"),
            (["check", "--writer", "x", *s], "--writer needs a number from 1 to 20"),
            (["ls", "a", "b", *s], "ls takes one PATH"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = run_kiln(args, cwd)
                self.assertEqual(run.code, 2, run.text())
                first = run.err.decode().splitlines()[0] if run.err else ""
                self.assertEqual(first, "kiln: " + message, run.text())
                self.assertIn("usage: kiln COMMAND", run.err.decode())
                self.assertEqual(run.out, b"")
        server.close()
        self.assertEqual(server.connections, 0, "a bad command line made a connection")
        self.assertEqual(os.listdir(cwd), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
