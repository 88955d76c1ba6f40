"""What the server makes of the DVD writing tool's output and of the session's
DVD-Video tree, with a stand-in writing tool that prints given lines."""

import os
import shutil
import tempfile
import unittest

from dvdkit import DVD_DRIVE, Client, dvd_box, hints, last_run


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The stand-in prints the file "output" and ends with the number in
        # "result"; it lives outside the sandbox because the sandbox's
        # configuration names it.
        cls.standin_dir = tempfile.mkdtemp(prefix="kiln-dvd-standin-")
        cls.standin = os.path.join(cls.standin_dir, "growisofs")
        with open(cls.standin, "w") as f:
            f.write("#!/bin/sh\n"
                    # The configuration check asks for the version.
                    'if [ "$1" = -version ]; then echo "growisofs 7.1 stand-in"; exit 0; fi\n'
                    f'cat "{cls.standin_dir}/output"\n'
                    f'exit "$(cat "{cls.standin_dir}/result")"\n')
        os.chmod(cls.standin, 0o755)
        cls.set_output("", 0)
        # Every case fails an order on the same writer on purpose: it must
        # not be taken out of service on the way.
        cls.box = dvd_box({"growisofsSimulationPath": cls.standin, "outOfServiceFailures": 0})
        try:
            cls.box.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.box.cleanup()
        finally:
            shutil.rmtree(cls.standin_dir, ignore_errors=True)

    @classmethod
    def set_output(cls, text, result):
        with open(os.path.join(cls.standin_dir, "output"), "w") as f:
            f.write(text)
        with open(os.path.join(cls.standin_dir, "result"), "w") as f:
            f.write(str(result))

    def setUp(self):
        # The stand-in writes nothing: the disc stays blank for every order.
        self.box.kilnsim("insert", DVD_DRIVE, "DVD+R")
        self.client = Client(self.box)

    def tearDown(self):
        self.client.close()

    def burn(self, files, *options):
        c = self.client
        c.data_session(files)
        c.ok("setMedium DVD+R")
        for option in options:
            c.ok(option)
        return c.order("burnSession")

    def test_tool_lines_that_end_the_order(self):
        sense = ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: write failed"
        lba = ":-[ LBA=1f0h, SENSE KEY=3h/ASC=0Ch/ASCQ=00h]: write failed"
        aborting = ":-( /dev/scd1: 2295104 blocks are free, 2400000 to be written, aborting..."
        use_z = ":-( /dev/scd1: media is not recognized as recordable DVD: you most likely want to use -Z option"
        real_write = ":-[ WRITE@LBA=330h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"
        close_session = ":-[ CLOSE SESSION failed with SK=5h/ASC=72h/ACQ=03h]: Input/output error"
        cases = [
            (':-( unable to open64("/dev/scd1",O_RDONLY): Permission denied\n', 1,
             "ERR unable to open /dev/scd1"),
            (aborting + "\n", 1, "ERR " + aborting),
            ("  1024/2048 (50.0%)\n" + sense + "\n", 1, "ERR " + sense),
            (lba + "\n", 1, "ERR " + lba),
            (use_z + "\n", 1, "ERR " + use_z),
            # The result alone decides when no line says what went wrong.
            ("/dev/scd1: flushing cache\n", 3, "ERR growisofs failed"),
            # A complaint that is not one of the error forms ends nothing.
            (":-( /dev/scd1: unable to set the speed, carrying on\n", 0, "OK cdrecord success"),
            # growisofs 7.1: the failed command and the failed write; the
            # disc is not being closed after them.
            ("  1024/2048 (50.0%)\n" + real_write + "\n:-( write failed: Input/output error\n"
             "/dev/scd1: flushing cache\n/dev/scd1: closing session\n", 5, "ERR " + real_write),
            (":-( write failed: Input/output error\n/dev/scd1: writing lead-out\n", 5,
             "ERR :-( write failed: Input/output error"),
            ("/dev/scd1: closing track\n" + close_session + "\n", 5, "ERR " + close_session),
            (":-( /dev/scd1: 2295104 blocks are free, 2400000 to be written!\n", 28,
             "ERR data does not fit: 2400000 blocks to be written, 2295104 blocks free"),
        ]
        for number, (output, result, reply) in enumerate(cases):
            with self.subTest(output=output):
                self.set_output(output, result)
                lines = self.burn({f"e{number}.txt": "e"})
                # Every order gets the writer: the one before released it.
                self.assertIn("growisofs started", hints(lines))
                self.assertEqual(lines[-1], reply, lines)
                if "failed with SK=" in output or "write failed" in output:
                    # Only a write that went through is closed.
                    self.assertEqual("HINT fixating" in lines, output.startswith("/dev/scd1: closing track"), lines)
                if "to be written!" in output:
                    # The free blocks the tool found are the disc's room.
                    self.assertIn("capacity 4590208 4590208 4590208", hints(lines))
                if reply.startswith("ERR "):
                    # The order log keeps the message as one word.
                    self.assertIn(" D " + reply[4:].replace(" ", "_") + "\n", self.box.order_log())

    def test_failed_blanking_ends_the_order(self):
        self.box.kilnsim("insert", DVD_DRIVE, "DVD+RW")
        c = self.client
        c.ok("setMedium DVD+RW")
        self.set_output("  1048576/2097152 (50.0%)\n", 5)
        lines = c.order("blank all")
        self.assertEqual(lines[-1], "ERR growisofs failed", lines)
        self.assertIn("percentDone 50.000000", hints(lines))
        # The writer is free for the next order.
        self.set_output("", 0)
        self.assertEqual(c.order("blank all")[-1], "OK cdrecord success")

    def test_progress_lead_out_and_capacity(self):
        cases = [
            ("bytes written",
             "  524288/2097152 (25.0%)\n1048576/2097152 (50.0%)\n/dev/scd1: writing lead-out\n",
             ["percentDone 25.000000", "percentDone 50.000000", "fixating"],
             "capacity 4590208 4590208 4589184"),
            # A session added behind 1000 used blocks: the builder's
            # percentages count from where it stood at the start.
            ("added session",
             "Executing 'mkisofs -C 16,1000 -M /dev/scd1 .'\n 40.00% done, estimate finish\n"
             " 70.00% done, estimate finish\n176 extents written (0 MB)\n/dev/scd1: closing session\n",
             ["percentDone 0.000000", "percentDone 50.000000", "percentDone 100", "fixating"],
             "capacity 4590208 4588208 "),
        ]
        for name, output, progress, capacity in cases:
            with self.subTest(name):
                self.set_output(output, 0)
                lines = self.burn({"p.txt": "p"})
                self.assertEqual(lines[-1], "OK cdrecord success", lines)
                h = hints(lines)
                after = h[h.index("growisofs started") + 1:]
                self.assertEqual(after[:-1], progress)
                self.assertTrue(after[-1].startswith(capacity), after)

    def test_dvd_video_tree(self):
        ifo = "DVDVIDEO-VMG"
        cases = [
            ("VIDEO_TS directory", {"VIDEO_TS/VIDEO_TS.IFO": ifo}, True, True),
            ("lower-case directory", {"video_ts/video_ts.ifo": ifo}, True, True),
            ("a file of that name", {"VIDEO_TS": ifo}, True, False),
            ("not asked for", {"VIDEO_TS/VIDEO_TS.IFO": ifo}, False, False),
        ]
        self.set_output("", 0)
        for name, files, asked, expected in cases:
            with self.subTest(name):
                lines = self.burn(files, *(["setDVDVideo"] if asked else []))
                self.assertEqual(lines[-1], "OK cdrecord success", lines)
                args = last_run(self.box, "growisofs")
                self.assertEqual("-dvd-video" in args, expected, args)
                # Off in this configuration.
                self.assertNotIn("-overburn", args)


if __name__ == "__main__":
    unittest.main()
