"""End-to-end tests of forwarding: the real qrvhost with the real module in
front of several app-server peers (tests/peers/appserver.py) on 127.0.0.1,
driven through raw sockets and curl. Request and response bodies are compared
byte for byte with what the peers logged or sent. Every wait is bounded."""

import base64
import json
import os
import re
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
from host_e2e_test import QRVHOST, WAIT, Host, chunked, curl, request  # noqa: E402

MODULE = os.environ.get("QUELTA_MODULE", "build/lib/iisQRVPlugin_http.so")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "appserver.py")
PATTERN = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def pattern(n):
    return (PATTERN * (n // 64 + 1))[:n]


def eventually(predicate, seconds=WAIT, step=0.05):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class AppServer:
    """One app-server peer process with its request log."""

    def __init__(self, name, *args, port=0):
        self.name = name
        self.tmp = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.tmp.name, "log.jsonl")
        ready = os.path.join(self.tmp.name, "port")
        self.proc = subprocess.Popen([sys.executable, PEER, "--port", str(port), "--name", name, "--log", self.log,
                                      "--ready-file", ready, "--max-hang", "5", *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def port_written():
            if not os.path.exists(ready):
                return False
            with open(ready) as f:
                return f.read().strip() != ""

        if not eventually(port_written):
            self.stop()
            raise AssertionError("app server %s did not start" % name)
        with open(ready) as f:
            self.port = int(f.read().strip())

    def entries(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [e for e in (json.loads(l) for l in f if l.strip()) if e.get("kind") == "request"]

    def control(self, **settings):
        body = json.dumps(settings).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            s.sendall(b"POST /_peer/control HTTP/1.1\r\nHost: peer\r\nConnection: close\r\nContent-Type: "
                      b"application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        assert data.startswith(b"HTTP/1.1 200"), data
        return json.loads(data.partition(b"\r\n\r\n")[2] or b"{}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=WAIT)
        self.tmp.cleanup()


def server_xml(name, port, weight=1, io_timeout=5):
    return ('    <Server Name="%s" CloneID="%s" LoadBalanceWeight="%d" ConnectTimeout="3" ServerIOTimeout="%d">'
            '<Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>\n' % (name, name, weight, io_timeout, port))


def config_xml(servers, backups=(), root="", cluster=""):
    """servers and backups: (name, port, weight, ServerIOTimeout)."""
    body = "".join(server_xml(*s) for s in list(servers) + list(backups))
    if backups:
        body += "    <PrimaryServers>%s</PrimaryServers>\n" % "".join('<Server Name="%s"/>' % s[0] for s in servers)
        body += "    <BackupServers>%s</BackupServers>\n" % "".join('<Server Name="%s"/>' % s[0] for s in backups)
    return """<?xml version="1.0"?>
<Config RefreshInterval="0" %s>
  <Log Name="{log}" LogLevel="Error"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" %s>
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (root, cluster if "RetryInterval" in cluster else cluster + ' RetryInterval="60"', body)


class Front:
    """qrvhost with a copy of the module, its location file and a configuration."""

    def __init__(self, configuration, registry_dir=None, server_software=None, args=()):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.module = os.path.join(d, "iisQRVPlugin_http.so")
        shutil.copy(MODULE, self.module)
        self.config = os.path.join(d, "plugin-cfg.xml")
        self.log = os.path.join(d, "quelta.log")
        with open(self.config, "w") as f:
            f.write(configuration.replace("{log}", self.log))
        with open(os.path.join(d, "plugin-cfg.loc"), "w") as f:
            f.write(self.config + "\n")
        args = ["--module", self.module, "--threads", "32", *args]
        if registry_dir is not None:
            registry = os.path.join(d, "registry.reg")
            with open(registry, "w") as f:
                f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORQ\\QueltaPlugins\\8.0.0.0]\r\n"
                        "\"IIS Error Location\"=\"%s\"\r\n" % registry_dir)
            args += ["--registry", registry]
        if server_software is not None:
            args += ["--server-software", server_software]
        self.host = Host(*args)
        self.port = self.host.port

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def connect(self):
        return self.host.connect()

    def send(self, method, target, headers=(), body=b"", version="HTTP/1.1", head_request=None):
        c = self.connect()
        try:
            c.send(request(method, target, headers=headers, body=body, version=version,
                           host="127.0.0.1:%d" % self.port))
            return c.read_response(head_request=method == "HEAD" if head_request is None else head_request)
        finally:
            c.close()

    def get(self, target, headers=()):
        return self.send("GET", target, headers)

    def raw(self, data):
        """Sends raw bytes and returns everything until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as s:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                out += chunk
            return out

    def stop(self):
        code = self.host.stop()
        self.tmp.cleanup()
        return code


def served_by(response):
    return response.header("X-Peer-Server")


def echo(response):
    return json.loads(response.body)


class Exchange(unittest.TestCase):
    """Methods, bodies and the headers that reach the app server."""

    @classmethod
    def setUpClass(cls):
        cls.peer = AppServer("s1")
        cls.front = Front(config_xml([("s1", cls.peer.port, 1, 5)], root='ChunkedResponse="True"',
                                     cluster='PostBufferSize="64"'))

    @classmethod
    def tearDownClass(cls):
        code = cls.front.stop()
        cls.peer.stop()
        assert code == 0, code

    def test_methods_with_bodies_by_length_and_chunked_arrive_byte_exact(self):
        body = bytes(range(256)) * 40 + b"\r\n0\r\n\r\n"
        cases = [
            ("GET", (), b""),
            ("POST", (("Content-Type", "application/octet-stream"),), body),
            ("PUT", (), body),
            ("POST", (("Transfer-Encoding", "chunked"),), chunked(body[:1000], body[1000:7000], body[7000:])),
            ("PUT", (("Transfer-Encoding", "chunked"),), chunked(b"x")),
        ]
        for method, headers, sent in cases:
            with self.subTest(method=method, headers=headers):
                r = self.front.send(method, "/app/m?q=%20x", headers=headers, body=sent)
                self.assertEqual(r.status, 200)
                e = echo(r)
                self.assertEqual(e["method"], method)
                self.assertEqual(e["target"], "/app/m?q=%20x")
                expected = sent if not headers or headers[0][0] != "Transfer-Encoding" else \
                    body if len(sent) > 100 else b"x"
                self.assertEqual(base64.b64decode(e["body_b64"]), expected)
        r = self.front.send("HEAD", "/app/h")
        self.assertEqual(r.status, 200)
        self.assertEqual(self.peer.entries()[-1]["method"], "HEAD")

    def test_private_headers_reach_the_app_server_and_the_filters_headers_do_not(self):
        r = self.front.get("/app/p", headers=(("X-Orq-Incoming-Url", "/forged"), ("X-Custom", "v")))
        headers = echo(r)["headers"]
        values = dict((k, v) for k, v in headers)
        self.assertEqual(values["$QXRA"], "127.0.0.1")
        self.assertEqual(values["$QXRH"], "127.0.0.1")
        self.assertEqual(values["$QXSN"], "127.0.0.1")
        self.assertEqual(values["$QXSP"], str(self.front.port))
        self.assertEqual(values["$QXPR"], "HTTP/1.1")
        self.assertEqual(values["$QXSC"], "http")
        self.assertEqual(values["$QXIS"], "false")
        self.assertEqual(values["X-Custom"], "v")
        self.assertEqual(values["Host"], "127.0.0.1:%d" % self.front.port)
        self.assertFalse([k for k, _ in headers if k.lower().replace("_", "-").startswith("x-orq-incoming")], headers)
        self.assertNotIn("/forged", r.body.decode())

    # A close-delimited answer reaches the browser in chunks that qrvhost
    # frames, so that its end shows without a close.
    def test_response_framings_are_passed_on_byte_exact(self):
        cases = [
            ("length", "?_peer=large&_peer_size=300000", None),
            ("chunked", "?_peer=large&_peer_size=200000&_peer_chunks=7,4096,65536", "chunked"),
            ("close-delimited", "?_peer=eof&_peer_size=70000", "chunked"),
            ("http/1.0 peer", "?_peer=http10&_peer_size=1000", None),
        ]
        for name, query, te in cases:
            with self.subTest(name):
                r = self.front.get("/app/r" + query)
                self.assertEqual(r.status, 200)
                size = int(re.search(r"_peer_size=(\d+)", query).group(1))
                self.assertEqual(r.body, pattern(size))
                self.assertEqual(r.header("Transfer-Encoding"), te)
                if te:
                    self.assertIsNone(r.header("Content-Length"))

    def test_chunked_answer_to_an_http10_browser_is_unframed_and_closed(self):
        c = self.front.connect()
        try:
            c.send(request("GET", "/app/c?_peer=large&_peer_size=5000&_peer_chunks=100", version="HTTP/1.0",
                           host="127.0.0.1:%d" % self.front.port))
            r = c.read_response()
            self.assertEqual(r.body, pattern(5000))
            self.assertIsNone(r.header("Transfer-Encoding"))
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(c.closed())
        finally:
            c.close()

    def test_304_and_204_have_no_body_and_304_keeps_the_connection(self):
        c = self.front.connect()
        try:
            for query, status in (("?_peer=304", 304), ("?_peer=204", 204), ("", 200)):
                c.send(request("GET", "/app/n" + query, host="127.0.0.1:%d" % self.front.port))
                r = c.read_response()
                self.assertEqual(r.status, status)
                if status != 200:
                    self.assertEqual(r.body, b"")
                if status == 204:
                    break
        finally:
            c.close()

    def test_curl_sees_the_same_bytes(self):
        done = curl("-o", "-", "http://127.0.0.1:%d/app/x?_peer=large&_peer_size=123457" % self.front.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, pattern(123457))


class Chunking(unittest.TestCase):
    """ChunkedResponse off: the module passes a chunked answer on unframed, and
    qrvhost frames it in chunks of its own, so the browser connection stays."""

    def test_chunked_response_off(self):
        peer = AppServer("s1")
        front = Front(config_xml([("s1", peer.port, 1, 5)], root='ChunkedResponse="False"'))
        try:
            c = front.connect()
            for size in (9000, 300):
                c.send(request("GET", "/app/c?_peer=large&_peer_size=%d&_peer_chunks=1000" % size,
                               host="127.0.0.1:%d" % front.port))
                r = c.read_response()
                self.assertEqual(r.body, pattern(size))
                self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                self.assertIsNone(r.header("Connection"))
            c.close()
        finally:
            self.assertEqual(front.stop(), 0)
            peer.stop()


class SpecialHeaders(unittest.TestCase):
    def test_dollar_headers_follow_remove_special_headers(self):
        peer = AppServer("s1")
        try:
            for remove in ("True", "False"):
                with self.subTest(RemoveSpecialHeaders=remove):
                    front = Front(config_xml([("s1", peer.port, 1, 5)], cluster='RemoveSpecialHeaders="%s"' % remove))
                    try:
                        r = front.get("/app/s", headers=(("$WSXX", "browser"),))
                        names = [k for k, _ in echo(r)["headers"]]
                        self.assertEqual("$WSXX" in names, remove == "False")
                        skipped = "iis_plugin: cb_get_headers: Skipping header name '$WSXX'; This is a restricted" \
                                  " Quelta header"
                        self.assertEqual(skipped in front.log_text(), remove == "True")
                    finally:
                        self.assertEqual(front.stop(), 0)
        finally:
            peer.stop()


class WithPeers(unittest.TestCase):
    """App servers in self.peers and a front in self.front, stopped after each test."""

    def setUp(self):
        self.peers = []
        self.front = None

    def tearDown(self):
        if self.front is not None:
            self.assertEqual(self.front.stop(), 0)
        for p in self.peers:
            p.stop()


class Balance(WithPeers):
    def start(self, weights, backups=(), cluster=""):
        self.peers = [AppServer("s%d" % (i + 1)) for i in range(len(weights) + len(backups))]
        primaries = [(p.name, p.port, w, 5) for p, w in zip(self.peers, weights)]
        backup = [(p.name, p.port, 1, 5) for p in self.peers[len(weights):]]
        self.front = Front(config_xml(primaries, backup, cluster=cluster))

    def counts(self, n):
        seen = []
        for _ in range(n):
            r = self.front.get("/app/b")
            self.assertEqual(r.status, 200)
            seen.append(served_by(r))
        return seen

    def test_round_robin_weights_1_2_3_give_exactly_1_2_3(self):
        self.start([1, 2, 3], cluster='LoadBalance="Round Robin"')
        seen = self.counts(60)
        self.assertEqual({s: seen.count(s) for s in set(seen)}, {"s1": 10, "s2": 20, "s3": 30})

    def test_random_spreads_over_every_server(self):
        self.start([1, 1, 1], cluster='LoadBalance="Random"')
        seen = self.counts(60)
        for name in ("s1", "s2", "s3"):
            self.assertGreaterEqual(seen.count(name), 5, seen)
        cyclic = all(seen[i] == seen[i % 3] for i in range(60))
        self.assertFalse(cyclic, seen)

    def test_backups_only_when_the_primaries_are_down(self):
        self.start([1, 1], backups=[1])
        self.assertNotIn("s3", self.counts(10))
        self.peers[0].stop()
        self.peers[1].stop()
        self.assertEqual(set(self.counts(6)), {"s3"})


class Failover(WithPeers):
    def pair(self, bad_args=(), bad_port=None, root="", cluster="", bad_timeout=5, backup=False):
        """A failing server s1 and a healthy s2, either both primary or s2 as backup."""
        good = AppServer("s2")
        self.peers.append(good)
        if bad_port is None:
            bad = AppServer("s1", *bad_args)
            self.peers.append(bad)
            bad_port = bad.port
        else:
            bad = None
        s1 = ("s1", bad_port, 1, bad_timeout)
        s2 = ("s2", good.port, 1, 5)
        if backup:
            self.front = Front(config_xml([s1], [s2], root=root, cluster=cluster))
        else:
            self.front = Front(config_xml([s1, s2], root=root, cluster=cluster))
        return bad, good

    def all_served_by_s2(self, n=4, method="GET", body=b""):
        for _ in range(n):
            r = self.front.send(method, "/app/f", body=body)
            self.assertEqual(r.status, 200, r.body[:200])
            self.assertEqual(served_by(r), "s2")

    def test_refused_connection(self):
        self.pair(bad_port=closed_port())
        self.all_served_by_s2()

    def test_reset_before_the_answer(self):
        bad, _ = self.pair(bad_args=("--mode", "reset"))
        self.all_served_by_s2()
        self.assertGreaterEqual(len(bad.entries()), 1)

    def test_hang_past_server_io_timeout(self):
        # The hang (up to 5 s) outlasts the one-second time-out of s1.
        bad, _ = self.pair(bad_args=("--mode", "hang"), bad_timeout=1)
        self.all_served_by_s2(n=3)
        self.assertGreaterEqual(len(bad.entries()), 1)

    # The 503 refills s1's weight; the request's failover pick still goes on
    # to s2 even when s2's weight is used up.
    def test_503_without_mark_busy_down_keeps_trying_the_busy_server(self):
        bad, _ = self.pair(bad_args=("--mode", "503"), root='MarkBusyDown="False"')
        self.all_served_by_s2(n=6)
        self.assertGreaterEqual(len(bad.entries()), 2)

    def test_503_with_mark_busy_down_marks_the_server_down(self):
        bad, _ = self.pair(bad_args=("--mode", "503"), root='MarkBusyDown="True"')
        self.all_served_by_s2(n=6)
        self.assertEqual(len(bad.entries()), 1)

    # Round robin takes s1 first for exactly one of two requests. A POST that
    # s1 read whole and then dropped is never sent again, however much of it
    # was kept: s1 may have acted on it. A GET in the same place is.
    def test_post_read_by_a_failing_server_is_not_replayed_a_get_is(self):
        for buffer_kb in ("64", "1"):
            with self.subTest(PostBufferSize=buffer_kb):
                bad, good = self.pair(bad_args=("--mode", "close-after-head"),
                                      cluster='PostBufferSize="%s"' % buffer_kb)
                statuses = sorted(self.front.send("POST", "/app/post", body=pattern(20000)).status for _ in range(2))
                self.assertEqual(statuses[0], 200)
                self.assertGreaterEqual(statuses[1], 500)
                self.assertEqual(len(bad.entries()), 1)
                self.assertEqual(len(good.entries()), 1)
                self.all_served_by_s2(n=2)
                self.tearDown()
                self.setUp()

    # With RetryNonIdempotent a POST that s1 read and dropped goes to s2, its
    # body replayed byte for byte from what was kept; beyond PostBufferSize
    # nothing was kept and the request fails instead of reaching s2 cut short.
    def test_post_replay_when_the_group_allows_it(self):
        body = pattern(20000)
        for buffer_kb, replayed in (("64", True), ("1", False)):
            with self.subTest(PostBufferSize=buffer_kb):
                bad, good = self.pair(bad_args=("--mode", "close-after-head"),
                                      cluster='RetryNonIdempotent="True" PostBufferSize="%s"' % buffer_kb)
                responses = [self.front.send("POST", "/app/post", body=body) for _ in range(2)]
                served = [r for r in responses if r.status == 200]
                self.assertEqual(len(bad.entries()), 1)
                if replayed:
                    self.assertEqual(len(served), 2)
                    for r in served:
                        self.assertEqual(served_by(r), "s2")
                        self.assertEqual(base64.b64decode(echo(r)["body_b64"]), body)
                else:
                    self.assertEqual(len(served), 1)
                    self.assertTrue(any(r.status >= 500 for r in responses))
                self.tearDown()
                self.setUp()

    def test_marked_down_server_is_retried_after_retry_interval(self):
        bad, _ = self.pair(cluster='RetryInterval="1"')
        bad.control(refuse=2)
        self.all_served_by_s2(n=4)
        before = len(bad.entries())

        def s1_again():
            self.assertEqual(self.front.get("/app/f").status, 200)
            return len(bad.entries()) > before

        self.assertTrue(eventually(s1_again, seconds=WAIT, step=0.2))


class KeepAlive(unittest.TestCase):
    def setUp(self):
        self.peer = AppServer("s1")
        self.front = Front(config_xml([("s1", self.peer.port, 1, 5)]))

    def tearDown(self):
        self.assertEqual(self.front.stop(), 0)
        self.peer.stop()

    def test_one_app_server_connection_serves_many_requests(self):
        for _ in range(8):
            self.assertEqual(self.front.get("/app/k").status, 200)
        entries = self.peer.entries()
        # The browser may send its next request before the worker that
        # answered the last one has queued the connection again, so now and
        # then a second connection is opened; reuse must still carry most.
        per_connection = {}
        for e in entries:
            per_connection.setdefault(e["connection"], []).append(e["request"])
        self.assertEqual(len(entries), 8)
        self.assertLessEqual(len(per_connection), 3, entries)
        self.assertGreaterEqual(max(len(r) for r in per_connection.values()), 4, entries)
        for requests in per_connection.values():
            self.assertEqual(requests, list(range(1, len(requests) + 1)), entries)

    def test_stale_idle_connection_is_replaced_without_an_error(self):
        self.peer.control(max_requests=1)
        for i in range(5):
            r = self.front.get("/app/k?i=%d" % i)
            self.assertEqual(r.status, 200)
            self.assertEqual(echo(r)["target"], "/app/k?i=%d" % i)
        self.assertEqual(len({e["connection"] for e in self.peer.entries()}), 5)


class ErrorPages(unittest.TestCase):
    """A request that fails before anything reached the browser: the status
    mapping and the error page; one that fails after: an ended connection."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.pages = self.tmp.name
        self.page = b"<html>custom 500 page\x00\xff</html>\n" * 40
        with open(os.path.join(self.pages, "500.htm"), "wb") as f:
            f.write(self.page)
        self.fronts = []
        self.peers = []

    def tearDown(self):
        for f in self.fronts:
            self.assertEqual(f.stop(), 0)
        for p in self.peers:
            p.stop()
        self.tmp.cleanup()

    def front(self, servers, cluster="", **kwargs):
        f = Front(config_xml(servers, cluster=cluster), **kwargs)
        self.fronts.append(f)
        return f

    def test_no_directory_sends_the_status_line_of_the_mapping(self):
        f = self.front([("s1", closed_port(), 1, 5)])
        r = f.get("/app/e")
        self.assertEqual((r.status, r.reason), (500, "Internal server error"))

    def test_old_web_server_sends_the_page_file_with_its_own_head(self):
        f = self.front([("s1", closed_port(), 1, 5)], registry_dir=self.pages, server_software="Microsoft-IIS/5.0")
        out = f.raw(request("GET", "/app/e", host="127.0.0.1:%d" % f.port))
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertRegex(head.decode("latin-1"),
                         r"^HTTP/1\.1 500 Internal server error\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d "
                         r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n"
                         r"Content-Type: text/html\r\nServer: Microsoft-IIS/5\.0\r\nContent-Length: %d\r\n"
                         r"Connection: Close$" % len(self.page))
        self.assertEqual(body, self.page)

    def test_newer_web_server_sends_its_own_custom_error(self):
        for software in ("Microsoft-IIS/7.5", "Microsoft-IIS/10.0"):
            with self.subTest(software):
                f = self.front([("s1", closed_port(), 1, 5)], registry_dir=self.pages, server_software=software)
                r = f.get("/app/e")
                self.assertEqual((r.status, r.reason), (500, "Internal server error"))
                self.assertNotIn(b"custom 500 page", r.body)

    def test_directory_without_the_page_leaves_the_answer_to_the_web_server(self):
        f = self.front([("s1", closed_port(), 1, 5)], registry_dir=os.path.join(self.pages, "none"),
                       server_software="Microsoft-IIS/5.0")
        r = f.get("/app/e")
        self.assertEqual(r.status, 500)
        self.assertNotEqual(r.reason, "Internal server error")  # the web server's own text

    def test_status_mapping(self):
        hang = AppServer("hang", "--mode", "hang")
        busy = AppServer("busy", "--mode", "503")
        self.peers += [hang, busy]
        # A time-out without a further retry allowed is the gateway's time-out.
        cases = (([("s1", busy.port, 1, 5)], "", 503), ([("s1", hang.port, 1, 1)], 'ServerIOTimeoutRetry="0"', 504))
        for servers, cluster, status in cases:
            with self.subTest(status):
                f = self.front(servers, cluster=cluster)
                self.assertEqual(f.get("/app/e").status, status)

    def test_failure_after_the_head_ends_the_browser_connection(self):
        peer = AppServer("s1")
        self.peers.append(peer)
        f = self.front([("s1", peer.port, 1, 5)])
        for query in ("?_peer=close-mid-body&_peer_size=50000", "?_peer=close-mid-body&_peer_size=50000&_peer_chunks=999"):
            with self.subTest(query):
                out = f.raw(request("GET", "/app/m" + query, host="127.0.0.1:%d" % f.port))
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertNotIn(b"HTTP/1.1 5", body)  # no error page after the body
                self.assertFalse(body.endswith(b"0\r\n\r\n"))  # no final chunk
                if b"Content-Length" in head:
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    self.assertLess(len(body), length)


class AccessLog(unittest.TestCase):
    # The fields an operator asks for, the app server that answered among
    # them, and clients that never finish a head are logged too.
    def test_configured_fields_and_the_answering_server(self):
        peer = AppServer("s1")
        tmp = tempfile.TemporaryDirectory()
        log = os.path.join(tmp.name, "access.log")
        fields = "date time c-ip cs-method cs-uri-stem sc-status sc-bytes cs-bytes time-taken cs(User-Agent) " \
                 "cs(Referer) x-log-param"
        front = Front(config_xml([("s1", peer.port, 1, 5)]),
                      args=("--access-log", log, "--access-log-fields", fields, "--request-timeout", "1"))
        try:
            body = b"x" * 100
            sent = request("POST", "/app/logged", headers=(("User-Agent", "probe agent/1.0"), ("Referer", "http://r/")),
                           body=body, host="127.0.0.1:%d" % front.port)
            with socket.create_connection(("127.0.0.1", front.port), timeout=WAIT) as s:
                s.sendall(sent)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    answer += chunk
                    if not chunk or (b"\r\n\r\n" in answer and len(answer.split(b"\r\n\r\n", 1)[1]) >= int(
                            re.search(rb"Content-Length: (\d+)", answer).group(1))):
                        break
            silent = socket.create_connection(("127.0.0.1", front.port), timeout=WAIT)
            silent.sendall(b"GET /app/never")
            self.assertTrue(silent.recv(65536).startswith(b"HTTP/1.1 408 "))
            silent.close()

            def lines():
                with open(log) as f:
                    return [l.split(" ") for l in f.read().splitlines() if not l.startswith("#")]

            self.assertTrue(eventually(lambda: len(lines()) >= 2))
            with open(log) as f:
                self.assertIn("#Fields: " + fields, f.read().splitlines())
            entries = lines()
            posted = [e for e in entries if e[4] == "/app/logged"][0]
            self.assertEqual(posted[3:6], ["POST", "/app/logged", "200"])
            self.assertEqual(int(posted[6]), len(answer))
            self.assertEqual(int(posted[7]), len(sent))
            self.assertEqual(posted[9:12], ["probe+agent/1.0", "http://r/", "server=s1"])
            timed_out = [e for e in entries if e[5] == "408"]
            self.assertEqual(len(timed_out), 1, entries)
            self.assertEqual(timed_out[0][2:5], ["127.0.0.1", "-", "-"])
            # A healthy start and healthy requests leave no ERROR in the module's log.
            self.assertNotIn(" - ERROR: ", front.log_text())
        finally:
            self.assertEqual(front.stop(), 0)
            peer.stop()
            tmp.cleanup()

    # An outage repeats the same errors for every request: each is written
    # once a second and its repeats counted when the second is over, none lost.
    def test_an_outage_writes_each_error_once_a_second(self):
        front = Front(config_xml([("s1", closed_port(), 1, 5)]))
        try:
            for _ in range(60):
                self.assertEqual(front.get("/app/down").status, 500)
            time.sleep(1.1)
            self.assertEqual(front.get("/app/down").status, 500)  # a new second: the counts are written
            text = front.log_text()
        finally:
            self.assertEqual(front.stop(), 0)
        failed = "qx_common: queltaHandleRequest: Failed to handle request"
        written = text.count("ERROR: " + failed + "\n")
        repeated = sum(int(n) for n in re.findall(r"ERROR: last message repeated (\d+) times: " + re.escape(failed), text))
        self.assertEqual(written + repeated, 61)
        self.assertLess(written, 20)

    def test_unknown_fields_are_refused_at_start(self):
        done = subprocess.run([QRVHOST, "--access-log", "/dev/null", "--access-log-fields", "date cs-nonsense"],
                              capture_output=True, timeout=WAIT)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"unknown access log field 'cs-nonsense'", done.stderr)


class Concurrency(unittest.TestCase):
    def test_many_browsers_over_several_app_servers(self):
        peers = [AppServer("s%d" % i) for i in range(1, 4)]
        front = Front(config_xml([(p.name, p.port, 1, 5) for p in peers]))
        failures = []
        threads_n, per_thread = 16, 12

        def browser(tid):
            try:
                c = front.connect()
                try:
                    for i in range(per_thread):
                        text = "t%d-r%d" % (tid, i)
                        if i % 3 == 2:
                            c.send(request("POST", "/app/c", body=text.encode() * 100,
                                           host="127.0.0.1:%d" % front.port))
                            r = c.read_response()
                            ok = r.status == 200 and base64.b64decode(echo(r)["body_b64"]) == text.encode() * 100
                        else:
                            c.send(request("GET", "/app/c?_peer=status&_peer_body=" + text,
                                           host="127.0.0.1:%d" % front.port))
                            r = c.read_response()
                            ok = r.status == 200 and r.body == text.encode()
                        if not ok:
                            failures.append((text, r.status, r.body[:100]))
                finally:
                    c.close()
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append((tid, repr(e)))

        threads = [threading.Thread(target=browser, args=(t,)) for t in range(threads_n)]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
            self.assertFalse([t for t in threads if t.is_alive()], "browsers still running")
            self.assertEqual(failures, [])
            total = sum(len(p.entries()) for p in peers)
            self.assertEqual(total, threads_n * per_thread)
            for p in peers:
                self.assertGreater(len(p.entries()), 0)
        finally:
            self.assertEqual(front.stop(), 0)
            for p in peers:
                p.stop()


if __name__ == "__main__":
    unittest.main()
