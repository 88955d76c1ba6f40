"""A simulated writer whose writes fail three times in a row is taken out of
service: orders waiting only for it are told and fail, orders that can go
elsewhere are told and keep waiting, the operator gets the error mail, the
status page, document, events and metrics say so; saving the writers page
of the editor puts it back. A client that cancels counts against no writer."""

import os
import shutil
import unittest
import urllib.parse

from servicekit import (Client, DriveSandbox, EventReader, http_get, metric, metrics, status_document,
                        wait_until)

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
# Only writer 1 writes CDs this fast; writer 2 (the DVD writer) does not.
FAST = 48


class OutOfServiceTest(unittest.TestCase):
    def setUp(self):
        self.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off",
                                          "eMailOnError": "ops@example.org", "logLevel": 4,
                                          "maxOpenSessions": 10, "maxClientsPerIP": 20,
                                          # Writer 1 writes CD-R faster than writer 2 (8).
                                          "device.KILNSIMCD-RW52X-1.CD-R": FAST})
        self.addCleanup(self.box.cleanup)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)
        # The mail program is a stand-in that keeps what it is given.
        self.mail_dir = os.path.join(self.box.root, "mail")
        os.makedirs(self.mail_dir)
        self.mailbox = os.path.join(self.box.root, "mailbox")
        self.box.tool("mail/mail", f'echo "$@" >> {self.mailbox}\ncat >> {self.mailbox}\n')
        self.box.env["PATH"] = self.mail_dir + os.pathsep + self.box.env["PATH"]
        self.box.kilnsim("writefail", 0, 3)
        self.box.start()

    def client(self):
        c = Client(self.box)
        self.addCleanup(c.close)
        return c

    def writer(self, number):
        return status_document(self.box.port)["writers"][number - 1]

    def failing_order(self, c):
        self.box.kilnsim("insert", 0, "CD-R")
        c.data_session({"f.txt": "fails"})
        c.ok(f"setSpeed {FAST}")
        return c.order("burnSession")

    def post_writers_page(self, fields):
        with open(os.path.join(self.box.config_dir, "password")) as f:
            password = f.read().strip()
        body = urllib.parse.urlencode([*fields.items(), ("password", password)])
        with self.box.connect() as conn:
            conn.send(f"POST /config/writers.html HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n{body}")
            return conn.read_all().decode("utf-8", "replace")

    def test_three_write_errors_take_the_writer_out_and_the_editor_puts_it_back(self):
        port = self.box.port
        events = EventReader(port)
        self.addCleanup(events.close)
        # Writer 2 is busy with a DVD order that waits for its disc.
        dvd = self.client()
        dvd.data_session({"d.txt": "dvd"})
        dvd.ok("setMedium DVD+R")
        dvd.conn.send_line("burnSession")
        wait_until(lambda: self.writer(2)["state"] == "reserved", what="writer 2 reserved")

        a = self.client()
        for attempt in (1, 2):
            lines = self.failing_order(a)
            self.assertTrue(lines[-1].startswith("ERR "), lines)
            self.assertFalse(self.writer(1)["outOfService"])
        failure = lines[-1][4:]
        self.assertEqual(self.writer(1)["health"]["failuresInARow"], 2)
        self.assertEqual(self.writer(1)["health"]["lastFailure"]["message"], failure)

        # The third order waits for a disc; two more join the lines meanwhile.
        self.box.kilnsim("take", 0)
        a.data_session({"f.txt": "fails"})
        a.ok(f"setSpeed {FAST}")
        a.conn.send_line("burnSession")
        wait_until(lambda: self.writer(1)["state"] == "reserved", what="writer 1 reserved")
        only_one = self.client()
        only_one.data_session({"o.txt": "only writer 1 will do"})
        only_one.ok(f"setSpeed {FAST}")
        only_one.conn.send_line("burnSession")
        either = self.client()
        either.data_session({"e.txt": "either writer"})
        either.conn.send_line("burnSession")
        wait_until(lambda: sum(len(q["waiting"]) for q in status_document(port)["queues"]) == 3,
                   what="two orders in line")
        self.box.kilnsim("insert", 0, "CD-R")
        self.assertTrue(a.reply(timeout=60)[-1].startswith("ERR "))

        wait_until(lambda: self.writer(1)["outOfService"], what="writer 1 out of service")
        writer = self.writer(1)
        self.assertEqual(writer["state"], "out of service")
        self.assertIn("3 failures in a row", writer["outOfServiceReason"])
        self.assertIn(failure, writer["outOfServiceReason"])
        self.assertEqual(writer["health"]["failed"], 3)

        # The order that only writer 1 could serve is told and ends.
        lines = only_one.reply(timeout=30)
        self.assertIn("INFO writer 1 is out of service; no other writer can serve this order", lines)
        self.assertEqual(lines[-1], "ERR writer 1 is out of service; no other writer can serve this order")
        # The other keeps waiting, now for writer 2 alone.
        lines = either.conn.read_lines_until(lambda line: line.startswith("INFO writer 1"), timeout=30)
        self.assertEqual(lines[-1], "INFO writer 1 is out of service; waiting for another writer")
        self.assertEqual([len(q["waiting"]) for q in status_document(port)["queues"]], [0, 1])
        # A new order for it is refused at once.
        late = self.client()
        late.data_session({"l.txt": "late"})
        late.ok(f"setSpeed {FAST}")
        self.assertEqual(late.order("burnSession")[-1], f"ERR No {FAST}x CD-R writer available!")

        counted, _ = metrics(port)
        self.assertEqual(metric(counted, "kiln_writer_out_of_service", writer="1"), 1)
        self.assertEqual(metric(counted, "kiln_writers", state="out of service"), 1)
        self.assertEqual(metric(counted, "kiln_writer_discs_failed_total", writer="1"), 3)
        _, _, page = http_get(port, "/status.html")
        self.assertIn("out of service: 3 failures in a row", page.decode("utf-8"))
        wait_until(lambda: os.path.exists(self.mailbox) and "out of service" in open(self.mailbox).read(),
                   what="error mail")
        with open(self.mailbox) as f:
            mail = f.read()
        self.assertIn("-s CD-Writer-Error ops@example.org", mail)
        self.assertIn("writer 1 out of service: 3 failures in a row", mail)
        wait_until(lambda: any(d["writer"] == 1 and d["outOfService"] for d, _ in events.named("writer")),
                   what="out-of-service event")

        # The operator saves the writers page: writer 1 is back.
        self.assertIn("200 OK", self.post_writers_page({"outOfServiceFailures": "3"}).split("\r\n")[0])
        wait_until(lambda: not self.writer(1)["outOfService"], what="writer 1 back")
        self.assertEqual(self.writer(1)["state"], "free")
        self.assertEqual(self.writer(1)["health"]["failuresInARow"], 0)
        self.assertIn("writer 1 back in service", self.box.log_text())
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client()
        c.data_session({"ok.txt": "works again"})
        c.ok(f"setSpeed {FAST}")
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
        self.assertEqual(self.writer(1)["health"]["written"], 1)

        # With every client gone the form's reload runs and is told.
        for conn in (dvd, either, late, c, only_one, a):
            conn.close()
        self.post_writers_page({"outOfServiceFailures": "3"})
        wait_until(lambda: events.named("reload"), what="reload event")
        self.assertIsNone(events.named("reload")[-1][0]["error"])

    def test_cancelled_orders_count_against_no_writer(self):
        self.box.kilnsim("writefail", 0, 0)
        c = self.client()
        for attempt in range(4):
            c.data_session({"c.txt": "cancelled"})
            c.ok(f"setSpeed {FAST}")
            c.conn.send_line("burnSession")
            c.lines_until(lambda line: line == "HINT writer reserved")
            c.conn.send_line("cancel")
            self.assertTrue(c.reply(timeout=30)[-1].startswith("ERR "))
        writer = self.writer(1)
        self.assertFalse(writer["outOfService"])
        self.assertEqual((writer["health"]["failed"], writer["health"]["failuresInARow"]), (0, 0))


if __name__ == "__main__":
    unittest.main()
