"""cdrecord-dummy and cdrdao-dummy recording: what is written lands on the
simulated disc byte for byte, sessions land where -msinfo said, blanking
empties a disc, dummy runs leave it alone, and the error forms appear when
the disc calls for them."""

import os
import re
import signal
import subprocess
import struct
import time
import unittest

from simtest import SECTOR, SimCase, find_line, have_genisoimage, tool


def progress_values(lines):
    out = []
    for l in lines:
        m = re.match(r"Track (\d+):\s+(\d+) of\s+(\d+) MB written \(fifo (\d+)", l)
        if m:
            out.append(tuple(int(x) for x in m.groups()))
    return out


class DataWrites(SimCase):
    def setUp(self):
        super().setUp()
        self.kilnsim("insert", "0", "CD-R")

    def image(self, size, byte=0x41, name="img.bin"):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(bytes([byte]) * size + os.urandom(37))
        return path

    def test_image_file_is_recorded_byte_identical(self):
        path = self.image(3 * 1024 * 1024)
        rc, lines = self.cdrecord("dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v", "-data", "-pad", path)
        self.assertEqual(rc, 0, "\n".join(lines))
        with open(path, "rb") as f:
            self.assertEqual(self.saved(0), f.read())

        # The output grammar the server reads, in order.
        self.assertIn("Track 01: data     3 MB", "\n".join(lines))
        blocks = re.search(r"Blocks total: (\d+) Blocks current: (\d+) Blocks remaining: (-?\d+)",
                           "\n".join(lines))
        total, current, remaining = map(int, blocks.groups())
        sectors = (os.path.getsize(path) + SECTOR - 1) // SECTOR + 15  # -pad adds 15 sectors
        self.assertEqual((total, current, remaining), (359849, 359849, 359849 - sectors))
        self.assertIn("Starting to write CD/DVD at speed 8 in real TAO mode for multi session.", lines)
        order = [find_line(lines, p) for p in ("Blocks total:", "Starting to write CD/DVD at speed",
                                               "Last chance to quit", "Fixating...", "Fixating time:")]
        self.assertTrue(all(order), "\n".join(lines))
        self.assertEqual(sorted(order, key=lines.index), order)
        progress = progress_values(lines)
        self.assertEqual(progress[-1], (1, 3, 3, 100))
        self.assertEqual([p[1] for p in progress], sorted(p[1] for p in progress))
        self.assertIn("Current Secsize: 2048", lines)

    def test_on_the_fly_from_standard_input(self):
        # As the server does it: builder output on stdin, size announced.
        data = os.urandom(300 * SECTOR)
        rc, lines = self.cdrecord("dev=0,0,0", "-multi", "speed=4", "-v", "tsize=300s", "-waiti",
                                  "padsize=212s", "-data", "-", input_bytes=data)
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertEqual(self.saved(0), data)
        self.assertIn("track 0 0 512 %d data" % len(data), self.medium_state(0))

    def test_single_or_multi_session(self):
        path = self.image(10 * SECTOR)
        for multi, word in ((False, "single"), (True, "multi")):
            with self.subTest(word):
                self.kilnsim("insert", "0", "CD-RW")
                args = ["dev=0,0,0"] + (["-multi"] if multi else []) + ["-v", "-data", path]
                rc, lines = self.cdrecord(*args)
                self.assertEqual(rc, 0)
                self.assertTrue(any("for %s session." % word in l for l in lines))
                self.assertIn("closed %d" % (0 if multi else 1), self.medium_state(0))

    def test_dummy_write_leaves_disc_untouched(self):
        first = self.image(20 * SECTOR, 0x11, "first.bin")
        self.assertEqual(self.cdrecord("dev=0,0,0", "-multi", "-v", "-data", first)[0], 0)
        before_state, before_data = self.medium_state(0), self.saved(0)
        second = self.image(40 * SECTOR, 0x22, "second.bin")
        rc, lines = self.cdrecord("dev=0,0,0", "-dummy", "-multi", "-v", "-data", second)
        self.assertEqual(rc, 0)
        self.assertTrue(any("in dummy TAO mode" in l for l in lines))
        self.assertIn("Fixating...", lines)
        self.assertEqual(self.medium_state(0), before_state)
        self.assertEqual(self.saved(0), before_data)

    def test_image_files_as_tracks(self):
        a, b = self.image(5 * SECTOR, 1, "a.bin"), self.image(7 * SECTOR, 2, "b.bin")
        rc, lines = self.cdrecord("dev=0,0,0", "-v", "-data", "-pad", a, b)
        self.assertEqual(rc, 0)
        rc, toc = self.cdrecord("dev=0,0,0", "-toc")
        lbas = [int(m.group(1)) for m in (re.match(r"track:\s+\d+ lba:\s+(\d+)", l) for l in toc) if m]
        self.assertEqual(lbas, [0, 6 + 15])
        disc = self.saved(0)
        with open(b, "rb") as f:
            self.assertEqual(disc[21 * SECTOR:], f.read())

    def test_audio_tracks(self):
        wav = os.path.join(self.tmp, "t1.wav")
        pcm = os.urandom(2352 * 10 + 100)
        with open(wav, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) +
                    b"data" + struct.pack("<I", len(pcm)) + pcm)
        rc, lines = self.cdrecord("dev=0,0,0", "-v", "-pad", wav)
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertTrue(any(re.match(r"Track 01: audio\s+\d+ MB", l) for l in lines))
        with open(os.path.join(self.simdir, "drive0", "audio01"), "rb") as f:
            self.assertEqual(f.read(), pcm)
        rc, toc = self.cdrecord("dev=0,0,0", "-toc")
        self.assertTrue(any(re.match(r"track:\s+1 lba:.*control: 0 mode: 0", l) for l in toc))


@unittest.skipUnless(have_genisoimage(), "genisoimage and isoinfo are needed")
class IsoMedia(SimCase):
    def setUp(self):
        super().setUp()
        self.kilnsim("insert", "0", "CD-R")

    def test_isoinfo_lists_the_files_of_a_simulated_data_cd(self):
        image = self.make_iso("one", {"hello.txt": b"hello\n", "dir/deep.txt": b"x" * 5000})
        rc, lines = self.cdrecord("dev=0,0,0", "-multi", "-v", "-data", image)
        self.assertEqual(rc, 0)
        disc = os.path.join(self.tmp, "disc.iso")
        self.kilnsim("save", "0", disc)
        self.assertEqual(self.isoinfo_files(disc), ["/dir", "/dir/deep.txt", "/hello.txt"])

    def test_multisession_append_lands_where_msinfo_said(self):
        image = self.make_iso("one", {"first.txt": b"1\n"})
        self.assertEqual(self.cdrecord("dev=0,0,0", "-multi", "-v", "-data", image)[0], 0)
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        msinfo = lines[0]
        nwa = int(msinfo.split(",")[1])

        # The image builder reads the previous session through the drive's
        # address, as the server hands it; mkisofs-dummy maps it to the disc.
        second = self.make_tree("two.d", {"second.txt": b"2\n"})
        builder = subprocess.run([tool("mkisofs-dummy"), "-quiet", "-r", "-C", msinfo, "-M", "0,0,0", second],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, check=True)
        sectors = len(builder.stdout) // SECTOR
        rc, lines = self.cdrecord("dev=0,0,0", "-multi", "-v", "tsize=%ds" % sectors, "-waiti", "-data", "-",
                                  input_bytes=builder.stdout)
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertIn("Starting new track at sector: %d" % nwa, lines)
        disc = os.path.join(self.tmp, "disc.iso")
        self.kilnsim("save", "0", disc)
        self.assertEqual(self.isoinfo_files(disc, nwa), ["/first.txt", "/second.txt"])
        self.assertEqual(self.isoinfo_files(disc), ["/first.txt"])
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        self.assertEqual(int(lines[0].split(",")[0]), nwa)


class Blanking(SimCase):
    def write(self):
        path = os.path.join(self.tmp, "x.bin")
        with open(path, "wb") as f:
            f.write(b"z" * 50 * SECTOR)
        self.assertEqual(self.cdrecord("dev=0,0,0", "-multi", "-v", "-data", path)[0], 0)

    def test_blank_modes(self):
        for mode in ("fast", "all"):
            with self.subTest(mode):
                self.kilnsim("insert", "0", "CD-RW")
                self.write()
                rc, lines = self.cdrecord("dev=0,0,0", "blank=" + mode, "gracetime=2", "speed=4", "-v")
                self.assertEqual(rc, 0, "\n".join(lines))
                self.assertEqual(self.drive_list()[0][2:], ("CD-RW", "blank", 0))
                self.assertEqual(self.saved(0), b"")

    def test_blank_session_drops_only_the_last_session(self):
        self.kilnsim("insert", "0", "CD-RW")
        self.write()
        self.write()
        self.assertEqual(self.cdrecord("dev=0,0,0", "blank=session", "-v")[0], 0)
        self.assertEqual(self.medium_state(0).count("track "), 1)
        self.assertEqual(len(self.saved(0)), 50 * SECTOR)

    def test_dummy_blank_keeps_the_data(self):
        self.kilnsim("insert", "0", "CD-RW")
        self.write()
        self.assertEqual(self.cdrecord("dev=0,0,0", "blank=fast", "-dummy", "-v")[0], 0)
        self.assertEqual(self.drive_list()[0][3], "written")

    def test_blank_refused(self):
        cases = [("CD-R", "blank=fast", "invalid field in cdb"),
                 ("CD-RW", "blank=bogus", "Bad blanking type"),
                 ("DVD+RW", "blank=fast", "perhaps a DVD+RW")]
        for medium, arg, text in cases:
            with self.subTest(medium=medium, arg=arg):
                self.kilnsim("insert", "1", medium)
                rc, lines = self.cdrecord("dev=0,1,0", arg, "-v")
                self.assertNotEqual(rc, 0)
                self.assertTrue(any(text in l for l in lines), "\n".join(lines))


class ErrorForms(SimCase):
    def image(self, sectors):
        path = os.path.join(self.tmp, "e.bin")
        with open(path, "wb") as f:
            f.write(b"e" * sectors * SECTOR)
        return path

    def sense_message(self, lines):
        line = find_line(lines, "Sense Code:")
        return line[line.index("(") + 1:line.index(")")] if line else None

    def test_write_error_table(self):
        self.kilnsim("add", "--model", "CD-R ONLY", "--writes", "CD-R:16")
        # setup steps, drive, sense message expected
        cases = [
            ("no disc", [], 0, "medium not present - tray closed"),
            ("DVD in the CD writer", [("insert", "1", "DVD+RW")], 1, "perhaps a DVD+RW"),
            ("closed disc", [("insert", "0", "CD-R", "--image", self.image(10), "--closed")], 0,
             "invalid address for write"),
            ("medium the drive does not write", [("insert", "2", "CD-RW")], 2,
             "cannot write medium - incompatible format"),
        ]
        for name, steps, drive, message in cases:
            with self.subTest(name):
                self.kilnsim("take", str(drive))
                self.kilnsim("load", str(drive))
                for step in steps:
                    self.kilnsim(*step)
                before = self.medium_state(drive)
                rc, lines = self.cdrecord("dev=0,%d,0" % drive, "-multi", "-v", "-data", self.image(5))
                self.assertNotEqual(rc, 0)
                self.assertEqual(self.sense_message(lines), message, "\n".join(lines))
                self.assertEqual(self.medium_state(drive), before)

    def test_input_shorter_than_announced(self):
        self.kilnsim("insert", "0", "CD-R")
        rc, lines = self.cdrecord("dev=0,0,0", "-multi", "-v", "tsize=100s", "-waiti", "-data", "-",
                                  input_bytes=b"s" * 60 * SECTOR)
        self.assertNotEqual(rc, 0)
        self.assertNotIn("Fixating...", lines)
        self.assertEqual(self.drive_list()[0][3:], ("blank", 0))
        self.assertEqual(self.saved(0), b"")

    def test_disc_too_small(self):
        self.kilnsim("insert", "0", "CD-R", "--blocks", "100")
        rc, lines = self.cdrecord("dev=0,0,0", "-v", "-data", self.image(200))
        self.assertNotEqual(rc, 0)
        warning = [i for i, l in enumerate(lines) if "may not fit on current disk" in l]
        last_chance = [i for i, l in enumerate(lines) if "Last chance to quit" in l]
        self.assertTrue(warning and last_chance and warning[0] < last_chance[0], "\n".join(lines))
        self.assertEqual(self.drive_list()[0][3], "blank")

    def test_overburn_writes_a_little_more(self):
        self.kilnsim("insert", "0", "CD-R", "--blocks", "100")
        rc, lines = self.cdrecord("dev=0,0,0", "-dao", "-overburn", "-v", "-data", self.image(103))
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertEqual(len(self.saved(0)), 103 * SECTOR)

    def test_little_room_left_for_another_session(self):
        # Remaining blocks at most 11249 make the server restart without -multi.
        self.kilnsim("insert", "0", "CD-R", "--blocks", "11300")
        rc, lines = self.cdrecord("dev=0,0,0", "-multi", "-v", "-data", self.image(60))
        m = re.search(r"Blocks remaining: (\d+)", "\n".join(lines))
        self.assertEqual(int(m.group(1)), 11240)

    def test_stopped_during_grace_time_leaves_disc_blank(self):
        self.kilnsim("insert", "0", "CD-R")
        self.kilnsim("rate", "0", "1000")
        p = subprocess.Popen([tool("cdrecord-dummy"), "dev=0,0,0", "gracetime=2", "-multi", "-v", "-data",
                              self.image(50)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        try:
            for raw in p.stdout:
                if raw.startswith(b"Last chance to quit"):
                    p.send_signal(signal.SIGTERM)
                    break
            p.stdout.read()
        finally:
            p.wait(timeout=30)
            p.stdout.close()
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(self.drive_list()[0][3:], ("blank", 0))
        self.assertEqual(self.saved(0), b"")


class Copies(SimCase):
    def setUp(self):
        super().setUp()
        self.source = os.urandom(120 * SECTOR)
        path = os.path.join(self.tmp, "src.bin")
        with open(path, "wb") as f:
            f.write(self.source)
        self.kilnsim("insert", "0", "CD-R", "--image", path, "--closed")
        self.kilnsim("insert", "1", "CD-R")

    @unittest.skipUnless(have_genisoimage(), "genisoimage is needed")
    def test_cdrecord_isosize_copy(self):
        image = self.make_iso("src", {"a.txt": b"copy me\n"})
        self.kilnsim("insert", "0", "CD-R", "--image", image, "--closed")
        rc, lines = self.cdrecord("dev=0,1,0", "-multi", "speed=8", "-v", "-isosize", "/dev/scd0")
        self.assertEqual(rc, 0, "\n".join(lines))
        with open(image, "rb") as f:
            self.assertEqual(self.saved(1), f.read())

    def test_cdrdao_copy(self):
        rc, lines = self.run_tool("cdrdao-dummy", "copy", "-n", "--on-the-fly", "--source-driver",
                                  "generic-mmc-raw", "--driver", "generic-mmc", "--speed", "8", "-v", "2",
                                  "--source-device", "0,0,0", "--device", "0,1,0")
        self.assertEqual(rc, 0, "\n".join(lines))
        self.assertTrue(any(re.match(r"\s*1\s+DATA\s+\d+", l) for l in lines))
        self.assertTrue(any(re.match(r"Wrote \d+ of \d+ MB \(Buffers \d+% \d+%\)\.", l) for l in lines))
        self.assertEqual(self.saved(1), self.source)

    def test_cdrdao_simulate_and_refusals(self):
        base = ["copy", "-n", "--on-the-fly", "--speed", "8", "-v", "2"]
        rc, _ = self.run_tool("cdrdao-dummy", *base, "--simulate", "--source-device", "0,0,0", "--device", "0,1,0")
        self.assertEqual(rc, 0)
        self.assertEqual(self.drive_list()[1][3], "blank")
        self.kilnsim("take", "1")
        rc, lines = self.run_tool("cdrdao-dummy", *base, "--source-device", "0,0,0", "--device", "0,1,0")
        self.assertNotEqual(rc, 0)
        rc, lines = self.run_tool("cdrdao-dummy", *base, "--source-device", "0,1,0", "--device", "0,0,0")
        self.assertNotEqual(rc, 0)


class Serialisation(SimCase):
    def test_second_tool_on_a_drive_waits_for_the_first(self):
        self.kilnsim("insert", "0", "CD-R")
        self.kilnsim("rate", "0", "20")
        path = os.path.join(self.tmp, "w.bin")
        with open(path, "wb") as f:
            f.write(b"w" * (4 << 20))
        writer = subprocess.Popen([tool("cdrecord-dummy"), "dev=0,0,0", "gracetime=0", "-v", "-data", path],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        try:
            for raw in writer.stdout:
                if raw.startswith(b"Starting new track"):
                    break
            # The other drive answers at once; this one only after the write.
            self.assertEqual(self.cdrecord("dev=0,1,0", "-inq")[0], 0)
            self.assertIsNone(writer.poll())
            # Asked while the track is being written, the table of contents
            # still shows it: the query waited until the write was complete.
            rc, lines = self.cdrecord("dev=0,0,0", "-toc")
            self.assertEqual(rc, 0)
            self.assertTrue(any(l.startswith("track:") for l in lines), "\n".join(lines))
        finally:
            writer.stdout.read()
            writer.wait(timeout=30)
            writer.stdout.close()


if __name__ == "__main__":
    unittest.main()
