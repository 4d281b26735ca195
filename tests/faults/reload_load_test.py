"""Configuration reload under load: the file is rewritten 100 times while
eight browsers send GETs, alternating the routes, the clusters and the
weights. Not one GET may fail, and each must be answered by a server of a
Config that was current at some moment of its exchange. Every wait is bounded."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faultkit import AppServer, Front, Load, config_xml, eventually, socket_count  # noqa: E402

REWRITES = int(os.environ.get("FAULTS_REWRITES", "100"))
RELOADED = "Config was successfully reloaded"


def version(k, peers):
    """Even versions send /app/load to s1 and s2, odd ones to s2 and s3 (and
    s1 only serves /other/ there)."""
    s1, s2, s3 = ((p.name, p.port) for p in peers)
    if k % 2 == 0:
        return config_xml({"a": [s1 + (1,), s2 + (2,)]}, [("/app/*", "a")]), {"s1", "s2"}
    return (config_xml({"b": [s2 + (3,), s3 + (1,)], "c": [s1 + (1,)]}, [("/app/load*", "b"), ("/other/*", "c")]),
            {"s2", "s3"})


class ReloadUnderLoad(unittest.TestCase):
    def test_rewritten_100_times_under_load(self):
        peers = [AppServer("s%d" % i) for i in (1, 2, 3)]
        text, _ = version(0, peers)
        front = Front(text)
        try:
            self.run_reloads(front, peers)
        finally:
            code = front.stop()
            for p in peers:
                p.stop()
        self.assertEqual(code, 0)

    def run_reloads(self, front, peers):
        # Sockets of qrvhost once the first Config's pools have filled: a
        # Config that outlived its replacement would keep its pooled
        # app-server connections open.
        warm = Load(front, seconds=2, run="warm").start().join()
        self.assertEqual(warm.failures, [])
        baseline = socket_count(front.host.proc.pid)

        # windows[k] = (earliest moment version k could be current, moment it surely no longer was)
        windows = [[0.0, float("inf")]]
        allowed = [version(0, peers)[1]]
        base_mtime = int(time.time()) - 10 * REWRITES
        load = Load(front, per_thread=200000, seconds=3.0 * REWRITES, run="reload").start()
        reloads = 0
        try:
            for k in range(1, REWRITES + 1):
                text, servers = version(k, peers)
                tmp = front.config + ".new"
                with open(tmp, "w") as f:
                    f.write(text.replace("{log}", front.log))
                # Set on the new file before it replaces the old one, so no
                # reader ever sees it with another modification time.
                os.utime(tmp, (base_mtime + k, base_mtime + k))
                windows.append([time.time(), float("inf")])
                allowed.append(servers)
                os.replace(tmp, front.config)
                # Threads that notice the same change each log RELOADED, so the
                # count cannot tell which version is in force; the route of
                # /other/ can: odd versions send it to s1, even ones leave it
                # to the front server (404).
                self.assertTrue(eventually(lambda: front.get("/other/probe").status == (200 if k % 2 else 404),
                                           seconds=5, step=0.02),
                                "rewrite %d was not loaded" % k)
                windows[k - 1][1] = time.time()
                reloads = front.log_text().count(RELOADED)
        finally:
            load.stop()
        print("\nreload: %d rewrites, %d reloads, %d requests sent, %d failed"
              % (REWRITES, reloads, load.sent, len(load.failures)), file=sys.stderr)
        self.assertEqual(load.failures[:10], [])
        self.assertGreaterEqual(reloads, REWRITES)
        self.assertNotIn("FAILED", front.log_text())
        self.assertEqual(load.duplicate_answers(), [])

        def could_have_pinned(r):
            return any(r.server in allowed[k] and w[0] <= r.t1 and r.t0 <= w[1] for k, w in enumerate(windows))

        wrong = [(r.token, r.server) for r in load.results if not could_have_pinned(r)]
        self.assertEqual(wrong[:10], [])
        for name in ("s1", "s3"):  # both kinds of version served requests
            self.assertGreater(load.served(name), 0)

        pid = front.host.proc.pid
        print("qrvhost sockets: %d after warm-up, %d after the reloads" % (baseline, socket_count(pid)), file=sys.stderr)
        self.assertTrue(eventually(lambda: socket_count(pid) <= baseline + 24, seconds=5),
                        "qrvhost holds %d sockets, %d after the first Config warmed up" % (socket_count(pid), baseline))


if __name__ == "__main__":
    unittest.main()
