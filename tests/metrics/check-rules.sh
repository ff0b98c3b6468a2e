#!/bin/sh
# The shipped Prometheus rules, run by ctest: `promtool check rules` on the
# file and `promtool test rules` on its unit tests (waryfox-rules.test.yml).
# Exit status 77 (ctest: skipped) without promtool (Debian: prometheus).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool not installed (Debian package prometheus; make deps installs it)"
  exit 77
fi
promtool check rules "$here/../../examples/prometheus/waryfox-rules.yml"
cd "$here"
promtool test rules waryfox-rules.test.yml
