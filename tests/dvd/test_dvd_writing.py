"""DVD orders on the simulated DVD writer: new discs, added sessions,
formatting, image tracks, dry runs and blanking. The simulated drive really
records, so each test also looks at what the disc holds afterwards."""

import os
import re
import subprocess
import unittest

from dvdkit import (DVD_DEVICE, DVD_DRIVE, Client, bindir, dvd_box, hints, iso_file, isoinfo, last_run,
                    percents, tool_runs)
from kilnsandbox import SandboxTestCase


class DvdWritingTest(SandboxTestCase):
    @classmethod
    def sandbox(cls):
        return dvd_box({"overburnSupport": "on"})

    def setUp(self):
        self.client = Client(self.box)

    def tearDown(self):
        self.client.close()

    # ---- helpers

    def insert(self, medium, image=None):
        args = ["insert", DVD_DRIVE, medium]
        if image:
            args += ["--image", image]
        self.box.kilnsim(*args)

    def iso(self, name, files):
        """An image made outside the server, holding `files` {name: text}."""
        source = os.path.join(self.box.root, name + ".d")
        os.makedirs(source)
        for path, text in files.items():
            with open(os.path.join(source, path), "w") as f:
                f.write(text)
        image = os.path.join(self.box.root, name + ".iso")
        subprocess.run(["genisoimage", "-quiet", "-r", "-o", image, source], check=True)
        return image

    def burn(self, files, medium, *options):
        c = self.client
        c.data_session(files)
        c.ok(f"setMedium {medium}")
        for option in options:
            c.ok(option)
        return c.order("burnSession")

    def disc(self):
        return self.box.disc_image(DVD_DRIVE)

    def drive_state(self):
        return self.box.drives()[DVD_DRIVE]

    # ---- tests

    def test_new_disc_then_an_added_session(self):
        self.insert("DVD+R")
        lines = self.burn({"first/one.txt": "one\n"}, "DVD+R")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        args = last_run(self.box, "growisofs")
        self.assertEqual(args[:3], ["-Z", DVD_DEVICE, "-use-the-force-luke=notray"])
        self.assertIn("-overburn", args)
        self.assertFalse([a for a in args if a == "-dry-run" or a.startswith("-speed=")], args)
        h = hints(lines)
        self.assertLess(h.index("growisofs started"), h.index("fixating"))
        self.assertRegex(h[-1], r"^capacity 4590208 4590208 \d+$")
        progress = percents(lines)
        self.assertTrue(progress and max(progress) == 100.0, progress)
        self.assertEqual(self.drive_state()[2], "written")
        self.assertEqual(iso_file(self.disc(), "/first/one.txt"), b"one\n")
        self.assertTrue(self.box.order_log().endswith(" D OK\n"), self.box.order_log())

        # The next session is added to the disc: both sessions' files show.
        lines = self.burn({"second/two.txt": "two\n"}, "DVD+R", "setSpeed 2", "setShowMkisofs")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        args = last_run(self.box, "growisofs")
        self.assertEqual(args[:2], ["-M", DVD_DEVICE])
        self.assertIn("-speed=2", args)
        # The first session no longer counts as free space.
        total, free = map(int, hints(lines)[-1].split()[1:3])
        self.assertEqual(total, 4590208)
        self.assertLess(free, total)
        self.box.wait_for_log(r"L2 \d+ MB already in use")
        # The builder was told where the new session starts; the session
        # there holds the files of both.
        starts = [m.group(1) for line in lines if line.startswith("MKISOFS ")
                  for m in [re.search(r" -C \d+,(\d+)", line)] if m]
        self.assertTrue(starts and int(starts[0]) > 0, lines)
        # The writing tool ran the server's own image builder.
        builder = "MKISOFS Executing '" + os.path.join(bindir(), "mkisofs-dummy") + " -C "
        self.assertTrue([line for line in lines if line.startswith(builder)], lines)
        disc = self.disc()
        self.assertEqual(iso_file(disc, "/first/one.txt", "-T", starts[0]), b"one\n")
        self.assertEqual(iso_file(disc, "/second/two.txt", "-T", starts[0]), b"two\n")
        self.assertEqual(iso_file(disc, "/second/two.txt"), b"")

    def test_blank_rewritable_disc_is_formatted_first_and_verified(self):
        self.insert("DVD+RW")
        lines = self.burn({"f.txt": "formatted\n"}, "DVD+RW", "setVerify")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        h = hints(lines)
        self.assertLess(h.index("dvd-format started"), h.index("growisofs started"))
        self.assertIn("verifying", h)
        self.assertEqual(last_run(self.box, "dvd+rw-format"), [DVD_DEVICE])
        self.assertEqual(last_run(self.box, "growisofs")[:3], ["-Z", DVD_DEVICE, "-use-the-force-luke=notray"])
        self.assertEqual(iso_file(self.disc(), "/f.txt"), b"formatted\n")

    def test_forced_format_starts_a_written_disc_anew(self):
        self.insert("DVD-RW", image=self.iso("old", {"old.txt": "old"}))
        formats = len(tool_runs(self.box, "dvd+rw-format"))
        lines = self.burn({"new.txt": "new\n"}, "DVD-RW", "setFormat")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(len(tool_runs(self.box, "dvd+rw-format")), formats + 1)
        self.assertEqual(last_run(self.box, "dvd+rw-format"), ["-force", DVD_DEVICE])
        self.assertEqual(last_run(self.box, "growisofs")[:3], ["-Z", DVD_DEVICE, "-use-the-force-luke=notray,tty"])
        listing = isoinfo(self.disc(), "-R", "-f")
        self.assertIn("/new.txt", listing)
        self.assertNotIn("/old.txt", listing)

    def test_written_rewritable_disc_is_added_to_or_started_anew(self):
        self.insert("DVD+RW", image=self.iso("kept", {"kept.txt": "kept"}))
        formats = len(tool_runs(self.box, "dvd+rw-format"))
        lines = self.burn({"more.txt": "more\n"}, "DVD+RW")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertNotIn("dvd-format started", hints(lines))
        self.assertEqual(len(tool_runs(self.box, "dvd+rw-format")), formats)
        self.assertEqual(last_run(self.box, "growisofs")[0], "-M")
        self.assertEqual(iso_file(self.disc(), "/kept.txt"), b"kept")

        # A blank table of contents starts the disc anew, still unformatted.
        lines = self.burn({"anew.txt": "anew\n"}, "DVD+RW", "setBlankTOC")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(len(tool_runs(self.box, "dvd+rw-format")), formats)
        self.assertEqual(last_run(self.box, "growisofs")[:3], ["-Z", DVD_DEVICE, "-use-the-force-luke=notray,tty"])
        listing = isoinfo(self.disc(), "-R", "-f")
        self.assertIn("/anew.txt", listing)
        self.assertNotIn("/kept.txt", listing)

    def test_image_track_is_written_as_it_is(self):
        image = self.iso("track", {"in-image.txt": "from the image\n"})
        with open(image, "rb") as f:
            data = f.read()
        # (disc, the filesystem it holds, the force argument): growisofs
        # starts a disc that holds a filesystem anew only when told so.
        cases = [("DVD-R", None, "-use-the-force-luke=notray"),
                 ("DVD+RW", self.iso("written", {"old.txt": "old"}), "-use-the-force-luke=notray,tty")]
        for medium, holds, force in cases:
            with self.subTest(medium=medium):
                self.insert(medium, image=holds)
                c = self.client
                c.ok("newSession")
                c.conn.send_line(f"putTrack iso {len(data)}")
                c.conn.send(data)
                self.assertEqual(c.reply()[-1], "OK file stored")
                c.ok(f"setMedium {medium}")
                lines = c.order("burnSession")
                self.assertEqual(lines[-1], "OK cdrecord success", lines)
                args = last_run(self.box, "growisofs")
                self.assertEqual(args[0], "-Z")
                self.assertRegex(args[1], "^" + re.escape(DVD_DEVICE) + r"=/.*\.iso$")
                # Nothing of the image builder: the image goes on the disc unchanged.
                self.assertEqual(args[2:], [force, "-overburn"])
                with open(self.disc(), "rb") as f:
                    self.assertEqual(f.read(len(data)), data)

    def test_simulated_disc_is_of_the_expected_type(self):
        # A simulated drive has no medium of its own kind: the order takes
        # the disc for the type the client expects.
        self.insert("DVD-R")
        c = self.client
        c.data_session({"t.txt": "t"})
        c.ok("setMedium DVD+R")
        c.conn.send_line("burnSession")
        lines = c.lines_until(lambda line: line.startswith(("901 ", "OK", "ERR")))
        if lines[-1].startswith("901 "):
            # Refused as a disc of another type: end the wait.
            c.conn.send_line("cancel")
            lines += c.reply()
            self.box.kilnsim("load", DVD_DRIVE)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(self.drive_state()[2], "written")

    def test_dry_run_leaves_the_disc_blank(self):
        self.insert("DVD+R")
        lines = self.burn({"d.txt": "d"}, "DVD+R", "setLaserOff")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertIn("-dry-run", last_run(self.box, "growisofs"))
        self.assertEqual(self.drive_state()[2], "blank")

    def test_blanking_whole_disc_and_quick(self):
        c = self.client
        self.insert("DVD+RW", image=self.iso("full", {"gone.txt": "gone"}))
        c.ok("setMedium DVD+RW")
        lines = c.order("blank all")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(last_run(self.box, "growisofs"), ["-Z", DVD_DEVICE + "=/dev/zero", "-use-the-force-luke"])
        self.assertEqual(self.drive_state()[2], "blank")

        self.insert("DVD-RW", image=self.iso("quick", {"gone.txt": "gone"}))
        c.ok("setMedium DVD-RW")
        c.ok("setSpeed 2")
        lines = c.order("blank fast")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        args = last_run(self.box, "growisofs")
        self.assertEqual(len(args), 5, args)
        self.assertEqual(args[:2], ["-Z", DVD_DEVICE])
        self.assertEqual(args[3:], ["-use-the-force-luke", "-speed=2"])
        # An empty session from a private directory that is gone again.
        self.assertRegex(args[2], r"^/tmp/Kilnserver-blank-\w{6}$")
        self.assertFalse(os.path.exists(args[2]))
        self.assertNotIn("gone.txt", isoinfo(self.disc(), "-R", "-f"))

    def test_cd_medium_is_blanked_as_a_cd(self):
        self.box.kilnsim("insert", 0, "CD-RW")
        c = self.client
        c.ok("setMedium CD-RW")
        runs = len(tool_runs(self.box, "growisofs"))
        lines = c.order("blank fast")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(len(tool_runs(self.box, "growisofs")), runs)
        self.assertIn("blank=fast", last_run(self.box, "cdrecord"))


if __name__ == "__main__":
    unittest.main()
