#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and runs every test
# twice: a normal build, and one under AddressSanitizer and
# UndefinedBehaviorSanitizer; then runs every fuzz target briefly
# (FUZZ_SECONDS each, 20 by default).
#
#   bash tools/test.sh            everything (what CI runs)
#   bash tools/test.sh normal     only the normal build and its tests
#   bash tools/test.sh sanitize   only the sanitizer build and its tests
#   bash tools/test.sh fuzz       only the fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in
  all | normal | sanitize | fuzz) ;;
  *)
    echo "usage: bash tools/test.sh [all|normal|sanitize|fuzz]" >&2
    exit 2
    ;;
esac

bash tools/setup.sh
bash tools/check_layers.sh

jobs=$(nproc)
run() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DHOST_AGENT_TESTS=ON -DHOST_AGENT_BENCH=OFF "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 900)
}

if [ "$what" = all ] || [ "$what" = normal ]; then
  run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ "$what" = all ] || [ "$what" = sanitize ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build-sanitize -DCMAKE_BUILD_TYPE=Debug -DHOST_AGENT_SANITIZE=ON
fi
if [ "$what" = all ] || [ "$what" = fuzz ]; then
  bash tools/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
