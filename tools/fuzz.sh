#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang 16, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every target for SECONDS seconds.
# Exits non-zero when any target finds a crash, a sanitizer report, a leak,
# a timeout or a difference from its reference.
#
#   bash tools/fuzz.sh 20                 # every target, 20 s each (CI)
#   bash tools/fuzz.sh 3600 url_fuzz      # one target, an hour
#
# Each target starts from its seeds in fuzz/corpus/NAME and keeps what it
# learns in build-fuzz/corpus/NAME, so later runs go on from there. A finding
# is written to build-fuzz/findings/NAME-*; replay it with
# `build-fuzz/NAME FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case $seconds in
  '' | *[!0-9]*) echo "usage: tools/fuzz.sh SECONDS [TARGET...]" >&2; exit 2 ;;
esac

bash tools/setup.sh

# target, dictionary, largest input, environment of the run
targets=(
  "json_fuzz json 65536 -"
  "wire_fuzz json 65536 -"
  "resp_fuzz resp 65536 -"
  "redis_info_fuzz redis_info 65536 -"
  "config_fuzz config 16384 -"
  "process_discovery_fuzz process_list 65536 -"
  "log_excerpt_fuzz log_excerpt 32768 -"
  "url_fuzz url 4096 -"
  "basic_auth_fuzz basic_auth 4096 -"
)

build=build-fuzz
export CCACHE_BASEDIR=$PWD
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
CXX=clang++-16 cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

# The targets write their scratch files here: memory, not disk, when it can.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )/host-agent-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings" "$build/logs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for row in "${targets[@]}"; do
  read -r name dict maxlen runenv <<<"$row"
  [ "$runenv" = - ] && runenv=
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  mkdir -p "$build/corpus/$name"
  log=$build/logs/$name.log
  status=0
  env TMPDIR="$scratch" $runenv "$build/$name" "$build/corpus/$name" "fuzz/corpus/$name" \
    -dict="fuzz/dict/$dict.dict" -max_len="$maxlen" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$build/findings/$name-" -print_final_stats=1 >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: ok, ${runs:-?} runs in ${seconds} s, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FINDING (exit $status), see $log"
    grep -E -A6 '^(MISMATCH|==[0-9]+==ERROR|SUMMARY)' "$log" | head -n 40 || true
    ls "$build/findings/$name-"* 2>/dev/null || true
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: no findings"
