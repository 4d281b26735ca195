"""End-to-end tests of hostile input from browsers: paths that would reach an
app server outside the route's URIs, control bytes meant to forge log lines,
and session values that must not be written to the log. The real qrvhost
with the real module in front of an app-server peer on 127.0.0.1; every wait
is bounded."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, config_xml, echo  # noqa: E402
from host_e2e_test import WAIT, curl  # noqa: E402

LINE = re.compile(r"^\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] [0-9a-f]{8} [0-9a-f]{8} - [A-Z]+: ")


def raw_request(port, target):
    """Sends a GET with the target exactly as given; the status code answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return int(m.group(1)) if m else None


class Paths(unittest.TestCase):
    """Only /app/* goes to the app server."""

    @classmethod
    def setUpClass(cls):
        cls.peer = AppServer("s1")
        cls.front = Front(config_xml([("s1", cls.peer.port, 1, 5)]))

    @classmethod
    def tearDownClass(cls):
        code = cls.front.stop()
        cls.peer.stop()
        assert code == 0, code

    def test_no_hostile_path_reaches_the_app_server_outside_the_route(self):
        cases = [  # target as sent, the status the browser gets
            (b"/app/../secret", 404),
            (b"/app/%2e%2e/secret", 404),
            (b"/app/%2E%2e/%2e%2E/secret", 400),
            (b"/app/..;/secret", 404),
            (b"/app/x/..;jsessionid=1/../secret", 404),
            (b"/app//../secret", 404),
            (b"/app/../../secret", 400),
            (b"/app/a%00b", 400),
            (b"/app/a%2fb", 400),
            (b"/app/..%2fsecret", 400),
            (b"/app/a%5c..%5csecret", 400),
            (b"/app/a%0d%0aX-Forged:%201", 400),
            (b"/app/a%zz", 400),
        ]
        before = len(self.peer.entries())
        for target, status in cases:
            with self.subTest(target=target):
                self.assertEqual(raw_request(self.front.port, target), status)
        self.assertEqual(self.peer.entries()[before:], [])

    def test_curl_path_as_is_is_refused_or_left_to_the_web_server(self):
        before = len(self.peer.entries())
        done = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:%d/app/../secret" % self.front.port)
        self.assertEqual(done.stdout, b"404")
        self.assertEqual(self.peer.entries()[before:], [])

    # What is taken arrives as the canonical path: ordinary escapes intact,
    # path parameters and the query as sent.
    def test_ordinary_paths_arrive_intact(self):
        cases = [
            (b"/app/a%20b/caf%C3%A9?q=%20x&r=/../", "/app/a%20b/caf%C3%A9?q=%20x&r=/../"),
            (b"/app/x;jsessionid=0000ABC:c1?y=1", "/app/x;jsessionid=0000ABC:c1?y=1"),
            (b"/app/a%3Bb%25c", "/app/a%3Bb%25c"),
            (b"/app/./x/../y//z", "/app/y/z"),
            (b"/secret/../app/z", "/app/z"),
        ]
        for target, arrived in cases:
            with self.subTest(target=target):
                self.assertEqual(raw_request(self.front.port, target), 200)
                self.assertEqual(self.peer.entries()[-1]["target"], arrived)


class Logs(unittest.TestCase):
    def front(self, level, peer):
        config = config_xml([("s1", peer.port, 1, 5)]).replace('LogLevel="Error"', 'LogLevel="%s"' % level)
        front = Front(config)
        self.addCleanup(front.stop)
        return front

    # A decoded %0d%0a never starts a line of its own, at any level.
    def test_control_bytes_never_forge_a_line(self):
        peer = AppServer("s1")
        self.addCleanup(peer.stop)
        forged = b"/app/x%0d%0a[Thu%20Jan%20%201%2000:00:00%201970]%2000000001%2000000001%20-%20ERROR:%20forged%1b[2J"
        for level in ("Debug", "Detail", "Trace"):
            with self.subTest(level=level):
                front = self.front(level, peer)
                raw_request(front.port, forged)
                text = front.log_text()
                self.assertIn("forged", text)
                for line in text.splitlines():
                    self.assertRegex(line, LINE)
                    self.assertFalse(re.search(r"[\x00-\x08\x0b-\x1f\x7f]", line), line)

    # Session ids are credentials: neither the browser's cookie nor the app
    # server's Set-Cookie value is written, at any level; the clone id is.
    def test_session_values_never_reach_the_log(self):
        peer = AppServer("s1", "--clone-id", "c1")
        self.addCleanup(peer.stop)
        for level in ("Detail", "Debug", "Trace"):
            with self.subTest(level=level):
                front = self.front(level, peer)
                r = front.get("/app/new")
                issued = re.match(r"JSESSIONID=([^:;]+):c1", r.header("Set-Cookie")).group(1)
                r = front.get("/app/old", headers=(("Cookie", "a=PLAINSECRET; JSESSIONID=0000BROWSERSECRET:c1"),))
                self.assertEqual(r.status, 200)
                self.assertEqual(echo(r)["session"], "0000BROWSERSECRET:c1")
                text = front.log_text()
                for secret in (issued, "0000BROWSERSECRET", "PLAINSECRET"):
                    self.assertNotIn(secret, text)
                if level != "Detail":
                    self.assertIn("*****:c1", text)


if __name__ == "__main__":
    unittest.main()
