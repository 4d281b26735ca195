#!/usr/bin/env python3
"""Self-test of the app-server peer, driven over raw sockets.

Starts appserver.py on a free port and checks what every end-to-end test
relies on: byte-exact echoes, keep-alive and pipelining, chunked bodies both
ways, 100-continue, each scripted failure, the private-protocol answers, and
that the parser refuses what it must. Every wait is bounded.
"""

import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "appserver.py")
PATTERN = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
WAIT = 5.0  # upper bound of any single read in these tests


def pattern(n):
    return (PATTERN * (n // 64 + 1))[:n]


class PeerProcess:
    def __init__(self, *extra):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "requests.jsonl")
        self.ready = os.path.join(self.dir.name, "port")
        self.proc = subprocess.Popen(
            [sys.executable, PEER, "--port", "0", "--log", self.log, "--ready-file", self.ready] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        r, _, _ = select.select([self.proc.stdout], [], [], 15)
        if not r:
            self.proc.kill()
            raise RuntimeError("appserver did not start")
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("unexpected first line %r: %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))

    def log_lines(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(x) for x in f if x.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            rc = None
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return rc


class Response:
    def __init__(self):
        self.version = self.reason = ""
        self.status = 0
        self.head = b""
        self.fields = []
        self.body = b""
        self.chunk_sizes = []
        self.trailers = []

    def get(self, name):
        vals = [v for n, v in self.fields if n.lower() == name.lower()]
        return vals[0] if vals else None

    def json(self):
        return json.loads(self.body)


class Client:
    """A strict little HTTP client: responses are parsed exactly as framed."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        data = self.sock.recv(65536)
        self.buf += data
        return bool(data)

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._more():
                raise EOFError("closed inside a line")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise EOFError("closed inside a body")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def response(self, head_request=False):
        r = Response()
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                raise EOFError("closed inside a head: %r" % self.buf)
        r.head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = r.head.decode("latin-1").split("\r\n")
        r.version, code, r.reason = lines[0].split(" ", 2)
        r.status = int(code)
        r.fields = [tuple(x.split(": ", 1)) for x in lines[1:]]
        if head_request or r.status in (204, 304) or r.status < 200:
            return r
        if (r.get("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                n = int(self._line().split(b";")[0], 16)
                r.chunk_sizes.append(n)
                if n == 0:
                    break
                body += self._exact(n)
                assert self._exact(2) == b"\r\n"
            while True:
                line = self._line()
                if not line:
                    break
                r.trailers.append(tuple(line.decode().split(": ", 1)))
            r.body = body
        elif r.get("Content-Length") is not None:
            r.body = self._exact(int(r.get("Content-Length")))
        else:
            while self._more():
                pass
            r.body, self.buf = self.buf, b""
        return r

    def until_eof(self):
        """Everything up to the peer's close (FIN); raises on a time-out or reset."""
        while self._more():
            pass
        data, self.buf = self.buf, b""
        return data

    def quiet_for(self, seconds):
        """True when nothing arrives within seconds (the peer is holding back)."""
        r, _, _ = select.select([self.sock], [], [], seconds)
        return not r and not self.buf


def get(path, host="x", extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + extra + b"\r\n"


class AppServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = PeerProcess("--name", "as1", "--clone-id", "c7", "--max-hang", "3")
        cls.port = cls.peer.port

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def client(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        return c

    def exchange(self, data, head_request=False):
        c = self.client()
        c.send(data)
        return c.response(head_request)

    def wait_accepting(self, failure):
        """Waits (bounded) until the peer accepts connections again."""
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=WAIT).close()
                return
            except ConnectionRefusedError:
                time.sleep(0.1)
        self.fail(failure)

    def control(self, obj, client=None):
        body = json.dumps(obj).encode()
        c = client or self.client()
        c.send(b"POST /_peer/control HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return c.response()

    def with_defaults(self, obj):
        self.assertEqual(self.control(obj).status, 200)
        self.addCleanup(lambda: self.control({"clear": True}))

    # ------------------------------------------------------------ echo

    def test_invalidator_sends_what_is_queued_and_keeps_the_monitors_body(self):
        c = self.client()
        c.send(b"POST /_TideCacheEsi/esiInvalidator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        while b"\r\n\r\n" not in c.buf:
            self.assertTrue(c._more())
        head, c.buf = c.buf.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertTrue(c.quiet_for(0.3), "a silent servlet until told")
        self.assertEqual(self.control({"invalidator_send": ["00000005", "0001ff"]}).status, 200)
        self.assertEqual(c._line(), b"4")
        self.assertEqual(c._exact(6), b"\x00\x00\x00\x05\r\n")
        self.assertEqual(c._line(), b"3")
        self.assertEqual(c._exact(5), b"\x00\x01\xff\r\n")
        # The monitor's replies, in chunks, one of them cut across writes.
        c.send(b"4\r\n\x00\x00\x00\x02\r\n2\r\n\x00")
        c.send(b"\x06\r\n")
        for _ in range(50):
            state = json.loads(self.control({}).body)
            if state["invalidators"] and state["invalidators"][-1]["received"] == "000000020006":
                break
            time.sleep(0.05)
        last = state["invalidators"][-1]
        self.assertEqual((last["open"], last["sent"], last["received"]), (True, 2, "000000020006"))
        self.assertEqual(self.control({"invalidator_end": "close"}).status, 200)
        self.assertEqual(c.until_eof(), b"")
        for _ in range(50):
            if not json.loads(self.control({}).body)["invalidators"][-1]["open"]:
                break
            time.sleep(0.05)
        self.assertFalse(json.loads(self.control({}).body)["invalidators"][-1]["open"])

    def test_invalidator_refusal_and_bad_controls(self):
        self.with_defaults({"invalidator_code": 404})
        r = self.exchange(b"POST /_TideCacheEsi/esiInvalidator HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual(r.status, 404)
        for bad in ({"invalidator_send": ["zz"]}, {"invalidator_end": "later"}, {"invalidator_framing": "gzip"}):
            with self.subTest(bad=bad):
                self.assertEqual(self.control(bad).status, 400)

    def test_echo_is_byte_exact_and_logged(self):
        body = bytes(range(256)) + b"\r\n\r\n"
        head = (b"POST /echo/exact?q=%%20a;b HTTP/1.1\r\nHost: h:81\r\nx-MiXed:  two  blanks\t \r\n"
                b"Dup: 1\r\nDup: 2\r\nObs: caf\xe9\r\nEmpty:\r\n$QXRA: 10.0.0.1\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        r = self.exchange(head + body)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Type"), "application/json")
        self.assertEqual(int(r.get("Content-Length")), len(r.body))
        self.assertEqual(r.get("X-Peer-Server"), "as1")
        e = r.json()
        self.assertEqual(e["head"].encode("latin-1"), head)
        self.assertEqual(e["headers"], [
            ["Host", "h:81"], ["x-MiXed", "two  blanks"], ["Dup", "1"], ["Dup", "2"], ["Obs", "caf\xe9"],
            ["Empty", ""], ["$QXRA", "10.0.0.1"], ["Content-Length", str(len(body))]])
        self.assertEqual(base64.b64decode(e["body_b64"]), body)
        self.assertEqual(e["body_length"], len(body))
        self.assertEqual((e["method"], e["target"], e["version"]), ("POST", "/echo/exact?q=%20a;b", "HTTP/1.1"))
        self.assertEqual((e["server"], e["clone_id"], e["request"]), ("as1", "c7", 1))
        logged = [x for x in self.peer.log_lines() if x.get("target") == "/echo/exact?q=%20a;b"]
        self.assertEqual(len(logged), 1)
        self.assertEqual(logged[0]["head"], e["head"])
        self.assertEqual(logged[0]["body_b64"], e["body_b64"])
        self.assertEqual((logged[0]["status"], logged[0]["connection"]), (200, e["connection"]))

    def test_keep_alive_and_pipelining(self):
        c = self.client()
        c.send(get("/p/1") + b"POST /p/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get("/p/3"))
        echoes = [c.response().json() for _ in range(3)]
        c.send(get("/p/4"))
        echoes.append(c.response().json())
        self.assertEqual([e["target"] for e in echoes], ["/p/1", "/p/2", "/p/3", "/p/4"])
        self.assertEqual([e["request"] for e in echoes], [1, 2, 3, 4])
        self.assertEqual(len({e["connection"] for e in echoes}), 1)
        self.assertEqual(base64.b64decode(echoes[1]["body_b64"]), b"hello")

    def test_http10_request_closes_unless_keep_alive(self):
        r = self.client()
        r.send(b"GET /old HTTP/1.0\r\n\r\n")
        self.assertEqual(r.response().status, 200)
        self.assertEqual(r.until_eof(), b"")
        k = self.client()
        k.send(b"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        self.assertEqual(k.response().get("Connection"), "keep-alive")
        k.send(b"GET /old2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        self.assertEqual(k.response().json()["request"], 2)

    def test_session_cookie_carries_clone_id_only_without_a_session(self):
        r = self.exchange(get("/s"))
        self.assertRegex(r.get("Set-Cookie"), r"^JSESSIONID=[0-9A-F]+:c7; Path=/$")
        cases = [
            (b"Cookie: a=1; JSESSIONID=abc:c7\r\n", "/s", None, "abc:c7"),
            (b"Cookie: JSESSIONIDX=abc:c7\r\n", "/s", "set", None),
            (b"", "/s;jsessionid=abc:c7?x=1", None, None),
        ]
        for extra, path, cookie, session in cases:
            with self.subTest(path=path, extra=extra):
                r = self.exchange(get(path, extra=extra))
                self.assertEqual(r.get("Set-Cookie") is not None, cookie == "set")
                self.assertEqual(r.json()["session"], session)

    # ------------------------------------------------------------ bodies

    def test_chunked_request_with_extensions_and_trailers(self):
        r = self.exchange(b"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          b"5;name=value\r\nhello\r\n1 ; q=\"a;b\" ;flag\r\n \r\nA\r\n0123456789\r\n"
                          b"0\r\nX-Sum: 16\r\nX-Other: two\r\n\r\n")
        e = r.json()
        self.assertEqual(base64.b64decode(e["body_b64"]), b"hello 0123456789")
        self.assertTrue(e["chunked"])
        self.assertEqual(e["chunks"], [[5, ";name=value"], [1, ' ; q="a;b" ;flag'], [10, ""], [0, ""]])
        self.assertEqual(e["trailers"], [["X-Sum", "16"], ["X-Other", "two"]])

    def test_chunked_response_uses_the_given_sizes(self):
        r = self.exchange(get("/_peer/chunked/x?chunks=3,5&size=20&trailer=X-T:%201"))
        self.assertEqual(r.get("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.get("Content-Length"))
        self.assertEqual(r.chunk_sizes, [3, 5, 5, 5, 2, 0])
        self.assertEqual(r.body, pattern(20))
        self.assertEqual(r.trailers, [("X-T", "1")])
        r = self.exchange(get("/_peer/chunked/y"))
        self.assertEqual(r.json()["target"], "/_peer/chunked/y")

    def test_large_body_follows_the_pattern(self):
        r = self.exchange(get("/_peer/large/x?size=300000"))
        self.assertEqual(int(r.get("Content-Length")), 300000)
        self.assertEqual(r.body, pattern(300000))
        self.assertEqual(r.get("Content-Type"), "application/octet-stream")
        r = self.exchange(get("/_peer/large/x?size=5000&chunks=4096"))
        self.assertEqual((r.body, r.chunk_sizes), (pattern(5000), [4096, 904, 0]))

    def test_status_and_bodiless_answers_keep_the_connection(self):
        cases = [
            ("/_peer/status/a?code=404&body=nope", 404, b"nope", None),
            ("/_peer/503/a", 503, None, "5"),
            ("/_peer/503/a?retry_after=7", 503, None, "7"),
            ("/x?_peer=status&_peer_code=402&_peer_reason=Pay%20Up", 402, None, None),
            ("/_peer/204/a", 204, b"", None),
            ("/_peer/304/a", 304, b"", None),
        ]
        c = self.client()
        for path, status, body, retry in cases:
            with self.subTest(path=path):
                c.send(get(path))
                r = c.response()
                self.assertEqual(r.status, status)
                self.assertEqual(r.get("Retry-After"), retry)
                if body is not None:
                    self.assertEqual(r.body, body)
                else:
                    self.assertEqual(r.json()["target"], path)
                if status in (204, 304):
                    self.assertIsNone(r.get("Content-Length"))
        self.assertEqual(r.reason, "Not Modified")
        c.send(get("/after"))  # nothing stray was left on the connection
        self.assertEqual(c.response().json()["request"], len(cases) + 1)
        c.send(get("/x?_peer=status&_peer_code=402&_peer_reason=Pay%20Up"))
        self.assertEqual(c.response().reason, "Pay Up")

    def test_head_request_gets_length_without_body(self):
        c = self.client()
        c.send(b"HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n")
        r = c.response(head_request=True)
        self.assertGreater(int(r.get("Content-Length")), 0)
        c.send(get("/after"))
        self.assertEqual(c.response().json()["request"], 2)

    def test_close_delimited_and_http10_answers(self):
        c = self.client()
        c.send(get("/_peer/eof/x"))
        r = c.response()
        self.assertIsNone(r.get("Content-Length"))
        self.assertIsNone(r.get("Transfer-Encoding"))
        self.assertEqual(r.json()["target"], "/_peer/eof/x")
        c = self.client()
        c.send(get("/_peer/http10/x"))
        r = c.response()
        self.assertEqual((r.version, r.status), ("HTTP/1.0", 200))
        self.assertEqual(int(r.get("Content-Length")), len(r.body))
        self.assertEqual(c.until_eof(), b"")

    # ------------------------------------------------------------ 100-continue

    def test_expect_continue(self):
        head = b"POST /_peer/echo/e%s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"
        c = self.client()
        c.send(head % b"")
        self.assertEqual(c._exact(25), b"HTTP/1.1 100 Continue\r\n\r\n")
        c.send(b"body")
        e = c.response().json()
        self.assertTrue(e["continue_sent"])
        self.assertEqual(base64.b64decode(e["body_b64"]), b"body")

        c = self.client()
        c.send(head % b"?expect=ignore")
        self.assertTrue(c.quiet_for(0.3))
        c.send(b"body")
        r = c.response()
        self.assertEqual(r.status, 200)
        self.assertFalse(r.json()["continue_sent"])

        c = self.client()
        c.send(head % b"?expect=417")
        self.assertEqual(c.response().status, 417)
        self.assertEqual(c.until_eof(), b"")

        c = self.client()
        c.send(head % b"?expect=final")
        r = c.response()
        self.assertEqual((r.status, r.get("Connection")), (200, "close"))
        self.assertFalse(r.json()["body_read"])
        self.assertEqual(c.until_eof(), b"")

    def test_interim_answers_folds_and_lf_line_ends(self):
        c = self.client()
        c.send(get("/x?_peer_interim=103,102"))
        hint = c.response()
        self.assertEqual((hint.status, hint.get("Link")), (103, "</peer.css>; rel=preload"))
        self.assertEqual(c.response().status, 102)
        self.assertEqual(c.response().status, 200)
        c = self.client()
        c.send(get("/x?_peer_fold=true", extra=b"Connection: close\r\n"))
        self.assertIn(b"\r\nX-Folded: one\r\n two\r\n", c.until_eof())
        c = self.client()
        c.send(get("/x?_peer_line_end=lf&_peer_body=lf"))
        data = b""
        while not data.endswith(b"lf"):
            chunk = c.sock.recv(65536)
            self.assertTrue(chunk)
            data += chunk
        head, _, body = data.partition(b"\n\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\nContent-Type: "), head)
        self.assertNotIn(b"\r", head)
        self.assertEqual(body, b"lf")

    def test_expect_without_body_or_unknown(self):
        r = self.exchange(b"POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n")
        self.assertEqual((r.status, r.json()["continue_sent"]), (200, False))
        r = self.exchange(b"POST /e HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx")
        self.assertEqual(r.status, 417)

    # ------------------------------------------------------------ failure modes

    def test_modes_that_never_answer_close_without_a_byte(self):
        for path in ("/_peer/hang/x?seconds=0.3", "/_peer/close-after-head/x",
                     "/x?_peer=hang&_peer_seconds=0.3"):
            with self.subTest(path=path):
                c = self.client()
                c.send(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
                self.assertEqual(c.until_eof(), b"")
        logged = [x for x in self.peer.log_lines() if x.get("target") == "/_peer/hang/x?seconds=0.3"]
        self.assertEqual([(x["mode"], x["status"]) for x in logged], [("hang", None)])

    def test_hang_is_bounded_by_max_hang(self):
        c = self.client()
        c.send(get("/_peer/hang/x?seconds=1000"))
        c.sock.settimeout(15)
        self.assertEqual(c.until_eof(), b"")  # the peer's --max-hang 3 ends it long before

    def test_stall_as_default_reads_nothing(self):
        keep = self.client()  # opened before stalling: control still reaches the peer through it
        self.assertEqual(self.control({"mode": "stall", "seconds": 0.3}, keep).status, 200)
        try:
            c = self.client()
            c.send(get("/stalled"))
            self.assertEqual(c.until_eof(), b"")
        finally:
            self.control({"clear": True}, keep)
        self.assertFalse([x for x in self.peer.log_lines() if x.get("target") == "/stalled"])

    def test_close_mid_head_and_mid_body(self):
        c = self.client()
        c.send(get("/_peer/close-mid-head/x"))
        data = c.until_eof()
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"[:len(data)]) and data)
        self.assertNotIn(b"\r\n\r\n", data)
        c = self.client()
        c.send(get("/_peer/close-mid-head/x?bytes=5"))
        self.assertEqual(c.until_eof(), b"HTTP/")

        c = self.client()
        c.send(get("/_peer/close-mid-body/x?size=1000&bytes=100"))
        data = c.until_eof()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: 1000\r\n", head)
        self.assertEqual(body, pattern(100))

    def test_reset_sends_rst(self):
        c = self.client()
        c.send(get("/_peer/reset/x"))
        with self.assertRaises(ConnectionResetError):
            c.until_eof()

    def test_slow_body_trickles_in_pieces(self):
        for mode in ("slow", "slow-head"):
            with self.subTest(mode=mode):
                c = self.client()
                c.send(get("/_peer/%s/x?size=96&trickle=16&interval=0.05" % mode))
                pieces = []
                while b"\r\n\r\n" not in c.buf or len(c.buf.partition(b"\r\n\r\n")[2]) < 96:
                    before = len(c.buf)
                    self.assertTrue(c._more())
                    pieces.append(len(c.buf) - before)
                self.assertGreaterEqual(len(pieces), 3)
                self.assertEqual(c.response().body, pattern(96))

    def test_delay_holds_the_answer(self):
        c = self.client()
        c.send(get("/_peer/echo/x?delay=1.5"))
        self.assertTrue(c.quiet_for(0.3))
        self.assertEqual(c.response().status, 200)

    def test_max_requests_closes_silently(self):
        c = self.client()
        c.send(get("/_peer/echo/x?max_requests=2"))
        self.assertIsNone(c.response().get("Connection"))
        c.send(get("/_peer/echo/x?max_requests=2"))
        r = c.response()
        self.assertEqual((r.json()["request"], r.get("Connection")), (2, None))
        self.assertEqual(c.until_eof(), b"")

    def test_idle_timeout_closes_idle_connections(self):
        self.with_defaults({"idle_timeout": 0.3})
        c = self.client()
        c.send(get("/idle"))
        self.assertEqual(c.response().status, 200)
        self.assertEqual(c.until_eof(), b"")

    def test_refuse_and_accept(self):
        keep = self.client()
        self.assertEqual(self.control({"refuse": 0}, keep).status, 200)
        try:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", self.port), timeout=WAIT).close()
            keep.send(get("/still-served"))  # connections already open go on
            self.assertEqual(keep.response().status, 200)
        finally:
            r = self.control({"accept": True}, keep)
        self.assertTrue(json.loads(r.body)["listening"])
        self.assertEqual(self.exchange(get("/back")).status, 200)

        self.assertEqual(self.exchange(get("/_peer/refuse/x?seconds=2")).status, 200)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=WAIT).close()
        self.wait_accepting("the peer did not accept again after its refusal time")

        self.assertEqual(self.control({"refuse": 0}).status, 200)
        self.peer.proc.send_signal(signal.SIGUSR1)
        self.wait_accepting("SIGUSR1 did not make the peer accept again")

    # ------------------------------------------------------------ private protocol

    def test_extended_handshake(self):
        eh = b"HEAD /_QX/EH HTTP/1.1\r\nHost: _QX_EH\r\n\r\n"
        c = self.client()
        c.send(eh)
        r = c.response(head_request=True)
        self.assertEqual(r.head, b"HTTP/1.1 200 OK\r\nContent-Length: 0")
        c.send(get("/after-eh"))  # the handshake connection carries the real request
        self.assertEqual(c.response().json()["request"], 2)

        self.with_defaults({"eh_status": 503, "mode": "hang"})
        self.assertEqual(self.exchange(eh, head_request=True).head,
                         b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0")
        self.control({"eh_mode": "close-after-head"})
        c = self.client()
        c.send(eh)
        self.assertEqual(c.until_eof(), b"")
        self.assertIn("eh", [x.get("kind") for x in self.peer.log_lines()])

    def test_partition_table(self):
        pt = b"GET /_QX/PT HTTP/1.1\r\nHost: _QX_HAPART_WLMUPD:\r\n_QX_HAPRT_WLMVERSION: -1\r\n\r\n"
        r = self.exchange(pt)
        self.assertEqual((r.status, r.get("$QXPT"), r.body), (200, None, b""))
        self.with_defaults({"pt_table": "p1:c1;p2:c2", "pt_version": "v7"})
        r = self.exchange(pt)
        self.assertEqual(r.head, b"HTTP/1.1 200 OK\r\n$QXPT: p1:c1;p2:c2\r\n_QX_HAPRT_WLMVERSION: v7\r\n"
                                 b"Content-Length: 0")
        self.assertIsNone(self.exchange(get("/plain")).get("$QXPT"))
        r = self.exchange(get("/plain?_peer_pt=1"))
        self.assertEqual((r.get("$QXPT"), r.get("_QX_HAPRT_WLMVERSION")), ("p1:c1;p2:c2", "v7"))
        self.control({"pt_all": True, "pt_status": 500})
        self.assertEqual(self.exchange(get("/plain")).get("$QXPT"), "p1:c1;p2:c2")
        self.assertEqual(self.exchange(pt).status, 500)
        logged = [x for x in self.peer.log_lines() if x.get("kind") == "pt"]
        self.assertIn(["_QX_HAPRT_WLMVERSION", "-1"], logged[-1]["headers"])

    # ------------------------------------------------------------ control

    def test_control_sets_and_clears_defaults(self):
        self.with_defaults({"mode": "status", "code": 404, "headers": ["X-Extra: yes"]})
        r = self.exchange(get("/d"))
        self.assertEqual((r.status, r.get("X-Extra")), (404, "yes"))
        self.assertEqual(self.exchange(get("/_peer/echo/d?code=200")).status, 200)
        state = json.loads(self.exchange(get("/_peer/control")).body)
        self.assertEqual((state["settings"]["mode"], state["settings"]["code"]), ("status", 404))
        self.assertEqual(self.control({"clear": True}).status, 200)
        self.assertEqual(self.exchange(get("/d")).status, 200)

    def test_esi_pages_answer_as_scripted(self):
        self.with_defaults({"esi": {
            "/esi/p": {"body": "n={count} q={param:q} c={cookie:k} s={server}", "control": 'content="ESI/1.0"',
                       "last_modified": "Sun, 06 Nov 1994 08:49:37 GMT", "set_cookie": "id={count}; Path=/",
                       "headers": ["X-Frag: 1"]},
            "/esi/c": {"body": "chunked body", "chunks": [5], "code": 404},
            "/esi/e": {"body": "to the end", "no_length": True},
        }})
        cases = [
            (get("/esi/p?q=a", extra=b"Cookie: k=v\r\n"), 200, b"n=1 q=a c=v s=as1", None),
            (get("/esi/p"), 200, b"n=2 q= c= s=as1", None),
            (get("/esi/c"), 404, b"chunked body", "chunked"),
        ]
        for data, status, body, framing in cases:
            with self.subTest(data=data):
                r = self.exchange(data)
                self.assertEqual((r.status, r.body), (status, body))
                self.assertEqual(r.get("Transfer-Encoding"), framing)
        r = self.exchange(get("/esi/p"))
        self.assertEqual(r.get("Surrogate-Control"), 'content="ESI/1.0"')
        self.assertEqual(r.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT")
        self.assertEqual((r.get("Set-Cookie"), r.get("X-Frag")), ("id=3; Path=/", "1"))
        r = self.exchange(get("/esi/e"))
        self.assertEqual((r.body, r.get("Content-Length")), (b"to the end", None))
        for bad in ({"esi": {"x": {}}}, {"esi": {"/x": {"bogus": 1}}}, {"esi": {"/x": {"code": "abc"}}}):
            with self.subTest(bad=bad):
                self.assertEqual(self.control(bad).status, 400)

    def test_bad_scripts_are_refused(self):
        for obj in ({"mode": "nope"}, {"bogus": 1}, {"code": "abc"}, {"chunks": [0]}, {"delay": -1}):
            with self.subTest(obj=obj):
                self.assertEqual(self.control(obj).status, 400)
        for path in ("/_peer/nope/x", "/x?_peer_bogus=1", "/_peer/status/x?code=99"):
            with self.subTest(path=path):
                self.assertEqual(self.exchange(get(path)).status, 400)
        self.assertEqual(self.exchange(get("/d")).status, 200)

    # ------------------------------------------------------------ strict parsing

    def test_strict_parser_rejects_and_closes(self):
        ok = b"GET / HTTP/1.1\r\nHost: x\r\n"
        post = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("obs-fold", ok + b"X-A: 1\r\n  continued\r\n\r\n", 400),
            ("bare CR in a value", ok + b"X-A: 1\r2\r\n\r\n", 400),
            ("bare CR as line end", ok + b"X-A: 1\rX-B: 2\r\n\r\n", 400),
            ("bare LF line end", b"GET / HTTP/1.1\nHost: x\n\n", 400),
            ("NUL in a value", ok + b"X-A: a\x00b\r\n\r\n", 400),
            ("DEL in a value", ok + b"X-A: a\x7fb\r\n\r\n", 400),
            ("blank before colon", ok + b"X-A : 1\r\n\r\n", 400),
            ("empty field name", ok + b": 1\r\n\r\n", 400),
            ("differing Content-Length", ok + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
            ("differing Content-Length list", ok + b"Content-Length: 2, 3\r\n\r\nab", 400),
            ("signed Content-Length", ok + b"Content-Length: +2\r\n\r\nab", 400),
            ("Content-Length with chunked", ok + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
            ("chunked not final", ok + b"Transfer-Encoding: chunked, gzip\r\n\r\n", 400),
            ("unknown coding", ok + b"Transfer-Encoding: gzip\r\n\r\n", 501),
            ("chunked in HTTP/1.0", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("no Host in HTTP/1.1", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("two Host fields", ok + b"Host: y\r\n\r\n", 400),
            ("empty line before request", b"\r\n" + ok + b"\r\n", 400),
            ("double blank in request line", b"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("lower-case version", b"GET / http/1.1\r\nHost: x\r\n\r\n", 400),
            ("target not a path", b"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505),
            ("bad chunk size", post + b"zz\r\nab\r\n0\r\n\r\n", 400),
            ("chunk size with blank", post + b"2 \r\nab\r\n0\r\n\r\n", 400),
            ("chunk without CRLF", post + b"2\r\nabc\r\n0\r\n\r\n", 400),
            ("bad chunk extension", post + b"2;=x\r\nab\r\n0\r\n\r\n", 400),
            ("obs-fold in a trailer", post + b"0\r\nT: 1\r\n 2\r\n\r\n", 400),
            ("request line too long", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n", 414),
            ("header section too large", ok + b"X-A: " + b"a" * 10000 + b"\r\n" * 1 + (b"X-B: " + b"b" * 10000 + b"\r\n") * 7 + b"\r\n", 431),
        ]
        for name, data, status in cases:
            with self.subTest(case=name):
                c = self.client()
                c.send(data)
                r = c.response()
                self.assertEqual((r.status, r.get("Connection")), (status, "close"))
                self.assertEqual(c.until_eof(), b"")
        errors = [x for x in self.peer.log_lines() if x.get("kind") == "error"]
        self.assertGreaterEqual(len(errors), len(cases))

    def test_identical_duplicate_lengths_are_one_length(self):
        r = self.exchange(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab")
        self.assertEqual(base64.b64decode(r.json()["body_b64"]), b"ab")


class ProcessTest(unittest.TestCase):
    def test_mode_flag_ready_file_and_sigterm(self):
        peer = PeerProcess("--mode", "503", "--control", '{"retry_after": "9"}')
        try:
            with open(peer.ready) as f:
                self.assertEqual(int(f.read()), peer.port)
            idle = Client(peer.port)
            idle.send(get("/x"))
            r = idle.response()
            self.assertEqual((r.status, r.get("Retry-After")), (503, "9"))
            self.assertEqual(r.json()["server"], "appserver-%d" % peer.port)
            hanging = Client(peer.port)
            hanging.send(get("/_peer/hang/x"))
            time.sleep(0.2)
        finally:
            rc = peer.stop()
        self.assertEqual(rc, 0)
        idle.close()
        hanging.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
