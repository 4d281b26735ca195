"""End-to-end tests of the module's status page: the real qrvhost with the real
module in front of app-server peers (tests/peers/appserver.py) on 127.0.0.1.
The JSON form follows a server marked down and up again; clients outside
StatusClients get the web server's own 404 whatever their headers claim; the
HTML page is opened in headless Chromium through Selenium; a real Prometheus
scrapes the Prometheus form and answers a query of its HTTP API. Every wait
is bounded."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, closed_port, eventually, served_by  # noqa: E402
from host_e2e_test import WAIT  # noqa: E402

STATUS = "/quelta-status"


def server_xml(name, port):
    return ('    <Server Name="%s" CloneID="%s" LoadBalanceWeight="1" ConnectTimeout="3" ServerIOTimeout="5">'
            '<Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>\n' % (name, name, port))


def config(servers, properties, retry=60):
    """servers: (name, port). The status Properties are given whole."""
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
  <Log Name="{log}" LogLevel="Error"/>
  %s
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="%d">
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (properties, retry, "".join(server_xml(*s) for s in servers))


def props(path=STATUS, clients=None):
    out = '<Property Name="StatusPath" Value="%s"/>' % path
    if clients is not None:
        out += '<Property Name="StatusClients" Value="%s"/>' % clients
    return out


def status_json(front):
    r = front.get(STATUS + "?format=json")
    assert r.status == 200, (r.status, r.body[:200])
    assert r.header("Content-Type") == "application/json", r.header("Content-Type")
    return json.loads(r.body)


def server_entry(snapshot, name):
    for group in snapshot["groups"]:
        for s in group["servers"]:
            if s["name"] == name:
                return s
    raise AssertionError("no server %s in %s" % (name, snapshot))


class MarkDown(unittest.TestCase):
    """A server that fails is shown marked down until its retry brings it back."""

    def setUp(self):
        self.good = AppServer("good")
        self.bad = AppServer("bad", "--mode", "reset")
        self.front = Front(config([("good", self.good.port), ("bad", self.bad.port)], props(), retry=2))

    def tearDown(self):
        self.front.stop()
        self.good.stop()
        self.bad.stop()

    def test_json_follows_a_mark_down_and_the_recovery(self):
        before = status_json(self.front)
        self.assertGreaterEqual(before["config"]["generation"], 1)
        self.assertEqual(before["config"]["file"], self.front.config)
        self.assertLessEqual(abs(before["config"]["loadTime"] - time.time()), 60)
        for name in ("good", "bad"):
            s = server_entry(before, name)
            self.assertEqual((s["status"], s["up"], s["requests"], s["markedDownSince"]), ("up", True, 0, None))
            self.assertEqual(s["transports"], ["http://127.0.0.1:%d" % (self.good.port if name == "good" else
                                                                        self.bad.port)])
        # Round robin reaches the failing server within two requests; the
        # request it failed goes on to the good one.
        for _ in range(2):
            r = self.front.get("/app/x")
            self.assertEqual(r.status, 200)
            self.assertEqual(served_by(r), "good")
        down = status_json(self.front)
        bad = server_entry(down, "bad")
        self.assertEqual(bad["status"], "down")
        self.assertFalse(bad["up"])
        self.assertIsNotNone(bad["markedDownSince"])
        self.assertEqual(bad["retryAt"], bad["markedDownSince"] + 2)
        self.assertGreaterEqual(bad["failures"], 1)
        good = server_entry(down, "good")
        self.assertTrue(good["up"])
        self.assertGreaterEqual(good["retries"], 1)
        self.assertGreater(good["responseBytes"], 0)
        # The Prometheus form says the same.
        metrics = self.front.get(STATUS + "/metrics")
        self.assertEqual(metrics.status, 200)
        self.assertIn(b'quelta_server_up{group="cluster",server="bad"} 0\n', metrics.body)
        self.assertIn(b'quelta_server_up{group="cluster",server="good"} 1\n', metrics.body)

        self.bad.control(mode="echo")
        self.assertTrue(eventually(lambda: server_entry(status_json(self.front), "bad")["status"] == "retry due",
                                   seconds=WAIT), "never due for retry")
        served = set()
        for _ in range(6):
            served.add(served_by(self.front.get("/app/x")))
            if "bad" in served:
                break
        self.assertIn("bad", served)
        up = server_entry(status_json(self.front), "bad")
        self.assertEqual((up["status"], up["up"], up["markedDownSince"], up["retryAt"]), ("up", True, None, None))
        self.assertGreater(up["requests"], bad["requests"])


class Clients(unittest.TestCase):
    """Who gets the page and what everybody else sees."""

    def setUp(self):
        self.app = AppServer("app1")

    def tearDown(self):
        self.app.stop()

    def front(self, properties):
        return Front(config([("app1", self.app.port)], properties))

    def test_unlisted_client_gets_the_web_servers_own_not_found_whatever_it_claims(self):
        front = self.front(props(clients="192.0.2.0/24, 2001:db8::/32"))
        try:
            missing = front.get("/no-such-page.html")
            self.assertEqual(missing.status, 404)
            forged = [("X-Forwarded-For", "192.0.2.1"), ("x-orq-incoming-host", "192.0.2.1"),
                      ("Forwarded", "for=192.0.2.1")]
            for target in (STATUS, STATUS + "/metrics", STATUS + "?format=json"):
                for method in ("GET", "HEAD", "POST"):
                    with self.subTest(target=target, method=method):
                        r = front.send(method, target, headers=forged)
                        self.assertEqual(r.status, 404)
                        if method != "HEAD":
                            self.assertEqual(r.body, missing.body)
                        self.assertNotIn(b"quelta", r.body.lower())
            self.assertEqual(self.app.entries(), [])
        finally:
            front.stop()

    def test_listed_client_gets_get_and_head_only_and_nothing_is_forwarded(self):
        # Under a routed path the page is still the module's own.
        front = self.front(props(path="/app/status"))
        try:
            get = front.get("/app/status?format=json")
            self.assertEqual(get.status, 200)
            self.assertEqual(server_entry(json.loads(get.body), "app1")["requests"], 0)
            head = front.send("HEAD", "/app/status?format=json")
            self.assertEqual(head.status, 200)
            self.assertEqual(head.body, b"")
            for method in ("POST", "PUT", "DELETE"):
                with self.subTest(method=method):
                    r = front.send(method, "/app/status", body=b"x=1")
                    self.assertEqual(r.status, 405)
                    self.assertEqual(r.header("Allow"), "GET, HEAD")
            self.assertEqual(self.app.entries(), [])
            # The routed path beside it goes to the app server as always.
            self.assertEqual(served_by(front.get("/app/other")), "app1")
            self.assertEqual(len(self.app.entries()), 1)
        finally:
            front.stop()

    def test_without_status_path_the_path_is_an_ordinary_one(self):
        front = self.front("")
        try:
            self.assertEqual(served_by(front.get("/app/status")), "app1")
            self.assertEqual(front.get(STATUS).status, 404)
        finally:
            front.stop()


def import_selenium():
    """Debian's python3-selenium, also from a python3 that is not Debian's own."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        debian = "/usr/lib/python3/dist-packages"
        if os.path.isdir(debian) and debian not in sys.path:
            sys.path.append(debian)
        import selenium  # noqa: F401


def chromium_paths():
    browser = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    return browser, driver


class Browser(unittest.TestCase):
    """The HTML page in a real headless browser."""

    @classmethod
    def setUpClass(cls):
        try:
            import_selenium()
        except ImportError as e:
            raise unittest.SkipTest("python3-selenium is not installed (scripts/setup installs it): %s" % e)
        browser, driver = chromium_paths()
        if browser is None or driver is None:
            raise unittest.SkipTest("chromium or chromedriver is not installed (scripts/setup installs them)")
        cls.apps = [AppServer("app1"), AppServer("app'&<2")]
        cls.front = Front(config([(a.name, a.port) for a in cls.apps], props()))
        cls.profile = tempfile.TemporaryDirectory()
        try:
            cls.driver = cls.start_browser(browser, driver)
        except Exception as e:  # the browser cannot start in this container
            cls.tearDownClass()
            raise unittest.SkipTest("headless chromium does not start here: %s" % str(e).splitlines()[0])

    @classmethod
    def start_browser(cls, browser, driver):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--no-first-run", "--disable-extensions", "--user-data-dir=" + cls.profile.name):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        d = webdriver.Chrome(service=Service(driver), options=options)
        d.set_page_load_timeout(WAIT)
        return d

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None) is not None:
            cls.driver.quit()
        cls.front.stop()
        for a in cls.apps:
            a.stop()
        cls.profile.cleanup()

    def test_page_shows_groups_and_servers_without_console_errors(self):
        from selenium.webdriver.common.by import By
        first = served_by(self.front.get("/app/x"))
        self.assertIn(first, ("app1", "app'&<2"))
        self.driver.get("http://127.0.0.1:%d%s" % (self.front.port, STATUS))
        self.assertEqual(self.driver.title, "Quelta status")
        tables = self.driver.find_elements(By.CSS_SELECTOR, "table.group")
        self.assertEqual([t.get_attribute("data-group") for t in tables], ["cluster"])
        rows = tables[0].find_elements(By.CSS_SELECTOR, "tr[data-server]")
        # The hostile name is text, not mark-up.
        self.assertEqual(sorted(r.get_attribute("data-server") for r in rows), ["app'&<2", "app1"])
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "script"), [])
        cells = {r.get_attribute("data-server"): [c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in rows}
        self.assertEqual(cells["app1"][0], "app1")
        self.assertEqual(cells["app1"][4], "up")
        self.assertEqual({name: c[12] for name, c in cells.items()},  # requests
                         {name: "1" if name == first else "0" for name in cells})
        self.assertIn(self.front.config, self.driver.find_element(By.ID, "config").text)
        errors = [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]
        self.assertEqual(errors, [])


class Prometheus(unittest.TestCase):
    """A real Prometheus scrapes the page and answers for the request counter."""

    def setUp(self):
        self.binary = shutil.which("prometheus")
        if self.binary is None:
            self.skipTest("prometheus is not installed (scripts/setup installs it)")
        self.app = AppServer("app1")
        self.front = Front(config([("app1", self.app.port)], props()))
        self.tmp = tempfile.TemporaryDirectory()
        self.proc = None
        self.plog = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)
        if self.plog is not None:
            self.plog.close()
        self.front.stop()
        self.app.stop()
        self.tmp.cleanup()

    def query(self, port, expression):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
        try:
            with urllib.request.urlopen(url, timeout=WAIT) as r:
                answer = json.loads(r.read())
        except OSError:
            return None
        return answer["data"]["result"] if answer.get("status") == "success" else None

    def test_prometheus_scrapes_the_page_and_answers_the_per_server_counter(self):
        for _ in range(3):
            self.assertEqual(served_by(self.front.get("/app/x")), "app1")
        port = closed_port()
        self.plog = open(os.path.join(self.tmp.name, "prometheus.log"), "w")
        cfg = os.path.join(self.tmp.name, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: quelta\n    metrics_path: %s/metrics\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (STATUS, self.front.port))
        self.proc = subprocess.Popen([self.binary, "--config.file=" + cfg, "--storage.tsdb.path=" +
                                      os.path.join(self.tmp.name, "data"), "--web.listen-address=127.0.0.1:%d" % port],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.plog)
        found = {}

        def counted():
            result = self.query(port, 'quelta_server_requests_total{group="cluster",server="app1"}')
            if result:
                found["result"] = result
            return bool(result) and result[0]["value"][1] == "3"

        if not eventually(counted, seconds=60, step=0.5):
            with open(os.path.join(self.tmp.name, "prometheus.log")) as f:
                log = f.read()[-2000:]
            self.fail("no counter of 3 from Prometheus: %s\n%s" % (found.get("result"), log))
        self.assertEqual(found["result"][0]["metric"]["job"], "quelta")
        # The scrape itself was whole: Prometheus read the text without error.
        up = self.query(port, 'up{job="quelta"}')
        self.assertEqual(up[0]["value"][1], "1")
        types = self.query(port, 'count(quelta_server_up) by (group, server)')
        self.assertEqual([(t["metric"]["group"], t["metric"]["server"]) for t in types], [("cluster", "app1")])


if __name__ == "__main__":
    unittest.main()
