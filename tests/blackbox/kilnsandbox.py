r"""Throw-away sandbox for black-box tests of the real daemon.

A KilnSandbox makes a temporary directory with its own config, spool, log,
web, projects and export directories, writes a configuration (simulation on,
a free loopback port, the current user and group), starts build/bin/kilnserver
from $KILN_BINDIR with the directory variables pointing into the sandbox,
waits until it listens and always stops it again, checking that no process
it started is left behind and that the sanitizers reported nothing.

    with KilnSandbox(settings={"logLevel": 3}) as box:
        box.add_account("bob", "secret")
        box.start()                      # --fg; returns once connections are served
        conn, greeting = box.command_client()
        with conn:
            print(conn.command("login bob secret"))
        box.wait_for_log(r"Connection \d+ accepted")
        print(box.log_entries())

Other helpers: connect() (plain TCP), run() (one run of the executable to
its end), signal(), wait_exit(), stop() (SIGTERM; returns the exit status),
stdout_text()/stderr_text(), write_config()/write_root_config(). Set
KILN_KEEP_SANDBOX=1 to keep the directories for a look.

Only the Python standard library is used.
"""

import contextlib
import grp
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "runtime error:", "ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


def bindir():
    """The build's bin directory (KILN_BINDIR)."""
    path = os.environ.get("KILN_BINDIR")
    if not path:
        raise RuntimeError("KILN_BINDIR is not set; run the tests through ctest")
    return os.path.abspath(path)


def free_port():
    """A TCP port on the loopback interface that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def current_user_and_group():
    return (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)


def live_processes(field, value):
    """Pids of the live (non-zombie) processes whose /proc stat field after
    the command name (1 ppid, 2 process group, 3 session) equals `value`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode("latin-1")
        except OSError:
            continue
        # Fields after the parenthesised command name: state ppid pgrp session ...
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > field and int(fields[field]) == value and fields[0] != "Z":
            members.append(int(entry))
    return members


def _session_members(sid):
    """Pids of all processes in session `sid`."""
    return live_processes(3, sid)


# Internal tools the daemon expects in TOOLSDIR, and where this machine has them.
_SYSTEM_TOOLS = {
    "mkisofs": ("mkisofs", "genisoimage"),
    "readcd": ("readcd", "readom"),
    "cdrecord": ("cdrecord", "wodim"),
    "cdrdao": ("cdrdao",),
}


class Connection:
    """One TCP client connection with line helpers."""

    def __init__(self, port, timeout=10.0, host="127.0.0.1", source=None):
        # source: the local address to connect from (another loopback
        # address such as 127.0.0.2 stands for a second host).
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.timeout = timeout
        self._buffer = b""
        self._eof = False

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def send_line(self, text):
        self.send(text + "\n")

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        chunk = self.sock.recv(65536)
        if not chunk:
            self._eof = True
        self._buffer += chunk

    def read_line(self, timeout=None):
        """The next line without its line end, or None at end of input.
        Raises socket.timeout when nothing complete arrives in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while b"\n" not in self._buffer and not self._eof:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no complete line within the time")
            self._fill(left)
        if b"\n" in self._buffer:
            line, self._buffer = self._buffer.split(b"\n", 1)
            return line.rstrip(b"\r").decode("latin-1")
        if self._buffer:
            line, self._buffer = self._buffer, b""
            return line.decode("latin-1")
        return None

    def read_lines_until(self, predicate, timeout=None):
        """Lines up to and including the first for which predicate(line) is
        true; stops early (without raising) at end of input."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        lines = []
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return lines
            lines.append(line)
            if predicate(line):
                return lines

    def read_reply(self, timeout=None):
        """The lines of one command reply: information lines up to and
        including the final line that begins with "OK" or "ERR"."""
        return self.read_lines_until(lambda line: line.startswith(("OK", "ERR")), timeout)

    def command(self, text, timeout=None):
        """Sends one command line and returns its reply lines."""
        self.send_line(text)
        return self.read_reply(timeout)

    def read_all(self, timeout=None):
        """Everything until the peer closes."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self._eof:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("peer did not close in time")
            self._fill(left)
        data, self._buffer = self._buffer, b""
        return data

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def http_get(port, path, timeout=10.0, source=None):
    """(status line, headers by lower-case name, body bytes) of one HTTP/1.0
    GET; `source` as for Connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return parse_response(data)


def wait_answering(port, timeout=20.0):
    """Returns once the port answers an HTTP request. The status port is
    bound by a thread of its own after the daemon has started, so a test may
    find it not yet listening."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            http_get(port, "/status.json", timeout=2)
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise AssertionError(f"port {port} does not answer after {timeout} s")
            time.sleep(0.05)


def parse_response(data):
    """(status line, headers by lower-case name, body bytes) of a whole
    HTTP response."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


class KilnSandbox:
    """A temporary installation of the daemon.

    settings: configuration keys written to the config file ({key: value};
        a value of None leaves the key out). portNo and simulation are added
        unless given.
    extra_lines: raw lines appended to the config file (for faulty files).
    root_settings: keys of the root config file; by default the current
        user and group, so that the daemon keeps running as whoever started
        the tests (and switches to that user when started as root).
    write_config: False leaves the config directory empty (but for
        mime.types), so that the daemon writes its default files on first
        start. Otherwise an empty accounts file is made too.
    """

    def __init__(self, settings=None, extra_lines=(), root_settings=None,
                 write_config=True, http_dir=None, keep=False):
        self.bindir = bindir()
        self.daemon_path = os.path.join(self.bindir, "kilnserver")
        self.root = tempfile.mkdtemp(prefix="kilnsandbox-")
        os.chmod(self.root, 0o755)
        self.keep = keep or bool(os.environ.get("KILN_KEEP_SANDBOX"))
        self.config_dir = self._dir("config")
        self.spool_dir = self._dir("spool")
        self.log_dir = self._dir("log")
        self.http_dir = http_dir or self._dir("web")
        self.projects_dir = self._dir("projects")
        self.export_dir = self._dir("export")
        self.tools_dir = self._dir("tools")
        # The simulated drives of this sandbox alone (made on first use).
        self.sim_dir = os.path.join(self.root, "sim")
        self.pid_file = os.path.join(self.root, "kilnserver.pid")
        self.config_file = os.path.join(self.config_dir, "config")
        self.port = free_port()
        self.process = None
        self.pid = None
        self._session = None
        self._stdout_path = os.path.join(self.root, "stdout.txt")
        self._stderr_path = os.path.join(self.root, "stderr.txt")
        self._link_tools()
        self._write_mime_types()
        self.env = self._environment()
        if write_config:
            # An installation has an accounts file, empty at first; the
            # reload checks that the server's user may read and write it.
            open(os.path.join(self.config_dir, "accounts"), "a").close()
            self.write_config(settings, extra_lines)
            user, group = current_user_and_group()
            root = {"user": user, "group": group}
            if root_settings is not None:
                root.update(root_settings)
            self.write_root_config(root)

    # ---- set-up -------------------------------------------------------

    def _dir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def _link_tools(self):
        for name, candidates in _SYSTEM_TOOLS.items():
            for candidate in candidates:
                found = shutil.which(candidate)
                if found:
                    os.symlink(found, os.path.join(self.tools_dir, name))
                    break

    def _write_mime_types(self):
        target = os.path.join(self.config_dir, "mime.types")
        if os.path.exists("/etc/mime.types"):
            shutil.copyfile("/etc/mime.types", target)
        else:
            with open(target, "w") as f:
                f.write("text/html\t\thtml htm\ntext/plain\t\ttxt\nimage/png\t\tpng\n"
                        "text/css\t\tcss\n")

    def _environment(self):
        env = dict(os.environ)
        env.pop("KilnserverConfig", None)
        env.update({
            "CONFIGDIR": self.config_dir,
            "LOGDIR": self.log_dir,
            "SPOOLDIR": self.spool_dir,
            "HTTPDIR": self.http_dir,
            "PROJECTSDIR": self.projects_dir,
            "EXPORTDIR": self.export_dir,
            "BINDIR": self.bindir,
            "TOOLSDIR": self.tools_dir,
            "pidFile": self.pid_file,
            "KILNSIM_DIR": self.sim_dir,
        })
        # Sanitizer reports must not be lost in a crash of the daemon.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        return env

    def write_config(self, settings=None, extra_lines=()):
        values = {"portNo": self.port, "simulation": "on"}
        if settings:
            values.update(settings)
        lines = [f"{key} {value}" for key, value in values.items() if value is not None]
        lines.extend(extra_lines)
        with open(self.config_file, "w") as f:
            f.write("\n".join(lines) + "\n")

    def write_root_config(self, settings):
        with open(self.config_file + "-root", "w") as f:
            for key, value in settings.items():
                if value is not None:
                    f.write(f"{key} {value}\n")

    # ---- running ------------------------------------------------------

    def start(self, args=("--fg",), wait=True, timeout=20.0):
        """Starts the daemon (in the foreground by default) and, with wait,
        returns once it accepts connections."""
        if self.pid is not None and self.alive():
            raise RuntimeError("daemon already running; stop() it first")
        if self._session is not None:
            self._reap_session()
        with open(self._stdout_path, "ab") as out, open(self._stderr_path, "ab") as err:
            self.process = subprocess.Popen(
                [self.daemon_path, *args], env=self.env, cwd=self.root,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True, preexec_fn=_no_core_files)
        self._session = self.process.pid
        self.pid = self.process.pid
        try:
            if "--fg" not in args:
                # The parent ends at once; the daemon is the child named in the pid file.
                self.process.wait(timeout=timeout)
                self.pid = self.wait_for_pid_file(timeout)
            if wait:
                self.wait_listening(timeout)
        except BaseException:
            # A daemon that did not come up in time is not left running: a
            # test class whose set-up fails never reaches its tear-down.
            with contextlib.suppress(Exception):
                self.stop()
            raise
        return self.process

    def run(self, args=(), argv0=None, program=None, input=None, timeout=20.0, env=None):
        """Runs the executable once to its end (usage text, tool modes, failed
        start-ups) and returns the CompletedProcess with text output."""
        program = program or self.daemon_path
        return subprocess.run([argv0 or program, *args], executable=program,
                              env=env or self.env, cwd=self.root, input=input,
                              capture_output=True, text=True, timeout=timeout)

    def accounts_path(self):
        return os.path.join(self.config_dir, "accounts")

    def add_account(self, user, password):
        """Adds an account to the sandbox's accounts file (made when missing)
        with the account tool, as an administrator would."""
        if not os.path.exists(self.accounts_path()):
            open(self.accounts_path(), "w").close()
        tool = os.path.join(self.bindir, "Zuvozozarur")
        result = self.run([user], program=tool, argv0=tool, input=password + "\n")
        if result.returncode != 0:
            raise AssertionError(f"Zuvozozarur {user}: {result.stdout}{result.stderr}")

    def alive(self):
        if self.pid is None:
            return False
        if self.process is not None and self.pid == self.process.pid:
            return self.process.poll() is None
        return _pid_alive(self.pid)

    def wait_for_pid_file(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError, ValueError):
                with open(self.pid_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return int(text)
            time.sleep(0.02)
        raise AssertionError(f"no pid file {self.pid_file}\n{self.output_report()}")

    def wait_listening(self, timeout=20.0):
        """Returns once the daemon accepts and serves connections."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise AssertionError("daemon ended before it listened\n" + self.output_report())
            with contextlib.suppress(OSError):
                # The listening socket takes connections before the accept
                # loop runs (and before the signal handlers are in place), so
                # the probe waits until the daemon has accepted it and closed
                # it again: a connection that ends without a request is
                # served as a web client whose request ended.
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                    probe.shutdown(socket.SHUT_WR)
                    probe.settimeout(max(0.1, min(5.0, deadline - time.monotonic())))
                    while probe.recv(4096):
                        pass
                    return
            time.sleep(0.02)
        raise AssertionError(f"daemon does not listen on {self.port}\n" + self.output_report())

    def connect(self, timeout=10.0, source=None):
        """A plain TCP connection to the daemon's port."""
        return Connection(self.port, timeout, source=source)

    def command_client(self, keyword_line="KilnP", timeout=10.0, source=None):
        """A command protocol client: sends the protocol keyword line at once
        (instead of staying silent for ten seconds) and returns the
        connection together with the admission lines (greeting up to the
        OK or ERR line)."""
        conn = Connection(self.port, timeout, source=source)
        try:
            conn.send_line(keyword_line)
            greeting = conn.read_reply(timeout)
        except BaseException:
            conn.close()
            raise
        return conn, greeting

    # ---- reading what it wrote --------------------------------------

    def log_path(self):
        return os.path.join(self.log_dir, "log")

    def log_text(self):
        with contextlib.suppress(FileNotFoundError):
            with open(self.log_path(), encoding="latin-1") as f:
                return f.read()
        return ""

    def log_entries(self):
        """The texts of the log entries (stamp, thread and level removed) as
        (level, text) pairs."""
        return parse_log(self.log_text())

    def wait_for_log(self, pattern, timeout=10.0, source=None):
        """Waits until the log (or source(), e.g. self.stdout_text) matches
        the regular expression; returns the match."""
        source = source or self.log_text
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, source(), re.M)
            if match:
                return match
            if time.monotonic() >= deadline:
                raise AssertionError(f"no {pattern!r} within {timeout}s\n" + self.output_report())
            time.sleep(0.02)

    def stdout_text(self):
        return _read(self._stdout_path)

    def stderr_text(self):
        return _read(self._stderr_path)

    def output_report(self):
        return ("--- stdout ---\n" + self.stdout_text()[-4000:] +
                "--- stderr ---\n" + self.stderr_text()[-4000:] +
                "--- log ---\n" + self.log_text()[-4000:])

    def file_text(self, path):
        return _read(path)

    # ---- stopping -----------------------------------------------------

    def signal(self, signum):
        os.kill(self.pid, signum)

    def wait_exit(self, timeout=10.0):
        """Waits for the daemon to end; returns its exit status as
        subprocess reports it (negative for a signal), or None when the
        daemon was not our direct child."""
        if self.process is not None and self.pid == self.process.pid:
            return self.process.wait(timeout=timeout)
        deadline = time.monotonic() + timeout
        while _pid_alive(self.pid):
            if time.monotonic() >= deadline:
                raise subprocess.TimeoutExpired(str(self.pid), timeout)
            time.sleep(0.02)
        return None

    def stop(self, timeout=10.0):
        """Stops the daemon with SIGTERM (SIGKILL when it does not end in
        time), kills anything it left behind and raises AssertionError when
        there was such a leftover or a sanitizer report."""
        problems = []
        status = None
        if self.pid is not None and self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            try:
                status = self.wait_exit(timeout)
            except subprocess.TimeoutExpired:
                problems.append("daemon did not end on SIGTERM")
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                status = self.wait_exit(timeout)
        elif self.process is not None:
            status = self.process.poll()
        problems.extend(self._reap_session())
        report = self.stderr_text()
        if any(marker in report for marker in SANITIZER_MARKERS):
            problems.append("sanitizer report:\n" + report[-6000:])
        self.pid = None
        if problems:
            raise AssertionError("\n".join(problems) + "\n" + self.output_report())
        return status

    def _reap_session(self):
        if self._session is None:
            return []
        left = [pid for pid in _session_members(self._session) if pid != os.getpid()]
        for pid in left:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        if self.process is not None:
            with contextlib.suppress(Exception):
                self.process.wait(timeout=5)
        self._session = None
        return [f"processes left behind: {left}"] if left else []

    def cleanup(self):
        try:
            if self.pid is not None or self._session is not None:
                self.stop()
        finally:
            if not self.keep:
                shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.cleanup()
        except AssertionError:
            if exc_type is None:
                raise
        return False


_LOG_LINE = re.compile(r"^(\d{6}) T(\d{5,}) L(\d+) (.*)$")


def parse_log(text):
    """(level, text) for each stamped entry of a log text."""
    entries = []
    for line in text.splitlines():
        match = _LOG_LINE.match(line)
        if match:
            entries.append((int(match.group(3)), match.group(4)))
    return entries


def _no_core_files():
    # Tests that end the daemon with a fatal signal leave no core behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); treat it as gone.
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read().decode("latin-1")
        if stat[stat.rfind(")") + 2:].split()[0] == "Z":
            return False
    return True


def _read(path):
    with contextlib.suppress(FileNotFoundError):
        with open(path, encoding="latin-1") as f:
            return f.read()
    return ""


def write_file(path, data, modified=None):
    """Writes text or bytes to `path`, making its directories; `modified`
    sets its time (seconds since the epoch)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if modified is not None:
        os.utime(path, (modified, modified))


class SandboxTestCase(unittest.TestCase):
    """Tests that share one started sandbox, `cls.box`: `sandbox()` makes it
    (from `settings`), `prepare(web_dir)` fills its web directory before
    the start."""

    settings = None

    @classmethod
    def sandbox(cls):
        return KilnSandbox(settings=cls.settings)

    @classmethod
    def prepare(cls, web):
        pass

    @classmethod
    def setUpClass(cls):
        cls.box = cls.sandbox()
        try:
            cls.prepare(cls.box.http_dir)
            cls.box.start()
        except BaseException:
            cls.box.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()
