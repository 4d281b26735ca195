"""End-to-end tests of qrvhost --explain: a configuration whose routes compete
for the same requests (host groups, nested URI groups with their own affinity
names, a second URI group by extension), explained request by request and then
sent through a real qrvhost with the real module to app-server peers
(tests/peers/appserver.py) on 127.0.0.1; the explanation must name the group
and server forwarding used. Every wait is bounded."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, served_by  # noqa: E402
from host_e2e_test import QRVHOST, WAIT, request  # noqa: E402

# name, clone id, cluster
SERVERS = [("m1", "m1", "main"), ("m2", "m2", "main"), ("a1", "a1", "admin"), ("s1", "s1", "shop")]


def config(ports):
    clusters = {}
    for name, clone, cluster in SERVERS:
        clusters.setdefault(cluster, []).append(
            '<Server Name="%s" CloneID="%s" LoadBalanceWeight="1" ConnectTimeout="3" ServerIOTimeout="5">'
            '<Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>' % (name, clone, ports[name]))
    body = "".join('  <ServerCluster Name="%s" RetryInterval="60">%s</ServerCluster>\n' % (c, "".join(s))
                   for c, s in clusters.items())
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
  <Log Name="{log}" LogLevel="Error"/>
  <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <VirtualHostGroup Name="shop"><VirtualHost Name="shop.example:*"/></VirtualHostGroup>
  <UriGroup Name="app"><Uri Name="/app/*"/></UriGroup>
  <UriGroup Name="admin"><Uri Name="/app/admin/*" AffinityCookie="ADMINSESSION" AffinityURLIdentifier="adminid"/></UriGroup>
  <UriGroup Name="pages"><Uri Name="*.jsp"/></UriGroup>
%s  <Route VirtualHostGroup="any" UriGroup="app" ServerCluster="main"/>
  <Route VirtualHostGroup="any" UriGroup="admin" ServerCluster="admin"/>
  <Route VirtualHostGroup="shop" UriGroup="app" ServerCluster="shop"/>
  <Route VirtualHostGroup="any" UriGroup="pages" ServerCluster="main"/>
</Config>
""" % body


def explain(config_path, *args):
    done = subprocess.run([QRVHOST, "--explain", config_path, *args], capture_output=True, text=True, timeout=WAIT)
    return done.returncode, done.stdout, done.stderr


# target, Host, Cookie, the group that takes it (None: no route; "refused": a
# route takes the path but it is refused before forwarding), the server
# affinity must name (None: load balancing decides).
CASES = [
    ("/app/x", "127.0.0.1", None, "main", None),
    ("/app/admin/users", "127.0.0.1", None, "admin", None),
    ("/app/x", "shop.example", None, "shop", None),
    ("/app/x", "SHOP.example", None, "shop", None),
    # A named host outscores the longer URI pattern.
    ("/app/admin/users", "shop.example", None, "shop", None),
    ("/app/x", "127.0.0.1", "JSESSIONID=0000A:m2", "main", "m2"),
    ("/app/x", "127.0.0.1", "JSESSIONID=0000A:m1", "main", "m1"),
    ("/app/x;jsessionid=0000B:m2", "127.0.0.1", None, "main", "m2"),
    ("/app/x;jsessionid=0000B:m2", "127.0.0.1", "JSESSIONID=0000A:m1", "main", "m1"),
    ("/app/admin/x", "127.0.0.1", "JSESSIONID=0000A:m2", "admin", None),
    ("/app/admin/x", "127.0.0.1", "ADMINSESSION=0000A:a1", "admin", "a1"),
    ("/app/admin/x;adminid=0000C:a1", "127.0.0.1", None, "admin", "a1"),
    ("/app/x", "shop.example", "JSESSIONID=0000A:m2", "shop", None),
    ("/app/x", "127.0.0.1", "JSESSIONID=0000A:nosuch", "main", None),
    ("/page.jsp", "127.0.0.1", "JSESSIONID=0000A:m1", "main", "m1"),
    ("/app/a/../admin/y", "127.0.0.1", None, "admin", None),
    ("/app/%61dmin/y", "127.0.0.1", None, "admin", None),
    ("/other.html", "127.0.0.1", None, None, None),
    # Taken by a route but refused before it is forwarded: reported as no route.
    ("/app/a%2fb", "127.0.0.1", None, "refused", None),
    ("/APP/x", "127.0.0.1", None, None, None),
    ("/app", "127.0.0.1", None, "main", None),
    ("/application", "127.0.0.1", None, None, None),
]


class AgreesWithForwarding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = {}
        for name, clone, _ in SERVERS:
            cls.servers[name] = AppServer(name, "--clone-id", clone)
        cls.front = Front(config({n: s.port for n, s in cls.servers.items()}))

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        for s in cls.servers.values():
            s.stop()

    def forward(self, target, host, cookie):
        headers = [("Cookie", cookie)] if cookie else []
        before = sum(len(s.entries()) for s in self.servers.values())
        c = self.front.connect()
        try:
            c.send(request("GET", target, headers=headers, host="%s:%d" % (host, self.front.port)))
            r = c.read_response()
        finally:
            c.close()
        reached = sum(len(s.entries()) for s in self.servers.values()) - before
        return r, reached

    def test_each_request_goes_where_the_explanation_says(self):
        group_of = {name: cluster for name, _, cluster in SERVERS}
        for target, host, cookie, group, affinity in CASES:
            with self.subTest(target=target, host=host, cookie=cookie):
                args = ["http://%s:%d%s" % (host, self.front.port, target), "--json"]
                if cookie:
                    args += ["--header", "Cookie: " + cookie]
                code, out, err = explain(self.front.config, *args)
                e = json.loads(out)
                r, reached = self.forward(target, host, cookie)
                if group in (None, "refused"):
                    self.assertEqual(code, 1, err)
                    self.assertIsNone(e["route"])
                    self.assertEqual(any(route["accepted"] for route in e["routes"]), group == "refused")
                    self.assertEqual("pathRefused" in e, group == "refused")
                    self.assertGreaterEqual(r.status, 400)
                    self.assertEqual(reached, 0)
                    self.assertIsNone(served_by(r))
                    continue
                self.assertEqual(code, 0, err)
                self.assertEqual(e["serverGroup"], group)
                self.assertEqual(e["routes"][e["route"] - 1]["serverGroup"], group)
                self.assertTrue(e["routes"][e["route"] - 1]["accepted"])
                self.assertEqual(e["affinityServer"], affinity)
                self.assertEqual(r.status, 200)
                self.assertEqual(reached, 1)
                served = served_by(r)
                self.assertEqual(group_of[served], group)
                candidates = [c.split(" ")[0] for c in e["candidates"]]
                if affinity is not None:
                    self.assertEqual(served, affinity)
                else:
                    self.assertIn(served, candidates)
                self.assertEqual(sorted(candidates), sorted(n for n, _, c in SERVERS if c == group))

    def test_every_route_is_shown_with_its_group_results(self):
        code, out, _ = explain(self.front.config, "http://shop.example/app/admin/x", "--json")
        self.assertEqual(code, 0)
        e = json.loads(out)
        shown = [(r["vhostGroup"], r["vhostMatched"], r["uriGroup"], r["uriMatched"], r["accepted"])
                 for r in e["routes"]]
        # The named host outscores the longer URI pattern, which outscores
        # the plain one.
        self.assertCountEqual(shown, [("any", True, "app", True, True), ("any", True, "admin", True, True),
                                      ("shop", True, "app", True, True), ("any", True, "pages", False, False)])
        scores = {r["uriGroup"] + "/" + r["vhostGroup"]: r["score"] for r in e["routes"] if r["accepted"]}
        self.assertGreater(scores["app/shop"], scores["admin/any"])
        self.assertGreater(scores["admin/any"], scores["app/any"])
        self.assertEqual(e["serverGroup"], "shop")
        self.assertEqual((e["affinityCookie"], e["affinityURL"]), ("JSESSIONID", "jsessionid"))
        code, out, _ = explain(self.front.config, "http://127.0.0.1/app/admin/x", "--json")
        self.assertEqual(code, 0)
        self.assertEqual((json.loads(out)["affinityCookie"], json.loads(out)["affinityURL"]), ("ADMINSESSION", "adminid"))

    def test_the_text_form_says_the_same(self):
        code, out, _ = explain(self.front.config, "/app/x", "--header", "Host: 127.0.0.1",
                               "--header", "Cookie: JSESSIONID=0000A:m2", "--client", "192.0.2.7")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"\nchosen route: \d, server group main\n")
        self.assertRegex(out, r"uri group app matched \(score 5\), server group main: accepted, score 6 exact \d+  <= chosen\n")
        self.assertIn("clone id m2 (cookie JSESSIONID): m2\n", out)
        self.assertIn("affinity server: m2\n", out)
        self.assertIn("client 192.0.2.7", out)
        self.assertRegex(out, r"next pick: random start among m[12], m[12]\n")
        code, out, _ = explain(self.front.config, "/nothing", "--header", "Host: 127.0.0.1")
        self.assertEqual(code, 1)
        self.assertIn("no route: no route accepts the host and URI\n", out)


class WeightZero(unittest.TestCase):
    """A server whose weight is 0 is listed but never named as round robin's next pick, as forwarding never takes it."""

    def test_a_weightless_server_is_not_a_next_pick(self):
        servers = [AppServer(n, "--clone-id", n) for n in ("w1", "w0")]
        for s in servers:
            self.addCleanup(s.stop)
        body = "".join('<Server Name="%s" CloneID="%s" LoadBalanceWeight="%d"><Transport Hostname="127.0.0.1" '
                       'Port="%d" Protocol="http"/></Server>' % (s.name, s.name, w, s.port)
                       for s, w in zip(servers, (1, 0)))
        front = Front('<?xml version="1.0"?><Config RefreshInterval="0"><Log Name="{log}" LogLevel="Error"/>'
                      '<UriGroup Name="u"><Uri Name="/app/*"/></UriGroup><ServerCluster Name="c">%s</ServerCluster>'
                      '<Route UriGroup="u" ServerCluster="c"/></Config>' % body)
        self.addCleanup(front.stop)
        code, out, _ = explain(front.config, "/app/x", "--json")
        self.assertEqual(code, 0)
        e = json.loads(out)
        self.assertEqual(e["nextPick"], "random start among w1")
        self.assertCountEqual(e["candidates"], ["w1 (up)", "w0 (weight 0)"])
        served = {served_by(front.get("/app/x/%d" % i)) for i in range(8)}
        self.assertEqual(served, {"w1"})


class Errors(unittest.TestCase):
    CONFIGS = [
        ("malformed", "<Config><Route"),
        ("undefined cluster", '<?xml version="1.0"?><Config><UriGroup Name="u"><Uri Name="/a/*"/></UriGroup>'
                              '<Route UriGroup="u" ServerCluster="nosuch"/></Config>'),
        ("no route", '<?xml version="1.0"?><Config><UriGroup Name="u"><Uri Name="/a/*"/></UriGroup></Config>'),
    ]

    def test_configuration_errors_exit_2_and_are_reported_with_their_line(self):
        with tempfile.TemporaryDirectory() as d:
            for name, text in self.CONFIGS:
                with self.subTest(name):
                    path = os.path.join(d, "cfg.xml")
                    with open(path, "w") as f:
                        f.write(text)
                    code, out, err = explain(path, "/a/x")
                    self.assertEqual(code, 2, out + err)
                    self.assertEqual(out, "")
                    self.assertIn("ERROR:", err)
            code, _, err = explain(os.path.join(d, "missing.xml"), "/a/x")
            self.assertEqual(code, 2)
            self.assertIn("missing.xml", err)

    def test_bad_command_lines_exit_2(self):
        cases = [["--explain"], ["--explain", "cfg.xml"], ["--json"], ["--header", "Host: x"],
                 ["--explain", "cfg.xml", "/x", "--header", "novalue"], ["--secure"]]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([QRVHOST, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(done.returncode, 2)
                self.assertIn("qrvhost:", done.stderr)

    def test_a_url_that_is_no_path_exits_2(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cfg.xml")
            with open(path, "w") as f:
                f.write(config({n: 1 for n, _, _ in SERVERS}).replace("{log}", os.path.join(d, "q.log")))
            for url in ["app/x", "ftp://h/app/x", ""]:
                with self.subTest(url=url):
                    code, out, _ = explain(path, url)
                    self.assertEqual(code, 2)
                    self.assertEqual(out, "")
            # Without a port the scheme's is matched: 443 with --secure.
            code, out, _ = explain(path, "/app/x", "--secure", "--json")
            self.assertEqual(code, 0)
            self.assertEqual(json.loads(out)["request"]["port"], 443)
            self.assertFalse(os.path.exists(os.path.join(d, "q.log")), "the configured log was opened")


if __name__ == "__main__":
    unittest.main()
