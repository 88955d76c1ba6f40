"""The shipped web directory served by the real daemon: page templates,
translations, the status and editor pages, and the configuration editor's
round trip."""

import os
import re
import shutil
import socket
import time
import unittest
import urllib.parse

from kilnsandbox import KilnSandbox, free_port, wait_answering

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0].decode(), [line.decode("latin-1") for line in lines[1:]], body.decode("utf-8", "replace")


class Site:
    """A sandbox whose web directory is a copy of the shipped tree."""

    def __init__(self, **kwargs):
        self.box = KilnSandbox(**kwargs)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)

    def start(self):
        try:
            self.box.start()
        except BaseException:
            self.box.cleanup()
            raise
        return self

    def raw(self, text, address="127.0.0.1"):
        with socket.create_connection(("127.0.0.1", self.box.port), timeout=10,
                                      source_address=(address, 0)) as sock:
            sock.sendall(text.encode("utf-8"))
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return data
                data += chunk

    def get(self, path, headers="", address="127.0.0.1", host="127.0.0.1"):
        return split_response(self.raw(f"GET {path} HTTP/1.0\r\nHost: {host}\r\n{headers}\r\n", address))

    def post(self, path, fields):
        body = urllib.parse.urlencode(fields)
        return split_response(self.raw(f"POST {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                       f"Content-Length: {len(body)}\r\n\r\n{body}"))

    def password(self):
        with open(os.path.join(self.box.config_dir, "password")) as f:
            return f.read().strip()

    def web(self, *parts):
        return os.path.join(self.box.http_dir, *parts)


LEFT_MARKERS = ("<i18n>", "</i18n>", "@PRODUCT@", "@VERSION@", "@SERVER@", "@PORT@", "<!-- connects -->",
                "<!-- writers -->", "<!-- menu -->", "<!-- writeBox -->", "<dd/>")


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(settings={"logLevel": 2}).start()
        cls.box = cls.site.box

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def assertNoMarkers(self, body):
        for marker in LEFT_MARKERS:
            self.assertNotIn(marker, body)

    def test_every_shipped_page_is_filled(self):
        pages = []
        for folder, _, files in os.walk(WEB_TREE):
            for name in files:
                if name.endswith(".html") and not re.search(r"_[a-z][a-z]\.html$", name):
                    pages.append("/" + os.path.relpath(os.path.join(folder, name), WEB_TREE))
        self.assertGreater(len(pages), 20)
        for path in pages:
            for language in ("", "Accept-Language: de\r\n"):
                with self.subTest(path=path, language=language):
                    status, _, body = self.site.get(path, language)
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertNoMarkers(body)
                    self.assertEqual(body.count('<header class="top">'), 1)
                    self.assertEqual(body.count('<footer class="foot">Kilnserver 2.6.91b'), 1)

    def test_status_page(self):
        status, headers, body = self.site.get("/status.html")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-Type: text/html; charset=utf-8", headers)
        self.assertRegex(body, r"Connections</td><td[^>]*>0</td><td[^>]*>10</td>")
        self.assertIn("KILNSIM CD-RW 52X", body)
        self.assertRegex(body, r">free</td><td[^>]*>&nbsp;</td>")
        self.assertRegex(body, r"Sessions</td><td[^>]*>\d+</td>")
        self.assertRegex(body, r"MB per project")
        first = int(re.search(r"Page (\d+)", body).group(1))
        _, _, again = self.site.get("/")
        self.assertEqual(int(re.search(r"Page (\d+)", again).group(1)), first + 1)
        self.assertNotIn("Refresh", body.split("</head>")[0])

    def test_status_refresh_interval(self):
        _, _, body = self.site.get("/status.html?interval=5")
        self.assertIn('<meta http-equiv="Refresh" content="5; url=/status.html?interval=5">', body)
        self.assertIn("KILNSIM", body)

    def test_head_of_a_page_has_no_body(self):
        data = self.site.raw("HEAD /status.html HTTP/1.0\r\n\r\n")
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK"))
        self.assertEqual(body, b"")

    def test_german_pages_and_dictionary_order(self):
        cases = [("de", "Verbindungen"), ("fr, de;q=0.5", "Verbindungen"), ("de-AT", "Verbindungen"),
                 ("en, de", "Connections"), ("", "Connections")]
        for accept, word in cases:
            with self.subTest(accept=accept):
                header = f"Accept-Language: {accept}\r\n" if accept else ""
                _, _, body = self.site.get("/status.html", header)
                self.assertIn(f"<td bgcolor=\"#F4F6F8\">{word}</td>", body)

    def test_translation_box_and_the_original(self):
        now = time.time()
        os.utime(self.site.web("support.html"), (now, now))
        os.utime(self.site.web("support_de.html"), (now - 3600, now - 3600))
        try:
            _, _, body = self.site.get("/support.html", "Accept-Language: de\r\n")
            self.assertIn("Übersetzung veraltet", body)
            self.assertIn('<a href="/support_en.html">Original</a>', body)
            self.assertIn("<h1>Unterstützung</h1>", body)
            # The "_en" name stands for the untranslated page; no box there.
            status, _, original = self.site.get("/support_en.html", "Accept-Language: de\r\n")
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertNotIn("Übersetzung veraltet", original)
            self.assertNotIn("Deutsche Fassung", original)
            self.assertIn("Deutsche Fassung", body)
            # English before German: the untranslated page, no box.
            _, _, english = self.site.get("/support.html", "Accept-Language: en, de\r\n")
            self.assertIn("<h1>Support</h1>", english)
            self.assertNotIn("Translation outdated", english)
        finally:
            now = time.time()
            os.utime(self.site.web("support_de.html"), (now, now))

    def test_editor_pages_show_values_and_controls(self):
        _, _, server = self.site.get("/config/server.html")
        self.assertIn(f'name="portNo" value="{self.box.port}"', server)
        self.assertIn('<input type="hidden" name="showUsers" value="off"><input type="checkbox" name="showUsers" '
                      'value="on" checked="checked"> showUsers', server)
        self.assertIn('name="password" value=""', server)
        _, _, features = self.site.get("/config/features.html")
        self.assertIn('<select name="verify" size="1">\n\t<option value="0">Never</option>', features)
        self.assertIn('<option selected value="2">Option (on)</option>', features)
        self.assertIn('name="simulation" value="on" checked="checked"', features)
        _, _, options = self.site.get("/config/options.html")
        # Stored "@" markers reach the form unexpanded.
        self.assertIn('value="http://&#64;SERVER&#64;:&#64;PORT&#64;/penguin.png"', options)
        _, _, writers = self.site.get("/config/writers.html")
        self.assertIn("KILNSIM DVD+-RW 16X", writers)
        self.assertEqual(writers.count("<select name=\"device."), 16)

    def test_no_page_shows_the_password(self):
        secret = self.site.password()
        for path in ("/config/index.html", "/config/password.html", "/config.html", "/support.html",
                     "/config/options.html", "/status.html", "/about.html"):
            with self.subTest(path=path):
                _, _, body = self.site.get(path)
                self.assertNotIn(secret, body)

    def test_settings_and_about_pages(self):
        _, _, config = self.site.get("/config.html")
        self.assertIn("<h2># 1. Features</h2>", config)
        self.assertIn(f"portNo = {self.box.port}<br>", config)
        _, _, about = self.site.get("/about.html")
        self.assertTrue(about.startswith('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN"'))
        self.assertIn("<h2 align=\"center\">Kilnserver 2.6.91b</h2>", about)
        self.assertRegex(about, r">mkisofs</a> \S+")
        # The simulated cdrecord is this project's: no placeholder address.
        self.assertRegex(about, r"<td[^>]*>cdrecord \S+")
        self.assertNotIn("example.org", about)
        _, _, deutsch = self.site.get("/about.html", "Accept-Language: de\r\n")
        self.assertIn("Der lokale Kilnserver verwendet", deutsch)
        # Each page links the style sheet once, from the common head.
        for path in ("/about.html", "/status.html", "/config/index.html"):
            with self.subTest(path=path):
                self.assertEqual(self.site.get(path)[2].count('rel="stylesheet"'), 1)

    def test_directory_listing_is_limited(self):
        folder = self.site.web("many")
        os.makedirs(folder)
        for i in range(500):
            open(os.path.join(folder, f"f{i:03d}"), "w").close()
        with open(os.path.join(folder, "toc.html"), "w") as f:
            f.write("<html><body><!-- directory --></body></html>")
        _, _, body = self.site.get("/many/")
        self.assertIn("<h1>Directory /many</h1>", body)
        self.assertEqual(body.count("<tr><td><a href="), 400)
        self.assertIn('<a href="f000">f000</a>', body)
        self.assertNotIn("f450", body)

    def install_client(self):
        open(self.site.web("Flintdesk", "4pluginRSA", "Flintdesk.jar"), "w").close()
        open(self.site.web("Flintdesk", "4pluginRSA", "version-2.6.91c"), "w").close()

    def remove_client(self):
        os.remove(self.site.web("Flintdesk", "4pluginRSA", "Flintdesk.jar"))
        os.remove(self.site.web("Flintdesk", "4pluginRSA", "version-2.6.91c"))

    def test_web_start_arguments(self):
        # Without the client's archive the descriptor is the "not installed" page.
        _, _, missing = self.site.get("/Flintdesk/Flintdesk.jnlp?-user&bob")
        self.assertIn("The client is not installed", missing)
        self.install_client()
        self.addCleanup(self.remove_client)
        status, headers, body = self.site.get("/Flintdesk/Flintdesk.jnlp?-user&bob<x>")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Content-Type: application/x-java-jnlp-file; charset=utf-8", headers)
        inserted = "<argument>-user</argument>\n\t\t<argument>bob&lt;x&gt;</argument>\n\t\t<argument>-server</argument>"
        self.assertIn(inserted, body)
        _, _, again = self.site.get("/Flintdesk/Flintdesk.jnlp")
        self.assertIn(inserted, again)
        _, _, other = self.site.get("/Flintdesk/Flintdesk.jnlp", address="127.0.0.2")
        self.assertNotIn("-user", other)
        self.assertIn(f"<argument>127.0.0.1:{self.box.port}</argument>", other)

    def test_client_pages_fall_back_to_info(self):
        _, _, info = self.site.get("/Flintdesk/4pluginRSA.html")
        self.assertIn("The client is not installed", info)
        _, _, swing = self.site.get("/Flintdesk/4netscape.html")
        self.assertIn("The client is not installed", swing)
        open(self.site.web("Flintdesk", "4pluginRSA", "Flintdesk.jar"), "w").close()
        open(self.site.web("Flintdesk", "4pluginRSA", "version-2.6.91c"), "w").close()
        try:
            _, _, page = self.site.get("/Flintdesk/4MJR.html")
            self.assertIn("Mac OS (MRJ)", page)
            _, _, swing = self.site.get("/Flintdesk/4netscape.html")
            self.assertIn("Swing is not installed", swing)
        finally:
            os.remove(self.site.web("Flintdesk", "4pluginRSA", "Flintdesk.jar"))
            os.remove(self.site.web("Flintdesk", "4pluginRSA", "version-2.6.91c"))

    def test_virtual_hosts_stay_below_the_web_directory(self):
        os.makedirs(self.site.web("example.org"), exist_ok=True)
        with open(self.site.web("example.org", "hello.html"), "w") as f:
            f.write("<html><body>example @SERVER@</body></html>")
        status, _, body = self.site.get("/hello.html", host="example.org")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("example example.org", body)
        for host in ("other.org", "..", "example.org/..", "<b>"):
            with self.subTest(host=host):
                status, _, body = self.site.get("/hello.html", host=host)
                self.assertEqual(status, "HTTP/1.0 404 Not Found")
        _, _, body = self.site.get("/status.html", host="<b>x</b>")
        self.assertNotIn("<b>x</b>", body)

    def test_programs_below_cgi_bin(self):
        os.makedirs(self.site.web("cgi-bin"), exist_ok=True)
        program = self.site.web("cgi-bin", "echo")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho \"$REQUEST_METHOD $CONTENT_LENGTH\"\ncat\n")
        os.chmod(program, 0o755)
        data = self.site.raw("POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: 11\r\n\r\nhello world")
        self.assertEqual(data, b"HTTP/1.0 200 OK\nContent-Type: text/plain\r\n\r\nPOST 11\nhello world")
        missing = self.site.raw("POST /cgi-bin/none HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        self.assertTrue(missing.startswith(b"HTTP/1.0 501 Not Implemented"))
        escape = self.site.raw("POST /cgi-bin/../hello HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        self.assertTrue(escape.startswith(b"HTTP/1.0 404 Not Found"))

    def test_shipped_files_keep_their_types_and_dates(self):
        for path, kind in (("/default.css", "text/css"), ("/penguin.png", "image/png")):
            with self.subTest(path=path):
                data = self.site.raw(f"GET {path} HTTP/1.0\r\n\r\n")
                head = data.partition(b"\r\n\r\n")[0].decode()
                self.assertIn(f"Content-Type: {kind}", head)
                since = re.search(r"Last-Modified: (.*)", head).group(1).strip()
                again = self.site.raw(f"GET {path} HTTP/1.0\r\nIf-Modified-Since: {since}\r\n\r\n")
                self.assertTrue(again.startswith(b"HTTP/1.0 304 Not Modified\r\n"))

    def test_post_elsewhere_is_not_implemented(self):
        data = self.site.raw("POST /status.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.0 501 Not Implemented"))


class OrderHistoryTest(unittest.TestCase):
    def test_orders_from_the_order_log(self):
        site = Site(settings={"historyLength": 5})
        try:
            with open(os.path.join(site.box.log_dir, "sessions"), "w") as f:
                f.write("2026-01-01 09:00:00 ann                  00:00:01 00:01:00 1073741824 data OK\n"
                        "2026-01-01 09:20:00 <bob>                00:00:01 00:01:00 1048576 audio write_error\n")
            site.start()
            _, _, body = site.get("/status.html")
            self.assertIn("&lt;bob&gt;", body)
            self.assertIn(">1024 KB</td>", body)
            self.assertIn(">write error</td>", body)
            self.assertRegex(body, r"GB written</td><td[^>]*>0</td><td[^>]*>1</td>")
            with open(os.path.join(site.box.log_dir, "sessions"), "a") as f:
                f.write("2026-01-01 10:00:00 cid                  00:00:01 00:01:00 5120000 data OK\n")
            _, _, body = site.get("/status.html")
            self.assertRegex(body, r"Sessions</td><td[^>]*>1</td><td[^>]*>2</td>")
            self.assertIn(">4 MB</td>", body)
            self.assertLess(body.index(">cid<"), body.index(">ann<"))
        finally:
            site.box.cleanup()


class StatusPortTest(unittest.TestCase):
    def test_redirects_to_the_status_page(self):
        status_port = free_port()
        site = Site(settings={"statusPortNo": status_port}).start()
        try:
            wait_answering(status_port)
            with socket.create_connection(("127.0.0.1", status_port), timeout=5) as sock:
                sock.sendall(b"GET /anything HTTP/1.0\r\nHost: kiln.example\r\n\r\n")
                data = b""
                while chunk := sock.recv(4096):
                    data += chunk
            status, headers, _ = split_response(data)
            self.assertEqual(status, "HTTP/1.0 301 Moved Permanently")
            self.assertIn(f"Location: http://kiln.example:{site.box.port}/status.html", headers)
        finally:
            site.box.cleanup()


class ErrorBoxTest(unittest.TestCase):
    def test_faulty_configuration_is_shown_with_its_help(self):
        site = Site(extra_lines=["noSuchSetting <b>1</b>"]).start()
        try:
            _, _, body = site.get("/status.html")
            self.assertIn('<table bgcolor="#FF8080" cellspacing=5 width="100%">', body)
            self.assertIn("<b>Server Configuration Error</b>", body)
            self.assertIn("noSuchSetting=&lt;b&gt;1&lt;/b&gt;", body)
            self.assertIn('<a href="/config/error/help.html">Solve...</a>', body)
            _, _, help_page = site.get("/config/error/help.html")
            self.assertIn("Server Configuration Error", help_page)
            self.assertNotIn("Solve...", help_page)
        finally:
            site.box.cleanup()


class EditorRoundTripTest(unittest.TestCase):
    def setUp(self):
        self.site = Site(settings={"logLevel": 2},
                         extra_lines=["# kept comment", "#ejectOnDone on", "", "# end"]).start()
        self.box = self.site.box
        self.secret = self.site.password()

    def tearDown(self):
        self.box.cleanup()

    def config_text(self):
        with open(self.box.config_file) as f:
            return f.read()

    def test_form_with_the_password_rewrites_and_reloads(self):
        reloads = self.box.log_text().count("Config::reload() started")
        status, _, body = self.site.post("/config/writers.html", [
            ("ejectOnDone", "off"), ("defaultSpeed", "4"), ("device.KILNSIMCD-RW52X-1.CD-R", "0"),
            ("password", self.secret)])
        self.assertEqual(status, "HTTP/1.0 200 OK")
        text = self.config_text()
        self.assertIn("# kept comment\nejectOnDone=off\n\n# end\n", text)
        self.assertIn("defaultSpeed=4\n", text)
        # A speed of 0 means "not offered": its line goes.
        self.assertNotIn("device.KILNSIMCD-RW52X-1.CD-R=", text)
        self.assertNotIn(self.secret, text)
        # No command connection open: reloaded at once, and the page shows the new values.
        self.assertGreater(self.box.log_text().count("Config::reload() started"), reloads)
        self.assertIn('name="defaultSpeed" value="4"', body)
        self.assertIn('name="ejectOnDone" value="on">', body)
        self.assertNotIn('name="ejectOnDone" value="on" checked', body)
        # Not even the answer to the form shows the password that was typed.
        self.assertIn('name="password" value=""', body)
        self.assertNotIn(self.secret, body)
        _, _, later = self.site.get("/config/writers.html")
        self.assertNotIn(self.secret, later)
        self.assertNotIn(self.secret, self.box.log_text())

    def test_reload_waits_for_command_connections(self):
        conn, _ = self.box.command_client()
        try:
            _, _, body = self.site.post("/config/server.html", [("showUsers", "off"), ("password", self.secret)])
            self.assertIn("Reload config pending", body)
            self.assertIn("<b>Server Configuration Warning</b>", body)
            self.assertIn("showUsers=off", self.config_text())
            _, _, status = self.site.get("/status.html")
            self.assertIn("Reload config pending", status)
        finally:
            conn.close()
        deadline = time.monotonic() + 10
        while "Reload config pending" in self.site.get("/status.html")[2]:
            self.assertLess(time.monotonic(), deadline, "the reload never ran")
            time.sleep(0.05)
        _, _, server = self.site.get("/config/server.html")
        self.assertIn('name="showUsers" value="on">', server)

    def test_refused_forms_change_nothing(self):
        before = self.config_text()
        cases = [("password", [("password", "wrong")], "Invalid password"),
                 ("password", [("password", self.secret), ("newPassword", "a"), ("newPassword2", "b")], "Do not match"),
                 ("server", [("password", self.secret), ("portNo", "12x")], "invalid integer")]
        for page, fields, note in cases:
            with self.subTest(note=note):
                status, _, body = self.site.post(f"/config/{page}.html", fields + [("showUsers", "off")])
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn('<font color="#FF0000">' + note, body)
                self.assertIn('name="password" value=""', body)
                self.assertNotIn(self.secret, body)
                self.assertEqual(self.config_text(), before)
                self.assertEqual(self.site.password(), self.secret)
        _, _, server = self.site.get("/config/server.html")
        self.assertNotIn("Invalid password", server)
        self.assertIn('name="showUsers" value="on" checked', server)

    def test_new_password(self):
        status, _, answer = self.site.post("/config/password.html", [
            ("password", self.secret), ("newPassword", "n3w"), ("newPassword2", "n3w")])
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn('name="password" value=""', answer)
        self.assertNotIn("n3w", answer)
        self.assertEqual(self.site.password(), "n3w")
        self.assertEqual(os.stat(os.path.join(self.box.config_dir, "password")).st_mode & 0o777, 0o600)
        _, _, body = self.site.post("/config/server.html", [("password", self.secret)])
        self.assertIn("Invalid password", body)

    def test_support_form(self):
        _, _, body = self.site.post("/config/support.html", [("logLevel", "3"), ("password", self.secret)])
        self.assertIn("logLevel=3", self.config_text())
        self.assertIn("Recent log entries", body)
        self.assertNotIn("Reload config pending", body)
        _, _, failed = self.site.post("/config/support.html", [("logLevel", "4"), ("password", "no")])
        self.assertIn("<h1>Support</h1>", failed)
        self.assertIn("Invalid password", failed)
        self.assertIn('name="logLevel" value="4"', failed)


if __name__ == "__main__":
    unittest.main()
