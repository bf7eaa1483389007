#!/usr/bin/env python3
"""sso-server replicas behind HAProxy on loopback: the cluster harness.

  tests/cluster/cluster.py --bin build/bin [--replicas 3] [--cores 12,13,14]

starts a key pair (sso-keygen), the demo auth server (user "alice",
password "correct horse"), the replicas (one configuration: the same keys,
session secrets and CSRF secrets) and HAProxy with tests/cluster/haproxy.cfg,
the configuration the README shows, its ports replaced by free ones and its
server lines by one per replica. Once HAProxy reports every replica up it
prints one JSON line ({"url", "replicas": [urls], "dir"}) and runs until
SIGINT or SIGTERM.

As a module (tests/integration/cluster_test.py, bench/cluster.py): Cluster
starts and stops the same; Browser is a client that keeps its cookies and
logs in through any address; replicas are stopped, killed, reconfigured and
restarted one at a time.
"""
import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
HAPROXY_CFG = os.path.join(HERE, "haproxy.cfg")
USER, PASSWORD = "alice", "correct horse"
SERVICE = "app.example.com/"
# Every wait is bounded; only a hang reaches this.
TIMEOUT = 30


def _bindable(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return s.getsockname()[1]
    except OSError:
        return None
    finally:
        s.close()


def free_port():
    """A port on 127.0.0.1 that was free a moment ago, for a child to listen on.

    It comes from below the kernel's ephemeral range where it can: a port from
    that range may be taken by any outgoing connection (another test's client)
    before the child binds it. Random, so that tests starting at once rarely
    pick the same one.
    """
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    lowest = 10000
    if low > lowest + 1000:
        for _ in range(50):
            port = _bindable(secrets.randbelow(low - lowest) + lowest)
            if port:
                return port
    return _bindable(0)


def wait_for(what, ready, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.02)


def session_pair():
    """An HMAC key and an AES-256 key, as session_secrets takes them."""
    return [secrets.token_hex(16), secrets.token_hex(16)]


def csrf_secret():
    return secrets.token_hex(32)


class Replica:
    def __init__(self, cluster, index):
        self.cluster = cluster
        self.index = index
        self.name = f"sso{index + 1}"
        self.port = free_port()
        self.core = cluster.cores[index % len(cluster.cores)] if cluster.cores else None
        # Each replica's own copy, so that a rotation can roll out one
        # replica at a time.
        self.session_secrets = list(cluster.session_secrets)
        self.csrf_secrets = list(cluster.csrf_secrets)
        self.process = None
        self.log = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def write_config(self):
        c = self.cluster
        lines = [
            f"secret_key_file: {c.path('secret.key')}",
            f"public_key_file: {c.path('public.key')}",
            "domain: example.com",
            "allowed_services: ['^app\\.example\\.com/$', '^other\\.example\\.com/$']",
            "auth_service: sso",
            "http_server:",
            "  trusted_forwarders: ['127.0.0.1']",
            "session_secrets: " + json.dumps(self.session_secrets),
            "csrf_secret: " + json.dumps(self.csrf_secrets),
        ]
        with open(c.path(f"{self.name}.yml"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.write_config()
        c = self.cluster
        cmd = [os.path.join(c.bin, "sso-server"), "-addr", f"127.0.0.1:{self.port}",
               "-config", c.path(f"{self.name}.yml"), "-auth-socket", c.auth_socket]
        if self.core is not None:
            cmd = ["taskset", "-c", str(self.core)] + cmd
        self.log = open(c.path(f"{self.name}.log"), "a")
        self.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.log)

    def send(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=TIMEOUT):
        """The exit status, once the process has ended."""
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.log.close()

    def stop(self, sig=signal.SIGTERM):
        if self.process and self.process.poll() is None:
            self.send(sig)
            try:
                return self.wait()
            except subprocess.TimeoutExpired:
                self.process.kill()
                return self.wait()
        return self.process.returncode if self.process else None

    def log_text(self):
        with open(self.cluster.path(f"{self.name}.log")) as f:
            return f.read()


class Cluster:
    def __init__(self, bin_dir, replicas=3, cores=None, haproxy_cores=None, auth_cmd=None, state_dir=None,
                 retry_on=True):
        """`auth_cmd(socket_path)` gives the command of another auth server
        (the benchmark's stand-in); without it the demo auth server runs.
        Without `retry_on`, HAProxy retries no request that reached a
        replica (for comparison). A state directory made here is removed by
        close."""
        self.bin = os.path.abspath(bin_dir)
        self.cores = cores or []
        self.haproxy_cores = haproxy_cores
        self.retry_on = retry_on
        self.owns_dir = state_dir is None
        self.dir = state_dir or tempfile.mkdtemp(prefix="sso-cluster.")
        os.makedirs(self.dir, exist_ok=True)
        self.auth_socket = self.path("auth.sock")
        self.port = free_port()
        self.haproxy = self.auth = None
        self.session_secrets = session_pair()
        self.csrf_secrets = [csrf_secret()]
        try:
            self._keys_and_users()
            self._start_auth(auth_cmd)
            self.replicas = [Replica(self, i) for i in range(replicas)]
            for r in self.replicas:
                r.start()
            for r in self.replicas:
                wait_for(f"{r.name} to answer /health", lambda: self.health(r) == 200)
            self._start_haproxy()
            for r in self.replicas:
                self.wait_state(r, "UP")
        except BaseException:
            self.close()
            raise

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def path(self, name):
        return os.path.join(self.dir, name)

    def _keys_and_users(self):
        subprocess.run([os.path.join(self.bin, "sso-keygen"), "-secret-key", self.path("secret.key"),
                        "-public-key", self.path("public.key")], check=True, stdout=subprocess.DEVNULL)
        pw_hash = subprocess.run([os.path.join(self.bin, "sso-demo-auth"), "hash"], input=PASSWORD.encode(),
                                 check=True, capture_output=True).stdout.decode().strip()
        with open(self.path("users.yml"), "w") as f:
            f.write(f'users:\n  - name: {USER}\n    password_hash: "{pw_hash}"\n    groups: [users]\n')

    def _start_auth(self, auth_cmd):
        cmd = auth_cmd(self.auth_socket) if auth_cmd else [
            os.path.join(self.bin, "sso-demo-auth"), "-socket", self.auth_socket, "-users", self.path("users.yml")]
        self.auth_log = open(self.path("auth.log"), "w")
        self.auth = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=self.auth_log)
        wait_for("the auth server's socket", lambda: os.path.exists(self.auth_socket) or self.auth.poll() is not None)
        if self.auth.poll() is not None:
            raise RuntimeError(f"the auth server exited: {self.auth.returncode}")

    def haproxy_config(self):
        """haproxy.cfg with this cluster's ports and one server line per replica."""
        with open(HAPROXY_CFG) as f:
            text = f.read()
        text = text.replace("bind 127.0.0.1:8080", f"bind 127.0.0.1:{self.port}")
        servers = "".join(f"    server {r.name} 127.0.0.1:{r.port}\n" for r in self.replicas)
        text, n = re.subn(r"(    server sso\d+ 127\.0\.0\.1:\d+\n)+", servers, text)
        if n != 1:
            raise RuntimeError("haproxy.cfg: no block of server lines")
        if not self.retry_on:
            text, n = re.subn(r"\n    retry-on [^\n]*", "\n    retry-on none", text)
            if n != 1:
                raise RuntimeError("haproxy.cfg: no retry-on line")
        return text

    def _start_haproxy(self):
        with open(self.path("haproxy.cfg"), "w") as f:
            f.write(self.haproxy_config())
        # The harness's own additions: a stats socket to read the replicas'
        # states from, and threads pinned to their cores.
        extra = f"global\n    stats socket {self.path('haproxy.sock')} mode 600 level admin\n"
        if self.haproxy_cores:
            extra += f"    nbthread {len(self.haproxy_cores)}\n"
            extra += "".join(f"    cpu-map 1/{i + 1} {core}\n" for i, core in enumerate(self.haproxy_cores))
        else:
            extra += "    nbthread 2\n"
        with open(self.path("harness.cfg"), "w") as f:
            f.write(extra)
        self.haproxy_log = open(self.path("haproxy.log"), "w")
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", self.path("haproxy.cfg"), "-f", self.path("harness.cfg")],
                                        stdout=self.haproxy_log, stderr=subprocess.STDOUT)
        wait_for("HAProxy's stats socket", lambda: self._stats_answer() or self.haproxy.poll() is not None)
        if self.haproxy.poll() is not None:
            raise RuntimeError(f"haproxy exited: {open(self.path('haproxy.log')).read()}")

    def _stats_answer(self):
        try:
            return bool(self.haproxy_command("show info"))
        except OSError:  # not there yet, or not yet listening
            return False

    def haproxy_command(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.path("haproxy.sock"))
            s.sendall(command.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def stats(self):
        """{replica name: HAProxy's "show stat" row for it}: "status" ("UP",
        "DOWN", "UP 1/2", ...), "econ" (connections that failed), "wretr"
        (retries), "chkdown" (times its check took it out), ..."""
        lines = self.haproxy_command("show stat").splitlines()
        header = lines[0].lstrip("# ").split(",")
        out = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "sso_replicas" and row.get("svname", "").startswith("sso"):
                out[row["svname"]] = row
        return out

    def states(self):
        return {name: row["status"] for name, row in self.stats().items()}

    def wait_state(self, replica, state, timeout=TIMEOUT):
        wait_for(f"HAProxy to see {replica.name} {state}", lambda: self.states().get(replica.name) == state, timeout)

    def health(self, replica):
        try:
            c = http.client.HTTPConnection("127.0.0.1", replica.port, timeout=5)
            c.request("GET", "/health")
            status = c.getresponse().status
            c.close()
            return status
        except OSError:
            return None

    def restart(self, replica, sig=signal.SIGTERM):
        """Stops `replica` with `sig`, starts it again (with its current
        secrets) and waits until HAProxy has it in rotation; the exit status."""
        status = replica.stop(sig)
        replica.start()
        # After a kill HAProxy may not have seen it down yet: the new process
        # answers first.
        wait_for(f"{replica.name} to answer /health", lambda: self.health(replica) == 200)
        self.wait_state(replica, "UP")
        return status

    def close(self):
        for r in getattr(self, "replicas", []):
            r.stop()
        for p in (self.haproxy, self.auth):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in ("haproxy_log", "auth_log"):
            if hasattr(self, f):
                getattr(self, f).close()
        if self.owns_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Browser:
    """A browser's cookies and one kept-alive connection per address."""

    def __init__(self, url):
        self.url = url
        self.cookies = {}
        self.conns = {}

    def request(self, method, target, body=None, url=None):
        """(status, headers, body) of one exchange; raises on a failed or
        torn one (http.client reads the whole body or fails)."""
        url = url or self.url
        parsed = urllib.parse.urlsplit(url)
        headers = {"Host": "login.example.com"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn = self.conns.get(url)
        if conn is None:
            conn = self.conns[url] = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=TIMEOUT)
        try:
            conn.request(method, target, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        except BaseException:
            conn.close()
            del self.conns[url]
            raise
        if resp.getheader("Connection", "").lower() == "close" or resp.will_close:
            conn.close()
            del self.conns[url]
        for name, value in resp.getheaders():
            if name.lower() == "set-cookie":
                pair, _, attrs = value.partition(";")
                k, _, v = pair.strip().partition("=")
                if "max-age=0" in attrs.lower().replace(" ", "") or not v:
                    self.cookies.pop(k, None)
                else:
                    self.cookies[k] = v
        return resp.status, resp, data.decode("utf-8", "replace")

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns.clear()

    @staticmethod
    def csrf_token(page):
        m = re.search(r'name="csrf_token" value="([^"]+)"', page)
        if not m:
            raise ValueError("no CSRF field on the page")
        return m.group(1)

    def login(self, url=None, password=PASSWORD):
        """The password login of the demo user; the status of the POST."""
        status, _, page = self.request("GET", "/login?r=%2F", url=url)
        if status != 200:
            raise RuntimeError(f"login page: {status}")
        form = urllib.parse.urlencode({"username": USER, "password": password,
                                       "csrf_token": self.csrf_token(page)})
        status, _, _ = self.request("POST", "/login", form, url=url)
        return status

    def ticket(self, url=None, nonce="n1"):
        """(status, ticket or None) of the home page for the demo service."""
        target = "/?" + urllib.parse.urlencode({"s": SERVICE, "d": "https://app.example.com/page", "n": nonce})
        status, resp, _ = self.request("GET", target, url=url)
        location = resp.getheader("Location", "")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
        if status == 302 and location.startswith("https://app.example.com/sso_login?"):
            return status, query.get("t", [None])[0]
        return status, None

    def logged_in(self, url=None):
        """True when the home page issues a ticket rather than asking for a login."""
        return self.ticket(url)[1] is not None

    def logout(self, url=None):
        """The status of the logout form's POST, after its confirmation page."""
        status, _, page = self.request("GET", "/logout", url=url)
        if status != 200:
            return status
        status, _, _ = self.request("POST", "/logout", urllib.parse.urlencode({"csrf_token": self.csrf_token(page)}),
                                    url=url)
        return status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/bin", help="directory of the built programs")
    ap.add_argument("--replicas", type=int, default=3)
    ap.add_argument("--cores", default="", help="comma-separated cores, one per replica in turn")
    ap.add_argument("--haproxy-cores", default="", help="comma-separated cores for HAProxy's threads")
    ap.add_argument("--dir", help="state directory (default: a new temporary one, removed at the end)")
    args = ap.parse_args()
    if not shutil.which("haproxy"):
        sys.exit("haproxy is not installed (scripts/bootstrap installs it)")
    cores = [int(c) for c in args.cores.split(",") if c]
    haproxy_cores = [int(c) for c in args.haproxy_cores.split(",") if c]
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    with Cluster(args.bin, args.replicas, cores, haproxy_cores, state_dir=args.dir) as c:
        print(json.dumps({"url": c.url, "replicas": [r.url for r in c.replicas], "dir": c.dir}), flush=True)
        while not stop:
            time.sleep(0.2)


if __name__ == "__main__":
    main()
