"""What one command connection can make the server write to disk outside
its session: unknown lines kept in logDir/lineStr are bounded per connection
and in the directory, and a line longer than the command buffer is refused
once instead of being read as many unknown commands."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

from kilnsandbox import KilnSandbox  # noqa: E402


class CommandLineBoundsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = KilnSandbox(settings={"maxOpenConnections": 50})
        cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def setUp(self):
        self.lineStr = os.path.join(self.box.log_dir, "lineStr")
        for name in os.listdir(self.lineStr) if os.path.isdir(self.lineStr) else ():
            os.unlink(os.path.join(self.lineStr, name))

    def saved(self):
        if not os.path.isdir(self.lineStr):
            return []
        return sorted(os.listdir(self.lineStr))

    def client(self):
        conn, greeting = self.box.command_client()
        self.addCleanup(conn.close)
        self.assertEqual(greeting[-1], "OK connected")
        return conn

    def test_long_line_without_line_end_answered_once_and_no_file(self):
        conn = self.client()
        # 4 MB without a line end, then its end and a plain command.
        piece = b"A" * 65536
        for _ in range(64):
            conn.send(piece)
        conn.send(b"\nnoop\n")
        self.assertEqual(conn.read_reply(timeout=30), ["ERR command line too long"])
        self.assertEqual(conn.read_reply(), ["OK "])
        self.assertEqual(self.saved(), [])

    def test_line_that_just_fills_the_buffer_is_one_command(self):
        conn = self.client()
        line = "noop " + "x" * (1023 - 5)
        self.assertEqual(len(line), 1023)
        conn.send_line(line)
        conn.send_line("noop")
        self.assertEqual(conn.read_reply(), ["OK "])
        self.assertEqual(conn.read_reply(), ["OK "])
        # An unknown line one byte too long is refused, not kept.
        conn.send_line("whatever" + "y" * 1016)
        self.assertEqual(conn.read_reply(), ["ERR command line too long"])
        self.assertEqual(self.saved(), [])

    def test_unknown_lines_kept_a_few_per_connection_and_bounded_in_the_directory(self):
        conn = self.client()
        for n in range(10):
            self.assertEqual(conn.command(f"frobnicate {n}"), ["ERR unknown command"])
        kept = self.saved()
        self.assertEqual(len(kept), 3)
        with open(os.path.join(self.lineStr, kept[0]), "rb") as f:
            content = f.read()
        self.assertEqual(len(content), 1024)
        self.assertTrue(content.startswith(b"frobnicate 0\0"), content[:20])
        conn.close()
        # Forty more connections: the directory keeps its bound, the oldest go.
        first = set(kept)
        for n in range(40):
            other = self.client()
            for k in range(4):
                self.assertEqual(other.command(f"unknown{n}x{k}"), ["ERR unknown command"])
            other.close()
        kept = self.saved()
        self.assertEqual(len(kept), 100)
        self.assertFalse(first & set(kept), "the oldest files were removed first")


if __name__ == "__main__":
    unittest.main()
