"""Helpers of the installation tests: staged installs of the build tree."""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import tempfile


def build_dir():
    path = os.environ.get("KILN_BUILD_DIR")
    if not path:
        raise RuntimeError("KILN_BUILD_DIR is not set; run the tests through ctest")
    return os.path.abspath(path)


def source_dir():
    path = os.environ.get("KILN_SOURCE_DIR")
    if not path:
        raise RuntimeError("KILN_SOURCE_DIR is not set; run the tests through ctest")
    return os.path.abspath(path)


def running_as_root():
    return os.geteuid() == 0


def install(destdir, prefix="/usr"):
    """cmake --install of the build tree into destdir; returns its output."""
    env = dict(os.environ, DESTDIR=destdir)
    result = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                            env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
    return result.stdout


def service_account():
    """An existing account other than root to stand in for the server user:
    (user, group). When not root, only the own account can be given files."""
    if not running_as_root():
        return (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)
    for user in ("nobody", "daemon"):
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            continue
        return user, grp.getgrgid(entry.pw_gid).gr_name
    raise RuntimeError("no unprivileged account on this machine")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def owner_of(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name)


class TempDir:
    """A temporary directory removed again (KILN_KEEP_SANDBOX=1 keeps it)."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.path, 0o755)

    def cleanup(self):
        if not os.environ.get("KILN_KEEP_SANDBOX"):
            shutil.rmtree(self.path, ignore_errors=True)


def read_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()
