"""The status document, the metrics and the event stream during a two-copy
order on two simulated writers, checked against what the order did; and the
strings clients control, escaped."""

import unittest

from servicekit import (Client, DriveSandbox, EventReader, http_get, metric, metrics, status_document,
                        wait_answering, wait_until)

HOSTILE = '<script>"x"&\\y</script>\x01'


class TwoCopyOrderTest(unittest.TestCase):
    def setUp(self):
        self.box = DriveSandbox(settings={"showUsers": "on", "askForProjectInfo": "on",
                                          "ejectOnReservation": "off", "logLevel": 4})
        self.addCleanup(self.box.cleanup)
        self.box.add_account("bob", "secret")
        self.box.add_account("eve", "secret")
        self.box.kilnsim("rate", "all", 1)
        self.box.start()

    def client(self, user):
        c = Client(self.box)
        self.addCleanup(c.close)
        c.ok("setProtocol 4")
        c.ok(f"login {user} secret")
        return c

    def writers(self):
        return status_document(self.box.port)["writers"]

    def test_document_follows_the_order(self):
        port = self.box.port
        before = status_document(port)
        self.assertEqual(before["server"]["name"], "Kilnserver")
        self.assertTrue(before["server"]["simulation"])
        self.assertIsNone(before["server"]["configurationError"])
        self.assertEqual([w["state"] for w in before["writers"]], ["free", "free"])
        self.assertEqual(before["history"], [])
        counted, _ = metrics(port)
        self.assertEqual(metric(counted, "kiln_writers", state="free"), 2)
        self.assertEqual(metric(counted, "kiln_orders_total", kind="S", result="ok"), 0)

        events = EventReader(port)
        self.addCleanup(events.close)
        wait_until(lambda: events.head, what="event stream answered")
        self.assertIn(b"Content-Type: text/event-stream", events.head)

        bob = self.client("bob")
        bob.data_session({"big.bin": b"b" * (3 << 20)})
        bob.ok("setCopies 2")
        label = HOSTILE.replace(" ", "_").replace("\x01", "")
        bob.ok(f"setProjectInfo from to {label} contents")
        bob.conn.send_line("burnSession")
        # No disc yet: both writers are reserved for bob.
        wait_until(lambda: [w["state"] for w in self.writers()] == ["reserved", "reserved"],
                   what="both writers reserved")
        for w in self.writers():
            self.assertEqual(w["reservedBy"], "bob")
            self.assertRegex(w["timeLeft"], r"^\d\d:\d\d:\d\d$")
            self.assertIsNone(w["percent"])

        # A second order waits in both lines.
        eve = self.client("eve")
        eve.data_session({"e.txt": "eve"})
        eve.conn.send_line("burnSession")
        wait_until(lambda: all(q["waiting"] for q in status_document(port)["queues"]), what="eve in line")
        document = status_document(port)
        for queue in document["queues"]:
            self.assertEqual(len(queue["waiting"]), 1, queue)
            waiting = queue["waiting"][0]
            self.assertEqual((waiting["position"], waiting["user"], waiting["medium"], waiting["copies"]),
                             (1, "eve", "CD-R", 1))
            self.assertGreater(waiting["since"], 0)
        self.assertEqual(document["connections"]["open"], 2)
        self.assertEqual([(w["user"], w["writers"], w["position"]) for w in document["waiting"]],
                         [("eve", [1, 2], 1)])
        waiting, _ = metrics(port)
        self.assertEqual(metric(waiting, "kiln_writers", state="reserved"), 2)
        self.assertEqual([metric(waiting, "kiln_queue_length", writer=str(n)) for n in (1, 2)], [1, 1])
        self.assertEqual(metric(waiting, "kiln_uploaded_files_total"), 2)
        self.assertEqual(metric(waiting, "kiln_uploaded_bytes_total"), (3 << 20) + 3)
        self.assertEqual(metric(waiting, "kiln_connections_open"), 2)

        for drive in (0, 1):
            self.box.kilnsim("insert", drive, "CD-R")
        wait_until(lambda: any(w["state"] == "writing" and w["percent"] is not None for w in self.writers()),
                   timeout=30, what="a writer writing")
        writing = [w for w in self.writers() if w["state"] == "writing"][0]
        self.assertEqual(writing["step"], "writing (cdrecord)")
        self.assertEqual(writing["medium"], "CD-R")
        self.assertEqual(writing["reservedBy"], "bob")
        self.assertTrue(0 <= writing["percent"] <= 100)
        self.assertEqual(writing["percentLeft"], 100 - writing["percent"])

        lines = bob.reply(timeout=90)
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        # eve's order takes a writer and waits for a disc; she leaves.
        eve.close()
        wait_until(lambda: [w["state"] for w in self.writers()] == ["free", "free"], timeout=30,
                   what="writers free again")

        after = status_document(port)
        ours = [h for h in after["history"] if h["user"] == "bob"]
        self.assertEqual(len(ours), 2, after["history"])
        for entry in ours:
            self.assertEqual((entry["kind"], entry["result"]), ("S", "OK"))
            self.assertEqual(entry["project"], HOSTILE.replace("\x01", ""))
            self.assertGreaterEqual(entry["kilobytes"], 3 << 10)
        self.assertGreaterEqual(after["statistics"]["ordersSinceStart"], 2)
        self.assertEqual(sum(w["health"]["written"] for w in after["writers"]), 2)
        self.assertEqual([w["health"]["failed"] for w in after["writers"]], [0, 0])
        self.assertEqual(after["queues"], [{"writer": 1, "waiting": []}, {"writer": 2, "waiting": []}])

        done, text = metrics(port)
        self.assertEqual(metric(done, "kiln_orders_total", kind="S", result="ok"), 2)
        self.assertEqual(sum(metric(done, "kiln_writer_discs_written_total", writer=str(n)) for n in (1, 2)), 2)
        self.assertEqual(metric(done, "kiln_writer_discs_failed_total", writer="1"), 0)
        self.assertGreaterEqual(metric(done, "kiln_written_bytes_total"), 2 * (3 << 20))
        self.assertEqual(sum(metric(done, "kiln_writer_bytes_written_total", writer=str(n)) for n in (1, 2)),
                         metric(done, "kiln_written_bytes_total"))
        self.assertEqual(metric(done, "kiln_build_info", name="Kilnserver", version=after["server"]["version"]), 1)
        self.assertGreater(metric(done, "kiln_spool_free_bytes"), 0)
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                self.assertIn(line.split()[3], ("counter", "gauge"), line)
        wait_until(lambda: len([d for d, _ in events.named("finished") if d["user"] == "bob"]) == 2,
                   what="two finished events")
        finished = [d for d, _ in events.named("finished") if d["user"] == "bob"]
        self.assertEqual([(d["kind"], d["result"]) for d in finished], [("S", "OK"), ("S", "OK")])
        self.assertEqual([d["number"] for d in finished], [h["number"] for h in reversed(ours)])
        started = [d for d, _ in events.named("started") if d["user"] == "bob"]
        self.assertEqual(sorted(d["writer"] for d in started), [1, 2])
        self.assertGreaterEqual(len([d for d, _ in events.named("disc") if d["user"] == "bob"]), 2)
        queued = [d for d, _ in events.named("queued") if d["user"] == "eve"]
        self.assertEqual(len(queued), 1, events.named("queued"))
        self.assertEqual((queued[0]["writers"], queued[0]["medium"], queued[0]["copies"]), ([1, 2], "CD-R", 1))
        def last_state(writer):
            updates = [d for d, _ in events.named("writer") if d["writer"] == writer]
            return updates[-1]["state"] if updates else None
        wait_until(lambda: last_state(1) == last_state(2) == "free", what="free writers told")
        for writer in (1, 2):
            updates = [(d, when) for d, when in events.named("writer") if d["writer"] == writer]
            writing = [(d["percent"], when) for d, when in updates if d["state"] == "writing"]
            self.assertTrue(writing, updates)
            percents = [p for p, _ in writing]
            self.assertEqual(percents, sorted(percents))
            # Percent alone moves at most once a second (with slack for the reader).
            span = writing[-1][1] - writing[0][1]
            self.assertLessEqual(len(writing), span + 3, writing)

        # The order counters come back from the order log after a restart.
        self.box.stop()
        self.box.start()
        again, _ = metrics(port)
        self.assertEqual(metric(again, "kiln_orders_total", kind="S", result="ok"), 2)
        self.assertEqual(metric(again, "kiln_written_bytes_total"), metric(done, "kiln_written_bytes_total"))

    def test_users_hidden_without_show_users_and_no_secrets(self):
        self.box.stop()
        self.box.write_config({"showUsers": "off", "password": "topsecret", "ejectOnReservation": "off"})
        self.box.start()
        bob = self.client("bob")
        bob.data_session({"a.txt": "a"})
        bob.conn.send_line("burnSession")
        wait_until(lambda: "reserved" in [w["state"] for w in self.writers()], what="a writer reserved")
        status, headers, body = http_get(self.box.port, "/status.json")
        self.assertNotIn(b"bob", body)
        self.assertNotIn(b"topsecret", body)
        self.assertEqual([w["reservedBy"] for w in self.writers()], [None, None])


class StatusPortTest(unittest.TestCase):
    def test_status_port_serves_the_document(self):
        from kilnsandbox import free_port
        status_port = free_port()
        box = DriveSandbox(settings={"statusPortNo": status_port})
        self.addCleanup(box.cleanup)
        box.start()
        wait_answering(status_port)
        self.assertEqual(status_document(status_port)["writers"], status_document(box.port)["writers"])
        # The page itself still goes on to the main port.
        status, headers, _ = http_get(status_port, "/status.html")
        self.assertIn(" 301 ", status)
        self.assertEqual(headers["location"], f"http://127.0.0.1:{box.port}/status.html")



if __name__ == "__main__":
    unittest.main()


class SlowListenerTest(unittest.TestCase):
    def test_a_listener_that_never_reads_holds_up_nothing(self):
        import socket
        box = DriveSandbox(settings={"ejectOnReservation": "off"})
        self.addCleanup(box.cleanup)
        box.kilnsim("autoload", 0, "CD-R")
        box.kilnsim("insert", 0, "CD-R")
        box.start()
        # A listener with a tiny receive buffer that never reads a byte.
        idle = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        idle.connect(("127.0.0.1", box.port))
        self.addCleanup(idle.close)
        idle.sendall(b"GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        c = Client(box)
        self.addCleanup(c.close)
        for n in range(3):
            c.data_session({f"n{n}.txt": "x" * 100000})
            self.assertEqual(c.order("burnSession", timeout=60)[-1], "OK cdrecord success")
        self.assertEqual(len(status_document(box.port)["history"]), 3)
        # A second listener that reads gets the stream as usual meanwhile.
        events = EventReader(box.port)
        self.addCleanup(events.close)
        c.data_session({"last.txt": "last"})
        self.assertEqual(c.order("burnSession", timeout=60)[-1], "OK cdrecord success")
        wait_until(lambda: events.named("finished"), what="finished event for the reading listener")
