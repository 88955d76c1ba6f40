"""The status page in a real browser (headless Chromium, driven through its
DevTools pipe) follows the event stream: a writer taken by an order shows
up on the page without the page being loaded again. Skipped without
Chromium."""

import json
import os
import shutil
import subprocess
import time
import unittest

from servicekit import Client, DriveSandbox, wait_until

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")


class DevTools:
    """Chromium with --remote-debugging-pipe: NUL-separated JSON messages
    on descriptors 3 (to the browser) and 4 (from it)."""

    def __init__(self, profile):
        to_browser_read, self.to_browser = os.pipe()
        self.from_browser, from_browser_write = os.pipe()
        # The browser expects its ends as 3 and 4.
        def plumb():
            # Copies first, so that neither end is overwritten by the other.
            reading, writing = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=plumb, start_new_session=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" in self.buffer:
                raw, _, self.buffer = self.buffer.partition(b"\0")
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise AssertionError(f"{method}: {answer['error']}")
                    return answer["result"]
            import select
            ready, _, _ = select.select([self.from_browser], [], [], 1.0)
            if ready:
                chunk = os.read(self.from_browser, 1 << 16)
                if not chunk:
                    raise AssertionError("the browser went away")
                self.buffer += chunk
        raise AssertionError(f"{method}: no answer")

    def close(self):
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=30)


@unittest.skipUnless(CHROMIUM, "no chromium installed")
class StatusPageEventsTest(unittest.TestCase):
    def test_page_updates_through_events(self):
        box = DriveSandbox(settings={"ejectOnReservation": "off"}, http_dir=WEB_TREE)
        self.addCleanup(box.cleanup)
        box.start()
        browser = DevTools(os.path.join(box.root, "chromium"))
        self.addCleanup(browser.close)
        target = browser.call("Target.createTarget", {"url": f"http://127.0.0.1:{box.port}/status.html"})
        session = browser.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})["sessionId"]

        def evaluate(expression):
            result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                  session=session)
            return result["result"].get("value")

        wait_until(lambda: evaluate("location.pathname + ' ' + document.readyState") == "/status.html complete",
                   timeout=30, what="page loaded")
        # A mark on this very document: a reload would lose it.
        evaluate("window.kilnMark = 'same page'")
        wait_until(lambda: evaluate("document.body.innerText").count("free") >= 2, what="writers free")

        # Someone moves the mouse over the page: it starts to follow the events.
        browser.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 20, "y": 20}, session=session)
        c = Client(box)
        self.addCleanup(c.close)
        c.data_session({"a.txt": "a"})
        c.conn.send_line("burnSession")
        wait_until(lambda: "reserved" in evaluate("document.body.innerText"), timeout=20,
                   what="page shows the reserved writer")
        self.assertEqual(evaluate("window.kilnMark"), "same page")
        self.assertGreaterEqual(int(evaluate("document.documentElement.getAttribute('data-event-updates')")), 1)
        c.close()
        wait_until(lambda: "reserved" not in evaluate("document.body.innerText"), timeout=20,
                   what="page shows the writer free again")
        self.assertEqual(evaluate("window.kilnMark"), "same page")


if __name__ == "__main__":
    unittest.main()
