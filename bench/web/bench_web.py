#!/usr/bin/env python3
"""Requests per second of the daemon's web side next to nginx, measured with wrk.

    KILN_BINDIR=build/bin python3 bench/web/bench_web.py [--seconds 5]
        [--connections 1,8,64] [--rounds 1] [--install] [--log-level 0]

Two requests are measured at each number of concurrent connections:
  - a static file of 5 KiB (the file response), and
  - "/status.html" (a filled template: status blocks, translation, frame).
nginx runs beside the daemon in the same run with ONE worker process and
serves the same bytes as plain files: the static file itself and a snapshot
of the daemon's rendered status page. So the comparison is "what the daemon
does per request" against "the cheapest way to send those bytes".

Goals: static file at least 50 % of nginx, status page at least 25 %.

Tools: wrk is required, nginx is optional (without it only the daemon is
measured). Neither is a build or test dependency, so they are not in
scripts/install-deps.sh; --install installs the missing ones with apt-get
(as root). nginx is never used as a system service here: the script starts
its own instance on a free loopback port with a temporary configuration,
pid, log and temp paths, and stops it at the end. wrk sends
"Connection: close" because the daemon answers one request per connection.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))
from kilnsandbox import KilnSandbox, free_port  # noqa: E402

WEB_TREE = os.path.join(HERE, "..", "..", "web")
STATIC_NAME = "bench5k.txt"
STATIC_SIZE = 5 * 1024
GOALS = {"static": 0.50, "status": 0.25}
PACKAGES = {"wrk": "wrk", "nginx": "nginx-light"}


def ensure_tools(install):
    missing = [tool for tool in PACKAGES if not shutil.which(tool)]
    if missing and install:
        if os.geteuid() != 0:
            sys.exit("--install needs root (apt-get install " + " ".join(PACKAGES[t] for t in missing) + ")")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], env=env, check=False)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        *[PACKAGES[t] for t in missing]], env=env, check=True)
        missing = [tool for tool in PACKAGES if not shutil.which(tool)]
    if "wrk" in missing:
        sys.exit("wrk is not installed: nothing to measure with (apt-get install wrk, or run with --install)")
    if "nginx" in missing:
        print("nginx is not installed: only the daemon is measured, no ratios "
              "(apt-get install nginx-light, or run with --install)")
        return False
    return True


def wrk(url, seconds, connections):
    threads = max(1, min(connections, 4))
    args = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
            "-H", "Connection: close", url]
    result = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    out = result.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    if not rate:
        raise RuntimeError(f"wrk gave no rate for {url}:\n{out}{result.stderr}")
    return {"rate": float(rate.group(1)), "p99": latency.group(1) if latency else "?",
            "non2xx": int(bad.group(1)) if bad else 0,
            "errors": socket_errors.group(1).strip() if socket_errors else ""}


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read()


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Nginx:
    """One nginx master with one worker, all paths below a temporary folder."""

    def __init__(self, root):
        self.work = tempfile.mkdtemp(prefix="bench-nginx-")
        self.port = free_port()
        conf = os.path.join(self.work, "nginx.conf")
        w = self.work
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {w}/body;
  proxy_temp_path {w}/proxy;
  fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi;
  scgi_temp_path {w}/scgi;
  default_type text/html;
  keepalive_timeout 0;
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
""")
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", w + "/", "-e", w + "/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        try:
            wait_port(self.port)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.process.poll() is None:
            # SIGQUIT is nginx's graceful stop; the whole group (master and
            # worker) is ours alone, started in its own session.
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=5, help="wrk duration of each measurement")
    parser.add_argument("--connections", default="1,8,64", help="comma-separated connection counts")
    parser.add_argument("--rounds", type=int, default=1,
                        help="measure every case this often and report the median (a busy machine varies)")
    parser.add_argument("--install", action="store_true", help="apt-get install wrk and nginx-light when missing")
    parser.add_argument("--log-level", type=int, default=0,
                        help="the daemon's logLevel (1 writes an access-log line per request; "
                             "nginx runs with access_log off)")
    options = parser.parse_args()
    counts = [int(c) for c in options.connections.split(",")]
    have_nginx = ensure_tools(options.install)

    box = KilnSandbox(settings={"logLevel": options.log_level, "maxOpenConnections": 100})
    shutil.rmtree(box.http_dir)
    shutil.copytree(WEB_TREE, box.http_dir)
    static_bytes = bytes((32 + i % 95) for i in range(STATIC_SIZE))
    with open(os.path.join(box.http_dir, STATIC_NAME), "wb") as f:
        f.write(static_bytes)
    nginx_root = tempfile.mkdtemp(prefix="bench-nginx-root-")
    os.chmod(nginx_root, 0o755)
    cases = [("static", f"/{STATIC_NAME}"), ("status", "/status.html")]
    results = {}
    nginx = None
    try:
        box.start()
        daemon = f"http://127.0.0.1:{box.port}"
        with open(os.path.join(nginx_root, STATIC_NAME), "wb") as f:
            f.write(static_bytes)
        status_page = fetch(daemon + "/status.html")
        with open(os.path.join(nginx_root, "status.html"), "wb") as f:
            f.write(status_page)
        for path in (nginx_root, *[os.path.join(nginx_root, n) for n in os.listdir(nginx_root)]):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        if have_nginx:
            nginx = Nginx(nginx_root)
            other = f"http://127.0.0.1:{nginx.port}"
            assert fetch(other + "/" + STATIC_NAME) == fetch(daemon + "/" + STATIC_NAME) == static_bytes
        print(f"status page: {len(status_page)} bytes; static file: {STATIC_SIZE} bytes; "
              f"{options.seconds} s per measurement; daemon logLevel {options.log_level}")
        # Interleaved, so that a change in the machine's load hits both alike.
        runs = {}
        for _ in range(max(1, options.rounds)):
            for kind, path in cases:
                for count in counts:
                    runs.setdefault(("kilnserver", kind, count), []).append(wrk(daemon + path, options.seconds, count))
                    if nginx:
                        runs.setdefault(("nginx", kind, count), []).append(wrk(other + path, options.seconds, count))
        for key, measured in runs.items():
            results[key] = sorted(measured, key=lambda r: r["rate"])[len(measured) // 2]
    finally:
        if nginx:
            nginx.stop()
        shutil.rmtree(nginx_root, ignore_errors=True)
        box.cleanup()

    print(f"{'request':8} {'conns':>5} {'kilnserver/s':>13} {'p99':>9} {'nginx/s':>10} {'p99':>9} "
          f"{'ratio':>6} {'goal':>5}  notes")
    missed = []
    for kind, _ in cases:
        for count in counts:
            own = results[("kilnserver", kind, count)]
            ref = results.get(("nginx", kind, count))
            notes = []
            for name, r in (("kilnserver", own), ("nginx", ref)):
                if r and r["non2xx"]:
                    notes.append(f"{name} non-2xx {r['non2xx']}")
                if r and r["errors"]:
                    notes.append(f"{name} socket errors {r['errors']}")
            if ref:
                ratio = own["rate"] / ref["rate"] if ref["rate"] else 0.0
                met = ratio >= GOALS[kind]
                if not met:
                    missed.append(f"{kind} at {count}")
                print(f"{kind:8} {count:5d} {own['rate']:13.0f} {own['p99']:>9} {ref['rate']:10.0f} "
                      f"{ref['p99']:>9} {ratio:6.0%} {GOALS[kind]:5.0%}  {'ok' if met else 'MISSED'} "
                      + "; ".join(notes))
            else:
                print(f"{kind:8} {count:5d} {own['rate']:13.0f} {own['p99']:>9} {'-':>10} {'-':>9} "
                      f"{'-':>6} {GOALS[kind]:5.0%}  " + "; ".join(notes))
    if missed:
        print("goals missed: " + ", ".join(missed))


if __name__ == "__main__":
    main()
