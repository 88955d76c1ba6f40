"""Black-box tests of the command-line client kiln against the real daemon
in a sandbox with simulated drives: every subcommand the server supports,
exit statuses, what lands on the simulated discs, the plain-line output,
cancelling with Ctrl-C and the answers to the medium check."""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from kilnsandbox import SANITIZER_MARKERS, KilnSandbox, bindir  # noqa: E402

SECTOR = 2048


def kiln_path():
    return os.path.join(bindir(), "kiln")


class KilnCase(unittest.TestCase):
    """A daemon with simulated drives shared by the tests of one class."""

    settings = {}
    drives = 2
    utf8_builder = True

    @classmethod
    def setUpClass(cls):
        web = os.environ.get("KILN_WEB_DIR")
        base = {"anonymousUse": "on", "logLevel": 3, "ejectOnReservation": "off"}
        base.update(cls.settings)
        cls.box = KilnSandbox(settings=base, http_dir=web if web and os.path.isdir(web) else None)
        try:
            cls.sim = os.path.join(cls.box.root, "sim")
            cls.box.env["KILNSIM_DIR"] = cls.sim
            if cls.utf8_builder:
                cls.utf8_mkisofs()
            cls.kilnsim("rate", "all", "unlimited")
            for drive in range(cls.drives, 2):
                cls.kilnsim("remove", str(drive))
            cls.box.start()
        except BaseException:
            cls.box.cleanup()
            raise
        cls.work = tempfile.mkdtemp(prefix="kiln-client-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.box.cleanup()

    @classmethod
    def utf8_mkisofs(cls):
        # A server whose image builder handles UTF-8 names keeps them as
        # UTF-8 (genisoimage does, but does not say so in its version). The
        # simulation's builder stands in front of it, so that a further
        # session can be added to a simulated disc.
        link = os.path.join(cls.box.tools_dir, "mkisofs")
        target = os.path.join(bindir(), "mkisofs-dummy")
        os.unlink(link)
        with open(link, "w") as f:
            f.write("#!/bin/sh\n"
                    'if [ "$1" = "-version" ]; then echo "mkisofs 2.01-UTF-8 (wrapper)"; exit 0; fi\n'
                    f'exec "{target}" "$@"\n')
        os.chmod(link, 0o755)

    # ---- tools ------------------------------------------------------------

    @classmethod
    def kilnsim(cls, *args):
        result = subprocess.run([os.path.join(bindir(), "kilnsim"), *args], env=cls.box.env,
                                capture_output=True, text=True, timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"kilnsim {' '.join(args)}: {result.stderr}")
        return result.stdout

    def kiln_env(self, extra=None):
        env = dict(self.box.env)
        env["KILN_SERVER"] = f"127.0.0.1:{self.box.port}"
        for name in ("KILN_USER", "KILN_PASSWORD", "KILN_PASSWORD_FILE"):
            env.pop(name, None)
        env.update(extra or {})
        return env

    def kiln(self, *args, env=None, timeout=180):
        """Runs kiln to its end: (exit status, stdout lines, stderr text). The
        time is generous: two verified copies under the sanitizers on a loaded
        machine took over a minute."""
        result = subprocess.run([kiln_path(), *args], env=self.kiln_env(env), capture_output=True,
                                text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        self.assertNoSanitizerReport(result.stderr)
        return result.returncode, result.stdout.splitlines(), result.stderr

    def assertNoSanitizerReport(self, text):
        for marker in SANITIZER_MARKERS:
            self.assertNotIn(marker, text, text[-4000:])

    def start_kiln(self, *args, env=None):
        return subprocess.Popen([kiln_path(), *args], env=self.kiln_env(env), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)

    def read_until(self, process, pattern, timeout=20):
        """Lines of a running kiln up to the first that matches the regular
        expression (from its start)."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if re.match(pattern, line):
                return lines
        process.kill()
        process.wait()
        self.fail(f"no line matching {pattern!r}; got {lines}\n{self.box.output_report()}")

    def finish(self, process, timeout=30):
        out, _ = process.communicate(timeout=timeout)
        self.assertNoSanitizerReport(out)
        return process.returncode, out.splitlines()

    def tree(self, name, files):
        root = os.path.join(self.work, name)
        for rel, content in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        return root

    def saved_disc(self, drive):
        path = os.path.join(self.work, f"disc{drive}.iso")
        self.kilnsim("save", str(drive), path)
        return path

    def iso_files(self, image):
        listing = subprocess.run(["isoinfo", "-R", "-f", "-i", image], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        return sorted(listing)

    def iso_file(self, image, path):
        return subprocess.run(["isoinfo", "-R", "-x", path, "-i", image], capture_output=True,
                              check=True).stdout

    def volume_id(self, image):
        for line in subprocess.run(["isoinfo", "-d", "-i", image], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            if line.startswith("Volume id:"):
                return line.split(":", 1)[1].strip()
        return None

    def assertFinal(self, lines, text):
        self.assertTrue(lines, "no output")
        self.assertEqual(lines[-1], text, "\n".join(lines))


# A small tree with names that need the encoding both ways and a file larger
# than the one-megabyte comparison window of the local mode.
TREE = {
    "hello.txt": b"hello\n",
    "sub dir/r\u00e9sum\u00e9 100%.txt": b"caf\xc3\xa9\n",
    "sub dir/\u4e2d/big.bin": bytes(range(256)) * 9000,
    "empty": b"",
}


class DataDiscTest(KilnCase):
    settings = {"verify": 1, "writeProtection": "on", "audioCDSupport": "on", "MP3decoding": "on",
                "oggDecoding": "on"}

    def setUp(self):
        for drive in ("0", "1"):
            self.kilnsim("insert", drive, "CD-R")

    def check_disc(self, drive, root):
        image = self.saved_disc(drive)
        self.assertEqual(self.volume_id(image), "HOLIDAY")
        self.assertEqual(self.iso_files(image), sorted([
            "/empty", "/hello.txt", "/sub dir", "/sub dir/r\u00e9sum\u00e9 100%.txt",
            "/sub dir/\u4e2d", "/sub dir/\u4e2d/big.bin"]))
        for rel, content in TREE.items():
            self.assertEqual(self.iso_file(image, "/" + rel), content, rel)

    def test_two_verified_copies_land_on_both_discs(self):
        root = self.tree("two", TREE)
        rc, out, err = self.kiln("burn", "--copies", "2", "--verify", "-V", "HOLIDAY", root)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertRegex(out[0], r"^upload: 4 files, 2 directories, 2304012 bytes in [0-9.]+ s")
        for expected in ("step: writer reserved, waiting for a disc", "disc: disc detected",
                         "step: writing", "progress: writing 100%", "step: verifying",
                         "progress: verifying 100%"):
            self.assertIn(expected, out)
        self.assertTrue(any(line.startswith("notice: ") for line in out), out)
        self.assertFinal(out, "done: cdrecord success")
        # Every plain line is "<kind>: <text>".
        for line in out:
            self.assertRegex(line, r"^[a-z]+: ")
        self.check_disc(0, root)
        self.check_disc(1, root)

    def test_sent_and_linked_uploads_give_the_same_disc(self):
        # Over loopback the server links the local files after comparing
        # them; --no-local sends every byte. Both must burn the same tree.
        # Only a file beyond the compared first MiB is worth a link: the
        # smaller ones are sent whole either way.
        root = self.tree("linked", TREE)
        for mode, linked in (([], ["linked: sub dir/\u4e2d/big.bin"]), (["--no-local"], [])):
            self.kilnsim("insert", "0", "CD-R")
            self.kilnsim("insert", "1", "CD-R")
            rc, out, err = self.kiln("burn", "-v", *mode, "-V", "HOLIDAY", root)
            self.assertEqual(rc, 0, "\n".join(out) + err)
            self.assertEqual([line for line in out if line.startswith("linked: ")], linked, mode)
            drive = 0 if any("No. 1 " in line for line in out) else 1
            self.check_disc(drive, root)

    def test_blank_disc_refused_then_accepted_on_answer(self):
        root = self.tree("answer", {"a.txt": b"a\n"})
        rc, out, err = self.kiln("burn", "--reject-empty", "--no-wait", root)
        self.assertEqual(rc, 4, "\n".join(out) + err)
        self.assertIn("disc: refused: medium is blank -> eject", out)
        self.assertTrue(out[-1].startswith("error: gave up: "), out)

        self.kilnsim("insert", "0", "CD-R")
        self.kilnsim("insert", "1", "CD-R")
        rc, out, err = self.kiln("burn", "--reject-empty", "--accept-empty", root)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertIn("disc: blank disc accepted", out)
        self.assertFinal(out, "done: cdrecord success")

    def test_disc_with_another_key_is_refused(self):
        master = self.tree("keyed", {"old.txt": b"old\n"})
        image = os.path.join(self.work, "keyed.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-p", "Key: abc, other program", "-o", image, master],
                       check=True)
        for drive in ("0", "1"):
            self.kilnsim("insert", drive, "CD-R", "--image", image)
        root = self.tree("newkey", {"new.txt": b"new\n"})
        rc, out, err = self.kiln("burn", "--key", "xyz", "--no-wait", root)
        self.assertEqual(rc, 4, "\n".join(out) + err)
        self.assertIn("disc: the disc carries the key abc", out)
        self.assertIn('disc: refused: invalid user ID "abc" -> eject', out)

    def test_accept_key_answers_the_refusal(self):
        master = self.tree("keyed2", {"old.txt": b"old\n"})
        image = os.path.join(self.work, "keyed2.iso")
        subprocess.run(["genisoimage", "-quiet", "-R", "-p", "Key: abc, other program", "-o", image, master],
                       check=True)
        self.kilnsim("insert", "0", "CD-R", "--image", image)
        root = self.tree("answer2", {"new.txt": b"new\n"})
        process = self.start_kiln("burn", "--writer", "0", "--key", "xyz", "--accept-key", "ABC",
                                  "--multisession", root)
        try:
            lines = self.read_until(process, "disc: refused: ")
            self.assertEqual(lines[-1], 'disc: refused: invalid user ID "abc" -> eject; '
                                        "answering with the accepted key")
            # The refused disc is ejected; the user puts it back.
            deadline = time.monotonic() + 20
            while self.kilnsim("list").splitlines()[0].split("\t")[2] != "open":
                self.assertLess(time.monotonic(), deadline, "the refused disc was not ejected")
                time.sleep(0.05)
            self.kilnsim("load", "0")
            rc, rest = self.finish(process)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(rc, 0, lines + rest)
        self.assertEqual(rest[-1], "done: cdrecord success")

    def test_offline_order_goes_on_without_the_client(self):
        root = self.tree("offline", {"late.txt": b"late\n"})
        rc, out, err = self.kiln("burn", "--offline", "--writer", "0", "-V", "OFFLINE", root)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertFinal(out, "done: the server burns the order on its own (offline)")
        # The disc is written after kiln has left; the drive is free again
        # once the tray opens on the finished disc.
        deadline = time.monotonic() + 20
        while True:
            rows = [line.split("\t") for line in self.kilnsim("list").splitlines()]
            done = [int(row[0]) for row in rows if row[2] == "open" and row[4] == "written"]
            if done:
                break
            self.assertLess(time.monotonic(), deadline, rows)
            time.sleep(0.05)
        self.assertEqual(self.volume_id(self.saved_disc(done[0])), "OFFLINE")

    def test_copy_of_a_master_cd(self):
        master = self.tree("master", {"m.txt": b"master disc\n", "d/n.bin": bytes(range(256)) * 40})
        image = os.path.join(self.work, "master.iso")
        subprocess.run(["genisoimage", "-quiet", "-r", "-V", "MASTER", "-o", image, master], check=True)
        # Empty trays: the copy must wait for the master and the blank disc.
        for drive in ("0", "1"):
            self.kilnsim("take", drive)
        process = self.start_kiln("copy")
        try:
            lines = self.read_until(process, "notice: Please insert the master CD")
            source = int(re.search(r"drive No\. (\d+) ", lines[-1]).group(1)) - 1
            self.kilnsim("insert", str(source), "CD-R", "--image", image, "--closed")
            self.kilnsim("insert", str(1 - source), "CD-R")
            rc, rest = self.finish(process)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        self.assertEqual(rc, 0, lines + rest)
        self.assertIn("step: copying", rest)
        self.assertFinal(rest, "done: cdrecord success")
        with open(image, "rb") as f:
            expected = f.read()
        # The target holds the master's image (the disc may be longer).
        with open(self.saved_disc(1 - source), "rb") as f:
            copied = f.read(len(expected))
        self.assertEqual(copied, expected)

    def test_image_holds_placeholder_contents(self):
        root = self.tree("image", TREE)
        output = os.path.join(self.work, "out.iso")
        rc, out, err = self.kiln("image", "-V", "HOLIDAY", "-v", root, "-o", output)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        # big.bin, hello.txt ... only the files large enough for a header
        # become placeholders; the rest is stored as it is.
        self.assertIn("placeholder: sub dir/\u4e2d/big.bin", out)
        self.assertIn("file: hello.txt", out)
        self.assertIn("insert: sub dir/\u4e2d/big.bin", out)
        self.assertRegex(out[-1], r"^done: .*out\.iso: \d+ sectors \(\d+ bytes\), 1 files inserted$")
        self.assertEqual(os.path.getsize(output) % SECTOR, 0)
        self.assertFalse(os.path.exists(output + ".part"))
        self.assertEqual(self.volume_id(output), "HOLIDAY")
        for rel, content in TREE.items():
            self.assertEqual(self.iso_file(output, "/" + rel), content, rel)

    def test_audio_cd_from_wav_mp3_and_ogg(self):
        for tool in ("sox", "lame", "oggenc"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is missing")
        wav = os.path.join(self.work, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"],
                       check=True)
        mp3 = os.path.join(self.work, "tone.MP3")
        subprocess.run(["lame", "--quiet", wav, mp3], check=True)
        ogg = os.path.join(self.work, "tone.ogg")
        subprocess.run(["oggenc", "-Q", wav, "-o", ogg], check=True)
        rc, out, err = self.kiln("audio", wav, mp3, ogg)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertRegex(out[0], r"^upload: 3 files, 0 directories, \d+ bytes")
        self.assertFinal(out, "done: cdrecord success")
        drives = [line.split("\t") for line in self.kilnsim("list").splitlines()]
        written = [row[0] for row in drives if row[4] == "written"]
        self.assertEqual(len(written), 1, drives)
        tracks = sorted(name for name in os.listdir(os.path.join(self.sim, "drive" + written[0]))
                        if name.startswith("audio"))
        self.assertEqual(len(tracks), 3, tracks)

    def test_audio_refuses_other_files(self):
        rc, out, err = self.kiln("audio", os.path.join(self.work, "notes.txt"))
        self.assertEqual(rc, 2)
        self.assertIn("not a .wav, .mp3 or .ogg file", err)

    def test_terminal_shows_a_progress_bar_and_a_final_line(self):
        root = self.tree("terminal", {"big.bin": os.urandom(3_000_000)})
        primary, secondary = pty.openpty()
        try:
            process = subprocess.Popen([kiln_path(), "burn", "--verify", root], env=self.kiln_env(),
                                       stdin=subprocess.DEVNULL, stdout=secondary, stderr=secondary)
            os.close(secondary)
            secondary = -1
            output = b""
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                ready, _, _ = select.select([primary], [], [], 1)
                if ready:
                    try:
                        chunk = os.read(primary, 65536)
                    except OSError:  # the terminal is gone with the process
                        break
                    if not chunk:
                        break
                    output += chunk
                elif process.poll() is not None:
                    break
            rc = process.wait(timeout=10)
        finally:
            os.close(primary)
            if secondary >= 0:
                os.close(secondary)
        text = output.decode("utf-8", "replace")
        self.assertNoSanitizerReport(text)
        self.assertEqual(rc, 0, text)
        # The status line is redrawn in place; finished steps stay as lines.
        self.assertIn("\r\x1b[K", text)
        self.assertRegex(text, r"Writing +\[#{30}\] 100%")
        self.assertRegex(text, r"Writing +done in \d+:\d\d\r?\n")
        self.assertRegex(text, r"Verifying +done in \d+:\d\d\r?\n")
        self.assertRegex(text, r"Uploaded 1 file, 0 directories, 3000000 bytes in")
        self.assertTrue(text.rstrip().endswith("Done: cdrecord success"), text[-300:])
        self.assertNotIn("progress: ", text)

    def test_blank_rewritable(self):
        master = self.tree("rw", {"x.txt": b"x\n"})
        image = os.path.join(self.work, "rw.iso")
        subprocess.run(["genisoimage", "-quiet", "-o", image, master], check=True)
        self.kilnsim("insert", "0", "CD-RW", "--image", image)
        self.kilnsim("insert", "1", "CD-RW", "--image", image)
        rc, out, err = self.kiln("blank", "--mode", "fast")
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertIn("step: blanking", out)
        self.assertFinal(out, "done: cdrecord success")
        states = [line.split("\t")[4] for line in self.kilnsim("list").splitlines()]
        self.assertIn("blank", states)

    def test_refusals_and_usage_give_their_exit_status(self):
        root = self.tree("usage", {"a.txt": b"a\n"})
        cases = [
            # arguments, exit status, text expected in stdout or stderr
            (["burn", "--copies", "50", root], 1, "setCopies: missing or invalid argument"),
            (["burn", "--password", "x", root], 2, "never taken from the command line"),
            (["burn", "--medium", "LP", root], 2, "unknown medium LP"),
            (["frobnicate"], 2, "unknown command frobnicate"),
            (["burn", os.path.join(self.work, "missing")], 1, "missing: No such file or directory"),
            (["image", root], 2, "image needs -o FILE"),
            (["ls", "no such dir"], 1, "does not exist"),
        ]
        for args, status, text in cases:
            rc, out, err = self.kiln(*args)
            self.assertEqual(rc, status, f"{args}: {out} {err}")
            self.assertIn(text, "\n".join(out) + err, args)

    def test_no_server_is_a_connection_error(self):
        rc, out, err = self.kiln("ls", env={"KILN_SERVER": "127.0.0.1:1"})
        self.assertEqual(rc, 3)
        self.assertIn("cannot connect to 127.0.0.1 port 1", "\n".join(out))

    def test_ls_decodes_names_and_shows_audio(self):
        export = self.box.export_dir
        os.makedirs(os.path.join(export, "music dir"), exist_ok=True)
        with open(os.path.join(export, "music dir", "a b.mp3"), "wb") as f:
            f.write(b"\0" * 100)
        with open(os.path.join(export, "music dir", "caf\u00e9.txt"), "wb") as f:
            f.write(b"12345")
        rc, out, err = self.kiln("ls", "music dir")
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(out), sorted([
            "-          100  a b.mp3  MP3 0:00",
            "-            5  caf\u00e9.txt",
        ]))
        rc, out, err = self.kiln("ls", "music dir/caf\u00e9.txt")
        self.assertEqual((rc, out), (0, ["-            5  music dir/caf\u00e9.txt"]), err)

    def test_status_shows_the_writers(self):
        if not os.environ.get("KILN_WEB_DIR"):
            self.skipTest("no web directory")
        rc, out, err = self.kiln("status")
        self.assertEqual(rc, 0, err)
        self.assertTrue(any(line.startswith("writer 1: KILNSIM CD-RW 52X") and line.endswith(" free")
                            for line in out), out)
        self.assertTrue(any(line.startswith("writer 2: KILNSIM DVD+-RW 16X") for line in out), out)


class QueueTest(KilnCase):
    """One writer, so that a second order must wait in line; the image
    builder does not announce UTF-8 support, so the server keeps names as
    bytes."""

    drives = 1
    utf8_builder = False

    def test_utf8_names_reach_a_server_without_utf8_names(self):
        files = {"caf\u00e9/\u4e2d 1.txt": b"one\n", "plain.txt": b"two\n"}
        root = self.tree("bytes", files)
        self.kilnsim("insert", "0", "CD-R")
        rc, out, err = self.kiln("burn", root)
        self.assertEqual(rc, 0, "\n".join(out) + err)
        image = self.saved_disc(0)
        self.assertEqual(self.iso_files(image), ["/caf\u00e9", "/caf\u00e9/\u4e2d 1.txt", "/plain.txt"])
        for rel, content in files.items():
            self.assertEqual(self.iso_file(image, "/" + rel), content, rel)

    def setUp(self):
        self.running = []

    def tearDown(self):
        for process in self.running:
            if process.poll() is None:
                process.kill()
            process.communicate()

    def start_kiln(self, *args, env=None):
        process = super().start_kiln(*args, env=env)
        self.running.append(process)
        return process

    def occupy_writer(self):
        # An order that holds the only writer while it waits for a disc.
        self.kilnsim("take", "0")
        root = self.tree("first", {"a.txt": b"a\n"})
        first = self.start_kiln("burn", root)
        self.read_until(first, "step: writer reserved")
        return first

    def cancel(self, process):
        process.send_signal(signal.SIGINT)
        return self.finish(process)

    def test_ctrl_c_cancels_the_wait_in_line_and_for_a_disc(self):
        first = self.occupy_writer()
        root = self.tree("second", {"b.txt": b"b\n"})
        second = self.start_kiln("burn", root)
        lines = self.read_until(second, "queue: ")
        self.assertEqual(lines[-1], "queue: place 2 in line (1 order ahead)")
        # The state report names the writer and its reservation; its clock
        # ticking is no new line.
        lines += self.read_until(second, "writer: 1 .* reserved")
        self.assertRegex(lines[-1], r"^writer: 1 KILNSIM CD-RW 52X \S+ reserved( by \S+@127\.0\.0\.1)? \d\d:\d\d:\d\d$")
        rc, rest = self.cancel(second)
        self.assertEqual(rc, 4, lines + rest)
        self.assertIn("cancel: cancelling the order ...", rest)
        self.assertEqual([line for line in rest if line.startswith("writer: 1")], [], rest)
        self.assertEqual(rest[-1], "error: waiting for writer cancelled")

        rc, rest = self.cancel(first)
        self.assertEqual(rc, 4, rest)
        self.assertEqual(rest[-1], "error: reservation cancelled")
        # The writer is free again: an order with a disc goes through.
        self.kilnsim("insert", "0", "CD-R")
        rc, out, err = self.kiln("burn", self.tree("third", {"c.txt": b"c\n"}))
        self.assertEqual(rc, 0, "\n".join(out) + err)

    def test_ctrl_c_while_writing_does_not_stop_the_order(self):
        self.kilnsim("insert", "0", "CD-R")
        self.kilnsim("rate", "0", "2")
        try:
            process = self.start_kiln("burn", self.tree("slow", {"slow.bin": os.urandom(4_000_000)}))
            lines = self.read_until(process, "step: writing")
            process.send_signal(signal.SIGINT)
            rc, rest = self.finish(process, timeout=60)
        finally:
            self.kilnsim("rate", "0", "unlimited")
        self.assertEqual(rc, 0, lines + rest)
        self.assertIn("cancel: the writing cannot be stopped; press Ctrl-C again to leave "
                      "(the order goes on at the server)", rest)
        self.assertEqual(rest[-1], "done: cdrecord success")

    def test_no_wait_gives_up_in_line(self):
        first = self.occupy_writer()
        rc, out, err = self.kiln("burn", "--no-wait", self.tree("quick", {"q.txt": b"q\n"}))
        self.assertEqual(rc, 4, "\n".join(out) + err)
        self.assertIn("queue: place 2 in line (1 order ahead)", out)
        self.assertEqual(out[-1], "error: gave up: waiting for writer cancelled")
        self.cancel(first)


class AccountTest(KilnCase):
    """Named sessions and projects belong to a logged-in user."""

    settings = {"anonymousUse": "off"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.box.add_account("bob", "s3cret word")

    def bob(self, extra=None):
        env = {"KILN_USER": "bob", "KILN_PASSWORD": "s3cret word"}
        env.update(extra or {})
        return env

    def test_named_session_is_reopened_and_added_to(self):
        first = self.tree("part1", {"one.txt": b"1\n", "d/two.txt": b"2\n"})
        second = self.tree("part2", {"three.txt": b"3\n"})
        rc, out, err = self.kiln("burn", "--session", "cd1", "--no-burn", first, env=self.bob())
        self.assertEqual(rc, 0, "\n".join(out) + err)
        self.assertFinal(out, "done: stored in the session cd1")
        rc, out, err = self.kiln("burn", "--session", "cd1", "--no-burn", second, env=self.bob())
        self.assertEqual(rc, 0, "\n".join(out) + err)
        rc, out, err = self.kiln("sessions", env=self.bob())
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out), 1, out)
        self.assertRegex(out[0], r"^cd1\s+\d+ files\s+\d+ tracks$")
        # Burn the stored session without sending anything new.
        self.kilnsim("insert", "0", "CD-R")
        rc, out, err = self.kiln("burn", "--session", "cd1", "--writer", "0", env=self.bob())
        self.assertEqual(rc, 0, "\n".join(out) + err)
        image = self.saved_disc(0)
        self.assertEqual(self.iso_files(image), ["/d", "/d/two.txt", "/one.txt", "/three.txt"])

    def test_password_sources(self):
        password_file = os.path.join(self.work, "password")
        with open(password_file, "w") as f:
            f.write("s3cret word\n")
        cases = [
            ({"KILN_USER": "bob", "KILN_PASSWORD_FILE": password_file}, 0),
            ({"KILN_USER": "bob", "KILN_PASSWORD": "wrong"}, 3),
            ({"KILN_USER": "nobody", "KILN_PASSWORD": "x"}, 3),
        ]
        for env, status in cases:
            rc, out, err = self.kiln("sessions", env=env)
            self.assertEqual(rc, status, f"{env}: {out} {err}")
        rc, out, _ = self.kiln("sessions", env={"KILN_USER": "bob", "KILN_PASSWORD": "wrong"})
        self.assertIn("error: login as bob failed: Invalid password.", out)
        # Without a terminal and without a password source kiln cannot ask.
        rc, out, err = self.kiln("sessions", env={"KILN_USER": "bob"})
        self.assertEqual(rc, 3, out)
        self.assertIn("no password for bob", "\n".join(out) + err)

    def test_projects_lists_saved_projects(self):
        conn, _ = self.box.command_client()
        with conn:
            self.assertEqual(conn.command("setProtocol 5")[-1], "OK ")
            self.assertEqual(conn.command("login bob s3cret%20word")[-1], "OK LOGIN completed")
            self.assertEqual(conn.command("saveProject holiday%20cd")[-1], "OK ")
            self.assertEqual(conn.command("add something")[-1], "OK ")
            conn.command("noop")
            conn.command("quit")
        rc, out, err = self.kiln("projects", env=self.bob())
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(out), 1, out)
        self.assertRegex(out[0], r"^holiday cd\s+\d{4}-\d\d-\d\d \d\d:\d\d\s+\d+ files\s+\d+ tracks\s+\S+ \S+$")


class UploadRefusalTest(KilnCase):
    """A refusal in the middle of a long upload, whose commands went out
    before the first replies came back."""

    settings = {"maxMBytesPerSession": 1}
    drives = 1

    def test_the_first_refused_file_is_named_and_nothing_waits(self):
        # 8 KiB each: the 129th file passes the session's MiB (small files
        # are sent whole in the local mode too).
        root = self.tree("many", {f"f{i:03}.bin": bytes([i % 256]) * 8192 for i in range(600)})
        text = "putFile f128.bin: session to big"
        for mode in (["--no-local"], []):
            rc, out, err = self.kiln("burn", *mode, root, timeout=120)
            self.assertEqual(rc, 1, "\n".join(out) + err)
            self.assertIn(text, "\n".join(out) + err, mode)
            self.assertNotIn("f129", "\n".join(out) + err, mode)


if __name__ == "__main__":
    unittest.main()
