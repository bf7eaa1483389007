#!/usr/bin/env python3
"""Hostile clients against sso-server (Release build), with the demo auth
server behind it and one logged-in browser's "_auth" cookie for the ticket
path ("GET /?s=...&d=...&n=..." answered 302 with a fresh ticket).

  bench/hostile.py [--build build-release] [MODE...]

Modes (default: all of them, in this order):
  slow     --slow slowloris connections (a header byte a second) and
           --silent connections that send nothing; while they are held,
           "/health" and the ticket path are measured on their own
           keep-alive connections (p50, p99, max); then waits for the
           server to cut every slow and silent connection (its read
           timeout, 30 s) and reports when; RSS before, held and after.
  flood    1,000 pipelined requests on one connection, and the request-
           smuggling shapes (Content-Length with Transfer-Encoding, two
           Content-Lengths, obs-fold): each must be answered 400 and closed.
  conns    --conns idle kept-alive connections (each has had one request
           answered), from source addresses spread over 127.0.0.x: RSS per
           connection, then RSS after they close (polled for --settle s).
  fdlimit  a server started with RLIMIT_NOFILE --fd-limit, sent --fd-conns
           connections (more than it can take): its CPU while it refuses
           (from /proc/PID/stat), then whether it serves again once they
           close, and how long that took.
  sigterm  --load-conns clients asking in a loop for "/health" and the
           ticket path, a quarter of them for a password login instead; SIGTERM after --load-s s; the exit
           status and time, and every response classed as whole, torn
           (some bytes, then the connection ended), or not answered (the
           connection closed before any byte: an idle one being closed).
  tls      a server with a TLS listener: --silent connections that send
           nothing, then as many that send one byte of a ClientHello:
           RSS per connection of each (a TLS connection allocates its TLS
           state at its first byte); with --baseline, first for that
           server.
  sigterm_hung  the same with an auth server that accepts and never
           answers, so half the connections' logins are still running when
           the drain's 3 s end: exit status and time, torn responses.
  unfinished  --unfinished connections each sending --unfinished-bytes of a
           header that never ends, as fast as the server reads, for
           --unfinished-s (each one the server closes replaced at once):
           the server's RSS growth (peak sampled every 20 ms, and VmHWM),
           how many were refused (431) and how many still held, and
           "/health" timed meanwhile on a kept-alive connection of a
           separate probe process (p50, p99, max). With --baseline (an
           older sso-server) the same against it first, its lines
           prefixed "old_". --unfinished-body: a complete header and a
           body that never ends instead (refused 413).
Prints one "name value" line per figure. The server runs on
--server-cores, this client on --client-cores. Loopback only; every loop
is bounded in time.
"""
import argparse
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "cluster"))
from cluster import free_port  # noqa: E402,F401  (hung_auth.py takes it from here)

HUNG_AUTH = """
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(1024)
held = []
end = time.time() + 600
s.settimeout(1)
while time.time() < end:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
"""
HEALTH = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
# "/health" on one kept-alive connection every 5 ms until stdin closes; then
# prints the latencies in ms, one a line.
PROBE = """
import select, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lat = []
while not select.select([sys.stdin], [], [], 0.005)[0]:
    t0 = time.perf_counter()
    s.sendall(b"GET /health HTTP/1.1\\r\\nHost: bench\\r\\n\\r\\n")
    buf = b""
    while not (buf.endswith(b"OK") and b"\\r\\n\\r\\n" in buf):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("probe connection closed")
        buf += chunk
    lat.append((time.perf_counter() - t0) * 1000)
print("\\n".join(f"{v:.3f}" for v in lat))
"""
TICKET_TARGET = "/?s=bench.example.com%2F&d=https%3A%2F%2Fbench.example.com%2Fpage&n=bench-nonce"
PASSWORD = "bench-password"




def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def parse_head(buf):
    """(status, content_length, header_bytes) of a complete head in buf, or None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buf[:end]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return int(head[9:12]), length, end + 4


def read_response(sock, buf):
    """One response from sock; returns (status, head, rest) or (None, b"", buf)."""
    while (parsed := parse_head(buf)) is None:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b"", buf
        buf += chunk
    status, length, start = parsed
    while len(buf) < start + length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b"", buf
        buf += chunk
    return status, buf[:start], buf[start + length:]


def set_cookies(head):
    out = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"set-cookie":
            pair = value.strip().split(b";", 1)[0].decode()
            k, _, v = pair.partition("=")
            out[k] = v
    return out


def one_request(port, req):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(req)
        status, head, _ = read_response(s, b"")
        return status, head


class Stand:
    """sso-server and the demo auth server in a temporary directory."""

    def __init__(self, args, fd_limit=None, hung_auth=False, server_bin=None, tls=False):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="sso-hostile.")
        self.port = free_port()
        b = args.build + "/bin/"
        subprocess.run([b + "sso-keygen", "-secret-key", self.path("secret.key"),
                        "-public-key", self.path("public.key")], check=True, stdout=subprocess.DEVNULL)
        pw_hash = subprocess.run([b + "sso-demo-auth", "hash"], input=PASSWORD.encode(), check=True,
                                 capture_output=True).stdout.decode().strip()
        with open(self.path("users.yml"), "w") as f:
            f.write(f'users:\n  - name: bench\n    password_hash: "{pw_hash}"\n    groups: [users]\n')
        with open(self.path("server.yml"), "w") as f:
            f.write(f"secret_key_file: {self.path('secret.key')}\n"
                    f"public_key_file: {self.path('public.key')}\n"
                    "domain: bench.example.com\n"
                    'allowed_services: ["^bench\\\\.example\\\\.com/"]\n'
                    "auth_service: login.bench\n"
                    "session_secrets: [0123456789abcdef0123456789abcdef, fedcba9876543210fedcba9876543210]\n")
            if tls:
                self.make_certs()
                f.write(f"http_server:\n  tls:\n    cert: {self.path('server.pem')}\n"
                        f"    key: {self.path('server.key')}\n    ca: {self.path('ca.pem')}\n")
        if hung_auth:
            # Accepts and never answers: a login waits until its request ends.
            self.auth = subprocess.Popen([sys.executable, "-c", HUNG_AUTH, self.path("auth.sock")])
        else:
            self.auth = subprocess.Popen(["taskset", "-c", args.server_cores, b + "sso-demo-auth",
                                          "-socket", self.path("auth.sock"), "-users", self.path("users.yml")],
                                         stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not os.path.exists(self.path("auth.sock")):
            if time.time() > deadline:
                sys.exit("demo auth server did not start")
            time.sleep(0.02)
        cmd = ["taskset", "-c", args.server_cores]
        if fd_limit:
            cmd = ["prlimit", f"--nofile={fd_limit}:{fd_limit}"] + cmd
        self.log = open(self.path("server.log"), "w")
        self.server = subprocess.Popen(cmd + [server_bin or b + "sso-server", f"-addr=127.0.0.1:{self.port}",
                                              f"-config={self.path('server.yml')}",
                                              f"-auth-socket={self.path('auth.sock')}"],
                                       stdout=subprocess.DEVNULL, stderr=self.log)
        if not tls:
            self.wait_health()
        else:
            self.wait_listening()

    def make_certs(self):
        """A CA and a server certificate it signed, for a TLS listener."""
        def openssl(*argv):
            subprocess.run(["openssl", *argv], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=bench CA", "-keyout", self.path("ca.key"), "-out", self.path("ca.pem"))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", self.path("server.key"), "-out", self.path("server.csr"))
        openssl("x509", "-req", "-in", self.path("server.csr"), "-CA", self.path("ca.pem"), "-CAkey",
                self.path("ca.key"), "-CAcreateserial", "-days", "2", "-out", self.path("server.pem"))

    def wait_listening(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit("server did not listen")

    def path(self, name):
        return os.path.join(self.dir, name)

    def wait_health(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if one_request(self.port, HEALTH)[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        sys.exit("server did not answer /health")

    def login_post(self):
        """A password login's POST, with the "_login" cookie its form gave."""
        status, head = one_request(self.port, b"GET /login?r=%2F HTTP/1.1\r\nHost: bench\r\n\r\n")
        login_cookie = set_cookies(head).get("_login")
        if status != 200 or not login_cookie:
            sys.exit(f"the login form answered {status}")
        body = f"username=bench&password={PASSWORD}".encode()
        return (b"POST /login HTTP/1.1\r\nHost: bench\r\nCookie: _login=" + login_cookie.encode() +
                b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                str(len(body)).encode() + b"\r\n\r\n" + body)

    def login(self):
        """The "_auth" cookie of a password login; the ticket request built on it."""
        post = self.login_post()
        status, head = one_request(self.port, post)
        auth = set_cookies(head).get("_auth")
        if not auth:
            sys.exit(f"login failed: {status}")
        ticket = (f"GET {TICKET_TARGET} HTTP/1.1\r\nHost: bench\r\nCookie: _auth={auth}\r\n\r\n").encode()
        status, head = one_request(self.port, ticket)
        if status != 302 or b"sso_login?d=" not in head:
            sys.exit(f"the home page did not issue a ticket: {status}")
        return ticket, post

    def close(self):
        for p in (self.server, self.auth):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def open_many(port, count, sources=1):
    socks = []
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        if sources > 1:
            s.bind((f"127.0.0.{2 + i % sources}", 0))
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def mode_slow(args):
    stand = Stand(args)
    try:
        ticket, _ = stand.login()
        pid = stand.server.pid
        idle = rss_kib(pid)
        print("rss_idle_kib", idle)
        opened = time.time()
        slow = open_many(stand.port, args.slow)
        silent = open_many(stand.port, args.silent)
        time.sleep(0.5)
        sel = selectors.DefaultSelector()
        alive = {}
        for kind, group in (("slow", slow), ("silent", silent)):
            for s in group:
                sel.register(s, selectors.EVENT_READ, kind)
                alive[s] = kind
        slow_text = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 10000
        sent_bytes, next_byte = 0, time.time()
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

        # Each probe on its own keep-alive connection, in turn, while a slow
        # byte goes out every second.
        probes = {}
        for name, req in (("health", HEALTH), ("ticket", ticket)):
            s = socket.create_connection(("127.0.0.1", stand.port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            probes[name] = [s, req, b"", []]
        want = {"health": 200, "ticket": 302}
        for _ in range(args.samples):
            for name, probe in probes.items():
                tick()
                s, req, buf, lat = probe
                t0 = time.perf_counter()
                s.sendall(req)
                status, _, probe[2] = read_response(s, buf)
                lat.append((time.perf_counter() - t0) * 1000)
                if status != want[name]:
                    sys.exit(f"{name} answered {status}")
            time.sleep(0.005)
        for name, (_, _, _, lat) in probes.items():
            print(f"{name}_samples", len(lat))
            print(f"{name}_p50_ms", round(percentile(lat, 0.50), 2))
            print(f"{name}_p99_ms", round(percentile(lat, 0.99), 2))
            print(f"{name}_max_ms", round(max(lat), 2))
        print("rss_held_kib", rss_kib(pid))
        print("held_connections", len(alive))
        held = rss_kib(pid)
        print("kib_per_held_connection", round((held - idle) / max(1, len(alive)), 2))

        # The server cuts them at its read timeout; wait with a margin.
        deadline = time.time() + 120
        while alive and time.time() < deadline:
            tick()
            time.sleep(0.01)
        for kind, count in (("slow", args.slow), ("silent", args.silent)):
            times = [t for k, t in cut_at.values() if k == kind]
            print(f"{kind}_cut", len(times), "of", count)
            if times:
                print(f"{kind}_cut_after_s", round(min(times), 1), "to", round(max(times), 1))
        for s in slow + silent:
            s.close()
        for s, *_ in probes.values():
            s.close()
        time.sleep(args.settle)
        print("rss_after_kib", rss_kib(pid))
    finally:
        stand.close()


def mode_tls(args):
    if args.baseline:
        tls_connections(args, args.baseline, "old_")
    tls_connections(args, None, "")


def tls_connections(args, server_bin, prefix):
    stand = Stand(args, server_bin=server_bin, tls=True)
    try:
        pid = stand.server.pid
        time.sleep(args.settle)
        idle = rss_kib(pid)
        print(f"{prefix}tls_rss_idle_kib", idle)
        groups = []
        for kind, first in (("silent", b""), ("one_byte", b"\x16")):
            socks = open_many(stand.port, args.silent)
            time.sleep(0.5)
            for s in socks:
                if first:
                    try:
                        s.send(first)
                    except OSError:
                        pass
            time.sleep(1.0)
            held = rss_kib(pid)
            print(f"{prefix}tls_{kind}_connections", len(socks))
            print(f"{prefix}tls_{kind}_kib_each", round((held - idle) / len(socks), 2))
            idle = held
            groups.append(socks)
        for socks in groups:
            for s in socks:
                s.close()
    finally:
        stand.close()


def mode_flood(args):
    stand = Stand(args)
    try:
        with socket.create_connection(("127.0.0.1", stand.port), timeout=10) as s:
            s.sendall(HEALTH * 1000)
            answered, buf = 0, b""
            while answered < 1000:
                status, _, buf = read_response(s, buf)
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
            with socket.create_connection(("127.0.0.1", stand.port), timeout=10) as s:
                s.sendall(req + HEALTH)
                status, _, rest = read_response(s, b"")
                try:
                    more = rest + s.recv(4096)
                except OSError:
                    more = rest
                print(f"smuggle_{name}", status, "closed" if more == b"" else "OPEN")
    finally:
        stand.close()


def hold_idle(port, count, sources):
    """count connections, each with one "/health" answered and kept alive."""
    socks = open_many(port, count, sources)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    pending = {}
    deadline = time.time() + 120
    while (len(pending) or sel.get_map()) and time.time() < deadline:
        for key, ev in sel.select(timeout=1):
            s = key.fileobj
            if ev & selectors.EVENT_WRITE:
                s.send(HEALTH)
                pending[s] = b""
                sel.modify(s, selectors.EVENT_READ)
                continue
            data = s.recv(4096)
            if not data:
                sys.exit("connection closed by the server")
            pending[s] += data
            parsed = parse_head(pending[s])
            if parsed and len(pending[s]) >= parsed[2] + parsed[1]:
                if parsed[0] != 200:
                    sys.exit(f"/health answered {parsed[0]}")
                del pending[s]
                sel.unregister(s)
        if not sel.get_map():
            break
    if sel.get_map():
        sys.exit("connections not answered in time")
    return socks


def mode_conns(args):
    stand = Stand(args)
    try:
        pid = stand.server.pid
        time.sleep(1)
        idle = rss_kib(pid)
        print("rss_idle_kib", idle)
        for round_ in range(args.rounds):
            socks = hold_idle(stand.port, args.conns, args.sources)
            time.sleep(1)
            held = rss_kib(pid)
            print(f"round{round_}_connections", len(socks))
            print(f"round{round_}_rss_held_kib", held)
            print(f"round{round_}_kib_per_connection", round((held - idle) / len(socks), 2))
            for s in socks:
                s.close()
            t0 = time.time()
            samples = []
            while time.time() - t0 < args.settle:
                time.sleep(0.5)
                samples.append(rss_kib(pid))
            after = samples[-1]
            within = next((i for i, v in enumerate(samples) if v <= idle * 1.2), None)
            print(f"round{round_}_rss_after_kib", after, f"({(after - idle) / idle * 100:+.1f}% of idle)")
            print(f"round{round_}_back_within_20pct_after_s",
                  "never" if within is None else round((within + 1) * 0.5, 1))
    finally:
        stand.close()


def mode_fdlimit(args):
    stand = Stand(args, fd_limit=args.fd_limit)
    try:
        pid = stand.server.pid
        socks = open_many(stand.port, args.fd_conns)
        time.sleep(1)
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.time(), cpu_ticks(pid)
        time.sleep(args.fd_seconds)
        cpu = (cpu_ticks(pid) - c0) / hz / (time.time() - t0) * 100
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        print("fd_limit", args.fd_limit, "connections", args.fd_conns, "server_fds", fds)
        print("cpu_while_refusing_pct", round(cpu, 2))
        # A request from a client at the limit waits in the listen queue.
        for s in socks:
            s.close()
        t0 = time.time()
        served = None
        while time.time() - t0 < 20:
            try:
                if one_request(stand.port, HEALTH)[0] == 200:
                    served = time.time() - t0
                    break
            except OSError:
                time.sleep(0.05)
        print("served_again_after_s", "never" if served is None else round(served, 2))
        log = open(stand.path("server.log")).read().splitlines()
        print("accept_error_lines", sum("Accept error" in line for line in log))
    finally:
        stand.close()


class LoadClient:
    """--load-conns connections in one selector loop; connection i sends
    the requests of requests[i % len(requests)] in turn."""

    def __init__(self, port, conns, requests):
        self.port, self.requests = port, requests
        self.sel = selectors.DefaultSelector()
        self.counts = {"whole": 0, "torn": 0, "unanswered": 0, "refused": 0}
        self.whole_after_signal = 0
        self.last_whole = 0.0
        self.signalled_at = None
        self.next_try = {}
        for i in range(conns):
            self.connect(i)

    def connect(self, i):
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            self.refused(i)
            return
        self.sel.register(s, selectors.EVENT_WRITE, {"i": i, "n": i, "buf": b"", "sent": False})

    def refused(self, i):
        self.counts["refused"] += 1
        self.next_try[i] = time.time() + 0.05

    def run_until(self, stop):
        while not stop():
            now = time.time()
            for i, at in list(self.next_try.items()):
                if at <= now:
                    del self.next_try[i]
                    self.connect(i)
            for key, ev in self.sel.select(timeout=0.01):
                self.step(key, ev)

    def end(self, key, state):
        self.sel.unregister(key.fileobj)
        key.fileobj.close()
        if state["sent"]:
            self.counts["torn" if state["buf"] else "unanswered"] += 1
        elif not state.get("connected"):
            self.refused(state["i"])
            return
        self.connect(state["i"])

    def step(self, key, ev):
        s, state = key.fileobj, key.data
        if ev & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return self.end(key, state)
            state["connected"] = True
            try:
                requests = self.requests[state["i"] % len(self.requests)]
                s.sendall(requests[state["n"] % len(requests)])
            except OSError:
                return self.end(key, state)
            state["sent"] = True
            self.sel.modify(s, selectors.EVENT_READ, state)
            return
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            return self.end(key, state)
        state["buf"] += data
        parsed = parse_head(state["buf"])
        if parsed and len(state["buf"]) >= parsed[2] + parsed[1]:
            self.counts["whole"] += 1
            self.last_whole = time.time()
            if self.signalled_at is not None:
                self.whole_after_signal += 1
            head = state["buf"][:parsed[2]].lower()
            state["buf"] = state["buf"][parsed[2] + parsed[1]:]
            state["n"] += 1
            state["sent"] = False
            if b"\r\nconnection: close\r\n" in head:
                return self.end(key, state)
            self.sel.modify(s, selectors.EVENT_WRITE, state)


def sigterm_under_load(args, hung_auth):
    stand = Stand(args, hung_auth=hung_auth)
    try:
        if hung_auth:
            # No login can finish, so there is no "_auth" cookie for tickets.
            requests = [[stand.login_post()], [HEALTH]]
        else:
            # A quarter of the connections log in (a round trip to the auth
            # server each), the others ask for "/health" and tickets.
            ticket, login = stand.login()
            requests = [[login], [HEALTH, ticket], [HEALTH, ticket], [ticket]]
        client = LoadClient(stand.port, args.load_conns, requests)
        t0 = time.time()
        client.run_until(lambda: time.time() - t0 > args.load_s)
        before = dict(client.counts)
        stand.server.send_signal(15)
        signalled = client.signalled_at = time.time()
        exited = []

        def done():
            if stand.server.poll() is not None and not exited:
                exited.append(time.time())
            return (exited and time.time() > exited[0] + 0.2) or time.time() > signalled + 10

        client.run_until(done)
        print("load_conns", args.load_conns, "whole_before_signal", before["whole"],
              "torn_before_signal", before["torn"])
        print("exit_status", stand.server.poll())
        print("exit_after_s", round(exited[0] - signalled, 2) if exited else "still running")
        print("whole_after_signal", client.whole_after_signal)
        print("last_whole_after_signal_s", round(client.last_whole - signalled, 3))
        print("torn", client.counts["torn"] - before["torn"])
        print("unanswered", client.counts["unanswered"] - before["unanswered"])
        print("refused_connects", client.counts["refused"] - before["refused"])
    finally:
        stand.close()


def mode_sigterm(args):
    sigterm_under_load(args, hung_auth=False)


def mode_sigterm_hung(args):
    """SIGTERM while logins wait on an auth server that never answers: the
    drain's deadline passes, the running requests are cut, and the process
    must still exit 0 in time."""
    sigterm_under_load(args, hung_auth=True)


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def unfinished_headers(args, server_bin, prefix):
    """--unfinished connections each sending --unfinished-bytes of header,
    for --unfinished-s: each one the server closes is replaced at once."""
    stand = Stand(args, server_bin=server_bin)
    try:
        pid = stand.server.pid
        time.sleep(1)
        idle = rss_kib(pid)
        probe = subprocess.Popen(["taskset", "-c", args.probe_cores or args.client_cores, sys.executable, "-c", PROBE,
                                  str(stand.port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.2)
        if args.unfinished_body:
            # A complete header announcing one byte more of body than comes.
            head = (b"POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: " + str(args.unfinished_bytes + 1).encode() + b"\r\n\r\n")
            payload = memoryview(head + b"a" * args.unfinished_bytes)
            refused = b"HTTP/1.1 413"
        else:
            head = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Pad: "
            payload = memoryview(head + b"a" * (args.unfinished_bytes - len(head)))
            refused = b"HTTP/1.1 431"
        sel = selectors.DefaultSelector()
        state = {}
        counts = {"refused": 0, "answered_other": 0, "closed_unanswered": 0}
        opened = 0

        def open_some(n):
            nonlocal opened
            for s in open_many(stand.port, n):
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                state[s] = {"sent": 0, "answer": b""}
                opened += 1

        peak, next_sample = idle, 0.0
        sent = 0

        def step(replace):
            nonlocal peak, next_sample, sent
            now = time.time()
            if now >= next_sample:
                peak = max(peak, rss_kib(pid))
                next_sample = now + 0.02
            ended = 0
            for key, ev in sel.select(timeout=0.02):
                s, st = key.fileobj, state[key.fileobj]
                if ev & selectors.EVENT_READ:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    st["answer"] += data
                    if not data or b"\r\n" in st["answer"]:
                        answer = st["answer"]
                        kind = ("refused" if answer.startswith(refused) else
                                "answered_other" if answer else "closed_unanswered")
                        counts[kind] += 1
                        sel.unregister(s)
                        s.close()
                        del state[s]
                        ended += 1
                        continue
                if ev & selectors.EVENT_WRITE:
                    try:
                        n = s.send(payload[st["sent"]:st["sent"] + 65536])
                    except BlockingIOError:
                        n = 0
                    except OSError:
                        continue
                    st["sent"] += n
                    sent += n
                    if st["sent"] >= len(payload):
                        # All of it sent; the header never ends: wait for an answer.
                        sel.modify(s, selectors.EVENT_READ)
            if replace and ended:
                open_some(ended)

        open_some(args.unfinished)
        t0 = time.time()
        while time.time() < t0 + args.unfinished_s:
            step(replace=True)
        # What is still open holds what it sent; the server reads the rest.
        settle_end = time.time() + 1
        while time.time() < settle_end:
            step(replace=False)
        held = len(state)
        held_rss = rss_kib(pid)
        hwm = vm_kib(pid, "VmHWM")
        probe.stdin.close()
        lat = [float(v) for v in probe.stdout.read().split()]
        probe.wait()
        print(f"{prefix}unfinished_connections", args.unfinished, "bytes_each", args.unfinished_bytes,
              "of_body" if args.unfinished_body else "of_header", "for_s", args.unfinished_s)
        print(f"{prefix}connections_opened", opened)
        for k, v in counts.items():
            print(f"{prefix}{k}", v)
        print(f"{prefix}still_held", held)
        print(f"{prefix}sent_mb", round(sent / 1e6, 1))
        print(f"{prefix}rss_idle_mb", round(idle / 1024, 1))
        print(f"{prefix}rss_peak_growth_mb", round((peak - idle) / 1024, 1))
        print(f"{prefix}rss_held_growth_mb", round((held_rss - idle) / 1024, 1))
        print(f"{prefix}vmhwm_growth_mb", round((hwm - idle) / 1024, 1))
        if lat:
            print(f"{prefix}health_samples", len(lat))
            print(f"{prefix}health_p50_ms", round(percentile(lat, 0.50), 2))
            print(f"{prefix}health_p99_ms", round(percentile(lat, 0.99), 2))
            print(f"{prefix}health_max_ms", round(max(lat), 2))
        budget_lines = sum("input budget of" in line for line in open(stand.path("server.log")))
        print(f"{prefix}budget_log_lines", budget_lines)
        for s in list(state):
            s.close()
    finally:
        stand.close()


def mode_unfinished(args):
    if args.baseline:
        unfinished_headers(args, args.baseline, "old_")
    unfinished_headers(args, None, "")


MODES = {"slow": mode_slow, "flood": mode_flood, "conns": mode_conns, "fdlimit": mode_fdlimit,
         "sigterm": mode_sigterm, "sigterm_hung": mode_sigterm_hung, "unfinished": mode_unfinished,
         "tls": mode_tls}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modes", nargs="*", help=" ".join(MODES))
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--server-cores", default="10,11")
    ap.add_argument("--client-cores", default="12,13")
    ap.add_argument("--slow", type=int, default=2000)
    ap.add_argument("--silent", type=int, default=2000)
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--settle", type=float, default=5, help="seconds RSS is watched after closing")
    ap.add_argument("--conns", type=int, default=0, help="idle connections (default: as many as the "
                    "descriptor limit allows, up to 20,000)")
    ap.add_argument("--sources", type=int, default=8, help="127.0.0.x source addresses for --conns")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--fd-limit", type=int, default=256)
    ap.add_argument("--fd-conns", type=int, default=400)
    ap.add_argument("--fd-seconds", type=float, default=5)
    ap.add_argument("--load-conns", type=int, default=64)
    ap.add_argument("--load-s", type=float, default=3)
    ap.add_argument("--unfinished", type=int, default=1000)
    ap.add_argument("--unfinished-bytes", type=int, default=1_000_000)
    ap.add_argument("--unfinished-body", action="store_true", help="the unfinished mode sends a whole header and "
                    "--unfinished-bytes of a body one byte longer (answered 413)")
    ap.add_argument("--unfinished-s", type=float, default=10, help="how long the unfinished mode keeps its "
                    "connections open, replacing each the server closes")
    ap.add_argument("--probe-cores", help="the unfinished mode's \"/health\" probe (default: --client-cores)")
    ap.add_argument("--baseline", help="an older sso-server binary, measured first in the unfinished and tls modes")
    args = ap.parse_args()
    for name in args.modes:
        if name not in MODES:
            ap.error(f"unknown mode {name}")

    # Both sides need a descriptor per connection: raise ours to the hard
    # limit (the server, our child, inherits it).
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if not args.conns:
        # The server's listener, signal and event descriptors, logs, files.
        args.conns = min(20000, hard - 100)
    os.sched_setaffinity(0, {int(c) for c in args.client_cores.split(",")})
    for name in args.modes or list(MODES):
        print(f"# {name}", flush=True)
        MODES[name](args)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
