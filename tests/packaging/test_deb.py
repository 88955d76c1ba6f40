"""The Debian package: control data, file list with owners and modes,
conffiles, triggers and maintainer scripts."""

import os
import re
import shutil
import subprocess
import unittest

import staging

DEPENDENCIES = ["libssl3", "libcrypt1", "libpam0g", "genisoimage", "wodim", "cdrdao", "sox",
                "mpg123", "vorbis-tools", "dvd+rw-tools", "passwd"]

ENTRIES = [
    # path, type and mode as dpkg-deb -c shows them, owner
    ("./usr/sbin/kilnserver", "-rwxr-xr-x", "root/root"),
    ("./usr/sbin/kilnserver-setup", "-rwxr-xr-x", "root/root"),
    ("./usr/sbin/Zoduzedode", "lrwxrwxrwx", "root/root"),
    ("./usr/sbin/Zuvozozarur", "lrwxrwxrwx", "root/root"),
    # Set-uid, but runnable only by group root until postinst gives them
    # to the server's group.
    ("./usr/bin/RodeviviRedi", "-rwsr-x---", "root/root"),
    ("./usr/bin/setScheduler", "-rwsr-x---", "root/root"),
    ("./usr/bin/Kilnverify", "-rwsr-x---", "root/root"),
    ("./usr/bin/cdrecord-dummy", "-rwxr-xr-x", "root/root"),
    ("./usr/bin/kilnsim", "-rwxr-xr-x", "root/root"),
    ("./etc/Kilnserver/config-root", "-rw-r--r--", "root/root"),
    ("./etc/pam.d/kilnserver", "-rw-r--r--", "root/root"),
    ("./etc/logrotate.d/kilnserver", "-rw-r--r--", "root/root"),
    ("./usr/lib/systemd/system/kilnserver.service", "-rw-r--r--", "root/root"),
    ("./var/Kilnserver/http/", "drwxr-xr-x", "root/root"),
]


def cache_value(name):
    with open(os.path.join(staging.build_dir(), "CMakeCache.txt")) as f:
        for line in f:
            match = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                return match.group(1)
    return None


@unittest.skipUnless(shutil.which("dpkg-deb"), "dpkg-deb is not installed")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = staging.TempDir("kiln-deb-")
        script = os.path.join(staging.source_dir(), "packaging/build-deb.sh")
        env = dict(os.environ, KILN_DEB_COMPRESSION="gzip")
        result = subprocess.run([script, staging.build_dir(), cls.tmp.path], env=env,
                                capture_output=True, text=True, timeout=240)
        if result.returncode != 0:
            cls.tmp.cleanup()
            raise AssertionError("build-deb.sh failed:\n" + result.stdout + result.stderr)
        cls.deb = result.stdout.strip().splitlines()[-1]
        cls.control = os.path.join(cls.tmp.path, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True, timeout=60)
        listing = subprocess.run(["dpkg-deb", "-c", cls.deb], check=True, capture_output=True,
                                 text=True, timeout=60).stdout
        cls.entries = {}
        for line in listing.splitlines():
            # -rwxr-xr-x root/root   12345 2026-01-01 00:00 ./usr/sbin/kilnserver[ -> target]
            fields = line.split(None, 5)
            path = fields[5].split(" -> ")[0]
            cls.entries[path] = (fields[0], fields[1])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        result = subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True, capture_output=True,
                                text=True, timeout=60)
        return result.stdout.strip()

    def test_package_lands_in_the_output_directory_under_its_name(self):
        version = cache_value("CMAKE_PROJECT_VERSION")
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(self.deb, os.path.join(self.tmp.path, f"kilnserver_{version}_{arch}.deb"))
        self.assertEqual(self.field("Package"), "kilnserver")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertGreater(int(self.field("Installed-Size")), 0)
        # Nothing of the staging is left behind.
        self.assertEqual([name for name in os.listdir(self.tmp.path) if name.startswith(".")], [])

    def test_depends_on_the_tools_and_libraries(self):
        depends = [part.strip() for part in self.field("Depends").split(",")]
        names = {alternative.split()[0] for part in depends for alternative in part.split("|")}
        for package in DEPENDENCIES:
            with self.subTest(package=package):
                self.assertIn(package, names)

    def test_file_list_owners_and_modes(self):
        for path, mode, owner in ENTRIES:
            with self.subTest(path=path):
                self.assertIn(path, self.entries)
                self.assertEqual(self.entries[path], (mode, owner))
        for path, (mode, owner) in self.entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                self.assertTrue(path == "./" or path.startswith(("./usr/", "./etc/", "./var/")), path)
                # Set-uid programs only where intended.
                if "s" in mode[1:4]:
                    self.assertIn(path, {"./usr/bin/RodeviviRedi", "./usr/bin/setScheduler", "./usr/bin/Kilnverify"})

    def test_conffiles_triggers_and_maintainer_scripts(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            conffiles = f.read().split()
        self.assertEqual(sorted(conffiles),
                         ["/etc/Kilnserver/config-root", "/etc/logrotate.d/kilnserver", "/etc/pam.d/kilnserver"])
        for conffile in conffiles:
            self.assertIn("." + conffile, self.entries)
        with open(os.path.join(self.control, "triggers")) as f:
            triggers = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(sorted(path for _, path in triggers),
                         ["/usr/bin/cdrdao", "/usr/bin/genisoimage", "/usr/bin/readom", "/usr/bin/wodim"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(staging.mode_of(path), 0o755)
                with open(path) as f:
                    text = f.read()
                self.assertNotIn("@", text.replace("$@", ""))
                subprocess.run(["sh", "-n", path], check=True, timeout=60)

    def run_script(self, script, *args, tree):
        """Runs a maintainer script chrootless, as dpkg --root does, with
        kilnserver-setup, dpkg-statoverride and systemctl replaced by
        stubs that record their arguments. Returns the recorded calls."""
        stubs = os.path.join(self.tmp.path, "stubs")
        record = os.path.join(self.tmp.path, "calls")
        os.makedirs(stubs, exist_ok=True)
        os.makedirs(os.path.join(tree, "usr/sbin"), exist_ok=True)
        stub = f'#!/bin/sh\necho "$(basename "$0") $*" >>{record}\n'
        for path, tail in ((os.path.join(stubs, "dpkg-statoverride"), '[ "$1" != --list ] || exit 1\n'),
                           (os.path.join(stubs, "systemctl"), ""),
                           (os.path.join(tree, "usr/sbin/kilnserver-setup"), "")):
            with open(path, "w") as f:
                f.write(stub + tail)
            os.chmod(path, 0o755)
        if os.path.exists(record):
            os.remove(record)
        env = dict(os.environ, DPKG_ROOT=tree, PATH=stubs + os.pathsep + os.environ["PATH"])
        result = subprocess.run([os.path.join(self.control, script), *args], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        if not os.path.exists(record):
            return []
        with open(record) as f:
            return f.read().splitlines()

    def test_postinst_creates_the_account_before_handing_over_the_helpers(self):
        tree = os.path.join(self.tmp.path, "postinst-root")
        try:
            calls = self.run_script("postinst", "configure", "", tree=tree)
            expected = [f"kilnserver-setup --root={tree} --only-account"]
            for helper in ("RodeviviRedi", "setScheduler", "Kilnverify"):
                expected += [f"dpkg-statoverride --list /usr/bin/{helper}",
                             f"dpkg-statoverride --update --add root kilnserve 4750 /usr/bin/{helper}"]
            expected.append(f"kilnserver-setup --root={tree}")
            # Under DPKG_ROOT no service of the running system is touched.
            self.assertEqual(calls, expected)
            self.assertEqual(self.run_script("postinst", "triggered", "/usr/bin/wodim", tree=tree),
                             [f"kilnserver-setup --root={tree} --only-tools"])
        finally:
            shutil.rmtree(tree, ignore_errors=True)

    def test_purge_removes_state_but_keeps_users_work(self):
        tree = os.path.join(self.tmp.path, "purge-root")
        try:
            for directory in ("var/Kilnserver/bin", "var/Kilnserver/sim", "var/log/Kilnserver",
                              "var/spool/Kilnserver/s1", "etc/Kilnserver", "var/Kilnserver/projects",
                              "var/Kilnserver/export"):
                os.makedirs(os.path.join(tree, directory))
            with open(os.path.join(tree, "var/Kilnserver/projects/mine"), "w") as f:
                f.write("work\n")
            self.run_script("postrm", "remove", tree=tree)
            self.assertTrue(os.path.isdir(os.path.join(tree, "var/spool/Kilnserver")))
            self.run_script("postrm", "purge", tree=tree)
            left = sorted(os.path.relpath(os.path.join(d, n), tree)
                          for d, dirs, files in os.walk(tree) for n in dirs + files)
            self.assertEqual(left, ["etc", "usr", "usr/sbin", "usr/sbin/kilnserver-setup", "var", "var/Kilnserver",
                                    "var/Kilnserver/projects", "var/Kilnserver/projects/mine", "var/log",
                                    "var/spool"])
        finally:
            shutil.rmtree(tree, ignore_errors=True)

    def test_programs_are_stripped(self):
        extracted = os.path.join(self.tmp.path, "tree")
        try:
            subprocess.run(["dpkg-deb", "-x", self.deb, extracted], check=True, timeout=60)
            with open(os.path.join(extracted, "usr/sbin/kilnserver"), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"\x7fELF"))
            self.assertNotIn(b".debug_info", data)
        finally:
            shutil.rmtree(extracted, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
