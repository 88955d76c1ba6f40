"""Orders verified on simulated drives with the real image builder, for the
file-system options a client may choose: names the builder must change
(forbidden characters, long names, names that collide once changed) still
verify on a correct disc."""

import unittest
import urllib.parse

from orderkit import Client, DriveSandbox, iso_file

# Told apart by content where the builder gives them the same name.
FILES = {
    "Track 01: Intro.txt": "intro",
    "a*b.txt": "star",
    "what?.txt": "what",
    "smile\U0001F600face.txt": "emoji",
    "a b.txt": "blank",
    "a_b.txt": "under",
    "x.tar.gz": "tarball",
    "a file name that is longer than thirty-one characters.txt": "long one",
    "a file name that is longer than thirty-one characters too.txt": "long two",
    "README": "upper",
    "readme": "lower",
    "dir one/f.txt": "first",
    "dir_one/f.txt": "second",
}

OPTION_SETS = [(), ("setJoliet",), ("setHFS",), ("setHFS", "setJoliet"), ("setRockRidge",),
               ("setJoliet", "setRockRidge")]


class VerifiedNamesTest(unittest.TestCase):
    def test_correct_discs_verify_for_each_option_set(self):
        with DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off"}, single=True) as box:
            box.start()
            client = Client(box)
            try:
                # Protocol level 5: names travel percent-encoded, and no file
                # system option is on unless asked for.
                client.ok("setProtocol 5")
                for options in OPTION_SETS:
                    with self.subTest(options=options):
                        box.kilnsim("insert", 0, "CD-R")
                        client.ok("newSession")
                        for directory in ("dir%20one", "dir_one"):
                            client.ok(f"mkdir {directory} 755 1000000000")
                        for path, text in FILES.items():
                            client.put_file(urllib.parse.quote(path, safe="/"), text)
                        for option in (*options, "setVerify"):
                            client.ok(option)
                        lines = client.order("burnSession", timeout=120)
                        self.assertEqual([line for line in lines if "error" in line.lower()], [])
                        self.assertEqual(lines[-1], "OK cdrecord success", lines[-12:])
                        self.assertIn("HINT verifying", lines)
                        if "setRockRidge" in options:
                            self.assertEqual(iso_file(box.disc_image(0), "/a_b.txt"), b"under")
            finally:
                client.close()


if __name__ == "__main__":
    unittest.main()
