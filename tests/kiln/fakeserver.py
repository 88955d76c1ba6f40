r"""A stand-in for a server that kiln does not control, for tests of how kiln
copes with servers that are broken or hostile.

A FakeServer listens on a free loopback port and plays a scripted part on
every connection it accepts, each in a thread of its own:

    def part(peer):
        if peer.http:                       # kiln asked for a page
            peer.send(b"HTTP/1.0 200 OK\r\n\r\n{}")
            return
        peer.greet()                        # banner and "OK connected"
        peer.serve({b"list": lambda peer, line: peer.send(b"d 0 x\nOK \n")})

    with FakeServer(part) as server:
        subprocess.run(["kiln", "ls", "-s", server.address])

peer.serve() answers every command OK (and reads the data that follows the
upload commands) unless the table given to it has a handler for its first
word; a handler that returns STOP ends the part. A part ends when it
returns; the connection is then closed. peer.hang() keeps a connection open
and silent until the server is closed, and close() ends every part that
still runs, so that a test never leaves a thread or a socket behind.

Only the Python standard library is used; only the loopback interface.
"""

import socket
import threading
import time

STOP = object()

# Commands followed by data: the position of the size among their words.
DATA_COMMANDS = {b"putFile": 2, b"putFileContinue": 1, b"putTrack": 2}


class PeerGone(Exception):
    """The client closed the connection, or the server is being closed."""


class Peer:
    """One accepted connection as the part script sees it."""

    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.buffer = b""
        self.lines = []          # every line the client sent, as read
        first = self.line()
        self.http = first.startswith(b"GET ") or first.startswith(b"HEAD ")
        self.request = first
        if self.http:
            while self.line() not in (b"", b"\r"):
                pass

    def _fill(self):
        while not self.server.stopping.is_set():
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise PeerGone(str(e)) from e
            if not chunk:
                raise PeerGone("the client closed the connection")
            self.buffer += chunk
            return
        raise PeerGone("the server is closed")

    def line(self):
        """The next line the client sent, without its line end."""
        while b"\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\n", 1)
        self.lines.append(line)
        return line

    def read(self, count):
        """Exactly count bytes of data."""
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, data):
        """Sends bytes, waiting while the client does not read; PeerGone once
        the client is gone or the server is closed."""
        view = memoryview(data)
        while view:
            if self.server.stopping.is_set():
                raise PeerGone("the server is closed")
            try:
                view = view[self.sock.send(view):]
            except socket.timeout:
                continue
            except OSError as e:
                raise PeerGone(str(e)) from e

    def send_many(self, piece, total):
        """Sends piece again and again, about total bytes in all."""
        block = piece * max(1, (1 << 20) // len(piece))
        sent = 0
        while sent < total and not self.server.stopping.is_set():
            self.send(block)
            sent += len(block)

    def drip(self, data, every=0.2):
        """Sends data one byte at a time, one every `every` seconds."""
        for byte in data:
            if self.server.stopping.wait(every):
                return
            self.send(bytes([byte]))

    def hang(self):
        """Keeps the connection open and silent until the server is closed."""
        self.server.stopping.wait(300)

    def greet(self, banner=b"INFO Fake server 1.0"):
        self.send(banner + b"\nOK connected\n")

    def serve(self, handlers=None):
        """Answers commands until a handler returns STOP or the client leaves."""
        handlers = handlers or {}
        while True:
            line = self.line()
            words = line.split(b" ")
            word = words[0]
            if word in DATA_COMMANDS and len(words) > DATA_COMMANDS[word]:
                self.read(int(words[DATA_COMMANDS[word]]))
            if word in handlers:
                if handlers[word](self, line) is STOP:
                    return
            elif word == b"quit":
                self.send(b"OK \n")
                return
            else:
                self.send(b"OK \n")


class FakeServer:
    """Plays `part(peer)` on every connection to 127.0.0.1:port."""

    def __init__(self, part):
        self.part = part
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.peers = []          # every Peer, once its first line was read
        self.errors = []         # exceptions of the parts other than PeerGone
        self.connections = 0
        self._sockets = []
        self._threads = []
        self._lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(0.2)
            with self._lock:
                self.connections += 1
                self._sockets.append(sock)
                thread = threading.Thread(target=self._play, args=(sock,), daemon=True)
                self._threads.append(thread)
            thread.start()

    def _play(self, sock):
        try:
            peer = Peer(sock, self)
            with self._lock:
                self.peers.append(peer)
            self.part(peer)
        except PeerGone:
            pass
        except Exception as e:  # noqa: BLE001 - reported by close()
            with self._lock:
                self.errors.append(repr(e))
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def close(self):
        """Ends every part and closes every socket."""
        self.stopping.set()
        self._acceptor.join(10)
        self.listener.close()
        with self._lock:
            threads = list(self._threads)
            sockets = list(self._sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 30
        for thread in threads:
            thread.join(max(0.1, deadline - time.monotonic()))
        alive = [t for t in threads if t.is_alive()]
        if alive:
            raise AssertionError(f"{len(alive)} parts of the fake server did not end")
