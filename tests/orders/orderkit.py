"""Shared pieces of the order tests: a sandbox with simulated drives at
unlimited speed, a client that fills a session, and looks at the media."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from kilnsandbox import KilnSandbox, bindir, live_processes  # noqa: E402

FINAL = ("OK", "ERR")


class DriveSandbox(KilnSandbox):
    """A sandbox whose simulated drives live in it (KILNSIM_DIR) and record
    at unlimited speed. `drives` are the kilnsim insert arguments per drive
    before the start, e.g. {0: ["CD-R"]}; `single` leaves only drive 0."""

    def __init__(self, settings=None, single=False, **kw):
        values = {"logLevel": 4, "anonymousUse": "true",
                  # Multisession needs the builder that reads simulated media.
                  "mkisofsInternalPath": os.path.join(bindir(), "mkisofs-dummy")}
        values.update(settings or {})
        super().__init__(settings=values, **kw)
        self.sim_dir = os.path.join(self.root, "sim")
        os.makedirs(self.sim_dir)
        self.env["KILNSIM_DIR"] = self.sim_dir
        self.kilnsim("rate", "all", "unlimited")
        if single:
            self.kilnsim("remove", "1")

    def kilnsim(self, *args, check=True):
        result = subprocess.run([os.path.join(self.bindir, "kilnsim"), *map(str, args)],
                                env=self.env, capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError(f"kilnsim {args}: {result.stderr}")
        return result.stdout

    def drives(self):
        """kilnsim list as a list of (tray, type, state, bytes)."""
        rows = []
        for line in self.kilnsim("list").splitlines():
            fields = line.split("\t")
            rows.append((fields[2], fields[3], fields[4], int(fields[5])))
        return rows

    def disc_image(self, drive):
        path = os.path.join(self.root, f"disc{drive}-{time.monotonic_ns()}.iso")
        self.kilnsim("save", drive, path)
        return path

    def tool(self, name, body):
        """A small executable script in the sandbox (a stand-in tool)."""
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def push_tray_back(self, drive):
        """Waits until the server has opened the tray, then closes it as a
        user would (the refusal line comes before the tray opens)."""
        wait_until(lambda: self.drives()[drive][0] == "open", what=f"tray {drive} open")
        self.kilnsim("load", drive)

    def order_log(self):
        return self.file_text(os.path.join(self.log_dir, "sessions"))


def isoinfo(image, *args):
    result = subprocess.run(["isoinfo", "-i", image, *args], capture_output=True, text=True, timeout=20)
    return result.stdout


def iso_file(image, path, *args):
    result = subprocess.run(["isoinfo", "-i", image, "-R", *args, "-x", path], capture_output=True, timeout=20)
    return result.stdout


_ARG = re.compile(r'^\s+\d+: "(.*)"$')


def logged_args(box):
    """Every argument of the tool command lines in the log."""
    return [m.group(1) for _, text in box.log_entries() for m in [_ARG.match(text)] if m]


class Client:
    """A command client with session helpers."""

    def __init__(self, box, timeout=30.0):
        self.conn, self.greeting = box.command_client(timeout=timeout)

    def close(self):
        self.conn.close()

    def command(self, line, timeout=None):
        return self.conn.command(line, timeout)

    def ok(self, line, timeout=None):
        reply = self.command(line, timeout)
        if not reply or not reply[-1].startswith("OK"):
            raise AssertionError(f"{line!r} -> {reply}")
        return reply

    def put_file(self, name, data, mode="644"):
        if isinstance(data, str):
            data = data.encode()
        self.conn.send_line(f"putFile {name} {len(data)} {mode} 1000000000")
        self.conn.send(data)
        reply = self.conn.read_reply()
        assert reply[-1].startswith("OK"), reply
        return reply

    def data_session(self, files, name=None):
        """A new session with one data track holding `files` {path: data}."""
        self.ok("newSession" + (f" {name}" if name else ""))
        made = set()
        for path in files:
            parts = path.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                directory = "/".join(parts[:i])
                if directory not in made:
                    self.ok(f"mkdir {directory} 755 1000000000")
                    made.add(directory)
        for path, data in files.items():
            self.put_file(path, data)

    def lines_until(self, predicate, timeout=None):
        lines = self.conn.read_lines_until(predicate, timeout)
        if not lines or not predicate(lines[-1]):
            raise AssertionError(f"connection ended; lines so far: {lines}")
        return lines

    def reply(self, timeout=None):
        return self.lines_until(lambda line: line.startswith(FINAL), timeout)

    def order(self, line, timeout=60):
        """Sends an order and returns all lines up to its final reply."""
        self.conn.send_line(line)
        return self.reply(timeout)


def hints(lines):
    return [line[5:] for line in lines if line.startswith("HINT ")]


def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} not reached within {timeout}s")


def last_args(box, program):
    """The arguments of the last logged run of a tool whose path ends in `program`."""
    runs = []
    for _, text in box.log_entries():
        if text.startswith("Process: "):
            runs.append((text, []))
        elif runs and _ARG.match(text):
            runs[-1][1].append(_ARG.match(text).group(1))
    for head, args in reversed(runs):
        if head.rstrip('"').endswith(program):
            return args
    return []


def children_of(pid):
    """Pids of the live (non-zombie) children of a process."""
    return live_processes(1, pid)


STATUS_TEMPLATE = "<html><body><table><!-- writers --></table></body></html>\n"


def write_status_template(box):
    """A status page that is just the writer table (before the start)."""
    with open(os.path.join(box.http_dir, "status.html"), "w") as f:
        f.write(STATUS_TEMPLATE)


def writer_states(box):
    """The state column of every writer on the status page."""
    with box.connect() as conn:
        conn.send("GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        page = conn.read_all().decode("latin-1")
    return re.findall(r"<tr>(?:<td[^>]*>.*?</td>){3}<td[^>]*>(.*?)</td>", page)
