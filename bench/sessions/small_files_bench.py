#!/usr/bin/env python3
"""Many small files: the daemon and kiln beside `tar | nc` in one run.

On the loopback interface, a tree of --files files of 4 KiB in --dirs
directories is sent
  1. by `tar cf - | nc` into `nc -l | tar xf -` (the usual fast tree copy),
  2. to the server alone as pipelined "putFile" commands (--batch per write),
  3. by `kiln burn --no-burn --no-local` (file contents always sent),
  4. by `kiln burn --no-burn` (the local mode: the server compares and links),
and, with --size-mib, one "putFile" of that size beside nc into a file.
Each row is the best of --rounds runs; the table shows its ratio to tar|nc.

    KILN_BINDIR=build/bin python3 bench/sessions/small_files_bench.py

Only the Python standard library is used; nc and tar must be installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "blackbox"))
from kilnsandbox import bindir, free_port  # noqa: E402
from upload_bench import CHUNK, MiB, bench_box, bench_nc, bench_put_file, bench_small_files, nc_listen_args  # noqa: E402

FILE_SIZE = 4096


def make_tree(root, files, dirs):
    data = os.urandom(FILE_SIZE)
    for i in range(files):
        directory = os.path.join(root, f"d{i % dirs}")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"f{i}.bin"), "wb") as f:
            # Each file its own bytes, so that nothing can be shared.
            f.write(i.to_bytes(8, "little") + data[8:])


def listening(port):
    wanted = f":{port:04X} "
    with open("/proc/net/tcp") as table:
        return any(wanted in line and line.split()[3] == "0A" for line in table)


def bench_tar_nc(tree, work, files):
    target = os.path.join(work, "tar-target")
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    port = free_port()
    receiver_nc = subprocess.Popen(nc_listen_args(port), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    receiver_tar = subprocess.Popen(["tar", "xf", "-", "-C", target], stdin=receiver_nc.stdout)
    receiver_nc.stdout.close()
    processes = [receiver_nc, receiver_tar]
    try:
        deadline = time.monotonic() + 10
        while not listening(port):
            if time.monotonic() > deadline:
                raise RuntimeError("nc does not listen")
            time.sleep(0.01)
        start = time.monotonic()
        sender_tar = subprocess.Popen(["tar", "cf", "-", "-C", tree, "."], stdout=subprocess.PIPE)
        sender_nc = subprocess.Popen(["nc", "-N", "127.0.0.1", str(port)], stdin=sender_tar.stdout,
                                     stdout=subprocess.DEVNULL)
        sender_tar.stdout.close()
        processes += [sender_tar, sender_nc]
        for process in processes:
            process.wait(timeout=300)
        elapsed = time.monotonic() - start
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    count = sum(len(names) for _, _, names in os.walk(target))
    shutil.rmtree(target)
    assert count == files, (count, files)
    return elapsed


def bench_kiln(box, tree, name, local, files):
    env = dict(box.env)
    env.update({"KILN_SERVER": f"127.0.0.1:{box.port}", "KILN_USER": "bench", "KILN_PASSWORD": "bench"})
    args = [os.path.join(bindir(), "kiln"), "burn", "--session", name, "--no-burn"]
    if not local:
        args.append("--no-local")
    start = time.monotonic()
    result = subprocess.run(args + [tree], env=env, capture_output=True, text=True, timeout=600,
                            stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    assert result.returncode == 0, result.stdout + result.stderr
    # Stored and linked files alike are entries of the session's data track.
    sessions = [d for d in os.listdir(box.spool_dir) if d.endswith(name)]
    assert len(sessions) == 1, sessions
    entries = sum(len(names) for _, _, names in os.walk(os.path.join(box.spool_dir, sessions[0])))
    assert entries >= files, (entries, files)
    return elapsed


def best(rounds, run):
    return min(run(round_) for round_ in range(rounds))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--dirs", type=int, default=10)
    parser.add_argument("--batch", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=0, help="also one putFile of this size beside nc")
    args = parser.parse_args()
    with bench_box(max(4 * args.size_mib + 200, 1000), 40) as box:
        tree = os.path.join(box.root, "tree")
        make_tree(tree, args.files, args.dirs)
        rows = [
            ("tar cf - | nc  ->  nc -l | tar xf -", best(args.rounds, lambda r: bench_tar_nc(tree, box.root, args.files))),
            (f'server alone, {args.batch} "putFile" per write',
             best(args.rounds, lambda r: bench_small_files(box, args.files, args.dirs, args.batch, f"server{r}"))),
            ("kiln burn --no-burn --no-local", best(args.rounds, lambda r: bench_kiln(box, tree, f"sent{r}", False, args.files))),
            ("kiln burn --no-burn (local mode)", best(args.rounds, lambda r: bench_kiln(box, tree, f"local{r}", True, args.files))),
        ]
        reference = rows[0][1]
        print(f"{args.files} files of {FILE_SIZE // 1024} KiB in {args.dirs} directories, best of {args.rounds}")
        print(f"| {'path':<40} | {'time':>8} | {'files/s':>8} | {'time / tar|nc':>13} | {'files/s of tar|nc':>17} |")
        print(f"|{'-' * 42}|{'-' * 10}|{'-' * 10}|{'-' * 15}|{'-' * 19}|")
        for name, elapsed in rows:
            print(f"| {name:<40} | {elapsed:7.2f}s | {args.files / elapsed:8.0f} | {elapsed / reference:12.2f}x "
                  f"| {reference / elapsed * 100:16.0f}% |")
        if args.size_mib:
            size = args.size_mib * MiB
            pattern = os.urandom(CHUNK)
            put = best(args.rounds, lambda r: bench_put_file(box, pattern, size))
            nc = best(args.rounds, lambda r: bench_nc(box.root, pattern, size))
            print(f"one putFile of {args.size_mib} MiB: {put:.2f} s, {args.size_mib / put:.0f} MiB/s; "
                  f"nc into a file: {nc:.2f} s, {args.size_mib / nc:.0f} MiB/s; putFile/nc {nc / put:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
