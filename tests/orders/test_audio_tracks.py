"""Audio tracks from real files, made here with sox, lame and oggenc, sent
with putTrack, burned on a simulated CD-R and read back from the disc."""

import os
import struct
import subprocess
import unittest

from orderkit import Client, DriveSandbox

CD_RAW = ["-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-L", "-c", "2", "-"]


def run(args, data=None):
    return subprocess.run(args, input=data, capture_output=True, check=True, timeout=60).stdout


def wav_header(total):
    return (b"RIFF" + struct.pack("<I", total + 36) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) + b"data" + struct.pack("<I", total))


def reference_samples(kind, data, rate=44100, channels=2):
    """What the decoders make of `data` when run by hand: the samples a
    track of that kind has always held."""
    if kind == "wav":
        return run(["sox", "-t", ".wav", "-", *CD_RAW], data)
    if kind == "mp3":
        return run(["mpg123", "-q", "-r", "44100", "-s", "--stereo", "-"], data)
    raw = run(["ogg123", "-d", "raw", "-f", "-", "-q", "-"], data)
    if (rate, channels) == (44100, 2):
        return raw
    return run(["sox", "-t", ".raw", "-r", str(rate), "-b", "16", "-e", "signed-integer", "-L",
                "-c", str(channels), "-", *CD_RAW], raw)


class Fixtures:
    """Tones in the forms clients send, made once per test class."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)

    def path(self, name):
        return os.path.join(self.directory, name)

    def tone(self, name, rate, channels, bits, seconds=1.5, extra=()):
        run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), *extra, self.path(name),
             "synth", str(seconds), "sine", "440", "vol", "0.5"])
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class AudioSandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off", "audioCDSupport": "on",
                                         "MP3decoding": "on", "oggDecoding": "on"}, single=True)
        cls.f = Fixtures(os.path.join(cls.box.root, "fixtures"))
        cls.make_fixtures(cls.f)
        cls.box.start()

    @classmethod
    def make_fixtures(cls, f):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.box.kilnsim("insert", 0, "CD-R")
        self.client = Client(self.box)
        self.addCleanup(self.client.close)

    def put_track(self, kind, data):
        self.client.conn.send(f"putTrack {kind} {len(data)}\n".encode() + data)
        return self.client.reply(timeout=60)

    def session_dir(self):
        """The directory of the one session in the spool."""
        names = [n for n in os.listdir(self.box.spool_dir)
                 if os.path.exists(os.path.join(self.box.spool_dir, n, "Kilnserver.info"))]
        self.assertEqual(len(names), 1, names)
        return os.path.join(self.box.spool_dir, names[0])

    def disc_audio(self):
        """The audio tracks on the disc in drive 0, in order."""
        drive = os.path.join(self.box.sim_dir, "drive0")
        names = sorted(n for n in os.listdir(drive) if n.startswith("audio"))
        tracks = []
        for name in names:
            with open(os.path.join(drive, name), "rb") as f:
                tracks.append(f.read())
        return tracks


class DecodedAsAlways(AudioSandbox):
    """Audio that decodes well stays bit for bit what the decoders make of it."""

    CASES = (
        # file, kind, rate and channels of an Ogg stream
        ("cd.wav", "wav", None),
        ("s48.wav", "wav", None),
        ("mono22050.wav", "wav", None),
        ("eight.wav", "wav", None),
        ("s24b48.wav", "wav", None),
        ("cbr44.mp3", "mp3", None),
        ("cbr48.mp3", "mp3", None),
        ("vbr44.mp3", "mp3", None),
        ("vbr48.mp3", "mp3", None),
        ("o44.ogg", "ogg", (44100, 2)),
        ("o48.ogg", "ogg", (48000, 2)),
        ("mono22050.ogg", "ogg", (22050, 1)),
    )

    # Converted by sox to another rate or sample width.
    DITHERED = {"s48.wav", "mono22050.wav", "s24b48.wav", "o48.ogg", "mono22050.ogg"}

    @classmethod
    def make_fixtures(cls, f):
        cd = f.tone("cd.wav", 44100, 2, 16)
        s48 = f.tone("s48.wav", 48000, 2, 16)
        mono = f.tone("mono22050.wav", 22050, 1, 16)
        f.tone("eight.wav", 44100, 1, 8, extra=("-e", "unsigned-integer"))
        f.tone("s24b48.wav", 48000, 2, 24)
        run(["lame", "--quiet", "-b", "128", cd, f.path("cbr44.mp3")])
        run(["lame", "--quiet", "-b", "160", s48, f.path("cbr48.mp3")])
        run(["lame", "--quiet", "-V", "2", cd, f.path("vbr44.mp3")])
        run(["lame", "--quiet", "-V", "4", s48, f.path("vbr48.mp3")])
        run(["oggenc", "-Q", cd, "-o", f.path("o44.ogg")])
        run(["oggenc", "-Q", s48, "-o", f.path("o48.ogg")])
        run(["oggenc", "-Q", mono, "-o", f.path("mono22050.ogg")])

    def assert_same_samples(self, got, expected, dithered, what):
        """Equal bytes; where sox changes rate or width it adds dither noise
        of its own on every run, so those samples may differ by that noise."""
        self.assertEqual(len(got), len(expected), what)
        if not dithered:
            self.assertTrue(got == expected, f"{what} differs from the decoders' output")
            return
        count = len(got) // 2
        a, b = struct.unpack(f"<{count}h", got), struct.unpack(f"<{count}h", expected)
        self.assertLessEqual(max(abs(x - y) for x, y in zip(a, b)), 2, what)

    def test_tracks_on_the_disc_are_the_decoders_output(self):
        c = self.client
        c.ok("newSession bits")
        expected = []
        for name, kind, stream in self.CASES:
            data = self.f.read(name)
            with self.subTest(file=name):
                self.assertEqual(self.put_track(kind, data), ["OK file stored"])
            expected.append(reference_samples(kind, data, *(stream or (44100, 2))))
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        session = self.session_dir()
        disc = self.disc_audio()
        self.assertEqual(len(disc), len(expected))
        for number, ((name, kind, stream), samples, on_disc) in enumerate(zip(self.CASES, expected, disc), 1):
            dithered = name in self.DITHERED
            with self.subTest(track=number, file=name), open(os.path.join(session, f"track{number:03d}.wav"), "rb") as f:
                track = f.read()
                self.assertGreater(len(samples), 176400)
                self.assertEqual(track[:44], wav_header(len(samples)))
                self.assert_same_samples(track[44:], samples, dithered, f"track {number} in the spool")
                # A CD track is whole sectors: the simulated disc pads the last one.
                self.assert_same_samples(on_disc[:len(samples)], samples, dithered, f"track {number} on the disc")
                self.assertEqual(on_disc[len(samples):], b"\0" * (len(on_disc) - len(samples)))


if __name__ == "__main__":
    unittest.main()
