#!/usr/bin/env bash
# Runs every fuzz target in build-fuzz/bin for a few seconds on its corpus
# (fuzz/corpus/<name>, copied so the checked-in seeds stay untouched).
set -euo pipefail
secs=${1:-30}
shopt -s nullglob
status=0
for bin in build-fuzz/bin/fuzz_*; do
  name=$(basename "$bin")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  echo "== $name (${secs}s)"
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
        -artifact_prefix="$work/" "$work" > "$work.log" 2>&1; then
    echo "FAILED: $name"; tail -n 60 "$work.log"; status=1
  else
    tail -n 2 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
exit $status
