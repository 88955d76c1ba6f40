"""Option commands, blanking, parallel copies, offline orders, verification,
disc copies, images sent to the client, and orders that fail or wait."""

import html
import os
import re
import socket
import subprocess
import time
import unittest

from orderkit import (Client, DriveSandbox, hints, iso_file, isoinfo, last_args, logged_args, wait_until,
                      write_status_template, writer_states)


def genisoimage(box, name, files):
    source = os.path.join(box.root, name + ".d")
    os.makedirs(source, exist_ok=True)
    for path, text in files.items():
        with open(os.path.join(source, path), "w") as f:
            f.write(text)
    image = os.path.join(box.root, name + ".iso")
    subprocess.run(["genisoimage", "-quiet", "-r", "-o", image, source], check=True)
    return image


class OptionCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"maxCopies": 3})
        cls.box.start()
        cls.client = Client(cls.box)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.box.cleanup()

    def test_replies(self):
        cases = [
            ("setCopies 0", "ERR missing or invalid argument"),
            ("setCopies 4", "ERR missing or invalid argument"),
            ("setCopies two", "ERR missing or invalid argument"),
            ("setCopies", "ERR missing or invalid argument"),
            ("setCopies 3", "OK "),
            ("setSpeed 40", "OK "),
            ("setSpeed fast", "ERR missing or invalid argument"),
            ("setAcceptKey", "ERR setAcceptKey <key>"),
            ("setAcceptKey k1", "OK "),
            ("setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"),
            ("setProjectInfo a b c d", "OK "),
            ("setVolumeID", "ERR setVolumeID <ID>"),
            ("setWriteProtection", "ERR setWriteProtection <key>"),
            ("setBootImage", "ERR setBootImage <filename>"),
            ("setBootImage a/../../b", "ERR file name contains /../"),
            ("setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"),
            ("setMedium CD-RW", "OK "),
            ("setMedium DVD+R", "OK "),
            ("setMedium BD-R", "ERR No BD-R writer available!"),
            ("setVerify", "OK "),
            ("setWriter", "OK "),
            ("setWaitForEmptyCD", "OK "),
            ("setDAO", "OK "),
            ("resetOptions", "OK "),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.client.command(line)[-1], expected)

    def test_verify_not_supported_when_switched_off(self):
        with DriveSandbox(settings={"verify": 0}) as box:
            box.start()
            c = Client(box)
            try:
                self.assertEqual(c.command("setVerify"), ["ERR not supported"])
            finally:
                c.close()


class OrderTest(unittest.TestCase):
    """Orders on two simulated writers, both writing CD-R."""

    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "waitForCD": 1})
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        for drive in (0, 1):
            self.box.kilnsim("autoload", drive, "off")
            self.box.kilnsim("take", drive)
            self.box.kilnsim("load", drive)
        self.client = Client(self.box)

    def tearDown(self):
        self.client.close()

    def test_blank_modes(self):
        image = genisoimage(self.box, "rw", {"old.txt": "old"})
        # The speed asked for is capped at the writers' highest speed (8).
        for words, mode, speed in (("blank fast", "fast", 2), ("blank all", "all", 40)):
            with self.subTest(mode=mode):
                self.box.kilnsim("insert", 0, "CD-RW", "--image", image)
                self.box.kilnsim("insert", 1, "CD-RW", "--image", image)
                self.client.ok(f"setSpeed {speed}")
                lines = self.client.order(words)
                self.assertEqual(lines[-1], "OK cdrecord success", lines)
                self.assertIn("cdrecord started", hints(lines))
                args = last_args(self.box, "cdrecord-dummy")
                self.assertIn(f"blank={mode}", args)
                self.assertIn(f"speed={min(speed, 8)}", args)
                states = [drive[2] for drive in self.box.drives()]
                self.assertIn("blank", states)

    def test_copies_on_two_writers(self):
        # Three copies, two writers: each writer takes copies while any are
        # left; fresh discs come after every eject.
        for drive in (0, 1):
            self.box.kilnsim("autoload", drive, "CD-R")
            self.box.kilnsim("insert", drive, "CD-R")
        before = self.box.order_log().count(" S OK")
        c = self.client
        c.data_session({"copy.txt": "copy"})
        c.ok("setCopies 3")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual([line for line in lines if line.startswith(("OK", "ERR"))], ["OK cdrecord success"])
        self.assertEqual(self.box.order_log().count(" S OK") - before, 3)
        log = self.box.log_text()
        for copy in (1, 2, 3):
            self.assertIn(f"cdrecord success (copy {copy})", log)

    def test_offline_order_finishes_without_client(self):
        self.box.kilnsim("insert", 0, "CD-R")
        self.box.kilnsim("insert", 1, "CD-R")
        before = self.box.order_log().count(" S OK")
        c = Client(self.box)
        c.data_session({"off.txt": "offline"})
        lines = c.order("burnSession --reserveWriterOffline")
        self.assertEqual(lines, ["OK reserving and burning offline"])
        c.close()
        wait_until(lambda: self.box.order_log().count(" S OK") > before, what="offline order logged")
        written = [drive for drive in self.box.drives() if drive[2] == "written"]
        self.assertEqual(len(written), 1)

    def test_burn_offline_answer_while_waiting_for_disc(self):
        before = self.box.order_log().count(" S OK")
        c = Client(self.box)
        c.data_session({"later.txt": "later"})
        c.conn.send_line("burnSession")
        c.lines_until(lambda line: line == "HINT writer reserved")
        c.conn.send_line("setBurnOffline")
        self.box.wait_for_log("Server::filterCancel: setBurnOffline")
        c.close()
        self.box.kilnsim("insert", 0, "CD-R")
        self.box.kilnsim("insert", 1, "CD-R")
        wait_until(lambda: self.box.order_log().count(" S OK") > before, timeout=20, what="offline order logged")

    def test_verify_good(self):
        self.box.kilnsim("insert", 0, "CD-R")
        self.box.kilnsim("insert", 1, "CD-R")
        c = self.client
        c.data_session({"v.txt": "verify me"})
        c.ok("setVerify")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        h = hints(lines)
        self.assertIn("verifying", h)
        self.assertGreater(h.index("verifying"), h.index("CD was closed"))
        self.assertTrue(any(line.startswith("Kilnverify ") for line in lines), lines)

    def test_burn_copy_from_master(self):
        master = genisoimage(self.box, "master", {"m.txt": "master disc"})
        self.box.kilnsim("take", 1)
        c = self.client
        c.conn.send_line("burnCopy")
        lines = c.lines_until(lambda line: line.startswith(("INFO Please insert the master", "OK", "ERR")))
        self.assertRegex(lines[-1], r"^INFO Please insert the master CD into the drive No\. 1 \(KILNSIM .*\)!$")
        # The master goes into the source drive, then a blank into the target.
        self.box.kilnsim("insert", 0, "CD-R", "--image", master, "--closed")
        self.box.kilnsim("insert", 1, "CD-R")
        lines = c.reply(timeout=60)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertIn("cdrecord started", hints(lines))
        copy = self.box.disc_image(1)
        self.assertEqual(iso_file(copy, "/m.txt"), b"master disc")
        self.assertRegex(self.box.order_log(), r" C OK\n")

    def test_leaving_client_frees_every_writer_of_its_copies(self):
        # Two copies wait for discs on both writers; the client leaves.
        before = self.box.order_log().count("reservation_cancelled")
        first = Client(self.box)
        try:
            first.data_session({"gone.txt": "gone"})
            first.ok("setCopies 2")
            first.conn.send_line("burnSession")
            first.lines_until(lambda line: line == "HINT writer reserved")
        finally:
            first.close()
        # Both copies give up their writers (the order log has a line each).
        wait_until(lambda: self.box.order_log().count("reservation_cancelled") >= before + 2,
                   what="both reservations cancelled")
        # Well before their reservations ran out (a minute), the writers
        # serve the next order.
        for drive in (0, 1):
            self.box.kilnsim("autoload", drive, "CD-R")
            self.box.kilnsim("insert", drive, "CD-R")
        c = self.client
        c.data_session({"after.txt": "after"})
        c.ok("setCopies 2")
        self.assertEqual(c.order("burnSession", timeout=40)[-1], "OK cdrecord success")


class QueueTest(unittest.TestCase):
    def test_rank_states_cancel_and_disconnect(self):
        with DriveSandbox(settings={"ejectOnReservation": "off"}, single=True) as box:
            write_status_template(box)
            box.start()
            first, second = Client(box), Client(box)
            try:
                for c in (first, second):
                    c.data_session({"q.txt": "q"})
                # The first order holds the writer while it waits for a disc.
                first.conn.send_line("burnSession")
                first.lines_until(lambda line: line == "HINT writer reserved")
                second.conn.send_line("burnSession")
                lines = second.lines_until(lambda line: line.startswith("199 "))
                self.assertIn("HINT rank 1", lines)
                self.assertNotIn("HINT rank 0", lines)
                self.assertRegex(lines[-1], r"^199 1 KILNSIM .* reserved by \S+@\S+ 00:\d\d:\d\d$")
                # The status page names the holder as the state line does.
                holder = re.search(r" reserved by (\S+) ", lines[-1]).group(1)
                self.assertEqual(writer_states(box), [f"reserved by {html.escape(holder)}"])
                second.conn.send_line("cancel")
                self.assertEqual(second.reply()[-1], "ERR waiting for writer cancelled")
                # The cancel was the wait's answer, not a command of its own.
                self.assertEqual(second.command("noop"), ["OK "])
            finally:
                # Leaving while waiting for the disc cancels the reservation.
                first.close()
            box.wait_for_log(r"exception: reservation cancelled")
            box.kilnsim("insert", 0, "CD-R")
            try:
                second.data_session({"after.txt": "after"})
                self.assertEqual(second.order("burnSession")[-1], "OK cdrecord success")
            finally:
                second.close()


class CdrdaoCopyTest(unittest.TestCase):
    def test_copy_with_cdrdao(self):
        with DriveSandbox(settings={"ejectOnReservation": "off", "cdrdao": "on"}) as box:
            master = genisoimage(box, "master", {"m.txt": "by cdrdao"})
            box.kilnsim("insert", 0, "CD-R", "--image", master, "--closed")
            box.start()
            c = Client(box)
            try:
                self.assertIn("HINT cdrdao", c.greeting)
                c.conn.send_line("burnCopy")
                c.lines_until(lambda line: line.startswith("INFO Please insert the master"))
                box.push_tray_back(0)
                box.kilnsim("insert", 1, "CD-R")
                lines = c.reply(timeout=60)
            finally:
                c.close()
            self.assertEqual(lines[-1], "OK cdrecord success", lines)
            self.assertTrue(any(h.startswith("Track 01: ") for h in hints(lines)), lines)
            self.assertIn("--on-the-fly", logged_args(box))
            self.assertEqual(iso_file(box.disc_image(1), "/m.txt"), b"by cdrdao")

    def test_failing_copy_names_cdrdaos_error(self):
        cases = [("write-error:10", "ERR ERROR: Write data failed."),
                 ("opc", "ERR ERROR: Power calibration failed.")]
        with DriveSandbox(settings={"ejectOnReservation": "off", "cdrdao": "on"}) as box:
            master = genisoimage(box, "master", {"m.bin": os.urandom(3 << 20).hex()})
            box.start()
            for fault, reply in cases:
                with self.subTest(fault=fault):
                    box.kilnsim("insert", 0, "CD-R", "--image", master, "--closed")
                    c = Client(box)
                    try:
                        c.conn.send_line("burnCopy")
                        c.lines_until(lambda line: line.startswith("INFO Please insert the master"))
                        box.push_tray_back(0)
                        # The copy starts once the writer has a disc: only after the master is in,
                        # and with its flaw from the start.
                        box.kilnsim("insert", 1, "CD-R", "--fault", fault)
                        lines = c.reply(timeout=60)
                    finally:
                        c.close()
                    self.assertEqual(lines[-1], reply, lines)
                    self.assertNotEqual(box.drives()[1][2], "written")


class FaultTest(unittest.TestCase):
    def test_writer_tool_failure_releases_the_writer(self):
        with DriveSandbox(settings={"ejectOnReservation": "off"}, single=True) as box:
            dummy = os.path.join(box.bindir, "cdrecord-dummy")
            tool = box.tool("cdrecord-broken", f'for a in "$@"; do [ "$a" = -data ] && '
                                               f'{{ echo "write failed" >&2; exit 2; }}; done\nexec {dummy} "$@"\n')
            box.write_config({"logLevel": 4, "anonymousUse": "true", "ejectOnReservation": "off",
                              "cdrecordSimulationPath": tool})
            box.kilnsim("insert", 0, "CD-R")
            box.start()
            c = Client(box)
            try:
                c.data_session({"f.txt": "f"})
                lines = c.order("burnSession")
                self.assertTrue(lines[-1].startswith("ERR "), lines)
                self.assertRegex(box.order_log(), r" S \S+")
                self.assertNotRegex(box.order_log(), r" S OK\n")
                # Writer and queue entry were released: blanking gets the writer.
                box.kilnsim("insert", 0, "CD-RW")
                self.assertEqual(c.order("blank fast")[-1], "OK cdrecord success")
            finally:
                c.close()

    def test_failed_copy_takes_its_waiting_copies_out_of_the_line(self):
        # Another order holds one writer; of two copies one gets the other
        # writer and fails there, the second waits in line for the held
        # writer. It must leave the line at once instead of waiting for that
        # writer and then reserving it for a lost order.
        with DriveSandbox(settings={"ejectOnReservation": "off"}) as box:
            dummy = os.path.join(box.bindir, "cdrecord-dummy")
            tool = box.tool("cdrecord-broken", f'for a in "$@"; do [ "$a" = -data ] && '
                                               f'{{ echo "write failed" >&2; exit 2; }}; done\nexec {dummy} "$@"\n')
            box.write_config({"logLevel": 4, "anonymousUse": "true", "ejectOnReservation": "off",
                              "cdrecordSimulationPath": tool})
            box.start()
            blocker, c = Client(box), Client(box)
            try:
                blocker.data_session({"wait.txt": "wait"})
                blocker.conn.send_line("burnSession")
                lines = blocker.lines_until(lambda line: line == "HINT writer reserved")
                notice = [re.search(r"No\. (\d+)", line) for line in lines if line.startswith("INFO ")]
                held = int(next(m for m in notice if m).group(1)) - 1
                box.kilnsim("insert", 1 - held, "CD-R")
                c.data_session({"lost.txt": "lost"})
                c.ok("setCopies 2")
                lines = c.order("burnSession", timeout=20)
                self.assertTrue(lines[-1].startswith("ERR "), lines)
                self.assertIn("order failed, leaving the line", box.log_text())
                # One reservation each for the blocker and the failed copy.
                self.assertEqual(box.log_text().count("writer reserved - waiting for CD"), 2)
                # The blocker still waits for its disc, undisturbed.
                self.assertNotIn("reservation cancelled", box.log_text())
            finally:
                blocker.close()
                c.close()
            # The blocker's order ends with its connection (tray tools included)
            # before the daemon is stopped.
            box.wait_for_log(r"exception: reservation cancelled")

    def test_verify_errors_and_cancel(self):
        bad = ('echo "10 MB, 50"\necho "error: sector 17 differs"\n'
               'echo "error: sector 18 differs"\nexit 0\n')
        slow = 'i=0\nwhile [ $i -lt 100 ]; do echo "$i MB, $i"; i=$((i+1)); sleep 0.1; done\n'
        # (tool, its output, line sent while it runs, the order's reply, the reply after it)
        cases = [("bad", bad, None, "ERR 2 verify errors", None),
                 ("slow", slow, "cancel", "OK cdrecord success", None),
                 # Cut at the command buffer's end, its tail would read as "cancel".
                 ("slow", slow, "x" * 1023 + "cancel", "OK cdrecord success", ["ERR command line too long"])]
        for name, body, answer, expected, after in cases:
            with self.subTest(tool=name, answer=(answer or "")[:8]), DriveSandbox(single=True) as box:
                tool = box.tool("verify-" + name, body)
                box.write_config({"logLevel": 4, "anonymousUse": "true", "ejectOnReservation": "off",
                                  "verifySimulationPath": tool})
                box.kilnsim("insert", 0, "CD-R")
                box.start()
                c = Client(box)
                try:
                    c.data_session({"f.txt": "f"})
                    c.ok("setVerify")
                    c.conn.send_line("burnSession")
                    if answer:
                        c.lines_until(lambda line: line == "HINT percentDone 3")
                        c.conn.send_line(answer)
                    lines = c.reply()
                    self.assertEqual(lines[-1], expected, lines)
                    if name == "bad":
                        self.assertIn("Kilnverify 10 MB, 50", lines)
                    elif after is None:
                        # Stopped long before its end.
                        self.assertNotIn("Kilnverify 99 MB, 99", lines)
                    else:
                        self.assertIn("Kilnverify 99 MB, 99", lines)
                        self.assertEqual(c.reply(), after)
                        self.assertEqual(c.command("noop"), ["OK "])
                finally:
                    c.close()


class CreateImageTest(unittest.TestCase):
    def test_image_with_placeholder(self):
        with DriveSandbox() as box:
            box.start()
            c = Client(box)
            try:
                c.data_session({"real.txt": "real contents"})
                text = "big.bin"
                c.ok(f"putDummy big.bin 5000 644 1000000000 {text}")
                c.conn.send_line("createImage")
                sectors, markers, info = {}, [], []
                while True:
                    line = c.conn.read_line()
                    if line.startswith("701 sector "):
                        sectors[int(line.split()[2])] = read_bytes(c.conn, 2048)
                    elif line.startswith("702 "):
                        markers.append(line[4:])
                    elif line.startswith(("OK", "ERR")):
                        final = line
                        break
                    else:
                        info.append(line)
            finally:
                c.close()
            self.assertEqual(final, "OK cdrecord success")
            self.assertEqual(hints(info)[:3], ["writer reserved", "CD detected", "making image"])
            self.assertEqual(markers, ["5000 big.bin"])
            # The marker takes the place of the file's first sector and the
            # other two are skipped; the numbering counts all three.
            numbers = sorted(sectors)
            self.assertEqual(numbers[0], 1)
            self.assertEqual(len(numbers), numbers[-1] - 3)
            # Put together with the file inserted, the image is readable.
            image = bytearray()
            last = numbers[-1]
            for n in range(1, last + 1):
                image += sectors.get(n, bytes(2048))
            path = os.path.join(box.root, "client.iso")
            with open(path, "wb") as f:
                f.write(image)
            self.assertEqual(iso_file(path, "/real.txt"), b"real contents")
            self.assertIn("big.bin", isoinfo(path, "-R", "-l"))


def read_bytes(conn, count):
    while len(conn._buffer) < count:
        conn._fill(conn.timeout)
        if conn._eof and len(conn._buffer) < count:
            raise AssertionError("connection ended inside a sector")
    data, conn._buffer = conn._buffer[:count], conn._buffer[count:]
    return data


if __name__ == "__main__":
    unittest.main()
