"""Two clients and one writer: the second order waits in line while the
first holds the writer, is told its rank and the writer's state, may answer
or cancel while it waits, and is served once the writer is free."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))

from orderkit import Client, DriveSandbox, hints, wait_until  # noqa: E402

CANCELLED = "ERR waiting for writer cancelled"


def ranks(lines):
    return [int(line.split()[2]) for line in lines if re.match(r"^HINT rank \d+$", line)]


class TwoClientsOneWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Level 5 logs the drive's answers, among them the missing disc.
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "logLevel": 5}, single=True)
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.box.kilnsim("autoload", 0, "off")
        self.box.kilnsim("rate", 0, "unlimited")
        self.box.kilnsim("take", 0)
        self.box.kilnsim("load", 0)
        self.first, self.second = Client(self.box), Client(self.box)
        self.addCleanup(self.second.close)
        self.addCleanup(self.first.close)

    def first_holds_writer(self, files=None):
        """The first client's order reserves the writer and waits for a disc;
        the second client's order then waits in line."""
        self.first.data_session(files or {"first.txt": "first"})
        self.second.data_session({"second.txt": "second"})
        looked = self.box.log_text().count("medium not present")
        self.first.conn.send_line("burnSession")
        self.first.lines_until(lambda line: line == "HINT writer reserved")
        # The first order has looked for a disc in vain and now waits.
        wait_until(lambda: self.box.log_text().count("medium not present") > looked, what="first look for a disc")
        self.second.conn.send_line("burnSession")
        return self.second.lines_until(lambda line: line.startswith("199 "))

    def first_finishes(self):
        self.box.kilnsim("insert", 0, "CD-R")
        lines = self.first.reply(timeout=20)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)

    def test_second_waits_at_rank_one_while_first_writes_then_is_served(self):
        self.box.kilnsim("autoload", 0, "CD-R")
        self.box.kilnsim("insert", 0, "CD-R")
        # About two seconds of writing for the first order.
        self.box.kilnsim("rate", 0, 2)
        self.first.data_session({"big.bin": bytes(range(256)) * 16384})
        self.second.data_session({"second.txt": "second"})
        before = self.box.order_log().count(" S OK\n")
        self.first.conn.send_line("burnSession")
        self.first.lines_until(lambda line: line == "HINT cdrecord started")
        self.second.conn.send_line("burnSession")
        waiting = self.second.lines_until(lambda line: re.match(r"^199 1 .* writing \d+%$", line) is not None)
        self.assertEqual(ranks(waiting), [1], waiting)
        self.assertRegex(waiting[-1], r"^199 1 KILNSIM .* writing \d+%$")
        self.assertEqual(self.first.reply(timeout=20)[-1], "OK cdrecord success")
        lines = waiting + self.second.reply(timeout=20)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        # The wait ends at rank 0 without telling it; the reservation follows.
        self.assertEqual(ranks(lines), [1], lines)
        self.assertIn("writer reserved", hints(lines))
        self.assertEqual(self.box.order_log().count(" S OK\n") - before, 2)

    def test_answers_while_waiting(self):
        # (line sent while waiting, whether it ends the wait, reply that
        # follows the order's reply)
        cases = [
            ("noop", True, ["OK "]),
            ("cancel", True, []),
            ("W1 setAcceptKey2 key1", False, []),
            ("setAcceptKey2 key2", False, []),
            # Longer than a command may be: no answer, and refused whole
            # once the wait is over, its tail never read as another line.
            ("setAcceptKey2 " + "k" * 2000, True, ["ERR command line too long"]),
        ]
        self.first.data_session({"first.txt": "first"})
        self.first.conn.send_line("burnSession")
        self.first.lines_until(lambda line: line == "HINT writer reserved")
        for line, ends_wait, after in cases:
            with self.subTest(line=line[:40]):
                c = Client(self.box)
                try:
                    c.data_session({"second.txt": "second"})
                    c.conn.send_line("burnSession")
                    c.lines_until(lambda text: text.startswith("199 "))
                    c.conn.send_line(line)
                    if not ends_wait:
                        # Two more writer reports: the wait went on.
                        for _ in range(2):
                            reported = c.lines_until(lambda text: text.startswith(("199 ", "OK", "ERR")))
                            self.assertTrue(reported[-1].startswith("199 "), reported)
                        c.conn.send_line("cancel")
                    self.assertEqual(c.reply(timeout=10)[-1], CANCELLED)
                    if after:
                        self.assertEqual(c.reply(timeout=5), after)
                    # Nothing else is pending: the next command is answered alone.
                    self.assertEqual(c.command("noop"), ["OK "])
                finally:
                    c.close()
        self.assertIn("Server::filterCancel: setAcceptKey2 <key2>", self.box.log_text())
        # None of it touched the first order, which still waits for its disc.
        self.first_finishes()

    def test_lines_of_the_waiting_client_leave_the_other_order_alone(self):
        # A line addressed to the writer held by another client's order must
        # neither cancel nor change that order.
        self.first_holds_writer()
        self.second.conn.send_line("W0 setAcceptKey2 stolen")
        self.second.conn.send_line("W0 cancel")
        self.second.conn.send_line("cancel")
        # Once the wait is cancelled the two lines before it were handled.
        self.assertEqual(self.second.reply(timeout=10)[-1], CANCELLED)
        # An answer of the first client wakes its wait for a disc, which
        # looks into the writer's mailbox before it reads the answer.
        self.first.conn.send_line("setAcceptKey2 mine")
        self.box.wait_for_log(r"setAcceptKey2 <mine>|exception: reservation cancelled", timeout=15)
        self.box.kilnsim("insert", 0, "CD-R")
        lines = self.first.reply(timeout=20)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        log = self.box.log_text()
        self.assertIn("setAcceptKey2 <mine>", log)
        self.assertNotIn("setAcceptKey2 <stolen>", log)

    def test_client_leaving_the_line_lets_nothing_linger(self):
        # The waiting client disconnects; the writer serves the next order
        # right after the first without a rank for the gone one.
        self.first_holds_writer()
        self.second.close()
        self.box.wait_for_log(r"Server::waitForService cancelled")
        self.first_finishes()
        third = Client(self.box)
        try:
            self.box.kilnsim("insert", 0, "CD-R")
            third.data_session({"third.txt": "third"})
            lines = third.order("burnSession", timeout=20)
        finally:
            third.close()
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(ranks(lines), [], lines)


if __name__ == "__main__":
    unittest.main()
