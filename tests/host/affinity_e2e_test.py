"""End-to-end tests of session affinity: the real qrvhost with the real module
in front of app-server peers (tests/peers/appserver.py) on 127.0.0.1. A session
created by one app server must come back to it by cookie and by rewritten URL,
move to another server marked with "$QXFO: TRUE" when its own is gone, and
follow the partition table the app servers hand out. Every wait is bounded."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, echo, served_by  # noqa: E402

REQUESTS = 100


def config(servers, primaries=False, cluster_attrs="", root=""):
    """servers: (name, port, clone id)."""
    body = "".join('    <Server Name="%s" CloneID="%s" LoadBalanceWeight="1" ConnectTimeout="3" ServerIOTimeout="5">'
                   '<Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>\n' % (n, c, p)
                   for n, p, c in servers)
    if primaries:
        body += "    <PrimaryServers>%s</PrimaryServers>\n" % "".join('<Server Name="%s"/>' % s[0] for s in servers)
    return """<?xml version="1.0"?>
<Config RefreshInterval="0" %s>
  <Log Name="{log}" LogLevel="Error"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="60" %s>
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (root, cluster_attrs, body)


def header_values(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name.lower()]


def pt_requests(server):
    if not os.path.exists(server.log):
        return []
    with open(server.log) as f:
        return [e for e in (json.loads(l) for l in f if l.strip()) if e.get("kind") == "pt"]


class Cluster(unittest.TestCase):
    """Three app servers as1..as3 whose clone ids are their names."""

    primaries = False
    root = ""

    def setUp(self):
        self.servers = []
        for name in ("as1", "as2", "as3"):
            server = AppServer(name, "--clone-id", name)
            self.addCleanup(server.stop)
            self.servers.append(server)
        self.front = Front(config([(s.name, s.port, s.name) for s in self.servers], primaries=self.primaries,
                                  root=self.root))
        self.addCleanup(self.front.stop)

    def server(self, name):
        return next(s for s in self.servers if s.name == name)

    def new_session(self):
        """A session from the server that takes a request without one: (its server, the cookie value)."""
        r = self.front.get("/app/login")
        self.assertEqual(r.status, 200)
        cookie = r.header("Set-Cookie")
        self.assertIsNotNone(cookie)
        value = cookie.split(";", 1)[0].split("=", 1)[1]
        self.assertTrue(value.endswith(":" + served_by(r)), value)
        return served_by(r), value


class Sessions(Cluster):
    def test_a_cookie_session_stays_on_its_server(self):
        owner, value = self.new_session()
        for i in range(REQUESTS):
            r = self.front.get("/app/page/%d" % i, headers=[("Cookie", "other=1; JSESSIONID=%s" % value)])
            self.assertEqual(r.status, 200)
            self.assertEqual(served_by(r), owner, i)
            self.assertEqual(echo(r)["session"], value)
            self.assertIsNone(r.header("Set-Cookie"))
        entries = self.server(owner).entries()
        self.assertEqual(len(entries), REQUESTS + 1)
        self.assertFalse(any(header_values(e, "$QXFO") for e in entries))
        for other in self.servers:
            if other.name != owner:
                self.assertEqual(other.entries(), [])

    def test_a_url_session_stays_on_its_server(self):
        owner, value = self.new_session()
        for i in range(REQUESTS):
            target = "/app/page/%d;jsessionid=%s?n=%d" % (i, value, i)
            r = self.front.get(target)
            self.assertEqual(r.status, 200)
            self.assertEqual(served_by(r), owner, i)
            self.assertIn(";jsessionid=" + value, echo(r)["target"])
        self.assertEqual(len(self.server(owner).entries()), REQUESTS + 1)

    def test_sessions_of_unknown_or_malformed_clones_are_load_balanced(self):
        values = ["0000ABC", "0000ABC:", ":", "0000ABC:nosuch", "0000ABC::as9*x", "x" * 3000 + ":zz"]
        served = set()
        for value in values * 3:
            r = self.front.get("/app/page", headers=[("Cookie", "JSESSIONID=%s" % value)])
            self.assertEqual(r.status, 200, value)
            served.add(served_by(r))
        self.assertEqual(served, {"as1", "as2", "as3"})


class Failover(Cluster):
    primaries = True
    root = 'FailoverToNext="true"'

    def test_a_session_whose_server_is_gone_moves_to_the_next_one_and_stays(self):
        owner, value = self.new_session()
        names = [s.name for s in self.servers]
        successor = names[(names.index(owner) + 1) % len(names)]
        self.server(owner).stop()
        for i in range(20):
            r = self.front.get("/app/page/%d" % i, headers=[("Cookie", "JSESSIONID=%s" % value)])
            self.assertEqual(r.status, 200, i)
            self.assertEqual(served_by(r), successor, i)
        entries = self.server(successor).entries()
        self.assertEqual(len(entries), 20)
        for e in entries:
            self.assertEqual(header_values(e, "$QXFO"), ["TRUE"])

    def test_the_failover_mark_goes_only_with_failed_over_requests(self):
        owner, value = self.new_session()
        r = self.front.get("/app/page", headers=[("Cookie", "JSESSIONID=%s" % value), ("$QXFO", "TRUE")])
        self.assertEqual(served_by(r), owner)
        self.assertEqual(header_values(self.server(owner).entries()[-1], "$QXFO"), [])


class PartitionTable(unittest.TestCase):
    """Session cookies carry partition ids; the app servers' table maps them to clone ids."""

    def setUp(self):
        self.servers = []
        for name in ("as1", "as2"):
            server = AppServer(name)
            self.addCleanup(server.stop)
            server.control(pt_table="pA:c2;pB:c1", pt_version="1")
            self.servers.append(server)
        self.front = Front(config([("as1", self.servers[0].port, "c1"), ("as2", self.servers[1].port, "c2")],
                                  cluster_attrs='GetDWLMTable="true"'))
        self.addCleanup(self.front.stop)

    def get(self, partition, i=0):
        r = self.front.get("/app/page/%d" % i, headers=[("Cookie", "JSESSIONID=0000XYZ:%s" % partition)])
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("$QXPT"))
        self.assertIsNone(r.header("_QX_HAPRT_WLMVERSION"))
        return served_by(r)

    def test_requests_follow_the_partition_table(self):
        for i in range(REQUESTS // 2):
            self.assertEqual(self.get("pA", i), "as2", i)
            self.assertEqual(self.get("pB", i), "as1", i)
        # One fetch in all, announcing that no table was held.
        fetches = pt_requests(self.servers[0]) + pt_requests(self.servers[1])
        self.assertEqual(len(fetches), 1)
        self.assertTrue(fetches[0]["head"].startswith("GET /_QX/PT HTTP/1.1\r\n"), fetches[0]["head"])
        self.assertEqual(header_values(fetches[0], "_QX_HAPRT_WLMVERSION"), ["-1"])
        # Every forwarded request announces the version held.
        for s in self.servers:
            for e in s.entries():
                self.assertEqual(header_values(e, "_QX_HAPRT_WLMVERSION"), ["1"])

    def test_a_new_table_in_an_answer_reroutes_the_partitions(self):
        self.assertEqual(self.get("pA"), "as2")
        self.servers[1].control(pt_table="pA:c1;pB:c2", pt_version="2", pt_all=True)
        self.assertEqual(self.get("pA"), "as2")  # this answer brings the new table
        self.servers[1].control(pt_all=False)
        for i in range(10):
            self.assertEqual(self.get("pA", i), "as1", i)
            self.assertEqual(self.get("pB", i), "as2", i)
        self.assertEqual(header_values(self.servers[0].entries()[-1], "_QX_HAPRT_WLMVERSION"), ["2"])

    def test_a_partition_whose_server_is_gone_is_resolved_again_by_a_fresh_table(self):
        self.assertEqual(self.get("pA"), "as2")
        self.servers[0].control(pt_table="pA:c1;pB:c1", pt_version="2")
        self.servers[1].stop()
        for i in range(10):
            self.assertEqual(self.get("pA", i), "as1", i)
        # The failed attempt asked the surviving server for its table, once,
        # announcing the version then held.
        # (The first fetch of all may have gone to either server.)
        fetches = [header_values(f, "_QX_HAPRT_WLMVERSION") for f in pt_requests(self.servers[0])]
        self.assertIn(fetches, ([["1"]], [["-1"], ["1"]]))
        self.assertEqual(header_values(self.servers[0].entries()[-1], "_QX_HAPRT_WLMVERSION"), ["2"])

    def test_a_partition_on_a_server_that_never_answered_goes_to_one_that_does(self):
        self.servers[1].stop()
        for i in range(5):
            self.assertEqual(self.get("pA", i), "as1", i)
        self.assertEqual(len(self.servers[0].entries()), 5)

    def test_no_table_from_any_server_leaves_load_balancing(self):
        for s in self.servers:
            s.control(clear=True)
        served = {self.get("pA", i) for i in range(6)}
        self.assertEqual(served, {"as1", "as2"})
        # Fetching is not repeated for every request once it brought nothing.
        fetches = pt_requests(self.servers[0]) + pt_requests(self.servers[1])
        self.assertLessEqual(len(fetches), 2)


if __name__ == "__main__":
    unittest.main()
