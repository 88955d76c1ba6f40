"""Shared pieces of the service endpoint tests: reading the status
document, the metrics and the event stream of a sandboxed daemon."""

import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orders"))

from orderkit import Client, DriveSandbox, wait_until  # noqa: E402,F401
from kilnsandbox import http_get, wait_answering  # noqa: E402,F401


def status_document(port):
    status, headers, body = http_get(port, "/status.json")
    assert status.endswith("200 OK"), status
    assert headers["content-type"].startswith("application/json"), headers
    return json.loads(body.decode("utf-8"))


def metrics(port):
    """The metrics as {(name, frozenset(labels)): value}, and the raw text."""
    status, headers, body = http_get(port, "/metrics")
    assert status.endswith("200 OK"), status
    assert headers["content-type"].startswith("text/plain; version=0.0.4"), headers
    text = body.decode("utf-8")
    values = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name_labels, _, value = line.rpartition(" ")
        if "{" in name_labels:
            name, _, rest = name_labels.partition("{")
            labels = []
            for part in rest.rstrip("}").split(","):
                key, _, quoted = part.partition("=")
                labels.append((key, json.loads(quoted)))
            values[(name, frozenset(labels))] = float(value)
        else:
            values[(name_labels, frozenset())] = float(value)
    return values, text


def metric(values, metric_name, **labels):
    return values.get((metric_name, frozenset(labels.items())), 0.0)


class EventReader:
    """Follows /events in a thread, collecting (event, data) pairs."""

    def __init__(self, port, timeout=60.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        self.events = []
        self.head = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buffer = b""
        in_head = True
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                buffer += chunk
                if in_head:
                    if b"\r\n\r\n" not in buffer:
                        continue
                    self.head, _, buffer = buffer.partition(b"\r\n\r\n")
                    in_head = False
                while b"\n\n" in buffer:
                    block, _, buffer = buffer.partition(b"\n\n")
                    name, data = "message", []
                    for line in block.decode("utf-8").split("\n"):
                        if line.startswith("event: "):
                            name = line[7:]
                        elif line.startswith("data: "):
                            data.append(line[6:])
                    if data:
                        with self.lock:
                            self.events.append((name, json.loads("\n".join(data)), time.monotonic()))
        except OSError:
            return

    def named(self, name):
        with self.lock:
            return [(data, when) for event, data, when in self.events if event == name]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=10)
