#!/usr/bin/env python3
"""Three sso-server replicas behind HAProxy (tests/cluster/): a browser's
session works through any replica, and a replica stopped with SIGTERM under
load loses no request.

  tests/integration/cluster_test.py --bin build/bin

Exits 77 (ctest's skip) when HAProxy is not installed.
"""
import argparse
import os
import shutil
import signal
import sys
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
import cluster  # noqa: E402

BIN = "build/bin"


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = cluster.Cluster(BIN, replicas=3)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def replica_log(self, r):
        return f"\n{r.name}'s log:\n{r.log_text()}"

    def test_readme_shows_the_tested_haproxy_configuration(self):
        with open(cluster.HAPROXY_CFG) as f:
            block = "".join("    " + line if line.strip() else line for line in f)
        with open(os.path.join(ROOT, "README.md")) as f:
            self.assertTrue(block in f.read(), "README's HAProxy configuration differs from tests/cluster/haproxy.cfg")

    def test_a_session_works_through_every_replica(self):
        replicas = self.cluster.replicas
        for i, first in enumerate(replicas):
            others = replicas[i + 1:] + replicas[:i]
            with self.subTest(logged_in_at=first.name):
                b = cluster.Browser(self.cluster.url)
                self.assertEqual(b.login(url=first.url), 302, self.replica_log(first))
                for r in others:
                    status, ticket = b.ticket(url=r.url)
                    self.assertEqual(status, 302, r.name)
                    self.assertTrue(ticket, r.name)
                # Logged out through the next replica, and then out at every one.
                self.assertEqual(b.logout(url=others[0].url), 200, others[0].name)
                for r in replicas:
                    self.assertFalse(b.logged_in(url=r.url), r.name)
                b.close()

    def test_sigterm_under_load_loses_no_request(self):
        c = self.cluster
        victim = c.replicas[1]
        browsers = [cluster.Browser(c.url) for _ in range(8)]
        for b in browsers:
            self.assertEqual(b.login(), 302)
        failures, counts, lock = [], [0] * len(browsers), threading.Lock()
        stop = threading.Event()

        def through_haproxy(i, b):
            # Tickets, with a fresh login every tenth request.
            while not stop.is_set():
                try:
                    if counts[i] % 10 == 9:
                        ok = b.login() == 302
                    else:
                        ok = b.ticket()[1] is not None
                except Exception as e:  # a torn or failed exchange
                    ok, e_text = False, repr(e)
                else:
                    e_text = "wrong answer"
                with lock:
                    counts[i] += 1
                    if not ok:
                        failures.append(f"browser {i}: {e_text}")

        threads = [threading.Thread(target=through_haproxy, args=(i, b)) for i, b in enumerate(browsers)]
        for t in threads:
            t.start()
        try:
            cluster.wait_for("load to start", lambda: min(counts) >= 5)
            victim.send(signal.SIGTERM)
            self.assertEqual(victim.wait(), 0, self.replica_log(victim))
            # HAProxy took it out on its health check while it still
            # accepted: no connection to it failed, nothing was retried.
            c.wait_state(victim, "DOWN")
            row = c.stats()[victim.name]
            self.assertEqual((row["econ"], row["wretr"]), ("0", "0"), "connections failed or retried")
            seen = list(counts)
            cluster.wait_for("load to go on", lambda: all(n >= s + 5 for n, s in zip(counts, seen)))
        finally:
            stop.set()
            for t in threads:
                t.join(cluster.TIMEOUT)
        self.assertEqual(failures, [])
        self.assertIn("exiting", victim.log_text())

        # Back in rotation, and every browser still logged in through each replica.
        victim.start()
        c.wait_state(victim, "UP")
        for b in browsers:
            for r in c.replicas:
                self.assertTrue(b.logged_in(url=r.url), r.name)
            b.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=BIN)
    args, rest = ap.parse_known_args()
    BIN = args.bin
    if not shutil.which("haproxy"):
        print("SKIP: haproxy is not installed; scripts/bootstrap installs it")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
