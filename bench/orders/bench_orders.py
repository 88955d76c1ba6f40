#!/usr/bin/env python3
"""Benchmarks of the orders, run by hand:

    python3 bench/orders/bench_orders.py <build>/bin [--image-mb 600] [--burn-mb 100] [--runs 3]

1. "createImage": the daemon builds the image of a session and streams it
   to a client (kiln-image-sink, a small C++ reader) that reads the 701
   lines and sectors and throws them away.
   Compared in the same run with the image builder alone, started with the
   same arguments on the same session directory, its output piped through
   nc over loopback into /dev/null (goal: the daemon reaches at least 80 %
   of that rate).
2. "burnSession": time from the order to its "OK" for a session on a
   simulated writer that records at unlimited speed, against the time the
   image builder alone needs to write the same image into a pipe read by
   cat: the difference is what the order machinery costs (medium checks,
   the measuring run, the simulated writer storing the image, fixation).

The sessions are uploaded once into a throw-away sandbox (loopback only).
Their files hold a cheap repeating pattern (the spool keeps real bytes, so
--image-mb of disk space is needed). Prints one line per measurement and a
summary; the best of --runs runs counts.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "orders"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))

MB = 1024 * 1024
FILE_MB = 50  # the session is made of files of this size


BLOCK = bytes(range(256)) * (MB // 256)


def session_copy(root, megabytes, tag):
    """The files of upload_session in a directory of our own: the daemon
    removes a session's directory when the order closes it, so the builder
    alone works on this copy (same names, sizes and bytes)."""
    top = os.path.join(root, f"copy-{tag}")
    os.makedirs(os.path.join(top, "big"), exist_ok=True)
    left, n = megabytes, 0
    while left > 0:
        size = min(FILE_MB, left)
        with open(os.path.join(top, "big", f"{tag}{n:03d}.bin"), "wb") as f:
            for _ in range(size):
                f.write(BLOCK)
        left -= size
        n += 1
    return top


def upload_session(client, megabytes, tag):
    """A new session of `megabytes` MB in files of FILE_MB MB."""
    client.ok("newSession")
    client.ok("mkdir big 755 1000000000")
    block = BLOCK
    left, n = megabytes, 0
    while left > 0:
        size = min(FILE_MB, left)
        name = f"big/{tag}{n:03d}.bin"
        client.conn.send_line(f"putFile {name} {size * MB} 644 1000000000")
        for _ in range(size):
            client.conn.send(block)
        reply = client.conn.read_reply(120)
        if not reply or not reply[-1].startswith("OK"):
            raise RuntimeError(f"putFile {name}: {reply}")
        left -= size
        n += 1


def sink_image(bin_dir, conn, timeout=600):
    """Has kiln-image-sink order the image on the connection and read it:
    a reader in Python would be slower than the daemon. Returns (final
    line, sectors received, seconds from the request to the final line)."""
    if conn._buffer:
        raise RuntimeError(f"unread reply before createImage: {conn._buffer!r}")
    fd = conn.sock.fileno()
    result = subprocess.run([os.path.join(bin_dir, "kiln-image-sink"), str(fd)], pass_fds=(fd,),
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"kiln-image-sink: {result.stderr.strip()}")
    final, sectors, seconds = result.stdout.rstrip("\n").split("\t")
    return final, int(sectors), float(seconds)


def listening(port):
    """True when something listens on the loopback TCP port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def warm(top):
    """Reads every file below `top`, so that both sides of a comparison
    start with their files in the page cache (a cold run measures the disk)."""
    for base, _, names in os.walk(top):
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def builder_run(program_args, cwd):
    """The image builder alone, its output piped through nc over loopback
    into /dev/null. Returns the seconds until the listening side ended."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    sink = subprocess.Popen(["nc", "-l", "127.0.0.1", str(port)], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not listening(port):
        if time.monotonic() > deadline:
            sink.kill()
            raise RuntimeError("nc does not listen")
        time.sleep(0.01)
    began = time.monotonic()
    builder = subprocess.Popen(program_args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sender = subprocess.Popen(["nc", "-N", "127.0.0.1", str(port)], stdin=builder.stdout,
                              stdout=subprocess.DEVNULL)
    builder.stdout.close()
    status = builder.wait()
    sender.wait()
    sink.wait()
    if status != 0:
        raise RuntimeError(f"{program_args[0]} ended with {status}")
    return time.monotonic() - began


def logged_run(box, marker):
    """Program and arguments of the first tool run logged after the entry
    that contains `marker`."""
    entries = [text for _, text in box.log_entries()]
    start = max(i for i, text in enumerate(entries) if marker in text)
    program, args = None, []
    for text in entries[start:]:
        m = re.match(r'^Process: "(.*)"$', text)
        if m and program is None:
            program = m.group(1)
            continue
        if program is not None:
            a = re.match(r'^\s+\d+: "(.*)"$', text)
            if not a:
                break
            args.append(a.group(1))
    return program, args


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bindir")
    parser.add_argument("--image-mb", type=int, default=600)
    parser.add_argument("--burn-mb", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None,
                        help="where the sandbox goes (default /dev/shm: in memory, so that the "
                             "disk's speed does not decide the comparison)")
    args = parser.parse_args()
    os.environ["KILN_BINDIR"] = os.path.abspath(args.bindir)
    if args.dir:
        import tempfile
        tempfile.tempdir = args.dir
    from orderkit import Client, DriveSandbox

    needed = args.image_mb + args.burn_mb + 200
    free = shutil.disk_usage("/tmp").free // MB
    if free < needed * 2:
        sys.exit(f"needs about {needed * 2} MB free in /tmp, has {free} MB")

    settings = {
        "ejectOnReservation": "off", "ejectOnDone": "off", "logLevel": 4,
        "maxMBytesPerSession": args.image_mb + 100, "maxMBytesInSpoolDir": needed * 2,
        "transferLimitMB": args.image_mb * 2,
        # The plain image builder for both sides of the comparison.
        "mkisofsInternalPath": None,
    }
    results = {}
    with DriveSandbox(settings=settings, single=True, keep=args.keep) as box:
        box.start()
        image_copy = session_copy(box.root, args.image_mb, "i")
        burn_copy = session_copy(box.root, args.burn_mb, "b")

        # ---- createImage ---------------------------------------------------
        c = Client(box, timeout=120)
        try:
            began = time.monotonic()
            upload_session(c, args.image_mb, "i")
            print(f"upload of {args.image_mb} MB: {time.monotonic() - began:.1f} s")
            server_rates, builder_rates = [], []
            for run in range(args.runs):
                warm(box.spool_dir)
                final, sectors, seconds = sink_image(args.bindir, c.conn)
                if final != "OK cdrecord success":
                    raise RuntimeError(f"createImage: {final}")
                image_mb = sectors * 2048 / MB
                server_rates.append(image_mb / seconds)
                program, margs = logged_run(box, "Server::createISOImage()")
                warm(image_copy)
                seconds_b = builder_run([program, *margs], image_copy)
                builder_rates.append(image_mb / seconds_b)
                print(f"createImage run {run + 1}: {image_mb:.0f} MB in {seconds:.2f} s = "
                      f"{server_rates[-1]:.0f} MB/s; builder | nc: {seconds_b:.2f} s = {builder_rates[-1]:.0f} MB/s")
                # createImage closes the session; open it again for the next run.
                if run + 1 < args.runs:
                    c.close()
                    c = Client(box, timeout=120)
                    upload_session(c, args.image_mb, "i")
            results["image"] = (max(server_rates), max(builder_rates))
        finally:
            c.close()

        # ---- burnSession ---------------------------------------------------
        box.kilnsim("rate", 0, "unlimited")
        burn_times, builder_times = [], []
        for run in range(args.runs):
            box.kilnsim("insert", 0, "CD-R")
            c = Client(box, timeout=120)
            try:
                upload_session(c, args.burn_mb, "b")
                began = time.monotonic()
                lines = c.order("burnSession", timeout=300)
                seconds = time.monotonic() - began
            finally:
                c.close()
            if lines[-1] != "OK cdrecord success":
                raise RuntimeError(f"burnSession: {lines[-3:]}")
            program, margs = logged_run(box, "Server::run_cdrecord")
            # The same image once more, written to /dev/null by the builder alone.
            plain = [a for a in margs if a != "-print-size"]
            # Through a pipe, as the daemon takes the image on the fly (the
            # builder writes straight into /dev/null much faster than into
            # any reader).
            began = time.monotonic()
            builder = subprocess.Popen([program, *plain], cwd=burn_copy, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            reader = subprocess.Popen(["cat"], stdin=builder.stdout, stdout=subprocess.DEVNULL)
            builder.stdout.close()
            if builder.wait() != 0 or reader.wait() != 0:
                raise RuntimeError(f"{program} ended with {builder.returncode}")
            builder_seconds = time.monotonic() - began
            burn_times.append(seconds)
            builder_times.append(builder_seconds)
            print(f"burnSession run {run + 1}: {args.burn_mb} MB order {seconds:.2f} s; builder | cat "
                  f"{builder_seconds:.2f} s")
        results["burn"] = (min(burn_times), min(builder_times))

    server, builder = results["image"]
    print(f"createImage: daemon {server:.0f} MB/s, builder | nc {builder:.0f} MB/s, "
          f"{100 * server / builder:.0f} % (goal 80 %)")
    order, alone = results["burn"]
    print(f"burnSession {args.burn_mb} MB: order {order:.2f} s, builder | cat {alone:.2f} s, "
          f"overhead {order - alone:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
