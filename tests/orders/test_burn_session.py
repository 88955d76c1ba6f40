"""burnSession of data and audio sessions on simulated drives, seen from a
client and on the written media."""

import os
import subprocess
import unittest

from orderkit import Client, DriveSandbox, hints, iso_file, isoinfo, last_args, logged_args


class DataSessionTest(unittest.TestCase):
    """One sandbox; every test puts a fresh blank disc in drive 0."""

    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off",
                                         "mkisofsArgs": "-disable-deep-relocation  -no-bak"}, single=True)
        cls.box.add_account("bob", "secret")
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.box.kilnsim("insert", 0, "CD-R")
        self.client = Client(self.box)

    def tearDown(self):
        self.client.close()

    def test_data_cd_road(self):
        c = self.client
        c.data_session({"docs/readme.txt": "hello disc\n", "top.bin": bytes(range(256)) * 20})
        c.ok("setVolumeID " + "V" * 40)
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success")
        h = hints(lines)
        # The steps come in their order.
        steps = ["writer reserved", "CD detected", "making image", "image ready", "cdrecord started",
                 "fixating", "CD was closed"]
        positions = [h.index(step) for step in steps]
        self.assertEqual(positions, sorted(positions), h)
        self.assertTrue(any(x.startswith("capacity ") for x in h), h)
        self.assertTrue(any(x.startswith("Track 01: ") for x in h), h)
        self.assertIn("percentDone 100", h)
        self.assertTrue(any(line.startswith("INFO ") for line in lines))

        image = self.box.disc_image(0)
        self.assertEqual(iso_file(image, "/docs/readme.txt"), b"hello disc\n")
        self.assertEqual(iso_file(image, "/top.bin"), bytes(range(256)) * 20)
        header = isoinfo(image, "-d")
        self.assertIn("Volume id: " + "V" * 32 + "\n", header)
        self.assertEqual(self.box.drives()[0][2], "written")
        # The order log names the session kind and the result.
        self.assertRegex(self.box.order_log(), r" S OK\n")
        # The open session was closed by the order.
        self.assertEqual(c.command("mkdir d 755 0"), ["ERR no open session"])

    def test_reopened_session_burns_files_of_every_connection(self):
        first = Client(self.box)
        try:
            first.ok("setProtocol 4")
            first.ok("login bob secret")
            first.data_session({"a.txt": "from the first connection\n"}, name="grown")
            first.ok("closeSession")
        finally:
            first.close()
        c = self.client
        c.ok("setProtocol 4")
        c.ok("login bob secret")
        self.assertEqual(hints(c.ok("openSession grown")), ["files 1", "tracks 1"])
        c.put_file("b.txt", "from the second connection\n")
        c.ok("closeSession")
        # The added file joined the session's data track.
        self.assertEqual(hints(c.ok("getSessionInfo grown")), ["files 2", "tracks 1"])
        c.ok("openSession grown")
        c.ok("setRockRidge")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        image = self.box.disc_image(0)
        self.assertEqual(iso_file(image, "/a.txt"), b"from the first connection\n")
        self.assertEqual(iso_file(image, "/b.txt"), b"from the second connection\n")

    def test_protocol_level_decides_file_system_defaults(self):
        # Level 1: Joliet and Rock Ridge; level 4 after a reset: neither.
        for level, expect in ((1, True), (4, False)):
            with self.subTest(level=level):
                self.box.kilnsim("insert", 0, "CD-R")
                c = Client(self.box)
                try:
                    c.ok(f"setProtocol {level}")
                    c.data_session({"a.txt": "a"})
                    self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
                finally:
                    c.close()
                header = isoinfo(self.box.disc_image(0), "-d")
                self.assertEqual("NO Joliet present" not in header, expect, header)
                self.assertEqual("NO Rock Ridge present" not in header, expect, header)

    def test_extra_builder_arguments_are_words(self):
        c = self.client
        c.data_session({"keep.txt": "keep", "old.txt~": "backup"})
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
        args = last_args(self.box, "mkisofs-dummy")
        self.assertIn("-disable-deep-relocation", args)
        self.assertIn("-no-bak", args)
        listing = isoinfo(self.box.disc_image(0), "-R", "-l")
        self.assertIn("keep.txt", listing)
        self.assertNotIn("old.txt~", listing)

    def test_empty_session_is_refused_and_writer_stays_free(self):
        c = self.client
        c.ok("newSession")
        self.assertEqual(c.order("burnSession"), ["ERR empty session"])
        c.data_session({"b.txt": "b"})
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")

    def test_multisession_appends(self):
        c = self.client
        c.data_session({"first.txt": "one"})
        self.assertEqual(c.order("burnSession multi")[-1], "OK cdrecord success")
        c.data_session({"second.txt": "two"})
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success")
        msinfo = [x.split() for x in hints(lines) if x.startswith("msinfo ")]
        self.assertTrue(msinfo and int(msinfo[0][2]) > 0, lines)
        start = int(msinfo[0][2]) // 2
        image = self.box.disc_image(0)
        # The second session (at the next writable address) holds the files
        # of the first as well.
        self.assertEqual(iso_file(image, "/first.txt", "-T", str(start)), b"one")
        self.assertEqual(iso_file(image, "/second.txt", "-T", str(start)), b"two")
        self.assertEqual(iso_file(image, "/second.txt"), b"")

    def test_boot_image(self):
        c = self.client
        c.data_session({"boot/boot.img": b"\xeb\x3c" + bytes(2046), "data.txt": "x"})
        self.assertTrue(c.command("setBootImage ../etc/passwd")[-1].startswith("ERR"))
        c.ok("setBootImage //boot/boot.img")
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
        header = isoinfo(self.box.disc_image(0), "-d")
        self.assertIn("El Torito", header)

    def test_image_built_into_writer_file_when_not_on_the_fly(self):
        # A second daemon configured to build the image before writing.
        with DriveSandbox(settings={"ejectOnReservation": "off", "imageOnTheFly": "off"}, single=True) as box:
            box.kilnsim("insert", 0, "CD-R")
            box.start()
            c = Client(box)
            try:
                c.data_session({"f.txt": "file"})
                lines = c.order("burnSession")
            finally:
                c.close()
            self.assertEqual(lines[-1], "OK cdrecord success")
            self.assertEqual(iso_file(box.disc_image(0), "/f.txt"), b"file")
            self.assertIn("-o", logged_args(box))


class DvdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off"})
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def test_data_dvd(self):
        self.box.kilnsim("insert", 1, "DVD+R")
        c = Client(self.box)
        try:
            c.data_session({"dvd.txt": "on a dvd"})
            c.ok("setMedium DVD+R")
            lines = c.order("burnSession")
        finally:
            c.close()
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        h = hints(lines)
        self.assertLess(h.index("growisofs started"), h.index("fixating"))
        self.assertTrue(any(x.startswith("capacity ") for x in h))
        self.assertEqual(iso_file(self.box.disc_image(1), "/dvd.txt"), b"on a dvd")
        self.assertIn("-Z", logged_args(self.box))
        self.assertRegex(self.box.order_log(), r" D OK\n")

    def test_blank_dvd_rw(self):
        image = os.path.join(self.box.root, "rw.iso")
        subprocess.run(["genisoimage", "-quiet", "-o", image, os.path.dirname(os.path.abspath(__file__))],
                       check=True)
        self.box.kilnsim("insert", 1, "DVD+RW", "--image", image)
        c = Client(self.box)
        try:
            c.ok("setMedium DVD+RW")
            lines = c.order("blank fast")
        finally:
            c.close()
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertIn("growisofs started", hints(lines))


class AudioSessionTest(unittest.TestCase):
    def test_audio_tracks_with_cd_text(self):
        with DriveSandbox(settings={"ejectOnReservation": "off", "audioCDSupport": "on"}, single=True) as box:
            box.kilnsim("insert", 0, "CD-R")
            wav = os.path.join(box.root, "tone.wav")
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.2", "sine", "440"],
                           check=True)
            with open(wav, "rb") as f:
                data = f.read()
            box.start()
            c = Client(box)
            try:
                c.ok("newSession")
                info = b"Title=Tone\nPerformer=Sine\n"
                for _ in range(2):
                    for kind, payload in (("wav", data), ("inf", info)):
                        c.conn.send_line(f"putTrack {kind} {len(payload)}")
                        c.conn.send(payload)
                        self.assertTrue(c.reply()[-1].startswith("OK"))
                c.ok("setDAO")
                lines = c.order("burnSession")
            finally:
                c.close()
            self.assertEqual(lines[-1], "OK cdrecord success", lines)
            self.assertNotIn("making image", hints(lines))
            args = last_args(box, "cdrecord-dummy")
            self.assertIn("-pad", args)
            self.assertIn("-dao", args)
            # Track information files make the disc carry CD-TEXT.
            self.assertIn("-text", args)
            self.assertIn("-useinfo", args)
            self.assertEqual([os.path.basename(a) for a in args if a.startswith("/")],
                             ["track001.wav", "track002.wav"])
            self.assertEqual(box.drives()[0][2], "written")
            self.assertRegex(box.order_log(), r" A OK\n")


if __name__ == "__main__":
    unittest.main()
