#!/usr/bin/env python3
"""TLS loopback peer for the module's TLS tests (Python standard library only).

Listens on 127.0.0.1, one ephemeral port per --serve NAME:KIND[:CERT:KEY], and
prints "ready NAME=PORT ..." on one line once every port listens. KINDs:
  tls    TLS server with CERT/KEY; asks for a client certificate (verified
         against --client-ca) without requiring one. Each request head
         (up to an empty line) is answered with
         "HTTP/1.1 200 OK", Content-Length and the body
         "n=<request number on this connection> client=<client CN or none>
         line=<request line>". "GET /big" answers 100000 bytes of a known
         pattern; "GET /stall" answers nothing.
  plain  speaks plain HTTP: answers whatever arrives with a 400 response.
  stall  accepts and never answers.
The peer ends when its standard input closes, or after --lifetime seconds.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time


def big_body():
    return bytes((i * 7 + 3) % 251 for i in range(100000))


def client_name(conn):
    cert = conn.getpeercert() if isinstance(conn, ssl.SSLSocket) else None
    if not cert:
        return "none"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "unknown"


def serve_http(conn):
    data = b""
    count = 0
    while True:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        count += 1
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        if line.startswith("GET /stall"):
            while conn.recv(65536):
                pass
            return
        if line.startswith("GET /big"):
            body = big_body()
        else:
            body = ("n=%d client=%s line=%s" % (count, client_name(conn), line)).encode("latin-1")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def handle(kind, raw, context):
    raw.settimeout(30)
    try:
        if kind == "tls":
            with context.wrap_socket(raw, server_side=True) as conn:
                serve_http(conn)
        elif kind == "plain":
            raw.recv(65536)
            raw.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            raw.shutdown(socket.SHUT_WR)
            while raw.recv(65536):
                pass
        else:
            while raw.recv(65536):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


def accept_loop(kind, listener, context):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(kind, raw, context), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="append", default=[])
    parser.add_argument("--client-ca")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    ready = []
    for serve in args.serve:
        parts = serve.split(":")
        name, kind = parts[0], parts[1]
        context = None
        if kind == "tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(parts[2], parts[3])
            if args.client_ca:
                context.load_verify_locations(args.client_ca)
                context.verify_mode = ssl.CERT_OPTIONAL
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        threading.Thread(target=accept_loop, args=(kind, listener, context), daemon=True).start()
        ready.append("%s=%d" % (name, listener.getsockname()[1]))
    sys.stdout.write("ready " + " ".join(ready) + "\n")
    sys.stdout.flush()

    def watch_stdin():
        try:
            while os.read(0, 1024):
                pass
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
