"""Black-box tests of disc manifests: "kiln burn --manifest" against the real
daemon with simulated drives, the written disc read back with isoinfo and
checked with "sha256sum -c" and with "kiln check", and damaged copies of
discs found by "kiln check"."""

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kiln import KilnCase, bindir, kiln_path  # noqa: E402

# Names a reader sees only with Rock Ridge or Joliet, one the checksum tool
# must escape, an empty file, and a file of several extents' worth of blocks.
TREE = {
    "hello.txt": b"hello\n",
    "sub dir/r\u00e9sum\u00e9 100%.txt": b"caf\xc3\xa9\n",
    "sub dir/\u4e2d/big.bin": bytes(range(256)) * 9000,
    "back\\slash.txt": b"escaped in the manifest\n",
    "empty": b"",
}


def generations_kept(directory):
    """Whether the file system tells an inode used again from the one before
    (without that the server reads every upload for its manifest)."""
    fd = os.open(directory, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, 0x80087601, b"\0" * 8)  # FS_IOC_GETVERSION
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class DiscReading:
    """kiln run in the work directory, and the files of a disc image."""

    def run_in_work(self, *args, env=None, timeout=60):
        result = subprocess.run([kiln_path(), *args], env=self.kiln_env(env), capture_output=True, text=True,
                                timeout=timeout, stdin=subprocess.DEVNULL, cwd=self.work)
        self.assertNoSanitizerReport(result.stderr)
        return result.returncode, result.stdout.splitlines(), result.stderr

    def extract(self, image, name):
        """Every file of the image (Rock Ridge names) below a fresh directory."""
        target = os.path.join(self.work, name)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        paths = self.iso_files(image)
        for path in paths:
            if any(other.startswith(path + "/") for other in paths):
                continue  # a directory
            os.makedirs(os.path.dirname(target + path), exist_ok=True)
            with open(target + path, "wb") as f:
                f.write(self.iso_file(image, path))
        return target


class ManifestTest(DiscReading, KilnCase):
    settings = {"verify": 1}
    drives = 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.box.add_account("ann", "archive pw")  # named sessions are a user's

    def setUp(self):
        self.kilnsim("insert", "0", "CD-R")

    def burn_with_manifest(self, root, *extra, env=None):
        manifest_copy = os.path.join(self.work, "order.sha256")
        if os.path.exists(manifest_copy):
            os.unlink(manifest_copy)
        rc, out, err = self.run_in_work("burn", "--manifest", "--manifest-out", manifest_copy, "--verify",
                                        "-V", "ARCHIVE", *extra, root, env=env)
        self.assertEqual(rc, 0, "\n".join(out) + err + self.box.output_report())
        with open(manifest_copy, "rb") as f:
            digest = sha256(f.read())
        self.assertEqual(out[-2:], ["done: cdrecord success", f"manifest: {manifest_copy} (sha256 {digest})"],
                         "\n".join(out))
        return manifest_copy, out

    def test_disc_carries_a_manifest_that_sha256sum_and_kiln_check_accept(self):
        root = self.tree("archive", TREE)
        # Linked over loopback, and every byte sent.
        for mode in ([], ["--no-local"]):
            self.kilnsim("insert", "0", "CD-R")
            manifest_copy, out = self.burn_with_manifest(root, *mode)
            with open(manifest_copy, "rb") as f:
                saved = f.read()
            image = self.saved_disc(0)
            self.assertEqual(self.iso_file(image, "/MANIFEST.sha256"), saved)
            lines = saved.decode().splitlines()
            self.assertEqual(lines, sorted(lines, key=lambda l: l.split("  ", 1)[1]))
            self.assertEqual(len(lines), len(TREE))
            self.assertIn(f"{sha256(TREE['hello.txt'])}  hello.txt", lines)
            self.assertIn("\\" + sha256(TREE["back\\slash.txt"]) + "  back\\\\slash.txt", lines)
            # The order log line ends with the manifest's digest, and the
            # status page still reads the order as a good one.
            order_line = self.box.file_text(os.path.join(self.box.log_dir, "sessions")).splitlines()[-1]
            self.assertTrue(order_line.endswith(" OK - - - - sha256:" + sha256(saved)), order_line)
            # Bytes that passed through the server were digested on their way
            # into the spool, not read again.
            made = re.findall(r"MANIFEST\.sha256 of (\d+) files \((\d+) digested on upload\)", self.box.log_text())
            self.assertEqual(int(made[-1][0]), len(TREE))
            if mode and generations_kept(self.box.spool_dir):
                self.assertEqual(int(made[-1][1]), len(TREE))

            extracted = self.extract(image, "extracted")
            check = subprocess.run(["sha256sum", "-c", "MANIFEST.sha256"], cwd=extracted, capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout.count(": OK\n"), len(TREE), check.stdout)

            for args in ([image], [extracted], ["--manifest", manifest_copy, image]):
                rc, out, err = self.run_in_work("check", *args)
                self.assertEqual((rc, out), (0, [f"checked: {len(TREE)} files, all match"]), (args, err))

    def damaged_copy(self, image):
        """A copy of the image with one byte of big.bin changed."""
        with open(image, "rb") as f:
            data = bytearray(f.read())
        offset = data.find(bytes(range(256)) * 4)
        self.assertGreater(offset, 0)
        data[offset + 5000] ^= 1
        damaged = os.path.join(self.work, "damaged.iso")
        with open(damaged, "wb") as f:
            f.write(data)
        return damaged

    def test_kiln_check_finds_damage(self):
        root = self.tree("damage", TREE)
        manifest_copy, _ = self.burn_with_manifest(root)
        image = self.saved_disc(0)
        damaged = self.damaged_copy(image)
        rc, out, _ = self.run_in_work("check", damaged)
        self.assertEqual(rc, 1, out)
        self.assertEqual(out, ["changed: sub dir/\u4e2d/big.bin",
                               f"checked: {len(TREE)} files: 0 missing, 1 changed, 0 unreadable"])

        # A tree with a file gone, one changed, one swapped for a link to
        # a file outside it, and a manifest line that points outside.
        extracted = self.extract(image, "tampered")
        os.unlink(os.path.join(extracted, "hello.txt"))
        with open(os.path.join(extracted, "empty"), "wb") as f:
            f.write(b"x")
        outside = os.path.join(self.work, "outside.txt")
        with open(outside, "wb") as f:
            f.write(TREE["back\\slash.txt"])
        os.unlink(os.path.join(extracted, "back\\slash.txt"))
        os.symlink(outside, os.path.join(extracted, "back\\slash.txt"))
        with open(os.path.join(extracted, "MANIFEST.sha256"), "a") as f:
            f.write(sha256(TREE["back\\slash.txt"]) + "  ../outside.txt\n")
            f.write("not a manifest line\n")
        rc, out, _ = self.run_in_work("check", extracted)
        self.assertEqual(rc, 1, out)
        self.assertEqual(sorted(out[:-1]), sorted([
            "missing: hello.txt", "changed: empty", "unreadable: back\\slash.txt (a link)",
            "unsafe: ../outside.txt", "malformed: line 7"]))
        self.assertEqual(out[-1], f"checked: {len(TREE)} files: 1 missing, 1 changed, 1 unreadable, "
                                  "2 malformed or unsafe lines")

    def test_the_server_checks_the_disc_in_a_writer(self):
        root = self.tree("in writer", TREE)
        self.burn_with_manifest(root)
        image = os.path.join(self.work, "archive.iso")
        shutil.copyfile(self.saved_disc(0), image)
        damaged = self.damaged_copy(image)
        self.kilnsim("insert", "0", "CD-R")
        rc, out, err = self.run_in_work("burn", "-V", "PLAIN", self.tree("no manifest", {"a.txt": b"a\n"}))
        self.assertEqual(rc, 0, "\n".join(out) + err)
        plain = os.path.join(self.work, "plain.iso")
        shutil.copyfile(self.saved_disc(0), plain)
        for disc, status, lines in (
                (image, 0, [f"checked: {len(TREE)} files, all match"]),
                (damaged, 1, ["changed: sub dir/\u4e2d/big.bin",
                              f"checked: {len(TREE)} files: 0 missing, 1 changed, 0 unreadable"]),
                (plain, 5, ["error: the disc holds no MANIFEST.sha256"]),
                (None, 5, ["error: no disc in writer 1"])):
            with self.subTest(disc=disc):
                if disc:
                    self.kilnsim("insert", "0", "CD-R", "--image", disc, "--closed")
                else:
                    self.kilnsim("take", "0")
                rc, out, err = self.run_in_work("check", "--writer", "1")
                self.assertEqual(rc, status, "\n".join(out) + err)
                self.assertEqual(out[-len(lines):], lines)
        self.assertIn(f"checkDisc 1: checked: {len(TREE)} files: 0 missing, 1 changed, 0 unreadable",
                      self.box.log_text())
        client, _ = self.box.command_client()
        with client:
            for line in ("checkDisc 2", "checkDisc one", "checkDisc"):
                self.assertEqual(client.command(line)[-1], "ERR checkDisc <writer number>", line)
        for args in (["--writer", "1", image], ["--writer", "0"], ["--writer", "1", "--manifest", image]):
            rc, _, err = self.run_in_work("check", *args)
            self.assertEqual(rc, 2, (args, err))

    def test_nothing_to_check_against(self):
        plain = self.tree("plain", {"a.txt": b"a\n"})
        not_an_image = os.path.join(plain, "a.txt")
        for args, message in (([plain], f"error: {plain} holds no MANIFEST.sha256 (use --manifest FILE)"),
                              ([not_an_image], None),
                              (["--manifest", os.path.join(plain, "none"), plain], None)):
            rc, out, _ = self.run_in_work("check", *args)
            self.assertEqual(rc, 5, (args, out))
            self.assertTrue(out and out[-1].startswith("error: "), out)
            if message:
                self.assertEqual(out, [message])
        rc, _, err = self.run_in_work("check")
        self.assertEqual(rc, 2, err)
        rc, _, err = self.run_in_work("blank", "--manifest")
        self.assertEqual(rc, 2, err)

    def test_without_the_option_nothing_changes(self):
        root = self.tree("unmarked", {"a.txt": b"a\n"})
        rc, out, err = self.run_in_work("burn", "-V", "PLAIN", root)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertFalse(any(line.startswith("manifest:") for line in out), out)
        image = self.saved_disc(0)
        self.assertEqual(self.iso_files(image), ["/a.txt"])
        order_line = self.box.file_text(os.path.join(self.box.log_dir, "sessions")).splitlines()[-1]
        self.assertNotIn("sha256:", order_line)
        self.assertRegex(order_line, r" OK$")

    def test_a_later_order_of_the_session_without_the_option_gets_no_manifest(self):
        ann = {"KILN_USER": "ann", "KILN_PASSWORD": "archive pw"}
        root = self.tree("kept", {"a.txt": b"a\n"})
        self.burn_with_manifest(root, "--session", "kept", "--replace", env=ann)
        self.assertEqual(self.iso_files(self.saved_disc(0)), ["/MANIFEST.sha256", "/a.txt"])
        self.kilnsim("insert", "0", "CD-R")
        rc, out, err = self.run_in_work("burn", "--session", "kept", "-V", "AGAIN", env=ann)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertEqual(self.iso_files(self.saved_disc(0)), ["/a.txt"])

    def test_orders_a_manifest_cannot_describe_are_refused(self):
        client, _ = self.box.command_client()
        with client:
            # Answered like the other flag options, whatever words follow.
            for line in ("setManifest", "setManifest on"):
                self.assertEqual(client.command(line), ["OK "], line)
        root = self.tree("names", {"a.txt": b"a\n"})
        rc, out, err = self.run_in_work("burn", "--manifest", "--no-joliet", "--no-rock-ridge", root)
        self.assertEqual(rc, 1, out)
        self.assertFinal(out, "error: a manifest needs Rock Ridge or Joliet names")
        # Joliet alone shows 64 characters of a name (characters, not
        # bytes); 64 pass, 65 would be cut.
        fits = "\u00e9" * 64
        long_name = "d" * 65
        root = self.tree("joliet", {fits + "/a.txt": b"a\n", "sub/" + long_name: b"b\n"})
        rc, out, err = self.run_in_work("burn", "--manifest", "--no-rock-ridge", root)
        self.assertEqual(rc, 1, out)
        self.assertFinal(out, "error: a manifest needs Rock Ridge for names longer than 64 characters: " + long_name)
        os.unlink(os.path.join(root, "sub", long_name))
        self.kilnsim("insert", "0", "CD-R")
        manifest_copy, _ = self.burn_with_manifest(root, "--no-rock-ridge")
        with open(manifest_copy) as f:
            self.assertEqual(f.read(), sha256(b"a\n") + "  " + fits + "/a.txt\n")


# Stands in front of the simulated verify tool (linked beside it): when the
# file "damage" beside it names bytes, the first place the disc holds them is
# changed, as a disc read back wrong would be, before the disc is compared.
DAMAGING_VERIFY = """#!/usr/bin/env python3
import os, sys
here = os.path.dirname(os.path.abspath(__file__))
damage = os.path.join(here, "damage")
if os.path.exists(damage):
    with open(damage, "rb") as f:
        wanted = f.read()
    disc = os.path.join(os.environ["KILNSIM_DIR"], "drive0", "data")
    with open(disc, "r+b") as f:
        data = f.read()
        at = data.find(wanted)
        if at >= 0:
            f.seek(at)
            f.write(bytes([data[at] ^ 1]))
tool = os.path.join(here, "simulated-verify")
os.execv(tool, [tool] + sys.argv[1:])
"""


class VerifyManifestTest(KilnCase):
    """The verification after writing reads the disc's files against the
    manifest too: the server's default files, which the comparison with
    the session does not cover, and the session's own."""

    drives = 1

    @classmethod
    def setUpClass(cls):
        cls.helpers = tempfile.mkdtemp(prefix="kiln-verify-")
        cls.defaults = os.path.join(cls.helpers, "defaults")
        os.makedirs(cls.defaults)
        with open(os.path.join(cls.defaults, "README.default"), "wb") as f:
            f.write(b"default file, kept on every disc\n")
        wrapper = os.path.join(cls.helpers, "verify")
        with open(wrapper, "w") as f:
            f.write(DAMAGING_VERIFY)
        os.chmod(wrapper, 0o755)
        os.symlink(os.path.join(bindir(), "Kilnverify-dummy"), os.path.join(cls.helpers, "simulated-verify"))
        cls.settings = {"verify": 1, "defaultFilesDir": cls.defaults, "verifySimulationPath": wrapper}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.helpers, ignore_errors=True)

    def test_verify_names_the_files_that_differ_from_the_manifest(self):
        session_file = b"session file, compared twice\n"
        root = self.tree("verified", {"kept.txt": session_file})
        damage = os.path.join(self.helpers, "damage")
        default = b"default file, kept"
        # Whether the order has a manifest, the bytes damaged on the disc,
        # the lines of kiln about the manifest, and its last line.
        for manifest, damaged, lines, final in (
                (True, None, ["verify: manifest: 2 files, all match"], "done: cdrecord success"),
                (True, default, ["verify: error: MANIFEST.sha256: changed: README.default",
                                 "verify: manifest: 2 files: 0 missing, 1 changed, 0 unreadable"],
                 "error: 1 verify errors"),
                # The comparison with the session finds it too.
                (True, session_file, ["verify: error: MANIFEST.sha256: changed: kept.txt",
                                      "verify: manifest: 2 files: 0 missing, 1 changed, 0 unreadable"],
                 "error: 2 verify errors"),
                # Without a manifest the default files are not read back.
                (False, default, [], "done: cdrecord success")):
            with self.subTest(manifest=manifest, damaged=damaged):
                if damaged:
                    with open(damage, "wb") as f:
                        f.write(damaged)
                elif os.path.exists(damage):
                    os.unlink(damage)
                self.kilnsim("insert", "0", "CD-R")
                option = ["--manifest", "--manifest-out", os.path.join(self.work, "v.sha256")] if manifest else []
                rc, out, err = self.kiln("burn", "-v", "--verify", *option, "-V", "V", root)
                self.assertEqual(rc, 1 if final.startswith("error") else 0, "\n".join(out) + err)
                self.assertEqual([line for line in out if line.startswith(("verify: manifest:", "verify: error: MANIFEST"))],
                                 lines, out)
                self.assertIn(final, out)
        if os.path.exists(damage):
            os.unlink(damage)


def blob(seed, size):
    """Bytes that compress badly and differ per seed."""
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


class SpanTest(DiscReading, KilnCase):
    """kiln burn --span: a tree three times the size of a disc written as
    a set of three simulated CD-Rs."""

    drives = 1
    extra_settings = {}
    # Each directory takes more than half a disc of 1 MiB: no two share one.
    TREE = {
        "alpha/one.bin": blob("a1", 300_000), "alpha/two.bin": blob("a2", 300_000),
        "beta/deep/three.bin": blob("b", 620_000),
        "gamma/four.bin": blob("g", 500_000), "gamma/five.txt": b"five\n",
        "top.txt": b"at the top\n",
    }

    @classmethod
    def setUpClass(cls):
        cls.defaults = tempfile.mkdtemp(prefix="kiln-span-defaults-")
        cls.settings = {"defaultFilesDir": cls.defaults, **cls.extra_settings}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.defaults, ignore_errors=True)

    def span(self, root, *extra):
        return self.start_kiln("burn", "--span", "--span-capacity", "1", "-V", "RECORDS", "--manifest-out",
                               os.path.join(self.work, "set.sha256"), *extra, root)

    def test_a_tree_three_discs_large_is_written_as_a_set(self):
        root = self.tree("set", self.TREE)
        self.kilnsim("insert", "0", "CD-R")
        process = self.span(root)
        discs = []
        out = []
        for number in (2, 3):
            out += self.read_until(process, rf"span: disc {number} of 3")
            # The disc before is written and out: it is kept, a blank goes in.
            discs.append(os.path.join(self.work, f"set{number - 1}.iso"))
            self.kilnsim("save", "0", discs[-1])
            self.kilnsim("insert", "0", "CD-R")
        rc, rest = self.finish(process, timeout=60)
        out += rest
        self.assertEqual(rc, 0, "\n".join(out) + self.box.output_report())
        discs.append(os.path.join(self.work, "set3.iso"))
        self.kilnsim("save", "0", discs[-1])
        self.assertIn("done: the set of 3 discs is written", out)
        # The plan names what each disc holds.
        plan = [line for line in out if re.match(r"disc \d of 3: ", line)]
        self.assertEqual(len(plan), 3, out)
        self.assertEqual(sorted(line.rsplit(": ", 1)[1] for line in plan),
                         ["alpha/", "beta/, top.txt", "gamma/"])

        set_text = None
        holders = {}
        for number, image in enumerate(discs, 1):
            with self.subTest(disc=number):
                self.assertEqual(self.volume_id(image), f"RECORDS {number} of 3")
                files = [f for f in self.iso_files(image) if not any(o.startswith(f + "/") for o in self.iso_files(image))]
                # The same set manifest on every disc.
                text = self.iso_file(image, "/MANIFEST.set").decode()
                set_text = set_text or text
                self.assertEqual(text, set_text)
                for path in files:
                    if path not in ("/MANIFEST.sha256", "/MANIFEST.set"):
                        holders.setdefault(path[1:], []).append(number)
                # Each disc checks on its own, with sha256sum and with kiln.
                extracted = self.extract(image, f"disc{number}")
                check = subprocess.run(["sha256sum", "-c", "MANIFEST.sha256"], cwd=extracted,
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                rc, lines, _ = self.run_in_work("check", image)
                self.assertEqual(rc, 0, lines)
                with open(os.path.join(self.work, f"set-{number}.sha256"), "rb") as f:
                    self.assertEqual(f.read(), self.iso_file(image, "/MANIFEST.sha256"))
        # Every file on exactly one disc, the one the set manifest names,
        # with the digest of its contents.
        self.assertEqual(holders, {path: holders[path][:1] for path in self.TREE})
        listed = {}
        for line in set_text.splitlines():
            disc, digest, path = re.fullmatch(r"(\d+) ([0-9a-f]{64})  (.*)", line).groups()
            listed[path] = (int(disc), digest)
        self.assertEqual(listed, {path: (holders[path][0], sha256(data)) for path, data in self.TREE.items()})

    def test_what_does_not_fit_is_refused_before_it_is_written(self):
        # A file larger than one disc: refused before anything is sent.
        root = self.tree("huge", {"small.txt": b"s\n", "films/huge.bin": blob("h", 1_100_000)})
        rc, out, err = self.kiln("burn", "--span", "--span-capacity", "1", root)
        self.assertEqual(rc, 1, out)
        self.assertRegex(out[-1], r"^error: films/huge.bin is larger than one disc \(1.1 MB; a CD-R of the set "
                                  r"holds 0.9 MB\)$")
        # The server's default files, which the plan cannot know, make the
        # image larger than planned: the builder's measure stops the disc.
        with open(os.path.join(self.defaults, "filler.bin"), "wb") as f:
            f.write(blob("d", 800_000))
        try:
            self.kilnsim("insert", "0", "CD-R")
            root = self.tree("filled", {"a.bin": blob("x", 300_000)})
            rc, out, err = self.kiln("burn", "--span", "--span-capacity", "1", "--manifest-out",
                                     os.path.join(self.work, "filled.sha256"), root)
            self.assertEqual(rc, 1, out)
            self.assertRegex("\n".join(out), r"error: the image takes \d+ sectors, more than the 512 planned "
                                             r"for this disc\nerror: disc 1 of 1 was not written$")
            # Nothing reached the disc.
            self.assertEqual(self.kilnsim("list").split("\t")[4], "blank")
        finally:
            os.unlink(os.path.join(self.defaults, "filler.bin"))
        client, _ = self.box.command_client()
        with client:
            for line, answer in (("setMaxSectors 512", "OK "), ("setMaxSectors 0", "ERR setMaxSectors <sectors>"),
                                 ("setMaxSectors many", "ERR setMaxSectors <sectors>"),
                                 ("setMaxSectors", "ERR setMaxSectors <sectors>")):
                self.assertEqual(client.command(line)[-1], answer, line)
        for args in (["--span", "--session", "s"], ["--span", "--multisession"], ["--span-capacity", "5"]):
            rc, _, err = self.kiln("burn", *args, root)
            self.assertEqual(rc, 2, (args, err))


class SpanBuiltImageTest(SpanTest):
    """The same with the image built before writing: its size is the measure."""

    extra_settings = {"imageOnTheFly": "off"}


if __name__ == "__main__":
    unittest.main()
