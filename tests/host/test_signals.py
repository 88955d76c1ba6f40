"""Signals of the running daemon."""

import os
import shlex
import shutil
import signal
import socket
import threading
import time
import unittest

from kilnsandbox import KilnSandbox


class Signals(unittest.TestCase):
    def test_sighup_reopens_the_log_file_and_the_daemon_goes_on(self):
        with KilnSandbox(settings={"logLevel": 4}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"uid = ")
            rotated = box.log_path() + ".old"
            os.rename(box.log_path(), rotated)
            box.signal(signal.SIGHUP)
            box.wait_for_log(r"L1 sigHupHandler: reopening the log file$",
                             source=lambda: box.file_text(rotated))
            with socket.create_connection(("127.0.0.1", box.port), timeout=5):
                pass
            # Entries after the reopen go to a new file under the old name.
            box.wait_for_log(r"L4 Connection \d+ accepted")
            self.assertNotIn("sigHupHandler", box.log_text())
            for _ in range(3):
                box.signal(signal.SIGHUP)
            box.wait_for_log(r"sigHupHandler: reopening the log file")
            self.assertTrue(box.alive())
            self.assertEqual(box.stop(), 0)

    def test_sigterm_ends_normally_and_keeps_the_pid_file(self):
        with KilnSandbox(settings={"logLevel": 4}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"uid = ")
            # Connections still open (one silent, one in the middle of a
            # line) do not hold up the end.
            accepted = box.log_text().count(" accepted")
            with box.connect(), box.connect() as talking:
                talking.send("GET /ind")
                box.wait_for_log(rf"Connection {accepted + 2} accepted")
                box.signal(signal.SIGTERM)
                self.assertEqual(box.wait_exit(), 0)
            # The kernel hands a signal sent to the process to any thread
            # that takes it, mostly but not always the main thread.
            self.assertRegex(box.log_text(),
                             r"(?m)L1 sigTermHandler: (preparing for termination|not main thread)$")
            self.assertTrue(os.path.exists(box.pid_file))

    def test_sigterm_while_requests_are_being_served_ends_cleanly(self):
        # Connection threads that are busy when the daemon ends must not
        # find the configuration or the log already destroyed (the
        # sanitizers report it when they do; the harness checks).
        with KilnSandbox() as box:
            box.start(["--fg"])
            stop = threading.Event()

            def requests():
                for _ in range(300):
                    if stop.is_set():
                        return
                    try:
                        with socket.create_connection(("127.0.0.1", box.port), timeout=2) as conn:
                            conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
                            conn.recv(4096)
                    except OSError:
                        return

            clients = [threading.Thread(target=requests) for _ in range(4)]
            for client in clients:
                client.start()
            time.sleep(0.3)
            box.signal(signal.SIGTERM)
            try:
                self.assertEqual(box.wait_exit(), 0)
            finally:
                stop.set()
                for client in clients:
                    client.join()

    def test_sigterm_during_the_start_checks_leaves_no_tool_running(self):
        # The signal comes while a check's tool still runs: the daemon ends
        # once the checks are done, and nothing it started outlives it (the
        # sandbox's stop looks for leftovers).
        with KilnSandbox() as box:
            started = os.path.join(box.root, "check-started")
            tool = os.path.join(box.root, "slow-sox")
            with open(tool, "w") as f:
                f.write(f"#!/bin/sh\n: > {shlex.quote(started)}\nsleep 2\n"
                        f"exec {shlex.quote(shutil.which('sox'))} \"$@\"\n")
            os.chmod(tool, 0o755)
            box.write_config({"audioCDSupport": "on", "soxPath": tool})
            box.start(["--fg"], wait=False)
            deadline = time.monotonic() + 30
            while not os.path.exists(started):
                self.assertLess(time.monotonic(), deadline, "the check never ran\n" + box.output_report())
                time.sleep(0.02)
            box.signal(signal.SIGTERM)
            self.assertEqual(box.wait_exit(timeout=30), 0)
            self.assertRegex(box.log_text(),
                             r"(?m)L1 sigTermHandler: (preparing for termination|not main thread)$")
            box.stop()

    def test_sigpipe_is_logged_and_ignored(self):
        with KilnSandbox(settings={"logLevel": 5}) as box:
            box.start(["--fg"])
            box.wait_for_log(r"uid = ")
            box.signal(signal.SIGPIPE)
            box.wait_for_log(r"L5 sigPipeHandler: broken pipe$")
            self.assertTrue(box.alive())
            box.wait_listening()

    def test_fatal_signals_log_their_line_and_end_by_the_signal(self):
        cases = [(signal.SIGSEGV, "sigSegvHandler"), (signal.SIGBUS, "sigBusHandler"),
                 (signal.SIGABRT, "sigAbrtHandler")]
        for signum, handler in cases:
            with self.subTest(signal=signum.name), KilnSandbox() as box:
                box.start(["--fg"])
                box.wait_for_log(r"uid = ")
                box.signal(signum)
                self.assertEqual(box.wait_exit(), -signum)
                self.assertRegex(box.log_text(), rf"(?m)L1 {handler}: preparing for termination$")


if __name__ == "__main__":
    unittest.main()
