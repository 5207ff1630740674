#!/usr/bin/env bash
# Loop benchmark: the real host-agent against a local control plane that
# answers at once (nginx with fixed answers: monitoring on, one job of the
# type under test, every result accepted) and local targets (a static nginx
# page, a port nginx listens on, a redis-server), beside bench/loop_limit, a
# program making the same requests with the least work.
#
# For each of the http, tcp and redis types the agent and the limit program
# run in turns, slice by slice (the one not measured is stopped); each is
# measured from outside: CPU as user+system time from /proc/PID/stat, jobs as
# the result POSTs nginx logged. Then the agent's memory after 20,000 tcp jobs
# beside a process that only initialised libcurl, with its open file
# descriptors every 2,000 jobs.
#
#   bench/loop_bench.sh [SLICE_SECONDS]     (default 3, at most 12)
#
# With LOOP_BENCH_PROFILE=http|tcp|redis it measures nothing but profiles
# that type's jobs instead, for the agent and the limit program: system calls
# per job (perf trace) and CPU by library and function (perf record).
#
# Builds into build-bench/, works under a temporary directory in /tmp and
# stops everything it started when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

slice=${1:-3}
if ! [[ $slice =~ ^[0-9]+(\.[0-9]+)?$ ]] || ! python3 -c "import sys; sys.exit(not 0 < float(sys.argv[1]) <= 12)" "$slice"; then
  # A stopped agent must not outlast its control-plane limit (15 s) in the
  # middle of a request.
  echo "usage: $0 [SLICE_SECONDS]   (more than 0, at most 12)" >&2
  exit 2
fi
readonly slices=5 memory_jobs=20000 fd_every=2000
readonly token=bench-token agent_key=bench-agent
readonly api=/api/monitoring/agent
readonly heartbeat_answer='{"ok":true,"control":{"enabled":true,"monitoringEnabled":true,"heartbeatIntervalMs":0}}'

bash tools/setup.sh >/dev/null

work=$(mktemp -d /tmp/loop-bench-XXXXXX)
# nginx workers run as an unprivileged user and read the page from here.
chmod 755 "$work"
pids=()

stop_process() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  kill -CONT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop_process "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "loop_bench: $*" >&2
  exit 1
}

echo "loop benchmark, $(date -u '+%Y-%m-%d %H:%M:%S UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "load at start: $(cat /proc/loadavg)   ($(nproc) cores)"

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST_AGENT_BENCH=ON -DHOST_AGENT_TESTS=OFF \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "cmake configure failed"; }
cmake --build "$build" -j"$(nproc)" --target host-agent loop_limit curl_idle \
  >>"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build failed"; }
agent_bin=$build/host-agent
limit_bin=$build/bench/loop_limit
idle_bin=$build/bench/curl_idle

# Free loopback ports, all distinct: page, tcp target, redis, capture plane,
# memory plane, then an agent and a limit plane per type.
mapfile -t ports < <(python3 - <<'EOF'
import socket
held = []
for _ in range(11):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
for s in held:
    print(s.getsockname()[1])
EOF
)
page_port=${ports[0]} tcp_port=${ports[1]} redis_port=${ports[2]} capture_port=${ports[3]} memory_port=${ports[4]}
types=(http tcp redis)
declare -A plane_port
i=5
for t in "${types[@]}"; do
  plane_port[$t-agent]=${ports[$i]}
  plane_port[$t-limit]=${ports[$((i + 1))]}
  i=$((i + 2))
done

declare -A job target
target[http]=http://127.0.0.1:$page_port/page.html
target[tcp]=127.0.0.1:$tcp_port
target[redis]=127.0.0.1:$redis_port
# A long job timeout, so that a probe stopped between slices never runs out.
job[http]='{"job":{"runId":"r1","type":"http","endpoint":"'${target[http]}'","config":{"timeoutMs":60000}}}'
job[tcp]='{"job":{"runId":"r1","type":"tcp","endpoint":"'${target[tcp]}'","config":{"tcpHost":"127.0.0.1","tcpPort":'$tcp_port',"timeoutMs":60000}}}'
job[redis]='{"job":{"runId":"r1","type":"redis","endpoint":"'${target[redis]}'","config":{"tcpHost":"127.0.0.1","tcpPort":'$redis_port',"timeoutMs":60000}}}'

wait_port() {
  local port=$1
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $port"
}

# --- targets and control planes -------------------------------------------
mkdir -p "$work/www" "$work/nginx-tmp" "$work/run"
python3 - "$work/www/page.html" <<'EOF'
import sys
rows = "".join("<li>service %02d: up</li>\n" % i for i in range(16))
page = "<!doctype html>\n<html><head><title>status</title></head><body>\n<ul>\n" + rows + "</ul>\n</body></html>\n"
open(sys.argv[1], "w").write(page)
EOF
chmod 644 "$work/www/page.html"

plane_server() {  # PORT JOB COUNT_LOG
  cat <<EOF
  server {
    listen 127.0.0.1:$1;
    location = $api/heartbeat { return 200 '$heartbeat_answer'; }
    location = $api/jobs/claim { return 200 '$2'; }
    location = $api/jobs/r1/result { access_log $3 count; return 200 '{}'; }
  }
EOF
}

{
  cat <<EOF
worker_processes 1;
error_log $work/nginx-error.log crit;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  # One two-byte line per result posted: the job count is the file size / 2.
  log_format count 'r';
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$page_port;
    location / { root $work/www; default_type text/html; }
  }
  # The tcp target: connections are accepted and closed again.
  server { listen 127.0.0.1:$tcp_port; return 444; }
EOF
  plane_server "$memory_port" "${job[tcp]}" "$work/count-memory.log"
  for t in "${types[@]}"; do
    plane_server "${plane_port[$t-agent]}" "${job[$t]}" "$work/count-$t-agent.log"
    plane_server "${plane_port[$t-limit]}" "${job[$t]}" "$work/count-$t-limit.log"
  done
  echo "}"
} >"$work/nginx.conf"

nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' >"$work/nginx.out" 2>&1 &
pids+=($!)
redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --dir "$work" >"$work/redis.out" 2>&1 &
pids+=($!)
for p in "$page_port" "$tcp_port" "$redis_port" "$memory_port" "${plane_port[@]}"; do wait_port "$p"; done

# Clean proxies out of every program's environment: all traffic stays local.
run_env=(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY)

# Descriptors above 2 that this script inherited are closed in the programs
# it measures, so that their counts are their own.
close_inherited() {
  local fd
  for fd in "/proc/$BASHPID/fd/"*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
  done
}

start_agent() {  # PLANE_PORT STDERR_FILE; sets started_pid
  (close_inherited && cd "$work/run" && exec "${run_env[@]}" MONITORING_API_BASE_URL="http://127.0.0.1:$1" \
    MONITORING_AGENT_KEY=$agent_key MONITORING_AGENT_TOKEN=$token "$agent_bin" 2>"$2") &
  started_pid=$!
  pids+=("$started_pid")
}

start_limit() {  # PLANE_PORT TYPE [JOBS]; stderr to the type's file; sets started_pid
  (close_inherited && exec "${run_env[@]}" "$limit_bin" --plane "http://127.0.0.1:$1" --token "$token" \
    --heartbeat "$work/$2-heartbeat.body" --claim "$work/$2-claim.body" --result "$work/$2-result.body" \
    --type "$2" --target "${target[$2]}" --jobs "${3:-0}" 2>>"$work/limit-$2.err") &
  started_pid=$!
  pids+=("$started_pid")
}

# Lines in a count log (two bytes each, "r\n"); 0 before the first result.
count_jobs() {
  local size
  size=$(stat -c %s "$1" 2>/dev/null || echo 0)
  echo $((size / 2))
}

# user+system clock ticks of PID.
cpu_ticks() {
  local f
  read -r -a f <"/proc/$1/stat"
  echo $((f[13] + f[14]))
}

# --- check: the agent's jobs succeed, the limit sends the same requests ----
# The agent runs against a plane that keeps each request; the bodies it sent
# become the limit program's, and the limit's requests must then match.
capture_requests() {  # TYPE WHO
  local t=$1 who=$2 dir=$work/capture-$1-$2
  mkdir -p "$dir"
  printf '%s' "${job[$t]}" >"$dir/job.json"
  python3 "$root/bench/capture_plane.py" --port "$capture_port" --dir "$dir" --job "$dir/job.json" 2>"$dir/plane.err" &
  local plane=$!
  pids+=("$plane")
  wait_port "$capture_port"
  if [ "$who" = agent ]; then
    start_agent "$capture_port" "$dir/stderr"
  else
    start_limit "$capture_port" "$t" 3
  fi
  local proc=$started_pid
  for _ in $(seq 200); do
    [ "$(count_jobs "$dir/results")" -ge 3 ] && break
    sleep 0.05
  done
  stop_process "$proc"
  stop_process "$plane"
  [ "$(count_jobs "$dir/results")" -ge 3 ] || {
    cat "$dir/stderr" "$work/limit-$t.err" 2>/dev/null >&2
    fail "$who posted no results for the $t job"
  }
}

echo
echo "check: each job succeeds; the limit program's control-plane requests equal the agent's"
for t in "${types[@]}"; do
  capture_requests "$t" agent
  python3 - "$work/capture-$t-agent" "$work/$t" <<'EOF' || fail "the agent's $t job did not succeed"
import json, sys
src, dst = sys.argv[1], sys.argv[2]
for call in ("heartbeat", "claim", "result"):
    raw = open("%s/%s.request" % (src, call), "rb").read()
    body = raw.split(b"\r\n\r\n", 1)[1]
    open("%s-%s.body" % (dst, call), "wb").write(body)
result = json.loads(open(dst + "-result.body", "rb").read())
if result.get("status") != "success":
    print(json.dumps(result, ensure_ascii=False), file=sys.stderr)
    sys.exit(1)
EOF
  capture_requests "$t" limit
  differ=()
  for call in heartbeat claim result; do
    cmp -s "$work/capture-$t-agent/$call.request" "$work/capture-$t-limit/$call.request" || differ+=("$call")
  done
  same=yes
  [ "${#differ[@]}" -eq 0 ] || same="no (${differ[*]} differ)"
  [ -s "$work/capture-$t-agent/stderr" ] && fail "the agent wrote to stderr: $(head -3 "$work/capture-$t-agent/stderr")"
  printf '  %-5s result "success" (%s-byte result body), same requests: %s\n' \
    "$t" "$(stat -c %s "$work/$t-result.body")" "$same"
  [ "$same" = yes ] || {
    for call in heartbeat claim result; do
      diff <(cat -A "$work/capture-$t-agent/$call.request") <(cat -A "$work/capture-$t-limit/$call.request") >&2 || true
    done
    fail "the limit program's $t requests differ from the agent's"
  }
done

# --- CPU per job, agent and limit in turns ----------------------------------
now_us() { echo "${EPOCHREALTIME/./}"; }

# Runs PID for one slice and appends "TYPE WHO SLICE JOBS TICKS MICROSECONDS".
run_slice() {  # TYPE WHO SLICE PID
  local log=$work/count-$1-$2.log jobs0 ticks0 t0 t1
  jobs0=$(count_jobs "$log")
  ticks0=$(cpu_ticks "$4")
  t0=$(now_us)
  kill -CONT "$4"
  sleep "$slice"
  kill -STOP "$4"
  t1=$(now_us)
  # A result already sent is logged at once.
  sleep 0.05
  echo "$1 $2 $3 $(($(count_jobs "$log") - jobs0)) $(($(cpu_ticks "$4") - ticks0)) $((t1 - t0))" >>"$work/slices"
}

# --- profile (LOOP_BENCH_PROFILE=TYPE): where the CPU of a job goes ------------
profile_type=${LOOP_BENCH_PROFILE:-}
if [ -n "$profile_type" ]; then
  [ -n "${job[$profile_type]:-}" ] || fail "LOOP_BENCH_PROFILE must be http, tcp or redis"
  for who in agent limit; do
    if [ "$who" = agent ]; then
      start_agent "${plane_port[$profile_type-agent]}" "$work/agent-$profile_type.err"
    else
      start_limit "${plane_port[$profile_type-limit]}" "$profile_type"
    fi
    pid=$started_pid
    log=$work/count-$profile_type-$who.log
    sleep 0.5
    echo
    echo "== $who, $profile_type jobs: system calls per job (perf trace, 1 s)"
    # Traced from the start: stopped until perf trace has attached, and
    # stopped again before it detaches.
    kill -STOP "$pid"
    perf trace -s -p "$pid" -o "$work/trace-$who.txt" -- sleep 4 >/dev/null 2>&1 &
    tracer=$!
    pids+=("$tracer")
    sleep 1.5
    jobs0=$(count_jobs "$log")
    kill -CONT "$pid"
    sleep 1
    kill -STOP "$pid"
    sleep 0.05
    traced_jobs=$(($(count_jobs "$log") - jobs0))
    wait "$tracer" || fail "perf trace failed"
    kill -CONT "$pid"
    python3 - "$work/trace-$who.txt" "$traced_jobs" <<'EOF2'
import re, sys
jobs = int(sys.argv[2])
rows = []
for line in open(sys.argv[1]):
    m = re.match(r"\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
    if m:
        rows.append((int(m.group(2)), m.group(1)))
rows.sort(reverse=True)
total = sum(c for c, _ in rows)
print("   %d jobs, %.1f system calls per job" % (jobs, total / jobs if jobs else float("nan")))
for calls, name in rows:
    if jobs and calls / jobs >= 0.05:
        print("   %8.2f  %s" % (calls / jobs, name))
EOF2
    echo "== $who, $profile_type jobs: CPU by library and by function (perf record, ${slice}s)"
    perf record -F 999 --call-graph dwarf,16384 -p "$pid" -o "$work/perf-$who.data" -- sleep "$slice" \
      >/dev/null 2>&1 || fail "perf record failed"
    stop_process "$pid"
    perf report -i "$work/perf-$who.data" --stdio --no-children --sort dso -g none --percent-limit 1 2>/dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/^/   /'
    echo "   -- functions, own time over 1%"
    perf report -i "$work/perf-$who.data" --stdio --no-children --sort dso,sym -g none --percent-limit 1 2>/dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/^/   /'
    echo "   -- named functions outside the kernel, with their callees, over 1.5%"
    perf report -i "$work/perf-$who.data" --stdio --no-inline --children --sort sym -g none --percent-limit 1.5 2>/dev/null |
      grep -v '^#' | grep -v '^$' | grep -v -e '\[k\]' -e '\] 0x0000' | sed 's/^/   /'
  done
  exit 0
fi

echo
echo "CPU per job: $slices slices of ${slice}s each for the agent and the limit program, in turns"
for t in "${types[@]}"; do
  start_agent "${plane_port[$t-agent]}" "$work/agent-$t.err"
  agent_pid=$started_pid
  start_limit "${plane_port[$t-limit]}" "$t"
  limit_pid=$started_pid
  kill -STOP "$limit_pid"
  # Warm up each alone: connections made, caches filled.
  sleep 0.5
  kill -STOP "$agent_pid"
  kill -CONT "$limit_pid"
  sleep 0.5
  kill -STOP "$limit_pid"
  for s in $(seq "$slices"); do
    run_slice "$t" agent "$s" "$agent_pid"
    run_slice "$t" limit "$s" "$limit_pid"
  done
  stop_process "$agent_pid"
  stop_process "$limit_pid"
  [ -s "$work/agent-$t.err" ] && fail "the agent wrote to stderr during the $t run: $(head -3 "$work/agent-$t.err")"
  [ -s "$work/limit-$t.err" ] && fail "the limit program failed during the $t run: $(head -3 "$work/limit-$t.err")"
done

python3 - "$work/slices" "$(getconf CLK_TCK)" <<'EOF'
import collections, sys
rows = [line.split() for line in open(sys.argv[1])]
tick = 1.0 / float(sys.argv[2])
per = collections.defaultdict(list)
for t, who, s, jobs, ticks, us in rows:
    per[(t, who)].append((int(s), int(jobs), int(ticks) * tick, int(us) / 1e6))

def figures(samples):
    jobs = sum(x[1] for x in samples)
    cpu = sum(x[2] for x in samples)
    wall = sum(x[3] for x in samples)
    return jobs / wall, (cpu / jobs * 1e6 if jobs else float("nan"))

print("%-6s %-6s %10s %12s  %s" % ("type", "who", "jobs/s", "CPU µs/job", "CPU µs/job per slice"))
for t in ("http", "tcp", "redis"):
    got = {}
    for who in ("agent", "limit"):
        samples = per[(t, who)]
        rate, cost = figures(samples)
        got[who] = (rate, cost)
        slices = " ".join("%.0f" % (x[2] / x[1] * 1e6 if x[1] else float("nan")) for x in samples)
        print("%-6s %-6s %10.0f %12.1f  %s" % (t, who, rate, cost, slices))
    pairs = sorted((a[2] / a[1]) / (l[2] / l[1]) for a, l in zip(per[(t, "agent")], per[(t, "limit")])
                   if a[1] and l[1] and l[2])
    median = (pairs[len(pairs) // 2] if len(pairs) % 2 else sum(pairs[len(pairs) // 2 - 1:len(pairs) // 2 + 1]) / 2
              ) if pairs else float("nan")
    div = lambda a, b: a / b if b else float("nan")
    print("%-6s %-6s %10.2f %12.2f  median of the slice pairs' ratios %.2f" %
          (t, "ratio", div(got["agent"][0], got["limit"][0]), div(got["agent"][1], got["limit"][1]), median))
print("(ratio = agent ÷ limit; CPU is user+system of each process, from /proc/PID/stat)")
EOF

# --- memory and file descriptors ---------------------------------------------
echo
echo "memory: the agent after $memory_jobs tcp jobs beside a process that only initialised libcurl"
"$idle_bin" &
idle_pid=$!
pids+=("$idle_pid")
start_agent "$memory_port" "$work/agent-memory.err"
agent_pid=$started_pid
next=$fd_every
last=0
last_look_jobs=0
last_look_faults=0
stalled_since=$SECONDS
while :; do
  n=$(count_jobs "$work/count-memory.log")
  if [ "$n" -ne "$last" ]; then
    last=$n
    stalled_since=$SECONDS
  elif [ $((SECONDS - stalled_since)) -gt 10 ]; then
    fail "the agent stopped posting results at $n jobs: $(head -3 "$work/agent-memory.err")"
  fi
  if [ "$n" -ge "$next" ]; then
    # A request or probe in flight holds a descriptor or two more than the
    # agent between jobs: the fewest and the most of ten looks a few
    # milliseconds apart.
    fds=()
    for look in $(seq 10); do
      kill -STOP "$agent_pid"
      fds+=("$(ls "/proc/$agent_pid/fd" | wc -l)")
      [ "$look" -eq 10 ] && break
      kill -CONT "$agent_pid"
      sleep 0.002
    done
    n=$(count_jobs "$work/count-memory.log")
    fd_min=$(printf '%s\n' "${fds[@]}" | sort -n | head -1)
    fd_max=$(printf '%s\n' "${fds[@]}" | sort -n | tail -1)
    # Minor page faults (field 10 of /proc/PID/stat; the name in field 2 has no blanks).
    faults=$(awk '{print $10}' "/proc/$agent_pid/stat")
    if [ "$last_look_jobs" -gt 0 ] && [ "$n" -gt "$last_look_jobs" ]; then
      per_job=$(python3 -c "import sys; print('%.1f' % ((int(sys.argv[1]) - int(sys.argv[2])) / (int(sys.argv[3]) - int(sys.argv[4]))))" \
        "$faults" "$last_look_faults" "$n" "$last_look_jobs")
      printf '  after %6d jobs: %d to %d open file descriptors, %s minor page faults per job since the last look\n' \
        "$n" "$fd_min" "$fd_max" "$per_job"
    else
      printf '  after %6d jobs: %d to %d open file descriptors\n' "$n" "$fd_min" "$fd_max"
    fi
    last_look_jobs=$n
    last_look_faults=$faults
    [ "$next" -ge "$memory_jobs" ] && break
    next=$((next + fd_every))
    kill -CONT "$agent_pid"
  fi
  sleep 0.02
done
python3 - "$agent_pid" "$idle_pid" <<'EOF'
import sys
def status(pid):
    fields = {}
    for line in open("/proc/%s/status" % pid):
        key, _, value = line.partition(":")
        fields[key] = int(value.split()[0]) if value.split() and value.split()[0].isdigit() else value.strip()
    return fields
agent, idle = status(sys.argv[1]), status(sys.argv[2])
print("  %-22s %10s %10s" % ("", "VmRSS kB", "RssAnon kB"))
print("  %-22s %10d %10d" % ("agent", agent["VmRSS"], agent["RssAnon"]))
print("  %-22s %10d %10d" % ("curl_global_init only", idle["VmRSS"], idle["RssAnon"]))
print("  %-22s %10.2f %10.2f" % ("ratio", agent["VmRSS"] / idle["VmRSS"], agent["RssAnon"] / idle["RssAnon"]))
EOF
[ -s "$work/agent-memory.err" ] && fail "the agent wrote to stderr during the memory run: $(head -3 "$work/agent-memory.err")"

echo
echo "load at end: $(cat /proc/loadavg)"
