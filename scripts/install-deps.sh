#!/usr/bin/env bash
# Installs the Debian packages waryfox needs to build, test and run its demo
# (also under the sanitizers, which come with the compiler); with "fuzz",
# also what the clang build and the fuzz targets need; with "bench", Google
# Benchmark for the benchmarks:
#   scripts/install-deps.sh [fuzz] [bench]
# Idempotent: does nothing when all are present. Uses sudo when not root.
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config git
  libpaho-mqttpp-dev libpaho-mqtt-dev libsystemd-dev
  nlohmann-json3-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest
  mosquitto mosquitto-clients openssl
)
for group in "$@"; do
  case $group in
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    bench) PACKAGES+=(libbenchmark-dev) ;;
    *) echo "install-deps.sh: unknown group '$group' (fuzz, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
