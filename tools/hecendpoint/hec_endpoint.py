#!/usr/bin/env python3
"""A small HTTP Event Collector endpoint for tests and benchmarks.

Listens on loopback over HTTP or, with --cert and --key, HTTPS. Every request is
recorded as one JSON line (method, path, headers, body and the status answered) in
the --record file before it is answered. The answer is the status and body given on
the command line, or those of the --control file, which is read again whenever it
changes:

    {"status": 400, "body": "{\"text\":\"No data\",\"code\":5}", "delay_ms": 0}

"delay_ms" holds the answer back (a silent collector). Once listening, the endpoint
prints "PORT <number>" on standard output. It runs until it is terminated.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SUCCESS_BODY = '{"text":"Success","code":0}'


class Behaviour:
    """The answer to give, taken from the control file when there is one."""

    def __init__(self, status, body, control):
        self.default = {"status": status, "body": body, "delay_ms": 0}
        self.control = control
        self.lock = threading.Lock()
        self.stamp = None
        self.current = dict(self.default)

    def answer(self):
        with self.lock:
            if self.control:
                try:
                    stat = os.stat(self.control)
                    stamp = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
                    if stamp != self.stamp:
                        with open(self.control, encoding="utf-8") as f:
                            wanted = json.load(f)
                        self.current = dict(self.default)
                        self.current.update(wanted)
                        self.stamp = stamp
                except FileNotFoundError:
                    self.current = dict(self.default)
                    self.stamp = None
                except (OSError, ValueError) as e:
                    print("hec_endpoint: bad control file: %s" % e, file=sys.stderr, flush=True)
            return dict(self.current)


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else sys.stdout

    def write(self, entry):
        line = json.dumps(entry, ensure_ascii=False)
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


def make_handler(behaviour, recorder):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            answer = behaviour.answer()
            status = int(answer.get("status", 200))
            recorder.write({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
                "status": status,
            })
            delay = float(answer.get("delay_ms", 0)) / 1000.0
            if delay > 0:
                time.sleep(delay)
            text = str(answer.get("body", "")).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)

        do_GET = do_POST
        do_PUT = do_POST

        def log_message(self, format, *args):
            pass

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def get_request(self):
        sock, address = super().get_request()
        if self.tls is not None:
            # The handshake happens in the request's own thread, so a client that never
            # completes it cannot hold up the others.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        print("hec_endpoint: request from %s failed: %s" % (client_address, sys.exc_info()[1]),
              file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--cert", help="server certificate (PEM) for HTTPS")
    parser.add_argument("--key", help="server private key (PEM) for HTTPS")
    parser.add_argument("--record", help="file that receives one JSON line per request")
    parser.add_argument("--control", help="JSON file with status, body and delay_ms")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default=SUCCESS_BODY)
    args = parser.parse_args()

    behaviour = Behaviour(args.status, args.body, args.control)
    recorder = Recorder(args.record)
    server = Server((args.host, args.port), make_handler(behaviour, recorder))
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
