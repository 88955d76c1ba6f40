"""The configuration editor in a real browser (headless Chromium): a check
box and a writer speed are changed and the form is submitted with the
password; the file must change accordingly. Screenshots of the editor's
answer and of the status page at phone width are kept as test artefacts
(KILN_ARTIFACT_DIR). Skipped when no Chromium is installed."""

import os
import re
import shutil
import subprocess
import unittest

from test_pages import Site

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Loads the editor in a frame of the same origin, changes it like a person
# would and submits it once.
DRIVER_PAGE = """<!DOCTYPE html>
<html><head><title>editor driver</title></head><body style="margin:0">
<iframe id="editor" src="/config/writers.html" style="width:1000px;height:1500px;border:0"></iframe>
<script>
var submitted = false;
document.getElementById("editor").onload = function () {
  if (submitted) return;
  submitted = true;
  var page = this.contentDocument;
  var box = page.querySelector('input[type=checkbox][name=ejectOnDone]');
  box.checked = !box.checked;
  page.querySelector('select[name$=".CD-R"]').value = "16";
  page.querySelector('input[name=password]').value = "%(password)s";
  page.querySelector('form').submit();
};
</script>
</body></html>
"""


@unittest.skipUnless(CHROMIUM, "no chromium installed")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.site = Site().start()
        self.box = self.site.box
        self.artefacts = os.environ.get("KILN_ARTIFACT_DIR") or os.path.join(self.box.root, "artefacts")
        os.makedirs(self.artefacts, exist_ok=True)

    def tearDown(self):
        self.box.cleanup()

    def screenshot(self, path, name, width, height, budget_ms):
        target = os.path.join(self.artefacts, name)
        result = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
             "--user-data-dir=" + os.path.join(self.box.root, "chromium"), f"--window-size={width},{height}",
             f"--virtual-time-budget={budget_ms}", "--screenshot=" + target,
             f"http://127.0.0.1:{self.box.port}{path}"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        with open(target, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        return target

    def test_editor_change_in_the_browser(self):
        with open(self.site.web("driver.html"), "w") as f:
            f.write(DRIVER_PAGE % {"password": self.site.password()})
        self.screenshot("/driver.html", "editor-answer.png", 1000, 1500, 15000)
        with open(self.box.config_file) as f:
            text = f.read()
        self.assertIn("ejectOnDone=off\n", text)
        self.assertRegex(text, r"(?m)^device\.[^=\n]*\.CD-R=16$")
        self.assertNotIn(self.site.password(), text)

    def test_status_page_at_phone_width(self):
        self.screenshot("/status.html", "status-phone.png", 390, 1200, 3000)
        self.screenshot("/config/features.html", "features-phone.png", 390, 1400, 3000)


if __name__ == "__main__":
    unittest.main()
