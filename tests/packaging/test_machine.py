"""A real installation by root, as on a machine of its own: cmake --install
without DESTDIR runs kilnserver-setup, and the daemon is started the way its
unit starts it.

The machine is a private mount namespace: copies of /etc (with the server
user added to passwd and group) and empty /var and /usr/local are mounted
over the real ones, so nothing outside the test changes. Needs root and
unshare(1); skipped otherwise."""

import contextlib
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import staging
from staging import mode_of, owner_of

INSIDE = "KILN_TEST_NAMESPACE"
PREFIX = "/usr/local"
USER = GROUP = "kilnserve"
UNIT = f"{PREFIX}/lib/systemd/system/kilnserver.service"
LOG = "/var/log/Kilnserver/log"


def namespace_possible():
    if not staging.running_as_root() or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


def free_id(taken):
    for candidate in range(990, 100, -1):
        if candidate not in taken:
            return candidate
    raise RuntimeError("no free system id")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unit_environment(text):
    """The variables the Environment= lines of a unit (and its drop-ins)
    set; the values of this package's unit hold no blanks or quotes."""
    env = {}
    for line in text.splitlines():
        if line.startswith("Environment="):
            for assignment in line[len("Environment="):].split():
                name, _, value = assignment.partition("=")
                env[name] = value
    return env


def http_get(port, path):
    return http_request(port, f"GET {path} HTTP/1.0\r\n\r\n")


def http_request(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request.encode())
        s.settimeout(10)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode("latin-1")


def make_machine(work):
    """Mounts the throw-away machine over / (inside the namespace only)."""
    etc = os.path.join(work, "etc")
    subprocess.run(["cp", "-a", "/etc", etc], check=True, timeout=60)
    uid = free_id({entry.pw_uid for entry in pwd.getpwall()})
    gid = free_id({entry.gr_gid for entry in grp.getgrall()})
    with open(os.path.join(etc, "group"), "a") as f:
        f.write(f"{GROUP}:x:{gid}:\n")
    with open(os.path.join(etc, "passwd"), "a") as f:
        f.write(f"{USER}:x:{uid}:{gid}:Kilnserver:/var/Kilnserver:/usr/sbin/nologin\n")
    for command in (["mount", "--make-rprivate", "/"],
                    ["mount", "--bind", etc, "/etc"],
                    ["mount", "-t", "tmpfs", "tmpfs", "/var"],
                    ["mount", "-t", "tmpfs", "tmpfs", PREFIX]):
        subprocess.run(command, check=True, timeout=30)
    os.mkdir("/var/tmp", 0o1777)
    return uid, gid


class RealInstallation(unittest.TestCase):
    def test_in_a_private_namespace(self):
        if os.environ.get(INSIDE):
            self.skipTest("already inside")
        if not namespace_possible():
            self.skipTest("needs root and a private mount namespace (unshare)")
        env = dict(os.environ, **{INSIDE: "1"})
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "--fork",
                                 sys.executable, "-m", "unittest", "-v", "test_machine.Machine"],
                                env=env, capture_output=True, text=True, timeout=240,
                                cwd=os.path.dirname(os.path.abspath(__file__)))
        sys.stderr.write(result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr[-6000:])
        self.assertIn("OK", result.stderr.splitlines()[-1])


@unittest.skipUnless(os.environ.get(INSIDE), "runs inside the private namespace only")
class Machine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kiln-machine-")
        os.chmod(cls.work, 0o755)
        cls.uid, cls.gid = make_machine(cls.work)
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        cls.install = subprocess.run(["cmake", "--install", staging.build_dir(), "--prefix", PREFIX],
                                     env=env, capture_output=True, text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_install_runs_setup_and_leaves_the_checked_layout(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertIn(f"Running {PREFIX}/sbin/kilnserver-setup", self.install.stdout)
        server, gate, root = (USER, GROUP), ("root", GROUP), ("root", "root")
        table = [
            ("/var/spool/Kilnserver", 0o700, server),
            ("/var/Kilnserver/projects", 0o700, server),
            ("/var/Kilnserver/export", 0o700, server),
            ("/var/log/Kilnserver", 0o700, server),
            ("/var/Kilnserver/sim", 0o700, server),
            ("/etc/Kilnserver", 0o750, gate),
            ("/etc/Kilnserver/config-root", 0o644, root),
            ("/etc/Kilnserver/accounts", 0o600, server),
            (f"{PREFIX}/bin/RodeviviRedi", 0o4750, gate),
            (f"{PREFIX}/bin/setScheduler", 0o4750, gate),
            (f"{PREFIX}/bin/Kilnverify", 0o4750, gate),
        ]
        sources = {"cdrecord": ("wodim", 0o4750, gate), "cdrdao": ("cdrdao", 0o4750, gate),
                   "mkisofs": ("genisoimage", 0o4750, gate), "readcd": ("readom", 0o755, root)}
        for copy, (source, mode, owner) in sources.items():
            if os.path.exists("/usr/bin/" + source):
                table.append(("/var/Kilnserver/bin/" + copy, mode, owner))
        for path, mode, owner in table:
            with self.subTest(path=path):
                self.assertEqual((oct(mode_of(path)), owner_of(path)), (oct(mode), owner))

    def test_gate_runs_for_the_server_group_only(self):
        gate = f"{PREFIX}/bin/RodeviviRedi"
        as_server = subprocess.run(["runuser", "-u", USER, "--", gate, "-listIDEDevices"],
                                   capture_output=True, text=True, timeout=30)
        self.assertEqual(as_server.returncode, 0, as_server.stderr)
        as_other = subprocess.run(["runuser", "-u", "nobody", "--", gate, "-listIDEDevices"],
                                  capture_output=True, text=True, timeout=30)
        self.assertNotEqual(as_other.returncode, 0)
        self.assertIn("Permission denied", as_other.stderr)

    def start_as_the_unit_does(self, drop_in=None, config="", fresh_log=True, log=LOG):
        """Starts the installed daemon as its unit would (root, no options,
        the environment of its Environment= lines and of an optional
        drop-in, written where `systemctl edit` puts it) with `simulation`
        on and the `config` lines; returns (pid, port) once it listens and
        has logged its writer in `log` (None: once it listens)."""
        port = free_port()
        with open("/etc/Kilnserver/config", "w") as f:
            f.write(f"portNo {port}\nsimulation on\nlogLevel 2\n{config}")
        # The web editor rewrites it as the server user.
        os.chown("/etc/Kilnserver/config", self.uid, self.gid)
        drop_in_dir = "/etc/systemd/system/kilnserver.service.d"
        shutil.rmtree(drop_in_dir, ignore_errors=True)
        unit_text = staging.read_file(UNIT)
        if drop_in:
            os.makedirs(drop_in_dir)
            with open(os.path.join(drop_in_dir, "override.conf"), "w") as f:
                f.write(drop_in)
            unit_text += drop_in
        env = unit_environment(unit_text)
        # The pid file of the test, not the machine's /run.
        env.update({"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C",
                    "pidFile": os.path.join(self.work, "kilnserver.pid")})
        with contextlib.suppress(FileNotFoundError):
            os.remove(env["pidFile"])
        if fresh_log:
            with contextlib.suppress(FileNotFoundError):
                os.remove(LOG)
        with open(os.path.join(self.work, "stdout"), "wb") as out:
            starter = subprocess.Popen([f"{PREFIX}/sbin/kilnserver"], env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.kill_session, starter.pid)
        self.assertEqual(starter.wait(timeout=30), 0)
        pid = self.wait_for(lambda: int(staging.read_file(env["pidFile"])), "pid file")
        self.wait_for(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True,
                      "listening socket")
        # Either the writer in use or the check that failed.
        if log:
            self.wait_for(lambda: re.search(r"CD-writer used: | reload\(\): ", staging.read_file(log)),
                          "writer line")
        return pid, port

    def assert_checks_passed(self, port):
        """The reload checks passed: no configuration error in the log or
        on the status page, a command client is admitted, the simulated
        writers were found; returns the log."""
        from kilnsandbox import Connection
        text = staging.read_file(LOG)
        self.assertEqual([line for line in text.splitlines() if " reload(): " in line], [], text[-4000:])
        self.assertRegex(text, r'CD-writer used: "KILNSIM [^"]+"')
        with Connection(port) as client:
            client.send_line("KilnP")
            greeting = client.read_reply()
        self.assertEqual(greeting[-1:], ["OK connected"], greeting)
        page = http_get(port, "/status.html")
        self.assertTrue(page.startswith("HTTP/1.0 200"), page[:200])
        self.assertNotIn("Server Configuration Error", page)
        return text

    def stop(self, pid):
        os.kill(pid, signal.SIGTERM)
        self.wait_for(lambda: not os.path.exists(f"/proc/{pid}") or self.zombie(pid) or None, "end")
        from kilnsandbox import SANITIZER_MARKERS
        output = staging.read_file(os.path.join(self.work, "stdout"))
        self.assertFalse(any(marker in output for marker in SANITIZER_MARKERS), output[-6000:])

    def test_daemon_started_as_root_serves_as_the_server_user(self):
        pid, port = self.start_as_the_unit_does()
        with open(f"/proc/{pid}/status") as f:
            ids = {line.split(":")[0]: line.split()[1:] for line in f if line.startswith(("Uid", "Gid"))}
        self.assertEqual(ids["Uid"], [str(self.uid)] * 4)
        self.assertEqual(ids["Gid"], [str(self.gid)] * 4)
        log = self.assert_checks_passed(port)
        # Without the drop-in mkisofs is the internal copy kilnserver-setup made.
        if os.path.exists("/usr/bin/genisoimage"):
            self.assertIn(" L2 mkisofs = /var/Kilnserver/bin/mkisofs\n", log)
        # First start: the editor's password is given to the server
        # user; the other files it only has to read.
        self.assertEqual(owner_of("/etc/Kilnserver/password"), (USER, GROUP))
        for name in ("greeting", "waitForCD"):
            with self.subTest(file=name):
                self.assertTrue(os.stat("/etc/Kilnserver/" + name).st_mode & 0o004)
        # Rotation: the log moved away, SIGHUP, the server user's new log.
        os.rename(LOG, LOG + ".1")
        os.kill(pid, signal.SIGHUP)
        self.wait_for(lambda: os.path.exists(LOG) or None, "reopened log")
        self.assertEqual(owner_of(LOG)[0], USER)
        self.stop(pid)

    def test_saves_in_the_editor_keep_clients_admitted(self):
        # The installed root file sets more than the identity; a save of the
        # editor (and one more, which reads what the first wrote) must not
        # put any of it into the ordinary file.
        pid, port = self.start_as_the_unit_does()
        self.assert_checks_passed(port)
        password = staging.read_file("/etc/Kilnserver/password").strip()
        for fields in ({"ejectOnDone": "off"}, {"tryPatchedCdrecord": "off", "ejectOnDone": "on"}):
            reloads = staging.read_file(LOG).count("Config::reload() started")
            body = urllib.parse.urlencode([*fields.items(), ("password", password)])
            page = http_request(port, f"POST /config/options.html HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                      f"Content-Type: application/x-www-form-urlencoded\r\n"
                                      f"Content-Length: {len(body)}\r\n\r\n{body}")
            self.assertTrue(page.startswith("HTTP/1.0 200"), page[:200])
            self.assertNotIn("Invalid password", page)
            self.wait_for(lambda: "ejectOnDone=" + fields["ejectOnDone"] in
                          staging.read_file("/etc/Kilnserver/config"), "saved setting")
            # The save asks for a reload, which runs at once: no client is
            # connected.
            self.wait_for(lambda: staging.read_file(LOG).count("Config::reload() started") > reloads or None,
                          "reload after the save")
            self.assertNotIn("trypatchedcdrecord", staging.read_file("/etc/Kilnserver/config").lower())
            self.assert_checks_passed(port)
        self.stop(pid)

    def test_log_files_are_handed_over_only_in_the_server_users_own_directory(self):
        # The normal install: a log left by a run as root goes to the server user.
        with open(LOG, "w") as f:
            f.write("left by a run as root\n")
        os.chmod(LOG, 0o600)
        pid, port = self.start_as_the_unit_does(fresh_log=False)
        self.assertEqual(owner_of(LOG), (USER, GROUP))
        self.assertTrue(staging.read_file(LOG).startswith("left by a run as root\n"))
        self.stop(pid)
        # logDir is a key of the file the server user writes: root's own
        # files elsewhere stay root's.
        root_only = "/var/lib/kiln-root-only"
        os.makedirs(root_only, 0o700, exist_ok=True)
        server_but_open = "/var/lib/kiln-server-open"
        os.makedirs(server_but_open, exist_ok=True)
        os.chown(server_but_open, self.uid, self.gid)
        os.chmod(server_but_open, 0o777)
        link = "/var/lib/kiln-link"
        with contextlib.suppress(FileNotFoundError):
            os.remove(link)
        os.symlink("/var/log/Kilnserver", link)
        for directory in (root_only, server_but_open, link):
            with self.subTest(logDir=directory):
                secret = os.path.join(directory, "log")
                if directory != link:
                    with open(secret, "w") as f:
                        f.write("root's own\n")
                    os.chown(secret, 0, 0)
                    os.chmod(secret, 0o600)
                # Through the link, the log of the install stands for root's file.
                os.chown(LOG, 0, 0)
                pid, port = self.start_as_the_unit_does(config=f"logDir {directory}\n", fresh_log=False, log=None)
                self.wait_for(lambda: "its log files keep their owner" in
                              staging.read_file(os.path.join(self.work, "stdout")), "hand-over refusal")
                output = staging.read_file(os.path.join(self.work, "stdout"))
                self.assertIn(f"logDir {directory} ", output)
                self.assertEqual(owner_of(secret)[0], "root")
                if directory == root_only:
                    self.assertEqual(staging.read_file(secret), "root's own\n")
                    self.assertIn(f"cannot open the log file in {directory} as uid {self.uid}: ", output)
                self.stop(pid)
                os.chown(LOG, self.uid, self.gid)

    def test_a_verified_order_on_a_simulated_drive(self):
        # The verify tool is set-uid root here; on a simulated drive it is
        # handed the medium's data file, which it reads as the server user.
        pid, port = self.start_as_the_unit_does(
            config="anonymousUse on\nejectOnReservation off\nejectOnDone off\n")
        kilnsim = f"{PREFIX}/bin/kilnsim"
        for args in (["rate", "all", "unlimited"], ["insert", "0", "CD-R"]):
            done = subprocess.run(["runuser", "-u", USER, "--", kilnsim, *args], capture_output=True, text=True,
                                  timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
        from kilnsandbox import Connection
        with Connection(port, timeout=60) as client:
            client.send_line("KilnP")
            self.assertEqual(client.read_reply()[-1], "OK connected")
            self.assertEqual(client.command("newSession"), ["OK "])
            client.send(b"putFile v.txt 9 644 1000000000\nverify me")
            self.assertEqual(client.read_reply(), ["OK file stored"])
            self.assertEqual(client.command("setVerify"), ["OK "])
            client.send_line("burnSession")
            lines = client.read_lines_until(lambda line: line.startswith(("OK", "ERR")))
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertIn("HINT verifying", lines)
        self.assertTrue(any(line.startswith("Kilnverify verify OK") for line in lines), lines)
        self.stop(pid)

    def test_simulation_drop_in_needs_nothing_but_the_package(self):
        # What the administration notes give for simulation: the package's
        # own simulation directory as BINDIR and TOOLSDIR. Without the
        # internal copies every tool of the package must still be found.
        shutil.rmtree("/var/Kilnserver/bin", ignore_errors=True)
        self.addCleanup(subprocess.run, [f"{PREFIX}/sbin/kilnserver-setup", "--only-tools"],
                        capture_output=True, timeout=60)
        sim = f"{PREFIX}/lib/kilnserver/sim"
        pid, port = self.start_as_the_unit_does(
            f"[Service]\nEnvironment=BINDIR={sim} TOOLSDIR={sim}\n")
        log = self.assert_checks_passed(port)
        for name in ("cdrecord", "growisofs", "dvd+rw-mediainfo", "mkisofs", "setScheduler"):
            with self.subTest(tool=name):
                self.assertRegex(log, rf" L2 {re.escape(name)} = {re.escape(sim)}/\S+\n")
        self.stop(pid)

    def test_installed_unit_passes_systemd_analyze(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        # The unit as installed, ExecStart and all, here for real.
        result = subprocess.run([analyze, "verify", "--man=no", UNIT], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stderr.strip()), (0, ""), result.stdout + result.stderr)

    def test_account_tool_keeps_the_accounts_file_the_servers(self):
        tool = f"{PREFIX}/sbin/Zuvozozarur"
        result = subprocess.run([tool, "alice"], input="secret\n", capture_output=True, text=True,
                                timeout=30, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open("/etc/Kilnserver/accounts") as f:
            self.assertTrue(any(line.startswith("alice:") for line in f))
        self.assertEqual((oct(mode_of("/etc/Kilnserver/accounts")), owner_of("/etc/Kilnserver/accounts")),
                         (oct(0o600), (USER, GROUP)))

    def test_debian_package_installs_and_purges_in_a_fresh_root(self):
        if not shutil.which("dpkg") or not shutil.which("dpkg-deb"):
            self.skipTest("dpkg is not installed")
        out = os.path.join(self.work, "deb")
        script = os.path.join(staging.source_dir(), "packaging/build-deb.sh")
        built = subprocess.run([script, staging.build_dir(), out], capture_output=True, text=True, timeout=240,
                               env=dict(os.environ, KILN_DEB_COMPRESSION="gzip"))
        self.assertEqual(built.returncode, 0, built.stderr)
        deb = built.stdout.split()[-1]
        root = os.path.join(self.work, "dpkg-root")
        admin = os.path.join(root, "var/lib/dpkg")
        for directory in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, directory))
        for name in ("status", "available"):
            open(os.path.join(admin, name), "w").close()
        # The maintainer scripts run outside the root with DPKG_ROOT set.
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--log=/dev/null"]
        installed = subprocess.run(dpkg + ["-i", deb], capture_output=True, text=True, timeout=120)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        with open(os.path.join(admin, "statoverride")) as f:
            overrides = sorted(f.read().splitlines())
        self.assertEqual(overrides, [f"root {GROUP} 4750 /usr/bin/{name}"
                                     for name in ("Kilnverify", "RodeviviRedi", "setScheduler")])
        server, gate = (USER, GROUP), ("root", GROUP)
        for relative, mode, owner in [("usr/bin/RodeviviRedi", 0o4750, gate), ("etc/Kilnserver", 0o750, gate),
                                      ("var/spool/Kilnserver", 0o700, server),
                                      ("var/log/Kilnserver", 0o700, server),
                                      ("etc/Kilnserver/accounts", 0o600, server)]:
            with self.subTest(path=relative):
                path = os.path.join(root, relative)
                self.assertEqual((oct(mode_of(path)), owner_of(path)), (oct(mode), owner))
        purged = subprocess.run(dpkg + ["--purge", "kilnserver"], capture_output=True, text=True, timeout=120)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        for relative in ("etc/Kilnserver", "var/Kilnserver", "var/spool/Kilnserver", "usr/bin/RodeviviRedi"):
            self.assertFalse(os.path.lexists(os.path.join(root, relative)), relative)
        with open(os.path.join(admin, "statoverride")) as f:
            self.assertEqual(f.read().strip(), "")

    @staticmethod
    def zombie(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def wait_for(self, probe, what, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = probe()
                if value:
                    return value
            except (OSError, ValueError):
                pass
            if time.monotonic() >= deadline:
                with open(os.path.join(self.work, "stdout"), errors="replace") as f:
                    self.fail(f"no {what} within {timeout}s\n{f.read()[-3000:]}")
            time.sleep(0.05)

    @staticmethod
    def kill_session(session):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == session:
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except ProcessLookupError:
                    pass


if __name__ == "__main__":
    unittest.main()
