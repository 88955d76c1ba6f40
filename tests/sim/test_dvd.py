"""growisofs-dummy, dvd+rw-format-dummy, the simulated dvd+rw-mediainfo and
Kilnverify-dummy on simulated DVD and CD media."""

import os
import re
import stat
import textwrap
import unittest

from simtest import SECTOR, SimCase, have_genisoimage, tool

DEV = "/dev/scd1"

# Stands in for the image builder named by MKISOFS: logs its arguments,
# answers -print-size with its size and otherwise writes the image on
# standard output and builder-style progress on standard error.
FAKE_BUILDER = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, sys
    args = sys.argv[1:]
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(repr(args) + "\\n")
    sectors = int(os.environ.get("FAKE_SECTORS", "64"))
    if "-print-size" in args:
        print(sectors)
        sys.exit(0)
    if os.environ.get("FAKE_FAIL"):
        sys.stderr.write("builder: cannot read tree\\n")
        sys.exit(2)
    sys.stderr.write("Total extents scheduled to be written = %d\\n" % sectors)
    for i in range(sectors):
        sys.stdout.buffer.write(bytes([i % 251]) * 2048)
        if i == sectors // 2:
            sys.stdout.flush()
            sys.stderr.write(" 50.00% done, estimate finish Sun Dec 20 23:59:59 2026\\n")
            sys.stderr.flush()
    sys.stdout.flush()
    sys.stderr.write("%d extents written (0 MB)\\n" % sectors)
    """)


def fake_image(sectors):
    return b"".join(bytes([i % 251]) * SECTOR for i in range(sectors))


class Growisofs(SimCase):
    def setUp(self):
        super().setUp()
        self.builder = os.path.join(self.tmp, "fake-builder")
        with open(self.builder, "w") as f:
            f.write(FAKE_BUILDER)
        os.chmod(self.builder, stat.S_IRWXU)
        self.log = os.path.join(self.tmp, "builder.log")
        self.genv = {"MKISOFS": self.builder, "FAKE_LOG": self.log}

    def grow(self, *args, env=None):
        e = dict(self.genv)
        if env:
            e.update(env)
        return self.run_tool("growisofs-dummy", *args, env=e)

    def builder_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [eval(line) for line in f]

    def test_version_is_new_enough(self):
        rc, lines = self.grow("-version")
        self.assertEqual(rc, 0)
        m = re.match(r"growisofs (\d+)\.(\d+)", lines[0])
        self.assertTrue(m, lines[0])
        self.assertGreaterEqual((int(m.group(1)), int(m.group(2))), (5, 10))

    def test_new_disc_from_the_builder(self):
        self.kilnsim("insert", "1", "DVD+R")
        rc, lines = self.grow("-Z", DEV, "-use-the-force-luke=notray", "-speed=4", "-r", "-gui", ".",
                              env={"FAKE_SECTORS": "300"})
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertEqual(self.saved(1), fake_image(300))
        # The builder got every argument growisofs does not take itself.
        self.assertEqual(self.builder_calls(), [["-print-size", "-r", "-gui", "."], ["-r", "-gui", "."]])
        # Its messages pass through; growisofs adds byte progress and the lead-out.
        for expected in (r"^ 50\.00% done", r"^300 extents written", r"^\s*\d+/614400 \(",
                         r"closing session"):
            self.assertTrue(any(re.search(expected, l) for l in lines), expected)
        last = [tuple(map(int, re.match(r"\s*(\d+)/(\d+)", l).groups())) for l in lines
                if re.match(r"\s*\d+/\d+", l)][-1]
        self.assertEqual(last, (614400, 614400))
        self.assertFalse(any("reloading tray" in l for l in lines))

    def test_rewritable_writes_lead_out_and_reloads_without_notray(self):
        self.kilnsim("insert", "1", "DVD+RW")
        rc, lines = self.grow("-Z", DEV, "-use-the-force-luke", ".")
        self.assertEqual(rc, 0)
        self.assertTrue(any("writing lead-out" in l for l in lines))
        self.assertTrue(any("reloading tray" in l for l in lines))

    def test_image_file_byte_identical(self):
        self.kilnsim("insert", "1", "DVD-RW")
        image = os.path.join(self.tmp, "dvd.iso")
        data = os.urandom(1000 * SECTOR + 123)
        with open(image, "wb") as f:
            f.write(data)
        rc, lines = self.grow("-Z", DEV + "=" + image, "-use-the-force-luke=notray,tty")
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertEqual(self.saved(1), data)
        self.assertEqual(self.builder_calls(), [])

    def test_append_session(self):
        self.kilnsim("insert", "1", "DVD+R")
        self.assertEqual(self.grow("-Z", DEV, ".", env={"FAKE_SECTORS": "40"})[0], 0)
        rc, lines = self.grow("-M", DEV, "-use-the-force-luke=notray", ".", env={"FAKE_SECTORS": "20"})
        self.assertEqual(rc, 0, "\n".join(lines))
        # 40 sectors rounded up to the next 16-sector block.
        self.assertTrue(any(re.search(r" -C 0,48 ", l) for l in lines), "\n".join(lines))
        data_file = os.path.join(self.simdir, "drive1", "data")
        self.assertEqual(self.builder_calls()[-1], ["-C", "0,48", "-M", data_file, "."])
        disc = self.saved(1)
        self.assertEqual(disc[:40 * SECTOR], fake_image(40))
        self.assertEqual(disc[48 * SECTOR:], fake_image(20))

    def test_dry_run_leaves_disc_untouched(self):
        self.kilnsim("insert", "1", "DVD+RW")
        rc, lines = self.grow("-Z", DEV, "-dry-run", ".")
        self.assertEqual(rc, 0)
        self.assertEqual(self.drive_list()[1][3], "blank")

    def test_blank_whole_disc_with_zeros(self):
        self.kilnsim("insert", "1", "DVD+RW")
        self.assertEqual(self.grow("-Z", DEV, ".")[0], 0)
        rc, lines = self.grow("-Z", DEV + "=/dev/zero", "-use-the-force-luke")
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertEqual(self.drive_list()[1][3:], ("blank", 0))

    def test_error_forms(self):
        # setup steps, arguments, environment, text the failing line must hold
        cases = [
            ("no disc", [("take", "1"), ("load", "1")], ["-Z", DEV, "."], {}, ':-( unable to open64("/dev/scd1"'),
            ("unknown device", [], ["-Z", "/dev/scd7", "."], {}, ":-( unable to open64("),
            # growisofs 7.1's forms: the MMC profile of a CD-R, of any DVD
            # in a drive that does not write DVDs (DVD-ROM).
            ("CD in the drive", [("insert", "1", "CD-R")], ["-Z", DEV, "."], {},
             ":-( /dev/scd1: media is not recognized as recordable DVD: 9"),
            ("drive writes no DVD", [("insert", "0", "DVD+R")], ["-Z", "/dev/sr0", "."], {},
             ":-( /dev/sr0: media is not recognized as recordable DVD: 10"),
            ("append to a blank disc", [("insert", "1", "DVD+R")], ["-M", DEV, "."], {},
             ":-( unable to pread64(2) primary volume descriptor"),
            ("disc too small", [("insert", "1", "DVD-R", "--blocks", "100")], ["-Z", DEV, "."],
             {"FAKE_SECTORS": "200"}, ":-( /dev/scd1: 100 blocks are free, 200 to be written!"),
            ("builder fails", [("insert", "1", "DVD+RW")], ["-Z", DEV, "."], {"FAKE_FAIL": "1"}, " has failed: "),
        ]
        for name, steps, args, env, text in cases:
            with self.subTest(name):
                for step in steps:
                    self.kilnsim(*step)
                rc, lines = self.grow(*args, env=env)
                self.assertNotEqual(rc, 0)
                hit = [l for l in lines if text in l]
                self.assertTrue(hit, "\n".join(lines))
                self.assertTrue(hit[0].startswith(":-("), hit[0])
                if name == "append to a blank disc":
                    self.assertEqual(lines[lines.index(hit[0]) + 1], "    you most likely want to use -Z option.")
                self.assertNotEqual(self.drive_list().get(1, ("",) * 4)[3], "written")

    def test_written_write_once_disc_takes_no_new_start(self):
        self.kilnsim("insert", "1", "DVD-R")
        self.assertEqual(self.grow("-Z", DEV, ".")[0], 0)
        rc, lines = self.grow("-Z", DEV, ".")
        self.assertNotEqual(rc, 0)
        self.assertTrue(any(l.startswith(":-(") and "aborting..." in l for l in lines))

    @unittest.skipUnless(have_genisoimage(), "genisoimage and isoinfo are needed")
    def test_new_start_over_a_filesystem_must_be_forced(self):
        self.kilnsim("insert", "1", "DVD+RW", "--image", self.make_iso("old", {"old.txt": b"old\n"}))
        new = self.make_iso("new", {"new.txt": b"new\n"})
        with open(new, "rb") as f:
            new_bytes = f.read()
        # (force option, exit status, the line about the filesystem)
        cases = [("-use-the-force-luke=notray", 144, "FATAL: /dev/scd1 already carries isofs!"),
                 ("-use-the-force-luke=notray,tty", 0, "WARNING: /dev/scd1 already carries isofs!"),
                 ("-use-the-force-luke", 0, "WARNING: /dev/scd1 already carries isofs!")]
        for force, status, message in cases:
            with self.subTest(force=force):
                before = self.saved(1)
                rc, lines = self.grow("-Z", DEV + "=" + new, force)
                self.assertEqual(rc, status, "\n".join(lines))
                self.assertIn(message, lines)
                if status:
                    self.assertEqual(self.saved(1), before)
                else:
                    self.assertIn(f"About to execute 'builtin_dd if={new} of={DEV} obs=32k seek=0'", lines)
                    self.assertEqual(self.saved(1)[:len(new_bytes)], new_bytes)
        # Adding a session to it is no new start.
        rc, lines = self.grow("-M", DEV, "-use-the-force-luke=notray", ".")
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertFalse([l for l in lines if "carries isofs" in l], lines)

    @unittest.skipUnless(have_genisoimage(), "genisoimage and isoinfo are needed")
    def test_real_builder_multisession(self):
        self.kilnsim("insert", "1", "DVD+R")
        one = self.make_tree("one", {"a.txt": b"a\n"})
        two = self.make_tree("two", {"b.txt": b"b\n"})
        genv = {"MKISOFS": "genisoimage"}
        self.assertEqual(self.run_tool("growisofs-dummy", "-Z", DEV, "-r", one, env=genv)[0], 0)
        rc, lines = self.run_tool("growisofs-dummy", "-M", DEV, "-r", two, env=genv)
        self.assertEqual(rc, 0, "\n".join(lines))
        start = int(re.search(r" -C 0,(\d+)", "\n".join(lines)).group(1))
        disc = os.path.join(self.tmp, "dvd.iso")
        self.kilnsim("save", "1", disc)
        self.assertEqual(self.isoinfo_files(disc, start), ["/a.txt", "/b.txt"])


class FormatAndMediainfo(SimCase):
    def test_format(self):
        self.kilnsim("insert", "1", "DVD+RW")
        rc, lines = self.run_tool("dvd+rw-format-dummy", DEV)
        self.assertEqual(rc, 0, "\n".join(lines))
        # One line whose figure is wiped with backspaces and rewritten, as
        # dvd+rw-format does.
        progress = [l for l in lines if l.startswith("* formatting ")]
        self.assertEqual(len(progress), 1, lines)
        self.assertRegex(progress[0], r"^\* formatting 0\.0%(\x08+[\d.]+%)+$")
        values = [float(v) for v in re.findall(r"([\d.]+)%", progress[0])]
        self.assertEqual(values[0], 0.0)
        self.assertEqual(values[-1], 100.0)
        self.assertEqual(values, sorted(values))

    def test_force_empties_a_written_disc(self):
        self.kilnsim("insert", "1", "DVD-RW")
        image = os.path.join(self.tmp, "i.iso")
        with open(image, "wb") as f:
            f.write(b"i" * 10 * SECTOR)
        self.run_tool("growisofs-dummy", "-Z", DEV + "=" + image)
        self.assertNotEqual(self.run_tool("dvd+rw-format-dummy", DEV)[0], 0)
        self.assertEqual(self.drive_list()[1][3], "written")
        self.assertEqual(self.run_tool("dvd+rw-format-dummy", "-force", DEV)[0], 0)
        self.assertEqual(self.drive_list()[1][3:], ("blank", 0))

    def test_format_refused(self):
        for medium in ("DVD-R", "DVD+R", "CD-RW"):
            with self.subTest(medium):
                self.kilnsim("insert", "1", medium)
                rc, lines = self.run_tool("dvd+rw-format-dummy", "-force", DEV)
                self.assertNotEqual(rc, 0)

    def test_mediainfo_table(self):
        cases = [("DVD+RW", "1Ah, DVD+RW"), ("DVD+R", "1Bh, DVD+R"),
                 ("DVD-RW", "DVD-RW"), ("DVD-R", "DVD-R")]
        for medium, text in cases:
            with self.subTest(medium):
                self.kilnsim("insert", "1", medium)
                rc, lines = self.run_tool("dvd+rw-mediainfo", "/dev/sr1")
                self.assertEqual(rc, 0)
                mounted = [l for l in lines if "Mounted Media:" in l]
                self.assertEqual(len(mounted), 1)
                self.assertIn(text, mounted[0])
                if medium == "DVD-R":
                    self.assertNotIn("DVD-RW", mounted[0])
                status = [l for l in lines if "Disc status:" in l]
                self.assertIn("blank", status[0])

    def test_mediainfo_written_and_missing(self):
        self.kilnsim("insert", "1", "DVD+R")
        image = os.path.join(self.tmp, "i.iso")
        with open(image, "wb") as f:
            f.write(b"i" * 10 * SECTOR)
        self.run_tool("growisofs-dummy", "-Z", DEV + "=" + image)
        rc, lines = self.run_tool("dvd+rw-mediainfo", DEV)
        self.assertNotIn("blank", [l for l in lines if "Disc status:" in l][0])
        self.assertNotIn("blank", [l for l in lines if "Track State:" in l][0])
        self.kilnsim("take", "1")
        rc, lines = self.run_tool("dvd+rw-mediainfo", DEV)
        self.assertNotEqual(rc, 0)
        self.assertFalse(any("Mounted Media:" in l for l in lines))


@unittest.skipUnless(have_genisoimage(), "genisoimage is needed")
class VerifyOnSimulatedDrive(SimCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(tool("Kilnverify")):
            self.skipTest("Kilnverify is not built")
        self.image = self.make_iso("v", {"f.txt": b"verify me\n" * 100},
                                   extra=["-preparer", "Key: abc, Kilnserver"])
        self.kilnsim("insert", "0", "CD-R", "--image", self.image)

    def test_preparer_of_the_disc(self):
        rc, lines = self.run_tool("Kilnverify-dummy", "-readISOHeader", "0", "/dev/sr0")
        self.assertIn("preparer ID = Key: abc, Kilnserver", lines)

    def test_verify_reads_the_disc(self):
        rc, lines = self.run_tool("Kilnverify-dummy", "maxSpeed=8", self.image, "/dev/scd0")
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertFalse(any(l.startswith("error:") for l in lines))

    def test_no_disc(self):
        self.kilnsim("take", "0")
        rc, lines = self.run_tool("Kilnverify-dummy", "maxSpeed=8", self.image, "/dev/scd0")
        self.assertNotEqual(rc, 0)
        self.assertTrue(any(l.startswith("error:") for l in lines))


if __name__ == "__main__":
    unittest.main()
