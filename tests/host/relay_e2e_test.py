"""End-to-end tests of large answer bodies relayed from the app server's
socket to the browser inside the kernel, through the real qrvhost and the
real module: the bytes arrive exactly, the pooled app-server connection
carries the next answer from its first byte, the browser's connection stays
open, and failures on either side end as they do on the copying path (the
app server's cut is no fault of the browser's, the browser's departure marks
no server down). Chunked answers and TLS app servers keep the copying path.
Everything runs on 127.0.0.1 and every wait and loop is bounded."""

import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_e2e_test as tls  # noqa: E402
from forward_e2e_test import AppServer, Front, config_xml, eventually, pattern  # noqa: E402
from host_e2e_test import WAIT, request  # noqa: E402

RELAYED = "queltaRelayBody: Relayed"


def setUpModule():
    tls.setUpModule()


def tearDownModule():
    tls.tearDownModule()


def debug_config(port):
    return config_xml([("s1", port, 1, 5)]).replace('LogLevel="Error"', 'LogLevel="Debug"')


def relays(front):
    return front.log_text().count(RELAYED)


def app_connections_in_order(test, peer, count):
    """The peer's last `count` requests came over few connections, each
    connection's requests numbered 1, 2, ... without a gap: every answer on a
    reused connection was read from its first byte."""
    entries = peer.entries()[-count:]
    test.assertEqual(len(entries), count)
    per_connection = {}
    for e in entries:
        per_connection.setdefault(e["connection"], []).append(e["request"])
    test.assertLessEqual(len(per_connection), 3, entries)
    test.assertGreaterEqual(max(len(r) for r in per_connection.values()), count // 2, entries)
    for numbers in per_connection.values():
        test.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), entries)


class Relay(unittest.TestCase):
    """Plain answers by length: byte for byte, on kept-alive connections at
    both ends."""

    @classmethod
    def setUpClass(cls):
        cls.peer = AppServer("s1")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.access_log = os.path.join(cls.tmp.name, "access.log")
        cls.front = Front(debug_config(cls.peer.port), args=("--access-log", cls.access_log,
                                                             "--access-log-fields", "cs-uri-stem sc-status sc-bytes"))

    @classmethod
    def tearDownClass(cls):
        code = cls.front.stop()
        cls.peer.stop()
        cls.tmp.cleanup()
        assert code == 0, code

    def get_all(self, cases):
        """GETs each (target, size, relayed) on one browser connection; relayed
        None: either path. Checks every answer and whether it was relayed."""
        c = self.front.connect()
        try:
            for target, size, relayed in cases:
                with self.subTest(target):
                    before = relays(self.front)
                    c.send(request("GET", target, host="127.0.0.1:%d" % self.front.port))
                    r = c.read_response()
                    self.assertEqual((r.status, r.header("Content-Length"), r.header("Connection"),
                                      r.header("Transfer-Encoding")), (200, str(size), None, None))
                    self.assertEqual(len(r.body), size)
                    self.assertTrue(r.body == pattern(size), "the body differs from what the app server sent")
                    if relayed is not None:
                        # The line is written once the last byte is out, before the next request is read.
                        eventually(lambda: relays(self.front) > before, seconds=2 if relayed else 0.2)
                        self.assertEqual(relays(self.front) - before, 1 if relayed else 0, target)
            # The same browser connection takes one more request after them all.
            c.send(request("GET", "/app/after", host="127.0.0.1:%d" % self.front.port))
            self.assertEqual(c.read_response().status, 200)
        finally:
            c.close()

    def test_bodies_by_length_arrive_byte_for_byte_and_large_ones_are_relayed(self):
        # The head's read brings up to 4 KiB of the body along, so from
        # 16 KiB + 4 KiB on at least 16 KiB are still in the socket.
        cases = [(1000, False), (16000, False), (20480, True), (65536, True), (102400, True),
                 (131072, True), (131073, True), (1 << 20, True), (5000, False), (300001, True)]
        self.get_all([("/app/r?_peer_size=%d" % n, n, relayed) for n, relayed in cases])
        app_connections_in_order(self, self.peer, len(cases) + 1)

    def test_sizes_around_the_threshold_and_the_pipe_capacity(self):
        sizes = [16383, 16384, 16385, 20479, 20481, 65535, 65537, 131071, 135168, 262144, 262145]
        self.get_all([("/app/t?_peer_size=%d" % n, n, None) for n in sizes])
        app_connections_in_order(self, self.peer, len(sizes) + 1)

    def test_a_body_sent_slowly_in_pieces(self):
        cases = [("/app/s?_peer=slow&_peer_size=%d&_peer_trickle=%d&_peer_interval=0.01" % (n, piece), n, True)
                 for n, piece in [(60000, 7000), (40000, 1000), (200000, 65536)]]
        self.get_all(cases)
        app_connections_in_order(self, self.peer, len(cases) + 1)

    def test_relayed_bytes_are_counted_as_sent(self):
        size = 200000
        before = relays(self.front)
        with socket.create_connection(("127.0.0.1", self.front.port), timeout=WAIT) as s:
            s.sendall(request("GET", "/app/counted?_peer_size=%d" % size, version="HTTP/1.0",
                              host="127.0.0.1:%d" % self.front.port))
            data = b""
            for _ in range(10000):  # to the server's close, bounded
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(len(data.partition(b"\r\n\r\n")[2]), size)
        self.assertTrue(eventually(lambda: relays(self.front) > before), "not relayed")

        def logged():
            with open(self.access_log) as f:
                return [l.split() for l in f if l.startswith("/app/counted ")]
        self.assertTrue(eventually(lambda: logged() != []), "no access-log line")
        self.assertEqual(logged()[-1], ["/app/counted", "200", str(len(data))])

    def test_a_browser_that_reads_slowly_gets_every_byte(self):
        size = 4 << 20
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", self.front.port))
        try:
            s.sendall(request("GET", "/app/slow-reader?_peer_size=%d" % size, host="127.0.0.1:%d" % self.front.port))
            data = b""
            time.sleep(0.3)  # the relay finds the browser's socket full
            deadline = time.monotonic() + 4 * WAIT
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                head, sep, body = data.partition(b"\r\n\r\n")
                if sep and len(body) >= size:
                    break
                if len(data) < (256 << 10):
                    time.sleep(0.002)
        finally:
            s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head[:200])
        self.assertIn(b"\r\nContent-Length: %d" % size, head)
        self.assertEqual(len(body), size)
        self.assertTrue(body == pattern(size), "the body differs from what the app server sent")


class OneWorker(unittest.TestCase):
    """One app server behind a front with one worker, so that every relay
    goes through the same worker's pipes."""

    def setUp(self):
        self.peer = AppServer("s1")
        self.front = Front(debug_config(self.peer.port), args=["--threads", "1"])

    def tearDown(self):
        self.assertEqual(self.front.stop(), 0)
        self.peer.stop()


class SharedWorker(OneWorker):
    """Many relays at once on one worker: each fiber has a pipe of its own
    (beyond the worker's few spare ones) and parks on both sockets."""

    def test_browsers_at_once_get_their_own_bytes(self):
        browsers, rounds = 16, 3
        sizes = [30000 + 7919 * i for i in range(browsers)]
        errors = []

        def browse(size):
            try:
                c = self.front.connect()
                try:
                    for r in range(rounds):
                        c.send(request("GET", "/app/w%d?_peer_size=%d" % (r, size), host="127.0.0.1:%d" % self.front.port))
                        answer = c.read_response()
                        if answer.status != 200 or answer.body != pattern(size):
                            errors.append((size, r, answer.status, len(answer.body)))
                finally:
                    c.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append((size, repr(e)))

        threads = [threading.Thread(target=browse, args=(n,)) for n in sizes]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=4 * WAIT)
        self.assertFalse(any(t.is_alive() for t in threads), "a browser did not finish")
        self.assertEqual(errors, [])
        self.assertTrue(eventually(lambda: relays(self.front) >= browsers * rounds),
                        "%d of %d answers relayed" % (relays(self.front), browsers * rounds))


class Failures(OneWorker):
    """A failure mid-relay ends the browser's answer as a cut one, and only an
    app server's failure counts against it as it always has. One worker: the
    answer after a failure is relayed through the same worker's pipes."""

    def assert_still_served(self):
        before = relays(self.front)
        r = self.front.get("/app/after?_peer_size=100000")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.body == pattern(100000), "the answer after the failure differs")
        self.assertTrue(eventually(lambda: relays(self.front) > before), "the answer after the failure was not relayed")
        self.assertFalse("Marking s1 down" in self.front.log_text(), "the server was marked down")

    def test_an_app_server_that_closes_mid_body(self):
        cases = [("relayed", 200000, 100000), ("cut right after the buffered bytes", 100000, 3000),
                 ("one byte short", 70000, 69999)]
        for name, size, cut in cases:
            with self.subTest(name):
                before = relays(self.front)
                c = self.front.connect()
                c.send(request("GET", "/app/cut?_peer=close-mid-body&_peer_size=%d&_peer_bytes=%d" % (size, cut),
                               host="127.0.0.1:%d" % self.front.port))
                data, how = c.read_to_end()
                c.close()
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertIn(b"\r\nContent-Length: %d\r\n" % size, head + b"\r\n")
                self.assertEqual(how, "reset")
                self.assertLessEqual(len(body), cut)
                self.assertTrue(body == pattern(size)[:len(body)])
                self.assertEqual(relays(self.front) - before, 1)
                self.assertTrue("app server's response body ended early" in self.front.log_text(), "no cut logged")
                self.assert_still_served()

    def test_an_app_server_that_sends_more_than_the_body(self):
        # Relayed and copied alike: the browser gets the body the head
        # announced and nothing beyond it, and the app connection that held
        # the extra bytes carries no further answer.
        cases = [("relayed, one byte beyond", 100000, 1, True), ("relayed, many beyond", 100000, 70000, True),
                 ("copied", 1000, 5, False)]
        for name, size, extra, relayed in cases:
            with self.subTest(name):
                before = relays(self.front)
                c = self.front.connect()
                try:
                    host = "127.0.0.1:%d" % self.front.port
                    c.send(request("GET", "/app/over?_peer=overrun&_peer_size=%d&_peer_bytes=%d" % (size, extra),
                                   host=host))
                    r = c.read_response()
                    self.assertEqual((r.status, r.header("Content-Length")), (200, str(size)))
                    self.assertTrue(r.body == pattern(size), "the body differs from what the app server sent")
                    # The line is written once the last byte is out.
                    eventually(lambda: relays(self.front) > before, seconds=2 if relayed else 0.2)
                    self.assertEqual(relays(self.front) - before, 1 if relayed else 0)
                    # The next answer on the same browser connection is whole,
                    # read from an app connection of its own.
                    c.send(request("GET", "/app/next?_peer_size=100", host=host))
                    r = c.read_response()
                    self.assertEqual(r.status, 200)
                    self.assertTrue(r.body == pattern(100), "the next answer holds bytes of the one before")
                finally:
                    c.close()
                over, after = self.peer.entries()[-2:]
                self.assertNotEqual(over["connection"], after["connection"], "the app connection was reused")
        self.assertFalse("Marking s1 down" in self.front.log_text(), "the server was marked down")

    def test_a_browser_that_goes_away_mid_body(self):
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                before = relays(self.front)
                s = socket.create_connection(("127.0.0.1", self.front.port), timeout=WAIT)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                s.sendall(request("GET", "/app/gone?_peer_size=%d" % (32 << 20), host="127.0.0.1:%d" % self.front.port))
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 "))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.assertTrue(eventually(lambda: relays(self.front) > before), "the relay did not end")
                self.assertTrue("cb_relay_body: Response write failed" in self.front.log_text(), "no write failure logged")
                self.assert_still_served()


class CopyingPath(unittest.TestCase):
    """Answers the relay must leave alone still arrive whole, and are not
    relayed: chunked ones, HEAD, and those from a TLS app server."""

    @classmethod
    def setUpClass(cls):
        cls.plain = AppServer("plain")
        cls.secure = tls.tls_peer("secure")

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.secure.stop()

    def start(self, protocol, peer):
        config = tls.https_config([("s1", [tls.transport_xml(protocol, peer.port, tls.stash() if protocol == "https"
                                                              else None)])], level="Debug")
        front = Front(config)
        self.addCleanup(front.stop)
        return front

    def test_chunked_head_and_tls_answers_keep_the_copying_path(self):
        size = 200000
        cases = [
            # name, protocol, target, method, body size the browser gets
            ("chunked", "http", "/app/c?_peer_size=%d&_peer_chunks=30000" % size, "GET", size),
            ("HEAD", "http", "/app/h?_peer_size=%d" % size, "HEAD", 0),
            ("TLS app server", "https", "/app/t?_peer_size=%d" % size, "GET", size),
            ("plain, for contrast", "http", "/app/p?_peer_size=%d" % size, "GET", size),
        ]
        fronts = {"http": self.start("http", self.plain), "https": self.start("https", self.secure)}
        for name, protocol, target, method, expected in cases:
            with self.subTest(name):
                front = fronts[protocol]
                before = relays(front)
                r = front.send(method, target)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.body == pattern(expected), (len(r.body), expected))
                relayed = name == "plain, for contrast"
                eventually(lambda: relays(front) > before, seconds=2 if relayed else 0.3)
                self.assertEqual(relays(front) - before, 1 if relayed else 0)


if __name__ == "__main__":
    unittest.main()
