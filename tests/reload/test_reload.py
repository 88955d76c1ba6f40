"""Writer discovery, the reload checks and the deferred reload inside the
running daemon: what a client, the web pages and the log see of the drives
the daemon found and of the configuration problems it found."""

import html
import os
import re
import shutil
import socket
import subprocess
import time
import unittest
import urllib.parse

from kilnsandbox import KilnSandbox, current_user_and_group

WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")

# One line of the writer state report: number, description, state.
STATE_LINE = re.compile(r"^199 (\d+) (.+?) (free|reserved(?: by \S+)? \d\d:\d\d:\d\d)$")
DVD_MEDIA = {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW"}


class Site:
    """A sandbox daemon serving a copy of the shipped web directory, with
    the web and simulation helpers these tests need."""

    def __init__(self, settings=None):
        self.box = KilnSandbox(settings=settings)
        shutil.rmtree(self.box.http_dir)
        shutil.copytree(WEB_TREE, self.box.http_dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self.box.__exit__(*exc)

    def sim(self, *args):
        """Runs kilnsim on this sandbox's simulated drives."""
        result = subprocess.run([os.path.join(self.box.bindir, "kilnsim"), *args], env=self.box.env,
                                capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise AssertionError(f"kilnsim {args}: {result.stderr}")
        return result.stdout

    def http(self, request):
        with self.box.connect() as conn:
            conn.send(request)
            data = conn.read_all().decode("utf-8", "replace")
        head, _, body = data.partition("\r\n\r\n")
        return head.split("\r\n", 1)[0], body

    def get(self, path):
        return self.http(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")

    def post(self, path, fields):
        """A configuration form sent with the editor password."""
        body = urllib.parse.urlencode([*fields.items(), ("password", self.password())])
        return self.http(f"POST {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n{body}")

    def password(self):
        with open(os.path.join(self.box.config_dir, "password")) as f:
            return f.read().strip()

    def reload_count(self):
        return sum(text == "Config::reload() started" for _, text in self.box.log_entries())

    def log_texts(self, prefix):
        return [text[len(prefix):] for level, text in self.box.log_entries()
                if level == 1 and text.startswith(prefix)]

    def error_message(self, path="/status.html"):
        """The text and the Solve link of the error box on a page, None
        without one."""
        _, body = self.get(path)
        match = re.search(r"<b>Server Configuration Error</b></td></tr>\n<tr><td>(.*?)"
                          r"&nbsp;&nbsp;<a href=\"([^\"]*)\">Solve\.\.\.</a></td></tr>", body, re.S)
        return (match.group(1), match.group(2)) if match else None


def as_html(text):
    return html.escape(text, quote=False).replace('"', "&quot;")


def config_error_line(box):
    return (f"ERR Server Configuration Error - see http://{socket.gethostname()}:{box.port}/ "
            "for details")


def read_state_report(conn, timeout=10.0):
    """The first complete writer state report an order that waits in line
    receives: [(number, description, state)] from one "199 1" line up to the
    next."""
    deadline = time.monotonic() + timeout
    report = None
    while True:
        line = conn.read_line(max(0.0, deadline - time.monotonic()))
        if line is None:
            raise AssertionError(f"connection closed during the wait; report so far {report}")
        if not line.startswith("199 "):
            continue
        match = STATE_LINE.match(line)
        if not match:
            raise AssertionError("malformed writer state line: " + line)
        number, description, state = int(match.group(1)), match.group(2), match.group(3)
        if number == 1:
            if report is not None:
                return report
            report = []
        if report is not None:
            report.append((number, description, state))


class WriterDiscoveryTest(unittest.TestCase):
    """The simulated drives as the daemon finds them through the simulated
    cdrecord, at the start and at a reload."""

    CD_RW = "KILNSIM CD-RW 52X 1.00"
    DVD = "KILNSIM DVD+-RW 16X 1.00"
    ACME = "ACME DVD-R 8X 1.00"
    ADD_ACME = ["add", "--vendor", "ACME", "--model", "DVD-R 8X", "--writes", "CD-R:24,DVD-R:8"]
    # A configured CD-R speed is read back into the table: the fastest CD-R
    # writer sorts first and becomes the writer in use.
    ACME_SPEED = {"device.ACMEDVD-R8X-1.CD-R": 24}

    # name, kilnsim commands before the start, settings, expected writers
    # in table order, maxSpeed, DVD media announced, the medium only one
    # writer serves and that writer.
    CASES = [
        ("the two default drives", [], {}, [CD_RW, DVD], 8, DVD_MEDIA, "DVD+RW", DVD),
        ("a third drive added", [ADD_ACME], ACME_SPEED, [ACME, DVD, CD_RW], 24, DVD_MEDIA, "DVD+RW", DVD),
        ("the DVD drive taken away", [["remove", "1"]], {}, [CD_RW], 8, set(), "CD-RW", CD_RW),
    ]

    def test_drives_reach_the_log_the_feature_report_and_the_state_report(self):
        for name, sim_commands, settings, writers, max_speed, media, medium, busy in self.CASES:
            with self.subTest(name), Site(settings={"logLevel": 2, **settings}) as site:
                for command in sim_commands:
                    site.sim(*command)
                site.box.start()
                self.assertEqual(site.log_texts("CD-writer used: "), [f'"{writers[0]}"'])
                self.assertIn(f"writers = {len(writers)}", [t for _, t in site.box.log_entries()])
                self.check_clients_see(site, writers, max_speed, media, medium, busy)

    def test_a_reload_from_the_editor_finds_a_drive_added_meanwhile(self):
        with Site(settings={"logLevel": 2, **self.ACME_SPEED}) as site:
            site.box.start()
            self.check_clients_see(site, [self.CD_RW, self.DVD], 8, DVD_MEDIA, "DVD+RW", self.DVD)
            site.sim(*self.ADD_ACME)
            status, _ = site.post("/config/writers.html", {"ejectOnDone": "on"})
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertEqual(site.log_texts("CD-writer used: "), [f'"{self.CD_RW}"', f'"{self.ACME}"'])
            # The queues were rebuilt for three writers.
            self.check_clients_see(site, [self.ACME, self.DVD, self.CD_RW], 24, DVD_MEDIA, "DVD+RW", self.DVD)
            self.check_clients_see(site, [self.ACME, self.DVD, self.CD_RW], 24, DVD_MEDIA, "DVD-RW", self.ACME,
                                   also_busy={self.DVD})
            self.assertEqual(site.log_texts("reload(): "), [])

    def check_clients_see(self, site, writers, max_speed, media, medium, busy, also_busy=()):
        """The feature report of a new client, and the writer state report
        that a second order gets while a first one holds the `busy` writer
        for `medium` (and others hold `also_busy`)."""
        holders = []
        try:
            for description in [*also_busy, busy]:
                holder, greeting = site.box.command_client()
                holders.append(holder)
                self.assertEqual(greeting[-1], "OK connected")
                self.assertIn(f"HINT maxSpeed {max_speed}", greeting)
                announced = [set(line[5:].split()) for line in greeting
                             if line.startswith("HINT ") and set(line[5:].split()) <= DVD_MEDIA]
                self.assertEqual(announced, [media] if media else [])
                self.assertEqual(holder.command("setMedium " + (medium if description == busy else "DVD+RW")),
                                 ["OK "])
                holder.send_line("blank fast")
                reserved = holder.read_lines_until(lambda line: line == "HINT writer reserved")
                self.assertIn(f"({description})", "".join(reserved))

            waiting, _ = site.box.command_client()
            with waiting:
                self.assertEqual(waiting.command(f"setMedium {medium}"), ["OK "])
                waiting.send_line("blank fast")
                self.assertEqual(waiting.read_line(), "HINT rank 1")
                report = read_state_report(waiting)
                self.assertEqual([(n, d) for n, d, _ in report], list(enumerate(writers, start=1)))
                states = {d: s for _, d, s in report}
                for description in [*also_busy, busy]:
                    self.assertRegex(states.pop(description),
                                     r"^reserved by \S+@127\.0\.0\.1 00:(10:00|09:\d\d)$")
                self.assertEqual(set(states.values()), {"free"} if states else set())
                waiting.send_line("cancel")
                self.assertEqual(waiting.read_reply()[-1], "ERR waiting for writer cancelled")
            for holder in holders:
                holder.send_line("cancel")
                self.assertTrue(holder.read_reply()[-1].startswith("ERR "))
        finally:
            for holder in holders:
                holder.close()


class ConfigurationErrorTest(unittest.TestCase):
    """A problem found by the reload refuses command clients, shows on the
    web pages and in the log, and is mended through the editor."""

    # name, settings, message (a pattern; None: whatever this machine finds),
    # Solve link, the editor page and the fields that mend it. "{missing}",
    # "{spool}", "{bin}" and "{tools}" stand for paths of the sandbox.
    CASES = [
        ("missing spool directory", {"spoolDir": "{missing}"},
         "spoolDir {missing} does not exist", "/config/error/help.html",
         "/config/directories.html", {"spoolDir": "{spool}"}),
        ("missing cdrecord substitute", {"cdrecordSimulationPath": "{missing}"},
         "The tool cdrecord ({missing}) does not exist", "/config/tools.html#cdrecord",
         "/config/tools.html", {"cdrecordSimulationPath": "{bin}/cdrecord-dummy"}),
        ("missing image builder", {"mkisofsInternalPath": "{missing}"},
         "The tool mkisofs ({missing}) does not exist", "/config/tools.html#mkisofs",
         "/config/tools.html", {"mkisofsInternalPath": "{tools}/mkisofs"}),
        # No machine here has set-uid tools or a real writer.
        ("simulation off", {"simulation": "off"}, None, None,
         "/config/writers.html", {"simulation": "on"}),
        ("devices entry without device path", {"devices": "0,0,0"},
         "The entry 0,0,0 of devices lacks its device path, as in 0,0,0(/dev/sr0)",
         "/config/general.html", "/config/writers.html", {"devices": "auto"}),
        ("devices entry of no drive", {"devices": "garbage(/dev/null)"},
         "Error running cdrecord dev=garbage -inq", "/config/error/help.html",
         "/config/writers.html", {"devices": "auto"}),
        ("devices entry of an absent drive", {"devices": "0,0,0(/dev/scd0) 0,9,0(/dev/scd9)"},
         "Error running cdrecord dev=0,9,0 -inq", "/config/error/help.html",
         "/config/writers.html", {"devices": "0,0,0(/dev/scd0) , 0,1,0(/dev/scd1)"}),
        ("devices of binary garbage", {"devices": "\x01\x02\x7f(\xff\xfe);;"}, None, None,
         "/config/writers.html", {"devices": "auto"}),
    ]

    def test_problem_refuses_clients_until_mended_in_the_editor(self):
        for name, settings, message, help_link, page, mend in self.CASES:
            with self.subTest(name), Site() as site:
                box = site.box
                paths = {"missing": os.path.join(box.root, "missing"), "spool": box.spool_dir,
                         "bin": box.bindir, "tools": box.tools_dir}
                fill = lambda text: text.format(**paths)
                box.write_config({"logLevel": 2, **{k: fill(v) for k, v in settings.items()}})
                box.start()
                problems = site.log_texts("reload(): ")
                if message is None and not problems:
                    self.skipTest(f"{name}: this machine has what the configuration asks for")
                self.assertEqual(len(problems), 1, problems)
                if message is not None:
                    self.assertEqual(problems[0], fill(message))
                self.assertEqual(site.log_texts("CD-writer used: "), [])

                conn, greeting = box.command_client()
                with conn:
                    self.assertEqual(greeting[0], "INFO Kilnserver Pro 2.6.91b")
                    self.assertEqual(greeting[-1], config_error_line(box))
                    self.assertEqual(conn.read_all(timeout=5), b"")

                # Every view of the status page retries the reload first.
                reloads = site.reload_count()
                shown = site.error_message()
                self.assertEqual(site.reload_count(), reloads + 1)
                self.assertEqual(site.log_texts("reload(): "), problems * 2)
                self.assertIsNotNone(shown, "no error box on the status page")
                self.assertEqual(shown[0], as_html(problems[0]))
                if help_link is not None:
                    self.assertEqual(shown[1], help_link)
                with self.subTest(f"{name}: the Solve link"):
                    status, _ = site.get(shown[1].split("#")[0])
                    self.assertEqual(status, "HTTP/1.0 200 OK", f"the Solve link {shown[1]} leads nowhere")

                reloads = site.reload_count()
                status, body = site.post(page, {k: fill(v) for k, v in mend.items()})
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(site.reload_count(), reloads + 1)
                self.assertEqual(site.log_texts("reload(): "), problems * 2)
                self.assertNotIn("Server Configuration Error", body)
                self.assertNotIn("Reload config pending", body)
                self.assertIsNone(site.error_message())
                self.assertEqual(len(site.log_texts("CD-writer used: ")), 1)
                # The set-up skipped at the start has run: store and queues.
                conn, greeting = box.command_client()
                with conn:
                    self.assertEqual(greeting[-1], "OK connected")
                    self.assertEqual(conn.command("newSession"), ["OK "])
                    self.assertEqual(conn.command("setMedium CD-RW"), ["OK "])
                    conn.send_line("blank fast")
                    reserved = conn.read_lines_until(lambda line: line.startswith(("HINT writer reserved", "ERR")))
                    self.assertEqual(reserved[-1], "HINT writer reserved")
                    conn.send_line("cancel")
                    self.assertEqual(conn.read_reply(), ["ERR reservation cancelled"])


class ReloadWhenIdleTest(unittest.TestCase):
    def test_reload_waits_for_the_last_command_connection(self):
        with Site(settings={"logLevel": 2}) as site:
            site.box.start()
            first, _ = site.box.command_client()
            second, _ = site.box.command_client()
            reloads = site.reload_count()
            with first, second:
                status, body = site.post("/config/server.html",
                                         {"maxOpenConnections": "1", "defaultSpeed": "2"})
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertIn("Reload config pending", body)
                self.assertIn("<b>Server Configuration Warning</b>", body)
                with open(site.box.config_file) as f:
                    self.assertIn("maxOpenConnections=1\n", f.read())

                ended = site.box.log_text().count("Server::~Server terminated")
                first.close()
                site.box.wait_for_log(r"(?s)(Server::~Server terminated.*){%d}" % (ended + 1))
                # One connection is still open: the old values stay in effect,
                # also for a client that comes and goes meanwhile.
                self.assertIn("Reload config pending", site.get("/status.html")[1])
                third, greeting = site.box.command_client()
                with third:
                    self.assertEqual(greeting[-1], "OK connected")
                    self.assertIn("HINT defaultSpeed 8 4 4", greeting)
                self.assertEqual(site.reload_count(), reloads)
                self.assertEqual(second.command("noop"), ["OK "])

            deadline = time.monotonic() + 10
            while site.reload_count() == reloads:
                self.assertLess(time.monotonic(), deadline, "the reload never ran")
                time.sleep(0.02)
            while "Reload config pending" in site.get("/status.html")[1]:
                self.assertLess(time.monotonic(), deadline, "the notice stayed after the reload")
                time.sleep(0.02)
            self.assertEqual(site.reload_count(), reloads + 1)
            self.assertEqual(site.log_texts("reload(): "), [])

            fourth, greeting = site.box.command_client()
            with fourth:
                self.assertIn("HINT defaultSpeed 2 4 4", greeting)
                self.assertEqual(greeting[-1], "OK connected")
                fifth, greeting = site.box.command_client()
                with fifth:
                    self.assertEqual(greeting[-1], "ERR 1 users (the maximum) are already connected")


HUNG_TOOL = """#!/bin/sh
# Never answers and ignores the polite request to stop; its child too.
trap '' TERM
sleep 300 &
wait
"""


class RootFileSettingsTest(unittest.TestCase):
    def test_editor_saves_leave_the_root_files_keys_to_it(self):
        # As installed: the root file sets a key besides the identity. Every
        # page of the editor saved (twice: the second save reads the file
        # the first one wrote) still admits clients afterwards.
        with Site(settings={"logLevel": 2}) as site:
            box = site.box
            user, group = current_user_and_group()
            box.write_root_config({"user": user, "group": group, "tryPatchedCdrecord": "on"})
            box.start()
            for page, fields in [("/config/options.html", {"ejectOnDone": "off"}),
                                 ("/config/features.html", {"tryPatchedCdrecord": "off"}),
                                 ("/config/server.html", {})]:
                with self.subTest(page=page):
                    for _ in range(2):
                        status, body = site.post(page, fields)
                        self.assertEqual(status, "HTTP/1.0 200 OK")
                        self.assertNotIn("Server Configuration Error", body)
                    self.assertEqual(site.log_texts("reload(): "), [])
                    with open(box.config_file) as f:
                        self.assertNotIn("trypatchedcdrecord", f.read().lower())
                    conn, greeting = box.command_client()
                    with conn:
                        self.assertEqual(greeting[-1], "OK connected")


class HungToolTest(unittest.TestCase):
    """A tool that never answers ends the start-up's reload with a
    configuration error within the limit of a tool run (30 seconds)."""

    LIMIT = 30

    def test_hanging_cdrecord_ends_in_a_configuration_error(self):
        with Site(settings={"logLevel": 2}) as site:
            stub = os.path.join(site.box.root, "hung-cdrecord")
            with open(stub, "w") as f:
                f.write(HUNG_TOOL)
            os.chmod(stub, 0o755)
            site.box.write_config({"logLevel": 2, "cdrecordSimulationPath": stub})
            started = time.monotonic()
            site.box.start(wait=False)
            conn = None
            while conn is None:
                try:
                    conn, greeting = site.box.command_client(timeout=self.LIMIT + 15)
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic() - started, 10, "the daemon never bound its port")
                    time.sleep(0.02)
            with conn:
                elapsed = time.monotonic() - started
                self.assertEqual(greeting[-1], config_error_line(site.box))
                self.assertLess(elapsed, self.LIMIT + 10)
            self.assertEqual(site.log_texts("reload(): "),
                             [f'"cdrecord -version" did not finish within {self.LIMIT} seconds'])
            # Not the status page: it would retry the reload, and wait for
            # the tool once more.
            shown = site.error_message("/about.html")
            self.assertIsNotNone(shown)
            self.assertEqual(shown[0], as_html(site.log_texts("reload(): ")[0]))
            # The stopped tool and its child are gone, not merely abandoned.
            self.assertEqual(self.leftovers(site.box), [])

            site.post("/config/tools.html", {"cdrecordSimulationPath": os.path.join(site.box.bindir,
                                                                                 "cdrecord-dummy")})
            conn, greeting = site.box.command_client()
            with conn:
                self.assertEqual(greeting[-1], "OK connected")

    @staticmethod
    def leftovers(box):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read().decode("latin-1")
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[3]) == box.pid and fields[0] != "Z" and int(entry) != box.pid:
                found.append(b" ".join(words).decode("latin-1"))
        return found


if __name__ == "__main__":
    unittest.main()
