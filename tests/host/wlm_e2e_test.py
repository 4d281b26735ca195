"""End-to-end tests of routing by a workload-management library: the real
qrvhost with the real module, the libraries of examples/wlm (the table-file
library and the scripted test library) and app-server peers on 127.0.0.1.
Every wait and every loop is bounded."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_e2e_test import QRVHOST, WAIT, Host, request  # noqa: E402
from forward_e2e_test import MODULE, AppServer, closed_port, echo, eventually, served_by  # noqa: E402
import https_e2e_test as tls  # noqa: E402

LIB_DIR = os.path.dirname(os.path.abspath(MODULE))
TABLE_LIB = os.environ.get("WLM_TABLE", os.path.join(LIB_DIR, "wlm_table.so"))
SCRIPTED_LIB = os.environ.get("WLM_SCRIPTED", os.path.join(LIB_DIR, "wlm_scripted.so"))
NOHELLO_LIB = os.environ.get("WLM_SCRIPTED_NOHELLO", os.path.join(LIB_DIR, "wlm_scripted_nohello.so"))


def wlm_config(library, route_port, level="Error", properties=()):
    """One route for every URI to a cluster with one server on route_port:
    what takes the requests when no library is in use."""
    props = "".join('  <Property Name="%s" Value="%s"/>\n' % kv for kv in properties)
    if library is not None:
        props += '  <Property Name="WLMLibrary" Value="%s"/>\n' % library
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
%s  <Log Name="{log}" LogLevel="%s"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="60">
    <Server Name="routed" ConnectTimeout="3" ServerIOTimeout="5"><Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>
  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (props, level, route_port)


class WlmFront:
    """qrvhost with a copy of the module, its configuration and, for the
    scripted library, a script file (QX_WLM_SCRIPT)."""

    def __init__(self, configuration, script="", table=None, env=None):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.module = os.path.join(d, "iisQRVPlugin_http.so")
        shutil.copy(MODULE, self.module)
        self.config = os.path.join(d, "plugin-cfg.xml")
        self.log = os.path.join(d, "quelta.log")
        self.script = os.path.join(d, "script")
        self.table = os.path.join(d, "wlm-table.conf")
        self.write_script(script)
        if table is not None:
            self.write_table(table)
        self.write_config(configuration)
        with open(os.path.join(d, "plugin-cfg.loc"), "w") as fh:
            fh.write(self.config + "\n")
        full_env = {"QX_WLM_SCRIPT": self.script}
        full_env.update(env or {})
        self.access = os.path.join(d, "access.log")
        self.host = Host("--module", self.module, "--threads", "32", "--access-log", self.access, env=full_env)
        self.port = self.host.port

    def write_config(self, configuration):
        with open(self.config + ".new", "w") as fh:
            fh.write(configuration.replace("{log}", self.log))
        os.replace(self.config + ".new", self.config)

    def write_script(self, script):
        with open(self.script + ".new", "w") as fh:
            fh.write(script)
        os.replace(self.script + ".new", self.script)

    def write_table(self, table):
        with open(self.table + ".new", "w") as fh:
            fh.write(table)
        os.replace(self.table + ".new", self.table)

    def logged_access(self, target):
        """Whether the request for target has ended: its access-log line is
        written after the module let go of its connection."""
        if not os.path.exists(self.access):
            return False
        with open(self.access, errors="replace") as fh:
            return any(" %s " % target.split("?")[0] in l for l in fh)

    def log_text(self):
        with open(self.log, errors="replace") as fh:
            return fh.read()

    def send(self, method, target, body=b"", headers=()):
        c = self.host.connect()
        try:
            c.send(request(method, target, headers=headers, body=body, host="127.0.0.1:%d" % self.port))
            return c.read_response(head_request=method == "HEAD")
        finally:
            c.close()

    def get(self, target):
        return self.send("GET", target)

    def stop(self):
        code = self.host.stop()
        self.tmp.cleanup()
        return code


class Base(unittest.TestCase):
    def setUp(self):
        self.peers = []
        self.fronts = []

    def tearDown(self):
        for front in self.fronts:
            front.stop()
        for peer in self.peers:
            peer.stop()

    def peer(self, name, *args):
        p = AppServer(name, *args)
        self.peers.append(p)
        return p

    def front(self, *args, **kwargs):
        f = WlmFront(*args, **kwargs)
        self.fronts.append(f)
        return f


class TableRouting(Base):
    """The table-file library routes every request; the routes are not asked."""

    def test_longest_prefix_chooses_the_servers_and_the_table_is_read_again_when_changed(self):
        app1, app2 = self.peer("app1"), self.peer("app2")
        table = ("# prefix  servers in order\n"
                 "/shop/        127.0.0.1:%d\n"
                 "/shop/cart/   127.0.0.1:%d 127.0.0.1:%d\n"
                 "/bad/  no-port-here\n" % (app1.port, app2.port, app1.port))
        # The route's server is a closed port: routing by the routes would fail.
        front = self.front(wlm_config(TABLE_LIB, closed_port()), table=table)
        cases = [("/shop/list", 200, "app1"), ("/shop/cart/add?x=1", 200, "app2"), ("/other", 500, None),
                 ("/bad/x", 500, None)]
        for target, status, server in cases:
            with self.subTest(target=target):
                r = front.get(target)
                self.assertEqual(r.status, status, r.body)
                if server is not None:
                    self.assertEqual(served_by(r), server)
                    self.assertEqual(echo(r)["target"], target)
        log = front.log_text()
        self.assertIn("qx_common: wlmExecute: Failed to get the server list", log)
        self.assertIn("wlm_table: %s:4: line left out" % front.table, log)
        self.assertNotIn("Using default plugin WLM", log)

        front.write_table("/shop/ 127.0.0.1:%d\n/other 127.0.0.1:%d\n" % (app2.port, app1.port))
        self.assertTrue(eventually(lambda: served_by(front.get("/other")) == "app1", seconds=10))
        self.assertEqual(served_by(front.get("/shop/list")), "app2")
        self.assertIn("wlm_table: %s read again: 2 lines" % front.table, front.log_text())


class Failover(Base):
    """The returned list is tried in order with the engine's retry rules."""

    def test_failed_entries_are_passed_over_in_order(self):
        app1, app2 = self.peer("app1"), self.peer("app2")
        busy = self.peer("busy", "--mode", "503")
        closing = self.peer("closing", "--mode", "close-after-head")
        dead = closed_port()
        script = ("/refused/ 0 127.0.0.1:%d 127.0.0.1:%d 127.0.0.1:%d\n"
                  "/busy/ 0 127.0.0.1:%d 127.0.0.1:%d\n"
                  "/lastbusy/ 0 127.0.0.1:%d 127.0.0.1:%d\n"
                  "/closing/ 0 127.0.0.1:%d 127.0.0.1:%d\n"
                  "/alldead/ 0 127.0.0.1:%d\n"
                  % (dead, app1.port, app2.port, busy.port, app2.port, dead, busy.port, closing.port, app1.port, dead))
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port()), script=script)
        cases = [  # method, target, status, answering server
            ("GET", "/refused/a", 200, "app1"),
            ("GET", "/busy/a", 200, "app2"),
            ("GET", "/lastbusy/a", 503, "busy"),  # the last entry's 503 goes to the browser
            ("GET", "/closing/a", 200, "app1"),   # a GET may be sent again
            ("POST", "/closing/b", 500, None),    # a POST the server may have acted on is not
            ("GET", "/alldead/a", 500, None),
        ]
        for method, target, status, server in cases:
            with self.subTest(method=method, target=target):
                r = front.send(method, target, body=b"payload" if method == "POST" else b"")
                self.assertEqual(r.status, status, r.body)
                if server is not None:
                    self.assertEqual(served_by(r), server)
        self.assertEqual([e["target"] for e in app2.entries()], ["/busy/a"])
        self.assertEqual([e["method"] for e in app1.entries()], ["GET", "GET"])
        self.assertNotIn("POST", [e["method"] for e in app1.entries()])
        log = front.log_text()
        self.assertIn("Failed to execute the transaction to '127.0.0.1:%d'on host '127.0.0.1'" % dead, log)
        self.assertIn("qx_common: queltaWriteRequestReadResponse: Failed to find an app server to handle this "
                      "request", log)


class Answers(Base):
    """What the library answers, good and bad, and what the record carried."""

    def test_bad_answers_fail_the_request_or_lose_only_the_bad_entries(self):
        app1 = self.peer("app1")
        good = "127.0.0.1:%d" % app1.port
        script = "".join("%s\n" % line for line in [
            "/decline/ -1 " + good,
            "/error/ 3 " + good,
            "/many/ 0 count=%d %s" % (17, good),
            "/negative/ 0 count=-1 " + good,
            "/empty/ 0",
            "/badentries/ 0 <empty>:%d <overlong>:%d 127.0.0.1:0 127.0.0.1:65536 %s" % (app1.port, app1.port, good),
            "/allbad/ 0 <empty>:%d 127.0.0.1:70000" % app1.port,
            "/unknownprotocol/ 0 127.0.0.1:%d:7" % app1.port,
            "/unresolvable/ 0 no-such-host.invalid:80 " + good,
        ])
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port(), level="Warn"), script=script)
        cases = [  # target, answered by app1, log lines
            ("/decline/x", False, ["qx_common: wlmExecute: Failed to get the server list"]),
            ("/error/x", False, ["qx_wlm: wlmGetServerList: Error obtaining servers from WLM library"]),
            ("/many/x", False, ["qx_wlm: wlmGetServerList: The wlm library gave 17 servers; a list holds at most 16"]),
            ("/negative/x", False, ["The wlm library gave -1 servers"]),
            ("/empty/x", False, ["None of the 0 servers the wlm library gave can be used"]),
            ("/badentries/x", True, ["Ignoring server 1 of the list (:%d): it has no host name" % app1.port,
                                     "Ignoring server 2 of the list (%s:%d): its host name does not end within the "
                                     "entry" % ("a" * 64, app1.port),
                                     "Ignoring server 3 of the list (127.0.0.1:0): its port is not between",
                                     "Ignoring server 4 of the list (127.0.0.1:65536): its port is not between"]),
            ("/allbad/x", False, ["None of the 2 servers the wlm library gave can be used"]),
            ("/unknownprotocol/x", True, ["has protocol code 7; it is reached over HTTP"]),
            ("/unresolvable/x", True, ["qx_wlm: wlmFindTransport: Failed to resolve no-such-host.invalid:80"]),
        ]
        for target, answered, lines in cases:
            with self.subTest(target=target):
                before = len(app1.entries())
                r = front.get(target)
                self.assertEqual(r.status, 200 if answered else 500, r.body)
                self.assertEqual(len(app1.entries()), before + (1 if answered else 0))
                log = front.log_text()
                for line in lines:
                    self.assertIn(line, log)
        self.assertEqual(front.host.proc.poll(), None)

    def test_the_request_record_carries_the_browser_request_and_trace_lines_follow_the_log_level(self):
        app1 = self.peer("app1")
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port()), script="/ 0 127.0.0.1:%d\n" % app1.port)
        r = front.send("POST", "/rec/ord?a=1&b=2", body=b"xyz")
        self.assertEqual(r.status, 200, r.body)
        log = front.log_text()
        self.assertIn("TRACE", log)
        self.assertIn("wlm_scripted: uri=/rec/ord host=127.0.0.1 port=%d protocol=HTTP/1.1 scheme=2 method=POST "
                      "query=a=1&b=2 capacity=16 count=0 result=0" % front.port, log)
        # Level 1 lines need LogLevel Trace; the others are always written.
        self.assertNotIn("wlm_scripted: trace for uri=", log)
        self.assertIn("wlm_scripted: init with %s gives 0" % front.config, log)


class Loading(Base):
    """Libraries that cannot be used leave the routes in force."""

    def test_unusable_libraries_leave_the_routes_in_force(self):
        routed = self.peer("routed")
        cases = [  # name, library, script, log lines
            ("missing file", "/nonexistent/dir/wlm.so", "",
             ["qx_wlm: loadWLMLibrary: Failed to load wlm library", "qx_wlm: wlmInit: Failed to load the wlm library"]),
            ("missing entry point", NOHELLO_LIB, "",
             ["qx_wlm: loadWLMLibrary: Failed to resolve the wlm library functions",
              "qx_wlm: wlmInit: Failed to load the wlm library"]),
            ("relative path", "lib/wlm_scripted.so", "",
             ["a relative path is not searched"]),
            ("failed start", SCRIPTED_LIB, "init 3\n",
             ["qx_wlm: wlmInit: Failed to initialize the wlm library rc = 3"]),
        ]
        for name, library, script, lines in cases:
            with self.subTest(name):
                front = WlmFront(wlm_config(library, routed.port), script=script + "/ -1\n")
                try:
                    r = front.get("/app/x")
                    self.assertEqual(r.status, 200, r.body)
                    self.assertEqual(served_by(r), "routed")
                    log = front.log_text()
                    for line in lines:
                        self.assertIn(line, log)
                finally:
                    front.stop()

    def test_check_warns_of_an_unusable_library_and_of_an_ignored_one(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        cases = [  # libraries in file order, exit status without and with --strict, output
            ([SCRIPTED_LIB], 0, 0, None),
            (["/nonexistent/wlm.so"], 0, 1, 'WLMLibrary "/nonexistent/wlm.so" cannot be used'),
            ([NOHELLO_LIB], 0, 1, "qplHelloWorld"),
            (["/nonexistent/first.so", SCRIPTED_LIB], 0, 1,
             'Property WLMLibrary="/nonexistent/first.so" is overridden by a later one ("%s")' % SCRIPTED_LIB),
        ]
        for libraries, status, strict_status, text in cases:
            with self.subTest(libraries=libraries):
                configuration = wlm_config(None, closed_port(), properties=[("WLMLibrary", l) for l in libraries])
                path = os.path.join(d.name, "plugin-cfg.xml")
                with open(path, "w") as fh:
                    fh.write(configuration.replace("{log}", os.path.join(d.name, "quelta.log")))
                for args, expected in (([], status), (["--strict"], strict_status)):
                    done = subprocess.run([QRVHOST, "--check", path, *args], capture_output=True, timeout=WAIT,
                                          env=dict(os.environ, QX_WLM_SCRIPT=os.path.join(d.name, "none")))
                    output = (done.stdout + done.stderr).decode(errors="replace")
                    self.assertEqual(done.returncode, expected, output)
                    if text is not None:
                        self.assertIn(text, output)
                    else:
                        self.assertNotIn("WLMLibrary", output)

    def test_a_bare_name_is_found_only_in_absolute_path_directories(self):
        app1, routed = self.peer("app1"), self.peer("routed")
        libs = tempfile.TemporaryDirectory()
        self.addCleanup(libs.cleanup)
        shutil.copy(SCRIPTED_LIB, os.path.join(libs.name, "qxwlmbare.so"))
        script = "/ 0 127.0.0.1:%d\n" % app1.port
        cases = [("absolute entry", libs.name, "app1"), ("relative entry", os.path.relpath(libs.name), "routed")]
        for name, entry, server in cases:
            with self.subTest(name):
                front = WlmFront(wlm_config("qxwlmbare.dll", routed.port), script=script,
                                 env={"PATH": entry + ":" + os.environ.get("PATH", "")})
                try:
                    r = front.get("/x")
                    self.assertEqual(r.status, 200, r.body)
                    self.assertEqual(served_by(r), server)
                finally:
                    front.stop()


class Https(Base):
    """HTTPS entries go over TLS with the configured key database, never in
    the clear; one Transport per host (any case), port and protocol."""

    @classmethod
    def setUpClass(cls):
        tls.setUpModule()

    @classmethod
    def tearDownClass(cls):
        tls.tearDownModule()

    def test_an_https_entry_goes_over_tls(self):
        secure = tls.tls_peer("secure")
        self.peers.append(secure)
        plain = self.peer("plain")
        script = ("/secure/ 0 127.0.0.1:%d:2\n/plain/ 0 127.0.0.1:%d:1\n/plainastls/ 0 127.0.0.1:%d:2\n"
                  % (secure.port, plain.port, plain.port))
        props = [("PluginInstallRoot", tls.install), ("WLMKeyring", tls.f("keyring.p12")),
                 ("WLMStashfile", tls.f("keyring.sth"))]
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port(), properties=props), script=script)
        r = front.get("/secure/x")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(served_by(r), "secure")
        self.assertEqual(len(tls.handshakes(secure)), 1)
        self.assertEqual(front.get("/plain/x").status, 200)
        # The plain server's HTTP Transport is not taken for its HTTPS entry:
        # the handshake reaches it, no request does.
        r = front.get("/plainastls/x")
        self.assertNotEqual(r.status, 200)
        self.assertEqual([e["target"] for e in plain.entries()], ["/plain/x"])

    def test_without_a_key_database_an_https_entry_is_refused_not_sent_in_the_clear(self):
        plain = self.peer("plain")
        props = [("PluginInstallRoot", tls.install)]
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port(), properties=props),
                           script="/ 0 127.0.0.1:%d:2\n" % plain.port)
        r = front.get("/x")
        self.assertEqual(r.status, 500, r.body)
        self.assertEqual(plain.entries(), [])
        self.assertIn("qx_wlm: wlmFindTransport: HTTPS server 127.0.0.1:%d refused" % plain.port, front.log_text())

    def test_two_entries_for_one_host_in_different_case_share_a_transport(self):
        app1 = self.peer("app1")
        script = "/lower/ 0 localhost:%d\n/upper/ 0 LOCALHOST:%d\n" % (app1.port, app1.port)
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port()), script=script)
        for target in ("/lower/1", "/upper/2", "/lower/3"):
            self.assertEqual(front.get(target).status, 200)
            # The connection is back in its Transport's idle queue.
            self.assertTrue(eventually(lambda: front.logged_access(target)))
        entries = app1.entries()
        self.assertEqual([e["target"] for e in entries], ["/lower/1", "/upper/2", "/lower/3"])
        # One Transport, so one idle queue: the keep-alive connection is reused.
        self.assertEqual(len({e["connection"] for e in entries}), 1, entries)


class Reload(Base):
    """A reload that changes WLMLibrary while requests run loses none."""

    def test_changing_the_library_under_load_loses_no_request(self):
        app1, app2 = self.peer("app1"), self.peer("app2")
        front = self.front(wlm_config(SCRIPTED_LIB, closed_port()), script="/ 0 127.0.0.1:%d\n" % app1.port,
                           table="/ 127.0.0.1:%d\n" % app2.port)
        failures, served = [], []
        lock = threading.Lock()
        stop = threading.Event()

        def browse():
            deadline = time.time() + 30
            for i in range(400):
                if stop.is_set() or time.time() > deadline:
                    return
                try:
                    r = front.get("/load/%d" % i)
                    with lock:
                        (served if r.status == 200 else failures).append((r.status, served_by(r)))
                except OSError as e:
                    with lock:
                        failures.append(("error", str(e)))

        threads = [threading.Thread(target=browse) for _ in range(6)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(eventually(lambda: len(served) >= 30, seconds=15))
            front.write_config(wlm_config(TABLE_LIB, closed_port()))
            front.host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(eventually(lambda: any(s == "app2" for _, s in list(served)), seconds=15))
            count = len(served)
            self.assertTrue(eventually(lambda: len(served) >= count + 30, seconds=15))
            front.write_config(wlm_config(SCRIPTED_LIB, closed_port()))
            front.host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(eventually(lambda: served[-1][1] == "app1", seconds=15))
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertEqual(sum("SIGHUP: the module read its configuration again" in l for l in front.host.lines), 2,
                         front.host.lines)
        # The scripted library is bound once and started once, also when named again.
        self.assertEqual(front.log_text().count("wlm_scripted: init with"), 1)


if __name__ == "__main__":
    unittest.main()
