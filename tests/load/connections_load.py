#!/usr/bin/env python3
"""Load test of the command connections. Run by hand, never by CTest:

    python3 tests/load/connections_load.py <build>/bin [--clients 500] [--commands 200] [--idle 200]

It starts the daemon in a throw-away sandbox (loopback only), lets the
clients connect at the same moment, waits until every one of them is
greeted, lets each run its "noop" commands and "quit", and checks every
answer. Afterwards the daemon's thread and descriptor counts must come back
to what they were before the load, and the resident memory of idle command
connections and of connections still in their silent first wait is
measured. The whole run is bounded by --time-limit seconds; the exit status
is 0 when every check passed.

The clients are spread over --processes client processes (asyncio in
each). All of them connecting in the same instant overflow a short listen
queue; the kernel counters printed for the load show it. With --wave N each
client process connects N clients at a time (each group once the one before
is greeted), so that the rest of the test can run against such a daemon too.
"""

import argparse
import asyncio
import collections
import multiprocessing
import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

HOST = "127.0.0.1"
REPLY_TIMEOUT = 20.0  # seconds one answer may take before the client gives up


class LoadFailure(Exception):
    pass


# ---- what the daemon uses ---------------------------------------------------

def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def usage(pid):
    """(threads, descriptors, resident kB) of the process."""
    status = proc_status(pid)
    return (int(status["Threads"]), len(os.listdir(f"/proc/{pid}/fd")), int(status["VmRSS"].split()[0]))


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
    return "?", "?"


async def settle(pid, want=None, timeout=15.0, quiet=0.5):
    """Waits until threads and descriptors stay unchanged for `quiet`
    seconds (and, with `want`, equal it); returns the last usage."""
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        now = usage(pid)
        if last is None or now[:2] != last[:2]:
            last, since = now, time.monotonic()
        steady = time.monotonic() - since >= quiet
        if steady and (want is None or now[:2] == tuple(want)):
            return now
        if time.monotonic() >= deadline:
            return now
        await asyncio.sleep(0.05)


def tcp_counters():
    """The kernel's TcpExt counters (listen queue overflows, SYN cookies)."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return dict(zip(names.split()[1:], map(int, values.split()[1:])))
    return {}


KERNEL_COUNTERS = ("ListenOverflows", "ListenDrops", "SyncookiesSent", "SyncookiesFailed")


# ---- clients ----------------------------------------------------------------

async def read_reply(reader):
    """Lines of one reply, up to and including the OK or ERR line."""
    lines = []
    while True:
        raw = await asyncio.wait_for(reader.readline(), REPLY_TIMEOUT)
        if not raw:
            raise LoadFailure(f"connection ended inside a reply after {lines!r}")
        line = raw.decode("latin-1").rstrip("\r\n")
        lines.append(line)
        if line.startswith(("OK", "ERR")):
            return lines


async def open_command_connection(port, stats):
    started = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), REPLY_TIMEOUT)
    except asyncio.TimeoutError:
        raise LoadFailure(f"connect took more than {REPLY_TIMEOUT:g} s") from None
    stats["connect"].append(time.monotonic() - started)
    # The keyword line makes the daemon greet at once instead of after its
    # silent wait (greetingDelay).
    writer.write(b"KilnP\n")
    try:
        greeting = await read_reply(reader)
    except asyncio.TimeoutError:
        writer.close()
        raise LoadFailure(f"connected, but no greeting within {REPLY_TIMEOUT:g} s") from None
    stats["greet"].append(time.monotonic() - started)
    if greeting[0] != "INFO Kilnserver Pro 2.6.91b" or greeting[-1] != "OK connected":
        raise LoadFailure(f"unexpected greeting {greeting!r}")
    return reader, writer


async def quit_connection(reader, writer):
    writer.write(b"quit\n")
    reply = await read_reply(reader)
    if reply != ["OK "]:
        raise LoadFailure(f"quit answered {reply!r}")
    rest = await asyncio.wait_for(reader.read(), REPLY_TIMEOUT)
    if rest:
        raise LoadFailure(f"bytes after quit: {rest[:80]!r}")
    writer.close()
    await writer.wait_closed()


async def run_commands(reader, writer, commands, stats):
    try:
        for _ in range(commands):
            started = time.monotonic()
            writer.write(b"noop\n")
            reply = await read_reply(reader)
            stats["noop"].append(time.monotonic() - started)
            if reply != ["OK "]:
                raise LoadFailure(f"noop answered {reply!r}")
        await quit_connection(reader, writer)
    finally:
        writer.close()


def describe(failure):
    return f"{type(failure).__name__}: {failure}"


async def open_many(port, count, wave, stats):
    """Opens `count` greeted command connections, `wave` at a time (all at
    once when wave is 0); returns the connections and the failures."""
    pairs, failures = [], []
    wave = wave or count
    for first in range(0, count, wave):
        results = await asyncio.gather(*[open_command_connection(port, stats)
                                         for _ in range(min(wave, count - first))], return_exceptions=True)
        for result in results:
            if isinstance(result, BaseException):
                failures.append(describe(result))
            else:
                pairs.append(result)
    return pairs, failures


async def client_process_main(port, count, commands, wave, go, messages):
    stats = {"connect": [], "greet": [], "noop": []}
    pairs, failures = await open_many(port, count, wave, stats)
    messages.put(("greeted", len(pairs), failures))
    # Commands start only once every process has greeted all its clients,
    # so that all handlers are open at the same time.
    released = await asyncio.get_running_loop().run_in_executor(None, go.wait, 120.0)
    if not released:
        failures.append("never released")
    results = await asyncio.gather(*[run_commands(reader, writer, commands, stats) for reader, writer in pairs],
                                   return_exceptions=True)
    failures += [describe(result) for result in results if isinstance(result, BaseException)]
    messages.put(("done", stats, failures))


def client_process(port, count, commands, wave, go, messages):
    asyncio.run(client_process_main(port, count, commands, wave, go, messages))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


# ---- phases -----------------------------------------------------------------

async def load_phase(box, args, idle, report):
    stats = {"connect": [], "greet": [], "noop": []}
    failures = []
    context = multiprocessing.get_context("spawn")
    go, messages = context.Event(), context.Queue()
    shares = [args.clients // args.processes + (i < args.clients % args.processes) for i in range(args.processes)]
    workers = [context.Process(target=client_process, daemon=True,
                               args=(box.port, share, args.commands, args.wave, go, messages))
               for share in shares if share]
    counters_before = tcp_counters()
    cpu_before = cpu_seconds(box.pid)
    started = time.monotonic()
    for worker in workers:
        worker.start()
    # Sample the daemon while the clients are busy, for the peak figures.
    peak, shown, greeted, reported, done = list(idle), started, 0, 0, 0
    deadline = started + args.time_limit / 2
    try:
        while done < len(workers):
            now = usage(box.pid)
            peak = [max(a, b) for a, b in zip(peak, now)]
            while not messages.empty():
                message = messages.get()
                if message[0] == "greeted":
                    greeted += message[1]
                    failures += message[2]
                    reported += 1
                    if reported == len(workers):
                        go.set()
                else:
                    done += 1
                    for key, values in message[1].items():
                        stats[key] += values
                    failures += message[2]
            if done < len(workers) and not any(worker.is_alive() for worker in workers) and messages.empty():
                raise LoadFailure("client processes ended without their results")
            if time.monotonic() > deadline:
                raise LoadFailure(f"the load did not end in time: {greeted} greeted, {done} processes done")
            if args.verbose and time.monotonic() - shown >= 1.0:
                shown = time.monotonic()
                print(f"{shown - started:6.1f} s: greeted {greeted}, daemon {now[0]} threads {now[1]} descriptors",
                      file=sys.stderr)
            await asyncio.sleep(0.05)
    finally:
        go.set()
        for worker in workers:
            worker.join(5)
            if worker.is_alive():
                worker.kill()
                worker.join()
    elapsed = time.monotonic() - started
    counters_after = tcp_counters()
    kernel = {name: counters_after.get(name, 0) - counters_before.get(name, 0) for name in KERNEL_COUNTERS}
    report.append("kernel TCP counters during the load (whole machine): " +
                  ", ".join(f"{name} +{value}" for name, value in kernel.items()))
    if kernel["ListenOverflows"]:
        report.append("  listen queue overflows: connections the kernel completed for the client but "
                      "could not queue for accept() wait for retransmissions")
    if failures:
        kinds = collections.Counter(failures)
        raise LoadFailure(f"{len(failures)} of {args.clients} clients failed: {dict(kinds)}")
    answered = len(stats["noop"])
    cpu = cpu_seconds(box.pid) - cpu_before
    report.append(f"clients: {args.clients}, noop commands each: {args.commands}, all answered "
                  f"({answered} noop replies) in {elapsed:.2f} s = {answered / elapsed:.0f} commands/s")
    report.append(f"daemon CPU time for the load: {cpu:.2f} s ({cpu / elapsed * 100:.0f}% of one core, "
                  f"{cpu / max(answered, 1) * 1e6:.1f} us per command including connects; clients in "
                  f"{len(workers)} processes)")
    report.append(f"connect time: median {ms(statistics.median(stats['connect']))}, "
                  f"max {ms(max(stats['connect']))}; greeting complete: median "
                  f"{ms(statistics.median(stats['greet']))}, max {ms(max(stats['greet']))}")
    report.append(f"noop round trip under load: median {ms(statistics.median(stats['noop']))}, "
                  f"p99 {ms(percentile(stats['noop'], 0.99))}, max {ms(max(stats['noop']))}")
    report.append(f"daemon peak: {peak[0]} threads, {peak[1]} descriptors, VmRSS {peak[2]} kB")
    # Every client stays connected until all are greeted: one handler thread
    # and one descriptor each must have existed at the same time.
    if peak[0] < idle[0] + args.clients or peak[1] < idle[1] + args.clients:
        raise LoadFailure(f"the {args.clients} connections were never open at the same time: peak {peak[:2]}")
    after = await settle(box.pid, want=idle[:2])
    report.append(f"after the load: {after[0]} threads, {after[1]} descriptors, VmRSS {after[2]} kB")
    if after[:2] != idle[:2]:
        raise LoadFailure(f"threads/descriptors did not return to idle {idle[:2]}: {after[:2]}")
    return after


async def idle_memory_phase(box, args, idle, report):
    """Resident memory of greeted command connections that do nothing."""
    pairs, failures = await open_many(box.port, args.idle, args.wave, {"connect": [], "greet": []})
    if failures:
        raise LoadFailure(f"{len(failures)} idle connections failed: {dict(collections.Counter(failures))}")
    try:
        held = await settle(box.pid, want=(idle[0] + args.idle, idle[1] + args.idle))
        if held[:2] != (idle[0] + args.idle, idle[1] + args.idle):
            raise LoadFailure(f"{args.idle} idle command connections: expected one thread and one "
                              f"descriptor each, got {held[0] - idle[0]} threads, {held[1] - idle[1]} descriptors")
        per = (held[2] - idle[2]) / args.idle
        report.append(f"idle command connections: {args.idle}, VmRSS {idle[2]} -> {held[2]} kB = "
                      f"{per:.1f} kB per connection")
    finally:
        await asyncio.gather(*[quit_connection(r, w) for r, w in pairs])
    return await settle(box.pid, want=idle[:2])


async def silent_memory_phase(box, args, idle, report):
    """Connections still in the daemon's silent first wait (nothing sent)."""
    opened = []
    wave = args.wave or args.idle
    for first in range(0, args.idle, wave):
        opened += await asyncio.gather(*[asyncio.open_connection(HOST, box.port)
                                         for _ in range(min(wave, args.idle - first))])
    try:
        held = await settle(box.pid, want=(idle[0] + args.idle, idle[1] + args.idle), timeout=5.0, quiet=0.3)
        per = (held[2] - idle[2]) / args.idle
        report.append(f"silent connections (first wait): {args.idle}, threads +{held[0] - idle[0]}, "
                      f"descriptors +{held[1] - idle[1]}, {per:.1f} kB per connection")
    finally:
        for reader, writer in opened:
            writer.close()
    after = await settle(box.pid, want=idle[:2])
    if after[:2] != idle[:2]:
        raise LoadFailure(f"silent connections left threads/descriptors behind: {after[:2]} vs {idle[:2]}")
    return after


async def run(box, args, report):
    box.start()
    # The start-up probe connection and the status thread must be settled
    # before the idle figures are taken.
    idle = await settle(box.pid, quiet=1.0)
    soft, hard = descriptor_limit(box.pid)
    report.append(f"daemon pid {box.pid}: descriptor limit {soft} (hard {hard}); idle {idle[0]} threads, "
                  f"{idle[1]} descriptors, VmRSS {idle[2]} kB")
    if soft != "unlimited" and int(soft) < args.clients + 32:
        raise LoadFailure(f"the daemon may open only {soft} descriptors, too few for {args.clients} clients")
    # The start-up probe closes without a request, which the web branch logs
    # as an exception; only entries that come after it count.
    known_failures = len(thread_failures(box))
    await load_phase(box, args, idle, report)
    idle = await settle(box.pid, want=idle[:2])
    await idle_memory_phase(box, args, idle, report)
    failures = thread_failures(box)[known_failures:]
    if failures:
        raise LoadFailure(f"{len(failures)} command connection threads failed, first: {failures[0]}")
    # Silent connections closed by the peer end the same way as the probe.
    idle = usage(box.pid)
    await silent_memory_phase(box, args, idle, report)
    if not box.alive():
        raise LoadFailure("the daemon ended during the test")


def thread_failures(box):
    return [text for level, text in box.log_entries() if text.startswith(("Exception:", "Catched:"))]


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            hard = needed  # only root gets this far
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bindir", help="the build's bin directory")
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--idle", type=int, default=200, help="connections for the memory figures")
    parser.add_argument("--time-limit", type=float, default=180.0)
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 1),
                        help="client processes the clients are spread over")
    parser.add_argument("--wave", type=int, default=0,
                        help="each client process connects this many clients at a time (default: all at once)")
    parser.add_argument("--verbose", action="store_true", help="progress lines on standard error")
    args = parser.parse_args()
    os.environ["KILN_BINDIR"] = os.path.abspath(args.bindir)

    # The client ends and the daemon (which inherits this limit) each need a
    # descriptor per connection, plus the daemon's logs and pipes.
    try:
        limit = raise_descriptor_limit(max(args.clients, args.idle) * 2 + 256)
    except (ValueError, OSError) as e:
        print(f"cannot raise the descriptor limit: {e}", file=sys.stderr)
        return 2
    from kilnsandbox import KilnSandbox

    report = [f"descriptor limit of this script and the daemon it starts: {limit[0]}"]
    # Every client comes from the one loopback address: no limit per address.
    settings = {"maxOpenConnections": args.clients + args.idle + 10,
                "maxConnectionsPerIP": 0, "maxClientsPerIP": 0}
    status = 0
    with KilnSandbox(settings=settings) as box:
        try:
            asyncio.run(asyncio.wait_for(run(box, args, report), args.time_limit))
        except (LoadFailure, asyncio.TimeoutError, OSError) as e:
            report.append(f"FAILED: {type(e).__name__}: {e}")
            status = 1
        finally:
            try:
                box.stop()
            except AssertionError as e:
                report.append(f"FAILED at stop: {str(e)[:3000]}")
                status = 1
    if status == 0:
        report.append("all checks passed")
    print("\n".join(report))
    return status


if __name__ == "__main__":
    sys.exit(main())
