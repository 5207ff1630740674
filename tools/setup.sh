#!/usr/bin/env bash
# Installs every Debian package the agent's build, its tests and its demo need.
# Runs as root on Debian 12; safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev
  # the Debian package: building it and checking it (systemd for systemd-analyze verify)
  dpkg-dev lintian systemd man-db file
  # run and demo
  ca-certificates procps python3
  # fuzzing (tools/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # real servers and tools the tests start
  redis-server rabbitmq-server openjdk-17-jdk-headless nginx openssl curl
  # NAME.localhost through the name-service switch, for the resolver tests
  libnss-myhostname
  # profiles of the loop benchmark
  linux-perf
  # the benchmark's comparison: check_tcp and check_http
  monitoring-plugins-basic
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
