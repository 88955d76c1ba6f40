"""Settings that cannot work are configuration errors that name the key,
shown on the web pages and refused again by the editor. (A port out of range
is a unit test of the reader: a daemon started with one would bind the
default port, which a test must not take.)"""

import os
import re
import shutil
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from kilnsandbox import KilnSandbox  # noqa: E402

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")


def http(box, request):
    with box.connect() as conn:
        conn.send(request)
        data = conn.read_all().decode("utf-8", "replace")
    head, _, body = data.partition("\r\n\r\n")
    return head.split("\r\n", 1)[0], body


def post(box, path, fields):
    with open(os.path.join(box.config_dir, "password")) as f:
        password = f.read().strip()
    body = urllib.parse.urlencode([*fields.items(), ("password", password)])
    return http(box, f"POST {path} HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n{body}")


class SettingRangesTest(unittest.TestCase):
    def test_network_settings_are_in_the_editor(self):
        values = {"maxConnectionsPerIP": "17", "maxClientsPerIP": "3", "idleTimeout": "77",
                  "loginFailureDelay": "250", "maxLoginFailures": "4"}
        with KilnSandbox(settings=values) as box:
            shutil.rmtree(box.http_dir)
            shutil.copytree(WEB_TREE, box.http_dir)
            box.start()
            status, body = http(box, "GET /config/server.html HTTP/1.0\r\n\r\n")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            for key, value in values.items():
                self.assertIn(f'<input type="text" name="{key}" value="{value}">', body)
            self.assertIn('<input type="checkbox" name="PAMSystemAccounts" value="on">', body)
            # A change through the editor reaches the file.
            status, body = post(box, "/config/server.html", {"idleTimeout": "120", "PAMSystemAccounts": "on"})
            self.assertNotIn("Invalid password", body)
            with open(box.config_file) as f:
                text = f.read()
            self.assertIn("idleTimeout=120\n", text)
            self.assertIn("PAMSystemAccounts=on\n", text)

    def test_count_that_cannot_work_is_a_configuration_error(self):
        for key, value, page, message in [
                ("maxOpenSessions", "0", "/config/storage.html", "must be at least 1"),
                ("maxOpenSessions", "-1", "/config/storage.html", "must be at least 1"),
                ("maxOpenConnections", "0", "/config/server.html", "must be at least 1")]:
            with self.subTest(key=key, value=value), KilnSandbox(settings={key: value}) as box:
                shutil.rmtree(box.http_dir)
                shutil.copytree(WEB_TREE, box.http_dir)
                box.start()
                conn, greeting = box.command_client()
                with conn:
                    self.assertEqual(greeting[-1], f"ERR Server Configuration Error - see "
                                                   f"http://{socket.gethostname()}:{box.port}/ for details")
                status, body = http(box, "GET /status.html HTTP/1.0\r\n\r\n")
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn("Server Configuration Error", body)
                self.assertIn(f"{key}={value}&quot;: {message}", body)
                # The editor refuses the value too, beside its field.
                status, body = post(box, page, {key: value})
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertRegex(body, re.escape(message))
                # A working value mends it.
                status, body = post(box, page, {key: "4"})
                self.assertNotIn("Server Configuration Error", body)
                conn, greeting = box.command_client()
                with conn:
                    self.assertEqual(greeting[-1], "OK connected")


if __name__ == "__main__":
    unittest.main()
