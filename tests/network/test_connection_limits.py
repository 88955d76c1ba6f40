"""Connections per peer address and idle command connections.

The attack beside the legitimate use: one address holding its limit while a
second loopback address (127.0.0.2) is still admitted; an idle command client
closed after the (short, test) idle time while clients that wait in a writer
queue, wait for a disc, or upload slowly are left alone.
"""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))

from kilnsandbox import KilnSandbox  # noqa: E402
from orderkit import Client, DriveSandbox, wait_until  # noqa: E402

SECOND_HOST = "127.0.0.2"


def http_status(port, source=None, path="/status.html"):
    """The status line of a GET request (the sandbox has no pages: any
    answer shows the request was served)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def closed_at_once(conn, within=2.0):
    """True when the daemon closes the connection without a byte."""
    conn.sock.settimeout(within)
    try:
        return conn.sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class PerAddressLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = KilnSandbox(settings={"maxOpenConnections": 10, "maxClientsPerIP": 2,
                                        "maxConnectionsPerIP": 4, "logLevel": 2})
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        # Connections of the test before must have given their slots back:
        # only the daemon's main thread is left then.
        wait_until(lambda: len(os.listdir(f"/proc/{self.box.pid}/task")) == 1, what="daemon idle")

    def connections_of(self, count, **kw):
        conns = [self.box.connect(**kw) for _ in range(count)]
        for conn in conns:
            self.addCleanup(conn.close)
        return conns

    def test_command_slots_per_address(self):
        held = []
        for _ in range(2):
            conn, greeting = self.box.command_client()
            self.addCleanup(conn.close)
            self.assertEqual(greeting[-1], "OK connected", greeting)
            held.append(conn)
        conn, greeting = self.box.command_client()
        self.addCleanup(conn.close)
        self.assertEqual(greeting[-1], "ERR 2 connections (the maximum) from your address are already open")
        # Another host is admitted while the first holds its limit.
        other, greeting = self.box.command_client(source=SECOND_HOST)
        self.addCleanup(other.close)
        self.assertEqual(greeting[-1], "OK connected", greeting)
        self.assertEqual(other.command("noop")[-1], "OK ")
        # A slot given back is free again.
        held[0].command("quit")
        held[0].close()
        def admitted():
            conn, greeting = self.box.command_client()
            conn.close()
            return greeting[-1] == "OK connected"
        wait_until(admitted, what="slot given back")

    def test_silent_connections_per_address_refused_before_a_thread(self):
        # Four silent connections sit in their first wait, one thread each.
        silent = self.connections_of(4)
        # All four must hold their slots before the extra ones arrive: on a
        # busy machine the daemon may not have accepted them yet.
        wait_until(lambda: len(os.listdir(f"/proc/{self.box.pid}/task")) == 5, what="four connection threads")
        extra = self.connections_of(3)
        for conn in extra:
            self.assertTrue(closed_at_once(conn), "a connection over the limit is closed at once")
        # The second host gets its pages and its command connection.
        self.assertRegex(http_status(self.box.port, SECOND_HOST), r"^HTTP/1\.[01] \d{3} ")
        conn, greeting = self.box.command_client(source=SECOND_HOST)
        self.addCleanup(conn.close)
        self.assertEqual(greeting[-1], "OK connected", greeting)
        self.box.wait_for_log(r"connection from 127\.0\.0\.1 refused: 4 connections \(the maximum per address\)")
        # Once the silent ones are gone, the first host is served again.
        for conn in silent:
            conn.close()
        wait_until(lambda: http_status(self.box.port).startswith("HTTP/1."), what="first host served again")


class IdleConnectionTest(unittest.TestCase):
    IDLE = 2

    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"idleTimeout": cls.IDLE, "ejectOnReservation": "off", "logLevel": 5},
                               single=True)
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def client(self):
        client = Client(self.box)
        self.addCleanup(client.close)
        return client

    def assert_closed_for_idleness(self, client, within):
        lines = client.conn.read_lines_until(lambda line: False, timeout=within)
        self.assertEqual(lines, [f"INFO idle for {self.IDLE} seconds: connection closed"])

    def test_idle_client_closed_busy_client_kept(self):
        idle, busy = self.client(), self.client()
        deadline = time.monotonic() + 2.5 * self.IDLE
        while time.monotonic() < deadline:
            self.assertEqual(busy.command("noop")[-1], "OK ")
            time.sleep(self.IDLE / 3)
        self.assert_closed_for_idleness(idle, within=self.IDLE)
        self.assertEqual(busy.command("noop")[-1], "OK ")
        self.box.wait_for_log(r"from 127\.0\.0\.1 closed: idle for 2 seconds")

    def test_waiting_for_disc_and_in_writer_queue_not_closed(self):
        self.box.kilnsim("autoload", 0, "off")
        self.box.kilnsim("take", 0)
        self.box.kilnsim("load", 0)
        first, second = self.client(), self.client()
        first.data_session({"first.txt": "first"})
        second.data_session({"second.txt": "second"})
        looked = self.box.log_text().count("medium not present")
        first.conn.send_line("burnSession")
        first.lines_until(lambda line: line == "HINT writer reserved")
        wait_until(lambda: self.box.log_text().count("medium not present") > looked, what="a look for a disc")
        second.conn.send_line("burnSession")
        second.lines_until(lambda line: line.startswith("199 "))
        # Several idle times in line and waiting for a disc.
        time.sleep(4 * self.IDLE)
        self.box.kilnsim("insert", 0, "CD-R")
        self.assertEqual(first.reply(timeout=30)[-1], "OK cdrecord success")
        self.box.kilnsim("insert", 0, "CD-R")
        self.assertEqual(second.reply(timeout=30)[-1], "OK cdrecord success")
        self.assertNotIn("seconds: connection closed", self.box.log_text().split("burnSession")[-1])

    def test_slow_upload_not_cut(self):
        client = self.client()
        client.ok("newSession")
        # One file sent in pieces over three idle times.
        data = b"x" * 3000
        client.conn.send_line(f"putFile slow.txt {len(data)} 644 1000000000")
        for start in range(0, len(data), 500):
            client.conn.send(data[start:start + 500])
            time.sleep(self.IDLE / 2)
        self.assertTrue(client.conn.read_reply()[-1].startswith("OK"))
        # An upload in pieces with pauses between its commands.
        client.ok("putFileStart pieces.txt")
        for _ in range(2):
            time.sleep(1.5 * self.IDLE)
            client.conn.send_line("putFileContinue 4")
            client.conn.send(b"abcd")
            self.assertTrue(client.conn.read_reply()[-1].startswith("OK"))
        time.sleep(1.5 * self.IDLE)
        client.ok("putFileEnd 644 1000000000")
        # Once the upload is done, idleness counts again.
        self.assert_closed_for_idleness(client, within=2 * self.IDLE)


if __name__ == "__main__":
    unittest.main()
