#!/usr/bin/env python3
"""Load test of the CD orders. Run by hand, never by CTest:

    python3 tests/orderload/orders_load.py <build>/bin [--clients 50] [--copies 2] [--writers 4]

It starts the daemon in a throw-away sandbox (loopback only) with simulated
writers that record at unlimited speed. A feeder plays the operator: when a
tray has stayed open for a moment it saves the written disc and puts in a
fresh blank CD-R, so that every disc can be checked afterwards. With
--autoload the simulator's own autoload gives the fresh discs instead (the
written ones are then gone, and only the verify tool checks them).
Every client connects at the same moment, uploads a small session of its
own, orders --copies copies with verification and reads the lines of its
order. Checks:

- every order ends with "OK cdrecord success" and each copy was verified
  (the verify tool compares the written medium with the session's files);
- every saved disc holds exactly the files of one client's session, and
  each client got --copies discs (not with --autoload);
- the order log holds one " S OK" entry per copy;
- the "HINT rank" lines of each order only ever get smaller;
- afterwards: a probe order sees rank 0 in every writer queue (nothing was
  left in a queue ahead of it), the status page shows every writer free,
  and the daemon has no child process left.

The whole run is bounded by --time-limit seconds; the exit status is 0 when
every check passed. Figures (total time, orders and copies per minute,
order durations) are printed at the end.
"""

import argparse
import os
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "orders"))
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))


class LoadFailure(Exception):
    pass


class Feeder(threading.Thread):
    """Swaps discs like an operator: a tray open for `settle` seconds gets
    its written disc saved and a blank CD-R inserted (which closes it)."""

    def __init__(self, box, settle=0.4):
        super().__init__(daemon=True)
        self.box, self.settle = box, settle
        self.saved, self.error = [], None
        self.stopping = threading.Event()
        self._open_since = {}

    def run(self):
        try:
            while not self.stopping.is_set():
                self.poll()
                time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 - reported at the end
            self.error = f"{type(e).__name__}: {e}"

    def poll(self):
        now = time.monotonic()
        for drive, (tray, kind, state, _) in enumerate(self.box.drives()):
            if tray != "open":
                self._open_since.pop(drive, None)
                continue
            since = self._open_since.setdefault(drive, now)
            if now - since < self.settle:
                continue
            if state == "written":
                self.saved.append((drive, self.box.disc_image(drive)))
            self.box.kilnsim("insert", drive, "CD-R")
            self._open_since.pop(drive, None)

    def idle(self):
        """True when every tray is closed on a blank disc."""
        return all(tray == "closed" and state == "blank" for tray, _, state, _ in self.box.drives())


def check_discs(images, clients, copies):
    """Each image must hold one client's files exactly; returns problems."""
    from orderkit import iso_file
    problems, per_client = [], {}
    for _, image in images:
        owner = iso_file(image, "/owner.txt").decode("latin-1")
        m = re.match(r"^client (\d+)\n$", owner)
        if not m:
            problems.append(f"{image}: no owner ({owner!r})")
            continue
        index = int(m.group(1))
        per_client[index] = per_client.get(index, 0) + 1
        for path, data in session_files(index).items():
            if isinstance(data, str):
                data = data.encode()
            if iso_file(image, "/" + path) != data:
                problems.append(f"{image}: /{path} differs from client {index}'s session")
    wrong = {i: n for i, n in per_client.items() if n != copies}
    missing = [i for i in range(clients) if i not in per_client]
    if wrong or missing:
        problems.append(f"discs per client: wrong {wrong}, none for {missing}")
    return problems


def session_files(index):
    """A small session that differs between clients (so that a disc
    written from the wrong session fails verification)."""
    seed = bytes((index * 7 + k) % 251 for k in range(251))
    return {
        "owner.txt": f"client {index}\n",
        f"data/block{index}.bin": seed * (40 + index),
        "data/common.txt": "shared name, different contents %d\n" % index,
    }


class OrderClient(threading.Thread):
    def __init__(self, box, index, copies, start_gate, timeout):
        super().__init__(daemon=True)
        self.box, self.index, self.copies = box, index, copies
        self.start_gate, self.timeout = start_gate, timeout
        self.lines, self.session_lines, self.error, self.duration = [], [], None, None

    def run(self):
        from orderkit import Client
        try:
            self.start_gate.wait()
            client = Client(self.box, timeout=self.timeout)
            try:
                # The first reply carries the ranks of the wait for a
                # session slot (at most maxOpenSessions sessions are open).
                self.session_lines = client.ok("newSession")
                files = session_files(self.index)
                client.ok("mkdir data 755 1000000000")
                for path, data in files.items():
                    client.put_file(path, data)
                client.ok(f"setCopies {self.copies}")
                client.ok("setVerify")
                began = time.monotonic()
                self.lines = client.order("burnSession", timeout=self.timeout)
                self.duration = time.monotonic() - began
            finally:
                client.close()
        except Exception as e:  # noqa: BLE001 - reported per client
            self.error = f"{type(e).__name__}: {e}"


def rank_hints(lines):
    return [int(line.split()[2]) for line in lines if re.match(r"^HINT rank \d+$", line)]


def check_client(c, copies):
    problems = []
    if c.error:
        return [f"client {c.index}: {c.error}"]
    if not c.lines or c.lines[-1] != "OK cdrecord success":
        return [f"client {c.index}: order ended {c.lines[-1:]!r}"]
    finals = [line for line in c.lines if line.startswith(("OK", "ERR"))]
    if finals != ["OK cdrecord success"]:
        problems.append(f"client {c.index}: final lines {finals}")
    for what, lines in (("session", c.session_lines), ("writer", c.lines)):
        ranks = rank_hints(lines)
        if any(later >= earlier for earlier, later in zip(ranks, ranks[1:])):
            problems.append(f"client {c.index}: {what} ranks not improving {ranks}")
        if 0 in ranks:
            problems.append(f"client {c.index}: {what} rank 0 was sent {ranks}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bindir")
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--copies", type=int, default=2)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--sessions", type=int, default=None,
                        help="maxOpenSessions (default: one per client, so that every order "
                             "reaches the writer queues at once; 3 is the shipped value)")
    parser.add_argument("--time-limit", type=float, default=600.0)
    parser.add_argument("--autoload", action="store_true", help="the simulator swaps the discs")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox directory")
    args = parser.parse_args()
    os.environ["KILN_BINDIR"] = os.path.abspath(args.bindir)
    from orderkit import Client, DriveSandbox, children_of, wait_until, write_status_template, writer_states

    settings = {
        "maxOpenConnections": args.clients + 10,
        # Every client comes from the one loopback address.
        "maxConnectionsPerIP": 0,
        "maxClientsPerIP": 0,
        "maxOpenSessions": args.sessions or args.clients + 2,
        "maxCopies": max(args.copies, 2),
        "verify": 1,
        "ejectOnReservation": "off",
        "ejectOnDone": "on",
        "waitForCD": 10,
        # The probe reads the per-queue ranks from the trace entries.
        "debug": "WriterQueues",
        "logLevel": 3,
    }
    started = time.monotonic()
    problems = []
    with DriveSandbox(settings=settings, keep=args.keep) as box:
        drives = len(box.drives())
        while drives < args.writers:
            box.kilnsim("add", "--writes", "CD-R:48,CD-RW:24")
            drives += 1
        while drives > args.writers:
            drives -= 1
            box.kilnsim("remove", drives)
        box.kilnsim("rate", "all", "unlimited")
        for drive in range(args.writers):
            box.kilnsim("autoload", drive, "CD-R" if args.autoload else "off")
            box.kilnsim("insert", drive, "CD-R")
        write_status_template(box)
        box.start()
        pid = box.pid

        feeder = Feeder(box)
        if not args.autoload:
            feeder.start()
        gate = threading.Event()
        clients = [OrderClient(box, i, args.copies, gate, args.time_limit) for i in range(args.clients)]
        for c in clients:
            c.start()
        load_began = time.monotonic()
        gate.set()
        deadline = started + args.time_limit
        for c in clients:
            c.join(max(0.0, deadline - time.monotonic()))
        load_time = time.monotonic() - load_began
        hung = [c.index for c in clients if c.is_alive()]
        if hung:
            problems.append(f"clients still running at the time limit: {hung}")
        for c in clients:
            if not c.is_alive():
                problems.extend(check_client(c, args.copies))

        if not args.autoload:
            try:
                wait_until(feeder.idle, timeout=15, what="every drive closed on a blank disc")
            except AssertionError as e:
                problems.append(str(e) + f": {box.drives()}")
            feeder.stopping.set()
            feeder.join(10)
            if feeder.error:
                problems.append("feeder: " + feeder.error)
            problems.extend(check_discs(feeder.saved, args.clients, args.copies))

        expected = args.clients * args.copies
        logged = box.order_log().count(" S OK\n")
        if logged != expected:
            problems.append(f"order log: {logged} copies OK, {expected} expected")
        # Copies written by worker threads report nothing to the client, so
        # the verifications are counted in the log.
        verified = sum(1 for _, text in box.log_entries() if text == "Server::verify()")
        if verified != expected:
            problems.append(f"{verified} verifications for {expected} copies")
        # Disc writes of the whole run went to every writer.
        used = sorted({drive for drive, _ in feeder.saved})
        ranks_seen = [r for c in clients for r in rank_hints(c.lines)]
        session_ranks = [r for c in clients for r in rank_hints(c.session_lines)]

        # Nothing may be left behind: no child of the daemon ...
        try:
            wait_until(lambda: not children_of(pid), timeout=10, what="daemon without children")
        except AssertionError:
            problems.append(f"children of the daemon left: {children_of(pid)}")
        # ... every writer free on the status page ...
        states = writer_states(box)
        free = [s for s in states if "free" in s]
        if len(states) != args.writers or len(free) != args.writers:
            problems.append(f"status page writer states: {states}")
        # ... and no order in any queue: a probe sees rank 0 in each of them.
        mark = len(box.log_entries())
        probe = Client(box)
        try:
            probe.data_session({"probe.txt": "probe"})
            lines = probe.order("burnSession", timeout=60)
        finally:
            probe.close()
        if lines[-1] != "OK cdrecord success" or any(line.startswith("HINT rank") for line in lines):
            problems.append(f"probe order: {lines}")
        traces = [text for _, text in box.log_entries()[mark:] if "getRank queue = " in text]
        first = {}
        for text in traces:
            m = re.search(r"getRank queue = (\d+) rank = (\d+)", text)
            first.setdefault(int(m.group(1)), int(m.group(2)))
        if sorted(first) != list(range(args.writers)) or any(first.values()):
            problems.append(f"probe ranks per queue: {first} (traces {traces[:8]})")
        box.stop()

        durations = [c.duration for c in clients if c.duration is not None]
        print(f"clients {args.clients}, copies per order {args.copies}, writers {args.writers}, "
              f"open sessions at most {settings['maxOpenSessions']}")
        print(f"load time {load_time:.1f} s for {args.clients} orders / {expected} copies")
        if load_time > 0:
            print(f"throughput {args.clients * 60 / load_time:.1f} orders/min, "
                  f"{expected * 60 / load_time:.1f} copies/min")
        if durations:
            print(f"order time (burnSession to OK): min {min(durations):.1f} s, "
                  f"median {statistics.median(durations):.1f} s, max {max(durations):.1f} s")
        for what, seen in (("writer", ranks_seen), ("session", session_ranks)):
            if seen:
                print(f"{what} queue: highest rank hint {max(seen)}, rank hints {len(seen)}")
        print(f"writers used: {used}, discs saved and checked: {len(feeder.saved)}")
        print(f"total run {time.monotonic() - started:.1f} s")
    if problems:
        print("FAILED:")
        for p in problems[:60]:
            print("  " + p)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
