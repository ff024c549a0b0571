#!/usr/bin/env bash
# Runs every fuzzer in a fuzz build for a short while, seeded from fuzz/corpus/<name> when present.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1 seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
passed=0 failed=0
for fuzzer in $(find "$build" -type f -name '*_fuzzer' -perm -u+x | sort); do
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  seeds=()
  [[ -d $root/fuzz/corpus/$name ]] && seeds+=("$root/fuzz/corpus/$name")
  echo "fuzzing $name for ${seconds}s"
  if "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$work/" \
      "$work" "${seeds[@]}" </dev/null >"$work/log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 40 "$work/log"
    echo "artefacts kept in $work"
    continue
  fi
  rm -rf "$work"
done
echo "fuzzers: $passed passed, $failed failed"
((failed == 0))
