#!/usr/bin/env python3
"""Upload throughput of the command protocol against the real daemon.

Measures, on the loopback interface:
  1. one "putFile" of --size-mib MiB, against `nc` receiving the same bytes
     into a file on the same file system (throughputs and their ratio);
  2. --small-files files of 4 KiB, sent as pipelined "putFile" commands;
  3. "linkFile ... md5" of a file of --size-mib MiB in the export directory,
     against `openssl md5` of the same file (times, and the digests compared).

    KILN_BINDIR=build/bin python3 bench/sessions/upload_bench.py --size-mib 1024

Only the Python standard library is used; nc and openssl must be installed.
"""

import argparse
import contextlib
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "blackbox"))
from kilnsandbox import KilnSandbox, free_port  # noqa: E402

MiB = 1048576
CHUNK = 4 * MiB


def send_stream(sock, pattern, size):
    left = size
    view = memoryview(pattern)
    while left > 0:
        n = min(left, len(pattern))
        sock.sendall(view[:n])
        left -= n


def bench_put_file(box, pattern, size):
    conn = client(box)
    assert conn.command("newSession bench")[-1] == "OK "
    start = time.monotonic()
    conn.send(f"putFile big.bin {size} 644 0\n")
    send_stream(conn.sock, pattern, size)
    reply = conn.read_reply(timeout=600)
    elapsed = time.monotonic() - start
    assert reply == ["OK file stored"], reply
    conn.command("closeSession")
    conn.close()
    return elapsed


def nc_listen_args(port):
    help_text = subprocess.run(["nc", "-h"], capture_output=True, text=True).stderr
    if "-p port" in help_text and "OpenBSD" not in help_text:
        return ["nc", "-l", "-p", str(port)]
    return ["nc", "-l", "127.0.0.1", str(port)]


def bench_nc(root, pattern, size):
    target = os.path.join(root, "nc.out")
    port = free_port()
    with open(target, "wb") as out:
        listener = subprocess.Popen(nc_listen_args(port), stdout=out, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    sock = socket.create_connection(("127.0.0.1", port))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
            start = time.monotonic()
            send_stream(sock, pattern, size)
            sock.shutdown(socket.SHUT_WR)
            # nc ends once it has written everything and seen the end.
            while sock.recv(65536):
                pass
            sock.close()
            listener.wait(timeout=600)
            elapsed = time.monotonic() - start
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()
    written = os.path.getsize(target)
    os.unlink(target)
    assert written == size, (written, size)
    return elapsed


def bench_small_files(box, count, dirs=10, batch=200, name="small"):
    conn = client(box)
    assert conn.command(f"newSession {name}")[-1] == "OK "
    data = os.urandom(4096)
    start = time.monotonic()
    for first in range(0, count, batch):
        n = min(batch, count - first)
        conn.send(b"".join(f"putFile d{i % dirs}/f{i}.bin 4096 644 0\n".encode() + data
                           for i in range(first, first + n)))
        for _ in range(n):
            reply = conn.read_reply(timeout=60)
            assert reply == ["OK file stored"], reply
    elapsed = time.monotonic() - start
    conn.command("closeSession")
    conn.close()
    return elapsed


def bench_md5(box, pattern, size):
    path = os.path.join(box.export_dir, "digest.bin")
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(pattern))
            f.write(pattern[:n])
            left -= n
    conn = client(box)
    assert conn.command("newSession digest")[-1] == "OK "
    start = time.monotonic()
    lines = conn.command("linkFile digest.bin d.bin md5", timeout=600)
    server_time = time.monotonic() - start
    assert lines[-1] == "OK file linked", lines[-3:]
    server_digest = [line.split()[1] for line in lines if line.startswith("710 ")][0]
    conn.command("closeSession")
    conn.close()
    start = time.monotonic()
    out = subprocess.run(["openssl", "md5", path], capture_output=True, text=True, check=True).stdout
    openssl_time = time.monotonic() - start
    openssl_digest = re.search(r"([0-9a-f]{32})\s*$", out).group(1)
    return server_time, openssl_time, server_digest, openssl_digest


@contextlib.contextmanager
def bench_box(session_mib, sessions):
    """A started daemon with the account bench/bench and room for `sessions`
    sessions of `session_mib` MiB."""
    settings = {"logLevel": 1, "maxMBytesPerSession": session_mib, "maxMBytesInSpoolDir": sessions * session_mib,
                "reservedMBytes": 0, "maxOpenSessions": 4}
    with KilnSandbox(settings=settings) as box:
        box.add_account("bench", "bench")
        box.start()
        yield box


def client(box):
    conn, greeting = box.command_client(timeout=600)
    assert greeting[-1] == "OK connected", greeting
    assert conn.command("setProtocol 4") == ["OK "]
    assert conn.command("login bench bench") == ["OK LOGIN completed"]
    return conn


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    size = args.size_mib * MiB
    pattern = os.urandom(CHUNK)
    with bench_box(max(2 * args.size_mib + 200, 1000), 4) as box:
        for round_ in range(args.rounds):
            put = bench_put_file(box, pattern, size)
            nc = bench_nc(box.root, pattern, size)
            print(f"putFile {args.size_mib} MiB: {put:.2f} s, {args.size_mib / put:.0f} MiB/s")
            print(f"nc      {args.size_mib} MiB: {nc:.2f} s, {args.size_mib / nc:.0f} MiB/s")
            print(f"ratio putFile/nc: {nc / put * 100:.0f} %")
        small = bench_small_files(box, args.small_files)
        print(f"{args.small_files} files of 4 KiB: {small:.2f} s, {args.small_files / small:.0f} files/s, "
              f"{args.small_files * 4 / 1024 / small:.1f} MiB/s")
        server_time, openssl_time, server_digest, openssl_digest = bench_md5(box, pattern, size)
        print(f"linkFile md5 {args.size_mib} MiB: {server_time:.2f} s ({args.size_mib / server_time:.0f} MiB/s); "
              f"openssl md5: {openssl_time:.2f} s ({args.size_mib / openssl_time:.0f} MiB/s)")
        print(f"digests {'match' if server_digest == openssl_digest else 'DIFFER'}: {server_digest}")
        return 0 if server_digest == openssl_digest else 1


if __name__ == "__main__":
    sys.exit(main())
