#!/bin/sh
# The package's real maintainer scripts, run by dpkg in a scratch root: this
# machine's root file system under a copy-on-write layer in a private mount
# namespace (run through `unshare --mount`), so dpkg, systemd-sysusers and
# the scripts find what a hub has, and every change vanishes at the end.
# No service manager runs there, so the scripts must not wait for one.
#
#   scratch-root.sh SCRATCH PACKAGE.deb
#
# Install (user and group made, configuration root:waryfox 0640, nothing
# started), edit the configuration and add a store file, upgrade to a newer
# version (both kept), remove (both kept), purge (data and configuration gone).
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

# A newer version of the same package: the upgrade runs the new package's scripts.
version=$(dpkg-deb -f "$deb" Version)
mkdir "$r/tmp/pkg"
dpkg-deb -R "$deb" "$r/tmp/pkg/new"
sed -i "s/^Version: .*/Version: $version+1/" "$r/tmp/pkg/new/DEBIAN/control"
dpkg-deb -Znone -b "$r/tmp/pkg/new" "$r/tmp/pkg/new.deb" >/dev/null
cp "$deb" "$r/tmp/pkg/old.deb"

in_root() { chroot "$r" "$@"; }
dpkg_in_root() { chroot "$r" dpkg --force-unsafe-io "$@"; }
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

# The operator's edit and the service's store.
sed -i 's|"MqttServerURI": "[^"]*"|"MqttServerURI": "tcp://hub-broker:1883"|' "$r$conf"
mkdir -p "$r/var/lib/waryfox"
echo "store" >"$r$db"

dpkg_in_root -i /tmp/pkg/new.deb >"$scratch/upgrade.log" 2>&1 </dev/null ||
  fail "upgrade: $(cat "$scratch/upgrade.log")"
[ "$(in_root dpkg-query -W -f '${Version}' waryfox)" = "$version+1" ] || fail "not upgraded"
grep -q '"MqttServerURI": "tcp://hub-broker:1883"' "$r$conf" || fail "the upgrade lost the edit"
[ "$(owner $conf)" = "root:waryfox 640" ] || fail "configuration after the upgrade is $(owner $conf)"
[ "$(cat "$r$db")" = store ] || fail "the upgrade lost the store"

dpkg_in_root -r waryfox >"$scratch/remove.log" 2>&1 || fail "remove: $(cat "$scratch/remove.log")"
[ ! -e "$r/usr/bin/waryfox" ] || fail "the program stays after a removal"
[ -f "$r$db" ] || fail "a removal deleted the store"
grep -q 'tcp://hub-broker:1883' "$r$conf" || fail "a removal deleted the configuration"

dpkg_in_root -P waryfox >"$scratch/purge.log" 2>&1 || fail "purge: $(cat "$scratch/purge.log")"
[ ! -e "$r/var/lib/waryfox" ] || fail "a purge keeps /var/lib/waryfox"
[ ! -e "$r/etc/waryfox" ] || fail "a purge keeps /etc/waryfox"
echo "ok: install, edit, upgrade, remove, purge"
