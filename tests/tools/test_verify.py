#!/usr/bin/env python3
"""Kilnverify against media made by genisoimage: plain files stand for the
medium, the way the simulated drives hand them over."""

import ctypes
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import linkflip

BINDIR = os.environ.get("KILN_BINDIR", "")
VERIFY = os.path.join(BINDIR, "Kilnverify")
GENISOIMAGE = shutil.which("genisoimage")
PROGRESS = re.compile(r"^(\d+) MB, (\d+)$")

# Leaves room for lead-out and lead-in between sessions as on a real CD.
SESSION_GAP = 11400


def run_verify(*args, timeout=60):
    proc = subprocess.run([VERIFY, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, text=True, errors="replace")
    return proc.returncode, proc.stdout.splitlines()


def errors_of(lines):
    return [line for line in lines if line.startswith("error:")]


def genisoimage(args, out):
    subprocess.run([GENISOIMAGE, "-quiet", "-o", out, *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0xFF]))


@unittest.skipUnless(GENISOIMAGE, "genisoimage is not installed")
class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kilnverify-")
        rng = random.Random(7)
        cls.contents = {
            "a.txt": b"hello\n",
            "empty": b"",
            "sub/big.bin": rng.randbytes(700_000),
            "sub/deeper/nested/one.dat": rng.randbytes(5000),
            "sub/deeper/second.dat": rng.randbytes(9000),
            "Long name with spaces and far more than sixty-four characters in it.txt": b"long\n",
            "caf\u00e9.txt": b"unicode\n",
            # Deeper than ISO 9660 allows: Rock Ridge relocates it.
            "1/2/3/4/5/6/7/8/9/10/deep.txt": b"deep\n",
        }
        cls.data = os.path.join(cls.tmp, "data")
        for rel, data in cls.contents.items():
            write(os.path.join(cls.data, rel), data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def image(self, name, *args, source=None, preparer="Kilnserver Pro test"):
        out = self.path(name)
        if not os.path.exists(out):
            genisoimage([*args, "-preparer", preparer, source or self.data], out)
        return out

    def assert_clean(self, rc, lines):
        self.assertEqual(errors_of(lines), [])
        self.assertEqual(rc, 0, lines)
        percents = [int(m.group(2)) for m in map(PROGRESS.match, lines) if m]
        self.assertTrue(percents, lines)
        self.assertEqual(percents[-1], 100)
        self.assertEqual(percents, sorted(percents))

    def test_identical_medium_passes_for_each_name_format(self):
        # The speed word varies too: zero or negative leaves the drive alone.
        for name, args, speed in [("rr-joliet.iso", ["-R", "-J"], "8"), ("rr.iso", ["-R"], "0"),
                                  ("joliet.iso", ["-J", "-D"], "-1")]:
            with self.subTest(image=name):
                rc, lines = run_verify("maxSpeed=" + speed, self.data, self.image(name, *args))
                self.assert_clean(rc, lines)

    def test_plain_iso_names_are_matched_as_the_builder_maps_them(self):
        data = self.path("plain-data")
        for rel in ["a.txt", "noext", "sub-dir/mixed-Case name.txt", "two.dots.txt"]:
            write(os.path.join(data, rel), rel.encode())
        medium = self.image("plain.iso", "-full-iso9660-filenames", source=data)
        self.assert_clean(*run_verify(data, medium))

    def test_directories_left_out_by_the_builder_are_missing(self):
        # Without Rock Ridge the builder drops what is nested too deep.
        rc, lines = run_verify(self.data, self.image("joliet-shallow.iso", "-J"))
        self.assertEqual(errors_of(lines), ["error: 1/2/3/4/5/6/7/8: missing on the medium"])
        self.assertEqual(rc, 1)

    def test_each_changed_file_is_one_error(self):
        medium = self.path("changed.iso")
        shutil.copy(self.image("rr-joliet.iso", "-R", "-J"), medium)
        with open(medium, "rb") as f:
            blob = f.read()
        big = blob.find(self.contents["sub/big.bin"])
        one = blob.find(self.contents["sub/deeper/nested/one.dat"])
        self.assertGreater(big, 0)
        self.assertGreater(one, 0)
        flip_byte(medium, big + 10)
        flip_byte(medium, big + 600_000)  # second change in the same file
        flip_byte(medium, one + 4999)     # last byte of a file
        rc, lines = run_verify("maxSpeed=0", self.data, medium)
        errors = errors_of(lines)
        self.assertEqual(len(errors), 2, lines)
        self.assertIn("error: sub/big.bin: differs at byte 10", errors)
        self.assertIn("error: sub/deeper/nested/one.dat: differs at byte 4999", errors)
        self.assertEqual(rc, 1)
        self.assertEqual(lines[-1], "verify failed: 2 differences")

    def test_missing_and_resized_files_are_errors(self):
        data = self.path("grown")
        shutil.copytree(self.data, data)
        medium = self.image("before-growth.iso", "-R", source=data)
        write(os.path.join(data, "added/new.txt"), b"new\n")
        write(os.path.join(data, "a.txt"), b"hello, longer now\n")
        rc, lines = run_verify(data, medium)
        errors = errors_of(lines)
        self.assertEqual(len(errors), 2, lines)
        self.assertTrue(any(e.startswith("error: added: missing") for e in errors), errors)
        self.assertTrue(any(e.startswith("error: a.txt: size 6 on the medium, 18") for e in errors), errors)
        self.assertEqual(rc, 1)

    def test_image_compare_reports_runs_of_sectors(self):
        image = self.image("rr-joliet.iso", "-R", "-J")
        rc, lines = run_verify("maxSpeed=4", image, image)
        self.assert_clean(rc, lines)

        medium = self.path("image-changed.iso")
        shutil.copy(image, medium)
        for sector in (20, 21, 40):
            flip_byte(medium, sector * 2048 + 100)
        rc, lines = run_verify(image, medium)
        self.assertEqual(errors_of(lines), ["error: image sectors 20-21 differ from the medium",
                                            "error: image sector 40 differs from the medium"])
        self.assertEqual(rc, 1)

        short = self.path("image-short.iso")
        shutil.copy(image, short)
        os.truncate(short, 30 * 2048)
        rc, lines = run_verify(image, short)
        self.assertEqual(len(errors_of(lines)), 1, lines)
        self.assertIn("medium ends at image sector 30", errors_of(lines)[0])
        self.assertEqual(rc, 1)

    def make_multisession(self):
        """Two sessions in one medium file, the second built onto the first."""
        medium = self.path("multi.medium")
        first = self.image("session1.iso", "-R", "-J", preparer="first session")
        sectors = os.path.getsize(first) // 2048
        start = sectors + SESSION_GAP
        data2 = self.path("data2")
        if not os.path.exists(medium):
            shutil.copytree(self.data, data2)
            write(os.path.join(data2, "a.txt"), b"replaced in session two\n")
            write(os.path.join(data2, "only-in-two/x.txt"), b"x\n")
            second = self.path("session2.iso")
            genisoimage(["-R", "-J", "-C", f"0,{start}", "-M", first,
                         "-preparer", "Key: k1, second session", data2], second)
            shutil.copy(first, medium)
            os.truncate(medium, start * 2048)
            with open(medium, "ab") as out, open(second, "rb") as src:
                shutil.copyfileobj(src, out)
        return medium, start, data2

    def test_multisession_uses_the_last_session(self):
        medium, start, data2 = self.make_multisession()
        rc, lines = run_verify(data2, medium)
        self.assert_clean(rc, lines)
        self.assertIn(f"session at sector {start}", lines)
        # The first session's files are no longer what the last session shows.
        rc, lines = run_verify(self.data, medium)
        self.assertEqual([e.split(":")[1].strip() for e in errors_of(lines)], ["a.txt"])
        self.assertEqual(rc, 1)
        # The image of the last session lies at its start sector.
        rc, lines = run_verify(self.path("session2.iso"), medium)
        self.assert_clean(rc, lines)

    def test_read_iso_header_prints_the_preparer(self):
        medium, start, _ = self.make_multisession()
        cases = [
            (str(start), "Key: k1, second session"),
            ("0", "first session"),
            ("5", "Key: k1, second session"),  # no session there: the last one is found
        ]
        for start_arg, preparer in cases:
            with self.subTest(start=start_arg):
                rc, lines = run_verify("-readISOHeader", start_arg, medium)
                self.assertEqual(rc, 0, lines)
                self.assertEqual([l for l in lines if l.startswith("preparer ID = ")],
                                 ["preparer ID = " + preparer])

    def test_bad_calls_fail_with_a_message(self):
        not_iso = self.path("zeros.bin")
        write(not_iso, bytes(64 * 2048))
        cases = [
            ([], 2),
            (["maxSpeed=fast", self.data, not_iso], 2),
            (["-readISOHeader", "-3", not_iso], 2),
            (["-readISOHeader", "0", not_iso], 2),
            ([self.data, self.path("does-not-exist")], 2),
            ([self.data, not_iso], 2),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                rc, lines = run_verify(*args)
                self.assertEqual(rc, code, lines)
                self.assertEqual(errors_of(lines), [])

    def test_damaged_directories_never_crash(self):
        """Random damage in descriptors and directories: a clean result, differences or a failure, never a crash."""
        image = self.image("rr-joliet.iso", "-R", "-J")
        with open(image, "rb") as f:
            pristine = f.read()
        first_data = pristine.find(self.contents["sub/big.bin"][:4096]) // 2048
        self.assertGreater(first_data, 17)
        rng = random.Random(11)
        env = dict(os.environ, ASAN_OPTIONS="exitcode=86", UBSAN_OPTIONS="halt_on_error=1:exitcode=86")
        damaged = self.path("damaged.iso")
        for round_ in range(40):
            blob = bytearray(pristine)
            for _ in range(rng.choice([1, 8, 64])):
                blob[rng.randrange(16 * 2048, first_data * 2048)] = rng.randrange(256)
            with open(damaged, "wb") as f:
                f.write(blob)
            for args in ([self.data, damaged], ["-readISOHeader", "0", damaged]):
                with self.subTest(round=round_, mode=args[0]):
                    proc = subprocess.run([VERIFY, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=30, env=env)
                    self.assertIn(proc.returncode, (0, 1, 2), proc.stdout[-500:])

    def start_long_verify(self):
        """A huge sparse image against /dev/zero: runs far longer than the test waits."""
        image = self.path("huge-sparse.iso")
        if not os.path.exists(image):
            with open(image, "wb") as f:
                f.truncate(64 << 30)
        proc = subprocess.Popen([VERIFY, "maxSpeed=4", image, "/dev/zero"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        first = proc.stdout.readline().strip()
        self.assertRegex(first, PROGRESS)
        return proc

    def finish(self, proc):
        out, _ = proc.communicate(timeout=20)
        lines = out.splitlines()
        self.assertEqual(proc.returncode, 3, lines[-3:])
        self.assertEqual(lines[-1], "verify cancelled")
        self.assertEqual(errors_of(lines), [])

    def test_sigterm_cancels(self):
        proc = self.start_long_verify()
        proc.send_signal(signal.SIGTERM)
        self.finish(proc)

    def test_cancel_file_cancels_and_is_removed(self):
        proc = self.start_long_verify()
        cancel = f"/tmp/Kilncancel-{proc.pid}"
        try:
            open(cancel, "w").close()
            self.finish(proc)
            self.assertFalse(os.path.lexists(cancel))
        finally:
            if os.path.lexists(cancel):
                os.unlink(cancel)

    def test_only_a_regular_file_cancels(self):
        proc = self.start_long_verify()
        cancel = f"/tmp/Kilncancel-{proc.pid}"
        try:
            os.symlink(self.path("nothing-here"), cancel)
            time.sleep(0.5)
            self.assertIsNone(proc.poll())
            self.assertFalse(os.path.exists(self.path("nothing-here")))
            proc.send_signal(signal.SIGTERM)
            self.finish(proc)
        finally:
            if os.path.lexists(cancel):
                os.unlink(cancel)


class OpenWatch:
    """Counts the opens of one file (inotify IN_OPEN) while it is entered."""

    IN_OPEN = 0x20
    IN_NONBLOCK = os.O_NONBLOCK

    def __init__(self, path):
        self.path = path
        self.opens = 0

    def __enter__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, self.path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        return self

    def count(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return self.opens
            offset = 0
            while offset < len(data):
                _, mask, _, name_length = struct.unpack_from("iIII", data, offset)
                self.opens += bool(mask & self.IN_OPEN)
                offset += 16 + name_length

    def __exit__(self, *exc):
        os.close(self.fd)


SANDBOX_VERIFY = os.environ.get("KILN_VERIFY_SANDBOX", "")
GATE_ROOT = os.environ.get("KILN_GATE_TEST_ROOT", "")


@unittest.skipUnless(GENISOIMAGE and os.geteuid() == 0 and shutil.which("losetup") and SANDBOX_VERIFY and GATE_ROOT,
                     "needs root, losetup and the sandbox build of the verify tool")
class PrivilegedVerifyTest(unittest.TestCase):
    """A set-uid root copy (the build whose root configuration lies in the
    gate's test root, naming nobody as the server user) reads nothing but an
    optical drive with its rights: a root-only loop device holding a medium
    is refused, as it was found read byte by byte by guessing."""

    SERVER = 65534   # nobody, the server user
    STRANGER = 1     # daemon

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kilnverify-suid-")
        os.chmod(self.tmp, 0o755)
        shutil.rmtree(GATE_ROOT, ignore_errors=True)
        write(os.path.join(GATE_ROOT, "config-root"), b"user = nobody\n")
        os.chmod(GATE_ROOT, 0o755)
        os.chmod(os.path.join(GATE_ROOT, "config-root"), 0o644)
        self.data = os.path.join(self.tmp, "data")
        write(os.path.join(self.data, "file.txt"), b"visible\n")
        write(os.path.join(self.data, "sub/other.txt"), b"also visible\n")
        for d, _, files in os.walk(self.data):
            os.chmod(d, 0o755)
            for f in files:
                os.chmod(os.path.join(d, f), 0o644)
        self.image = os.path.join(self.tmp, "medium.iso")
        genisoimage(["-R", "-preparer", "secret preparer", self.data], self.image)
        os.chmod(self.image, 0o600)
        proc = subprocess.run(["losetup", "-f", "--show", "-r", self.image], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        if proc.returncode != 0:
            self.skipTest("no loop device available")
        self.loop = proc.stdout.strip()
        os.chmod(self.loop, 0o600)
        self.verify = os.path.join(self.tmp, "Kilnverify")
        shutil.copy(SANDBOX_VERIFY, self.verify)
        os.chmod(self.verify, 0o4755)

    def tearDown(self):
        if getattr(self, "loop", None):
            os.chown(self.loop, 0, 6)
            os.chmod(self.loop, 0o660)
            subprocess.run(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(GATE_ROOT, ignore_errors=True)

    def run_as(self, uid, *args):
        proc = subprocess.run([self.verify, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=30, user=uid, group=uid, extra_groups=[],
                              env={"ASAN_OPTIONS": "detect_leaks=0"})
        return proc.returncode, proc.stdout.splitlines()

    def test_a_root_only_device_is_refused_whatever_is_guessed(self):
        for args in ([self.data, self.loop], [self.image, self.loop], ["-readISOHeader", "0", self.loop]):
            with self.subTest(args=args[0]):
                rc, lines = self.run_as(self.SERVER, *args)
                self.assertEqual((rc, lines), (2, ["refused"]))
        # A root-only image file as the medium is no better.
        rc, lines = self.run_as(self.SERVER, "-readISOHeader", "0", self.image)
        self.assertEqual((rc, lines), (2, ["refused"]))

    def test_what_the_server_user_may_read_is_compared_with_its_rights_only(self):
        # The root gate gives a drive to the server user; so does this test.
        os.chown(self.loop, self.SERVER, self.SERVER)
        rc, lines = self.run_as(self.SERVER, "maxSpeed=4", self.data, self.loop)
        self.assertEqual((rc, errors_of(lines)), (0, []), lines)
        rc, lines = self.run_as(self.SERVER, "-readISOHeader", "0", self.loop)
        self.assertIn("preparer ID = secret preparer", lines)

        os.chmod(os.path.join(self.data, "sub"), 0o700)
        rc, lines = self.run_as(self.SERVER, self.data, self.loop)
        self.assertEqual(errors_of(lines), [l for l in lines if l.startswith("error: sub: cannot read directory")])
        self.assertEqual(len(errors_of(lines)), 1, lines)
        self.assertEqual(rc, 1)

    def test_serves_only_root_and_the_server_user(self):
        os.chown(self.loop, self.STRANGER, self.STRANGER)
        rc, lines = self.run_as(self.STRANGER, self.data, self.loop)
        self.assertEqual((rc, lines), (2, ["refused"]))

    def test_a_link_swapped_in_after_the_check_does_not_lead_its_rights_elsewhere(self):
        # The server user names a drive node in a directory of its own, which
        # changes places with a link towards a root-only file (a stand-in for
        # a device whose driver acts on a mere open, such as a watchdog)
        # while the copy checks and opens. Root's rights must never open it.
        own = os.path.join(self.tmp, "own")
        os.mkdir(own)
        node_dir, link = os.path.join(own, "d"), os.path.join(own, "d.link")
        os.mkdir(node_dir)
        # A drive number no machine is likely to have: nothing may read it.
        os.mknod(os.path.join(node_dir, "sr0"), stat.S_IFBLK | 0o600, os.makedev(11, 250))
        elsewhere = os.path.join(own, "elsewhere")
        os.mkdir(elsewhere)
        secret = os.path.join(self.tmp, "root-only")
        write(secret, b"root's alone\n")
        os.chmod(secret, 0o600)
        os.symlink(secret, os.path.join(elsewhere, "sr0"))
        os.symlink(elsewhere, link)
        for path in (own, node_dir, elsewhere, os.path.join(elsewhere, "sr0"), link):
            os.lchown(path, self.SERVER, self.SERVER)
        with OpenWatch(secret) as opens, linkflip.swapping(node_dir, link, self.SERVER):
            deadline = time.monotonic() + 30
            runs = 0
            while runs < 300 and time.monotonic() < deadline:
                rc, lines = self.run_as(self.SERVER, "-readISOHeader", "0", os.path.join(node_dir, "sr0"))
                runs += 1
                self.assertEqual(opens.count(), 0, f"run {runs}: {lines}")
                self.assertEqual((rc, lines), (2, ["refused"]))

    def test_a_stale_cancel_file_goes_only_when_it_is_the_servers(self):
        # /tmp is sticky: the server user may remove its own stale file, and
        # the rights of this copy must not make it remove anyone else's.
        image = os.path.join(self.tmp, "public.iso")
        shutil.copy(self.image, image)
        os.chmod(image, 0o644)
        for owner, stays in [(self.SERVER, False), (self.STRANGER, True)]:
            with self.subTest(owner=owner):
                started = os.path.join(self.tmp, "pid")

                def leave_a_file_then_become_the_server():
                    cancel = f"/tmp/Kilncancel-{os.getpid()}"
                    fd = os.open(cancel, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                    os.fchown(fd, owner, owner)
                    os.close(fd)
                    with open(started, "w") as f:
                        f.write(str(os.getpid()))
                    os.setgroups([])
                    os.setgid(self.SERVER)
                    os.setuid(self.SERVER)

                proc = subprocess.run([self.verify, "-readISOHeader", "0", image], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, timeout=30,
                                      env={"ASAN_OPTIONS": "detect_leaks=0"},
                                      preexec_fn=leave_a_file_then_become_the_server)
                with open(started) as f:
                    cancel = f"/tmp/Kilncancel-{f.read()}"
                try:
                    self.assertEqual(proc.returncode, 0, proc.stdout)
                    self.assertIn("preparer ID = secret preparer", proc.stdout.splitlines())
                    self.assertEqual(os.path.lexists(cancel), stays)
                finally:
                    if os.path.lexists(cancel):
                        os.unlink(cancel)

    def test_a_cancel_file_of_someone_else_does_not_count(self):
        os.chown(self.loop, self.SERVER, self.SERVER)
        image = os.path.join(self.tmp, "huge-sparse.iso")
        with open(image, "wb") as f:
            f.truncate(64 << 30)
        os.chmod(image, 0o644)
        proc = subprocess.Popen([self.verify, image, "/dev/zero"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, user=self.SERVER, group=self.SERVER, extra_groups=[],
                                env={"ASAN_OPTIONS": "detect_leaks=0"})
        cancel = f"/tmp/Kilncancel-{proc.pid}"
        try:
            self.assertRegex(proc.stdout.readline().strip(), PROGRESS)
            # Another local user's file, and a directory of the server's: the
            # verification goes on.
            write(cancel, b"")
            os.chown(cancel, self.STRANGER, self.STRANGER)
            time.sleep(0.5)
            self.assertIsNone(proc.poll())
            os.unlink(cancel)
            os.mkdir(cancel)
            os.chown(cancel, self.SERVER, self.SERVER)
            time.sleep(0.5)
            self.assertIsNone(proc.poll())
            os.rmdir(cancel)
            # The server's own file stops it.
            write(cancel, b"")
            os.chown(cancel, self.SERVER, self.SERVER)
            out, _ = proc.communicate(timeout=20)
            self.assertEqual((proc.returncode, out.splitlines()[-1]), (3, "verify cancelled"))
        finally:
            proc.kill()
            proc.wait()
            if os.path.isdir(cancel):
                os.rmdir(cancel)
            elif os.path.lexists(cancel):
                os.unlink(cancel)


if __name__ == "__main__":
    unittest.main()
