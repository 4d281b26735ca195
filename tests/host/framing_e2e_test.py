"""End-to-end tests of where messages end, through the real qrvhost and the
real module: an answer the app server cuts short never reaches the browser
as a whole one. Browsers are curl and raw sockets, the app server is the
peer. Everything runs on 127.0.0.1 and every wait is bounded."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, config_xml, pattern  # noqa: E402
from host_e2e_test import WAIT, curl, request  # noqa: E402


def dechunk(data):
    """The content of a chunked body as far as it goes, and whether its last
    chunk came."""
    out = b""
    while True:
        line, sep, rest = data.partition(b"\r\n")
        if not sep:
            return out, False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out, True
        if len(rest) < size + 2:
            return out + rest[:size], False
        out += rest[:size]
        data = rest[size + 2:]


class CutAnswers(unittest.TestCase):
    """An app server that dies in the middle of its answer: the browser sees
    an error, never a complete answer, whatever the framing."""

    @classmethod
    def setUpClass(cls):
        cls.peer = AppServer("s1")
        servers = [("s1", cls.peer.port, 1, 5)]
        cls.fronts = {"off": Front(config_xml(servers)),
                      "on": Front(config_xml(servers, root='ChunkedResponse="True"'))}

    @classmethod
    def tearDownClass(cls):
        codes = [f.stop() for f in cls.fronts.values()]
        cls.peer.stop()
        assert codes == [0, 0], codes

    CUT = "/app/cut?_peer=close-mid-body&_peer_size=20000"

    def test_a_cut_answer_is_never_complete(self):
        cases = [
            # name, ChunkedResponse, query, browser version, Transfer-Encoding to the browser
            ("chunked, passed on unframed", "off", "&_peer_chunks=7,64", "HTTP/1.1", b"chunked"),
            ("chunked, passed on chunked", "on", "&_peer_chunks=7,64", "HTTP/1.1", b"chunked"),
            ("with a length", "off", "", "HTTP/1.1", None),
            ("chunked, to an HTTP/1.0 browser", "off", "&_peer_chunks=7,64", "HTTP/1.0", None),
        ]
        for name, setting, query, version, te in cases:
            with self.subTest(name):
                front = self.fronts[setting]
                url = "http://127.0.0.1:%d%s%s" % (front.port, self.CUT, query)
                done = curl("-o", "/dev/null", *(["--http1.0"] if version == "HTTP/1.0" else []), url)
                self.assertNotEqual(done.returncode, 0, "curl took the cut answer for a whole one")

                c = front.connect()
                c.send(request("GET", self.CUT + query, version=version, host="127.0.0.1:%d" % front.port))
                data, how = c.read_to_end()
                c.close()
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertEqual(how, "reset")
                self.assertEqual(b"\r\nTransfer-Encoding: chunked" in head, te is not None, head)
                if te is not None:
                    body, complete = dechunk(body)
                    self.assertFalse(complete, "the cut answer got its last chunk")
                self.assertLess(len(body), 20000)
                self.assertEqual(body, pattern(20000)[:len(body)])

    def test_whole_answers_without_length_keep_the_browser_connection(self):
        front = self.fronts["off"]
        cases = [("chunked", "/app/w?_peer=large&_peer_size=70000&_peer_chunks=7,64,4096", 70000),
                 ("close-delimited", "/app/w?_peer=eof&_peer_size=30000", 30000)]
        c = front.connect()
        try:
            for name, target, size in cases * 2:  # one connection for all of them
                with self.subTest(name):
                    c.send(request("GET", target, host="127.0.0.1:%d" % front.port))
                    r = c.read_response()
                    self.assertEqual((r.status, r.header("Transfer-Encoding"), r.header("Connection")),
                                     (200, "chunked", None))
                    self.assertEqual(r.body, pattern(size))
        finally:
            c.close()
        for name, target, size in cases:
            with self.subTest("curl " + name):
                done = curl("-o", "-", "http://127.0.0.1:%d%s" % (front.port, target))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, pattern(size))


if __name__ == "__main__":
    unittest.main()
