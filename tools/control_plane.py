#!/usr/bin/env python3
"""A small local control plane for trying the agent.

Speaks the agent's three calls (heartbeat, claim, result), checks the
x-monitoring-agent-token header, hands out the jobs of a JSON file, each
again once its interval has passed, prints every posted result readably and
appends it to a JSON-lines file. A heartbeat is printed only when it differs
from the one before. Also serves GET /demo/ok and /demo/missing so that a
demo HTTP check has a local target.

    control_plane.py --port 3001 --token demo-token --jobs tools/demo/jobs.json

When the port is taken it says so and exits with status 3; --ready-file
names a file written once the port is its own.
"""

import argparse
import errno
import hmac
import itertools
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HEARTBEAT = "/api/monitoring/agent/heartbeat"
CLAIM = "/api/monitoring/agent/jobs/claim"
RESULT_PREFIX = "/api/monitoring/agent/jobs/"


class Plane:
    def __init__(self, args):
        self.token = args.token
        self.interval_ms = args.heartbeat_interval_ms
        self.results_path = args.results
        with open(args.jobs, encoding="utf-8") as f:
            self.jobs = json.load(f)
        if not isinstance(self.jobs, list):
            raise SystemExit("the jobs file must hold a JSON array of jobs")
        self.next_due = [0.0] * len(self.jobs)
        self.runs = itertools.count(1)
        self.lock = threading.Lock()
        self.last_heartbeat = None
        self.repeats = 0

    def heartbeat_changed(self, text):
        """True when this heartbeat's text differs from the previous one."""
        with self.lock:
            if text == self.last_heartbeat:
                self.repeats += 1
                return False
            self.last_heartbeat = text
            self.repeats = 0
            return True

    def claim(self):
        now = time.monotonic()
        with self.lock:
            for i, job in enumerate(self.jobs):
                if self.next_due[i] <= now:
                    every = float(job.get("everyMs", 15000)) / 1000.0
                    self.next_due[i] = now + every
                    run = dict((k, v) for k, v in job.items() if k != "everyMs")
                    run["runId"] = "%s-run-%d" % (job.get("targetId", "job%d" % i), next(self.runs))
                    return run
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    plane = None

    def log_message(self, fmt, *args):
        pass

    def send_json(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        if self.path == "/demo/ok":
            body = b"demo target is up\n"
            self.send_response(200)
        else:
            body = b"no such page\n"
            self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        raw = self.read_body()
        token = self.headers.get("x-monitoring-agent-token") or ""
        if not hmac.compare_digest(token.encode(), self.plane.token.encode()):
            self.send_json(401, {"ok": False, "error": "invalid agent token"})
            return
        if self.path == HEARTBEAT:
            body = json.loads(raw or b"{}")
            text = "heartbeat from %s (%s/%s, %s, key %s)" % (
                body.get("host"), body.get("platform"), body.get("meta", {}).get("arch"), body.get("version"),
                body.get("agentKey"))
            if self.plane.heartbeat_changed(text):
                print(text + "; further identical heartbeats are not printed", flush=True)
            self.send_json(200, {"ok": True, "control": {
                "enabled": True, "monitoringEnabled": True,
                "logIngestEnabled": False, "proactivePushEnabled": False,
                "heartbeatIntervalMs": self.plane.interval_ms}})
        elif self.path == CLAIM:
            job = self.plane.claim()
            if job is not None:
                print("claimed %s: %s %s" % (job["runId"], job.get("type"), job.get("endpoint")), flush=True)
            self.send_json(200, {"job": job})
        elif self.path.startswith(RESULT_PREFIX) and self.path.endswith("/result"):
            run_id = self.path[len(RESULT_PREFIX):-len("/result")]
            result = json.loads(raw)
            line = "result %s: %s" % (run_id, result.get("status"))
            if result.get("errorTag"):
                line += " [%s] %s" % (result["errorTag"], result.get("failureReason"))
            print(line + "  " + result.get("summary", ""), flush=True)
            print("    metrics " + json.dumps(result.get("metrics"), ensure_ascii=False), flush=True)
            with open(self.plane.results_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"runId": run_id, "result": result}, ensure_ascii=False) + "\n")
            self.send_json(200, {"ok": True})
        else:
            self.send_json(404, {"ok": False})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=3001)
    p.add_argument("--token", required=True)
    p.add_argument("--jobs", required=True, help="JSON array of jobs; optional everyMs per job (default 15000)")
    p.add_argument("--results", default="results.jsonl", help="JSON-lines file the results are appended to")
    p.add_argument("--heartbeat-interval-ms", type=int, default=2000)
    p.add_argument("--ready-file", help="written once the server listens on its port")
    args = p.parse_args()
    Handler.plane = Plane(args)
    try:
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print("control plane: %s:%d is already in use by another program; stop it first "
                  "(ss -ltnp 'sport = :%d' shows which)" % (args.host, args.port, args.port), file=sys.stderr)
        else:
            print("control plane: cannot listen on %s:%d: %s" % (args.host, args.port, e.strerror), file=sys.stderr)
        return 3
    print("control plane listening on http://%s:%d" % (args.host, args.port), flush=True)
    if args.ready_file:
        with open(args.ready_file, "w", encoding="utf-8") as f:
            f.write("%d\n" % os.getpid())
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
