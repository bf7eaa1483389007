#!/usr/bin/env python3
"""Replicas behind HAProxy (tests/cluster/), the auth stand-in behind them.

  bench/cluster.py [--bin build-release/bin] [scale kill rolling rotation]

Modes (default: all of them, in this order):
  scale     wrk through HAProxy: tickets/s (the home page answering 302 with a
            fresh ticket for one logged-in cookie) and logins/s (a password
            POST, answered by bench/auth_standin after 100 µs) with 1, 2 and 3
            replicas, each on one core; the ratios to one replica. The
            replicas' own counters ("http_requests_total", code 302) confirm
            that every answer was a ticket or a login.
  kill      --browsers browsers through HAProxy for --seconds: three in four
            logged in first and then asking for tickets, the others logging
            in again and again with fresh cookies; at the
            middle one replica gets SIGKILL and is started again. Failed
            requests (torn, refused, or answered other than 302), with
            HAProxy's retries as configured and, for comparison, without them
            ("retry-on none"); sessions lost (browsers no longer logged in
            through some replica afterwards).
  rolling   the same load; each replica in turn gets SIGTERM, is started
            again and waited for until HAProxy has it up: failed requests.
  rotation  the same load; new session and CSRF secrets rolled out one
            replica at a time in the documented order (added second, then
            moved first): failed requests, browsers logged out.
  rotation_one_step  (not in the default run) the same with the new
            secrets put first in one roll-out, the order the README warns
            against, for comparison.
Prints one "name value" line per figure; --awake keeps the cores used from
idling (busy loops at SCHED_IDLE). Cores: replicas --replica-cores
(12,13,14), HAProxy --haproxy-cores (9,10), the auth stand-in --auth-core
(11), wrk and this client --client-cores (7,8). Loopback only; every run is
bounded in time.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "cluster"))
import cluster  # noqa: E402

TICKET_TARGET = "/?" + urllib.parse.urlencode({"s": cluster.SERVICE, "d": "https://app.example.com/page", "n": "n1"})


def cores(text):
    return [int(c) for c in text.split(",") if c]


def start(args, replicas, retry_on=True):
    auth = lambda sock: ["taskset", "-c", str(args.auth_core), os.path.join(args.bin, "auth_standin"), sock, "100"]
    return cluster.Cluster(args.bin, replicas, cores(args.replica_cores)[:replicas], cores(args.haproxy_cores),
                           auth_cmd=auth, retry_on=retry_on)


def counted_302(c, method):
    """Replies with status 302 to `method` requests, summed over the replicas."""
    total = 0
    for r in c.replicas:
        b = cluster.Browser(r.url)
        _, _, text = b.request("GET", "/metrics")
        b.close()
        m = re.search(r'http_requests_total\{code="302",handler="all",method="%s"\} (\d+)' % method, text)
        total += int(m.group(1)) if m else 0
    return total


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def steal_ticks(core_list):
    """Steal ticks of the cores: time the host ran something else."""
    want = {f"cpu{c}" for c in core_list}
    with open("/proc/stat") as f:
        return sum(int(line.split()[8]) for line in f if line.split()[0] in want)


def wrk(args, url, extra):
    threads = len(cores(args.client_cores))
    out = subprocess.run(["taskset", "-c", args.client_cores, "wrk", f"-t{threads}", f"-c{args.conns}",
                          f"-d{args.duration}s"] + extra + [url], check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return rps, requests, int(bad.group(1)) if bad else 0, errors.group(1) if errors else "none"


def mode_scale(args):
    results = {}
    for n in (1, 2, 3):
        with start(args, n) as c:
            b = cluster.Browser(c.url)
            if b.login() != 302:
                sys.exit("login failed")
            auth_cookie = "; ".join(f"{k}={v}" for k, v in b.cookies.items())
            # A login's POST, from a fresh browser's form page.
            fresh = cluster.Browser(c.url)
            _, _, page = fresh.request("GET", "/login?r=%2F")
            form = urllib.parse.urlencode({"username": cluster.USER, "password": cluster.PASSWORD,
                                           "csrf_token": cluster.Browser.csrf_token(page)})
            login_cookie = "; ".join(f"{k}={v}" for k, v in fresh.cookies.items())
            script = os.path.join(c.dir, "login.lua")
            with open(script, "w") as f:
                f.write('wrk.method = "POST"\n'
                        f'wrk.body = "{form}"\n'
                        'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                        f'wrk.headers["Cookie"] = "{login_cookie}"\n')
            for name, target, method, extra in (("tickets", TICKET_TARGET, "get", ["-H", f"Cookie: {auth_cookie}"]),
                                                ("logins", "/login", "post", ["-s", script])):
                before = counted_302(c, method)
                pids = [r.process.pid for r in c.replicas] + [c.haproxy.pid]
                replica_cores = cores(args.replica_cores)[:n]
                steal_before = steal_ticks(replica_cores)
                cpu_before, began = [cpu_seconds(p) for p in pids], time.monotonic()
                rps, requests, bad, errors = wrk(args, c.url + target, extra)
                elapsed = time.monotonic() - began
                cpu = [100 * (cpu_seconds(p) - b) / elapsed for p, b in zip(pids, cpu_before)]
                steal = 100 * (steal_ticks(replica_cores) - steal_before) / os.sysconf("SC_CLK_TCK") / elapsed / n
                answered = counted_302(c, method) - before
                results[(name, n)] = rps
                print(f"scale_{name}_per_s_{n}_replicas {rps:.0f}")
                print(f"scale_{name}_{n}_replicas_not_302 {bad} socket_errors {errors} "
                      f"counted_302 {answered} of {requests}")
                print(f"scale_{name}_{n}_replicas_cpu_percent replicas "
                      + " ".join(f"{x:.0f}" for x in cpu[:-1]) + f" haproxy {cpu[-1]:.0f}"
                      + f" steal_on_replica_cores {steal:.0f}")
                # Replica CPU per answer: flat from 1 to 3 replicas when
                # they share nothing, whatever limits the rate.
                print(f"scale_{name}_{n}_replicas_cpu_us_per_request {sum(cpu[:-1]) / 100 * 1e6 / rps:.1f}")
            b.close()
            fresh.close()
    for name in ("tickets", "logins"):
        for n in (2, 3):
            print(f"scale_{name}_ratio_{n}_to_1 {results[(name, n)] / results[(name, 1)]:.2f}")


class Load:
    """Browsers through HAProxy: three in four logged in once at the start
    and then asking for tickets in a loop (their sessions must outlive
    everything), the others logging in again and again, each time with
    fresh cookies. Failures are counted with their kind."""

    def __init__(self, c, browsers):
        self.c = c
        self.keepers = [cluster.Browser(c.url) for _ in range(browsers - browsers // 4)]
        self.loggers = [cluster.Browser(c.url) for _ in range(browsers // 4)]
        for b in self.keepers:
            if b.login() != 302:
                sys.exit("login failed")
        self.requests = 0
        self.failures = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(b, False)) for b in self.keepers]
        self.threads += [threading.Thread(target=self.run, args=(b, True)) for b in self.loggers]

    def run(self, b, logs_in):
        while not self.stop.is_set():
            try:
                if logs_in:
                    b.cookies.clear()
                    status = b.login()
                    kind = None if status == 302 else f"login {status}"
                else:
                    status, ticket = b.ticket()
                    # 302 without a ticket: sent to log in, the session gone.
                    kind = None if ticket else f"ticket {status}"
            except Exception as e:  # torn, refused, timed out
                kind = type(e).__name__
            with self.lock:
                self.requests += 1
                if kind:
                    self.failures[kind] = self.failures.get(kind, 0) + 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(cluster.TIMEOUT)

    def logged_out(self):
        """Browsers logged in at the start that some replica no longer
        takes for logged in."""
        return sum(1 for b in self.keepers if not all(b.logged_in(url=r.url) for r in self.c.replicas))

    def report(self, name):
        failed = sum(self.failures.values())
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.failures.items())) or "none"
        print(f"{name}_requests {self.requests}")
        print(f"{name}_failed {failed} ({kinds})")
        print(f"{name}_sessions_lost {self.logged_out()} of {len(self.keepers)}")
        stats = self.c.stats()
        print(f"{name}_haproxy " + " ".join(
            f"{n}: econ {row['econ']} eresp {row['eresp']} retries {row['wretr']} redispatches {row['wredis']} "
            f"checked_down {row['chkdown']};" for n, row in sorted(stats.items())))


def mode_kill(args):
    for retry_on, name in ((True, "kill"), (False, "kill_no_retries")):
        with start(args, 3, retry_on) as c:
            victim = c.replicas[1]
            with Load(c, args.browsers) as load:
                time.sleep(args.seconds / 2)
                killed_at = time.monotonic()
                c.restart(victim, signal.SIGKILL)
                print(f"{name}_back_up_after_s {time.monotonic() - killed_at:.2f}")
                time.sleep(max(0.0, args.seconds / 2 - (time.monotonic() - killed_at)))
            load.report(name)


def mode_rolling(args):
    with start(args, 3) as c:
        with Load(c, args.browsers) as load:
            began = time.monotonic()
            time.sleep(2)
            for r in c.replicas:
                status = c.restart(r)
                if status != 0:
                    print(f"rolling_{r.name}_exit_status {status}")
            print(f"rolling_restart_s {time.monotonic() - began - 2:.2f}")
            time.sleep(2)
        load.report("rolling")


def rotate(args, name, steps):
    """Rolls each of `steps` (lists of the new and old secrets) out to one
    replica after another, under load."""
    with start(args, 3) as c:
        old, new = (list(c.session_secrets), list(c.csrf_secrets)), (cluster.session_pair(), [cluster.csrf_secret()])
        with Load(c, args.browsers) as load:
            time.sleep(2)
            for step, order in enumerate(steps, 1):
                for r in c.replicas:
                    pick = [new if which == "new" else old for which in order]
                    r.session_secrets = [s for p in pick for s in p[0]]
                    r.csrf_secrets = [s for p in pick for s in p[1]]
                    status = c.restart(r)
                    if status != 0:
                        print(f"{name}_step{step}_{r.name}_exit_status {status}")
            time.sleep(2)
        load.report(name)


def mode_rotation(args):
    rotate(args, "rotation", [("old", "new"), ("new", "old")])


def mode_rotation_one_step(args):
    """The order the README warns against, for comparison: the new secrets
    put first at once."""
    rotate(args, "rotation_one_step", [("new", "old")])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("modes", nargs="*", default=["scale", "kill", "rolling", "rotation"])
    ap.add_argument("--bin", default="build-release/bin")
    ap.add_argument("--replica-cores", default="12,13,14")
    ap.add_argument("--haproxy-cores", default="9,10")
    ap.add_argument("--auth-core", type=int, default=11)
    ap.add_argument("--client-cores", default="7,8")
    ap.add_argument("--duration", type=int, default=10, help="seconds of each wrk run (scale)")
    ap.add_argument("--conns", type=int, default=128, help="wrk connections (scale)")
    ap.add_argument("--awake", action="store_true",
                    help="keep every core used here from idling with busy loops at SCHED_IDLE, as "
                         "(on a shared VM an idle core waits for the host when woken)")
    ap.add_argument("--browsers", type=int, default=32, help="browsers of the load (kill, rolling, rotation)")
    ap.add_argument("--seconds", type=int, default=30, help="length of the kill run")
    args = ap.parse_args()
    os.sched_setaffinity(0, cores(args.client_cores))
    spinners = []
    if args.awake:
        used = set(cores(args.replica_cores) + cores(args.haproxy_cores) + cores(args.client_cores) + [args.auth_core])
        spinners = [subprocess.Popen(["chrt", "--idle", "0", "taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
                    for core in sorted(used)]
    try:
        run_modes(args)
    finally:
        for p in spinners:
            p.kill()
            p.wait()


def run_modes(args):
    for m in args.modes:
        {"scale": mode_scale, "kill": mode_kill, "rolling": mode_rolling, "rotation": mode_rotation,
         "rotation_one_step": mode_rotation_one_step}[m](args)


if __name__ == "__main__":
    main()
