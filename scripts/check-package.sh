#!/bin/sh
# The package stage of make test: builds the Debian package of the plain
# build (BUILD, default build), runs lintian on it (any error fails),
# systemd-analyze verify on its user unit and its system units (any
# complaint fails), and prints the dispatcher service's exposure as
# systemd-analyze security rates it (above 2.0 fails). The package test
# itself (ctest -L package) is run by the caller.
set -eu

build=${1:-build}
cmake --build "$build" --target package
deb=$(ls -t "$build"/dvzel-broker_*.deb | head -n 1)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "--- lintian"
lintian --fail-on error --info "$deb"
echo "lintian: no error"

# systemd-analyze verify checks the unit as the user's manager would load it,
# including that ExecStart's program exists. It needs a runtime folder of its
# own, and the programs at /usr/bin/dvzel-broker and /usr/bin/dvzel-dispatch: a private mount namespace
# lays the unpacked package's /usr/bin over the system's for that one run
# (a user namespace grants the mount when not root), so nothing is installed.
echo "--- systemd-analyze verify"
work=$(mktemp -d /tmp/dvzel-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir -m 700 "$work/run"
units="$work/root/usr/lib/systemd/user/dvzel-broker.service"
system_units="$work/root/usr/lib/systemd/system/dvzel-dispatch.socket $work/root/usr/lib/systemd/system/dvzel-dispatch.service"
if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="-r"; fi
# shellcheck disable=SC2086
unshare $as_root -m sh -c '
    mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin &&
    XDG_RUNTIME_DIR="$2" systemd-analyze verify --user "$3" &&
    systemd-analyze verify --system $4' sh "$work/root" "$work/run" "$units" "$system_units" \
    >"$work/verify.out" 2>&1 || { cat "$work/verify.out"; echo "systemd-analyze verify failed"; exit 1; }
if [ -s "$work/verify.out" ]; then
    cat "$work/verify.out"
    echo "systemd-analyze verify complained about the units"
    exit 1
fi
echo "systemd-analyze verify: dvzel-broker.service (user), dvzel-dispatch.socket, dvzel-dispatch.service pass"

echo "--- systemd-analyze security"
service="$work/root/usr/lib/systemd/system/dvzel-dispatch.service"
systemd-analyze security --offline=true --threshold=20 "$service" >"$work/security.out" 2>&1 ||
    { cat "$work/security.out"; echo "dvzel-dispatch.service: exposure above 2.0"; exit 1; }
grep 'Overall exposure level' "$work/security.out"
