"""End-to-end tests of the real module in the real qrvhost on 127.0.0.1: the
module finds its configuration through the location file beside it, the
filter takes the requests a route matches and rewrites them to the
extension, and the configuration reloads while serving. Every wait is bounded."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_e2e_test import QRVHOST, WAIT, Host, request  # noqa: E402

MODULE = os.environ.get("QUELTA_MODULE", "build/lib/iisQRVPlugin_http.so")


def config(uri="/app/*", extra=""):
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
  <Log Name="{log}" LogLevel="Debug"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="%s"/></UriGroup>
  <ServerCluster Name="cluster">
    <Server Name="one"><Transport Hostname="127.0.0.1" Port="9" Protocol="http"/></Server>
  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>%s
</Config>
""" % (uri, extra)


class Installation:
    """A copy of the module in a directory of its own, with its location
    file, configuration, docroot and logs."""

    def __init__(self, configuration=None, loc=True):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.module = os.path.join(self.dir, "iisQRVPlugin_http.so")
        shutil.copy(MODULE, self.module)
        self.config = os.path.join(self.dir, "plugin-cfg.xml")
        self.log = os.path.join(self.dir, "quelta.log")
        self.access = os.path.join(self.dir, "access.log")
        self.docroot = os.path.join(self.dir, "docroot")
        os.mkdir(self.docroot)
        with open(os.path.join(self.docroot, "index.html"), "w") as f:
            f.write("<p>static</p>\n")
        if configuration is not None:
            self.write_config(configuration, mtime=time.time() - 100)
        if loc:
            with open(os.path.join(self.dir, "plugin-cfg.loc"), "w") as f:
                f.write(self.config + "\r\n")

    def write_config(self, text, mtime):
        tmp = self.config + ".new"
        with open(tmp, "w") as f:
            f.write(text.replace("{log}", self.log))
        os.utime(tmp, (mtime, mtime))
        os.replace(tmp, self.config)

    def start(self):
        return Host("--module", self.module, "--docroot", self.docroot, "--access-log", self.access)

    def start_process(self):
        return subprocess.run([QRVHOST, "--listen", "127.0.0.1:0", "--module", self.module], capture_output=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL)

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        self.tmp.cleanup()


def get(host, target, headers=()):
    c = host.connect()
    try:
        c.send(request("GET", target, headers=headers, host="127.0.0.1:%d" % host.port))
        return c.read_response()
    finally:
        c.close()


def eventually(predicate, seconds=WAIT):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Filter(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(config())
        self.host = self.inst.start()

    def tearDown(self):
        self.assertEqual(self.host.stop(), 0)
        self.inst.close()

    def test_unmatched_requests_are_served_by_the_front_server(self):
        self.assertEqual(get(self.host, "/index.html").status, 200)
        self.assertEqual(get(self.host, "/nothing-here").status, 404)

    def test_matched_request_is_rewritten_with_the_private_values(self):
        r = get(self.host, "/app/a%20b?x=1")
        self.assertEqual(r.status, 500)  # taken: the configured app server (port 9) refuses
        log = self.inst.log_text()
        # qrvhost keeps the filter's values beside the request: no private header is added.
        for name, value in (("x-orq-incoming-enc-url:", "/app/a%20b?x=1"), ("x-orq-incoming-url:", "/app/a%20b"),
                            ("x-orq-incoming-host:", "127.0.0.1"), ("x-orq-incoming-port:", str(self.host.port))):
            self.assertIn("iis_plugin: checkRequest: Keeping with the request %s %s\n" % (name, value), log)
        self.assertNotIn("iis_plugin: checkRequest: Adding header", log)
        self.assertIn("lib_htrequest: htrequestSetURL: |/app/a%20b|\n", log)
        self.assertIn("lib_htrequest: htrequestSetQueryString: |x=1|\n", log)

    def test_access_log_shows_the_url_the_browser_asked_for(self):
        get(self.host, "/app/page?q=2")
        self.assertTrue(eventually(lambda: os.path.exists(self.inst.access) and "/app/page" in open(self.inst.access).read()))
        lines = [l for l in open(self.inst.access).read().splitlines() if not l.startswith("#")]
        self.assertTrue(any(" GET /app/page " in l for l in lines), lines)
        self.assertFalse(any("iisQRVPlugin_http.dll" in l for l in lines), lines)

    def test_private_headers_and_the_extension_cannot_be_reached_from_outside(self):
        forged = (("X-Orq-Incoming-Enc-Url", "/admin"), ("x_orq_incoming_token", "guess"))
        self.assertEqual(get(self.host, "/app/real", headers=forged).status, 500)
        self.assertIn("lib_htrequest: htrequestSetURL: |/app/real|\n", self.inst.log_text())
        self.assertNotIn("/admin", self.inst.log_text())
        direct = get(self.host, "/sePlugins/iisQRVPlugin_http.dll", headers=forged)
        self.assertIn(direct.status, (403, 404))


class Reload(unittest.TestCase):
    def test_changed_configuration_is_used_and_a_broken_one_is_not(self):
        inst = Installation(config("/app/*"))
        host = inst.start()
        try:
            self.assertEqual(get(host, "/app/x").status, 500)
            self.assertEqual(get(host, "/other/x").status, 404)
            inst.write_config(config("/other/*"), mtime=time.time() - 50)
            self.assertTrue(eventually(lambda: get(host, "/other/x").status == 500))
            self.assertEqual(get(host, "/app/x").status, 404)
            self.assertIn("Config was successfully reloaded", inst.log_text())

            inst.write_config(config("/app/*", extra="<Route UriGroup=\"missing\"/>"), mtime=time.time() - 25)
            # Each request may notice the change; the first one after it reloads.
            self.assertTrue(eventually(lambda: get(host, "/other/x").status == 500 and
                                       "Config reloading FAILED; using old config" in inst.log_text()))
            self.assertEqual(get(host, "/other/x").status, 500)
            self.assertEqual(get(host, "/app/x").status, 404)

            os.remove(inst.config)  # a vanished file keeps the current Config
            time.sleep(1.1)
            self.assertEqual(get(host, "/other/x").status, 500)
        finally:
            self.assertEqual(host.stop(), 0)
            inst.close()


class Start(unittest.TestCase):
    def test_the_filter_refuses_to_start_without_a_usable_configuration(self):
        cases = (
            ("no location file", Installation(config(), loc=False), "Failed to get the config file"),
            ("no configuration file", Installation(None), "Failed to get the config file"),
            ("malformed configuration", Installation("<Config><Route UriGroup=\"none\"/></Config>"),
             "Failed to initialize quelta"),
        )
        for label, inst, message in cases:
            with self.subTest(label):
                try:
                    done = inst.start_process()
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(message, done.stderr.decode(errors="replace"))
                finally:
                    inst.close()

    def test_check_reports_what_is_wrong(self):
        good = Installation(config())
        bad = Installation("<Config><ServerCluster Name=\"c\"><Server Name=\"a\" LoadBalanceWeight=\"-2\"/>"
                           "</ServerCluster></Config>")
        try:
            ok = subprocess.run([QRVHOST, "--check", good.config], capture_output=True, timeout=WAIT)
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertFalse(os.path.exists(good.log), "a check must not open the configured log")
            failed = subprocess.run([QRVHOST, "--check", bad.config], capture_output=True, timeout=WAIT)
            self.assertEqual(failed.returncode, 1)
            self.assertIn(b"ERROR: %s:1: qx_config_parser: handleServerStart: LoadBalanceWeight must be a positive "
                          b"integer: -2" % bad.config.encode(), failed.stderr)
        finally:
            good.close()
            bad.close()


if __name__ == "__main__":
    unittest.main()
