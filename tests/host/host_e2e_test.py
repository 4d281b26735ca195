"""End-to-end tests of qrvhost: the real server with the probe module on
127.0.0.1, driven through raw sockets and curl. Every wait is bounded."""

import os
import re
import resource
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

QRVHOST = os.environ.get("QRVHOST", "build/bin/qrvhost")
PROBE = os.environ.get("PROBE_MODULE", "build/tests/libprobe_module.so")
EXT = "/sePlugins/iisQRVPlugin_http.dll"
WAIT = 10.0  # bound of every single wait


class Host:
    """A running qrvhost; stderr is collected by a thread."""

    def __init__(self, *args, env=None, max_files=None):
        full_env = dict(os.environ)
        full_env.update(env or {})

        def limit():
            # Hard limit too: qrvhost raises its soft limit to the hard one.
            if max_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.proc = subprocess.Popen([QRVHOST, "--listen", "127.0.0.1:0", *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=full_env,
                                     preexec_fn=limit)
        self.lines = []
        self.port = None
        ready = threading.Event()

        def drain():
            for raw in self.proc.stderr:
                line = raw.decode(errors="replace").rstrip("\n")
                self.lines.append(line)
                if line.startswith("listening on ") and self.port is None:
                    self.port = int(line.rsplit(":", 1)[1])
                    ready.set()
            ready.set()

        threading.Thread(target=drain, daemon=True).start()
        ready.wait(WAIT)
        if self.port is None:
            self.stop()
            raise AssertionError("qrvhost did not start: %s" % "\n".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=WAIT)
            raise AssertionError("qrvhost did not stop on SIGTERM")
        reports = [l for l in self.lines if "Sanitizer" in l or "runtime error" in l]
        if reports:
            raise AssertionError("qrvhost reported:\n" + "\n".join(self.lines))
        return code

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        return Client(s)


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def echo(self):
        """The probe's echo as a dict of NAME=value lines."""
        out = {}
        for line in self.body.decode(errors="replace").split("\n"):
            if "=" in line:
                k, v = line.split("=", 1)
                out.setdefault(k, v)
            elif ": " in line:
                k, v = line.split(": ", 1)
                out.setdefault(k, v)
        return out


class Client:
    """A raw HTTP/1.1 client over one socket, written independently of the server."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n:
            self._more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, head_request=False):
        while True:
            status_line = self._line().decode()
            version, status, reason = (status_line.split(" ", 2) + [""])[:3]
            assert version.startswith("HTTP/1."), status_line
            headers = []
            while True:
                line = self._line()
                if not line:
                    break
                k, v = line.decode().split(":", 1)
                headers.append((k.strip(), v.strip()))
            if int(status) != 100:
                break
        r = Response(int(status), reason, headers, b"")
        te = r.header("Transfer-Encoding")
        cl = r.header("Content-Length")
        if head_request or r.status in (204, 304):
            return r
        if te and "chunked" in te.lower():
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                body += self._take(size)
                assert self._take(2) == b"\r\n"
            r.body = body
        elif cl is not None:
            r.body = self._take(int(cl))
        else:
            try:
                while True:
                    self._more()
            except EOFError:
                pass
            r.body, self.buf = self.buf, b""
        return r

    def read_to_end(self):
        """Everything until the server ends the connection, and how it ended:
        "closed" (FIN) or "reset" (RST). A connection still open after WAIT
        raises socket.timeout."""
        how = "closed"
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
        except ConnectionResetError:
            how = "reset"
        data, self.buf = self.buf, b""
        return data, how

    def closed(self):
        """True when the server closes the connection (after any bytes still to come)."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class Uploader(threading.Thread):
    """A browser that sends a request head and a first part of its body at
    once, then `piece` every `interval` seconds (up to `length` body bytes in
    all; None: without end) until the server answers or `seconds` have
    passed. `answer` holds the answer (all of it when it has a
    Content-Length); `gave_up` says that the time was over first."""

    def __init__(self, port, head, first, piece, interval=0.1, seconds=8.0, length=None):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.head, self.first, self.piece, self.interval, self.length = head, first, piece, interval, length
        self.deadline = time.monotonic() + seconds
        self.answer = b""
        self.gave_up = False

    def answered(self):
        head, sep, body = self.answer.partition(b"\r\n\r\n")
        if not sep:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
        return True

    def run(self):
        sent = len(self.first)
        try:
            self.sock.sendall(self.head + self.first)
            self.sock.setblocking(False)
            while time.monotonic() < self.deadline:
                try:
                    chunk = self.sock.recv(65536)
                    self.answer += chunk
                    if not chunk or self.answered():
                        return
                except BlockingIOError:
                    pass
                if not self.answer and (self.length is None or sent < self.length):
                    piece = self.piece if self.length is None else self.piece[:self.length - sent]
                    self.sock.sendall(piece)
                    sent += len(piece)
                time.sleep(self.interval)
            self.gave_up = True
        except OSError:
            pass  # refused and closed
        finally:
            self.sock.close()

    def status(self):
        line = self.answer.split(b"\r\n", 1)[0].split(b" ")
        return int(line[1]) if len(line) > 1 and line[1].isdigit() else None


def request(method, target, headers=(), body=b"", version="HTTP/1.1", host="127.0.0.1"):
    lines = ["%s %s %s" % (method, target, version)]
    if host is not None:
        lines.append("Host: %s" % host)
    lines += ["%s: %s" % h for h in headers]
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(*pieces):
    out = b""
    for p in pieces:
        out += b"%x\r\n%s\r\n" % (len(p), p)
    return out + b"0\r\n\r\n"


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT)), *args], capture_output=True, timeout=WAIT + 5)
    return done


class StaticFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base = cls.tmp.name
        root = os.path.join(base, "root")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(base, "secret.txt"), "w") as f:
            f.write("TOP-SECRET")
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<p>home</p>")
        with open(os.path.join(root, "data.json"), "w") as f:
            f.write('{"a": 1}')
        with open(os.path.join(root, "sub", "page.txt"), "w") as f:
            f.write("inside")
        os.symlink(os.path.join(base, "secret.txt"), os.path.join(root, "escape.txt"))
        os.symlink(base, os.path.join(root, "outside"))
        os.symlink(os.path.join(root, "sub", "page.txt"), os.path.join(root, "alias.txt"))
        cls.host = Host("--docroot", root)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.tmp.cleanup()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.host.port, path)

    def test_files_are_served_with_their_type(self):
        for path, body, ctype in [("/index.html", b"<p>home</p>", "text/html"), ("/", b"<p>home</p>", "text/html"),
                                  ("/data.json", b'{"a": 1}', "application/json"),
                                  ("/sub/page.txt", b"inside", "text/plain"), ("/alias.txt", b"inside", "text/plain")]:
            with self.subTest(path=path):
                done = curl("-D", "-", self.url(path))
                head, _, got = done.stdout.partition(b"\r\n\r\n")
                self.assertIn(b" 200 ", head.split(b"\r\n")[0])
                self.assertIn(("content-type: " + ctype).encode(), head.lower())
                self.assertEqual(got, body)

    def test_head_and_missing(self):
        c = self.host.connect()
        c.send(request("HEAD", "/index.html"))
        r = c.read_response(head_request=True)
        self.assertEqual((r.status, r.header("Content-Length")), (200, "11"))
        c.send(request("GET", "/nothing-here.html"))
        self.assertEqual(c.read_response().status, 404)
        c.send(request("POST", "/index.html", body=b"x"))
        self.assertEqual(c.read_response().status, 405)
        c.close()

    def test_no_path_leaves_the_root(self):
        for target in ["/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2E%2E/%2e%2e/secret.txt", "/sub/..%2fsecret.txt",
                       "/escape.txt", "/outside/secret.txt", "/index.html%00.txt"]:
            with self.subTest(target=target):
                c = self.host.connect()
                c.send(request("GET", target))
                r = c.read_response()
                c.close()
                self.assertIn(r.status, (400, 404))
                self.assertNotIn(b"TOP-SECRET", r.body)


class Extension(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "root")
        os.makedirs(root)
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("static")
        cls.log = os.path.join(cls.tmp.name, "access.log")
        cls.host = Host("--module", PROBE, "--docroot", root, "--access-log", cls.log,
                        "--server-software", "probe-host/9.9")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.tmp.cleanup()

    def exchange(self, data, head_request=False):
        c = self.host.connect()
        c.send(data)
        r = c.read_response(head_request)
        c.close()
        return r

    def test_rewritten_request_reaches_the_extension(self):
        done = curl("-H", "X-Test: one", "-H", "X-Test: two",
                    "http://127.0.0.1:%d/app/echo?a=1&b=two" % self.host.port)
        echo = Response(200, "", [], done.stdout).echo()
        port = str(self.host.port)
        expected = {
            "method": "GET", "QUERY_STRING": "a=1&b=two", "URL": EXT, "HTTP_X_ORQ_INCOMING_URL": "/app/echo",
            "HTTP_X_TEST": "one,two", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": port, "SERVER_PORT_SECURE": "0",
            "SERVER_PROTOCOL": "HTTP/1.1", "SERVER_SOFTWARE": "probe-host/9.9", "REQUEST_METHOD": "GET",
            "REMOTE_ADDR": "127.0.0.1", "REMOTE_HOST": "127.0.0.1", "REMOTE_USER": "", "AUTH_TYPE": "",
            "HTTP_HOST": "127.0.0.1:" + port, "HTTP_X_PROBE_INJECT": "refused 87", "cert": "1 0",
            "body-length": "0",
        }
        for k, v in expected.items():
            self.assertEqual(echo.get(k), v, k)
        self.assertIn("X-Test: one|X-Test: two|", echo["ALL_RAW"])

    def test_every_server_variable_is_told_apart(self):
        c = self.host.connect()
        client_port = c.sock.getsockname()[1]
        c.send(b"POST /app/echo?q=1 HTTP/1.1\r\nHost: front:81\r\nContent-Type: text/x-probe\r\n"
               b"Content-Length: 0\r\n\r\n")
        r = c.read_response()
        c.close()
        echo = r.echo()
        expected = {
            "REMOTE_PORT": str(client_port), "SERVER_PORT": str(self.host.port), "LOCAL_ADDR": "127.0.0.1",
            "SERVER_NAME": "front", "HTTPS": "off", "PATH_INFO": EXT, "URL": EXT, "LOGON_USER": "",
            "CONTENT_TYPE": "text/x-probe", "CONTENT_LENGTH": "0", "REQUEST_METHOD": "POST", "QUERY_STRING": "q=1",
        }
        for k, v in expected.items():
            self.assertEqual(echo.get(k), v, k)
        # A name one letter off a known one is unknown, as any other.
        self.assertIn(b"\nSERVER_NAMES missing 1413\n", r.body)
        self.assertIn(b"\nNO_SUCH_VARIABLE missing 1413\n", r.body)

    def test_request_bodies_reach_the_extension(self):
        small = bytes(range(100))
        large = bytes((i * 7) % 251 for i in range(200000))
        cases = [
            ("length", request("POST", "/app/echo", body=small), small, "100", "100"),
            ("large", request("POST", "/app/echo", body=large), large, "200000", "49152"),
            ("chunked", request("POST", "/app/echo", headers=[("Transfer-Encoding", "chunked")])
             + chunked(b"hello ", b"chunked ", b"world"), b"hello chunked world", "4294967295", "19"),
            ("expect", request("PUT", "/app/echo", headers=[("Expect", "100-continue")], body=b"after continue"),
             b"after continue", "14", "14"),
        ]
        for name, data, body, total, available in cases:
            with self.subTest(name):
                echo = self.exchange(data).echo()
                self.assertEqual(echo["body-length"], str(len(body)))
                self.assertEqual(echo["body-sum"], str(sum(body)))
                self.assertEqual(echo["total-bytes"], total)
                self.assertEqual(echo["available"], available)
                self.assertNotIn("read-failed", echo)

    def test_header_list_holds_the_headers_of_all_raw(self):
        echo = self.exchange(request("GET", "/app/echo", headers=[("X-Test", "one"), ("X-Empty", ""),
                                                                  ("X-Test", "two")])).echo()
        self.assertIn("X-Test: one|X-Empty: |X-Test: two|", echo["ALL_RAW"])
        self.assertEqual(echo["LISTED"], echo["ALL_RAW"])

    def test_head_as_data_gives_the_bytes_of_the_text_form(self):
        def raw(target, version, extra):
            with socket.create_connection(("127.0.0.1", self.host.port), timeout=WAIT) as s:
                s.sendall(("GET %s %s\r\nHost: 127.0.0.1\r\n%s\r\n" % (target, version, extra)).encode())
                out = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: -", out)
                    out += chunk

        for index in range(11):
            for version, extra in (("HTTP/1.1", "Connection: close\r\n"), ("HTTP/1.0", "")):
                with self.subTest(head=index, version=version):
                    text = raw("/app/head?%d,text" % index, version, extra)
                    data = raw("/app/head?%d,data" % index, version, extra)
                    self.assertTrue(text.startswith(b"HTTP/1.1 "), text)
                    self.assertEqual(data, text)
        # Status and headers as the table gives them, once.
        sample = raw("/app/head?2,data", "HTTP/1.1", "Connection: close\r\n")
        self.assertTrue(sample.startswith(b"HTTP/1.1 201 Created Here\r\nLocation: /x\r\nSet-Cookie: a=1\r\n"
                                          b"Set-Cookie: b=2; Path=/\r\nX-Empty: \r\nContent-Length: 5\r\n"), sample)
        self.assertTrue(sample.endswith(b"\r\n\r\nbody!"), sample)
        self.assertIn(b"HTTP/1.1 500", raw("/app/head?0,neither", "HTTP/1.1", "Connection: close\r\n"))
        # Two lengths that disagree: neither reaches the browser, and the body
        # goes in chunks of this server's.
        self.assertEqual(raw("/app/head?4,data", "HTTP/1.1", "Connection: close\r\n"),
                         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: -\r\nServer: probe-host/9.9\r\n"
                         b"Connection: close\r\n\r\n5\r\nbody!\r\n0\r\n\r\n")

    def test_browser_cannot_forge_the_private_headers(self):
        forged = [("X-Orq-Incoming-Url", "/admin-one"), ("X_ORQ_INCOMING_URL", "/admin-two"),
                  ("x-orq_incoming-host", "evil.example"), ("X-ORQ-INCOMING-ENC-URL", "/admin-three")]
        echo = self.exchange(request("GET", "/app/echo", headers=forged)).echo()
        self.assertEqual(echo["HTTP_X_ORQ_INCOMING_URL"], "/app/echo")
        for text in ("admin", "evil"):
            self.assertNotIn(text, echo["ALL_RAW"])

    def test_direct_request_to_the_extension_is_refused(self):
        for target in [EXT, EXT + "?x=1", EXT.upper(), EXT.lower()]:
            with self.subTest(target=target):
                r = self.exchange(request("GET", target, headers=[("X-Orq-Incoming-Url", "/app/echo")]))
                self.assertEqual(r.status, 404)
                self.assertNotIn(b"HTTP_X_ORQ_INCOMING_URL", r.body)

    def test_response_framings(self):
        c = self.host.connect()
        c.send(request("GET", "/app/chunked"))
        r = c.read_response()
        self.assertEqual((r.status, r.header("Transfer-Encoding"), r.body), (200, "chunked", b"hello, world"))
        c.send(request("GET", "/app/large?300000"))
        r = c.read_response()
        self.assertEqual(len(r.body), 300000)
        self.assertEqual(r.body[:30], bytes(ord("a") + i % 26 for i in range(30)))
        c.send(request("GET", "/app/head-with-body"))
        r = c.read_response()
        self.assertEqual((r.status, r.body), (200, b"ab\0\0"))
        c.send(request("GET", "/app/custom-error?503"))
        r = c.read_response()
        self.assertEqual((r.status, r.reason), (503, "Probe failure"))
        self.assertIn(b"503", r.body)
        # A body the extension does not frame is chunked by the server, so the
        # connection (the same one for all of the above) goes on.
        c.send(request("GET", "/app/close"))
        r = c.read_response()
        self.assertEqual((r.header("Transfer-Encoding"), r.header("Connection"), r.body),
                         ("chunked", None, b"until the end"))
        c.send(request("GET", "/app/close?300000"))  # one write larger than the server copies
        r = c.read_response()
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertEqual(r.body, bytes(ord("a") + i % 26 for i in range(300000)))
        c.send(request("GET", "/app/echo?after-close"))
        self.assertEqual(c.read_response().echo()["QUERY_STRING"], "after-close")
        # The older head call, a status and nothing else: an empty chunked body.
        c.send(request("GET", "/app/legacy-header"))
        r = c.read_response()
        self.assertEqual((r.status, r.header("Transfer-Encoding"), r.body), (503, "chunked", b""))
        c.send(request("GET", "/app/echo?after-legacy"))
        self.assertEqual(c.read_response().echo()["QUERY_STRING"], "after-legacy")
        c.close()
        # An HTTP/1.0 browser cannot take chunks: the close ends the body.
        c = self.host.connect()
        c.send(request("GET", "/app/close", version="HTTP/1.0"))
        data, how = c.read_to_end()
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual((body, how), (b"until the end", "closed"))
        c.close()

        for target, status in [("/app/raw", 203), ("/app/error", 503), ("/app/filter-error", 500)]:
            with self.subTest(target=target):
                c = self.host.connect()
                c.send(request("GET", target))
                self.assertEqual(c.read_response().status, status)
                self.assertTrue(c.closed())
                c.close()

    # An answer the extension abandons never ends the way a whole one does,
    # whatever its framing: no last chunk, no length met, and a reset rather
    # than a close, which for an answer without length would be its end.
    def test_an_abandoned_answer_ends_in_a_reset(self):
        cases = [("none", "HTTP/1.1", b"chunked"), ("none", "HTTP/1.0", None), ("length", "HTTP/1.1", None),
                 ("chunked", "HTTP/1.1", b"chunked")]
        for framing, version, te in cases:
            with self.subTest(framing=framing, version=version):
                c = self.host.connect()
                c.send(request("GET", "/app/abandon?" + framing, version=version))
                data, how = c.read_to_end()
                c.close()
                head, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), data)
                self.assertEqual(how, "reset", data)
                found = re.search(rb"\r\nTransfer-Encoding: ([^\r]*)", head)
                self.assertEqual(found.group(1) if found else None, te)
                self.assertIn(b"first half", body)
                self.assertNotIn(b"0\r\n\r\n", body)
        # Abandoned before anything went out: the server's error page is a
        # whole answer, and the close after it a plain one.
        c = self.host.connect()
        c.send(request("GET", "/app/abandon?early"))
        data, how = c.read_to_end()
        c.close()
        self.assertTrue(data.startswith(b"HTTP/1.1 502 "), data)
        self.assertEqual(how, "closed")
        c = self.host.connect()  # and the server goes on serving
        c.send(request("GET", "/app/echo?after"))
        self.assertEqual(c.read_response().echo()["QUERY_STRING"], "after")
        c.close()

    def test_pipelined_requests_are_answered_in_order(self):
        c = self.host.connect()
        c.send(request("GET", "/app/echo?first") + request("POST", "/app/echo?second", body=b"2nd")
               + request("GET", "/index.html") + request("GET", "/app/echo?third"))
        self.assertEqual(c.read_response().echo()["QUERY_STRING"], "first")
        second = c.read_response().echo()
        self.assertEqual((second["QUERY_STRING"], second["body"]), ("second", "2nd"))
        self.assertEqual(c.read_response().body, b"static")
        self.assertEqual(c.read_response().echo()["QUERY_STRING"], "third")
        c.close()

    def test_long_pipeline_stays_in_order(self):
        c = self.host.connect()
        c.send(b"".join(request("GET", "/app/echo?n=%d" % i) for i in range(40)))
        self.assertEqual([c.read_response().echo()["QUERY_STRING"] for _ in range(40)],
                         ["n=%d" % i for i in range(40)])
        c.close()

    def test_access_log_shows_the_url_the_browser_asked_for(self):
        self.exchange(request("GET", "/app/logged?k=v"))
        self.exchange(request("GET", "/missing.txt"))
        lines = []
        for _ in range(50):  # the line is written after the response
            with open(self.log) as f:
                lines = f.read().splitlines()
            if any("/missing.txt" in line for line in lines):
                break
            time.sleep(0.1)
        self.assertEqual(sum(1 for l in lines if l.startswith("#Fields:")), 1)
        self.assertIn("#Fields: date time c-ip cs-method cs-uri-stem cs-uri-query s-port sc-status time-taken", lines)
        entries = [l.split(" ") for l in lines if not l.startswith("#")]
        port = str(self.host.port)
        self.assertIn(["127.0.0.1", "GET", "/app/logged", "k=v", port, "200"], [e[2:8] for e in entries])
        self.assertIn(["127.0.0.1", "GET", "/missing.txt", "-", port, "404"], [e[2:8] for e in entries])


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.tmp.name, "index.html"), "w") as f:
            f.write("ok")
        cls.host = Host("--module", PROBE, "--docroot", cls.tmp.name, "--max-request-line", "512",
                        "--max-header-bytes", "1024", "--max-body-bytes", "1000", "--request-timeout", "1")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        cls.tmp.cleanup()

    def refused(self, data):
        c = self.host.connect()
        try:
            c.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = c.read_response()
        closed = c.closed()
        c.close()
        return r, closed

    def test_oversized_requests(self):
        cases = [
            ("request line", request("GET", "/" + "a" * 600), 414),
            ("headers", request("GET", "/", headers=[("X-Big", "b" * 1100)]), 431),
            ("many headers", request("GET", "/", headers=[("X-%d" % i, "v" * 20) for i in range(60)]), 431),
            ("declared body", request("POST", "/app/echo", body=b"x" * 5000), 413),
            ("chunked body", request("POST", "/app/echo", headers=[("Transfer-Encoding", "chunked")])
             + chunked(b"y" * 600, b"z" * 600), 413),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                r, closed = self.refused(data)
                self.assertEqual(r.status, status)
                self.assertLess(len(r.body), 512)
                self.assertEqual(r.header("Connection"), "close")
                self.assertTrue(closed)

    def test_malformed_requests(self):
        cases = [
            ("CL and TE", b"POST /app/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("two lengths", b"POST /app/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
                            b"123456", 400),
            ("folded header", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", 400),
            ("bare CR", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: one\rtwo\r\n\r\n", 400),
            ("NUL", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: o\x00e\r\n\r\n", 400),
            ("blank before colon", b"GET / HTTP/1.1\r\nHost: a\r\nX-A : one\r\n\r\n", 400),
            ("no host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("bad chunk size", b"POST /app/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                               b"zz\r\nhello\r\n0\r\n\r\n", 400),
            ("unknown coding", b"POST /app/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                               b"0\r\n\r\n", 501),
            ("version", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                r, closed = self.refused(data)
                self.assertEqual(r.status, status)
                self.assertTrue(closed)

    def test_silent_clients_are_dropped(self):
        for name, data in [("half a head", b"GET /index.html HTTP/1.1\r\nHost: a\r\nX-A: b"),
                           ("half a body", request("POST", "/app/echo", headers=[("Content-Length", "10")]) + b"abc")]:
            with self.subTest(name):
                c = self.host.connect()
                c.send(data)
                self.assertTrue(c.closed(), "still open after %s s" % WAIT)
                if c.buf:
                    self.assertTrue(c.buf.startswith(b"HTTP/1.1 408 "), c.buf[:40])
                c.close()
        c = self.host.connect()  # the server still serves
        c.send(request("GET", "/index.html"))
        self.assertEqual(c.read_response().body, b"ok")
        c.close()


class BodyTimes(unittest.TestCase):
    """The time a request body may take: it must keep up a minimum rate once
    it has had the request time-out, and all its waiting is bounded."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host("--module", PROBE, "--request-timeout", "1", "--body-min-rate", "1000",
                        "--body-timeout", "4")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_a_body_must_keep_up_the_rate_and_end_in_time(self):
        ahead = bytes(i % 251 for i in range(60000))  # more than the server reads ahead for the extension
        cases = [
            # name, Content-Length, sent at once, then each 0.1 s, answer
            ("trickle while read ahead", 5000, b"", b"t" * 10, 408),
            ("trickle while the extension reads", 200000, ahead, b"t" * 10, 408),
            ("at the rate for longer than a request time-out", 30000, b"", b"r" * 2000, 200),
            ("at the rate for longer than the body time-out", 200000, b"", b"r" * 2000, 408),
        ]
        for name, length, first, piece, status in cases:
            with self.subTest(name):
                head = request("POST", "/app/echo", headers=[("Content-Length", str(length))])
                uploader = Uploader(self.host.port, head, first, piece, length=length)
                uploader.start()
                uploader.join(timeout=WAIT + 2)
                self.assertFalse(uploader.is_alive())
                self.assertFalse(uploader.gave_up, "no answer while the body came")
                self.assertEqual(uploader.status(), status, uploader.answer[:200])
                if status == 200:
                    self.assertIn(b"\nbody-length: %d\n" % length, uploader.answer)


class IdleConnections(unittest.TestCase):
    COUNT = 1000

    def test_out_of_descriptors_pauses_accepting_and_then_resumes(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "index.html"), "w") as f:
                f.write("up")
            host = Host("--module", PROBE, "--docroot", root, "--threads", "2", max_files=48)
            clients = []
            try:
                deadline = time.monotonic() + WAIT
                while not any("pausing new connections" in l for l in host.lines):
                    self.assertLess(time.monotonic(), deadline, "qrvhost never ran out of descriptors: %s" % host.lines)
                    if len(clients) < 100:
                        clients.append(host.connect())
                    else:
                        time.sleep(0.05)
                for c in clients:
                    c.close()
                clients = []
                # The listener is armed again after the pause, so a new browser gets its answer.
                fresh = host.connect()
                fresh.send(request("GET", "/index.html"))
                self.assertEqual(fresh.read_response().body, b"up")
                fresh.close()
            finally:
                for c in clients:
                    c.close()
                self.assertEqual(host.stop(), 0)

    def test_a_host_short_of_descriptors_at_start_serves_or_exits(self):
        # Descriptor limits from too few to listen up to enough to serve. A
        # worker that cannot set up its loop stops the host (status 1): it
        # must not run on with workers that serve nobody. A host whose
        # workers started but that has no descriptor for a browser pauses
        # accepting, saying so.
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "index.html"), "w") as f:
                f.write("up")
            served_at = None
            for limit in range(4, 64):
                try:
                    host = Host("--docroot", root, "--threads", "2", max_files=limit)
                except AssertionError:
                    continue  # it could not even listen
                try:
                    c = host.connect()
                    c.sock.settimeout(2.0)
                    c.send(request("GET", "/index.html"))
                    r = c.read_response()
                    if r.status == 503:
                        continue  # no descriptor left to open the file: said as a passing overload
                    self.assertEqual((r.status, r.body), (200, b"up"), "limit %d" % limit)
                    served_at = limit
                except (OSError, EOFError):
                    try:
                        code = host.proc.wait(timeout=3)
                    except subprocess.TimeoutExpired:
                        code = None
                    said = lambda text: any(text in l for l in host.lines)
                    if code is not None:
                        # It stopped: with status 1, and saying why.
                        self.assertEqual(code, 1, host.lines)
                        # Its last words: the host's own loop, or a worker's and then the stop.
                        last = lambda: said("cannot set up the event loop") or said("not every worker could start")
                        deadline = time.monotonic() + WAIT
                        while not last() and time.monotonic() < deadline:
                            time.sleep(0.02)
                        self.assertTrue(last(), host.lines)
                    else:
                        # Still running: every worker has its loop, and the browser waits for a descriptor.
                        self.assertFalse(said("cannot set up"), "limit %d: %s" % (limit, host.lines))
                        self.assertTrue(said("pausing new connections"),
                                        "limit %d: no answer and no reason: %s" % (limit, host.lines))
                finally:
                    code = host.stop()
                if served_at is not None:
                    self.assertEqual(code, 0)
                    break
            self.assertIsNotNone(served_at, "qrvhost never served with up to 63 descriptors")

    def test_idle_keepalive_connections_hold_no_thread(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = self.COUNT + 200
        if soft < need:
            if hard != resource.RLIM_INFINITY and hard < need:
                self.skipTest("descriptor limit %d too low" % hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "index.html"), "w") as f:
                f.write("idle")
            host = Host("--module", PROBE, "--docroot", root, "--threads", "2", "--idle-timeout", "120")
            clients = []
            try:
                for _ in range(self.COUNT):
                    c = host.connect()
                    c.send(request("GET", "/index.html"))
                    self.assertEqual(c.read_response().body, b"idle")
                    clients.append(c)
                for i in range(20):  # two workers, a thousand parked connections: new requests still run
                    fresh = host.connect()
                    fresh.send(request("GET", "/app/echo?fresh%d" % i))
                    self.assertEqual(fresh.read_response().echo()["QUERY_STRING"], "fresh%d" % i)
                    fresh.close()
                for c in clients[::100]:  # and the parked ones are still usable
                    c.send(request("GET", "/app/echo?again"))
                    self.assertEqual(c.read_response().echo()["QUERY_STRING"], "again")
            finally:
                for c in clients:
                    c.close()
                self.assertEqual(host.stop(), 0)


class SecurePort(unittest.TestCase):
    """A TLS listener is a secure port: the filter is told so in fIsSecurePort
    (the probe passes it on as x-probe-secure-port), and it is called on the
    kinds of port it registered for only."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "cert.pem")
        cls.key = os.path.join(cls.tmp.name, "key.pem")
        cls.root = os.path.join(cls.tmp.name, "root")
        os.makedirs(cls.root)
        done = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                              capture_output=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("openssl req: %s" % done.stderr.decode(errors="replace"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def start(self, ports):
        host = Host("--module", PROBE, "--docroot", self.root, "--tls-listen", "127.0.0.1:0", "--tls-cert", self.cert,
                    "--tls-key", self.key, env={"PROBE_FILTER_PORTS": ports})
        self.addCleanup(host.stop)
        deadline = time.time() + WAIT
        listening = []
        while time.time() < deadline:
            listening = [l for l in host.lines if l.startswith("listening on ")]
            if len(listening) > 1:
                break
            time.sleep(0.02)
        self.assertEqual(len(listening), 2, host.lines)
        return host.port, int(listening[1].rsplit(":", 1)[1])  # the TLS listener is announced second

    def fetch(self, url):
        done = curl("-k", "-i", url)
        self.assertEqual(done.returncode, 0, done.stderr)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        return int(head.split(b" ", 2)[1]), body

    def test_the_filter_knows_and_honours_the_kind_of_port(self):
        cases = [  # PROBE_FILTER_PORTS, TLS listener, status, fIsSecurePort seen
            ("both", False, 200, "0"),
            ("both", True, 200, "1"),
            ("secure", False, 404, None),
            ("secure", True, 200, "1"),
            ("nonsecure", False, 200, "0"),
            ("nonsecure", True, 404, None),
        ]
        hosts = {}
        for ports, tls, status, secure in cases:
            with self.subTest(ports=ports, tls=tls):
                if ports not in hosts:
                    hosts[ports] = self.start(ports)
                plain_port, tls_port = hosts[ports]
                url = ("https://127.0.0.1:%d/app/echo" % tls_port) if tls else ("http://127.0.0.1:%d/app/echo" % plain_port)
                code, body = self.fetch(url)
                self.assertEqual(code, status, body)
                if secure is not None:
                    echo = Response(code, "", [], body).echo()
                    self.assertEqual(echo["HTTP_X_PROBE_SECURE_PORT"], secure)
                    self.assertEqual(echo["SERVER_PORT_SECURE"], secure)


class Lifecycle(unittest.TestCase):
    def test_sigterm_stops_the_module_and_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as tmp:
            marker = os.path.join(tmp, "marker")
            host = Host("--module", PROBE, env={"PROBE_MARKER_FILE": marker})
            c = host.connect()
            c.send(request("GET", "/app/echo"))
            self.assertEqual(c.read_response().status, 200)
            c.close()
            self.assertEqual(host.stop(), 0)
            with open(marker) as f:
                self.assertEqual(f.read().split(), ["DllMain", "GetFilterVersion", "TerminateFilter",
                                                    "TerminateExtension"])

    def run_host(self, *args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run([QRVHOST, *args], capture_output=True, timeout=WAIT + 5, env=full_env)

    def test_refusing_filter_stops_the_start(self):
        done = self.run_host("--module", PROBE, "--listen", "127.0.0.1:0", env={"PROBE_REFUSE_FILTER": "1"})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"GetFilterVersion", done.stderr)
        self.assertIn(b"returned FALSE", done.stderr)
        self.assertIn(b"last error 1234", done.stderr)
        self.assertNotIn(b"listening on", done.stderr)

    def test_command_line(self):
        cases = [
            (["--tls-listen", "127.0.0.1:0", "--tls-cert", "c.pem"], 2, b"--tls-listen needs --tls-cert and --tls-key"),
            (["--tls-cert", "c.pem", "--tls-key", "k.pem"], 2, b"need --tls-listen"),
            (["--tls-listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"], 1,
             b"/nonexistent/c.pem"),
            (["--check", "/nonexistent/plugin-cfg.xml"], 1, b"configuration FAILED"),
            (["--check"], 2, b"--check"),
            (["--listen", "no-port"], 2, b"not an ADDR:PORT"),
            (["--threads", "0"], 2, b"--threads"),
            (["--body-timeout", "-1"], 2, b"--body-timeout"),
            (["--body-min-rate", "fast"], 2, b"--body-min-rate"),
            (["--module", "/nonexistent/module.so", "--listen", "127.0.0.1:0"], 1, b"cannot load module"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                done = self.run_host(*args)
                self.assertEqual(done.returncode, code)
                self.assertIn(text, done.stderr)
        done = self.run_host("--help")
        self.assertEqual(done.returncode, 0)
        for option in (b"--module", b"--tls-listen", b"--check", b"--max-body-bytes", b"--request-timeout",
                       b"--body-timeout", b"--body-min-rate"):
            self.assertIn(option, done.stdout)


if __name__ == "__main__":
    unittest.main()
