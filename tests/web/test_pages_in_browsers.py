"""Every page in real browsers (headless Chromium and Firefox ESR), in English
and German, at desktop and at phone width (375 px): the page has a DOCTYPE
and its language, nothing runs off the side of the screen, no marker is
left, a German page shows no English dictionary text; the history shows
the orders of every user ID in one column count, the orders waiting in line
are listed, a save says so. Screenshots are kept as test artefacts
(KILN_ARTIFACT_DIR). A browser that is not installed is skipped."""

import os
import re
import shutil
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import browsers
from test_pages import WEB_TREE, Site
from test_site import english_texts_in

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))
from orderkit import Client, DriveSandbox, wait_until  # noqa: E402

PAGES = ["/status.html", "/about.html", "/config.html", "/support.html", "/config/index.html",
         "/config/general.html", "/config/features.html", "/config/server.html", "/config/storage.html",
         "/config/writers.html", "/config/programs.html", "/config/options.html", "/config/support.html",
         "/config/error/help.html", "/config/error/noOriginalCdrecord.html", "/config/error/cdrecord.html",
         "/Flintdesk/index.html", "/Flintdesk/Flintdesk.jnlp", "/Flintdesk/4pluginRSA.html",
         # A page with a stray slash and a missing page.
         "/about.html/", "/config/options.html/", "/no-such-page.html"]
WIDTHS = {"desktop": (1280, 1400), "phone": (375, 1800)}
LANGUAGES = ("en", "de")
LEFT_MARKERS = ("<i18n>", "@PRODUCT@", "@VERSION@", "@STATUSNO@", "@SERVER@", "@debug@", "<!--", "<dd/>")

# The order log as a long-running server has it: a user ID with blanks and
# markup, orders from before and after project texts were asked for.
ORDER_LOG = (
    "20261220 09:00:00 Linux-x-h<img src=x>  00:00:01 00:01:00 734003200 S OK\n"
    "20261220 10:00:00 alice                00:00:02 00:02:00 1048576 A write_error\n"
    "20261221 11:00:00 bob                  00:00:03 00:03:00 4700000000 D OK Accounting Archive "
    "Year_end_2026 Invoices_and_receipts_of_the_whole_year\n")


class PagesInBrowsersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browsers = [b for b in browsers.BROWSERS if b.available()]
        if not cls.browsers:
            raise unittest.SkipTest("neither chromium nor firefox-esr installed")
        cls.box = DriveSandbox(settings={"askForProjectInfo": "on", "ejectOnReservation": "off"}, single=True)
        cls.clients = []
        try:
            shutil.rmtree(cls.box.http_dir)
            shutil.copytree(WEB_TREE, cls.box.http_dir)
            with open(os.path.join(cls.box.log_dir, "sessions"), "w") as f:
                f.write(ORDER_LOG)
            cls.report = os.path.join(cls.box.root, "reports")
            browsers.install_probe(cls.box.http_dir, cls.report)
            cls.box.start()
            cls.site = Site.__new__(Site)
            cls.site.box = cls.box
            cls.hold_writer_and_wait_in_line()
            # A saved change waits for the clients: every page shows the warning.
            cls.site.post("/config/server.html", [("showUsers", "on"), ("password", cls.site.password())])
        except BaseException:
            cls.tearDownClass()
            raise
        cls.artefacts = os.path.join(os.environ.get("KILN_ARTIFACT_DIR") or os.path.join(cls.box.root, "artefacts"),
                                     "pages")
        os.makedirs(cls.artefacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        for client in cls.clients:
            client.close()
        cls.box.cleanup()

    @classmethod
    def hold_writer_and_wait_in_line(cls):
        """No disc in the one writer: the first order holds it while it waits
        for one, the second waits in line."""
        first = Client(cls.box)
        cls.clients.append(first)
        first.data_session({"a.txt": "one\n"})
        first.conn.send_line("burnSession")
        wait_until(lambda: ">reserved" in cls.site.get("/status.html")[2], what="the writer reserved")
        second = Client(cls.box)
        cls.clients.append(second)
        second.ok("user waiting hostB")
        second.data_session({"b.txt": "two\n"})
        second.conn.send_line("burnSession")
        wait_until(lambda: "waiting-hostB" in cls.site.get("/status.html")[2], what="an order waiting")

    def shoot(self, browser, path, language, width_name, password=None, label=None):
        width, height = WIDTHS[width_name]
        name = re.sub(r"[^A-Za-z0-9]+", "_", (label or path).strip("/")) or "root"
        target = os.path.join(self.artefacts, f"{browser.name}-{language}-{width_name}-{name}.png")
        # Chromium keeps its window at least 500 wide; the probe's frame has
        # the width asked for.
        browser.screenshot(browsers.probe_url(self.box.port, path, width, password), target,
                           max(width, 500) if browser.name == "chromium" else width, height, language,
                           self.box.root)
        return target

    def run_all(self, jobs):
        before = {name for name, _ in browsers.read_reports(self.report)}
        with ThreadPoolExecutor(max_workers=3) as pool:
            list(pool.map(lambda job: self.shoot(*job), jobs))
        return [report for name, report in browsers.read_reports(self.report) if name not in before]

    def test_every_page_in_both_browsers_languages_and_widths(self):
        jobs = [(b, path, language, width) for b in self.browsers for language in LANGUAGES for width in WIDTHS
                for path in PAGES]
        reports = self.run_all(jobs)
        self.assertEqual(len(reports), len(jobs))
        seen = set()
        for report in reports:
            browser = "firefox" if "Firefox" in report["agent"] else "chromium"
            language = report["languages"].split(",")[0][:2]
            width = "phone" if report["frameWidth"] == 375 else "desktop"
            seen.add((browser, report["page"], language, width))
            with self.subTest(browser=browser, page=report["page"], language=language, width=width):
                text = report["text"]
                self.assertEqual(report["doctype"], "html")
                self.assertEqual(report["lang"], language)
                self.assertLessEqual(report["scrollWidth"], report["clientWidth"])
                self.assertEqual(report["tooWide"], [])
                # The settings page shows logoURL as stored, markers and all.
                shown = re.sub(r"logoURL = \S*", "", text) + report["title"]
                for marker in LEFT_MARKERS:
                    self.assertNotIn(marker, shown)
                self.assertIn("Kilnserver", report["title"])
                if language == "de":
                    self.assertEqual(english_texts_in(text), [])
                if report["page"] == "/status.html":
                    self.check_status_text(text, language)
                self.assertIn("Warnung zur Serverkonfiguration" if language == "de"
                              else "Server Configuration Warning", text)
                if report["page"] == "/config/error/help.html":
                    self.assertIn("Schließen Sie alle Verbindungen" if language == "de"
                                  else "Close all connections", text)
                if report["page"] == "/no-such-page.html":
                    self.assertIn("Zurück zur Statusseite" if language == "de" else "Back to the status page", text)
        self.assertEqual(len(seen), len(jobs))

    def check_status_text(self, text, language):
        german = language == "de"
        # The order of the user ID with blanks and markup, as text.
        self.assertIn("Linux-x-h<img src=x>", text)
        self.assertIn("Wartende Aufträge" if german else "Waiting orders", text)
        self.assertRegex(text, r"1\s+\S*waiting-hostB\s+CD-R")
        self.assertRegex(text, r"21\.12\.2026" if german else r"21 Dec 2026")
        # The project texts of the one order that has them.
        self.assertIn("Invoices and receipts", text)

    def test_the_answer_to_a_saved_form(self):
        password = self.site.password()
        jobs = [(b, "/config/options.html", language, width, password, "options-saved")
                for b in self.browsers for language in LANGUAGES for width in WIDTHS]
        reports = self.run_all(jobs)
        self.assertEqual(len(reports), len(jobs))
        for report in reports:
            with self.subTest(agent=report["agent"][-20:], language=report["languages"]):
                german = report["languages"].startswith("de")
                # A client is connected: the change waits for it to leave.
                self.assertIn("Gespeichert; gilt, sobald kein Client verbunden ist" if german
                              else "Saved; takes effect when no client is connected", report["text"])
                self.assertIn("Neues Laden der Konfiguration steht aus" if german else "Reload config pending",
                              report["text"])
                self.assertLessEqual(report["scrollWidth"], report["clientWidth"])
                if german:
                    self.assertEqual(english_texts_in(report["text"]), [])


if __name__ == "__main__":
    unittest.main()
