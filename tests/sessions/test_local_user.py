"""A local user of the server machine against the local comparison mode, as
on an installed server: the daemon runs as its own user, the client as an
ordinary user of the machine whose files the server can read. Needs root
(to be both)."""

import contextlib
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))
from orderkit import Client, DriveSandbox, iso_file  # noqa: E402

MiB = 1048576
SERVER_USER = "nobody"
LOCAL_UID = LOCAL_GID = 4242  # a user without an entry, as far as the server knows
SECRET = b"editor password of the server\n"


def server_ids():
    entry = pwd.getpwnam(SERVER_USER)
    return entry.pw_uid, entry.pw_gid


@contextlib.contextmanager
def as_local_user():
    """Sockets and files made inside belong to the local user."""
    os.setegid(LOCAL_GID)
    os.seteuid(LOCAL_UID)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


@unittest.skipUnless(os.geteuid() == 0, "needs root to be the server user and a local user")
class LocalUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        uid, gid = server_ids()
        # Drive 0 writes CDs (the builder on the fly), drive 1 DVDs (the
        # builder started by growisofs).
        cls.box = DriveSandbox(settings={"ejectOnReservation": "off", "ejectOnDone": "off", "logLevel": 3,
                                         "DVDSupport": "on"},
                               root_settings={"user": SERVER_USER, "group": grp.getgrgid(gid).gr_name})
        # The secret: a file only the server user may read, outside its
        # directories (and its configuration directory holds such files too).
        private = os.path.join(cls.box.root, "private")
        os.mkdir(private, 0o755)
        cls.secret = os.path.join(private, "password")
        with open(cls.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(cls.secret, 0o600)
        cls.big_secret = os.path.join(private, "image.iso")
        with open(cls.big_secret, "wb") as f:
            f.write(b"\0" * MiB + b"what only the server may read" * 1000)
        os.chmod(cls.big_secret, 0o600)
        for directory, _, files in os.walk(cls.box.root):
            os.chown(directory, uid, gid)
            for name in files:
                if os.path.join(directory, name) != cls.box.config_file + "-root":
                    os.lchown(os.path.join(directory, name), uid, gid)
        cls.home = os.path.join(cls.box.root, "home")
        os.mkdir(cls.home, 0o755)
        os.chown(cls.home, LOCAL_UID, LOCAL_GID)
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.box.kilnsim("insert", 0, "CD-R")
        self.box.kilnsim("insert", 1, "DVD+R")
        with as_local_user():
            self.client = Client(self.box)
        self.addCleanup(self.client.close)
        self.client.ok("newSession")

    def own_file(self, name, data):
        path = os.path.join(self.home, name)
        with as_local_user():
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        return path

    def upload(self, name, local, data, piece=400000):
        """Uploads as the kiln client does: stops sending once linked."""
        conn = self.client.conn
        self.assertEqual(conn.command(f"putFileStart {name} {local}"), ["OK file created"])
        replies = []
        for start in range(0, len(data), piece):
            part = data[start:start + piece]
            conn.send(f"putFileContinue {len(part)}\n".encode() + part)
            replies += conn.read_reply()
            if replies[-1] == "OK file linked":
                break
        self.assertEqual(conn.command("putFileEnd 644 1000000000"), ["OK file closed"])
        return replies

    def session_file(self, name):
        # The session of the anonymous client is the only one in the spool.
        names = [n for n in os.listdir(self.box.spool_dir) if n.startswith(":unknown-")]
        self.assertEqual(len(names), 1, names)
        return os.path.join(self.box.spool_dir, names[0], "track001", name)

    def test_own_files_are_linked_and_burned(self):
        big = os.urandom(MiB + 500000)
        local = self.own_file("big.bin", big)
        self.assertEqual(self.upload("big.bin", local, big), ["OK file continued", "OK file continued",
                                                              "OK file linked"])
        small = self.own_file("small.txt", b"hello\n")
        self.assertEqual(self.upload("small.txt", small, b"hello\n"), ["OK file continued"])
        for name, target in (("big.bin", local), ("small.txt", small)):
            self.assertEqual(os.readlink(self.session_file(name)), target)
        # The verification reads the linked files as the builder did.
        self.client.ok("setVerify")
        lines = self.client.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success")
        self.assertIn("HINT verifying", lines)
        self.assertTrue(any(line.startswith("Kilnverify verify OK") for line in lines), lines)
        disc = self.box.disc_image(0)
        self.assertEqual(iso_file(disc, "/big.bin"), big)
        self.assertEqual(iso_file(disc, "/small.txt"), b"hello\n")
        # The same on a DVD.
        self.client.ok("newSession")
        self.assertEqual(self.upload("big.bin", local, big)[-1], "OK file linked")
        self.client.ok("setMedium DVD+R")
        lines = self.client.order("burnSession")
        self.assertEqual(lines[-1], "OK cdrecord success", lines)
        self.assertEqual(iso_file(self.box.disc_image(1), "/big.bin"), big)

    def test_a_link_swapped_after_the_comparison_fails_the_order(self):
        real = self.own_file("real", b"hello\n")
        link = os.path.join(self.home, "lnk")
        with as_local_user():
            os.symlink(real, link)
        self.assertEqual(self.upload("leak.txt", link, b"hello\n"), ["OK file continued"])
        with as_local_user():
            os.unlink(link)
            os.symlink(self.secret, link)
        refusal = f"ERR leak.txt changed since it was compared: {link}"
        lines = self.client.order("createImage")
        self.assertEqual(lines[-1], refusal)
        self.assertFalse(any(SECRET.strip() in line.encode("latin-1") for line in lines))
        lines = self.client.order("burnSession")
        self.assertEqual(lines[-1], refusal)
        self.assertEqual(self.box.drives()[0][2], "blank")
        # The link is left as it was, for the user to mend.
        self.assertEqual(os.readlink(self.session_file("leak.txt")), link)

    def test_files_the_user_may_not_read_are_never_linked(self):
        # Guessed content, named directly: stored as sent, never linked.
        self.assertEqual(self.upload("guess", self.secret, SECRET), ["OK file continued"])
        self.assertFalse(os.path.islink(self.session_file("guess")))
        # The first MiB of a large file guessed: the rest is not handed over.
        sent = b"\0" * MiB + b"x" * 100
        self.assertEqual(set(self.upload("big", self.big_secret, sent)), {"OK file continued"})
        with open(self.session_file("big"), "rb") as f:
            self.assertEqual(f.read(), sent)
        # Nor through a link of the user's own.
        link = os.path.join(self.home, "to-secret")
        with as_local_user():
            os.symlink(self.secret, link)
        self.upload("linked", link, SECRET)
        self.assertFalse(os.path.islink(self.session_file("linked")))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("genisoimage"), "needs root and genisoimage")
class SetUidBuilder(unittest.TestCase):
    """The internal copy of the image builder is set-uid root (it reads the
    last session from the raw device); started by the server user it still
    leaves out every file that user may not read, links or not."""

    def test_files_the_server_user_may_not_read_are_left_out(self):
        uid, gid = server_ids()
        work = tempfile.mkdtemp(prefix="kiln-suid-builder-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        builder = os.path.join(work, "mkisofs")
        shutil.copy(shutil.which("genisoimage"), builder)
        os.chmod(builder, 0o4755)
        tree = os.path.join(work, "tree")
        os.mkdir(tree, 0o755)
        with open(os.path.join(tree, "root-only"), "wb") as f:
            f.write(SECRET)
        os.chmod(os.path.join(tree, "root-only"), 0o600)
        with open(os.path.join(tree, "public"), "wb") as f:
            f.write(b"for everyone\n")
        os.chmod(os.path.join(tree, "public"), 0o644)
        os.symlink("/etc/shadow", os.path.join(tree, "shadow"))
        out = os.path.join(work, "out")
        os.mkdir(out)
        os.chown(out, uid, gid)
        image = os.path.join(out, "image.iso")
        run = subprocess.run([builder, "-quiet", "-follow-links", "-R", "-o", image, tree], capture_output=True,
                             text=True, timeout=60, user=uid, group=gid, extra_groups=[])
        for name in ("root-only", "shadow"):
            self.assertIn(f"File {tree}/{name} is not readable - ignoring", run.stderr)
        with open(image, "rb") as f:
            data = f.read()
        self.assertIn(b"for everyone", data)
        self.assertNotIn(SECRET, data)


if __name__ == "__main__":
    unittest.main()
