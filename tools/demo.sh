#!/usr/bin/env bash
# Installs what the agent needs, builds it, starts the local control plane
# with the demo jobs on 127.0.0.1:3001 (plus a Redis job when redis-server is
# installed) and runs the agent against it. Stop with Ctrl-C: the agent
# finishes the job in progress, and the demo says where the results are.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_AGENT_TESTS=OFF -DHOST_AGENT_BENCH=OFF
cmake --build build -j"$(nproc)" --target host-agent

workdir=$(mktemp -d /tmp/host-agent-demo-XXXXXX)
plane=""
redis=""
finish() {
  local status=$?
  # Runs on every way out; nothing in here may end it early.
  set +e
  [ -n "$plane" ] && kill "$plane" 2>/dev/null && wait "$plane" 2>/dev/null
  [ -n "$redis" ] && kill "$redis" 2>/dev/null && wait "$redis" 2>/dev/null
  if [ -s "$workdir/results.jsonl" ]; then
    echo "results kept in $workdir/results.jsonl"
  else
    echo "no results were posted; the demo's files are in $workdir"
  fi
  exit "$status"
}
trap finish EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cp tools/demo/jobs.json "$workdir/jobs.json"
if command -v redis-server >/dev/null; then
  port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$workdir" \
    --logfile "$workdir/redis.log" &
  redis=$!
  python3 - "$workdir/jobs.json" "$port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
jobs = json.load(open(path, encoding="utf-8"))
jobs.append({"targetId": "demo-redis", "targetName": "demo redis-server", "type": "redis",
             "endpoint": "127.0.0.1", "config": {"tcpPort": port, "timeoutMs": 2000}, "everyMs": 10000})
json.dump(jobs, open(path, "w", encoding="utf-8"), indent=1)
PY
  echo "redis-server started on 127.0.0.1:$port for the Redis job"
else
  echo "redis-server is not installed: no Redis job"
fi

python3 tools/control_plane.py --port 3001 --token demo-token --jobs "$workdir/jobs.json" \
  --results "$workdir/results.jsonl" --ready-file "$workdir/plane.ready" &
plane=$!
# Wait for this control plane to own the port, not just for the port to
# answer: a program already there must not get the agent's calls.
for _ in $(seq 100); do
  [ -e "$workdir/plane.ready" ] && break
  if ! kill -0 "$plane" 2>/dev/null; then
    wait "$plane" 2>/dev/null || true
    plane=""
    echo "demo stopped: the control plane could not start (see above); the agent was not started" >&2
    exit 1
  fi
  sleep 0.1
done
[ -e "$workdir/plane.ready" ] || { echo "demo stopped: the control plane did not come up" >&2; exit 1; }

echo "agent starting; its failures (if any) appear below prefixed by their call; Ctrl-C stops it"
cd "$workdir"
rc=0
MONITORING_AGENT_KEY=demo-agent MONITORING_AGENT_TOKEN=demo-token MONITORING_AGENT_POLL_MS=2000 \
  MONITORING_AGENT_METRICS_FILE="$workdir/agent.prom" "$src/build/host-agent" || rc=$?
echo "agent stopped (exit status $rc); its last counters are in $workdir/agent.prom"
