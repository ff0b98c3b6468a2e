#!/bin/sh
# Checks of the installation and of the Debian package, run by ctest:
#   check.sh install BUILD_DIR   install with DESTDIR and PREFIX=/usr, /usr/local
#   check.sh unit BUILD_DIR      systemd-analyze verify accepts the installed unit
#   check.sh deb BUILD_DIR       the package builds and holds what it should
# Needs the programs built (not rebuilt here). Exit status 77: the tool a
# check needs is missing (ctest shows the test as skipped).
set -eu

mode=$1
build=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/waryfox-pkgtest-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_file() { [ -f "$1" ] || fail "missing $1"; }
expect_line() { grep -qx -- "$2" "$1" || fail "$1 lacks the line '$2': $(cat "$1")"; }
mode_of() { stat -c %a "$1"; }
has_cli() { [ -x "$build/bin/waryfox-cli" ]; }

# Installs into $scratch/$1 with the prefix $2; checks the layout.
check_install() {
  root=$scratch/$1
  DESTDIR=$root cmake --install "$build" --prefix "$2" >/dev/null
  for p in waryfox waryfox-store; do
    [ -x "$root$2/bin/$p" ] || fail "$root$2/bin/$p not installed"
  done
  if has_cli; then [ -x "$root$2/bin/waryfox-cli" ] || fail "waryfox-cli not installed"; fi
  if has_cli; then expect_file "$root$2/share/bash-completion/completions/waryfox-cli"; fi
  [ ! -e "$root$2/bin/hubsim" ] || fail "the hub simulator is not for installing"
  unit=$root$2/lib/systemd/system/waryfox.service
  expect_file "$unit"
  expect_line "$unit" "ExecStart=$2/bin/waryfox -c /etc/waryfox/waryfox.json"
  expect_file "$root/etc/waryfox/waryfox.json"
  [ "$(mode_of "$root/etc/waryfox/waryfox.json")" = 640 ] || fail "configuration mode not 0640"
  expect_file "$root$2/share/doc/waryfox/operating.md"
}

# Runs the maintainer scripts of the package in $1 with every command they
# change the system with replaced by a stub that records its call, and checks
# the calls: the user and group on a first configure (not again when they
# exist), the state folder given to the service, the configuration readable
# by its group; user data removed on purge only.
check_maintainer_scripts() {
  stubs=$scratch/stubs
  mkdir "$stubs"
  for c in addgroup adduser mkdir chown chmod deb-systemd-helper deb-systemd-invoke systemctl \
    rm rmdir; do
    # shellcheck disable=SC2016 # expanded by the stub
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$c" >"$stubs/$c"
  done
  # The user exists when $USER_EXISTS is 1; no statoverride is set.
  # shellcheck disable=SC2016 # expanded by the stub
  printf '#!/bin/sh\n[ "$USER_EXISTS" = 1 ]\n' >"$stubs/getent"
  printf '#!/bin/sh\nexit 1\n' >"$stubs/dpkg-statoverride"
  chmod +x "$stubs"/*
  control=$1
  run() { # calls-file user-exists script args...
    calls=$1 exists=$2 script=$3
    shift 3
    : >"$calls"
    CALLS=$calls USER_EXISTS=$exists PATH="$stubs:$PATH" sh "$control/$script" "$@" ||
      fail "$script $*: status $?"
  }
  run "$scratch/first" 0 postinst configure ""
  for call in "addgroup --system --quiet waryfox" \
    "chown waryfox:waryfox /var/lib/waryfox" "chmod 0750 /var/lib/waryfox" \
    "chown root:waryfox /etc/waryfox/waryfox.json" "chmod 0640 /etc/waryfox/waryfox.json" \
    "deb-systemd-helper enable waryfox.service"; do
    expect_line "$scratch/first" "$call"
  done
  grep -q '^adduser --system .*waryfox$' "$scratch/first" || fail "postinst creates no user"
  run "$scratch/again" 1 postinst configure 0.1.0
  ! grep -q '^add' "$scratch/again" || fail "postinst adds the user again"
  expect_line "$scratch/again" "chown root:waryfox /etc/waryfox/waryfox.json"

  run "$scratch/remove" 1 postrm remove
  ! grep -q '^rm ' "$scratch/remove" || fail "removal deletes data: $(cat "$scratch/remove")"
  run "$scratch/purge" 1 postrm purge
  expect_line "$scratch/purge" "rm -rf /var/lib/waryfox /var/log/waryfox"
}

case $mode in
install)
  check_install usr /usr
  check_install local /usr/local
  ;;

unit)
  command -v systemd-analyze >/dev/null 2>&1 || exit 77
  # Installed under a prefix of its own so that ExecStart names an existing program.
  cmake --install "$build" --prefix "$scratch/usr" >/dev/null
  # verify reports problems it ignores (a value it cannot parse) on its
  # output with status 0: any output is a failure.
  out=$(systemd-analyze verify "$scratch/usr/lib/systemd/system/waryfox.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;

deb)
  command -v dpkg-deb >/dev/null 2>&1 || exit 77
  command -v cpack >/dev/null 2>&1 || exit 77
  (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
    fail "cpack: $(cat "$scratch/cpack.log")"
  deb=$(ls "$scratch"/out/waryfox_*.deb) || fail "no package in $scratch/out"
  dpkg-deb -f "$deb" Package | grep -qx waryfox || fail "package name"
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in adduser libc6 libpaho-mqttpp3 libsystemd0; do
    echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
  done
  mkdir "$scratch/root" "$scratch/control"
  dpkg-deb -x "$deb" "$scratch/root"
  dpkg-deb -e "$deb" "$scratch/control"
  for p in waryfox waryfox-store; do
    [ -x "$scratch/root/usr/bin/$p" ] || fail "/usr/bin/$p not in the package"
  done
  if has_cli; then [ -x "$scratch/root/usr/bin/waryfox-cli" ] || fail "waryfox-cli not in the package"; fi
  expect_line "$scratch/root/usr/lib/systemd/system/waryfox.service" \
    "ExecStart=/usr/bin/waryfox -c /etc/waryfox/waryfox.json"
  expect_line "$scratch/control/conffiles" /etc/waryfox/waryfox.json
  # The packaged configuration: production intervals, log to the journal.
  conf=$scratch/root/etc/waryfox/waryfox.json
  grep -q '"LogFile": ""' "$conf" || fail "LogFile is not empty in $conf"
  grep -q '"PingInterval": 180' "$conf" || fail "PingInterval is not the production one"
  dpkg-deb -c "$deb" >"$scratch/contents"
  grep -q '^-rw-r----- .*/etc/waryfox/waryfox.json$' "$scratch/contents" || fail "config mode"
  for script in postinst prerm postrm; do
    sh -n "$scratch/control/$script" || fail "$script: syntax"
  done
  check_maintainer_scripts "$scratch/control"
  ;;

*)
  fail "unknown check '$mode'"
  ;;
esac
echo "ok: $mode"
