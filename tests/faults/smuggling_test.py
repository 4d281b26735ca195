"""Request smuggling and header injection on the way browser -> qrvhost ->
app server. Each hostile request hides a second request that an app server
would see if any hop framed the bytes differently, and is followed on the
same browser connection by an ordinary GET. The browser must get a 4xx, and
the app servers' logs must hold exactly the legitimate requests: no hidden
request, no request the app server found malformed. Every wait is bounded."""

import base64
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faultkit import WAIT, AppServer, Front, config_xml, raw_log_lines, request  # noqa: E402
from host_e2e_test import Client  # noqa: E402


def hidden(label):
    return b"GET /app/smuggled-%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % label.encode()


def post(label, fields, body):
    head = b"POST /app/hostile-%s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % label.encode()
    return head + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


def chunked_then_hidden(label):
    return b"0\r\n\r\n" + hidden(label)


# (label, raw request, status): a request the front must refuse. An unknown
# transfer coding is 501 and a request line without a version 505; the rest 400.
def hostile_cases():
    cases = []

    def add(label, fields, status=400):
        cases.append((label, post(label, fields, chunked_then_hidden(label)), status))

    n = len(chunked_then_hidden("xx"))
    add("cl-te", [b"Content-Length: %d" % n, b"Transfer-Encoding: chunked"])
    add("te-cl", [b"Transfer-Encoding: chunked", b"Content-Length: %d" % n])
    add("cl-te-short", [b"Content-Length: 5", b"Transfer-Encoding: chunked"])
    add("two-cl", [b"Content-Length: 5", b"Content-Length: %d" % n])
    add("cl-list", [b"Content-Length: 5, %d" % n])
    for label, value in (("cl-plus", b"+5"), ("cl-junk", b"5abc"), ("cl-negative", b"-1"),
                         ("cl-overflow", b"18446744073709551621"), ("cl-hex", b"0x5")):
        add(label, [b"Content-Length: " + value])
    for label, value in (("te-chunked-identity", b"chunked, identity"), ("te-xchunked", b"xchunked"),
                         ("te-identity", b"identity"), ("te-gzip-chunked", b"gzip, chunked")):
        add(label, [b"Content-Length: 5", b"Transfer-Encoding: " + value], 400)
        add(label + "-alone", [b"Transfer-Encoding: " + value], 501)
    add("te-chunked-vtab", [b"Transfer-Encoding: chunked\x0b"])
    add("te-twice", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"])
    add("te-space-before-colon", [b"Content-Length: 5", b"Transfer-Encoding : chunked"])
    add("obs-fold-te", [b"Content-Length: 5", b"X-A: a", b" Transfer-Encoding: chunked"])
    add("obs-fold-tab", [b"Content-Length: 5", b"X-A: a", b"\tTransfer-Encoding: chunked"])
    add("bare-cr-value", [b"Content-Length: 5", b"X-A: a\rTransfer-Encoding: chunked"])
    add("bare-lf-value", [b"Content-Length: 5", b"X-A: a\nTransfer-Encoding: chunked"])
    add("cr-in-name", [b"Content-Length: 5", b"X-A\rTransfer-Encoding: chunked"])
    add("no-colon", [b"Content-Length: 5", b"X-A", b"Transfer-Encoding: chunked"])
    add("nul-value", [b"Content-Length: 5", b"X-A: a\x00Transfer-Encoding: chunked"])
    add("nul-name", [b"Content-Length: 5", b"X-\x00A: a"])
    add("http10-te-cl", [b"Content-Length: 5", b"Transfer-Encoding: chunked"])
    cases[-1] = (cases[-1][0], cases[-1][1].replace(b"HTTP/1.1", b"HTTP/1.0", 1), 400)
    cases.append(("target-crlf", b"GET /app/a\r\nX: HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 505))
    cases.append(("target-space", b"GET /app/a " + hidden("target-space"), 400))
    return cases


class Smuggling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = [AppServer("s1"), AppServer("s2")]
        cls.front = Front(config_xml({"c": [(p.name, p.port, 1) for p in cls.peers]}, [("/app/*", "c")]))

    @classmethod
    def tearDownClass(cls):
        code = cls.front.stop()
        for p in cls.peers:
            p.stop()
        assert code == 0, code

    def exchange(self, data, follow):
        """Sends data then the GET follow on one connection; returns the first
        answer and the second, None when the front closed the connection."""
        c = Client(socket.create_connection(("127.0.0.1", self.front.port), timeout=WAIT))
        try:
            c.send(data + request("GET", follow, host="127.0.0.1:%d" % self.front.port))
            first = c.read_response()
            try:
                second = c.read_response()
            except (EOFError, ConnectionResetError):
                return first, None
            return first, second
        finally:
            c.close()

    def test_hostile_requests_are_refused_and_reach_no_app_server(self):
        marks = self.log_marks()
        legitimate = []
        statuses = {}
        for label, data, status in hostile_cases():
            follow = "/app/follow-%s" % label
            first, second = self.exchange(data, follow)
            statuses[label] = (first.status, status)
            if second is not None:
                # The connection may go on after a refusal only in step with the browser.
                self.assertEqual(second.status, 200, label)
                self.assertIn(follow.encode(), second.body, label)
                legitimate.append(follow)
        print("\nsmuggling: %d hostile requests, %d refused as expected"
              % (len(statuses), len([s for s in statuses.values() if s[0] == s[1]])), file=sys.stderr)
        self.assertEqual({label: s for label, s in statuses.items() if s[0] != s[1]}, {})
        new = self.lines_since(marks)
        self.assertEqual([e for e in new if "error" in e], [])
        self.assertEqual(sorted(e["target"] for e in new), sorted(legitimate))

    # (label, raw request, body the app server must get, whether the browser
    # connection goes on). The hidden request is the browser's body, or lies
    # past the end of an HTTP/1.0 message whose connection ends with it.
    def test_a_request_inside_a_body_stays_a_body(self):
        h10 = post("h10-te", [b"Transfer-Encoding: chunked"], b"5\r\nhello\r\n" + chunked_then_hidden("h10-te"))
        cases = (
            ("in-body", post("in-body", [b"Content-Length: %d" % len(hidden("in-body"))], hidden("in-body")),
             hidden("in-body"), True),
            ("in-chunk", post("in-chunk", [b"Transfer-Encoding: chunked"],
                              b"%x\r\n%s\r\n0\r\n\r\n" % (len(hidden("in-chunk")), hidden("in-chunk"))),
             hidden("in-chunk"), True),
            ("te-capital", post("te-capital", [b"Transfer-Encoding: Chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
             b"hello", True),
            ("h10-te", h10.replace(b"HTTP/1.1", b"HTTP/1.0", 1), b"hello", False),
        )
        for label, data, sent, goes_on in cases:
            with self.subTest(label):
                marks = self.log_marks()
                first, second = self.exchange(data, "/app/follow-%s" % label)
                self.assertEqual(first.status, 200)
                self.assertEqual(second is not None, goes_on)
                if goes_on:
                    self.assertIn(b"/app/follow-" + label.encode(), second.body)
                new = self.lines_since(marks)
                self.assertEqual(sorted(e["target"] for e in new),
                                 ["/app/follow-%s" % label] * goes_on + ["/app/hostile-%s" % label])
                posted = [e for e in new if e["method"] == "POST"][0]
                self.assertEqual(base64.b64decode(posted["body_b64"]), sent)
                # The framing the app server sees is the one the front applied.
                framing = [(k.lower(), v) for k, v in posted["headers"]
                           if k.lower() in ("content-length", "transfer-encoding")]
                self.assertIn(framing, ([("content-length", str(len(sent)))], [("transfer-encoding", "chunked")]))

    def log_marks(self):
        return [len(raw_log_lines(p)) for p in self.peers]

    def lines_since(self, marks):
        """Every log line of the app servers after marks, refused requests included."""
        return [e for p, mark in zip(self.peers, marks) for e in raw_log_lines(p)[mark:]]


if __name__ == "__main__":
    unittest.main()
