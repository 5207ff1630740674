#!/usr/bin/env bash
# Installs what the agent needs, builds it, starts the local control plane
# with the demo jobs on 127.0.0.1:3001 and runs the agent against it.
# Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_AGENT_TESTS=OFF -DHOST_AGENT_BENCH=OFF
cmake --build build -j"$(nproc)" --target host-agent

workdir=$(mktemp -d /tmp/host-agent-demo-XXXXXX)
python3 tools/control_plane.py --port 3001 --token demo-token --jobs tools/demo/jobs.json \
  --results "$workdir/results.jsonl" &
plane=$!
trap 'kill $plane 2>/dev/null; wait $plane 2>/dev/null; echo "results kept in $workdir/results.jsonl"' EXIT
for _ in $(seq 50); do
  python3 -c 'import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(("127.0.0.1",3001)))' && break
  sleep 0.1
done

echo "agent starting; its failures (if any) appear below prefixed by their call"
cd "$workdir"
MONITORING_AGENT_KEY=demo-agent MONITORING_AGENT_TOKEN=demo-token MONITORING_AGENT_POLL_MS=2000 \
  "$OLDPWD/build/host-agent"
