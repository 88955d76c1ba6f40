"""Which DVD media the server offers: the feature report and the medium
choice of a client, by DVD support and by what the writers write."""

import unittest

from dvdkit import Client, dvd_box

ALL_DVD = "HINT DVD-R DVD-RW DVD+R DVD+RW"
# The speed key of drive 1's DVD+R media (the prefix comes from its model).
DRIVE1_DVD_PLUS_R = "device.KILNSIMDVD+-RW16X-1.DVD+R"


def media_line(greeting):
    return [line for line in greeting if line.startswith("HINT DVD")]


class DvdMediaTest(unittest.TestCase):
    def client_of(self, box):
        box.start()
        client = Client(box)
        self.addCleanup(client.close)
        return client

    def test_dvd_writer_offers_its_media(self):
        with dvd_box() as box:
            c = self.client_of(box)
            self.assertEqual(media_line(c.greeting), [ALL_DVD])
            # The media line follows the common report and precedes the
            # handler's own features.
            self.assertLess(c.greeting.index("HINT maxSpeed 8"), c.greeting.index(ALL_DVD))
            cases = [
                ("setMedium CD-R", "OK "),
                ("setMedium CD-RW", "OK "),
                ("setMedium DVD-R", "OK "),
                ("setMedium DVD-RW", "OK "),
                ("setMedium DVD+R", "OK "),
                ("setMedium DVD+RW", "OK "),
                ("setMedium DVD-RAM", "ERR No DVD-RAM writer available!"),
                # Medium names are exact: no other spelling is taken.
                ("setMedium dvd+r", "ERR No dvd+r writer available!"),
                # A part of a supported name is no medium.
                ("setMedium DVD", "ERR No DVD writer available!"),
                ("setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"),
            ]
            for line, reply in cases:
                with self.subTest(line=line):
                    self.assertEqual(c.command(line), [reply])

    def test_medium_without_writer_is_refused(self):
        # Drive 1 no longer writes DVD+R; a second DVD writer writes all.
        with dvd_box(extra_lines=[f"{DRIVE1_DVD_PLUS_R} 0"]) as box:
            box.kilnsim("add", "--vendor", "KILNSIM", "--model", "DVD+RW 8X",
                        "--writes", "CD-R:16,CD-RW:8,DVD-R:8,DVD-RW:8,DVD+R:8,DVD+RW:8")
            c = self.client_of(box)
            # Every writer adds its media, in table order.
            self.assertEqual(media_line(c.greeting), ["HINT DVD-R DVD-RW DVD+RW DVD-R DVD-RW DVD+R DVD+RW"])
            self.assertEqual(c.command("setMedium DVD+R"), ["OK "])
        with dvd_box(extra_lines=[f"{DRIVE1_DVD_PLUS_R} 0"]) as box:
            c = self.client_of(box)
            self.assertEqual(media_line(c.greeting), ["HINT DVD-R DVD-RW DVD+RW"])
            self.assertEqual(c.command("setMedium DVD+R"), ["ERR No DVD+R writer available!"])
            self.assertEqual(c.command("setMedium DVD+RW"), ["OK "])

    def test_no_dvd_writer(self):
        with dvd_box(single=True) as box:
            c = self.client_of(box)
            self.assertEqual(media_line(c.greeting), [])
            self.assertEqual(c.command("setMedium DVD-R"), ["ERR No DVD-R writer available!"])
            self.assertEqual(c.command("setMedium CD-R"), ["OK "])

    def test_dvd_support_off(self):
        with dvd_box({"DVDSupport": "off"}) as box:
            c = self.client_of(box)
            self.assertEqual(media_line(c.greeting), [])
            self.assertEqual(c.command("setMedium DVD+R"), ["ERR DVD+R support disabled!"])
            self.assertEqual(c.command("setMedium CD-RW"), ["OK "])


if __name__ == "__main__":
    unittest.main()
