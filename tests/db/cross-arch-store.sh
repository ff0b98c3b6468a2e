#!/bin/sh
# Store files mean the same on every architecture. With two or more of the
# builds build/ (amd64), build-arm64/ and build-armhf/ in the source folder,
# each build's waryfox-store writes store files from the same documents (the
# independent fixture's records, and records at the edges of every field
# type: times after 2038 and 2106, extreme 32- and 64-bit integers, a value
# over 64 KiB), and every build dumps every build's files, the independent
# fixtures included: all dumps of one content must be byte-identical.
# Exit status 77 (skipped) with fewer than two builds.
#
#   cross-arch-store.sh SOURCE_DIR
set -eu

src=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/waryfox-crossarch-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

builds=""
for b in build build-arm64 build-armhf; do
  [ -x "$src/$b/bin/waryfox-store" ] && builds="$builds $b"
done
# shellcheck disable=SC2086 # one word per build
set -- $builds
[ $# -ge 2 ] || {
  echo "fewer than two builds of waryfox-store in $src (have:$builds)"
  exit 77
}
echo "builds:$builds"

# The independent fixture's records as a load document: its dump, by the
# first build (every build's dump of that fixture is compared below).
"$src/$1/bin/waryfox-store" dump "$src/tests/fixtures/store/many.db" >"$scratch/many.json" ||
  fail "$1: dump of the fixture"

files=""
for b in $builds; do
  for doc in "$scratch/many.json" "$src/tests/db/portable-records.json"; do
    f=$scratch/$b-$(basename "$doc" .json).db
    "$src/$b/bin/waryfox-store" load "$f" <"$doc" >"$scratch/load.log" 2>&1 ||
      fail "$b: load $(basename "$doc"): $(cat "$scratch/load.log")"
    files="$files $f"
  done
done

for f in $files "$src"/tests/fixtures/store/*.db; do
  first=""
  for b in $builds; do
    out=$scratch/dump-$b-$(basename "$f")
    "$src/$b/bin/waryfox-store" dump "$f" >"$out" 2>&1 || fail "$b: dump $f: $(cat "$out")"
    if [ -z "$first" ]; then
      first=$out
    elif ! cmp -s "$first" "$out"; then
      fail "$b's dump of $(basename "$f") differs from $1's: $(diff "$first" "$out" | head -c 2000)"
    fi
  done
done

# What the builds wrote from one document is the same content.
for doc in many portable-records; do
  first=""
  for b in $builds; do
    out=$scratch/dump-$b-$b-$doc.db
    [ -z "$first" ] && first=$out && continue
    cmp -s "$first" "$out" || fail "$b wrote other records from $doc than $1: $(diff "$first" "$out" | head -c 2000)"
  done
done
grep -q '2106-02-07T06:28:16.999999999Z' "$scratch/dump-$1-$1-portable-records.db" ||
  fail "the record past 2106 did not round-trip: $(head -c 600 "$scratch/dump-$1-$1-portable-records.db")"
echo "ok: dumps identical across$builds"
