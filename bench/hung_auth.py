#!/usr/bin/env python3
"""A login abandoned while the auth server hangs.

  bench/hung_auth.py --server build-release/bin/sso-server [--rounds 200]

Starts the server (keys from sso-keygen next to it) with an auth socket
that accepts, reads the request and never answers. Each round a browser
opens the login page, posts the form, waits until the auth server has the
request, then closes its connection; the figure is the time from that
close to the server closing its auth connection (the auth call returned,
so the request is over). Prints p50, p99 and max in milliseconds and the
number of "login error: context canceled" lines the server logged.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from hostile import free_port


def fetch(port, method, target, cookies="", body=""):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        req = f"{method} {target} HTTP/1.1\r\nHost: login.example.com\r\nConnection: close\r\n"
        if cookies:
            req += f"Cookie: {cookies}\r\n"
        if method == "POST":
            req += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
        s.sendall((req + "\r\n" + body).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode(), rest.decode(errors="replace")


def set_cookies(head):
    pairs = []
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie:"):
            pair = line.split(":", 1)[1].strip().split(";", 1)[0]
            if not pair.endswith("="):
                pairs.append(pair)
    return pairs


class HungAuth:
    """Accepts, reads one line, never answers; records when each
    connection's request arrived and when the server hung up."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.cv = threading.Condition()
        self.asked = 0
        self.ends = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buf = b""
        while b"\r\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
        with self.cv:
            self.asked += 1
            self.cv.notify_all()
        while conn.recv(4096):
            pass
        end = time.monotonic()
        conn.close()
        with self.cv:
            self.ends.append(end)
            self.cv.notify_all()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--rounds", type=int, default=200)
    args = ap.parse_args()
    bindir = os.path.dirname(os.path.abspath(args.server))

    with tempfile.TemporaryDirectory() as d:
        sk, pk = os.path.join(d, "secret.key"), os.path.join(d, "public.key")
        subprocess.run([os.path.join(bindir, "sso-keygen"), "-secret-key", sk, "-public-key", pk],
                       check=True, capture_output=True)
        cfg = os.path.join(d, "server.yml")
        with open(cfg, "w") as f:
            f.write(f"secret_key_file: {sk}\npublic_key_file: {pk}\ndomain: example.com\n"
                    "allowed_services: ['^app\\.example\\.com/$']\nauth_service: sso\n"
                    "session_secrets: [0123456789abcdef0123456789abcdef]\n")
        auth = HungAuth(os.path.join(d, "auth.sock"))
        port = free_port()
        log = open(os.path.join(d, "server.log"), "w+")
        server = subprocess.Popen([args.server, "-addr", f"127.0.0.1:{port}", "-config", cfg,
                                   "-auth-socket", os.path.join(d, "auth.sock")], stderr=log)
        try:
            deadline = time.time() + 20
            while True:
                try:
                    if fetch(port, "GET", "/health")[0].startswith("HTTP/1.1 200"):
                        break
                except OSError:
                    pass
                if time.time() > deadline:
                    sys.exit("server did not answer /health")
                time.sleep(0.05)

            times = []
            for i in range(args.rounds):
                head, _ = fetch(port, "GET", "/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2F&n=N")
                cookies = set_cookies(head)
                login = re.search(r"\r\n[Ll]ocation: (\S+)", head).group(1)
                head, page = fetch(port, "GET", login, "; ".join(cookies))
                cookies += set_cookies(head)
                m = re.search(r'name="csrf_token" value="([^"]*)"', page)
                token = m.group(1) if m else ""
                body = "username=alice&password=pw&csrf_token=" + token
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall((f"POST /login HTTP/1.1\r\nHost: login.example.com\r\nCookie: {'; '.join(cookies)}\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
                with auth.cv:
                    if not auth.cv.wait_for(lambda: auth.asked > i, timeout=20):
                        sys.exit("the auth server got no request")
                start = time.monotonic()
                s.close()
                with auth.cv:
                    if not auth.cv.wait_for(lambda: len(auth.ends) > i, timeout=20):
                        sys.exit("the server kept its auth connection after the browser left")
                    times.append((auth.ends[i] - start) * 1000)
            times.sort()
            pct = lambda p: times[min(len(times) - 1, int(len(times) * p))]
            print(f"rounds {len(times)}")
            print(f"disconnect_to_end_ms_p50 {pct(0.50):.2f}")
            print(f"disconnect_to_end_ms_p99 {pct(0.99):.2f}")
            print(f"disconnect_to_end_ms_max {times[-1]:.2f}")
        finally:
            server.terminate()
            server.wait(10)
            log.seek(0)
            print(f"canceled_logins_logged {log.read().count('login error: context canceled')}")


if __name__ == "__main__":
    main()
