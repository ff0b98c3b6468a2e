#!/bin/sh
# Checks of the installation and of the Debian package, run by ctest:
#   check.sh install BUILD_DIR   install with DESTDIR and PREFIX=/usr, /usr/local
#   check.sh unit BUILD_DIR      systemd-analyze verify accepts the installed unit
#   check.sh deb BUILD_DIR ARCH  the package of ARCH builds (make package), passes
#                                lintian --pedantic, holds what it should and
#                                passes the scratch-root steps below
#   check.sh root BUILD_DIR ARCH the maintainer scripts in a scratch root, on a
#                                package of the programs already built: install,
#                                edit, upgrade (a running service is restarted on
#                                the new programs, unwaited; a stopped one stays
#                                stopped), remove, purge
#   check.sh man BUILD_DIR       every option `--help` lists is in the manual page
# Needs the programs built; only `deb` compiles them again, with the
# package's flags (its own make target: make test-package). Exit status 77: the tool a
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
  for f in operating.md fleet.md examples/mosquitto/acl examples/mosquitto/waryfox.conf \
    examples/prometheus/waryfox-rules.yml; do
    expect_file "$root$2/share/doc/waryfox/$f"
  done
}

version() { dpkg-parsechangelog -l "$(dirname "$0")/../../debian/changelog" -S Version; }

# The package of $1 as `make package` builds it into the build folder (a
# rebuild compiles only what changed since the last one).
package() {
  bash "$(dirname "$0")/../../scripts/build-package.sh" "$1" "$build" >"$scratch/package.log" 2>&1 ||
    fail "build-package.sh: $(cat "$scratch/package.log")"
  echo "$build/waryfox_$(version)_$1.deb"
}

# install, edit, upgrade, remove and purge the package $1 in a scratch root
# (as root, with unshare and chroot; skipped otherwise).
scratch_root() {
  unshare --mount sh "$(dirname "$0")/scratch-root.sh" "$scratch" "$1" || fail "scratch root"
}
can_scratch_root() {
  [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v chroot >/dev/null 2>&1
}

case $mode in
install)
  check_install usr /usr
  check_install local /usr/local
  ;;

unit)
  command -v systemd-analyze >/dev/null 2>&1 || exit 77
  # Installed under a prefix of its own so that ExecStart names an existing
  # program; without the configuration, whose place is /etc whatever the prefix.
  cmake --install "$build" --prefix "$scratch/usr" --component Unspecified >/dev/null
  # verify reports problems it ignores (a value it cannot parse) on its
  # output with status 0: any output is a failure.
  # (Its manual page is checked with the package.)
  out=$(systemd-analyze verify --man=no "$scratch/usr/lib/systemd/system/waryfox.service" 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  ;;

deb)
  arch=$3
  # Asked for by name (make test-package): a missing tool is a failure.
  for tool in dpkg-buildpackage dh lintian hardening-check; do
    command -v $tool >/dev/null 2>&1 || fail "$tool is not installed (scripts/install-deps.sh package)"
  done
  deb=$(package "$arch")
  dpkg-deb -f "$deb" Package | grep -qx waryfox || fail "package name"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture of $deb"
  depends=$(dpkg-deb -f "$deb" Depends)
  for d in libc6 libpaho-mqttpp3 libsystemd0 systemd-standalone-sysusers; do
    echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
  done
  [ -f "$build/waryfox-dbgsym_$(version)_$arch.deb" ] || fail "no debug symbols package"
  mkdir "$scratch/root" "$scratch/control"
  dpkg-deb -x "$deb" "$scratch/root"
  dpkg-deb -e "$deb" "$scratch/control"
  r=$scratch/root
  for p in waryfox waryfox-store waryfox-cli; do
    [ -x "$r/usr/bin/$p" ] || fail "/usr/bin/$p not in the package"
  done
  for f in man8/waryfox.8 man1/waryfox-cli.1 man1/waryfox-store.1; do
    expect_file "$r/usr/share/man/$f.gz"
  done
  for f in README.md operating.md waryfox-cli.md fleet.md changelog copyright; do
    ls "$r/usr/share/doc/waryfox/$f"* >/dev/null 2>&1 || fail "/usr/share/doc/waryfox/$f missing"
  done
  # The broker's set-up and the Prometheus rules, uncompressed, to copy as the
  # operating notes say.
  for f in mosquitto/acl mosquitto/waryfox.conf prometheus/waryfox-rules.yml; do
    cmp -s "$r/usr/share/doc/waryfox/examples/$f" "$(dirname "$0")/../../examples/$f" ||
      fail "/usr/share/doc/waryfox/examples/$f is not examples/$f"
  done
  expect_file "$r/usr/lib/sysusers.d/waryfox.conf"
  expect_line "$r/lib/systemd/system/waryfox.service" \
    "ExecStart=/usr/bin/waryfox -c /etc/waryfox/waryfox.json"
  [ ! -e "$r/usr/lib/systemd/system" ] || fail "unit in /usr/lib/systemd/system"
  expect_line "$scratch/control/conffiles" /etc/waryfox/waryfox.json
  # The packaged configuration: production intervals, log to the journal.
  conf=$r/etc/waryfox/waryfox.json
  grep -q '"LogFile": ""' "$conf" || fail "LogFile is not empty in $conf"
  grep -q '"PingInterval": 180' "$conf" || fail "PingInterval is not the production one"
  grep -q '"MetricsPerDevice": false' "$conf" || fail "MetricsPerDevice is not off in $conf"
  dpkg-deb -c "$deb" >"$scratch/contents"
  grep -q '^-rw-r----- .*/etc/waryfox/waryfox.json$' "$scratch/contents" || fail "config mode"
  # Hardening from dpkg-buildflags: immediate binding and fortified calls.
  if command -v readelf >/dev/null 2>&1; then
    for p in waryfox waryfox-store waryfox-cli; do
      readelf -d "$r/usr/bin/$p" | grep -q 'BIND_NOW\|FLAGS.*NOW' || fail "$p: no BIND_NOW"
      readelf --dyn-syms -W "$r/usr/bin/$p" | grep -q '__[a-z_]*_chk' || fail "$p: not fortified"
    done
  fi
  # And the rest hardening-check (devscripts) looks for: PIE, stack
  # protector, read-only relocations, stack clash protection (its test of
  # that knows only amd64's code; elsewhere it says "unknown"). Not its
  # control-flow check, which wants the program marked for CET (amd64's;
  # it knows no other): the linker marks a program for CET, or for arm64's
  # branch protection, only when every object it links is marked, and
  # Debian 12's glibc start files (Scrt1.o, crti.o, crtn.o) are not (its
  # _start begins without ENDBR64, or BTI). Our code is built with
  # -fcf-protection or -mbranch-protection=standard instead: thousands of
  # landing instructions against the start files' handful.
  case $arch in
  amd64) objdump=objdump landing='endbr64' ;;
  arm64) objdump=aarch64-linux-gnu-objdump landing='paciasp\|bti' ;;
  *) objdump="" ;;
  esac
  for p in waryfox waryfox-store waryfox-cli; do
    hardening-check --nocfprotection "$r/usr/bin/$p" >"$scratch/hardening" 2>&1 ||
      fail "hardening-check $p: $(cat "$scratch/hardening")"
    if [ -n "$objdump" ]; then
      n=$($objdump -d "$r/usr/bin/$p" | grep -c "$landing" || true)
      [ "$n" -gt 100 ] || fail "$p: built without control-flow protection ($n '$landing')"
    fi
  done
  # The install never waits for the service: a restart does not block, and
  # nothing starts it on a first install.
  grep -q 'systemctl --no-block try-restart waryfox.service' "$scratch/control/postinst" ||
    fail "the postinst restart blocks"
  ! grep -q 'deb-systemd-invoke \(start\|restart\)' "$scratch/control/postinst" ||
    fail "the postinst starts the service and waits for it"
  # The .changes file lists both packages and the .buildinfo, beside it.
  changes=$build/waryfox_$(version)_$arch.changes
  expect_file "$changes"
  # No tag at all (its notes on standard error, such as running as root,
  # are no tags).
  lintian --pedantic --tag-display-limit 0 "$changes" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
    fail "lintian: $(cat "$scratch/lintian" "$scratch/lintian.err")"
  [ ! -s "$scratch/lintian" ] || fail "lintian: $(cat "$scratch/lintian")"
  if can_scratch_root; then scratch_root "$deb"; fi
  ;;

root)
  arch=$3
  can_scratch_root || exit 77
  for tool in dpkg-buildpackage dh; do command -v $tool >/dev/null 2>&1 || exit 77; done
  bash "$(dirname "$0")/../../scripts/build-package.sh" --prebuilt "$build" "$arch" "$build" \
    >"$scratch/package.log" 2>&1 || fail "build-package.sh --prebuilt: $(cat "$scratch/package.log")"
  scratch_root "$build/deb-prebuilt/waryfox_$(version)_$arch.deb"
  ;;

man)
  # Every option a program's --help lists is in its manual page.
  options_of() { grep -o -- '\(^\|[[ ,|]\)--*[A-Za-z][-A-Za-z0-9]*' | sed 's/^[^-]*//' | sort -u; }
  page_text() { sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$1"; }
  man_dir=$(dirname "$0")/../../packaging/man
  for page in "waryfox 8 --help" "waryfox-store 1 --help" "waryfox-cli 1 --help" \
    "waryfox-cli 1 siren-test run --help"; do
    # shellcheck disable=SC2086 # program, section, arguments
    set -- $page
    prog=$1 section=$2
    shift 2
    [ -x "$build/bin/$prog" ] || fail "$prog is not built"
    "$build/bin/$prog" "$@" >"$scratch/help" 2>&1 || true
    [ -s "$scratch/help" ] || fail "$prog $*: no help text"
    page_text "$man_dir/$prog.$section" >"$scratch/page"
    for o in $(options_of <"$scratch/help"); do
      grep -q -- "$o\([^-A-Za-z0-9]\|$\)" "$scratch/page" ||
        fail "$prog.$section lacks the option $o that '$prog $*' lists"
    done
  done
  ;;

*)
  fail "unknown check '$mode'"
  ;;
esac
echo "ok: $mode"
