"""Shared fixture of the simulated-drive tests: a throw-away KILNSIM_DIR and
helpers that run the tools with standard error merged into standard output,
as the server runs them."""

import os
import shutil
import subprocess
import tempfile
import unittest

BINDIR = os.environ.get("KILN_BINDIR", "")
SECTOR = 2048


def tool(name):
    return os.path.join(BINDIR, name)


def have_genisoimage():
    return shutil.which("genisoimage") is not None and shutil.which("isoinfo") is not None


class SimCase(unittest.TestCase):
    def setUp(self):
        if not BINDIR or not os.path.isfile(tool("kilnsim")):
            self.fail("KILN_BINDIR must name the build's bin directory")
        self.tmp = tempfile.mkdtemp(prefix="kilnsim-test-")
        self.simdir = os.path.join(self.tmp, "sim")
        self.env = dict(os.environ, KILNSIM_DIR=self.simdir)
        self.env.pop("MKISOFS", None)
        self.kilnsim("rate", "all", "unlimited")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- running tools -------------------------------------------------------
    def run_tool(self, name, *args, stdin=None, env=None, input_bytes=None):
        e = dict(self.env)
        if env:
            e.update(env)
        p = subprocess.run([tool(name)] + list(args), stdin=stdin, input=input_bytes,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=e, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace").splitlines()

    def cdrecord(self, *args, **kw):
        return self.run_tool("cdrecord-dummy", *args, **kw)

    def kilnsim(self, *args, check=True):
        p = subprocess.run([tool("kilnsim")] + list(args), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=self.env, timeout=60)
        if check and p.returncode != 0:
            self.fail("kilnsim %s failed: %s" % (" ".join(args), p.stderr.decode()))
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def drive_list(self):
        """kilnsim list as {drive: (model, tray, type, state, bytes)}."""
        rows = {}
        for line in self.kilnsim("list")[1].splitlines():
            f = line.split("\t")
            rows[int(f[0])] = (f[1], f[2], f[3], f[4], int(f[5]))
        return rows

    def saved(self, drive):
        path = os.path.join(self.tmp, "saved-%d.bin" % drive)
        self.kilnsim("save", str(drive), path)
        with open(path, "rb") as f:
            return f.read()

    def medium_state(self, drive):
        with open(os.path.join(self.simdir, "drive%d" % drive, "medium")) as f:
            return f.read()

    # -- fixtures --------------------------------------------------------------
    def make_tree(self, name, files):
        root = os.path.join(self.tmp, name)
        for rel, content in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        return root

    def make_iso(self, name, files, extra=()):
        root = self.make_tree(name + ".d", files)
        out = os.path.join(self.tmp, name + ".iso")
        subprocess.run(["genisoimage", "-quiet", "-r", "-o", out] + list(extra) + [root],
                       check=True, stderr=subprocess.DEVNULL)
        return out

    def isoinfo_files(self, image, session_start=None):
        args = ["isoinfo", "-f", "-R", "-i", image]
        if session_start is not None:
            args += ["-T", str(session_start)]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        return sorted(line for line in p.stdout.decode().splitlines() if line)


def find_line(lines, prefix):
    for line in lines:
        if line.startswith(prefix):
            return line
    return None


def unit_ready_state(lines):
    """Reads the probe trace the way the writer's driver does for operation
    code 0 (TEST UNIT READY): (completions without error, sense code,
    qualifier); code and qualifier are None when no sense was reported."""
    current = -1
    entry = [0, 0, 0]
    completions = 0
    key = 0
    for line in lines:
        if line.startswith("CDB:"):
            current = int(line.split()[1], 16)
            if current == 0:
                entry = [0, 0, 0]
        elif line.startswith("cmd finished"):
            if current == 0 and entry == [0, 0, 0]:
                completions += 1
        elif line.startswith("Sense Key:"):
            key = int(line.split()[2], 16)
        elif line.startswith("Sense Code:"):
            w = line.split()
            if current == 0:
                entry = [key, int(w[2], 16), int(w[4], 16)]
    if entry == [0, 0, 0]:
        return completions, None, None
    return completions, entry[1], entry[2]
