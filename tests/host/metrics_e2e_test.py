"""End-to-end tests of request metrics and ARM transactions: the real qrvhost
with the real module, the ARM agent stand-in (build/lib/libarm4.so, found
through an absolute PATH entry) recording its calls in a JSON-lines file, and
app-server peers on 127.0.0.1. Every wait and every loop is bounded."""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_e2e_test import MODULE, AppServer, echo, eventually  # noqa: E402
from wlm_e2e_test import WlmFront  # noqa: E402

LIB_DIR = os.path.dirname(os.path.abspath(MODULE))
METRICS_LINE = re.compile(r" parent:(\S+) - current:(\S+) type=HTTP detail=(.*) elapsed=(\d+) bytesIn=(\d+) "
                          r"bytesOut=(\d+)$")
CORRELATOR = re.compile(r"ver=1,ip=[^,]+,time=\d+,pid=\d+,reqid=\d+,event=1$")


def metrics_xml(rm="true", arm="true", logging="true", level="HOPS", filters=""):
    return ('<RequestMetrics rmEnabled="%s" armEnabled="%s" loggingEnabled="%s" traceLevel="%s">%s'
            '</RequestMetrics>' % (rm, arm, logging, level, filters))


def config(port, metrics=""):
    return """<?xml version="1.0"?>
<Config RefreshInterval="0">
  <Log Name="{log}" LogLevel="Error"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/app/*"/></UriGroup>
  <ServerCluster Name="cluster" RetryInterval="60">
    <Server Name="s1" ConnectTimeout="3" ServerIOTimeout="5"><Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>
  </ServerCluster>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerCluster="cluster"/>
  %s
</Config>
""" % (port, metrics)


def header(response, name):
    values = [v for n, v in echo(response)["headers"] if n.lower() == name.lower()]
    return values[0] if len(values) == 1 else (values or None)


class Base(unittest.TestCase):
    def setUp(self):
        self.peer = AppServer("s1")
        self.addCleanup(self.peer.stop)

    def front(self, metrics, path=None):
        self.arm_log = os.path.join(self.peer.tmp.name, "arm.jsonl")
        if os.path.exists(self.arm_log):
            os.remove(self.arm_log)
        if path is None:
            path = LIB_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env = {"PATH": path, "QUELTA_ARM4_LOG": self.arm_log}
        front = WlmFront(config(self.peer.port, metrics), env=env)
        self.addCleanup(front.stop)
        return front

    def events(self):
        if not os.path.exists(self.arm_log):
            return []
        with open(self.arm_log) as fh:
            return [json.loads(l) for l in fh if l.strip()]

    def transactions(self):
        """Each started transaction's events in order, by start handle."""
        by_handle = {}
        for e in self.events():
            if "tran_handle" in e:
                by_handle.setdefault(e["tran_handle"], []).append(e)
        return by_handle

    def stopped(self, count):
        return eventually(lambda: sum(1 for e in self.events() if e["event"] == "stop_transaction") >= count)

    def metrics_lines(self, front):
        return [m for m in (METRICS_LINE.search(l) for l in front.log_text().splitlines()) if m]


class Arm(Base):
    def test_each_request_is_one_transaction_blocked_while_the_app_server_works(self):
        front = self.front(metrics_xml(logging="false"))
        cases = [("/app/ok", 200, 0), ("/app/missing?_peer_code=404", 404, 2), ("/app/busy?_peer_code=503", 503, 1)]
        for target, status, arm_status in cases:
            with self.subTest(target=target):
                before = set(self.transactions())
                r = front.get(target)
                self.assertEqual(r.status, status)
                self.assertTrue(self.stopped(len(before) + 1))
                new = [h for h in self.transactions() if h not in before]
                self.assertEqual(len(new), 1)
                trail = self.transactions()[new[0]]
                self.assertEqual([e["event"] for e in trail],
                                 ["start_transaction", "block_transaction", "unblock_transaction", "stop_transaction"])
                self.assertEqual(trail[-1]["status"], arm_status)
                start = trail[0]
                self.assertIsNone(start["parent"])
                self.assertEqual(start["context"][2], "127.0.0.1")  # RemoteAddress
                # The app server got the transaction's own correlator and
                # never the filter's start handle.
                if status == 200:
                    self.assertEqual(header(r, "arm_correlator"), start["current"])
                    self.assertIsNone(header(r, "x-orq-incoming-starthandle"))
        names = [e["event"] for e in self.events()]
        self.assertEqual(names[:3], ["register_application", "start_application", "register_transaction"])
        self.assertEqual(self.events()[2]["context_names"][:3], ["HostInfo", "Port", "RemoteAddress"])
        # Stopping the web server ends the application with the agent.
        self.assertEqual(front.stop(), 0)
        last = self.events()[-1]
        self.assertEqual(last["event"], "destroy_application")
        self.assertEqual(last["app_id"], self.events()[0]["app_id"])

    def test_incoming_correlator_becomes_the_parent_and_garbage_does_not(self):
        front = self.front(metrics_xml(logging="false"))
        parent = "0014510100000000000000070000000000000003"  # a 20-byte correlator of this agent
        cases = [(parent.lower(), parent), ("ABC", None), ("ZZ" * 10, None), ("00" * 513, None),
                 ("%0d%0aforged", None)]
        for incoming, expected_parent in cases:
            with self.subTest(incoming=incoming[:20]):
                before = set(self.transactions())
                r = front.send("GET", "/app/x", headers=[("arm_correlator", incoming),
                                                         ("x-orq-incoming-starthandle", "0000000000000001"),
                                                         ("X_ORQ_INCOMING_STARTHANDLE", "0000000000000002")])
                self.assertEqual(r.status, 200)
                self.assertTrue(self.stopped(len(before) + 1))
                new = [h for h in self.transactions() if h not in before]
                self.assertEqual(len(new), 1)
                start = self.transactions()[new[0]][0]
                self.assertEqual(start["parent"], expected_parent)
                # The browser's copy is replaced, never added to.
                self.assertEqual(header(r, "arm_correlator"), start["current"])
                self.assertIsNone(header(r, "x-orq-incoming-starthandle"))
        # A forged start handle names no transaction: only real handles are blocked.
        started = {e["tran_handle"] for e in self.events() if e["event"] == "start_transaction"}
        blocked = {e["tran_handle"] for e in self.events() if e["event"] == "block_transaction"}
        self.assertEqual(blocked, started)
        self.assertIn("Odd length correlator", front.log_text())
        self.assertIn("Incoming Correlator too large", front.log_text())

    def test_an_absolute_arm_library_property_is_used_and_a_relative_one_is_not(self):
        agent = os.path.join(LIB_DIR, "libarm4.so")
        cases = [(agent, True), ("build/lib/libarm4.so", False), ("libarm4.so", False)]
        for library, used in cases:
            with self.subTest(library=library):
                prop = '<Property Name="ArmLibrary" Value="%s"/>' % library
                front = self.front(prop + metrics_xml(logging="false"), path="/nonexistent")
                self.assertEqual(front.get("/app/x").status, 200)
                if used:
                    self.assertTrue(self.stopped(1))
                else:
                    time.sleep(0.3)
                    self.assertEqual(self.events(), [])

    def test_off_makes_no_agent_call_and_adds_no_header(self):
        cases = [("no element", ""), ("all off", metrics_xml(rm="false", arm="false"))]
        for name, metrics in cases:
            with self.subTest(name=name):
                front = self.front(metrics)
                r = front.send("GET", "/app/x", headers=[("arm_correlator", "00AA")])
                self.assertEqual(r.status, 200)
                self.assertEqual(self.events(), [])
                self.assertIsNone(header(r, "rmcorrelator"))
                self.assertEqual(header(r, "arm_correlator"), "00AA")  # an upstream's, passed on untouched
                self.assertEqual(self.metrics_lines(front), [])


class Metrics(Base):
    def test_log_line_fields_and_the_correlator_sent(self):
        front = self.front(metrics_xml(arm="false"))
        body = b"x" * 100
        r = front.send("POST", "/app/upload", body=body)
        self.assertEqual(r.status, 200)
        sent = header(r, "rmcorrelator")
        self.assertRegex(sent, CORRELATOR)
        self.assertTrue(eventually(lambda: len(self.metrics_lines(front)) == 1))
        m = self.metrics_lines(front)[0]
        self.assertEqual(m.group(1), sent)
        self.assertEqual(m.group(2), sent)
        self.assertEqual(m.group(3), "/app/upload")
        self.assertEqual(int(m.group(5)), len(body))
        self.assertEqual(int(m.group(6)), len(r.body))
        self.assertEqual(self.events(), [])  # ARM off: no agent call

    def test_filters_choose_requests_by_client_address_and_uri(self):
        cases = [  # ip values, uri values, target, measured
            (["127.0.0.*"], None, "/app/a", True),
            (["10.1.*", "192.168.0.7"], None, "/app/a", False),
            (None, ["/app/in/*"], "/app/in/x", True),
            (None, ["/app/in/*"], "/app/out", False),
            (["127.0.0.1"], ["/app/in/*"], "/app/in/x", True),
            (["127.0.0.1"], ["/app/in/*"], "/app/out", False),
            (["10.1.*"], ["/app/in/*"], "/app/in/x", False),
        ]
        for ips, uris, target, measured in cases:
            with self.subTest(ips=ips, uris=uris, target=target):
                filters = ""
                for kind, values in (("SOURCE_IP", ips), ("URI", uris)):
                    if values is not None:
                        filters += '<filters enable="true" type="%s">%s</filters>' % (
                            kind, "".join('<filterValues enable="true" value="%s"/>' % v for v in values))
                front = self.front(metrics_xml(arm="false", filters=filters))
                r = front.get(target)
                self.assertEqual(r.status, 200)
                if measured:
                    self.assertRegex(header(r, "rmcorrelator"), CORRELATOR)
                    self.assertTrue(eventually(lambda: len(self.metrics_lines(front)) == 1))
                else:
                    self.assertIsNone(header(r, "rmcorrelator"))
                    time.sleep(0.2)
                    self.assertEqual(self.metrics_lines(front), [])

    def test_a_reload_switches_metrics_on_and_off(self):
        front = self.front("")
        self.assertIsNone(header(front.get("/app/a"), "rmcorrelator"))
        stamp = time.time() - 100
        for metrics, on in ((metrics_xml(arm="false"), True), ("", False), (metrics_xml(arm="false"), True)):
            front.write_config(config(self.peer.port, metrics))
            stamp += 10
            os.utime(front.config, (stamp, stamp))
            self.assertTrue(eventually(lambda: (header(front.get("/app/r"), "rmcorrelator") is not None) == on),
                            "metrics %s" % on)


if __name__ == "__main__":
    unittest.main()
