"""kiln with several servers: an order goes to the server with a free writer
for its medium, else to the one with the shortest line; kiln status shows
every server."""

import json
import os
import subprocess
import unittest

from servicekit import Client, DriveSandbox, status_document, wait_until

QUIET = {"ejectOnReservation": "off", "logLevel": 3}
WEB_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web")


class SeveralServersTest(unittest.TestCase):
    def setUp(self):
        self.busy = DriveSandbox(settings=QUIET, http_dir=WEB_TREE)
        self.addCleanup(self.busy.cleanup)
        self.idle = DriveSandbox(settings=QUIET, http_dir=WEB_TREE)
        self.addCleanup(self.idle.cleanup)
        self.busy.start()
        self.idle.start()
        self.servers = f"127.0.0.1:{self.busy.port},127.0.0.1:{self.idle.port}"
        self.files = os.path.join(self.idle.root, "files")
        os.makedirs(self.files)
        with open(os.path.join(self.files, "a.txt"), "w") as f:
            f.write("spread the work\n")

    def kiln(self, *args):
        env = dict(self.idle.env)
        for name in ("KILN_SERVER", "KILN_USER", "KILN_PASSWORD", "KILN_PASSWORD_FILE"):
            env.pop(name, None)
        result = subprocess.run([os.path.join(self.idle.bindir, "kiln"), "--plain", *args], env=env,
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout, result.stderr

    def occupy(self, box, orders):
        """Orders that hold writers of `box` while they wait for a disc."""
        clients = []
        for n in range(orders):
            c = Client(box)
            self.addCleanup(c.close)
            c.data_session({f"hold{n}.txt": "hold"})
            c.conn.send_line("burnSession")
            clients.append(c)
        return clients

    def test_order_goes_to_the_server_with_the_free_writer(self):
        # Both writers of the first server wait for discs.
        self.occupy(self.busy, 2)
        wait_until(lambda: [w["state"] for w in status_document(self.busy.port)["writers"]] == ["reserved"] * 2,
                   what="first server busy")
        self.idle.kilnsim("insert", 0, "CD-R")
        rc, out, err = self.kiln("-s", self.servers, "burn", self.files)
        self.assertEqual(rc, 0, out + err)
        self.assertIn(f"server: 127.0.0.1:{self.idle.port} (a free CD-R writer)", out)
        self.assertRegex(self.idle.order_log(), r" S OK\n")
        self.assertNotRegex(self.busy.order_log() or "", r" OK\n")

        # The same through KILN_SERVER; the free writers are now on the other side.
        self.idle.kilnsim("insert", 0, "CD-R")
        env_rc = subprocess.run(
            [os.path.join(self.idle.bindir, "kiln"), "--plain", "status"],
            env={**self.idle.env, "KILN_SERVER": self.servers}, capture_output=True, text=True, timeout=60)
        self.assertEqual(env_rc.returncode, 0, env_rc.stderr)
        self.assertIn(f"server 127.0.0.1:{self.busy.port}\n", env_rc.stdout)
        self.assertIn(f"server 127.0.0.1:{self.idle.port}\n", env_rc.stdout)
        self.assertEqual(env_rc.stdout.count("writer 1: "), 2)
        self.assertIn("reserved", env_rc.stdout.split(f"server 127.0.0.1:{self.idle.port}")[0])

        rc, out, err = self.kiln("-s", self.servers, "status", "--json")
        self.assertEqual(rc, 0, err)
        both = json.loads(out)
        self.assertEqual([entry["server"] for entry in both],
                         [f"127.0.0.1:{self.busy.port}", f"127.0.0.1:{self.idle.port}"])
        self.assertEqual([w["state"] for w in both[0]["status"]["writers"]], ["reserved", "reserved"])

    def test_without_a_free_writer_the_shortest_line_wins(self):
        # First server: two writers busy and one more order in line;
        # second: two writers busy, nobody waiting.
        self.occupy(self.busy, 3)
        self.occupy(self.idle, 2)
        wait_until(lambda: sum(len(q["waiting"]) for q in status_document(self.busy.port)["queues"]) == 2,
                   what="an order in line on the first server")
        wait_until(lambda: [w["state"] for w in status_document(self.idle.port)["writers"]] == ["reserved"] * 2,
                   what="second server busy")
        process = subprocess.Popen([os.path.join(self.idle.bindir, "kiln"), "--plain", "-s", self.servers,
                                    "burn", "--no-wait", self.files],
                                   env={k: v for k, v in self.idle.env.items() if k != "KILN_SERVER"},
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   stdin=subprocess.DEVNULL)
        try:
            first = process.stdout.readline()
            self.assertEqual(first.strip(), f"server: 127.0.0.1:{self.idle.port} (1 ahead in the shortest line)")
        finally:
            process.kill()
            process.wait(timeout=10)

    def test_a_server_that_does_not_answer_is_passed_over(self):
        from kilnsandbox import free_port
        self.idle.kilnsim("insert", 0, "CD-R")
        rc, out, err = self.kiln("-s", f"127.0.0.1:{free_port()},127.0.0.1:{self.idle.port}", "burn", self.files)
        self.assertEqual(rc, 0, out + err)
        self.assertRegex(self.idle.order_log(), r" S OK\n")
        rc, out, err = self.kiln("-s", f"127.0.0.1:{free_port()}", "-m", "DVD+R", "burn", self.files)
        self.assertNotEqual(rc, 0)


if __name__ == "__main__":
    unittest.main()
