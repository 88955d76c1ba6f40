"""cmake --install into a staging tree: what lands where, with which modes,
the generated files, and the installed daemon actually serving."""

import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import unittest

import staging
from staging import mode_of

PROGRAMS = [
    # path below the staging root, mode
    ("usr/sbin/kilnserver", 0o755),
    ("usr/sbin/kilnserver-setup", 0o755),
    ("usr/bin/RodeviviRedi", 0o4750),
    ("usr/bin/setScheduler", 0o4750),
    ("usr/bin/Kilnverify", 0o4750),
    ("usr/bin/cdrecord-dummy", 0o755),
    ("usr/bin/cdrdao-dummy", 0o755),
    ("usr/bin/growisofs-dummy", 0o755),
    ("usr/bin/dvd+rw-format-dummy", 0o755),
    ("usr/bin/Kilnverify-dummy", 0o755),
    ("usr/bin/mkisofs-dummy", 0o755),
    ("usr/bin/kilnsim", 0o755),
    ("usr/lib/kilnserver/sim/dvd+rw-mediainfo", 0o755),
]

FILES = [
    ("etc/Kilnserver/config-root", 0o644),
    ("etc/pam.d/kilnserver", 0o644),
    ("etc/logrotate.d/kilnserver", 0o644),
    ("usr/lib/systemd/system/kilnserver.service", 0o644),
    ("usr/share/doc/kilnserver/README.md", 0o644),
]

LINKS = [
    # link, where it must lead (below the staging root)
    ("usr/sbin/Zoduzedode", "usr/sbin/kilnserver"),
    ("usr/sbin/Zuvozozarur", "usr/sbin/kilnserver"),
    ("usr/lib/kilnserver/sim/mkisofs", "usr/bin/mkisofs-dummy"),
    # The simulation directory is a whole BINDIR of the package's programs.
    ("usr/lib/kilnserver/sim/cdrecord-dummy", "usr/bin/cdrecord-dummy"),
    ("usr/lib/kilnserver/sim/RodeviviRedi", "usr/bin/RodeviviRedi"),
    ("usr/lib/kilnserver/sim/kilnsim", "usr/bin/kilnsim"),
]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def config_lines(text):
    return [line.split(None, 1) for line in text.splitlines() if line and not line.startswith("#")]


class StagedInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = staging.TempDir("kiln-install-")
        cls.root = cls.tmp.path
        cls.output = staging.install(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_programs_files_and_links(self):
        for relative, mode in PROGRAMS + FILES:
            with self.subTest(path=relative):
                path = self.path(relative)
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), "missing")
                self.assertEqual(oct(mode_of(path)), oct(mode))
        for link, target in LINKS:
            with self.subTest(link=link):
                self.assertTrue(os.path.islink(self.path(link)))
                # Relative links, so that they hold wherever the tree is unpacked.
                self.assertFalse(os.readlink(self.path(link)).startswith("/"))
                self.assertEqual(os.path.realpath(self.path(link)), os.path.realpath(self.path(target)))
        # The simulated medium query must not take the real tool's place.
        self.assertFalse(os.path.lexists(self.path("usr/bin/dvd+rw-mediainfo")))
        self.assertTrue(os.path.isdir(self.path("var/Kilnserver/http")))

    def test_staged_install_leaves_the_machine_alone(self):
        # Ownership, users and directories belong to the real machine; a
        # DESTDIR install must not have tried them.
        self.assertNotIn("Running ", self.output)
        self.assertNotIn("Not root", self.output)
        for relative in ("var/spool/Kilnserver", "var/log/Kilnserver", "var/Kilnserver/bin"):
            self.assertFalse(os.path.exists(self.path(relative)), relative)

    def test_pam_service_is_the_gates_own(self):
        expected = read(os.path.join(staging.source_dir(), "tools/rootgate/pam.d/kilnserver"))
        self.assertEqual(read(self.path("etc/pam.d/kilnserver")), expected)

    def test_root_configuration_names_the_server_and_accepts_wodim(self):
        lines = config_lines(read(self.path("etc/Kilnserver/config-root")))
        self.assertEqual(lines, [["user", "kilnserve"], ["group", "kilnserve"], ["tryPatchedCdrecord", "on"]])

    def test_generated_files_follow_the_prefix_given_at_install_time(self):
        other = staging.TempDir("kiln-install-opt-")
        try:
            staging.install(other.path, prefix="/opt/kiln")
            for root, prefix in ((self.root, "/usr"), (other.path, "/opt/kiln")):
                with self.subTest(prefix=prefix):
                    unit = read(os.path.join(root, prefix.lstrip("/"), "lib/systemd/system/kilnserver.service"))
                    self.assertIn(f"\nExecStart={prefix}/sbin/kilnserver --fg\n", unit)
                    # Only a program directory the daemon does not search by itself is named.
                    self.assertEqual("Environment=BINDIR=/opt/kiln/bin\n" in unit, prefix == "/opt/kiln")
                    setup = read(os.path.join(root, prefix.lstrip("/"), "sbin/kilnserver-setup"))
                    self.assertIn(f"\nbin_dir='{prefix}/bin'\n", setup)
                    self.assertNotIn("@", unit)
                    # The daemon's own defaults stay absolute.
                    self.assertTrue(os.path.isfile(os.path.join(root, "etc/Kilnserver/config-root")))
        finally:
            other.cleanup()

    def test_reinstall_keeps_what_the_administrator_edited(self):
        edited = {
            "etc/Kilnserver/config-root": "user someone\ngroup someone\n",
            "etc/pam.d/kilnserver": "auth required pam_deny.so\n",
            "etc/logrotate.d/kilnserver": "# mine\n",
        }
        saved = {name: read(self.path(name)) for name in edited}
        try:
            for name, text in edited.items():
                with open(self.path(name), "w") as f:
                    f.write(text)
            output = staging.install(self.root)
            for name, text in edited.items():
                with self.subTest(file=name):
                    self.assertEqual(read(self.path(name)), text)
                    self.assertIn("Keeping: " + self.path(name), output)
        finally:
            for name, text in saved.items():
                with open(self.path(name), "w") as f:
                    f.write(text)

    def test_unit_passes_systemd_analyze(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        unit = read(self.path("usr/lib/systemd/system/kilnserver.service"))
        for key in ("Type=notify", "WatchdogSec=60", "PIDFile=/run/Kilnserver.pid", "Environment=pidFile=/run/Kilnserver.pid",
                    "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure"):
            self.assertIn("\n" + key + "\n", unit)
        # verify insists on an existing ExecStart program: use the staged one.
        check = staging.TempDir("kiln-unit-")
        try:
            path = os.path.join(check.path, "kilnserver.service")
            with open(path, "w") as f:
                f.write(unit.replace("ExecStart=/usr/sbin/", "ExecStart=" + self.path("usr/sbin/")))
            result = subprocess.run([analyze, "verify", "--man=no", path],
                                    capture_output=True, text=True, timeout=60)
        finally:
            check.cleanup()
        # verify warns about unknown keys and bad values but still exits 0.
        self.assertEqual((result.returncode, result.stderr.strip()), (0, ""), result.stdout + result.stderr)

    def test_logrotate_snippet_is_accepted(self):
        logrotate = shutil.which("logrotate") or shutil.which("logrotate", path="/usr/sbin:/sbin")
        if not logrotate:
            self.skipTest("logrotate is not installed")
        user, group = staging.service_account()
        work = staging.TempDir("kiln-logrotate-")
        try:
            logs = os.path.join(work.path, "log")
            os.mkdir(logs, 0o700)
            staging_text = read(self.path("etc/logrotate.d/kilnserver"))
            text = (staging_text.replace("/var/log/Kilnserver", logs)
                    .replace("su kilnserve kilnserve", f"su {user} {group}")
                    .replace("create 0600 kilnserve kilnserve", f"create 0600 {user} {group}"))
            conf = os.path.join(work.path, "kilnserver")
            with open(conf, "w") as f:
                f.write(text)
            with open(os.path.join(logs, "log"), "w") as f:
                f.write("x\n")
            if staging.running_as_root():
                # As on the machine: the directory is the server user's.
                for path in (logs, os.path.join(logs, "log")):
                    os.chown(path, pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
            result = subprocess.run([logrotate, "-d", "-s", os.path.join(work.path, "state"), conf],
                                    capture_output=True, text=True, timeout=60)
        finally:
            work.cleanup()
        report = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, report)
        self.assertNotIn("error", report.lower())
        self.assertIn("rotating pattern", report)


class InstalledDaemon(unittest.TestCase):
    """The daemon and the simulated tools from a staging tree, run in a
    throw-away sandbox (own directories, free loopback port, simulation),
    with BINDIR and TOOLSDIR on the installed simulation directory as the
    administration notes tell: it must pass its reload checks with nothing
    but what the package installed and the system's own tools."""

    def test_installed_daemon_passes_its_checks_and_serves(self):
        tmp = staging.TempDir("kiln-installed-")
        saved = os.environ.get("KILN_BINDIR")
        try:
            staging.install(tmp.path)
            sim = os.path.join(tmp.path, "usr/lib/kilnserver/sim")
            os.environ["KILN_BINDIR"] = sim
            from kilnsandbox import KilnSandbox
            # The installed web files, read only.
            web = os.path.join(tmp.path, "var/Kilnserver/http")
            with KilnSandbox(settings={"logLevel": 2}, http_dir=web) as box:
                box.daemon_path = os.path.join(tmp.path, "usr/sbin/kilnserver")
                box.env["TOOLSDIR"] = sim
                box.start()
                client, greeting = box.command_client()
                client.close()
                log = box.log_text()
                self.assertEqual(greeting[-1:], ["OK connected"], log)
                self.assertEqual([text for _, text in box.log_entries() if text.startswith("reload(): ")], [])
                self.assertRegex(log, r'CD-writer used: "KILNSIM [^"]+"')
                # Every program of the package came from the staging tree.
                for name in ("cdrecord", "growisofs", "dvd+rw-mediainfo", "mkisofs", "setScheduler"):
                    with self.subTest(tool=name):
                        line = re.search(rf"^\S+ \S+ L2 {re.escape(name)} = (\S+)$", log, re.M)
                        self.assertIsNotNone(line, log)
                        self.assertTrue(line.group(1).startswith(sim + "/"), line.group(0))
                with socket.create_connection(("127.0.0.1", box.port), timeout=10) as s:
                    s.sendall(b"GET /status.html HTTP/1.0\r\n\r\n")
                    s.settimeout(10)
                    page = b""
                    while chunk := s.recv(65536):
                        page += chunk
                self.assertTrue(page.startswith(b"HTTP/1.0 200"), page[:200])
                self.assertNotIn(b"Server Configuration Error", page)
                # The account tool under its installed name is the same program.
                tool = os.path.join(tmp.path, "usr/sbin/Zuvozozarur")
                result = box.run([], program=tool, argv0=tool)
                self.assertEqual(result.returncode, 1)
                self.assertIn("Usage: " + tool + " <userid>", result.stdout)
                box.stop()
        finally:
            if saved is None:
                os.environ.pop("KILN_BINDIR", None)
            else:
                os.environ["KILN_BINDIR"] = saved
            tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
