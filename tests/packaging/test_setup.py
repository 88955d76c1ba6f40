"""kilnserver-setup on a small staged root: the layout that the daemon's
environment checks demand, repairs on a second run, and refusals."""

import filecmp
import os
import subprocess
import unittest

import staging
from staging import mode_of, owner_of

FAKE_TOOLS = ("wodim.bin", "cdrdao", "genisoimage", "readom")


class SetupScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The setup script as installed, filled in for the prefix /usr.
        cls.installed = staging.TempDir("kiln-setup-install-")
        staging.install(cls.installed.path)
        cls.script = os.path.join(cls.installed.path, "usr/sbin/kilnserver-setup")
        cls.user, cls.group = staging.service_account()

    @classmethod
    def tearDownClass(cls):
        cls.installed.cleanup()

    def setUp(self):
        self.tmp = staging.TempDir("kiln-setup-")
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.path, "root")
        os.makedirs(os.path.join(self.root, "usr/bin"))
        for helper in ("RodeviviRedi", "setScheduler", "Kilnverify"):
            self.write(os.path.join(self.root, "usr/bin", helper), "#!/bin/sh\n", 0o755)
        self.sources = os.path.join(self.tmp.path, "sources")
        os.mkdir(self.sources)
        for name in FAKE_TOOLS:
            self.write(os.path.join(self.sources, name), f"#!/bin/sh\necho {name}\n", 0o755)
        # As on Debian, the program is reached through a link.
        os.symlink("wodim.bin", os.path.join(self.sources, "wodim"))

    @staticmethod
    def write(path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def setup(self, *extra, check=True):
        args = [self.script, "--root=" + self.root, "--user=" + self.user, "--group=" + self.group,
                "--tool-source=" + self.sources, *extra]
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if check and result.returncode != 0:
            self.fail(f"{args} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        return result

    def assertLayout(self, table):
        for relative, mode, owner in table:
            with self.subTest(path=relative):
                path = self.path(relative)
                self.assertTrue(os.path.lexists(path), "missing")
                self.assertEqual(oct(mode_of(path)), oct(mode))
                if staging.running_as_root():
                    self.assertEqual(owner_of(path), owner)

    def expected_layout(self):
        server = (self.user, self.group)
        gate = ("root", self.group)
        root = ("root", "root")
        return [
            ("var/spool/Kilnserver", 0o700, server),
            ("var/Kilnserver/projects", 0o700, server),
            ("var/Kilnserver/export", 0o700, server),
            ("var/log/Kilnserver", 0o700, server),
            ("var/Kilnserver/sim", 0o700, server),
            ("var/Kilnserver", 0o755, root),
            ("var/Kilnserver/bin", 0o755, root),
            ("etc/Kilnserver", 0o750, gate),
            ("etc/Kilnserver/config-root", 0o644, root),
            ("etc/Kilnserver/accounts", 0o600, server),
            ("usr/bin/RodeviviRedi", 0o4750, gate),
            ("usr/bin/setScheduler", 0o4750, gate),
            ("usr/bin/Kilnverify", 0o4750, gate),
            ("var/Kilnserver/bin/cdrecord", 0o4750, gate),
            ("var/Kilnserver/bin/cdrdao", 0o4750, gate),
            ("var/Kilnserver/bin/mkisofs", 0o4750, gate),
            ("var/Kilnserver/bin/readcd", 0o755, root),
        ]

    def test_fresh_machine_gets_the_checked_layout(self):
        self.setup()
        self.assertLayout(self.expected_layout())
        copies = {"cdrecord": "wodim.bin", "cdrdao": "cdrdao", "mkisofs": "genisoimage", "readcd": "readom"}
        for copy, source in copies.items():
            with self.subTest(copy=copy):
                path = self.path("var/Kilnserver/bin/" + copy)
                # A copy of the file itself: a link would carry no set-uid bit.
                self.assertFalse(os.path.islink(path))
                self.assertTrue(filecmp.cmp(path, os.path.join(self.sources, source), shallow=False))
        with open(self.path("etc/Kilnserver/config-root")) as f:
            root_config = f.read()
        self.assertIn(f"user {self.user}\ngroup {self.group}\n", root_config)
        self.assertIn("tryPatchedCdrecord on\n", root_config)
        self.assertTrue(os.path.lexists(self.path("etc/Kilnserver/mime.types")))
        self.assertEqual(sorted(os.listdir(self.path("var/Kilnserver/bin"))), sorted(copies))

    def test_second_run_repairs_modes_and_keeps_the_administrators_files(self):
        self.setup()
        own_root_config = "user someone\n"
        self.write(self.path("etc/Kilnserver/config-root"), own_root_config, 0o666)
        self.write(self.path("etc/Kilnserver/accounts"), "bob:hash:\n", 0o600)
        os.chmod(self.path("var/spool/Kilnserver"), 0o777)
        os.chmod(self.path("usr/bin/RodeviviRedi"), 0o755)
        os.chmod(self.path("etc/Kilnserver"), 0o777)
        # A newer wodim arrived.
        self.write(os.path.join(self.sources, "wodim.bin"), "#!/bin/sh\necho newer\n", 0o755)
        self.setup()
        self.assertLayout(self.expected_layout())
        with open(self.path("etc/Kilnserver/config-root")) as f:
            self.assertEqual(f.read(), own_root_config)
        with open(self.path("etc/Kilnserver/accounts")) as f:
            self.assertEqual(f.read(), "bob:hash:\n")
        self.assertTrue(filecmp.cmp(self.path("var/Kilnserver/bin/cdrecord"),
                                    os.path.join(self.sources, "wodim.bin"), shallow=False))
        self.assertEqual([name for name in os.listdir(self.path("var/Kilnserver/bin")) if ".new." in name], [])

    def test_only_tools_touches_nothing_else(self):
        result = self.setup("--only-tools")
        self.assertIn("var/Kilnserver/bin/cdrecord", result.stdout)
        self.assertTrue(os.path.isfile(self.path("var/Kilnserver/bin/mkisofs")))
        for relative in ("var/spool/Kilnserver", "etc/Kilnserver"):
            self.assertFalse(os.path.exists(self.path(relative)), relative)
        self.assertEqual(mode_of(self.path("usr/bin/RodeviviRedi")), 0o755)

    def test_missing_tool_is_reported_and_the_rest_done(self):
        os.remove(os.path.join(self.sources, "cdrdao"))
        result = self.setup()
        self.assertIn("WARNING", result.stdout)
        self.assertIn("cdrdao", result.stdout)
        self.assertFalse(os.path.lexists(self.path("var/Kilnserver/bin/cdrdao")))
        self.assertTrue(os.path.isfile(self.path("var/Kilnserver/bin/cdrecord")))

    def test_symbolic_link_in_place_of_a_directory_is_refused(self):
        # A link planted where the log directory belongs must not lead the
        # script into giving someone else's directory to the server user.
        elsewhere = os.path.join(self.tmp.path, "elsewhere")
        os.mkdir(elsewhere, 0o755)
        os.makedirs(self.path("var/log"))
        os.symlink(elsewhere, self.path("var/log/Kilnserver"))
        result = self.setup(check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("symbolic link", result.stderr)
        self.assertEqual(mode_of(elsewhere), 0o755)

    def test_refusals(self):
        cases = [
            (["--user=no-such-user-kiln"], 1, "user no-such-user-kiln does not exist"),
            (["--group=no-such-group-kiln"], 1, "group no-such-group-kiln does not exist"),
            (["--bogus"], 2, "Usage: kilnserver-setup"),
        ]
        for extra, status, message in cases:
            with self.subTest(extra=extra):
                result = self.setup(*extra, check=False)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
        result = subprocess.run([self.script, "--root=" + os.path.join(self.tmp.path, "nothing")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not a directory", result.stderr)


if __name__ == "__main__":
    unittest.main()
