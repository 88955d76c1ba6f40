"""The web side of the daemon's port, seen from a client."""

import os
import time
import unittest
from email.utils import formatdate

from kilnsandbox import SandboxTestCase, write_file

SERVER_LINES = b"Server: Kilnserver/2.6.91b\r\nConnection: close\r\n"


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body


class WebTest(SandboxTestCase):
    @classmethod
    def prepare(cls, web):
        write_file(os.path.join(web, "hello"), b"hello\n", modified=784111777)
        write_file(os.path.join(web, "page.html"), b"<html>page</html>\n", modified=784111777)
        write_file(os.path.join(web, "sub", "index.html"), b"<html>sub</html>\n", modified=784111777)
        os.symlink(cls.box.config_file, os.path.join(web, "leak"))

    def request(self, text):
        with self.box.connect() as conn:
            conn.send(text)
            return conn.read_all()

    def test_file_with_exact_headers(self):
        data = self.request("GET /hello HTTP/1.0\r\nHost: localhost\r\n\r\n")
        self.assertEqual(data, b"HTTP/1.0 200 OK\r\n" + SERVER_LINES +
                         b"Content-Length: 6\r\nContent-Type: text/plain\r\n"
                         b"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nhello\n")

    def test_head_has_no_body(self):
        status, headers, body = split_response(self.request("HEAD /page.html HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertIn(b"Content-Length: 28", headers)  # with the language in <html>
        self.assertIn(b"Content-Type: text/html; charset=utf-8", headers)
        self.assertEqual(body, b"")

    def test_not_modified(self):
        since = formatdate(784111777, usegmt=True)
        data = self.request(f"GET /hello HTTP/1.0\r\nIf-Modified-Since: {since}\r\n\r\n")
        self.assertEqual(data, b"HTTP/1.0 304 Not Modified\r\n" + SERVER_LINES + b"\r\n")

    def test_directory_redirect_and_index(self):
        status, headers, _ = split_response(self.request("GET /sub HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, b"HTTP/1.0 301 Moved Permanently")
        self.assertEqual(headers[0], b"Location: /sub/")
        _, _, body = split_response(self.request("GET /sub/ HTTP/1.0\r\n\r\n"))
        self.assertEqual(body, b'<html lang="en">sub</html>\n')

    def test_paths_never_leave_the_web_directory(self):
        for path in ("/../config/config", "/%2e%2e/config/config", "/sub/%2E./../config/config", "/leak"):
            with self.subTest(path=path):
                status, _, body = split_response(self.request(f"GET {path} HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 404 Not Found")
                self.assertIn(b"<h1>Error 404: Not Found</h1>", body)
                self.assertNotIn(b"portNo", body)

    def test_other_methods_are_not_implemented(self):
        status, _, body = split_response(self.request("DELETE /hello HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, b"HTTP/1.0 501 Not Implemented")
        self.assertIn(b"<h1>Error 501: Not Implemented</h1>", body)

    def test_access_log_line(self):
        self.request("GET /hello?x=1 HTTP/1.0\r\n\r\n")
        self.box.wait_for_log(r'\S+ - - \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "GET /hello\?x=1 HTTP/1\.0" 200 6')

    def test_command_keyword_in_any_case_starts_the_protocol(self):
        with self.box.connect() as conn:
            start = time.monotonic()
            conn.send("kilnP\r\n")
            first = conn.read_line(timeout=5)
            self.assertLess(time.monotonic() - start, 5)
            self.assertIsNotNone(first)
            self.assertIn("Kilnserver", first)
            self.assertFalse(first.startswith("HTTP/"))


if __name__ == "__main__":
    unittest.main()
