#!/usr/bin/env python3
"""Scriptable app-server peer for end-to-end tests and the demo.

An HTTP/1.1 server of its own on raw sockets (standard library only, no
http.server) so that the plug-in's HTTP code is never checked against itself
or against a lenient parser. One process per app server, one thread per
connection. By default it answers every request with a JSON echo of what it
received; behaviours (failures, framings, private-protocol answers) are picked
per request by the target or for all requests through POST /_peer/control.
See README.md next to this file for every mode and control field.
"""

import argparse
import base64
import json
import os
import re
import secrets
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus

# Parser limits: generous for real traffic, small enough that a runaway peer
# cannot exhaust memory.
MAX_LINE = 16 * 1024
MAX_HEAD = 64 * 1024
MAX_FIELDS = 256
MAX_BODY = 64 * 1024 * 1024
MAX_PATTERN = 256 * 1024 * 1024
MAX_CONNECTIONS = 512
POLL = 0.1  # every blocking wait wakes this often to notice shutdown

TOKEN = rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
QSTRING = rb'"(?:[\t !#-\[\]-~\x80-\xff]|\\[\t -~\x80-\xff])*"'
RE_REQUEST_LINE = re.compile(rb"(" + TOKEN + rb") ([\x21-\x7e]+) (HTTP/[0-9]\.[0-9])")
RE_FIELD = re.compile(rb"(" + TOKEN + rb"):[ \t]*(.*?)[ \t]*", re.S)
RE_FIELD_VALUE = re.compile(rb"[\t\x20-\x7e\x80-\xff]*")
RE_CHUNK_LINE = re.compile(
    rb"([0-9A-Fa-f]{1,16})((?:[ \t]*;[ \t]*" + TOKEN + rb"(?:[ \t]*=[ \t]*(?:" + TOKEN + rb"|" + QSTRING + rb"))?)*)")
RE_DIGITS = re.compile(rb"[0-9]{1,18}")

# Deterministic large-body pattern: byte i is PATTERN[i % 64].
PATTERN = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

MODES = {
    "echo", "status", "chunked", "eof", "close-delimited", "http10", "204", "304", "large", "503",
    "hang", "stall", "close-after-head", "close-mid-head", "close-mid-body", "slow", "slow-head",
    "reset", "refuse", "overrun",
}
NO_ANSWER_MODES = {"hang", "stall", "close-after-head"}
EXPECT_ACTIONS = {"continue", "ignore", "417", "final"}


class HttpError(Exception):
    """A request the peer refuses: answered with `status`, then the connection closes."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class PeerGone(Exception):
    """The client closed or reset the connection, or stopped sending in time."""


class Stopping(Exception):
    """The process is shutting down."""


# ---------------------------------------------------------------- settings

def _text(v):
    if v is None:
        return None
    if isinstance(v, (dict, list)):
        raise ValueError("expected a text")
    return str(v)


def _int(v):
    if isinstance(v, bool):
        raise ValueError("expected an integer")
    return int(v)


def _float(v):
    if isinstance(v, bool):
        raise ValueError("expected a number")
    f = float(v)
    if f != f or f < 0:
        raise ValueError("expected a non-negative number")
    return f


def _bool(v):
    if isinstance(v, bool):
        return v
    s = str(v).lower()
    if s in ("1", "true", "yes", "on"):
        return True
    if s in ("0", "false", "no", "off", ""):
        return False
    raise ValueError("expected a boolean")


def _int_list(v):
    if isinstance(v, str):
        v = [p for p in v.split(",") if p.strip()]
    if not isinstance(v, list):
        raise ValueError("expected a list of sizes")
    out = [_int(x) for x in v]
    if not out or any(x <= 0 for x in out):
        raise ValueError("chunk sizes must be positive")
    return out


def _field_list(v):
    if isinstance(v, str):
        v = [v]
    if not isinstance(v, list):
        raise ValueError("expected a list of 'Name: value' texts")
    out = []
    for item in v:
        name, sep, value = str(item).partition(":")
        if not sep or not re.fullmatch(TOKEN, name.encode("latin-1")):
            raise ValueError("bad header %r" % item)
        out.append([name, value.strip()])
    return out


def _mode(v):
    v = str(v)
    if v not in MODES:
        raise ValueError("unknown mode %r" % v)
    return v


def _opt_mode(v):
    return None if v is None else _mode(v)


def _code(v):
    c = _int(v)
    if not 200 <= c <= 999:
        raise ValueError("status must be 200..999")
    return c


def _opt_code(v):
    return None if v is None else _code(v)


def _expect(v):
    v = str(v)
    if v not in EXPECT_ACTIONS:
        raise ValueError("expect must be one of %s" % sorted(EXPECT_ACTIONS))
    return v


def _opt(conv):
    return lambda v: None if v is None else conv(v)


def _interim_list(v):
    codes = _int_list(v)
    if not codes or any(not 100 <= c <= 199 or c == 101 for c in codes):
        raise ValueError("interim codes must be 100..199 but 101")
    return codes


ESI_PAGE_FIELDS = {"body", "control", "headers", "code", "last_modified", "set_cookie", "chunked", "chunks",
                   "no_length", "delay"}


def _esi_pages(v):
    """ESI pages and fragments by path: {"/esi/page": {"body": ..., "control": ...}}."""
    if not isinstance(v, dict):
        raise ValueError("expected an object of paths")
    out = {}
    for path, spec in v.items():
        if not isinstance(path, str) or not path.startswith("/") or not isinstance(spec, dict):
            raise ValueError("expected path: object")
        unknown = set(spec) - ESI_PAGE_FIELDS
        if unknown:
            raise ValueError("unknown page field %s" % sorted(unknown)[0])
        page = dict(spec)
        page["body"] = _text(spec.get("body", ""))
        page["code"] = _code(spec.get("code", 200))
        page["headers"] = _field_list(spec.get("headers", []))
        page["chunks"] = _int_list(spec["chunks"]) if spec.get("chunks") is not None else None
        page["delay"] = _float(spec.get("delay", 0))
        for name in ("chunked", "no_length"):
            page[name] = _bool(spec.get(name, False))
        for name in ("control", "last_modified", "set_cookie"):
            page[name] = _text(spec.get(name))
        out[path] = page
    return out


def esi_render(text, req, count, server):
    """A page body with its placeholders filled from the request:
    {count} (answers of this path by this server so far, from 1), {server},
    {query} (the query string), {param:NAME}, {cookie:NAME}."""
    query = req.target.partition("?")[2]
    params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    cookies = {}
    for v in req.values("Cookie"):
        for item in v.decode("latin-1").split(";"):
            name, eq, value = item.strip().partition("=")
            if eq:
                cookies.setdefault(name, value)

    def fill(m):
        kind, _, name = m.group(1).partition(":")
        if kind == "count":
            return str(count)
        if kind == "server":
            return server
        if kind == "query":
            return query
        if kind == "param":
            return params.get(name, "")
        if kind == "cookie":
            return cookies.get(name, "")
        return m.group(0)

    return re.sub(r"\{(count|server|query|param:[^}]*|cookie:[^}]*)\}", fill, text)


def _invalidator_framing(v):
    v = str(v)
    if v not in ("chunked", "close"):
        raise ValueError("expected chunked or close")
    return v


def _hex_list(v):
    if isinstance(v, str):
        v = [v]
    if not isinstance(v, list):
        raise ValueError("expected hex texts")
    return [bytes.fromhex(x) for x in v]


def _invalidator_end(v):
    v = str(v)
    if v not in ("close", "reset"):
        raise ValueError("expected close or reset")
    return v


def _line_end(v):
    v = str(v)
    if v not in ("crlf", "lf"):
        raise ValueError("line_end must be crlf or lf")
    return v


# Settings a single request may override (query parameter name -> setting, converter).
REQUEST_SETTINGS = {
    "mode": ("mode", _mode),
    "code": ("code", _opt_code),
    "reason": ("reason", _text),
    "body": ("body", _text),
    "size": ("size", _opt(_int)),
    "chunks": ("chunks", _opt(_int_list)),
    "delay": ("delay", _float),
    "max_requests": ("max_requests", _int),
    "expect": ("expect", _expect),
    "seconds": ("seconds", _opt(_float)),
    "bytes": ("bytes", _opt(_int)),
    "trickle": ("trickle", _int),
    "interval": ("interval", _float),
    "retry_after": ("retry_after", _text),
    "header": ("headers", _field_list),
    "headers": ("headers", _field_list),
    "trailer": ("trailers", _field_list),
    "trailers": ("trailers", _field_list),
    "content_type": ("content_type", _text),
    "pt": ("pt_all", _bool),
    "interim": ("interim", _opt(_interim_list)),
    "fold": ("fold", _bool),
    "line_end": ("line_end", _line_end),
}

# Settings only the control URL (or the command line) may change.
CONTROL_SETTINGS = {
    "eh_status": _code,
    "eh_mode": _opt_mode,
    "pt_table": _text,
    "pt_version": _text,
    "pt_status": _code,
    "pt_mode": _opt_mode,
    "pt_all": _bool,
    "idle_timeout": _float,
    "clone_id": _text,
    "cookie_name": _text,
    "name": _text,
    "esi": _esi_pages,
    "invalidator_code": _code,
    "invalidator_framing": _invalidator_framing,
}

CONTROL_ACTIONS = {"clear", "refuse", "accept", "invalidator_send", "invalidator_end"}

INVALIDATOR_PATH = "/_TideCacheEsi/esiInvalidator"
INVALIDATOR_MAX_LIFE = 600.0  # seconds one invalidator connection may stay open


def dechunk(raw):
    """The data of the complete chunks at the start of a chunked body."""
    out = bytearray()
    pos = 0
    while True:
        eol = raw.find(b"\r\n", pos)
        if eol < 0:
            break
        size = int(raw[pos:eol].split(b";")[0] or b"0", 16)
        if size == 0 or len(raw) < eol + 2 + size + 2:
            break
        out += raw[eol + 2:eol + 2 + size]
        pos = eol + 2 + size + 2
    return bytes(out)


def base_settings(args):
    return {
        "mode": "echo", "code": None, "reason": None, "body": None, "size": None, "chunks": None,
        "delay": 0.0, "max_requests": 0, "expect": "continue", "seconds": None, "bytes": None,
        "trickle": 16, "interval": 0.05, "retry_after": None, "headers": [], "trailers": [],
        "content_type": None, "eh_status": 200, "eh_mode": None, "pt_table": None, "pt_version": None,
        "pt_status": 200, "pt_mode": None, "pt_all": False, "idle_timeout": args.idle_timeout,
        "clone_id": args.clone_id, "cookie_name": "JSESSIONID", "name": args.name,
        "interim": None, "fold": False, "line_end": "crlf", "esi": {},
        "invalidator_code": 200, "invalidator_framing": "chunked",
    }


def apply_settings(settings, obj):
    """Merges a control object into a copy of settings; raises ValueError on unknown fields."""
    out = dict(settings)
    for key, value in obj.items():
        if key in CONTROL_ACTIONS:
            continue
        try:
            if key in REQUEST_SETTINGS:
                target, conv = REQUEST_SETTINGS[key]
            elif key in CONTROL_SETTINGS:
                target, conv = key, CONTROL_SETTINGS[key]
            else:
                raise ValueError("unknown control field")
            out[target] = conv(value)
        except (ValueError, TypeError) as e:
            raise ValueError("%s: %s" % (key, e))
    return out


def request_overrides(target):
    """Per-request settings from the target: /_peer/<mode>/... with plain query
    parameters, or any path with _peer=<mode> and _peer_<name>=<value>."""
    path, _, query = target.partition("?")
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    obj = {}
    lists = {}

    def put(name, value):
        if name not in REQUEST_SETTINGS:
            return False
        if name in ("header", "headers", "trailer", "trailers"):
            lists.setdefault(REQUEST_SETTINGS[name][0], []).append(value)
        else:
            obj[name] = value
        return True

    if path.startswith("/_peer/"):
        obj["mode"] = path[len("/_peer/"):].split("/", 1)[0]
        for k, v in pairs:
            put(k, v)
    for k, v in pairs:
        if k == "_peer":
            obj["mode"] = v
        elif k.startswith("_peer_") and not put(k[len("_peer_"):], v):
            raise ValueError("unknown peer parameter %r" % k)
    if not obj and not lists:
        return {}
    out = {}
    for name, value in obj.items():
        target_name, conv = REQUEST_SETTINGS[name]
        try:
            out[target_name] = conv(value)
        except (ValueError, TypeError) as e:
            raise ValueError("%s: %s" % (name, e))
    for target_name, values in lists.items():
        out[target_name] = _field_list(values)
    return out


def reason_for(code):
    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return "Status %d" % code


def pattern_bytes(n):
    return (PATTERN * (n // len(PATTERN) + 1))[:n]


# ---------------------------------------------------------------- connection I/O

class Connection:
    """One accepted socket with its read buffer; every wait is bounded and
    wakes up for shutdown."""

    def __init__(self, peer, sock, addr, cid):
        self.peer = peer
        self.sock = sock
        self.addr = addr
        self.id = cid
        self.count = 0
        self.buf = bytearray()
        self.tls = isinstance(sock, ssl.SSLSocket)
        sock.settimeout(POLL)

    def _recv(self, deadline):
        while True:
            if self.peer.stop.is_set():
                raise Stopping()
            if time.monotonic() > deadline:
                raise PeerGone("read timed out")
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise PeerGone(str(e))
            if not data:
                return False
            self.buf += data
            return True

    def wait_request(self, idle_timeout):
        """True when request bytes are waiting; False on a clean close or idle time-out."""
        deadline = time.monotonic() + idle_timeout
        try:
            return bool(self.buf) or self._recv(deadline)
        except PeerGone:
            return False

    def read_line(self, limit, what):
        deadline = time.monotonic() + self.peer.io_timeout
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                if i + 1 > limit:
                    break
                line = bytes(self.buf[:i + 1])
                del self.buf[:i + 1]
                if not line.endswith(b"\r\n") or b"\r" in line[:-2]:
                    raise HttpError(400, "%s: line not ended by CRLF, or a bare CR" % what)
                return line[:-2]
            if len(self.buf) > limit:
                break
            if not self._recv(deadline):
                raise PeerGone("closed in the middle of the %s" % what)
        raise HttpError(414 if what == "request line" else 431, "%s too long" % what)

    def read_exact(self, n):
        deadline = time.monotonic() + self.peer.io_timeout
        while len(self.buf) < n:
            if not self._recv(deadline):
                raise PeerGone("closed in the middle of the body")
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def send(self, data):
        view = memoryview(data)
        last_progress = time.monotonic()
        while view:
            if self.peer.stop.is_set():
                raise Stopping()
            if time.monotonic() - last_progress > self.peer.io_timeout:
                raise PeerGone("write timed out")
            try:
                n = self.sock.send(view)
            except socket.timeout:
                continue
            except OSError as e:
                raise PeerGone(str(e))
            view = view[n:]
            last_progress = time.monotonic()

    def wait(self, seconds):
        """Waits up to seconds; returns early when the client closes or on shutdown."""
        end = time.monotonic() + seconds
        while not self.peer.stop.is_set():
            left = end - time.monotonic()
            if left <= 0:
                return
            if self.tls:
                if not self._tls_wait_step(min(POLL, left)):
                    return
                continue
            try:
                r, _, _ = select.select([self.sock], [], [], min(POLL, left))
            except (OSError, ValueError):
                return
            if r:
                try:
                    if self.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
                self.peer.stop.wait(min(POLL, max(0.0, end - time.monotonic())))

    def _tls_wait_step(self, seconds):
        """wait() over TLS, where bytes cannot be peeked: whatever arrives is
        kept in the read buffer. False once the client has closed."""
        try:
            if not self.sock.pending():
                r, _, _ = select.select([self.sock], [], [], seconds)
                if not r:
                    return True
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except (OSError, ValueError):
            return False
        if not data:
            return False
        self.buf += data
        return True

    def close(self):
        """Closes with a FIN; unread input is drained briefly so that the close
        does not turn into a reset that would destroy what was sent. Over TLS a
        close_notify goes first, so that a close-delimited body ends cleanly."""
        if self.tls:
            try:
                self.sock.unwrap()
            except (OSError, ValueError):
                pass  # sent; the client's close_notify is not waited for
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_WR)
            deadline = time.monotonic() + 1.0
            drained = 0
            while time.monotonic() < deadline and drained < 1024 * 1024:
                try:
                    data = socket.socket.recv(self.sock, 65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                drained += len(data)
        except OSError:
            pass
        self.sock.close()

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()


class Request:
    def __init__(self):
        self.method = self.target = self.version = ""
        self.head = b""
        self.fields = []  # (name bytes, value bytes) in order
        self.body = b""
        self.body_read = True
        self.chunked = False
        self.content_length = 0
        self.chunks = []
        self.trailers = []
        self.continue_sent = False

    def values(self, name):
        n = name.lower().encode("latin-1")
        return [v for k, v in self.fields if k.lower() == n]

    def connection_tokens(self):
        out = set()
        for v in self.values("Connection"):
            out.update(t.strip().lower() for t in v.split(b","))
        return out

    def wants_close(self):
        tokens = self.connection_tokens()
        if b"close" in tokens:
            return True
        return self.version == "HTTP/1.0" and b"keep-alive" not in tokens


def read_fields(conn, what, size, into, raw):
    """Reads field lines up to the empty line, appending (name, value) to into
    and the exact bytes to raw; size is a one-element running total."""
    while True:
        line = conn.read_line(MAX_LINE, what)
        raw += line + b"\r\n"
        size[0] += len(line) + 2
        if size[0] > MAX_HEAD:
            raise HttpError(431, "%s too large" % what)
        if not line:
            return
        if line[:1] in (b" ", b"\t"):
            raise HttpError(400, "%s: obsolete line folding" % what)
        m = RE_FIELD.fullmatch(line)
        if not m or not RE_FIELD_VALUE.fullmatch(m.group(2)):
            raise HttpError(400, "%s: malformed field %r" % (what, line[:80]))
        into.append((m.group(1), m.group(2)))
        if len(into) > MAX_FIELDS:
            raise HttpError(431, "too many fields in the %s" % what)


def read_head(conn):
    req = Request()
    line = conn.read_line(MAX_LINE, "request line")
    if not line:
        raise HttpError(400, "empty line before the request line")
    m = RE_REQUEST_LINE.fullmatch(line)
    if not m:
        raise HttpError(400, "malformed request line %r" % line[:80])
    req.method, req.target, req.version = (g.decode("latin-1") for g in m.groups())
    if req.version not in ("HTTP/1.0", "HTTP/1.1"):
        raise HttpError(505, "unsupported version %s" % req.version)
    t = req.target
    if not (t.startswith("/") or (t == "*" and req.method == "OPTIONS")
            or re.match(r"(?i)https?://", t)):
        raise HttpError(400, "unsupported request target %r" % t[:80])
    raw = bytearray(line + b"\r\n")
    read_fields(conn, "header section", [len(raw)], req.fields, raw)
    req.head = bytes(raw)
    return req


def parse_framing(req):
    hosts = req.values("Host")
    if len(hosts) > 1 or (req.version == "HTTP/1.1" and not hosts):
        raise HttpError(400, "a request needs exactly one Host header")
    lengths = set()
    cl_fields = req.values("Content-Length")
    for v in cl_fields:
        for part in v.split(b","):
            part = part.strip(b" \t")
            if not RE_DIGITS.fullmatch(part):
                raise HttpError(400, "malformed Content-Length")
            lengths.add(int(part))
    if len(lengths) > 1:
        raise HttpError(400, "conflicting Content-Length values")
    te_fields = req.values("Transfer-Encoding")
    if te_fields:
        if cl_fields:
            raise HttpError(400, "Content-Length together with Transfer-Encoding")
        if req.version == "HTTP/1.0":
            raise HttpError(400, "Transfer-Encoding in an HTTP/1.0 request")
        codings = [c.strip(b" \t").lower() for v in te_fields for c in v.split(b",")]
        if codings == [b"chunked"]:
            req.chunked = True
        elif b"chunked" in codings:
            raise HttpError(400, "chunked must be the only and final transfer coding")
        else:
            raise HttpError(501, "unsupported transfer coding")
    elif lengths:
        req.content_length = lengths.pop()
        if req.content_length > MAX_BODY:
            raise HttpError(413, "body too large")


def read_body(conn, req):
    if not req.chunked:
        req.body = conn.read_exact(req.content_length)
        return
    body = bytearray()
    while True:
        line = conn.read_line(MAX_LINE, "chunk size line")
        m = RE_CHUNK_LINE.fullmatch(line)
        if not m:
            raise HttpError(400, "malformed chunk size line %r" % line[:80])
        n = int(m.group(1), 16)
        req.chunks.append([n, m.group(2).decode("latin-1")])
        if n == 0:
            break
        if len(body) + n > MAX_BODY:
            raise HttpError(413, "body too large")
        body += conn.read_exact(n)
        if conn.read_exact(2) != b"\r\n":
            raise HttpError(400, "chunk data not followed by CRLF")
    read_fields(conn, "trailer section", [0], req.trailers, bytearray())
    req.body = bytes(body)


# ---------------------------------------------------------------- the server

class Peer:
    def __init__(self, args):
        self.args = args
        self.host = args.host
        self.port = args.port
        self.io_timeout = args.io_timeout
        self.max_hang = args.max_hang
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        startup = base_settings(args)
        if args.mode:
            startup["mode"] = _mode(args.mode)
        if args.control:
            startup = apply_settings(startup, json.loads(args.control))
        self.startup = startup
        self.settings = dict(startup)
        self.next_cid = 0
        self.requests = 0
        self.esi_counts = {}
        # Invalidator connections by connection id: what is queued for each
        # and the raw request body its monitor sent.
        self.invalidators = {}
        self.connections = {}
        self.listener = None
        self.refuse_until = None  # None: accepting; float('inf'): until told otherwise
        self.reopen_requested = False
        self.listen_changed = threading.Condition(self.lock)
        self.tls_context = tls_context(args)

    # -- listening socket, owned by the main thread

    def open_listener(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((self.host, self.port))
            s.listen(128)
        except OSError:
            s.close()
            raise
        self.port = s.getsockname()[1]
        s.setblocking(False)
        return s

    def serve_forever(self):
        self.listener = self.open_listener()
        for d in (self.startup, self.settings):
            if d["name"] is None:
                d["name"] = "appserver-%d" % self.port
        if self.args.ready_file:
            tmp = self.args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % self.port)
            os.replace(tmp, self.args.ready_file)
        print("listening on %s:%d" % (self.host, self.port), flush=True)
        while not self.stop.is_set():
            with self.lock:
                if self.reopen_requested:
                    self.reopen_requested = False
                    self.refuse_until = None
                refusing = self.refuse_until is not None and time.monotonic() < self.refuse_until
                if not refusing:
                    self.refuse_until = None
                if refusing and self.listener is not None:
                    self.listener.close()
                    self.listener = None
                    self.listen_changed.notify_all()
                elif not refusing and self.listener is None:
                    try:
                        self.listener = self.open_listener()
                        self.listen_changed.notify_all()
                    except OSError:
                        pass  # the port is still busy; tried again next round
                listener = self.listener
            if listener is None:
                self.stop.wait(POLL)
                continue
            try:
                r, _, _ = select.select([listener], [], [], POLL)
            except (OSError, ValueError):
                continue
            if not r:
                continue
            try:
                sock, addr = listener.accept()
            except OSError:
                continue
            self.start_connection(sock, addr)
        self.shutdown()

    def start_connection(self, sock, addr):
        sock.setblocking(True)
        with self.lock:
            if len(self.connections) >= MAX_CONNECTIONS:
                sock.close()
                return
            self.next_cid += 1
            conn = Connection(self, sock, addr, self.next_cid)
            t = threading.Thread(target=self.serve_connection, args=(conn,), daemon=True)
            self.connections[conn.id] = (conn, t)
        t.start()

    def set_refusing(self, seconds):
        """Stops accepting for seconds (0: until accept), returning once the listener is closed."""
        deadline = time.monotonic() + 2.0
        with self.lock:
            self.refuse_until = float("inf") if not seconds else time.monotonic() + seconds
            while self.listener is not None and time.monotonic() < deadline:
                self.listen_changed.wait(POLL)

    def set_accepting(self):
        deadline = time.monotonic() + 2.0
        with self.lock:
            self.refuse_until = None
            while self.listener is None and time.monotonic() < deadline:
                self.listen_changed.wait(POLL)

    def shutdown(self):
        with self.lock:
            if self.listener is not None:
                self.listener.close()
                self.listener = None
            conns = list(self.connections.values())
        for conn, _ in conns:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 3.0
        for _, t in conns:
            t.join(max(0.0, deadline - time.monotonic()))
        if self.log_file:
            with self.log_lock:
                self.log_file.close()
                self.log_file = None

    # -- per connection

    def log(self, record):
        if not self.log_file:
            return
        line = json.dumps(record, sort_keys=True)
        with self.log_lock:
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()

    def tls_accept(self, conn):
        """Server side of the TLS handshake, on the connection's own thread and
        bounded by the I/O time-out; a failed handshake is logged and closes."""
        raw = conn.sock
        try:
            raw.settimeout(self.io_timeout)
            conn.sock = self.tls_context.wrap_socket(raw, server_side=True)
        except (OSError, ValueError) as e:
            self.log({"time": time.time(), "server": self.settings["name"], "connection": conn.id,
                      "kind": "tls-error", "error": str(e)})
            raw.close()
            return False
        conn.tls = True
        conn.sock.settimeout(POLL)
        cert = conn.sock.getpeercert()
        subject = ",".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn) if cert else None
        self.log({"time": time.time(), "server": self.settings["name"], "connection": conn.id, "kind": "tls",
                  "version": conn.sock.version(), "client_subject": subject})
        return True

    def serve_connection(self, conn):
        try:
            if self.tls_context is not None and not self.tls_accept(conn):
                return
            self.connection_loop(conn)
        except Stopping:
            conn.sock.close()
        except PeerGone:
            conn.close()
        except Exception as e:  # a peer bug must not take the process down
            print("appserver: connection %d: %r" % (conn.id, e), file=sys.stderr, flush=True)
            conn.close()
        finally:
            with self.lock:
                self.connections.pop(conn.id, None)

    def connection_loop(self, conn):
        if self.settings["mode"] == "stall":
            conn.wait(self.hang_time(self.settings))
            conn.close()
            return
        while True:
            if not conn.wait_request(self.settings["idle_timeout"]):
                conn.close()
                return
            try:
                req = read_head(conn)
                conn.count += 1
                if req.target.split("?", 1)[0] == "/_peer/control":
                    if not self.handle_control(conn, req):
                        conn.close()
                        return
                    continue
                keep = self.handle_request(conn, req)
            except HttpError as e:
                self.send_error(conn, e)
                return
            if not keep:
                return

    def send_error(self, conn, err):
        body = (err.text + "\n").encode("utf-8", "replace")
        head = ("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                "Connection: close\r\n\r\n" % (err.status, reason_for(err.status), len(body)))
        self.log({"time": time.time(), "server": self.settings["name"], "connection": conn.id,
                  "request": conn.count, "kind": "error", "status": err.status, "error": err.text})
        try:
            conn.send(head.encode("latin-1") + body)
        except PeerGone:
            pass
        conn.close()

    def handle_control(self, conn, req):
        parse_framing(req)
        read_body(conn, req)
        if req.method == "POST":
            try:
                obj = json.loads(req.body.decode("utf-8") or "{}")
                if not isinstance(obj, dict):
                    raise ValueError("the control body must be a JSON object")
                with self.lock:
                    base = self.startup if obj.get("clear") else self.settings
                    self.settings = apply_settings(base, obj)
                if "invalidator_send" in obj or "invalidator_end" in obj:
                    actions = [("send", b) for b in _hex_list(obj.get("invalidator_send", []))]
                    if obj.get("invalidator_end") is not None:
                        actions.append(("end", _invalidator_end(obj["invalidator_end"])))
                    with self.lock:
                        for inv in self.invalidators.values():
                            if inv["open"]:
                                inv["queue"].extend(actions)
                if "refuse" in obj:
                    self.set_refusing(_float(obj["refuse"]) if obj["refuse"] is not None else 0)
                if obj.get("accept"):
                    self.set_accepting()
            except ValueError as e:
                raise HttpError(400, "control: %s" % e)
        elif req.method != "GET":
            raise HttpError(405, "control takes GET or POST")
        with self.lock:
            state = {"settings": self.settings, "requests": self.requests, "port": self.port,
                     "listening": self.listener is not None, "connections": len(self.connections),
                     "invalidators": [{"id": cid, "open": inv["open"], "received": dechunk(inv["raw"]).hex(),
                                       "sent": inv["sent"]} for cid, inv in sorted(self.invalidators.items())]}
        body = json.dumps(state, sort_keys=True).encode("utf-8")
        close = req.wants_close()
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
        if close:
            head += "Connection: close\r\n"
        conn.send((head + "\r\n").encode("latin-1") + body)
        return not close

    def hang_time(self, s):
        return self.max_hang if s["seconds"] is None else min(s["seconds"], self.max_hang)

    def echo(self, conn, req, s, mode, kind):
        cookies = []
        for v in req.values("Cookie"):
            for item in v.decode("latin-1").split(";"):
                name, eq, value = item.strip().partition("=")
                if eq and name == s["cookie_name"]:
                    cookies.append(value)
        url_session = ";jsessionid=" in req.target.split("?", 1)[0]
        return {
            "server": s["name"], "clone_id": s["clone_id"], "connection": conn.id,
            "request": conn.count, "peer": "%s:%d" % conn.addr[:2], "kind": kind, "mode": mode,
            "method": req.method, "target": req.target, "version": req.version,
            "head": req.head.decode("latin-1"),
            "headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in req.fields],
            "body_b64": base64.b64encode(req.body).decode("ascii"), "body_length": len(req.body),
            "body_read": req.body_read, "chunked": req.chunked, "chunks": req.chunks,
            "trailers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in req.trailers],
            "continue_sent": req.continue_sent, "session": cookies[0] if cookies else None,
            "has_session": bool(cookies) or url_session,
        }

    def handle_request(self, conn, req):
        """Answers one request; returns whether the connection stays open."""
        parse_framing(req)
        path = req.target.split("?", 1)[0]
        s = self.settings
        kind = "request"
        if req.method == "HEAD" and path == "/_QX/EH":
            kind = "eh"
            mode = s["eh_mode"] or "eh"
        elif req.method == "GET" and path == "/_QX/PT":
            kind = "pt"
            mode = s["pt_mode"] or "pt"
        else:
            try:
                over = request_overrides(req.target)
            except ValueError as e:
                raise HttpError(400, "peer parameters: %s" % e)
            if over:
                s = dict(s)
                s.update(over)
            mode = "esi" if path in s["esi"] else s["mode"]

        if req.method == "POST" and path == INVALIDATOR_PATH:
            return self.serve_invalidator(conn, req, s)

        close_after = req.wants_close()
        expect = req.values("Expect")
        has_body = req.chunked or req.content_length > 0
        if expect and req.version == "HTTP/1.1":
            if [v.strip().lower() for v in expect] != [b"100-continue"]:
                raise HttpError(417, "unsupported expectation")
            if has_body:
                if s["expect"] == "417":
                    raise HttpError(417, "expectation refused by the peer's script")
                if s["expect"] == "continue":
                    conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                    req.continue_sent = True
                elif s["expect"] == "final":
                    req.body_read = False
                    close_after = True
        if req.body_read:
            read_body(conn, req)

        with self.lock:
            self.requests += 1
        info = self.echo(conn, req, s, mode, kind)
        if mode == "esi":
            status = s["esi"][path]["code"]
        else:
            status = None if mode in NO_ANSWER_MODES else self.status_of(mode, s)
        self.log(dict(info, time=time.time(), status=status))

        delay = s["esi"][req.target.split("?", 1)[0]]["delay"] if mode == "esi" else s["delay"]
        if delay:
            conn.wait(min(delay, self.max_hang))
        if mode in ("hang", "stall"):
            conn.wait(self.hang_time(s))
            conn.close()
            return False
        if mode == "close-after-head":
            conn.close()
            return False
        if mode == "refuse":
            self.set_refusing(s["seconds"] or 0)

        head, body, close_after = self.build_response(conn, req, s, mode, kind, info, close_after)
        return self.deliver(conn, s, mode, head, body, close_after)

    def serve_invalidator(self, conn, req, s):
        """The invalidator servlet: answers 200 at once, then sends what the
        control URL queues for it and keeps what the monitor writes in its
        request body, until either side ends the connection."""
        self.log({"time": time.time(), "server": s["name"], "connection": conn.id, "request": conn.count,
                  "kind": "invalidator", "status": s["invalidator_code"], "target": req.target,
                  "headers": [[n.decode("latin-1"), v.decode("latin-1")] for n, v in req.fields]})
        if s["invalidator_code"] != 200:
            body = b"no invalidator here\n"
            conn.send(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
                s["invalidator_code"], reason_for(s["invalidator_code"]).encode(), len(body), body))
            conn.close()
            return False
        chunked = s["invalidator_framing"] == "chunked"
        conn.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                  (b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Connection: close\r\n\r\n"))
        inv = {"queue": [], "raw": bytearray(conn.buf), "open": True, "sent": 0}
        conn.buf.clear()
        with self.lock:
            self.invalidators[conn.id] = inv
        give_up = time.monotonic() + INVALIDATOR_MAX_LIFE
        try:
            while time.monotonic() < give_up and not self.stop.is_set():
                with self.lock:
                    actions, inv["queue"] = inv["queue"], []
                for kind, value in actions:
                    if kind == "send":
                        conn.send(b"%x\r\n%s\r\n" % (len(value), value) if chunked else value)
                        with self.lock:
                            inv["sent"] += 1
                    elif value == "reset":
                        conn.reset()
                        return False
                    else:
                        conn.close()
                        return False
                r, _, _ = select.select([conn.sock], [], [], POLL)
                if r:
                    try:
                        data = conn.sock.recv(65536)
                    except (socket.timeout, BlockingIOError):
                        continue
                    except OSError:
                        return False
                    if not data:
                        conn.close()
                        return False
                    with self.lock:
                        inv["raw"] += data
            conn.close()
            return False
        except PeerGone:
            return False
        finally:
            with self.lock:
                inv["open"] = False

    def status_of(self, mode, s):
        if mode == "eh":
            return s["eh_status"]
        if mode == "pt":
            return s["pt_status"]
        if s["code"] is not None:
            return s["code"]
        return {"503": 503, "204": 204, "304": 304}.get(mode, 200)

    def esi_response(self, req, s, close_after):
        """An ESI page or fragment of the esi table, framed as it asks."""
        path = req.target.split("?", 1)[0]
        page = s["esi"][path]
        with self.lock:
            count = self.esi_counts.get(path, 0) + 1
            self.esi_counts[path] = count
        body = esi_render(page["body"], req, count, s["name"]).encode("utf-8")
        code = page["code"]
        fields = []
        if code not in (204, 304):
            fields.append(("Content-Type", "text/html; charset=utf-8"))
        chunked = (page["chunked"] or page["chunks"] is not None) and code not in (204, 304)
        if chunked:
            fields.append(("Transfer-Encoding", "chunked"))
        elif page["no_length"]:
            close_after = True
        elif code not in (204, 304):
            fields.append(("Content-Length", str(len(body))))
        if page["control"] is not None:
            fields.append(("Surrogate-Control", page["control"]))
        if page["last_modified"] is not None:
            fields.append(("Last-Modified", page["last_modified"]))
        if page["set_cookie"] is not None:
            fields.append(("Set-Cookie", esi_render(page["set_cookie"], req, count, s["name"])))
        fields.append(("X-Peer-Server", s["name"]))
        fields.extend((n, v) for n, v in page["headers"])
        if close_after:
            fields.append(("Connection", "close"))
        head = self.format_head("HTTP/1.1", code, reason_for(code), fields)
        if code in (204, 304) or req.method == "HEAD":
            return head, b"", close_after
        if chunked:
            body = self.chunk(body, page["chunks"] or [7, 64], [])
        return head, body, close_after

    def build_response(self, conn, req, s, mode, kind, info, close_after):
        if mode == "esi":
            return self.esi_response(req, s, close_after)
        code = self.status_of(mode, s)
        reason = s["reason"] if s["reason"] is not None and mode not in ("eh", "pt") else reason_for(code)
        version = "HTTP/1.0" if mode == "http10" else "HTTP/1.1"
        fields = []
        if mode in ("eh", "pt"):
            if mode == "pt":
                if s["pt_table"] is not None:
                    fields.append(("$QXPT", s["pt_table"]))
                if s["pt_version"] is not None:
                    fields.append(("_QX_HAPRT_WLMVERSION", s["pt_version"]))
            fields.append(("Content-Length", "0"))
            if close_after:
                fields.append(("Connection", "close"))
            return self.format_head(version, code, reason, fields), b"", close_after

        if s["size"] is not None or mode == "large":
            n = s["size"] if s["size"] is not None else 1024 * 1024
            if not 0 <= n <= MAX_PATTERN:
                raise HttpError(400, "size out of range")
            body, ctype = pattern_bytes(n), "application/octet-stream"
        elif s["body"] is not None:
            body, ctype = s["body"].encode("utf-8"), "text/plain; charset=utf-8"
        else:
            body, ctype = json.dumps(info, sort_keys=True).encode("utf-8") + b"\n", "application/json"
        no_body = code in (204, 304) or req.method == "HEAD"
        chunked = (mode == "chunked" or s["chunks"] is not None) and code not in (204, 304)
        eof = mode in ("eof", "close-delimited")

        if code not in (204, 304):
            fields.append(("Content-Type", s["content_type"] or ctype))
        if chunked:
            fields.append(("Transfer-Encoding", "chunked"))
        elif not eof and code not in (204, 304):
            fields.append(("Content-Length", str(len(body))))
        if code == 304:
            fields.append(("ETag", '"peer-%s"' % s["name"]))
        fields.append(("X-Peer-Server", s["name"]))
        if s["clone_id"] and not info["has_session"]:
            session = "%s%s" % ("0000", secrets.token_hex(8).upper())
            fields.append(("Set-Cookie", "%s=%s:%s; Path=/" % (s["cookie_name"], session, s["clone_id"])))
        if s["pt_all"]:
            if s["pt_table"] is not None:
                fields.append(("$QXPT", s["pt_table"]))
            if s["pt_version"] is not None:
                fields.append(("_QX_HAPRT_WLMVERSION", s["pt_version"]))
        retry_after = s["retry_after"] if s["retry_after"] is not None else ("5" if mode == "503" else None)
        if retry_after is not None:
            fields.append(("Retry-After", retry_after))
        fields.extend((n, v) for n, v in s["headers"])
        if s["fold"]:
            fields.append(("X-Folded", "one\r\n two"))
        if eof or mode == "http10":
            close_after = True
        if close_after and mode != "http10":
            fields.append(("Connection", "close"))
        elif not close_after and req.version == "HTTP/1.0":
            fields.append(("Connection", "keep-alive"))

        head = self.format_head(version, code, reason, fields)
        for c in reversed(s["interim"] or []):
            hint = [("Link", "</peer.css>; rel=preload")] if c == 103 else []
            head = self.format_head(version, c, reason_for(c), hint) + head
        if s["line_end"] == "lf":
            head = head.replace(b"\r\n", b"\n")
        if no_body:
            return head, b"", close_after
        if chunked:
            body = self.chunk(body, s["chunks"] or [7, 64], s["trailers"])
        return head, body, close_after

    @staticmethod
    def format_head(version, code, reason, fields):
        lines = ["%s %d %s" % (version, code, reason)] + ["%s: %s" % f for f in fields]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")

    @staticmethod
    def chunk(body, sizes, trailers):
        """Frames body in chunks of the given sizes, the last size repeating."""
        out = bytearray()
        pos, i = 0, 0
        while pos < len(body):
            n = min(sizes[min(i, len(sizes) - 1)], len(body) - pos)
            out += b"%x\r\n" % n + body[pos:pos + n] + b"\r\n"
            pos += n
            i += 1
        out += b"0\r\n"
        for name, value in trailers:
            out += ("%s: %s\r\n" % (name, value)).encode("utf-8")
        return bytes(out + b"\r\n")

    def deliver(self, conn, s, mode, head, body, close_after):
        data = head + body
        if mode == "close-mid-head":
            cut = s["bytes"] if s["bytes"] is not None else len(head) // 2
            conn.send(data[:max(0, min(cut, len(head) - 1))])
            conn.close()
            return False
        if mode == "close-mid-body":
            cut = s["bytes"] if s["bytes"] is not None else len(body) // 2
            conn.send(data[:len(head) + max(0, min(cut, len(body) - 1))])
            conn.close()
            return False
        if mode == "overrun":
            # More than the head announced, on a connection it keeps open.
            conn.send(data + b"!" * (s["bytes"] if s["bytes"] is not None else 5))
            return True
        if mode == "reset":
            cut = s["bytes"] if s["bytes"] is not None else 0
            conn.send(data[:max(0, min(cut, len(data)))])
            conn.reset()
            return False
        if mode in ("slow", "slow-head"):
            start = 0 if mode == "slow-head" else len(head)
            conn.send(data[:start])
            step = max(1, s["trickle"])
            give_up = time.monotonic() + self.max_hang
            for pos in range(start, len(data), step):
                if time.monotonic() > give_up:
                    conn.close()
                    return False
                conn.wait(s["interval"])
                conn.send(data[pos:pos + step])
        else:
            conn.send(data)
        if s["max_requests"] and conn.count >= s["max_requests"]:
            close_after = True  # silently, as an app server dropping an idle keep-alive connection
        if close_after:
            conn.close()
            return False
        return True


def tls_context(args):
    """The listener's TLS settings, or None for plain HTTP. With a client CA,
    every client must present a certificate it signed."""
    if args.tls_cert is None:
        if args.tls_key or args.tls_client_ca:
            raise ValueError("--tls-key and --tls-client-ca need --tls-cert")
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.tls_cert, args.tls_key)
    if args.tls_client_ca:
        ctx.load_verify_locations(args.tls_client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def main(argv=None):
    ap = argparse.ArgumentParser(description="Scriptable HTTP/1.1 app-server peer.")
    ap.add_argument("--port", type=int, required=True, help="port to listen on; 0 picks a free one")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--name", default=None, help="server name in echoes and logs (default: appserver-PORT)")
    ap.add_argument("--clone-id", default=None, help="clone id appended to new session cookies")
    ap.add_argument("--log", default=None, help="JSONL request log")
    ap.add_argument("--ready-file", default=None, help="file that receives the port once listening")
    ap.add_argument("--mode", default=None, help="default mode for every request")
    ap.add_argument("--control", default=None, help="JSON object applied as by POST /_peer/control")
    ap.add_argument("--max-hang", type=float, default=30.0, help="upper bound of every hang, delay and trickle")
    ap.add_argument("--idle-timeout", type=float, default=30.0, help="idle keep-alive connection close")
    ap.add_argument("--io-timeout", type=float, default=30.0, help="longest wait for request bytes or a write")
    ap.add_argument("--tls-cert", default=None, help="PEM certificate (chain): speak HTTPS instead of HTTP")
    ap.add_argument("--tls-key", default=None, help="PEM private key of --tls-cert (default: in that file)")
    ap.add_argument("--tls-client-ca", default=None, help="PEM CA certificates; clients must present one they signed")
    args = ap.parse_args(argv)
    try:
        peer = Peer(args)
    except (ValueError, OSError) as e:
        print("appserver: %s" % e, file=sys.stderr, flush=True)
        return 2

    def on_signal(signum, frame):
        peer.stop.set()

    def on_usr1(signum, frame):
        peer.reopen_requested = True  # the handler may interrupt a holder of peer.lock

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGUSR1, on_usr1)
    try:
        peer.serve_forever()
    except OSError as e:
        print("appserver: %s" % e, file=sys.stderr, flush=True)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
