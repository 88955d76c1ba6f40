"""The pages as a visitor meets them: orders of any user ID in the history,
orders waiting in line, paths with stray slashes, German pages without
English dictionary texts, the saved notice, headers, the 404 page."""

import html
import os
import re
import shutil
import sys
import time
import unittest

from kilnsandbox import KilnSandbox
from test_pages import WEB_TREE, Site, split_response

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))
from orderkit import Client, DriveSandbox, wait_until  # noqa: E402

SOURCE_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read_dictionary(name):
    entries = {}
    with open(os.path.join(WEB_TREE, name), encoding="utf-8") as f:
        lines = f.read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if line.startswith("#") or "=" not in line or line.startswith("="):
            continue
        key, _, value = line.partition("=")
        value = value.lstrip()
        while value.endswith("\\") and i < len(lines):
            value = value[:-1] + lines[i].lstrip()
            i += 1
        entries.setdefault(key.rstrip(), value)
    return entries


def visible_text(page):
    """The text a reader sees: no tags, no comments, entities decoded."""
    page = re.sub(r"(?s)<!--.*?-->|<script.*?</script>|<style.*?</style>|<title>.*?</title>", " ", page)
    return html.unescape(re.sub(r"<[^>]*>", " ", page))


def shipped_pages():
    pages = []
    for folder, _, files in os.walk(WEB_TREE):
        for name in files:
            if name.endswith(".html") and not re.search(r"_[a-z][a-z]\.html$", name):
                pages.append("/" + os.path.relpath(os.path.join(folder, name), WEB_TREE))
    return sorted(pages)


ENGLISH = read_dictionary("messages")
GERMAN = read_dictionary("messages_de")
# English texts a German page must not show: those whose German differs,
# long enough to be words rather than units or colours.
ENGLISH_ONLY = sorted({re.sub(r"<[^>]*>", "", value) for key, value in ENGLISH.items()
                       if GERMAN.get(key) != value and len(re.sub(r"[^A-Za-z]", "", value)) >= 4
                       and not value.startswith("#")})


def english_texts_in(text):
    # Words inside paths and key names ("/var/projects", "maxOpenSessions") do not count.
    return [value for value in ENGLISH_ONLY
            if re.search(r"(?<![\w/.-])" + re.escape(value) + r"(?![\w/-])", text)]


class SiteTest(unittest.TestCase):
    """One daemon serving the shipped web directory for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.site = Site().start()
        cls.box = cls.site.box

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()


class DictionaryTest(unittest.TestCase):
    def test_every_key_a_page_can_show_is_in_both_dictionaries(self):
        used = set()
        for folder, _, files in os.walk(WEB_TREE):
            for name in files:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    used.update(re.findall(r"<i18n>(.*?)</i18n>", f.read()))
        for folder in ("src/web", "src/config"):
            for name in os.listdir(os.path.join(SOURCE_TREE, folder)):
                if name.endswith(".cpp"):
                    with open(os.path.join(SOURCE_TREE, folder, name), encoding="utf-8") as f:
                        used.update(re.findall(r"<i18n>([^<\"]*?)</i18n>", f.read()))
        # Pieces of keys put together in code ("Server Configuration " + title).
        used = {key for key in used if not key.endswith(" ") and key}
        self.assertGreater(len(used), 100)
        self.assertEqual(sorted(key for key in used if key not in ENGLISH), [])
        self.assertEqual(sorted(key for key in used if key not in GERMAN), [])
        self.assertEqual(sorted(set(ENGLISH) - set(GERMAN)), [])
        for key in ("Server Configuration Error", "Server Configuration Warning"):
            self.assertIn(key, GERMAN)


class GermanPagesTest(SiteTest):
    def test_no_english_dictionary_text_on_a_german_page(self):
        self.assertGreater(len(ENGLISH_ONLY), 100)
        pages = shipped_pages() + ["/no-such-page.html"]
        for path in pages:
            with self.subTest(path=path):
                status, headers, body = self.site.get(path, "Accept-Language: de\r\n")
                self.assertIn(status, ("HTTP/1.0 200 OK", "HTTP/1.0 404 Not Found"))
                self.assertEqual(english_texts_in(visible_text(body)), [])
                self.assertIn('<html lang="de">', body)
                self.assertIn("Content-Language: de", headers)
        # The check sees English where there is English.
        _, _, english = self.site.get("/status.html")
        self.assertGreater(len(english_texts_in(visible_text(english))), 10)

    def test_refused_forms_in_german(self):
        cases = [("password=wrong&showUsers=on", "Falsches Passwort"),
                 (f"password={self.site.password()}&newPassword=a&newPassword2=b", "Stimmen nicht überein"),
                 (f"password={self.site.password()}&portNo=12x", "keine gültige ganze Zahl")]
        for body, note in cases:
            with self.subTest(note=note):
                page = "password" if "newPassword" in body else "server"
                _, _, answer = split_response(self.site.raw(
                    f"POST /config/{page}.html HTTP/1.0\r\nAccept-Language: de\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n{body}"))
                self.assertIn(f'<font color="#FF0000">{note}', answer)
                self.assertEqual(english_texts_in(visible_text(answer)), [])

    def test_warning_box_and_saved_notice_in_german(self):
        conn, _ = self.box.command_client()
        try:
            _, _, body = self.site.post("/config/server.html", [("showUsers", "on"),
                                                                ("password", self.site.password())])
            self.assertIn("Saved; takes effect when no client is connected", body)
            # The answer to the form is in the browser's language.
            raw = self.site.raw("POST /config/server.html HTTP/1.0\r\nAccept-Language: de\r\n"
                                f"Content-Length: {len('password=' + self.site.password())}\r\n\r\n"
                                f"password={self.site.password()}")
            _, _, german = split_response(raw)
            _, _, status = self.site.get("/status.html", "Accept-Language: de\r\n")
        finally:
            conn.close()
        for page in (german, status):
            self.assertIn("Warnung zur Serverkonfiguration", page)
            self.assertIn("Neues Laden der Konfiguration steht aus", page)
            self.assertEqual(english_texts_in(visible_text(page)), [])
        self.assertIn("Gespeichert; gilt, sobald kein Client verbunden ist", german)


class PathsAndHeadersTest(SiteTest):
    def test_stray_slashes_lead_to_the_page(self):
        cases = [("/about.html/", "/about.html"), ("//status.html", "/status.html"),
                 ("/status.html/", "/status.html"), ("/config/options.html/", "/config/options.html"),
                 ("/config//options.html", "/config/options.html"), ("//config/", "/config/"),
                 ("//status.html?interval=5", "/status.html?interval=5")]
        for path, target in cases:
            with self.subTest(path=path):
                status, headers, body = self.site.get(path)
                self.assertEqual(status, "HTTP/1.0 301 Moved Permanently")
                self.assertIn(f"Location: {target}", headers)
                for marker in ("@PRODUCT@", "<i18n>", "@STATUSNO@", "@debug@"):
                    self.assertNotIn(marker, body)
                status, _, page = self.site.get(target)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertNotIn("@PRODUCT@", page)

    def test_every_page_has_doctype_charset_and_language(self):
        for path in shipped_pages() + ["/config.html", "/about.html", "/nothing.html"]:
            for accept, language in (("", "en"), ("Accept-Language: de-AT, en\r\n", "de")):
                with self.subTest(path=path, language=language):
                    _, headers, body = self.site.get(path, accept)
                    self.assertRegex(body, r"^<!DOCTYPE (html|HTML)")
                    self.assertIn("Content-Type: text/html; charset=utf-8", headers)
                    self.assertIn(f"Content-Language: {language}", headers)
                    self.assertIn("Vary: Accept-Language", headers)
                    self.assertIn(f'<html lang="{language}">', body)
                    # No address built from the Host header.
                    self.assertNotIn("http://127.0.0.1", body)

    def test_missing_page_in_the_frame_with_a_way_back(self):
        for path in ("/nothing.html", "/no/where", "/Flintdesk/doc/manual.html"):
            with self.subTest(path=path):
                status, _, body = self.site.get(path)
                self.assertEqual(status, "HTTP/1.0 404 Not Found")
                self.assertIn('<header class="top">', body)
                self.assertIn("<h1>Page not found</h1>", body)
                self.assertIn('<a href="/status.html">Back to the status page</a>', body)
        head, _, body = self.site.raw("HEAD /nothing.html HTTP/1.0\r\n\r\n").partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 404"))
        self.assertEqual(body, b"")

    def test_original_of_a_translation_is_english(self):
        _, headers, body = self.site.get("/support_en.html", "Accept-Language: de\r\n")
        self.assertIn("<h1>Support</h1>", body)
        self.assertIn('<html lang="en">', body)
        self.assertIn("Content-Language: en", headers)
        self.assertEqual(visible_text(body).count("Unterstützung"), 0)

    def test_support_page_says_saved_only_after_a_save(self):
        for path in ("/config/support.html", "/support.html"):
            with self.subTest(path=path):
                _, _, body = self.site.get(path)
                self.assertNotIn("Saved;", body)
                self.assertNotIn("were saved", body)
        _, _, answer = self.site.post("/config/support.html", [("logLevel", "1"), ("password", self.site.password())])
        self.assertIn("Saved; in effect now", answer)
        _, _, refused = self.site.post("/config/support.html", [("logLevel", "1"), ("password", "wrong")])
        self.assertNotIn("Saved", refused)

    def test_writer_page_and_settings_are_linked(self):
        _, _, menu = self.site.get("/config/index.html")
        self.assertIn('<a href="/config/general.html">Writers and simulation mode</a>', menu)
        _, _, general = self.site.get("/config/general.html", "Accept-Language: de\r\n")
        self.assertIn("<title>Kilnserver - Brenner und Simulationsbetrieb</title>", general)
        self.assertIn("Simulationsbetrieb", general)


class ProjectHomeTest(unittest.TestCase):
    def test_addresses_come_from_the_setting(self):
        site = Site(settings={"projectHomeURL": "https://kiln.example.net/"}).start()
        try:
            status, headers, _ = site.get("/Flintdesk/doc/manual.html")
            self.assertEqual(status, "HTTP/1.0 301 Moved Permanently")
            self.assertIn("Location: https://kiln.example.net/Flintdesk/doc/manual.html", headers)
            _, _, about = site.get("/about.html")
            self.assertIn('<a href="https://kiln.example.net/">cdrecord</a>', about)
        finally:
            site.box.cleanup()


class OrdersOnTheStatusPageTest(unittest.TestCase):
    def setUp(self):
        self.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off",
                                          "askForProjectInfo": "on"}, single=True)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)
        self.clients = []
        self.box.start()

    def tearDown(self):
        for client in self.clients:
            client.close()
        self.box.cleanup()

    def client(self):
        client = Client(self.box)
        self.clients.append(client)
        return client

    def page(self, language=""):
        with self.box.connect() as conn:
            accept = f"Accept-Language: {language}\r\n" if language else ""
            conn.send(f"GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n{accept}\r\n")
            return conn.read_all().decode("utf-8")

    def test_an_order_of_a_user_id_with_blanks_is_in_the_history(self):
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client()
        c.ok("setProtocol 5")
        c.ok("user x h<img%20src=x>")
        c.data_session({"a.txt": "hello\n"})
        self.assertEqual(c.order("burnSession")[-1], "OK cdrecord success")
        with open(os.path.join(self.box.log_dir, "sessions")) as f:
            logged = f.read()
        self.assertIn("-x-h<img src=x>", logged)  # the log keeps its form
        page = self.page()
        self.assertIn("-x-h&lt;img src=x&gt;</td>", page)
        self.assertNotIn("<img src=x>", page)
        self.assertRegex(page, r"Sessions</td><td[^>]*>1</td><td[^>]*>1</td>")
        # Rows have one cell per column, and the date is in the usual form.
        history = page[page.index("<th>No</th><th>Date</th>"):]
        row = re.search(r"<tr>(<td.*?)</tr>", history).group(1)
        self.assertEqual(row.count("<td"), 10)
        self.assertRegex(row, r">\d{1,2} [A-Z][a-z]{2} \d{4}</td>")
        self.assertRegex(self.page("de"), r">\d\d\.\d\d\.\d{4}</td>")

    def test_orders_waiting_in_line(self):
        # No disc: the first order holds the writer while it waits for one,
        # the second waits in line behind it.
        first = self.client()
        first.data_session({"a.txt": "one\n"})
        first.conn.send_line("burnSession")
        wait_until(lambda: "reserved" in self.page(), what="the writer reserved")
        second = self.client()
        second.ok("user waiting hostB")
        second.data_session({"b.txt": "two\n"})
        second.conn.send_line("burnSession")
        wait_until(lambda: "No orders waiting" not in self.page(), what="a waiting order")
        page = self.page()
        rows = re.findall(r"<tr><td[^>]*>(\d+)</td><td[^>]*>([^<]*)</td><td[^>]*>(CD-R)</td><td[^>]*>([^<]*)</td></tr>",
                          page)
        self.assertEqual(len(rows), 1, page)
        position, user, medium, since = rows[0]
        self.assertEqual(position, "1")
        self.assertIn("waiting-hostB", user)
        self.assertRegex(since, r"^\d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d$")
        self.assertRegex(self.page("de"), r">\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d</td>")

    def test_one_project(self):
        c = self.client()
        c.data_session({"a.txt": "one\n"}, name="kept")
        c.ok("closeSession")
        page = self.page()
        self.assertIn(">1 project</td>", page)
        self.assertIn(">1 Projekt</td>", self.page("de"))


if __name__ == "__main__":
    unittest.main()
