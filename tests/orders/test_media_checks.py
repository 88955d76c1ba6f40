"""Which discs an order accepts: blank discs, medium keys, medium types, and
the client's answers while the order waits for a disc."""

import os
import subprocess
import unittest

from orderkit import Client, DriveSandbox, hints


def numbered(lines, code):
    return [line[len(code) + 1:] for line in lines if line.startswith(code + " ")]


class MediumKeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off"}, single=True)
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.client = Client(self.box)

    def tearDown(self):
        self.client.close()

    def keyed_disc(self, key):
        """A disc whose first (open) session carries the key."""
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client
        c.data_session({"one.txt": "1"})
        c.ok(f"setAcceptKey {key}")
        self.assertEqual(c.order("burnSession multi")[-1], "OK cdrecord success")

    def test_matching_key_in_any_case_is_accepted(self):
        self.keyed_disc("abc")
        c = self.client
        c.data_session({"two.txt": "2"})
        c.ok("setAcceptKey ABC")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(numbered(lines, "903"), ["abc"])
        self.assertIn("Medium not empty. Reading user ID...", hints(lines))

    def test_wrong_key_is_ejected_until_the_right_key_is_answered(self):
        self.keyed_disc("abc")
        c = self.client
        c.data_session({"two.txt": "2"})
        c.ok("setAcceptKey xyz")
        c.conn.send_line("burnSession")
        lines = c.lines_until(lambda line: line.startswith(("905", "OK", "ERR")))
        self.assertEqual(numbered(lines, "905"), ['invalid user ID "abc" -> eject'])
        # The user pushes the tray back and gives the disc's key.
        self.box.push_tray_back(0)
        c.conn.send_line("setAcceptKey2 abc")
        lines = c.reply()
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        # The answer was taken by the wait and is not answered as a command.
        self.assertEqual(c.command("noop"), ["OK "])

    def test_disc_without_key_refused_and_order_cancelled(self):
        plain = os.path.join(self.box.root, "plain.iso")
        source = os.path.join(self.box.root, "plain")
        os.makedirs(source, exist_ok=True)
        with open(os.path.join(source, "p.txt"), "w") as f:
            f.write("p")
        subprocess.run(["genisoimage", "-quiet", "-r", "-o", plain, source], check=True)
        self.box.kilnsim("insert", 0, "CD-R", "--image", plain)
        c = self.client
        c.data_session({"two.txt": "2"})
        c.ok("setRejectWithoutUserID")
        c.conn.send_line("burnSession")
        lines = c.lines_until(lambda line: line.startswith(("904", "OK", "ERR")))
        self.assertEqual(numbered(lines, "904"), ["no user ID -> eject"])
        c.conn.send_line("cancel")
        self.assertEqual(c.reply()[-1], "ERR reservation cancelled")
        # The writer is free again: the next order gets it at once.
        self.box.kilnsim("insert", 0, "CD-R")
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")

    def test_blank_disc_refused_until_accepted(self):
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client
        c.data_session({"e.txt": "e"})
        c.ok("setRejectEmptyCD")
        c.conn.send_line("burnSession")
        lines = c.lines_until(lambda line: line.startswith(("902", "OK", "ERR")))
        self.assertEqual(numbered(lines, "902"), ["medium is blank -> eject"])
        # Accepting the empty disc closes the tray again by itself.
        c.conn.send_line("setAcceptEmptyCD")
        lines = c.reply()
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(self.box.drives()[0][2], "written")


class MediumTypeTest(unittest.TestCase):
    def test_medium_type(self):
        # (DVD support, disc inserted, type asked for, refused)
        cases = [("off", "CD-R", "CD-RW", True), ("on", "CD-R", "CD-RW", True),
                 ("on", "CD-RW", "CD-RW", False), ("off", "CD-RW", "CD-R", True)]
        for dvd, inserted, expected, refused in cases:
            with self.subTest(dvd=dvd, inserted=inserted, expected=expected), \
                    DriveSandbox(settings={"ejectOnReservation": "off", "DVDSupport": dvd}, single=True) as box:
                box.kilnsim("insert", 0, inserted)
                box.start()
                c = Client(box)
                try:
                    c.data_session({"t.txt": "t"})
                    c.ok(f"setMedium {expected}")
                    c.conn.send_line("burnSession")
                    lines = c.lines_until(lambda line: line.endswith("-> eject") or line.startswith(("OK", "ERR")))
                    if not refused:
                        self.assertEqual(lines[-1], "OK cdrecord success")
                        self.assertEqual(numbered(lines, "901"), [])
                        continue
                    self.assertEqual(numbered(lines, "901"),
                                     [inserted, f"{expected} expected, {inserted} found -> eject"])
                    # The user takes the disc as it is.
                    box.push_tray_back(0)
                    c.conn.send_line("setAcceptMedium")
                    self.assertEqual(c.reply()[-1], "OK cdrecord success")
                finally:
                    c.close()

    def test_written_disc_refused_without_write_protection(self):
        with DriveSandbox(settings={"ejectOnReservation": "off", "writeProtection": "off"}, single=True) as box:
            box.kilnsim("insert", 0, "CD-R")
            box.start()
            c = Client(box)
            try:
                c.data_session({"w.txt": "w"})
                self.assertEqual(c.order("burnSession multi")[-1], "OK cdrecord success")
                # The finished disc came out; it goes back in for a second session.
                box.kilnsim("load", 0)
                c.data_session({"w2.txt": "w"})
                c.ok("setRejectWithoutUserID")
                c.conn.send_line("burnSession")
                lines = c.lines_until(lambda line: "not empty -> eject" in line or line.startswith(("OK", "ERR")))
                self.assertEqual(lines[-1], "HINT not empty -> eject")
                c.conn.send_line("cancel")
                self.assertEqual(c.reply()[-1], "ERR reservation cancelled")
            finally:
                c.close()


if __name__ == "__main__":
    unittest.main()
