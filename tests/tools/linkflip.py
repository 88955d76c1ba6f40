"""A local user's side of a link race against a privileged helper: a
directory and a symbolic link swap names back and forth (renameat2 with
RENAME_EXCHANGE, so one of them always stands under each name) while the
helper resolves and opens a path through them."""

import contextlib
import shutil
import subprocess
import sys

_SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
first, second = sys.argv[1].encode(), sys.argv[2].encode()
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
    sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
print("swapping", flush=True)
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    for _ in range(1000):
        libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE)
"""


@contextlib.contextmanager
def swapping(first, second, uid, seconds=120):
    """Swaps `first` and `second` as `uid` until the block ends (at most
    `seconds`); raises OSError when the swap cannot be made at all."""
    # The test's own interpreter may lie where other users cannot reach.
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
    proc = subprocess.Popen([python, "-c", _SWAPPER, first, second, str(seconds)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, user=uid, group=uid, extra_groups=[])
    try:
        if proc.stdout.readline().strip() != "swapping":
            raise OSError(proc.stderr.read().strip() or "the swapper did not start")
        yield
    finally:
        proc.kill()
        proc.communicate()
