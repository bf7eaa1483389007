#!/usr/bin/env python3
"""The runtime's figures: what waiting for backends costs the rest of the server.

  python3 bench/runtime.py [--bin build-release/bin] [logins held cpu instructions]

One sso-server on --server-cores (12,13: two loop threads), through the
cluster harness of tests/cluster/ (its configuration and keys; requests go
to the server directly, not through HAProxy), wrk on --client-cores (10,11),
the "/health" probe on --probe-core (9), the auth server on --auth-core (14).

- `logins`: wrk posts password logins (`--conns` 64, `--duration` 10 s)
  against bench/auth_standin answering each after 100 µs, while a probe on
  one connection asks for "/health" (p50, p99); logins/s and the server's
  CPU per login. Then tickets (the home page with a session, 302 with a
  ticket) with a new nonce in every request, CPU per ticket, with the probe
  beside it.
- `held`: an auth server that takes every attempt and answers none;
  static files and tickets are measured (requests/s, p99) before and while
  `--held` (1,000) logins wait on it, each on its own connection, and the
  server's RSS growth per held login. The ratio loaded/unloaded is the
  figure (goal >= 80%).

- `cpu`: tickets (a new nonce each), "/health" and password logins (the
  stand-in answering after 100 µs), each with wrk for `--duration` s on
  its own after a 2 s warm-up: the server's user and system CPU per
  request (from /proc) and its system calls per request (perf stat, when
  perf may count them); one server core, the first of --server-cores.
- `instructions`: the server runs under callgrind (valgrind's instruction
  counter, repeatable where CPU time on a shared host is not); after a
  warm-up, `--requests` (2,000) each of "/health", tickets with a new nonce
  and password logins (the stand-in answering at once) go one after
  another on one connection, and the instructions the server executed
  (every thread) are divided by the requests: "instructions_per_NAME".

Each line is "name value".
"""
import http.client
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "cluster"))
import cluster  # noqa: E402

SILENT_AUTH = textwrap.dedent("""
    import os, socket, sys
    path = sys.argv[1]
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(4096)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)  # read nothing more, answer nothing
""")


# The harness's configuration, with a device cookie key as a deployment
# has (without one every login logs that it cannot set the cookie).
_write_config = cluster.Replica.write_config


# --csrf-secret-as-string: a server built before csrf_secret took a list
# (an older build to compare with) reads the first secret as a plain string.
CSRF_SECRET_AS_STRING = False


def write_config_with_device_key(replica):
    _write_config(replica)
    path = replica.cluster.path(f"{replica.name}.yml")
    if CSRF_SECRET_AS_STRING:
        with open(path) as f:
            lines = [f"csrf_secret: {json.dumps(replica.csrf_secrets[0])}" if line.startswith("csrf_secret:")
                     else line for line in f.read().splitlines()]
        write(path, "\n".join(lines) + "\n")
    with open(path, "a") as f:
        f.write("device_manager:\n  auth_key: " + "ab" * 32 + "\n")


cluster.Replica.write_config = write_config_with_device_key


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def millis(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def parse_wrk(out):
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    lat = {}
    for pct in ("50", "99"):
        m = re.search(r"\s%s(?:\.000)?%%\s+([\d.]+(?:us|ms|s))" % pct, out)
        if m:
            lat[pct] = millis(m.group(1))
    return {"rps": rps, "requests": requests, "bad": int(bad.group(1)) if bad else 0, "p50": lat.get("50"),
            "p99": lat.get("99")}


def wrk_cmd(args, cores, conns, url, extra, duration=None):
    threads = len(cores.split(","))
    return ["taskset", "-c", cores, "wrk", f"-t{threads}", f"-c{conns}", f"-d{duration or args.duration}s",
            "--latency"] + extra + [url]


def run_with_probe(args, replica, url, extra):
    """wrk at `url`, with the "/health" probe on one connection beside it."""
    pid = replica.process.pid
    probe = subprocess.Popen(wrk_cmd(args, args.probe_core, 1, replica.url + "/health", []), stdout=subprocess.PIPE,
                             text=True)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    out = subprocess.run(wrk_cmd(args, args.client_cores, args.conns, url, extra), check=True, capture_output=True,
                         text=True).stdout
    elapsed = time.monotonic() - t0
    cpu = cpu_seconds(pid) - cpu0
    probe_out = probe.communicate()[0]
    main, health = parse_wrk(out), parse_wrk(probe_out)
    main["cpu_us"] = 1e6 * cpu / max(main["requests"] + health["requests"], 1)
    main["cpu_percent"] = 100 * cpu / elapsed
    return main, health


def login_form(replica):
    """A password POST as wrk sends it: the form and cookies of a fresh login page."""
    fresh = cluster.Browser(replica.url)
    _, _, page = fresh.request("GET", "/login?r=%2F")
    form = urllib.parse.urlencode({"username": cluster.USER, "password": cluster.PASSWORD,
                                   "csrf_token": cluster.Browser.csrf_token(page)})
    cookie = "; ".join(f"{k}={v}" for k, v in fresh.cookies.items())
    fresh.close()
    return form, cookie


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def ticket_script(d):
    # A new nonce in every request, so that no two tickets are the same bytes.
    return write(os.path.join(d, "tickets.lua"), textwrap.dedent("""
        local n = 0
        request = function()
          n = n + 1
          return wrk.format("GET", "/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2Fpage&n=" .. n)
        end
    """))


def session_cookie(replica):
    b = cluster.Browser(replica.url)
    if b.login(url=replica.url) != 302:
        sys.exit("login failed")
    cookie = "; ".join(f"{k}={v}" for k, v in b.cookies.items())
    b.close()
    return cookie


def mode_logins(args):
    standin = lambda sock: ["taskset", "-c", args.auth_core, os.path.join(args.bin, "auth_standin"), sock, "100"]
    with cluster.Cluster(args.bin, 1, [args.server_cores], args.haproxy_cores.split(","), auth_cmd=standin) as c:
        r = c.replicas[0]
        form, cookie = login_form(r)
        script = write(os.path.join(c.dir, "login.lua"),
                       'wrk.method = "POST"\n'
                       f'wrk.body = "{form}"\n'
                       'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                       f'wrk.headers["Cookie"] = "{cookie}"\n')
        logins, health = run_with_probe(args, r, r.url + "/login", ["-s", script])
        print(f"logins_per_s {logins['rps']:.0f}")
        print(f"logins_not_302 {logins['bad']}")
        print(f"logins_cpu_us_per_request {logins['cpu_us']:.1f} (server cpu {logins['cpu_percent']:.0f}%)")
        # The CPU figure divides by logins and probe requests together: the
        # probe's rate says how many of them were cheap "/health" answers.
        print(f"logins_health_per_s {health['rps']:.0f}")
        print(f"logins_health_p50_ms {health['p50']:.3f}")
        print(f"logins_health_p99_ms {health['p99']:.3f}")
        auth = session_cookie(r)
        tickets, health = run_with_probe(args, r, r.url + "/", ["-s", ticket_script(c.dir), "-H", f"Cookie: {auth}"])
        print(f"tickets_new_nonce_per_s {tickets['rps']:.0f}")
        print(f"tickets_new_nonce_not_302 {tickets['bad']}")
        print(f"tickets_new_nonce_cpu_us_per_request {tickets['cpu_us']:.1f} (server cpu {tickets['cpu_percent']:.0f}%)")
        print(f"tickets_health_per_s {health['rps']:.0f}")
        print(f"tickets_health_p99_ms {health['p99']:.3f}")


def measure_routes(args, r, auth, d, label):
    out = {}
    for name, url, extra in (("static", r.url + "/static/css/signin.css", []),
                             ("tickets", r.url + "/", ["-s", ticket_script(d), "-H", f"Cookie: {auth}"])):
        res = parse_wrk(subprocess.run(wrk_cmd(args, args.client_cores, args.conns, url, extra), check=True,
                                       capture_output=True, text=True).stdout)
        out[name] = res
        print(f"held_{label}_{name}_per_s {res['rps']:.0f} p99_ms {res['p99']:.3f} not_2xx_3xx {res['bad']}")
    return out


def inflight(r):
    b = cluster.Browser(r.url)
    _, _, text = b.request("GET", "/metrics")
    b.close()
    m = re.search(r"\nhttp_requests_inflight (\d+)\n", text)
    return int(m.group(1)) if m else -1


def mode_held(args):
    d = tempfile.mkdtemp(prefix="sso-runtime.")
    silent = write(os.path.join(d, "silent_auth.py"), SILENT_AUTH)
    auth_cmd = lambda sock: ["taskset", "-c", args.auth_core, sys.executable, silent, sock]
    # The harness's demo auth server answers the one login that gives the
    # ticket path its session; then the silent one takes its socket.
    with cluster.Cluster(args.bin, 1, [args.server_cores], args.haproxy_cores.split(",")) as c:
        r = c.replicas[0]
        auth = session_cookie(r)
        # The silent auth server takes the socket's place.
        c.auth.terminate()
        c.auth.wait()
        if os.path.exists(c.auth_socket):
            os.unlink(c.auth_socket)
        c.auth = subprocess.Popen(auth_cmd(c.auth_socket))
        cluster.wait_for("the silent auth server", lambda: os.path.exists(c.auth_socket))
        form, cookie = login_form(r)
        before = measure_routes(args, r, auth, c.dir, "unloaded")
        rss0 = rss_kib(r.process.pid)
        post = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                f"Cookie: {cookie}\r\nContent-Length: {len(form)}\r\n\r\n{form}").encode()
        held = []
        for _ in range(args.held):
            s = socket.create_connection(("127.0.0.1", r.port))
            s.sendall(post)
            held.append(s)
        cluster.wait_for("every login to be held", lambda: inflight(r) >= args.held, timeout=60)
        rss1 = rss_kib(r.process.pid)
        print(f"held_logins {inflight(r)}")
        print(f"held_rss_kib_before {rss0} with_held {rss1} per_held_login_kib {(rss1 - rss0) / args.held:.1f}")
        during = measure_routes(args, r, auth, c.dir, "with_held")
        for name in ("static", "tickets"):
            print(f"held_{name}_ratio_loaded_to_unloaded {during[name]['rps'] / before[name]['rps']:.2f}")
        for s in held:
            s.close()
        cluster.wait_for("the held logins to end", lambda: inflight(r) == 0, timeout=60)
        print(f"held_rss_kib_after_close {rss_kib(r.process.pid)}")


def mode_cpu(args):
    standin = lambda sock: ["taskset", "-c", args.auth_core, os.path.join(args.bin, "auth_standin"), sock, "100"]
    with cluster.Cluster(args.bin, 1, [args.server_cores.split(",")[0]], args.haproxy_cores.split(","),
                         auth_cmd=standin) as c:
        r = c.replicas[0]
        # HAProxy's health checks would be counted with the requests.
        c.haproxy.terminate()
        c.haproxy.wait()
        auth = session_cookie(r)
        form, cookie = login_form(r)
        login = write(os.path.join(c.dir, "login.lua"),
                      'wrk.method = "POST"\n' f'wrk.body = "{form}"\n'
                      'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                      f'wrk.headers["Cookie"] = "{cookie}"\n')
        pid = r.process.pid
        hz = os.sysconf("SC_CLK_TCK")
        for name, url, extra in (("ticket", r.url + "/", ["-s", ticket_script(c.dir), "-H", f"Cookie: {auth}"]),
                                 ("health", r.url + "/health", []),
                                 ("login", r.url + "/login", ["-s", login])):
            subprocess.run(wrk_cmd(args, args.client_cores, args.conns, url, extra, duration=2), capture_output=True)
            counts = os.path.join(c.dir, "perf.txt")
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "-o",
                                     counts], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.2)
            before = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            out = subprocess.run(wrk_cmd(args, args.client_cores, args.conns, url, extra), check=True,
                                 capture_output=True, text=True).stdout
            after = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            perf.send_signal(2)
            perf.wait()
            n = parse_wrk(out)["requests"]
            user = (int(after[11]) - int(before[11])) / hz * 1e6 / n
            system = (int(after[12]) - int(before[12])) / hz * 1e6 / n
            syscalls = "-"
            if os.path.exists(counts):
                for line in open(counts):
                    f = line.split(",")
                    if len(f) > 2 and f[2] == "raw_syscalls:sys_enter" and f[0].isdigit():
                        syscalls = f"{int(f[0]) / n:.2f}"
            print(f"cpu_{name} requests {n} user_us {user:.1f} system_us {system:.1f} syscalls {syscalls}")


def start_under_callgrind(replica):
    """Replica.start with the server run by callgrind, collecting nothing
    until the first phase starts (callgrind_control -i on)."""
    replica.write_config()
    c = replica.cluster
    replica.callgrind_out = c.path("callgrind.out")
    cmd = ["taskset", "-c", str(replica.core), "valgrind", "--tool=callgrind", "--instr-atstart=no",
           f"--callgrind-out-file={replica.callgrind_out}", os.path.join(c.bin, "sso-server"),
           "-addr", f"127.0.0.1:{replica.port}", "-config", c.path(f"{replica.name}.yml"), "-auth-socket",
           c.auth_socket]
    replica.log = open(c.path(f"{replica.name}.log"), "a")
    replica.process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=replica.log)


def callgrind_instructions(replica, run, keep=None):
    """The instructions the server executed while `run()` ran; the
    profile is copied to `keep` when given (for callgrind_annotate)."""
    pid = str(replica.process.pid)
    ctl = lambda *a: subprocess.run(["callgrind_control", *a, pid], check=True, capture_output=True)
    ctl("-z")
    ctl("-i", "on")
    run()
    ctl("-i", "off")
    ctl("-d")
    dumps = sorted((f for f in os.listdir(os.path.dirname(replica.callgrind_out)) if f.startswith("callgrind.out")),
                   key=lambda f: os.path.getmtime(os.path.join(os.path.dirname(replica.callgrind_out), f)))
    total = 0
    dump = os.path.join(os.path.dirname(replica.callgrind_out), dumps[-1])
    if keep:
        shutil.copy(dump, keep)
    with open(dump) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return total


def mode_instructions(args):
    standin = lambda sock: ["taskset", "-c", args.auth_core, os.path.join(args.bin, "auth_standin"), sock, "0"]
    cluster.Replica.start = start_under_callgrind
    with cluster.Cluster(args.bin, 1, [args.server_cores.split(",")[0]], args.haproxy_cores.split(","),
                         auth_cmd=standin) as c:
        r = c.replicas[0]
        # HAProxy's health checks would be counted with the phases.
        c.haproxy.terminate()
        c.haproxy.wait()
        form, login_cookie = login_form(r)
        auth = session_cookie(r)
        conn = http.client.HTTPConnection("127.0.0.1", r.port, timeout=60)
        nonce = [0]

        def ask(method, target, cookie, body=None, want=200):
            headers = {"Host": "login.example.com", "Cookie": cookie}
            if body:
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, target, body=body, headers=headers)
            resp = conn.getresponse()
            resp.read()
            if resp.status != want:
                sys.exit(f"{method} {target} answered {resp.status}")

        def ticket():
            nonce[0] += 1
            ask("GET", f"/?s=app.example.com%2F&d=https%3A%2F%2Fapp.example.com%2Fpage&n={nonce[0]}", auth, want=302)

        phases = (("health", lambda: ask("GET", "/health", "")),
                  ("ticket", ticket),
                  ("login", lambda: ask("POST", "/login", login_cookie, form, want=302)))
        for name, one in phases:
            for _ in range(100):
                one()
            keep = os.path.join(args.keep_profiles, f"{name}.callgrind") if args.keep_profiles else None
            total = callgrind_instructions(r, lambda: [one() for _ in range(args.requests)], keep)
            print(f"instructions_per_{name} {total / args.requests:.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modes", nargs="*", default=["logins", "held"])
    ap.add_argument("--bin", default="build-release/bin")
    ap.add_argument("--server-cores", default="12,13")
    ap.add_argument("--client-cores", default="10,11")
    ap.add_argument("--probe-core", default="9")
    ap.add_argument("--auth-core", default="14")
    ap.add_argument("--haproxy-cores", default="8")
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--held", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=2000, help="requests per phase of `instructions`")
    ap.add_argument("--keep-profiles", help="a directory for the callgrind profile of each phase of `instructions`")
    ap.add_argument("--csrf-secret-as-string", action="store_true",
                    help="write csrf_secret as one string, for a server built before it took a list")
    args = ap.parse_args()
    global CSRF_SECRET_AS_STRING
    CSRF_SECRET_AS_STRING = args.csrf_secret_as_string
    for m in args.modes:
        {"logins": mode_logins, "held": mode_held, "cpu": mode_cpu, "instructions": mode_instructions}[m](args)


if __name__ == "__main__":
    main()
