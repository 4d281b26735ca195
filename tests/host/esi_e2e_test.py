"""End-to-end tests of the ESI processor: the real qrvhost with the real
module in front of an app-server peer that serves scripted ESI pages and
fragments (the peer's "esi" table). Pages are compared byte for byte; the
peer's request log shows which fragments were fetched and which came from the
cache. Every wait is bounded."""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, eventually, server_xml  # noqa: E402

PROCESS = 'content="ESI/1.0"'
CACHE = 'cacheid="URL", max-age=300'
CAPABILITY = 'QX-ESI="ESI/1.0+"'
DATE_1994 = "Sun, 06 Nov 1994 08:49:37 GMT"
DATE_1995 = "Mon, 06 Nov 1995 08:49:37 GMT"
DATE_1996 = "Wed, 06 Nov 1996 08:49:37 GMT"


def esi_config(port, properties=()):
    props = "".join('  <Property Name="%s" Value="%s"/>\n' % p for p in properties)
    return """<?xml version="1.0"?>
<Config RefreshInterval="-1">
  <Log Name="{log}" LogLevel="Warn"/>
%s  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="60">
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (props, server_xml("s1", port))


def include(src, **attrs):
    extra = "".join(' %s="%s"' % (k, v) for k, v in attrs.items())
    return '<esi:include src="%s"%s/>' % (src, extra)


class EsiFront(unittest.TestCase):
    """One app server s1 behind a fresh front (and fresh caches) per test."""

    properties = ()

    def setUp(self):
        self.peer = AppServer("s1")
        self.front = Front(esi_config(self.peer.port, self.properties))

    def tearDown(self):
        self.assertEqual(self.front.stop(), 0)
        self.peer.stop()

    def pages(self, table):
        self.peer.control(esi=table)

    def fetched(self, path):
        """How often the app server was asked for path (query ignored)."""
        return sum(1 for e in self.peer.entries() if e["target"].split("?", 1)[0] == path)

    def get(self, target, headers=()):
        return self.front.get(target, headers=headers)

    def assert_page(self, response, body):
        self.assertEqual(response.status, 200, response.body[:300])
        self.assertEqual(response.body, body)
        if response.header("Content-Length") is not None:
            self.assertEqual(int(response.header("Content-Length")), len(body))
        self.assertIsNone(response.header("Surrogate-Control"))


class Assembly(EsiFront):
    def test_nested_includes_are_assembled_and_fragments_come_from_the_cache(self):
        self.pages({
            "/app/page": {"body": "<p>A%sB<!-- %s -->C%sD</p>" % (
                include("/app/f1"), include("/app/none"), include("/app/f2")), "control": PROCESS},
            "/app/f1": {"body": "[f1 {count} %s]" % include("/app/f3"), "control": PROCESS + ", " + CACHE},
            "/app/f2": {"body": "[f2 {count}]", "control": CACHE, "chunks": [3]},
            "/app/f3": {"body": "[f3 {count}]", "control": CACHE},
        })
        expected = b'<p>A[f1 1 [f3 1]]B<!-- <esi:include src="/app/none"/> -->C[f2 1]D</p>'
        for _ in range(3):
            self.assert_page(self.get("/app/page"), expected)
        self.assertEqual(self.fetched("/app/page"), 3, "the page itself is not cacheable")
        for path in ("/app/f1", "/app/f2", "/app/f3"):
            self.assertEqual(self.fetched(path), 1, path)
        self.assertEqual(self.fetched("/app/none"), 0, "an include inside a comment is text")
        for e in self.peer.entries():
            self.assertIn(["Surrogate-Capability", CAPABILITY], e["headers"], e["target"])

    def test_a_browsers_surrogate_capability_is_replaced(self):
        self.pages({"/app/p": {"body": "x", "control": PROCESS}})
        self.assert_page(self.get("/app/p", headers=(("Surrogate-Capability", 'evil="ESI/1.0"'),)), b"x")
        values = [v for n, v in self.peer.entries()[0]["headers"] if n.lower() == "surrogate-capability"]
        self.assertEqual(values, [CAPABILITY])

    def test_cache_ids_follow_the_rules_for_query_parameters_and_cookies(self):
        self.pages({
            "/app/q": {"body": "%s|%s" % (include("/app/fq"), include("/app/fc")), "control": PROCESS},
            "/app/fq": {"body": "x={param:x} n={count}", "control": 'cacheid="(x)", max-age=300'},
            "/app/fc": {"body": "u={cookie:user} n={count}", "control": 'cacheid="(,user)", max-age=300'},
        })
        cases = [
            ("/app/q?x=1", "user=a", b"x=1 n=1|u=a n=1"),
            ("/app/q?x=2", "user=a", b"x=2 n=2|u=a n=1"),
            ("/app/q?x=1", "user=b", b"x=1 n=1|u=b n=2"),
            ("/app/q?x=2", "user=b", b"x=2 n=2|u=b n=2"),
            ("/app/q?x=1", "user=a", b"x=1 n=1|u=a n=1"),
        ]
        for target, cookie, body in cases:
            with self.subTest(target=target, cookie=cookie):
                self.assert_page(self.get(target, headers=(("Cookie", cookie),)), body)
        self.assertEqual((self.fetched("/app/fq"), self.fetched("/app/fc")), (2, 2))

    def test_fragments_with_dependency_ids_are_cached_under_their_own_ids(self):
        self.pages({
            "/app/d": {"body": "%s%s" % (include("/app/g1"), include("/app/g2")), "control": PROCESS},
            "/app/g1": {"body": "g1:{count};", "control": CACHE + ', depid="grp", depid="one"'},
            "/app/g2": {"body": "g2:{count};", "control": CACHE + ', depid="grp"'},
        })
        for _ in range(2):
            self.assert_page(self.get("/app/d"), b"g1:1;g2:1;")
        self.assertEqual((self.fetched("/app/g1"), self.fetched("/app/g2")), (1, 1))

    def test_if_modified_since_gets_304_only_when_every_part_is_older(self):
        self.pages({
            "/app/m": {"body": "m%s" % include("/app/mf"), "control": PROCESS, "last_modified": DATE_1994},
            "/app/mf": {"body": "f", "control": CACHE, "last_modified": DATE_1995},
            "/app/u": {"body": "u%s" % include("/app/uf"), "control": PROCESS, "last_modified": DATE_1994},
            "/app/uf": {"body": "f", "control": CACHE},
        })
        cases = [
            ("/app/m", DATE_1996, 304, b""),
            ("/app/m", DATE_1995, 304, b""),
            ("/app/m", DATE_1994, 200, b"mf"),
            ("/app/m", None, 200, b"mf"),
            ("/app/u", DATE_1996, 200, b"uf"),  # a part without a date may have changed
        ]
        for target, since, status, body in cases:
            with self.subTest(target=target, since=since):
                r = self.get(target, headers=(("If-Modified-Since", since),) if since else ())
                self.assertEqual((r.status, r.body), (status, body))
                if status == 304:
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertIsNone(r.header("Transfer-Encoding"))

    def test_answers_without_surrogate_control_pass_through_byte_exact(self):
        esi_text = "raw %s text" % include("/app/never")
        self.pages({"/app/raw": {"body": esi_text}, "/app/rawc": {"body": esi_text, "chunks": [4]},
                    "/app/rawd": {"body": esi_text, "last_modified": DATE_1994}})
        big = 3 * 1024 * 1024
        # A page without Surrogate-Control is never answered 304 by the
        # processor, whatever its date: the app server decides.
        later = (("If-Modified-Since", DATE_1996),)
        cases = [
            ("/app/raw", (), esi_text.encode()),
            ("/app/rawc", (), esi_text.encode()),
            ("/app/rawd", later, esi_text.encode()),
            ("/app/x?_peer=chunked&_peer_chunks=1,5&_peer_body=chunked%20bytes", later, b"chunked bytes"),
            ("/app/x?_peer_size=%d" % big, (), None),
        ]
        for target, headers, body in cases:
            with self.subTest(target=target):
                r = self.get(target, headers=headers)
                self.assertEqual(r.status, 200)
                if body is None:
                    self.assertEqual(len(r.body), big)
                    self.assertEqual(int(r.header("Content-Length")), big)
                else:
                    self.assertEqual(r.body, body)
        self.assertEqual(self.fetched("/app/never"), 0)


class Failures(EsiFront):
    properties = (("esiMaxIncludeDepth", "2"),)

    def test_failing_fragments_fail_the_page_unless_it_continues(self):
        self.pages({
            "/app/broken": {"body": '<esi:include src="/app/ok"', "control": PROCESS},
            "/app/ok": {"body": "ok", "control": CACHE},
            "/app/err": {"body": "server error page", "code": 500},
            "/app/alt": {"body": "alt", "control": CACHE},
            "/app/go": {"body": "[%s|%s|%s]" % (include("/app/broken", onerror="continue"), include("/app/ok"),
                                                include("/app/broken", onerror="continue")), "control": PROCESS},
            "/app/stop": {"body": "[%s|%s]" % (include("/app/ok"), include("/app/broken")), "control": PROCESS},
            "/app/alternative": {"body": "[%s]" % include("/app/err", alt="/app/alt"), "control": PROCESS},
            "/app/untagged": {"body": "[<esi:remove>x</esi:remove>]", "control": PROCESS},
            "/app/nosrc": {"body": '[<esi:include alt="/app/ok"/>]', "control": PROCESS},
        })
        cases = [
            ("/app/go", 200, b"[|ok|]"),
            ("/app/alternative", 200, b"[alt]"),
            ("/app/stop", 502, None),
            ("/app/untagged", 502, None),
            ("/app/nosrc", 502, None),
        ]
        for target, status, body in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, status, r.body[:300])
                if body is not None:
                    self.assert_page(r, body)
                else:
                    self.assertNotIn(b"[ok|", r.body, "no part of a failed page reaches the browser")
        log = self.front.log_text()
        self.assertIn("ESI: esiResponseGet: failed ... aborting", log)
        self.assertIn("ESI: esiResponseGet: failed ... continuing", log)

    def test_includes_deeper_than_the_limit_fail_the_page(self):
        self.pages({
            "/app/a0": {"body": "0" + include("/app/a1"), "control": PROCESS},
            "/app/a1": {"body": "1" + include("/app/a2"), "control": PROCESS},
            "/app/a2": {"body": "2", "control": PROCESS},
            "/app/b0": {"body": "0" + include("/app/b1"), "control": PROCESS},
            "/app/b1": {"body": "1" + include("/app/b2"), "control": PROCESS},
            "/app/b2": {"body": "2" + include("/app/b3"), "control": PROCESS},
            "/app/b3": {"body": "3", "control": PROCESS},
            "/app/loop": {"body": "again " + include("/app/loop"), "control": PROCESS},
        })
        self.assert_page(self.get("/app/a0"), b"012")
        for target in ("/app/b0", "/app/loop"):
            with self.subTest(target=target):
                self.assertEqual(self.get(target).status, 502)
        self.assertEqual(self.fetched("/app/b3"), 0)
        self.assertEqual(self.fetched("/app/loop"), 3, "the page and two levels of itself")
        self.assertIn("ESI: esiResponseGet: maximum include depth exceeded: 2", self.front.log_text())

    def test_an_include_src_never_reaches_the_request_line_unchecked(self):
        self.pages({
            "/app/smuggle": {"body": '[<esi:include src="/app/ok HTTP/1.1\r\nX-Smuggled: 1\r\n\r\nGET /app/ok"/>]',
                             "control": PROCESS},
            "/app/elsewhere": {"body": '[<esi:include src="http://other.example/app/ok"/>]', "control": PROCESS},
            "/app/relative": {"body": '[<esi:include src="//other.example/app/ok"/>]', "control": PROCESS},
            "/app/encoded": {"body": '[<esi:include src="/app/caf\u00e9"/>]', "control": PROCESS},
            "/app/caf%C3%A9": {"body": "encoded", "control": CACHE},
            "/app/ok": {"body": "ok"},
        })
        for target in ("/app/smuggle", "/app/elsewhere", "/app/relative"):
            with self.subTest(target=target):
                self.assertEqual(self.get(target).status, 502)
        self.assertEqual(self.fetched("/app/ok"), 0)
        self.assert_page(self.get("/app/encoded"), b"[encoded]")
        for e in self.peer.entries():
            self.assertNotIn("X-Smuggled", e["head"])


class Cookies(EsiFront):
    def test_fragments_that_set_cookies_are_never_shared(self):
        self.pages({
            "/app/page": {"body": "%s/%s" % (include("/app/who"), include("/app/plain")), "control": PROCESS},
            "/app/who": {"body": "who {count}", "control": CACHE, "set_cookie": "sid=s{count}; Path=/"},
            "/app/plain": {"body": "plain {count}", "control": CACHE},
            "/app/cpage": {"body": "page {count}", "control": PROCESS + ", " + CACHE,
                           "set_cookie": "sid=p{count}; Path=/"},
            "/app/kept": {"body": "kept {count}", "control": PROCESS + ", " + CACHE, "set_cookie": "sid=k{count}",
                          "headers": ['Cache-Control: no-cache="Set-Cookie"']},
        })
        self.assert_page(self.get("/app/page"), b"who 1/plain 1")
        self.assert_page(self.get("/app/page"), b"who 2/plain 1")
        for n in (1, 2):
            r = self.get("/app/cpage")
            self.assert_page(r, b"page %d" % n)
            self.assertEqual(r.header("Set-Cookie"), "sid=p%d; Path=/" % n)
        # The app server asks for the page to be cached without its cookie:
        # the first browser gets the cookie, the next one the page alone.
        first, second = self.get("/app/kept"), self.get("/app/kept")
        self.assert_page(first, b"kept 1")
        self.assert_page(second, b"kept 1")
        self.assertEqual((first.header("Set-Cookie"), second.header("Set-Cookie")), ("sid=k1", None))


class PassedCookies(EsiFront):
    properties = (("esiEnableToPassCookies", "true"),)

    def test_a_fragments_cookie_goes_with_the_later_includes_of_the_page(self):
        self.pages({
            "/app/page": {"body": "%s|%s" % (include("/app/login"), include("/app/me")), "control": PROCESS},
            "/app/login": {"body": "in", "control": CACHE, "set_cookie": "user=u{count}; Path=/"},
            "/app/me": {"body": "me={cookie:user}", "control": PROCESS},
        })
        self.assert_page(self.get("/app/page"), b"in|me=u1")
        self.assert_page(self.get("/app/page"), b"in|me=u2")


class Reload(EsiFront):
    def reload(self, properties, count):
        with open(self.front.config, "w") as f:
            f.write(esi_config(self.peer.port, properties).replace("{log}", self.front.log))
        self.front.host.proc.send_signal(signal.SIGHUP)
        said = "SIGHUP: the module read its configuration again"
        self.assertTrue(eventually(lambda: sum(said in l for l in self.front.host.lines) >= count),
                        "\n".join(self.front.host.lines))

    def test_a_reload_switches_esi_off_and_on_again(self):
        page = "[%s]" % include("/app/f")
        self.pages({"/app/p": {"body": page, "control": PROCESS}, "/app/f": {"body": "f{count}", "control": CACHE}})
        self.assert_page(self.get("/app/p"), b"[f1]")
        self.reload((("esiEnable", "false"),), 1)
        r = self.get("/app/p")
        self.assertEqual((r.status, r.body), (200, page.encode()))
        self.assertEqual(r.header("Surrogate-Control"), PROCESS)
        self.assertNotIn(["Surrogate-Capability", CAPABILITY], self.peer.entries()[-1]["headers"])
        self.reload((), 2)
        # Switching off emptied the cache: the fragment is fetched again.
        self.assert_page(self.get("/app/p"), b"[f2]")


if __name__ == "__main__":
    unittest.main()
