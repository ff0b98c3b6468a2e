#!/usr/bin/env bash
# Builds the Debian packages of one architecture with dpkg-buildpackage
# (debian/) and puts them into OUT: waryfox_<version>_<arch>.deb and its
# debug symbols, waryfox-dbgsym_<version>_<arch>.deb.
#
#   build-package.sh ARCH OUT
#
# The build runs in a copy of the sources (the tracked and new files of the
# work tree) in OUT/deb/, which keeps its CMake folder between runs, so a
# second package build only compiles what changed.
set -euo pipefail

arch=$1
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
src=$out/deb/waryfox

mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -xpf - -C "$src"

flags=(-b -uc -us -nc -j"${JOBS:-2}")
if [ "$arch" != "$(dpkg --print-architecture)" ]; then flags+=("-a$arch"); fi
echo "Building the $arch packages in $src (log: $out/deb/build.log)"
if ! (cd "$src" && dpkg-buildpackage "${flags[@]}") >"$out/deb/build.log" 2>&1; then
  tail -n 40 "$out/deb/build.log" >&2
  echo "build-package.sh: dpkg-buildpackage failed, see $out/deb/build.log" >&2
  exit 1
fi
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
for f in "$out/deb/waryfox_${version}_$arch.deb" "$out/deb/waryfox-dbgsym_${version}_$arch.deb"; do
  mv "$f" "$out/"
  echo "$out/$(basename "$f")"
done
