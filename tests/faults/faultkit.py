"""Shared pieces of the fault tests: the peers and qrvhost fixtures of the
forwarding tests, and a bounded load of idempotent GETs whose every answer is
checked against the request that asked for it."""

import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
from host_e2e_test import WAIT, request  # noqa: E402,F401
from forward_e2e_test import AppServer, Front, eventually  # noqa: E402,F401


def server_xml(name, port, weight=1, io_timeout=2):
    return ('    <Server Name="%s" CloneID="%s" LoadBalanceWeight="%d" ConnectTimeout="2" ServerIOTimeout="%d">'
            '<Transport Hostname="127.0.0.1" Port="%d" Protocol="http"/></Server>\n'
            % (name, name, weight, io_timeout, port))


def config_xml(clusters, routes, log_level="Error", retry_interval=2):
    """clusters: {name: [(server, port, weight)]}; routes: [(uri pattern, cluster)]."""
    parts = ['<?xml version="1.0"?>\n<Config RefreshInterval="0">\n',
             '  <Log Name="{log}" LogLevel="%s"/>\n' % log_level,
             '  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>\n']
    for name, servers in clusters.items():
        parts.append('  <ServerCluster Name="%s" LoadBalance="Round Robin" RetryInterval="%d">\n'
                     % (name, retry_interval))
        parts += [server_xml(s, port, weight) for s, port, weight in servers]
        parts.append('  </ServerCluster>\n')
    for i, (uri, cluster) in enumerate(routes):
        parts.append('  <UriGroup Name="uris%d"><Uri Name="%s"/></UriGroup>\n' % (i, uri))
        parts.append('  <Route VirtualHostGroup="hosts" UriGroup="uris%d" ServerCluster="%s"/>\n' % (i, cluster))
    parts.append('</Config>\n')
    return "".join(parts)


def raw_log_lines(peer):
    """Every line of a peer's request log, refused requests included."""
    if not os.path.exists(peer.log):
        return []
    with open(peer.log) as f:
        return [json.loads(l) for l in f if l.strip()]


def socket_count(pid):
    """Open sockets of a process, from /proc."""
    fd_dir = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


class Result:
    __slots__ = ("token", "target", "t0", "t1", "server", "connection", "number")

    def __init__(self, token, target, t0):
        self.token, self.target, self.t0 = token, target, t0
        self.t1 = None
        self.server = None
        self.connection = None
        self.number = None


class Load:
    """threads browsers, each on its own keep-alive connection to the front,
    sending at most per_thread GETs within seconds. Every GET carries a unique
    token in its URL and in a header; an answer counts only when it is a 200
    whose echo shows exactly that URL and that header."""

    def __init__(self, front, threads=8, per_thread=6000, seconds=10.0, path="/app/load", run="r"):
        self.front, self.threads_n, self.per_thread, self.seconds = front, threads, per_thread, seconds
        self.path, self.run = path, run
        self.results = []
        self.failures = []
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.threads = []

    def start(self):
        self.deadline = time.time() + self.seconds
        self.threads = [threading.Thread(target=self._browser, args=(t,), daemon=True) for t in range(self.threads_n)]
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stop_event.set()
        return self.join()

    def join(self):
        limit = time.time() + self.seconds + 3 * WAIT
        for t in self.threads:
            t.join(timeout=max(0.1, limit - time.time()))
        alive = [t for t in self.threads if t.is_alive()]
        if alive:
            self.failures.append("%d browsers still running" % len(alive))
        return self

    @property
    def sent(self):
        return len(self.results) + len([f for f in self.failures if isinstance(f, tuple)])

    def served(self, server, since=0.0):
        with self.lock:
            return sum(1 for r in self.results if r.server == server and r.t0 >= since)

    def _browser(self, tid):
        conn = None
        host = "127.0.0.1:%d" % self.front.port
        try:
            for i in range(self.per_thread):
                if self.stop_event.is_set() or time.time() > self.deadline:
                    break
                token = "%s-t%d-r%d" % (self.run, tid, i)
                target = "%s?tok=%s" % (self.path, token)
                res = Result(token, target, time.time())
                try:
                    if conn is None:
                        conn = self.front.connect()
                    conn.send(request("GET", target, headers=(("X-Token", token),), host=host))
                    r = conn.read_response()
                except Exception as e:  # noqa: BLE001 - every failure is counted
                    with self.lock:
                        self.failures.append((token, "exception", repr(e)))
                    if conn is not None:
                        conn.close()
                    conn = None
                    continue
                res.t1 = time.time()
                problem = self._check(res, r)
                with self.lock:
                    if problem is None:
                        self.results.append(res)
                    else:
                        self.failures.append((token, problem, r.status, r.body[:200]))
                if (r.header("Connection") or "").lower() == "close":
                    conn.close()
                    conn = None
        finally:
            if conn is not None:
                conn.close()

    @staticmethod
    def _check(res, r):
        if r.status != 200:
            return "status"
        try:
            e = json.loads(r.body)
        except ValueError:
            return "not an echo"
        if e.get("target") != res.target:
            return "echo of another request: %r" % e.get("target")
        tokens = [v for k, v in e.get("headers", []) if k.lower() == "x-token"]
        if tokens != [res.token]:
            return "echo of another request's header: %r" % tokens
        if r.header("X-Peer-Server") != e.get("server"):
            return "head and body from different servers"
        res.server, res.connection, res.number = e["server"], e["connection"], e["request"]
        return None

    def duplicate_answers(self):
        """Answers that claim the same (server process, connection, request number):
        one of them carried another request's bytes."""
        seen, dups = {}, []
        for r in self.results:
            key = (r.server, r.connection, r.number)
            if key in seen:
                dups.append((seen[key], r.token))
            seen[key] = r.token
        return dups
