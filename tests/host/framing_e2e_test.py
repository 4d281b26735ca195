"""End-to-end tests of where messages end, through the real qrvhost and the
real module: an answer the app server cuts short never reaches the browser
as a whole one, and an upload that is too slow or too large is refused and
never reaches the app server as a whole one. Browsers are curl and raw
sockets; app servers are the peer and a recorder that keeps the raw bytes
it was sent. Everything runs on 127.0.0.1 and every wait is bounded."""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, config_xml, pattern  # noqa: E402
from host_e2e_test import WAIT, Uploader, curl, request  # noqa: E402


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


class Recorder:
    """An app server that never answers: it keeps the bytes each connection
    brought and how the connection ended ("closed" or "reset")."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            record = {"data": b"", "end": None}
            with self.lock:
                self.connections.append(record)
            t = threading.Thread(target=self.read, args=(sock, record), daemon=True)
            self.threads.append(t)
            t.start()

    def read(self, sock, record):
        sock.settimeout(0.2)
        give_up = time.monotonic() + 4 * WAIT
        try:
            while not self.stopping.is_set() and time.monotonic() < give_up:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    record["end"] = "reset"
                    return
                if not chunk:
                    record["end"] = "closed"
                    return
                record["data"] += chunk
        finally:
            sock.close()

    def ended(self):
        """The connections that have ended, once at least one has (bounded)."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with self.lock:
                done = [c for c in self.connections if c["end"] is not None]
            if done:
                return done
            time.sleep(0.05)
        return []

    def stop(self):
        self.stopping.set()
        self.listener.close()
        for t in self.threads:
            t.join(timeout=WAIT)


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


class Uploads(unittest.TestCase):
    """A front with one worker before a recorder app server, and a static
    file that other browsers ask for; one per start()."""

    def setUp(self):
        self.front = None

    def start(self, args=(), cluster=""):
        self.stop()
        self.recorder = Recorder()
        self.docroot = tempfile.TemporaryDirectory()
        with open(os.path.join(self.docroot.name, "index.html"), "w") as f:
            f.write("other browser")
        # No continue wait: the body goes to the app server at once.
        self.front = Front(config_xml([("s1", self.recorder.port, 1, 5)], cluster='ContinueTimeout="0" ' + cluster),
                           args=("--threads", "1", "--docroot", self.docroot.name, *args))

    def stop(self):
        if self.front is None:
            return
        code = self.front.stop()
        self.front = None
        self.recorder.stop()
        self.docroot.cleanup()
        self.assertEqual(code, 0)

    tearDown = stop

    def head(self, chunked, length):
        framing = ("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(length))
        return request("POST", "/app/upload", headers=[framing], host="127.0.0.1:%d" % self.front.port)

    def assert_never_completed(self, chunked, length):
        """The app server got the request and part of its body, then lost the
        connection without the body's end."""
        ended = self.recorder.ended()
        self.assertEqual(len(ended), 1, ended)
        head, _, body = ended[0]["data"].partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"POST /app/upload HTTP/1.1\r\n"), head[:200])
        if chunked:
            content, complete = dechunk(body)
            self.assertFalse(complete, "the app server got a last chunk")
            self.assertGreater(len(content), 0)
        else:
            self.assertGreater(len(body), 0)
            self.assertLess(len(body), length)


class SlowUploads(Uploads):
    """A browser whose body trickles below the minimum rate gets 408, its
    forwarded request is aborted and its worker (the only one) serves other
    browsers while it is still sending."""

    def test_a_trickling_body_is_refused_and_frees_its_worker(self):
        first = pattern(60000)  # more than the web server reads ahead, so the module is reading it
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.start(("--request-timeout", "1", "--body-min-rate", "1000"))
                if chunked:
                    uploader = Uploader(self.front.port, self.head(True, 0), b"%x\r\n%s\r\n" % (len(first), first),
                                        b"a\r\n0123456789\r\n")
                else:
                    uploader = Uploader(self.front.port, self.head(False, 200000), first, b"0123456789")
                uploader.start()
                time.sleep(0.2)
                other = self.front.connect()
                other.send(request("GET", "/index.html", host="127.0.0.1:%d" % self.front.port))
                r = other.read_response()
                other.close()
                self.assertEqual(r.body, b"other browser")
                self.assertFalse(uploader.gave_up, "the other browser waited for the upload to end")
                uploader.join(timeout=WAIT)
                self.assertTrue(uploader.answer.startswith(b"HTTP/1.1 408 "), uploader.answer[:100])
                self.assert_never_completed(chunked, 200000)


class RefusedUploads(Uploads):
    """A chunked upload over a size limit, qrvhost's or the group's, gets 413
    and never reaches the app server as a whole one."""

    def test_an_upload_over_the_limit_is_refused_and_never_completed(self):
        body = pattern(300000)
        cases = [("qrvhost's limit", ("--max-body-bytes", "100000"), ""),
                 ("the group's PostSizeLimit", (), 'PostSizeLimit="100"')]
        for name, args, cluster in cases:
            with self.subTest(name):
                self.start(args, cluster)
                path = os.path.join(self.docroot.name, "upload.bin")
                with open(path, "wb") as f:
                    f.write(body)
                done = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: chunked",
                            "--data-binary", "@" + path, "http://127.0.0.1:%d/app/upload" % self.front.port)
                self.assertEqual(done.stdout, b"413", done.stderr)
                self.assert_never_completed(True, len(body))


if __name__ == "__main__":
    unittest.main()
