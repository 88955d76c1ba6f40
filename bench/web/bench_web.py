#!/usr/bin/env python3
"""Requests per second of the daemon's web side, measured with wrk, next to
nginx serving the same files when nginx is installed.

    KILN_BINDIR=build/bin python3 bench/web/bench_web.py [--seconds 5] [--connections 16]

Measures a static file (file response), a filled template (status page with
its blocks, translation and frame) and a German page (dictionary lookups).
Every connection is one request (the daemon answers HTTP/1.0 and closes), so
wrk runs with "Connection: close" against both servers. Only loopback is
used; every process started here is stopped again.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))
from kilnsandbox import KilnSandbox, free_port  # noqa: E402

WEB_TREE = os.path.join(HERE, "..", "..", "web")


def wrk(url, seconds, connections, headers=()):
    args = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "-H", "Connection: close"]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    latency = re.search(r"Latency\s+(\S+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (float(rate.group(1)) if rate else 0.0, latency.group(1) if latency else "?",
            int(errors.group(1)) if errors else 0)


def start_nginx(root, port, work):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 2; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    return subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    options = parser.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")

    box = KilnSandbox(settings={"logLevel": 0, "maxOpenConnections": 100})
    shutil.rmtree(box.http_dir)
    shutil.copytree(WEB_TREE, box.http_dir)
    with open(os.path.join(box.http_dir, "file.txt"), "w") as f:
        f.write("x" * 4096)
    cases = [("static 4 KiB file", "/file.txt", ()), ("status page", "/status.html", ()),
             ("German editor page", "/config/features.html", ("Accept-Language: de",))]
    rows = []
    try:
        box.start()
        base = f"http://127.0.0.1:{box.port}"
        for name, path, headers in cases:
            rows.append(("kilnserver", name) + wrk(base + path, options.seconds, options.connections, headers))
    finally:
        box.cleanup()

    if shutil.which("nginx"):
        work = tempfile.mkdtemp(prefix="bench-nginx-")
        port = free_port()
        nginx = start_nginx(WEB_TREE, port, work)
        try:
            import time
            time.sleep(0.5)
            for name, path, headers in cases:
                rows.append(("nginx", name + " (as a plain file)") +
                            wrk(f"http://127.0.0.1:{port}{path}", options.seconds, options.connections, headers))
        finally:
            nginx.terminate()
            nginx.wait(timeout=10)
            shutil.rmtree(work, ignore_errors=True)
    else:
        print("nginx is not installed: only the daemon was measured")

    print(f"{'server':12} {'request':40} {'req/s':>10} {'latency':>10} {'non-2xx':>8}")
    for server, name, rate, latency, errors in rows:
        print(f"{server:12} {name:40} {rate:10.0f} {latency:>10} {errors:8d}")


if __name__ == "__main__":
    main()
