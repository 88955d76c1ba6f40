"""Audio tracks from real files, made here with sox, lame and oggenc, sent
with putTrack, burned on a simulated CD-R and read back from the disc."""

import os
import shutil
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


class WhatIsSentIsOnTheDisc(AudioSandbox):
    """Each track the client sent is on the disc, or it is told why not."""

    @classmethod
    def make_fixtures(cls, f):
        cd = f.tone("cd.wav", 44100, 2, 16, seconds=1)
        f.tone("long.wav", 44100, 2, 16, seconds=10)
        run(["lame", "--quiet", cd, f.path("tone.mp3")])
        run(["lame", "--quiet", f.path("long.wav"), f.path("long.mp3")])
        run(["oggenc", "-Q", f.path("long.wav"), "-o", f.path("long.ogg")])
        run(["oggenc", "-Q", cd, "-o", f.path("tone.ogg")])
        for tool, args, name in (("opusenc", ["--quiet", cd], "opus.ogg"), ("flac", ["--silent", "--ogg", "-o"], "flac.ogg")):
            if shutil.which(tool):
                run([tool, *args, f.path(name)] if tool == "opusenc" else [tool, *args, f.path(name), cd])
        with open(f.path("services.txt"), "wb") as out:
            out.write((b"ftp             21/tcp\nssh             22/tcp\n" * 80)[:1640])
        with open(f.path("random.bin"), "wb") as out:
            out.write(os.urandom(30000))

    def order_audio(self):
        lines = self.client.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        return self.disc_audio()

    def test_refused_tracks_leave_no_gap_and_the_rest_is_burned(self):
        c = self.client
        c.ok("newSession mixed")
        ogg, mp3 = self.f.read("tone.ogg"), self.f.read("tone.mp3")
        self.assertEqual(self.put_track("ogg", ogg), ["OK file stored"])
        self.assertEqual(self.put_track("wav", b""), ["ERR empty track"])
        self.assertEqual(self.put_track("mp3", self.f.read("services.txt")), ["ERR not an MP3 file"])
        self.assertEqual(self.put_track("wav", self.f.read("random.bin")), ["ERR not a WAV file"])
        self.assertEqual(self.put_track("ogg", self.f.read("random.bin")), ["ERR not an Ogg Vorbis file"])
        fake_wav = b"RIFF" + struct.pack("<I", 30036) + b"WAVE" + os.urandom(30024)
        reply = self.put_track("wav", fake_wav)
        self.assertRegex(reply[-1], r"^ERR the decoder failed: \S*sox FAIL ")
        fake_ogg = b"OggS\0\2" + bytes(20) + b"\x01\x1e\x01vorbis" + os.urandom(20000)
        self.assertRegex(self.put_track("ogg", fake_ogg)[-1], r"^ERR the decoder failed: ")
        self.assertEqual(self.put_track("mp3", mp3), ["OK file stored"])
        self.assertEqual(sorted(n for n in os.listdir(self.session_dir()) if n.startswith("track")),
                         ["track001.wav", "track002.wav"])
        disc = self.order_audio()
        self.assertEqual(len(disc), 2)
        self.assertEqual(disc[0][:100000], reference_samples("ogg", ogg)[:100000])
        self.assertEqual(disc[1][:100000], reference_samples("mp3", mp3)[:100000])

    def test_a_file_of_another_known_format_is_decoded_as_what_it_is(self):
        c = self.client
        c.ok("newSession named")
        ogg, mp3 = self.f.read("tone.ogg"), self.f.read("tone.mp3")
        self.assertEqual(self.put_track("mp3", ogg),
                         ["INFO the track is an Ogg Vorbis file, not an MP3 file: decoded as Ogg Vorbis",
                          "OK file stored"])
        self.assertEqual(self.put_track("wav", mp3),
                         ["INFO the track is an MP3 file, not a WAV file: decoded as MP3", "OK file stored"])
        disc = self.order_audio()
        samples = reference_samples("ogg", ogg)
        self.assertEqual(disc[0][:len(samples)], samples)
        samples = reference_samples("mp3", mp3)
        self.assertEqual(disc[1][:len(samples)], samples)

    def test_formats_without_decoder_are_named(self):
        self.client.ok("newSession other")
        for name, format in (("opus.ogg", "Opus"), ("flac.ogg", "FLAC")):
            with self.subTest(format=format):
                if not os.path.exists(self.f.path(name)):
                    self.skipTest(f"no encoder for {format}")
                self.assertEqual(self.put_track("ogg", self.f.read(name)), [f"ERR unsupported audio format: {format}"])
        self.assertEqual(self.client.command("noop"), ["OK "])

    def test_a_truncated_mp3_is_stored_with_a_word_to_the_client(self):
        self.client.ok("newSession cut")
        mp3 = self.f.read("long.mp3")
        reply = self.put_track("mp3", mp3[:len(mp3) // 2 + 5])
        self.assertEqual(reply[-1], "OK file stored")
        self.assertEqual(reply[:-1], ["INFO the MP3 file is cut short: its last frame is incomplete"])
        self.assertEqual(self.put_track("mp3", mp3), ["OK file stored"])

    def test_a_track_sent_in_parts_is_the_track_sent_at_once(self):
        self.client.ok("newSession parts")
        parts = (("mp3", "long.mp3"), ("wav", "long.wav"), ("ogg", "long.ogg"))
        for kind, name in parts:
            data = self.f.read(name)
            third = len(data) // 3
            with self.subTest(kind=kind):
                # Each part alone is a track cut short, decoded so far.
                self.assertEqual(self.put_track(kind, data[:third])[-1], "OK file stored")
                self.assertEqual(self.put_track("continue", data[third:2 * third])[-1], "OK file stored")
                self.assertEqual(self.put_track("continue", data[2 * third:]), ["OK file stored"])
        self.assertFalse(os.path.exists(os.path.join(self.session_dir(), "Kilnserver.track")))
        disc = self.order_audio()
        self.assertEqual(len(disc), 3)
        for (kind, name), on_disc in zip(parts, disc):
            samples = reference_samples(kind, self.f.read(name))
            self.assertEqual(on_disc[:len(samples)], samples, name)

    def test_a_gap_or_a_broken_track_fails_the_order(self):
        c = self.client
        c.ok("newSession gap")
        wav = self.f.read("cd.wav")
        for _ in range(3):
            self.assertEqual(self.put_track("wav", wav), ["OK file stored"])
        session = self.session_dir()
        # Damage behind the server's back, as a failing disk or a careless
        # administrator would.
        with open(os.path.join(session, "track001.wav"), "r+b") as f:
            f.truncate(100000)
        os.remove(os.path.join(session, "track002.wav"))
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "ERR track 2 of 3 is missing", lines)
        os.rename(os.path.join(session, "track003.wav"), os.path.join(session, "track002.wav"))
        os.link(os.path.join(session, "track002.wav"), os.path.join(session, "track003.wav"))
        lines = c.order("burnSession")
        self.assertEqual(lines[-1], "ERR track 1 is incomplete", lines)
        self.assertEqual(self.disc_audio(), [])
        self.assertEqual(self.box.drives()[0][2], "blank")


if __name__ == "__main__":
    unittest.main()
