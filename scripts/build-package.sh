#!/usr/bin/env bash
# Builds the Debian packages of one architecture with dpkg-buildpackage
# (debian/) and puts them into OUT: waryfox_<version>_<arch>.deb and its
# debug symbols, waryfox-dbgsym_<version>_<arch>.deb, with the build's
# waryfox_<version>_<arch>.changes and .buildinfo beside them (so that
# `lintian OUT/waryfox_<version>_<arch>.changes` checks them all).
#
#   build-package.sh ARCH OUT
#   build-package.sh --prebuilt BUILD ARCH OUT
#
# The build runs in a copy of the sources (the tracked and new files of the
# work tree) in OUT/deb/, which keeps its CMake folder between runs, so a
# second package build only compiles what changed.
#
# With --prebuilt, nothing is compiled: the packages hold the programs of the
# existing build folder BUILD (of ARCH), installed and wrapped by the same
# debhelper steps and maintainer scripts, and are left in OUT/deb-prebuilt/
# (waryfox_<version>_<arch>.deb only: no debug symbols).
# They are for testing the maintainer scripts (tests/packaging), not for
# shipping: their programs have that build's flags.
set -euo pipefail

prebuilt=""
if [ "${1:-}" = --prebuilt ]; then
  prebuilt=$(cd "$2" && pwd)
  shift 2
fi
arch=$1
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$out/deb
[ -z "$prebuilt" ] || work=$out/deb-prebuilt
src=$work/waryfox

mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
if [ -n "$prebuilt" ]; then
  cp -a "$root/debian" "$src/"
else
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xpf - -C "$src"
fi

flags=(-b -uc -us -nc -j"${JOBS:-2}")
if [ "$arch" != "$(dpkg --print-architecture)" ]; then flags+=("-a$arch"); fi
# A prebuilt package needs only what its build folder was built with.
[ -z "$prebuilt" ] || flags+=(-d)
echo "Building the $arch packages in $src (log: $work/build.log)"
if ! (cd "$src" && WARYFOX_PREBUILT=$prebuilt dpkg-buildpackage "${flags[@]}") >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "build-package.sh: dpkg-buildpackage failed, see $work/build.log" >&2
  exit 1
fi
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
dest=$out
debs=("waryfox_${version}_$arch.deb" "waryfox-dbgsym_${version}_$arch.deb")
if [ -n "$prebuilt" ]; then
  dest=$work
  debs=("${debs[0]}")
fi
for f in "${debs[@]}"; do
  [ "$dest" = "$work" ] || mv "$work/$f" "$dest/"
  echo "$dest/$f"
done
# The files that list them go with them.
for f in "waryfox_${version}_$arch.changes" "waryfox_${version}_$arch.buildinfo"; do
  [ "$dest" = "$work" ] || mv "$work/$f" "$dest/"
done
