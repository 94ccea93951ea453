#!/usr/bin/python3
"""Measures the static site server against http-server and nginx (one worker) serving the same folder in
the same run, with wrk, one request per connection (Connection: close), on loopback only.

  bench/static_site_compare.py [--build build] [--seconds 5]

Prints requests per second for a 1 KiB file with 1 and 8 clients, the throughput of a 5 MiB file, the ratios
against both peers, and the peak memory (VmHWM) of our serving process after the 8-client load."""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HTTP_SERVER = os.path.join(TOP, "tests/e2e/node/node_modules/.bin/http-server")
NGINX = "/usr/sbin/nginx"
WRK = shutil.which("wrk") or "/usr/bin/wrk"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def wrk(url, clients, seconds):
    threads = min(clients, 4)
    out = subprocess.run([WRK, f"-t{threads}", f"-c{clients}", f"-d{seconds}s", "-H", "Connection: close", url],
                         check=True, capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", out)
    scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[transfer.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    if errors:
        raise RuntimeError(f"{url}: {errors.group(1)} failed responses\n{out}")
    return {"rate": rate, "bytes": float(transfer.group(1)) * scale, "socket_errors": socket_errors and socket_errors.group(1)}


def memory_kib(pid, field="VmHWM"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def peak_memory_kib(pid):
    return memory_kib(pid, "VmHWM")


def stalled_clients(port, path, count):
    """Connections that ask for the file, take the answer's head and then read nothing more."""
    clients = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        received = b""
        while b"\r\n\r\n" not in received:
            piece = s.recv(4096)
            if not piece:
                raise RuntimeError(f"{path}: closed before the head")
            received += piece
        clients.append(s)
    return clients


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="orvek-site-bench-")
    processes = []
    try:
        folder = os.path.join(work, "site")
        os.makedirs(folder)
        with open(os.path.join(folder, "1k.txt"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(folder, "5m.bin"), "wb") as f:
            f.write(os.urandom(5 << 20))
        with open(os.path.join(folder, "32m.bin"), "wb") as f:
            f.truncate(32 << 20)
        # nginx's worker may run as another user.
        for path in (work, folder):
            os.chmod(path, 0o755)
        for name in ("1k.txt", "5m.bin", "32m.bin"):
            os.chmod(os.path.join(folder, name), 0o644)

        ours_port, node_port, nginx_port = free_port(), free_port(), free_port()
        ours = subprocess.Popen([os.path.join(args.build, "bench/static_site_serve"), folder, str(ours_port)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(ours)
        print("static_site_serve at", ours.stdout.readline().strip())

        node = subprocess.Popen([HTTP_SERVER, folder, "-a", "127.0.0.1", "-p", str(node_port), "-s", "-c-1"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(node)

        prefix = os.path.join(work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"))
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  server {{ listen 127.0.0.1:{nginx_port}; root {folder}; }}
}}
""")
        nginx = subprocess.Popen([NGINX, "-p", prefix, "-c", conf], stdin=subprocess.DEVNULL)
        processes.append(nginx)
        for port in (ours_port, node_port, nginx_port):
            wait_for_port(port)

        servers = {"ours": ours_port, "http-server": node_port, "nginx": nginx_port}
        results = {}
        for clients in (1, 8):
            for name, port in servers.items():
                results[(name, "1k", clients)] = wrk(f"http://127.0.0.1:{port}/1k.txt", clients, args.seconds)
            if clients == 8:
                peak = peak_memory_kib(ours.pid)
        for clients in (1, 8):
            for name in ("ours", "nginx"):
                results[(name, "5m", clients)] = wrk(f"http://127.0.0.1:{servers[name]}/5m.bin", clients, args.seconds)

        print(f"\n1 KiB GETs per second, one request per connection ({args.seconds} s per run):")
        for clients in (1, 8):
            o, h, n = (results[(s, "1k", clients)]["rate"] for s in ("ours", "http-server", "nginx"))
            print(f"  {clients} client(s): ours {o:.0f}, http-server {h:.0f}, nginx {n:.0f}; "
                  f"ours = {o / h:.2f} x http-server (goal >= 2), {o / n:.2f} x nginx (goal >= 0.5)")
        print("5 MiB file, bytes per second:")
        for clients in (1, 8):
            o, n = (results[(s, "5m", clients)]["bytes"] for s in ("ours", "nginx"))
            print(f"  {clients} client(s): ours {o / (1 << 20):.0f} MiB/s, nginx {n / (1 << 20):.0f} MiB/s; "
                  f"ours = {o / n:.2f} x nginx (goal >= 0.5)")
        print(f"peak memory of static_site_serve after the 8-client 1 KiB load: {peak} KiB (VmHWM)")
        print(f"peak memory of static_site_serve after the 5 MiB runs too: {peak_memory_kib(ours.pid)} KiB (VmHWM)")
        before = memory_kib(ours.pid, "VmRSS")
        stalled = stalled_clients(ours_port, "/32m.bin", 16)
        time.sleep(1)  # lets the server fill what the sockets take
        held = memory_kib(ours.pid, "VmRSS")
        for s in stalled:
            s.close()
        print(f"16 clients that stop reading a 32 MiB file after its head: static_site_serve holds {held} KiB "
              f"(VmRSS), {held - before} KiB more than before they came")
        for key, value in results.items():
            if value["socket_errors"]:
                print("  socket errors", key, value["socket_errors"])
    finally:
        for process in processes:
            if process is processes[0]:
                process.stdin.close()
            else:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
