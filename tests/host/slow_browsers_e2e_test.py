"""End-to-end test of slow browsers against the real qrvhost and the real
module in front of an app-server peer: twice as many browsers as qrvhost has
worker threads each hold a request under way (a head or a body that comes a
byte a second, an answer that is never read), and a browser that comes after
them is answered while they are all still going. Everything runs on
127.0.0.1; every wait and loop is bounded."""

import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, config_xml, served_by  # noqa: E402
from host_e2e_test import WAIT  # noqa: E402

WORKERS = 2
SLOW_BROWSERS = 2 * WORKERS
TRICKLE_BYTES = 40  # a byte a second: far longer than the test takes


class SlowBrowser(threading.Thread):
    """One browser that is slow in its own way until it is told to stop."""

    def __init__(self, port, kind):
        super().__init__(daemon=True)
        self.port, self.kind = port, kind
        self.stopping = threading.Event()
        self.started_request = threading.Event()  # what makes qrvhost hold the request has been sent
        self.error = None
        self.sock = None

    def run(self):
        try:
            self.sock = socket.socket()
            if self.kind == "answer never read":
                # A small window, so that qrvhost's writes fill it at once.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.sock.settimeout(WAIT)
            self.sock.connect(("127.0.0.1", self.port))
            host = "Host: 127.0.0.1:%d\r\n" % self.port
            if self.kind == "head a byte a second":
                self.trickle(("GET /app/slow-head HTTP/1.1\r\n" + host + "X-Pad: " + "p" * TRICKLE_BYTES).encode())
            elif self.kind == "body a byte a second":
                self.sock.sendall(("POST /app/slow-body HTTP/1.1\r\n" + host +
                                   "Content-Length: %d\r\n\r\n" % TRICKLE_BYTES).encode())
                self.trickle(b"b" * TRICKLE_BYTES)
            else:
                self.sock.sendall(("GET /app/big?_peer=large&_peer_size=16000000 HTTP/1.1\r\n" + host +
                                   "\r\n").encode())
                self.started_request.set()
                self.stopping.wait(4 * WAIT)
        except OSError as e:
            self.error = "%s: %s" % (self.kind, e)
            self.started_request.set()

    def trickle(self, data):
        for i in range(len(data)):
            if self.stopping.is_set():
                return
            self.sock.sendall(data[i:i + 1])
            self.started_request.set()
            self.stopping.wait(1.0)

    def answered(self):
        """Whether qrvhost has answered (or closed) a browser that is still sending."""
        readable, _, _ = select.select([self.sock], [], [], 0)
        return bool(readable)

    def stop(self):
        self.stopping.set()
        self.join(timeout=WAIT)
        if self.sock is not None:
            self.sock.close()


class SlowBrowsers(unittest.TestCase):
    """Slow browsers hold fibers, not worker threads."""

    @classmethod
    def setUpClass(cls):
        cls.peer = AppServer("s1")
        cls.front = Front(config_xml([("s1", cls.peer.port, 1, 60)]),
                          args=("--threads", str(WORKERS), "--request-timeout", "60", "--body-min-rate", "0"))

    @classmethod
    def tearDownClass(cls):
        code = cls.front.stop()
        cls.peer.stop()
        assert code == 0, code

    def test_other_browsers_are_served_while_slow_ones_hold_requests(self):
        for kind in ("head a byte a second", "body a byte a second", "answer never read"):
            with self.subTest(kind):
                slow = [SlowBrowser(self.front.port, kind) for _ in range(SLOW_BROWSERS)]
                try:
                    for browser in slow:
                        browser.start()
                    for browser in slow:
                        self.assertTrue(browser.started_request.wait(WAIT), kind)
                    self.assertEqual([b.error for b in slow if b.error], [])
                    # Long enough for each slow request to reach the wait that holds it.
                    time.sleep(1.5)

                    fast = self.front.get("/app/fast")
                    self.assertEqual(fast.status, 200)
                    self.assertEqual(served_by(fast), "s1")

                    self.assertEqual([b for b in slow if not b.is_alive()], [], "a slow browser gave up")
                    if kind != "answer never read":
                        self.assertEqual([b for b in slow if b.answered()], [],
                                         "a slow browser was answered before it had sent its request")
                finally:
                    for browser in slow:
                        browser.stop()


if __name__ == "__main__":
    unittest.main()
