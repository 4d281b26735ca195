"""End-to-end tests of HTTPS: qrvhost with the real module forwarding over
HTTPS transports to app-server peers that speak TLS (appserver.py --tls-cert),
with certificates and key databases made at test time by the openssl command
(tests/support/make_test_pki.sh) and the TLS toolkit stand-in installed under a
PluginInstallRoot made by the test. Every wait is bounded."""

import base64
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_e2e_test import QRVHOST, WAIT, chunked, curl  # noqa: E402
from forward_e2e_test import MODULE, AppServer, Front, echo, eventually, pattern, served_by  # noqa: E402

PKI_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "make_test_pki.sh")
TOOLKIT_DIR = os.environ.get("TLXKIT_DIR", os.path.dirname(os.path.abspath(MODULE)))
MAKE_KEYRING = os.environ.get("MAKE_KEYRING",
                              os.path.join(os.path.dirname(os.path.abspath(MODULE)), "..", "tests", "make_keyring"))
PASSWORD = "e2e-Kr.pw-n3ver-in-the-log"

pki = None      # directory of the certificates and key databases
install = None  # PluginInstallRoot with tlx8/tlx8_64/lib64 -> the built toolkit
_dirs = []


def setUpModule():
    global pki, install
    pki_dir = tempfile.TemporaryDirectory()
    root = tempfile.TemporaryDirectory()
    _dirs.extend([pki_dir, root])
    done = subprocess.run(["sh", PKI_SCRIPT, pki_dir.name], env=dict(os.environ, TLX_TEST_PW=PASSWORD, MAKE_KEYRING=MAKE_KEYRING),
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("make_test_pki.sh failed: %s" % done.stderr.decode(errors="replace"))
    pki = pki_dir.name
    install = make_install(root.name)


def tearDownModule():
    for d in _dirs:
        d.cleanup()


def make_install(root):
    lib64 = os.path.join(root, "tlx8", "tlx8_64", "lib64")
    os.makedirs(lib64)
    for name in ("tlx8ssl_64.so", "tlx8km_64.so"):
        target = os.path.join(TOOLKIT_DIR, name)
        if not os.path.exists(target):
            raise AssertionError("toolkit library %s not built" % target)
        os.symlink(target, os.path.join(lib64, name))
    return root


def f(name):
    return os.path.join(pki, name)


def tls_peer(name, cert="server", *args):
    return AppServer(name, "--tls-cert", f(cert + ".pem"), "--tls-key", f(cert + ".key"), *args)


def handshakes(peer, kind="tls"):
    if not os.path.exists(peer.log):
        return []
    with open(peer.log) as fh:
        return [e for e in (json.loads(l) for l in fh if l.strip()) if e.get("kind") == kind]


def make_big_client_certificate():
    """bigclient.pem/.key: a client certificate of some 6 KiB DER, more than the
    module's first certificate buffer holds."""
    if os.path.exists(f("bigclient.pem")):
        return
    with open(f("bigclient.ext"), "w") as fh:
        fh.write("extendedKeyUsage=clientAuth\nsubjectAltName=%s\n"
                 % ",".join("DNS:host-%03d.client.example" % i for i in range(250)))
    for cmd in (["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", f("bigclient.key"), "-out", f("bigclient.csr"), "-subj", "/O=Quelta Test/CN=big-client"],
                ["openssl", "x509", "-req", "-in", f("bigclient.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
                 "-set_serial", "0x51A7F0", "-days", "30", "-out", f("bigclient.pem"), "-extfile", f("bigclient.ext")]):
        done = subprocess.run(cmd, capture_output=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("%s: %s" % (cmd[1], done.stderr.decode(errors="replace")))


def der_base64(name):
    with open(f(name)) as fh:
        return base64.b64encode(ssl.PEM_cert_to_DER_cert(fh.read())).decode()


def stash():
    return {"Keyring": f("keyring.p12"), "Stashfile": f("keyring.sth")}


def transport_xml(protocol, port, properties=None):
    props = "".join('<Property Name="%s" Value="%s"/>' % kv for kv in (properties or {}).items())
    return '<Transport Hostname="127.0.0.1" Port="%d" Protocol="%s">%s</Transport>' % (port, protocol, props)


def https_config(servers, level="Error", root=None):
    """servers: (name, [transport xml, ...]); one cluster in front of /app/*."""
    body = "".join('    <Server Name="%s" ConnectTimeout="3" ServerIOTimeout="3">%s</Server>\n' % (n, "".join(ts))
                   for n, ts in servers)
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
  <Property Name="PluginInstallRoot" Value="%s"/>
  <Log Name="{log}" LogLevel="%s"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="60">
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (install if root is None else root, level, body)


SKIPPED = ("qx_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is "
           "defined, it will be used for communication to the application server.")
NO_SECURITY = "qx_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."


class Forwarding(unittest.TestCase):
    def setUp(self):
        # The peer requires a client certificate: the keyring's one must be presented.
        self.peer = tls_peer("as1", "server", "--tls-client-ca", f("ca.pem"))
        self.front = Front(https_config([("as1", [transport_xml("https", self.peer.port, stash())])], level="Trace"))

    def tearDown(self):
        self.front.stop()
        self.peer.stop()

    def test_bodies_cross_byte_exact_and_the_client_certificate_is_presented(self):
        sent = pattern(300001)
        r = self.front.send("POST", "/app/upload", headers=[("Content-Type", "application/octet-stream")], body=sent)
        self.assertEqual(r.status, 200, r.body[:300])
        e = echo(r)
        self.assertEqual(base64.b64decode(e["body_b64"]), sent)
        r = self.front.send("POST", "/app/chunked", headers=[("Transfer-Encoding", "chunked")],
                            body=chunked(b"first piece", pattern(70000), b"\x00\xff\r\n"))
        self.assertEqual(r.status, 200)
        self.assertEqual(base64.b64decode(echo(r)["body_b64"]), b"first piece" + pattern(70000) + b"\x00\xff\r\n")
        for target, size in (("/app/l?_peer=large&_peer_size=1048579", 1048579),
                             ("/app/c?_peer=chunked&_peer_size=200000", 200000),
                             ("/app/e?_peer=eof&_peer_size=100000", 100000)):
            r = self.front.get(target)
            self.assertEqual(r.status, 200, target)
            self.assertEqual(r.body, pattern(size), target)
        hs = handshakes(self.peer)
        self.assertTrue(hs)
        self.assertTrue(all(h["client_subject"] == "organizationName=Quelta Test,commonName=quelta-client"
                            for h in hs), hs)
        self.assertEqual(handshakes(self.peer, "tls-error"), [])

    # The continue wait over TLS: records that carry no data (session
    # tickets) must not turn it into a wait for the whole ServerIOTimeout, and
    # a final answer instead of 100 reaches the browser.
    def test_continue_wait_over_tls(self):
        for target, status in (("/app/i?_peer_expect=ignore", 200), ("/app/f?_peer_expect=final&_peer_code=401", 401),
                               ("/app/c", 200)):
            with self.subTest(target):
                r = self.front.send("POST", target, body=pattern(5000))
                self.assertEqual(r.status, status, r.body[:300])
                if status == 200:
                    self.assertEqual(echo(r)["body_length"], 5000)
        self.assertNotIn("Marking as1 down", self.front.log_text())

    def test_keep_alive_reuses_the_tls_connection(self):
        # A request may come in before the previous one's app-server connection
        # is back in the pool and open another one; reuse shows as several
        # requests on one connection, each connection with one handshake.
        ids = []
        for i in range(6):
            r = self.front.get("/app/k%d" % i)
            self.assertEqual(r.status, 200)
            ids.append(echo(r)["connection"])
            time.sleep(0.05)  # lets the finished request give its connection back; no assertion on it
        self.assertLess(len(set(ids)), len(ids), ids)
        self.assertEqual(sorted(h["connection"] for h in handshakes(self.peer)), sorted(set(ids)))

    def test_the_certificate_label_chooses_the_client_key(self):
        """A key database with two client keys: the transport's certLabel
        decides which certificate the app server is shown."""
        for label in ("second", "first"):
            with self.subTest(label):
                before = len(handshakes(self.peer))
                front = Front(https_config([("as1", [transport_xml("https", self.peer.port, {
                    "Keyring": f("labels.p12"), "Stashfile": f("keyring.sth"), "certLabel": label})])]))
                try:
                    r = front.get("/app/label-%s" % label)
                    log = front.log_text()
                finally:
                    front.stop()
                self.assertEqual(r.status, 200, log)
                subjects = [h["client_subject"] for h in handshakes(self.peer)[before:]]
                self.assertEqual(subjects, ["organizationName=Quelta Test,commonName=%s-client" % label])

    def test_the_password_never_reaches_the_log_at_trace(self):
        self.assertEqual(self.front.get("/app/x").status, 200)
        other = Front(https_config([("as1", [transport_xml("https", self.peer.port,
                                                          {"Keyring": f("keyring.p12"), "Password": PASSWORD})])],
                                   level="Trace"))
        try:
            self.assertEqual(other.get("/app/y").status, 200)
            text = other.log_text()
        finally:
            other.stop()
        for log in (text, self.front.log_text()):
            self.assertIn("Setting the keyring", log)  # TRACE and DEBUG lines were written
            self.assertNotIn(PASSWORD, log)
        self.assertIn("Setting the keyring password", text)


class BadKeyDatabases(unittest.TestCase):
    """A transport whose key database cannot be used is skipped with the
    messages; the server's HTTP transport goes on serving."""

    def test_bad_key_databases_skip_the_transport(self):
        tls = tls_peer("secure")
        plain = AppServer("plain")
        cases = [
            ("absent keyring", {"Keyring": f("absent.p12"), "Stashfile": f("keyring.sth")},
             "The key database file could not be opened"),
            ("corrupt keyring", {"Keyring": f("corrupt.p12"), "Stashfile": f("keyring.sth")}, None),
            ("wrong password", {"Keyring": f("keyring.p12"), "Password": "not-" + PASSWORD}, None),
            ("no password", {"Keyring": f("keyring.p12")},
             "qx_transport: transportInitializeSecurity: No stashfile or keyring password given"),
        ]
        try:
            for label, props, text in cases:
                with self.subTest(label):
                    front = Front(https_config([("as", [transport_xml("http", plain.port),
                                                        transport_xml("https", tls.port, props)])], level="Trace"))
                    try:
                        for i in range(2):
                            r = front.get("/app/%d" % i)
                            self.assertEqual(r.status, 200)
                            self.assertEqual(served_by(r), "plain")
                        log = front.log_text()
                    finally:
                        front.stop()
                    self.assertIn(NO_SECURITY, log)
                    self.assertIn(SKIPPED, log)
                    if text is not None:
                        self.assertIn(text, log)
                    self.assertNotIn(PASSWORD, log)
            self.assertEqual(handshakes(tls), [])
        finally:
            tls.stop()
            plain.stop()


    def test_a_server_left_without_a_transport_is_out_of_rotation(self):
        """Its only transport is HTTPS and skipped: no request is sent its way
        (none spends an attempt on it), and both the module's log and
        qrvhost --check name it with a WARNING, beside the ERROR of its key
        database."""
        plain = AppServer("plain")
        warning = ("qx_config_parser: handleServerEnd: Server tlsonly has no usable transport; it is left out of "
                   "server group cluster")
        try:
            front = Front(https_config([
                ("plain", [transport_xml("http", plain.port)]),
                ("tlsonly", [transport_xml("https", plain.port, {"Keyring": f("absent.p12"),
                                                                 "Stashfile": f("keyring.sth")})]),
            ], level="Warn"))
            try:
                for i in range(4):
                    r = front.get("/app/rotation%d" % i)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(served_by(r), "plain")
                log = front.log_text()
                checked = subprocess.run([QRVHOST, "--check", front.config], capture_output=True, timeout=WAIT)
            finally:
                front.stop()
            self.assertIn(SKIPPED, log)
            self.assertIn(warning, log)
            self.assertNotIn("Unable to find a transport", log)
            self.assertEqual(len(plain.entries()), 4)
            # The check names the server and fails on the key database that
            # cannot be opened, whose transport the module skips.
            self.assertEqual(checked.returncode, 1, checked.stderr)
            self.assertRegex(checked.stderr.decode(), r"WARNING: [^:]+:\d+: " + re.escape(warning))
            self.assertIn(b"The key database file could not be opened", checked.stderr)
            self.assertIn(b"configuration FAILED", checked.stderr)
        finally:
            plain.stop()


class BadAppServers(unittest.TestCase):
    """App servers the module must not trust, or that do not speak TLS: the
    attempt fails, the request goes to the other server or fails, and the
    front keeps serving."""

    def test_untrusted_or_plain_app_servers_fail_the_attempt(self):
        good = tls_peer("good")
        cases = [
            ("expired certificate", lambda: tls_peer("bad", "expired"), "tls-error"),
            ("self-signed certificate", lambda: tls_peer("bad", "selfsigned"), "tls-error"),
            ("certificate for another host", lambda: tls_peer("bad", "wronghost"), "tls-error"),
            ("plain HTTP on the HTTPS transport", lambda: AppServer("bad"), "error"),
            ("stalls in the handshake", lambda: AppServer("bad", "--mode", "stall"), None),
        ]
        try:
            for label, make, kind in cases:
                with self.subTest(label):
                    bad = make()
                    try:
                        self.check_bad_server(good, bad, kind)
                    finally:
                        bad.stop()
        finally:
            good.stop()

    def check_bad_server(self, good, bad, kind):
        # Alone, the bad server fails the request; beside a good one, it is failed over.
        alone = Front(https_config([("bad", [transport_xml("https", bad.port, stash())])]))
        try:
            r = alone.get("/app/alone")
            self.assertGreaterEqual(r.status, 500)
            self.assertIn("lib_stream: openStream: Failed in r_tlx_secure_soc_init", alone.log_text())
        finally:
            self.assertEqual(alone.stop(), 0)
        pair = Front(https_config([("bad", [transport_xml("https", bad.port, stash())]),
                                   ("good", [transport_xml("https", good.port, stash())])]))
        try:
            for i in range(4):
                r = pair.get("/app/pair%d" % i)
                self.assertEqual(r.status, 200)
                self.assertEqual(served_by(r), "good")
        finally:
            self.assertEqual(pair.stop(), 0)
        self.assertEqual(bad.entries(), [])  # no request was ever sent in the clear or to the untrusted server
        if kind is not None:
            self.assertTrue(handshakes(bad, kind))


class Browsers(unittest.TestCase):
    """qrvhost's TLS listener: browsers over HTTPS, with and without a client
    certificate, and what the module makes of them."""

    @classmethod
    def setUpClass(cls):
        cls.plain = AppServer("plain")
        cls.secure = tls_peer("secure")
        make_big_client_certificate()

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.secure.stop()

    def start(self, servers, *extra):
        front = Front(https_config(servers), args=["--tls-listen", "127.0.0.1:0", "--tls-cert", f("server.pem"),
                                                   "--tls-key", f("server.key"), "--tls-client-ca", f("ca.pem"),
                                                   *extra])
        self.addCleanup(front.stop)

        def tls_port():  # announced after the plain listener
            lines = [l for l in front.host.lines if l.startswith("listening on ")]
            return int(lines[1].rsplit(":", 1)[1]) if len(lines) > 1 else None

        self.assertTrue(eventually(lambda: tls_port() is not None), front.host.lines)
        return front, tls_port()

    def fetch(self, port, path, *args):
        done = curl("--cacert", f("ca.pem"), "-i", *args, "https://127.0.0.1:%d%s" % (port, path))
        self.assertEqual(done.returncode, 0, done.stderr)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        return dict((k, v) for k, v in json.loads(body)["headers"])

    def test_secure_browsers_and_their_client_certificates_reach_the_app_server(self):
        front, port = self.start([("plain", [transport_xml("http", self.plain.port)])])
        big = der_base64("bigclient.pem")
        self.assertGreater(len(big) * 3 // 4, 4096)
        cases = [
            ("client certificate", ["--cert", f("client.pem"), "--key", f("client.key")], der_base64("client.pem")),
            ("client certificate larger than 4 KiB", ["--cert", f("bigclient.pem"), "--key", f("bigclient.key")], big),
            ("no client certificate", [], None),
        ]
        for label, args, cert in cases:
            with self.subTest(label):
                values = self.fetch(port, "/app/s", *args)
                self.assertEqual(values["$QXIS"], "true")
                self.assertEqual(values["$QXSC"], "https")
                self.assertEqual(values["$QXSP"], str(port))
                self.assertEqual(values.get("$QXCC"), cert)
        values = dict((k, v) for k, v in echo(front.get("/app/p"))["headers"])
        self.assertEqual((values["$QXIS"], values["$QXSC"]), ("false", "http"))
        self.assertNotIn("$QXCC", values)
        # An untrusted client certificate is refused in the handshake; nothing is forwarded.
        before = len(self.plain.entries())
        done = curl("--cacert", f("ca.pem"), "--cert", f("selfsigned.pem"), "--key", f("selfsigned.key"),
                    "https://127.0.0.1:%d/app/u" % port)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(len(self.plain.entries()), before)

    def test_secure_browsers_use_the_https_transport_and_fall_back_to_http_without_one(self):
        cases = [
            ("good keyring", stash(), "secure"),
            ("wrong password", {"Keyring": f("keyring.p12"), "Password": "not-" + PASSWORD}, "plain"),
        ]
        for label, props, server in cases:
            with self.subTest(label):
                front, port = self.start([("as", [transport_xml("http", self.plain.port),
                                                  transport_xml("https", self.secure.port, props)])])
                done = curl("--cacert", f("ca.pem"), "-i", "https://127.0.0.1:%d/app/a" % port,
                            "https://127.0.0.1:%d/app/b" % port)  # one kept-alive browser connection
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.count(b"HTTP/1.1 200"), 2)
                self.assertEqual(done.stdout.count(b"X-Peer-Server: %s" % server.encode()), 2)

    def test_a_stalled_handshake_holds_up_nobody_and_is_dropped(self):
        front, port = self.start([("plain", [transport_xml("http", self.plain.port)])], "--request-timeout", "1")
        stalled = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(3)]
        try:
            stalled[0].sendall(b"\x16\x03\x01\x00")  # the start of a ClientHello, never finished
            self.assertEqual(self.fetch(port, "/app/while-stalled")["$QXIS"], "true")
            for s in stalled:
                try:
                    self.assertEqual(s.recv(100), b"")  # closed by the server, bounded by WAIT
                except ConnectionResetError:
                    pass
        finally:
            for s in stalled:
                s.close()
        # Plain HTTP on the TLS listener is no request either.
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"GET /app/plain HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            self.assertNotIn(b"HTTP/1.1 200", data)


class PeerOverTls(unittest.TestCase):
    """appserver.py's modes over TLS, where its waits cannot peek at the socket
    and its closes send close_notify first."""

    @classmethod
    def setUpClass(cls):
        cls.peer = tls_peer("direct", "server", "--idle-timeout", "5")
        cls.context = ssl.create_default_context(cafile=f("ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.peer.port), timeout=WAIT)
        return self.context.wrap_socket(raw, server_hostname="localhost")

    @staticmethod
    def read_all(s):
        out = b""
        while True:
            try:
                data = s.recv(65536)
            except (ssl.SSLError, ConnectionResetError):
                return out, False
            if not data:
                return out, True
            out += data

    def test_modes_answer_over_tls(self):
        cases = [  # target, whole body expected, ends with close_notify
            ("/x?_peer=large&_peer_size=100000", pattern(100000), True),
            ("/x?_peer=eof&_peer_size=5000", pattern(5000), True),
            ("/x?_peer=slow&_peer_size=40&_peer_trickle=8&_peer_interval=0.01", pattern(40), True),
            ("/x?_peer=large&_peer_size=1000&_peer_delay=0.2", pattern(1000), True),
            ("/x?_peer=close-mid-body&_peer_size=1000", None, True),
        ]
        for target, body, clean in cases:
            with self.subTest(target):
                with self.connect() as s:
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
                    data, closed = self.read_all(s)
                head, _, got = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                self.assertEqual(closed, clean)
                if body is None:
                    self.assertLess(len(got), 1000)
                else:
                    self.assertEqual(got, body)

    def test_keep_alive_after_a_delay_and_a_client_closing_during_a_hang(self):
        with self.connect() as s:
            ids = []
            for target in (b"/a?_peer_delay=0.2", b"/b"):
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk)
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(body) < length:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk)
                    body += chunk
                ids.append(json.loads(body)["connection"])
            self.assertEqual(ids[0], ids[1])
        hanging = self.connect()
        hanging.sendall(b"GET /h?_peer=hang&_peer_seconds=4 HTTP/1.1\r\nHost: x\r\n\r\n")
        hanging.close()
        with self.connect() as s:  # the peer goes on serving
            s.sendall(b"GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data, _ = self.read_all(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data[:100])


if __name__ == "__main__":
    unittest.main()
