#!/bin/sh
# The package's real maintainer scripts, run by dpkg in a scratch root: this
# machine's root file system under a copy-on-write layer in a private mount
# namespace (run through `unshare --mount`), so dpkg, systemd-sysusers and
# the scripts find what a hub has, and every change vanishes at the end.
# The service manager there is a stand-in: `systemctl` and
# `deb-systemd-invoke` first on the PATH, keeping the service's state (and
# the program a running service was started from) in a file, and noting
# every call, so the test sees what the scripts ask of it and whether they
# wait for it.
#
#   scratch-root.sh SCRATCH PACKAGE.deb
#
# Install (user and group made, configuration root:waryfox 0640, nothing
# started), edit the configuration and add a store file, upgrade a running
# service to a newer version (both kept; restarted on the new programs,
# never stopped before, never waited for), upgrade a stopped one (it stays
# stopped) and one that policy-rc.d keeps from restarting, remove (stopped;
# data kept), purge (data and configuration gone).
set -eu

scratch=$1
deb=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mount --make-rprivate /
layers=$scratch/layers
mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
r=$layers/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$r" ||
  exit 77
mount --bind /dev "$r/dev"
mount -t proc proc "$r/proc"
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
# Quick: dpkg without syncing each file (all of it vanishes anyway), and no
# rebuild of the manual-page index by man-db's trigger.
rm -f "$r/var/lib/man-db/auto-update"
if chroot "$r" dpkg-query -W waryfox >/dev/null 2>&1; then
  fail "waryfox is installed on this machine: the scratch root would start from it"
fi

# Newer versions of the same package (the upgrade runs the new package's
# scripts), each with a program that differs from the one before.
version=$(dpkg-deb -f "$deb" Version)
mkdir "$r/tmp/pkg"
cp "$deb" "$r/tmp/pkg/old.deb"
for n in 1 2 3; do
  dpkg-deb -R "$deb" "$r/tmp/pkg/v$n"
  sed -i "s/^Version: .*/Version: $version+$n/" "$r/tmp/pkg/v$n/DEBIAN/control"
  printf 'version %s\n' "$n" >>"$r/tmp/pkg/v$n/usr/bin/waryfox"
  dpkg-deb -Znone -b "$r/tmp/pkg/v$n" "$r/tmp/pkg/v$n.deb" >/dev/null
done

# A service manager runs (the scripts look for this folder), as the
# stand-ins; and no policy-rc.d (a container's forbids every start).
mkdir -p "$r/run/systemd/system"
rm -f "$r/usr/sbin/policy-rc.d"
standin=/tmp/standin
mkdir "$r$standin"
# systemctl: the service's state in $standin/state ("active SUM", SUM the
# checksum of the program it was started from, or "inactive"); each call
# noted in $standin/calls, a job that is waited for (no --no-block) as
# "waits for VERB".
cat >"$r$standin/systemctl" <<'STANDIN'
#!/bin/sh
d=/tmp/standin
echo "systemctl $*" >>$d/calls
block=yes verb=""
for a; do
  case $a in
  --no-block) block=no ;;
  -*) ;;
  *) [ -n "$verb" ] || verb=$a ;;
  esac
done
state=$(cat $d/state)
run() { echo "active $(md5sum </usr/bin/waryfox | cut -d' ' -f1)" >$d/state; }
case $verb in
start | stop | restart | try-restart | reload-or-restart)
  [ $block = no ] || echo "waits for $verb" >>$d/calls ;;
esac
case $verb in
start) [ "${state%% *}" = active ] || run ;;
restart) run ;;
try-restart) [ "${state%% *}" != active ] || run ;;
stop) echo inactive >$d/state ;;
is-active) [ "${state%% *}" = active ] ;;
is-enabled) echo disabled; exit 1 ;;
esac
STANDIN
# deb-systemd-invoke: systemctl without --no-block (it has none).
cat >"$r$standin/deb-systemd-invoke" <<'STANDIN'
#!/bin/sh
echo "deb-systemd-invoke $*" >>/tmp/standin/calls
exec /tmp/standin/systemctl "$@"
STANDIN
chmod 755 "$r$standin/systemctl" "$r$standin/deb-systemd-invoke"
echo inactive >"$r$standin/state"
: >"$r$standin/calls"
state() { cat "$r$standin/state"; }
program_sum() { echo "active $(md5sum <"$r/usr/bin/waryfox" | cut -d' ' -f1)"; }
calls() { cat "$r$standin/calls"; }
# The calls of one step: those noted since the last.
new_calls() {
  tail -n +$((${seen:-0} + 1)) "$r$standin/calls"
  seen=$(wc -l <"$r$standin/calls")
}

in_root() { chroot "$r" "$@"; }
dpkg_in_root() {
  chroot "$r" env PATH="$standin:/usr/sbin:/usr/bin:/sbin:/bin" dpkg --force-unsafe-io "$@"
}
owner() { in_root stat -c '%U:%G %a' "$1"; }
conf=/etc/waryfox/waryfox.json
db=/var/lib/waryfox/waryfox-store.db

dpkg_in_root -i /tmp/pkg/old.deb >"$scratch/install.log" 2>&1 || fail "install: $(cat "$scratch/install.log")"
in_root getent passwd waryfox | grep -q ':/var/lib/waryfox:' || fail "no user waryfox"
in_root getent group waryfox >/dev/null || fail "no group waryfox"
[ "$(owner $conf)" = "root:waryfox 640" ] || fail "configuration is $(owner $conf)"
grep -q "then start the service: systemctl enable --now waryfox" "$scratch/install.log" ||
  fail "the install does not say how to start: $(cat "$scratch/install.log")"
[ ! -e "$r/etc/systemd/system/multi-user.target.wants/waryfox.service" ] ||
  fail "a first install enables the service"
[ "$(state)" = inactive ] || fail "a first install starts the service: $(calls)"
new_calls >/dev/null

# The operator's edit and the service's store.
sed -i 's|"MqttServerURI": "[^"]*"|"MqttServerURI": "tcp://hub-broker:1883"|' "$r$conf"
mkdir -p "$r/var/lib/waryfox"
echo "store" >"$r$db"

# The operator starts the service.
in_root env PATH="$standin:/usr/bin:/bin" systemctl --no-block start waryfox.service
old_program=$(program_sum)
[ "$(state)" = "$old_program" ] || fail "the stand-in did not start the service: $(state)"
new_calls >/dev/null

# Upgrade of the running service: restarted on the new programs, neither
# stopped first nor waited for.
dpkg_in_root -i /tmp/pkg/v1.deb >"$scratch/upgrade.log" 2>&1 </dev/null ||
  fail "upgrade: $(cat "$scratch/upgrade.log")"
[ "$(in_root dpkg-query -W -f '${Version}' waryfox)" = "$version+1" ] || fail "not upgraded"
grep -q '"MqttServerURI": "tcp://hub-broker:1883"' "$r$conf" || fail "the upgrade lost the edit"
[ "$(owner $conf)" = "root:waryfox 640" ] || fail "configuration after the upgrade is $(owner $conf)"
[ "$(cat "$r$db")" = store ] || fail "the upgrade lost the store"
upgrade_calls=$(new_calls)
[ "$(program_sum)" != "$old_program" ] || fail "the new package has the old program"
[ "$(state)" = "$(program_sum)" ] ||
  fail "the running service is not running the new programs after the upgrade: $(state); calls: $upgrade_calls"
! echo "$upgrade_calls" | grep -q ' stop' || fail "the upgrade stops the service: $upgrade_calls"
! echo "$upgrade_calls" | grep -q '^waits for' || fail "the upgrade waits for the service: $upgrade_calls"
echo "$upgrade_calls" | grep -qx 'systemctl --system daemon-reload' ||
  fail "the upgrade does not reload the unit: $upgrade_calls"

# Upgrade of a stopped service: it stays stopped.
in_root env PATH="$standin:/usr/bin:/bin" systemctl stop waryfox.service
new_calls >/dev/null
dpkg_in_root -i /tmp/pkg/v2.deb >"$scratch/upgrade.log" 2>&1 </dev/null ||
  fail "upgrade of the stopped service: $(cat "$scratch/upgrade.log")"
upgrade_calls=$(new_calls)
[ "$(state)" = inactive ] || fail "the upgrade starts a stopped service: $upgrade_calls"
! echo "$upgrade_calls" | grep -q '^waits for' || fail "the upgrade waits for the service: $upgrade_calls"

# A policy-rc.d that forbids starts keeps a running service as it is.
in_root env PATH="$standin:/usr/bin:/bin" systemctl --no-block start waryfox.service
running=$(state)
printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
chmod 755 "$r/usr/sbin/policy-rc.d"
new_calls >/dev/null
dpkg_in_root -i /tmp/pkg/v3.deb >"$scratch/upgrade.log" 2>&1 </dev/null ||
  fail "upgrade under policy-rc.d: $(cat "$scratch/upgrade.log")"
upgrade_calls=$(new_calls)
[ "$(state)" = "$running" ] || fail "policy-rc.d forbids the restart, yet: $upgrade_calls"
rm "$r/usr/sbin/policy-rc.d"

dpkg_in_root -r waryfox >"$scratch/remove.log" 2>&1 || fail "remove: $(cat "$scratch/remove.log")"
[ ! -e "$r/usr/bin/waryfox" ] || fail "the program stays after a removal"
[ "$(state)" = inactive ] || fail "a removal leaves the service running: $(calls)"
[ -f "$r$db" ] || fail "a removal deleted the store"
grep -q 'tcp://hub-broker:1883' "$r$conf" || fail "a removal deleted the configuration"

dpkg_in_root -P waryfox >"$scratch/purge.log" 2>&1 || fail "purge: $(cat "$scratch/purge.log")"
[ ! -e "$r/var/lib/waryfox" ] || fail "a purge keeps /var/lib/waryfox"
[ ! -e "$r/etc/waryfox" ] || fail "a purge keeps /etc/waryfox"
echo "ok: install, edit, upgrade (running, stopped, under policy-rc.d), remove, purge"
