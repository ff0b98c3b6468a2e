#!/bin/sh
# Every header of the tree has a bare name of its own, so that an include by
# its bare name ("HubSim.h") can mean one file only.
#   header_names_test.sh SOURCE_DIR
set -eu
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  headers=$(git ls-files --cached --others --exclude-standard -- '*.h')
else
  headers=$(find src tests tools bench fuzz -name '*.h' 2>/dev/null || true)
fi
shared=$(printf '%s\n' "$headers" | sed 's|.*/||' | sort | uniq -d)
[ -z "$shared" ] && exit 0
echo "FAIL: headers that share a bare name (rename one of each group):" >&2
for name in $shared; do
  printf '%s\n' "$headers" | awk -F/ -v n="$name" '$NF == n { print "  " $0 }' >&2
done
exit 1
