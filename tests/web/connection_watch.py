"""A relay between a browser and the daemon that notes, for every
connection the browser opens, when it was opened, when the browser first
sent on it (if ever), when it ended and what the daemon sent first. That is
how long browsers keep connections they opened ahead of need, and whether
one of them ever read the greeting."""

import socket
import threading
import time


class Watched:
    def __init__(self):
        self.opened = time.monotonic()
        self.first_sent = None  # when the browser's first byte came
        self.closed = None
        self.first_answer = b""  # the daemon's first bytes

    def unused_for(self):
        """Seconds the connection waited before its first byte (or, never
        used, until it ended)."""
        end = self.first_sent or self.closed or time.monotonic()
        return end - self.opened


class ConnectionWatch:
    def __init__(self, target_port):
        self.target_port = target_port
        self.connections = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            record = Watched()
            with self._lock:
                self.connections.append(record)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                record.closed = time.monotonic()
                continue
            done = threading.Event()
            threading.Thread(target=self._pump, args=(client, upstream, record, True, done), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, record, False, done), daemon=True).start()

    def _pump(self, source, sink, record, from_browser, done):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if from_browser and record.first_sent is None:
                    record.first_sent = time.monotonic()
                if not from_browser and len(record.first_answer) < 64:
                    record.first_answer += data[:64 - len(record.first_answer)]
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        if done.is_set():
            record.closed = time.monotonic()
            source.close()
            sink.close()
        else:
            done.set()

    def greeted(self):
        """Connections on which the daemon's first words were the greeting."""
        with self._lock:
            return [c for c in self.connections if c.first_answer.startswith(b"INFO ")]

    def longest_wait_before_use(self):
        with self._lock:
            used = [c.unused_for() for c in self.connections if c.first_sent is not None]
        return max(used, default=0.0)

    def longest_unused(self):
        with self._lock:
            unused = [c.unused_for() for c in self.connections if c.first_sent is None and c.closed is not None]
        return max(unused, default=0.0)

    def summary(self):
        with self._lock:
            connections = list(self.connections)
        used = [c for c in connections if c.first_sent is not None]
        unused = [c for c in connections if c.first_sent is None]
        return (f"{len(connections)} connections, {len(used)} used (longest wait before use "
                f"{self.longest_wait_before_use():.1f} s), {len(unused)} never used (longest kept "
                f"{self.longest_unused():.1f} s), {len(self.greeted())} greeted")

    def close(self):
        self._stopped = True
        self._listener.close()
