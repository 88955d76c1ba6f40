"""cdrecord-dummy: the query forms (version, help, bus scan, inquiry,
capabilities, probe trace, table of contents, multisession values, tray)."""

import re
import unittest

from simtest import SimCase, find_line, unit_ready_state


class QueryForms(SimCase):
    def test_query_table(self):
        # argument list -> (exit status, regular expressions that must match some line)
        cases = [
            (["-version"], 0, [r"^cdrecord-dummy \S+$"]),
            (["-help"], 0, [r"gracetime=#", r"\t-tao\t"]),
            (["-scanbus"], 0, [r"^\t0,0,0\t\s*0\) 'KILNSIM\s*' 'CD-RW 52X\s*' '1\.00' Removable CD-ROM$",
                               r"^\t0,1,0\t\s*1\) 'KILNSIM\s*' '[^']*DVD\+[^']*' '1\.00' Removable CD-ROM$"]),
            (["dev=0,0,0", "-inq"], 0, [r"^Vendor_info\s*: 'KILNSIM\s*'$",
                                        r"^Identification : 'CD-RW 52X\s*'$",
                                        r"^Revision\s*: '1\.00'$"]),
            (["dev=/dev/sr1", "-inq"], 0, [r"^Identification : 'DVD\+-RW 16X\s*'$"]),
            (["dev=ATAPI:0,1,0", "-inq"], 0, [r"^Identification : 'DVD\+-RW 16X\s*'$"]),
            (["dev=0,0,0", "-prcap"], 0, [r"Does write CD-R ", r"Does write CD-RW",
                                          r"Does not write DVD-R "]),
            (["dev=0,1,0", "-prcap"], 0, [r"Does write CD-R ", r"Does write CD-RW", r"Does write DVD-R "]),
            (["dev=0,5,0", "-inq"], 255, [r"Cannot open"]),
            (["dev=/dev/scd9", "-toc"], 255, [r"Cannot open"]),
            (["-inq"], 255, [r"No target given"]),
            (["dev=0,0,0", "-bogus"], 255, [r"Bad Option: -bogus"]),
        ]
        for args, status, patterns in cases:
            with self.subTest(args=args):
                rc, lines = self.cdrecord(*args)
                self.assertEqual(rc, status, "\n".join(lines))
                for pattern in patterns:
                    self.assertTrue(any(re.search(pattern, l) for l in lines),
                                    "%r not in output:\n%s" % (pattern, "\n".join(lines)))

    def test_version_passes_the_origin_check(self):
        rc, lines = self.cdrecord("-version")
        words = lines[0].split()
        self.assertGreaterEqual(len(words), 2)
        self.assertNotIn("dvd", words[0].lower())
        self.assertNotIn("dvd", words[1])
        self.assertIn("dummy", lines[0])

    def test_drive0_writes_no_dvd_and_drive1_is_dvd_plus(self):
        rc, lines = self.cdrecord("dev=0,0,0", "-prcap")
        self.assertFalse(any("Does write DVD-R " in l for l in lines))
        rc, lines = self.cdrecord("-scanbus")
        drive_lines = [l for l in lines if "CD-ROM" in l]
        self.assertEqual(len(drive_lines), 2)
        self.assertNotIn("DVD+", drive_lines[0])
        self.assertIn("DVD+", drive_lines[1])


class ProbeTrace(SimCase):
    """The verbose inquiry tells a ready disc, no disc with the tray closed
    or open, and a drive becoming ready, through its sense lines."""

    def probe(self, drive=0):
        rc, lines = self.cdrecord("dev=0,%d,0" % drive, "-inq", "-V")
        self.assertEqual(rc, 0, "\n".join(lines))
        return unit_ready_state(lines), lines

    def test_probe_states(self):
        cases = [
            ("empty tray closed", [], (0, 0x3A, 1)),
            ("empty tray open", [("eject", "0")], (0, 0x3A, 2)),
            ("disc in the drive", [("insert", "0", "CD-R")], (1, None, None)),
            ("disc left on the open tray", [("insert", "0", "CD-R"), ("eject", "0")], (0, 0x3A, 2)),
            ("tray closed again", [("insert", "0", "CD-R"), ("eject", "0"), ("load", "0")], (1, None, None)),
        ]
        for name, steps, expected in cases:
            with self.subTest(name):
                self.kilnsim("take", "0")
                self.kilnsim("load", "0")
                for step in steps:
                    self.kilnsim(*step)
                state, lines = self.probe()
                self.assertEqual(state, expected, "\n".join(lines))

    def test_message_of_the_sense_line(self):
        self.kilnsim("eject", "0")
        _, lines = self.probe()
        line = find_line(lines, "Sense Code:")
        self.assertEqual(line[line.index("(") + 1:line.index(")")], "medium not present - tray open")

    def test_drive_becoming_ready(self):
        self.kilnsim("insert", "1", "DVD+RW", "--settle", "2")
        self.assertEqual(self.probe(1)[0], (0, 0x04, 0x01))
        self.assertEqual(self.probe(1)[0], (0, 0x04, 0x01))
        self.assertEqual(self.probe(1)[0], (1, None, None))

    def test_tray_commands(self):
        self.kilnsim("insert", "0", "CD-R")
        self.assertEqual(self.cdrecord("dev=0,0,0", "-eject")[0], 0)
        self.assertEqual(self.drive_list()[0][1], "open")
        self.assertEqual(self.cdrecord("dev=0,0,0", "-load")[0], 0)
        self.assertEqual(self.drive_list()[0][1:4], ("closed", "CD-R", "blank"))


class TocAndMsinfo(SimCase):
    def write_image(self, drive_args=("dev=0,0,0",), multi=True, size=100 * 2048):
        path = self.tmp + "/img.bin"
        with open(path, "wb") as f:
            f.write(b"\x5a" * size)
        args = list(drive_args) + (["-multi"] if multi else []) + ["speed=8", "-v", "-data", path]
        rc, lines = self.cdrecord(*args)
        self.assertEqual(rc, 0, "\n".join(lines))
        return size // 2048

    def test_blank_disc(self):
        self.kilnsim("insert", "0", "CD-R")
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        self.assertFalse(any(re.match(r"^\d+,\d+$", l) for l in lines))
        rc, lines = self.cdrecord("dev=0,0,0", "-toc")
        self.assertFalse(any(l.startswith("track:") for l in lines))
        self.assertTrue(any("Cannot read TOC header" in l for l in lines))

    def test_sessions_in_toc_and_msinfo(self):
        self.kilnsim("insert", "0", "CD-R")
        first = self.write_image()
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        self.assertEqual(rc, 0)
        # After the first session: lead-out, lead-in and pre-gap of 11400 sectors.
        self.assertEqual(lines, ["0,%d" % (first + 11400)])
        second = self.write_image()
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        start2 = first + 11400
        self.assertEqual(lines, ["%d,%d" % (start2, start2 + second + 6900)])

        rc, lines = self.cdrecord("dev=0,0,0", "-toc")
        self.assertEqual(rc, 0)
        self.assertIn("BURNFREE", find_line(lines, "Driver flags"))
        tracks = [tuple(map(int, re.match(r"track:\s*(\d+) lba:\s*(\d+)", l).groups()))
                  for l in lines if re.match(r"track:\s*\d", l)]
        self.assertEqual(tracks, [(1, 0), (2, start2)])
        self.assertTrue(any(l.startswith("track:lout") for l in lines))

    def test_closed_disc_has_no_next_session(self):
        self.kilnsim("insert", "0", "CD-R")
        self.write_image(multi=False)
        rc, lines = self.cdrecord("dev=0,0,0", "-msinfo")
        self.assertNotEqual(rc, 0)
        self.assertFalse(any(re.match(r"^\d+,\d+$", l) for l in lines))

    def test_atip_tells_erasable(self):
        for medium, text in (("CD-RW", "  Is erasable"), ("CD-R", "  Is not erasable")):
            with self.subTest(medium):
                self.kilnsim("insert", "0", medium)
                rc, lines = self.cdrecord("dev=0,0,0", "-atip")
                self.assertEqual(rc, 0)
                self.assertIn(text, lines)
                self.assertTrue(any(re.match(r"Manuf\. index: \d+$", l) for l in lines))


if __name__ == "__main__":
    unittest.main()
