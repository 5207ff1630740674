#!/usr/bin/env bash
# Fails when a file includes a project header from a folder that is not
# below its own. Layers, bottom-up: base -> jobs -> probes, java -> agent;
# probes and java are side by side and do not include each other. tests/,
# bench/, tools/ and fuzz/ may include any layer; no layer includes them.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    base) echo 0 ;;
    jobs) echo 1 ;;
    probes | java) echo 2 ;;
    agent) echo 3 ;;
    *) echo 99 ;;
  esac
}

bad=0
for dir in base jobs probes java agent; do
  own=$(rank "$dir")
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$dir" ] && continue
    other=$(rank "$target")
    if [ "$other" -ge "$own" ]; then
      echo "$file:$line: $dir/ may not include $target/ ($text)" >&2
      bad=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir" --include='*.h' --include='*.cpp' || true)
done

if [ "$bad" -ne 0 ]; then
  echo "layer check failed: a file includes a header from a folder above its own" >&2
  exit 1
fi
echo "layer check passed"
