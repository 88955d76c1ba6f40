"""Power losses in the middle of uploads and orders: the daemon and all it
started die at once (kill -9), the next start mends the sessions, and an
order of the same session burns exactly the files and tracks that had
arrived whole, read back from the simulated disc."""

import os
import re
import signal
import subprocess
import time
import unittest

from orderkit import Client, DriveSandbox, iso_file, isoinfo, live_processes, wait_until

MiB = 1048576


def crash(box):
    """Everything of the daemon's session dies at once, as in a power loss."""
    for pid in live_processes(3, box.pid):
        os.kill(pid, signal.SIGKILL)
    box.process.wait(timeout=10)
    wait_until(lambda: not live_processes(3, box.pid), what="every process of the daemon gone")


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def count_on_disk(directory):
    """files, tracks and kilobytes as the session itself counts them."""
    files = tracks = size = 0
    for name in os.listdir(directory):
        match = re.match(r"track(\d+)(\.iso|\.wav)?$", name)
        if not match and not re.match(r"track\d+\.inf$", name):
            continue
        if match:
            tracks = max(tracks, int(match.group(1)))
        path = os.path.join(directory, name)
        if os.path.islink(path):
            continue
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                for entry in names:
                    full = os.path.join(root, entry)
                    if not os.path.islink(full):
                        files += 1
                        size += os.path.getsize(full)
        else:
            size += os.path.getsize(path)
    return f"sizeInKBytes={(size + 1023) // 1024}\nfiles={files}\ntracks={tracks}\n"


class CrashRecovery(unittest.TestCase):
    def setUp(self):
        self.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off", "logLevel": 3,
                                          "audioCDSupport": "on", "imageOnTheFly": "on"}, single=True)
        self.addCleanup(self.box.cleanup)
        self.box.add_account("bob", "secret")
        self.box.start()

    def client(self):
        c = Client(self.box)
        self.addCleanup(c.close)
        c.ok("setProtocol 4")
        c.ok("login bob secret")
        return c

    def session(self, name):
        return os.path.join(self.box.spool_dir, f"bob-{name}")

    def info(self, name):
        with open(os.path.join(self.session(name), "Kilnserver.info")) as f:
            return f.read()

    def restart(self, name):
        """Starts again after a crash; returns the mend line of the session."""
        before = len(self.box.log_entries())
        self.box.start()
        lines = [text for _, text in self.box.log_entries()[before:] if text.startswith(f"session bob-{name} mended: ")]
        self.assertEqual(self.info(name), count_on_disk(self.session(name)))
        self.assertFalse({"Kilnserver.upload", "Kilnserver.track", "Kilnserver.source"} &
                         set(os.listdir(self.session(name))))
        return lines[-1] if lines else ""

    def send_partly(self, c, line, data, sent, upload):
        """Sends a command with the first `sent` bytes of its data and waits
        until the server has written them under the upload name."""
        c.conn.send_line(line)
        c.conn.send(data[:sent])
        wait_until(lambda: size_of(os.path.join(upload)) >= sent, what=f"{sent} bytes of {line!r} stored")

    def test_data_session_survives_crashes_in_uploads_and_in_an_order(self):
        whole = {"a.txt": b"alpha\n" * 1000, "dir/b.bin": os.urandom(300000)}
        big = os.urandom(2 * MiB)
        c = self.client()
        c.data_session(whole, name="crash")
        upload = os.path.join(self.session("crash"), "Kilnserver.upload")

        # 1. In the middle of a file, before the session was ever closed: the
        # info file still says the session is empty.
        self.send_partly(c, f"putFile big.bin {len(big)} 644 1000000000", big, MiB, upload)
        self.assertEqual(self.info("crash"), "sizeInKBytes=0\nfiles=0\ntracks=0\n")
        crash(self.box)
        mended = self.restart("crash")
        self.assertIn("removed the unfinished upload Kilnserver.upload (1048576 bytes)", mended)
        self.assertIn("info file said files=0 tracks=0 sizeInKBytes=0, disk holds files=2 tracks=1", mended)

        # 2. In the middle of a file sent in pieces, and of an image track.
        c = self.client()
        self.assertEqual(c.ok("openSession crash"), ["HINT files 2", "HINT tracks 1", "OK "])
        c.ok("putFileStart pieces.bin")
        c.conn.send(b"putFileContinue 5\nhello")
        self.assertEqual(c.reply(), ["OK file continued"])
        c.ok("putFileStart later/c.txt")  # closes pieces.bin as it is
        self.send_partly(c, "putFileContinue 100000", b"c" * 100000, 5000, upload)
        crash(self.box)
        self.assertIn("removed the unfinished upload Kilnserver.upload (5000 bytes)", self.restart("crash"))
        c = self.client()
        self.assertEqual(c.ok("openSession crash"), ["HINT files 3", "HINT tracks 1", "OK "])
        c.put_file("dir/b.bin", whole["dir/b.bin"][::-1])  # sent again: replaces the first one
        c.ok("closeSession")
        self.assertEqual(self.info("crash"), count_on_disk(self.session("crash")))

        # 3. In the middle of the order: the disc is lost, the session is not.
        self.box.kilnsim("insert", 0, "CD-R")
        self.box.kilnsim("rate", 0, 1)
        c = self.client()
        c.ok("openSession crash")
        c.conn.send_line("burnSession")
        wait_until(lambda: self.box.drives()[0][3] > 0, timeout=30, what="recording under way")
        crash(self.box)
        self.assertEqual(self.restart("crash"), "", "a cleanly closed session needs no mending")
        self.box.kilnsim("rate", 0, "unlimited")
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client()
        self.assertEqual(c.ok("openSession crash"), ["HINT files 3", "HINT tracks 1", "OK "])
        c.ok("setRockRidge")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)

        image = self.box.disc_image(0)
        names = sorted(line.strip() for line in isoinfo(image, "-R", "-f").splitlines() if line.strip())
        # "later" was made for the file that never arrived.
        self.assertEqual(names, ["/a.txt", "/dir", "/dir/b.bin", "/later", "/pieces.bin"])
        self.assertEqual(iso_file(image, "/a.txt"), whole["a.txt"])
        self.assertEqual(iso_file(image, "/dir/b.bin"), whole["dir/b.bin"][::-1])
        self.assertEqual(iso_file(image, "/pieces.bin"), b"hello")

    def test_audio_session_keeps_only_tracks_that_arrived_whole(self):
        wav = os.path.join(self.box.root, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "3", "sine", "440",
                        "vol", "0.5"], check=True)
        with open(wav, "rb") as f:
            tone = f.read()
        c = self.client()
        c.ok("newSession songs")
        for _ in range(2):
            c.conn.send(f"putTrack wav {len(tone)}\n".encode() + tone)
            self.assertEqual(c.reply(), ["OK file stored"])
        # What was read of a track is kept beside it while it is converted.
        track = os.path.join(self.session("songs"), "Kilnserver.source")
        self.send_partly(c, f"putTrack wav {len(tone)}", tone, len(tone) // 2, track)
        # The converter writes while the bytes come in; on a slow machine it
        # may not have begun yet.
        converted = os.path.join(self.session("songs"), "Kilnserver.track")
        wait_until(lambda: size_of(converted) > 0, what="the converter writing the track")
        crash(self.box)
        mended = self.restart("songs")
        self.assertRegex(mended, r"removed the unfinished upload Kilnserver\.track \(\d+ bytes\)")
        self.assertIn("disk holds files=0 tracks=2", mended)

        # A track being stored again in the same way, then an order.
        c = self.client()
        self.assertEqual(c.ok("openSession songs"), ["HINT files 0", "HINT tracks 2", "OK "])
        self.send_partly(c, f"putTrack wav {len(tone)}", tone, len(tone) // 3, track)
        crash(self.box)
        self.restart("songs")
        self.box.kilnsim("insert", 0, "CD-R")
        c = self.client()
        c.ok("openSession songs")
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        drive = os.path.join(self.box.sim_dir, "drive0")
        on_disc = sorted(n for n in os.listdir(drive) if n.startswith("audio"))
        self.assertEqual(len(on_disc), 2)
        samples = tone[44:]
        for name in on_disc:
            with open(os.path.join(drive, name), "rb") as f:
                self.assertEqual(f.read()[:len(samples)], samples)


if __name__ == "__main__":
    unittest.main()
