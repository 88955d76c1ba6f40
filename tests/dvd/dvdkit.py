"""Shared pieces of the DVD tests: a sandbox whose simulated drive 1 writes
DVD media, and readers of what the server logged about the DVD tools."""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "orders"))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))

from orderkit import Client, DriveSandbox, hints, iso_file, isoinfo  # noqa: E402,F401
from kilnsandbox import bindir, parse_log  # noqa: E402,F401

# The simulated DVD writer of the default drive set and its device.
DVD_DRIVE = 1
DVD_DEVICE = "/dev/scd1"

# Settings of every DVD sandbox: the argument lists of the tools are logged
# at level 4; a test puts its disc in the tray itself.
BASE_SETTINGS = {"DVDSupport": "on", "logLevel": 4,
                 "ejectOnReservation": "off", "ejectOnDone": "off"}


def dvd_box(settings=None, **kw):
    values = dict(BASE_SETTINGS)
    values.update(settings or {})
    return DriveSandbox(settings=values, **kw)


_ARG = re.compile(r'^\s+\d+: "(.*)"$')


def tool_runs(box, tool):
    """The argument lists (without the program) of every logged run of the
    tool whose program path ends in `tool` (or `tool` + "-dummy")."""
    runs = []
    current = None
    for _level, text in parse_log(box.log_text()):
        if text.startswith('Process: "'):
            program = os.path.basename(text[len('Process: "'):-1])
            current = [] if program in (tool, tool + "-dummy") else None
            if current is not None:
                runs.append(current)
            continue
        match = _ARG.match(text)
        if match and current is not None:
            current.append(match.group(1))
        elif not match:
            current = None
    return runs


def last_run(box, tool):
    runs = tool_runs(box, tool)
    if not runs:
        raise AssertionError(f"no {tool} run in the log\n" + box.log_text()[-3000:])
    return runs[-1]


def percents(lines):
    return [float(h.split()[1]) for h in hints(lines) if h.startswith("percentDone ")]
