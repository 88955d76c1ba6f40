"""The daemon tells a service manager its state through the notify socket:
READY=1 once it serves, STATUS= with the writers free and busy, and a
watchdog ping from the accept loop."""

import os
import socket
import time
import unittest

from servicekit import Client, DriveSandbox, wait_until


class NotifySocket:
    """A fake service manager: a datagram socket that collects messages."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path if not path.startswith("@") else "\0" + path[1:])
        self.sock.settimeout(0.2)
        self.messages = []

    def collect(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.messages.append((time.monotonic(), data.decode()))

    def wait_for(self, predicate, timeout=20.0, what="message"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(text) for _, text in self.messages):
                return
            self.collect(0.2)
        raise AssertionError(f"{what} not received: {self.messages}")

    def close(self):
        self.sock.close()


class ServiceNotifyTest(unittest.TestCase):
    def start(self, address, watchdog_usec="400000"):
        box = DriveSandbox(settings={"ejectOnReservation": "off"})
        self.addCleanup(box.cleanup)
        path = address(box)
        manager = NotifySocket(path)
        self.addCleanup(manager.close)
        box.env["NOTIFY_SOCKET"] = path
        if watchdog_usec:
            box.env["WATCHDOG_USEC"] = watchdog_usec
        box.start()
        return box, manager

    def test_ready_status_and_watchdog_pings(self):
        box, manager = self.start(lambda b: os.path.join(b.root, "notify"))
        manager.wait_for(lambda text: "READY=1" in text, what="READY=1")
        ready = [text for _, text in manager.messages if "READY=1" in text][0]
        self.assertEqual(ready, "READY=1\nSTATUS=2 writers free, 0 busy\n")
        manager.collect(2.0)
        pings = [when for when, text in manager.messages if text == "WATCHDOG=1\n"]
        # Half the watchdog time of 0.4 s: about ten in two seconds.
        self.assertGreaterEqual(len(pings), 4, manager.messages)
        self.assertTrue(all(b - a >= 0.15 for a, b in zip(pings, pings[1:])), pings)

        # The state line follows the writers.
        c = Client(box)
        self.addCleanup(c.close)
        c.data_session({"a.txt": "a"})
        c.conn.send_line("burnSession")
        manager.wait_for(lambda text: text == "STATUS=1 writer free, 1 busy\n", what="busy status")
        c.close()
        def last_status(_):
            states = [text for _, text in manager.messages if text.startswith("STATUS=")]
            return states[-1] == "STATUS=2 writers free, 0 busy\n"
        manager.wait_for(last_status, what="free again")

    def test_abstract_socket_without_watchdog(self):
        name = f"@kiln-notify-{os.getpid()}-{time.monotonic_ns()}"
        box, manager = self.start(lambda b: name, watchdog_usec=None)
        manager.wait_for(lambda text: text.startswith("READY=1\n"), what="READY=1")
        manager.collect(1.5)
        self.assertFalse(any(text == "WATCHDOG=1\n" for _, text in manager.messages), manager.messages)

    def test_without_notify_socket_nothing_changes(self):
        box = DriveSandbox()
        self.addCleanup(box.cleanup)
        box.start()
        c = Client(box)
        self.addCleanup(c.close)
        self.assertEqual(c.greeting[-1][:2], "OK")


if __name__ == "__main__":
    unittest.main()
