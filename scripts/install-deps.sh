#!/usr/bin/env bash
# Installs the Debian packages waryfox needs to build, test and run its demo
# (also under the sanitizers, which come with the compiler); with "fuzz",
# also what the clang build and the fuzz targets need; with "bench", Google
# Benchmark for the benchmarks and the fleet run's brokers; with "package", lintian and hardening-check
# (devscripts) for checking the Debian packages; with an architecture (arm64, armhf), also what building,
# testing and packaging for it on this machine needs:
#   scripts/install-deps.sh [fuzz] [bench] [package] [ARCH]
#   scripts/install-deps.sh --check ARCH   installs nothing: one line naming
#                                          the missing packages, status 1 when any is
# Idempotent: does nothing when all are present. Uses sudo when not root.
set -euo pipefail

# debhelper and dpkg-dev build the Debian packages; `make test` uses them for
# the maintainer-script checks. prometheus gives promtool, which `make test`
# uses to check the scrape and to unit-test the shipped Prometheus rules;
# prometheus-alertmanager is the real Alertmanager of the alert-posting
# process test.
PACKAGES=(
  build-essential cmake make pkg-config git
  libpaho-mqttpp-dev libpaho-mqtt-dev libsystemd-dev
  nlohmann-json3-dev libfmt-dev zlib1g-dev libcivetweb-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest
  mosquitto mosquitto-clients openssl
  # nats-server: the central node of the fleet process test (docs/fleet.md).
  nats-server
  debhelper dpkg-dev fakeroot
  prometheus prometheus-alertmanager
)
NATIVE=$(dpkg --print-architecture)
ARCH=$NATIVE
CHECK_ONLY=0
for group in "$@"; do
  case $group in
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    # The fleet run (bench/fleet.sh) also needs RabbitMQ and an AMQP client
    # for its consumers.
    bench) PACKAGES+=(libbenchmark-dev rabbitmq-server python3-pika) ;;
    package) PACKAGES+=(lintian devscripts) ;;
    --check) CHECK_ONLY=1 ;;
    "$NATIVE" | arm64 | armhf) ARCH=$group ;;
    *)
      echo "install-deps.sh: unknown group or architecture '$group'" \
        "(fuzz, bench, package; architectures: $NATIVE arm64 armhf)" >&2
      exit 2
      ;;
  esac
done

# --- Other architectures (ARCH) ---
# A foreign ARCH needs the architecture enabled in dpkg, Debian's cross
# toolchain, the :ARCH development packages of every library linked, qemu
# with binfmt_misc to run that architecture's programs (the tests), and
# lintian and hardening-check (devscripts) for its packages.
CROSS=()
if [ "$ARCH" != "$NATIVE" ]; then
  CROSS=(crossbuild-essential-"$ARCH" qemu-user-static binfmt-support)
  for p in pkgconf libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev libsystemd-dev libfmt-dev zlib1g-dev libcurl4-openssl-dev \
    libcivetweb-dev libgtest-dev libgmock-dev; do
    CROSS+=("$p:$ARCH")
  done
fi
if [ "$CHECK_ONLY" = 1 ]; then
  missing=()
  for p in "${CROSS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Missing for ARCH=$ARCH: ${missing[*]} (install with: make deps ARCH=$ARCH)" >&2
    exit 1
  fi
  exit 0
fi
PACKAGES+=("${CROSS[@]}")
[ "$ARCH" = "$NATIVE" ] || PACKAGES+=(lintian devscripts)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Programs of ARCH run through binfmt_misc: its file system mounted and the
# qemu handler enabled (both vanish with a reboot or a fresh container).
enable_binfmt() {
  [ "$ARCH" != "$NATIVE" ] || return 0
  local handler=qemu-aarch64
  [ "$ARCH" = armhf ] && handler=qemu-arm
  if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/$handler ]; then
    $SUDO update-binfmts --enable "$handler"
  fi
}
if [ "$ARCH" != "$NATIVE" ] && ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  $SUDO dpkg --add-architecture "$ARCH"
fi
# --- end of the architecture block ---

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  enable_binfmt
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
enable_binfmt
