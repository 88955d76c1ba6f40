"""Orders that meet a fault on the way: a disc taken out while it is being
written, and an image builder that stops answering. Each order must end
with its error, leave the writer free and no child behind, and the next
order on the same writer must work."""

import os
import unittest

from orderkit import (Client, DriveSandbox, children_of, iso_file, wait_until,
                      write_status_template, writer_states)

QUIET = {"logLevel": 4, "anonymousUse": "true", "ejectOnReservation": "off"}


def assert_left_clean(test, box, writers):
    wait_until(lambda: not children_of(box.pid), timeout=15, what="daemon without children")
    wait_until(lambda: len(writer_states(box)) == writers
               and all("free" in s for s in writer_states(box)), what="every writer free")


def slow_write(test, drive, medium, progress):
    """A sandbox whose `drive` writes slowly enough to act in the middle of
    a track, and a client whose 12 MB order on it has reached `progress`.
    Drive 0 writes CDs, drive 1 DVDs too. Returns the sandbox, the client
    and the bytes of the session's file."""
    box = DriveSandbox(settings=QUIET, single=drive == 0)
    test.addCleanup(box.cleanup)
    write_status_template(box)
    box.kilnsim("rate", drive, 2)
    box.kilnsim("insert", drive, medium)
    box.start()
    c = Client(box)
    test.addCleanup(c.close)
    data = os.urandom(12 << 20)
    c.data_session({"big.bin": data})
    c.ok(f"setMedium {medium}")
    c.conn.send_line("burnSession")
    c.lines_until(progress)
    return box, c, data


def next_order_works(test, box, drive, medium, files):
    """A fresh disc in the same writer takes the next order."""
    box.kilnsim("rate", drive, "unlimited")
    box.kilnsim("insert", drive, medium)
    c = Client(box)
    test.addCleanup(c.close)
    c.data_session(files)
    c.ok(f"setMedium {medium}")
    test.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
    image = box.disc_image(drive)
    for path, text in files.items():
        test.assertEqual(iso_file(image, "/" + path), text.encode())


def track_started(line):
    return line.startswith("HINT Track 01: 2 of")


class PulledDiscTest(unittest.TestCase):
    def pulled_while_writing(self, drive, medium, progress):
        box, c, _ = slow_write(self, drive, medium, progress)
        box.kilnsim("pull", drive)
        lines = c.reply(timeout=60)
        self.assertTrue(lines[-1].startswith("ERR "), lines)
        self.assertEqual(box.drives()[drive][:2], ("open", "none"))
        self.assertNotRegex(box.order_log(), r" OK\n")
        assert_left_clean(self, box, 1 if drive == 0 else 2)
        next_order_works(self, box, drive, medium, {"after.txt": "after the pull"})
        return lines

    def test_cd_pulled_while_writing(self):
        lines = self.pulled_while_writing(0, "CD-R", track_started)
        self.assertEqual(lines[-1], "ERR medium not present - tray open")

    def test_dvd_pulled_while_writing(self):
        def started(line):
            return line.startswith("HINT percentDone ") and float(line.split()[2]) >= 10
        lines = self.pulled_while_writing(1, "DVD+R", started)
        # growisofs names the write that failed and why.
        self.assertRegex(lines[-1], r"^ERR :-\[ WRITE@LBA=[0-9a-f]+h failed with SK=2h/ASC=3Ah/ACQ=02h\]: "
                                    r"No medium found$")
        # The disc was not being closed.
        self.assertNotIn("HINT fixating", lines)


class FlawedDiscTest(unittest.TestCase):
    """Discs the simulated drives fail on as real drives do (kilnsim fault):
    the client gets the tool's reason, the disc is not shown being closed,
    and the writer is free again."""

    def test_flawed_discs(self):
        box = DriveSandbox(settings=QUIET)
        self.addCleanup(box.cleanup)
        write_status_template(box)
        box.start()
        cases = [
            # drive, medium, insert options, fault, the client's last line
            (0, "CD-R", [], ["write-error", "300"], r"^ERR write error$"),
            (0, "CD-R", [], ["opc"], r"^ERR power calibration area error$"),
            (1, "DVD+R", [], ["write-error", "300"],
             r"^ERR :-\[ WRITE@LBA=[0-9a-f]+h failed with SK=3h/ASC=0Ch/ACQ=00h\]: Input/output error$"),
            (1, "DVD+R", [], ["opc"], r"^ERR :-\[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h\]: Input/output error$"),
            (1, "DVD+R", ["--blocks", "600"], [],
             r"^ERR data does not fit: \d+ blocks to be written, 600 blocks free$"),
        ]
        for number, (drive, medium, options, fault, reply) in enumerate(cases):
            with self.subTest(medium=medium, fault=fault, options=options):
                box.kilnsim("insert", drive, medium, *options)
                if fault:
                    box.kilnsim("fault", drive, *fault)
                c = Client(box)
                self.addCleanup(c.close)
                c.data_session({f"f{number}.bin": os.urandom(3 << 20)})
                c.ok(f"setMedium {medium}")
                lines = c.order("burnSession")
                self.assertRegex(lines[-1], reply, lines)
                self.assertNotIn("HINT fixating", lines)
                if options:
                    # The room growisofs found is the capacity shown.
                    self.assertIn("HINT capacity 1200 1200 1200", lines)
                assert_left_clean(self, box, 2)
                self.assertNotEqual(box.drives()[drive][2], "written")
                c.close()
        # A fresh disc has no flaw.
        next_order_works(self, box, 0, "CD-R", {"good.txt": "good"})


class SmallMediumTest(unittest.TestCase):
    def test_session_larger_than_the_disc(self):
        box = DriveSandbox(settings=QUIET, single=True)
        self.addCleanup(box.cleanup)
        write_status_template(box)
        box.kilnsim("insert", 0, "CD-R", "--blocks", 3000)
        box.start()
        c = Client(box)
        self.addCleanup(c.close)
        c.data_session({"big.bin": os.urandom(12 << 20)})
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "ERR may not fit")
        self.assertNotRegex(box.order_log(), r" OK\n")
        assert_left_clean(self, box, 1)
        self.assertEqual(box.drives()[0][1:3], ("CD-R", "blank"))
        # What fits goes onto the same disc.
        box.kilnsim("load", 0)
        c.data_session({"small.txt": "small"})
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
        self.assertEqual(iso_file(box.disc_image(0), "/small.txt"), b"small")


class LeavingClientTest(unittest.TestCase):
    def test_client_leaving_while_writing(self):
        box, gone, data = slow_write(self, 0, "CD-R", track_started)
        gone.close()
        # A disc under the laser is finished for nobody rather than spoilt:
        # the write goes on, is logged, and then the writer is free.
        wait_until(lambda: " S OK\n" in box.order_log(), timeout=60, what="the order log entry")
        assert_left_clean(self, box, 1)
        self.assertEqual(iso_file(box.disc_image(0), "/big.bin"), data)
        next_order_works(self, box, 0, "CD-R", {"next.txt": "next"})
        self.assertEqual(box.order_log().count(" S OK\n"), 2)


class HangingBuilderTest(unittest.TestCase):
    def test_builder_that_stops_answering_times_out(self):
        # The builder hangs while the marker exists: both the size
        # measurement of a write order and an image sent to the client wait
        # for it until its time-out, side by side on the two writers.
        box = DriveSandbox(settings=QUIET)
        self.addCleanup(box.cleanup)
        write_status_template(box)
        marker = os.path.join(box.root, "hang")
        builder = box.tool("mkisofs-hanging",
                           f'[ -e {marker} ] && exec sleep 86399\n'
                           f'exec {os.path.join(box.bindir, "mkisofs-dummy")} "$@"\n')
        box.write_config({**QUIET, "mkisofsInternalPath": builder})
        box.kilnsim("insert", 0, "CD-R")
        box.kilnsim("insert", 1, "CD-R")
        box.start()
        # Only now: the start-up checks run the builder too.
        open(marker, "w").close()
        burner, imager = Client(box), Client(box)
        self.addCleanup(burner.close)
        self.addCleanup(imager.close)
        burner.data_session({"a.txt": "a"})
        imager.data_session({"b.txt": "b"})
        burner.conn.send_line("burnSession")
        burner.lines_until(lambda line: line == "HINT writer reserved")
        imager.conn.send_line("createImage")
        burned = burner.reply(timeout=200)
        imaged = imager.reply(timeout=200)
        self.assertEqual(burned[-1], "ERR mkisofs timeout")
        self.assertEqual(imaged[-1], "ERR mkisofs timeout")
        self.assertFalse(any(line.startswith("701 ") for line in imaged))
        assert_left_clean(self, box, 2)

        os.unlink(marker)
        # The failed order has opened its tray: fresh discs in both writers.
        box.kilnsim("insert", 0, "CD-R")
        box.kilnsim("insert", 1, "CD-R")
        burned = burner.order("burnSession")
        self.assertEqual(burned[-1], "OK cdrecord success", burned)
        written = [n for n, row in enumerate(box.drives()) if row[2] == "written"]
        self.assertEqual(len(written), 1, box.drives())
        self.assertEqual(iso_file(box.disc_image(written[0]), "/a.txt"), b"a")


class SlowMailTest(unittest.TestCase):
    def test_slow_error_mail_holds_back_no_other_order(self):
        # The error mail of a failed order is still on its way (the mail
        # program waits for a release) while an order on the other writer
        # ends: that order is answered and logged without waiting for it.
        box = DriveSandbox(settings={**QUIET, "eMailOnError": "ops@example.org"})
        self.addCleanup(box.cleanup)
        started, release, mailbox = (os.path.join(box.root, name) for name in ("mail-started", "release", "mailbox"))
        os.makedirs(os.path.join(box.root, "mail"))
        box.tool("mail/mail", f': > {started}\n'
                              f'i=0; while [ ! -e {release} ] && [ $i -lt 500 ]; do sleep 0.1; i=$((i+1)); done\n'
                              f'echo "$@" >> {mailbox}\ncat >> {mailbox}\n')
        box.env["PATH"] = os.path.join(box.root, "mail") + os.pathsep + box.env["PATH"]
        box.kilnsim("insert", 0, "CD-R")
        box.kilnsim("fault", 0, "opc")
        box.start()
        # Uploads wait while a writer writes: the other session is filled first.
        failing, other = Client(box), Client(box)
        self.addCleanup(failing.close)
        self.addCleanup(other.close)
        other.data_session({"b.txt": "works"})
        other.ok("setMedium DVD+R")
        failing.data_session({"a.txt": "fails"})
        failing.conn.send_line("burnSession")
        wait_until(lambda: os.path.exists(started), timeout=60, what="the error mail under way")

        box.kilnsim("insert", 1, "DVD+R")
        self.assertEqual(other.order("burnSession", timeout=30)[-1], "OK cdrecord success")
        self.assertRegex(box.order_log(), r" D OK\n")
        self.assertFalse(os.path.exists(mailbox), "the mail was sent before the other order ended")

        open(release, "w").close()
        self.assertEqual(failing.reply(timeout=60)[-1], "ERR power calibration area error")
        wait_until(lambda: os.path.exists(mailbox) and "calibration" in box.file_text(mailbox), what="the error mail")
        mail = box.file_text(mailbox).splitlines()
        self.assertEqual(mail[0], "-s CD-Writer-Error ops@example.org")
        self.assertRegex(mail[1], r" S power calibration area error$")
        logged = box.file_text(os.path.join(box.log_dir, "CDinfos")).splitlines()
        self.assertEqual([line.split()[-1] for line in logged], ["power_calibration_area_error", "OK"])


class StoppedServerTest(unittest.TestCase):
    def test_tools_of_an_order_end_with_the_server(self):
        # A builder that never ends, under an order the server is stopped
        # in the middle of: no thread is left to reap it, so the ending
        # server must stop it rather than leave it running.
        box = DriveSandbox(settings=QUIET)
        self.addCleanup(box.cleanup)
        marker = os.path.join(box.root, "hang")
        builder = box.tool("mkisofs-hanging",
                           f'[ -e {marker} ] && exec sleep 86399\n'
                           f'exec {os.path.join(box.bindir, "mkisofs-dummy")} "$@"\n')
        box.write_config({**QUIET, "mkisofsInternalPath": builder})
        box.start()
        open(marker, "w").close()
        imager = Client(box)
        self.addCleanup(imager.close)
        imager.data_session({"b.txt": "b"})
        imager.conn.send_line("createImage")
        wait_until(lambda: children_of(box.pid), what="the builder running")
        # stop() fails on any process of the server's session left behind.
        box.stop()


if __name__ == "__main__":
    unittest.main()
