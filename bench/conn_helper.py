#!/usr/bin/env python3
"""Connection helpers for bench/load.sh.

  conn_helper.py idle HOST PORT COUNT
      Opens COUNT connections, sends one keep-alive request for /health on
      each and reads its answer, so every connection is an idle kept-alive
      one. Prints "ready N" and holds them until standard input closes.

  conn_helper.py startup HOST PORT TIMEOUT -- COMMAND...
      Starts COMMAND, polls GET /health until it answers 200, prints the
      milliseconds from the start to that answer and the child's pid, and
      leaves the child running (its pid is printed as "pid N").
"""
import os
import selectors
import socket
import subprocess
import sys
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"


def idle(host, port, count):
    socks = []
    sel = selectors.DefaultSelector()
    pending = {}
    batch = 200
    for start in range(0, count, batch):
        for _ in range(min(batch, count - start)):
            s = socket.create_connection((host, port))
            s.sendall(REQUEST)
            socks.append(s)
            pending[s.fileno()] = b""
            sel.register(s, selectors.EVENT_READ)
        while pending:
            for key, _ in sel.select(timeout=30):
                s = key.fileobj
                data = s.recv(4096)
                if not data:
                    sys.exit("connection closed by server")
                buf = pending[s.fileno()] + data
                if b"\r\n\r\n" in buf and buf.endswith(b"OK"):
                    if not buf.startswith(b"HTTP/1.1 200"):
                        sys.exit("unexpected answer: %r" % buf[:80])
                    del pending[s.fileno()]
                    sel.unregister(s)
                else:
                    pending[s.fileno()] = buf
    print("ready", len(socks), flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


def startup(host, port, timeout, command):
    t0 = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                if data.startswith(b"HTTP/1.1 200"):
                    break
        except OSError:
            pass
        if time.monotonic() - t0 > timeout or child.poll() is not None:
            child.kill()
            sys.exit("server did not answer")
        time.sleep(0.0005)
    print("startup_ms %.1f" % ((time.monotonic() - t0) * 1000))
    print("pid", child.pid, flush=True)
    os._exit(0)  # leave the child running


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "idle":
        idle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) >= 7 and sys.argv[1] == "startup" and sys.argv[5] == "--":
        startup(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[6:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
