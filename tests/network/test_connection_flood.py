"""A bounded flood from one address: 2,000 connections from 127.0.0.1, half
of them silent and half with an HTTP header that never ends, while a second
address (127.0.0.2) must be served in full. The daemon must not spend a
thread on connections beyond the limit per address, must not flood its log
with the refusals, and must come back to its idle thread and descriptor
counts once the flood is gone."""

import os
import resource
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from kilnsandbox import KilnSandbox, http_get  # noqa: E402

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
FLOOD = 2000
PER_ADDRESS = 20  # the default maxConnectionsPerIP
SECOND_HOST = "127.0.0.2"


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def settle(pid, want=None, timeout=40.0, quiet=1.0):
    """Threads and descriptors once they stay unchanged for `quiet` seconds
    (and, with `want`, equal it)."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        now = counts(pid)
        if now != last:
            last, since = now, time.monotonic()
        if time.monotonic() - since >= quiet and (want is None or now == want):
            return now
        if time.monotonic() >= deadline:
            return now
        time.sleep(0.05)


class ConnectionFloodTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = FLOOD + 512
        if hard != resource.RLIM_INFINITY and hard < want:
            self.skipTest(f"descriptor limit {hard} is below {want}")
        if soft != resource.RLIM_INFINITY and soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        # Short idle time: the few admitted silent connections end within the test.
        self.box = KilnSandbox(settings={"idleTimeout": 3})
        self.addCleanup(self.box.cleanup)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)
        self.box.start()
        # The start's own probe connection and the first page build settle.
        http_get(self.box.port, "/status.html", timeout=20, source=SECOND_HOST)

    def test_flood_from_one_address_leaves_another_served(self):
        pid = self.box.pid
        idle = settle(pid)
        flood = []
        try:
            peak = idle[0]
            for n in range(FLOOD):
                s = socket.create_connection(("127.0.0.1", self.box.port), timeout=10)
                flood.append(s)
                if n % 2:
                    # A request header that never ends.
                    try:
                        s.send(b"GET /status.html HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    except OSError:
                        pass  # already closed by the daemon: refused
                if n % 100 == 0:
                    peak = max(peak, counts(pid)[0])
            peak = max(peak, counts(pid)[0])
            # Every request of the second address is answered. (Its threads
            # are not counted: one may still be closing while the next
            # request is served.)
            for _ in range(20):
                status, _, _ = http_get(self.box.port, "/status.html", timeout=20, source=SECOND_HOST)
                self.assertTrue(status.startswith("HTTP/1.0 200 OK"), status)
            for _ in range(3):
                conn, greeting = self.box.command_client(source=SECOND_HOST)
                with conn:
                    self.assertEqual(greeting[-1], "OK connected", greeting)
                    self.assertEqual(conn.command("noop"), ["OK "])
                    self.assertEqual(conn.command("quit"), ["OK "])
            # No thread for a connection of the flooding address beyond its limit.
            if os.environ.get("KILN_FIGURES"):
                print(f"idle {idle}, peak threads {peak}, during the flood {counts(pid)}", file=sys.stderr)
            self.assertLessEqual(peak, idle[0] + PER_ADDRESS, (idle, peak))
            refused = self.box.log_text().count("connection from 127.0.0.1 refused")
            self.assertGreaterEqual(refused, 1)
            self.assertLessEqual(refused, 10, "refusals are summed up, not logged one by one")
        finally:
            for s in flood:
                s.close()
        self.assertEqual(settle(pid, want=idle), idle, "back to the idle thread and descriptor counts")
        # And the first address is served again.
        self.assertTrue(http_get(self.box.port, "/status.html", timeout=20)[0].startswith("HTTP/1.0 200 OK"))


if __name__ == "__main__":
    unittest.main()
