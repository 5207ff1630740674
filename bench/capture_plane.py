#!/usr/bin/env python3
"""A control plane that keeps what it is sent, for checking a loop benchmark run.

Gives the same fixed answers as the benchmark's nginx control plane (monitoring
on, the one job of --job, every result accepted) and writes each request it gets
to DIR/<call>.request: the request line, the header lines in the order received
and the body, as received. <call> is heartbeat, claim or result; a later request
of the same call replaces the file whole. DIR/results counts the results posted, one
line each.

    capture_plane.py --port P --dir DIR --job JOB.json
"""

import argparse
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HEARTBEAT = "/api/monitoring/agent/heartbeat"
CLAIM = "/api/monitoring/agent/jobs/claim"
RESULT = "/api/monitoring/agent/jobs/r1/result"
HEARTBEAT_ANSWER = b'{"ok":true,"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":0}}'


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    out_dir = ""
    claim_answer = b""

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        calls = {HEARTBEAT: ("heartbeat", HEARTBEAT_ANSWER), CLAIM: ("claim", self.claim_answer),
                 RESULT: ("result", b"{}")}
        call = calls.get(self.path)
        if call is None:
            self.answer(404, b'{"ok":false}')
            return
        name, answer = call
        head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        # Replaced whole, so that a reader never sees half a request even
        # when this process is stopped in the middle.
        path = "%s/%s.request" % (self.out_dir, name)
        with open(path + ".part-%d" % threading.get_ident(), "wb") as f:
            f.write(head.encode("latin-1") + b"\r\n" + body)
        os.replace(f.name, path)
        if name == "result":
            with open(self.out_dir + "/results", "a", encoding="utf-8") as f:
                f.write("r\n")
        self.answer(200, answer)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class QuietServer(ThreadingHTTPServer):
    # A client stopped in the middle of a request is expected here.
    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--job", required=True, help="file holding the claim answer")
    args = p.parse_args()
    Handler.out_dir = args.dir
    with open(args.job, "rb") as f:
        Handler.claim_answer = f.read().strip()
    server = QuietServer(("127.0.0.1", args.port), Handler)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
