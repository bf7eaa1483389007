#!/usr/bin/env python3
"""Hostile clients against the HTTP server (bench/blocking_server).

  bench/hostile.py --server build-rel/bin/blocking_server [--slow 2000] [--silent 2000]

Starts the server on a free loopback port, then:
  1. opens --slow slowloris connections (a header byte a second) and
     --silent connections that send nothing, and while they are held
     measures "/health" on a fresh keep-alive connection (p50, p99, max);
  2. waits for the server to cut the slow and silent connections and
     reports when (seconds after opening: min, max) and how many were cut;
  3. sends 1,000 pipelined requests on one connection and counts answers;
  4. sends request-smuggling shapes (Content-Length with Transfer-Encoding,
     two different Content-Lengths, obs-fold) and checks each is answered
     400 and the connection closed;
  5. reports the server's RSS before, while held, and after.
Prints one "name value" line per figure.
"""
import argparse
import os
import resource
import selectors
import socket
import subprocess
import sys
import time

HEALTH = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_health(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(HEALTH)
                if s.recv(100).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            time.sleep(0.05)
    sys.exit("server did not answer /health")


def read_response(sock, buf):
    """One response with Content-Length from sock; returns (status, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest[length:]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def open_many(port, count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--slow", type=int, default=2000)
    ap.add_argument("--silent", type=int, default=2000)
    ap.add_argument("--samples", type=int, default=1000)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    port = free_port()
    server = subprocess.Popen([args.server, f"-addr=127.0.0.1:{port}"], stdout=subprocess.DEVNULL)
    try:
        wait_health(port)
        print("rss_idle_kib", rss_kib(server.pid))

        opened = time.time()
        slow = open_many(port, args.slow)
        silent = open_many(port, args.silent)
        time.sleep(0.5)
        sel = selectors.DefaultSelector()
        alive = {}
        for kind, group in (("slow", slow), ("silent", silent)):
            for s in group:
                sel.register(s, selectors.EVENT_READ, kind)
                alive[s] = kind
        slow_text = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 10000

        # /health, measured on one keep-alive connection while the hostile
        # connections are held; a slow byte goes out every second.
        probe = socket.create_connection(("127.0.0.1", port))
        probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        latencies, buf, sent_bytes, next_byte = [], b"", 0, time.time()
        cut_at = {}

        def tick():
            nonlocal sent_bytes, next_byte
            now = time.time()
            if now >= next_byte:
                for s in slow:
                    if s in alive:
                        try:
                            s.send(slow_text[sent_bytes:sent_bytes + 1])
                        except OSError:
                            pass
                sent_bytes += 1
                next_byte += 1
            for key, _ in sel.select(timeout=0):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    cut_at[key.fileobj] = (alive.pop(key.fileobj), time.time() - opened)
                    sel.unregister(key.fileobj)

        for _ in range(args.samples):
            tick()
            t0 = time.perf_counter()
            probe.sendall(HEALTH)
            status, buf = read_response(probe, buf)
            latencies.append((time.perf_counter() - t0) * 1000)
            if status != 200:
                print("health_failed", status)
                break
            time.sleep(0.005)
        print("health_samples", len(latencies))
        print("health_p50_ms", round(percentile(latencies, 0.50), 2))
        print("health_p99_ms", round(percentile(latencies, 0.99), 2))
        print("health_max_ms", round(max(latencies), 2))
        print("rss_held_kib", rss_kib(server.pid))
        print("held_connections", len(alive))

        # Wait for the server to cut them (its read timeout), with a margin.
        deadline = time.time() + 120
        while alive and time.time() < deadline:
            tick()
            time.sleep(0.01)
        for kind in ("slow", "silent"):
            times = [t for k, t in cut_at.values() if k == kind]
            print(f"{kind}_cut", len(times), "of", args.slow if kind == "slow" else args.silent)
            if times:
                print(f"{kind}_cut_after_s", round(min(times), 1), "to", round(max(times), 1))
        for s in slow + silent:
            s.close()
        probe.close()
        time.sleep(1)
        print("rss_after_kib", rss_kib(server.pid))

        # A pipelined flood on one connection.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(HEALTH * 1000)
            answered, buf = 0, b""
            while answered < 1000:
                status, buf = read_response(s, buf)
                if status is None:
                    break
                answered += 1
            print("pipelined_answered", answered, "of 1000")

        shapes = {
            "cl_and_te": b"POST /health HTTP/1.1\r\nHost: b\r\nContent-Length: 4\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "two_cl": b"POST /health HTTP/1.1\r\nHost: b\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "obs_fold": b"GET /health HTTP/1.1\r\nHost: b\r\nX-A: a\r\n b\r\n\r\n",
        }
        for name, req in shapes.items():
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(req + HEALTH)
                status, rest = read_response(s, b"")
                try:
                    more = rest + s.recv(4096)
                except OSError:
                    more = rest
                closed = more == b""
                print(f"smuggle_{name}", status, "closed" if closed else "OPEN")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
