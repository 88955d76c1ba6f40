"""What a web client that is slow, stalled or odd gets from the daemon's
port: every request is answered (400, 408, 413, 414 with a small page, or
the page itself), a stalled header or body is cut after its time, and a
stalled form holds up no other client."""

import resource
import socket
import threading
import time
import unittest
import urllib.parse

from test_pages import Site

from kilnsandbox import Connection, free_port, wait_answering

# Short times, so that the cuts show within a test.
SETTINGS = {"httpHeaderTimeout": 2, "httpBodyTimeout": 3, "logLevel": 2, "loginFailureDelay": 0}


def status_of(data):
    return data.split(b"\r\n", 1)[0].decode("latin-1")


class HTTPLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.status_port = free_port()
        cls.site = Site(settings={**SETTINGS, "statusPortNo": cls.status_port}).start()
        cls.box = cls.site.box
        wait_answering(cls.status_port)

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def exchange(self, data, timeout=15, port=None):
        with Connection(port or self.box.port, timeout) as conn:
            conn.send(data)
            return conn.read_all()

    def test_status_port_answers_odd_requests(self):
        cases = [
            (b"GET /status.json HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"),
            (b"GET /status.html?" + b"x" * 1100 + b" HTTP/1.0\r\n\r\n", "HTTP/1.0 414 Request-URI Too Long"),
            (b"GET /status.html\r\n\r\n", "HTTP/1.0 400 Bad Request"),
        ]
        for request, status in cases:
            with self.subTest(status):
                self.assertEqual(status_of(self.exchange(request, port=self.status_port)), status)
        self.assertIn("Status request from 127.0.0.1 refused: 414 URI too long", self.box.log_text())

    def test_odd_requests_get_an_answer(self):
        cases = [
            # A cookie another application on the same host name set.
            ("utf8Cookie", "GET /status.html HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: name=J\u00fcrgen\r\n\r\n".encode(),
             "HTTP/1.0 200 OK"),
            ("latin1Cookie", b"GET /about.html HTTP/1.1\r\nCookie: name=J\xfcrgen\r\n\r\n", "HTTP/1.0 200 OK"),
            ("uriOfTheLongestLength", b"GET /status.html?" + b"x" * (1024 - 13) + b" HTTP/1.0\r\n\r\n",
             "HTTP/1.0 200 OK"),
            ("uriTooLong", b"GET /status.html?" + b"x" * 1100 + b" HTTP/1.0\r\n\r\n",
             "HTTP/1.0 414 Request-URI Too Long"),
            ("headerWithoutColon", b"GET /status.html HTTP/1.0\r\nHost 127.0.0.1\r\n\r\n",
             "HTTP/1.0 400 Bad Request"),
            ("http09Line", b"GET /status.html\r\n\r\n", "HTTP/1.0 400 Bad Request"),
            ("formTooLong", b"POST /config/options.html HTTP/1.0\r\nContent-Length: 5000000\r\n\r\npassword=x",
             "HTTP/1.0 413 Request Entity Too Large"),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                data = self.exchange(request)
                self.assertEqual(status_of(data), status)
                _, _, body = data.partition(b"\r\n\r\n")
                if "200" in status:
                    self.assertIn(b"<html", body)
                else:
                    code, reason = status.split(" ", 2)[1:]
                    self.assertIn(f"<h1>Error {code}: {reason}</h1>".encode(), body)
                    self.assertLess(len(body), 1024)
        log = self.box.log_text()
        self.assertIn("HTTP request from 127.0.0.1 refused: 414 URI too long", log)
        self.assertIn("HTTP request from 127.0.0.1 refused: 413 body too long", log)
        self.assertNotIn("x" * 1025, log)

    def test_header_must_arrive_within_its_time(self):
        # Bytes come every half second, the header never ends.
        with Connection(self.box.port, 15) as conn:
            started = time.monotonic()
            conn.send("GET /status.html HTTP/1.0\r\n")
            data = b""
            for _ in range(20):
                try:
                    conn.send("X-Slow: y\r\n")
                except OSError:
                    break
                conn.sock.settimeout(0.5)
                try:
                    chunk = conn.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                data += chunk
                if b"</html>" in data:
                    break
            waited = time.monotonic() - started
        self.assertEqual(status_of(data), "HTTP/1.0 408 Request Timeout")
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 6)

    def test_one_byte_and_silence_is_cut(self):
        with Connection(self.box.port, 15) as conn:
            started = time.monotonic()
            conn.send("G")
            data = conn.read_all()
            waited = time.monotonic() - started
        self.assertEqual(status_of(data), "HTTP/1.0 408 Request Timeout")
        self.assertLess(waited, 6)

    def test_slow_but_steady_form_is_taken(self):
        password = self.site.password()
        body = urllib.parse.urlencode([("ejectOnReservation", "off"), ("password", password)]).encode()
        with Connection(self.box.port, 20) as conn:
            conn.send(b"POST /config/options.html HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body))
            # Longer in all than the header's and a piece's time, each piece in time.
            pieces = [body[i:i + len(body) // 4 + 1] for i in range(0, len(body), len(body) // 4 + 1)]
            for piece in pieces:
                time.sleep(1.2)
                conn.send(piece)
            data = conn.read_all()
        self.assertEqual(status_of(data), "HTTP/1.0 200 OK")
        with open(self.box.config_file) as f:
            self.assertIn("ejectOnReservation=off\n", f.read())
        self.site.post("/config/options.html", [("password", password), ("ejectOnReservation", "on")])

    def test_wrong_passwords_take_no_guard(self):
        # Several refused forms at once, each answered with the typed values.
        results = []

        def refused():
            results.append(self.site.post("/config/options.html", [("password", "wrong"), ("logLevel", "4")]))

        threads = [threading.Thread(target=refused) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        self.assertEqual(len(results), 4)
        for status, _, body in results:
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertIn('<font color="#FF0000">Invalid password', body)
            self.assertIn('name="logLevel" value="4"', body)
        with open(self.box.config_file) as f:
            self.assertNotIn("logLevel=4", f.read())
        _, _, later = self.site.get("/config/options.html")
        self.assertNotIn("Invalid password", later)


class LongStalls(unittest.TestCase):
    """Silent peers and a stalled form, with a header's and a piece's time
    long enough that a loaded machine still does every step inside them: what
    the stalled peers hold up is seen before any of them is cut."""

    HEADER_TIMEOUT = 10
    BODY_TIMEOUT = 10

    @classmethod
    def setUpClass(cls):
        cls.status_port = free_port()
        cls.site = Site(settings={**SETTINGS, "httpHeaderTimeout": cls.HEADER_TIMEOUT,
                                  "httpBodyTimeout": cls.BODY_TIMEOUT, "statusPortNo": cls.status_port}).start()
        cls.box = cls.site.box
        wait_answering(cls.status_port)

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def test_silent_peers_on_the_status_port_hold_up_nobody(self):
        per_address = 20  # the default maxConnectionsPerIP
        started = time.monotonic()
        silent = [socket.create_connection(("127.0.0.1", self.status_port), timeout=10) for _ in range(per_address)]
        try:
            # One more from the same address is closed at once, not after the header's time.
            with socket.create_connection(("127.0.0.1", self.status_port), timeout=5) as extra:
                self.assertEqual(extra.recv(1024), b"")
            # Another address is answered while every silent peer still waits.
            with Connection(self.status_port, 15, source="127.0.0.2") as conn:
                conn.send(b"GET /status.json HTTP/1.0\r\n\r\n")
                self.assertEqual(status_of(conn.read_all()), "HTTP/1.0 200 OK")
            for number, sock in enumerate(silent):
                sock.setblocking(False)
                try:
                    early = sock.recv(1024)
                except BlockingIOError:
                    continue
                self.fail(f"silent peer {number} got {early[:40]!r} after {time.monotonic() - started:.1f} s")
            # A silent peer is cut after the header's time.
            silent[0].settimeout(self.HEADER_TIMEOUT + 10)
            self.assertEqual(status_of(silent[0].recv(65536)), "HTTP/1.0 408 Request Timeout")
            self.assertGreater(time.monotonic() - started, self.HEADER_TIMEOUT - 1)
        finally:
            for sock in silent:
                sock.close()

    def test_stalled_form_holds_up_no_other_client(self):
        password = self.site.password()
        stalled = Connection(self.box.port, self.BODY_TIMEOUT + 10)
        try:
            stalled.send("POST /config/options.html HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                         "Content-Length: 100000\r\n\r\npassword=x")
            time.sleep(0.5)
            started = time.monotonic()
            # A correct form and a page while the stalled one waits for its body.
            status, _, body = self.site.post("/config/options.html", [("password", password), ("ejectOnDone", "off")])
            self.assertEqual(status, "HTTP/1.0 200 OK")
            with open(self.box.config_file) as f:
                self.assertIn("ejectOnDone=off\n", f.read())
            status, _, _ = self.site.get("/config/options.html")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            stalled.sock.setblocking(False)
            try:
                early = stalled.sock.recv(1024)
                self.fail(f"the stalled form was answered first: {early[:40]!r}")
            except BlockingIOError:
                pass
            stalled.sock.setblocking(True)
            # The stalled form is cut once a piece is overdue.
            self.assertEqual(status_of(stalled.read_all()), "HTTP/1.0 408 Request Timeout")
            self.assertGreater(time.monotonic() - started, self.BODY_TIMEOUT - 1)
        finally:
            stalled.close()
        self.site.post("/config/options.html", [("password", password), ("ejectOnDone", "on")])


class DescriptorLimit(unittest.TestCase):
    """With every descriptor the daemon may open taken, the connections it
    has are still served, and new ones are again once some have gone."""

    LIMIT = 96

    def setUp(self):
        self.site = Site(settings={"maxConnectionsPerIP": 0, "maxClientsPerIP": 0})
        self.box = self.site.box
        self.addCleanup(self.box.cleanup)
        # The daemon inherits the limit; the test itself gets its own back.
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, saved[1]))
        try:
            self.site.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)

    def test_full_descriptor_table_is_survived(self):
        # A request already under way when the table fills up.
        begun = Connection(self.box.port, 15)
        begun.send("GET /about.html HTTP/1.0\r\n")
        flood = []
        try:
            for _ in range(self.LIMIT + 20):
                try:
                    flood.append(socket.create_connection(("127.0.0.1", self.box.port), timeout=5))
                except OSError:
                    break
            time.sleep(1)
            begun.send("\r\n")
            self.assertEqual(status_of(begun.read_all()), "HTTP/1.0 200 OK")
        finally:
            begun.close()
            for conn in flood:
                conn.close()
        # Recovered by itself: new requests are served again.
        deadline = time.monotonic() + 20
        while True:
            try:
                data = self.exchange(b"GET /status.html HTTP/1.0\r\n\r\n", timeout=5)
                if status_of(data) == "HTTP/1.0 200 OK":
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the daemon did not recover")
            time.sleep(0.5)
        self.assertTrue(self.box.alive())
        self.assertIn("refused: the descriptors are running out", self.box.log_text())

    def exchange(self, data, timeout):
        with Connection(self.box.port, timeout) as conn:
            conn.send(data)
            return conn.read_all()


if __name__ == "__main__":
    unittest.main()
