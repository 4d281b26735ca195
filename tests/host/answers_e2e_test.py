"""End-to-end tests of what app servers answer and what that does to them:
final answers to the continue wait, interim answers, legacy header lines,
malformed heads, 503s that cannot go elsewhere, and failed retries of a
marked-down server. The real qrvhost with the real module in front of two
app-server peers on 127.0.0.1; every wait is bounded."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, config_xml, echo, served_by  # noqa: E402
from host_e2e_test import WAIT, curl, request  # noqa: E402

MARKED_DOWN = "Marking %s down"
BODY = b"p" * 3000


class Pair(unittest.TestCase):
    """Two app servers s1 and s2 behind one front, stopped after each test."""

    root = ""
    cluster = ""
    io_timeout = 30

    def setUp(self):
        self.peers = [AppServer("s1"), AppServer("s2")]
        servers = [(p.name, p.port, 1, self.io_timeout) for p in self.peers]
        self.front = Front(config_xml(servers, root=self.root, cluster=self.cluster))

    def tearDown(self):
        self.assertEqual(self.front.stop(), 0)
        for p in self.peers:
            p.stop()

    def assert_none_marked_down(self):
        log = self.front.log_text()
        for p in self.peers:
            self.assertNotIn(MARKED_DOWN % p.name, log)

    def assert_both_still_serve(self):
        seen = {served_by(self.front.get("/app/after")) for _ in range(4)}
        self.assertEqual(seen, {"s1", "s2"})

    def post(self, target, body=BODY, headers=()):
        return self.front.send("POST", target, headers=headers, body=body)


class ContinueWait(Pair):
    # A server that answers a POST before reading its body gives the
    # application's answer, whole, to the browser; nobody is marked down, so
    # such URLs cannot take the cluster down one server after the other.
    def test_a_final_answer_instead_of_100_is_the_answer(self):
        cases = [
            ("redirect", "_peer_code=302&_peer_header=Location:%20/app/next", 302, "Location", "/app/next"),
            ("challenge", "_peer_code=401&_peer_header=WWW-Authenticate:%20Basic%20realm=%22app%22", 401,
             "WWW-Authenticate", 'Basic realm="app"'),
            ("refusal", "_peer_code=413&_peer_body=too%20big", 413, None, None),
            ("error", "_peer_code=500&_peer_body=broken", 500, None, None),
        ]
        for name, query, status, header, value in cases:
            with self.subTest(name):
                for _ in range(2):  # one to each server
                    r = self.post("/app/x?_peer_expect=final&" + query)
                    self.assertEqual(r.status, status, r.body[:200])
                    if header is not None:
                        self.assertEqual(r.header(header), value)
                    else:
                        self.assertEqual(r.body, query.rsplit("=", 1)[1].replace("%20", " ").encode())
        entries = [e for p in self.peers for e in p.entries()]
        self.assertEqual(len(entries), 8)
        self.assertFalse([e for e in entries if e["body_read"]], "a body was sent after a final answer")
        self.assert_none_marked_down()
        self.assert_both_still_serve()

    def test_curl_gets_the_challenge_and_its_body(self):
        done = curl("-i", "--data-binary", BODY.decode(), "http://127.0.0.1:%d/app/login?_peer_expect=final"
                    "&_peer_code=401&_peer_body=who%%20are%%20you&_peer_header=WWW-Authenticate:%%20Basic"
                    % self.front.port)
        self.assertEqual(done.returncode, 0, done.stderr)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 401 "), head)
        self.assertIn(b"\r\nWWW-Authenticate: Basic", head)
        self.assertEqual(body, b"who are you")
        self.assert_none_marked_down()

    # A server that never sends 100 (HTTP/1.0, or one that just reads) costs
    # the short continue time-out, not the whole ServerIOTimeout of 30 s; the
    # browser's own Expect is answered by the web server meanwhile.
    def test_a_server_that_never_sends_100_gets_the_body_soon(self):
        for headers in ((), (("Expect", "100-continue"),)):
            with self.subTest(headers=headers):
                started = time.monotonic()
                r = self.post("/app/x?_peer_expect=ignore", headers=headers)
                self.assertLess(time.monotonic() - started, self.io_timeout / 2)
                self.assertEqual(r.status, 200)
                self.assertEqual(echo(r)["body_length"], len(BODY))
                self.assertFalse(echo(r)["continue_sent"])
        self.assert_none_marked_down()

    # A server that refuses expectations is sent the request again without
    # one, on a new connection, with the whole body.
    def test_417_sends_the_request_again_without_expect(self):
        r = self.post("/app/x?_peer_expect=417")
        self.assertEqual(r.status, 200, r.body[:200])
        e = echo(r)
        self.assertEqual(e["body_length"], len(BODY))
        self.assertNotIn("expect", [k.lower() for k, _ in e["headers"]])
        self.assert_none_marked_down()

    def test_expect_only_goes_with_content(self):
        for method, body in (("GET", b""), ("POST", b""), ("POST", b"x")):
            with self.subTest(method=method, body=body):
                r = self.front.send(method, "/app/e", body=body,
                                    headers=(("Content-Length", "0"),) if method == "POST" and not body else ())
                self.assertEqual(r.status, 200)
                names = [k.lower() for k, _ in echo(r)["headers"]]
                self.assertEqual("expect" in names, bool(body))


class InterimAnswers(Pair):
    # Interim answers are read past; none reaches the browser, and the final
    # answer keeps its framing (keep-alive to the browser goes on).
    def test_interim_answers_never_reach_the_browser(self):
        cases = [
            ("GET", "/app/i?_peer_interim=103", b""),
            ("GET", "/app/i?_peer_interim=103,102,199", b""),
            ("POST", "/app/i?_peer_interim=103", BODY),
            ("POST", "/app/i?_peer_interim=100,103", BODY),
        ]
        c = self.front.connect()
        try:
            for method, target, body in cases:
                with self.subTest(target=target, method=method):
                    c.send(request(method, target, body=body, host="127.0.0.1:%d" % self.front.port))
                    r = c.read_response()
                    self.assertEqual(r.status, 200)
                    self.assertIsNone(r.header("Link"))
                    self.assertEqual(echo(r)["body_length"], len(body))
        finally:
            c.close()
        self.assert_none_marked_down()


class LegacyHeaders(Pair):
    # Folded header lines and bare LF line ends are old but well-formed HTTP:
    # the answer goes through; a whole group was marked down by them before.
    def test_folded_and_lf_only_heads_are_passed_on(self):
        cases = [
            ("/app/l?_peer_fold=true", "one two"),
            ("/app/l?_peer_line_end=lf", None),
            ("/app/l?_peer_line_end=lf&_peer_fold=true&_peer_chunks=100", "one two"),
        ]
        for target, folded in cases:
            with self.subTest(target):
                for _ in range(2):
                    r = self.front.get(target)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("X-Folded"), folded)
                    self.assertEqual(echo(r)["target"], target)
        self.assert_none_marked_down()

    # A head that cannot be read as HTTP still came from a server that
    # answered: 502, and the server stays in rotation.
    def test_malformed_heads_give_502_and_mark_nobody_down(self):
        cases = [
            ("NUL in a header", "/app/m?_peer_header=X-A:%20a%00b"),
            ("conflicting lengths", "/app/m?_peer_header=Content-Length:%201"),
            ("bare CR", "/app/m?_peer_header=X-A:%20a%0Db"),
        ]
        for name, target in cases:
            with self.subTest(name):
                for _ in range(2):
                    r = self.front.get(target)
                    self.assertEqual(r.status, 502, r.body[:200])
        self.assert_none_marked_down()
        self.assert_both_still_serve()


class BusyAnswers(Pair):
    root = 'MarkBusyDown="True"'

    # A POST cannot go to another server once sent: the application's 503
    # is its answer. MarkBusyDown still takes the busy server out.
    def test_a_503_to_a_post_reaches_the_browser(self):
        r = self.post("/app/b?_peer=503&_peer_body=busy")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.body, b"busy")
        self.assertEqual(r.header("Retry-After"), "5")
        log = self.front.log_text()
        self.assertEqual(sum(MARKED_DOWN % p.name in log for p in self.peers), 1)


class AllDown(unittest.TestCase):
    # Every server killed and marked down, then restarted: with
    # TryAllWhenAllDown the next request tries them (marked longest ago
    # first) instead of failing until RetryInterval ends.
    def test_servers_back_before_their_retry_serve_with_try_all_when_all_down(self):
        for attribute, served in (('TryAllWhenAllDown="true"', True), ('TryAllWhenAllDown="false"', False), ("", False)):
            with self.subTest(attribute=attribute):
                peers = [AppServer("s%d" % i) for i in (1, 2, 3)]
                ports = [p.port for p in peers]
                front = Front(config_xml([(p.name, p.port, 1, 5) for p in peers], cluster=attribute))
                try:
                    for p in peers:
                        p.stop()
                    for _ in range(2):
                        self.assertEqual(front.get("/app/d").status, 500)
                    log = front.log_text()
                    for name in ("s1", "s2", "s3"):
                        self.assertIn(MARKED_DOWN % name, log)
                    peers = [AppServer("s%d" % i, port=port) for i, port in zip((1, 2, 3), ports)]
                    statuses = [front.get("/app/d").status for _ in range(3)]
                    self.assertEqual(statuses, [200] * 3 if served else [500] * 3)
                finally:
                    self.assertEqual(front.stop(), 0)
                    for p in peers:
                        p.stop()


class FailedRetry(unittest.TestCase):
    # s1 is marked down by a reset, then hangs. Its retry times out: it stays
    # down with a new retry time, so only one request per RetryInterval is
    # let through to it and every other one goes to s2 at once.
    def test_a_failed_retry_leaves_the_server_down(self):
        s1, s2 = AppServer("s1"), AppServer("s2")
        config = config_xml([("s1", s1.port, 1, 2), ("s2", s2.port, 1, 2)], cluster='RetryInterval="2"')
        front = Front(config.replace('LogLevel="Error"', 'LogLevel="Warning"'))
        try:
            s1.control(mode="reset")
            for _ in range(2):
                self.assertEqual(front.get("/app/r").status, 200)
            self.assertIn(MARKED_DOWN % "s1", front.log_text())
            s1.control(mode="hang", seconds=3)
            before = len(s1.entries())
            started = time.monotonic()
            slow = fast_after_retry = 0
            while time.monotonic() - started < 9.0:
                t = time.monotonic()
                r = front.get("/app/r")
                self.assertEqual(r.status, 200)
                self.assertEqual(served_by(r), "s2")
                if time.monotonic() - t > 1.5:
                    slow += 1
                elif slow > 0:
                    fast_after_retry += 1
                time.sleep(0.05)
            retries = len(s1.entries()) - before
            self.assertNotIn("Marking s1 up", front.log_text())
            # Each retry waits out the 2 s time-out, then 2 s more pass before
            # the next: two or three in 9 s (the retry clock counts whole
            # seconds), with many quick answers between. A second retry also
            # shows that the failed one gave its claim back.
            self.assertGreaterEqual(retries, 2)
            self.assertLessEqual(retries, 3)
            self.assertEqual(slow, retries)
            self.assertGreaterEqual(fast_after_retry, 5 * slow)
        finally:
            self.assertEqual(front.stop(), 0)
            s1.stop()
            s2.stop()


if __name__ == "__main__":
    unittest.main()
