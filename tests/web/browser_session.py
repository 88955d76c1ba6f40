"""A real browser kept open and driven as a person would use it, in real
time: headless Chromium over its DevTools protocol (on a pipe) and headless
Firefox ESR over Marionette. Both offer the same few operations: open an
address, click an element, type into a field, run a script, take a
screenshot. Each session has its own throw-away profile and ends its
browser process when closed."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from browsers import CHROMIUM, FIREFOX, browser_environment, chromium_command, firefox_profile


class BrowserError(Exception):
    pass


class Session:
    name = ""

    def __init__(self, width=1000, height=900):
        self.width, self.height = width, height
        self.profile = tempfile.mkdtemp(prefix=f"kiln-{self.name}-")
        self.process = None

    # ---- what a test uses -------------------------------------------

    def open(self, url):
        raise NotImplementedError

    def evaluate(self, script):
        """The value of a JavaScript expression in the page."""
        raise NotImplementedError

    def click(self, selector):
        raise NotImplementedError

    def type(self, selector, text):
        raise NotImplementedError

    def screenshot(self, path):
        raise NotImplementedError

    def wait_for(self, expression, timeout=20.0):
        """Waits until the expression is true in the current page."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.evaluate(expression):
                    return
            except BrowserError:
                pass  # the page is being replaced
            if time.monotonic() > deadline:
                raise BrowserError(f"{self.name}: not true within {timeout} s: {expression}")
            time.sleep(0.2)

    def text(self):
        return self.evaluate("document.body ? document.body.innerText : ''") or ""

    # ---- life ---------------------------------------------------------

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ChromiumSession(Session):
    """DevTools protocol over --remote-debugging-pipe: JSON messages ended
    by a NUL byte, written to the browser's descriptor 3 and read from 4."""

    name = "chromium"

    def __init__(self, width=1000, height=900):
        super().__init__(width, height)
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def plumb():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            chromium_command(self.profile, width, height, "--remote-debugging-pipe", "about:blank"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=plumb, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        targets = self._call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self._session = self._call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]
        self._call("Page.enable", session=True)
        self._call("Runtime.enable", session=True)

    def _call(self, method, session=False, timeout=60.0, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self._next_id:
                    if "error" in reply:
                        raise BrowserError(f"chromium: {method}: {reply['error']}")
                    return reply.get("result", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError(f"chromium: no answer to {method}")
            import select
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if ready:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    raise BrowserError("chromium ended")
                self._buffer += chunk

    def open(self, url):
        self._call("Page.navigate", session=True, url=url)
        self.wait_for("document.readyState == 'complete' && location.href != 'about:blank'")

    def evaluate(self, script):
        result = self._call("Runtime.evaluate", session=True, expression=script, returnByValue=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"chromium: {result['exceptionDetails'].get('text')}")
        return result["result"].get("value")

    def _centre(self, selector):
        box = self.evaluate(f"(function(){{var e=document.querySelector({json.dumps(selector)});"
                            "e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                            "return [r.left+r.width/2, r.top+r.height/2];})()")
        return box

    def click(self, selector):
        # Mouse events as a person's: the pointer moves there first (which
        # is what makes a browser open connections ahead of need).
        x, y = self._centre(selector)
        self._call("Input.dispatchMouseEvent", session=True, type="mouseMoved", x=x, y=y)
        time.sleep(0.3)
        for kind in ("mousePressed", "mouseReleased"):
            self._call("Input.dispatchMouseEvent", session=True, type=kind, x=x, y=y, button="left", clickCount=1)

    def type(self, selector, text):
        self.click(selector)
        self.evaluate(f"document.querySelector({json.dumps(selector)}).select()")
        for ch in text:
            self._call("Input.insertText", session=True, text=ch)
            time.sleep(0.05)

    def screenshot(self, path):
        data = self._call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        for fd in (getattr(self, "_to_browser", None), getattr(self, "_from_browser", None)):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        super().close()


class FirefoxSession(Session):
    """Marionette: "length:json" messages over TCP on a loopback port;
    commands are [0, id, name, parameters], answers [1, id, error, value]."""

    name = "firefox"

    def __init__(self, width=1000, height=900):
        super().__init__(width, height)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        firefox_profile(self.profile, **{"marionette.port": port})
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--marionette", "--no-remote", "--profile", self.profile,
             f"--width={width}", f"--height={height}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=browser_environment(self.profile))
        deadline = time.monotonic() + 60
        while True:
            try:
                self._sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise BrowserError("firefox: Marionette did not come up")
                time.sleep(0.3)
        self._buffer = b""
        self._next_id = 0
        self._receive()  # the greeting of the protocol
        self._call("WebDriver:NewSession", capabilities={"alwaysMatch": {"acceptInsecureCerts": True}})
        self._call("WebDriver:SetWindowRect", width=width, height=height)

    def _receive(self):
        while b":" not in self._buffer:
            self._fill()
        length, rest = self._buffer.split(b":", 1)
        while len(rest) < int(length):
            self._fill()
            length, rest = self._buffer.split(b":", 1)
        self._buffer = rest[int(length):]
        return json.loads(rest[:int(length)])

    def _fill(self):
        chunk = self._sock.recv(1 << 20)
        if not chunk:
            raise BrowserError("firefox ended")
        self._buffer += chunk

    def _call(self, name, **params):
        self._next_id += 1
        data = json.dumps([0, self._next_id, name, params]).encode()
        self._sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            reply = self._receive()
            if isinstance(reply, list) and reply[0] == 1 and reply[1] == self._next_id:
                if reply[2]:
                    raise BrowserError(f"firefox: {name}: {reply[2]}")
                value = reply[3]
                return value.get("value") if isinstance(value, dict) and "value" in value else value

    def _element(self, selector):
        found = self._call("WebDriver:FindElement", using="css selector", value=selector)
        return next(iter(found.values())) if isinstance(found, dict) else found

    def open(self, url):
        self._call("WebDriver:Navigate", url=url)

    def evaluate(self, script):
        return self._call("WebDriver:ExecuteScript", script="return " + script + ";", args=[])

    def click(self, selector):
        self._call("WebDriver:ElementClick", id=self._element(selector))

    def type(self, selector, text):
        element = self._element(selector)
        self._call("WebDriver:ElementClear", id=element)
        for ch in text:
            self._call("WebDriver:ElementSendKeys", id=element, text=ch)
            time.sleep(0.05)

    def screenshot(self, path):
        data = self._call("WebDriver:TakeScreenshot", full=False)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self._call("WebDriver:DeleteSession")
            self._sock.close()
        except (OSError, BrowserError, AttributeError):
            pass
        super().close()


SESSIONS = [cls for cls, program in ((ChromiumSession, CHROMIUM), (FirefoxSession, FIREFOX)) if program]
