#!/usr/bin/env python3
"""Command connection figures on loopback, beside a minimal line-echo server:

    python3 bench/connections/run_connections_bench.py <build>/bin [--roundtrips 10000] [--cycle-seconds 3]

Starts the daemon in a throw-away sandbox and the echo server of
kiln_connections_bench (C++, one thread per connection, blocking I/O), runs
the same C++ client against both in turn and prints for each the "noop"
round trip (median and 99th percentile over the given count, after a
warm-up) and the rate of complete connect-greet-quit cycles on one client.
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "blackbox"))


def run_client(program, port, roundtrips, seconds, echo):
    args = [program, "client", str(port), str(roundtrips), str(seconds)] + (["--echo"] if echo else [])
    result = subprocess.run(args, capture_output=True, text=True, timeout=120 + seconds)
    if result.returncode != 0:
        raise RuntimeError(f"client against port {port} failed: {result.stderr.strip()}")
    figures = {}
    for line in result.stdout.splitlines():
        key, value = line.split()
        figures[key] = float(value)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bindir")
    parser.add_argument("--roundtrips", type=int, default=10000)
    parser.add_argument("--cycle-seconds", type=float, default=3.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    os.environ["KILN_BINDIR"] = os.path.abspath(args.bindir)
    program = os.path.join(os.environ["KILN_BINDIR"], "kiln_connections_bench")
    from kilnsandbox import KilnSandbox

    # Both servers run side by side and the client alternates between them,
    # so that a busy moment of the machine hits both alike; each figure is
    # the median over the repetitions.
    runs = {"kilnserver": [], "line-echo (C++ threads)": []}
    with KilnSandbox(settings={"maxOpenConnections": 100}) as box:
        box.start()
        echo = subprocess.Popen([program, "echo-server"], stdout=subprocess.PIPE, text=True)
        try:
            echo_port = int(echo.stdout.readline())
            for _ in range(args.repeat):
                runs["kilnserver"].append(run_client(program, box.port, args.roundtrips, args.cycle_seconds,
                                                     echo=False))
                runs["line-echo (C++ threads)"].append(run_client(program, echo_port, args.roundtrips,
                                                                  args.cycle_seconds, echo=True))
        finally:
            echo.kill()
            echo.wait()
        box.stop()
    results = {name: {key: statistics.median(run[key] for run in all_runs) for key in all_runs[0]}
               for name, all_runs in runs.items()}
    spread = {name: (min(r["cycles_per_second"] for r in all_runs), max(r["cycles_per_second"] for r in all_runs))
              for name, all_runs in runs.items()}

    print(f"{'server':<26}{'noop median':>14}{'noop p99':>12}{'cycles/s':>12}{'cycle median':>15}"
          f"{'cycle p99':>12}")
    for name, f in results.items():
        print(f"{name:<26}{f['roundtrip_median_us']:>11.1f} us{f['roundtrip_p99_us']:>9.1f} us"
              f"{f['cycles_per_second']:>12.0f}{f['cycle_median_us']:>12.1f} us{f['cycle_p99_us']:>9.1f} us")
    print(f"(medians of {args.repeat} alternating runs; {args.roundtrips} round trips each after a warm-up; "
          f"cycles: connect, keyword line, greeting, quit, end of connection, {args.cycle_seconds:g} s on one "
          f"client per run)")
    for name, (low, high) in spread.items():
        print(f"cycles/s of {name} ranged from {low:.0f} to {high:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
