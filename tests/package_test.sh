#!/usr/bin/env bash
# Checks of the Debian package, one ctest test per step (label "package"):
#   package_test.sh build    BUILD_DIR WORK_DIR          builds the .deb once
#   package_test.sh contents WORK_DIR SOURCE_DIR HAS_CTL  files, modes, control data
#   package_test.sh lintian  WORK_DIR                     no lintian errors
#   package_test.sh unit     WORK_DIR HAS_CTL             systemd-analyze verify
#   package_test.sh install  WORK_DIR HAS_CTL             dpkg -i, run, purge
# The install step runs only where installing packages is allowed (root,
# dpkg present, no host-agent installed already); otherwise it says why and
# exits 77, which ctest reports as skipped.
set -euo pipefail

step=$1
shift

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*"
  exit 77
}

deb_in() {
  local found=("$1"/host-agent_*_"$(dpkg --print-architecture)".deb)
  [ -f "${found[0]}" ] || fail "no package in $1 (did package_build run?)"
  echo "${found[0]}"
}

case "$step" in
build)
  build=$1 work=$2
  rm -rf "$work"
  mkdir -p "$work"
  (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    fail "cpack"
  }
  deb_in "$work"
  ;;

contents)
  work=$1 src=$2 has_ctl=$3
  deb=$(deb_in "$work")
  version=$(dpkg-deb -f "$deb" Version)
  [ "$(basename "$deb")" = "host-agent_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "file name $(basename "$deb")"

  # Every file (not directory) with its mode and owner.
  got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  want="-rw------- root/root ./etc/host-agent/agent-config.env
-rw-r--r-- root/root ./lib/systemd/system/host-agent.service
-rw-r--r-- root/root ./usr/share/doc/host-agent/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/host-agent/copyright
-rw-r--r-- root/root ./usr/share/man/man8/host-agent.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/host-agentctl.8.gz
-rwxr-xr-x root/root ./usr/bin/host-agent"
  if [ "$has_ctl" = ON ]; then
    want="$want
-rwxr-xr-x root/root ./usr/bin/host-agentctl"
  else
    echo "NOTE: host-agentctl is not part of this build, so not of the package"
  fi
  want=$(sort <<<"$want")
  [ "$got" = "$want" ] || fail "package files differ:
--- want
$want
--- got
$got"

  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/host-agent/agent-config.env" ] ||
    fail "conffiles"
  depends=$(dpkg-deb -f "$deb" Depends)
  for dep in procps libc6 libcurl4 libre2-9 libsystemd0; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
  done

  # The settings file: exactly the commented template, no active setting.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  dpkg-deb -x "$deb" "$tmp"
  cmp "$tmp/etc/host-agent/agent-config.env" "$src/packaging/agent-config.env" || fail "settings file differs"
  if grep -Ev '^(#|$)' "$tmp/etc/host-agent/agent-config.env"; then fail "an uncommented line in the settings file"; fi
  for setting in MONITORING_API_BASE_URL=http://127.0.0.1:3001 MONITORING_AGENT_KEY= MONITORING_AGENT_TOKEN= \
    MONITORING_AGENT_POLL_MS=10000 MONITORING_AGENT_METRICS_FILE= MONITORING_JAVA_JCMD_ALLOW= \
    MONITORING_JAVA_LOG_DIRS=; do
    grep -qx "# $setting" "$tmp/etc/host-agent/agent-config.env" || fail "settings file lacks '# $setting'"
  done
  # The binaries are stripped and the man pages are valid.
  file_out=$(file -b "$tmp/usr/bin/host-agent" 2>/dev/null || true)
  [ -z "$file_out" ] || grep -q ', stripped' <<<"$file_out" || fail "host-agent not stripped: $file_out"
  for page in host-agent host-agentctl; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tmp/usr/share/man/man8/$page.8.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page $page: $warnings"
  done
  echo "package contents ok: $(basename "$deb")"
  ;;

lintian)
  work=$1
  deb=$(deb_in "$work")
  out=$(lintian --fail-on error "$deb" 2>&1) || {
    echo "$out"
    fail "lintian reports errors"
  }
  echo "$out"
  echo "lintian: no errors"
  ;;

unit)
  work=$1 has_ctl=$2
  deb=$(deb_in "$work")
  [ "$has_ctl" = ON ] || skip "the unit starts /usr/bin/host-agentctl, which this build does not make yet"
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  # The system's own units (targets the unit refers to), then the package.
  mkdir -p "$root/lib/systemd/system"
  cp -a /lib/systemd/system/. "$root/lib/systemd/system/"
  dpkg-deb -x "$deb" "$root"
  # Man pages are checked where the package is installed (install step).
  out=$(systemd-analyze verify --man=no --root="$root" /lib/systemd/system/host-agent.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify complains: $out"
  echo "systemd-analyze verify: no complaints"
  ;;

install)
  work=$1 has_ctl=$2
  deb=$(deb_in "$work")
  [ "$(id -u)" = 0 ] || skip "installing packages needs root"
  [ -z "${HOST_AGENT_NO_INSTALL_TEST:-}" ] || skip "HOST_AGENT_NO_INSTALL_TEST is set"
  command -v dpkg >/dev/null || skip "no dpkg on this machine"
  if dpkg-query -W -f='${Status}' host-agent 2>/dev/null | grep -q 'installed'; then
    skip "a host-agent package is installed here already; not touching it"
  fi
  [ ! -e /usr/bin/host-agent ] && [ ! -e /etc/host-agent ] || skip "/usr/bin/host-agent or /etc/host-agent exists already"

  dpkg_locked() {
    local out rc
    for _ in $(seq 60); do
      rc=0
      out=$("$@" 2>&1) || rc=$?
      grep -q 'lock' <<<"$out" || { echo "$out"; return $rc; }
      sleep 2
    done
    echo "$out"
    return 1
  }
  installed=0
  cleanup() {
    if [ $installed = 1 ]; then dpkg_locked dpkg --purge host-agent >/dev/null || true; fi
  }
  trap cleanup EXIT

  installed=1
  dpkg_locked dpkg -i "$deb" || fail "dpkg -i"
  [ "$(stat -c '%a %U' /etc/host-agent/agent-config.env)" = "600 root" ] || fail "settings file mode"

  # The agent itself, from the installed layout with the installed settings.
  rc=0
  err=$(cd /etc/host-agent && env -i PATH=/usr/bin:/bin /usr/bin/host-agent 2>&1 >/dev/null) || rc=$?
  [ $rc = 1 ] || fail "host-agent without key: exit $rc"
  [ "$err" = "load config failed: MONITORING_AGENT_KEY and MONITORING_AGENT_TOKEN are required" ] ||
    fail "host-agent without key: $err"

  if [ "$has_ctl" = ON ]; then
    out=$(/usr/bin/host-agentctl --version) || fail "host-agentctl --version"
    grep -q 'host-agent-go-0.1' <<<"$out" || fail "host-agentctl --version: $out"
    rc=0
    (cd /etc/host-agent && env -i PATH=/usr/bin:/bin /usr/bin/host-agentctl check-config >/dev/null 2>&1) || rc=$?
    [ $rc = 1 ] || fail "check-config without key: exit $rc"
    (cd /etc/host-agent && env -i PATH=/usr/bin:/bin MONITORING_AGENT_KEY=k MONITORING_AGENT_TOKEN=t \
      /usr/bin/host-agentctl check-config >/dev/null) || fail "check-config with key and token"
    out=$(systemd-analyze verify /lib/systemd/system/host-agent.service 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify of the installed unit complains: $out"
  else
    echo "NOTE: host-agentctl is not part of this build; its checks are left out"
  fi

  installed=0
  dpkg_locked dpkg --purge host-agent || fail "dpkg --purge"
  for path in /usr/bin/host-agent /usr/bin/host-agentctl /etc/host-agent /lib/systemd/system/host-agent.service \
    /usr/share/man/man8/host-agent.8.gz /usr/share/doc/host-agent; do
    [ ! -e "$path" ] || fail "$path left after purge"
  done
  echo "installed, ran and purged cleanly"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
