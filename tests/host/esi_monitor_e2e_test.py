"""End-to-end tests of the ESI invalidation monitors: the real qrvhost with
the real module in front of app-server peers whose invalidator servlet the
tests script at run time (messages sent, connections closed or reset) and
whose recorded request bodies show what the monitors replied. Every wait is
bounded."""

import json
import os
import signal
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import AppServer, Front, eventually, server_xml  # noqa: E402
from esi_e2e_test import PROCESS, include  # noqa: E402

INVALIDATOR = "/_TideCacheEsi/esiInvalidator"


def msg_int(n):
    return struct.pack(">i", n)


def msg_str(s):
    data = s.encode("latin-1") if isinstance(s, str) else s
    return struct.pack(">h", len(data)) + data


def invalidate_id(dep):
    return msg_int(5) + msg_str(dep)


def monitor_config(peers, properties=(("esiInvalidationMonitor", "true"),)):
    props = "".join('  <Property Name="%s" Value="%s"/>\n' % p for p in properties)
    servers = "".join(server_xml(p.name, p.port) for p in peers)
    return """<?xml version="1.0"?>
<Config RefreshInterval="-1">
  <Log Name="{log}" LogLevel="Debug"/>
%s  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="1">
%s  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
</Config>
""" % (props, servers)


def parse(reply):
    """A whole gather reply as (tag, value) pairs and (12, cache id) entries;
    None while it is incomplete."""
    if len(reply) < 8 or reply[:4] != msg_int(2):
        return None
    out, pos = [], 4
    while pos + 4 <= len(reply):
        tag = struct.unpack(">i", reply[pos:pos + 4])[0]
        pos += 4
        if tag == 6:
            return out if pos == len(reply) else None
        if tag == 12:
            if pos + 2 > len(reply):
                return None
            n = struct.unpack(">h", reply[pos:pos + 2])[0]
            cache_id = reply[pos + 2:pos + 2 + n].decode("latin-1")
            pos += 2 + n + 4
            out.append((12, cache_id))
            continue
        if pos + 4 > len(reply):
            return None
        out.append((tag, struct.unpack(">i", reply[pos:pos + 4])[0]))
        pos += 4
    return None


def fragment_table(dep="news"):
    return {
        "/app/page": {"body": "<p>%s</p>" % include("/app/frag"), "control": PROCESS},
        "/app/frag": {"body": "frag{count}", "control": 'cacheid="URL", max-age=300, depid="%s"' % dep},
    }


class MonitorFront(unittest.TestCase):
    """App servers s1 (and s2) with the invalidator behind a fresh front."""

    servers = ("s1",)

    def setUp(self):
        self.peers = [AppServer(name) for name in self.servers]
        self.front = Front(monitor_config(self.peers))
        for p in self.peers:
            p.control(esi=fragment_table())

    def tearDown(self):
        self.assertEqual(self.front.stop(), 0)
        for p in self.peers:
            p.stop()

    def state(self, peer):
        return peer.control()

    def invalidators(self, peer, open_only=True):
        return [i for i in self.state(peer)["invalidators"] if i["open"] or not open_only]

    def wait_monitors(self, peer, count, seconds=10):
        if not eventually(lambda: len(self.invalidators(peer)) == count, seconds):
            log = self.front.log_text()[-3000:] if self.front is not None else ""
            self.fail("%s has %d open invalidator connections, not %d\n%s" % (
                peer.name, len(self.invalidators(peer)), count, log))

    def fetched(self, peer, path):
        return sum(1 for e in peer.entries() if e["target"].split("?", 1)[0] == path)

    def page(self):
        r = self.front.get("/app/page")
        self.assertEqual(r.status, 200, r.body[:300])
        return r.body

    def send(self, peer, data, end=None):
        fields = {"invalidator_send": [data.hex()]}
        if end is not None:
            fields["invalidator_end"] = end
        peer.control(**fields)

    def wait_log(self, text, seconds=10):
        self.assertTrue(eventually(lambda: text in self.front.log_text(), seconds),
                        "%r not in the log\n%s" % (text, self.front.log_text()[-3000:]))


class Messages(MonitorFront):
    def test_the_monitors_request_is_a_chunked_post_without_expect(self):
        self.page()
        self.wait_monitors(self.peers[0], 1)
        requests = [e for e in self.peer_log(self.peers[0]) if e.get("kind") == "invalidator"]
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["target"], INVALIDATOR)
        headers = {n.lower(): v for n, v in requests[0]["headers"]}
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("expect", headers)
        self.assertNotIn("content-length", headers)

    def peer_log(self, peer):
        with open(peer.log) as f:
            return [json.loads(l) for l in f if l.strip()]

    def test_a_fragment_invalidated_by_id_is_fetched_again(self):
        peer = self.peers[0]
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.wait_monitors(peer, 1)
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.assertEqual(self.fetched(peer, "/app/frag"), 1)
        # Another id first: the fragment stays.
        self.send(peer, invalidate_id("sport"))
        self.wait_log("ESI: esiMonitorReadStr: 'sport'")
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.send(peer, invalidate_id("news"))
        self.wait_log("ESI: esiMonitorReadStr: 'news'")
        self.assertEqual(self.page(), b"<p>frag2</p>")
        self.assertEqual(self.fetched(peer, "/app/frag"), 2)

    def test_a_close_delimited_servlet_body_is_read_too(self):
        peer = self.peers[0]
        peer.control(invalidator_framing="close")
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.wait_monitors(peer, 1)
        # One message cut across two writes of the servlet.
        data = invalidate_id("news")
        self.send(peer, data[:3])
        self.send(peer, data[3:])
        self.wait_log("ESI: esiMonitorReadStr: 'news'")
        self.assertEqual(self.page(), b"<p>frag2</p>")

    def gather(self, peer, mask):
        """The gather reply's (tag, value) pairs and entries, in order."""
        before = len(bytes.fromhex(self.invalidators(peer)[0]["received"]))
        self.send(peer, msg_int(2) + msg_int(mask))

        def complete():
            got = bytes.fromhex(self.invalidators(peer)[0]["received"])[before:]
            return got if len(got) >= 8 and got.endswith(msg_int(6)) and parse(got) is not None else None

        self.assertTrue(eventually(complete), self.front.log_text()[-2000:])
        return parse(complete())

    def test_invalidate_cache_empties_both_caches(self):
        peer = self.peers[0]
        self.page()
        self.wait_monitors(peer, 1)
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.send(peer, msg_int(3))
        self.wait_log("ESI: esiMonitorRun: reset counters")
        # The page itself has no rules; its fragment has.
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.assertEqual(self.gather(peer, 0x100), [(8, 1)])
        self.send(peer, msg_int(4))
        self.wait_log("ESI: esiMonitorRun: invalidate cache")
        self.assertEqual(self.page(), b"<p>frag2</p>")
        # The rules went too: the fragment's lookup missed them.
        self.assertEqual(self.gather(peer, 0x100), [(8, 3)])
        self.assertEqual(self.fetched(peer, "/app/frag"), 2)

    def test_the_gather_reply_carries_counters_and_entries(self):
        peer = self.peers[0]
        self.page()                  # the fragment stored
        self.wait_monitors(peer, 1)
        self.page()                  # a hit
        self.send(peer, msg_int(3))  # the hits so far are forgotten
        self.wait_log("ESI: esiMonitorRun: reset counters")
        self.page()                  # a hit
        reply = self.gather(peer, 0x1080)
        self.assertEqual(reply[0], (7, 1))
        self.assertEqual(len(reply), 2, reply)
        self.assertEqual(reply[1][0], 12)
        self.assertIn("/app/frag", reply[1][1])
        self.send(peer, invalidate_id("news"))
        self.wait_log("ESI: esiMonitorReadStr: 'news'")
        self.assertEqual(self.gather(peer, 0x4000 | 0x8000 | 0x1000), [(14, 1), (15, 1)])
        before = len(bytes.fromhex(self.invalidators(peer)[0]["received"]))
        self.send(peer, msg_int(1))
        self.assertTrue(eventually(lambda: len(bytes.fromhex(self.invalidators(peer)[0]["received"])) == before + 4))
        pid = bytes.fromhex(self.invalidators(peer)[0]["received"])[before:]
        self.assertEqual(struct.unpack(">i", pid)[0], self.front.host.proc.pid)

    def test_an_unknown_type_ends_the_monitor_and_empties_the_cache(self):
        peer = self.peers[0]
        self.page()
        self.wait_monitors(peer, 1)
        self.send(peer, msg_int(9))
        self.wait_log("ESI: esiMonitorRun: invalid message type: 9")
        self.wait_log("ESI: esiMonitorRun: Invalidating cache for cluster_s1.")
        self.wait_monitors(peer, 0)
        self.assertEqual(self.page(), b"<p>frag2</p>")

    def test_bad_strings_end_the_monitor_without_harm(self):
        peer = self.peers[0]
        cases = [msg_int(5) + b"\x80\x00abc", msg_int(5) + b"\x7f\xff" + b"x" * 10]
        for n, data in enumerate(cases):
            with self.subTest(case=n):
                self.page()
                self.wait_monitors(peer, 1)
                self.send(peer, data, end="close" if n == 1 else None)
                self.wait_monitors(peer, 0)
                self.assertIn(b"<p>frag", self.page())


class Servers(MonitorFront):
    servers = ("s1", "s2")

    def both_monitored(self):
        s1, s2 = self.peers
        ok = eventually(lambda: (self.page() and len(self.invalidators(s1)) == 1 and
                                 len(self.invalidators(s2)) == 1), 15, 0.3)
        self.assertTrue(ok, self.front.log_text()[-3000:])

    def frag_fetches(self):
        return sum(self.fetched(p, "/app/frag") for p in self.peers)

    def test_one_monitor_per_server_and_the_last_ones_end_empties_the_caches(self):
        s1, s2 = self.peers
        self.both_monitored()
        fetches = self.frag_fetches()
        # A reset of one monitor's connection leaves the other: nothing is
        # emptied (and the next page starts a monitor for s1 again).
        self.send(s1, b"", end="reset")
        self.wait_log("ESI: esiMonitorRun: monitor for cluster_s1 terminating...")
        self.page()
        self.assertEqual(self.frag_fetches(), fetches)
        self.assertNotIn("Invalidating cache for", self.front.log_text())
        # An attempt may land on s2 and wait out its back-off: pages go on.
        self.assertTrue(eventually(lambda: self.page() and len(self.invalidators(s1)) == 1, 15, 0.3))
        self.assertEqual(self.frag_fetches(), fetches)
        # Both end with no page between: the last of them empties the caches.
        self.send(s1, b"", end="close")
        self.send(s2, b"", end="close")
        self.wait_monitors(s1, 0)
        self.wait_monitors(s2, 0)
        self.wait_log("Invalidating cache for cluster_s")
        self.assertEqual(self.front.log_text().count("Invalidating cache for"), 1)
        self.page()
        self.assertEqual(self.frag_fetches(), fetches + 1)

    def test_a_server_coming_back_gets_a_new_monitor(self):
        s1, s2 = self.peers
        self.both_monitored()
        first = self.state(s1)["invalidators"][0]["id"]
        self.send(s1, b"", end="close")
        self.wait_monitors(s1, 0)
        ok = eventually(lambda: self.page() and len(self.invalidators(s1)) == 1, 15, 0.3)
        self.assertTrue(ok, self.front.log_text()[-3000:])
        self.assertNotEqual(self.invalidators(s1)[0]["id"], first)
        self.assertEqual(len(self.invalidators(s2)), 1)


class Lifecycle(MonitorFront):
    def reload(self, text, count):
        with open(self.front.config, "w") as f:
            f.write(text.replace("{log}", self.front.log))
        started = time.monotonic()
        self.front.host.proc.send_signal(signal.SIGHUP)
        said = "SIGHUP: the module read its configuration again"
        self.assertTrue(eventually(lambda: sum(said in l for l in self.front.host.lines) >= count, 5),
                        "\n".join(self.front.host.lines))
        return time.monotonic() - started

    def test_reloads_while_monitors_run_end_them_and_new_pages_start_new_ones(self):
        peer = self.peers[0]
        self.page()
        self.wait_monitors(peer, 1)
        first = self.invalidators(peer)[0]["id"]
        # The same servers: the monitor of the replaced Config ends, the next
        # page starts one for the new Config.
        self.assertLess(self.reload(monitor_config(self.peers), 1), 5)
        self.wait_monitors(peer, 0)
        self.page()
        self.wait_monitors(peer, 1)
        self.assertNotEqual(self.invalidators(peer)[0]["id"], first)
        # Monitors off: it ends and no page starts one.
        self.assertLess(self.reload(monitor_config(self.peers, ()), 2), 5)
        self.wait_monitors(peer, 0)
        self.page()
        time.sleep(0.5)
        self.assertEqual(len(self.invalidators(peer)), 0)
        # Back on, then ESI off altogether.
        self.reload(monitor_config(self.peers), 3)
        self.page()
        self.wait_monitors(peer, 1)
        self.assertLess(self.reload(monitor_config(self.peers, (("esiInvalidationMonitor", "true"),
                                                                 ("esiEnable", "false"))), 4), 5)
        self.wait_monitors(peer, 0)

    def test_a_reload_that_drops_the_server_ends_its_monitor(self):
        peer = self.peers[0]
        other = AppServer("s9")
        try:
            other.control(esi=fragment_table())
            self.page()
            self.wait_monitors(peer, 1)
            self.reload(monitor_config([other]), 1)
            self.wait_monitors(peer, 0)
            self.page()
            self.wait_monitors(other, 1)
        finally:
            self.assertEqual(self.front.stop(), 0)
            self.front = None
            other.stop()

    def tearDown(self):
        if self.front is not None:
            self.assertEqual(self.front.stop(), 0)
        for p in self.peers:
            p.stop()

    def test_sigterm_stops_promptly_with_a_silent_servlet(self):
        peer = self.peers[0]
        self.page()
        self.wait_monitors(peer, 1)
        started = time.monotonic()
        self.assertEqual(self.front.stop(), 0)
        self.front = None
        self.assertLess(time.monotonic() - started, 5)
        self.wait_monitors(peer, 0, 5)

    def test_a_servlet_that_answers_no_200_leaves_the_page_whole(self):
        peer = self.peers[0]
        peer.control(invalidator_code=404)
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.wait_log("ESI: esiMonitorCreate: unable to talk to invalidator servlet")
        self.assertEqual(self.page(), b"<p>frag1</p>")
        self.assertEqual(len(self.invalidators(peer, open_only=False)), 0)


if __name__ == "__main__":
    unittest.main()
