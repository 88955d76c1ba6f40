"""The web side under concurrent load: many browsers fetching pages while
configuration forms are posted and command clients come and go. Every
answer must arrive whole, every form must be applied exactly once, and the
daemon must return to its idle thread and descriptor counts afterwards."""

import os
import re
import shutil
import socket
import threading
import time
import unittest
import urllib.parse

from kilnsandbox import KilnSandbox, parse_log, parse_response

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")
# Static files: a small one and one that takes several writes.
STATIC = {"/bench5k.txt": bytes((32 + i * 7 % 95) for i in range(5 * 1024)),
          "/big.bin": bytes(i * 31 % 251 for i in range(200 * 1024 + 7))}
BROWSERS = 64
LOAD_SECONDS = 6.0
POSTS_PER_POSTER = 12
COMMAND_CLIENTS = 4
COMMAND_PERIOD = 0.6
# The two text settings the posters change, both shown on pages: the value
# template, how the active value shows, how the default shows, and what
# follows the value's stem wherever it shows (form fields included).
POSTERS = {
    "logoURL": ("http://logo.example/{}.png", r'<img align="right" src="http://logo\.example/(\d+)\.png"',
                'penguin.png" alt="Logo">', r'http://logo\.example/([^"<> ]*)', r"\d+\.png"),
    "CSSFile": ("/kilnstyle{}.css", r'href="/kilnstyle(\d+)\.css"', 'href="/default.css"',
                r'/kilnstyle([^"<> ]*)', r"\d+\.css"),
}
PAGES = ["/status.html", "/about.html", "/bench5k.txt", "/config/options.html", "/big.bin"]


def request(port, text, timeout=30.0):
    """Sends one request and returns everything up to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(text.encode("latin-1"))
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def parse(data):
    """(status line, headers dict, body bytes) of a whole response."""
    if b"\r\n\r\n" not in data:
        raise AssertionError(f"no end of header in {data[:200]!r}")
    return parse_response(data)


def log_count(log, text):
    """How often the log holds the entry `text`, entries folded into a
    "repeated N times" line included."""
    total = 0
    last = None
    for line in log.splitlines():
        folded = re.fullmatch(r"repeated (\d+) times?", line.strip())
        if folded:
            if last == text:
                total += int(folded.group(1))
            continue
        entry = parse_log(line)
        if entry:
            last = entry[0][1]
            total += last == text
    return total


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class WebLoadTest(unittest.TestCase):
    def setUp(self):
        # logLevel 2: the log names every configuration form ("POST ...").
        self.box = KilnSandbox(settings={"logLevel": 2, "maxOpenConnections": 100,
                                         # All clients come from one address.
                                         "maxConnectionsPerIP": 0, "maxClientsPerIP": 0})
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)
        for name, data in STATIC.items():
            with open(self.box.http_dir + name, "wb") as f:
                f.write(data)
        try:
            self.box.start()
        except BaseException:
            self.box.cleanup()
            raise
        with open(os.path.join(self.box.config_dir, "password")) as f:
            self.secret = f.read().strip()
        self.failures = []
        self.failures_lock = threading.Lock()

    def tearDown(self):
        self.box.cleanup()

    def fail_later(self, text):
        with self.failures_lock:
            if len(self.failures) < 20:
                self.failures.append(text)

    def get(self, path):
        return parse(request(self.box.port, f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))

    def post(self, path, fields):
        body = urllib.parse.urlencode(fields)
        return parse(request(self.box.port, f"POST {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                            f"Content-Length: {len(body)}\r\n\r\n{body}"))

    def check_page(self, path, status, headers, body):
        """A whole, well-formed answer; returns the text of an HTML page."""
        if status != "HTTP/1.0 200 OK":
            raise AssertionError(f"{path}: {status}")
        if headers.get("content-length") != str(len(body)):
            raise AssertionError(f"{path}: Content-Length {headers.get('content-length')} for {len(body)} bytes")
        if path in STATIC:
            if body != STATIC[path]:
                raise AssertionError(f"{path}: other bytes than the file holds")
            return None
        text = body.decode("utf-8", "replace")
        if not text.rstrip().endswith("</html>") or "Kilnserver" not in text:
            raise AssertionError(f"{path}: not a whole page: ...{text[-120:]!r}")
        # A setting read while a reload replaces it must still be one that
        # was set, never a mixture.
        for key, (_, _, _, occurrence, whole) in POSTERS.items():
            for value in re.findall(occurrence, text):
                if not re.fullmatch(whole, value):
                    raise AssertionError(f"{path}: a broken {key} value {value!r} in the page")
        return text

    def browse(self, index, stop):
        # What one browser sees of a setting only moves forward: a reload
        # that read a half-written file would bring back the default or an
        # older value.
        seen = {key: 0 for key in POSTERS}
        n = index
        while not stop.is_set():
            path = PAGES[n % len(PAGES)]
            n += 1
            try:
                text = self.check_page(path, *self.get(path))
                for key, (_, active, default, *_) in POSTERS.items():
                    if text is None:
                        break
                    shown = re.search(active, text)
                    if shown:
                        if int(shown.group(1)) < seen[key]:
                            raise AssertionError(f"{path}: {key} {shown.group(1)} after {seen[key]}")
                        seen[key] = int(shown.group(1))
                    elif seen[key] and default in text:
                        raise AssertionError(f"{path}: {key} back at its default after {seen[key]}")
                with self.failures_lock:
                    self.fetched += 1
            except (AssertionError, OSError) as e:
                self.fail_later(f"browser {index}: {e}")

    def poster(self, key, applied):
        template = POSTERS[key][0]
        for n in range(1, POSTS_PER_POSTER + 1):
            value = template.format(n)
            try:
                status, headers, body = self.post("/config/options.html", [(key, value), ("password", self.secret)])
                text = self.check_page("/config/options.html", status, headers, body)
                shown = re.findall(rf'name="{key}" value="([^"]*)"', text)
                if shown != [value]:
                    raise AssertionError(f"{key}: the answer to {value} shows {shown}")
                # The file is not read here: the other poster may be
                # rewriting it right now.
                applied.append(value)
            except (AssertionError, OSError) as e:
                self.fail_later(f"poster {key}: {e}")
            time.sleep(0.05)

    def commander(self, index, stop):
        # All command clients keep to one clock: connected in the first half
        # of each period, gone in the second, so that forms meet both a
        # deferred reload (run when the last client leaves) and an
        # immediate one.
        while not stop.is_set():
            phase = (time.monotonic() - self.epoch) % COMMAND_PERIOD
            if phase >= COMMAND_PERIOD / 2:
                time.sleep(COMMAND_PERIOD - phase)
                continue
            try:
                conn, greeting = self.box.command_client(timeout=20)
                with conn:
                    if not greeting or not greeting[-1].startswith("OK"):
                        raise AssertionError(f"greeting {greeting}")
                    time.sleep(max(0.0, COMMAND_PERIOD / 2 - phase - 0.02 * index))
            except (AssertionError, OSError) as e:
                self.fail_later(f"command client {index}: {e}")

    def wait_idle(self, baseline, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            now = counts(self.box.pid)
            if now[0] <= baseline[0] and now[1] <= baseline[1]:
                return now
            if time.monotonic() > deadline:
                return now
            time.sleep(0.05)

    def test_pages_forms_and_command_clients_at_once(self):
        # Warm up once (caches, the first reload's files), then take the
        # idle counts.
        for path in PAGES:
            self.check_page(path, *self.get(path))
        time.sleep(0.3)
        baseline = counts(self.box.pid)
        reloads_before = self.box.log_text().count("Config::reload() started")

        self.fetched = 0
        self.epoch = time.monotonic()
        stop = threading.Event()
        applied = {key: [] for key in POSTERS}
        threads = [threading.Thread(target=self.browse, args=(i, stop)) for i in range(BROWSERS)]
        threads += [threading.Thread(target=self.commander, args=(i, stop)) for i in range(COMMAND_CLIENTS)]
        posters = [threading.Thread(target=self.poster, args=(key, applied[key])) for key in POSTERS]
        for thread in threads + posters:
            thread.start()
        started = time.monotonic()
        for thread in posters:
            thread.join(timeout=60)
        # Browsers go on for a while after the last form.
        time.sleep(max(0.0, LOAD_SECONDS - (time.monotonic() - started)))
        stop.set()
        for thread in threads:
            thread.join(timeout=60)
        self.assertFalse(any(t.is_alive() for t in threads + posters), "a client hangs")
        self.maxDiff = None
        self.assertEqual(self.failures, [])
        self.assertGreater(self.fetched, BROWSERS)

        # Every form applied once, in order; the last values are in the file.
        for key, (template, *_) in POSTERS.items():
            self.assertEqual(applied[key], [template.format(n) for n in range(1, POSTS_PER_POSTER + 1)])
        with open(self.box.config_file) as f:
            config = f.read()
        for key, (template, *_) in POSTERS.items():
            self.assertEqual(re.findall(rf"^{key}=(.*)$", config, re.M), [template.format(POSTS_PER_POSTER)])
        self.assertEqual(log_count(self.box.log_text(), "POST /config/options.html"), POSTS_PER_POSTER * len(POSTERS))

        # The deferred reload runs in the thread of the last command client
        # to leave, so back at the idle counts it has finished; then every
        # page shows the last values.
        threads_now, fds_now = self.wait_idle(baseline)
        self.assertLessEqual(threads_now, baseline[0], "connection threads left running")
        self.assertLessEqual(fds_now, baseline[1], "descriptors left open")
        text = self.check_page("/status.html", *self.get("/status.html"))
        self.assertNotIn("Reload config pending", text)
        reloads = self.box.log_text().count("Config::reload() started") - reloads_before
        self.assertGreaterEqual(reloads, 1)
        self.assertLessEqual(reloads, POSTS_PER_POSTER * len(POSTERS))
        for key, (_, pattern, *_) in POSTERS.items():
            self.assertEqual(re.findall(pattern, text), [str(POSTS_PER_POSTER)], key)


if __name__ == "__main__":
    unittest.main()
