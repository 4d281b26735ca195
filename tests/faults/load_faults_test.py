"""Faults under load: three app servers behind qrvhost and the module, eight
browsers sending idempotent GETs, and one server at a time killed, hung,
resetting connections or answering 503. Not one GET may fail or be answered
with another request's bytes, and the faulty server takes requests again
once it is well. Every wait is bounded."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faultkit import WAIT, AppServer, Front, Load, config_xml, eventually  # noqa: E402

LOAD_SECONDS = float(os.environ.get("FAULTS_LOAD_SECONDS", "9"))
RETRY_INTERVAL = 2


class FaultsUnderLoad(unittest.TestCase):
    def setUp(self):
        self.peers = [AppServer("s%d" % i) for i in (1, 2, 3)]
        servers = [(p.name, p.port, 1) for p in self.peers]
        self.front = Front(config_xml({"cluster": servers}, [("/app/*", "cluster")], retry_interval=RETRY_INTERVAL))
        self.extra = []

    def tearDown(self):
        code = self.front.stop()
        for p in self.peers + self.extra:
            p.stop()
        self.assertEqual(code, 0)

    def run_load(self, name, inject, clear):
        """Runs the load; after a second and a half inject() makes s1 faulty,
        clear() makes it well after three more seconds. Returns the load and the
        time s1 was well again."""
        load = Load(self.front, seconds=LOAD_SECONDS, run=name).start()
        time.sleep(1.5)
        inject()
        time.sleep(3)
        well = time.time()
        clear()
        load.join()
        print("\n%s: %d requests sent, %d failed" % (name, load.sent, len(load.failures)), file=sys.stderr)
        self.assertEqual(load.failures[:10], [])
        self.assertGreater(len(load.results), 100)
        self.assertEqual(load.duplicate_answers(), [])
        return load, well

    def check_rejoined(self, load, well, names):
        served = sum(load.served(n, since=well) for n in names)
        self.assertGreater(served, 0, "s1 took no request after it was well again")

    def test_killed_server_is_marked_down_and_rejoins_on_the_same_port(self):
        s1 = self.peers[0]
        again = []

        def kill():
            s1.proc.kill()
            s1.proc.wait(timeout=WAIT)
            self.assertTrue(eventually(lambda: "Marking s1 down" in self.front.log_text()),
                            "s1 was not marked down")

        def restart():
            # Another name, so its echoes tell the two processes apart.
            again.append(AppServer("s1-again", port=s1.port))
            self.extra.append(again[0])

        load, well = self.run_load("kill", kill, restart)
        self.assertIn("qx_server: serverSetFailoverStatus: Marking s1 down", self.front.log_text())
        self.assertGreater(load.served("s1"), 0)
        self.check_rejoined(load, well, ["s1-again"])
        self.assertGreater(len(again[0].entries()), 0)

    def test_hanging_server(self):
        s1 = self.peers[0]
        load, well = self.run_load("hang", lambda: s1.control(mode="hang", seconds=4),
                                   lambda: s1.control(mode="echo"))
        self.assertTrue([e for e in s1.entries() if e["mode"] == "hang"], "s1 never hung a request")
        self.check_rejoined(load, well, ["s1"])

    def test_server_resetting_connections(self):
        s1 = self.peers[0]
        load, well = self.run_load("reset", lambda: s1.control(mode="reset"), lambda: s1.control(mode="echo"))
        self.assertTrue([e for e in s1.entries() if e["mode"] == "reset"], "s1 never reset a connection")
        self.check_rejoined(load, well, ["s1"])

    def test_server_answering_503(self):
        s1 = self.peers[0]
        load, well = self.run_load("503", lambda: s1.control(mode="503"), lambda: s1.control(mode="echo"))
        self.assertTrue([e for e in s1.entries() if e["mode"] == "503"], "s1 never answered 503")
        self.check_rejoined(load, well, ["s1"])


if __name__ == "__main__":
    unittest.main()
