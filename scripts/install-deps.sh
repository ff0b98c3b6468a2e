#!/usr/bin/env bash
# Installs every Debian package waryfox needs to build, test and run its demo.
# Idempotent: does nothing when all are present. Uses sudo when not root.
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config git
  clang libclang-rt-14-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libsystemd-dev
  nlohmann-json3-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients openssl
)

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
