"""Real browsers for the web tests: headless Chromium and Firefox ESR, each
started as a throw-away process with its own profile, for one page at one
window size and one preferred language.

What a page looks like comes back as a PNG screenshot. What a script on a
page measured comes back through the daemon itself: a probe page (see
probe_page) loads the page under test in a same-origin frame, measures it
when it has loaded and posts the figures with a synchronous request to a
program below /cgi-bin/ that appends them to a file. The request finishes
before the page's load event, so the figures are there when the browser
exits after its screenshot.
"""

import json
import os
import shutil
import subprocess
import time
import urllib.parse

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")


def chromium_command(profile, width, height, *args):
    """Headless Chromium with its own profile and window size."""
    return [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
            "--user-data-dir=" + profile, f"--window-size={width},{height}", *args]


def firefox_profile(profile, **prefs):
    """Writes the preferences that keep a throw-away Firefox profile quiet
    (no first-run pages, updates, telemetry or proxy), and `prefs`."""
    values = {
        **prefs,
        "browser.shell.checkDefaultBrowser": False,
        "browser.startup.homepage_override.mstone": "ignore",
        "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.reportingpolicy.firstRun": False,
        "app.update.enabled": False,
        "network.proxy.type": 0,
    }
    with open(os.path.join(profile, "user.js"), "w") as f:
        for key, value in values.items():
            f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")


def browser_environment(profile):
    """The environment of a browser whose home is its profile."""
    return dict(os.environ, HOME=profile, MOZ_HEADLESS="1")


class Browser:
    name = ""
    executable = None

    def available(self):
        return self.executable is not None

    def command(self, url, target, width, height, language, profile):
        raise NotImplementedError

    def screenshot(self, url, target, width, height, language, workdir, timeout=120):
        """Loads `url` in a fresh profile and writes the screenshot to
        `target`; returns the browser's stderr (for failure messages)."""
        profile = os.path.join(workdir, f"{self.name}-profile-{time.monotonic_ns()}")
        os.makedirs(profile)
        try:
            result = subprocess.run(self.command(url, target, width, height, language, profile),
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                                    env=browser_environment(profile))
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        if not os.path.exists(target):
            raise AssertionError(f"{self.name} wrote no screenshot (exit {result.returncode}): {result.stderr[-2000:]}")
        with open(target, "rb") as f:
            if f.read(8) != PNG_SIGNATURE:
                raise AssertionError(f"{self.name} wrote no PNG to {target}")
        return result.stderr


class Chromium(Browser):
    name = "chromium"
    executable = CHROMIUM

    def command(self, url, target, width, height, language, profile):
        return chromium_command(profile, width, height, f"--lang={language}", f"--accept-lang={language}",
                                "--virtual-time-budget=10000", "--screenshot=" + target, url)


class Firefox(Browser):
    name = "firefox"
    executable = FIREFOX

    def command(self, url, target, width, height, language, profile):
        firefox_profile(profile, **{"intl.accept_languages": language})
        return [self.executable, "--headless", "--no-remote", "--profile", profile,
                f"--window-size={width},{height}", "--screenshot", target, url]


BROWSERS = [Chromium(), Firefox()]


# One file per report: pages measured at the same time must not mix.
REPORT_PROGRAM = """#!/bin/sh
cat > '{path}'/report-$$.tmp && mv '{path}'/report-$$.tmp '{path}'/report-$$-$(date +%s%N).json
printf 'Content-Type: text/plain\\r\\n\\r\\nok'
"""

# Loads the page named in the query into a frame as wide as the window and
# reports what a reader at that width would meet. (Its body tag has an
# attribute and it has no closing body tag, so that the server does not put
# the site's frame around it.)
PROBE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>probe</title>
<style>html, body { margin: 0; padding: 0; } iframe { border: 0; display: block; }</style>
</head><body style="margin: 0">
<iframe id="page"></iframe>
<script>
// "?375&/status.html": the frame's width in pixels (headless Chromium
// keeps its window at least 500 wide), then the page; a third part is a
// password: the page's form is sent with it and the answer is measured.
var parts = location.search.substring(1).split("&");
var width = parts[0];
var target = decodeURIComponent(parts[1]);
var password = parts.length > 2 ? decodeURIComponent(parts[2]) : null;
var frame = document.getElementById("page");
frame.style.width = width + "px";
frame.style.height = (window.innerHeight || 800) + "px";
function measure(doc) {
  var root = doc.documentElement;
  var wide = [];
  var all = doc.body ? doc.body.getElementsByTagName("*") : [];
  for (var i = 0; i < all.length; i++) {
    var box = all[i].getBoundingClientRect();
    if (box.right > root.clientWidth + 1) wide.push(all[i].tagName + "." + all[i].className);
  }
  var figures = {
    page: target,
    agent: navigator.userAgent,
    languages: navigator.languages ? navigator.languages.join(",") : navigator.language,
    doctype: doc.doctype ? doc.doctype.name : "",
    lang: root.getAttribute("lang") || "",
    title: doc.title,
    windowWidth: window.innerWidth,
    frameWidth: frame.clientWidth,
    scrollWidth: root.scrollWidth,
    clientWidth: root.clientWidth,
    tooWide: wide.slice(0, 10),
    text: doc.body ? doc.body.innerText : ""
  };
  var request = new XMLHttpRequest();
  request.open("POST", "/cgi-bin/report", false);
  request.send(JSON.stringify(figures));
}
var measured = false;
function showWhole(doc) {
  // The whole page in the frame, so that the screenshot shows all of it.
  frame.style.height = Math.max(window.innerHeight || 0, doc.documentElement.scrollHeight) + "px";
}
frame.onload = function () {
  if (measured) return;
  measured = true;
  var doc = frame.contentDocument;
  if (password !== null) {
    // The form as the browser sends it, posted synchronously so that the
    // answer is shown and measured before the probe's own load ends (a
    // screenshot is taken then).
    var form = doc.querySelector("form");
    form.querySelector("input[name=password]").value = password;
    var request = new XMLHttpRequest();
    request.open("POST", form.getAttribute("action"), false);
    request.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    request.send(new URLSearchParams(new FormData(form)).toString());
    doc.open();
    doc.write(request.responseText);
    doc.close();
  }
  measure(doc);
  showWhole(doc);
};
frame.src = target;
</script>
"""


def probe_url(port, path, width, password=None):
    url = f"http://127.0.0.1:{port}/probe.html?{width}&{urllib.parse.quote(path, safe='/')}"
    return url + ("&" + urllib.parse.quote(password, safe="") if password is not None else "")


def install_probe(http_dir, report_dir):
    """Puts the probe page and its report program into a web directory;
    reports land in `report_dir`."""
    os.makedirs(report_dir, exist_ok=True)
    with open(os.path.join(http_dir, "probe.html"), "w") as f:
        f.write(PROBE_PAGE)
    programs = os.path.join(http_dir, "cgi-bin")
    os.makedirs(programs, exist_ok=True)
    program = os.path.join(programs, "report")
    with open(program, "w") as f:
        f.write(REPORT_PROGRAM.format(path=report_dir))
    os.chmod(program, 0o755)


def read_reports(report_dir):
    """The figures posted so far, oldest first."""
    reports = []
    for name in sorted(os.listdir(report_dir), key=lambda n: os.stat(os.path.join(report_dir, n)).st_mtime_ns):
        if name.endswith(".json"):
            with open(os.path.join(report_dir, name), encoding="utf-8") as f:
                reports.append((name, json.load(f)))
    return reports
