"""A person using the web interface on the protocol port, in headless
Chromium and in headless Firefox ESR at once (each against its own daemon
with the default greetingDelay): a page is held open for a minute, then a
menu link is clicked, the status page refreshes itself, and an editor form
is saved after a while of typing. Every connection a browser opens goes
through a watching relay: none may ever read the greeting, whether the
browser used it at once, later or never. A command client that connects
and stays silent still gets its greeting once the delay has passed.
Screenshots are kept as test artefacts (KILN_ARTIFACT_DIR). A browser that
is not installed is skipped."""

import os
import re
import threading
import time
import unittest

from browser_session import SESSIONS
from connection_watch import ConnectionWatch
from kilnsandbox import Connection
from test_pages import Site

GREETING = "INFO Kilnserver Pro 2.6.91b"


class Visit:
    """One browser's visit, run on a thread of its own; `failure` holds what
    went wrong, `figures` what was measured."""

    def __init__(self, session_class, artefacts):
        self.session_class = session_class
        self.name = session_class.name
        self.artefacts = artefacts
        self.failure = None
        self.figures = ""
        self.site = Site(settings={"logLevel": 2}).start()
        self.box = self.site.box
        self.watch = ConnectionWatch(self.box.port)
        self.base = f"http://127.0.0.1:{self.watch.port}"

    def shot(self, browser, step):
        browser.screenshot(os.path.join(self.artefacts, f"first-contact-{self.name}-{step}.png"))

    def check(self, condition, message):
        if not condition:
            raise AssertionError(f"{self.name}: {message}")

    def run(self):
        try:
            with self.session_class(1000, 900) as browser:
                self.visit(browser)
        except BaseException as e:  # reported by the test's thread
            self.failure = e
        finally:
            self.figures = self.watch.summary()

    def visit(self, browser):
        browser.open(self.base + "/status.html")
        browser.wait_for("document.querySelector('nav a[href=\"/about.html\"]') != null")
        self.shot(browser, "1-status")

        # A minute with the page open, then a click on the menu.
        time.sleep(60)
        browser.click('nav a[href="/about.html"]')
        browser.wait_for("location.pathname == '/about.html' && document.readyState == 'complete'")
        self.check("INFO Kilnserver" not in browser.text(), "the greeting shown after the click")
        self.check(browser.evaluate("document.querySelector('nav') != null"), "no page after the click")
        self.shot(browser, "2-after-click")

        # The status page's own refresh, every 10 seconds.
        browser.click('nav a[href="/status.html"]')
        browser.wait_for("location.pathname == '/status.html' && document.readyState == 'complete'")
        browser.click('a[href$="interval=10"]')
        seen = set()
        deadline = time.monotonic() + 34
        while time.monotonic() < deadline:
            try:
                text = browser.text()
            except Exception:
                text = ""  # caught between two pages
            self.check("INFO Kilnserver" not in text, "the greeting shown by a refresh")
            seen.update(re.findall(r"\b(?:Page|Seite) (\d+)", text))
            time.sleep(1)
        self.check(len(seen) >= 3, f"the status page did not refresh itself: pages {sorted(seen)}")
        self.shot(browser, "3-refreshed")

        # An editor form, saved after a while of typing.
        typed = "typed" + self.name
        browser.open(self.base + "/config/options.html")
        browser.wait_for("document.querySelector('input[name=debug]') != null")
        browser.type("input[name=debug]", typed)
        time.sleep(12)
        browser.type("input[name=password]", self.site.password())
        browser.click('input[type=submit]')
        deadline = time.monotonic() + 30
        while not self.saved(typed):
            self.check(time.monotonic() < deadline, "the form was not saved")
            time.sleep(0.5)
        browser.wait_for("document.readyState == 'complete' && document.querySelector('input[name=debug]') != null")
        self.check("INFO Kilnserver" not in browser.text(), "the greeting shown after saving")
        self.shot(browser, "4-saved")

    def saved(self, typed):
        with open(self.box.config_file) as f:
            return f"debug={typed}\n" in f.read()

    def close(self):
        self.watch.close()
        self.box.cleanup()


@unittest.skipUnless(SESSIONS, "neither Chromium nor Firefox is installed")
class FirstContact(unittest.TestCase):
    def test_browsers_never_read_the_greeting(self):
        artefacts = os.environ.get("KILN_ARTIFACT_DIR") or "/tmp"
        os.makedirs(artefacts, exist_ok=True)
        visits = [Visit(session, artefacts) for session in SESSIONS]
        try:
            # Beside the browsers, a command client that says nothing.
            silent = Connection(visits[0].box.port, timeout=300)
            connected = time.monotonic()
            threads = [threading.Thread(target=visit.run) for visit in visits]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(400)
            for visit in visits:
                print(f"{visit.name}: {visit.figures}")
                if visit.failure:
                    raise visit.failure
                self.assertEqual(visit.watch.greeted(), [], f"{visit.name} read the greeting")
                self.assertNotIn("HTTP request on a command connection", visit.box.log_text())

            greeting = silent.read_reply(timeout=200)
            waited = time.monotonic() - connected
            silent.close()
            self.assertEqual(greeting[0], GREETING, greeting)
            self.assertEqual(greeting[-1], "OK connected")
            self.assertGreater(waited, 119)
        finally:
            for visit in visits:
                visit.close()


if __name__ == "__main__":
    unittest.main()
