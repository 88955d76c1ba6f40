#!/usr/bin/env python3
"""Kilnverify pairs each session file with the name genisoimage gave it, for
every set of file-system options the server passes to the builder, and still
finds every changed byte, missing file and wrong size."""

import itertools
import os
import shutil
import subprocess
import tempfile
import unittest

BINDIR = os.environ.get("KILN_BINDIR", "")
VERIFY = os.path.join(BINDIR, "Kilnverify")
GENISOIMAGE = shutil.which("genisoimage")

# The arguments the server always gives the builder (its default extra
# arguments included), and the three options a client may switch on.
SERVER_ARGS = ["-disable-deep-relocation", "-follow-links", "-full-iso9660-filenames"]
OPTIONS = {"HFS": "-hfs", "Joliet": "-joliet", "RockRidge": "-rational-rock"}

# Names the builder must change without Rock Ridge: characters Joliet or
# ISO 9660 forbid, names longer than either allows, names that collide once
# changed (told apart by content only, some of the same size).
NAMES = {
    "Track 01: Intro.txt": b"intro\n",
    "a*b.txt": b"star\n",
    "what?.txt": b"what\n",
    "smile\U0001F600face.txt": b"emoji\n",
    "caf\u00e9.txt": b"accent\n",
    "a b.txt": b"blank\n",
    "a_b.txt": b"under\n",
    "x.tar.gz": b"tarball\n",
    "y.tar.gz": b"tarball2\n",
    "notes.ps.gz": b"postscript\n",
    "this is a very long file name, longer than 31.txt": b"long one\n",
    "this is a very long file name, longer than 31 too.txt": b"long two\n",
    "this is a very long file name, longer than 31, 3.txt": b"long three",
    "x" * 70 + ".txt": b"seventy\n",
    "short.extension-far-longer-than-usual-for-a-name": b"ext\n",
    ".hidden": b"hidden\n",
    "noext": b"no extension\n",
    "README": b"readme upper\n",
    "readme": b"readme lower\n",
    "dir one/f.txt": b"first\n",
    "dir_one/f.txt": b"second\n",
    "dir_one/a b.txt": b"nested blank\n",
    "dir_one/a_b.txt": b"nested under\n",
}


def run_verify(session, medium):
    proc = subprocess.run([VERIFY, session, medium], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=60, text=True, errors="replace")
    return proc.returncode, [line for line in proc.stdout.splitlines() if line.startswith("error:")]


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def build(source, image, options, lang="C.UTF-8"):
    """Builds the image as the server has the builder build it (the builder
    reads names in the character set of its locale)."""
    env = dict(os.environ, LANG=lang, LC_ALL=lang)
    subprocess.run([GENISOIMAGE, "-quiet", *SERVER_ARGS, *options, "-o", image, source], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=60)


def option_sets():
    for count in range(len(OPTIONS) + 1):
        for chosen in itertools.combinations(OPTIONS, count):
            yield chosen, [OPTIONS[name] for name in chosen]


@unittest.skipUnless(GENISOIMAGE, "genisoimage is not installed")
class BuilderNamesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kilnverify-names-")
        self.session = os.path.join(self.tmp, "session")
        write_tree(self.session, NAMES)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def image(self, options, source=None, lang="C.UTF-8"):
        path = os.path.join(self.tmp, "medium.iso")
        build(source or self.session, path, options, lang)
        return path

    def test_correct_media_pass_for_every_option_set_and_locale(self):
        for lang in ("C.UTF-8", "C"):
            for chosen, options in option_sets():
                with self.subTest(options=chosen, lang=lang):
                    self.assertEqual(run_verify(self.session, self.image(options, lang=lang)), (0, []))

    def test_files_the_session_lacks_are_no_errors(self):
        # Earlier sessions and the default files add to the medium.
        source = os.path.join(self.tmp, "with-more")
        write_tree(source, {**NAMES, "a-b.txt": b"extra\n", "default file.txt": b"d\n", "dir_one/a+b.txt": b"x\n",
                            "extra dir/e": b"e\n"})
        for chosen, options in option_sets():
            with self.subTest(options=chosen):
                self.assertEqual(run_verify(self.session, self.image(options, source=source)), (0, []))

    def test_missing_files_are_found_among_colliding_names(self):
        # The medium lacks one file of each group of names that collide.
        gone = ["a b.txt", "this is a very long file name, longer than 31 too.txt", "README", "dir_one/a_b.txt"]
        source = os.path.join(self.tmp, "partial")
        write_tree(source, {rel: data for rel, data in NAMES.items() if rel not in gone})
        for chosen, options in option_sets():
            with self.subTest(options=chosen):
                rc, errors = run_verify(self.session, self.image(options, source=source))
                self.assertEqual(sorted(errors), sorted(f"error: {rel}: missing on the medium" for rel in gone))
                self.assertEqual(rc, 1)

    def test_changed_bytes_and_sizes_are_found_among_colliding_names(self):
        medium_tree = os.path.join(self.tmp, "changed")
        changed = dict(NAMES)
        changed["a_b.txt"] = b"unDer\n"                       # same size, one byte changed
        changed["dir_one/a b.txt"] = b"nested blank, longer\n"   # another size
        changed["this is a very long file name, longer than 31, 3.txt"] = b"long thre3"
        changed["Track 01: Intro.txt"] = b"intrO\n"
        write_tree(medium_tree, changed)
        expected = {
            "a_b.txt": "differs at byte 2",
            "dir_one/a b.txt": "size 21 on the medium, 13 in the session",
            "this is a very long file name, longer than 31, 3.txt": "differs at byte 9",
            "Track 01: Intro.txt": "differs at byte 4",
        }
        for chosen, options in option_sets():
            with self.subTest(options=chosen):
                rc, errors = run_verify(self.session, self.image(options, source=medium_tree))
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(errors), sorted(f"error: {rel}: {text}" for rel, text in expected.items()))

if __name__ == "__main__":
    unittest.main()
