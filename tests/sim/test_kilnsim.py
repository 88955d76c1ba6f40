"""kilnsim: every form, its effect on the drives and its exit status."""

import os
import subprocess
import unittest

from simtest import SECTOR, SimCase, tool


class Forms(SimCase):
    def test_default_drive_set(self):
        rows = self.drive_list()
        self.assertEqual(sorted(rows), [0, 1])
        self.assertEqual(rows[0], ("KILNSIM CD-RW 52X", "closed", "none", "-", 0))
        self.assertIn("DVD+", rows[1][0])
        self.assertEqual(rows[1][1:], ("closed", "none", "-", 0))

    def test_help_lists_the_forms(self):
        rc, out, err = self.kilnsim("help")
        self.assertEqual(rc, 0)
        self.assertIn("kilnsim insert DRIVE TYPE", out)

    def test_insert_defaults_per_type(self):
        cases = [("CD-R", 359849), ("CD-RW", 359849), ("DVD-R", 2298496), ("DVD-RW", 2298496),
                 ("DVD+R", 2295104), ("DVD+RW", 2295104)]
        for medium, blocks in cases:
            with self.subTest(medium):
                self.kilnsim("insert", "1", medium)
                self.assertEqual(self.drive_list()[1][2:], (medium, "blank", 0))
                self.assertIn("capacity %d\n" % blocks, self.medium_state(1))
        self.kilnsim("insert", "1", "CD-R", "--blocks", "1234")
        self.assertIn("capacity 1234\n", self.medium_state(1))

    def test_insert_image_and_save(self):
        image = os.path.join(self.tmp, "in.iso")
        data = os.urandom(10 * SECTOR + 5)
        with open(image, "wb") as f:
            f.write(data)
        self.kilnsim("insert", "0", "CD-R", "--image", image)
        self.assertEqual(self.drive_list()[0][2:], ("CD-R", "written", len(data)))
        self.assertEqual(self.saved(0), data)

    def test_fault_belongs_to_the_disc(self):
        fault = os.path.join(self.simdir, "drive0", "fault")
        self.assertNotEqual(self.kilnsim("fault", "0", "opc", check=False)[0], 0)  # no disc
        self.kilnsim("insert", "0", "CD-RW")
        bad = [("write-error",), ("write-error", "-1"), ("write-error", "x"), ("scratch",), ("opc", "5")]
        for args in bad:
            with self.subTest(args):
                rc, _, err = self.kilnsim("fault", "0", *args, check=False)
                self.assertNotEqual(rc, 0)
                self.assertTrue(err.startswith("kilnsim: "), err)
        self.kilnsim("fault", "0", "write-error", "1200")
        with open(fault) as f:
            self.assertEqual(f.read(), "write-error 1200\n")
        self.kilnsim("fault", "0", "none")
        self.assertFalse(os.path.exists(fault))
        # A disc can come with its flaw, so that no tool sees it without.
        for flaw in ("write-error", "write-error:x", "opc:5", "scratch"):
            with self.subTest(flaw):
                rc, _, err = self.kilnsim("insert", "0", "CD-R", "--fault", flaw, check=False)
                self.assertNotEqual(rc, 0)
                self.assertTrue(err.startswith("kilnsim: "), err)
        self.kilnsim("insert", "0", "CD-R", "--fault", "write-error:77")
        with open(fault) as f:
            self.assertEqual(f.read(), "write-error 77\n")
        self.kilnsim("insert", "0", "CD-R", "--fault", "opc")
        with open(fault) as f:
            self.assertEqual(f.read(), "opc\n")
        # A fresh disc, or no disc, has no flaw.
        for step in (("insert", "0", "CD-R"), ("take", "0")):
            with self.subTest(step):
                self.kilnsim("insert", "0", "CD-RW")
                self.kilnsim("fault", "0", "opc")
                self.kilnsim(*step)
                self.assertFalse(os.path.exists(fault))

    def test_eject_load_take(self):
        self.kilnsim("insert", "0", "CD-RW")
        self.kilnsim("eject", "0")
        self.assertEqual(self.drive_list()[0][1:3], ("open", "CD-RW"))
        self.kilnsim("load", "0")
        self.assertEqual(self.drive_list()[0][1:3], ("closed", "CD-RW"))
        self.kilnsim("take", "0")
        self.assertEqual(self.drive_list()[0][1:3], ("open", "none"))
        # On an idle drive a pull is a take (the busy case is an order test).
        self.kilnsim("insert", "0", "CD-R")
        self.kilnsim("pull", "0")
        self.assertEqual(self.drive_list()[0][1:3], ("open", "none"))
        self.assertFalse(os.path.exists(os.path.join(self.simdir, "drive0", "pull")))

    def test_autoload_gives_a_fresh_disc_after_every_eject(self):
        image = os.path.join(self.tmp, "in.iso")
        with open(image, "wb") as f:
            f.write(b"x" * SECTOR)
        self.kilnsim("insert", "1", "DVD+R", "--image", image)
        self.kilnsim("autoload", "1", "CD-R")
        self.kilnsim("eject", "1")
        self.assertEqual(self.drive_list()[1][1:3], ("open", "DVD+R"))
        # The next look at the drive finds the fresh disc in the closed tray.
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-inq", "-V")[0], 0)
        self.assertEqual(self.drive_list()[1][1:], ("closed", "CD-R", "blank", 0))
        # The writing tool's eject does the same.
        self.kilnsim("insert", "1", "DVD+R", "--image", image)
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-eject")[0], 0)
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-inq", "-V")[0], 0)
        self.assertEqual(self.drive_list()[1][1:], ("closed", "CD-R", "blank", 0))
        # Closing the tray at once (as before a verification) keeps the disc.
        self.kilnsim("insert", "1", "DVD+R", "--image", image)
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-eject")[0], 0)
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-load")[0], 0)
        self.assertEqual(self.run_tool("cdrecord-dummy", "dev=0,1,0", "-inq", "-V")[0], 0)
        self.assertEqual(self.drive_list()[1][1:3], ("closed", "DVD+R"))
        self.kilnsim("autoload", "1", "off")
        self.kilnsim("eject", "1")
        self.run_tool("cdrecord-dummy", "dev=0,1,0", "-inq", "-V")
        self.assertEqual(self.drive_list()[1][1:3], ("open", "DVD+R"))

    def test_rate_and_add_and_remove(self):
        self.kilnsim("rate", "0", "12.5")
        with open(os.path.join(self.simdir, "drive0", "identity")) as f:
            self.assertIn("rate 12.5\n", f.read())
        rc, out, _ = self.kilnsim("add", "--vendor", "ACME", "--model", "DVD+RW X1", "--writes",
                                  "DVD+R:8,DVD+RW:4")
        self.assertEqual(out.strip(), "2")
        self.assertEqual(self.drive_list()[2][0], "ACME DVD+RW X1")
        rc, lines = self.run_tool("cdrecord-dummy", "dev=0,2,0", "-prcap")
        self.assertFalse(any("Does write CD-R " in l for l in lines))
        self.kilnsim("remove", "2")
        self.assertEqual(sorted(self.drive_list()), [0, 1])

    def test_failures_exit_1_with_a_message(self):
        image = os.path.join(self.tmp, "big.iso")
        with open(image, "wb") as f:
            f.write(b"b" * 20 * SECTOR)
        cases = [
            [],
            ["frobnicate"],
            ["list", "extra"],
            ["insert", "0"],
            ["insert", "0", "BLURAY"],
            ["insert", "7", "CD-R"],
            ["insert", "x", "CD-R"],
            ["insert", "0", "CD-R", "--blocks", "0"],
            ["insert", "0", "CD-R", "--image", os.path.join(self.tmp, "missing.iso")],
            ["insert", "0", "CD-R", "--image", image, "--blocks", "10"],
            ["insert", "0", "CD-R", "--bogus"],
            ["eject"],
            ["eject", "5"],
            ["load", "5"],
            ["save", "0", os.path.join(self.tmp, "nodisc.bin")],
            ["save", "0"],
            ["autoload", "0", "FLOPPY"],
            ["rate", "0", "fast"],
            ["rate", "0", "-3"],
            ["add", "--writes", "CD-R"],
            ["add", "--model", "it's"],
            ["remove", "9"],
        ]
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = self.kilnsim(*args, check=False)
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith("kilnsim: ") or err.startswith("usage:"), err)
        self.assertEqual(self.drive_list()[0][2], "none")

    def test_simulation_directory_comes_from_the_environment(self):
        other = os.path.join(self.tmp, "other")
        env = dict(self.env, KILNSIM_DIR=other)
        subprocess.run([tool("kilnsim"), "insert", "0", "CD-RW"], env=env, check=True)
        self.assertTrue(os.path.isfile(os.path.join(other, "drive0", "identity")))
        self.assertEqual(self.drive_list()[0][2], "none")


if __name__ == "__main__":
    unittest.main()
